"""How a FANUC controller answers RMI requests, without sockets or threads: the fake controller of
fake_rmi.py feeds it every request line of a session and sends what it answers.

As public peers that run on real controllers record it:

- a command (FRC_GetStatus, FRC_ReadDIN, FRC_Abort, ...) is answered at once;
- an instruction (a motion, FRC_WaitTime, ...) is answered when it completes: the controller
  queues the instructions it takes and runs them one after another, each for its duration;
- instructions carry "SequenceID" 1, 2, ... from the session's start and from every accepted
  FRC_Initialize; any other number is refused with RMIT-029 "Invalid sequence ID number." and RMI
  goes to HOLD, in which every instruction is answered with RMIT-024 "RMI is In HOLD State." until
  FRC_Reset (which leaves the count where it was);
- FRC_Initialize starts the RMI program; a second one while it runs is refused with RMIT-015
  "Invalid Controller State." (the "7015" an R-30iB returns), as is the first one of a session
  when an earlier session ended without FRC_Abort or FRC_Disconnect (its program still runs);
- FRC_Abort ends the program: the instructions not yet complete are dropped, never answered;
- FRC_Disconnect ends the session and the program;
- a command the controller does not know is answered {"Command": "Unknown", "ErrorID": 2556941}.

Instructions are taken whether or not the program runs (a controller would refuse them).

Times are the caller's (seconds, any monotonic clock): `take(request, now)` gives the replies due at
once, `due(now)` those whose instruction has completed by `now`, `next_due()` when the next one
will. Standard library only.
"""

RMIT_INVALID_COMMAND = 2556941      # RMIT-013 "Invalid RMI Command."
RMIT_INVALID_STATE = 2556943        # RMIT-015 "Invalid Controller State." (7015)
RMIT_HOLD = 2556952                 # RMIT-024 "RMI is In HOLD State."
RMIT_INVALID_SEQUENCE = 2556957     # RMIT-029 "Invalid sequence ID number."

COMMANDS = frozenset({
    "FRC_Initialize", "FRC_Abort", "FRC_Pause", "FRC_Continue", "FRC_ReadError", "FRC_SetUFrameUTool",
    "FRC_GetStatus", "FRC_ReadUFrameData", "FRC_WriteUFrameData", "FRC_ReadUToolData", "FRC_WriteUToolData",
    "FRC_ReadDIN", "FRC_WriteDOUT", "FRC_ReadCartesianPosition", "FRC_ReadJointAngles", "FRC_SetOverRide",
    "FRC_GetUFrameUTool", "FRC_ReadPositionRegister", "FRC_WritePositionRegister", "FRC_Reset",
    "FRC_ReadTCPSpeed",
})

COMMAND_REPLIES = {
    "FRC_GetStatus": {
        "ErrorID": 0,
        "ServoReady": 1,
        "TPMode": 0,
        "RMIMotionStatus": 0,
        "ProgramStatus": 0,
        "SingleStepMode": 0,
        "NumberUTool": 10,
        "NumberUFrame": 9,
    },
    "FRC_ReadTCPSpeed": {"ErrorID": 0, "TimeTag": 77, "Speed": 12.5},
    "FRC_ReadError": {"ErrorID": 0, "Count": 1, "ErrorData": "SRVO-001"},
    "FRC_GetUFrameUTool": {"ErrorID": 0, "UFrameNumber": 1, "UToolNumber": 2},
    "FRC_ReadJointAngles": {
        "ErrorID": 0,
        "TimeTag": 77,
        "JointAngle": {"J1": 10.0, "J2": 20.0, "J3": -30.0, "J4": 0.0, "J5": -90.0, "J6": 45.0, "J7": 0.0, "J8": 0.0,
                       "J9": 0.0},
    },
    "FRC_ReadCartesianPosition": {
        "ErrorID": 0,
        "TimeTag": 77,
        "Configuration": {"UToolNumber": 1, "UFrameNumber": 0, "Front": 1, "Up": 1, "Left": 0, "Flip": 0, "Turn4": 0,
                          "Turn5": 0, "Turn6": 0},
        "Position": {"X": 1250.5, "Y": -300.25, "Z": 875.0, "W": 180.0, "P": 0.0, "R": 90.0, "Ext1": 0.0, "Ext2": 0.0,
                     "Ext3": 0.0},
    },
}


