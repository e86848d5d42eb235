"""ASG values: byte layouts both ways, the read converters' decoding of a payload, and the Python
classes (selectors, positions, alarms, program status, AsgValue). Layout bytes are built here with
struct, never with the module's codec."""

import math
import re
import struct
import textwrap

import pytest

from fake_util import plain
from velmora._velmora_core import _internal as I
from velmora._velmora_core import hmi

MALFORMED = "HMI: Malformed Response"
INTEGER, SHORT, BYTE, REAL, BOOL, STRING, POSITION, ALARM, PROGRAM = range(9)


def malformed():
    return pytest.raises(Exception, match=f"^{MALFORMED}$")


def events(err):
    """Log lines of stderr without timestamp and level column."""
    return [re.sub(r"^\S+ +\S+ ", "", ln) for ln in plain(err).splitlines() if ln.strip()]


def position_bytes(cart=(1.5, -2.0, 3.25, 90.0, 0.0, -45.0, 0.0, 0.0, 0.0), conf=(1, 0, 1, 1), turns=(-1, 0, 1),
                   cvalid=1, joints=(10.0, 20.0, 30.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0), jvalid=1, uf=3, ut=4,
                   reserved=(0, 0, 0), skip=(0, 0)):
    return struct.pack("<9f4H3hBB9fBBhh3H", *cart, *conf, *turns, skip[0], cvalid, *joints, skip[1], jvalid, uf, ut,
                       *reserved)


def alarm_bytes(ident=11, number=22, cause_id=33, cause_cnt=1, severity=38, time=(2024, 5, 17, 9, 3, 0),
                msg=b"SRVO-001 Operator panel E-stop", cause=b"", sev_msg=b"STOP.G"):
    return struct.pack("<5h6h80s80s18s", ident, number, cause_id, cause_cnt, severity, *time, msg, cause, sev_msg)


def program_bytes(name=b"MAIN", line=12, state=2, parent=b"CELL"):
    return struct.pack("<16shH16s", name, line, state, parent)


def position(**kw):
    value, consumed = I.asg_unpack("PositionData", position_bytes(**kw))
    assert consumed == 100
    return value


def alarm(**kw):
    return I.asg_unpack("AlarmData", alarm_bytes(**kw))[0]


def program(**kw):
    return I.asg_unpack("ProgramStatus", program_bytes(**kw))[0]


# --- scalar and text layouts ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, data, value, consumed",
    [
        ("i32", "2a 00 00 00 07", 42, 4),
        ("i32", "ff ff ff ff", -1, 4),
        ("i16", "fe ff", -2, 2),
        ("u16", "fe ff", 65534, 2),
        ("f32", "00 00 c0 3f", 1.5, 4),
        ("bool", "02", True, 1),
        ("bool", "00 01", False, 1),
    ],
)
def test_scalar_unpack(kind, data, value, consumed):
    assert I.asg_unpack(kind, bytes.fromhex(data)) == (value, consumed)


@pytest.mark.parametrize(
    "kind, data, message",
    [
        ("i32", "01 02 03", "Malformed response: expected at least 4 bytes for i32 got=3"),
        ("f32", "01", "Malformed response: expected at least 4 bytes for f32 got=1"),
        ("i16", "01", "Malformed response: expected at least 2 bytes for i16 got=1"),
        ("u16", "", "Malformed response: expected at least 2 bytes for u16 got=0"),
        ("bool", "", "Malformed response: expected at least 1 byte for bool got=0"),
        ("String", "41" * 79, "Malformed response: expected at least 80 bytes for String got=79"),
    ],
)
def test_short_input_fails_with_one_error_event(kind, data, message, capfd):
    with malformed():
        I.asg_unpack(kind, bytes.fromhex(data))
    assert events(capfd.readouterr().err) == [f"velmora::hmi::proto::asg: {message}"]


@pytest.mark.parametrize(
    "data, text",
    [
        (b"abc", "abc"),
        (b"ab\0cd", "ab"),
        (b"x" * 80, "x" * 80),
        (b"\xffA", "\ufffdA"),
        ("ünï".encode(), "ünï"),
    ],
)
def test_string_unpack(data, text):
    assert I.asg_unpack("String", data.ljust(80, b"\0") + b"tail") == (text, 80)


