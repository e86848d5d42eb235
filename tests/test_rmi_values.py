"""RMI value layer: member records and enumerations, connection packets, envelopes, reply
reading, errors and software options."""

import math

import pytest

from velmora import JointFormat, JointTemplate, JointType, rmi
from velmora._velmora_core import _internal

NOT_MATCHED = "JSON encoding/decoding error: data did not match any variant of untagged enum ResponsePacket"


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


# ---------------------------------------------------------------------------------------------
# Enumerations

ENUM_MEMBERS = [
    (rmi.OnOff, "ON", 0), (rmi.OnOff, "OFF", 1),
    (rmi.SpeedType, "MMSec", 0), (rmi.SpeedType, "InchMin", 1),
    (rmi.SpeedType, "TimeSec", 2), (rmi.SpeedType, "MilliSeconds", 3), (rmi.SpeedType, "Percent", 4),
    (rmi.TermType, "FINE", 0), (rmi.TermType, "CNT", 1), (rmi.TermType, "CR", 2),
    (rmi.LcbType, "TB", 0), (rmi.LcbType, "DB", 1), (rmi.LcbType, "TA", 2),
    (rmi.PortType, "DOUT", 1), (rmi.PortType, "ROUT", 2),
    (rmi.PalletizingMode, "ZERODN", 0), (rmi.PalletizingMode, "ZEROUP", 1),
    (rmi.PalletizingMode, "PSPIDN", 2), (rmi.PalletizingMode, "PSPIUP", 3),
    (rmi.PalletizingMode, "MSPIDN", 4), (rmi.PalletizingMode, "MSPIUP", 5),
    (rmi.ApplicationType, "Handling", 0), (rmi.ApplicationType, "Arc", 1),
    (rmi.ApplicationType, "Spot", 2), (rmi.ApplicationType, "Dispense", 3),
    (rmi.SoftwareOptions, "R921", 921), (rmi.SoftwareOptions, "R792", 792),
    (rmi.SoftwareOptions, "R640", 640), (rmi.SoftwareOptions, "R904", 904),
    (rmi.SoftwareOptions, "R806", 806),
]


@pytest.mark.parametrize("cls,name,value", ENUM_MEMBERS)
def test_enum_members(cls, name, value):
    member = getattr(cls, name)
    assert member is getattr(cls, name)
    assert int(member) == value
    assert repr(member) == str(member) == f"{cls.__name__}.{name}"
    assert member != value and bool(member)


@pytest.mark.parametrize("use", [
    lambda m: rmi.FrcReadDIN(m),  # would read port 1 if the member passed for a number
    lambda m: rmi.FrcWaitTime(m),
    lambda m: [0, 1, 2][m],
    lambda m: range(m),
])
def test_enum_member_is_not_a_number(use):
    with pytest.raises(TypeError):
        use(rmi.OnOff.OFF)
    assert not hasattr(rmi.OnOff.OFF, "__index__") and int(rmi.OnOff.OFF) == 1


def test_enum_members_in_declaration_order():
    for cls in {c for c, _, _ in ENUM_MEMBERS}:
        declared = [n for c, n, _ in ENUM_MEMBERS if c is cls]
        assert [n for n in vars(cls) if isinstance(getattr(cls, n), cls)] == declared


def test_speed_type_documentation():
    assert rmi.SpeedType.__doc__.splitlines() == [
        "Represents different types of speed measurements.",
        "",
        "This enum provides various units of speed that can be used",
        "to specify movement or duration in different contexts.",
        "",
        "# Variants",
        "",
        "* `MMSec` - Represents speed in millimeters per second (mm/sec).",
        "* `InchMin` - Represents speed in inches per minute (inch/min).",
        "* `Time` - Represents time in 0.1 second increments.",
        "* `MilliSeconds` - Represents time in milliseconds (0.001 seconds).",
        "* `Percent` - Represents a percentage of the maximum joint speed.",
    ]


def test_registration_order_in_all():
    names = [
        "FrcConnect", "FrcConnectResponse", "FrcDisconnect", "FrcDisconnectResponse", "FrcTerminateResponse",
        "FrcSystemFaultResponse", "Communication", "CommunicationResponse",
        "OnOff", "ApplicationType", "FrameData", "Configuration", "Position", "JointAngles", "LcbType",
        "PortType", "LocalConditionBlock", "OffsetRegisterNumbers", "TermType", "SpeedType", "PalletizingMode",
        "SendPacket", "ResponsePacket", "SoftwareOptions",
    ]
    positions = [rmi.__all__.index(n) for n in names]
    assert positions == sorted(positions)
    for n in names:
        assert getattr(rmi, n).__name__ == n
    assert not hasattr(rmi, "NeverPacket")


@pytest.mark.parametrize("cls", [
    rmi.Position, rmi.Configuration, rmi.FrameData, rmi.LocalConditionBlock, rmi.OffsetRegisterNumbers,
    rmi.OnOff, rmi.SoftwareOptions, rmi.FrcConnectResponse, rmi.FrcDisconnectResponse,
    rmi.FrcSystemFaultResponse, rmi.Communication, rmi.CommunicationResponse, rmi.SendPacket,
    rmi.ResponsePacket,
])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


