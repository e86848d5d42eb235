"""The one simulated robot that all four interfaces serve: its joints and commanded pose, the
motion RMI is running, its alarms, the teach pendant, and the controller's memory (I/O bits,
registers, position registers, frames, ASG variables).

There are no kinematics: a joint move changes the joints and keeps the pose; a cartesian move
changes the pose that cartesian reads report and keeps the joints. Joints are in degrees as the
controller counts them (J3 relative to J2), poses in millimetres and degrees.

Every method runs under the loop's lock (the simulator's thread, or the Python API holding it).
"""

from __future__ import annotations

import collections
import math
import re
import struct
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Literal

from ._loop import info
from .hmi_wire import BIT_SEGMENTS, WORD_SEGMENTS

HOME_JOINTS = (10.0, 20.0, -30.0, 0.0, -90.0, 45.0, 0.0, 0.0, 0.0)
HOME_POSE = (540.0, -150.0, 500.0, -170.0, 0.0, 165.0, 0.0, 0.0, 0.0)
DI_BITS, DO_BITS = 0x48, 0x46  # DI[n] and DO[n] are bit n - 1 of these SNPX bit memories
RI_OFFSET = 5000  # RI[n] and RO[n] are bit 5000 + n - 1
POSITION_REGISTERS = 200  # PR[1] to PR[200]
ASG_ENTRIES = 80  # entries of the controller's assignment table ($SNPX_ASG[1] to [80])
RETAINED_VARIABLES, RETAINED_BYTES = 256, 1 << 20  # values kept of variables no entry maps any more


@dataclass(frozen=True)
class Pendant:
    """The teach pendant as the controller sees it: the mode switch ("AUTO", "T1" or "T2"), whether the
    pendant is enabled, whether an emergency stop is pressed, and the speed override in percent."""

    mode: Literal["AUTO", "T1", "T2"] = "AUTO"
    tp_enabled: bool = False
    estop: bool = False
    override: int = 100


# Alarm severities (the controller's codes) and the facility numbers alarms carry: a model.
SEVERITIES: dict[str, int] = {"WARN": 0, "PAUSE.L": 2, "PAUSE.G": 34, "STOP.L": 6, "STOP.G": 38, "SERVO": 54,
                              "ABORT.L": 11, "ABORT.G": 43, "SERVO2": 58, "SYSTEM": 123}
SEVERITY_TEXT = {code: text for text, code in SEVERITIES.items()}
WARN, STOP_G, SERVO = SEVERITIES["WARN"], SEVERITIES["STOP.G"], SEVERITIES["SERVO"]
SERVO_OFF = frozenset({SEVERITIES["SERVO"], SEVERITIES["SERVO2"], SEVERITIES["SYSTEM"]})  # turn the servos off
FACILITY = {"SRVO": 11, "MOTN": 15, "SYST": 24, "HOST": 67}


@dataclass(frozen=True)
class Alarm:
    text: str  # "MOTN-721 ..."
    severity: int
    posted: float  # wall-clock time

    @property
    def code(self) -> tuple[str, int]:
        facility, _, rest = self.text.partition("-")
        return facility, int(rest.split(" ", 1)[0])


@dataclass
class Segment:
    """A move RMI is running: from (joints, pose) to (joints, pose) over `duration` seconds with a
    smooth (quintic) profile; frozen while paused."""

    start: float
    duration: float
    joints: tuple[tuple[float, ...], tuple[float, ...]]
    pose: tuple[tuple[float, ...], tuple[float, ...]]
    paused_at: float | None = None

    def share(self, now: float) -> tuple[float, float]:
        """How far along (0..1) and how fast that share grows (1/s) at `now`."""
        if self.duration <= 0:
            return 1.0, 0.0
        x = min(max(((self.paused_at or now) - self.start) / self.duration, 0.0), 1.0)
        rate = 0.0 if self.paused_at is not None else 30 * x * x * (1 - x) ** 2 / self.duration
        return x * x * x * (10 - 15 * x + 6 * x * x), rate


def _lerp(a: Sequence[float], b: Sequence[float], s: float) -> tuple[float, ...]:
    return tuple(x + (y - x) * s for x, y in zip(a, b))


@dataclass
class PositionRecord:
    """A position register: the cartesian part with its configuration, the joint part, frames."""

    pose: tuple[float, ...] = (0.0,) * 9
    config: tuple[int, ...] = (0, 0, 0, 0, 0, 0, 0)  # flip, left, up, front, turn4, turn5, turn6
    pose_valid: bool = False
    joints: tuple[float, ...] = (0.0,) * 9
    joints_valid: bool = False
    uframe: int = 0
    utool: int = 0


