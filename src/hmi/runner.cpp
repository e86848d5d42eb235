// The SNPX HMI runner thread (runner.hpp): its event loop, the write queue, the cutting of the
// received stream into frames and the time bounds. Which request a reply answers is key_table.hpp;
// the heartbeat's watch on a silent link is heartbeat.hpp.
#include "hmi/runner.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <deque>
#include <vector>

#include "hmi/heartbeat.hpp"
#include "hmi/key_table.hpp"
#include "kit/fd.hpp"
#include "kit/socket.hpp"
#include "log/logging.hpp"
#include "kit/time_util.hpp"

namespace velmora::hmi {

namespace {

constexpr std::uint64_t kSocketToken = 0;
constexpr std::size_t kReadChunk = 2048;
// Reads per readable turn: a controller that floods cannot hold the loop away from its queue,
// its stop flag or its other events. The rest is read at the next turn without waiting.
constexpr int kReadBudget = 64;
constexpr std::chrono::milliseconds kPollTimeout{96};
// While a caller holds the request channel's lock (a thread kept off the processor inside a call),
// the runner does not wait for it: it goes on with the connection and looks again this often.
constexpr std::chrono::milliseconds kRequestRetry{1};
// Frames handed to one sendmsg call.
constexpr std::size_t kMaxBatch = 64;
// How often the runner looks at its time bounds (check_time), at most. Every loop pass reads the
// clock, and a pass comes at least once per poll time-out, so a bound is acted on within
// kRetireCheck + kPollTimeout (under 0.15 s) of its passing, however busy the loop, and later only
// by as long as a busy machine keeps this thread from running.
constexpr std::chrono::milliseconds kRetireCheck{50};
// The reply the controller gives after an INIT request may be any fixed-size frame (the driver
// judges it), so while one is awaited a header's first bytes, which come before its key, are
// judged by this rule.
constexpr proto::ReplyRule kInitRule{.init = true};

using steady = std::chrono::steady_clock;

// The order of the fields keeps a record within a third of the write queue's 512-byte deque
// block: one allocation per three requests.
struct PendingWrite {
    std::string bytes;
    proto::Message message;
    SharedResponseSlot slot;
    // When its bound began: while nothing of it is written, when check_time first saw it queued
    // (zero: not yet); once part of it is, when its first bytes went out (took).
    steady::time_point since{};
    std::uint32_t written = 0;  // a frame is at most 56 + 65535 bytes
    proto::ReplyRule rule;
    std::uint8_t key = 0;
    bool retire = true;
    bool internal = false;  // the runner's own heartbeat read

    explicit PendingWrite(RunnerMessage&& m)
        : bytes(std::move(m.bytes)), message(std::move(m.message)), slot(std::move(m.slot)), rule(m.rule),
          key(m.key), retire(m.retire) {}

