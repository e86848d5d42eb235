"""The simulated controller's movement limits: per axis, the velocity, acceleration and jerk that a
streamed motion may reach, as the threshold tables that `fetch_movement_limits()` reads.

The numbers are a model of a CRX-class arm (six axes, 1000 mm/s at the tool centre point), not a
controller's own tables: the velocities are those of a CRX-10iA data sheet, the accelerations and
jerks a plausible choice. The tables do not change with the TCP speed; at the maximum payload the
acceleration and jerk limits are 70 % of those without payload. The simulator judges a stream by
the tables without payload.
"""

from __future__ import annotations

from collections.abc import Sequence

AXES = 6
VMAX = 1000  # mm/s at the tool centre point: 100 % of the tables
VELOCITY = (120.0, 120.0, 180.0, 180.0, 180.0, 180.0)  # degrees/s
ACCELERATION = (600.0, 600.0, 900.0, 900.0, 900.0, 900.0)  # degrees/s^2
JERK = (50_000.0, 50_000.0, 75_000.0, 75_000.0, 75_000.0, 75_000.0)  # degrees/s^3
PAYLOAD_SHARE = 0.7  # of the acceleration and jerk limits at the maximum payload

KINDS = ("velocity", "acceleration", "jerk")
_LIMITS = (VELOCITY, ACCELERATION, JERK)


def table(axis: int, limit_type: int) -> tuple[list[float], list[float]] | None:
    """The 20 entries without and with the maximum payload of one axis (1-based) and limit type
    (0 velocity, 1 acceleration, 2 jerk); None for an axis or type the robot has not."""
    if not 1 <= axis <= AXES or not 0 <= limit_type <= 2:
        return None
    limit = _LIMITS[limit_type][axis - 1]
    loaded = limit if limit_type == 0 else limit * PAYLOAD_SHARE
    return [limit] * 20, [loaded] * 20


def excess(history: Sequence[Sequence[float]], period: float) -> tuple[int, str] | None:
    """The first limit that the newest of `history` (the last four commanded positions, degrees,
    oldest first) breaks, judged by finite differences at `period`: (axis 1-based, kind), or None.
    Velocity, then acceleration, then jerk, axis by axis."""
    p0, p1, p2, p3 = history[-4:]
    for kind, limits in enumerate(_LIMITS):
        for axis in range(AXES):
            v3 = (p3[axis] - p2[axis]) / period
            if kind == 0:
                value = v3
            else:
                v2 = (p2[axis] - p1[axis]) / period
                a3 = (v3 - v2) / period
                if kind == 1:
                    value = a3
                else:
                    v1 = (p1[axis] - p0[axis]) / period
                    value = (a3 - (v2 - v1) / period) / period
            if abs(value) > limits[axis] * (1 + 1e-9):
                return axis + 1, KINDS[kind]
    return None
