// A set-once value that any number of threads read or wait on with a time-out. Setting, reading
// and waking take no lock: an I/O thread that fills a slot never waits for a reader or a waiter,
// however long one is kept off the processor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kit/fork.hpp"
#include "kit/notifier.hpp"
#include "kit/pool.hpp"

namespace velmora {

template <typename T>
class OnceSlot {
public:
    // True in a process forked after the slot was made: the parent's thread fills it there, if
    // anyone does, so this process must not wait on it.
    bool inherited() const noexcept { return birth_.inherited(); }

    // Stores the value and wakes every waiter. Returns false (and drops `value`) when the slot
    // was already filled.
    bool set(T value) {
        if (!set_quietly(std::move(value))) return false;
        notify();
        return true;
    }

    // Stores the value like set() but wakes nobody yet: a producer that fills many slots in one
    // go calls notify() on each afterwards, so that a reader waiting through them in order is
    // woken once per batch rather than once per value.
    bool set_quietly(T value) {
        std::uint8_t expected = kEmpty;
        if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return false;
        value_.emplace(std::move(value));
        state_.store(kSet, std::memory_order_release);
        return true;
    }
    // Wakes every waiter.
    void notify() { filled_.notify_all(); }

    bool is_set() const { return state_.load(std::memory_order_acquire) == kSet; }

    // A copy of the value, if present.
    std::optional<T> get() const {
        if (!is_set()) return std::nullopt;
        return value_;
    }
    // The value itself, if present: it never changes once set, and lives as long as the slot.
    const T* value_if_set() const { return is_set() ? &*value_ : nullptr; }

    // Waits like wait_for, for the value itself.
    const T* wait_ref_for(std::chrono::nanoseconds timeout) const {
        const auto now = std::chrono::steady_clock::now();
        const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                                  ? std::chrono::steady_clock::time_point::max()
                                  : now + timeout;
        while (true) {
            const std::uint32_t ticket = filled_.ticket();
            if (is_set()) return &*value_;
            if (!filled_.wait_until(ticket, deadline)) return value_if_set();
        }
    }

    // Waits until the slot is filled or `timeout` has passed; spurious wake-ups are absorbed.
    // Returns a copy of the value, or nullopt on time-out.
    std::optional<T> wait_for(std::chrono::nanoseconds timeout) const {
        if (const T* v = wait_ref_for(timeout)) return *v;
        return std::nullopt;
    }

private:
    // Empty, then Writing while the one setter that won stores the value, then Set for good.
    static constexpr std::uint8_t kEmpty = 0, kWriting = 1, kSet = 2;

    fork::Birth birth_;
    std::atomic<std::uint8_t> state_{kEmpty};
    std::optional<T> value_;  // written once, before state_ turns Set; read only after
    Notifier filled_;
};

template <typename T>
using SharedSlot = std::shared_ptr<OnceSlot<T>>;

// A new empty slot, from the pool of slots (kit/pool.hpp): a request path that makes one per
// request allocates nothing once the pool holds as many as are alive at once.
template <typename T>
SharedSlot<T> make_slot() {
    return std::allocate_shared<OnceSlot<T>>(PoolAllocator<OnceSlot<T>>{});
}

}  // namespace velmora
