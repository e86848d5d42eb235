"""Stream Motion wire format: byte-exact encoding of every sent packet and decoding of every
received one, through the hidden codec entry points. Expected bytes are built with `struct`."""
import math
import re
import struct

import pytest

from velmora import JointFormat, JointTemplate, _velmora_core
from velmora import stmo
from velmora.stmo import IoType, MotionCommandPacket, PoseData

internal = _velmora_core._internal
encode = internal.stmo_encode
decode = internal.stmo_decode

SIX = JointTemplate.SIX
SPARE = (0xFFFF, 0x3333, 0x3333)


def joint_command(values, **io):
    c = MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, values)
    if "read" in io:
        c.set_read_io(*io["read"])
    if "write" in io:
        c.set_write_io(*io["write"])
    if io.get("last"):
        c.set_last_command(True)
    return c


def single_form(version, position, joint=1, last=0, read=(0, 0, 0), write=(0, 0, 0, 0), seq=0, unused=0xFFFF):
    return (struct.pack(">IIIBBHHBBHHHH", 1, version, seq, last, read[0], read[1], read[2], joint, write[0],
                        write[1], write[2], write[3], unused)
            + struct.pack(">9f", *position))


def double_form(version, position, last=0, read=(0, 0, 0), write=(0, 0, 0, 0), seq=0, spare=SPARE):
    return (struct.pack(">IIIBBHHBBHHHHHH", 5, version, seq, last, read[0], read[1], read[2], 1, write[0],
                        write[1], write[2], write[3], *spare)
            + struct.pack(">9d", *position))


# --- host to controller ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "kind, version, override, expected",
    [
        ("start", 2, True, struct.pack(">II", 0, 3)),
        ("version_number_request", 0, True, struct.pack(">II", 6, 3)),
        ("version_number_request", 1, True, struct.pack(">II", 6, 3)),
        ("stop", 0, False, struct.pack(">II", 2, 0)),
        ("stop", 2, False, struct.pack(">II", 2, 2)),
        ("command_position_request", 3, False, struct.pack(">II", 4, 3)),
    ],
)
def test_header_only_packets(kind, version, override, expected):
    assert encode(kind, version, override) == expected


def test_threshold_table_request():
    assert encode("threshold_table_request", 2, axis=5, limit_type=0xA1B2C3D4) == struct.pack(
        ">IIII", 3, 2, 5, 0xA1B2C3D4)


@pytest.mark.parametrize(
    "version, override, form",
    [(0, False, 1), (1, False, 1), (2, False, 5), (3, False, 5), (0, True, 5), (7, False, 5)],
)
def test_joint_command_form_follows_version(version, override, form):
    values = [10.5, -20.25, 30.0, 0.1, -90.0, 180.0]
    pos = values + [0.0] * 3
    header_version = 3 if override else version
    got = encode("motion", version, override, joint_command(values))
    if form == 1:
        assert got == single_form(header_version, pos)
        assert len(got) == 64
    else:
        assert got == double_form(header_version, pos)
        assert len(got) == 104


@pytest.mark.parametrize("version", [0, 1, 2, 3])
def test_cartesian_command_is_always_single_form(version):
    pose = PoseData(100, -50.5, 300, 180, 0, -90, 1, 2, 3)
    got = encode("motion", version, False, MotionCommandPacket.from_pose(pose))
    assert len(got) == 64
    assert got == single_form(version, [100, -50.5, 300, 180, 0, -90, 1, 2, 3], joint=0)
    assert got[18] == 0


def test_position_precision_per_form():
    c = joint_command([0.1, 0, 0, 0, 0, 0])
    single = encode("motion", 0, False, c)
    double = encode("motion", 2, False, c)
    assert single[28:32] == struct.pack(">f", 0.1)
    assert struct.unpack(">f", single[28:32])[0] == 0.10000000149011612
    assert double[32:40] == struct.pack(">d", 0.1)


def test_io_fields_and_last_command_in_both_forms():
    c = joint_command([1, 2, 3, 4, 5, 6], read=(IoType.DI, 0x1234, 0xFF00), write=(IoType.WSO, 7, 0x00FF, 0xABCD),
                      last=True)
    pos = [1, 2, 3, 4, 5, 6, 0, 0, 0]
    io = dict(last=1, read=(1, 0x1234, 0xFF00), write=(27, 7, 0x00FF, 0xABCD))
    assert encode("motion", 0, False, c) == single_form(0, pos, **io)
    assert encode("motion", 3, False, c) == double_form(3, pos, **io)


