// Every descriptor velmora opens (sockets, epoll instances, eventfd wakers) is made and closed
// here, through Fd, and writing a whole buffer to a blocking socket.
//
// - Numbers 0, 1 and 2 are never taken: a program that closed its standard streams would
//   otherwise have velmora's socket answer to them, and its own writes (and velmora's log lines,
//   written to fd 2 as it is) would go to a robot. A descriptor the kernel hands out below 3 is
//   moved above.
// - A forked child closes its copies of every open one at the fork (before fork() returns in
//   the child), so a connection the parent ends, or an address it binds again, is never held by
//   a child. The Fd objects the child inherited then hold numbers that are no longer theirs
//   (they may be handed out again to anyone): they never close or use them. The parent's own
//   descriptors are untouched.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <type_traits>

#include "kit/fork.hpp"

namespace velmora::net {

class Fd {
public:
    Fd() = default;
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_), birth_(o.birth_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            birth_ = o.birth_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    // A descriptor from `make` (a call returning a new descriptor, or -1 with errno set), moved
    // above 2 when the kernel gave a lower number and kept in the list a forked child closes.
    // Invalid, with errno set, when either step failed. Not for the cycle path.
    template <typename Make>
    static Fd open(Make&& make) {
        struct Call {
            static int run(void* f) { return (*static_cast<std::remove_reference_t<Make>*>(f))(); }
        };
        return Fd(adopt(&Call::run, &make));
    }
    // socket(2) with SOCK_CLOEXEC added to `type`.
    static Fd socket(int family, int type, int protocol = 0) {
        return open([&] { return ::socket(family, type | SOCK_CLOEXEC, protocol); });
    }

    // The descriptor, or -1 in a process forked since it was opened (that process closed its
    // copy at the fork). One relaxed load: may run on the cycle path.
    int get() const noexcept { return birth_.inherited() ? -1 : fd_; }
    bool valid() const noexcept { return get() >= 0; }
    // Closes it (a forked child's inherited number is only forgotten).
    void reset() noexcept;

private:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    // Runs make(arg) while no fork can happen, then moves the result above 2 and lists it.
    static int adopt(int (*make)(void*), void* arg) noexcept;

    int fd_ = -1;
    fork::Birth birth_;
};

// Sends all of `data` on a blocking socket (no SIGPIPE), retrying interrupted calls.
// Returns 0, an errno value, or -1 when the socket accepted nothing (write zero).
inline int write_all(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return -1;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace velmora::net
