"""What a program sees of the Controller: the enumerations, the records `state()`, `recover()` and
`reconnect()` return, the Controller's errors, and how an alarm is read from a controller's text or
record."""

from __future__ import annotations

import enum
import re
from dataclasses import dataclass

from .. import VelmoraError
from .. import hmi as _hmi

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
# The values of the mode variable: no healthy controller gives another.
MODES = {1: "T1", 2: "T2", 3: "AUTO"}

_CODE = re.compile(r"^([A-Z][A-Z0-9]{1,5})-(\d{3,4})\b")
# The facility numbers of SNPX alarm records, for a message that does not begin with its code.
_FACILITIES = {11: "SRVO", 15: "MOTN", 24: "SYST", 67: "HOST"}
# Alarms read through RMI alone carry no severity. A text whose code is followed by the word WARN
# (as an alarm screen writes the severity), and the codes here, are warnings: SRVO-065 "BLAL alarm",
# the encoder battery running low, which a controller posts as a warning while it moves on.
WARNING_CODES = frozenset({"SRVO-065"})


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
    """Why `recover()` or `arm()` refused: the condition it found. What a person does about each is
    in the reference's recovery table."""

    LINK_LOST = "link lost"
    MODE = "pendant mode"
    PENDANT_ENABLED = "pendant enabled"
    SERVO_OFF = "servo power off"
    ALARM_REMAINS = "alarm remains"
    STREAM_ENDED = "stream ended"
    PROGRAM_ABANDONED = "RMI program abandoned"
    ALARMS_UNKNOWN = "alarms unknown"
    CONTROLLER_REFUSED = "controller refused"
    NOT_READY = "stream not ready"


@dataclass(frozen=True)
class Alarm:
    """An alarm as the controller reports it: `code` ("MOTN-721"; "" when the text carries none and
    the record names no facility velmora knows), `text` (the controller's message) and `severity`
    (None where only RMI was read, whose FRC_ReadError gives no severity, unless the text shows a
    warning: `Warning` then)."""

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
    program_abandoned: bool | None = None
    """Whether the controller keeps the RMI program of a session lost while it ran, refusing
    FRC_Initialize until its cold start (None without RMI)."""

    @property
    def faulted(self) -> bool:
        """Any of: an alarm that stops motion, servo power off outside T1 and T2, a stream the
        controller ended, a lost link, an abandoned RMI program, SNPX HMI variables it cannot trust."""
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
    of the faults (what it cannot mend: nothing, a lost link, or alarms no chosen interface reads)."""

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
    thread's runs, for a driver the program did not choose, and for RMI motion while the stream
    runs."""


class RecoveryRefusedError(ControllerError):
    """recover() stopped at a condition it cannot mend: `reason` names it, `recovery` holds the
    steps that ran before it."""

    def __init__(self, reason: Refusal, message: str, recovery: Recovery) -> None:
        super().__init__(message)
        self.reason = reason
        self.recovery = recovery


class ArmRefusedError(ControllerError):
    """arm() refused: `reason` (a `Refusal`) names the condition, `faults` each cause when the
    controller is faulted; a refusal of the controller's own is the `__cause__`."""

    def __init__(self, message: str, faults: tuple[str, ...] = (), reason: Refusal | None = None) -> None:
        super().__init__(message)
        self.faults = faults
        self.reason = reason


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


def parse_code(text: str) -> str:
    m = _CODE.match(text)
    return f"{m.group(1)}-{m.group(2)}" if m else ""


def alarm_from_record(record: _hmi.AlarmData) -> Alarm:
    code = parse_code(record.msg)
    if not code and record.id in _FACILITIES:
        code = f"{_FACILITIES[record.id]}-{record.number:03d}"
    return Alarm(code, record.msg, record.severity)


def alarm_from_text(text: str) -> Alarm:
    """An alarm read through RMI's FRC_ReadError: a warning where its text or code shows one, else
    of unknown severity (which stops motion)."""
    code = parse_code(text)
    words = text[len(code):].split() if code else []
    warning = code in WARNING_CODES or (bool(words) and words[0] == "WARN")
    return Alarm(code, text, _hmi.AlarmSeverity.Warning if warning else None)


def is_empty(record: _hmi.AlarmData) -> bool:
    return record.id == 0 and record.number == 0 and not record.msg
