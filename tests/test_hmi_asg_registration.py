"""ASG registration rules through a registration probe: the same argument reading, naming, register
allocation and registry as HmiDriver's four methods, with a scripted Command port that records the
SETASG commands it is given."""

import re
import textwrap

import pytest

from velmora._velmora_core import _internal as I
from velmora._velmora_core import hmi

PositionData, AlarmData, ProgramStatus = hmi.PositionData, hmi.AlarmData, hmi.ProgramStatus


@pytest.fixture
def probe():
    return I.AsgRegistrationProbe()


def info(iface):
    return I.asg_interface_info(iface)


def entry(address, size, name, slice_range, multiply, tag):
    return (f"AsgEntry {{ address: {address}, size: {size}, var_name: {name}, "
            f"var_slice_range: ({slice_range[0]}, {slice_range[1]}), multiply: {multiply}, tag: {tag} }}")


def test_registrations_take_consecutive_registers(probe):
    r = probe.register_asg(float, index=5)
    s = probe.register_asg(str, index=2)
    p = probe.register_asg(PositionData, False, index=7, group=2)
    assert probe.commands == ["SETASG 1 2 R[5] 0", "SETASG 3 40 SR[2] 1", "SETASG 43 50 PR[G2:7] 0"]
    assert type(r) is hmi.AsgInterface
    assert (info(r)["count"], info(r)["writable"]) == (1, True)
    assert info(s)["entry"] == entry(3, 40, "SR[2]", (0, 40), 1, "String")
    assert info(p)["entry"] == entry(43, 50, "PR[G2:7]", (0, 50), 0, "Position")


@pytest.mark.parametrize(
    "call, command, slice_range, tag, count, writable",
    [
        (lambda p: p.register_asg_array(float, 5, index=1), "SETASG 1 10 R[1] 0", (0, 2), "Real", 5, True),
        (lambda p: p.register_asg(PositionData, True, frame=0), "SETASG 1 50 POS[0] 0", (0, 50), "Position", 1, False),
        (lambda p: p.register_asg(PositionData, True, frame=-1, group=1), "SETASG 1 50 POS[G1:-1] 0", (0, 50),
         "Position", 1, False),
        (lambda p: p.register_asg_array(PositionData, 2, index=1), "SETASG 1 100 PR[1] 0", (0, 50), "Position", 2, True),
        (lambda p: p.register_asg(AlarmData, source=hmi.AlarmSource.History, line=1), "SETASG 1 100 ALM[E1] 1",
         (0, 100), "Alarm", 1, False),
        (lambda p: p.register_asg(AlarmData, source=hmi.AlarmSource.Active, line=3), "SETASG 1 100 ALM[3] 1",
         (0, 100), "Alarm", 1, False),
        (lambda p: p.register_asg_array(ProgramStatus, 2, task=1, kind=hmi.ProgramStatusKind.MacroOrKarel),
         "SETASG 1 36 PRG[MK1] 1", (0, 18), "Program", 2, False),
        (lambda p: p.register_asg(ProgramStatus, task=1, kind=hmi.ProgramStatusKind.Default), "SETASG 1 18 PRG[1] 1",
         (0, 18), "Program", 1, False),
        (lambda p: p.register_asg(hmi.BoolIoSignal.DigitalInput, index=12, simulation=True), "SETASG 1 2 DI[S12] 1",
         (0, 2), "Bool", 1, True),
        (lambda p: p.register_asg(hmi.BoolIoSignal.WireStickOutput, index=2, simulation=False),
         "SETASG 1 2 WSO[2] 1", (0, 2), "Bool", 1, True),
        (lambda p: p.register_asg(hmi.IntIoSignal.GroupOutput, index=3, simulation=False), "SETASG 1 2 GO[3] 1",
         (0, 2), "Short", 1, True),
        (lambda p: p.register_sysvar_asg(int, name="$MCR.$GENOVERRIDE"), "SETASG 1 2 $MCR.$GENOVERRIDE 0", (0, 2),
         "Integer", 1, True),
        (lambda p: p.register_sysvar_asg(bool, name="$X"), "SETASG 1 2 $X 1", (0, 2), "Bool", 1, True),
        (lambda p: p.register_sysvar_asg(float, name="$X"), "SETASG 1 2 $X 0", (0, 2), "Real", 1, True),
        (lambda p: p.register_sysvar_asg(str, name="$N", range=(0, 4)), "SETASG 1 4 $N@0.4 1", (0, 4), "String", 1,
         True),
        (lambda p: p.register_sysvar_asg_array(PositionData, 3, name="$P"), "SETASG 1 150 $P 0", (0, 50), "Position",
         3, True),
        (lambda p: p.register_asg(str, index=2, range=(1, 10)), "SETASG 1 10 SR[2]@1.10 1", (1, 10), "String", 1,
         True),
        (lambda p: p.register_asg_array(float, 0, index=1), "SETASG 1 0 R[1] 0", (0, 2), "Real", 0, True),
    ],
)
def test_kinds_name_size_and_flags(probe, call, command, slice_range, tag, count, writable):
    i = info(call(probe))
    assert probe.commands == [command]
    address, size, name, multiply = command.split()[1:]
    assert i["entry"] == entry(address, size, name, slice_range, multiply, tag)
    assert (i["count"], i["writable"]) == (count, writable)


