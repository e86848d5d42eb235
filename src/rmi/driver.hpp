// The RMI driver: configuration, the connection handshake on port 16001 and the request path
// (feature gates, line encoding). Requests go to the "fanuc-rmi-runner" I/O thread in runner.hpp,
// whose book of requests (request_book.hpp) numbers the instructions and matches the replies. No
// Python here; the bindings live in driver_py.cpp.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/channel.hpp"
#include "kit/ip_addr.hpp"
#include "kit/published.hpp"
#include "kit/response.hpp"
#include "rmi/packet.hpp"
#include "rmi/runner.hpp"
#include "rmi/rmi_handle.hpp"
#include "kit/thread_util.hpp"
#include "kit/time_util.hpp"

namespace velmora::rmi {

inline constexpr const char* kDriverTarget = "velmora::rmi::driver";
// How the driver's connection is named in a forked child's error (fork::inherited_text).
inline constexpr std::string_view kForkedWhat = "This RmiDriver's connection";
inline constexpr std::uint16_t kConnectPort = 16001;

using net::IpAddress;

struct RmiDriverConfig {
    IpAddress address;
    std::uint8_t expected_major_version = 7;
    std::vector<SoftwareOptions> software_options;
    std::uint8_t buffer_cnt = 8;
    Duration timeout{2, 0};
    // heartbeat_secs: none by default (runner.hpp, RunnerLimits).
    std::optional<Duration> heartbeat;

    // Validates buffer_cnt first, then the time-out, then the heartbeat.
    static Result<RmiDriverConfig> create(IpAddress address, std::uint8_t expected_major_version,
                                          std::vector<SoftwareOptions> software_options, std::uint8_t buffer_cnt,
                                          double timeout_secs, std::optional<double> heartbeat_secs = std::nullopt);
    // Setter checks; the field is left unchanged on failure.
    std::optional<RmiError> set_address(std::string_view text);
    std::optional<RmiError> set_buffer_cnt(std::uint8_t value);
    std::optional<RmiError> set_timeout_secs(double secs);
    std::optional<RmiError> set_heartbeat_secs(std::optional<double> secs);
};

// The non-empty pieces of a buffer split at every "\r\n".
struct VariadicString {
    std::vector<std::string> parts;
    // None, Single("...") or Multiple(["...", "..."]).
    std::string debug() const;
};
Result<VariadicString> rmi_string_reader(std::string_view bytes);

struct RmiConnection {
    thread_util::ThreadHandle thread_handle;
    RunnerChannel::Sender sender;
    std::shared_ptr<RunnerStats> stats;
};

// What the watching calls report of the current connection (published: any thread reads it,
// beside any other call). Replaced by connect and disconnect.
struct RmiStatus {
    thread_util::ThreadHandle::Watch thread;
    std::shared_ptr<const std::atomic<bool>> errored;
    std::uint8_t robot_major = 0;
    std::uint8_t robot_minor = 0;
};

class RmiDriver {
public:
    explicit RmiDriver(RmiDriverConfig config);
    // Ends the connection (end_connection); in a forked child, lets go of a connection the
    // parent made instead.
    ~RmiDriver();
    RmiDriver(const RmiDriver&) = delete;
    RmiDriver& operator=(const RmiDriver&) = delete;

    const RmiDriverConfig& config() const { return config_; }

    // Handshake and runner start; each TCP connect and the reply are bounded by timeout_secs.
    // Blocks only through `wait` (from Python: py::interruptible_wait, called with the GIL held).
    Result<proto::FrcConnectResponse> connect(std::optional<thread_util::ThreadConfig> thread_config,
                                              const time_util::BlockingWait& wait = time_util::wait_in_one_piece);
    // Queues FRC_Disconnect ahead of every other line, waits (through `wait`) for the runner to
    // end and drops the connection. The returned handle holds the controller's reply or the
    // disconnect error; after the connection was lost (the runner ended), it holds the disconnect
    // error at once, and the driver is ready for connect all the same. In a forked child a connection the parent made is let go instead, nothing
    // of it ended or sent (fork.hpp): the handle then holds ForkedChild.
    Result<RmiHandleGeneric> disconnect(const time_util::BlockingWait& wait = time_util::wait_in_one_piece);
    // Drops the connection without ending, waking or joining anything of it (the parent's, in a
    // forked child, whose calls on it the Python layer refuses until then); the disconnect handle
    // returned holds `reason`.
    RmiHandleGeneric let_go(RmiError reason);
    // Gates, encodes and queues one request. An instruction's SequenceID is written by the runner
    // as the line goes out (request_book.hpp): nothing refused before that takes a number.
    Result<RmiHandleGeneric> send_generic(SendPacket packet);
    // FRC_Reset, FRC_Abort (each waited for at most timeout_secs, its outcome ignored), then a
    // second FRC_Reset whose handle is returned. A reply that does not come in time ends the call
    // with Timeout: a controller that stays connected but silent never holds it for good.
    Result<RmiHandleGeneric> send_full_reset(const time_util::BlockingWait& wait = time_util::wait_in_one_piece);

    // The live connection, or Disconnected (logged when the runner has ended).
    RmiConnection* get_connection(std::optional<RmiError>& error);
    // The watching calls: any thread, at any moment, beside any other call (they read only the
    // published status, and never wait). is_connected logs a runner that has ended, as
    // get_connection does, without waiting for standard error.
    bool is_connected() const;
    bool has_connection_errored() const;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> version() const;
    // A connection is held (its runner may have ended): something of this process.
    bool holds_connection() const { return connection_.has_value(); }

    // The runner's counts, while connected.
    std::shared_ptr<RunnerStats> runner_stats() const { return connection_ ? connection_->stats : nullptr; }

    // Test hook: the next instruction written is numbered after `last`.
    void set_sequence_counter(std::uint32_t last);
    // Tests: what holds the lock of the connection's request channel for a while, as a caller
    // kept off the processor inside send would; it may run beside other calls and after a
    // disconnect. Empty without a connection.
    std::function<void(std::chrono::nanoseconds)> channel_holder_for_test() const {
        return connection_ ? connection_->sender.lock_holder_for_test() : nullptr;
    }
    // Ends the connection as dropping the driver does, without waiting: the runner sends
    // FRC_Disconnect, waits a short while for its reply (runner.hpp, kOwnEndWait) and ends by
    // itself; the process's end waits for it (ThreadHandle::stop_at_exit).
    void end_connection();

private:
    // Logs that the runner has ended.
    void log_runner_dead() const;

    RmiDriverConfig config_;
    std::vector<std::uint16_t> option_codes_;  // config_.software_options, as the feature gates take them
    // Before the connection: destroyed after it.
    Published<RmiStatus> status_;
    std::optional<RmiConnection> connection_;
    RmiTelemetry telemetry_;
};

}  // namespace velmora::rmi
