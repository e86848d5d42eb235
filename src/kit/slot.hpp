// A set-once value that any number of threads read or wait on with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "kit/fork.hpp"

namespace velmora {

template <typename T>
class OnceSlot {
public:
    // True in a process forked after the slot was made: the parent's thread fills it there, if
    // anyone does, and one of its threads may hold its lock, so this process must not touch it.
    bool inherited() const noexcept { return birth_.inherited(); }

    // Stores the value and wakes every waiter. Returns false (and drops `value`) when the slot
    // was already filled.
    bool set(T value) {
        {
            std::lock_guard lock(m_);
            if (value_) return false;
            value_.emplace(std::move(value));
        }
        cv_.notify_all();
        return true;
    }

    // Stores the value like set() but wakes nobody yet: a producer that fills many slots in one
    // go calls notify() on each afterwards, so that a reader waiting through them in order is
    // woken once per batch rather than once per value.
    bool set_quietly(T value) {
        std::lock_guard lock(m_);
        if (value_) return false;
        value_.emplace(std::move(value));
        return true;
    }
    // Wakes every waiter.
    void notify() { cv_.notify_all(); }

    bool is_set() const {
        std::lock_guard lock(m_);
        return value_.has_value();
    }

    // A copy of the value, if present.
    std::optional<T> get() const {
        std::lock_guard lock(m_);
        return value_;
    }

    // Waits until the slot is filled or `timeout` has passed; spurious wake-ups are absorbed.
    // Returns a copy of the value, or nullopt on time-out.
    std::optional<T> wait_for(std::chrono::nanoseconds timeout) const {
        std::unique_lock lock(m_);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!value_) {
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !value_) return std::nullopt;
        }
        return value_;
    }

private:
    fork::Birth birth_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::optional<T> value_;
};

template <typename T>
using SharedSlot = std::shared_ptr<OnceSlot<T>>;

template <typename T>
SharedSlot<T> make_slot() {
    return std::make_shared<OnceSlot<T>>();
}

}  // namespace velmora