@pytest.mark.parametrize(
    "signal, writable",
    [
        (hmi.BoolIoSignal.DigitalInput, False),
        (hmi.BoolIoSignal.RobotInput, False),
        (hmi.BoolIoSignal.UopInput, False),
        (hmi.BoolIoSignal.SopInput, False),
        (hmi.BoolIoSignal.WeldInput, False),
        (hmi.BoolIoSignal.WireStickInput, False),
        (hmi.BoolIoSignal.DigitalOutput, True),
        (hmi.IntIoSignal.GroupInput, False),
        (hmi.IntIoSignal.AnalogInput, False),
        (hmi.IntIoSignal.AnalogOutput, True),
    ],
)
def test_field_inputs_are_read_only_unless_simulated(probe, signal, writable):
    assert info(probe.register_asg(signal, index=1, simulation=False))["writable"] is writable
    assert info(probe.register_asg(signal, index=1, simulation=True))["writable"] is True


@pytest.mark.parametrize("name, writable", [("DI[1]", False), ("di[12]", False), ("WSI[3]", False), ("GI[2]", False),
                                            ("DI[S1]", True), ("DO[1]", True), ("$DI[1]", True), ("DI[]", True)])
def test_system_variable_naming_a_field_input_is_read_only(probe, name, writable):
    assert info(probe.register_sysvar_asg(bool, name=name))["writable"] is writable


def test_remembered_name_sends_nothing_and_shares_the_entry(probe):
    a = probe.register_asg(float, index=5)
    b = probe.register_asg(float, index=5, timeout_secs=0)
    assert probe.commands == ["SETASG 1 2 R[5] 0"]
    assert a is not b and info(a)["entry_id"] == info(b)["entry_id"]
    probe.mode = "refuse"  # no traffic needed: works while not connected
    assert info(probe.register_asg(float, index=5))["entry_id"] == info(a)["entry_id"]


@pytest.mark.parametrize(
    "first, again",
    [
        (lambda p: p.register_asg(float, index=5), lambda p: p.register_sysvar_asg(int, name="R[5]")),
        (lambda p: p.register_asg(float, index=5), lambda p: p.register_asg_array(float, 3, index=5)),
        (lambda p: p.register_asg_array(float, 3, index=5), lambda p: p.register_asg(float, index=5)),
        (lambda p: p.register_sysvar_asg(bool, name="$A"), lambda p: p.register_sysvar_asg(str, name="$A")),
    ],
)
def test_remembered_name_with_another_type_or_count_is_refused(probe, first, again):
    first(probe)
    with pytest.raises(ValueError, match="^ASG variable is already registered with another value type or count$"):
        again(probe)
    assert len(probe.commands) == 1 and probe.size == 1


def test_same_kind_name_and_count_again_is_shared(probe):
    a = probe.register_asg_array(float, 3, index=5)
    b = probe.register_asg_array(float, 3, index=5)
    assert info(a)["entry_id"] == info(b)["entry_id"] and len(probe.commands) == 1
    # A current position holds one value whatever is asked.
    c = probe.register_asg(PositionData, True, frame=1)
    assert info(c)["entry_id"] == info(probe.register_asg(PositionData, True, frame=1))["entry_id"]


def test_unacknowledged_registration_keeps_its_registers(probe):
    probe.mode = "timeout"
    with pytest.raises(TimeoutError, match="^Timeout$"):
        probe.register_asg(float, index=1, timeout_secs=0)
    assert probe.size == 0
    probe.mode = "ack"
    probe.register_asg(float, index=2)
    probe.register_asg(float, index=1)  # not remembered: registered anew
    assert probe.commands == ["SETASG 1 2 R[1] 0", "SETASG 3 2 R[2] 0", "SETASG 5 2 R[1] 0"]


def test_refused_command_reserves_nothing(probe):
    probe.mode = "refuse"
    with pytest.raises(ConnectionError):
        probe.register_asg(float, index=1)
    probe.mode = "ack"
    probe.register_asg(float, index=2)
    assert probe.commands == ["SETASG 1 2 R[2] 0"]


