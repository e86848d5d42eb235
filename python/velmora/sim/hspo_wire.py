"""The controller's side of HSPO on the wire: the big-endian datagrams a controller pushes (TCP
position, joint angles, variables), built with `struct` (never velmora's own codec).

The simulator and the tests' fake senders both build their packets here.
"""

from __future__ import annotations

import struct
from collections.abc import Callable, Sequence

TCP, JOINT, VAR = 1, 4, 16
HEADER = struct.Struct(">IIIH")


def _values(name: str, values: Sequence[float], count: int, pad: bool = False) -> tuple[float, ...]:
    """`values` as a tuple of `count`; with `pad`, fewer are completed with zeros."""
    out = tuple(values)
    if len(out) > count or (len(out) < count and not pad):
        raise ValueError(f"{name}: {'at most ' if pad else ''}{count} values expected, got {len(out)}")
    return out + (0.0,) * (count - len(out))


def tcp_packet(index: int, clock: int, version: int = 1, motion_group: int = 1,
               pose: Sequence[float] = (0, 0, 0, 0, 0, 0), status: int = 0, io: int = 0, type_: int = TCP) -> bytes:
    """A TCP position packet: x, y, z, yaw, pitch, roll."""
    pose = _values("pose", pose, 6)
    return HEADER.pack(version, index, clock, type_) + struct.pack(">H6fII", motion_group, *pose, status, io)


def joint_packet(index: int, clock: int, version: int = 1, motion_group: int = 1,
                 joints: Sequence[float] = (0,) * 9, status: int = 0, io: int = 0, type_: int = JOINT) -> bytes:
    """A joint packet, in radians (J3 as the controller counts it). `joints`: up to nine values (a
    six-axis robot's six); the rest are sent as 0."""
    joints = _values("joints", joints, 9, pad=True)
    return HEADER.pack(version, index, clock, type_) + struct.pack(">H9fII", motion_group, *joints, status, io)


def var_packet(index: int, clock: int, version: int = 1, data: Sequence[float] = (0,) * 10,
               type_: int = VAR) -> bytes:
    """A variables packet: the ten configured slots."""
    data = _values("data", data, 10)
    return HEADER.pack(version, index, clock, type_) + struct.pack(">10f", *data)


ENCODERS: dict[str, Callable[..., bytes]] = {"tcp": tcp_packet, "joint": joint_packet, "var": var_packet}
