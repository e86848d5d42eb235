// Taking the interpreter back safely at interpreter exit, and the logger's wait without it
// (blocking.hpp).
#include "py/blocking.hpp"

#include <unistd.h>

namespace velmora::py {

namespace {

// Set on a thread while velmora has released the interpreter lock there.
// Initial-exec: static TLS, not a block glibc frees from another thread, which ThreadSanitizer can't follow.
[[gnu::tls_model("initial-exec")]] thread_local bool t_released = false;

[[noreturn]] void park_for_good() noexcept {
    for (;;) ::pause();
}

}  // namespace

PyThreadState* release_thread() noexcept {
    PyThreadState* state = PyEval_SaveThread();
    t_released = true;
    return state;
}

void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
        t_released = false;
    } catch (...) {
        // Only the forced unwind (abi::__forced_unwind, caught without binding it: it carries no
        // object) of a finalizing interpreter ending this thread leaves PyEval_RestoreThread. It
        // must not go on (noexcept frames above) and must not end here either (that aborts): the
        // thread stays in this handler until the process exits.
        park_for_good();
    }
}

bool holds_gil() noexcept {
    // Py_IsInitialized() turns false as finalization begins, after the atexit callbacks.
    return Py_IsInitialized() && !t_released;
}

void run_without_gil_if_held(void (*wait)(void*), void* context) noexcept {
    if (holds_gil()) {
        ReleasedGil released;
        wait(context);
    } else {
        wait(context);
    }
}

}  // namespace velmora::py