# ---------------------------------------------------------------------------------------------
# JointAngles

R, L = JointType.Rotary, JointType.Linear


@pytest.mark.parametrize("fmt,template,args,expected", [
    (JointFormat.FanucDeg, JointTemplate.FOUR, (1, 2, 3, 4, 5, 6), [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 0.0, 0.0, 0.0]),
    (JointFormat.AbsDeg, JointTemplate([L]), (1, 10, 30, 4, 5, 6, 7, 8, 9), [1.0, 10.0, 20.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0]),
    (JointFormat.FanucRad, JointTemplate([R, L, R, R, R, R]), (math.pi / 2, 2.0, 0, 0, 0, 0, 1.0),
     [90.0, 2.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0]),
    (JointFormat.AbsRad, JointTemplate([L, R, R]), (0, 0.5, 1.0, 0, 0, 0),
     [0.0, 28.647890090942383, 28.647890090942383, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]),
])
def test_joint_angles_construction(fmt, template, args, expected):
    ja = rmi.JointAngles(fmt, template, *args)
    assert ja.as_array() == expected
    assert [getattr(ja, f"j{i}") for i in range(1, 10)] == expected


def test_joint_angles_keywords_and_identity():
    a = rmi.JointAngles(format=JointFormat.FanucDeg, template=JointTemplate.SIX, j1=1, j2=2, j3=3, j4=4, j5=5,
                        j6=6, j9=9.5)
    b = rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 1, 2, 3, 4, 5, 6, 0, 0, 9.5)
    assert a.as_array() == b.as_array()
    assert a != b and a == a
    assert rmi.JointAngles.__doc__ == "JointAngles(format, template, j1, j2, j3, j4, j5, j6, j7=0.0, j8=0.0, j9=0.0)"
    assert rmi.JointAngles.as_array.__doc__ == "as_array(self)"


@pytest.mark.parametrize("kwargs,exc,message,arg", [
    (dict(format=3), TypeError, "'int' object is not an instance of 'JointFormat'", "format"),
    (dict(template=[R]), TypeError, "'list' object is not an instance of 'JointTemplate'", "template"),
    (dict(j3="1"), TypeError, None, "j3"),
    (dict(j7=None), TypeError, None, "j7"),
])
def test_joint_angles_constructor_errors(kwargs, exc, message, arg):
    args = dict(format=JointFormat.FanucDeg, template=JointTemplate.SIX, j1=1, j2=2, j3=3, j4=4, j5=5, j6=6)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        rmi.JointAngles(**args)
    if message is not None:
        assert str(info.value) == message
    assert f"while processing '{arg}'" in notes(info)


def test_joint_angles_properties():
    ja = rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 1, 2, 3, 4, 5, 6)
    ja.j1 = 0.1
    assert ja.j1 == 0.10000000149011612
    ja.j2 = 3.4028235e38
    assert ja.j2 == 3.4028234663852886e38
    ja.j9 = 7
    assert ja.j9 == 7.0
    for value, exc in (("x", TypeError), (1e39, ValueError), (math.nan, ValueError)):
        with pytest.raises(exc) as info:
            ja.j1 = value
        assert "while processing 'j1'" in notes(info)
    assert ja.j1 == 0.10000000149011612
    with pytest.raises(AttributeError, match="property has no deleter"):
        del ja.j1
    assert ja.as_array()[:3] == [0.10000000149011612, 3.4028234663852886e38, 3.0]


def test_joint_angles_str_number_texts():
    # Shortest 32-bit digits, decimal for exponents -6..12, scientific outside.
    values = [0.1, 100, -45.3, 0.000001, 0.0000001, 1e12, 1e13, -0.0, 1e-45]
    ja = rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, *values)
    assert str(ja) == "\n".join([
        "{",
        '  "J1": 0.1,',
        '  "J2": 100.0,',
        '  "J3": -45.3,',
        '  "J4": 0.000001,',
        '  "J5": 1e-7,',
        '  "J6": 1000000000000.0,',
        '  "J7": 1e13,',
        '  "J8": -0.0,',
        '  "J9": 1e-45',
        "}",
    ])
    # A reply's number beyond the single-precision range reads as an infinity, written null.
    ja = command_reply('{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":5,"JointAngle":[0.0001,0.00001,1e16,'
                       '1.5,1e39,-1e39,123456.78,3.4028234e38,1e-45]}').joint_angles
    assert str(ja).splitlines()[1:-1] == [
        '  "J1": 0.0001,', '  "J2": 0.00001,', '  "J3": 1e16,', '  "J4": 1.5,', '  "J5": null,',
        '  "J6": null,', '  "J7": 123456.78,', '  "J8": 3.4028235e38,', '  "J9": 1e-45',
    ]


# ---------------------------------------------------------------------------------------------
# Connection packets and envelopes

