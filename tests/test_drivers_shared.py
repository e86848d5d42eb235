"""Which calls share a driver with other threads' calls, which hold it whole and which take nothing
of it, as the reference lists them ("Drivers shared by threads"): one row per call. A call that
holds its driver whole, made while another call on it runs, raises "Already borrowed"; a call that
shares it, made while one holds it whole, "Already mutably borrowed"; a call that takes nothing
never raises either. So each call is made while another thread's call holds the driver whole,
waiting for an answer that the fake controller gives only when the test lets it, and the text the
call raises (or none) tells its column. The calls that wait are also watched from another thread
while they wait.

The calls that take nothing (is_connected(), stats() and the others that only report state) are
then polled from monitor threads while other threads use the driver in every way at once, and
what they report is held to what the driver had.

Then what the interpreter's exit does with an idle connection whose driver a daemon thread still
refers to: it leaves that driver unreleased, and its connection to the kernel, which resets it."""

import contextlib
import math
import os
import sys
import threading
import time

import pytest

from fake_hmi import FakeHmi, FakeHmiAsg
from fake_rmi import FakeRmi
from fake_stmo import FakeStmo, command_position_bytes, version_bytes
from fake_util import wait_until
from velmora import JointFormat, JointTemplate, hmi, rmi, stmo
from velmora import _velmora_core as core

WAIT = 5.0
LONG = 60.0  # a wait that only the fake's answer ends
WHOLE, SHARES, NOTHING = "holds it whole", "shares it", "takes nothing of it"
REFUSAL = {WHOLE: "Already borrowed", SHARES: "Already mutably borrowed"}
CMD = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)


def refusal(call):
    """The text of the RuntimeError call() raised, or None when it returned."""
    try:
        call()
    except RuntimeError as e:
        return str(e)
    return None


# A call of each driver that shares it and sends nothing: refused while another thread's call
# holds the driver whole, and otherwise failing on its argument (the Stream Motion driver's returns
# a control loop).
SHARING_PROBES = {
    rmi.RmiDriver: lambda d: d.send(None),
    hmi.HmiDriver: lambda d: d.read(None, 1),
    stmo.StreamMotionDriver: lambda d: d.control_loop(),
}


def held_whole(driver):
    """True while another thread's call holds `driver` whole: a call that shares it is refused
    then."""
    try:
        SHARING_PROBES[type(driver)](driver)
    except RuntimeError as e:
        return str(e) == REFUSAL[SHARES]
    except (TypeError, AttributeError):
        pass
    return False


def loop_held(loop):
    """True while another thread's call holds the control loop whole: send_command takes the loop
    whole before it looks at its argument, which None fails."""
    try:
        loop.send_command(None)
    except TypeError:
        return False
    except RuntimeError as e:
        return str(e) == REFUSAL[WHOLE]
    raise AssertionError("send_command(None) was accepted")


@contextlib.contextmanager
def waiting(call, inside, release):
    """Runs call() on a thread of its own and returns into the block once inside() is true (the
    call is where the test wants it); the call must still be there when the block ends, and then
    return once release() lets it."""
    outcome = []

    def run():
        try:
            outcome.append(call())
        except Exception as e:  # noqa: BLE001
            outcome.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    try:
        assert wait_until(lambda: inside() or not t.is_alive(), WAIT) and t.is_alive(), outcome
        yield
        assert t.is_alive(), f"the call ended before the test let it: {outcome}"
    finally:
        release()
        t.join(WAIT)
    assert not t.is_alive() and not isinstance(outcome[0], Exception), outcome


# --- the drivers, each connected to its fake; hold_whole() holds it whole from another thread ---


