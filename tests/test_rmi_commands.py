"""RMI command requests and responses: constructors, properties, JSON line and text form,
envelope conversions and the Command / CommandResponse sum types."""
import json
import math

import pytest

import velmora._velmora_core as core
from velmora import JointFormat, JointTemplate, JointType

rmi = core.rmi
internal = core._internal


def reply(text):
    """The CommandResponse variant object the runner's reply reader makes of one reply line."""
    packet = internal.rmi_read_response(text)
    assert type(packet) is rmi.ResponsePacket.Command
    return packet._0


def line(request):
    """The compact JSON object the request path writes for a request object, straight from the
    record as from the value tree."""
    packet = request.into_send_packet()
    compact = internal.rmi_request_json(packet)
    assert internal.rmi_request_line(packet) == (compact + "\r\n").encode()
    return compact


def pretty_of(compact):
    """Two-space pretty text of a compact object without floats."""
    return json.dumps(json.loads(compact), indent=2)


FRAME_REPLY = ('{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":1,'
               '"Frame":{"x":0.1,"y":1.5,"z":100,"w":-45.3,"p":0,"r":-0.0}}')
POSREG_REPLY = ('{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":3,'
                '"Configuration":{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":0,"Left":-1,"Flip":0,'
                '"Turn4":0,"Turn5":1,"Turn6":-1},'
                '"Position":{"X":0.1,"Y":2,"Z":3,"W":4,"P":5,"R":6,"Ext1":0,"Ext2":0,"Ext3":1e16}}')


def frame():
    return reply(FRAME_REPLY)._0.frame


def config():
    return reply(POSREG_REPLY)._0.config


def position():
    return reply(POSREG_REPLY)._0.position


FRAME_WIRE = '{"X":0.10000000149011612,"Y":1.5,"Z":100.0,"W":-45.29999923706055,"P":0.0,"R":-0.0}'
FRAME_PRETTY = ('{\n    "X": 0.1,\n    "Y": 1.5,\n    "Z": 100.0,\n    "W": -45.3,\n    "P": 0.0,\n'
                '    "R": -0.0\n  }')
CONFIG_WIRE = ('{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":0,"Left":-1,"Flip":0,"Turn4":0,"Turn5":1,'
               '"Turn6":-1}')
POSITION_WIRE = ('{"X":0.10000000149011612,"Y":2.0,"Z":3.0,"W":4.0,"P":5.0,"R":6.0,"Ext1":0.0,"Ext2":0.0,'
                 '"Ext3":1.0000000272564224e16}')

COMMAND_ORDER = [
    "FrcInitialize", "FrcAbort", "FrcPause", "FrcReadError", "FrcContinue", "FrcSetUFrameUTool",
    "FrcReadPositionRegister", "FrcWritePositionRegister", "FrcSetOverRide", "FrcGetStatus", "FrcGetUFrameUTool",
    "FrcWriteUToolData", "FrcReadUFrameData", "FrcWriteUFrameData", "FrcReadUToolData", "FrcReset", "FrcReadDIN",
    "FrcWriteDOUT", "FrcReadCartesianPosition", "FrcReadJointAngles", "FrcReadTCPSpeed",
]
RESPONSE_ORDER = [
    "FrcInitialize", "FrcAbort", "FrcPause", "FrcContinue", "FrcReadError", "FrcSetUFrameUTool", "FrcGetUFrameUTool",
    "FrcGetStatus", "FrcReadUFrameData", "FrcWriteUFrameData", "FrcReadUToolData", "FrcWriteUToolData", "FrcReadDIN",
    "FrcReadCartesianPosition", "FrcWriteDOUT", "FrcReadJointAngles", "FrcSetOverRide", "FrcReadPositionRegister",
    "FrcWritePositionRegister", "FrcReset", "FrcReadTCPSpeed",
]


def assert_same(got, expected, what=None):
    """Singletons (None, bools, enumeration members) by identity, numbers and texts by type and value."""
    if expected is None or isinstance(expected, bool) or not isinstance(expected, (int, float, str)):
        assert got is expected, what
    else:
        assert type(got) is type(expected) and got == expected, what


def wire_name(class_name):
    return "FRC_" + class_name[3:]


# ---------------------------------------------------------------------------------------------
# Requests: one row per command (and a few variants), built, written and converted.

