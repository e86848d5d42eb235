// HmiError into the Python exception a method raises.
#pragma once

#include <nanobind/nanobind.h>

#include "hmi/errors.hpp"

namespace velmora::hmi {

// The hmi submodule's exception classes (HmiError and its subclasses), added to `m`.
void register_exceptions(nanobind::module_& m);

// Timeout: OperationTimeoutError (a TimeoutError) "Timeout"; Io: NetworkError's subclass for
// the system's error (NetworkError.ConnectionResetError, ...) with "I/O Error: ...", or, for a
// socket error of starting the connection, the OS error's own text ("[Errno 111] Connection
// refused"); InvalidIntSize: ValueError "out of range integral type conversion attempted";
// ForkedChild: RuntimeError; every other kind an HmiError class with "HMI: " + display text:
// Refused, MalformedResponse -> CommandError; NotConnected, GivenUp -> NetworkError; Decode,
// UnexpectedSequenceNumber -> ProtocolError (a NetworkError); ZeroIndex, NotStarted,
// ResponseNotFulfilled -> InvalidOperationError; Other -> HmiError itself.
[[noreturn]] void raise_py_exception(const HmiError& error);
// CommandError "HMI: " + `text`: the controller refused something the driver did for the caller.
[[noreturn]] void raise_command_error(const std::string& text);
// An error of connect(): as raise_py_exception, except that a wait that ran out is
// NetworkError.TimeoutError "Timeout" (also an OperationTimeoutError): no connection was made.
[[noreturn]] void raise_connect_error(const HmiError& error);

template <typename T>
T take(Result<T>&& r) {
    if (!r.ok()) raise_py_exception(r.error());
    return std::move(r.value());
}

}  // namespace velmora::hmi
