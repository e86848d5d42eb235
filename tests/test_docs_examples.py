"""The examples of the README and of the docs pages run as written, each against a fake controller
in place of the robot (only the addresses are replaced): the tests check what each example prints and
what its fake controller received. They run against the simulator (velmora.sim) as well, one robot
throughout. Each names its block by page and heading (docs_blocks.py)."""

import math
import struct
import threading

import pytest

from docs_blocks import run_block
from fake_hmi import FakeHmiAsg, fake_hmi, refusal  # noqa: F401  (fixture)
from fake_hspo import HspoSender, Stream, free_port, program_on_15001
from fake_hspo import next_address as hspo_address
from fake_stmo import fake_stmo, retried_on_stalls  # noqa: F401  (fixture)
from fake_util import sim_address
from stalls import stall_retried
from velmora import hspo

ROBOT = "192.168.1.100"
README = "README.md"
RMI, STMO, HMI, HSPO = ("docs/interfaces/rmi.md", "docs/interfaces/stream-motion.md", "docs/interfaces/snpx-hmi.md",
                        "docs/interfaces/hspo.md")
TUTORIAL = "docs/tutorial/first-session.md"
# The examples that stream against the simulator run again after a stall of the host (its process
# stopped for 0.3 s or more, which ends a stream): those marked @stall_retried.
pytest_plugins = ["stall_retry"]


ABORTED = "Instruction aborted: FRC_Abort ended it before it completed"
RMI_OUT = ["RMI version (7, 3) on port 16002", "servo ready: 1 RMI motion status: 0", "DI[1] = 1",
           "first move done, sequence 1", ABORTED, ABORTED, "back, sequence 1"]


# The simulator's motions run for the time their speed gives. The status read goes out at once, as
# a command does, so it may reach the simulator before the motions queued just before it, or after
# the first has begun: its RMI motion status is 0 or 1 (running).
SIM_RMI_STATUS = ("servo ready: 1 RMI motion status: 0", "servo ready: 1 RMI motion status: 1")
SIM_RMI_OUT = ["RMI version (7, 3) on port 16002", SIM_RMI_STATUS, "DI[1] = 0", "first move done, sequence 1", ABORTED,
               ABORTED, "back, sequence 1"]


def run_rmi_example(fake, capsys, namespace=None):
    """Runs the RMI section's first example against `fake`, whose motions run until completed here:
    the first once the input has been read, the last once the program has been aborted and started
    again."""
    fake.controller.durations["FRC_JointMotionJRep"] = math.inf

    def names():
        return [next(iter(line.values())) for line in fake.lines()]

    def run_motions():
        for reached in ("FRC_ReadDIN", "FRC_Abort"):
            if not fake.wait_for(lambda: reached in names() and fake.controller.pending() > 0, 30.0):
                return
            fake.complete(1)

    completer = threading.Thread(target=run_motions, daemon=True)
    completer.start()
    try:
        return run_block(RMI, "A first session", {ROBOT: fake.address}, capsys, namespace)
    finally:
        completer.join(30.0)


def test_rmi_example(fake_rmi, capsys):
    fake = fake_rmi()
    assert run_rmi_example(fake, capsys) == RMI_OUT
    assert fake.wait_for(lambda: len(fake.lines()) >= 10)
    # Commands keep their order, and so do instructions; a read may pass the motions sent before it.
    assert [line.get("Command", line.get("Communication")) for line in fake.lines() if "Instruction" not in line] == [
        "FRC_Initialize", "FRC_GetStatus", "FRC_ReadDIN", "FRC_Abort", "FRC_Initialize", "FRC_Disconnect"]
    assert [(line["Instruction"], line["SequenceID"]) for line in fake.lines() if "Instruction" in line] == [
        ("FRC_JointMotionJRep", 1), ("FRC_JointMotionJRep", 2), ("FRC_JointMotionJRep", 3), ("FRC_JointMotionJRep", 1)]


