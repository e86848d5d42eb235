// How the logger (logging.hpp) writes an event as one line of text (log_line.cpp); the queue that
// takes the line to standard error is log_queue.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "logging.hpp"

namespace velmora::log {

// Colours on or off for every line formatted after it; set once, before the first line.
void set_color(bool on);

// Appends the event's line to `line`: timestamp, level, target, message, the fields, then
// `suppressed` as a field when not zero, and the line break. Takes no lock (the timestamp is
// worked out without the C library's time-zone lock); may run on the cycle path, allocating only
// when `line` has no room.
void format_line(std::string& line, Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields, std::uint64_t suppressed);

}  // namespace velmora::log
