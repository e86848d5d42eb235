"""The arm gate and motion: `arm()`, and every way the Controller moves the arm (the stream's moves,
batches, single commands and control loop; an RMI instruction), each checked against the gate under
the one lock that `recover()`, `arm()`, `reconnect()` and `disconnect()` take while they disarm and
stop, so that no motion passes the gate and reaches a driver after they did."""

from __future__ import annotations

import contextlib
import threading
import time
from collections.abc import Sequence
from contextlib import AbstractContextManager
from types import TracebackType
from typing import TYPE_CHECKING, Callable, SupportsFloat, TypeVar

from .. import VelmoraError
from .. import rmi as _rmi
from .. import stmo as _stmo
from ._reads import Reads
from ._records import (ABANDONED, PROGRAM_EXISTS, ArmRefusedError, ControllerError, NotArmedError, PendantMode,
                       Refusal, RmiProgram)
from ._state import STREAM_CLOSED, Event, Stage

if TYPE_CHECKING:
    from .. import JointFormat, JointTemplate
    from ..rmi import _Request
    from ..stmo import _Floats

_R = TypeVar("_R")


def starts_motion(packet: object) -> bool:
    """Whether an RMI request moves the arm: a motion instruction, FRC_Call (a program) or
    FRC_Continue."""
    name = type(packet).__name__
    return "Motion" in name or "Relative" in name or isinstance(packet, (_rmi.FrcCall, _rmi.FrcContinue))


class ControlLoop:
    """`Controller.control_loop()`: the stream's control loop (`stmo.StmoControlLoop`), its
    `send_command` behind the arm gate. Use it as a context manager."""

    def __init__(self, controller: Motion, loop: _stmo.StmoControlLoop) -> None:
        self._controller = controller
        self._loop = loop

    def __enter__(self) -> ControlLoop:
        self._loop.__enter__()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self._loop.__exit__(exc_type, exc, tb)

    def wait_for_status(self, timeout_secs: SupportsFloat) -> _stmo.RobotStatusPacket:
        """The next status (`StmoControlLoop.wait_for_status`); not gated: it moves nothing."""
        return self._loop.wait_for_status(timeout_secs)

    def send_command(self, motion: _stmo.MotionCommandPacket) -> None:
        """`StmoControlLoop.send_command` once the Controller is armed and its stream runs;
        NotArmedError otherwise, nothing sent."""
        with self._controller._gate:
            self._controller._gate_stream()
            self._loop.send_command(motion)


