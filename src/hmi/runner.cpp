#include "hmi/runner.hpp"

#include <sys/socket.h>

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <deque>
#include <vector>

#include "kit/fd.hpp"
#include "kit/socket.hpp"
#include "logging.hpp"
#include "kit/time_util.hpp"

namespace velmora::hmi {

namespace {

constexpr std::uint64_t kSocketToken = 0;
constexpr std::size_t kReadChunk = 2048;
// Reads per readable turn: a controller that floods cannot hold the loop away from its queue,
// its stop flag or its other events. The rest is read at the next turn without waiting.
constexpr int kReadBudget = 64;
constexpr std::chrono::milliseconds kPollTimeout{96};
// Frames handed to one sendmsg call.
constexpr std::size_t kMaxBatch = 64;
// How often the written requests are looked at for retirement, at most. The clock is read for
// that only when a poll times out and on every kClockPasses-th loop pass, never on every pass: a
// busy loop still retires, and an idle one looks at least once per poll time-out. A loop woken
// again and again before its poll times out retires at most kClockPasses wakes late: under a
// second, as each of those wakes comes within the 96 ms poll time-out.
constexpr std::chrono::milliseconds kRetireCheck{50};
constexpr unsigned kClockPasses = 8;
// How long a decoded reply is held while fewer bytes than a header sit after it: past this it is
// delivered (it passed its own header check and its length is its request's), and those bytes are
// judged once the header they begin is complete.
constexpr std::chrono::milliseconds kHeldBound{50};
constexpr unsigned kKeys = 256;

using steady = std::chrono::steady_clock;

struct PendingWrite {
    std::string bytes;
    std::size_t written = 0;
    proto::Message message;
    SharedResponseSlot slot;
    std::uint8_t key = 0;
    proto::ReplyRule rule;
    bool retire = true;
};

// What holds a key: nothing (free), a request written completely and awaiting its reply (in
// flight: `slot` set), or a retired one (no slot; its rule and retirement time kept until a frame
// with the key arrives, so that its late reply is judged as its own and dropped, never handed to
// a later request).
struct KeyHolder {
    SharedResponseSlot slot;
    proto::ReplyRule rule;
    steady::time_point at;  // in flight: written at; retired: retired at
    bool retire = true;
    bool retired = false;

    bool held() const { return slot || retired; }
};

class HmiRunner {
public:
    HmiRunner(thread_util::ThreadHandle handle, net::Fd fd, RunnerChannel::Receiver rx, HmiTelemetry telemetry,
              std::shared_ptr<std::atomic<bool>> wake_pending, std::shared_ptr<OnceSlot<HmiError>> ended,
              std::shared_ptr<RunnerStats> stats, std::chrono::nanoseconds retire_after)
        : handle_(std::move(handle)),
          fd_(std::move(fd)),
          rx_(std::move(rx)),
          telemetry_(std::move(telemetry)),
          wake_pending_(std::move(wake_pending)),
          ended_(std::move(ended)),
          stats_(std::move(stats)),
          retire_after_(retire_after) {}

    std::optional<thread_util::GeneralThreadError> setup(SharedWaker& waker) {
        return thread_util::setup_poller(poller_, fd_.get(), kSocketToken, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                                         waker);
    }

    // The event loop; returns the error it ended with (nullopt: a clean end).
    std::optional<HmiError> run() {
        buf_.reserve(2 * kReadChunk);
        while (true) {
            if (!drain_channel()) return std::nullopt;  // Stop
            if (handle_.should_stop()) return std::nullopt;
            if (ready_ && !queue_.empty())
                if (auto e = write_from_queue()) return e;
            bool woken = false;
            std::error_code ec;
            int n = poller_.wait(events_.data(), static_cast<int>(events_.size()), poll_timeout(), woken, ec);
            if (n < 0) return HmiError::io_errno(ec.value());
            bool read_now = more_to_read_;
            more_to_read_ = false;
            for (int i = 0; i < n; ++i) {
                if (events_[i].data.u64 != kSocketToken) continue;
                const std::uint32_t ev = events_[i].events;
                if (!ready_ && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                    // The connection attempt has an outcome: its error, or writable.
                    if (int err = net::socket_error(fd_.get()); err != 0) {
                        auto io = IoError::from_errno(err);
                        VLOG_ERROR(kRunnerTarget, "HMI TCP read error", log::display("error", io.display()));
                        return HmiError::io(std::move(io));
                    }
                    if (ev & EPOLLOUT) {
                        if (net::set_nodelay(fd_.get()) != 0)
                            return HmiError::io(IoError::custom(IoErrorKind::Other, "Failed to set TCP_NODELAY"));
                        ready_ = true;
                    }
                }
                if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_now = true;
            }
            if (read_now)
                if (auto e = read_stream()) return e;
            if (woken || n > 0)
                if (!drain_channel()) stop_ = true;
            if (held_due_ && steady::now() >= *held_due_) deliver_held();
            if ((n == 0 && !woken) || ++passes_ % kClockPasses == 0)
                if (auto e = check_keys()) return e;
            if (ready_ && !queue_.empty())
                if (auto e = write_from_queue()) return e;
            if (stop_) return std::nullopt;
        }
    }