def test_connection_requests():
    for cls, name, resp in [(rmi.FrcConnect, "FRC_Connect", rmi.FrcConnectResponse),
                            (rmi.FrcDisconnect, "FRC_Disconnect", rmi.FrcDisconnectResponse)]:
        req = cls()
        assert str(req) == '{\n  "Communication": "%s"\n}' % name
        packet = req.into_send_packet()
        assert type(packet) is rmi.SendPacket.Communication and isinstance(packet, rmi.SendPacket)
        assert type(packet._0) is getattr(rmi.Communication, cls.__name__)
        assert packet._0.packet_name == name
        assert type(packet._0._0) is cls
        assert _internal.rmi_request_json(packet) == '{"Communication":"%s"}' % name
        assert type(cls.from_send_packet(packet)) is cls
        assert type(cls.from_send_packet(packet=packet)) is cls
        assert cls.counterpart_typeinfo() is resp
        assert resp.counterpart_typeinfo() is cls
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcConnect.from_send_packet(rmi.FrcDisconnect().into_send_packet())
    with pytest.raises(TypeError) as info:
        rmi.FrcConnect.from_send_packet(5)
    assert str(info.value) == "'int' object is not an instance of 'SendPacket'"
    assert notes(info) == ["while processing 'packet'"]
    with pytest.raises(TypeError):
        rmi.FrcConnect(1)


def test_sum_type_variant_classes():
    assert [n for n in ("Communication", "Command", "Instruction", "Never") if hasattr(rmi.SendPacket, n)] == \
        ["Communication", "Command", "Instruction", "Never"]
    for base in (rmi.SendPacket, rmi.ResponsePacket):
        for n in ("Communication", "Command", "Instruction", "Never"):
            v = getattr(base, n)
            assert v.__name__ == n and v.__qualname__ == f"{base.__name__}.{n}" and issubclass(v, base)
    for base, names in [(rmi.Communication, ["FrcConnect", "FrcDisconnect"]),
                        (rmi.CommunicationResponse, ["FrcConnect", "FrcDisconnect", "FrcTerminate", "FrcSystemFault"])]:
        for n in names:
            assert getattr(base, n).__qualname__ == f"{base.__name__}.{n}"

    v = rmi.Communication.FrcConnect(rmi.FrcConnect())
    assert v.packet_name == "FRC_Connect" and len(v) == 1 and v.__match_args__ == ("_0",)
    assert type(v[0]) is rmi.FrcConnect and v._0 is not v._0
    with pytest.raises(IndexError, match="tuple index out of range"):
        v[1]
    with pytest.raises(OverflowError) as info:
        v[-1]
    assert "while processing 'idx'" in notes(info)

    with pytest.raises(TypeError) as info:
        rmi.Communication.FrcConnect(rmi.FrcDisconnect())
    assert str(info.value) == "'FrcDisconnect' object is not an instance of 'FrcConnect'"
    assert notes(info) == ["while processing '_0'"]
    with pytest.raises(TypeError) as info:
        rmi.SendPacket.Communication(rmi.FrcConnect())
    assert str(info.value) == "'FrcConnect' object is not an instance of 'Communication'"
    assert notes(info) == ["while processing '_0'"]

    t = rmi.CommunicationResponse.FrcTerminate(rmi.FrcTerminateResponse())
    assert t.error_id == 0 and t.packet_name == "FRC_Terminate" and len(t) == 1
    assert type(t[0]) is rmi.FrcTerminateResponse
    env = rmi.SendPacket.Communication(_0=v)
    assert type(env._0) is rmi.Communication.FrcConnect and env._0 is not v
    match env:
        case rmi.SendPacket.Communication(rmi.Communication.FrcConnect(payload)):
            assert type(payload) is rmi.FrcConnect
        case _:
            pytest.fail("no match")


def pretty(*members):
    return "{\n" + ",\n".join(f'  "{k}": {v}' for k, v in members) + "\n}"


@pytest.mark.parametrize("line,cls,fields,text", [
    ('{"Communication":"FRC_Disconnect","ErrorID":0}', rmi.FrcDisconnectResponse, {"error_id": 0},
     pretty(("Communication", '"FRC_Disconnect"'), ("ErrorID", 0))),
    ('{"ErrorID":0,"Communication":"FRC_Disconnect"}', rmi.FrcDisconnectResponse, {"error_id": 0}, None),
    ('{"Communication":1,"ErrorID":5}', rmi.FrcDisconnectResponse, {"error_id": 5}, None),
    (' {"Communication":"FRC_Terminate"}\t\r\n ', rmi.FrcTerminateResponse, {}, pretty(("Communication", '"FRC_Terminate"'))),
    ('["FRC_Terminate"]', rmi.FrcTerminateResponse, {}, None),
    ('{"Communication":"FRC_SystemFault","SequenceID":12}', rmi.FrcSystemFaultResponse, {"sequence_id": 12},
     pretty(("Communication", '"FRC_SystemFault"'), ("SequenceID", 12))),
    ('{"Communication":"FRC_Connect","ErrorID":2556954,"PortNumber":16002,"MajorVersion":7,"MinorVersion":0,'
     '"Extra":[1,{"a":null}]}', rmi.FrcConnectResponse,
     {"error_id": 2556954, "port_number": 16002, "major_version": 7, "minor_version": 0},
     pretty(("Communication", '"FRC_Connect"'), ("ErrorID", 2556954), ("PortNumber", 16002), ("MajorVersion", 7),
            ("MinorVersion", 0))),
    ('["FRC_Connect",0,16002,7,0]', rmi.FrcConnectResponse,
     {"error_id": 0, "port_number": 16002, "major_version": 7, "minor_version": 0}, None),
    ('[3, 4294967295]', rmi.FrcSystemFaultResponse, {"sequence_id": 4294967295}, None),
])
def test_read_connection_replies(line, cls, fields, text):
    packet = _internal.rmi_read_response(line)
    assert type(packet) is rmi.ResponsePacket.Communication
    inner = packet._0
    assert isinstance(inner, rmi.CommunicationResponse)
    rec = inner._0
    assert type(rec) is cls
    for k, v in fields.items():
        assert getattr(rec, k) == v
    assert inner.error_id == fields.get("error_id", 0)
    if text is not None:
        assert str(rec) == text
    if hasattr(cls, "from_response_packet"):
        assert type(cls.from_response_packet(packet)) is cls
        assert str(cls.from_response_packet(rec.into_response_packet())) == str(rec)


