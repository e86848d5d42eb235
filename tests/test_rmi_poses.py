"""Cartesian poses and frames built in Python: Position, Configuration and FrameData from numbers,
read, changed and sent, and the lines a controller receives."""
import copy
import math
import pickle
import pydoc

import pytest

from velmora import rmi
from velmora._velmora_core import _internal

WAIT = 5.0
SEQ = '"Instruction":"%s","SequenceID":1'
CONFIG = rmi.Configuration(1, 0, 1, 1, 0, 0)
CONFIG_LINE = '{"UToolNumber":1,"UFrameNumber":0,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0}'
POSITION = rmi.Position(540.0, -150.0, 500.0, -170.0, 0.0, 165.0)
POSITION_LINE = '{"X":540.0,"Y":-150.0,"Z":500.0,"W":-170.0,"P":0.0,"R":165.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0}'
MOTION_TAIL = '"SpeedType":"mmSec","Speed":100,"TermType":"FINE","TermValue":0'
FIELDS = {rmi.Position: "x y z w p r ext1 ext2 ext3".split(), rmi.FrameData: "x y z w p r".split(),
          rmi.Configuration: "utool_number uframe_number front up left flip turn4 turn5 turn6".split()}


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


def motion(cls, *head):
    return cls(*head, rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, 0)


# Records built from numbers, in every request that carries one: the line the controller gets.
@pytest.mark.parametrize("make, wire", [
    (lambda: rmi.FrcWritePositionRegister(3, rmi.Configuration(255, 9, -128, 127, 1, -1, turn4=-1, turn6=2),
                                          rmi.Position(0.1, -45.3, 1e-45, 3.4028234e38, -0.0, 180,
                                                       ext1=1.5, ext3=-1000)),
     '{"Command":"FRC_WritePositionRegister","RegisterNumber":3,'
     '"Configuration":{"UToolNumber":255,"UFrameNumber":9,"Front":-128,"Up":127,"Left":1,"Flip":-1,'
     '"Turn4":-1,"Turn5":0,"Turn6":2},'
     '"Position":{"X":0.10000000149011612,"Y":-45.29999923706055,"Z":1.401298464324817e-45,'
     '"W":3.4028234663852886e38,"P":-0.0,"R":180.0,"Ext1":1.5,"Ext2":0.0,"Ext3":-1000.0}}'),
    (lambda: rmi.FrcWriteUFrameData(2, rmi.FrameData(x=600, y=-200.25, z=150, w=0, p=0, r=90), group=1),
     '{"Command":"FRC_WriteUFrameData","FrameNumber":2,'
     '"Frame":{"X":600.0,"Y":-200.25,"Z":150.0,"W":0.0,"P":0.0,"R":90.0},"Group":1}'),
    (lambda: rmi.FrcWriteUToolData(-1, rmi.FrameData(0, 0, 120.5, 0, -90, 0.1)),
     '{"Command":"FRC_WriteUToolData","ToolNumber":-1,'
     '"Frame":{"X":0.0,"Y":0.0,"Z":120.5,"W":0.0,"P":-90.0,"R":0.10000000149011612}}'),
    (lambda: motion(rmi.FrcLinearMotion, CONFIG, POSITION),
     '{' + SEQ % "FRC_LinearMotion" + ',"Configuration":' + CONFIG_LINE + ',"Position":' + POSITION_LINE + ','
     + MOTION_TAIL + '}'),
    (lambda: motion(rmi.FrcLinearRelative, CONFIG, rmi.Position(0, 0, 50, 0, 0, 0)),
     '{' + SEQ % "FRC_LinearRelative" + ',"Configuration":' + CONFIG_LINE + ',"Position":{"X":0.0,"Y":0.0,'
     '"Z":50.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},' + MOTION_TAIL + '}'),
    (lambda: motion(rmi.FrcJointMotion, CONFIG, POSITION),
     '{' + SEQ % "FRC_JointMotion" + ',"Configuration":' + CONFIG_LINE + ',"Position":' + POSITION_LINE + ','
     + MOTION_TAIL + '}'),
    (lambda: motion(rmi.FrcJointRelative, CONFIG, POSITION),
     '{' + SEQ % "FRC_JointRelative" + ',"Configuration":' + CONFIG_LINE + ',"Position":' + POSITION_LINE + ','
     + MOTION_TAIL + '}'),
    (lambda: motion(rmi.FrcCircularMotion, CONFIG, POSITION, rmi.Configuration(1, 0, 1, 1, 0, 0, 0, 1, 0),
                    rmi.Position(500, -100, 500, -170, 0, 165, 0, 0, 2.5)),
     '{' + SEQ % "FRC_CircularMotion" + ',"Configuration":' + CONFIG_LINE + ',"Position":' + POSITION_LINE
     + ',"ViaConfiguration":{"UToolNumber":1,"UFrameNumber":0,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":0,'
     '"Turn5":1,"Turn6":0},"ViaPosition":{"X":500.0,"Y":-100.0,"Z":500.0,"W":-170.0,"P":0.0,"R":165.0,'
     '"Ext1":0.0,"Ext2":0.0,"Ext3":2.5},' + MOTION_TAIL + '}'),
    (lambda: motion(rmi.FrcCircularRelative, CONFIG, POSITION, CONFIG, POSITION),
     '{' + SEQ % "FRC_CircularRelative" + ',"Configuration":' + CONFIG_LINE + ',"Position":' + POSITION_LINE
     + ',"ViaConfiguration":' + CONFIG_LINE + ',"ViaPosition":' + POSITION_LINE + ',' + MOTION_TAIL + '}'),
])
def test_computed_records_on_the_wire(rmi_connect, make, wire):
    driver, fake = rmi_connect()
    driver.send(make()).wait_timeout(WAIT)
    assert fake.raw_lines() == [wire.encode()]


