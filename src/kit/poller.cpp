/*
 * Wraps epoll with an eventfd-based Waker so that other threads can interrupt a sleeping I/O
 * thread. Poller::open must succeed before attach_waker, add, modify, remove or wait, since they
 * all use the epoll descriptor it creates. attach_waker registers the waker under kWakerToken.
 * wait then drains a triggered waker, drops its entry and reports it through `woken`. Waker::arm
 * and wake_if_armed pair sequentially consistent fences, so a handed-over job is either seen by
 * the sleeper's last look or triggers the eventfd.
 */
#include "kit/poller.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

std::shared_ptr<Waker> Waker::create(std::error_code& ec) {
    // Non-blocking, so a saturated counter makes write fail with EAGAIN, and drain's read stops
    // with EAGAIN once the counter is zero.
    net::Fd fd = net::Fd::open([] { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    if (!fd.valid()) {
        ec = std::error_code(errno, std::system_category());
        return nullptr;
    }
    return std::shared_ptr<Waker>(new Waker(std::move(fd)));
}

std::error_code Waker::wake() const {
    std::uint64_t one = 1;
    while (true) {
        ssize_t r = ::write(fd_.get(), &one, sizeof one);
        if (r == static_cast<ssize_t>(sizeof one)) return {};
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return {};  // counter saturated: a wake is pending anyway
        // A short write sets no errno, so it is reported as EIO.
        return std::error_code(r < 0 ? errno : EIO, std::system_category());
    }
}

void Waker::arm() {
    armed_.store(true, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the flag before the last look for work
}

std::error_code Waker::wake_if_armed(bool& woke) {
    std::atomic_thread_fence(std::memory_order_seq_cst);  // the handed-over work before the flag
    // The relaxed load skips the exchange for an unarmed waker; the exchange lets only one of
    // several concurrent callers see true, so the eventfd is written once per arm().
    woke = armed_.load(std::memory_order_relaxed) && armed_.exchange(false, std::memory_order_seq_cst);
    return woke ? wake() : std::error_code{};
}

void Waker::drain() const {
    std::uint64_t v;
    // Each eventfd read returns the whole counter and resets it to zero, so this normally reads
    // once and then stops on EAGAIN.
    while (::read(fd_.get(), &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

std::error_code Poller::open() {
    epfd_ = net::Fd::open([] { return ::epoll_create1(EPOLL_CLOEXEC); });
    if (!epfd_.valid()) return std::error_code(errno, std::system_category());
    return {};
}

std::error_code Poller::attach_waker(SharedWaker& out) {
    std::error_code ec;
    auto w = Waker::create(ec);
    if (!w) return ec;
    // waker_ is set only after registration succeeds; on failure the new Waker is dropped with
    // `w`.
    ec = add(w->fd(), kWakerToken, EPOLLIN);
    if (ec) return ec;
    waker_ = w;
    out = w;
    return {};
}

std::error_code Poller::add(int fd, std::uint64_t token, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    // The token comes back in data.u64 from wait(); kWakerToken is reserved, since wait() treats
    // it as the waker.
    if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return std::error_code(errno, std::system_category());
    return {};
}

std::error_code Poller::modify(int fd, std::uint64_t token, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    if (::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) return std::error_code(errno, std::system_category());
    return {};
}

std::error_code Poller::remove(int fd) {
    if (::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr) != 0) return std::error_code(errno, std::system_category());
    return {};
}

int Poller::wait(epoll_event* events, int max_events, std::optional<std::chrono::milliseconds> timeout, bool& woken,
                 std::error_code& ec) {
    using clock = std::chrono::steady_clock;
    woken = false;
    // The deadline is fixed once, so a retry after EINTR waits only the time left.
    auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();
    while (true) {
        int ms = -1;
        if (timeout) {
            // Rounded up: a wait shorter than a millisecond sleeps one, never none.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            // Example: a 5 ms timeout interrupted after 3.2 ms retries with ceil(1.8 ms) = 2 ms; a
            // passed deadline polls with 0.
            ms = left < 0 ? 0 : static_cast<int>(left);
        }
        int n = ::epoll_wait(epfd_.get(), events, max_events, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = std::error_code(errno, std::system_category());
            return -1;
        }
        int out = 0;
        for (int i = 0; i < n; ++i) {
            // The waker's entry is removed by shifting later events down in order: n = 3 with the
            // waker at index 1 returns 2, with events[1] taken from events[2].
            if (events[i].data.u64 == kWakerToken) {
                woken = true;
                // Draining zeroes the counter, so level-triggered epoll stops reporting the waker.
                if (waker_) waker_->drain();
                continue;
            }
            events[out++] = events[i];
        }
        // A return of 0 covers both a time-out and a wake-only return; `woken` tells them apart.
        return out;
    }
}

}  // namespace velmora