POSITION = struct.Struct("<9f4H3hBB9fBBhh3H")  # 100 bytes
ALARM = struct.Struct("<11h80s80s18s")  # 200 bytes
assert POSITION.size == 100 and ALARM.size == 200


def position_bytes(r: PositionRecord) -> bytes:
    return POSITION.pack(*r.pose, *r.config, 0, int(r.pose_valid), *r.joints, 0, int(r.joints_valid), r.uframe,
                         r.utool, 0, 0, 0)


def position_record(data: bytes) -> PositionRecord:
    v = POSITION.unpack(data)
    return PositionRecord(pose=tuple(v[0:9]), config=tuple(min(c, 1) for c in v[9:13]) + tuple(v[13:16]),
                          pose_valid=bool(v[17]), joints=tuple(v[18:27]), joints_valid=bool(v[28]),
                          uframe=v[29], utool=v[30])


def alarm_bytes(alarm: Alarm | None) -> bytes:
    if alarm is None:
        return bytes(ALARM.size)
    facility, number = alarm.code
    t = time.gmtime(alarm.posted)
    text = alarm.text.encode()
    return ALARM.pack(FACILITY.get(facility, 0), number, 0, 0, alarm.severity, t.tm_year, t.tm_mon, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec, text[:80], b"", SEVERITY_TEXT[alarm.severity].encode())


_NAME = re.compile(r"^(POS|PR|ALM|DI|DO|RI|RO)\[([^\]]*)\]$")