def test_pose_read_changed_and_sent(rmi_connect):
    """A record read from a reply or a request is a view of it: a change to it changes the packet
    (`move.position.z += 50.0` moves the target), and the README's `target = here.pos` works as
    written. A request keeps its own copy of the record it was given."""
    driver, fake = rmi_connect()
    here = driver.send(rmi.FrcReadCartesianPosition()).wait_timeout(WAIT)
    assert repr(here.pos) == ("Position(x=1250.5, y=-300.25, z=875.0, w=180.0, p=0.0, r=90.0, ext1=0.0, ext2=0.0, "
                              "ext3=0.0)")
    assert repr(here.config) == ("Configuration(utool_number=1, uframe_number=0, front=1, up=1, left=0, flip=0, "
                                 "turn4=0, turn5=0, turn6=0)")
    target = here.pos
    target.z += 50
    target.y = 0.1
    config = here.config
    config.turn6 = -1
    assert (here.pos.z, here.config.turn6) == (925.0, -1)
    move = rmi.FrcLinearMotion(config, target, rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, 0)
    target.z = 0.0
    move.position.x -= 0.5
    move.configuration.turn4 += 1
    assert (move.position.z, here.pos.x) == (925.0, 1250.5)
    driver.send(move).wait_timeout(WAIT)
    sent = fake.lines()[-1]
    assert sent["Position"] == {"X": 1250.0, "Y": 0.10000000149011612, "Z": 925.0, "W": 180.0, "P": 0.0, "R": 90.0,
                                "Ext1": 0.0, "Ext2": 0.0, "Ext3": 0.0}
    assert (sent["Configuration"]["Turn6"], sent["Configuration"]["Turn4"], sent["Configuration"]["Front"]) == (-1, 1, 1)


