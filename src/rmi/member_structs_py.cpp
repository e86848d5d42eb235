#include "rmi/member_structs_py.hpp"

#include <nanobind/stl/string.h>

#include "joints.hpp"
#include "joints_py.hpp"

namespace velmora::rmi::proto::member_structs::py {

namespace nb = nanobind;
namespace vpy = velmora::py;

namespace {

using JointAnglesObject = MemberRecordObject<JointAngles>;
using LcbObject = MemberRecordObject<LocalConditionBlock>;
using OffsetsObject = MemberRecordObject<OffsetRegisterNumbers>;

constexpr const char* kSpeedTypeDoc =
    "Represents different types of speed measurements.\n"
    "\n"
    "This enum provides various units of speed that can be used\n"
    "to specify movement or duration in different contexts.\n"
    "\n"
    "# Variants\n"
    "\n"
    "* `MMSec` - Represents speed in millimeters per second (mm/sec).\n"
    "* `InchMin` - Represents speed in inches per second.\n"
    "* `Time` - Represents time in 0.1 second increments.\n"
    "* `MilliSeconds` - Represents time in milliseconds (0.001 seconds).";

constexpr const char* kJointAnglesSig = "JointAngles(format, template, j1, j2, j3, j4, j5, j6, j7=0.0, j8=0.0, j9=0.0)";

// A record property: reads take a shared borrow, writes convert first, then take the exclusive
// borrow and store.
template <typename Obj, typename Cls, typename Get, typename Conv, typename Put>
void record_prop(Cls& cls, const char* name, Get get, Conv conv, Put put) {
    vpy::def_prop_rw(
        cls, name,
        [get](const Obj& self) {
            auto b = self.flag.borrow();
            return get(self.value);
        },
        [conv, put](Obj& self, nb::handle value) {
            auto v = conv(value);
            auto b = self.flag.borrow_mut();
            put(self.value, std::move(v));
        });
}

template <typename E>
void add_enum(nb::module_& m, const char* name, std::initializer_list<std::pair<const char*, E>> members,
              const char* doc = nullptr) {
    vpy::all_append(m, name);
    vpy::def_enum<E>(m, name, members, {doc, vpy::EnumStr::Repr, false});
}

template <typename R>
void add_opaque_record(nb::module_& m, const char* name) {
    vpy::all_append(m, name);
    nb::class_<MemberRecordObject<R>>(m, name, nb::is_final());
}

void add_joint_angles(nb::module_& m) {
    vpy::all_append(m, "JointAngles");
    nb::class_<JointAnglesObject> cls(m, "JointAngles", kJointAnglesSig, nb::is_final());
    cls.def(nb::new_([](nb::handle format, nb::handle tmpl, nb::handle j1, nb::handle j2, nb::handle j3,
                        nb::handle j4, nb::handle j5, nb::handle j6, nb::handle j7, nb::handle j8, nb::handle j9) {
                const joints::JointFormat f = joints::py::format_from_py(format, "format");
                const joints::JointTemplate t = joints::py::template_from_py(tmpl, "template");
                JointAngles raw;
                raw.j1 = vpy::to_f32(j1, "j1");
                raw.j2 = vpy::to_f32(j2, "j2");
                raw.j3 = vpy::to_f32(j3, "j3");
                raw.j4 = vpy::to_f32(j4, "j4");
                raw.j5 = vpy::to_f32(j5, "j5");
                raw.j6 = vpy::to_f32(j6, "j6");
                raw.j7 = vpy::to_f32(j7, "j7");
                raw.j8 = vpy::to_f32(j8, "j8");
                raw.j9 = vpy::to_f32(j9, "j9");
                return JointAnglesObject(joints::convert_from(joints::JointFormat::FanucDeg, f, t, raw));
            }),
            nb::arg("format").none(), nb::arg("template").none(), nb::arg("j1").none(), nb::arg("j2").none(),
            nb::arg("j3").none(), nb::arg("j4").none(), nb::arg("j5").none(), nb::arg("j6").none(),
            nb::arg("j7").none() = 0.0, nb::arg("j8").none() = 0.0, nb::arg("j9").none() = 0.0);

    static constexpr float JointAngles::*kJoints[] = {&JointAngles::j1, &JointAngles::j2, &JointAngles::j3,
                                                      &JointAngles::j4, &JointAngles::j5, &JointAngles::j6,
                                                      &JointAngles::j7, &JointAngles::j8, &JointAngles::j9};
    static constexpr const char* kNames[] = {"j1", "j2", "j3", "j4", "j5", "j6", "j7", "j8", "j9"};
    for (std::size_t i = 0; i < 9; ++i) {
        float JointAngles::*member = kJoints[i];
        record_prop<JointAnglesObject>(
            cls, kNames[i], [member](const JointAngles& r) { return static_cast<double>(r.*member); },
            [](nb::handle v) { return vpy::to_f32(v, nullptr); }, [member](JointAngles& r, float v) { r.*member = v; });
    }
    cls.def(
        "as_array",
        [](const JointAnglesObject& self) {
            auto b = self.flag.borrow();
            const JointAngles& j = self.value;
            nb::list out;
            for (float v : {j.j1, j.j2, j.j3, j.j4, j.j5, j.j6, j.j7, j.j8, j.j9}) out.append(static_cast<double>(v));
            return out;
        },
        nb::sig("def as_array(self)"), "as_array($self)");
    cls.def("__str__", [](const JointAnglesObject& self) {
        auto b = self.flag.borrow();
        return joint_angles_pretty(self.value);
    });
}

void add_local_condition_block(nb::module_& m) {
    vpy::all_append(m, "LocalConditionBlock");
    nb::class_<LcbObject> cls(m, "LocalConditionBlock", nb::is_final());
    using R = LocalConditionBlock;
    record_prop<LcbObject>(
        cls, "lcb_type", [](const R& r) { return vpy::enum_to_py(r.lcb_type); },
        [](nb::handle v) { return vpy::enum_from_py<LcbType>(v, nullptr); }, [](R& r, LcbType v) { r.lcb_type = v; });
    record_prop<LcbObject>(
        cls, "lcb_value", [](const R& r) { return r.lcb_value; },
        [](nb::handle v) { return vpy::to_int<std::uint16_t>(v, nullptr); },
        [](R& r, std::uint16_t v) { r.lcb_value = v; });
    record_prop<LcbObject>(
        cls, "port_type", [](const R& r) { return vpy::enum_to_py(r.port_type); },
        [](nb::handle v) { return vpy::enum_from_py<PortType>(v, nullptr); },
        [](R& r, PortType v) { r.port_type = v; });
    record_prop<LcbObject>(
        cls, "port_number", [](const R& r) { return r.port_number; },
        [](nb::handle v) { return vpy::to_int<std::uint16_t>(v, nullptr); },
        [](R& r, std::uint16_t v) { r.port_number = v; });
    record_prop<LcbObject>(
        cls, "port_value", [](const R& r) { return vpy::enum_to_py(r.port_value); },
        [](nb::handle v) { return vpy::enum_from_py<OnOff>(v, nullptr); }, [](R& r, OnOff v) { r.port_value = v; });
}

void add_offset_register_numbers(nb::module_& m) {
    vpy::all_append(m, "OffsetRegisterNumbers");
    nb::class_<OffsetsObject> cls(m, "OffsetRegisterNumbers", nb::is_final());
    using R = OffsetRegisterNumbers;
    static constexpr std::optional<std::uint16_t> R::*kFields[] = {&R::offset, &R::vision_offset, &R::tool_offset};
    static constexpr const char* kNames[] = {"offset", "vision_offset", "tool_offset"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto member = kFields[i];
        record_prop<OffsetsObject>(
            cls, kNames[i],
            [member](const R& r) -> nb::object {
                if (!(r.*member)) return nb::none();
                return nb::int_(*(r.*member));
            },
            [](nb::handle v) -> std::optional<std::uint16_t> {
                if (v.is_none()) return std::nullopt;
                return vpy::to_int<std::uint16_t>(v, nullptr);
            },
            [member](R& r, std::optional<std::uint16_t> v) { r.*member = v; });
    }
}

}  // namespace

void register_classes(nb::module_& m) {
    add_enum<OnOff>(m, "OnOff", {{"ON", OnOff::ON}, {"OFF", OnOff::OFF}});
    add_enum<ApplicationType>(m, "ApplicationType",
                              {{"Handling", ApplicationType::Handling},
                               {"Arc", ApplicationType::Arc},
                               {"Spot", ApplicationType::Spot},
                               {"Dispense", ApplicationType::Dispense}});
    add_opaque_record<FrameData>(m, "FrameData");
    add_opaque_record<Configuration>(m, "Configuration");
    add_opaque_record<Position>(m, "Position");
    add_joint_angles(m);
    add_enum<LcbType>(m, "LcbType", {{"TB", LcbType::TB}, {"DB", LcbType::DB}, {"TA", LcbType::TA}});
    add_enum<PortType>(m, "PortType", {{"DOUT", PortType::DOUT}, {"ROUT", PortType::ROUT}});
    add_local_condition_block(m);
    add_offset_register_numbers(m);
    add_enum<TermType>(m, "TermType", {{"FINE", TermType::FINE}, {"CNT", TermType::CNT}, {"CR", TermType::CR}});
    add_enum<SpeedType>(m, "SpeedType",
                        {{"MMSec", SpeedType::MMSec},
                         {"InchMin", SpeedType::InchMin},
                         {"TimeSec", SpeedType::TimeSec},
                         {"MilliSeconds", SpeedType::MilliSeconds}},
                        kSpeedTypeDoc);
    add_enum<PalletizingMode>(m, "PalletizingMode",
                              {{"ZERODN", PalletizingMode::ZERODN},
                               {"ZEROUP", PalletizingMode::ZEROUP},
                               {"PSPIDN", PalletizingMode::PSPIDN},
                               {"PSPIUP", PalletizingMode::PSPIUP},
                               {"MSPIDN", PalletizingMode::MSPIDN},
                               {"MSPIUP", PalletizingMode::MSPIUP}});
}

}  // namespace velmora::rmi::proto::member_structs::py
