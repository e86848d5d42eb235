"""Faults a test injects into the simulator, as velmora's drivers see them: each fault on each
interface (a table of cases), alarms by severity, the cold start that ends an abandoned RMI
session, and the arguments the fault calls take.

Times are judged only from below: a reply held or a link silent for t seconds cannot reach the
driver sooner, however busy the host is, so "it took at least t" holds on any machine."""

import math
import time

import pytest

from fake_hspo import start_broker
from fake_util import wait_until
from test_sim import RawRmi, drivers, first_status, sim  # noqa: F401  (fixtures)
from velmora import JointFormat, JointTemplate, hmi, hspo, rmi, stmo

# A test that fails after a stall of the host (its process stopped for 0.3 s or more, which ends
# a stream) runs again.
pytest_plugins = ["stall_retry"]
STALL_RETRIED = True

FMT, SIX = JointFormat.FanucDeg, JointTemplate.SIX


class Cell:
    """One simulator (with HSPO pushed to a broker of this process) and velmora's drivers on it,
    each made on first use."""

    def __init__(self, sim, drivers):
        self._made = {}
        self._drivers = drivers
        self.host, self.port = start_broker()
        self.sim = sim(hspo_to=(self.host, self.port))

    def _once(self, name, make):
        if name not in self._made:
            self._made[name] = make()
        return self._made[name]

    def rmi(self):
        return self._once("rmi", lambda: self._drivers[0](self.sim.address))

    def stream(self):
        return self._once("stream", lambda: self._drivers[1](self.sim.address))

    def panel(self):
        return self._once("panel", lambda: self._drivers[2](self.sim.address))

    def receiver(self):
        return self._once("receiver", lambda: hspo.HspoReceiver(self.sim.address, 1024, 0.5))

    def clock_ms(self):
        """The controller's clock now, as an RMI read reports it."""
        return self.rmi().send(rmi.FrcReadJointAngles()).wait_timeout(5.0).time_tag


@pytest.fixture
def cell(sim, drivers):
    return Cell(sim, drivers)


def took_at_least(secs, call):
    start = time.monotonic()
    value = call()
    assert time.monotonic() - start >= secs
    return value


def moving(c):
    """A stream with a long move under way: (stream, its handle)."""
    stream = c.stream()
    here = first_status(stream).joints(FMT, SIX)[:6]
    move = stream.move_joints(FMT, SIX, [here[0] + 60.0, *here[1:]])
    assert wait_until(lambda: c.sim.joints[0] > here[0] + 0.5, 5.0), "the move is under way"
    return stream, move


def statuses_flowing(c, count=10):
    """The stream, once `count` statuses more have come."""
    stream = c.stream()
    first_status(stream)
    seen = []
    assert wait_until(lambda: seen.extend(stream.pull_states()) or len(seen) >= count, 5.0)
    return stream


def joint_packets(c, count):
    """The next `count` joint packets the receiver gets (and those waiting before them)."""
    got = []
    assert wait_until(lambda: got.extend(c.receiver().joint.recv_all()) or len(got) >= count, 10.0), len(got)
    return got


def largest_gap(packets):
    return max(b.index - a.index for a, b in zip(packets, packets[1:]))


# --- RMI ---------------------------------------------------------------------------------------

def rmi_cut(c):
    robot = c.rmi()
    robot.send(rmi.FrcGetStatus()).wait_timeout(5.0)
    c.sim.cut("rmi")
    with pytest.raises(rmi.NetworkError) as caught:
        robot.send(rmi.FrcGetStatus()).wait_timeout(5.0)
    # The driver saw the reset before the request, or the request's write met it.
    assert (str(caught.value) == "Fanuc appears to be disconnected"
            or isinstance(caught.value, (ConnectionResetError, BrokenPipeError))), repr(caught.value)
    assert wait_until(lambda: not robot.is_connected(), 5.0)


