/*
 * Turns a float of seconds into a Duration of whole seconds plus nanoseconds, and back into a
 * chrono value capped at a century; it also supplies the default sliced wait, which hands each
 * step at most an hour so that a longer deadline is waited out in several slices.
 */
#include "kit/time_util.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

std::optional<Duration> Duration::from_secs_f64(double secs) {
    if (!(secs >= 0) || !std::isfinite(secs)) return std::nullopt;
    double whole = std::floor(secs);
    if (whole >= 18446744073709551616.0) return std::nullopt;  // 2^64
    double frac = secs - whole;  // exact
    double ns = std::nearbyint(frac * 1e9);  // round half to even
    Duration d{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(ns)};
    // Rounding can reach a full second: 2.9999999999 gives 1e9 ns, carried as 3 s and 0 ns.
    if (d.nanos >= 1'000'000'000u) {
        if (d.secs == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        d.secs += 1;
        d.nanos -= 1'000'000'000u;
    }
    return d;
}

std::chrono::nanoseconds Duration::as_nanos() const {
    constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600;  // a century: no wait lasts longer
    std::uint64_t s = secs > kCap ? kCap : secs;
    return std::chrono::seconds(static_cast<std::int64_t>(s)) + std::chrono::nanoseconds(nanos);
}

}  // namespace velmora

namespace velmora::time_util {

bool wait_in_one_piece(Deadline deadline, const WaitStep& step) {
    using steady = std::chrono::steady_clock;
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(1);
    while (true) {
        auto slice = kLongest;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - steady::now());
            // A deadline already passed still gets one zero slice, so the step looks once before
            // the wait fails.
            slice = left < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : std::min(left, kLongest);
        }
        if (step(slice)) return true;
        // Checked only after the step, so a step that succeeds at the deadline still counts as
        // done.
        if (deadline && steady::now() >= *deadline) return false;
    }
}

}  // namespace velmora::time_util
