"""The simulated controller (velmora.sim), end to end: velmora's drivers against it on all four
interfaces, its reactions to a bad stream and to the pendant, its RMI answers in the order a
controller gives them (exact lines through a raw socket as well), and its command line."""

import json
import math
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

from fake_hspo import start_broker
from fake_stmo import retried_on_stalls
from stalls import stall_retried
from fake_util import sim_address as next_address
from fake_util import thread_cpu_ns, wait_until
from velmora import JointFormat, JointTemplate, hmi, hspo, rmi, stmo
from velmora.sim import Simulator, limits

FMT, SIX = JointFormat.FanucDeg, JointTemplate.SIX
# A Stream Motion test that fails after a stall of the host (its process stopped for 0.3 s or more,
# which ends a stream) runs again: those marked @stall_retried.
pytest_plugins = ["stall_retry"]


@pytest.fixture
def sim():
    """sim(**kwargs) -> a started Simulator on a fresh 127.250.x.y address; stopped after the test."""
    made = []

    def make(**kwargs):
        for _ in range(20):
            s = Simulator(next_address(), **kwargs)
            try:
                s.start()
            except OSError:
                continue
            made.append(s)
            return s
        raise RuntimeError("no free loopback address for a simulator")

    yield make
    for s in made:
        s.stop()


@pytest.fixture
def drivers():
    """Connected drivers made through it are disconnected after the test, the broker destroyed."""
    made = []

    def rmi_driver(address):
        d = rmi.RmiDriver(rmi.RmiDriverConfig(address, timeout_secs=2.0))
        d.connect()
        made.append(d)
        return d

    def stream(address, **kwargs):
        d = stmo.StreamMotionDriver(address, 5, **kwargs)
        d.connect()
        made.append(d)
        d.start(2.0)
        return d

    def panel(address):
        d = hmi.HmiDriver(address)
        d.connect(2.0)
        made.append(d)
        return d

    yield rmi_driver, stream, panel
    for d in made:
        try:
            d.disconnect()
        except Exception:
            pass
    hspo.destroy_broker()


def joints(*degrees):
    return rmi.JointAngles(FMT, SIX, *degrees)


def command(positions, last=False):
    c = stmo.MotionCommandPacket.try_from_joints(FMT, SIX, list(positions)[:6])
    c.set_last_command(last)
    return c


def first_status(stream):
    with stream.control_loop() as loop:
        return loop.wait_for_status(2.0)


def smooth(start, axis, distance, steps):
    """Rest-to-rest (quintic) positions from `start`, `axis` moved by `distance` degrees."""
    out = []
    for k in range(1, steps + 1):
        x = k / steps
        p = list(start)
        p[axis] += distance * x * x * x * (10 - 15 * x + 6 * x * x)
        out.append(p)
    return out


def stream_to(stream, path):
    """Streams `path` (positions) as a batch, the last one flagged last from a control loop, and
    waits until the robot is at rest; returns the last status."""
    stream.command_motion([command(p) for p in path[:-1]]).wait_timeout(10.0)
    with stream.control_loop() as loop:
        loop.wait_for_status(1.0)
        loop.send_command(command(path[-1], last=True))
        for _ in range(500):
            status = loop.wait_for_status(1.0)
            if not status.status_bits().in_motion() and status.status_bits().command_received():
                break
    return status


def approx(values, expected, tol=1e-3):
    return all(abs(a - b) <= tol for a, b in zip(values, expected)) and len(list(values)) >= len(expected)


# --- one robot behind all four interfaces ---------------------------------------------------------


@stall_retried
def test_one_robot_on_all_four_interfaces(sim, drivers):
    """RMI moves the joints, then a stream moves them on; every interface reports the same robot."""
    rmi_driver, stream_driver, panel = drivers
    host, port = start_broker()
    s = sim(hspo_to=(host, port))
    receiver = hspo.HspoReceiver(s.address, 256, 0.5)

    robot = rmi_driver(s.address)
    robot.send(rmi.FrcInitialize()).wait_timeout(2.0)
    a = (5.0, 15.0, -25.0, 10.0, -80.0, 30.0)
    move = rmi.FrcJointMotionJRep(joints(*a), rmi.SpeedType.MilliSeconds, 300, rmi.TermType.FINE, 0)
    assert robot.send(move).wait_timeout(5.0).sequence_id == 1
    read = robot.send(rmi.FrcReadJointAngles()).wait_timeout(2.0)
    assert read.joints(FMT, SIX).as_array()[:6] == list(a)
    assert s.joints[:6] == a

    stream = stream_driver(s.address)
    assert approx(first_status(stream).joints_raw(), a)
    b = (a[0] + 2.0, *a[1:])
    last = stream_to(stream, smooth(a, 0, 2.0, 60))
    stream.stop()
    assert approx(last.joints_raw(), b, 1e-4) and s.alarms == []
    assert approx(s.joints, b, 1e-9)

    read = robot.send(rmi.FrcReadJointAngles()).wait_timeout(2.0)
    assert approx(read.joints(FMT, SIX).as_array(), b)
    h = panel(s.address)
    here = h.register_asg(hmi.PositionData, True, frame=0, timeout_secs=2.0).read(h).wait_timeout(2.0).joint
    assert approx([here.j1, here.j2, here.j3, here.j4, here.j5, here.j6], b)
    packet = receiver.joint.wait_for(2.0)
    newest = (receiver.joint.recv_all() or [packet])[-1]
    assert approx(newest.joints(FMT, SIX), b)
    tcp = receiver.tcp.wait_for(2.0)
    tcp = (receiver.tcp.recv_all() or [tcp])[-1]
    assert approx([tcp.x, tcp.y, tcp.z, tcp.yaw, tcp.pitch, tcp.roll], s.pose[:6])


