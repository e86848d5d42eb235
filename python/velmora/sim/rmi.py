"""The simulated controller's RMI interface: FRC_Connect on TCP port 16001, then one session on
port 16002, compact JSON lines ended by CR LF.

It answers as public descriptions of real controllers say:

- a command at once; an instruction when it completes (several are held and run in order);
- FRC_Abort drops the instructions not yet complete: no reply ever comes for them;
- SequenceIDs count from 1 after each accepted FRC_Initialize; an instruction out of turn gets
  RMIT-029 (2556957) and puts RMI in HOLD, where every instruction gets RMIT-024 (2556952) until
  FRC_Reset;
- FRC_Initialize while RMI runs is refused with 7015;
- a command it does not know gets {"Command": "Unknown", "ErrorID": 2556941}.

Motion is refused where a controller refuses it: FRC_Initialize needs the pendant in AUTO and
disabled and no fault (else 2556943, "Invalid Controller State"; 2556935, "Controller Servo is
Off", under an e-stop); an instruction before it gets 2556937 ("RMI is Not Running"). Turning the
pendant to T1, enabling it, an e-stop or an alarm ends the RMI program as FRC_Abort does, and so
does FRC_Disconnect; a session that ends without FRC_Disconnect leaves it running (then
FRC_Initialize answers 7015 until FRC_Abort).

Joint moves take their time from their speed (a share of the axes' velocity limits for
"Percent", and for "mmSec" or "InchMin" that speed's share of 1000 mm/s); cartesian moves take
distance / speed and only change the pose (no kinematics). The speed override scales both.
"""

from __future__ import annotations

import collections
import json
import math
import socket
import time
from collections.abc import Callable, Sequence
from dataclasses import replace
from typing import Any

from . import limits
from ._loop import Conn, Loop, Timer, log
from .robot import DI_BITS, DO_BITS, PositionRecord, Robot

SESSION_PORT = 16002

NOT_RUNNING, SERVO_OFF, INVALID_STATE, COMMAND_FAIL = 2556937, 2556935, 2556943, 2556942
BAD_SEQUENCE, IN_HOLD, UNKNOWN_COMMAND, BAD_SPEED_TYPE = 2556957, 2556952, 2556941, 2556958
ALREADY_RUNNING = 7015

AXIS_NAMES = tuple(f"J{n}" for n in range(1, 10))
POSE_NAMES = ("X", "Y", "Z", "W", "P", "R", "Ext1", "Ext2", "Ext3")
FRAME_NAMES = ("X", "Y", "Z", "W", "P", "R")
CONFIG_NAMES = ("Front", "Up", "Left", "Flip", "Turn4", "Turn5", "Turn6")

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


def _floats(obj: Any, names: Sequence[str]) -> tuple[float, ...] | None:
    """The numbers of `names` (also in lower case) from an object, or None."""
    if not isinstance(obj, dict):
        return None
    out = []
    for name in names:
        value = obj.get(name, obj.get(name.lower()))
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            return None
        out.append(float(value))
    return tuple(out)


def _int(request: dict[str, Any], key: str) -> int | None:
    value = request.get(key)
    return value if isinstance(value, int) and not isinstance(value, bool) else None


class Instruction:
    def __init__(self, name: str, seq: int, request: dict[str, Any]) -> None:
        self.name, self.seq, self.request = name, seq, request
        self.timer: Timer | None = None
        self.left = 0.0  # of a wait, while paused


