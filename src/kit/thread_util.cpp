#include "kit/thread_util.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "kit/channel.hpp"
#include "kit/escape.hpp"

namespace velmora::thread_util {

std::string ThreadConfig::configure_this_thread() const {
    if (priority != 0) {
        if (priority < 1 || priority > 99)
            return "Invalid thread priority " + std::to_string(priority) + ": expected 0 or 1 to 99";
        sched_param param{};
        param.sched_priority = priority;
        int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        if (rc != 0) return std::string("Failed to set SCHED_FIFO priority: ") + std::strerror(rc);
    }
    if (cpu_affinity) {
        if (*cpu_affinity >= CPU_SETSIZE) return "Invalid CPU index " + std::to_string(*cpu_affinity);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<int>(*cpu_affinity), &set);
        int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        if (rc != 0) return std::string("Failed to set CPU affinity: ") + std::strerror(rc);
    }
    return {};
}

namespace {

std::atomic<const IoThreadHooks*> g_hooks{nullptr};

const IoThreadHooks* hooks() { return g_hooks.load(std::memory_order_acquire); }

}  // namespace

void set_io_thread_hooks(const IoThreadHooks* hooks) noexcept { g_hooks.store(hooks, std::memory_order_release); }

void ThreadConfig::configure_this_thread_print_failure() const {
    std::string err = configure_this_thread();
    if (!err.empty()) {
        if (const IoThreadHooks* h = hooks()) h->configure_failed(err);
    }
}

std::string GeneralThreadError::display() const {
    switch (kind) {
        case GeneralThreadErrorKind::Io: return "IO error: " + io.message();
        case GeneralThreadErrorKind::FailedToCreatePoll: return "Failed to create poll instance";
        case GeneralThreadErrorKind::FailedSocketBinding: return "Failed to bind socket";
        case GeneralThreadErrorKind::FailedSocketRegistry: return "Failed to register socket";
        case GeneralThreadErrorKind::FailedWakerCreation: return "Failed to create waker";
        case GeneralThreadErrorKind::ChannelSend: return "Failed to send on the internal channel";
        case GeneralThreadErrorKind::ChannelRecv:
            return "Failed to receive on the internal channel: receiving on a closed channel";
        case GeneralThreadErrorKind::Custom: return "Custom error: NoCustomError";
    }
    return {};
}

std::string GeneralThreadError::debug() const {
    switch (kind) {
        case GeneralThreadErrorKind::Io:
            return "Io(Os { code: " + std::to_string(io.value()) + ", message: " + escape::quote(io.message()) + " })";
        case GeneralThreadErrorKind::FailedToCreatePoll: return "FailedToCreatePoll";
        case GeneralThreadErrorKind::FailedSocketBinding: return "FailedSocketBinding";
        case GeneralThreadErrorKind::FailedSocketRegistry: return "FailedSocketRegistry";
        case GeneralThreadErrorKind::FailedWakerCreation: return "FailedWakerCreation";
        case GeneralThreadErrorKind::ChannelSend: return "ChannelSend";
        case GeneralThreadErrorKind::ChannelRecv: return "ChannelRecv(Disconnected)";
        case GeneralThreadErrorKind::Custom: return "Custom(NoCustomError)";
    }
    return {};
}

std::thread spawn_io_thread(const std::string& name, std::function<void()> body) {
    // Started here, not by the I/O thread's own first line: the log writer stays while it runs.
    const IoThreadHooks* h = hooks();
    void* token = h != nullptr ? h->starting() : nullptr;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);  // the new thread inherits the blocked mask
    std::string kernel_name = name.substr(0, 15);
    std::thread t;
    try {
        t = std::thread([name, kernel_name, h, token, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), kernel_name.c_str());
            if (h != nullptr) h->begun(token);  // its log lines never wait
            // A failing thread body ends the thread with one log line; the owner joins it normally.
            try {
                body();
            } catch (const std::exception& e) {
                if (h != nullptr) h->body_failed(name, e.what());
            } catch (...) {
                if (h != nullptr) h->body_failed(name, nullptr);
            }
            body = nullptr;  // what it holds ends while its lines still go out
            if (h != nullptr) h->ended(token);
        });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (h != nullptr) h->ended(token);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