class Rmi:
    def __init__(self, fakes):
        self.fake = fakes(FakeRmi)
        self.driver = rmi.RmiDriver(rmi.RmiDriverConfig(self.fake.address, timeout_secs=LONG))
        self.driver.connect()
        assert self.fake.wait_runner()

    def hold_whole(self):
        """disconnect, waiting for the controller's answer to FRC_Disconnect."""
        self.fake.responder = None
        asked = lambda: any(x.get("Communication") == "FRC_Disconnect" for x in self.fake.lines())  # noqa: E731
        return waiting(self.driver.disconnect, lambda: asked() and held_whole(self.driver),
                       lambda: self.fake.send_line({"Communication": "FRC_Disconnect", "ErrorID": 0}))

    def close(self):
        self.fake.responder = "auto"
        with contextlib.suppress(ConnectionError):
            self.driver.disconnect()


class Hmi:
    def __init__(self, fakes):
        self.fake = fakes(FakeHmiAsg)
        self.driver = hmi.HmiDriver(self.fake.address)
        self.driver.connect(WAIT)
        self.iface = self.driver.register_asg(float, index=1, timeout_secs=WAIT)

    def hold_whole(self):
        """An ASG registration, waiting for the acknowledgement of its SETASG."""
        self.fake.hold = True

        def release():
            self.fake.hold = False
            self.fake.release()

        return waiting(lambda: self.driver.register_asg(float, index=3, timeout_secs=LONG),
                       lambda: len(self.fake.held) == 1 and held_whole(self.driver), release)

    def close(self):
        self.driver.disconnect()


class Stmo:
    def __init__(self, fakes):
        self.fake = fakes(FakeStmo, autostream=False)
        self.fake.set(answer_positions=False)
        self.driver = stmo.StreamMotionDriver(self.fake.address, 5)
        self.driver.connect()
        self.driver.start(WAIT)
        self.loop = self.driver.control_loop()

    def hold_whole(self):
        """wait_for_command_position, while the controller sends none."""
        return waiting(lambda: self.driver.wait_for_command_position(LONG), lambda: held_whole(self.driver),
                       lambda: self.fake.send_raw(command_position_bytes(timestamp=7)))

    def close(self):
        self.driver.disconnect()


@pytest.fixture
def make():
    """make(Rmi | Hmi | Stmo) -> a driver connected to its own fake; all are closed after the test."""
    made, fakes = [], []

    def fake(cls, **kwargs):
        fakes.append(cls(**kwargs))
        return fakes[-1]

    def build(kind):
        made.append(kind(fake))
        return made[-1]

    yield build
    for m in made:
        m.close()
    for f in fakes:
        f.stop()


# --- the table ---------------------------------------------------------------------------------

