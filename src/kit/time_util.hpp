// Time helpers shared by every driver: the wall clock, durations as Python gives them, and
// deadlines on the steady clock. Pure C++; Duration's conversion lives in time_util.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace velmora::time_util {

// Wall-clock time since the Unix epoch; zero when the clock reads before the epoch.
inline std::chrono::nanoseconds host_now() {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return d.count() < 0 ? std::chrono::nanoseconds{0} : d;
}

// Converts a wait in seconds as Python gives it: negative or NaN means no limit.
inline std::chrono::nanoseconds seconds_to_timeout(double secs) {
    constexpr double kMax = 1e9;  // ~31 years: effectively unbounded, and no overflow
    if (!(secs >= 0.0)) secs = kMax;
    if (secs > kMax) secs = kMax;
    return std::chrono::nanoseconds(static_cast<long long>(secs * 1e9));
}

// A wait limit (none: wait without one) and the steady-clock deadline it gives.
using WaitLimit = std::optional<std::chrono::nanoseconds>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// now + limit; a limit past the clock's range waits without one.
inline Deadline deadline_after(WaitLimit limit) {
    using steady = std::chrono::steady_clock;
    if (!limit) return std::nullopt;
    auto now = steady::now();
    if (*limit > steady::time_point::max() - now) return std::nullopt;
    return now + std::chrono::duration_cast<steady::duration>(*limit);
}

// A blocking wait made of slices. `step(slice)` blocks at most `slice` (zero: it only looks) and
// returns true when the wait is over. A BlockingWait calls it until it reports done or the
// deadline passes, and returns whether it reported done. Core code that blocks takes one, so that
// a binding can pass a wait that runs the interpreter's signal check between slices
// (py::interruptible_wait) and lets the exception that check raises unwind the core call.
using WaitStep = std::function<bool(std::chrono::nanoseconds slice)>;
using BlockingWait = std::function<bool(Deadline deadline, const WaitStep& step)>;

// The plain BlockingWait: slices as long as the deadline allows.
bool wait_in_one_piece(Deadline deadline, const WaitStep& step);

}  // namespace velmora::time_util

namespace velmora {

// A duration as seconds and nanoseconds, wide enough for every positive float a user may give.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    // The nearest whole number of nanoseconds (ties to even); nullopt when negative, NaN,
    // infinite or too large to fit.
    static std::optional<Duration> from_secs_f64(double secs);
    double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
    bool is_zero() const { return secs == 0 && nanos == 0; }
    // Clamped to a century, which the steady clock can always add.
    std::chrono::nanoseconds as_nanos() const;
};

}  // namespace velmora
