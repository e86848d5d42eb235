"""The simulated controller's Stream Motion interface (UDP port 60015).

After a start packet it sends one status per period and takes one command per period from its
buffer of ten. It begins taking them once five are buffered (or one flagged last is), so that a
host answering every status stays five cycles ahead; from then on, until a command flagged last,
a period that finds the buffer empty is an underrun. It judges each joint command by the finite
differences of the commanded positions at its period against its limit tables (for the payload the
robot carries, at the command's speed: see `limits`), and reacts as a controller does, by its
alarms (model texts, but for MOTN-607):

- "MOTN-603 ST: Command buffer empty" when the buffer runs dry after motion began;
- "MOTN-721 ST: J<n> velocity limit exceeded" (or acceleration), "MOTN-722 ST: J<n> jerk limit
  exceeded";
- "MOTN-607 ST: Protocol version mismatch PC <v>, Rob 1" when a version-1 controller gets a packet
  of another version (it does nothing with it), and "HOST-380 System error" for a packet type it
  does not know (the double-precision command, the version request).

An alarm drops the ready bit in one last status and ends the stream. The ready bit is also clear
while the pendant is not in AUTO, is enabled, or an RMI motion runs; the system-ready bit while
the servos are off. Cartesian commands move the commanded pose (no kinematics) and are not judged.
Every packet it sends goes through its link (the faults a test sets); while the link is silent what
the host sends is lost.
"""

from __future__ import annotations

import collections
import enum
import socket
import time
from typing import Any

from . import limits, stmo_wire
from ._loop import READS_PER_TURN, Link, Loop, Timer, info, peer_text
from .robot import STOP_G, WARN, Robot

CAPACITY = 10
DRAIN_AT = 5
CATCH_UP = 16  # cycles one late turn of the thread runs at most


class Stream(enum.Enum):
    STOPPED = "stopped"  # no start, or stopped, or ended by an alarm
    WAITING = "waiting"  # statuses flow, the robot holds (before motion, or after a command flagged last)
    MOVING = "moving"  # one command taken per period


