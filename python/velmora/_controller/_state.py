"""The Controller's own state: one value (`Standing`), changed only through `Cell.become`, whose
transitions all live in `_next`.

A Standing holds the stage (disconnected, disarmed, arming, armed, faulted), why motion is refused
(or "armed"), the cause of the first fault seen (a `Refusal`), and what the Controller knows of the
controller beyond what it reads each time: that the stream stopped while armed, that the RMI program
ran in this session, that the controller keeps an abandoned RMI program."""

from __future__ import annotations

import enum
import threading
from dataclasses import dataclass, replace

from ._records import ABANDONED, Refusal


class Stage(enum.Enum):
    DISCONNECTED = "disconnected"
    DISARMED = "disarmed"  # connected; motion waits for arm()
    ARMING = "arming"  # arm() runs; a fault seen meanwhile makes it faulted, and arm() refuses
    ARMED = "armed"
    FAULTED = "faulted"  # a fault seen; motion waits for arm()


class Event(enum.Enum):
    CONNECTED = "connected"
    DISCONNECTED = "disconnected"
    ARMING = "arming"  # arm() begins
    ARMED = "armed"  # arm() ends well
    ARM_FAILED = "arm failed"  # arm() raised: disarmed, why kept
    DISARMED = "disarmed"  # recover() disarms
    STREAM_CLOSED = "stream closed"  # end_stream(): the stream stops at the program's wish, RMI stays armed
    FAULT = "fault"  # a fault seen (why, cause)
    STREAM_ENDED = "stream ended"  # an armed Controller's stream found stopped
    STREAM_CLEARED = "stream cleared"  # recover() stopped the stream and dropped its queue
    RECOVERED = "recovered"
    RECONNECTED = "reconnected"  # why; `flag`: the RMI session is new (an abandoned program may be gone)
    STREAM_ANEW = "stream anew"  # Stream Motion connected anew: an ended stream went with the old one
    PROGRAM = "program"  # `flag`: whether the RMI program runs (or is paused), as last known
    PROGRAM_ABANDONED = "program abandoned"


NOT_CONNECTED = "not connected: call connect()"
NOT_ARMED_YET = "not armed yet: call arm()"
ARMING = "not armed: arm() has not completed"
STREAM_CLOSED = "the stream was ended by end_stream(): call arm() to start it again"
STREAM_ENDED = ("the stream ended: the controller stopped it (an alarm, an e-stop, the ready bit dropped) or "
                "a call on .stream did")
CONNECTED = frozenset({Stage.DISARMED, Stage.ARMING, Stage.ARMED, Stage.FAULTED})


@dataclass(frozen=True)
class Standing:
    stage: Stage = Stage.DISCONNECTED
    why: str = NOT_CONNECTED
    cause: Refusal | None = None  # of the first fault seen while faulted
    stream_ended: bool = False  # the stream stopped while armed; cleared by recover() and reconnect()
    # The RMI program ran (or was paused) when the Controller last knew: set by arm()'s
    # FRC_Initialize, then as each FRC_GetStatus says; cleared by its FRC_Abort and disconnect().
    program_ran: bool = False
    # FRC_Initialize refused as for an abandoned program: until a new RMI session finds otherwise.
    abandoned: bool = False
    # end_stream() stopped the stream of an armed Controller: no fault, but stream motion waits for
    # arm(); RMI motion goes on. Cleared by arm().
    stream_closed: bool = False
    # Counts the transitions after which the controller is read anew (connect, arm(), recover(),
    # reconnect()): a fault found by a read that began before the last of them is stale.
    epoch: int = 0


# The transitions after which a fault must be read anew to count.
_READ_ANEW = frozenset({Event.CONNECTED, Event.ARMING, Event.RECOVERED, Event.RECONNECTED})