    // The socket took `n` more bytes of it at `now`.
    void took(std::size_t n, steady::time_point now) {
        if (written == 0) since = now;
        written += static_cast<std::uint32_t>(n);
    }
};
static_assert(3 * sizeof(PendingWrite) <= 512);

// A decoded frame handed on once what follows it lines up, and the write order of the request
// it answers (0: none awaited it when its header was judged).
struct HeldFrame {
    proto::Message message;
    std::uint64_t answers = 0;
};

class HmiRunner {
public:
    HmiRunner(thread_util::ThreadHandle handle, net::Fd fd, RunnerChannel::Receiver rx, HmiTelemetry telemetry,
              std::shared_ptr<std::atomic<bool>> wake_pending, std::shared_ptr<OnceSlot<HmiError>> ended,
              std::shared_ptr<RunnerStats> stats, std::shared_ptr<std::atomic<std::uint8_t>> seq,
              std::chrono::nanoseconds retire_after)
        : handle_(std::move(handle)),
          fd_(std::move(fd)),
          rx_(std::move(rx)),
          telemetry_(std::move(telemetry)),
          wake_pending_(std::move(wake_pending)),
          ended_(std::move(ended)),
          stats_(std::move(stats)),
          seq_(std::move(seq)),
          retire_after_(retire_after),
          keys_(*stats_) {}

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
                        return HmiError::connection_io(std::move(io));
                    }
                    if (ev & EPOLLOUT) {
                        if (net::set_nodelay(fd_.get()) != 0)
                            return HmiError::io(IoError::custom(IoErrorKind::Other, "Failed to set TCP_NODELAY"));
                        // A peer gone silent (a pulled cable, a switch down) ends the connection
                        // within the kit's bound, whether a request is in flight or not.
                        if (int err = net::set_keepalive(fd_.get()); err != 0)
                            return HmiError::io(IoError::custom(IoErrorKind::Other, "Failed to set TCP keepalive"));
                        ready_ = true;
                        heard_at_ = steady::now();  // the heartbeat's bound counts from here at most
                    }
                }
                if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_now = true;
            }
            if (read_now)
                if (auto e = read_stream()) return e;
            if (woken || n > 0)
                if (!drain_channel()) stop_ = true;
            const auto now = steady::now();
            if (auto e = held_expired(now)) return e;
            if (auto e = check_time(now)) return e;
            if (auto e = check_heartbeat(now)) return e;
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
        // Bytes the kernel still holds for the controller belong to requests that have failed or
        // whose outcome is unknown: they must not reach it once the connection has ended (a
        // controller that stopped reading would take them whenever it reads again, after a new
        // connection's writes). So such an end resets the connection, as the socket's last close
        // has done since it was made (start_runner), also when the process ends first. A clean
        // end with nothing outstanding is the owner's disconnect: an orderly close, which the
        // controller sees now. The runner's own heartbeat read counts for neither: it changes
        // nothing on the controller and no caller waits on it.
        auto for_callers = [](const PendingWrite& w) { return !w.internal; };
        if (error || keys_.held_for_callers() || std::any_of(queue_.begin(), queue_.end(), for_callers)) {
            net::close_abortively(fd_);
        } else {
            (void)net::set_reset_on_close(fd_.get(), false);
            (void)::shutdown(fd_.get(), SHUT_RDWR);
        }
        HmiError cause = error ? *error : HmiError::not_connected();
        if (error) VLOG_ERROR(kRunnerTarget, "HMI runner terminated with error", log::display("error", error->display()));
        ended_->set(cause);
        handle_.set_running(false);
        rx_.close();
        for (; !inbox_.empty(); inbox_.pop_front())
            if (inbox_.front().is_request()) queue_.emplace_back(std::move(inbox_.front()));
        RunnerMessage m;
        while (rx_.try_recv(m) == RecvStatus::Ok)
            if (m.is_request()) queue_.emplace_back(std::move(m));
        const std::uint64_t n =
            static_cast<std::uint64_t>(std::count_if(queue_.begin(), queue_.end(), for_callers)) + keys_.in_flight(true);
        if (n > 0)
            VLOG_WARN(kRunnerTarget, "HMI runner failing pending requests", log::display("pending", n),
                      log::display("error", cause.display()));
        keys_.clear(cause);
        for (auto& w : queue_) set_error(*w.slot, cause);
        queue_.clear();
    }

