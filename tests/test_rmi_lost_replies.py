"""A reply that never comes, or comes garbled, costs the one request it answers: the controller
answers commands at once and in order and completes instructions in order, so the reply to a later
request shows that the earlier one's is lost, and the later requests each get their own reply. A
command unanswered timeout_secs after its send makes the driver ask with a command of another name
(the probe), whose reply retires it: a loop polling one request loses only the poll whose reply was
lost. An FRC_Initialize or FRC_Abort whose reply never comes ends the instructions it held back and
holds no later one; after such an FRC_Initialize no instruction goes out until one is accepted.
Requests go out in the order sent, but that commands pass the instructions held back."""

import math
import re

import pytest

from fake_rmi import line
from fake_util import logged
from rmi_controller import COMMAND_REPLIES
from stalls import stall_retried
from test_sim import sim  # noqa: F401  (fixture)
from velmora import JointFormat, JointTemplate, rmi
from velmora._velmora_core import _internal

# A test that fails after a stall of the host (a heartbeat then finds a quiet link) runs again: those
# marked @stall_retried.
pytest_plugins = ["stall_retry"]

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
@stall_retried  # a stall past timeout_secs adds the probe's line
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
    # The program's FRC_GetStatus, or the driver's probe after the time-out, whose reply retires the
    # lost one: a late reply of it would not reach the retry.
    commands = [ln.get("Command") or ln.get("SequenceID") for ln in fake.lines()]
    assert commands == [name, "FRC_GetStatus", name, 1]
    warnings = [ln.split(" WARN ")[1] for ln in logged(capfd).splitlines() if " WARN " in ln]
    assert warnings == ([f"velmora::rmi::driver: RMI reply not received in time, taken as lost request={name}",
                         "velmora::rmi::driver: RMI reply not received in time, probing with a command of another "
                         f"name request={name} probe=FRC_GetStatus"] if seen_by == "time-out" else [])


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


# --- a loop that polls one request --------------------------------------------------------------

POLL_WAIT = 0.5  # timeout_secs, and how long each poll waits for its reply, as velmora.Controller does
STATUS_LINE = b'{"Command":"FRC_GetStatus"}'
DIN_LINE = b'{"Command":"FRC_ReadDIN","PortNumber":7}'
FRAME_TOOL_LINE = b'{"Command":"FRC_GetUFrameUTool"}'


def status_reply(mark):
    return {"Command": "FRC_GetStatus", **COMMAND_REPLIES["FRC_GetStatus"], "NumberUTool": mark}


def marked(name):
    """Fake `replies`: the n-th request of `name` (from 1) is answered with n in its reply
    (FRC_GetStatus's NumberUTool, FRC_ReadDIN's PortValue), so that each poll shows whose reply it got."""
    count = 0

    def reply(request):
        nonlocal count
        count += 1
        if name == "FRC_GetStatus":
            return status_reply(count)
        return {"Command": "FRC_ReadDIN", "ErrorID": 0, "PortNumber": request["PortNumber"], "PortValue": count}

    return {name: reply}


def mark_of(reply):
    return reply.number_utool if isinstance(reply, rmi.FrcGetStatusResponse) else reply.port_value


# The poll, the wire name and line of its request, and the line of the probe the driver sends under
# another name.
POLLS = {
    "GetStatus": (rmi.FrcGetStatus, "FRC_GetStatus", STATUS_LINE, FRAME_TOOL_LINE),
    "ReadDIN": (lambda: rmi.FrcReadDIN(7), "FRC_ReadDIN", DIN_LINE, STATUS_LINE),
}


@stall_retried
# A program polls one request, each poll waiting timeout_secs, and three replies are lost on the way.
# The poll that lost its reply fails (its time-out, or the lost reply's error from the probe's reply
# come just before); the driver asks with a command of another name, and the
# very next poll gets its own reply (before, each later poll got the reply of the one before it:
# every one timed out, for as long as the loop ran). With a heartbeat shorter than timeout_secs, the
# heartbeat goes out under that other name and retires the lost poll before its wait ends; one
# longer never comes into play (the probe's reply is a sign of life).
@pytest.mark.parametrize("heartbeat", [None, 2 * POLL_WAIT, POLL_WAIT / 2], ids=["no-heartbeat", "heartbeat-longer",
                                                                               "heartbeat-shorter"])
