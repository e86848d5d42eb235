// Movement-limit tables (limits.hpp): evaluation, JSON through the kit's JSON module, texts.
#include "stmo/limits.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kit/json.hpp"
#include "kit/float_text.hpp"

namespace velmora::stmo {

// ---------------------------------------------------------------------------------------------
// Evaluation

namespace {
// Evaluates per-axis limit tables at a TCP speed and payload, prints them as text, and converts a
// whole robot's limits to and from JSON. Evaluation turns the inputs into a speed fraction s and a
// payload weight w, looks s up in the no-payload and max-payload tables, and blends the two
// results by w. JSON writing walks slots, kinds and tables through small index helpers. Reading is
// driven by field tables handed to the JSON module's read_struct. Both directions fill locals
// first and touch the caller's output only on success.
constexpr double kStep = 0.05;
constexpr std::size_t kLastSegment = kLimitTableSize - 2;  // 18
}  // namespace

// A zero, negative or NaN vmax gives 0, which lookup maps to entry 0; a negative tcp_speed gives a
// negative s with the same result.
double speed_fraction(double tcp_speed, double vmax) { return vmax > 0 ? tcp_speed / vmax : 0.0; }

double payload_weight(double payload, double max_payload) {
    // The comparison is negated so that a NaN max_payload also takes the 0 branch.
    if (!(max_payload > 0)) return 0.0;
    double w = payload / max_payload;
    if (w < 0) w = 0;
    if (w > 1) w = 1;
    return w;
}

// Entry i sits at s = (i + 1) x 0.05, so p = s / 0.05 - 1 is a fractional index between entries.
// Example: s = 0.125 gives p = 1.5 and i = 1, so the result is t(1) + 0.5 x (t(2) - t(1)). A
// negative s takes the first branch and returns entry 0.
double lookup(const LimitTable& table, double s) {
    auto t = [&](std::size_t i) { return static_cast<double>(table[i]); };
    if (s <= kStep) return t(0);
    // Above 100 % the slope of the last segment continues: with t(18) = 8, t(19) = 10 and s = 1.1,
    // the result is 10 + 0.1 x 2 / 0.05 = 14.
    if (s > 1.0) return t(19) + (s - 1.0) * (t(19) - t(18)) / kStep;
    const double p = s / kStep - 1.0;
    std::size_t i = 0;
    // Only a NaN s gets here with p not >= 0, because both comparisons above are false for it;
    // with i = 0 the NaN p carries into the result, so NaN in gives NaN out.
    if (p >= 0) i = static_cast<std::size_t>(std::floor(p));  // NaN and negatives give 0
    // At s = 1.0 exactly, p = 19 would index past the table; clamping to segment 18 with fraction
    // 1 returns t(19).
    if (i > kLastSegment) i = kLastSegment;
    return t(i) + (p - static_cast<double>(i)) * (t(i + 1) - t(i));
}

namespace {
double blend(const AxisMotionConstraint& c, double s, double w) {
    const double a = lookup(c.no_payload, s);
    const double b = lookup(c.max_payload, s);
    return a + w * (b - a);
}
}  // namespace

double AxisMotionConstraint::calculate(double tcp_speed, double payload, double vmax, double max_payload) const {
    return blend(*this, speed_fraction(tcp_speed, vmax), payload_weight(payload, max_payload));
}

JointMovementLimit::Values JointMovementLimit::calculate(double tcp_speed, double payload, double vmax,
                                                         double max_payload) const {
    // s and w are computed once and shared by all three kinds.
    const double s = speed_fraction(tcp_speed, vmax);
    const double w = payload_weight(payload, max_payload);
    return {blend(velocity, s, w), blend(acceleration, s, w), blend(jerk, s, w)};
}

// ---------------------------------------------------------------------------------------------
// Texts

namespace {
void append_table(std::string& out, const LimitTable& t) {
    out += '[';
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i) out += ", ";
        float_text::append_debug(out, t[i]);
    }
    out += ']';
}

