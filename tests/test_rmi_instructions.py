"""RMI instructions: the 16 request classes, their responses, the Instruction / InstructionResponse
sum types, their text and wire forms and the round trip through a fake controller."""

import json

import pytest

from velmora import JointFormat, JointTemplate
from velmora._velmora_core import _internal, rmi

TIMEOUT = 5.0

NAMES = [
    "FrcWaitDIN", "FrcSetUFrame", "FrcSetUTool", "FrcWaitTime", "FrcSetPayLoad", "FrcCall", "FrcLinearMotion",
    "FrcLinearRelative", "FrcLinearRelativeJRep", "FrcJointMotion", "FrcJointRelative", "FrcCircularMotion",
    "FrcCircularRelative", "FrcJointMotionJRep", "FrcJointRelativeJRep", "FrcLinearMotionJRep",
]


def wire_name(name):
    return "FRC_" + name[3:]


CFG = {"UToolNumber": 1, "UFrameNumber": 2, "Front": 1, "Up": 1, "Left": 0, "Flip": 0, "Turn4": 0, "Turn5": -1,
       "Turn6": 1}
POS = {"X": 1.5, "Y": -2.25, "Z": 300.0, "W": 0.5, "P": -90.0, "R": 180.0, "Ext1": 0.0, "Ext2": 0.0, "Ext3": -0.0}
VIA_CFG = {"UToolNumber": 3, "UFrameNumber": 4, "Front": 0, "Up": 0, "Left": 1, "Flip": 1, "Turn4": -1, "Turn5": 0,
           "Turn6": 0}
VIA_POS = {"X": -10.0, "Y": 20.125, "Z": 5.0, "W": 0.0, "P": 45.0, "R": -179.5, "Ext1": 1.0, "Ext2": 2.0, "Ext3": 3.0}
JOINTS = {"J1": 10.0, "J2": 20.5, "J3": -30.0, "J4": 0.0, "J5": 90.0, "J6": 45.25, "J7": 0.0, "J8": 0.0, "J9": 0.0}


def joints():
    return rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 10.0, 20.5, -30.0, 0.0, 90.0, 45.25)


def jrep(cls, term_value=10):
    return lambda: cls(joints(), rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, term_value)


def read_reply(reply):
    """The ResponsePacket object the driver makes of one reply line."""
    return _internal.rmi_read_response(json.dumps(reply))


@pytest.fixture(scope="module")
def records():
    """Configuration and Position objects exist only as copies read from replies."""
    out = {}
    for key, cfg, pos in (("", CFG, POS), ("via_", VIA_CFG, VIA_POS)):
        reply = {"Command": "FRC_ReadCartesianPosition", "ErrorID": 0, "TimeTag": 1, "Configuration": cfg,
                 "Position": pos, "Group": 1}
        response = rmi.FrcReadCartesianPositionResponse.from_response_packet(read_reply(reply))
        out[key + "configuration"], out[key + "position"] = response.config, response.pos
    return out


@pytest.fixture
def responses():
    """One response object per instruction, with sequence numbers 1..16."""
    return [getattr(rmi, name + "Response").from_response_packet(
        read_reply({"Instruction": wire_name(name), "ErrorID": 0, "SequenceID": i + 1})) for i, name in enumerate(NAMES)]


# ------------------------------------------------------------------------------------------------
# The sixteen instructions: builder, members after "SequenceID" on the wire, and in str() when they
# differ there (32-bit floats print shortest in str()).


def linear_motion(r):
    x = rmi.FrcLinearMotion(r["configuration"], r["position"], rmi.SpeedType.MMSec, 500, rmi.TermType.CNT, 50)
    x.accel_override, x.coord, x.alim, x.alim_reg, x.no_blend = 80, rmi.OnOff.OFF, -1, 3, True
    return x


def linear_relative(r):
    x = rmi.FrcLinearRelative(r["configuration"], r["position"], rmi.SpeedType.InchMin, 4294967295,
                              rmi.TermType.FINE, 0)
    x.wrist_joint = x.mrot = True
    return x


def joint_relative(r):
    x = rmi.FrcJointRelative(r["configuration"], r["position"], rmi.SpeedType.TimeSec, 10, rmi.TermType.CNT, 100)
    x.no_blend = True
    return x


def circular_motion(r):
    x = rmi.FrcCircularMotion(r["configuration"], r["position"], r["via_configuration"], r["via_position"],
                              rmi.SpeedType.MMSec, 250, rmi.TermType.CR, 5)
    x.wrist_joint = True
    return x


def joint_motion_jrep(r):
    x = rmi.FrcJointMotionJRep(joints(), rmi.SpeedType.TimeSec, 20, rmi.TermType.FINE, 0)
    x.accel_override = 0
    return x


def linear_motion_jrep(r):
    x = rmi.FrcLinearMotionJRep(joints(), rmi.SpeedType.MMSec, 65536, rmi.TermType.CNT, 255)
    x.alim, x.alim_reg = 2147483647, 65535
    return x


HEAD = {"Configuration": CFG, "Position": POS}
CIRCLE = {**HEAD, "ViaConfiguration": VIA_CFG, "ViaPosition": VIA_POS}
JHEAD = {"JointAngle": JOINTS}

