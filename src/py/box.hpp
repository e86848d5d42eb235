// Value boxes: the C++ value a Python object holds, guarded by its borrow flag.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "py/borrow.hpp"
#include "py/errors.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Value objects: the C++ value a Python object holds, and the borrow flag guarding it. Copies
// (returned to Python, stored by other objects) start with a free flag.
//
// A view (boxed_view) holds no value of its own: it reads and writes a T inside another Python
// object, its owner, which it keeps alive, under the owner's flag. ref() and guard() give the
// value and the flag either way.

template <typename T>
struct Boxed {
    T value{};
    mutable BorrowFlag flag;
    nb::object owner;
    T* target = nullptr;
    BorrowFlag* target_flag = nullptr;

    Boxed() = default;
    explicit Boxed(T v) : value(std::move(v)) {}
    Boxed(const Boxed& o) : value(o.ref()) {}
    Boxed(Boxed&& o) noexcept
        : value(std::move(o.value)), owner(std::move(o.owner)), target(o.target), target_flag(o.target_flag) {}

    T& ref() const { return target ? *target : const_cast<T&>(value); }
    BorrowFlag& guard() const { return target_flag ? *target_flag : flag; }

    // A copy of the value, taken under a shared borrow.
    T copy() const {
        auto borrow = guard().borrow();
        return ref();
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

// T's class (bound with nb::class_<T>), looked up by its C++ type once: nullptr before the class
// is registered.
template <typename T>
PyObject* class_of() {
    static std::atomic<PyObject*> cached{nullptr};  // classes live as long as the module
    PyObject* type = cached.load(std::memory_order_acquire);
    if (type == nullptr) {
        nb::handle found = nb::type<T>();
        if (!found.is_valid()) return nullptr;
        type = found.ptr();
        cached.store(type, std::memory_order_release);
    }
    return type;
}

// The T held by `h` when `h` is an object of T's class itself (a final class has no other), else
// nullptr: the check of a call made per request, without the binding layer's lookups.
template <typename T>
T* exact_instance(nb::handle h) {
    PyObject* type = class_of<T>();
    if (type == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())) != type) return nullptr;
    return nb::inst_ptr<T>(h);
}

// A new Python object of T's class holding `value`, made without looking the class up by its C++
// type at each call: for objects made per request (handles, replies).
template <typename T>
nb::object new_instance(T value) {
    PyObject* type = class_of<T>();
    if (type == nullptr) return nb::cast(std::move(value));  // not registered: the binding's error
    nb::object obj = nb::inst_alloc(type);
    new (nb::inst_ptr<T>(obj)) T(std::move(value));
    nb::inst_mark_ready(obj);
    return obj;
}

// A new Python object of Boxed<T>'s class holding `value`.
template <typename T>
nb::object boxed_new(T value) {
    return new_instance(Boxed<T>(std::move(value)));
}

// A new Python object of Boxed<T>'s class that is a view of `target`, a T that lives as long as
// the Python object `owner`, guarded by `owner_flag`.
template <typename T>
nb::object boxed_view(nb::handle owner, T& target, BorrowFlag& owner_flag) {
    Boxed<T> view;
    view.owner = nb::borrow(owner);
    view.target = &target;
    view.target_flag = &owner_flag;
    return nb::cast(std::move(view));
}

}  // namespace velmora::py