@pytest.mark.parametrize(
    "raw",
    [
        b"\xe0\x80\x41",          # E0 needs A0..BF: each byte on its own
        b"\xed\xa0\x80",          # surrogate range
        b"\xf0\x9f\x98",          # truncated four-byte sequence: one replacement
        b"\xf4\x90\x80\x80",      # beyond U+10FFFF
        b"\xc0\xaf\xe2\x82",      # overlong lead, then a truncated sequence
        b"a\x80b\xc3",            # lone continuation, truncated at the end
        b"\xf0\x9f\x98\x80ok",    # a valid emoji
    ],
)
def test_text_replaces_ill_formed_sequences_like_python(raw):
    assert I.asg_unpack("String", raw.ljust(80, b"\0"))[0] == raw.decode("utf-8", "replace")


# --- record layouts ---------------------------------------------------------------------------------


def test_position_decodes_every_field_and_packs_back():
    raw = position_bytes(reserved=(7, 8, 65535))
    p = I.asg_unpack("PositionData", raw + b"extra")[0]
    c, j, f = p.cartesian, p.joint, p.frame
    assert (c.x, c.y, c.z, c.w, c.p, c.r) == (1.5, -2.0, 3.25, 90.0, 0.0, -45.0)
    assert (c.flip, c.lr, c.ud, c.fb) == (hmi.FlipState.Flipped, hmi.LeftRight.Right, hmi.UpDown.Up, hmi.FrontBack.Front)
    assert (c.turn4, c.turn5, c.turn6, c.is_valid) == (-1, 0, 1, True)
    assert (j.j1, j.j2, j.j3, j.j9, j.is_valid) == (10.0, 20.0, 30.0, 0.0, True)
    assert (f.uf, f.ut, f.reserved) == (3, 4, [7, 8, 65535])
    assert I.asg_pack(POSITION, p) == raw


def test_position_flags_are_the_high_byte_of_their_register():
    p = position(skip=(0xFF, 0xFF), cvalid=0, jvalid=5)
    assert (p.cartesian.is_valid, p.joint.is_valid) == (False, True)
    packed = I.asg_pack(POSITION, p)
    assert packed[50:52] == b"\x00\x00" and packed[88:90] == b"\x00\x01"


@pytest.mark.parametrize("field", range(4))
def test_position_configuration_above_one_fails_without_event(field, capfd):
    conf = [0, 0, 0, 0]
    conf[field] = 2
    with malformed():
        I.asg_unpack("PositionData", position_bytes(conf=tuple(conf)))
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "length, message",
    [
        (99, "Malformed response: expected at least 2 bytes for u16 got=1"),
        (50, "Malformed response: expected at least 1 byte for bool got=0"),
        (51, "Malformed response: expected at least 1 byte for bool got=0"),
        (88, "Malformed response: expected at least 1 byte for bool got=0"),
        (89, "Malformed response: expected at least 1 byte for bool got=0"),
        (35, "Malformed response: expected at least 4 bytes for f32 got=3"),
    ],
)
def test_truncated_position_reports_the_failing_field(length, message, capfd):
    with malformed():
        I.asg_unpack("PositionData", position_bytes()[:length])
    assert events(capfd.readouterr().err) == [f"velmora::hmi::proto::asg: {message}"]


def test_alarm_decodes_and_packs_back():
    raw = alarm_bytes()
    a = I.asg_unpack("AlarmData", raw)[0]
    assert (a.id, a.number, a.cause_id, a.cause_cnt) == (11, 22, 33, 1)
    assert a.severity is hmi.AlarmSeverity.StopGlobal
    t = a.time
    assert (t.year, t.month, t.day, t.hour, t.minute, t.second) == (2024, 5, 17, 9, 3, 0)
    assert (a.msg, a.cause_msg, a.severity_msg) == ("SRVO-001 Operator panel E-stop", "", "STOP.G")
    assert I.asg_pack(ALARM, a) == raw


@pytest.mark.parametrize("code, member", [(128, "None"), (123, "SystemAlarm"), (0, "Warning"), (58, "ServoAlarm2")])
def test_alarm_severity_codes(code, member):
    assert alarm(severity=code).severity is getattr(hmi.AlarmSeverity, member)


