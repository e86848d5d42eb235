// The module's exception classes, made in one place: the root `VelmoraError`, and per submodule a
// table of classes that each protocol's raise_py_exception (its errors_py.cpp) picks from by the
// error's kind. Every class subclasses its submodule's base and, where the kind was raised as a
// built-in exception before these classes existed, that built-in too, so `except RuntimeError` and
// the like catch what they caught before. The texts are the errors' own.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "py/vpy.hpp"

namespace velmora::py {

namespace nb = nanobind;

// What an error says to a program that catches it; each submodule has the classes it raises.
enum class ErrorClass : std::uint8_t {
    Base,                 // the submodule's base: every error of that driver (not an argument's type or value)
    Command,              // the controller answered the request with an error; the connection goes on
    Network,              // there is no connection: none was made, or it is gone
    Protocol,             // the controller's bytes or replies could not be read as the protocol says
    IncompatibleVersion,  // the controller's version or options lack what was asked for
    InvalidOperation,     // the call cannot be made as asked, in the driver's state or with these values
    Timeout,              // a wait ran out of time
    Aborted,              // the request will never be answered: the controller's program was ended
};
inline constexpr std::size_t kErrorClassCount = 8;

// One class of a submodule's table: its name, the class of the table it derives from (Base for
// the others; the base row itself derives from VelmoraError), the built-in exception it also
// derives from (nullptr: none), and its docstring.
struct ExceptionRow {
    ErrorClass id;
    const char* name;
    ErrorClass parent;
    PyObject* const* builtin;
    const char* doc;
};

// velmora.VelmoraError: the base of every class below. Made by the first call, kept for the process.
nb::handle root_error();

// A submodule's classes, made once at import (define) and kept for the process.
class ExceptionClasses {
public:
    // Makes the classes of `rows` (the Base row first, each parent before its children), adds each
    // to `m` and its __all__, in row order.
    void define(nb::module_& m, std::initializer_list<ExceptionRow> rows);
    // Sets the exception of class `id` with `message` and throws nb::python_error.
    [[noreturn]] void raise(ErrorClass id, const std::string& message) const;
    nb::handle get(ErrorClass id) const;

private:
    std::array<PyObject*, kErrorClassCount> classes_{};
};

}  // namespace velmora::py