    // Marks the runner dead, then fails every request still held or still in the channel, so that
    // no caller waits out its time-out. Marked first: a caller woken by its failed request that
    // connects again finds the runner ended, never a live one. The channel is closed before the
    // last drain: a later send fails.
    void finish(const std::optional<HmiError>& error) {
        // A clean end is the owner's disconnect: the controller sees the session end now, whoever
        // else may hold the socket.
        if (!error) (void)::shutdown(fd_.get(), SHUT_RDWR);
        HmiError cause = error ? *error : HmiError::not_connected();
        if (error) VLOG_ERROR(kRunnerTarget, "HMI runner terminated with error", log::display("error", error->display()));
        ended_->set(cause);
        handle_.set_running(false);
        rx_.close();
        RunnerMessage m;
        while (rx_.try_recv(m) == RecvStatus::Ok)
            if (!m.stop) queue_.push_back(PendingWrite{std::move(m.bytes), 0, std::move(m.message), std::move(m.slot), m.key, m.rule, m.retire});
        const std::uint64_t n = queue_.size() + pending_count_;
        if (n > 0)
            VLOG_WARN(kRunnerTarget, "HMI runner failing pending requests", log::display("pending", n),
                      log::display("error", cause.display()));
        for (auto& f : pending_) {
            if (f.slot) set_error(*f.slot, cause);
            f = KeyHolder{};
        }
        pending_count_ = 0;
        retired_count_ = 0;
        for (auto& w : queue_) set_error(*w.slot, cause);
        queue_.clear();
    }

private:
    // Moves requests from the channel to the write queue; false when a Stop arrived.
    bool drain_channel() {
        wake_pending_->exchange(false, std::memory_order_acq_rel);
        RunnerMessage m;
        while (rx_.try_recv(m) == RecvStatus::Ok) {
            if (m.stop) return false;
            queue_.push_back(PendingWrite{std::move(m.bytes), 0, std::move(m.message), std::move(m.slot), m.key, m.rule, m.retire});
        }
        return true;
    }

    // The first key from `from` on that no request in flight or retired holds and no earlier frame
    // of the batch takes; none while all 256 are held.
    std::optional<std::uint8_t> free_key(std::uint8_t from, const std::bitset<kKeys>& batch) const {
        for (unsigned i = 0; i < kKeys; ++i) {
            const auto k = static_cast<std::uint8_t>(from + i);
            if (!pending_[k].held() && !batch[k]) return k;
        }
        return std::nullopt;
    }

