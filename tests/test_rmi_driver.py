"""The RMI driver end to end: Python call -> bytes the fake controller receives -> its reply ->
the Python result. Every wait has a time-out."""

import ipaddress
import os
import re
import signal
import threading

import pytest

from fake_rmi import auto_reply, line
from velmora import ThreadConfig, rmi

CONNECT_LINE = b'{"Communication":"FRC_Connect"}\r\n'
DISCONNECT_LINE = b'{"Communication":"FRC_Disconnect"}\r\n'
WAIT = 5.0


def connect_reply(**fields):
    reply = {"Communication": "FRC_Connect", "ErrorID": 0, "PortNumber": 16002, "MajorVersion": 7, "MinorVersion": 3}
    reply.update(fields)
    return reply


def disconnect_reply(error_id=0):
    return {"Communication": "FRC_Disconnect", "ErrorID": error_id}


def request():
    """A request every fake answers; its reply class is FrcConnectResponse."""
    return rmi.FrcConnect()


def wait_time():
    """An instruction; the controller answers it once complete."""
    return rmi.FrcWaitTime(0.5)


def wait_time_reply(number, error_id=0):
    return {"Instruction": "FRC_WaitTime", "ErrorID": error_id, "SequenceID": number}


# --- configuration ------------------------------------------------------------------------------


def test_config_defaults_and_address_forms():
    c = rmi.RmiDriverConfig("10.0.0.5")
    assert (c.address, c.expected_major_version, c.software_options, c.buffer_cnt, c.timeout_secs) == (
        "10.0.0.5", 7, [], 8, 2.0)
    assert rmi.RmiDriverConfig(ipaddress.ip_address("192.168.1.2")).address == "192.168.1.2"
    assert rmi.RmiDriverConfig(ipaddress.IPv6Address("2001:db8:0:0:0:0:0:1")).address == "2001:db8::1"
    assert rmi.RmiDriverConfig("::1").address == "::1"
    c.software_options = [rmi.SoftwareOptions.R921, rmi.SoftwareOptions.R640]
    assert c.software_options == [rmi.SoftwareOptions.R921, rmi.SoftwareOptions.R640]
    c.timeout_secs = 0.5
    assert c.timeout_secs == 0.5
    assert rmi.RmiDriverConfig.buffer_cnt.__doc__ == (
        "Maximum number of instructions waiting for completion before further ones are held back.")


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (("10.0.0.5:16001",), ValueError, "invalid IP address syntax"),
        (("10.0.0.256",), ValueError, "invalid IP address syntax"),
        (("010.0.0.5",), ValueError, "invalid IP address syntax"),
        (("10.0.0.5", 7, None, 0, 0.0), RuntimeError, "Rmi packet structure error: buffer_cnt must be at least 1"),
        (("10.0.0.5", 7, None, 8, 0.0), RuntimeError, "Rmi packet structure error: timeout_secs must be positive"),
        (("10.0.0.5", 7, None, 8, float("nan")), RuntimeError, "Rmi packet structure error: timeout_secs must be positive"),
        (("10.0.0.5", 7, None, 8, float("inf")), RuntimeError, "Rmi packet structure error: timeout_secs is too large"),
        (("10.0.0.5", 256), OverflowError, "out of range integral type conversion attempted"),
        (("10.0.0.5", 7, None, 256), OverflowError, "buffer_cnt must be from 1 to 255, got 256"),
        (("10.0.0.5", 7, None, -1), OverflowError, "buffer_cnt must be from 1 to 255, got -1"),
        (("10.0.0.5", 7, [921]), TypeError, "'int' object is not an instance of 'SoftwareOptions'"),
    ],
)
def test_config_constructor_refuses(args, exc, text):
    with pytest.raises(exc) as e:
        rmi.RmiDriverConfig(*args)
    assert str(e.value) == text


