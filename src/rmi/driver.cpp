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
#include <limits>

#include "logging.hpp"
#include "kit/fd.hpp"
#include "kit/socket.hpp"
#include "kit/time_util.hpp"

namespace velmora::rmi {

using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;

namespace {

RmiError io_errno(int err) { return RmiError::io(IoError::from_errno(err)); }
RmiError io_custom(IoErrorKind kind, std::string text) { return RmiError::io(IoError::custom(kind, std::move(text))); }

std::string display_addr(const RmiDriverConfig& c) { return c.address.to_string(); }

std::optional<RmiError> set_socket_timeouts(int fd, const Duration& d) {
    if (d.is_zero()) return io_custom(IoErrorKind::InvalidInput, "cannot set a 0 duration timeout");
    if (int err = net::set_timeouts(fd, d.as_nanos()); err != 0) return io_errno(err);
    return std::nullopt;
}

std::optional<RmiError> write_all(int fd, std::string_view data) {
    int err = net::write_all(fd, data);
    if (err == 0) return std::nullopt;
    if (err < 0) return RmiError::io(IoError::bare(IoErrorKind::WriteZero));
    return io_errno(err);
}

// Reads the handshake reply: until a "\r\n" has arrived, the peer closes, 4096 bytes are in, or
// the time-out passes. Nothing at all within the time-out is an error.
Result<std::string> read_reply(int fd, const Duration& timeout) {
    constexpr std::size_t kMax = 4096;
    std::string data;
    data.reserve(kMax);
    auto deadline = deadline_after(timeout.as_nanos());
    char buf[kMax];
    while (data.size() < kMax && data.find("\r\n") == std::string::npos) {
        int ms = net::poll_ms_until(deadline);
        if (ms == 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return io_errno(errno);
        }
        if (r == 0) continue;  // the deadline check ends the loop
        ssize_t n = ::recv(fd, buf, kMax - data.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return io_errno(errno);
        }
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (data.empty() && data.find("\r\n") == std::string::npos && deadline && steady::now() >= *deadline)
        return io_errno(EAGAIN);
    return data;
}

bool is_blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

Result<RmiDriverConfig> RmiDriverConfig::create(IpAddress address, std::uint8_t expected_major_version,
                                                std::vector<SoftwareOptions> software_options,
                                                std::uint8_t buffer_cnt, double timeout_secs) {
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
    return c;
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
// Line framing

Result<std::string> rmi_string_writer(const json::Value& object) {
    std::string out;
    out.reserve(128);
    json::write_compact(object, out);
    out += "\r\n";
    return out;
}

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
// The runner thread

namespace {

struct PendingWrite {
    std::string bytes;
    std::optional<SendPacket> packet;
    const char* expected_name;
    SharedResponseSlot slot;
    std::uint32_t sequence;
    std::size_t written = 0;
    bool ends_runner = false;
};

// Longest reply line kept while waiting for its "\r\n"; a longer one is dropped.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::uint64_t kSocketToken = 0;

class RmiRunner {
public:
    RmiRunner(thread_util::ThreadHandle handle, net::Fd fd, RunnerChannel::Receiver rx, const RmiDriverConfig& config,
              RmiTelemetry telemetry)
        : handle_(std::move(handle)),
          fd_(std::move(fd)),
          rx_(std::move(rx)),
          telemetry_(std::move(telemetry)),
          buffer_cnt_(config.buffer_cnt),
          drain_limit_(config.timeout.as_nanos()) {}

    // Event queue, socket registration and waker; the error names the step that failed.
    std::optional<thread_util::GeneralThreadError> setup(SharedWaker& waker) {
        using thread_util::GeneralThreadError;
        using thread_util::GeneralThreadErrorKind;
        if (poller_.open()) return GeneralThreadError{GeneralThreadErrorKind::FailedToCreatePoll, {}};
        if (poller_.add(fd_.get(), kSocketToken, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET))
            return GeneralThreadError{GeneralThreadErrorKind::FailedSocketRegistry, {}};
        if (poller_.attach_waker(waker)) return GeneralThreadError{GeneralThreadErrorKind::FailedWakerCreation, {}};
        return std::nullopt;
    }

    void run() {
        rx_buf_.resize(8192);
        carry_.reserve(16384);
        in_flight_.clear();
        std::optional<RmiError> error;
        bool clean = false;
        while (true) {
            int ms = pending_.empty() ? 8 : 96;
            if (end_deadline_) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_deadline_ - steady::now()).count();
                ms = static_cast<int>(std::max<long long>(0, std::min<long long>(ms, left)));
            }
            bool woken = false;
            std::error_code ec;
            int n = poller_.wait(events_.data(), static_cast<int>(events_.size()), std::chrono::milliseconds(ms), woken,
                                 ec);
            if (n < 0) {
                error = io_errno(ec.value());
                break;
            }
            for (int i = 0; i < n && !error && !clean; ++i) {
                const std::uint32_t ev = events_[i].events;
                if ((ev & EPOLLOUT) && !writable_) {
                    int err = 0;
                    socklen_t el = sizeof err;
                    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err != 0) {
                        error = io_errno(err);
                        break;
                    }
                    if (net::set_nodelay(fd_.get()) != 0) {
                        error = io_custom(IoErrorKind::Other, "Failed to set TCP_NODELAY");
                        break;
                    }
                    writable_ = true;
                }
                if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                    auto r = read_stream();
                    if (r == Step::Error) error = std::move(step_error_);
                    else if (r == Step::Closed) clean = true;
                }
            }
            if (error || clean) break;
            fill_queue();
            if (write_from_queue() == Step::Error) {
                error = std::move(step_error_);
                break;
            }
            if (disconnect_done_) {
                clean = true;
                break;
            }
            if (handle_.should_stop()) {
                fill_queue();
                if (!disconnect_queued_) break;  // stopped by the owner: nothing more is sent
            }
            if (end_deadline_ && steady::now() >= *end_deadline_) {
                VLOG_WARN(kDriverTarget, "RMI disconnect reply not received in time");
                clean = true;
                break;
            }
        }
        finish(std::move(error), clean);
    }

private:
    enum class Step { Ok, Error, Closed };

