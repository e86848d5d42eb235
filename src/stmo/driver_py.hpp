// Python classes StreamMotionDriver and StmoControlLoop (driver_py.cpp), registered into `stmo`.
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::stmo {

// Adds StreamMotionDriver, then StmoControlLoop.
void register_driver(nanobind::module_& m);

}  // namespace velmora::stmo
