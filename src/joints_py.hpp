// Python classes of the joint vocabulary and conversion helpers for other bindings.
#pragma once

#include <nanobind/nanobind.h>

#include "joints.hpp"

namespace velmora::joints::py {

namespace nb = nanobind;

void register_joint_template(nb::module_& m);
void register_joint_format(nb::module_& m);
void register_joint_type(nb::module_& m);

// Argument conversions with the kit's TypeError texts and notes.
JointFormat format_from_py(nb::handle h, const char* arg);
const JointTemplate& template_from_py(nb::handle h, const char* arg);
nb::object format_to_py(JointFormat f);

}  // namespace velmora::joints::py
