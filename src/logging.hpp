// Process-wide structured logging to standard error.
//
// Every event has a level, a target (the emitting module's path, e.g. "velmora::rmi::driver"),
// a fixed message and named fields. A disabled event costs one relaxed atomic load and a
// comparison; fields are rendered only when the event passes the filter. Each line is built in
// a per-thread buffer and written with a single write(2), so lines from different threads never
// interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora::log {

// Ordered from most to least verbose; Off lets nothing through.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

namespace detail {
extern std::atomic<std::uint8_t> g_min_level;  // events at or above this level pass
}

inline bool enabled(Level level) {
    return static_cast<std::uint8_t>(level) >= detail::g_min_level.load(std::memory_order_relaxed) &&
           level != Level::Off;
}

// A named field. `display` fields are written as they are, except that line breaks, control
// characters and bytes that are not UTF-8 are escaped, so one event is always one line; `debug`
// fields (plain text values, and every text that came from the network) are quoted with
// backslash escapes.
struct Field {
    std::string_view name;
    std::string value;
};

inline Field display(std::string_view name, std::string_view value) { return {name, std::string(value)}; }
inline Field display(std::string_view name, const char* value) { return {name, std::string(value)}; }
inline Field display(std::string_view name, const std::string& value) { return {name, value}; }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
Field display(std::string_view name, T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return {name, value ? "true" : "false"};
    } else {
        return {name, std::to_string(value)};
    }
}
// Debug form of a text: "..." with escapes.
Field debug(std::string_view name, std::string_view text);
std::string quote(std::string_view text);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// Reads the initial level from VELMORA_LOG and NO_COLOR and installs the logger once per
// process. Later calls change nothing.
void setup_from_env();

// Parses a single level word ("trace" ... "off"); anything else gives Warn.
Level parse_level(std::string_view text);

// Raises verbosity to the more verbose of the current and the requested level; returns the
// effective level. Without an installed logger the request is returned unchanged.
Level raise_level(Level requested);
Level current_level();

}  // namespace velmora::log

// VLOG(velmora::log::Level::Info, "velmora::rmi::driver", "RmiDriver connected", velmora::log::display("addr", a));
#define VLOG(level, target, message, ...)                                          \
    do {                                                                           \
        if (::velmora::log::enabled(level)) {                                      \
            ::velmora::log::emit(level, target, message, {__VA_ARGS__});           \
        }                                                                          \
    } while (0)
#define VLOG_TRACE(target, message, ...) VLOG(::velmora::log::Level::Trace, target, message, __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) VLOG(::velmora::log::Level::Debug, target, message, __VA_ARGS__)
#define VLOG_INFO(target, message, ...) VLOG(::velmora::log::Level::Info, target, message, __VA_ARGS__)
#define VLOG_WARN(target, message, ...) VLOG(::velmora::log::Level::Warn, target, message, __VA_ARGS__)
#define VLOG_ERROR(target, message, ...) VLOG(::velmora::log::Level::Error, target, message, __VA_ARGS__)
