// Python face of the ASG values: the selector enumerations, the position, alarm and program-status
// classes with their enumerations, AsgValue, and the conversions between ASG values and plain
// Python values that the reads and writes of hmi/asg_py.cpp use. The records and layouts live in
// hmi/proto/asg.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include "hmi/proto/asg.hpp"

namespace velmora::hmi::asg::py {

namespace nb = nanobind;

// Adds AsgValue, the position classes, the alarm and program-status classes and the I/O
// selector enumerations to the `hmi` submodule, in that order, each name appended to __all__.
void register_value_classes(nb::module_& m);
// The internal codec entry points for the tests.
void register_values_internal(nb::module_ internal);

// A read's value as Python sees it: int, float, bool, str or a new record object.
nb::object value_to_py(const AsgValue& value);
// A write's value for an entry of `tag`: int in the kind's range, any float-convertible object
// for Real, bool only for Bool, str only for String, an instance of the record class otherwise.
// Conversion errors carry the note for `arg`.
AsgValue value_from_py(AsgTag tag, nb::handle value, const char* arg);

// The Python classes of the record kinds (PositionData, AlarmData, ProgramStatus), used as
// registration selectors.
nb::handle position_class();
nb::handle alarm_class();
nb::handle program_class();

}  // namespace velmora::hmi::asg::py