def test_rmi_program_example(fake_rmi, capsys):
    """A program of mixed instructions goes out at once as a list of handles, answered in order."""
    fake = fake_rmi()
    out = run_block(RMI, "A program of instructions", {ROBOT: fake.address}, capsys)
    assert out == ["FrcSetUFrameResponse sequence 1", "FrcSetUToolResponse sequence 2",
                   "FrcJointMotionJRepResponse sequence 3", "FrcWaitTimeResponse sequence 4",
                   "FrcLinearMotionJRepResponse sequence 5"]
    assert fake.wait_for(lambda: len(fake.lines()) >= 7)
    names = [next(iter(line.values())) for line in fake.lines()]
    assert names == ["FRC_Initialize", "FRC_SetUFrame", "FRC_SetUTool", "FRC_JointMotionJRep", "FRC_WaitTime",
                     "FRC_LinearMotionJRep", "FRC_Disconnect"]


def test_rmi_pose_example(fake_rmi, capsys):
    """A user frame written from numbers; the pose read back, 50 mm higher, sent as a linear move."""
    fake = fake_rmi()
    out = run_block(RMI, "Poses and frames", {ROBOT: fake.address}, capsys)
    assert out == ["Position(x=1250.5, y=-300.25, z=875.0, w=180.0, p=0.0, r=90.0, ext1=0.0, ext2=0.0, ext3=0.0)",
                   "up to Z 925.0 sequence 1"]
    assert fake.wait_for(lambda: len(fake.lines()) >= 5)
    frame, _, _, move, _ = fake.lines()
    assert frame == {"Command": "FRC_WriteUFrameData", "FrameNumber": 2,
                     "Frame": {"X": 600.0, "Y": -200.0, "Z": 150.0, "W": 0.0, "P": 0.0, "R": 90.0}}
    assert move["Instruction"] == "FRC_LinearMotion"
    assert move["Position"] == {"X": 1250.5, "Y": -300.25, "Z": 925.0, "W": 180.0, "P": 0.0, "R": 90.0, "Ext1": 0.0,
                                "Ext2": 0.0, "Ext3": 0.0}
    assert move["Configuration"]["UToolNumber"] == 1 and move["Configuration"]["Front"] == 1
    names = [next(iter(line.values())) for line in fake.lines()]
    assert names == ["FRC_WriteUFrameData", "FRC_Initialize", "FRC_ReadCartesianPosition", "FRC_LinearMotion",
                     "FRC_Disconnect"]


def test_first_session_example(capsys):
    """The README's first example starts a simulator itself and reads it as it says."""
    address = sim_address()
    out = run_block(README, "A first session, without a robot", {'"127.0.0.1"': repr(address)}, capsys)
    assert out == ["RMI version (7, 3)", "servo ready: 1", "J1..J6 [deg]: [10.0, 20.0, -30.0, 0.0, -90.0, 45.0]",
                   "DI[1..4]: [False, False, False, False]"]


# --- Stream Motion ----------------------------------------------------------------------------------

START = (10.0, 20.0, -30.0, 0.0, -90.0, 45.0)  # where the fake controller holds its robot, degrees


MOVES_PRINTED = ["move: MoveOutcome.Reached", "first: MoveOutcome.Replaced second: MoveOutcome.Reached",
                 "back: MoveOutcome.Halted halt: MoveOutcome.Reached", "home: MoveOutcome.Reached"]


def run_stream_example(fake, capsys, watch, heading, addresses=None):
    """Runs the Stream Motion example under `heading` against `fake`; the example's driver and the
    fake are watched for a stall of the host (fake_stmo.retried_on_stalls). Returns the printed
    lines."""
    watch(fake)
    namespace = {}
    try:
        return run_block(STMO, heading, addresses or {ROBOT: fake.address}, capsys, namespace)
    finally:
        if "driver" in namespace:
            watch(namespace["driver"])


def test_stream_motion_moves_example(fake_stmo, capsys):
    """Generated moves: out and back within the fake's tables, the stream ended at rest. Run again
    after a stall of the host, which rightly ends the stream and its move (retried_on_stalls)."""
    retried_on_stalls(lambda watch: stream_motion_moves_example(fake_stmo, capsys, watch))


