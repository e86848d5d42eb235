"""The SNPX HMI driver end to end: Python call -> frame the fake controller receives -> its reply ->
the Python result. Every wait has a time-out."""

import ipaddress
import itertools
import os
import signal
import socket
import struct
import threading
import time

import pytest

from fake_hmi import (  # noqa: F401  (fixtures)
    PORT, RESP, FakeHmi, ext_resp, fake_hmi, header, hmi_connect, init_ack, next_address, refusal, resp)
from fake_util import logged, read_to_end, real_samples, thread_cpu_ns, thread_ids, unread, wait_until
from stalls import stall_retried
from velmora import _velmora_core as core
from velmora import hmi

# A test that fails after a stall of the host (its process stopped for 0.3 s or more, which a
# heartbeat or a stream rightly takes for a dead link) runs again: those marked @stall_retried.
pytest_plugins = ["stall_retry"]

WAIT = 5.0

INIT_FRAME = bytes(56)
MAGIC_FRAME = bytes.fromhex(
    "08 00 01 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 01 C0 00 00 00 00 "
    "10 0E 00 00 01 01 4F 01 00 00 00 00 00 00 00 00 00 00 00 00")
# A refusal as a controller sent it, answering a write to a byte selector (seq1 6, seq2 9).
RECORDED_REFUSAL = bytes.fromhex(real_samples("binary_frames")["srtp-error-reply-write-byte-selector"]["hex"])
RECORDED_STATUS = "00 00 00 00 00 00 01 01 ff 04 00 00 7c 21"


def read_body(service, segment, index, size, payload=bytes(6)):
    return struct.pack("<BBHH6sH", service, segment, index, size, payload, 0)


def read_frame(seq, segment, index, size):
    """A read request's 56 bytes with sequence number `seq`, as captured clients send them."""
    head = bytearray.fromhex("02 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 "
                             "00 00 00 C0 00 00 00 00 10 0E 00 00 01 01")
    head[2] = head[30] = seq
    return bytes(head) + read_body(0x04, segment, index, size)


def returns(call, limit=30.0):
    """Runs `call` on a helper thread and checks that it returned (or raised) within `limit` seconds.
    Used where the fault would be a call that never returns: the fake holds its replies until it
    shuts down (60 s), so the limit is no measure of speed."""
    done = threading.Event()
    raised = []

    def run():
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - re-raised below
            raised.append(e)
        finally:
            done.set()

    threading.Thread(target=run, daemon=True).start()
    assert done.wait(limit), "the call did not return"
    if raised:
        raise raised[0]


# --- construction and connection -----------------------------------------------------------------


def test_constructor_address_forms():
    hmi.HmiDriver("10.0.0.5")
    hmi.HmiDriver(ipaddress.ip_address("10.0.0.5"))
    hmi.HmiDriver(ipaddress.IPv6Address("::1"))
    with pytest.raises(ValueError) as e:
        hmi.HmiDriver("robot")
    assert str(e.value) == "invalid IP address syntax"
    d = hmi.HmiDriver("10.0.0.5")
    assert (d.is_connected(), d.has_connection_errored()) == (False, False)
    assert hmi.HmiDriver.__text_signature__ == "(addr, *, first_asg_register=1, first_asg_entry=1)"
    assert hmi.HmiDriver.__doc__.splitlines()[:3] == [
        "The main driver struct for interfacing with a FANUC robot via SNPX HMI.",
        "This struct manages the connection to the HMI, sending commands, reading/writing data ports, and "
        "registering ASG variables.", ""]
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        d.disconnect()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        d.read(hmi.Register, 1)


def test_handshake_frames_and_first_sequence_number(hmi_connect):
    driver, fake = hmi_connect()
    frames = fake.wait_frames(3)
    assert frames[0].raw == INIT_FRAME
    assert frames[1].raw == MAGIC_FRAME
    clrasg = frames[2]
    assert clrasg.raw[:42] == struct.pack("<4H4IH3B3B2I2B", 2, 2, 0, 0, 0x100, 0, 0x100, 0, 0, 0, 0, 0, 0, 2, 0xC0,
                                          0, 0x0E10, 1, 1)
    assert clrasg.body == read_body(0x07, 0x38, 0, 6, b"CLRASG")
    assert fake.commands == ["CLRASG"]
    assert driver.is_connected() and not driver.has_connection_errored()
    driver.read(hmi.Register, 1).wait_timeout(WAIT)
    assert fake.frames[3].seq == 3


# A request's fixed 56 bytes (and payload) as captured clients send them to real controllers:
# bytes 9 and 17 are 0x01 in a short frame, 0x02 in an extended one (a payload after byte 56).
REQUEST_FRAMES = [
    ("read", lambda d: d.read(hmi.Register, 1, 2).wait_timeout(WAIT),
     "02 00 05 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 05 C0 00 00 00 00 "
     "10 0E 00 00 01 01 04 08 00 00 02 00 00 00 00 00 00 00 00 00"),
    ("short write", lambda d: d.write(hmi.Register, 1, [1, 2]).wait_timeout(WAIT),
     "02 00 05 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 05 C0 00 00 00 00 "
     "10 0E 00 00 01 01 07 08 00 00 02 00 01 00 02 00 00 00 00 00"),
    ("extended write", lambda d: d.write(hmi.Register, 1, [1, 2, 3, 4]).wait_timeout(WAIT),
     "02 00 05 00 08 00 00 00 00 02 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 05 80 00 00 00 00 "
     "10 0E 00 00 01 01 00 00 00 00 00 00 01 01 07 08 00 00 04 00 01 00 02 00 03 00 04 00"),
    ("SETASG", lambda d: d.register_asg(float, index=5, timeout_secs=WAIT),
     "02 00 05 00 11 00 00 00 00 02 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 05 80 00 00 00 00 "
     "10 0E 00 00 01 01 00 00 00 00 00 00 01 01 07 38 00 00 11 00" + b"SETASG 1 2 R[5] 0".hex()),
]


@pytest.mark.parametrize("call, frame", [c[1:] for c in REQUEST_FRAMES], ids=[c[0] for c in REQUEST_FRAMES])
def test_request_frames_as_captured_clients_send_them(hmi_connect, call, frame):
    driver, fake = hmi_connect()
    core._internal.hmi_set_sequence_counter(driver, 5)
    call(driver)  # each waits for its reply
    assert fake.frames[3].raw == bytes.fromhex(frame)


def test_connect_argument_checks(fake_hmi, capfd):
    d = hmi.HmiDriver(next_address())
    for bad in (0, -1.0, float("nan")):
        with pytest.raises(Exception, match="^HMI: Other Error: timeout_secs must be positive$"):
            d.connect(bad)
    assert "Attempting to connect" not in logged(capfd)
    with pytest.raises(Exception, match="^HMI: Other Error: Timeout must be positive$"):
        d.connect(1e-12)
    with pytest.raises(TypeError):
        d.connect("1")
    with pytest.raises(TypeError):
        d.connect(1.0, thread_config=3)
    for bad in (0, -1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="^heartbeat_secs must be a positive number of seconds"):
            d.connect(1.0, heartbeat_secs=bad)
    with pytest.raises(TypeError):
        d.connect(1.0, heartbeat_secs="1")
    assert not d.is_connected()


def test_connect_twice_sends_nothing(hmi_connect):
    driver, fake = hmi_connect()
    fake.wait_frames(3)
    driver.connect(WAIT)
    # The next frame on the wire is the following read, with the next sequence number.
    driver.read(hmi.Register, 1).wait_timeout(WAIT)
    assert [f.seq for f in fake.frames] == [0, 1, 2, 3] and fake.connections == 1


def test_connect_with_nothing_listening_fails_at_once():
    d = hmi.HmiDriver(next_address())
    # The refusal itself is raised, not the TimeoutError the 60 s budget would give.
    with pytest.raises(OSError, match="I/O Error: Connection refused"):
        d.connect(60.0)
    assert not d.is_connected()
    d.disconnect()


def test_bad_init_ack_then_reconnect(fake_hmi):
    fake = fake_hmi(init_ack=init_ack(pkt_type=3))
    d = hmi.HmiDriver(fake.address)
    with pytest.raises(Exception, match="^HMI: Other Error: Failed to receive ACK for INIT$"):
        d.connect(WAIT)
    assert not d.is_connected()
    # A failed handshake is not a connection: connect starts over on a new one.
    fake.init_ack = init_ack()
    d.connect(WAIT)
    assert d.is_connected() and fake.connections == 2
    assert d.read(hmi.Register, 1).wait_timeout(WAIT) == 0
    d.disconnect()


def test_handshake_timeout_keeps_the_record_for_disconnect(fake_hmi):
    fake = fake_hmi(init_ack="silent")
    d = hmi.HmiDriver(fake.address)
    with pytest.raises(TimeoutError, match="^Timeout$"):
        d.connect(0.3)
    assert not d.is_connected()
    d.disconnect()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        d.disconnect()


def test_handshake_waits_its_own_budget_past_the_retirement_bound(fake_hmi):
    """connect's time-out bounds the handshake: the retirement of unanswered requests never cuts it."""
    fake = fake_hmi(init_ack="silent")
    d = hmi.HmiDriver(fake.address)
    core._internal.hmi_set_retire_after(d, 0.1)
    start = time.monotonic()
    with pytest.raises(TimeoutError, match="^Timeout$"):
        d.connect(1.0)
    assert time.monotonic() - start >= 0.9
    assert core._internal.hmi_runner_stats(d)["retired"] == 0
    d.disconnect()


def test_runner_ending_mid_handshake_raises_its_error(fake_hmi):
    fake = fake_hmi(init_ack="silent")
    d = hmi.HmiDriver(fake.address)
    threading.Timer(0.3, fake.close_client).start()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        d.connect(WAIT)
    assert not d.is_connected()


@pytest.mark.parametrize("ack, budget, error", [(init_ack(pkt_type=3), WAIT, "Failed to receive ACK for INIT"),
                                                ("silent", 0.3, "^Timeout$")], ids=["bad INIT ack", "no INIT ack"])
def test_requests_after_a_failed_handshake_are_refused_unsent(fake_hmi, ack, budget, error):
    fake = fake_hmi(init_ack=ack)
    d = hmi.HmiDriver(fake.address)
    with pytest.raises(Exception, match=error):
        d.connect(budget)
    assert not d.is_connected()
    calls = [lambda: d.read(hmi.Register, 1), lambda: d.write(hmi.Register, 1, 5), d.clear_alarms,
             lambda: d.write_unsafe(hmi.Command, 0, "CLRALM"), lambda: d.register_asg(float, index=1, timeout_secs=WAIT)]
    for call in calls:
        with pytest.raises(Exception) as e:
            call()
        assert type(e.value) is hmi.NetworkError and str(e.value) == "HMI: Not connected"
    time.sleep(0.3)
    assert [f.raw for f in fake.frames] == [INIT_FRAME] and fake.register(1) == 0 and fake.commands == []
    d.disconnect()


# --- reads ---------------------------------------------------------------------------------------

# (port, index, count, segment, target_index, target_size, image set-up, expected value)
READS = [
    (hmi.DigitalOutput, 12, 1, 0x46, 8, 8, ("bits", 0x46, 11, True), True),
    (hmi.DigitalOutput, 1, 1, 0x46, 0, 8, ("bits", 0x46, 0, True), True),
    (hmi.DigitalOutput, 8, 1, 0x46, 0, 8, ("bits", 0x46, 7, True), True),
    (hmi.DigitalOutput, 9, 1, 0x46, 8, 8, ("bits", 0x46, 8, True), True),
    (hmi.DigitalInput, 6, 4, 0x48, 0, 16, ("raw", 0x48, b"\xc0\x01"), [True, True, True, False]),
    (hmi.RobotInput, 3, 1, 0x48, 5000, 8, ("bits", 0x48, 5003, True), True),
    (hmi.UopInput, 0, 1, 0x48, 6000, 8, ("bits", 0x48, 6000, True), True),
    (hmi.SopInput, 1, 1, 0x48, 7000, 8, ("bits", 0x48, 7000, True), True),
    (hmi.WeldOutput, 2, 3, 0x46, 8000, 8, ("bits", 0x46, 8003, True), [False, False, True]),
    (hmi.WireStickInput, 7, 41, 0x48, 8400, 48, ("bits", 0x48, 8447, True), [False] * 40 + [True]),
    (hmi.WireStickInput, 7, 42, 0x48, 8400, 56, ("bits", 0x48, 8448, True), [False] * 41 + [True]),
    (hmi.Register, 1, 3, 0x08, 0, 3, ("raw", 0x08, bytes.fromhex("0100feff0080")), [1, -2, -32768]),
    (hmi.Register, 1, 1, 0x08, 0, 1, ("raw", 0x08, b"\x39\x30"), 12345),
    (hmi.Register, 2, 4, 0x08, 1, 4, ("raw", 0x08, bytes.fromhex("0000010002000300ffff")), [1, 2, 3, -1]),
    (hmi.GroupInput, 0, 1, 0x0C, 0, 1, ("word", 0x0C, 0, -7), -7),
    (hmi.GroupOutput, 1, 2, 0x0A, 0, 2, ("word", 0x0A, 1, 9), [0, 9]),
    (hmi.AnalogInput, 2, 1, 0x0C, 1002, 1, ("word", 0x0C, 1002, 300), 300),
    (hmi.AnalogOutput, 2, 1, 0x0A, 1001, 1, ("word", 0x0A, 1001, 5), 5),
    (hmi.AnalogOutput, 1, 1, 0x0A, 1000, 1, ("word", 0x0A, 1000, 32767), 32767),
]


