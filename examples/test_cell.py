"""A cell program's own tests against the simulator, faults injected: run with
`python -m pytest examples`."""

import time

import pytest

from velmora import ArmRefusedError, Controller, JointFormat, JointTemplate, RecoveryRefusedError, hmi, stmo
from velmora.controller import Refusal
from velmora.sim import Simulator

SIX = JointTemplate.SIX


def nudge(robot: Controller, degrees: float) -> stmo.MoveOutcome:
    """Moves J1 by `degrees` from where the robot stands."""
    with robot.control_loop() as loop:
        here = loop.wait_for_status(1.0).joints(JointFormat.FanucDeg, SIX)[:6]
    move = robot.move_joints(JointFormat.FanucDeg, SIX, [here[0] + degrees, *here[1:]], scale=0.5)
    return move.wait_timeout(20.0)


def lost_links(robot: Controller, timeout_secs: float = 5.0) -> tuple[str, ...]:
    """The links the Controller has seen lost, once it has seen one: a reset reaches it a moment
    after the simulator sent it."""
    deadline = time.monotonic() + timeout_secs
    while not (lost := robot.state().lost) and time.monotonic() < deadline:
        time.sleep(0.05)
    return lost


def test_an_alarm_is_recovered(velmora_sim: Simulator) -> None:
    with Controller(velmora_sim.address) as robot:
        robot.arm()
        velmora_sim.raise_alarm("SRVO-050", "Collision Detect alarm (G:1 A:3)", "SERVO")
        state = robot.state()
        assert state.faulted and [alarm.code for alarm in state.alarms] == ["SRVO-050"]
        recovery = robot.recover()  # the reset clears it: the cause has gone
        assert recovery.remaining == () and velmora_sim.alarms == []
        robot.arm()
        assert nudge(robot, 2.0) is stmo.MoveOutcome.Reached
        robot.end_stream()


def test_an_estop_held_is_refused_until_released(velmora_sim: Simulator) -> None:
    with Controller(velmora_sim.address) as robot:
        velmora_sim.set_pendant(estop=True)
        with pytest.raises(RecoveryRefusedError) as refused:
            robot.recover()
        assert refused.value.reason is Refusal.SERVO_OFF
        velmora_sim.set_pendant(estop=False)
        robot.recover()
        robot.arm()


def test_a_cut_link_is_connected_anew(velmora_sim: Simulator) -> None:
    with Controller(velmora_sim.address, stream_motion=False) as robot:
        parts = robot.hmi.register_asg(float, index=1, timeout_secs=1.0)
        parts.write(robot.hmi, 7.0).wait_timeout(1.0)
        velmora_sim.cut("hmi")
        with pytest.raises(hmi.NetworkError):
            parts.read(robot.hmi).wait_timeout(1.0)
        assert robot.reconnect(attempts=10).attempts >= 1
        assert parts.read(robot.hmi).wait_timeout(1.0) == 7.0  # the same variable, registered anew


def test_a_program_abandoned_until_a_cold_start(velmora_sim: Simulator) -> None:
    with Controller(velmora_sim.address, stream_motion=False, hmi=False) as robot:
        robot.arm()  # the RMI program runs
        velmora_sim.cut("rmi")  # its session ends without FRC_Disconnect: the program is abandoned
        assert lost_links(robot) == ("rmi",)
        robot.reconnect(attempts=10)
        with pytest.raises(ArmRefusedError, match="abandoned until a cold start"):
            robot.arm()
        velmora_sim.restart()  # a cold start: every connection reset
        assert lost_links(robot) == ("rmi",)
        robot.reconnect(attempts=10)
        robot.arm()
