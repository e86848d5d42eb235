// The controller buffer model (buffer.hpp).
#include "stmo/buffer.hpp"

#include <algorithm>

namespace velmora::stmo {

// The size is clamped: 0 gives 1 and 12 gives BUFFER_CAPACITY.
ControllerBuffer::ControllerBuffer(std::uint8_t size)
    : buffer_size_before_drain(std::clamp<std::uint8_t>(size, 1, BUFFER_CAPACITY)) {}

void ControllerBuffer::on_status_received(std::uint32_t seq, Instant now) {
    if (!last_status) {
        last_status = LastStatus{seq, now};
        return;
    }
    // Unsigned wrap keeps steps across the top right: seq 2 after 0xFFFFFFFF gives d = 3.
    const std::uint32_t d = seq - last_status->seq;  // wrapping
    std::uint32_t k = 1;
    if (d >= 1 && d <= kMaxSampledStep) {
        Duration elapsed = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(now - last_status->at));
        // Spreads the elapsed time over the step: 24ms across d = 3 gives an 8ms sample.
        Duration sample = std::clamp(elapsed / d, kMinPeriod, kMaxPeriod);
        // Moving average that gives the new sample one eighth weight: with period 8ms and sample
        // 16ms, (16 + 56) / 8 = 9ms.
        period = Duration((sample.count() + 7 * period.count()) / 8);
        lost += d - 1;
        k = d;
    }
    last_status = LastStatus{seq, now};
    if (primed) {
        // Each status taken as received drains k commands; an unprimed buffer is not drained.
        if (depth >= k) {
            depth = static_cast<std::uint8_t>(depth - k);
        } else {
            underruns += 1;
            depth = 0;
        }
    }
}

StatusClass ControllerBuffer::classify(std::uint32_t seq) {
    if (!last_answered) {
        stale_count = 0;
        return {StatusClass::Fresh, 0};
    }
    const std::uint32_t d = seq - *last_answered;  // wrapping
    // A repeat gives d = 0; an older number wraps to a huge d, over kMaxFreshDistance.
    if (d == 0 || d > kMaxFreshDistance) {
        stale_count += 1;
        if (stale_count < kStaleBeforeResync) return {StatusClass::Stale, 0};
        stale_count = 0;
        last_answered.reset();
        return {StatusClass::Resync, 0};
    }
    stale_count = 0;
    // Example: last answered 100 and seq 105 give gap 4.
    return {StatusClass::Fresh, d - 1};
}

void ControllerBuffer::on_command_sent(std::uint32_t seq, bool last_command) {
    // Computed in int, so depth + 1 cannot wrap the uint8_t before the cap.
    depth = static_cast<std::uint8_t>(std::min<int>(depth + 1, BUFFER_CAPACITY));
    last_answered = seq;
    // Once primed, the flag stays set until reset.
    if (!primed && depth >= buffer_size_before_drain) primed = true;
    if (last_command) reset();
}

void ControllerBuffer::reset() {
    depth = 0;
    primed = false;
    last_answered.reset();
    stale_count = 0;
}

ControllerBuffer::Duration ControllerBuffer::runway() const {
    return period * (primed ? depth : BUFFER_CAPACITY);
}

}  // namespace velmora::stmo
