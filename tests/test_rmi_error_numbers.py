"""A reply's "ErrorID" is the controller's error number, whatever its size (they run from 2556929
up): every reply (a command's, an instruction's, a connection request's, "Unknown") fails its
request with rmi.CommandError and the controller's text for the number, and FRC_ReadError's reply
carries it. Through the fake controller, and through the simulator, each of whose refusals reads
as the controller's error (none as an unreadable reply)."""

import pytest

from test_sim import drivers, sim  # noqa: F401  (fixtures)
from velmora import rmi

WAIT = 5.0
UNREADABLE = "JSON encoding/decoding error: data did not match any variant of untagged enum ResponsePacket"


def fanuc(text, number):
    return f"Fanuc returned error#: {text} ({number})"


@pytest.mark.parametrize("request_, reply, cls, text", [
    (rmi.FrcSetOverRide(150), b'{"Command":"FRC_SetOverRide","ErrorID":2556933}', rmi.CommandError,
     fanuc("Invalid Speed Override.", 2556933)),
    (rmi.FrcReset(), b'{"Command":"FRC_Reset","ErrorID":4294967295}', rmi.CommandError,
     "Fanuc returned error#: Unrecognized FANUC Error ID (4294967295)"),
    (rmi.FrcReadDIN(7), b'{"Command":"FRC_ReadDIN","ErrorID":2556966}', rmi.CommandError,
     fanuc("Invalid Port Number.", 2556966)),
    (rmi.FrcSetOverRide(50), b'{"Command":"Unknown","ErrorID":2556941}', rmi.CommandError,
     fanuc("Invalid RMI Command.", 2556941)),
    (rmi.FrcWaitTime(0.5), b'{"Instruction":"FRC_WaitTime","ErrorID":2556937,"SequenceID":1}', rmi.CommandError,
     fanuc("RMI is Not Running.", 2556937)),
    (rmi.FrcConnect(), b'{"Communication":"FRC_Connect","ErrorID":2556954,"PortNumber":0,"MajorVersion":0,'
                       b'"MinorVersion":0}', rmi.CommandError, fanuc("Robot is Already Connected.", 2556954)),
    (rmi.FrcDisconnect(), b'{"Communication":"FRC_Disconnect","ErrorID":2556953}', rmi.CommandError,
     fanuc("Remote Device Disconnected.", 2556953)),
    # Past 32 bits no controller number: an unreadable reply.
    (rmi.FrcSetOverRide(50), b'{"Command":"FRC_SetOverRide","ErrorID":4294967296}', rmi.ProtocolError, UNREADABLE),
], ids=["SetOverRide", "largest", "ReadDIN", "Unknown", "instruction", "Connect", "Disconnect", "past-32-bits"])
def test_a_replys_error_number_is_the_controllers(rmi_connect, request_, reply, cls, text):
    driver, fake = rmi_connect()
    fake.responder = lambda _request: reply + b"\r\n"
    with pytest.raises(rmi.RmiError) as e:
        driver.send(request_).wait_timeout(WAIT)
    assert (type(e.value), str(e.value)) == (cls, text)
    fake.responder = "auto"  # the driver goes on: the next request gets its own reply
    assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)) is rmi.FrcGetStatusResponse


def test_read_error_carries_a_large_error_number(rmi_connect):
    """FRC_ReadError reports the number, and its request does not fail for it."""
    driver, fake = rmi_connect()
    fake.responder = lambda _request: b'{"Command":"FRC_ReadError","ErrorID":2556933,"Count":1}\r\n'
    r = driver.send(rmi.FrcReadError(1)).wait_timeout(WAIT)
    assert (type(r), r.error, r.count, r.error_data) == (rmi.FrcReadErrorResponse, 2556933, 1, "")
    assert '"ErrorID": 2556933' in str(r)


FRAME = rmi.FrameData(1.0, 2.0, 3.0, 0.0, 0.0, 0.0)
CONFIG = rmi.Configuration(1, 0, 1, 1, 0, 0)
POSITION = rmi.Position(500.0, 0.0, 500.0, 180.0, 0.0, 0.0)

# What the simulator refuses (no RMI program runs), and the controller's text for its number.
SIM_REFUSALS = [
    (rmi.FrcSetOverRide(150), "Invalid Speed Override.", 2556933),
    (rmi.FrcSetOverRide(0), "Invalid Speed Override.", 2556933),
    (rmi.FrcReadPositionRegister(500), "Invalid Position Register.", 2556932),
    (rmi.FrcWritePositionRegister(0, CONFIG, POSITION), "Invalid Position Register.", 2556932),
    (rmi.FrcReadDIN(0), "Invalid Port Number.", 2556966),
    (rmi.FrcWriteDOUT(0, rmi.OnOff.ON), "Invalid Port Number.", 2556966),
    (rmi.FrcSetUFrameUTool(99, 1), "Invalid UTool Number.", 2556930),
    (rmi.FrcSetUFrameUTool(1, 99), "Invalid UFrame Number.", 2556931),
    (rmi.FrcReadUToolData(99), "Invalid UTool Number.", 2556930),
    (rmi.FrcReadUFrameData(99), "Invalid UFrame Number.", 2556931),
    (rmi.FrcWriteUToolData(99, FRAME), "Invalid UTool Number.", 2556930),
    (rmi.FrcWriteUFrameData(0, FRAME), "Invalid UFrame Number.", 2556931),
    (rmi.FrcAbort(), "RMI Command Fail.", 2556942),
    (rmi.FrcPause(), "RMI is Not Running.", 2556937),
    (rmi.FrcContinue(), "TP Program is Not Paused.", 2556938),
    (rmi.FrcWaitTime(0.0), "RMI is Not Running.", 2556937),
]


def test_every_refusal_of_the_simulator_is_the_controllers_error(sim, drivers):
    s = sim()
    robot = drivers[0](s.address)
    got = []
    for request, _text, _number in SIM_REFUSALS:
        try:
            got.append(type(robot.send(request).wait_timeout(WAIT)).__name__)
        except rmi.RmiError as e:
            got.append((type(e).__name__, str(e)))
    assert got == [("CommandError", fanuc(text, number)) for _, text, number in SIM_REFUSALS]
    # Refused under the pendant in T1: the controller's state.
    s.set_pendant(mode="T1")
    with pytest.raises(rmi.CommandError, match=r"^Fanuc returned error#: Invalid Controller State\. \(2556943\)$"):
        robot.send(rmi.FrcInitialize()).wait_timeout(WAIT)
    assert robot.send(rmi.FrcSetOverRide(50)).wait_timeout(WAIT).error_id == 0
    assert s.pendant.override == 50
