/*
 * Drives one controller connection from the caller's thread, while a separate I/O thread started
 * by start_runner does the socket work. connect binds a free local UDP port, fixes the controller
 * as the peer and starts that thread. Both sides share a message channel to the thread, receive
 * channels back from it, and a ConnectionShared of atomics, queues and stats. start performs the
 * version handshake; the command and move calls then queue work for the thread. drain_channels
 * copies received data into bounded local storage, and disconnect stops and joins the thread. A
 * published status snapshot lets the const queries answer without touching connection_.
 */
#include "stmo/driver.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "kit/fd.hpp"
#include "kit/fork.hpp"
#include "kit/io_error.hpp"
#include "kit/socket.hpp"
#include "log/log_queue.hpp"
#include "log/logging.hpp"
#include "stmo/buffer.hpp"

namespace velmora::stmo {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;
using proto::MotionCommandPacket;

namespace {

StreamMotionError io_errno(int err) { return StreamMotionError::io(IoError::from_errno(err)); }

// One probe of a local port: a socket of `family` and `type` bound to the any-address (a TCP
// one also listening), its address read back, then closed. True when every step passed.
bool probe(int family, int type, std::uint16_t port) {
    net::Fd fd = net::Fd::socket(family, type);
    // A host without IPv6 fails with EAFNOSUPPORT; that counts as a pass, so an IPv4-only host can
    // still find a port.
    if (!fd.valid()) return family == AF_INET6 && errno == EAFNOSUPPORT;
    sockaddr_storage sa{};
    socklen_t len;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_any;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&sa);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *a;
    }
    if (type == SOCK_STREAM) {
        // Stream probes set address reuse before binding, as a listening server would.
        if (net::set_reuse_addr(fd.get()) != 0) return false;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0)
        return family == AF_INET6 && errno == EAFNOSUPPORT;
    if (type == SOCK_STREAM && ::listen(fd.get(), 128) != 0) return false;
    sockaddr_storage back{};
    socklen_t back_len = sizeof back;
    return ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&back), &back_len) == 0;
}

// Sleeps `d` through the waiter (interruptible for Python callers).
void pause(const Waiter& wait, nanoseconds d) {
    // The step always sleeps its slice and reports false, so only the deadline, or an exception
    // thrown by the waiter, ends the pause.
    wait(steady::now() + d, [](nanoseconds slice) {
        std::this_thread::sleep_for(slice);
        return false;
    });
}

}  // namespace

// Steps in slices of at most 50ms, cut to the time left. With 120ms left the slices are 50, 50 and
// 20. A passed deadline still gives one call with a zero slice. With no deadline, only the step
// returning true ends the loop.
bool plain_wait(time_util::Deadline deadline, const StepFn& step) {
    while (true) {
        nanoseconds slice = 50ms;
        if (deadline) slice = std::clamp(std::chrono::duration_cast<nanoseconds>(*deadline - steady::now()),
                                         nanoseconds::zero(), slice);
        if (step(slice)) return true;
        if (deadline && steady::now() >= *deadline) return false;
    }
}

std::uint16_t choose_local_port(std::uint16_t from) {
    // The counter is 32-bit so that ++p cannot wrap. When no port passes, kLastLocalPort itself is
    // returned unprobed, and connect treats a bind failure on it as final.
    for (std::uint32_t p = from; p < kLastLocalPort; ++p) {
        auto port = static_cast<std::uint16_t>(p);
        // A port qualifies only if it is free for TCP and UDP in both families.
        if (probe(AF_INET6, SOCK_STREAM, port) && probe(AF_INET, SOCK_STREAM, port) &&
            probe(AF_INET6, SOCK_DGRAM, port) && probe(AF_INET, SOCK_DGRAM, port))
            return port;
    }
    return kLastLocalPort;
}

// ---------------------------------------------------------------------------------------------
// Construction and connection life

StreamMotionDriver::StreamMotionDriver(net::IpAddress addr, std::uint8_t buffer_size_before_drain,
                                       bool send_last_command, proto::WireForm form)
    : addr_(addr), send_last_command_(send_last_command),
      buffer_size_before_drain_(clamp_buffer_size(buffer_size_before_drain)), form_(form) {}

StreamMotionDriver::~StreamMotionDriver() { disconnect(); }

