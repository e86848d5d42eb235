// A driver's published status: a value that the driver's connect, start and disconnect replace,
// which any thread reads at any moment without waiting, failing or taking a lock (the watching
// calls: is_connected(), stats() and the like). A reader holds the value it read until its View
// ends; a value that was replaced is destroyed only once no reader holds it, so a disconnect
// never frees what a reader is looking at.
//
// One writer at a time (the driver's calls that hold it whole). Readers never wait; a writer
// that replaced a value waits only until the readers of the moment have ended their Views, each
// a few loads long. Nothing here runs on an I/O thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kit/backoff.hpp"
#include "kit/fork.hpp"

namespace velmora {

// Test hook: every read of every Published value holds what it loaded this many microseconds
// before its caller looks at it (the reader spins), so that writers meet readers. 0: none.
inline std::atomic<std::uint32_t> published_read_hold_us{0};

template <typename T>
class Published {
public:
    // A reader's hold on the value it read (none: nothing is published).
    class View {
    public:
        ~View() {
            // A hold taken before this process was forked was the parent's, forgotten here.
            if (fork::generation() == generation_) owner_.readers_.fetch_sub(1, std::memory_order_release);
        }
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        explicit operator bool() const { return value_ != nullptr; }
        const T* operator->() const { return value_; }
        const T& operator*() const { return *value_; }

    private:
        friend class Published;
        View(const Published& owner, const T* value, std::uint32_t generation)
            : owner_(owner), value_(value), generation_(generation) {}
        const Published& owner_;
        const T* value_;
        std::uint32_t generation_;
    };

    Published() = default;
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;
    // No reader is left once the owner goes.
    ~Published() { delete value_.load(std::memory_order_acquire); }

    // Any thread, at any moment: never waits, never fails.
    View read() const noexcept {
        const std::uint32_t generation = fork::generation();
        std::uint64_t w = readers_.load(std::memory_order_relaxed);
        // The count is of this process's readers: in a forked child the parent's are forgotten.
        while (!readers_.compare_exchange_weak(w, generation_of(w) == generation ? w + 1 : pack(generation, 1))) {
        }
        // Taken after the count (both sequentially consistent): a writer that saw no reader
        // replaced the value before this load, which so gives its new value.
        const T* value = value_.load();
        if (const std::uint32_t us = published_read_hold_us.load(std::memory_order_relaxed)) spin_for_us(us);
        return View(*this, value, generation);
    }

    // The writer's own look, without a hold: only the writer replaces the value.
    const T* current() const noexcept { return value_.load(std::memory_order_relaxed); }

    // The writer: publishes `next` (nullptr: nothing) and destroys the value it replaces once
    // no reader holds it.
    void publish(std::unique_ptr<T> next) {
        std::unique_ptr<T> old(value_.exchange(next.release()));
        if (!old) return;
        const std::uint32_t generation = fork::generation();
        for (Backoff backoff;; backoff.pause()) {
            const std::uint64_t w = readers_.load();
            if (generation_of(w) != generation || count_of(w) == 0) break;
            // A reader between its count and its View's end, which only a preemption makes long.
        }
    }

    // In a forked child: drops the value without destroying it (it refers to what the parent's
    // threads hold: fork::abandon).
    void abandon() noexcept {
        if (T* old = value_.exchange(nullptr)) fork::abandon(std::unique_ptr<T>(old));
    }

private:
    static std::uint64_t pack(std::uint32_t generation, std::uint32_t count) {
        return (std::uint64_t{generation} << 32) | count;
    }
    static std::uint32_t generation_of(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }
    static std::uint32_t count_of(std::uint64_t w) { return static_cast<std::uint32_t>(w); }

    std::atomic<T*> value_{nullptr};
    // The fork generation of the readers counted, and their number, in one word.
    mutable std::atomic<std::uint64_t> readers_{pack(fork::generation(), 0)};
};

}  // namespace velmora
