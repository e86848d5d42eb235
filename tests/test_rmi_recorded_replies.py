"""Replies recorded from real controllers, replayed byte for byte (spaces and all) through the fake
controller: every reply line of tests/real_samples/rmi_replies.json (each with where it was
published and how it was obtained) against the reading the controller gives it, frame and tool data
with upper-case frame keys and "FrameNumber" / "ToolNumber", and the "Unknown" reply a controller
sends for a command it does not accept."""

import json
import struct

import pytest
from fake_rmi import auto_reply
from fake_util import real_samples

from velmora import rmi

WAIT = 5.0
SAMPLES = real_samples("rmi_replies")


def sample_line(sample_id):
    """The line the controller sent: the whole line of a reconstructed sample, else as published."""
    sample = SAMPLES[sample_id]
    return (sample.get("wire") or sample["reply_published"]).encode()


UFRAME_REPLY = (b'{"Command" : "FRC_ReadUFrameData", "ErrorID" : 0, "FrameNumber" : 1, "Group" : 1, "Frame" : '
                b'{ "X" : 615.596, "Y" : -135.698, "Z" : 1019.187, "W" : 168.771, "P" : 3.647, "R" : -100.887}}')
UTOOL_REPLY = sample_line("vertec-utool")
UFRAME = {"X": 615.596, "Y": -135.698, "Z": 1019.187, "W": 168.771, "P": 3.647, "R": -100.887}
UTOOL = dict.fromkeys("XYZWPR", 0.0)


def f32(value):
    """The value as the 32-bit float the driver keeps, widened back to a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def wire(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def scripted(*answers):
    """A responder answering the n-th request with answers[n] (raw bytes get their CR LF)."""
    pending = list(answers)

    def respond(request):
        answer = pending.pop(0) if pending else "auto"
        if answer == "auto":
            return auto_reply(request)
        return answer + b"\r\n"

    return respond


@pytest.mark.parametrize("read, request_line, reply, cls, fields, frame, write_back, write_line", [
    (lambda: rmi.FrcReadUFrameData(1, 1), b'{"Command":"FRC_ReadUFrameData","FrameNumber":1,"Group":1}', UFRAME_REPLY,
     rmi.FrcReadUFrameDataResponse, dict(error_id=0, u_frame_number=1, group=1), UFRAME,
     lambda r: rmi.FrcWriteUFrameData(1, r.frame, 1), {"Command": "FRC_WriteUFrameData", "FrameNumber": 1}),
    (lambda: rmi.FrcReadUToolData(2, 1), b'{"Command":"FRC_ReadUToolData","ToolNumber":2,"Group":1}', UTOOL_REPLY,
     rmi.FrcReadUToolDataResponse, dict(error_id=0, utool_number=2, group=1), UTOOL,
     lambda r: rmi.FrcWriteUToolData(2, r.frame, 1), {"Command": "FRC_WriteUToolData", "ToolNumber": 2}),
])
def test_recorded_frame_and_tool_replies(rmi_connect, read, request_line, reply, cls, fields, frame, write_back,
                                         write_line):
    driver, fake = rmi_connect()
    fake.responder = scripted(reply)
    r = driver.send(read()).wait_timeout(WAIT)
    assert type(r) is cls
    assert {k: getattr(r, k) for k in fields} == fields
    assert fake.raw_lines() == [request_line]
    # The frame as read, written back: upper-case keys and the recorded values (as 32-bit floats).
    back = write_back(r)
    assert type(driver.send(back).wait_timeout(WAIT)) is back.counterpart_typeinfo()
    expected = dict(write_line, Frame={k: f32(v) for k, v in frame.items()}, Group=1)
    assert fake.raw_lines()[1] == wire(expected)


@pytest.mark.parametrize("reply, text", [
    (b'{"Command" : "Unknown", "ErrorID" : 2556950}', "Fanuc returned error#: Invalid Text String. (2556950)"),
    (sample_line("fanuc-issue14-unknown-2556941"), "Fanuc returned error#: Invalid RMI Command. (2556941)"),
])
def test_unknown_reply_fails_the_oldest_command_with_the_controller_error(rmi_connect, reply, text):
    """Commands are answered in the order sent: the refusal, which names no command, is the oldest
    waiting command's, not that of an instruction sent before it."""
    driver, fake = rmi_connect()
    fake.responder = None  # answered below, after the requests are on the wire
    running = driver.send(rmi.FrcWaitTime(0.5))
    assert fake.wait_lines(1)
    first = driver.send(rmi.FrcReadUToolData(0))
    second = driver.send(rmi.FrcGetStatus())
    assert fake.wait_lines(3)
    fake.send(reply + b"\r\n")
    with pytest.raises(RuntimeError) as e:
        first.wait_timeout(WAIT)
    assert str(e.value) == text
    assert not second.is_set() and not running.is_set()
    fake.send_line({"Command": "FRC_GetStatus", "ErrorID": 0, "ServoReady": 1, "TPMode": 0, "RMIMotionStatus": 0,
                    "ProgramStatus": 0, "SingleStepMode": 0, "NumberUTool": 10, "NumberUFrame": 9})
    assert second.wait_timeout(WAIT).servo_ready == 1
    assert fake.raw_lines()[1] == b'{"Command":"FRC_ReadUToolData","ToolNumber":0}'
    # The driver goes on: the next request gets its own reply.
    fake.responder = "auto"
    assert type(driver.send(rmi.FrcReset()).wait_timeout(WAIT)) is rmi.FrcResetResponse


