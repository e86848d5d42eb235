// Python side of generated moves (stmo/move.hpp): the MoveOutcome enumeration, the MoveHandle
// class, and check_batch, which judges a hand-made batch by the controller's limits before it is
// queued. move_joints and halt are on the driver (driver_py.cpp).
#include <nanobind/stl/string.h>

#include <cmath>
#include <vector>

#include "kit/fork.hpp"
#include "py/blocking.hpp"
#include "py/box.hpp"
#include "py/convert.hpp"
#include "py/enum_class.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "stmo/stmo_py.hpp"

namespace velmora::stmo::py {

namespace {

// Python object wrapping one MoveHandle. Copies of a handle share one outcome slot with the I/O
// thread.
struct MoveHandleObject {
    MoveHandle handle;
};

// Every method but __str__ passes through here, so a handle inherited across a fork raises the
// forked-child error instead of waiting on an outcome the child never receives.
const MoveHandle& own(const MoveHandleObject& self) {
    if (self.handle.inherited())
        raise_py_exception(StreamMotionError::forked_child(
            fork::inherited_text("This MoveHandle", "its move runs, if at all, in the parent process")));
    return self.handle;
}

nb::object outcome_to_py(std::optional<MoveOutcome> o) {
    // None while the outcome slot is unset, otherwise the MoveOutcome member.
    if (!o) return nb::none();
    return vpy::enum_to_py(*o);
}

}  // namespace

void register_move_outcome(nb::module_& m) {
    vpy::all_append(m, "MoveOutcome");
    // Four members with their docstring, using the enumeration's Repr form as its string.
    vpy::def_enum<MoveOutcome>(m, "MoveOutcome",
                               {{"Reached", MoveOutcome::Reached},
                                {"Halted", MoveOutcome::Halted},
                                {"Replaced", MoveOutcome::Replaced},
                                {"Ended", MoveOutcome::Ended}},
                               {"How a move ended: Reached (its last command went out), Halted (halt() braked it),\n"
                                "Replaced (a newer move_joints or halt took its place), Ended (the stream\n"
                                "stopped, the connection ended or fell silent, or it could not be planned).",
                                vpy::EnumStr::Repr, false});
}

void register_move_handle(nb::module_& m) {
    vpy::all_append(m, "MoveHandle");
    // Final, so Python cannot subclass it. Instances come only from move_handle_to_py.
    nb::class_<MoveHandleObject> cls(m, "MoveHandle",
                                     "The handle of one move_joints or halt: its outcome once it has ended.",
                                     nb::is_final());
    cls.def(
        "is_done", [](const MoveHandleObject& self) { return own(self).outcome().has_value(); },
        nb::sig("def is_done(self)"), "True once the move has ended.");
    cls.def(
        "outcome", [](const MoveHandleObject& self) { return outcome_to_py(own(self).outcome()); },
        nb::sig("def outcome(self)"), "The MoveOutcome, or None while the move runs.");
    cls.def(
        "wait_timeout",
        [](const MoveHandleObject& self, nb::handle timeout_secs) {
            const double secs = vpy::to_f64(timeout_secs, "timeout_secs");
            // -0.0 equals 0.0, so a negative zero is passed as +0. A value from_secs_f64 rejects
            // raises ValueError with this note.
            const auto d = Duration::from_secs_f64(secs == 0.0 ? 0.0 : secs);  // -0 counts as 0
            if (!d)
                vpy::raise_with_note(PyExc_ValueError,
                                     "timeout_secs must be a finite, non-negative number of seconds", "timeout_secs");
            // The fork check runs after the timeout is parsed, so a bad timeout raises first even
            // in a child.
            const MoveHandle& h = own(self);
            // The wait is made of wait_slice calls for the pieces wait_interruptible_for hands
            // out. It returns true once the outcome is set within the total.
            const bool ended = vpy::wait_interruptible_for(
                d->as_nanos(), [&h](std::chrono::nanoseconds slice) { return h.wait_slice(slice); });
            if (!ended) raise_py_exception(StreamMotionError::timeout());
            // Read again after the wait. It is set by then, because finish sets it only once.
            return outcome_to_py(h.outcome());
        },
        nb::arg("timeout_secs").none() = 10.0, nb::sig("def wait_timeout(self, timeout_secs=10.0)"),
        "Waits until the move has ended and returns its MoveOutcome.\n\n# Errors\n"
        "TimeoutError \"Timeout\" when it has not ended within `timeout_secs`.");
    cls.def("__str__", [](const MoveHandleObject& self) -> std::string {
        // Checks inheritance itself instead of calling own, so printing never raises.
        if (self.handle.inherited()) return "MoveHandle(of the parent process)";
        auto o = self.handle.outcome();
        return std::string("MoveHandle(outcome=") + (o ? move_outcome_name(*o) : "None") + ")";
    });
}

// Wraps a handle for Python, sharing its outcome slot.
nb::object move_handle_to_py(MoveHandle h) { return nb::cast(MoveHandleObject{std::move(h)}); }

void register_check_batch(nb::module_& m) {
    vpy::all_append(m, "check_batch");
    m.def(
        "check_batch",
        [](nb::handle limits, nb::handle motions, nb::handle cycle_secs) {
            // A copy of the tables, so later changes to the Python object do not affect this
            // check.
            const JointMovementLimits tables = vpy::boxed_copy<JointMovementLimits>(limits, "limits");
            const double dt = vpy::to_f64(cycle_secs, "cycle_secs");
            // Rejects zero, negative, NaN and infinite cycles. The negated test covers NaN.
            if (!(dt > 0) || !std::isfinite(dt))
                vpy::raise_with_note(PyExc_ValueError, "cycle_secs must be a positive number of seconds", "cycle_secs");
            // A str is a Python sequence but is refused as motions.
            if (!PySequence_Check(motions.ptr()) || PyUnicode_Check(motions.ptr()))
                vpy::raise_not_instance(motions, "Sequence", "motions");
            // Rows of numbers (each the positions of one cycle, as sent), or joint commands.
            std::vector<Joints9> rows;
            std::size_t axes = 0;
            bool packets = false;
            // The first item decides whether the batch holds commands or rows. Any later item of
            // the other kind raises TypeError.
            vpy::for_each_item(motions, nullptr, [&](nb::handle item) {
                const std::size_t i = rows.size();
                Joints9 row{};
                const bool packet = nb::isinstance(item, nb::type<vpy::Boxed<proto::MotionCommandPacket>>());
                if (i > 0 && packet != packets)
                    vpy::raise_with_note(PyExc_TypeError, "motions mixes commands and rows of numbers", "motions");
                packets = packet;
                if (packet) {
                    const proto::MotionCommandPacket c = motion_command_from_py(item, "motions");
                    // Only joint commands carry joint positions. A cartesian command at index i
                    // raises ValueError naming it.
                    if (!c.joint_format)
                        vpy::raise_with_note(PyExc_ValueError,
                                             "motions[" + std::to_string(i) +
                                                 "] is a cartesian command: only joint commands can be checked",
                                             "motions");
                    // The command's nine stored positions, all kept. How many are checked is
                    // decided after the loop.
                    row = c.position;
                } else {
                    std::size_t n = 0;
                    if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()))
                        vpy::raise_not_instance(item, "Sequence", "motions");
                    vpy::for_each_item(item, "motions", [&](nb::handle v) {
                        // A tenth value raises before it could be written past the row's nine
                        // slots.
                        if (n >= kMoveAxes)
                            vpy::raise_with_note(PyExc_ValueError, "a row has at most 9 values", "motions");
                        row[n++] = vpy::to_f64(v, "motions");
                    });
                    if (i == 0) axes = n;
                    // The first row sets the axis count and each later row must match it.
                    // [[1,2,3],[1,2]] raises "motions[1] has 2 values, the rows before it 3". An
                    // empty first row also raises.
                    if (n != axes || n == 0)
                        vpy::raise_with_note(PyExc_ValueError,
                                             "motions[" + std::to_string(i) + "] has " + std::to_string(n) +
                                                 " values, the rows before it " + std::to_string(axes),
                                             "motions");
                }
                rows.push_back(row);
            });
            // Counting stops at the first joint without tables. With data for J1 to J6 only, six
            // axes are checked.
            if (packets) {
                // A command holds nine positions: the axes the tables have data for are checked.
                axes = 0;
                while (axes < kMoveAxes && tables.joints[axes]) ++axes;
            }
            AxisLimits lim{};
            std::string error;
            // Limits are taken as they stand, at scale 1, with no payload (the lower table entry
            // by entry) and no rounding margin. An empty batch gives zero axes, nothing fails, and
            // None is returned.
            if (!planning_limits(tables, axes, 1.0, std::nullopt, lim, error))
                vpy::raise_with_note(PyExc_ValueError, error, "limits");
            // Only the first breach is raised, as the text check_rows builds.
            if (auto breach = check_rows(rows, axes, lim, dt)) vpy::raise(PyExc_ValueError, *breach);
        },
        nb::arg("limits").none(), nb::arg("motions").none(), nb::arg("cycle_secs").none(),
        nb::sig("def check_batch(limits, motions, cycle_secs)"),
        "Checks a batch before it is queued: the finite differences of consecutive positions\n"
        "(velocity, acceleration, jerk, at a cycle of `cycle_secs`) against the lowest entry of\n"
        "each of the controller's tables (`limits`, as fetch_movement_limits() gives them).\n"
        "`motions` holds joint commands (MotionCommandPacket) or rows of joint values as sent\n"
        "(FanucDeg).\n\n# Errors\n"
        "ValueError naming the axis, the kind of limit and the row of the first breach.");
}

}  // namespace velmora::stmo::py
