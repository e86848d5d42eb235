"""The simulated controller's RMI interface: FRC_Connect on TCP port 16001, then one session on
port 16002, compact JSON lines ended by CR LF.

It answers as `rmi_model` says a controller does (commands at once, instructions on completion one
after another, SequenceIDs from 1 after each accepted FRC_Initialize, RMIT-029 and HOLD out of
turn, FRC_Abort dropping what is not complete, "Unknown" for what it does not know). What the
robot adds:

- FRC_Initialize needs the pendant in AUTO and disabled and no fault (else 2556943, "Invalid
  Controller State."; 2556935, "Controller Servo is Off.", under an e-stop). Turning the pendant
  to T1 or T2, enabling it, an e-stop or an alarm ends the RMI program as FRC_Abort does.
- Joint moves take their time from their speed (a share of the axes' velocity limits for
  "Percent", and for "mmSec" or "InchMin" that speed's share of 1000 mm/s; "mmSec" itself is
  refused for a joint move, 2556958); cartesian moves take distance / speed and only change the
  pose (no kinematics). The speed override scales both. FRC_WaitTime waits its time, FRC_WaitDIN
  until the input has the value.
- The reads answer from the robot: joints, pose, TCP speed, alarms, frames, tools, position
  registers, DI and DO.
"""

from __future__ import annotations

import json
import math
import socket
import time
from collections.abc import Callable, Sequence
from dataclasses import replace
from typing import Any

from . import limits
from ._loop import Conn, Link, Loop, Timer, excerpt, info, log
from .rmi_model import RMIT_INVALID_STATE, Instruction, Program, Reply, Request, RmiModel
from .robot import DI_BITS, DO_BITS, PositionRecord, Robot

SESSION_PORT = RmiModel.session_port
SERVO_OFF, BAD_SPEED_TYPE = 2556935, 2556958  # RMIT-007 "Controller Servo is Off.", RMIT-030
LINE_LIMIT = 1 << 16  # a peer whose line grows past this is dropped

AXIS_NAMES = tuple(f"J{n}" for n in range(1, 10))
POSE_NAMES = ("X", "Y", "Z", "W", "P", "R", "Ext1", "Ext2", "Ext3")
FRAME_NAMES = ("X", "Y", "Z", "W", "P", "R")
CONFIG_NAMES = ("Front", "Up", "Left", "Flip", "Turn4", "Turn5", "Turn6")
PROGRAM_STATUS = {Program.STOPPED: 0, Program.PAUSED: 1, Program.RUNNING: 2, Program.ABANDONED: 0}

JOINT_TARGET = {"FRC_JointMotionJRep", "FRC_LinearMotionJRep", "FRC_JointRelativeJRep", "FRC_LinearRelativeJRep"}
CARTESIAN_TARGET = {"FRC_LinearMotion", "FRC_JointMotion", "FRC_CircularMotion", "FRC_LinearRelative",
                    "FRC_JointRelative", "FRC_CircularRelative"}
JOINT_MOVES = {"FRC_JointMotionJRep", "FRC_JointRelativeJRep", "FRC_JointMotion", "FRC_JointRelative"}


def line(obj: dict[str, Any]) -> bytes:
    """One reply line: compact JSON and CR LF."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode() + b"\r\n"


def _num(value: float) -> float:
    """A number as a controller prints it: three decimals."""
    return round(float(value), 3) + 0.0


def _number(value: Any) -> float | None:
    """A JSON number as a finite float, or None (not a number, or an integer too large for one)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None


def _floats(obj: Any, names: Sequence[str]) -> tuple[float, ...] | None:
    """The numbers of `names` (also in lower case) from an object, or None."""
    if not isinstance(obj, dict):
        return None
    out = []
    for name in names:
        value = _number(obj.get(name, obj.get(name.lower())))
        if value is None:
            return None
        out.append(value)
    return tuple(out)


def _int(request: dict[str, Any], key: str) -> int | None:
    value = request.get(key)
    return value if isinstance(value, int) and not isinstance(value, bool) else None


