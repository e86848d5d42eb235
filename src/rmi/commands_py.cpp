// Python face of the RMI commands: the request and response classes generated from the field
// tables of rmi/proto/commands.hpp (rules in record_py.hpp), the constructors that differ from
// their table, and the sum types Command and CommandResponse.
#include "rmi/commands_py.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <utility>

#include "joints.hpp"
#include "joints_py.hpp"
#include "kit/json.hpp"
#include "rmi/proto/commands.hpp"
#include "rmi/record_py.hpp"

namespace velmora::rmi::record_py {

// FrcReadJointAnglesResponse.joints(format, template): the angles converted from FanucDeg.
template <>
struct Extend<proto::FrcReadJointAngles> {
    static void request(nb::class_<PacketObject<proto::FrcReadJointAngles>>&) {}
    static void response(nb::class_<PacketObject<proto::FrcReadJointAnglesResponse>>& cls) {
        cls.def(
            "joints",
            [](const PacketObject<proto::FrcReadJointAnglesResponse>& self, nb::handle format, nb::handle tmpl) {
                auto b = self.flag.borrow();
                joints::JointFormat f = joints::py::format_from_py(format, "format");
                joints::JointTemplate t = joints::py::template_from_py(tmpl, "template");
                return to_py(joints::convert_from(f, joints::JointFormat::FanucDeg, t, self.value.joint_angles));
            },
            nb::arg("format").none(), nb::arg("template").none(), nb::sig("def joints(self, format, template)"));
    }
};

}  // namespace velmora::rmi::record_py

namespace velmora::rmi {

namespace nb = nanobind;

namespace {

using namespace proto;
using record_py::param_for;

// Constructor parameters: every row of the table, in order, named after its property; the
// commands below rename or reorder them.
template <class R>
struct CommandParams {
    static constexpr auto params = record_py::all_fields_params<R>();
};
template <>
struct CommandParams<FrcWriteDOUT> {
    static constexpr std::array params{param_for<FrcWriteDOUT>(0, "port_num"), param_for<FrcWriteDOUT>(1, "port_val")};
};
template <>
struct CommandParams<FrcSetUFrameUTool> {
    static constexpr std::array params{param_for<FrcSetUFrameUTool>(1), param_for<FrcSetUFrameUTool>(0),
                                       param_for<FrcSetUFrameUTool>(2)};
};
template <>
struct CommandParams<FrcWritePositionRegister> {
    // The property keeps the protocol's spelling "congifuration"; the parameter does not.
    static constexpr std::array params{param_for<FrcWritePositionRegister>(0),
                                       param_for<FrcWritePositionRegister>(1, "configuration"),
                                       param_for<FrcWritePositionRegister>(2), param_for<FrcWritePositionRegister>(3)};
};

}  // namespace

void register_command_classes(nb::module_& m) {
    record_py::def_class_pairs<Command, CommandResponse>(m, []<class R>() {
        constexpr auto& params = CommandParams<R>::params;
        return record_py::Constructor<R, params.size()>{params};
    });
}

void register_command_sum_types(nb::module_& m) {
    vpy::all_append(m, "Command");
    auto command = vpy::def_sum_type<Command>(m, "Command", record_py::record_variants<Command, false>());
    command.def_prop_ro("packet_name",
                        [](const vpy::SumBox<Command>& self) { return std::string(packet_name(self.value)); });

    vpy::all_append(m, "CommandResponse");
    auto response =
        vpy::def_sum_type<CommandResponse>(m, "CommandResponse", record_py::record_variants<CommandResponse, true>());
    response.def_prop_ro("packet_name",
                         [](const vpy::SumBox<CommandResponse>& self) { return std::string(packet_name(self.value)); });
    response.def_prop_ro("error_id", [](const vpy::SumBox<CommandResponse>& self) { return error_id(self.value); });
}

void register_commands_internal(nb::module_ internal) {
    // The command-response reader on one reply text; ValueError with the reader's message.
    internal.def("read_command_response", [](const std::string& text) {
        std::string error;
        std::optional<json::Value> value = json::parse(text, error);
        if (!value) vpy::raise(PyExc_ValueError, error);
        std::optional<CommandResponse> r = read_command_response(*value, error);
        if (!r) vpy::raise(PyExc_ValueError, error);
        return vpy::sum_to_py<CommandResponse>(std::move(*r));
    });
}

}  // namespace velmora::rmi
