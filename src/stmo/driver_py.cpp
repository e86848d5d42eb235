// Python classes of the Stream Motion driver: StreamMotionDriver and StmoControlLoop. Waits
// (start, command positions, the limit fetch, the control loop) release the interpreter in short
// slices and wake for Ctrl-C; connect and disconnect release it around the thread's set-up and
// join. Each object's borrow flag stays held across its waits, except the driver's during
// wait_for_status, which other threads may use meanwhile. The watching calls (is_connected,
// is_started, has_connection_errored, stats, get_remote_addr, str) take nothing of the driver:
// they read its published status, so any thread makes them at any moment.
#include "stmo/driver_py.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "kit/time_util.hpp"
#include "py/blocking.hpp"
#include "py/borrow.hpp"
#include "py/box.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "stmo/driver.hpp"
#include "stmo/stmo_py.hpp"
#include "thread_util_py.hpp"

namespace velmora::stmo {

namespace nb = nanobind;

namespace {

// In a forked child, a driver whose connection was made before the fork, or that a call was
// inside at the fork, is the parent's (py/borrow.hpp).
constexpr vpy::ForkedOwner kDriverOwner{
    "This StreamMotionDriver's connection",
    "make a new driver in this process (disconnect lets go of this one and leaves the parent's stream running)"};

// Wraps the native driver with the borrow flag that all Python calls on it go through; the flag
// decides whether the connection is this process's or one inherited across a fork.
struct PyStreamMotionDriver {
    // Arguments are already converted and validated by __init__; they go straight to the native
    // driver.
    PyStreamMotionDriver(net::IpAddress addr, std::uint8_t size, bool last, proto::WireForm form)
        : core(addr, size, last, form) {}
    // The destructor never raises and picks one of two ends: an inherited connection is only let
    // go, so the parent's thread, socket and stream keep running; otherwise the native disconnect
    // stops and joins the I/O thread.
    ~PyStreamMotionDriver() {
        if (flag.inherited()) {
            // let_go wakes and joins nothing, so the child never touches the parent's thread.
            core.let_go();
            return;
        }
        // Destruction joins the I/O thread; other Python threads run meanwhile. During finalization
        // (holds_gil() false) it joins with the lock kept: no other thread may take it then.
        if (vpy::holds_gil()) {
            vpy::without_gil([&] { core.disconnect(); });
        } else {
            core.disconnect();
        }
    }
    // The native driver; every method below reaches the connection through it.
    StreamMotionDriver core;
    // Shares its owner text with the loop's flag, so a refused call in a forked child names the
    // driver's connection and suggests making a new driver.
    vpy::BorrowFlag flag{kDriverOwner};
};

// The object control_loop returns; it holds the driver object rather than the native driver, so
// the driver stays alive as long as any loop made from it.
struct PyStmoControlLoop {
    // Takes a reference to the Python driver object (nb::borrow in control_loop), not a copy of
    // the driver.
    explicit PyStmoControlLoop(nb::object d) : driver(std::move(d)) {}
    // Handing a new loop object to Python moves it; its borrow flag starts free.
    PyStmoControlLoop(PyStmoControlLoop&& o) noexcept : driver(std::move(o.driver)), entered(std::move(o.entered)) {}

