// Test entry points on _velmora_core._internal for the Stream Motion pieces without a Python
// surface of their own: the codec, the buffer model, the error mapping, the counters and native
// setting of completion handles. Never listed in any __all__.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <thread>
#include <vector>

#include "py/box.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "stmo/buffer.hpp"
#include "stmo/generator.hpp"
#include "stmo/history.hpp"
#include "stmo/proto/codec.hpp"
#include "stmo/stmo_py.hpp"

namespace velmora::stmo::py {

using namespace velmora::stmo::proto;

namespace {

// The sent packet named by `kind` ("start", "stop", "command_position_request",
// "threshold_table_request", "version_number_request", or "motion" with `motion`).
TxPackets tx_from_py(const std::string& kind, nb::handle motion, std::uint32_t axis, std::uint32_t limit_type) {
    if (kind == "motion") return motion_command_from_py(motion, "motion");
    if (kind == "start") return tx::Start{};
    if (kind == "stop") return tx::Stop{};
    if (kind == "command_position_request") return tx::CommandPositionRequest{};
    if (kind == "version_number_request") return tx::VersionNumberRequest{};
    if (kind == "threshold_table_request") return tx::ThresholdTableRequest{axis, limit_type};
    vpy::raise(PyExc_ValueError, "unknown packet kind " + kind);
}

nb::object threshold_to_py(const ThresholdTableResponsePacket& t) {
    nb::dict d;
    d["axis_number"] = t.axis_number;
    d["limit_type"] = t.limit_type;
    d["vmax"] = t.vmax;
    d["inter_check_time"] = t.inter_check_time;
    nb::list a, b;
    for (float v : t.no_payload) a.append(static_cast<double>(v));
    for (float v : t.max_payload) b.append(static_cast<double>(v));
    d["no_payload"] = a;
    d["max_payload"] = b;
    return d;
}

struct BufferObject {
    ControllerBuffer model;
};

// Instants are given to the model as nanoseconds after a fixed origin of the steady clock.
ControllerBuffer::Instant instant(std::int64_t ns) {
    return ControllerBuffer::Instant{} + std::chrono::nanoseconds(ns);
}

void register_buffer_model(nb::module_& internal) {
    nb::class_<BufferObject> cls(internal, "StmoControllerBuffer");
    cls.def(nb::new_([](std::uint8_t size) { return BufferObject{ControllerBuffer(size)}; }), nb::arg("size"));
    cls.def("on_status_received", [](BufferObject& b, std::uint32_t seq, std::int64_t now_ns) {
        b.model.on_status_received(seq, instant(now_ns));
    });
    cls.def("classify", [](BufferObject& b, std::uint32_t seq) {
        const StatusClass c = b.model.classify(seq);
        const char* kind = c.kind == StatusClass::Stale ? "Stale" : c.kind == StatusClass::Resync ? "Resync" : "Fresh";
        return nb::make_tuple(kind, c.gap);
    });
    cls.def("on_command_sent", [](BufferObject& b, std::uint32_t seq, bool last) { b.model.on_command_sent(seq, last); });
    cls.def("reset", [](BufferObject& b) { b.model.reset(); });
    cls.def("runway_ns", [](const BufferObject& b) { return static_cast<std::int64_t>(b.model.runway().count()); });
    cls.def_prop_rw(
        "depth", [](const BufferObject& b) { return b.model.depth; },
        [](BufferObject& b, std::uint8_t v) { b.model.depth = std::min<std::uint8_t>(v, BUFFER_CAPACITY); });
    cls.def_prop_rw(
        "primed", [](const BufferObject& b) { return b.model.primed; }, [](BufferObject& b, bool v) { b.model.primed = v; });
    cls.def_prop_rw(
        "last_answered", [](const BufferObject& b) { return b.model.last_answered; },
        [](BufferObject& b, std::optional<std::uint32_t> v) { b.model.last_answered = v; }, nb::arg("value").none());
    cls.def_prop_rw(
        "period_ns", [](const BufferObject& b) { return static_cast<std::int64_t>(b.model.period.count()); },
        [](BufferObject& b, std::int64_t v) { b.model.period = std::chrono::nanoseconds(v); });
    cls.def_prop_ro("lost", [](const BufferObject& b) { return b.model.lost; });
    cls.def_prop_ro("underruns", [](const BufferObject& b) { return b.model.underruns; });
    cls.def_prop_ro("stale_count", [](const BufferObject& b) { return b.model.stale_count; });
    cls.def_prop_ro("buffer_size_before_drain", [](const BufferObject& b) { return b.model.buffer_size_before_drain; });
    internal.attr("STMO_BUFFER_CAPACITY") = BUFFER_CAPACITY;
}

// The cycle measurement and the history of commands sent, fed by hand: status times are given as
// nanoseconds after a fixed origin of the steady clock, joints as nine numbers (FanucDeg).
void register_move_history(nb::module_& internal) {
    nb::class_<CycleMeter> meter(internal, "StmoCycleMeter");
    meter.def(nb::init<>());
    meter.def(
        "on_status", [](CycleMeter& m, std::uint32_t seq, std::int64_t at_ns) { m.on_status(seq, instant(at_ns)); },
        nb::arg("seq"), nb::arg("at_ns"));
    meter.def("measured", &CycleMeter::measured);
    meter.def("cycle", &CycleMeter::cycle);
    meter.def("new_stream", &CycleMeter::new_stream);

    nb::class_<SentHistory> history(internal, "StmoSentHistory");
    history.def(nb::init<>());
    history.def("new_stream", &SentHistory::new_stream);
    history.def(
        "on_status",
        [](SentHistory& h, const std::array<float, 9>& joints) {
            RobotStatusPacket status;
            status.joints = joints;
            h.on_status(status);
        },
        nb::arg("joints"));
    // A joint command (a cartesian one when `joint_format` is False) with these positions went out.
    history.def(
        "on_sent",
        [](SentHistory& h, const Joints9& position, bool joint_format, bool single) {
            MotionCommandPacket command = MotionCommandPacket::joints(position);
            command.joint_format = joint_format;
            h.on_sent(command, single);
        },
        nb::arg("position"), nb::arg("joint_format"), nb::arg("single"));
    history.def("status_seen", &SentHistory::status_seen);
    // (position, velocity, acceleration) of a move's start, answering a status with `joints`.
    history.def(
        "start_state",
        [](SentHistory& h, const std::array<float, 9>& joints, double dt) {
            RobotStatusPacket status;
            status.joints = joints;
            const JointState& st = h.start_state(status, dt);
            return nb::make_tuple(st.position, st.velocity, st.acceleration);
        },
        nb::arg("joints"), nb::arg("dt"));
}

// The move generator, driven cycle by cycle as the I/O thread drives it: a move or a halt handed
// over (its MoveHandle returned), the next position at a cycle (None when nothing is to be sent;
// the plan's error as the second item), and the commit once that position "went out".
void register_move_generator(nb::module_& internal) {
    nb::class_<MoveGenerator> cls(internal, "StmoMoveGenerator");
    cls.def(nb::init<>());
    // `limits`: (velocity, acceleration, jerk) for each of the first `axes` axes.
    cls.def(
        "move",
        [](MoveGenerator& g, const Joints9& target, const std::vector<std::array<double, 3>>& limits) {
            MoveRequest r;
            r.kind = MoveRequest::Kind::Move;
            r.target = target;
            r.axes = static_cast<std::uint8_t>(std::min<std::size_t>(limits.size(), kMoveAxes));
            for (std::size_t k = 0; k < r.axes; ++k) r.limits[k] = AxisLimit{limits[k][0], limits[k][1], limits[k][2]};
            r.handle = MoveHandle::make();
            MoveHandle h = r.handle;
            g.accept(r);
            return move_handle_to_py(h);
        },
        nb::arg("target"), nb::arg("limits"));
    cls.def("halt", [](MoveGenerator& g) {
        MoveRequest r;
        r.kind = MoveRequest::Kind::Halt;
        r.handle = MoveHandle::make();
        MoveHandle h = r.handle;
        g.accept(r);
        return move_handle_to_py(h);
    });
    // `start`: (position, velocity, acceleration) of the commands sent, for a plan that needs one.
    cls.def(
        "next",
        [](MoveGenerator& g, double dt, bool single, std::optional<std::array<Joints9, 3>> start) {
            JointState from;
            if (start) from = JointState{(*start)[0], (*start)[1], (*start)[2]};
            std::string error;
            const Joints9* p = g.next(PlanContext{dt, single}, start ? &from : nullptr, error);
            nb::object position = p != nullptr ? nb::cast(*p) : nb::none();
            return nb::make_tuple(position, error);
        },
        nb::arg("dt"), nb::arg("single"), nb::arg("start").none() = nb::none());
    cls.def("commit", &MoveGenerator::commit);
    cls.def("end", &MoveGenerator::end);
    cls.def("active", &MoveGenerator::active);
    // The state of the last command that went out: (position, velocity, acceleration).
    cls.def("current", [](const MoveGenerator& g) {
        const JointState& c = g.current();
        return nb::make_tuple(c.position, c.velocity, c.acceleration);
    });
}

// The error named by `kind`, for the exception mapping.
StreamMotionError error_from(const std::string& kind, std::int64_t n, const std::string& text) {
    if (kind == "Timeout") return StreamMotionError::timeout();
    if (kind == "NotConnected") return StreamMotionError::not_connected();
    if (kind == "NotStarted") return StreamMotionError::not_started();
    if (kind == "Io") return StreamMotionError::from_io(IoError::from_errno(static_cast<int>(n)));
    if (kind == "IoTimedOut") return StreamMotionError::from_io(IoError::bare(IoErrorKind::TimedOut));
    if (kind == "JointDataSizeError")
        return StreamMotionError::joint_data_size(joints::JointDataSizeError{static_cast<std::size_t>(n)});
    if (kind == "InvalidJointCount") return StreamMotionError::invalid_joint_count(static_cast<std::uint8_t>(n));
    if (kind == "Encoding") return StreamMotionError::encoding(text);
    if (kind == "Decoding") return StreamMotionError::decoding(text);
    if (kind == "ResponseNotFulfilled") return StreamMotionError::response_not_fulfilled();
    if (kind == "Other") return StreamMotionError::other(text);
    vpy::raise(PyExc_ValueError, "unknown error kind " + kind);
}

}  // namespace

void register_internal(nb::module_& internal) {
    internal.def(
        "stmo_encode",
        [](const std::string& kind, std::uint32_t version, bool version_override, nb::handle motion, std::uint32_t axis,
           std::uint32_t limit_type, std::size_t buffer_size, bool classic) {
            TxPackets p = tx_from_py(kind, motion, axis, limit_type);
            std::vector<std::uint8_t> buf(buffer_size);
            auto r = encode_into(p, version, version_override, classic ? WireForm::Classic : WireForm::Negotiated, buf);
            if (!r.ok()) raise_py_exception(r.error());
            return nb::bytes(reinterpret_cast<const char*>(buf.data()), r.value());
        },
        nb::arg("kind"), nb::arg("version") = 0, nb::arg("version_override") = false, nb::arg("motion").none() = nb::none(),
        nb::arg("axis") = 0, nb::arg("limit_type") = 0, nb::arg("buffer_size") = kSendBufferSize,
        nb::arg("classic") = false);
    // None, or (variant name, debug text, value): RobotStatusPacket and CommandPositionResponsePacket
    // objects, a dict for a threshold table, the int version.
    internal.def("stmo_decode", [](nb::bytes data) -> nb::object {
        std::span<const std::uint8_t> span(static_cast<const std::uint8_t*>(data.data()), data.size());
        auto p = decode_from(span);
        if (!p) return nb::none();
        std::string text = debug_text(*p);
        return std::visit(
            [&](const auto& rec) -> nb::object {
                using R = std::remove_cvref_t<decltype(rec)>;
                nb::object value;
                if constexpr (std::is_same_v<R, RobotStatusPacket>) value = robot_status_to_py(rec);
                else if constexpr (std::is_same_v<R, CommandPositionResponsePacket>) value = command_position_to_py(rec);
                else if constexpr (std::is_same_v<R, ThresholdTableResponsePacket>) value = threshold_to_py(rec);
                else value = nb::int_(rec.version);
                return nb::make_tuple(R::kVariant, text, value);
            },
            *p);
    });
    internal.def("stmo_pose_debug_text", [](nb::handle pose) {
        return debug_text(vpy::boxed_copy<PoseData>(pose, "pose"));
    });
    internal.def(
        "stmo_raise",
        [](const std::string& kind, std::int64_t n, const std::string& text) { raise_py_exception(error_from(kind, n, text)); },
        nb::arg("kind"), nb::arg("n") = 0, nb::arg("text") = "");
    // Every stats step holds its stores under way `us` microseconds (0: none), on every connection.
    internal.def("stmo_hold_stats_steps", [](std::uint32_t us) { StmoStatsCounters::hold_steps_us.store(us); });
    internal.def("stmo_tx_error_text", [](std::int32_t err, std::uint8_t origin) { return TxError{err, origin}.text(); });
    // A StmoStats copied from live counters holding `values` (13 numbers in field order).
    internal.def("stmo_stats", [](std::vector<std::uint64_t> values) {
        if (values.size() != 13) vpy::raise(PyExc_ValueError, "13 values expected");
        StmoStatsCounters c;
        std::size_t i = 0;
#define STMO_STATS_STORE(name) c.store(c.name, values[i++]);
        STMO_STATS_FIELDS(STMO_STATS_STORE)
#undef STMO_STATS_STORE
        return stats_to_py(c.snapshot());
    });
    internal.def("stmo_handle_new", [] { return handle_to_py(StmoHandle::make()); });
    // The handle objects' native slot, set or cancelled from a new native thread after `delay` s.
    internal.def("stmo_handle_set_later", [](nb::handle h, double delay, bool cancel) {
        StmoHandle handle = handle_from_py(h, "handle");
        std::thread([handle, delay, cancel] {
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
            if (cancel) handle.cancel();
            else handle.set();
        }).detach();
    }, nb::arg("handle"), nb::arg("delay"), nb::arg("cancel") = false);
    // Ends the handle now: set, or `how` ("cancel", "discard", or a stream's end: "ready",
    // "system-ready", "silence").
    internal.def("stmo_handle_complete", [](nb::handle h, bool cancel, const std::string& how) {
        StmoHandle handle = handle_from_py(h, "handle");
        if (cancel || how == "cancel") handle.cancel();
        else if (how == "discard") handle.discard();
        else if (how == "ready") handle.end_stream(StreamEndSign::ReadyDropped);
        else if (how == "system-ready") handle.end_stream(StreamEndSign::SystemReadyDropped);
        else if (how == "silence") handle.end_stream(StreamEndSign::StatusesStopped);
        else if (how.empty()) handle.set();
        else vpy::raise(PyExc_ValueError, "unknown end " + how);
    }, nb::arg("handle"), nb::arg("cancel") = false, nb::arg("how") = "");
    internal.def("stmo_handle_use_count", [](nb::handle h) { return handle_from_py(h, "handle").use_count() - 1; });
    register_buffer_model(internal);
    register_move_history(internal);
    register_move_generator(internal);
}

}  // namespace velmora::stmo::py