REQUESTS = [
    # (factory, properties read back, compact line, pretty text or None to derive it from the line)
    (lambda: rmi.FrcInitialize(),
     dict(group_mask=None, application=None, equipment=None, rtsa=False, palletizing_mode=None),
     '{"Command":"FRC_Initialize"}', None),
    (lambda: rmi.FrcInitialize(0, rmi.ApplicationType.Spot, 3, True, rmi.PalletizingMode.MSPIUP),
     lambda: dict(group_mask=0, application=rmi.ApplicationType.Spot, equipment=3, rtsa=True,
          palletizing_mode=rmi.PalletizingMode.MSPIUP),
     '{"Command":"FRC_Initialize","GroupMask":0,"Application":"Spot","Equipment":3,"RTSA":"ON","PLTZMODE":"MSPIUP"}',
     None),
    (lambda: rmi.FrcInitialize(rtsa=True), dict(rtsa=True), '{"Command":"FRC_Initialize","RTSA":"ON"}', None),
    (lambda: rmi.FrcAbort(), {}, '{"Command":"FRC_Abort"}', None),
    (lambda: rmi.FrcPause(), {}, '{"Command":"FRC_Pause"}', None),
    (lambda: rmi.FrcReadError(), dict(count=None), '{"Command":"FRC_ReadError"}', None),
    (lambda: rmi.FrcReadError(count=3), dict(count=3), '{"Command":"FRC_ReadError","Count":3}', None),
    (lambda: rmi.FrcContinue(), {}, '{"Command":"FRC_Continue"}', None),
    (lambda: rmi.FrcSetUFrameUTool(2, 3), dict(u_tool_number=2, u_frame_number=3, group=None),
     '{"Command":"FRC_SetUFrameUTool","UFrameNumber":3,"UToolNumber":2}', None),
    (lambda: rmi.FrcSetUFrameUTool(u_frame_number=200, u_tool_number=255, group=1),
     dict(u_tool_number=255, u_frame_number=200, group=1),
     '{"Command":"FRC_SetUFrameUTool","UFrameNumber":200,"UToolNumber":255,"Group":1}', None),
    (lambda: rmi.FrcReadPositionRegister(65535), dict(register_number=65535, group=None),
     '{"Command":"FRC_ReadPositionRegister","RegisterNumber":65535}', None),
    (lambda: rmi.FrcWritePositionRegister(7, config(), position(), 1), dict(register_number=7, group=1),
     '{"Command":"FRC_WritePositionRegister","RegisterNumber":7,"Configuration":' + CONFIG_WIRE +
     ',"Position":' + POSITION_WIRE + ',"Group":1}',
     '{\n  "Command": "FRC_WritePositionRegister",\n  "RegisterNumber": 7,\n  "Configuration": {\n'
     '    "UToolNumber": 1,\n    "UFrameNumber": 2,\n    "Front": 1,\n    "Up": 0,\n    "Left": -1,\n'
     '    "Flip": 0,\n    "Turn4": 0,\n    "Turn5": 1,\n    "Turn6": -1\n  },\n  "Position": {\n    "X": 0.1,\n'
     '    "Y": 2.0,\n    "Z": 3.0,\n    "W": 4.0,\n    "P": 5.0,\n    "R": 6.0,\n    "Ext1": 0.0,\n'
     '    "Ext2": 0.0,\n    "Ext3": 1e16\n  },\n  "Group": 1\n}'),
    (lambda: rmi.FrcSetOverRide(150), dict(value=150), '{"Command":"FRC_SetOverRide","Value":150}', None),
    (lambda: rmi.FrcGetStatus(), {}, '{"Command":"FRC_GetStatus"}', None),
    (lambda: rmi.FrcGetUFrameUTool(), dict(group=None), '{"Command":"FRC_GetUFrameUTool"}', None),
    (lambda: rmi.FrcGetUFrameUTool(group=2), dict(group=2), '{"Command":"FRC_GetUFrameUTool","Group":2}', None),
    (lambda: rmi.FrcWriteUToolData(-1, frame()), dict(tool_number=-1, group=None),
     '{"Command":"FRC_WriteUToolData","ToolNumber":-1,"Frame":' + FRAME_WIRE + '}',
     '{\n  "Command": "FRC_WriteUToolData",\n  "ToolNumber": -1,\n  "Frame": ' + FRAME_PRETTY + '\n}'),
    (lambda: rmi.FrcReadUFrameData(-128), dict(frame_number=-128, group=None),
     '{"Command":"FRC_ReadUFrameData","FrameNumber":-128}', None),
    (lambda: rmi.FrcWriteUFrameData(127, frame(), 2), dict(frame_number=127, group=2),
     '{"Command":"FRC_WriteUFrameData","FrameNumber":127,"Frame":' + FRAME_WIRE + ',"Group":2}',
     '{\n  "Command": "FRC_WriteUFrameData",\n  "FrameNumber": 127,\n  "Frame": ' + FRAME_PRETTY +
     ',\n  "Group": 2\n}'),
    (lambda: rmi.FrcReadUToolData(4, 1), dict(frame_number=4, group=1),
     '{"Command":"FRC_ReadUToolData","ToolNumber":4,"Group":1}', None),
    (lambda: rmi.FrcReset(), {}, '{"Command":"FRC_Reset"}', None),
    (lambda: rmi.FrcReadDIN(5), dict(port_number=5), '{"Command":"FRC_ReadDIN","PortNumber":5}', None),
    (lambda: rmi.FrcWriteDOUT(7, rmi.OnOff.ON), lambda: dict(port_number=7, port_value=rmi.OnOff.ON),
     '{"Command":"FRC_WriteDOUT","PortNumber":7,"PortValue":"ON"}', None),
    (lambda: rmi.FrcWriteDOUT(port_num=65535, port_val=rmi.OnOff.OFF), lambda: dict(port_number=65535, port_value=rmi.OnOff.OFF),
     '{"Command":"FRC_WriteDOUT","PortNumber":65535,"PortValue":"OFF"}', None),
    (lambda: rmi.FrcReadCartesianPosition(), dict(group=None), '{"Command":"FRC_ReadCartesianPosition"}', None),
    (lambda: rmi.FrcReadJointAngles(group=0), dict(group=0), '{"Command":"FRC_ReadJointAngles","Group":0}', None),
    (lambda: rmi.FrcReadTCPSpeed(), {}, '{"Command":"FRC_ReadTCPSpeed"}', None),
]


@pytest.mark.parametrize("factory, props, compact, pretty", REQUESTS,
                         ids=[f"{json.loads(r[2])['Command']}-{i}" for i, r in enumerate(REQUESTS)])
def test_request_line_text_and_envelope(factory, props, compact, pretty):
    req = factory()
    cls = type(req)
    for name, value in (props() if callable(props) else props).items():
        assert_same(getattr(req, name), value, name)
    assert line(req) == compact
    assert str(req) == (pretty if pretty is not None else pretty_of(compact))

    env = req.into_send_packet()
    assert type(env) is rmi.SendPacket.Command
    assert env is not req.into_send_packet()
    variant = env._0
    assert type(variant) is getattr(rmi.Command, cls.__name__)
    assert variant.packet_name == wire_name(cls.__name__)

    back = cls.from_send_packet(env)
    assert type(back) is cls and back is not req
    assert line(back) == compact
    back = req.from_send_packet(packet=env)  # on an instance, by keyword
    assert str(back) == str(req)

    resp_cls = cls.counterpart_typeinfo()
    assert resp_cls is getattr(rmi, cls.__name__ + "Response")
    assert req.counterpart_typeinfo() is resp_cls
    assert resp_cls.counterpart_typeinfo() is cls


def test_every_command_has_a_request_row():
    assert {type(row[0]()).__name__ for row in REQUESTS} == set(COMMAND_ORDER)


def test_request_copies_are_independent():
    r = rmi.FrcReadDIN(5)
    env = r.into_send_packet()
    v = rmi.Command.FrcReadDIN(r)
    r.port_number = 6
    assert rmi.FrcReadDIN.from_send_packet(env).port_number == 5
    assert v._0.port_number == 5
    p = v._0
    p.port_number = 7
    assert v._0.port_number == 5
    assert str(r) == '{\n  "Command": "FRC_ReadDIN",\n  "PortNumber": 6\n}'

    f = frame()
    w = rmi.FrcWriteUFrameData(1, f)
    first = line(w)
    g = reply(FRAME_REPLY.replace('"x":0.1', '"x":9'))._0.frame
    assert line(w) == first
    w.frame = g
    assert '"X":9.0' in line(w)


