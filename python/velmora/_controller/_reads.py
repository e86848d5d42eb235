"""What the Controller reads from the controller: the RMI status, the alarms and the pendant's mode
(over SNPX HMI, checked against the controller's assignment table, or FRC_ReadError), each link's
health, and the `ControllerState` made of them."""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from typing import NamedTuple, TypeVar

from .. import VelmoraError
from .. import hmi as hmi_api
from .. import rmi as rmi_api
from .. import stmo as stmo_api
from . import _records as records
from ._records import (ABANDONED, MODES, RMI_ALARM_LINES, Alarm, ControllerError, ControllerState, PendantMode,
                       Refusal, RmiProgram, alarm_from_record, alarm_from_text, is_empty)
from ._state import Cell, Event, Stage

_T = TypeVar("_T")
# A driver call held whole by another thread raises at once: the stream's stop is tried again for
# up to timeout_secs.
_BUSY_RETRY_SECS = 0.005
_AlarmLines = list[hmi_api.AsgInterface[hmi_api.AlarmData, hmi_api.AlarmData]]

UNTRUSTED = ("the Controller's SNPX HMI variables read as no controller gives them (another client's CLRASG "
             "blanked its assignments?), also after it assigned them again: its alarms and mode cannot be told")


class Fault(NamedTuple):
    """One cause of a fault: the condition, and its text in `ControllerState.faults`."""

    refusal: Refusal
    text: str


class UntrustedError(ControllerError):
    """The Controller's SNPX HMI variables cannot be trusted: its assignments are gone and assigning
    them again did not bring them back."""


