// The HSPO broker (broker.hpp): the process-wide slot, the "hspo_server" thread's setup and
// loop, the receive path and the connection sweep.
#include "hspo/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kit/fd.hpp"
#include "kit/fork.hpp"
#include "kit/io_error.hpp"
#include "kit/poller.hpp"
#include "kit/rx_timestamp.hpp"
#include "kit/socket.hpp"
#include "kit/time_util.hpp"
#include "log/logging.hpp"

namespace velmora::hspo {

namespace {

using steady = std::chrono::steady_clock;
using thread_util::GeneralThreadError;
using thread_util::GeneralThreadErrorKind;

// Size of each receive buffer, and so the most bytes of one datagram that reach handle_datagram;
// the kernel discards whatever a longer datagram carries past it.
constexpr std::size_t kRecvBuffer = 2048;
constexpr int kMaxEvents = 256;
// run compares each event's data.u64 with this token to tell the socket's readiness from other
// registrations on the poller, such as the waker.
constexpr std::uint64_t kSocketToken = 0;
// Bounds for the poll time-out: a stop or a lapsed connection time-out is noticed within at most
// 256 ms, and a time-out below 1 ms never turns the wait into a busy loop.
constexpr auto kMaxPollTimeout = std::chrono::milliseconds(256);
constexpr auto kMinPollTimeout = std::chrono::milliseconds(1);
// Datagrams taken per readable event before the loop turns (registrations, sweep, stop).
constexpr int kRecvBudget = 1024;
// Datagrams per recvmmsg call, and the number of buffers, names and control blocks kept below.
constexpr std::size_t kBatch = 32;
// 4 << 20 = 4 MiB asked for as the socket's receive buffer.
constexpr int kSocketBuffer = 4 << 20;

GeneralThreadError thread_error(GeneralThreadErrorKind kind, std::error_code ec = {}) { return {kind, ec}; }

// Hashes the address family first, then every address byte, so two addresses of different families
// but equal bytes land apart.
struct IpHash {
    std::size_t operator()(const IpAddress& a) const {
        std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(a.family);
        for (std::uint8_t b : a.bytes) h = (h ^ b) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};
// Equality on the same two fields the hash uses, which keeps equal keys hashing alike.
struct IpEq {
    bool operator()(const IpAddress& a, const IpAddress& b) const { return a.family == b.family && a.bytes == b.bytes; }
};

// The poll time-out serving every record's connection time-out, within 1 ms .. 256 ms.
std::chrono::milliseconds clamp_poll(std::chrono::nanoseconds t) {
    // Examples: 300 ms gives 256 ms; 50.7 ms truncates to 50 ms; 200 µs truncates to 0 ms and is
    // raised to 1 ms.
    if (t >= kMaxPollTimeout) return kMaxPollTimeout;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t);
    return std::max(ms, kMinPollTimeout);
}

// ---------------------------------------------------------------------------------------------
// The broker thread's runtime

class BrokerRuntime {
public:
    // Opens nothing: the poller and socket are only created by setup, which must run before run.
    BrokerRuntime(SocketAddress addr, Channel<RobotSender>::Receiver registrations, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<BrokerStats> stats)
        : addr_(addr), registrations_(std::move(registrations)), stop_(std::move(stop)), stats_(std::move(stats)) {}
    // Not copyable: it owns the poller, the socket and the fixed receive buffers.
    BrokerRuntime(const BrokerRuntime&) = delete;
    BrokerRuntime& operator=(const BrokerRuntime&) = delete;