class Motion(Reads):
    """arm() and the gated motion calls."""

    _gate: threading.Lock
    _op: Callable[[str], AbstractContextManager[None]]

    @property
    def stream(self) -> _stmo.StreamMotionDriver:
        """The Stream Motion driver (ControllerError when made with stream_motion=False)."""
        if self._stream is None:
            raise ControllerError("this Controller has no Stream Motion driver: it was made with stream_motion=False")
        return self._stream

    @property
    def rmi(self) -> _rmi.RmiDriver:
        """The RMI driver (ControllerError when the Controller was made with rmi=False)."""
        if self._rmi is None:
            raise ControllerError("this Controller has no RMI driver: it was made with rmi=False")
        return self._rmi

    # --- arming ---------------------------------------------------------------------------------

    def arm(self) -> None:
        """Allows motion again. Refuses with ArmRefusedError, sending nothing, while `state().faulted`
        (`reason` the first cause's `Refusal`), with the pendant out of AUTO (MODE) or enabled
        (PENDANT_ENABLED). Then ends an RMI program left running (FRC_Abort), sends FRC_Initialize
        (refused by the controller: ArmRefusedError, `reason` CONTROLLER_REFUSED, or
        PROGRAM_ABANDONED for 7015 "Program already exists", the program of a session lost while it
        ran, which only a cold start releases; the controller's error is the `__cause__`), drops
        whatever waits in the stream's queue, starts the stream and waits for a status ready for
        commands, dropping meanwhile whatever any thread hands the stream, `.stream` included (the
        stream is stopped again when none comes within `timeout_secs`: NOT_READY).
        Only this call arms the Controller; on an armed Controller that is not faulted it does
        nothing."""
        with self._op("arm"):
            self._need_connected("arm")
            own = self._cell.now()
            if own.stage is Stage.ARMED and not own.stream_closed:
                state, faults = self._read_state()
                if not faults and state.armed:
                    return
            with self._gate:
                self._cell.become(Event.ARMING)
            try:
                self._arm()
            except BaseException:
                self._cell.become(Event.ARM_FAILED)
                # An armed Controller's stream that this arm() found faulted is not left running.
                if self._stream is not None and self._stream.is_started():
                    with contextlib.suppress(VelmoraError, OSError, RuntimeError):  # the refusal is what is raised
                        self._retry_busy(self._stream.stop)
                raise

    def _arm(self) -> None:
        state, faults = self._read_state()
        if faults:
            raise ArmRefusedError("arm() refused: the controller is faulted: " + "; ".join(state.faults)
                                  + " (recover() first)", state.faults, faults[0].refusal)
        if state.mode in (PendantMode.T1, PendantMode.T2):
            raise ArmRefusedError(f"arm() refused: the pendant is in {state.mode.value}, not AUTO",
                                  reason=Refusal.MODE)
        if state.pendant_enabled:
            raise ArmRefusedError("arm() refused: the teach pendant is enabled: disable it first",
                                  reason=Refusal.PENDANT_ENABLED)
        if self._rmi is not None:
            if state.program not in (None, RmiProgram.NONE):
                self._rmi.send(_rmi.FrcAbort()).wait_timeout(self._timeout)
            try:
                self._rmi.send(_rmi.FrcInitialize()).wait_timeout(self._timeout)
            except _rmi.CommandError as e:
                if f"({PROGRAM_EXISTS})" in str(e):
                    self._cell.become(Event.PROGRAM_ABANDONED)
                    raise ArmRefusedError(
                        f"arm() refused: {ABANDONED}: the controller keeps the RMI program of a session that "
                        "ended without FRC_Disconnect (a link lost while it ran) and refuses FRC_Initialize; "
                        f"FRC_Abort and FRC_Reset do not release it: {e}", (ABANDONED,),
                        Refusal.PROGRAM_ABANDONED) from e
                raise ArmRefusedError(f"arm() refused: the controller refused FRC_Initialize: {e}",
                                      reason=Refusal.CONTROLLER_REFUSED) from e
            self._cell.become(Event.PROGRAM, flag=True)
        if self._stream is not None:
            self._start_stream()
        with self._gate:
            if self._cell.become(Event.ARMED):
                return
            own = self._cell.now()
            if self._stream is not None:
                self._stream.stop()
        raise ArmRefusedError(f"arm() refused: a fault was seen while it ran: {own.why} (recover() first)",
                              (own.why,), own.cause)

    def _start_stream(self) -> None:
        """Starts the stream, dropping whatever waits in its queue and whatever any thread hands it
        before its first status ready for commands, and waits for that status; on anything else
        (none in time, an error, Ctrl-C) the stream gets its stop before the call raises."""
        assert self._stream is not None
        stream = self._stream
        try:
            stream.start(self._timeout, discard_until_ready=True)  # a Ctrl-C just after it is caught too
            deadline = time.monotonic() + self._timeout
            with stream.control_loop() as loop:
                while time.monotonic() < deadline:
                    try:
                        status = loop.wait_for_status(max(deadline - time.monotonic(), 0.0))
                    except _stmo.OperationTimeoutError:
                        break
                    if status.status_bits().ready_for_commands():
                        return
        except BaseException:
            stream.stop()
            raise
        stream.stop()
        raise ArmRefusedError("arm() refused: the stream started but the controller did not get ready for "
                              f"commands within {self._timeout:g} s (an alarm, an e-stop, the pendant?)",
                              reason=Refusal.NOT_READY)

    # --- the gate -------------------------------------------------------------------------------

    def _check_armed(self) -> None:
        standing = self._cell.now()
        if standing.stage is not Stage.ARMED:
            raise NotArmedError(standing.why)

    def _gate_stream(self) -> _stmo.StreamMotionDriver:
        """The stream, once the Controller is armed and its stream runs; NotArmedError otherwise (a
        stream found ended or lost disarms it). Called under `_gate`."""
        stream = self.stream
        self._check_armed()
        if self._cell.now().stream_closed:
            raise NotArmedError(STREAM_CLOSED)
        if not stream.is_connected() or stream.has_connection_errored():
            self._link_lost("stream")
        self._note_stream_end()
        self._check_armed()
        return stream

    # --- the stream's moves ---------------------------------------------------------------------

    def move_joints(self, format: JointFormat, template: JointTemplate, joints: _Floats, *,
                    limits: _stmo.JointMovementLimits | None = None, scale: SupportsFloat = 1.0,
                    payload: SupportsFloat | None = None,
                    max_payload: SupportsFloat | None = None) -> _stmo.MoveHandle:
        """`StreamMotionDriver.move_joints` once the Controller is armed and its stream runs;
        NotArmedError otherwise (a stream found ended disarms it), nothing sent."""
        with self._gate:
            return self._gate_stream().move_joints(format, template, joints, limits=limits, scale=scale,
                                                   payload=payload, max_payload=max_payload)

    def command_motion(self, motions: Sequence[_stmo.MotionCommandPacket]) -> _stmo.StmoHandle:
        """`StreamMotionDriver.command_motion` once the Controller is armed and its stream runs;
        NotArmedError otherwise, nothing queued."""
        with self._gate:
            return self._gate_stream().command_motion(motions)

    def command_motion_single(self, motion: _stmo.MotionCommandPacket) -> None:
        """`StreamMotionDriver.command_motion_single` once the Controller is armed and its stream
        runs; NotArmedError otherwise, nothing queued."""
        with self._gate:
            self._gate_stream().command_motion_single(motion)

    def control_loop(self) -> ControlLoop:
        """The stream's control loop (`StreamMotionDriver.control_loop`), its `send_command` behind
        the arm gate (NotArmedError, nothing sent, while the Controller is not armed), its
        `wait_for_status` at any time: `with robot.control_loop() as loop:`."""
        return ControlLoop(self, self.stream.control_loop())

    def halt(self) -> _stmo.MoveHandle:
        """`StreamMotionDriver.halt`: brakes a running move to rest. Never refused: it stops."""
        return self.stream.halt()

    def end_stream(self, timeout_secs: SupportsFloat = 5.0) -> None:
        """The stream's safe end (`StreamMotionDriver.end_stream`: a running move halted, the robot
        at rest, then the stop). The stopped stream is no fault: stream motion waits for `arm()`
        (NotArmedError), while RMI motion through an armed Controller goes on, now that the stream
        no longer runs."""
        stream = self.stream
        with self._gate:
            self._cell.become(Event.STREAM_CLOSED)
        stream.end_stream(timeout_secs)

    # --- RMI ------------------------------------------------------------------------------------

    def send(self, packet: _Request[_R]) -> _rmi.RmiHandle[_R]:
        """`RmiDriver.send`: an instruction (a motion, a wait, FRC_Call ...) and FRC_Continue only
        once the Controller is armed (NotArmedError otherwise), and one that moves the arm (a
        motion instruction, FRC_Call, FRC_Continue) only while the stream does not run
        (ControllerError: RMI motion and Stream Motion exclude each other); nothing is sent when
        refused. Every other command at any time."""
        driver = self.rmi
        if not (isinstance(packet.into_send_packet(), _rmi.SendPacket.Instruction)
                or isinstance(packet, _rmi.FrcContinue)):
            return driver.send(packet)
        with self._gate:
            self._check_armed()
            if not driver.is_connected():
                self._link_lost("rmi")
                self._check_armed()
            if starts_motion(packet) and self._stream is not None and self._stream.is_started():
                raise ControllerError(f"{type(packet).__name__} refused: the Controller's stream runs, and RMI "
                                      "motion and Stream Motion exclude each other (an RMI motion would end the "
                                      "stream): end_stream() first, or make the Controller with "
                                      "stream_motion=False")
            return driver.send(packet)