def test_single_form_narrows_ties_to_even_and_keeps_specials():
    # 1 + 2**-24 lies exactly between two f32 values: ties to even gives 1.0.
    tie = 1.0 + 2.0 ** -24
    c = joint_command([tie, 1e39, -1e39, math.inf, 0.0, -0.0])
    got = encode("motion", 1, False, c)
    vals = struct.unpack(">9f", got[28:64])
    assert vals[0] == 1.0
    assert vals[1] == math.inf and vals[2] == -math.inf and vals[3] == math.inf
    assert got[48:52] == b"\x80\x00\x00\x00"  # -0.0 keeps its sign


# The classic form of controllers that speak only version 1: every header carries 1, every command
# is the single form with 0x0000 at offset 26, whatever version the thread holds.
CLASSIC = [
    ("start", {}, struct.pack(">II", 0, 1)),
    ("stop", {}, struct.pack(">II", 2, 1)),
    ("command_position_request", {}, struct.pack(">II", 4, 1)),
    ("threshold_table_request", dict(axis=7, limit_type=2), struct.pack(">IIII", 3, 1, 7, 2)),
    ("motion", dict(motion=joint_command([1, 2, 3, 4, 5, 6], read=(IoType.DI, 3, 0xFF), last=True)),
     single_form(1, [1, 2, 3, 4, 5, 6, 0, 0, 0], last=1, read=(1, 3, 0xFF), unused=0)),
    ("motion", dict(motion=MotionCommandPacket.from_pose(PoseData(100, -50.5, 300, 180, 0, -90))),
     single_form(1, [100, -50.5, 300, 180, 0, -90, 0, 0, 0], joint=0, unused=0)),
]


@pytest.mark.parametrize("version, override", [(0, False), (3, False), (3, True)])
@pytest.mark.parametrize("kind, fields, expected", CLASSIC, ids=[f"{k}-{i}" for i, (k, _, _) in enumerate(CLASSIC)])
def test_classic_form(kind, fields, expected, version, override):
    assert encode(kind, version, override, classic=True, **fields) == expected


def test_encode_into_a_short_buffer_is_an_encoding_error():
    with pytest.raises(Exception, match=r"^StreamMotionError: Encoding Error: ") as e:
        encode("motion", 3, False, joint_command([0] * 6), buffer_size=100)
    assert type(e.value) is stmo.ProtocolError
    assert encode("motion", 3, False, joint_command([0] * 6), buffer_size=104)[:4] == b"\x00\x00\x00\x05"
    with pytest.raises(Exception, match="Encoding Error"):
        encode("stop", buffer_size=7)


# --- controller to host ----------------------------------------------------------------------------

POSE = [100.5, -20.25, 300.0, 179.5, -0.5, 90.0, 1.0, 2.0, 3.0]
JOINTS = [10.0, -20.0, 30.5, 0.25, -90.0, 180.0, 7.0, 0.0, 0.0]
CURRENT = [0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 0.0, 0.0, 0.125]


def status_bytes(seq=77, status=0x8F, read=(8, 3, 0xF0F0, 0x1234), time_stamp=123456, version=3):
    return (struct.pack(">IIIBBHHHI", 0, version, seq, status, *read, time_stamp)
            + struct.pack(">9f", *POSE) + struct.pack(">9f", *JOINTS) + struct.pack(">9f", *CURRENT))


def threshold_bytes():
    no = [float(i) for i in range(20)]
    mx = [i * 0.5 for i in range(20)]
    return struct.pack(">IIIIII", 3, 0, 2, 1, 1500, 8) + struct.pack(">20f", *no) + struct.pack(">20f", *mx)


def command_position_bytes():
    return struct.pack(">III", 4, 0, 987654) + struct.pack(">9f", *POSE) + struct.pack(">9f", *JOINTS)


def test_robot_status_decodes_every_field():
    kind, text, s = decode(status_bytes())
    assert kind == "RobotStatus"
    assert (s.seq, s.status, s.read_io_type, s.read_io_index, s.read_io_mask, s.read_io_value, s.time_stamp) == (
        77, 0x8F, 8, 3, 0xF0F0, 0x1234, 123456)
    assert s.pose.to_array() == POSE
    assert s.joints_raw() == JOINTS
    assert s.motor_current == CURRENT
    assert text == (
        "RobotStatus(RobotStatusPacket { seq: 77, status: 143, read_io_type: 8, read_io_index: 3, "
        "read_io_mask: 61680, read_io_value: 4660, time_stamp: 123456, pose: PoseData { x: 100.5, y: -20.25, "
        "z: 300.0, w: 179.5, p: -0.5, r: 90.0, e1: 1.0, e2: 2.0, e3: 3.0 }, joints: [10.0, -20.0, 30.5, 0.25, "
        "-90.0, 180.0, 7.0, 0.0, 0.0], motor_current: [0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 0.0, 0.0, 0.125] })")


def test_header_version_of_records_has_no_effect():
    assert decode(status_bytes(version=0))[1] == decode(status_bytes(version=0xFFFFFFFF))[1]


