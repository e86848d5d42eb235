"""The RMI driver against controllers that misbehave (silent, flooding, refusing, sending text
that is not what it should be) and against a user who presses Ctrl-C. Every wait is bounded; no
test asserts a time."""

import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from fake_rmi import auto_reply, line, next_address
from fake_util import thread_cpu_ns, thread_ids, wait_until
from stalls import stall_retried
from velmora import JointFormat, JointTemplate
from velmora import _velmora_core as core
from velmora import rmi

WAIT = 5.0
TESTS = os.path.dirname(os.path.abspath(__file__))
# A test that fails after a stall of the host runs again: those marked @stall_retried.
pytest_plugins = ["stall_retry"]


# --- Ctrl-C during a wait -------------------------------------------------------------------------

SETUP = r"""
import signal, sys
# A child started from a shell that ignores SIGINT inherits that; Ctrl-C must raise here.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, TESTS)
from fake_rmi import FakeRmi, auto_reply
from velmora import rmi
fake = FakeRmi(responder=None, handshake=HANDSHAKE)
driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, timeout_secs=1000.0))
"""

CONNECTED = SETUP + r"""
driver.connect()
assert fake.wait_runner()
h = driver.send(rmi.FrcGetStatus())
q = rmi.RmiHandleQueue()
q.push(h)
assert fake.wait_lines(1)
"""

# After the interrupt the request still belongs to its handle: the late reply reaches it, and
# the driver goes on.
AFTER_WAIT = r"""
for request in fake.lines():
    fake.send_line(auto_reply(request))
print(type(h.wait_timeout(5.0)).__name__)
fake.responder = "auto"
print(type(driver.send(rmi.FrcGetStatus()).wait_timeout(5.0)).__name__)
"""


def interrupted(setup, call, after, handshake="None"):
    """Runs `setup`, prints "waiting", runs `call` and reports KeyboardInterrupt, then `after`;
    the test process sends SIGINT once the child waits. Returns the child's output words."""
    script = (setup.replace("TESTS", repr(TESTS)).replace("HANDSHAKE", handshake)
              + 'print("waiting", flush=True)\ntry:\n    ' + call
              + '\n    print("returned")\nexcept KeyboardInterrupt:\n    print("interrupted", flush=True)\n'
              + after + "\nfake.stop()\n")
    env = dict(os.environ)
    env.pop("VELMORA_LOG", None)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert select.select([child.stdout], [], [], 30)[0], "the child never got to its wait"
        assert child.stdout.readline().strip() == "waiting", child.stderr.read()
        # Give it time to block in the call; a signal that came earlier would still be raised
        # inside the try block, only less to the point.
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return out.split()


@pytest.mark.parametrize("call", [
    "h.wait()",
    "h.wait_timeout(-1.0)",
    "h.wait_timeout(1e9)",
    "q.wait_all()",
    "q.wait_all_timeout(-1.0)",
    "q.wait_next()",
    "driver.send_full_reset()",
])
def test_ctrl_c_interrupts_a_wait(call):
    assert interrupted(CONNECTED, call, AFTER_WAIT) == ["interrupted", "FrcGetStatusResponse", "FrcGetStatusResponse"]


def test_ctrl_c_interrupts_connect():
    """A controller that accepts and never answers: Ctrl-C ends connect, nothing of the
    connection stays, and the next connect works."""
    after = r"""
print(driver.is_connected(), driver.version())
fake.handshake, fake.responder = None, "auto"
driver.connect()
print(driver.is_connected())
driver.disconnect()
"""
    assert interrupted(SETUP, "driver.connect()", after, handshake='"silent"') == ["interrupted", "False", "None",
                                                                                   "True"]


def test_ctrl_c_interrupts_disconnect():
    """disconnect waits for the controller's FRC_Disconnect reply; Ctrl-C ends that wait and the
    driver is left not connected."""
    after = r"""
print(driver.is_connected(), driver.version())
"""
    assert interrupted(CONNECTED, "driver.disconnect()", after) == ["interrupted", "False", "None"]


# --- time-outs against silent or unreachable controllers ------------------------------------------


