"""velmora.Controller where a cell meets trouble, against the simulator through the recording proxy
of test_controller.py: a motion that races recover() and arm(), a stream moving when recover() or
reconnect() comes, arm() refused before it sends anything, the abandoned RMI program, another SNPX
client's CLRASG, alarms that no interface reads or that only RMI reads, a slow controller and the
default heartbeat, the waits for the operator, and a lost link that no call has seen yet."""

import json
import math
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from fake_util import sim_address, wait_until
from test_controller import FMT, SIX, START, STOP, WAIT, Proxy, cell, here, moves, reset, rmi_names  # noqa: F401
from velmora import ArmRefusedError, Controller, ControllerError, RecoveryRefusedError, Refusal, hmi, stmo
from velmora._controller import _reads
from velmora._controller._recovery import CANNOT_TELL
from velmora.controller import PendantMode
from velmora.sim import Simulator

pytest_plugins = ["stall_retry"]
STALL_RETRIED = True


def ramp(sim, degrees, cycles):
    """A batch that takes J1 `degrees` from where the robot stands over `cycles` commands, smoothly
    (a cosine ramp), well within the limits."""
    j = here(sim)
    out = []
    for k in range(1, cycles + 1):
        share = (1.0 - math.cos(math.pi * k / cycles)) / 2.0
        out.append(stmo.MotionCommandPacket.try_from_joints(FMT, SIX, [j[0] + degrees * share, *j[1:]]))
    return out


def stream_codes(proxy, mark):
    return [code for kind, code in proxy.since(mark) if kind == "stream"]


# --- a motion racing recover() and arm() -------------------------------------------------------------


def test_a_motion_held_past_the_gate_never_moves_the_robot_after_recover_and_arm(cell):
    """A thread's command_motion passes the arm gate and is held right there; recover() on another
    thread waits for it (the gate and the driver call are one step), then stops the stream and
    drops the batch; arm() starts a stream that carries none of it: the robot stands where recover()
    left it, and the batch's handle ends DiscardedError."""
    sim, proxy, ctl = cell()
    ctl.arm()
    held, go, handles = threading.Event(), threading.Event(), []
    gate = ctl._gate_stream

    def gate_then_hold():
        stream = gate()
        held.set()
        assert go.wait(WAIT)
        return stream

    ctl._gate_stream = gate_then_hold
    mover = threading.Thread(target=lambda: handles.append(ctl.command_motion(ramp(sim, 2.0, 250))))
    mover.start()
    assert held.wait(WAIT), "the motion passed the gate"
    recovered = []
    recoverer = threading.Thread(target=lambda: recovered.append(ctl.recover()))
    recoverer.start()
    recoverer.join(0.5)
    assert recoverer.is_alive(), "recover() waits for the motion that passed the gate"
    go.set()
    mover.join(WAIT)
    recoverer.join(WAIT)
    del ctl._gate_stream
    assert recovered and recovered[0].steps[0].ran
    with pytest.raises(stmo.DiscardedError):
        handles[0].wait_timeout(WAIT)
    stood = here(sim)
    ctl.arm()
    time.sleep(0.5)  # long enough for a stale batch to take the robot away
    assert here(sim) == stood and sim.alarms == []


def test_arm_drops_what_reaches_the_stream_before_it_is_ready(cell):
    """Batches handed to `.stream` itself around arm(): one queued in the stream recover() stopped,
    and one from a second thread while arm() waits for the first status ready for commands (the
    statuses held back). Neither goes out: both handles end DiscardedError, the robot stands, no
    alarm; a batch after arm() moves it."""
    sim, proxy, ctl = cell(timeout_secs=WAIT)
    ctl.arm()
    ctl.recover()
    stale = ctl.stream.command_motion(ramp(sim, 2.0, 100))
    stood = here(sim)
    proxy.mute()
    armed = threading.Thread(target=ctl.arm)
    mark = proxy.mark()
    armed.start()
    try:
        assert wait_until(lambda: START in stream_codes(proxy, mark), WAIT), "arm() started the stream"
        during = handed(lambda: ctl.stream.command_motion(ramp(sim, -2.0, 100)))
    finally:
        proxy.mute(False)
        armed.join(WAIT)
    assert ctl.state().armed
    for handle in (stale, during):
        with pytest.raises(stmo.DiscardedError):
            handle.wait_timeout(WAIT)
    time.sleep(0.3)
    assert here(sim) == stood and sim.alarms == []
    ctl.command_motion(ramp(sim, 1.0, 100)).wait_timeout(WAIT)
    assert wait_until(lambda: abs(here(sim)[0] - (stood[0] + 1.0)) < 1e-3, WAIT)


