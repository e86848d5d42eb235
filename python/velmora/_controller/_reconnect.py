"""`reconnect()`: every chosen interface whose link is lost connected anew, with delays between the
attempts; the stream stopped first, and the program of a lost RMI session ended."""

from __future__ import annotations

import threading
from collections.abc import Callable
from contextlib import AbstractContextManager

from .. import VelmoraError
from .. import rmi as _rmi
from ._recovery import Recovering
from ._records import Reconnection, ReconnectError, Refusal, Step
from ._state import Event


class Reconnecting(Recovering):
    """reconnect()."""

    _gate: threading.Lock
    _op: Callable[[str], AbstractContextManager[None]]

    def reconnect(self, *, attempts: int | None = None, first_delay: float = 0.5,
                  max_delay: float = 8.0) -> Reconnection:
        """Connects anew every chosen interface whose link is lost, trying again after
        `first_delay`, then twice as long each time up to `max_delay` seconds, `attempts` times in all
        (None: until it succeeds, or disconnect() from another thread ends it). A link counts as lost
        when its driver knows it, or when it does not answer one request (RMI's FRC_GetStatus, a
        read of the SNPX HMI mode variable) within `timeout_secs`. With any link lost it stops the
        stream first and drops its queue, and connects Stream Motion anew as well. The SNPX HMI driver restores its variable registrations
        itself, so every AsgInterface the program holds works on the new connection; an RMI program
        the old session left running is ended (FRC_Abort). Never resends a motion and never arms:
        the Controller is disarmed afterwards, unless nothing was lost (then nothing changes). Raises ReconnectError once the attempts are used up
        (the last error as its cause)."""
        if attempts is not None and attempts < 1:
            raise ValueError(f"attempts must be None or at least 1, not {attempts!r}")
        first, longest = float(first_delay), float(max_delay)
        if not 0.0 <= first <= longest <= threading.TIMEOUT_MAX:  # False for NaN too
            raise ValueError("the delays must satisfy 0 <= first_delay <= max_delay <= "
                             f"{threading.TIMEOUT_MAX:g} seconds")
        with self._op("reconnect"):
            self._need_connected("reconnect")
            lost = self._probe_links()
            if not lost:
                return Reconnection(0, (), ())
            before: list[Step] = []
            with self._gate:
                self._fault(f"the link to {', '.join(lost)} is lost", Refusal.LINK_LOST)
                if self._stream is not None and "stream" not in lost:
                    stop = self._stop_stream_step(clear=False)
                    if stop.ran:
                        before.append(stop)
                    lost.append("stream")  # connected anew too: nothing of the old stream goes on
            program_ran = self._cell.now().program_ran  # before a new session's status says otherwise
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
                if "stream" in lost:
                    self._cell.become(Event.STREAM_ANEW)  # its queue went with the old connection
                self._cell.become(Event.RECONNECTED, flag="rmi" in lost)
                return Reconnection(tried, tuple(delays), (*before, *steps))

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
