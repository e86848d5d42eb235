// The Python form of Stream Motion errors (stmo_py.hpp): one switch at the boundary.
#include "py/errors.hpp"
#include "stmo/stmo_py.hpp"

namespace velmora::stmo::py {

void raise_py_exception(const StreamMotionError& error) {
    switch (error.kind()) {
        case StreamMotionError::Kind::Timeout: vpy::raise(PyExc_TimeoutError, error.message());
        case StreamMotionError::Kind::Io: vpy::raise(PyExc_OSError, error.message());
        case StreamMotionError::Kind::ForkedChild: vpy::raise(PyExc_RuntimeError, error.message());
        default: vpy::raise(PyExc_Exception, "StreamMotionError: " + error.message());
    }
}

}  // namespace velmora::stmo::py
