"""StreamMotionDriver end to end through a fake controller (tests/fake_stmo.py): the exact
datagrams the controller receives, what it sends back and what Python sees."""

import ctypes
import errno
import ipaddress
import math
import mmap
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types

import pytest

from fake_stmo import (  # noqa: F401  (fixture)
    COMMAND_DOUBLE, COMMAND_SINGLE, after_first_stop, command_position_bytes, decode, default_threshold_table, fake_stmo,
    next_address, status_bytes, stmo_connect, threshold_bytes, version_bytes)
from fake_util import logged, thread_cpu_ns, wait_until
from velmora import JointFormat, JointTemplate, ThreadConfig, _velmora_core, stmo

SIX = JointTemplate.SIX

# A test that fails after a stall of the host (its process stopped for 0.3 s or more) runs again.
pytest_plugins = ["stall_retry"]
STALL_RETRIED = True
START = bytes.fromhex("0000000000000003")
VERSION_REQUEST = bytes.fromhex("0000000600000003")
STOP = bytes.fromhex("0000000200000003")
STRAY_VERSION = "Version answer while no start waits for one, dropped"


def joint_command(*values):
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, list(values))


def pose_command(*values):
    return stmo.MotionCommandPacket.from_pose(stmo.PoseData(*values))


@pytest.fixture
def connect(stmo_connect):
    """connect(fake=None, size=5, start=True, send_last_command=False, protocol_version=None,
    **fake_kwargs) -> (driver, fake)."""
    return stmo_connect


def sync(driver, fake, marker=0xC0FFEE):
    """Returns once every datagram the fake sent before now has reached the driver's storage:
    a command position with a marker time stamp goes last and is waited for."""
    fake.send_raw(command_position_bytes(timestamp=marker))
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline:
        p = driver.wait_for_command_position(1.0)
        if p is not None and p.timestamp == marker:
            return
    raise AssertionError("the marker did not arrive")


def log_lines(capfd, text):
    """The log lines written since the last call that hold `text`. Read once the lines are sure
    to be written (a capture read while a thread writes may lose what it writes)."""
    return [line for line in logged(capfd).splitlines() if text in line]


def runner_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names.count("fanuc-stmo-runn")


# --- connection life -----------------------------------------------------------------------------


def test_start_stream_stop_disconnect(connect):
    before = runner_threads()
    driver, fake = connect(start=False)
    assert driver.is_connected() and not driver.is_started()
    assert runner_threads() == before + 1
    assert str(driver) == f"StreamMotionDriver(remote_addr: {fake.address}, connected: true)"
    assert fake.quiet(0.05), "nothing is sent before start"

    driver.start(5.0)
    assert driver.is_started()
    assert fake.raw()[:2] == [START, VERSION_REQUEST]
    assert wait_until(lambda: len(driver.pull_states()) > 0), "statuses reach pull_states"

    driver.stop()
    assert fake.wait_packets(2)[-1]["len"] == 8
    # A status already on its way when the stop went out is answered with the stop again.
    assert wait_until(lambda: fake.quiet(0.05))
    stops = fake.raw(2)
    assert stops and set(stops) == {STOP}  # the version the controller reported
    assert set(after_first_stop(fake.raw())) <= {2, 4}, "nothing that moves after the stop"
    assert not driver.is_started() and driver.is_connected(), "the stream no longer runs"

    driver.disconnect()
    assert not driver.is_connected() and not driver.is_started()
    assert str(driver).endswith("connected: false)")
    assert wait_until(lambda: runner_threads() == before)
    # disconnect's own stop; the thread's exit sends none after a stop that went out
    fake.wait_packets(2, n=len(stops) + 1)
    assert fake.quiet(0.05) and fake.raw(2) == [STOP] * (len(stops) + 1)
    assert driver.pull_states() == [] and driver.stats().buffer_depth == 0


def test_disconnect_sends_one_stop(connect, fake_stmo):
    fake = fake_stmo(autostream=False)
    for n in range(1, 21):  # also when disconnect comes right after start took the version
        driver, _ = connect(fake=fake)
        driver.disconnect()
        assert fake.wait_packets(2, n=n) and fake.quiet(0.02) and fake.raw(2) == [STOP] * n


def test_never_started_thread_sends_no_second_stop(connect):
    driver, fake = connect(start=False)
    driver.disconnect()
    # At most disconnect's own stop (version 0: none reported yet), which the thread may not reach
    # before it sees its stop flag; the exit of a never-started thread adds none.
    time.sleep(0.1)  # the thread has ended: only a datagram already on its way can still come
    assert fake.raw() in ([], [bytes.fromhex("0000000200000000")])


def test_start_errors(connect, fake_stmo):
    driver = stmo.StreamMotionDriver("127.220.255.1", 5)
    with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
        driver.start(0.1)

    driver, fake = connect(start=False, version=None)  # a controller that never answers the version
    with pytest.raises(TimeoutError, match="^Timeout$"):
        driver.start(0.0)
    assert fake.wait_packets(6)  # the request went out all the same
    with pytest.raises(TimeoutError):
        driver.start(0.2)
    assert not driver.is_started()


@pytest.mark.parametrize("protocol_version", [None, 1])
def test_a_start_where_nothing_listens_is_refused_at_once(fake_stmo, protocol_version):
    """The controller's host refuses the start packet (an ICMP port unreachable): start raises the
    refusal as soon as the I/O thread hears of it, not a time-out; once a controller listens there,
    the next start runs."""
    address = next_address()
    driver = stmo.StreamMotionDriver(address, 5, protocol_version=protocol_version)
    driver.connect()
    asked = time.monotonic()
    with pytest.raises(stmo.NetworkError.ConnectionRefusedError,
                       match=r"^I/O Error: Connection refused \(os error 111\)$") as refused:
        driver.start(30.0)
    assert time.monotonic() - asked < 15.0, "it did not wait for its time-out"
    assert isinstance(refused.value, OSError) and refused.value.errno == errno.ECONNREFUSED
    assert not driver.is_started() and driver.is_connected()
    fake = fake_stmo(address=address, classic=protocol_version == 1)
    driver.start(5.0)
    assert driver.is_started() and fake.packets(0)
    driver.disconnect()


def test_a_late_version_answer_is_dropped(connect, capfd):
    driver, fake = connect(start=False, autostream=False)
    with pytest.raises(TimeoutError):
        driver.start(0.0)  # the answer comes after this start gave up
    assert fake.wait_packets(6)  # answered at once
    sync(driver, fake)
    assert len(log_lines(capfd, STRAY_VERSION)) == 1
    # Not taken: the thread asks for command positions only once it holds a version. The
    # controller took the start, though: it is stopped at the give-up, and again for an answer
    # that came after it.
    assert fake.wait_packets(2)
    fake.quiet(0.2, ignore=())  # the second stop, if any
    assert fake.quiet(0.2, ignore=()) and fake.packets(4) == []
    assert fake.raw(2) in ([bytes.fromhex("0000000200000000")] * n for n in (1, 2))
    fake.set(version=None)  # the controller answers no more
    with pytest.raises(TimeoutError):
        driver.start(0.2)
    assert not driver.is_started()
    fake.set(version=3)
    driver.start(5.0)
    assert driver.is_started() and fake.wait_packets(4)


# A start that gave up (its version answer late, or lost while statuses come) leaves no stream
# behind: the controller gets the stop within a few cycles and no motion, also when commands wait
# in the queue from an earlier stream; the next start streams as usual.
@pytest.mark.parametrize("queued", [False, True], ids=["first-start", "queue-kept"])
@pytest.mark.parametrize("answer", ["late", "lost"])
def test_a_start_that_gave_up_leaves_the_controller_stopped(connect, answer, queued):
    driver, fake = connect(start=False, autostream=False, period=0.004)
    kept = None
    if queued:
        driver.start(5.0)
        kept = driver.command_motion([joint_command(5, 0, 0, 0, 0, 0)])  # no status: stays queued
        driver.stop()
        fake.wait_packets(2)
    fake.set(version=None, autostream=answer == "lost")
    start_at = len(fake.received)
    with pytest.raises(TimeoutError):
        driver.start(0.2)
    gave_up = time.monotonic()
    if answer == "late":
        assert fake.wait_packets(6, n=2 if queued else 1)
        fake.send_raw(version_bytes(3))  # the answer comes after start gave up, then the statuses
        fake.set(streaming=True)
    else:
        assert fake.wait_for(lambda: fake.statuses_sent), "the controller streams"
    assert fake.wait_for(lambda: 2 in after_codes(fake, start_at) and not fake.streaming, timeout=5.0), \
        "the controller is stopped"
    stop_at = next(t for t, d in fake.received[start_at:] if d[:4] == STOP[:4])
    assert sum(1 for t, _ in fake.statuses_sent if gave_up < t < stop_at) <= 3, "within a few cycles"
    assert fake.quiet(0.05, ignore=(2, 4))
    assert not {1, 5} & set(after_codes(fake, start_at)), "no motion for a start that gave up"
    assert not driver.is_started() or queued
    if kept is not None:
        assert not kept.is_set()
    # The next start: a new start packet, a new version answer, then commands.
    fake.set(version=3, autostream=True)
    restart_at = len(fake.received)
    driver.start(5.0)
    assert [d for _, d in fake.received[restart_at:restart_at + 2]] == [START, VERSION_REQUEST]
    driver.command_motion([joint_command(i / 10, 0, 0, 0, 0, 0) for i in range(1, 6)]).wait_timeout(5.0)
    if kept is not None:
        kept.wait_timeout(5.0)
    want = [5.0] * queued + [i / 10 for i in range(1, 6)]
    # Fillers holding the last setpoint may follow.
    assert [round(c["position"][0], 6) for c in fake.wait_commands(len(want))][:len(want)] == want


def after_codes(fake, index):
    """The packet codes of the datagrams the fake received from `index` on."""
    with fake._cond:
        return [struct.unpack_from(">I", d)[0] for _, d in fake.received[index:] if len(d) >= 4]


@pytest.mark.parametrize("stray", [0, 1])
def test_a_version_answer_mid_stream_changes_nothing(connect, capfd, stray):
    driver, fake = connect(period=0.004)  # version 3: joint commands in the double form
    handle = driver.command_motion([joint_command(i / 10, 0, 0, 0, 0, 0) for i in range(150)])
    fake.wait_commands(5)
    positions_asked = len(fake.packets(4))
    n = len(fake.commands())
    fake.send_raw(version_bytes(stray))
    # Statuses sent after the answer are answered only after it was handled.
    assert len(fake.wait_commands(n + 20)) >= n + 20
    assert {(c["code"], c["len"]) for c in fake.commands()} == {(5, 104)}, "the command form stays"
    assert len(fake.wait_packets(4, n=positions_asked + 2)) >= positions_asked + 2, "command positions still asked"
    handle.wait_timeout(10.0)
    assert len(log_lines(capfd, STRAY_VERSION)) == 1


# A start made while a batch streams and that takes its answer keeps every status answered from
# the queue before, while and after it waits: its answer at once or late.
@pytest.mark.parametrize("answer", ["at once", "after 50 ms"])
def test_a_start_on_a_running_stream_keeps_it_streaming(connect, answer):
    n = 250
    # A run is made again when the machine's load kept the thread from answering in time, or kept
    # the fake from streaming while start waited (such a run shows nothing).
    for _ in range(5):
        driver, fake = connect(period=0.004)
        handle = driver.command_motion([joint_command(i / 100, 0, 0, 0, 0, 0) for i in range(n)])
        assert len(fake.wait_commands(20)) >= 20
        fake.set(version_delay=0.05 if answer == "after 50 ms" else 0.0)
        began = time.monotonic()
        driver.start(5.0)
        returned = time.monotonic()
        assert driver.is_started()
        handle.wait_timeout(10.0)
        assert fake.raw(2) == [] and fake.streaming, "no stop"
        commands = fake.wait_commands(n)
        assert [c["position"][0] for c in commands[:n]] == [i / 100 for i in range(n)]
        answered = {c["seq"] for c in commands}
        statuses = list(fake.statuses_sent)
        during = [seq for t, seq in statuses if t >= began and seq <= commands[n - 1]["seq"]]
        missed = [seq for seq in during if seq not in answered]
        waited = [seq for t, seq in statuses if began <= t <= returned]
        driver.disconnect()
        if len(missed) <= 1 and (answer == "at once" or len(waited) >= 3):
            return
    pytest.fail(f"statuses left unanswered around the start: {missed}")


