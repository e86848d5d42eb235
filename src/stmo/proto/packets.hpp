// Stream Motion packets: the records of every datagram in both directions, the two packet sum
// types (TxPackets host -> controller, RxPackets controller -> host) and the values built from
// them (joint conversion, status bits, text forms). Pure C++, no sockets, no Python; the codec
// that turns them into bytes is codec.hpp, the Python classes are stmo/packets_py.cpp.
//
// Wire conventions: every multi-byte field is big-endian, floats included (their bit pattern);
// a bool is one byte 0 or 1; no gaps, no length prefix, no checksum. Every datagram starts with
// the 8-byte header:
//   offset 0  u32 packet_type   (code, see kCode* below)
//   offset 4  u32 version       (protocol version; only read back for the version response)
//
// Each received record lists its wire fields once, in wire order, through a static
// `fields(self, f)` that calls f(name, member) per field; the decoder, the debug text and the
// body-size checks all walk that list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "joints.hpp"
#include "kit/narrow.hpp"
#include "stmo/errors.hpp"

namespace velmora::stmo::proto {

// ---------------------------------------------------------------------------------------------
// Packet codes

// Host to controller.
inline constexpr std::uint32_t kCodeStart = 0;
inline constexpr std::uint32_t kCodeMotionSingle = 1;  // motion command, f32 position, 64 bytes
inline constexpr std::uint32_t kCodeStop = 2;
inline constexpr std::uint32_t kCodeThresholdRequest = 3;
inline constexpr std::uint32_t kCodeCommandPositionRequest = 4;
inline constexpr std::uint32_t kCodeMotionDouble = 5;  // motion command, f64 position, 104 bytes
inline constexpr std::uint32_t kCodeVersionRequest = 6;
// Controller to host.
inline constexpr std::uint32_t kCodeRobotStatus = 0;
inline constexpr std::uint32_t kCodeThresholdResponse = 3;
inline constexpr std::uint32_t kCodeCommandPositionResponse = 4;
inline constexpr std::uint32_t kCodeVersionResponse = 6;

inline constexpr std::size_t kHeaderSize = 8;
// The version the header carries when the version override is set (start, version request).
inline constexpr std::uint32_t kOverrideVersion = 3;
// The spare words every constructor and the filler put into a motion command.
inline constexpr std::array<std::uint16_t, 3> kDefaultSpareWords{0xFFFF, 0x3333, 0x3333};
// The constant word at offset 26 of the single-precision motion command.
inline constexpr std::uint16_t kSingleFormSpare = 0xFFFF;

// How the host frames what it sends.
//   Negotiated: start and version request carry version 3 in the header, everything else the
//     version the controller reported (0 before); a joint command goes in the double form above
//     version 1; the single form carries kSingleFormSpare at offset 26.
//   Classic, as controllers that speak only version 1 take it: every header carries
//     kClassicVersion, every command is the single form, with kClassicSingleSpare at offset 26.
enum class WireForm : std::uint8_t { Negotiated, Classic };
inline constexpr std::uint32_t kClassicVersion = 1;
inline constexpr std::uint16_t kClassicSingleSpare = 0x0000;

// ---------------------------------------------------------------------------------------------
// Values

// I/O port types; the value is the byte that goes on the wire.
enum class IoType : std::uint8_t {
    None = 0, DI = 1, DO = 2, RI = 8, RO = 9, SI = 11, SO = 12, WI = 16, WO = 17,
    UI = 20, UO = 21, WSI = 26, WSO = 27, F = 35, M = 36,
};
// "DI", "None", ...; "?" for a byte that is no member.
const char* io_type_name(IoType t);

// A cartesian pose as the controller reports it (its own units). Wire: nine f32, 36 bytes.
struct PoseData {
    float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0, e1 = 0, e2 = 0, e3 = 0;

