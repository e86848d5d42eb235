// The I/O thread's model of the controller's ten-command motion buffer, built only from the
// sequence numbers and arrival times of received statuses and from the commands sent. It tells
// the thread how many commands the controller is believed to hold, whether the buffer has been
// filled once (primed), which status was answered last, the interpolation period, how many
// statuses were lost and how often the buffer ran dry, and gives each motion send its window.
//
// Plain value, owned by the one I/O thread: no I/O, no lock, no allocation; every operation is
// constant-time arithmetic and may run on the cycle path. The thread reads the public fields
// directly and sets `last_answered` itself when it consumes a status without sending a command.
//
// Typical cycle on the I/O thread:
//   buf.on_status_received(status.seq, steady_clock::now());   // every received status
//   auto c = buf.classify(status.seq);                          // before answering it
//   if (c.kind == StatusClass::Stale) { ...count, skip... }
//   ... send with window buf.runway() ..., then on success:
//   buf.on_command_sent(cmd.seq, cmd.last_command);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora::stmo {

// Motion commands the controller is assumed to buffer.
inline constexpr std::uint8_t BUFFER_CAPACITY = 10;

struct StatusClass {
    enum Kind : std::uint8_t {
        Stale,   // repeats or precedes the last answered number: do not answer
        Resync,  // the 4th stale status in a row: the sequence restarted; answer with gap 0
        Fresh,   // answer; `gap` statuses lay between the last answered one and this one
    };
    Kind kind = Fresh;
    std::uint32_t gap = 0;  // 0..1023; 0 unless Fresh
};

class ControllerBuffer {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    static constexpr Duration kInitialPeriod = std::chrono::milliseconds(8);
    static constexpr Duration kMinPeriod = std::chrono::milliseconds(1);
    static constexpr Duration kMaxPeriod = std::chrono::milliseconds(100);
    // Largest step between consecutive statuses that still gives a period sample and loss count.
    static constexpr std::uint32_t kMaxSampledStep = 16;
    // Largest distance from the last answered number that is still fresh.
    static constexpr std::uint32_t kMaxFreshDistance = 1024;
    // Stale statuses in a row that mean the controller restarted its sequence.
    static constexpr std::uint32_t kStaleBeforeResync = 4;

    // `buffer_size_before_drain` is clamped to 1..10.
    explicit ControllerBuffer(std::uint8_t buffer_size_before_drain);

    // A status numbered `seq` arrived at `now`: updates the period estimate and lost count from
    // the step to the previous status (1..16 numbers: sample and count step - 1 lost; 0 or more
    // than 16: neither, the step counts as 1), then, once primed, lowers `depth` by the step
    // (an underrun when it would go below 0: `underruns` + 1, depth 0).
    void on_status_received(std::uint32_t seq, Instant now);

    // Whether the status numbered `seq` is to be answered (see StatusClass). Moves
    // `stale_count`; on Resync clears `last_answered`.
    StatusClass classify(std::uint32_t seq);

    // A motion command or filler numbered `seq` went out completely: depth + 1 (at most 10),
    // `last_answered` = seq, primed once depth reaches `buffer_size_before_drain`; a command
    // with `last_command` set then resets the model.
    void on_command_sent(std::uint32_t seq, bool last_command);

    // Back to unprimed: depth 0, no last_answered, stale_count 0 (period, last_status, lost and
    // underruns stay).
    void reset();

    // The send window of a motion command: period x depth when primed (zero at depth 0),
    // period x 10 before.
    Duration runway() const;

    struct LastStatus {
        std::uint32_t seq;
        Instant at;
    };

    std::optional<std::uint32_t> last_answered;
    Duration period = kInitialPeriod;
    std::optional<LastStatus> last_status;
    std::uint64_t underruns = 0;
    std::uint64_t lost = 0;
    std::uint32_t stale_count = 0;
    bool primed = false;
    std::uint8_t buffer_size_before_drain;
    std::uint8_t depth = 0;
};

}  // namespace velmora::stmo
