// I/O health counters of one Stream Motion connection: the live atomic counters that the I/O
// thread moves (StmoStatsCounters, shared with the driver through a shared_ptr) and the plain
// snapshot that Python reads (StmoStats, bound in stats_py.cpp). Pure C++.
//
// The field list is declared once (STMO_STATS_FIELDS); counters, snapshot, copy and text all
// expand it, so their order cannot drift.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kit/backoff.hpp"

namespace velmora::stmo {

// X(name): the thirteen fields in text order. The first eleven are totals; buffer_depth and
// cycle_us are gauges (the last value stored).
#define STMO_STATS_FIELDS(X) \
    X(send_failures)         \
    X(short_sends)           \
    X(send_retries)          \
    X(stale_statuses)        \
    X(tx_errors)             \
    X(lost_statuses)         \
    X(missed_status_cycles)  \
    X(catchup_commands)      \
    X(overflow_skips)        \
    X(underruns)             \
    X(statuses_during_retry) \
    X(buffer_depth)          \
    X(cycle_us)

// A copy of the counters; buffer_depth narrowed to 8 bits.
struct StmoStats {
#define STMO_STATS_MEMBER(name) std::uint64_t name = 0;
    STMO_STATS_FIELDS(STMO_STATS_MEMBER)
#undef STMO_STATS_MEMBER

    // "StmoStats(send_failures: 0, ..., buffer_depth: 0, cycle_us: 0)"
    std::string text() const;
};

// The live counters. Only the I/O thread writes, each change as one step (`change`; `add` for
// totals, `store` for the gauges and for lost_statuses/underruns, copied from the buffer model).
// Readers take a snapshot of one moment between steps, on any thread and without waiting for
// the writer (a sequence count, bumped before and after each step).
struct StmoStatsCounters {
#define STMO_STATS_ATOMIC(name) std::atomic<std::uint64_t> name{0};
    STMO_STATS_FIELDS(STMO_STATS_ATOMIC)
#undef STMO_STATS_ATOMIC

    // Runs f(), whose stores (set) readers see all or none of. Cycle path.
    template <typename F>
    void change(F&& f) noexcept {
        const std::uint64_t s = steps_.load(std::memory_order_relaxed);
        steps_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        f();
        if (const std::uint32_t us = hold_steps_us.load(std::memory_order_relaxed)) spin_for_us(us);
        steps_.store(s + 2, std::memory_order_release);
    }
    // Inside a change.
    static void set(std::atomic<std::uint64_t>& c, std::uint64_t v) { c.store(v, std::memory_order_relaxed); }
    // One step each. Cycle path.
    void add(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
        change([&] { set(c, c.load(std::memory_order_relaxed) + n); });
    }
    void store(std::atomic<std::uint64_t>& c, std::uint64_t v) {
        change([&] { set(c, v); });
    }

    // All counters as they stood at one moment between two steps; a reader that meets a step
    // under way reads again, after a backoff (kit/backoff.hpp) that lets the writer finish even
    // when the reader runs at a higher priority on the writer's processor.
    StmoStats snapshot() const;

    // Test hook: every step of every connection keeps its stores under way this many microseconds
    // (the writer spins), so that a reader meets steps under way. 0, the default, holds none.
    static std::atomic<std::uint32_t> hold_steps_us;

private:
    std::atomic<std::uint64_t> steps_{0};  // odd while a step is under way
};

using SharedStmoStats = std::shared_ptr<StmoStatsCounters>;

}  // namespace velmora::stmo