    static constexpr const char* kName = "PoseData";
    template <typename Self, typename F>
    static constexpr void fields(Self& s, F&& f) {
        f("x", s.x); f("y", s.y); f("z", s.z); f("w", s.w); f("p", s.p); f("r", s.r);
        f("e1", s.e1); f("e2", s.e2); f("e3", s.e3);
    }
    std::array<float, 9> to_array() const { return {x, y, z, w, p, r, e1, e2, e3}; }
};

// One position command, as held in memory. Its two wire forms:
//   single (code 1, 64 bytes)          double (code 5, 104 bytes)
//   8  u32 seq                          8  u32 seq
//   12 u8  last_command                 12 u8  last_command
//   13 u8  read_io_type                 13 u8  read_io_type
//   14 u16 read_io_index                14 u16 read_io_index
//   16 u16 read_io_mask                 16 u16 read_io_mask
//   18 u8  joint_format (1 joints)      18 u8  joint_format (always 1)
//   19 u8  write_io_type                19 u8  write_io_type
//   20 u16 write_io_index               20 u16 write_io_index
//   22 u16 write_io_mask                22 u16 write_io_mask
//   24 u16 write_io_value               24 u16 write_io_value
//   26 u16 0xFFFF (classic 0x0000)      26 3 x u16 spare_words
//   28 9 x f32 position (narrowed)      32 9 x f64 position
struct MotionCommandPacket {
    std::uint32_t seq = 0;  // overwritten by the I/O thread with the answered status' number
    bool last_command = false;
    IoType read_io_type = IoType::None;
    std::uint16_t read_io_index = 0;
    std::uint16_t read_io_mask = 0;
    bool joint_format = true;  // true: joint angles (FanucDeg); false: a pose in PoseData order
    IoType write_io_type = IoType::None;
    std::uint16_t write_io_index = 0;
    std::uint16_t write_io_mask = 0;
    std::uint16_t write_io_value = 0;
    std::array<std::uint16_t, 3> spare_words = kDefaultSpareWords;  // sent in the double form only
    std::array<double, 9> position{};

    // A joint command holding `values` (FanucDeg) with every other field at its default.
    static MotionCommandPacket joints(const std::array<double, 9>& values);
    // Converts `values` from `format` to FanucDeg under the template and keeps the template's
    // axis count N (4..9) of them, zero-padded to nine. Errors: JointDataSizeError (fewer than
    // N values; carries the count given), InvalidJointCount (N outside 4..9).
    static Result<MotionCommandPacket> try_from_joints(joints::JointFormat format, const joints::JointTemplate& tmpl,
                                                       std::vector<double> values);
    // A cartesian command (joint_format false) holding the pose widened to double.
    static MotionCommandPacket from_pose(const PoseData& pose);
    // The command the I/O thread sends to hold `held`'s position: the held position in the held
    // form (joint angles or pose), number `seq`, last_command as given, I/O fields none, default
    // spare words.
    static MotionCommandPacket filler(const MotionCommandPacket& held, std::uint32_t seq, bool last_command);
};

// The index (0..8) of the first position value that would not reach the controller as a finite
// number, or none. The bound is the single-precision range: it is what the single form carries
// (every pose, every command to a version 0 or 1 controller) and no controller takes a position
// beyond it in the double form either. So NaN, the infinities and |v| that narrows to an infinity
// are refused; every value that passes is finite in both forms. Cycle path: not used there (the
// driver checks commands when they are handed over).
std::optional<std::size_t> first_unsendable_position(const MotionCommandPacket& m);
// The name of position value `index` (0..8): "J1".."J9" for joint angles, "x".."e3" for a pose.
const char* position_axis_name(bool joint_format, std::size_t index);

// The status byte of a robot status.
struct StatusBitfield {
    bool ready_for_commands = false;  // bit 0
    bool command_received = false;    // bit 1
    bool sysrdy = false;              // bit 2
    bool in_motion = false;           // bit 3
    std::uint8_t packet_rate = 0;     // bits 4..7

    static StatusBitfield from_byte(std::uint8_t status);
};

// Controller status of one interpolation cycle (code 0, 132 bytes: header + 124).
struct RobotStatusPacket {
    std::uint32_t seq = 0;
    std::uint8_t status = 0;        // StatusBitfield::from_byte
    std::uint8_t read_io_type = 0;  // raw byte, any value kept
    std::uint16_t read_io_index = 0;
    std::uint16_t read_io_mask = 0;
    std::uint16_t read_io_value = 0;
    std::uint32_t time_stamp = 0;
    PoseData pose;
    std::array<float, 9> joints{};  // FanucDeg
    std::array<float, 9> motor_current{};

    static constexpr const char* kName = "RobotStatusPacket";
    static constexpr const char* kVariant = "RobotStatus";
    template <typename Self, typename F>
    static constexpr void fields(Self& s, F&& f) {
        f("seq", s.seq); f("status", s.status); f("read_io_type", s.read_io_type);
        f("read_io_index", s.read_io_index); f("read_io_mask", s.read_io_mask);
        f("read_io_value", s.read_io_value); f("time_stamp", s.time_stamp); f("pose", s.pose);
        f("joints", s.joints); f("motor_current", s.motor_current);
    }
};

// Answer to a command-position request (code 4, 84 bytes: header + 76).
struct CommandPositionResponsePacket {
    std::uint32_t timestamp = 0;
    PoseData position;
    std::array<float, 9> joints{};  // FanucDeg

