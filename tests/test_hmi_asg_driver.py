"""ASG variables end to end: registration through SETASG on the Command port of a fake controller
that maps registers onto its variable images, typed reads and writes through AsgInterface, and
the safety refusals."""

import struct
import threading
import time

import pytest

from fake_hmi import (  # noqa: F401  (fixtures)
    CONNECT_TIMEOUT, COMMAND_SEGMENT, WORD_SEGMENTS, FakeHmiAsg, fake_hmi, hmi_connect, never_setasg, refusal)
from fake_util import logged
from velmora import _velmora_core as core
from velmora import hmi

_internal = core._internal

WAIT = 5.0
REGISTER = WORD_SEGMENTS[0]


@pytest.fixture
def connect(fake_hmi, hmi_connect):
    """connect() -> (driver, fake): a driver connected to its own FakeHmiAsg."""
    return lambda: hmi_connect(fake_hmi(cls=FakeHmiAsg))


def frames_after(fake, n):
    """The frames that arrived after the first n, once the count is stable."""
    return fake.wait_frames(n)[n:]


def position_bytes(x=1.5):
    return struct.pack("<9f4H3hBB9fBBhh3H", x, -2.0, 3.25, 90.0, 0.0, -45.0, 0.0, 0.0, 0.0, 1, 0, 1, 1, -1, 0, 1, 0,
                       1, 10.0, 20.0, 30.0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 4, 0, 0, 0)


def alarm_bytes(severity=38):
    return struct.pack("<5h6h80s80s18s", 11, 22, 33, 1, severity, 2024, 5, 17, 9, 3, 0, b"SRVO-001 E-stop", b"",
                       b"STOP.G")


def program_bytes(name=b"MAIN", line=12, state=2):
    return struct.pack("<16shH16s", name, line, state, b"")


# --- registration --------------------------------------------------------------------------------


def test_registration_commands_as_the_fake_receives_them(connect):
    driver, fake = connect()
    r = driver.register_asg(float, index=5, timeout_secs=WAIT)
    driver.register_asg(str, index=2, timeout_secs=WAIT)
    driver.register_asg(hmi.PositionData, False, index=7, group=2, timeout_secs=WAIT)
    assert type(r) is hmi.AsgInterface
    assert fake.commands == ["CLRASG", "SETASG 1 2 R[5] 0", "SETASG 3 40 SR[2] 1", "SETASG 43 50 PR[G2:7] 0"]
    first = fake.data_frames()[0]
    assert (first.segment, first.index, first.size) == (COMMAND_SEGMENT, 0, len("SETASG 1 2 R[5] 0"))
    assert first.payload == b"SETASG 1 2 R[5] 0"
    # A remembered name sends nothing.
    n = len(fake.frames)
    driver.register_asg(float, index=5, timeout_secs=WAIT)
    assert len(fake.frames) == n


def test_unacknowledged_registration_times_out_and_keeps_its_registers(connect):
    driver, fake = connect()
    fake.responder = lambda f: [] if f.segment == COMMAND_SEGMENT else None
    with pytest.raises(TimeoutError, match="^Timeout$"):
        driver.register_asg(float, index=1, timeout_secs=0.05)
    fake.responder = None
    driver.register_asg(float, index=2, timeout_secs=WAIT)
    sent = [f.payload for f in fake.data_frames() if f.segment == COMMAND_SEGMENT]
    assert sent == [b"SETASG 1 2 R[1] 0", b"SETASG 3 2 R[2] 0"]
    assert fake.commands == ["CLRASG", "SETASG 3 2 R[2] 0"]  # the controller never saw the first one


def test_registration_needs_a_connection_only_for_new_names(connect):
    driver, fake = connect()
    driver.register_asg(float, index=5, timeout_secs=WAIT)
    driver.disconnect()
    assert driver.register_asg(float, index=5, timeout_secs=WAIT) is not None
    with pytest.raises(Exception):
        driver.register_asg(float, index=6, timeout_secs=WAIT)
    assert fake.commands == ["CLRASG", "SETASG 1 2 R[5] 0"]


def test_invalid_system_variable_name_sends_nothing(connect):
    driver, fake = connect()
    with pytest.raises(ValueError, match="^Invalid system variable name$"):
        driver.register_sysvar_asg(int, name="$A\rCLRASG", timeout_secs=WAIT)
    assert fake.commands == ["CLRASG"]


# --- reads and writes ------------------------------------------------------------------------------