@pytest.mark.parametrize(
    "prop, value, exc, text",
    [
        ("address", "10.0.0.5:16001", RuntimeError, "Rmi packet structure error: Invalid IP address: invalid IP address syntax"),
        ("address", " 10.0.0.5", RuntimeError, "Rmi packet structure error: Invalid IP address: invalid IP address syntax"),
        ("buffer_cnt", 0, RuntimeError, "Rmi packet structure error: buffer_cnt must be at least 1"),
        ("buffer_cnt", 256, OverflowError, "buffer_cnt must be from 1 to 255, got 256"),
        ("timeout_secs", -1.0, RuntimeError, "Rmi packet structure error: Timeout must be positive"),
        ("software_options", None, TypeError, None),
        ("expected_major_version", -1, OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_config_setter_refuses_and_keeps_value(prop, value, exc, text):
    c = rmi.RmiDriverConfig("10.0.0.5")
    before = getattr(c, prop)
    with pytest.raises(exc) as e:
        setattr(c, prop, value)
    if text is not None:
        assert str(e.value) == text
    assert getattr(c, prop) == before


def test_driver_keeps_its_own_copy_of_the_config(fake_rmi):
    fake = fake_rmi(responder=None)
    config = rmi.RmiDriverConfig(fake.address, buffer_cnt=1)
    driver = rmi.RmiDriver(config)
    config.buffer_cnt = 8
    driver.connect()
    handles = [driver.send(wait_time()) for _ in range(3)]
    assert fake.wait_lines(1)
    assert not fake.wait_lines(2, timeout=0.3)
    fake.responder = "auto"
    driver.disconnect()
    for h in handles:
        with pytest.raises(ConnectionError):
            h.wait_timeout(WAIT)


# --- handshake ----------------------------------------------------------------------------------


def test_handshake_bytes_version_and_runner_port(fake_rmi):
    fake = fake_rmi(runner_port=16017)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
    assert (driver.version(), driver.is_connected(), driver.has_connection_errored()) == (None, False, False)
    reply = driver.connect()
    assert bytes(fake.handshake_bytes) == CONNECT_LINE and len(CONNECT_LINE) == 33
    assert (reply.error_id, reply.port_number, reply.major_version, reply.minor_version) == (0, 16017, 7, 3)
    assert fake.wait_runner()
    assert (driver.version(), driver.is_connected(), driver.has_connection_errored()) == ((7, 3), True, False)
    driver.disconnect()
    assert fake.wait_runner_closed()
    assert fake.raw_lines() == [DISCONNECT_LINE[:-2]]
    assert (driver.version(), driver.is_connected()) == (None, False)


@pytest.mark.parametrize(
    "handshake, config, reply",
    [
        # The reply arrives in two segments; the driver reads until its "\r\n".
        ([line(connect_reply())[:20], line(connect_reply())[20:]], {}, (0, 16002, 7, 3)),
        ([line(connect_reply(MajorVersion=9))[:40], line(connect_reply(MajorVersion=9))[40:]], {}, (0, 16002, 9, 3)),
        # Versions are compared on their low 8 bits; the reply keeps the full values.
        (connect_reply(MajorVersion=5, MinorVersion=300), {"expected_major_version": 5}, (0, 16002, 5, 300)),
        # The fake's keys given alone complete its default reply.
        ({"MajorVersion": 4}, {"expected_major_version": 4}, (0, 16002, 4, 3)),
    ],
)
def test_handshake_accepts(fake_rmi, handshake, config, reply):
    fake = fake_rmi(handshake=handshake)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, **config))
    r = driver.connect()
    assert (r.error_id, r.port_number, r.major_version, r.minor_version) == reply
    assert fake.wait_runner()
    driver.disconnect()


@pytest.mark.parametrize(
    "handshake, config, exc, text",
    [
        (connect_reply(MajorVersion=6), {}, RuntimeError, "Failed to initialize: Robot major version 6 is lower than expected 7"),
        (connect_reply(ErrorID=2556929), {}, RuntimeError, "Fanuc returned error#: Internal System Error. (2556929)"),
        (connect_reply(ErrorID=12345), {}, RuntimeError, "Fanuc returned error#: Unrecognized FANUC Error ID (12345)"),
        (line(connect_reply()) + line(connect_reply()), {}, RuntimeError,
         "Rmi packet structure error: Expected single response from FRC_Connect, got: Multiple(["),
        ("close", {}, RuntimeError, "Rmi packet structure error: Expected single response from FRC_Connect, got: None"),
        (b'{"Communication":"FRC_Connect","ErrorID":0}\r\n', {}, RuntimeError,
         "JSON encoding/decoding error: missing field `PortNumber`"),
        (b"\xff\xfe\r\n", {}, UnicodeDecodeError, "Failed to parse RMI string: invalid utf-8 sequence of 1 bytes from index 0"),
        ("silent", {"timeout_secs": 0.2}, OSError, None),
        (connect_reply(), {"timeout_secs": 1e-10}, OSError, "cannot set a 0 duration timeout"),
    ],
)
def test_handshake_refuses(fake_rmi, handshake, config, exc, text):
    fake = fake_rmi(handshake=handshake)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, **config))
    with pytest.raises(exc) as e:
        driver.connect()
    if exc is UnicodeDecodeError:
        assert e.value.reason == text
    elif text is not None:
        assert str(e.value).startswith(text)
    assert (driver.is_connected(), driver.version()) == (False, None)
    assert not fake.wait_runner(timeout=0.2), "no runner may start after a failed handshake"


def test_ipv6_controller(fake_rmi):
    try:
        fake = fake_rmi(address="::1")
    except RuntimeError:
        pytest.skip("[::1]:16001 is busy")
    driver = rmi.RmiDriver(rmi.RmiDriverConfig("::1"))
    driver.connect()
    assert fake.wait_runner()
    assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)) is rmi.FrcGetStatusResponse
    assert driver.disconnect().wait_timeout(WAIT).error_id == 0