def test_packet_type_mismatch_and_wrong_envelope():
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcReadDIN.from_send_packet(rmi.FrcReadError().into_send_packet())
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcAbort.from_send_packet(rmi.FrcConnect().into_send_packet())
    for bad, name in ((5, "int"), (rmi.FrcReadDIN(5), "FrcReadDIN")):
        with pytest.raises(TypeError) as e:
            rmi.FrcReadDIN.from_send_packet(bad)
        assert str(e.value) == f"'{name}' object is not an instance of 'SendPacket'"
        assert e.value.__notes__ == ["while processing 'packet'"]


# ---------------------------------------------------------------------------------------------
# Conversion failures of constructors and setters


def _raises(fn, exc, message, note):
    with pytest.raises(exc) as e:
        fn()
    if message is not None:
        assert str(e.value) == message
    assert getattr(e.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


OVER = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "fn, exc, message, note",
    [
        (lambda: rmi.FrcReadDIN(70000), OverflowError, OVER, "port_number"),
        (lambda: rmi.FrcReadDIN(-1), OverflowError, OVER, "port_number"),
        (lambda: rmi.FrcReadDIN(1.0), TypeError, "'float' object cannot be interpreted as an integer", "port_number"),
        (lambda: rmi.FrcReadDIN("1"), TypeError, "'str' object cannot be interpreted as an integer", "port_number"),
        (lambda: rmi.FrcSetOverRide(256), OverflowError, OVER, "value"),
        (lambda: rmi.FrcReadUFrameData(200), OverflowError, OVER, "frame_number"),
        (lambda: rmi.FrcReadUFrameData(-129), OverflowError, OVER, "frame_number"),
        (lambda: rmi.FrcSetUFrameUTool(1, 256), OverflowError, OVER, "u_frame_number"),
        (lambda: rmi.FrcSetUFrameUTool(256, 256), OverflowError, OVER, "u_tool_number"),  # first failure only
        (lambda: rmi.FrcReadError(count=-1), OverflowError, OVER, "count"),
        (lambda: rmi.FrcReadCartesianPosition(group=256), OverflowError, OVER, "group"),
        (lambda: rmi.FrcInitialize(rtsa=1), TypeError, "'int' object is not an instance of 'bool'", "rtsa"),
        (lambda: rmi.FrcInitialize(rtsa=None), TypeError, None, "rtsa"),
        (lambda: rmi.FrcInitialize(application=rmi.PalletizingMode.ZERODN), TypeError,
         "'PalletizingMode' object is not an instance of 'ApplicationType'", "application"),
        (lambda: rmi.FrcInitialize(palletizing_mode="ZERODN"), TypeError,
         "'str' object is not an instance of 'PalletizingMode'", "palletizing_mode"),
        (lambda: rmi.FrcWriteDOUT(1, 0), TypeError, "'int' object is not an instance of 'OnOff'", "port_val"),
        (lambda: rmi.FrcWriteDOUT(1, None), TypeError, None, "port_val"),
        (lambda: rmi.FrcWriteDOUT(-1, rmi.OnOff.ON), OverflowError, OVER, "port_num"),
        (lambda: rmi.FrcWritePositionRegister(1, position(), position()), TypeError,
         "'Position' object is not an instance of 'Configuration'", "configuration"),
        (lambda: rmi.FrcWritePositionRegister(1, config(), config()), TypeError,
         "'Configuration' object is not an instance of 'Position'", "position"),
        (lambda: rmi.FrcWriteUToolData(1, position()), TypeError,
         "'Position' object is not an instance of 'FrameData'", "frame"),
        # argument binding names the constructor
        (lambda: rmi.FrcWriteDOUT(port_number=5, port_value=rmi.OnOff.ON), TypeError,
         "FrcWriteDOUT.__new__() got an unexpected keyword argument 'port_number'", None),
        (lambda: rmi.FrcReadDIN(), TypeError, "FrcReadDIN.__new__() missing 1 required positional argument: 'port_number'", None),
        (lambda: rmi.FrcReadDIN(1, 2), TypeError,
         "FrcReadDIN.__new__() takes 1 positional argument but 2 were given", None),
        (lambda: rmi.FrcReadDIN(1, port_number=1), TypeError,
         "FrcReadDIN.__new__() got multiple values for argument 'port_number'", None),
        (lambda: rmi.FrcAbort(1), TypeError, "FrcAbort.__new__() takes 0 positional arguments but 1 was given", None),
    ],
)
def test_constructor_failures(fn, exc, message, note):
    _raises(fn, exc, message, note)


def test_constructor_accepts_bool_and_index_objects():
    class Idx:
        def __index__(self):
            return 9

    assert rmi.FrcReadDIN(True).port_number == 1
    assert rmi.FrcReadDIN(Idx()).port_number == 9
    assert rmi.FrcReadDIN(port_number=4).port_number == 4


@pytest.mark.parametrize(
    "factory, prop, value, exc, message, note",
    [
        (lambda: rmi.FrcReadDIN(5), "port_number", None, TypeError, None, "port_number"),
        (lambda: rmi.FrcReadDIN(5), "port_number", 65536, OverflowError, OVER, "port_number"),
        (lambda: rmi.FrcReadUToolData(1, 1), "group", 256, OverflowError, OVER, "group"),
        (lambda: rmi.FrcWriteDOUT(5, rmi.OnOff.ON), "port_value", 1, TypeError,
         "'int' object is not an instance of 'OnOff'", "port_value"),
        (lambda: rmi.FrcWritePositionRegister(1, config(), position()), "congifuration", position, TypeError,
         "'Position' object is not an instance of 'Configuration'", "congifuration"),
        (lambda: rmi.FrcInitialize(), "rtsa", 1, TypeError, "'int' object is not an instance of 'bool'", "on"),
        (lambda: rmi.FrcInitialize(), "rtsa", "ON", TypeError, "'str' object is not an instance of 'bool'", "on"),
        (lambda: rmi.FrcInitialize(), "application", 0, TypeError,
         "'int' object is not an instance of 'ApplicationType'", "application"),
    ],
)
def test_setter_failures_leave_the_field(factory, prop, value, exc, message, note):
    obj = factory()
    before = str(obj)
    if callable(value):
        value = value()
    _raises(lambda: setattr(obj, prop, value), exc, message, note)
    assert str(obj) == before