class RmiServer:
    def __init__(self, loop: Loop, robot: Robot, handshake: socket.socket, session: socket.socket) -> None:
        self.loop, self.robot = loop, robot
        self.listeners = [handshake, session]
        self.handshakes: list[Conn] = []
        self.session: Conn | None = None
        self.initialized = False
        self.paused = False
        self.hold = False
        self.expected = 1
        self.queue: collections.deque[Instruction] = collections.deque()
        self.running: Instruction | None = None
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
            self.handshakes.append(Conn(self.loop, sock, self._handshake_data, self.handshakes.remove))

    def _handshake_data(self, conn: Conn) -> None:
        while b"\n" in conn.inbox:
            raw, _, rest = bytes(conn.inbox).partition(b"\n")
            conn.inbox[:] = rest
            try:
                request = json.loads(raw)
            except ValueError:
                log(f"RMI handshake: not JSON: {bytes(raw)!r}")
                conn.close()
                return
            if not isinstance(request, dict) or request.get("Communication") != "FRC_Connect":
                log(f"RMI handshake: not FRC_Connect: {bytes(raw)!r}")
                conn.close()
                return
            if self.session is not None:
                self.session.poll()  # a session whose end has arrived is over
            busy = self.session is not None
            conn.send(line({"Communication": "FRC_Connect", "ErrorID": 2556954 if busy else 0,
                            "PortNumber": SESSION_PORT, "MajorVersion": 7, "MinorVersion": 3}))

    def _accept_session(self, _mask: int) -> None:
        sock = self._accept(self.listeners[1])
        if sock is None:
            return
        if self.session is not None:
            sock.close()
            return
        self.session = Conn(self.loop, sock, self._session_data, self._session_closed)

    def _session_closed(self, conn: Conn) -> None:
        if self.session is conn:
            self.session = None

    def _reply(self, obj: dict[str, Any]) -> None:
        if self.session is not None:
            self.session.send(line(obj))

    # --- requests -----------------------------------------------------------------------------

    def _session_data(self, conn: Conn) -> None:
        while b"\n" in conn.inbox and self.session is conn:
            raw, _, rest = bytes(conn.inbox).partition(b"\n")
            conn.inbox[:] = rest
            try:
                request = json.loads(raw)
            except ValueError:
                request = None
            if not isinstance(request, dict):
                log(f"RMI: a line that is no request: {bytes(raw)!r}")
                self._reply({"Command": "Unknown", "ErrorID": UNKNOWN_COMMAND})
            elif request.get("Communication") == "FRC_Disconnect":
                self._end_program()
                self._reply({"Communication": "FRC_Disconnect", "ErrorID": 0})
                conn.close_after_sending()
                self.session = None
            elif isinstance(request.get("Instruction"), str):
                self._instruction(request)
            else:
                self._command(request)

    def _command(self, request: dict[str, Any]) -> None:
        name = request.get("Command")
        handler = COMMANDS.get(name) if isinstance(name, str) else None
        if handler is None:
            self._reply({"Command": "Unknown", "ErrorID": UNKNOWN_COMMAND})
            return
        reply: dict[str, Any] = {"Command": name, "ErrorID": 0}
        reply.update(handler(self, request))
        self._reply(reply)

    def _instruction(self, request: dict[str, Any]) -> None:
        name: str = request["Instruction"]
        seq = request.get("SequenceID")
        seq_out = seq if isinstance(seq, int) and not isinstance(seq, bool) and seq >= 0 else 0

        def refuse(error: int) -> None:
            self._reply({"Instruction": name, "ErrorID": error, "SequenceID": seq_out})

        if not self.initialized:
            return refuse(NOT_RUNNING)
        if self.hold:
            return refuse(IN_HOLD)
        if not isinstance(seq, int) or isinstance(seq, bool) or seq != self.expected:
            self.hold = True
            return refuse(BAD_SEQUENCE)
        self.expected = self.expected % 0xFFFFFFFF + 1
        if name in JOINT_MOVES and request.get("SpeedType") == "mmSec":
            return refuse(BAD_SPEED_TYPE)
        self.queue.append(Instruction(name, seq_out, request))
        self._advance()

    # --- the RMI program ------------------------------------------------------------------------

    def _advance(self) -> None:
        while self.running is None and self.queue and not self.paused:
            self.running = self.queue.popleft()
            self._begin(self.running)

    def _begin(self, ins: Instruction) -> None:
        now = time.monotonic()
        r, robot = ins.request, self.robot
        if ins.name == "FRC_WaitTime":
            time_s = r.get("Time")
            duration = float(time_s) if isinstance(time_s, (int, float)) and math.isfinite(time_s) else 0.0
            ins.timer = self.loop.call_at(now + max(duration, 0.0), lambda: self._complete(ins))
            return
        if ins.name == "FRC_WaitDIN":
            self._check_wait()
            return
        if ins.name == "FRC_SetUFrame" and isinstance(r.get("FrameNumber"), int):
            robot.uframe = r["FrameNumber"]
        elif ins.name == "FRC_SetUTool" and isinstance(r.get("ToolNumber"), int):
            robot.utool = r["ToolNumber"]
        target = self._target(ins)
        if target is None:
            ins.timer = self.loop.call_at(now, lambda: self._complete(ins))
            return
        joints, pose, duration = target
        duration *= 100.0 / max(robot.pendant.override, 1)
        robot.begin(now, duration, joints, pose)
        ins.timer = self.loop.call_at(now + duration, lambda: self._complete(ins))

    def _target(self, ins: Instruction) -> tuple[tuple[float, ...], tuple[float, ...], float] | None:
        """Where a motion instruction goes and how long it takes; None for the others."""
        r, robot = ins.request, self.robot
        joints, pose = robot.joints_now(), robot.pose_now()
        speed = r.get("Speed")
        speed = float(speed) if isinstance(speed, (int, float)) and math.isfinite(speed) and speed > 0 else 1.0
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

    def _complete(self, ins: Instruction) -> None:
        if self.running is not ins:
            return
        self.robot.finish()
        self.running = None
        self._reply({"Instruction": ins.name, "ErrorID": 0, "SequenceID": ins.seq})
        self._advance()

    def _check_wait(self) -> None:
        ins = self.running
        if ins is None or ins.name != "FRC_WaitDIN" or self.paused:
            return
        port, value = _int(ins.request, "PortNumber"), ins.request.get("PortValue")
        if port is not None and 1 <= port <= 65536 and self.robot.bit(DI_BITS, port - 1) == (value == "ON"):
            ins.timer = self.loop.call_at(time.monotonic(), lambda: self._complete(ins))

    def _end_program(self) -> None:
        """Ends RMI as FRC_Abort does: the robot stops where it is, no instruction is answered."""
        if self.running is not None and self.running.timer is not None:
            self.running.timer.cancel()
        self.running = None
        self.queue.clear()
        self.robot.halt(time.monotonic())
        self.initialized = self.paused = self.hold = False

    def _robot_changed(self) -> None:
        if self.initialized and self.robot.motion_refusal() is not None:
            self._end_program()
        self._check_wait()

    def close(self) -> None:
        for conn in list(self.handshakes) + ([self.session] if self.session else []):
            conn.close()
        for listener in self.listeners:
            self.loop.unregister(listener)
            listener.close()

    # --- commands (answered at once) -------------------------------------------------------------

    def initialize(self, _r: dict[str, Any]) -> dict[str, Any]:
        if self.initialized:
            return {"ErrorID": ALREADY_RUNNING, "GroupMask": 1}
        refusal = self.robot.motion_refusal()
        if refusal is not None:
            return {"ErrorID": SERVO_OFF if refusal == "estop" else INVALID_STATE, "GroupMask": 1}
        self.initialized, self.expected = True, 1
        return {"GroupMask": 1}

    def abort(self, _r: dict[str, Any]) -> dict[str, Any]:
        if not self.initialized:
            return {"ErrorID": COMMAND_FAIL}
        self._end_program()
        return {}

    def pause(self, _r: dict[str, Any]) -> dict[str, Any]:
        if not self.initialized:
            return {"ErrorID": NOT_RUNNING}
        if not self.paused:
            self.paused = True
            now = time.monotonic()
            if self.robot.segment is not None:
                self.robot.segment.paused_at = now
            if self.running is not None and self.running.timer is not None:
                self.running.left = max(self.running.timer.when - now, 0.0)
                self.running.timer.cancel()
                self.running.timer = None
        return {}

    def resume(self, _r: dict[str, Any]) -> dict[str, Any]:
        if not self.initialized or not self.paused:
            return {"ErrorID": 2556938}  # TP Program is Not Paused.
        self.paused = False
        now, seg, ins = time.monotonic(), self.robot.segment, self.running
        if seg is not None and seg.paused_at is not None:
            seg.start += now - seg.paused_at
            seg.paused_at = None
        if ins is not None:
            if ins.name == "FRC_WaitDIN":
                self._check_wait()
            else:
                end = seg.start + seg.duration if seg is not None else now + ins.left
                ins.timer = self.loop.call_at(end, lambda: self._complete(ins))
        self._advance()
        return {}

    def reset(self, _r: dict[str, Any]) -> dict[str, Any]:
        self.hold = False
        self.robot.reset()
        return {}

    def read_error(self, r: dict[str, Any]) -> dict[str, Any]:
        count = _int(r, "Count") or 1
        texts = [a.text for a in reversed(self.robot.active)][: max(1, min(count, 5))]
        out: dict[str, Any] = {"Count": len(texts), "ErrorData": texts[0] if texts else ""}
        for k, text in enumerate(texts[1:], start=2):
            out[f"ErrorData{k}"] = text
        return out

    def get_status(self, _r: dict[str, Any]) -> dict[str, Any]:
        p = self.robot.pendant
        program = 0 if not self.initialized else 1 if self.paused else 2
        return {"ServoReady": 0 if p.estop else 1, "TPMode": int(p.tp_enabled),
                "RMIMotionStatus": int(self.robot.segment is not None and not self.paused),
                "ProgramStatus": program, "SingleStepMode": 0, "NumberUTool": 10, "NumberUFrame": 9}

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