def stream_motion_moves_example(fake_stmo, capsys, watch):  # noqa: F811
    fake = fake_stmo()
    fake.set(joints=START + (0.0,) * 3)
    assert run_stream_example(fake, capsys, watch, "Moves") == MOVES_PRINTED
    assert fake.wait_stopped()
    commands = fake.commands()
    j1 = [c["position"][0] for c in commands]
    assert max(j1) == START[0] + 5.0 and min(j1) == START[0] - 5.0 and j1[-1] == START[0]
    assert [c["last"] for c in commands].count(1) == 1 and commands[-1]["last"] == 1
    assert fake.consumed[-1]["last"] == 1, "stopped once the controller had taken the last command"


@pytest.mark.parametrize("protocol_version", [None, 1])
def test_stream_motion_example(fake_stmo, capsys, protocol_version):
    """As written, and with protocol_version=1 against a controller that speaks only version 1. Run
    again after a stall of the host, which rightly ends the stream (retried_on_stalls)."""
    retried_on_stalls(lambda watch: stream_motion_example(fake_stmo, capsys, protocol_version, watch))


def stream_motion_example(fake_stmo, capsys, protocol_version, watch):  # noqa: F811
    classic = protocol_version == 1
    fake = fake_stmo(drain_after=5, classic=classic)
    fake.set(joints=START + (0.0,) * 3)
    addresses = {ROBOT: fake.address}
    if classic:
        addresses["buffer_size_before_drain=5)"] = "buffer_size_before_drain=5, protocol_version=1)"
    out = run_stream_example(fake, capsys, watch, "A stream made by hand", addresses)
    assert out == ["start J1..J6 [deg]: [10.0, 20.0, -30.0, 0.0, -90.0, 45.0]",
                   "out: sent 100 commands, failed sends: 0",
                   "back: robot J1 [deg]: 10.0"]

    fake.wait_packets(2)  # the stop: a datagram may land after the example has returned
    packets = [p for p in fake.packets() if p["code"] != 4]  # without command-position requests
    codes = [p["code"] for p in packets]
    commands = fake.commands()
    if classic:
        assert codes[0] == 0 and 6 not in codes and fake.packets(4) == [] and fake.alarms == []
        assert {p["version"] for p in fake.packets()} == {1}
        assert all(c["code"] == 1 and c["joint_format"] == 1 for c in commands), "joints, single precision"
    else:
        assert codes[:2] == [0, 6], "start, then the version request"
        assert all(c["code"] == 5 and c["joint_format"] == 1 for c in commands), "joints, double precision"
    seqs = [c["seq"] for c in commands]
    assert seqs == sorted(set(seqs)), "one command per status, in order"
    # The I/O thread repeats the last position while its queue is empty: take each position once.
    positions = [c["position"] for c in commands]
    path = [p for k, p in enumerate(positions) if k == 0 or p != positions[k - 1]]
    j1 = [START[0] + 0.01 * i for i in range(1, 101)] + [START[0] + 0.01 * i for i in range(99, -1, -1)]
    sent = (lambda x: struct.unpack(">f", struct.pack(">f", x))[0]) if classic else float  # single precision
    assert path == [tuple(sent(v) for v in (x, *START[1:], 0.0, 0.0, 0.0)) for x in j1]
    assert [c["last"] for c in commands if c["position"] == path[-1]][0] == 1
    assert sum(c["last"] for c in commands) == 1, "only the final command ends the stream"
    final = next(k for k, p in enumerate(packets) if p.get("last") == 1)
    assert 2 in codes[final + 1:], "stopped after the final command"
    assert set(codes[final + 1:]) == {2}, "nothing after the final command but the stop"
    # The stop came once the robot was at rest: the controller had taken the final command.
    assert [c["last"] for c in fake.consumed].count(1) == 1


# --- SNPX HMI ---------------------------------------------------------------------------------------

INPUT_BITS, DIGITAL_INPUTS = 0x48, [True, False, True, True, False, False, False, True]


def position_bytes(xyz, wpr, joints):
    """A valid current position as the controller stores it: cartesian part (nine values, four
    configuration codes, three turns, valid flag), joint part (nine values, valid flag), frames."""
    cartesian = struct.pack("<9f4H3hBB", *xyz, *wpr, 0.0, 0.0, 0.0, 0, 0, 0, 0, 0, 0, 0, 0, 1)
    joint = struct.pack("<9fBB", *joints, 0.0, 0.0, 0.0, 0, 1)
    frames = struct.pack("<hh3H", 0, 1, 0, 0, 0)
    return cartesian + joint + frames


