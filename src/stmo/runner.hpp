// The Stream Motion I/O thread ("fanuc-stmo-runner"): it owns the connected UDP socket, answers
// every controller status with one command from its queue, keeps the buffer model to refill
// after missed cycles and never overfill, holds the last setpoint with fillers, sends the
// driver's requests, forwards received packets and keeps the statistics. What it shares with
// the driver is declared here; the driver is driver.hpp, the records and codec proto/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "kit/channel.hpp"
#include "kit/fd.hpp"
#include "kit/notifier.hpp"
#include "kit/poller.hpp"
#include "kit/response.hpp"
#include "kit/slot.hpp"
#include "kit/thread_util.hpp"
#include "stmo/command_queue.hpp"
#include "stmo/errors.hpp"
#include "stmo/move.hpp"
#include "stmo/proto/packets.hpp"
#include "stmo/stats.hpp"
#include "stmo/stmo_handle.hpp"

namespace velmora::stmo {

inline constexpr const char* kDriverTarget = "velmora::stmo::driver";
inline constexpr const char* kRunnerThreadName = "fanuc-stmo-runner";
inline constexpr std::uint16_t kControllerPort = 60015;
// WARN when a version answer comes that no start takes (the thread and start both drop them).
inline constexpr const char* kStrayVersionAnswer = "Version answer while no start waits for one, dropped";

// The newest statuses and command positions kept between the thread and the driver.
inline constexpr std::size_t kStatusRing = 64;
inline constexpr std::size_t kPositionRing = 16;
// Version and threshold answers waiting for the driver: far more than a movement-limit fetch asks
// for, so only a flooding peer makes the oldest go.
inline constexpr std::size_t kReplyRing = 256;

struct MotionMessage {
    MaybeMany commands;
    std::optional<StmoHandle> handle;  // travels with the batch's final command
    // A control-loop command: the arrival number of the status it was computed from. It answers
    // only a status that arrived after that one (queued commands behind it wait with it).
    std::optional<std::uint64_t> after_arrival;
};
// `asked`: when start was called, on the monotonic clock the thread keeps the statuses' arrival
// times on. A status that reached this host within the streaming bound before it
// (stream_state.hpp) tells whether the controller still streams to a stream that runs.
// `stream`: the start's number on this connection (from 1), which names the stream it starts.
// `discard`: the start drops stale motion (StreamState::Discarding): what is queued and the held
// setpoint go before its start packet, and every motion command and move handed over after it until
// the first ready status of its stream.
struct StartMessage {
    std::chrono::steady_clock::time_point asked;
    std::uint32_t stream = 0;
    bool discard = false;
};
struct StopMessage {};
struct ThresholdMessage {
    std::uint32_t axis = 0;
    std::uint32_t limit_type = 0;
};
// The version answer that start took: from now on the thread sends in its form.
struct VersionMessage {
    std::uint32_t version = 0;
};
// A call asks for the command position (classic form: the thread asks for it on no timer). The
// thread sends the request once statuses flow after a start, at most once per
// kPositionRequestSpacing (what the controller allows); calls in between share that answer.
struct CommandPositionMessage {};
inline constexpr std::chrono::milliseconds kPositionRequestSpacing{100};
// Start gave up (timed out or interrupted) without taking an answer: the controller gets the
// stop at once, and nothing that moves the robot goes out until the next start. `stopped` is set
// once the stop's send was made (cancelled when the thread drops the message unread); start
// raises only after that.
struct StartAbandonedMessage {
    StmoHandle stopped = StmoHandle::make();
};
// The end of a stream: one command at the held position, flagged last, queued behind what is
// queued; `sent` is set once it went out (at once when nothing was ever sent).
struct FinishMessage {
    StmoHandle sent = StmoHandle::make();
};
// The program drops every queued command (their batches end Discarded); `dropped` gets how many
// (0 when the thread drops the message unread).
struct DiscardMessage {
    SharedSlot<std::uint64_t> dropped = make_slot<std::uint64_t>();
};
using ToThreadMessage = std::variant<MotionMessage, StartMessage, StopMessage, ThresholdMessage, VersionMessage,
                                     StartAbandonedMessage, CommandPositionMessage, FinishMessage, DiscardMessage>;
using MessageChannel = Channel<ToThreadMessage>;

// Cancels the completion handle a message carries (a batch dropped unsent, a give-up's stop
// never made).
void cancel_message(ToThreadMessage& message);

// A status as the thread forwards it, with its order of arrival on this connection.
struct ForwardedStatus {
    proto::RobotStatusPacket packet;
    std::uint64_t arrival = 0;
};
using StatusChannel = Channel<ForwardedStatus>;
using PositionChannel = Channel<proto::CommandPositionResponsePacket>;

// A version or threshold answer (the oldest dropped only beyond kReplyRing). `statuses_before` is the arrival number of the
// next status the thread forwards after this answer. `refused`: no answer but the system error a
// waiting start gets in its place (ECONNREFUSED: the controller's host refused the start packet,
// nothing listening at its Stream Motion port); `packet` is then empty.
struct Reply {
    proto::RxPackets packet;
    std::uint64_t statuses_before = 0;
    int refused = 0;
};
using ReplyChannel = Channel<Reply>;

// The receiving ends the driver keeps: the newest kStatusRing statuses, kPositionRing command
// positions and kReplyRing answers (older ones are dropped when the driver does not keep up).
struct RxChannels {
    StatusChannel::Receiver statuses;
    PositionChannel::Receiver positions;
    ReplyChannel::Receiver replies;
};
struct RxSenders {
    StatusChannel::Sender statuses;
    PositionChannel::Sender positions;
    ReplyChannel::Sender replies;
};
// The three channels, the two bounded ones with their rings allocated now.
std::pair<RxSenders, RxChannels> make_rx_channels();

// The status event of the control loop: the thread notifies it once per status it hands over
// while the control-loop flag is set; a waiter takes a ticket before it looks at the stored
// statuses and then waits for a newer one, so no status announced in between is missed. The
// thread's notify takes no lock (kit/notifier.hpp).
class StatusEvent {
public:
    std::uint32_t listen() const { return notifier_.ticket(); }
    void notify() { notifier_.notify_one(); }
    // True when a notification came after `ticket` (waits at most `slice`).
    bool wait_for(std::uint32_t ticket, std::chrono::nanoseconds slice) const {
        return notifier_.wait_until(ticket, std::chrono::steady_clock::now() + slice);
    }

private:
    Notifier notifier_;
};

// Everything a connection shares with its I/O thread besides the channels and the thread
// handle; allocated once at connect.
struct ConnectionShared {
    std::atomic<bool> errored{false};
    std::atomic<bool> control_loop{false};
    // Set by start while it waits for the version answer. The thread hands one answer over (and
    // clears the flag) only while it is set, and drops any other one; the version changes only
    // when start takes the answer (VersionMessage). In the classic form the answer is version 1,
    // handed over with the first status after the start packet.
    std::atomic<bool> awaiting_version{false};
    StatusEvent status_event;
    // The stream the controller ended, and the sign the thread saw it by (ended_stream_value);
    // 0 while none did. Written by the thread, read by any thread.
    std::atomic<std::uint64_t> ended_stream{0};
    StmoStatsCounters stats;
    // New targets and halts for the move generator (any thread posts; the thread reads it every
    // cycle). Mutable: it is internally synchronised, and a halt posts through the published
    // status, which holds this record read-only.
    mutable MoveMailbox moves;
    // Tests: the next `test_send_failures` sends fail with `test_send_errno` without reaching the
    // socket (one relaxed load per send otherwise); a negative count holds every send until the
    // count is set again or the driver stops the thread.
    std::atomic<std::int32_t> test_send_errno{0};
    std::atomic<std::int32_t> test_send_failures{0};
    // Tests: when not negative, the streaming bound a start is judged by, in nanoseconds, in place
    // of the one from the interpolation period (read once per start).
    std::atomic<std::int64_t> test_streaming_bound_ns{-1};
    // Tests: when not negative, how long a stream's statuses may stop before it counts as ended by
    // the controller (and a move as ended), in nanoseconds, in place of kStreamSilence.
    std::atomic<std::int64_t> test_silence_bound_ns{-1};
};

// ConnectionShared::ended_stream: the stream's number and the sign, packed.
constexpr std::uint64_t ended_stream_value(std::uint32_t stream, StreamEndSign sign) {
    return (static_cast<std::uint64_t>(stream) << 8) | static_cast<std::uint8_t>(sign);
}
// The sign by which stream number `stream` ended, by the value of ConnectionShared::ended_stream;
// none while it runs (and for stream 0, no stream).
constexpr std::optional<StreamEndSign> stream_end_of(std::uint64_t ended, std::uint32_t stream) {
    if (stream == 0 || ended >> 8 != stream) return std::nullopt;
    return static_cast<StreamEndSign>(ended & 0xFF);
}

using StmoTelemetry = TelemetrySinkPtr<proto::TxPackets, proto::RxPackets>;

struct RunnerSettings {
    // Negotiated: the start in version 3, then the version request; the command position asked
    // for every 128 ms once started. Classic: every packet in version 1, no
    // version request, the command position asked for only by a call (CommandPositionMessage).
    proto::WireForm form = proto::WireForm::Negotiated;
    bool send_last_command = false;
    std::uint8_t buffer_size_before_drain = 1;  // already clamped to 1..10
    std::optional<thread_util::ThreadConfig> thread_config;
    StmoTelemetry telemetry;
};

struct RunnerStart {
    std::thread thread;
    SharedWaker waker;
};

// Spawns the I/O thread on `socket` (connected, non-blocking) and waits until it has handed
// back its waker. Errors: the spawn failure (Io), or NotConnected when the thread ended before
// it had a waker (its setup error is logged by the thread and sets `errored`). Blocks for the
// thread's set-up only; callers from Python release the interpreter.
Result<RunnerStart> start_runner(net::Fd socket, thread_util::ThreadHandle worker, MessageChannel::Receiver messages,
                                 RxSenders to_driver, std::shared_ptr<ConnectionShared> shared, RunnerSettings settings);

}  // namespace velmora::stmo
