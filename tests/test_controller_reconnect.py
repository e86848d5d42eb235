"""velmora.Controller's reconnect() against the simulator, through the recording proxy of
test_controller.py: after a cut link (the RMI program the lost session abandoned, found by arm()
and mended by a cold start), when it gives up, past a thousand attempts, ended by disconnect(), and
the heartbeat that notices a silent link."""

import threading

import pytest

from fake_util import wait_until
from test_controller import WAIT, cell, here, joint_move, moves, rmi_names  # noqa: F401
from velmora import ArmRefusedError, ControllerError, NotArmedError, ReconnectError, RecoveryRefusedError, VelmoraError
from velmora.controller import ABANDONED, Refusal

pytest_plugins = ["stall_retry"]
STALL_RETRIED = True


# --- reconnect() ------------------------------------------------------------------------------------


@pytest.mark.parametrize("choice", [
    {"stream_motion": False, "hmi": False},
    {},
], ids=["rmi", "all"])
def test_reconnect_after_a_cut_link(cell, choice):
    """Every TCP connection reset while armed, the RMI program running: state() sees the lost links
    and disarms. reconnect() once the link is back connects them anew and tries FRC_Abort on the
    lost session's program, which the controller keeps abandoned and refuses (2556942); it resends
    no motion and does not arm, and the same AsgInterface reads on the new connection. arm() is
    refused naming the abandoned program (7015), its FRC_Initialize the only thing sent that could
    move. After a cold start, reconnect() and arm() work, and RMI numbers from 1 again."""
    sim, proxy, ctl = cell(**choice)
    register = ctl.hmi.register_asg(float, index=7, timeout_secs=WAIT) if "hmi" not in choice else None
    if register is not None:
        register.write(ctl.hmi, 12.5).wait_timeout(WAIT)  # a value no fresh register holds
    ctl.arm()
    if "stream_motion" not in choice:
        ctl.end_stream()  # RMI motion from here on: the stream stops first
    assert ctl.send(joint_move(0.0)).wait_timeout(WAIT).sequence_id == 1
    proxy.cut()
    assert wait_until(lambda: not ctl.rmi.is_connected(), WAIT)
    state = ctl.state()
    assert "rmi" in state.lost and state.faulted and not state.armed
    with pytest.raises(NotArmedError, match="lost"):
        ctl.send(joint_move(5.0))
    with pytest.raises(RecoveryRefusedError, match="reconnect"):
        ctl.recover()
    proxy.mend()
    mark = proxy.mark()
    result = ctl.reconnect(attempts=3, first_delay=0.1)
    assert result.attempts == 1 and result.delays == ()
    abort = {step.name: step for step in result.steps}["abort_program"]
    assert abort.ran and "(2556942)" in abort.detail and "abandoned" in abort.detail
    sent = proxy.since(mark)
    assert [n for n in rmi_names(sent) if n != "FRC_GetStatus"] == ["FRC_Connect", "FRC_Abort"]
    assert moves(sent) == [] and not ctl.state().armed
    if register is not None:
        assert register.read(ctl.hmi).wait_timeout(WAIT) == 12.5

    mark = proxy.mark()
    with pytest.raises(ArmRefusedError, match=r"arm\(\) refused: the RMI program is abandoned until a cold start "
                       r"of the controller: .*\(7015\)") as refused:
        ctl.arm()
    assert refused.value.faults == (ABANDONED,) and refused.value.reason is Refusal.PROGRAM_ABANDONED
    assert [line.get("Command") for line in moves(proxy.since(mark))] == ["FRC_Initialize"]
    # From then on the state says so, a fault; recover() cannot mend it, and arm() refuses at once.
    state = ctl.state()
    assert state.program_abandoned and state.faulted and not state.armed
    assert state.faults == (f"{ABANDONED}: restart the controller, then reconnect()",)
    mark = proxy.mark()
    with pytest.raises(RecoveryRefusedError, match="restart the controller") as refused_recovery:
        ctl.recover()
    assert refused_recovery.value.reason is Refusal.PROGRAM_ABANDONED
    with pytest.raises(ArmRefusedError) as refused:
        ctl.arm()
    assert refused.value.reason is Refusal.PROGRAM_ABANDONED
    assert moves(proxy.since(mark)) == [], "no FRC_Initialize again"

    sim.restart()  # a cold start: every connection reset, the abandoned program gone
    assert wait_until(lambda: not ctl.rmi.is_connected(), WAIT)
    result = ctl.reconnect(attempts=3, first_delay=0.1)
    assert [(s.name, s.ran) for s in result.steps if s.name == "abort_program"] == [("abort_program", False)]
    state = ctl.state()
    assert state.program_abandoned is False and not state.faulted
    ctl.arm()
    if "stream_motion" not in choice:
        ctl.end_stream()
    assert ctl.send(joint_move(10.0)).wait_timeout(WAIT).sequence_id == 1
    assert here(sim)[0] == 10.0


