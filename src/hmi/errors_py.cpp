#include "hmi/errors_py.hpp"

#include <nanobind/nanobind.h>

#include "py/errors.hpp"

namespace velmora::hmi {

void raise_py_exception(const HmiError& error) {
    switch (error.kind()) {
        case HmiError::Kind::Timeout: vpy::raise(PyExc_TimeoutError, "Timeout");
        case HmiError::Kind::Io: {
            const IoError& io = *error.io_error();
            if (error.is_os_error() && io.os_code) {
                errno = *io.os_code;
                PyErr_SetFromErrno(PyExc_OSError);
                throw nanobind::python_error();
            }
            vpy::raise(PyExc_OSError, error.display());
        }
        case HmiError::Kind::ForkedChild: vpy::raise(PyExc_RuntimeError, error.display());
        case HmiError::Kind::InvalidIntSize:
            vpy::raise(PyExc_ValueError, error.invalid_int_size_text());
        default: vpy::raise(PyExc_Exception, "HMI: " + error.display());
    }
}

}  // namespace velmora::hmi