def stop_index(fake, begin):
    """The index of the first stop the fake received from `begin` on (None without one)."""
    with fake._cond:
        return next((i for i in range(begin, len(fake.received)) if fake.received[i][1][:4] == STOP[:4]), None)


def commands_after_stop(fake, begin):
    """Waits for a stop from `begin` on, and a little longer; returns the number of motion commands
    the fake received after it (None without a stop)."""
    if not fake.wait_for(lambda: stop_index(fake, begin) is not None):
        return None
    fake.quiet(0.1, ignore=(2, 4))
    return after_codes(fake, stop_index(fake, begin)).count(1) + after_codes(fake, stop_index(fake, begin)).count(5)


# A start on a running stream that gives up: every status is still answered while it waits, and
# then, however it ended, the controller has the stop and gets no further command.
def test_a_start_on_a_running_stream_that_gives_up_stops_it(connect):
    n = 250
    for _ in range(5):
        driver, fake = connect(period=0.004)
        handle = driver.command_motion([joint_command(i / 100, 0, 0, 0, 0, 0) for i in range(n)])
        assert len(fake.wait_commands(20)) >= 20
        fake.set(version=None)
        began, begin = time.monotonic(), len(fake.received)
        with pytest.raises(TimeoutError):
            driver.start(0.4)
        assert commands_after_stop(fake, begin) == 0, "no command after the give-up's stop"
        assert not fake.streaming and not handle.is_set()
        answered = {c["seq"] for c in fake.commands()}
        stop_at = fake.received[stop_index(fake, begin)][0]
        waited = [seq for t, seq in fake.statuses_sent if began <= t < stop_at - 0.01]
        missed = [seq for seq in waited if seq not in answered]
        driver.disconnect()
        # A run is made again when the machine's load kept the fake from streaming while start
        # waited (such a run shows nothing).
        if len(waited) >= 3:
            assert len(missed) <= 1, f"statuses left unanswered while start waited: {missed}"
            return
    pytest.fail("the fake sent too few statuses while start waited")


# The controller ends its stream by itself (its statuses stop, as after an alarm) and the program
# resumes at once, or retries: its controller restarts on the start packet, but the version answer
# is lost. Each start raises with the stop out and no command after it, until the next call.
@pytest.mark.parametrize("delay", [0.0, 0.03, 0.09])
def test_a_start_soon_after_the_controller_ended_the_stream(connect, delay):
    driver, fake = connect(period=0.004)
    driver.command_motion([joint_command(i / 10, 0, 0, 0, 0, 0) for i in range(5)]).wait_timeout(5.0)
    fake.set(streaming=False, version=None)
    time.sleep(delay)
    queue_unless_ended(driver, [joint_command(50 + i, 0, 0, 0, 0, 0) for i in range(200)])
    for attempt in range(4):
        begin = len(fake.received)
        with pytest.raises(TimeoutError):
            driver.start(0.3)
        # (A command that answered the last status may still be on its way before them.)
        assert [c for c in after_codes(fake, begin) if c in (0, 6)][:2] == [0, 6]
        assert commands_after_stop(fake, begin) == 0
        if attempt > 0:  # a stopped stream: no command at all for a start that gives up
            assert not {1, 5} & set(after_codes(fake, begin))
    # The restarted controller's statuses only ever get the stop.
    assert fake.quiet(0.1, ignore=(2, 4)) and not fake.streaming


# The controller ends a running stream by itself (its statuses stop, as after an alarm; the driver
# sent no stop), a batch is queued and a start made to resume, whose version answer is lost while
# the controller streams again on its start packet. That start finds no stream running: it answers
# no status, and its give-up gets the controller the stop.
def test_a_start_after_the_controller_ended_the_stream(connect):
    driver, fake = connect(period=0.004)
    driver.command_motion([joint_command(i / 10, 0, 0, 0, 0, 0) for i in range(5)]).wait_timeout(5.0)
    controller_ends_the_stream(driver, fake)
    fake.set(version=None)
    begin = len(fake.received)
    queued = queue_unless_ended(driver, [joint_command(50 + i, 0, 0, 0, 0, 0) for i in range(200)])
    with pytest.raises(TimeoutError):
        driver.start(0.4)
    assert fake.wait_for(lambda: 2 in after_codes(fake, begin) and not fake.streaming), "the controller is stopped"
    assert fake.quiet(0.05, ignore=(2, 4))
    codes = after_codes(fake, begin)
    assert codes[:2] == [0, 6] and not {1, 5} & set(codes), "no motion after the start call"
    assert queued is None or not queued.is_set()


# A program paused (Ctrl-Z, a debugger) while its stream runs; the controller streams on, then
# ends the stream. Resumed, the program queues a batch (refused once the I/O thread has seen that
# the statuses stopped) and starts; the version answer is lost. The statuses that waited in the
# socket are as old as their arrival: no command goes out, and the start's give-up stops the
# controller.
PAUSED = r"""
import sys, time
from velmora import JointFormat, JointTemplate, stmo

def cmd(j1):
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [j1, 0, 0, 0, 0, 0])

driver = stmo.StreamMotionDriver({address!r}, 5)
driver.connect()
driver.start(5.0)
driver.command_motion([cmd(i / 100) for i in range(50)])
print("streaming", flush=True)
last = time.monotonic()
deadline = last + 30
while time.monotonic() < deadline:  # until a pause of more than a second
    time.sleep(0.005)
    now = time.monotonic()
    if now - last > 1.0:
        break
    last = now
# The I/O thread may have found the stream ended (its statuses stopped) before this call.
try:
    driver.command_motion([cmd(50 + i) for i in range(200)])
except stmo.StreamEndedError as e:
    assert e.reason == "statuses stopped for 0.5 s", e.reason
try:
    driver.start(0.4)
    print("started", flush=True)
except TimeoutError:
    print("timed out", flush=True)
sys.stdin.read()
driver.disconnect()
"""


