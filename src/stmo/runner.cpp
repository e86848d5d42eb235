// The Stream Motion I/O thread (declared in runner.hpp). One instance per connection, alive
// for the thread's life; it alone touches the socket, the command queue and the buffer model.
//
// Cycle path (a status arrives, one command answers it): recv into the member buffer, decode in
// place, keep the status for the driver, classify it against the buffer model, take the next
// command from the queue (or build a filler), encode into the member send buffer and send. No
// allocation, no interpreter lock, and no wait for a lock: the thread shares the channels' locks
// with the driver's callers, and a caller may be kept off the processor while it holds one. So it
// takes a channel's lock only when it is free: the driver's messages, and the statuses, command
// positions and answers for the driver, otherwise wait here (in order, the newest of each kept as
// the driver's rings keep them) while every status is answered from what the thread holds, and
// go through once the lock is free, looked for again every kHandOverRetry. The status event, the
// completion handles and the counters take no lock. Log lines on that path are built only when
// their level is enabled.
#include "stmo/runner.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <utility>

#include "kit/hex.hpp"
#include "kit/io_error.hpp"
#include "kit/rx_timestamp.hpp"
#include "kit/time_util.hpp"
#include "log/logging.hpp"
#include "stmo/buffer.hpp"
#include "stmo/generator.hpp"
#include "stmo/proto/codec.hpp"
#include "stmo/stream_state.hpp"

namespace velmora::stmo {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;
using proto::MotionCommandPacket;
using proto::RobotStatusPacket;
using proto::TxPackets;

std::pair<RxSenders, RxChannels> make_rx_channels() {
    auto [status_tx, status_rx] = StatusChannel::make_bounded(kStatusRing);
    auto [position_tx, position_rx] = PositionChannel::make_bounded(kPositionRing);
    auto [reply_tx, reply_rx] = ReplyChannel::make_bounded(kReplyRing);
    // Fill and empty the bounded rings once, so that they hold their full size from the start.
    for (std::size_t i = 0; i < kStatusRing; ++i) (void)status_tx.send(ForwardedStatus{});
    for (std::size_t i = 0; i < kPositionRing; ++i) (void)position_tx.send(proto::CommandPositionResponsePacket{});
    ForwardedStatus s;
    while (status_rx.try_recv(s) == RecvStatus::Ok) {
    }
    proto::CommandPositionResponsePacket p;
    while (position_rx.try_recv(p) == RecvStatus::Ok) {
    }
    return {RxSenders{std::move(status_tx), std::move(position_tx), std::move(reply_tx)},
            RxChannels{std::move(status_rx), std::move(position_rx), std::move(reply_rx)}};
}

void cancel_message(ToThreadMessage& message) {
    if (auto* m = std::get_if<MotionMessage>(&message)) {
        if (m->handle) m->handle->cancel();
    } else if (auto* a = std::get_if<StartAbandonedMessage>(&message)) {
        a->stopped.cancel();
    } else if (auto* f = std::get_if<FinishMessage>(&message)) {
        f->sent.cancel();
    }
}

namespace {

constexpr std::uint64_t kSocketToken = 0;
constexpr nanoseconds kRequestWindow = 24ms;
constexpr nanoseconds kPositionRequestWindow = 2ms;
constexpr nanoseconds kMaxSendWindow = 250ms;
constexpr nanoseconds kRetrySpacing = 250us;
constexpr nanoseconds kPositionRequestPeriod = 128ms;
constexpr int kStatusPasses = 32;
// Datagrams read per pump: a flooding peer cannot hold the thread in one receive loop.
constexpr int kPumpBudget = 256;
// How soon the thread looks again at a channel whose lock another thread held.
constexpr std::chrono::milliseconds kHandOverRetry{1};
// A move whose statuses stop for this long ends (Ended): the controller has stopped the stream
// (an alarm, an emergency stop) or the connection is gone. The thread looks every kMoveWatch.
constexpr nanoseconds kMoveSilence = 500ms;
constexpr std::chrono::milliseconds kMoveWatch{100};
// The cycle the generator plans at, taken at a stream's first move and kept for the stream (a
// controller's cycle does not change while it streams, and a trajectory that took over from one
// sampled at another cycle would step): the median, over the last kCycleSamples statuses, of the
// time from each to the kCycleSpan-th before it per cycle counted, rounded down to one of the
// controllers' interpolation periods (a shorter one is safe: the moves come out slower). Spans of
// several statuses read statuses that come unevenly (a late one, then the next at once) at their
// cycle, where single intervals are nearly zero or twice it; their median passes over a status
// that came late. A value up to kCycleTolerance above a period still counts as it.
constexpr std::size_t kCycleSamples = 16;
constexpr std::size_t kCycleSpan = 4;
constexpr std::size_t kCycleSamplesNeeded = kCycleSamples;  // statuses timed after the first, at least
constexpr double kCycleTolerance = 1.25;
constexpr std::array<double, 7> kCyclePeriods{0.0005, 0.001, 0.002, 0.004, 0.008, 0.016, 0.032};

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS || err == ENOMEM; }

// "[00, 00, 00, 09, 0A]"
std::string hex_list(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    hex::append_bytes(out, bytes, ", ", hex::Case::Upper);
    out += "]";
    return out;
}

struct HeldSetpoint {
    std::optional<MotionCommandPacket> command;
    std::uint32_t filler_cycles = 0;
    bool real = false;
};

class StmoRunner {
public:
    StmoRunner(thread_util::ThreadHandle worker, net::Fd socket, MessageChannel::Receiver messages, RxSenders to_driver,
               std::shared_ptr<ConnectionShared> shared, const RunnerSettings& settings)
        : worker_(std::move(worker)),
          socket_(std::move(socket)),
          messages_(std::move(messages)),
          to_driver_(std::move(to_driver)),
          shared_(std::move(shared)),
          telemetry_(settings.telemetry),
          form_(settings.form),
          send_last_command_(settings.send_last_command),
          buffer_(settings.buffer_size_before_drain) {
        statuses_out_.reserve(kStatusRing);
        positions_out_.reserve(kPositionRing);
        replies_out_.reserve(kReplyRing);
        auto now = steady::now();
        last_position_request_ =
            now.time_since_epoch() >= kPositionRequestPeriod ? now - kPositionRequestPeriod : now;
    }

