"""`Controller`: one FANUC controller behind the interfaces a program chooses (RMI, Stream Motion,
SNPX HMI), with its state and alarms in one record, a `recover()` that never moves the arm, an
explicit `arm()` before any motion, and a `reconnect()` that restores what the program set up.

It owns the three drivers and no protocol code of its own: every byte goes through `.rmi`,
`.stream` and `.hmi`, which a program may keep using as they are. The reference
(docs/reference.md, "One object per controller") says which interface serves which field.
"""

from __future__ import annotations

import dataclasses
import enum
import ipaddress
import re
import threading
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from types import TracebackType
from typing import TYPE_CHECKING, SupportsFloat, TypeVar

from . import VelmoraError
from . import hmi as _hmi
from . import rmi as _rmi
from . import stmo as _stmo

if TYPE_CHECKING:
    from . import JointFormat, JointTemplate
    from .rmi import _Request
    from .stmo import _Floats

_R = TypeVar("_R")

# What the Controller registers on the SNPX HMI at connect, from %R1 upward: the active alarms
# ALM[1] to ALM[ACTIVE_ALARM_LINES], each a variable of its own (100 registers, and one entry of the
# controller's assignment table, which has 80), then the pendant's mode switch, a system variable
# holding 1 for T1, 2 for T2 and 3 for AUTO. The alarm history, ALM[E1] onward, is registered at the
# first alarms(history=True).
ACTIVE_ALARM_LINES = 5
HISTORY_ALARM_LINES = 10
PENDANT_MODE_VARIABLE = "$OPMODE"
# FRC_Initialize's refusal while the controller keeps an RMI program ("Program already exists"),
# and FRC_Abort's while no RMI program runs (RMIT-014), which is also what a controller answers a
# new session about the abandoned program of a session lost while it ran.
PROGRAM_EXISTS = 7015
NOT_RUNNING = 2556942
ABANDONED = "the RMI program is abandoned until a cold start of the controller"
# FRC_ReadError gives at most five alarm texts.
RMI_ALARM_LINES = 5
# While recover() waits for servo power after the reset, it reads the state this often.
_SERVO_POLL_SECS = 0.05

_CODE = re.compile(r"^([A-Z][A-Z0-9]{1,5})-(\d{3,4})\b")
# The facility numbers of SNPX alarm records, for a message that does not begin with its code.
_FACILITIES = {11: "SRVO", 15: "MOTN", 24: "SYST", 67: "HOST"}


class PendantMode(enum.Enum):
    """The teach pendant's mode switch."""

    AUTO = "AUTO"
    T1 = "T1"
    T2 = "T2"


class RmiProgram(enum.Enum):
    """The state of the RMI program (the one FRC_Initialize starts) as FRC_GetStatus reports it."""

    NONE = "none"
    PAUSED = "paused"
    RUNNING = "running"


class Refusal(enum.Enum):
    """Why recover() stopped: the condition it found."""

    LINK_LOST = "link lost"
    MODE = "pendant mode"
    PENDANT_ENABLED = "pendant enabled"
    SERVO_OFF = "servo power off"
    ALARM_REMAINS = "alarm remains"


@dataclass(frozen=True)
class Alarm:
    """An alarm as the controller reports it: `code` ("MOTN-721"; "" when the text carries none and
    the record names no facility velmora knows), `text` (the controller's message) and `severity`
    (None where only RMI was read, whose FRC_ReadError gives no severity)."""

    code: str
    text: str
    severity: _hmi.AlarmSeverity | None

    @property
    def stops_motion(self) -> bool:
        """Whether the alarm stops motion: every severity but Warning and None (and an unknown one)."""
        return self.severity is None or self.severity not in (_hmi.AlarmSeverity.Warning,
                                                                getattr(_hmi.AlarmSeverity, "None"))


@dataclass(frozen=True)
class ControllerState:
    """What the controller's interfaces reported at one call of `Controller.state()`. A field that
    no chosen, connected interface serves is None; `alarms` is then empty."""

    mode: PendantMode | None
    pendant_enabled: bool | None
    servo_ready: bool | None
    program: RmiProgram | None
    stream_running: bool | None
    alarms: tuple[Alarm, ...]
    faults: tuple[str, ...]
    """Why the controller counts as faulted, one text per cause; empty when it does not."""
    armed: bool
    """Whether motion through the Controller is allowed (only `arm()` allows it)."""
    lost: tuple[str, ...] = ()
    """The chosen interfaces whose link is lost ("rmi", "stream", "hmi"): `reconnect()` mends them."""

    @property
    def faulted(self) -> bool:
        """Any of: an alarm that stops motion, servo power off outside T1 and T2, a stream the
        controller ended, a lost link."""
        return bool(self.faults)