    // A strong reference: while the loop exists, the driver's destructor (which disconnects)
    // cannot run.
    nb::object driver;
    // The connection whose control-loop flag __enter__ set; __exit__ clears exactly that flag.
    std::shared_ptr<ConnectionShared> entered;
    // The loop's own flag: wait_for_status holds it mutably for the whole wait, while the driver's
    // flag is taken only in short stretches.
    vpy::BorrowFlag flag{kDriverOwner};
};

// Unwraps a Result: an error becomes the matching Python exception and the value is moved out, so
// each Result is taken once.
template <typename T>
T take(Result<T>&& r) {
    if (!r.ok()) py::raise_py_exception(r.error());
    return std::move(r.value());
}

// Raises for a present error; an empty optional means success and does nothing.
void check(const std::optional<StreamMotionError>& e) {
    if (e) py::raise_py_exception(*e);
}

// One Waiter is shared by every Python call; it is built on first use and lives until the process
// ends.
const Waiter& python_waiter() {
    // wait_interruptible runs the step in slices with the interpreter released; the check after it
    // makes even a one-slice wait turn a pending Ctrl-C into a raised KeyboardInterrupt through
    // nb::python_error.
    static const Waiter w = [](time_util::Deadline deadline, const StepFn& step) {
        bool done = vpy::wait_interruptible(deadline, step);
        // A wait of a single slice (the fetch's pauses) ends without a signal check of its own.
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
        return done;
    };
    return w;
}

// A time-out in seconds: finite and not negative (-0 is 0); ValueError before anything happens.
std::chrono::nanoseconds timeout_from(double secs, const char* arg) {
    // Comparing with 0.0 also matches -0.0, so -0.0 goes in as 0.0; e.g. -0.0 gives 0 ns, 0.25
    // gives 250,000,000 ns, and -0.5 fails.
    auto d = Duration::from_secs_f64(secs == 0.0 ? 0.0 : secs);
    // A failed conversion and a NaN or infinity both end here, before any driver call; the message
    // shows the value as Python's repr prints a float.
    if (!d || !std::isfinite(secs))
        vpy::raise_with_note(PyExc_ValueError,
                             "time-out must be a finite, non-negative number of seconds, not " +
                                 nb::cast<std::string>(nb::repr(nb::float_(secs))),
                             arg);
    // The caller gets nanoseconds; start also keeps the seconds for its messages.
    return d->as_nanos();
}

// Accepts an ipaddress-style object by its bytes `packed` attribute first, so no round trip
// through text; anything else goes through its string form.
net::IpAddress address_from_py(nb::handle h) {
    if (nb::hasattr(h, "packed")) {
        nb::object packed = h.attr("packed");
        // A `packed` attribute that is not bytes is ignored, and the object falls through to the
        // text parse below.
        if (PyBytes_Check(packed.ptr())) {
            auto a = net::IpAddress::from_packed(std::string_view(
                PyBytes_AS_STRING(packed.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(packed.ptr()))));
            // from_packed refuses a byte length it cannot map to an address; that is a ValueError,
            // with no fallback to the text form.
            if (!a) vpy::raise(PyExc_ValueError, "invalid packed length");
            return *a;
        }
    }
    // str() of the object: a plain string passes unchanged, and any other object is parsed by its
    // printed form.
    nb::str text = nb::str(h);
    auto a = net::IpAddress::parse(text.c_str());
    // Both the packed path and the text path raise ValueError, so a bad address never reaches the
    // native driver.
    if (!a) vpy::raise(PyExc_ValueError, "invalid IP address syntax");
    return *a;
}

// What a sequence's reported length may reserve up front; a longer batch grows as it is read.
constexpr Py_ssize_t kReserveHintCap = 4096;

// Converts a batch into native commands in iteration order; a str is refused although Python
// counts it a sequence, so "abc" is not read as three items.
std::vector<proto::MotionCommandPacket> motions_from_py(nb::handle h, const char* arg) {
    if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()))
        vpy::raise_with_note(PyExc_TypeError,
                             "'" + vpy::py_type_name(h) + "' object cannot be converted to 'Sequence'", arg);
    std::vector<proto::MotionCommandPacket> out;
    // The length is only a hint: the items are taken by iterating, and a sequence may report
    // far more than it holds.
    Py_ssize_t n = PySequence_Size(h.ptr());
    // Example: a sequence that reports 1,000,000 items reserves 4096 slots, and the vector grows
    // beyond that only if the items really are there.
    if (n > 0) out.reserve(static_cast<std::size_t>(std::min(n, kReserveHintCap)));
    else PyErr_Clear();
    // Each item is converted with the argument name for its error messages; the first item that
    // fails raises, and nothing of the batch is queued.
    vpy::for_each_item(h, nullptr, [&](nb::handle item) { out.push_back(py::motion_command_from_py(item, arg)); });
    return out;
}

// Refuses a command whose position the controller could not take (proto::first_unsendable_position):
// ValueError naming the argument (with the command's index in a batch), the axis and the value.
void check_sendable(const proto::MotionCommandPacket& m, const char* arg, std::optional<std::size_t> index) {
    // An empty result means every axis can be sent; otherwise it is the index of the first bad
    // axis, used below for its name and value.
    auto bad = proto::first_unsendable_position(m);
    if (!bad) return;
    std::string where = arg;
    // In a batch the place reads like "motions[3]"; a single command names only its argument.
    if (index) where += "[" + std::to_string(*index) + "]";
    // The axis name depends on the command's joint format, so the same index may print under
    // different names for joint and Cartesian commands.
    vpy::raise_with_note(PyExc_ValueError,
                         where + ": " + proto::position_axis_name(m.joint_format, *bad) + " = " +
                             nb::cast<std::string>(nb::repr(nb::float_(m.position[*bad]))) +
                             " is not a position the controller can take (finite, within the single-precision range)",
                         arg);
}

// protocol_version: None (asked of the controller) or 1 (the classic form of controllers that
// speak only version 1); anything else is a ValueError naming both.
proto::WireForm wire_form_from_py(nb::handle h) {
    // None leaves the version to be negotiated with the controller.
    if (h.is_none()) return proto::WireForm::Negotiated;
    // Only an exact int is taken: True, int subclasses and 1.0 all fall through to the ValueError.
    if (PyLong_CheckExact(h.ptr())) {
        int overflow = 0;
        // The overflow test keeps a huge int, which the conversion cannot hold, from ever counting
        // as 1.
        if (PyLong_AsLongLongAndOverflow(h.ptr(), &overflow) == proto::kClassicVersion && overflow == 0)
            return proto::WireForm::Classic;
    }
    // Every value other than None or 1 ends here, with the note naming protocol_version.
    vpy::raise_with_note(PyExc_ValueError,
                         "protocol_version must be None or 1, not " + nb::cast<std::string>(nb::repr(h)),
                         "protocol_version");
}

// A motion command for a stream the controller ended: StreamEndedError naming the sign, until the
// next start (the I/O thread would refuse it all the same).
void refuse_if_ended(const StreamMotionDriver& core) {
    // Reads only the published status, so it needs no borrow; the command callers run it after
    // their own argument checks, so a bad argument is reported before an ended stream.
    if (auto sign = core.stream_end()) py::raise_stream_ended(*sign);
}