# (driver, call, column, the call on the driver's set-up `d`)
CALLS = [
    (Rmi, "connect", WHOLE, lambda d: d.driver.connect()),
    (Rmi, "disconnect", WHOLE, lambda d: d.driver.disconnect()),
    (Rmi, "send", SHARES, lambda d: d.driver.send(rmi.FrcGetStatus())),
    (Rmi, "send_full_reset", SHARES, lambda d: d.driver.send_full_reset()),
    (Rmi, "version", NOTHING, lambda d: d.driver.version()),
    (Rmi, "is_connected", NOTHING, lambda d: d.driver.is_connected()),
    (Rmi, "has_connection_errored", NOTHING, lambda d: d.driver.has_connection_errored()),
    (Hmi, "connect", WHOLE, lambda d: d.driver.connect(WAIT)),
    (Hmi, "disconnect", WHOLE, lambda d: d.driver.disconnect()),
    (Hmi, "register_asg", WHOLE, lambda d: d.driver.register_asg(float, index=5, timeout_secs=WAIT)),
    (Hmi, "register_asg_array", WHOLE, lambda d: d.driver.register_asg_array(float, 2, index=7, timeout_secs=WAIT)),
    (Hmi, "register_sysvar_asg", WHOLE, lambda d: d.driver.register_sysvar_asg(int, name="$A", timeout_secs=WAIT)),
    (Hmi, "register_sysvar_asg_array", WHOLE,
     lambda d: d.driver.register_sysvar_asg_array(int, 2, name="$B", timeout_secs=WAIT)),
    (Hmi, "read", SHARES, lambda d: d.driver.read(hmi.Register, 1)),
    (Hmi, "write", SHARES, lambda d: d.driver.write(hmi.Register, 1, 5)),
    (Hmi, "write_unsafe", SHARES, lambda d: d.driver.write_unsafe(hmi.Register, 1, 5)),
    (Hmi, "clear_alarms", SHARES, lambda d: d.driver.clear_alarms()),
    (Hmi, "is_connected", NOTHING, lambda d: d.driver.is_connected()),
    (Hmi, "has_connection_errored", NOTHING, lambda d: d.driver.has_connection_errored()),
    (Hmi, "AsgInterface.read", SHARES, lambda d: d.iface.read(d.driver)),
    (Hmi, "AsgInterface.write", SHARES, lambda d: d.iface.write(d.driver, 1.5)),
    (Stmo, "connect", WHOLE, lambda d: d.driver.connect()),
    (Stmo, "start", WHOLE, lambda d: d.driver.start(WAIT)),
    (Stmo, "stop", WHOLE, lambda d: d.driver.stop()),
    (Stmo, "disconnect", WHOLE, lambda d: d.driver.disconnect()),
    (Stmo, "refresh", WHOLE, lambda d: d.driver.refresh()),
    (Stmo, "pull_states", WHOLE, lambda d: d.driver.pull_states()),
    (Stmo, "pull_command_positions", WHOLE, lambda d: d.driver.pull_command_positions()),
    (Stmo, "wait_for_command_position", WHOLE, lambda d: d.driver.wait_for_command_position(0.0)),
    (Stmo, "command_motion", WHOLE, lambda d: d.driver.command_motion([CMD])),
    (Stmo, "command_motion_single", WHOLE, lambda d: d.driver.command_motion_single(CMD)),
    (Stmo, "fetch_movement_limits", WHOLE, lambda d: d.driver.fetch_movement_limits()),
    (Stmo, "get_remote_addr", NOTHING, lambda d: d.driver.get_remote_addr()),
    (Stmo, "stats", NOTHING, lambda d: d.driver.stats()),
    (Stmo, "is_connected", NOTHING, lambda d: d.driver.is_connected()),
    (Stmo, "is_started", NOTHING, lambda d: d.driver.is_started()),
    (Stmo, "has_connection_errored", NOTHING, lambda d: d.driver.has_connection_errored()),
    (Stmo, "str", NOTHING, lambda d: str(d.driver)),
    (Stmo, "control_loop", SHARES, lambda d: d.driver.control_loop()),
    (Stmo, "loop.__enter__", WHOLE, lambda d: d.loop.__enter__()),
    (Stmo, "loop.send_command", WHOLE, lambda d: d.loop.send_command(CMD)),
    # As it begins it shares the driver, then takes it whole to look for a status.
    (Stmo, "loop.wait_for_status", SHARES, lambda d: d.loop.wait_for_status(0.0)),
    (Stmo, "loop.__exit__", NOTHING, lambda d: d.loop.__exit__(None, None, None)),
]


@pytest.mark.parametrize("kind, name, column, call", CALLS, ids=[f"{k.__name__}.{n}" for k, n, _, _ in CALLS])
def test_a_call_made_while_another_thread_holds_the_driver_whole(make, kind, name, column, call):
    d = make(kind)
    with d.hold_whole():
        assert refusal(lambda: call(d)) == REFUSAL.get(column)
        assert held_whole(d.driver)


# --- the calls that wait, watched while they wait ----------------------------------------------


