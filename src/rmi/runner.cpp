#include "rmi/runner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <vector>

#include "logging.hpp"
#include "kit/fd.hpp"
#include "kit/socket.hpp"

namespace velmora::rmi {

using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;

namespace {

bool is_blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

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
    RmiRunner(thread_util::ThreadHandle handle, net::Fd fd, RunnerChannel::Receiver rx, RunnerLimits limits,
              RmiTelemetry telemetry)
        : handle_(std::move(handle)),
          fd_(std::move(fd)),
          rx_(std::move(rx)),
          telemetry_(std::move(telemetry)),
          buffer_cnt_(limits.buffer_cnt),
          drain_limit_(limits.drain_limit.as_nanos()) {}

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
                VLOG_WARN(kRunnerTarget, "RMI disconnect reply not received in time");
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
            else VLOG_INFO(kRunnerTarget, "RMI Runner thread terminating");
        }
        if (error)
            VLOG_ERROR(kRunnerTarget, "RMI runner terminated with error", log::display("error", error->display()));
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
                VLOG_ERROR(kRunnerTarget, "RMI TCP stream read returned 0 bytes, connection lost");
                step_error_ = RmiError::disconnected();
                return Step::Error;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Ok;
                if (errno == EINTR) continue;
                int err = errno;
                auto io = IoError::from_errno(err);
                VLOG_ERROR(kRunnerTarget, "RMI TCP stream read error", log::display("error", io.display()));
                step_error_ = RmiError::io(io);
                return Step::Error;
            }
            VLOG_TRACE(kRunnerTarget, "Read bytes from RMI stream", log::display("len", n));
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
                    VLOG_WARN(kRunnerTarget, "No response handle to match incoming response",
                              log::debug("response", line));
                unmatched = true;
                continue;
            }
            handle_line(line);
        }
        if (parts) VLOG_TRACE(kRunnerTarget, "Variadic string parsed", log::display("parts", parts));
        carry_.erase(0, start);
        if (carry_.size() > kMaxLine) {
            VLOG_WARN(kRunnerTarget, "RMI reply line too long, dropped", log::display("len", carry_.size()));
            carry_.clear();
        }
    }

    void handle_line(std::string_view line) {
        RmiHandleGeneric oldest = std::move(in_flight_.front());
        in_flight_.pop_front();
        if (auto bad = check_utf8(line)) {
            RmiError e = RmiError::utf8(*bad);
            VLOG_WARN(kRunnerTarget, "Failed to read RMI response", log::display("error", e.display()));
            settle(oldest, ResponseOrError{ResponseOrError::Error{std::move(e), time_util::host_now()}});
            return;
        }
        VLOG_DEBUG(kRunnerTarget, "RMI Runner received response", log::debug("response", line));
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
        VLOG_TRACE(kRunnerTarget, "Writing to RMI tcp stream");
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
                    VLOG_ERROR(kRunnerTarget, "RMI TCP stream write returned 0, peer closed connection");
                    step_error_ = RmiError::disconnected();
                    return Step::Error;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Ok;
                auto io = IoError::from_errno(errno);
                VLOG_ERROR(kRunnerTarget, "RMI TCP stream write error", log::display("error", io.display()));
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
                VLOG_INFO(kRunnerTarget, "Disconnect sent, terminating runner");
            } else {
                VLOG_TRACE(kRunnerTarget, "Wrote packet to RMI stream", log::display("writes", writes));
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

Result<RunnerStart> start_runner(const net::IpAddress& address, std::uint16_t port, thread_util::ThreadHandle worker,
                                 RunnerChannel::Receiver receiver, RunnerLimits limits,
                                 std::optional<thread_util::ThreadConfig> thread_config, RmiTelemetry telemetry,
                                 const time_util::BlockingWait& wait) {
    net::Fd fd(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return io_errno(errno);
    sockaddr_storage sa;
    socklen_t len = address.to_sockaddr(port, sa);
    if (int err = net::connect_until(fd.get(), sa, len, deadline_after(limits.drain_limit.as_nanos()), wait); err != 0)
        return io_errno(err);

    auto [waker_tx, waker_rx] = Channel<SharedWaker>::make();
    auto errored = std::make_shared<std::atomic<bool>>(false);
    auto runner = std::make_shared<RmiRunner>(std::move(worker), std::move(fd), std::move(receiver), limits,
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
                    VLOG_ERROR(kRunnerTarget, "RMI runner thread setup failed", log::display("error", failure->debug()));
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
    RecvStatus st = RecvStatus::Timeout;
    try {
        wait(std::nullopt, [&](std::chrono::nanoseconds slice) {
            st = waker_rx.recv_timeout(waker, slice);
            return st == RecvStatus::Ok || st == RecvStatus::Disconnected;
        });
    } catch (...) {
        // Interrupted while the thread sets up: it ends by itself (it finds the stop flag set or
        // its waker channel closed) and must not be left joinable.
        thread.detach();
        throw;
    }
    if (st != RecvStatus::Ok) {
        thread.detach();
        return io_custom(IoErrorKind::Other, kRecvClosed);
    }
    return RunnerStart{std::move(thread), std::move(waker), std::move(errored)};
}


}  // namespace velmora::rmi