@pytest.mark.parametrize("port, index, count, segment, target, size, image, expected", READS)
def test_reads_request_bytes_and_typed_results(hmi_connect, port, index, count, segment, target, size, image,
                                               expected):
    driver, fake = hmi_connect()
    kind, seg, *rest = image
    if kind == "bits":
        fake.set_bit(seg, rest[0], rest[1])
    elif kind == "word":
        fake.set_word(seg, rest[0], rest[1])
    else:
        fake.words.get(seg, fake.bits.get(seg))[0:len(rest[0])] = rest[0]
    h = driver.read(port, index, count) if count != 1 else driver.read(port, index)
    value = h.wait_timeout(WAIT)
    assert value == expected and type(value) is type(expected)
    f = fake.frames[3]
    assert f.raw[:42] == struct.pack("<4H4IH3B3B2I2B", 2, 3, 0, 0, 0x100, 0, 0x100, 0, 0, 0, 0, 0, 0, 3, 0xC0, 0,
                                     0x0E10, 1, 1)
    assert f.body == read_body(0x04, segment, target, size)


@pytest.mark.parametrize(
    "port, args, exc, text",
    [
        (hmi.Command, (0,), PermissionError, "Port is not readable"),
        (hmi.Command, (0, 0), PermissionError, "Port is not readable"),
        (hmi.GroupInput, (0, 0), ValueError, "Count must be positive"),
        (hmi.DigitalInput, (65536,), ValueError, "out of range integral type conversion attempted"),
        (hmi.DigitalInput, (5, 65536), ValueError, "out of range integral type conversion attempted"),
        (hmi.SopInput, (0,), hmi.InvalidOperationError, "HMI: Zero Index"),
        (hmi.Register, (0, 2), hmi.InvalidOperationError, "HMI: Zero Index"),
        # Beyond 16 bits once the base is added, or a bit span beyond 16 bits: refused, never cut.
        (hmi.RobotInput, (65535,), ValueError, "address out of range: RobotInput 65535, 1 point, ends at wire offset "
                                                "70535, past the last address 65535"),
        (hmi.AnalogInput, (64600,), ValueError, "address out of range: AnalogInput 64600, 1 point, ends at wire offset "
                                                "65600, past the last address 65535"),
        (hmi.DigitalInput, (7, 65530), ValueError, "address out of range: DigitalInput 7, 65530 points, ends at wire "
                                                   "offset 65536, past the last address 65535"),
    ],
)
def test_read_refusals_send_nothing_and_take_no_sequence_number(hmi_connect, port, args, exc, text):
    driver, fake = hmi_connect()
    with pytest.raises(exc) as e:
        driver.read(port, *args)
    assert str(e.value) == text and type(e.value) is exc
    driver.read(hmi.Register, 1).wait_timeout(WAIT)
    assert len(fake.frames) == 4 and fake.frames[3].seq == 3


def test_read_argument_errors_name_the_argument(hmi_connect):
    driver, _ = hmi_connect()
    with pytest.raises(TypeError) as e:
        driver.read(3, 1)
    assert "port" in "".join(getattr(e.value, "__notes__", [])) + str(e.value)
    with pytest.raises((TypeError, OverflowError)) as e:
        driver.read(hmi.Command, -1)
    assert "index" in "".join(e.value.__notes__)
    with pytest.raises(TypeError) as e:
        driver.read(hmi.Register, 1, "2")
    assert "count" in "".join(e.value.__notes__)
    assert driver.read(hmi.DigitalInput, 65535).wait_timeout(WAIT) is False


# --- writes --------------------------------------------------------------------------------------

# (method, port, index, value, segment, target_index, target_size, payload of the frame)
WRITES = [
    ("write", hmi.DigitalOutput, 1, True, 0x46, 0, 1, bytes.fromhex("010000000000")),
    ("write", hmi.DigitalOutput, 4, [True, False, True], 0x46, 3, 3, bytes.fromhex("280000000000")),
    ("write", hmi.RobotOutput, 1, False, 0x46, 5000, 1, bytes(6)),
    ("write_unsafe", hmi.RobotInput, 0, True, 0x48, 5000, 1, bytes.fromhex("010000000000")),
    ("write_unsafe", hmi.RobotInput, 1, True, 0x48, 5001, 1, bytes.fromhex("020000000000")),
    ("write_unsafe", hmi.UopInput, 0, True, 0x48, 6000, 1, bytes.fromhex("010000000000")),
    ("write", hmi.SopOutput, 9, [True] * 9, 0x46, 7008, 9, bytes.fromhex("ff0100000000")),
    ("write", hmi.DigitalOutput, 8, [True] * 41, 0x46, 7, 41, bytes.fromhex("80ffffffffff")),
    ("write", hmi.DigitalOutput, 8, [True] * 42, 0x46, 7, 42, bytes.fromhex("80ffffffffff01")),
    ("write", hmi.DigitalOutput, 1, [False] * 8 + [True], 0x46, 0, 9, bytes.fromhex("000100000000")),
    ("write", hmi.Register, 1, [1, -2], 0x08, 0, 2, bytes.fromhex("0100feff0000")),
    ("write", hmi.Register, 1, [1, 2, 3], 0x08, 0, 3, bytes.fromhex("010002000300")),
    ("write", hmi.Register, 1, [1, 2, 3, 4], 0x08, 0, 4, bytes.fromhex("0100020003000400")),
    ("write", hmi.Register, 3, -1, 0x08, 2, 1, bytes.fromhex("ffff00000000")),
    ("write", hmi.Register, 3, 32767, 0x08, 2, 1, bytes.fromhex("ff7f00000000")),
    ("write", hmi.Register, 3, True, 0x08, 2, 1, bytes.fromhex("010000000000")),
    ("write", hmi.Register, 3, b"\x01\x02", 0x08, 2, 2, bytes.fromhex("010002000000")),
    ("write", hmi.Register, 3, [], 0x08, 2, 0, bytes(6)),
    ("write", hmi.Register, 65535, 7, 0x08, 65534, 1, bytes.fromhex("070000000000")),
    ("write", hmi.GroupOutput, 1, 258, 0x0A, 0, 1, bytes.fromhex("020100000000")),
    ("write", hmi.AnalogOutput, 2, 5, 0x0A, 1001, 1, bytes.fromhex("050000000000")),
    ("write_unsafe", hmi.GroupInput, 0, 5, 0x0C, 0, 1, bytes.fromhex("050000000000")),
    ("write_unsafe", hmi.AnalogInput, 1, 5, 0x0C, 1001, 1, bytes.fromhex("050000000000")),
    ("write", hmi.Command, 0, "CLRALM", 0x38, 0, 6, b"CLRALM"),
    ("write", hmi.Command, 0, ["CLRALM"], 0x38, 0, 6, b"CLRALM"),
    ("write", hmi.Command, 0, ["A", "B"], 0x38, 0, 3, b"A\rB\0\0\0"),
    ("write", hmi.Command, 0, ["", "CLRALM"], 0x38, 0, 7, b"\rCLRALM"),
]


@pytest.mark.parametrize("method, port, index, value, segment, target, size, payload", WRITES)
def test_writes_exact_frames(hmi_connect, method, port, index, value, segment, target, size, payload):
    driver, fake = hmi_connect()
    h = getattr(driver, method)(port, index, value)
    assert h.wait_timeout(WAIT) is None
    f = fake.frames[3]
    op = 0x100 if len(payload) <= 6 else 0x200  # bytes 9 and 17: 0x01 short, 0x02 extended
    assert (f.pkt_type, f.seq, f.seq2, f.op1, f.op2, f.mbox_dst) == (2, 3, 3, op, op, 0x0E10)
    assert (f.service, f.segment, f.index, f.size) == (0x07, segment, target, size)
    if len(payload) <= 6:
        assert f.msg_type == 0xC0 and f.text_len == 0 and len(f.raw) == 56 and f.payload == payload
    else:
        assert f.msg_type == 0x80 and f.text_len == len(payload) and len(f.raw) == 56 + len(payload)
        assert f.raw[42:50] == bytes(6) + b"\x01\x01" and f.payload == payload


def test_writes_land_in_the_image_and_read_back(hmi_connect):
    driver, fake = hmi_connect()
    driver.write(hmi.Register, 5, [100, -100, 7, 8]).wait_timeout(WAIT)
    driver.write(hmi.DigitalOutput, 3, [True, True, False, True]).wait_timeout(WAIT)
    assert [fake.register(n) for n in (5, 6, 7, 8)] == [100, -100, 7, 8]
    assert driver.read(hmi.Register, 5, 4).wait_timeout(WAIT) == [100, -100, 7, 8]
    assert driver.read(hmi.DigitalOutput, 3, 4).wait_timeout(WAIT) == [True, True, False, True]
    assert driver.clear_alarms().wait_timeout(WAIT) is None
    assert fake.commands == ["CLRASG", "CLRALM"]
    f = fake.frames[-1]
    assert (f.segment, f.index, f.size, f.payload, f.msg_type) == (0x38, 0, 6, b"CLRALM", 0xC0)


@pytest.mark.parametrize(
    "method, port, index, value, exc, text",
    [
        ("write", hmi.DigitalInput, 1, True, PermissionError, "Port is not writable"),
        ("write", hmi.DigitalInput, 1, "x", PermissionError, "Port is not writable"),
        ("write", hmi.GroupInput, 1, 1, PermissionError, "Port is not writable"),
        ("write", hmi.DigitalOutput, 1, 1, TypeError, "Expected type bool"),
        ("write", hmi.DigitalOutput, 1, [True, 0], TypeError, "Expected sequence of type bool"),
        ("write", hmi.Register, 1, 40000, OverflowError, "out of range integral type conversion attempted"),
        ("write", hmi.Register, 1, [1, -40000], OverflowError, "out of range integral type conversion attempted"),
        ("write", hmi.Register, 1, "12", TypeError, "Expected type int"),
        ("write", hmi.Register, 1, {1, 2}, TypeError, "Expected type int"),
        ("write", hmi.Register, 1, 1.5, TypeError, "Expected type int"),
        ("write", hmi.Command, 0, ["CLRALM", 1], TypeError, "Expected sequence of type str"),
        ("write", hmi.Register, 0, 1, hmi.InvalidOperationError, "HMI: Zero Index"),
        ("write_unsafe", hmi.SopInput, 0, True, hmi.InvalidOperationError, "HMI: Zero Index"),
        ("write", hmi.Register, 65536, 1, ValueError, "out of range integral type conversion attempted"),
        ("write_unsafe", hmi.Register, 70000, 1, ValueError, "out of range integral type conversion attempted"),
        ("write_unsafe", hmi.Register, 70000, "x", TypeError, "Expected type int"),
        ("write_unsafe", hmi.RobotInput, 65000, True, ValueError,
         "address out of range: RobotInput 65000, 1 point, ends at wire offset 70000, past the last address 65535"),
        # A write of no points has no last point: it is refused when its first lies past 65535.
        ("write", hmi.RobotOutput, 60537, [], ValueError,
         "address out of range: RobotOutput 60537, 0 points, starts at wire offset 65536, past the last address 65535"),
        ("write", hmi.Command, 0, "x" * 65536, ValueError, "out of range integral type conversion attempted"),
        # A text's bytes are its points: from offset 65530, the seventh would lie past 65535.
        ("write", hmi.Command, 65530, "CLRALM!", ValueError,
         "address out of range: Command 65530, 7 points, ends at wire offset 65536, past the last address 65535"),
        # One Command-port write is one command: the controller would start another at CR, LF or NUL.
        ("write", hmi.Command, 0, "CLRALM\rCLRASG", ValueError,
         "Command text cannot contain CR ('\\r'), found at position 6"),
        ("write_unsafe", hmi.Command, 0, "CLRALM\n", ValueError,
         "Command text cannot contain LF ('\\n'), found at position 6"),
        ("write", hmi.Command, 0, ["\0CLRASG"], ValueError,
         "Command text cannot contain NUL ('\\x00'), found at position 0"),
        ("write", hmi.Command, 0, ["CLRALM", "ÄÖ\r"], ValueError,
         "Command text cannot contain CR ('\\r'), found at position 2 of item 1"),
        ("write", hmi.Command, 70000, "A\rB", ValueError, "Command text cannot contain CR ('\\r'), found at position 1"),
    ],
    ids=lambda v: repr(v)[:24] if isinstance(v, (str, list, bytes)) else None,
)
def test_write_refusals_send_nothing(hmi_connect, method, port, index, value, exc, text):
    driver, fake = hmi_connect()
    with pytest.raises(exc) as e:
        getattr(driver, method)(port, index, value)
    assert str(e.value) == text and type(e.value) is exc
    driver.read(hmi.Register, 1).wait_timeout(WAIT)
    assert len(fake.frames) == 4 and fake.frames[3].seq == 3


