// Python classes of the RMI member records and enumerations, and the conversions that packet
// classes use for parameters and properties of these types.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

#include "py/box.hpp"
#include "py/enum_class.hpp"
#include "rmi/proto/member_structs.hpp"

namespace velmora::rmi::proto {

// The Python object of a member record.
template <typename R>
using MemberRecordObject = velmora::py::Boxed<R>;

// A copy of the record held by an instance of its class. Anything else (None included) raises
// TypeError "'{}' object is not an instance of '{}'" ("'None' is not an instance of '{}'" for
// None) with the note "while processing '{arg}'" when `arg` is given.
template <typename R>
R member_record_from_py(nanobind::handle h, const char* arg) {
    return velmora::py::boxed_copy<R>(h, arg);
}

// A new object of the record's class holding a copy.
template <typename R>
nanobind::object member_record_to_py(const R& r) {
    return velmora::py::boxed_new<R>(r);
}

namespace member_structs::py {
// The same conversions under their short names (records only; enumerations go through the
// kit's enum_from_py / enum_to_py).
template <typename R>
R from_py(nanobind::handle h, const char* arg) {
    return member_record_from_py<R>(h, arg);
}
template <typename R>
nanobind::object to_py(const R& r) {
    return member_record_to_py(r);
}

// Adds OnOff, ApplicationType, FrameData, Configuration, Position, JointAngles, LcbType, PortType,
// LocalConditionBlock, OffsetRegisterNumbers, TermType, SpeedType, PalletizingMode to `m`, in this
// order, each name appended to __all__ first.
void register_classes(nanobind::module_& m);
}  // namespace member_structs::py

}  // namespace velmora::rmi::proto
