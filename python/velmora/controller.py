"""`Controller`: one FANUC controller behind the interfaces a program chooses (RMI, Stream Motion,
SNPX HMI), with its state and alarms in one record, a `recover()` that never moves the arm, an
explicit `arm()` before any motion, waits for the operator, and a `reconnect()` that restores what
the program set up.

It owns the three drivers and no protocol code of its own: every byte goes through `.rmi`,
`.stream` and `.hmi`, which a program may keep using as they are. The reference
(docs/reference.md, "One object per controller") says which interface serves which field. The
parts live in `velmora._controller`, one module per concern; this module puts them together.
"""

from __future__ import annotations

import ipaddress
import os
import threading
import weakref
from collections.abc import Iterator
from contextlib import contextmanager
from types import TracebackType

from . import VelmoraError
from . import hmi as _hmi
from . import rmi as _rmi
from . import stmo as _stmo
from ._controller._motion import ControlLoop, Motion
from ._controller._reconnect import Reconnecting
from ._controller._recovery import CANNOT_TELL
from ._controller._records import (ABANDONED, ACTIVE_ALARM_LINES, HISTORY_ALARM_LINES, NOT_RUNNING,
                                   PENDANT_MODE_VARIABLE, PROGRAM_EXISTS, RMI_ALARM_LINES, Alarm, ArmRefusedError,
                                   ControllerError, ControllerState, NotArmedError, PendantMode, Reconnection,
                                   ReconnectError, Recovery, RecoveryRefusedError, Refusal, RmiProgram, Step)
from ._controller._records import alarm_from_record, is_empty, parse_code
from ._controller._state import Cell, Event, Stage

__all__ = ["ABANDONED", "ACTIVE_ALARM_LINES", "HISTORY_ALARM_LINES", "NOT_RUNNING", "PENDANT_MODE_VARIABLE",
           "PROGRAM_EXISTS", "RMI_ALARM_LINES", "Alarm", "ArmRefusedError", "ControlLoop", "Controller",
           "ControllerError", "ControllerState", "NotArmedError", "PendantMode", "Reconnection", "ReconnectError",
           "Recovery", "RecoveryRefusedError", "Refusal", "RmiProgram", "Step"]


# The alarm helpers under the names other modules of the package (velmora.check) import them by.
_parse_code = parse_code
_alarm_from_record = alarm_from_record
_is_empty = is_empty


class _Unset:
    def __repr__(self) -> str:
        return "timeout_secs"


_FOLLOWS_TIMEOUT = _Unset()


# Every Controller of the process, for a forked child to free their locks (below).
_CONTROLLERS: weakref.WeakSet[Controller] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for controller in list(_CONTROLLERS):
        controller._after_fork()


os.register_at_fork(after_in_child=_after_fork_in_child)


