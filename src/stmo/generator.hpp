// The move generator of the Stream Motion I/O thread: one jerk-limited, time-synchronised joint
// trajectory (Ruckig) at a time, sampled once per controller cycle. A new target continues from
// the current state; a halt brakes to rest within the same limits. Which of these runs is one
// state value, moved only by transition() below. Everything is allocated when the generator is
// made: planning and sampling allocate nothing, so both run on the cycle path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stmo/move.hpp"

namespace velmora::stmo {

// Position, velocity and acceleration of every axis.
struct JointState {
    Joints9 position{}, velocity{}, acceleration{};
};

enum class MotionState : std::uint8_t {
    Idle,     // no move: the stream holds the last command
    Moving,   // towards a target
    Halting,  // braking to rest
};

enum class MotionEvent : std::uint8_t {
    Move,     // a new target
    Halt,     // a halt
    Arrived,  // the last command of the trajectory went out
    End,      // the stream stopped, the connection ended or fell silent, or no plan was possible
};

struct MotionStep {
    MotionState next;
    // What the handle of the move that was running gets (none: it runs on, or there was none).
    std::optional<MoveOutcome> running;
};
// The one place that says how a move's state moves.
MotionStep transition(MotionState s, MotionEvent e);

// How the I/O thread plans at this moment.
struct PlanContext {
    double dt = 0;              // the cycle, seconds
    bool single_precision = false;  // positions go out rounded to 32 bits
};

class MoveGenerator {
public:
    MoveGenerator();
    ~MoveGenerator();
    MoveGenerator(const MoveGenerator&) = delete;
    MoveGenerator& operator=(const MoveGenerator&) = delete;

    MotionState state() const { return state_; }
    bool active() const { return state_ != MotionState::Idle; }
    // A request was accepted but not planned yet: planning needs the start state (when no
    // trajectory runs) and the cycle.
    bool needs_start() const { return active() && !planned_ && !has_trajectory_; }

    // Takes a request: moves the state and finishes the handle of the move it replaces.
    void accept(MoveRequest& request);
    // Ends what runs (Ended), e.g. when the stream stops.
    void end();
    // A command not of this generator went out (a queued one): the next move starts from the
    // commands sent, not from the last trajectory's state.
    void forget_state();

    // The position of the next command, planning first when a request waits (from `start` when
    // no trajectory runs). None when nothing is to be sent (idle, or the plan failed: the
    // handle ended Ended and `error` says why). The same position again until commit().
    const Joints9* next(const PlanContext& ctx, const JointState* start, std::string& error);
    // The position next() gave went out: the trajectory advances; at its end the handle is
    // finished Reached and the generator is idle.
    void commit();
    // The state of the last command that went out (valid while a trajectory runs).
    const JointState& current() const { return current_; }

private:
    struct Impl;
    bool plan(const PlanContext& ctx, const JointState& from, std::string& error);
    void finish_running(std::optional<MoveOutcome> o);

    std::unique_ptr<Impl> impl_;
    MotionState state_ = MotionState::Idle;
    MoveRequest request_;          // the request being carried out
    AxisLimits planned_limits_{};  // with the margin taken off
    AxisLimits running_limits_{};  // the scaled limits of the trajectory that runs (a halt's)
    std::uint8_t running_axes_ = 0;
    bool planned_ = false;         // the request's trajectory is computed
    bool has_trajectory_ = false;  // a trajectory ran (current_ is its state)
    bool sample_ready_ = false;    // sample_ holds next()'s position
    bool last_sample_ = false;     // sample_ is the trajectory's end
    double time_ = 0;              // time of current_ on the trajectory
    double dt_ = 0;                // the cycle the trajectory is sampled at
    JointState current_;
    JointState sample_;
};

}  // namespace velmora::stmo
