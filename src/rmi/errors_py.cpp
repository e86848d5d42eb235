#include "rmi/errors_py.hpp"

#include <nanobind/nanobind.h>

#include <string_view>

#include "py/errors.hpp"
#include "py/exceptions.hpp"

namespace velmora::rmi {

namespace {

using vpy::ErrorClass;

vpy::ExceptionClasses g_classes;

// The text of the driver's error for an FRC_Connect answer that is not one reply.
constexpr std::string_view kConnectAnswerError = "Expected single response from FRC_Connect";

}  // namespace

void register_exceptions(nanobind::module_& m) {
    g_classes.define(
        m, {
               {ErrorClass::Base, "RmiError", ErrorClass::Base, nullptr,
                "The base of every exception class of the RMI driver."},
               {ErrorClass::Command, "CommandError", ErrorClass::Base, &PyExc_RuntimeError,
                "The controller answered with an error: a request's ErrorID (\"Fanuc returned error#: ...\"), or "
                "FRC_SystemFault or FRC_Terminate."},
               {ErrorClass::Network, "NetworkError", ErrorClass::Base, &PyExc_ConnectionError,
                "The connection to the controller is gone (\"Fanuc appears to be disconnected\")."},
               {ErrorClass::Protocol, "ProtocolError", ErrorClass::Base, &PyExc_RuntimeError,
                "A reply the driver cannot read as the request's reply: not JSON, none of the replies it knows, or "
                "the reply to another request."},
               {ErrorClass::IncompatibleVersion, "IncompatibleVersionError", ErrorClass::Base, &PyExc_RuntimeError,
                "The controller's RMI version or software options lack what was asked for: connect() to an older "
                "controller than expected_major_version, or a request field it cannot take."},
               {ErrorClass::InvalidOperation, "InvalidOperationError", ErrorClass::Base, &PyExc_RuntimeError,
                "The call cannot be made as asked: a configuration value out of range, a driver already connected, "
                "a reply read before it came."},
               {ErrorClass::Timeout, "OperationTimeoutError", ErrorClass::Base, &PyExc_RuntimeError,
                "A wait ran out of time (\"Operation timed out\"); the request stays queued."},
               {ErrorClass::Aborted, "AbortedError", ErrorClass::Base, &PyExc_RuntimeError,
                "An instruction that will never be answered (\"Instruction aborted: ...\"): FRC_Abort discarded it, "
                "before or after it was sent, or an accepted FRC_Initialize started the RMI program anew."},
           });
}

void raise_py_exception(const RmiError& error) {
    switch (error.kind()) {
        case RmiError::Kind::Io: vpy::raise(PyExc_OSError, error.message());
        case RmiError::Kind::Utf8: {
            // Only the decoder's description is kept, not the received bytes: the positions refer
            // to the line that failed.
            const Utf8Error& u = *error.utf8_error();
            const auto start = static_cast<Py_ssize_t>(u.valid_up_to);
            const auto end = start + static_cast<Py_ssize_t>(u.error_len.value_or(1));
            const std::string reason = error.message();
            PyObject* exc = PyUnicodeDecodeError_Create("utf-8", "", 0, start, end, reason.c_str());
            if (exc != nullptr) {
                PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
                Py_DECREF(exc);
            }
            throw nanobind::python_error();
        }
        case RmiError::Kind::ForkedChild: vpy::raise(PyExc_RuntimeError, error.message());
        case RmiError::Kind::Protocol:
        case RmiError::Kind::SystemFault: g_classes.raise(ErrorClass::Command, error.message());
        case RmiError::Kind::Disconnected: g_classes.raise(ErrorClass::Network, error.message());
        case RmiError::Kind::Json:
        case RmiError::Kind::PacketMismatch: g_classes.raise(ErrorClass::Protocol, error.message());
        case RmiError::Kind::Initialization:
        case RmiError::Kind::FeatureGate: g_classes.raise(ErrorClass::IncompatibleVersion, error.message());
        case RmiError::Kind::PacketStructure:
            // One packet structure error is the controller's: an FRC_Connect answer that is not one reply.
            if (const std::string* text = error.text(); text && text->starts_with(kConnectAnswerError))
                g_classes.raise(ErrorClass::Protocol, error.message());
            g_classes.raise(ErrorClass::InvalidOperation, error.message());
        case RmiError::Kind::ResponseNotFulfilled: g_classes.raise(ErrorClass::InvalidOperation, error.message());
        case RmiError::Kind::Timeout: g_classes.raise(ErrorClass::Timeout, error.message());
        case RmiError::Kind::Aborted: g_classes.raise(ErrorClass::Aborted, error.message());
    }
    g_classes.raise(ErrorClass::Base, error.message());
}

}  // namespace velmora::rmi
