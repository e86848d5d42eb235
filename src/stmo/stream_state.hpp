// Where a connection's stream stands between start and stop, as the I/O thread sees it. One
// value says what a status gets (a command, the stop, nothing), whether motion commands are
// queued, and whether the controller is owed a stop when the thread ends; the table below is the
// only place that moves it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "stmo/errors.hpp"

namespace velmora::stmo {

// A start finds the stream running when a status reached this host within this many
// interpolation periods, and at least kStreamingFloor, before the start was asked for.
inline constexpr int kStreamingPeriods = 3;
inline constexpr std::chrono::milliseconds kStreamingFloor{100};

enum class StreamState : std::uint8_t {
    Idle,        // no start yet on this connection
    Starting,    // a start waits for its version answer; no stream of this driver's runs
    Streaming,   // start took its version answer; no stop since
    Restarting,  // a start waits while the stream runs on: the controller streamed to it
    Stopping,    // the stop's send failed: it goes out again with the next status
    StopDue,     // the stop goes out at the thread's next chance to send
    Stopped,     // the stop went out
    Ended,       // the controller ended the stream (errors.hpp's StreamEndSign): it got the stop, and
                 // motion waits for the next start
    Discarding,  // a start that drops stale motion: no status is answered, and every motion command
                 // and move handed over is dropped, until the first status of the new stream (after
                 // the start's answer) that is ready for commands
};

enum class StreamEvent : std::uint8_t {
    Start,           // the start and version packets went out; no status reached this host
                     // lately (none within the bound above before the start was asked for)
    StartStreaming,  // the same while the controller streams: a status came within that bound
    Taken,           // start took its version answer
    GaveUp,          // start ended without one (time-out, interrupt): it raises once the stop is out
    StrayAnswer,     // a version answer no start waits for
    StopSent,        // a stop packet went out
    StopFailed,      // a stop packet's send failed
    ControllerEnded,  // the controller ended the stream that runs (a sign of errors.hpp's StreamEndSign)
    StartDiscarding,  // the start and version packets went out for a start that drops stale motion (its
                      // queue and held setpoint were dropped first), whether or not the controller streams
    Ready,            // a status of the stream the last start's answer began, with the ready bit
};
inline constexpr std::size_t kStreamEvents = static_cast<std::size_t>(StreamEvent::Ready) + 1;

enum class StatusGets : std::uint8_t { Nothing, Command, Stop };
// What becomes of a motion command handed over: queued (for this stream, or the next start's),
// refused (its batch ends at once, with the sign the stream ended by), or dropped (its batch ends
// Discarded, as discard_queue ends it; a move ends Ended).
enum class MotionGets : std::uint8_t { Queued, Refused, Dropped };

struct StreamRow {
    StatusGets status;                           // what a status is answered with
    MotionGets motion;                           // what a motion command is
    bool stop_at_exit;                           // the thread's end sends the stop
    bool start_waits;                            // a start may wait for its answer (sent after its start
                                                 // packet); Discarding keeps it once the answer came
    std::array<StreamState, kStreamEvents> next;  // by StreamEvent
};

namespace stream_table {
using enum StreamState;
using enum StatusGets;
using enum MotionGets;
// A start's answer is the controller's version answer, or, from a controller that speaks only
// version 1 (which knows no version request), its first status after the start packet.
// A start either takes its answer and the stream runs, or gives up and the controller gets the
// stop at once, whatever ran before. While it waits, a stream that ran and that the controller
// still streams to keeps its commands, so that a start that succeeds never halts it; any other
// start answers nothing until it took its answer. A stop before the first start goes out and
// changes nothing: no stream of this connection's can run yet.
// A start that drops stale motion (StartDiscarding) answers nothing, also on a stream that runs,
// and drops every motion command until the first ready status of the stream its answer began:
// nothing handed over before that status reached this host goes out.
// The controller ends a stream that runs by itself (an alarm, an emergency stop): its queue is
// dropped, it gets the stop, and until the next start every status gets the stop again and no
// motion command is queued, the program's stop included. Ended while a start waits on it, that
// start waits on as any other (the controller may stream again on its start packet).
// clang-format off
inline constexpr std::array<StreamRow, 9> kRows{{
    //                  status   motion   exit   waits  Start     StartStreaming Taken       GaveUp   StrayAnswer  StopSent StopFailed ControllerEnded StartDiscarding Ready
    /* Idle       */ {Nothing, Queued,  false, false, {Starting, Starting,      Idle,       StopDue, Idle,        Idle,    Idle,      Idle,       Discarding, Idle}},
    /* Starting   */ {Nothing, Queued,  true,  true,  {Starting, Starting,      Streaming,  StopDue, Starting,    Stopped, Stopping,  Starting,   Discarding, Starting}},
    /* Streaming  */ {Command, Queued,  true,  false, {Starting, Restarting,    Streaming,  StopDue, Streaming,   Stopped, Stopping,  Ended,      Discarding, Streaming}},
    /* Restarting */ {Command, Queued,  true,  true,  {Starting, Restarting,    Streaming,  StopDue, Restarting,  Stopped, Stopping,  Starting,   Discarding, Restarting}},
    /* Stopping   */ {Stop,    Queued,  true,  false, {Starting, Starting,      Stopping,   StopDue, StopDue,     Stopped, Stopping,  Stopping,   Discarding, Stopping}},
    /* StopDue    */ {Stop,    Queued,  true,  false, {Starting, Starting,      StopDue,    StopDue, StopDue,     Stopped, Stopping,  StopDue,    Discarding, StopDue}},
    /* Stopped    */ {Stop,    Queued,  false, false, {Starting, Starting,      Stopped,    StopDue, StopDue,     Stopped, Stopping,  Stopped,    Discarding, Stopped}},
    /* Ended      */ {Stop,    Refused, true,  false, {Starting, Starting,      Ended,      StopDue, Ended,       Ended,   Ended,     Ended,      Discarding, Ended}},
    /* Discarding */ {Nothing, Dropped, true,  true,  {Starting, Starting,      Discarding, StopDue, Discarding,  Stopped, Stopping,  Discarding, Discarding, Streaming}},
}};
// clang-format on
static_assert(kRows.size() == static_cast<std::size_t>(Discarding) + 1, "one row per state, in their order");
}  // namespace stream_table

constexpr const StreamRow& stream_row(StreamState s) { return stream_table::kRows[static_cast<std::size_t>(s)]; }

constexpr StreamState stream_next(StreamState s, StreamEvent e) {
    return stream_row(s).next[static_cast<std::size_t>(e)];
}

// How recent a status must be for a start to find the controller streaming, at an interpolation
// period of `period`.
constexpr std::chrono::nanoseconds streaming_bound(std::chrono::nanoseconds period) {
    return std::max<std::chrono::nanoseconds>(kStreamingPeriods * period, kStreamingFloor);
}

// The event of a start asked for at `asked`, when the last status reached this host at
// `last_status` (none: no status yet on this connection) and a status within `bound` counts.
template <typename Instant>
constexpr StreamEvent start_event(std::optional<Instant> last_status, Instant asked, std::chrono::nanoseconds bound) {
    return last_status && *last_status + bound >= asked ? StreamEvent::StartStreaming : StreamEvent::Start;
}

// Watches the statuses of the stream that runs for the signs that the controller ended it
// (errors.hpp's StreamEndSign): a ready bit that drops after it was set, a system-ready bit that
// drops with it, statuses that stop for the silence bound. Only a status newer than the last one
// judged (by its sequence number, with wrap-around) is judged: one that was overtaken on the way,
// or came twice, tells nothing of the stream now. A run of kRestartRun older ones in a row is a
// numbering the controller started again: judged from then on. A single status without the ready
// bit ends the stream: a controller clears that bit when it stops taking commands, and sets it
// again only for the stream a new start begins. A sign is kept until taken. Cycle path: a few
// compares.
class EndWatch {
public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr std::uint32_t kRestartRun = 4;