    // Order matters: the poller must exist before the bound socket and the waker can be registered
    // with it. Each failing step returns its kind, and what was opened so far is closed when the
    // runtime is destroyed.
    std::optional<GeneralThreadError> setup(SharedWaker& waker) {
        if (auto ec = poller_.open()) return thread_error(GeneralThreadErrorKind::FailedToCreatePoll, ec);
        sockaddr_storage sa;
        socklen_t len = addr_.to_sockaddr(sa);
        sock_ = net::Fd::socket(addr_.ip.family, SOCK_DGRAM | SOCK_NONBLOCK);
        // errno is read straight after the failing call, so it is socket()'s reason when no
        // descriptor came back and bind()'s otherwise.
        if (!sock_.valid() || ::bind(sock_.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0)
            return GeneralThreadError{GeneralThreadErrorKind::FailedSocketBinding,
                                      std::error_code(errno, std::generic_category())};
        // Room for bursts from many robots while the thread is busy; the kernel caps the request.
        (void)net::set_receive_buffer(sock_.get(), kSocketBuffer);
        // Without kernel timestamps the broker keeps running; handle_datagram then stamps each
        // datagram with the host clock.
        if (auto ec = net::enable_rx_timestamps(sock_.get())) {
            VLOG_DEBUG(kTarget, "HSPO kernel rx timestamps unavailable", log::display("error", ec.message()));
        } else {
            timestamps_ = true;
        }
        if (auto ec = poller_.add(sock_.get(), kSocketToken, EPOLLIN))
            return thread_error(GeneralThreadErrorKind::FailedSocketRegistry, ec);
        if (auto ec = poller_.attach_waker(waker)) return thread_error(GeneralThreadErrorKind::FailedWakerCreation, ec);
        // Publishes the starting pace, 256 ms (256000 µs), before any receiver has registered.
        stats_->poll_timeout_us.store(poll_timeout_us(), std::memory_order_relaxed);
        return std::nullopt;
    }

    // Each turn waits, checks stop before doing any work, then takes new registrations, drains the
    // socket if it was readable, and sweeps connection states. The sweep runs on every turn,
    // events or not, so it runs at least every poll_timeout_.
    void run() {
        epoll_event events[kMaxEvents];
        while (true) {
            bool woken = false;
            std::error_code ec;
            int n = poller_.wait(events, kMaxEvents, poll_timeout_, woken, ec);
            if (n < 0) n = 0;  // a failed wait counts as one without events
            stats_->wakeups.fetch_add(1, std::memory_order_relaxed);
            // Pairs with the release store in destroy_broker; with the waker that store ends the
            // wait at once, without it the stop is seen within one poll time-out.
            if (stop_->load(std::memory_order_acquire)) break;
            take_registrations();
            for (int i = 0; i < n; ++i)
                if (events[i].data.u64 == kSocketToken && (events[i].events & (EPOLLIN | EPOLLERR))) receive_all();
            sweep();
        }
        map_.clear();  // the queues lose their producer
        stats_->receivers.store(0, std::memory_order_relaxed);
    }

private:
    std::uint64_t poll_timeout_us() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(poll_timeout_).count());
    }

    // Drains every queued registration without blocking. A registration can only shorten the poll
    // time-out, for example from 256 ms to 40 ms for a 40 ms connection time-out; it lengthens
    // again only in sweep, after records are removed. An address may hold several records, and
    // each receives every packet from it.
    void take_registrations() {
        RobotSender rec;
        bool any = false;
        while (registrations_.try_recv(rec) == RecvStatus::Ok) {
            poll_timeout_ = std::min(poll_timeout_, clamp_poll(rec.connection_timeout));
            // on_start is called on the broker thread before the record can see any packet.
            if (rec.sink) rec.sink->on_start();
            IpAddress key = rec.ip.unmapped();
            // Keyed by the unmapped form, the same form handle_datagram looks up, so registration
            // and receipt agree on one key per sender.
            map_[key].push_back(std::move(rec));
            ++records_;
            any = true;
        }
        if (any) {
            stats_->poll_timeout_us.store(poll_timeout_us(), std::memory_order_relaxed);
            stats_->receivers.store(records_, std::memory_order_relaxed);
        }
    }

