// Taking the interpreter back safely at interpreter exit, and the logger's wait without it
// (blocking.hpp).
#include "py/blocking.hpp"

#include <unistd.h>

#include <exception>

namespace velmora::py {

namespace {

// Set on a thread while velmora has released the interpreter lock there.
// Initial-exec: static TLS, not a block glibc frees from another thread, which ThreadSanitizer can't follow.
[[gnu::tls_model("initial-exec")]] thread_local bool t_released = false;

}  // namespace

void park_for_good() noexcept {
    for (;;) ::pause();
}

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

void park_threads_ended_in_calls() {
    nb::register_exception_translator([](const std::exception_ptr& e, void*) {
        // std::current_exception() holds nothing for an exception that is not a C++ one: the
        // forced unwind of pthread_exit, with which the interpreter ends the thread.
        if (!e) park_for_good();
        std::rethrow_exception(e);
    });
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
