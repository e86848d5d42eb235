// The module's exception classes, made in one place: the root `VelmoraError`, and per submodule a
// table of classes that each protocol's raise_py_exception (its errors_py.cpp) picks from by the
// error's kind. Every class subclasses its submodule's base and, where the kind was raised as a
// built-in exception before these classes existed, that built-in too, so `except RuntimeError` and
// the like catch what they caught before. The texts are the errors' own.
//
// A submodule's NetworkError carries one subclass per built-in class that a failure of the
// system's sockets is raised as (NetworkError.ConnectionRefusedError, ...): an error of the
// network is both the interface's NetworkError and the built-in class Python gives its errno, so
// `except hmi.NetworkError`, `except ConnectionRefusedError` and `except OSError` all catch it.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "kit/io_error.hpp"
#include "py/vpy.hpp"

namespace velmora::py {

namespace nb = nanobind;

// What an error says to a program that catches it; each submodule has the classes it raises. Each
// has a standard name and a first docstring sentence (exceptions.cpp); a submodule adds a class of
// its own with a new value here and a row that names it.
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

// The built-in classes an error of the system's sockets is raised as: OSError, or the subclass
// Python picks for its errno. NetworkError has a subclass for each, named like it.
enum class OsClass : std::uint8_t {
    OSError,
    BrokenPipe,
    ConnectionAborted,
    ConnectionRefused,
    ConnectionReset,
    Permission,
    Timeout,
};
inline constexpr std::size_t kOsClassCount = 7;

// The class for an I/O failure's category (a failure without an OS code, or after a copy that
// kept only the category).
OsClass os_class_of(IoErrorKind kind);

// One class of a submodule's table: which it is, the built-in exception it also derives from
// (nullptr: none), the class of the table it derives from (Base for the others; the base row itself
// derives from VelmoraError), what the submodule's errors of that class say (appended to the
// class's standard docstring), and its name (nullptr: the standard one; the Base row names the
// submodule's base).
struct ExceptionRow {
    ErrorClass id;
    PyObject* const* builtin = nullptr;
    const char* doc = nullptr;
    ErrorClass parent = ErrorClass::Base;
    const char* name = nullptr;
};

// velmora.VelmoraError: the base of every class below. Made by the first call, kept for the process.
nb::handle root_error();

// A submodule's classes, made once at import (define) and kept for the process.
class ExceptionClasses {
public:
    // Makes the classes of `rows` (the Base row first, each parent before its children), adds each
    // to `m` and its __all__, in row order; then, when there is a Network row, NetworkError's
    // subclasses for the built-in OS error classes (attributes of NetworkError, not of `m`).
    void define(nb::module_& m, std::initializer_list<ExceptionRow> rows);

    // Sets the exception of class `id` with `message` and throws nb::python_error.
    [[noreturn]] void raise(ErrorClass id, const std::string& message) const;
    // A failure of the network: NetworkError's subclass for `os` with `message` as its text, and
    // `os_errno` as its errno attribute when given. With `cause`, the system's own error for that
    // errno ("[Errno 98] Address already in use") becomes its __cause__, for a text that does not
    // name it.
    [[noreturn]] void raise_network(OsClass os, const std::string& message, std::optional<int> os_errno = {},
                                    bool cause = false) const;
    // An I/O failure of the system's, as raise_network: the class Python gives its errno, or, without
    // an OS code, the one of its category.
    [[noreturn]] void raise_io(const IoError& io, const std::string& message, bool cause = false) const;
    // The system's own form of errno `err`, as Python raises it: the text "[Errno n] description"
    // and the errno and strerror attributes, in NetworkError's subclass for it.
    [[noreturn]] void raise_errno(int err) const;

    nb::handle get(ErrorClass id) const;

private:
    std::array<PyObject*, kErrorClassCount> classes_{};
    std::array<PyObject*, kOsClassCount> network_{};
};

}  // namespace velmora::py
