"""Stream Motion value classes: poses, motion commands, I/O types, status packets, errors and
I/O statistics."""
import math
import os
import select
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

from velmora import JointFormat, JointTemplate, JointType, _velmora_core, stmo
from velmora.stmo import (CommandPositionResponsePacket, IoType, MotionCommandPacket, PoseData, RobotStatusPacket,
                          StatusBitfield, StmoStats)

internal = _velmora_core._internal
SIX = JointTemplate.SIX
IO_NONE = getattr(IoType, "None")


def note_of(exc_info):
    return getattr(exc_info.value, "__notes__", [])


def status_packet(status=0x8F, joints=(10.0, -20.0, 30.0, 45.0, -90.0, 180.0, 7.0, 8.0, 9.0)):
    data = (struct.pack(">IIIBBHHHI", 0, 3, 5, status, 1, 2, 3, 4, 99)
            + struct.pack(">9f", 1, 2, 3, 4, 5, 6, 7, 8, 9) + struct.pack(">9f", *joints)
            + struct.pack(">9f", *([0.5] * 9)))
    return internal.stmo_decode(data)[2]


def test_registration_order():
    assert stmo.__all__[:10] == [
        "PoseData", "MotionCommandPacket", "IoType", "StatusBitfield", "RobotStatusPacket",
        "CommandPositionResponsePacket", "AxisMotionConstraint", "JointMovementLimit", "JointMovementLimits",
        "StmoStats"]
    assert stmo.__all__[-8:] == ["StmoHandle", "StreamMotionError", "NetworkError", "ProtocolError",
                                 "InvalidOperationError", "OperationTimeoutError", "StreamEndedError",
                                 "DiscardedError"]
    assert not any(name.startswith("stmo_") for name in stmo.__all__)


# --- PoseData --------------------------------------------------------------------------------------

def test_pose_defaults_text_and_single_precision():
    p = PoseData(1, 2, 3, 4, 5, 6)
    assert (p.e1, p.e2, p.e3) == (0.0, 0.0, 0.0)
    assert str(p) == "PoseData { x: 1, y: 2, z: 3, w: 4, p: 5, r: 6, e1: 0, e2: 0, e3: 0 }"
    assert PoseData(0.1, 0, 0, 0, 0, 0).x == 0.10000000149011612
    q = PoseData(x=-0.0, y=0.1, z=1e20, w=1.5e-7, p=math.inf, r=math.nan, e1=-2.5, e2=True, e3=3)
    assert str(q) == ("PoseData { x: -0, y: 0.1, z: 100000000000000000000, w: 0.00000015, p: inf, r: NaN, "
                      "e1: -2.5, e2: 1, e3: 3 }")
    assert q.to_array()[:3] == [-0.0, 0.10000000149011612, 1.0000000200408773e20]
    assert internal.stmo_pose_debug_text(PoseData(1, 0, 0, 0, 0, 0, 0.00001, 1.5e16, -0.0)) == (
        "PoseData { x: 1.0, y: 0.0, z: 0.0, w: 0.0, p: 0.0, r: 0.0, e1: 1e-5, e2: 1.5e16, e3: -0.0 }")


FLT_MAX = 3.4028234663852886e38


@pytest.mark.parametrize("value, stored", [
    (1e39, math.inf), (-1e300, -math.inf), (3.4028235677973366e38, math.inf),  # at half an ulp past: inf
    (3.4028235e38, FLT_MAX), (-3.40282356e38, -FLT_MAX),                       # below it: the largest
])
def test_values_beyond_single_precision_become_infinities(value, stored):
    p = PoseData(value, 0, 0, 0, 0, 0)
    p.e3 = value
    assert (p.x, p.e3) == (stored, stored)
    assert stmo.AxisMotionConstraint([value] * 20, [0] * 20).no_payload[19] == stored


def test_pose_argument_and_setter_errors():
    with pytest.raises(TypeError) as e:
        PoseData("1", 0, 0, 0, 0, 0)
    assert note_of(e) == ["while processing 'x'"]
    p = PoseData(1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError) as e:
        p.y = "2"
    assert note_of(e) == ["while processing 'y'"]
    assert p.y == 2.0
    with pytest.raises(AttributeError, match="property has no deleter"):
        del p.z
    p.w = 1e40  # beyond f32: stored as infinity
    assert p.w == math.inf
    with pytest.raises(TypeError):
        PoseData(1, 2, 3)


def test_pose_read_from_a_status_is_a_copy():
    s = status_packet()
    pose = s.pose
    pose.x = 1000
    assert s.pose.x == 1.0 and pose.x == 1000.0


