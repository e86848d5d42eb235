"""Programs that share one controller's assignment table: connect(clear_assignments=...) on the
wire, a driver's placement of its assignments (first_asg_register, first_asg_entry) and its
limits, and two drivers on one simulator, where a CLRASG from either blanks the other's variables
and a connect that leaves the table alone does not."""

import pytest

from fake_hmi import (  # noqa: F401  (fixtures)
    CONNECT_TIMEOUT, COMMAND_SEGMENT, INIT, MAGIC, READ, REQ_T, WORD_SEGMENTS, WRITE, FakeHmiAsg, fake_hmi,
    never_setasg)
from fake_util import sim_address
from velmora import _velmora_core as core
from velmora import hmi
from velmora.sim import Simulator

_internal = core._internal

WAIT = 5.0
REGISTER = WORD_SEGMENTS[0]


@pytest.fixture
def drivers():
    """drivers(address, connect=True, clear_assignments=True, **placement) -> an HmiDriver, connected
    unless told not to; every driver made is disconnected after the test."""
    made = []

    def make(address, connect=True, clear_assignments=True, **placement):
        d = hmi.HmiDriver(address, **placement)
        made.append(d)
        if connect:
            d.connect(CONNECT_TIMEOUT, clear_assignments=clear_assignments)
        return d

    yield make
    for d in made:
        try:
            d.disconnect()
        except Exception:
            pass


@pytest.fixture
def sim():
    """A started simulator on a fresh address, stopped after the test."""
    for _ in range(20):
        s = Simulator(sim_address())
        try:
            s.start()
        except OSError:
            continue
        yield s
        s.stop()
        return
    raise RuntimeError("no free loopback address for a simulator")


def commands(fake):
    return [f.payload.decode() for f in fake.frames if f.segment == COMMAND_SEGMENT]


# --- connect(clear_assignments=...) on the wire ----------------------------------------------------


@pytest.mark.parametrize("clear, sends_clrasg", [(None, True), (True, True), (False, False)])
def test_connect_sends_clrasg_only_when_told_to(fake_hmi, drivers, clear, sends_clrasg):
    """The handshake's frames, then a register read: with CLRASG (the default) the read takes
    sequence number 3, without it 2, and the INIT and second frame are the same bytes either way."""
    fake = fake_hmi()
    driver = drivers(fake.address, connect=False)
    if clear is None:
        driver.connect(CONNECT_TIMEOUT)
    else:
        driver.connect(CONNECT_TIMEOUT, clear_assignments=clear)
    driver.read(hmi.Register, 1).wait_timeout(WAIT)
    frames = fake.wait_frames(4 if sends_clrasg else 3)
    assert [(f.msg_type, f.service) for f in frames[:2]] == [(INIT, None), (REQ_T, MAGIC)]
    assert frames[0].raw == bytes(56)
    rest = frames[2:]
    if sends_clrasg:
        clear_frame, rest = rest[0], rest[1:]
        assert (clear_frame.seq, clear_frame.service, clear_frame.segment, clear_frame.index, clear_frame.size,
                clear_frame.payload) == (2, WRITE, COMMAND_SEGMENT, 0, 6, b"CLRASG")
    assert [(f.seq, f.service, f.segment, f.index, f.size) for f in rest] == [
        (3 if sends_clrasg else 2, READ, REGISTER, 0, 1)]
    assert fake.commands == (["CLRASG"] if sends_clrasg else [])


def test_a_reconnect_without_clrasg_assigns_its_held_variables_again(fake_hmi, drivers):
    fake = fake_hmi(cls=FakeHmiAsg)
    driver = drivers(fake.address, first_asg_register=500)
    number = driver.register_asg(float, index=5, timeout_secs=WAIT)
    fake.set_variable("R[5]", bytes.fromhex("00002040"))  # 2.5
    driver.disconnect()
    driver.connect(CONNECT_TIMEOUT, clear_assignments=False)
    assert fake.commands == ["CLRASG", "SETASG 500 2 R[5] 0", "SETASG 500 2 R[5] 0"]
    assert number.read(driver).wait_timeout(WAIT) == 2.5


# --- placement ------------------------------------------------------------------------------------


def test_a_driver_placed_at_500_assigns_and_reads_from_there(fake_hmi, drivers):
    fake = fake_hmi(cls=FakeHmiAsg)
    driver = drivers(fake.address, first_asg_register=500, first_asg_entry=41)
    number = driver.register_asg(float, index=5, timeout_secs=WAIT)
    text = driver.register_asg(str, index=1, timeout_secs=WAIT)
    assert commands(fake)[1:] == ["SETASG 500 2 R[5] 0", "SETASG 502 40 SR[1] 1"]
    n = len(fake.frames)
    number.write(driver, 1.5).wait_timeout(WAIT)
    assert text.read(driver).wait_timeout(WAIT) == ""
    assert [(f.service, f.index, f.size) for f in fake.wait_frames(n + 2)[n:]] == [(WRITE, 499, 2), (READ, 501, 40)]
    assert fake.variable("R[5]") == bytes.fromhex("0000c03f")