def test_cleared_registry_starts_again_at_register_one(probe):
    probe.register_asg(str, index=1)
    probe.clear()
    probe.register_asg(str, index=1)
    assert probe.commands == ["SETASG 1 40 SR[1] 1", "SETASG 1 40 SR[1] 1"]


def test_registers_beyond_65535_are_refused(probe):
    with pytest.raises(ValueError, match="^ASG registration does not fit in registers 1 to 65535$"):
        probe.register_asg_array(float, 40000, index=1)
    with pytest.raises(ValueError, match="does not fit"):
        probe.register_asg_array(float, 2**63, index=1)
    probe.register_sysvar_asg_array(str, 1638, name="$S")  # registers 1 to 65520
    with pytest.raises(ValueError, match="does not fit"):
        probe.register_asg_array(float, 8, index=1)  # would end at 65536
    probe.register_asg_array(float, 7, index=1)  # ends at 65534
    with pytest.raises(ValueError, match="does not fit"):
        probe.register_asg(float, index=2)  # 65535 and 65536
    probe.register_sysvar_asg(int, name="$T", range=(0, 1))  # 65535 itself
    assert probe.commands == ["SETASG 1 65520 $S 1", "SETASG 65521 14 R[1] 0", "SETASG 65535 1 $T@0.1 0"]


def test_size_zero_registration_then_the_next_one_at_the_same_address(probe):
    probe.register_asg_array(float, 0, index=1)
    probe.register_asg(float, index=2)
    assert probe.commands == ["SETASG 1 0 R[1] 0", "SETASG 1 2 R[2] 0"]


@pytest.mark.parametrize("name", ["", "A B", "$A\r", "$A\rCLRASG", "R[1]@0.4", "é", "\x7f", "\t", "A\x00"])
def test_system_variable_names_are_printable_ascii_without_range_marks(probe, name):
    with pytest.raises(ValueError, match="^Invalid system variable name$"):
        probe.register_sysvar_asg(int, name=name)
    assert probe.commands == []


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.register_asg(PositionData, False, index=1, range=(2, 10)),
        lambda p: p.register_asg(PositionData, True, frame=0, range=(4, 2)),
        lambda p: p.register_asg(AlarmData, source=hmi.AlarmSource.Active, line=1, range=(2, 2)),
        lambda p: p.register_sysvar_asg(PositionData, name="$P", range=(3, 1)),
    ],
)
def test_position_and_alarm_slices_from_byte_two_are_refused(probe, call):
    with pytest.raises(ValueError, match="^A range for a position or alarm variable must start at 0 or 1$"):
        call(probe)
    assert probe.commands == []


