"""How a FANUC controller answers RMI on its session connection, without sockets, threads or a
clock of its own: the simulator and the tests' fake controller both answer through it.

As public descriptions of real controllers say:

- a command (FRC_GetStatus, FRC_ReadDIN, FRC_Abort, ...) is answered at once;
- an instruction (a motion, FRC_WaitTime, ...) is answered when it completes: the controller
  holds the instructions it takes and runs them one after another;
- FRC_Initialize starts the RMI program; while it runs (paused or not) another FRC_Initialize is
  refused with 7015 (MEMO-015 "Program already exists"), as peers record it;
- a session whose connection closes without FRC_Disconnect or FRC_Abort while the program runs
  abandons it, as a peer verified on an R-30iB records: its instructions not yet complete are
  dropped, and from then on FRC_Initialize is refused with 7015 and FRC_Abort with RMIT-014 "RMI
  Command Fail." in every session, FRC_Reset changing nothing of it, until the controller is
  restarted (`restart`, a cold start); a session then finds no program it can use (instructions
  get RMIT-009, FRC_GetStatus shows none running);
- instructions carry "SequenceID" 1, 2, ... from the session's start and from every accepted
  FRC_Initialize; any other number is refused with RMIT-029 "Invalid sequence ID number." and RMI
  goes to HOLD, where every instruction is refused with RMIT-024 "RMI is In HOLD State." until
  FRC_Reset (which leaves the count where it was);
- an instruction while the RMI program does not run is refused with RMIT-009 "RMI is Not Running.";
- FRC_Abort ends the program: the instructions not yet complete are dropped and never answered;
  with no program running it is refused with RMIT-014 "RMI Command Fail.";
- FRC_Pause holds the running instruction (its time stands still) until FRC_Continue;
- FRC_Disconnect ends the program as FRC_Abort does, and the session;
- FRC_Connect is answered with the session port and the RMI version (refused while a session is
  open, on the handshake port);
- a command or an instruction the controller does not know, or a line that is no request, is
  answered {"Command": "Unknown", "ErrorID": 2556941}; an instruction it does not know takes no
  SequenceID.

What differs between controllers is given by a subclass: what a command answers (`answer`), how
long an instruction runs from when it begins (`duration`; math.inf runs it until `complete` ends
it), why it is refused at once (`refusal`), why FRC_Initialize is refused (`program_refusal`), and
what the robot does when an instruction completes, the program pauses, resumes or stops, and on
FRC_Reset (the `on_...` methods).

Times are the caller's (seconds of one monotonic clock): `take(request, now)` gives the replies
due at once, `due(now)` those of the instructions complete by `now`, `next_due()` when the next
one will be.
"""

from __future__ import annotations

import collections
import enum
import math
from typing import Any

Request = dict[str, Any]
Reply = dict[str, Any]

FIRST_NUMBER, LAST_NUMBER = 1, 0xFFFFFFFF

RMIT_NOT_RUNNING = 2556937  # RMIT-009 "RMI is Not Running."
RMIT_NOT_PAUSED = 2556938  # RMIT-010 "TP Program is Not Paused."
RMIT_INVALID_COMMAND = 2556941  # RMIT-013 "Invalid RMI Command."
RMIT_COMMAND_FAIL = 2556942  # RMIT-014 "RMI Command Fail."
RMIT_INVALID_STATE = 2556943  # RMIT-015 "Invalid Controller State."
RMIT_HOLD = 2556952  # RMIT-024 "RMI is In HOLD State."
RMIT_SESSION_BUSY = 2556954  # FRC_Connect while a session is open
RMIT_INVALID_SEQUENCE = 2556957  # RMIT-029 "Invalid sequence ID number."
PROGRAM_EXISTS = 7015  # MEMO-015 "Program already exists": FRC_Initialize while the RMI program runs

