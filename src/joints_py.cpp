/*
 * Exposes JointTemplate, JointFormat and JointType to Python and converts between Python objects
 * and these types. A template is built from any non-string sequence of JointType items, and the
 * six built-in templates are attached as class attributes. JointFormat.convert_from reads a
 * sequence of numbers as doubles, checks it is at least as long as the template, and runs the
 * in-place double-precision conversion, returning the converted list.
 */
#include "joints_py.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "py/convert.hpp"
#include "py/enum_class.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"

namespace velmora::joints::py {

using vpy::EnumBox;

namespace {

constexpr const char* kFormatDoc =
    "An enum representing the format of joint data,\n"
    "which can be used to convert between different formats and units to determine the appropriate conversions "
    "for each joint.\n\n"
    "This enum is often passed into the API's in this library to know how to return the information in the "
    "appropriate format\n"
    "however users have access to [JointFormat::convert_from] to convert between formats on their own data as well.";

constexpr const char* kTypeDoc =
    "An enum represnting the unit quantity for a joint and how to handle conversions between different formats.";

constexpr const char* kTemplateDoc =
    "A datastructure representing the units/[``JointType``] of each joint in a robot, which can be used to convert "
    "between different formats and units.\n\n"
    "[JointTemplate] comes with a variety of pre-defined templates for common robot configurations,\n"
    "but can also be constructed from a list of [JointType]s to represent custom robot configurations.\n\n"
    "Premade templates include:\n"
    "- [JointTemplate::SIX]: A 6-axis robot with all rotary joints.\n"
    "- [JointTemplate::SIX_LINEAR_TRACK]: A 7-axis robot with 6 rotary joints and a linear track.\n"
    "- [JointTemplate::FOUR]: A 4-axis robot with all rotary joints.\n"
    "- [JointTemplate::FOUR_LINEAR_TRACK]: A 5-axis robot with 4 rotary joints and a linear track.\n"
    "- [JointTemplate::FIVE]: A 5-axis robot with all rotary joints.\n"
    "- [JointTemplate::FIVE_LINEAR_TRACK]: A 6-axis robot with 5 rotary joints and a linear track.";

// Strings are refused even though they are sequences, so a str such as "RRL" raises TypeError
// instead of being read item by item.
JointTemplate template_from_axis(nb::handle axis) {
    if (PyUnicode_Check(axis.ptr()) || !PySequence_Check(axis.ptr()))
        vpy::raise_with_note(PyExc_TypeError,
                             "'" + vpy::py_type_name(axis) + "' object cannot be converted to 'Sequence'", "axis");
    JointTemplate t;
    // The length is only a reserve hint: when the size query fails, the error is cleared and items
    // are still read one by one.
    Py_ssize_t n = PySequence_Size(axis.ptr());
    if (n < 0) {
        PyErr_Clear();
    } else {
        t.axis.reserve(static_cast<std::size_t>(n));
    }
    vpy::for_each_item(axis, "axis", [&](nb::handle item) {
        // Each item must be a JointType; conversion errors are tagged with "axis".
        t.axis.push_back(vpy::enum_from_py<JointType>(item, "axis"));
    });
    return t;
}

}  // namespace

JointFormat format_from_py(nb::handle h, const char* arg) { return vpy::enum_from_py<JointFormat>(h, arg); }

// Returns a reference to the template held by the Python object, which stays valid only while that
// object lives.
const JointTemplate& template_from_py(nb::handle h, const char* arg) {
    return vpy::to_class<JointTemplate>(h, arg);
}

nb::object format_to_py(JointFormat f) { return vpy::enum_to_py(f); }

void register_joint_template(nb::module_& m) {
    vpy::all_append(m, "JointTemplate");
    nb::class_<JointTemplate> cls(m, "JointTemplate", kTemplateDoc);
    // The argument accepts None so that the explicit TypeError above is the one raised.
    cls.def(nb::new_([](nb::handle axis) { return template_from_axis(axis); }), nb::arg("axis").none());
    cls.def("__str__", &JointTemplate::text);
    cls.def("__repr__", &JointTemplate::text);
    // Each built-in template is copied into its own Python object and set as a class attribute.
    nb::setattr(cls, "SIX", nb::cast(JointTemplate::SIX));
    nb::setattr(cls, "SIX_LINEAR_TRACK", nb::cast(JointTemplate::SIX_LINEAR_TRACK));
    nb::setattr(cls, "FOUR", nb::cast(JointTemplate::FOUR));
    nb::setattr(cls, "FOUR_LINEAR_TRACK", nb::cast(JointTemplate::FOUR_LINEAR_TRACK));
    nb::setattr(cls, "FIVE", nb::cast(JointTemplate::FIVE));
    nb::setattr(cls, "FIVE_LINEAR_TRACK", nb::cast(JointTemplate::FIVE_LINEAR_TRACK));
}

void register_joint_format(nb::module_& m) {
    // Called first so the abc Sequence lookup is ready before convert_from needs it.
    vpy::abc_sequence();
    vpy::all_append(m, "JointFormat");
    auto cls = vpy::def_enum<JointFormat>(m, "JointFormat",
                                          {{"AbsRad", JointFormat::AbsRad},
                                           {"FanucRad", JointFormat::FanucRad},
                                           {"AbsDeg", JointFormat::AbsDeg},
                                           {"FanucDeg", JointFormat::FanucDeg}},
                                          {kFormatDoc, vpy::EnumStr::Name, false});
    cls.def(
        "convert_from",
        [](const EnumBox<JointFormat>& self, nb::handle format, nb::handle tmpl, nb::handle joints) {
            JointFormat source = format_from_py(format, "format");
            const JointTemplate& t = template_from_py(tmpl, "template");
            PyObject* j = joints.ptr();
            // Lists and tuples are accepted directly; any other object must pass isinstance
            // against the abc Sequence, and an error raised by that check is passed on.
            bool ok = PyList_Check(j) || PyTuple_Check(j);
            if (!ok) {
                int r = PyObject_IsInstance(j, vpy::abc_sequence().ptr());
                if (r < 0) throw nb::python_error();
                ok = r == 1;
            }
            if (!ok)
                vpy::raise_with_note(
                    PyExc_TypeError, "'" + vpy::py_type_name(joints) + "' object cannot be converted to 'Sequence'",
                    "joints");
            std::vector<double> values;
            vpy::for_each_item(joints, nullptr, [&](nb::handle item) {
                // Each item goes through float conversion, so ints work; -1.0 counts as an error
                // only when a Python error is actually set.
                double v = PyFloat_AsDouble(item.ptr());
                if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
                values.push_back(v);
            });
            // The list may be longer than the template but not shorter: a SIX template rejects
            // five values, while extra values pass through the unit step unscaled.
            if (values.size() < t.axis.size())
                vpy::raise(PyExc_ValueError,
                           "joints list must have at least " + std::to_string(t.axis.size()) + " elements");
            // `self` is the target format and `format` the source, so
            // JointFormat.AbsDeg.convert_from(JointFormat.FanucRad, ...) turns FANUC radians into
            // absolute degrees.
            convert_from(self.value, source, t, values);
            return values;
        },
        nb::arg("format").none(), nb::arg("template").none(), nb::arg("joints").none(),
        nb::sig("def convert_from(self, format, template, joints)"));
}

void register_joint_type(nb::module_& m) {
    vpy::all_append(m, "JointType");
    vpy::def_enum<JointType>(m, "JointType", {{"Linear", JointType::Linear}, {"Rotary", JointType::Rotary}},
                             {kTypeDoc, vpy::EnumStr::Name, false});
}

}  // namespace velmora::joints::py
