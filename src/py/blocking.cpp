// Taking the interpreter back safely at interpreter exit (blocking.hpp).
#include "py/blocking.hpp"

#include <unistd.h>

#include <cxxabi.h>

namespace velmora::py {

namespace {

[[noreturn]] void park_for_good() noexcept {
    for (;;) ::pause();
}

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // The interpreter is going away and ends this thread. The unwind must not go on (noexcept
        // frames above) and must not end here either (that aborts): the thread stays in this
        // handler until the process exits.
        park_for_good();
    }
}

}  // namespace velmora::py