@dataclass(frozen=True)
class Step:
    """One step of `recover()` or `reconnect()`: its name, whether it ran (False: not needed) and
    what it did or why it was not needed."""

    name: str
    ran: bool
    detail: str


@dataclass(frozen=True)
class Recovery:
    """What `recover()` did, step by step in order, the state it read at its end, and what remains
    of the faults (what it cannot mend: nothing, or a lost link)."""

    steps: tuple[Step, ...]
    state: ControllerState | None
    remaining: tuple[str, ...] = ()


@dataclass(frozen=True)
class Reconnection:
    """What `reconnect()` did: the attempts it made, the delays it waited between them (seconds),
    and its steps (one per interface connected anew, and the end of an RMI program left running)."""

    attempts: int
    delays: tuple[float, ...]
    steps: tuple[Step, ...]


class ControllerError(VelmoraError):
    """The base of the Controller's own errors; also raised for a lifecycle call made while another
    thread's runs, and for a driver the program did not choose."""


class RecoveryRefusedError(ControllerError):
    """recover() stopped at a condition it cannot mend: `reason` names it, `recovery` holds the
    steps that ran before it."""

    def __init__(self, reason: Refusal, message: str, recovery: Recovery) -> None:
        super().__init__(message)
        self.reason = reason
        self.recovery = recovery


class ArmRefusedError(ControllerError):
    """arm() refused: the controller is faulted (`faults` names each cause) or would not start."""

    def __init__(self, message: str, faults: tuple[str, ...] = ()) -> None:
        super().__init__(message)
        self.faults = faults


class NotArmedError(ControllerError):
    """A motion through the Controller while it is not armed: `reason` says why it is not."""

    def __init__(self, reason: str) -> None:
        super().__init__(f"motion refused: {reason}")
        self.reason = reason


class ReconnectError(ControllerError):
    """reconnect() gave up after `attempts` attempts, having waited `delays` between them; the last
    attempt's error is the `__cause__`."""

    def __init__(self, message: str, attempts: int, delays: tuple[float, ...]) -> None:
        super().__init__(message)
        self.attempts = attempts
        self.delays = delays


class _Phase(enum.Enum):
    DISCONNECTED = "disconnected"
    DISARMED = "disarmed"  # connected; motion waits for arm()
    ARMED = "armed"
    FAULTED = "faulted"  # a fault seen; motion waits for arm()


@dataclass(frozen=True)
class _Status:
    """The Controller's own state: one value, changed only by `Controller._move`."""

    phase: _Phase = _Phase.DISCONNECTED
    why: str = "not connected: call connect()"
    stream_ended: bool = False  # the stream stopped while armed; cleared by recover() and reconnect()
    # The RMI program ran (or was paused) when the Controller last knew: set by arm()'s
    # FRC_Initialize, then as each FRC_GetStatus says; cleared by its FRC_Abort and disconnect().
    program_ran: bool = False


_NOT_CONNECTED = _Status.why
_ARMING = "not armed: arm() has not completed"
_CONNECTED = frozenset({_Phase.DISARMED, _Phase.ARMED, _Phase.FAULTED})

# The transitions `_move` allows: from each phase, the phases it may go to.
_TRANSITIONS = {
    _Phase.DISCONNECTED: {_Phase.DISARMED},
    _Phase.DISARMED: {_Phase.DISARMED, _Phase.ARMED, _Phase.FAULTED, _Phase.DISCONNECTED},
    _Phase.ARMED: {_Phase.DISARMED, _Phase.FAULTED, _Phase.DISCONNECTED},
    _Phase.FAULTED: {_Phase.FAULTED, _Phase.DISARMED, _Phase.ARMED, _Phase.DISCONNECTED},
}


def _parse_code(text: str) -> str:
    m = _CODE.match(text)
    return f"{m.group(1)}-{m.group(2)}" if m else ""


def _alarm_from_record(record: _hmi.AlarmData) -> Alarm:
    code = _parse_code(record.msg)
    if not code and record.id in _FACILITIES:
        code = f"{_FACILITIES[record.id]}-{record.number:03d}"
    return Alarm(code, record.msg, record.severity)


def _is_empty(record: _hmi.AlarmData) -> bool:
    return record.id == 0 and record.number == 0 and not record.msg


