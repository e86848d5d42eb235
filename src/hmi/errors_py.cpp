/*
 * Defines the hmi submodule's exception classes in one file-level table and maps each HmiError
 * kind onto one of them or onto a built-in Python exception. register_exceptions fills g_classes,
 * so it must run before any raise here. Every raise call ends the function, which is why the
 * switch cases need no break.
 */
#include "hmi/errors_py.hpp"

#include <nanobind/nanobind.h>

#include "py/errors.hpp"
#include "py/exceptions.hpp"

namespace velmora::hmi {

namespace {

using vpy::ErrorClass;

vpy::ExceptionClasses g_classes;

}  // namespace

void register_exceptions(nanobind::module_& m) {
    // The Timeout class takes Python's TimeoutError as a base, and the Protocol entry names
    // Network, so ProtocolError is also a NetworkError.
    g_classes.define(
        m, {
               {ErrorClass::Base, nullptr,
                "The base of every exception class of the SNPX HMI driver; raised itself for the errors no "
                "subclass names (\"HMI: Other Error: ...\").",
                ErrorClass::Base, "HmiError"},
               {ErrorClass::Command, nullptr,
                "(\"HMI: Controller refused the request: ...\", \"HMI: Malformed Response\")"},
               {ErrorClass::Network, nullptr, "(\"HMI: Not connected\", or why the driver gave the connection up)"},
               {ErrorClass::Protocol, nullptr,
                "The byte stream no longer lines up with the requests (\"HMI: Frame decode error: ...\"): the "
                "connection is gone.",
                ErrorClass::Network},
               {ErrorClass::InvalidOperation, nullptr, "(\"HMI: Zero Index\", a reply read before it came)"},
               {ErrorClass::Timeout, &PyExc_TimeoutError, "(\"Timeout\")"},
           });
}

void raise_py_exception(const HmiError& error) {
    using Kind = HmiError::Kind;
    // No case returns; only Other, or a kind outside the enumerators, leaves the switch and
    // reaches the base class below.
    switch (error.kind()) {
        // Timeout gets no "HMI: " prefix.
        case Kind::Timeout: g_classes.raise(ErrorClass::Timeout, "Timeout");
        case Kind::Io: {
            // Each constructor of the Io kind stores an IoPayload, so io_error is not null here.
            const IoError& io = *error.io_error();
            // Only os_errno errors that carry an OS code become the errno's own OSError; every
            // other Io error raises through raise_io with "I/O Error: ..." text.
            if (error.is_os_error() && io.os_code) g_classes.raise_errno(*io.os_code);
            g_classes.raise_io(io, error.display());
        }
        case Kind::ForkedChild: vpy::raise(PyExc_RuntimeError, error.display());
        // The ValueError text has no "HMI: " prefix.
        case Kind::InvalidIntSize: vpy::raise(PyExc_ValueError, error.invalid_int_size_text());
        case Kind::Refused:
        case Kind::MalformedResponse: g_classes.raise(ErrorClass::Command, "HMI: " + error.display());
        case Kind::NotConnected:
        case Kind::GivenUp: g_classes.raise(ErrorClass::Network, "HMI: " + error.display());
        case Kind::Decode:
        case Kind::UnexpectedSequenceNumber: g_classes.raise(ErrorClass::Protocol, "HMI: " + error.display());
        case Kind::ZeroIndex:
        case Kind::NotStarted:
        case Kind::ResponseNotFulfilled: g_classes.raise(ErrorClass::InvalidOperation, "HMI: " + error.display());
        case Kind::Other: break;
    }
    g_classes.raise(ErrorClass::Base, "HMI: " + error.display());
}

void raise_command_error(const std::string& text) { g_classes.raise(ErrorClass::Command, "HMI: " + text); }

void raise_connect_error(const HmiError& error) {
    // Only Timeout is treated differently: it becomes the network timeout class, because no
    // connection was made. Every other kind maps as raise_py_exception maps it.
    if (error.kind() == HmiError::Kind::Timeout) g_classes.raise_network(vpy::OsClass::Timeout, "Timeout");
    raise_py_exception(error);
}

}  // namespace velmora::hmi