def test_setters_and_deleters():
    r = rmi.FrcReadUToolData(1, 3)
    r.group = None
    assert r.group is None and line(r) == '{"Command":"FRC_ReadUToolData","ToolNumber":1}'
    r.frame_number = -1
    assert r.frame_number == -1
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del r.group
    w = rmi.FrcWritePositionRegister(1, config(), position())
    with pytest.raises(AttributeError):
        w.configuration
    d = rmi.FrcWriteDOUT(1, rmi.OnOff.ON)
    d.port_value = rmi.OnOff.OFF
    assert d.port_value is rmi.OnOff.OFF

    i = rmi.FrcInitialize()
    i.rtsa = True
    assert i.rtsa is True and line(i) == '{"Command":"FRC_Initialize","RTSA":"ON"}'
    i.rtsa = False
    assert i.rtsa is False and line(i) == '{"Command":"FRC_Initialize"}'
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del i.rtsa
    i.application = rmi.ApplicationType.Arc
    i.palletizing_mode = None
    assert line(i) == '{"Command":"FRC_Initialize","Application":"Arc"}'


def test_requests_compare_by_identity_and_are_final():
    assert rmi.FrcAbort() != rmi.FrcAbort()
    with pytest.raises(TypeError):
        type("Sub", (rmi.FrcReadDIN,), {})
    with pytest.raises(TypeError):
        type("Sub", (rmi.FrcReadDINResponse,), {})


def test_request_refuses_a_frame_read_as_infinite():
    """A reply's number beyond the single-precision range reads as an infinity: no request takes
    it."""
    frame = reply(FRAME_REPLY.replace('"x":0.1', '"x":1e39'))._0.frame
    assert (frame.x, repr(frame)) == (math.inf, "FrameData(x=inf, y=1.5, z=100.0, w=-45.3, p=0.0, r=-0.0)")
    w = rmi.FrcWriteUToolData(1, rmi.FrameData(1, 2, 3, 4, 5, 6))
    for make in (lambda: rmi.FrcWriteUToolData(1, frame), lambda: setattr(w, "frame", frame)):
        with pytest.raises(ValueError) as e:
            make()
        assert str(e.value) == ("FrameData.x = inf is not a value the controller can take (finite, within the "
                                "single-precision range)")
        assert e.value.__notes__ == ["while processing 'frame'"]
    assert '"X":1.0' in line(w)


# ---------------------------------------------------------------------------------------------
# Responses read from reply lines

CART_REPLY = ('{"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":77,"Configuration":{"UToolNumber":1,'
              '"UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0},'
              '"Position":[1,2,3,4,5,6,7,8,9],"Group":1}')