@pytest.mark.parametrize("poll", POLLS)
def test_a_lost_reply_in_a_polling_loop_costs_that_poll_alone(rmi_connect, fake_rmi, poll, heartbeat):
    make, name, request_line, probe_line = POLLS[poll]
    shorter = heartbeat is not None and heartbeat < POLL_WAIT
    driver, fake = rmi_connect(fake_rmi(replies=marked(name)), timeout_secs=2 * POLL_WAIT if shorter else POLL_WAIT,
                               heartbeat_secs=heartbeat)
    lost = {2, 5, 8}
    handles, got = [], []
    for n in range(1, 11):
        if n in lost:
            fake.lose[name] = 1
        handles.append(driver.send(make()))
        try:
            got.append(mark_of(handles[-1].wait_timeout(2 * POLL_WAIT if shorter else POLL_WAIT)))
        except rmi.OperationTimeoutError:
            got.append("failed")
        except rmi.ProtocolError as e:
            # The probe goes out timeout_secs after the send, before the wait ends: its reply may
            # retire the poll first. The heartbeat's always does.
            assert str(e) == LOST_COMMAND
            got.append("failed")
    assert got == ["failed" if n in lost else n for n in range(1, 11)]
    for n in lost:  # retired by the reply to the driver's own read
        with pytest.raises(rmi.ProtocolError, match=f"^{LOST_COMMAND}$"):
            handles[n - 1].wait_timeout(WAIT)
    expected = []
    for n in range(1, 11):
        expected += [request_line, probe_line] if n in lost else [request_line]
    assert fake.raw_lines() == expected
    stats = _internal.rmi_runner_stats(driver)
    assert (stats["probes"], stats["own_replies"]) == (0 if shorter else 3, 3)


@stall_retried
# The simulator drops one reply in each of three rounds of a polling loop: the poll whose reply it
# dropped fails, and the next ones are answered (before, every poll after the first drop timed out).
@pytest.mark.parametrize("poll", POLLS)
def test_a_dropped_reply_on_the_simulator_costs_one_poll(sim, poll):
    make, _name, _line, _probe = POLLS[poll]
    s = sim()
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(s.address, timeout_secs=POLL_WAIT))
    driver.connect()
    try:
        got = []
        for _ in range(3):
            s.drop_replies("rmi", 1)
            for _ in range(3):
                try:
                    r = driver.send(make()).wait_timeout(POLL_WAIT)
                    got.append(r.port_number if isinstance(r, rmi.FrcReadDINResponse) else type(r).__name__)
                except (rmi.OperationTimeoutError, rmi.ProtocolError):
                    got.append("failed")
        answered = 7 if poll == "ReadDIN" else "FrcGetStatusResponse"
        assert got == ["failed", answered, answered] * 3
        assert _internal.rmi_runner_stats(driver)["probes"] == 3
    finally:
        driver.disconnect()


@stall_retried  # a stall past timeout_secs adds the probe's line
@pytest.mark.parametrize("first, second, late, first_outcome, second_outcome", [
    # The poll's reply comes after the probe went out (and after its own wait ended): it still goes to
    # that poll, and the next poll gets its own.
    (rmi.FrcGetStatus, rmi.FrcGetStatus, status_reply(1), 1, 2),
    # FRC_Initialize unanswered timeout_secs is taken as lost at once, but its late reply (a refusal
    # here) goes to nobody: the retry gets its own.
    (rmi.FrcInitialize, rmi.FrcInitialize, {"Command": "FRC_Initialize", "ErrorID": 7015, "GroupMask": 1},
     lost_text("FRC_Initialize"), 2),
], ids=["GetStatus", "Initialize"])
def test_a_late_reply_is_not_handed_to_a_later_request(rmi_connect, first, second, late, first_outcome,
                                                       second_outcome):
    driver, fake = rmi_connect(timeout_secs=POLL_WAIT)
    fake.responder = None  # the test answers, in order
    one = driver.send(first())
    with pytest.raises((rmi.OperationTimeoutError, rmi.ProtocolError)):
        one.wait_timeout(POLL_WAIT)
    assert fake.wait_lines(2), "the probe went out"
    two = driver.send(second())
    assert fake.wait_lines(3)
    assert [ln.get("Command") for ln in fake.lines()] == [late["Command"], "FRC_GetStatus" if late["Command"] !=
                                                          "FRC_GetStatus" else "FRC_GetUFrameUTool", late["Command"]]
    probe_reply = {"Command": fake.lines()[1]["Command"],
                   **COMMAND_REPLIES.get(fake.lines()[1]["Command"], {})}
    marked_second = status_reply(2) if late["Command"] == "FRC_GetStatus" else {
        "Command": "FRC_Initialize", "ErrorID": 0, "GroupMask": 2}
    for reply in (late, probe_reply, marked_second):
        fake.send_line(reply)
    r = two.wait_timeout(WAIT)
    assert (r.number_utool if isinstance(r, rmi.FrcGetStatusResponse) else r.group_mask) == second_outcome
    try:
        r = one.wait_timeout(0)
        assert r.number_utool == first_outcome
    except rmi.ProtocolError as e:
        assert str(e) == first_outcome
    assert _internal.rmi_runner_stats(driver)["own_replies"] == (2 if late["Command"] == "FRC_Initialize" else 1)


