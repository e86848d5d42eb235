// Process-wide structured logging to standard error.
//
// Every event has a level, a target (the emitting module's path, e.g. "velmora::rmi::driver"),
// a fixed message and named fields. A disabled event costs one relaxed atomic load and a
// comparison; fields are rendered only when the event passes the filter.
//
// Repeats are limited per call site and thread (each VLOG has its own Site): the first kBurst
// events a thread logs there pass, then at most one per kRepeatInterval; the next line that thread
// writes from that site carries the field `suppressed` with the number of its events left out
// before it. A flood always comes from one thread (an I/O thread reading a peer, or a Python loop),
// while the same event from separate connections' threads is no repeat.
//
// Writing: a line is formatted on the thread that logs it (its timestamp is the event's) and
// written to fd 2 as it is at each write, with write(2) or its no-wait form (pwritev2 with
// RWF_NOWAIT, where the file takes it): no descriptor of its own, and the logger never closes or
// replaces a descriptor nor changes the file's blocking mode. Whoever writes holds the one lock on
// fd 2, so lines never interleave; whole lines are gathered into writes of at most PIPE_BUF bytes,
// so they never interleave with the program's own writes to a pipe either (a longer line goes in
// several).
//
// Lines that cannot be written at once wait in one preallocated queue (kQueueBytes), in the order
// they were logged, or are dropped and counted when it has no room; the logger's own thread
// "velmora-log" writes them, taking as long as standard error does (a write that would block
// waits in poll first, so that write(2) does not block).
//
// A thread other than an I/O thread (a Python call) writes its own line itself, through the wait
// hook, with which the Python layer releases the interpreter lock, when no line waits and standard
// error takes it at once. Otherwise its line (or the rest of it) is queued behind those waiting, and
// the thread waits for it to be written at most kWriteWait (kStalledWriteWait while standard error
// is known to be stalled); a line not out by then stays queued. A line that is partly out when the
// queue has no room for its rest is left cut, and the next write starts on a new line.
//
// An I/O thread's line never waits, for standard error or for another thread: it takes no lock on
// its way from VLOG to the line's hand-over, so a Python thread or the writer kept off the processor
// while it holds the queue's lock holds up no I/O thread. It puts its line in a preallocated ring
// of its own (kQueueBytes; one producer, and one consumer at a time under the queue's lock), or
// drops and counts it (an atomic count) when the ring has no room, and wakes the writer through a
// futex only when the writer sleeps. Each line takes a number as it is put (one atomic add), and the
// writer moves the rings' lines into the queue in the order of their numbers, across the threads;
// so does any other thread before it queues or writes a line of its own, so that it comes after the
// I/O threads' lines logged before it. The filter level is one atomic load; the repeat limit, the
// thread's state (a pthread key, and initial-exec TLS that needs no call into the dynamic loader)
// and the timestamp (worked out without gmtime_r, which takes the C library's time-zone lock) take
// no lock either.
// Once marked (mark_io_thread) an I/O thread holds a line buffer and a repeat-limit slot for every
// site, so its lines allocate nothing unless one is longer than kIoLineReserve (a field's value
// too long for a string's own room is allocated where the caller makes the field). The writer thread
// runs with normal scheduling (SCHED_OTHER, priority 0, whatever the thread that starts it runs
// with) on the processors the process had when the logger was installed, and with every
// asynchronous signal blocked. It runs while lines wait or I/O threads run: an I/O thread's starter
// (io_thread_starting), or a thread that queues its own line, starts it when none runs, and it ends
// once no line waits, in the queue or a ring, and no I/O thread runs, so it keeps no process alive.
//
// A write that gets through and leaves no line queued is followed by one line of target
// "velmora::log" per reason, giving the count in the field `dropped` at the most severe level among
// those lines: "standard error did not take them in time" (no room, or a write error), "standard
// error was closed" (fd 2 not open). When standard error was closed at start-up nothing is written
// for the life of the process. At the process's end (drain_at_exit, run by exit() and at the end of
// the interpreter's finalization, also when it then ends by a signal) the queued lines, those in
// the rings included, then the counts, get kWriteWait to get out; a forked child starts with an
// empty queue and empty rings (the parent's lines are the parent's to write), no I/O thread and no
// writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "log/level.hpp"
#include "log/log_line.hpp"