RESPONSES = [
    # (reply line, variant name, error_id, properties, pretty text or None to derive it)
    ('{"Command":"FRC_Initialize","ErrorID":0,"GroupMask":1}', "FrcInitialize", 0, dict(error_id=0, group_mask=1),
     None),
    ('["FRC_Initialize",0,null]', "FrcInitialize", 0, dict(group_mask=None), '{\n  "Command": "FRC_Initialize",\n'
     '  "ErrorID": 0\n}'),
    ('{"ErrorID":0,"Command":"FRC_Abort"}', "FrcAbort", 0, dict(error_id=0), None),
    ('["FRC_Abort",0]', "FrcAbort", 0, dict(error_id=0), '{\n  "Command": "FRC_Abort",\n  "ErrorID": 0\n}'),
    ('{"Command":"FRC_Pause","ErrorID":0}', "FrcPause", 0, dict(error_id=0), None),
    ('{"Command":"FRC_Continue","ErrorID":4294967295}', "FrcContinue", 4294967295, dict(error_id=4294967295), None),
    ('{"Command":"FRC_ReadError","ErrorID":5,"Count":2,"ErrorData":"x","ErrorData2":"\\u00e9"}', "FrcReadError", 0,
     dict(error=5, count=2, error_data="x", error_data2="\u00e9", error_data3=None),
     '{\n  "Command": "FRC_ReadError",\n  "ErrorID": 5,\n  "Count": 2,\n  "ErrorData": "x",\n'
     '  "ErrorData2": "\u00e9"\n}'),
    ('{"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":1}', "FrcSetUFrameUTool", 0, dict(group=1), None),
    ('{"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":null}', "FrcSetUFrameUTool", 0, dict(group=None), None),
    ('{"Command":"FRC_GetUFrameUTool","ErrorID":0,"UToolNumber":2,"UFrameNumber":200,"Group":1}',
     "FrcGetUFrameUTool", 0, dict(u_frame_number=200, u_tool_number=2, error_id=0, group=1),
     '{\n  "Command": "FRC_GetUFrameUTool",\n  "UFrameNumber": 200,\n  "UToolNumber": 2,\n  "ErrorID": 0,\n'
     '  "Group": 1\n}'),
    ('{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":-1,"RMIMotionStatus":2,"ProgramStatus":3,'
     '"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":-128}', "FrcGetStatus", 0,
     dict(servo_ready=1, tp_mode=-1, rmi_motion_status=2, program_status=3, single_step_mode=0, number_utool=10,
          number_uframe=-128), None),
    (FRAME_REPLY, "FrcReadUFrameData", 0, dict(u_frame_number=1, group=None),
     '{\n  "Command": "FRC_ReadUFrameData",\n  "ErrorID": 0,\n  "FrameNumber": 1,\n  "Frame": ' + FRAME_PRETTY +
     '\n}'),
    ('{"Command":"FRC_WriteUFrameData","ErrorID":7}', "FrcWriteUFrameData", 7, dict(error_id=7, group=None), None),
    ('{"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":3,"Frame":[1,2,3,4,5,6],"Group":1}',
     "FrcReadUToolData", 0, dict(utool_number=3, group=1),
     '{\n  "Command": "FRC_ReadUToolData",\n  "ErrorID": 0,\n  "ToolNumber": 3,\n  "Frame": {\n    "X": 1.0,\n'
     '    "Y": 2.0,\n    "Z": 3.0,\n    "W": 4.0,\n    "P": 5.0,\n    "R": 6.0\n  },\n  "Group": 1\n}'),
    ('{"Command":"FRC_WriteUToolData","ErrorID":0}', "FrcWriteUToolData", 0, dict(group=None), None),
    ('{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":3,"PortValue":1,"SequenceID":9}', "FrcReadDIN", 0,
     dict(error_id=0, port_number=3, port_value=1), None),
    ('{"Command":12,"ErrorID":0,"PortNumber":1,"PortValue":0}', "FrcReadDIN", 0, dict(port_number=1), None),
    (CART_REPLY, "FrcReadCartesianPosition", 0, dict(time_tag=77, group=1),
     '{\n  "Command": "FRC_ReadCartesianPosition",\n  "ErrorID": 0,\n  "TimeTag": 77,\n  "Configuration": {\n'
     '    "UToolNumber": 1,\n    "UFrameNumber": 2,\n    "Front": 1,\n    "Up": 1,\n    "Left": 0,\n'
     '    "Flip": 0,\n    "Turn4": 0,\n    "Turn5": 0,\n    "Turn6": 0\n  },\n  "Position": {\n    "X": 1.0,\n'
     '    "Y": 2.0,\n    "Z": 3.0,\n    "W": 4.0,\n    "P": 5.0,\n    "R": 6.0,\n    "Ext1": 7.0,\n'
     '    "Ext2": 8.0,\n    "Ext3": 9.0\n  },\n  "Group": 1\n}'),
    ('{"Command":"FRC_WriteDOUT","ErrorID":0}', "FrcWriteDOUT", 0, dict(error_id=0), None),
    ('{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":5,"JointAngle":{"J1":10,"J2":20,"J3":30,"J4":0,'
     '"J5":0,"J6":0,"J7":0,"J8":0,"J9":0.1}}', "FrcReadJointAngles", 0, dict(time_tag=5, group=None),
     '{\n  "Command": "FRC_ReadJointAngles",\n  "ErrorID": 0,\n  "TimeTag": 5,\n  "JointAngle": {\n'
     '    "J1": 10.0,\n    "J2": 20.0,\n    "J3": 30.0,\n    "J4": 0.0,\n    "J5": 0.0,\n    "J6": 0.0,\n'
     '    "J7": 0.0,\n    "J8": 0.0,\n    "J9": 0.1\n  }\n}'),
    ('{"Command":"FRC_SetOverRide","ErrorID":2556933}', "FrcSetOverRide", 2556933, dict(error_id=2556933), None),
    (POSREG_REPLY, "FrcReadPositionRegister", 0, dict(register_number=3, group=None),
     '{\n  "Command": "FRC_ReadPositionRegister",\n  "ErrorID": 0,\n  "RegisterNumber": 3,\n  "Configuration": {\n'
     '    "UToolNumber": 1,\n    "UFrameNumber": 2,\n    "Front": 1,\n    "Up": 0,\n    "Left": -1,\n'
     '    "Flip": 0,\n    "Turn4": 0,\n    "Turn5": 1,\n    "Turn6": -1\n  },\n  "Position": {\n    "X": 0.1,\n'
     '    "Y": 2.0,\n    "Z": 3.0,\n    "W": 4.0,\n    "P": 5.0,\n    "R": 6.0,\n    "Ext1": 0.0,\n'
     '    "Ext2": 0.0,\n    "Ext3": 1e16\n  }\n}'),
    ('{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":-1,"Configuration":[1,2,0,0,0,0,0,0,0],'
     '"Position":[0,0,0,0,0,0,0,0,0],"Group":null}', "FrcReadPositionRegister", 0, dict(register_number=-1),
     '{\n  "Command": "FRC_ReadPositionRegister",\n  "ErrorID": 0,\n  "RegisterNumber": -1,\n  "Configuration": {\n'
     '    "UToolNumber": 1,\n    "UFrameNumber": 2,\n    "Front": 0,\n    "Up": 0,\n    "Left": 0,\n'
     '    "Flip": 0,\n    "Turn4": 0,\n    "Turn5": 0,\n    "Turn6": 0\n  },\n  "Position": {\n    "X": 0.0,\n'
     '    "Y": 0.0,\n    "Z": 0.0,\n    "W": 0.0,\n    "P": 0.0,\n    "R": 0.0,\n    "Ext1": 0.0,\n'
     '    "Ext2": 0.0,\n    "Ext3": 0.0\n  }\n}'),
    ('{"Command":"FRC_WritePositionRegister","ErrorID":0}', "FrcWritePositionRegister", 0, dict(error_id=0), None),
    ('{"Command":"FRC_Reset","ErrorID":2556950}', "FrcReset", 2556950, dict(error_id=2556950), None),
    ('{"Command":"FRC_Reset","ErrorID":70000}', "FrcReset", 70000, dict(error_id=70000), None),
    ('{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":12}', "FrcReadTCPSpeed", 0,
     dict(time_tag=1, speed=12.0), '{\n  "Command": "FRC_ReadTCPSpeed",\n  "ErrorID": 0,\n  "TimeTag": 1,\n'
     '  "Speed": 12.0\n}'),
    ('{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":0.1}', "FrcReadTCPSpeed", 0,
     dict(speed=float.fromhex("0x1.99999ap-4")), '{\n  "Command": "FRC_ReadTCPSpeed",\n  "ErrorID": 0,\n'
     '  "TimeTag": 1,\n  "Speed": 0.1\n}'),
    ('{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":1e39}', "FrcReadTCPSpeed", 0,
     dict(speed=math.inf), '{\n  "Command": "FRC_ReadTCPSpeed",\n  "ErrorID": 0,\n  "TimeTag": 1,\n'
     '  "Speed": null\n}'),
]


def _pretty_reply(text):
    value = json.loads(text)
    if isinstance(value, list):
        raise AssertionError("give the pretty text of array replies")
    value.pop("SequenceID", None)
    value = {k: v for k, v in value.items() if v is not None}  # absent optionals are left out
    name = value.pop("Command")
    if isinstance(name, int):
        name = wire_name(RESPONSE_ORDER[name])
    return json.dumps({"Command": name, **value}, indent=2)


@pytest.mark.parametrize("text, variant, error_id, props, pretty", RESPONSES,
                         ids=[f"{r[1]}-{i}" for i, r in enumerate(RESPONSES)])