# --- MotionCommandPacket ---------------------------------------------------------------------------

def test_motion_command_from_joints_text():
    c = MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, [0, 0, 0, 0, -90, 0])
    assert str(c) == (
        "MotionCommandPacketDouble { seq: 0, last_command: false, read_io_type: None, read_io_index: 0, "
        "read_io_mask: 0, joint_format: true, write_io_type: None, write_io_index: 0, write_io_mask: 0, "
        "write_io_value: 0, joints: [0.0, 0.0, 0.0, 0.0, -90.0, 0.0, 0.0, 0.0, 0.0] }")
    with pytest.raises(TypeError):
        MotionCommandPacket()


def joints_of(c):
    text = str(c)
    return [float(v) for v in text[text.index("joints: [") + 9:-3].split(", ")]


def test_joint_conversion_into_fanuc_degrees():
    abs_deg = MotionCommandPacket.try_from_joints(JointFormat.AbsDeg, SIX, [0, 10, 30, 0, 0, 0])
    assert joints_of(abs_deg)[:3] == [0.0, 10.0, 20.0]
    abs_rad = MotionCommandPacket.try_from_joints(JointFormat.AbsRad, SIX, [math.pi / 2, 0, 0, 0, 0, 0])
    assert joints_of(abs_rad)[0] == pytest.approx(90.0, abs=1e-12)
    track = JointTemplate([JointType.Rotary] * 6 + [JointType.Linear])
    c = MotionCommandPacket.try_from_joints(JointFormat.FanucRad, track, [math.pi] * 7 + [5.0])
    assert joints_of(c) == pytest.approx([180.0] * 6 + [math.pi, 0.0, 0.0])
    seven = MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, [1, 2, 3, 4, 5, 6, 7])
    assert joints_of(seven) == [1, 2, 3, 4, 5, 6, 0, 0, 0]
    nine = MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate([JointType.Rotary] * 9), range(9))
    assert joints_of(nine) == list(range(9))


@pytest.mark.parametrize(
    "template, values, message",
    [
        (SIX, [0] * 5, "StreamMotionError: Joint data len is too small: 5"),
        (JointTemplate.FOUR, [], "StreamMotionError: Joint data len is too small: 0"),
        (JointTemplate([JointType.Rotary] * 3), [0] * 9, "StreamMotionError: Invalid Joint Count: 3"),
        (JointTemplate([JointType.Rotary] * 10), [0] * 10, "StreamMotionError: Invalid Joint Count: 10"),
    ],
)
def test_joint_count_errors(template, values, message):
    with pytest.raises(Exception) as e:
        MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, template, values)
    assert type(e.value) is stmo.InvalidOperationError and str(e.value) == message