CASES = [
    ("FrcWaitDIN", lambda r: rmi.FrcWaitDIN(3, rmi.OnOff.ON), {"PortNumber": 3, "PortValue": "ON"}, None),
    ("FrcSetUFrame", lambda r: rmi.FrcSetUFrame(255), {"FrameNumber": 255}, None),
    ("FrcSetUTool", lambda r: rmi.FrcSetUTool(3), {"ToolNumber": 3}, None),
    ("FrcWaitTime", lambda r: rmi.FrcWaitTime(0.1), {"Time": 0.10000000149011612}, {"Time": 0.1}),
    ("FrcSetPayLoad", lambda r: rmi.FrcSetPayLoad(0), {"ScheduleNumber": 0}, None),
    ("FrcCall", lambda r: rmi.FrcCall("PICK \"A\"\u00e9"), {"ProgramName": "PICK \"A\"\u00e9"}, None),
    ("FrcLinearMotion", linear_motion,
     {**HEAD, "SpeedType": "mmSec", "Speed": 500, "TermType": "CNT", "TermValue": 50, "ACC": 80, "Coord": "OFF",
      "ALIM": -1, "ALIMREG": 3, "NoBlend": "ON"}, None),
    ("FrcLinearRelative", linear_relative,
     {**HEAD, "SpeedType": "InchMin", "Speed": 4294967295, "TermType": "FINE", "TermValue": 0, "WristJoint": "ON",
      "MROT": "ON"}, None),
    ("FrcLinearRelativeJRep",
     lambda r: rmi.FrcLinearRelativeJRep(joints(), rmi.SpeedType.MilliSeconds, 65535, rmi.TermType.CNT, 0),
     {**JHEAD, "SpeedType": "mSec", "Speed": 65535, "TermType": "CNT", "TermValue": 1}, None),
    ("FrcJointMotion",
     lambda r: rmi.FrcJointMotion(r["configuration"], r["position"], rmi.SpeedType.Percent, 0, rmi.TermType.FINE,
                                  200),
     {**HEAD, "SpeedType": "Percent", "Speed": 0, "TermType": "FINE", "TermValue": 200}, None),
    ("FrcJointRelative", joint_relative,
     {**HEAD, "SpeedType": "Time", "Speed": 10, "TermType": "CNT", "TermValue": 100, "NoBlend": "ON"}, None),
    ("FrcCircularMotion", circular_motion,
     {**CIRCLE, "SpeedType": "mmSec", "Speed": 250, "TermType": "CR", "TermValue": 5, "WristJoint": "ON"}, None),
    ("FrcCircularRelative",
     lambda r: rmi.FrcCircularRelative(r["configuration"], r["position"], r["via_configuration"],
                                       r["via_position"], rmi.SpeedType.MMSec, 1, rmi.TermType.FINE, 0),
     {**CIRCLE, "SpeedType": "mmSec", "Speed": 1, "TermType": "FINE", "TermValue": 0}, None),
    ("FrcJointMotionJRep", joint_motion_jrep,
     {**JHEAD, "SpeedType": "Time", "Speed": 20, "TermType": "FINE", "TermValue": 0, "ACC": 0}, None),
    ("FrcJointRelativeJRep",
     lambda r: rmi.FrcJointRelativeJRep(joints(), rmi.SpeedType.Percent, 7, rmi.TermType.CR, 9),
     {**JHEAD, "SpeedType": "Percent", "Speed": 7, "TermType": "CR", "TermValue": 9}, None),
    ("FrcLinearMotionJRep", linear_motion_jrep,
     {**JHEAD, "SpeedType": "mmSec", "Speed": 65536, "TermType": "CNT", "TermValue": 255, "ALIM": 2147483647,
      "ALIMREG": 65535}, None),
]
CASES_BY_NAME = {c[0]: c for c in CASES}


def pretty(obj):
    return json.dumps(obj, indent=2, ensure_ascii=False)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


@pytest.mark.parametrize("name, build, wire, text", CASES, ids=[c[0] for c in CASES])
def test_text_and_wire_forms(records, responses, name, build, wire, text):
    instruction = build(records)
    assert type(instruction) is getattr(rmi, name)
    head = {"Instruction": wire_name(name)}
    assert str(instruction) == pretty({**head, "SequenceID": None, **(text or wire)})
    assert _internal.rmi_request_json(instruction.into_send_packet()).encode() == compact(
        {**head, "SequenceID": None, **wire})

    response_class = getattr(rmi, name + "Response")
    assert type(instruction).counterpart_typeinfo() is response_class
    assert instruction.counterpart_typeinfo() is response_class
    assert response_class.counterpart_typeinfo() is type(instruction)
    response = responses[NAMES.index(name)]
    assert str(response) == pretty({**head, "ErrorID": 0, "SequenceID": NAMES.index(name) + 1})


def test_str_exact_lines():
    assert str(rmi.FrcSetUTool(3)) == '{\n  "Instruction": "FRC_SetUTool",\n  "SequenceID": null,\n  "ToolNumber": 3\n}'


@pytest.mark.parametrize("time, text, wire", [
    (2.0, "2.0", b"2.0"),
    (-0.0, "-0.0", b"-0.0"),
])
def test_wait_time_numbers(time, text, wire):
    instruction = rmi.FrcWaitTime(time)
    assert str(instruction).endswith(f'"Time": {text}\n}}')
    assert _internal.rmi_request_json(instruction.into_send_packet()).encode() == (
        b'{"Instruction":"FRC_WaitTime","SequenceID":null,"Time":' + wire + b"}")


# ------------------------------------------------------------------------------------------------
# Conversion failures


def raises(fn, exc, message, note):
    with pytest.raises(exc) as info:
        fn()
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