def runner_threads():
    """Thread ids of this process whose kernel name is the runner's (cut to 15 characters)."""
    tids = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == "fanuc-rmi-runne":
                    tids.append(int(tid))
        except OSError:
            pass
    return tids


def test_runner_thread_name_and_config(fake_rmi):
    before = set(runner_threads())
    fake = fake_rmi()
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
    driver.connect(thread_config=ThreadConfig(cpu_affinity=0))
    assert fake.wait_runner()
    (tid,) = set(runner_threads()) - before
    assert os.sched_getaffinity(tid) == {0}
    driver.disconnect()
    assert fake.wait_for(lambda: tid not in runner_threads())
    with pytest.raises(TypeError) as e:
        driver.connect(thread_config=1)
    assert e.value.__notes__ == ["while processing 'thread_config'"]


def test_connect_without_controller_and_twice(fake_rmi):
    fake = fake_rmi()
    with pytest.raises(OSError, match="Connection refused"):
        rmi.RmiDriver(rmi.RmiDriverConfig(fake.address.rsplit(".", 1)[0] + ".1")).connect()
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
    driver.connect()
    with pytest.raises(RuntimeError, match="^Rmi packet structure error: Driver already started$"):
        driver.connect()
    assert fake.handshake_connections == 1
    driver.disconnect()


def test_runner_connection_refused(fake_rmi):
    """connect opens the runner connection before it returns: a refusal is its error, and no
    runner thread is left behind."""
    before = set(runner_threads())
    fake = fake_rmi(accept_runner=False)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
    with pytest.raises(OSError, match=r"^Connection refused \(os error 111\)$"):
        driver.connect()
    assert (driver.is_connected(), driver.has_connection_errored(), driver.version()) == (False, False, None)
    assert set(runner_threads()) == before
    with pytest.raises(ConnectionError, match="^Fanuc appears to be disconnected$"):
        driver.send(request())


