// Kernel receive timestamps for UDP sockets: SO_TIMESTAMP is asked for once, and each received
// message's control data is searched for the SCM_TIMESTAMP record. The time a datagram reached
// this host, not when a thread got round to reading it (the HSPO broker's stream clocks and the
// Stream Motion thread's judgement of a live stream both need the former).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <system_error>

namespace velmora::net {

// Room for the control data of one received message.
inline constexpr std::size_t kControlSize = 256;

// Asks the kernel to stamp every received datagram; the error when it refuses.
std::error_code enable_rx_timestamps(int fd);

// The kernel receive time (since the Unix epoch) carried by a received message, or nothing when
// the control data was truncated or holds no valid SCM_TIMESTAMP. Cycle path: no allocation.
std::optional<std::chrono::nanoseconds> kernel_rx_time(const msghdr& msg);

}  // namespace velmora::net
