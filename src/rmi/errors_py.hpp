// RmiError at the Python boundary.
#pragma once

#include "rmi/errors.hpp"

namespace velmora::rmi {

// Sets the Python exception for `error` and throws nanobind::python_error:
//   Io -> OSError (the I/O error's own text), Disconnected -> ConnectionError,
//   Utf8 -> UnicodeDecodeError (reason "Failed to parse RMI string: ..."),
//   every other variant -> RuntimeError with the full Display text.
[[noreturn]] void raise_py_exception(const RmiError& error);

}  // namespace velmora::rmi