@stall_retried
# A controller gone silent: the driver asks once, and not again for the commands sent after that
# until a reply has come (no flood); once they come, each request gets its own. With a heartbeat
# out unanswered the link may be dead, and the heartbeat's own rule decides: no probe.
@pytest.mark.parametrize("heartbeat", [None, 0.4])
def test_one_probe_per_silence(rmi_connect, heartbeat):
    driver, fake = rmi_connect(timeout_secs=0.6, heartbeat_secs=heartbeat)
    fake.responder = None
    if heartbeat is not None:
        status = driver.send(rmi.FrcGetStatus())
        with pytest.raises(rmi.NetworkError):
            status.wait_timeout(WAIT)
        # The heartbeat's read, under another name than the FRC_GetStatus waiting; no probe.
        assert fake.raw_lines() == [STATUS_LINE, FRAME_TOOL_LINE]
        assert _internal.rmi_runner_stats(driver)["probes"] == 0
        return
    polls = []
    for _ in range(4):
        polls.append(driver.send(rmi.FrcGetStatus()))
        with pytest.raises(rmi.OperationTimeoutError):
            polls[-1].wait_timeout(0.6)
    assert not fake.wait_lines(6, 0.6)
    assert fake.raw_lines() == [STATUS_LINE, FRAME_TOOL_LINE] + [STATUS_LINE] * 3
    # The controller answers them all at once (read together: none is overdue any more after them).
    fake.send(b"".join(line(r) for r in (status_reply(1), {"Command": "FRC_GetUFrameUTool",
                                                           **COMMAND_REPLIES["FRC_GetUFrameUTool"]},
                                         status_reply(2), status_reply(3), status_reply(4))))
    assert [p.wait_timeout(WAIT).number_utool for p in polls] == [1, 2, 3, 4]
    assert _internal.rmi_runner_stats(driver)["probes"] == 1


NUMBER_UNKNOWN = ("Instruction not sent: the reply to FRC_Initialize was lost, so the SequenceID the controller "
                  "expects next is not known: send FRC_Abort, then FRC_Initialize")


@stall_retried  # a stall past timeout_secs adds the probe's line
def test_after_a_lost_initialize_reply_no_instruction_goes_out_until_one_is_accepted(rmi_connect, fake_rmi):
    """The controller takes an FRC_Initialize (its program starts anew and expects SequenceID 1) but
    its reply is lost. Instructions then fail unsent, also after a retry the running program refuses,
    until FRC_Abort and FRC_Initialize are answered: the next one goes out numbered 1 (before, it went
    out numbered on, and the controller answered RMIT-029 and then held every instruction)."""
    driver, fake = rmi_connect(fake_rmi(default_duration=0.0), timeout_secs=POLL_WAIT)

    def answered(request):
        return driver.send(request).wait_timeout(WAIT)

    answered(rmi.FrcInitialize())
    assert answered(rmi.FrcWaitTime(0.0)).sequence_id == 1
    answered(rmi.FrcAbort())
    fake.lose["FRC_Initialize"] = 1
    with pytest.raises(rmi.ProtocolError, match=f"^{re.escape(lost_text('FRC_Initialize'))}$"):
        driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)
    assert fake.wait_for(lambda: fake.controller.program_runs and fake.controller.expected == 1)
    refused = [driver.send(rmi.FrcWaitTime(0.0))]
    with pytest.raises(rmi.CommandError, match=r"^Fanuc returned error#: Program already exists \(7015\)$"):
        answered(rmi.FrcInitialize())  # the program runs: the retry is refused, the number still unknown
    refused.append(driver.send(rmi.FrcWaitTime(0.0)))
    for h in refused:
        with pytest.raises(rmi.InvalidOperationError, match=f"^{re.escape(NUMBER_UNKNOWN)}$"):
            h.wait_timeout(WAIT)
    answered(rmi.FrcAbort())
    answered(rmi.FrcInitialize())
    assert answered(rmi.FrcWaitTime(0.0)).sequence_id == 1
    names = [ln.get("Command") or (ln["Instruction"], ln["SequenceID"]) for ln in fake.lines()]
    assert names == ["FRC_Initialize", ("FRC_WaitTime", 1), "FRC_Abort", "FRC_Initialize", "FRC_GetStatus",
                     "FRC_Initialize", "FRC_Abort", "FRC_Initialize", ("FRC_WaitTime", 1)]


