"""The RMI driver against a controller that answers as real ones do: commands at once, instructions
once they complete, FRC_Abort dropping what has not completed, a second FRC_Initialize refused.
Each reply reaches the request it answers; exact lines and outcomes."""

import json
import math
import re
import threading

import pytest

from fake_rmi import line
from fake_util import logged
from velmora import JointFormat, JointTemplate, rmi
from velmora._velmora_core import _internal

WAIT = 5.0
UNTIL_COMPLETED = {"FRC_WaitTime": math.inf}  # a wait runs until the test completes it
ABORTED_WAITING = "Instruction aborted: FRC_Abort ended it before it completed"
ABORTED_UNSENT = "Instruction aborted: FRC_Abort came before it was sent, and it never was"
PROGRAM_EXISTS = "Fanuc returned error#: Program already exists (7015)"


def wait_time_line(number, time=0.5):
    return {"Instruction": "FRC_WaitTime", "SequenceID": number, "Time": time}


def wait_time_reply(number):
    return {"Instruction": "FRC_WaitTime", "ErrorID": 0, "SequenceID": number}


def complete(fake, count=1):
    """The controller completes its next `count` instructions, each once it has taken it."""
    for _ in range(count):
        assert fake.wait_for(lambda: fake.controller.pending() > 0)
        fake.complete(1)


def din_reply(port):
    return {"Command": "FRC_ReadDIN", "ErrorID": 0, "PortNumber": port, "PortValue": port % 2}


def test_a_read_while_an_instruction_runs(rmi_connect, fake_rmi):
    driver, fake = rmi_connect(fake_rmi(durations=UNTIL_COMPLETED))
    wait = driver.send(rmi.FrcWaitTime(0.5))
    assert fake.wait_for(lambda: fake.controller.pending() == 1)
    din = driver.send(rmi.FrcReadDIN(21)).wait_timeout(WAIT)
    assert (type(din), din.port_number, wait.is_set()) == (rmi.FrcReadDINResponse, 21, False)
    complete(fake)
    assert wait.wait_timeout(WAIT).sequence_id == 1
    assert fake.lines() == [wait_time_line(1), {"Command": "FRC_ReadDIN", "PortNumber": 21}]


def test_reads_from_a_second_thread_while_five_instructions_complete(rmi_connect, fake_rmi):
    driver, fake = rmi_connect(fake_rmi(durations=UNTIL_COMPLETED))
    moves = [driver.send(rmi.FrcWaitTime(0.5)) for _ in range(5)]
    reads, failures = [], []
    stop = threading.Event()

    def poll():
        port = 0
        try:
            while not stop.is_set():
                port += 1
                reads.append((port, driver.send(rmi.FrcReadDIN(port)).wait_timeout(WAIT).port_number))
                driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        for n, move in enumerate(moves, 1):
            before = len(reads)
            assert fake.wait_for(lambda: len(reads) >= before + 2 or failures, WAIT)
            assert not move.is_set()
            complete(fake)
            assert move.wait_timeout(WAIT).sequence_id == n
    finally:
        stop.set()
        poller.join(WAIT)
    assert not poller.is_alive() and failures == []
    assert all(port == got for port, got in reads) and len(reads) >= 10
    assert [ln["SequenceID"] for ln in fake.lines() if "Instruction" in ln] == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("kinds", ["one kind", "three kinds"])
def test_three_reads_sent_together(rmi_connect, kinds):
    """Sent together and answered together, in the order sent as a controller answers commands:
    each read gets its own reply, a command's reply going to the oldest read of its name."""
    driver, fake = rmi_connect()
    fake.responder = None
    if kinds == "one kind":
        reads = [rmi.FrcReadDIN(21), rmi.FrcReadDIN(22), rmi.FrcReadDIN(23)]
        replies = [din_reply(21), din_reply(22), din_reply(23)]
    else:
        reads = [rmi.FrcReadDIN(21), rmi.FrcReadTCPSpeed(), rmi.FrcGetUFrameUTool()]
        replies = [din_reply(21), {"Command": "FRC_ReadTCPSpeed", "ErrorID": 0, "TimeTag": 5, "Speed": 2.5},
                   {"Command": "FRC_GetUFrameUTool", "ErrorID": 0, "UFrameNumber": 3, "UToolNumber": 4}]
    handles = [driver.send(r) for r in reads]
    assert fake.wait_lines(3)
    fake.send(b"".join(line(r) for r in replies))
    got = [h.wait_timeout(WAIT) for h in handles]
    if kinds == "one kind":
        assert [r.port_number for r in got] == [21, 22, 23]
    else:
        assert (got[0].port_number, got[1].speed, got[2].u_tool_number) == (21, 2.5, 4)
    assert fake.lines() == [wire_line(r) for r in reads]