def test_reconnect_gives_up_after_its_attempts(cell):
    """A link that stays down: reconnect(attempts=3) tries three times, waiting first_delay, then
    twice that (up to max_delay) between them, and raises with the last error as its cause."""
    sim, proxy, ctl = cell(stream_motion=False, hmi=False)
    proxy.cut()
    assert wait_until(lambda: not ctl.rmi.is_connected(), WAIT)
    before = len(proxy.attempts)
    with pytest.raises(ReconnectError, match="gave up after 3 attempts") as gave_up:
        ctl.reconnect(attempts=3, first_delay=0.2, max_delay=0.3)
    assert (gave_up.value.attempts, gave_up.value.delays) == (3, (0.2, 0.3))
    assert isinstance(gave_up.value.__cause__, (VelmoraError, OSError))
    tries = [t for t, port in proxy.attempts[before:] if port == 16001]
    assert len(tries) == 3
    assert tries[1] - tries[0] >= 0.2 and tries[2] - tries[1] >= 0.3, "each wait at least its delay"
    proxy.mend()
    assert ctl.reconnect(attempts=1).attempts == 1 and ctl.state().lost == ()


def test_reconnect_goes_on_past_a_thousand_attempts(cell):
    """A link down for hours: reconnect() without a bound may try thousands of times, its delay
    staying at max_delay. Here without delays, so that the attempts come at once; it gives up only
    when its attempts are used up."""
    sim, proxy, ctl = cell(stream_motion=False, hmi=False)
    proxy.cut()
    assert wait_until(lambda: not ctl.rmi.is_connected(), WAIT)
    with pytest.raises(ReconnectError, match="gave up after 1100 attempts") as gave_up:
        ctl.reconnect(attempts=1100, first_delay=0.0, max_delay=0.0)
    assert gave_up.value.delays == (0.0,) * 1099
    proxy.mend()
    assert ctl.reconnect(attempts=1).attempts == 1


def test_disconnect_ends_a_reconnect_loop_of_another_thread(cell):
    """reconnect() without a bound, its link down: another thread's recover() is refused at once
    (one lifecycle call at a time), and disconnect() ends the loop at its next wait."""
    sim, proxy, ctl = cell(stream_motion=False, hmi=False)
    proxy.cut()
    assert wait_until(lambda: not ctl.rmi.is_connected(), WAIT)
    outcome = []

    def loop():
        try:
            ctl.reconnect(first_delay=0.05, max_delay=0.1)
        except BaseException as e:
            outcome.append(e)

    t = threading.Thread(target=loop)
    t.start()
    assert wait_until(lambda: len(proxy.attempts) >= 3, WAIT)
    with pytest.raises(ControllerError, match="another thread"):
        ctl.recover()
    ctl.disconnect()
    t.join(WAIT)
    assert not t.is_alive()
    assert isinstance(outcome[0], ReconnectError) and "disconnect()" in str(outcome[0])
    assert not ctl.rmi.is_connected()


def test_the_heartbeat_notices_a_silent_link(cell):
    """heartbeat_secs reaches both TCP drivers: with the link silent both ways (no reset), RMI and
    SNPX HMI end their connections within about twice the period, state() names both links lost,
    and reconnect() mends them once bytes flow again."""
    sim, proxy, ctl = cell(stream_motion=False, heartbeat_secs=0.5)
    assert ctl.state().lost == ()
    proxy.hold()
    assert wait_until(lambda: not ctl.rmi.is_connected() and not ctl.hmi.is_connected(), 10.0), \
        "both links ended by their heartbeats"
    state = ctl.state()
    assert state.lost == ("rmi", "hmi") and state.faulted
    proxy.hold(False)
    assert ctl.reconnect(attempts=5, first_delay=0.2).attempts >= 1
    assert ctl.state().lost == ()