def rmi_send_full_reset(make):
    """send_full_reset shares the driver while it waits for FRC_Reset's answer."""
    d = make(Rmi)
    d.fake.responder = None

    def release():
        d.fake.responder = "auto"
        d.fake.send_line({"Command": "FRC_Reset", "ErrorID": 0})

    watch = [(d.driver.is_connected, None), (d.driver.version, None), (d.driver.disconnect, REFUSAL[WHOLE])]
    return waiting(d.driver.send_full_reset, lambda: d.fake.lines() != [], release), watch


def hmi_register_asg(make):
    d = make(Hmi)
    return d.hold_whole(), [(d.driver.is_connected, None), (d.driver.has_connection_errored, None),
                            (lambda: d.driver.read(hmi.Register, 1), REFUSAL[SHARES])]


def stmo_start(make):
    d = make(Stmo)
    d.fake.set(version=None)  # the version request goes unanswered until the test answers it
    n = len(d.fake.packets(6))
    call = waiting(lambda: d.driver.start(LONG), lambda: len(d.fake.packets(6)) > n and held_whole(d.driver),
                   lambda: d.fake.send_raw(version_bytes(3)))
    return call, [(d.driver.is_connected, None), (d.driver.stats, None), (d.driver.control_loop, REFUSAL[SHARES])]


def stmo_wait_for_command_position(make):
    d = make(Stmo)
    return d.hold_whole(), [(d.driver.is_connected, None), (d.driver.is_started, None), (d.driver.stats, None),
                            (d.driver.control_loop, REFUSAL[SHARES])]


def stmo_fetch_movement_limits(make):
    d = make(Stmo)
    d.fake.set(threshold_drops={(1, 0): math.inf})  # one table goes unanswered until the test lets it

    def asked():
        return any(p.get("axis") == 1 and p.get("limit_type") == 0 for p in d.fake.packets(3))

    call = waiting(d.driver.fetch_movement_limits, lambda: asked() and held_whole(d.driver),
                   lambda: d.fake.set(threshold_drops={}))
    return call, [(d.driver.is_connected, None), (d.driver.has_connection_errored, None), (d.driver.stats, None),
                  (d.driver.control_loop, REFUSAL[SHARES])]


def loop_wait_for_status(make):
    """The control loop's wait_for_status holds nothing of the driver while it waits: calls of
    either column go on. It holds the loop itself whole."""
    d = make(Stmo)
    d.loop.__enter__()

    # The call holds the loop from its start, and the interpreter lock until it waits: once this
    # thread can see the loop held, the call waits.
    call = waiting(lambda: d.loop.wait_for_status(LONG), lambda: loop_held(d.loop), lambda: d.fake.send_status(41))
    return call, [(d.driver.is_connected, None), (d.driver.stats, None),
                  (lambda: d.driver.wait_for_command_position(0.0), None),
                  (lambda: d.driver.command_motion([CMD]), None),
                  (d.loop.__enter__, REFUSAL[SHARES])]


WAITS = [rmi_send_full_reset, hmi_register_asg, stmo_start, stmo_wait_for_command_position,
         stmo_fetch_movement_limits, loop_wait_for_status]


@pytest.mark.parametrize("case", WAITS, ids=[c.__name__ for c in WAITS])
def test_what_a_waiting_call_holds_while_it_waits(make, case):
    """Each case starts a call that waits until the test lets it end, and lists calls that another
    thread makes meanwhile, each with the text it raises (None: it returns)."""
    call, watch = case(make)
    with call:
        assert [refusal(probe) for probe, _ in watch] == [text for _, text in watch]


def test_a_status_that_comes_while_another_call_holds_the_driver_fails_the_wait(make):
    """wait_for_status takes the driver whole to look at a status that came: another thread's call
    holding it then makes it raise "Already borrowed"."""
    d = make(Stmo)
    d.loop.__enter__()
    failed = []

    def wait_for_status():
        try:
            d.loop.wait_for_status(LONG)
        except RuntimeError as e:
            failed.append(str(e))

    t = threading.Thread(target=wait_for_status, daemon=True)
    t.start()
    try:
        assert wait_until(lambda: loop_held(d.loop), WAIT)
        with d.hold_whole():
            d.fake.send_status(41)
            t.join(WAIT)
            assert not t.is_alive() and failed == [REFUSAL[WHOLE]]
    finally:
        d.fake.send_status(42)
        t.join(WAIT)