class StmoServer:
    def __init__(self, loop: Loop, robot: Robot, sock: socket.socket, period: float, version: int,
                 link: Link) -> None:
        self.loop, self.robot, self.sock, self.link = loop, robot, sock, link
        self.period, self.version = period, version
        self.state = Stream.STOPPED
        self.peer: Any = None
        self.seq = 1
        self.buffer: collections.deque[dict[str, Any]] = collections.deque()
        self.command_seen = False
        self.in_motion = False
        self.history: list[tuple[float, ...]] = []
        self._tick_timer: Timer | None = None
        self._next_tick = 0.0
        sock.setblocking(False)
        loop.register(sock, 1, self._readable)  # selectors.EVENT_READ

    # --- packets from the host ------------------------------------------------------------------

    def _readable(self, _mask: int) -> None:
        for _ in range(READS_PER_TURN):  # a flood leaves the cycle its turn
            try:
                data, peer = self.sock.recvfrom(4096)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return  # an ICMP error of an earlier send: nothing to read
            if self.link.silent():
                continue  # lost on the way
            self.peer = peer
            self._handle(stmo_wire.decode(data))

    def _handle(self, p: dict[str, Any]) -> None:
        code = p["code"]
        if code is None:
            return
        if self.version == 1:
            if p["version"] != 1:
                self.robot.post(f"MOTN-607 ST: Protocol version mismatch PC {p['version']}, Rob 1", WARN)
                return
            if code > 4:
                self.robot.post("HOST-380 System error", WARN)
                return
        if code == 0:
            self._start()
        elif code == 2:
            if self.state is not Stream.STOPPED:
                info(f"Stream Motion stream ended: stop packet ({peer_text(self.peer)})")
            self._end()
        elif code == 6:
            self._send(stmo_wire.version_bytes(self.version))
        elif code == 4:
            self._send(stmo_wire.command_position_bytes(self.robot.clock_ms(), self.robot.pose_now(),
                                                        self.robot.joints_now(), version=self.version))
        elif code == 3 and "axis" in p:
            tables = limits.table(p["axis"], p["limit_type"])
            if tables is not None:
                self._send(stmo_wire.threshold_bytes(p["axis"], p["limit_type"], limits.VMAX,
                                                     round(self.period * 1000), *tables, version=self.version))
        elif code in (1, 5) and "seq" in p and self.state is not Stream.STOPPED:
            self.command_seen = True
            if len(self.buffer) < CAPACITY:
                self.buffer.append(p)

    def _send(self, data: bytes) -> None:
        if self.peer is not None:
            self.link.sendto(self.sock, data, self.peer)

    # --- the stream -------------------------------------------------------------------------------

    def _start(self) -> None:
        if self.state is not Stream.STOPPED:
            return
        info(f"Stream Motion stream started ({peer_text(self.peer)})")
        self.state = Stream.WAITING
        self.seq = 1
        self.buffer.clear()
        self.command_seen = self.in_motion = False
        held = self.robot.joints_now()
        self.history = [held] * 4
        self._next_tick = time.monotonic() + self.period
        self._tick_timer = self.loop.call_at(self._next_tick, self._tick)

    def _end(self) -> None:
        self.state = Stream.STOPPED
        self.buffer.clear()
        self.in_motion = False
        if self._tick_timer is not None:
            self._tick_timer.cancel()
            self._tick_timer = None

    def ready(self) -> bool:
        return self.robot.motion_refusal() is None and self.robot.segment is None

    def cut(self) -> None:
        """The stream ends at once, with no alarm: no status more until a new start."""
        if self.state is not Stream.STOPPED:
            info(f"Stream Motion stream ended: cut ({peer_text(self.peer)})")
        self._end()

    def _tick(self) -> None:
        """The cycles due by now: normally one. When the thread was held up (a busy host), the
        cycles that went by run now too, each taking its command, and only the last one's status
        is sent, as if the others had been lost on the way: the statuses keep the controller's
        period in their numbers, and the host refills what those cycles took. A held-up cycle
        never takes what is not there: time the host could not have fed (more than the buffer
        holds, or CATCH_UP cycles) is let go of."""
        now = time.monotonic()
        due = 1 + min(max(int((now - self._next_tick) / self.period), 0), CATCH_UP - 1)
        ran, ended, ready = 0, False, False
        while ran < due and not ended and (ran == 0 or self.state is not Stream.MOVING or self.buffer):
            ended, ready = self._cycle()
            ran += 1
        status = ((0x01 if ready and not ended else 0) | (0x02 if self.command_seen else 0)
                  | (0x04 if self.robot.servo_on() else 0) | (0x08 if self.in_motion else 0))
        self.seq = (self.seq + ran - 1) & 0xFFFFFFFF
        self._send(stmo_wire.status_bytes(self.seq, status, time_stamp=self.robot.clock_ms(),
                                          pose=self.robot.pose_now(), joints=self.robot.joints_now(),
                                          version=self.version))
        self.seq = (self.seq + 1) & 0xFFFFFFFF
        if ended:
            info(f"Stream Motion stream ended: alarm {self.robot.active[-1].text!r}" if self.robot.active
                 else "Stream Motion stream ended")
            self._end()
            return
        self._next_tick += ran * self.period
        if ran < due:
            self._next_tick = now + self.period  # the rest of the time went by with the robot still
        self._tick_timer = self.loop.call_at(self._next_tick, self._tick)

    def _cycle(self) -> tuple[bool, bool]:
        """One controller cycle: takes the next command once motion began. Returns whether an alarm
        ends the stream, and whether the robot is ready for commands."""
        ended = self.robot.faulted()  # an alarm from elsewhere (an e-stop) ends the stream too
        ready = not ended and self.ready()
        if ready:
            if self.state is Stream.WAITING and (len(self.buffer) >= DRAIN_AT or any(c["last"] for c in self.buffer)):
                self.state = Stream.MOVING
            if self.state is Stream.MOVING:
                ended = not self._take()
        self.history = self.history[-3:] + [self.robot.joints_now()]
        return ended, ready

    def _take(self) -> bool:
        """Takes the next command; False when it raised an alarm."""
        if not self.buffer:
            self.robot.post("MOTN-603 ST: Command buffer empty", STOP_G)
            return False
        command = self.buffer.popleft()
        position = tuple(float(x) for x in command["position"])
        if command["joint_format"]:
            broken = limits.excess(self.history[-3:] + [position], self.period, self.robot.payload)
            if broken is not None:
                axis, kind = broken
                code = 722 if kind == "jerk" else 721
                self.robot.post(f"MOTN-{code} ST: J{axis} {kind} limit exceeded", STOP_G)
                return False
            self.robot.joints = position
        else:
            self.robot.pose = position
        self.in_motion = not command["last"]
        if command["last"]:
            self.state = Stream.WAITING
        return True

    def close(self) -> None:
        self._end()
        self.loop.unregister(self.sock)
        self.sock.close()