std::uint8_t StreamMotionDriver::clamp_buffer_size(std::uint8_t value) {
    return std::clamp<std::uint8_t>(value, 1, BUFFER_CAPACITY);
}

std::optional<StreamMotionError> StreamMotionDriver::connect(std::optional<thread_util::ThreadConfig> thread_config) {
    const std::string addr = addr_.to_string();
    VLOG_INFO(kDriverTarget, "Attempting to connect StreamMotionDriver", log::display("addr", addr));
    // An already running connection makes this a successful no-op; one whose thread has ended is
    // replaced below.
    if (connection_ && connection_->thread.is_running()) return std::nullopt;

    // A controller's address family decides the local socket's.
    const int family = addr_.family;
    net::Fd fd = net::Fd::socket(family, SOCK_DGRAM);
    if (!fd.valid()) return io_errno(errno);
    net::IpAddress any;
    any.family = family;
    // Another process may take the probed port before the bind: probe on from the next one.
    for (std::uint16_t from = kFirstLocalPort;;) {
        const std::uint16_t port = choose_local_port(from);
        sockaddr_storage local;
        socklen_t local_len = any.to_sockaddr(port, local);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), local_len) == 0) break;
        if (errno != EADDRINUSE || port >= kLastLocalPort) return io_errno(errno);
        from = static_cast<std::uint16_t>(port + 1);
    }
    sockaddr_storage remote;
    socklen_t remote_len = addr_.to_sockaddr(kControllerPort, remote);
    // Connecting the UDP socket fixes its peer to the controller's port, so plain send and recv
    // can be used on it.
    if (int err = net::connect_until(fd.get(), remote, remote_len, std::nullopt)) return io_errno(err);
    int flags = ::fcntl(fd.get(), F_GETFL);
    // O_NONBLOCK is added to the flags read back, so the other flags keep their values.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return io_errno(errno);

    auto [to_thread, messages] = MessageChannel::make();
    auto [rx_senders, rx_channels] = make_rx_channels();
    auto handle = thread_util::ThreadHandle::create();
    auto shared = std::make_shared<ConnectionShared>();
    RunnerSettings settings{form_, send_last_command_, buffer_size_before_drain_, thread_config, telemetry_};
    auto started = start_runner(std::move(fd), handle.to_pass_in(), std::move(messages), std::move(rx_senders), shared,
                                std::move(settings));
    // On failure nothing is stored: the socket, the channels and the handle are released here.
    if (!started.ok()) return started.error();
    handle.set_poll_waker(std::move(started.value().waker));
    handle.set_handle(std::move(started.value().thread));
    // The controller gets its stop even when the interpreter exits with this driver still held.
    handle.stop_at_exit();

    connection_.reset();  // a finished thread's connection: its handle joins the ended thread
    connection_.emplace(StreamMotionConnection{std::move(handle), std::move(to_thread), std::move(rx_channels),
                                               std::move(shared), 0, std::nullopt});
    // A new connection is published as stream 0, not running.
    publish_status(0, false);
    VLOG_INFO(kDriverTarget, "StreamMotionDriver connected", log::display("addr", addr));
    return std::nullopt;
}