@pytest.mark.parametrize("line,message", [
    ('{"Communication":4,"ErrorID":5}', NOT_MATCHED),
    ('{"Communication":-1,"ErrorID":5}', NOT_MATCHED),
    ('{"Communication":1.5,"ErrorID":5}', NOT_MATCHED),
    ('{"Communication":"FRC_Terminate","SequenceID":1}', NOT_MATCHED),
    ('{"Communication":"FRC_SystemFault"}', NOT_MATCHED),
    ('{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":70000,"MajorVersion":7,"MinorVersion":0}', NOT_MATCHED),
    ('{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":-1,"MajorVersion":7,"MinorVersion":0}', NOT_MATCHED),
    ('{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":"16002","MajorVersion":7,"MinorVersion":0}',
     NOT_MATCHED),
    ('{"Communication":"FRC_Disconnect","ErrorID":7.0}', NOT_MATCHED),
    ('{"Communication":"FRC_Disconnect","Communication":"FRC_Disconnect","ErrorID":0}', NOT_MATCHED),
    ('{"Communication":"FRC_Disconnect","ErrorID":0,"ErrorID":0}', NOT_MATCHED),
    ('[]', NOT_MATCHED),
    ('["FRC_Disconnect"]', NOT_MATCHED),
    ('["FRC_Disconnect",0,1]', NOT_MATCHED),
    ('"FRC_Terminate"', NOT_MATCHED),
    ('{"Communication":"FRC_Terminate"} x', "JSON encoding/decoding error: trailing characters at line 1 column 35"),
    ('{"Communication":"FRC_Terminate"}}', "JSON encoding/decoding error: trailing characters at line 1 column 34"),
])
def test_read_reply_failures(line, message):
    with pytest.raises(RuntimeError) as info:
        _internal.rmi_read_response(line)
    assert str(info.value) == message


@pytest.mark.parametrize("line", ['{"Communication":', '', '{"a" 1}', '{"a":tru}', '[1,]', '{"Communication":"FRC_Terminate"'])
def test_read_reply_syntax_errors(line):
    with pytest.raises(RuntimeError, match="^JSON encoding/decoding error: .* at line 1 column [0-9]+$"):
        _internal.rmi_read_response(line)


def test_deeply_nested_reply_is_refused():
    with pytest.raises(RuntimeError, match="recursion limit exceeded"):
        _internal.rmi_read_response("[" * 100000)


def test_from_response_packet_mismatch():
    disconnect = _internal.rmi_read_response('{"Communication":"FRC_Disconnect","ErrorID":0}')
    with pytest.raises(ValueError, match="^Packet type mismatch$"):
        rmi.FrcConnectResponse.from_response_packet(disconnect)
    with pytest.raises(TypeError) as info:
        rmi.FrcConnectResponse.from_response_packet(disconnect._0)
    assert str(info.value) == "'CommunicationResponse.FrcDisconnect' object is not an instance of 'ResponsePacket'"
    assert notes(info) == ["while processing 'packet'"]
    assert not hasattr(rmi.FrcTerminateResponse, "from_response_packet")
    assert not hasattr(rmi.FrcSystemFaultResponse, "counterpart_typeinfo")


CONNECT_FIELDS = '"ErrorID":0,"PortNumber":16002,"MajorVersion":7,"MinorVersion":1'