# --- the calls that take nothing, watched while other threads use the driver --------------------


@pytest.fixture
def fakes():
    """fakes(cls, **kwargs) -> a fake controller; all are stopped after the test."""
    made = []

    def fake(cls, **kwargs):
        made.append(cls(**kwargs))
        return made[-1]

    yield fake
    for f in made:
        f.stop()


# A connect (Stream Motion: a start) that waits for the controller's answer until the test lets it
# come: (driver, the call, the call is inside, let the answer come, the watched calls, what they say
# before the answer came, and once the call returned).
def rmi_connect(fakes):
    fake = fakes(FakeRmi)
    fake.handshake_go.clear()
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, timeout_secs=LONG))
    return (d, d.connect, lambda: b"\r\n" in fake.handshake_bytes, fake.handshake_go.set,
            [d.is_connected, d.has_connection_errored, d.version], [False, False, None], [True, False, (7, 3)])


def hmi_connect(fakes):
    fake = fakes(FakeHmi)
    fake.hold = True

    def release():
        fake.hold = False
        fake.release()

    d = hmi.HmiDriver(fake.address)
    return (d, lambda: d.connect(LONG), lambda: len(fake.held) == 1, release,
            [d.is_connected, d.has_connection_errored], [False, False], [True, False])


def stmo_start(fakes):
    fake = fakes(FakeStmo, version=None)
    d = stmo.StreamMotionDriver(fake.address, 5)
    d.connect()
    return (d, lambda: d.start(LONG), lambda: len(fake.packets(6)) > 0, lambda: fake.send_raw(version_bytes(3)),
            [d.is_connected, d.is_started, d.has_connection_errored], [True, False, False], [True, True, False])


CONNECTS = [rmi_connect, hmi_connect, stmo_start]


@pytest.mark.parametrize("case", CONNECTS, ids=[c.__name__ for c in CONNECTS])
def test_a_connect_is_watched_from_another_thread_and_made_only_once_answered(fakes, case):
    """While the call waits for the controller, the calls that take nothing answer at once with
    what the driver has: no connection (no start) yet; once it returned, the connection."""
    d, call, asked, release, watched, before, after = case(fakes)
    try:
        with waiting(call, lambda: asked() and held_whole(d), release):
            assert [w() for w in watched] == before
        assert [w() for w in watched] == after
    finally:
        d.disconnect()


STATS = ["send_failures", "short_sends", "send_retries", "stale_statuses", "tx_errors", "lost_statuses",
         "missed_status_cycles", "catchup_commands", "overflow_skips", "underruns", "statuses_during_retry",
         "buffer_depth", "cycle_us"]
TOTALS = STATS[:11]  # the gauges buffer_depth and cycle_us may go down
# The calls that take nothing, by driver.
WATCHING = {
    stmo.StreamMotionDriver: [lambda d: d.stats(), lambda d: d.is_connected(), lambda d: d.is_started(),
                              lambda d: d.has_connection_errored(), lambda d: d.get_remote_addr(), str],
    hmi.HmiDriver: [lambda d: d.is_connected(), lambda d: d.has_connection_errored()],
    rmi.RmiDriver: [lambda d: d.is_connected(), lambda d: d.has_connection_errored(), lambda d: d.version()],
}
# Status calls per monitor thread and case (two monitors). VELMORA_WATCH_POLLS=500000 makes the
# full run: a million polls per case.
POLLS = int(os.environ.get("VELMORA_WATCH_POLLS", "20000"))
# Rounds of the worker each monitor polls through at the least (connects and disconnects included);
# a case may ask for more.
ROUNDS = 20
# The connects and disconnects of stmo_connects, and how long each status read holds what it loaded.
CONNECTS = int(os.environ.get("VELMORA_WATCH_CONNECTS", "500"))
STATUS_READ_HOLD_US = 50
# How long the monitors may take: at least 100 polls a second.
MONITOR_BOUND = POLLS / 100 + 60