namespace velmora::log {

namespace detail {
extern std::atomic<std::uint8_t> g_min_level;  // events at or above this level pass
}

inline bool enabled(Level level) {
    return static_cast<std::uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed) &&
           level != Level::Off;
}

inline constexpr unsigned kBurst = 10;
inline constexpr std::chrono::seconds kRepeatInterval{1};
inline constexpr std::size_t kIoLineReserve = 4096;

// One call site of the repeat limit. Each thread keeps, per site, a token bucket of kBurst events
// refilled by one per kRepeatInterval (held as its theoretical arrival time). Lock-free; may run on
// the cycle path: an I/O thread holds slots for every site from its start, any other thread
// allocates the first time it logs from a site new to it.
// Constant-initialised, so a function-local static needs no guard.
class Site {
public:
    constexpr Site() = default;
    // True when the calling thread may write an event of this site now; `suppressed` is then the
    // number of its events from here left out since the last one admitted.
    bool admit(std::uint64_t& suppressed) noexcept;

private:
    std::atomic<std::uint32_t> id_{0};  // 0 until first use; then this site's slot + 1
};

// Forgets the calling thread's repeat counts at every site (for tests).
void reset_repeat_limits() noexcept;

// An I/O thread's ring of log lines (log_queue.hpp).
struct LineRing;

// Marks the calling thread as an I/O thread with its ring (the thread kit does it for every thread
// it starts, first): its lines go through the ring and never wait, and its line buffer and
// repeat-limit slots are made now, so that logging allocates nothing on its cycle path.
void mark_io_thread(LineRing* ring) noexcept;

// Formats and writes one event (no filter, no repeat limit: VLOG applies both); `suppressed`
// adds that field when not zero.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
          std::uint64_t suppressed = 0);
inline void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
                 std::uint64_t suppressed = 0) {
    emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()), suppressed);
}

// Reads the initial level from VELMORA_LOG and NO_COLOR and installs the logger once per
// process. Later calls change nothing. When fd 2 is not open, or `stderr_closed` (the host found
// standard error closed at its start), the logger writes nowhere for the life of the process.
void setup_from_env(bool stderr_closed = false);

// Raises verbosity to the more verbose of the current and the requested level; returns the
// effective level. Without an installed logger the request is returned unchanged.
Level raise_level(Level requested);
Level current_level();

}  // namespace velmora::log

// VLOG(velmora::log::Level::Info, "velmora::rmi::driver", "RmiDriver connected", velmora::log::display("addr", a));
// The message and fields are evaluated only for an event that passes the filter and the site's
// repeat limit.
#define VLOG(level, target, message, ...)                                                  \
    do {                                                                                   \
        const ::velmora::log::Level velmora_log_level_ = (level);                          \
        if (::velmora::log::enabled(velmora_log_level_)) {                                 \
            static ::velmora::log::Site velmora_log_site_;                                 \
            std::uint64_t velmora_log_left_out_ = 0;                                       \
            if (velmora_log_site_.admit(velmora_log_left_out_))                            \
                ::velmora::log::emit(velmora_log_level_, target, message, {__VA_ARGS__},   \
                                     velmora_log_left_out_);                               \
        }                                                                                  \
    } while (0)
#define VLOG_TRACE(target, message, ...) VLOG(::velmora::log::Level::Trace, target, message, __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) VLOG(::velmora::log::Level::Debug, target, message, __VA_ARGS__)
#define VLOG_INFO(target, message, ...) VLOG(::velmora::log::Level::Info, target, message, __VA_ARGS__)
#define VLOG_WARN(target, message, ...) VLOG(::velmora::log::Level::Warn, target, message, __VA_ARGS__)
#define VLOG_ERROR(target, message, ...) VLOG(::velmora::log::Level::Error, target, message, __VA_ARGS__)