def test_response_read_printed_and_converted(text, variant, error_id, props, pretty):
    v = reply(text)
    assert type(v) is getattr(rmi.CommandResponse, variant)
    assert isinstance(v, rmi.CommandResponse)
    assert v.packet_name == wire_name(variant)
    assert v.error_id == error_id
    r = v._0
    cls = getattr(rmi, variant + "Response")
    assert type(r) is cls
    for name, value in props.items():
        assert_same(getattr(r, name), value, name)
    expected = pretty if pretty is not None else _pretty_reply(text)
    assert str(r) == expected
    assert repr(r).startswith(cls.__name__ + "(") and " object at " not in repr(r)

    env = r.into_response_packet()
    assert type(env) is rmi.ResponsePacket.Command
    assert type(env._0) is type(v)
    back = cls.from_response_packet(env)
    assert type(back) is cls and back is not r and str(back) == expected
    assert str(env._0._0) == expected
    assert cls.from_response_packet(packet=env) is not None
    assert cls.counterpart_typeinfo() is getattr(rmi, variant)
    assert r.counterpart_typeinfo() is getattr(rmi, variant)


# (reply line, repr): the class and every field, records by their own repr, floats as stored.
REPRS = [
    (CART_REPLY, "FrcReadCartesianPositionResponse(error_id=0, time_tag=77, config=Configuration(utool_number=1, "
                 "uframe_number=2, front=1, up=1, left=0, flip=0, turn4=0, turn5=0, turn6=0), pos=Position(x=1.0, "
                 "y=2.0, z=3.0, w=4.0, p=5.0, r=6.0, ext1=7.0, ext2=8.0, ext3=9.0), group=1)"),
    ('{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":5,"JointAngle":{"J1":10,"J2":20,"J3":30,"J4":0,'
     '"J5":0,"J6":0,"J7":0,"J8":0,"J9":0.1}}',
     "FrcReadJointAnglesResponse(error_id=0, time_tag=5, joint_angles=JointAngles(j1=10.0, j2=20.0, j3=30.0, "
     "j4=0.0, j5=0.0, j6=0.0, j7=0.0, j8=0.0, j9=0.1), group=None)"),
    ('{"Command":"FRC_ReadError","ErrorID":5,"Count":2,"ErrorData":"x\'y","ErrorData2":"\\u00e9"}',
     "FrcReadErrorResponse(error=5, count=2, error_data=\"x'y\", error_data2='\u00e9', error_data3=None, "
     "error_data4=None, error_data5=None)"),
    ('{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":0.1}',
     "FrcReadTCPSpeedResponse(error_id=0, time_tag=1, speed=0.1)"),
    ('{"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":3}', "FrcWaitTimeResponse(error_id=0, sequence_id=3)"),
    ('{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":16002,"MajorVersion":7,"MinorVersion":3}',
     "FrcConnectResponse(error_id=0, port_number=16002, major_version=7, minor_version=3)"),
    ('{"Communication":"FRC_Terminate"}', "FrcTerminateResponse()"),
    ('{"Communication":"FRC_SystemFault","SequenceID":4}', "FrcSystemFaultResponse(sequence_id=4)"),
]


@pytest.mark.parametrize("text, expected", REPRS, ids=[r[1].split("(")[0] for r in REPRS])
def test_reply_repr_names_the_class_and_fields(text, expected):
    assert repr(internal.rmi_read_response(text)._0._0) == expected


def test_every_response_has_a_row():
    assert {row[1] for row in RESPONSES} == set(RESPONSE_ORDER)


def test_response_packet_mismatch():
    pause = reply('{"Command":"FRC_Pause","ErrorID":0}')._0
    abort = reply('{"Command":"FRC_Abort","ErrorID":0}')._0
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        type(pause).from_response_packet(abort.into_response_packet())
    for bad, name in ((5, "int"), (pause, "FrcPauseResponse")):
        with pytest.raises(TypeError) as e:
            type(pause).from_response_packet(bad)
        assert str(e.value) == f"'{name}' object is not an instance of 'ResponsePacket'"
        assert e.value.__notes__ == ["while processing 'packet'"]


@pytest.mark.parametrize(
    "text, fragment",
    [
        ('{"Command":"FRC_ReadDIN","ErrorID":0}', "missing field `PortNumber`"),
        ('{"Command":"FRC_Abort","Command":"FRC_Abort","ErrorID":0}', "duplicate field `Command`"),
        ('{"Command":"FRC_Abort","ErrorID":0,"ErrorID":0}', "duplicate field `ErrorID`"),
        ('{"Command":"frc_abort","ErrorID":0}', "unknown variant `frc_abort`, expected one of `FRC_Initialize`, "
                                                "`FRC_Abort`, `FRC_Pause`, `FRC_Continue`, `FRC_ReadError`"),
        ('{"Command":"FRC_Connect"}', "unknown variant `FRC_Connect`"),
        ('{"Command":21}', "variant index 0 <= i < 21"),
        ('{"Command":true}', "variant identifier"),
        ('{"Command":-1}', "variant identifier"),
        ('{"ErrorID":0}', "missing field `Command`"),
        ('[]', "missing field `Command`"),
        ('"FRC_Abort"', "internally tagged enum CommandResponse"),
        ('["FRC_ReadDIN",0,1]', "struct FrcReadDINResponse with 3 elements"),
        ('["FRC_Abort"]', "struct FrcAbortResponse with 1 element"),
        ('["FRC_Abort",0,1]', "invalid length 2"),
        ('{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":1,"PortValue":256}', "u8"),
        ('{"Command":"FRC_Reset","ErrorID":-1}', "u32"),
        ('{"Command":"FRC_Reset","ErrorID":1.0}', "u32"),
        ('{"Command":"FRC_Reset","ErrorID":"0"}', "u32"),
        ('{"Command":"FRC_Reset","ErrorID":null}', "u32"),
        ('{"Command":"FRC_SetOverRide","ErrorID":4294967296}', "u32"),
        ('{"Command":"FRC_ReadError","ErrorID":4294967296,"ErrorData":"x"}', "u32"),
        ('{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":200,"Frame":[0,0,0,0,0,0]}', "i8"),
        ('{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":1,"Frame":{"X":0,"Y":0,"Z":0,"W":0,"P":0}}',
         "missing field `R`"),
        ('{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":1,"FrameNumber":1,"Frame":[0,0,0,0,0,0]}',
         "duplicate field `FrameNumber`"),
        ('{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":1,"JointAngles":{}}', "missing field `JointAngle`"),
        ('{"Command":"FRC_ReadDIN","ErrorID":1,"PortNumber":"a"}', "u16"),
    ],
)
def test_reader_rejects(text, fragment):
    with pytest.raises(ValueError) as e:
        internal.read_command_response(text)
    assert fragment in str(e.value)
    with pytest.raises(Exception):  # no other reply kind takes it either
        internal.rmi_read_response(text)