@stall_retried  # a stall past timeout_secs adds a probe's line
@pytest.mark.parametrize("answered", [[], ["FRC_Reset"]])
def test_send_full_reset_is_bounded(rmi_connect, answered):
    """A controller that stays connected and never answers holds send_full_reset for
    timeout_secs, not for good; the driver is free again afterwards. The request left unanswered
    timeout_secs is followed by the driver's probe."""
    driver, fake = rmi_connect(timeout_secs=0.3)
    fake.responder = lambda req: auto_reply(req) if req.get("Command") in answered else None
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        driver.send_full_reset()
    expected = [b'{"Command":"FRC_Reset"}', b'{"Command":"FRC_Abort"}'][:len(answered) + 1]
    assert fake.wait_lines(len(expected) + 1)
    assert fake.raw_lines() == expected + [b'{"Command":"FRC_GetStatus"}']
    assert driver.is_connected()
    fake.responder = "auto"
    driver.disconnect()
    assert not driver.is_connected()


@stall_retried  # a stall past timeout_secs adds a probe's line
def test_a_silent_abort_in_send_full_reset_is_a_time_out_however_late_its_send_returns(rmi_connect):
    """FRC_Reset is answered; FRC_Abort never is. Its send returns late, long after it took the
    request (another thread held the request channel, as one kept off the processor inside a send
    would): the runner takes the FRC_Abort as lost timeout_secs after the send began, and that
    silence is the time-out all the same, not an answer to go on from. Nothing after it is sent."""
    driver, fake = rmi_connect(timeout_secs=0.5)
    answer_reset = threading.Event()

    def responder(req):
        if req.get("Command") == "FRC_Reset":
            answer_reset.wait(WAIT)
            return auto_reply(req)
        return None

    fake.responder = responder
    outcome = []
    caller = threading.Thread(target=lambda: outcome.append(refused_with(driver.send_full_reset)))
    caller.start()
    assert fake.wait_lines(1), "FRC_Reset went out"
    # The channel is held from before FRC_Reset's answer until well after FRC_Abort's send began.
    holder = threading.Thread(target=lambda: core._internal.rmi_hold_channel(driver, 0.8))
    holder.start()
    time.sleep(0.1)
    answer_reset.set()
    caller.join(WAIT)
    holder.join(WAIT)
    assert outcome == [("OperationTimeoutError", "Operation timed out")]
    assert fake.wait_lines(3)
    assert fake.raw_lines()[:2] == [b'{"Command":"FRC_Reset"}', b'{"Command":"FRC_Abort"}']
    assert b'{"Command":"FRC_Reset"}' not in fake.raw_lines()[2:], "no FRC_Reset after the silent FRC_Abort"
    assert driver.is_connected()


@stall_retried
def test_the_runner_keeps_the_connection_while_a_caller_holds_its_request_channel(rmi_connect):
    """A thread kept off the processor inside send holds the request channel's lock: the runner
    does not wait for it. The controller falls silent meanwhile: the heartbeat still goes out and
    the dead link still ends the connection, within the hold, and the runner sleeps between its
    looks at the lock."""
    before = thread_ids("fanuc-rmi-runner")
    driver, fake = rmi_connect(heartbeat_secs=0.1)
    (tid,) = thread_ids("fanuc-rmi-runner") - before
    driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)
    fake.responder = None
    held = []
    holder = threading.Thread(target=lambda: held.append(core._internal.rmi_hold_channel(driver, 1.5)))
    cpu_at, start = thread_cpu_ns(tid), time.monotonic()
    cpu_last = [cpu_at]  # the runner's last reading: the thread ends with the connection

    def ended():
        cpu_last[0] = thread_cpu_ns(tid) or cpu_last[0]
        return not driver.is_connected() or not holder.is_alive()

    holder.start()
    assert wait_until(ended, WAIT)
    ended_at = time.monotonic()
    holder.join(WAIT)
    assert ended_at - start < 1.5, "the dead link ended the connection before the hold did"
    assert driver.has_connection_errored()
    assert fake.raw_lines()[1:] == [b'{"Command":"FRC_GetStatus"}'], "the heartbeat's read"
    cpu = ((thread_cpu_ns(tid) or cpu_last[0]) - cpu_at) / 1e9
    assert cpu < 0.25 * (ended_at - start), f"{cpu:.3f} s of processor time"


def refused_with(call):
    """(the exception's class name, its text) that call() raised, or ("returned", None)."""
    try:
        call()
    except Exception as e:  # noqa: BLE001  (the outcome is what is judged)
        return type(e).__name__, str(e)
    return "returned", None


def test_send_full_reset_ignores_controller_errors(rmi_connect):
    driver, fake = rmi_connect(timeout_secs=0.5)
    fake.responder = lambda req: {"Command": req["Command"], "ErrorID": 2556941}
    h = driver.send_full_reset()
    with pytest.raises(RuntimeError, match=r"^Fanuc returned error#: Invalid RMI Command\. \(2556941\)$"):
        h.wait_timeout(WAIT)
    assert len(fake.raw_lines()) == 3