    void finish(std::optional<RmiError> error, bool clean) {
        handle_.set_running(false);
        if (clean && !error) {
            if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) error = io_errno(errno);
            else VLOG_INFO(kDriverTarget, "RMI Runner thread terminating");
        }
        if (error)
            VLOG_ERROR(kDriverTarget, "RMI runner terminated with error", log::display("error", error->display()));
        // Nothing waits on a dead connection: every request still held fails with the
        // disconnect error. Closing the channel first makes later sends fail at once.
        rx_.close();
        RunnerMessage m;
        while (rx_.try_recv(m) == RecvStatus::Ok) fail_slot(*m.slot, RmiError::disconnected());
        for (auto& w : pending_) fail_slot(*w.slot, RmiError::disconnected());
        for (auto& h : in_flight_) fail_slot(*h.slot, RmiError::disconnected());
        pending_.clear();
        in_flight_.clear();
        fd_.reset();
    }

    Step read_stream() {
        while (true) {
            ssize_t n = ::recv(fd_.get(), rx_buf_.data(), rx_buf_.size(), 0);
            if (n == 0) {
                if (disconnect_written_) return Step::Closed;
                VLOG_ERROR(kDriverTarget, "RMI TCP stream read returned 0 bytes, connection lost");
                step_error_ = RmiError::disconnected();
                return Step::Error;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Ok;
                if (errno == EINTR) continue;
                int err = errno;
                auto io = IoError::from_errno(err);
                VLOG_ERROR(kDriverTarget, "RMI TCP stream read error", log::display("error", io.display()));
                step_error_ = RmiError::io(io);
                return Step::Error;
            }
            VLOG_TRACE(kDriverTarget, "Read bytes from RMI stream", log::display("len", n));
            carry_.append(rx_buf_.data(), static_cast<std::size_t>(n));
            take_lines();
        }
    }