OVERFLOW = "out of range integral type conversion attempted"


def assign(obj, name, value):
    def run():
        setattr(obj, name, value)
    return run


@pytest.mark.parametrize("fn, exc, message, note", [
    (lambda: rmi.FrcSetUTool(256), OverflowError, OVERFLOW, "tool_number"),
    (lambda: rmi.FrcSetUFrame(-1), OverflowError, OVERFLOW, "frame_number"),
    (lambda: rmi.FrcSetPayLoad("3"), TypeError, None, "schedule_number"),
    (lambda: rmi.FrcSetPayLoad(2 ** 70), OverflowError, None, "schedule_number"),
    (lambda: rmi.FrcWaitDIN(4294967296, rmi.OnOff.ON), OverflowError, OVERFLOW, "port_number"),
    (lambda: rmi.FrcWaitDIN(-1, None), OverflowError, OVERFLOW, "port_number"),  # the first failure only
    (lambda: rmi.FrcWaitDIN(1, True), TypeError, "'bool' object is not an instance of 'OnOff'", "port_value"),
    (lambda: rmi.FrcWaitDIN(1, None), TypeError, "'None' is not an instance of 'OnOff'", "port_value"),
    (lambda: rmi.FrcWaitTime("1"), TypeError, None, "time"),
    (lambda: rmi.FrcCall(b"MAIN"), TypeError, "'bytes' object is not an instance of 'str'", "program_name"),
    (lambda: rmi.FrcCall("\ud800"), UnicodeEncodeError, None, "program_name"),
    (lambda: rmi.FrcJointMotionJRep(5, rmi.SpeedType.MMSec, 1, rmi.TermType.FINE, 1), TypeError,
     "'int' object is not an instance of 'JointAngles'", "joint_angles"),
    (lambda: rmi.FrcJointRelativeJRep(joints(), rmi.TermType.FINE, 1, rmi.TermType.FINE, 1), TypeError,
     "'TermType' object is not an instance of 'SpeedType'", "speed_type"),
    (lambda: rmi.FrcLinearRelativeJRep(joints(), rmi.SpeedType.MMSec, 65536, rmi.TermType.FINE, 1), OverflowError,
     OVERFLOW, "speed"),
    (lambda: rmi.FrcLinearMotionJRep(joints(), rmi.SpeedType.MMSec, 4294967296, rmi.TermType.FINE, 1),
     OverflowError, OVERFLOW, "speed"),
    (lambda: rmi.FrcJointMotionJRep(joints(), rmi.SpeedType.MMSec, 1, None, 1), TypeError,
     "'None' is not an instance of 'TermType'", "term_type"),
    (lambda: rmi.FrcJointMotionJRep(joints(), rmi.SpeedType.MMSec, 1, rmi.TermType.FINE, 1.0), TypeError, None,
     "term_value"),
    # argument binding
    (lambda: rmi.FrcSetUTool(), TypeError, "FrcSetUTool.__new__() missing 1 required positional argument: "
     "'tool_number'", None),
    (lambda: rmi.FrcWaitDIN(), TypeError, "FrcWaitDIN.__new__() missing 2 required positional arguments: "
     "'port_number' and 'port_value'", None),
    (lambda: rmi.FrcSetUTool(1, 2), TypeError, "FrcSetUTool.__new__() takes 1 positional argument but 2 were given",
     None),
    (lambda: rmi.FrcSetUTool(tool=1), TypeError, "FrcSetUTool.__new__() got an unexpected keyword argument 'tool'",
     None),
    (lambda: rmi.FrcSetUTool(1, tool_number=1), TypeError,
     "FrcSetUTool.__new__() got multiple values for argument 'tool_number'", None),
])
def test_constructor_failures(fn, exc, message, note):
    raises(fn, exc, message, note)


def property_cases():
    x = jrep(rmi.FrcLinearRelativeJRep)()
    wait = rmi.FrcWaitDIN(1, rmi.OnOff.ON)
    return [
        (x, "speed", 65536, OverflowError, OVERFLOW, "speed"),
        (x, "term_value", 256, OverflowError, OVERFLOW, "term_value"),
        (x, "term_value", 1.5, TypeError, None, "term_value"),
        (x, "term_value", "1", TypeError, None, "term_value"),
        (x, "alim_reg", -5, OverflowError, OVERFLOW, "alim_reg"),
        (x, "alim", 2 ** 31, OverflowError, OVERFLOW, "alim"),
        (x, "accel_override", 256, OverflowError, OVERFLOW, "accel_override"),
        (x, "joint_angles", None, TypeError, "'None' is not an instance of 'JointAngles'", "joint_angles"),
        (x, "lcb", 1, TypeError, "'int' object is not an instance of 'LocalConditionBlock'", "lcb"),
        (x, "speed_type", None, TypeError, "'None' is not an instance of 'SpeedType'", "speed_type"),
        (x, "no_blend", 1, TypeError, "'int' object is not an instance of 'bool'", "on"),
        (x, "mrot", None, TypeError, "'None' is not an instance of 'bool'", "on"),
        (x, "wrist_joint", "ON", TypeError, "'str' object is not an instance of 'bool'", "on"),
        (wait, "port_value", True, TypeError, "'bool' object is not an instance of 'OnOff'", "port_value"),
    ]