def test_real_register_read_and_write(connect):
    driver, fake = connect()
    r = driver.register_asg(float, index=5, timeout_secs=WAIT)
    fake.set_variable("R[5]", struct.pack("<f", 1.5))
    n = len(fake.frames)
    assert r.read(driver).wait_timeout(WAIT) == 1.5
    read = frames_after(fake, n)[0]
    assert (read.segment, read.index, read.size) == (REGISTER, 0, 2)
    assert r.write(driver, 0.1).wait_timeout(WAIT) is None
    write = fake.data_frames()[-1]
    assert (write.segment, write.index, write.size) == (REGISTER, 0, 2)
    assert write.payload[:4] == struct.pack("<f", 0.1)
    assert fake.variable("R[5]") == struct.pack("<f", 0.1)
    assert r.read(driver=driver).wait_timeout(WAIT) == 0.10000000149011612


def test_real_array_reads_as_a_list(connect):
    driver, fake = connect()
    r = driver.register_asg_array(float, 3, index=1, timeout_secs=WAIT)
    fake.set_variable("R[1]", struct.pack("<3f", 1.0, 2.0, -3.5))
    assert r.read(driver).wait_timeout(WAIT) == [1.0, 2.0, -3.5]
    # A write changes only the first element.
    r.write(driver, 9).wait_timeout(WAIT)
    assert r.read(driver).wait_timeout(WAIT) == [9.0, 2.0, -3.5]


def test_string_register_write_sends_forty_registers(connect):
    driver, fake = connect()
    s = driver.register_asg(str, index=2, timeout_secs=WAIT)
    s.write(driver, "abc").wait_timeout(WAIT)
    write = fake.data_frames()[-1]
    assert (write.index, write.size) == (0, 40)
    words = struct.unpack("<40h", write.payload[:80])
    assert words[:3] == (ord("a") | ord("b") << 8, ord("c"), 0) and set(words[2:]) == {0}
    assert s.read(driver).wait_timeout(WAIT) == "abc"
    s.write(driver, "é" * 50).wait_timeout(WAIT)
    assert s.read(driver).wait_timeout(WAIT) == "é" * 40


def test_position_register_round_trip(connect):
    driver, fake = connect()
    p = driver.register_asg(hmi.PositionData, False, index=1, timeout_secs=WAIT)
    fake.set_variable("PR[1]", position_bytes())
    pos = p.read(driver).wait_timeout(WAIT)
    assert (pos.cartesian.x, pos.frame.uf, pos.cartesian.flip) == (1.5, 3, hmi.FlipState.Flipped)
    c = pos.cartesian
    c.x = 250.0
    pos.cartesian = c
    p.write(driver, pos).wait_timeout(WAIT)
    assert fake.variable("PR[1]") == position_bytes(x=250.0)
    # A part is a view of its position: changed in place, it is written with it.
    pos.cartesian.x += 10.0
    p.write(driver, pos).wait_timeout(WAIT)
    assert fake.variable("PR[1]") == position_bytes(x=260.0)


def test_read_only_kinds_refuse_writes_and_send_nothing(connect):
    driver, fake = connect()
    cur = driver.register_asg(hmi.PositionData, True, frame=0, timeout_secs=WAIT)
    alarm = driver.register_asg(hmi.AlarmData, source=hmi.AlarmSource.History, line=1, timeout_secs=WAIT)
    prog = driver.register_asg(hmi.ProgramStatus, task=1, kind=hmi.ProgramStatusKind.Default, timeout_secs=WAIT)
    fake.set_variable("POS[0]", position_bytes(x=7.0))
    fake.set_variable("ALM[E1]", alarm_bytes())
    fake.set_variable("PRG[1]", program_bytes())
    assert cur.read(driver).wait_timeout(WAIT).cartesian.x == 7.0
    a = alarm.read(driver).wait_timeout(WAIT)
    assert (a.severity, a.msg, a.time.year) == (hmi.AlarmSeverity.StopGlobal, "SRVO-001 E-stop", 2024)
    s = prog.read(driver).wait_timeout(WAIT)
    assert (s.name, s.line_number, s.state) == ("MAIN", 12, hmi.ProgramState.Running)
    n = len(fake.frames)
    for iface, value in ((cur, None), (alarm, a), (prog, 5)):
        with pytest.raises(PermissionError, match="^This ASG variable is read-only$"):
            iface.write(driver, value)
    assert len(fake.frames) == n


