// The 16 RMI instructions (motion and program requests the controller queues) and their
// responses: records, their field tables (Record<T>, rmi/proto/record.hpp), the two sum types,
// the JSON writer and the response reader. The Python classes live in rmi/instructions_py.cpp.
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
#include "rmi/proto/record.hpp"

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

// ---- field tables ------------------------------------------------------------------------
// "SequenceID" is not a row: the writer puts it right after the tag, and Python never sets it.
// The optional OnOff `wrist_joint` / `mrot` and `offset_registers` are written but have no
// property.

VELMORA_RMI_RECORD(FrcWaitDIN, "FRC_WaitDIN", FrcWaitDINResponse,
                   field("port_number", "PortNumber", &FrcWaitDIN::port_number),
                   field("port_value", "PortValue", &FrcWaitDIN::port_value));
VELMORA_RMI_RECORD(FrcSetUFrame, "FRC_SetUFrame", FrcSetUFrameResponse,
                   field("frame_number", "FrameNumber", &FrcSetUFrame::frame_number));
VELMORA_RMI_RECORD(FrcSetUTool, "FRC_SetUTool", FrcSetUToolResponse,
                   field("tool_number", "ToolNumber", &FrcSetUTool::tool_number));
VELMORA_RMI_RECORD(FrcWaitTime, "FRC_WaitTime", FrcWaitTimeResponse, field("time", "Time", &FrcWaitTime::time));
template <>
inline constexpr bool finite_floats_v<FrcWaitTime> = true;
VELMORA_RMI_RECORD(FrcSetPayLoad, "FRC_SetPayLoad", FrcSetPayLoadResponse,
                   field("schedule_number", "ScheduleNumber", &FrcSetPayLoad::schedule_number));
VELMORA_RMI_RECORD(FrcCall, "FRC_Call", FrcCallResponse, field("program_name", "ProgramName", &FrcCall::program_name));

#define VELMORA_CARTESIAN_HEAD(R) \
    field("configuration", "Configuration", &R::configuration), field("position", "Position", &R::position)
#define VELMORA_CIRCULAR_HEAD(R)                                                                 \
    VELMORA_CARTESIAN_HEAD(R), field("via_configuration", "ViaConfiguration", &R::via_configuration), \
        field("via_position", "ViaPosition", &R::via_position)
#define VELMORA_JOINT_HEAD(R) field("joint_angles", "JointAngle", &R::joint_angles)
#define VELMORA_MOTION_BODY(R)                                                                     \
    field("speed_type", "SpeedType", &R::speed_type), field("speed", "Speed", &R::speed),             \
        field("term_type", "TermType", &R::term_type), field("term_value", "TermValue", &R::term_value), \
        field("accel_override", "ACC", &R::accel_override), field("lcb", nullptr, &R::lcb),            \
        field(nullptr, nullptr, &R::offset_registers)
#define VELMORA_ALIM(R) field("alim", "ALIM", &R::alim), field("alim_reg", "ALIMREG", &R::alim_reg)
#define VELMORA_TAIL_LINEAR_MOTION(R)                                                             \
    field("coord", "Coord", &R::coord), VELMORA_ALIM(R), field("no_blend", "NoBlend", &R::no_blend), \
        field(nullptr, "WristJoint", &R::wrist_joint), field(nullptr, "MROT", &R::mrot)
#define VELMORA_TAIL_LINEAR_RELATIVE(R)                                    \
    VELMORA_ALIM(R), field("no_blend", "NoBlend", &R::no_blend),           \
        field("wrist_joint", "WristJoint", &R::wrist_joint), field("mrot", "MROT", &R::mrot)
#define VELMORA_TAIL_JOINT(R) field("no_blend", "NoBlend", &R::no_blend), field(nullptr, "MROT", &R::mrot)
#define VELMORA_TAIL_CIRCULAR(R)                                                             \
    field("no_blend", "NoBlend", &R::no_blend), field("wrist_joint", "WristJoint", &R::wrist_joint), \
        field("mrot", "MROT", &R::mrot)
