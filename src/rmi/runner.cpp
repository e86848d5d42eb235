#include "rmi/runner.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "log/logging.hpp"
#include "kit/fd.hpp"
#include "kit/socket.hpp"
#include "rmi/request_book.hpp"

namespace velmora::rmi {

using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;

namespace {

bool is_blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

// A line handed to the socket but not yet all accepted by it: where it ends in the write buffer,
// and the request it belongs to (booked as written, request_book.hpp).
struct Unsent {
    std::size_t end = 0;
    std::optional<SendPacket> packet;  // only kept for the telemetry hook
    const ResponseSlot* slot = nullptr;
    bool instruction = false;
    bool ends_runner = false;  // the session's FRC_Disconnect
};

// Longest reply line kept while waiting for its "\r\n"; a longer one is dropped through its end
// and fails the request its start names.
constexpr std::size_t kMaxLine = 1 << 20;
// How much of a dropped line's start is read for the request it names.
constexpr std::size_t kNamedPrefix = 256;
// Receive buffer, and how much one turn reads at most before it looks at the stop flag and the
// deadlines again: a controller that floods the connection cannot hold the runner in its read.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
constexpr std::size_t kReadBudget = 4 * kReceiveBuffer;
// How many bytes of lines one turn hands to the socket at most: the rest waits in the book, where
// an FRC_Abort or the session's end still overtakes it.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint64_t kSocketToken = 0;
// While a caller holds the request channel's lock (a thread kept off the processor inside send),
// the runner does not wait for it: it goes on with the connection and looks again this often.
constexpr std::chrono::milliseconds kRequestRetry{1};

class RmiRunner {
public:
    RmiRunner(thread_util::ThreadHandle handle, net::Fd fd, RunnerChannel::Receiver rx, RunnerLimits limits,
              RmiTelemetry telemetry, std::shared_ptr<RunnerStats> stats, std::shared_ptr<std::atomic<bool>> errored)
        : handle_(std::move(handle)),
          fd_(std::move(fd)),
          rx_(std::move(rx)),
          telemetry_(telemetry),
          stats_(std::move(stats)),
          errored_(std::move(errored)),
          drain_limit_(limits.drain_limit.as_nanos()),
          heartbeat_(limits.heartbeat),
          book_(limits.buffer_cnt, limits.drain_limit.as_nanos(), std::move(telemetry), stats_) {}

    // Event queue, socket registration and waker; the error names the step that failed.
    std::optional<thread_util::GeneralThreadError> setup(SharedWaker& waker) {
        if (auto e = thread_util::setup_poller(poller_, fd_.get(), kSocketToken,
                                               EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, waker))
            return e;
        waker_ = waker;
        return std::nullopt;
    }

