"""A reply line reads to the same result whichever way the runner takes: straight into the record
of the request it answers, through the value tree built by the driver's own JSON reader, or
through the tree built by the JSON library (which reads what the driver's reader leaves, e.g.
escapes). Results are compared whole: packet class, text form, or exception class and message."""
import random

import pytest

import velmora._velmora_core as core

internal = core._internal

STATUS = ('{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,'
          '"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9}')
DIN = '{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":3,"PortValue":1}'
FRAME = ('{"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":1,"Group":1,'
         '"Frame":{"x":0.1,"Y":1.5,"z":100,"W":-45.3,"p":0,"r":-0.0}}')
POSREG = ('{"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":3,'
          '"Configuration":{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":0,"Left":-1,"Flip":0,'
          '"Turn4":0,"Turn5":1,"Turn6":-1},'
          '"Position":{"X":0.1,"Y":2,"Z":3,"W":4,"P":5,"R":6,"Ext1":0,"Ext2":0,"Ext3":1e16}}')
MOTION = '{"Instruction":"FRC_LinearMotion","ErrorID":0,"SequenceID":7}'

BASES = [(STATUS, "FRC_GetStatus"), (DIN, "FRC_ReadDIN"), (FRAME, "FRC_ReadUFrameData"),
         (POSREG, "FRC_ReadPositionRegister"), (MOTION, "FRC_LinearMotion")]


def outcome(line, expected=None):
    try:
        packet = internal.rmi_read_response(line, expected)
    except Exception as e:  # noqa: BLE001 - the exception is the result compared
        return ("error", type(e).__name__, str(e))
    record = packet._0._0
    return ("ok", type(packet).__qualname__, type(packet._0).__qualname__, type(record).__name__, str(record))


def through_library(line):
    """The same object with an escaped extra member first: the driver's reader leaves the line to
    the library's."""
    at = line.index("{")
    return line[:at] + '{"\\u0078":0,' + line[at + 1:]


def member(line, text):
    """`line` with `text` added as its last member(s)."""
    return line[:-1] + "," + text + "}"


CASES = [
    *BASES,
    # white space where JSON allows it, as controllers send it
    ('  { "Command" : "FRC_ReadDIN" ,\t"ErrorID" : 0 , "PortNumber" : 3 , "PortValue" : 1 }\r ', "FRC_ReadDIN"),
    # members no field reads, with values of every kind
    (member(STATUS, '"Extra":{"a":[1,2.5,{"b":null}],"c":true,"d":false,"e":"x"}'), "FRC_GetStatus"),
    (member(DIN, '"Deep":' + "[" * 40 + "]" * 40), "FRC_ReadDIN"),
    (member(DIN, '"Deeper":' + "[" * 200 + "]" * 200), "FRC_ReadDIN"),
    # a refused command answered with its error alone; a reply missing a field
    ('{"Command":"FRC_ReadDIN","ErrorID":2556950}', "FRC_ReadDIN"),
    ('{"Command":"FRC_ReadDIN","ErrorID":0}', "FRC_ReadDIN"),
    ('{"Instruction":"FRC_LinearMotion","ErrorID":0}', "FRC_LinearMotion"),
    # repeated fields and tags; the key and its second spelling
    (member(DIN, '"PortValue":0'), "FRC_ReadDIN"),
    (member(DIN, '"Command":"FRC_ReadDIN"'), "FRC_ReadDIN"),
    (member(FRAME, '"FrameNumber":2'), "FRC_ReadUFrameData"),
    # another reply than the one expected; the tag as a variant index; other families' tags
    (STATUS, "FRC_ReadDIN"),
    (MOTION, "FRC_CircularMotion"),
    ('{"Command":10,"ErrorID":0,"PortNumber":3,"PortValue":1}', "FRC_ReadDIN"),
    (member(DIN, '"Instruction":"FRC_LinearMotion"'), "FRC_ReadDIN"),
    (member(MOTION, '"Command":"FRC_ReadDIN"'), "FRC_LinearMotion"),
    ('{"Communication":"FRC_Disconnect","ErrorID":0}', "FRC_ReadDIN"),
    ('{"Communication":"FRC_Disconnect","Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":3,"PortValue":1}',
     "FRC_ReadDIN"),
    (member(MOTION, '"Command":"FRC_Reset"'), "FRC_LinearMotion"),
    ('{"Command":"Unknown","ErrorID":2556950}', "FRC_ReadDIN"),
    # escapes and text beyond ASCII, in keys and values
    ('{"Command":"FRC_ReadDIN","ErrorID":0,"Port\\u004eumber":3,"PortValue":1}', "FRC_ReadDIN"),
    (member(DIN, '"Note":"caf\u00e9 \\"x\\" \\n"'), "FRC_ReadDIN"),
    ('{"Command":"FRC_Read\\u0044IN","ErrorID":0,"PortNumber":3,"PortValue":1}', "FRC_ReadDIN"),
    # values the fields refuse
    ('{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":3.0,"PortValue":1}', "FRC_ReadDIN"),
    ('{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":"3","PortValue":1}', "FRC_ReadDIN"),
    ('{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":70000,"PortValue":1}', "FRC_ReadDIN"),
    ('{"Command":"FRC_ReadDIN","ErrorID":-1,"PortNumber":3,"PortValue":1}', "FRC_ReadDIN"),
    # not a plain object, or not JSON
    ('["FRC_ReadDIN",0,3,1]', "FRC_ReadDIN"),
    ("{}", "FRC_ReadDIN"),
    (DIN + " x", "FRC_ReadDIN"),
    (DIN[:-1], "FRC_ReadDIN"),
    ('{"Command":"FRC_ReadDIN","ErrorID":00,"PortNumber":3,"PortValue":1}', "FRC_ReadDIN"),
    ('{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":3,"PortValue":1,}', "FRC_ReadDIN"),
    ('{"Command":"FRC_ReadDIN" "ErrorID":0}', "FRC_ReadDIN"),
    ("", "FRC_ReadDIN"),
]


