// The 16 RMI instructions (motion and program requests the controller queues) and their
// responses: records, the two sum types, wire names, the JSON writer and the response reader.
//
// Every request record starts with `sequence_id`, the instruction's "SequenceID": 0 means unset
// (written as null); the driver stores the number it assigns into its own copy before writing.
// `FrcCall::program_name` is the only field that owns heap data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kit/json.hpp"
#include "rmi/proto/member_structs.hpp"

namespace velmora::rmi::proto {

// ---- simple instructions ----------------------------------------------------------------

struct FrcWaitDIN {
    std::uint32_t sequence_id = 0;
    std::uint32_t port_number = 0;
    OnOff port_value = OnOff::ON;
};

struct FrcSetUFrame {
    std::uint32_t sequence_id = 0;
    std::uint8_t frame_number = 0;
};

struct FrcSetUTool {
    std::uint32_t sequence_id = 0;
    std::uint8_t tool_number = 0;
};

struct FrcWaitTime {
    std::uint32_t sequence_id = 0;
    float time = 0;
};

struct FrcSetPayLoad {
    std::uint32_t sequence_id = 0;
    std::uint8_t schedule_number = 0;
};

struct FrcCall {
    std::uint32_t sequence_id = 0;
    std::string program_name;
};

// ---- motion instructions ----------------------------------------------------------------
// Field order is JSON key order: head (target), body, tail. The optional OnOff `wrist_joint` /
// `mrot` of the linear-motion and joint-move records and `offset_registers` are carried and
// written, but nothing in the Python surface sets them.

#define VELMORA_MOTION_BODY(SpeedInt)                                   \
    SpeedType speed_type = SpeedType::MMSec;                            \
    SpeedInt speed = 0;                                                 \
    TermType term_type = TermType::FINE;                                \
    std::uint8_t term_value = 0;                                        \
    std::optional<std::uint8_t> accel_override;                         \
    std::optional<LocalConditionBlock> lcb;                             \
    OffsetRegisterNumbers offset_registers;

// Tail of FrcLinearMotion / FrcLinearMotionJRep.
#define VELMORA_TAIL_LINEAR_MOTION          \
    std::optional<OnOff> coord;             \
    std::optional<std::int32_t> alim;       \
    std::optional<std::uint16_t> alim_reg;  \
    bool no_blend = false;                  \
    std::optional<OnOff> wrist_joint;       \
    std::optional<OnOff> mrot;

// Tail of FrcLinearRelative / FrcLinearRelativeJRep.
#define VELMORA_TAIL_LINEAR_RELATIVE        \
    std::optional<std::int32_t> alim;       \
    std::optional<std::uint16_t> alim_reg;  \
    bool no_blend = false;                  \
    bool wrist_joint = false;               \
    bool mrot = false;

// Tail of the four joint-move instructions.
#define VELMORA_TAIL_JOINT \
    bool no_blend = false; \
    std::optional<OnOff> mrot;

// Tail of the two circular instructions.
#define VELMORA_TAIL_CIRCULAR     \
    bool no_blend = false;        \
    bool wrist_joint = false;     \
    bool mrot = false;

struct FrcLinearMotion {
    std::uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    VELMORA_MOTION_BODY(std::uint32_t)
    VELMORA_TAIL_LINEAR_MOTION
};

struct FrcLinearRelative {
    std::uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    VELMORA_MOTION_BODY(std::uint32_t)
    VELMORA_TAIL_LINEAR_RELATIVE
};

struct FrcLinearRelativeJRep {
    std::uint32_t sequence_id = 0;
    JointAngles joint_angles;
    VELMORA_MOTION_BODY(std::uint16_t)
    VELMORA_TAIL_LINEAR_RELATIVE
};

struct FrcJointMotion {
    std::uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    VELMORA_MOTION_BODY(std::uint32_t)
    VELMORA_TAIL_JOINT
};

struct FrcJointRelative {
    std::uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    VELMORA_MOTION_BODY(std::uint32_t)
    VELMORA_TAIL_JOINT
};

struct FrcCircularMotion {
    std::uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    Configuration via_configuration;
    Position via_position;
    VELMORA_MOTION_BODY(std::uint32_t)
    VELMORA_TAIL_CIRCULAR
};

struct FrcCircularRelative {
    std::uint32_t sequence_id = 0;
    Configuration configuration;
    Position position;
    Configuration via_configuration;
    Position via_position;
    VELMORA_MOTION_BODY(std::uint32_t)
    VELMORA_TAIL_CIRCULAR
};

struct FrcJointMotionJRep {
    std::uint32_t sequence_id = 0;
    JointAngles joint_angles;
    VELMORA_MOTION_BODY(std::uint32_t)
    VELMORA_TAIL_JOINT
};

struct FrcJointRelativeJRep {
    std::uint32_t sequence_id = 0;
    JointAngles joint_angles;
    VELMORA_MOTION_BODY(std::uint32_t)
    VELMORA_TAIL_JOINT
};

struct FrcLinearMotionJRep {
    std::uint32_t sequence_id = 0;
    JointAngles joint_angles;
    VELMORA_MOTION_BODY(std::uint32_t)
    VELMORA_TAIL_LINEAR_MOTION
};

#undef VELMORA_MOTION_BODY
#undef VELMORA_TAIL_LINEAR_MOTION
#undef VELMORA_TAIL_LINEAR_RELATIVE
#undef VELMORA_TAIL_JOINT
#undef VELMORA_TAIL_CIRCULAR

// ---- responses ---------------------------------------------------------------------------
// All sixteen carry "ErrorID" and "SequenceID"; distinct types keep the variant tags apart.

struct InstructionResponseRecord {
    std::uint32_t error_id = 0;
    std::uint32_t sequence_id = 0;
};

struct FrcWaitDINResponse : InstructionResponseRecord {};
struct FrcSetUFrameResponse : InstructionResponseRecord {};
struct FrcSetUToolResponse : InstructionResponseRecord {};
struct FrcWaitTimeResponse : InstructionResponseRecord {};
struct FrcSetPayLoadResponse : InstructionResponseRecord {};
struct FrcCallResponse : InstructionResponseRecord {};
struct FrcLinearMotionResponse : InstructionResponseRecord {};
struct FrcLinearRelativeResponse : InstructionResponseRecord {};
struct FrcLinearRelativeJRepResponse : InstructionResponseRecord {};
struct FrcJointMotionResponse : InstructionResponseRecord {};
struct FrcJointRelativeResponse : InstructionResponseRecord {};
struct FrcCircularMotionResponse : InstructionResponseRecord {};
struct FrcCircularRelativeResponse : InstructionResponseRecord {};
struct FrcJointMotionJRepResponse : InstructionResponseRecord {};
struct FrcJointRelativeJRepResponse : InstructionResponseRecord {};
struct FrcLinearMotionJRepResponse : InstructionResponseRecord {};

// ---- sum types (variant index = position in these lists) ----------------------------------

using Instruction = std::variant<FrcWaitDIN, FrcSetUFrame, FrcSetUTool, FrcWaitTime, FrcSetPayLoad, FrcCall,
                                 FrcLinearMotion, FrcLinearRelative, FrcLinearRelativeJRep, FrcJointMotion,
                                 FrcJointRelative, FrcCircularMotion, FrcCircularRelative, FrcJointMotionJRep,
                                 FrcJointRelativeJRep, FrcLinearMotionJRep>;

using InstructionResponse =
    std::variant<FrcWaitDINResponse, FrcSetUFrameResponse, FrcSetUToolResponse, FrcWaitTimeResponse,
                 FrcSetPayLoadResponse, FrcCallResponse, FrcLinearMotionResponse, FrcLinearRelativeResponse,
                 FrcLinearRelativeJRepResponse, FrcJointMotionResponse, FrcJointRelativeResponse,
                 FrcCircularMotionResponse, FrcCircularRelativeResponse, FrcJointMotionJRepResponse,
                 FrcJointRelativeJRepResponse, FrcLinearMotionJRepResponse>;

inline constexpr std::size_t kInstructionCount = std::variant_size_v<Instruction>;
static_assert(kInstructionCount == 16 && std::variant_size_v<InstructionResponse> == 16);

// Wire name of variant `index` ("FRC_WaitDIN" .. "FRC_LinearMotionJRep"); nullptr when index >= 16.
const char* instruction_wire_name(std::size_t index);
inline const char* wire_name(const Instruction& i) { return instruction_wire_name(i.index()); }
inline const char* wire_name(const InstructionResponse& r) { return instruction_wire_name(r.index()); }
inline const char* packet_name(const Instruction& i) { return wire_name(i); }
inline const char* packet_name(const InstructionResponse& r) { return wire_name(r); }
// The reply name a request waits for: its own wire name.
inline const char* expected_reply_name(const Instruction& i) { return wire_name(i); }

// The request's "SequenceID" (0 = unset); the driver numbers its own copy with the setter.
std::uint32_t sequence_id(const Instruction&);
void set_sequence_id(Instruction&, std::uint32_t);

std::uint32_t error_id(const InstructionResponse&);
std::uint32_t sequence_id(const InstructionResponse&);
// The response of variant `index` (< 16) holding the two numbers.
InstructionResponse make_instruction_response(std::size_t index, std::uint32_t error_id, std::uint32_t sequence_id);

// Entry writers shared by every instruction: "SequenceID" (null when 0; an existing key keeps
// its place and takes the new value) and "ALIM" (a signed integer).
void serialize_sequence_id_entry(json::Object& object, std::uint32_t sequence_id);
void serialize_alim_entry(json::Object& object, std::int32_t alim);

// The instruction as one flat JSON object: "Instruction", "SequenceID", then its members in
// declaration order, unset optional members and unset flags left out. The driver writes it
// compactly (wire); the pretty writer of the same object is the text of str(). Never fails.
json::Value serialize(const Instruction&);
void write_pretty(const Instruction&, std::string& out);
std::string pretty(const Instruction&);

// A response as text: "Instruction", "ErrorID", "SequenceID".
json::Value serialize(const InstructionResponse&);
void write_pretty(const InstructionResponse&, std::string& out);
std::string pretty(const InstructionResponse&);

// Reads an already parsed reply as an instruction response: an object with the tag
// "Instruction" (a wire name, or the variant index 0..15), "ErrorID" and "SequenceID" (u32),
// other keys skipped; or the array [tag, ErrorID, SequenceID]. On failure returns nullopt with
// a message in `error`.
std::optional<InstructionResponse> read_instruction_response(const json::Value& value, std::string& error);

}  // namespace velmora::rmi::proto
