// What the Stream Motion I/O thread remembers of a stream for its generated moves: the cycle the
// moves are planned at, measured from the statuses' arrival times (CycleMeter), and the commands
// sent, from which a move takes its start (SentHistory). Plain values owned by the one I/O thread
// (runner.cpp); the generator is generator.hpp, the test entry points internal_py.cpp.
//
// Every operation runs on the cycle path: fixed-size members, no allocation, no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "stmo/generator.hpp"
#include "stmo/proto/packets.hpp"

namespace velmora::stmo {

// The cycle a stream's moves are planned at. Taken at the stream's first move and kept for the
// stream (a controller's cycle does not change while it streams, and a trajectory that took over
// from one sampled at another cycle would step): the median, over the last kSamples statuses, of
// the time from each to the kSpan-th before it per cycle counted, rounded down to one of the
// controllers' interpolation periods (a shorter one is safe: the moves come out slower). Spans of
// several statuses read statuses that come unevenly (a late one, then the next at once) at their
// cycle, where single intervals are nearly zero or twice it; their median passes over a status
// that came late. A value up to kTolerance above a period still counts as it.
class CycleMeter {
public:
    using Instant = std::chrono::steady_clock::time_point;

    static constexpr std::size_t kSamples = 16;  // statuses timed after the first, at least
    static constexpr std::size_t kSpan = 4;
    static constexpr double kTolerance = 1.25;
    static constexpr std::array<double, 7> kPeriods{0.0005, 0.001, 0.002, 0.004, 0.008, 0.016, 0.032};

    // A status numbered `seq` reached this host at `at`: timed with the ones before it while the
    // numbers count on (a sequence that restarts, or jumps by more than 16, starts the timing
    // again, and so does an arrival before the last one).
    void on_status(std::uint32_t seq, Instant at);
    // The cycle measured from the statuses timed now, in seconds; 0 until kSamples + 1 were.
    double measured() const;
    // The cycle this stream's moves are planned at: measured at the first call that can, then
    // kept until new_stream(). 0 while not yet known.
    double cycle();
    // A new stream: its moves take the cycle anew (the statuses timed so far stay).
    void new_stream() { stream_cycle_ = 0; }

private:
    struct Point {
        std::uint32_t seq = 0;
        Instant at{};
    };
    static constexpr std::size_t kPoints = kSamples + 1;
    // Point k back from the newest (0: the newest).
    const Point& back(std::size_t k) const { return points_[(next_ + kPoints - 1 - k) % kPoints]; }

    std::array<Point, kPoints> points_{};  // the last statuses timed, the oldest overwritten
    std::size_t count_ = 0, next_ = 0;
    double stream_cycle_ = 0;
};

// The commands sent since a stream's start, as far as a move's start needs them.
class SentHistory {
public:
    // A new stream: nothing sent since its start, its first status not seen yet.
    void new_stream();
    // A status arrived; the first of the stream tells where the robot stands.
    void on_status(const proto::RobotStatusPacket& status);
    // A command went out (`single`: its positions rounded to 32 bits, as they went).
    void on_sent(const proto::MotionCommandPacket& command, bool single);
    // A status has arrived since the stream's start.
    bool status_seen() const { return first_status_.has_value(); }

    // Where a move that starts now, at a cycle of `dt` seconds, starts from: the commands sent
    // (the last one's position, and the velocity and acceleration of the last three), or, when
    // nothing was sent since the start, the joints of the stream's first status; after a cartesian
    // command, the joints of `status` (the status answered).
    const JointState& start_state(const proto::RobotStatusPacket& status, double dt);

private:
    std::array<Joints9, 3> sent_{};  // newest first
    std::size_t joint_count_ = 0;     // joint commands in sent_ (none after a cartesian one)
    bool sent_since_start_ = false;
    std::optional<Joints9> first_status_;
    JointState start_;
};

}  // namespace velmora::stmo