def test_hmi_example(fake_hmi, capsys):  # noqa: F811  (fixture)
    fake = fake_hmi(cls=FakeHmiAsg)
    for point, value in enumerate(DIGITAL_INPUTS):
        fake.set_bit(INPUT_BITS, point, value)
    fake.set_variable("POS[0]", position_bytes((1250.5, -300.25, 875.0), (180.0, 0.0, 90.0),
                                               (10.0, 20.0, -30.0, 0.0, -90.0, 45.0)))
    out = run_block(HMI, "A first session", {ROBOT: fake.address}, capsys)
    assert out == ["inputs 0..7: [True, False, True, True, False, False, False, True]",
                   "%R500 = 1234",
                   "R[1] = 12.5 SR[1] = PART-0042",
                   "TCP x/y/z: 1250.5 -300.25 875.0 J1..J3: 10.0 20.0 -30.0",
                   "PR[1] z: 885.0"]

    assert fake.commands == ["CLRASG", "SETASG 1 2 R[1] 0", "SETASG 3 40 SR[1] 1", "SETASG 43 50 POS[0] 0",
                             "SETASG 93 50 PR[1] 0"]
    # The current position with its z raised, written whole.
    assert fake.variable("PR[1]") == position_bytes((1250.5, -300.25, 885.0), (180.0, 0.0, 90.0),
                                                    (10.0, 20.0, -30.0, 0.0, -90.0, 45.0))
    read_inputs = fake.data_frames()[0]
    assert (read_inputs.segment, read_inputs.index, read_inputs.size) == (INPUT_BITS, 0, 8)
    assert fake.register(500) == 1234
    assert fake.variable("R[1]") == struct.pack("<f", 12.5)
    assert fake.variable("SR[1]", 80) == b"PART-0042".ljust(80, b"\0")


def test_exceptions_example(fake_hmi, capsys):  # noqa: F811  (fixture)
    """The example catches a controller's refusal by class, and goes on."""
    fake = fake_hmi()
    fake.responder = lambda f: [refusal(f.seq, bytes(12) + b"\x7c\x21")] if f.segment == 0x08 else None
    out = run_block("docs/errors.md", "Classes to catch by", {ROBOT: fake.address}, capsys)
    assert out == ["refused: HMI: Controller refused the request: status 00 00 00 00 00 00 00 00 00 00 00 00 7c 21"]
    assert not fake.ends or fake.ends == ["closed"]


# --- HSPO -------------------------------------------------------------------------------------------

ROBOTS = {  # README address -> (TCP pose, joint angles in radians) that fake controller sends
    "192.168.1.100": ((1500.5, -200.25, 800.0, 180.0, -0.5, 90.0), (0.5, -0.25, 0.125, 0.0, -1.5, 0.0)),
    "192.168.1.101": ((-20.0, 650.75, 1200.0, -90.0, 45.0, 0.0), (-1.0, 0.75, 0.0, 3.0, 0.0, -2.0)),
}


def test_hspo_example(capsys):
    """Beside a program that holds the example's port (0.0.0.0:15001), as a user's may while the
    tests run: the example listens on a loopback address and a free port instead."""
    host = hspo_address()
    hspo.destroy_broker()  # the example starts the process's broker itself
    senders, streams = {}, []
    try:
        with program_on_15001():
            port = free_port(host)
            for readme_address, (pose, joints) in ROBOTS.items():
                sender = senders[readme_address] = HspoSender((host, port))
                # Like a controller, each sends all the time, whether anyone listens or not; six
                # joint values, as a six-axis robot's (the fake sends the other three as 0).
                streams += [Stream(sender, "tcp", count=10_000, rate=250, fields={"pose": pose}).start(),
                            Stream(sender, "joint", count=10_000, rate=250, fields={"joints": joints}).start()]
            addresses = {"0.0.0.0:15001": f"{host}:{port}", **{a: s.address for a, s in senders.items()}}
            out = run_block(HSPO, "A first session", addresses, capsys)
    finally:
        for stream in streams:
            stream.stop()
        for sender in senders.values():
            sender.close()
        hspo.destroy_broker()
    first, second = (senders[a].address for a in ROBOTS)
    assert out == [
        f"{first} TCP x/y/z: 1500.5 -200.25 800.0 yaw/pitch/roll: 180.0 -0.5 90.0",
        f"{first} J1..J6 [deg]: [28.648, -14.324, 7.162, 0.0, -85.944, 0.0] connected: True",
        f"{second} TCP x/y/z: -20.0 650.75 1200.0 yaw/pitch/roll: -90.0 45.0 0.0",
        f"{second} J1..J6 [deg]: [-57.296, 42.972, 0.0, 171.887, 0.0, -114.592] connected: True",
    ]
    assert all(stream.sent for stream in streams)