# --- the controller's reactions to a stream -------------------------------------------------------

T = 0.008


def velocity_step(start):
    """J1 jumps 5 degrees in one cycle: 625 deg/s."""
    return [[start[0] + 5.0, *start[1:]]] * 10


def acceleration_step(start):
    """J2 at 50 deg/s from rest in one cycle: 6250 deg/s^2."""
    return [[start[0], start[1] + 0.4 * k, *start[2:]] for k in range(1, 11)]


def jerk_step(start):
    """J1 at 500 deg/s^2 from rest in one cycle (within its velocity and acceleration limits):
    62500 deg/s^3."""
    return [[start[0] + 500.0 * T * T * k * (k + 1) / 2, *start[1:]] for k in range(1, 11)]


def read_alarm_rmi(robot):
    return robot.send(rmi.FrcReadError()).wait_timeout(2.0).error_data


def read_alarm_hmi(panel):
    alarm = panel.register_asg(hmi.AlarmData, source=hmi.AlarmSource.Active, line=1, timeout_secs=2.0)
    return alarm.read(panel).wait_timeout(2.0).msg


def clear_rmi(robot, panel):
    robot.send(rmi.FrcReset()).wait_timeout(2.0)


def clear_hmi(robot, panel):
    panel.clear_alarms().wait_timeout(2.0)


@stall_retried
@pytest.mark.parametrize("path, alarm, clear", [
    (velocity_step, "MOTN-721 ST: J1 velocity limit exceeded", clear_rmi),
    (acceleration_step, "MOTN-721 ST: J2 acceleration limit exceeded", clear_hmi),
    (jerk_step, "MOTN-722 ST: J1 jerk limit exceeded", clear_rmi),
    (None, "MOTN-603 ST: Command buffer empty", clear_hmi),
], ids=["velocity", "acceleration", "jerk", "buffer-dry"])
def test_a_bad_stream_raises_the_controllers_alarm(sim, drivers, path, alarm, clear):
    """A step in one cycle, or a stream that stops feeding once motion began: the alarm, one last
    status without the ready bit, the stream ended; RMI and HMI read the alarm back, FRC_Reset or the
    HMI's clear-alarms clears it, and a new start streams again."""
    rmi_driver, stream_driver, panel = drivers
    s = sim()
    stream = stream_driver(s.address)
    start = first_status(stream).joints_raw()[:6]
    if path is not None:
        stream.command_motion([command(p) for p in path(start)])
    else:  # a control loop that answers six statuses, then none: the buffer runs dry
        with stream.control_loop() as loop:
            for _ in range(6):
                loop.wait_for_status(1.0)
                loop.send_command(command(start))
            assert wait_until(lambda: s.alarms, 5.0)
    assert wait_until(lambda: s.alarms, 5.0) == [alarm]

    seen = []
    assert wait_until(lambda: seen.extend(stream.pull_states()) or
                      (seen and not seen[-1].status_bits().ready_for_commands()), 5.0)
    assert all(st.status_bits().ready_for_commands() for st in seen[:-1]), "ready until the alarm"
    time.sleep(0.1)
    assert stream.pull_states() == [], "the stream has ended"
    assert s.joints[:6] == tuple(start), "the robot did not take the command that broke a limit"

    robot, h = rmi_driver(s.address), panel(s.address)
    assert read_alarm_rmi(robot) == alarm
    assert read_alarm_hmi(h) == alarm
    refused = pytest.raises(RuntimeError, match=r"Invalid Controller State\. \(2556943\)")
    with refused:
        robot.send(rmi.FrcInitialize()).wait_timeout(2.0)
    clear(robot, h)
    assert s.alarms == []
    assert read_alarm_rmi(robot) == "" and read_alarm_hmi(h) == ""
    stream.start(2.0)
    assert first_status(stream).status_bits().ready_for_commands()


@stall_retried
def test_version_three_start_against_a_version_one_controller(sim, drivers):
    """MOTN-607 with the controller's own text; the start gets no answer, and a version-1 driver
    streams."""
    rmi_driver, stream_driver, _ = drivers
    s = sim(version=1)
    with pytest.raises(TimeoutError):
        stream_driver(s.address)
    # The start (version 3), then the stop that follows the time-out (version 0: no version known)
    mismatch = "MOTN-607 ST: Protocol version mismatch PC {}, Rob 1"
    assert wait_until(lambda: len(s.alarms) == 2) and s.alarms == [mismatch.format(3), mismatch.format(0)]
    robot = rmi_driver(s.address)
    read = robot.send(rmi.FrcReadError(5)).wait_timeout(2.0)  # newest first
    assert (read.count, read.error_data, read.error_data2) == (2, mismatch.format(0), mismatch.format(3))
    robot.send(rmi.FrcReset()).wait_timeout(2.0)
    stream = stream_driver(s.address, protocol_version=1)
    start = first_status(stream).joints_raw()[:6]
    last = stream_to(stream, smooth(start, 2, -1.0, 40))
    assert approx(last.joints_raw(), [start[0], start[1], start[2] - 1.0], 1e-4) and s.alarms == []