def rmi_silence(c):
    robot = c.rmi()
    robot.send(rmi.FrcGetStatus()).wait_timeout(5.0)
    c.sim.silence("rmi", 0.4)
    din = took_at_least(0.4, lambda: robot.send(rmi.FrcReadDIN(1)).wait_timeout(10.0))
    assert din.port_value == 0 and robot.is_connected()


def rmi_delay(c):
    robot = c.rmi()
    c.sim.delay("rmi", 0.3)
    status, din = took_at_least(0.3, lambda: [h.wait_timeout(10.0) for h in (
        robot.send(rmi.FrcGetStatus()), robot.send(rmi.FrcReadDIN(2)))])
    assert (status.servo_ready, din.port_number) == (1, 2)
    c.sim.delay("rmi", 0)
    assert robot.send(rmi.FrcReadDIN(3)).wait_timeout(5.0).port_number == 3


def rmi_drop(c):
    robot = c.rmi()
    c.sim.drop_replies("rmi", 1)
    lost = robot.send(rmi.FrcGetStatus())
    assert robot.send(rmi.FrcReadDIN(4)).wait_timeout(5.0).port_number == 4, "the next reply comes"
    with pytest.raises(RuntimeError):
        lost.wait_timeout(0.2)


# --- Stream Motion --------------------------------------------------------------------------------

def stream_cut(c):
    stream, move = moving(c)
    c.sim.cut("stream")
    assert move.wait_timeout(10.0) == stmo.MoveOutcome.Ended
    assert c.sim.alarms == [], "a cut stream posts no alarm"


def stream_silence_moving(c):
    stream, move = moving(c)
    c.sim.silence("stream", 1.0)
    assert move.wait_timeout(10.0) == stmo.MoveOutcome.Ended
    assert wait_until(lambda: c.sim.alarms, 5.0) == ["MOTN-603 ST: Command buffer empty"], "its buffer ran dry"


def stream_silence_idle(c):
    stream = statuses_flowing(c)
    c.sim.silence("stream", 1.0)
    assert wait_until(lambda: not stream.is_started(), 10.0), "statuses stopped for 0.5 s end the stream"
    assert c.sim.alarms == [], "a stream at rest posts no alarm"


def stream_delay(c):
    stream = statuses_flowing(c)
    c.sim.delay("stream", 0.3)
    asked = c.clock_ms()
    later = []
    assert wait_until(lambda: later.extend(s for s in stream.pull_states() if s.time_stamp >= asked) or later, 10.0)
    assert c.clock_ms() - later[0].time_stamp >= 299, "a status sent after the delay came at least 0.3 s late"


def stream_drop(c):
    stream = statuses_flowing(c)
    c.sim.drop_replies("stream", 5)
    assert wait_until(lambda: stream.stats().lost_statuses >= 5, 10.0)


# --- SNPX HMI ------------------------------------------------------------------------------------

def hmi_cut(c):
    panel = c.panel()
    panel.read(hmi.Register, 1).wait_timeout(5.0)
    c.sim.cut("hmi")
    with pytest.raises((hmi.NetworkError, OSError)):
        panel.read(hmi.Register, 1).wait_timeout(5.0)
    assert wait_until(lambda: not panel.is_connected(), 5.0)


def hmi_silence(c):
    panel = c.panel()
    panel.write(hmi.Register, 1, 7).wait_timeout(5.0)
    c.sim.silence("hmi", 0.4)
    assert took_at_least(0.4, lambda: panel.read(hmi.Register, 1).wait_timeout(10.0)) == 7
    assert panel.is_connected()


def hmi_delay(c):
    panel = c.panel()
    c.sim.delay("hmi", 0.3)
    took_at_least(0.3, lambda: panel.write(hmi.Register, 2, 9).wait_timeout(10.0))
    assert panel.read(hmi.Register, 2).wait_timeout(10.0) == 9


def hmi_drop(c):
    panel = c.panel()
    panel.write(hmi.Register, 3, 5).wait_timeout(5.0)
    c.sim.drop_replies("hmi", 1)
    lost = panel.read(hmi.Register, 3)
    assert panel.read(hmi.Register, 3).wait_timeout(5.0) == 5, "the next reply comes"
    with pytest.raises(hmi.OperationTimeoutError):  # a later reply shows it will never come
        lost.wait_timeout(0.0)


