// The futex calls of Notifier (notifier.hpp).
#include "kit/notifier.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace velmora {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is the atomic's own storage");

std::uint32_t* word(const std::atomic<std::uint32_t>& a) {
    return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&a));
}

}  // namespace

void Notifier::bump(bool all) noexcept {
    // Both sides use sequentially consistent order: either this load sees the waiter counted, or
    // the waiter's look (after it counted itself) sees the counter moved.
    count_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    (void)::syscall(SYS_futex, word(count_), FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

bool Notifier::wait_until(std::uint32_t ticket, std::chrono::steady_clock::time_point deadline) const noexcept {
    using steady = std::chrono::steady_clock;
    const bool limited = deadline != steady::time_point::max();
    timespec at{};
    if (limited) {
        // The steady clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    bool moved = false;
    while (true) {
        if (count_.load(std::memory_order_seq_cst) != ticket) {
            moved = true;
            break;
        }
        if (limited && steady::now() >= deadline) break;
        // Returns at a wake, a signal, the deadline, or at once when the counter has moved.
        (void)::syscall(SYS_futex, word(count_), FUTEX_WAIT_BITSET_PRIVATE, ticket, limited ? &at : nullptr, nullptr,
                        FUTEX_BITSET_MATCH_ANY);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return moved;
}

}  // namespace velmora
