"""The scripts of examples/ run as a user runs them (`python examples/NAME.py ADDRESS`), each as a
process of its own against a simulator of this test; the tests check what each prints, what the
simulator's robot did, and the faults the test injects while a script runs. The examples' own
tests (examples/test_cell.py) pass with the fixture their conftest.py loads."""

import os
import queue
import re
import subprocess
import sys
import threading
import time

import pytest

import velmora
from fake_hspo import free_port
from fake_hspo import next_address as hspo_address
from fake_util import sim_address, wait_until
from stalls import stall_retried
from velmora import hmi
from velmora.sim import Simulator

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(
    [os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))] + os.environ.get("PYTHONPATH", "").split(os.pathsep))}
pytest_plugins = ["stall_retry"]


class Script:
    """An example script running in a process of its own; its printed lines come as they are
    printed."""

    def __init__(self, name, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, name), *map(str, args)], cwd=ROOT, env=ENV,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.out = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=30.0):
        line = self.lines.get(timeout=timeout)
        assert line is not None, "the script ended: " + "\n".join(self.out) + self.proc.stderr.read()[-3000:]
        self.out.append(line)
        return line

    def wait(self, timeout=60.0):
        """Every line still to come; the script must end with status 0."""
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
        while (line := self.lines.get(timeout=10.0)) is not None:
            self.out.append(line)
        assert self.proc.returncode == 0, "\n".join(self.out) + self.proc.stderr.read()[-3000:]
        return self.out


@stall_retried
def test_cell_program_waits_for_the_operator():
    """The script waits while the pendant is in T1 and starts once it is in AUTO; a move cut by an
    e-stop shows the alarm, waits while a person holds the e-stop, recovers once it is released, and
    the program goes on to the end, the robot home again."""
    with Simulator(sim_address()) as sim:
        home = sim.joints[0]
        sim.set_pendant(mode="T1")
        script = Script("cell_program.py", sim.address)
        try:
            assert script.next_line().startswith("waiting for the operator: "), script.out
            sim.set_pendant(mode="AUTO")
            assert script.next_line().startswith("recovered: "), script.out
            assert wait_until(lambda: abs(sim.joints[0] - home) > 1.0, 20.0), "no move began"
            sim.set_pendant(estop=True)
            assert script.next_line() == "fault: SRVO-001 Operator panel E-stop"
            assert script.next_line().startswith("waiting for the operator: "), script.out
            threading.Event().wait(1.0)  # a person holds the e-stop a while
            sim.set_pendant(estop=False)
            out = script.wait()
        finally:
            script.proc.kill()
        assert out[4:] == ["recovered: stop_stream, read_state", "at J1 15.0", "at J1 5.0", "at J1 10.0"], out
        assert sim.alarms == [] and abs(sim.joints[0] - home) < 1e-3


@stall_retried
def test_reconnect_loop_reads_on_after_a_cut():
    """A cut after the first read: the loop reports the lost link, reconnects, and reads the same
    R[1] (written 42 by another connection) on the new connection."""
    from test_controller import Proxy

    with Simulator(sim_address()) as sim:
        writer = hmi.HmiDriver(sim.address)
        writer.connect(timeout_secs=2.0)
        writer.register_asg(float, index=1, timeout_secs=2.0).write(writer, 42.0).wait_timeout(2.0)
        proxy = Proxy(sim.address)
        try:
            script = Script("reconnect_loop.py", proxy.address, 4)
            assert script.next_line() == "parts: 42.0"
            proxy.cut()
            proxy.mend()
            out = script.wait()
        finally:
            proxy.stop()
            writer.disconnect()
        lost = out.index(next(line for line in out if line.startswith("link lost: ")))
        assert re.fullmatch(r"reconnected after \d+ attempt\(s\)", out[lost + 1]), out
        assert out[lost + 2:] and all(line == "parts: 42.0" for line in out[lost + 2:]), out


@stall_retried
def test_numpy_trajectory_is_streamed_within_the_limits():
    """The batch passes check_batch and the simulator's own judgement (no alarm), reaches its peak and
    comes back where it started, the stream ended by its last command."""
    with Simulator(sim_address()) as sim:
        start = sim.joints[0]
        out = Script("numpy_trajectory.py", sim.address).wait()
        assert out == [f"streamed 376 commands, J1 peak {start + 3.0} underruns: 0"], out
        assert sim.alarms == [] and abs(sim.joints[0] - start) < 1e-3


@stall_retried
def test_hmi_polling_prints_each_change():
    """A register written by another connection while the script polls shows once, as it changed."""
    with Simulator(sim_address()) as sim:
        writer = hmi.HmiDriver(sim.address)
        writer.connect(timeout_secs=2.0)
        try:
            script = Script("hmi_polling.py", sim.address, 30)
            assert script.next_line() == "DI[1..8]: 00000000 %R1: 0"
            writer.write(hmi.Register, 1, 7).wait_timeout(2.0)
            out = script.wait()
        finally:
            writer.disconnect()
        assert out == ["DI[1..8]: 00000000 %R1: 0", "DI[1..8]: 00000000 %R1: 7"]


@stall_retried
def test_hspo_print_shows_the_simulators_robot():
    host = hspo_address()
    port = free_port(host)
    with Simulator(sim_address(), hspo_to=(host, port)) as sim:
        out = Script("hspo_print.py", f"{host}:{port}", sim.address, 3).wait()
    assert len(out) == 3, out
    for line in out:
        assert re.fullmatch(r"clock \d+ x/y/z 540\.0 -150\.0 500\.0 J1\.\.J6 \[10\.0, 20\.0, -30\.0, 0\.0, -90\.0, 45\.0\]",
                            line), line
    clocks = [int(line.split()[1]) for line in out]
    assert clocks == sorted(clocks)


def test_hspo_print_says_when_nothing_comes():
    host, silent = hspo_address(), hspo_address()
    assert Script("hspo_print.py", f"{host}:{free_port(host)}", silent).wait() == [f"no packets from {silent}"]


@pytest.mark.timeout(600)
@stall_retried
def test_the_examples_own_tests_pass():
    """examples/test_cell.py against the fixture that examples/conftest.py loads, as a user runs them."""
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "examples"], cwd=ROOT, env=ENV,
                       capture_output=True, text=True, timeout=500)
    assert r.returncode == 0, r.stdout[-5000:] + r.stderr[-3000:]
