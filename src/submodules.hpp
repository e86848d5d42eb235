// The submodules' registration functions: each adds its subsystem's classes, functions and
// constants to its submodule, in table order. Each is defined in src/<proto>/register_py.cpp.
#pragma once

#include <nanobind/nanobind.h>

namespace velmora {

void register_hmi(nanobind::module_& m);
void register_stmo(nanobind::module_& m);
void register_hspo(nanobind::module_& m);
void register_rmi(nanobind::module_& m);

}  // namespace velmora