std::optional<StreamMotionError> StreamMotionDriver::start(nanoseconds timeout, float timeout_secs,
                                                           const Waiter& wait, bool discard_until_ready) {
    if (!connection_) return StreamMotionError::not_connected();
    const auto t0 = steady::now();
    // An answer left over from an earlier start that timed out must not end this one.
    Reply leftover;
    // Threshold answers found here are kept, bounded by kKeptThresholds, for
    // fetch_movement_limits; every other leftover reply is dropped.
    while (connection_->from_thread.replies.try_recv(leftover) == RecvStatus::Ok) {
        if (auto* t = std::get_if<proto::ThresholdTableResponsePacket>(&leftover.packet)) {
            storage_.thresholds.push_back(*t);
            if (storage_.thresholds.size() > kKeptThresholds) storage_.thresholds.pop_front();
        }
    }
    // The thread hands a version answer over only while this flag is set; it clears it when it
    // does, and this call clears it however it ends.
    std::atomic<bool>& awaiting = connection_->shared->awaiting_version;
    awaiting.store(true, std::memory_order_release);
    // Streams are numbered from 1; a published stream of 0 means no start was made.
    const std::uint32_t stream = ++starts_;
    send_packet(StartMessage{steady::now(), stream, discard_until_ready});
    // The version answer the thread handed over (or the refusal in its place), or none; other
    // answers taken here are dropped.
    auto take_answer = [&](nanoseconds slice) -> std::optional<Reply> {
        Reply reply;
        RecvStatus st = connection_->from_thread.replies.recv_timeout(reply, slice);
        if (st == RecvStatus::Ok &&
            (reply.refused != 0 || std::holds_alternative<proto::VersionNumberResponsePacket>(reply.packet)))
            return reply;
        // A disconnected channel returns at once, so sleeping the slice keeps the wait from
        // spinning.
        if (st == RecvStatus::Disconnected) std::this_thread::sleep_for(slice);
        return std::nullopt;
    };
    std::optional<Reply> answer;
    // A Ctrl-C inside the wait gives this start up as a time-out does (an answer taken in the
    // same moment included); it is raised once the thread knows.
    std::exception_ptr interrupted;
    try {
        // The step also reports true once the time-out has passed, so the wait returns even if the
        // waiter's deadline slips.
        wait(time_util::deadline_after(timeout), [&](nanoseconds slice) {
            if (steady::now() - t0 >= timeout) return true;
            answer = take_answer(slice);
            return answer.has_value();
        });
    } catch (...) {
        interrupted = std::current_exception();
        answer.reset();
    }
    // The controller's host refused the start: no answer can come (the thread cleared the flag).
    int refused = 0;
    if (answer && answer->refused != 0) {
        refused = answer->refused;
        answer.reset();
    }
    // If the exchange reads false, the thread has already cleared the flag, meaning it handed a
    // version answer over that was not received here. If it reads true, this call cleared the flag
    // first and the thread will hand nothing over.
    const bool handed_over = !answer && !refused && !awaiting.exchange(false, std::memory_order_acq_rel);
    if (answer) {
        // The thread sends in this version's form from now on.
        send_packet(VersionMessage{std::get<proto::VersionNumberResponsePacket>(answer->packet).version});
    } else {
        // Without an answer the stream is stopped, and the status keeps its stream number with
        // running set to false.
        give_up(wait, interrupted);
        // The stream this start was made on, if any, got the stop.
        const StreamMotionStatus* s = status_.current();
        publish_status(s != nullptr ? s->stream : 0, false);
    }
    if (handed_over && !interrupted) {
        // The thread handed an answer over as the time ran out: it is on its way, and dropped (a
        // refusal in its place is raised).
        wait(time_util::deadline_after(kLateVersionAnswerWait), [&](nanoseconds slice) {
            auto late = take_answer(slice);
            if (!late) return false;
            if (late->refused != 0) {
                refused = late->refused;
                return true;
            }
            VLOG_WARN(kDriverTarget, kStrayVersionAnswer,
                      log::display("version", std::get<proto::VersionNumberResponsePacket>(late->packet).version));
            return true;
        });
    }
    // The interruption is raised only after the stop is out and any late answer has been taken.
    if (interrupted) std::rethrow_exception(interrupted);
    if (refused != 0) {
        const IoError error = IoError::from_errno(refused);
        VLOG_ERROR(kDriverTarget, "STMO start refused: nothing listens at the controller's Stream Motion port",
                   log::display("error", error.display()));
        return StreamMotionError::io(error);
    }
    if (!answer) {
        VLOG_ERROR(kDriverTarget,
                   form_ == proto::WireForm::Classic ? "STMO start timed out waiting for a status"
                                                     : "STMO start timed out waiting for version response",
                   log::display("timeout_secs", timeout_secs));
        return StreamMotionError::timeout();
    }
    // Statuses forwarded before the answer belong to no started stream: none is reported after
    // this start, also of those stored before it.
    connection_->statuses_from = answer->statuses_before;
    // Example: if the answer came after arrival 40, a stored status of arrival 38 is erased and
    // drain_channels will skip later ones below 40.
    std::erase_if(storage_.statuses, [&](const StoredStatus& st) { return st.arrival < answer->statuses_before; });
    publish_status(stream, true);
    VLOG_INFO(kDriverTarget, "StreamMotionDriver started", log::display("addr", addr_.to_string()));
    return std::nullopt;
}