def test_property_failures_leave_the_object_unchanged():
    for obj, name, value, exc, message, note in property_cases():
        before = str(obj), str(getattr(obj, name))
        raises(assign(obj, name, value), exc, message, note)
        assert (str(obj), str(getattr(obj, name))) == before, name
    x = rmi.FrcCall("A")
    for name in ("program_name",):
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(x, name)
    y = jrep(rmi.FrcLinearRelativeJRep)()
    for name in ("speed", "accel_override", "no_blend", "wrist_joint", "joint_angles"):
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(y, name)


def test_response_property_failures(responses):
    response = responses[3]
    for value, exc, message in [(-1, OverflowError, OVERFLOW), (4294967296, OverflowError, OVERFLOW),
                                (7.0, TypeError, None), ("7", TypeError, None), (None, TypeError, None),
                                (2 ** 64, OverflowError, None)]:
        for name in ("error_id", "sequence_id"):
            raises(assign(response, name, value), exc, message, name)
    assert (response.error_id, response.sequence_id) == (0, 4)
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del response.sequence_id


# ------------------------------------------------------------------------------------------------
# Properties


def test_new_motion_defaults_and_absent_properties():
    for name in NAMES[6:]:
        cls = getattr(rmi, name)
        params = cls.__text_signature__
        assert params.endswith("speed_type, speed, term_type, term_value)")
    x = jrep(rmi.FrcLinearMotionJRep)()
    assert (x.accel_override, x.lcb, x.coord, x.alim, x.alim_reg, x.no_blend) == (None, None, None, None, None, False)
    for key in ("ACC", "LCBType", "Coord", "ALIM", "ALIMREG", "NoBlend", "WristJoint", "MROT", "OffsetPRNumber",
                "VisionPRNumber", "ToolOffsetPRNumber"):
        assert key not in str(x)
    expected_absent = {
        rmi.FrcLinearMotionJRep: ("wrist_joint", "mrot", "offset_registers", "sequence_id"),
        rmi.FrcJointMotionJRep: ("wrist_joint", "mrot", "coord", "alim", "alim_reg"),
        rmi.FrcJointRelativeJRep: ("wrist_joint", "mrot", "coord", "alim"),
        rmi.FrcLinearRelativeJRep: ("coord", "sequence_id"),
        rmi.FrcWaitTime: ("sequence_id",),
    }
    for cls, names in expected_absent.items():
        obj = cls(1.0) if cls is rmi.FrcWaitTime else jrep(cls)()
        for name in names:
            assert not hasattr(obj, name), (cls, name)
    c = rmi.FrcLinearRelativeJRep(joints(), rmi.SpeedType.MMSec, 1, rmi.TermType.FINE, 1)
    assert (c.no_blend, c.wrist_joint, c.mrot) == (False, False, False)


@pytest.mark.parametrize("cls, given, stored", [
    (rmi.FrcLinearRelativeJRep, 0, 1),
    (rmi.FrcLinearRelativeJRep, 50, 50),
    (rmi.FrcLinearRelativeJRep, 101, 100),
    (rmi.FrcLinearRelativeJRep, 255, 100),
    (rmi.FrcLinearMotionJRep, 0, 0),
    (rmi.FrcLinearMotionJRep, 255, 255),
    (rmi.FrcJointRelativeJRep, True, 1),
])
def test_term_value_clamped_only_by_one_constructor(cls, given, stored):
    x = jrep(cls, given)()
    assert x.term_value == stored
    x.term_value = 0  # the setter stores values unchanged
    assert x.term_value == 0


def test_optional_fields_and_flags_set_and_unset():
    x = jrep(rmi.FrcLinearRelativeJRep)()
    x.accel_override, x.alim, x.alim_reg = 50, -5, 7
    x.no_blend = x.wrist_joint = x.mrot = True
    assert str(x).endswith('"TermValue": 10,\n  "ACC": 50,\n  "ALIM": -5,\n  "ALIMREG": 7,\n  "NoBlend": "ON",\n'
                           '  "WristJoint": "ON",\n  "MROT": "ON"\n}')
    assert (x.accel_override, x.alim, x.alim_reg, x.no_blend, x.wrist_joint, x.mrot) == (50, -5, 7, True, True, True)
    x.accel_override = x.alim = x.alim_reg = None
    x.no_blend = x.wrist_joint = x.mrot = False
    assert str(x).endswith('"TermValue": 10\n}')
    assert "OFF" not in str(x)

    m = jrep(rmi.FrcLinearMotionJRep)()
    m.coord = rmi.OnOff.ON
    assert m.coord is rmi.OnOff.ON and '"Coord": "ON"' in str(m)
    m.coord = None
    assert m.coord is None and "Coord" not in str(m)


def test_flags_take_numpy_bools():
    numpy = pytest.importorskip("numpy")
    x = jrep(rmi.FrcLinearRelativeJRep)()
    x.no_blend, x.mrot = numpy.bool_(True), numpy.True_
    assert (x.no_blend, x.mrot) == (True, True)
    x.no_blend = numpy.bool_(False)
    assert x.no_blend is False


def test_values_are_copied_in_and_read_as_views():
    j = joints()
    x = rmi.FrcJointMotionJRep(j, rmi.SpeedType.MMSec, 1, rmi.TermType.FINE, 1)
    j.j1 = 99.0
    assert x.joint_angles.j1 == 10.0, "copied in"
    read = x.joint_angles
    assert read is not x.joint_angles
    read.j2 = -1.0
    x.joint_angles.j3 += 1.0
    assert (x.joint_angles.j2, read.j3) == (-1.0, -29.0), "a view: a change reaches the request"
    x.joint_angles = j
    assert (read.j1, read.j2) == (99.0, 20.5), "the view shows what the request holds"
    j.j1 = 0.0
    assert x.joint_angles.j1 == 99.0
    del x
    assert read.j1 == 99.0, "a view keeps its request"
    x = rmi.FrcJointMotionJRep(j, rmi.SpeedType.MMSec, 1, rmi.TermType.FINE, 1)
    assert x.speed_type is rmi.SpeedType.MMSec and x.term_type is rmi.TermType.FINE


