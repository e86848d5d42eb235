// Members of the `hmi` submodule, in this order:
//   1 HmiDriver
//   2 HmiHandle
//   3 _DataPortVariants, DataPort and the 18 DataPort constants (DigitalInput .. Command)
//   4 the ASG value classes and AsgInterface
#include "hmi/asg_io_py.hpp"
#include "hmi/asg_py.hpp"
#include "hmi/asg_values_py.hpp"
#include "hmi/driver_py.hpp"
#include "hmi/hmi_handle_py.hpp"
#include "py/module.hpp"
#include "submodules.hpp"

namespace velmora {

void register_hmi(nanobind::module_& m) {
    hmi::register_driver(m);        // 1
    hmi::register_handle(m);        // 2
    hmi::register_data_ports(m);    // 3
    hmi::asg::py::register_value_classes(m);    // 4
    hmi::asg::py::register_interface_class(m);
    hmi::asg::py::register_driver_asg(m);
    nanobind::module_ internal = velmora::py::internal_module();
    hmi::register_internal(internal);
    hmi::asg::py::register_values_internal(internal);
    hmi::asg::py::register_registration_internal(internal);
}

}  // namespace velmora