class RobotRmi(RmiModel):
    """The RMI model with this robot behind it: what its commands answer, how long its instructions
    run and what they do to the robot."""

    def __init__(self, robot: Robot) -> None:
        super().__init__()
        self.robot = robot

    # --- the model's questions ------------------------------------------------------------------

    def answer(self, name: str, request: Request) -> Reply:
        return COMMANDS[name](self, request)

    def program_refusal(self) -> int | None:
        refusal = self.robot.motion_refusal()
        return None if refusal is None else SERVO_OFF if refusal == "servo" else RMIT_INVALID_STATE

    def refusal(self, ins: Instruction) -> int | None:
        return BAD_SPEED_TYPE if ins.name in JOINT_MOVES and ins.request.get("SpeedType") == "mmSec" else None

    def duration(self, ins: Instruction, now: float) -> float:
        r, robot = ins.request, self.robot
        if ins.name == "FRC_WaitTime":
            return _number(r.get("Time")) or 0.0
        if ins.name == "FRC_WaitDIN":
            return 0.0 if self.input_reached(ins) else math.inf
        if ins.name == "FRC_SetUFrame" and isinstance(r.get("FrameNumber"), int):
            robot.uframe = r["FrameNumber"]
        elif ins.name == "FRC_SetUTool" and isinstance(r.get("ToolNumber"), int):
            robot.utool = r["ToolNumber"]
        target = self._target(ins)
        if target is None:
            return 0.0
        joints, pose, duration = target
        duration *= 100.0 / max(robot.pendant.override, 1)
        robot.begin(now, duration, joints, pose)
        return duration

    def input_reached(self, ins: Instruction) -> bool:
        """Whether the input FRC_WaitDIN waits for has its value."""
        port, value = _int(ins.request, "PortNumber"), ins.request.get("PortValue")
        return port is not None and 1 <= port <= 65536 and self.robot.bit(DI_BITS, port - 1) == (value == "ON")

    def on_complete(self, ins: Instruction, now: float) -> None:
        self.robot.finish()

    def on_pause(self, now: float) -> None:
        if self.robot.segment is not None:
            self.robot.segment.paused_at = now

    def on_resume(self, now: float) -> None:
        seg = self.robot.segment
        if seg is not None and seg.paused_at is not None:
            seg.start += now - seg.paused_at
            seg.paused_at = None

    def on_halt(self, now: float) -> None:
        self.robot.halt(now)

    def on_reset(self) -> None:
        self.robot.reset()

    def _target(self, ins: Instruction) -> tuple[tuple[float, ...], tuple[float, ...], float] | None:
        """Where a motion instruction goes and how long it takes; None for the others."""
        r, robot = ins.request, self.robot
        joints, pose = robot.joints_now(), robot.pose_now()
        speed = _number(r.get("Speed")) or 0.0
        speed = speed if speed > 0 else 1.0
        kind = r.get("SpeedType")
        relative = "Relative" in ins.name
        if ins.name in JOINT_TARGET:
            given = _floats(r.get("JointAngle"), AXIS_NAMES)
            if given is None:
                return None
            target = tuple(a + b for a, b in zip(joints, given)) if relative else given
            needed = max(abs(b - a) / v for a, b, v in zip(joints, target, limits.VELOCITY))
            if kind == "Percent":
                duration = needed * 100.0 / speed
            elif kind in ("mmSec", "InchMin"):
                mm_s = speed * 25.4 / 60 if kind == "InchMin" else speed
                duration = needed * limits.VMAX / mm_s
            else:
                duration = self._timed(kind, speed, needed)
            return target, pose, duration
        if ins.name in CARTESIAN_TARGET:
            given = _floats(r.get("Position"), POSE_NAMES)
            if given is None:
                return None
            target = tuple(a + b for a, b in zip(pose, given)) if relative else given
            distance = math.dist(pose[:3], target[:3])
            if "Circular" in ins.name:
                via = _floats(r.get("ViaPosition"), POSE_NAMES)
                if via is not None:
                    via = tuple(a + b for a, b in zip(pose, via)) if relative else via
                    distance = math.dist(pose[:3], via[:3]) + math.dist(via[:3], target[:3])
            if kind in ("mmSec", "InchMin"):
                mm_s = speed * 25.4 / 60 if kind == "InchMin" else speed
                duration = distance / mm_s
            elif kind == "Percent":
                duration = distance / (limits.VMAX * speed / 100.0)
            else:
                duration = self._timed(kind, speed, distance / limits.VMAX)
            return joints, target, duration
        return None

    @staticmethod
    def _timed(kind: Any, speed: float, fallback: float) -> float:
        if kind == "Time":
            return speed * 0.1
        if kind == "mSec":
            return speed / 1000.0
        return fallback

    # --- the commands it answers from the robot ---------------------------------------------------

    def read_error(self, r: dict[str, Any]) -> dict[str, Any]:
        count = _int(r, "Count") or 1
        texts = [a.text for a in reversed(self.robot.active)][: max(1, min(count, 5))]
        out: dict[str, Any] = {"Count": len(texts), "ErrorData": texts[0] if texts else ""}
        for k, text in enumerate(texts[1:], start=2):
            out[f"ErrorData{k}"] = text
        return out

    def get_status(self, _r: dict[str, Any]) -> dict[str, Any]:
        p, paused = self.robot.pendant, self.program is Program.PAUSED
        return {"ServoReady": int(self.robot.servo_on()), "TPMode": int(p.tp_enabled),
                "RMIMotionStatus": int(self.robot.segment is not None and not paused),
                "ProgramStatus": PROGRAM_STATUS[self.program], "SingleStepMode": 0, "NumberUTool": 10,
                "NumberUFrame": 9}

    def set_override(self, r: dict[str, Any]) -> dict[str, Any]:
        value = _int(r, "Value")
        if value is None or not 1 <= value <= 100:
            return {"ErrorID": 2556933}  # Invalid Speed Override.
        self.robot.set_pendant(replace(self.robot.pendant, override=value))
        return {}

    def set_frame_tool(self, r: dict[str, Any]) -> dict[str, Any]:
        frame, tool = _int(r, "UFrameNumber"), _int(r, "UToolNumber")
        if tool is None or tool not in self.robot.utools:
            return {"ErrorID": 2556930}
        if frame is None or frame not in self.robot.uframes:
            return {"ErrorID": 2556931}
        self.robot.uframe, self.robot.utool = frame, tool
        return {}

    def get_frame_tool(self, _r: dict[str, Any]) -> dict[str, Any]:
        return {"UFrameNumber": self.robot.uframe, "UToolNumber": self.robot.utool}

    def _frames(self, r: dict[str, Any], key: str, tool: bool) -> tuple[dict[int, tuple[float, ...]], int] | int:
        number, frames = _int(r, key), self.robot.utools if tool else self.robot.uframes
        if number is None or number not in frames:
            return 2556930 if tool else 2556931
        return frames, number

    def read_frame(self, r: dict[str, Any], tool: bool) -> dict[str, Any]:
        found = self._frames(r, "ToolNumber" if tool else "FrameNumber", tool)
        if isinstance(found, int):
            return {"ErrorID": found}
        frames, number = found
        return {"ToolNumber" if tool else "FrameNumber": number,
                "Frame": dict(zip(FRAME_NAMES, map(_num, frames[number])))}

    def write_frame(self, r: dict[str, Any], tool: bool) -> dict[str, Any]:
        found = self._frames(r, "ToolNumber" if tool else "FrameNumber", tool)
        values = _floats(r.get("Frame"), FRAME_NAMES)
        if isinstance(found, int) or values is None:
            return {"ErrorID": found if isinstance(found, int) else 2556951}  # Invalid Position Data.
        frames, number = found
        if not tool and number == 0:
            return {"ErrorID": 2556931}  # the world frame stays
        frames[number] = values
        return {}

    def _configuration(self, flags: Sequence[int], uframe: int, utool: int) -> dict[str, int]:
        flip, left, up, front, t4, t5, t6 = flags
        return {"UToolNumber": utool, "UFrameNumber": uframe, "Front": front, "Up": up, "Left": left,
                "Flip": flip, "Turn4": t4, "Turn5": t5, "Turn6": t6}

    def read_register(self, r: dict[str, Any]) -> dict[str, Any]:
        number = _int(r, "RegisterNumber")
        if number is None or not 1 <= number <= 200:
            return {"ErrorID": 2556932}  # Invalid Position Register.
        pr = self.robot.registers.get(number, PositionRecord())
        return {"RegisterNumber": number, "Configuration": self._configuration(pr.config, pr.uframe, pr.utool),
                "Position": dict(zip(POSE_NAMES, map(_num, pr.pose)))}

    def write_register(self, r: dict[str, Any]) -> dict[str, Any]:
        number = _int(r, "RegisterNumber")
        pose, config = _floats(r.get("Position"), POSE_NAMES), r.get("Configuration")
        if number is None or not 1 <= number <= 200:
            return {"ErrorID": 2556932}
        if pose is None or not isinstance(config, dict):
            return {"ErrorID": 2556951}
        flags = [config.get(k, 0) for k in ("Flip", "Left", "Up", "Front", "Turn4", "Turn5", "Turn6")]
        frames = [config.get(k, 0) for k in ("UFrameNumber", "UToolNumber")]
        if not all(isinstance(v, int) and not isinstance(v, bool) for v in flags + frames):
            return {"ErrorID": 2556951}
        self.robot.registers[number] = PositionRecord(
            pose=pose, config=tuple(min(max(v, 0), 1) for v in flags[:4]) + tuple(flags[4:]), pose_valid=True,
            uframe=frames[0], utool=frames[1])
        return {}

    def read_din(self, r: dict[str, Any]) -> dict[str, Any]:
        port = _int(r, "PortNumber")
        if port is None or not 1 <= port <= 65536:
            return {"ErrorID": 2556966}  # Invalid Port Number.
        return {"PortNumber": port, "PortValue": int(self.robot.bit(DI_BITS, port - 1))}

    def write_dout(self, r: dict[str, Any]) -> dict[str, Any]:
        port, value = _int(r, "PortNumber"), r.get("PortValue")
        if port is None or not 1 <= port <= 65536 or value not in ("ON", "OFF"):
            return {"ErrorID": 2556966}
        self.robot.set_bit(DO_BITS, port - 1, value == "ON")
        self.robot.changed()
        return {}

    def read_cartesian(self, _r: dict[str, Any]) -> dict[str, Any]:
        return {"TimeTag": self.robot.clock_ms(),
                "Configuration": self._configuration((0, 0, 1, 1, 0, 0, 0), self.robot.uframe, self.robot.utool),
                "Position": dict(zip(POSE_NAMES, map(_num, self.robot.pose_now())))}

    def read_joints(self, _r: dict[str, Any]) -> dict[str, Any]:
        joints = dict(zip(AXIS_NAMES, map(_num, self.robot.joints_now())))
        return {"TimeTag": self.robot.clock_ms(), "JointAngle": joints}

    def read_speed(self, _r: dict[str, Any]) -> dict[str, Any]:
        now = time.monotonic()
        return {"TimeTag": self.robot.clock_ms(now), "Speed": _num(self.robot.tcp_speed(now))}