class Controller(Reconnecting, Motion):
    """One FANUC controller and the interfaces a program chooses: RMI (`.rmi`), Stream Motion
    (`.stream`) and SNPX HMI (`.hmi`), each a velmora driver the program may also use as it is.

    `state()` and `alarms()` read what the connected interfaces report; `recover()` clears a fault
    with steps that cannot move the arm; `wait_for_fault()` and `wait_until_recoverable()` wait for
    a fault and for the operator; `arm()` starts the RMI program and the stream, and no motion goes
    through the Controller (`move_joints`, `command_motion`, `command_motion_single`, a
    `control_loop()`'s `send_command`, `send` of an instruction) until it has, nor after a fault it
    has seen until it is called again. Nothing calls `arm()` by itself. `reconnect()` connects anew
    every interface that lost its link. A context manager: `with Controller(address) as robot:`
    connects, and disconnects at the end.

    `timeout_secs` bounds each request the Controller makes and each step of a connect;
    `heartbeat_secs` (None: off; by default `timeout_secs`, the longest a reply is waited for, so
    that a slow reply never ends the link) has RMI and SNPX HMI ask the controller that often when
    idle, so that a silent link ends within about three times that."""

    def __init__(self, address: str | ipaddress.IPv4Address | ipaddress.IPv6Address, *, rmi: bool = True,
                 stream_motion: bool = True, hmi: bool = True, timeout_secs: float = 2.0,
                 heartbeat_secs: float | None | _Unset = _FOLLOWS_TIMEOUT) -> None:
        if not (rmi or stream_motion or hmi):
            raise ValueError("Controller needs at least one interface: rmi, stream_motion or hmi")
        timeout = float(timeout_secs)
        if not 0.0 < timeout < 1e6:
            raise ValueError(f"timeout_secs must be a positive number of seconds, not {timeout_secs!r}")
        if isinstance(heartbeat_secs, _Unset):
            heartbeat_secs = timeout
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
        self._mode_checks = False
        self._assigned = 0
        self._cell = Cell()
        self._op_lock = threading.Lock()  # one lifecycle call at a time
        self._gate = threading.Lock()  # spans a motion's gate check and its driver call; held to disarm and stop
        self._closing = threading.Event()  # disconnect() asks a reconnect() loop and the waits to give up
        self._register_lock = threading.Lock()  # the alarm history's registration, made once
        self._assign_lock = threading.Lock()  # the Controller's SNPX HMI variables assigned anew, once at a time
        _CONTROLLERS.add(self)

    # --- the drivers ----------------------------------------------------------------------------

    @property
    def address(self) -> str:
        """The controller's IP address."""
        return self._address

    @property
    def heartbeat_secs(self) -> float | None:
        """The heartbeat period the drivers use (seconds), None when off."""
        return self._heartbeat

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
            if self._cell.now().stage is not Stage.DISCONNECTED:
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
            self._cell.become(Event.CONNECTED)
        return self

    def disconnect(self) -> None:
        """Disconnects every interface (a stream that runs gets its stop); quiet about links already
        lost. A reconnect() loop or a wait of another thread gives up first. The first other error
        is raised once every driver has been disconnected."""
        self._closing.set()
        with self._op_lock, self._gate:
            try:
                self._disconnect_drivers(raise_first=True)
            finally:
                self._cell.become(Event.DISCONNECTED)

    def __enter__(self) -> Controller:
        return self.connect()

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.disconnect()

    # --- reads ----------------------------------------------------------------------------------

    def state(self) -> ControllerState:
        """Reads the state from every connected interface (an RMI status request, the HMI's alarm
        and mode variables, or RMI's FRC_ReadError without HMI). A fault it finds disarms the
        Controller. ControllerError "state() ended by disconnect()" when disconnect() from another
        thread comes while it reads."""
        self._need_connected("state")
        return self._read_state_unless_closed("state")[0]

    def alarms(self, history: bool = False) -> list[Alarm]:
        """The active alarms, newest first, from the SNPX HMI (ALM[1] ...), or from RMI's
        FRC_ReadError (at most five, no severity but a warning its text shows) when HMI was not
        chosen. With `history=True` the alarm history instead (HMI only: ControllerError without
        it), newest first. A lost link raises the interface's NetworkError (and disarms the
        Controller); SNPX HMI variables that read as no controller gives them even after they were
        assigned again, and a Controller with neither RMI nor SNPX HMI, raise ControllerError: no
        list would be true."""
        self._need_connected("alarms")
        if history:
            return self._history()
        if self._rmi is None and self._hmi is None:
            raise ControllerError(f"alarms(): {CANNOT_TELL}")
        self._note_stream_end()
        since = self._cell.now().epoch
        alarms, _ = self._read_alarms_and_mode(lost_raises=True, since=since)
        stopping = [a for a in alarms if a.stops_motion]
        if stopping:
            self._fault("an alarm is active: " + stopping[0].text, Refusal.ALARM_REMAINS, since)
        return list(alarms)

    # --- inside ---------------------------------------------------------------------------------

    def _after_fork(self) -> None:
        """In a forked child: locks of its own, free, since a thread of the parent may have held the
        parent's at the fork (inside recover(), say) and no thread of the child ever releases
        them. The drivers then answer as in any child: a call on one connected before the fork
        raises RuntimeError at once, and disconnect() lets go of it."""
        closing = self._closing.is_set()
        self._op_lock = threading.Lock()
        self._gate = threading.Lock()
        self._closing = threading.Event()
        if closing:
            self._closing.set()
        self._register_lock = threading.Lock()
        self._assign_lock = threading.Lock()
        self._cell.after_fork()

    @contextmanager
    def _op(self, name: str) -> Iterator[None]:
        if not self._op_lock.acquire(blocking=False):
            raise ControllerError(f"Controller.{name}() refused: another thread is inside a Controller call "
                                  "(connect, disconnect, recover, arm or reconnect)")
        try:
            yield
        finally:
            self._op_lock.release()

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