def test_a_start_after_a_pause_in_which_the_controller_ended_the_stream(fake_stmo):
    fake = fake_stmo(period=0.004)
    child = subprocess.Popen([sys.executable, "-c", PAUSED.format(address=fake.address)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def line(timeout):
        ready, _, _ = select.select([child.stdout], [], [], timeout)
        return child.stdout.readline().strip() if ready else None
    try:
        assert line(30) == "streaming"
        assert len(fake.wait_commands(20)) >= 20
        os.kill(child.pid, signal.SIGSTOP)
        time.sleep(0.3)  # statuses wait in the paused program's socket
        fake.set(streaming=False, version=None)
        time.sleep(1.7)
        resumed = len(fake.received)
        os.kill(child.pid, signal.SIGCONT)
        assert line(30) == "timed out"
        assert fake.wait_for(lambda: 0 in after_codes(fake, resumed))
        start_at = resumed + after_codes(fake, resumed).index(0)
        assert commands_after_stop(fake, start_at) == 0
        assert not {1, 5} & set(after_codes(fake, resumed)), "no command at all after the pause"
    finally:
        os.kill(child.pid, signal.SIGCONT)
        child.stdin.close()
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()


# Longer than any streaming bound (3 interpolation periods of at most 100 ms).
PAST_STREAMING_BOUND = 0.4


def queue_unless_ended(driver, commands):
    """The handle of `commands` queued on a stream whose controller stopped streaming, or None when
    the driver had already seen its statuses stop for 0.5 s (a slow host gets there first) and
    refused them: either way, none of them may go out."""
    try:
        return driver.command_motion(commands)
    except stmo.StreamEndedError as e:
        assert e.reason == "statuses stopped for 0.5 s", e.reason
        return None


def controller_ends_the_stream(driver, fake):
    """The controller stops streaming by itself; returns once its last status is older than any
    streaming bound."""
    fake.set(streaming=False)
    sync(driver, fake)  # the thread has read the last status
    time.sleep(PAST_STREAMING_BOUND)


class Walk:
    """A driver whose controller sends a status only when the test asks, walked through starts and
    stops. The controller reports version 0, so the thread sends no command-position requests
    and every datagram it sends comes from a step. Whether a start finds the controller streaming
    is the test's choice, not the machine's pace: "status" sends a status with a bound that keeps
    it recent for any later start, "ended" makes every status before a start too old."""

    VERSION = 0

    def __init__(self, connect):
        self.driver, self.fake = connect(start=False, autostream=False, version=self.VERSION)
        # The statuses come at the test's pace: their pauses do not end the stream.
        _velmora_core._internal.stmo_silence_bound(self.driver, 3600.0)
        self.seq = 0
        self.waiting = None  # a start waiting on another thread: (thread, its outcome)

    def queue(self):
        self.driver.command_motion([joint_command(k, 0, 0, 0, 0, 0) for k in range(1, 4)])

    def step(self, name):
        fake, driver = self.fake, self.driver
        if name == "start":
            driver.start(5.0)
            self.queue()
        elif name == "wait":  # a start that waits until "answer"
            fake.set(version=None)
            outcome = []

            def run():
                try:
                    driver.start(10.0)
                    outcome.append("started")
                except TimeoutError:
                    outcome.append("timed out")
            thread = threading.Thread(target=run)
            thread.start()
            self.waiting = (thread, outcome)
            assert fake.wait_packets(6, n=len(fake.raw(6)) + 1)
        elif name == "answer":
            self.end_wait()
            self.queue()
        elif name == "gives up":
            fake.set(version=None)
            stops = len(fake.raw(2))
            with pytest.raises(TimeoutError):
                driver.start(0.2)
            # Sent before the raise. The fake reads in order: once it has the stop, it has read
            # (and left unanswered) every version request before it, so answers come back only to
            # what the next steps send.
            assert fake.wait_packets(2, n=stops + 1)
            fake.set(version=self.VERSION)
        elif name == "stray":
            fake.send_raw(version_bytes(self.VERSION))
        elif name == "status":
            _velmora_core._internal.stmo_streaming_bound(driver, 3600.0)
            assert self.status_gets("command") == "command"
        elif name == "ended":
            _velmora_core._internal.stmo_streaming_bound(driver, 0.0)
        elif name == "stop":
            stops = len(fake.raw(2))
            driver.stop()
            assert fake.wait_packets(2, n=stops + 1)
        elif name == "stop fails":
            failures = driver.stats().send_failures
            fail_sends(driver, errno.ECONNREFUSED, 1)
            driver.stop()
            assert wait_until(lambda: driver.stats().send_failures > failures)
        elif name in ("dropped", "silent"):  # the controller ends the stream
            stops = len(fake.raw(2))
            if name == "dropped":  # a status without the ready bit
                self.seq += 1
                fake.send_status(self.seq, status=0x00)
            else:  # its statuses stop
                _velmora_core._internal.stmo_silence_bound(driver, 0.05)
            assert wait_until(lambda: not driver.is_started())
            if not self.waiting:  # the stream ran on its own: once it ended, it gets the stop
                assert fake.wait_packets(2, n=stops + 1)
            if name == "silent":
                _velmora_core._internal.stmo_silence_bound(driver, 3600.0)

    def end_wait(self):
        if self.waiting:
            thread, outcome = self.waiting
            self.fake.set(version=self.VERSION)
            self.fake.send_raw(version_bytes(self.VERSION))
            thread.join(15.0)
            assert outcome == ["started"]
            self.waiting = None

    def status_gets(self, expect):
        """Sends a status; what it got: "command" (one with its number), "stop" or "nothing"."""
        self.seq += 1
        seq, stops = self.seq, len(self.fake.raw(2))
        self.fake.send_status(seq)

        def answer():
            if any(c["seq"] == seq for c in self.fake.commands()):
                return "command"
            return "stop" if len(self.fake.raw(2)) > stops else None
        return self.fake.wait_for(answer, timeout=0.3 if expect == "nothing" else 5.0) or "nothing"

    def end_sends_stop(self):
        stops = len(self.fake.raw(2))
        _velmora_core._internal.stmo_end_io_thread(self.driver)
        self.fake.wait_for(lambda: len(self.fake.raw(2)) > stops, timeout=1.0)
        return len(self.fake.raw(2)) > stops


# Each row: steps that walk the driver through a transition, the packets its last step sends
# (command-position requests aside), what a status gets afterwards (None: not asked) and whether
# the I/O thread's end then sends a stop (None: not asked while a start waits).
WALK = [
    pytest.param([], [], None, False, id="idle"),
    pytest.param(["stop"], [2], "nothing", False, id="idle-stop"),
    pytest.param(["stop", "stray"], [], "nothing", False, id="idle-stray-answer"),
    pytest.param(["wait"], [0, 6], "nothing", None, id="idle-start-starting"),
    pytest.param(["wait", "answer"], [], "command", True, id="starting-taken-streaming"),
    pytest.param(["gives up"], [0, 6, 2], "stop", False, id="starting-gave-up-stopped"),
    pytest.param(["gives up", "stray"], [2], "stop", False, id="gave-up-stray-answer-stopped"),
    pytest.param(["start", "status", "wait"], [0, 6], "command", None, id="streaming-start-restarting"),
    pytest.param(["start", "status", "wait", "answer"], [], "command", True, id="restarting-taken-streaming"),
    pytest.param(["start", "status", "gives up"], [0, 6, 2], "stop", False, id="restarting-gave-up-stopped"),
    pytest.param(["start", "wait"], [0, 6], "nothing", None, id="streaming-no-status-start-starting"),
    pytest.param(["start", "status", "ended", "wait"], [0, 6], "nothing", None, id="streaming-ended-start-starting"),
    pytest.param(["start", "status", "ended", "gives up"], [0, 6, 2], "stop", False,
                 id="streaming-ended-start-gave-up-stopped"),
    pytest.param(["start", "status", "ended", "wait", "answer"], [], "command", True,
                 id="streaming-ended-start-taken-streaming"),
    pytest.param(["start", "status", "stop", "wait"], [0, 6], "nothing", None, id="stopped-start-while-streaming"),
    pytest.param(["start", "stray"], [], "command", True, id="streaming-stray-answer"),
    pytest.param(["start", "stop"], [2], "stop", False, id="streaming-stop-stopped"),
    pytest.param(["start", "stop fails"], [], "stop", False, id="streaming-stop-failed-stopping-status"),
    pytest.param(["start", "stop fails"], [], None, True, id="streaming-stop-failed-stopping-end"),
    pytest.param(["start", "stop fails", "stray"], [2], "stop", False, id="stopping-stray-answer-stopped"),
    pytest.param(["start", "stop", "stray"], [2], "stop", False, id="stopped-stray-answer"),
    pytest.param(["start", "stop", "wait"], [0, 6], "nothing", None, id="stopped-start-starting"),
    pytest.param(["start", "stop", "wait", "answer"], [], "command", True, id="starting-taken-queue-resumes"),
    pytest.param(["start", "stop", "gives up"], [0, 6, 2], "stop", False, id="stopped-start-gave-up-stopped"),
    # The controller ends the stream that runs: it gets the stop, and so does every status after it,
    # the program's stop and a stray answer changing nothing, until a start takes its answer. Ended
    # while a start waits on it, that start waits on: no stop.
    pytest.param(["start", "status", "dropped"], [2], "stop", True, id="streaming-ready-dropped-ended"),
    pytest.param(["start", "status", "silent"], [2], "stop", True, id="streaming-statuses-stopped-ended"),
    pytest.param(["start", "status", "dropped", "stop"], [2], "stop", True, id="ended-stop-ended"),
    pytest.param(["start", "status", "dropped", "stray"], [], "stop", True, id="ended-stray-answer-ended"),
    pytest.param(["start", "status", "dropped", "wait"], [0, 6], "nothing", None, id="ended-start-starting"),
    pytest.param(["start", "status", "dropped", "wait", "answer"], [], "command", True,
                 id="ended-start-taken-streaming"),
    pytest.param(["start", "status", "dropped", "gives up"], [0, 6, 2], "stop", False, id="ended-start-gave-up-stopped"),
    pytest.param(["start", "status", "wait", "dropped"], [], "nothing", None, id="restarting-ready-dropped-starting"),
    pytest.param(["start", "status", "wait", "dropped", "answer"], [], "command", True,
                 id="restarting-ended-taken-streaming"),
]


@pytest.mark.parametrize("steps, sends, status, end", WALK)
def test_start_and_stop_transitions(connect, steps, sends, status, end):
    walk = Walk(connect)
    try:
        for name in steps[:-1]:
            walk.step(name)
        begin = len(walk.fake.received)
        if steps:
            walk.step(steps[-1])

        def sent():
            return [code for code in after_codes(walk.fake, begin) if code != 4]
        walk.fake.wait_for(lambda: len(sent()) >= len(sends))
        assert walk.fake.quiet(0.05) and sent() == sends
        if status is not None:
            assert walk.status_gets(status) == status
        if end is not None:
            assert walk.end_sends_stop() == end
    finally:
        walk.end_wait()


# --- controllers that speak only version 1 ---------------------------------------------------------

START_V1 = bytes.fromhex("0000000000000001")
STOP_V1 = bytes.fromhex("0000000200000001")
POSITION_REQUEST_V1 = bytes.fromhex("0000000400000001")


def test_a_version_1_controller_refuses_the_default_start(connect):
    driver, fake = connect(start=False, classic=True)
    with pytest.raises(TimeoutError):
        driver.start(0.3)
    # The start and the version request; the give-up's stop (version 0) is refused too.
    assert wait_until(lambda: len(fake.alarms) >= 2), fake.alarms
    assert fake.alarms[:2] == ["MOTN-607 ST: Protocol version mismatch PC 3, Rob 1"] * 2
    assert fake.statuses_sent == [] and not driver.is_started()


def test_classic_start_command_and_stop(connect):
    # Start returns on the first status; a pace that keeps status 1 among the newest kept for a while.
    driver, fake = connect(classic=True, protocol_version=1, period=0.05)
    assert fake.raw()[0] == START_V1
    first = wait_until(driver.pull_states)
    assert first and first[0].seq == 1, "the status that answered the start is kept"

    driver.command_motion([joint_command(1, 2, 3, 4, 5, 6)]).wait_timeout(5.0)
    seq = fake.wait_commands(1)[0]["seq"]
    assert fake.raw(1)[0] == COMMAND_SINGLE.pack(1, 1, seq, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x0000,
                                                 1, 2, 3, 4, 5, 6, 0, 0, 0)
    time.sleep(0.3)  # the default form would have asked for the command position twice by now
    assert fake.raw(4) == []
    assert driver.wait_for_command_position(5.0) is not None
    assert fake.raw(4) == [POSITION_REQUEST_V1], "asked for once, by the call"
    driver.fetch_movement_limits()
    assert fake.raw(3)[0] == struct.pack(">IIII", 3, 1, 1, 0)

    driver.stop()
    assert fake.wait_stopped() and set(fake.raw(2)) == {STOP_V1}
    driver.disconnect()
    # A stop sent again (a status crossed the first) may still be on its way; then nothing more.
    assert wait_until(lambda: fake.quiet(0.05, ignore=()))
    headers = {struct.unpack_from(">II", d) for d in fake.raw()}
    assert {code for code, _ in headers} <= {0, 1, 2, 3, 4} and {v for _, v in headers} == {1}
    assert {len(d) for d in fake.raw(1)} == {64} and fake.alarms == []


# A classic controller answers the start with its statuses; a version answer is no answer.
@pytest.mark.parametrize("answer, started", [(status_bytes(1, 0x00, version=1), True), (version_bytes(1), False)],
                         ids=["status", "version"])
def test_a_classic_start_ends_with_a_status(connect, answer, started):
    driver, fake = connect(start=False, classic=True, autostream=False, protocol_version=1)
    sender = threading.Thread(target=lambda: fake.wait_for(lambda: fake.peer) and fake.send_raw(answer))
    sender.start()
    try:
        if started:
            driver.start(5.0)
        else:
            with pytest.raises(TimeoutError):
                driver.start(0.3)
    finally:
        sender.join(10)
    assert not sender.is_alive()
    assert driver.is_started() == started
    if not started:
        assert fake.wait_packets(2) and fake.raw(2) == [STOP_V1]
    assert fake.raw(6) == [] and fake.alarms == []


@pytest.mark.parametrize("value", [0, 2, -1, 2**64, "1", 1.0, True])
def test_protocol_version_is_none_or_1(value):
    with pytest.raises(ValueError, match=r"^protocol_version must be None or 1, not "):
        stmo.StreamMotionDriver("127.0.0.1", 5, protocol_version=value)
    with pytest.raises(TypeError):
        stmo.StreamMotionDriver("127.0.0.1", 5, False, 1)  # a keyword argument only


@pytest.mark.parametrize("value", [-1.0, -0.001, math.nan, math.inf, 1e300])
def test_invalid_timeouts_raise_before_sending(connect, value):
    driver, fake = connect(start=False)
    with pytest.raises(ValueError):
        driver.start(value)
    assert fake.quiet(0.05) and fake.raw() == []
    driver.start(5.0)
    n = len(fake.raw())
    with pytest.raises(ValueError):
        driver.wait_for_command_position(value)
    with driver.control_loop() as loop:
        with pytest.raises(ValueError):
            loop.wait_for_status(value)
    assert len(fake.raw(0)) + len(fake.raw(6)) == 2 and n >= 2


def test_second_connect_is_a_no_op_and_reconnect_after_disconnect(connect):
    driver, fake = connect()
    peer = fake.peer
    driver.connect()
    assert driver.is_started(), "a second connect keeps the connection"
    driver.disconnect()
    driver.connect()
    assert driver.is_connected() and not driver.is_started()
    driver.start(5.0)
    assert fake.peer == peer or fake.peer[1] >= 57000


def test_local_port_skips_busy_ports(connect):
    busy = []
    for port in range(57000, 57003):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            s.close()
            continue
        busy.append(s)
    try:
        driver, fake = connect()
        port = fake.peer[1]
        assert 57000 <= port < 60000 and port not in [s.getsockname()[1] for s in busy]
    finally:
        for s in busy:
            s.close()


def test_ipv6_controller(connect, fake_stmo):
    try:
        fake = fake_stmo(address="::1")
    except RuntimeError:
        pytest.skip("no IPv6 loopback")
    driver, _ = connect(fake=fake)
    assert driver.get_remote_addr() == "::1"
    handle = driver.command_motion([joint_command(1, 2, 3, 4, 5, 6)])
    handle.wait_timeout(5.0)
    assert fake.wait_commands(1)[0]["position"][:6] == (1, 2, 3, 4, 5, 6)


def test_constructor_and_addresses():
    assert stmo.StreamMotionDriver(ipaddress.ip_address("::1"), 0).get_remote_addr() == "::1"
    assert stmo.StreamMotionDriver("0:0::1", 255).get_remote_addr() == "::1"
    with pytest.raises(ValueError, match="invalid IP address syntax"):
        stmo.StreamMotionDriver("localhost", 5)
    with pytest.raises(OverflowError):
        stmo.StreamMotionDriver("127.0.0.1", 256)
    with pytest.raises(TypeError):
        stmo.StreamMotionDriver("127.0.0.1", 5).connect("not a config")
    d = stmo.StreamMotionDriver("127.0.0.1", 5)
    assert not d.is_connected() and not d.is_started() and not d.has_connection_errored()
    assert str(d.stats()).endswith("buffer_depth: 0, cycle_us: 0)")
    d.disconnect()  # never connected: nothing happens
    d.stop()


def test_connect_failure_leaves_the_driver_unchanged():
    before = runner_threads()
    driver = stmo.StreamMotionDriver("127.255.255.255", 5)  # a broadcast address: connect is refused
    with pytest.raises(OSError, match=r"^I/O Error: Permission denied \(os error 13\)$"):
        driver.connect()
    assert not driver.is_connected() and not driver.has_connection_errored()
    assert runner_threads() == before
    with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
        driver.start(0.1)


def test_thread_config_is_accepted(connect, fake_stmo):
    fake = fake_stmo()
    driver = stmo.StreamMotionDriver(fake.address, 5)
    driver.connect(ThreadConfig())
    try:
        assert driver.is_connected()
    finally:
        driver.disconnect()


# --- motion commands -------------------------------------------------------------------------------


def expected_command(version, seq, position, joint_format=1, last=0):
    if version > 1 and joint_format:
        return COMMAND_DOUBLE.pack(5, version, seq, last, 0, 0, 0, 1, 0, 0, 0, 0, 0xFFFF, 0x3333, 0x3333, *position)
    return COMMAND_SINGLE.pack(1, version, seq, last, 0, 0, 0, joint_format, 0, 0, 0, 0, 0xFFFF, *position)


@pytest.mark.parametrize("version", [1, 3])
def test_batch_goes_out_one_per_status_in_order(connect, version):
    driver, fake = connect(version=version, autostream=False)
    batch = [joint_command(i, 0.1, 0, 0, -90, 0) for i in range(3)]
    handle = driver.command_motion(tuple(batch))
    assert not handle.is_set() and str(handle) == "StmoHandle(fulfilled=false)"
    for seq in (7, 8):
        fake.send_status(seq)
        assert fake.wait_command_seq(seq)
    assert not handle.is_set(), "set only once the last command went out"
    fake.send_status(9)
    handle.wait_timeout(5.0)
    fake.wait_commands(3)
    got = fake.raw(5 if version > 1 else 1)
    want = [expected_command(version, 7 + i, (float(i), 0.1, 0.0, 0.0, -90.0, 0.0, 0.0, 0.0, 0.0)) for i in range(3)]
    assert got == want
    assert str(handle) == "StmoHandle(fulfilled=true)" and abs(handle.timestamp() - time.time()) < 60


def test_empty_batch_is_done_at_once(connect):
    driver, fake = connect(autostream=False)
    handle = driver.command_motion([])
    assert handle.is_set() and handle.get() is None
    assert fake.quiet(0.05) and fake.commands() == []


def test_motion_argument_errors(connect):
    driver, fake = connect(autostream=False)
    for bad in ("abc", 3, [joint_command(0, 0, 0, 0, 0, 0), "x"], {1, 2}):
        with pytest.raises(TypeError) as e:
            driver.command_motion(bad)
        assert "motions" in "".join(getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError):
        driver.command_motion_single(None)


class LengthLiar:
    """A sequence whose len() reports `length` items but that holds `items`."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("length", [10**9, 2**62])
def test_a_reported_length_is_only_a_hint(connect, length):
    driver, fake = connect(autostream=False)
    handle = driver.command_motion(LengthLiar([joint_command(7, 0, 0, 0, 0, 0)], length))
    fake.send_status(1)
    handle.wait_timeout(5.0)
    assert [c["position"][0] for c in fake.wait_commands(1)] == [7]


# (controller version, the refused command, the text naming the value)
UNSENDABLE = [
    (3, lambda: joint_command(0, 0, math.nan, 0, 0, 0), "J3 = nan"),
    (3, lambda: joint_command(0, 0, 0, 0, 0, -math.inf), "J6 = -inf"),
    (3, lambda: joint_command(0, 1e300, 0, 0, 0, 0), "J2 = 1e+300"),
    (3, lambda: joint_command(0, 0, 0, 3.5e38, 0, 0), "J4 = 3.5e+38"),
    (1, lambda: joint_command(math.inf, 0, 0, 0, 0, 0), "J1 = inf"),
    (1, lambda: joint_command(0, 0, 0, 0, -3.5e38, 0), "J5 = -3.5e+38"),
    (3, lambda: stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucRad, SIX, [1e308, 0, 0, 0, 0, 0]),
     "J1 = inf"),
    (3, lambda: pose_command(math.nan, math.inf, 1e300, 0, 0, 0), "x = nan"),
    (3, lambda: pose_command(0, 0, 0, 0, 0, 0, 0, 0, -1e39), "e3 = -inf"),
]


@pytest.mark.parametrize("call", ["command_motion", "command_motion_single", "send_command"])
@pytest.mark.parametrize("version, make, value", UNSENDABLE, ids=[f"v{v}-{t}" for v, _, t in UNSENDABLE])
def test_unsendable_positions_are_refused(connect, call, version, make, value):
    driver, fake = connect(autostream=False, version=version)
    good = joint_command(1, 2, 3, 4, 5, 6)
    bad = make()
    assert "MotionCommandPacketDouble" in str(bad), "a packet may hold such values"
    with driver.control_loop() as loop:
        hand_over = {"command_motion": lambda p: driver.command_motion([good, p]),
                     "command_motion_single": driver.command_motion_single,
                     "send_command": loop.send_command}[call]
        with pytest.raises(ValueError) as e:
            hand_over(bad)
        where = "motions[1]" if call == "command_motion" else "motion"
        assert str(e.value) == (f"{where}: {value} is not a position the controller can take "
                                "(finite, within the single-precision range)")
        assert e.value.__notes__ == [f"while processing '{where[:6]}s'" if call == "command_motion"
                                     else "while processing 'motion'"]
        hand_over(good)
        fake.send_status(1)
        assert fake.wait_command_seq(1)
    fake.send_status(2)  # the batch's second command, or a filler holding the first
    assert fake.wait_command_seq(2) and fake.quiet(0.05)
    commands = fake.commands()
    assert [c["seq"] for c in commands] == [1, 2], "nothing of the refused call was queued"
    assert all(c["position"][:6] == (1, 2, 3, 4, 5, 6) for c in commands)
    assert {c["code"] for c in commands} == {5 if version > 1 else 1}


def test_commands_need_connect_and_start(connect, fake_stmo):
    cmd = joint_command(0, 0, 0, 0, 0, 0)
    d = stmo.StreamMotionDriver("127.220.255.1", 5)
    for call in (lambda: d.command_motion([cmd]), lambda: d.command_motion_single(cmd),
                 lambda: d.fetch_movement_limits()):
        with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
            call()
    driver, fake = connect(start=False)
    for call in (lambda: driver.command_motion([cmd]), lambda: driver.command_motion_single(cmd),
                 lambda: driver.fetch_movement_limits()):
        with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
            call()


@pytest.mark.parametrize("form", ["joint", "pose"])
def test_fillers_hold_the_last_command_in_its_own_form(connect, form):
    driver, fake = connect(autostream=False)
    cmd = joint_command(10, 20, 30, 40, 50, 60) if form == "joint" else pose_command(100, 0, 5, 180, 0, 0)
    driver.command_motion_single(cmd)
    fake.send_status(1)
    first = fake.wait_command_seq(1)
    fillers = []
    for seq in (2, 3):
        fake.send_status(seq, status=0x03)
        fillers.append(fake.wait_command_seq(seq))
    for f in fillers:
        assert f is not None
        assert f["joint_format"] == first["joint_format"] == (1 if form == "joint" else 0)
        assert f["position"] == first["position"] and f["last"] == 0
        assert f["read_io"] == (0, 0, 0)
    # Without the command-received bit no filler goes out.
    fake.send_status(4, status=0x01)
    assert fake.quiet(0.1) and fake.wait_command_seq(4, timeout=0) is None


def test_send_last_command_marks_the_filler(connect):
    driver, fake = connect(autostream=False, send_last_command=True)
    driver.command_motion_single(joint_command(1, 1, 1, 1, 1, 1))
    fake.send_status(1)
    fake.wait_command_seq(1)
    fake.send_status(2)
    assert fake.wait_command_seq(2)["last"] == 1


def test_refill_after_a_gap(connect):
    driver, fake = connect(autostream=False, size=5)
    driver.command_motion([joint_command(i, 0, 0, 0, 0, 0) for i in range(6)])
    fake.send_status(1)
    assert fake.wait_command_seq(1)
    fake.send_status(4)  # 2 and 3 were lost
    fake.wait_commands(4)
    assert [c["seq"] for c in fake.commands()] == [1, 2, 3, 4]
    assert [c["position"][0] for c in fake.commands()] == [0, 1, 2, 3]
    s = driver.stats()
    assert (s.lost_statuses, s.missed_status_cycles, s.catchup_commands) == (2, 2, 2)
    assert wait_until(lambda: driver.stats().buffer_depth == 4)  # the gauge follows the pass
    # A gap beyond buffer_size_before_drain gets no burst: one command with the status' number.
    fake.send_status(20)
    fake.wait_commands(5)
    assert [c["seq"] for c in fake.commands()][4:] == [20]


def test_stale_statuses_and_resync(connect):
    driver, fake = connect(autostream=False)
    driver.command_motion([joint_command(i, 0, 0, 0, 0, 0) for i in range(5)])
    fake.send_status(10)
    assert fake.wait_command_seq(10)
    for k in range(1, 4):
        fake.send_status(10)
        assert wait_until(lambda: driver.stats().stale_statuses == k)
    fake.send_status(9)  # older: stale too, and the 4th in a row resyncs
    fake.wait_commands(2)
    assert [c["seq"] for c in fake.commands()] == [10, 9]
    assert driver.stats().stale_statuses == 3
    fake.send_status(10)
    fake.wait_commands(3)
    assert [c["seq"] for c in fake.commands()] == [10, 9, 10]


def test_not_ready_status_takes_nothing(connect):
    driver, fake = connect(autostream=False)
    driver.command_motion_single(joint_command(5, 0, 0, 0, 0, 0))
    fake.send_status(1, status=0x00)
    assert fake.quiet(0.1) and fake.commands() == []
    fake.send_status(2)
    assert fake.wait_command_seq(2)["position"][0] == 5


def test_stop_keeps_queued_commands_until_a_new_start(connect):
    driver, fake = connect(autostream=False)
    handle = driver.command_motion([joint_command(1, 0, 0, 0, 0, 0)])
    driver.stop()
    fake.wait_packets(2)
    fake.send_status(3)  # after the stop: answered with the stop again, not with the command
    fake.wait_packets(2, n=2)
    sync(driver, fake)
    assert fake.raw(2) == [STOP, STOP] and fake.commands() == [] and not handle.is_set()
    assert [s.seq for s in driver.pull_states()] == [3], "stored as usual"
    driver.start(5.0)  # a new start resumes the queue
    fake.send_status(4)
    handle.wait_timeout(5.0)
    assert fake.wait_commands(1)[0]["seq"] == 4


def test_a_lost_stop_is_sent_again(connect):
    driver, fake = connect(period=0.004)
    fake.set(stop_drops=1)  # the first stop datagram is lost: the controller streams on
    handle = driver.command_motion([joint_command(i / 10, 0, 0, 0, 0, 0) for i in range(500)])
    fake.wait_commands(5)
    driver.stop()
    assert len(fake.wait_packets(2, n=2)) >= 2, "the next status is answered with the stop again"
    assert wait_until(lambda: fake.quiet(0.05))  # the second stop ended the stream
    assert set(after_first_stop(fake.raw())) <= {2, 4}, "no setpoint after the stop"
    assert not handle.is_set()


# The stop message and a status reach the thread together (both wait while a send is held): the
# status is answered with the stop again, not with the next command of the batch. A run shows this
# only when the held send outlasted the ending's message (it lands as status 1's answer); when the
# machine's load let its window run out first, the run is made again.
@pytest.mark.parametrize("ending", ["stop", "disconnect", "drop"])
def test_a_status_behind_the_stop_gets_the_stop(fake_stmo, ending):
    for _ in range(5):
        fake = fake_stmo(autostream=False, version=0)
        driver = stmo.StreamMotionDriver(fake.address, 5)
        driver.connect()
        driver.start(5.0)
        driver.command_motion([joint_command(i, 0, 0, 0, 0, 0) for i in range(5)])
        enter_retry(driver, fake)
        if ending == "stop":
            driver.stop()
            release_sends(driver)
            kept_pace = driver.stats().send_failures == 0
        else:
            if ending == "disconnect":
                driver.disconnect()  # its stop of the thread ends the hold, after its stop message
            else:
                del driver
            # After the start and version packets: status 1's command, if its held send landed.
            assert fake.wait_for(lambda: len(fake.received) > 2), "nothing was sent after the hold"
            kept_pace = fake.packets()[2].get("seq") == 1
        if kept_pace:
            assert len(fake.wait_packets(2, n=2)) >= 2, "status 2 is answered with the stop again"
            assert wait_until(lambda: fake.quiet(0.05))
            assert [(c["seq"], c["position"][0]) for c in fake.commands()] == [(1, 0)]
            assert after_first_stop(fake.raw()) == [2], "status 2 is answered with the stop again"
            return
        if ending == "stop":
            driver.disconnect()
    pytest.fail("the held send ran out of its window in every run")


# Streams ended while a batch streams: from the first stop on, the controller gets nothing but
# stops (and command-position requests).
@pytest.mark.parametrize("ending", ["stop", "disconnect", "drop"])
def test_nothing_moves_after_the_stop(fake_stmo, ending):
    fake = fake_stmo(period=0.002)
    for _ in range(25):
        begin = len(fake.raw())
        driver = stmo.StreamMotionDriver(fake.address, 5)
        driver.connect()
        driver.start(5.0)
        driver.command_motion([joint_command(i / 10, 0, 0, 0, 0, 0) for i in range(1000)])
        assert fake.wait_for(lambda: sum(1 for _, d in fake.received[begin:] if d[3] in (1, 5)) >= 3)
        if ending == "stop":
            driver.stop()
        elif ending == "disconnect":
            driver.disconnect()
        else:
            del driver
        assert fake.wait_for(lambda: any(d[3] == 2 for _, d in fake.received[begin:]))
        assert wait_until(lambda: fake.quiet(0.02))
        if ending == "stop":
            stops = len(fake.raw(2))
            driver.disconnect()
            assert fake.wait_packets(2, n=stops + 1), "its stop lands in this round"
            assert wait_until(lambda: fake.quiet(0.02))
        # From this round's first command on: a stop of the round before that came late to the
        # fake (a status on its way answered with the stop again) precedes it.
        datagrams = fake.raw()[begin:]
        first = next(i for i, d in enumerate(datagrams) if d[3] in (1, 5))
        rest = after_first_stop(datagrams[first:])
        assert rest is not None and set(rest) <= {2, 4}, rest


def test_streamed_batch_against_the_live_stream(connect):
    driver, fake = connect(period=0.002, drain_after=5)
    n = 200
    handle = driver.command_motion([joint_command(i / 10, 0, 0, 0, 0, 0) for i in range(n)])
    handle.wait_timeout(20.0)
    commands = fake.wait_commands(n)
    positions = [c["position"][0] for c in commands[:n]]
    assert positions == sorted(positions), "sent in the caller's order"
    seqs = [c["seq"] for c in commands]
    assert len(set(seqs)) == len(seqs), "no sequence number answered twice"
    stats = driver.stats()
    assert stats.cycle_us > 0 and stats.send_failures == 0


HELD_TABLE = [7000.0 + i for i in range(20)]


# A caller of the driver holds one of the channels it shares with the I/O thread for far longer
# than a cycle, as one kept off the processor in the middle of a call would: the thread goes on
# answering the statuses from its queue all the while, and what came for the driver meanwhile goes
# through once the lock is free, in order.
@pytest.mark.parametrize("channel", ["messages", "statuses", "positions", "replies"])
def test_statuses_are_answered_while_a_caller_holds_a_channel(connect, channel):
    n = 500
    for _ in range(3):
        driver, fake = connect()
        fake.set(answer_positions=False)  # the driver's rings keep only the newest
        handle = driver.command_motion([joint_command(i / 100, 0, 0, 0, 0, 0) for i in range(n)])
        assert len(fake.wait_commands(5)) >= 5, "the batch is in the thread's queue"
        held = []
        holder = threading.Thread(
            target=lambda: held.append(_velmora_core._internal.stmo_hold_channel(driver, channel, 2.0)))
        holder.start()
        time.sleep(0.3)
        # Something for each channel to the driver comes while the lock is held.
        extra_at = time.monotonic()
        fake.send_raw(command_position_bytes(timestamp=0xBEEF))
        fake.send_raw(threshold_bytes(1, 0, 2000, 8, HELD_TABLE, HELD_TABLE))
        holder.join(10.0)
        locked, released = held[0]
        with fake._cond:
            commands = [(t, decode(d)) for t, d in fake.received]
            statuses = list(fake.statuses_sent)
        # Statuses sent well after the lock was taken and the extra datagrams were read (the old
        # thread slept on the lock from there on), answered before it was let go.
        begin = max(locked, extra_at) + 0.2
        during = [seq for t, seq in statuses if begin <= t <= released - 0.1]
        answered = {p["seq"] for t, p in commands if t < released and p["code"] in (1, 5)}
        missed = [seq for seq in during if seq not in answered]

        handle.wait_timeout(20.0)
        sent = fake.wait_commands(n)
        assert [c["position"][0] for c in sent[:n]] == [i / 100 for i in range(n)], "no command lost nor repeated"
        marker = 0xC0FFEE
        fake.send_raw(command_position_bytes(timestamp=marker))
        stamps = []
        while marker not in stamps and len(stamps) < 200:
            p = driver.wait_for_command_position(5.0)
            assert p is not None, "command positions reach the driver"
            stamps.append(p.timestamp)
        assert 0xBEEF in stamps[:stamps.index(marker)], "the position that came meanwhile went through first"
        seqs = [s.seq for s in driver.pull_states()]
        assert seqs and seqs == sorted(seqs)
        # The fake never answers for axis 1's velocity: the table that came meanwhile is the one.
        fake.set(threshold_drops={(1, 0): math.inf})
        limits = driver.fetch_movement_limits()
        assert list(limits.joints[0].velocity.no_payload) == HELD_TABLE, "the answer that came meanwhile went through"
        driver.disconnect()
        # A run is made again when the machine's load kept the fake from streaming during the hold.
        if len(during) >= 20:
            assert len(missed) <= len(during) // 2, f"{len(missed)} of {len(during)} statuses unanswered while held"
            return
    pytest.fail("the fake sent too few statuses while the lock was held")


def runner_tid():
    tids = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == "fanuc-stmo-runn":
                    tids.append(tid)
        except OSError:  # a thread that ended meanwhile
            pass
    assert len(tids) == 1, tids
    return tids[0]


# While a caller holds a channel with something for the driver waiting, the I/O thread looks again
# about once a millisecond and sleeps in between, at normal and at real-time priority: it neither
# burns a processor nor keeps the caller that holds the lock from running. Each status that came
# meanwhile reaches a caller that pulls after the hold.
@pytest.mark.parametrize("priority", [0, 50])
@pytest.mark.parametrize("channel", ["statuses", "positions", "replies"])
def test_the_io_thread_sleeps_while_a_caller_holds_a_channel(fake_stmo, channel, priority):
    if not os.path.exists(f"/proc/self/task/{threading.get_native_id()}/schedstat"):
        pytest.skip("this kernel keeps no processor time per thread (/proc/self/task/<tid>/schedstat)")
    for _ in range(3):
        fake = fake_stmo(period=0.008)
        driver = stmo.StreamMotionDriver(fake.address, 5)
        driver.connect(ThreadConfig(priority=priority))  # normal scheduling where the system refuses
        try:
            driver.start(5.0)
            tid = runner_tid()
            assert wait_until(lambda: len(driver.pull_states()) > 0)
            hold = 0.3  # about 37 statuses: fewer than the 50 the driver keeps
            held = []
            holder = threading.Thread(
                target=lambda: held.append(_velmora_core._internal.stmo_hold_channel(driver, channel, hold)))
            cpu_at = thread_cpu_ns(tid)
            holder.start()
            time.sleep(0.02)
            if channel == "positions":
                fake.send_raw(command_position_bytes(timestamp=0xBEEF))
            elif channel == "replies":
                fake.send_raw(threshold_bytes(1, 0, *default_threshold_table(1, 0)))
            holder.join(10.0)
            cpu = (thread_cpu_ns(tid) - cpu_at) / 1e9
            locked, released = held[0]
            # A spinning thread takes the better part of a processor for the whole hold.
            span = released - locked
            assert cpu < 0.25 * span, f"{cpu:.3f} s of processor time in a hold of {span:.3f} s"
            with fake._cond:
                during = [seq for t, seq in fake.statuses_sent if locked <= t <= released]
            # A run is made again when the machine's load kept the fake from streaming during the hold.
            if not during:
                continue
            pulled = []
            assert wait_until(lambda: pulled.extend(s.seq for s in driver.pull_states()) or during[-1] in pulled)
            assert set(during) <= set(pulled) and pulled == list(range(pulled[0], pulled[-1] + 1)), \
                "every status reaches the caller"
            return
        finally:
            driver.disconnect()
    pytest.fail("the fake sent no status while the lock was held")


# A duplicate, swapped or delayed status may land in one read with a newer one, where only the
# newest is looked at: no counter is sure to move for them (the stale count has its own test
# above), but nothing may be answered twice or out of order.
@pytest.mark.parametrize("action, counter", [("drop", "lost_statuses"), ("dup", None), ("swap", None),
                                             (("delay", 0.05), None)])
def test_disturbed_stream(connect, action, counter):
    driver, fake = connect(period=0.005)
    fake.set(plan={30: action})
    handle = driver.command_motion([joint_command(i / 10, 0, 0, 0, 0, 0) for i in range(60)])
    handle.wait_timeout(20.0)
    if counter:
        assert wait_until(lambda: getattr(driver.stats(), counter) >= 1)
    seqs = [c["seq"] for c in fake.wait_commands(60)]
    assert len(set(seqs)) == len(seqs), "no sequence number answered twice"
    assert [c["position"][0] for c in fake.commands()[:60]] == [i / 10 for i in range(60)]


END_OF_PROGRAM = r"""
import sys, time
from velmora import JointFormat, JointTemplate, stmo
driver = stmo.StreamMotionDriver({address!r}, 5)
driver.connect()
driver.start(5.0)
driver.command_motion([stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX,
                                                                [i / 10, 0, 0, 0, 0, 0]) for i in range(2000)])
driver.pull_states()  # count only the statuses that came with the batch queued
seen, deadline = 0, time.monotonic() + 20.0
while seen < 5 and time.monotonic() < deadline:
    seen += len(driver.pull_states())
    time.sleep(0.002)
{ending}
"""


# The handler the README gives for a service's SIGTERM (systemctl stop, docker stop).
SIGTERM_AS_EXIT = """
import os, signal
signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))
os.kill(os.getpid(), signal.SIGTERM)
time.sleep(60)
"""


# An uncaught KeyboardInterrupt ends the interpreter by SIGINT.
@pytest.mark.parametrize("ending, status", [("sys.exit(0)", 0), ("raise KeyboardInterrupt", -2),
                                            (SIGTERM_AS_EXIT, 143)], ids=["exit", "ctrl-c", "sigterm"])
def test_nothing_moves_after_the_stop_at_the_end_of_a_program(fake_stmo, py_subprocess, ending, status):
    fake = fake_stmo(period=0.002)
    for _ in range(3):
        begin = len(fake.raw())
        r = py_subprocess(END_OF_PROGRAM.format(address=fake.address, ending=ending), timeout=60)
        assert r.returncode == status, r.stderr
        assert wait_until(lambda: fake.quiet(0.05))
        datagrams = fake.raw()[begin:]
        rest = after_first_stop(datagrams)
        assert rest is not None and set(rest) <= {2, 4}, rest
        # A run is made again when the machine's load kept the fake from streaming the batch.
        if sum(1 for d in datagrams if d[3] in (1, 5)) >= 3:
            return
    pytest.fail("a batch was streaming in no run")


# --- received data ---------------------------------------------------------------------------------


def test_storage_keeps_the_newest(connect):
    driver, fake = connect(autostream=False)
    for seq in range(1, 121):
        fake.send_status(seq, status=0x00)
    sync(driver, fake)
    states = driver.pull_states()
    assert [s.seq for s in states] == list(range(71, 121))
    assert driver.pull_states() == []


def test_command_positions_oldest_first(connect, fake_stmo):
    fake = fake_stmo(autostream=False)
    fake.answer_positions = False
    driver, _ = connect(fake=fake)
    assert driver.wait_for_command_position(0) is None
    fake.send_raw(command_position_bytes(timestamp=1))
    fake.send_raw(command_position_bytes(timestamp=2))
    assert driver.wait_for_command_position(2.0).timestamp == 1
    assert driver.wait_for_command_position(2.0).timestamp == 2
    assert driver.wait_for_command_position(0.01) is None


@pytest.mark.parametrize("answering, timeout", [(False, 0.0), (True, 0.01)])
def test_classic_command_position_requests_keep_the_controller_rate(connect, answering, timeout):
    # At most one request per 100 ms, and none before statuses flow, however fast a loop polls.
    driver, fake = connect(start=False, classic=True, protocol_version=1, period=0.008)
    fake.answer_positions = answering
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        assert driver.wait_for_command_position(0) is None
    assert fake.raw(4) == [], "no request before statuses flow"
    driver.start(5.0)
    answers, t0 = 0, time.monotonic()
    while time.monotonic() - t0 < 1.0:
        answers += driver.wait_for_command_position(timeout) is not None
    elapsed = time.monotonic() - t0
    time.sleep(0.15)
    requests = len(fake.raw(4))
    assert 1 <= requests <= 1 + math.ceil(elapsed / 0.1), requests
    assert (answers >= 1) == answering


@pytest.mark.parametrize("protocol_version", [None, 1])
def test_a_stored_command_position_is_returned_at_once(connect, protocol_version):
    # Look first, then wait: a time-out of 0 still returns what is stored.
    driver, fake = connect(classic=protocol_version == 1, protocol_version=protocol_version, period=0.05)
    fake.answer_positions = False
    fake.send_raw(command_position_bytes(timestamp=7, version=1))
    got = wait_until(lambda: driver.wait_for_command_position(0))
    assert got is not None and got.timestamp == 7


def test_command_position_requests_follow_the_version(connect):
    driver, fake = connect(autostream=True, period=0.008)
    fake.wait_packets(4)
    assert fake.packets(4)[0]["len"] == 8
    assert wait_until(lambda: len(driver.pull_command_positions()) > 0)


@pytest.mark.parametrize("datagram", [b"", b"\x00" * 7, struct.pack(">II", 9, 3) + b"\x00" * 12,
                                      status_bytes(5) + b"\x00" * 8, b"\x00" * 131])
def test_odd_datagrams_do_not_stop_the_thread(connect, datagram):
    driver, fake = connect(autostream=False)
    fake.send_raw(datagram)
    fake.send_status(6, status=0x00)
    sync(driver, fake)
    seqs = [s.seq for s in driver.pull_states()]
    assert seqs == ([5, 6] if len(datagram) == 140 else [6])
    assert driver.is_connected()


def test_statuses_during_start_are_dropped(connect):
    driver, fake = connect(start=False, autostream=False, version=None)

    def answer():
        fake.wait_for(lambda: fake.peer is not None)
        fake.send_status(1, status=0x00)
        fake.send_raw(struct.pack(">II", 6, 2))

    t = threading.Thread(target=answer)
    t.start()
    driver.start(5.0)
    t.join()
    fake.send_status(2, status=0x00)
    sync(driver, fake)
    assert [s.seq for s in driver.pull_states()] == [2]
    driver.stop()
    assert fake.wait_packets(2) and fake.raw(2) == [bytes.fromhex("0000000200000002")]


# --- the I/O thread's end ---------------------------------------------------------------------------


def test_dead_thread_surfaces_as_errors(connect):
    driver, fake = connect(autostream=False)
    pending = driver.command_motion([joint_command(1, 0, 0, 0, 0, 0)])  # never answered
    _velmora_core._internal.stmo_end_io_thread(driver)
    assert not driver.is_connected() and driver.is_started()
    with pytest.raises(Exception, match="^StreamMotionError: Response has not been fulfilled yet$"):
        pending.wait_timeout(5.0)
    with pytest.raises(Exception, match="^StreamMotionError: Response has not been fulfilled yet$"):
        pending.wait()
    cmd = joint_command(0, 0, 0, 0, 0, 0)
    for call in (lambda: driver.command_motion([cmd]), lambda: driver.command_motion_single(cmd),
                 lambda: driver.fetch_movement_limits()):
        with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
            call()
    with driver.control_loop() as loop:
        with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
            loop.send_command(cmd)
        with pytest.raises(TimeoutError):
            loop.wait_for_status(0.05)
    with pytest.raises(TimeoutError):
        driver.start(0.05)
    driver.connect()  # a new connection replaces the dead one
    assert driver.is_connected() and not driver.is_started()


def test_batches_queued_at_disconnect_are_cancelled(connect):
    driver, fake = connect(autostream=False)
    handles = [driver.command_motion([joint_command(i, 0, 0, 0, 0, 0)] * 3) for i in range(3)]
    waiter_result = []
    t = threading.Thread(target=lambda: waiter_result.append(_wait_outcome(handles[0])))
    t.start()
    driver.disconnect()
    t.join(5.0)
    assert waiter_result == ["not fulfilled"]
    for h in handles:
        assert not h.is_set()
        with pytest.raises(Exception, match="not been fulfilled"):
            h.wait_timeout(5.0)


def _wait_outcome(handle):
    try:
        handle.wait_timeout(10.0)
        return "set"
    except TimeoutError:
        return "timeout"
    except Exception as e:  # noqa: BLE001
        return "not fulfilled" if "not been fulfilled" in str(e) else repr(e)


def test_refused_traffic_does_not_stop_the_thread(connect, fake_stmo):
    driver, fake = connect(autostream=False)
    fake.send_status(1, status=0x00)
    fake.stop()  # the controller's port closes: sends and receives see "connection refused"
    for _ in range(6):
        driver.stop()
    assert driver.is_connected()
    back = fake_stmo(address=fake.address, autostream=False)  # the controller comes back
    driver.start(5.0)
    driver.command_motion_single(joint_command(3, 0, 0, 0, 0, 0))
    back.send_status(7)
    assert back.wait_command_seq(7)["position"][0] == 3


def fail_sends(driver, err, count):
    _velmora_core._internal.stmo_fail_sends(driver, err, count)


def enter_retry(driver, fake):
    """Status 1 is answered by a send that is held (refused) until release_sends, the driver's
    stop of the thread or the end of its window; status 2 arrives during those retries
    (forwarded at once, answered once the send has ended)."""
    fail_sends(driver, errno.EAGAIN, -1)
    fake.send_status(1)
    assert wait_until(lambda: driver.stats().cycle_us > 0), "status 1 was read"
    fake.send_status(2)
    assert wait_until(lambda: driver.stats().statuses_during_retry == 1)


def release_sends(driver):
    fail_sends(driver, errno.EAGAIN, 0)  # the same errno: a send failing as this lands stays retryable


# The fake reports version 0 in these tests: the thread then sends no command-position requests,
# which would otherwise take some of the failures.


def test_refused_send_is_retried_within_its_window(connect):
    driver, fake = connect(autostream=False, version=0)
    driver.command_motion_single(joint_command(4, 0, 0, 0, 0, 0))
    fail_sends(driver, errno.EAGAIN, 3)
    fake.send_status(1)
    assert fake.wait_command_seq(1)["position"][0] == 4
    # The thread counts the retry just after the datagram went out.
    assert wait_until(lambda: driver.stats().send_retries == 1)
    assert driver.stats().send_failures == 0
    assert len(fake.commands()) == 1, "the refused attempts put nothing on the wire"


def test_retry_window_runs_out(connect):
    driver, fake = connect(autostream=False, version=0)
    fail_sends(driver, errno.ENOBUFS, 1_000_000)
    driver.stop()  # a 24 ms window
    assert wait_until(lambda: driver.stats().send_failures == 1)
    fail_sends(driver, 0, 0)
    assert fake.raw(2) == [] and driver.stats().send_retries == 0 and driver.is_connected()


def test_failed_motion_send_answers_the_next_status(connect):
    driver, fake = connect(autostream=False, version=0)
    handle = driver.command_motion([joint_command(6, 0, 0, 0, 0, 0)])
    fail_sends(driver, errno.ECONNREFUSED, 1)  # not retryable
    fake.send_status(1)
    assert wait_until(lambda: driver.stats().send_failures == 1)
    assert not handle.is_set()
    fake.send_status(2)
    assert fake.wait_command_seq(2)["position"][0] == 6
    handle.wait_timeout(5.0)


def test_four_failed_sends_in_a_row_set_errored(connect):
    driver, fake = connect(autostream=False, version=0)
    fail_sends(driver, errno.ECONNREFUSED, 3)
    for _ in range(3):
        driver.stop()
    assert wait_until(lambda: driver.stats().send_failures == 3)
    driver.stop()  # a success starts the count again
    fake.wait_packets(2)
    fail_sends(driver, errno.ECONNREFUSED, 3)
    for _ in range(3):
        driver.stop()
    assert wait_until(lambda: driver.stats().send_failures == 6)
    assert not driver.has_connection_errored()
    fail_sends(driver, errno.EPERM, 4)
    for _ in range(4):
        driver.stop()
    assert wait_until(driver.has_connection_errored)
    assert driver.is_connected(), "the thread goes on"
    # The thread sends in order: once this stop is out, every failed send above is done and
    # logged, within the test.
    driver.stop()
    assert len(fake.wait_packets(2, n=2)) == 2


# --- control loop ----------------------------------------------------------------------------------


def test_control_loop_answers_each_status_once(connect):
    driver, fake = connect(period=0.004)
    seen = []
    with driver.control_loop() as loop:
        for _ in range(30):
            status = loop.wait_for_status(2.0)
            assert not seen or status.seq > seen[-1], "each status once, in arrival order"
            seen.append(status.seq)
            loop.send_command(joint_command(status.seq % 100, 0, 0, 0, 0, 0))
    fake.wait_commands(30)
    commands = fake.commands()
    seqs = [c["seq"] for c in commands]
    assert len(set(seqs)) == len(seqs)
    assert all(c["position"][0] == c_seq % 100 for c, c_seq in zip(commands, seen))


@pytest.mark.parametrize("run", range(4))
def test_control_loop_command_answers_the_next_status(connect, run):
    # In step with the loop, whatever the machine's load: the controller sends each status once
    # the loop has handed over its command for the one before and the thread has answered it.
    driver, fake = connect(start=False, autostream=False)
    answered = []
    with driver.control_loop() as loop:
        driver.start(5.0)
        loop.send_command(joint_command(100, 0, 0, 0, 0, 0))  # answers the first status
        for seq in range(1, 26):
            fake.send_status(seq)
            status = loop.wait_for_status(2.0)
            answered.append(status.seq)
            loop.send_command(joint_command(status.seq, 0, 0, 0, 0, 0))
            assert fake.wait_command_seq(seq), f"status {seq} got no command"
        fake.send_status(26)
        assert fake.wait_command_seq(26)
    assert answered == list(range(1, 26)), "from the stream's first status, none skipped"
    commands = [(c["seq"], c["position"][0]) for c in fake.commands()]
    assert commands == [(1, 100)] + [(seq + 1, seq) for seq in answered], "each answers the next status"


# The loop's command computed from status 2 while status 1's send is held is not sent for status
# 2 once the send lands. A run whose held send ran out of its window before the command came
# (a busy machine) shows nothing and is made again.
def test_control_loop_command_computed_while_a_send_is_retried(connect):
    for _ in range(5):
        driver, fake = connect(autostream=False, version=0)
        with driver.control_loop() as loop:
            loop.send_command(joint_command(100, 0, 0, 0, 0, 0))  # answers the first status
            enter_retry(driver, fake)
            status = loop.wait_for_status(2.0)
            assert status.seq == 2
            loop.send_command(joint_command(2, 0, 0, 0, 0, 0))  # before the thread gets to answer 2
            release_sends(driver)
            # The held send has an outcome: its command lands, or its window ran out first (the
            # failure is counted just after that last refused attempt, maybe after the release).
            assert wait_until(lambda: fake.commands() or driver.stats().send_failures > 0)
            if driver.stats().send_failures > 0:
                driver.disconnect()
                continue
            assert fake.wait_command_seq(1)
            fake.send_status(3)
            assert fake.wait_command_seq(3)
            assert fake.quiet(0.05)
        assert [(c["seq"], c["position"][0]) for c in fake.commands()] == [(1, 100), (3, 2)]
        return
    pytest.fail("the held send ran out of its window in every run")


def test_control_loop_sends_no_fillers_and_no_bursts(connect):
    driver, fake = connect(autostream=False)
    driver.command_motion_single(joint_command(1, 0, 0, 0, 0, 0))
    fake.send_status(1)
    fake.wait_command_seq(1)
    driver.pull_states()
    with driver.control_loop() as loop:
        fake.send_status(2)
        assert loop.wait_for_status(2.0).seq == 2
        fake.send_status(5)  # a gap: no refill while the loop runs
        assert loop.wait_for_status(2.0).seq == 5
        assert fake.quiet(0.1) and len(fake.commands()) == 1
    fake.send_status(6)
    assert fake.wait_command_seq(6), "fillers again after the loop"


def test_wait_for_status_arrival_order(connect):
    driver, fake = connect(autostream=False)
    with driver.control_loop() as loop:
        for seq in (5, 6, 7):
            fake.send_status(seq, status=0x00)
        sync(driver, fake)  # 5, 6 and 7 are in
        assert loop.wait_for_status(2.0).seq == 7
        with pytest.raises(TimeoutError):
            loop.wait_for_status(0.05)  # 5 and 6 came before the 7 returned
        fake.send_status(1, status=0x00)  # a controller restarting its numbering
        assert loop.wait_for_status(2.0).seq == 1
    assert [s.seq for s in driver.pull_states()] == [5, 6]


def test_status_arriving_during_the_wait_ends_it(connect):
    driver, fake = connect(autostream=False)
    with driver.control_loop() as loop:
        t = threading.Timer(0.05, lambda: fake.send_status(42, status=0x00))
        t.start()
        assert loop.wait_for_status(5.0).seq == 42
        t.join()


def test_control_loop_errors(connect):
    never = stmo.StreamMotionDriver("127.220.255.1", 5)
    loop = never.control_loop()
    with pytest.raises(Exception, match="^StreamMotionError: Not connected$"):
        loop.__enter__()
    loop.__exit__(None, None, None)

    driver, fake = connect(start=False, autostream=False)
    loop = driver.control_loop()
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        loop.wait_for_status(0.1)
    with loop:
        with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
            loop.send_command(joint_command(0, 0, 0, 0, 0, 0))
        with pytest.raises(TypeError):
            loop.send_command("x")
        with pytest.raises(TypeError):
            loop.wait_for_status("x")
    with pytest.raises(KeyError):
        with driver.control_loop():
            raise KeyError("inside")
    with pytest.raises(Exception, match="^StreamMotionError: Not started$"):
        loop.wait_for_status(0.1)


def test_control_loop_exit_while_the_driver_is_busy(connect):
    driver, fake = connect(autostream=False)
    loop = driver.control_loop()
    loop.__enter__()
    t = threading.Thread(target=lambda: driver.wait_for_command_position(0.5))
    t.start()
    time.sleep(0.1)
    loop.__exit__(None, None, None)  # the driver is borrowed by the other thread: no error
    t.join()
    with pytest.raises(Exception, match="Not started"):
        loop.wait_for_status(0)


# --- method texts ----------------------------------------------------------------------------------


DRIVER_METHODS = ["connect", "start", "stop", "disconnect", "is_connected", "is_started", "has_connection_errored",
                  "refresh", "pull_states", "pull_command_positions", "wait_for_command_position", "get_remote_addr",
                  "stats", "command_motion", "command_motion_single", "fetch_movement_limits", "control_loop"]


@pytest.mark.parametrize("method", [getattr(stmo.StreamMotionDriver, n) for n in DRIVER_METHODS] +
                         [stmo.StmoControlLoop.wait_for_status, stmo.StmoControlLoop.send_command])
def test_method_texts_give_the_signature_once(method):
    doc = method.__doc__
    first, _, body = doc.partition("\n\n")
    assert first.startswith(method.__name__ + "(self") and first.endswith(")")
    assert "$self" not in doc and "\n--\n" not in doc and doc.count(method.__name__ + "(") == 1
    assert body or method.__name__ == "command_motion_single"


def test_method_texts_in_full():
    assert stmo.StreamMotionDriver.stop.__doc__ == (
        "stop(self)\n\nSends a stop packet, halting the stream on the controller side.")
    assert stmo.StreamMotionDriver.command_motion_single.__doc__ == "command_motion_single(self, motion)"
    assert stmo.StmoControlLoop.send_command.__doc__ == (
        "send_command(self, motion)\n\nSends a single motion command in reply to the most recent status.\n\n"
        "# Errors\nNot-connected or not-started if used outside an entered context manager.")


# --- movement limits -------------------------------------------------------------------------------


def test_fetch_movement_limits(connect):
    driver, fake = connect(autostream=False)
    limits = driver.fetch_movement_limits()
    requests = [(p["axis"], p["limit_type"]) for p in fake.packets(3)]
    assert requests == [(a, t) for a in range(1, 7) for t in range(3)]
    assert fake.raw(3)[0] == struct.pack(">IIII", 3, 3, 1, 0)
    assert limits.vmax == 2000 and len(limits.joints) == 6
    assert list(limits.joints[1].acceleration.no_payload) == [210.0 + i for i in range(20)]
    assert list(limits.joints[5].jerk.max_payload) == [620.5 + i for i in range(20)]
    again = driver.fetch_movement_limits(4)  # cached: no request, whatever extra_axis is
    assert len(fake.packets(3)) == 18 and again.vmax == 2000


def test_fetch_movement_limits_asks_again_for_a_lost_answer(connect):
    driver, fake = connect(autostream=False)
    fake.set(threshold_drops={(2, 1): 1, (7, 0): 0})
    limits = driver.fetch_movement_limits()
    requests = [(p["axis"], p["limit_type"]) for p in fake.packets(3)]
    assert requests[:18] == [(a, t) for a in range(1, 7) for t in range(3)]
    assert requests[18:] == [(2, 1)]
    assert list(limits.joints[1].acceleration.no_payload)[0] == 210.0


def test_fetch_movement_limits_gives_up(connect):
    driver, fake = connect(autostream=False)
    fake.set(threshold_drops={(3, 2): math.inf})
    with pytest.raises(TimeoutError):
        driver.fetch_movement_limits()
    assert driver.is_connected()
    fake.set(threshold_drops={})
    assert driver.fetch_movement_limits().vmax == 2000  # usable afterwards


def test_fetch_movement_limits_errors(connect):
    driver, fake = connect(autostream=False)
    with pytest.raises(Exception, match="^StreamMotionError: Joint data len is too small: 9$"):
        driver.fetch_movement_limits(4)
    with pytest.raises(OverflowError):
        driver.fetch_movement_limits(256)
    assert fake.packets(3) == []


# --- Ctrl-C ------------------------------------------------------------------------------------------

CTRL_C = r"""
import os, signal, socket, sys, threading, time
sys.path.insert(0, {tests!r})
from fake_stmo import FakeStmo
from velmora import stmo
signal.signal(signal.SIGINT, signal.default_int_handler)  # even when the parent ignores SIGINT
fake = FakeStmo(autostream=False, version={version})
fake.threshold_drops = {{(1, 0): float("inf")}}
fake.answer_positions = False
driver = stmo.StreamMotionDriver(fake.address, 5)
driver.connect()
if {started}:
    driver.start(5.0)
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    {call}
    print("returned")
