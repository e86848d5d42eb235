// Per-axis movement-limit tables (velocity, acceleration, jerk as functions of TCP speed and
// payload), their evaluation, their JSON form and text forms. Pure C++; the Python classes
// AxisMotionConstraint, JointMovementLimit and JointMovementLimits are limits_py.cpp.
//
// Entry i of a 20-entry table is the limit at TCP speed (i + 1) x 5 % of vmax. Evaluation is
// a linear lookup in the speed fraction (entry 0 at or below 5 %, extrapolated along the last
// segment above 100 %) and a linear blend between the no-payload and max-payload tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::stmo {

inline constexpr std::size_t kLimitTableSize = 20;
inline constexpr std::size_t kMaxLimitAxes = 9;
inline constexpr std::size_t kMinLimitAxes = 6;

using LimitTable = std::array<float, kLimitTableSize>;

// One limit kind of one axis.
struct AxisMotionConstraint {
    LimitTable no_payload{};
    LimitTable max_payload{};

    // The limit at `tcp_speed` with `payload`, against the reference speed `vmax` and the
    // robot's `max_payload`; all in 64-bit floats. Allocates nothing.
    double calculate(double tcp_speed, double payload, double vmax, double max_payload) const;
    // "AxisMotionConstraint(no_payload: [..], max_payload: [..])"
    std::string text() const;
};

// The three limit kinds of one axis.
struct JointMovementLimit {
    AxisMotionConstraint velocity;
    AxisMotionConstraint acceleration;
    AxisMotionConstraint jerk;

    struct Values {
        double velocity, acceleration, jerk;
    };
    Values calculate(double tcp_speed, double payload, double vmax, double max_payload) const;
    // "JointMovementLimit(velocity: AxisMotionConstraint(..), acceleration: .., jerk: ..)"
    std::string text() const;
};

// The whole robot: slot k holds axis k + 1; an empty slot has no data.
struct JointMovementLimits {
    std::uint32_t vmax = 0;
    std::array<std::optional<JointMovementLimit>, kMaxLimitAxes> joints;

    // "JointMovementLimits(vmax: 100, joints: [JointMovementLimit { velocity: AxisMotionConstraint
    // { no_payload: [..], max_payload: [..] }, .. }, ..])", filled slots only.
    std::string text() const;
};

// The pieces of calculate(), exposed for tests and the Python layer.
// s = tcp_speed / vmax when vmax > 0, else 0.
double speed_fraction(double tcp_speed, double vmax);
// w = payload / max_payload clamped to 0..1 (NaN stays NaN) when max_payload > 0, else 0.
double payload_weight(double payload, double max_payload);
// The table at speed fraction s.
double lookup(const LimitTable& table, double s);

// Compact JSON {"vmax":..,"joints":[9 entries, null for an empty slot]}, each number the
// shortest text that reads back as the same 32-bit float. A table entry that is NaN or infinite
// cannot be written (JSON has no such number, and a null would not read back): returns false
// with `error` naming the first such entry, e.g.
// "joints[0].velocity.no_payload[3] is not finite (inf) and cannot be written as JSON".
bool to_json(const JointMovementLimits& limits, std::string& out, std::string& error);

// Reads the JSON text (object or array forms, unknown keys skipped, 9 slots, 20 numbers per
// table). On failure returns false with the reader's message in `error` (no prefix).
bool from_json(std::string_view text, JointMovementLimits& out, std::string& error);

}  // namespace velmora::stmo