def handed(call):
    """call(), tried again while arm()'s own call holds the stream's driver whole ("Already
    borrowed": refused, nothing queued), as a program sharing a driver does."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            return call()
        except RuntimeError as e:
            if "borrowed" not in str(e) or time.monotonic() > deadline:
                raise
        time.sleep(0.001)


# --- the stream moving when recover() or reconnect() comes ------------------------------------------


@pytest.mark.parametrize("cut, call", [
    (None, "recover"),
    ("hmi", "recover"),
    ("hmi", "reconnect"),
], ids=["recover", "recover-link-lost", "reconnect-link-lost"])
def test_the_stream_is_stopped_first(cell, cut, call):
    """A move streaming: recover() stops the stream before anything else, also when it then refuses
    for a lost link, and reconnect() stops it when any link is lost: the stop is on the wire and
    the robot stands short of the target from then on."""
    sim, proxy, ctl = cell()
    ctl.arm()
    start = here(sim)
    target = [start[0] + 20.0, *start[1:]]
    move = ctl.move_joints(FMT, SIX, target, scale=0.2)
    assert wait_until(lambda: here(sim)[0] - start[0] > 0.5, WAIT), "the robot moves"
    if cut:
        sim.cut(cut)
        assert wait_until(lambda: not ctl.hmi.is_connected(), WAIT)
    mark = proxy.mark()
    if call == "reconnect":
        steps = ctl.reconnect(attempts=3, first_delay=0.1).steps
    elif cut:
        with pytest.raises(RecoveryRefusedError) as refused:
            ctl.recover()
        assert refused.value.reason is Refusal.LINK_LOST
        steps = refused.value.recovery.steps
    else:
        steps = ctl.recover().steps
    assert (steps[0].name, steps[0].ran) == ("stop_stream", True) and "stop sent" in steps[0].detail
    assert wait_until(lambda: STOP in stream_codes(proxy, mark), WAIT), "the stop on the wire"
    assert move.wait_timeout(WAIT) is stmo.MoveOutcome.Ended
    stood = here(sim)
    time.sleep(0.3)
    assert here(sim) == stood and stood[0] < target[0] - 1.0


# --- arm() refused before it sends anything ----------------------------------------------------------


@pytest.mark.parametrize("pendant, reason, message", [
    ({"mode": "T1"}, Refusal.MODE, "the pendant is in T1, not AUTO"),
    ({"mode": "T2"}, Refusal.MODE, "the pendant is in T2, not AUTO"),
    ({"tp_enabled": True}, Refusal.PENDANT_ENABLED, "the teach pendant is enabled: disable it first"),
    ({"estop": True}, Refusal.ALARM_REMAINS, "the controller is faulted: alarm SRVO-001"),
], ids=["T1", "T2", "enabled", "estop"])
def test_arm_refuses_the_pendant_before_sending_anything(cell, pendant, reason, message):
    """arm() in T1, T2, with the pendant enabled or an e-stop: ArmRefusedError naming the condition
    as a Refusal, no FRC_Initialize and no stream start sent, the Controller disarmed; once the
    pendant is back, arm() works."""
    sim, proxy, ctl = cell()
    sim.set_pendant(**pendant)
    mark = proxy.mark()
    with pytest.raises(ArmRefusedError, match=f"arm\\(\\) refused: {message}") as refused:
        ctl.arm()
    assert refused.value.reason is reason
    assert moves(proxy.since(mark)) == [], "nothing that could move went out"
    assert not ctl.state().armed
    sim.set_pendant(mode="AUTO", tp_enabled=False, estop=False)
    if "estop" in pendant:
        ctl.recover()
    ctl.arm()
    assert ctl.state().armed


# --- another SNPX client ------------------------------------------------------------------------------


def test_another_clients_clrasg_does_not_blank_the_alarms(cell):
    """A dashboard connects its own SNPX HMI driver, whose connect clears the controller's one
    assignment table, and assigns a variable of its own: the Controller notices its variables gone
    (the mode variable reads a value no controller gives), assigns them again, without clearing the
    dashboard's, and still reads SRVO-050 and the mode; a program variable registered through .hmi
    reads its value again too. The Controller's own connect and reconnect clear nobody's."""
    sim, proxy, ctl = cell(stream_motion=False)
    parts = ctl.hmi.register_asg(float, index=9, timeout_secs=WAIT)
    parts.write(ctl.hmi, 41.5).wait_timeout(WAIT)
    dashboard = hmi.HmiDriver(sim.address, first_asg_register=65001)
    dashboard.connect(timeout_secs=WAIT)
    try:
        assert sim.assignments == (), "the dashboard's connect cleared the table"
        speed = dashboard.register_asg(float, index=20, timeout_secs=WAIT)
        speed.write(dashboard, 250.0).wait_timeout(WAIT)
        sim.raise_alarm("SRVO-050", "Collision Detect alarm (G:1 A:2)", "SERVO")
        assert [a.code for a in ctl.alarms()] == ["SRVO-050"]
        state = ctl.state()
        assert state.faulted and state.mode is PendantMode.AUTO and "alarm SRVO-050" in state.faults[0]
        assert parts.read(ctl.hmi).wait_timeout(WAIT) == 41.5
        assert (65001, 2, "R[20]") in sim.assignments and speed.read(dashboard).wait_timeout(WAIT) == 250.0
        ctl.disconnect()
        ctl.connect()
        assert (65001, 2, "R[20]") in sim.assignments and speed.read(dashboard).wait_timeout(WAIT) == 250.0
    finally:
        dashboard.disconnect()


def test_assignments_that_cannot_be_restored_are_never_an_empty_list(cell, monkeypatch):
    """The Controller's variables blanked and assigning them again does not help (here: the
    re-assignment made to do nothing): alarms() raises rather than return [], and state() is
    faulted naming it, with no mode; arm() refuses with ALARMS_UNKNOWN."""
    sim, proxy, ctl = cell(stream_motion=False)
    monkeypatch.setattr(type(ctl), "_assign_again", lambda self, seen: None)
    ctl.hmi.write_unsafe(hmi.Command, 0, "CLRASG").wait_timeout(WAIT)
    sim.raise_alarm("SRVO-050", "Collision Detect alarm", "SERVO")
    with pytest.raises(ControllerError, match="SNPX HMI variables read as no controller gives them"):
        ctl.alarms()
    state = ctl.state()
    assert state.faulted and state.alarms == () and state.mode is None
    assert state.faults[0] == _reads.UNTRUSTED
    with pytest.raises(ArmRefusedError) as refused:
        ctl.arm()
    assert refused.value.reason is Refusal.ALARMS_UNKNOWN


# --- alarms no interface reads, and RMI's alarms without severity ------------------------------------


def test_a_stream_only_controller_cannot_tell_and_says_so(cell):
    """A stream-only Controller meets MOTN-721: alarms() raises rather than give an empty list;
    recover() stops and clears the ended stream, and, reading no alarms, says it cannot tell rather
    than "no alarm", in its reset step and in `remaining`; arm() then finds the controller not ready
    (the alarm stands) and refuses NOT_READY."""
    sim, proxy, ctl = cell(rmi=False, hmi=False, timeout_secs=0.5)
    ctl.arm()
    ctl.command_motion([stmo.MotionCommandPacket.try_from_joints(FMT, SIX, [here(sim)[0] + 5.0, *here(sim)[1:]])] * 10)
    assert wait_until(lambda: sim.alarms, WAIT)
    assert wait_until(lambda: not ctl.stream.is_started(), WAIT)
    with pytest.raises(ControllerError) as unknown:
        ctl.alarms()
    assert str(unknown.value) == f"alarms(): {CANNOT_TELL}"
    recovery = ctl.recover()
    reset = {s.name: s for s in recovery.steps}["reset"]
    assert not reset.ran and reset.detail == CANNOT_TELL
    assert CANNOT_TELL in recovery.remaining
    with pytest.raises(ArmRefusedError) as refused:
        ctl.arm()
    assert refused.value.reason is Refusal.NOT_READY


@pytest.mark.parametrize("code, text, severity, warning", [
    ("SRVO-065", "BLAL alarm (G:1 A:1)", "WARN", True),  # a code known to be a warning
    ("HOST-179", "WARN IP address conflict", "WARN", True),  # the text names its severity
    ("SYST-043", "TP disabled in T1/T2 mode", "WARN", False),  # neither: severity unknown, counts
    ("SRVO-050", "Collision Detect alarm", "SERVO", False),
], ids=["code", "text", "unknown", "servo"])
def test_rmi_alone_counts_a_warning_where_it_shows(cell, code, text, severity, warning):
    """Without SNPX HMI the alarms come from FRC_ReadError, with no severity: a warning its code or
    text shows is a Warning and no fault (arm() works); any other alarm counts as one that stops
    motion."""
    sim, proxy, ctl = cell(hmi=False, stream_motion=False)
    sim.raise_alarm(code, text, severity)
    state = ctl.state()
    assert [(a.code, a.text) for a in state.alarms] == [(code, f"{code} {text}")]
    assert (state.alarms[0].severity is hmi.AlarmSeverity.Warning) is warning
    assert state.faulted is not warning
    if warning:
        ctl.arm()
        assert ctl.state().armed
    else:
        with pytest.raises(ArmRefusedError, match="faulted"):
            ctl.arm()


# --- a slow controller and the default heartbeat ------------------------------------------------------


def test_the_default_heartbeat_outlasts_the_slowest_reply():
    """The default heartbeat is timeout_secs: every reply held 1.2 s (within the 2 s each request
    waits), state(), arm() and recover() all succeed and no link ends, idle moments included."""
    with Simulator(sim_address()) as sim:
        ctl = Controller(sim.address, stream_motion=False)
        assert ctl.heartbeat_secs == 2.0 and Controller(sim.address, timeout_secs=5.0).heartbeat_secs == 5.0
        with ctl:
            sim.delay("rmi", 1.2)
            sim.delay("hmi", 1.2)
            assert not ctl.state().faulted
            ctl.arm()
            time.sleep(2.5)  # idle: the heartbeat's own request is slow too
            assert ctl.recover().state.lost == ()
            assert ctl.state().lost == ()


# --- waiting for the operator ------------------------------------------------------------------------


def test_waiting_for_a_fault_and_for_the_operator(cell):
    """An e-stop pressed while armed: wait_for_fault() returns the faulted state; while it is held,
    wait_until_recoverable() times out (having reset, which clears nothing); released, it returns
    once the reset took; recover() and arm() then go on. Nothing that moves is sent."""
    sim, proxy, ctl = cell(stream_motion=False)
    ctl.arm()
    with pytest.raises(TimeoutError, match="no fault within 0.2 s"):
        ctl.wait_for_fault(0.2)
    sim.set_pendant(estop=True)
    fault = ctl.wait_for_fault(WAIT)
    assert fault.faulted and [a.code for a in fault.alarms] == ["SRVO-001"] and not fault.armed
    mark = proxy.mark()
    with pytest.raises(TimeoutError, match="still not recoverable after 0.5 s: alarm SRVO-001"):
        ctl.wait_until_recoverable(0.5)
    assert "FRC_Reset" in rmi_names(proxy.since(mark))
    releaser = threading.Timer(0.8, lambda: sim.set_pendant(estop=False))
    releaser.start()
    try:
        state = ctl.wait_until_recoverable(10.0)
    finally:
        releaser.join()
    assert state.servo_ready and state.alarms == ()
    assert moves(proxy.since(mark)) == []
    ctl.recover()
    ctl.arm()
    assert ctl.state().armed


@pytest.mark.parametrize("pendant", [{"mode": "T1"}, {"tp_enabled": True}], ids=["T1", "enabled"])
def test_wait_until_recoverable_leaves_the_pendant_to_a_person(cell, pendant):
    """In T1, or with the pendant enabled, it waits without resetting (the person at the pendant
    decides) and returns once the pendant is back in AUTO and disabled."""
    sim, proxy, ctl = cell(stream_motion=False)
    sim.set_pendant(**pendant)
    mark = proxy.mark()
    back = threading.Timer(0.5, lambda: sim.set_pendant(mode="AUTO", tp_enabled=False))
    back.start()
    try:
        state = ctl.wait_until_recoverable(10.0)
    finally:
        back.join()
    assert state.mode is PendantMode.AUTO and state.pendant_enabled is False
    assert "FRC_Reset" not in rmi_names(proxy.since(mark))


def test_the_waits_end_at_what_waiting_cannot_mend(cell):
    """A lost link: wait_until_recoverable() raises LINK_LOST at once (reconnect() mends it, not
    waiting); wait_for_fault() returns the state naming it; disconnect() from another thread ends
    a wait_for_fault() without end."""
    sim, proxy, ctl = cell(stream_motion=False)
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(_raised(ctl.wait_for_fault)))
    waiter.start()
    time.sleep(0.3)
    ctl.disconnect()
    waiter.join(WAIT)
    assert isinstance(outcome[0], ControllerError) and "ended by disconnect()" in str(outcome[0])
    ctl.connect()
    sim.cut("rmi")
    assert wait_until(lambda: not ctl.rmi.is_connected(), WAIT)
    assert "rmi" in ctl.wait_for_fault(WAIT).lost
    with pytest.raises(RecoveryRefusedError) as refused:
        ctl.wait_until_recoverable(WAIT)
    assert refused.value.reason is Refusal.LINK_LOST


def _outcome(call):
    """What call() returned, or what it raised."""
    try:
        return call()
    except BaseException as e:
        return e


@pytest.mark.parametrize("call", ["wait_for_fault", "wait_until_recoverable", "state"])
def test_disconnect_during_a_read_ends_it_without_a_fault(cell, call):
    """disconnect() from another thread while a wait's read (or a monitor thread's state()) is on
    the wire, the controller's reply held 2 s: the call ends with ControllerError "... ended by
    disconnect()", never with the links disconnect() itself closed reported lost (a fault that
    was not, or a refusal telling to reconnect())."""
    sim, proxy, ctl = cell(stream_motion=False, timeout_secs=WAIT)
    sim.set_pendant(mode="T1")  # wait_until_recoverable() waits for a person
    sim.delay("rmi", 2.0)
    mark = proxy.mark()
    outcome = []
    caller = threading.Thread(target=lambda: outcome.append(_outcome(getattr(ctl, call))))
    caller.start()
    try:
        assert wait_until(lambda: "FRC_GetStatus" in rmi_names(proxy.since(mark)), WAIT), "the read is sent"
        ctl.disconnect()
    finally:
        caller.join(2 * WAIT)
    assert type(outcome[0]) is ControllerError and str(outcome[0]) == f"{call}() ended by disconnect()", outcome


CHILD = """
import sys
from velmora import Controller
from velmora.sim import Simulator