COMMANDS: dict[str, Callable[[RmiServer, dict[str, Any]], dict[str, Any]]] = {
    "FRC_Initialize": RmiServer.initialize,
    "FRC_Abort": RmiServer.abort,
    "FRC_Pause": RmiServer.pause,
    "FRC_Continue": RmiServer.resume,
    "FRC_Reset": RmiServer.reset,
    "FRC_ReadError": RmiServer.read_error,
    "FRC_GetStatus": RmiServer.get_status,
    "FRC_SetOverRide": RmiServer.set_override,
    "FRC_SetUFrameUTool": RmiServer.set_frame_tool,
    "FRC_GetUFrameUTool": RmiServer.get_frame_tool,
    "FRC_ReadUFrameData": lambda s, r: s.read_frame(r, False),
    "FRC_ReadUToolData": lambda s, r: s.read_frame(r, True),
    "FRC_WriteUFrameData": lambda s, r: s.write_frame(r, False),
    "FRC_WriteUToolData": lambda s, r: s.write_frame(r, True),
    "FRC_ReadPositionRegister": RmiServer.read_register,
    "FRC_WritePositionRegister": RmiServer.write_register,
    "FRC_ReadDIN": RmiServer.read_din,
    "FRC_WriteDOUT": RmiServer.write_dout,
    "FRC_ReadCartesianPosition": RmiServer.read_cartesian,
    "FRC_ReadJointAngles": RmiServer.read_joints,
    "FRC_ReadTCPSpeed": RmiServer.read_speed,
}