def test_signals_do_not_break_the_handshake_or_the_runner(rmi_connect):
    hits = []
    old = signal.signal(signal.SIGALRM, lambda *a: hits.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        driver, fake = rmi_connect()
        for _ in range(50):
            driver.send(request()).wait_timeout(WAIT)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        signal.signal(signal.SIGALRM, old)
    assert hits and driver.is_connected()


# --- requests and replies -------------------------------------------------------------------------


def test_request_line_and_typed_reply(rmi_connect):
    driver, fake = rmi_connect()
    h = driver.send(request())
    r = h.wait_timeout(WAIT)
    assert type(r) is rmi.FrcConnectResponse and (r.port_number, r.major_version) == (16002, 7)
    assert fake.raw_lines() == [CONNECT_LINE[:-2]]
    assert h.is_set() and h.get().port_number == 16002 and isinstance(h.timestamp(), float)
    d = driver.send(rmi.FrcDisconnect()).wait_timeout(WAIT)  # an ordinary request: the runner goes on
    assert type(d) is rmi.FrcDisconnectResponse and driver.is_connected()


@pytest.mark.parametrize(
    "reply, exc, text",
    [
        (connect_reply(ErrorID=2556930), RuntimeError, "Fanuc returned error#: Invalid UTool Number. (2556930)"),
        (connect_reply(ErrorID=12345), RuntimeError, "Fanuc returned error#: Unrecognized FANUC Error ID (12345)"),
        ({"Communication": "FRC_SystemFault", "SequenceID": 7}, RuntimeError, "Rmi system fault or terminate received"),
        ({"Communication": "FRC_Terminate"}, RuntimeError, "Rmi system fault or terminate received"),
        # Named, but not readable: the request it names fails with the reader's error.
        (b'{"Communication":"FRC_Connect"\r\n', RuntimeError, "JSON encoding/decoding error: "),
        (b'{"Communication":"FRC_Connect","ErrorID":"0"}\r\n', RuntimeError,
         "JSON encoding/decoding error: data did not match any variant of untagged enum ResponsePacket"),
        (b'{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":1,"MajorVersion":7,"MinorVersion":3} x\r\n',
         RuntimeError, "JSON encoding/decoding error: trailing characters"),
        (b'{"Communication":"FRC_Connect","Note":"\xe9"}\r\n', UnicodeDecodeError,
         "Failed to parse RMI string: invalid utf-8 sequence of 1 bytes from index 39"),
    ],
)
def test_failed_reply_fails_only_its_request(rmi_connect, reply, exc, text):
    """The oldest request of the name the reply carries takes the failure; the runner goes on and
    the next reply goes to the next request."""
    driver, fake = rmi_connect()
    fake.responder = None
    first, second = driver.send(request()), driver.send(request())
    assert fake.wait_lines(2)
    fake.send(line(reply) + line(connect_reply(PortNumber=2)))
    with pytest.raises(exc) as e:
        first.wait_timeout(WAIT)
    msg = e.value.reason if exc is UnicodeDecodeError else str(e.value)
    assert msg.startswith(text)
    assert first.is_set()
    assert second.wait_timeout(WAIT).port_number == 2
    assert driver.is_connected()


def test_merged_split_and_blank_lines(rmi_connect):
    driver, fake = rmi_connect()
    fake.responder = None
    handles = [driver.send(request()) for _ in range(4)]
    assert fake.wait_lines(4)
    third = line(connect_reply(PortNumber=3, Note="Ä€"))
    cut = third.index("Ä".encode()) + 1  # inside a two-byte character
    fake.send(line(connect_reply(PortNumber=1)) + line(connect_reply(PortNumber=2)) + b"  \t \r\n\r\n" + third[:cut])
    assert handles[1].wait_timeout(WAIT).port_number == 2
    assert not handles[2].is_set()
    fake.send(third[cut:-1])
    assert not handles[2].is_set()
    fake.send(b"\n" + line(connect_reply(PortNumber=4))[:5])
    assert handles[2].wait_timeout(WAIT).port_number == 3
    fake.send(line(connect_reply(PortNumber=4))[5:])
    assert [h.wait_timeout(WAIT).port_number for h in handles] == [1, 2, 3, 4]


def test_reply_without_request_is_dropped(rmi_connect):
    driver, fake = rmi_connect()
    fake.send(line(connect_reply(PortNumber=9)) + line(connect_reply(PortNumber=8)))
    assert driver.send(request()).wait_timeout(WAIT).port_number == 16002


def test_in_flight_bound_holds_instructions_only(rmi_connect):
    """buffer_cnt bounds the instructions waiting for completion; each completion lets one more
    out, in the order sent. Commands pass the held instructions."""
    driver, fake = rmi_connect(buffer_cnt=2)
    fake.responder = None
    handles = [driver.send(wait_time()) for _ in range(5)]
    assert fake.wait_lines(2)
    status = driver.send(rmi.FrcGetStatus())
    assert fake.wait_lines(3)
    assert not fake.wait_lines(4, timeout=0.3)
    for n in range(1, 4):
        fake.send_line(wait_time_reply(n))
        assert fake.wait_lines(n + 3)
        assert not fake.wait_lines(n + 4, timeout=0.1)
    fake.send(line(wait_time_reply(4)) + line(wait_time_reply(5)) + line(auto_reply({"Command": "FRC_GetStatus"})))
    assert [h.wait_timeout(WAIT).sequence_id for h in handles] == [1, 2, 3, 4, 5]
    assert type(status.wait_timeout(WAIT)) is rmi.FrcGetStatusResponse
    assert [ln.get("SequenceID", ln.get("Command")) for ln in fake.lines()] == [1, 2, "FRC_GetStatus", 3, 4, 5]


# --- commands and instructions ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, wire, reply, expected",
    [
        (lambda: rmi.FrcReadDIN(5), b'{"Command":"FRC_ReadDIN","PortNumber":5}',
         {"Command": "FRC_ReadDIN", "ErrorID": 0, "PortNumber": 5, "PortValue": 1},
         (rmi.FrcReadDINResponse, {"port_number": 5, "port_value": 1})),
        (rmi.FrcGetStatus, b'{"Command":"FRC_GetStatus"}', None,
         (rmi.FrcGetStatusResponse, {"servo_ready": 1, "number_utool": 10, "number_uframe": 9})),
        (rmi.FrcReadTCPSpeed, b'{"Command":"FRC_ReadTCPSpeed"}', None,
         (rmi.FrcReadTCPSpeedResponse, {"time_tag": 77, "speed": 12.5})),
        # FRC_ReadError carries the controller's error in its reply and never fails.
        (rmi.FrcReadError, b'{"Command":"FRC_ReadError"}',
         {"Command": "FRC_ReadError", "ErrorID": 7, "Count": 1, "ErrorData": "RMI not running"},
         (rmi.FrcReadErrorResponse, {"error": 7, "error_data": "RMI not running"})),
        (lambda: rmi.FrcWaitTime(0.1), b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0.10000000149011612}',
         None, (rmi.FrcWaitTimeResponse, {"sequence_id": 1, "error_id": 0})),
    ],
)
def test_request_lines_and_typed_replies(rmi_connect, fake_rmi, make, wire, reply, expected):
    driver, fake = rmi_connect(fake_rmi(replies={} if reply is None else {reply["Command"]: reply}))
    r = driver.send(make()).wait_timeout(WAIT)
    cls, fields = expected
    assert type(r) is cls
    assert {k: getattr(r, k) for k in fields} == fields
    assert fake.raw_lines() == [wire]