with Simulator(sys.argv[1]) as sim:
    sim.set_pendant(mode="T1")
    with Controller(sim.address, stream_motion=False) as robot:
        print("waiting", flush=True)
        try:
            getattr(robot, sys.argv[2])()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
"""


@pytest.mark.parametrize("wait", ["wait_for_fault", "wait_until_recoverable"])
def test_ctrl_c_ends_a_wait_without_end(wait):
    """A program waiting without a time-out (no fault comes; the pendant stays in T1): Ctrl-C
    (SIGINT) ends the wait with KeyboardInterrupt, and the program goes on to disconnect."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, sim_address(), wait], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=WAIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out == "interrupted\n" and child.returncode == 0


def _raised(call):
    try:
        call()
    except BaseException as e:
        return e
    return None


# --- a forked child ----------------------------------------------------------------------------------

FORKED = r"""
import json, os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
from velmora import Controller
from velmora.sim import Simulator

def outcome(call):
    try:
        call()
    except BaseException as e:
        return [type(e).__name__, str(e)]
    return ["returned", ""]

with Simulator(sys.argv[1]) as sim:
    robot = Controller(sim.address, stream_motion=False, timeout_secs=3.0, heartbeat_secs=None).connect()
    sim.set_pendant(estop=True)
    recovering = threading.Thread(target=lambda: outcome(robot.recover))  # waits 3 s for servo power
    recovering.start()
    while not robot._op_lock.locked():
        time.sleep(0.01)
    time.sleep(0.2)
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(5)  # ends a child that hangs
        report = {"arm": outcome(robot.arm), "disconnect": outcome(robot.disconnect)}
        os.write(wfd, json.dumps(report).encode())
        os._exit(0)
    os.close(wfd)
    _, status = os.waitpid(pid, 0)
    with os.fdopen(rfd) as f:
        report = json.loads(f.read() or "{}")
    report["status"] = os.waitstatus_to_exitcode(status)
    recovering.join(10.0)
    report["parent_lost"] = list(robot.state().lost)
    robot.disconnect()
    print(json.dumps(report))
"""


