"""Frames of the binary protocols recorded from real controllers, fed through the real decode path
and checked against an independent reading: SNPX HMI replies sent by the fake controller, an HSPO
datagram received by the broker, and a Stream Motion motion command that a client sent, against
the command the driver sends. The frames, where each was published and how it was obtained are in
tests/real_samples/binary_frames.json."""

import struct
import threading

import pytest

from fake_hmi import EXT_REQ_T, MAGIC, REQ_T, FakeHmiAsg, fake_hmi, hmi_connect  # noqa: F401  (fixtures)
from fake_hspo import robot  # noqa: F401  (fixture)
from fake_stmo import fake_stmo  # noqa: F401  (fixture)
from fake_util import real_samples
from velmora import JointFormat, JointTemplate, hmi, stmo
from velmora._velmora_core import _internal

WAIT = 5.0
SAMPLES = real_samples("binary_frames")


def frames_of(protocol):
    return [k for k, s in SAMPLES.items() if s["protocol"] == protocol]


def recorded(sample_id):
    return bytes.fromhex(SAMPLES[sample_id]["hex"])


# --- SNPX HMI ------------------------------------------------------------------------------------
#
# The frames were captured on the controller's SRTP port (18245); the driver talks to port 60008.
# They carry the 56-byte frame the driver decodes there, and the test first checks the header bytes
# the driver judges: pkt_type 3 (a reply), msg_type 0xD4 (short reply), 0x94 (extended reply) or
# 0xD1 (refusal), and text_len equal to the bytes after the 56-byte fixed part (0 in a short one).
# The rest of the header is not judged: operation1 0x100 in the replies to reads too, the mailboxes
# 0x0E10 / 0x3A30, a seq2 that differs from seq1 (6 or 9 where seq1 says 0xae or 0xc1).
#
# The driver matches a reply by the low byte of seq1, and each frame's own byte comes from the
# session it was recorded in: the test makes requests until the driver's next sequence number is
# that byte, so the frame goes out as recorded. A seq1 whose high byte is not 0 (0x686f of a 16-bit
# counter) is matched on its low byte alone.


def read(port, index, count=1):
    return lambda driver: lambda: driver.read(port, index, count)


def write(port, index, value, unsafe=False):
    return lambda driver: lambda: (driver.write_unsafe if unsafe else driver.write)(port, index, value)


def asg_string(value=None):
    """A string register (SR[1]) registered as an ASG variable, read, or written with `value`."""
    def prepare(driver):
        s = driver.register_asg(str, index=1, timeout_secs=WAIT)
        return (lambda: s.read(driver)) if value is None else (lambda: s.write(driver, value))
    return prepare


def words(data):
    return list(struct.unpack(f"<{len(data) // 2}h", data))


class Refused(str):
    """The text of the exception the wait raises."""


HANDSHAKE = "the reply to handshake 2"

