"""`recover()`: the steps that clear a fault without moving the arm, and what it refuses; and the
waits for the operator: `wait_for_fault()` and `wait_until_recoverable()`."""

from __future__ import annotations

import math
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager

from .. import VelmoraError
from .. import hmi as _hmi
from .. import rmi as _rmi
from ._reads import Fault, Reads, UntrustedError
from ._records import (ABANDONED, NOT_RUNNING, PROGRAM_EXISTS, Alarm, ControllerError, ControllerState, PendantMode,
                       Recovery, RecoveryRefusedError, Refusal, Step)
from ._state import Event


# While recover() waits for servo power after the reset, it reads the state this often.
SERVO_POLL_SECS = 0.05
# The waits for the operator read the state this often, and wait_until_recoverable() resets at most
# this often while a reset is what it waits on.
WAIT_POLL_SECS = 0.1
RESET_EVERY_SECS = 1.0
CANNOT_TELL = ("cannot tell whether an alarm stands: this Controller has neither RMI nor SNPX HMI, the interfaces "
               "that read alarms (the stream's start at arm() shows whether the controller takes motion)")
PERSON = {
    Refusal.MODE: "turn the mode switch to AUTO",
    Refusal.PENDANT_ENABLED: "disable the teach pendant",
    Refusal.SERVO_OFF: "release the e-stop, close the fence",
    Refusal.ALARM_REMAINS: "remove the alarm's cause",
}


