// Blocking calls from Python: the interpreter is released while they block (borrow guards taken
// before stay held), and long waits wake in short slices to run the interpreter's signal check,
// so Ctrl-C raises KeyboardInterrupt promptly. Every place of the module that releases the
// interpreter does it through ReleasedGil (blocking.cpp), which is safe at interpreter exit.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/time_util.hpp"
#include "py/vpy.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Takes the interpreter back for a thread that released it. Once the interpreter is finalizing,
// CPython ends a thread that asks for it with a forced unwind (pthread_exit), which could not pass
// the noexcept destructors and borrow guards between here and Python: such a thread (a daemon
// thread still waiting when the main thread returned) is parked for good instead, holding
// nothing of the interpreter's, until the process ends. Never returns in that case.
void restore_thread(PyThreadState* state) noexcept;

// The same for a thread that a finalizing interpreter ends while it runs Python code inside one of
// the module's calls (a callback into the caller's objects, an import, a __del__ that a release
// runs), wherever in the call that happens. Installed once per process, at import:
// - the forced unwind that passes up to the binding layer's handler, which finds no C++ exception in
//   it and would crash the process translating it: a translator registered after any other (so that
//   it is asked first) parks the thread (park_ended_thread); every other exception goes on to the
//   next one;
// - the forced unwind that meets a noexcept frame on its way (a destructor, a noexcept call of the
//   binding layer's), where the C++ runtime calls std::terminate: a terminate handler parks the
//   thread when no exception is active, the program is exiting (an atexit callback registered here
//   has run: it runs before the interpreter ends any thread, and that stays true to the process's
//   very end), the thread is not the one running the exit, and it does not hold the interpreter
//   lock (the interpreter ends only threads that wait for it). Every other terminate (a C++
//   exception escaping a noexcept function, any terminate before the exit, another library's
//   std::terminate on a thread holding the lock) goes on to the handler that was installed before,
//   and aborts as ever: a parked thread holding the lock would hang the exit.
// A forced unwind that leaves a catch block while its C++ exception is caught aborts in the C++
// runtime before either can see it: hence no Python code runs inside a catch block (errors.hpp).
void park_threads_ended_in_calls();

// Holds the calling thread until the process ends: one that the interpreter ended, whose unwinding
// must not go on.
[[noreturn]] void park_for_good() noexcept;

// For a forced unwind caught on its way (no C++ exception in it): parks the thread for good, unless
// the thread holds the interpreter lock. The interpreter never ends such a thread: another
// library's pthread_exit or a real bug, it terminates the program, as a parked thread holding the
// lock would hang the exit.
[[noreturn]] void park_ended_thread() noexcept;

// Runs f(), which runs Python code of the caller's: it iterates the caller's object (__iter__,
// __getitem__, a generator) or converts one of its items (__float__, __index__). Should the exiting
// interpreter end the thread in there, its forced unwind (no C++ exception, so none is current)
// stops here and the thread is parked for good (park_ended_thread), before any frame above releases
// a Python reference without the interpreter; every other exception goes on. So a binding declares
// each Python reference it holds across that code (the iterator, the current item) outside f, and f
// holds none of its own across it. Never call it inside a catch block: the C++ runtime cannot catch
// the forced unwind while another exception is caught, and aborts.
template <typename F>
decltype(auto) run_callers_code(F&& f) {
    try {
        return f();
    } catch (...) {
        if (!std::current_exception()) park_ended_thread();
        throw;
    }
}

// Releases the interpreter on the calling thread, which holds it, and marks the thread as one
// velmora released it on (holds_gil) until restore_thread takes it back.
PyThreadState* release_thread() noexcept;

// The interpreter released for this object's lifetime, on the calling thread (which holds it).
class ReleasedGil {
public:
    ReleasedGil() noexcept : state_(release_thread()) {}
    ~ReleasedGil() { restore_thread(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

// On a thread that runs a call from Python: true when it holds the interpreter lock and may hand
// it on, that is unless velmora released it there (ReleasedGil) or the interpreter is not running
// (before its start, and once its finalization has begun: the finalizing thread then keeps the
// lock, and no other thread may take it). Read from a mark of velmora's own, not from the
// interpreter's thread states: a sub-interpreter's thread state may carry another thread's
// identity, and PyGILState_Check() answers true on every thread once one exists. Threads that
// never run Python calls (I/O threads, the log writer) do not ask.
bool holds_gil() noexcept;

// Runs wait(context), with the interpreter released around it (ReleasedGil, so also safe at
// interpreter exit) when holds_gil(); otherwise as it is. The logger's
// wait hook: a line logged from a Python call never holds the interpreter while it waits for
// standard error. `wait` must not touch Python objects.
void run_without_gil_if_held(void (*wait)(void*), void* context) noexcept;

// Runs f() with the interpreter released and returns its result. f must not touch Python
// objects and must return in bounded time (use wait_interruptible for waits).
template <typename F>
auto without_gil(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        ReleasedGil released;
        f();
    } else {
        std::optional<R> r;
        {
            ReleasedGil released;
            r.emplace(f());
        }
        return std::move(*r);
    }
}

// Test hooks: runs hold(secs) with the interpreter released, secs clamped to 0..60 s; hold is
// what a driver gives to hold its request channel's lock, as a caller kept off the processor
// inside a call would. Raises ValueError("no connection") when there is none.
void hold_channel_for_test(const std::function<void(std::chrono::nanoseconds)>& hold, double secs);

// How long a wait blocks at most between two signal checks.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Waits until `step` reports done or `deadline` passes (none: no limit). `step(slice)` runs
// without the interpreter, blocks at most `slice` (zero once the deadline has passed: then it
// only looks) and returns true when the wait is over. Between slices the interpreter's signal
// check runs; a pending KeyboardInterrupt (or any exception a signal handler raises) is thrown
// as nb::python_error, leaving whatever `step` waits on untouched.
// Returns true when `step` reported done, false on time-out.
template <typename Step>
bool wait_interruptible(time_util::Deadline deadline, Step&& step) {
    using steady = std::chrono::steady_clock;
    while (true) {
        std::chrono::nanoseconds slice = kSignalCheckInterval;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - steady::now());
            slice = std::clamp(left, std::chrono::nanoseconds::zero(), slice);
        }
        bool done;
        {
            ReleasedGil released;
            done = step(slice);
        }
        if (done) return true;
        if (deadline && steady::now() >= *deadline) return false;
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
}

// wait_interruptible as the kit's BlockingWait, for core calls that block (connect, join, a
// sequence of waits). Call the core function with the interpreter held: only the slices run
// without it, and a KeyboardInterrupt unwinds the core call as nb::python_error.
inline time_util::BlockingWait interruptible_wait() {
    return [](time_util::Deadline deadline, const time_util::WaitStep& step) {
        return wait_interruptible(deadline, step);
    };
}

// The same with a time-out in place of a deadline.
template <typename Step>
bool wait_interruptible_for(time_util::WaitLimit limit, Step&& step) {
    return wait_interruptible(time_util::deadline_after(limit), std::forward<Step>(step));
}

}  // namespace velmora::py
