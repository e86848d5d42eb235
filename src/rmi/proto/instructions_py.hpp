// Python registration of the RMI instruction classes.
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::rmi::proto {

// The 16 request classes, each followed by its response class, in the module's order.
void register_instruction_classes(nanobind::module_& rmi);
// `Instruction`, then `InstructionResponse`, with their variant classes.
void register_instruction_sum_types(nanobind::module_& rmi);

}  // namespace velmora::rmi::proto