class Recovering(Reads):
    """recover() and the waits for the operator."""

    _gate: threading.Lock
    _op: Callable[[str], AbstractContextManager[None]]

    def recover(self) -> Recovery:
        """Clears a fault with the steps that cannot move the arm, in order, each only when needed:
        "stop_stream" (stop the stream, drop its queued commands; first, whatever follows),
        "abort_program" (FRC_Abort the RMI program), "reset" (FRC_Reset and the HMI's alarm clear),
        "read_state" (the state again, waiting up to `timeout_secs` for servo power). Returns what it
        did and what remains. Raises RecoveryRefusedError naming the condition (`reason`, a
        `Refusal`) when a link is lost, the RMI program is abandoned, the pendant is not in AUTO or
        is enabled (checked before the reset), servo power does not come back after the reset, an
        alarm that stops motion remains, or the alarms cannot be read. It never sends a motion,
        never starts a program, never arms: the Controller is disarmed afterwards, whatever the
        outcome."""
        with self._op("recover"):
            self._need_connected("recover")
            steps: list[Step] = []
            with self._gate:
                self._note_stream_end()
                self._cell.become(Event.DISARMED, "disarmed by recover(): call arm() to move again")
                steps.append(self._stop_stream_step())

            def refuse(reason: Refusal, message: str, state: ControllerState | None = None) -> RecoveryRefusedError:
                return RecoveryRefusedError(reason, f"recover() refused: {message}",
                                            Recovery(tuple(steps), state, state.faults if state else ()))

            if self._stream is not None and self._stream.is_started():  # its stop did not go out
                raise refuse(Refusal.LINK_LOST, f"the stream's stop could not be sent ({steps[-1].detail}): call "
                             "reconnect(), which ends the stream with its connection")
            lost = self._lost_links()
            if lost:
                raise refuse(Refusal.LINK_LOST, f"the link to {', '.join(lost)} is lost: call reconnect() first")
            if self._cell.now().abandoned:
                raise refuse(Refusal.PROGRAM_ABANDONED, f"{ABANDONED}: restart the controller, then call "
                             "reconnect() and arm()")
            status = self._rmi_status()
            steps.append(self._abort_step(status))
            try:
                alarms, mode = self._read_alarms_and_mode()
            except UntrustedError as e:
                raise refuse(Refusal.ALARMS_UNKNOWN, str(e)) from e
            if mode in (PendantMode.T1, PendantMode.T2):
                raise refuse(Refusal.MODE, f"the pendant is in {mode.value}, not AUTO")
            if status is not None and status.tp_mode == 1:
                raise refuse(Refusal.PENDANT_ENABLED, "the teach pendant is enabled: disable it first")
            servo_off = status is not None and status.servo_ready != 1
            steps.append(self._reset_step(alarms, servo_off))
            state, faults, waited = self._settled_state()
            steps.append(Step("read_state", True, f"read after {waited:.2f} s" if waited else "read"))
            kinds = {f.refusal for f in faults}
            if Refusal.ALARMS_UNKNOWN in kinds:
                raise refuse(Refusal.ALARMS_UNKNOWN, faults[0].text, state)
            if state.servo_ready is False:
                held = "; ".join(a.text for a in state.alarms) or "no alarm reported"
                raise refuse(Refusal.SERVO_OFF, "servo power did not come back after the reset (an e-stop "
                             f"pressed or a fence open?): {held}", state)
            stopping = [a for a in state.alarms if a.stops_motion]
            if stopping:
                first = stopping[0]
                why = ("a reset cannot clear a system alarm: the controller needs a cold start"
                       if first.severity is _hmi.AlarmSeverity.SystemAlarm else "its cause is still there")
                raise refuse(Refusal.ALARM_REMAINS, f"{first.text} remains after the reset ({why})", state)
            self._cell.become(Event.RECOVERED)
            remaining = state.faults + ((CANNOT_TELL,) if self._rmi is None and self._hmi is None else ())
            return Recovery(tuple(steps), state, remaining)

    # --- waiting for the operator -----------------------------------------------------------------

    def wait_for_fault(self, timeout_secs: float | None = None) -> ControllerState:
        """Waits for a fault: reads the state every 0.1 s until it is faulted (at once when it is
        now) and returns that state, the Controller disarmed by it. `timeout_secs` None waits
        without end; TimeoutError when the time passes first. Ctrl-C ends the wait
        (KeyboardInterrupt), and so does disconnect() from another thread (ControllerError). Sends
        only what `state()` sends."""
        self._need_connected("wait_for_fault")
        for left in self._ticks("wait_for_fault", timeout_secs):
            state, _ = self._read_state_unless_closed("wait_for_fault")
            if state.faulted:
                return state
            if left <= 0.0:
                break
        raise TimeoutError(f"wait_for_fault(): no fault within {timeout_secs:g} s")

    def wait_until_recoverable(self, timeout_secs: float | None = None) -> ControllerState:
        """Waits until `recover()` can succeed: the pendant in AUTO and not enabled, servo power on
        and no alarm that stops motion. While servo power is off or such an alarm stands, with the
        pendant in AUTO and disabled, it resets (FRC_Reset and the HMI's alarm clear, as recover()
        does) once a second, which clears the alarm once its cause has gone (the e-stop released).
        Returns the state it found so. Raises RecoveryRefusedError at once for what waiting cannot
        mend (`reason` LINK_LOST: call reconnect(); PROGRAM_ABANDONED: a cold start; ALARMS_UNKNOWN),
        TimeoutError when `timeout_secs` (None: no end) passes first, KeyboardInterrupt at Ctrl-C,
        ControllerError when disconnect() from another thread ends it. It never sends a motion,
        never starts a program, never arms."""
        self._need_connected("wait_until_recoverable")
        last_reset = -math.inf
        for left in self._ticks("wait_until_recoverable", timeout_secs):
            state, faults = self._read_state_unless_closed("wait_until_recoverable")
            kinds = {f.refusal for f in faults}
            for kind in (Refusal.LINK_LOST, Refusal.PROGRAM_ABANDONED, Refusal.ALARMS_UNKNOWN):
                if kind in kinds:
                    text = next(f.text for f in faults if f.refusal is kind)
                    raise RecoveryRefusedError(kind, f"wait_until_recoverable(): {text}", Recovery((), state, state.faults))
            if state.mode in (PendantMode.T1, PendantMode.T2) or state.pendant_enabled:
                pass  # a person's turn: waited for
            elif not _needs_reset(state, faults):
                return state
            elif time.monotonic() - last_reset >= RESET_EVERY_SECS:
                last_reset = time.monotonic()
                self._send_reset()
            if left <= 0.0:
                break
        waiting = "; ".join(state.faults) or f"the pendant in {state.mode.value if state.mode else '?'} or enabled"
        raise TimeoutError(f"wait_until_recoverable(): still not recoverable after {timeout_secs:g} s: {waiting}")

    def _ticks(self, name: str, timeout_secs: float | None) -> Iterator[float]:
        """Yields the seconds left (inf without a time-out) at once and then every WAIT_POLL_SECS,
        ending with one last yield of 0.0 once the time is up; ControllerError once disconnect()
        is called."""
        if timeout_secs is not None and not 0.0 <= float(timeout_secs) <= threading.TIMEOUT_MAX:
            raise ValueError(f"timeout_secs must be None or a number of seconds, 0 or more, not {timeout_secs!r}")
        deadline = math.inf if timeout_secs is None else time.monotonic() + float(timeout_secs)
        while True:
            left = max(deadline - time.monotonic(), 0.0)
            yield left
            if left <= 0.0:
                return
            if self._closing.wait(min(WAIT_POLL_SECS, left)):
                raise ControllerError(f"{name}() ended by disconnect()")

    # --- the steps --------------------------------------------------------------------------------

    def _stop_stream_step(self, clear: bool = True) -> Step:
        """Stops the stream when it runs and drops its queue; with `clear`, an ended stream counts
        as cleared."""
        if self._stream is None:
            return Step("stop_stream", False, "no Stream Motion interface")
        stream = self._stream
        ended = self._cell.now().stream_ended
        running = stream.is_started()
        done = []
        try:
            if running:
                self._retry_busy(stream.stop)
                done.append("stop sent")
            dropped = self._retry_busy(stream.discard_queue)
        except (VelmoraError, OSError, RuntimeError) as e:
            return Step("stop_stream", True, ", ".join([*done, f"failed: {e}"]))
        if clear:
            self._cell.become(Event.STREAM_CLEARED)
        if dropped:
            done.append(f"{dropped} queued commands dropped")
        if clear and ended and not running:
            done.append("the ended stream cleared")
        if not done:
            return Step("stop_stream", False, "not needed: the stream was stopped with nothing queued")
        return Step("stop_stream", True, ", ".join(done))

    def _abort_step(self, status: _rmi.FrcGetStatusResponse | None, lost_session: bool = False) -> Step:
        """FRC_Abort when the RMI program runs or is paused, or, with `lost_session`, when it ran in
        a session whose link was lost (a controller may keep it, showing none running)."""
        if self._rmi is None or status is None:
            return Step("abort_program", False, "no RMI interface")
        if status.program_status not in (1, 2) and not lost_session:
            return Step("abort_program", False, "not needed: no RMI program runs")
        try:
            self._rmi.send(_rmi.FrcAbort()).wait_timeout(self._timeout)
        except _rmi.CommandError as e:
            self._cell.become(Event.PROGRAM, flag=False)
            if lost_session and f"({NOT_RUNNING})" in str(e):
                return Step("abort_program", True, f"FRC_Abort refused: {e}: the program of the lost session is "
                            "ended, or abandoned; a controller that keeps it abandoned refuses FRC_Initialize "
                            f"({PROGRAM_EXISTS}) until a cold start, and arm() says so")
            return Step("abort_program", True, f"FRC_Abort refused: {e}")
        self._cell.become(Event.PROGRAM, flag=False)
        return Step("abort_program", True, "FRC_Abort accepted")

    def _send_reset(self) -> list[str]:
        done = []
        if self._rmi is not None:
            self._rmi.send(_rmi.FrcReset()).wait_timeout(self._timeout)
            done.append("FRC_Reset")
        if self._hmi is not None:
            self._hmi.clear_alarms().wait_timeout(self._timeout)
            done.append("CLRALM")
        return done

    def _reset_step(self, alarms: tuple[Alarm, ...], servo_off: bool) -> Step:
        if self._rmi is None and self._hmi is None:
            return Step("reset", False, CANNOT_TELL)
        if not alarms and not servo_off:
            return Step("reset", False, "not needed: no alarm, servo power on")
        return Step("reset", True, " and ".join(self._send_reset()) + " sent")

    def _settled_state(self) -> tuple[ControllerState, list[Fault], float]:
        """The state after a reset: read again until servo power is on and no alarm that stops
        motion remains, for at most `timeout_secs`."""
        began = time.monotonic()
        while True:
            state, faults = self._read_state()
            waited = time.monotonic() - began
            if not _needs_reset(state, faults) or waited >= self._timeout:
                return state, faults, waited
            time.sleep(SERVO_POLL_SECS)


def _needs_reset(state: ControllerState, faults: list[Fault]) -> bool:
    """Whether what stands is what a reset clears once its cause has gone: servo power off, an
    alarm that stops motion."""
    return state.servo_ready is False or any(a.stops_motion for a in state.alarms)
