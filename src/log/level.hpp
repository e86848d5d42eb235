// The level of a log event (logging.hpp filters on it, log_line.hpp writes and reads its word).
#pragma once

#include <cstdint>

namespace velmora::log {

// Ordered from most to least verbose; Off lets nothing through.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

}  // namespace velmora::log