@stall_retried
def test_movement_limits_are_the_model_tables(sim, drivers):
    """The velocity tables are flat; acceleration and jerk fall to 75 % at full TCP speed, and to
    70 % of that at the maximum payload."""
    _, stream_driver, _ = drivers
    s = sim(period=0.004)
    got = stream_driver(s.address).fetch_movement_limits()
    assert got.vmax == limits.VMAX and len(got.joints) == 6
    for axis, limit in enumerate(got.joints):
        assert limit.velocity.no_payload == limit.velocity.max_payload == [f32(limits.VELOCITY[axis])] * 20
        for kind, table in ((limit.acceleration, limits.ACCELERATION), (limit.jerk, limits.JERK)):
            assert (kind.no_payload[0], kind.no_payload[19]) == (f32(table[axis]), f32(0.75 * table[axis]))
            assert all(a > b for a, b in zip(kind.no_payload, kind.no_payload[1:]))
            assert all(math.isclose(m, 0.7 * n, rel_tol=1e-6) for n, m in zip(kind.no_payload, kind.max_payload))
        for kind, tables in enumerate((limit.velocity, limit.acceleration, limit.jerk)):
            assert (tables.no_payload, tables.max_payload) == limits.table(axis + 1, kind)


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


class BufferRanDry:
    """A simulator's alarm that a host held up for longer than its buffer lasts (a loaded machine,
    a stall, a sanitizer) raises: MOTN-603 judges the scheduler, not the stream."""

    def __init__(self, sim):
        self.sim = sim

    def stalled(self):
        return "MOTN-603 ST: Command buffer empty" in self.sim.alarms


# A move planned from the simulator's own tables (limits=None, scale=1.0) keeps them in the positions
# as sent: every axis far, at 8 ms and 4 ms, in the double form and rounded to 32 bits.
@pytest.mark.parametrize("period, version", [(0.008, 3), (0.004, 3), (0.008, 1), (0.004, 1)],
                         ids=["8 ms", "4 ms", "8 ms 32-bit", "4 ms 32-bit"])
def test_a_move_planned_from_the_tables_raises_no_alarm(sim, drivers, period, version):
    """Run again, saying so, after a stall of the host: the simulator's buffer ran dry (MOTN-603), or
    the stream ended because its statuses stopped (fake_stmo.retried_on_stalls)."""
    retried_on_stalls(lambda watch: move_planned_from_the_tables(sim, drivers, period, version, watch))


def move_planned_from_the_tables(sim, drivers, period, version, watch):
    _, stream_driver, _ = drivers
    s = sim(period=period, version=version)
    watch(BufferRanDry(s))
    stream = stream_driver(s.address, protocol_version=1 if version == 1 else None)
    watch(stream)
    start = first_status(stream).joints(FMT, SIX)[:6]
    target = [a + d for a, d in zip(start, (60.0, -45.0, 50.0, 120.0, 70.0, -150.0))]
    move = stream.move_joints(FMT, SIX, target)
    statuses, deadline = [], time.monotonic() + 10.0
    while not move.is_done() and time.monotonic() < deadline:
        statuses += stream.pull_states()  # the newest 50 are kept: read them well within 50 cycles
        time.sleep(0.02)
    assert move.wait_timeout(0.0) == stmo.MoveOutcome.Reached, s.alarms
    stream.end_stream(5.0)
    assert s.alarms == []
    assert s.joints[:6] == tuple(f32(t) if version == 1 else t for t in target), "the last command is the target"
    # As fast as the tables allow: the axis that takes longest cruises at its velocity limit.
    peak = max(abs(b.joints_raw()[k] - a.joints_raw()[k]) / period / limits.VELOCITY[k]
               for a, b in zip(statuses, statuses[1:]) if b.seq == a.seq + 1 for k in range(6))
    assert 0.95 < peak <= 1.0 + 1e-4


# --- the controller's end of a stream --------------------------------------------------------------

def statuses_seen(stream, n):
    """The next n statuses, read in a control loop (nothing is sent meanwhile that was not queued)."""
    with stream.control_loop() as loop:
        return [loop.wait_for_status(2.0) for _ in range(n)]


def test_an_alarm_ends_the_stream_and_its_batch(sim, drivers):
    """A batch with a 5 degree step: MOTN-721 ends the stream, the batch's handle ends at once
    naming the sign the driver saw (the alarm's text is not in the statuses: alarm None), the
    stream is no longer started; after FrcReset and start nothing of the batch goes out, and no
    second alarm comes. Run again after a stall of the host (retried_on_stalls)."""
    retried_on_stalls(lambda watch: alarm_ends_the_stream(sim, drivers, watch))


