/*
 * Creates HspoError and its NetworkError subclass in the hspo submodule and keeps them in a
 * file-scope table. The broker's failed start is raised through that table, either as the class
 * matched to its errno or as NetworkError.
 */
#include "hspo/errors_py.hpp"

#include "hspo/broker.hpp"
#include "py/errors.hpp"
#include "py/exceptions.hpp"

namespace velmora::hspo::py {

namespace {

using vpy::ErrorClass;

vpy::ExceptionClasses g_classes;

}  // namespace

void register_exceptions(nanobind::module_& m) {
    g_classes.define(
        m, {
               {ErrorClass::Base, nullptr,
                "The base of the exception classes of the HSPO receiver: its broker's socket. Its other errors "
                "are the built-in classes (ValueError, TypeError, RuntimeError).",
                ErrorClass::Base, "HspoError"},
               {ErrorClass::Network, &PyExc_RuntimeError,
                "initialize_broker() could not open, bind or watch its socket (\"HSPO server not initialized. "
                "...\"); the system's error is its __cause__."},
           });
}

void raise_start_failure(int os_errno) {
    if (os_errno != 0) g_classes.raise_io(IoError::from_errno(os_errno), kNotInitialized, true);
    // Reached only without an errno: NetworkError itself, with the same text.
    g_classes.raise(ErrorClass::Network, kNotInitialized);
}

}  // namespace velmora::hspo::py
