// Generated joint moves without the trajectory library (move.hpp): limits, margins, the batch
// check, the mailbox.
#include "stmo/move.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "kit/float_text.hpp"

namespace velmora::stmo {

// Maps each of the four outcomes to its enumerator's name; "?" is returned only for a value
// outside them, such as one cast from an unexpected byte.
const char* move_outcome_name(MoveOutcome o) {
    switch (o) {
        case MoveOutcome::Reached: return "Reached";
        case MoveOutcome::Halted: return "Halted";
        case MoveOutcome::Replaced: return "Replaced";
        case MoveOutcome::Ended: return "Ended";
    }
    return "?";
}

namespace {

// Indexed in the same order as the velocity, acceleration and jerk arrays in planning_limits and
// check_rows, so index i names the kind held at index i there.
constexpr const char* kKindNames[3] = {"velocity", "acceleration", "jerk"};

// Turns a zero-based axis index into the one-based label used in error texts: axis 0 gives "J1",
// axis 4 gives "J5".
std::string axis_name(std::size_t axis) { return "J" + std::to_string(axis + 1); }

std::string number(double v) {
    std::string s;
    float_text::append_short(s, v);
    return s;
}

// The lowest entry of a table: max payload (the lower table entry by entry) or a blend.
double lowest(const AxisMotionConstraint& c, const std::optional<Payload>& payload) {
    // Starting at infinity lets the first table entry always become the minimum.
    double out = std::numeric_limits<double>::infinity();
    const double w = payload ? payload_weight(payload->payload, payload->max_payload) : 0.0;
    for (std::size_t i = 0; i < kLimitTableSize; ++i) {
        const double a = c.no_payload[i], b = c.max_payload[i];
        // With a payload, each entry is blended linearly: a = 100, b = 60, w = 0.5 gives 100 + 0.5
        // * (60 - 100) = 80. Without one, the lower of the two entries is taken.
        const double v = payload ? a + w * (b - a) : std::min(a, b);
        // The negated comparison also catches NaN. A single zero, negative, NaN or infinite entry
        // makes the whole table unusable, and the NaN it returns is what planning_limits tests
        // for.
        if (!(v > 0) || !std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
        out = std::min(out, v);
    }
    return out;
}

}  // namespace

bool planning_limits(const JointMovementLimits& tables, std::size_t axes, double scale,
                     const std::optional<Payload>& payload, AxisLimits& out, std::string& error) {
    // Zeroes all nine entries, so axes at or past `axes` keep zero limits, and a failure leaves
    // those past the failing axis zero.
    out = {};
    // Axes past kMoveAxes are skipped without an error.
    for (std::size_t k = 0; k < axes && k < kMoveAxes; ++k) {
        const auto& joint = tables.joints[k];
        if (!joint) {
            error = axis_name(k) + " has no limits in the tables";
            return false;
        }
        // Same order as kKindNames, so the error text names the kind that failed.
        const AxisMotionConstraint* kinds[3] = {&joint->velocity, &joint->acceleration, &joint->jerk};
        double values[3];
        for (int i = 0; i < 3; ++i) {
            values[i] = lowest(*kinds[i], payload);
            if (std::isnan(values[i])) {
                error = axis_name(k) + " has no usable " + kKindNames[i] +
                        " limit in the tables (an entry that is not a positive number)";
                return false;
            }
        }
        // Scale is applied after the lowest entry is found: a lowest velocity of 200 at scale 0.5
        // gives 100.
        out[k] = AxisLimit{values[0] * scale, values[1] * scale, values[2] * scale};
    }
    return true;
}

double f32_spacing(double magnitude) {
    magnitude = std::fabs(magnitude);
    // Zero, values below the smallest normal float, and NaN (through the negated test) all get the
    // subnormal spacing 2^-149.
    if (!(magnitude >= FLT_MIN)) return std::ldexp(1.0, -149);  // subnormals: the smallest step
    int exp = 0;
    std::frexp(magnitude, &exp);  // magnitude = m * 2^exp, 0.5 <= m < 1
    // A float in [2^(exp-1), 2^exp) has 23 fraction bits, so its spacing is 2^(exp-24). For
    // example, 180 lies in [128, 256), exp is 8, and the spacing is 2^-16 ≈ 1.53e-5.
    return std::ldexp(1.0, exp - 24);
}

AxisLimit rounding_margin(double magnitude, double dt) {
    const double u = f32_spacing(magnitude);
    // Each position moves by at most u/2. The backward differences weight positions 1,1 then 1,2,1
    // then 1,3,3,1, which sum to errors of u, 2u and 4u before division by dt, dt² and dt³. With u
    // = 2^-16 and dt = 0.008, the velocity margin is about 1.9e-3.
    return AxisLimit{u / dt, 2.0 * u / (dt * dt), 4.0 * u / (dt * dt * dt)};
}

std::optional<std::string> check_rows(std::span<const Joints9> rows, std::size_t axes, const AxisLimits& limits,
                                      double dt) {
    // A difference computed from rounded rows can exceed a limit it meets exactly by a few units
    // of its last digit: that much is allowed.
    constexpr double kSlack = 1e-9;
    // Rows, then axes, then kinds are scanned in order, so the first breach reported is the
    // earliest row. With fewer than two rows nothing is checked.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        for (std::size_t k = 0; k < axes; ++k) {
            const double p0 = rows[i][k], p1 = rows[i - 1][k];
            double d[3] = {(p0 - p1) / dt, 0, 0};
            std::size_t kinds = 1;
            if (i >= 2) {
                // Second backward difference: acceleration needs three rows, so it starts at row
                // 2.
                d[1] = (p0 - 2 * p1 + rows[i - 2][k]) / (dt * dt);
                kinds = 2;
            }
            if (i >= 3) {
                // Third backward difference with weights 1, -3, 3, -1: jerk needs four rows, so it
                // starts at row 3.
                d[2] = (p0 - 3 * p1 + 3 * rows[i - 2][k] - rows[i - 3][k]) / (dt * dt * dt);
                kinds = 3;
            }
            const double lim[3] = {limits[k].velocity, limits[k].acceleration, limits[k].jerk};
            for (std::size_t j = 0; j < kinds; ++j) {
                // A NaN difference or limit fails this test and counts as a breach. A zero limit
                // allows only an exactly zero difference. A limit of 2000 allows up to
                // 2000.000002.
                if (!(std::fabs(d[j]) <= lim[j] * (1 + kSlack))) {
                    // Kind j spans j + 2 rows, so jerk found at row 3 is reported as rows 0 to 3.
                    return axis_name(k) + " " + kKindNames[j] + " " + number(std::fabs(d[j])) + " exceeds its limit " +
                           number(lim[j]) + " at row " + std::to_string(i) + " (rows " + std::to_string(i - j - 1) +
                           " to " + std::to_string(i) + " at a " + number(dt) + " s cycle)";
                }
            }
        }
    }
    // Also returned for zero axes or fewer than two rows.
    return std::nullopt;
}

