/*
 * Keeps velmora's own thread ids in a fixed table of 256 atomic slots, where 0 marks a free slot.
 * enter claims the first free slot by compare-exchange, leave clears the slot holding the caller's
 * id, and is_own scans every slot. A forked child starts with all slots cleared, through a handler
 * registered at static initialization.
 */
#include "kit/own_threads.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "kit/fork.hpp"

namespace velmora::own_threads {

namespace {

constexpr std::size_t kSlots = 256;
std::array<std::atomic<pid_t>, kSlots> g_slots{};  // 0: free

pid_t this_tid() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A forked child has none of the parent's threads.
void forget_all() noexcept {
    for (auto& slot : g_slots) slot.store(0, std::memory_order_relaxed);
}

[[maybe_unused]] const bool g_forget_at_fork = [] {
    fork::at_fork_child(&forget_all);
    return true;
}();

}  // namespace

void enter() noexcept {
    const pid_t tid = this_tid();
    for (auto& slot : g_slots) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, tid, std::memory_order_acq_rel)) return;
    }
}

void leave() noexcept {
    const pid_t tid = this_tid();
    for (auto& slot : g_slots) {
        pid_t mine = tid;
        // A thread that found the table full on entering holds no slot, so the scan ends with
        // nothing changed.
        if (slot.compare_exchange_strong(mine, 0, std::memory_order_acq_rel)) return;
    }
}

bool is_own(pid_t tid) noexcept {
    for (const auto& slot : g_slots)
        if (slot.load(std::memory_order_acquire) == tid) return true;
    return false;
}

}  // namespace velmora::own_threads
