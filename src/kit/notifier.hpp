// A counter that threads wait on for a change and that any thread moves to wake them, with no lock
// on either side: a waiter sleeps in the kernel on the counter's own word (a Linux futex), so a
// thread that notifies never waits for a waiter, however long that waiter is kept off the
// processor. The channel, the set-once slot, the Stream Motion status event and the logger's writer
// wait through it.
//
// A waiter takes a ticket() before it looks at the state it waits for, then waits for the counter
// to move past that ticket: a notify after the look ends the wait, and one before it was seen by
// the look. notify_one/notify_all may run on the cycle path: one atomic add, and a system call
// only while some thread sleeps here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora {

class Notifier {
public:
    std::uint32_t ticket() const noexcept { return count_.load(std::memory_order_seq_cst); }

    // Move the counter; wake one sleeping waiter, or all of them.
    void notify_one() noexcept { bump(false); }
    void notify_all() noexcept { bump(true); }

    // Waits until the counter has moved from `ticket` (true) or `deadline` has passed with it
    // unmoved (false); time_point::max() waits without a limit. Spurious wake-ups are absorbed.
    bool wait_until(std::uint32_t ticket, std::chrono::steady_clock::time_point deadline) const noexcept;

private:
    void bump(bool all) noexcept;

    std::atomic<std::uint32_t> count_{0};
    mutable std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace velmora
