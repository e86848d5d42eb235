// How a formatted line reaches standard error (log_queue.cpp): an I/O thread's through its ring,
// any other thread's written by itself or queued for the writer thread, as logging.hpp describes.
// The line's own text is log_line.hpp's.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "log/level.hpp"

namespace velmora::log {

inline constexpr std::chrono::milliseconds kWriteWait{500};
inline constexpr std::chrono::milliseconds kStalledWriteWait{2};
inline constexpr std::size_t kQueueBytes = 64 * 1024;

// An I/O thread's ring of log lines.
struct LineRing;

// Bracket the life of an I/O thread: io_thread_starting() on the thread that starts it, before
// it starts (it makes sure the writer runs; may start a thread; takes the queue's lock), which
// gives the thread's ring (nullptr when none could be made: its lines are then dropped and
// counted); io_thread_ended(ring) as the I/O thread's last act, or on the starter when the thread
// could not be started. While any I/O thread runs the writer stays. Neither io_thread_ended nor a
// line of an I/O thread takes a lock.
LineRing* io_thread_starting() noexcept;
void io_thread_ended(LineRing* ring) noexcept;

// Waits until every line logged so far, I/O threads' included, has been written (or dropped), then
// writes the counts of dropped lines not reported yet, all until `deadline`; true when the lines
// are out. Tests read what threads logged after it. Releases nothing: call it without the
// interpreter.
bool wait_written(std::chrono::steady_clock::time_point deadline);

// Holds the queue's lock for `span` on a thread of its own, as a thread kept off the processor while
// it holds the lock would; returns once the lock is held (for tests).
void hold_queue_lock(std::chrono::nanoseconds span);

// wait_written at the process's end, within kWriteWait. The logger registers it with atexit();
// the Python layer also runs it at the end of the interpreter's finalization, which an ending by
// a signal (an uncaught KeyboardInterrupt) does not follow with exit(); the two share the bound.
void drain_at_exit() noexcept;

// How a thread other than an I/O thread logs a line, which may wait for standard error:
// hook(wait, context) calls wait(context) once. The Python layer installs one that releases the
// interpreter lock around it when the calling thread holds it; the logger knows nothing of Python.
using WaitHook = void (*)(void (*wait)(void*), void* context);
void set_wait_hook(WaitHook hook) noexcept;

// Once, as the logger is installed: with standard error closed at start-up (`stderr_closed`, or
// fd 2 not open) every line goes nowhere for the life of the process. Registers the fork handlers
// and the drain at exit.
void install_queue(bool stderr_closed);

// True when nothing is ever written: lines need not be formatted.
bool writes_nowhere() noexcept;

// Marks the calling thread as an I/O thread that puts its lines in `ring` (none: they are dropped
// and counted).
void use_ring(LineRing* ring) noexcept;

// Hands one whole line over: on an I/O thread into its ring, without a lock or a wait; on any
// other thread written at once, or queued and waited for within a bound (through the wait hook).
void write_line(Level level, std::string_view line);

}  // namespace velmora::log