@pytest.mark.parametrize("code", [1, -1, 129, 3])
def test_alarm_with_unknown_severity_fails_without_event(code, capfd):
    with malformed():
        I.asg_unpack("AlarmData", alarm_bytes(severity=code))
    assert capfd.readouterr().err == ""


def test_alarm_cut_inside_severity_text_reports_the_partial_view(capfd):
    with malformed():
        I.asg_unpack("AlarmData", alarm_bytes()[:199])
    assert events(capfd.readouterr().err) == [
        "velmora::hmi::proto::asg: Malformed response: cannot partial unpack view_size=18 src_len=17 start_offset=0"
    ]


def test_record_texts_fill_their_field_and_are_cut_at_its_width():
    a = alarm(msg=b"m" * 80, sev_msg=b"s" * 18)
    assert (a.msg, a.severity_msg) == ("m" * 80, "s" * 18)
    p = program(name=b"N" * 16, parent=b"P\0junk")
    assert (p.name, p.parent_name) == ("N" * 16, "P")
    assert I.asg_pack(PROGRAM, p) == program_bytes(name=b"N" * 16, parent=b"P")


def test_program_status_decodes_and_packs_back():
    raw = program_bytes()
    p = I.asg_unpack("ProgramStatus", raw)[0]
    assert (p.name, p.line_number, p.state, p.parent_name) == ("MAIN", 12, hmi.ProgramState.Running, "CELL")
    assert I.asg_pack(PROGRAM, p) == raw


def test_program_state_above_two_fails_without_event(capfd):
    with malformed():
        I.asg_unpack("ProgramStatus", program_bytes(state=3))
    assert capfd.readouterr().err == ""


def test_time_data_alone_is_twelve_bytes():
    t, consumed = I.asg_unpack("TimeData", struct.pack("<6h", 2024, 5, 17, 9, 3, 0) + b"\x01")
    assert consumed == 12
    assert str(t) == "TimeData { year: 2024, month: 5, day: 17, hour: 9, minute: 3, second: 0 }"


# --- partial views ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, data, start, view, value",
    [
        ("i32", "01 00", 2, 2, 65536),
        ("i32", "01 00 ff ff ff ff", 0, 2, 1),
        ("i16", "ab", 1, 1, -21760),
        ("f32", "80 3f", 2, 2, 1.0),
        ("String", "61 62 63 64 00 65", 3, 6, "abcd"),
        ("String", "61 62", 0, 2, "ab"),
    ],
)
def test_partial_views(kind, data, start, view, value):
    assert I.asg_partial_unpack(kind, bytes.fromhex(data), start, view) == (value, view)


def test_partial_program_status_leaves_the_uncovered_fields_zero():
    p, consumed = I.asg_partial_unpack("ProgramStatus", bytes.fromhex("05 00 02 00"), 16, 4)
    assert consumed == 4
    assert (p.name, p.line_number, p.state, p.parent_name) == ("", 5, hmi.ProgramState.Running, "")


@pytest.mark.parametrize(
    "kind, length, start, view",
    [
        ("i32", 2, 3, 2),
        ("i32", 3, 0, 4),
        ("i16", 4, 1, 2),
        ("ProgramStatus", 40, 20, 17),
        ("String", 80, 1, 80),
        ("PositionData", 100, 0, 81),
        # An offset so large that start + view wraps round: still refused, nothing written.
        ("i32", 4, 2**64 - 1, 2),
        ("String", 80, 2**64 - 79, 80),
        ("PositionData", 100, 2**64 - 1, 1),
    ],
)
def test_partial_views_that_do_not_fit_are_refused(kind, length, start, view, capfd):
    with malformed():
        I.asg_partial_unpack(kind, bytes(length), start, view)
    assert events(capfd.readouterr().err) == [
        "velmora::hmi::proto::asg: Malformed response: cannot partial unpack "
        f"view_size={view} src_len={length} start_offset={start}"
    ]


@pytest.mark.parametrize("data, words", [("01 02 03", [0x0201]), ("fe ff", [-2]), ("", []), ("00 80 ff 7f", [-32768, 32767])])
def test_bytes_to_register_words(data, words):
    assert I.asg_bytes_to_i16(bytes.fromhex(data)) == words