def test_threshold_and_command_position_responses():
    kind, text, t = decode(threshold_bytes())
    assert kind == "ThresholdTableResponse"
    assert t == {"axis_number": 2, "limit_type": 1, "vmax": 1500, "inter_check_time": 8,
                 "no_payload": [float(i) for i in range(20)], "max_payload": [i * 0.5 for i in range(20)]}
    assert text.startswith("ThresholdTableResponse(ThresholdTableResponsePacket { axis_number: 2, limit_type: 1, "
                           "vmax: 1500, inter_check_time: 8, no_payload: [0.0, 1.0, 2.0,")
    kind, text, c = decode(command_position_bytes())
    assert kind == "CommandPositionResponse"
    assert c.timestamp == 987654 and c.position.to_array() == POSE
    assert c.joints(JointFormat.FanucDeg, SIX) == JOINTS
    assert text.startswith("CommandPositionResponse(CommandPositionResponsePacket { timestamp: 987654, position: "
                           "PoseData { x: 100.5,")


@pytest.mark.parametrize("length", [8, 9, 100, 2048])
def test_version_response_any_length(length):
    data = (struct.pack(">II", 6, 3) + bytes(range(256)) * 8)[:length]
    assert decode(data) == ("VersionNumberResponse", "VersionNumberResponse(VersionNumberResponsePacket { version: 3 })", 3)


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"\x00\x00\x00\x06\x00\x00\x00",            # 7 bytes, even with the version code
        status_bytes()[:131],                       # one byte short
        status_bytes()[:8],                         # header only
        threshold_bytes()[:183],
        command_position_bytes()[:83],
        struct.pack(">II", 9, 0) + bytes(12),       # unknown code
        struct.pack(">II", 1, 0) + bytes(56),       # a host-to-controller code
        struct.pack(">II", 0xFFFFFFFF, 0) + bytes(200),
    ],
)
def test_short_or_unknown_datagrams_give_nothing(data):
    assert decode(data) is None


def test_longer_datagrams_decode_their_record():
    assert decode(status_bytes() + b"\xAA" * 8)[1] == decode(status_bytes())[1]
    assert decode(threshold_bytes() + b"\x01")[2] == decode(threshold_bytes())[2]
    assert decode(command_position_bytes() + bytes(100))[1] == decode(command_position_bytes())[1]


LOG_SCRIPT = r"""
import struct
from velmora import _velmora_core
i = _velmora_core._internal
assert i.stmo_decode(bytes(7)) is None
assert i.stmo_decode(struct.pack(">II", 9, 0) + bytes(12)) is None
assert i.stmo_decode(bytes(131)) is None
assert i.stmo_decode(bytes(140))[0] == "RobotStatus"
assert i.stmo_decode(struct.pack(">I", 3) + bytes(190))[0] == "ThresholdTableResponse"
assert i.stmo_decode(struct.pack(">I", 4) + bytes(85))[0] == "CommandPositionResponse"
assert i.stmo_decode(struct.pack(">II", 6, 3) + bytes(92))[2] == 3
i.stmo_encode("start", 0, True)
i.stmo_encode("threshold_table_request", 2, False, axis=1, limit_type=2)
i.stmo_encode("motion", 0, False, _velmora_core.stmo.MotionCommandPacket.from_pose(_velmora_core.stmo.PoseData(0, 0, 0, 0, 0, 0)))
from velmora import JointFormat, JointTemplate
c = _velmora_core.stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0] * 6)
i.stmo_encode("motion", 3, False, c)
"""


def test_codec_log_lines(py_subprocess):
    r = py_subprocess(LOG_SCRIPT, {"VELMORA_LOG": "trace", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    events = [re.sub(r"^\S+ +\S+ ", "", ln) for ln in r.stderr.splitlines() if "velmora::stmo" in ln]
    assert events == [
        "velmora::stmo::proto: Received packet too short len=7",
        "velmora::stmo::proto: RobotStatusPacket decoded length does not match data length decoded_len=124 data_len=132",
        "velmora::stmo::proto: ThresholdTableResponsePacket decoded length does not match data length "
        "decoded_len=176 data_len=186",
        "velmora::stmo::proto: CommandPositionResponsePacket decoded length does not match data length "
        "decoded_len=76 data_len=81",
        "velmora::stmo::proto: Encoded packet packet_type=0 len=0",
        "velmora::stmo::proto: Encoded packet packet_type=3 len=8",
        "velmora::stmo::proto: Encoded packet packet_type=1 len=56",
        "velmora::stmo::proto: Encoded packet packet_type=5 len=96",
    ]
    levels = [ln.split()[1] for ln in r.stderr.splitlines() if "velmora::stmo" in ln]
    assert levels == ["WARN"] * 4 + ["TRACE"] * 4
