"""The fake controller's RMI answers: the controller model of velmora.sim (rmi_model.RmiModel:
commands at once, instructions on completion one after another, SequenceIDs from 1 after each
accepted FRC_Initialize, RMIT-029 and HOLD out of turn, a second FRC_Initialize refused, FRC_Abort
dropping what is not complete) with fixed answers to the reads and durations a test chooses. The
fake controller of fake_rmi.py feeds it every request line of a session and sends what it answers.

Unlike a controller, it takes instructions while no RMI program runs, and FRC_Abort ends them then
(most tests send no FRC_Initialize).
"""

from velmora.sim.rmi_model import RmiModel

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


class RmiController(RmiModel):
    """One controller's RMI state across its sessions.

    `durations` maps an instruction's wire name to how long it runs (seconds; math.inf: until
    `complete` ends it); the others run `default_duration`. `check_sequence` False takes every
    SequenceID (no RMIT-029)."""

    def __init__(self, durations=None, default_duration=0.02, check_sequence=True):
        super().__init__(check_sequence=check_sequence, needs_program=False)
        self.durations = dict(durations or {})
        self.default_duration = default_duration

    def answer(self, name, request):
        reply = auto_reply(request)
        del reply["Command"]
        return reply

    def duration(self, ins, now):
        return self.durations.get(ins.name, self.default_duration)
