// ASG variables on a driver: adds register_asg, register_asg_array, register_sysvar_asg and
// register_sysvar_asg_array to HmiDriver, and read and write to AsgInterface. Needs both classes
// registered first.
#pragma once

#include <nanobind/nanobind.h>

#include "hmi/driver.hpp"

namespace velmora::hmi {
struct PyHmiDriver;
}

namespace velmora::hmi::asg::py {

void register_driver_asg(nanobind::module_& m);

// What HmiDriver.connect runs after its handshake: the SETASG of every registration an
// AsgInterface still holds, again, in the order they were first made and at the same registers,
// all sent before their acknowledgements are awaited (within the time left of connect's budget;
// the interpreter lock released while it waits). A refusal drops that variable (WARN "HMI ASG
// variable refused on the new connection"; its interfaces then raise CommandError naming it); any
// other failure ends connect with it. The caller holds the driver exclusively and the GIL.
AfterHandshake restorer(PyHmiDriver& driver);

}  // namespace velmora::hmi::asg::py
