// The move generator (generator.hpp) over Ruckig's fixed-size types: Ruckig<9>, its input and
// its trajectory hold their data inline, so that a calculation and a sample allocate nothing.
#include "stmo/generator.hpp"

#include <ruckig/ruckig.hpp>

#include <algorithm>
#include <cmath>

#include "kit/narrow.hpp"

namespace velmora::stmo {

MotionStep transition(MotionState s, MotionEvent e) {
    using S = MotionState;
    using E = MotionEvent;
    using O = MoveOutcome;
    switch (s) {
        case S::Idle:
            switch (e) {
                case E::Move: return {S::Moving, std::nullopt};
                case E::Halt: return {S::Idle, std::nullopt};  // at rest already: the halt is done
                case E::Arrived:
                case E::End: return {S::Idle, std::nullopt};
            }
            break;
        case S::Moving:
            switch (e) {
                case E::Move: return {S::Moving, O::Replaced};
                case E::Halt: return {S::Halting, O::Halted};
                case E::Arrived: return {S::Idle, O::Reached};
                case E::End: return {S::Idle, O::Ended};
            }
            break;
        case S::Halting:
            switch (e) {
                case E::Move: return {S::Moving, O::Replaced};
                case E::Halt: return {S::Halting, O::Replaced};
                case E::Arrived: return {S::Idle, O::Reached};
                case E::End: return {S::Idle, O::Ended};
            }
            break;
    }
    return {S::Idle, O::Ended};
}

struct MoveGenerator::Impl {
    ruckig::Ruckig<kMoveAxes> otg;
    ruckig::InputParameter<kMoveAxes> input;
    ruckig::Trajectory<kMoveAxes> trajectory;
    std::array<ruckig::Bound, kMoveAxes> extrema{};
};

MoveGenerator::MoveGenerator() : impl_(std::make_unique<Impl>()) {}
MoveGenerator::~MoveGenerator() = default;

void MoveGenerator::finish_running(std::optional<MoveOutcome> o) {
    if (o) request_.handle.finish(*o);
}

void MoveGenerator::accept(MoveRequest& request) {
    const bool halt = request.kind == MoveRequest::Kind::Halt;
    if (halt && (state_ == MotionState::Idle || (!planned_ && !has_trajectory_))) {
        // At rest: the halt is done at once, and a move not yet begun is halted as it is.
        finish_running(transition(state_, MotionEvent::Halt).running);
        request.handle.finish(MoveOutcome::Reached);
        state_ = MotionState::Idle;
        request_ = MoveRequest{};
        planned_ = false;
        sample_ready_ = false;
        return;
    }
    const MotionStep step = transition(state_, halt ? MotionEvent::Halt : MotionEvent::Move);
    finish_running(step.running);
    if (halt) {
        // The halt brakes within the limits of what it halts.
        request.axes = running_axes_;
        request.limits = running_limits_;
    }
    request_ = std::move(request);
    state_ = step.next;
    planned_ = false;
    sample_ready_ = false;
}

void MoveGenerator::forget_state() {
    if (!active()) has_trajectory_ = false;
}

void MoveGenerator::end() {
    finish_running(transition(state_, MotionEvent::End).running);
    state_ = MotionState::Idle;
    request_ = MoveRequest{};
    planned_ = false;
    has_trajectory_ = false;
    sample_ready_ = false;
}

bool MoveGenerator::plan(const PlanContext& ctx, const JointState& from, std::string& error) {
    auto& in = impl_->input;
    const bool halt = request_.kind == MoveRequest::Kind::Halt;
    const std::size_t n = request_.axes;
    in.control_interface = halt ? ruckig::ControlInterface::Velocity : ruckig::ControlInterface::Position;
    in.synchronization = ruckig::Synchronization::Time;
    for (std::size_t k = 0; k < kMoveAxes; ++k) {
        const bool moved = k < n;
        in.enabled[k] = moved;
        in.current_position[k] = from.position[k];
        in.current_velocity[k] = moved ? from.velocity[k] : 0.0;
        in.current_acceleration[k] = moved ? from.acceleration[k] : 0.0;
        double target = moved ? request_.target[k] : from.position[k];
        // What goes out in 32 bits is the target as sent: the trajectory ends exactly there.
        if (ctx.single_precision) target = static_cast<double>(narrow_f32(target));
        request_.target[k] = target;
        in.target_position[k] = target;
        in.target_velocity[k] = 0.0;
        in.target_acceleration[k] = 0.0;
    }
    // The margin for 32-bit rounding grows with the magnitude of the positions the trajectory
    // passes: plan with the start's and the target's, then again while its extremes need more.
    Joints9 magnitude{};
    for (std::size_t k = 0; k < n; ++k)
        magnitude[k] = std::max(std::fabs(from.position[k]), halt ? 0.0 : std::fabs(request_.target[k]));
    for (int attempt = 0; attempt < 4; ++attempt) {
        for (std::size_t k = 0; k < kMoveAxes; ++k) {
            AxisLimit lim = k < n ? request_.limits[k] : AxisLimit{1, 1, 1};
            if (k < n && ctx.single_precision) {
                const AxisLimit m = rounding_margin(magnitude[k], ctx.dt);
                lim = AxisLimit{lim.velocity - m.velocity, lim.acceleration - m.acceleration, lim.jerk - m.jerk};
                if (!(lim.velocity > 0 && lim.acceleration > 0 && lim.jerk > 0)) {
                    error = "J" + std::to_string(k + 1) +
                            ": its limits leave nothing once positions are rounded to 32 bits at this cycle";
                    return false;
                }
            }
            planned_limits_[k] = lim;
            in.max_velocity[k] = lim.velocity;
            in.max_acceleration[k] = lim.acceleration;
            in.max_jerk[k] = lim.jerk;
        }
        ruckig::Result r = impl_->otg.calculate(in, impl_->trajectory);
        if (r != ruckig::Result::Working && halt && in.synchronization == ruckig::Synchronization::Time) {
            // Near rest, braking every axis in the same time can have no solution (Ruckig -111,
            // about one halt in a thousand that comes while braking): then each axis brakes on its
            // own, time-optimally, within the same limits and margin. It always can.
            in.synchronization = ruckig::Synchronization::None;
            r = impl_->otg.calculate(in, impl_->trajectory);
        }
        if (r != ruckig::Result::Working) {
            error = "no trajectory within the limits (Ruckig result " + std::to_string(static_cast<int>(r)) + ")";
            return false;
        }
        if (!ctx.single_precision) break;
        impl_->trajectory.get_position_extrema(impl_->extrema);
        bool again = false;
        for (std::size_t k = 0; k < n; ++k) {
            const double reach = std::max(std::fabs(impl_->extrema[k].min), std::fabs(impl_->extrema[k].max));
            if (f32_spacing(reach) > f32_spacing(magnitude[k])) {
                magnitude[k] = reach;
                again = true;
            }
        }
        if (!again) break;
        if (attempt == 3) {
            error = "no stable rounding margin";
            return false;
        }
    }
    current_ = from;
    time_ = 0;
    dt_ = ctx.dt;
    return true;
}

const Joints9* MoveGenerator::next(const PlanContext& ctx, const JointState* start, std::string& error) {
    if (!active()) return nullptr;
    if (!planned_) {
        const JointState* from = has_trajectory_ ? &current_ : start;
        if (from == nullptr || !(ctx.dt > 0)) return nullptr;  // waits for a status, or for the cycle
        const JointState origin = *from;
        if (!plan(ctx, origin, error)) {
            const bool moving = has_trajectory_;
            finish_running(MoveOutcome::Ended);
            if (moving && request_.kind == MoveRequest::Kind::Move) {
                // Under way and the new target cannot be planned: brake within the limits of
                // the trajectory that runs.
                request_.kind = MoveRequest::Kind::Halt;
                request_.handle = MoveHandle{};
                request_.axes = running_axes_;
                request_.limits = running_limits_;
                state_ = MotionState::Halting;
                std::string ignored;
                if (!plan(ctx, origin, ignored)) {
                    end();
                    return nullptr;
                }
            } else {
                end();
                return nullptr;
            }
        }
        planned_ = true;
        has_trajectory_ = true;
        running_axes_ = request_.axes;
        running_limits_ = request_.limits;
        sample_ready_ = false;
    }
    if (!sample_ready_) {
        const double duration = impl_->trajectory.get_duration();
        const double t = std::min(time_ + dt_, duration);
        impl_->trajectory.at_time(t, sample_.position, sample_.velocity, sample_.acceleration);
        last_sample_ = time_ + dt_ >= duration;
        if (last_sample_) {
            if (request_.kind == MoveRequest::Kind::Move) {
                // The last command is the target itself.
                for (std::size_t k = 0; k < kMoveAxes; ++k) sample_.position[k] = request_.target[k];
            }
            sample_.velocity = {};
            sample_.acceleration = {};
        }
        sample_ready_ = true;
    }
    return &sample_.position;
}

void MoveGenerator::commit() {
    if (!sample_ready_) return;
    sample_ready_ = false;
    current_ = sample_;
    time_ += dt_;
    if (last_sample_) {
        finish_running(transition(state_, MotionEvent::Arrived).running);
        state_ = MotionState::Idle;
        request_ = MoveRequest{};
        planned_ = false;
    }
}

}  // namespace velmora::stmo