@pytest.mark.parametrize(
    "make, reply, text",
    [
        # A failed read is answered with only "Command" and "ErrorID".
        (rmi.FrcReadCartesianPosition, {"Command": "FRC_ReadCartesianPosition", "ErrorID": 2556950},
         "Fanuc returned error#: Invalid Text String. (2556950)"),
        (lambda: rmi.FrcReadDIN(1), {"Command": "FRC_ReadDIN", "ErrorID": 99},
         "Fanuc returned error#: Unrecognized FANUC Error ID (99)"),
        (lambda: rmi.FrcCall("PROG"), {"Instruction": "FRC_Call", "ErrorID": 2556981, "SequenceID": 1},
         "Fanuc returned error#: Invalid Call Program Name. (2556981)"),
    ],
)
def test_controller_error_replies(rmi_connect, make, reply, text):
    driver, fake = rmi_connect()
    fake.responder = lambda req: reply
    h = driver.send(make())
    with pytest.raises(RuntimeError) as e:
        h.wait_timeout(WAIT)
    assert str(e.value) == text
    assert h.is_set() and isinstance(h.timestamp(), float)
    fake.responder = "auto"
    assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)) is rmi.FrcGetStatusResponse


def test_instruction_numbering(rmi_connect, fake_rmi):
    import velmora._velmora_core as core

    fake = fake_rmi(handshake=connect_reply(MajorVersion=3), check_sequence=False)
    driver, fake = rmi_connect(fake, expected_major_version=3)
    sent = [driver.send(rmi.FrcWaitTime(0.5)), driver.send(rmi.FrcGetStatus()), driver.send(rmi.FrcWaitTime(0.5))]
    with pytest.raises(RuntimeError, match=r"^Rmi feature gate validation error: FRC_Call: Requires major version 4 "
                                           r"or higher$"):
        driver.send(rmi.FrcCall("PROG"))  # refused locally: it takes no number
    sent.append(driver.send(rmi.FrcWaitTime(0.5)))
    for h in sent:
        h.wait_timeout(WAIT)
    core._internal.rmi_set_sequence_counter(driver, 2**32 - 2)
    sent += [driver.send(rmi.FrcWaitTime(0.5)) for _ in range(3)]
    for h in sent:
        h.wait_timeout(WAIT)
    numbers = [ln["SequenceID"] for ln in fake.lines() if "Instruction" in ln]
    # After 2^32-1 the numbering skips 0 and goes on 1, 2: no number is issued twice in a row.
    assert numbers == [1, 2, 3, 2**32 - 1, 1, 2]
    assert [h.get().sequence_id for h in sent if isinstance(h.get(), rmi.FrcWaitTimeResponse)] == [1, 2, 3, 2**32 - 1, 1, 2]