def wire_line(request):
    """The request's line, decoded."""
    return json.loads(_internal.rmi_request_json(request.into_send_packet()))


def test_an_abort_ends_the_instructions_it_discards(rmi_connect, fake_rmi):
    """Two instructions run on the controller, a third is held in the driver (buffer_cnt 2), and a
    read waits behind nothing: FRC_Abort goes out at once, the held instruction is never sent, and
    once the abort is answered the two that ran end with it. Every later reply reaches its own
    request."""
    driver, fake = rmi_connect(fake_rmi(durations=UNTIL_COMPLETED), buffer_cnt=2)
    assert type(driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)) is rmi.FrcInitializeResponse
    running = [driver.send(rmi.FrcWaitTime(0.5)) for _ in range(2)]
    held = driver.send(rmi.FrcWaitTime(0.5))
    assert fake.wait_lines(3)
    assert fake.wait_for(lambda: fake.controller.pending() == 2)
    abort = driver.send(rmi.FrcAbort())
    with pytest.raises(RuntimeError, match=f"^{ABORTED_UNSENT}$"):
        held.wait_timeout(WAIT)
    assert type(abort.wait_timeout(WAIT)) is rmi.FrcAbortResponse
    for h in running:
        with pytest.raises(RuntimeError, match=f"^{ABORTED_WAITING}$"):
            h.wait_timeout(0)
    assert driver.send(rmi.FrcReadDIN(21)).wait_timeout(WAIT).port_number == 21
    assert type(driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)) is rmi.FrcInitializeResponse
    after = driver.send(rmi.FrcWaitTime(0.5))
    complete(fake)
    assert after.wait_timeout(WAIT).sequence_id == 1
    assert fake.lines() == [{"Command": "FRC_Initialize"}, wait_time_line(1), wait_time_line(2),
                            {"Command": "FRC_Abort"}, {"Command": "FRC_ReadDIN", "PortNumber": 21},
                            {"Command": "FRC_Initialize"}, wait_time_line(1)]


def test_a_refused_abort_leaves_the_instructions_waiting(rmi_connect, fake_rmi):
    """The controller did not abort: what runs there keeps its handle and is answered once complete;
    what was held in the driver is never sent all the same."""
    driver, fake = rmi_connect(fake_rmi(durations=UNTIL_COMPLETED,
                                        replies={"FRC_Abort": {"Command": "FRC_Abort", "ErrorID": 2556942}}),
                               buffer_cnt=1)
    running = driver.send(rmi.FrcWaitTime(0.5))
    held = driver.send(rmi.FrcWaitTime(0.5))
    assert fake.wait_lines(1)
    with pytest.raises(RuntimeError, match=r"^Fanuc returned error#: RMI Command Fail\. \(2556942\)$"):
        driver.send(rmi.FrcAbort()).wait_timeout(WAIT)
    with pytest.raises(RuntimeError, match=f"^{ABORTED_UNSENT}$"):
        held.wait_timeout(0)
    complete(fake)
    assert running.wait_timeout(WAIT).sequence_id == 1
    assert fake.lines() == [wait_time_line(1), {"Command": "FRC_Abort"}]


def test_a_refused_second_initialize_then_two_instructions(rmi_connect, fake_rmi):
    driver, fake = rmi_connect(fake_rmi())
    assert type(driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)) is rmi.FrcInitializeResponse
    assert driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(WAIT).sequence_id == 1
    with pytest.raises(RuntimeError, match=f"^{re.escape(PROGRAM_EXISTS)}$"):
        driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)
    moves = [driver.send(rmi.FrcSetUTool(1)), driver.send(rmi.FrcWaitTime(0.5))]
    assert [h.wait_timeout(WAIT).sequence_id for h in moves] == [2, 3]
    assert fake.raw_lines() == [
        b'{"Command":"FRC_Initialize"}', b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0.5}',
        b'{"Command":"FRC_Initialize"}', b'{"Instruction":"FRC_SetUTool","SequenceID":2,"ToolNumber":1}',
        b'{"Instruction":"FRC_WaitTime","SequenceID":3,"Time":0.5}']
    assert not fake.controller.hold