@pytest.mark.parametrize("text,result", [
    ('{"Communication":"FRC_Connect",%s}' % CONNECT_FIELDS, (0, 16002, 7, 1)),
    (' {%s} \r\n' % CONNECT_FIELDS, (0, 16002, 7, 1)),
    ('{"Communication":"FRC_Abort",%s,"X":{"y":[1]}}' % CONNECT_FIELDS, (0, 16002, 7, 1)),
    ('[2556954,16002,7,1]', (2556954, 16002, 7, 1)),
    ('{"Communication":"FRC_Connect","ErrorID":0}', "missing field `PortNumber` at line 1 column 43"),
    ('{%s} x' % CONNECT_FIELDS, "trailing characters at line 1 column 68"),
    ('{%s,"ErrorID":1}' % CONNECT_FIELDS, "duplicate field `ErrorID` at line 1 column 78"),
    ('[0,16002,7]', "invalid length 3, expected struct FrcConnectResponse with 4 elements at line 1 column 11"),
    ('', "EOF while parsing a value at line 1 column 0"),
    ('  \n ', "EOF while parsing a value at line 2 column 1"),
    ('5', "invalid type: integer `5`, expected struct FrcConnectResponse at line 1 column 1"),
    # A value that does not fit is named where it ends, not at the closing brace.
    ('{"ErrorID":0,"PortNumber":"x","MajorVersion":7,"MinorVersion":1}',
     'invalid type: string "x", expected u16 at line 1 column 29'),
    ('{"ErrorID":0,\n "PortNumber" : 70000 ,"MajorVersion":7,"MinorVersion":1}',
     "invalid value: integer `70000`, expected u16 at line 2 column 21"),
    ('{"X":{"a":[1,"}"]},"ErrorID":-1,"PortNumber":1,"MajorVersion":7,"MinorVersion":1}',
     "invalid value: integer `-1`, expected u32 at line 1 column 31"),
])
def test_read_connect_reply_text(text, result):
    if isinstance(result, tuple):
        r = _internal.rmi_read_connect_response(text)
        assert type(r) is rmi.FrcConnectResponse
        assert (r.error_id, r.port_number, r.major_version, r.minor_version) == result
    else:
        with pytest.raises(RuntimeError) as info:
            _internal.rmi_read_connect_response(text)
        assert str(info.value) == "JSON encoding/decoding error: " + result


@pytest.mark.parametrize("field,value", [("PortNumber", "70000"), ("PortNumber", "-1"), ("PortNumber", '"16002"'),
                                         ("ErrorID", "4294967296"), ("MinorVersion", "1.0")])
def test_read_connect_reply_text_bad_values(field, value):
    text = "{" + CONNECT_FIELDS.replace(f'"{field}":', f'"{field}":{value},"_":') + "}"
    with pytest.raises(RuntimeError, match=f"^JSON encoding/decoding error: invalid .*expected u(16|32) at line 1"):
        _internal.rmi_read_connect_response(text)


# ---------------------------------------------------------------------------------------------
# Errors

@pytest.mark.parametrize("kind,detail,before,exc,message", [
    ("Protocol", 2556930, RuntimeError, rmi.CommandError, "Fanuc returned error#: Invalid UTool Number. (2556930)"),
    ("Protocol", 2556929, RuntimeError, rmi.CommandError, "Fanuc returned error#: Internal System Error. (2556929)"),
    ("Protocol", 2556934, RuntimeError, rmi.CommandError, "Fanuc returned error#: Cannot Execute TP program. (2556934)"),
    ("Protocol", 2556935, RuntimeError, rmi.CommandError, "Fanuc returned error#: Controller Servo is Off. (2556935)"),
    ("Protocol", 2556936, RuntimeError, rmi.CommandError, "Fanuc returned error#: Cannot Execute TP program. (2556936)"),
    ("Protocol", 2556953, RuntimeError, rmi.CommandError, "Fanuc returned error#: Remote Device Disconnected. (2556953)"),
    ("Protocol", 2556970, RuntimeError, rmi.CommandError, "Fanuc returned error#: Incremental motn with COORD. (2556970)"),
    ("Protocol", 2556981, RuntimeError, rmi.CommandError, "Fanuc returned error#: Invalid Call Program Name. (2556981)"),
    ("Protocol", 0, RuntimeError, rmi.CommandError, "Fanuc returned error#: Unrecognized FANUC Error ID (0)"),
    ("Protocol", 2556928, RuntimeError, rmi.CommandError, "Fanuc returned error#: Unrecognized FANUC Error ID (2556928)"),
    ("Protocol", 2556982, RuntimeError, rmi.CommandError, "Fanuc returned error#: Unrecognized FANUC Error ID (2556982)"),
    ("Protocol", 12345, RuntimeError, rmi.CommandError, "Fanuc returned error#: Unrecognized FANUC Error ID (12345)"),
    ("Timeout", None, RuntimeError, rmi.OperationTimeoutError, "Operation timed out"),
    ("PacketStructure", "Packet does not contain a valid name field", RuntimeError, rmi.InvalidOperationError,
     "Rmi packet structure error: Packet does not contain a valid name field"),
    ("PacketMismatch", None, RuntimeError, rmi.ProtocolError, "Packet type does not match expected type"),
    ("ResponseNotFulfilled", None, RuntimeError, rmi.InvalidOperationError, "Response has not been fulfilled yet"),
    ("Initialization", "no port", RuntimeError, rmi.IncompatibleVersionError, "Failed to initialize: no port"),
    ("SystemFault", None, RuntimeError, rmi.CommandError, "Rmi system fault or terminate received"),
    ("Json", "bad", RuntimeError, rmi.ProtocolError, "JSON encoding/decoding error: bad"),
    ("Disconnected", None, ConnectionError, rmi.NetworkError, "Fanuc appears to be disconnected"),
    # A failure of the system's sockets: the NetworkError subclass of the built-in class Python
    # gives its errno (an OSError, as it was raised before).
    ("Io", 111, ConnectionRefusedError, rmi.NetworkError.ConnectionRefusedError, "Connection refused (os error 111)"),
])
def test_error_exceptions(kind, detail, before, exc, message):
    """Each kind raises its class, which is also the class raised before there were velmora's own
    (so `except` clauses written then still catch it), with the same text."""
    with pytest.raises(exc) as info:
        _internal.rmi_raise_error(kind, detail)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert [c for c in exc.__mro__ if c.__module__ == "builtins"] == list(before.__mro__)
    assert exc is before or issubclass(exc, rmi.RmiError)


