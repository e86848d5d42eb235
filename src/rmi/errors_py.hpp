// RmiError at the Python boundary.
#pragma once

#include <nanobind/nanobind.h>

#include "rmi/errors.hpp"

namespace velmora::rmi {

// The rmi submodule's exception classes (RmiError and its subclasses), added to `m`.
void register_exceptions(nanobind::module_& m);

// Sets the Python exception for `error` and throws nanobind::python_error:
//   Io -> NetworkError's subclass for the system's error (an OSError: NetworkError.OSError,
//   NetworkError.ConnectionRefusedError, ...; NetworkError.TimeoutError for connect()'s socket
//   time-out), with the I/O error's own text, Utf8 -> UnicodeDecodeError (reason "Failed to parse
//   RMI string: ..."), ForkedChild -> RuntimeError; every other kind an RmiError class with the
//   full Display text: Protocol, SystemFault -> CommandError; Disconnected -> NetworkError
//   (a ConnectionError); Json, PacketMismatch -> ProtocolError; Initialization, FeatureGate ->
//   IncompatibleVersionError; PacketStructure, ResponseNotFulfilled, NotSent -> InvalidOperationError (but
//   ProtocolError for the PacketStructure error of an FRC_Connect answer that is not one reply);
//   Timeout -> OperationTimeoutError (each of these a RuntimeError).
[[noreturn]] void raise_py_exception(const RmiError& error);

}  // namespace velmora::rmi