    // Handles every complete line of the carried bytes; a partial line waits for the rest.
    void take_lines() {
        std::size_t start = 0;
        std::size_t parts = 0;
        bool unmatched = false;
        while (true) {
            std::size_t pos = carry_.find("\r\n", start);
            if (pos == std::string::npos) break;
            std::string_view line(carry_.data() + start, pos - start);
            start = pos + 2;
            if (line.empty()) continue;
            ++parts;
            if (is_blank(line)) continue;
            if (in_flight_.empty()) {
                if (!unmatched)
                    VLOG_WARN(kDriverTarget, "No response handle to match incoming response",
                              log::display("response", line));
                unmatched = true;
                continue;
            }
            handle_line(line);
        }
        if (parts) VLOG_TRACE(kDriverTarget, "Variadic string parsed", log::display("parts", parts));
        carry_.erase(0, start);
        if (carry_.size() > kMaxLine) {
            VLOG_WARN(kDriverTarget, "RMI reply line too long, dropped", log::display("len", carry_.size()));
            carry_.clear();
        }
    }

    void handle_line(std::string_view line) {
        RmiHandleGeneric oldest = std::move(in_flight_.front());
        in_flight_.pop_front();
        if (auto bad = check_utf8(line)) {
            RmiError e = RmiError::utf8(*bad);
            VLOG_WARN(kDriverTarget, "Failed to read RMI response", log::display("error", e.display()));
            settle(oldest, ResponseOrError{ResponseOrError::Error{std::move(e), time_util::host_now()}});
            return;
        }
        VLOG_DEBUG(kDriverTarget, "RMI Runner received response", log::display("response", line));
        std::string err;
        auto reply = read_response_packet(line, err);
        if (!reply) {
            settle(oldest, ResponseOrError{ResponseOrError::Error{RmiError::json(std::move(err)), time_util::host_now()}});
            return;
        }
        if (telemetry_) telemetry_->on_packet_received(*reply, time_util::host_now());
        const char* name = packet_name(*reply);
        // A controller answering FRC_Disconnect has finished with the requests before it.
        if (disconnect_written_ && std::strcmp(name, "FRC_Disconnect") == 0 && oldest.slot != disconnect_slot_) {
            in_flight_.push_front(std::move(oldest));
            while (!in_flight_.empty() && in_flight_.front().slot != disconnect_slot_) {
                settle(in_flight_.front(), ResponseOrError{ResponseOrError::Error{RmiError::disconnected(),
                                                                                  time_util::host_now()}});
                in_flight_.pop_front();
            }
            if (in_flight_.empty()) return;
            oldest = std::move(in_flight_.front());
            in_flight_.pop_front();
        }
        settle(oldest, set_generic(oldest, std::move(*reply)));
    }

    // The slot value for a parsed reply to `h`.
    static ResponseOrError set_generic(const RmiHandleGeneric& h, ResponsePacket reply) {
        constexpr const char* kTarget = "velmora::rmi::rmi_handle";
        const char* name = packet_name(reply);
        auto now = time_util::host_now();
        if (std::strcmp(name, "FRC_Terminate") == 0 || std::strcmp(name, "FRC_SystemFault") == 0) {
            VLOG_ERROR(kTarget, "RMI received system fault/terminate", log::display("packet", name));
            return {ResponseOrError::Error{RmiError::system_fault(), now}};
        }
        if (std::uint32_t id = error_id(reply); id != 0) {
            RmiProtocolError pe{id};
            VLOG_ERROR(kTarget, "RMI response error", log::display("packet", h.expected_name),
                       log::display("error", pe.display()));
            return {ResponseOrError::Error{RmiError::protocol(pe), now}};
        }
        if (std::strcmp(name, h.expected_name) != 0) return {ResponseOrError::Error{RmiError::packet_mismatch(), now}};
        return {ResponseOrError::Response{std::move(reply), now}};
    }

    void settle(const RmiHandleGeneric& h, ResponseOrError value) {
        if (h.slot == disconnect_slot_) disconnect_done_ = true;
        fill_slot(*h.slot, std::move(value));
    }

    void fill_queue() {
        RunnerMessage m;
        while (rx_.try_recv(m) == RecvStatus::Ok) {
            PendingWrite w{std::move(m.bytes), std::move(m.packet), m.expected_name, std::move(m.slot), m.sequence, 0,
                           m.raw};
            if (!m.raw) {
                pending_.push_back(std::move(w));
                continue;
            }
            disconnect_queued_ = true;
            disconnect_slot_ = w.slot;
            if (!end_deadline_) end_deadline_ = steady::now() + drain_limit_;
            if (!m.to_front) {
                pending_.push_back(std::move(w));
            } else {
                // Never in front of a line that is half on the wire.
                auto at = pending_.begin();
                if (at != pending_.end() && at->written > 0) ++at;
                pending_.insert(at, std::move(w));
            }
        }
    }

