// Value boxes: the C++ value a Python object holds, guarded by its borrow flag.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <utility>

#include "py/borrow.hpp"
#include "py/errors.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Value objects: the C++ value a Python object holds, and the borrow flag guarding it. Copies
// (returned to Python, stored by other objects) start with a free flag.

template <typename T>
struct Boxed {
    T value{};
    mutable BorrowFlag flag;

    Boxed() = default;
    explicit Boxed(T v) : value(std::move(v)) {}
    Boxed(const Boxed& o) : value(o.value) {}
    Boxed(Boxed&& o) noexcept : value(std::move(o.value)) {}

    // A copy of the value, taken under a shared borrow.
    T copy() const {
        auto borrow = flag.borrow();
        return value;
    }
};

// A copy of the value held by an instance of Boxed<T>'s class; else the not-an-instance
// TypeError naming that class, with the note for `arg` when given.
template <typename T>
T boxed_copy(nb::handle h, const char* arg) {
    if (!nb::isinstance<Boxed<T>>(h)) {
        std::string name = nb::cast<std::string>(nb::type<Boxed<T>>().attr("__name__"));
        raise_not_instance(h, name.c_str(), arg);
    }
    return nb::cast<Boxed<T>&>(h).copy();
}

// A new Python object of Boxed<T>'s class holding `value`.
template <typename T>
nb::object boxed_new(T value) {
    return nb::cast(Boxed<T>(std::move(value)));
}

}  // namespace velmora::py