def _next(s: Standing, event: Event, why: str | None, cause: Refusal | None, flag: bool | None,
          since: int | None) -> Standing | None:
    """The Standing `event` makes of `s`, or None where the event does not apply to `s` (nothing
    changes). `since`: for a FAULT, the epoch its read began in."""
    new = _moved(s, event, why, cause, flag, since)
    if new is None:
        return None
    return replace(new, epoch=s.epoch + 1 if event in _READ_ANEW else s.epoch)


def _moved(s: Standing, event: Event, why: str | None, cause: Refusal | None, flag: bool | None,
           since: int | None) -> Standing | None:
    connected = s.stage in CONNECTED
    if event is Event.CONNECTED:
        return Standing(Stage.DISARMED, NOT_ARMED_YET) if s.stage is Stage.DISCONNECTED else None
    if event is Event.DISCONNECTED:
        return Standing()
    if not connected:
        return None
    if event is Event.ARMING:
        return replace(s, stage=Stage.ARMING, why=ARMING, cause=None)
    if event is Event.ARMED:
        if s.stage is not Stage.ARMING:
            return None
        return replace(s, stage=Stage.ARMED, why="armed", stream_ended=False, stream_closed=False)
    if event is Event.ARM_FAILED:
        return replace(s, stage=Stage.DISARMED) if s.stage is Stage.ARMING else None
    if event is Event.DISARMED:
        return replace(s, stage=Stage.DISARMED, why=why or s.why) if s.stage in (Stage.ARMED, Stage.ARMING) else None
    if event is Event.STREAM_CLOSED:
        return replace(s, stream_closed=True) if s.stage is Stage.ARMED else None
    if event is Event.FAULT:
        if s.stage is Stage.FAULTED:
            return None  # the first cause seen is kept
        if since is not None and since != s.epoch:
            return None  # read before arm(), recover() or reconnect() read the controller anew
        return replace(s, stage=Stage.FAULTED, why=why or s.why, cause=cause)
    if event is Event.STREAM_ENDED:
        if s.stage is not Stage.ARMED or s.stream_closed:
            return None
        return replace(s, stage=Stage.FAULTED, why=STREAM_ENDED, cause=Refusal.STREAM_ENDED, stream_ended=True)
    if event is Event.STREAM_CLEARED or event is Event.STREAM_ANEW:
        return replace(s, stream_ended=False)
    if event is Event.RECOVERED:
        return replace(s, stage=Stage.DISARMED, why="recovered: call arm() to move again", cause=None,
                       stream_ended=False)
    if event is Event.RECONNECTED:
        return replace(s, stage=Stage.DISARMED, why="reconnected: call arm() to move again", cause=None,
                       abandoned=s.abandoned and not flag)
    if event is Event.PROGRAM:
        return replace(s, program_ran=bool(flag))
    if event is Event.PROGRAM_ABANDONED:
        faulted = s if s.stage is Stage.FAULTED else replace(s, stage=Stage.FAULTED, why=ABANDONED,
                                                               cause=Refusal.PROGRAM_ABANDONED)
        return replace(faulted, abandoned=True, program_ran=False)
    raise AssertionError(f"no transition for {event}")


class Cell:
    """Holds the Controller's Standing: read it whole with `now()`, change it with `become()`. The
    lock is held only to read or change it, never across I/O."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._standing = Standing()

    def after_fork(self) -> None:
        """In a forked child: a lock of its own, free (a thread of the parent may have held the
        parent's at the fork); the Standing stays as it was."""
        self._lock = threading.Lock()

    def now(self) -> Standing:
        with self._lock:
            return self._standing

    def become(self, event: Event, why: str | None = None, *, cause: Refusal | None = None,
               flag: bool | None = None, since: int | None = None) -> bool:
        """Applies `event`; returns whether it applied (False: the Standing stays as it was).
        `since`: a FAULT's read began in that epoch (None: the fault is current)."""
        with self._lock:
            new = _next(self._standing, event, why, cause, flag, since)
            if new is None:
                return False
            self._standing = new
            return True
