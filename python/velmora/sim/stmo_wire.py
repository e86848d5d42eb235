"""The controller's side of Stream Motion on the wire: the packets a controller sends, built with
`struct` (big-endian, never velmora's own codec), and the host's packets decoded into dicts.

The simulator and the tests' fake controller both speak through this module.
"""

from __future__ import annotations

import struct
from collections.abc import Sequence
from typing import Any

PORT = 60015

STATUS = struct.Struct(">IIIBBHHHI9f9f9f")  # 132 bytes
COMMAND_POSITION = struct.Struct(">III9f9f")  # 84 bytes
THRESHOLD = struct.Struct(">IIIIII20f20f")  # 184 bytes
HEADER = struct.Struct(">II")
COMMAND_SINGLE = struct.Struct(">IIIBBHHBBHHHH9f")  # 64 bytes
COMMAND_DOUBLE = struct.Struct(">IIIBBHHBBHHH3H9d")  # 104 bytes
THRESHOLD_REQUEST = struct.Struct(">IIII")  # 16 bytes

ZERO9 = (0.0,) * 9


def status_bytes(seq: int, status: int = 0x03, *, read_io: Sequence[int] = (0, 0, 0, 0), time_stamp: int = 0,
                 pose: Sequence[float] = ZERO9, joints: Sequence[float] = ZERO9,
                 motor_current: Sequence[float] = ZERO9, version: int = 3) -> bytes:
    """A robot status (code 0): status bits, the I/O read's type, index, mask and value, the time
    stamp, the pose, the joints (degrees) and the motor currents."""
    return STATUS.pack(0, version, seq & 0xFFFFFFFF, status, *read_io, time_stamp, *pose, *joints, *motor_current)


def command_position_bytes(timestamp: int = 0, position: Sequence[float] = ZERO9, joints: Sequence[float] = ZERO9,
                           version: int = 3) -> bytes:
    """A command-position response (code 4): the commanded pose and joints."""
    return COMMAND_POSITION.pack(4, version, timestamp, *position, *joints)


def threshold_bytes(axis: int, limit_type: int, vmax: int, inter_check_time: int, no_payload: Sequence[float],
                    max_payload: Sequence[float], version: int = 3) -> bytes:
    """A threshold-table response (code 3): one axis' table of one limit kind (0 velocity,
    1 acceleration, 2 jerk), without and with the maximum payload."""
    return THRESHOLD.pack(3, version, axis, limit_type, vmax, inter_check_time, *no_payload, *max_payload)


def version_bytes(version: int) -> bytes:
    """A version-number response (code 6)."""
    return HEADER.pack(6, version)


def decode(data: bytes) -> dict[str, Any]:
    """A received datagram as a dict (code, version and the fields of its kind)."""
    if len(data) < 8:
        return {"code": None, "raw": data}
    code, version = HEADER.unpack_from(data)
    out: dict[str, Any] = {"code": code, "version": version, "len": len(data)}
    if code == 1 and len(data) == COMMAND_SINGLE.size:
        v = COMMAND_SINGLE.unpack(data)
        out.update(seq=v[2], last=v[3], read_io=(v[4], v[5], v[6]), joint_format=v[7],
                   write_io=(v[8], v[9], v[10], v[11]), spare=(v[12],), position=v[13:22])
    elif code == 5 and len(data) == COMMAND_DOUBLE.size:
        v = COMMAND_DOUBLE.unpack(data)
        out.update(seq=v[2], last=v[3], read_io=(v[4], v[5], v[6]), joint_format=v[7],
                   write_io=(v[8], v[9], v[10], v[11]), spare=v[12:15], position=v[15:24])
    elif code == 3 and len(data) == THRESHOLD_REQUEST.size:
        _, _, axis, limit_type = THRESHOLD_REQUEST.unpack(data)
        out.update(axis=axis, limit_type=limit_type)
    return out
