// The "fanuc-hmi-runner" I/O thread: owns the TCP socket to the controller's SNPX service, writes
// the requests the driver queues, cuts the received byte stream into frames, decodes them and
// fills the response slot of the request whose 8-bit sequence key each reply carries. The
// controller answers a connection's requests in the order they were sent: a key stays with its
// request until a frame with it arrives, also after the request was retired unanswered, or until
// the reply to a later request shows that its own will never come. So a reply only ever reaches
// the request it answers, a late one is dropped, and one out of that order ends the connection.
// A controller that stops answering leaves no key for another once 256 requests hold them all:
// when it has sent nothing for a while since, the connection ends, so that a new one can start
// afresh. One that still answers, however late, frees a key with each reply and keeps it.
// The driver side is driver.hpp; the frame codec is proto/wire.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kit/channel.hpp"
#include "hmi/errors.hpp"
#include "hmi/hmi_handle.hpp"
#include "hmi/proto/wire.hpp"
#include "kit/poller.hpp"
#include "kit/response.hpp"
#include "kit/slot.hpp"
#include "kit/ip_addr.hpp"
#include "kit/thread_util.hpp"

namespace velmora::hmi {

inline constexpr const char* kRunnerTarget = "velmora::hmi::runner";
inline constexpr const char* kRunnerThreadName = "fanuc-hmi-runner";

using IpAddress = net::IpAddress;
using HmiTelemetry = TelemetrySinkPtr<proto::Message, proto::Message>;

// What the driver sends to the runner: a request (encoded frame, its message for the telemetry
// hook, the caller's slot, the 8-bit key it was built with and what its reply may look like),
// Stop, or the start of the heartbeat (`heartbeat` set: its period). The runner writes the request under the first key from `key` on that no written request
// still holds (awaiting its reply, or retired with neither its reply nor a later request's yet
// come), rewriting the frame's sequence fields when that is another key.
struct RunnerMessage {
    bool stop = false;
    std::string bytes;
    proto::Message message;
    SharedResponseSlot slot;
    std::uint8_t key = 0;
    proto::ReplyRule rule;
    // False for the handshake's own frames: connect bounds their wait, and a connection whose
    // handshake failed takes no further request, so they are never retired.
    bool retire = true;
    std::optional<std::chrono::nanoseconds> heartbeat;

    bool is_request() const { return !stop && !heartbeat; }
};
using RunnerChannel = Channel<RunnerMessage>;

// Counters the runner keeps for tests and diagnostics (relaxed atomics, read from any thread).
struct RunnerStats {
    std::atomic<std::uint64_t> frames_sent{0};      // requests written completely
    std::atomic<std::uint64_t> frames_received{0};  // frames decoded
    std::atomic<std::uint64_t> unmatched{0};        // received frames whose key had no waiting request
    std::atomic<std::uint64_t> key_waits{0};        // times the write queue waited because every key was held
    std::atomic<std::uint64_t> rekeyed{0};          // requests written under another key than they were built with
    std::atomic<std::uint64_t> retired{0};          // requests retired without a reply
    std::atomic<std::uint64_t> passed{0};           // requests in flight failed: a later one was answered first
    std::atomic<std::uint64_t> unsent{0};           // requests failed unsent within the retirement bound
    std::atomic<std::uint64_t> late{0};             // replies that came after their request was retired (dropped)
    std::atomic<std::uint64_t> write_calls{0};      // sendmsg calls that wrote bytes
    std::atomic<std::uint64_t> heartbeats{0};       // heartbeat reads queued
};

struct RunnerStart {
    std::thread thread;
    SharedWaker waker;
    std::shared_ptr<std::atomic<bool>> errored;
    // Set by a sender that triggered the waker, cleared by the runner before it drains the
    // channel: senders skip the wake while one is already on its way.
    std::shared_ptr<std::atomic<bool>> wake_pending;
    // The error the runner ended with (NotConnected for a clean end), once it has ended.
    std::shared_ptr<OnceSlot<HmiError>> ended;
    std::shared_ptr<RunnerStats> stats;
};

// Opens a non-blocking connection to addr:port, starts the runner thread and waits until it has
// handed back its waker. The connection completes in the background; requests queued before
// then are written once the socket is writable. A written request unanswered after
// `retire_after` is retired (its key stays out of use until its reply or a later one comes), and
// a request still unsent that long after it was queued fails unsent; with every key held and
// nothing received for twice that long since the last was taken, or a frame still partly written
// that long after its first bytes went out, the connection ends. Once the heartbeat has started
// (a RunnerMessage with `heartbeat`), a read of one register (%R1) numbered from `seq` goes out
// whenever nothing has come from the controller for the period (nor has a read gone out in it),
// also while a request awaits its reply, whose loss the read's reply then shows; and the
// connection ends (GivenUp) once the controller has sent nothing for twice the period while a
// request awaits its reply, or waits to go out. A connection that ends with
// requests outstanding is reset, so nothing still queued for the controller reaches it. Errors: the
// socket's own (HmiError::os_errno), that of the thread's set-up (its event queue or waker: the
// same form), or Io "receiving on a closed channel" when the thread ended during its start-up
// without one.
Result<RunnerStart> start_runner(const IpAddress& addr, std::uint16_t port, thread_util::ThreadHandle worker,
                                 RunnerChannel::Receiver receiver, std::optional<thread_util::ThreadConfig> config,
                                 HmiTelemetry telemetry, std::shared_ptr<std::atomic<std::uint8_t>> seq,
                                 std::chrono::nanoseconds retire_after = kRetireAfter);

}  // namespace velmora::hmi
