// Taking the interpreter back safely at interpreter exit, and the logger's wait without it
// (blocking.hpp).
#include "py/blocking.hpp"
#include "py/errors.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>

namespace velmora::py {

namespace {

// Set on a thread while velmora has released the interpreter lock there.
// Initial-exec: static TLS, not a block glibc frees from another thread, which ThreadSanitizer can't follow.
[[gnu::tls_model("initial-exec")]] thread_local bool t_released = false;

// The process whose interpreter began its exit (0: none yet) and the thread that runs it. A pid,
// not a flag: a child forked after the exit began is not exiting.
std::atomic<pid_t> g_exiting_pid{0};
std::atomic<pthread_t> g_exiting_thread{};
std::terminate_handler g_next_terminate = nullptr;

// True when the calling thread holds the interpreter lock, which the interpreter never does when it
// ends a thread. Compares pointers only: late in the exit the thread states are freed, and once
// the interpreter has dropped its thread-state key, the answer is no on every thread (where
// PyGILState_Check() answers yes).
bool holds_interpreter_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;  // this thread's own, set only while it holds the lock
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    PyThreadState* holder = _PyThreadState_UncheckedGet();  // the holder's, whichever thread it is
    return holder != nullptr && holder == PyGILState_GetThisThreadState();
#endif
}

[[noreturn]] void on_terminate() noexcept {
    // A forced unwind is no C++ exception: std::current_exception() holds nothing for it.
    if (!std::current_exception() && g_exiting_pid.load() == ::getpid() &&
        !pthread_equal(g_exiting_thread.load(), pthread_self()) && !holds_interpreter_lock()) {
        park_for_good();
    }
    if (g_next_terminate != nullptr) g_next_terminate();
    std::abort();
}

}  // namespace

void park_for_good() noexcept {
    for (;;) ::pause();
}

void park_ended_thread() noexcept {
    if (!holds_interpreter_lock()) park_for_good();
    std::terminate();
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
        if (!e) park_ended_thread();
        std::rethrow_exception(e);
    });
    g_next_terminate = std::set_terminate(on_terminate);
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
        g_exiting_thread.store(pthread_self());
        g_exiting_pid.store(::getpid());
    }));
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

void hold_channel_for_test(const std::function<void(std::chrono::nanoseconds)>& hold, double secs) {
    if (!hold) raise(PyExc_ValueError, "no connection");
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::clamp(secs, 0.0, 60.0)));
    without_gil([&] { hold(d); });
}

}  // namespace velmora::py
