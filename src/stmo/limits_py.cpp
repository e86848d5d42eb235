// Python classes of the movement-limit tables (stmo/limits.hpp): AxisMotionConstraint,
// JointMovementLimit, JointMovementLimits. Immutable values: constructors copy in, getters copy
// out.
#include <nanobind/stl/string.h>

#include <vector>

#include "py/box.hpp"
#include "py/property_types.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "stmo/stmo_py.hpp"

namespace velmora::stmo::py {

namespace {

using ConstraintObject = vpy::Boxed<AxisMotionConstraint>;
using LimitObject = vpy::Boxed<JointMovementLimit>;
using LimitsObject = vpy::Boxed<JointMovementLimits>;

// Exposes the limit tables to Python as three immutable boxed value classes. Each constructor
// converts and checks its arguments into a fresh C++ value before boxing it. Sequence arguments go
// through sequence_items, which counts every item but keeps only as many as a table or the slot
// array holds, so the length checks see the true count. calculate converts its four arguments in
// order and delegates to the C++ evaluation. JointMovementLimits adds as_json and from_json over
// the C++ JSON functions and turns their failures into ValueError.
constexpr const char* kConstraintDoc =
    "AxisMotionConstraint(no_payload, max_payload)\n"
    " * Motion constraints for a derivative (velocity, acceleration, jerk) on a single axes.\n"
    " * The 20 entries correspond to a lookup table based on the TCP speed in 20ths of vmax.\n"
    " * Index 0 is 5% of vmax, index 19 is 100% of vmax.\n"
    " * You can interpolate between entries for intermediate speeds and interpolate between\n"
    " * no_payload and max_payload for intermediate payloads.\n"
    " * All units are in degrees per second (velocity), degrees per second^2 (acceleration),\n"
    " * or degrees per second^3 (jerk).";

// The items of a sequence argument (not a str), each converted by `conv` in order; the first
// failure keeps its type and text and gains the note for `arg`. Only the first `keep` converted
// items are kept (`count` tells how many there were), so a huge sequence takes no memory per item;
// it also answers Ctrl-C.
template <typename T>
struct Items {
    std::vector<T> kept;
    std::size_t count = 0;
};
template <typename T, typename Conv>
Items<T> sequence_items(nb::handle seq, const char* arg, std::size_t keep, Conv conv) {
    // Strings and bytes are Python sequences but are rejected here, so a text such as "abc" cannot
    // pass as a list of items.
    if (!PySequence_Check(seq.ptr()) || PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()))
        vpy::raise_not_instance(seq, "Sequence", arg);
    Items<T> out;
    vpy::with_note(arg, [&] {
        vpy::for_each_item(seq, nullptr, [&](nb::handle item) {
            // Every item is converted even past keep, so a bad item anywhere fails the call and
            // count reflects the full length.
            T v = conv(item);
            if (out.kept.size() < keep) out.kept.push_back(std::move(v));
            // Signals are checked once every 65536 items; a pending interrupt surfaces as the
            // raised Python error.
            if (++out.count % 65536 == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
        });
    });
    return out;
}

// The four calculate() arguments, converted in order.
struct CalcArgs {
    double tcp_speed, payload, vmax, max_payload;
};
// The arguments are converted in parameter order, so when several are bad the error names the
// first one.
CalcArgs calc_args(nb::handle tcp_speed, nb::handle payload, nb::handle vmax, nb::handle max_payload) {
    CalcArgs a;
    a.tcp_speed = vpy::to_f64(tcp_speed, "tcp_speed");
    a.payload = vpy::to_f64(payload, "payload");
    a.vmax = vpy::to_f64(vmax, "vmax");
    a.max_payload = vpy::to_f64(max_payload, "max_payload");
    return a;
}

nb::list table_list(const LimitTable& t) {
    nb::list out;
    // Widening each float to a double is exact, so the list shows the stored 32-bit values.
    for (float v : t) out.append(static_cast<double>(v));
    return out;
}

}  // namespace

void register_axis_motion_constraint(nb::module_& m) {
    vpy::all_append(m, "AxisMotionConstraint");
    nb::class_<ConstraintObject> cls(m, "AxisMotionConstraint", kConstraintDoc);
    cls.def(nb::new_([](nb::handle no_payload, nb::handle max_payload) {
                auto to_f32 = [](nb::handle h) { return vpy::to_f32(h, nullptr); };
                // Both sequences are converted before either length is checked, so a bad item in
                // max_payload is reported ahead of a wrong length of no_payload.
                auto a = sequence_items<float>(no_payload, "no_payload", kLimitTableSize, to_f32);
                auto b = sequence_items<float>(max_payload, "max_payload", kLimitTableSize, to_f32);
                if (a.count != kLimitTableSize) vpy::raise(PyExc_ValueError, "no_payload must have exactly 20 elements");
                if (b.count != kLimitTableSize) vpy::raise(PyExc_ValueError, "max_payload must have exactly 20 elements");
                AxisMotionConstraint c;
                // Once both checks pass, kept holds exactly 20 items, so each copy fills its table
                // exactly.
                std::copy(a.kept.begin(), a.kept.end(), c.no_payload.begin());
                std::copy(b.kept.begin(), b.kept.end(), c.max_payload.begin());
                return ConstraintObject(c);
            }),
            nb::arg("no_payload").none(), nb::arg("max_payload").none());
    cls.def_prop_ro("no_payload", [](const ConstraintObject& s) { return table_list(s.value.no_payload); });
    cls.def_prop_ro("max_payload", [](const ConstraintObject& s) { return table_list(s.value.max_payload); });
    for (const char* name : {"no_payload", "max_payload"}) vpy::note_property(cls, name, "list[float]", nullptr);
    cls.def(
        "calculate",
        [](const ConstraintObject& s, nb::handle tcp_speed, nb::handle payload, nb::handle vmax, nb::handle max_payload) {
            const CalcArgs a = calc_args(tcp_speed, payload, vmax, max_payload);
            return s.value.calculate(a.tcp_speed, a.payload, a.vmax, a.max_payload);
        },
        nb::arg("tcp_speed").none(), nb::arg("payload").none(), nb::arg("vmax").none(), nb::arg("max_payload").none(),
        nb::sig("def calculate(self, tcp_speed, payload, vmax, max_payload)"));
    cls.def("__str__", [](const ConstraintObject& s) { return s.value.text(); });
}

void register_joint_movement_limit(nb::module_& m) {
    vpy::all_append(m, "JointMovementLimit");
    nb::class_<LimitObject> cls(m, "JointMovementLimit", "JointMovementLimit(velocity, acceleration, jerk)");
    cls.def(nb::new_([](nb::handle velocity, nb::handle acceleration, nb::handle jerk) {
                JointMovementLimit l;
                // Each argument must be a boxed AxisMotionConstraint, whose value is copied into
                // the new limit.
                l.velocity = vpy::boxed_copy<AxisMotionConstraint>(velocity, "velocity");
                l.acceleration = vpy::boxed_copy<AxisMotionConstraint>(acceleration, "acceleration");
                l.jerk = vpy::boxed_copy<AxisMotionConstraint>(jerk, "jerk");
                return LimitObject(l);
            }),
            nb::arg("velocity").none(), nb::arg("acceleration").none(), nb::arg("jerk").none());
    // Each getter boxes a new AxisMotionConstraint from the stored value instead of returning a
    // view into this object.
    cls.def_prop_ro("velocity", [](const LimitObject& s) { return vpy::boxed_new(s.value.velocity); });
    cls.def_prop_ro("acceleration", [](const LimitObject& s) { return vpy::boxed_new(s.value.acceleration); });
    cls.def_prop_ro("jerk", [](const LimitObject& s) { return vpy::boxed_new(s.value.jerk); });
    for (const char* name : {"velocity", "acceleration", "jerk"}) vpy::note_property(cls, name, "AxisMotionConstraint", nullptr);
    cls.def(
        "calculate",
        [](const LimitObject& s, nb::handle tcp_speed, nb::handle payload, nb::handle vmax, nb::handle max_payload) {
            const CalcArgs a = calc_args(tcp_speed, payload, vmax, max_payload);
            const auto v = s.value.calculate(a.tcp_speed, a.payload, a.vmax, a.max_payload);
            return nb::make_tuple(v.velocity, v.acceleration, v.jerk);
        },
        nb::arg("tcp_speed").none(), nb::arg("payload").none(), nb::arg("vmax").none(), nb::arg("max_payload").none(),
        nb::sig("def calculate(self, tcp_speed, payload, vmax, max_payload)"));
    cls.def("__str__", [](const LimitObject& s) { return s.value.text(); });
}

void register_joint_movement_limits(nb::module_& m) {
    vpy::all_append(m, "JointMovementLimits");
    nb::class_<LimitsObject> cls(m, "JointMovementLimits", "JointMovementLimits(vmax, joints)");
    cls.def(nb::new_([](nb::handle vmax, nb::handle joints) {
                JointMovementLimits l;
                // vmax is converted before joints, so a bad vmax is reported first.
                l.vmax = vpy::to_int<std::uint32_t>(vmax, "vmax");
                auto items = sequence_items<JointMovementLimit>(
                    joints, "joints", kMaxLimitAxes,
                    [](nb::handle h) { return vpy::boxed_copy<JointMovementLimit>(h, nullptr); });
                // The upper bound is checked first, so 10 items give the at-most-9 message; valid
                // counts run from 6 to 9.
                if (items.count > kMaxLimitAxes) vpy::raise(PyExc_ValueError, "joints must have at most 9 elements");
                if (items.count < kMinLimitAxes) vpy::raise(PyExc_ValueError, "joints must have at least 6 elements");
                // Items fill slots from 0 upward and the rest stay empty; e.g. 7 items fill slots
                // 0 to 6 and leave slots 7 and 8 empty.
                for (std::size_t i = 0; i < items.kept.size(); ++i) l.joints[i] = items.kept[i];
                return LimitsObject(l);
            }),
            nb::arg("vmax").none(), nb::arg("joints").none());
    cls.def_prop_ro("vmax", [](const LimitsObject& s) { return s.value.vmax; });
    vpy::note_property(cls, "joints", "list[JointMovementLimit]", nullptr);
    // Only filled slots are listed, so a gap left by a JSON null shifts later axes down: with
    // slots 0 to 5 and 7 filled, the list has 7 items and its last item is slot 7.
    cls.def_prop_ro("joints", [](const LimitsObject& s) {
        nb::list out;
        for (const auto& slot : s.value.joints)
            if (slot) out.append(vpy::boxed_new(*slot));
        return out;
    });
    cls.def(
        "as_json",
        [](const LimitsObject& s) {
            std::string out, error;
            // The message from to_json is raised unchanged, for instance the one naming a
            // non-finite table entry.
            if (!to_json(s.value, out, error)) vpy::raise(PyExc_ValueError, error);
            return out;
        },
        nb::sig("def as_json(self)"));
    cls.def_static(
        "from_json",
        [](nb::handle json_str) {
            const std::string text = vpy::to_str(json_str, "json_str");
            JointMovementLimits l;
            std::string error;
            // The C++ reader's message gains a prefix here. A JSON text may leave fewer than 6
            // slots filled, because unlike the constructor this path applies no minimum.
            if (!from_json(text, l, error)) vpy::raise(PyExc_ValueError, "Deserialization error: " + error);
            return LimitsObject(l);
        },
        nb::arg("json_str").none(), nb::sig("def from_json(json_str)"));
    cls.def("__str__", [](const LimitsObject& s) { return s.value.text(); });
}

// Produces an object of the class registered in register_joint_movement_limits.
nb::object limits_to_py(const JointMovementLimits& l) { return vpy::boxed_new(l); }

}  // namespace velmora::stmo::py
