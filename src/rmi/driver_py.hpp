// Python classes of the RMI driver.
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::rmi {

// RmiDriver, RmiDriverConfig, RmiHandle, RmiHandleQueue, in this order; also the driver's
// internal entry points on `_velmora_core._internal`.
void register_driver_classes(nanobind::module_& rmi);

}  // namespace velmora::rmi
