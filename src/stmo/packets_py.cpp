// Python classes of the Stream Motion packets and poses: PoseData, MotionCommandPacket, IoType,
// StatusBitfield, RobotStatusPacket, CommandPositionResponsePacket. The records and their texts
// are stmo/proto/packets.hpp; every object holds its own copy (kit value box).
#include <nanobind/stl/string.h>

#include "joints_py.hpp"
#include "py/box.hpp"
#include "py/property_types.hpp"
#include "py/convert.hpp"
#include "py/enum_class.hpp"
#include "py/module.hpp"
#include "stmo/stmo_py.hpp"

namespace velmora::stmo::py {

using namespace velmora::stmo::proto;

namespace {

using PoseObject = vpy::Boxed<PoseData>;
using MotionObject = vpy::Boxed<MotionCommandPacket>;
using StatusObject = vpy::Boxed<RobotStatusPacket>;
using CommandPositionObject = vpy::Boxed<CommandPositionResponsePacket>;
using BitsObject = vpy::Boxed<StatusBitfield>;

template <std::size_t N>
nb::list float_list(const std::array<float, N>& values) {
    nb::list out;
    for (float v : values) out.append(static_cast<double>(v));
    return out;
}

// joints(format, template) of the received packets.
nb::list converted_joints(const std::array<float, 9>& raw, nb::handle format, nb::handle tmpl) {
    // The format is converted before the template, so a bad format raises first. Raw values are
    // FanucDeg and are converted by joints_from_fanuc_deg.
    const joints::JointFormat f = joints::py::format_from_py(format, "format");
    const joints::JointTemplate& t = joints::py::template_from_py(tmpl, "template");
    return float_list(joints_from_fanuc_deg(raw, f, t));
}

// True or False; a NumPy boolean scalar counts as a bool too.
bool last_flag_from_py(nb::handle value) { return vpy::to_flag(value, "last"); }

}  // namespace

MotionCommandPacket joints_command_from_py(nb::handle format, nb::handle tmpl, nb::handle values, std::size_t* axes) {
    const joints::JointFormat f = joints::py::format_from_py(format, "format");
    joints::JointTemplate t = joints::py::template_from_py(tmpl, "template");
    // A str passes this test. Only the item conversion below can refuse its items.
    if (!PySequence_Check(values.ptr())) vpy::raise_not_instance(values, "Sequence", "joints");
    // Every item is converted (the first bad one raises), but only the first nine are kept: no
    // template takes more, so a longer sequence gives the same packet. A very long one stays
    // answerable to Ctrl-C and takes no memory per item.
    std::vector<double> list;
    // Reserving nine up front lets the list never reallocate, however long the input.
    list.reserve(9);
    std::size_t count = 0;
    vpy::for_each_item(values, nullptr, [&](nb::handle item) {
        const double v = vpy::to_f64(item, nullptr);
        if (list.size() < 9) list.push_back(v);
        // Every 65536 items pending signals are checked. A raised KeyboardInterrupt leaves through
        // python_error, ending the loop.
        if (++count % 65536 == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
    });
    // Set from the template before the packet is built, so it is written even when try_from_joints
    // then fails.
    if (axes != nullptr) *axes = t.axis.size();
    auto r = MotionCommandPacket::try_from_joints(f, t, std::move(list));
    // The packet error is raised as its Python exception. Only a successful result is returned.
    if (!r.ok()) raise_py_exception(r.error());
    return r.value();
}

// ---------------------------------------------------------------------------------------------

void register_pose_data(nb::module_& m) {
    vpy::all_append(m, "PoseData");
    nb::class_<PoseObject> cls(m, "PoseData", "PoseData(x, y, z, w, p, r, e1=0.0, e2=0.0, e3=0.0)", nb::is_final());
    cls.def(nb::new_([](nb::handle x, nb::handle y, nb::handle z, nb::handle w, nb::handle p, nb::handle r,
                        nb::handle e1, nb::handle e2, nb::handle e3) {
                // Every coordinate passes through to_f32. e1 to e3 default to 0.0 when omitted.
                return PoseObject(PoseData{vpy::to_f32(x, "x"), vpy::to_f32(y, "y"), vpy::to_f32(z, "z"),
                                           vpy::to_f32(w, "w"), vpy::to_f32(p, "p"), vpy::to_f32(r, "r"),
                                           vpy::to_f32(e1, "e1"), vpy::to_f32(e2, "e2"), vpy::to_f32(e3, "e3")});
            }),
            nb::arg("x").none(), nb::arg("y").none(), nb::arg("z").none(), nb::arg("w").none(), nb::arg("p").none(),
            nb::arg("r").none(), nb::arg("e1").none() = 0.0, nb::arg("e2").none() = 0.0, nb::arg("e3").none() = 0.0);
    // Member pointers in the same order as kNames, so one loop defines all nine read-write
    // properties.
    static constexpr float PoseData::*kMembers[] = {&PoseData::x,  &PoseData::y,  &PoseData::z,
                                                    &PoseData::w,  &PoseData::p,  &PoseData::r,
                                                    &PoseData::e1, &PoseData::e2, &PoseData::e3};
    static constexpr const char* kNames[] = {"x", "y", "z", "w", "p", "r", "e1", "e2", "e3"};
    for (std::size_t i = 0; i < 9; ++i) {
        float PoseData::*member = kMembers[i];
        vpy::def_prop_rw(
            cls, kNames[i],
            [member](const PoseObject& self) {
                // A shared borrow is held while the member is read and widened to a double.
                auto b = self.flag.borrow();
                return static_cast<double>(self.value.*member);
            },
            [member](PoseObject& self, nb::handle value) {
                // Converted before the mutable borrow, so a value that fails conversion leaves the
                // pose unchanged and holds no borrow while Python code runs.
                const float v = vpy::to_f32(value, nullptr);
                auto b = self.flag.borrow_mut();
                self.value.*member = v;
            });
        vpy::note_property<float>(cls, kNames[i], true);
    }
    cls.def(
        "to_array",
        [](const PoseObject& self) { return float_list(self.copy().to_array()); },
        nb::sig("def to_array(self)"));
    // Formats a copy with text() from the packets header.
    cls.def("__str__", [](const PoseObject& self) { return text(self.copy()); });
}

void register_motion_command_packet(nb::module_& m) {
    vpy::all_append(m, "MotionCommandPacket");
    nb::class_<MotionObject> cls(m, "MotionCommandPacket", nb::is_final());
    cls.def_static(
        "try_from_joints",
        [](nb::handle format, nb::handle tmpl, nb::handle values) {
            // No axis count is wanted here, so nullptr skips that output.
            return MotionObject(joints_command_from_py(format, tmpl, values, nullptr));
        },
        nb::arg("format").none(), nb::arg("template").none(), nb::arg("joints").none(),
        nb::sig("def try_from_joints(format, template, joints)"));
    cls.def_static(
        "from_pose",
        [](nb::handle pose) { return MotionObject(MotionCommandPacket::from_pose(vpy::boxed_copy<PoseData>(pose, "pose"))); },
        nb::arg("pose").none(), nb::sig("def from_pose(pose)"));
    cls.def(
        "set_read_io",
        [](MotionObject& self, nb::handle io_type, nb::handle index, nb::handle mask) {
            // All three arguments are converted before the mutable borrow. A bad index or mask
            // then leaves every read-IO field as it was, not just some of them.
            const IoType t = vpy::enum_from_py<IoType>(io_type, "io_type");
            const auto i = vpy::to_int<std::uint16_t>(index, "index");
            const auto k = vpy::to_int<std::uint16_t>(mask, "mask");
            auto b = self.flag.borrow_mut();
            self.value.read_io_type = t;
            self.value.read_io_index = i;
            self.value.read_io_mask = k;
        },
        nb::arg("io_type").none(), nb::arg("index").none(), nb::arg("mask").none(),
        nb::sig("def set_read_io(self, io_type, index, mask)"));
    cls.def(
        "set_write_io",
        [](MotionObject& self, nb::handle io_type, nb::handle index, nb::handle mask, nb::handle value) {
            // As in set_read_io, all four values are converted first, so the write-IO fields
            // change together or not at all.
            const IoType t = vpy::enum_from_py<IoType>(io_type, "io_type");
            const auto i = vpy::to_int<std::uint16_t>(index, "index");
            const auto k = vpy::to_int<std::uint16_t>(mask, "mask");
            const auto v = vpy::to_int<std::uint16_t>(value, "value");
            auto b = self.flag.borrow_mut();
            self.value.write_io_type = t;
            self.value.write_io_index = i;
            self.value.write_io_mask = k;
            self.value.write_io_value = v;
        },
        nb::arg("io_type").none(), nb::arg("index").none(), nb::arg("mask").none(), nb::arg("value").none(),
        nb::sig("def set_write_io(self, io_type, index, mask, value)"));
    cls.def(
        "set_last_command",
        [](MotionObject& self, nb::handle last) {
            const bool v = last_flag_from_py(last);
            // The mutable borrow is taken only after the flag is converted.
            auto b = self.flag.borrow_mut();
            self.value.last_command = v;
        },
        nb::arg("last").none(), nb::sig("def set_last_command(self, last)"));
    // Formats a copy of the packet.
    cls.def("__str__", [](const MotionObject& self) { return text(self.copy()); });
}

void register_io_type(nb::module_& m) {
    vpy::all_append(m, "IoType");
    // Fifteen members, printed by name.
    vpy::def_enum<IoType>(m, "IoType",
                          {{"None", IoType::None}, {"DI", IoType::DI}, {"DO", IoType::DO}, {"RI", IoType::RI},
                           {"RO", IoType::RO}, {"SI", IoType::SI}, {"SO", IoType::SO}, {"WI", IoType::WI},
                           {"WO", IoType::WO}, {"UI", IoType::UI}, {"UO", IoType::UO}, {"WSI", IoType::WSI},
                           {"WSO", IoType::WSO}, {"F", IoType::F}, {"M", IoType::M}},
                          {nullptr, vpy::EnumStr::Name, false});
}

void register_status_bitfield(nb::module_& m) {
    vpy::all_append(m, "StatusBitfield");
    nb::class_<BitsObject> cls(m, "StatusBitfield", nb::is_final());
    // These flags are exposed as methods, not properties, each reading the boxed bitfield.
    cls.def("ready_for_commands", [](const BitsObject& s) { return s.value.ready_for_commands; },
            nb::sig("def ready_for_commands(self)"));
    cls.def("command_received", [](const BitsObject& s) { return s.value.command_received; },
            nb::sig("def command_received(self)"));
    cls.def("sysrdy", [](const BitsObject& s) { return s.value.sysrdy; }, nb::sig("def sysrdy(self)"));
    cls.def("in_motion", [](const BitsObject& s) { return s.value.in_motion; }, nb::sig("def in_motion(self)"));
    // Cast to int so Python gets a plain integer whatever packet_rate's stored type is.
    cls.def("packet_rate", [](const BitsObject& s) { return static_cast<int>(s.value.packet_rate); },
            nb::sig("def packet_rate(self)"));
    cls.def("__str__", [](const BitsObject& s) { return text(s.value); });
}

void register_robot_status_packet(nb::module_& m) {
    vpy::all_append(m, "RobotStatusPacket");
    nb::class_<StatusObject> cls(m, "RobotStatusPacket", nb::is_final());
    // Read-only scalar fields of the received status, returned as they are stored.
    cls.def_prop_ro("seq", [](const StatusObject& s) { return s.value.seq; });
    cls.def_prop_ro("status", [](const StatusObject& s) { return s.value.status; });
    cls.def_prop_ro("read_io_type", [](const StatusObject& s) { return s.value.read_io_type; });
    cls.def_prop_ro("read_io_index", [](const StatusObject& s) { return s.value.read_io_index; });
    cls.def_prop_ro("read_io_mask", [](const StatusObject& s) { return s.value.read_io_mask; });
    cls.def_prop_ro("read_io_value", [](const StatusObject& s) { return s.value.read_io_value; });
    cls.def_prop_ro("time_stamp", [](const StatusObject& s) { return s.value.time_stamp; });
    // Each read returns a new boxed PoseData, so changing it does not change the packet.
    cls.def_prop_ro("pose", [](const StatusObject& s) { return vpy::boxed_new(s.value.pose); });
    cls.def_prop_ro("motor_current", [](const StatusObject& s) { return float_list(s.value.motor_current); });
    vpy::note_property(cls, "pose", "PoseData", nullptr);
    vpy::note_property(cls, "motor_current", "list[float]", nullptr);
    cls.def(
        "status_bits", [](const StatusObject& s) { return BitsObject(StatusBitfield::from_byte(s.value.status)); },
        nb::sig("def status_bits(self)"));
    cls.def(
        "joints",
        [](const StatusObject& s, nb::handle format, nb::handle tmpl) {
            // Converts the stored FanucDeg joints into the requested format and template.
            return converted_joints(s.value.joints, format, tmpl);
        },
        nb::arg("format").none(), nb::arg("template").none(), nb::sig("def joints(self, format, template)"));
    cls.def(
        "joints_raw", [](const StatusObject& s) { return float_list(s.value.joints); },
        nb::sig("def joints_raw(self)"),
        "Raw reported joints in FanucDeg \xE2\x80\x94 the frame "
        "`MotionCommandPacket::position`\nis stored in, so the two are directly comparable.");
    cls.def("__str__", [](const StatusObject& s) { return text(s.value); });
}

void register_command_position_response_packet(nb::module_& m) {
    vpy::all_append(m, "CommandPositionResponsePacket");
    nb::class_<CommandPositionObject> cls(m, "CommandPositionResponsePacket", nb::is_final());
    cls.def_prop_ro("timestamp", [](const CommandPositionObject& s) { return s.value.timestamp; });
    // A new box on each read, as with RobotStatusPacket.pose.
    cls.def_prop_ro("position", [](const CommandPositionObject& s) { return vpy::boxed_new(s.value.position); });
    vpy::note_property(cls, "position", "PoseData", nullptr);
    cls.def(
        "joints",
        [](const CommandPositionObject& s, nb::handle format, nb::handle tmpl) {
            return converted_joints(s.value.joints, format, tmpl);
        },
        nb::arg("format").none(), nb::arg("template").none(), nb::sig("def joints(self, format, template)"));
}

// ---------------------------------------------------------------------------------------------

MotionCommandPacket motion_command_from_py(nb::handle h, const char* arg) {
    // A copy of the boxed packet. `arg` names the argument in conversion errors.
    return vpy::boxed_copy<MotionCommandPacket>(h, arg);
}

// Wraps a received status in a new box holding its own copy.
nb::object robot_status_to_py(const RobotStatusPacket& p) { return vpy::boxed_new(p); }

// Same as for statuses: a new box holding its own copy.
nb::object command_position_to_py(const CommandPositionResponsePacket& p) { return vpy::boxed_new(p); }

}  // namespace velmora::stmo::py