void StreamMotionDriver::give_up(const Waiter& wait, std::exception_ptr& interrupted) {
    StartAbandonedMessage message;
    const StmoHandle stopped = message.stopped;
    send_packet(std::move(message));
    // Not interruptible: a Ctrl-C that comes now is raised once the stop is out. The thread sends
    // it as soon as it reads the message; only a thread held up (a debugger, a busier real-time
    // thread on its processor) makes this wait long, and start raises after the stop however long
    // that takes. A thread that has ended cancels the handle, and the wait ends at once.
    const auto warn_at = steady::now() + kGiveUpStopWarn;
    bool warned = false;
    // wait_slice with a zero slice only polls; the loop runs until the stop handle ends.
    while (!stopped.wait_slice(nanoseconds::zero())) {
        if (!warned && steady::now() >= warn_at) {
            VLOG_WARN(kDriverTarget, kGiveUpStopWaits);
            warned = true;
        }
        try {
            // Before the warning the wait is bounded by warn_at, so the warning can be logged.
            // After it, the wait has no deadline.
            wait(warned ? time_util::Deadline{} : warn_at,
                 [&](nanoseconds slice) { return stopped.wait_slice(slice); });
        } catch (...) {
            // Only the first exception is kept and the loop goes on waiting for the stop; it is
            // rethrown by start.
            if (!interrupted) interrupted = std::current_exception();
        }
    }
}

std::optional<StreamMotionError> StreamMotionDriver::stop() {
    send_packet(StopMessage{});
    // The snapshot is republished only when it was running, and it keeps its stream number.
    if (const StreamMotionStatus* s = status_.current(); s != nullptr && s->running) publish_status(s->stream, false);
    drain_channels();
    return std::nullopt;
}

void StreamMotionDriver::let_go() {
    status_.abandon();
    if (connection_) {
        // The connection is handed to fork::abandon rather than being joined.
        fork::abandon(std::move(*connection_));
        connection_.reset();
    }
    storage_.clear();
}

void StreamMotionDriver::publish_status(std::uint32_t stream, bool running) {
    if (!connection_) {
        status_.publish(nullptr);
        return;
    }
    status_.publish(std::make_unique<StreamMotionStatus>(
        StreamMotionStatus{connection_->thread.watch(), connection_->shared, stream, running}));
}

void StreamMotionDriver::disconnect() {
    // A connection whose thread is inherited is let go rather than stopped and joined.
    if (connection_ && connection_->thread.inherited()) {
        let_go();
        return;
    }
    if (connection_) {
        StreamMotionConnection conn = std::move(*connection_);
        // connection_ is cleared before publishing, so publish_status publishes nullptr.
        connection_.reset();
        publish_status(0, false);
        const std::string addr = addr_.to_string();
        {
            // The stop goes out without waiting for standard error: its line keeps its place
            // among the lines, and the line after the join waits for both.
            log::LinesDoNotWait no_wait;
            VLOG_INFO(kDriverTarget, "StreamMotionDriver disconnecting", log::display("addr", addr));
            ToThreadMessage stop{StopMessage{}};
            (void)conn.to_thread.send(std::move(stop));
            (void)conn.thread.wake();
        }
        // The join ends once the thread has taken the stop message.
        conn.thread.join();
        VLOG_INFO(kDriverTarget, "StreamMotionDriver disconnected", log::display("addr", addr));
    }
    storage_.clear();
}

void StreamMotionDriver::send_packet(ToThreadMessage message) {
    if (!connection_) {
        // With no connection, or when the send is refused, the message is cancelled instead of
        // being silently lost.
        cancel_message(message);
        return;
    }
    if (connection_->to_thread.send(std::move(message)) != SendStatus::Ok) {
        VLOG_ERROR(kDriverTarget, "Error sending packet to thread", log::display("error", kSendClosed));
        cancel_message(message);  // left in place by the refused send
    }
    (void)connection_->thread.wake();
}

std::optional<StreamMotionError> StreamMotionDriver::refresh() {
    drain_channels();
    return std::nullopt;
}

