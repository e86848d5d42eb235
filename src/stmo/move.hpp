// Generated joint moves, the parts that need no trajectory library: the outcome of a move and its
// handle, the per-axis limits a move is planned within (from the controller's tables), the
// margin that keeps positions rounded to 32 bits within them, the check of a hand-made batch,
// and the mailbox through which a new target or a halt reaches the I/O thread. The generator
// itself (Ruckig) is generator.hpp; the Python classes are move_py.cpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "kit/poller.hpp"
#include "kit/slot.hpp"
#include "stmo/limits.hpp"

namespace velmora::stmo {

inline constexpr std::size_t kMoveAxes = 9;
using Joints9 = std::array<double, kMoveAxes>;

// How a move ended. Reached: its last command (the target, or rest after a halt) went out.
// Halted: a halt braked it. Replaced: a newer target (or halt) took its place. Ended: the stream
// stopped, the connection ended or fell silent, or the move could not be planned, before arrival.
enum class MoveOutcome : std::uint8_t { Reached, Halted, Replaced, Ended };
const char* move_outcome_name(MoveOutcome o);

// The handle of one move (or halt): a set-once outcome shared between the Python object and the
// I/O thread. finish() takes no lock and allocates nothing: it may run on the cycle path.
class MoveHandle {
public:
    MoveHandle() = default;  // no handle: finish() does nothing
    static MoveHandle make() { return MoveHandle(make_slot<MoveOutcome>()); }
    // The first outcome stays; later ones are ignored.
    void finish(MoveOutcome o) const {
        if (slot_) slot_->set(o);
    }
    std::optional<MoveOutcome> outcome() const { return slot_ ? slot_->get() : std::nullopt; }
    // Waits at most `slice`: true once finished.
    bool wait_slice(std::chrono::nanoseconds slice) const { return slot_ && slot_->wait_for(slice).has_value(); }
    bool inherited() const { return slot_ && slot_->inherited(); }
    explicit operator bool() const { return slot_ != nullptr; }

private:
    explicit MoveHandle(SharedSlot<MoveOutcome> s) : slot_(std::move(s)) {}
    SharedSlot<MoveOutcome> slot_;
};

// One axis' limits, in the units of the positions sent (degrees for a rotary axis).
struct AxisLimit {
    double velocity = 0, acceleration = 0, jerk = 0;
};
using AxisLimits = std::array<AxisLimit, kMoveAxes>;

// A payload to plan for: the blend of the two tables at payload / max_payload.
struct Payload {
    double payload = 0, max_payload = 0;
};

// The limits a move on the first `axes` axes is planned within: for each axis and kind, the
// lowest entry of its table over every TCP speed (the tables vary with speed and payload, and a
// limit that changes mid-move is overshot), at the maximum payload (the lower of the two tables,
// entry by entry) unless `payload` is given, times `scale`. False with `error` naming the first
// axis without data ("J5 has no velocity limit in the tables").
bool planning_limits(const JointMovementLimits& tables, std::size_t axes, double scale,
                     const std::optional<Payload>& payload, AxisLimits& out, std::string& error);

// The spacing of 32-bit floats at magnitudes up to `magnitude`: rounding a value of at most that
// magnitude to 32 bits moves it by at most half of it.
double f32_spacing(double magnitude);

// What rounding positions of at most `magnitude` to 32 bits can add to their finite differences
// at a cycle of `dt` seconds (half a spacing per position: 1, 2 and 4 spacings for velocity,
// acceleration and jerk).
AxisLimit rounding_margin(double magnitude, double dt);

// Checks the finite differences of consecutive rows (positions as sent, one row per cycle of
// `dt` seconds, the first `axes` of each) against `limits`. The first breach, as text:
// "J2 jerk 3000.5 exceeds its limit 2000 at row 3 (rows 0 to 3 at a 0.008 s cycle)"; none when
// every difference is within its limit.
std::optional<std::string> check_rows(std::span<const Joints9> rows, std::size_t axes, const AxisLimits& limits,
                                      double dt);

// What move_joints and halt hand the I/O thread.
struct MoveRequest {
    enum class Kind : std::uint8_t { Move, Halt };
    Kind kind = Kind::Move;
    Joints9 target{};          // FanucDeg; axes past `axes` are held where they are
    std::uint8_t axes = 0;     // the template's axis count (4..9)
    AxisLimits limits{};       // scaled; the thread takes the rounding margin off
    MoveHandle handle;
};

// The newest request for the I/O thread: a triple buffer. Posting threads take a mutex of their
// own (the I/O thread never does on its cycle); the thread takes the newest request with one
// atomic exchange, and looks with one atomic load. A request replaced before the thread took it
// is finished by the poster that replaced it (Replaced; Halted when a halt replaced a move).
class MoveMailbox {
public:
    MoveMailbox() = default;
    MoveMailbox(const MoveMailbox&) = delete;
    MoveMailbox& operator=(const MoveMailbox&) = delete;

    // The thread's waker, set once by the thread before it hands its waker to the driver.
    void set_waker(SharedWaker waker) { waker_ = std::move(waker); }

    // Any thread but the I/O thread. False when the mailbox is closed: the request's handle is
    // then finished Ended. Wakes the thread.
    bool post(MoveRequest request);
    // I/O thread, cycle path: true when a request came since the last take.
    bool has_new() const { return (state_.load(std::memory_order_acquire) & kFresh) != 0; }
    // I/O thread, cycle path: the newest request since the last take (moved out), or false.
    bool take(MoveRequest& out);
    // I/O thread, at its end (not on the cycle path: it takes the posters' mutex): refuses
    // further posts and finishes what is unread as Ended.
    void close();

private:
    static constexpr std::uint8_t kFresh = 4;
    std::mutex posters_;
    std::array<MoveRequest, 3> slots_;
    std::atomic<std::uint8_t> state_{1};  // the middle slot's index, kFresh when unread
    std::uint8_t back_ = 0;               // posters' (under posters_)
    std::uint8_t front_ = 2;              // the I/O thread's
    bool closed_ = false;                 // under posters_
    SharedWaker waker_;
};

}  // namespace velmora::stmo
