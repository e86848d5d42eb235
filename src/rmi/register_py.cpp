// Members of the `rmi` submodule, in this order:
//   1 driver and handles: RmiDriver, RmiDriverConfig, RmiHandle, RmiHandleQueue
//   2 commands: the 21 request classes in reverse alphabetical order, each followed by its response
//   3 command envelopes: Command, CommandResponse
//   4 communication packets
//   5 instructions: the 16 request classes in reverse alphabetical order, each followed by its response
//   6 instruction envelopes: Instruction, InstructionResponse
//   7 member records and enumerations
//   8 envelopes and options: SendPacket, ResponsePacket, SoftwareOptions
//   9 the exception classes: RmiError and its subclasses
#include "py/module.hpp"
#include "submodules.hpp"
#include "rmi/driver_py.hpp"
#include "rmi/errors_py.hpp"
#include "rmi/packet_py.hpp"
#include "rmi/commands_py.hpp"
#include "rmi/communication_py.hpp"
#include "rmi/instructions_py.hpp"
#include "rmi/member_structs_py.hpp"

namespace velmora {

void register_rmi(nanobind::module_& m) {
    rmi::register_driver_classes(m);                            // 1
    rmi::register_command_classes(m);                    // 2
    rmi::register_command_sum_types(m);                     // 3
    rmi::proto::register_communication_classes(m);              // 4
    rmi::register_instruction_classes(m);              // 5
    rmi::register_instruction_sum_types(m);                     // 6
    rmi::register_member_classes(m);                           // 7
    rmi::register_envelope_classes(m);                          // 8
    rmi::register_exceptions(m);                                // 9
    rmi::register_commands_internal(vpy::internal_module());
}

}  // namespace velmora