def test_records_from_replies_are_copied(records):
    x = rmi.FrcLinearMotion(records["configuration"], records["position"], rmi.SpeedType.MMSec, 1,
                            rmi.TermType.FINE, 1)
    assert x.position is not x.position
    x.position, x.configuration = records["via_position"], records["via_configuration"]
    assert '"UToolNumber": 3' in str(x) and '"X": -10.0' in str(x)
    raises(assign(x, "configuration", None), TypeError, "'None' is not an instance of 'Configuration'",
           "configuration")


@pytest.mark.parametrize("time, stored", [(1, 1.0), (0.1, 0.10000000149011612), (3.4028235e38, 3.4028234663852886e38),
                                          (-2.5, -2.5)])
def test_wait_time_is_single_precision(time, stored):
    assert rmi.FrcWaitTime(time).time == stored


def test_simple_properties():
    call = rmi.FrcCall("")
    assert call.program_name == "" and '"ProgramName": ""' in str(call)
    call.program_name = "X" * 5000
    assert call.program_name == "X" * 5000
    wait = rmi.FrcWaitDIN(port_value=rmi.OnOff.OFF, port_number=4294967295)
    assert (wait.port_number, wait.port_value) == (4294967295, rmi.OnOff.OFF)
    wait.port_value = rmi.OnOff.ON
    assert wait.port_value is rmi.OnOff.ON
    tool = rmi.FrcSetUTool(tool_number=3)
    tool.tool_number = 255
    assert tool.tool_number == 255
    assert rmi.FrcSetUTool(3) != rmi.FrcSetUTool(3)


# ------------------------------------------------------------------------------------------------
# Envelopes and sum types


def test_send_packet_round_trip():
    call = rmi.FrcCall("FIRST")
    packet = call.into_send_packet()
    assert type(packet) is rmi.SendPacket.Instruction
    assert packet is not call.into_send_packet()
    call.program_name = "CHANGED"
    inner = packet._0
    assert type(inner) is rmi.Instruction.FrcCall and inner.packet_name == "FRC_Call"
    assert inner._0.program_name == "FIRST"
    back = rmi.FrcCall.from_send_packet(packet=packet)
    assert type(back) is rmi.FrcCall and back.program_name == "FIRST"
    back.program_name = "AGAIN"
    assert rmi.FrcCall.from_send_packet(packet).program_name == "FIRST"
    assert str(rmi.FrcCall.from_send_packet(rmi.SendPacket.Instruction(rmi.Instruction.FrcCall(call)))) == str(call)

    x = jrep(rmi.FrcLinearMotionJRep)()
    x.alim = 3
    y = rmi.FrcLinearMotionJRep.from_send_packet(x.into_send_packet())
    assert str(y) == str(x) and y.alim == 3


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda: rmi.FrcSetUFrame.from_send_packet(rmi.FrcWaitDIN(1, rmi.OnOff.ON).into_send_packet()), ValueError,
     "Packet type mismatch", None),
    (lambda: rmi.FrcWaitDIN.from_send_packet(rmi.FrcReadDIN(1).into_send_packet()), ValueError,
     "Packet type mismatch", None),
    (lambda: rmi.FrcWaitDIN.from_send_packet(rmi.FrcWaitDIN(1, rmi.OnOff.ON)), TypeError,
     "'FrcWaitDIN' object is not an instance of 'SendPacket'", "packet"),
    (lambda: rmi.FrcWaitDIN.from_send_packet(None), TypeError, "'None' is not an instance of 'SendPacket'",
     "packet"),
    (lambda: rmi.FrcWaitDINResponse.from_response_packet(5), TypeError,
     "'int' object is not an instance of 'ResponsePacket'", "packet"),
    (lambda: rmi.Instruction.FrcWaitDIN(rmi.Instruction.FrcWaitDIN(rmi.FrcWaitDIN(1, rmi.OnOff.ON))), TypeError,
     "'Instruction.FrcWaitDIN' object is not an instance of 'FrcWaitDIN'", "_0"),
    (lambda: rmi.Instruction.FrcSetUTool(rmi.FrcWaitDIN(1, rmi.OnOff.ON)), TypeError,
     "'FrcWaitDIN' object is not an instance of 'FrcSetUTool'", "_0"),
    (lambda: rmi.Instruction.FrcCall(None), TypeError, "'None' is not an instance of 'FrcCall'", "_0"),
    (lambda: rmi.InstructionResponse.FrcWaitDIN(rmi.FrcWaitDIN(1, rmi.OnOff.ON)), TypeError,
     "'FrcWaitDIN' object is not an instance of 'FrcWaitDINResponse'", "_0"),
    (lambda: rmi.SendPacket.Instruction(rmi.FrcWaitDIN(1, rmi.OnOff.ON)), TypeError,
     "'FrcWaitDIN' object is not an instance of 'Instruction'", "_0"),
    (lambda: rmi.Instruction.FrcSetUTool(rmi.FrcSetUTool(1))[1], IndexError, "tuple index out of range", None),
    (lambda: rmi.Instruction.FrcSetUTool(rmi.FrcSetUTool(1))[True], IndexError, "tuple index out of range", None),
    (lambda: rmi.Instruction.FrcSetUTool(rmi.FrcSetUTool(1))[-1], OverflowError, None, "idx"),
    (lambda: rmi.Instruction.FrcSetUTool(rmi.FrcSetUTool(1))["0"], TypeError, None, "idx"),
    (lambda: rmi.FrcCallResponse.from_response_packet(read_reply({"Communication": "FRC_Terminate"})), ValueError,
     "Packet type mismatch", None),
    (lambda: rmi.FrcCallResponse.from_response_packet(read_reply(
        {"Command": "FRC_ReadError", "ErrorID": 0, "Count": 1, "ErrorData": "SRVO-001"})), ValueError,
     "Packet type mismatch", None),
    (lambda: rmi.Instruction(), TypeError, None, None),
    (lambda: rmi.FrcWaitDINResponse(), TypeError, None, None),
])
def test_envelope_and_sum_type_failures(call, exc, message, note):
    raises(call, exc, message, note)


