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
    g_classes.define(
        m, {
               {ErrorClass::Base, "HmiError", ErrorClass::Base, nullptr,
                "The base of every exception class of the SNPX HMI driver; raised itself for the errors no "
                "subclass names (\"HMI: Other Error: ...\")."},
               {ErrorClass::Command, "CommandError", ErrorClass::Base, nullptr,
                "The controller answered the request with an error (\"HMI: Controller refused the request: ...\", "
                "\"HMI: Malformed Response\"): only that request failed, the connection goes on."},
               {ErrorClass::Network, "NetworkError", ErrorClass::Base, nullptr,
                "There is no connection: none was made, or it is gone (\"HMI: Not connected\", or why the driver "
                "gave it up)."},
               {ErrorClass::Protocol, "ProtocolError", ErrorClass::Network, nullptr,
                "The controller's bytes no longer line up with the requests (\"HMI: Frame decode error: ...\"): "
                "the connection is gone."},
               {ErrorClass::InvalidOperation, "InvalidOperationError", ErrorClass::Base, nullptr,
                "The call cannot be made as asked (\"HMI: Zero Index\", a reply read before it came)."},
               {ErrorClass::Timeout, "OperationTimeoutError", ErrorClass::Base, &PyExc_TimeoutError,
                "A wait ran out of time (\"Timeout\")."},
           });
}

void raise_py_exception(const HmiError& error) {
    using Kind = HmiError::Kind;
    switch (error.kind()) {
        case Kind::Timeout: g_classes.raise(ErrorClass::Timeout, "Timeout");
        case Kind::Io: {
            const IoError& io = *error.io_error();
            if (error.is_os_error() && io.os_code) {
                errno = *io.os_code;
                PyErr_SetFromErrno(PyExc_OSError);
                throw nanobind::python_error();
            }
            vpy::raise(PyExc_OSError, error.display());
        }
        case Kind::ForkedChild: vpy::raise(PyExc_RuntimeError, error.display());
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

}  // namespace velmora::hmi
