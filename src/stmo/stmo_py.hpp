// Python side of the Stream Motion values: the class registration functions that
// register_py.cpp calls in the submodule's order, and the conversions the driver bindings use.
// The C++ records are in stmo/proto/packets.hpp, stats.hpp, stmo_handle.hpp and limits.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include "stmo/errors.hpp"
#include "stmo/limits.hpp"
#include "stmo/move.hpp"
#include "stmo/proto/packets.hpp"
#include "stmo/stats.hpp"
#include "stmo/stmo_handle.hpp"

namespace velmora::stmo::py {

namespace nb = nanobind;

// Registration, one class each, in the order of the stmo submodule.
void register_pose_data(nb::module_& m);
void register_motion_command_packet(nb::module_& m);
void register_io_type(nb::module_& m);
void register_status_bitfield(nb::module_& m);
void register_robot_status_packet(nb::module_& m);
void register_command_position_response_packet(nb::module_& m);
void register_axis_motion_constraint(nb::module_& m);
void register_joint_movement_limit(nb::module_& m);
void register_joint_movement_limits(nb::module_& m);
void register_stmo_stats(nb::module_& m);
void register_stmo_handle(nb::module_& m);
void register_move_outcome(nb::module_& m);
void register_move_handle(nb::module_& m);
void register_check_batch(nb::module_& m);
// Test entry points on _velmora_core._internal.
void register_internal(nb::module_& internal);

// The stmo submodule's exception classes (StreamMotionError and its subclasses), added to `m`.
void register_exceptions(nb::module_& m);
// Raises the Python exception of a Stream Motion error: OperationTimeoutError (a TimeoutError)
// "Timeout", NetworkError's subclass for the system's error (a NetworkError and an OSError) "I/O
// Error: ...", RuntimeError for a forked child's, else a
// StreamMotionError class with "StreamMotionError: " + text: NotConnected -> NetworkError;
// Encoding, Decoding -> ProtocolError; NotStarted, JointDataSizeError, InvalidJointCount,
// ResponseNotFulfilled -> InvalidOperationError; Other -> StreamMotionError itself.
[[noreturn]] void raise_py_exception(const StreamMotionError& error);
// The classes of a batch or a stream that ended before its commands went out, added to `m` after
// register_exceptions: StreamEndedError (a StreamMotionError; `reason`, `alarm`) and
// DiscardedError (an InvalidOperationError).
void register_stream_end_errors(nb::module_& m);
// StreamEndedError "StreamMotionError: the controller ended the stream: " + the sign's reason,
// with `reason` set to it and `alarm` None.
[[noreturn]] void raise_stream_ended(StreamEndSign sign);
// What a wait on a batch that ended unsent raises: StreamEndedError, DiscardedError, or (dropped
// with the connection) InvalidOperationError "...: Response has not been fulfilled yet".
[[noreturn]] void raise_batch_end(const BatchEnd& end);

// Conversions for the driver bindings (the caller holds the interpreter).
// A copy of the command held by a MotionCommandPacket object; else the TypeError naming `arg`.
proto::MotionCommandPacket motion_command_from_py(nb::handle h, const char* arg);
// MotionCommandPacket.try_from_joints: the command, and the template's axis count in `axes`.
proto::MotionCommandPacket joints_command_from_py(nb::handle format, nb::handle tmpl, nb::handle values,
                                                  std::size_t* axes);
nb::object robot_status_to_py(const proto::RobotStatusPacket& p);
nb::object command_position_to_py(const proto::CommandPositionResponsePacket& p);
nb::object stats_to_py(const StmoStats& s);
nb::object handle_to_py(StmoHandle h);
// The handle held by a StmoHandle object (shares its slot); else the TypeError naming `arg`.
StmoHandle handle_from_py(nb::handle h, const char* arg);
nb::object limits_to_py(const JointMovementLimits& l);
nb::object move_handle_to_py(MoveHandle h);

}  // namespace velmora::stmo::py
