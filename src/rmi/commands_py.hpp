// Python classes of the 21 RMI commands: request and response classes and the sum types
// Command and CommandResponse.
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::rmi {

// The 21 request classes in reverse alphabetical order, each followed by its response class.
void register_command_classes(nanobind::module_& m);
// Command and CommandResponse.
void register_command_sum_types(nanobind::module_& m);
// Internal entry point for tests: the command-response reader with its own messages.
void register_commands_internal(nanobind::module_ internal);

}  // namespace velmora::rmi
