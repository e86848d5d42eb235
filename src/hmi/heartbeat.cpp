// The SNPX HMI runner's heartbeat (heartbeat.hpp).
#include "hmi/heartbeat.hpp"

#include <algorithm>
#include <cstdio>

namespace velmora::hmi {

std::string seconds_text(std::chrono::nanoseconds d) {
    char text[32];
    // %g drops trailing zeros: ten seconds prints "10 s" and half a second prints "0.5 s".
    std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(d).count());
    return text;
}

std::optional<HeartbeatWatch::time_point> HeartbeatWatch::due(bool ready, time_point heard_at, bool awaiting) const {
    if (!period_ || !ready) return std::nullopt;
    // Awaiting, and with a read out since the last bytes, the due time is the end deadline: with
    // bytes heard at 0 and a period of 5 s, it is 10 s.
    if (awaiting && beat_at_ >= heard_at) return heard_at + 2 * *period_;
    // With bytes heard at 0, a beat at 3 and a period of 5 s, the next read is due at 8.
    return std::max(heard_at, beat_at_) + *period_;
}

HeartbeatWatch::Step HeartbeatWatch::step(time_point now, bool ready, time_point heard_at, bool awaiting) {
    const auto when = due(ready, heard_at, awaiting);
    if (!when || now < *when) return Step::Wait;
    // The connection ends once silence has lasted twice the period, whichever branch set the due
    // time.
    if (awaiting && now - heard_at >= 2 * *period_) return Step::End;
    // Recording the beat moves the next due time, while awaiting, to the end deadline.
    beat_at_ = now;
    return Step::Beat;
}

HmiError HeartbeatWatch::end_error() const {
    // Reads zero if never started.
    const auto twice = 2 * period_.value_or(std::chrono::nanoseconds{0});
    return HmiError::given_up("the controller sent nothing for " + seconds_text(twice) +
                              " (twice heartbeat_secs) while a request awaited its reply: connection given up");
}

RunnerMessage heartbeat_read(std::uint8_t seq) {
    RunnerMessage m;
    // Register offset 0, one word: %R1, whose reply carries 2 data bytes.
    m.message = proto::read_request(seq, proto::SegmentSelector::Registers, 0, 1);
    m.message.encode(m.bytes);
    m.slot = make_slot<ResponseOrError>();
    m.key = seq;
    m.rule = proto::ReplyRule{.data_len = 2};
    return m;
}

}  // namespace velmora::hmi
