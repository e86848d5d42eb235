// The "fanuc-rmi-runner" I/O thread: owns the runner socket, writes queued request lines within
// the in-flight bound, matches reply lines to requests first in, first out, and fills each
// request's slot. The driver (driver.hpp) does the handshake and hands requests over through the
// runner channel declared here. No Python here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kit/channel.hpp"
#include "kit/ip_addr.hpp"
#include "kit/poller.hpp"
#include "kit/response.hpp"
#include "kit/thread_util.hpp"
#include "kit/time_util.hpp"
#include "rmi/packet.hpp"
#include "rmi/rmi_handle.hpp"

namespace velmora::rmi {

// Runner log lines carry the driver's target: users filter the whole connection by one name.
inline constexpr const char* kRunnerTarget = "velmora::rmi::driver";

// A request on its way to the runner.
struct RunnerMessage {
    std::string bytes;                  // the line, "\r\n" included
    std::optional<SendPacket> packet;   // copy of the request for the telemetry hook
    const char* expected_name = "";     // wire name of the reply it waits for
    SharedResponseSlot slot;
    std::uint32_t sequence = 0;
    bool raw = false;        // a prepared line (FRC_Disconnect): the runner ends once it is written
    bool to_front = false;   // raw only: before every other pending line
};

using RunnerChannel = Channel<RunnerMessage>;
using RmiTelemetry = TelemetrySinkPtr<SendPacket, ResponsePacket>;

// What the runner takes from the driver configuration.
struct RunnerLimits {
    std::size_t buffer_cnt = 8;  // requests on the wire without a reply
    Duration drain_limit{2, 0};  // how long a queued FRC_Disconnect waits for its reply
};

// Connects to `addr` within `limits.drain_limit` (the configured time-out), starts the runner
// thread on the connection and waits for it to hand back its waker. Returns the thread and the
// waker, or the error of the connect, spawn or setup. Every wait goes through `wait`.
// Counts the runner keeps for benchmarks and tests (relaxed atomics; read from any thread).
struct RunnerStats {
    std::atomic<std::uint64_t> polls{0};    // event waits
    std::atomic<std::uint64_t> sends{0};    // send calls on the socket
    std::atomic<std::uint64_t> recvs{0};    // recv calls on the socket
    std::atomic<std::uint64_t> replies{0};  // reply lines matched to a request
    std::atomic<std::uint64_t> wakes{0};    // wakes the request path made (the runner was asleep)
};

struct RunnerStart {
    std::thread thread;
    SharedWaker waker;
    std::shared_ptr<std::atomic<bool>> errored;
    std::shared_ptr<RunnerStats> stats;
};
Result<RunnerStart> start_runner(const net::IpAddress& address, std::uint16_t port, thread_util::ThreadHandle worker,
                                 RunnerChannel::Receiver receiver, RunnerLimits limits,
                                 std::optional<thread_util::ThreadConfig> thread_config, RmiTelemetry telemetry,
                                 const time_util::BlockingWait& wait);

}  // namespace velmora::rmi
