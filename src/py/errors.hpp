// Raising Python exceptions from bindings, with the "while processing '{arg}'" note.
//
// Python code (the caller's, a __del__, a collection) may run anywhere the interpreter runs, and a
// finalizing interpreter ends the thread there by unwinding it (blocking.hpp). Two rules keep that
// unwinding harmless:
// - no Python code runs inside a C++ handler (a catch block): an unwind that leaves one while a
//   C++ exception is caught aborts the program, or destroys the caught exception without the
//   interpreter;
// - no nb::python_error, and no nb::object that may hold the last reference to its object, is alive
//   across Python code, unless that code runs as the caller's code (run_callers_code), which parks
//   the thread before the unwinding reaches them: releasing them takes the interpreter, which may
//   be gone by then.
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
// Throws the Python exception that is set as nb::python_error, the note for `arg` attached first
// (none for arg == nullptr). The note is added by the exception's own add_note, which may run
// Python code (the caller's, or a collection that its allocation starts): it runs with no
// nb::python_error alive and outside any C++ handler, as the caller's code (run_callers_code).
[[noreturn]] void raise_set_error(const char* arg);
// Runs f(); a Python error raised inside gains the note for `arg`. The error goes back to the
// interpreter inside the handler and gains its note after it (raise_set_error).
template <typename F>
auto with_note(const char* arg, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error& e) {
        e.restore();
    }
    raise_set_error(arg);
}

// The Python type name of an object ("int", "FrcReadDIN").
std::string py_type_name(nb::handle obj);
// "'{}' object is not an instance of '{}'" with the qualified name of the object's type, or
// "'None' is not an instance of '{}'" for None; with the note for `arg` when given.
[[noreturn]] void raise_not_instance(nb::handle obj, const char* expected, const char* arg);

}  // namespace velmora::py
