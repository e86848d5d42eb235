"""Generated joint moves (move_joints, halt), judged by what the fake controller receives: the
finite differences of the positions as sent (velocity, acceleration, jerk) against the lowest
entries of the controller's tables, at 8 ms and 4 ms, in the double and the 32-bit forms; the last
command of a move is its target, a halt brakes from the first command after it, and every handle
ends with its outcome.

A stall of the host longer than 0.5 s (the test process stopped: a CI runner's steal time, a
laptop's suspend) rightly ends a stream, its statuses having stopped, and with it the move: the
tests whose claim is about limits or outcomes then run again, at most five times in all, with a
new controller and stream, and say so with a HostStalled warning: retried_on_stalls notes the
stall, and the stall_retry plugin, which tries every test of this module, runs the test again."""

import math
import threading
import time

import numpy as np
import pytest

from fake_stmo import fake_stmo, retried_on_stalls, stmo_connect  # noqa: F401  (fixtures)
from fake_util import wait_until
from velmora import JointFormat, JointTemplate, JointType, _velmora_core, stmo

SIX = JointTemplate.SIX

# A test that fails after a stall of the host (its process stopped for 0.3 s or more) runs again.
pytest_plugins = ["stall_retry"]
STALL_RETRIED = True
Reached, Halted, Replaced, Ended = (stmo.MoveOutcome.Reached, stmo.MoveOutcome.Halted,
                                    stmo.MoveOutcome.Replaced, stmo.MoveOutcome.Ended)
# The lowest entries of the fake's tables (max payload, entry 0): what every move must keep to.
V, A, J = 150.0, 800.0, 4000.0
# Far from zero, so that rounding to 32 bits weighs on the jerk at 4 ms.
P0 = (100.0, -20.0, 30.0, 0.5, -90.0, 170.0)
P1 = tuple(p + d for p, d in zip(P0, (15.0, -8.0, 5.0, 20.0, 10.0, -12.0)))
P2 = tuple(p + d for p, d in zip(P0, (-5.0, 6.0, -10.0, 5.0, 25.0, 4.0)))
REST = tuple(float(np.float32(p)) for p in P0)  # the joints of the fake's statuses


def tables(axis, limit_type):
    """Limits that rise with TCP speed; the no-payload table lies above the max-payload one."""
    base = (V, A, J)[limit_type]
    return 2000, 8, [base * (1.25 + 0.05 * i) for i in range(20)], [base * (1.0 + 0.05 * i) for i in range(20)]


def table_limits():
    """The fake's tables for six axes, as fetch_movement_limits() gives them."""
    return stmo.JointMovementLimits(2000, [stmo.JointMovementLimit(*(
        stmo.AxisMotionConstraint(tables(a, t)[2], tables(a, t)[3]) for t in range(3))) for a in range(1, 7)])


FORMS = {"double": dict(version=3), "single": dict(version=1), "classic": dict(classic=True)}


@pytest.fixture
def stream(fake_stmo, stmo_connect):  # noqa: F811
    """stream(period, form, start=True) -> (driver, fake) streaming from REST."""
    def make(period, form, start=True):
        fake = fake_stmo(period=period, **FORMS[form])
        fake.threshold_table = tables
        fake.joints = P0 + (0.0, 0.0, 0.0)
        return stmo_connect(fake, start=start, protocol_version=1 if form == "classic" else None)

    return make


def move(driver, target, **kwargs):
    return driver.move_joints(JointFormat.FanucDeg, SIX, list(target), **kwargs)


def sent(fake):
    """The positions of J1..J6 of every command the fake received, in order."""
    return [tuple(c["position"][:6]) for c in fake.commands()]


def as_sent(target, form):
    return tuple(target) if form == "double" else tuple(float(np.float32(p)) for p in target)


def judge(rows, period, scale=1.0, rest=REST):
    """Every finite difference of the rows (after the rest they start from) within the limits."""
    p = np.array([rest] * 3 + list(rows))
    for order, limit in ((1, V), (2, A), (3, J)):
        worst = np.abs(np.diff(p, n=order, axis=0)).max() / period ** order
        assert worst <= limit * scale * (1 + 1e-6), f"difference of order {order}: {worst / (limit * scale)} x limit"


def settled(fake, n=3):
    """Waits until the last n commands hold one position (fillers after the last command)."""
    def held():
        rows = sent(fake)
        return len(rows) >= n and len(set(rows[-n:])) == 1
    assert wait_until(held, 5.0)
    return sent(fake)


