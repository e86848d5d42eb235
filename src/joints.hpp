// Joint-angle vocabulary: formats (radians/degrees, absolute/FANUC J3 convention), axis types and
// templates, and the conversions between formats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::rmi::proto {
struct JointAngles;
}

namespace velmora::joints {

enum class JointFormat : std::uint8_t { AbsRad = 0, FanucRad = 1, AbsDeg = 2, FanucDeg = 3 };
enum class JointType : std::uint8_t { Linear = 0, Rotary = 1 };

struct JointTemplate {
    std::vector<JointType> axis;

    static const JointTemplate SIX;
    static const JointTemplate SIX_LINEAR_TRACK;
    static const JointTemplate FOUR;
    static const JointTemplate FOUR_LINEAR_TRACK;
    static const JointTemplate FIVE;
    static const JointTemplate FIVE_LINEAR_TRACK;

    // "JointTemplate[R, R, L]"
    std::string text() const;
};

inline bool is_degrees(JointFormat f) { return f == JointFormat::AbsDeg || f == JointFormat::FanucDeg; }
inline bool is_absolute(JointFormat f) { return f == JointFormat::AbsRad || f == JointFormat::AbsDeg; }

// Error of to_array: fewer values than asked for.
struct JointDataSizeError {
    std::size_t len;
    std::string message() const { return "Joint data len is too small: " + std::to_string(len); }
};

// Converts `values` in place from `source` to `target` (double precision): J3 coupling first,
// then the unit change of the rotary axes within the template.
void convert_from(JointFormat target, JointFormat source, const JointTemplate& tmpl, std::vector<double>& values);

// Unit steps on a list of doubles.
void to_deg(std::vector<double>& values, const JointTemplate& tmpl);
void to_rad(std::vector<double>& values, const JointTemplate& tmpl);

// The same rules on the nine single-precision values of an RMI joint-angle record.
rmi::proto::JointAngles convert_from(JointFormat target, JointFormat source, const JointTemplate& tmpl,
                                     const rmi::proto::JointAngles& values);
rmi::proto::JointAngles to_deg(const rmi::proto::JointAngles& values, const JointTemplate& tmpl);
rmi::proto::JointAngles to_rad(const rmi::proto::JointAngles& values, const JointTemplate& tmpl);

// The first N values, or the error carrying the number present.
template <std::size_t N>
std::variant<std::array<double, N>, JointDataSizeError> to_array(const std::vector<double>& values) {
    if (values.size() < N) return JointDataSizeError{values.size()};
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
    return out;
}

}  // namespace velmora::joints