# Sample id -> (the call the frame answers, made once the driver's next sequence number is the
# frame's; the request the fake receives: msg_type, segment, address, count; what the call gives,
# and where that comes from).
SNPX = {
    # No request is written in the source; 8 payload bytes answer a read of 4 words. From the note:
    # 03 00 02 00 'RUN_'.
    "srtp-ext-reply-8-bytes": (read(hmi.Register, 1, 4), (REQ_T, 0x08, 0, 4), words(b"\x03\x00\x02\x00RUN_")),
    # Kepware's session-control frame is the driver's handshake 2 (service 0x4F, seq 1): connect
    # goes on to CLRASG; the reply itself is not read.
    "srtp-kepware-session-control-reply": (HANDSHAKE, None, None),
    # %AI11 (segment 0x0A, address 10) is GroupOutput 11 (GO[11]), the same request. No value is
    # published: 560 is the first two inline data bytes of the frame, 30 02.
    "srtp-kepware-read-AI11-reply": (read(hmi.GroupOutput, 11), (REQ_T, 0x0A, 10, 1), 0x0230),
    # An SR[] string through ASG, as the note says: the driver's ASG registers start at %R1, where
    # the recording read %R2043 (a reply names no address). From the note: 'LD PB'; the bytes after
    # the first zero byte ('FA' at the end) are not part of the text.
    "srtp-read-R2043x40-reply-LD-PB": (asg_string(), (REQ_T, 0x08, 0, 40), "LD PB"),
    # The same request: 40 words from %R11001. From the note: 'absdabcd', then zeros.
    "srtp-kepware-read-string-reply-absdabcd": (read(hmi.Register, 11001, 40), (REQ_T, 0x08, 11000, 40),
                                                words(b"absdabcd".ljust(80, b"\0"))),
    # 'adb\0' to %R11001..11002, the same request, but the driver sends 4 bytes inline where
    # Kepware sent them in an extended frame; the acknowledgement is the same short reply.
    "srtp-kepware-write-string-ack": (write(hmi.Register, 11001, words(b"adb\0")), (REQ_T, 0x08, 11000, 2), None),
    # Acknowledgements of extended string writes: a string ASG variable (80 bytes), and 8 bytes
    # of text into four registers.
    "srtp-write-ack-080b": (asg_string("LD PB"), (EXT_REQ_T, 0x08, 0, 40), None),
    "srtp-write-ack-081b": (write(hmi.Register, 1, words(b"absdabcd")), (EXT_REQ_T, 0x08, 0, 4), None),
    # The refused write was one to a byte selector (0x10), which the driver never writes: here the
    # refusal answers a bit write. The driver fails that request with the status the controller
    # gives (the 14 body bytes) and the connection goes on.
    "srtp-error-reply-write-byte-selector": (
        write(hmi.DigitalOutput, 1, True), (REQ_T, 0x46, 0, 1),
        Refused("HMI: Controller refused the request: status 00 00 00 00 00 00 01 01 ff 04 00 00 7c 21")),
    # %Q101 is segment 0x48, address 100: the segment the input port DigitalInput reads (counted
    # from 0), which only write_unsafe writes.
    "srtp-kepware-write-Q101-off-ack": (write(hmi.DigitalInput, 100, False, unsafe=True), (REQ_T, 0x48, 100, 1),
                                        None),
}


# A register no call of the table touches: the reads that move the sequence number on, and the
# one after the frame.
SPARE_REGISTER = 500


def next_sequence_is(driver, fake, key):
    """Makes reads until the driver's next request will carry sequence number `key`."""
    while (fake.frames[-1].seq + 1) % 256 != key:
        driver.read(hmi.Register, SPARE_REGISTER).wait_timeout(WAIT)


@pytest.mark.parametrize("sample_id", frames_of("snpx"))
def test_snpx_frames_of_real_controllers(fake_hmi, hmi_connect, sample_id):
    call, request, outcome = SNPX[sample_id]
    frame = recorded(sample_id)
    pkt_type, key, text_len = struct.unpack_from("<HBxH", frame)
    assert (pkt_type, frame[31], len(frame)) in {(3, 0xD4, 56), (3, 0xD1, 56), (3, 0x94, 56 + text_len)}
    assert text_len == len(frame) - 56

    fake = fake_hmi(cls=FakeHmiAsg)
    fake.set_register(SPARE_REGISTER, 1234)
    if call == HANDSHAKE:
        fake.responder = lambda f: [frame] if f.service == MAGIC else None
        driver, _ = hmi_connect(fake)
        assert fake.frames[1].seq == key and fake.commands == ["CLRASG"]
    else:
        driver, _ = hmi_connect(fake)
        send = call(driver)
        next_sequence_is(driver, fake, key)
        fake.responder = lambda f: [frame] if f.seq == key else None
        handle = send()
        if isinstance(outcome, Refused):
            with pytest.raises(Exception) as e:
                handle.wait_timeout(WAIT)
            assert type(e.value) is hmi.CommandError and str(e.value) == outcome
        else:
            assert handle.wait_timeout(WAIT) == outcome
        sent = fake.frames[-1]
        assert (sent.seq, sent.msg_type, sent.segment, sent.index, sent.size) == (key, *request)
        fake.responder = None
    # The frame was taken whole: the next request gets its own reply.
    assert driver.read(hmi.Register, SPARE_REGISTER).wait_timeout(WAIT) == 1234 and driver.is_connected()


