"""A reply that never comes, or comes garbled, costs the one request it answers: the controller
answers commands at once and in order and completes instructions in order, so the reply to a later
request shows that the earlier one's is lost, and the later requests each get their own reply. An
FRC_Initialize or FRC_Abort whose reply never comes ends the instructions it held back and holds
no later one. Requests go out in the order sent, but that commands pass the instructions held back."""

import math
import re

import pytest

from fake_rmi import line
from fake_util import logged
from velmora import JointFormat, JointTemplate, rmi
from velmora._velmora_core import _internal

WAIT = 5.0
SHORT = 0.3  # a wait for a reply that never comes
LOST_COMMAND = ("Reply lost: the controller answered a command sent after this one, and it answers commands in "
                "order")
LOST_INSTRUCTION = ("Reply lost: the controller completed an instruction sent after this one, and it runs them in "
                    "order")


def lost_text(name):
    return (f"Reply lost: the controller did not answer {name} within timeout_secs, and it answers a command at "
            "once")


def held_text(name):
    return (f"Instruction not sent: {name} was never answered, so the SequenceID the controller expects next is "
            "not known")


def spoil_nth(name, n, spoiled):
    """A `replies` entry for the fake: its n-th request of `name` (from 1) is answered with
    `spoiled` (bytes as they are; [] for no reply), the others as the controller answers them."""
    count = 0

    def reply(request):
        nonlocal count
        count += 1
        return spoiled if count == n else None

    return {name: reply}


def outcome(handle):
    """The port read, the reply's class name, or the error's class name and text."""
    try:
        r = handle.wait_timeout(0)
    except rmi.RmiError as e:
        return type(e).__name__, str(e)
    return r.port_number if isinstance(r, rmi.FrcReadDINResponse) else type(r).__name__


def warnings_in(text):
    return [ln.split(" WARN ")[1] for ln in text.splitlines() if " WARN " in ln]


STATUS = "FrcGetStatusResponse"
GARBLED = b"\x00\x01 garbled in transit\r\n"


def reader_error(text):
    try:
        _internal.rmi_read_response(text)
    except RuntimeError as e:
        return str(e)
    raise AssertionError(f"{text!r} was read")


JSON_ERROR = ("ProtocolError", reader_error(GARBLED[:-2].decode()))
CUT = '{"Command":"FRC_ReadDIN","ErrorID":0,"PortNu'
TAKEN = ("velmora::rmi::driver: RMI reply names no request, taken as the oldest command's request={} "
         'error="' + JSON_ERROR[1] + '" response="\\0\\u{{1}} garbled in transit"')


# One request at a time, each waited on a short while, as a program polls: the spoiled reply's
# request ends, and the next ones each get their own reply. A dropped reply is seen lost when the
# next reply comes; a garbled line that names no request is taken as the oldest command's reply.
@pytest.mark.parametrize("requests, spoiled, expected, warning", [
    ([rmi.FrcReadDIN(p) for p in range(1, 7)], spoil_nth("FRC_ReadDIN", 3, []),
     [1, 2, ("ProtocolError", LOST_COMMAND), 4, 5, 6], None),
    ([rmi.FrcReadDIN(p) for p in range(1, 7)], spoil_nth("FRC_ReadDIN", 3, GARBLED), [1, 2, JSON_ERROR, 4, 5, 6],
     TAKEN.format("FRC_ReadDIN")),
    ([rmi.FrcGetStatus() for _ in range(4)], spoil_nth("FRC_GetStatus", 2, GARBLED),
     [STATUS, JSON_ERROR, STATUS, STATUS], TAKEN.format("FRC_GetStatus")),
    # A dropped reply before a command of another name: that one's reply shows it lost.
    ([rmi.FrcGetStatus(), rmi.FrcReadDIN(5), rmi.FrcGetStatus()], spoil_nth("FRC_GetStatus", 1, []),
     [("ProtocolError", LOST_COMMAND), 5, STATUS], None),
    # Still named, but cut: the request it names ends with the reader's error.
    ([rmi.FrcReadDIN(p) for p in range(1, 4)], spoil_nth("FRC_ReadDIN", 2, CUT.encode() + b"\r\n"),
     [1, ("ProtocolError", reader_error(CUT)), 3], None),
], ids=["ReadDIN-dropped", "ReadDIN-garbled", "GetStatus-garbled", "GetStatus-dropped", "ReadDIN-cut"])
def test_a_spoiled_reply_costs_one_request(rmi_connect, fake_rmi, capfd, requests, spoiled, expected, warning):
    driver, fake = rmi_connect(fake_rmi(replies=spoiled))
    logged(capfd)
    handles = []
    for request in requests:
        handles.append(driver.send(request))
        try:
            handles[-1].wait_timeout(SHORT)
        except rmi.RmiError:
            pass
    assert [outcome(h) for h in handles] == expected
    assert warnings_in(logged(capfd)) == ([warning] if warning else [])
    assert len(fake.raw_lines()) == len(requests)