void StreamMotionDriver::drain_channels() {
    if (!connection_) return;
    auto& rx = connection_->from_thread;
    ForwardedStatus status;
    while (rx.statuses.try_recv(status) == RecvStatus::Ok) {
        // Statuses forwarded before the current start's answer are dropped.
        if (status.arrival >= connection_->statuses_from) storage_.statuses.push_back({status.packet, status.arrival});
    }
    proto::CommandPositionResponsePacket position;
    while (rx.positions.try_recv(position) == RecvStatus::Ok) storage_.positions.push_back(position);
    Reply reply;
    while (rx.replies.try_recv(reply) == RecvStatus::Ok) {
        if (auto* t = std::get_if<proto::ThresholdTableResponsePacket>(&reply.packet))
            storage_.thresholds.push_back(*t);
    }
    while (storage_.statuses.size() > kKeptStatuses) storage_.statuses.pop_front();
    while (storage_.positions.size() > kKeptPositions) storage_.positions.pop_front();
    while (storage_.thresholds.size() > kKeptThresholds) storage_.thresholds.pop_front();
}

bool StreamMotionDriver::is_connected() const {
    // Reads the published snapshot, which stays readable after connection_ is cleared.
    auto s = status_.read();
    return s && s->thread.is_running();
}

bool StreamMotionDriver::is_started() const {
    auto s = status_.read();
    return s && s->running && !s->ended();
}

std::optional<StreamEndSign> StreamMotionDriver::stream_end() const {
    auto s = status_.read();
    // Nothing is reported for an inherited thread.
    if (!s || s->thread.inherited()) return std::nullopt;
    return s->ended();
}