@pytest.mark.parametrize("line,expected", CASES)
def test_reply_reads_alike_on_every_path(line, expected):
    direct = outcome(line, expected)
    assert direct == outcome(line)
    if direct[0] == "ok" and line.lstrip().startswith("{"):
        assert direct == outcome(through_library(line))


NUMBERS = ["0", "-0", "7", "-7", "255", "256", "4294967295", "4294967296", "123456789012345678",
           "1234567890123456789", "12345678901234567890", "18446744073709551615", "18446744073709551616",
           "-9223372036854775808", "-9223372036854775809", "1.5", "-0.0", "0.0", "1e2", "1E+2", "1e-2",
           "0.1", "123.456e7", "3.4028235e38", "3.5e38", "1e308", "1e309", "4.9e-324", "2e-400", "-1e-400"]


@pytest.mark.parametrize("number", NUMBERS)
def test_numbers_read_alike_by_both_json_readers(number):
    for line, expected in [
        ('{"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":%s,"PortValue":1}' % number, "FRC_ReadDIN"),
        (POSREG.replace('"Ext3":1e16', '"Ext3":' + number), "FRC_ReadPositionRegister"),
    ]:
        direct = outcome(line, expected)
        assert direct == outcome(line) == outcome(through_library(line))


def mutations(line, rng, count):
    alphabet = list('{}[]":,0123456789-+.eE \t\r\nxA\\') + ["\u00e9", "null", "true", '"a":1,', '{"b":[',
                                                          '"Command":', '"ErrorID":', '"Instruction":']
    for _ in range(count):
        text = line
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(text) + 1)
            op = rng.randrange(4)
            if op == 0:
                text = text[:at] + text[at + 1:]
            elif op == 1:
                text = text[:at] + rng.choice(alphabet) + text[at:]
            elif op == 2:
                text = text[:at] + rng.choice(alphabet) + text[at + 1:]
            else:
                end = min(len(text), at + rng.randint(1, 20))
                text = text[:end] + text[at:end] + text[end:]
        yield text


def test_mutated_replies_read_alike():
    rng = random.Random(20261212)
    read_ok = 0
    for base, expected in BASES:
        for line in mutations(base, rng, 1500):
            direct = outcome(line, expected)
            assert direct == outcome(line), line
            read_ok += direct[0] == "ok"
    assert read_ok > 100  # the mutations keep enough lines readable to compare the reading itself
