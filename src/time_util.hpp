#pragma once

#include <chrono>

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

}  // namespace velmora::time_util
