"""The simulator is typed: `mypy --strict` passes on velmora.sim itself and on a test that injects
every fault, and a wrong call (an interface or a severity misspelt, a count given as text) is an
error a type checker reports."""

import os
import subprocess
import sys

import pytest

import velmora

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))
pytestmark = pytest.mark.timeout(900)

RIGHT = """\
from collections.abc import Iterator
from velmora.sim import Simulator

def cell(velmora_sim: Simulator) -> None:
    velmora_sim.raise_alarm("SRVO-050", "Collision Detect alarm", "SERVO")
    velmora_sim.cut("rmi")
    velmora_sim.silence("hmi", 1.5)
    velmora_sim.delay("stream", 0.01)
    velmora_sim.drop_replies("hspo", 3)
    velmora_sim.set_payload(4.5)
    velmora_sim.restart()
    address: str = velmora_sim.address
    carried: float = velmora_sim.payload

def own() -> Iterator[Simulator]:
    with Simulator(payload=2) as sim:
        yield sim
"""

WRONG = [
    ("sim.cut('rim')", 'Argument 1 to "cut" of "Simulator" has incompatible type "Literal[\'rim\']"'),
    ("sim.raise_alarm('SRVO-050', 'x', 'FATAL')", 'Argument 3 to "raise_alarm" of "Simulator" has incompatible type'),
    ("sim.drop_replies('rmi', '2')", 'Argument 2 to "drop_replies" of "Simulator" has incompatible type "str"'),
    ("sim.silence('stream')", 'Missing positional argument "secs" in call to "silence" of "Simulator"'),
]


def mypy(folder, *args):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([PACKAGE_PARENT, os.environ.get("PYTHONPATH", "")])}
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(folder / "cache"), *args],
                          cwd=folder, env=env, capture_output=True, text=True, timeout=600)


def test_the_simulator_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy", reason="mypy comes with the test extra")
    (tmp_path / "right.py").write_text(RIGHT)
    for i, (line, _) in enumerate(WRONG):
        (tmp_path / f"wrong_{i}.py").write_text(f"from velmora.sim import Simulator\nsim = Simulator()\n{line}\n")
    r = mypy(tmp_path, "-p", "velmora.sim")
    assert r.returncode == 0, r.stdout
    r = mypy(tmp_path, "right.py", *(f"wrong_{i}.py" for i in range(len(WRONG))))
    assert not [ln for ln in r.stdout.splitlines() if ln.startswith("right.py")], r.stdout
    for i, (_, message) in enumerate(WRONG):
        assert any(ln.startswith(f"wrong_{i}.py:3: error: {message}") for ln in r.stdout.splitlines()), r.stdout