// Triple buffer: the request is written into the posters' back slot, then one exchange makes that
// slot the middle one, marked fresh. The old middle slot becomes the new back.
bool MoveMailbox::post(MoveRequest request) {
    std::unique_lock lock(posters_);
    if (closed_) {
        lock.unlock();
        // The handle is finished after unlocking, so the outcome is set outside the posters'
        // mutex.
        request.handle.finish(MoveOutcome::Ended);
        return false;
    }
    // Kept before the request is moved into its slot, since it is needed after the move.
    const MoveRequest::Kind kind = request.kind;
    slots_[back_] = std::move(request);
    // The release half publishes the slot just written to the I/O thread. The acquire half makes
    // the slot it hands back, possibly one take emptied, visible here.
    const std::uint8_t old = state_.exchange(static_cast<std::uint8_t>(back_ | kFresh), std::memory_order_acq_rel);
    // Strips kFresh and leaves the slot index 0..2.
    back_ = old & 3;
    MoveRequest replaced;
    // Only a request still marked fresh was never taken. It is moved out here so that its handle
    // can be finished.
    if (old & kFresh) replaced = std::move(slots_[back_]);
    // Leaves the new back slot empty, so it holds no handle from an earlier request.
    slots_[back_] = MoveRequest{};
    SharedWaker waker = waker_;
    lock.unlock();
    if (replaced.handle) {
        // Halted only when a halt replaces a move. A move replacing anything, or a halt replacing
        // a halt, gives Replaced.
        const bool halted = kind == MoveRequest::Kind::Halt && replaced.kind == MoveRequest::Kind::Move;
        replaced.handle.finish(halted ? MoveOutcome::Halted : MoveOutcome::Replaced);
    }
    if (waker) (void)waker->wake();
    return true;
}

bool MoveMailbox::take(MoveRequest& out) {
    if (!has_new()) return false;
    // The I/O thread's old front slot becomes the middle one without kFresh, so has_new turns
    // false. The newest request's slot becomes the thread's front.
    const std::uint8_t old = state_.exchange(front_, std::memory_order_acq_rel);
    front_ = old & 3;
    // The slot is left moved-from until a later post reuses it.
    out = std::move(slots_[front_]);
    return true;
}

void MoveMailbox::close() {
    MoveRequest unread;
    {
        // Marking the mailbox closed and taking what is unread under one lock means no post can
        // land between the two steps. Any later post finishes its own request Ended.
        std::lock_guard lock(posters_);
        closed_ = true;
        // Nothing unread: the guard unlocks and nothing is finished.
        if (!take(unread)) return;
    }
    // Finished after the lock is released.
    unread.handle.finish(MoveOutcome::Ended);
}

}  // namespace velmora::stmo