def test_io_signals(connect):
    driver, fake = connect()
    do = driver.register_asg(hmi.BoolIoSignal.DigitalOutput, index=1, simulation=False, timeout_secs=WAIT)
    di = driver.register_asg(hmi.BoolIoSignal.DigitalInput, index=1, simulation=False, timeout_secs=WAIT)
    sim = driver.register_asg(hmi.BoolIoSignal.DigitalInput, index=2, simulation=True, timeout_secs=WAIT)
    gi = driver.register_asg(hmi.IntIoSignal.GroupInput, index=1, simulation=False, timeout_secs=WAIT)
    assert fake.commands[1:] == ["SETASG 1 2 DO[1] 1", "SETASG 3 2 DI[1] 1", "SETASG 5 2 DI[S2] 1",
                                 "SETASG 7 2 GI[1] 1"]
    do.write(driver, True).wait_timeout(WAIT)
    assert struct.unpack("<2h", fake.data_frames()[-1].payload[:4]) == (1, 0)
    assert do.read(driver).wait_timeout(WAIT) is True
    with pytest.raises(TypeError):
        do.write(driver, 1)
    n = len(fake.frames)
    with pytest.raises(PermissionError, match="^Port is not writable$"):
        di.write(driver, True)
    assert len(fake.frames) == n
    as_sysvar = driver.register_sysvar_asg(bool, name="DI[1]", timeout_secs=WAIT)
    with pytest.raises(PermissionError, match="^Port is not writable$"):
        as_sysvar.write(driver, True)
    assert len(fake.frames) == n
    fake.set_variable("DI[1]", struct.pack("<i", 0x10000))
    assert di.read(driver).wait_timeout(WAIT) is True
    sim.write(driver, True).wait_timeout(WAIT)
    assert fake.variable("DI[S2]") == struct.pack("<i", 1)
    fake.set_variable("GI[1]", struct.pack("<hH", -5, 1))
    assert gi.read(driver).wait_timeout(WAIT) == -5


def test_system_variables(connect):
    driver, fake = connect()
    i = driver.register_sysvar_asg(int, name="$MCR.$GENOVERRIDE", timeout_secs=WAIT)
    b = driver.register_sysvar_asg(bool, name="$B", timeout_secs=WAIT)
    s = driver.register_sysvar_asg_array(str, 2, name="$S", timeout_secs=WAIT)
    i.write(driver, -2).wait_timeout(WAIT)
    assert fake.variable("$MCR.$GENOVERRIDE") == b"\xfe\xff\xff\xff"
    assert i.read(driver).wait_timeout(WAIT) == -2
    b.write(driver, False).wait_timeout(WAIT)
    assert b.read(driver).wait_timeout(WAIT) is False
    fake.set_variable("$S", b"one".ljust(80, b"\0") + b"two")
    assert s.read(driver).wait_timeout(WAIT) == ["one", "two"]
    with pytest.raises(OverflowError):
        i.write(driver, 2**31)


def test_unsupported_counts_fail_after_the_read_is_queued(connect):
    driver, fake = connect()
    zero = driver.register_asg_array(float, 0, index=1, timeout_secs=WAIT)
    n = len(fake.frames)
    with pytest.raises(ValueError, match="^Unsupported array size for Asg array caster$"):
        zero.read(driver)
    assert len(fake.wait_frames(n + 1)) == n + 1
    big = driver.register_asg_array(float, 101, index=2, timeout_secs=WAIT)
    with pytest.raises(ValueError, match="^Unsupported array size for Asg array caster$"):
        big.read(driver)
    hundred = driver.register_asg_array(float, 100, index=3, timeout_secs=WAIT)
    assert hundred.read(driver).wait_timeout(WAIT) == [0.0] * 100


def test_write_larger_than_the_variable_is_refused(connect):
    driver, fake = connect()
    s = driver.register_asg(str, index=2, range=(1, 10), timeout_secs=WAIT)
    n = len(fake.frames)
    with pytest.raises(ValueError, match="^Value needs 40 registers but the ASG variable has 10$"):
        s.write(driver, "abc")
    assert len(fake.frames) == n


# --- the driver and connection an interface belongs to ----------------------------------------------


def test_interface_refuses_another_driver(connect):
    driver, fake = connect()
    other, other_fake = connect()
    r = driver.register_asg(float, index=5, timeout_secs=WAIT)
    n = len(other_fake.frames)
    for call in (lambda: r.read(other), lambda: r.write(other, 1.0)):
        with pytest.raises(RuntimeError, match="^ASG variable is not registered on this driver's connection$"):
            call()
    assert len(other_fake.frames) == n
    with pytest.raises(TypeError):
        r.read(fake)