# --- what a read makes of a register-read payload ----------------------------------------------------


@pytest.mark.parametrize(
    "tag, payload, value",
    [
        (INTEGER, "2a 00 00 00 99 99", 42),
        (SHORT, struct.pack("<hH", 291, 1).hex(), 291),
        (SHORT, "ff ff 00 00", -1),
        (BYTE, "ff 01 00 00", -1),
        (BOOL, "00 00 01 00", True),
        (BOOL, "00 00 00 00", False),
        (REAL, struct.pack("<f", 0.1).hex(), 0.10000000149011612),
    ],
)
def test_single_value_from_payload(tag, payload, value):
    got = I.asg_decode(tag, 1, bytes.fromhex(payload), 0, 2)
    assert got == value and type(got) is type(value)


def test_slice_start_one_still_decodes_the_whole_payload():
    assert I.asg_decode(INTEGER, 1, bytes.fromhex("01 00 02 00"), 1, 1) == 0x20001


def test_single_value_with_slice_from_byte_two_is_the_upper_half():
    assert I.asg_decode(INTEGER, 1, bytes.fromhex("01 00"), 2, 2) == 65536
    # A Bool view is the partial 32-bit value compared with 0.
    assert I.asg_decode(BOOL, 1, bytes.fromhex("01 00"), 2, 2) is True
    assert I.asg_decode(BOOL, 1, bytes.fromhex("00 00"), 2, 2) is False
    # A text view from byte 2 on is its own text.
    assert I.asg_decode(STRING, 1, b"hi\0\0", 2, 4) == "hi"


def test_list_items_with_a_slice_from_byte_two_copy_whole_items_and_are_refused():
    with malformed():
        I.asg_decode(INTEGER, 2, bytes(8), 2, 2)


def test_string_list_splits_the_payload_and_ignores_extra_bytes():
    payload = b"".join(s.ljust(80, b"\0") for s in (b"one", b"two", b"three")) + b"extra"
    assert I.asg_decode(STRING, 3, payload, 0, 40) == ["one", "two", "three"]


def test_short_list_payload_fails_before_decoding(capfd):
    with malformed():
        I.asg_decode(STRING, 3, bytes(239), 0, 40)
    assert events(capfd.readouterr().err) == [
        "velmora::hmi::proto::asg: Malformed response for ASG items expected=240 item_count=3 got=239"
    ]


def test_list_stops_at_the_first_bad_item():
    payload = program_bytes() + program_bytes(state=7) + program_bytes()
    with malformed():
        I.asg_decode(PROGRAM, 3, payload, 0, 18)


def test_lists_of_records():
    assert [p.cartesian.x for p in I.asg_decode(POSITION, 2, position_bytes() * 2, 0, 50)] == [1.5, 1.5]
    assert [a.severity for a in I.asg_decode(ALARM, 2, alarm_bytes() + alarm_bytes(severity=0), 0, 100)] == [
        hmi.AlarmSeverity.StopGlobal, hmi.AlarmSeverity.Warning]