    // Receives up to the budget, kBatch datagrams per system call, until the socket is empty.
    void receive_all() {
        // taken counts datagrams, so the budget allows at most 32 full batches (1024 datagrams)
        // per readable event before the loop returns to registrations, sweep and stop.
        for (int taken = 0; taken < kRecvBudget;) {
            for (std::size_t k = 0; k < kBatch; ++k) {
                // The headers are rebuilt before every call, because recvmmsg overwrites the name
                // length, control length and flags of each entry it fills.
                iov_[k] = iovec{bufs_[k], kRecvBuffer};
                msghdr& m = msgs_[k].msg_hdr;
                m = msghdr{};
                m.msg_name = &names_[k];
                m.msg_namelen = sizeof names_[k];
                m.msg_iov = &iov_[k];
                m.msg_iovlen = 1;
                // Without timestamps the control pointer stays null from the reset above, so no
                // ancillary data is asked for.
                if (timestamps_) {
                    m.msg_control = controls_[k];
                    m.msg_controllen = net::kControlSize;
                }
            }
            // With MSG_DONTWAIT and no time-out, the call returns only what is queued now, at most
            // kBatch datagrams.
            int n = ::recvmmsg(sock_.get(), msgs_, kBatch, MSG_DONTWAIT, nullptr);
            if (n < 0) {
                // An interrupted call is retried without counting against the budget.
                if (errno == EINTR) continue;
                // Nothing left queued: the usual end of a drain.
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                VLOG_ERROR(kTarget, "HSPO broker socket recv error",
                           log::display("error", std::error_code(errno, std::system_category()).message()));
                return;
            }
            stats_->datagrams.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            for (int k = 0; k < n; ++k) {
                // On false the loop stops here, and this batch's later datagrams, already taken
                // from the socket, are not handled.
                if (!handle_datagram(msgs_[k].msg_hdr, bufs_[k], msgs_[k].msg_len, names_[k])) return;
            }
            taken += n;
            // A short batch means the socket held no more when the call was made.
            if (static_cast<std::size_t>(n) < kBatch) return;  // the socket is empty
        }
    }

    // One received datagram; false ends receiving for this event (a source of unknown family).
    bool handle_datagram(const msghdr& msg, const std::uint8_t* data, std::size_t size, const sockaddr_storage& name) {
        auto from = IpAddress::from_sockaddr(name);
        if (!from) {
            VLOG_ERROR(kTarget, "HSPO broker socket recv error", log::display("error", "unknown address family"));
            return false;
        }
        // Empty datagrams, senders with no records, and packets that fail to decode all return
        // before dispatch, so none of them updates last_rx or marks a record connected.
        if (size == 0) return true;
        auto it = map_.find(from->unmapped());
        if (it == map_.end() || it->second.empty()) return true;
        // mono feeds the time-out bookkeeping; rx, the receipt time given to sinks and queues,
        // prefers the kernel stamp and falls back to the host clock.
        auto mono = steady::now();
        std::optional<std::chrono::nanoseconds> kernel;
        if (timestamps_) kernel = net::kernel_rx_time(msg);
        std::chrono::nanoseconds rx = kernel ? *kernel : time_util::host_now();
        // Nanoseconds to microseconds, truncated: 2,500,999 ns gives 2,500 µs; a negative time
        // gives 0.
        std::uint64_t rx_us = rx.count() < 0 ? 0 : static_cast<std::uint64_t>(rx.count()) / 1000;
        auto packet = proto::decode(data, size);
        if (!packet) return true;
        stats_->packets.fetch_add(1, std::memory_order_relaxed);
        dispatch(it->second, *packet, mono, rx, rx_us);
        return true;
    }