    // Poll, socket registration and waker; the error the thread ends with otherwise.
    std::optional<thread_util::GeneralThreadError> setup(SharedWaker& waker) {
        if (auto e = thread_util::setup_poller(poller_, socket_.get(), kSocketToken, EPOLLIN, waker)) return e;
        rx_iov_ = iovec{recv_buf_.data(), recv_buf_.size()};
        rx_msg_.msg_iov = &rx_iov_;
        rx_msg_.msg_iovlen = 1;
        rx_msg_.msg_control = rx_control_.data();
        if (auto ec = net::enable_rx_timestamps(socket_.get())) {
            VLOG_DEBUG(kDriverTarget, "STMO kernel rx timestamps unavailable", log::display("error", ec.message()));
        } else {
            timestamps_ = true;
        }
        shared_->moves.set_waker(waker);
        worker_.set_poll_waker(waker);
        return std::nullopt;
    }

    // Drops what the thread holds when its set-up failed: queued messages are cancelled.
    void abandon() {
        drop_pending();
        shared_->moves.close();
    }

    void run() {
        VLOG_DEBUG(kDriverTarget, "Stream motion thread started, entering context loop");
        while (!worker_.should_stop()) {
            bool woken = false;
            std::error_code ec;
            const bool held_up = messages_busy_ || !statuses_out_.empty() || !positions_out_.empty() ||
                                 !replies_out_.empty();
            std::optional<std::chrono::milliseconds> timeout;
            if (generator_.active()) timeout = kMoveWatch;
            if (held_up) timeout = kHandOverRetry;
            int n = poller_.wait(events_.data(), static_cast<int>(events_.size()), timeout, woken, ec);
            if (n < 0) {
                VLOG_ERROR(kDriverTarget, "STMO poll error, breaking event loop", log::display("error", ec.message()));
                break;
            }
            if (woken || messages_busy_) drain_messages();
            watch_moves();
            bool readable = false;
            for (int i = 0; i < n; ++i) {
                // Readable or an error pending on the socket: both are handled by reading.
                if (events_[static_cast<std::size_t>(i)].data.u64 == kSocketToken) readable = true;
            }
            // A start message reads the socket too: what it read waits for its answer here.
            if (readable || latest_status_) socket_step();
            hand_over(false);
        }
        exit();
    }

private:
    struct QueueEntry {
        MaybeMany commands;
        std::optional<StmoHandle> handle;
        std::optional<std::uint64_t> after_arrival;  // MotionMessage::after_arrival
    };
    // The newest status not yet answered, with its arrival number on this connection.
    struct PendingStatus {
        RobotStatusPacket packet;
        std::uint64_t arrival = 0;
        steady::time_point received;  // when it reached this host
    };

    // --- messages from the driver ------------------------------------------------------------

    // The messages queued now, in order; none while a caller holds the channel's lock.
    void drain_messages() {
        messages_busy_ = messages_.try_recv_all_if_free(inbox_) == RecvStatus::Busy;
        for (; !inbox_.empty(); inbox_.pop_front()) {
            std::visit([this](auto& m) { handle_message(m); }, inbox_.front());
            send_due_stop();
        }
    }

    // --- what goes to the driver ---------------------------------------------------------------

    // Keeps `value` for the driver; beyond `bound` the oldest goes, as the driver's ring drops it.
    template <typename T>
    static void keep(RingQueue<T>& out, T&& value, std::size_t bound) {
        if (out.size() >= bound) out.pop_front();
        out.push_back(std::move(value));
    }

    // Hands what was kept over to the driver's channels: each whose lock is free now, or, at the
    // end (`wait`), each as soon as its lock is. A status event is notified for each status
    // handed over while the control loop runs, once the status is in the channel.
    void hand_over(bool wait) {
        const std::size_t statuses = statuses_out_.size();
        if (pass_on(to_driver_.statuses, statuses_out_, wait) && shared_->control_loop.load(std::memory_order_acquire))
            for (std::size_t i = 0; i < statuses; ++i) shared_->status_event.notify();
        pass_on(to_driver_.positions, positions_out_, wait);
        pass_on(to_driver_.replies, replies_out_, wait);
    }
    // True when `out` went into the channel; a gone driver drops it.
    template <typename Sender, typename T>
    static bool pass_on(Sender& to, RingQueue<T>& out, bool wait) {
        if (out.empty()) return false;
        switch (wait ? to.send_all_drop_oldest(out) : to.try_send_all_drop_oldest_if_free(out)) {
            case SendStatus::Ok: return true;
            case SendStatus::Busy: return false;
            default:
                while (!out.empty()) out.pop_front();
                return false;
        }
    }

    // --- the stream's state (stream_state.hpp) ------------------------------------------------

    void move(StreamEvent e) { state_ = stream_next(state_, e); }

    void send_stop() {
        move(send_retrying("stop", proto::tx::Stop{}, kRequestWindow, false) ? StreamEvent::StopSent
                                                                           : StreamEvent::StopFailed);
    }