def setasg_frames(fake):
    """The Command-port frames that carried a SETASG, as the fake received them."""
    return [f for f in fake.frames if f.segment == COMMAND_SEGMENT and f.payload.startswith(b"SETASG")]


def until_disconnected(driver):
    deadline = time.monotonic() + WAIT
    while driver.is_connected() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not driver.is_connected()


@pytest.mark.parametrize("lose", ["disconnect", "connection lost"])
def test_a_new_connection_assigns_every_variable_again_and_the_same_objects_read_it(connect, lose):
    driver, fake = connect()
    number = driver.register_asg(float, index=5, timeout_secs=WAIT)
    text = driver.register_asg(str, index=1, timeout_secs=WAIT)
    here = driver.register_asg(hmi.PositionData, True, frame=0, timeout_secs=WAIT)
    first = [f.raw for f in setasg_frames(fake)]
    fake.set_variable("R[5]", struct.pack("<f", 2.5))
    fake.set_variable("SR[1]", b"PART-7")
    fake.set_variable("POS[0]", position_bytes(x=4.5))
    if lose == "disconnect":
        driver.disconnect()
    else:
        fake.close_client()
        until_disconnected(driver)
        driver.disconnect()  # quiet after a lost connection
    driver.connect(CONNECT_TIMEOUT)
    # The same frames again, byte for byte (sequence numbers included: they are the first
    # requests after the handshake, as they were), in the order they were first registered.
    assert [f.raw for f in setasg_frames(fake)] == first + first
    assert fake.commands[4:] == ["CLRASG", "SETASG 1 2 R[5] 0", "SETASG 3 40 SR[1] 1", "SETASG 43 50 POS[0] 0"]
    assert number.read(driver).wait_timeout(WAIT) == 2.5
    assert text.read(driver).wait_timeout(WAIT) == "PART-7"
    assert here.read(driver).wait_timeout(WAIT).cartesian.x == 4.5
    number.write(driver, -1.0).wait_timeout(WAIT)
    assert fake.variable("R[5]") == struct.pack("<f", -1.0)
    # Registering a held name again gives the same assignment, and sends nothing.
    n = len(fake.frames)
    again = driver.register_asg(float, index=5, timeout_secs=WAIT)
    assert _internal.asg_interface_info(again)["entry_id"] == _internal.asg_interface_info(number)["entry_id"]
    assert len(fake.frames) == n


def test_only_variables_an_interface_still_holds_are_assigned_again(connect):
    driver, fake = connect()
    kept = driver.register_asg(float, index=1, timeout_secs=WAIT)
    dropped = driver.register_asg(str, index=1, timeout_secs=WAIT)
    last = driver.register_asg(float, index=2, timeout_secs=WAIT)
    del dropped
    driver.disconnect()
    driver.connect(CONNECT_TIMEOUT)
    assert fake.commands[5:] == ["SETASG 1 2 R[1] 0", "SETASG 43 2 R[2] 0"]
    # The variable no interface held is assigned anew when registered again, after the others.
    n = len(fake.commands)
    driver.register_asg(str, index=1, timeout_secs=WAIT)
    assert fake.commands[n:] == ["SETASG 45 40 SR[1] 1"]
    assert kept.read(driver).wait_timeout(WAIT) == 0.0 and last.read(driver).wait_timeout(WAIT) == 0.0


def test_a_refused_reassignment_drops_that_variable_only(connect, capfd):
    driver, fake = connect()
    kept = driver.register_asg(float, index=1, timeout_secs=WAIT)
    refused = driver.register_asg(float, index=2, timeout_secs=WAIT)
    fake.set_variable("R[1]", struct.pack("<f", 7.0))
    driver.disconnect()
    fake.responder = lambda f: ([refusal(f.seq, bytes(12) + b"\x7c\x21")]
                                if f.segment == COMMAND_SEGMENT and f.payload.startswith(b"SETASG 3 ") else None)
    driver.connect(CONNECT_TIMEOUT)  # the connection stands
    assert driver.is_connected() and kept.read(driver).wait_timeout(WAIT) == 7.0
    n = len(fake.frames)
    for call in (lambda: refused.read(driver), lambda: refused.write(driver, 1.0)):
        with pytest.raises(hmi.CommandError) as e:
            call()
        assert str(e.value) == ("HMI: ASG variable R[2] was refused when connect() assigned it again: Controller "
                                "refused the request: status 00 00 00 00 00 00 00 00 00 00 00 00 7c 21")
    assert len(fake.frames) == n
    assert "WARN velmora::hmi: HMI ASG variable refused on the new connection var_name=R[2] error=Controller " \
           "refused the request: status 00 00 00 00 00 00 00 00 00 00 00 00 7c 21" in logged(capfd)
    # Registered again, it gets a new assignment of its own.
    fake.responder = None
    again = driver.register_asg(float, index=2, timeout_secs=WAIT)
    assert fake.commands[-1] == "SETASG 5 2 R[2] 0"
    assert again.read(driver).wait_timeout(WAIT) == 0.0


