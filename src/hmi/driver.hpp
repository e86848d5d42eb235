// The SNPX HMI driver: connection life cycle (three-step handshake on port 60008), the request
// path every read, write and text command goes through, and the port reads and writes. No
// Python here; the Python class HmiDriver is driver_py.cpp, the I/O thread runner.hpp.
//
// Requests for other code (the ASG variables) go through these calls:
//   read_registers(index, count)  -> HmiHandle<std::vector<int16_t>>: a register read; take its
//                                    `generic` handle and wrap it with your own Python converter
//                                    and context pair (make_py_handle in hmi_handle_py.hpp).
//   write_registers(index, words) -> HmiHandle<Unit>: a register write.
//   write_command(text)           -> HmiHandle<Unit>: a text command on the Command port; wait on
//                                    it with wait_handle (or HmiHandle::wait_timeout).
// None of them blocks; each takes one sequence number once its arguments have passed the checks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hmi/errors.hpp"
#include "hmi/hmi_handle.hpp"
#include "hmi/proto/ports.hpp"
#include "hmi/proto/wire.hpp"
#include "hmi/runner.hpp"
#include "kit/published.hpp"
#include "kit/thread_util.hpp"

namespace velmora::hmi {

inline constexpr const char* kDriverTarget = "velmora::hmi";
inline constexpr std::uint16_t kHmiPort = 60008;

struct HmiConnection {
    thread_util::ThreadHandle thread_handle;  // owner copy; holds the runner's waker
    RunnerChannel::Sender sender;
    std::shared_ptr<std::atomic<bool>> wake_pending;  // see RunnerStart
    std::shared_ptr<OnceSlot<HmiError>> ended;        // see RunnerStart
    std::shared_ptr<RunnerStats> stats;
};

// What the watching calls report of the current connection (published: any thread reads it,
// beside any other call). Replaced by connect and disconnect.
struct HmiStatus {
    thread_util::ThreadHandle::Watch thread;
    std::shared_ptr<const std::atomic<bool>> errored;
    bool handshake_done = false;
};

// How connect waits on a handshake reply. The Python layer passes one that releases the
// interpreter in short slices and lets Ctrl-C through; the default blocks plainly.
using WaitFn = std::function<Result<proto::Message>(const HmiHandleGeneric&, std::chrono::nanoseconds)>;
// What connect runs after the handshake, before the connection counts as connected, with the time
// left of its budget; an error ends connect with it (the connection stays held, as after a failed
// handshake).
using AfterHandshake = std::function<Result<Unit>(std::chrono::nanoseconds)>;

// A port read on its way: the handle and the context pair its converter needs (bit ports: the
// first point's bit in the reply's first byte and the count; word ports: the point and count).
struct PortRead {
    HmiHandleGeneric handle;
    std::uint16_t first = 0;
    std::uint16_t second = 0;
};

class HmiDriver {
public:
    explicit HmiDriver(IpAddress addr) : addr_(addr) {}
    // Stops and joins a runner still running; returns promptly even when requests are unanswered
    // (they fail with NotConnected).
    ~HmiDriver();
    HmiDriver(const HmiDriver&) = delete;
    HmiDriver& operator=(const HmiDriver&) = delete;

    const IpAddress& addr() const { return addr_; }

    // Starts the runner and runs the handshake (INIT, magic frame, then "CLRASG" unless
    // `clear_assignments` is false: that command empties the controller's one assignment table,
    // every other SNPX client's assignments too) within timeout_secs,
    // then `after_handshake` (the ASG registrations made again) with the time left, before the
    // connection counts as connected. A healthy connection makes it a no-op; a connection whose
    // handshake failed or whose runner ended is released first and connected anew. Once the
    // runner is started the connection is kept whatever the handshake gives, so disconnect always
    // works. With `heartbeat`, the runner reads one register whenever nothing has come from the
    // controller for that long, and ends the connection once the controller has sent nothing for
    // twice that long while a request awaits its reply (start_runner).
    Result<Unit> connect(double timeout_secs, std::optional<thread_util::ThreadConfig> thread_config,
                         const WaitFn& wait = {}, std::optional<std::chrono::nanoseconds> heartbeat = {},
                         const AfterHandshake& after_handshake = {}, bool clear_assignments = true);
    // Stops the runner (outstanding requests fail with NotConnected) and joins it. In a forked
    // child a connection the parent made is let go instead, nothing of it ended (fork.hpp).
    Result<Unit> disconnect();
    // Drops the connection without stopping, waking or joining anything of it (the parent's, in
    // a forked child, whose calls on it the Python layer refuses until then).
    void let_go();
    // The watching calls: any thread, at any moment, beside any other call (they read only the
    // published status, and never wait).
    // True once the handshake has completed and while the runner runs.
    bool is_connected() const;
    bool has_connection_errored() const;
    // A connection is held (its handshake may have failed, its runner ended): something of this
    // process.
    bool holds_connection() const { return connection_.has_value(); }

