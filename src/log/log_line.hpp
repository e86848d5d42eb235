// How the logger (logging.hpp) writes an event as one line of text (log_line.cpp): the fields an
// event carries, the line, and the level word the logger reads. The queue that takes the line to
// standard error is log_queue.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/escape.hpp"
#include "log/level.hpp"

namespace velmora::log {

// A floating-point value as Python's repr() writes it, from the value's own shortest digits.
std::string float_repr(float value);
std::string float_repr(double value);

// A named field. `display` fields are written as they are, except that line breaks, control
// characters and bytes that are not UTF-8 are escaped, so one event is always one line; `debug`
// fields (plain text values, and every text that came from the network) are quoted with
// backslash escapes. Numbers print as Python prints them: integers as integers, floating-point
// values through float_repr (0.5, 2.0, 1e-07).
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
    } else if constexpr (std::is_floating_point_v<T>) {
        return {name, float_repr(static_cast<std::conditional_t<std::is_same_v<T, float>, float, double>>(value))};
    } else {
        return {name, std::to_string(value)};
    }
}
// Debug form of a text: "..." with escapes (the kit's escape::quote).
Field debug(std::string_view name, std::string_view text);
using escape::quote;

// Colours on or off for every line formatted after it; set once, before the first line.
void set_color(bool on);

// Appends the event's line to `line`: timestamp, level, target, message, the fields, then
// `suppressed` as a field when not zero, and the line break. Takes no lock (the timestamp is
// worked out without the C library's time-zone lock); may run on the cycle path, allocating only
// when `line` has no room.
void format_line(std::string& line, Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields, std::uint64_t suppressed);

// Parses a single level word ("trace" ... "off"); anything else gives Warn.
Level parse_level(std::string_view text);

}  // namespace velmora::log