class Reads:
    """The reading half of the Controller: what each call reads, and the faults it finds."""

    _address: str
    _timeout: float
    _heartbeat: float | None
    _rmi: rmi_api.RmiDriver | None
    _stream: stmo_api.StreamMotionDriver | None
    _hmi: hmi_api.HmiDriver | None
    _cell: Cell
    _active_alarms: _AlarmLines
    _history_alarms: _AlarmLines
    _mode: hmi_api.AsgInterface[int, int] | None
    _mode_checks: bool  # the mode variable read a mode once: a value outside MODES means the assignments are gone
    _assigned: int  # how often the Controller's variables were assigned anew
    _assign_lock: threading.Lock
    _register_lock: threading.Lock
    _closing: threading.Event

    # --- faults ---------------------------------------------------------------------------------

    def _fault(self, why: str, cause: Refusal, since: int | None = None) -> None:
        """A fault seen: the Controller is disarmed until arm(); the first cause seen is kept. A read
        that began (epoch `since`) before arm(), recover() or reconnect() read the controller anew
        found the controller as it was then: its fault is not taken."""
        self._cell.become(Event.FAULT, why, cause=cause, since=since)

    def _link_lost(self, name: str, since: int | None = None) -> None:
        self._fault(f"the link to {name} is lost", Refusal.LINK_LOST, since)

    def _need_connected(self, name: str) -> None:
        if self._cell.now().stage is Stage.DISCONNECTED:
            raise ControllerError(f"Controller.{name}() needs a connected Controller: call connect()")

    def _note_stream_end(self) -> None:
        """An armed Controller whose stream no longer runs has seen a fault: the stream ended."""
        if self._stream is not None and self._cell.now().stage is Stage.ARMED and not self._stream.is_started():
            self._cell.become(Event.STREAM_ENDED)

    def _retry_busy(self, call: Callable[[], _T]) -> _T:
        """`call()`, tried again while another thread's call holds the driver whole ("Already
        borrowed"), for up to `timeout_secs`."""
        deadline = time.monotonic() + self._timeout
        while True:
            try:
                return call()
            except RuntimeError as e:
                if "borrowed" not in str(e) or time.monotonic() >= deadline:
                    raise
            time.sleep(_BUSY_RETRY_SECS)

    # --- links ----------------------------------------------------------------------------------

    def _lost_links(self) -> list[str]:
        """The chosen links whose driver knows them lost."""
        lost = []
        for name, driver in (("rmi", self._rmi), ("stream", self._stream), ("hmi", self._hmi)):
            if driver is not None and (not driver.is_connected() or driver.has_connection_errored()):
                lost.append(name)
        return lost

    def _probe_links(self) -> list[str]:
        """The chosen links that are lost, each TCP link asked once: RMI's FRC_GetStatus and a read
        of the SNPX HMI mode variable (or %R1) that fail for the link, or stay unanswered for
        `timeout_secs`, show it lost though its driver has not noticed yet."""
        lost = self._lost_links()
        if "rmi" not in lost and self._rmi is not None:
            try:
                self._rmi.send(rmi_api.FrcGetStatus()).wait_timeout(self._timeout)
            except (rmi_api.NetworkError, rmi_api.OperationTimeoutError):
                lost.append("rmi")
        if "hmi" not in lost and self._hmi is not None:
            try:
                if self._mode is not None:
                    self._mode.read(self._hmi).wait_timeout(self._timeout)
                else:
                    self._hmi.read(hmi_api.Register, 1).wait_timeout(self._timeout)
            except (hmi_api.NetworkError, hmi_api.OperationTimeoutError):
                lost.append("hmi")
            except hmi_api.CommandError:
                pass  # refused, but answered: the link is there
        return [name for name in ("rmi", "stream", "hmi") if name in lost]

    # --- RMI --------------------------------------------------------------------------------------

    def _rmi_status(self, since: int | None = None) -> rmi_api.FrcGetStatusResponse | None:
        if self._rmi is None:
            return None
        try:
            status = self._rmi.send(rmi_api.FrcGetStatus()).wait_timeout(self._timeout)
        except rmi_api.NetworkError:
            self._link_lost("rmi", since)
            return None
        self._cell.become(Event.PROGRAM, flag=status.program_status in (1, 2))
        return status

    # --- SNPX HMI ---------------------------------------------------------------------------------

    def _connect_hmi(self) -> None:
        """Connects SNPX HMI without clearing the controller's assignment table: it serves every
        SNPX client of the controller, and a CLRASG would blank the others' variables (a dashboard's,
        another program's), as another's blanks the Controller's."""
        assert self._hmi is not None
        self._hmi.connect(timeout_secs=self._timeout, heartbeat_secs=self._heartbeat, clear_assignments=False)

    def _register_hmi(self) -> None:
        """The Controller's variables, registered once: the driver registers them again itself on
        every later connect(). The mode variable is the check of the assignments once it reads a
        mode."""
        assert self._hmi is not None
        if not self._active_alarms:
            self._active_alarms = self._register_alarms(hmi_api.AlarmSource.Active, records.ACTIVE_ALARM_LINES)
        if self._mode is None:
            try:
                self._mode = self._hmi.register_sysvar_asg(int, name=records.PENDANT_MODE_VARIABLE,
                                                           timeout_secs=self._timeout)
            except hmi_api.CommandError:
                pass  # a controller without that variable: the mode reads None
        if self._mode is not None and not self._mode_checks:
            try:
                self._mode_checks = self._mode.read(self._hmi).wait_timeout(self._timeout) in MODES
            except hmi_api.CommandError:
                pass

    def _register_alarms(self, source: hmi_api.AlarmSource, lines: int) -> _AlarmLines:
        assert self._hmi is not None
        return [self._hmi.register_asg(hmi_api.AlarmData, source=source, line=n, timeout_secs=self._timeout)
                for n in range(1, lines + 1)]

    def _assign_again(self, seen: int) -> None:
        """Assigns the driver's variables anew (the Controller's and the program's): the SNPX HMI
        connection made again, on which the driver registers every variable it had. `seen`: the
        count of assignments the caller read under; another thread's since then is enough."""
        assert self._hmi is not None
        with self._assign_lock:
            if self._assigned != seen:
                return
            try:
                self._hmi.disconnect()
            except (VelmoraError, OSError):
                pass  # the old connection's end
            self._connect_hmi()
            self._assigned += 1

    def _read_lines(self, lines: _AlarmLines) -> tuple[list[Alarm], PendantMode | None]:
        """The alarms of `lines` up to the first empty one, and the mode, read together (the reads all
        go out at once, the mode variable's last, and a controller answers them in order). A mode
        variable that read a mode once and now reads a value no controller gives shows the
        assignments gone: they are assigned again, once, and read again; UntrustedError when that
        does not mend them. A lost link raises the driver's NetworkError."""
        assert self._hmi is not None
        hmi = self._hmi
        for attempt in range(2):
            seen = self._assigned
            handles = [line.read(hmi) for line in lines]
            mode_handle = self._mode.read(hmi) if self._mode is not None else None
            found = [handle.wait_timeout(self._timeout) for handle in handles]
            value = None
            if mode_handle is not None:
                try:
                    value = mode_handle.wait_timeout(self._timeout)
                except hmi_api.CommandError:
                    value = None  # the controller refused the read
            if not self._mode_checks or value in MODES:
                out = []
                for record in found:
                    if is_empty(record):
                        break
                    out.append(alarm_from_record(record))
                return out, None if value not in MODES else PendantMode(MODES[value])
            if attempt == 0:
                self._assign_again(seen)
        raise UntrustedError(UNTRUSTED)

    def _read_alarms_and_mode(self, lost_raises: bool = False,
                              since: int | None = None) -> tuple[tuple[Alarm, ...], PendantMode | None]:
        """The active alarms and the mode; a lost link is a fault (of a read begun in epoch `since`),
        and gives none or, with `lost_raises`, raises."""
        if self._hmi is not None:
            try:
                alarms, mode = self._read_lines(self._active_alarms)
                return tuple(alarms), mode
            except hmi_api.NetworkError:
                self._link_lost("hmi", since)
                if lost_raises:
                    raise
                return (), None
        if self._rmi is not None:
            try:
                reply = self._rmi.send(rmi_api.FrcReadError(RMI_ALARM_LINES)).wait_timeout(self._timeout)
            except rmi_api.NetworkError:
                self._link_lost("rmi", since)
                if lost_raises:
                    raise
                return (), None
            texts = [reply.error_data, reply.error_data2, reply.error_data3, reply.error_data4, reply.error_data5]
            return tuple(alarm_from_text(t) for t in texts if t), None
        return (), None

    def _history(self) -> list[Alarm]:
        if self._hmi is None:
            raise ControllerError("alarms(history=True) needs the SNPX HMI interface: this Controller has none")
        with self._register_lock:
            if not self._history_alarms:
                self._history_alarms = self._register_alarms(hmi_api.AlarmSource.History, records.HISTORY_ALARM_LINES)
        return self._read_lines(self._history_alarms)[0]

    # --- the state ------------------------------------------------------------------------------

    def _read_state_unless_closed(self, name: str) -> tuple[ControllerState, list[Fault]]:
        """`_read_state()` for the calls that take no lock (`state()`, the waits): a read that
        disconnect() overlapped raises ControllerError "NAME() ended by disconnect()" instead of
        reporting as lost the links disconnect() itself closed."""
        try:
            found = self._read_state()
        except (VelmoraError, OSError, RuntimeError) as e:  # RuntimeError: a driver disconnect() holds whole
            if self._closing.is_set():
                raise ControllerError(f"{name}() ended by disconnect()") from e
            raise
        if self._closing.is_set():
            raise ControllerError(f"{name}() ended by disconnect()")
        return found

    def _read_state(self) -> tuple[ControllerState, list[Fault]]:
        """The state from every connected interface, and the causes of its faults in order; a fault
        found makes the Controller faulted, unless arm(), recover() or reconnect() read the
        controller anew while this read ran."""
        since = self._cell.now().epoch
        status = self._rmi_status(since)
        untrusted = False
        try:
            alarms, mode = self._read_alarms_and_mode(since=since)
        except UntrustedError:
            alarms, mode, untrusted = (), None, True
        self._note_stream_end()
        running = None if self._stream is None else self._stream.is_started()
        lost = self._lost_links()
        own = self._cell.now()
        faults = [Fault(Refusal.LINK_LOST, f"the link to {name} is lost: call reconnect()") for name in lost]
        if untrusted:
            faults.append(Fault(Refusal.ALARMS_UNKNOWN, UNTRUSTED))
        faults += [Fault(Refusal.ALARM_REMAINS, f"alarm {a.text}") for a in alarms if a.stops_motion]
        servo = None if status is None else status.servo_ready == 1
        if servo is False and mode not in (PendantMode.T1, PendantMode.T2):
            faults.append(Fault(Refusal.SERVO_OFF, "servo power is off"))
        if own.stream_ended:
            faults.append(Fault(Refusal.STREAM_ENDED, "the controller ended the stream"))
        if own.abandoned:
            faults.append(Fault(Refusal.PROGRAM_ABANDONED, f"{ABANDONED}: restart the controller, then reconnect()"))
        if faults and own.stage is not Stage.DISCONNECTED:
            self._fault(faults[0].text, faults[0].refusal, since)
        own = self._cell.now()
        program = None
        if status is not None:
            program = {0: RmiProgram.NONE, 1: RmiProgram.PAUSED, 2: RmiProgram.RUNNING}.get(status.program_status)
        state = ControllerState(mode=mode, pendant_enabled=None if status is None else status.tp_mode == 1,
                                servo_ready=servo, program=program, stream_running=running, alarms=alarms,
                                faults=tuple(f.text for f in faults), armed=own.stage is Stage.ARMED,
                                lost=tuple(lost), program_abandoned=None if self._rmi is None else own.abandoned)
        return state, faults