    void run() {
        rx_buf_.resize(kReceiveBuffer);
        carry_.reserve(2 * kReceiveBuffer);
        out_.reserve(kWriteBatch + 4096);
        std::optional<RmiError> error;
        bool clean = false;
        while (true) {
            // Sleep until there is work: the socket or a request wakes the runner, and the only
            // time-outs are its deadlines (the session's end, an FRC_Initialize or FRC_Abort
            // unanswered, the probe, the heartbeat). Unread input left by the read budget means no sleep at
            // all. Requests wake the runner only while it is armed, so a busy runner costs its
            // senders nothing.
            std::optional<std::chrono::milliseconds> timeout;
            auto at_most = [&timeout](std::chrono::milliseconds t) { timeout = std::min(timeout.value_or(t), t); };
            if (more_input_) timeout = std::chrono::milliseconds(0);
            else if (auto at = next_deadline()) timeout = std::chrono::ceil<std::chrono::milliseconds>(
                std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(*at - steady::now())));
            if (requests_busy_) at_most(kRequestRetry);
            const bool sleep = !timeout || timeout->count() > 0;
            if (sleep) {
                waker_->arm();
                // Arrived before arming; a caller inside send (the lock held) may have.
                const auto queued = rx_.size_if_free();
                if (!queued) at_most(kRequestRetry);
                else if (*queued > 0) timeout = std::chrono::milliseconds(0);
            }
            bool woken = false;
            std::error_code ec;
            stats_->polls.fetch_add(1, std::memory_order_relaxed);
            const int n = poller_.wait(events_.data(), static_cast<int>(events_.size()), timeout, woken, ec);
            if (sleep) waker_->disarm();
            if (n < 0) {
                error = io_errno(ec.value());
                break;
            }
            bool readable = more_input_;
            for (int i = 0; i < n && !error; ++i) {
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
                    last_rx_ = steady::now();  // the heartbeat counts from the connection's start
                }
                if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable = true;
                if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hangup_ = true;
            }
            if (!error && readable) {
                auto r = read_stream();
                if (r == Step::Error) error = std::move(step_error_);
                else if (r == Step::Closed) clean = true;
            }
            if (error || clean) break;
            fill_queue();
            // Ended by its owner without disconnect (the driver dropped, the interpreter's exit):
            // the session still ends with FRC_Disconnect, its reply waited for a short while.
            if (handle_.should_stop() && ending_ == Ending::None)
                end_session(make_slot<ResponseOrError>(), kOwnEndWait);
            if (heartbeat_ || book_.anything_waiting()) {
                // After the requests just taken: a command sent once another's deadline has passed
                // goes out after the probe.
                const auto now = steady::now();
                book_.expire_answers(now);
                if (may_probe()) book_.probe_if_due(now);
                book_.notify_settled();
                if (beat(now) == Step::Error) {
                    error = std::move(step_error_);
                    break;
                }
            }
            if (write_from_queue() == Step::Error) {
                error = std::move(step_error_);
                break;
            }
            book_.notify_settled();  // instructions that failed unsent
            if (ending_ != Ending::None && end_slot_->is_set()) {
                clean = true;
                break;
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

    // How far the session's end has come.
    enum class Ending : std::uint8_t {
        None,       // requests flow
        Queued,     // FRC_Disconnect waits for the write buffer: nothing else goes out any more
        Committed,  // FRC_Disconnect is in the write buffer, the last line of the session
        Written,    // FRC_Disconnect is on the wire: its reply, the peer's close or the deadline ends the runner
    };

    // The earliest of the runner's deadlines, if any.
    std::optional<steady::time_point> next_deadline() const {
        std::optional<steady::time_point> at = end_deadline_;
        auto earliest = [&at](steady::time_point t) {
            if (!at || t < *at) at = t;
        };
        if (auto gate = book_.next_answer_deadline()) earliest(*gate);
        if (may_probe())
            if (auto probe = book_.probe_due()) earliest(*probe);
        if (heartbeat_ && writable_ && ending_ == Ending::None) {
            // The next heartbeat, or the end of the wait for a sign of life after one.
            if (!beat_out()) earliest(last_rx_ + *heartbeat_);
            else earliest(std::max(last_rx_ + 2 * *heartbeat_, *beat_at_ + *heartbeat_));
        }
        return at;
    }

    // A heartbeat is out with no byte from the controller since.
    bool beat_out() const { return beat_at_ && *beat_at_ >= last_rx_; }

    // A probe may go (request_book.hpp): the session runs, and no heartbeat waits for a sign of
    // life (the link may be dead; the heartbeat's own rule decides).
    bool may_probe() const { return writable_ && ending_ == Ending::None && !beat_out(); }

    // The heartbeat: with no byte from the controller for heartbeat_secs, FRC_GetStatus goes out;
    // the connection is dead when nothing came for twice as long, and for heartbeat_secs since
    // that FRC_GetStatus (a runner held up longer, on a stalled host, first asks).
    Step beat(steady::time_point now) {
        if (!heartbeat_ || !writable_ || ending_ != Ending::None) return Step::Ok;
        const nanoseconds hb = *heartbeat_;
        if (!beat_out()) {
            if (now - last_rx_ < hb) return Step::Ok;
            book_.take_heartbeat();
            beat_at_ = now;
            return Step::Ok;
        }
        if (now - last_rx_ < 2 * hb || now - *beat_at_ < hb) return Step::Ok;
        VLOG_ERROR(kRunnerTarget, "RMI controller silent past twice heartbeat_secs, connection lost",
                   log::display("heartbeat_secs", std::chrono::duration<double>(hb).count()));
        step_error_ = io_custom(IoErrorKind::TimedOut, "no byte from the controller within twice heartbeat_secs");
        return Step::Error;
    }

    // Queues the session's FRC_Disconnect (disconnect's, or the runner's own) ahead of every line
    // not yet written; its reply is waited for up to `wait`.
    void end_session(SharedResponseSlot slot, nanoseconds wait) {
        if (ending_ != Ending::None) {
            fail_slot(*slot, RmiError::disconnected());
            return;
        }
        ending_ = Ending::Queued;
        end_slot_ = std::move(slot);
        end_deadline_ = steady::now() + wait;
    }

    void finish(std::optional<RmiError> error, bool clean) {
        book_.notify_settled();
        // Lines the kernel still holds for the controller belong to requests that fail here with
        // their outcome unknown: a controller that stopped reading would take them whenever it
        // reads again, after a new connection's requests. Such an end resets the connection, which
        // discards them, as the socket's last close has done since it was made (start_runner),
        // also when the process ends first; one with every line answered closes in order. Both
        // before the driver can see the runner ended and connect again.
        if (error || book_.anything_waiting()) {
            net::close_abortively(fd_);
        } else {
            (void)net::set_reset_on_close(fd_.get(), false);
            if (clean && ::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) error = io_errno(errno);
        }
        // A connection that failed (a dead link, a reset, an I/O error), not one the controller
        // closed: the errored flag says so.
        if (error && error->kind() != RmiError::Kind::Disconnected) errored_->store(true, std::memory_order_relaxed);
        handle_.set_running(false);
        if (clean && !error) VLOG_INFO(kRunnerTarget, "RMI Runner thread terminating");
        if (error)
            VLOG_ERROR(kRunnerTarget, "RMI runner terminated with error", log::display("error", error->display()));
        // Nothing waits on a dead connection: every request still held fails with the
        // disconnect error. Closing the channel first makes later sends fail at once.
        rx_.close();
        RunnerMessage m;
        while (rx_.try_recv(m) == RecvStatus::Ok)
            if (m.slot) fail_slot(*m.slot, RmiError::disconnected());
        book_.fail_all(RmiError::disconnected());
        book_.notify_settled();
        if (end_slot_) fail_slot(*end_slot_, RmiError::disconnected());
        fd_.reset();
    }

    // Reads what the socket holds, up to the turn's budget. Stops early when the owner asks the
    // runner to stop or the session end's deadline has passed, so that the loop can act on it;
    // `more_input_` tells the loop to come back without sleeping.
    Step read_stream() {
        more_input_ = false;
        std::size_t budget = kReadBudget;
        while (true) {
            const bool stopping = handle_.should_stop() && ending_ == Ending::None;  // the loop ends the session first
            if (budget == 0 || stopping || (end_deadline_ && steady::now() >= *end_deadline_)) {
                more_input_ = true;
                return Step::Ok;
            }
            const std::size_t want = std::min(budget, rx_buf_.size());
            stats_->recvs.fetch_add(1, std::memory_order_relaxed);
            const ssize_t n = ::recv(fd_.get(), rx_buf_.data(), want, 0);
            if (n == 0) {
                if (ending_ == Ending::Written) return Step::Closed;
                VLOG_ERROR(kRunnerTarget, "RMI TCP stream read returned 0 bytes, connection lost");
                step_error_ = RmiError::disconnected();
                return Step::Error;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Ok;
                if (errno == EINTR) continue;
                auto io = IoError::from_errno(errno);
                VLOG_ERROR(kRunnerTarget, "RMI TCP stream read error", log::display("error", io.display()));
                step_error_ = RmiError::io(io);
                return Step::Error;
            }
            VLOG_TRACE(kRunnerTarget, "Read bytes from RMI stream", log::display("len", n));
            if (heartbeat_) last_rx_ = steady::now();
            budget -= static_cast<std::size_t>(n);
            take_bytes(std::string_view(rx_buf_.data(), static_cast<std::size_t>(n)));
            // A short read means the socket is drained for now: new data brings a new event. Not
            // so the peer's close, which came with the event already: read on to find it.
            if (static_cast<std::size_t>(n) < want && !hangup_) return Step::Ok;
        }
    }

    // Handles every line that received bytes complete, keeping a partial line for the next read. A
    // line that grows past kMaxLine without its "\r\n" is dropped through its end.
    void take_bytes(std::string_view bytes) {
        if (dropping_) {
            std::size_t end = std::string_view::npos;
            if (dropped_cr_ && !bytes.empty() && bytes[0] == '\n') end = 1;
            else if (auto pos = bytes.find("\r\n"); pos != std::string_view::npos) end = pos + 2;
            if (end == std::string_view::npos) {
                dropped_cr_ = !bytes.empty() && bytes.back() == '\r';
                return;
            }
            dropping_ = false;
            book_.answer_too_long(dropped_named_);
            book_.notify_settled();
            bytes.remove_prefix(end);
        }
        // A partial line carried from the last read is completed first; the lines after it are
        // read where the receive buffer holds them, and only a partial line at the end is kept.
        std::size_t parts = 0;
        if (!carry_.empty()) {
            std::size_t end = std::string_view::npos;
            if (carry_.back() == '\r' && !bytes.empty() && bytes[0] == '\n') end = 1;
            else if (auto pos = bytes.find("\r\n"); pos != std::string_view::npos) end = pos + 2;
            carry_.append(bytes.substr(0, end));
            if (end != std::string_view::npos) {
                take_lines(carry_, parts);
                carry_.clear();
                bytes.remove_prefix(end);
            } else {
                bytes = {};
            }
        }
        carry_.append(bytes.substr(take_lines(bytes, parts)));
        if (parts) VLOG_TRACE(kRunnerTarget, "Variadic string parsed", log::display("parts", parts));
        book_.notify_settled();
        if (carry_.size() > kMaxLine) {
            VLOG_WARN(kRunnerTarget, "RMI reply line too long, dropped", log::display("len", carry_.size()));
            dropping_ = true;
            dropped_cr_ = carry_.back() == '\r';
            dropped_named_ = named_in(std::string_view(carry_).substr(0, kNamedPrefix));
            carry_.clear();
        }
    }

    // Handles every complete line of `text` (counted in `parts`, blank ones too); returns where
    // the partial line after the last one starts.
    std::size_t take_lines(std::string_view text, std::size_t& parts) {
        std::size_t start = 0;
        while (true) {
            const std::size_t pos = text.find("\r\n", start);
            if (pos == std::string_view::npos) return start;
            std::string_view line = text.substr(start, pos - start);
            start = pos + 2;
            if (line.empty()) continue;
            ++parts;
            if (is_blank(line)) continue;
            stats_->replies.fetch_add(1, std::memory_order_relaxed);
            VLOG_DEBUG(kRunnerTarget, "RMI Runner received response", log::debug("response", line));
            book_.answer(line);
        }
    }

    void fill_queue() {
        const RecvStatus taken = rx_.try_recv_all_if_free(incoming_);
        requests_busy_ = taken == RecvStatus::Busy;
        if (taken != RecvStatus::Ok) return;
        for (; !incoming_.empty(); incoming_.pop_front()) {
            RunnerMessage& m = incoming_.front();
            switch (m.kind) {
                case RunnerMessage::Kind::Request: book_.take(std::move(m)); break;
                case RunnerMessage::Kind::Renumber: book_.renumber(m.last_number); break;
                case RunnerMessage::Kind::Disconnect: end_session(std::move(m.slot), drain_limit_); break;
            }
        }
        book_.notify_settled();  // instructions an FRC_Abort discarded
    }

    // Once the socket has taken the whole write buffer, fills it again with the lines the book
    // lets out (or the session's FRC_Disconnect, after which nothing goes), and sends it: one
    // system call per turn, however many lines.
    Step write_from_queue() {
        if (!writable_) return Step::Ok;
        if (out_sent_ == out_.size()) {
            out_.clear();
            out_sent_ = 0;
            fill_write_buffer();
        }
        if (out_sent_ == out_.size()) return Step::Ok;
        std::size_t writes = 0;
        while (out_sent_ < out_.size()) {
            stats_->sends.fetch_add(1, std::memory_order_relaxed);
            const ssize_t n = ::send(fd_.get(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
            if (n > 0) {
                ++writes;
                out_sent_ += static_cast<std::size_t>(n);
                lines_sent(writes);
                continue;
            }
            if (n == 0) {
                VLOG_ERROR(kRunnerTarget, "RMI TCP stream write returned 0, peer closed connection");
                step_error_ = RmiError::disconnected();
                return Step::Error;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Ok;  // the rest at the next writable event
            // The lines not yet on the wire fail with the error.
            auto io = IoError::from_errno(errno);
            VLOG_ERROR(kRunnerTarget, "RMI TCP stream write error", log::display("error", io.display()));
            for (; !unsent_.empty(); unsent_.pop_back()) {
                const Unsent& u = unsent_.back();
                book_.fail_written(u.slot, u.instruction, RmiError::io(io));
            }
            book_.notify_settled();
            break;
        }
        out_.clear();
        out_sent_ = 0;
        return Step::Ok;
    }

    void fill_write_buffer() {
        if (ending_ == Ending::Queued) {
            write_request_line(SendPacket(proto::Communication(proto::FrcDisconnect{})), out_);
            book_.session_end_written(end_slot_);
            unsent_.push_back(Unsent{out_.size(), std::nullopt, end_slot_.get(), false, true});
            ending_ = Ending::Committed;
        }
        if (ending_ != Ending::None) return;
        while (out_.size() < kWriteBatch) {
            const std::size_t begin = out_.size();
            auto w = book_.write_next(out_);
            if (!w) break;
            // The wire line itself, without its "\r\n": one event, one log line.
            VLOG_DEBUG(kRunnerTarget, "Writing packet to RMI stream",
                       log::display("packet", std::string_view(out_).substr(begin, out_.size() - begin - 2)));
            unsent_.push_back(Unsent{out_.size(), telemetry_ ? std::move(w->packet) : std::nullopt, w->slot,
                                     w->instruction, false});
        }
        if (!out_.empty()) VLOG_TRACE(kRunnerTarget, "Writing to RMI tcp stream");
    }

    // Retires the lines that the socket has now taken whole.
    void lines_sent(std::size_t writes) {
        for (; !unsent_.empty() && unsent_.front().end <= out_sent_; unsent_.pop_front()) {
            Unsent& u = unsent_.front();
            if (telemetry_ && u.packet) telemetry_->on_packet_sent(*u.packet, time_util::host_now());
            if (u.ends_runner) {
                ending_ = Ending::Written;
                handle_.set_running(false);
                VLOG_INFO(kRunnerTarget, "Disconnect sent, terminating runner");
            } else {
                VLOG_TRACE(kRunnerTarget, "Wrote packet to RMI stream", log::display("writes", writes));
            }
        }
    }

    thread_util::ThreadHandle handle_;
    net::Fd fd_;
    Poller poller_;
    SharedWaker waker_;
    RunnerChannel::Receiver rx_;
    RmiTelemetry telemetry_;
    std::shared_ptr<RunnerStats> stats_;
    std::shared_ptr<std::atomic<bool>> errored_;
    nanoseconds drain_limit_;
    std::optional<nanoseconds> heartbeat_;
    steady::time_point last_rx_{};                 // the last byte from the controller (heartbeat only)
    std::optional<steady::time_point> beat_at_;   // the heartbeat out since then
    RequestBook book_;

    // Buffers and queues made once; they grow to their working size and stay there.
    std::array<epoll_event, 128> events_{};
    std::vector<char> rx_buf_;
    std::string carry_;             // the partial reply line
    bool more_input_ = false;       // the read budget ran out with data waiting
    bool requests_busy_ = false;    // a caller held the request channel at the last look
    bool hangup_ = false;           // the peer has closed or the socket has failed: read to the end
    bool dropping_ = false;         // inside an over-long reply line, dropped up to its "\r\n"
    bool dropped_cr_ = false;       // the last dropped byte was a CR
    NamedReply dropped_named_;      // what the dropped line's start names
    RingQueue<RunnerMessage> incoming_;  // a batch taken from the request channel
    std::string out_;               // lines handed to the socket, not yet all taken
    std::size_t out_sent_ = 0;
    RingQueue<Unsent> unsent_;
    bool writable_ = false;

    // The session's end: how far it has come, its FRC_Disconnect's slot, and the deadline for its reply.
    Ending ending_ = Ending::None;
    SharedResponseSlot end_slot_;
    std::optional<steady::time_point> end_deadline_;

    RmiError step_error_ = RmiError::disconnected();
};

}  // namespace

Result<RunnerStart> start_runner(const net::IpAddress& address, std::uint16_t port, thread_util::ThreadHandle worker,
                                 RunnerChannel::Receiver receiver, RunnerLimits limits,
                                 std::optional<thread_util::ThreadConfig> thread_config, RmiTelemetry telemetry,
                                 const time_util::BlockingWait& wait) {
    net::Fd fd = net::Fd::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd.get() < 0) return io_errno(errno);
    if (int err = net::set_reset_on_close(fd.get(), true); err != 0) return io_errno(err);
    // A pulled cable or a controller gone: the kernel ends the connection (kit/socket.hpp).
    if (int err = net::set_keepalive(fd.get()); err != 0) return io_errno(err);
    sockaddr_storage sa;
    socklen_t len = address.to_sockaddr(port, sa);
    if (int err = net::connect_until(fd.get(), sa, len, deadline_after(limits.drain_limit.as_nanos()), wait); err != 0)
        return io_errno(err);

    auto [waker_tx, waker_rx] = Channel<SharedWaker>::make();
    auto errored = std::make_shared<std::atomic<bool>>(false);
    // The system error of a failed set-up (no file descriptor left, say), written before the
    // waker channel closes.
    auto setup_errno = std::make_shared<std::atomic<int>>(0);
    auto stats = std::make_shared<RunnerStats>();
    auto runner = std::make_shared<RmiRunner>(std::move(worker), std::move(fd), std::move(receiver), limits,
                                              telemetry, stats, errored);
    std::thread thread;
    try {
        thread = thread_util::spawn_io_thread(
            "fanuc-rmi-runner",
            [runner, waker_tx = std::move(waker_tx), errored, setup_errno, thread_config, telemetry]() mutable {
                if (thread_config) thread_config->configure_this_thread_print_failure();
                if (telemetry) telemetry->on_start();
                SharedWaker waker;
                auto failure = runner->setup(waker);
                if (!failure && waker_tx.send(std::move(waker)) != SendStatus::Ok)
                    failure = thread_util::GeneralThreadError{thread_util::GeneralThreadErrorKind::ChannelSend, {}};
                if (failure) {
                    VLOG_ERROR(kRunnerTarget, "RMI runner thread setup failed", log::display("error", failure->debug()));
                    errored->store(true, std::memory_order_relaxed);
                    setup_errno->store(failure->io.value(), std::memory_order_relaxed);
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
        if (int err = setup_errno->load(std::memory_order_relaxed); err != 0) return io_errno(err);
        return io_custom(IoErrorKind::Other, kRecvClosed);
    }
    return RunnerStart{std::move(thread), std::move(waker), std::move(errored), std::move(stats)};
}


}  // namespace velmora::rmi