    // Not from inside a receive pump: one may run within a send's retries, whose packet is in
    // the send buffer.
    void send_due_stop() {
        if (state_ == StreamState::StopDue) send_stop();
    }

    void handle_message(MotionMessage& m) {
        queue_.push_back(QueueEntry{std::move(m.commands), std::move(m.handle), m.after_arrival});
    }
    void handle_message(StartMessage& m) {
        // Statuses already on their way came before the start packet: they count as streaming.
        pump_rx();
        const StreamEvent e = start_event(last_status_rx_, m.asked, streaming_bound());
        send_retrying("start", proto::tx::Start{}, kRequestWindow, true);
        // A controller of the classic form knows no version request (it would raise an alarm):
        // its first status is the answer (on_status).
        if (form_ == proto::WireForm::Negotiated)
            send_retrying("version_number_request", proto::tx::VersionNumberRequest{}, kRequestWindow, true);
        move(e);
        // A new stream: whatever the model counted of an earlier one (which the controller may
        // have ended by itself) is not on the controller.
        if (state_ == StreamState::Starting) buffer_.reset();
        // A move of the stream before this start is over, and the next starts from this stream.
        end_moves();
        generator_.forget_state();
        sent_since_start_ = false;
        sent_count_ = 0;
        first_status_joints_.reset();
        stream_dt_ = 0;
    }
    nanoseconds streaming_bound() const {
        const std::int64_t test = shared_->test_streaming_bound_ns.load(std::memory_order_relaxed);
        return test >= 0 ? nanoseconds(test) : stmo::streaming_bound(buffer_.period);
    }
    // The stop goes out now, whatever the stream did; start raises once `stopped` is set.
    void handle_message(StartAbandonedMessage& m) {
        move(StreamEvent::GaveUp);
        VLOG_INFO(kDriverTarget, "STMO start gave up, stopping the stream");
        send_due_stop();
        m.stopped.set();
    }
    void handle_message(StopMessage&) {
        // From here until the next start no command or filler goes out, whatever the send did.
        send_stop();
        buffer_.reset();
        end_moves();
    }
    void handle_message(VersionMessage& m) {
        take_version(m.version);
        // The first command-position request goes out now, as it would right after the answer.
        command_position_check();
    }
    void take_version(std::uint32_t version) {
        move(StreamEvent::Taken);
        version_ = version;
        VLOG_INFO(kDriverTarget, "Detected Stream Motion protocol version", log::display("version", version_));
    }
    void handle_message(CommandPositionMessage&) {
        position_asked_ = true;
        asked_position_check();
    }
    // The command position a call asked for (classic form): once statuses flow on a started
    // stream, and not sooner than kPositionRequestSpacing after the last request.
    void asked_position_check() {
        if (!position_asked_ || stream_row(state_).status != StatusGets::Command || !first_status_joints_) return;
        const auto now = steady::now();
        if (last_asked_request_ && now - *last_asked_request_ < kPositionRequestSpacing) return;
        position_asked_ = false;
        last_asked_request_ = now;
        send_retrying("command_position_request", proto::tx::CommandPositionRequest{}, kPositionRequestWindow, false);
    }
    void handle_message(FinishMessage& m) {
        if (!held_.command) {
            m.sent.set();
            return;
        }
        queue_.push_back(QueueEntry{MaybeMany{MotionCommandPacket::filler(*held_.command, 0, true)},
                                    std::move(m.sent), std::nullopt});
    }
    void handle_message(ThresholdMessage& m) {
        send_retrying("threshold_table_request", proto::tx::ThresholdTableRequest{m.axis, m.limit_type},
                      kRequestWindow, false);
        VLOG_INFO(kDriverTarget, "Sent ThresholdTableRequest");
    }

    // --- receiving ---------------------------------------------------------------------------

    void socket_step() {
        pump_rx();
        for (int pass = 0; pass < kStatusPasses && latest_status_; ++pass) {
            // Commands the driver queued before this status arrived answer it, even when their
            // wake comes after the socket's; a control-loop command computed from this very
            // status waits for the next one (next_motion_command).
            drain_messages();
            PendingStatus pending = *latest_status_;
            latest_status_.reset();
            respond(pending);
            copy_gauges();
            pump_rx();
        }
        send_due_stop();
        command_position_check();
        asked_position_check();
    }

