"""Replies recorded from real controllers, replayed byte for byte (spaces and all) through the fake
controller: frame and tool data with upper-case frame keys and "FrameNumber" / "ToolNumber", and the
"Unknown" reply a controller sends for a command it does not accept."""

import json
import struct

import pytest
from fake_rmi import auto_reply

from velmora import rmi

WAIT = 5.0

UFRAME_REPLY = (b'{"Command" : "FRC_ReadUFrameData", "ErrorID" : 0, "FrameNumber" : 1, "Group" : 1, "Frame" : '
                b'{ "X" : 615.596, "Y" : -135.698, "Z" : 1019.187, "W" : 168.771, "P" : 3.647, "R" : -100.887}}')
UTOOL_REPLY = (b'{"Command" : "FRC_ReadUToolData", "ErrorID" : 0, "ToolNumber" : 2, "Group" : 1, "Frame" : '
               b'{ "X" : 0.000, "Y" : 0.000, "Z" : 0.000, "W" : 0.000, "P" : 0.000, "R" : 0.000}}')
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
    (b'{"Command" : "Unknown", "ErrorID" : 2556941}', "Fanuc returned error#: Invalid RMI Command. (2556941)"),
])
def test_unknown_reply_fails_the_oldest_request_with_the_controller_error(rmi_connect, reply, text):
    driver, fake = rmi_connect()
    fake.responder = None  # answered below, after both requests are on the wire
    first = driver.send(rmi.FrcReadUToolData(0))
    second = driver.send(rmi.FrcGetStatus())
    assert fake.wait_lines(2)
    fake.send(reply + b"\r\n")
    with pytest.raises(RuntimeError) as e:
        first.wait_timeout(WAIT)
    assert str(e.value) == text
    assert not second.is_set()
    fake.send_line({"Command": "FRC_GetStatus", "ErrorID": 0, "ServoReady": 1, "TPMode": 0, "RMIMotionStatus": 0,
                    "ProgramStatus": 0, "SingleStepMode": 0, "NumberUTool": 10, "NumberUFrame": 9})
    assert second.wait_timeout(WAIT).servo_ready == 1
    assert fake.raw_lines()[0] == b'{"Command":"FRC_ReadUToolData","ToolNumber":0}'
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
