// Python classes of the RMI member records and enumerations, and the conversions that packet
// classes use for parameters and properties of these types.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

#include "py_util.hpp"
#include "rmi/proto/member_structs.hpp"

namespace velmora::rmi::proto {

// The Python object of a member record: a copy of the record and the borrow flag guarding it.
template <typename R>
struct MemberRecordObject {
    R rec{};
    mutable velmora::py::BorrowFlag flag;

    MemberRecordObject() = default;
    explicit MemberRecordObject(const R& r) : rec(r) {}
    MemberRecordObject(const MemberRecordObject& o) : rec(o.rec) {}
    MemberRecordObject(MemberRecordObject&& o) noexcept : rec(o.rec) {}
};

// A copy of the record held by an instance of its class. Anything else (None included) raises
// TypeError "'{}' object is not an instance of '{}'" ("'None' is not an instance of '{}'" for
// None) with the note "while processing '{arg}'" when `arg` is given.
template <typename R>
R member_record_from_py(nanobind::handle h, const char* arg) {
    namespace nb = nanobind;
    if (!nb::isinstance<MemberRecordObject<R>>(h)) {
        std::string name = nb::cast<std::string>(nb::type<MemberRecordObject<R>>().attr("__name__"));
        velmora::py::raise_not_instance(h, name.c_str(), arg);
    }
    auto& obj = nb::cast<MemberRecordObject<R>&>(h);
    auto borrow = obj.flag.borrow();
    return obj.rec;
}

// A new object of the record's class holding a copy.
template <typename R>
nanobind::object member_record_to_py(const R& r) {
    return nanobind::cast(MemberRecordObject<R>(r));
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
