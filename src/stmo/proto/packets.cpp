// Values built from the Stream Motion records (packets.hpp): constructors, joint conversion,
// status bits and text forms.
#include "stmo/proto/packets.hpp"

#include "kit/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>

namespace velmora::stmo::proto {

using float_text::append_debug;
using float_text::append_short;

// Listing every enumerator lets the compiler flag a newly added one that is missing here. A byte
// cast into IoType that matches no enumerator falls through to "?".
const char* io_type_name(IoType t) {
    switch (t) {
        case IoType::None: return "None";
        case IoType::DI: return "DI";
        case IoType::DO: return "DO";
        case IoType::RI: return "RI";
        case IoType::RO: return "RO";
        case IoType::SI: return "SI";
        case IoType::SO: return "SO";
        case IoType::WI: return "WI";
        case IoType::WO: return "WO";
        case IoType::UI: return "UI";
        case IoType::UO: return "UO";
        case IoType::WSI: return "WSI";
        case IoType::WSO: return "WSO";
        case IoType::F: return "F";
        case IoType::M: return "M";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------
// Motion commands

MotionCommandPacket MotionCommandPacket::joints(const std::array<double, 9>& values) {
    MotionCommandPacket c;
    c.joint_format = true;
    c.position = values;
    return c;
}

namespace {
// N is fixed at compile time so to_array can check the count. The N values are copied into the
// front of a zero-filled nine-element array, so a 6-axis template yields J7..J9 = 0.
template <std::size_t N>
Result<MotionCommandPacket> take_axes(const std::vector<double>& values) {
    auto arr = joints::to_array<N>(values);
    if (auto* e = std::get_if<joints::JointDataSizeError>(&arr)) return StreamMotionError::joint_data_size(*e);
    std::array<double, 9> pos{};
    const auto& a = std::get<0>(arr);
    for (std::size_t i = 0; i < N; ++i) pos[i] = a[i];
    return MotionCommandPacket::joints(pos);
}
}  // namespace

// values is taken by value, so any in-place conversion touches only this copy and never the
// caller's vector.
Result<MotionCommandPacket> MotionCommandPacket::try_from_joints(joints::JointFormat format,
                                                                 const joints::JointTemplate& tmpl,
                                                                 std::vector<double> values) {
    joints::convert_from(joints::JointFormat::FanucDeg, format, tmpl, values);
    const std::size_t n = tmpl.axis.size();
    // Dispatches the runtime axis count onto the compile-time N of take_axes. Counts outside 4..9
    // never reach to_array.
    switch (n) {
        case 4: return take_axes<4>(values);
        case 5: return take_axes<5>(values);
        case 6: return take_axes<6>(values);
        case 7: return take_axes<7>(values);
        case 8: return take_axes<8>(values);
        case 9: return take_axes<9>(values);
        default: return StreamMotionError::invalid_joint_count(static_cast<std::uint8_t>(n));
    }
}

MotionCommandPacket MotionCommandPacket::from_pose(const PoseData& pose) {
    MotionCommandPacket c;
    c.joint_format = false;
    auto a = pose.to_array();
    // Each float widens to double exactly, so narrowing back for the single form returns the same
    // value.
    for (std::size_t i = 0; i < 9; ++i) c.position[i] = static_cast<double>(a[i]);
    return c;
}

MotionCommandPacket MotionCommandPacket::filler(const MotionCommandPacket& held, std::uint32_t seq,
                                                bool last_command) {
    // Built from joints() so that every field except position starts at its default: I/O none and
    // default spare words.
    MotionCommandPacket c = joints(held.position);
    // joints() always sets joint_format to true, so the held form must be restored here.
    c.joint_format = held.joint_format;  // a held pose is held as a pose, never sent as joint angles
    c.seq = seq;
    c.last_command = last_command;
    return c;
}

std::optional<std::size_t> first_unsendable_position(const MotionCommandPacket& m) {
    for (std::size_t i = 0; i < m.position.size(); ++i) {
        // The check narrows first, so a value such as 1e39 becomes infinity and is refused, while
        // 3e38 stays finite and passes.
        if (!std::isfinite(narrow_f32(m.position[i]))) return i;  // NaN stays NaN when narrowed
    }
    return std::nullopt;
}

const char* position_axis_name(bool joint_format, std::size_t index) {
    static constexpr std::array<const char*, 9> kJoints{"J1", "J2", "J3", "J4", "J5", "J6", "J7", "J8", "J9"};
    static constexpr std::array<const char*, 9> kPose{"x", "y", "z", "w", "p", "r", "e1", "e2", "e3"};
    // An index past nine gives "?" instead of reading beyond the name tables.
    if (index >= 9) return "?";
    return joint_format ? kJoints[index] : kPose[index];
}

// The low four bits are separate flags and the high nibble is the rate. For example, 0x85 gives
// ready_for_commands and sysrdy true, the other flags false, and packet_rate 8.
StatusBitfield StatusBitfield::from_byte(std::uint8_t status) {
    return {(status & 0x01) != 0, (status & 0x02) != 0, (status & 0x04) != 0, (status & 0x08) != 0,
            static_cast<std::uint8_t>(status >> 4)};
}

std::array<float, 9> joints_from_fanuc_deg(const std::array<float, 9>& values, joints::JointFormat format,
                                           const joints::JointTemplate& tmpl) {
    std::array<float, 9> out = values;
    // The J2-to-J3 addition happens before any radian conversion, so both angles are still in
    // degrees when summed.
    if (joints::is_absolute(format)) out[2] = out[2] + out[1];
    if (!joints::is_degrees(format)) {
        // Axes past the template's count, or past nine, are left unchanged. A rotary 90 becomes
        // 90/180×3.1415927 ≈ 1.5707964.
        const std::size_t n = std::min<std::size_t>(tmpl.axis.size(), 9);
        for (std::size_t i = 0; i < n; ++i)
            if (tmpl.axis[i] == joints::JointType::Rotary) out[i] = out[i] / 180.0f * 3.1415927f;
    }
    return out;
}

namespace {

template <typename F, std::size_t N>
void append_debug_list(std::string& out, const std::array<F, N>& values) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        append_debug(out, values[i]);
    }
    out += ']';
}

// Text forms spell bools as "true" and "false" rather than 1 and 0.
const char* bool_text(bool b) { return b ? "true" : "false"; }

// Debug text of any record with a field list: "Name { a: 1, b: [1.0, 2.0] }".
struct DebugFields {
    std::string& out;
    // Each DebugFields instance has its own first flag, so a nested record such as pose starts its
    // own list without a leading comma.
    bool first = true;

    template <typename T>
    void operator()(const char* name, const T& v) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ": ";
        value(v);
    }
    template <typename T>
    void value(const T& v) {
        // Dispatch is by field type: floats use the debug float form, integers print as unsigned
        // decimal, nested records recurse with their kName, and anything else is printed as an
        // array.
        if constexpr (std::is_floating_point_v<T>) {
            append_debug(out, v);
        } else if constexpr (std::is_integral_v<T>) {
            out += std::to_string(static_cast<std::uint64_t>(v));
        } else if constexpr (requires { T::kName; }) {
            record(out, v);
        } else {
            append_debug_list(out, v);
        }
    }
    template <typename R>
    static void record(std::string& out, const R& rec) {
        out += R::kName;
        out += " { ";
        R::fields(rec, DebugFields{out});
        out += " }";
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text forms

std::string text(const PoseData& p) {
    std::string out = "PoseData { ";
    bool first = true;
    // The callback takes float by value, which fits PoseData because all nine fields are float.
    PoseData::fields(p, [&](const char* name, float v) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ": ";
        append_short(out, v);
    });
    out += " }";
    return out;
}

std::string text(const MotionCommandPacket& c) {
    // The label and the "joints" key are the same whether the command holds joint angles or a
    // pose. spare_words are not shown.
    std::string out = "MotionCommandPacketDouble { seq: " + std::to_string(c.seq);
    out += ", last_command: ";
    out += bool_text(c.last_command);
    out += ", read_io_type: ";
    out += io_type_name(c.read_io_type);
    out += ", read_io_index: " + std::to_string(c.read_io_index);
    out += ", read_io_mask: " + std::to_string(c.read_io_mask);
    out += ", joint_format: ";
    out += bool_text(c.joint_format);
    out += ", write_io_type: ";
    out += io_type_name(c.write_io_type);
    out += ", write_io_index: " + std::to_string(c.write_io_index);
    out += ", write_io_mask: " + std::to_string(c.write_io_mask);
    out += ", write_io_value: " + std::to_string(c.write_io_value);
    out += ", joints: ";
    append_debug_list(out, c.position);
    out += " }";
    return out;
}

std::string text(const StatusBitfield& s) {
    std::string out = "StatusBitfield(ready_for_commands: ";
    out += bool_text(s.ready_for_commands);
    out += ", command_received: ";
    out += bool_text(s.command_received);
    out += ", sysrdy: ";
    out += bool_text(s.sysrdy);
    out += ", in_motion: ";
    out += bool_text(s.in_motion);
    out += ", packet_rate: " + std::to_string(s.packet_rate) + ")";
    return out;
}

std::string text(const RobotStatusPacket& s) {
    // read_io_type is printed as its raw number, not an IoType name, because the record keeps any
    // byte the controller sends. The status byte is decoded into its flags.
    std::string out = "RobotStatePacket ( seq: " + std::to_string(s.seq);
    out += ", status: " + text(StatusBitfield::from_byte(s.status));
    out += ", read_io_type: " + std::to_string(s.read_io_type);
    out += ", read_io_index: " + std::to_string(s.read_io_index);
    out += ", read_io_mask: " + std::to_string(s.read_io_mask);
    out += ", read_io_value: " + std::to_string(s.read_io_value);
    out += ", time_stamp: " + std::to_string(s.time_stamp);
    out += ", pose: " + text(s.pose);
    out += ", joints: ";
    append_debug_list(out, s.joints);
    out += ", motor_current: ";
    append_debug_list(out, s.motor_current);
    out += " )";
    return out;
}

std::string debug_text(const PoseData& p) {
    std::string out;
    DebugFields::record(out, p);
    return out;
}

std::string debug_text(const RxPackets& packet) {
    return std::visit(
        [](const auto& rec) {
            using R = std::remove_cvref_t<decltype(rec)>;
            // kVariant wraps the record's own debug text, for example
            // "RobotStatus(RobotStatusPacket { seq: 1, ... })".
            std::string out = R::kVariant;
            out += '(';
            DebugFields::record(out, rec);
            out += ')';
            return out;
        },
        packet);
}

}  // namespace velmora::stmo::proto