    void pump_rx() {
        std::uint64_t statuses = 0;
        for (int budget = kPumpBudget; budget > 0; --budget) {
            rx_msg_.msg_controllen = timestamps_ ? rx_control_.size() : 0;
            rx_msg_.msg_flags = 0;
            ssize_t n = ::recvmsg(socket_.get(), &rx_msg_, MSG_DONTWAIT);
            if (n < 0) {
                int err = errno;
                if (err == EINTR) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                VLOG_ERROR(kDriverTarget, "Error receiving packet",
                           log::display("error", IoError::from_errno(err).display()));
                break;
            }
            if (n == 0) {
                VLOG_WARN(kDriverTarget, "Received empty packet");
                break;
            }
            std::span<const std::uint8_t> datagram(recv_buf_.data(), static_cast<std::size_t>(n));
            auto packet = proto::decode_from(datagram);
            if (!packet) {
                VLOG_WARN(kDriverTarget, "Received unknown packet: " + hex_list(datagram), log::display("len", n));
                continue;
            }
            if (telemetry_) telemetry_->on_packet_received(*packet, time_util::host_now());
            VLOG_TRACE(kDriverTarget, "Received packet", log::display("packet", proto::debug_text(*packet)));
            if (auto* status = std::get_if<RobotStatusPacket>(&*packet)) {
                on_status(*status, received_at());
                ++statuses;
            } else if (auto* position = std::get_if<proto::CommandPositionResponsePacket>(&*packet)) {
                keep(positions_out_, std::move(*position), kPositionRing);
            } else {
                if (auto* v = std::get_if<proto::VersionNumberResponsePacket>(&*packet)) {
                    // Only a waiting start gets the answer, and only its taking it sets the
                    // version (and so the command form); a stray one changes nothing, except
                    // that a controller answering while no stream runs is stopped again.
                    // The classic form asks for none: whatever sent it, it is no start's answer.
                    if (form_ == proto::WireForm::Classic ||
                        !shared_->awaiting_version.exchange(false, std::memory_order_acq_rel)) {
                        VLOG_WARN(kDriverTarget, kStrayVersionAnswer, log::display("version", v->version));
                        move(StreamEvent::StrayAnswer);
                        continue;
                    }
                }
                // Rare answers (version, threshold tables); a peer flooding them cannot grow the
                // channel past its bound. A gone driver drops them.
                keep(replies_out_, Reply{std::move(*packet), statuses_forwarded_}, kReplyRing);
            }
        }
        hand_over(false);
        if (statuses > 0) {
            copy_gauges();
            if (in_retry_) shared_->stats.add(shared_->stats.statuses_during_retry, statuses);
        }
    }

    // When the datagram just read reached this host, on the monotonic clock. A status that waited
    // in the socket (the process was paused, the thread was busy) is as old as it is: the kernel's
    // stamp (wall clock) is read as an age now, so that a step of the wall clock moves no arrival
    // time; a stamp ahead of the clock counts as just received.
    steady::time_point received_at() const {
        const auto now = steady::now();
        const auto at = timestamps_ ? net::kernel_rx_time(rx_msg_) : std::nullopt;
        return at ? now - std::max(time_util::host_now() - *at, nanoseconds::zero()) : now;
    }

    void on_status(const RobotStatusPacket& status, steady::time_point received) {
        last_status_rx_ = received;
        // Classic form: the first status after the start packet answers the start, in version 1;
        // this status is the first that start's stream keeps (statuses_before).
        if (form_ == proto::WireForm::Classic && stream_row(state_).start_waits &&
            shared_->awaiting_version.exchange(false, std::memory_order_acq_rel))
            keep(replies_out_, Reply{proto::VersionNumberResponsePacket{proto::kClassicVersion}, statuses_forwarded_},
                 kReplyRing);
        buffer_.on_status_received(status.seq, steady::now());
        sample_cycle(status.seq, received);
        if (!first_status_joints_) {
            Joints9 j{};
            for (std::size_t k = 0; k < kMoveAxes; ++k) j[k] = static_cast<double>(status.joints[k]);
            first_status_joints_ = j;
        }
        if (!latest_status_ || static_cast<std::int32_t>(status.seq - latest_status_->packet.seq) >= 0)
            latest_status_ = PendingStatus{status, statuses_forwarded_, received};
        keep(statuses_out_, ForwardedStatus{status, statuses_forwarded_++}, kStatusRing);
    }

    void copy_gauges() {
        auto& s = shared_->stats;
        s.change([&] {
            StmoStatsCounters::set(s.buffer_depth, buffer_.depth);
            StmoStatsCounters::set(s.cycle_us, static_cast<std::uint64_t>(
                                                   std::chrono::duration_cast<std::chrono::microseconds>(buffer_.period).count()));
            StmoStatsCounters::set(s.underruns, buffer_.underruns);
            StmoStatsCounters::set(s.lost_statuses, buffer_.lost);
        });
    }

    // --- answering a status ------------------------------------------------------------------