// This brace form is used only nested inside JointMovementLimits::text; AxisMotionConstraint::text
// uses parentheses instead.
void append_constraint_struct(std::string& out, const AxisMotionConstraint& c) {
    out += "AxisMotionConstraint { no_payload: ";
    append_table(out, c.no_payload);
    out += ", max_payload: ";
    append_table(out, c.max_payload);
    out += " }";
}
}  // namespace

std::string AxisMotionConstraint::text() const {
    std::string out = "AxisMotionConstraint(no_payload: ";
    append_table(out, no_payload);
    out += ", max_payload: ";
    append_table(out, max_payload);
    out += ")";
    return out;
}

std::string JointMovementLimit::text() const {
    return "JointMovementLimit(velocity: " + velocity.text() + ", acceleration: " + acceleration.text() +
           ", jerk: " + jerk.text() + ")";
}

// Empty slots are skipped entirely, so the printed list carries no slot numbers and a gap cannot
// be seen.
std::string JointMovementLimits::text() const {
    std::string out = "JointMovementLimits(vmax: " + std::to_string(vmax) + ", joints: [";
    bool first = true;
    for (const auto& slot : joints) {
        if (!slot) continue;
        if (!first) out += ", ";
        first = false;
        out += "JointMovementLimit { velocity: ";
        append_constraint_struct(out, slot->velocity);
        out += ", acceleration: ";
        append_constraint_struct(out, slot->acceleration);
        out += ", jerk: ";
        append_constraint_struct(out, slot->jerk);
        out += " }";
    }
    out += "])";
    return out;
}

// ---------------------------------------------------------------------------------------------
// JSON writing

namespace {

constexpr const char* kKinds[] = {"velocity", "acceleration", "jerk"};
constexpr const char* kTables[] = {"no_payload", "max_payload"};

// k = 0 selects velocity, 1 acceleration and any other value jerk, matching the order of kKinds;
// the non-const overload lets read_kind write into the chosen kind.
const AxisMotionConstraint& kind(const JointMovementLimit& l, std::size_t k) {
    return k == 0 ? l.velocity : k == 1 ? l.acceleration : l.jerk;
}
AxisMotionConstraint& kind(JointMovementLimit& l, std::size_t k) {
    return k == 0 ? l.velocity : k == 1 ? l.acceleration : l.jerk;
}
// t = 0 selects no_payload and any other value max_payload, matching kTables.
const LimitTable& table(const AxisMotionConstraint& c, std::size_t t) { return t == 0 ? c.no_payload : c.max_payload; }

// The double nearest to the shortest decimal text of `f`, so that the writer's shortest 64-bit
// text is that same short text ("0.1", not "0.10000000149011612").
json::Value json_number(float f) {
    char buf[64];
    // One byte is held back from to_chars so that the terminator strtod needs always fits.
    auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
    *r.ptr = '\0';
    return json::Value(std::strtod(buf, nullptr));
}

}  // namespace

// Every slot is emitted in index order, so the array always has 9 entries and position j is slot
// j. The first non-finite entry aborts before out is assigned, so out stays unchanged; error is
// written only on that path.
bool to_json(const JointMovementLimits& limits, std::string& out, std::string& error) {
    json::Array slots;
    slots.reserve(kMaxLimitAxes);
    for (std::size_t j = 0; j < kMaxLimitAxes; ++j) {
        const auto& slot = limits.joints[j];
        if (!slot) {
            slots.emplace_back(nullptr);
            continue;
        }
        json::Object limit;
        for (std::size_t k = 0; k < 3; ++k) {
            json::Object constraint;
            for (std::size_t t = 0; t < 2; ++t) {
                const LimitTable& tab = table(kind(*slot, k), t);
                json::Array numbers;
                numbers.reserve(kLimitTableSize);
                for (std::size_t i = 0; i < kLimitTableSize; ++i) {
                    if (!std::isfinite(tab[i])) {
                        std::string v;
                        float_text::append_debug(v, tab[i]);
                        error = "joints[" + std::to_string(j) + "]." + kKinds[k] + "." + kTables[t] + "[" +
                                std::to_string(i) + "] is not finite (" + v + ") and cannot be written as JSON";
                        return false;
                    }
                    numbers.push_back(json_number(tab[i]));
                }
                json::put(constraint, kTables[t], json::Value(std::move(numbers)));
            }
            json::put(limit, kKinds[k], json::Value(std::move(constraint)));
        }
        slots.emplace_back(std::move(limit));
    }
    json::Object root;
    json::put(root, "vmax", json::uinteger(limits.vmax));
    json::put(root, "joints", json::Value(std::move(slots)));
    out = json::to_compact(json::Value(std::move(root)));
    return true;
}