def test_decode_log_events(py_subprocess):
    code = textwrap.dedent("""
        from velmora._velmora_core import _internal as I
        I.asg_decode(0, 1, bytes(6), 0, 2)
        I.asg_decode(0, 1, bytes(4), 2, 2)
        I.asg_decode(5, 2, bytes(160), 0, 40)
    """)
    r = py_subprocess(code, {"VELMORA_LOG": "trace", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    asg = [e for e in events(r.stderr) if e.startswith("velmora::hmi::proto::asg")]
    assert asg == [
        "velmora::hmi::proto::asg: Unpacking payload as full sysvar len=6",
        "velmora::hmi::proto::asg: Decoding ASG items item_count=2 member_count=40",
    ]


# --- what a write packs -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tag, value, packed",
    [
        (INTEGER, -2, "fe ff ff ff"),
        (INTEGER, 2**31 - 1, "ff ff ff 7f"),
        (SHORT, -2, "fe ff ff ff"),
        (SHORT, 291, "23 01 00 00"),
        (BYTE, -128, "80 ff ff ff"),
        (REAL, 1.5, "00 00 c0 3f"),
        (REAL, 3, "00 00 40 40"),
        (REAL, 1e40, "00 00 80 7f"),
        (BOOL, True, "01 00 00 00"),
        (BOOL, False, "00 00 00 00"),
    ],
)
def test_scalar_packing(tag, value, packed):
    assert I.asg_pack(tag, value) == bytes.fromhex(packed)


@pytest.mark.parametrize(
    "text, packed",
    [
        ("abc", b"abc".ljust(80, b"\0")),
        ("x" * 100, b"x" * 80),
        ("é" * 40, "é".encode() * 40),
        ("a" + "é" * 40, b"a" + "é".encode() * 39 + b"\xc3"),
    ],
)
def test_string_packing_cuts_at_byte_80(text, packed):
    assert I.asg_pack(STRING, text) == packed


@pytest.mark.parametrize(
    "tag, value, error, message",
    [
        (BOOL, 1, TypeError, "'int' object is not an instance of 'bool'"),
        (SHORT, 40000, OverflowError, "out of range integral type conversion attempted"),
        (BYTE, 128, OverflowError, "out of range integral type conversion attempted"),
        (INTEGER, 1.5, TypeError, None),
        (INTEGER, 2**70, OverflowError, None),
        (STRING, b"abc", TypeError, "'bytes' object is not an instance of 'str'"),
        (REAL, "1.0", TypeError, None),
        (ALARM, None, TypeError, "'None' is not an instance of 'AlarmData'"),
    ],
)
def test_packing_refuses_values_of_the_wrong_kind(tag, value, error, message):
    with pytest.raises(error) as e:
        I.asg_pack(tag, value)
    if message:
        assert str(e.value) == message


def test_packing_a_record_of_another_class_names_both():
    with pytest.raises(TypeError, match=r"^'PositionData' object is not an instance of 'AlarmData'"):
        I.asg_pack(ALARM, position())


# --- position classes --------------------------------------------------------------------------------


def test_position_parts_are_views_of_the_position():
    p = position()
    p.cartesian.z += 10.0  # changes p, as a member record of an RMI packet does
    assert p.cartesian.z == 13.25
    c, j, f = p.cartesian, p.joint, p.frame
    c.x, j.j2, f.uf = 100.0, -7.5, 9
    assert (p.cartesian.x, p.joint.j2, p.frame.uf) == (100.0, -7.5, 9)
    p.cartesian.x = 1.5  # and a change to p shows in a part taken before
    assert c.x == 1.5
    assert p.cartesian is not p.cartesian and p.cartesian.fb is hmi.FrontBack.Front
    # A part keeps its position alive.
    del p
    assert c.x == 1.5 and str(f) == "FrameData { uf: 9, ut: 4, reserved: [0, 0, 0] }"


def test_a_part_assigned_to_another_position_is_copied_in():
    p, q = position(), position(cart=(2.0,) + (0.0,) * 8)
    q.cartesian = p.cartesian
    p.cartesian.x = 50.0
    assert q.cartesian.x == 1.5 and p.cartesian.x == 50.0
    # A value built from a position holds a copy: its parts change nothing of it or of p.
    v = hmi.AsgValue.Position(p)
    v._0.cartesian.x = 99.0
    assert v._0.cartesian.x == 50.0 and p.cartesian.x == 50.0


def test_an_alarm_s_time_is_a_view_that_cannot_be_changed():
    a = alarm()
    t = a.time
    assert (t.year, t.month, t.day) == (2024, 5, 17) and a.time is not a.time
    with pytest.raises(AttributeError):
        t.year = 2000


def test_position_field_conversions():
    c = position().cartesian
    c.x = 0.1
    assert c.x == 0.10000000149011612
    c.y = 3
    assert c.y == 3.0 and type(c.y) is float
    c.turn4 = -32768
    assert c.turn4 == -32768
    c.flip = hmi.FlipState.Unflipped
    assert c.flip is hmi.FlipState.Unflipped and int(c.flip) == 0


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("x", "1", TypeError),
        ("turn4", 32768, OverflowError),
        ("is_valid", 1, TypeError),
        ("flip", 1, TypeError),
        ("flip", hmi.LeftRight.Left, TypeError),
    ],
)
def test_cartesian_setter_refusals_leave_the_object_unchanged(name, value, error):
    c = position().cartesian
    before = str(c)
    with pytest.raises(error) as e:
        setattr(c, name, value)
    assert f"while processing '{name}'" in getattr(e.value, "__notes__", [])
    assert str(c) == before