    // A status of the stream that runs, numbered `seq`, with its status bits, reaching this host at
    // `received`.
    void on_status(std::uint32_t seq, std::uint8_t bits, Instant received, std::chrono::nanoseconds silence) {
        if (last_seq_ && static_cast<std::int32_t>(seq - *last_seq_) <= 0 && ++older_run_ < kRestartRun) return;
        older_run_ = 0;
        last_seq_ = seq;
        if (last_status_ && received - *last_status_ > silence) note(StreamEndSign::StatusesStopped);
        last_status_ = std::max(received, last_status_.value_or(received));
        const bool ready = (bits & 0x01) != 0, system_ready = (bits & 0x04) != 0;
        if (ready_ && !ready) note(system_ready_ && !system_ready ? StreamEndSign::SystemReadyDropped
                                                                  : StreamEndSign::ReadyDropped);
        ready_ = ready_ || ready;
        system_ready_ = system_ready_ || system_ready;
    }
    // No status judged since `silence` before `now`, once one was.
    void check_silence(Instant now, std::chrono::nanoseconds silence) {
        if (last_status_ && now - *last_status_ > silence) note(StreamEndSign::StatusesStopped);
    }
    // A status of this stream came (so the silence is watched).
    bool watching() const { return last_status_.has_value(); }
    bool pending() const { return sign_.has_value(); }
    // The sign seen, and the watch starts again.
    std::optional<StreamEndSign> take() {
        auto sign = sign_;
        *this = EndWatch{};
        return sign;
    }
    // A new stream (or a sign no longer meant for a stream that runs): nothing seen yet.
    void reset() { *this = EndWatch{}; }

private:
    void note(StreamEndSign sign) {
        if (!sign_) sign_ = sign;
    }
    bool ready_ = false;         // a status had the ready bit
    bool system_ready_ = false;  // a status had the system-ready bit
    std::optional<std::uint32_t> last_seq_;  // the last status judged
    std::uint32_t older_run_ = 0;            // statuses in a row not newer than it
    std::optional<Instant> last_status_;
    std::optional<StreamEndSign> sign_;
};

}  // namespace velmora::stmo
