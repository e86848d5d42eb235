/*
 * Maps each RmiError kind onto a Python exception. register_exceptions fills the file-wide
 * g_classes with the RMI exception classes, and raise_py_exception reads them to pick a class by
 * kind and raise it with the error's message. Utf8 and ForkedChild go to built-in Python
 * exceptions instead. Io goes through the class set's own I/O raising, which is handed the IoError
 * itself.
 */
#include "rmi/errors_py.hpp"

#include <nanobind/nanobind.h>

#include <string_view>

#include "py/errors.hpp"
#include "py/exceptions.hpp"

namespace velmora::rmi {

namespace {

using vpy::ErrorClass;

// Empty until register_exceptions runs; every raise below other than ForkedChild and Utf8 looks
// its class up here.
vpy::ExceptionClasses g_classes;

// The text of the driver's error for an FRC_Connect answer that is not one reply.
constexpr std::string_view kConnectAnswerError = "Expected single response from FRC_Connect";

}  // namespace

void register_exceptions(nanobind::module_& m) {
    // Each entry gives the class, a built-in Python exception passed with it and a docstring; only
    // the Base entry, with no built-in, adds more fields, ending with the Python name RmiError.
    g_classes.define(
        m, {
               {ErrorClass::Base, nullptr, "The base of every exception class of the RMI driver.", ErrorClass::Base,
                "RmiError"},
               {ErrorClass::Command, &PyExc_RuntimeError,
                "A request's ErrorID (\"Fanuc returned error#: ...\"), or FRC_SystemFault or FRC_Terminate."},
               {ErrorClass::Network, &PyExc_ConnectionError,
                "(\"Fanuc appears to be disconnected\"; the system's own text when connect() cannot reach the "
                "controller)"},
               {ErrorClass::Protocol, &PyExc_RuntimeError,
                "A reply the driver cannot read as the request's reply: not JSON, none of the replies it knows, or "
                "the reply to another request."},
               {ErrorClass::IncompatibleVersion, &PyExc_RuntimeError,
                "connect() to an older controller than expected_major_version, or a request field it cannot take."},
               {ErrorClass::InvalidOperation, &PyExc_RuntimeError,
                "A configuration value out of range, a driver already connected, a reply read before it came, an "
                "instruction not sent while the SequenceID the controller expects is not known."},
               {ErrorClass::Timeout, &PyExc_RuntimeError, "(\"Operation timed out\"); the request stays queued."},
               {ErrorClass::Aborted, &PyExc_RuntimeError,
                "An instruction that FRC_Abort discarded (\"Instruction aborted: ...\"), before or after it was "
                "sent, or that an accepted FRC_Initialize ended by starting the RMI program anew."},
           });
}

void raise_py_exception(const RmiError& error) {
    switch (error.kind()) {
        case RmiError::Kind::Io: {
            // A read or write of connect()'s blocking socket whose time-out ran out fails with
            // EAGAIN: the controller did not answer in time.
            const IoError& io = *error.io_error();
            // A WouldBlock error becomes the network timeout class and keeps its OS code; any
            // other I/O kind is raised by its own category.
            if (io.kind == IoErrorKind::WouldBlock)
                g_classes.raise_network(vpy::OsClass::Timeout, error.message(), io.os_code);
            g_classes.raise_io(io, error.message());
        }
        case RmiError::Kind::Utf8: {
            // Only the decoder's description is kept, not the received bytes: the positions refer
            // to the line that failed.
            const Utf8Error& u = *error.utf8_error();
            // For example, valid_up_to 4 with error_len 2 gives the range 4..6; without error_len
            // the range is one byte, 4..5.
            const auto start = static_cast<Py_ssize_t>(u.valid_up_to);
            const auto end = start + static_cast<Py_ssize_t>(u.error_len.value_or(1));
            const std::string reason = error.message();
            PyObject* exc = PyUnicodeDecodeError_Create("utf-8", "", 0, start, end, reason.c_str());
            // If creation fails, the C API has already set its own Python error, and python_error
            // below is thrown carrying that error instead.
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
            // Every other packet structure error, including one with no text, ends here as
            // InvalidOperationError.
            g_classes.raise(ErrorClass::InvalidOperation, error.message());
        case RmiError::Kind::ResponseNotFulfilled:
        case RmiError::Kind::NotSent: g_classes.raise(ErrorClass::InvalidOperation, error.message());
        case RmiError::Kind::Timeout: g_classes.raise(ErrorClass::Timeout, error.message());
        case RmiError::Kind::Aborted: g_classes.raise(ErrorClass::Aborted, error.message());
    }
    // Fallback for a kind value outside the enumerators, raised as the base class.
    g_classes.raise(ErrorClass::Base, error.message());
}

}  // namespace velmora::rmi
