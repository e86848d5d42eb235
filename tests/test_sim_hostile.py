"""The simulator against other clients and hostile peers: an SNPX client that counts a 16-bit
sequence number, a read too long for one frame, an assignment table that fills up, memory under
10,000 assignments, RMI lines that cannot be parsed or name no instruction, replies dropped and
held in order, a peer that floods the RMI port beside a 4 ms stream, the simulator's own log of
sessions and alarms, and a stream of positions that are not numbers."""

import json
import math
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

from fake_util import sim_address, wait_until
from stalls import stalls_since
from test_sim import RawRmi, drivers, first_status, sim  # noqa: F401  (fixtures)
from velmora import JointFormat, JointTemplate, hmi, rmi, stmo
from velmora.sim import _loop
from velmora.sim import hmi_wire as w
from velmora.sim import stmo_wire

# A test that fails after a stall of the host (its process stopped for 0.3 s or more, which ends
# a stream) runs again.
pytest_plugins = ["stall_retry"]
STALL_RETRIED = True

FMT, SIX = JointFormat.FanucDeg, JointTemplate.SIX


# --- SNPX through plain sockets --------------------------------------------------------------------

class RawSnpx:
    """An SNPX client through a plain socket, with frames built by `struct` (hmi_wire)."""

    def __init__(self, address):
        self.sock = socket.create_connection((address, w.PORT), timeout=10.0)
        self.buf = b""
        self.sock.sendall(bytes(56))  # INIT
        assert self.frame().msg_type == w.INIT

    @staticmethod
    def read_request(seq, index, size, segment=0x08):
        return (w.header(pkt_type=2, seq=seq, op=0x200, msg_type=w.REQ_T, mbox_src=0, mbox_dst=0x0E10)
                + w.REQ.pack(w.READ, segment, index, size, bytes(6), 0))

    def frame(self):
        while (need := w.frame_length(self.buf)) is None or len(self.buf) < need:
            chunk = self.sock.recv(1 << 20)
            assert chunk, "the simulator closed the connection"
            self.buf += chunk
        raw, self.buf = self.buf[:need], self.buf[need:]
        return w.Frame(raw)

    def close(self):
        self.sock.close()


@pytest.fixture
def snpx(sim):
    clients = []

    def connect(address):
        clients.append(RawSnpx(address))
        return clients[-1]

    yield connect
    for c in clients:
        c.close()


def test_every_16_bit_sequence_number_is_answered(sim, snpx):
    """A client that counts its header's sequence number in 16 bits, as captured Kepware traffic
    does, gets every one of 0 to 65535 back whole (and the 8-bit one it sent)."""
    client = snpx(sim().address)
    batch = 1024
    for start in range(0, 65536, batch):
        client.sock.sendall(b"".join(RawSnpx.read_request(seq, 0, 1) for seq in range(start, start + batch)))
        got = [client.frame() for _ in range(batch)]
        assert [(f.seq, f.seq2, f.msg_type) for f in got] == [
            (seq, seq & 0xFF, w.RESP_T) for seq in range(start, start + batch)]


def test_a_read_too_long_for_one_frame_gets_an_error_reply(sim, snpx):
    """32767 words fill a frame's 65534 payload bytes; 32768 and more get the refusal a controller
    sends (msg_type 0xD1) on the request's sequence number, and the connection goes on."""
    s = sim()
    client = snpx(s.address)
    for seq, size, reply in ((300, 32767, w.EXT_RESP_T), (301, 32768, w.ERROR_T), (302, 65535, w.ERROR_T),
                             (303, 2, w.RESP_T)):
        client.sock.sendall(RawSnpx.read_request(seq, 0, size))
        f = client.frame()
        assert (f.seq, f.msg_type) == (seq, reply)
        assert len(f.raw) == {w.EXT_RESP_T: 56 + 2 * size}.get(reply, 56)