bool StreamMotionDriver::has_connection_errored() const {
    auto s = status_.read();
    return s && !s->thread.inherited() && s->shared->errored.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------------------------
// Received data

Result<std::vector<proto::RobotStatusPacket>> StreamMotionDriver::pull_states() {
    if (auto e = refresh()) return *e;
    std::vector<proto::RobotStatusPacket> out;
    out.reserve(storage_.statuses.size());
    for (auto& s : storage_.statuses) out.push_back(s.packet);
    // Each status is returned once: the store is emptied after copying.
    storage_.statuses.clear();
    return out;
}

Result<std::vector<proto::CommandPositionResponsePacket>> StreamMotionDriver::pull_command_positions() {
    if (auto e = refresh()) return *e;
    std::vector<proto::CommandPositionResponsePacket> out(storage_.positions.begin(), storage_.positions.end());
    storage_.positions.clear();
    return out;
}

Result<std::optional<proto::CommandPositionResponsePacket>> StreamMotionDriver::wait_for_command_position(
    nanoseconds timeout, const Waiter& wait) {
    const auto t0 = steady::now();
    std::optional<proto::CommandPositionResponsePacket> out;
    // Takes the oldest stored answer first.
    auto take_stored = [&] {
        drain_channels();
        if (storage_.positions.empty()) return false;
        out = storage_.positions.front();
        storage_.positions.pop_front();
        return true;
    };
    // Look first: an answer already stored is returned whatever the time-out.
    if (take_stored()) return out;
    if (form_ == proto::WireForm::Classic) {
        // Ask (the thread sends at most one request per kPositionRequestSpacing, and none before
        // statuses flow); a call within that spacing waits for the answer already asked for.
        const auto now = steady::now();
        // Without an earlier ask, or once kPositionRequestSpacing has passed, a new request goes
        // out and its time is recorded.
        if (!last_position_ask_ || now - *last_position_ask_ >= kPositionRequestSpacing) {
            send_packet(CommandPositionMessage{});
            last_position_ask_ = now;
        }
    }
    wait(time_util::deadline_after(timeout), [&](nanoseconds slice) {
        const auto slice_end = steady::now() + slice;
        while (true) {
            if (take_stored()) return true;
            // Reaching the slice's end returns false, giving the waiter control back. Only the
            // time-out, or an answer, ends the wait, and a time-out returns an empty optional.
            if (steady::now() - t0 >= timeout || steady::now() >= slice_end) return steady::now() - t0 >= timeout;
            std::this_thread::sleep_for(1ms);
        }
    });
    return out;
}

StmoStats StreamMotionDriver::stats() const {
    auto s = status_.read();
    if (!s) return StmoStats{};
    return s->shared->stats.snapshot();
}

std::string StreamMotionDriver::text(bool connected) const {
    return "StreamMotionDriver(remote_addr: " + addr_.to_string() + ", connected: " + (connected ? "true" : "false") +
           ")";
}

// ---------------------------------------------------------------------------------------------
// Commands

std::optional<StreamMotionError> StreamMotionDriver::check_command_ready() const {
    if (!connection_) return StreamMotionError::not_connected();
    if (!started()) return StreamMotionError::not_started();
    // A thread that has ended would never send the command nor complete its handle.
    if (!connection_->thread.is_running()) return StreamMotionError::not_connected();
    return std::nullopt;
}

Result<StmoHandle> StreamMotionDriver::command_motion(std::vector<MotionCommandPacket> motions) {
    if (auto e = check_command_ready()) return *e;
    StmoHandle handle = StmoHandle::make();
    // An empty list sends nothing and returns a handle that is already set.
    if (motions.empty()) {
        handle.set();
        return handle;
    }
    // Example: [a, b, c] is stored as [c, b, a]. The queue takes from the back, so a goes first
    // and the handle comes with c.
    std::reverse(motions.begin(), motions.end());
    // move_refusal refuses moves while this handle has not ended.
    last_queued_ = handle;
    send_packet(MotionMessage{MaybeMany{std::move(motions)}, handle, std::nullopt});
    drain_channels();
    return handle;
}

std::optional<StreamMotionError> StreamMotionDriver::command_motion_single(const MotionCommandPacket& motion) {
    if (auto e = check_command_ready()) return e;
    last_queued_ = StmoHandle::make();
    send_packet(MotionMessage{MaybeMany{motion}, last_queued_, std::nullopt});
    drain_channels();
    return std::nullopt;
}

Result<JointMovementLimits> StreamMotionDriver::fetch_movement_limits(std::uint8_t extra_axis, const Waiter& wait) {
    if (!thread_alive()) return StreamMotionError::not_connected();
    if (!started()) return StreamMotionError::not_started();
    if (movement_limits_) return *movement_limits_;
    // At most three extra axes are accepted, so n ranges from 6 to 9.
    if (extra_axis > 3) return StreamMotionError::joint_data_size(joints::JointDataSizeError{9});

    const std::uint32_t n = 6u + extra_axis;
    // One flag per axis and limit type; types 0, 1 and 2 fill velocity, acceleration and jerk
    // below.
    std::array<std::array<bool, 3>, kMaxLimitAxes> received{};
    JointMovementLimits result;
    const auto t0 = steady::now();
    const auto deadline = t0 + kFetchLimitsDeadline;
    // Setting last_sweep 50ms back makes the first pass sweep at once. The epoch check keeps t0 -
    // 50ms from going before the clock's epoch.
    auto last_sweep = t0.time_since_epoch() >= 50ms ? t0 - 50ms : t0;
    auto all_received = [&] {
        for (std::uint32_t a = 0; a < n; ++a)
            for (bool r : received[a])
                if (!r) return false;
        return true;
    };
    while (!all_received()) {
        if (!thread_alive()) return StreamMotionError::not_connected();
        if (steady::now() >= deadline) return StreamMotionError::timeout();
        // Every 48ms a sweep asks again, only for the missing pairs, 24ms apart. With n = 6 a full
        // first sweep is 18 requests, about 432ms.
        if (steady::now() - last_sweep >= 48ms) {
            for (std::uint32_t a = 1; a <= n; ++a) {
                for (std::uint32_t t = 0; t < 3; ++t) {
                    if (received[a - 1][t]) continue;
                    if (steady::now() >= deadline) return StreamMotionError::timeout();
                    send_packet(ThresholdMessage{a, t});
                    pause(wait, 24ms);
                }
            }
            last_sweep = steady::now();
        }
        drain_channels();
        while (!storage_.thresholds.empty()) {
            proto::ThresholdTableResponsePacket r = storage_.thresholds.front();
            storage_.thresholds.pop_front();
            VLOG_DEBUG(kDriverTarget, "Received movement limit", log::display("axis", r.axis_number),
                       log::display("limit_type", r.limit_type), log::display("vmax", r.vmax));
            // Answers with an unknown type or an axis outside 1..n are skipped.
            if (r.limit_type > 2 || r.axis_number == 0 || r.axis_number > n) continue;
            bool& got = received[r.axis_number - 1][r.limit_type];
            // Duplicate answers are ignored, and the first accepted one stays.
            if (got) continue;
            // vmax is taken from the first answer that gives a nonzero value.
            if (result.vmax == 0) result.vmax = r.vmax;
            auto& joint = result.joints[r.axis_number - 1];
            if (!joint) joint.emplace();
            AxisMotionConstraint& c = r.limit_type == 0   ? joint->velocity
                                      : r.limit_type == 1 ? joint->acceleration
                                                          : joint->jerk;
            c.no_payload = r.no_payload;
            c.max_payload = r.max_payload;
            got = true;
        }
        if (!all_received()) pause(wait, 25ms);
    }
    if (!thread_alive()) return StreamMotionError::not_connected();
    // The result is cached: later calls return it whatever extra_axis they pass.
    movement_limits_ = result;
    return result;
}

std::size_t StreamMotionDriver::discard_queue(const Waiter& wait) {
    if (!thread_alive()) return 0;
    DiscardMessage message;
    const SharedSlot<std::uint64_t> dropped = message.dropped;
    send_packet(std::move(message));
    // The thread does it as soon as it reads the message; one that ends drops the message (0).
    wait(time_util::Deadline{}, [&](nanoseconds slice) { return dropped->wait_for(slice).has_value(); });
    return static_cast<std::size_t>(dropped->get().value_or(0));
}

// ---------------------------------------------------------------------------------------------
// Generated moves

std::optional<StreamMotionDriver::MoveRefusal> StreamMotionDriver::move_refusal() const {
    // The error is set for a connection problem, and the reason text for a busy driver.
    if (auto e = check_command_ready()) return MoveRefusal{e, {}};
    if (connection_->shared->control_loop.load(std::memory_order_acquire))
        return MoveRefusal{std::nullopt, "a control loop runs: leave its with block before move_joints"};
    if (last_queued_ && !last_queued_->ended())
        return MoveRefusal{std::nullopt,
                           "queued commands are still being sent: wait on the command_motion handle first"};
    return std::nullopt;
}

Result<JointMovementLimits> StreamMotionDriver::move_tables(std::size_t axes, const Waiter& wait) {
    if (movement_limits_) return *movement_limits_;
    // Axes beyond kMinLimitAxes count as extra; any lower count gives zero.
    const auto extra = static_cast<std::uint8_t>(axes > kMinLimitAxes ? axes - kMinLimitAxes : 0);
    return fetch_movement_limits(extra, wait);
}

MoveHandle StreamMotionDriver::move_joints(const Joints9& target, std::size_t axes, const AxisLimits& limits) {
    MoveHandle handle = MoveHandle::make();
    MoveRequest request;
    request.kind = MoveRequest::Kind::Move;
    request.target = target;
    request.axes = static_cast<std::uint8_t>(axes);
    request.limits = limits;
    request.handle = handle;
    // Posts to the shared move queue and returns the handle at once, without checking the
    // connection.
    connection_->shared->moves.post(std::move(request));
    return handle;
}

Result<MoveHandle> StreamMotionDriver::halt() const {
    auto s = status_.read();
    // Uses the snapshot, so it works from a const driver; an inherited thread counts as not
    // connected.
    if (!s || s->thread.inherited()) return StreamMotionError::not_connected();
    if (s->stream == 0) return StreamMotionError::not_started();
    MoveHandle handle = MoveHandle::make();
    MoveRequest request;
    request.kind = MoveRequest::Kind::Halt;
    request.handle = handle;
    s->shared->moves.post(std::move(request));
    return handle;
}

// Ends the stream in three bounded stages: halt and wait for it, send the finish and wait until it
// is sent, then wait for a newer status that shows no motion. Each stage is skipped or cut short
// once the controller ends the stream. Every path stops, and restores the control-loop flag, even
// on exceptions.
std::optional<StreamMotionError> StreamMotionDriver::end_stream(nanoseconds timeout, const Waiter& wait) {
    if (auto e = check_command_ready()) return e;
    if (stream_end()) {
        stop();
        return std::nullopt;
    }
    const auto deadline = steady::now() + timeout;
    std::atomic<bool>& loop = connection_->shared->control_loop;
    // No filler after the last command: as in a control loop, the thread sends nothing of its own.
    const bool loop_before = loop.exchange(true, std::memory_order_acq_rel);
    // Each wait ends early when the controller ends the stream: then there is nothing to wait for.
    bool done = true;
    try {
        MoveHandle halted = halt().value();
        done = wait(deadline, [&](nanoseconds slice) { return halted.wait_slice(slice) || stream_end(); });
        if (done && !stream_end()) {
            FinishMessage finish;
            const StmoHandle sent = finish.sent;
            send_packet(std::move(finish));
            // A sent handle that ended without being set counts as done only when the stream has
            // ended.
            done = wait(deadline, [&](nanoseconds slice) { return sent.wait_slice(slice); }) &&
                   (sent.is_set() || stream_end());
        }
        if (done && !stream_end()) {
            drain_channels();
            // Only statuses newer than the newest one already stored count. With none stored,
            // after is 0 and any status counts.
            const std::uint64_t after = storage_.statuses.empty() ? 0 : storage_.statuses.back().arrival + 1;
            done = wait(deadline, [&](nanoseconds slice) {
                drain_channels();
                for (const auto& st : storage_.statuses)
                    if (st.arrival >= after && !proto::StatusBitfield::from_byte(st.packet.status).in_motion) return true;
                if (stream_end()) return true;
                // The sleep is capped at 2ms so a fresh status is seen quickly.
                std::this_thread::sleep_for(std::min<nanoseconds>(slice, 2ms));
                return false;
            });
        }
    } catch (...) {
        stop();
        loop.store(loop_before, std::memory_order_release);
        throw;
    }
    stop();
    loop.store(loop_before, std::memory_order_release);
    if (!done) return StreamMotionError::timeout();
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Control loop

Result<std::shared_ptr<ConnectionShared>> StreamMotionDriver::loop_enter() {
    if (!connection_) return StreamMotionError::not_connected();
    // The flag makes move_refusal refuse moves; the shared state is returned for the loop's own
    // use.
    connection_->shared->control_loop.store(true, std::memory_order_release);
    return connection_->shared;
}

std::optional<StreamMotionError> StreamMotionDriver::loop_check() const {
    if (!connection_) return StreamMotionError::not_connected();
    if (!connection_->shared->control_loop.load(std::memory_order_acquire)) return StreamMotionError::not_started();
    return std::nullopt;
}

std::optional<proto::RobotStatusPacket> StreamMotionDriver::loop_take_status() {
    drain_channels();
    if (!connection_ || storage_.statuses.empty()) return std::nullopt;
    const StoredStatus& newest = storage_.statuses.back();
    // Returns the newest status only if it is newer than the one returned last, and pops just that
    // one; older stored statuses stay.
    if (connection_->loop_returned && newest.arrival <= *connection_->loop_returned) return std::nullopt;
    connection_->loop_returned = newest.arrival;
    proto::RobotStatusPacket out = newest.packet;
    storage_.statuses.pop_back();
    return out;
}

std::optional<StreamMotionError> StreamMotionDriver::loop_send(const MotionCommandPacket& motion) {
    if (auto e = loop_check()) return e;
    if (!started()) return StreamMotionError::not_started();
    if (!connection_->thread.is_running()) return StreamMotionError::not_connected();
    // Computed from the status returned last: it answers a later one, never that one again.
    last_queued_ = StmoHandle::make();
    // The status returned last becomes after_arrival, so the queue holds this command until a
    // later status arrives.
    send_packet(MotionMessage{MaybeMany{motion}, last_queued_, connection_->loop_returned});
    drain_channels();
    return std::nullopt;
}

void StreamMotionDriver::end_thread_for_test() {
    if (connection_) connection_->thread.stop_and_wait();
}

std::function<void(nanoseconds)> StreamMotionDriver::channel_holder_for_test(std::string_view which) const {
    if (!connection_) return {};
    auto& rx = connection_->from_thread;
    if (which == "messages") return connection_->to_thread.lock_holder_for_test();
    if (which == "statuses") return rx.statuses.lock_holder_for_test();
    if (which == "positions") return rx.positions.lock_holder_for_test();
    if (which == "replies") return rx.replies.lock_holder_for_test();
    return {};
}

}  // namespace velmora::stmo
