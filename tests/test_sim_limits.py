"""How the simulator judges a stream: against the limit tables for the payload the robot carries
(set from the test or the command line, blended between the no-payload and max-payload tables as
velmora plans), at the speed the stream moves (its acceleration and jerk tables fall over TCP
speed), with velmora's own moves as the yardstick."""

import subprocess
import sys

import pytest

from fake_util import sim_address, wait_until
from test_sim import drivers, first_status, sim  # noqa: F401  (fixtures)
from test_sim_hostile import end, spawn_sim
from velmora import JointFormat, JointTemplate, stmo
from velmora.sim import limits

FMT, SIX = JointFormat.FanucDeg, JointTemplate.SIX
T = 0.008


def move_j1(stream, distance, **planning):
    """A move of J1 by `distance` degrees at full scale of the controller's tables: its outcome."""
    here = first_status(stream).joints(FMT, SIX)[:6]
    return stream.move_joints(FMT, SIX, [here[0] + distance, *here[1:]], **planning).wait_timeout(20.0)


# (kg the robot carries, how velmora plans: its payload and max_payload, or the lower tables)
@pytest.mark.parametrize("carried, planning, alarm", [
    (0.0, dict(payload=0.0, max_payload=10.0), False),
    (10.0, dict(payload=10.0, max_payload=10.0), False),
    (5.0, dict(payload=5.0, max_payload=10.0), False),
    (10.0, dict(), False),  # without a payload velmora plans within the lower of the two tables
    (10.0, dict(payload=0.0, max_payload=10.0), True),  # planned for no payload, carrying 10 kg
    (5.0, dict(payload=0.0, max_payload=10.0), True),
    (5.0, dict(payload=4.0, max_payload=10.0), True),
], ids=["0 kg as planned", "10 kg as planned", "5 kg as planned", "10 kg, lower tables", "10 kg planned as 0",
        "5 kg planned as 0", "5 kg planned as 4"])
def test_streams_judged_for_the_payload_carried(sim, drivers, carried, planning, alarm):
    s = sim(payload=carried)
    assert s.payload == carried
    stream = drivers[1](s.address)
    outcome = move_j1(stream, 40.0, **planning)
    if alarm:
        assert wait_until(lambda: s.alarms, 5.0)
        assert s.alarms[0] in ("MOTN-721 ST: J1 acceleration limit exceeded", "MOTN-722 ST: J1 jerk limit exceeded")
        assert outcome == stmo.MoveOutcome.Ended
    else:
        assert outcome == stmo.MoveOutcome.Reached and s.alarms == []


def test_the_payload_set_from_the_test_judges_the_next_move(sim, drivers):
    s = sim()
    stream = drivers[1](s.address)
    for carried, alarmed in ((0.0, False), (10.0, True)):
        s.set_payload(carried)
        outcome = move_j1(stream, 40.0, payload=0.0, max_payload=10.0)
        assert (outcome == stmo.MoveOutcome.Reached) != alarmed and bool(s.alarms) == alarmed


def profile(jerks, start):
    """J1 positions from rest at `start` with the given jerk in each cycle (the finite differences
    the simulator takes: a jerk j in a cycle changes the acceleration by j T)."""
    a = v = 0.0
    p = start[0]
    out = []
    for j in jerks:
        a += j * T
        v += a * T
        p += v * T
        out.append([p, *start[1:6]])
    return out


RAMP = [16_000.0] * 2 + [0.0] * 47 + [-16_000.0] * 2  # to about 100 deg/s and back to 0 acceleration
PULSE = [35_000.0, -35_000.0, -35_000.0, 35_000.0]  # 280 deg/s^2 for a cycle, and back


@pytest.mark.parametrize("jerks, alarm", [
    (PULSE + [0.0] * 3, None),
    ([*RAMP, 0.0, 0.0, 0.0, 0.0, *(-j for j in RAMP), 0.0, 0.0], None),
    ([*RAMP, 0.0, 0.0, *PULSE, 0.0, 0.0, *(-j for j in RAMP), 0.0, 0.0], "MOTN-722 ST: J1 jerk limit exceeded"),
], ids=["pulse at rest", "to 100 deg/s and back", "pulse at 100 deg/s"])
def test_limits_fall_over_speed_as_the_tables_do(sim, drivers, jerks, alarm):
    """A jerk of 35,000 deg/s^3 on J1 is within its table at low speed (40,000) and beyond it at
    100 of its 120 deg/s (about 32,000), where velmora's own moves keep the lowest entry."""
    assert limits.limit(1, 2, 0.0, 0.0) > 35_000.0 > limits.limit(1, 2, 100.0 / 120.0, 0.0)
    s = sim()
    stream = drivers[1](s.address)
    start = first_status(stream).joints_raw()[:6]
    path = profile(jerks, start)
    commands = [stmo.MotionCommandPacket.try_from_joints(FMT, SIX, p) for p in path]
    sent = stream.command_motion(commands)
    if alarm is None:
        sent.wait_timeout(20.0)
        assert wait_until(lambda: abs(s.joints[0] - path[-1][0]) < 1e-3, 5.0) and s.alarms == []
    else:
        assert wait_until(lambda: s.alarms, 5.0) == [alarm]


def test_payload_from_the_command_line():
    proc, address = spawn_sim("--payload", "10")
    stream = stmo.StreamMotionDriver(address, 5)
    try:
        stream.connect()
        stream.start(5.0)
        assert move_j1(stream, 40.0, payload=0.0, max_payload=10.0) == stmo.MoveOutcome.Ended
    finally:
        stream.disconnect()
        end(proc)
    r = subprocess.run([sys.executable, "-m", "velmora.sim", "--address", sim_address(), "--payload", "10.5"],
                       capture_output=True, text=True, timeout=30.0)
    assert (r.returncode, r.stderr) == (1, "velmora.sim: payload must be a number of kilograms from 0 to 10, "
                                           "not 10.5\n")