    void dispatch(std::vector<RobotSender>& records, const proto::Packet& packet, steady::time_point mono,
                  std::chrono::nanoseconds rx, std::uint64_t rx_us) {
        // kind is the packet variant's index and picks which of a record's queues gets the packet;
        // index and clock are read once for all records.
        std::size_t kind = packet.index();
        std::uint32_t index = proto::index_of(packet);
        std::uint32_t clock = proto::clock_of(packet);
        for (auto& rec : records) {
            // last_rx and connected are updated before accept_packet, so a packet that is then
            // rejected as stale still counts as a sign of life.
            rec.last_rx = mono;
            rec.connected->store(true, std::memory_order_relaxed);
            if (rec.sink) rec.sink->on_packet_received(packet, rx);
            if (!rec.accept_packet(kind, index, clock, rx_us)) {
                stats_->stale.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            bool dropped = false;
            // Each record gets its own copy. send_drop_oldest never blocks the broker: when a
            // queue is full, its oldest packet gives way and is counted.
            proto::Packet copy = packet;
            rec.queues[kind].send_drop_oldest(std::move(copy), &dropped);
            if (dropped) stats_->dropped_oldest.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // For each record: no last_rx means disconnected; a packet within its connection time-out
    // means connected; an older one means disconnected and last_rx cleared. Example: with a 100 ms
    // time-out and a last packet 150 ms ago, the record turns disconnected and stays so until a
    // new packet arrives.
    void sweep() {
        auto now = steady::now();
        bool removed = false;
        for (auto& [ip, records] : map_) {
            for (auto& rec : records) {
                if (!rec.last_rx) {
                    rec.connected->store(false, std::memory_order_relaxed);
                    continue;
                }
                // The elapsed time is clamped to zero rather than allowed to go negative.
                auto elapsed = now < *rec.last_rx ? steady::duration::zero() : now - *rec.last_rx;
                if (elapsed <= rec.connection_timeout) {
                    rec.connected->store(true, std::memory_order_relaxed);
                } else {
                    rec.connected->store(false, std::memory_order_relaxed);
                    rec.last_rx.reset();
                }
            }
            // Records whose receiver is gone are removed. The address's vector may be left empty
            // but stays in the map; handle_datagram checks for that.
            auto gone = std::remove_if(records.begin(), records.end(), [](const RobotSender& r) { return r.receiver_gone(); });
            if (gone != records.end()) {
                records_ -= static_cast<std::size_t>(records.end() - gone);
                records.erase(gone, records.end());
                removed = true;
            }
        }
        if (removed) {
            // The shortest connection time-out still registered sets the pace again.
            std::chrono::nanoseconds shortest = kMaxPollTimeout;
            for (auto& [ip, records] : map_)
                for (auto& rec : records) shortest = std::min(shortest, rec.connection_timeout);
            poll_timeout_ = clamp_poll(shortest);
            stats_->poll_timeout_us.store(poll_timeout_us(), std::memory_order_relaxed);
            stats_->receivers.store(records_, std::memory_order_relaxed);
        }
    }

    SocketAddress addr_;
    Channel<RobotSender>::Receiver registrations_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<BrokerStats> stats_;
    Poller poller_;
    net::Fd sock_;
    bool timestamps_ = false;
    std::chrono::milliseconds poll_timeout_ = kMaxPollTimeout;
    // Per sender address, every record registered for it, in registration order.
    std::unordered_map<IpAddress, std::vector<RobotSender>, IpHash, IpEq> map_;
    // Count of records across all addresses, published as the receivers statistic.
    std::size_t records_ = 0;
    // Receive buffers, made once: kBatch datagrams of up to 2048 bytes with their source
    // addresses and control data.
    mmsghdr msgs_[kBatch]{};
    iovec iov_[kBatch]{};
    alignas(8) std::uint8_t bufs_[kBatch][kRecvBuffer];
    sockaddr_storage names_[kBatch]{};
    alignas(8) std::uint8_t controls_[kBatch][net::kControlSize];
};

// ---------------------------------------------------------------------------------------------
// The process-wide slot

struct Panic {
    std::atomic<bool> happened{false};
    // Reader side: destroy_broker loads happened with acquire after join, so the message is
    // complete when read.
    std::string message;  // written before `happened` is set
};

// Everything the slot keeps for a running broker: the registration sender, the means to stop and
// wake its thread, and the shared state the thread reports through.
struct HspoBroker {
    Channel<RobotSender>::Sender registrations;
    SharedWaker waker;
    std::shared_ptr<std::atomic<bool>> errored;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<BrokerStats> stats;
    std::shared_ptr<Panic> panic;
    std::thread thread;
};

// The slot lives for the whole process and is never destroyed: a broker still running at exit
// is left to the process's end instead of being torn down under a running thread. A forked child
// starts with an empty slot of its own: the parent's broker (its thread, socket and lock) is the
// parent's, and is neither stopped nor joined by the child.
struct Slot {
    // Serializes every public entry point below, including initialize_broker's wait for the
    // thread's start-up.
    std::mutex mutex;
    std::optional<HspoBroker> broker;
};
std::atomic<Slot*> g_slot{nullptr};

// Allocates a fresh slot; the one it replaces is never freed.
void renew_slot() { g_slot.store(new Slot, std::memory_order_release); }

// Runs during this file's static initialization, so the slot exists and the fork handler is
// installed before main.
[[maybe_unused]] const bool g_slot_ready = [] {
    renew_slot();
    fork::at_fork_child(&renew_slot);
    return true;
}();

Slot& server() { return *g_slot.load(std::memory_order_acquire); }

// Start-up order: thread configuration, runtime setup, waker hand-over, then closing the hand-over
// channel. The starter's recv therefore returns either the waker or a closed channel. Exceptions
// are caught and stored in Panic rather than leaving the thread, which would end the process.
void thread_body(SocketAddress addr, std::optional<thread_util::ThreadConfig> config,
                 Channel<RobotSender>::Receiver registrations, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<bool>> errored, std::shared_ptr<BrokerStats> stats,
                 std::shared_ptr<Panic> panic, std::shared_ptr<std::atomic<int>> setup_errno,
                 Channel<SharedWaker>::Sender waker_tx) {
    try {
        if (config) config->configure_this_thread_print_failure();
        std::optional<GeneralThreadError> failure;
        {
            BrokerRuntime runtime(addr, std::move(registrations), stop, stats);
            SharedWaker waker;
            failure = runtime.setup(waker);
            // The channel holds one waker; a failed send is counted as a set-up failure like the
            // others.
            if (!failure && waker_tx.send(std::move(waker)) != SendStatus::Ok)
                failure = thread_error(GeneralThreadErrorKind::ChannelSend);
            if (failure) {
                // Logged before the starter learns of the failure: it may return and the program
                // end at once, and a line not yet queued then would never come out. A step that
                // failed for a system error names the address and the system's reason (the port
                // taken, the address not this machine's, no file descriptor left).
                if (failure->io) {
                    VLOG_ERROR(kTarget, "HSPO broker thread exited with error", log::display("error", failure->display()),
                               log::display("addr", addr.to_string()),
                               log::debug("reason", IoError::from_errno(failure->io.value()).display()));
                } else {
                    VLOG_ERROR(kTarget, "HSPO broker thread exited with error", log::display("error", failure->display()));
                }
                errored->store(true, std::memory_order_relaxed);
                // For the starter, which reads it once the channel is closed.
                setup_errno->store(failure->io.value(), std::memory_order_relaxed);
            }
            // Closing here is what unblocks a starter waiting on a failed set-up; after a
            // successful hand-over it has no effect on the starter.
            waker_tx.reset();
            if (!failure) runtime.run();
        }
    } catch (const std::exception& e) {
        panic->message = e.what();
        panic->happened.store(true, std::memory_order_release);
    } catch (...) {
        panic->message = "unknown exception";
        panic->happened.store(true, std::memory_order_release);
    }
}

}  // namespace

// The slot lock is held until the thread has handed over its waker or failed, so concurrent
// initializers serialize and the later ones get AlreadyRunning. why is written only on Failed: the
// spawn error's code, or the set-up errno.
BrokerStart initialize_broker(const SocketAddress& addr, std::optional<thread_util::ThreadConfig> config, int* why) {
    auto& slot = server();
    std::lock_guard lock(slot.mutex);
    if (slot.broker) return BrokerStart::AlreadyRunning;
    VLOG_INFO(kTarget, "Initializing HSPO broker", log::display("addr", addr.to_string()));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto errored = std::make_shared<std::atomic<bool>>(false);
    auto stats = std::make_shared<BrokerStats>();
    auto panic = std::make_shared<Panic>();
    auto setup_errno = std::make_shared<std::atomic<int>>(0);
    auto [reg_tx, reg_rx] = Channel<RobotSender>::make();
    // Capacity 1: exactly one waker crosses, once.
    auto [waker_tx, waker_rx] = Channel<SharedWaker>::make_bounded(1);
    std::thread thread;
    try {
        // std::function needs a copyable body: the move-only channel ends travel in a box.
        auto ends = std::make_shared<std::pair<Channel<RobotSender>::Receiver, Channel<SharedWaker>::Sender>>(
            std::move(reg_rx), std::move(waker_tx));
        thread = thread_util::spawn_io_thread("hspo_server", [addr, config, ends, stop, errored, stats, panic,
                                                              setup_errno] {
            thread_body(addr, config, std::move(ends->first), stop, errored, stats, panic, setup_errno,
                        std::move(ends->second));
        });
    } catch (const std::system_error& e) {
        if (why) *why = e.code().value();
        return BrokerStart::Failed;
    }
    SharedWaker waker;
    if (waker_rx.recv(waker) != RecvStatus::Ok) {  // the thread ended without handing one over
        // The thread has already finished its start-up path and ends without further help, so it
        // is detached rather than joined.
        thread.detach();
        // Written before the channel closed, whose lock orders it before this read.
        if (why) *why = setup_errno->load(std::memory_order_relaxed);
        return BrokerStart::Failed;
    }
    // The slot is filled only after a successful start-up, so every other entry point sees either
    // no broker or a running one.
    slot.broker = HspoBroker{std::move(reg_tx), std::move(waker), errored, stop, stats, panic, std::move(thread)};
    VLOG_INFO(kTarget, "HSPO broker initialized");
    return BrokerStart::Started;
}

// The broker is moved out and the slot cleared first, so a later initialize_broker can start anew.
// The join happens under the slot lock, so other calls wait until the thread has left its loop.
void destroy_broker(bool wait_for_thread) {
    auto& slot = server();
    std::lock_guard lock(slot.mutex);
    if (!slot.broker) return;
    HspoBroker broker = std::move(*slot.broker);
    slot.broker.reset();
    VLOG_INFO(kTarget, "Destroying HSPO broker");
    broker.stop->store(true, std::memory_order_release);
    // Without a waker the thread sees the stop at its next time-out, at most 256 ms later.
    if (broker.waker) (void)broker.waker->wake();  // ends the current wait at once
    if (wait_for_thread) {
        if (broker.thread.joinable()) broker.thread.join();
        if (broker.panic->happened.load(std::memory_order_acquire))
            VLOG_ERROR(kTarget, "HSPO broker thread panicked", log::debug("error", broker.panic->message));
        else
            VLOG_INFO(kTarget, "HSPO broker thread exited cleanly");
    } else if (broker.thread.joinable()) {
        // A detached thread still stops on its own at its next stop check; its panic, if any, is
        // not reported.
        broker.thread.detach();
    }
}

// True only while a broker is in the slot and its errored flag is set.
bool has_broker_errored() {
    auto& slot = server();
    std::lock_guard lock(slot.mutex);
    return slot.broker && slot.broker->errored->load(std::memory_order_relaxed);
}

// Returns false when no broker is running or the registration channel no longer accepts records;
// buffer_size is only logged here.
bool register_receiver(RobotSender record, std::size_t buffer_size) {
    auto& slot = server();
    std::lock_guard lock(slot.mutex);
    if (!slot.broker) return false;
    VLOG_INFO(kTarget, "HSPO registering receiver", log::display("ip", record.ip.to_string()),
              log::display("buffer_size", static_cast<std::uint64_t>(buffer_size)));
    if (slot.broker->registrations.send(std::move(record)) != SendStatus::Ok) return false;
    // The wake lets the thread take the record on its next turn instead of after a poll time-out
    // of up to 256 ms.
    if (slot.broker->waker) (void)slot.broker->waker->wake();
    return true;
}

// The returned counters stay readable after destroy_broker but no longer change; nullptr when no
// broker is running.
std::shared_ptr<const BrokerStats> broker_stats() {
    auto& slot = server();
    std::lock_guard lock(slot.mutex);
    if (!slot.broker) return nullptr;
    return slot.broker->stats;
}

}  // namespace velmora::hspo