def test_the_assignment_table_has_80_entries(sim, drivers):
    """The 81st variable is refused as the controller refuses a request; assigning an entry again,
    or after CLRASG (which a new connection sends), is taken."""
    s = sim()
    panel = drivers[2](s.address)
    variables = [panel.register_asg(float, index=n, timeout_secs=5.0) for n in range(1, 81)]
    with pytest.raises(hmi.CommandError, match="^HMI: Controller refused the request: status "):
        panel.write(hmi.Command, 0, "SETASG 161 2 R[81] 0").wait_timeout(5.0)
    with pytest.raises(hmi.CommandError, match="^HMI: Controller refused the request: status "):
        panel.register_asg(float, index=81, timeout_secs=5.0)
    variables[79].write(panel, 2.5).wait_timeout(5.0)
    assert variables[79].read(panel).wait_timeout(5.0) == 2.5
    panel.write(hmi.Command, 0, "SETASG 1 2 R[1] 0").wait_timeout(5.0)  # an entry assigned again
    panel.write(hmi.Command, 0, "CLRASG").wait_timeout(5.0)
    panel.write(hmi.Command, 0, "SETASG 161 2 R[81] 0").wait_timeout(5.0)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def spawn_sim(*args, env=None):
    """A simulator in a process of its own on a fresh address: (process, address). An address
    another test (another worker's) holds is passed over."""
    for _ in range(20):
        address = sim_address()
        proc = subprocess.Popen([sys.executable, "-m", "velmora.sim", "--address", address, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={**os.environ, **(env or {})})
        ready, _, _ = select.select([proc.stdout], [], [], 30.0)
        line = proc.stdout.readline() if ready else ""
        if line.startswith("serving"):
            return proc, address
        proc.kill()
        _, err = proc.communicate(timeout=10.0)
        if "Address already in use" not in err:
            pytest.fail(f"the simulator did not start: {line!r} {err!r}")
    pytest.fail("no free loopback address for a simulator")


def end(proc):
    """Ends the simulator's process as Ctrl-C does (killed after 30 s, on a host too busy to let it
    end sooner); returns what it wrote to standard error."""
    proc.send_signal(signal.SIGTERM)
    try:
        _, err = proc.communicate(timeout=30.0)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    return err


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator keeps freed memory in quarantine, so the resident size grows")
def test_memory_stays_flat_over_10000_assignments():
    """Each assignment maps 800 registers onto a variable of its own name, which is then written:
    the table keeps 80 entries, and the values of variables no entry maps any more are let go of
    past a bound, so the simulator's memory does not grow with the names a peer makes up."""
    proc, address = spawn_sim()
    panel = hmi.HmiDriver(address)
    try:
        panel.connect(5.0)
        values = list(range(800))

        def assign(k):
            first = 1 + (k % 80) * 800
            panel.write(hmi.Command, 0, f"SETASG {first} 800 $VAR_{k} 0").wait_timeout(10.0)
            panel.write(hmi.Register, first, values).wait_timeout(10.0)

        for k in range(1000):  # the table full, and the retained values at their bound
            assign(k)
        before = rss_kb(proc.pid)
        for k in range(1000, 10_000):
            assign(k)
        assert rss_kb(proc.pid) - before <= 5 * 1024
        assert panel.read(hmi.Register, 1 + (9_999 % 80) * 800, 3).wait_timeout(10.0) == [0, 1, 2]
    finally:
        panel.disconnect()
        end(proc)


# --- RMI through plain sockets ---------------------------------------------------------------------

UNKNOWN = b'{"Command":"Unknown","ErrorID":2556941}'
INIT_OK = b'{"Command":"FRC_Initialize","ErrorID":0,"GroupMask":1}'


def din(port):
    return b'{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":%d,"PortValue":0}' % port


def din_line(port):
    return b'{"Command":"FRC_ReadDIN","PortNumber":%d}\r\n' % port


RAW_CASES = {
    "a deeply nested line, and the line after it in the same write": (
        None, [b"[" * 60_000 + b"\r\n" + din_line(1)], [UNKNOWN, din(1)]),
    "an instruction the controller does not know takes no SequenceID": (
        None, [b'{"Command":"FRC_Initialize"}\r\n', b'{"Instruction":"FRC_Bogus","SequenceID":1}\r\n',
               b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0}\r\n'],
        [INIT_OK, UNKNOWN, b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}']),
    "numbers too large for a float are none: the instruction completes, the next one too": (
        None, [b'{"Command":"FRC_Initialize"}\r\n',
               b'{"Instruction":"FRC_WaitTime","SequenceID":1,"Time":1%s}\r\n' % (b"0" * 400),
               b'{"Instruction":"FRC_JointMotionJRep","SequenceID":2,"JointAngle":{"J1":1%s},"SpeedType":"mSec",'
               b'"Speed":1}\r\n' % (b"0" * 400),
               b'{"Instruction":"FRC_WaitTime","SequenceID":3,"Time":0}\r\n'],
        [INIT_OK, b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":1}',
         b'{"Instruction":"FRC_JointMotionJRep","ErrorID":0,"SequenceID":2}',
         b'{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":3}']),
    "the next two replies dropped": (
        lambda s: s.drop_replies("rmi", 2), [din_line(1) + din_line(2) + din_line(3) + din_line(4)], [din(3), din(4)]),
    "replies held keep their order": (
        lambda s: s.delay("rmi", 0.2), [din_line(5), din_line(6) + din_line(7)], [din(5), din(6), din(7)]),
}


@pytest.mark.parametrize("fault, writes, replies", RAW_CASES.values(), ids=RAW_CASES.keys())
def test_rmi_lines_answered(sim, fault, writes, replies):
    s = sim()
    client = RawRmi(s.address)
    try:
        if fault:
            fault(s)
        for chunk in writes:
            client.sock.sendall(chunk)
        assert [client.line(10.0) for _ in replies] == replies
        assert client.line(0.5) is None, "nothing more"
    finally:
        client.close()


def test_replies_held_by_a_delay_hold_up_a_flooding_peer(sim):
    """While replies are held (`delay`), a peer that floods the handshake port for a second is
    served only until 256 KiB of its replies are held, as when it reads none: what it sends beyond
    that waits in its connection, so the simulator's memory does not grow with it."""
    s = sim()
    s.delay("rmi", 30.0)
    burst = b'{"Communication":"FRC_Connect"}\r\n' * 2000
    with socket.create_connection((s.address, 16001), timeout=5.0) as peer:
        peer.setblocking(False)
        pending = b""
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            pending = pending or burst
            try:
                pending = pending[peer.send(pending):]
            except BlockingIOError:
                time.sleep(0.01)  # its connection is full: the simulator is not reading it
        with s._loop.lock:
            conns = list(s._links["rmi"].conns.values())
            held = sum(len(data) for conn in conns for _, data in conn._held)
        assert conns and held <= _loop.OUTBOX_PAUSE + 200


# --- a flooding peer -------------------------------------------------------------------------------

FLOODER = """
import socket, sys, threading
s = socket.create_connection((sys.argv[1], 16001))


def drain():
    while s.recv(1 << 20):
        pass


threading.Thread(target=drain, daemon=True).start()
burst = b'{"Communication":"FRC_Connect"}\\r\\n' * 2000
while True:
    s.sendall(burst)
"""


def hundred_moves(address):
    """100 moves of J1 by 0.5 degree and back on a 4 ms stream: (outcomes, statuses, stats); the
    outcomes end early with None when a move did not end within 10 s."""
    stream = stmo.StreamMotionDriver(address, 5)
    stream.connect()
    try:
        stream.start(5.0)
        first = first_status(stream)
        here = first.joints(FMT, SIX)[:6]
        outcomes = []
        for k in range(100):
            target = [here[0] + (0.5 if k % 2 == 0 else 0.0), *here[1:]]
            try:
                outcomes.append(stream.move_joints(FMT, SIX, target).wait_timeout(10.0))
            except (TimeoutError, stmo.StreamEndedError):  # the stream ended before the move began
                outcomes.append(None)
                break
        stats = stream.stats()
        if outcomes[-1] is None or outcomes[-1] == stmo.MoveOutcome.Ended:
            return outcomes, 0, stats
        return outcomes, first_status(stream).seq - first.seq, stats
    finally:
        stream.disconnect()


def alarms_cleared(address):
    """The simulator's active alarms (through RMI), which FRC_Reset then clears."""
    robot = rmi.RmiDriver(rmi.RmiDriverConfig(address, timeout_secs=20.0))  # a busy host's time
    robot.connect()
    try:
        read = robot.send(rmi.FrcReadError(5)).wait_timeout(20.0)
        robot.send(rmi.FrcReset()).wait_timeout(20.0)
        return [t for t in (read.error_data, read.error_data2, read.error_data3) if t]
    finally:
        robot.disconnect()


class StreamRun:
    """100 moves on a 4 ms stream, as they went: moves reached of those tried, statuses lost of
    those the stream saw, what else was seen."""

    def __init__(self, address, capfd):
        capfd.readouterr()
        began = time.monotonic()
        outcomes, self.statuses, stats = hundred_moves(address)
        self.reached = outcomes.count(stmo.MoveOutcome.Reached)
        self.lost = stats.lost_statuses
        lost = f"{self.lost} of {self.statuses} statuses lost" if self.statuses else \
            f"the stream ended, {self.lost} statuses lost"
        stalled = "".join(f", the host stalled {seconds:.2f} s" for _, seconds in stalls_since(began))
        self.text = (f"{self.reached} of {len(outcomes)} moves reached, {lost} ({stats.missed_status_cycles} cycles "
                     f"missed), alarms {alarms_cleared(address)}{stalled}")

    @property
    def lost_share(self):
        """The share of the statuses lost; all of them when the stream ended."""
        return self.lost / self.statuses if self.statuses else 1.0

    def good(self):
        """At least 99 moves reached and at most 1 % of the statuses lost."""
        return self.reached >= 99 and self.lost_share <= 0.01

    def __repr__(self):
        return self.text


# A run beside the peer is judged against the control runs made beside it, with the peer stopped:
# the peer may cost a move and 1 % of the statuses more than twice what the host's own load cost.
def beside(run, controls):
    """'good' when `run` did as well as the host let the `controls` do, 'host' when they could not
    keep a 4 ms stream going themselves (fewer than 90 moves reached), 'bad' otherwise."""
    if min(c.reached for c in controls) < 90:
        return "host"
    worst = max(c.lost_share for c in controls)
    fine = run.reached >= min(c.reached for c in controls) - 1 and run.lost_share <= 0.01 + 2 * worst
    return "good" if fine else "bad"


@pytest.mark.timeout(900)
def test_a_flooding_peer_beside_a_4ms_stream(capfd):
    """A peer writes 2,000 FRC_Connect lines at a time to port 16001, without end, and reads the
    replies; a 4 ms stream beside it still has its 100 moves reach their targets (at least 99) and
    loses at most 1 % of its statuses (the driver's `lost_statuses`), with the simulator, the peer
    and this test each a process.

    A busy host (other tests beside this one under pytest-xdist, other work) costs a 4 ms stream
    statuses by itself: a run beside the peer that misses the bound is judged against control runs
    made beside it, before and after, with the peer stopped (SIGSTOP). It passes when it reached as
    many moves, less one, as the worse control run and lost at most 1 % of its statuses more than
    twice what that one lost. Up to three runs beside the peer, each followed by a control run; the
    test passes at the first good one, is skipped when the control runs could not keep the stream
    going at all, and fails otherwise. A stall of the host runs the test again (stall_retry)."""
    proc, address = spawn_sim("--period-ms", "4")
    flooder = subprocess.Popen([sys.executable, "-c", FLOODER, address])
    seen, verdicts, control = [], [], None
    try:
        for _ in range(3):
            flooded = StreamRun(address, capfd)
            seen.append(("peer", flooded))
            if flooded.good():
                verdicts.append("good")
                break
            controls = [control] if control else []
            flooder.send_signal(signal.SIGSTOP)
            try:
                control = StreamRun(address, capfd)
            finally:
                flooder.send_signal(signal.SIGCONT)
            seen.append(("control", control))
            verdicts.append(beside(flooded, controls + [control]))
            if verdicts[-1] == "good":
                break
        assert flooder.poll() is None, "the peer was flooding throughout"
        if all(v == "host" for v in verdicts):
            pytest.skip(f"this host cannot carry a 4 ms stream even without the peer: {seen}")
        assert verdicts[-1] == "good", seen
    finally:
        flooder.kill()
        flooder.wait()
        end(proc)


# --- its log -----------------------------------------------------------------------------------

def session(address):
    """An RMI session, a stream started and stopped, an alarm posted and cleared, an RMI session
    left without FRC_Disconnect."""
    robot = rmi.RmiDriver(rmi.RmiDriverConfig(address, timeout_secs=5.0))
    robot.connect()
    robot.send(rmi.FrcInitialize()).wait_timeout(5.0)
    stream = stmo.StreamMotionDriver(address, 5)
    stream.connect()
    stream.start(5.0)
    here = first_status(stream).joints_raw()[:6]
    jump = stmo.MotionCommandPacket.try_from_joints(FMT, SIX, [here[0] + 5.0, *here[1:]])
    stream.command_motion([jump] * 10)  # MOTN-721
    assert wait_until(lambda: robot.send(rmi.FrcReadError()).wait_timeout(5.0).error_data, 5.0)
    stream.disconnect()
    robot.send(rmi.FrcReset()).wait_timeout(5.0)
    robot.disconnect()
    stream = stmo.StreamMotionDriver(address, 5)
    stream.connect()
    stream.start(5.0)
    stream.stop()
    stream.disconnect()
    raw = RawRmi(address)
    raw.send({"Command": "FRC_Initialize"})
    assert raw.line() == INIT_OK
    raw.close()
    # Once the simulator has seen that session end, FRC_Connect finds no session open.
    assert wait_until(lambda: connect_reply(address)["ErrorID"] == 0, 5.0)


def connect_reply(address):
    with socket.create_connection((address, 16001), timeout=5.0) as hs:
        hs.sendall(b'{"Communication":"FRC_Connect"}\r\n')
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = hs.recv(4096)
            assert chunk
            data += chunk
    return json.loads(data)


VERBOSE = [
    r"RMI session begun \(127\.0\.0\.1:\d+\)",
    r"Stream Motion stream started \(127\.0\.0\.1:\d+\)",
    r"alarm posted: 'MOTN-721 ST: J1 velocity limit exceeded' \(STOP\.G\)",
    r"Stream Motion stream ended: alarm 'MOTN-721 ST: J1 velocity limit exceeded'",
    r"alarm cleared: 'MOTN-721 ST: J1 velocity limit exceeded'",
    r"RMI session ended: FRC_Disconnect \(127\.0\.0\.1:\d+\)",
    r"Stream Motion stream started \(127\.0\.0\.1:\d+\)",
    r"Stream Motion stream ended: stop packet \(127\.0\.0\.1:\d+\)",
    r"RMI session begun \(127\.0\.0\.1:\d+\)",
    r"RMI session ended: connection closed \(127\.0\.0\.1:\d+\); its RMI program is abandoned until a cold start",
]


@pytest.mark.parametrize("option, env, logged", [
    (["--verbose"], {}, True), ([], {"VELMORA_LOG": "info"}, True), ([], {"VELMORA_LOG": "warn"}, False),
], ids=["--verbose", "VELMORA_LOG=info", "VELMORA_LOG=warn"])
def test_its_log_tells_sessions_and_alarms(option, env, logged):
    proc, address = spawn_sim(*option, env=env)
    try:
        session(address)
    finally:
        err = end(proc)
    lines = [ln.removeprefix("velmora.sim: ") for ln in err.splitlines() if ln.startswith("velmora.sim: ")]
    story = [ln for ln in lines if not ln.startswith("serving")]
    if logged:
        assert len(story) == len(VERBOSE) and all(re.fullmatch(p, ln) for p, ln in zip(VERBOSE, story)), story
    else:
        assert story == []


def test_a_long_bad_line_is_logged_short(sim, capfd):
    """What a peer sends is logged escaped and cut to its first 200 bytes, so that a peer cannot
    fill the log's queue with its own megabytes."""
    from velmora.sim._loop import flush_log

    client = RawRmi(sim().address)
    try:
        capfd.readouterr()
        client.sock.sendall(b"[\x00" * 30_000 + b"\r\n")
        assert client.line(10.0) == UNKNOWN
        flush_log(5.0)
        (logged,) = [ln for ln in capfd.readouterr().err.splitlines() if "no request" in ln]
        assert logged == "velmora.sim: RMI: a line that is no request: " + repr(b"[\x00" * 100) + "... (60000 bytes)"
    finally:
        client.close()


# --- Stream Motion through a plain socket ------------------------------------------------------------

@pytest.mark.parametrize("axis, value", [(1, math.nan), (4, math.nan), (2, math.inf), (6, -math.inf)],
                         ids=["J1 nan", "J4 nan", "J2 inf", "J6 -inf"])
def test_a_joint_command_that_is_not_a_number_breaks_its_limit(sim, axis, value):
    """A host that streams a position that is not a finite number (which velmora's own packets
    refuse to carry) gets the velocity alarm of that axis, and the robot keeps its joints."""
    s = sim()
    start = s.joints
    bad = list(start)
    bad[axis - 1] = value
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as host:
        host.sendto(struct.pack(">II", 0, 3), (s.address, stmo_wire.PORT))  # start
        for seq in range(1, 6):
            position = bad if seq == 1 else start
            host.sendto(stmo_wire.COMMAND_SINGLE.pack(1, 3, seq, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, *position),
                        (s.address, stmo_wire.PORT))
        assert wait_until(lambda: s.alarms, 5.0) == [f"MOTN-721 ST: J{axis} velocity limit exceeded"]
    assert s.joints == start


def test_without_a_standard_error_its_log_goes_nowhere():
    """A simulator started with its standard error closed (sys.stderr None) logs nothing, rather
    than to standard output, where its one line is the address it serves."""
    address = sim_address()
    proc = subprocess.Popen([sys.executable, "-m", "velmora.sim", "--address", address, "--verbose"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            preexec_fn=lambda: os.close(2))
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 30.0)
        assert ready and proc.stdout.readline().startswith("serving")
        raw = RawRmi(address)  # a session begun and ended: two lines of its log
        raw.close()
        assert wait_until(lambda: connect_reply(address)["ErrorID"] == 0, 5.0)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=30.0)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
    assert out == ""