class Robot:
    def __init__(self) -> None:
        self.t0 = time.monotonic()
        self.joints: tuple[float, ...] = HOME_JOINTS
        self.pose: tuple[float, ...] = HOME_POSE
        self.segment: Segment | None = None
        self.pendant = Pendant()
        self.active: list[Alarm] = []  # oldest first
        self.history: list[Alarm] = []  # newest first
        self.uframe, self.utool = 0, 1
        self.uframes: dict[int, tuple[float, ...]] = {n: (0.0,) * 6 for n in range(0, 10)}
        self.utools: dict[int, tuple[float, ...]] = {n: (0.0,) * 6 for n in range(1, 11)}
        self.registers: dict[int, PositionRecord] = {}
        self.words = {seg: bytearray(2 * 65536) for seg in WORD_SEGMENTS}
        self.bits = {seg: bytearray(65536 // 8) for seg in BIT_SEGMENTS}
        # The values of the variables that are no live data: those the assignment table maps, and
        # of the others the newest (RETAINED_VARIABLES, RETAINED_BYTES); the others read 0.
        self.variables: collections.OrderedDict[str, bytearray] = collections.OrderedDict()
        # The controller's one assignment table, shared by every SNPX connection: first %R
        # register -> (size, variable name), in table order (a dict keeps the order entries were
        # taken; an entry assigned again keeps its place, and only CLRASG frees entries).
        self.assignments: dict[int, tuple[int, str]] = {}
        self.payload = 0.0  # kg, what the robot carries
        self.listeners: list[Callable[[], None]] = []  # told after a change of pendant, alarms or inputs

    # --- time -------------------------------------------------------------------------------

    def clock_ms(self, now: float | None = None) -> int:
        return int(((now if now is not None else time.monotonic()) - self.t0) * 1000) & 0xFFFFFFFF

    # --- where the robot is -----------------------------------------------------------------

    def joints_now(self, now: float | None = None) -> tuple[float, ...]:
        if self.segment is None:
            return self.joints
        s, _ = self.segment.share(now if now is not None else time.monotonic())
        return _lerp(*self.segment.joints, s)

    def pose_now(self, now: float | None = None) -> tuple[float, ...]:
        if self.segment is None:
            return self.pose
        s, _ = self.segment.share(now if now is not None else time.monotonic())
        return _lerp(*self.segment.pose, s)

    def tcp_speed(self, now: float) -> float:
        if self.segment is None:
            return 0.0
        _, rate = self.segment.share(now)
        a, b = self.segment.pose
        return math.dist(a[:3], b[:3]) * rate

    def begin(self, now: float, duration: float, joints: Sequence[float], pose: Sequence[float]) -> None:
        self.segment = Segment(now, duration, (self.joints, tuple(joints)), (self.pose, tuple(pose)))

    def halt(self, now: float) -> None:
        """Ends the running move where it is now."""
        if self.segment is not None:
            self.joints, self.pose = self.joints_now(now), self.pose_now(now)
            self.segment = None

    def finish(self) -> None:
        if self.segment is not None:
            self.joints, self.pose = self.segment.joints[1], self.segment.pose[1]
            self.segment = None

    # --- pendant and alarms -----------------------------------------------------------------

    def faulted(self) -> bool:
        return any(a.severity != WARN for a in self.active)

    def servo_on(self) -> bool:
        """Whether the servos have power: no e-stop, no alarm of a severity that turns them off."""
        return not self.pendant.estop and all(a.severity not in SERVO_OFF for a in self.active)

    def motion_refusal(self) -> str | None:
        """Why the controller takes no motion now ("servo": the servos are off; "state"), or None."""
        p = self.pendant
        if not self.servo_on():
            return "servo"
        if p.mode != "AUTO" or p.tp_enabled or self.faulted():
            return "state"
        return None

    def set_pendant(self, pendant: Pendant) -> None:
        before, self.pendant = self.pendant, pendant
        if self.pendant.estop and not before.estop:
            self.post("SRVO-001 Operator panel E-stop", SERVO)
        elif self.pendant != before:
            self.changed()

    def post(self, text: str, severity: int) -> None:
        alarm = Alarm(text, severity, time.time())
        self.history.insert(0, alarm)
        del self.history[100:]
        if all(a.text != text for a in self.active):
            self.active.append(alarm)
        info(f"alarm posted: {text!r} ({SEVERITY_TEXT[severity]})")
        self.changed()

    def reset(self) -> None:
        """Clears the alarms whose cause has gone (an e-stop still pressed stays)."""
        kept = [a for a in self.active if a.text.startswith("SRVO-001") and self.pendant.estop]
        for alarm in self.active:
            if alarm not in kept:
                info(f"alarm cleared: {alarm.text!r}")
        self.active = kept
        self.changed()

    def changed(self) -> None:
        for listener in list(self.listeners):
            listener()

    # --- I/O ----------------------------------------------------------------------------------

    def bit(self, segment: int, offset: int) -> bool:
        return bool(self.bits[segment][offset // 8] >> (offset % 8) & 1)

    def set_bit(self, segment: int, offset: int, value: bool) -> None:
        mem = self.bits[segment]
        if value:
            mem[offset // 8] |= 1 << (offset % 8)
        else:
            mem[offset // 8] &= ~(1 << (offset % 8)) & 0xFF

    # --- SNPX memory and ASG variables --------------------------------------------------------

    def read_words(self, segment: int, index: int, size: int) -> bytes:
        out = bytearray(self.words[segment][2 * index: 2 * (index + size)].ljust(2 * size, b"\0"))
        if segment == 0x08:
            for first, (count, name) in self.assignments.items():
                lo, hi = max(first, index + 1), min(first + count, index + 1 + size)
                if lo < hi:
                    value = self.variable(name, 2 * count)
                    out[2 * (lo - index - 1): 2 * (hi - index - 1)] = value[2 * (lo - first): 2 * (hi - first)]
        return bytes(out)

    def assignment_table(self) -> tuple[tuple[int, int, str], ...]:
        """The assignment table as (first register, size, variable name) per entry, in table order."""
        return tuple((first, size, name) for first, (size, name) in self.assignments.items())

    def write_words(self, segment: int, index: int, data: bytes) -> None:
        size = len(data) // 2
        end = min(index + size, 65536)
        self.words[segment][2 * index: 2 * end] = data[: 2 * (end - index)]
        if segment != 0x08:
            return
        for first, (count, name) in list(self.assignments.items()):
            lo, hi = max(first, index + 1), min(first + count, index + 1 + size)
            if lo < hi:
                value = bytearray(self.variable(name, 2 * count))
                value[2 * (lo - first): 2 * (hi - first)] = data[2 * (lo - index - 1): 2 * (hi - index - 1)]
                self.set_variable(name, bytes(value))

    def read_bits(self, segment: int, index: int, size: int) -> bytes:
        start = index // 8
        return bytes(self.bits[segment][start: start + (size + 7) // 8])

    def write_bits(self, segment: int, index: int, size: int, payload: bytes) -> None:
        b = index % 8
        for k in range(size):
            pos = b + k
            if index + k < 65536 and pos // 8 < len(payload):
                self.set_bit(segment, index + k, bool(payload[pos // 8] >> (pos % 8) & 1))
        self.changed()

    def command(self, text: str) -> bool:
        """One Command-port text: SETASG, CLRASG or CLRALM; others, and a SETASG of registers past
        %R65536, are taken and ignored. False refuses it: a SETASG of a new first register while
        the assignment table is full."""
        parts = text.split(" ")
        if parts[0] == "SETASG" and len(parts) == 5 and parts[1].isdigit() and parts[2].isdigit():
            first, size = int(parts[1]), int(parts[2])
            if 1 <= first and 1 <= size and first + size <= 65536 + 1:
                if first not in self.assignments and len(self.assignments) >= ASG_ENTRIES:
                    return False
                self.assignments[first] = (size, parts[3])
                self._let_go()
        elif text == "CLRASG":
            self.assignments.clear()
            self._let_go()
        elif text == "CLRALM":
            self.reset()
        return True

    def _let_go(self) -> None:
        """Forgets the oldest values of variables no entry maps, past what is retained."""
        mapped = {name for _, name in self.assignments.values()}
        forget, count, size = [], 0, 0
        for name in reversed(self.variables):  # newest first
            if name in mapped:
                continue
            count, size = count + 1, size + len(self.variables[name])
            if count > RETAINED_VARIABLES or size > RETAINED_BYTES:
                forget.append(name)
        for name in forget:
            del self.variables[name]

    def variable(self, name: str, size: int) -> bytes:
        """The bytes of a controller variable, `size` of them: live for the current position,
        position registers, alarms, I/O signals and the system variables of `_SYSTEM`, stored for
        the others."""
        base, _, piece = name.partition("@")
        start = int(piece.split(".")[0]) if piece.split(".")[0].isdigit() else 0
        live = self._live(base)
        data = live if live is not None else bytes(self.variables.get(name, b""))
        if live is not None:
            data = data[start:]
        return data[:size].ljust(size, b"\0")

    def set_variable(self, name: str, data: bytes) -> None:
        base, _, piece = name.partition("@")
        if base.upper() in _SYSTEM:
            return  # read-only
        m = _NAME.match(base)
        if m is None:
            new = name not in self.variables
            self.variables[name] = bytearray(data)
            self.variables.move_to_end(name)
            if new:
                self._let_go()
            return
        kind, arg = m.groups()
        if kind == "PR" and not piece:
            number = _index(arg)
            if number is not None and 1 <= number <= POSITION_REGISTERS:
                self.registers[number] = position_record(bytes(data[:100]).ljust(100, b"\0"))
        elif kind in ("DI", "DO", "RI", "RO") and not piece:
            number = _index(arg.lstrip("S"))
            if number is not None and number >= 1:
                segment = DI_BITS if kind in ("DI", "RI") else DO_BITS
                offset = number - 1 + (RI_OFFSET if kind in ("RI", "RO") else 0)
                if offset < 65536:
                    self.set_bit(segment, offset, struct.unpack_from("<i", bytes(data).ljust(4, b"\0"))[0] != 0)
                    self.changed()
        # the current position and the alarms are read-only

    def _live(self, base: str) -> bytes | None:
        system = _SYSTEM.get(base.upper())
        if system is not None:
            return struct.pack("<i", system(self))
        m = _NAME.match(base)
        if m is None:
            return None
        kind, arg = m.groups()
        if kind == "POS":
            now = time.monotonic()
            joints = self.joints_now(now)
            return position_bytes(PositionRecord(self.pose_now(now), (0, 0, 1, 1, 0, 0, 0), True, joints, True,
                                                 self.uframe, self.utool))
        if kind == "PR":
            number = _index(arg)
            return None if number is None else position_bytes(self.registers.get(number, PositionRecord()))
        if kind == "ALM":
            letters = arg.rstrip("0123456789")
            number = _index(arg[len(letters):])
            if number is None:
                return None
            alarms = list(reversed(self.active)) if letters == "" else self.history
            return alarm_bytes(alarms[number - 1] if 1 <= number <= len(alarms) else None)
        number = _index(arg.lstrip("S"))
        if number is None or number < 1:
            return None
        segment = DI_BITS if kind in ("DI", "RI") else DO_BITS
        offset = number - 1 + (RI_OFFSET if kind in ("RI", "RO") else 0)
        return struct.pack("<i", int(self.bit(segment, offset))) if offset < 65536 else None


def _index(text: str) -> int | None:
    """The number of "5" or "G1:5"."""
    text = text.split(":")[-1]
    return int(text) if text.isdigit() else None


def _opmode(robot: Robot) -> int:
    return OPMODE[robot.pendant.mode]


# The system variables served live (read-only), each as the 32-bit integer an int ASG reads: the
# pendant's mode switch, 1 for T1, 2 for T2, 3 for AUTO.
OPMODE = {"T1": 1, "T2": 2, "AUTO": 3}
_SYSTEM: dict[str, Callable[[Robot], int]] = {"$OPMODE": _opmode}
