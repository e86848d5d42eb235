"""A cell program: it waits for the operator to make the cell ready (the pendant in AUTO and
disabled, no e-stop), then moves out and back on J1. On a fault it shows the fault, waits for the
operator, recovers, arms again and goes on.

    python examples/cell_program.py 192.168.1.100
"""

import sys

from velmora import Controller, JointFormat, JointTemplate, NotArmedError, stmo

SIX = JointTemplate.SIX


def arrived(robot: Controller, target: list[float]) -> bool:
    """Moves to `target` at half the controller's limits: True once it is reached, False after a
    fault."""
    try:
        move = robot.move_joints(JointFormat.FanucDeg, SIX, target, scale=0.5)
    except NotArmedError:  # a fault the Controller saw before the move: nothing was sent
        return False
    return move.wait_timeout(20.0) is stmo.MoveOutcome.Reached


def ready(robot: Controller) -> None:
    """Waits for the operator, saying so when the cell is not ready, then recovers and arms."""
    state = robot.state()
    if state.faulted or state.mode is not None and state.mode.name != "AUTO" or state.pendant_enabled:
        print("waiting for the operator:", "; ".join(state.faults) or "the pendant", flush=True)
    robot.wait_until_recoverable(timeout_secs=600.0)  # AUTO, pendant off, e-stop released; Ctrl-C ends it
    recovery = robot.recover()  # nothing it sends can move the arm
    print("recovered:", ", ".join(step.name for step in recovery.steps if step.ran), flush=True)
    robot.arm()  # the program's own decision to move


def main(address: str) -> None:
    with Controller(address) as robot:
        ready(robot)
        with robot.control_loop() as loop:
            home = loop.wait_for_status(1.0).joints(JointFormat.FanucDeg, SIX)[:6]
        for j1 in (5.0, -5.0, 0.0):
            target = [home[0] + j1, *home[1:]]
            while not arrived(robot, target):
                fault = robot.wait_for_fault(timeout_secs=2.0)  # the state that stopped the move
                print("fault:", "; ".join(alarm.text for alarm in fault.alarms) or "; ".join(fault.faults),
                      flush=True)
                ready(robot)
            print("at J1", round(target[0], 3), flush=True)
        robot.end_stream()


if __name__ == "__main__":
    main(sys.argv[1])
