// The stream's cycle and the commands sent (history.hpp).
#include "stmo/history.hpp"

#include <algorithm>

#include "kit/narrow.hpp"

namespace velmora::stmo {

void CycleMeter::on_status(std::uint32_t seq, Instant at) {
    if (count_ > 0) {
        const Point& last = back(0);
        // The subtraction is unsigned, so a lower seq wraps to a huge d and restarts the timing
        // like a jump; with last 10 and seq 9, d is 4294967295.
        const std::uint32_t d = seq - last.seq;
        // Old points stay in points_ after a reset, but back() only reaches the newest count_ of
        // them.
        if (d == 0 || d > 16 || at < last.at) count_ = 0;
    }
    points_[next_] = Point{seq, at};
    next_ = (next_ + 1) % kPoints;
    if (count_ < kPoints) ++count_;
}

double CycleMeter::measured() const {
    // Pairing each point with the one kSpan older gives 17 - 4 = 13 spans once all 17 points are
    // timed.
    if (count_ < kSamples + 1) return 0;
    std::array<double, kPoints> spans{};
    std::size_t n = 0;
    for (std::size_t k = 0; k + kSpan < count_; ++k) {
        const Point& a = back(k + kSpan);
        const Point& b = back(k);
        // Dividing by the seq difference gives time per cycle even across skipped numbers: 8 ms
        // over seqs 100 to 104 gives 2,000,000 ns.
        spans[n++] = static_cast<double>((b.at - a.at).count()) / static_cast<double>(b.seq - a.seq);
    }
    auto mid = spans.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(spans.begin(), mid, spans.begin() + static_cast<std::ptrdiff_t>(n));
    // A 2.4 ms median gives 3.0 ms, so 0.002 is chosen; below 0.0005 the first period stays.
    const double cycle = *mid * 1e-9 * kTolerance;
    double dt = kPeriods.front();
    for (double p : kPeriods)
        if (p <= cycle) dt = p;
    return dt;
}

double CycleMeter::cycle() {
    // 0 means not known yet, so each call measures again until one succeeds.
    if (stream_cycle_ == 0) stream_cycle_ = measured();
    return stream_cycle_;
}

void SentHistory::new_stream() {
    sent_since_start_ = false;
    joint_count_ = 0;
    first_status_.reset();
}

void SentHistory::on_status(const proto::RobotStatusPacket& status) {
    if (first_status_) return;
    Joints9 j{};
    for (std::size_t k = 0; k < kMoveAxes; ++k) j[k] = static_cast<double>(status.joints[k]);
    first_status_ = j;
}

void SentHistory::on_sent(const proto::MotionCommandPacket& command, bool single) {
    sent_since_start_ = true;
    // A cartesian command empties the joint history, so no later velocity is differenced across
    // it.
    if (!command.joint_format) {
        joint_count_ = 0;
        return;
    }
    sent_[2] = sent_[1];
    sent_[1] = sent_[0];
    for (std::size_t k = 0; k < kMoveAxes; ++k)
        sent_[0][k] = single ? static_cast<double>(narrow_f32(command.position[k])) : command.position[k];
    if (joint_count_ < 3) ++joint_count_;
}

const JointState& SentHistory::start_state(const proto::RobotStatusPacket& status, double dt) {
    JointState& st = start_;
    st = JointState{};
    if (joint_count_ > 0) {
        st.position = sent_[0];
        for (std::size_t k = 0; k < kMoveAxes && dt > 0; ++k) {
            // Backward differences of the sent positions; a dt of 0 or less leaves velocity and
            // acceleration at zero.
            if (joint_count_ >= 2) st.velocity[k] = (sent_[0][k] - sent_[1][k]) / dt;
            if (joint_count_ >= 3) st.acceleration[k] = (sent_[0][k] - 2 * sent_[1][k] + sent_[2][k]) / (dt * dt);
        }
    } else if (!sent_since_start_ && first_status_) {
        st.position = *first_status_;
    } else {
        for (std::size_t k = 0; k < kMoveAxes; ++k) st.position[k] = static_cast<double>(status.joints[k]);
    }
    return st;
}

}  // namespace velmora::stmo
