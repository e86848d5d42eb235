// The Stream Motion I/O thread's side of generated moves (runner.cpp): the new targets and halts
// of the mailbox handed to the generator, the cycle they are planned at and the commands sent
// they start from (history.hpp), and the watch that ends a move whose statuses stopped. Owned by
// the one I/O thread; every call may run on the cycle path (no lock, no allocation).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "stmo/generator.hpp"
#include "stmo/history.hpp"
#include "stmo/move.hpp"
#include "stmo/proto/packets.hpp"

namespace velmora::stmo {

class MoveFeed {
public:
    using Instant = std::chrono::steady_clock::time_point;

    explicit MoveFeed(MoveMailbox& mailbox) : mailbox_(mailbox) {}

    bool active() const { return generator_.active(); }
    // A status has arrived since the stream's start.
    bool status_seen() const { return sent_.status_seen(); }

    // A new stream: a move of the stream before is over (Ended); the next starts from this
    // stream's first status or commands, at the cycle measured anew.
    void new_stream();
    // A status arrived, at `received` (when it reached this host).
    void on_status(const proto::RobotStatusPacket& status, Instant received);

    enum class Next : std::uint8_t {
        None,     // no move runs: the queue answers
        Command,  // `out` holds the move's next command
        Hold,     // a move waits for the cycle to be known: nothing is sent, the stream holds
    };
    // What answers `status`: a new target or halt in the mailbox is taken first. A move that
    // cannot be planned ends (Ended, with an ERROR line). `single`: positions go out in 32 bits.
    Next next(const proto::RobotStatusPacket& status, bool single, proto::MotionCommandPacket& out);

    enum class Sent : std::uint8_t { Generated, Queued, Filler };
    // A command went out: the move's own (its trajectory advances), a queued one (the next move
    // starts from the commands sent, not the last trajectory), or a filler holding the setpoint.
    void on_sent(const proto::MotionCommandPacket& command, bool single, Sent kind);

    // The stream ended (stop, a new start, the controller's end, the thread's end): what runs and
    // what waits in the mailbox ends Ended.
    void end();
    // After every wake: outside a stream that takes commands no move waits (`streaming` false);
    // within one, a move whose statuses stopped for `silence` (none since `last_status`, nor
    // since the move came) ends.
    void watch(bool streaming, std::optional<Instant> last_status, std::chrono::nanoseconds silence);

private:
    void take();

    MoveMailbox& mailbox_;
    MoveGenerator generator_;
    MoveRequest request_;  // taken from the mailbox, handed to the generator
    Instant since_{};      // when the last request was taken
    CycleMeter cycle_;
    SentHistory sent_;
};

}  // namespace velmora::stmo