@pytest.mark.parametrize("value", [(1, 2, 3), [1, 2, 3]])
def test_frame_reserved_accepts_three_integers(value):
    f = position().frame
    f.reserved = value
    assert f.reserved == [1, 2, 3]


@pytest.mark.parametrize("value, error", [((1, 2), ValueError), ((1, 2, -1), OverflowError), ((1, 2, 70000), OverflowError),
                                          (5, TypeError), ("abc", TypeError)])
def test_frame_reserved_refusals(value, error):
    f = position().frame
    with pytest.raises(error):
        f.reserved = value
    assert f.reserved == [0, 0, 0]


def test_position_text_forms():
    p = position(cart=(1.0, 0.5, -0.0, 0.1, 1e30, 1e-7, 0.0, 0.0, 0.0), joints=(1.5,) + (0.0,) * 8,
                 conf=(1, 1, 0, 0), turns=(-1, 0, 2))
    f = p.frame
    f.reserved = (0, 0, 0)
    f.uf, f.ut = 1, 2
    assert str(f) == "FrameData { uf: 1, ut: 2, reserved: [0, 0, 0] }"
    assert str(p.joint) == (
        "JointData { j1: 1.5, j2: 0, j3: 0, j4: 0, j5: 0, j6: 0, j7: 0, j8: 0, j9: 0, is_valid: true }")
    cart = ("CartesianData { x: 1, y: 0.5, z: -0, w: 0.1, p: 1000000000000000000000000000000, r: 0.0000001, "
            "e1: 0, e2: 0, e3: 0, flip: Flipped, lr: Left, ud: Down, fb: Back, turn4: -1, turn5: 0, turn6: 2, "
            "is_valid: true }")
    assert str(p.cartesian) == cart
    assert str(p) == f"PositionData {{ cartesian: {cart}, joint: {p.joint}, frame: FrameData {{ uf: 1, ut: 2, reserved: [0, 0, 0] }} }}"


@pytest.mark.parametrize("value, text", [(float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"),
                                         (123456.7, "123456.7"), (3.4028234663852886e38, "340282350000000000000000000000000000000")])
def test_float_field_texts(value, text):
    assert I.asg_format_f32(value) == text


def test_position_classes_are_closed():
    for cls in (hmi.PositionData, hmi.CartesianData, hmi.JointData, hmi.FrameData, hmi.FlipState):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    a, b = position(), position()
    assert a != b and a == a


@pytest.mark.parametrize(
    "member, number, text",
    [
        (hmi.FlipState.Flipped, 1, "Flipped"),
        (hmi.LeftRight.Left, 1, "Left"),
        (hmi.UpDown.Down, 0, "Down"),
        (hmi.FrontBack.Back, 0, "Back"),
        (hmi.ProgramState.Running, 2, "Running"),
        (getattr(hmi.AlarmSeverity, "None"), 128, "None"),
        (hmi.AlarmSeverity.AbortGlobal, 43, "AbortGlobal"),
    ],
)
def test_value_enumerations(member, number, text):
    assert (int(member), str(member), repr(member)) == (number, text, f"{type(member).__name__}.{text}")
    assert member != number


# --- alarm and program-status classes ----------------------------------------------------------------


def test_alarm_and_program_objects_are_read_only():
    a, p = alarm(), program()
    assert a.time is not a.time and str(a.time) == str(a.time)
    for obj, name, value in ((p, "line_number", 5), (a, "msg", "x"), (a.time, "year", 1)):
        with pytest.raises(AttributeError):
            setattr(obj, name, value)
    for cls in (hmi.AlarmData, hmi.TimeData, hmi.ProgramStatus, hmi.AlarmSeverity, hmi.ProgramState):
        with pytest.raises(TypeError):
            cls()


def test_alarm_and_program_texts():
    assert str(alarm(msg=b"a {b}", cause=b"c")) == (
        "AlarmData { id: 11, number: 22, cause_id: 33, cause_cnt: 1, severity: StopGlobal, "
        "time: TimeData { year: 2024, month: 5, day: 17, hour: 9, minute: 3, second: 0 }, msg: a {b}, "
        "cause_msg: c, severity_msg: STOP.G }")
    assert str(program(state=1)) == "ProgramStatus { name: MAIN, line_number: 12, state: Paused, parent_name: CELL }"


# --- selector enumerations -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "member, number, text",
    [
        (hmi.BoolIoSignal.DigitalInput, 0, "DigitalInput"),
        (hmi.BoolIoSignal.WireStickOutput, 11, "WireStickOutput"),
        (hmi.IntIoSignal.AnalogOutput, 3, "AnalogOutput"),
        (hmi.AlarmSource.Active, 0, "Active"),
        (hmi.AlarmSource.System, 5, "System"),
        (hmi.ProgramStatusKind.MacroOrKarel, 3, "MacroOrKarel"),
    ],
)
def test_selector_members(member, number, text):
    assert (int(member), str(member), repr(member)) == (number, text, f"{type(member).__name__}.{text}")
    assert member is getattr(type(member), text)
    assert member != number


