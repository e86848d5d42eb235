"""HSPO packet decoding and the three packet classes, through the internal decoder."""

import math
import struct

import pytest

from velmora import JointFormat, JointTemplate, JointType, hspo
from velmora._velmora_core import _internal

from fake_hspo import joint_packet, tcp_packet, var_packet

decode = _internal.hspo_decode


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def test_tcp_position_decodes_every_field():
    data = tcp_packet(0xFFFFFFFE, 123456, version=7, motion_group=2, pose=(1.0, -2.5, 3.25, 0.1, 90, -180),
                      status=0xDEADBEEF, io=5)
    p = decode(data)
    assert type(p) is hspo.TcpCartesianPositionPacket
    assert (p.version, p.index, p.clock, p.motion_group, p.status, p.io) == (7, 0xFFFFFFFE, 123456, 2, 0xDEADBEEF, 5)
    assert (p.x, p.y, p.z, p.yaw, p.pitch, p.roll) == (1.0, -2.5, 3.25, f32(0.1), 90.0, -180.0)
    assert str(p) == ("TcpCartesianPositionPacket { version: 7, index: 4294967294, clock: 123456, type: 1, "
                      "motion_group: 2, x: 1, y: -2.5, z: 3.25, yaw: 0.1, pitch: 90, roll: -180, "
                      "status: 3735928559, io: 5 }")


def test_joint_angles_decode_and_print():
    joints = (0.0, 1.5707964, -3.1415927, 1e-5, 2.5e16, 0.5, 7.0, float("inf"), -0.25)
    p = decode(joint_packet(3, 99, version=1, motion_group=1, joints=joints, status=1, io=2))
    assert type(p) is hspo.JointAnglesPacket
    assert (p.version, p.index, p.clock, p.motion_group, p.status, p.io) == (1, 3, 99, 1, 1, 2)
    assert p.joints(JointFormat.FanucRad, JointTemplate.SIX) == [f32(v) for v in joints]
    assert str(p) == ("JointAnglesPacket { version: 1, index: 3, clock: 99, type: 4, motion_group: 1, joints: "
                      "[0.0, 1.5707964, -3.1415927, 1e-5, 2.5e16, 0.5, 7.0, inf, -0.25], status: 1, io: 2 }")


def test_variables_decode_print_and_fresh_lists():
    p = decode(var_packet(7, 1000, version=1))
    assert type(p) is hspo.VariablesPacket
    assert str(p) == ("VariablesPacket { version: 1, index: 7, clock: 1000, type: 16, "
                      "data: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0] }")
    q = decode(var_packet(1, 2, data=[float("nan"), -float("inf"), 1.0, 0.1, 123456789.0, -1e-7, 0, 0, 0, 9]))
    d = q.data
    assert math.isnan(d[0]) and d[1:4] == [-math.inf, 1.0, f32(0.1)]
    d.append(5)
    assert len(q.data) == 10 and q.data is not q.data
    assert "data: [NaN, -inf, 1.0, 0.1, 123456790.0, -1e-7, 0.0, 0.0, 0.0, 9.0]" in str(q)


def test_scalar_floats_print_without_exponent():
    p = decode(tcp_packet(0, 0, pose=(1e20, 1e-7, float("nan"), float("-inf"), -0.0, 250)))
    assert "x: 100000000000000000000, y: 0.0000001, z: NaN, yaw: -inf, pitch: -0, roll: 250," in str(p)


@pytest.mark.parametrize("make,size", [(tcp_packet, 48), (joint_packet, 60), (var_packet, 54)])
def test_exact_length_decodes_one_byte_short_does_not(make, size):
    data = make(1, 2)
    assert len(data) == size
    assert decode(data) is not None
    assert decode(data[:-1]) is None
    assert decode(data + b"\xff" * 30).index == 1  # trailing bytes ignored


def test_type_selects_layout_and_trailing_bytes_are_ignored():
    data = tcp_packet(5, 6, pose=(1, 2, 3, 4, 5, 6)) + b"\x01" * 12  # 60 bytes, type 1
    p = decode(data)
    assert type(p) is hspo.TcpCartesianPositionPacket and (p.x, p.roll) == (1.0, 6.0)
    assert decode(bytes.fromhex("00000001" "00000002" "00000003" "0001" "0000" "3f800000") + bytes(28)).x == 1.0


@pytest.mark.parametrize("type_", [0, 2, 3, 5, 8, 15, 17, 256, 0xFFFF])
def test_unknown_types_are_dropped_whatever_the_length(type_):
    assert decode(joint_packet(1, 1, type_=type_) + bytes(100)) is None


@pytest.mark.parametrize("size", [0, 1, 12, 13, 14])
def test_shorter_than_a_header_or_bare_header(size):
    assert decode(var_packet(1, 1)[:size]) is None


def test_version_and_values_pass_unchecked():
    p = decode(tcp_packet(0, 0, version=0xFFFFFFFF, motion_group=0xFFFF, pose=(float("nan"),) * 6))
    assert p.version == 0xFFFFFFFF and p.motion_group == 0xFFFF and math.isnan(p.x)


def joints_of(values, fmt, tmpl):
    return decode(joint_packet(0, 0, joints=values)).joints(fmt, tmpl)


def test_joint_conversions_in_single_precision():
    pi = 3.1415927
    rot = JointTemplate([JointType.Rotary] * 9)
    assert joints_of((pi,) + (0,) * 8, JointFormat.FanucDeg, rot)[0] == 180.0
    lin = JointTemplate([JointType.Linear] + [JointType.Rotary] * 5)
    assert joints_of((pi,) + (0,) * 8, JointFormat.FanucDeg, lin)[0] == f32(pi)
    for tmpl in (JointTemplate.SIX, JointTemplate([]), rot):
        assert joints_of((0, 0.5, 0.25) + (0,) * 6, JointFormat.AbsRad, tmpl)[2] == 0.75
    # AbsDeg couples J3 first (in radians), then converts the rotary axes.
    out = joints_of((0, pi / 2, pi / 2, 1, 1, 1, 1, 1, 1), JointFormat.AbsDeg, JointTemplate.SIX)
    assert len(out) == 9 and out[2] == f32(f32(f32(f32(pi / 2) + f32(pi / 2)) * 180) / f32(pi))
    assert out[6:] == [1.0, 1.0, 1.0]  # beyond the six-axis template: unchanged
    assert out[3] == f32(180 / f32(pi))


def test_joints_argument_errors_name_the_argument():
    p = decode(joint_packet(0, 0))
    with pytest.raises(TypeError) as e:
        p.joints(1, JointTemplate.SIX)
    assert "format" in str(e.value.__notes__)
    with pytest.raises(TypeError) as e:
        p.joints(JointFormat.AbsRad, [JointType.Rotary])
    assert "template" in str(e.value.__notes__)
    assert hspo.JointAnglesPacket.joints.__doc__ == (
        "joints(self, format, template)\n\nReturns the joint angles converted from the internal FANUC radian "
        "format to the specified format and template.")


@pytest.mark.parametrize("cls", [hspo.TcpCartesianPositionPacket, hspo.JointAnglesPacket, hspo.VariablesPacket])
def test_classes_have_no_constructor_setter_or_type(cls):
    with pytest.raises(TypeError):
        cls()
    p = decode({hspo.TcpCartesianPositionPacket: tcp_packet, hspo.JointAnglesPacket: joint_packet,
                hspo.VariablesPacket: var_packet}[cls](1, 1))
    assert not hasattr(p, "type")
    with pytest.raises(AttributeError):
        p.index = 3
    assert cls.__doc__.startswith("A packet from a FANUC controller")
