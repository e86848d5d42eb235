// The SNPX HMI runner's watch on a link that carries nothing back (runner.cpp): once the driver
// has started the heartbeat, a one-word read of %R1 goes out whenever nothing has come from the
// controller for the period, and the connection ends once the controller has sent nothing for
// twice the period while a request awaits its reply. TCP keepalive (set when the connection is
// established) cannot see such a link through a gateway that still acknowledges. Owned by the one
// runner thread; nothing here waits or takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "hmi/errors.hpp"
#include "hmi/runner.hpp"

namespace velmora::hmi {

// A bound as a message states it: "10 s", "0.5 s".
std::string seconds_text(std::chrono::nanoseconds d);

class HeartbeatWatch {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // What is due at a moment.
    enum class Step : std::uint8_t {
        Wait,  // nothing yet
        Beat,  // queue a heartbeat read (heartbeat_read) now
        End,   // the controller has been silent too long: end the connection with end_error()
    };

    // From here on (the driver sends the period once connect has completed).
    void start(std::chrono::nanoseconds period) { period_ = period; }

    // The next step, once started on an established connection (`ready`): while the runner
    // `awaiting` the controller (a request to write, or one written and not yet answered) and a
    // read went out since the last bytes came (`heard_at`), the end of the connection, twice the
    // period after those bytes; otherwise the next read, a period after the last bytes came or the
    // last read went out. A read goes out while a request awaits its reply too: a controller that
    // never answers that request answers the read, whose reply passes it, so the request fails
    // alone (Timeout) and the connection goes on.
    std::optional<time_point> due(bool ready, time_point heard_at, bool awaiting) const;

    // The step due at `now`; Beat counts as the read having gone out at `now`.
    Step step(time_point now, bool ready, time_point heard_at, bool awaiting);

    // The error the connection ends with on Step::End.
    HmiError end_error() const;

private:
    std::optional<std::chrono::nanoseconds> period_;  // once started
    time_point beat_at_{};                            // when the last heartbeat read was queued
};

// The heartbeat read: one word of %R1 with sequence number `seq`, encoded, with a slot nobody
// reads; the runner marks it as its own.
RunnerMessage heartbeat_read(std::uint8_t seq);

}  // namespace velmora::hmi
