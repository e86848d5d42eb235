/*
 * Defines the six built-in axis templates, their text form, and the joint-format conversions in
 * two precisions: in place on a list of doubles, and on copies of the nine single-precision values
 * of an RMI joint-angle record. Each conversion applies the J3 coupling first, then scales only
 * the rotary axes the template covers, so linear axes and values past its length pass through
 * unchanged.
 */
#include "joints.hpp"

#include <algorithm>

#include "rmi/proto/member_structs.hpp"

namespace velmora::joints {

namespace {
constexpr JointType R = JointType::Rotary;
constexpr JointType L = JointType::Linear;
constexpr double kPi = 3.141592653589793;
// Single-precision factors used for the RMI record, while the double path divides by kPi.
constexpr float kRadToDeg = 57.29578f;
constexpr float kDegToRad = 0.017453292f;
}  // namespace

const JointTemplate JointTemplate::SIX{{R, R, R, R, R, R}};
const JointTemplate JointTemplate::SIX_LINEAR_TRACK{{R, R, R, R, R, R, L}};
const JointTemplate JointTemplate::FOUR{{R, R, R, R}};
const JointTemplate JointTemplate::FOUR_LINEAR_TRACK{{R, R, R, R, L}};
const JointTemplate JointTemplate::FIVE{{R, R, R, R, R}};
const JointTemplate JointTemplate::FIVE_LINEAR_TRACK{{R, R, R, R, R, L}};

std::string JointTemplate::text() const {
    std::string s = "JointTemplate[";
    for (std::size_t i = 0; i < axis.size(); ++i) {
        if (i) s += ", ";
        s += axis[i] == JointType::Rotary ? "R" : "L";
    }
    s += "]";
    return s;
}

// Linear axes keep their value: with FOUR_LINEAR_TRACK, index 4 is left as is.
void to_deg(std::vector<double>& values, const JointTemplate& tmpl) {
    std::size_t n = std::min(values.size(), tmpl.axis.size());
    for (std::size_t i = 0; i < n; ++i)
        if (tmpl.axis[i] == JointType::Rotary) values[i] = (values[i] * 180.0) / kPi;
}

void to_rad(std::vector<double>& values, const JointTemplate& tmpl) {
    std::size_t n = std::min(values.size(), tmpl.axis.size());
    for (std::size_t i = 0; i < n; ++i)
        if (tmpl.axis[i] == JointType::Rotary) values[i] = (values[i] / 180.0) * kPi;
}

void convert_from(JointFormat target, JointFormat source, const JointTemplate& tmpl, std::vector<double>& values) {
    // With two or fewer values there is no J3, so only the unit step runs.
    if (values.size() > 2) {
        // Relative to absolute adds J2 to J3: J2 10 and J3 20 give 30; the reverse subtracts it
        // again.
        if (!is_absolute(source) && is_absolute(target)) values[2] = values[1] + values[2];
        else if (is_absolute(source) && !is_absolute(target)) values[2] = values[2] - values[1];
    }
    if (!is_degrees(source) && is_degrees(target)) to_deg(values, tmpl);
    else if (is_degrees(source) && !is_degrees(target)) to_rad(values, tmpl);
}

namespace {
using rmi::proto::JointAngles;
// Pointers into `j`, in axis order, so the scaling loop can index the nine named members.
std::array<float*, 9> fields(JointAngles& j) { return {&j.j1, &j.j2, &j.j3, &j.j4, &j.j5, &j.j6, &j.j7, &j.j8, &j.j9}; }

JointAngles scale(const JointAngles& in, const JointTemplate& tmpl, float factor) {
    JointAngles out = in;
    auto f = fields(out);
    // Capped at nine because the record holds exactly nine values.
    std::size_t n = std::min<std::size_t>(9, tmpl.axis.size());
    for (std::size_t i = 0; i < n; ++i)
        if (tmpl.axis[i] == JointType::Rotary) *f[i] = *f[i] * factor;
    return out;
}
}  // namespace

JointAngles to_deg(const JointAngles& values, const JointTemplate& tmpl) { return scale(values, tmpl, kRadToDeg); }
JointAngles to_rad(const JointAngles& values, const JointTemplate& tmpl) { return scale(values, tmpl, kDegToRad); }

JointAngles convert_from(JointFormat target, JointFormat source, const JointTemplate& tmpl, const JointAngles& values) {
    JointAngles out = values;
    // The coupling uses values still in the source unit, before any scaling.
    if (!is_absolute(source) && is_absolute(target)) out.j3 = out.j2 + out.j3;
    else if (is_absolute(source) && !is_absolute(target)) out.j3 = out.j3 - out.j2;
    if (!is_degrees(source) && is_degrees(target)) return to_deg(out, tmpl);
    if (is_degrees(source) && !is_degrees(target)) return to_rad(out, tmpl);
    return out;
}

}  // namespace velmora::joints
