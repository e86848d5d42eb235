#include "rmi/errors_py.hpp"

#include <nanobind/nanobind.h>

#include "py/errors.hpp"

namespace velmora::rmi {

void raise_py_exception(const RmiError& error) {
    switch (error.kind()) {
        case RmiError::Kind::Io: vpy::raise(PyExc_OSError, error.message());
        case RmiError::Kind::Disconnected: vpy::raise(PyExc_ConnectionError, error.message());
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
        default: vpy::raise(PyExc_RuntimeError, error.message());
    }
}

}  // namespace velmora::rmi
