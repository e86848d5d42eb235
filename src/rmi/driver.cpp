#include "rmi/driver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "log/log_queue.hpp"
#include "log/logging.hpp"
#include "kit/fd.hpp"
#include "kit/fork.hpp"
#include "kit/socket.hpp"
#include "kit/time_util.hpp"

namespace velmora::rmi {

using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;

namespace {

std::string display_addr(const RmiDriverConfig& c) { return c.address.to_string(); }

std::optional<RmiError> set_socket_timeouts(int fd, const Duration& d) {
    if (d.is_zero()) return io_custom(IoErrorKind::InvalidInput, "cannot set a 0 duration timeout");
    if (int err = net::set_timeouts(fd, d.as_nanos()); err != 0) return io_errno(err);
    return std::nullopt;
}

// Reads the handshake reply: until a "\r\n" has arrived, the peer closes, 4096 bytes are in, or
// the time-out passes. Nothing at all within the time-out is an error.
Result<std::string> read_reply(int fd, const Duration& timeout, const time_util::BlockingWait& wait) {
    constexpr std::size_t kMax = 4096;
    std::string data;
    data.reserve(kMax);
    auto deadline = deadline_after(timeout.as_nanos());
    char buf[kMax];
    while (data.size() < kMax && data.find("\r\n") == std::string::npos) {
        int err = net::wait_fd(fd, POLLIN, deadline, wait);
        if (err == ETIMEDOUT) break;
        if (err != 0) return io_errno(err);
        ssize_t n = ::recv(fd, buf, kMax - data.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return io_errno(errno);
        }
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (data.empty()) return io_errno(EAGAIN);
    return data;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

Result<RmiDriverConfig> RmiDriverConfig::create(IpAddress address, std::uint8_t expected_major_version,
                                                std::vector<SoftwareOptions> software_options,
                                                std::uint8_t buffer_cnt, double timeout_secs,
                                                std::optional<double> heartbeat_secs) {
    if (buffer_cnt == 0) return RmiError::packet_structure("buffer_cnt must be at least 1");
    if (!(timeout_secs > 0)) return RmiError::packet_structure("timeout_secs must be positive");
    auto d = Duration::from_secs_f64(timeout_secs);
    if (!d) return RmiError::packet_structure("timeout_secs is too large");
    RmiDriverConfig c;
    c.address = address;
    c.expected_major_version = expected_major_version;
    c.software_options = std::move(software_options);
    c.buffer_cnt = buffer_cnt;
    c.timeout = *d;
    if (auto e = c.set_heartbeat_secs(heartbeat_secs)) return std::move(*e);
    return c;
}

std::optional<RmiError> RmiDriverConfig::set_heartbeat_secs(std::optional<double> secs) {
    if (!secs) {
        heartbeat.reset();
        return std::nullopt;
    }
    // At least a millisecond, the runner's unit of waiting; at most a day.
    if (!(*secs >= 0.001 && *secs <= 86400.0))
        return RmiError::packet_structure("heartbeat_secs must be None or from 0.001 to 86400 seconds");
    heartbeat = Duration::from_secs_f64(*secs);
    return std::nullopt;
}

std::optional<RmiError> RmiDriverConfig::set_address(std::string_view text) {
    auto a = IpAddress::parse(text);
    if (!a) return RmiError::packet_structure("Invalid IP address: invalid IP address syntax");
    address = *a;
    return std::nullopt;
}

std::optional<RmiError> RmiDriverConfig::set_buffer_cnt(std::uint8_t value) {
    if (value == 0) return RmiError::packet_structure("buffer_cnt must be at least 1");
    buffer_cnt = value;
    return std::nullopt;
}

std::optional<RmiError> RmiDriverConfig::set_timeout_secs(double secs) {
    if (!(secs > 0)) return RmiError::packet_structure("Timeout must be positive");
    auto d = Duration::from_secs_f64(secs);
    if (!d) return RmiError::packet_structure("Timeout is too large");
    timeout = *d;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Line framing (a request's line is written straight from its record: write_request_line)

std::string VariadicString::debug() const {
    if (parts.empty()) return "None";
    if (parts.size() == 1) return "Single(" + log::quote(parts[0]) + ")";
    std::string out = "Multiple([";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += log::quote(parts[i]);
    }
    return out + "])";
}

Result<VariadicString> rmi_string_reader(std::string_view bytes) {
    if (auto e = check_utf8(bytes)) return RmiError::utf8(*e);
    VariadicString v;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t pos = bytes.find("\r\n", start);
        std::string_view piece = bytes.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (!piece.empty()) v.parts.emplace_back(piece);
        if (pos == std::string_view::npos) break;
        start = pos + 2;
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// The driver

RmiDriver::RmiDriver(RmiDriverConfig config) : config_(std::move(config)) {
    for (auto o : config_.software_options) option_codes_.push_back(static_cast<std::uint16_t>(o));
}

RmiDriver::~RmiDriver() {
    if (connection_ && connection_->thread_handle.inherited()) {
        status_.abandon();
        fork::abandon(std::move(*connection_));
        connection_.reset();
    }
    end_connection();
}

void RmiDriver::end_connection() {
    if (!connection_) return;
    status_.publish(nullptr);
    // The channel closes first, then the thread handle stops the runner, which ends the session
    // with its own FRC_Disconnect and then itself; nothing here waits for it.
    connection_->thread_handle.release();
    connection_.reset();
}

void RmiDriver::set_sequence_counter(std::uint32_t last) {
    if (!connection_) return;
    RunnerMessage m;
    m.kind = RunnerMessage::Kind::Renumber;
    m.last_number = last;
    (void)connection_->sender.send(std::move(m));
}

RmiConnection* RmiDriver::get_connection(std::optional<RmiError>& error) {
    if (!connection_) {
        error = RmiError::disconnected();
        return nullptr;
    }
    if (!connection_->thread_handle.is_running()) {
        log_runner_dead();
        error = RmiError::disconnected();
        return nullptr;
    }
    return &*connection_;
}

void RmiDriver::log_runner_dead() const {
    VLOG_ERROR(kDriverTarget, "RMI runner thread is dead, connection lost", log::display("addr", display_addr(config_)));
}

bool RmiDriver::is_connected() const {
    bool running;
    {
        auto s = status_.read();
        if (!s) return false;
        running = s->thread.is_running();
    }
    if (!running) {
        // A watching call never waits, for standard error either.
        log::LinesDoNotWait no_wait;
        log_runner_dead();
    }
    return running;
}

bool RmiDriver::has_connection_errored() const {
    auto s = status_.read();
    return s && !s->thread.inherited() && s->errored->load(std::memory_order_relaxed);
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> RmiDriver::version() const {
    auto s = status_.read();
    if (!s) return std::nullopt;
    return std::make_pair(s->robot_major, s->robot_minor);
}

Result<proto::FrcConnectResponse> RmiDriver::connect(std::optional<thread_util::ThreadConfig> thread_config,
                                                     const time_util::BlockingWait& wait) {
    const std::string addr = display_addr(config_);
    VLOG_INFO(kDriverTarget, "Attempting to connect RmiDriver", log::display("addr", addr));
    if (connection_) {
        VLOG_WARN(kDriverTarget, "RmiDriver::connect called but already connected", log::display("addr", addr));
        return RmiError::packet_structure("Driver already started");
    }
    auto [sender, receiver] = RunnerChannel::make();

    // Until the controller has answered, the FRC_Connect line may still be queued for it: a
    // connect that gives up (or a process that ends) resets this connection, so that a controller
    // reading again later never opens a session for it.
    net::Fd fd = net::Fd::socket(config_.address.family, SOCK_STREAM);
    if (fd.get() < 0) return io_errno(errno);
    if (int err = net::set_reset_on_close(fd.get(), true); err != 0) return io_errno(err);
    if (int err = net::set_keepalive(fd.get()); err != 0) return io_errno(err);
    sockaddr_storage sa;
    socklen_t len = config_.address.to_sockaddr(kConnectPort, sa);
    if (int err = net::connect_until(fd.get(), sa, len, deadline_after(config_.timeout.as_nanos()), wait); err != 0)
        return io_errno(err);
    if (auto e = set_socket_timeouts(fd.get(), config_.timeout)) return std::move(*e);
    if (int err = net::set_nodelay(fd.get()); err != 0) return io_errno(err);

    std::string request;
    write_request_line(SendPacket(proto::Communication(proto::FrcConnect{})), request);
    if (int err = net::write_all(fd.get(), request); err != 0)
        return err < 0 ? RmiError::io(IoError::bare(IoErrorKind::WriteZero)) : io_errno(err);
    auto raw = read_reply(fd.get(), config_.timeout, wait);
    if (!raw.ok()) return std::move(raw.error());
    (void)net::set_reset_on_close(fd.get(), false);
    auto pieces = rmi_string_reader(raw.value());
    if (!pieces.ok()) return std::move(pieces.error());
    const std::string debug = pieces.value().debug();
    VLOG_DEBUG(kDriverTarget, "Connect response", log::display("response", debug));
    if (pieces.value().parts.size() != 1)
        return RmiError::packet_structure("Expected single response from FRC_Connect, got: " + debug);

    std::string err;
    auto reply = proto::FrcConnectResponse::from_json_text(pieces.value().parts[0], err);
    if (!reply) return RmiError::json(std::move(err));
    if (reply->error_id != 0) {
        RmiProtocolError pe{reply->error_id};
        VLOG_ERROR(kDriverTarget, "RMI connect rejected by robot", log::display("error", pe.display()));
        return RmiError::protocol(pe);
    }
    const auto major = static_cast<std::uint8_t>(reply->major_version & 0xFF);
    const auto minor = static_cast<std::uint8_t>(reply->minor_version & 0xFF);
    if (config_.expected_major_version > major) {
        VLOG_ERROR(kDriverTarget, "RMI version mismatch", log::display("robot_major", major),
                   log::display("robot_minor", minor), log::display("expected_major", config_.expected_major_version));
        return RmiError::initialization("Robot major version " + std::to_string(major) + " is lower than expected " +
                                        std::to_string(config_.expected_major_version));
    }

    RunnerLimits limits{config_.buffer_cnt, config_.timeout, std::nullopt};
    if (config_.heartbeat) limits.heartbeat = config_.heartbeat->as_nanos();
    auto handle = thread_util::ThreadHandle::create();
    auto started = start_runner(config_.address, reply->port_number, handle.to_pass_in(), std::move(receiver),
                                std::move(limits), thread_config, telemetry_, wait);
    if (!started.ok()) return std::move(started.error());
    handle.set_handle(std::move(started.value().thread));
    handle.set_poll_waker(std::move(started.value().waker));
    // The session ends with FRC_Disconnect also when the interpreter exits with this driver still
    // held (a daemon thread's, a reference cycle's): the runner sends it when stopped.
    handle.stop_at_exit();
    connection_.emplace(RmiConnection{std::move(handle), std::move(sender), std::move(started.value().stats)});
    status_.publish(std::make_unique<RmiStatus>(
        RmiStatus{connection_->thread_handle.watch(), std::move(started.value().errored), major, minor}));
    VLOG_INFO(kDriverTarget, "RmiDriver connected", log::display("addr", addr));
    return proto::FrcConnectResponse{0, reply->port_number, reply->major_version, reply->minor_version};
}

namespace {

RequestRole role_of(const SendPacket& packet) {
    if (std::holds_alternative<proto::Instruction>(packet)) return RequestRole::Instruction;
    if (const auto* command = std::get_if<proto::Command>(&packet)) {
        if (std::holds_alternative<proto::FrcInitialize>(*command)) return RequestRole::Initialize;
        if (std::holds_alternative<proto::FrcAbort>(*command)) return RequestRole::Abort;
    }
    return RequestRole::Command;
}

}  // namespace

Result<RmiHandleGeneric> RmiDriver::send_generic(SendPacket packet) {
    std::optional<RmiError> cerr;
    RmiConnection* conn = get_connection(cerr);
    if (!conn) return std::move(*cerr);

    // Everything here that refuses the request does so before it reaches the runner, where an
    // instruction takes its number: a refused one leaves no gap in the numbering, which the
    // controller would refuse the next instruction for.
    const char* expected = wire_name(packet);
    if (*expected == '\0') return RmiError::json("the enum variant SendPacket::Never cannot be serialized");
    if (auto failure = check_feature_gates(packet, status_.current()->robot_major, option_codes_))
        return RmiError::feature_gate(std::move(*failure));

    // The request goes as its record: the runner writes its line straight into the outgoing
    // buffer, an instruction with the SequenceID it takes as it goes out.
    auto slot = make_slot<ResponseOrError>();
    RunnerMessage msg;
    msg.role = role_of(packet);
    msg.echo = echo_of(packet);
    msg.packet = std::move(packet);
    msg.expected_name = expected;
    msg.slot = slot;
    msg.sent = steady::now();
    if (conn->sender.send(std::move(msg)) != SendStatus::Ok) return io_custom(IoErrorKind::Other, kSendClosed);
    // A runner that is busy takes the request at the end of its turn: only a sleeping one is woken.
    bool woke = false;
    if (auto ec = conn->thread_handle.wake_if_asleep(woke)) return io_errno(ec.value());
    if (woke) conn->stats->wakes.fetch_add(1, std::memory_order_relaxed);
    return RmiHandleGeneric{expected, std::move(slot)};
}

Result<RmiHandleGeneric> RmiDriver::disconnect(const time_util::BlockingWait& wait) {
    if (!connection_) return RmiError::disconnected();
    if (connection_->thread_handle.inherited())
        return let_go(RmiError::forked_child(fork::inherited_text(kForkedWhat, fork::kConnectHereAdvice)));
    RmiConnection conn = std::move(*connection_);
    connection_.reset();
    status_.publish(nullptr);
    const std::string addr = display_addr(config_);
    VLOG_INFO(kDriverTarget, "RmiDriver disconnecting", log::display("addr", addr));
    auto slot = make_slot<ResponseOrError>();
    RunnerMessage msg;
    msg.kind = RunnerMessage::Kind::Disconnect;
    msg.expected_name = "FRC_Disconnect";
    msg.slot = slot;
    // A runner that has ended (the connection lost) takes nothing: the session is over already.
    if (conn.sender.send(std::move(msg)) != SendStatus::Ok) fail_slot(*slot, RmiError::disconnected());
    conn.thread_handle.join(wait);
    VLOG_INFO(kDriverTarget, "RmiDriver disconnected", log::display("addr", addr));
    return RmiHandleGeneric{"FRC_Disconnect", std::move(slot)};
}

RmiHandleGeneric RmiDriver::let_go(RmiError reason) {
    status_.abandon();
    if (connection_) {
        fork::abandon(std::move(*connection_));
        connection_.reset();
    }
    auto slot = make_slot<ResponseOrError>();
    fail_slot(*slot, std::move(reason));
    return RmiHandleGeneric{"FRC_Disconnect", std::move(slot)};
}

Result<RmiHandleGeneric> RmiDriver::send_full_reset(const time_util::BlockingWait& wait) {
    for (proto::Command command : {proto::Command{proto::FrcReset{}}, proto::Command{proto::FrcAbort{}}}) {
        // The controller's answer (an error included) does not matter; its silence does. The runner
        // takes a request unanswered timeout_secs after its send began as lost (a lapsed FRC_Abort,
        // a command the probe retires), never before this deadline, which is taken first: an error
        // found at or after it is that silence, however late the send returned.
        const Deadline deadline = deadline_after(config_.timeout.as_nanos());
        auto sent = send_generic(SendPacket{std::move(command)});
        if (!sent.ok()) return sent;
        auto answer = sent.value().wait_until(deadline, wait);
        if (!answer.ok() && (answer.error().kind() == RmiError::Kind::Timeout || steady::now() >= *deadline))
            return RmiError::timeout();
    }
    return send_generic(SendPacket{proto::Command{proto::FrcReset{}}});
}

}  // namespace velmora::rmi