    // Queues an encoded request for the runner; the message's seq1 is its key, `rule` what its
    // reply may look like. NotConnected until the handshake has completed.
    Result<HmiHandleGeneric> send_message(proto::Message message, proto::ReplyRule rule = {});
    // The next 8-bit sequence number (wraps from 255 to 0).
    std::uint8_t next_seq() { return seq_->fetch_add(1, std::memory_order_relaxed); }

    // Reads `count` points from `index` of a readable port. InvalidIntSize (raised as ValueError
    // "out of range integral type conversion attempted") for an index, count, address or bit span
    // beyond 16 bits, or more words than one reply frame carries (32767); ZeroIndex for index 0
    // on a 1-based port.
    Result<PortRead> read_port(const proto::PortInfo& port, std::uint64_t index, std::uint64_t count);
    // Register read: 1-based index, any count (0 included); context (index - 1, count).
    Result<HmiHandle<std::vector<std::int16_t>>> read_registers(std::uint64_t index, std::uint64_t count);

    // Port writes (no writable check here). Errors as read_port, plus InvalidIntSize for a count
    // or payload beyond 16 bits.
    Result<HmiHandle<Unit>> write_bits(const proto::PortInfo& port, std::uint64_t index, std::span<const bool> values);
    Result<HmiHandle<Unit>> write_words(const proto::PortInfo& port, std::uint64_t index,
                                        std::span<const std::int16_t> values);
    Result<HmiHandle<Unit>> write_text(const proto::PortInfo& port, std::uint64_t index,
                                       std::span<const std::string> values);
    Result<HmiHandle<Unit>> write_registers(std::uint64_t index, std::span<const std::int16_t> values);
    Result<HmiHandle<Unit>> write_command(std::string text);

    // The current connection's runner counters (nullptr without a connection).
    const RunnerStats* runner_stats() const { return connection_ ? connection_->stats.get() : nullptr; }

    // Test hooks. The retirement bound applies from the next connect on.
    void set_sequence_counter(std::uint8_t v) { seq_->store(v, std::memory_order_relaxed); }
    void set_retire_after(std::chrono::nanoseconds v) { retire_after_ = v; }
    // What holds the lock of the connection's request channel for a while, as a caller kept off
    // the processor inside a call would; it may run beside other calls and after a disconnect.
    // Empty without a connection.
    std::function<void(std::chrono::nanoseconds)> channel_holder_for_test() const {
        return connection_ ? connection_->sender.lock_holder_for_test() : nullptr;
    }

private:
    // The live connection whose handshake has completed (or is running: its own frames), or
    // NotConnected (logged when the runner has ended).
    HmiConnection* get_connection();
    // Sends Stop, wakes and joins the runner.
    static void release(HmiConnection& conn);
    Result<Unit> handshake(std::chrono::nanoseconds budget, const WaitFn& wait, bool clear_assignments);
    Result<HmiHandle<Unit>> send_write(const proto::PortInfo& port, std::uint64_t index, std::size_t count,
                                       const proto::Payload& payload, std::uint16_t address, const std::string& values);
    std::optional<HmiError> check_write(const proto::PortInfo& port, std::uint64_t index, std::size_t count,
                                        std::size_t payload_len, std::uint16_t& address);

    // Publishes the status of the current connection (none without one).
    void publish_status(std::shared_ptr<const std::atomic<bool>> errored, bool handshake_done);

    IpAddress addr_;
    // Before the connection: destroyed after it.
    Published<HmiStatus> status_;
    std::optional<HmiConnection> connection_;
    // Shared with the runner, which numbers its heartbeat reads from it.
    std::shared_ptr<std::atomic<std::uint8_t>> seq_ = std::make_shared<std::atomic<std::uint8_t>>(0);
    HmiTelemetry telemetry_;
    std::chrono::nanoseconds retire_after_ = kRetireAfter;
    bool handshaking_ = false;  // connect's handshake frames are on their way
};

}  // namespace velmora::hmi