def test_other_slices_from_byte_two_are_accepted(probe):
    probe.register_asg(ProgramStatus, task=1, kind=hmi.ProgramStatusKind.Default, range=(16, 2))
    probe.register_asg(PositionData, False, index=1, range=(1, 10))
    probe.register_sysvar_asg(int, name="$I", range=(2, 1))
    assert probe.commands == ["SETASG 1 2 PRG[1]@16.2 1", "SETASG 3 10 PR[1]@1.10 0", "SETASG 13 1 $I@2.1 0"]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda p: p.register_asg(float), KeyError, "Missing required keyword argument 'index'"),
        (lambda p: p.register_asg(float, index=None), TypeError, None),
        (lambda p: p.register_asg(float, index=70000), OverflowError, "out of range integral type conversion attempted"),
        (lambda p: p.register_asg(float, index=1.0), TypeError, None),
        (lambda p: p.register_asg(PositionData, True, frame=128), OverflowError, None),
        (lambda p: p.register_asg(PositionData, True, index=1), KeyError, "Missing required keyword argument 'frame'"),
        (lambda p: p.register_asg(PositionData, False, index=1, group=256), OverflowError, None),
        (lambda p: p.register_asg(AlarmData, line=1), KeyError, "Missing required keyword argument 'source'"),
        (lambda p: p.register_asg(AlarmData, source=hmi.IntIoSignal.GroupInput, line=1), TypeError,
         "'IntIoSignal' object is not an instance of 'AlarmSource'"),
        (lambda p: p.register_asg(AlarmData, source=None, line=1), TypeError, "'None' is not an instance of 'AlarmSource'"),
        (lambda p: p.register_asg(ProgramStatus, task=1, kind=1), TypeError,
         "'int' object is not an instance of 'ProgramStatusKind'"),
        (lambda p: p.register_asg(hmi.BoolIoSignal.DigitalOutput, index=1, simulation=1), TypeError, None),
        (lambda p: p.register_asg(hmi.BoolIoSignal.DigitalOutput, index=1), KeyError,
         "Missing required keyword argument 'simulation'"),
        (lambda p: p.register_asg(int, index=1), TypeError, "Unsupported ASG type for register_asg"),
        (lambda p: p.register_asg_array(int, 2, index=1), TypeError, "Unsupported ASG type for register_asg"),
        (lambda p: p.register_asg(hmi.BoolIoSignal, index=1, simulation=False), TypeError,
         "Unsupported ASG type for register_asg"),
        (lambda p: p.register_asg(PositionData), TypeError,
         "Second positional argument must be a boolean indicating whether to use current position"),
        (lambda p: p.register_asg(PositionData, 1, index=1), TypeError,
         "Second positional argument must be a boolean indicating whether to use current position"),
        (lambda p: p.register_asg(float, True, index=1), TypeError,
         "Two positional arguments are only supported for PositionData type"),
        (lambda p: p.register_asg(), TypeError, "register_asg(PositionData) expects atleast one positional type argument"),
        (lambda p: p.register_asg(float, 1, 2), TypeError, "register_asg() expects at most two positional arguments"),
        (lambda p: p.register_asg_array(float, index=1), TypeError,
         "register_asg_array() expects exactly two positional arguments"),
        (lambda p: p.register_asg_array(float, -1), OverflowError, None),
        (lambda p: p.register_asg_array(float, "2", index=1), TypeError, None),
        (lambda p: p.register_asg(float, index=1, range=[0, 2]), TypeError, "'list' object is not an instance of 'tuple'"),
        (lambda p: p.register_asg(float, index=1, range=(0, 2, 4)), ValueError, None),
        (lambda p: p.register_asg(float, index=1, range=(0, -1)), OverflowError, None),
        (lambda p: p.register_sysvar_asg(list), KeyError, "Missing required keyword argument 'name'"),
        (lambda p: p.register_sysvar_asg(list, name="$A"), TypeError,
         "Unsupported system variable type for register_sysvar_asg"),
        (lambda p: p.register_sysvar_asg_array(list, 2, name="$A"), TypeError,
         "Unsupported system variable type for register_sysvar_asg_array"),
        (lambda p: p.register_sysvar_asg(int, name=b"$A"), TypeError, "'bytes' object is not an instance of 'str'"),
        (lambda p: p.register_sysvar_asg(int, int, name="$A"), TypeError,
         "register_sysvar_asg() expects exactly one positional type argument"),
        (lambda p: p.register_sysvar_asg_array(int, name="$A"), TypeError,
         "register_sysvar_asg_array() expects exactly two positional arguments"),
        (lambda p: p.register_asg(float, index=1, timeout_secs="1"), TypeError, None),
        (lambda p: p.register_asg(float, index=1, timeout_secs=-1), ValueError, None),
        (lambda p: p.register_asg(float, index=1, timeout_secs=float("nan")), ValueError, None),
        (lambda p: p.register_asg(float, index=1, timeout_secs=float("inf")), ValueError, None),
        (lambda p: p.register_asg(float, index=1, timeout_secs=2.0**64), ValueError, None),
    ],
)
def test_argument_refusals_send_nothing(probe, call, error, text):
    with pytest.raises(error) as e:
        call(probe)
    if text is not None:
        assert e.value.args[0] == text
    assert probe.commands == [] and probe.size == 0


def test_keys_a_kind_does_not_read_are_ignored(probe):
    probe.register_asg(float, index=1, group=3, frame=2, colour=1, range=None, timeout_secs=None)
    probe.register_asg(float, index=2, timeout_secs=-0.0)
    assert probe.commands == ["SETASG 1 2 R[1] 0", "SETASG 3 2 R[2] 0"]


def test_keyword_conversion_errors_name_the_key(probe):
    with pytest.raises(OverflowError) as e:
        probe.register_asg(float, index=70000)
    assert "while processing 'index'" in e.value.__notes__


def test_registration_log_events(py_subprocess):
    code = textwrap.dedent("""
        from velmora._velmora_core import _internal as I
        I.AsgRegistrationProbe().register_asg_array(float, 5, index=1)
    """)
    r = py_subprocess(code, {"VELMORA_LOG": "trace", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    lines = [re.sub(r"^\S+ +\S+ ", "", ln) for ln in r.stderr.splitlines()]
    assert [ln for ln in lines if "ASG" in ln] == [
        "velmora::hmi::py: Making ASG interface entry=AsgEntry { address: 0, size: 2, var_name: R[1], "
        "var_slice_range: (0, 2), multiply: 0, tag: Real }",
        "velmora::hmi: Sending ASG command command=SETASG 1 10 R[1] 0",
    ]


def test_interface_class_is_closed():
    with pytest.raises(TypeError):
        hmi.AsgInterface()
    with pytest.raises(TypeError):
        type("Sub", (hmi.AsgInterface,), {})
