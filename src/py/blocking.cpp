// Taking the interpreter back safely at interpreter exit, and the logger's wait without it
// (blocking.hpp).
#include "py/blocking.hpp"

#include <unistd.h>

namespace velmora::py {

namespace {

[[noreturn]] void park_for_good() noexcept {
    for (;;) ::pause();
}

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // Only the forced unwind (abi::__forced_unwind, caught without binding it: it carries no
        // object) of a finalizing interpreter ending this thread leaves PyEval_RestoreThread. It
        // must not go on (noexcept frames above) and must not end here either (that aborts): the
        // thread stays in this handler until the process exits.
        park_for_good();
    }
}

bool holds_gil() noexcept {
    if (!Py_IsInitialized()) return false;
    // The thread state that holds the interpreter lock now (none while nobody does) is this
    // thread's. PyGILState_Check() cannot tell: once a sub-interpreter exists it answers true on
    // every thread.
    const PyThreadState* holder = _PyThreadState_UncheckedGet();
    return holder != nullptr && holder->thread_id == PyThread_get_thread_ident();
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
