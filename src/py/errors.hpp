// Raising Python exceptions from bindings, with the "while processing '{arg}'" note.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "py/vpy.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Raising

// Sets a Python exception of `type` with `message` and throws nb::python_error.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Same, with the note "while processing '{arg}'" attached.
[[noreturn]] void raise_with_note(PyObject* type, const std::string& message, const char* arg);
// Attaches "while processing '{arg}'" to the exception held by `e` (no-op for arg == nullptr).
void add_note(nb::python_error& e, const char* arg);
// Runs f(); a Python error raised inside gains the note for `arg`.
template <typename F>
auto with_note(const char* arg, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error& e) {
        add_note(e, arg);
        throw;
    }
}

// The Python type name of an object ("int", "FrcReadDIN").
std::string py_type_name(nb::handle obj);
// "'{}' object is not an instance of '{}'" with the qualified name of the object's type, or
// "'None' is not an instance of '{}'" for None; with the note for `arg` when given.
[[noreturn]] void raise_not_instance(nb::handle obj, const char* expected, const char* arg);

}  // namespace velmora::py