# What other threads do meanwhile: (driver, one round of work, the connection stays the same).
def stmo_feeding(fakes):
    fake = fakes(FakeStmo, lifetime=3600.0)
    d = stmo.StreamMotionDriver(fake.address, 5)
    d.connect()
    d.start(WAIT)

    def work():
        d.command_motion([CMD])
        d.wait_for_command_position(0.05)

    return d, work, True


def stmo_control_loop(fakes):
    fake = fakes(FakeStmo, lifetime=3600.0)
    d = stmo.StreamMotionDriver(fake.address, 5)
    d.connect()
    d.start(WAIT)
    loop = d.control_loop()
    loop.__enter__()

    def work():
        loop.wait_for_status(WAIT)
        loop.send_command(CMD)

    return d, work, True


def stmo_sessions(fakes):
    fake = fakes(FakeStmo, lifetime=3600.0)
    d = stmo.StreamMotionDriver(fake.address, 5)

    def work():
        d.connect()
        assert d.is_connected() and not d.is_started()
        d.start(WAIT)
        assert d.is_started()
        d.stop()
        d.disconnect()
        assert (d.is_connected(), d.is_started(), d.has_connection_errored()) == (False, False, False)
        assert [getattr(d.stats(), f) for f in STATS] == [0] * len(STATS)

    return d, work, False


def hmi_sessions(fakes):
    fake = fakes(FakeHmi, lifetime=3600.0)
    d = hmi.HmiDriver(fake.address)

    def work():
        d.connect(WAIT)
        assert d.is_connected()
        d.disconnect()
        assert not d.is_connected()

    return d, work, False


def rmi_sessions(fakes):
    fake = fakes(FakeRmi, lifetime=3600.0)
    d = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, timeout_secs=WAIT))

    def work():
        d.connect()
        assert d.is_connected() and d.version() == (7, 3)
        d.disconnect().wait_timeout(WAIT)
        assert not d.is_connected() and d.version() is None

    return d, work, False


def stmo_connects(fakes):
    """Connects and disconnects, nothing else: each replaces the status the monitors read, while
    every read holds what it loaded for a while before looking at it (a test hook; a read otherwise
    holds it for a few loads, and only a preemption makes that long). So a replaced status freed
    before its readers are done is read after it was freed, which AddressSanitizer reports and which
    may crash a plain build."""
    fake = fakes(FakeStmo, lifetime=3600.0)
    d = stmo.StreamMotionDriver(fake.address, 5)
    core._internal.hold_status_reads(STATUS_READ_HOLD_US)

    def work():
        d.connect()
        d.disconnect()

    return d, work, False


# (what other threads do, the rounds of it each monitor polls through at the least)
WORK = [(stmo_feeding, ROUNDS), (stmo_control_loop, ROUNDS), (stmo_sessions, ROUNDS), (hmi_sessions, ROUNDS),
        (rmi_sessions, ROUNDS), (stmo_connects, CONNECTS)]