def test_selector_classes_are_closed():
    assert hmi.BoolIoSignal.__doc__ == "Boolean I/O signal types available on a FANUC controller."
    assert hmi.IntIoSignal.GroupInput != hmi.IntIoSignal.GroupOutput
    for cls in (hmi.BoolIoSignal, hmi.IntIoSignal, hmi.AlarmSource, hmi.ProgramStatusKind):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        hmi.AlarmSource.Active < hmi.AlarmSource.History


# --- AsgValue ----------------------------------------------------------------------------------------


def test_asg_value_variant_shape():
    v = hmi.AsgValue.Integer(7)
    assert (v._0, v[0], len(v)) == (7, 7, 1)
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        v[1]
    with pytest.raises(OverflowError):
        v[-1]
    k = hmi.AsgValue.Integer(_0=7)
    assert k._0 == 7 and k != v
    assert type(hmi.AsgValue.Real(1.0)) is hmi.AsgValue.Real
    assert isinstance(hmi.AsgValue.Real(1.0), hmi.AsgValue)
    assert hmi.AsgValue.Real.__qualname__ == "AsgValue.Real"
    assert hmi.AsgValue.Integer.__match_args__ == ("_0",)
    with pytest.raises(TypeError):
        hmi.AsgValue()


@pytest.mark.parametrize(
    "variant, arg, value",
    [
        ("Byte", -128, -128),
        ("Integer", True, 1),
        ("Short", -32768, -32768),
        ("Real", 0.1, 0.10000000149011612),
        ("Real", 1e40, math.inf),
        ("Real", 3, 3.0),
        ("Bool", True, True),
        ("String", "héllo", "héllo"),
    ],
)
def test_asg_value_payloads(variant, arg, value):
    got = getattr(hmi.AsgValue, variant)(arg)._0
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize(
    "variant, arg, error, message",
    [
        ("Short", 40000, OverflowError, "out of range integral type conversion attempted"),
        ("Integer", 1.5, TypeError, None),
        ("Bool", 1, TypeError, None),
        ("String", b"x", TypeError, None),
        ("Alarm", 5, TypeError, "'int' object is not an instance of 'AlarmData'"),
        ("Position", None, TypeError, "'None' is not an instance of 'PositionData'"),
    ],
)
def test_asg_value_constructor_refusals(variant, arg, error, message):
    with pytest.raises(error) as e:
        getattr(hmi.AsgValue, variant)(arg)
    if message:
        assert str(e.value) == message
    assert "while processing '_0'" in e.value.__notes__


def test_asg_value_records_are_copied_and_match():
    a = alarm()
    v = hmi.AsgValue.Alarm(a)
    assert v._0 is not a and v._0 is not v._0 and str(v._0) == str(a)
    assert str(hmi.AsgValue.Program(program())._0) == str(program())
    pv = hmi.AsgValue.Position(position())
    assert pv._0.cartesian.x == 1.5

    def kind(value):
        match value:
            case hmi.AsgValue.String(text):
                return text
            case _:
                return None

    assert kind(hmi.AsgValue.String("abc")) == "abc"
    assert kind(hmi.AsgValue.Integer(1)) is None