def din_reply(port, **extra):
    return {"Command": "FRC_ReadDIN", "ErrorID": 0, "PortNumber": port, "PortValue": 1, **extra}


FRAME = {"X": 1.0, "Y": 2.0, "Z": 3.0, "W": 0.0, "P": 0.0, "R": 0.0}
CONFIG = {"UToolNumber": 1, "UFrameNumber": 0, "Front": 1, "Up": 1, "Left": 0, "Flip": 0, "Turn4": 0, "Turn5": 0,
          "Turn6": 0}
POSITION = {**FRAME, "Ext1": 0.0, "Ext2": 0.0, "Ext3": 0.0}
CARTESIAN = {"Command": "FRC_ReadCartesianPosition", "ErrorID": 0, "TimeTag": 1, "Configuration": CONFIG,
             "Position": POSITION}


# Two requests of one name out together; the controller answers only the second, whose reply echoes
# what identifies it: the second gets it, and the first, answered before it by a controller, has
# lost its reply. A reply that echoes what no waiting request carries answers none; a refusal echoes
# nothing and goes to the oldest.
@pytest.mark.parametrize("first, second, reply, outcomes", [
    (rmi.FrcReadDIN(1), rmi.FrcReadDIN(2), din_reply(2), ["lost", "FrcReadDINResponse"]),
    (rmi.FrcReadPositionRegister(5), rmi.FrcReadPositionRegister(40000),
     {"Command": "FRC_ReadPositionRegister", "ErrorID": 0, "RegisterNumber": 40000 - 65536, "Configuration": CONFIG,
      "Position": POSITION}, ["lost", "FrcReadPositionRegisterResponse"]),
    (rmi.FrcReadUToolData(1), rmi.FrcReadUToolData(2),
     {"Command": "FRC_ReadUToolData", "ErrorID": 0, "ToolNumber": 2, "Group": 1, "Frame": FRAME},
     ["lost", "FrcReadUToolDataResponse"]),
    (rmi.FrcReadUFrameData(-3), rmi.FrcReadUFrameData(4),
     {"Command": "FRC_ReadUFrameData", "ErrorID": 0, "FrameNumber": 4, "Frame": FRAME},
     ["lost", "FrcReadUFrameDataResponse"]),
    (rmi.FrcReadCartesianPosition(1), rmi.FrcReadCartesianPosition(2), {**CARTESIAN, "Group": 2},
     ["lost", "FrcReadCartesianPositionResponse"]),
    # A reply without the group fits either: the oldest.
    (rmi.FrcReadCartesianPosition(1), rmi.FrcReadCartesianPosition(2), CARTESIAN,
     ["FrcReadCartesianPositionResponse", "waits"]),
    (rmi.FrcReadDIN(1), rmi.FrcReadDIN(2), din_reply(3), ["waits", "waits"]),
    (rmi.FrcReadDIN(1), rmi.FrcReadDIN(2), {"Command": "FRC_ReadDIN", "ErrorID": 2556950},
     ["Fanuc returned error#: Invalid Text String. (2556950)", "waits"]),
], ids=["port", "register", "tool", "frame", "group", "no-group", "no-such-port", "refusal"])
def test_a_reply_goes_to_the_request_it_echoes(rmi_connect, capfd, first, second, reply, outcomes):
    driver, fake = rmi_connect()
    fake.responder = None
    handles = [driver.send(first), driver.send(second)]
    assert fake.wait_lines(2)
    fake.send_line(reply)
    # A reply nobody waits for, logged once the one before it has been taken.
    fake.send_line(wait_time_reply(99))
    # An instruction answered after both: once its reply is taken, so are the two lines before it
    # (reading what was logged while the runner may still log would lose a line to the capture).
    probe = driver.send(wait_time())
    assert fake.wait_lines(3)
    fake.send_line(wait_time_reply(1))
    probe.wait_timeout(WAIT)
    seen = logged(capfd)
    assert '\\"SequenceID\\":99' in seen, seen
    got = []
    for h in handles:
        try:
            got.append(type(h.wait_timeout(0)).__name__)
        except rmi.ProtocolError as e:
            assert str(e) == LOST_COMMAND
            got.append("lost")
        except rmi.CommandError as e:
            got.append(str(e))
        except rmi.OperationTimeoutError:
            got.append("waits")
    assert got == outcomes


