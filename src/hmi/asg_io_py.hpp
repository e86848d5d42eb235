// ASG variables on a driver: adds register_asg, register_asg_array, register_sysvar_asg and
// register_sysvar_asg_array to HmiDriver, and read and write to AsgInterface. Needs both classes
// registered first.
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::hmi::asg::py {

void register_driver_asg(nanobind::module_& m);

}  // namespace velmora::hmi::asg::py