# --- HSPO ----------------------------------------------------------------------------------------
#
# The controller sent this datagram as "Commanded TCP" (data type 2). The driver delivers the types
# 1 (TCP position), 4 (joint angles) and 16 (variables) and drops every other type unseen, so this
# datagram reaches no channel. The same bytes with type 1, as the driver reads a TCP position, give
# the dissector's values. The dissector reads the first four bytes as version 0 and size 1; the
# driver reads them as one 32-bit version: 1.


@pytest.mark.parametrize("sample_id", frames_of("hspo"))
def test_hspo_datagrams_of_real_controllers(robot, sample_id):
    reading = SAMPLES[sample_id]["independent_decode"]
    datagram = recorded(sample_id)
    assert struct.unpack_from(">H", datagram, 12)[0] == int(reading["data_types"].split()[0], 16) == 2
    receiver, sender = robot()
    before = _internal.hspo_broker_stats()
    sender.send(datagram)
    sender.send(datagram[:12] + struct.pack(">H", 1) + datagram[14:])
    packet = receiver.tcp.wait_for(WAIT)
    assert packet is not None
    stats = _internal.hspo_broker_stats()
    assert (stats["datagrams"] - before["datagrams"], stats["packets"] - before["packets"]) == (2, 1)
    assert receiver.tcp.recv_all() == [] and receiver.joint.recv_all() == [] and receiver.var.recv_all() == []
    assert packet.version == reading["version_u16"] << 16 | reading["size_u16"] == 1
    fields = ("index", "clock", "motion_group", "status", "io")
    assert [getattr(packet, k) for k in fields] == [reading[k] for k in fields]
    # The dissector prints four decimals; the packet holds the 32-bit floats sent.
    pose = [packet.x, packet.y, packet.z, packet.yaw, packet.pitch, packet.roll]
    assert [round(v, 4) for v in pose] == [reading[k] for k in "xyzwpr"]
    assert struct.pack(">6f", *pose) == datagram[16:40]


# --- Stream Motion -------------------------------------------------------------------------------
#
# A client's joint command answering a status of a controller that speaks version 1 (the
# single-precision form). The dissector prints J1 to J4 rounded and J5 cut short, so the command is
# built from the recorded 32-bit values; the driver's classic form (protocol_version=1) sends the
# same bytes; its default form the same but for the unused word at offset 26: 0xFFFF, where this
# client sent 0x0000.


@pytest.mark.parametrize("protocol_version, unused", [(None, b"\xff\xff"), (1, b"\0\0")])
@pytest.mark.parametrize("sample_id", frames_of("stmo"))
def test_stmo_commands_of_real_clients(fake_stmo, sample_id, protocol_version, unused):
    reading = SAMPLES[sample_id]["independent_decode"]
    command = recorded(sample_id)
    assert struct.unpack_from(">IIIB", command) == (
        reading["packet_type"], reading["version"], reading["sequence"], reading["last_data"])
    assert (command[18], reading["data_style"]) == (1, "Joint (1)")
    assert (command[26:28], reading["unused"]) == (b"\0\0", "0x0000")
    joints = struct.unpack(">9f", command[28:64])
    assert [round(j, 5) for j in joints[:4]] == [reading[f"J{i}"] for i in range(1, 5)]
    assert reading["J5"].startswith(str(round(joints[4], 5)))
    assert joints[6:] == (0.0, 0.0, 0.0)

    fake = fake_stmo(version=reading["version"], autostream=False, classic=protocol_version == 1)
    driver = stmo.StreamMotionDriver(fake.address, 5, False, protocol_version=protocol_version)
    driver.connect()
    try:
        if protocol_version == 1:  # the classic start ends with the first status
            first = threading.Thread(target=lambda: fake.wait_for(lambda: fake.peer) and fake.send_status(1, 0x00))
            first.start()
            driver.start(WAIT)
            first.join(WAIT)
            assert not first.is_alive()
        else:
            driver.start(WAIT)
        handle = driver.command_motion(
            [stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, list(joints[:6]))])
        fake.send_status(reading["sequence"])
        handle.wait_timeout(WAIT)
        assert fake.wait_command_seq(reading["sequence"])
        sent = fake.raw(1)[0]
    finally:
        driver.disconnect()
    assert sent[26:28] == unused
    assert sent[:26] + sent[28:] == command[:26] + command[28:]
    assert fake.alarms == []