class Controller:
    """One FANUC controller and the interfaces a program chooses: RMI (`.rmi`), Stream Motion
    (`.stream`) and SNPX HMI (`.hmi`), each a velmora driver the program may also use as it is.

    `state()` and `alarms()` read what the connected interfaces report; `recover()` clears a fault
    with steps that cannot move the arm; `arm()` starts the RMI program and the stream, and no motion
    goes through the Controller (`move_joints`, `command_motion`, `send` of an instruction) until it
    has, nor after a fault it has seen until it is called again. Nothing calls `arm()` by itself.
    `reconnect()` connects anew every interface that lost its link. A context manager: `with
    Controller(address) as robot:` connects, and disconnects at the end.

    `timeout_secs` bounds each request the Controller makes and each step of a connect;
    `heartbeat_secs` (None: off) has RMI and SNPX HMI ask the controller that often when idle, so that
    a silent link ends within twice that time."""

    _active_alarms: list[_hmi.AsgInterface[_hmi.AlarmData, _hmi.AlarmData]]
    _history_alarms: list[_hmi.AsgInterface[_hmi.AlarmData, _hmi.AlarmData]]
    _mode: _hmi.AsgInterface[int, int] | None

    def __init__(self, address: str | ipaddress.IPv4Address | ipaddress.IPv6Address, *, rmi: bool = True,
                 stream_motion: bool = True, hmi: bool = True, timeout_secs: float = 2.0,
                 heartbeat_secs: float | None = 1.0) -> None:
        if not (rmi or stream_motion or hmi):
            raise ValueError("Controller needs at least one interface: rmi, stream_motion or hmi")
        timeout = float(timeout_secs)
        if not 0.0 < timeout < 1e6:
            raise ValueError(f"timeout_secs must be a positive number of seconds, not {timeout_secs!r}")
        if heartbeat_secs is not None and not 0.0 < float(heartbeat_secs) < 1e6:
            raise ValueError(f"heartbeat_secs must be None or a positive number of seconds, not {heartbeat_secs!r}")
        self._address = str(ipaddress.ip_address(str(address)))
        self._timeout = timeout
        self._heartbeat = None if heartbeat_secs is None else float(heartbeat_secs)
        self._rmi = (_rmi.RmiDriver(_rmi.RmiDriverConfig(self._address, timeout_secs=timeout,
                                                      heartbeat_secs=self._heartbeat)) if rmi else None)
        self._stream = _stmo.StreamMotionDriver(self._address, 5) if stream_motion else None
        self._hmi = _hmi.HmiDriver(self._address) if hmi else None
        self._active_alarms = []
        self._history_alarms = []
        self._mode = None
        self._status = _Status()
        self._status_lock = threading.Lock()  # held only to read or change _status, never across I/O
        self._op_lock = threading.Lock()  # one lifecycle call at a time
        self._closing = threading.Event()  # disconnect() asks a reconnect() loop to give up
        self._register_lock = threading.Lock()  # the alarm history's registration, made once

    # --- the drivers ----------------------------------------------------------------------------

    @property
    def address(self) -> str:
        """The controller's IP address."""
        return self._address

    @property
    def rmi(self) -> _rmi.RmiDriver:
        """The RMI driver (ControllerError when the Controller was made with rmi=False)."""
        if self._rmi is None:
            raise ControllerError("this Controller has no RMI driver: it was made with rmi=False")
        return self._rmi

    @property
    def stream(self) -> _stmo.StreamMotionDriver:
        """The Stream Motion driver (ControllerError when made with stream_motion=False)."""
        if self._stream is None:
            raise ControllerError("this Controller has no Stream Motion driver: it was made with stream_motion=False")
        return self._stream

    @property
    def hmi(self) -> _hmi.HmiDriver:
        """The SNPX HMI driver (ControllerError when made with hmi=False)."""
        if self._hmi is None:
            raise ControllerError("this Controller has no SNPX HMI driver: it was made with hmi=False")
        return self._hmi

    # --- connection -----------------------------------------------------------------------------

    def connect(self) -> Controller:
        """Connects every chosen interface and registers the Controller's SNPX HMI variables. On an
        error, the interfaces it had connected are disconnected and the error is raised. The
        Controller starts disarmed. Returns the Controller."""
        with self._op("connect"):
            if self._phase() is not _Phase.DISCONNECTED:
                return self
            self._closing.clear()
            try:
                if self._rmi is not None:
                    self._rmi.connect()
                if self._hmi is not None:
                    self._connect_hmi()
                    self._register_hmi()
                if self._stream is not None:
                    self._stream.connect()
            except BaseException:
                self._disconnect_drivers()
                raise
            self._move(_Phase.DISARMED, "not armed yet: call arm()")
        return self

    def disconnect(self) -> None:
        """Disconnects every interface (a stream that runs gets its stop); quiet about links already
        lost. A reconnect() loop of another thread gives up first. The first other error is raised
        once every driver has been disconnected."""
        self._closing.set()
        with self._op_lock:
            try:
                self._disconnect_drivers(raise_first=True)
            finally:
                self._move(_Phase.DISCONNECTED, _NOT_CONNECTED, stream_ended=False, program_ran=False)

    def __enter__(self) -> Controller:
        return self.connect()

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.disconnect()

    # --- reads ----------------------------------------------------------------------------------

    def state(self) -> ControllerState:
        """Reads the state from every connected interface (an RMI status request, the HMI's alarm
        and mode variables, or RMI's FRC_ReadError without HMI). A fault it finds disarms the
        Controller."""
        self._need_connected("state")
        return self._read_state()

    def alarms(self, history: bool = False) -> list[Alarm]:
        """The active alarms, newest first, from the SNPX HMI (ALM[1] ...), or from RMI's
        FRC_ReadError (at most five, no severity) when HMI was not chosen. With `history=True` the
        alarm history instead (HMI only: ControllerError without it), newest first. A lost link
        raises the interface's NetworkError (and disarms the Controller): no list would be true."""
        self._need_connected("alarms")
        if history:
            return self._history()
        self._note_stream_end()
        alarms = self._read_alarms(lost_raises=True)
        if any(a.stops_motion for a in alarms):
            self._fault("an alarm is active: " + alarms[0].text)
        return list(alarms)

    # --- recovery and arming --------------------------------------------------------------------

    def recover(self) -> Recovery:
        """Clears a fault with the steps that cannot move the arm, in order, each only when needed:
        "stop_stream" (stop the stream, drop its queued commands), "abort_program" (FRC_Abort the RMI
        program), "reset" (FRC_Reset and the HMI's alarm clear), "read_state" (the state again, waiting
        up to `timeout_secs` for servo power). Returns what it did and what remains. Raises
        RecoveryRefusedError naming the condition when a link is lost, the pendant is not in AUTO or
        is enabled (checked before the reset), servo power does not come back after the reset, or an
        alarm that stops motion remains. It never sends a motion, never starts a program, never arms:
        the Controller is disarmed afterwards, whatever the outcome."""
        with self._op("recover"):
            self._need_connected("recover")
            self._note_stream_end()
            self._disarm("disarmed by recover(): call arm() to move again")
            steps: list[Step] = []

            def refuse(reason: Refusal, message: str, state: ControllerState | None = None) -> RecoveryRefusedError:
                return RecoveryRefusedError(reason, f"recover() refused: {message}",
                                            Recovery(tuple(steps), state, state.faults if state else ()))

            lost = self._lost_links()
            if lost:
                raise refuse(Refusal.LINK_LOST, f"the link to {', '.join(lost)} is lost: call reconnect() first")
            steps.append(self._stop_stream_step())
            status = self._rmi_status()
            steps.append(self._abort_step(status))
            mode = self._read_mode()
            if mode in (PendantMode.T1, PendantMode.T2):
                raise refuse(Refusal.MODE, f"the pendant is in {mode.value}, not AUTO")
            if status is not None and status.tp_mode == 1:
                raise refuse(Refusal.PENDANT_ENABLED, "the teach pendant is enabled: disable it first")
            alarms = self._read_alarms()
            servo_off = status is not None and status.servo_ready != 1
            steps.append(self._reset_step(alarms, servo_off))
            state, waited = self._settled_state()
            steps.append(Step("read_state", True, f"read after {waited:.2f} s" if waited else "read"))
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
            self._move(_Phase.DISARMED, "recovered: call arm() to move again", stream_ended=False)
            return Recovery(tuple(steps), state, state.faults)

    def arm(self) -> None:
        """Allows motion again: ends an RMI program left running (FRC_Abort), sends FRC_Initialize,
        then starts the stream and waits for a status ready for commands (the stream is stopped
        again when none comes within `timeout_secs`). Refuses with ArmRefusedError, sending nothing,
        while `state().faulted`; a controller's refusal of FRC_Initialize raises as the RMI driver
        raises it, but 7015 ("Program already exists": the program of a session lost while it ran,
        which only a cold start releases) raises ArmRefusedError saying so. Only this call arms the
        Controller."""
        with self._op("arm"):
            self._need_connected("arm")
            # Disarmed while it runs: a fault seen from here on, by this call or by another thread's
            # state(), leaves the Controller faulted, and arm() then refuses at its end.
            self._move(_Phase.DISARMED, _ARMING, only_from=frozenset({_Phase.DISARMED, _Phase.FAULTED}))
            state = self._read_state()
            if state.faulted:
                raise ArmRefusedError("arm() refused: the controller is faulted: " + "; ".join(state.faults)
                                      + " (recover() first)", state.faults)
            if state.armed:
                return
            if self._rmi is not None:
                if state.program not in (None, RmiProgram.NONE):
                    self._rmi.send(_rmi.FrcAbort()).wait_timeout(self._timeout)
                try:
                    self._rmi.send(_rmi.FrcInitialize()).wait_timeout(self._timeout)
                except _rmi.CommandError as e:
                    if f"({PROGRAM_EXISTS})" not in str(e):
                        raise
                    raise ArmRefusedError(
                        f"arm() refused: {ABANDONED}: the controller keeps the RMI program of a session that "
                        "ended without FRC_Disconnect (a link lost while it ran) and refuses FRC_Initialize; "
                        f"FRC_Abort and FRC_Reset do not release it: {e}", (ABANDONED,)) from e
                self._move(program_ran=True)
            if self._stream is not None:
                self._start_stream()
            if not self._move(_Phase.ARMED, "armed", stream_ended=False, only_from=frozenset({_Phase.DISARMED})):
                with self._status_lock:
                    why = self._status.why
                if self._stream is not None:
                    self._stream.stop()
                raise ArmRefusedError(f"arm() refused: a fault was seen while it ran: {why} (recover() first)",
                                      (why,))

    # --- motion, behind the arm gate --------------------------------------------------------------

    def move_joints(self, format: JointFormat, template: JointTemplate, joints: _Floats, *,
                    limits: _stmo.JointMovementLimits | None = None, scale: SupportsFloat = 1.0,
                    payload: SupportsFloat | None = None,
                    max_payload: SupportsFloat | None = None) -> _stmo.MoveHandle:
        """`StreamMotionDriver.move_joints` once the Controller is armed and its stream runs;
        NotArmedError otherwise (a stream found ended disarms it)."""
        stream = self._gate_stream()
        return stream.move_joints(format, template, joints, limits=limits, scale=scale, payload=payload,
                                  max_payload=max_payload)

    def command_motion(self, motions: Sequence[_stmo.MotionCommandPacket]) -> _stmo.StmoHandle:
        """`StreamMotionDriver.command_motion` once the Controller is armed and its stream runs;
        NotArmedError otherwise."""
        return self._gate_stream().command_motion(motions)

    def send(self, packet: _Request[_R]) -> _rmi.RmiHandle[_R]:
        """`RmiDriver.send`: an instruction (a motion, a wait, FRC_Call ...) and FRC_Continue only
        once the Controller is armed (NotArmedError otherwise); every other command at any time."""
        driver = self.rmi
        if isinstance(packet.into_send_packet(), _rmi.SendPacket.Instruction) or isinstance(packet, _rmi.FrcContinue):
            self._check_armed()
            if not driver.is_connected():
                self._fault("the link to rmi is lost")
                self._check_armed()
        return driver.send(packet)

    # --- reconnecting ---------------------------------------------------------------------------

    def reconnect(self, *, attempts: int | None = None, first_delay: float = 0.5,
                  max_delay: float = 8.0) -> Reconnection:
        """Connects anew every chosen interface whose link is lost, trying again after
        `first_delay`, then twice as long each time up to `max_delay` seconds, `attempts` times in all
        (None: until it succeeds, or disconnect() from another thread ends it). The SNPX HMI driver
        restores its variable registrations itself, so every AsgInterface the program holds works
        on the new connection; an RMI program the old session left running is ended (FRC_Abort).
        Never resends a motion and never arms: the Controller is disarmed afterwards. Raises
        ReconnectError once the attempts are used up (the last error as its cause)."""
        if attempts is not None and attempts < 1:
            raise ValueError(f"attempts must be None or at least 1, not {attempts!r}")
        first, longest = float(first_delay), float(max_delay)
        if not 0.0 <= first <= longest <= threading.TIMEOUT_MAX:  # False for NaN too
            raise ValueError("the delays must satisfy 0 <= first_delay <= max_delay <= "
                             f"{threading.TIMEOUT_MAX:g} seconds")
        with self._op("reconnect"):
            self._need_connected("reconnect")
            lost = self._lost_links()
            if not lost:
                return Reconnection(0, (), ())
            self._fault(f"the link to {', '.join(lost)} is lost")
            stream_anew = "stream" in lost  # its queue goes with the old connection
            with self._status_lock:
                program_ran = self._status.program_ran  # before a new session's status says otherwise
            delays: list[float] = []
            tried = 0
            while True:
                tried += 1
                try:
                    steps = self._reconnect_once(lost, program_ran)
                except (VelmoraError, OSError) as e:
                    if attempts is not None and tried >= attempts:
                        raise ReconnectError(f"reconnect() gave up after {tried} attempts: {e}", tried,
                                             tuple(delays)) from e
                    delay = min(delays[-1] * 2.0, longest) if delays else first
                    delays.append(delay)
                    if self._closing.wait(delay):
                        raise ReconnectError("reconnect() ended by disconnect()", tried, tuple(delays)) from e
                    lost = self._lost_links() or lost
                    continue
                self._move(_Phase.DISARMED, "reconnected: call arm() to move again",
                           stream_ended=False if stream_anew else None)
                return Reconnection(tried, tuple(delays), steps)

    # --- inside ---------------------------------------------------------------------------------

    @contextmanager
    def _op(self, name: str) -> Iterator[None]:
        if not self._op_lock.acquire(blocking=False):
            raise ControllerError(f"Controller.{name}() refused: another thread is inside a Controller call "
                                  "(connect, disconnect, recover, arm or reconnect)")
        try:
            yield
        finally:
            self._op_lock.release()

    def _phase(self) -> _Phase:
        with self._status_lock:
            return self._status.phase

    def _move(self, phase: _Phase | None = None, why: str | None = None, *, stream_ended: bool | None = None,
              program_ran: bool | None = None, only_from: frozenset[_Phase] | None = None) -> bool:
        """The one place the Controller's state changes: to `phase` (what is not given stays), only
        from the phases `only_from` names (from any other, nothing changes and it returns False). A
        fault seen while faulted keeps the first cause. A move `_TRANSITIONS` does not allow is a fault
        of this module (AssertionError)."""
        with self._status_lock:
            old = self._status
            if only_from is not None and old.phase not in only_from:
                return False
            new = _Status(old.phase if phase is None else phase, old.why if why is None else why,
                          old.stream_ended if stream_ended is None else stream_ended,
                          old.program_ran if program_ran is None else program_ran)
            if new.phase is _Phase.FAULTED and old.phase is _Phase.FAULTED:
                new = dataclasses.replace(new, why=old.why)
            if new.phase is not old.phase and new.phase not in _TRANSITIONS[old.phase]:
                raise AssertionError(f"Controller state {old.phase.value} cannot become {new.phase.value}")
            self._status = new
            return True

    def _disarm(self, why: str) -> None:
        self._move(_Phase.DISARMED, why, only_from=frozenset({_Phase.ARMED}))

    def _fault(self, why: str) -> None:
        """A fault seen: the Controller is disarmed until arm(); the first cause seen is kept."""
        self._move(_Phase.FAULTED, why, only_from=_CONNECTED)

    def _need_connected(self, name: str) -> None:
        if self._phase() is _Phase.DISCONNECTED:
            raise ControllerError(f"Controller.{name}() needs a connected Controller: call connect()")

    def _check_armed(self) -> None:
        with self._status_lock:
            status = self._status
        if status.phase is not _Phase.ARMED:
            raise NotArmedError(status.why)

    def _gate_stream(self) -> _stmo.StreamMotionDriver:
        stream = self.stream
        self._check_armed()
        if not stream.is_connected() or stream.has_connection_errored():
            self._fault("the link to stream is lost")
        self._note_stream_end()
        self._check_armed()
        return stream

    def _note_stream_end(self) -> None:
        """An armed Controller whose stream no longer runs has seen a fault: the stream ended."""
        if self._stream is not None and self._phase() is _Phase.ARMED and not self._stream.is_started():
            self._move(_Phase.FAULTED, "the stream ended: the controller stopped it (an alarm, an e-stop, the "
                       "ready bit dropped) or a call on .stream did", stream_ended=True,
                       only_from=frozenset({_Phase.ARMED}))

    def _lost_links(self) -> list[str]:
        lost = []
        if self._rmi is not None and (not self._rmi.is_connected() or self._rmi.has_connection_errored()):
            lost.append("rmi")
        if self._stream is not None and (not self._stream.is_connected() or self._stream.has_connection_errored()):
            lost.append("stream")
        if self._hmi is not None and (not self._hmi.is_connected() or self._hmi.has_connection_errored()):
            lost.append("hmi")
        return lost

    def _connect_hmi(self) -> None:
        assert self._hmi is not None
        self._hmi.connect(timeout_secs=self._timeout, heartbeat_secs=self._heartbeat)

    def _register_hmi(self) -> None:
        """The Controller's variables, registered once: the driver registers them again itself on
        every later connect()."""
        assert self._hmi is not None
        if not self._active_alarms:
            self._active_alarms = self._register_alarms(_hmi.AlarmSource.Active, ACTIVE_ALARM_LINES)
        if self._mode is None:
            try:
                self._mode = self._hmi.register_sysvar_asg(int, name=PENDANT_MODE_VARIABLE,
                                                           timeout_secs=self._timeout)
            except _hmi.CommandError:
                pass  # a controller without that variable: the mode reads None

    def _disconnect_drivers(self, raise_first: bool = False) -> None:
        first: BaseException | None = None
        for driver in (self._stream, self._rmi, self._hmi):
            if driver is None:
                continue
            try:
                driver.disconnect()
            except (_rmi.NetworkError, _hmi.NetworkError, _stmo.NetworkError, ConnectionError):
                pass  # the link was lost already
            except (VelmoraError, OSError) as e:
                first = first or e
        if raise_first and first is not None:
            raise first

    def _rmi_status(self) -> _rmi.FrcGetStatusResponse | None:
        if self._rmi is None:
            return None
        try:
            status = self._rmi.send(_rmi.FrcGetStatus()).wait_timeout(self._timeout)
        except _rmi.NetworkError:
            self._fault("the link to rmi is lost")
            return None
        self._move(program_ran=status.program_status in (1, 2), only_from=_CONNECTED)
        return status

    def _read_mode(self) -> PendantMode | None:
        if self._hmi is None or self._mode is None:
            return None
        try:
            value = self._mode.read(self._hmi).wait_timeout(self._timeout)
        except _hmi.NetworkError:
            self._fault("the link to hmi is lost")
            return None
        except _hmi.CommandError:
            return None  # the controller refused the read: the mode is unknown
        return {1: PendantMode.T1, 2: PendantMode.T2, 3: PendantMode.AUTO}.get(value)

    def _read_alarms(self, lost_raises: bool = False) -> tuple[Alarm, ...]:
        """The active alarms; a lost link is a fault, and gives none or, with `lost_raises`, raises."""
        if self._hmi is not None:
            try:
                return tuple(self._read_alarm_lines(self._active_alarms))
            except _hmi.NetworkError:
                self._fault("the link to hmi is lost")
                if lost_raises:
                    raise
                return ()
        if self._rmi is not None:
            try:
                reply = self._rmi.send(_rmi.FrcReadError(RMI_ALARM_LINES)).wait_timeout(self._timeout)
            except _rmi.NetworkError:
                self._fault("the link to rmi is lost")
                if lost_raises:
                    raise
                return ()
            texts = [reply.error_data, reply.error_data2, reply.error_data3, reply.error_data4, reply.error_data5]
            return tuple(Alarm(_parse_code(t), t, None) for t in texts if t)
        return ()

    def _history(self) -> list[Alarm]:
        if self._hmi is None:
            raise ControllerError("alarms(history=True) needs the SNPX HMI interface: this Controller has none")
        with self._register_lock:
            if not self._history_alarms:
                self._history_alarms = self._register_alarms(_hmi.AlarmSource.History, HISTORY_ALARM_LINES)
        return self._read_alarm_lines(self._history_alarms)

    def _register_alarms(self, source: _hmi.AlarmSource, lines: int) -> list[_hmi.AsgInterface[_hmi.AlarmData,
                                                                                              _hmi.AlarmData]]:
        assert self._hmi is not None
        return [self._hmi.register_asg(_hmi.AlarmData, source=source, line=n, timeout_secs=self._timeout)
                for n in range(1, lines + 1)]

    def _read_alarm_lines(self, lines: list[_hmi.AsgInterface[_hmi.AlarmData, _hmi.AlarmData]]) -> list[Alarm]:
        """The alarms of those lines up to the first empty one; the reads all go out at once."""
        assert self._hmi is not None
        handles = [line.read(self._hmi) for line in lines]
        out = []
        for handle in handles:
            record = handle.wait_timeout(self._timeout)
            if _is_empty(record):
                break
            out.append(_alarm_from_record(record))
        return out

    def _read_state(self) -> ControllerState:
        status = self._rmi_status()
        mode = self._read_mode()
        alarms = self._read_alarms()
        self._note_stream_end()
        running = None if self._stream is None else self._stream.is_started()
        lost = self._lost_links()
        with self._status_lock:
            own = self._status
        ended = own.stream_ended
        faults = [f"the link to {name} is lost: call reconnect()" for name in lost]
        faults += [f"alarm {a.text}" for a in alarms if a.stops_motion]
        servo = None if status is None else status.servo_ready == 1
        if servo is False and mode not in (PendantMode.T1, PendantMode.T2):
            faults.append("servo power is off")
        if ended:
            faults.append("the controller ended the stream")
        if faults and own.phase is not _Phase.DISCONNECTED:
            self._fault(faults[0])
        with self._status_lock:
            armed = self._status.phase is _Phase.ARMED
        program = None
        if status is not None:
            program = {0: RmiProgram.NONE, 1: RmiProgram.PAUSED, 2: RmiProgram.RUNNING}.get(status.program_status)
        return ControllerState(mode=mode, pendant_enabled=None if status is None else status.tp_mode == 1,
                               servo_ready=servo, program=program, stream_running=running, alarms=alarms,
                               faults=tuple(faults), armed=armed, lost=tuple(lost))

    def _stop_stream_step(self) -> Step:
        if self._stream is None:
            return Step("stop_stream", False, "no Stream Motion interface")
        stream = self._stream
        with self._status_lock:
            ended = self._status.stream_ended
        running = stream.is_started()
        if running:
            stream.stop()
        dropped = stream.discard_queue()
        self._move(stream_ended=False)
        done = []
        if running:
            done.append("stop sent")
        if dropped:
            done.append(f"{dropped} queued commands dropped")
        if ended and not running:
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
            self._move(program_ran=False)
            if lost_session and f"({NOT_RUNNING})" in str(e):
                return Step("abort_program", True, f"FRC_Abort refused: {e}: the program of the lost session is "
                            "ended, or abandoned; a controller that keeps it abandoned refuses FRC_Initialize "
                            f"({PROGRAM_EXISTS}) until a cold start, and arm() says so")
            return Step("abort_program", True, f"FRC_Abort refused: {e}")
        self._move(program_ran=False)
        return Step("abort_program", True, "FRC_Abort accepted")

    def _reset_step(self, alarms: tuple[Alarm, ...], servo_off: bool) -> Step:
        if not alarms and not servo_off:
            return Step("reset", False, "not needed: no alarm, servo power on")
        done = []
        if self._rmi is not None:
            self._rmi.send(_rmi.FrcReset()).wait_timeout(self._timeout)
            done.append("FRC_Reset")
        if self._hmi is not None:
            self._hmi.clear_alarms().wait_timeout(self._timeout)
            done.append("CLRALM")
        return Step("reset", True, " and ".join(done) + " sent")

    def _settled_state(self) -> tuple[ControllerState, float]:
        """The state after a reset: read again until servo power is on and no alarm that stops
        motion remains, for at most `timeout_secs`."""
        began = time.monotonic()
        while True:
            state = self._read_state()
            waited = time.monotonic() - began
            if (state.servo_ready is not False and not any(a.stops_motion for a in state.alarms)) \
                    or waited >= self._timeout:
                return state, waited
            time.sleep(_SERVO_POLL_SECS)

    def _start_stream(self) -> None:
        """Starts the stream and waits for a status ready for commands; on anything else (none in
        time, an error, Ctrl-C) the stream gets its stop before the call raises."""
        assert self._stream is not None
        stream = self._stream
        stream.start(self._timeout)
        deadline = time.monotonic() + self._timeout
        try:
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
                              f"commands within {self._timeout:g} s (an alarm, an e-stop, the pendant?)")

    def _reconnect_once(self, lost: list[str], program_ran: bool) -> tuple[Step, ...]:
        steps = []
        if "stream" in lost and self._stream is not None:
            self._stream.disconnect()
            self._stream.connect()
            steps.append(Step("stream", True, "connected anew"))
        if "rmi" in lost and self._rmi is not None:
            try:
                self._rmi.disconnect()
            except (VelmoraError, OSError):
                pass  # the lost connection's end
            self._rmi.connect()
            steps.append(Step("rmi", True, "connected anew"))
            status = self._rmi.send(_rmi.FrcGetStatus()).wait_timeout(self._timeout)
            steps.append(self._abort_step(status, lost_session=program_ran))
        if "hmi" in lost and self._hmi is not None:
            try:
                self._hmi.disconnect()
            except (VelmoraError, OSError):
                pass
            self._connect_hmi()
            self._register_hmi()
            steps.append(Step("hmi", True, "connected anew, its variables registered again"))
        return tuple(steps)
