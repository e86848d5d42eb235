// The Stream Motion driver: connection life (local port, socket, the I/O thread of runner.hpp),
// start and stop, the receive storage that refresh fills from the thread's rings, queries,
// motion commands with completion handles, the movement-limit fetch with its cache, and the
// control loop's native steps. No Python here; the classes are driver_py.cpp.
//
// Nothing in this file runs on the I/O thread's cycle path. Calls that wait take a Waiter, so
// that a Python caller waits with the interpreter released and wakes for Ctrl-C.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ip_addr.hpp"
#include "kit/published.hpp"
#include "kit/thread_util.hpp"
#include "kit/time_util.hpp"
#include "stmo/errors.hpp"
#include "stmo/limits.hpp"
#include "stmo/proto/packets.hpp"
#include "stmo/runner.hpp"
#include "stmo/stats.hpp"
#include "stmo/stmo_handle.hpp"

namespace velmora::stmo {

// Runs step(slice) repeatedly, each call blocking at most `slice`, until it returns true (then
// true) or the deadline passes (then false). It may throw (a Python caller's Ctrl-C); the driver
// stays consistent when it does.
using StepFn = std::function<bool(std::chrono::nanoseconds)>;
using Waiter = std::function<bool(time_util::Deadline, const StepFn&)>;

// A Waiter that blocks the calling thread (native callers and tests).
bool plain_wait(time_util::Deadline deadline, const StepFn& step);

// The retention of the receive storage after each refresh.
inline constexpr std::size_t kKeptStatuses = 50;
inline constexpr std::size_t kKeptPositions = 10;
inline constexpr std::size_t kKeptThresholds = 25;
// How long start waits for a version answer the thread handed over just as start's time-out ran
// out (to drop it with its WARN line).
inline constexpr std::chrono::milliseconds kLateVersionAnswerWait{250};
// A start that gave up waits for the I/O thread to send the stop (the thread does it as soon as
// it reads the give-up); when that takes longer than this, the thread is held up: WARN once.
inline constexpr std::chrono::seconds kGiveUpStopWarn{1};
inline constexpr const char* kGiveUpStopWaits = "STMO start gave up, its stop waits for the I/O thread";
// The movement-limit fetch gives up after this long.
inline constexpr std::chrono::seconds kFetchLimitsDeadline{5};
// The first local port probed, the end of the probed range, and the port used when none is free.
inline constexpr std::uint16_t kFirstLocalPort = 57000;
inline constexpr std::uint16_t kLastLocalPort = 60000;

struct StoredStatus {
    proto::RobotStatusPacket packet;
    std::uint64_t arrival = 0;  // order of arrival on this connection
};

struct RxStorage {
    std::deque<StoredStatus> statuses;
    std::deque<proto::CommandPositionResponsePacket> positions;
    std::deque<proto::ThresholdTableResponsePacket> thresholds;

    void clear() {
        statuses.clear();
        positions.clear();
        thresholds.clear();
    }
};

struct StreamMotionConnection {
    thread_util::ThreadHandle thread;
    MessageChannel::Sender to_thread;
    RxChannels from_thread;
    std::shared_ptr<ConnectionShared> shared;
    // Statuses that arrived before the last start's version answer are dropped by refresh.
    std::uint64_t statuses_from = 0;
    // Arrival number of the status the control loop returned last.
    std::optional<std::uint64_t> loop_returned;
};

// What the watching calls report of the current connection (published: any thread reads it,
// beside any other call). Replaced by connect, start and disconnect.
struct StreamMotionStatus {
    thread_util::ThreadHandle::Watch thread;
    std::shared_ptr<const ConnectionShared> shared;  // errored, stats, ended_stream
    // The number of the last start that completed on this connection (0: none), and whether its
    // stream still runs as far as the program's calls go (no stop, end_stream or give-up since);
    // the controller's end of it is in shared->ended_stream.
    std::uint32_t stream = 0;
    bool running = false;

