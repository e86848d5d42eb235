#include "hmi/asg_py.hpp"
#include "hmi/asg_values_py.hpp"
#include "py/module.hpp"
#include "submodules.hpp"

namespace velmora {

void register_hmi(nanobind::module_& m) {
    hmi::asg::py::register_value_classes(m);
    hmi::asg::py::register_interface_class(m);
    hmi::asg::py::register_values_internal(velmora::py::internal_module());
    hmi::asg::py::register_registration_internal(velmora::py::internal_module());
}

}  // namespace velmora