def alarm_ends_the_stream(sim, drivers, watch):
    rmi_driver, stream_driver, _ = drivers
    s = sim()
    watch(BufferRanDry(s))
    stream = stream_driver(s.address)
    watch(stream)
    start = first_status(stream).joints_raw()[:6]
    step = [start[0] + 5.0, *start[1:]]
    # The step, then four seconds of commands at it: what is left of them never goes out.
    handle = stream.command_motion([command(start)] * 5 + [command(step)] * 500)
    with pytest.raises(stmo.StreamEndedError, match="^StreamMotionError: the controller ended the stream: "
                                                    "the ready bit dropped$") as ended:
        handle.wait_timeout(2.0)
    assert (ended.value.reason, ended.value.alarm) == ("the ready bit dropped", None)
    assert s.alarms == ["MOTN-721 ST: J1 velocity limit exceeded"]
    assert not stream.is_started() and stream.is_connected()
    with pytest.raises(stmo.StreamEndedError):
        stream.command_motion([command(step)])

    # The recovery a program writes today: FrcReset over RMI, then start.
    rmi_driver(s.address).send(rmi.FrcReset()).wait_timeout(2.0)
    assert s.alarms == []
    stream.start(2.0)
    assert stream.is_started()
    seen = statuses_seen(stream, 25)  # 200 ms: the stale batch would have run the buffer into MOTN-721 again
    assert all(st.status_bits().ready_for_commands() for st in seen)
    assert s.alarms == [] and s.joints[:6] == tuple(start), "nothing of the batch went out"
    # The stream moves again from where the robot stands.
    assert stream.move_joints(FMT, SIX, [start[0] + 1.0, *start[1:]], scale=0.5).wait_timeout(10.0) == \
        stmo.MoveOutcome.Reached
    stream.end_stream(5.0)
    assert s.alarms == []


def test_an_estop_ends_the_stream_and_its_move(sim, drivers):
    """An e-stop during move_joints: the move ends Ended, the stream is no longer started; a start
    with the e-stop held reports no status from before it: the controller is seen not ready. Once
    the e-stop is released and FrcReset clears its alarm, a start streams again."""
    retried_on_stalls(lambda watch: estop_ends_the_stream(sim, drivers, watch))


def estop_ends_the_stream(sim, drivers, watch):
    rmi_driver, stream_driver, _ = drivers
    s = sim()
    stream = stream_driver(s.address)
    watch(stream)
    start = first_status(stream).joints(FMT, SIX)[:6]
    move = stream.move_joints(FMT, SIX, [start[0] + 30.0, *start[1:]], scale=0.2)
    assert wait_until(lambda: s.joints[0] != start[0]), "the move has begun"
    s.set_pendant(estop=True)
    assert move.wait_timeout(5.0) == stmo.MoveOutcome.Ended
    assert not stream.is_started()
    with pytest.raises(stmo.StreamEndedError, match="the ready and system-ready bits dropped"):
        stream.move_joints(FMT, SIX, start)
    assert "SRVO-001 Operator panel E-stop" in s.alarms

    stream.start(2.0)  # the e-stop still held
    status = first_status(stream)
    assert not status.status_bits().ready_for_commands() and not status.status_bits().sysrdy()
    assert wait_until(lambda: not stream.is_started()), "its statuses stop: the stream has ended"

    s.set_pendant(estop=False)
    rmi_driver(s.address).send(rmi.FrcReset()).wait_timeout(2.0)
    assert s.alarms == []
    stream.start(2.0)
    assert first_status(stream).status_bits().ready_for_commands() and stream.is_started()


# --- the pendant ---------------------------------------------------------------------------------

@pytest.mark.parametrize("pendant, error, status", [
    (dict(mode="T1"), "Invalid Controller State. (2556943)", dict(servo_ready=1, tp_mode=0)),
    (dict(mode="T2"), "Invalid Controller State. (2556943)", dict(servo_ready=1, tp_mode=0)),
    (dict(tp_enabled=True), "Invalid Controller State. (2556943)", dict(servo_ready=1, tp_mode=1)),
    (dict(estop=True), "Controller Servo is Off. (2556935)", dict(servo_ready=0, tp_mode=0)),
], ids=["T1", "T2", "TP enabled", "e-stop"])
def test_the_pendant_refuses_rmi_motion(sim, drivers, pendant, error, status):
    """Out of AUTO, with the pendant enabled or under an e-stop: FRC_Initialize is refused, an
    instruction finds RMI not running, FRC_GetStatus and the Stream Motion ready bit show it; back
    in AUTO (the e-stop released and reset) motion is taken again."""
    rmi_driver, stream_driver, _ = drivers
    s = sim()
    robot = rmi_driver(s.address)
    stream = stream_driver(s.address)
    s.set_pendant(**pendant)
    got = robot.send(rmi.FrcGetStatus()).wait_timeout(2.0)
    assert {k: getattr(got, k) for k in status} == status
    with pytest.raises(RuntimeError, match=f"Fanuc returned error#: {error}".replace(".", r"\.").replace("(", r"\(")
                       .replace(")", r"\)")):
        robot.send(rmi.FrcInitialize()).wait_timeout(2.0)
    with pytest.raises(RuntimeError, match=r"RMI is Not Running\. \(2556937\)"):
        robot.send(rmi.FrcWaitTime(0.0)).wait_timeout(2.0)
    if pendant.get("estop"):
        assert s.alarms == ["SRVO-001 Operator panel E-stop"]
    assert wait_until(lambda: any(not st.status_bits().ready_for_commands() for st in stream.pull_states()))

    s.set_pendant(mode="AUTO", tp_enabled=False, estop=False)
    robot.send(rmi.FrcReset()).wait_timeout(2.0)
    if pendant.get("estop") or not stream.is_started():
        # The e-stop's alarm ended the stream; so did a ready bit that dropped after the driver had
        # seen it set (whether it had depends on how soon the pendant changed).
        stream.start(2.0)
    assert wait_until(lambda: any(st.status_bits().ready_for_commands() for st in stream.pull_states()))
    robot.send(rmi.FrcInitialize()).wait_timeout(2.0)