def test_a_reconnect_whose_reassignment_goes_unanswered_fails_and_the_next_restores(connect):
    driver, fake = connect()
    old = driver.register_asg(float, index=5, timeout_secs=WAIT)
    fake.set_variable("R[5]", struct.pack("<f", 2.5))
    driver.disconnect()
    fake.responder = never_setasg
    with pytest.raises(hmi.NetworkError.TimeoutError, match="^Timeout$"):
        driver.connect(0.5)
    assert not driver.is_connected()
    n = len(fake.frames)
    with pytest.raises(hmi.NetworkError, match="^HMI: Not connected$"):
        old.read(driver)
    assert len(fake.frames) == n
    fake.responder = None
    driver.connect(CONNECT_TIMEOUT)
    assert fake.commands[-2:] == ["CLRASG", "SETASG 1 2 R[5] 0"]
    assert old.read(driver).wait_timeout(WAIT) == 2.5


def test_reconnect_whose_handshake_fails_reads_nothing_until_a_connect_restores(connect):
    driver, fake = connect()
    old = driver.register_asg(float, index=5, timeout_secs=WAIT)
    fake.set_variable("R[5]", struct.pack("<f", 2.5))
    assert old.read(driver).wait_timeout(WAIT) == 2.5

    def lose_clrasg_ack(f):
        if f.segment == COMMAND_SEGMENT and f.payload[:6] == b"CLRASG" and fake.connections == 2:
            fake.auto_reply(f)  # the controller clears its assignments, its acknowledgement is lost
            return []
        return None

    fake.responder = lose_clrasg_ack
    fake.close_client()
    until_disconnected(driver)
    sent = len(fake.frames)
    with pytest.raises(TimeoutError):
        driver.connect(2.0)
    fake.wait_frames(sent + 3)  # the handshake's CLRASG reached the fake (its acknowledgement was lost)
    assert fake.commands[-1] == "CLRASG" and fake.assignments == {}
    n = len(fake.frames)
    # The runner of the new connection still runs, but the old mapping is gone on the controller:
    # the old interface must not read the now unmapped registers.
    for call in (lambda: old.read(driver), lambda: old.write(driver, 1.0)):
        with pytest.raises(hmi.NetworkError, match="^HMI: Not connected$"):
            call()
    assert len(fake.frames) == n
    fake.responder = None
    driver.connect(CONNECT_TIMEOUT)
    assert fake.commands[-2:] == ["CLRASG", "SETASG 1 2 R[5] 0"]
    assert old.read(driver).wait_timeout(WAIT) == 2.5


def test_malformed_reply_raises_at_the_handle(connect):
    driver, fake = connect()
    p = driver.register_asg(hmi.ProgramStatus, task=1, kind=hmi.ProgramStatusKind.Default, timeout_secs=WAIT)
    fake.set_variable("PRG[1]", program_bytes(state=3))
    h = p.read(driver)
    with pytest.raises(Exception, match="^HMI: Malformed Response$"):
        h.wait_timeout(WAIT)


def test_registration_holds_the_driver_while_it_waits(connect):
    driver, fake = connect()
    fake.delay = 1.0  # the acknowledgement comes late: the registration is still waiting below
    errors = []

    def register():
        try:
            driver.register_asg(float, index=1, timeout_secs=WAIT)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    t = threading.Thread(target=register)
    t.start()
    assert fake.wait_frames(4, timeout=WAIT)[3].segment == COMMAND_SEGMENT
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        driver.read(hmi.Register, 1)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        driver.register_asg(float, index=2, timeout_secs=WAIT)
    t.join(timeout=WAIT)
    assert not t.is_alive() and errors == []
    assert fake.commands == ["CLRASG", "SETASG 1 2 R[1] 0"]