class RmiServer:
    """The RMI ports: the handshake on 16001 (FRC_Connect answered with the session port, any number
    of connections), one session at a time on 16002, answered by a `RobotRmi`."""

    def __init__(self, loop: Loop, robot: Robot, handshake: socket.socket, session: socket.socket,
                 link: Link) -> None:
        self.loop, self.robot, self.link = loop, robot, link
        self.model = RobotRmi(robot)
        self.listeners = [handshake, session]
        self.session: Conn | None = None
        self._timer: Timer | None = None
        for listener, accept in ((handshake, self._accept_handshake), (session, self._accept_session)):
            listener.setblocking(False)
            loop.register(listener, 1, accept)
        robot.listeners.append(self._robot_changed)

    # --- connections ------------------------------------------------------------------------

    def _accept(self, listener: socket.socket) -> socket.socket | None:
        try:
            sock, _ = listener.accept()
        except OSError:
            return None
        return sock

    def _accept_handshake(self, _mask: int) -> None:
        sock = self._accept(self.listeners[0])
        if sock is not None:
            Conn(self.loop, sock, self._handshake_data, lambda _conn: None, self.link)

    def _handshake_data(self, conn: Conn, deadline: float) -> bool:
        if self.session is not None and b"\n" in conn.inbox:
            self.session.serve(again=True)  # a session whose end has arrived is over
        while (raw := _next_line(conn, "RMI handshake")) is not None:
            request = _decode(raw)
            if not isinstance(request, dict) or request.get("Communication") != "FRC_Connect":
                log(f"RMI handshake: not FRC_Connect, connection closed: {excerpt(raw)}")
                conn.close()
                return False
            conn.send(line(self.model.connect_reply(busy=self.session is not None)))
            if time.monotonic() >= deadline or conn.full:
                return b"\n" in conn.inbox
        return False

    def _accept_session(self, _mask: int) -> None:
        sock = self._accept(self.listeners[1])
        if sock is None:
            return
        if self.session is not None:
            sock.close()
            return
        self.session = Conn(self.loop, sock, self._session_data, self._session_closed, self.link)
        self.model.start_session()
        info(f"RMI session begun ({self.session.peer})")

    def _session_closed(self, conn: Conn) -> None:
        if self.session is conn:
            self.session = None
            runs = self.model.program_runs
            self.model.end_session(time.monotonic())
            info(f"RMI session ended: connection closed ({conn.peer})"
                 + ("; its RMI program is abandoned until a cold start" if runs else ""))
            self._sync()

    def _reply(self, obj: dict[str, Any]) -> None:
        if self.session is not None:
            self.session.send(line(obj))

    # --- requests -----------------------------------------------------------------------------

    def _session_data(self, conn: Conn, deadline: float) -> bool:
        while (raw := _next_line(conn, "RMI")) is not None:
            if self.session is not conn:
                return False
            request = _decode(raw)
            if not isinstance(request, dict):
                log(f"RMI: a line that is no request: {excerpt(raw)}")
            self._sync()  # what completed before this request is answered before it
            try:
                replies = self.model.take(request, time.monotonic())
            except Exception as e:  # a fault of one request never holds up those after it
                log(f"RMI: internal error on {excerpt(raw)}: {e!r}")
                replies = []
            for reply in replies:
                self._reply(reply)
            if isinstance(request, dict) and request.get("Communication") == "FRC_Disconnect":
                self.session = None
                info(f"RMI session ended: FRC_Disconnect ({conn.peer})")
                conn.close_after_sending()
                self._sync()
                return False
            self._sync()
            if time.monotonic() >= deadline or conn.full:
                return b"\n" in conn.inbox
        return False

    def _sync(self) -> None:
        """Sends the replies of the instructions complete by now, completes an FRC_WaitDIN whose
        input has its value, and sets the timer for the next completion."""
        now = time.monotonic()
        ins = self.model.running
        if (ins is not None and ins.name == "FRC_WaitDIN" and self.model.program is not Program.PAUSED
                and self.model.input_reached(ins)):
            self.model.complete(now, 1)
        for reply in self.model.due(now):
            self._reply(reply)
        due = self.model.next_due()
        if self._timer is not None and self._timer.when != due:
            self._timer.cancel()
            self._timer = None
        if due is not None and self._timer is None:
            self._timer = self.loop.call_at(due, self._timer_fired)

    def _timer_fired(self) -> None:
        self._timer = None
        self._sync()

    def _robot_changed(self) -> None:
        if self.model.program_runs and self.robot.motion_refusal() is not None:
            self.model.end_program(time.monotonic())
        self._sync()

    def restart(self) -> None:
        """A cold start: every connection reset, no RMI program, nothing taken."""
        self.session = None  # its end abandons nothing: the program goes too
        self.link.cut()
        self.model.restart()
        self._sync()

    def close(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
        for conn in list(self.link.conns.values()):
            conn.close()
        for listener in self.listeners:
            self.loop.unregister(listener)
            listener.close()


def _next_line(conn: Conn, what: str) -> bytes | None:
    """The next complete line of `conn`, without its end (taken from its inbox), or None; a line
    past LINE_LIMIT closes the connection."""
    end = conn.inbox.find(b"\n")
    if end < 0 or end > LINE_LIMIT:
        if end > LINE_LIMIT or len(conn.inbox) > LINE_LIMIT:
            log(f"{what}: a line longer than {LINE_LIMIT} bytes, connection closed")
            conn.close()
        return None
    raw = bytes(conn.inbox[:end])
    del conn.inbox[:end + 1]
    return raw.rstrip(b"\r")


def _decode(raw: bytes) -> Any:
    """The JSON value of a line, or None for a line that is none (too deeply nested included)."""
    try:
        return json.loads(raw)
    except (ValueError, RecursionError):
        return None


COMMANDS: dict[str, Callable[[RobotRmi, Request], Reply]] = {
    "FRC_ReadError": RobotRmi.read_error,
    "FRC_GetStatus": RobotRmi.get_status,
    "FRC_SetOverRide": RobotRmi.set_override,
    "FRC_SetUFrameUTool": RobotRmi.set_frame_tool,
    "FRC_GetUFrameUTool": RobotRmi.get_frame_tool,
    "FRC_ReadUFrameData": lambda s, r: s.read_frame(r, False),
    "FRC_ReadUToolData": lambda s, r: s.read_frame(r, True),
    "FRC_WriteUFrameData": lambda s, r: s.write_frame(r, False),
    "FRC_WriteUToolData": lambda s, r: s.write_frame(r, True),
    "FRC_ReadPositionRegister": RobotRmi.read_register,
    "FRC_WritePositionRegister": RobotRmi.write_register,
    "FRC_ReadDIN": RobotRmi.read_din,
    "FRC_WriteDOUT": RobotRmi.write_dout,
    "FRC_ReadCartesianPosition": RobotRmi.read_cartesian,
    "FRC_ReadJointAngles": RobotRmi.read_joints,
    "FRC_ReadTCPSpeed": RobotRmi.read_speed,
}