def test_the_pendant_mode_is_a_live_system_variable(sim, drivers):
    """$OPMODE over SNPX HMI follows the mode switch (T1 1, T2 2, AUTO 3) and takes no write."""
    _, _, panel = drivers
    s = sim()
    h = panel(s.address)
    opmode = h.register_sysvar_asg(int, name="$OPMODE", timeout_secs=2.0)
    assert opmode.read(h).wait_timeout(2.0) == 3
    for mode, value in (("T1", 1), ("T2", 2), ("AUTO", 3)):
        s.set_pendant(mode=mode)
        assert opmode.read(h).wait_timeout(2.0) == value, mode
    opmode.write(h, 1).wait_timeout(2.0)
    assert opmode.read(h).wait_timeout(2.0) == 3


def test_pendant_arguments_are_checked(sim):
    s = sim()
    with pytest.raises(ValueError):
        s.set_pendant(mode="T3")
    with pytest.raises(ValueError):
        s.set_pendant(override=0)
    with pytest.raises(TypeError):
        s.set_pendant(estop=1)
    assert s.set_pendant(override=50) == s.pendant and s.pendant.override == 50


# --- RMI in the order a controller answers -------------------------------------------------------


class RawRmi:
    """An RMI session through plain sockets: the exact lines the simulator sends."""

    def __init__(self, address):
        self.hs = socket.create_connection((address, 16001), timeout=5.0)
        self.hs.sendall(b'{"Communication":"FRC_Connect"}\r\n')
        self.pending = b""
        reply = json.loads(self._line(self.hs, 5.0))
        assert reply["ErrorID"] == 0
        self.sock = socket.create_connection((address, reply["PortNumber"]), timeout=5.0)
        self.buf = b""

    def _line(self, sock, timeout):
        deadline = time.monotonic() + timeout
        buf = self.pending if sock is self.hs else self.buf
        while b"\r\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            sock.settimeout(left)
            try:
                chunk = sock.recv(4096)
            except (socket.timeout, ConnectionResetError):
                return None
            if not chunk:
                return None
            buf += chunk
        out, _, rest = buf.partition(b"\r\n")
        if sock is self.hs:
            self.pending = rest
        else:
            self.buf = rest
        return out

    def send(self, obj):
        self.sock.sendall(json.dumps(obj, separators=(",", ":")).encode() + b"\r\n")

    def line(self, timeout=5.0):
        return self._line(self.sock, timeout)

    def close(self):
        self.sock.close()
        self.hs.close()


def ins(name, seq, **fields):
    return {"Instruction": name, "SequenceID": seq, **fields}


def wait_time(seq, seconds):
    return ins("FRC_WaitTime", seq, Time=seconds)


INIT = {"Command": "FRC_Initialize"}
INIT_OK = b'{"Command":"FRC_Initialize","ErrorID":0,"GroupMask":1}'
MOVE = ins("FRC_JointMotionJRep", 1, JointAngle={f"J{n}": v for n, v in zip(range(1, 10), (0, 0, 0, 0, -90, 0, 0,
                                                                                           0, 0))},
           SpeedType="mSec", Speed=400, TermType="FINE", TermValue=0)


def done(name, seq, error=0):
    return json.dumps({"Instruction": name, "ErrorID": error, "SequenceID": seq}, separators=(",", ":")).encode()