# --- Without a robot --------------------------------------------------------------------------------


@stall_retried
def test_examples_without_a_robot(capsys):
    """The README's script starts a simulator as a user would, and every example runs against it as
    the README says, in the README's order, one robot throughout (only the addresses and the HSPO
    port move to free loopback ones)."""
    host = hspo_address()
    port = free_port(host)
    address = sim_address()
    hspo.destroy_broker()  # the HSPO example starts the process's broker itself
    namespace = {}
    try:
        out = run_block(TUTORIAL, "Every example against the simulator",
                          {'("127.0.0.1", 15001)': repr((host, port)), '"127.0.0.1"': repr(address)},
                          capsys, namespace)
        robot = namespace["robot"]
        assert out == [robot.serving(), "J1..J6 [deg]: [10.0, 20.0, -30.0, 0.0, -90.0, 45.0]",
                       "X, Y, Z [mm]: [540.0, -150.0, 500.0]"]
        assert f"to {host}:{port}/udp" in out[0]

        out = run_block(RMI, "A first session", {ROBOT: address}, capsys)
        assert out[1] in SIM_RMI_STATUS and out[:1] + out[2:] == SIM_RMI_OUT[:1] + SIM_RMI_OUT[2:], out
        assert run_block(RMI, "A program of instructions", {ROBOT: address}, capsys) == [
            "FrcSetUFrameResponse sequence 1", "FrcSetUToolResponse sequence 2",
            "FrcJointMotionJRepResponse sequence 3", "FrcWaitTimeResponse sequence 4",
            "FrcLinearMotionJRepResponse sequence 5"]
        assert run_block(RMI, "Poses and frames", {ROBOT: address}, capsys) == [
            "Position(x=540.0, y=-150.0, z=500.0, w=-170.0, p=0.0, r=165.0, ext1=0.0, ext2=0.0, ext3=0.0)",
            "up to Z 550.0 sequence 1"]
        assert robot.joints[:6] == (10.0, 0.0, 0.0, 0.0, -90.0, 0.0), "where the RMI examples left it"
        assert run_block(STMO, "Moves", {ROBOT: address}, capsys) == MOVES_PRINTED
        assert run_block(STMO, "A stream made by hand", {ROBOT: address}, capsys) == [
            "start J1..J6 [deg]: [10.0, 0.0, 0.0, 0.0, -90.0, 0.0]", "out: sent 100 commands, failed sends: 0",
            "back: robot J1 [deg]: 10.0"]
        assert run_block(HMI, "A first session", {ROBOT: address}, capsys) == [
            "inputs 0..7: [False, False, False, False, False, False, False, False]", "%R500 = 1234",
            "R[1] = 12.5 SR[1] = PART-0042", "TCP x/y/z: 540.0 -150.0 550.0 J1..J3: 10.0 0.0 0.0",
            "PR[1] z: 560.0"]
        silent = hspo_address()  # the second robot of the example sends nothing here
        assert run_block(HSPO, "A first session", {"0.0.0.0:15001": f"{host}:{port}", "192.168.1.100": address,
                                        "192.168.1.101": silent}, capsys) == [
            f"{address} TCP x/y/z: 540.0 -150.0 550.0 yaw/pitch/roll: -170.0 0.0 165.0",
            f"{address} J1..J6 [deg]: [10.0, 0.0, 0.0, 0.0, -90.0, 0.0] connected: True",
            f"{silent} sends no TCP position or joint packets"]
        assert robot.alarms == []
    finally:
        if "robot" in namespace:
            namespace["robot"].stop()
        hspo.destroy_broker()