@pytest.mark.parametrize("index, name", list(enumerate(NAMES)))
def test_instruction_variants(records, index, name):
    instruction = CASES_BY_NAME[name][1](records)
    variant = getattr(rmi.Instruction, name)
    assert (variant.__name__, variant.__qualname__) == (name, "Instruction." + name)
    assert getattr(rmi, name).__qualname__ == name
    assert issubclass(variant, rmi.Instruction) and variant.__match_args__ == ("_0",)
    value = variant(_0=instruction)
    assert type(value) is variant and value.packet_name == wire_name(name) and len(value) == 1
    first, second = value._0, value[0]
    assert type(first) is type(instruction) and first is not second
    assert str(first) == str(second) == str(list(value)[0]) == str(value[False]) == str(instruction)
    match value:
        case rmi.Instruction.FrcCall(inner):
            assert name == "FrcCall" and str(inner) == str(instruction)
        case variant(inner):
            assert name != "FrcCall" and str(inner) == str(instruction)
    with pytest.raises(TypeError):
        type("Sub", (variant,), {})
    with pytest.raises(AttributeError):
        value._0 = instruction
    assert [n for n in vars(rmi.Instruction) if n in NAMES] == NAMES


def test_variant_holds_a_copy():
    wait = rmi.FrcWaitDIN(1, rmi.OnOff.ON)
    value = rmi.Instruction.FrcWaitDIN(wait)
    wait.port_number = 2
    first = value._0
    first.port_number = 3
    assert value._0.port_number == 1
    call = rmi.FrcCall("NAME")
    held = rmi.Instruction.FrcCall(call)
    call.program_name = "OTHER"
    assert held._0.program_name == "NAME"


@pytest.mark.parametrize("index, name", list(enumerate(NAMES)))
def test_response_variants_and_packets(responses, index, name):
    response = responses[index]
    response_class = getattr(rmi, name + "Response")
    assert type(response) is response_class and response.sequence_id == index + 1
    variant = getattr(rmi.InstructionResponse, name)
    assert (variant.__name__, variant.__qualname__) == (name, "InstructionResponse." + name)
    assert variant is not getattr(rmi.Instruction, name)
    response.error_id, response.sequence_id = 4294967295, 4294967295
    value = variant(response)
    response.sequence_id = 0
    assert isinstance(value, rmi.InstructionResponse) and not isinstance(value, rmi.Instruction)
    assert (value.packet_name, value.error_id, value.sequence_id) == (wire_name(name), 4294967295, 4294967295)
    assert str(value._0) == pretty({"Instruction": wire_name(name), "ErrorID": 4294967295, "SequenceID": 4294967295})
    assert value._0 is not value._0

    packet = response.into_response_packet()
    assert type(packet) is rmi.ResponsePacket.Instruction and type(packet._0) is variant
    response.error_id = 9
    back = response_class.from_response_packet(packet)
    assert (type(back), back.error_id, back.sequence_id) == (response_class, 4294967295, 0)
    other = getattr(rmi, NAMES[(index + 1) % 16] + "Response")
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        other.from_response_packet(rmi.ResponsePacket.Instruction(value))
    with pytest.raises(TypeError):
        getattr(rmi.InstructionResponse, NAMES[(index + 1) % 16])(response)


def test_registration_order():
    ours = set(NAMES) | {n + "Response" for n in NAMES} | {"Instruction", "InstructionResponse"}
    listed = [n for n in rmi.__all__ if n in ours]
    requests = ["FrcWaitTime", "FrcWaitDIN", "FrcSetUTool", "FrcSetUFrame", "FrcSetPayLoad", "FrcLinearRelativeJRep",
                "FrcLinearRelative", "FrcLinearMotionJRep", "FrcLinearMotion", "FrcJointRelativeJRep",
                "FrcJointRelative", "FrcJointMotionJRep", "FrcJointMotion", "FrcCircularRelative",
                "FrcCircularMotion", "FrcCall"]
    assert listed == [n for r in requests for n in (r, r + "Response")] + ["Instruction", "InstructionResponse"]


# ------------------------------------------------------------------------------------------------
# Through a fake controller


