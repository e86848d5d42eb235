// The Python class HmiDriver and the data-port classes DataPort and _DataPortVariants.
#pragma once

#include <nanobind/nanobind.h>

#include "hmi/asg_handle.hpp"
#include "hmi/driver.hpp"
#include "kit/fork.hpp"
#include "py/borrow.hpp"

namespace velmora::hmi {

// In a forked child, a driver whose connection was made before the fork, or that a call was
// inside at the fork, is the parent's (py/borrow.hpp).
inline constexpr vpy::ForkedOwner kDriverOwner{"This HmiDriver's connection", fork::kConnectHereAdvice};

// The Python object behind HmiDriver. connect, disconnect and the ASG registrations borrow it
// exclusively; is_connected and has_connection_errored take nothing (they read the published
// status); every other method borrows it shared.
struct PyHmiDriver {
    PyHmiDriver(IpAddress addr, asg::AsgPlacement placement) : core(addr), asg_registry(placement) {}
    ~PyHmiDriver() {
        if (flag.inherited()) core.let_go();
    }
    HmiDriver core;
    vpy::BorrowFlag flag{kDriverOwner};
    asg::AsgRegistry asg_registry;  // the ASG variables registered on the current connection
};

// A DataPort constant: which port, and whether read and write accept it.
struct PyDataPort {
    bool readable = false;
    bool writable = false;
    proto::DataPortVariants variant = proto::DataPortVariants::DigitalInput;
};

void register_driver(nanobind::module_& m);
// The classes _DataPortVariants and DataPort; then, separately, the 18 DataPort constants.
void register_data_port_classes(nanobind::module_& m);
void register_data_port_constants(nanobind::module_& m);
void register_internal(nanobind::module_& internal);

}  // namespace velmora::hmi