    // The sign by which the controller ended that stream, none while it runs.
    std::optional<StreamEndSign> ended() const {
        return stream_end_of(shared->ended_stream.load(std::memory_order_acquire), stream);
    }
};

// The first port from 57000 up (below 60000) on which TCP listeners and UDP sockets bind on both
// any-addresses; 60000 when none does. An IPv6 probe that fails only because the host has no
// IPv6 (EAFNOSUPPORT) counts as passed.
std::uint16_t choose_local_port(std::uint16_t from = kFirstLocalPort);

class StreamMotionDriver {
public:
    // `form`: how the stream is framed (proto::WireForm, RunnerSettings::form), for every
    // connection of this driver.
    StreamMotionDriver(net::IpAddress addr, std::uint8_t buffer_size_before_drain, bool send_last_command,
                       proto::WireForm form = proto::WireForm::Negotiated);
    ~StreamMotionDriver();
    StreamMotionDriver(const StreamMotionDriver&) = delete;
    StreamMotionDriver& operator=(const StreamMotionDriver&) = delete;

    // 0 -> 1, above 10 -> 10.
    static std::uint8_t clamp_buffer_size(std::uint8_t value);

    // In a forked child, a connection the parent made (and its thread, socket and stream) is the
    // parent's: the Python layer refuses every call on it (its borrow flag) but the ones that
    // let go of it, and destruction lets go of it too, without ending anything of the parent's
    // (fork.hpp).

    // --- connection life (blocks for the thread's set-up / join only) --------------------------
    std::optional<StreamMotionError> connect(std::optional<thread_util::ThreadConfig> thread_config);
    // Sends the start and waits until the version answer or `timeout` (already validated). Io
    // (ECONNREFUSED) as soon as the controller's host refuses the start. `discard_until_ready`: the
    // thread drops what is queued before the start packet, and every command and move handed over
    // until the first status of the new stream that is ready for commands (StreamState::Discarding).
    std::optional<StreamMotionError> start(std::chrono::nanoseconds timeout, float timeout_secs, const Waiter& wait,
                                           bool discard_until_ready = false);
    std::optional<StreamMotionError> stop();
    // Stops and joins the I/O thread, then empties the storage. Blocks for the join. A
    // connection the parent process made is let go instead.
    void disconnect();
    // Drops the connection without ending, waking or joining anything of it (the parent's, in a
    // forked child), then empties the storage.
    void let_go();
    std::optional<StreamMotionError> refresh();

    // The watching calls: any thread, at any moment, beside any other call (they read only the
    // published status, and never wait).
    bool is_connected() const;
    // The stream runs: a start completed, and neither the program (stop, end_stream) nor the
    // controller ended its stream since.
    bool is_started() const;
    // How the controller ended the stream of the last start, if it did: until the next start,
    // motion commands are refused (StreamEndedError in Python) and end_stream returns at once.
    std::optional<StreamEndSign> stream_end() const;
    bool has_connection_errored() const;
    // All zero without a connection.
    StmoStats stats() const;
    std::string remote_addr() const { return addr_.to_string(); }
    // "StreamMotionDriver(remote_addr: 127.0.0.1, connected: true)"
    std::string text(bool connected) const;

    // A connection is held (its thread may have ended): something of this process.
    bool holds_connection() const { return connection_.has_value(); }

    // --- received data -----------------------------------------------------------------------
    Result<std::vector<proto::RobotStatusPacket>> pull_states();
    Result<std::vector<proto::CommandPositionResponsePacket>> pull_command_positions();
    // The oldest stored command position (looked for first, whatever `timeout`), else the next
    // to arrive within `timeout`; in the classic form a call that finds none stored asks the
    // controller for one, at most once per kPositionRequestSpacing.
    Result<std::optional<proto::CommandPositionResponsePacket>> wait_for_command_position(
        std::chrono::nanoseconds timeout, const Waiter& wait);

    // --- commands ----------------------------------------------------------------------------
    // The batch in the caller's order; the handle is set once its last command went out.
    Result<StmoHandle> command_motion(std::vector<proto::MotionCommandPacket> motions);
    std::optional<StreamMotionError> command_motion_single(const proto::MotionCommandPacket& motion);
    Result<JointMovementLimits> fetch_movement_limits(std::uint8_t extra_axis, const Waiter& wait);
    // Drops every command queued (their batches end Discarded) and returns how many; 0 without a
    // connection or once its thread has ended. Blocks until the thread has done it.
    std::size_t discard_queue(const Waiter& wait);

