// The receiving side of the Stream Motion I/O thread's socket (rx_socket.hpp).
#include "stmo/rx_socket.hpp"

#include <algorithm>
#include <cerrno>

#include "kit/time_util.hpp"
#include "log/logging.hpp"
#include "stmo/runner.hpp"

namespace velmora::stmo {

// Points the one iovec at the whole receive buffer and the control data at its own buffer; when
// the kernel refuses timestamps, timestamps_ stays false.
void RxSocket::enable_timestamps() {
    iov_ = iovec{buf_.data(), buf_.size()};
    msg_.msg_iov = &iov_;
    msg_.msg_iovlen = 1;
    msg_.msg_control = control_.data();
    if (auto ec = net::enable_rx_timestamps(fd_)) {
        VLOG_DEBUG(kDriverTarget, "STMO kernel rx timestamps unavailable", log::display("error", ec.message()));
    } else {
        timestamps_ = true;
    }
}

RxSocket::Read RxSocket::next() {
    while (true) {
        // Reset on every call because recvmsg overwrites it with the control length it received; 0
        // asks for no control data.
        msg_.msg_controllen = timestamps_ ? control_.size() : 0;
        msg_.msg_flags = 0;
        const ssize_t n = ::recvmsg(fd_, &msg_, MSG_DONTWAIT);
        if (n >= 0) return Read{std::span<const std::uint8_t>(buf_.data(), static_cast<std::size_t>(n)), 0};
        const int err = errno;
        // EINTR retries; EWOULDBLOCK is reported as EAGAIN, so callers test one value.
        if (err != EINTR) return Read{{}, err == EWOULDBLOCK ? EAGAIN : err};
    }
}

std::chrono::steady_clock::time_point RxSocket::received_at() const {
    const auto now = std::chrono::steady_clock::now();
    const auto at = timestamps_ ? net::kernel_rx_time(msg_) : std::nullopt;
    // Maps the kernel stamp onto the steady clock by its age: a stamp 2 ms old gives now minus 2
    // ms, and a negative age counts as zero.
    return at ? now - std::max(time_util::host_now() - *at, std::chrono::nanoseconds::zero()) : now;
}

}  // namespace velmora::stmo