def test_write_index_conversion_comes_before_the_writable_check(hmi_connect):
    driver, _ = hmi_connect()
    with pytest.raises(OverflowError) as e:
        driver.write(hmi.DigitalInput, -1, True)
    assert "index" in "".join(e.value.__notes__)
    with pytest.raises(TypeError) as e:
        driver.write("port", 1, True)
    assert "port" in "".join(e.value.__notes__)


def test_large_word_write_uses_the_extended_form(hmi_connect):
    driver, fake = hmi_connect()
    values = list(range(-500, 500))
    driver.write(hmi.Register, 10, values).wait_timeout(WAIT)
    f = fake.frames[3]
    assert f.text_len == 2000 and f.size == 1000 and f.payload == struct.pack("<1000h", *values)
    assert driver.read(hmi.Register, 10, 1000).wait_timeout(WAIT) == values


# The most one frame carries (its payload length is 16 bits): 32767 words either way; a bit write
# counts bits (65535 at most); a bit read asks for the whole bytes that hold its points, 65528
# bits, so its count is that less the first point's bit in its byte. And the last point's wire
# address is at most 65535 (the first point's address is the port's offset plus the index less its
# first index): a request past it would leave a controller to answer fewer points than asked for.
# So a bit write from address 7 ends at 65535 before it reaches 65535 bits.
# (method, port, index, count at the limit, segment, first point's address, frame's target_index and target_size)
COUNT_LIMITS = [
    ("read", hmi.Register, 1, 32767, 0x08, 0, (0, 32767)),
    ("read", hmi.DigitalInput, 0, 65528, 0x48, 0, (0, 65528)),
    ("read", hmi.DigitalOutput, 8, 65521, 0x46, 7, (0, 65528)),
    ("write", hmi.Register, 1, 32767, 0x08, 0, (0, 32767)),
    ("write", hmi.DigitalOutput, 1, 65535, 0x46, 0, (0, 65535)),
    ("write", hmi.DigitalOutput, 8, 65529, 0x46, 7, (7, 65529)),
    ("read", hmi.Register, 65531, 6, 0x08, 65530, (65530, 6)),
    ("read", hmi.DigitalInput, 65530, 6, 0x48, 65530, (65528, 8)),
    ("read", hmi.WireStickInput, 57134, 2, 0x48, 65534, (65528, 8)),
    ("write", hmi.AnalogOutput, 64531, 6, 0x0A, 65530, (65530, 6)),
    ("write", hmi.RobotOutput, 60531, 6, 0x46, 65530, (65530, 6)),
]
BIT_SEGMENTS = (0x46, 0x48)


@pytest.mark.parametrize("past", [0, 1], ids=["at", "past"])
@pytest.mark.parametrize("method, port, index, limit, segment, first, frame", COUNT_LIMITS,
                         ids=[f"{m}-{n}-{'bits' if s in BIT_SEGMENTS else 'words'}-from-{a}"
                              for m, _, _, n, s, a, _ in COUNT_LIMITS])
