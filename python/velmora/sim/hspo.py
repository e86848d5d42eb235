"""The simulated controller's HSPO output: once per period, a TCP position packet (the commanded
pose) and a joint packet (radians, J3 as the controller counts it), pushed over UDP from the
simulator's address to the one it was given, through its link (the faults a test sets)."""

from __future__ import annotations

import math
import socket
import time
from typing import Any

from . import hspo_wire
from ._loop import Link, Loop
from .robot import Robot


class HspoPusher:
    def __init__(self, loop: Loop, robot: Robot, sock: socket.socket, target: Any, period: float,
                 link: Link) -> None:
        self.loop, self.robot, self.sock, self.target, self.period = loop, robot, sock, target, period
        self.link = link
        self.index = 0
        self._next = time.monotonic()
        self._timer = loop.call_at(self._next, self._push)

    def _push(self) -> None:
        now = time.monotonic()
        clock = int((now - self.robot.t0) * 1e6) & 0xFFFFFFFF
        index = self.index & 0xFFFFFFFF
        self.index += 1
        pose = self.robot.pose_now(now)[:6]
        joints = [math.radians(j) for j in self.robot.joints_now(now)]
        packets = (hspo_wire.tcp_packet(index, clock, pose=pose), hspo_wire.joint_packet(index, clock, joints=joints))
        for packet in packets:
            self.link.sendto(self.sock, packet, self.target)  # nobody listening: a controller pushes on
        self._next += self.period
        if self._next < now - self.period:
            self._next = now
        self._timer = self.loop.call_at(self._next, self._push)

    def close(self) -> None:
        self._timer.cancel()
        self.sock.close()