except TimeoutError:
    print("timed out")
except KeyboardInterrupt as e:
    # Raised inside the wait, not after a wait that ran to its end.
    print("interrupted", e.__context__ is None)
driver.disconnect()
fake.stop()
"""


@pytest.mark.parametrize("call, version, started", [
    ("driver.start(3600.0)", None, False),
    ("driver.start(3600.0, discard_until_ready=True)", None, False),
    ("driver.wait_for_command_position(3600.0)", 3, True),
    ("driver.fetch_movement_limits()", 3, True),
    ("driver.control_loop().__enter__().wait_for_status(3600.0)", 3, True),
])
def test_waits_end_on_ctrl_c(py_subprocess, call, version, started):
    code = CTRL_C.format(tests=os.path.dirname(__file__), version=version, started=started, call=call)
    r = py_subprocess(code, timeout=60)
    assert r.stdout.strip() == "interrupted True", r.stdout + r.stderr


# Ctrl-C gives a start up as a time-out does: whatever ran before (a running stream, none, a
# stream the controller ended by itself long or just before), the controller has the stop and gets
# no command after it.
CTRL_C_START = r"""
import os, signal, sys, threading, time
sys.path.insert(0, {tests!r})
from fake_stmo import FakeStmo, command_position_bytes
from velmora import JointFormat, JointTemplate, stmo
signal.signal(signal.SIGINT, signal.default_int_handler)