def test_counts_at_and_past_what_one_frame_carries_or_the_last_address(hmi_connect, method, port, index, limit,
                                                                       segment, first, frame, past):
    """A count at the limit goes out in one frame and gives its value; one more is refused at once,
    before a sequence number is taken or a byte is sent, and the connection serves on."""
    driver, fake = hmi_connect()
    words = segment not in BIT_SEGMENTS
    count = limit + past

    def image():
        if words:
            return list(struct.unpack_from(f"<{count}h", fake.words[segment], 2 * first))
        return [fake.bit(segment, first + k) for k in range(count)]

    if method == "read":
        mem = fake.words[segment] if words else fake.bits[segment]
        mem[:] = (bytes(range(7, 256)) * (len(mem) // 249 + 1))[:len(mem)]
        expected = image()
        call = lambda: driver.read(port, index, count)  # noqa: E731
    else:
        expected = [k * 37 % 65536 - 32768 for k in range(count)] if words else [k % 3 == 0 for k in range(count)]
        call = lambda: driver.write(port, index, expected)  # noqa: E731
    if past:
        with pytest.raises(ValueError) as e:
            call()
        last = first + count - 1
        name = next(n for n in dir(hmi) if getattr(hmi, n) is port)
        # A request past the last address says so; one that no frame carries, as an integer too wide.
        assert str(e.value) == (f"address out of range: {name} {index}, {count} points, ends at wire offset {last}, "
                                "past the last address 65535" if last > 65535 else
                                "out of range integral type conversion attempted")
        driver.read(hmi.Register, 1).wait_timeout(WAIT)
        assert len(fake.frames) == 4 and fake.frames[3].seq == 3
        return
    value = call().wait_timeout(WAIT)
    f = fake.frames[3]
    assert (f.service, f.segment, (f.index, f.size)) == ((0x04 if method == "read" else 0x07), segment, frame)
    if method == "write":
        assert value is None
        value = image()
    assert value == expected


# --- handles and casters -------------------------------------------------------------------------


def test_handle_states_and_repeated_reads(hmi_connect):
    driver, fake = hmi_connect()
    fake.hold = True
    h = driver.read(hmi.Register, 1, 2)
    assert (h.is_set(), h.timestamp()) == (False, None)
    with pytest.raises(Exception, match="^HMI: Response has not been fulfilled yet$"):
        h.get()
    with pytest.raises(TimeoutError, match="^Timeout$"):
        h.wait_timeout(0)
    fake.wait_frames(4)
    fake.hold = False
    before = time.time()
    fake.release()
    a = h.wait_timeout(WAIT)
    b = h.get()
    assert a == b == [0, 0] and a is not b
    assert h.is_set() and before - 1 < h.timestamp() < time.time() + 1
    assert h.wait_timeout(0) == [0, 0] and h.wait() == [0, 0]
    assert hmi.HmiHandle[int] is not None
    with pytest.raises(TypeError):
        hmi.HmiHandle()
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError):
            h.wait_timeout(bad)


@pytest.mark.parametrize(
    "port, index, count, reply, expected",
    [
        (hmi.Register, 1, 3, lambda s: resp(s, bytes.fromhex("0100feff0080")), [1, -2, -32768]),
        (hmi.Register, 1, 4, lambda s: resp(s, bytes(6)), "8 6"),
        (hmi.Register, 1, 4, lambda s: ext_resp(s, bytes(range(8))), [256, 770, 1284, 1798]),
        (hmi.Register, 1, 2, lambda s: ext_resp(s, bytes(range(4))), [256, 770]),
        (hmi.Register, 1, 1, lambda s: resp(s, b"\x05\x00\x09"), 5),
        (hmi.DigitalOutput, 4, 1, lambda s: resp(s, b"\x08"), True),
        (hmi.DigitalOutput, 4, 1, lambda s: resp(s, b"\xf7"), False),
        (hmi.DigitalOutput, 8, 41, lambda s: resp(s, b"\x80" + b"\xff" * 5), [True] * 41),
        (hmi.DigitalOutput, 8, 42, lambda s: resp(s, b"\x80" + b"\xff" * 5), "7 6"),
        (hmi.DigitalOutput, 8, 42, lambda s: ext_resp(s, b"\x80" + b"\xff" * 6), [True] * 42),
    ],
)
def test_reply_casters(hmi_connect, capfd, port, index, count, reply, expected):
    driver, fake = hmi_connect()
    fake.responder = lambda f: [reply(f.seq)] if f.seq >= 3 else None
    h = driver.read(port, index, count)
    if isinstance(expected, str):
        want, got = expected.split()
        for _ in range(2):  # the slot keeps the reply: the converter fails the same way each time
            with pytest.raises(Exception, match="^HMI: Malformed Response$"):
                h.wait_timeout(WAIT)
        err = logged(capfd)
        assert "Malformed response" in err and f"expected={want}" in err and f"got={got}" in err
    else:
        assert h.wait_timeout(WAIT) == expected


@pytest.mark.parametrize("reply", [lambda s: ext_resp(s, b"", service=0x07, flags=0xFFFF),
                                   lambda s: resp(s, b"xyz", status=0x0105, op=0x200, mbox_dst=0x3A30, seq2=9)])
def test_write_ack_ignores_the_reply_content(hmi_connect, reply):
    driver, fake = hmi_connect()
    fake.responder = lambda f: [reply(f.seq)] if f.seq >= 3 else None
    assert driver.write(hmi.Register, 1, 1).wait_timeout(WAIT) is None
    assert driver.is_connected()


# --- stream handling -----------------------------------------------------------------------------


def test_split_and_merged_replies(hmi_connect):
    driver, fake = hmi_connect()
    fake.set_register(1, 11)
    fake.split = [30]
    assert driver.read(hmi.Register, 1).wait_timeout(WAIT) == 11
    fake.split = None
    fake.merge = 2
    a, b = driver.read(hmi.Register, 1), driver.read(hmi.Register, 1, 4)
    assert (a.wait_timeout(WAIT), b.wait_timeout(WAIT)) == (11, [11, 0, 0, 0])
    # An extended reply split inside its payload is decoded once it is whole.
    fake.merge = 1
    fake.split = [40, 100]
    assert driver.read(hmi.Register, 1, 50).wait_timeout(WAIT) == [11] + [0] * 49


OUT_OF_ORDER = ("HMI: Frame decode error: a reply on sequence number 3 came after the reply to a request sent "
                "after its own")


@pytest.mark.parametrize("merged", [False, True], ids=["apart", "merged"])
def test_a_reply_out_of_order_ends_the_connection(hmi_connect, capfd, merged):
    driver, fake = hmi_connect()
    for n in (1, 2, 3):
        fake.set_register(n, n * 10)
    fake.hold = True
    handles = [driver.read(hmi.Register, n) for n in (1, 2, 3)]  # keys 3, 4, 5
    wait_held(fake, 3)
    fake.hold = False
    r3, r4, r5 = fake.held
    fake.release(order=[])
    if merged:
        # Key 5's reply is held until the next header: key 3's, which it has passed. No value.
        fake.send_raw(r5 + r3 + r4)
        for h in handles:
            with pytest.raises(Exception) as e:
                h.wait_timeout(WAIT)
            assert str(e.value) == OUT_OF_ORDER
    else:
        # Key 5's reply alone: the requests sent before it will get none and fail at once.
        fake.send_raw(r5)
        assert handles[2].wait_timeout(WAIT) == 30
        for h in handles[:2]:
            assert h.is_set()
            with pytest.raises(TimeoutError, match="^Timeout$"):
                h.get()
        assert driver.is_connected()
        fake.send_raw(r3)  # ... so a reply to one of them is out of order
    wait_until(lambda: not driver.is_connected(), WAIT)
    assert not driver.is_connected()
    err = logged(capfd)
    assert "HMI runner terminated with error error=" + OUT_OF_ORDER[len("HMI: "):] in err
    passed = err.count("HMI request got no reply: the controller answered a later request first")
    assert passed == (0 if merged else 2) and core._internal.hmi_runner_stats(driver)["passed"] == passed


def test_reply_with_unknown_key_is_logged_and_dropped(hmi_connect, capfd):
    driver, fake = hmi_connect()
    fake.send_raw(resp(200, b"\x01"))
    fake.send_raw(init_ack())  # a frame with a request body: dropped silently
    assert driver.read(hmi.Register, 1).wait_timeout(WAIT) == 0
    err = logged(capfd)
    assert err.count("HMI runner received response with no awaiting handle") == 1 and "seq=200" in err
    assert driver.is_connected()
    stats = core._internal.hmi_runner_stats(driver)
    assert (stats["unmatched"], stats["frames_sent"], stats["frames_received"]) == (2, 4, 6)


def wait_held(fake, n):
    wait_until(lambda: len(fake.held) >= n, WAIT)
    assert len(fake.held) == n


def test_key_in_flight_is_skipped_and_a_full_table_waits_for_a_free_key(hmi_connect):
    driver, fake = hmi_connect()
    fake.set_register(1, 1)
    fake.set_register(2, 2)
    fake.hold = True
    first = driver.read(hmi.Register, 1)  # key 3
    others = [driver.read(hmi.Register, 2) for _ in range(255)]  # keys 4 .. 255, 0 .. 2
    core._internal.hmi_set_sequence_counter(driver, 10)
    again = driver.read(hmi.Register, 2)  # built with key 10: every key is in flight
    fake.wait_frames(3 + 256)
    wait_held(fake, 256)
    # The 257th request waits for a key; its caller's time-out bounds the wait.
    with pytest.raises(TimeoutError, match="^Timeout$"):
        again.wait_timeout(0.3)
    assert len(fake.frames) == 3 + 256
    replies = list(fake.held)  # by key: 3, 4, .. 255, 0, 1, 2
    fake.release(order=[])
    fake.send_raw(replies[0])  # the reply to key 3 frees that key
    assert first.wait_timeout(WAIT) == 1
    # Key 10 is still in flight: the waiting request goes out under the next free key, 3.
    wait_held(fake, 1)
    assert fake.frames[-1].seq == 3 and fake.frames[-1].seq2 == 3 and fake.frames[-1].index == 1
    fake.send_raw(b"".join(replies[1:]))
    assert [h.wait_timeout(WAIT) for h in others] == [2] * 255
    fake.hold = False
    fake.release()
    assert again.wait_timeout(WAIT) == 2
    stats = core._internal.hmi_runner_stats(driver)
    assert stats["key_waits"] >= 1 and stats["rekeyed"] == 1 and stats["unmatched"] == 0
    assert stats["frames_sent"] == 3 + 257 and (stats["retired"], stats["passed"]) == (0, 0)


PASSED = "HMI request got no reply: the controller answered a later request first"


def test_lost_reply_stalls_nothing_and_fails_its_caller_once(fake_hmi, capfd):
    fake = fake_hmi()
    for n in range(1, 301):
        fake.set_register(n, n)
    dropped = []

    def drop_first_read(f):
        if f.service == 0x04 and not dropped:
            dropped.append(f.seq)
            return []
        return None

    fake.responder = drop_first_read
    d = hmi.HmiDriver(fake.address)
    d.connect(WAIT)
    try:
        lost = d.read(hmi.Register, 1)  # key 3: its reply never comes
        # The reply to the next request shows that it never will: its caller gets Timeout at once,
        # long before the retirement bound.
        assert d.read(hmi.Register, 2).wait_timeout(WAIT) == 2
        assert lost.is_set() and lost.timestamp() is not None
        for wait in (lost.get, lambda: lost.wait_timeout(WAIT)):
            with pytest.raises(TimeoutError, match="^Timeout$"):
                wait()
        # 300 requests one after the other: the counter comes round to the lost key and beyond.
        assert [d.read(hmi.Register, n).wait_timeout(WAIT) for n in range(1, 301)] == list(range(1, 301))
        # And 300 at once: 256 go out, the rest wait for a key.
        handles = [d.read(hmi.Register, n) for n in range(1, 301)]
        assert [h.wait_timeout(WAIT) for h in handles] == list(range(1, 301))
        assert dropped == [3] and d.is_connected()
        err = logged(capfd)
        assert err.count(PASSED) == 1 and f"{PASSED} seq=3\n" in err
        assert "retiring it" not in err
        stats = core._internal.hmi_runner_stats(d)
        assert (stats["passed"], stats["retired"], stats["unmatched"]) == (1, 0, 0)
        for wait in (hmi.HmiHandle.wait, hmi.HmiHandle.wait_timeout):  # the bound callers meet by default
            assert "reply has not come 10 seconds after it was sent is retired" in wait.__doc__
    finally:
        d.disconnect()


@pytest.mark.parametrize("every", [100, 20], ids=["1 %", "5 %"])
def test_pipelined_reads_with_requests_never_answered_cost_only_their_callers(fake_hmi, capfd, every):
    # 30,000 reads of distinct registers from 8 threads, each with 64 in flight (more than the 256
    # keys in all), and the controller never answers one read in `every`: each is passed by the
    # next reply, so no key stays held and the connection never runs out of them.
    fake = fake_hmi()
    total, threads, batch = 30_000, 8, 64
    for n in range(1, total + 1):
        fake.set_register(n, n)
    seen, dropped = itertools.count(), set()

    def drop_one_in_every(f):
        if f.service == 0x04 and next(seen) % every == every // 2:
            dropped.add(f.index + 1)  # the register it read
            return []
        return None

    fake.responder = drop_one_in_every
    d = hmi.HmiDriver(fake.address)
    d.connect(WAIT)
    results = {}
    deadline = time.monotonic() + 120  # a bound for the whole run, however slow the machine

    def reader(first):
        numbers = range(first, total + 1, threads)
        for i in range(0, len(numbers), batch):
            handles = [(n, d.read(hmi.Register, n)) for n in numbers[i:i + batch]]
            for n, h in handles:
                try:
                    results[n] = h.wait_timeout(max(0.0, deadline - time.monotonic()))
                except Exception as e:  # noqa: BLE001 - judged below
                    results[n] = e

    try:
        workers = [threading.Thread(target=reader, args=(t + 1,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(130)
        assert len(dropped) == total // every and len(results) == total
        wrong = {n: r for n, r in results.items()
                 if not (isinstance(r, TimeoutError) if n in dropped else r == n)}
        assert not wrong
        assert d.is_connected()
        stats = core._internal.hmi_runner_stats(d)
        assert (stats["passed"], stats["retired"], stats["unmatched"], stats["unsent"]) == (total // every, 0, 0, 0)
        assert "HMI runner terminated" not in logged(capfd)
    finally:
        d.disconnect()


LATE = "HMI reply came after its request was retired, dropped"


def test_late_replies_of_retired_requests_reach_no_other_request(fake_hmi, capfd):
    fake = fake_hmi()
    for n in range(1, 357):
        fake.set_register(n, n)
    d = hmi.HmiDriver(fake.address)
    core._internal.hmi_set_retire_after(d, 2.0)
    d.connect(WAIT)
    try:
        fake.hold = True
        # A read, a write and a 10-register read (keys 3, 4, 5) whose replies come only after retirement.
        retired = [d.read(hmi.Register, 1), d.write(hmi.Register, 5, 77), d.read(hmi.Register, 11, 10)]
        wait_held(fake, 3)
        for h in retired:
            with pytest.raises(TimeoutError, match="^Timeout$"):
                h.wait_timeout(WAIT)
        # 256 reads at once: the retired keys stay out of use, so 253 go out and 3 wait for a key.
        reads = [d.read(hmi.Register, n) for n in range(101, 357)]
        wait_held(fake, 3 + 253)
        assert len(fake.frames) == 3 + 3 + 253
        assert {f.seq for f in fake.data_frames()[3:]} == set(range(256)) - {3, 4, 5}
        # The late replies come first, then the others': each late one is dropped and frees a key
        # for a waiting read.
        fake.hold = False
        fake.release()
        assert [h.wait_timeout(WAIT) for h in reads] == list(range(101, 357))
        assert d.is_connected() and d.read(hmi.Register, 7).wait_timeout(WAIT) == 7
        for h in retired:  # still the retirement's Timeout
            with pytest.raises(TimeoutError, match="^Timeout$"):
                h.get()
        err = logged(capfd)
        assert err.count(LATE) == 3 and all(f"{LATE} seq={k}" in err for k in (3, 4, 5))
        assert err.count("HMI request got no reply in time, retiring it") == 3
        assert "HMI runner terminated" not in err
        stats = core._internal.hmi_runner_stats(d)
        assert (stats["retired"], stats["late"], stats["unmatched"]) == (3, 3, 0) and stats["key_waits"] >= 1
    finally:
        d.disconnect()


def test_late_frame_that_cannot_be_the_retired_request_s_reply_ends_the_connection(fake_hmi, capfd):
    fake = fake_hmi()
    fake.set_register(2, 22)
    d = hmi.HmiDriver(fake.address)
    core._internal.hmi_set_retire_after(d, 0.2)
    d.connect(WAIT)
    try:
        fake.responder = lambda f: [] if f.seq == 3 else None
        lost = d.read(hmi.Register, 1)  # key 3, never answered in time
        with pytest.raises(TimeoutError, match="^Timeout$"):
            lost.wait_timeout(WAIT)
        assert d.read(hmi.Register, 2).wait_timeout(WAIT) == 22
        # 20 payload bytes on key 3: no reply to a 1-register read, so the stream no longer lines up.
        fake.send_raw(ext_resp(3, bytes(20)))
        wait_until(lambda: not d.is_connected(), WAIT)
        assert not d.is_connected()
        err = logged(capfd)
        assert "HMI runner terminated with error error=Frame decode error: an extended reply announces 20" in err
        assert LATE not in err and core._internal.hmi_runner_stats(d)["late"] == 0
    finally:
        d.disconnect()


EXHAUSTED = "Other Error: the controller sent nothing for 2 s while every sequence number was held: connection given up"


def test_a_controller_that_answers_none_of_256_requests_ends_the_connection_and_a_reconnect_works(fake_hmi, capfd):
    fake = fake_hmi()
    fake.set_register(1, 5)
    d = hmi.HmiDriver(fake.address)
    core._internal.hmi_set_retire_after(d, 1.0)
    d.connect(WAIT)
    try:
        fake.hold = True  # the controller takes requests and answers none
        lost = [d.read(hmi.Register, 1) for _ in range(256)]  # keys 3 .. 255, 0 .. 2
        unsent = d.read(hmi.Register, 1)  # no key left: it waits for one
        for h in lost + [unsent]:  # retired, and failed unsent, each after the retirement bound
            with pytest.raises(TimeoutError, match="^Timeout$"):
                h.wait_timeout(WAIT)
        wait_held(fake, 256)
        assert d.is_connected()
        # Every key is held by a retired request. A request made now waits for a key; before its
        # own bound passes, the controller has sent nothing for two bounds since the last key was
        # taken, and the connection ends: the waiting request fails with the end's error.
        waiting = d.read(hmi.Register, 1)
        with pytest.raises(Exception) as e:
            waiting.wait_timeout(WAIT)
        assert str(e.value) == "HMI: " + EXHAUSTED
        wait_until(lambda: not d.is_connected(), WAIT)
        assert not d.is_connected() and len(fake.frames) == 3 + 256
        with pytest.raises(Exception, match="^HMI: Not connected$"):
            d.read(hmi.Register, 1)
        err = logged(capfd)
        assert f"HMI runner terminated with error error={EXHAUSTED}\n" in err
        assert err.count("HMI request could not be sent in time, failing it unsent") == 1
        stats = core._internal.hmi_runner_stats(d)
        assert (stats["retired"], stats["unsent"], stats["late"], stats["passed"]) == (256, 1, 0, 0)
        # The controller works again: a reconnect restores service.
        fake.hold = False
        fake.release(order=[])
        d.connect(WAIT)
        assert d.read(hmi.Register, 1).wait_timeout(WAIT) == 5 and d.is_connected() and fake.connections == 2
    finally:
        d.disconnect()


STUCK = "Other Error: the controller took only part of a request in the 1 s after its first bytes went out: " \
        "connection given up"


def test_a_controller_that_stops_reading_mid_frame_ends_the_connection_and_a_reconnect_works(fake_hmi, capfd):
    # The controller stops reading while threads write large register blocks: the socket fills
    # part-way through a frame, which cannot be taken back. One retirement bound after its first
    # bytes went out the connection ends, so every caller, in wait() too, is done by then: its
    # request answered, retired, failed unsent, or the end's error.
    fake = fake_hmi(rcvbuf=4096)
    fake.set_register(40_000, 5)
    d = hmi.HmiDriver(fake.address)
    core._internal.hmi_set_retire_after(d, 1.0)
    d.connect(WAIT)
    # More bytes than the kernel lets the driver's socket hold, however far it grows its buffer.
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        most = int(f.read().split()[2])
    block, threads = [7] * 30_000, 8
    per_thread = most // (threads * 2 * len(block)) + 4
    results, refused = [], []

    def writer():
        handles = []
        for _ in range(per_thread):
            try:
                handles.append(d.write(hmi.Register, 1, block))
            except Exception as e:  # noqa: BLE001 - a call made after the end: judged below
                refused.append(e)
        for h in handles:
            try:
                results.append(h.wait())
            except Exception as e:  # noqa: BLE001 - judged below
                results.append(e)

    try:
        fake.stall_reading = True
        workers = [threading.Thread(target=writer, daemon=True) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:  # a caller the end did not reach would wait as long as the stall lasts
            w.join(30)
        assert not any(w.is_alive() for w in workers), "a caller is still waiting"
        # On a slow machine the connection can end before every call is made: those fail at once.
        assert len(results) + len(refused) == threads * per_thread
        assert all(str(e) == "HMI: Not connected" for e in refused), refused
        texts = [str(r) for r in results]
        assert all(r is None or t in ("Timeout", "HMI: " + STUCK) for r, t in zip(results, texts))
        assert "HMI: " + STUCK in texts and "Timeout" in texts
        assert not d.is_connected()
        with pytest.raises(Exception, match="^HMI: Not connected$"):
            d.read(hmi.Register, 1)
        assert f"HMI runner terminated with error error={STUCK}\n" in logged(capfd)
        # The controller reads again: a reconnect serves.
        fake.stall_reading = False
        d.connect(WAIT)
        assert d.read(hmi.Register, 40_000).wait_timeout(WAIT) == 5 and fake.connections == 2
    finally:
        fake.stall_reading = False
        d.disconnect()


# A controller that reads steadily but slowly (100 KB/s), under 40 threads writing 64 KB blocks: a
# request can wait to be sent, then while the controller takes its frame, then for its reply. No
# caller waits past four retirement bounds after making its request, the bound the README states
# (with the runner's clock checks, under 0.15 s each, and room for a busy machine).
def test_no_caller_waits_past_four_bounds_against_a_steadily_slow_reader(fake_hmi):
    bound = 1.0
    fake = fake_hmi(rcvbuf=4096, read_rate=100_000)
    d = hmi.HmiDriver(fake.address)
    core._internal.hmi_set_retire_after(d, bound)
    d.connect(WAIT)
    lives = []
    end = time.monotonic() + 5 * bound

    def writer():
        while time.monotonic() < end and d.is_connected():
            try:
                h = d.write(hmi.Register, 1, [7] * 32_000)
            except Exception:  # noqa: BLE001 - the connection ended under a load that slowed the reader
                return
            made, made_wall = time.monotonic(), time.time()
            try:
                h.wait_timeout(60)
            except Exception:  # noqa: BLE001 - Timeout or the connection's end: judged by when it came
                pass
            # When the runner filled the slot (its wall-clock stamp), unless the system clock
            # stepped meanwhile: the wait's own end, on the monotonic clock, bounds it too.
            lives.append(min(h.timestamp() - made_wall, time.monotonic() - made))

    try:
        workers = [threading.Thread(target=writer, daemon=True) for _ in range(40)]
        for w in workers:
            w.start()
        joined = time.monotonic() + 60
        for w in workers:
            w.join(max(0.0, joined - time.monotonic()))
        assert not any(w.is_alive() for w in workers), "a caller is still waiting"
        assert max(lives) <= 4 * bound + 0.6, sorted(lives)[-5:]
    finally:
        d.disconnect()


# A controller stops reading while large writes go out, and the connection ends with them
# outstanding: given up (the controller took only part of a frame within the bound), or the
# owner's disconnect. What the kernel still held for that connection never reaches the controller:
# when it reads the old connection again, after a newer write on a new one, it finds only what it
# had received before the end, never the stale writes that would overwrite the newer value.
@pytest.mark.parametrize("ending", ["given up", "disconnect"])
def test_nothing_of_an_ended_connection_reaches_the_controller_afterwards(fake_hmi, ending):
    fake = fake_hmi(rcvbuf=4096)
    d = hmi.HmiDriver(fake.address)
    core._internal.hmi_set_retire_after(d, 1.0)
    d.connect(WAIT)
    old = None
    try:
        fake.stall_reading = True
        stale = [d.write(hmi.Register, 1, [7] * 30_000) for _ in range(64)]  # 3.8 MB
        if ending == "given up":
            assert wait_until(lambda: not d.is_connected(), 30), "the connection was not given up"
        else:
            assert wait_until(lambda: core._internal.hmi_runner_stats(d)["write_calls"] > 0, WAIT)
            d.disconnect()
        # The runner is marked ended before it fails what it held.
        assert wait_until(lambda: all(h.is_set() for h in stale), WAIT)
        old = fake.detach_client()
        received = unread(old)  # what the controller had taken before the end
        fake.stall_reading = False
        d.connect(WAIT)
        d.write(hmi.Register, 1, [9] * 30_000).wait_timeout(WAIT)
        assert fake.register(1) == 9 and fake.register(30_000) == 9
        assert read_to_end(old) <= received
    finally:
        fake.stall_reading = False
        d.disconnect()
        if old is not None:
            old.close()


# The controller repeats a reply: the first `cut` bytes of the repeat's header hand the reply on,
# which frees its sequence number, and a new request takes that number before the rest of the
# repeat comes. The repeat began before that request was sent, so it cannot be its reply: it is
# dropped as a reply no request awaits, and the request gets its own.
@pytest.mark.parametrize("cut", [32, 41])
def test_a_repeated_reply_never_answers_a_request_sent_while_it_arrived(hmi_connect, capfd, cut):
    driver, fake = hmi_connect()
    fake.set_register(1, 111)
    fake.set_register(2, 222)
    fake.hold = True
    first = driver.read(hmi.Register, 1)  # key 3
    wait_held(fake, 1)
    reply = fake.held[0]
    fake.release(order=[])
    fake.send_raw(reply + reply[:cut])
    assert first.wait_timeout(WAIT) == 111
    core._internal.hmi_set_sequence_counter(driver, 3)
    second = driver.read(hmi.Register, 2)  # key 3 again
    wait_held(fake, 1)
    assert fake.frames[-1].seq == 3
    fake.send_raw(reply[cut:])
    fake.hold = False
    fake.release()  # the second request's own reply
    assert second.wait_timeout(WAIT) == 222
    assert driver.is_connected() and driver.read(hmi.Register, 1).wait_timeout(WAIT) == 111
    err = logged(capfd)
    assert err.count("HMI runner received response with no awaiting handle seq=3\n") == 1
    assert core._internal.hmi_runner_stats(driver)["unmatched"] == 1


# The controller sends a reply, 3 MB of replies and the first reply again, in one write. Once all of
# it has reached this host, the repeat's sequence number is taken by a new request (set back through
# the hook) while the repeat may still wait unread behind the large replies: it came before that
# request was sent, so it answers none, and the new read gets its own value, in every round.
def test_a_repeated_reply_already_here_answers_no_request_sent_after_it_came(hmi_connect, capfd):
    driver, fake = hmi_connect()
    fake.set_register(1, 111)
    fake.set_register(2, 222)
    rounds = 20
    for _ in range(rounds):
        fake.hold = True
        first = driver.read(hmi.Register, 1)
        large = [driver.read(hmi.Register, 1, 32_767) for _ in range(48)]
        wait_held(fake, 49)
        fake.hold = False
        key = fake.frames[-49].seq
        reply = fake.held[0]
        blob = reply + b"".join(fake.held[1:]) + reply
        fake.release(order=[])
        sending = threading.Thread(target=fake.send_raw, args=(blob,), daemon=True)
        sending.start()
        assert first.wait_timeout(WAIT) == 111
        sending.join(30)
        assert not sending.is_alive() and wait_until(lambda: fake.unsent() == 0, WAIT)
        core._internal.hmi_set_sequence_counter(driver, key)
        second = driver.read(hmi.Register, 2)
        assert second.wait_timeout(WAIT) == 222
        assert all(len(h.wait_timeout(WAIT)) == 32_767 for h in large)
    assert driver.is_connected() and core._internal.hmi_runner_stats(driver)["unmatched"] == rounds
    assert "HMI runner received response with no awaiting handle seq=" in logged(capfd)


def test_a_reply_waits_for_the_judged_part_of_the_next_header_and_a_stall_inside_it_is_harmless(hmi_connect, capfd):
    driver, fake = hmi_connect()
    fake.set_register(1, 111)
    fake.set_register(2, 222)
    fake.hold = True
    first, second = driver.read(hmi.Register, 1), driver.read(hmi.Register, 2)  # keys 3, 4
    wait_held(fake, 2)
    fake.hold = False
    r1, r2 = fake.held
    fake.release(order=[])
    # A reply whole, with the first 10 bytes of the next one's header; then the link stalls, longer
    # than a segment lost and sent again twice takes. The reply is held, and nothing ends.
    fake.send_raw(r1 + r2[:10])
    time.sleep(1.5)
    assert not first.is_set() and driver.is_connected()
    # The header's judged bytes end with msg_type, its 32nd byte: with it the held reply goes on,
    # before the rest of the header has come.
    fake.send_raw(r2[10:31])
    with pytest.raises(TimeoutError, match="^Timeout$"):
        first.wait_timeout(0.2)
    fake.send_raw(r2[31:32])
    assert first.wait_timeout(WAIT) == 111 and not second.is_set()
    fake.send_raw(r2[32:])
    assert second.wait_timeout(WAIT) == 222 and driver.is_connected()
    assert "HMI runner terminated" not in logged(capfd)


@stall_retried  # its waits are timed against the request's bound
def test_a_reply_that_came_in_time_keeps_its_value_through_a_stall_past_its_request_s_bound(fake_hmi, capfd):
    # A reply halfway to its request's bound, then a header that stalls past that bound: the stall
    # is waited for from when the reply came, as after an early one, and nothing fails.
    bound = 3.0
    fake = fake_hmi()
    fake.set_register(1, 111)
    fake.set_register(2, 222)
    d = hmi.HmiDriver(fake.address)
    core._internal.hmi_set_retire_after(d, bound)
    d.connect(WAIT)
    try:
        fake.hold = True
        first = d.read(hmi.Register, 1)  # key 3
        wait_held(fake, 1)
        written = time.monotonic()  # the first request went out before this
        time.sleep(bound / 2)
        second = d.read(hmi.Register, 2)  # key 4
        wait_held(fake, 2)
        fake.hold = False
        r1, r2 = fake.held
        fake.release(order=[])
        fake.send_raw(r1 + r2[:10])
        time.sleep(max(0.0, written + bound + 0.3 - time.monotonic()))  # past the first request's bound
        fake.send_raw(r2[10:])
        assert first.wait_timeout(WAIT) == 111 and second.wait_timeout(WAIT) == 222
        assert d.is_connected() and d.read(hmi.Register, 1).wait_timeout(WAIT) == 111
        err = logged(capfd)
        assert "HMI runner terminated" not in err and "retiring it" not in err
        stats = core._internal.hmi_runner_stats(d)
        assert (stats["retired"], stats["late"], stats["passed"]) == (0, 0, 0)
    finally:
        d.disconnect()


def test_a_slow_controller_that_keeps_answering_keeps_the_connection_while_every_key_is_held(fake_hmi, capfd):
    # 300 callers with one read each out at all times, against a controller that answers one
    # request every 150 ms: every key stays held, and most replies come long after their requests
    # were retired. The controller never stops sending, so the connection stays: each caller gets
    # its own value or Timeout, and the controller keeps its single session.
    bound = 1.0
    callers = 300
    fake = fake_hmi()
    for n in range(1, callers + 1):
        fake.set_register(n, n)
    fake.delay = 0.15
    d = hmi.HmiDriver(fake.address)
    core._internal.hmi_set_retire_after(d, bound)
    d.connect(WAIT)
    try:
        out, done = {}, []
        end = time.monotonic() + 4 * bound
        while time.monotonic() < end:
            for n in range(1, callers + 1):
                h = out.get(n)
                if h is None or h.is_set():
                    if h is not None:
                        done.append((n, h))
                    out[n] = d.read(hmi.Register, n)
            time.sleep(0.005)
        fake.delay = 0.0
        done.extend(out.items())
        assert wait_until(lambda: all(h.is_set() for _, h in done), 3 * WAIT)
        results = []
        for n, h in done:
            try:
                results.append(h.get() == n)
            except TimeoutError:
                results.append(None)
        assert False not in results and True in results and None in results
        stats = core._internal.hmi_runner_stats(d)
        assert stats["key_waits"] >= 1 and stats["late"] >= 1 and stats["unmatched"] == 0

        def answered_all():  # the controller has caught up: a new request is answered at once
            s = core._internal.hmi_runner_stats(d)
            return s["frames_received"] == s["frames_sent"]

        assert wait_until(answered_all, 3 * WAIT)
        assert d.is_connected() and d.read(hmi.Register, 7).wait_timeout(WAIT) == 7 and fake.connections == 1
        assert "HMI runner terminated" not in logged(capfd)
    finally:
        d.disconnect()


BEGINS_WITH_0 = "HMI: Frame decode error: a frame header begins with byte 0, a reply's with 3"


# A stray byte after a reply: `merged` in one piece with the reply, else after the reply (handed on,
# the stream having ended with it). A byte that no header can begin with ends the connection at
# once, with no value handed on; one that can waits for the rest of the header for the retirement
# bound (1 s here) from when the reply came, then ends it.
@pytest.mark.parametrize("stray, merged, error", [
    (b"\x00", True, BEGINS_WITH_0),
    (b"\x00", False, BEGINS_WITH_0),
    (b"\x03", True, "HMI: Frame decode error: a reply was followed by only 1 of the 42 bytes of a frame header "
                     "in the 1 s after it came"),
], ids=["cannot begin, merged", "cannot begin, apart", "can begin, merged"])
def test_a_stray_byte_after_a_reply_yields_no_value(fake_hmi, capfd, stray, merged, error):
    fake = fake_hmi()
    fake.set_register(1, 111)
    d = hmi.HmiDriver(fake.address)
    core._internal.hmi_set_retire_after(d, 1.0)
    d.connect(WAIT)
    try:
        fake.responder = lambda f: [fake.auto_reply(f) + stray] if merged and f.seq == 3 else None
        h = d.read(hmi.Register, 1)  # key 3
        if merged:
            with pytest.raises(Exception) as e:
                h.wait_timeout(WAIT)
            assert str(e.value) == error
        else:
            assert h.wait_timeout(WAIT) == 111
            fake.send_raw(stray)
        wait_until(lambda: not d.is_connected(), WAIT)
        assert not d.is_connected()
        assert f"HMI runner terminated with error error={error[len('HMI: '):]}\n" in logged(capfd)
        assert core._internal.hmi_runner_stats(d)["retired"] == 0
    finally:
        d.disconnect()


# A read's reply short by some bytes, completed by the next reply's first bytes: (registers, bytes
# missing). Delivered, its values would end in bytes of the next header.
SHORT_REPLIES = [
    (10, 4),  # the last two registers: the next header's pkt_type and seq1
    (3, 8),  # the last register: the next header's pkt_type
    (1, 14),  # the register: the next header's seq1
]


@pytest.mark.parametrize("count, short", SHORT_REPLIES)
def test_a_short_reply_completed_by_a_trickling_next_reply_yields_no_value(hmi_connect, capfd, count, short):
    driver, fake = hmi_connect()
    for n in range(1, 11):
        fake.set_register(n, 1100 + n)
    fake.hold = True
    first, second = driver.read(hmi.Register, 1, count), driver.read(hmi.Register, 1, 10)  # keys 3, 4
    wait_held(fake, 2)
    fake.hold = False
    r1, r2 = fake.held
    fake.release(order=[])
    fake.send_raw(r1[:-short])
    for i in range(0, len(r2), 20):  # the next reply in 20-byte pieces, as a slow link gives them
        time.sleep(0.06)
        fake.send_raw(r2[i:i + 20])
    for h in (first, second):  # an error, never a value
        with pytest.raises(Exception, match="^HMI: Frame decode error: "):
            h.wait_timeout(WAIT)
    wait_until(lambda: not driver.is_connected(), WAIT)
    assert not driver.is_connected() and "HMI runner terminated with error" in logged(capfd)


def test_refused_request_fails_alone(hmi_connect, capfd):
    driver, fake = hmi_connect()
    for n in (1, 2, 3):
        fake.set_register(n, 10 * n)
    fake.responder = lambda f: [RECORDED_REFUSAL] if f.seq == 6 else None
    fake.hold = True
    reads = [driver.read(hmi.Register, n) for n in (1, 2, 3)]  # keys 3, 4, 5
    refused = driver.write_unsafe(hmi.Command, 0, "X")  # key 6: answered with the recorded refusal
    fake.wait_frames(7)
    wait_held(fake, 4)
    fake.hold = False
    fake.release(merged=True)
    for _ in range(2):
        with pytest.raises(Exception) as e:
            refused.wait_timeout(WAIT)
        assert type(e.value) is hmi.CommandError
        assert str(e.value) == "HMI: Controller refused the request: status " + RECORDED_STATUS
    assert [h.wait_timeout(WAIT) for h in reads] == [10, 20, 30]
    assert refused.is_set() and driver.is_connected()
    # A refusal nobody waits for is logged like any unmatched reply; the connection goes on.
    fake.responder = None
    fake.send_raw(refusal(200))
    assert driver.read(hmi.Register, 2).wait_timeout(WAIT) == 20
    err = logged(capfd)
    assert err.count("HMI runner received response with no awaiting handle") == 1 and "seq=200" in err
    assert "HMI runner terminated" not in err and driver.is_connected()
    assert core._internal.hmi_runner_stats(driver)["unmatched"] == 1


def test_refused_handshake_and_registration_raise_the_refusal(fake_hmi):
    from fake_hmi import FakeHmiAsg
    fake = fake_hmi(cls=FakeHmiAsg)
    refuse = {"CLRASG"}  # Command-port commands the controller refuses

    def respond(f):
        if f.segment == 0x38 and f.payload[:f.size].split(b" ")[0].decode() in refuse:
            return [refusal(f.seq, bytes(12) + b"\x05\x00")]
        return None

    fake.responder = respond
    d = hmi.HmiDriver(fake.address)
    with pytest.raises(Exception, match="^HMI: Controller refused the request: status "
                                        "00 00 00 00 00 00 00 00 00 00 00 00 05 00$"):
        d.connect(WAIT)
    assert not d.is_connected()
    refuse.clear()
    d.connect(WAIT)
    refuse.add("SETASG")
    with pytest.raises(Exception, match="^HMI: Controller refused the request: "):
        d.register_asg(float, index=1, timeout_secs=WAIT)
    refuse.clear()
    r = d.register_asg(float, index=1, timeout_secs=WAIT)
    assert r.read(d).wait_timeout(WAIT) == 0.0 and d.is_connected()
    d.disconnect()


def lying_short_reply(seq, text_len, payload=b"\x33\x12"):
    """A short reply whose text_len says `text_len` payload bytes follow; none do."""
    return header(seq=seq, text_len=text_len) + RESP.pack(0, payload.ljust(6, b"\0"), 0, 0, 0, 0)


def lying_ext_reply(seq, announced, sent):
    """An extended reply announcing `announced` payload bytes and carrying `sent`."""
    frame = bytearray(ext_resp(seq, bytes(range(sent))))
    struct.pack_into("<H", frame, 4, announced)
    return bytes(frame)


# (port, count, reply to the first request): replies that no longer line up with the stream.
OUT_OF_LINE = [
    (hmi.Register, 1, lambda s: lying_short_reply(s, 100)),
    (hmi.Register, 1, lambda s: resp(s, b"\x33\x12", text=bytes(10))),
    (hmi.Register, 50, lambda s: lying_ext_reply(s, 65535, 100)),
    (hmi.Register, 4, lambda s: lying_ext_reply(s, 8, 4)),  # runs 4 bytes into the next reply
    (hmi.Register, 4, lambda s: ext_resp(s, bytes(7))),
    (hmi.Register, 1, lambda s: ext_resp(s, b"\x33")),
    (hmi.DigitalOutput, 1, lambda s: ext_resp(s, b"")),
    (hmi.Register, 1, lambda s: resp(s, b"\x33\x12", pkt_type=2)),
    (hmi.Register, 1, lambda s: header(seq=s, msg_type=0xC0) + bytes(14)),
    (hmi.Register, 1, lambda s: init_ack(seq=s)),
    (hmi.Register, 1, lambda s: refusal(s, bytes(18), text_len=4)),
]


@pytest.mark.parametrize("merged", [False, True], ids=["apart", "merged"])
@pytest.mark.parametrize("port, count, bad", OUT_OF_LINE)
def test_reply_out_of_line_ends_the_connection_and_yields_no_value(hmi_connect, capfd, port, count, bad, merged):
    driver, fake = hmi_connect()
    for n, v in ((1, 4659), (2, 1111), (3, 2222)):
        fake.set_register(n, v)
    fake.responder = lambda f: [bad(f.seq)] if f.seq == 3 else None
    fake.hold = True
    first = driver.read(port, 1, count)  # key 3
    later = [driver.read(hmi.Register, 2), driver.read(hmi.Register, 3, 2)]
    fake.wait_frames(6)
    wait_held(fake, 3)
    fake.hold = False
    fake.release(merged=merged)
    with pytest.raises(Exception, match="^HMI: Frame decode error: "):
        first.wait_timeout(WAIT)
    for h, want in zip(later, [1111, [2222, 0]]):
        try:
            assert h.wait_timeout(WAIT) == want
        except Exception as e:  # noqa: BLE001 - an error is fine, a wrong value or a time-out is not
            assert str(e).startswith("HMI: Frame decode error: "), e
    wait_until(lambda: not driver.is_connected(), WAIT)
    assert not driver.is_connected()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        driver.read(hmi.Register, 1)
    assert "HMI runner terminated with error" in logged(capfd)


# The first bytes of a header, and why no reply to a 2-register read (4 payload bytes) on key 3
# can begin with them.
HEADER_STARTS = [
    (b"\x05", "a frame header begins with byte 5, a reply's with 3"),
    (b"\x03\x01", "pkt_type 259 is not a reply, expected 3"),
    (header(seq=3, text_len=7)[:6], "a reply announces 7 payload bytes, its request asked for 4"),
    (header(seq=3, text_len=4, msg_type=0xD4)[:32], "a short reply (msg_type 212) announces 4 payload bytes, "
                                                    "expected 0"),
]


@pytest.mark.parametrize("start, fault", HEADER_STARTS)
def test_a_header_is_judged_as_its_bytes_arrive(hmi_connect, capfd, start, fault):
    driver, fake = hmi_connect()
    fake.hold = True
    h = driver.read(hmi.Register, 1, 2)  # key 3
    wait_held(fake, 1)
    fake.send_raw(start)  # and no more: the fault needs no other byte, nor a time bound
    with pytest.raises(Exception) as e:
        h.wait_timeout(WAIT)
    assert str(e.value) == "HMI: Frame decode error: " + fault
    wait_until(lambda: not driver.is_connected(), WAIT)
    assert not driver.is_connected() and f"HMI runner terminated with error error=Frame decode error: {fault}\n" \
        in logged(capfd)


def test_undecodable_frame_ends_the_runner(hmi_connect, capfd):
    driver, fake = hmi_connect()
    fake.hold = True
    h = driver.read(hmi.Register, 1)
    fake.wait_frames(4)
    fake.send_raw(header(seq=3, msg_type=0x42) + bytes(14))
    with pytest.raises(Exception) as e:
        h.wait_timeout(WAIT)
    assert type(e.value) is hmi.ProtocolError
    assert str(e.value) == "HMI: Frame decode error: msg_type 66 is not a reply, expected one of 212, 148, 209"
    wait_until(lambda: not driver.is_connected(), WAIT)
    assert not driver.is_connected() and driver.has_connection_errored()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        driver.read(hmi.Register, 1)
    err = logged(capfd)
    assert "HMI runner terminated with error" in err and "HMI runner thread is dead, connection lost" in err


def test_lost_connection_fails_waiting_requests_then_reconnect(hmi_connect, capfd):
    driver, fake = hmi_connect()
    fake.hold = True
    handles = [driver.read(hmi.Register, 1), driver.write(hmi.Register, 1, 5)]
    fake.wait_frames(5)
    fake.close_client()
    for h in handles:
        with pytest.raises(Exception, match="^HMI: Not connected$"):
            h.wait_timeout(WAIT)
        assert h.is_set() and h.timestamp() is not None
    assert not driver.is_connected() and driver.has_connection_errored()
    assert "HMI TCP read returned 0, connection lost" in logged(capfd)
    fake.hold = False
    fake.held.clear()
    driver.connect(WAIT)  # the runner ended: connect starts a new connection
    assert driver.is_connected() and fake.connections == 2
    assert [f.raw for f in fake.frames[5:8]] == [INIT_FRAME, MAGIC_FRAME, fake.frames[2].raw]
    assert driver.read(hmi.Register, 1).wait_timeout(WAIT) == 5
    assert not driver.has_connection_errored()


def test_the_first_request_after_a_reset_is_a_network_error(hmi_connect):
    # The reset may reach the runner before the request, while it is queued, or after it went out:
    # whichever, the request fails with hmi.NetworkError.
    texts = {"HMI: Not connected": hmi.NetworkError,
             "I/O Error: sending on a closed channel": hmi.NetworkError.BrokenPipeError,
             "I/O Error: Connection reset by peer (os error 104)": hmi.NetworkError.ConnectionResetError}
    for _ in range(10):
        driver, fake = hmi_connect()
        fake.reset_client()
        with pytest.raises(hmi.NetworkError) as e:
            driver.read(hmi.Register, 1).wait_timeout(WAIT)
        assert type(e.value) is texts[str(e.value)]
        driver.disconnect()


@pytest.mark.parametrize("lose", ["peer close", "reset", "undecodable frame"])
def test_disconnect_after_a_lost_connection_is_quiet_and_connect_works(hmi_connect, lose):
    driver, fake = hmi_connect()
    fake.set_register(1, 11)
    if lose == "peer close":
        fake.close_client()
    elif lose == "reset":
        fake.reset_client()
    else:
        fake.send_raw(header(seq=9, msg_type=0x42) + bytes(14))
    assert wait_until(lambda: not driver.is_connected(), WAIT)
    driver.disconnect()  # raises nothing
    with pytest.raises(hmi.NetworkError, match="^HMI: Not connected$"):
        driver.disconnect()  # a second one: there is nothing to disconnect
    driver.connect(WAIT)
    assert driver.is_connected() and driver.read(hmi.Register, 1).wait_timeout(WAIT) == 11


@pytest.mark.parametrize("ending", ["peer close", "undecodable frame"])
def test_connect_right_after_the_connection_ended_always_connects_anew(hmi_connect, ending):
    driver, fake = hmi_connect()
    fake.set_register(2, 22)

    def respond(f):
        if f.service != 0x04 or f.index != 0:  # handshakes and reads of R[2] answer normally
            return None
        if ending == "peer close":
            fake.close_client()
            return []
        return [header(seq=f.seq, msg_type=0x42) + bytes(14)]

    fake.responder = respond
    text = "^HMI: Not connected$" if ending == "peer close" else "^HMI: Frame decode error: "
    for n in range(100):
        h = driver.read(hmi.Register, 1)
        with pytest.raises(Exception, match=text):
            h.wait_timeout(WAIT)
        driver.connect(WAIT)  # right away: the runner may still be failing its requests
        assert driver.is_connected() and fake.connections == n + 2
    assert driver.read(hmi.Register, 2).wait_timeout(WAIT) == 22


# --- a dead link ------------------------------------------------------------------------------------


class Gateway:
    """A gateway between the driver and a fake controller, on its own address: it forwards bytes
    both ways until cut(), then forwards (and reads) nothing more, while its own TCP stack goes on
    acknowledging what the driver sends: a link whose silence TCP keepalive cannot see."""

    def __init__(self, target, lifetime=60.0):
        self.address = next_address()
        self._target = target
        self._cut = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._sockets = []
        self._server = socket.create_server((self.address, PORT))
        self._server.settimeout(0.05)
        threading.Thread(target=self._serve, name="gateway", daemon=True).start()

    def _alive(self):
        return time.monotonic() < self._deadline

    def _serve(self):
        while self._alive():
            try:
                near, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            far = socket.create_connection((self._target, PORT), timeout=5.0)
            self._sockets += [near, far]
            for src, dst in ((near, far), (far, near)):
                threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    def _pump(self, src, dst):
        src.settimeout(0.05)
        while self._alive():
            if self._cut.is_set():
                self._cut.wait(0.05)
                continue
            try:
                data = src.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            if not self._cut.is_set():  # what comes after the cut, the gateway keeps
                dst.sendall(data)

    def cut(self):
        self._cut.set()

    def stop(self):
        self._deadline = 0
        for sock in [self._server] + self._sockets:
            sock.close()


@pytest.fixture
def gateway():
    made = []

    def make(target):
        made.append(Gateway(target))
        return made[-1]

    yield make
    for g in made:
        g.stop()


def driver_socket(peer):
    """A duplicate of this process's TCP socket connected to `peer` (address, port)."""
    for fd in map(int, os.listdir("/proc/self/fd")):
        try:
            sock = socket.socket(fileno=os.dup(fd))
        except OSError:
            continue
        try:
            if sock.type == socket.SOCK_STREAM and sock.getpeername() == peer:
                return sock
        except OSError:
            pass
        sock.close()
    raise AssertionError(f"no socket connected to {peer}")


def test_the_connection_has_keepalive_that_ends_it_within_five_seconds(hmi_connect):
    driver, fake = hmi_connect()
    with driver_socket((fake.address, PORT)) as sock:
        options = [sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE)] + [
            sock.getsockopt(socket.IPPROTO_TCP, o) for o in (socket.TCP_KEEPIDLE, socket.TCP_KEEPINTVL,
                                                             socket.TCP_KEEPCNT, socket.TCP_USER_TIMEOUT)]
    # Idle 2 s, a probe every 1 s, 3 probes; unacknowledged data for 5 s ends it as well.
    assert options == [1, 2, 1, 3, 5000]


def test_without_a_heartbeat_an_idle_connection_sends_nothing(hmi_connect):
    driver, fake = hmi_connect()
    time.sleep(0.5)
    assert len(fake.frames) == 3 and core._internal.hmi_runner_stats(driver)["heartbeats"] == 0


def hmi_runner_tids():
    return thread_ids("fanuc-hmi-runner")


@stall_retried
def test_the_heartbeat_never_spins_while_idle(fake_hmi):
    if not os.path.exists(f"/proc/self/task/{threading.get_native_id()}/schedstat"):
        pytest.skip("this kernel keeps no processor time per thread (/proc/self/task/<tid>/schedstat)")
    fake = fake_hmi()
    before = hmi_runner_tids()
    driver = hmi.HmiDriver(fake.address)
    driver.connect(WAIT, heartbeat_secs=0.05)  # its steps due every 50 ms: the poll waits for each
    try:
        (tid,) = hmi_runner_tids() - before
        start, cpu_at = time.monotonic(), thread_cpu_ns(tid)
        time.sleep(1.0)
        cpu, span = (thread_cpu_ns(tid) - cpu_at) / 1e9, time.monotonic() - start
        # A spinning thread takes the better part of a processor for the whole second.
        assert cpu < 0.25 * span, f"{cpu:.3f} s of processor time in {span:.3f} s"
        assert core._internal.hmi_runner_stats(driver)["heartbeats"] >= 5 and driver.is_connected()
    finally:
        driver.disconnect()


@stall_retried
def test_the_runner_keeps_the_connection_while_a_caller_holds_its_request_channel(fake_hmi):
    """A thread kept off the processor inside a call holds the request channel's lock for a
    second: the runner does not wait for it. Its heartbeat reads go out meanwhile, and it sleeps
    between its looks at the lock."""
    fake = fake_hmi()
    before = hmi_runner_tids()
    driver = hmi.HmiDriver(fake.address)
    driver.connect(WAIT, heartbeat_secs=0.1)
    try:
        (tid,) = hmi_runner_tids() - before
        assert fake.wait_frames(4, timeout=WAIT), "a heartbeat"
        held = []
        holder = threading.Thread(target=lambda: held.append(core._internal.hmi_hold_channel(driver, 1.0)))
        frames, cpu_at, start = len(fake.frames), thread_cpu_ns(tid), time.monotonic()
        holder.start()
        time.sleep(0.8)
        beats, cpu, span = len(fake.frames) - frames, (thread_cpu_ns(tid) - cpu_at) / 1e9, time.monotonic() - start
        holder.join(WAIT)
        assert beats >= 3, f"{beats} heartbeat reads while the channel was held"
        assert cpu < 0.25 * span, f"{cpu:.3f} s of processor time in {span:.3f} s"
        assert driver.read(hmi.Register, 1).wait_timeout(WAIT) is not None and driver.is_connected()
    finally:
        driver.disconnect()


@stall_retried
def test_the_heartbeat_reads_one_register_when_idle_and_ends_a_link_that_carries_nothing_back(fake_hmi, gateway,
                                                                                            capfd):
    fake = fake_hmi()
    link = gateway(fake.address)
    driver = hmi.HmiDriver(link.address)
    driver.connect(WAIT, heartbeat_secs=1.0)
    try:
        assert fake.wait_frames(5, timeout=WAIT)  # two heartbeats, a second apart: nothing else is sent
        beats = fake.frames[3:5]
        assert [(f.service, f.segment, f.index, f.size, f.seq) for f in beats] == [(0x04, 0x08, 0, 1, 3),
                                                                                  (0x04, 0x08, 0, 1, 4)]
        assert beats[0].raw == read_frame(3, 0x08, 0, 1) and driver.is_connected()
        link.cut()
        cut_at = time.monotonic()
        waiting = driver.read(hmi.Register, 1)
        # No bytes for twice heartbeat_secs while a request waits: the connection ends, within
        # three times heartbeat_secs of the cut (and the second a stalled host may add).
        while driver.is_connected() and time.monotonic() < cut_at + 30.0:
            time.sleep(0.01)
        assert time.monotonic() - cut_at < 3 * 1.0 + 1.0
        assert not driver.is_connected() and driver.has_connection_errored()
        text = ("HMI: Other Error: the controller sent nothing for 2 s (twice heartbeat_secs) while a request "
                "awaited its reply: connection given up")
        with pytest.raises(hmi.NetworkError) as e:
            waiting.wait_timeout(WAIT)
        assert str(e.value) == text
        assert "ERROR velmora::hmi::runner: HMI runner terminated with error error=" + text[len("HMI: "):] \
            in logged(capfd)
    finally:
        driver.disconnect()  # quiet after the loss


@stall_retried
def test_with_a_heartbeat_a_reply_that_never_comes_costs_its_request_not_the_connection(fake_hmi):
    fake = fake_hmi()
    driver = hmi.HmiDriver(fake.address)
    driver.connect(WAIT, heartbeat_secs=0.3)
    try:
        # The controller answers everything but the reads of Register 7; the program then waits
        # on that read alone. The heartbeat's read, answered, passes it: the read fails by
        # itself, the connection stays.
        fake.responder = lambda f: [] if f.service == 0x04 and f.index == 6 else None
        lost = driver.read(hmi.Register, 7)
        with pytest.raises(hmi.OperationTimeoutError, match="^Timeout$") as e:
            lost.wait_timeout(WAIT)
        assert not isinstance(e.value, hmi.NetworkError)
        assert driver.is_connected() and not driver.has_connection_errored()
        assert core._internal.hmi_runner_stats(driver)["passed"] == 1
        assert driver.read(hmi.Register, 1).wait_timeout(WAIT) == 0
    finally:
        driver.disconnect()


def test_disconnect_fails_outstanding_requests(hmi_connect, capfd):
    driver, fake = hmi_connect()
    fake.hold = True
    handles = [driver.read(hmi.Register, 1) for _ in range(3)]
    fake.wait_frames(6)
    returns(driver.disconnect)  # the fake never answers: disconnect must not wait for the replies
    for h in handles:
        for call in (h.get, h.wait, lambda: h.wait_timeout(1)):
            with pytest.raises(Exception, match="^HMI: Not connected$"):
                call()
    err = logged(capfd)
    assert "HMI runner failing pending requests" in err and "pending=3" in err
    assert not driver.is_connected()
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        driver.disconnect()


def test_dropping_a_driver_with_unanswered_requests_is_bounded(fake_hmi):
    fake = fake_hmi()
    driver = hmi.HmiDriver(fake.address)
    driver.connect(WAIT)
    fake.hold = True
    h = driver.read(hmi.Register, 1)
    fake.wait_frames(4)
    held = [driver]
    del driver
    import gc
    returns(lambda: (held.clear(), gc.collect()))  # the last reference goes on a helper thread
    with pytest.raises(Exception, match="^HMI: Not connected$"):
        h.wait_timeout(WAIT)


def test_flooding_controller_cannot_hold_the_runner(hmi_connect):
    driver, fake = hmi_connect()
    stop = threading.Event()
    junk = init_ack() * 500  # frames without a reply body: dropped without a log line

    def flood():
        while not stop.is_set():
            try:
                fake.send_raw(junk)
            except OSError:
                return

    t = threading.Thread(target=flood, daemon=True)
    t.start()
    try:
        time.sleep(0.2)
        # The runner still takes requests off its queue and writes them while the stream floods in.
        driver.read(hmi.Register, 1)
        assert len(fake.wait_frames(4, timeout=WAIT)) == 4
        returns(driver.disconnect)
    finally:
        stop.set()
        t.join(WAIT)


def test_sequence_numbers_wrap_and_are_shared_by_reads_and_writes(hmi_connect):
    driver, fake = hmi_connect()
    core._internal.hmi_set_sequence_counter(driver, 254)
    driver.read(hmi.Register, 1).wait_timeout(WAIT)
    driver.write(hmi.Register, 1, 1).wait_timeout(WAIT)
    driver.clear_alarms().wait_timeout(WAIT)
    assert [f.seq for f in fake.frames[3:]] == [254, 255, 0]


def test_concurrent_callers_get_their_own_replies(hmi_connect):
    driver, fake = hmi_connect()
    for n in range(1, 9):
        fake.set_register(n, n)
    errors = []

    def worker(n):
        try:
            for _ in range(50):
                assert driver.read(hmi.Register, n).wait_timeout(WAIT) == n
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(1, 9)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors


def test_waits_are_interruptible(hmi_connect):
    driver, fake = hmi_connect()
    fake.hold = True
    h = driver.read(hmi.Register, 1)

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Interrupted):  # a wait that ran out would raise TimeoutError instead
            h.wait_timeout(60)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_runner_thread_name(hmi_connect):
    driver, _ = hmi_connect()
    import os
    names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
    assert "fanuc-hmi-runne" in names  # the kernel keeps 15 characters


# --- frame codec ---------------------------------------------------------------------------------


def frame(msg_type=0xD4, body=bytes(14), text=b"", **hdr):
    from fake_hmi import header
    return header(msg_type=msg_type, text_len=len(text), **hdr) + body + text


@pytest.mark.parametrize(
    "raw, parts",
    [
        (frame(pkt_type=5), ["pkt_type: Unknown"]),
        (frame(op=0x300), ["operation1: Invalid", "operation2: Invalid"]),
        (frame(msg_type=0x94, body=bytes(9) + b"\x02" + bytes(4)), ["segment: Unknown", "payload: []"]),
        (frame(msg_type=0x00, body=b"\xff" * 14),
         ["body: Req { service_request: PLCStatus, segment: Init, target_index: 0, target_size: 0, "
          "payload: [0, 0, 0, 0, 0, 0], unk: 0 }"]),
        (frame(text=bytes(10)), ["text_len: 10", "body: Resp {"]),
        (frame(body=bytes(12) + b"\x00\x05"), ["PlcStatusFlags(RUN_MODE | 0x400)"]),
        (frame(body=bytes(12) + b"\x00\xf0"), ["PlcStatusFlags(PLC_STATE_MASK)"]),
        (frame(body=bytes(12) + b"\x00\x30"), ["PlcStatusFlags(0x3000)"]),
        (frame(body=bytes(12) + b"\x00\x00"), ["PlcStatusFlags(0x0)"]),
        (frame(seq=3, op=0x200, mbox_src=0, mbox_dst=0x0E10),
         ["Message { header: Header { pkt_type: Receive, seq1: 3, text_len: 0, unk1: 0, operation1: Reading, "
          "unk2: 0, operation2: Reading, unk3: 0, unk4: 0, time: (0, 0, 0), unk5: 0, seq2: 3, msg_type: Resp, "
          "mbox_src: 0, mbox_dst: 3600, pkt_num: 1, total_pkt_num: 1 }, body: Resp { unk1: 0, payload: "
          "[0, 0, 0, 0, 0, 0], plc_status: PlcStatus { ctrl_prog_num: 0, priv_lvl: 0, last_sweep: 0, "
          "status_flags: PlcStatusFlags(0x0) } } }"]),
    ],
)
def test_frame_decoding_and_debug_text(raw, parts):
    text = core._internal.hmi_frame_debug(raw)
    for p in parts:
        assert p in text


def test_refusal_decodes_with_the_short_reply_layout():
    text = core._internal.hmi_frame_debug(RECORDED_REFUSAL)
    for part in ("pkt_type: Receive, seq1: 6, text_len: 0", "seq2: 9, msg_type: Error, mbox_src: 3600, mbox_dst: 14896",
                 "body: Resp { unk1: 0, payload: [0, 0, 0, 0, 1, 1], plc_status: PlcStatus { ctrl_prog_num: 255, "
                 "priv_lvl: 4, last_sweep: 0, status_flags: PlcStatusFlags("):
        assert part in text


@pytest.mark.parametrize(
    "raw",
    [
        RECORDED_REFUSAL,
        MAGIC_FRAME,
        frame(msg_type=0x94, body=bytes(6) + b"\x01\x01\x04\x08\x00\x00\x05\x01", text=b"abc"),
        frame(msg_type=0x80, body=bytes(6) + b"\x01\x01\x07\x08\x02\x00\x02\x00", text=b"\x01\x00\x02\x00"),
        resp(9, b"\x01\x02\x03\x04\x05\x06", status=0x0105),
    ],
)
def test_frames_encode_back_byte_for_byte(raw):
    assert core._internal.hmi_frame_roundtrip(raw) == raw


@pytest.mark.parametrize("msg_type", [0x42, 0xFF])
def test_undecodable_frame_types(msg_type):
    with pytest.raises(Exception) as e:
        core._internal.hmi_frame_debug(frame(msg_type=msg_type))
    assert str(e.value) == (f"HMI: Frame decode error: invalid value {msg_type} for type Message, "
                            "expected one of 192, 212, 128, 148, 209")


def test_module_members_in_table_order():
    assert hmi.__all__ == [
        "HmiDriver", "_DataPortVariants", "DataPort", "HmiHandle", "AsgInterface", "AsgValue", "PositionData",
        "CartesianData", "JointData", "FrameData", "FlipState", "FrontBack", "LeftRight", "UpDown", "AlarmData",
        "AlarmSeverity", "AlarmSource", "TimeData", "ProgramStatus", "ProgramStatusKind", "ProgramState",
        "BoolIoSignal", "IntIoSignal",
        "DigitalInput", "DigitalOutput", "RobotInput", "RobotOutput", "UopInput", "UopOutput", "SopInput",
        "SopOutput", "WeldInput", "WeldOutput", "WireStickInput", "WireStickOutput", "GroupInput", "GroupOutput",
        "AnalogInput", "AnalogOutput", "Register", "Command",
        "HmiError", "CommandError", "NetworkError", "ProtocolError", "InvalidOperationError", "OperationTimeoutError",
    ]
    assert all(hasattr(hmi, name) for name in hmi.__all__)


def test_data_ports_and_variants():
    assert int(hmi._DataPortVariants.Command) == 17
    assert repr(hmi._DataPortVariants.SopInput) == "_DataPortVariants.SopInput"
    assert hmi._DataPortVariants.Register is hmi._DataPortVariants.Register
    assert isinstance(hmi.Register, hmi.DataPort)
    with pytest.raises(TypeError):
        hmi.DataPort()
    with pytest.raises(TypeError):
        hmi._DataPortVariants()


def test_exclusive_connect_shuts_out_shared_calls(fake_hmi):
    fake = fake_hmi(init_ack="silent")
    d = hmi.HmiDriver(fake.address)
    outcome = []
    t = threading.Thread(target=lambda: outcome.append(pytest.raises(TimeoutError, d.connect, 1.0)))
    t.start()
    fake.wait_frames(1)
    for call in (lambda: d.read(hmi.Register, 1), lambda: d.write(hmi.Register, 1, 1)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "Already mutably borrowed"
    # The calls that only report state take nothing of the driver: no connection yet.
    assert (d.is_connected(), d.has_connection_errored()) == (False, False)
    with pytest.raises(RuntimeError) as e:
        d.disconnect()
    assert str(e.value) == "Already borrowed"
    t.join(WAIT)
    assert outcome and not d.is_connected()
    d.disconnect()


LOG_SCRIPT = """
import sys
sys.path.insert(0, TESTS_DIR)
from fake_hmi import FakeHmi
from velmora import hmi
fake = FakeHmi()
d = hmi.HmiDriver(fake.address)
d.connect(5.0)
d.write(hmi.Register, 1, [1, 2, 3, 4]).wait_timeout(5)
d.write(hmi.DigitalOutput, 1, True).wait_timeout(5)
d.read(hmi.Register, 1).wait_timeout(5)
d.disconnect()
fake.stop()
"""


def test_log_events(py_subprocess):
    import os
    tests = os.path.dirname(os.path.abspath(__file__))
    r = py_subprocess(LOG_SCRIPT.replace("TESTS_DIR", repr(tests)), {"VELMORA_LOG": "trace", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    lines = [line.split(" ", 1)[1] for line in r.stderr.splitlines()]
    expected = [
        " INFO velmora::hmi: Attempting to connect HmiDriver addr=",
        "TRACE velmora::hmi::runner: HMI runner connected addr=",
        "TRACE velmora::hmi::runner: HMI runner started",
        "TRACE velmora::hmi: Sending message message=Message { header: Header { pkt_type: InitTx, seq1: 0,",
        "TRACE velmora::hmi: Writing to port port=Command index=0 values=[\"CLRASG\"]",
        "TRACE velmora::hmi::proto::wire: Packing write request into inline payload port=Command index=0 count=6 "
        "data=[\"CLRASG\"]",
        " INFO velmora::hmi: HmiDriver connected addr=",
        "TRACE velmora::hmi: Writing to port port=Register index=1 values=[1, 2, 3, 4]",
        "TRACE velmora::hmi::proto::wire: Packing write request into extended payload port=Register index=0 count=4 "
        "data=[1, 2, 3, 4]",
        "DEBUG velmora::hmi::proto::wire: Extended write payload len=8",
        "TRACE velmora::hmi: Writing to port port=DigitalOutput index=1 values=[true]",
        "TRACE velmora::hmi::proto::wire: Packing write request into inline payload port=DigitalOutput index=0 "
        "count=1 data=[true]",
        "TRACE velmora::hmi::runner: Writing to HMI tcp stream",
        " INFO velmora::hmi: HmiDriver disconnecting addr=",
        " INFO velmora::hmi: HmiDriver disconnected addr=",
    ]
    for want in expected:
        assert any(line.startswith(want) for line in lines), (want, lines)
    order = [next(i for i, line in enumerate(lines) if line.startswith(w)) for w in expected if "Writing to HMI" not in w]
    assert order == sorted(order)


def test_dropped_and_delayed_replies(hmi_connect):
    driver, fake = hmi_connect()
    fake.set_register(1, 8)
    fake.drop_seqs = {3}
    fake.delay = 0.2
    lost = driver.read(hmi.Register, 1)  # key 3: never answered
    late = driver.read(hmi.Register, 1)  # key 4: answered after the delay
    with pytest.raises(TimeoutError, match="^Timeout$"):
        lost.wait_timeout(0.1)
    assert late.wait_timeout(WAIT) == 8
    # The reply to key 4 showed that key 3's will never come: its request failed with Timeout.
    assert lost.is_set() and lost.timestamp() is not None
    fake.delay = 0
    assert driver.read(hmi.Register, 1).wait_timeout(WAIT) == 8  # key 5: the lost key 3 holds nothing else up
    driver.disconnect()
    with pytest.raises(TimeoutError, match="^Timeout$"):
        lost.get()


def test_command_text_is_utf8(hmi_connect):
    driver, fake = hmi_connect()
    driver.write(hmi.Command, 0, "CLRÄL").wait_timeout(WAIT)  # 6 bytes: inline
    driver.write(hmi.Command, 0, ["Ä", "ö"]).wait_timeout(WAIT)  # 5 bytes
    driver.write(hmi.Command, 0, "ÄÄÄÄ").wait_timeout(WAIT)  # 8 bytes: extended
    a, b, c = fake.frames[3:6]
    assert (a.size, a.msg_type, a.payload) == (6, 0xC0, "CLRÄL".encode())
    assert (b.size, b.payload) == (5, "Ä\rö".encode() + b"\0")
    assert (c.size, c.msg_type, c.text_len, c.payload) == (8, 0x80, 8, "ÄÄÄÄ".encode())
    assert fake.commands[1:] == ["CLRÄL", "Ä", "ö", "ÄÄÄÄ"]
    with pytest.raises(UnicodeEncodeError):
        driver.write(hmi.Command, 0, "\ud800")
    assert len(fake.frames) == 6