// The cast cannot fail, since only control_loop builds a loop and it always passes a driver
// object.
PyStreamMotionDriver& driver_of(PyStmoControlLoop& loop) { return nb::cast<PyStreamMotionDriver&>(loop.driver); }

using DriverClass = nb::class_<PyStreamMotionDriver>;

// connect, start, stop, disconnect, refresh, and the state queries.
void def_connection(DriverClass& cls) {
    // Arguments are converted while the flag is held but before any socket or thread is made, so a
    // bad thread_config leaves the driver untouched.
    cls.def(
        "connect",
        [](PyStreamMotionDriver& self, nb::handle thread_config) {
            auto guard = self.flag.borrow_mut();
            auto tc = thread_util::py::optional_config_from_py(thread_config, "thread_config");
            // Called on every connect, before the connection is made.
            thread_util::py::stop_streams_when_multiprocessing_child_ends();
            // The guard is given a test of whether a connection is held, and it lives until the
            // lambda returns, so it sees the state after the connect below, whether that succeeded
            // or failed.
            auto bound = self.flag.bind_after([&] { return self.core.holds_connection(); });
            // connect blocks for the thread's set-up, so other Python threads run meanwhile; its
            // error is raised only after the interpreter is taken back.
            check(vpy::without_gil([&] { return self.core.connect(tc); }));
        },
        nb::arg("thread_config").none() = nb::none(), nb::sig("def connect(self, thread_config=None)"),
        "Binds a local UDP socket to the controller's Stream Motion port (60015)\n"
        "and spawns the I/O thread. No-op if already connected.\n\n# Errors\n"
        "I/O failure binding or connecting the socket, or failure to spawn the I/O thread.");
    // start is not wrapped in without_gil: its waiting is done by python_waiter, which releases
    // the interpreter in slices and still sees Ctrl-C.
    cls.def(
        "start",
        [](PyStreamMotionDriver& self, nb::handle timeout_secs, nb::handle discard_until_ready) {
            auto guard = self.flag.borrow_mut();
            // Narrowed to float first, so the nanosecond time-out and the seconds start reports
            // come from the same value; a double beyond float range becomes infinity and
            // timeout_from rejects it.
            float secs = static_cast<float>(vpy::to_f64(timeout_secs, "timeout_secs"));
            const bool discard = vpy::to_bool(discard_until_ready, "discard_until_ready");
            auto d = timeout_from(secs, "timeout_secs");
            // discard_until_ready is converted before the time-out is checked, so a bad value for
            // either raises before the start packet is sent.
            check(self.core.start(d, secs, python_waiter(), discard));
        },
        nb::arg("timeout_secs").none() = 2.0, nb::kw_only(), nb::arg("discard_until_ready").none() = false,
        nb::sig("def start(self, timeout_secs=2.0, *, discard_until_ready=False)"),
        "Sends the start packet and waits for the controller's version response.\n"
        "With `discard_until_ready`, the commands still queued are dropped first, and every batch\n"
        "and move handed over afterwards, until the first status of the new stream that is ready\n"
        "for commands (batches raise `stmo.DiscardedError`, moves end Ended).\n\n# Errors\n"
        "[`StreamMotionError::NotConnected`] if [`connect`](Self::connect) has not succeeded;\n"
        "`stmo.NetworkError.ConnectionRefusedError` as soon as nothing listens at the controller's\n"
        "port (60015); [`StreamMotionError::Timeout`] if no version response arrives within\n"
        "`timeout_secs`.");
    // Takes the borrow like every call that changes the connection, so a stop cannot overlap a
    // start or a refresh.
    cls.def(
        "stop",
        [](PyStreamMotionDriver& self) {
            auto guard = self.flag.borrow_mut();
            check(self.core.stop());
        },
        nb::sig("def stop(self)"), "Sends a stop packet, halting the stream on the controller side.");
    // The one call, besides destruction, allowed on an inherited connection.
    cls.def(
        "disconnect",
        [](PyStreamMotionDriver& self) {
            auto guard = self.flag.borrow_mut_even_inherited();
            // In a forked child it only lets go; in the owner it joins the I/O thread with the
            // interpreter released.
            if (guard.inherited()) self.core.let_go();
            else vpy::without_gil([&] { self.core.disconnect(); });
            // Unbinding after either path ties the driver to no process any more, so a later
            // connect in this process is allowed.
            self.flag.unbind();
        },
        nb::sig("def disconnect(self)"),
        "Stops the stream and joins the I/O thread, blocking until it exits.\nCalled automatically on drop.");
    // No borrow: it answers during any other call, and false for an inherited connection without
    // looking at the native driver.
    cls.def(
        "is_connected", [](PyStreamMotionDriver& self) { return !self.flag.inherited() && self.core.is_connected(); },
        nb::sig("def is_connected(self)"), "Returns `true` if the I/O thread is alive.");
    cls.def(
        "is_started", [](PyStreamMotionDriver& self) { return !self.flag.inherited() && self.core.is_started(); },
        nb::sig("def is_started(self)"),
        "Returns `true` once [`start`](Self::start) has completed on the current connection, while the\n"
        "stream runs: `false` again after `stop`, `end_stream`, a `start` that timed out, or when the\n"
        "controller ended the stream (its ready bit dropped, or its statuses stopped for 0.5 s).");
    cls.def(
        "has_connection_errored",
        [](PyStreamMotionDriver& self) { return !self.flag.inherited() && self.core.has_connection_errored(); },
        nb::sig("def has_connection_errored(self)"),
        "Returns `true` if the I/O thread exited with an error, or if sends have\n"
        "failed for several consecutive interpolation cycles.");
    // Moves everything the I/O thread has handed over into the driver's storage; the pull calls
    // read that storage afterwards.
    cls.def(
        "refresh",
        [](PyStreamMotionDriver& self) {
            auto guard = self.flag.borrow_mut();
            check(self.core.refresh());
        },
        nb::sig("def refresh(self)"), "Drains packets received by the I/O thread into the driver's internal buffers.");
}