@pytest.mark.parametrize("errno_value,text", [(111, "connection refused"), (32, "broken pipe"),
                                              (104, "connection reset"), (110, "timed out"), (5, "other error")])
def test_copied_io_error_keeps_only_its_category(errno_value, text):
    with pytest.raises(OSError) as info:
        _internal.rmi_raise_error("Io", errno_value, True)
    assert str(info.value) == text
    with pytest.raises(RuntimeError, match="^Operation timed out$"):
        _internal.rmi_raise_error("Timeout", None, True)


@pytest.mark.parametrize("data,reason", [
    (b"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"),
    (b"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"),
    (b"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"),
    (b"ok\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 2"),
    (b"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"),
    (b"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"),
])
def test_utf8_error(data, reason):
    with pytest.raises(UnicodeDecodeError) as info:
        _internal.rmi_raise_error("Utf8", data)
    assert info.value.reason == "Failed to parse RMI string: " + reason
    assert info.value.encoding == "utf-8"
    with pytest.raises(UnicodeDecodeError):
        data.decode("utf-8")


# ---------------------------------------------------------------------------------------------
# Member records through command replies and requests

def command_reply(text):
    packet = _internal.rmi_read_response(text)
    assert type(packet) is rmi.ResponsePacket.Command
    return packet._0._0


def frame_from(members):
    return command_reply('{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":1,"Frame":%s}' % members).frame


@pytest.mark.parametrize("value,wire,text", [
    ("0.1", "0.10000000149011612", "0.1"),
    ("1.5", "1.5", "1.5"),
    ("100", "100.0", "100.0"),
    ("-45.3", "-45.29999923706055", "-45.3"),
    ("0.0001", "0.00009999999747378752", "0.0001"),
    ("0.00001", "9.999999747378752e-6", "0.00001"),
    ("0.000001", "9.999999974752427e-7", "0.000001"),
    ("0.0000001", "1.0000000116860974e-7", "1e-7"),
    ("1e12", "999999995904.0", "1000000000000.0"),
    ("1e13", "9999999827968.0", "1e13"),
    ("1e15", "999999986991104.0", "1e15"),
    ("1e16", "1.0000000272564224e16", "1e16"),
    ("-0.0", "-0.0", "-0.0"),
    ("0", "0.0", "0.0"),
    ("3.4028235e38", "3.4028234663852886e38", "3.4028235e38"),
    ("1e-45", "1.401298464324817e-45", "1e-45"),
])
def test_float_texts_on_the_wire_and_in_str(value, wire, text):
    f = frame_from('{"x":%s,"y":0,"z":0,"w":0,"p":0,"r":0}' % value)
    request = rmi.FrcWriteUFrameData(1, f)
    assert _internal.rmi_request_json(request.into_send_packet()) == \
        '{"Command":"FRC_WriteUFrameData","FrameNumber":1,"Frame":{"X":%s,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0}}' % wire
    assert str(request).splitlines()[3:5] == ['  "Frame": {', f'    "X": {text},']


POSITION_KEYS = ["X", "Y", "Z", "W", "P", "R", "Ext1", "Ext2", "Ext3"]
CONFIG_KEYS = ["UToolNumber", "UFrameNumber", "Front", "Up", "Left", "Flip", "Turn4", "Turn5", "Turn6"]


def obj(keys, values):
    return "{" + ",".join(f'"{k}":{v}' for k, v in zip(keys, values)) + "}"


def position_register_reply(config, position):
    return ('{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":1,"Configuration":%s,"Position":%s}'
            % (config, position))


CONFIG_OK = obj(CONFIG_KEYS, [1, 2, -1, 0, 0, 0, 0, 0, 127])
POSITION_OK = obj(POSITION_KEYS, range(1, 10))


@pytest.mark.parametrize("config,position,config_wire,position_wire", [
    (CONFIG_OK, POSITION_OK, CONFIG_OK, obj(POSITION_KEYS, [f"{i}.0" for i in range(1, 10)])),
    ("[255,0,-128,0,0,0,0,0,0]", "[1,2,3,4,5,6,7,8,9.5]", obj(CONFIG_KEYS, [255, 0, -128, 0, 0, 0, 0, 0, 0]),
     obj(POSITION_KEYS, ["1.0", "2.0", "3.0", "4.0", "5.0", "6.0", "7.0", "8.0", "9.5"])),
    # Unknown keys are skipped whatever they hold; keys may come in any order.
    ('{"Extra":{"a":[1,{}]},' + CONFIG_OK[1:], '{"Ext3":9,"Q":null,' + POSITION_OK[1:].replace(',"Ext3":9', ''),
     CONFIG_OK, obj(POSITION_KEYS, [f"{i}.0" for i in range(1, 10)])),
])
def test_member_records_read_back(config, position, config_wire, position_wire):
    r = command_reply(position_register_reply(config, position))
    request = rmi.FrcWritePositionRegister(1, r.config, r.position)
    assert _internal.rmi_request_json(request.into_send_packet()) == (
        '{"Command":"FRC_WritePositionRegister","RegisterNumber":1,"Configuration":%s,"Position":%s}'
        % (config_wire, position_wire))