def wait_time(seconds=0.5):
    return rmi.FrcWaitTime(seconds)


def wait_time_reply(number, error=0):
    return {"Instruction": "FRC_WaitTime", "ErrorID": error, "SequenceID": number}


def test_an_instruction_completed_ends_those_before_it_that_wait(rmi_connect):
    """A completion shows every instruction written before it complete: one still waiting has lost
    its reply, and frees its place in buffer_cnt at once. A refusal (answered at once) ends nothing."""
    driver, fake = rmi_connect(buffer_cnt=2)
    fake.responder = None
    handles = [driver.send(wait_time()) for _ in range(4)]
    assert fake.wait_lines(2) and not fake.wait_lines(3, SHORT)
    fake.send_line(wait_time_reply(2, error=2556952))  # RMIT-024: refused, while 1 may still run
    with pytest.raises(rmi.CommandError, match=r"RMI is In HOLD State\. \(2556952\)$"):
        handles[1].wait_timeout(WAIT)
    assert fake.wait_lines(3)
    assert not handles[0].is_set()
    fake.send_line(wait_time_reply(3))  # 1's completion never came
    assert handles[2].wait_timeout(WAIT).sequence_id == 3
    with pytest.raises(rmi.ProtocolError, match=f"^{LOST_INSTRUCTION}$"):
        handles[0].wait_timeout(0)
    assert fake.wait_lines(4)
    fake.send_line(wait_time_reply(4))
    assert handles[3].wait_timeout(WAIT).sequence_id == 4
    assert [ln["SequenceID"] for ln in fake.lines()] == [1, 2, 3, 4]


def never_first(name):
    """Fake `replies`: the controller never takes the first request of `name` (as if its line were
    lost), and answers the others itself."""
    return spoil_nth(name, 1, [])