RAW_CASES = {
    "a read while a motion runs": [
        ("send", INIT), ("expect", INIT_OK),
        ("send", MOVE), ("send", {"Command": "FRC_ReadDIN", "PortNumber": 1}),
        ("expect", b'{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":1,"PortValue":0}'),
        ("expect", done("FRC_JointMotionJRep", 1))],
    "an abort with motions pending": [
        ("send", INIT), ("expect", INIT_OK),
        ("send", wait_time(1, 0.3)), ("send", wait_time(2, 0.3)), ("send", {"Command": "FRC_Abort"}),
        ("expect", b'{"Command":"FRC_Abort","ErrorID":0}'), ("quiet", 0.8),
        ("send", INIT), ("expect", INIT_OK), ("send", wait_time(1, 0.0)), ("expect", done("FRC_WaitTime", 1))],
    "a refused second FRC_Initialize": [
        ("send", INIT), ("expect", INIT_OK),
        ("send", wait_time(1, 0.2)), ("send", INIT),
        ("expect", b'{"Command":"FRC_Initialize","ErrorID":7015,"GroupMask":1}'),
        ("send", wait_time(2, 0.0)), ("expect", done("FRC_WaitTime", 1)), ("expect", done("FRC_WaitTime", 2))],
    "a SequenceID out of turn, HOLD until FRC_Reset": [
        ("send", INIT), ("expect", INIT_OK),
        ("send", wait_time(2, 0.0)), ("expect", done("FRC_WaitTime", 2, 2556957)),
        ("send", wait_time(1, 0.0)), ("expect", done("FRC_WaitTime", 1, 2556952)),
        ("send", {"Command": "FRC_Reset"}), ("expect", b'{"Command":"FRC_Reset","ErrorID":0}'),
        ("send", wait_time(1, 0.0)), ("expect", done("FRC_WaitTime", 1))],
    "FRC_Pause holds a running instruction until FRC_Continue": [
        ("send", INIT), ("expect", INIT_OK), ("send", wait_time(1, 0.3)),
        ("send", {"Command": "FRC_Pause"}), ("expect", b'{"Command":"FRC_Pause","ErrorID":0}'), ("quiet", 0.6),
        ("send", {"Command": "FRC_Continue"}), ("expect", b'{"Command":"FRC_Continue","ErrorID":0}'),
        ("expect", done("FRC_WaitTime", 1))],
    "the pendant to T1 during a motion ends it": [
        ("send", INIT), ("expect", INIT_OK), ("send", MOVE),
        ("send", {"Command": "FRC_GetStatus"}),
        ("expect", b'{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":1,'
                   b'"ProgramStatus":2,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9}'),
        ("call", lambda s: s.set_pendant(mode="T1")), ("quiet", 0.6),
        ("send", {"Command": "FRC_GetStatus"}),
        ("expect", b'{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,'
                   b'"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9}')],
    "what no RMI program takes": [
        ("send", {"Command": "FRC_Abort"}), ("expect", b'{"Command":"FRC_Abort","ErrorID":2556942}'),
        ("send", {"Command": "FRC_Pause"}), ("expect", b'{"Command":"FRC_Pause","ErrorID":2556937}'),
        ("send", wait_time(1, 0.0)), ("expect", done("FRC_WaitTime", 1, 2556937)),
        ("send", INIT), ("expect", INIT_OK), ("send", wait_time(1, 0.0)), ("expect", done("FRC_WaitTime", 1))],
    "a session that ends without FRC_Disconnect abandons its program until a cold start": [
        ("send", INIT), ("expect", INIT_OK), ("send", wait_time(1, 5.0)), ("reconnect", None),
        ("send", INIT), ("expect", b'{"Command":"FRC_Initialize","ErrorID":7015,"GroupMask":1}'),
        ("send", wait_time(1, 0.0)), ("expect", done("FRC_WaitTime", 1, 2556937)),
        ("send", {"Command": "FRC_Abort"}), ("expect", b'{"Command":"FRC_Abort","ErrorID":2556942}'),
        ("send", {"Command": "FRC_Reset"}), ("expect", b'{"Command":"FRC_Reset","ErrorID":0}'),
        ("send", INIT), ("expect", b'{"Command":"FRC_Initialize","ErrorID":7015,"GroupMask":1}'),
        ("send", {"Communication": "FRC_Disconnect"}), ("expect", b'{"Communication":"FRC_Disconnect","ErrorID":0}'),
        ("reconnect", None),
        ("send", INIT), ("expect", b'{"Command":"FRC_Initialize","ErrorID":7015,"GroupMask":1}'),
        ("call", lambda s: s.restart()), ("expect", None), ("reconnect", None),
        ("send", INIT), ("expect", INIT_OK), ("send", wait_time(1, 0.0)), ("expect", done("FRC_WaitTime", 1))],
    "a line that is no request": [
        ("raw", b"not JSON\r\n"), ("expect", b'{"Command":"Unknown","ErrorID":2556941}'),
        ("raw", b'["FRC_GetStatus"]\r\n'), ("expect", b'{"Command":"Unknown","ErrorID":2556941}')],
    "a wait longer than the simulator's thread waits at once": [
        ("send", INIT), ("expect", INIT_OK), ("send", wait_time(1, 1e30)), ("send", {"Command": "FRC_Abort"}),
        ("expect", b'{"Command":"FRC_Abort","ErrorID":0}'), ("send", {"Command": "FRC_ReadDIN", "PortNumber": 1}),
        ("expect", b'{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":1,"PortValue":0}')],
    "a line longer than 64 KiB ends the connection": [("raw", b"x" * 70_000), ("expect", None)],
    "a command it does not know, and FRC_Disconnect": [
        ("send", {"Command": "FRC_Dance"}), ("expect", b'{"Command":"Unknown","ErrorID":2556941}'),
        ("send", {"Communication": "FRC_Disconnect"}), ("expect", b'{"Communication":"FRC_Disconnect","ErrorID":0}'),
        ("expect", None)],
}


@stall_retried  # an instruction's time runs on through a stall of the host: it can complete first
@pytest.mark.parametrize("steps", RAW_CASES.values(), ids=RAW_CASES.keys())
def test_rmi_lines_in_the_controllers_order(sim, steps):
    s = sim()
    client = RawRmi(s.address)
    try:
        for kind, arg in steps:
            if kind == "send":
                client.send(arg)
            elif kind == "raw":
                client.sock.sendall(arg)
            elif kind == "reconnect":
                client.close()
                client = RawRmi(s.address)
            elif kind == "expect":
                assert client.line(5.0 if arg is not None else 2.0) == arg
            elif kind == "quiet":
                assert client.line(arg) is None
            else:
                arg(s)
    finally:
        client.close()


