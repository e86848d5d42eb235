"""A cell program: it waits for the operator to make the cell ready (the pendant in AUTO and
disabled), then moves out and back on J1. On a fault it shows the alarm, waits for the operator
while a person must act (an e-stop held, the pendant out of AUTO), recovers, arms again and goes on.

    python examples/cell_program.py 192.168.1.100
"""

import sys
import time

from velmora import Controller, JointFormat, JointTemplate, NotArmedError, RecoveryRefusedError, stmo
from velmora.controller import PendantMode, Refusal

SIX = JointTemplate.SIX


# What a person mends: recover() refuses, naming it, until the cell is ready again.
FOR_THE_OPERATOR = (Refusal.MODE, Refusal.PENDANT_ENABLED, Refusal.SERVO_OFF)


def wait_for_the_operator(robot: Controller, timeout_secs: float = 600.0) -> None:
    """Waits until the pendant is in AUTO and disabled; says once what it waits for. Raises
    TimeoutError after `timeout_secs`."""
    said = ""
    deadline = time.monotonic() + timeout_secs
    while True:
        state = robot.state()
        waiting = []
        if state.mode is not None and state.mode is not PendantMode.AUTO:
            waiting.append(f"the pendant in {state.mode.name}, not AUTO")
        if state.pendant_enabled:
            waiting.append("the teach pendant enabled")
        if not waiting:
            return
        if "; ".join(waiting) != said:
            said = "; ".join(waiting)
            print("waiting for the operator:", said, flush=True)
        if time.monotonic() > deadline:
            raise TimeoutError(f"the cell was not made ready in {timeout_secs} s: {said}")
        time.sleep(0.2)


def recovered(robot: Controller, timeout_secs: float = 600.0) -> None:
    """Recovers from a fault, waiting for the operator while recover() refuses for what a person
    must mend (an e-stop held, the pendant out of AUTO or enabled)."""
    deadline = time.monotonic() + timeout_secs
    said = ""
    while True:
        wait_for_the_operator(robot, max(0.0, deadline - time.monotonic()))
        try:
            recovery = robot.recover()  # nothing it sends can move the arm
        except RecoveryRefusedError as refused:
            if refused.reason not in FOR_THE_OPERATOR or time.monotonic() > deadline:
                raise SystemExit(f"stopped: {refused}")
            if str(refused) != said:
                said = str(refused)
                print("waiting for the operator:", said, flush=True)
            time.sleep(0.5)
            continue
        print("recovered:", ", ".join(step.name for step in recovery.steps if step.ran), flush=True)
        return


def arrived(robot: Controller, target: list[float]) -> bool:
    """Moves to `target` at half the controller's limits: True once it is reached, False after a
    fault."""
    try:
        move = robot.move_joints(JointFormat.FanucDeg, SIX, target, scale=0.5)
    except NotArmedError:  # a fault the Controller saw before the move: nothing was sent
        return False
    return move.wait_timeout(20.0) is stmo.MoveOutcome.Reached


def main(address: str) -> None:
    with Controller(address) as robot:
        wait_for_the_operator(robot)
        robot.arm()
        with robot.stream.control_loop() as loop:
            home = loop.wait_for_status(1.0).joints(JointFormat.FanucDeg, SIX)[:6]
        for j1 in (5.0, -5.0, 0.0):
            target = [home[0] + j1, *home[1:]]
            while not arrived(robot, target):
                print("fault:", "; ".join(alarm.text for alarm in robot.alarms()) or "none active", flush=True)
                recovered(robot)
                robot.arm()  # the program's own decision to move again
            print("at J1", round(target[0], 3), flush=True)
        robot.stream.end_stream()


if __name__ == "__main__":
    main(sys.argv[1])