@pytest.mark.parametrize("config,position", [
    (CONFIG_OK, "[1,2,3,4,5,6,7,8]"),
    (CONFIG_OK, "[1,2,3,4,5,6,7,8,9,10]"),
    (CONFIG_OK, obj([k.lower() for k in POSITION_KEYS], range(9))),
    (CONFIG_OK, obj(POSITION_KEYS[:8], range(8))),
    (CONFIG_OK, obj(["X"] + POSITION_KEYS, range(10))),
    (CONFIG_OK, obj(POSITION_KEYS[:8] + ["Ext3"], [1, 2, 3, 4, 5, 6, 7, 8, '"9"'])),
    (CONFIG_OK, obj(POSITION_KEYS[:8] + ["Ext3"], [1, 2, 3, 4, 5, 6, 7, 8, "null"])),
    (CONFIG_OK, "5"),
    (obj(CONFIG_KEYS, [256, 0, 0, 0, 0, 0, 0, 0, 0]), POSITION_OK),
    (obj(CONFIG_KEYS, [-1, 0, 0, 0, 0, 0, 0, 0, 0]), POSITION_OK),
    (obj(CONFIG_KEYS, ["1.0", 0, 0, 0, 0, 0, 0, 0, 0]), POSITION_OK),
    (obj(CONFIG_KEYS, [1, 0, 128, 0, 0, 0, 0, 0, 0]), POSITION_OK),
    (obj(CONFIG_KEYS, [1, 0, 0, 0, 0, 0, 0, 0, -129]), POSITION_OK),
    (obj(CONFIG_KEYS, [1, 0, 0, 0, 0, 0, 0, 0, "true"]), POSITION_OK),
])
def test_member_record_reader_failures(config, position):
    with pytest.raises(RuntimeError, match=f"^{NOT_MATCHED}$"):
        _internal.rmi_read_response(position_register_reply(config, position))


@pytest.mark.parametrize("joints,ok", [
    (obj([f"J{i}" for i in range(1, 10)], range(9)), True),
    ("[0,1,2,3,4,5,6,7,8]", True),
    (obj([f"J{i}" for i in range(1, 9)], range(8)), False),
    (obj([f"j{i}" for i in range(1, 10)], range(9)), False),
])
def test_joint_angles_reader(joints, ok):
    text = '{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":5,"JointAngle":%s}' % joints
    if ok:
        ja = command_reply(text).joint_angles
        assert ja.as_array() == [float(i) for i in range(9)]
    else:
        with pytest.raises(RuntimeError, match=f"^{NOT_MATCHED}$"):
            _internal.rmi_read_response(text)


# Frames read with the upper-case keys controllers send, or the lower-case ones; written upper-case.
@pytest.mark.parametrize("members,ok", [
    ('{"x":1,"y":2,"z":3,"w":4,"p":5,"r":6}', True),
    ("[1,2,3,4,5,6]", True),
    ('{"X":1,"Y":2,"Z":3,"W":4,"P":5,"R":6}', True),
    ('{"X":1,"y":2,"Z":3,"w":4,"P":5,"r":6}', True),
    ('{"X":1,"Y":2,"Z":3,"W":4,"P":5}', False),
    ("[1,2,3,4,5]", False),
    ("[1,2,3,4,5,6,7]", False),
    ('{"x":1,"y":2,"z":3,"w":4,"p":5,"r":6,"r":6}', False),
    ('{"X":1,"Y":2,"Z":3,"W":4,"P":5,"R":6,"r":6}', False),
])
def test_frame_reader(members, ok):
    text = '{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":1,"Frame":%s}' % members
    if ok:
        request = rmi.FrcWriteUFrameData(1, frame_from(members))
        assert '"Frame":{"X":1.0,"Y":2.0,"Z":3.0,"W":4.0,"P":5.0,"R":6.0}' in \
            _internal.rmi_request_json(request.into_send_packet())
    else:
        with pytest.raises(RuntimeError, match=f"^{NOT_MATCHED}$"):
            _internal.rmi_read_response(text)


def test_records_from_packets_are_views():
    r = command_reply(position_register_reply(CONFIG_OK, POSITION_OK))
    assert r.position is not r.position
    assert type(r.position) is rmi.Position and type(r.config) is rmi.Configuration
    assert type(frame_from("[1,2,3,4,5,6]")) is rmi.FrameData
    ja = command_reply('{"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":5,"JointAngle":[0,1,2,3,4,5,6,7,8]}')
    a = ja.joint_angles
    a.j1 = 99
    assert ja.joint_angles.j1 == 99.0, "a record read from a reply is a view of it"


@pytest.mark.parametrize("line,name,error_id", [
    ('{"Command":"FRC_ReadError","ErrorID":5,"ErrorData":"x"}', "FRC_ReadError", 0),
    ('{"Command":"FRC_Reset","ErrorID":2556950}', "FRC_Reset", 2556950),
    ('{"Command":"FRC_SetOverRide","ErrorID":65535}', "FRC_SetOverRide", 65535),
    ('{"Communication":"FRC_SystemFault","SequenceID":7}', "FRC_SystemFault", 0),
])
def test_envelope_name_and_error_id(line, name, error_id):
    inner = _internal.rmi_read_response(line)._0
    assert inner.packet_name == name and inner.error_id == error_id