std::optional<StartedIoThread> start_io_thread(const std::string& name,
                                               std::function<void(const WakerHandOver& hand_over)> body) {
    auto [tx, rx] = Channel<SharedWaker>::make_bounded(1);
    std::thread thread = spawn_io_thread(name, [body = std::move(body), tx = std::move(tx)]() mutable {
        WakerHandOver hand_over = [&tx](SharedWaker waker) {
            bool ok = tx.send(std::move(waker)) == SendStatus::Ok;
            tx.reset();
            return ok;
        };
        body(hand_over);
        tx.reset();  // a body that never handed over: the starter sees the channel closed
    });
    SharedWaker waker;
    while (true) {
        RecvStatus st = rx.recv_timeout(waker, std::chrono::hours(1));
        if (st == RecvStatus::Ok) return StartedIoThread{std::move(thread), std::move(waker)};
        if (st == RecvStatus::Disconnected) {
            thread.detach();
            return std::nullopt;
        }
    }
}

namespace {

// The threads stop_threads_at_exit stops. Never destroyed: it is used at the very end of the
// process, after static destructors may have run. A forked child starts a list of its own (its
// lock may have been held by a thread of the parent) and abandons the parent's.
struct ExitStops {
    std::mutex m;
    std::vector<std::pair<std::weak_ptr<void>, SharedWaker>> entries;
};
std::atomic<ExitStops*> g_exit_stops{nullptr};

void renew_exit_stops() { g_exit_stops.store(new ExitStops(), std::memory_order_release); }

[[maybe_unused]] const bool g_exit_stops_ready = [] {
    renew_exit_stops();
    fork::at_fork_child(&renew_exit_stops);
    return true;
}();

ExitStops& exit_stops() { return *g_exit_stops.load(std::memory_order_acquire); }

}  // namespace

ThreadHandle ThreadHandle::create() {
    ThreadHandle h;
    h.flags_ = std::make_shared<Flags>();
    h.owner_ = true;
    return h;
}

ThreadHandle ThreadHandle::to_pass_in() const {
    ThreadHandle h;
    h.flags_ = flags_;
    {
        std::lock_guard lock(flags_->m);
        ++flags_->workers;
    }
    h.waker_ = waker_;
    h.owner_ = false;
    return h;
}

ThreadHandle::ThreadHandle(ThreadHandle&& o) noexcept
    : flags_(std::move(o.flags_)),
      waker_(std::move(o.waker_)),
      owner_(o.owner_),
      exit_stop_(o.exit_stop_) {
    o.owner_ = false;
    o.exit_stop_ = false;
}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& o) noexcept {
    if (this != &o) {
        if (inherited()) abandon_inherited();
        else if (owner_) stop_and_join();
        else release_worker();
        flags_ = std::move(o.flags_);
        waker_ = std::move(o.waker_);
        owner_ = o.owner_;
        exit_stop_ = o.exit_stop_;
        o.owner_ = false;
        o.exit_stop_ = false;
    }
    return *this;
}

ThreadHandle::~ThreadHandle() {
    if (inherited()) abandon_inherited();
    else if (owner_) stop_and_join();
    else release_worker();
}

void ThreadHandle::abandon_inherited() {
    // The flags hold the join handle of a thread that is not in this process (destroying it
    // would end the process) and a lock and condition its threads may have held or waited on.
    fork::abandon(std::move(flags_));
    flags_.reset();
    waker_.reset();  // its eventfd was closed here at the fork (kit/fd.hpp)
    owner_ = false;
    exit_stop_ = false;  // the child's exit list never held it
}

void ThreadHandle::release_worker() {
    if (!flags_) return;
    {
        std::lock_guard lock(flags_->m);
        --flags_->workers;
    }
    flags_->released.notify_all();
}

std::error_code ThreadHandle::wake_if_asleep(bool& woke) const {
    woke = false;
    if (!waker_ || inherited()) return {};  // the parent's thread's eventfd, closed here at the fork
    return waker_->wake_if_armed(woke);
}

std::error_code ThreadHandle::wake() const {
    if (!waker_ || inherited()) return {};
    return waker_->wake();
}

void ThreadHandle::stop_at_exit() {
    if (!owner_ || !flags_ || exit_stop_ || inherited()) return;
    ExitStops& stops = exit_stops();
    std::lock_guard lock(stops.m);
    std::erase_if(stops.entries, [](const auto& e) { return e.first.expired(); });
    stops.entries.emplace_back(std::weak_ptr<void>(flags_), waker_);
    exit_stop_ = true;
}