// What the controller sent, the statistics and the text form.
void def_received_data(DriverClass& cls) {
    // The whole batch comes back from the native call before any Python object is built, and an
    // error raises before the list is filled.
    cls.def(
        "pull_states",
        [](PyStreamMotionDriver& self) {
            auto guard = self.flag.borrow_mut();
            nb::list out;
            for (const auto& s : take(self.core.pull_states())) out.append(py::robot_status_to_py(s));
            return out;
        },
        nb::sig("def pull_states(self)"), "Drains and returns all buffered robot status packets.");
    cls.def(
        "pull_command_positions",
        [](PyStreamMotionDriver& self) {
            auto guard = self.flag.borrow_mut();
            nb::list out;
            for (const auto& p : take(self.core.pull_command_positions())) out.append(py::command_position_to_py(p));
            return out;
        },
        nb::sig("def pull_command_positions(self)"), "Drains and returns all buffered command position packets.");
    // Returns None when the time-out passes with no position, not an exception; a stored position
    // is returned first whatever the time-out.
    cls.def(
        "wait_for_command_position",
        [](PyStreamMotionDriver& self, nb::handle timeout_secs) -> nb::object {
            auto guard = self.flag.borrow_mut();
            auto d = timeout_from(vpy::to_f64(timeout_secs, "timeout_secs"), "timeout_secs");
            auto p = take(self.core.wait_for_command_position(d, python_waiter()));
            if (!p) return nb::none();
            return py::command_position_to_py(*p);
        },
        nb::arg("timeout_secs").none() = 0.2, nb::sig("def wait_for_command_position(self, timeout_secs=0.2)"),
        "Blocks until a command position packet arrives, or returns `None` after `timeout_secs`.");
    // Refuses an inherited connection but takes no borrow, so like the other watching calls it may
    // run beside a call that holds the driver.
    cls.def(
        "get_remote_addr",
        [](PyStreamMotionDriver& self) {
            self.flag.refuse_inherited();
            return self.core.remote_addr();
        },
        nb::sig("def get_remote_addr(self)"), "Returns the controller's IP address as a string.");
    // Counters come from the published status, all zero without a connection.
    cls.def(
        "stats",
        [](PyStreamMotionDriver& self) {
            self.flag.refuse_inherited();
            return py::stats_to_py(self.core.stats());
        },
        nb::sig("def stats(self)"),
        "I/O health counters for the current connection, all zero when there is\n"
        "none. Non-zero `send_failures` or `tx_errors` mean commands did not\n"
        "reach the wire; non-zero `missed_status_cycles` means the controller's\n"
        "side of the exchange dropped.");
    // The text form still works on an inherited driver: only its connected part then reads false.
    cls.def("__str__", [](PyStreamMotionDriver& self) {
        return self.core.text(!self.flag.inherited() && self.core.is_connected());
    });
}

