// The hspo submodule's exception classes: HspoError and its NetworkError, for the failures of the
// broker's socket. Every other HSPO error stays the built-in class it is (ValueError, TypeError,
// RuntimeError).
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::hspo::py {

// HspoError and NetworkError (a RuntimeError, as the failed start was raised before), added to `m`.
void register_exceptions(nanobind::module_& m);

// initialize_broker's failure to start: NetworkError's subclass for `os_errno` (NetworkError.OSError
// for "Address already in use", "Too many open files", ...), with the text "HSPO server not
// initialized. ...", its errno in `errno` and the system's own error as its __cause__; without an
// errno, NetworkError itself with that text.
[[noreturn]] void raise_start_failure(int os_errno);

}  // namespace velmora::hspo::py