ERROR_ONLY = ["FRC_GetUFrameUTool", "FRC_GetStatus", "FRC_ReadUFrameData", "FRC_ReadUToolData",
              "FRC_ReadDIN", "FRC_ReadCartesianPosition", "FRC_ReadJointAngles", "FRC_ReadPositionRegister",
              "FRC_ReadTCPSpeed"]


@pytest.mark.parametrize("name", ERROR_ONLY)
def test_error_reply_without_data_keeps_its_error(name):
    # A controller refusing a read answers with "Command" and "ErrorID" only.
    v = reply(f'{{"Command":"{name}","ErrorID":2556929}}')
    assert v.packet_name == name
    r = v._0
    assert v.error_id == 2556929 and r.error_id == 2556929
    # The same reply announcing success is malformed.
    with pytest.raises(ValueError, match="missing field"):
        internal.read_command_response(f'{{"Command":"{name}","ErrorID":0}}')


def test_read_error_reply_error_only():
    # Its "ErrorID" never fails the request; the caller reads it from `error`.
    v = reply('{"Command":"FRC_ReadError","ErrorID":5}')
    assert v.error_id == 0 and v._0.error == 5 and v._0.error_data == ""
    with pytest.raises(ValueError, match="missing field `ErrorData`"):
        internal.read_command_response('{"Command":"FRC_ReadError","ErrorID":0}')


# ---------------------------------------------------------------------------------------------
# Response properties


@pytest.mark.parametrize(
    "text, prop, value, stored",
    [
        ('{"Command":"FRC_Abort","ErrorID":0}', "error_id", 4294967295, 4294967295),
        ('{"Command":"FRC_Abort","ErrorID":0}', "error_id", 70000, 70000),
        ('{"Command":"FRC_SetOverRide","ErrorID":0}', "error_id", 4294967295, 4294967295),
        ('{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":""}', "error", 4294967295, 4294967295),
        ('{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":""}', "error_data2", None, None),
        ('{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":""}', "error_data", "t\u00e9xt", "t\u00e9xt"),
        (POSREG_REPLY, "register_number", -1, -1),
        (FRAME_REPLY, "u_frame_number", -1, -1),
        ('{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":0,"Speed":0}', "speed", 3, 3.0),
        ('{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":0,"Speed":0}', "speed", 1e39, math.inf),
        ('{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":0,"Speed":0}', "speed", 0.1,
         float.fromhex("0x1.99999ap-4")),
        ('{"Command":"FRC_Initialize","ErrorID":0,"GroupMask":1}', "group_mask", 65535, 65535),
        ('{"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":1}', "group", None, None),
    ],
)
def test_response_setters(text, prop, value, stored):
    r = reply(text)._0
    setattr(r, prop, value)
    assert getattr(r, prop) == stored if stored is not None else getattr(r, prop) is None


@pytest.mark.parametrize(
    "text, prop, value, exc, message",
    [
        ('{"Command":"FRC_Abort","ErrorID":0}', "error_id", -1, OverflowError, OVER),
        ('{"Command":"FRC_Abort","ErrorID":0}', "error_id", 4294967296, OverflowError, OVER),
        ('{"Command":"FRC_SetOverRide","ErrorID":0}', "error_id", 4294967296, OverflowError, OVER),
        ('{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":""}', "error", 4294967296, OverflowError, OVER),
        ('{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":""}', "error_data", None, TypeError, None),
        ('{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":""}', "error_data", "\ud800", UnicodeEncodeError, None),
        (POSREG_REPLY, "register_number", 40000, OverflowError, OVER),
        (POSREG_REPLY, "config", None, TypeError, None),
        ('{"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":3,"Frame":[1,2,3,4,5,6]}', "utool_number", -1,
         OverflowError, OVER),
        ('{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":1,"RMIMotionStatus":2,"ProgramStatus":3,'
         '"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":1}', "servo_ready", 200, OverflowError, OVER),
        ('{"Command":"FRC_SetUFrameUTool","ErrorID":0}', "group", 256, OverflowError, OVER),
        ('{"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":0,"Speed":0}', "speed", "1", TypeError, None),
    ],
)
def test_response_setter_failures(text, prop, value, exc, message):
    r = reply(text)._0
    before = str(r)
    _raises(lambda: setattr(r, prop, value), exc, message, prop)
    assert str(r) == before


def test_response_records_and_missing_properties():
    pos = reply(POSREG_REPLY)
    r = pos._0
    with pytest.raises(TypeError) as e:
        r.config = r.position
    assert e.value.__notes__ == ["while processing 'config'"]
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del r.group
    with pytest.raises(AttributeError):
        reply('{"Command":"FRC_ReadError","ErrorID":0,"ErrorData":""}')._0.error_id
    cart = reply(CART_REPLY)._0
    with pytest.raises(AttributeError):
        cart.position
    with pytest.raises(TypeError):
        rmi.FrcReadDINResponse()


def test_response_copies_are_independent():
    v = reply('{"Command":"FRC_ReadError","ErrorID":1,"ErrorData":"first","ErrorData3":"third"}')
    a = v._0
    a.error_data = "changed"
    assert v._0.error_data == "first" and v._0.error_data3 == "third" and v._0.error_data2 is None
    w = rmi.CommandResponse.FrcReadError(a)
    a.error_data = "again"
    assert w._0.error_data == "changed"
    env = a.into_response_packet()
    a.error_data4 = "four"
    assert rmi.FrcReadErrorResponse.from_response_packet(env).error_data4 is None


JOINTS = ('{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":5,"JointAngle":{"J1":10,"J2":20,"J3":30,'
          '"J4":0,"J5":0,"J6":0,"J7":0,"J8":0,"J9":0}}')
RAD = 0.017453292


