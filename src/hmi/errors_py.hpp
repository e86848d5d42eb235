// HmiError into the Python exception a method raises.
#pragma once

#include <nanobind/nanobind.h>

#include "hmi/errors.hpp"

namespace velmora::hmi {

// The hmi submodule's exception classes (HmiError and its subclasses), added to `m`.
void register_exceptions(nanobind::module_& m);

// Timeout: OperationTimeoutError (a TimeoutError) "Timeout"; Io: OSError "I/O Error: ..." (a
// socket error of starting the connection: the OS error itself); InvalidIntSize: ValueError "out
// of range integral type conversion attempted"; ForkedChild: RuntimeError; every other kind an
// HmiError class with "HMI: " + display text: Refused, MalformedResponse -> CommandError;
// NotConnected, GivenUp -> NetworkError; Decode, UnexpectedSequenceNumber -> ProtocolError (a
// NetworkError); ZeroIndex, NotStarted, ResponseNotFulfilled -> InvalidOperationError; Other ->
// HmiError itself.
[[noreturn]] void raise_py_exception(const HmiError& error);

template <typename T>
T take(Result<T>&& r) {
    if (!r.ok()) raise_py_exception(r.error());
    return std::move(r.value());
}

}  // namespace velmora::hmi