    void respond(const PendingStatus& pending) {
        const RobotStatusPacket& status = pending.packet;
        const std::uint32_t s = status.seq;
        const std::uint8_t bits = status.status;
        switch (stream_row(state_).status) {
            case StatusGets::Nothing:
                // No stream of this driver's runs (a start that waits may yet give up): nothing
                // moves the robot.
                end_moves();
                return;
            case StatusGets::Stop:
                // The stream was stopped (or its start gave up), yet the controller still sends:
                // the stop may have been lost on the way. Stop it again; nothing that moves the
                // robot goes out.
                VLOG_DEBUG(kDriverTarget, "STMO status after stop, stopping again", log::display("seq", s));
                end_moves();
                send_stop();
                return;
            case StatusGets::Command:
                break;
        }
        if (pending.received + stmo::streaming_bound(buffer_.period) < steady::now()) {
            // It waited in the socket (the process was paused): the controller has not sent a
            // status since, so its stream has ended, and a command would only go to the next.
            VLOG_DEBUG(kDriverTarget, "STMO status older than the streaming bound, not commanding",
                       log::display("seq", s));
            return;
        }
        StatusClass c = buffer_.classify(s);
        std::uint32_t gap = 0;
        if (c.kind == StatusClass::Stale) {
            shared_->stats.add(shared_->stats.stale_statuses);
            VLOG_DEBUG(kDriverTarget, "Stale STMO status, not commanding", log::display("seq", s));
            return;
        }
        if (c.kind == StatusClass::Resync) {
            VLOG_WARN(kDriverTarget, "STMO sequence restarted, resyncing", log::display("seq", s));
        } else {
            gap = c.gap;
        }
        if ((bits & 0x01) == 0) {
            buffer_.last_answered = s;
            return;
        }
        if ((bits >> 4) != 0) VLOG_DEBUG(kDriverTarget, "Robot status packet rate", log::display("rate", bits >> 4));
        if (gap > 0) shared_->stats.add(shared_->stats.missed_status_cycles, gap);

        const bool loop = shared_->control_loop.load(std::memory_order_acquire);
        if (!loop && gap >= 1 && gap <= buffer_.buffer_size_before_drain) {
            std::uint32_t room = buffer_.depth >= 9 ? 0u : 9u - buffer_.depth;
            std::uint32_t burst = std::min(gap, room);
            if (burst > 0) {
                VLOG_WARN(kDriverTarget, "STMO cycles unanswered, refilling controller buffer", log::display("seq", s),
                          log::display("outstanding", gap), log::display("burst", burst),
                          log::display("depth", buffer_.depth));
                for (std::uint32_t i = 0; i < burst; ++i) {
                    MotionCommandPacket command;
                    std::optional<StmoHandle> handle;
                    const auto source = next_command(command, handle, pending);
                    if (!source) break;
                    command.seq = s - burst + i;
                    hold(command);
                    shared_->stats.add(shared_->stats.catchup_commands);
                    if (!send_motion("motion_command_catchup", command, std::move(handle), *source)) break;
                }
            }
        }
        if (buffer_.depth >= BUFFER_CAPACITY) {
            shared_->stats.add(shared_->stats.overflow_skips);
            VLOG_WARN(kDriverTarget, "STMO controller buffer full, withholding", log::display("seq", s));
            buffer_.last_answered = s;
            return;
        }
        MotionCommandPacket command;
        std::optional<StmoHandle> handle;
        if (const auto source = next_command(command, handle, pending)) {
            command.seq = s;
            if (held_.filler_cycles > 0) {
                auto period_us = std::chrono::duration_cast<std::chrono::microseconds>(buffer_.period).count();
                VLOG_DEBUG(kDriverTarget, "STMO queue refilled", log::display("seq", s),
                           log::display("filler_cycles", held_.filler_cycles),
                           log::display("starved_us", static_cast<std::uint64_t>(period_us) * held_.filler_cycles));
            }
            hold(command);
            if (command.last_command) VLOG_TRACE(kDriverTarget, "Last motion command sent");
            send_motion("motion_command", command, std::move(handle), *source);
            return;
        }
        if ((bits & 0x02) == 0 || loop || !held_.command) {
            buffer_.last_answered = s;
            return;
        }
        // Hold the setpoint: the held command's position in the held command's own form.
        const MotionCommandPacket& held = *held_.command;
        const MotionCommandPacket filler = MotionCommandPacket::filler(held, s, send_last_command_);
        if (held_.filler_cycles == 0) {
            VLOG_DEBUG(kDriverTarget, "STMO queue starved, holding setpoint", log::display("seq", s),
                       log::display("prev_real", held_.real), log::display("j1_held", held.position[0]),
                       log::display("j1_actual", status.joints[0]), log::display("rail_held", held.position[6]),
                       log::display("rail_actual", status.joints[6]));
        }
        held_.command = filler;
        held_.real = false;
        ++held_.filler_cycles;
        if (send_retrying("motion_command_filler", filler, buffer_.runway(), false)) {
            buffer_.on_command_sent(s, filler.last_command);
            note_sent(filler);
        }
    }

    void hold(const MotionCommandPacket& command) {
        held_.command = command;
        held_.real = true;
        held_.filler_cycles = 0;
    }

    enum class Source : std::uint8_t { Queue, Generator };

    bool send_motion(const char* label, const MotionCommandPacket& command, std::optional<StmoHandle> handle,
                     Source source) {
        nanoseconds window = buffer_.runway();
        bool ok = send_retrying(label, command, window, false);
        if (ok) {
            buffer_.on_command_sent(command.seq, command.last_command);
            note_sent(command);
            if (source == Source::Generator) {
                generator_.commit();
            } else {
                generator_.forget_state();
                if (handle) handle->set();
            }
        } else if (source == Source::Queue) {
            // Back at the front for the next status, which came after any status it was computed from.
            queue_.push_front(QueueEntry{MaybeMany{command}, std::move(handle), std::nullopt});
        }
        // A generated command that failed goes again, the same, with the next status.
        return ok;
    }

    // --- generated moves (generator.hpp) -------------------------------------------------------

    // The next command for the status `pending`: the move generator's while a move runs (a new
    // target or a halt in the mailbox is taken first), else the queue's.
    std::optional<Source> next_command(MotionCommandPacket& out, std::optional<StmoHandle>& handle,
                                       const PendingStatus& pending) {
        take_moves();
        if (generator_.active()) {
            const JointState* start = generator_.needs_start() ? &start_state(pending.packet) : nullptr;
            std::string error;
            const Joints9* p = generator_.next(PlanContext{plan_dt(), single_precision()}, start, error);
            if (!error.empty())
                VLOG_ERROR(kDriverTarget, "STMO move could not be planned, ended", log::display("error", error));
            if (p != nullptr) {
                out = MotionCommandPacket::joints(*p);
                handle.reset();
                return Source::Generator;
            }
            // Waiting for the cycle to be known: the stream holds its position meanwhile.
            if (generator_.active()) return std::nullopt;
        }
        if (next_motion_command(out, handle, pending.arrival)) return Source::Queue;
        return std::nullopt;
    }

    void take_moves() {
        if (!shared_->moves.has_new()) return;
        shared_->moves.take(move_request_);
        generator_.accept(move_request_);
        move_request_ = MoveRequest{};
        moves_since_ = steady::now();
    }