// Queued commands and the movement-limit fetch.
void def_commands(DriverClass& cls) {
    // Every command of the batch is converted and checked before any is queued, so a ValueError at
    // motions[3] sends none of them.
    cls.def(
        "command_motion",
        [](PyStreamMotionDriver& self, nb::handle motions) {
            auto guard = self.flag.borrow_mut();
            auto list = motions_from_py(motions, "motions");
            for (std::size_t i = 0; i < list.size(); ++i) check_sendable(list[i], "motions", i);
            // The ended-stream test comes after the argument checks, so a bad batch gets its
            // ValueError even when the stream has ended.
            refuse_if_ended(self.core);
            // The returned handle is set once the last command of the batch has gone out.
            return py::handle_to_py(take(self.core.command_motion(std::move(list))));
        },
        nb::arg("motions").none(), nb::sig("def command_motion(self, motions)"),
        "Queues motion commands; the I/O thread sends one per controller cycle.\n"
        "The returned handle is set once the whole batch has been sent.\n\n# Errors\n"
        "[`StreamMotionError::NotConnected`] or [`StreamMotionError::NotStarted`] if\n"
        "[`connect`](Self::connect) and [`start`](Self::start) have not succeeded.");
    // Runs the same checks as a batch, in the same order, for one command with no index in its
    // message.
    cls.def(
        "command_motion_single",
        [](PyStreamMotionDriver& self, nb::handle motion) {
            auto guard = self.flag.borrow_mut();
            auto m = py::motion_command_from_py(motion, "motion");
            check_sendable(m, "motion", std::nullopt);
            refuse_if_ended(self.core);
            check(self.core.command_motion_single(m));
        },
        nb::arg("motion").none(), nb::sig("def command_motion_single(self, motion)"));
    // extra_axis is range-checked as a uint8 here; the limit of three extra axes is checked by the
    // native fetch.
    cls.def(
        "fetch_movement_limits",
        [](PyStreamMotionDriver& self, nb::handle extra_axis) {
            auto guard = self.flag.borrow_mut();
            auto extra = vpy::to_int<std::uint8_t>(extra_axis, "extra_axis");
            // The fetch waits through python_waiter, so Ctrl-C ends it; a successful fetch is also
            // kept in the driver's cache.
            return py::limits_to_py(take(self.core.fetch_movement_limits(extra, python_waiter())));
        },
        nb::arg("extra_axis").none() = 0, nb::sig("def fetch_movement_limits(self, extra_axis=0)"),
        "Requests the per-axis velocity, acceleration, and jerk threshold tables, blocking\n"
        "until all are received. `extra_axis` is the number of axes beyond the standard six.\n"
        "Results are cached after the first successful fetch.\n\n# Errors\n"
        "[`StreamMotionError::NotConnected`] or [`StreamMotionError::NotStarted`] before\n"
        "[`connect`](Self::connect) and [`start`](Self::start), or if the connection drops\n"
        "mid-fetch; [`StreamMotionError::JointDataSizeError`] if `extra_axis > 3`.");
    // Blocks until the I/O thread has dropped the queue; the count returned is the number of
    // commands it dropped.
    cls.def(
        "discard_queue",
        [](PyStreamMotionDriver& self) {
            auto guard = self.flag.borrow_mut();
            return self.core.discard_queue(python_waiter());
        },
        nb::sig("def discard_queue(self)"),
        "Drops every motion command still queued (of `command_motion`, `command_motion_single`\n"
        "and `send_command`) and returns how many; each batch cut short ends: a wait on its\n"
        "handle raises `stmo.DiscardedError`. Sent commands and a running move are not touched.\n"
        "0 without a connection. The controller's end of a stream drops the queue by itself.");
}