private:
    // Moves requests from the channel to the write queue; false when a Stop arrived (what came
    // after it stays in the inbox, for finish). Nothing while a caller holds the channel's lock:
    // the next look comes within kRequestRetry.
    bool drain_channel() {
        wake_pending_->exchange(false, std::memory_order_acq_rel);
        channel_busy_ = rx_.try_recv_all_if_free(inbox_) == RecvStatus::Busy;
        for (; !inbox_.empty(); inbox_.pop_front()) {
            RunnerMessage& m = inbox_.front();
            if (m.stop) {
                inbox_.pop_front();
                return false;
            }
            if (m.heartbeat) {
                heartbeat_.start(*m.heartbeat);
                continue;
            }
            queue_.emplace_back(std::move(m));
        }
        return true;
    }

    // The first key from `from` on that is free or passed and no earlier frame of the batch
    // takes; none while all 256 are held.
    std::optional<std::uint8_t> free_key(std::uint8_t from, const std::bitset<kKeys>& batch) const {
        for (unsigned i = 0; i < kKeys; ++i) {
            const auto k = static_cast<std::uint8_t>(from + i);
            if (keys_.usable(k) && !batch[k]) return k;
        }
        return std::nullopt;
    }

    // Writes queued requests until the socket would block, up to kMaxBatch frames per system
    // call. Each request goes out under a key that no request in flight or retired holds (its own
    // when free, else the next free one), so a reply can only reach the request it answers, and
    // an unanswered request holds up nothing but its key until a reply to a later one passes it.
    // While all 256 keys are held the front waits, with everything behind it, until a reply frees
    // one or check_time fails it unsent.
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
            // A frame already here, unread, came before these requests went out.
            if (int unread = 0; ::ioctl(fd_.get(), FIONREAD, &unread) == 0 && unread > 0)
                arrivals_.note(received_ + static_cast<std::uint64_t>(unread), keys_.written());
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
                if (queue_.front().written > 0) return HmiError::connection_io(std::move(io));
                set_error(*queue_.front().slot, HmiError::connection_io(std::move(io)));
                queue_.pop_front();
                continue;
            }
            stats_->write_calls.fetch_add(1, std::memory_order_relaxed);
            const auto now = steady::now();
            auto left = static_cast<std::size_t>(n);
            while (left > 0) {
                PendingWrite& w = queue_.front();
                const std::size_t take = std::min(left, w.bytes.size() - w.written);
                w.took(take, now);
                left -= take;
                if (w.written < w.bytes.size()) return std::nullopt;  // the socket took part of it
                if (telemetry_) telemetry_->on_packet_sent(w.message, time_util::host_now());
                stats_->frames_sent.fetch_add(1, std::memory_order_relaxed);
                keys_.write(w.key, std::move(w.slot), w.rule, now, w.retire, w.internal);
                queue_.pop_front();
            }
        }
        return std::nullopt;
    }

    // Looks at the clock for the runner's time bounds, at most every kRetireCheck. With every key
    // held and nothing from the controller for twice retire_after_ since the last was taken
    // (KeyTable::silent_while_full), the connection ends: no request could be written on it
    // again. That end is judged first: every written request has been retired by then, and one
    // still queued fails with the end's error. Otherwise written requests unanswered for
    // retire_after_ are retired (KeyTable::retire), and a request still unsent retire_after_ after
    // this first saw it queued (every key held by requests the controller has not answered, or a
    // socket that takes nothing) fails with Timeout and is never sent, so that a silent controller
    // gathers no backlog that would go out once it speaks again. A frame partly written cannot be
    // taken back, as the stream needs its rest: when the controller has not taken all of it
    // retire_after_ after its first bytes went out, the connection ends. That end is judged after
    // the retirement: the requests written before it have had their Timeout, as their outcome is
    // unknown; the partly written one and those queued behind it fail with the end's error.
    std::optional<HmiError> check_time(steady::time_point now) {
        if (keys_.empty() && queue_.empty()) return std::nullopt;
        if (now < next_retire_check_) return std::nullopt;
        next_retire_check_ = now + kRetireCheck;
        if (keys_.silent_while_full(now, heard_at_, 2 * retire_after_))
            return HmiError::given_up("the controller sent nothing for " + seconds_text(2 * retire_after_) +
                                   " while every sequence number was held: connection given up");
        keys_.retire(now, retire_after_);
        for (auto it = queue_.rbegin(); it != queue_.rend() && it->since == steady::time_point{}; ++it) it->since = now;
        const bool partly = !queue_.empty() && queue_.front().written > 0;
        if (partly && now - queue_.front().since >= retire_after_)
            return HmiError::given_up("the controller took only part of a request in the " + seconds_text(retire_after_) +
                                   " after its first bytes went out: connection given up");
        std::size_t i = partly ? 1 : 0;
        while (i < queue_.size() && queue_[i].retire && now - queue_[i].since >= retire_after_) {
            VLOG_WARN(kRunnerTarget, "HMI request could not be sent in time, failing it unsent",
                      log::display("seq", static_cast<unsigned>(queue_[i].key)));
            stats_->unsent.fetch_add(1, std::memory_order_relaxed);  // before the caller is woken
            set_error(*queue_[i].slot, HmiError::timeout());
            queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return std::nullopt;
    }

    // The end when the held frame's bound has passed with the next header still too short to be
    // judged through: the bytes after the frame are taken for stray ones.
    std::optional<HmiError> held_expired(steady::time_point now) const {
        if (!held_due_ || now < *held_due_) return std::nullopt;
        return HmiError::decode("a reply was followed by only " + std::to_string(buf_.size()) + " of the " +
                                std::to_string(proto::kHeaderLen) + " bytes of a frame header in the " +
                                seconds_text(retire_after_) + " after it came");
    }

    // The poll's time-out: none while the read budget left data unread, else kPollTimeout, cut
    // to the held reply's bound while it waits for the next header to complete and to the
    // heartbeat's next step.
    std::chrono::milliseconds poll_timeout() const {
        if (more_to_read_) return std::chrono::milliseconds(0);
        auto timeout = channel_busy_ ? kRequestRetry : kPollTimeout;
        const auto now = steady::now();
        for (const auto& due : {held_due_, heartbeat_due()}) {
            if (!due) continue;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
            timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
        }
        return timeout;
    }

    // Whether the runner waits for the controller: a request to write, or one written and not
    // yet answered (a retired one is given up on).
    bool awaiting() const { return !queue_.empty() || keys_.in_flight() > 0; }

    // The heartbeat's next step (HeartbeatWatch::due).
    std::optional<steady::time_point> heartbeat_due() const { return heartbeat_.due(ready_, heard_at_, awaiting()); }

    // Takes the heartbeat's step when it is due: the end of the connection (a link that carries
    // nothing back, which keepalive cannot see through a gateway that still acknowledges), or a
    // one-word read queued, whose reply nobody reads.
    std::optional<HmiError> check_heartbeat(steady::time_point now) {
        switch (heartbeat_.step(now, ready_, heard_at_, awaiting())) {
            case HeartbeatWatch::Step::Wait: return std::nullopt;
            case HeartbeatWatch::Step::End: return heartbeat_.end_error();
            case HeartbeatWatch::Step::Beat: break;
        }
        queue_.emplace_back(heartbeat_read(seq_->fetch_add(1, std::memory_order_relaxed))).internal = true;
        stats_->heartbeats.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }

    std::optional<HmiError> read_stream() {
        for (int reads = 0; reads < kReadBudget; ++reads) {
            const std::size_t have = buf_.size();
            buf_.resize(have + kReadChunk);
            ssize_t n = ::recv(fd_.get(), buf_.data() + have, kReadChunk, 0);
            if (n > 0) {
                heard_at_ = steady::now();
                received_ += static_cast<std::uint64_t>(n);
                buf_.resize(have + static_cast<std::size_t>(n));
                if (auto e = consume_frames()) return e;
                continue;
            }
            buf_.resize(have);
            const int err = n < 0 ? errno : 0;
            if (err == EINTR) continue;
            // The stream so far ends exactly with the held frame: it lines up. The start of a
            // header after it, too short to be judged through, holds it for the retirement bound
            // from when it came, however close to its own bound the reply was: a reply that came
            // in time keeps its value through a stall. Its caller waits at most twice the bound.
            if (buf_.empty())
                deliver_held();
            else if (held_ && !held_due_)
                held_due_ = heard_at_ + retire_after_;
            if (n == 0) {
                VLOG_ERROR(kRunnerTarget, "HMI TCP read returned 0, connection lost");
                return HmiError::not_connected();
            }
            if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
            auto io = IoError::from_errno(err);
            VLOG_ERROR(kRunnerTarget, "HMI TCP read error", log::display("error", io.display()));
            return HmiError::connection_io(std::move(io));
        }
        more_to_read_ = true;
        return std::nullopt;
    }

    // Cuts frames off the front of the buffer. The header at the front is judged as its bytes
    // arrive, against the request holding its key as it will stand once the held frame is taken:
    // bytes that cannot begin that reply, or a reply on a key passed by an earlier reply, mean the
    // stream no longer lines up, and the runner ends with a decode error at once. A decoded frame
    // is held until what follows it is known to line up too, so a reply whose announced length
    // reaches into the next frame never reaches its caller: until the next header has passed
    // through its first kJudgedHeaderLen (32) bytes, or the stream so far ends with the frame.
    // 32 bytes, because the header's judged bytes end there, with msg_type at offset 31 (pkt_type,
    // the key and text_len come first; the mailboxes and packet numbers after it vary between
    // controllers and are never judged): waiting for more proves nothing, and a stall inside the
    // header must not fail a reply that came whole. A header that stops short of 32 bytes holds
    // the frame for up to the retirement bound (read_stream); its request is not retired meanwhile
    // (KeyState::Replied).
    std::optional<HmiError> consume_frames() {
        std::size_t head = 0;
        std::optional<HmiError> error;
        while (true) {
            std::span<const std::uint8_t> rest(buf_.data() + head, buf_.size() - head);
            if (front_ != Front::Judged) {
                if (rest.empty()) break;
                if (front_ == Front::Awaited) {
                    front_ = Front::Arriving;
                    front_began_ = arrivals_.written_when(received_ - buf_.size() + head, keys_.written());
                }
                const auto seen = rest.first(std::min(rest.size(), proto::kHeaderLen));
                if (auto fault = header_fault(seen)) {
                    error = HmiError::decode(std::move(*fault));
                    break;
                }
                if (seen.size() >= proto::kJudgedHeaderLen) deliver_held();
                if (seen.size() < proto::kHeaderLen) break;
                front_ = Front::Judged;
                front_answers_ = keys_.awaiting(proto::frame_key(rest), front_began_);
            }
            const std::size_t len = proto::frame_length(rest);
            if (rest.size() < len) break;
            auto decoded = proto::decode(rest.first(len));
            head += len;
            front_ = Front::Awaited;
            if (!decoded.ok()) {
                error = std::move(decoded.error());
                break;
            }
            keys_.replied(decoded.value().key(), front_answers_);
            held_.emplace(HeldFrame{std::move(decoded.value()), front_answers_});
        }
        if (error) {  // its request fails with the runner's end
            held_.reset();
            held_due_.reset();
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head));
        return error;
    }

    // Why the start of a header, `seen` (1 to 42 bytes), cannot come next in the stream, or
    // nullopt. Before its key is in, it is judged as the start of any reply.
    std::optional<std::string> header_fault(std::span<const std::uint8_t> seen) const {
        if (seen.size() < 3) return proto::reply_header_fault(seen, keys_.awaits_init() ? &kInitRule : nullptr);
        const std::uint8_t key = proto::frame_key(seen);
        const KeyState state = keys_.state_after(key, held_ ? held_->answers : 0, front_began_);
        const proto::ReplyRule* rule = state == KeyState::Free ? nullptr : &keys_[key].rule;
        if (auto fault = proto::reply_header_fault(seen, rule)) return fault;
        if (state == KeyState::Passed)
            return "a reply on sequence number " + std::to_string(key) +
                   " came after the reply to a request sent after its own";
        return std::nullopt;
    }

    void deliver_held() {
        if (!held_) return;
        handle_message(held_->message, held_->answers);
        held_.reset();
        held_due_.reset();
    }

    // A reply fills the slot of the request waiting on its key, a refusal fails it, and every
    // request written before that one and still unanswered is passed. A reply to a retired
    // request frees its key and is dropped. `m` is consumed.
    void handle_message(proto::Message& m, std::uint64_t answers) {
        if (telemetry_) telemetry_->on_packet_received(m, time_util::host_now());
        stats_->frames_received.fetch_add(1, std::memory_order_relaxed);
        const std::uint8_t key = m.key();
        if (answers != 0 && keys_.awaiting(key) == answers) {
            if (SharedResponseSlot slot = keys_.answer(key)) {
                if (m.header.msg_type == proto::MsgTyp::Error)
                    set_error(*slot, HmiError::refused(proto::refusal_status(m)));
                else
                    set_response(*slot, std::move(m));
                return;
            }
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
    RingQueue<RunnerMessage> inbox_;  // the messages taken, handled in order
    bool channel_busy_ = false;       // a caller held the channel's lock at the last look
    HmiTelemetry telemetry_;
    std::shared_ptr<std::atomic<bool>> wake_pending_;
    std::shared_ptr<OnceSlot<HmiError>> ended_;
    std::shared_ptr<RunnerStats> stats_;
    std::shared_ptr<std::atomic<std::uint8_t>> seq_;  // the driver's sequence counter
    std::chrono::nanoseconds retire_after_;
    HeartbeatWatch heartbeat_;

    std::array<epoll_event, 64> events_{};
    std::array<iovec, kMaxBatch> iov_{};
    std::deque<PendingWrite> queue_;
    KeyTable keys_;
    steady::time_point next_retire_check_{};
    std::vector<std::uint8_t> buf_;  // received bytes not yet consumed as frames
    std::uint64_t received_ = 0;     // bytes read from the socket so far: buf_ ends there
    ArrivalMarks arrivals_;
    // The frame at the front of buf_: none of it here yet, its header arriving, or its header
    // passed. A frame answers no request written after its first byte reached this host (a
    // repeated reply whose sequence number a new request took meanwhile): it is a stray one and
    // is dropped.
    enum class Front : std::uint8_t { Awaited, Arriving, Judged };
    Front front_ = Front::Awaited;
    std::uint64_t front_began_ = 0;    // Arriving, Judged: requests written when its first byte came
    std::uint64_t front_answers_ = 0;  // Judged: the request it answers, by write order (0: none)
    std::optional<HeldFrame> held_;  // decoded, handed on once what follows it lines up
    std::optional<steady::time_point> held_due_;  // the header after held_ stopped short: its bound
    steady::time_point heard_at_{};  // when bytes last came from the controller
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
                                 HmiTelemetry telemetry, std::shared_ptr<std::atomic<std::uint8_t>> seq,
                                 std::chrono::nanoseconds retire_after) {
    auto standard = [](int err) { return HmiError::os_errno(err); };
    net::Fd fd = net::Fd::socket(addr.family, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd.get() < 0) return standard(errno);
    if (int err = net::set_reset_on_close(fd.get(), true); err != 0) return standard(err);
    sockaddr_storage sa;
    socklen_t len = addr.to_sockaddr(port, sa);
    if (int err = net::connect_start(fd.get(), sa, len); err != 0) return standard(err);
    VLOG_TRACE(kRunnerTarget, "HMI runner connected", log::display("addr", socket_text(addr, port)));

    auto errored = std::make_shared<std::atomic<bool>>(false);
    auto wake_pending = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<OnceSlot<HmiError>>();
    auto stats = std::make_shared<RunnerStats>();
    auto runner = std::make_shared<HmiRunner>(std::move(worker), std::move(fd), std::move(receiver), telemetry,
                                              wake_pending, ended, stats, std::move(seq), retire_after);
    // The system error of a failed set-up (no file descriptor left for the event queue, say),
    // written before the thread ends and so before start_io_thread sees it gone.
    auto setup_errno = std::make_shared<std::atomic<int>>(0);
    std::optional<thread_util::StartedIoThread> started;
    try {
        started = thread_util::start_io_thread(
            kRunnerThreadName,
            [runner, errored, config, telemetry, setup_errno](const thread_util::WakerHandOver& hand_over) mutable {
                if (config) config->configure_this_thread_print_failure();
                if (telemetry) telemetry->on_start();
                SharedWaker waker;
                auto failure = runner->setup(waker);
                if (!failure && !hand_over(std::move(waker)))
                    failure = thread_util::GeneralThreadError{thread_util::GeneralThreadErrorKind::ChannelSend, {}};
                if (failure) {
                    VLOG_ERROR(kRunnerTarget, "HMI runner thread setup failed", log::display("error", failure->debug()));
                    errored->store(true, std::memory_order_relaxed);
                    setup_errno->store(failure->io.value(), std::memory_order_relaxed);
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
    if (!started) {
        if (int err = setup_errno->load(std::memory_order_relaxed); err != 0) return standard(err);
        return HmiError::io(IoError::custom(IoErrorKind::Other, kRecvClosed));
    }
    VLOG_TRACE(kRunnerTarget, "HMI runner started");
    return RunnerStart{std::move(started->thread), std::move(started->waker), std::move(errored),
                       std::move(wake_pending), std::move(ended), std::move(stats)};
}

}  // namespace velmora::hmi