def connected(rmi_connect, fake_rmi, major=7, options=(), **fake_kwargs):
    handshake = {"Communication": "FRC_Connect", "ErrorID": 0, "PortNumber": 16002, "MajorVersion": major,
                 "MinorVersion": 3}
    return rmi_connect(fake_rmi(handshake=handshake, **fake_kwargs), expected_major_version=min(major, 7),
                       software_options=[getattr(rmi.SoftwareOptions, o) for o in options])


@pytest.mark.parametrize("name, build, wire, text", CASES, ids=[c[0] for c in CASES])
def test_round_trip_through_a_controller(records, rmi_connect, fake_rmi, name, build, wire, text):
    instruction = build(records)
    driver, fake = connected(rmi_connect, fake_rmi, options=("R921", "R640"))
    first = driver.send(instruction).wait_timeout(TIMEOUT)
    second = driver.send(instruction).wait_timeout(TIMEOUT)
    head = {"Instruction": wire_name(name)}
    assert fake.raw_lines() == [compact({**head, "SequenceID": n, **wire}) for n in (1, 2)]
    for n, response in ((1, first), (2, second)):
        assert type(response) is getattr(rmi, name + "Response")
        assert (response.error_id, response.sequence_id) == (0, n)
        assert str(response) == pretty({**head, "ErrorID": 0, "SequenceID": n})
    assert str(instruction) == pretty({**head, "SequenceID": None, **(text or wire)})  # never numbered itself


def test_sequence_numbers_restart_at_each_connect(fake_rmi):
    fake = fake_rmi()
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
    for _ in range(2):
        start = len(fake.lines())
        driver.connect()
        driver.send(rmi.FrcWaitTime(1.0)).wait_timeout(TIMEOUT)
        driver.send(rmi.FrcReadDIN(5)).wait_timeout(TIMEOUT)  # a command takes no number
        driver.send(rmi.FrcSetUTool(1)).wait_timeout(TIMEOUT)
        driver.disconnect().wait_timeout(TIMEOUT)
        assert fake.wait_for(lambda: len(fake.lines()) >= start + 4, TIMEOUT)
        sent = fake.lines()[start:]
        assert [line.get("SequenceID", "-") for line in sent] == [1, "-", 2, "-"]
        assert sent[-1] == {"Communication": "FRC_Disconnect"}


INIT = (rmi.FrcInitialize, None, b'{"Command":"FRC_Initialize"}')
# A second FRC_Initialize while the RMI program runs: the controller refuses it, and counts on.
INIT_REFUSED = INIT + ("Fanuc returned error#: Program already exists (7015)",)
STATUS = (rmi.FrcGetStatus, None, b'{"Command":"FRC_GetStatus"}')
# Refused before it goes out (no option R640 declared): it takes no number.
REFUSED = (lambda: mrot_wrist(jrep(rmi.FrcLinearRelativeJRep)()), "MROT: Missing software option 'R640'", None)


def wait_time(n):
    return lambda: rmi.FrcWaitTime(0.5), None, b'{"Instruction":"FRC_WaitTime","SequenceID":%d,"Time":0.5}' % n


def set_utool(n):
    return lambda: rmi.FrcSetUTool(1), None, b'{"Instruction":"FRC_SetUTool","SequenceID":%d,"ToolNumber":1}' % n


# The controller takes SequenceID 1, 2, ... from the session's start and from each FRC_Initialize it
# accepts, and refuses any other ("Invalid sequence ID", then every instruction until FRC_Reset):
# (request, refusal by send, line the controller gets[, the controller's refusal]) in order.
NUMBERING = {
    "second FRC_Initialize": [wait_time(1), INIT, wait_time(1), set_utool(2), STATUS, wait_time(3), INIT_REFUSED,
                              set_utool(4), wait_time(5)],
    "refused instruction": [wait_time(1), REFUSED, wait_time(2), REFUSED, REFUSED, set_utool(3)],
    "refused after FRC_Initialize": [wait_time(1), INIT, REFUSED, wait_time(1)],
}


@pytest.mark.parametrize("steps", NUMBERING.values(), ids=NUMBERING.keys())
def test_numbering_around_initialize_and_refusals(rmi_connect, fake_rmi, steps):
    driver, fake = connected(rmi_connect, fake_rmi)
    for build, refusal, _, *controller_refusal in steps:
        if refusal is None:
            h = driver.send(build())
            if not controller_refusal:
                h.wait_timeout(TIMEOUT)
                continue
            with pytest.raises(RuntimeError) as info:
                h.wait_timeout(TIMEOUT)
            assert str(info.value) == controller_refusal[0]
            continue
        with pytest.raises(RuntimeError) as info:
            driver.send(build())
        assert str(info.value) == "Rmi feature gate validation error: " + refusal
    assert fake.raw_lines() == [wire for _, _, wire, *_ in steps if wire is not None]
    assert not fake.controller.hold


