// Socket helpers shared by every driver: connect with a deadline, time-outs, no-delay, and a
// bounded read of one reply. Every call retries interrupted system calls. Each returns 0 or an
// errno value (ETIMEDOUT when a deadline passes). Not for an I/O thread's cycle path.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "kit/fd.hpp"
#include "kit/time_util.hpp"

namespace velmora::net {

using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Connects `fd` (blocking or not) to `sa`, waiting for the outcome through `wait` until
// `deadline` (none: as long as the kernel takes); ETIMEDOUT when the deadline passes first, also
// against a peer whose accept queue is full. The socket is non-blocking during the connect, so
// the deadline holds for a blocking socket too; its blocking mode is restored afterwards.
int connect_until(int fd, const sockaddr_storage& sa, socklen_t len, SteadyDeadline deadline,
                  const time_util::BlockingWait& wait = time_util::wait_in_one_piece);

// Starts a connect on a non-blocking socket: 0 when it completed or is in progress.
int connect_start(int fd, const sockaddr_storage& sa, socklen_t len);

// The pending error of a socket (SO_ERROR), or the errno of reading it.
int socket_error(int fd);

// SO_SNDTIMEO and SO_RCVTIMEO; a zero duration is EINVAL.
int set_timeouts(int fd, std::chrono::nanoseconds timeout);

int set_nodelay(int fd);

// How long a TCP connection may go without a sign of its peer before the kernel ends it: idle
// this long, a keepalive probe every interval, the connection reset after `probes` unanswered
// ones. The same bound holds for bytes sent and never acknowledged (TCP_USER_TIMEOUT), so a
// pulled cable ends the connection whether a request was in flight or not.
struct DeadPeerBound {
    int idle_secs = 2;
    int interval_secs = 1;
    int probes = 3;
};
inline constexpr DeadPeerBound kDeadPeerBound{};

// SO_KEEPALIVE with `bound`'s timings, and TCP_USER_TIMEOUT at idle + interval x probes.
int set_keepalive(int fd, DeadPeerBound bound = kDeadPeerBound);

// SO_REUSEADDR on.
int set_reuse_addr(int fd);

// SO_RCVBUF: asks for `bytes` of receive buffer; the kernel caps the request.
int set_receive_buffer(int fd, int bytes);

// SO_LINGER with a zero time-out (`on`), or the default. While it is on, the last close of the
// socket resets the connection: the kernel discards every byte it still holds to send, so none of
// them reaches the peer after that close, whenever the peer reads again. What the peer has
// received stays received. On from the moment a connection's socket exists, it also covers the
// close the kernel makes when the process ends without closing it (SIGKILL, os._exit, a crash, an
// exit that leaves an I/O thread running). A forked child's close of its copy (kit/fd.hpp) is
// never the last one while the parent holds the socket. Turn it off before an orderly end.
int set_reset_on_close(int fd, bool on);

// Closes a TCP connection with a reset (set_reset_on_close, then close).
void close_abortively(Fd& fd);

// Waits until `fd` has `events` (POLLIN/POLLOUT) or `deadline` passes: 0 ready, ETIMEDOUT, or
// an errno value. Each slice of `wait` is one poll(2).
int wait_fd(int fd, short events, SteadyDeadline deadline,
            const time_util::BlockingWait& wait = time_util::wait_in_one_piece);

// Milliseconds left until `deadline` for poll(2): -1 without one, 0 when passed, rounded up.
int poll_ms_until(SteadyDeadline deadline);

}  // namespace velmora::net