class FullListener:
    """A listener that never accepts, its accept queue filled: a further connect gets no answer
    at all, as from a controller that is overloaded."""

    def __init__(self, address, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(0)
        self.fillers = []
        for _ in range(16):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            c.connect_ex((address, port))
            self.fillers.append(c)
            if not select.select([], [c], [], 0.3)[1]:
                return  # this one hangs: the queue is full
        raise RuntimeError("the accept queue never filled")

    def close(self):
        for c in self.fillers:
            c.close()
        self.sock.close()


@pytest.fixture
def full_listener():
    made = []

    def make(address, port):
        made.append(FullListener(address, port))
        return made[-1]

    yield make
    for f in made:
        f.close()


def test_connect_bounded_on_the_handshake_port(full_listener):
    address = next_address()
    full_listener(address, 16001)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(address, timeout_secs=0.3))
    with pytest.raises(OSError, match=r"^Connection timed out \(os error 110\)$"):
        driver.connect()
    assert (driver.is_connected(), driver.version()) == (False, None)


def test_connect_bounded_on_the_runner_port(fake_rmi, full_listener):
    fake = fake_rmi(accept_runner=False, runner_port=16003)
    full_listener(fake.address, 16003)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, timeout_secs=0.3))
    with pytest.raises(OSError, match=r"^Connection timed out \(os error 110\)$"):
        driver.connect()
    assert (driver.is_connected(), driver.has_connection_errored(), driver.version()) == (False, False, None)
    assert fake.handshake_connections == 1


# --- text that reaches Python ------------------------------------------------------------------------


def test_error_text_cut_inside_a_character_is_still_the_json_error(rmi_connect):
    """The parser quotes the token it stopped in, cut inside the three-byte "€": the message is
    repaired, and the request fails with the JSON error, not a UnicodeDecodeError."""
    driver, fake = rmi_connect()
    fake.responder = None
    h, after = driver.send(rmi.FrcGetStatus()), driver.send(rmi.FrcGetStatus())
    assert fake.wait_lines(2)
    fake.send('{"Command":"FRC_GetStatus","X":tru€}\r\n'.encode() + line(auto_reply({"Command": "FRC_GetStatus"})))
    with pytest.raises(RuntimeError) as e:
        h.wait_timeout(WAIT)
    assert str(e.value).startswith("JSON encoding/decoding error: syntax error while parsing value - invalid literal")
    assert "tru\ufffd" in str(e.value)
    assert type(after.wait_timeout(WAIT)) is rmi.FrcGetStatusResponse


def test_error_text_keeps_embedded_nul():
    from velmora._velmora_core import _internal

    with pytest.raises(ValueError) as e:
        _internal.read_command_response('{"Command":"FRC_X\\u0000Y"}')
    assert str(e.value).startswith("unknown variant `FRC_X\x00Y`, expected one of `FRC_Initialize`")
    with pytest.raises(RuntimeError) as e:
        _internal.rmi_raise_error("Json", "a\x00b", False)
    assert str(e.value) == "JSON encoding/decoding error: a\x00b"


# --- the runner against floods, long lines and idleness -------------------------------------------


def stats(driver):
    from velmora._velmora_core import _internal

    return _internal.rmi_runner_stats(driver)


@pytest.mark.parametrize("split", ["whole", "cr|lf", "in the line"])
def test_over_long_reply_line_is_dropped_through_its_end(rmi_connect, split):
    """A reply line past the 1 MiB bound fails the request it answered with a clear error; the
    rest of it is dropped up to its "\\r\\n", and the next replies reach their own requests."""
    driver, fake = rmi_connect()
    fake.responder = None
    first, second = driver.send(rmi.FrcGetStatus()), driver.send(rmi.FrcReadDIN(3))
    assert fake.wait_lines(2)
    long_line = b'{"Command":"FRC_GetStatus","ErrorID":0,"X":"' + b"\r" * 10 + b"a" * (3 << 19) + b'"}\r\n'
    nxt = line(auto_reply({"Command": "FRC_ReadDIN", "PortNumber": 3}))
    if split == "whole":
        fake.send(long_line + nxt)
    elif split == "cr|lf":
        fake.send(long_line[:-1])
        assert fake.wait_for(lambda: stats(driver)["recvs"] > 0)
        fake.send(long_line[-1:] + nxt)
    else:
        fake.send(long_line[: 1 << 20])
        fake.send(long_line[1 << 20:] + nxt[:10])
        fake.send(nxt[10:])
    with pytest.raises(RuntimeError, match="^Rmi packet structure error: reply line too long$"):
        first.wait_timeout(WAIT)
    assert second.wait_timeout(WAIT).port_number == 3
    fake.responder = "auto"
    assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)) is rmi.FrcGetStatusResponse