@pytest.mark.parametrize("init_reply, numbers", [
    ({"Command": "FRC_Initialize", "ErrorID": 0}, [1, 2]),
    ({"Command": "FRC_Initialize", "ErrorID": 2556943, "GroupMask": 1}, [2, 3]),
], ids=["accepted", "refused"])
def test_instructions_sent_before_the_initialize_reply_wait_for_it(rmi_connect, fake_rmi, init_reply, numbers):
    """Instructions sent while FRC_Initialize is unanswered wait in the driver for its outcome: they
    are numbered from 1 after an accepted one, on from the count after a refused one. The one
    already waiting when it is accepted belongs to a program the controller no longer runs: it
    ends, and the new number 1 is not mistaken for it."""
    driver, fake = connected(rmi_connect, fake_rmi, responder=None)
    before = driver.send(rmi.FrcWaitTime(0.5))
    assert fake.wait_lines(1, TIMEOUT)
    init = driver.send(rmi.FrcInitialize())
    after = [driver.send(rmi.FrcWaitTime(0.5)) for _ in range(2)]
    assert fake.wait_lines(2, TIMEOUT)
    assert not fake.wait_lines(3, 0.3)
    fake.send_line(init_reply)
    assert fake.wait_lines(4, TIMEOUT)
    assert [line.get("SequenceID") for line in fake.lines()] == [1, None] + numbers
    if init_reply["ErrorID"] != 0:  # the program runs on: the instruction sent first completes first
        fake.send_line({"Instruction": "FRC_WaitTime", "ErrorID": 0, "SequenceID": 1})
    for n in numbers:
        fake.send_line({"Instruction": "FRC_WaitTime", "ErrorID": 0, "SequenceID": n})
    assert [h.wait_timeout(TIMEOUT).sequence_id for h in after] == numbers
    if init_reply["ErrorID"] == 0:
        assert type(init.wait_timeout(TIMEOUT)) is rmi.FrcInitializeResponse
        with pytest.raises(RuntimeError, match="^Instruction aborted: FRC_Initialize started the RMI program anew "
                                               "before it completed$"):
            before.wait_timeout(TIMEOUT)
    else:
        with pytest.raises(RuntimeError, match=r"Invalid Controller State\. \(2556943\)$"):
            init.wait_timeout(TIMEOUT)
        assert before.wait_timeout(TIMEOUT).sequence_id == 1


def alim(x):
    x.alim = 5
    return x


def alim_reg(x):
    x.alim_reg = 0
    return x


def mrot_only(x):
    x.mrot = True
    return x


def mrot_wrist(x):
    x.mrot = x.wrist_joint = True
    return x


@pytest.mark.parametrize("major, options, build, failure", [
    (4, ["R921"], lambda: alim(jrep(rmi.FrcLinearMotionJRep)()), "ALIM: Requires major version 5 or higher"),
    (5, [], lambda: alim(jrep(rmi.FrcLinearRelativeJRep)()), "ALIM: Missing software option 'R921'"),
    (5, [], lambda: alim_reg(jrep(rmi.FrcLinearMotionJRep)()), "ALIMREG: Missing software option 'R921'"),
    (5, ["R921"], lambda: alim_reg(jrep(rmi.FrcLinearRelativeJRep)()), None),
    (7, ["R640"], lambda: mrot_only(jrep(rmi.FrcLinearRelativeJRep)()),
     "MROT: Field 'WristJoint' is missing, required by 'unknown'"),
    (7, [], lambda: mrot_wrist(jrep(rmi.FrcLinearRelativeJRep)()), "MROT: Missing software option 'R640'"),
    (7, ["R640"], lambda: mrot_wrist(jrep(rmi.FrcLinearRelativeJRep)()), None),
    (3, [], lambda: rmi.FrcCall("MAIN"), "FRC_Call: Requires major version 4 or higher"),
    (4, [], lambda: rmi.FrcCall("MAIN"), None),
    (3, [], jrep(rmi.FrcJointMotionJRep), None),
])
def test_feature_gates(rmi_connect, fake_rmi, major, options, build, failure):
    driver, fake = connected(rmi_connect, fake_rmi, major=major, options=options)
    instruction = build()
    if failure is None:
        driver.send(instruction).wait_timeout(TIMEOUT)
        assert fake.lines()[0]["SequenceID"] == 1
        return
    with pytest.raises(RuntimeError) as info:
        driver.send(instruction)
    assert str(info.value) == "Rmi feature gate validation error: " + failure
    # The refused instruction never reached the controller and took no number.
    driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(TIMEOUT)
    assert [(line["Instruction"], line["SequenceID"]) for line in fake.lines()] == [("FRC_WaitTime", 1)]


@pytest.mark.parametrize("reply", [
    lambda rq: {"SequenceID": rq["SequenceID"], "Extra": [1, {"a": None}], "ErrorID": 0, "Instruction": "FRC_Call"},
    lambda rq: {"Instruction": 5, "ErrorID": 0, "SequenceID": rq["SequenceID"]},
    lambda rq: [["FRC_Call", 0, rq["SequenceID"]]],  # one reply: an array body
])
def test_reply_forms(rmi_connect, fake_rmi, reply):
    driver, _ = connected(rmi_connect, fake_rmi, replies={"FRC_Call": reply})
    response = driver.send(rmi.FrcCall("P")).wait_timeout(TIMEOUT)
    assert type(response) is rmi.FrcCallResponse
    assert (response.error_id, response.sequence_id) == (0, 1)


def test_controller_error_reply(rmi_connect, fake_rmi):
    reply = {"Instruction": "FRC_LinearRelativeJRep", "ErrorID": 2556949, "SequenceID": 1}
    driver, _ = connected(rmi_connect, fake_rmi, replies={"FRC_LinearRelativeJRep": reply})
    handle = driver.send(jrep(rmi.FrcLinearRelativeJRep)())
    with pytest.raises(RuntimeError) as info:
        handle.wait_timeout(TIMEOUT)
    assert str(info.value) == "Fanuc returned error#: Invalid Value. (2556949)"
    # The next instruction is answered normally.
    assert driver.send(rmi.FrcWaitTime(1.0)).wait_timeout(TIMEOUT).sequence_id == 2