# Refused values: the exception, its text and note; nothing is stored and nothing is sent.
@pytest.mark.parametrize("cls, field, value, exc, message", [
    (rmi.Position, "x", math.nan, ValueError,
     "Position.x = nan is not a value the controller can take (finite, within the single-precision range)"),
    (rmi.Position, "ext3", -math.inf, ValueError,
     "Position.ext3 = -inf is not a value the controller can take (finite, within the single-precision range)"),
    (rmi.Position, "z", 1e39, ValueError,
     "Position.z = 1e+39 is not a value the controller can take (finite, within the single-precision range)"),
    (rmi.FrameData, "r", math.inf, ValueError,
     "FrameData.r = inf is not a value the controller can take (finite, within the single-precision range)"),
    (rmi.FrameData, "w", 3.5e38, ValueError,
     "FrameData.w = 3.5e+38 is not a value the controller can take (finite, within the single-precision range)"),
    (rmi.Configuration, "utool_number", 256, OverflowError, "out of range integral type conversion attempted"),
    (rmi.Configuration, "uframe_number", -1, OverflowError, "out of range integral type conversion attempted"),
    (rmi.Configuration, "front", -129, OverflowError, "out of range integral type conversion attempted"),
    (rmi.Configuration, "turn6", 128, OverflowError, "out of range integral type conversion attempted"),
    (rmi.Position, "y", "1.0", TypeError, None),
    (rmi.FrameData, "x", None, TypeError, None),
    (rmi.Configuration, "up", 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_refused_values(rmi_connect, cls, field, value, exc, message):
    driver, fake = rmi_connect()
    good = dict(zip(FIELDS[cls], range(1, 10)))
    with pytest.raises(exc) as info:
        cls(**{**good, field: value})
    if message is not None:
        assert str(info.value) == message
    assert notes(info) == [f"while processing '{field}'"]

    record = cls(**good)
    with pytest.raises(exc) as info:
        setattr(record, field, value)
    assert notes(info) == [f"while processing '{field}'"]
    assert record == cls(**good), "nothing stored"

    driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)
    assert fake.raw_lines() == [b'{"Command":"FRC_GetStatus"}']


@pytest.mark.parametrize("make, same, other, text", [
    (lambda: rmi.Position(100, 0.1, -5, 180, 0, 90), lambda: rmi.Position(x=100, y=0.10000000149011612, z=-5.0,
                                                                            w=180, p=0, r=90, ext1=0.0),
     lambda: rmi.Position(100, 0.1, -5, 180, 0, 90, ext3=1e-45),
     "Position(x=100.0, y=0.1, z=-5.0, w=180.0, p=0.0, r=90.0, ext1=0.0, ext2=0.0, ext3=0.0)"),
    (lambda: rmi.Configuration(2, 1, 1, 0, -1, 0), lambda: rmi.Configuration(2, 1, 1, 0, -1, 0, 0, 0, 0),
     lambda: rmi.Configuration(2, 1, 1, 0, -1, 0, turn5=1),
     "Configuration(utool_number=2, uframe_number=1, front=1, up=0, left=-1, flip=0, turn4=0, turn5=0, turn6=0)"),
    (lambda: rmi.FrameData(-0.0, 1e-7, 1e16, 1, 2, 3), lambda: rmi.FrameData(0, 1e-7, 1e16, 1, 2, 3),
     lambda: rmi.FrameData(0, 1e-7, 1e16, 1, 2, 3.0001),
     "FrameData(x=-0.0, y=1e-07, z=1e+16, w=1.0, p=2.0, r=3.0)"),
])
def test_values(make, same, other, text):
    a = make()
    assert repr(a) == str(a) == text
    assert a == same() and not a != same() and a != other() and a != text
    assert type(a)(**{k: getattr(a, k) for k in FIELDS[type(a)]}) == a, "the properties, in order"
    assert [getattr(a, k) for k in FIELDS[type(a)]] == [getattr(same(), k) for k in FIELDS[type(a)]]
    for twin in (copy.copy(a), copy.deepcopy(a), pickle.loads(pickle.dumps(a))):
        assert type(twin) is type(a) and twin == a and twin is not a and repr(twin) == text
    with pytest.raises(TypeError):
        hash(a)


def test_properties_hold_32_bit_values():
    p = rmi.Position(0, 0, 0, 0, 0, 0)
    p.x, p.ext2 = 0.1, 7
    assert (p.x, p.ext2, p.y) == (0.10000000149011612, 7.0, 0.0)
    p.w = 3.4028235e38  # rounds to the largest 32-bit value
    assert p.w == 3.4028234663852886e38
    c = rmi.Configuration(0, 0, 0, 0, 0, 0)
    c.utool_number, c.turn4 = 255, -128
    assert (c.utool_number, c.turn4) == (255, -128)
    with pytest.raises(AttributeError, match="property has no deleter"):
        del p.x


@pytest.mark.parametrize("call, message", [
    (lambda: rmi.Position(1, 2, 3, 4, 5), "Position.__new__() missing 1 required positional argument: 'r'"),
    (lambda: rmi.Position(*range(10)), "Position.__new__() takes from 6 to 9 positional arguments but 10 were given"),
    (lambda: rmi.FrameData(1, 2, 3, 4, 5, 6, 7), "FrameData.__new__() takes 6 positional arguments but 7 were given"),
    (lambda: rmi.Configuration(1, 2, 3, 4, 5, 6, turn7=0),
     "Configuration.__new__() got an unexpected keyword argument 'turn7'"),
    (lambda: rmi.FrameData(1, 2, 3, 4, 5, 6, x=1), "FrameData.__new__() got multiple values for argument 'x'"),
])
def test_constructor_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


SIGNATURES = {
    rmi.Position: ("(x, y, z, w, p, r, ext1=0.0, ext2=0.0, ext3=0.0)",
                   "A cartesian position: x, y, z in millimetres, w, p, r in degrees, and the extended axes ext1 to "
                   "ext3."),
    rmi.Configuration: ("(utool_number, uframe_number, front, up, left, flip, turn4=0, turn5=0, turn6=0)",
                        "An arm configuration: tool and user frame numbers, the front, up, left and flip flags, and "
                        "the turn numbers of J4 to J6."),
    rmi.FrameData: ("(x, y, z, w, p, r)",
                    "A user or tool frame: its origin x, y, z in millimetres and its orientation w, p, r in degrees."),
}


@pytest.mark.parametrize("cls", SIGNATURES, ids=lambda c: c.__name__)
def test_text_signatures_and_help(cls):
    """help() shows the constructor's parameters and what the class is, in place of (*args, **kwargs)."""
    signature, summary = SIGNATURES[cls]
    assert cls.__text_signature__ == signature and cls.__doc__ == summary
    text = "\n".join(line.rstrip() for line in pydoc.render_doc(cls, renderer=pydoc.plaintext).splitlines())
    assert f"__init__(self, {signature[1:]} -> None\n |\n |      {summary}\n" in text
    assert "__init__(self, *args" not in text


def test_reply_records_have_the_same_face():
    reply = _internal.rmi_read_response(
        '{"Command":"FRC_ReadUToolData","ErrorID":0,"ToolNumber":2,"Frame":{"X":1,"Y":2,"Z":3,"W":4,"P":5,'
        '"R":1e39}}')._0._0
    frame = reply.frame
    assert (frame.x, frame.r) == (1.0, math.inf)
    assert repr(frame) == "FrameData(x=1.0, y=2.0, z=3.0, w=4.0, p=5.0, r=inf)"
    assert copy.deepcopy(frame) == frame
    # What pickle gives must load again: a value the constructor would refuse is refused here.
    with pytest.raises(ValueError, match=r"^FrameData\.r = inf is not a value the controller can take"):
        pickle.dumps(frame)
    frame.r = 6
    assert pickle.loads(pickle.dumps(frame)) == rmi.FrameData(1, 2, 3, 4, 5, 6)