@pytest.mark.parametrize(
    "fmt, template, expected",
    [
        (JointFormat.FanucDeg, JointTemplate.SIX, [10, 20, 30, 0, 0, 0, 0, 0, 0]),
        (JointFormat.AbsDeg, JointTemplate.SIX, [10, 20, 50, 0, 0, 0, 0, 0, 0]),
        (JointFormat.FanucRad, JointTemplate.SIX, [10 * RAD, 20 * RAD, 30 * RAD, 0, 0, 0, 0, 0, 0]),
        (JointFormat.AbsRad, JointTemplate.SIX, [10 * RAD, 20 * RAD, 50 * RAD, 0, 0, 0, 0, 0, 0]),
        (JointFormat.AbsRad, JointTemplate([JointType.Linear] * 6), [10, 20, 50, 0, 0, 0, 0, 0, 0]),
    ],
)
def test_joints_conversion(fmt, template, expected):
    r = reply(JOINTS)._0
    got = r.joints(fmt, template=template)
    text = str(got)
    values = [float(line.split(": ")[1].rstrip(",")) for line in text.splitlines()[1:-1]]
    assert values == pytest.approx(expected, rel=1e-6)
    assert '"J3": 30.0' in str(r)  # the response keeps its angles


def test_joints_argument_failures():
    r = reply(JOINTS)._0
    with pytest.raises(TypeError) as e:
        r.joints(3, JointTemplate.SIX)
    assert e.value.__notes__ == ["while processing 'format'"]
    with pytest.raises(TypeError) as e:
        r.joints(JointFormat.AbsRad, [JointType.Rotary])
    assert e.value.__notes__ == ["while processing 'template'"]
    with pytest.raises(TypeError):
        r.joints(JointFormat.AbsRad)


# ---------------------------------------------------------------------------------------------
# Sum types


def _variant_names(base):
    return [k for k in vars(base) if k.startswith("Frc")]


def test_sum_type_variant_orders_and_names():
    assert _variant_names(rmi.Command) == COMMAND_ORDER
    assert _variant_names(rmi.CommandResponse) == RESPONSE_ORDER
    for base, order in ((rmi.Command, COMMAND_ORDER), (rmi.CommandResponse, RESPONSE_ORDER)):
        for name in order:
            cls = getattr(base, name)
            assert cls.__name__ == name
            assert cls.__qualname__ == f"{base.__name__}.{name}"
            assert cls.__match_args__ == ("_0",)
            assert issubclass(cls, base) and cls is not getattr(rmi, name)
            assert getattr(base, name) is cls
    assert rmi.Command.FrcReadDIN.FrcAbort is rmi.Command.FrcAbort
    for name, index in (("FRC_ReadError", 3), ("FRC_Continue", 4)):
        assert COMMAND_ORDER[index] == "Frc" + name[4:]
    assert RESPONSE_ORDER.index("FrcReadError") == 4
    for cls in (rmi.Command, rmi.CommandResponse):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        type("Sub", (rmi.Command.FrcReadDIN,), {})


@pytest.mark.parametrize("factory", [row[0] for row in REQUESTS])
def test_command_variant_by_keyword(factory):
    req = factory()
    name = type(req).__name__
    v = getattr(rmi.Command, name)(_0=req)
    assert v.packet_name == wire_name(name)
    assert len(v) == 1 and type(v[0]) is type(req) and str(v[0]) == str(req)


def test_command_variant_object():
    v = rmi.Command.FrcReadDIN(rmi.FrcReadDIN(3))
    assert v._0 is not v._0 and v._0.port_number == 3 and v[0].port_number == 3
    (only,) = v
    assert only.port_number == 3 and len(list(v)) == 1
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    with pytest.raises(OverflowError) as e:
        v[-1]
    assert e.value.__notes__ == ["while processing 'idx'"]
    with pytest.raises(AttributeError):
        v._0 = rmi.FrcReadDIN(4)
    match v:
        case rmi.Command.FrcAbort(x):
            raise AssertionError("wrong case")
        case rmi.Command.FrcReadDIN(x):
            assert x.port_number == 3
    assert rmi.Command.FrcReset(rmi.FrcReset()).packet_name == "FRC_Reset"
    with pytest.raises(TypeError):
        rmi.Command.FrcReset()
    for bad in (rmi.FrcAbort(), None, 5):
        with pytest.raises(TypeError) as e:
            rmi.Command.FrcReadDIN(bad)
        assert str(e.value).endswith("is not an instance of 'FrcReadDIN'")
        assert e.value.__notes__ == ["while processing '_0'"]
    with pytest.raises(TypeError) as e:
        rmi.Command.FrcReadDIN(rmi.FrcAbort())
    assert str(e.value) == "'FrcAbort' object is not an instance of 'FrcReadDIN'"


def test_wrong_payload_names_the_qualified_type():
    with pytest.raises(TypeError) as e:
        rmi.Command.FrcReadDIN(rmi.Command.FrcAbort(rmi.FrcAbort()))
    assert str(e.value) == "'Command.FrcAbort' object is not an instance of 'FrcReadDIN'"


def test_command_response_variant_object():
    r = reply('{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":3,"PortValue":1}')._0
    v = rmi.CommandResponse.FrcReadDIN(r)
    assert isinstance(v, rmi.CommandResponse) and v.packet_name == "FRC_ReadDIN" and v.error_id == 0
    r.port_value = 0
    assert v._0.port_value == 1
    for bad in (rmi.FrcReadDIN(3), 5, rmi.CommandResponse.FrcReadDIN(r)):
        with pytest.raises(TypeError) as e:
            rmi.CommandResponse.FrcReadDIN(bad)
        assert "is not an instance of 'FrcReadDINResponse'" in str(e.value)
        assert e.value.__notes__ == ["while processing '_0'"]
    e = reply('{"Command":"FRC_ReadError","ErrorID":5,"ErrorData":"x"}')
    assert rmi.CommandResponse.FrcReadError(e._0).error_id == 0


@pytest.mark.parametrize(
    "fn, cls, note",
    [
        (lambda: rmi.FrcReadDIN.from_send_packet(None), "SendPacket", "packet"),
        (lambda: rmi.Command.FrcReadDIN(None), "FrcReadDIN", "_0"),
        (lambda: rmi.FrcWriteDOUT(1, None), "OnOff", "port_val"),
    ],
)
def test_none_is_named_as_none(fn, cls, note):
    _raises(fn, TypeError, f"'None' is not an instance of '{cls}'", note)


def test_none_for_a_record_argument():
    _raises(lambda: rmi.FrcWriteUToolData(1, None), TypeError, "'None' is not an instance of 'FrameData'", "frame")