HUGE_SEQUENCE_SCRIPT = r"""
import signal, sys
from velmora import JointFormat, JointTemplate
from velmora.stmo import AxisMotionConstraint, MotionCommandPacket
signal.signal(signal.SIGINT, signal.default_int_handler)  # even when the parent ignores SIGINT
print("ready", flush=True)
try:
    {call}
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ThreadSanitizer holds a signal back until the thread makes a call it intercepts, "
                           "which this conversion loop never does")
@pytest.mark.parametrize("call", [
    "MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, range(10 ** 12))",
    "AxisMotionConstraint(range(10 ** 12), [0] * 20)",
])
def test_huge_sequences_answer_ctrl_c(call):
    """Every item of a sequence argument is converted (the first bad one raises), which for a
    huge sequence takes long: it must answer Ctrl-C and not grow a list per item."""
    child = subprocess.Popen([sys.executable, "-c", HUGE_SEQUENCE_SCRIPT.replace("{call}", call)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert select.select([child.stdout], [], [], 30)[0], "the child did not start"
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)  # into the conversion loop
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait(10)
    assert out.strip() == "interrupted", err


def test_long_joint_sequences_use_the_template_axes():
    long = MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, list(range(100_000)))
    assert str(long) == str(MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, range(6)))
    with pytest.raises(TypeError):
        MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, [0.0] * 5000 + ["x"])


def test_joint_argument_errors():
    three = JointTemplate([JointType.Rotary] * 3)
    with pytest.raises(TypeError, match="must be real number, not str"):
        MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, three, [0, "1", 2])
    with pytest.raises(TypeError) as e:
        MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, 5)
    assert note_of(e) == ["while processing 'joints'"]
    with pytest.raises(TypeError) as e:
        MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, iter([0] * 6))  # not a sequence
    assert note_of(e) == ["while processing 'joints'"]
    with pytest.raises(TypeError, match="must be real number, not str"):  # a str is a sequence of str items
        MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, "123456")
    with pytest.raises(TypeError) as e:
        MotionCommandPacket.try_from_joints(3, SIX, [0] * 6)
    assert note_of(e) == ["while processing 'format'"]
    with pytest.raises(TypeError) as e:
        MotionCommandPacket.try_from_joints(format=JointFormat.FanucDeg, template=[1] * 6, joints=[0] * 6)
    assert note_of(e) == ["while processing 'template'"]


def test_from_pose():
    c = MotionCommandPacket.from_pose(PoseData(100, 0, 0, 180, 0, 0))
    assert "joint_format: false" in str(c)
    assert str(c).endswith("joints: [100.0, 0.0, 0.0, 180.0, 0.0, 0.0, 0.0, 0.0, 0.0] }")
    assert joints_of(MotionCommandPacket.from_pose(PoseData(0.1, 0, 0, 0, 0, 0)))[0] == 0.10000000149011612
    with pytest.raises(TypeError) as e:
        MotionCommandPacket.from_pose((100, 0, 0, 180, 0, 0))
    assert note_of(e) == ["while processing 'pose'"]


def test_io_setters():
    c = MotionCommandPacket.from_pose(PoseData(0, 0, 0, 0, 0, 0))
    c.set_read_io(IoType.DI, 5, 0xFFFF)
    c.set_write_io(io_type=IoType.F, index=65535, mask=1, value=0)
    c.set_last_command(True)
    assert str(c).startswith(
        "MotionCommandPacketDouble { seq: 0, last_command: true, read_io_type: DI, read_io_index: 5, "
        "read_io_mask: 65535, joint_format: false, write_io_type: F, write_io_index: 65535, write_io_mask: 1, "
        "write_io_value: 0, joints: [")
    before = str(c)
    for call, exc, arg in [
        (lambda: c.set_read_io(IoType.DO, 70000, 1), OverflowError, "index"),
        (lambda: c.set_read_io(IoType.DO, 1, -1), OverflowError, "mask"),
        (lambda: c.set_write_io(IoType.DO, 1, 1, 1.5), TypeError, "value"),
        (lambda: c.set_write_io(2, 1, 1, 1), TypeError, "io_type"),
        (lambda: c.set_last_command(1), TypeError, "last"),
        (lambda: c.set_last_command(None), TypeError, "last"),
    ]:
        with pytest.raises(exc) as e:
            call()
        assert note_of(e) == [f"while processing '{arg}'"]
    assert str(c) == before
    c.set_last_command(False)
    assert "last_command: false" in str(c)


def test_set_last_command_takes_a_numpy_bool():
    np = pytest.importorskip("numpy")
    c = MotionCommandPacket.from_pose(PoseData(0, 0, 0, 0, 0, 0))
    c.set_last_command(np.bool_(True))
    assert "last_command: true" in str(c)


def test_setter_conflicts_with_a_reader():
    """A reader in one thread and a setter in another fail at once instead of waiting."""
    c = MotionCommandPacket.from_pose(PoseData(0, 0, 0, 0, 0, 0))
    errors = []
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            try:
                c.set_read_io(IoType.DI, 1, 1)
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=writer)
    t.start()
    try:
        for _ in range(20000):
            try:
                str(c)
            except RuntimeError as e:
                errors.append(str(e))
            if len(errors) > 5:
                break
    finally:
        stop.set()
        t.join(10)
    assert set(errors) <= {"Already borrowed", "Already mutably borrowed"}


# --- IoType ----------------------------------------------------------------------------------------

def test_io_type_members():
    names = ["None", "DI", "DO", "RI", "RO", "SI", "SO", "WI", "WO", "UI", "UO", "WSI", "WSO", "F", "M"]
    codes = [0, 1, 2, 8, 9, 11, 12, 16, 17, 20, 21, 26, 27, 35, 36]
    for name, code in zip(names, codes):
        member = getattr(IoType, name)
        assert int(member) == code and str(member) == name and repr(member) == f"IoType.{name}"
        assert member is getattr(IoType, name)
    assert int(IoType.WSO) == 27 and str(IO_NONE) == "None" and repr(IoType.M) == "IoType.M"
    assert IoType.DI != 1
    with pytest.raises(TypeError):
        IoType()


# --- received packets ------------------------------------------------------------------------------

def test_status_bits():
    bits = status_packet(0x8F).status_bits()
    assert isinstance(bits, StatusBitfield)
    assert (bits.ready_for_commands(), bits.command_received(), bits.sysrdy(), bits.in_motion(),
            bits.packet_rate()) == (True, True, True, True, 8)
    assert str(bits) == ("StatusBitfield(ready_for_commands: true, command_received: true, sysrdy: true, "
                         "in_motion: true, packet_rate: 8)")
    bits = status_packet(0xF2).status_bits()
    assert (bits.ready_for_commands(), bits.command_received(), bits.sysrdy(), bits.in_motion(),
            bits.packet_rate()) == (False, True, False, False, 15)
    with pytest.raises(TypeError):
        StatusBitfield()


def test_robot_status_text():
    s = status_packet(0x05)
    assert str(s) == (
        "RobotStatePacket ( seq: 5, status: StatusBitfield(ready_for_commands: true, command_received: false, "
        "sysrdy: true, in_motion: false, packet_rate: 0), read_io_type: 1, read_io_index: 2, read_io_mask: 3, "
        "read_io_value: 4, time_stamp: 99, pose: PoseData { x: 1, y: 2, z: 3, w: 4, p: 5, r: 6, e1: 7, e2: 8, "
        "e3: 9 }, joints: [10.0, -20.0, 30.0, 45.0, -90.0, 180.0, 7.0, 8.0, 9.0], motor_current: [0.5, 0.5, "
        "0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5] )")
    with pytest.raises(TypeError):
        RobotStatusPacket()
    with pytest.raises(AttributeError):
        s.seq = 3


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def test_received_joint_conversion():
    s = status_packet()
    raw = s.joints_raw()
    for t in (SIX, JointTemplate([]), JointTemplate([JointType.Linear] * 9)):
        assert s.joints(JointFormat.FanucDeg, t) == raw
    two = JointTemplate([JointType.Rotary, JointType.Rotary])
    rad = s.joints(JointFormat.FanucRad, two)
    assert len(rad) == 9 and rad[2:] == raw[2:]
    assert rad[0] == f32(f32(10.0 / 180.0) * f32(3.1415927)) and rad[1] == f32(f32(-20.0 / 180.0) * f32(3.1415927))
    assert s.joints(JointFormat.AbsDeg, two)[:3] == [10.0, -20.0, 10.0]
    abs_rad = s.joints(JointFormat.AbsRad, SIX)
    assert abs_rad[2] == f32(f32(10.0 / 180.0) * f32(3.1415927))  # J3 coupled first, then converted
    assert abs_rad[6:] == raw[6:]
    with pytest.raises(TypeError) as e:
        s.joints(JointFormat.FanucDeg, "six")
    assert note_of(e) == ["while processing 'template'"]
    assert "FanucDeg" in s.joints_raw.__doc__ and "directly comparable" in s.joints_raw.__doc__


def test_command_position_response():
    data = struct.pack(">III", 4, 0, 42) + struct.pack(">9f", *range(9)) + struct.pack(">9f", 0, 30, 60, 0, 0, 0, 0, 0, 0)
    c = internal.stmo_decode(data)[2]
    assert isinstance(c, CommandPositionResponsePacket)
    assert c.timestamp == 42 and c.position.to_array() == [float(i) for i in range(9)]
    assert c.joints(JointFormat.AbsDeg, SIX)[:3] == [0.0, 30.0, 90.0]
    assert str(c).startswith("<")
    with pytest.raises(TypeError):
        CommandPositionResponsePacket()


# --- errors ----------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "kind, n, text, before, exc, message",
    [
        ("Timeout", 0, "", TimeoutError, stmo.OperationTimeoutError, "Timeout"),
        ("IoTimedOut", 0, "", TimeoutError, stmo.OperationTimeoutError, "Timeout"),
        # A failure of the system's sockets: the NetworkError subclass of the built-in class Python
        # gives its errno (an OSError, as it was raised before).
        ("Io", 111, "", ConnectionRefusedError, stmo.NetworkError.ConnectionRefusedError,
         "I/O Error: Connection refused (os error 111)"),
        ("NotConnected", 0, "", Exception, stmo.NetworkError, "StreamMotionError: Not connected"),
        ("NotStarted", 0, "", Exception, stmo.InvalidOperationError, "StreamMotionError: Not started"),
        ("JointDataSizeError", 2, "", Exception, stmo.InvalidOperationError, "StreamMotionError: Joint data len is too small: 2"),
        ("InvalidJointCount", 3, "", Exception, stmo.InvalidOperationError, "StreamMotionError: Invalid Joint Count: 3"),
        ("Encoding", 0, "bad", Exception, stmo.ProtocolError, "StreamMotionError: Encoding Error: bad"),
        ("Decoding", 0, "worse", Exception, stmo.ProtocolError, "StreamMotionError: Decoding Error: worse"),
        ("ResponseNotFulfilled", 0, "", Exception, stmo.InvalidOperationError, "StreamMotionError: Response has not been fulfilled yet"),
        ("Other", 0, "x", Exception, stmo.StreamMotionError, "StreamMotionError: Other Error: x"),
    ],
)
def test_error_exceptions(kind, n, text, before, exc, message):
    """Each kind raises its class, which is also the class raised before there were velmora's own
    (so `except` clauses written then still catch it), with the same text."""
    with pytest.raises(exc) as e:
        internal.stmo_raise(kind, n, text)
    assert type(e.value) is exc and e.value.args == (message,)
    assert [c for c in exc.__mro__ if c.__module__ == "builtins"] == list(before.__mro__)
    assert exc is before or issubclass(exc, stmo.StreamMotionError)


def test_tx_error_text():
    assert internal.stmo_tx_error_text(105, 2) == "No buffer space available (unknown)"


# --- StmoStats -------------------------------------------------------------------------------------

FIELDS = ["send_failures", "short_sends", "send_retries", "stale_statuses", "tx_errors", "lost_statuses",
          "missed_status_cycles", "catchup_commands", "overflow_skips", "underruns", "statuses_during_retry",
          "buffer_depth", "cycle_us"]


def test_stats_text_and_properties():
    zero = internal.stmo_stats([0] * 13)
    assert str(zero) == (
        "StmoStats(send_failures: 0, short_sends: 0, send_retries: 0, stale_statuses: 0, tx_errors: 0, "
        "lost_statuses: 0, missed_status_cycles: 0, catchup_commands: 0, overflow_skips: 0, underruns: 0, "
        "statuses_during_retry: 0, buffer_depth: 0, cycle_us: 0)")
    values = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 2**64 - 1, 256 + 3, 8000]
    s = internal.stmo_stats(values)
    got = [getattr(s, f) for f in FIELDS]
    assert got == values[:11] + [3, 8000]  # buffer_depth narrowed to 8 bits
    assert str(s).endswith("statuses_during_retry: 18446744073709551615, buffer_depth: 3, cycle_us: 8000)")
    assert isinstance(s, StmoStats)
    with pytest.raises(TypeError):
        StmoStats()
    with pytest.raises(AttributeError):
        s.cycle_us = 1


def test_stats_documentation():
    assert StmoStats.__doc__.startswith("I/O health counters for one Stream Motion connection, cumulative since\n")
    assert StmoStats.send_retries.__doc__ == (
        "Sends that entered the retry loop because the socket refused the packet\noutright. These do not reach "
        "the controller twice \u2014 the first attempt\nput nothing on the wire.")
    assert StmoStats.cycle_us.__doc__ == "Measured interpolation period in microseconds. A live gauge."


# --- method texts ----------------------------------------------------------------------------------

@pytest.mark.parametrize("method, doc", [
    (PoseData.to_array, "to_array(self)"),
    (MotionCommandPacket.try_from_joints, "try_from_joints(format, template, joints)"),
    (MotionCommandPacket.from_pose, "from_pose(pose)"),
    (MotionCommandPacket.set_read_io, "set_read_io(self, io_type, index, mask)"),
    (MotionCommandPacket.set_write_io, "set_write_io(self, io_type, index, mask, value)"),
    (MotionCommandPacket.set_last_command, "set_last_command(self, last)"),
    (StatusBitfield.packet_rate, "packet_rate(self)"),
    (RobotStatusPacket.status_bits, "status_bits(self)"),
    (RobotStatusPacket.joints, "joints(self, format, template)"),
    (RobotStatusPacket.joints_raw, "joints_raw(self)\n\nRaw reported joints in FanucDeg \u2014 the frame "
                                   "`MotionCommandPacket::position`\nis stored in, so the two are directly comparable."),
    (CommandPositionResponsePacket.joints, "joints(self, format, template)"),
    (stmo.AxisMotionConstraint.calculate, "calculate(self, tcp_speed, payload, vmax, max_payload)"),
    (stmo.JointMovementLimits.as_json, "as_json(self)"),
    (stmo.JointMovementLimits.from_json, "from_json(json_str)"),
    (stmo.StmoHandle.wait_timeout, "wait_timeout(self, timeout_secs=10.0)"),
    (stmo.StmoHandle.timestamp, "timestamp(self)"),
])
def test_method_texts_give_the_signature_once(method, doc):
    assert method.__doc__ == doc
