// The receiving side of the Stream Motion I/O thread's connected socket (runner.cpp): one datagram
// at a time into a member buffer, with the time it reached this host, by the kernel's receive
// stamp. Owned by the one I/O thread; every call runs on the cycle path (no allocation, no lock).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "kit/rx_timestamp.hpp"
#include "stmo/proto/codec.hpp"

namespace velmora::stmo {

class RxSocket {
public:
    // `fd` (connected, non-blocking) outlives this.
    explicit RxSocket(int fd) : fd_(fd) {}
    RxSocket(const RxSocket&) = delete;
    RxSocket& operator=(const RxSocket&) = delete;

    // Asks for the kernel's receive stamps (a DEBUG line when the system gives none: arrival
    // times are then taken when read). Once, before the first read.
    void enable_timestamps();

    struct Read {
        std::span<const std::uint8_t> datagram;  // valid until the next read
        int error = 0;                           // the socket's error (none waits: EAGAIN)
    };
    // The next datagram waiting, or the error the socket gives instead.
    Read next();

    // When the datagram last read reached this host, on the monotonic clock. One that waited in
    // the socket (the process was paused, the thread was busy) is as old as it is: the kernel's
    // stamp (wall clock) is read as an age now, so that a step of the wall clock moves no arrival
    // time; a stamp ahead of the clock counts as just received.
    std::chrono::steady_clock::time_point received_at() const;

private:
    int fd_;
    std::array<std::uint8_t, proto::kRecvBufferSize> buf_{};
    iovec iov_{};
    alignas(cmsghdr) std::array<std::uint8_t, net::kControlSize> control_{};
    msghdr msg_{};
    bool timestamps_ = false;
};

}  // namespace velmora::stmo