def lose_nth(counts):
    """Fake `replies`: for each name, the n-th requests of it (from 1) listed get no reply; the
    FRC_GetStatus polls are marked as `marked` marks them (the driver's own reads of that name
    count too)."""
    seen = {name: 0 for name in counts}
    status = marked("FRC_GetStatus")["FRC_GetStatus"]

    def reply_to(name):
        def reply(request):
            seen[name] += 1
            answer = status(request) if name == "FRC_GetStatus" else None
            return [] if seen[name] in counts[name] else answer

        return reply

    return {name: reply_to(name) for name in counts}


@stall_retried
# A polling loop whose losses hit the driver's own reads too: the probe's own reply lost (the next
# poll takes the lost poll's reply and fails, and the second probe, under a third name, retires it
# with the first probe), or a heartbeat due with the probe. Each loss costs a bounded number of
# polls, and the loop heals: the polls after them each get their own reply.
@pytest.mark.parametrize("losses, heartbeat, outcome", [
    ({"FRC_GetStatus": {2}, "FRC_GetUFrameUTool": {1}}, None, [1, "failed", "failed", 4, 5, 6]),
    ({"FRC_GetStatus": {2}}, POLL_WAIT, [1, "failed", 3, 4, 5, 6]),
], ids=["the-probe's-reply-lost", "heartbeat-with-the-probe"])
def test_a_polling_loop_heals_when_the_driver_s_own_reads_meet_losses(rmi_connect, fake_rmi, losses, heartbeat,
                                                                      outcome):
    driver, fake = rmi_connect(fake_rmi(replies=lose_nth(losses)), timeout_secs=POLL_WAIT, heartbeat_secs=heartbeat)
    got = []
    for _ in range(6):
        try:
            got.append(driver.send(rmi.FrcGetStatus()).wait_timeout(POLL_WAIT).number_utool)
        except (rmi.OperationTimeoutError, rmi.ProtocolError):
            got.append("failed")
    assert got == outcome
    own = [ln["Command"] for ln in fake.lines() if ln["Command"] != "FRC_GetStatus"]
    assert set(own) <= {"FRC_GetUFrameUTool", "FRC_ReadCartesianPosition"} and own, "reads of other names"
    assert driver.is_connected()


@stall_retried  # a stall past timeout_secs adds the probe's line
def test_a_lost_abort_then_an_initialize_numbers_the_next_instruction_1(rmi_connect, fake_rmi):
    """FRC_Abort's reply never comes (taken as lost after timeout_secs, its outcome unknown); the
    program initializes again at once: the FRC_Initialize accepted tells the number, and the next
    instruction goes out numbered 1."""
    driver, fake = rmi_connect(fake_rmi(default_duration=0.0), timeout_secs=POLL_WAIT)
    driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)
    assert driver.send(wait_time(0.0)).wait_timeout(WAIT).sequence_id == 1
    fake.lose["FRC_Abort"] = 1  # the controller aborts the program; its reply is lost
    with pytest.raises(rmi.ProtocolError, match=f"^{re.escape(lost_text('FRC_Abort'))}$"):
        driver.send(rmi.FrcAbort()).wait_timeout(WAIT)
    driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)
    assert [driver.send(wait_time(0.0)).wait_timeout(WAIT).sequence_id for _ in range(2)] == [1, 2]
    assert [ln.get("Command") or ln["SequenceID"] for ln in fake.lines()] == [
        "FRC_Initialize", 1, "FRC_Abort", "FRC_GetStatus", "FRC_Initialize", 1, 2]