COMMANDS = frozenset({
    "FRC_Initialize", "FRC_Abort", "FRC_Pause", "FRC_Continue", "FRC_ReadError", "FRC_SetUFrameUTool",
    "FRC_GetStatus", "FRC_ReadUFrameData", "FRC_WriteUFrameData", "FRC_ReadUToolData", "FRC_WriteUToolData",
    "FRC_ReadDIN", "FRC_WriteDOUT", "FRC_ReadCartesianPosition", "FRC_ReadJointAngles", "FRC_SetOverRide",
    "FRC_GetUFrameUTool", "FRC_ReadPositionRegister", "FRC_WritePositionRegister", "FRC_Reset",
    "FRC_ReadTCPSpeed",
})
INSTRUCTIONS = frozenset({
    "FRC_WaitDIN", "FRC_SetUFrame", "FRC_SetUTool", "FRC_WaitTime", "FRC_SetPayLoad", "FRC_Call",
    "FRC_LinearMotion", "FRC_LinearRelative", "FRC_LinearMotionJRep", "FRC_LinearRelativeJRep", "FRC_JointMotion",
    "FRC_JointRelative", "FRC_CircularMotion", "FRC_CircularRelative", "FRC_JointMotionJRep",
    "FRC_JointRelativeJRep",
})
UNKNOWN: Reply = {"Command": "Unknown", "ErrorID": RMIT_INVALID_COMMAND}


def next_number(n: int) -> int:
    """The SequenceID after `n`: 0 is never one, so 2^32-1 is followed by 1."""
    return FIRST_NUMBER if n >= LAST_NUMBER else n + 1


class Program(enum.Enum):
    """The RMI program on the controller."""

    STOPPED = "stopped"  # never started, or ended by FRC_Abort, FRC_Disconnect or the controller
    RUNNING = "running"
    PAUSED = "paused"  # FRC_Pause: the running instruction stands still, none begins
    ABANDONED = "abandoned"  # left running by a session that just closed: only a cold start ends it


class Instruction:
    """An instruction the controller took at `taken`: its wire name, number and request; `ends` is
    when it completes (math.inf: not begun, paused, or until completed from outside)."""

    def __init__(self, name: str, seq: int, request: Request, taken: float) -> None:
        self.name, self.seq, self.request, self.taken = name, seq, request, taken
        self.ends = math.inf
        self.left: float | None = None  # of a paused instruction that had an end

    def reply(self, error: int = 0) -> Reply:
        return {"Instruction": self.name, "ErrorID": error, "SequenceID": self.seq}