# The same through velmora's driver: replies routed to the request they answer (by name, and for
# instructions by SequenceID), an abort that ends what it discards, and numbering that goes on after
# a refused FRC_Initialize.
def test_driver_reads_while_a_motion_runs(sim, drivers):
    robot = drivers[0](sim().address)
    robot.send(rmi.FrcInitialize()).wait_timeout(2.0)
    motion = robot.send(rmi.FrcWaitTime(0.5))
    assert robot.send(rmi.FrcReadDIN(1)).wait_timeout(2.0).port_value == 0
    assert not motion.is_set()
    assert motion.wait_timeout(2.0).sequence_id == 1


def test_driver_abort_with_motions_pending(sim, drivers):
    robot = drivers[0](sim().address)
    robot.send(rmi.FrcInitialize()).wait_timeout(2.0)
    # Waits long enough that no stall of the host lets one complete before the abort.
    pending = [robot.send(rmi.FrcWaitTime(10.0)) for _ in range(2)]
    # A command's reply comes once the instructions sent before it are out: FRC_Abort finds them
    # on the controller, not still in the driver.
    assert robot.send(rmi.FrcGetStatus()).wait_timeout(2.0).program_status == 2
    robot.send(rmi.FrcAbort()).wait_timeout(2.0)
    for handle in pending:
        with pytest.raises(RuntimeError, match="^Instruction aborted: FRC_Abort ended it before it completed$"):
            handle.wait_timeout(0.5)
    assert robot.send(rmi.FrcGetStatus()).wait_timeout(2.0).program_status == 0


def test_driver_numbering_after_a_refused_initialize(sim, drivers):
    robot = drivers[0](sim().address)
    robot.send(rmi.FrcInitialize()).wait_timeout(2.0)
    assert robot.send(rmi.FrcWaitTime(0.0)).wait_timeout(2.0).sequence_id == 1
    with pytest.raises(RuntimeError, match=r"Program already exists \(7015\)$"):
        robot.send(rmi.FrcInitialize()).wait_timeout(2.0)
    assert robot.send(rmi.FrcWaitTime(0.0)).wait_timeout(2.0).sequence_id == 2


def test_refused_second_initialize_through_the_driver(sim, drivers):
    """The refusal itself reaches the caller with the controller's number and velmora's text for it."""
    robot = drivers[0](sim().address)
    robot.send(rmi.FrcInitialize()).wait_timeout(2.0)
    with pytest.raises(rmi.CommandError, match=r"^Fanuc returned error#: Program already exists \(7015\)$"):
        robot.send(rmi.FrcInitialize()).wait_timeout(2.0)
    robot.send(rmi.FrcAbort()).wait_timeout(2.0)
    robot.send(rmi.FrcInitialize()).wait_timeout(2.0)


# --- data shared by RMI and HMI ------------------------------------------------------------------

def pr_through_rmi(robot, h, n):
    config = rmi.Configuration(utool_number=1, uframe_number=2, front=1, up=1, left=0, flip=1, turn4=0, turn5=0,
                               turn6=-1)
    robot.send(rmi.FrcWritePositionRegister(n, config, rmi.Position(100.5, -20.0, 300.0, 180.0, 0.0, 90.0))
               ).wait_timeout(2.0)
    c = h.register_asg(hmi.PositionData, False, index=n, timeout_secs=2.0).read(h).wait_timeout(2.0).cartesian
    return ([c.x, c.y, c.z, c.w, c.p, c.r], int(c.flip), int(c.fb), c.turn6) == (
        [100.5, -20.0, 300.0, 180.0, 0.0, 90.0], 1, 1, -1)


def pr_through_hmi(robot, h, n):
    pr = h.register_asg(hmi.PositionData, False, index=n, timeout_secs=2.0)
    value = pr.read(h).wait_timeout(2.0)
    cartesian = value.cartesian  # a copy
    cartesian.x, cartesian.z = 12.25, -7.5
    value.cartesian = cartesian
    pr.write(h, value).wait_timeout(2.0)
    got = robot.send(rmi.FrcReadPositionRegister(n)).wait_timeout(2.0).position
    return (got.x, got.z) == (12.25, -7.5)


def dout_through_rmi(robot, h, n):
    robot.send(rmi.FrcWriteDOUT(n, rmi.OnOff.ON)).wait_timeout(2.0)
    return h.read(hmi.DigitalOutput, n, 2).wait_timeout(2.0) == [True, False]


def din_through_hmi(robot, h, n):
    h.write_unsafe(hmi.DigitalInput, n - 1, True).wait_timeout(2.0)  # DI[n] is input point n - 1
    return [robot.send(rmi.FrcReadDIN(k)).wait_timeout(2.0).port_value for k in (n - 1, n, n + 1)] == [0, 1, 0]


def din_through_asg(robot, h, n):
    di = h.register_asg(hmi.BoolIoSignal.DigitalInput, index=n, simulation=True, timeout_secs=2.0)
    di.write(h, True).wait_timeout(2.0)
    return robot.send(rmi.FrcReadDIN(n)).wait_timeout(2.0).port_value == 1 and di.read(h).wait_timeout(2.0)


def variable_round_trip(robot, h, n):
    r = h.register_asg(float, index=n, timeout_secs=2.0)
    r.write(h, 2.5).wait_timeout(2.0)
    h.write(hmi.Register, 900, -3).wait_timeout(2.0)
    return r.read(h).wait_timeout(2.0) == 2.5 and h.read(hmi.Register, 900).wait_timeout(2.0) == -3