# ---------------------------------------------------------------------------------------------
# Feature gates

def cartesian_records():
    r = command_reply(position_register_reply(CONFIG_OK, POSITION_OK))
    return r.config, r.position


def linear_motion(**flags):
    config, position = cartesian_records()
    x = rmi.FrcLinearMotion(config, position, rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, 0)
    for k, v in flags.items():
        setattr(x, k, v)
    return x


def linear_relative(**flags):
    config, position = cartesian_records()
    x = rmi.FrcLinearRelative(config, position, rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, 0)
    for k, v in flags.items():
        setattr(x, k, v)
    return x


R921, R640 = rmi.SoftwareOptions.R921, rmi.SoftwareOptions.R640


@pytest.mark.parametrize("make,major,options,failure", [
    (lambda: linear_motion(alim=3), 5, [R921], None),
    (lambda: linear_motion(alim=3), 4, [R921], "ALIM: Requires major version 5 or higher"),
    (lambda: linear_motion(alim=3), 5, [], "ALIM: Missing software option 'R921'"),
    (lambda: linear_motion(alim=3), 5, [R640, rmi.SoftwareOptions.R806], "ALIM: Missing software option 'R921'"),
    (lambda: linear_motion(alim_reg=2), 7, [], "ALIMREG: Missing software option 'R921'"),
    (lambda: linear_motion(alim=3, alim_reg=2), 4, [], "ALIM: Requires major version 5 or higher"),
    (lambda: linear_relative(mrot=True), 7, [R640], "MROT: Field 'WristJoint' is missing, required by 'unknown'"),
    (lambda: linear_relative(mrot=True), 7, [], "MROT: Missing software option 'R640'"),
    (lambda: linear_relative(mrot=True, wrist_joint=True), 7, [R640], None),
    (lambda: linear_relative(wrist_joint=True), 1, [], None),
    (lambda: rmi.FrcCall("MAIN"), 3, [], "FRC_Call: Requires major version 4 or higher"),
    (lambda: rmi.FrcCall("MAIN"), 4, [], None),
    (lambda: rmi.FrcWaitTime(1.0), 0, [], None),
    (lambda: linear_motion(), 0, [], None),
    (lambda: rmi.FrcReadDIN(1), 0, [], None),
    (lambda: rmi.FrcConnect(), 0, [], None),
])
def test_feature_gates(make, major, options, failure):
    packet = make().into_send_packet()
    if failure is None:
        assert _internal.rmi_check_feature_gates(packet, major, options) is None
    else:
        with pytest.raises(RuntimeError) as info:
            _internal.rmi_check_feature_gates(packet, major, options)
        assert str(info.value) == "Rmi feature gate validation error: " + failure


def test_feature_gate_arguments():
    packet = rmi.FrcCall("MAIN").into_send_packet()
    with pytest.raises(TypeError) as info:
        _internal.rmi_check_feature_gates(packet, 7, [921])
    assert str(info.value) == "'int' object is not an instance of 'SoftwareOptions'"
    assert notes(info) == ["while processing 'software_options'"]
    with pytest.raises(OverflowError):
        _internal.rmi_check_feature_gates(packet, 256, [])


def test_envelope_payload_must_match_the_family():
    with pytest.raises(TypeError) as info:
        rmi.SendPacket.Instruction(rmi.Command.FrcAbort(rmi.FrcAbort()))
    assert str(info.value) == "'Command.FrcAbort' object is not an instance of 'Instruction'"
    assert notes(info) == ["while processing '_0'"]
    with pytest.raises(TypeError) as info:
        rmi.SendPacket.Command(rmi.FrcReadDIN(1))
    assert str(info.value) == "'FrcReadDIN' object is not an instance of 'Command'"
    ok = rmi.SendPacket.Command(rmi.Command.FrcReadDIN(rmi.FrcReadDIN(1)))
    assert type(ok._0._0) is rmi.FrcReadDIN and ok._0._0.port_number == 1


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda v: v(), "FrcReadDIN.__new__() missing 1 required positional argument: '_0'"),
        (lambda v: v(1, 2), "FrcReadDIN.__new__() takes 1 positional argument but 2 were given"),
        (lambda v: v(x=1), "FrcReadDIN.__new__() got an unexpected keyword argument 'x'"),
        (lambda v: v(rmi.FrcReadDIN(1), _0=2), "FrcReadDIN.__new__() got multiple values for argument '_0'"),
    ],
)
def test_variant_constructor_binding_errors(call, message):
    # Variant classes name the bare variant, not the qualified name.
    with pytest.raises(TypeError) as e:
        call(rmi.Command.FrcReadDIN)
    assert str(e.value) == message


def test_variant_classes_carry_their_text_signature():
    for variant in (rmi.Command.FrcReadDIN, rmi.InstructionResponse.FrcWaitDIN, rmi.SendPacket.Command):
        assert variant.__text_signature__ == "(_0)"
    assert rmi.Command.FrcReadDIN(_0=rmi.FrcReadDIN(3))._0.port_number == 3
