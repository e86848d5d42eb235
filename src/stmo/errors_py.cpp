// The Python form of Stream Motion errors (stmo_py.hpp): the submodule's exception classes and one
// switch at the boundary.
#include "py/errors.hpp"
#include "py/exceptions.hpp"
#include "stmo/stmo_py.hpp"

namespace velmora::stmo::py {

namespace {

using vpy::ErrorClass;

// The classes defined by register_exceptions are kept here for raise_py_exception to raise, so
// registration has to run before any error is raised.
vpy::ExceptionClasses g_classes;

}  // namespace

void register_exceptions(nb::module_& m) {
    // Only the Timeout entry names a built-in Python exception as well; the other entries pass
    // nullptr there.
    g_classes.define(
        m, {
               {ErrorClass::Base, nullptr,
                "The base of every exception class of the Stream Motion driver; raised itself for the errors no "
                "subclass names (\"StreamMotionError: Other Error: ...\").",
                ErrorClass::Base, "StreamMotionError"},
               {ErrorClass::Network, nullptr,
                "(\"StreamMotionError: Not connected\": none was made, or its I/O thread has ended; \"I/O Error: "
                "...\" when its socket cannot be opened)"},
               {ErrorClass::Protocol, nullptr,
                "(\"StreamMotionError: Encoding Error: ...\", \"... Decoding Error: ...\")"},
               {ErrorClass::InvalidOperation, nullptr,
                "(the stream is not started, a joint count the packet cannot carry, a batch that was dropped or "
                "is not yet sent)"},
               {ErrorClass::Timeout, &PyExc_TimeoutError, "(\"Timeout\")"},
           });
}

void raise_py_exception(const StreamMotionError& error) {
    using Kind = StreamMotionError::Kind;
    // The cases carry no break: each one relies on its raise call not returning, or control would
    // fall into the next case.
    switch (error.kind()) {
        case Kind::Timeout: g_classes.raise(ErrorClass::Timeout, error.message());
        case Kind::Io: g_classes.raise_io(*error.io_error(), error.message());
        // A forked child raises the built-in RuntimeError, outside the submodule's classes, with
        // the message unprefixed.
        case Kind::ForkedChild: vpy::raise(PyExc_RuntimeError, error.message());
        // From here on the kinds get the "StreamMotionError: " prefix that the docstrings above
        // show; Timeout and Io pass the message as is.
        case Kind::NotConnected: g_classes.raise(ErrorClass::Network, "StreamMotionError: " + error.message());
        case Kind::Encoding:
        case Kind::Decoding: g_classes.raise(ErrorClass::Protocol, "StreamMotionError: " + error.message());
        case Kind::NotStarted:
        case Kind::JointDataSizeError:
        case Kind::InvalidJointCount:
        case Kind::ResponseNotFulfilled:
            g_classes.raise(ErrorClass::InvalidOperation, "StreamMotionError: " + error.message());
        // Other leaves the switch and reaches the Base raise below.
        case Kind::Other: break;
    }
    g_classes.raise(ErrorClass::Base, "StreamMotionError: " + error.message());
}

}  // namespace velmora::stmo::py