# --- HSPO ----------------------------------------------------------------------------------------

def hspo_cut(c):
    with pytest.raises(ValueError, match="hspo has no connection to cut"):
        c.sim.cut("hspo")


def hspo_silence(c):
    got = joint_packets(c, 5)[-1:]
    c.sim.silence("hspo", 0.5)
    assert wait_until(lambda: largest_gap(got + joint_packets(c, 2)) >= 0.5 / 0.008 / 2, 10.0)


def hspo_delay(c):
    joint_packets(c, 5)
    c.sim.delay("hspo", 0.3)
    asked = c.clock_ms()
    later = []
    assert wait_until(lambda: later.extend(p for p in c.receiver().joint.recv_all() if p.clock // 1000 >= asked)
                      or later, 10.0)
    assert c.clock_ms() - later[0].clock // 1000 >= 299, "a packet sent after the delay came at least 0.3 s late"


def hspo_drop(c):
    before = joint_packets(c, 5)[-1:]
    c.sim.drop_replies("hspo", 6)  # three periods: a TCP and a joint packet each
    assert largest_gap(before + joint_packets(c, 10)) >= 4


FAULTS = {
    "rmi cut": rmi_cut, "rmi silence": rmi_silence, "rmi delay": rmi_delay, "rmi drop": rmi_drop,
    "stream cut": stream_cut, "stream silence while moving": stream_silence_moving,
    "stream silence at rest": stream_silence_idle, "stream delay": stream_delay, "stream drop": stream_drop,
    "hmi cut": hmi_cut, "hmi silence": hmi_silence, "hmi delay": hmi_delay, "hmi drop": hmi_drop,
    "hspo cut": hspo_cut, "hspo silence": hspo_silence, "hspo delay": hspo_delay, "hspo drop": hspo_drop,
}


@pytest.mark.parametrize("case", FAULTS.values(), ids=FAULTS.keys())
def test_each_fault_as_a_driver_sees_it(cell, case):
    case(cell)


def test_faults_undone_by_a_call_or_by_themselves(cell):
    """After each fault, the interface serves as before: a silence ends, a delay is set back to 0,
    the dropped replies are counted off, a cut connection is made anew."""
    c = cell
    for interface in ("rmi", "hmi"):
        c.sim.silence(interface, 30.0)
        c.sim.silence(interface, 0)
        c.sim.delay(interface, 30.0)
        c.sim.delay(interface, 0)
        c.sim.drop_replies(interface, 100)
        c.sim.drop_replies(interface, 0)
    assert c.rmi().send(rmi.FrcReadDIN(1)).wait_timeout(5.0).port_value == 0
    assert c.panel().read(hmi.Register, 1).wait_timeout(5.0) == 0
    c.sim.cut("rmi")
    c.sim.cut("hmi")
    again = rmi.RmiDriver(rmi.RmiDriverConfig(c.sim.address, timeout_secs=2.0))
    again.connect()
    assert again.send(rmi.FrcGetStatus()).wait_timeout(5.0).servo_ready == 1
    again.disconnect()
    panel = hmi.HmiDriver(c.sim.address)
    panel.connect(2.0)
    assert panel.read(hmi.Register, 1).wait_timeout(5.0) == 0
    panel.disconnect()


# --- alarms ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("severity, stops, servo_off, code", [
    ("WARN", False, False, hmi.AlarmSeverity.Warning),
    ("PAUSE.G", True, False, hmi.AlarmSeverity.PauseGlobal),
    ("STOP.G", True, False, hmi.AlarmSeverity.StopGlobal),
    ("SERVO", True, True, hmi.AlarmSeverity.ServoAlarm),
    ("SYSTEM", True, True, hmi.AlarmSeverity.SystemAlarm),
])
def test_a_raised_alarm_as_the_controller_posts_it(sim, drivers, severity, stops, servo_off, code):
    """Any severity but WARN ends the RMI program and the stream and refuses FRC_Initialize; the
    servo severities also turn the servos off (ServoReady 0, the status' system-ready bit clear,
    "Controller Servo is Off."). RMI and the HMI read it back; FRC_Reset clears it."""
    rmi_driver, stream_driver, panel = drivers
    s = sim()
    robot, stream, h = rmi_driver(s.address), stream_driver(s.address), panel(s.address)
    robot.send(rmi.FrcInitialize()).wait_timeout(5.0)
    first_status(stream)
    s.raise_alarm("SRVO-050", "Collision Detect alarm (G:1 A:2)", severity)
    text = "SRVO-050 Collision Detect alarm (G:1 A:2)"
    assert s.alarms == [text]
    assert robot.send(rmi.FrcReadError()).wait_timeout(5.0).error_data == text
    alarm = h.register_asg(hmi.AlarmData, source=hmi.AlarmSource.Active, line=1, timeout_secs=5.0).read(h)
    alarm = alarm.wait_timeout(5.0)
    assert (alarm.msg, alarm.severity, alarm.id, alarm.number) == (text, code, 11, 50)

    status = robot.send(rmi.FrcGetStatus()).wait_timeout(5.0)
    assert (status.servo_ready, status.program_status) == (int(not servo_off), 0 if stops else 2)
    seen = []

    def statuses():
        seen.extend(stream.pull_states())
        return seen

    if stops:  # one last status without the ready bit, then none
        assert wait_until(lambda: statuses() and not seen[-1].status_bits().ready_for_commands(), 5.0)
        time.sleep(0.1)
        assert stream.pull_states() == [], "the stream has ended"
    else:
        assert wait_until(lambda: len(statuses()) >= 3, 5.0)
        assert seen[-1].status_bits().ready_for_commands()
    assert seen[-1].status_bits().sysrdy() == (not servo_off)
    refusal = ("Controller Servo is Off. (2556935)" if servo_off else "Invalid Controller State. (2556943)"
               if stops else "Program already exists (7015)")
    with pytest.raises(rmi.CommandError) as refused:
        robot.send(rmi.FrcInitialize()).wait_timeout(5.0)
    assert str(refused.value) == f"Fanuc returned error#: {refusal}"

    robot.send(rmi.FrcReset()).wait_timeout(5.0)
    assert s.alarms == []
    assert robot.send(rmi.FrcGetStatus()).wait_timeout(5.0).servo_ready == 1
    if stops:
        robot.send(rmi.FrcInitialize()).wait_timeout(5.0)


