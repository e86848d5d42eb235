"""velmora.Controller against the simulator, through a recording proxy: what state() and alarms()
read from each interface, the arm gate, recover()'s steps and refusals (and that it sends no motion),
arm(), and reconnect() after a cut link and when it gives up."""

import json
import selectors
import socket
import struct
import threading
import time

import pytest

from fake_util import sim_address, wait_until
from velmora import (ArmRefusedError, Controller, ControllerError, JointFormat, JointTemplate, NotArmedError,
                     RecoveryRefusedError, hmi, rmi, stmo)
from velmora._controller import _records
from velmora.controller import PendantMode, Refusal, RmiProgram
from velmora.sim import Simulator

# A stall of the host (the process held up for 0.3 s or more) may end a stream as the controller
# would, and fail a test that streams: such a test runs again (stall_retry.py).
pytest_plugins = ["stall_retry"]
STALL_RETRIED = True

FMT, SIX = JointFormat.FanucDeg, JointTemplate.SIX
HEARTBEAT = None
WAIT = 5.0


MOTION_CODES = (1, 5)  # Stream Motion joint or pose commands, single and double form
START, STOP = 0, 2
STATUS = 0  # the packet type of the controller's statuses


# --- a proxy between the Controller and the simulator -------------------------------------------


class Proxy:
    """Listens on the controller's ports on an address of its own and forwards each connection and
    datagram to the simulator's. Records what the client sent (the RMI lines by port, the Stream
    Motion packet codes), each TCP connection attempt, and can reset every connection (`cut()`) and
    refuse new ones (`refuse`)."""

    TCP_PORTS = (16001, 16002, 60008)
    UDP_PORT = 60015

    def __init__(self, upstream):
        self.upstream = upstream
        self.lock = threading.Lock()
        self.sent = []  # (monotonic time, "rmi", parsed line) or (time, "stream", packet code)
        self.attempts = []  # (monotonic time, port) of each TCP connection attempt
        self.refuse = False
        self.holding = False  # set: every byte through the proxy is dropped, the connections kept
        self.muted = False  # set: the Stream Motion statuses from the controller are dropped
        # A test's predicate on each RMI line the client sends: the first line it holds true for is
        # not forwarded, and its connection is reset both ways instead (then the predicate is dropped).
        self.reset_at = None
        self.pending = []  # (callable, event) for the proxy's thread
        self.sel = selectors.DefaultSelector()
        self.pairs = {}  # socket -> (peer socket, port, is the client side, line buffer)
        self.udp_peers = {}  # client address -> upstream socket
        for _ in range(20):
            self.address = sim_address()
            try:
                self._listen()
                break
            except OSError:
                self._close_all()
        self.wake_r, self.wake_w = socket.socketpair()
        self.sel.register(self.wake_r, selectors.EVENT_READ, ("wake",))
        self.running = True
        self.thread = threading.Thread(target=self._run, name="controller-test-proxy", daemon=True)
        self.thread.start()

    def _listen(self):
        for port in self.TCP_PORTS:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((self.address, port))
            s.listen(8)
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, ("listen", port))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((self.address, self.UDP_PORT))
        u.setblocking(False)
        self.udp = u
        self.sel.register(u, selectors.EVENT_READ, ("udp",))

    def _close_all(self):
        for key in list(self.sel.get_map().values()):
            self.sel.unregister(key.fileobj)
            key.fileobj.close()

    def _run(self):
        while self.running:
            for key, _ in self.sel.select(0.5):
                kind = key.data[0]
                try:
                    if kind == "listen":
                        self._accept(key.fileobj, key.data[1])
                    elif kind == "tcp":
                        self._pump(key.fileobj)
                    elif kind == "udp":
                        self._from_client()
                    elif kind == "udp-up":
                        self._from_upstream(key.fileobj, key.data[1])
                    else:
                        self.wake_r.recv(64)
                        with self.lock:
                            pending, self.pending = self.pending, []
                        for fn, done in pending:
                            fn()
                            done.set()
                except OSError:
                    pass

    def _accept(self, listener, port):
        client, _ = listener.accept()
        with self.lock:
            self.attempts.append((time.monotonic(), port))
            refuse = self.refuse
        if refuse:
            reset(client)
            return
        up = socket.create_connection((self.upstream, port), timeout=2.0)
        for s in (client, up):
            s.setblocking(False)
        self.pairs[client] = [up, port, True, b""]
        self.pairs[up] = [client, port, False, b""]
        self.sel.register(client, selectors.EVENT_READ, ("tcp",))
        self.sel.register(up, selectors.EVENT_READ, ("tcp",))

    def _pump(self, sock):
        entry = self.pairs.get(sock)
        if entry is None:
            return
        peer, port, from_client, _ = entry
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self._drop(sock, rst=True)
            return
        if self.holding:
            return  # a link gone silent both ways: nothing arrives, nothing is refused
        if from_client and port in (16001, 16002):
            buf = entry[3] + data
            *lines, entry[3] = buf.split(b"\r\n")
            parsed = [json.loads(line) for line in lines]
            with self.lock:
                self.sent += [(time.monotonic(), "rmi", line) for line in parsed]
                reset_at = self.reset_at
            if reset_at is not None and any(reset_at(line) for line in parsed):
                self.reset_at = None
                self._drop(sock, rst=True)
                return
        peer.setblocking(True)
        peer.sendall(data)
        peer.setblocking(False)

    def _drop(self, sock, rst):
        entry = self.pairs.pop(sock, None)
        if entry is None:
            return
        peer = entry[0]
        self.pairs.pop(peer, None)
        for s in (sock, peer):
            self.sel.unregister(s)
            reset(s) if rst else s.close()

    def _from_client(self):
        data, client = self.udp.recvfrom(2048)
        if len(data) >= 4:
            with self.lock:
                self.sent.append((time.monotonic(), "stream", struct.unpack_from(">I", data)[0]))
        up = self.udp_peers.get(client)
        if up is None:
            up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            up.bind((self.address, 0))
            up.connect((self.upstream, self.UDP_PORT))
            up.setblocking(False)
            self.udp_peers[client] = up
            self.sel.register(up, selectors.EVENT_READ, ("udp-up", client))
        up.send(data)

    def _from_upstream(self, up, client):
        data = up.recv(2048)
        if not (self.muted and data[:4] == struct.pack(">I", STATUS)):
            self.udp.sendto(data, client)

    def _on_thread(self, fn):
        """Runs fn() on the proxy's thread, between two of its selects; returns once it has run."""
        done = threading.Event()
        with self.lock:
            self.pending.append((fn, done))
        self.wake_w.send(b"x")
        assert done.wait(WAIT), "the proxy's thread did not run the call"

    def cut(self):
        """Resets every TCP connection through the proxy at once, both ways, and refuses new ones
        until `mend()` (a pulled cable that the kernel saw, or a switch restarting)."""
        def run():
            self.refuse = True
            for sock in list(self.pairs):
                self._drop(sock, rst=True)
        self._on_thread(run)

    def hold(self, holding=True):
        """Drops every byte through the proxy from now on, either way, keeping the connections (a
        cable pulled past a switch: nothing reaches the client, no reset either); `hold(False)` ends it
        for new connections and old."""
        def run():
            self.holding = holding
        self._on_thread(run)

    def mute(self, muted=True):
        """Drops the controller's Stream Motion statuses from now on (its other answers pass), until
        `mute(False)`."""
        def run():
            self.muted = muted
        self._on_thread(run)

    def mend(self):
        with self.lock:
            self.refuse = False

    def mark(self):
        with self.lock:
            return len(self.sent)

    def since(self, mark):
        with self.lock:
            return [(kind, what) for _, kind, what in self.sent[mark:]]

    def stop(self):
        self.running = False
        self.wake_w.send(b"x")
        self.thread.join(5.0)
        for sock in list(self.pairs):
            sock.close()
        for up in self.udp_peers.values():
            up.close()
        self.udp.close()
        self._close_all()


