// Where a connection's stream stands between start and stop, as the I/O thread sees it. One
// value says what a status gets (a command, the stop, nothing) and whether the controller is
// owed a stop when the thread ends; the table below is the only place that moves it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::stmo {

enum class StreamState : std::uint8_t {
    Idle,           // no start yet on this connection
    Starting,       // a start waits for its version answer; no stream of this driver's runs
    StartAnswered,  // as Starting, and the controller answered the version request
    Streaming,      // start took its version answer; no stop since
    Restarting,     // a start waits while the stream runs on
    Stopping,       // a stop is wanted and has not gone out: a start gave up before the
                    // controller answered, or the stop's send failed
    StopDue,        // the stop goes out at the thread's next chance to send
    Stopped,        // the stop went out
};

enum class StreamEvent : std::uint8_t {
    Start,        // the start and version packets went out
    Taken,        // start took its version answer
    GaveUp,       // start ended without one (time-out or interrupt)
    Answered,     // a version answer came that a waiting start gets
    StrayAnswer,  // a version answer no start waits for
    StopSent,     // a stop packet went out
    StopFailed,   // a stop packet's send failed
};
inline constexpr std::size_t kStreamEvents = static_cast<std::size_t>(StreamEvent::StopFailed) + 1;

enum class StatusGets : std::uint8_t { Nothing, Command, Stop };

struct StreamRow {
    StatusGets status;                           // what a status is answered with
    bool stop_at_exit;                           // the thread's end sends the stop
    std::array<StreamState, kStreamEvents> next;  // by StreamEvent
};

namespace stream_table {
using enum StreamState;
using enum StatusGets;
// A start made while the stream runs leaves it running, whatever that start comes to. A start
// made while none runs answers nothing until it took its answer; if it gives up, the controller
// gets the stop: at once when it answered the version request, else with its next status or
// version answer. A stop before the first start goes out and changes nothing: no stream of this
// connection's can run yet.
// clang-format off
inline constexpr std::array<StreamRow, 8> kRows{{
    //                     status   exit   Start          Taken       GaveUp      Answered       StrayAnswer    StopSent  StopFailed
    /* Idle          */ {Nothing, false, {Starting,      Idle,       Idle,       Idle,          Idle,          Idle,     Idle}},
    /* Starting      */ {Nothing, true,  {Starting,      Streaming,  Stopping,   StartAnswered, StartAnswered, Stopped,  Stopping}},
    /* StartAnswered */ {Nothing, true,  {StartAnswered, Streaming,  StopDue,    StartAnswered, StartAnswered, Stopped,  Stopping}},
    /* Streaming     */ {Command, true,  {Restarting,    Streaming,  Streaming,  Streaming,     Streaming,     Stopped,  Stopping}},
    /* Restarting    */ {Command, true,  {Restarting,    Streaming,  Streaming,  Restarting,    Restarting,    Stopped,  Stopping}},
    /* Stopping      */ {Stop,    true,  {Starting,      Stopping,   Stopping,   Stopping,      StopDue,       Stopped,  Stopping}},
    /* StopDue       */ {Stop,    true,  {Starting,      StopDue,    StopDue,    StopDue,       StopDue,       Stopped,  Stopping}},
    /* Stopped       */ {Stop,    false, {Starting,      Stopped,    Stopped,    Stopped,       StopDue,       Stopped,  Stopping}},
}};
// clang-format on
static_assert(kRows.size() == static_cast<std::size_t>(Stopped) + 1, "one row per state, in their order");
}  // namespace stream_table

constexpr const StreamRow& stream_row(StreamState s) { return stream_table::kRows[static_cast<std::size_t>(s)]; }

constexpr StreamState stream_next(StreamState s, StreamEvent e) {
    return stream_row(s).next[static_cast<std::size_t>(e)];
}

}  // namespace velmora::stmo