# An FRC_Initialize or FRC_Abort unanswered holds the instructions back. When its reply is lost
# (not come within timeout_secs, or a later command answered first), the instructions it held
# never go out, and a retry gets its own reply: after an FRC_Initialize accepted, numbered from 1.
@pytest.mark.parametrize("gate", ["FrcInitialize", "FrcAbort"])
@pytest.mark.parametrize("seen_by", ["time-out", "a later reply"])
def test_a_lost_initialize_or_abort_holds_no_instruction(rmi_connect, fake_rmi, capfd, gate, seen_by):
    name = "FRC_" + gate[3:]
    driver, fake = rmi_connect(fake_rmi(replies=never_first(name)), timeout_secs=1.0)
    sent = driver.send(getattr(rmi, gate)())
    held = [driver.send(wait_time(0.0)) for _ in range(2)]
    assert fake.wait_lines(1)
    if seen_by == "a later reply":
        assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)) is rmi.FrcGetStatusResponse
        text = LOST_COMMAND
    else:
        text = lost_text(name)
    with pytest.raises(rmi.ProtocolError, match=f"^{re.escape(text)}$"):
        sent.wait_timeout(WAIT)
    for h in held:
        with pytest.raises(rmi.ProtocolError, match=f"^{re.escape(held_text(name))}$"):
            h.wait_timeout(0.5)
    assert type(driver.send(getattr(rmi, gate)()).wait_timeout(WAIT)).__name__ == gate + "Response"
    assert driver.send(wait_time(0.0)).wait_timeout(WAIT).sequence_id == (1 if gate == "FrcInitialize" else 1)
    commands = [ln.get("Command") or ln.get("SequenceID") for ln in fake.lines()]
    assert commands == [name] + (["FRC_GetStatus"] if seen_by == "a later reply" else []) + [name, 1]
    warnings = [ln.split(" WARN ")[1] for ln in logged(capfd).splitlines() if " WARN " in ln]
    assert warnings == ([f"velmora::rmi::driver: RMI reply not received in time, taken as lost request={name}"]
                        if seen_by == "time-out" else [])


MOVE = rmi.FrcJointMotionJRep(rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 0, 0, 0, 0, -90, 0),
                              rmi.SpeedType.TimeSec, 1, rmi.TermType.FINE, 0)


def test_a_command_never_overtakes_an_instruction_free_to_go(rmi_connect, fake_rmi):
    """A motion and a status read sent back to back, as the README's session does: the motion,
    which nothing holds back, goes out first every time (the read went first in 19 of 30 runs
    before)."""
    driver, fake = rmi_connect(fake_rmi(default_duration=0.0))
    assert type(driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)) is rmi.FrcInitializeResponse
    for n in range(1, 31):
        move, status = driver.send(MOVE), driver.send(rmi.FrcGetStatus())
        assert type(status.wait_timeout(WAIT)) is rmi.FrcGetStatusResponse
        assert move.wait_timeout(WAIT).sequence_id == n
    names = [ln.get("Instruction") or ln.get("Command") for ln in fake.lines()]
    assert names == ["FRC_Initialize"] + ["FRC_JointMotionJRep", "FRC_GetStatus"] * 30


def test_identical_requests_after_a_dropped_reply_are_told_apart_by_another_between_them(rmi_connect, fake_rmi):
    """The limit: nothing tells the replies to two FRC_GetStatus apart, so after a dropped one the
    next takes the reply before its own; a command of another name between them shows the loss."""
    driver, fake = rmi_connect(fake_rmi(replies=spoil_nth("FRC_GetStatus", 1, [])))
    first = driver.send(rmi.FrcGetStatus())
    assert fake.wait_lines(1)
    assert driver.send(rmi.FrcReadDIN(3)).wait_timeout(WAIT).port_number == 3
    with pytest.raises(rmi.ProtocolError, match=f"^{LOST_COMMAND}$"):
        first.wait_timeout(0)
    assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)) is rmi.FrcGetStatusResponse
    assert math.isfinite(driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT).servo_ready)


def test_the_sessions_end_ends_the_commands_waiting_as_a_lost_connection(rmi_connect):
    """The controller answers FRC_Disconnect, not the read before it: the read ends as every request
    at the session's end does, with the lost connection, not as a lost reply."""
    driver, fake = rmi_connect()
    fake.responder = lambda request: ({"Communication": "FRC_Disconnect", "ErrorID": 0}
                                      if request.get("Communication") == "FRC_Disconnect" else None)
    status = driver.send(rmi.FrcGetStatus())
    assert fake.wait_lines(1)
    assert type(driver.disconnect().wait_timeout(0)) is rmi.FrcDisconnectResponse
    with pytest.raises(rmi.NetworkError, match="^Fanuc appears to be disconnected$"):
        status.wait_timeout(0)