class RmiModel:
    """One controller's RMI state across its sessions.

    `check_sequence` False takes every SequenceID (no RMIT-029); `needs_program` False takes
    instructions while no RMI program runs (no RMIT-009), and FRC_Abort ends them then (no
    RMIT-014): both only for tests that are not about them."""

    session_port = 16002
    version = (7, 3)  # of RMI, as FRC_Connect reports it

    def __init__(self, *, check_sequence: bool = True, needs_program: bool = True) -> None:
        self.check_sequence = check_sequence
        self.needs_program = needs_program
        self.program = Program.STOPPED
        self.hold = False  # RMIT-029 came: instructions are refused until FRC_Reset
        self.expected = FIRST_NUMBER  # the SequenceID the next instruction must carry
        self.running: Instruction | None = None
        self._queue: collections.deque[Instruction] = collections.deque()
        self._done: list[Reply] = []  # replies of instructions complete, not yet given out

    # --- what a subclass gives ----------------------------------------------------------------

    def answer(self, name: str, request: Request) -> Reply:
        """The members of a command's reply after "Command" (an "ErrorID" other than 0 refuses it)."""
        return {}

    def duration(self, ins: Instruction, now: float) -> float:
        """How long `ins` runs from `now`, when it begins (math.inf: until `complete`)."""
        return 0.0

    def refusal(self, ins: Instruction) -> int | None:
        """The ErrorID that refuses an instruction taken in turn, at once; None takes it."""
        return None

    def program_refusal(self) -> int | None:
        """The ErrorID that refuses FRC_Initialize while no program runs (the controller's
        state); None starts the program."""
        return None

    def on_complete(self, ins: Instruction, now: float) -> None:
        """An instruction completed at `now`."""

    def on_pause(self, now: float) -> None:
        """FRC_Pause: the running instruction stands still from `now`."""

    def on_resume(self, now: float) -> None:
        """FRC_Continue: the running instruction goes on from `now`."""

    def on_halt(self, now: float) -> None:
        """The instructions not yet complete were dropped: the robot stops where it is."""

    def on_reset(self) -> None:
        """FRC_Reset, besides leaving HOLD."""

    # --- the session ----------------------------------------------------------------------------

    def connect_reply(self, busy: bool = False) -> Reply:
        """The answer to FRC_Connect: the session port and the RMI version, or, while a session is
        open (`busy`), the refusal."""
        return {"Communication": "FRC_Connect", "ErrorID": RMIT_SESSION_BUSY if busy else 0,
                "PortNumber": self.session_port, "MajorVersion": self.version[0], "MinorVersion": self.version[1]}

    @property
    def program_runs(self) -> bool:
        """Whether the RMI program runs for the session (paused or not); an abandoned one does not."""
        return self.program in (Program.RUNNING, Program.PAUSED)

    def start_session(self) -> None:
        """A new session (the connection on the session port): its instructions count from 1; a
        program an earlier session left running still runs."""
        self.hold = False
        self.expected = FIRST_NUMBER
        self._drop(None)

    def end_session(self, now: float) -> None:
        """The session's connection closed without FRC_Disconnect: its instructions not yet complete
        are never answered, and a program that runs is abandoned."""
        if self.program_runs:
            self.program = Program.ABANDONED
        self._drop(now)

    def restart(self) -> None:
        """A cold start: no program, no HOLD, nothing taken."""
        self.program = Program.STOPPED
        self.hold = False
        self.expected = FIRST_NUMBER
        self.running = None
        self._queue.clear()
        self._done.clear()

    def end_program(self, now: float) -> None:
        """Ends the RMI program as FRC_Abort does (the controller's own reasons: the pendant, an
        alarm); an abandoned one stays."""
        if self.program is not Program.ABANDONED:
            self.program = Program.STOPPED
        self._drop(now)

    def take(self, request: Any, now: float, reply: Reply | list[Reply] | None = None) -> list[Reply]:
        """The replies due at once to `request` (a decoded line: anything but an object is no
        request). `reply` (one reply, or a list of them) is sent at once in place of the
        controller's own, and the request has no other effect, but an instruction's number still
        counts."""
        given = None if reply is None else reply if isinstance(reply, list) else [reply]
        if not isinstance(request, dict):
            return given or [dict(UNKNOWN)]
        if isinstance(request.get("Instruction"), str):
            return self._instruction(request, now, given)
        if given is not None:
            return given
        if request.get("Communication") == "FRC_Disconnect":
            self.end_program(now)
            return [{"Communication": "FRC_Disconnect", "ErrorID": 0}]
        if request.get("Communication") == "FRC_Connect":
            return [self.connect_reply()]
        name = request.get("Command")
        if not isinstance(name, str) or name not in COMMANDS:
            return [dict(UNKNOWN)]
        out: Reply = {"Command": name, "ErrorID": 0}
        out.update(self._command(name, request, now))
        return [out]

    def _command(self, name: str, request: Request, now: float) -> Reply:
        program = self.program
        if name == "FRC_Initialize":
            refusal = PROGRAM_EXISTS if program is not Program.STOPPED else self.program_refusal()
            if refusal is not None:
                return {"ErrorID": refusal, "GroupMask": 1}
            self.program, self.expected = Program.RUNNING, FIRST_NUMBER
            self._run(now)
            return {"GroupMask": 1}
        if name == "FRC_Abort":
            if program is Program.ABANDONED or (program is Program.STOPPED and self.needs_program):
                return {"ErrorID": RMIT_COMMAND_FAIL}
            self.end_program(now)
            return {}
        if name == "FRC_Pause":
            if not self.program_runs:
                return {"ErrorID": RMIT_NOT_RUNNING}
            if program is Program.RUNNING:
                self.program = Program.PAUSED
                ins = self.running
                if ins is not None and math.isfinite(ins.ends):
                    ins.left, ins.ends = max(ins.ends - now, 0.0), math.inf
                self.on_pause(now)
            return {}
        if name == "FRC_Continue":
            if program is not Program.PAUSED:
                return {"ErrorID": RMIT_NOT_PAUSED}
            self.program = Program.RUNNING
            ins = self.running
            if ins is not None and ins.left is not None:
                ins.ends, ins.left = now + ins.left, None
            self.on_resume(now)
            self._run(now)
            return {}
        if name == "FRC_Reset":
            self.hold = False
            self.on_reset()
            return {}
        return self.answer(name, request)

    def _instruction(self, request: Request, now: float, given: list[Reply] | None) -> list[Reply]:
        name: str = request["Instruction"]
        if name not in INSTRUCTIONS:
            return given or [dict(UNKNOWN)]
        number = request.get("SequenceID")
        valid = isinstance(number, int) and not isinstance(number, bool) and number >= 0
        ins = Instruction(name, number if isinstance(number, int) and valid else 0, request, now)
        if (self.needs_program and not self.program_runs) or self.program is Program.ABANDONED:
            return [ins.reply(RMIT_NOT_RUNNING)]
        if self.hold:
            return [ins.reply(RMIT_HOLD)]
        if self.check_sequence and number != self.expected:
            self.hold = True
            return [ins.reply(RMIT_INVALID_SEQUENCE)]
        self.expected = next_number(ins.seq if valid else self.expected)
        if given is not None:
            return given
        error = self.refusal(ins)
        if error is not None:
            return [ins.reply(error)]
        self._queue.append(ins)
        self._run(now)
        return []

    # --- instructions, one after another --------------------------------------------------------

    def _begin(self, ins: Instruction, at: float) -> None:
        at = max(at, ins.taken)
        self.running = ins
        d = self.duration(ins, at)
        ins.ends = at + (d if d > 0 else 0.0)

    def _finish(self, ins: Instruction, at: float) -> None:
        self.running = None
        self._done.append(ins.reply())
        self.on_complete(ins, at)

    def _run(self, now: float) -> None:
        """Runs the instructions up to `now`: each completes at its end, and the next begins then
        (or now, when none ran)."""
        at = now
        while self.program is not Program.PAUSED:
            if self.running is None:
                if not self._queue:
                    return
                self._begin(self._queue.popleft(), at)
            ins = self.running
            assert ins is not None
            if ins.ends > now:
                return
            at = ins.ends
            self._finish(ins, at)

    def due(self, now: float) -> list[Reply]:
        """The replies of the instructions complete by `now`, in order."""
        self._run(now)
        done, self._done = self._done, []
        return done

    def complete(self, now: float, count: int | None = None) -> None:
        """Completes the first `count` instructions taken (all when None) at `now`, whatever their
        duration; their replies come with the next `due`."""
        left = self.pending() if count is None else count
        while left > 0 and (self.running is not None or self._queue):
            if self.running is None:
                self._begin(self._queue.popleft(), now)
            assert self.running is not None
            self._finish(self.running, now)
            left -= 1
        self._run(now)

    def next_due(self) -> float | None:
        """When the next reply is due (-inf: at once), or None."""
        if self._done:
            return -math.inf
        ins = self.running
        if ins is None or self.program is Program.PAUSED or math.isinf(ins.ends):
            return None
        return ins.ends

    def pending(self) -> int:
        """How many instructions are taken and not complete."""
        return len(self._queue) + (self.running is not None)

    def _drop(self, now: float | None) -> None:
        had = self.pending()
        self.running = None
        self._queue.clear()
        if had and now is not None:
            self.on_halt(now)
