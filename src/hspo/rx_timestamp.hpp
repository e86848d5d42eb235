// Kernel receive timestamps for the broker's UDP socket: SO_TIMESTAMP is asked for once, and
// each received message's control data is searched for the SCM_TIMESTAMP record. The twin of
// the receive loop in hspo/broker.cpp.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <system_error>

namespace velmora::hspo {

// Room for the control data of one received message.
inline constexpr std::size_t kControlSize = 256;

// Asks the kernel to stamp every received datagram; the error when it refuses.
std::error_code enable_rx_timestamps(int fd);

// The kernel receive time (since the Unix epoch) carried by a received message, or nothing when
// the control data was truncated or holds no valid SCM_TIMESTAMP. Cycle path: no allocation.
std::optional<std::chrono::nanoseconds> kernel_rx_time(const msghdr& msg);

}  // namespace velmora::hspo