@pytest.mark.parametrize("reply", [
    b'{"Command" : "Unknown", "ErrorID" : 0}',      # no error to report: an unreadable reply
    b'{"Command" : "Unknown"}',
    b'{"Command" : "Unknown", "ErrorID" : -1}',
])
def test_unknown_reply_without_an_error_is_a_json_error(rmi_connect, reply):
    driver, fake = rmi_connect()
    fake.responder = scripted(reply)
    with pytest.raises(RuntimeError, match="^JSON encoding/decoding error: data did not match any variant of "
                                           "untagged enum ResponsePacket$"):
        driver.send(rmi.FrcReset()).wait_timeout(WAIT)
    assert type(driver.send(rmi.FrcReset()).wait_timeout(WAIT)) is rmi.FrcResetResponse


def narrowed(value):
    """A decoded JSON value with every float as the 32-bit float the driver keeps."""
    if isinstance(value, dict):
        return {k: narrowed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [narrowed(v) for v in value]
    return f32(value) if isinstance(value, float) else value


CARTESIAN = (rmi.FrcReadCartesianPosition, b'{"Command":"FRC_ReadCartesianPosition"}',
             rmi.FrcReadCartesianPositionResponse)

# Sample id -> (request, the line the driver sends, what the reply gives: the typed reply's class,
# or the controller error the wait raises, with the controller's own text for the ErrorID),
# members of the reply the driver leaves out.
REAL_REPLIES = {
    "brecht-cart-L38": (*CARTESIAN, ()),
    "brecht-cart-L40": (*CARTESIAN, ()),
    "brecht-cart-L42": (*CARTESIAN, ()),
    "brecht-cart-L44": (*CARTESIAN, ()),
    "brecht-cart-L46": (*CARTESIAN, ()),
    # A member no reply of the command defines: the typed reply has no place for it, so the driver
    # reads the members it knows and skips the rest, as it does inside Position and Configuration.
    "brecht-cart-L1": (*CARTESIAN, ("WristJoint",)),
    "vertec-utool": (lambda: rmi.FrcReadUToolData(2, 1), b'{"Command":"FRC_ReadUToolData","ToolNumber":2,"Group":1}',
                     rmi.FrcReadUToolDataResponse, ()),
    "vertec-init-2556943": (rmi.FrcInitialize, b'{"Command":"FRC_Initialize"}',
                            "Fanuc returned error#: Invalid Controller State. (2556943)", ()),
    "vertec-readjoint-2556955": (rmi.FrcReadJointAngles, b'{"Command":"FRC_ReadJointAngles"}',
                                 "Fanuc returned error#: Wait for Command Done. (2556955)", ()),
    # The source quotes the controller's text, "RMIT-014 RMI Command Fail".
    "vertec-abort-2556942": (rmi.FrcAbort, b'{"Command":"FRC_Abort"}',
                             "Fanuc returned error#: RMI Command Fail. (2556942)", ()),
    # The request is not published (something sent while connecting): FRC_GetStatus stands in. The
    # reply names no command, so the driver fails the oldest request waiting with the controller's
    # error (test_unknown_reply_fails_the_oldest_request_with_the_controller_error).
    "fanuc-issue14-unknown-2556941": (rmi.FrcGetStatus, b'{"Command":"FRC_GetStatus"}',
                                      "Fanuc returned error#: Invalid RMI Command. (2556941)", ()),
}


@pytest.mark.parametrize("sample_id", SAMPLES)
def test_replies_of_real_controllers(rmi_connect, sample_id):
    """The fake sends the controller's line, byte for byte, as the reply to the request it answers.
    A reply gives the controller's members and values (floats as the 32-bit floats the driver
    keeps, read back from the reply's JSON, str()); an error reply raises the controller's error."""
    request, request_line, outcome, left_out = REAL_REPLIES[sample_id]
    sample = SAMPLES[sample_id]
    line = sample_line(sample_id)
    driver, fake = rmi_connect()
    fake.responder = scripted(line)
    handle = driver.send(request())
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as e:
            handle.wait_timeout(WAIT)
        assert str(e.value) == outcome
    else:
        reply = handle.wait_timeout(WAIT)
        assert type(reply) is outcome
        controller = {k: v for k, v in json.loads(line).items() if k not in left_out}
        assert narrowed(json.loads(str(reply))) == narrowed(controller)
        assert reply.error_id == 0 and reply.group == controller.get("Group")
        if "TimeTag" in controller:
            assert reply.time_tag == controller["TimeTag"]
    assert fake.raw_lines() == [request_line]
    if sample["request_published"]:
        assert json.loads(request_line) == json.loads(sample["request_published"])
    # Nothing of the reply is left over: the next request gets its own.
    assert type(driver.send(rmi.FrcReset()).wait_timeout(WAIT)) is rmi.FrcResetResponse
