// The I/O thread's side of generated moves (move_feed.hpp).
#include "stmo/move_feed.hpp"

#include <algorithm>
#include <string>

#include "log/logging.hpp"
#include "stmo/runner.hpp"

namespace velmora::stmo {

void MoveFeed::new_stream() {
    // The previous stream's move, and any unread request, finish Ended before the generator, sent
    // history and cycle meter reset.
    end();
    generator_.forget_state();
    sent_.new_stream();
    cycle_.new_stream();
}

void MoveFeed::on_status(const proto::RobotStatusPacket& status, Instant received) {
    cycle_.on_status(status.seq, received);
    sent_.on_status(status);
}

MoveFeed::Next MoveFeed::next(const proto::RobotStatusPacket& status, bool single, proto::MotionCommandPacket& out) {
    // Taking the mailbox first means a new target or halt already answers this status.
    take();
    if (!generator_.active()) return Next::None;
    const double dt = cycle_.cycle();
    // The start state is built only when the generator asks for one, at the cycle just measured.
    const JointState* start = generator_.needs_start() ? &sent_.start_state(status, dt) : nullptr;
    std::string error;
    const Joints9* p = generator_.next(PlanContext{dt, single}, start, error);
    if (!error.empty()) VLOG_ERROR(kDriverTarget, "STMO move could not be planned, ended", log::display("error", error));
    if (p != nullptr) {
        out = proto::MotionCommandPacket::joints(*p);
        return Next::Command;
    }
    // After an unplannable move the generator is no longer active, so None lets the queue answer.
    // While it is still active and yields nothing, the stream holds.
    return generator_.active() ? Next::Hold : Next::None;
}

void MoveFeed::on_sent(const proto::MotionCommandPacket& command, bool single, Sent kind) {
    sent_.on_sent(command, single);
    // Only a sent generated command advances the trajectory. A queued command drops the
    // generator's state, and a filler is only recorded.
    if (kind == Sent::Generated) generator_.commit();
    if (kind == Sent::Queued) generator_.forget_state();
}

void MoveFeed::take() {
    if (!mailbox_.has_new()) return;
    mailbox_.take(request_);
    generator_.accept(request_);
    // Cleared after accept, so this member keeps no handle between takes.
    request_ = MoveRequest{};
    // Marks the start of the silence window for watch.
    since_ = std::chrono::steady_clock::now();
}

void MoveFeed::end() {
    // An unread request never reached the generator, so it is finished here. What runs is ended by
    // the generator.
    if (mailbox_.take(request_)) {
        request_.handle.finish(MoveOutcome::Ended);
        request_ = MoveRequest{};
    }
    generator_.end();
}

void MoveFeed::watch(bool streaming, std::optional<Instant> last_status, std::chrono::nanoseconds silence) {
    if (!streaming) {
        end();
        return;
    }
    take();
    if (!generator_.active()) return;
    // Silence counts from the later of the last status and the take. Statuses last seen at 0 ms, a
    // move taken at 5 ms and a silence of 100 ms end the move after 105 ms.
    if (std::chrono::steady_clock::now() - std::max(last_status.value_or(since_), since_) > silence) {
        VLOG_WARN(kDriverTarget, "STMO statuses stopped during a move, move ended");
        end();
    }
}

}  // namespace velmora::stmo