def assignment_past_the_registers(robot, h, n):
    """A SETASG reaching past %R65536 is taken and ignored: the registers read as written."""
    h.write(hmi.Register, n, 5).wait_timeout(2.0)
    h.write_unsafe(hmi.Command, 0, f"SETASG {n} 999999999 R[1] 0").wait_timeout(2.0)
    return h.read(hmi.Register, n).wait_timeout(2.0) == 5


@pytest.mark.parametrize("case", [pr_through_rmi, pr_through_hmi, dout_through_rmi, din_through_hmi,
                                  din_through_asg, variable_round_trip, assignment_past_the_registers])
def test_data_written_reads_back_on_both_interfaces(sim, drivers, case):
    rmi_driver, _, panel = drivers
    s = sim()
    assert case(rmi_driver(s.address), panel(s.address), 7)


def test_rmi_wait_din_completes_on_an_input(sim, drivers):
    rmi_driver, _, panel = drivers
    s = sim()
    robot, h = rmi_driver(s.address), panel(s.address)
    robot.send(rmi.FrcInitialize()).wait_timeout(2.0)
    waiting = robot.send(rmi.FrcWaitDIN(4, rmi.OnOff.ON))
    time.sleep(0.2)
    assert not waiting.is_set()
    h.write_unsafe(hmi.DigitalInput, 3, True).wait_timeout(2.0)
    assert waiting.wait_timeout(2.0).sequence_id == 1


# --- its thread and its command line -------------------------------------------------------------


def test_idle_simulator_takes_no_processor_time(sim, drivers):
    s = sim()
    stream = drivers[1](s.address)
    stream.stop()
    thread = s._thread
    time.sleep(0.1)
    before = thread_cpu_ns(thread.native_id)
    time.sleep(1.0)
    assert thread_cpu_ns(thread.native_id) - before < 5_000_000  # a loop polling every few ms would take far more
    s.stop()
    assert not thread.is_alive()


def spawn(*args):
    return subprocess.Popen([sys.executable, "-m", "velmora.sim", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def first_line(stream, timeout=30.0):
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline() if ready else ""


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_command_line_serves_until_a_signal(sig):
    address = next_address()
    proc = spawn("--address", address, "--hspo-to", f"{address}:20001")
    try:
        line = first_line(proc.stdout)
        assert line.startswith("serving")
        for port in (16001, 60015, 60008, 20001):
            assert f"{address}:{port}" in line
        robot = rmi.RmiDriver(rmi.RmiDriverConfig(address, timeout_secs=2.0))
        robot.connect()
        assert robot.send(rmi.FrcGetStatus()).wait_timeout(2.0).servo_ready == 1
        robot.disconnect()
        proc.send_signal(sig)
        assert proc.wait(timeout=2.0) == 0
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_a_stalled_standard_error_does_not_stop_the_simulator():
    """Far more log lines than a pipe holds, with nobody reading them: the simulator answers on,
    and still ends at SIGTERM."""
    address = next_address()
    proc = spawn("--address", address)
    try:
        assert first_line(proc.stdout).startswith("serving")
        client = RawRmi(address)
        client.sock.sendall(b"[]\r\n" * 3000)  # each line logged, escaped: about 150 KB
        client.send({"Command": "FRC_GetStatus"})
        replies, deadline = [], time.monotonic() + 10.0
        while len(replies) < 3001 and (reply := client.line(deadline - time.monotonic())) is not None:
            replies.append(reply)
        assert replies[:3000] == [b'{"Command":"Unknown","ErrorID":2556941}'] * 3000
        assert replies[3000].startswith(b'{"Command":"FRC_GetStatus","ErrorID":0,')
        client.close()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5.0) == 0
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_command_line_refuses_a_taken_port(sim):
    s = sim()
    proc = spawn("--address", s.address)
    try:
        out, err = proc.communicate(timeout=30.0)
    finally:
        proc.kill()
    assert proc.returncode == 1 and out == ""
    assert err.splitlines() == [f"velmora.sim: cannot bind RMI to {s.address}:16001: Address already in use"]


@stall_retried  # a stall of the host ends the demo's stream and its move
@pytest.mark.parametrize("options", [[], ["--period-ms", "4"], ["--version", "1"]],
                         ids=["8 ms", "4 ms", "version 1"])
def test_demo_runs_a_session_on_all_four_interfaces(options):
    """Its Stream Motion move (move_joints, then end_stream) reaches the target with no alarm."""
    r = subprocess.run([sys.executable, "-m", "velmora.sim", "--demo", "--address", next_address(), *options],
                       capture_output=True, text=True, timeout=120, env={**os.environ, "NO_COLOR": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout.splitlines()
    assert out[-1] == "done"
    assert out[out.index("move: MoveOutcome.Reached") + 1] == "stream ended; the robot's J1 [deg]: 10.0 alarms: none"
    assert "HSPO" in r.stdout and "POS[0] J1..J3 [deg]: [10.0, 20.0, -30.0]" in out


def test_simulator_arguments_are_checked():
    for kwargs in (dict(address="localhost"), dict(period=0.0), dict(period=math.nan), dict(version=2),
                   dict(hspo_to=("::1", 15001))):
        with pytest.raises(ValueError):
            Simulator(**{"address": "127.0.0.1", **kwargs})
