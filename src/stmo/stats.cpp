// Snapshot and text of the Stream Motion I/O counters (stats.hpp).
#include "stmo/stats.hpp"

#include "kit/backoff.hpp"

namespace velmora::stmo {

std::atomic<std::uint32_t> StmoStatsCounters::hold_steps_us{0};

StmoStats StmoStatsCounters::snapshot() const {
    StmoStats s;
    for (Backoff backoff;; backoff.pause()) {
        const std::uint64_t before = steps_.load(std::memory_order_acquire);
        if ((before & 1) == 0) {
#define STMO_STATS_COPY(name) s.name = name.load(std::memory_order_relaxed);
            STMO_STATS_FIELDS(STMO_STATS_COPY)
#undef STMO_STATS_COPY
            std::atomic_thread_fence(std::memory_order_acquire);
            if (steps_.load(std::memory_order_relaxed) == before) break;
        }
        // A step takes a few stores: only a preempted I/O thread keeps one under way for long, and
        // the backoff's sleeps let it finish whatever this thread's priority.
    }
    s.buffer_depth = static_cast<std::uint8_t>(s.buffer_depth);
    return s;
}

std::string StmoStats::text() const {
    std::string out = "StmoStats(";
    bool first = true;
    auto put = [&](const char* name, std::uint64_t v) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ": ";
        out += std::to_string(v);
    };
#define STMO_STATS_TEXT(name) put(#name, name);
    STMO_STATS_FIELDS(STMO_STATS_TEXT)
#undef STMO_STATS_TEXT
    out += ")";
    return out;
}

}  // namespace velmora::stmo