def test_an_instruction_out_of_turn_holds_rmi_until_reset(rmi_connect, fake_rmi):
    """What a controller does with a number out of turn (the driver numbered by the test hook):
    RMIT-029, then RMIT-024 for every instruction until FRC_Reset; each refusal reaches its own
    instruction."""
    driver, fake = rmi_connect(fake_rmi())
    assert driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(WAIT).sequence_id == 1
    _internal.rmi_set_sequence_counter(driver, 5)
    refused = [driver.send(rmi.FrcWaitTime(0.5)) for _ in range(2)]
    texts = []
    for h in refused:
        with pytest.raises(RuntimeError) as info:
            h.wait_timeout(WAIT)
        texts.append(str(info.value))
    assert texts == ["Fanuc returned error#: Invalid sequence ID number. (2556957)",
                     "Fanuc returned error#: RMI is In HOLD State. (2556952)"]
    assert type(driver.send(rmi.FrcReset()).wait_timeout(WAIT)) is rmi.FrcResetResponse
    _internal.rmi_set_sequence_counter(driver, 1)
    assert driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(WAIT).sequence_id == 2
    assert [ln.get("SequenceID", ln.get("Command")) for ln in fake.lines()] == [1, 6, 7, "FRC_Reset", 2]


# A command sent while an instruction is held in the driver (buffer_cnt 1, one running) goes out at
# once, ahead of it; the held one goes out once the running one completes, numbered on from it.
@pytest.mark.parametrize("command, outcome", [
    (rmi.FrcGetStatus, rmi.FrcGetStatusResponse),
    (rmi.FrcReset, rmi.FrcResetResponse),
    # The RMI program runs: the controller refuses the second FRC_Initialize, and counts on.
    (rmi.FrcInitialize, PROGRAM_EXISTS),
])
def test_a_command_passes_a_held_instruction(rmi_connect, fake_rmi, command, outcome):
    driver, fake = rmi_connect(fake_rmi(durations=UNTIL_COMPLETED), buffer_cnt=1)
    assert type(driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)) is rmi.FrcInitializeResponse
    running, held = driver.send(rmi.FrcWaitTime(0.5)), driver.send(rmi.FrcWaitTime(0.25))
    assert fake.wait_lines(2)
    sent = driver.send(command())
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError, match=f"^{re.escape(outcome)}$"):
            sent.wait_timeout(WAIT)
    else:
        assert type(sent.wait_timeout(WAIT)) is outcome
    assert not held.is_set()
    complete(fake, 2)
    assert [running.wait_timeout(WAIT).sequence_id, held.wait_timeout(WAIT).sequence_id] == [1, 2]
    assert fake.lines() == [{"Command": "FRC_Initialize"}, wait_time_line(1), wire_line(command()),
                            wait_time_line(2, 0.25)]


# A reply that answers no waiting request is logged, escaped, and dropped: never given to another.
@pytest.mark.parametrize("stray, logged_text", [
    (wait_time_reply(9), '{\\"Instruction\\":\\"FRC_WaitTime\\",\\"ErrorID\\":0,\\"SequenceID\\":9}'),
    ({"Instruction": "FRC_SetUTool", "ErrorID": 0, "SequenceID": 1},
     '{\\"Instruction\\":\\"FRC_SetUTool\\",\\"ErrorID\\":0,\\"SequenceID\\":1}'),
    (din_reply(3), '{\\"Command\\":\\"FRC_ReadDIN\\",\\"ErrorID\\":0,\\"PortNumber\\":3,\\"PortValue\\":1}'),
    ({"Communication": "FRC_Disconnect", "ErrorID": 0},
     '{\\"Communication\\":\\"FRC_Disconnect\\",\\"ErrorID\\":0}'),
    (b'{"Command":"FRC_Reset","ErrorID":0,"Note":"\x1b[31m"}\r\n',
     '{\\"Command\\":\\"FRC_Reset\\",\\"ErrorID\\":0,\\"Note\\":\\"\\x1b[31m\\"}'),
])
def test_a_reply_that_answers_no_request_is_dropped(rmi_connect, capfd, stray, logged_text):
    driver, fake = rmi_connect()
    fake.responder = None
    wait, status = driver.send(rmi.FrcWaitTime(0.5)), driver.send(rmi.FrcGetStatus())
    assert fake.wait_lines(2)
    logged(capfd)
    fake.send(line(stray) + line({"Command": "FRC_GetStatus", "ErrorID": 2556941}) + line(wait_time_reply(1)))
    with pytest.raises(RuntimeError, match=r"Invalid RMI Command\. \(2556941\)$"):
        status.wait_timeout(WAIT)
    assert wait.wait_timeout(WAIT).sequence_id == 1
    lines = logged(capfd).splitlines()
    assert [ln.split(" WARN ")[1] for ln in lines if " WARN " in ln] == [
        f'velmora::rmi::driver: No response handle to match incoming response response="{logged_text}"']


