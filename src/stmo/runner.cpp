// The Stream Motion I/O thread (declared in runner.hpp). One instance per connection, alive
// for the thread's life; it alone touches the socket, the command queue and the buffer model.
// Its parts in rooms of their own: the stream's state (stream_state.hpp), reading the socket
// (rx_socket.hpp), sending with retries (sender.hpp), the command queue (command_queue.hpp),
// generated moves (move_feed.hpp); the channels to the driver are runner_channels.cpp.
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
#include "kit/time_util.hpp"
#include "log/logging.hpp"
#include "stmo/buffer.hpp"
#include "stmo/move_feed.hpp"
#include "stmo/sender.hpp"
#include "stmo/proto/codec.hpp"
#include "stmo/rx_socket.hpp"
#include "stmo/stream_state.hpp"

namespace velmora::stmo {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;
using proto::MotionCommandPacket;
using proto::RobotStatusPacket;
using proto::TxPackets;

namespace {

constexpr std::uint64_t kSocketToken = 0;
constexpr nanoseconds kRequestWindow = 24ms;
constexpr nanoseconds kPositionRequestWindow = 2ms;
constexpr nanoseconds kPositionRequestPeriod = 128ms;
constexpr int kStatusPasses = 32;
// Datagrams read per pump: a flooding peer cannot hold the thread in one receive loop.
constexpr int kPumpBudget = 256;
// How soon the thread looks again at a channel whose lock another thread held.
constexpr std::chrono::milliseconds kHandOverRetry{1};
// While a stream runs or a move waits for statuses, the thread looks this often whether they
// stopped (kStreamSilence).
constexpr std::chrono::milliseconds kSilenceWatch{100};

struct HeldSetpoint {
    std::optional<MotionCommandPacket> command;
    std::uint32_t filler_cycles = 0;
    bool real = false;
};

class StmoRunner final : StmoSender::Owner {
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
          sender_(socket_.get(), *shared_, worker_, *this, settings.telemetry, settings.form),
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
        rx_.enable_timestamps();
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
            if (moves_.active() || (end_watch_.watching() && stream_row(state_).status == StatusGets::Command))
                timeout = kSilenceWatch;
            if (held_up) timeout = kHandOverRetry;
            int n = poller_.wait(events_.data(), static_cast<int>(events_.size()), timeout, woken, ec);
            if (n < 0) {
                VLOG_ERROR(kDriverTarget, "STMO poll error, breaking event loop", log::display("error", ec.message()));
                break;
            }
            if (woken || messages_busy_) drain_messages();
            bool readable = false;
            for (int i = 0; i < n; ++i) {
                // Readable or an error pending on the socket: both are handled by reading.
                if (events_[static_cast<std::size_t>(i)].data.u64 == kSocketToken) readable = true;
            }
            // A start message reads the socket too: what it read waits for its answer here.
            if (readable || latest_status_) socket_step();
            // Once the socket is read: statuses that waited in it while this thread was held up
            // are as recent as they arrived.
            watch_silence();
            hand_over(false);
        }
        exit();
    }

private:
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
        move(send("stop", proto::tx::Stop{}, kRequestWindow, false) ? StreamEvent::StopSent : StreamEvent::StopFailed);
    }

    // Not from inside a receive pump: one may run within a send's retries, whose packet is in
    // the send buffer.
    void send_due_stop() {
        if (state_ == StreamState::StopDue) send_stop();
    }

    void handle_message(MotionMessage& m) {
        switch (stream_row(state_).motion) {
            case MotionGets::Refused:
                if (m.handle) m.handle->end_stream(end_sign_);
                return;
            case MotionGets::Dropped:
                if (m.handle) m.handle->discard();
                return;
            case MotionGets::Queued: break;
        }
        queue_.push_back(CommandQueue::Entry{std::move(m.commands), std::move(m.handle), m.after_arrival});
    }
    void handle_message(DiscardMessage& m) { m.dropped->set(discard_queue()); }
    std::size_t discard_queue() {
        const std::size_t dropped = queue_.drop_all([](const StmoHandle& h) { h.discard(); });
        VLOG_INFO(kDriverTarget, "STMO queue discarded", log::display("commands", dropped));
        return dropped;
    }
    void handle_message(StartMessage& m) {
        // Statuses already on their way came before the start packet: they count as streaming,
        // unless they show that the controller ended the stream.
        pump_rx();
        apply_stream_end();
        const StreamEvent e = start_event(last_status_rx_, m.asked, streaming_bound());
        // No stream of this driver's runs as far as the controller is concerned: whatever the model
        // counted of an earlier one (which the controller may have ended by itself) is not there.
        const bool fresh = stream_next(state_, e) == StreamState::Starting;
        if (m.discard) {
            // Stale motion: nothing queued before this start, nor a filler at a position from before
            // it, goes out.
            discard_queue();
            held_ = HeldSetpoint{};
        }
        send("start", proto::tx::Start{}, kRequestWindow, true);
        // A controller of the classic form knows no version request (it would raise an alarm):
        // its first status is the answer (on_status).
        const bool asked = form_ != proto::WireForm::Negotiated ||
                           send("version_number_request", proto::tx::VersionNumberRequest{}, kRequestWindow, true);
        move(m.discard ? StreamEvent::StartDiscarding : e);
        starting_stream_ = m.stream;
        stream_from_.reset();
        if (fresh) buffer_.reset();
        // The stream a discarding start drops motion for is watched from its first ready status on.
        if (fresh || m.discard) end_watch_.reset();
        // A move of the stream before this start is over, and the next starts from this stream.
        moves_.new_stream();
        // The start packet met a closed port, and the request after it heard so at once.
        if (!asked && sender_.last_error() == ECONNREFUSED) refused();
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
        moves_.end();
    }
    void handle_message(VersionMessage& m) {
        take_version(m.version);
        // The first command-position request goes out now, as it would right after the answer.
        command_position_check();
    }
    void take_version(std::uint32_t version) {
        move(StreamEvent::Taken);
        running_stream_ = starting_stream_;
        sender_.set_version(version);
        VLOG_INFO(kDriverTarget, "Detected Stream Motion protocol version", log::display("version", version));
    }
    void handle_message(CommandPositionMessage&) {
        position_asked_ = true;
        asked_position_check();
    }
    // The command position a call asked for (classic form): once statuses flow on a started
    // stream, and not sooner than kPositionRequestSpacing after the last request.
    void asked_position_check() {
        if (!position_asked_ || stream_row(state_).status != StatusGets::Command || !moves_.status_seen()) return;
        const auto now = steady::now();
        if (last_asked_request_ && now - *last_asked_request_ < kPositionRequestSpacing) return;
        position_asked_ = false;
        last_asked_request_ = now;
        send("command_position_request", proto::tx::CommandPositionRequest{}, kPositionRequestWindow, false);
    }
    void handle_message(FinishMessage& m) {
        if (!held_.command) {
            m.sent.set();
            return;
        }
        queue_.push_back(CommandQueue::Entry{MaybeMany{MotionCommandPacket::filler(*held_.command, 0, true)},
                                             std::move(m.sent), std::nullopt});
    }
    void handle_message(ThresholdMessage& m) {
        send("threshold_table_request", proto::tx::ThresholdTableRequest{m.axis, m.limit_type}, kRequestWindow,
             false);
        VLOG_INFO(kDriverTarget, "Sent ThresholdTableRequest");
    }

    // --- receiving ---------------------------------------------------------------------------

    void socket_step() {
        pump_rx();
        apply_stream_end();
        for (int pass = 0; pass < kStatusPasses && latest_status_; ++pass) {
            // Commands the driver queued before this status arrived answer it, even when their
            // wake comes after the socket's; a control-loop command computed from this very
            // status waits for the next one (CommandQueue::next).
            drain_messages();
            apply_stream_end();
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
            const RxSocket::Read read = rx_.next();
            if (read.error == EAGAIN) break;
            if (read.error != 0) {
                VLOG_ERROR(kDriverTarget, "Error receiving packet",
                           log::display("error", IoError::from_errno(read.error).display()));
                if (read.error == ECONNREFUSED) refused();
                break;
            }
            if (read.datagram.empty()) {
                VLOG_WARN(kDriverTarget, "Received empty packet");
                break;
            }
            auto packet = proto::decode_from(read.datagram);
            if (!packet) {
                VLOG_WARN(kDriverTarget, "Received unknown packet: " + hex::bracketed_list(read.datagram),
                          log::display("len", read.datagram.size()));
                continue;
            }
            if (telemetry_) telemetry_->on_packet_received(*packet, time_util::host_now());
            VLOG_TRACE(kDriverTarget, "Received packet", log::display("packet", proto::debug_text(*packet)));
            if (auto* status = std::get_if<RobotStatusPacket>(&*packet)) {
                on_status(*status, rx_.received_at());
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
                // The start's answer: the next status is the first of the stream it began.
                if (std::holds_alternative<proto::VersionNumberResponsePacket>(*packet))
                    stream_from_ = statuses_forwarded_;
                // Rare answers (version, threshold tables); a peer flooding them cannot grow the
                // channel past its bound. A gone driver drops them.
                keep(replies_out_, Reply{std::move(*packet), statuses_forwarded_, 0}, kReplyRing);
            }
        }
        hand_over(false);
        if (statuses > 0) {
            copy_gauges();
            if (sender_.in_retry()) shared_->stats.add(shared_->stats.statuses_during_retry, statuses);
        }
    }

    void on_status(const RobotStatusPacket& status, steady::time_point received) {
        last_status_rx_ = received;
        // Classic form: the first status after the start packet answers the start, in version 1;
        // this status is the first that start's stream keeps (statuses_before).
        if (form_ == proto::WireForm::Classic && stream_row(state_).start_waits &&
            shared_->awaiting_version.exchange(false, std::memory_order_acq_rel)) {
            stream_from_ = statuses_forwarded_;
            keep(replies_out_,
                 Reply{proto::VersionNumberResponsePacket{proto::kClassicVersion}, statuses_forwarded_, 0}, kReplyRing);
        }
        // Before it is handed over: a caller that saw it ready finds the drop of stale motion over.
        if ((status.status & 0x01) != 0 && stream_from_ && statuses_forwarded_ >= *stream_from_)
            move(StreamEvent::Ready);
        buffer_.on_status_received(status.seq, steady::now());
        moves_.on_status(status, received);
        if (stream_row(state_).status == StatusGets::Command)
            end_watch_.on_status(status.seq, status.status, received, silence_bound());
        if (!latest_status_ || static_cast<std::int32_t>(status.seq - latest_status_->packet.seq) >= 0)
            latest_status_ = PendingStatus{status, statuses_forwarded_, received};
        keep(statuses_out_, ForwardedStatus{status, statuses_forwarded_++}, kStatusRing);
    }

    // The controller's host refused a datagram (an ICMP port unreachable: nothing listens at its
    // Stream Motion port): from a receive, or from a send (StmoSender::Owner). A start waiting for
    // its answer takes the refusal in its place.
    void refused() override {
        if (!stream_row(state_).start_waits || !shared_->awaiting_version.exchange(false, std::memory_order_acq_rel))
            return;
        keep(replies_out_, Reply{proto::RxPackets{}, statuses_forwarded_, ECONNREFUSED}, kReplyRing);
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

    // --- the controller's end of the stream ------------------------------------------------------

    nanoseconds silence_bound() const {
        const std::int64_t test = shared_->test_silence_bound_ns.load(std::memory_order_relaxed);
        return test >= 0 ? nanoseconds(test) : nanoseconds(kStreamSilence);
    }

    // Acts on a sign the receive pump saw; not from inside a pump (one may run within a send's
    // retries, whose command would go back to the queue after the queue was dropped).
    void apply_stream_end() {
        if (!end_watch_.pending()) return;
        const auto sign = end_watch_.take();
        if (stream_row(state_).status == StatusGets::Command) controller_ended(*sign);
    }

    // After every wake: statuses that stopped coming are a sign too; then the moves' own watch.
    void watch_silence() {
        if (stream_row(state_).status == StatusGets::Command) end_watch_.check_silence(steady::now(), silence_bound());
        apply_stream_end();
        // A move is judged by the state that what the driver sent before it left (the version of
        // the start it came after, a stop): those messages are read first. While a caller holds
        // their channel, the move waits for the next look (kHandOverRetry).
        if (shared_->moves.has_new()) {
            drain_messages();
            if (messages_busy_) return;
        }
        // The state as the end left it: a stream the controller ended keeps no move.
        moves_.watch(stream_row(state_).status == StatusGets::Command, last_status_rx_, silence_bound());
    }

    // The controller ended the stream that runs: its batches and moves end now, and nothing of
    // them, nor the held setpoint, goes out after a later start. A stream that ran on its own
    // (Ended) gets the stop, in case the controller streams on after all (a host held up, not
    // the controller's end); one that a start waits on does not (the controller may be starting
    // again on its start packet).
    void controller_ended(StreamEndSign sign) {
        move(StreamEvent::ControllerEnded);
        end_sign_ = sign;
        shared_->ended_stream.store(ended_stream_value(running_stream_, sign), std::memory_order_release);
        const std::size_t dropped = queue_.drop_all([sign](const StmoHandle& h) { h.end_stream(sign); });
        VLOG_WARN(kDriverTarget, "STMO the controller ended the stream", log::display("reason", stream_end_reason(sign)),
                  log::display("dropped", dropped));
        held_ = HeldSetpoint{};
        moves_.end();
        buffer_.reset();
        end_watch_.reset();
        // The statuses read so far, the one that showed the end among them, get this stop.
        latest_status_.reset();
        if (state_ == StreamState::Ended) send("stop", proto::tx::Stop{}, kRequestWindow, false);
    }

    // --- answering a status ------------------------------------------------------------------

    void respond(const PendingStatus& pending) {
        const RobotStatusPacket& status = pending.packet;
        const std::uint32_t s = status.seq;
        const std::uint8_t bits = status.status;
        switch (stream_row(state_).status) {
            case StatusGets::Nothing:
                // No stream of this driver's runs (a start that waits may yet give up), or stale
                // motion is dropped: nothing moves the robot. A move ends after this wake
                // (watch_silence), once the messages sent before it were read.
                return;
            case StatusGets::Stop:
                // The stream was stopped (or its start gave up), yet the controller still sends:
                // the stop may have been lost on the way. Stop it again; nothing that moves the
                // robot goes out.
                VLOG_DEBUG(kDriverTarget, "STMO status after stop, stopping again", log::display("seq", s));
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
                for (std::uint32_t i = 0; i < burst && !end_watch_.pending(); ++i) {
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
        // A status read while the burst's sends were retried showed the stream's end.
        if (end_watch_.pending()) return;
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
        if (send("motion_command_filler", filler, buffer_.runway(), false)) {
            buffer_.on_command_sent(s, filler.last_command);
            moves_.on_sent(filler, single_precision(), MoveFeed::Sent::Filler);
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
        bool ok = send(label, command, window, false);
        if (ok) {
            buffer_.on_command_sent(command.seq, command.last_command);
            moves_.on_sent(command, single_precision(),
                           source == Source::Generator ? MoveFeed::Sent::Generated : MoveFeed::Sent::Queued);
            if (handle) handle->set();
        } else if (source == Source::Queue) {
            // Back at the front for the next status, which came after any status it was computed from.
            queue_.push_front(CommandQueue::Entry{MaybeMany{command}, std::move(handle), std::nullopt});
        }
        // A generated command that failed goes again, the same, with the next status.
        return ok;
    }

    // --- generated moves (move_feed.hpp) -------------------------------------------------------

    // The next command for the status `pending`: the move's while one runs, else the queue's.
    std::optional<Source> next_command(MotionCommandPacket& out, std::optional<StmoHandle>& handle,
                                       const PendingStatus& pending) {
        switch (moves_.next(pending.packet, single_precision(), out)) {
            case MoveFeed::Next::Command: handle.reset(); return Source::Generator;
            case MoveFeed::Next::Hold: return std::nullopt;  // the stream holds its position meanwhile
            case MoveFeed::Next::None: break;
        }
        if (queue_.next(out, handle, pending.arrival)) return Source::Queue;
        return std::nullopt;
    }

    bool single_precision() const { return !proto::joint_commands_in_double(sender_.version(), form_); }

    // --- sending (sender.hpp) ------------------------------------------------------------------

    bool send(const char* label, const TxPackets& packet, nanoseconds window, bool version_override) {
        return sender_.send(label, packet, window, version_override);
    }
    void between_attempts() override { pump_rx(); }

    // The periodic command-position request of the negotiated form, once started.
    void command_position_check() {
        if (sender_.version() == 0 || form_ == proto::WireForm::Classic) return;
        auto now = steady::now();
        if (now < last_position_request_ || now - last_position_request_ < kPositionRequestPeriod) return;
        send("command_position_request", proto::tx::CommandPositionRequest{}, kPositionRequestWindow, false);
        last_position_request_ = now;
    }

    // --- the end -----------------------------------------------------------------------------

    // No status is answered from here on: the end waits for the channels' locks.
    void exit() {
        settle_messages();
        // No start took its answer when the version is 0. One that gave up (or still waits) may
        // have set the controller streaming all the same: the table owes it the stop too.
        const bool never_started = sender_.version() == 0;
        if (never_started) VLOG_INFO(kDriverTarget, "StreamMotionContext exiting (never started)");
        if (stream_row(state_).stop_at_exit) send_stop();
        if (!never_started) VLOG_INFO(kDriverTarget, "StreamMotionContext exited");
        hand_over(true);
        moves_.end();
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
        queue_.drop_all([](const StmoHandle& h) { h.cancel(); });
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
    StmoSender sender_;
    const bool send_last_command_;

    Poller poller_;
    std::array<epoll_event, 64> events_{};
    RxSocket rx_{socket_.get()};
    // When the newest status reached this host (received_at).
    std::optional<steady::time_point> last_status_rx_;

    ControllerBuffer buffer_;
    CommandQueue queue_;
    std::optional<PendingStatus> latest_status_;
    HeldSetpoint held_;
    steady::time_point last_position_request_;
    std::uint64_t statuses_forwarded_ = 0;
    StreamState state_ = StreamState::Idle;
    // The starts' numbers (StartMessage::stream): the last one sent, and the one whose stream runs.
    std::uint32_t starting_stream_ = 0, running_stream_ = 0;
    EndWatch end_watch_;  // the signs that the controller ended the stream that runs
    // The arrival number of the first status of the stream the last start's answer began (none
    // before that answer came).
    std::optional<std::uint64_t> stream_from_;
    StreamEndSign end_sign_{};                   // the sign of the last end (Ended)

    // A call asked for the command position and it was not sent yet; when the last one went.
    bool position_asked_ = false;
    std::optional<steady::time_point> last_asked_request_;

    MoveFeed moves_{shared_->moves};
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