def test_a_child_forked_while_a_thread_is_inside_recover():
    """A fork while another thread of the parent is inside recover(): in the child, that thread's
    lock is no obstacle. arm() raises the drivers' RuntimeError at once (their connections belong
    to the parent), disconnect() returns; the parent's links are untouched."""
    done = subprocess.run([sys.executable, "-c", FORKED, sim_address()], capture_output=True, text=True,
                          timeout=60.0, env={**os.environ, "VELMORA_LOG": "off"})
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["status"] == 0, report
    assert report["arm"][0] == "RuntimeError" and "belongs to the parent process" in report["arm"][1], report
    assert report["disconnect"] == ["returned", ""] and report["parent_lost"] == [], report


# --- a loss no call has seen --------------------------------------------------------------------------


class OrphaningProxy(Proxy):
    """A Proxy that can orphan the connections it has (a gateway that forgot them): the controller's
    side is reset, the client's gets nothing more, no reset either; new connections pass."""

    def __init__(self, upstream):
        self.dead = set()
        super().__init__(upstream)

    def orphan(self):
        def run():
            for sock, (peer, _, from_client, _) in list(self.pairs.items()):
                if from_client:
                    self.dead.add(sock)
                    self.sel.unregister(peer)
                    del self.pairs[peer]
                    reset(peer)
        self._on_thread(run)

    def _pump(self, sock):
        if sock in self.dead:
            try:
                sock.recv(65536)
            except OSError:
                pass
            return
        super()._pump(sock)


def test_reconnect_checks_each_link_itself():
    """Both TCP links orphaned with no heartbeat: the drivers still think them connected, and
    reconnect() asks each (FRC_GetStatus, a read), finds them silent, and connects both anew in one
    attempt; a program variable then reads the value written before, which a fresh register
    cannot hold."""
    with Simulator(sim_address()) as sim:
        proxy = OrphaningProxy(sim.address)
        try:
            with Controller(proxy.address, stream_motion=False, heartbeat_secs=None, timeout_secs=0.5) as ctl:
                parts = ctl.hmi.register_asg(float, index=3, timeout_secs=WAIT)
                parts.write(ctl.hmi, 17.25).wait_timeout(WAIT)
                proxy.orphan()
                assert ctl.rmi.is_connected() and ctl.hmi.is_connected()
                result = ctl.reconnect(attempts=2, first_delay=0.1)
                assert result.attempts == 1 and {s.name for s in result.steps} >= {"rmi", "hmi"}
                assert parts.read(ctl.hmi).wait_timeout(WAIT) == 17.25
                assert ctl.state().lost == ()
        finally:
            proxy.stop()