// ---------------------------------------------------------------------------------------------
// JSON reading

namespace {

std::string invalid_length(std::size_t found, std::size_t expected) {
    return "invalid length " + std::to_string(found) + ", expected an array of length " + std::to_string(expected);
}

// If an element fails read_f32, the earlier entries of out are already overwritten; every caller
// here reads into a fresh local, so this never reaches from_json's out.
bool read_table(const json::Value& v, LimitTable& out, std::string& error) {
    if (!v.is_array()) {
        error = json::invalid_type(v, "an array of length 20");
        return false;
    }
    const auto& a = v.array();
    if (a.size() != kLimitTableSize) {
        error = invalid_length(a.size(), kLimitTableSize);
        return false;
    }
    for (std::size_t i = 0; i < kLimitTableSize; ++i) {
        auto f = json::read_f32(a[i], error);
        if (!f) return false;
        out[i] = *f;
    }
    return true;
}

// One instantiation per table gives kConstraintFields a distinct function for each key.
template <std::size_t T>
bool read_constraint_table(const json::Value& v, AxisMotionConstraint& c, std::string& error) {
    return read_table(v, T == 0 ? c.no_payload : c.max_payload, error);
}

constexpr json::Field<AxisMotionConstraint> kConstraintFields[] = {
    {"no_payload", false, &read_constraint_table<0>},
    {"max_payload", false, &read_constraint_table<1>},
};

bool read_constraint(const json::Value& v, AxisMotionConstraint& out, std::string& error) {
    return json::read_struct<AxisMotionConstraint>(v, "AxisMotionConstraint", kConstraintFields, out, error);
}

template <std::size_t K>
bool read_kind(const json::Value& v, JointMovementLimit& l, std::string& error) {
    return read_constraint(v, kind(l, K), error);
}

constexpr json::Field<JointMovementLimit> kLimitFields[] = {
    {"velocity", false, &read_kind<0>},
    {"acceleration", false, &read_kind<1>},
    {"jerk", false, &read_kind<2>},
};

bool read_vmax(const json::Value& v, JointMovementLimits& out, std::string& error) {
    auto u = json::read_u32(v, error);
    if (!u) return false;
    out.vmax = *u;
    return true;
}

bool read_slots(const json::Value& v, JointMovementLimits& out, std::string& error) {
    if (!v.is_array()) {
        error = json::invalid_type(v, "an array of length 9");
        return false;
    }
    const auto& a = v.array();
    if (a.size() != kMaxLimitAxes) {
        error = invalid_length(a.size(), kMaxLimitAxes);
        return false;
    }
    for (std::size_t j = 0; j < kMaxLimitAxes; ++j) {
        // A JSON null empties the slot, the inverse of the null that to_json writes for an empty
        // slot.
        if (a[j].is_null()) {
            out.joints[j].reset();
            continue;
        }
        // Each limit is read into a fresh default value and copied into the slot only after all
        // three kinds have been read.
        JointMovementLimit l;
        if (!json::read_struct<JointMovementLimit>(a[j], "JointMovementLimit", kLimitFields, l, error)) return false;
        out.joints[j] = l;
    }
    return true;
}

constexpr json::Field<JointMovementLimits> kLimitsFields[] = {
    {"vmax", false, &read_vmax},
    {"joints", false, &read_slots},
};

}  // namespace

// The parsed value is read into a local and assigned to out only on success, so out is unchanged
// on any failure. No minimum number of filled slots is checked here.
bool from_json(std::string_view text, JointMovementLimits& out, std::string& error) {
    auto v = json::parse(text, error);
    if (!v) return false;
    JointMovementLimits limits;
    if (!json::read_struct<JointMovementLimits>(*v, "JointMovementLimits", kLimitsFields, limits, error)) return false;
    out = limits;
    return true;
}

}  // namespace velmora::stmo