    // --- generated moves ---------------------------------------------------------------------
    // Why a move cannot be handed over now: not connected or not started (the error), or a
    // control loop runs or queued commands are not all sent (the text, for a RuntimeError).
    struct MoveRefusal {
        std::optional<StreamMotionError> error;
        std::string busy;
    };
    std::optional<MoveRefusal> move_refusal() const;
    // The tables a move is planned within when the caller gives none: the cached ones, else
    // fetched (for `axes` axes) and cached.
    Result<JointMovementLimits> move_tables(std::size_t axes, const Waiter& wait);
    // Hands a move to `target` (FanucDeg, the first `axes` axes) within `limits` to the I/O
    // thread; the running move, if any, ends Replaced. Call move_refusal() first.
    MoveHandle move_joints(const Joints9& target, std::size_t axes, const AxisLimits& limits);
    // Hands a halt to the I/O thread: any thread, at any moment, beside any other call (it reads
    // only the published status). NotConnected or NotStarted without a started stream.
    Result<MoveHandle> halt() const;
    // Ends the stream at rest: halts a running move, sends one command at the held position
    // flagged last, waits for a status whose in-motion bit is clear, then stops. Timeout (after
    // the stop) when `timeout` passes first. A stream the controller ended (before or during the
    // call) is only stopped, at once.
    std::optional<StreamMotionError> end_stream(std::chrono::nanoseconds timeout, const Waiter& wait);

    // --- control loop ------------------------------------------------------------------------
    // Sets the control-loop flag of the current connection and returns its shared state (the
    // loop object clears that flag on exit). NotConnected without a connection.
    Result<std::shared_ptr<ConnectionShared>> loop_enter();
    // NotConnected without a connection, NotStarted when the flag is clear.
    std::optional<StreamMotionError> loop_check() const;
    std::shared_ptr<ConnectionShared> shared() const { return connection_ ? connection_->shared : nullptr; }
    // After refresh: the newest stored status if it arrived after the one returned last (it is
    // taken out of the storage), else nothing.
    std::optional<proto::RobotStatusPacket> loop_take_status();
    std::optional<StreamMotionError> loop_send(const proto::MotionCommandPacket& motion);

    // Tests: ends the I/O thread as a failure would, leaving the connection in place.
    void end_thread_for_test();
    // Tests: what holds the lock of the connection's channel named `which` ("messages",
    // "statuses", "positions" or "replies") for a while, as a caller kept off the processor inside
    // a call would; it may run while other calls use the driver, and after a disconnect. Empty for
    // another name or without a connection.
    std::function<void(std::chrono::nanoseconds)> channel_holder_for_test(std::string_view which) const;

private:
    // Drains the thread's channels into the storage (a connection of this process, or none).
    void drain_channels();
    void send_packet(ToThreadMessage message);
    // A start without its answer: has the thread stop the controller and waits until the stop
    // went out, or the thread has ended. A Ctrl-C in the meantime lands in `interrupted`.
    void give_up(const Waiter& wait, std::exception_ptr& interrupted);
    bool thread_alive() const { return connection_ && connection_->thread.is_running(); }
    // The calls that hold the driver whole read the status they publish without a hold: a start
    // completed on this connection (its stream may have ended since).
    bool started() const {
        const StreamMotionStatus* s = status_.current();
        return s != nullptr && s->stream != 0;
    }
    // Publishes the status of the current connection (none without one): the stream of start
    // number `stream` (0: none yet), running or not.
    void publish_status(std::uint32_t stream, bool running);
    // Needs a connection whose thread runs and that was started.
    std::optional<StreamMotionError> check_command_ready() const;

    // Before the connection: destroyed after it.
    Published<StreamMotionStatus> status_;
    std::optional<StreamMotionConnection> connection_;
    RxStorage storage_;
    std::optional<JointMovementLimits> movement_limits_;
    // The completion of the last commands queued (a batch, a single command, a control-loop
    // command): while it is not set, commands wait in the I/O thread's queue.
    std::optional<StmoHandle> last_queued_;
    // The starts made on this driver (StartMessage::stream), over its connections.
    std::uint32_t starts_ = 0;
    // When a call last asked for the command position (classic form).
    std::optional<std::chrono::steady_clock::time_point> last_position_ask_;
    StmoTelemetry telemetry_;
    net::IpAddress addr_;
    bool send_last_command_;
    std::uint8_t buffer_size_before_drain_;
    proto::WireForm form_;
};

}  // namespace velmora::stmo