@pytest.mark.parametrize("placement, fits, refused, message", [
    # The last register is 65535: two registers from 65534 fit, nothing after them does.
    (dict(first_asg_register=65534), [(float, 1)], (float, 2),
     "ASG registration does not fit in registers 65534 to 65535"),
    (dict(first_asg_register=65535), [], (float, 1), "ASG registration does not fit in registers 65535 to 65535"),
    (dict(first_asg_register=65496), [(str, 1)], (float, 1),
     "ASG registration does not fit in registers 65496 to 65535"),
    # Entries 78 to 80: three assignments, the fourth refused.
    (dict(first_asg_entry=78), [(float, 1), (float, 2), (str, 1)], (float, 3),
     "ASG registration does not fit in the controller's assignment table: this driver may make 3 assignments "
     "(entries 78 to 80), and every one is taken"),
    (dict(first_asg_register=400, first_asg_entry=80), [(float, 1)], (float, 2),
     "ASG registration does not fit in the controller's assignment table: this driver may make 1 assignment "
     "(entries 80 to 80), and every one is taken"),
])
def test_a_registration_past_the_placement_is_refused_before_anything_is_sent(placement, fits, refused, message):
    probe = _internal.AsgRegistrationProbe(**placement)
    for kind, index in fits:
        probe.register_asg(kind, index=index)
    sent = list(probe.commands)
    assert len(sent) == len(fits)
    with pytest.raises(ValueError) as e:
        probe.register_asg(refused[0], index=refused[1])
    assert str(e.value) == message
    assert probe.commands == sent
    # A remembered name costs no entry and no registers: still answered.
    for kind, index in fits:
        probe.register_asg(kind, index=index)
    assert probe.commands == sent


def test_an_unacknowledged_assignment_keeps_its_table_entry():
    """The controller may have taken the entry of a SETASG whose acknowledgement never came."""
    probe = _internal.AsgRegistrationProbe(first_asg_entry=80)
    probe.mode = "timeout"
    with pytest.raises(TimeoutError):
        probe.register_asg(float, index=1)
    probe.mode = "ack"
    with pytest.raises(ValueError, match="every one is taken$"):
        probe.register_asg(float, index=2)
    assert probe.commands == ["SETASG 1 2 R[1] 0"]


def test_a_new_connection_frees_the_entries_of_variables_no_interface_holds(fake_hmi, drivers):
    fake = fake_hmi(cls=FakeHmiAsg)
    driver = drivers(fake.address, first_asg_entry=79)
    kept = driver.register_asg(float, index=1, timeout_secs=WAIT)
    dropped = driver.register_asg(float, index=2, timeout_secs=WAIT)
    with pytest.raises(ValueError, match="every one is taken$"):
        driver.register_asg(float, index=3, timeout_secs=WAIT)
    del dropped
    driver.disconnect()
    driver.connect(CONNECT_TIMEOUT)
    driver.register_asg(float, index=3, timeout_secs=WAIT)
    with pytest.raises(ValueError, match="every one is taken$"):
        driver.register_asg(float, index=4, timeout_secs=WAIT)
    assert commands(fake) == ["CLRASG", "SETASG 1 2 R[1] 0", "SETASG 3 2 R[2] 0",
                              "CLRASG", "SETASG 1 2 R[1] 0", "SETASG 3 2 R[3] 0"]
    assert kept.read(driver).wait_timeout(WAIT) == 0.0


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(first_asg_register=0), ValueError, "first_asg_register must be a %R register from 1 to 65535, not 0"),
    (dict(first_asg_register=65536), ValueError,
     "first_asg_register must be a %R register from 1 to 65535, not 65536"),
    (dict(first_asg_register=2**64), ValueError,
     f"first_asg_register must be a %R register from 1 to 65535, not {2**64}"),
    (dict(first_asg_entry=0), ValueError, "first_asg_entry must be an entry of the assignment table from 1 to 80, not 0"),
    (dict(first_asg_entry=81), ValueError,
     "first_asg_entry must be an entry of the assignment table from 1 to 80, not 81"),
    (dict(first_asg_entry=-1), ValueError,
     "first_asg_entry must be an entry of the assignment table from 1 to 80, not -1"),
    (dict(first_asg_register=1.0), TypeError, "'float' object cannot be interpreted as an integer"),
    (dict(first_asg_entry=None), TypeError, "'NoneType' object cannot be interpreted as an integer"),
])
def test_placement_out_of_range_is_refused(kwargs, error, message):
    with pytest.raises(error) as e:
        hmi.HmiDriver("127.0.0.1", **kwargs)
    assert str(e.value) == message
    assert e.value.__notes__ == [f"while processing '{next(iter(kwargs))}'"]


def test_placement_is_keyword_only_and_clear_assignments_a_bool(fake_hmi):
    with pytest.raises(TypeError):
        hmi.HmiDriver("127.0.0.1", 500)
    driver = hmi.HmiDriver(fake_hmi().address)
    with pytest.raises(TypeError):
        driver.connect(CONNECT_TIMEOUT, None, None, False)
    with pytest.raises(TypeError):
        driver.connect(CONNECT_TIMEOUT, clear_assignments=0)
    assert not driver.is_connected()


