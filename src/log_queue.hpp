// How a formatted line reaches standard error (log_queue.cpp): an I/O thread's through its ring,
// any other thread's written by itself or queued for the writer thread, as logging.hpp describes.
// The line's own text is log_line.hpp's.
#pragma once

#include <string_view>

#include "logging.hpp"

namespace velmora::log {

// Once, as the logger is installed: with standard error closed at start-up (`stderr_closed`, or
// fd 2 not open) every line goes nowhere for the life of the process. Registers the fork handlers
// and the drain at exit.
void install_queue(bool stderr_closed);

// True when nothing is ever written: lines need not be formatted.
bool writes_nowhere() noexcept;

// Marks the calling thread as an I/O thread that puts its lines in `ring` (none: they are dropped
// and counted).
void use_ring(LineRing* ring) noexcept;

// Hands one whole line over: on an I/O thread into its ring, without a lock or a wait; on any
// other thread written at once, or queued and waited for within a bound (through the wait hook).
void write_line(Level level, std::string_view line);

}  // namespace velmora::log
