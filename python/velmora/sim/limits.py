"""The simulated controller's movement limits: per axis, the velocity, acceleration and jerk that a
streamed motion may reach, as the threshold tables that `fetch_movement_limits()` reads, and how it
judges a stream by them.

The numbers are a model of a CRX-class arm (six axes, 1000 mm/s at the tool centre point, 10 kg
payload), not a controller's own tables: the velocities are those of a CRX-10iA data sheet, the
accelerations and jerks a plausible choice. Each table has 20 entries, entry i for a TCP speed of
(i + 1) x 5 % of VMAX: the velocity limits are the same at every speed, the acceleration and jerk
limits fall from their full value at 5 % to AT_FULL_SPEED of it at 100 %, linearly; at the maximum
payload the acceleration and jerk limits are PAYLOAD_SHARE of those without payload. The entries
are 32-bit numbers, as they go out.

A stream is judged against the tables for the payload the robot carries (interpolated between the
two tables at payload / MAX_PAYLOAD) at the TCP speed of the newest command. With no kinematics in
this model, that speed is taken as VMAX times the largest share of its velocity limit that any axis
moves at.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Sequence

AXES = 6
VMAX = 1000  # mm/s at the tool centre point: 100 % of the tables
MAX_PAYLOAD = 10.0  # kg: the payload of the max-payload tables
VELOCITY = (120.0, 120.0, 180.0, 180.0, 180.0, 180.0)  # degrees/s
ACCELERATION = (600.0, 600.0, 900.0, 900.0, 900.0, 900.0)  # degrees/s^2, at 5 % of VMAX without payload
JERK = (40_000.0, 40_000.0, 60_000.0, 60_000.0, 60_000.0, 60_000.0)  # degrees/s^3, likewise
AT_FULL_SPEED = 0.75  # of the acceleration and jerk limits left at 100 % of VMAX
PAYLOAD_SHARE = 0.7  # of the acceleration and jerk limits at the maximum payload

KINDS = ("velocity", "acceleration", "jerk")
_LIMITS = (VELOCITY, ACCELERATION, JERK)
_STEP = 0.05
_F32 = struct.Struct(">f")


def _f32(x: float) -> float:
    value: float = _F32.unpack(_F32.pack(x))[0]
    return value


def _entries(limit: float, limit_type: int) -> list[float]:
    if limit_type == 0:
        return [_f32(limit)] * 20
    return [_f32(limit * (1.0 - (1.0 - AT_FULL_SPEED) * i / 19)) for i in range(20)]


def table(axis: int, limit_type: int) -> tuple[list[float], list[float]] | None:
    """The 20 entries without and with the maximum payload of one axis (1-based) and limit type
    (0 velocity, 1 acceleration, 2 jerk); None for an axis or type the robot has not."""
    if not 1 <= axis <= AXES or not 0 <= limit_type <= 2:
        return None
    no_payload = _entries(_LIMITS[limit_type][axis - 1], limit_type)
    loaded = no_payload if limit_type == 0 else [_f32(v * PAYLOAD_SHARE) for v in no_payload]
    return no_payload, loaded


_TABLES = [[table(axis, kind) for kind in range(3)] for axis in range(1, AXES + 1)]


def _lookup(entries: Sequence[float], share: float) -> float:
    """The entry at a TCP speed of `share` of VMAX: entry 0 at or below 5 %, linear between
    entries, along the last two past 100 %."""
    if share <= _STEP:
        return entries[0]
    if share > 1.0:
        return entries[19] + (share - 1.0) * (entries[19] - entries[18]) / _STEP
    p = share / _STEP - 1.0
    i = min(int(p), 18)
    return entries[i] + (p - i) * (entries[i + 1] - entries[i])


def limit(axis: int, kind: int, share: float, payload: float) -> float:
    """The limit of one axis (1-based) and kind at a TCP speed of `share` of VMAX, carrying
    `payload` kg: the two tables' entries blended at payload / MAX_PAYLOAD (0 to 1)."""
    tables = _TABLES[axis - 1][kind]
    assert tables is not None
    no_payload, loaded = tables
    w = min(max(payload / MAX_PAYLOAD, 0.0), 1.0)
    a = _lookup(no_payload, share)
    return a + w * (_lookup(loaded, share) - a)


def excess(history: Sequence[Sequence[float]], period: float, payload: float = 0.0) -> tuple[int, str] | None:
    """The first limit that the newest of `history` (the last four commanded positions, degrees,
    oldest first) breaks, judged by finite differences at `period` carrying `payload` kg: (axis
    1-based, kind), or None. Velocity, then acceleration, then jerk, axis by axis. A position that
    is not a finite number breaks its axis' velocity limit (the older ones were all judged)."""
    p0, p1, p2, p3 = history[-4:]
    for axis, value in enumerate(p3):
        if not math.isfinite(value):
            return axis + 1, KINDS[0]
    v3 = [(p3[k] - p2[k]) / period for k in range(AXES)]
    share = max(abs(v) / VELOCITY[k] for k, v in enumerate(v3))
    for kind in range(3):
        for axis in range(AXES):
            if kind == 0:
                value = v3[axis]
            else:
                v2 = (p2[axis] - p1[axis]) / period
                a3 = (v3[axis] - v2) / period
                if kind == 1:
                    value = a3
                else:
                    v1 = (p1[axis] - p0[axis]) / period
                    value = (a3 - (v2 - v1) / period) / period
            if abs(value) > limit(axis + 1, kind, share, payload) * (1 + 1e-9):
                return axis + 1, KINDS[kind]
    return None