// Generated moves, the halt and the end of a stream at rest; the control loop.
void def_moves(DriverClass& cls) {
    // All argument checks run first, then a refusal check, then the limit tables (possibly a
    // fetch), then a second refusal check, and only then is the move handed to the I/O thread.
    cls.def(
        "move_joints",
        [](PyStreamMotionDriver& self, nb::handle format, nb::handle tmpl, nb::handle joints, nb::handle limits,
           nb::handle scale, nb::handle payload, nb::handle max_payload) {
            auto guard = self.flag.borrow_mut();
            std::size_t axes = 0;
            // Reports how many axes the target uses through `axes`; that count selects the tables
            // and the axes planned.
            const proto::MotionCommandPacket target = py::joints_command_from_py(format, tmpl, joints, &axes);
            check_sendable(target, "joints", std::nullopt);
            const double k = vpy::to_f64(scale, "scale");
            // Written as a negated range test so NaN fails too; e.g. 0 and 1.5 are refused, 1.0
            // and 0.01 pass.
            if (!(k > 0 && k <= 1))
                vpy::raise_with_note(PyExc_ValueError,
                                     "scale must be above 0 and at most 1, not " +
                                         nb::cast<std::string>(nb::repr(nb::float_(k))),
                                     "scale");
            std::optional<JointMovementLimits> given;
            // A copy of the caller's tables, so later changes to the Python object do not affect
            // the move.
            if (!limits.is_none()) given = vpy::boxed_copy<JointMovementLimits>(limits, "limits");
            std::optional<Payload> load;
            // Exactly one of the two given is an error; the note names the one given, e.g. only
            // max_payload gives a note on "max_payload".
            if (payload.is_none() != max_payload.is_none())
                vpy::raise_with_note(PyExc_ValueError, "payload and max_payload go together",
                                     payload.is_none() ? "max_payload" : "payload");
            // Without both values, load stays empty and planning uses the maximum payload.
            if (!payload.is_none()) load = Payload{vpy::to_f64(payload, "payload"), vpy::to_f64(max_payload, "max_payload")};
            // Checked before the tables are looked for, so a refused move never starts a fetch;
            // the error form raises the driver's exception, the busy form a RuntimeError.
            if (auto refusal = self.core.move_refusal()) {
                if (refusal->error) py::raise_py_exception(*refusal->error);
                vpy::raise(PyExc_RuntimeError, refusal->busy);
            }
            refuse_if_ended(self.core);
            // Caller's tables win; otherwise the cached ones, or a fetch for `axes` axes that is
            // then cached.
            const JointMovementLimits tables = given ? *given : take(self.core.move_tables(axes, python_waiter()));
            AxisLimits planned{};
            std::string error;
            // planning_limits fills `planned` for the first `axes` axes, scaled by k and the
            // payload; on failure `error` holds the text for the ValueError.
            if (!planning_limits(tables, axes, k, load, planned, error))
                vpy::raise_with_note(PyExc_ValueError, error, "limits");
            // The fetch may have taken a while: the stream may have changed meanwhile.
            if (auto refusal = self.core.move_refusal()) {
                if (refusal->error) py::raise_py_exception(*refusal->error);
                vpy::raise(PyExc_RuntimeError, refusal->busy);
            }
            // Only the target's positions go on; its format and template were used up in the
            // conversion above.
            return py::move_handle_to_py(self.core.move_joints(target.position, axes, planned));
        },
        nb::arg("format").none(), nb::arg("template").none(), nb::arg("joints").none(), nb::kw_only(),
        nb::arg("limits").none() = nb::none(), nb::arg("scale").none() = 1.0, nb::arg("payload").none() = nb::none(),
        nb::arg("max_payload").none() = nb::none(),
        nb::sig("def move_joints(self, format, template, joints, *, limits=None, scale=1.0, payload=None, "
                "max_payload=None)"),
        "Moves to `joints` (in `format` and `template`) on a jerk-limited trajectory that the I/O\n"
        "thread generates, one command per controller cycle, within the controller's limits:\n"
        "for each axis the lowest entry of each table of `limits` (None: the controller's own,\n"
        "fetched once and cached), at the maximum payload unless `payload` and `max_payload` are\n"
        "given, times `scale` (above 0, at most 1). It starts from the last command sent, and\n"
        "arrives at rest; its last command is the target. Called while a move runs, the new target\n"
        "takes over from the next cycle, and the earlier handle ends Replaced.\n\n# Errors\n"
        "StreamMotionError Not connected / Not started; RuntimeError while a control loop runs or\n"
        "queued commands are being sent; ValueError for a target that is not finite or out of\n"
        "range, a scale out of range, or an axis without limits.");
    // The time-out is checked before anything is sent; a Timeout is raised only after the stop has
    // gone out.
    cls.def(
        "end_stream",
        [](PyStreamMotionDriver& self, nb::handle timeout_secs) {
            auto guard = self.flag.borrow_mut();
            auto d = timeout_from(vpy::to_f64(timeout_secs, "timeout_secs"), "timeout_secs");
            check(self.core.end_stream(d, python_waiter()));
        },
        nb::arg("timeout_secs").none() = 5.0, nb::sig("def end_stream(self, timeout_secs=5.0)"),
        "Ends the stream at rest: halts a running move (within its limits), sends one command at\n"
        "the held position flagged last, waits for a status whose in-motion bit is clear, then\n"
        "stops. The stop goes out however the call ends. When the controller ends the stream, before\n"
        "or during the call, it stops and returns at once.\n\n# Errors\n"
        "StreamMotionError Not connected / Not started; TimeoutError \"Timeout\" (after the stop)\n"
        "when the robot has not come to rest within `timeout_secs`.");
    // Takes no borrow, so it works while another thread waits on a move or holds the driver; an
    // inherited connection is still refused.
    cls.def(
        "halt",
        [](PyStreamMotionDriver& self) {
            self.flag.refuse_inherited();
            return py::move_handle_to_py(take(self.core.halt()));
        },
        nb::sig("def halt(self)"),
        "Brakes the running move to rest within its limits, from the next command the I/O thread\n"
        "sends; its handle ends Halted, and the returned one Reached at rest. Any thread may call\n"
        "it at any moment, also while another thread waits on a move or holds the driver. A\n"
        "controlled stop, not an emergency stop: the stream stays started.\n\n# Errors\n"
        "StreamMotionError Not connected / Not started.");
    // Holds the driver's flag in shared form only while the loop object is built; the loop keeps
    // its own reference to the driver.
    cls.def(
        "control_loop",
        [](nb::handle self) {
            auto guard = nb::cast<PyStreamMotionDriver&>(self).flag.borrow();
            return PyStmoControlLoop(nb::borrow(self));
        },
        nb::sig("def control_loop(self)"), "Returns a control-loop context manager for this driver.");
}

// Registers the final class; the methods are grouped into the four def_ helpers called at the end.
void register_driver_class(nb::module_& m) {
    vpy::all_append(m, "StreamMotionDriver");
    DriverClass cls(
        m, "StreamMotionDriver",
        "StreamMotionDriver(addr, buffer_size_before_drain, send_last_command=False, *, protocol_version=None)\n--\n\n"
        "Driver for FANUC Stream Motion (STMO), a UDP protocol in which the controller\n"
        "requests a position command every interpolation cycle (typically 8ms).\n"
        "A dedicated I/O thread answers each cycle from a queue of motion commands;\n"
        "dropping the driver disconnects, joining that thread.",
        nb::is_final());
    // nanobind passes uninitialised storage; every argument is converted before placement new, so
    // a raise leaves nothing half-built for the destructor to run on.
    cls.def(
        "__init__",
        [](PyStreamMotionDriver* self, nb::handle addr, nb::handle size, nb::handle last, nb::handle version) {
            auto b = vpy::to_int<std::uint8_t>(size, "buffer_size_before_drain");
            bool l = vpy::to_bool(last, "send_last_command");
            net::IpAddress a = address_from_py(addr);
            proto::WireForm form = wire_form_from_py(version);
            new (self) PyStreamMotionDriver(a, b, l, form);
        },
        nb::arg("addr").none(), nb::arg("buffer_size_before_drain").none(),
        nb::arg("send_last_command").none() = false, nb::kw_only(), nb::arg("protocol_version").none() = nb::none(),
        nb::sig("def __init__(self, addr, buffer_size_before_drain, send_last_command=False, *, protocol_version=None)"));
    def_connection(cls);
    def_received_data(cls);
    def_commands(cls);
    def_moves(cls);
}