# --- two programs on one controller ----------------------------------------------------------------


@pytest.mark.parametrize("clear", [False, True])
def test_a_second_program_leaves_the_first_ones_variables_unless_it_clears_the_table(sim, drivers, clear):
    """A cell's driver assigns $OPMODE and its alarm; a second program, placed apart, connects to
    the same controller. Without CLRASG the cell reads on; with it the cell's variables read empty
    (the cell's program has to notice and assign them again)."""
    sim.raise_alarm("SRVO-050", "Collision Detect alarm", "SERVO")
    cell = drivers(sim.address)
    opmode = cell.register_sysvar_asg(int, name="$OPMODE", timeout_secs=WAIT)
    alarm = cell.register_asg(hmi.AlarmData, source=hmi.AlarmSource.Active, line=1, timeout_secs=WAIT)
    assert sim.assignments == ((1, 2, "$OPMODE"), (3, 100, "ALM[1]"))

    tool = drivers(sim.address, clear_assignments=clear, first_asg_register=65000, first_asg_entry=80)
    mine = tool.register_asg(float, index=9, timeout_secs=WAIT)
    mine.write(tool, 0.5).wait_timeout(WAIT)
    assert mine.read(tool).wait_timeout(WAIT) == 0.5

    if clear:
        assert sim.assignments == ((65000, 2, "R[9]"),)
        assert opmode.read(cell).wait_timeout(WAIT) == 0
        assert alarm.read(cell).wait_timeout(WAIT).msg == ""
    else:
        assert sim.assignments == ((1, 2, "$OPMODE"), (3, 100, "ALM[1]"), (65000, 2, "R[9]"))
        assert opmode.read(cell).wait_timeout(WAIT) == 3  # AUTO
        assert alarm.read(cell).wait_timeout(WAIT).msg == "SRVO-050 Collision Detect alarm"
    # The cell's reconnect clears the table and assigns its own again: the tool's is gone.
    cell.disconnect()
    cell.connect(CONNECT_TIMEOUT)
    assert sim.assignments == ((1, 2, "$OPMODE"), (3, 100, "ALM[1]"))
    assert opmode.read(cell).wait_timeout(WAIT) == 3


def test_the_table_is_one_per_controller(sim, drivers):
    """Entries fill the table in the order their SETASGs come, from any connection; a SETASG at a
    first register the table has replaces that entry in place; CLRASG from any connection empties
    it for all; the 81st entry is refused by the controller, and a driver whose placement leaves
    entries to others refuses its own past them before sending."""
    a, b = drivers(sim.address), drivers(sim.address, clear_assignments=False, first_asg_register=200,
                                          first_asg_entry=41)
    for n in range(1, 41):
        a.register_asg(float, index=n, timeout_secs=WAIT)
    for n in range(1, 41):
        b.register_asg(float, index=100 + n, timeout_secs=WAIT)
    table = sim.assignments
    assert len(table) == 80
    assert table[:2] == ((1, 2, "R[1]"), (3, 2, "R[2]")) and table[40] == (200, 2, "R[101]")
    with pytest.raises(ValueError, match="every one is taken$"):
        b.register_asg(float, index=141, timeout_secs=WAIT)
    with pytest.raises(hmi.CommandError, match="^HMI: Controller refused the request: status "):
        a.register_asg(float, index=41, timeout_secs=WAIT)  # a's own bound is all 80 entries
    b.write(hmi.Command, 0, "SETASG 1 2 $OPMODE 0").wait_timeout(WAIT)
    assert sim.assignments[0] == (1, 2, "$OPMODE") and sim.assignments[1:] == table[1:]
    b.write(hmi.Command, 0, "CLRASG").wait_timeout(WAIT)
    assert sim.assignments == ()
    assert isinstance(table, tuple) and len(table) == 80  # a snapshot


@pytest.mark.parametrize("first_asg_entry", [1, 80])
def test_an_assignment_the_controller_refused_takes_no_entry_nor_register(sim, drivers, first_asg_entry):
    """Another program filled the table: the controller refuses this driver's SETASG. Once the
    table is cleared, the next registration is assigned, at the registers the refused one would
    have taken: the refused one holds none of the driver's entries or registers (before, a driver
    placed at entry 80 refused every later registration itself, "every one is taken", until it
    connected again)."""
    other = drivers(sim.address)
    for n in range(1, 81):
        other.register_asg(float, index=n, timeout_secs=WAIT)
    tool = drivers(sim.address, clear_assignments=False, first_asg_register=1000, first_asg_entry=first_asg_entry)
    with pytest.raises(hmi.CommandError, match="^HMI: Controller refused the request: status "):
        tool.register_asg(float, index=500, timeout_secs=WAIT)
    other.write(hmi.Command, 0, "CLRASG").wait_timeout(WAIT)
    mine = tool.register_asg(float, index=501, timeout_secs=WAIT)
    assert sim.assignments == ((1000, 2, "R[501]"),)
    mine.write(tool, 2.5).wait_timeout(WAIT)
    assert mine.read(tool).wait_timeout(WAIT) == 2.5