    Step write_from_queue() {
        if (!writable_ || pending_.empty() || disconnect_written_) return Step::Ok;
        VLOG_TRACE(kDriverTarget, "Writing to RMI tcp stream");
        while (!pending_.empty() && !disconnect_written_) {
            PendingWrite& w = pending_.front();
            // FRC_Disconnect is not held back by the in-flight bound, so disconnect never
            // waits on requests the controller leaves unanswered.
            if (w.written == 0 && !w.ends_runner && in_flight_.size() >= buffer_cnt_) break;
            std::size_t writes = 0;
            bool failed = false;
            while (w.written < w.bytes.size()) {
                ssize_t n = ::send(fd_.get(), w.bytes.data() + w.written, w.bytes.size() - w.written, MSG_NOSIGNAL);
                if (n > 0) {
                    ++writes;
                    w.written += static_cast<std::size_t>(n);
                    continue;
                }
                if (n == 0) {
                    VLOG_ERROR(kDriverTarget, "RMI TCP stream write returned 0, peer closed connection");
                    step_error_ = RmiError::disconnected();
                    return Step::Error;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Ok;
                auto io = IoError::from_errno(errno);
                VLOG_ERROR(kDriverTarget, "RMI TCP stream write error", log::display("error", io.display()));
                RmiHandleGeneric h{w.expected_name, w.slot, w.sequence};
                settle(h, ResponseOrError{ResponseOrError::Error{RmiError::io(io), time_util::host_now()}});
                failed = true;
                break;
            }
            if (failed) {
                pending_.pop_front();
                continue;
            }
            if (telemetry_ && w.packet) telemetry_->on_packet_sent(*w.packet, time_util::host_now());
            in_flight_.push_back(RmiHandleGeneric{w.expected_name, std::move(w.slot), w.sequence});
            bool ends = w.ends_runner;
            pending_.pop_front();
            if (ends) {
                disconnect_written_ = true;
                handle_.set_running(false);
                VLOG_INFO(kDriverTarget, "Disconnect sent, terminating runner");
            } else {
                VLOG_TRACE(kDriverTarget, "Wrote packet to RMI stream", log::display("writes", writes));
            }
        }
        return Step::Ok;
    }

    thread_util::ThreadHandle handle_;
    net::Fd fd_;
    Poller poller_;
    RunnerChannel::Receiver rx_;
    RmiTelemetry telemetry_;
    std::size_t buffer_cnt_;
    nanoseconds drain_limit_;

    std::array<epoll_event, 128> events_{};
    std::vector<char> rx_buf_;
    std::string carry_;
    std::deque<RmiHandleGeneric> in_flight_;
    std::deque<PendingWrite> pending_;
    bool writable_ = false;

    // Disconnect: the FRC_Disconnect line's slot, and how far it has come.
    SharedResponseSlot disconnect_slot_;
    bool disconnect_queued_ = false;
    bool disconnect_written_ = false;
    bool disconnect_done_ = false;
    std::optional<steady::time_point> end_deadline_;

    RmiError step_error_ = RmiError::disconnected();
};

}  // namespace

