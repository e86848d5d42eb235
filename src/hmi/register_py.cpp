// Members of the `hmi` submodule, in this order (each name appended to __all__ as it is added):
//   1 HmiDriver, _DataPortVariants, DataPort, HmiHandle
//   2 AsgInterface, AsgValue and the ASG value classes (asg_values_py.cpp gives their order)
//   3 the 18 DataPort constants (DigitalInput .. Command)
//   4 the exception classes: HmiError and its subclasses
// then the ASG methods of HmiDriver and AsgInterface, and the internal test entry points.
#include "hmi/asg_io_py.hpp"
#include "hmi/asg_py.hpp"
#include "hmi/asg_values_py.hpp"
#include "hmi/driver_py.hpp"
#include "hmi/errors_py.hpp"
#include "hmi/hmi_handle_py.hpp"
#include "py/module.hpp"
#include "submodules.hpp"

namespace velmora {

void register_hmi(nanobind::module_& m) {
    hmi::register_driver(m);  // 1
    hmi::register_data_port_classes(m);
    hmi::register_handle(m);
    hmi::asg::py::register_interface_class(m);  // 2
    hmi::asg::py::register_value_classes(m);
    hmi::register_data_port_constants(m);  // 3
    hmi::asg::py::register_driver_asg(m);
    hmi::register_exceptions(m);  // 4
    nanobind::module_ internal = vpy::internal_module();
    hmi::register_internal(internal);
    hmi::asg::py::register_values_internal(internal);
    hmi::asg::py::register_registration_internal(internal);
}

}  // namespace velmora