// The loop's methods each borrow the loop's flag and then the driver's flag, always in that order.
void register_loop_class(nb::module_& m) {
    vpy::all_append(m, "StmoControlLoop");
    nb::class_<PyStmoControlLoop> cls(m, "StmoControlLoop",
                                      "Python context-manager counterpart of [`StmoControlLoop`].", nb::is_final());
    // Holds the driver's flag mutably while setting the connection's control-loop flag; a failure
    // (no connection) raises and leaves `entered` as it was.
    cls.def(
        "__enter__",
        [](nb::handle self_obj) {
            auto& self = nb::cast<PyStmoControlLoop&>(self_obj);
            auto guard = self.flag.borrow();
            auto& drv = driver_of(self);
            auto dguard = drv.flag.borrow_mut();
            self.entered = take(drv.core.loop_enter());
            // Returns the same Python object, so `with d.control_loop() as loop` binds the loop
            // itself.
            return nb::borrow(self_obj);
        },
        nb::sig("def __enter__(self)"));
    cls.def(
        "__exit__",
        [](PyStmoControlLoop& self, nb::handle, nb::handle, nb::handle) {
            // Borrows nothing and never raises: it only clears the flag its __enter__ set.
            if (self.entered) self.entered->control_loop.store(false, std::memory_order_release);
            // Dropping the reference lets that connection's shared state go once nothing else
            // holds it.
            self.entered.reset();
        },
        nb::arg("_exc_type").none(), nb::arg("_exc_value").none(), nb::arg("_traceback").none(),
        nb::sig("def __exit__(self, _exc_type, _exc_value, _traceback)"));
    // The loop's flag stays held for the whole wait; the driver's is taken only in short
    // stretches, so other threads can use the driver while this one waits.
    cls.def(
        "wait_for_status",
        [](PyStmoControlLoop& self, nb::handle timeout_secs) -> nb::object {
            auto guard = self.flag.borrow_mut();
            float secs = static_cast<float>(vpy::to_f64(timeout_secs, "timeout_secs"));
            auto d = timeout_from(secs, "timeout_secs");
            auto& drv = driver_of(self);
            std::shared_ptr<ConnectionShared> shared;
            std::uint32_t ticket;
            {
                // A shared borrow is enough to check the loop and get the connection's state;
                // `shared` keeps that state alive for the wait even if the driver disconnects.
                auto s = drv.flag.borrow();
                check(drv.core.loop_check());
                shared = drv.core.shared();
                // Listen before looking, so a status announced from here on ends the wait.
                ticket = shared->status_event.listen();
            }
            auto deadline = time_util::deadline_after(d);
            while (true) {
                {
                    // Each pass borrows the driver mutably only to look for a status, then
                    // releases it before waiting.
                    auto x = drv.flag.borrow_mut();
                    // The driver disconnected during the wait: NotConnected rather than waiting on
                    // a state that is no longer the driver's.
                    if (!drv.core.shared()) py::raise_py_exception(StreamMotionError::not_connected());
                    // A status that arrived after the one returned last ends the wait at once,
                    // even if it arrived before this call.
                    if (auto st = drv.core.loop_take_status()) return py::robot_status_to_py(*st);
                }
                // Waits on the ticket from before the look, so a status announced after the look
                // but before the wait still wakes it.
                bool notified = vpy::wait_interruptible(
                    deadline, [&](std::chrono::nanoseconds slice) { return shared->status_event.wait_for(ticket, slice); });
                // The deadline was fixed once before the loop, so wake-ups with nothing new do not
                // extend the time-out.
                if (!notified) py::raise_py_exception(StreamMotionError::timeout());
                // Listening again before the next look keeps the same rule: anything announced
                // after this point ends the next wait.
                ticket = shared->status_event.listen();
            }
        },
        nb::arg("timeout_secs").none(), nb::sig("def wait_for_status(self, timeout_secs)"),
        "Blocks (GIL released) until the next robot status packet arrives.\n\n# Errors\n"
        "Timeout if no status arrives within `timeout_secs`; not-connected or\n"
        "not-started if the connection or session is gone.");
    // The command is converted and checked before the driver is borrowed, so a bad command raises
    // without touching the driver.
    cls.def(
        "send_command",
        [](PyStmoControlLoop& self, nb::handle motion) {
            auto guard = self.flag.borrow_mut();
            auto m = py::motion_command_from_py(motion, "motion");
            check_sendable(m, "motion", std::nullopt);
            auto& drv = driver_of(self);
            auto x = drv.flag.borrow_mut();
            // The loop's control-loop flag must still be set; outside an entered loop this raises
            // NotStarted.
            check(drv.core.loop_check());
            refuse_if_ended(drv.core);
            check(drv.core.loop_send(m));
        },
        nb::arg("motion").none(), nb::sig("def send_command(self, motion)"),
        "Sends a single motion command in reply to the most recent status.\n\n# Errors\n"
        "Not-connected or not-started if used outside an entered context manager.");
}

}  // namespace