    // Writes queued requests until the socket would block, up to kMaxBatch frames per system
    // call. Each request goes out under a key that no request in flight or retired holds (its own
    // when free, else the next free one), so a reply can only reach the request it answers (a
    // retired request's late reply frees its key and is dropped) and an unanswered request holds up
    // nothing but its key. While all 256 keys are held the front waits, with everything behind it,
    // until a reply or a retirement frees one (check_keys ends the connection when only retired
    // keys are left for too long).
    std::optional<HmiError> write_from_queue() {
        VLOG_TRACE(kRunnerTarget, "Writing to HMI tcp stream");
        while (!queue_.empty()) {
            std::size_t count = 0;
            std::bitset<kKeys> keys;
            for (auto it = queue_.begin(); it != queue_.end() && count < kMaxBatch; ++it, ++count) {
                if (it->written == 0) {
                    const auto key = free_key(it->key, keys);
                    if (!key) break;
                    if (*key != it->key) {
                        it->key = *key;
                        proto::set_frame_sequence(it->bytes, *key);
                        it->message.header.seq1 = *key;
                        it->message.header.seq2 = *key;
                        stats_->rekeyed.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                keys[it->key] = true;
                iov_[count].iov_base = it->bytes.data() + it->written;
                iov_[count].iov_len = it->bytes.size() - it->written;
            }
            if (count == 0) {  // every key is held
                stats_->key_waits.fetch_add(1, std::memory_order_relaxed);
                return std::nullopt;
            }
            msghdr msg{};
            msg.msg_iov = iov_.data();
            msg.msg_iovlen = count;
            ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
            if (n == 0) {
                VLOG_ERROR(kRunnerTarget, "HMI TCP write returned 0, peer closed connection");
                return HmiError::not_connected();
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
                // A failed write fails its own request only, unless part of that frame is already
                // on the wire: the next frame would then complete it as garbage, so the stream ends.
                auto io = IoError::from_errno(errno);
                VLOG_ERROR(kRunnerTarget, "HMI TCP write error", log::display("error", io.display()));
                if (queue_.front().written > 0) return HmiError::io(std::move(io));
                set_error(*queue_.front().slot, HmiError::io(std::move(io)));
                queue_.pop_front();
                continue;
            }
            stats_->write_calls.fetch_add(1, std::memory_order_relaxed);
            const auto now = steady::now();
            auto left = static_cast<std::size_t>(n);
            while (left > 0) {
                PendingWrite& w = queue_.front();
                const std::size_t take = std::min(left, w.bytes.size() - w.written);
                w.written += take;
                left -= take;
                if (w.written < w.bytes.size()) return std::nullopt;  // the socket took part of it
                if (telemetry_) telemetry_->on_packet_sent(w.message, time_util::host_now());
                stats_->frames_sent.fetch_add(1, std::memory_order_relaxed);
                pending_[w.key] = KeyHolder{std::move(w.slot), w.rule, now, w.retire, false};
                ++pending_count_;
                queue_.pop_front();
            }
        }
        return std::nullopt;
    }

    // Retires written requests that have waited retire_after_ without a reply: each fails with
    // Timeout, one WARN per request, and its key stays held until a frame with it arrives. When a
    // request waits for a key, every key is retired and the newest retirement is retire_after_
    // old, the replies have stopped lining up with the requests for good: the connection ends
    // rather than reuse a key whose late reply may still come.
    std::optional<HmiError> check_keys() {
        const bool starved = retired_count_ == kKeys && !queue_.empty();
        if (pending_count_ == 0 && !starved) return std::nullopt;
        const auto now = steady::now();
        if (now < next_retire_check_) return std::nullopt;
        next_retire_check_ = now + kRetireCheck;
        if (starved) {
            steady::time_point newest = pending_[0].at;
            for (const KeyHolder& f : pending_) newest = std::max(newest, f.at);
            if (now - newest < retire_after_) return std::nullopt;
            return HmiError::other("all 256 sequence numbers are held by retired requests whose replies never "
                                   "came; the reply stream can no longer be trusted");
        }
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            KeyHolder& f = pending_[k];
            if (!f.slot || !f.retire || now - f.at < retire_after_) continue;
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - f.at).count();
            VLOG_WARN(kRunnerTarget, "HMI request got no reply in time, retiring it",
                      log::display("seq", static_cast<unsigned>(k)),
                      log::display("waited_ms", static_cast<std::uint64_t>(waited)));
            set_error(*f.slot, HmiError::timeout());
            f.slot.reset();
            f.retired = true;
            f.at = now;
            --pending_count_;
            ++retired_count_;
            stats_->retired.fetch_add(1, std::memory_order_relaxed);
        }
        return std::nullopt;
    }

    // The poll's time-out: none while the read budget left data unread, up to the held reply's
    // deadline while one waits for bytes to complete the next header, else kPollTimeout.
    std::chrono::milliseconds poll_timeout() const {
        if (more_to_read_) return std::chrono::milliseconds(0);
        if (!held_due_) return kPollTimeout;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*held_due_ - steady::now());
        return std::clamp(left, std::chrono::milliseconds(0), kPollTimeout);
    }