def auto_reply(request):
    """The successful reply to one decoded request, as if it were answered at once."""
    if "Communication" in request:
        name = request["Communication"]
        if name == "FRC_Connect":
            return {"Communication": name, "ErrorID": 0, "PortNumber": 16002, "MajorVersion": 7, "MinorVersion": 3}
        return {"Communication": name, "ErrorID": 0}
    if "Instruction" in request:
        return {"Instruction": request["Instruction"], "ErrorID": 0, "SequenceID": request.get("SequenceID", 0)}
    name = request.get("Command")
    reply = {"Command": name}
    if name == "FRC_ReadDIN":
        reply.update({"ErrorID": 0, "PortNumber": request.get("PortNumber", 0), "PortValue": 1})
    else:
        reply.update(COMMAND_REPLIES.get(name, {"ErrorID": 0}))
    return reply


def next_number(n):
    """The SequenceID after `n`: 0 is never one, so 2^32-1 is followed by 1."""
    return 1 if n >= 0xFFFFFFFF else n + 1


class RmiController:
    """One controller's RMI state across its sessions.

    `durations` maps an instruction's wire name to how long it runs (seconds; math.inf: until
    `complete` ends it); the others run `default_duration`. `check_sequence` False takes every SequenceID (no RMIT-029)."""

    def __init__(self, durations=None, default_duration=0.02, check_sequence=True):
        self.durations = dict(durations or {})
        self.default_duration = default_duration
        self.check_sequence = check_sequence
        self.program_runs = False  # an FRC_Initialize was accepted, and no FRC_Abort or FRC_Disconnect since
        self.hold = False
        self.expected = 1  # the SequenceID the next instruction must carry
        self._queued = []  # [completion time, reply] of the instructions taken, in the order they run
        self._completed = []  # replies of the instructions `complete` ended, not yet sent
        self._free_at = 0.0  # when the last queued instruction completes

    def start_session(self):
        """A new session (the runner connection): its instructions count from 1; a program an
        earlier session left running still runs."""
        self.hold = False
        self.expected = 1
        self._queued = []

    def end_session(self):
        """The session's connection closed: its queued instructions are never answered."""
        self._queued = []

    def take(self, request, now, reply=None):
        """The replies to `request` (a decoded line) due at once. `reply` (one reply, or a list of
        them) replaces the controller's own reply, sent at once; an instruction answered so still
        counts as taken."""
        if reply is not None and not isinstance(reply, list):
            reply = [reply]
        if "Instruction" in request:
            return self._instruction(request, now, reply)
        if reply is not None:
            return reply
        name = request.get("Command") or request.get("Communication")
        if "Communication" in request:
            if name == "FRC_Disconnect":
                self.program_runs = False
                self._queued = []
            return [auto_reply(request)]
        if name not in COMMANDS:
            return [{"Command": "Unknown", "ErrorID": RMIT_INVALID_COMMAND}]
        if name == "FRC_Initialize":
            if self.program_runs:
                return [{"Command": name, "ErrorID": RMIT_INVALID_STATE, "GroupMask": 1}]
            self.program_runs = True
            self.expected = 1
        elif name == "FRC_Abort":
            self.program_runs = False
            self._queued = []
        elif name == "FRC_Reset":
            self.hold = False
        return [auto_reply(request)]

    def _instruction(self, request, now, reply):
        name, number = request["Instruction"], request.get("SequenceID")
        if self.hold:
            return [{"Instruction": name, "ErrorID": RMIT_HOLD, "SequenceID": number}]
        if self.check_sequence and number != self.expected:
            self.hold = True
            return [{"Instruction": name, "ErrorID": RMIT_INVALID_SEQUENCE, "SequenceID": number}]
        self.expected = next_number(number if isinstance(number, int) else self.expected)
        if reply is not None:
            return reply
        self._free_at = max(now, self._free_at if self._queued else now) + self.durations.get(name, self.default_duration)
        self._queued.append([self._free_at, {"Instruction": name, "ErrorID": 0, "SequenceID": number}])
        return []

    def due(self, now):
        """The replies of the instructions complete by `now`, in order."""
        done, self._completed = self._completed, []
        while self._queued and self._queued[0][0] <= now:
            done.append(self._queued.pop(0)[1])
        return done

    def complete(self, count=None):
        """Completes the first `count` instructions taken (all when None) now, whatever their
        duration (math.inf: until completed so)."""
        count = len(self._queued) if count is None else count
        self._completed += [reply for _, reply in self._queued[:count]]
        del self._queued[:count]

    def next_due(self):
        """When the next reply is due, or None."""
        if self._completed:
            return float("-inf")
        return self._queued[0][0] if self._queued else None

    def pending(self):
        """How many instructions are taken and not complete."""
        return len(self._queued)