# --- a program's end -----------------------------------------------------------------------------

CONNECT = """
import sys, threading
from velmora import rmi
def session():
    d = rmi.RmiDriver(rmi.RmiDriverConfig({address!r}))
    d.connect()
    d.send(rmi.FrcInitialize()).wait_timeout(5.0)
    return d
"""
# (how the program ends, its exit status)
ENDINGS = {
    "main returns": ("def main():\n    d = session()\nmain()\n", 0),
    "sys.exit": ("d = session()\nsys.exit()\n", 0),
    "SystemExit(3)": ("d = session()\nraise SystemExit(3)\n", 3),
    "uncaught exception": ("d = session()\nraise KeyError('end')\n", 1),
    # A function of the program refers to its globals, the driver among them: the exit never
    # releases the driver.
    "held by a daemon thread": ("d = session()\ndef nap():\n    threading.Event().wait(60)\n"
                                "threading.Thread(target=nap, daemon=True).start()\n", 0),
    # The child ends through os._exit, with the driver in a global.
    "a multiprocessing child": ("import multiprocessing\ndef child():\n    global d\n    d = session()\n"
                                "p = multiprocessing.get_context('fork').Process(target=child)\np.start()\n"
                                "p.join(30)\nsys.exit(p.exitcode)\n", 0),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_a_programs_end_ends_the_session(fake_rmi, py_subprocess, ending):
    """A program that initialized and ends without disconnect() sends FRC_Disconnect, which the
    controller answers, and closes in order: the controller's RMI program ends with the session,
    and the next session's FRC_Initialize is accepted."""
    fake = fake_rmi()
    code, status = ENDINGS[ending]
    r = py_subprocess(CONNECT.format(address=fake.address) + code)
    assert r.returncode == status, r.stderr
    assert ("KeyError: 'end'" in r.stderr) == (ending == "uncaught exception")
    assert fake.wait_for(lambda: fake.runner_ends == ["closed"], WAIT), fake.runner_ends
    assert fake.lines() == [{"Command": "FRC_Initialize"}, {"Communication": "FRC_Disconnect"}]
    assert not fake.controller.program_runs
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
    driver.connect()
    assert type(driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)) is rmi.FrcInitializeResponse
    driver.disconnect()


def test_a_programs_end_waits_a_bounded_while_for_a_silent_controller(fake_rmi, py_subprocess):
    fake = fake_rmi(responder=lambda request: {"Command": "FRC_Initialize", "ErrorID": 0}
                    if request.get("Command") == "FRC_Initialize" else None)
    r = py_subprocess(CONNECT.format(address=fake.address) + "d = session()\n", {"NO_COLOR": "1"})
    assert r.returncode == 0
    assert [re.sub(r"^\S+ +", "", ln) for ln in r.stderr.splitlines()] == [
        "WARN velmora::rmi::driver: RMI disconnect reply not received in time"]
    assert fake.wait_for(lambda: fake.runner_ends == ["reset"], WAIT)
    assert fake.lines()[-1] == {"Communication": "FRC_Disconnect"}


def test_dropping_a_connected_driver_ends_the_session(fake_rmi):
    fake = fake_rmi()
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
    driver.connect()
    assert type(driver.send(rmi.FrcInitialize()).wait_timeout(WAIT)) is rmi.FrcInitializeResponse
    del driver
    assert fake.wait_for(lambda: fake.runner_ends == ["closed"], WAIT)
    assert fake.lines()[-1] == {"Communication": "FRC_Disconnect"} and not fake.controller.program_runs


# --- values the controller cannot take -----------------------------------------------------------