# --- the abandoned RMI session and the cold start --------------------------------------------------

def test_an_abandoned_session_is_refused_until_a_restart(sim, drivers):
    """A session that ends without FRC_Disconnect while RMI runs (here: reset by the network)
    abandons its program: FRC_Initialize is refused with 7015 and FRC_Abort with RMIT-014 in every
    later session, FRC_Reset changes nothing; restart() (a cold start) ends it, and the next
    FRC_Initialize is accepted."""
    s = sim()
    robot = drivers[0](s.address)
    robot.send(rmi.FrcInitialize()).wait_timeout(5.0)
    s.cut("rmi")
    for _ in range(2):  # in two later sessions
        again = rmi.RmiDriver(rmi.RmiDriverConfig(s.address, timeout_secs=2.0))
        again.connect()
        with pytest.raises(rmi.CommandError, match=r"Program already exists \(7015\)$"):
            again.send(rmi.FrcInitialize()).wait_timeout(5.0)
        with pytest.raises(rmi.CommandError, match=r"RMI Command Fail\. \(2556942\)$"):
            again.send(rmi.FrcAbort()).wait_timeout(5.0)
        again.send(rmi.FrcReset()).wait_timeout(5.0)
        with pytest.raises(rmi.CommandError, match=r"Program already exists \(7015\)$"):
            again.send(rmi.FrcInitialize()).wait_timeout(5.0)
        again.disconnect()
    s.restart()
    fresh = drivers[0](s.address)
    fresh.send(rmi.FrcInitialize()).wait_timeout(5.0)
    assert fresh.send(rmi.FrcWaitTime(0.0)).wait_timeout(5.0).sequence_id == 1