// Registers both classes, then test-only functions on the internal module.
void register_driver(nb::module_& m) {
    register_driver_class(m);
    register_loop_class(m);
    vpy::internal_module().def(
        "stmo_end_io_thread",
        [](PyStreamMotionDriver& driver) {
            auto guard = driver.flag.borrow_mut();
            // Runs with the interpreter released, since ending the thread may block; the
            // connection stays in place.
            vpy::without_gil([&] { driver.core.end_thread_for_test(); });
        },
        nb::arg("driver"));
    vpy::internal_module().def(
        "stmo_fail_sends",
        [](PyStreamMotionDriver& driver, int err, int count) {
            // A shared borrow is enough: the values go into atomics of the connection's state, and
            // without a connection nothing happens.
            auto guard = driver.flag.borrow();
            if (auto shared = driver.core.shared()) {
                shared->test_send_errno.store(err, std::memory_order_relaxed);
                shared->test_send_failures.store(count, std::memory_order_relaxed);
            }
        },
        nb::arg("driver"), nb::arg("errno"), nb::arg("count"));
    // Holds the lock of the driver's channel named `which` for `secs` s, from `after` s on
    // (interpreter released); returns (locked, released): the monotonic clock (time.monotonic)
    // just before the lock was taken and just after it was let go. The driver is borrowed only to
    // find the channel: other threads' calls (a start) run meanwhile, as they would beside a
    // caller held up in a call.
    vpy::internal_module().def(
        "stmo_hold_channel",
        [](PyStreamMotionDriver& driver, const std::string& which, double secs, double after) {
            // Found while the driver is borrowed, then used with the borrow released, so other
            // threads' calls run during the hold.
            std::function<void(std::chrono::nanoseconds)> hold;
            {
                auto guard = driver.flag.borrow();
                hold = driver.core.channel_holder_for_test(which);
            }
            if (!hold) vpy::raise(PyExc_ValueError, "no connection, or no channel named " + which);
            // Hold and delay are clamped to 0–60 s; e.g. 90 s holds for 60 s and -1 s for none.
            const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(std::clamp(secs, 0.0, 60.0)));
            auto seconds = [] {
                return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            };
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(std::clamp(after, 0.0, 60.0)));
            double locked = 0.0, released = 0.0;
            // Delay, hold and both clock readings run with the interpreter released, so Python
            // threads run while the lock is held.
            vpy::without_gil([&] {
                std::this_thread::sleep_for(wait);
                locked = seconds();
                hold(d);
                released = seconds();
            });
            return nb::make_tuple(locked, released);
        },
        nb::arg("driver"), nb::arg("which"), nb::arg("secs"), nb::arg("after") = 0.0);
    // How recent a status must be, in seconds, for the next starts to find the controller
    // streaming; None: the bound from the interpolation period.
    vpy::internal_module().def(
        "stmo_streaming_bound",
        [](PyStreamMotionDriver& driver, std::optional<double> secs) {
            auto guard = driver.flag.borrow();
            if (auto shared = driver.core.shared()) {
                // None maps to -1, meaning the built-in bound; a negative value counts as 0 and
                // large ones are capped at 1e6 s; e.g. 2.5 gives 2,500,000,000 ns.
                const double s = secs ? (*secs >= 0.0 ? std::min(*secs, 1e6) : 0.0) : -1.0;
                const std::int64_t ns = s < 0.0 ? -1 : static_cast<std::int64_t>(s * 1e9);
                shared->test_streaming_bound_ns.store(ns, std::memory_order_relaxed);
            }
        },
        nb::arg("driver"), nb::arg("secs").none());
    // Why the controller ended the stream of the driver's last start, as the I/O thread saw it
    // ("statuses stopped for 0.5 s", ...); None while it runs, or without one.
    vpy::internal_module().def(
        "stmo_stream_end",
        [](PyStreamMotionDriver& driver) -> std::optional<std::string> {
            // Takes no borrow: it reads only the published end sign and turns it into its reason
            // text.
            if (auto sign = driver.core.stream_end()) return std::string(stream_end_reason(*sign));
            return std::nullopt;
        },
        nb::arg("driver"));
    // How long, in seconds, statuses may stop before the stream counts as ended by the controller
    // (and a move as ended); None: kStreamSilence.
    vpy::internal_module().def(
        "stmo_silence_bound",
        [](PyStreamMotionDriver& driver, std::optional<double> secs) {
            auto guard = driver.flag.borrow();
            if (auto shared = driver.core.shared()) {
                // Same mapping as the streaming bound: None gives -1 (the default silence) and
                // other values are clamped to 0–1e6 s; 1e6 s is 1e15 ns, well within int64.
                const double s = secs ? std::clamp(*secs, 0.0, 1e6) : -1.0;
                shared->test_silence_bound_ns.store(s < 0.0 ? -1 : static_cast<std::int64_t>(s * 1e9),
                                                    std::memory_order_relaxed);
            }
        },
        nb::arg("driver"), nb::arg("secs").none());
}

}  // namespace velmora::stmo
