"""The simulator as a pytest fixture: `Simulator()` on a free loopback address of its own, and the
`velmora_sim` fixture of the plugin velmora.sim.pytest_plugin, which pytest loads only when asked,
under pytest-xdist: 20 tests, each with its own simulator, on 4 workers, five times over."""

import os
import socket
import subprocess
import sys
import textwrap

import pytest

import velmora
from velmora import rmi
from velmora.sim import Simulator
from velmora.sim import _simulator
from velmora.sim.pytest_plugin import velmora_sim  # noqa: F401  (the fixture, used here too)

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))


def test_a_simulator_takes_a_free_loopback_address_of_its_own():
    sims = [Simulator().start() for _ in range(8)]
    try:
        addresses = [s.address for s in sims]
        assert len(set(addresses)) == 8
        for a in addresses:
            parts = a.split(".")
            assert parts[0] == "127" and parts[1] != "0" and 1 <= int(parts[3]) <= 254
    finally:
        for s in sims:
            s.stop()


def test_an_address_with_a_port_taken_is_passed_over(monkeypatch):
    """The first address it tries has one of its ports (the HMI's) taken: it tries another."""
    taken = socket.create_server(("127.201.1.1", 60008))
    tried = iter(["127.201.1.1", "127.201.1.2"])
    monkeypatch.setattr(_simulator, "_random_loopback", lambda: next(tried))
    try:
        with Simulator() as s:
            assert s.address == "127.201.1.2"
            robot = rmi.RmiDriver(rmi.RmiDriverConfig(s.address, timeout_secs=5.0))
            robot.connect()
            assert robot.send(rmi.FrcGetStatus()).wait_timeout(5.0).servo_ready == 1
            robot.disconnect()
    finally:
        taken.close()


def test_the_fixture_serves_a_test(velmora_sim):  # noqa: F811
    robot = rmi.RmiDriver(rmi.RmiDriverConfig(velmora_sim.address, timeout_secs=5.0))
    robot.connect()
    assert robot.send(rmi.FrcReadDIN(1)).wait_timeout(5.0).port_value == 0
    robot.disconnect()


CELL_TESTS = '''
import pytest
from velmora import JointFormat, JointTemplate, hmi, rmi


@pytest.mark.parametrize("n", range(20))
def test_cell(velmora_sim, n):
    """A cell test: its own simulator; an RMI move, a register written and read over SNPX."""
    robot = rmi.RmiDriver(rmi.RmiDriverConfig(velmora_sim.address, timeout_secs=5.0))
    robot.connect()
    robot.send(rmi.FrcInitialize()).wait_timeout(5.0)
    target = rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, n, 0, 0, 0, -90, 0)
    move = rmi.FrcJointMotionJRep(target, rmi.SpeedType.MilliSeconds, 100, rmi.TermType.FINE, 0)
    assert robot.send(move).wait_timeout(5.0).sequence_id == 1
    robot.disconnect()
    panel = hmi.HmiDriver(velmora_sim.address)
    panel.connect(5.0)
    panel.write(hmi.Register, 1, n).wait_timeout(5.0)
    assert panel.read(hmi.Register, 1).wait_timeout(5.0) == n
    panel.disconnect()
    assert velmora_sim.joints[0] == n
'''


def run_pytest(folder, *args):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([PACKAGE_PARENT, os.environ.get("PYTHONPATH", "")])}
    return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *args], cwd=folder,
                          env=env, capture_output=True, text=True, timeout=300)


@pytest.fixture
def cell_tests(tmp_path):
    (tmp_path / "test_cell.py").write_text(textwrap.dedent(CELL_TESTS))
    return tmp_path


@pytest.mark.timeout(900)
def test_twenty_cell_tests_under_xdist_five_times(cell_tests):
    pytest.importorskip("xdist", reason="pytest-xdist comes with the test extra")
    for _ in range(5):
        r = run_pytest(cell_tests, "-p", "velmora.sim.pytest_plugin", "-n", "4")
        assert r.returncode == 0 and "20 passed" in r.stdout, r.stdout[-3000:] + r.stderr[-3000:]


def test_the_plugin_is_loaded_only_when_asked(cell_tests):
    """Without -p (or a conftest line) pytest does not know the fixture; with the conftest line it
    does."""
    r = run_pytest(cell_tests, "test_cell.py::test_cell[3]")
    assert r.returncode != 0 and "fixture 'velmora_sim' not found" in r.stdout
    (cell_tests / "conftest.py").write_text('pytest_plugins = ["velmora.sim.pytest_plugin"]\n')
    r = run_pytest(cell_tests, "test_cell.py::test_cell[3]")
    assert r.returncode == 0 and "1 passed" in r.stdout, r.stdout[-3000:]


def test_the_readme_cell_tests_pass(tmp_path):
    """The tutorial's tests against the fixture (faults included) pass as written."""
    from docs_blocks import block

    (tmp_path / "test_readme_cell.py").write_text(block("docs/tutorial/ci.md", "The fixture"))
    r = run_pytest(tmp_path, "-p", "velmora.sim.pytest_plugin")
    assert r.returncode == 0 and "2 passed" in r.stdout, r.stdout[-3000:] + r.stderr[-3000:]
