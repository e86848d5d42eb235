/*
 * Registers the Python classes for the RMI member records and enumerations. Enumerations go
 * through add_enum, and every record gets a final class with one property per named field from
 * add_record. FrameData, Configuration and Position also get the value-record protocol from
 * add_value_record: constructor, repr, equality, copying and pickling. JointAngles gets its own
 * constructor, which checks and converts the given angles before storing them. Each class name is
 * appended to the module's __all__ before its class is defined.
 */
#include "rmi/member_structs_py.hpp"

#include <nanobind/stl/string.h>

#include <cmath>
#include <string>
#include <type_traits>

#include "joints.hpp"
#include "kit/float_text.hpp"
#include "joints_py.hpp"
#include "rmi/record_py.hpp"

namespace velmora::rmi {

namespace nb = nanobind;

namespace {

using namespace proto;
using record_py::PacketObject;
using JointAnglesObject = PacketObject<JointAngles>;

// Docstring for SpeedType; register_member_classes passes no docstring to the other enumerations.
constexpr const char* kSpeedTypeDoc =
    "Represents different types of speed measurements.\n"
    "\n"
    "This enum provides various units of speed that can be used\n"
    "to specify movement or duration in different contexts.\n"
    "\n"
    "# Variants\n"
    "\n"
    "* `MMSec` - Represents speed in millimeters per second (mm/sec).\n"
    "* `InchMin` - Represents speed in inches per minute (inch/min).\n"
    "* `Time` - Represents time in 0.1 second increments.\n"
    "* `MilliSeconds` - Represents time in milliseconds (0.001 seconds).\n"
    "* `Percent` - Represents a percentage of the maximum joint speed.";

// Passed as the JointAngles class docstring, so help() shows the constructor's parameters,
// including the three trailing angles that default to 0.0.
constexpr const char* kJointAnglesSig = "JointAngles(format, template, j1, j2, j3, j4, j5, j6, j7=0.0, j8=0.0, j9=0.0)";

// The name goes into __all__ before the enum class exists; a null doc registers the enum without a
// docstring.
template <typename E>
void add_enum(nb::module_& m, const char* name, const char* doc = nullptr) {
    vpy::all_append(m, name);
    vpy::def_enum_table<E>(m, name, {doc, vpy::EnumStr::Repr, false});
}

// The class of a member record with a property per named row of its table.
template <typename R>
nb::class_<PacketObject<R>> add_record(nb::module_& m, const char* doc = nullptr) {
    // The Python class name comes from the record's table, not from the C++ type name.
    const char* name = Record<R>::class_name;
    vpy::all_append(m, name);
    // nb::is_final() stops Python from subclassing these classes; the two branches differ only in
    // whether a docstring is passed.
    nb::class_<PacketObject<R>> cls = doc ? nb::class_<PacketObject<R>>(m, name, doc, nb::is_final())
                                          : nb::class_<PacketObject<R>>(m, name, nb::is_final());
    record_py::def_field_properties<R>(cls);
    return cls;
}

template <typename R>
bool same_fields(const R& a, const R& b) {
    // Compares field by field through the table's member pointers; once one pair differs, && skips
    // the remaining comparisons. Float fields use ==, so a record holding NaN does not equal
    // itself.
    bool same = true;
    for_each_field<R>([&](const auto& f, auto) { same = same && a.*(f.member) == b.*(f.member); });
    return same;
}

// A record Python builds from numbers: a constructor taking every field by position or keyword
// (the first kRequired without default, the rest zero) whose text signature and `summary` help()
// shows, repr, == by field values (unhashable, as it can change), copy, deepcopy and pickle.
// Pickling refuses a value the constructor would refuse (an infinity read from a reply), so that
// what is pickled loads again.
template <typename R, std::size_t kRequired>
void add_value_record(nb::module_& m, const char* summary) {
    using Object = PacketObject<R>;
    // The first kRequired fields have no default and the rest default to zero: with kRequired 6, a
    // nine-field record takes six required arguments and three optional ones.
    constexpr auto params = record_py::zero_default_params<R>(kRequired);
    // Static, one string per instantiation, so the c_str() passed as the docstring stays valid for
    // the life of the class.
    static const std::string doc = record_py::constructor_doc<R>(params) + summary;
    auto cls = add_record<R>(m, doc.c_str());
    // pickle finds a class through its module: name the one Python imports it from.
    nb::setattr(cls, "__module__", nb::str(("velmora." + nb::cast<std::string>(m.attr("__name__"))).c_str()));
    record_py::def_constructor(cls, record_py::Constructor<R, params.size()>{params});
    // __new__ takes the arguments; this __init__, which takes them too and does nothing more, says
    // what they are.
    static const std::string init_sig = "def __init__(self, " + doc.substr(doc.find('(') + 1, doc.find(')') - doc.find('(')) + " -> None";
    // init_sig takes the text between doc's first '(' and the first ')' after it, closing
    // parenthesis included: for a doc beginning "R(a, b=0.0)", the substring is "a, b=0.0)" and
    // the signature is "def __init__(self, a, b=0.0) -> None". The constructor doc must therefore
    // open with the parameter list.
    nb::delattr(cls, "__init__");
    // The replacement accepts any arguments and ignores them; it only carries init_sig and the
    // summary.
    nb::setattr(cls, "__init__",
                nb::cpp_function([](nb::handle, nb::args, nb::kwargs) {}, nb::scope(cls), nb::name("__init__"),
                                 nb::is_method(), nb::sig(init_sig.c_str()), summary));
    cls.def("__repr__", [](const Object& self) { return record_py::fields_repr(self.copy()); });
    // Returning NotImplemented for other types lets Python try the other operand and then fall
    // back to identity, so comparing with another class gives False rather than raising.
    cls.def("__eq__", [](const Object& self, nb::handle other) -> nb::object {
        if (!nb::isinstance<Object>(other)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(same_fields(self.copy(), nb::cast<const Object&>(other).copy()));
    });
    // With __hash__ set to None, instances are unhashable, which keeps hashing consistent with
    // value equality on a mutable object.
    nb::setattr(cls, "__hash__", nb::none());
    cls.def("__copy__", [](const Object& self) { return vpy::boxed_new<R>(self.copy()); });
    // deepcopy makes the same fresh box as copy and ignores memo, which may be None.
    cls.def("__deepcopy__", [](const Object& self, nb::handle) { return vpy::boxed_new<R>(self.copy()); },
            nb::arg("memo").none());
    // Pickles as (class, field values), so unpickling calls the constructor with every field by
    // position, in table order.
    cls.def("__reduce__", [](nb::handle self) {
        const R rec = nb::cast<const Object&>(self).copy();
        nb::list args;
        for_each_field<R>([&](const auto& f, auto) {
            const auto& v = rec.*(f.member);
            // Only the float fields of records with finite_floats_v are checked. A non-finite
            // value raises here instead of producing a pickle that the constructor would refuse on
            // load.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, float> && finite_floats_v<R>)
                if (!std::isfinite(v)) record_py::raise_not_sendable<R>(f.name, v, nullptr);
            args.append(record_py::to_py(v));
        });
        return nb::make_tuple(self.type(), nb::tuple(args));
    });
}

// The JointAngles constructor takes an angle format and a template besides the nine angles. The
// angles are checked, converted with joints::convert_from relative to FanucDeg, and the converted
// values are what the object stores.
void add_joint_angles(nb::module_& m) {
    auto cls = add_record<JointAngles>(m, kJointAnglesSig);
    cls.def(nb::new_([](nb::handle format, nb::handle tmpl, nb::handle j1, nb::handle j2, nb::handle j3,
                        nb::handle j4, nb::handle j5, nb::handle j6, nb::handle j7, nb::handle j8, nb::handle j9) {
                const joints::JointFormat f = joints::py::format_from_py(format, "format");
                const joints::JointTemplate t = joints::py::template_from_py(tmpl, "template");
                // Each angle as given, then as converted (a finite angle may convert beyond the
                // single-precision range), must be one the controller can take.
                JointAngles raw;
                // given holds the arguments in j1 to j9 order, and k advances once per field, so
                // the table's fields must run in that same order.
                const nb::handle given[] = {j1, j2, j3, j4, j5, j6, j7, j8, j9};
                std::size_t k = 0;
                for_each_field<JointAngles>([&](const auto& field, auto) {
                    raw.*(field.member) = record_py::sendable_f32<JointAngles>(field.name, given[k++], field.name);
                });
                JointAngles converted = joints::convert_from(joints::JointFormat::FanucDeg, f, t, raw);
                for_each_field<JointAngles>([&](const auto& field, auto) {
                    const float before = raw.*(field.member);
                    const float v = converted.*(field.member);
                    // Only the converted value is checked here, because each given value already
                    // passed sendable_f32. The message shows both values, and the field name is
                    // attached as the note.
                    if (std::isfinite(v)) return;
                    std::string text = std::string("JointAngles.") + field.name + " = ";
                    float_text::append_repr(text, before);
                    text += " converts to ";
                    float_text::append_repr(text, v);
                    text += " degrees, not a value the controller can take (finite, within the single-precision range)";
                    vpy::raise_with_note(PyExc_ValueError, text, field.name);
                });
                return JointAnglesObject(converted);
            }),
            nb::arg("format").none(), nb::arg("template").none(), nb::arg("j1").none(), nb::arg("j2").none(),
            nb::arg("j3").none(), nb::arg("j4").none(), nb::arg("j5").none(), nb::arg("j6").none(),
            nb::arg("j7").none() = 0.0, nb::arg("j8").none() = 0.0, nb::arg("j9").none() = 0.0);

    cls.def(
        "as_array",
        [](const JointAnglesObject& self) {
            // The borrow is held while the nine fields are read; each value is widened exactly to
            // a Python float, j1 first.
            auto b = self.guard().borrow();
            const JointAngles& j = self.ref();
            nb::list out;
            for (float v : {j.j1, j.j2, j.j3, j.j4, j.j5, j.j6, j.j7, j.j8, j.j9}) out.append(static_cast<double>(v));
            return out;
        },
        nb::sig("def as_array(self)"));
    cls.def("__str__", [](const JointAnglesObject& self) {
        auto b = self.guard().borrow();
        // str() is the pretty JSON of the record: two-space indentation and floats in their
        // shortest 32-bit text.
        return json::to_pretty(record_json(self.ref()));
    });
    cls.def("__repr__", [](const JointAnglesObject& self) { return record_py::fields_repr(self.copy()); });
}

}  // namespace

void register_member_classes(nb::module_& m) {
    add_enum<OnOff>(m, "OnOff");
    add_enum<ApplicationType>(m, "ApplicationType");
    // The second template argument is how many leading fields the constructor requires; each of
    // the three value records requires six.
    add_value_record<FrameData, 6>(m, "A user or tool frame: its origin x, y, z in millimetres and its orientation w, p, r in degrees.");
    add_value_record<Configuration, 6>(m, "An arm configuration: tool and user frame numbers, the front, up, left and flip flags, and the turn numbers of J4 to J6.");
    add_value_record<Position, 6>(m, "A cartesian position: x, y, z in millimetres, w, p, r in degrees, and the extended axes ext1 to ext3.");
    add_joint_angles(m);
    add_enum<LcbType>(m, "LcbType");
    add_enum<PortType>(m, "PortType");
    add_record<LocalConditionBlock>(m);
    add_record<OffsetRegisterNumbers>(m);
    add_enum<TermType>(m, "TermType");
    add_enum<SpeedType>(m, "SpeedType", kSpeedTypeDoc);
    add_enum<PalletizingMode>(m, "PalletizingMode");
}

}  // namespace velmora::rmi
