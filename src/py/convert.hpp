// Conversions of Python arguments and property values with the system's exact texts, and
// read-write properties without deleter.
//
// Binding conventions:
// - Take Python arguments as nb::handle and convert them with the helpers below, so that failures
//   carry the system's texts and the "while processing '{arg}'" note. Declare every such argument
//   with `nb::arg("name").none()`: nanobind otherwise refuses None before the helper sees it.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "kit/ip_addr.hpp"
#include "kit/narrow.hpp"
#include "kit/time_util.hpp"
#include "py/blocking.hpp"
#include "py/errors.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Conversions. `arg` names the argument or property for the note (nullptr: no note).

// Integers: accepts int and objects with __index__; out of range gives OverflowError
// "out of range integral type conversion attempted"; a non-integer gives the interpreter's
// TypeError ("'str' object cannot be interpreted as an integer").
std::int64_t to_i64(nb::handle h, const char* arg);
std::uint64_t to_u64(nb::handle h, const char* arg);
template <typename T>
T to_int(nb::handle h, const char* arg) {
    static_assert(std::is_integral_v<T>);
    if constexpr (std::is_signed_v<T>) {
        std::int64_t v = to_i64(h, arg);
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
            raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
        return static_cast<T>(v);
    } else {
        std::uint64_t v = to_u64(h, arg);
        if (v > std::numeric_limits<T>::max())
            raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
        return static_cast<T>(v);
    }
}
// Floats: Python's float conversion (float, int, objects with __float__/__index__).
double to_f64(nb::handle h, const char* arg);
// Single precision: the nearest f32; beyond its range an infinity.
inline float to_f32(nb::handle h, const char* arg) { return narrow_f32(to_f64(h, arg)); }
// Only True and False ("'{}' object is not an instance of 'bool'").
bool to_bool(nb::handle h, const char* arg);
// True and False, and a NumPy boolean scalar; anything else as to_bool.
bool to_flag(nb::handle h, const char* arg);
// Only str ("'{}' object is not an instance of 'str'").
std::string to_str(nb::handle h, const char* arg);

// An instance of the bound class T (exact or derived); else the not-an-instance TypeError naming
// the class's Python name.
template <typename T>
T& to_class(nb::handle h, const char* arg) {
    if (!nb::isinstance<T>(h)) {
        nb::handle tp = nb::type<T>();
        std::string name = nb::cast<std::string>(tp.attr("__name__"));
        raise_not_instance(h, name.c_str(), arg);
    }
    return nb::cast<T&>(h);
}
template <typename T>
std::optional<T> to_optional_class(nb::handle h, const char* arg) {
    if (h.is_none()) return std::nullopt;
    return to_class<T>(h, arg);
}

// Test hooks: holds the lock of the request channel of `driver` (a bound driver class with a
// borrow `flag` and a `core` that gives channel_holder_for_test()) for `secs` s, interpreter
// released. The driver is borrowed only to find the channel.
template <typename PyDriver>
void hold_request_channel_for_test(nb::handle driver, double secs) {
    std::function<void(std::chrono::nanoseconds)> hold;
    {
        auto& d = to_class<PyDriver>(driver, "driver");
        auto guard = d.flag.borrow();
        hold = d.core.channel_holder_for_test();
    }
    hold_channel_for_test(hold, secs);
}

// ---------------------------------------------------------------------------------------------
// Properties

// Defines a read-write property whose deletion raises AttributeError "property has no deleter".
// The setter receives the raw Python value (None included); conversion errors raised inside it
// gain the note "while processing '{note}'", where `note` defaults to the property's name.
template <typename Cls, typename Get, typename Set>
void def_prop_rw(Cls& cls, const char* name, Get&& getter, Set&& setter, const char* note = nullptr) {
    using T = typename Cls::Type;
    nb::object fget = nb::cpp_function(std::forward<Get>(getter), nb::is_method());
    auto set_fn = std::forward<Set>(setter);
    std::string arg = note ? note : name;
    nb::object fset = nb::cpp_function(
        [set_fn, arg](T& self, nb::handle value) { with_note(arg.c_str(), [&] { set_fn(self, value); }); },
        nb::is_method(), nb::arg("value").none());
    nb::object fdel = nb::cpp_function(
        [](nb::handle) { raise(PyExc_AttributeError, "property has no deleter"); }, nb::is_method());
    nb::object prop = nb::module_::import_("builtins").attr("property")(fget, fset, fdel);
    nb::setattr(cls, name, prop);
}

// An IP address from an object with a `packed` attribute of 4 or 16 bytes (the ipaddress
// module's address objects; ValueError "invalid packed length" otherwise), or from any object
// whose str() is an IPv4 or IPv6 address (ValueError "invalid IP address syntax" otherwise).
net::IpAddress ip_address_from_py(nb::handle h, const char* arg);

// Seconds as a Duration (to the nearest nanosecond); ValueError "cannot convert float seconds to
// Duration: value is negative" or "...: value is either too big or NaN" otherwise.
Duration to_duration(double secs, const char* arg);

// ---------------------------------------------------------------------------------------------
// Iteration

// Calls f(item) for each item of a Python iterable, in order. An error raised by the iteration
// itself gains the note for `arg` (nullptr: no note); errors raised by f pass through. The iteration
// and f run as the caller's code (run_callers_code): a thread that the exiting interpreter ends in
// there keeps the iterator (perhaps the caller's own generator) and the item.
template <typename F>
void for_each_item(nb::handle iterable, const char* arg, F&& f) {
    nb::object it, item;
    run_callers_code([&] {
        it = nb::steal(PyObject_GetIter(iterable.ptr()));
        if (!it.is_valid()) raise_set_error(arg);
        while (true) {
            item = nb::steal(PyIter_Next(it.ptr()));
            if (!item.is_valid()) {
                if (PyErr_Occurred()) raise_set_error(arg);
                return;
            }
            f(item);
        }
    });
}

}  // namespace velmora::py