void ThreadHandle::withdraw_exit_stop() {
    if (!exit_stop_) return;
    exit_stop_ = false;
    ExitStops& stops = exit_stops();
    std::lock_guard lock(stops.m);
    std::erase_if(stops.entries, [this](const auto& e) {
        return e.first.expired() || (!e.first.owner_before(flags_) && !flags_.owner_before(e.first));
    });
}

void ThreadHandle::stop_threads_at_exit(std::chrono::nanoseconds bound) {
    std::vector<std::shared_ptr<Flags>> running;
    {
        ExitStops& stops = exit_stops();
        std::lock_guard lock(stops.m);
        for (auto& [weak, waker] : stops.entries) {
            auto flags = std::static_pointer_cast<Flags>(weak.lock());
            if (!flags) continue;
            flags->stop.store(true, std::memory_order_relaxed);
            if (waker) (void)waker->wake();
            running.push_back(std::move(flags));
        }
        stops.entries.clear();
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (auto& flags : running) {
        std::unique_lock lock(flags->m);
        const bool ended = flags->released.wait_until(lock, deadline, [&] { return flags->workers <= 0; });
        // This owner never joins now: a thread that has released its worker copy is ending and is
        // joined, one still running past the bound is left to the process's end.
        std::thread t = std::move(flags->thread);
        lock.unlock();
        if (t.joinable()) {
            if (ended) t.join();
            else t.detach();
        }
    }
}

void ThreadHandle::set_handle(std::thread t) {
    std::lock_guard lock(flags_->m);
    flags_->thread = std::move(t);
}

std::thread ThreadHandle::take_thread() {
    std::lock_guard lock(flags_->m);
    return std::move(flags_->thread);
}

void ThreadHandle::stop_and_join() {
    if (!flags_) return;
    withdraw_exit_stop();
    flags_->stop.store(true, std::memory_order_relaxed);
    if (waker_) (void)waker_->wake();
    std::thread t = take_thread();
    if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
}

void ThreadHandle::join() {
    if (inherited()) {
        abandon_inherited();
        return;
    }
    if (owner_) {
        stop_and_join();
        owner_ = false;
    } else {
        release_worker();
    }
    flags_.reset();
    waker_.reset();
}

void ThreadHandle::release() {
    if (inherited()) {
        abandon_inherited();
        return;
    }
    if (!owner_ || !flags_) {
        release_worker();
    } else {
        // Left in the exit list: the process's end still waits for the thread, by its flags.
        exit_stop_ = false;
        flags_->stop.store(true, std::memory_order_relaxed);
        if (waker_) (void)waker_->wake();
        if (std::thread t = take_thread(); t.joinable()) t.detach();
        owner_ = false;
    }
    flags_.reset();
    waker_.reset();
}

void ThreadHandle::join(const time_util::BlockingWait& wait) {
    if (owner_ && flags_ && !inherited()) {
        flags_->stop.store(true, std::memory_order_relaxed);
        if (waker_) (void)waker_->wake();
        Flags& f = *flags_;
        try {
            wait(std::nullopt, [&f](std::chrono::nanoseconds slice) {
                std::unique_lock lock(f.m);
                return f.released.wait_for(lock, slice, [&f] { return f.workers <= 0; });
            });
        } catch (...) {
            // The thread has been told to stop and ends by itself; nothing waits for it now.
            withdraw_exit_stop();
            if (std::thread t = take_thread(); t.joinable()) t.detach();
            owner_ = false;
            flags_.reset();
            waker_.reset();
            throw;
        }
    }
    join();
}

std::optional<GeneralThreadError> setup_poller(Poller& poller, int fd, std::uint64_t token, std::uint32_t events,
                                               SharedWaker& waker) {
    if (auto ec = poller.open()) return GeneralThreadError{GeneralThreadErrorKind::FailedToCreatePoll, ec};
    if (auto ec = poller.add(fd, token, events)) return GeneralThreadError{GeneralThreadErrorKind::FailedSocketRegistry, ec};
    if (auto ec = poller.attach_waker(waker)) return GeneralThreadError{GeneralThreadErrorKind::FailedWakerCreation, ec};
    return std::nullopt;
}

}  // namespace velmora::thread_util