    // The stream ended (stop, a new start, silence, the thread's end): what runs and what waits ends.
    void end_moves() {
        if (shared_->moves.take(move_request_)) {
            move_request_.handle.finish(MoveOutcome::Ended);
            move_request_ = MoveRequest{};
        }
        generator_.end();
    }

    // After every wake: outside a running stream no move waits; within one, a move whose
    // statuses stopped ends.
    void watch_moves() {
        if (stream_row(state_).status != StatusGets::Command) {
            end_moves();
            return;
        }
        take_moves();
        if (!generator_.active()) return;
        const auto now = steady::now();
        const auto last = std::max(last_status_rx_.value_or(moves_since_), moves_since_);
        if (now - last > kMoveSilence) {
            VLOG_WARN(kDriverTarget, "STMO statuses stopped during a move, move ended");
            end_moves();
        }
    }

    bool single_precision() const { return !proto::joint_commands_in_double(version_, form_); }

    // Where a move that starts now starts from: the commands sent (their last position, and the
    // velocity and acceleration of the last three), or, when nothing was sent since start, the
    // joints of the first status; after a cartesian command, the joints of the status answered.
    const JointState& start_state(const RobotStatusPacket& status) {
        JointState& st = start_state_;
        st = JointState{};
        if (sent_count_ > 0) {
            const double dt = plan_dt();
            st.position = sent_hist_[0];
            for (std::size_t k = 0; k < kMoveAxes && dt > 0; ++k) {
                if (sent_count_ >= 2) st.velocity[k] = (sent_hist_[0][k] - sent_hist_[1][k]) / dt;
                if (sent_count_ >= 3)
                    st.acceleration[k] = (sent_hist_[0][k] - 2 * sent_hist_[1][k] + sent_hist_[2][k]) / (dt * dt);
            }
        } else if (!sent_since_start_ && first_status_joints_) {
            st.position = *first_status_joints_;
        } else {
            for (std::size_t k = 0; k < kMoveAxes; ++k) st.position[k] = static_cast<double>(status.joints[k]);
        }
        return st;
    }

    // The positions of a command that went out, as they went (rounded to 32 bits in that form).
    void note_sent(const MotionCommandPacket& command) {
        sent_since_start_ = true;
        if (!command.joint_format) {
            sent_count_ = 0;
            return;
        }
        sent_hist_[2] = sent_hist_[1];
        sent_hist_[1] = sent_hist_[0];
        const bool single = single_precision();
        for (std::size_t k = 0; k < kMoveAxes; ++k)
            sent_hist_[0][k] = single ? static_cast<double>(narrow_f32(command.position[k])) : command.position[k];
        if (sent_count_ < 3) ++sent_count_;
    }

    // Times a status: kept with the ones before it while they count on (a sequence that restarts or
    // jumps starts the timing again).
    void sample_cycle(std::uint32_t seq, steady::time_point received) {
        if (cycle_count_ > 0) {
            const CyclePoint& last = cycle_points_[(cycle_next_ + kCyclePoints - 1) % kCyclePoints];
            const std::uint32_t d = seq - last.seq;
            if (d == 0 || d > 16 || received < last.at) cycle_count_ = 0;
        }
        cycle_points_[cycle_next_] = CyclePoint{seq, received};
        cycle_next_ = (cycle_next_ + 1) % kCyclePoints;
        if (cycle_count_ < kCyclePoints) ++cycle_count_;
    }

    // The cycle to plan at, in seconds; 0 until enough statuses were timed.
    double plan_dt() {
        if (stream_dt_ == 0) stream_dt_ = measured_cycle();
        return stream_dt_;
    }
    double measured_cycle() const {
        if (cycle_count_ < kCycleSamplesNeeded + 1) return 0;
        // Point k back from the newest (0: the newest).
        const auto point = [&](std::size_t k) -> const CyclePoint& {
            return cycle_points_[(cycle_next_ + kCyclePoints - 1 - k) % kCyclePoints];
        };
        std::array<double, kCyclePoints> spans{};
        std::size_t n = 0;
        for (std::size_t k = 0; k + kCycleSpan < cycle_count_; ++k) {
            const CyclePoint& a = point(k + kCycleSpan);
            const CyclePoint& b = point(k);
            spans[n++] = static_cast<double>((b.at - a.at).count()) / static_cast<double>(b.seq - a.seq);
        }
        auto mid = spans.begin() + static_cast<std::ptrdiff_t>(n / 2);
        std::nth_element(spans.begin(), mid, spans.begin() + static_cast<std::ptrdiff_t>(n));
        const double cycle = *mid * 1e-9 * kCycleTolerance;
        double dt = kCyclePeriods.front();
        for (double p : kCyclePeriods)
            if (p <= cycle) dt = p;
        return dt;
    }

    QueueEntry take_front() {
        QueueEntry entry = std::move(queue_.front());
        queue_.pop_front();
        return entry;
    }

    // The next command for the status of arrival number `arrival`; none when the queue is empty
    // or its front is a control-loop command computed from that status or a later one.
    bool next_motion_command(MotionCommandPacket& out, std::optional<StmoHandle>& handle, std::uint64_t arrival) {
        while (!queue_.empty()) {
            QueueEntry& front = queue_.front();
            if (front.after_arrival && arrival <= *front.after_arrival) return false;
            if (auto* many = std::get_if<std::vector<MotionCommandPacket>>(&front.commands)) {
                if (many->size() >= 2) {
                    out = many->back();
                    many->pop_back();
                    handle.reset();
                    return true;
                }
                QueueEntry entry = take_front();
                auto& list = std::get<std::vector<MotionCommandPacket>>(entry.commands);
                if (list.size() == 1) {
                    out = list.back();
                    handle = std::move(entry.handle);
                    return true;
                }
                if (entry.handle) entry.handle->set();  // an empty batch is done at once
                continue;
            }
            QueueEntry entry = take_front();
            out = std::get<MotionCommandPacket>(entry.commands);
            handle = std::move(entry.handle);
            return true;
        }
        return false;
    }