def wait_commands(fake, n):
    assert wait_until(lambda: len(fake.commands()) >= n, 5.0), f"fewer than {n} commands"


def scenario_rest(driver, fake, period, form):
    h = move(driver, P1)
    assert h.wait_timeout(10.0) == Reached and h.is_done() and h.outcome() == Reached
    rows = settled(fake)
    assert rows[-1] == as_sent(P1, form)
    assert len(rows) > 20, "a move over several cycles"
    return rows


def scenario_retarget(driver, fake, period, form):
    first = move(driver, P1)
    wait_commands(fake, 30)
    second = move(driver, P2)
    assert first.wait_timeout(10.0) == Replaced
    assert second.wait_timeout(10.0) == Reached
    rows = settled(fake)
    assert rows[-1] == as_sent(P2, form)
    assert as_sent(P1, form) not in rows, "the first target was never reached"
    return rows


def scenario_halt(driver, fake, period, form):
    # A reference move, and back: the same move again then runs through the same positions.
    assert move(driver, P1).wait_timeout(10.0) == Reached
    reference = settled(fake)
    assert move(driver, REST).wait_timeout(10.0) == Reached
    held = len(settled(fake))
    reference = reference[:reference.index(as_sent(P1, form)) + 1]

    h = move(driver, P1)
    outcomes = []
    waiter = threading.Thread(target=lambda: outcomes.append(h.wait_timeout(10.0)))
    waiter.start()
    # The move's first command is the first after the fillers that hold the rest.
    assert wait_until(lambda: any(r != REST for r in sent(fake)[held:]))
    start = next(i for i, r in enumerate(sent(fake)) if i >= held and r != REST)
    wait_commands(fake, start + len(reference) // 3)
    # Hold the controller's cycle, so that the commands sent before the halt are known. The pause
    # is the test's own: however long a busy host makes it, it ends neither the stream nor the move.
    _velmora_core._internal.stmo_silence_bound(driver, 10.0)
    fake.set(paused=True, answer_positions=False)
    assert wait_until(lambda: fake.quiet(0.05))
    before = len(fake.commands()) - start
    # Another thread holds the driver meanwhile: halt takes nothing of it.
    holder = threading.Thread(target=lambda: driver.wait_for_command_position(0.3))
    holder.start()
    time.sleep(0.05)
    stopping = driver.halt()
    fake.set(paused=False)
    assert stopping.wait_timeout(10.0) == Reached
    waiter.join(10.0)
    holder.join(10.0)
    _velmora_core._internal.stmo_silence_bound(driver, None)
    assert outcomes == [Halted]
    rows = settled(fake)
    halted = rows[start:]
    assert halted[:before] == reference[:before]
    assert halted[before] != reference[before], "braking starts at the first command after halt()"
    assert as_sent(P1, form) not in halted

    # A move after the halt starts from where the robot came to rest.
    after = move(driver, P2)
    assert after.wait_timeout(10.0) == Reached
    rows = settled(fake)
    assert rows[-1] == as_sent(P2, form)
    return rows


SCENARIOS = {"rest": scenario_rest, "retarget": scenario_retarget, "halt": scenario_halt}


@pytest.mark.parametrize("period", [0.008, 0.004])
@pytest.mark.parametrize("name, form", [
    ("rest", "double"), ("retarget", "double"), ("halt", "double"),
    ("rest", "single"), ("retarget", "single"), ("halt", "single"),
    ("rest", "classic"), ("halt", "classic"),
])
def test_moves_keep_the_limits_on_the_wire(stream, name, form, period):
    def run(watch):
        driver, fake = stream(period, form)
        watch(driver)
        rows = SCENARIOS[name](driver, fake, period, form)
        judge(rows, period)
        codes = {c["code"] for c in fake.commands()}
        assert codes == ({5} if form == "double" else {1})
    retried_on_stalls(run)


@pytest.mark.parametrize("case", ["statuses in pairs", "statuses slower mid-move"])
def test_uneven_statuses_change_no_step_of_a_move(stream, case):
    """The cycle a move is planned at is read through statuses that come unevenly, and kept for
    the stream: every command steps at the controller's 8 ms cycle, a halt's too. The claim needs a
    fake that keeps its 8 ms: an attempt in which a busy host held its thread back by more than a
    period runs again, as after a stall."""
    retried_on_stalls(lambda watch: uneven_statuses(stream, case, watch))


class KeptItsPeriod:
    """A fake that fell behind its schedule streamed slower than its period: for retried_on_stalls."""

    def __init__(self, fake):
        self.fake = fake

    def stalled(self):
        return self.fake.fell_behind > 0 or self.fake.stalled()


def uneven_statuses(stream, case, watch):
    driver, fake = stream(0.008, "double", start=False)
    watch(driver)
    watch(KeptItsPeriod(fake))
    if case == "statuses in pairs":
        # Every other status comes just before the next: intervals of two cycles and of nearly
        # none, whose median is twice the cycle.
        fake.set(plan={seq: "late" for seq in range(1, 20_000, 2)})
    driver.start(5.0)
    h = move(driver, P1, scale=0.3)
    if case == "statuses slower mid-move":
        wait_commands(fake, 15)
        fake.set(period=0.016)
        # Long enough for every interval the driver keeps to be one of the slower ones.
        wait_commands(fake, 45)
        assert driver.halt().wait_timeout(10.0) == Reached
        assert h.wait_timeout(1.0) == Halted
    else:
        assert h.wait_timeout(10.0) == Reached
    rows = settled(fake)
    assert len(set(rows)) > 40, "a move over many cycles"
    judge(rows, 0.008, scale=0.3)


def test_scale_and_given_limits(stream):
    retried_on_stalls(lambda watch: scale_and_given_limits(stream, watch))


def scale_and_given_limits(stream, watch):
    driver, fake = stream(0.008, "double")
    watch(driver)
    # The driver's own limits at half scale; the fetch happens once.
    assert move(driver, P1, scale=0.5).wait_timeout(10.0) == Reached
    judge(settled(fake), 0.008, scale=0.5)
    requests = len(fake.packets(3))
    assert requests == 18
    # Given limits (here a quarter of the tables) take the place of the controller's.
    quarter = stmo.JointMovementLimits(2000, [stmo.JointMovementLimit(*(
        stmo.AxisMotionConstraint([x / 4 for x in tables(a, t)[2]], [x / 4 for x in tables(a, t)[3]])
        for t in range(3))) for a in range(1, 7)])
    start = len(fake.commands())
    assert move(driver, REST, limits=quarter).wait_timeout(20.0) == Reached
    rows = settled(fake)
    judge(rows[start:], 0.008, scale=0.25, rest=P1)
    assert len(fake.packets(3)) == requests, "the tables were fetched once"


@pytest.mark.parametrize("ending", ["stop", "disconnect", "silence"])
def test_a_move_that_cannot_arrive_ends(stream, ending):
    driver, fake = stream(0.008, "double")
    h = move(driver, P1, scale=0.2)
    wait_commands(fake, 10)
    if ending == "stop":
        driver.stop()
    elif ending == "disconnect":
        driver.disconnect()
    else:
        fake.set(paused=True)
    assert h.wait_timeout(5.0) == Ended
    if ending == "stop":
        # The stream is stopped: a move now ends at once, and nothing moves.
        assert move(driver, P2).wait_timeout(2.0) == Ended
        assert fake.wait_stopped()


NEAR = (P0[0] + 0.5,) + P0[1:]  # a move of a few cycles
RECONNECTS = r"""
from velmora import JointFormat, JointTemplate, stmo

limits = stmo.JointMovementLimits.from_json({limits!r})
same = stmo.StreamMotionDriver({address!r}, 5)
outcomes = []
for _ in range(6):
    driver = same if {same!r} else stmo.StreamMotionDriver({address!r}, 5)
    driver.connect()
    driver.start(5.0)
    handle = driver.move_joints(JointFormat.FanucDeg, JointTemplate.SIX, {target!r}, limits=limits)
    outcomes.append(str(handle.wait_timeout(10.0)))
    driver.disconnect()
print(outcomes)
"""


@pytest.mark.parametrize("same", [False, True], ids=["new-driver", "same-driver"])
def test_the_first_move_after_a_reconnect_arrives(fake_stmo, py_subprocess, same):  # noqa: F811
    """A move posted right after start() on a connection made after another's disconnect (a new
    driver, or the same one) is planned for the stream that start began. In a process of its own
    with logging off: the first connection of a process is slower, and its move came late enough."""
    fake = fake_stmo()
    fake.threshold_table = tables
    fake.joints = P0 + (0.0, 0.0, 0.0)
    r = py_subprocess(RECONNECTS.format(limits=table_limits().as_json(), address=fake.address, same=same,
                                        target=list(NEAR)), {"VELMORA_LOG": "off"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(["MoveOutcome.Reached"] * 6)
    assert len(fake.packets(0)) == 6 and sent(fake)[-1] == as_sent(NEAR, "double")


def test_refusals(stream):
    driver, fake = stream(0.008, "double", start=False)
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        move(driver, P1)
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        driver.halt()
    driver.start(5.0)
    bad = [
        (dict(joints=[math.nan, *P1[1:]]), ValueError, "J1 = nan"),
        (dict(joints=[1e39, *P1[1:]]), ValueError, "J1 = 1e\\+39"),
        (dict(scale=0.0), ValueError, "scale must be above 0 and at most 1"),
        (dict(scale=1.5), ValueError, "scale must be above 0 and at most 1"),
        (dict(scale=math.nan), ValueError, "scale must be above 0 and at most 1"),
        (dict(payload=5.0), ValueError, "payload and max_payload go together"),
        (dict(template=JointTemplate([JointType.Rotary] * 7), joints=[*P1, 0.0], limits=table_limits()), ValueError,
         "J7 has no limits"),
        (dict(limits=stmo.JointMovementLimits(2000, [stmo.JointMovementLimit(*(
            stmo.AxisMotionConstraint(tables(a, t)[2], [0.0 if a == 3 and t == 2 else x for x in tables(a, t)[3]])
            for t in range(3))) for a in range(1, 7)])), ValueError, "J3 has no usable jerk limit"),
    ]
    for kwargs, error, text in bad:
        args = dict(template=SIX, joints=list(P1))
        args.update(kwargs)
        tmpl, joints = args.pop("template"), args.pop("joints")
        with pytest.raises(error, match=text):
            driver.move_joints(JointFormat.FanucDeg, tmpl, joints, **args)
    batch = driver.command_motion([stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, list(REST))]
                                  * 100)
    with pytest.raises(RuntimeError, match="queued commands are still being sent"):
        move(driver, P1)
    batch.wait_timeout(5.0)
    with driver.control_loop():
        with pytest.raises(RuntimeError, match="a control loop runs"):
            move(driver, P1)
    # No move runs: a halt is done at once.
    assert driver.halt().wait_timeout(1.0) == Reached


@pytest.mark.parametrize("order, factor, breaks", [
    (1, 1.5, "J2 velocity"), (2, 1.5, "J2 acceleration"), (3, 1.5, "J2 jerk"), (3, 0.999, None)])
def test_check_batch(order, factor, breaks):
    dt = 0.008
    limit = (V, A, J)[order - 1] * factor
    # J2 follows t^order scaled so that its order-th difference is `limit`: the lower ones stay far below theirs.
    rows = [[10.0, 20.0 + limit * (i * dt) ** order / math.factorial(order), 30.0, 0.0, 0.0, 0.0] for i in range(4)]
    limits = table_limits()
    commands = [stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, r) for r in rows]
    for batch in (rows, commands):
        if breaks is None:
            stmo.check_batch(limits, batch, dt)
        else:
            with pytest.raises(ValueError, match=f"^{breaks} .* exceeds its limit .* at row {order} "
                                                  f"\\(rows 0 to {order} at a 0.008 s cycle\\)$"):
                stmo.check_batch(limits, batch, dt)


@pytest.mark.parametrize("moving", [False, True])
def test_end_stream_ends_at_rest(stream, moving):
    retried_on_stalls(lambda watch: end_stream_at_rest(stream, moving, watch))


def end_stream_at_rest(stream, moving, watch):
    driver, fake = stream(0.008, "double")
    watch(driver)
    h = move(driver, P1, scale=1.0 if not moving else 0.3)
    if moving:
        wait_commands(fake, 20)
    else:
        assert h.wait_timeout(10.0) == Reached
    driver.end_stream(5.0)
    assert h.wait_timeout(1.0) == (Halted if moving else Reached)
    assert fake.wait_stopped()
    commands = fake.commands()
    last = commands[-1]
    assert last["last"] == 1 and [c["last"] for c in commands[:-1]] == [0] * (len(commands) - 1)
    rows = [tuple(c["position"][:6]) for c in commands]
    assert rows[-1] == rows[-2], "flagged last at rest, where the stream held"
    if not moving:
        assert rows[-1] == P1
    judge(rows, 0.008, scale=0.3 if moving else 1.0)
    # The controller had taken the last command (its in-motion bit cleared) before the stop.
    assert fake.consumed[-1]["last"] == 1


# States a halt planned from in a random 100k-cycle run at 8 ms in the 32-bit form (the position,
# velocity and acceleration of the trajectory under way, nine axes), where braking every axis in one
# time had no solution (Ruckig -111): the halt then ended Ended and the stream held. Near the end
# of braking (a second halt), and near the end of a move; the simulator's limits and the fake's.
SIM_LIMITS = [(120.0, 420.0, 35000.0)] * 2 + [(180.0, 630.0, 52500.0)] * 4
FAKE_LIMITS = [(V, A, J)] * 6
FAILED_HALTS = [
    pytest.param(SIM_LIMITS, [
        [6.806859681187898, 19.271223714153507, -3.80122315874454, -23.785170767277947, -85.67908078268822,
         39.04454609835024, 0.0, 0.0, 0.0],
        [1.122426540975496, 1.1220681001352761, 1.0618513326824965, 0.46394468916101594, 1.6819073474021806,
         -1.6828631896427675, 0.0, 0.0, 0.0],
        [-280.28823581962376, -280.19872728870155, -164.92741944708524, -62.58649079165368, -419.99972916331154,
         420.2384185791043, 0.0, 0.0, 0.0]], id="second-halt-sim"),
    pytest.param(FAKE_LIMITS, [
        [156.7148152139342, -42.86975080330933, 83.14045261205929, 10.026884738205187, -144.63626176564645,
         137.58968918059702, 0.0, 0.0, 0.0],
        [19.895328029866334, -20.35368331686379, 20.200898221197967, -5.536509956514731, -18.946850128240616,
         -19.895328029866327, 0.0, 0.0, 0.0],
        [-392.9620953721752, 402.015288852225, -398.99755769220826, 58.97930129537107, 271.6221723510133,
         392.9620953721751, 0.0, 0.0, 0.0]], id="second-halt-fake"),
    pytest.param(FAKE_LIMITS, [
        [78.51443881296898, 23.860765640971934, 77.42638797068385, 1.3586666017124014, -30.200444991352303,
         165.06897318250918, 0.0, 0.0, 0.0],
        [1.214523552033728, 1.214523552033711, 1.2145235520337252, 1.2305986748497686, 1.2145235520337252,
         1.196151983101107, 0.0, 0.0, 0.0],
        [-97.83356237247622, -97.83356237247574, -97.83356237247597, -99.12846235859446, -97.83356237247608,
         -96.35367667405524, 0.0, 0.0, 0.0]], id="halt-near-a-moves-end-fake"),
]


@pytest.mark.parametrize("limits, state", FAILED_HALTS)
def test_a_halt_from_a_state_without_a_synchronised_plan_brakes_to_rest(limits, state):
    """The generator driven as the I/O thread drives it: a move planned from `state`, whose first
    command has not gone out, is halted. The halt brakes from `state` to rest (each axis on its own
    where braking all in one time has no solution), within the limits as rounded to 32 bits, and
    ends Reached."""
    g = _velmora_core._internal.StmoMoveGenerator()
    move = g.move([p + 40.0 for p in state[0][:6]] + [0.0] * 3, limits)
    assert g.next(0.008, True, state)[0] is not None
    halt = g.halt()
    rows = [[float(np.float32(p)) for p in state[0][:6]]]  # the last command, as it went out
    while g.active() and len(rows) < 1000:
        position, error = g.next(0.008, True)
        assert error == "" and position is not None
        g.commit()
        rows.append([float(np.float32(p)) for p in position[:6]])
    assert (move.outcome(), halt.outcome()) == (Halted, Reached)
    assert not any(g.current()[1]) and not any(g.current()[2]), "at rest"
    p = np.array(rows)
    for order in range(1, min(3, len(rows) - 1) + 1):
        worst = (np.abs(np.diff(p, n=order, axis=0)) / 0.008 ** order / np.array([lim[order - 1] for lim in limits])).max()
        assert worst <= 1 + 1e-9, f"difference of order {order}: {worst} x limit"