NOT_TAKEN = "is not a value the controller can take (finite, within the single-precision range)"
JOINTS = (JointFormat.FanucDeg, JointTemplate.SIX)


def joints(*values):
    return rmi.JointAngles(*JOINTS, *values)


def jrep(angles):
    return rmi.FrcJointMotionJRep(angles, rmi.SpeedType.TimeSec, 20, rmi.TermType.FINE, 0)


def set_attr(obj, name, value):
    return lambda: setattr(obj, name, value)


def read_reply(text):
    return _internal.rmi_read_response(text)._0._0


REPLY_POSE = read_reply('{"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":1,"Configuration":'
                        '{"UToolNumber":1,"UFrameNumber":0,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,'
                        '"Turn6":0},"Position":{"X":1,"Y":2,"Z":3,"W":4,"P":5,"R":6,"Ext1":0,"Ext2":0,"Ext3":1e39}}')
REPLY_JOINTS = read_reply('{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":1,"JointAngle":'
                          '{"J1":1,"J2":-4e38,"J3":0,"J4":0,"J5":0,"J6":0,"J7":0,"J8":0,"J9":0}}')
MOVE = jrep(joints(0, 0, 0, 0, -90, 0))
WAIT_TIME = rmi.FrcWaitTime(1.0)


# Every float a request carries: the call, the ValueError's text and note. Nothing is stored and
# nothing is sent.
@pytest.mark.parametrize("call, text, note", [
    (lambda: rmi.FrcWaitTime(math.nan), "FrcWaitTime.time = nan " + NOT_TAKEN, "time"),
    (lambda: rmi.FrcWaitTime(-math.inf), "FrcWaitTime.time = -inf " + NOT_TAKEN, "time"),
    (set_attr(WAIT_TIME, "time", 1e39), "FrcWaitTime.time = 1e+39 " + NOT_TAKEN, "time"),
    (lambda: joints(0, math.nan, 0, 0, 0, 0), "JointAngles.j2 = nan " + NOT_TAKEN, "j2"),
    (lambda: rmi.JointAngles(*JOINTS, 0, 0, 0, 0, 0, 0, j9=math.inf), "JointAngles.j9 = inf " + NOT_TAKEN, "j9"),
    (lambda: joints(1e39, 0, 0, 0, 0, 0), "JointAngles.j1 = 1e+39 " + NOT_TAKEN, "j1"),
    (lambda: rmi.JointAngles(JointFormat.FanucRad, JointTemplate.SIX, 0, 0, 0, 0, 1e37, 0),
     "JointAngles.j5 = 1e+37 converts to inf degrees, not a value the controller can take (finite, within the "
     "single-precision range)", "j5"),
    (set_attr(MOVE.joint_angles, "j4", -math.inf), "JointAngles.j4 = -inf " + NOT_TAKEN, "j4"),
    (lambda: jrep(REPLY_JOINTS.joint_angles), "JointAngles.j2 = -inf " + NOT_TAKEN, "joint_angles"),
    (set_attr(MOVE, "joint_angles", REPLY_JOINTS.joint_angles), "JointAngles.j2 = -inf " + NOT_TAKEN,
     "joint_angles"),
    (lambda: rmi.FrcLinearMotion(REPLY_POSE.config, REPLY_POSE.pos, rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, 0),
     "Position.ext3 = inf " + NOT_TAKEN, "position"),
    (lambda: rmi.FrcWritePositionRegister(1, REPLY_POSE.config, REPLY_POSE.pos), "Position.ext3 = inf " + NOT_TAKEN,
     "position"),
    (lambda: rmi.FrcLinearMotion(REPLY_POSE.config, rmi.Position(math.nan, 0, 0, 0, 0, 0), rmi.SpeedType.MMSec,
                                 100, rmi.TermType.FINE, 0), "Position.x = nan " + NOT_TAKEN, "x"),
])
def test_values_the_controller_cannot_take(rmi_connect, call, text, note):
    driver, fake = rmi_connect()
    before = (str(WAIT_TIME), str(MOVE))
    with pytest.raises(ValueError) as info:
        driver.send(call())
    assert (str(info.value), info.value.__notes__) == (text, [f"while processing '{note}'"])
    assert (str(WAIT_TIME), str(MOVE)) == before, "nothing stored"
    assert driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT) is not None
    assert fake.raw_lines() == [b'{"Command":"FRC_GetStatus"}'], "nothing sent"