def test_concurrent_senders(rmi_connect):
    driver, fake = rmi_connect(buffer_cnt=3)
    results = []

    def sender(port):
        handles = [driver.send(rmi.FrcReadDIN(port)) for _ in range(50)]
        results.append([h.wait_timeout(WAIT).port_number for h in handles])

    threads = [threading.Thread(target=sender, args=(p,)) for p in range(1, 5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    assert sorted(r[0] for r in results) == [1, 2, 3, 4]
    assert all(len(set(r)) == 1 and len(r) == 50 for r in results)
    assert len(fake.raw_lines()) == 200


# A child program's start: a fake controller of its own and a driver connected to it.
CONNECTED = r"""
import sys, threading
sys.path.insert(0, TESTS_DIR)
from fake_rmi import FakeRmi
from velmora import rmi
fake = FakeRmi()
driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
driver.connect()
assert fake.wait_runner()
"""
# With every request logged, a sender waits for standard error without the interpreter, and other
# threads send meanwhile: the instructions still reach the controller in the order of their numbers.
# The I/O thread numbers each instruction as it writes it, so no sender's timing can put a number
# out of its place on the wire; this checks that end to end, under load from four senders.
ORDER_SCRIPT = CONNECTED + r"""
def sender():
    for h in [driver.send(rmi.FrcWaitTime(0.0)) for _ in range(50)]:
        h.wait_timeout(5.0)
threads = [threading.Thread(target=sender) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join(10.0)
print(",".join(str(ln["SequenceID"]) for ln in fake.lines()))
fake.stop()
"""


def test_concurrent_instructions_arrive_in_number_order_with_every_request_logged(py_subprocess):
    script = ORDER_SCRIPT.replace("TESTS_DIR", repr(os.path.dirname(__file__)))
    r = py_subprocess(script, {"VELMORA_LOG": "debug"})
    assert r.returncode == 0, r.stderr
    assert [int(n) for n in r.stdout.strip().split(",")] == list(range(1, 201))


# --- lost connection and disconnect ----------------------------------------------------------------


def test_lost_connection_fails_every_waiting_request(rmi_connect):
    driver, fake = rmi_connect(buffer_cnt=2)
    fake.responder = None
    queue = rmi.RmiHandleQueue()
    handles = [driver.send(request()) for _ in range(4)]  # two in flight, two held back
    for h in handles:
        queue.push(h)
    assert fake.wait_lines(2)
    fake.close_runner()
    # Bounded waits: a request left hanging would show up as a time-out, not a ConnectionError.
    with pytest.raises(ConnectionError, match="^Fanuc appears to be disconnected$"):
        queue.wait_all_timeout(WAIT)
    for h in handles:
        with pytest.raises(ConnectionError):
            h.wait_timeout(WAIT)
    assert driver.is_connected() is False and driver.has_connection_errored() is False
    assert driver.version() == (7, 3)
    with pytest.raises(ConnectionError):
        driver.send(request())
    with pytest.raises(RuntimeError, match="Driver already started"):
        driver.connect()
    # The session is over already: disconnect() ends quietly, and the driver connects again.
    h = driver.disconnect()
    with pytest.raises(rmi.NetworkError, match="^Fanuc appears to be disconnected$"):
        h.get()
    assert (driver.is_connected(), driver.version()) == (False, None)
    fake.responder = "auto"
    driver.connect()
    assert driver.send(request()).wait_timeout(WAIT).port_number == 16002


@pytest.mark.parametrize("answer_disconnect", [True, False])
def test_disconnect_with_unanswered_requests(rmi_connect, answer_disconnect):
    """FRC_Disconnect passes the in-flight bound and the held-back instructions; disconnect
    returns with its handle filled although the controller answers nothing else."""
    driver, fake = rmi_connect(buffer_cnt=2, timeout_secs=0.5)

    def responder(req):
        if answer_disconnect and req.get("Communication") == "FRC_Disconnect":
            return disconnect_reply()
        return None

    fake.responder = responder
    handles = [driver.send(wait_time()) for _ in range(4)]
    assert fake.wait_lines(2)
    h = driver.disconnect()
    assert h.is_set()
    if answer_disconnect:
        assert type(h.get()) is rmi.FrcDisconnectResponse and h.get().error_id == 0
    else:
        with pytest.raises(ConnectionError):
            h.get()
    for r in handles:
        with pytest.raises(ConnectionError):
            r.wait_timeout(WAIT)
    assert [ln.get("SequenceID", ln.get("Communication")) for ln in fake.lines()] == [1, 2, "FRC_Disconnect"]
    assert fake.wait_runner_closed()
    assert (driver.is_connected(), driver.version()) == (False, None)


def test_disconnect_answers_in_order(rmi_connect):
    driver, fake = rmi_connect()
    handles = [driver.send(request()) for _ in range(3)]
    assert fake.wait_lines(3)
    h = driver.disconnect()
    assert [x.wait_timeout(0).port_number for x in handles] == [16002] * 3
    assert type(h.wait_timeout(0)) is rmi.FrcDisconnectResponse


def test_not_connected_driver(fake_rmi):
    driver = rmi.RmiDriver(rmi.RmiDriverConfig("127.0.0.1"))
    for call in (driver.disconnect, lambda: driver.send(request()), driver.send_full_reset):
        with pytest.raises(ConnectionError, match="^Fanuc appears to be disconnected$"):
            call()
    with pytest.raises(TypeError):
        rmi.RmiDriver("127.0.0.1")


def test_send_checks_the_request_object(rmi_connect):
    driver, fake = rmi_connect()

    class NoCounterpart:
        def into_send_packet(self):
            return rmi.FrcConnect().into_send_packet()

        @staticmethod
        def counterpart_typeinfo():
            return "not a type"

    with pytest.raises(AttributeError):
        driver.send(object())
    with pytest.raises(TypeError):
        driver.send(NoCounterpart())
    assert fake.raw_lines() == []


# --- full reset -------------------------------------------------------------------------------------


def test_send_full_reset_lines(rmi_connect):
    driver, fake = rmi_connect()
    h = driver.send_full_reset()
    assert fake.wait_lines(3)
    assert fake.raw_lines() == [b'{"Command":"FRC_Reset"}', b'{"Command":"FRC_Abort"}', b'{"Command":"FRC_Reset"}']
    assert h.wait_timeout(WAIT) is not None


def test_send_full_reset_on_a_dying_connection(rmi_connect):
    driver, fake = rmi_connect()
    fake.responder = lambda req: fake.close_runner()
    with pytest.raises(ConnectionError):
        driver.send_full_reset()


def test_send_full_reset_holds_the_driver(rmi_connect):
    """While send_full_reset waits (without the GIL), disconnect cannot take the driver."""
    driver, fake = rmi_connect()
    fake.responder = None
    result = []
    t = threading.Thread(target=lambda: result.append(driver.send_full_reset()))
    t.start()
    assert fake.wait_lines(1)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        driver.disconnect()
    fake.responder = "auto"
    fake.send_line({"Command": "FRC_Reset", "ErrorID": 0})
    t.join(WAIT)
    assert not t.is_alive() and result
    assert fake.wait_lines(3)


# --- handles and queues ------------------------------------------------------------------------------


class PickyResponse:
    @staticmethod
    def from_response_packet(packet):
        raise ValueError("Packet type mismatch")


class Picky:
    def into_send_packet(self):
        return rmi.FrcConnect().into_send_packet()

    @staticmethod
    def counterpart_typeinfo():
        return PickyResponse


def test_handle_waits(rmi_connect):
    driver, fake = rmi_connect()
    fake.responder = None
    h = driver.send(request())
    assert fake.wait_lines(1)
    assert (h.is_set(), h.timestamp()) == (False, None)
    for wait in (h.get, lambda: h.wait_timeout(0.05), lambda: h.wait_timeout(1e-12)):
        with pytest.raises(RuntimeError) as e:
            wait()
        assert str(e.value) in ("Response has not been fulfilled yet", "Operation timed out")
    with pytest.raises(TypeError) as e:
        h.wait_timeout("1")
    assert e.value.__notes__ == ["while processing 'timeout_secs'"]
    threading.Timer(0.1, lambda: fake.send_line(connect_reply())).start()
    assert h.wait_timeout(-1.0).port_number == 16002
    assert rmi.RmiHandle[rmi.FrcConnectResponse].__args__ == (rmi.FrcConnectResponse,)


def test_many_short_lived_threads_wait_and_end(rmi_connect):
    """Rounds of 100 threads, each of which times out once on an unanswered request, then waits
    on it again with the others until its reply wakes them all together, and ends; the threads of
    a later round start while those of the earlier ones are being torn down."""
    driver, fake = rmi_connect()
    fake.responder = None
    for n in range(1, 4):
        h = driver.send(request())
        assert fake.wait_lines(n)
        everyone_waited = threading.Barrier(101)
        outcomes = []

        def wait_twice():
            try:
                h.wait_timeout(0.001)
            except RuntimeError as e:
                outcomes.append(str(e))
            everyone_waited.wait(WAIT)
            outcomes.append(h.wait_timeout(WAIT).port_number)

        threads = [threading.Thread(target=wait_twice) for _ in range(100)]
        for t in threads:
            t.start()
        everyone_waited.wait(WAIT)
        fake.send_line(connect_reply(PortNumber=n))
        for t in threads:
            t.join(WAIT)
        assert not any(t.is_alive() for t in threads)
        assert sorted(outcomes, key=str) == [n] * 100 + ["Operation timed out"] * 100


def test_queue_basics_and_class_rule(rmi_connect):
    q = rmi.RmiHandleQueue()
    assert (q.all_set(), q.handles(), q.responses()) == (True, [], [])
    with pytest.raises(RuntimeError, match="^Response has not been fulfilled yet$"):
        q.wait_next()
    with pytest.raises(ValueError, match="^Cannot convert packet to Python object without a known type$"):
        q.packet_into_py(rmi.ResponsePacket.Communication(rmi.CommunicationResponse.FrcTerminate(
            rmi.FrcTerminateResponse())))
    driver, fake = rmi_connect()
    fake.responder = None
    q.push(driver.send(request()))
    with pytest.raises(TypeError, match="^Mismatched response handle types: expected FrcConnectResponse, got "
                                        "FrcDisconnectResponse$"):
        q.push(driver.send(rmi.FrcDisconnect()))
    q.clear()
    with pytest.raises(TypeError, match="Mismatched"):
        q.push(driver.send(rmi.FrcDisconnect()))
    with pytest.raises(TypeError):
        q.push(object())
    assert rmi.RmiHandleQueue[rmi.FrcConnectResponse].__origin__ is rmi.RmiHandleQueue


def test_queue_waits_walk_in_order(rmi_connect):
    driver, fake = rmi_connect()
    fake.responder = None
    q = rmi.RmiHandleQueue()
    for _ in range(4):
        q.push(driver.send(request()))
    assert fake.wait_lines(4)
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        q.wait_all_timeout(0.1)
    # wait_next waits for the first entry unanswered when it is called; answer once it waits.
    _answer_when_held(q, fake, connect_reply(PortNumber=1))
    assert q.wait_next_timeout(WAIT).port_number == 1
    _answer_when_held(q, fake, connect_reply(ErrorID=2556949))
    with pytest.raises(RuntimeError, match=r"Invalid Value\. \(2556949\)"):
        q.wait_next_timeout(WAIT)
    with pytest.raises(RuntimeError, match=r"Invalid Value\. \(2556949\)"):
        q.raise_errors()
    assert [r.port_number for r in q.responses()] == [1]
    assert not q.all_set()
    q.prune()
    assert len(q.handles()) == 2 and not any(h.is_set() for h in q.handles())
    q.raise_errors()  # nothing set: no error
    fake.send(line(connect_reply(PortNumber=3)) + line(connect_reply(PortNumber=4)))
    assert [r.port_number for r in q.wait_all_timeout(WAIT)] == [3, 4]
    assert q.all_set()


def test_queue_raises_conversion_errors(rmi_connect):
    """A reply that the response class refuses is an error, never a silently shorter list."""
    driver, fake = rmi_connect()
    q = rmi.RmiHandleQueue()
    q.push(driver.send(Picky()))
    q.push(driver.send(Picky()))
    for call in (q.wait_all, lambda: q.wait_all_timeout(WAIT), q.responses):
        with pytest.raises(ValueError, match="^Packet type mismatch$"):
            call()
    h = q.handles()[0]
    with pytest.raises(ValueError):
        h.wait_timeout(WAIT)


def test_queue_push_during_wait_is_refused(rmi_connect):
    driver, fake = rmi_connect()
    fake.responder = None
    q = rmi.RmiHandleQueue()
    q.push(driver.send(request()))
    assert fake.wait_lines(1)
    t = threading.Thread(target=lambda: q.wait_all_timeout(WAIT))
    t.start()
    try:
        assert fake.wait_for(lambda: _queue_is_held(q))
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            q.push(driver.send(request()))
    finally:
        fake.send_line(connect_reply())
        t.join(WAIT)
    assert not t.is_alive()


def _answer_when_held(q, fake, reply):
    """Sends `reply` from another thread once a wait holds the queue. A wait picks its entry
    before it lets other Python threads run, so the reply always comes after that choice."""

    def run():
        fake.wait_for(lambda: _queue_is_held(q))
        fake.send_line(reply)

    threading.Thread(target=run, daemon=True).start()


def _queue_is_held(q):
    """True while another thread waits on the queue. push takes the queue exclusively before it
    looks at its argument, so pushing None probes the queue without changing it."""
    try:
        q.push(None)
    except RuntimeError as e:
        return str(e) == "Already borrowed"
    except TypeError:
        return False
    raise AssertionError("push(None) was accepted")


# --- logging ---------------------------------------------------------------------------------------

LOG_SCRIPT = CONNECTED + r"""
fake.replies["FRC_GetStatus"] = {"Command": "FRC_GetStatus", "ErrorID": 2556941}
try:
    driver.send(rmi.FrcGetStatus()).wait_timeout(5.0)
except RuntimeError:
    pass
# Nothing is in flight now. A controller line holding a line break and a whole forged event; the
# stream's end comes after it, so the runner reads the line before it finds the connection lost.
fake.send(FORGED + b"\r\n")
fake.close_runner()
assert fake.wait_for(lambda: not driver.is_connected())
fake.stop()
"""
FORGED = '{"Note":"x\n2000-01-01T00:00:00.000000Z ERROR velmora::rmi::driver: forged \x1b[31m\u2028"}'.encode()


def test_connect_and_lost_connection_log(py_subprocess):
    tests = os.path.dirname(__file__)
    script = LOG_SCRIPT.replace("TESTS_DIR", repr(tests)).replace("FORGED", repr(FORGED))
    r = py_subprocess(script, {"VELMORA_LOG": "debug", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    # Every line is one whole event: none starts with the forged time stamp.
    assert all(re.match(r"^\d{4}-\d\d-\d\dT\S+Z +(TRACE|DEBUG|INFO|WARN|ERROR) velmora::", ln) for ln in lines), lines
    assert not any(ln.startswith("2000-") for ln in lines)
    events = [re.sub(r"^\S+ +\S+ ", "", ln) for ln in lines]
    assert events[0].startswith("velmora::rmi::driver: Attempting to connect RmiDriver addr=127.")
    assert events[1].startswith('velmora::rmi::driver: Connect response response=Single("{\\"Communication\\"')
    assert events[2].startswith("velmora::rmi::driver: RmiDriver connected addr=")
    assert 'velmora::rmi::driver: Writing packet to RMI stream packet={"Command":"FRC_GetStatus"}' in events
    assert ('velmora::rmi::driver: RMI Runner received response '
            'response="{\\"Command\\":\\"FRC_GetStatus\\",\\"ErrorID\\":2556941}"') in events
    (unmatched,) = [e for e in events if "names no request" in e]
    assert unmatched.startswith('velmora::rmi::driver: RMI reply names no request, dropped error="JSON '
                                'encoding/decoding error: syntax error while parsing value')
    assert unmatched.endswith(' response="{\\"Note\\":\\"x\\n2000-01-01T00:00:00.000000Z ERROR '
                              'velmora::rmi::driver: forged \\x1b[31m\\u{2028}\\"}"')
    assert ("velmora::rmi::rmi_handle: RMI response error packet=FRC_GetStatus "
            "error=Invalid RMI Command. (2556941)") in events
    assert "velmora::rmi::driver: RMI TCP stream read returned 0 bytes, connection lost" in events
    assert "velmora::rmi::driver: RMI runner terminated with error error=Fanuc appears to be disconnected" in events
    assert any(e.startswith("velmora::rmi::driver: RMI runner thread is dead, connection lost addr=") for e in events)