    // --- sending -----------------------------------------------------------------------------

    bool send_retrying(const char* label, const TxPackets& packet, nanoseconds window, bool version_override) {
        auto encoded =
            proto::encode_into(packet, version_, version_override, form_, std::span<std::uint8_t>(send_buf_));
        if (!encoded.ok()) {
            VLOG_ERROR(kDriverTarget, "STMO encode failed", log::display("packet", label),
                       log::display("error", encoded.error().message()));
            return false;
        }
        const std::size_t len = encoded.value();
        window = std::min(window, kMaxSendWindow);
        const auto start = steady::now();
        std::uint32_t attempts = 1;
        std::string detail;
        while (true) {
            ssize_t n;
            if (test_send_fails()) {
                errno = shared_->test_send_errno.load(std::memory_order_relaxed);
                n = -1;
            } else {
                n = ::send(socket_.get(), send_buf_.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            if (n >= 0 && static_cast<std::size_t>(n) == len) {
                if (telemetry_) telemetry_->on_packet_sent(packet, time_util::host_now());
                if (attempts > 1) {
                    shared_->stats.add(shared_->stats.send_retries);
                    VLOG_DEBUG(kDriverTarget, "STMO send landed after retry", log::display("packet", label),
                               log::display("attempts", attempts),
                               log::display("elapsed_us", std::chrono::duration_cast<std::chrono::microseconds>(
                                                              steady::now() - start)
                                                              .count()));
                }
                consecutive_failures_ = 0;
                return true;
            }
            if (n >= 0) {
                shared_->stats.add(shared_->stats.short_sends);
                VLOG_ERROR(kDriverTarget, "STMO UDP send truncated the packet", log::display("written", n),
                           log::display("expected", len));
                detail = StreamMotionError::from_io(IoError::custom(IoErrorKind::WriteZero, "short UDP send")).message();
                VLOG_ERROR(kDriverTarget, "STMO UDP send error", log::display("packet", label), log::display("error", detail));
                break;
            }
            const int err = errno;
            if (retryable(err)) {
                if (steady::now() - start >= window) {
                    detail = describe(io_error_kind_from_errno(err));
                    break;
                }
                in_retry_ = true;
                pump_rx();
                in_retry_ = false;
                const auto spin_from = steady::now();
                while (steady::now() - spin_from < kRetrySpacing) std::this_thread::yield();
                ++attempts;
                continue;
            }
            detail = StreamMotionError::from_io(IoError::from_errno(err)).message();
            VLOG_ERROR(kDriverTarget, "STMO UDP send error", log::display("packet", label), log::display("error", detail));
            break;
        }
        ++consecutive_failures_;
        shared_->stats.add(shared_->stats.send_failures);
        const std::uint64_t total = shared_->stats.send_failures.load(std::memory_order_relaxed);
        VLOG_ERROR(kDriverTarget, "STMO send failed", log::display("packet", label), log::display("detail", detail),
                   log::display("consecutive", consecutive_failures_), log::display("total", total));
        if (consecutive_failures_ > 3) shared_->errored.store(true, std::memory_order_release);
        return false;
    }

    // Tests: whether this send attempt is made to fail (ConnectionShared::test_send_failures).
    bool test_send_fails() {
        const std::int32_t failures = shared_->test_send_failures.load(std::memory_order_relaxed);
        if (failures > 0) shared_->test_send_failures.fetch_sub(1, std::memory_order_relaxed);
        return failures > 0 || (failures < 0 && !worker_.should_stop());
    }

    // The periodic command-position request of the negotiated form, once started.
    void command_position_check() {
        if (version_ == 0 || form_ == proto::WireForm::Classic) return;
        auto now = steady::now();
        if (now < last_position_request_ || now - last_position_request_ < kPositionRequestPeriod) return;
        send_retrying("command_position_request", proto::tx::CommandPositionRequest{}, kPositionRequestWindow, false);
        last_position_request_ = now;
    }

    // --- the end -----------------------------------------------------------------------------

    // No status is answered from here on: the end waits for the channels' locks.
    void exit() {
        settle_messages();
        // No start took its answer when the version is 0. One that gave up (or still waits) may
        // have set the controller streaming all the same: the table owes it the stop too.
        const bool never_started = version_ == 0;
        if (never_started) VLOG_INFO(kDriverTarget, "StreamMotionContext exiting (never started)");
        if (stream_row(state_).stop_at_exit) send_stop();
        if (!never_started) VLOG_INFO(kDriverTarget, "StreamMotionContext exited");
        hand_over(true);
        generator_.end();
        shared_->moves.close();
        worker_.set_running(false);
        drop_pending();
    }

    // The messages that came with the stop flag are not acted on, except that a version start
    // took still counts (that stream runs, and exit stops it) and a start that gave up gets its
    // stop now (it waits for it). Batches are cancelled.
    void settle_messages() {
        ToThreadMessage message;
        while (messages_.try_recv(message) == RecvStatus::Ok) {
            if (auto* v = std::get_if<VersionMessage>(&message)) take_version(v->version);
            if (auto* a = std::get_if<StartAbandonedMessage>(&message)) handle_message(*a);
            cancel_message(message);
        }
    }

    // No batch is left with a handle that could never be set: refuse further messages, then
    // cancel the handles of those still in the channel and in the queue.
    void drop_pending() {
        messages_.close();
        for (; !inbox_.empty(); inbox_.pop_front()) cancel_message(inbox_.front());
        ToThreadMessage message;
        while (messages_.try_recv(message) == RecvStatus::Ok) cancel_message(message);
        while (!queue_.empty()) {
            QueueEntry entry = take_front();
            if (entry.handle) entry.handle->cancel();
        }
    }

    thread_util::ThreadHandle worker_;
    net::Fd socket_;
    MessageChannel::Receiver messages_;
    RingQueue<ToThreadMessage> inbox_;  // the messages taken, handled in order
    bool messages_busy_ = false;        // a caller held the channel's lock at the last look
    RxSenders to_driver_;
    // What waits for the driver's channels (hand_over).
    RingQueue<ForwardedStatus> statuses_out_;
    RingQueue<proto::CommandPositionResponsePacket> positions_out_;
    RingQueue<Reply> replies_out_;
    std::shared_ptr<ConnectionShared> shared_;
    StmoTelemetry telemetry_;
    const proto::WireForm form_;
    const bool send_last_command_;

    Poller poller_;
    std::array<epoll_event, 64> events_{};
    std::array<std::uint8_t, proto::kRecvBufferSize> recv_buf_{};
    iovec rx_iov_{};
    alignas(cmsghdr) std::array<std::uint8_t, net::kControlSize> rx_control_{};
    msghdr rx_msg_{};
    bool timestamps_ = false;
    // When the newest status reached this host (received_at).
    std::optional<steady::time_point> last_status_rx_;
    std::array<std::uint8_t, proto::kSendBufferSize> send_buf_{};

    ControllerBuffer buffer_;
    RingQueue<QueueEntry> queue_;
    std::optional<PendingStatus> latest_status_;
    HeldSetpoint held_;
    steady::time_point last_position_request_;
    std::uint32_t version_ = 0;
    std::uint32_t consecutive_failures_ = 0;
    std::uint64_t statuses_forwarded_ = 0;
    StreamState state_ = StreamState::Idle;
    bool in_retry_ = false;  // a send waits between attempts (its pumps count their statuses)

    // A call asked for the command position and it was not sent yet; when the last one went.
    bool position_asked_ = false;
    std::optional<steady::time_point> last_asked_request_;

    // Generated moves.
    MoveGenerator generator_;
    MoveRequest move_request_;  // taken from the mailbox, handed to the generator
    steady::time_point moves_since_{};
    JointState start_state_;
    std::array<Joints9, 3> sent_hist_{};  // newest first
    std::size_t sent_count_ = 0;          // joint commands in sent_hist_ (none after a cartesian one)
    bool sent_since_start_ = false;
    std::optional<Joints9> first_status_joints_;
    struct CyclePoint {
        std::uint32_t seq = 0;
        steady::time_point at{};
    };
    static constexpr std::size_t kCyclePoints = kCycleSamples + 1;
    std::array<CyclePoint, kCyclePoints> cycle_points_{};  // the last statuses timed, oldest overwritten
    std::size_t cycle_count_ = 0, cycle_next_ = 0;
    double stream_dt_ = 0;  // the cycle this stream's moves are planned at (0: not yet taken)
};

}  // namespace

Result<RunnerStart> start_runner(net::Fd socket, thread_util::ThreadHandle worker, MessageChannel::Receiver messages,
                                 RxSenders to_driver, std::shared_ptr<ConnectionShared> shared, RunnerSettings settings) {
    auto [waker_tx, waker_rx] = Channel<SharedWaker>::make_bounded(1);
    // The system error of a failed set-up (no file descriptor left, say), written before the
    // waker channel closes.
    auto setup_errno = std::make_shared<std::atomic<int>>(0);
    auto runner = std::make_shared<StmoRunner>(std::move(worker), std::move(socket), std::move(messages),
                                               std::move(to_driver), shared, settings);
    std::thread thread;
    try {
        thread = thread_util::spawn_io_thread(
            kRunnerThreadName, [runner, waker_tx = std::move(waker_tx), shared, settings, setup_errno]() mutable {
                if (settings.thread_config) settings.thread_config->configure_this_thread_print_failure();
                if (settings.telemetry) settings.telemetry->on_start();
                SharedWaker waker;
                auto failure = runner->setup(waker);
                if (!failure && waker_tx.send(std::move(waker)) != SendStatus::Ok)
                    failure = thread_util::GeneralThreadError{thread_util::GeneralThreadErrorKind::ChannelSend, {}};
                if (failure) setup_errno->store(failure->io.value(), std::memory_order_relaxed);
                waker_tx.reset();
                if (failure) {
                    VLOG_ERROR(kDriverTarget, "Stream motion thread error", log::display("error", failure->debug()));
                    shared->errored.store(true, std::memory_order_release);
                    runner->abandon();
                    runner.reset();
                    return;
                }
                runner->run();
                runner.reset();
            });
    } catch (const std::system_error& e) {
        return StreamMotionError::io(IoError::from_errno(e.code().value()));
    }
    runner.reset();
    SharedWaker waker;
    while (true) {
        RecvStatus st = waker_rx.recv_timeout(waker, std::chrono::hours(1));
        if (st == RecvStatus::Ok) break;
        if (st == RecvStatus::Disconnected) {
            thread.detach();
            if (int err = setup_errno->load(std::memory_order_relaxed); err != 0)
                return StreamMotionError::io(IoError::from_errno(err));
            return StreamMotionError::not_connected();
        }
    }
    return RunnerStart{std::move(thread), std::move(waker)};
}

}  // namespace velmora::stmo
