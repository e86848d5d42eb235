// Forked children. fork() copies a process's memory but only the thread that called it: in the
// child, every I/O thread, channel, response slot and lock made before the fork belongs to the
// parent. The parent's threads are not there to answer, a lock may have been held by one of them
// at the moment of the fork (and stays held), and the sockets and wakers are the parent's (the
// child closes its copies of them at the fork: kit/fd.hpp). So the child neither waits on,
// locks, signals, joins nor destroys such objects: it tells them apart by the fork generation
// they were made in, refuses requests on them at once (inherited_text; for the Python objects,
// their borrow flag: py/borrow.hpp), and abandons them (their memory stays as it is until the
// child ends).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::fork {

namespace detail {
extern std::atomic<std::uint32_t> g_generation;
}

// 0 in the process that loaded the module; one more in each process forked from it since (a
// pthread_atfork handler counts). One relaxed load: may run on the cycle path.
inline std::uint32_t generation() noexcept { return detail::g_generation.load(std::memory_order_relaxed); }

// The generation an object was made in.
class Birth {
public:
    Birth() noexcept : generation_(generation()) {}
    // True in a process forked after the object was made: the object is the parent's.
    bool inherited() const noexcept { return generation_ != generation(); }

private:
    std::uint32_t generation_;
};

// Keeps `value` for the rest of the process without ever destroying it: its destructor could
// block on a lock a vanished thread of the parent held, join a thread that is not in this
// process, or wake one that is in the parent.
template <typename T>
void abandon(T&& value) noexcept {
    try {
        new std::decay_t<T>(std::forward<T>(value));
    } catch (...) {
        // No memory for the box (the value was not moved): nothing better is left than to keep
        // it where it is.
    }
}

// Runs `reset` in every forked child, right after the fork (in the child's only thread, before
// fork() returns). For process-wide state whose lock a thread of the parent may hold: the
// handler replaces it with fresh state and abandons the old. Call at load or first use.
void at_fork_child(void (*reset)()) noexcept;

// The error text of an object of the parent's used in a forked child: `what` names the object
// ("This StreamMotionDriver's connection") and `advice` says what to do instead.
std::string inherited_text(std::string_view what, std::string_view advice);
// The advice for a driver's connection.
inline constexpr std::string_view kConnectHereAdvice =
    "connect a new driver in this process (disconnect lets go of this one and leaves the parent's connection open)";

}  // namespace velmora::fork