def test_a_restart_resets_every_connection_and_keeps_the_memory(cell):
    """A cold start: RMI and HMI connections reset, the stream ended (a move under way ends), the
    alarms cleared, the controller's clock from 0; the registers and I/O kept."""
    c = cell
    robot, h = c.rmi(), c.panel()
    h.write(hmi.Register, 5, 321).wait_timeout(5.0)
    robot.send(rmi.FrcWriteDOUT(2, rmi.OnOff.ON)).wait_timeout(5.0)
    time.sleep(1.5)
    running_for = c.clock_ms()  # 1.5 s at least
    stream, move = moving(c)
    c.sim.raise_alarm("SYST-001", "HOLD", "WARN")
    c.sim.restart()
    assert c.sim.alarms == []
    assert move.wait_timeout(10.0) == stmo.MoveOutcome.Ended
    with pytest.raises(rmi.NetworkError):
        robot.send(rmi.FrcGetStatus()).wait_timeout(5.0)
    with pytest.raises((hmi.NetworkError, OSError)):
        h.read(hmi.Register, 5).wait_timeout(5.0)
    robot, h = c._drivers[0](c.sim.address), c._drivers[2](c.sim.address)
    assert robot.send(rmi.FrcReadJointAngles()).wait_timeout(5.0).time_tag < running_for, "its clock from 0"
    assert h.read(hmi.Register, 5).wait_timeout(5.0) == 321
    assert h.read(hmi.DigitalOutput, 2).wait_timeout(5.0) is True
    stream.stop()
    stream.start(5.0)
    assert first_status(stream).status_bits().ready_for_commands() and c.sim.alarms == []


# --- arguments -------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, error", [
    (lambda s: s.cut("rim"), "interface must be one of 'rmi', 'stream', 'hmi', 'hspo', not 'rim'"),
    (lambda s: s.silence("rmi", -1.0), "secs must be a finite number of seconds, 0 or more, not -1.0"),
    (lambda s: s.silence("hmi", math.nan), "secs must be a finite number of seconds, 0 or more, not nan"),
    (lambda s: s.delay("stream", math.inf), "secs must be a finite number of seconds, 0 or more, not inf"),
    (lambda s: s.delay("hspo", "1"), "secs must be a finite number of seconds, 0 or more, not '1'"),
    (lambda s: s.drop_replies("rmi", -1), "n must be an int, 0 or more, not -1"),
    (lambda s: s.drop_replies("rmi", 1.0), "n must be an int, 0 or more, not 1.0"),
    (lambda s: s.raise_alarm("SRVO050", "x", "WARN"), "code must be a facility and a number"),
    (lambda s: s.raise_alarm("SRVO-050", "a\r\nb", "WARN"), "text must be a str of one line"),
    (lambda s: s.raise_alarm("SRVO-050", "x", "FATAL"), "severity must be one of WARN, PAUSE.L"),
    (lambda s: s.set_payload(10.5), "payload must be a number of kilograms from 0 to 10, not 10.5"),
    (lambda s: s.set_payload(math.nan), "payload must be a number of kilograms from 0 to 10, not nan"),
])
def test_fault_arguments_are_checked(sim, call, error):
    s = sim()
    with pytest.raises(ValueError) as info:
        call(s)
    assert str(info.value).startswith(error)
    assert s.alarms == []


def test_faults_need_a_started_simulator():
    from velmora.sim import Simulator

    s = Simulator()
    for call in (lambda: s.cut("rmi"), lambda: s.silence("hmi", 1.0), lambda: s.delay("stream", 1.0),
                 lambda: s.drop_replies("hspo", 1), lambda: s.raise_alarm("SRVO-001", "x", "SERVO"), s.restart):
        with pytest.raises(RuntimeError, match="the simulator is not started: call start\\(\\) first"):
            call()