    static constexpr const char* kName = "CommandPositionResponsePacket";
    static constexpr const char* kVariant = "CommandPositionResponse";
    template <typename Self, typename F>
    static constexpr void fields(Self& s, F&& f) {
        f("timestamp", s.timestamp); f("position", s.position); f("joints", s.joints);
    }
};

// One per-axis limit table (code 3, 184 bytes: header + 176).
struct ThresholdTableResponsePacket {
    std::uint32_t axis_number = 0;
    std::uint32_t limit_type = 0;
    std::uint32_t vmax = 0;
    std::uint32_t inter_check_time = 0;
    std::array<float, 20> no_payload{};
    std::array<float, 20> max_payload{};

    static constexpr const char* kName = "ThresholdTableResponsePacket";
    static constexpr const char* kVariant = "ThresholdTableResponse";
    template <typename Self, typename F>
    static constexpr void fields(Self& s, F&& f) {
        f("axis_number", s.axis_number); f("limit_type", s.limit_type); f("vmax", s.vmax);
        f("inter_check_time", s.inter_check_time); f("no_payload", s.no_payload);
        f("max_payload", s.max_payload);
    }
};

// The controller's protocol version (code 6): the header's version field; any length >= 8.
struct VersionNumberResponsePacket {
    std::uint32_t version = 0;

    static constexpr const char* kName = "VersionNumberResponsePacket";
    static constexpr const char* kVariant = "VersionNumberResponse";
    template <typename Self, typename F>
    static constexpr void fields(Self& s, F&& f) {
        f("version", s.version);
    }
};

// ---------------------------------------------------------------------------------------------
// Packet sum types

namespace tx {
struct Stop {};                    // code 2, header only
struct Start {};                   // code 0, header only
struct CommandPositionRequest {};  // code 4, header only
struct ThresholdTableRequest {     // code 3: 8 u32 axis, 12 u32 limit_type (16 bytes)
    std::uint32_t axis = 0;
    std::uint32_t limit_type = 0;
};
struct VersionNumberRequest {};    // code 6, header only
}  // namespace tx

// What the host sends, in variant order: MotionCommand, Stop, Start, CommandPositionRequest,
// ThresholdTableRequest, VersionNumberRequest.
using TxPackets = std::variant<MotionCommandPacket, tx::Stop, tx::Start, tx::CommandPositionRequest,
                               tx::ThresholdTableRequest, tx::VersionNumberRequest>;

// What the controller sends, in variant order: RobotStatus, CommandPositionResponse,
// ThresholdTableResponse, VersionNumberResponse.
using RxPackets = std::variant<RobotStatusPacket, CommandPositionResponsePacket, ThresholdTableResponsePacket,
                               VersionNumberResponsePacket>;

// The nearest f32 to `v` (ties to even); beyond the f32 range an infinity (kit/narrow.hpp).
using velmora::narrow_f32;

// ---------------------------------------------------------------------------------------------
// Joint conversion of received angles (single precision, from FanucDeg): AbsDeg/AbsRad add J2 to
// J3; the Rad formats turn the template's rotary axes (within the first nine) into radians as
// value / 180 * 3.1415927. Always nine values.
std::array<float, 9> joints_from_fanuc_deg(const std::array<float, 9>& values, joints::JointFormat format,
                                           const joints::JointTemplate& tmpl);

// ---------------------------------------------------------------------------------------------
// Text forms (Python str() and log lines); floats in the short or debug form of
// kit/float_text.hpp.

// "PoseData { x: 1, ... }" (short form).
std::string text(const PoseData& p);
// "MotionCommandPacketDouble { seq: 0, ..., joints: [0.0, ...] }".
std::string text(const MotionCommandPacket& c);
// "StatusBitfield(ready_for_commands: true, ..., packet_rate: 8)".
std::string text(const StatusBitfield& s);
// "RobotStatePacket ( seq: 1, status: StatusBitfield(...), ... )".
std::string text(const RobotStatusPacket& s);

// Debug texts for log lines: "PoseData { x: 1.0, ... }",
// "VersionNumberResponse(VersionNumberResponsePacket { version: 3 })".
std::string debug_text(const PoseData& p);
std::string debug_text(const RxPackets& packet);

}  // namespace velmora::stmo::proto
