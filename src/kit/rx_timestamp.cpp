// Kernel receive timestamps (rx_timestamp.hpp).
#include "kit/rx_timestamp.hpp"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace velmora::net {

std::error_code enable_rx_timestamps(int fd) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0)
        return std::error_code(errno, std::system_category());
    return {};
}

std::optional<std::chrono::nanoseconds> kernel_rx_time(const msghdr& msg) {
    // Truncated control data may have lost or cut the timestamp record, so nothing is trusted.
    if (msg.msg_flags & MSG_CTRUNC) return std::nullopt;
    for (const cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&msg)); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
        // A record too short to hold a timeval is skipped.
        if (c->cmsg_len < CMSG_LEN(sizeof(timeval))) continue;
        timeval tv;
        // Copied out because CMSG_DATA need not be aligned for timeval.
        std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
        if (tv.tv_sec < 0 || tv.tv_usec < 0) continue;
        // Example: tv_sec 2 and tv_usec 500 give 2000500000 ns.
        return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    }
    return std::nullopt;
}

}  // namespace velmora::net
