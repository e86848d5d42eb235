"""The tutorial's cell program (docs/tutorial/cell-program.md) runs as written against the simulator,
with a fault injected during its first move: it shows the fault, waits for the operator, recovers
without moving the arm, arms again and goes on."""

import threading

import pytest

from fake_util import sim_address, wait_until
from velmora.sim import Simulator

ROBOT = "192.168.1.100"
pytest_plugins = ["stall_retry"]
STALL_RETRIED = True


def cell_program():
    from docs_blocks import block

    return block("docs/tutorial/cell-program.md", "A cell program")


def estop_held(sim):
    """An e-stop a person holds for a second, then releases."""
    sim.set_pendant(estop=True)
    threading.Event().wait(1.0)
    sim.set_pendant(estop=False)


def collision(sim):
    """A servo alarm whose cause is gone at once: the reset clears it."""
    sim.raise_alarm("SRVO-050", "Collision Detect alarm (G:1 A:1)", "SERVO")


@pytest.mark.parametrize("inject, fault", [
    (estop_held, "fault: SRVO-001 Operator panel E-stop"),
    (collision, "fault: SRVO-050 Collision Detect alarm (G:1 A:1)"),
], ids=["estop-held", "collision"])
def test_the_cell_program_waits_for_the_operator_and_goes_on(capsys, inject, fault):
    with Simulator(sim_address()) as sim:
        home = sim.joints[0]

        def during_the_first_move():
            if wait_until(lambda: abs(sim.joints[0] - home) > 1.0, 20.0):
                inject(sim)

        t = threading.Thread(target=during_the_first_move)
        t.start()
        try:
            capsys.readouterr()
            exec(compile(cell_program().replace(ROBOT, sim.address), "cell.py", "exec"), {})
            out = capsys.readouterr().out.splitlines()
        finally:
            t.join(30.0)
        assert out == [fault, "recovered: stop_stream, read_state", "at J1 15.0", "at J1 5.0", "at J1 15.0",
                       "at J1 10.0"]
        assert sim.alarms == [] and abs(sim.joints[0] - home) < 1e-3