def reset(sock):
    """Closes `sock` with a reset (RST), not the orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


# --- fixtures -----------------------------------------------------------------------------------


@pytest.fixture
def cell():
    """cell(**controller_kwargs) -> (simulator, proxy, controller): a started simulator, a proxy in
    front of it (`proxy_class`, Proxy by default), and a Controller connected through the proxy;
    all stopped after the test."""
    made = []

    def make(proxy_class=None, **kwargs):
        for _ in range(20):
            sim = Simulator(sim_address())
            try:
                sim.start()
                break
            except OSError:
                continue
        made.append(sim)
        proxy = (proxy_class or Proxy)(sim.address)
        made.append(proxy)
        kwargs.setdefault("heartbeat_secs", HEARTBEAT)
        ctl = Controller(proxy.address, **kwargs)
        made.append(ctl)
        ctl.connect()
        return sim, proxy, ctl

    yield make
    for thing in reversed(made):
        try:
            if isinstance(thing, Controller):
                thing.disconnect()
            else:
                thing.stop()
        except Exception:
            pass


def rmi_names(sent):
    """The wire names of the RMI lines among what the proxy recorded."""
    return [next(iter(line.values())) for kind, line in sent if kind == "rmi"]


def moves(sent):
    """What among the recorded traffic could move the arm: an RMI instruction, FRC_Initialize,
    FRC_Continue, or a Stream Motion start or motion command."""
    out = [line for kind, line in sent if kind == "rmi" and ("Instruction" in line or line.get("Command") in
                                                             ("FRC_Initialize", "FRC_Continue"))]
    return out + [code for kind, code in sent if kind == "stream" and code in (START, *MOTION_CODES)]


def joint_move(j1, tenths=5):
    target = rmi.JointAngles(FMT, SIX, j1, 20.0, -30.0, 0.0, -90.0, 45.0)
    return rmi.FrcJointMotionJRep(target, rmi.SpeedType.TimeSec, tenths, rmi.TermType.FINE, 0)


def here(sim):
    return list(sim.joints[:6])


def step_batch(sim, degrees=5.0):
    """Ten commands with J1 `degrees` away from where the robot stands: a step in one cycle."""
    j = here(sim)
    return [stmo.MotionCommandPacket.try_from_joints(FMT, SIX, [j[0] + degrees, *j[1:]])] * 10


# --- what state() and alarms() read -----------------------------------------------------------------


@pytest.mark.parametrize("choice, present", [
    ({}, {"mode", "pendant_enabled", "servo_ready", "program", "stream_running"}),
    ({"stream_motion": False}, {"mode", "pendant_enabled", "servo_ready", "program"}),
    ({"rmi": False}, {"mode", "stream_running"}),
    ({"rmi": False, "stream_motion": False}, {"mode"}),
    ({"hmi": False, "stream_motion": False}, {"pendant_enabled", "servo_ready", "program"}),
], ids=["all", "rmi+hmi", "stream+hmi", "hmi", "rmi"])
def test_state_holds_what_the_chosen_interfaces_serve(cell, choice, present):
    """At rest, disarmed: each field an interface serves has the robot's value, the others are None;
    nothing is faulted; the drivers not chosen cannot be reached."""
    sim, proxy, ctl = cell(**choice)
    state = ctl.state()
    values = {"mode": PendantMode.AUTO, "pendant_enabled": False, "servo_ready": True, "program": RmiProgram.NONE,
              "stream_running": False}
    for name, value in values.items():
        assert getattr(state, name) == (value if name in present else None), name
    assert (state.alarms, state.faults, state.faulted, state.armed, state.lost) == ((), (), False, False, ())
    for name, flag in (("rmi", "rmi"), ("stream", "stream_motion"), ("hmi", "hmi")):
        if choice.get(flag, True):
            assert getattr(ctl, name).is_connected()
        else:
            with pytest.raises(ControllerError, match=f"{flag}=False"):
                getattr(ctl, name)
    with pytest.raises(dataclass_frozen_error()):
        state.faulted = True


def dataclass_frozen_error():
    import dataclasses
    return dataclasses.FrozenInstanceError


@pytest.mark.parametrize("choice, severity", [
    ({}, hmi.AlarmSeverity.ServoAlarm),
    ({"hmi": False}, None),
], ids=["hmi", "rmi-only"])
def test_alarms_newest_first_from_hmi_or_rmi(cell, choice, severity):
    """An e-stop pressed twice: alarms() gives its SRVO-001, typed (from RMI alone without severity),
    state() the same and faulted; after the reset none, and the history (HMI only) keeps both, newest
    first."""
    sim, proxy, ctl = cell(stream_motion=False, **choice)
    for _ in range(2):
        sim.set_pendant(estop=False)
        ctl.rmi.send(rmi.FrcReset()).wait_timeout(WAIT)
        sim.set_pendant(estop=True)
    alarms = ctl.alarms()
    assert [(a.code, a.text, a.severity) for a in alarms] == [
        ("SRVO-001", "SRVO-001 Operator panel E-stop", severity)]
    state = ctl.state()
    assert state.alarms == tuple(alarms) and state.faulted and "servo power is off" in state.faults
    sim.set_pendant(estop=False)
    ctl.rmi.send(rmi.FrcReset()).wait_timeout(WAIT)
    assert ctl.alarms() == [] and not ctl.state().faulted
    if severity is None:
        with pytest.raises(ControllerError, match="history=True.*SNPX HMI"):
            ctl.alarms(history=True)
    else:
        history = ctl.alarms(history=True)
        assert [a.code for a in history] == ["SRVO-001", "SRVO-001"], "both e-stops, newest first"


@pytest.mark.parametrize("choice, cut, error", [
    ({}, "hmi", hmi.NetworkError),
    ({"hmi": False}, "rmi", rmi.NetworkError),
], ids=["hmi", "rmi-only"])
def test_alarms_raise_for_the_link_they_are_read_through_lost(cell, choice, cut, error):
    """The link alarms() reads through is lost: it raises the interface's NetworkError rather than
    give an empty list, as if no alarm were active; the Controller is faulted by it."""
    sim, proxy, ctl = cell(stream_motion=False, **choice)
    proxy.cut()
    assert wait_until(lambda: not getattr(ctl, cut).is_connected(), WAIT)
    with pytest.raises(error):
        ctl.alarms()
    with pytest.raises(NotArmedError, match=f"the link to {cut} is lost"):
        ctl.send(joint_move(0.0))


# --- the arm gate -----------------------------------------------------------------------------------


def gated_calls(sim):
    return [
        ("move_joints", lambda c: c.move_joints(FMT, SIX, here(sim))),
        ("command_motion", lambda c: c.command_motion(step_batch(sim, 0.0))),
        ("send an instruction", lambda c: c.send(joint_move(0.0))),
        ("send FRC_Continue", lambda c: c.send(rmi.FrcContinue())),
    ]


def test_motion_waits_for_arm(cell):
    """Before arm() every motion through the Controller is refused, naming why, and nothing reaches
    the controller; a command that cannot move the arm goes through. After arm() the stream moves
    the arm; an RMI motion or FRC_Call is refused while the stream runs (the two exclude each
    other), sending nothing, and goes through once end_stream() has stopped the stream, after which
    stream motion waits for arm() again."""
    sim, proxy, ctl = cell()
    mark = proxy.mark()
    for name, call in gated_calls(sim):
        with pytest.raises(NotArmedError, match="motion refused: not armed yet: call arm()"):
            call(ctl)
    assert ctl.send(rmi.FrcGetStatus()).wait_timeout(WAIT).servo_ready == 1
    assert moves(proxy.since(mark)) == [], "nothing that moves went out"
    ctl.arm()
    assert ctl.state().armed
    mark = proxy.mark()
    for packet in (joint_move(0.0), rmi.FrcCall("MAIN"), rmi.FrcContinue()):
        with pytest.raises(ControllerError, match="the Controller's stream runs, and RMI motion and Stream Motion "
                           "exclude each other"):
            ctl.send(packet)
    assert [n for n in rmi_names(proxy.since(mark))] == [], "nothing of them sent"
    assert ctl.send(rmi.FrcWaitTime(0.01)).wait_timeout(WAIT).sequence_id == 1, "a wait moves nothing"
    start = here(sim)
    target = [start[0] + 1.0, *start[1:]]
    assert ctl.move_joints(FMT, SIX, target, scale=0.5).wait_timeout(10.0) is stmo.MoveOutcome.Reached
    ctl.end_stream()
    state = ctl.state()
    assert state.armed and not state.faulted and state.stream_running is False
    with pytest.raises(NotArmedError, match=r"the stream was ended by end_stream\(\): call arm\(\)"):
        ctl.move_joints(FMT, SIX, start)
    assert ctl.send(joint_move(0.0)).wait_timeout(WAIT).sequence_id == 2
    assert here(sim)[0] == 0.0


def test_a_fault_disarms_until_arm_is_called_again(cell):
    """Armed, an e-stop: the next motion through the Controller is refused (the fault seen), arm()
    refuses while it lasts, sending nothing; once recovered, motion still waits for arm()."""
    sim, proxy, ctl = cell(stream_motion=False)
    ctl.arm()
    sim.set_pendant(estop=True)
    state = ctl.state()
    assert state.faulted and not state.armed
    mark = proxy.mark()
    with pytest.raises(NotArmedError, match="SRVO-001"):
        ctl.send(joint_move(0.0))
    with pytest.raises(ArmRefusedError, match="faulted: alarm SRVO-001 Operator panel E-stop; servo power is off"
                       ) as refused:
        ctl.arm()
    assert "servo power is off" in refused.value.faults
    assert moves(proxy.since(mark)) == []
    sim.set_pendant(estop=False)
    ctl.recover()
    with pytest.raises(NotArmedError, match="recovered: call arm"):
        ctl.send(joint_move(0.0))
    ctl.arm()
    assert ctl.send(joint_move(0.0)).wait_timeout(WAIT).sequence_id == 1


def test_arm_stops_a_stream_that_never_gets_ready(cell):
    """The pendant enabled (no fault, but no ready bit): arm() starts the stream, sees no status
    ready for commands within timeout_secs, sends the stream its stop and refuses; the Controller
    stays disarmed."""
    sim, proxy, ctl = cell(rmi=False, timeout_secs=0.5)
    sim.set_pendant(tp_enabled=True)
    mark = proxy.mark()
    with pytest.raises(ArmRefusedError, match="did not get ready for commands within 0.5 s"):
        ctl.arm()
    def codes():
        return [code for kind, code in proxy.since(mark) if kind == "stream"]
    assert wait_until(lambda: STOP in codes(), WAIT), "the stream got its stop"
    assert codes()[0] == START and not set(codes()) & set(MOTION_CODES)
    assert not ctl.state().armed


def test_a_fault_seen_while_arm_runs_refuses_it(cell):
    """While arm() waits for the stream's first status ready for commands, a monitor's state() sees the SNPX HMI link
    lost: arm() refuses naming that fault and sends the stream its stop, rather than arming over it;
    motion stays refused."""
    sim, proxy, ctl = cell(timeout_secs=WAIT)
    proxy.mute()
    mark = proxy.mark()
    outcome = []

    def arm():
        try:
            ctl.arm()
            outcome.append(None)
        except BaseException as e:
            outcome.append(e)

    def codes():
        return [code for kind, code in proxy.since(mark) if kind == "stream"]

    t = threading.Thread(target=arm)
    t.start()
    try:
        assert wait_until(lambda: START in codes(), WAIT), "arm() started the stream"
        sim.cut("hmi")
        assert wait_until(lambda: not ctl.hmi.is_connected(), WAIT)
        assert "hmi" in ctl.state().lost
    finally:
        proxy.mute(False)
        t.join(2 * WAIT)
    assert not t.is_alive()
    assert isinstance(outcome[0], ArmRefusedError), outcome
    assert str(outcome[0]) == "arm() refused: a fault was seen while it ran: the link to hmi is lost (recover() first)"
    assert wait_until(lambda: STOP in codes(), WAIT), "the stream got its stop"
    assert not ctl.state().armed
    with pytest.raises(NotArmedError, match="the link to hmi is lost"):
        ctl.command_motion(step_batch(sim, 0.0))


def test_arm_on_an_armed_controller_that_finds_a_fault_stops_the_stream(cell):
    """The stream of an armed Controller runs; its SNPX HMI link is then lost. arm() reads the fault
    and refuses: the stream it had started gets its stop, and nothing more goes out."""
    sim, proxy, ctl = cell()
    ctl.arm()
    assert ctl.stream.is_started()
    sim.cut("hmi")
    assert wait_until(lambda: not ctl.hmi.is_connected(), WAIT)
    mark = proxy.mark()
    with pytest.raises(ArmRefusedError) as refused:
        ctl.arm()
    assert refused.value.reason is Refusal.LINK_LOST
    assert not ctl.stream.is_started()
    assert wait_until(lambda: ("stream", STOP) in proxy.since(mark), WAIT), "the stream got its stop"
    assert moves(proxy.since(mark)) == []


def test_recover_refuses_when_the_streams_stop_could_not_be_sent(cell, monkeypatch):
    """Another thread's call holds the stream driver whole past recover()'s wait for it ("Already
    borrowed" each time): the stop does not go out, and recover() refuses instead of reporting a
    recovery while the stream runs."""
    sim, proxy, ctl = cell(timeout_secs=0.5)
    ctl.arm()
    retry_busy = ctl._retry_busy

    def stop_held(call):
        if getattr(call, "__name__", "") == "stop":
            raise RuntimeError("Already borrowed")
        return retry_busy(call)

    monkeypatch.setattr(ctl, "_retry_busy", stop_held)
    with pytest.raises(RecoveryRefusedError) as refused:
        ctl.recover()
    assert refused.value.reason is Refusal.LINK_LOST
    assert "the stream's stop could not be sent" in str(refused.value)
    assert ctl.stream.is_started() and not ctl.state().armed


# --- recover() --------------------------------------------------------------------------------------


@pytest.mark.parametrize("choice", [
    {"stream_motion": False},
    {},
], ids=["rmi+hmi", "all"])
def test_recover_refuses_an_estop_held_and_recovers_once_released(cell, choice):
    """Under a held e-stop recover() resets, sees servo power stay off and refuses naming it; once
    released it recovers: its steps say what ran, and it sent nothing that moves."""
    sim, proxy, ctl = cell(**choice)
    ctl.arm()
    sim.set_pendant(estop=True)
    mark = proxy.mark()
    with pytest.raises(RecoveryRefusedError, match=r"servo power did not come back after the reset \(an e-stop "
                       r"pressed or a fence open\?\): SRVO-001 Operator panel E-stop") as refused:
        ctl.recover()
    assert refused.value.reason is Refusal.SERVO_OFF
    assert [(s.name, s.ran) for s in refused.value.recovery.steps] == [
        ("stop_stream", "stream_motion" not in choice), ("abort_program", False), ("reset", True), ("read_state", True)]
    sim.set_pendant(estop=False)
    recovery = ctl.recover()
    steps = {s.name: s.ran for s in recovery.steps}
    # The first recover() cleared the stream the e-stop ended: nothing of it is left to stop.
    assert steps == {"stop_stream": False, "abort_program": False, "reset": True, "read_state": True}
    assert not recovery.state.faulted and recovery.remaining == ()
    sent = proxy.since(mark)
    assert moves(sent) == [], "recover() sent nothing that moves"
    assert "FRC_Reset" in rmi_names(sent) and "FRC_Call" not in rmi_names(sent)
    assert not ctl.state().armed


def test_recover_aborts_a_running_program_and_needs_nothing_else(cell):
    """A healthy controller with the RMI program running: recover() ends it (FRC_Abort), skips the
    reset, and reports each step; nothing that moves goes out."""
    sim, proxy, ctl = cell(stream_motion=False)
    ctl.arm()
    mark = proxy.mark()
    recovery = ctl.recover()
    assert [(s.name, s.ran) for s in recovery.steps] == [
        ("stop_stream", False), ("abort_program", True), ("reset", False), ("read_state", True)]
    assert rmi_names(proxy.since(mark)) == ["FRC_GetStatus", "FRC_Abort", "FRC_GetStatus"]
    assert recovery.state.program is RmiProgram.NONE


@pytest.mark.parametrize("pendant, reason, message", [
    ({"tp_enabled": True}, Refusal.PENDANT_ENABLED, "the teach pendant is enabled"),
    ({"mode": "T1"}, Refusal.MODE, "the pendant is in T1, not AUTO"),
    ({"mode": "T2"}, Refusal.MODE, "the pendant is in T2, not AUTO"),
], ids=["enabled", "T1", "T2"])
def test_recover_refuses_the_pendant(cell, pendant, reason, message):
    """The pendant enabled, or out of AUTO: recover() stops what could move (the RMI program) and
    refuses before the reset, naming the condition."""
    sim, proxy, ctl = cell(stream_motion=False)
    ctl.arm()
    sim.set_pendant(**pendant)
    mark = proxy.mark()
    with pytest.raises(RecoveryRefusedError, match=f"recover\\(\\) refused: {message}") as refused:
        ctl.recover()
    assert refused.value.reason is reason
    assert [s.name for s in refused.value.recovery.steps] == ["stop_stream", "abort_program"]
    assert "FRC_Reset" not in rmi_names(proxy.since(mark))
    with pytest.raises(NotArmedError, match=r"motion refused: disarmed by recover\(\): call arm\(\) to move again"):
        ctl.send(joint_move(0.0))
    if reason is Refusal.MODE:
        assert ctl.state().mode is PendantMode[pendant["mode"]]


def test_a_mode_not_read_falls_back_to_what_rmi_reports(cell, monkeypatch):
    """A controller whose mode variable gives no mode (here one the simulator does not serve, which
    reads 0): state().mode is None. In T1, recover() cannot name the mode and checks what RMI's
    status tells (the pendant's enable switch, servo power); arm() then meets the controller's own
    refusal of FRC_Initialize out of AUTO, and the Controller stays disarmed."""
    monkeypatch.setattr(_records, "PENDANT_MODE_VARIABLE", "$NOT_SERVED")
    sim, proxy, ctl = cell(stream_motion=False)
    assert ctl.state().mode is None
    sim.set_pendant(mode="T1")
    state = ctl.state()
    assert (state.mode, state.pendant_enabled, state.servo_ready, state.faulted) == (None, False, True, False)
    assert [s.name for s in ctl.recover().steps if s.ran] == ["read_state"]
    with pytest.raises(ArmRefusedError, match=r"arm\(\) refused: the controller refused FRC_Initialize: .*"
                       r"\(2556943\)") as refused:
        ctl.arm()
    assert refused.value.reason is Refusal.CONTROLLER_REFUSED
    assert isinstance(refused.value.__cause__, rmi.CommandError)
    assert not ctl.state().armed


def test_a_bad_stream_faults_and_recover_then_arm_moves_on(cell):
    """MOTN-721 from a 5 degree step: state() faulted with the alarm and the stream ended, motion
    refused; recover() stops and drops the stream and resets, sending no motion; arm() then
    move_joints reaches its target."""
    sim, proxy, ctl = cell()
    ctl.arm()
    start = here(sim)
    ctl.command_motion(step_batch(sim))
    assert wait_until(lambda: sim.alarms, WAIT) == ["MOTN-721 ST: J1 velocity limit exceeded"]
    assert wait_until(lambda: not ctl.stream.is_started(), WAIT)
    state = ctl.state()
    assert state.faulted and state.stream_running is False and not state.armed
    assert [(a.code, a.severity) for a in state.alarms] == [("MOTN-721", hmi.AlarmSeverity.StopGlobal)]
    assert "the controller ended the stream" in state.faults
    assert [a.code for a in ctl.alarms()] == ["MOTN-721"]
    with pytest.raises(NotArmedError):
        ctl.move_joints(FMT, SIX, start)
    mark = proxy.mark()
    recovery = ctl.recover()
    assert [s.name for s in recovery.steps if s.ran] == ["stop_stream", "reset", "read_state"]
    assert moves(proxy.since(mark)) == [] and sim.alarms == []
    assert here(sim) == start
    ctl.arm()
    target = [start[0] + 2.0, *start[1:]]
    assert ctl.move_joints(FMT, SIX, target, scale=0.5).wait_timeout(10.0) is stmo.MoveOutcome.Reached
    assert wait_until(lambda: abs(here(sim)[0] - target[0]) < 1e-3, WAIT)
    assert sim.alarms == []


# --- arguments --------------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs, error, text", [
    ({"rmi": False, "stream_motion": False, "hmi": False}, ValueError, "at least one interface"),
    ({"timeout_secs": 0.0}, ValueError, "timeout_secs must be a positive"),
    ({"heartbeat_secs": -1.0}, ValueError, "heartbeat_secs must be None or a positive"),
    ({"address": "robot.local"}, ValueError, "does not appear to be an IPv4 or IPv6 address"),
])
def test_arguments_are_checked(kwargs, error, text):
    address = kwargs.pop("address", "127.0.0.1")
    with pytest.raises(error, match=text):
        Controller(address, heartbeat_secs=HEARTBEAT, **kwargs) if "heartbeat_secs" not in kwargs else \
            Controller(address, **kwargs)


@pytest.mark.parametrize("kwargs", [
    {"attempts": 0},
    {"first_delay": -1.0},
    {"first_delay": 2.0, "max_delay": 1.0},
    {"first_delay": float("nan")},
    {"max_delay": float("nan")},
    {"max_delay": float("inf")},
    {"max_delay": 1e300},
], ids=["no attempt", "negative", "first beyond max", "first NaN", "max NaN", "max infinite", "max beyond a wait"])
def test_reconnect_arguments_are_checked(kwargs):
    """Delays a wait cannot take are refused at the call, before any attempt."""
    ctl = Controller("127.0.0.1", heartbeat_secs=HEARTBEAT)
    with pytest.raises(ValueError, match="attempts must be|the delays must satisfy"):
        ctl.reconnect(**kwargs)


@pytest.mark.parametrize("call", [
    lambda c: c.state(), lambda c: c.alarms(), lambda c: c.recover(), lambda c: c.arm(), lambda c: c.reconnect(),
], ids=["state", "alarms", "recover", "arm", "reconnect"])
def test_calls_need_a_connection(call):
    """Before connect() (and after disconnect()) the Controller's calls say so; motion is refused."""
    ctl = Controller("127.0.0.1", heartbeat_secs=HEARTBEAT)
    with pytest.raises(ControllerError, match=r"needs a connected Controller: call connect\(\)"):
        call(ctl)
    with pytest.raises(NotArmedError, match="not connected: call connect"):
        ctl.send(joint_move(0.0))
    ctl.disconnect()  # nothing to end: quiet


def test_a_monitor_thread_reads_the_state_through_a_whole_cycle(cell):
    """A monitor thread calls state() without pause while the program arms, moves, meets an e-stop,
    recovers, arms again and disconnects: each read is a whole record or a documented refusal, the
    monitor's fault seen disarms the program's Controller, and nothing breaks the Controller's own
    state."""
    sim, proxy, ctl = cell(stream_motion=False)
    seen, errors, done = [], [], threading.Event()

    def monitor():
        while not done.is_set():
            try:
                seen.append(ctl.state())
            except ControllerError as e:  # read after disconnect(), or overlapped by it
                if "needs a connected Controller" not in str(e) and str(e) != "state() ended by disconnect()":
                    errors.append(e)
            except RuntimeError as e:  # a driver held whole by connect or disconnect
                if "borrowed" not in str(e) and not isinstance(e, rmi.NetworkError):
                    errors.append(e)
            except (rmi.NetworkError, hmi.NetworkError):
                pass
            except BaseException as e:
                errors.append(e)

    t = threading.Thread(target=monitor)
    t.start()
    try:
        ctl.arm()
        assert ctl.send(joint_move(0.0)).wait_timeout(WAIT).sequence_id == 1
        sim.set_pendant(estop=True)
        assert wait_until(lambda: seen and seen[-1].faulted, WAIT), "the monitor saw the fault"
        with pytest.raises(NotArmedError):
            ctl.send(joint_move(5.0))
        sim.set_pendant(estop=False)
        ctl.recover()  # the monitor's reads share the drivers with it
        ctl.arm()
        assert ctl.send(joint_move(5.0)).wait_timeout(WAIT).sequence_id == 1
        ctl.disconnect()
    finally:
        done.set()
        t.join(WAIT)
    assert errors == []
    assert any(s.armed for s in seen) and any(s.faulted for s in seen)


def test_a_read_begun_before_recover_and_arm_does_not_fault_the_armed_controller(cell):
    """A monitor's state() reads servo power off during an e-stop, then is held (a loaded host) while
    the program recovers and arms. The fault it found describes the controller before the recovery:
    it leaves the armed Controller armed, though the read still reports what it read."""
    sim, proxy, ctl = cell(stream_motion=False)
    sim.set_pendant(estop=True)
    assert wait_until(lambda: ctl.state().faulted, WAIT)
    held, release, out = threading.Event(), threading.Event(), []
    read_alarms = ctl._read_alarms_and_mode

    def held_after_the_status_read(*args, **kwargs):
        if threading.current_thread() is monitor:
            held.set()
            assert release.wait(WAIT)
        return read_alarms(*args, **kwargs)

    ctl._read_alarms_and_mode = held_after_the_status_read
    monitor = threading.Thread(target=lambda: out.append(ctl.state()))
    monitor.start()
    try:
        assert held.wait(WAIT)
        sim.set_pendant(estop=False)
        ctl.recover()
        ctl.arm()
    finally:
        release.set()
        monitor.join(WAIT)
    assert out and out[0].servo_ready is False and out[0].faulted
    assert ctl.state().armed
    assert ctl.send(joint_move(5.0)).wait_timeout(WAIT).sequence_id == 1