    std::optional<HmiError> read_stream() {
        for (int reads = 0; reads < kReadBudget; ++reads) {
            const std::size_t have = buf_.size();
            buf_.resize(have + kReadChunk);
            ssize_t n = ::recv(fd_.get(), buf_.data() + have, kReadChunk, 0);
            if (n > 0) {
                buf_.resize(have + static_cast<std::size_t>(n));
                if (auto e = consume_frames()) return e;
                continue;
            }
            buf_.resize(have);
            const int err = n < 0 ? errno : 0;
            if (err == EINTR) continue;
            // The stream so far ends exactly with the held frame: it lines up. Bytes too few for a
            // header after it give it kHeldBound to be followed by one.
            if (buf_.empty())
                deliver_held();
            else if (held_ && !held_due_)
                held_due_ = steady::now() + kHeldBound;
            if (n == 0) {
                VLOG_ERROR(kRunnerTarget, "HMI TCP read returned 0, connection lost");
                return HmiError::not_connected();
            }
            if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
            auto io = IoError::from_errno(err);
            VLOG_ERROR(kRunnerTarget, "HMI TCP read error", log::display("error", io.display()));
            return HmiError::io(std::move(io));
        }
        more_to_read_ = true;
        return std::nullopt;
    }

    // Cuts frames off the front of the buffer. Each header is judged against the request that
    // holds its key (in flight or retired) as soon as its 42 bytes are in: one that cannot be that
    // reply means the stream no longer lines up, and the runner ends with a decode error. A decoded
    // frame is held until what follows it is known to line up too (the next header passes, or the
    // stream so far ends with the frame, or fewer bytes than a header follow it for kHeldBound), so
    // a reply whose announced length reaches into the next frame never reaches its caller.
    std::optional<HmiError> consume_frames() {
        std::size_t head = 0;
        std::optional<HmiError> error;
        while (buf_.size() - head >= proto::kHeaderLen) {
            std::span<const std::uint8_t> rest(buf_.data() + head, buf_.size() - head);
            const KeyHolder& holder = pending_[proto::frame_key(rest)];
            if (auto fault = proto::reply_header_fault(rest, holder.held() ? &holder.rule : nullptr)) {
                error = HmiError::decode(std::move(*fault));
                break;
            }
            deliver_held();
            const std::size_t len = proto::frame_length(rest);
            if (rest.size() < len) break;
            auto decoded = proto::decode(rest.first(len));
            head += len;
            if (!decoded.ok()) {
                error = std::move(decoded.error());
                break;
            }
            held_.emplace(std::move(decoded.value()));
        }
        if (error) {  // its request fails with the runner's end
            held_.reset();
            held_due_.reset();
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head));
        return error;
    }

    void deliver_held() {
        if (!held_) return;
        handle_message(*held_);
        held_.reset();
        held_due_.reset();
    }

    // A reply fills the slot of the request waiting on its key; a refusal fails it. A frame on a
    // retired request's key frees the key and is dropped. `m` is consumed.
    void handle_message(proto::Message& m) {
        if (telemetry_) telemetry_->on_packet_received(m, time_util::host_now());
        stats_->frames_received.fetch_add(1, std::memory_order_relaxed);
        const std::uint8_t key = m.key();
        KeyHolder& holder = pending_[key];
        if (SharedResponseSlot slot = std::move(holder.slot)) {
            --pending_count_;
            if (m.header.msg_type == proto::MsgTyp::Error)
                set_error(*slot, HmiError::refused(proto::refusal_status(m)));
            else
                set_response(*slot, std::move(m));
            return;
        }
        if (holder.retired) {
            holder.retired = false;
            --retired_count_;
            stats_->late.fetch_add(1, std::memory_order_relaxed);
            VLOG_WARN(kRunnerTarget, "HMI reply came after its request was retired, dropped",
                      log::display("seq", static_cast<unsigned>(key)));
            return;
        }
        stats_->unmatched.fetch_add(1, std::memory_order_relaxed);
        if (std::holds_alternative<proto::Resp>(m.body) || std::holds_alternative<proto::ExtResp>(m.body))
            VLOG_ERROR(kRunnerTarget, "HMI runner received response with no awaiting handle",
                       log::display("seq", static_cast<unsigned>(key)));
    }