# --- The Controller: the tutorial (its cell program: test_controller_cell.py) ------------------------------------------------------------------


def test_controller_reconnect_example(capsys):
    """The reconnect loop against the simulator through a proxy that resets every connection once,
    after the first read: the loop reconnects and reads the value written on the old connection
    through the same variable, assigned again on the new one."""
    from test_controller import Proxy
    from velmora.sim import Simulator

    with Simulator(sim_address()) as sim:
        proxy = Proxy(sim.address)
        printed = []

        def cut_after_the_first_line(*args, **kwargs):
            print(*args, **kwargs)
            printed.append(args)
            if len(printed) == 1:
                proxy.cut()
                proxy.mend()

        try:
            out = run_block("docs/tutorial/recovery.md", "A lost link", {ROBOT: proxy.address}, capsys,
                            {"print": cut_after_the_first_line})
        finally:
            proxy.stop()
        assert out == ["parts: 12.0", "reconnected after 1 attempt(s)", "parts: 12.0"]


# --- The README's examples, one per interface ------------------------------------------------------


@stall_retried
def test_readme_rmi_example(capsys):
    """The joint move goes out numbered 1, the input read is answered while it runs, and the robot
    ends at the target."""
    from velmora.sim import Simulator

    with Simulator(sim_address()) as sim:
        out = run_block(README, "One example per interface", {ROBOT: sim.address}, capsys)
        assert out == ["DI[1] = 0", "moved, sequence 1"]
        assert sim.joints[:6] == (10.0, 0.0, 0.0, 0.0, -90.0, 0.0)


@stall_retried
def test_readme_stream_motion_example(capsys):
    """J1 turned by 5 degrees within the simulator's limits (an alarm there would end the move), the
    stream ended at rest."""
    from velmora.sim import Simulator

    with Simulator(sim_address()) as sim:
        start = sim.joints[0]
        out = run_block(README, "One example per interface", {ROBOT: sim.address}, capsys, index=1)
        assert out == ["move: MoveOutcome.Reached"]
        assert abs(sim.joints[0] - (start + 5.0)) < 1e-3 and sim.alarms == []


@stall_retried
def test_readme_hmi_example(capsys):
    """The register and R[1] reach the controller: read back by another connection."""
    from velmora import hmi
    from velmora.sim import Simulator

    with Simulator(sim_address()) as sim:
        out = run_block(README, "One example per interface", {ROBOT: sim.address}, capsys, index=2)
        assert out == ["inputs 0..3: [False, False, False, False]", "R[1] = 12.0"]
        check = hmi.HmiDriver(sim.address)
        check.connect(timeout_secs=2.0)
        try:
            assert check.read(hmi.Register, 500).wait_timeout(2.0) == 1234
            assert check.register_asg(float, index=1, timeout_secs=2.0).read(check).wait_timeout(2.0) == 12.0
        finally:
            check.disconnect()


@stall_retried
def test_readme_hspo_example(capsys):
    """The example listens where the simulator sends (a free loopback port in place of 15001), and
    prints the pose of the simulator's robot; without a sender it says so."""
    from velmora.sim import Simulator

    host = hspo_address()
    port = free_port(host)
    hspo.destroy_broker()
    try:
        with Simulator(sim_address(), hspo_to=(host, port)) as sim:
            out = run_block(README, "One example per interface", {"0.0.0.0:15001": f"{host}:{port}", ROBOT: sim.address},
                            capsys, index=3)
        assert out == ["TCP x/y/z: (540.0, -150.0, 500.0)"]
        out = run_block(README, "One example per interface", {"0.0.0.0:15001": f"{host}:{port}", ROBOT: hspo_address()},
                        capsys, index=3)
        assert out == ["TCP x/y/z: none"]
    finally:
        hspo.destroy_broker()


