/*
 * Blocking-socket helpers over POSIX calls, each returning 0 or an errno value rather than
 * throwing. poll_ms_until turns a deadline into a poll timeout. wait_fd polls one descriptor in
 * slices handed to it by the caller's BlockingWait. connect_until builds on wait_fd and
 * socket_error to give a connect with a deadline. The remaining functions wrap setsockopt for
 * timeouts, Nagle, keep-alive, address reuse, buffer size and abortive close.
 */
#include "kit/socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <limits>

namespace velmora::net {

using steady = std::chrono::steady_clock;

int poll_ms_until(SteadyDeadline deadline) {
    // An empty deadline means no limit, and -1 is poll's infinite wait.
    if (!deadline) return -1;
    // Rounded up, so 0.3 ms left polls 1 ms rather than 0, which would spin.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady::now()).count();
    if (left <= 0) return 0;
    return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

int wait_fd(int fd, short events, SteadyDeadline deadline, const time_util::BlockingWait& wait) {
    // Stays ETIMEDOUT when the wait ends without the callback ever returning true.
    int result = ETIMEDOUT;
    wait(deadline, [&](std::chrono::nanoseconds slice) {
        pollfd p{fd, events, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
        const int r = ::poll(&p, 1, ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms));
        // poll also reports error and hang-up conditions as readiness, so 0 here only means the
        // descriptor changed state; connect_until then reads SO_ERROR.
        if (r > 0) {
            result = 0;
            return true;
        }
        if (r < 0 && errno != EINTR) {
            result = errno;
            return true;
        }
        return false;  // time-out or signal: the wait decides whether to go on
    });
    return result;
}

int socket_error(int fd) {
    int err = 0;
    socklen_t el = sizeof err;
    // Reading SO_ERROR also clears the pending error.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return errno;
    return err;
}

int connect_start(int fd, const sockaddr_storage& sa, socklen_t len) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0) return 0;
    // An interrupted connect still goes on in the kernel, so it is treated like EINPROGRESS; its
    // outcome shows later as writability and SO_ERROR.
    if (errno == EINPROGRESS || errno == EINTR) return 0;
    return errno;
}

int connect_until(int fd, const sockaddr_storage& sa, socklen_t len, SteadyDeadline deadline,
                  const time_util::BlockingWait& wait) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    // Non-blocking only for this call: Restore puts the original flags back on every return path.
    const bool was_blocking = (flags & O_NONBLOCK) == 0;
    if (was_blocking && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    struct Restore {
        int fd, flags;
        bool on;
        ~Restore() {
            if (on) (void)::fcntl(fd, F_SETFL, flags);
        }
    } restore{fd, flags, was_blocking};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0) return 0;
    // An interrupted or non-blocking connect goes on in the kernel: wait for its outcome.
    if (errno != EINTR && errno != EINPROGRESS) return errno;
    if (int err = wait_fd(fd, POLLOUT, deadline, wait); err != 0) return err;
    // Writability only says the attempt ended; SO_ERROR gives 0 on success or a value such as
    // ECONNREFUSED.
    return socket_error(fd);
}

int set_timeouts(int fd, std::chrono::nanoseconds timeout) {
    // A zero timeval would mean no timeout to the kernel, so non-positive values are refused.
    if (timeout.count() <= 0) return EINVAL;
    timeval tv{};
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    constexpr auto kMaxSecs = static_cast<long long>(std::numeric_limits<time_t>::max());
    tv.tv_sec = static_cast<time_t>(secs.count() > kMaxSecs ? kMaxSecs : secs.count());
    // Example: 1.5 s gives tv_sec 1 and tv_usec 500000.
    tv.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs).count());
    // A sub-microsecond timeout such as 500 ns would truncate to zero, meaning forever, so it
    // becomes 1 µs.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno;
    return 0;
}

int set_nodelay(int fd) {
    int one = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : errno;
}

int set_keepalive(int fd, DeadPeerBound bound) {
    int one = 1;
    const unsigned user_timeout_ms =
        static_cast<unsigned>(bound.idle_secs + bound.interval_secs * bound.probes) * 1000u;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return errno;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &bound.idle_secs, sizeof bound.idle_secs) != 0) return errno;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &bound.interval_secs, sizeof bound.interval_secs) != 0)
        return errno;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &bound.probes, sizeof bound.probes) != 0) return errno;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms) != 0)
        return errno;
    return 0;
}

int set_reuse_addr(int fd) {
    int one = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : errno;
}

int set_receive_buffer(int fd, int bytes) {
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 ? 0 : errno;
}

int set_reset_on_close(int fd, bool on) {
    // Lingering on with a zero time makes close discard unsent data and send a reset instead of a
    // normal shutdown.
    const linger l{.l_onoff = on ? 1 : 0, .l_linger = 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : errno;
}

void close_abortively(Fd& fd) {
    (void)set_reset_on_close(fd.get(), true);
    fd.reset();
}

}  // namespace velmora::net