    thread_util::ThreadHandle handle_;
    net::Fd fd_;
    Poller poller_;
    RunnerChannel::Receiver rx_;
    HmiTelemetry telemetry_;
    std::shared_ptr<std::atomic<bool>> wake_pending_;
    std::shared_ptr<OnceSlot<HmiError>> ended_;
    std::shared_ptr<RunnerStats> stats_;
    std::chrono::nanoseconds retire_after_;

    std::array<epoll_event, 64> events_{};
    std::array<iovec, kMaxBatch> iov_{};
    std::deque<PendingWrite> queue_;
    std::array<KeyHolder, kKeys> pending_{};  // by key
    std::size_t pending_count_ = 0;            // keys in flight
    std::size_t retired_count_ = 0;            // keys retired, their replies not yet come
    steady::time_point next_retire_check_{};
    unsigned passes_ = 0;
    std::vector<std::uint8_t> buf_;  // received bytes not yet consumed as frames
    std::optional<proto::Message> held_;  // decoded, handed on once what follows it lines up
    std::optional<steady::time_point> held_due_;  // fewer bytes than a header follow held_: deliver it then
    bool ready_ = false;             // connection established, TCP_NODELAY set
    bool more_to_read_ = false;      // the read budget ran out before the socket was drained
    bool stop_ = false;
};

std::string socket_text(const IpAddress& addr, std::uint16_t port) {
    if (addr.family == AF_INET6) return "[" + addr.to_string() + "]:" + std::to_string(port);
    return addr.to_string() + ":" + std::to_string(port);
}

}  // namespace

Result<RunnerStart> start_runner(const IpAddress& addr, std::uint16_t port, thread_util::ThreadHandle worker,
                                 RunnerChannel::Receiver receiver, std::optional<thread_util::ThreadConfig> config,
                                 HmiTelemetry telemetry, std::chrono::nanoseconds retire_after) {
    auto standard = [](int err) { return HmiError::os_errno(err); };
    net::Fd fd = net::Fd::socket(addr.family, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd.get() < 0) return standard(errno);
    sockaddr_storage sa;
    socklen_t len = addr.to_sockaddr(port, sa);
    if (int err = net::connect_start(fd.get(), sa, len); err != 0) return standard(err);
    VLOG_TRACE(kRunnerTarget, "HMI runner connected", log::display("addr", socket_text(addr, port)));

    auto errored = std::make_shared<std::atomic<bool>>(false);
    auto wake_pending = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<OnceSlot<HmiError>>();
    auto stats = std::make_shared<RunnerStats>();
    auto runner = std::make_shared<HmiRunner>(std::move(worker), std::move(fd), std::move(receiver), telemetry,
                                              wake_pending, ended, stats, retire_after);
    std::optional<thread_util::StartedIoThread> started;
    try {
        started = thread_util::start_io_thread(
            kRunnerThreadName, [runner, errored, config, telemetry](const thread_util::WakerHandOver& hand_over) mutable {
                if (config) config->configure_this_thread_print_failure();
                if (telemetry) telemetry->on_start();
                SharedWaker waker;
                auto failure = runner->setup(waker);
                if (!failure && !hand_over(std::move(waker)))
                    failure = thread_util::GeneralThreadError{thread_util::GeneralThreadErrorKind::ChannelSend, {}};
                if (failure) {
                    VLOG_ERROR(kRunnerTarget, "HMI runner thread setup failed", log::display("error", failure->debug()));
                    errored->store(true, std::memory_order_relaxed);
                    runner->finish(std::nullopt);
                    return;
                }
                auto error = runner->run();
                if (error) errored->store(true, std::memory_order_relaxed);
                runner->finish(error);
                runner.reset();
            });
    } catch (const std::system_error& e) {
        return standard(e.code().value());
    }
    runner.reset();
    if (!started) return HmiError::io(IoError::custom(IoErrorKind::Other, kRecvClosed));
    VLOG_TRACE(kRunnerTarget, "HMI runner started");
    return RunnerStart{std::move(started->thread), std::move(started->waker), std::move(errored),
                       std::move(wake_pending), std::move(ended), std::move(stats)};
}

}  // namespace velmora::hmi
