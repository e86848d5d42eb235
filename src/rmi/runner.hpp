// The "fanuc-rmi-runner" I/O thread: owns the runner socket, writes the request lines that the
// book of requests (request_book.hpp) lets out, hands it every reply line, and ends the session
// with FRC_Disconnect. The driver (driver.hpp) does the handshake and hands requests over through
// the runner channel declared here. No Python here.
#pragma once

#include <atomic>
#include <chrono>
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

// What a request is to the runner's book (request_book.hpp); the driver tells it from the packet.
enum class RequestRole : std::uint8_t {
    Command,      // answered at once: goes out as it comes
    Instruction,  // answered once complete: numbered as it goes out, at most buffer_cnt out at once
    Initialize,   // FRC_Initialize: its outcome decides the next instruction's number
    Abort,        // FRC_Abort: ends the instructions it finds
    SessionEnd,   // the session's own FRC_Disconnect (the runner's, never sent through the channel)
    // The book's own (request_book.hpp, never sent through the channel):
    OwnRead,      // the runner's own read (the heartbeat, or the probe after a silence); nobody reads its reply
    Lapsed,       // an FRC_Initialize or FRC_Abort taken as lost: a late reply of it goes to nobody
};

// A message on its way to the runner. A request travels as its record: the runner writes its line
// straight into the outgoing buffer as it goes out (an instruction with the SequenceID it takes
// then), so nothing is rendered or allocated for it on the way.
struct RunnerMessage {
    enum class Kind : std::uint8_t {
        Request,     // a request from send
        Disconnect,  // disconnect's FRC_Disconnect: written before every other line, and the last
        Renumber,    // test hook: the next instruction is numbered after `last_number`
    };
    Kind kind = Kind::Request;
    RequestRole role = RequestRole::Command;
    SendPacket packet;                 // Request: the request (checked by the feature gates)
    const char* expected_name = "";    // wire name of the reply it waits for
    SharedResponseSlot slot;
    RequestEcho echo;                  // a command's: what its reply echoes
    std::uint32_t last_number = 0;     // Renumber only
    // When send took it: a command unanswered timeout_secs from then has lost its reply. The
    // caller's own wait of timeout_secs begins after this, so it ends after this deadline.
    std::chrono::steady_clock::time_point sent{};
};

using RunnerChannel = Channel<RunnerMessage>;
using RmiTelemetry = TelemetrySinkPtr<SendPacket, ResponsePacket>;

// How long the FRC_Disconnect that the runner sends itself, when its owner ends it without
// disconnect (the driver dropped, the interpreter's exit), waits for its reply.
inline constexpr std::chrono::milliseconds kOwnEndWait{500};

// What the runner takes from the driver configuration.
struct RunnerLimits {
    std::size_t buffer_cnt = 8;  // instructions on the wire waiting for completion
    // The configured time-out: how long disconnect's FRC_Disconnect waits for its reply, and a
    // command for its own (request_book.hpp) before its reply counts as lost.
    Duration drain_limit{2, 0};
    // heartbeat_secs: with no byte from the controller for this long the runner sends
    // FRC_GetStatus, and for twice as long it ends the connection.
    std::optional<std::chrono::nanoseconds> heartbeat;
};

// Counts the runner keeps for benchmarks and tests (relaxed atomics; read from any thread).
struct RunnerStats {
    std::atomic<std::uint64_t> polls{0};    // event waits
    std::atomic<std::uint64_t> sends{0};    // send calls on the socket
    std::atomic<std::uint64_t> recvs{0};    // recv calls on the socket
    std::atomic<std::uint64_t> replies{0};  // reply lines read
    std::atomic<std::uint64_t> wakes{0};    // wakes the request path made (the runner was asleep)
    std::atomic<std::uint64_t> probes{0};   // own reads sent after a command waited timeout_secs unanswered
    // Replies that go to nobody, dropped quietly: those of the runner's own reads (heartbeats and
    // probes), and late ones of an FRC_Initialize or FRC_Abort already taken as lost.
    std::atomic<std::uint64_t> own_replies{0};
};

struct RunnerStart {
    std::thread thread;
    SharedWaker waker;
    std::shared_ptr<std::atomic<bool>> errored;
    std::shared_ptr<RunnerStats> stats;
};
// Connects to `addr` within `limits.drain_limit` (the configured time-out), starts the runner
// thread on the connection and waits for it to hand back its waker. Returns the thread and the
// waker, or the error of the connect, spawn or setup. Every wait goes through `wait`.
Result<RunnerStart> start_runner(const net::IpAddress& address, std::uint16_t port, thread_util::ThreadHandle worker,
                                 RunnerChannel::Receiver receiver, RunnerLimits limits,
                                 std::optional<thread_util::ThreadConfig> thread_config, RmiTelemetry telemetry,
                                 const time_util::BlockingWait& wait);

}  // namespace velmora::rmi
