// The Python form of Stream Motion errors (stmo_py.hpp): one switch at the boundary.
#include "py/errors.hpp"
#include "stmo/stmo_py.hpp"

namespace velmora::stmo::py {

void raise_py_exception(const StreamMotionError& error) {
    switch (error.kind()) {
        case StreamMotionError::Kind::Timeout: velmora::py::raise(PyExc_TimeoutError, error.message());
        case StreamMotionError::Kind::Io: velmora::py::raise(PyExc_OSError, error.message());
        case StreamMotionError::Kind::ForkedChild: velmora::py::raise(PyExc_RuntimeError, error.message());
        default: velmora::py::raise(PyExc_Exception, "StreamMotionError: " + error.message());
    }
}

}  // namespace velmora::stmo::py
