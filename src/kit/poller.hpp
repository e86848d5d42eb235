// The event poller every I/O thread waits on: epoll for its sockets plus an eventfd waker that
// other threads trigger. The waker is shared: its descriptor closes only when the last holder
// drops it, so waking a thread that has already ended is harmless.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "kit/fd.hpp"

namespace velmora {

class Waker {
public:
    static std::shared_ptr<Waker> create(std::error_code& ec);
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    int fd() const { return fd_.get(); }
    // Triggers the waker; the error when the kernel refused it.
    std::error_code wake() const;
    // Clears a pending wake.
    void drain() const;

    // Wakes that cost nothing while the woken thread is busy. The thread calls arm() before it
    // looks for work a last time and sleeps, and disarm() when the wait returns; other threads
    // hand work over first and then call wake_if_armed(), which writes the eventfd only for an
    // armed thread (once per sleep). Work handed over before arm() is seen by that last look.
    void arm();
    void disarm() { armed_.store(false, std::memory_order_relaxed); }
    // `woke` tells whether the eventfd was written.
    std::error_code wake_if_armed(bool& woke);

private:
    explicit Waker(net::Fd fd) : fd_(std::move(fd)) {}
    net::Fd fd_;
    std::atomic<bool> armed_{false};
};

using SharedWaker = std::shared_ptr<Waker>;

class Poller {
public:
    static constexpr std::uint64_t kWakerToken = ~std::uint64_t{0};

    Poller() = default;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Creates the epoll instance. Separate from the waker so callers can report each failure.
    std::error_code open();
    // Creates the waker and registers it.
    std::error_code attach_waker(SharedWaker& out);

    std::error_code add(int fd, std::uint64_t token, std::uint32_t events);
    std::error_code modify(int fd, std::uint64_t token, std::uint32_t events);
    std::error_code remove(int fd);

    // Waits up to `timeout` (nullopt: no limit) for events. An interrupted wait is retried with
    // the time left. A wake is drained and reported through `woken`; the waker's event is not
    // returned among `events`. Returns the number of events written, or -1 with `ec` set.
    int wait(epoll_event* events, int max_events, std::optional<std::chrono::milliseconds> timeout, bool& woken,
             std::error_code& ec);

private:
    net::Fd epfd_;
    SharedWaker waker_;
};

}  // namespace velmora