@stall_retried
@pytest.mark.parametrize("estop", [False, True], ids=["no-fault", "estop-held-mid-move"])
def test_readme_controller_example(capsys, estop):
    """The move reaches its target; with an e-stop pressed during it and held for a second, the
    example waits for the release, recovers, arms and moves again to the same target."""
    from fake_util import wait_until
    from velmora.sim import Simulator

    with Simulator(sim_address()) as sim:
        start = sim.joints[0]

        def press_mid_move():
            if wait_until(lambda: abs(sim.joints[0] - start) > 1.0, 20.0):
                sim.set_pendant(estop=True)
                threading.Event().wait(1.0)
                sim.set_pendant(estop=False)

        presser = threading.Thread(target=press_mid_move) if estop else None
        if presser is not None:
            presser.start()
        try:
            out = run_block(README, "One example per interface", {ROBOT: sim.address}, capsys, index=4)
        finally:
            if presser is not None:
                presser.join(30.0)
        assert out == ["faulted: False", "move: MoveOutcome.Reached"]
        assert abs(sim.joints[0] - (start + 5.0)) < 1e-3
        assert sim.alarms == []


# --- RMI: a dead link ------------------------------------------------------------------------------


@stall_retried
def test_rmi_dead_link_example(capsys):
    """Against the simulator the status is read. Cut at the status read (the proxy in between resets
    the connection as the request passes, so no reply can come before the cut), the example connects
    anew, is refused the abort (no program ran) and starts the program."""
    from test_controller import Proxy
    from velmora.sim import Simulator

    with Simulator(sim_address()) as sim:
        assert run_block(RMI, "A dead link", {ROBOT: sim.address}, capsys) == ["servo ready: 1"]
        proxy = Proxy(sim.address)
        proxy.reset_at = lambda line: line.get("Command") == "FRC_GetStatus"
        try:
            out = run_block(RMI, "A dead link", {ROBOT: proxy.address}, capsys)
        finally:
            proxy.stop()
        assert out == ["lost: Fanuc appears to be disconnected",
                       "abort refused: Fanuc returned error#: RMI Command Fail. (2556942)", "started again"]


# --- RMI: lost replies -----------------------------------------------------------------------------


@stall_retried
def test_rmi_probe_example(capsys):
    """The poll whose reply the simulator dropped fails alone; the next two get their own replies."""
    out = run_block(RMI, "The probe after a silence", {}, capsys)
    assert out[0] in ("OperationTimeoutError", "ProtocolError") and out[1:] == ["1", "1"], out


@stall_retried
def test_rmi_lost_initialize_example(capsys):
    """An instruction after a lost FRC_Initialize reply is refused unsent; FRC_Abort, then
    FRC_Initialize, and the next instruction goes out numbered 1."""
    out = run_block(RMI, "A lost FRC_Initialize reply", {}, capsys)
    assert out[0].startswith("Reply lost: the controller did not answer FRC_Initialize within timeout_secs"), out
    assert out[1:] == ["Instruction not sent: the reply to FRC_Initialize was lost, so the SequenceID the controller "
                       "expects next is not known: send FRC_Abort, then FRC_Initialize", "1"], out


# --- SNPX HMI: programs that share one controller -------------------------------------------------


@stall_retried
def test_hmi_shared_table_example(capsys):
    """A second driver that connects without CLRASG leaves the first one's assignment, placed at
    its own register; one that connects with it blanks the first one's variable."""
    out = run_block(HMI, "Programs that share one controller", {}, capsys)
    assert out == ["((1, 2, '$OPMODE'), (65001, 2, 'R[9]'))", "3", "((65001, 2, 'R[9]'),)", "0"]


# --- Stream Motion: starts -------------------------------------------------------------------------


@stall_retried
def test_stmo_discard_until_ready_example(capsys):
    """The batch queued while stopped is dropped by the start, never sent; the move after the first
    ready status goes out and arrives."""
    out = run_block(STMO, "A start that drops stale motion", {}, capsys)
    assert out == ["dropped: StreamMotionError: the batch was discarded by discard_queue() before it was all sent",
                   "move: MoveOutcome.Reached"]


@stall_retried
def test_stmo_refused_start_example(capsys):
    """Nothing listens at the stopped simulator's port: the start is refused at once, well within its
    5 s time-out."""
    import time

    began = time.monotonic()
    out = run_block(STMO, "A start where nothing listens", {}, capsys)
    assert out == ["I/O Error: Connection refused (os error 111) errno 111"]
    assert time.monotonic() - began < 4.0, "the start waited out its time-out"
