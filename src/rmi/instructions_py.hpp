// Python classes of the 16 RMI instructions: request and response classes and the sum types
// Instruction and InstructionResponse.
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::rmi {

namespace nb = nanobind;

// The 16 request classes in reverse alphabetical order, each followed by its response class.
void register_instruction_classes(nb::module_& m);
// `Instruction`, then `InstructionResponse`, with their variant classes.
void register_instruction_sum_types(nb::module_& m);

}  // namespace velmora::rmi