#define VELMORA_MOTION_RECORD(R, WIRE, HEAD, TAIL) \
    VELMORA_RMI_RECORD(R, WIRE, R##Response, HEAD(R), VELMORA_MOTION_BODY(R), TAIL(R))

VELMORA_MOTION_RECORD(FrcLinearMotion, "FRC_LinearMotion", VELMORA_CARTESIAN_HEAD, VELMORA_TAIL_LINEAR_MOTION);
VELMORA_MOTION_RECORD(FrcLinearRelative, "FRC_LinearRelative", VELMORA_CARTESIAN_HEAD, VELMORA_TAIL_LINEAR_RELATIVE);
VELMORA_MOTION_RECORD(FrcLinearRelativeJRep, "FRC_LinearRelativeJRep", VELMORA_JOINT_HEAD,
                      VELMORA_TAIL_LINEAR_RELATIVE);
VELMORA_MOTION_RECORD(FrcJointMotion, "FRC_JointMotion", VELMORA_CARTESIAN_HEAD, VELMORA_TAIL_JOINT);
VELMORA_MOTION_RECORD(FrcJointRelative, "FRC_JointRelative", VELMORA_CARTESIAN_HEAD, VELMORA_TAIL_JOINT);
VELMORA_MOTION_RECORD(FrcCircularMotion, "FRC_CircularMotion", VELMORA_CIRCULAR_HEAD, VELMORA_TAIL_CIRCULAR);
VELMORA_MOTION_RECORD(FrcCircularRelative, "FRC_CircularRelative", VELMORA_CIRCULAR_HEAD, VELMORA_TAIL_CIRCULAR);
VELMORA_MOTION_RECORD(FrcJointMotionJRep, "FRC_JointMotionJRep", VELMORA_JOINT_HEAD, VELMORA_TAIL_JOINT);
VELMORA_MOTION_RECORD(FrcJointRelativeJRep, "FRC_JointRelativeJRep", VELMORA_JOINT_HEAD, VELMORA_TAIL_JOINT);
VELMORA_MOTION_RECORD(FrcLinearMotionJRep, "FRC_LinearMotionJRep", VELMORA_JOINT_HEAD, VELMORA_TAIL_LINEAR_MOTION);

#undef VELMORA_CARTESIAN_HEAD
#undef VELMORA_CIRCULAR_HEAD
#undef VELMORA_JOINT_HEAD
#undef VELMORA_MOTION_BODY
#undef VELMORA_ALIM
#undef VELMORA_TAIL_LINEAR_MOTION
#undef VELMORA_TAIL_LINEAR_RELATIVE
#undef VELMORA_TAIL_JOINT
#undef VELMORA_TAIL_CIRCULAR
#undef VELMORA_MOTION_RECORD

// The two numbers every response carries; the sixteen response classes share these rows.
template <>
struct Record<InstructionResponseRecord> {
    static constexpr auto fields = std::tuple{field("error_id", "ErrorID", &InstructionResponseRecord::error_id),
                                              field("sequence_id", "SequenceID", &InstructionResponseRecord::sequence_id)};
};
#define VELMORA_RESPONSE_RECORD(R)                                                            \
    template <>                                                                               \
    struct Record<R##Response> {                                                              \
        static constexpr const char* class_name = #R "Response";                              \
        static constexpr const char* wire_name = Record<R>::wire_name;                        \
        using counterpart = R;                                                                \
        static constexpr auto fields = Record<InstructionResponseRecord>::fields;             \
    }
VELMORA_RESPONSE_RECORD(FrcWaitDIN);
VELMORA_RESPONSE_RECORD(FrcSetUFrame);
VELMORA_RESPONSE_RECORD(FrcSetUTool);
VELMORA_RESPONSE_RECORD(FrcWaitTime);
VELMORA_RESPONSE_RECORD(FrcSetPayLoad);
VELMORA_RESPONSE_RECORD(FrcCall);
VELMORA_RESPONSE_RECORD(FrcLinearMotion);
VELMORA_RESPONSE_RECORD(FrcLinearRelative);
VELMORA_RESPONSE_RECORD(FrcLinearRelativeJRep);
VELMORA_RESPONSE_RECORD(FrcJointMotion);
VELMORA_RESPONSE_RECORD(FrcJointRelative);
VELMORA_RESPONSE_RECORD(FrcCircularMotion);
VELMORA_RESPONSE_RECORD(FrcCircularRelative);
VELMORA_RESPONSE_RECORD(FrcJointMotionJRep);
VELMORA_RESPONSE_RECORD(FrcJointRelativeJRep);
VELMORA_RESPONSE_RECORD(FrcLinearMotionJRep);
#undef VELMORA_RESPONSE_RECORD

// ---- names, numbers, JSON ------------------------------------------------------------------

// Wire name of the held instruction ("FRC_WaitDIN"); the reply it waits for carries the same name.
const char* packet_name(const Instruction&);
const char* packet_name(const InstructionResponse&);

// The request's "SequenceID" (0 = unset); the driver numbers its own copy with the setter.
std::uint32_t sequence_id(const Instruction&);
void set_sequence_id(Instruction&, std::uint32_t);

std::uint32_t error_id(const InstructionResponse&);
std::uint32_t sequence_id(const InstructionResponse&);

// The instruction as one flat JSON object: "Instruction", "SequenceID" (null when 0), then its
// fields in table order, unset optional members and unset flags left out. The driver writes it
// compactly (wire); the pretty writer of the same object is the text of str(). Never fails.
json::Value serialize(const Instruction&);
// Appends the instruction object in compact form, as json::write_compact writes serialize()'s tree.
void write_compact(const Instruction&, std::string& out);
// A response as an object: "Instruction", "ErrorID", "SequenceID".
json::Value serialize(const InstructionResponse&);

// Reads an already parsed reply as an instruction response: an object with the tag
// "Instruction" (a wire name, or the variant index 0..15), "ErrorID" and "SequenceID" (u32),
// other keys skipped; or the array [tag, ErrorID, SequenceID]. On failure returns nullopt with
// a message in `error`.
std::optional<InstructionResponse> read_instruction_response(const json::Value& value, std::string& error);
// As read_command_response_line, for the reply to the instruction named `name`.
std::optional<InstructionResponse> read_instruction_response_line(std::string_view line, std::string_view name);

}  // namespace velmora::rmi::proto