@pytest.mark.timeout(MONITOR_BOUND + 60)
@pytest.mark.parametrize("case, least_rounds", WORK, ids=[c.__name__ for c, _ in WORK])
def test_monitors_poll_a_driver_that_other_threads_use_and_nothing_fails(fakes, case, least_rounds):
    """Two monitor threads poll every call that takes nothing while a third thread uses the driver
    in a loop, each for POLLS polls and through the case's rounds of the worker at the least: no
    poll and no call of the worker fails, and on one connection no total of stats() goes back."""
    d, work, one_connection = case(fakes)
    calls = WATCHING[type(d)]
    # The worker takes the interpreter lock back after each connect and disconnect: a short switch
    # interval lets it do so at once, not after the monitors' 5 ms turns.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    done = threading.Event()
    failures, rounds, polls = [], [0], []

    def monitor():
        n, last = 0, None
        deadline = time.monotonic() + MONITOR_BOUND
        try:
            while (n < POLLS or rounds[0] < least_rounds) and not failures and time.monotonic() < deadline:
                for call in calls:
                    value = call(d)
                    n += 1
                    if one_connection and isinstance(value, stmo.StmoStats):
                        now = [getattr(value, f) for f in TOTALS]
                        assert last is None or all(a <= b for a, b in zip(last, now)), (last, now)
                        last = now
        except Exception as e:  # noqa: BLE001
            failures.append(("monitor", repr(e)))
        polls.append((n, rounds[0]))  # the polls made, and the worker's rounds they ran through

    def worker():
        try:
            while not done.is_set():
                work()
                rounds[0] += 1
        except Exception as e:  # noqa: BLE001
            failures.append(("worker", repr(e)))

    threads = [threading.Thread(target=worker, daemon=True)] + [
        threading.Thread(target=monitor, daemon=True) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        for t in threads[1:]:
            t.join(MONITOR_BOUND + 10)
            assert not t.is_alive()
    finally:
        sys.setswitchinterval(interval)
        core._internal.hold_status_reads(0)
        done.set()
        threads[0].join(WAIT + 10)
        with contextlib.suppress(Exception):  # a session's driver may be disconnected already
            d.disconnect()
    assert not threads[0].is_alive()
    assert failures == [], failures
    assert all(n >= POLLS and r >= least_rounds for n, r in polls), polls


# --- a driver that a daemon thread refers to at the exit ---------------------------------------

# A program connects a driver in a global variable, has its request answered and ends, leaving a
# daemon thread running, or none.
CONNECT = {
    "hmi": """
from velmora import hmi
d = hmi.HmiDriver({address!r})
d.connect(10.0)
d.read(hmi.Register, 1).wait_timeout(10.0)
""",
    "rmi": """
from velmora import rmi
d = rmi.RmiDriver(rmi.RmiDriverConfig({address!r}))
d.connect()
d.send(rmi.FrcGetStatus()).wait_timeout(10.0)
""",
}
# (the daemon thread, how the driver's connection ends). An RMI session ends with FRC_Disconnect at
# every exit, answered here, and closes in order.
THREADS = {
    "none": ("", "closed"),
    # Inside other modules' code alone: the exit releases the driver, which closes in order.
    "time.sleep": ("threading.Thread(target=time.sleep, args=(60,), daemon=True).start()", "closed"),
    # Inside a function of the program, which refers to the program's globals, the driver among them.
    "a function of the program": ("def nap():\n    time.sleep(60)\nthreading.Thread(target=nap, daemon=True).start()",
                                  "reset"),
}


@pytest.mark.parametrize("thread", THREADS)
@pytest.mark.parametrize("protocol", CONNECT)
def test_the_exit_leaves_to_the_kernel_what_a_daemon_thread_refers_to(protocol, thread, py_subprocess):
    fake = FakeHmi() if protocol == "hmi" else FakeRmi()
    try:
        start, ending = THREADS[thread]
        r = py_subprocess("import threading, time\n" + start + CONNECT[protocol].format(address=fake.address))
        assert (r.returncode, r.stderr) == (0, "")
        ends = fake.ends if protocol == "hmi" else fake.runner_ends
        assert wait_until(lambda: ends, 10) == [ending if protocol == "hmi" else "closed"]
        if protocol == "rmi":
            assert fake.lines()[-1] == {"Communication": "FRC_Disconnect"}
    finally:
        fake.stop()