def test_flooding_controller_does_not_hold_disconnect(rmi_connect):
    """A controller that sends without pause: requests still go out and disconnect ends within
    its bound (the read step has a budget per turn and looks at the deadline)."""
    import threading

    driver, fake = rmi_connect(timeout_secs=0.3)
    fake.responder = None
    junk = line({"Communication": "FRC_Terminate"}) * 4000
    flooding = threading.Event()
    flooding.set()

    def flood():
        while flooding.is_set():
            try:
                fake.send(junk)
            except (OSError, RuntimeError):
                return

    t = threading.Thread(target=flood, daemon=True)
    t.start()
    try:
        handles = [driver.send(rmi.FrcGetStatus()) for _ in range(3)]
        assert fake.wait_lines(3)
        driver.disconnect()
        assert not driver.is_connected()
        for h in handles:
            assert h.is_set()  # each failed one way or the other, none is left hanging
    finally:
        flooding.clear()
        t.join(WAIT)


# A controller stops reading with request lines still to take, then leaves FRC_Disconnect
# unanswered. The lines the kernel still held for the ended connection (requests that failed with
# their outcome unknown, motion among them) never reach the controller, however long it reads on:
# it gets only what it had received before the end.
def test_lines_of_an_ended_connection_never_reach_the_controller_afterwards(rmi_connect, fake_rmi):
    fake = fake_rmi(responder=None, rcvbuf=4096)
    driver, _ = rmi_connect(fake, buffer_cnt=255, timeout_secs=0.5)
    fake.stall_reading = True
    move = rmi.FrcJointMotionJRep(rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 0, 0, 0, 0, -90, 0),
                                  rmi.SpeedType.TimeSec, 20, rmi.TermType.FINE, 0)
    handles = [driver.send(move) for _ in range(255)]
    assert wait_until(lambda: core._internal.rmi_runner_stats(driver)["sends"] > 0, WAIT)
    driver.disconnect()
    assert all(h.is_set() for h in handles)
    received, before = fake.runner_unread(), len(fake.received)
    fake.stall_reading = False
    assert fake.wait_runner_closed(30)
    assert len(fake.received) - before <= received


def test_idle_runner_sleeps(rmi_connect):
    """Nothing to do, or only a line held back by the in-flight bound: the runner waits for the
    socket or a request, not for a short time-out (a runner polling every 8 or 96 ms would wait
    dozens or several times during each pause below)."""

    def waits_during(pause):
        time.sleep(0.1)  # let the last wake and acknowledgement pass
        before = stats(driver)["polls"]
        time.sleep(pause)
        return stats(driver)["polls"] - before

    driver, fake = rmi_connect(buffer_cnt=1)
    assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)) is rmi.FrcGetStatusResponse
    assert waits_during(0.3) <= 1
    fake.responder = None
    assert driver.send(rmi.FrcSetUTool(1)) and fake.wait_lines(2)
    held = driver.send(rmi.FrcSetUTool(2))
    assert waits_during(0.6) <= 1
    fake.send_line(auto_reply(fake.lines()[-1]))
    assert fake.wait_lines(3)
    fake.send_line(auto_reply(fake.lines()[-1]))
    assert held.wait_timeout(WAIT).sequence_id == 2


def test_lines_freed_together_go_out_in_one_send(rmi_connect):
    """Two instructions that complete together free two places in flight: the two held lines are
    written with one send."""
    driver, fake = rmi_connect(buffer_cnt=2)
    fake.responder = None
    handles = [driver.send(rmi.FrcSetUTool(n)) for n in range(1, 5)]
    assert fake.wait_lines(2)
    before = stats(driver)["sends"]
    fake.send(b"".join(line(auto_reply(r)) for r in fake.lines()))
    assert fake.wait_lines(4)
    assert stats(driver)["sends"] - before == 1
    fake.send(b"".join(line(auto_reply(r)) for r in fake.lines()[2:]))
    assert [h.wait_timeout(WAIT).sequence_id for h in handles] == [1, 2, 3, 4]
    assert [ln["ToolNumber"] for ln in fake.lines()] == [1, 2, 3, 4]