Result<RunnerStart> start_runner(const IpAddress& address, std::uint16_t port, thread_util::ThreadHandle worker,
                                 RunnerChannel::Receiver receiver, const RmiDriverConfig& config,
                                 std::optional<thread_util::ThreadConfig> thread_config, RmiTelemetry telemetry) {
    net::Fd fd(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return io_errno(errno);
    sockaddr_storage sa;
    socklen_t len = address.to_sockaddr(port, sa);
    if (int err = net::connect_start(fd.get(), sa, len); err != 0) return io_errno(err);

    auto [waker_tx, waker_rx] = Channel<SharedWaker>::make();
    auto errored = std::make_shared<std::atomic<bool>>(false);
    auto runner = std::make_shared<RmiRunner>(std::move(worker), std::move(fd), std::move(receiver), config,
                                              telemetry);
    std::thread thread;
    try {
        thread = thread_util::spawn_io_thread(
            "fanuc-rmi-runner", [runner, waker_tx = std::move(waker_tx), errored, thread_config, telemetry]() mutable {
                if (thread_config) thread_config->configure_this_thread_print_failure();
                if (telemetry) telemetry->on_start();
                SharedWaker waker;
                auto failure = runner->setup(waker);
                if (!failure && waker_tx.send(std::move(waker)) != SendStatus::Ok)
                    failure = thread_util::GeneralThreadError{thread_util::GeneralThreadErrorKind::ChannelSend, {}};
                if (failure) {
                    VLOG_ERROR(kDriverTarget, "RMI runner thread setup failed", log::display("error", failure->debug()));
                    errored->store(true, std::memory_order_relaxed);
                    runner.reset();
                    waker_tx.reset();
                    return;
                }
                waker_tx.reset();
                runner->run();
                runner.reset();
            });
    } catch (const std::system_error& e) {
        return io_errno(e.code().value());
    }
    runner.reset();
    SharedWaker waker;
    while (true) {
        RecvStatus st = waker_rx.recv_timeout(waker, std::chrono::hours(1));
        if (st == RecvStatus::Ok) break;
        if (st == RecvStatus::Disconnected) {
            thread.detach();
            return io_custom(IoErrorKind::Other, kRecvClosed);
        }
    }
    return RunnerStart{std::move(thread), std::move(waker), std::move(errored)};
}

// ---------------------------------------------------------------------------------------------
// The driver

RmiConnection* RmiDriver::get_connection(std::optional<RmiError>& error) {
    if (!connection_) {
        error = RmiError::disconnected();
        return nullptr;
    }
    if (!connection_->thread_handle.is_running()) {
        VLOG_ERROR(kDriverTarget, "RMI runner thread is dead, connection lost",
                   log::display("addr", display_addr(config_)));
        error = RmiError::disconnected();
        return nullptr;
    }
    return &*connection_;
}

bool RmiDriver::is_connected() {
    std::optional<RmiError> e;
    return get_connection(e) != nullptr;
}

bool RmiDriver::has_connection_errored() const {
    return connection_ && connection_->errored->load(std::memory_order_relaxed);
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> RmiDriver::version() const {
    if (!connection_) return std::nullopt;
    return std::make_pair(connection_->robot_major, connection_->robot_minor);
}

Result<proto::FrcConnectResponse> RmiDriver::connect(std::optional<thread_util::ThreadConfig> thread_config) {
    const std::string addr = display_addr(config_);
    VLOG_INFO(kDriverTarget, "Attempting to connect RmiDriver", log::display("addr", addr));
    if (connection_) {
        VLOG_WARN(kDriverTarget, "RmiDriver::connect called but already connected", log::display("addr", addr));
        return RmiError::packet_structure("Driver already started");
    }
    auto [sender, receiver] = RunnerChannel::make();

    net::Fd fd(::socket(config_.address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return io_errno(errno);
    sockaddr_storage sa;
    socklen_t len = config_.address.to_sockaddr(kConnectPort, sa);
    if (int err = net::connect_until(fd.get(), sa, len, std::nullopt); err != 0) return io_errno(err);
    if (auto e = set_socket_timeouts(fd.get(), config_.timeout)) return std::move(*e);
    if (int err = net::set_nodelay(fd.get()); err != 0) return io_errno(err);

    auto request = rmi_string_writer(proto::connect_json());
    if (!request.ok()) return std::move(request.error());
    if (auto e = write_all(fd.get(), request.value())) return std::move(*e);
    auto raw = read_reply(fd.get(), config_.timeout);
    if (!raw.ok()) return std::move(raw.error());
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

    auto handle = thread_util::ThreadHandle::create();
    auto started = start_runner(config_.address, reply->port_number, handle.to_pass_in(), std::move(receiver), config_,
                                thread_config, telemetry_);
    if (!started.ok()) return std::move(started.error());
    handle.set_handle(std::move(started.value().thread));
    handle.set_poll_waker(std::move(started.value().waker));
    sequence_counter_.store(0, std::memory_order_relaxed);
    connection_.emplace(RmiConnection{std::move(handle), std::move(sender), std::move(started.value().errored), major,
                                      minor});
    VLOG_INFO(kDriverTarget, "RmiDriver connected", log::display("addr", addr));
    return proto::FrcConnectResponse{0, reply->port_number, reply->major_version, reply->minor_version};
}

std::uint32_t RmiDriver::next_sequence_id(std::uint32_t& previous) {
    // 0 is not a valid SequenceID: after 2^32-1 the numbering goes on at 1, and the counter keeps
    // the number it handed out so that 1 is not issued twice.
    std::uint32_t cur = sequence_counter_.load(std::memory_order_relaxed);
    while (true) {
        std::uint32_t next = cur + 1;
        if (next == 0) next = 1;
        if (sequence_counter_.compare_exchange_weak(cur, next, std::memory_order_relaxed)) {
            previous = cur;
            return next;
        }
    }
}

Result<RmiHandleGeneric> RmiDriver::send_generic(SendPacket packet) {
    std::optional<RmiError> cerr;
    RmiConnection* conn = get_connection(cerr);
    if (!conn) return std::move(*cerr);

    const char* expected = wire_name(packet);
    std::uint32_t sequence = 0;
    if (auto* instr = std::get_if<proto::Instruction>(&packet)) proto::set_sequence_id(*instr, next_sequence_id(sequence));
    auto slot = make_slot<ResponseOrError>();

    std::string err;
    auto value = to_json(packet, err);
    if (!value) return RmiError::json(std::move(err));
    if (!value->is_object()) return RmiError::packet_structure("Packet did not serialize to a JSON object");
    const std::string* name = nullptr;
    for (const char* key : {"Communication", "Command", "Instruction"}) {
        const json::Value* v = value->find(key);
        if (v && v->is_string()) {
            name = &v->string();
            break;
        }
    }
    if (!name) return RmiError::packet_structure("Packet does not contain a valid name field");
    std::vector<std::uint16_t> options;
    options.reserve(config_.software_options.size());
    for (auto o : config_.software_options) options.push_back(static_cast<std::uint16_t>(o));
    if (auto failure = feature_gates::check_request(*value, *name, conn->robot_major, options))
        return RmiError::feature_gate(std::move(*failure));
    if (log::enabled(log::Level::Debug))
        VLOG_DEBUG(kDriverTarget, "Sending packet to runner", log::display("packet", json::to_pretty(*value)));

    auto line = rmi_string_writer(*value);
    if (!line.ok()) return std::move(line.error());
    RunnerMessage msg{std::move(line.value()), std::move(packet), expected, slot, sequence, false, false};
    if (conn->sender.send(std::move(msg)) != SendStatus::Ok) return io_custom(IoErrorKind::Other, kSendClosed);
    if (auto ec = conn->thread_handle.wake()) return io_errno(ec.value());
    return RmiHandleGeneric{expected, std::move(slot), sequence};
}

Result<RmiHandleGeneric> RmiDriver::disconnect() {
    if (!connection_) return RmiError::disconnected();
    RmiConnection conn = std::move(*connection_);
    connection_.reset();
    const std::string addr = display_addr(config_);
    VLOG_INFO(kDriverTarget, "RmiDriver disconnecting", log::display("addr", addr));
    auto line = rmi_string_writer(proto::serialize(proto::Communication{proto::FrcDisconnect{}}));
    if (!line.ok()) return std::move(line.error());
    auto slot = make_slot<ResponseOrError>();
    RunnerMessage msg{std::move(line.value()), std::nullopt, "FRC_Disconnect", slot, 0, true, true};
    if (conn.sender.send(std::move(msg)) != SendStatus::Ok) return io_custom(IoErrorKind::Other, kSendClosed);
    conn.thread_handle.join();
    VLOG_INFO(kDriverTarget, "RmiDriver disconnected", log::display("addr", addr));
    return RmiHandleGeneric{"FRC_Disconnect", std::move(slot), 0};
}

Result<RmiHandleGeneric> RmiDriver::send_full_reset() {
    auto reset = send_generic(SendPacket{proto::Command{proto::FrcReset{}}});
    if (!reset.ok()) return reset;
    (void)reset.value().wait_timeout(std::nullopt);
    auto abort = send_generic(SendPacket{proto::Command{proto::FrcAbort{}}});
    if (!abort.ok()) return abort;
    (void)abort.value().wait_timeout(std::nullopt);
    return send_generic(SendPacket{proto::Command{proto::FrcReset{}}});
}

}  // namespace velmora::rmi