def cmd(j1):
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [j1, 0, 0, 0, 0, 0])

fake = FakeStmo(period=0.004)
driver = stmo.StreamMotionDriver(fake.address, 5)
driver.connect()
mode = {mode!r}
if mode != "first-start":
    driver.start(5.0)
    handle = driver.command_motion([cmd(i / 100) for i in range(250)])
    fake.wait_commands(20)
if mode in ("ended-stream", "just-ended"):
    handle.wait_timeout(10.0)
    fake.set(streaming=False)  # the controller ends the stream by itself
    if mode == "ended-stream":
        time.sleep({past_bound})  # its last status is older than any streaming bound
    else:
        time.sleep(0.03)
    try:  # refused once the I/O thread has seen the statuses stop (a slow host gets there first)
        driver.command_motion([cmd(50 + i) for i in range(200)])
    except stmo.StreamEndedError:
        pass
begin = len(fake.received)
fake.set(version=None)
threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    driver.start(3600.0, discard_until_ready={discard})
except KeyboardInterrupt:
    print("interrupted")
def stop_at():
    return next((i for i in range(begin, len(fake.received)) if fake.received[i][1][:4] == bytes(3) + bytes([2])), None)
fake.wait_for(lambda: stop_at() is not None and not fake.streaming)
fake.quiet(0.1, ignore=(2, 4))
codes = [d[3] for _, d in fake.received[stop_at():]]
print("stops", min(codes.count(2), 1), "after", sum(1 for c in codes if c in (1, 5)))
driver.disconnect()
fake.stop()
"""


@pytest.mark.parametrize("discard", [False, True], ids=["start", "discarding-start"])
@pytest.mark.parametrize("mode", ["running-stream", "first-start", "ended-stream", "just-ended"])
def test_a_start_given_up_by_ctrl_c(py_subprocess, mode, discard):
    code = CTRL_C_START.format(tests=os.path.dirname(__file__), mode=mode, past_bound=PAST_STREAMING_BOUND,
                               discard=discard)
    r = py_subprocess(code, timeout=60)
    out = "stops 1 after 0"
    assert r.stdout.split("\n")[:2] == ["interrupted", out], r.stdout + r.stderr


# --- a wall-clock step, and an I/O thread held up ----------------------------------------------------

# A driver in a child process, connected to the controller named by its argument. Each line it
# reads is a statement it runs; it answers with the name of the exception the statement raised
# ("ok" for none) and its monotonic clock at that moment. A Ctrl-C (SIGINT) writes "ctrl-c" on
# its standard error as it is raised.
DRIVER_CHILD = r"""
import os, signal, sys, time
from velmora import JointFormat, JointTemplate, stmo

def on_ctrl_c(*_):
    os.write(2, b"ctrl-c\n")
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, on_ctrl_c)

def cmd(j1):
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [j1, 0, 0, 0, 0, 0])

driver = stmo.StreamMotionDriver(sys.argv[1], 5)
driver.connect()
print("connected", flush=True)
for line in sys.stdin:
    try:
        exec(line)
        outcome = "ok"
    except BaseException as e:
        outcome = type(e).__name__
    print(outcome, time.monotonic(), flush=True)
driver.disconnect()
"""


class DriverChild:
    """The child process of DRIVER_CHILD, with `env` added to its environment. `send` hands it a
    statement, `answer` waits for what it gave; `run` does both. `log()` is what it wrote on its
    standard error so far (log lines of WARN and above, without colours)."""

    def __init__(self, fake, env=None):
        self.stderr = tempfile.TemporaryFile()
        child_env = {k: v for k, v in os.environ.items() if k != "VELMORA_LOG"}
        child_env.update(env or {}, NO_COLOR="1")
        self.proc = subprocess.Popen([sys.executable, "-c", DRIVER_CHILD, fake.address], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=child_env)
        if self._line(30) != "connected":
            self.close()
            raise AssertionError(f"the child did not connect (exit status {self.proc.returncode}): {self.log()}")

    def _line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().strip() if ready else None

    def send(self, statement):
        self.proc.stdin.write(statement + "\n")
        self.proc.stdin.flush()

    def answer(self, timeout=30):
        """(outcome, the child's monotonic time then); None at the time-out."""
        line = self._line(timeout)
        if not line:
            return None
        outcome, at = line.split()
        return outcome, float(at)

    def run(self, statement, timeout=30):
        self.send(statement)
        return self.answer(timeout)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def log(self):
        fd = self.stderr.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace")

    def wait_log(self, text, n=1, timeout=30):
        """Waits until `text` was written n times, while no statement has ended; whether it was."""
        deadline = time.monotonic() + timeout
        while self.log().count(text) < n:
            if time.monotonic() >= deadline or select.select([self.proc.stdout], [], [], 0.01)[0]:
                return False
        return True


# The wall clock as a process sees it, moved by a preloaded library: it adds the step held in the
# file named by VELMORA_TEST_CLOCK_STEP (nanoseconds, read at every call) to the wall-clock reads
# and to the kernel's receive stamps of the datagrams the process reads.
CLOCK_STEP_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static const int64_t *step_ns;
static int (*real_clock_gettime)(clockid_t, struct timespec *);
static int (*real_gettimeofday)(struct timeval *, void *);
static ssize_t (*real_recvmsg)(int, struct msghdr *, int);

/* The libraries' own functions are looked up at the first call: the interpreter's allocator reads
   the clock from a constructor that may run before this library's. */
#define LOOK_UP(f) if (!real_##f) real_##f = dlsym(RTLD_NEXT, #f)

__attribute__((constructor)) static void init(void) {
    const char *path = getenv("VELMORA_TEST_CLOCK_STEP");
    int fd = path ? open(path, O_RDONLY) : -1;
    if (fd < 0) return;
    void *p = mmap(NULL, sizeof *step_ns, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) step_ns = p;
}

/* sec and frac (units of `unit` ns) moved by the step */
static void shift(int64_t *sec, int64_t *frac, int64_t unit) {
    const int64_t per_sec = 1000000000 / unit;
    int64_t t = *sec * per_sec + *frac + (step_ns ? __atomic_load_n(step_ns, __ATOMIC_RELAXED) : 0) / unit;
    *sec = t / per_sec;
    *frac = t % per_sec;
}

int clock_gettime(clockid_t clock, struct timespec *ts) {
    LOOK_UP(clock_gettime);
    int r = real_clock_gettime(clock, ts);
    if (r == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        int64_t s = ts->tv_sec, ns = ts->tv_nsec;
        shift(&s, &ns, 1);
        ts->tv_sec = s;
        ts->tv_nsec = ns;
    }
    return r;
}

int gettimeofday(struct timeval *tv, void *tz) {
    LOOK_UP(gettimeofday);
    int r = real_gettimeofday(tv, tz);
    if (r == 0 && tv) {
        int64_t s = tv->tv_sec, us = tv->tv_usec;
        shift(&s, &us, 1000);
        tv->tv_sec = s;
        tv->tv_usec = us;
    }
    return r;
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
    LOOK_UP(recvmsg);
    ssize_t n = real_recvmsg(fd, msg, flags);
    if (n < 0 || msg->msg_controllen == 0) return n;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
        struct timeval tv;
        memcpy(&tv, CMSG_DATA(c), sizeof tv);
        int64_t s = tv.tv_sec, us = tv.tv_usec;
        shift(&s, &us, 1000);
        tv.tv_sec = s;
        tv.tv_usec = us;
        memcpy(CMSG_DATA(c), &tv, sizeof tv);
    }
    return n;
}
"""


@pytest.fixture(scope="module")
def clock_step_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the wall-clock step library")
    d = tmp_path_factory.mktemp("clock_step")
    (d / "shim.c").write_text(CLOCK_STEP_SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(d / "shim.so"), str(d / "shim.c"), "-ldl"],
                   check=True, capture_output=True, timeout=120)
    return d / "shim.so"


class WallClock:
    """The wall clock of the child processes started with `env`; `step(seconds)` moves it."""

    def __init__(self, shim, path):
        path.write_bytes(bytes(8))
        with open(path, "r+b") as f:
            self._map = mmap.mmap(f.fileno(), 8)
        self._step = ctypes.c_int64.from_buffer(self._map)  # one aligned store per step
        preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), str(shim)) if p)
        self.env = {"LD_PRELOAD": preload, "VELMORA_TEST_CLOCK_STEP": str(path)}

    def step(self, seconds):
        self._step.value += int(seconds * 1e9)

    def skip_unless_stepped(self, child):
        """Skips the test when the wall clock of `child` has not moved with the steps (its wall
        clock less its monotonic clock is compared with this process's)."""
        expected = time.time() - time.monotonic() + self._step.value / 1e9
        if child.run(f"assert abs(time.time() - time.monotonic() - {expected!r}) < 0.25")[0] != "ok":
            pytest.skip("the wall-clock step library is not in effect in the child")

    def close(self):
        del self._step
        self._map.close()


@pytest.fixture
def wall_clock(clock_step_shim, tmp_path):
    clock = WallClock(clock_step_shim, tmp_path / "step")
    yield clock
    clock.close()


# The controller ends its stream by itself; a second later the wall clock steps back 5 s, and the
# program starts again with commands queued, the version answer lost. The controller restarts its
# stream on the start packet: it is no stream that ran, so it gets no command, only the stop.
def test_a_wall_clock_step_back_makes_no_ended_stream_running(fake_stmo, wall_clock):
    fake = fake_stmo(period=0.004)
    child = DriverChild(fake, wall_clock.env)
    try:
        assert child.run("driver.start(5.0); driver.command_motion([cmd(i / 10) for i in range(5)]).wait_timeout(5.0)"
                         )[0] == "ok"
        fake.set(streaming=False, version=None)
        # Queued, or refused once the I/O thread has seen that the statuses stopped: nothing of it goes out.
        assert child.run("driver.command_motion([cmd(50 + i) for i in range(200)])")[0] in ("ok", "StreamEndedError")
        time.sleep(1.0)
        wall_clock.step(-5.0)
        begin = len(fake.received)
        assert child.run("driver.start(0.4)")[0] == "OperationTimeoutError"
        wall_clock.skip_unless_stepped(child)
        assert commands_after_stop(fake, begin) == 0
        codes = [c for c in after_codes(fake, begin) if c != 4]
        commands = sum(1 for c in codes if c in (1, 5))
        assert codes[:2] == [0, 6] and commands == 0, f"{commands} commands while the start waited"
    finally:
        child.close()


# The wall clock steps 1 s forward on a running stream, between two statuses, and a second start
# is made whose answer comes 150 ms late: the stream still runs, and every status while the start
# waits is answered.
def test_a_wall_clock_step_forward_keeps_a_running_stream_running(fake_stmo, wall_clock):
    for _ in range(5):
        fake = fake_stmo(period=0.02)
        child = DriverChild(fake, wall_clock.env)
        try:
            assert child.run("driver.start(5.0); driver.command_motion([cmd(i / 100) for i in range(200)])")[0] == "ok"
            assert len(fake.wait_commands(5)) >= 5
            fake.set(version_delay=0.15)
            # Right after the thread answered a status: the next one is a period away.
            n = len(fake.statuses_sent)
            assert fake.wait_for(lambda: len(fake.statuses_sent) > n)
            assert fake.wait_command_seq(fake.statuses_sent[n][1])
            wall_clock.step(1.0)
            began = time.monotonic()
            outcome, returned = child.run("driver.start(5.0)")
            assert outcome == "ok"
            wall_clock.skip_unless_stepped(child)
            waited = [seq for t, seq in fake.statuses_sent if began <= t <= returned]

            def missed():
                answered = {c["seq"] for c in fake.commands()}
                return [seq for seq in waited if seq not in answered]
            fake.wait_for(lambda: len(missed()) <= 1, timeout=2.0)
            assert fake.raw(2) == [], "no stop"
        finally:
            child.close()
        # A run is made again when the machine's load kept the thread from answering in time, or
        # kept the fake from streaming while start waited (such a run shows nothing).
        if len(missed()) <= 1 and len(waited) >= 3:
            return
    pytest.fail(f"statuses left unanswered while start waited: {missed()} of {waited}")


# ptrace requests: the I/O thread of a child process is stopped on its own, the rest of the process
# runs on.
PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
WALL = 0x40000000  # waitpid: any child thread, as __WALL


def thread_id(pid, name):
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            if f.read().strip() == name[:15]:
                return int(tid)
    raise AssertionError(f"no thread {name} in process {pid}")


class HeldThread:
    """Stops one thread of a child process until `release()`; skips the test where this process
    may not trace it."""

    def __init__(self, pid, name):
        self._ptrace = ctypes.CDLL(None, use_errno=True).ptrace
        self._ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self._ptrace.restype = ctypes.c_long
        self.tid = thread_id(pid, name)
        if self._ptrace(PTRACE_SEIZE, self.tid, None, None) != 0:
            pytest.skip(f"this process may not trace its child: {os.strerror(ctypes.get_errno())}")
        self.held = True
        assert self._ptrace(PTRACE_INTERRUPT, self.tid, None, None) == 0
        _, status = os.waitpid(self.tid, WALL)
        assert os.WIFSTOPPED(status)

    def release(self):
        if self.held:
            self.held = False
            assert self._ptrace(PTRACE_DETACH, self.tid, None, None) == 0


GIVE_UP_WAITS = "STMO start gave up, its stop waits for the I/O thread"


# The I/O thread is held (a debugger stops it) while a start gives up: held from before the call
# (the start times out, its start packet not yet out), or from its wait on (a Ctrl-C gives it up,
# and a second one comes while it waits for its stop). The thread is let go only once start has
# waited 1 s for the stop and logged so. The stop goes out then, and only then does start raise.
@pytest.mark.parametrize("ending", ["time-out", "ctrl-c"])
def test_a_start_raises_only_once_its_stop_is_out_however_long_the_thread_is_held(fake_stmo, ending):
    fake = fake_stmo(period=0.004, version=None)
    child = DriverChild(fake)
    held = None
    try:
        if ending == "time-out":
            held = HeldThread(child.proc.pid, "fanuc-stmo-runner")
            child.send("driver.start(0.3)")
        else:
            child.send("driver.start(3600.0)")
            assert fake.wait_packets(6), "start waits for its answer"
            held = HeldThread(child.proc.pid, "fanuc-stmo-runner")
            os.kill(child.proc.pid, signal.SIGINT)
        assert child.wait_log(GIVE_UP_WAITS), "start waits for its stop while the thread is held"
        if ending == "ctrl-c":
            os.kill(child.proc.pid, signal.SIGINT)
            assert child.wait_log("ctrl-c", n=2), "the second Ctrl-C is taken while start waits"
        begin = len(fake.received)
        released = time.monotonic()
        held.release()
        outcome, raised = child.answer()
        assert outcome == ("OperationTimeoutError" if ending == "time-out" else "KeyboardInterrupt")
        assert raised > released
        assert commands_after_stop(fake, 0) == 0
        stop = stop_index(fake, 0)
        assert stop >= begin and fake.received[stop][0] > released, "the stop went out once the thread ran again"
        assert after_codes(fake, 0)[:3] == [0, 6, 2]
    finally:
        if held is not None:
            held.release()
        child.close()
    assert child.log().count(GIVE_UP_WAITS) == 1, child.log()


# The start's refusal reaches its wait only after its time-out: the I/O thread, held (a debugger
# stops it) from before the start, is let go while the start waits and while another thread of the
# program holds the channel the refusal comes through, as a caller kept off the processor inside a
# call would; the thread hears of the refusal at once, the start's time-out passes, and only then
# is the lock free. The start raises the refusal, not a time-out, after its stop, and leaves
# nothing behind: a later start where a controller listens runs.
HELD_REPLIES = ("import threading; from velmora import _velmora_core as c; "
                "t = threading.Thread(target=lambda: os.write(2, ('held %r %r\\n' % "
                "c._internal.stmo_hold_channel(driver, 'replies', 1.0, 0.1)).encode())); t.start(); "
                "time.sleep(0.05); driver.start(0.3, discard_until_ready={discard})")


@pytest.mark.parametrize("discard", [False, True])
def test_a_refusal_that_reaches_the_start_after_its_time_out_is_raised(fake_stmo, discard):
    address = next_address()
    for _ in range(3):
        child = DriverChild(types.SimpleNamespace(address=address))
        held = None
        try:
            held = HeldThread(child.proc.pid, "fanuc-stmo-runner")
            child.send(HELD_REPLIES.format(discard=discard))
            time.sleep(0.4)  # the start waits, the lock is held
            released = time.monotonic()
            held.release()
            outcome, raised = child.answer()
            assert outcome == "ConnectionRefusedError", child.log()
            locked, unlocked = map(float, re.search(r"held ([\d.]+) ([\d.]+)", child.log()).groups())
            # A loaded machine may have let the thread go before the lock was taken: the refusal then
            # came in time, which proves nothing here.
            if locked < released:
                assert raised >= unlocked, "the refusal reached the start once the lock was free"
                fake = fake_stmo(address=address)
                assert child.run("driver.start(5.0)")[0] == "ok" and fake.packets(0)
                return
        finally:
            if held is not None:
                held.release()
            child.close()
    pytest.fail("the I/O thread was let go before the lock was taken, three times")
