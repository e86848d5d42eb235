"""`python -m velmora.check`: each fault of the simulator gives its finding, the exit status and the
first line say which, and the check leaves the controller as it was: its alarms, joints, pendant,
assignment table, and an RMI program another client runs. Against an address where nothing
answers it ends within its bound, and Ctrl-C in the middle ends its RMI session with
FRC_Disconnect."""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import velmora
from velmora import check, hmi, rmi

from fake_util import sim_address, wait_until
from test_sim import sim  # noqa: F401  (fixture)

pytest_plugins = ["stall_retry"]
STALL_RETRIED = True

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))
BOUND_SECS = 15.0


def free_udp_port():
    """A UDP port no socket of this machine's namespace holds now, for the check's HSPO receiver."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("0.0.0.0", 0))
        return sock.getsockname()[1]


def run_cli(*args, timeout=60.0):
    """The check as a user runs it: a process of its own importing the same velmora."""
    env = {**os.environ, "PYTHONPATH": PACKAGE_PARENT, "VELMORA_LOG": "off"}
    return subprocess.run([sys.executable, "-m", "velmora.check", *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


class OtherClient:
    """Another program on the same controller, kept while the check runs: with "rmi", an RMI
    session running a program (FRC_Initialize, then a 60 s FRC_WaitTime); with "hmi", an SNPX HMI
    connection holding an assignment of its own (R[7] at the driver's default place, %R1 and the
    table's first entry)."""

    def __init__(self, address, kinds):
        self.rmi = self.hmi = None
        if "rmi" in kinds:
            self.rmi = rmi.RmiDriver(rmi.RmiDriverConfig(address, timeout_secs=2.0))
            self.rmi.connect()
            self.rmi.send(rmi.FrcInitialize()).wait_timeout(5.0)
            self.waiting = self.rmi.send(rmi.FrcWaitTime(60.0))
        if "hmi" in kinds:
            self.hmi = hmi.HmiDriver(address)
            self.hmi.connect(timeout_secs=2.0)
            self.r7 = self.hmi.register_asg(float, index=7, timeout_secs=2.0)
            self.r7.write(self.hmi, 12.5).wait_timeout(2.0)

    def still_there(self):
        """Its program still runs, its wait still waits, and its assignment still reads its value."""
        if self.rmi is not None:
            status = self.rmi.send(rmi.FrcGetStatus()).wait_timeout(2.0)
            assert status.program_status == 2 and not self.waiting.is_set()
        if self.hmi is not None:
            assert self.r7.read(self.hmi).wait_timeout(2.0) == 12.5

    def close(self):
        if self.rmi is not None:
            self.rmi.send(rmi.FrcAbort()).wait_timeout(2.0)
            self.rmi.disconnect().wait_timeout(2.0)
        if self.hmi is not None:
            self.hmi.disconnect()


def snapshot(robot):
    """What the check must leave as it found it."""
    return {"alarms": robot.alarms, "joints": robot.joints, "pendant": robot.pendant,
            "assignments": robot.assignments}


# What --assign leaves in the assignment table, after every entry another program made: no SNPX
# command removes one assignment alone. $OPMODE and five alarm records, on the last %R registers.
CHECK_ASSIGNMENTS = ((65034, 2, "$OPMODE"), (65036, 500, "ALM[1]"))


def left_as_it_was(robot, before, assigned=False):
    after = snapshot(robot)
    if assigned:
        kept = before["assignments"]
        assert after["assignments"] == kept + tuple(a for a in CHECK_ASSIGNMENTS if a not in kept), after
        after["assignments"] = kept
    assert after == before, after


def in_background(action):
    """Runs action() in a thread while the check runs in the test's; joined at the end."""
    thread = threading.Thread(target=action, daemon=True)
    thread.start()
    return thread


# The faults the simulator injects and what the check names. Each row: the simulator's keywords,
# its state before the check, what happens while the check runs (None: nothing), the check's
# options, the exit status, the findings it names, and what another client holds meanwhile ("rmi",
# "hmi" or both: a fault that ends an RMI program, or cuts every connection, leaves that one out).
def _cut_when(interface, seen):
    def action(robot):
        if wait_until(lambda: seen(robot), 10.0):
            robot.cut(interface)
    return action


RMI_SESSION = lambda robot: robot._rmi.session is not None  # noqa: E731  (a session of the check is open)
HMI_LINK = lambda robot: len(robot._links["hmi"].conns) > 0  # noqa: E731


def _count_starts(robot):
    """Counts the stream starts the simulator takes (robot.starts)."""
    robot.starts = 0
    take = robot._stmo._start

    def counted():
        robot.starts += 1
        take()
    robot._stmo._start = counted


def _second_stream(robot):
    """Whether the check's second stream runs (its first, on a socket of its own, reads the
    version)."""
    return robot.starts >= 2 and robot._stmo.state.value != "stopped"


ROWS = {
    "ready": ({}, lambda r: None, None, {}, 0, {"rmi.answers", "rmi.status", "hmi.answers", "hmi.mode-not-read"},
              "hmi"),
    "ready with stream and assign": ({}, lambda r: None, None, {"stream": True, "assign": True}, 0,
                                     {"rmi.status", "hmi.mode-auto", "stream.answers", "stream.limits",
                                      "stream.version"}, "hmi"),
    "another client's RMI program": ({}, lambda r: None, None, {"stream": True}, 1,
                                     {"rmi.session-busy", "stream.answers"}, "rmi hmi"),
    "RMI cut": ({}, lambda r: r.delay("rmi", 1.0), _cut_when("rmi", RMI_SESSION), {}, 3, {"rmi.request-failed"},
                "hmi"),
    "RMI silent": ({}, lambda r: r.silence("rmi", 8.0), None, {}, 3, {"rmi.timed-out", "hmi.answers"}, "hmi"),
    "RMI delayed": ({}, lambda r: r.delay("rmi", 0.6), None, {}, 0, {"rmi.slow", "rmi.status"}, "hmi"),
    "HMI cut": ({}, lambda r: r.delay("hmi", 0.4), _cut_when("hmi", HMI_LINK), {}, 3, {"hmi.reset"}, "rmi"),
    "HMI silent": ({}, lambda r: r.silence("hmi", 8.0), None, {}, 3, {"hmi.timed-out", "rmi.session-busy"}, "rmi"),
    "HMI delayed": ({}, lambda r: r.delay("hmi", 0.3), None, {}, 0, {"hmi.slow"}, "hmi"),
    "stream cut": ({}, _count_starts, _cut_when("stream", _second_stream), {"stream": True}, 3,
                   {"stream.ended", "stream.version"}, "rmi hmi"),
    "stream silent": ({}, lambda r: r.silence("stream", 8.0), None, {"stream": True}, 3,
                      {"stream.timed-out", "host.udp-dropped"}, "rmi hmi"),
    "stream delayed": ({}, lambda r: r.delay("stream", 0.1), None, {"stream": True}, 0,
                       {"stream.answers", "stream.limits"}, "hmi"),
    "stream version 1": ({"version": 1}, lambda r: None, None, {"stream": True}, 0,
                         {"stream.answers", "stream.version-1"}, "hmi"),
    "T1": ({}, lambda r: r.set_pendant(mode="T1"), None, {"assign": True}, 1, {"hmi.mode-t1"}, "hmi"),
    "T2": ({}, lambda r: r.set_pendant(mode="T2"), None, {"assign": True, "stream": True}, 1,
           {"hmi.mode-t2", "stream.not-ready"}, "hmi"),
    "pendant enabled": ({}, lambda r: r.set_pendant(tp_enabled=True), None, {}, 1, {"rmi.pendant-enabled"}, "hmi"),
    "e-stop": ({}, lambda r: r.set_pendant(estop=True), None, {"assign": True, "stream": True}, 1,
               {"rmi.servo-off", "hmi.alarm", "stream.system-not-ready"}, "hmi"),
    "an alarm": ({}, lambda r: r.raise_alarm("MOTN-017", "Limit error (G:1^, A:2^)", "STOP.G"), None, {}, 1,
                 {"rmi.alarm"}, "hmi"),
    "a warning, read with its severity": ({}, lambda r: r.raise_alarm("SYST-043", "TP disabled in T1/T2 mode",
                                                                      "WARN"), None, {"assign": True}, 0,
                                          {"hmi.alarm", "rmi.status"}, "hmi"),
}


@pytest.mark.parametrize("name", list(ROWS))
def test_each_fault_names_its_finding_and_leaves_the_controller_as_it_was(sim, name):  # noqa: F811
    kwargs, before_check, during, options, status, names, others = ROWS[name]
    robot = sim(**kwargs)
    other = OtherClient(robot.address, others)
    try:
        before_check(robot)
        before = snapshot(robot)
        worker = in_background(lambda: during(robot)) if during else None
        report = check.run(robot.address, **options)
        if worker is not None:
            worker.join(15.0)
        found = {f.name for f in report.findings}
        assert names <= found, report.text()
        assert report.exit_status == status, report.text()
        for interface in ("rmi", "hmi", "stream"):
            robot.delay(interface, 0)
            robot.silence(interface, 0)
        left_as_it_was(robot, before, assigned=options.get("assign", False))
        other.still_there()
    finally:
        other.close()
    # No session of the check stays open: a new client's FRC_Connect is answered.
    if "rmi" not in others:
        fresh = rmi.RmiDriver(rmi.RmiDriverConfig(robot.address, timeout_secs=2.0))
        fresh.connect()
        fresh.disconnect().wait_timeout(2.0)


def record_what_arrives(robot):
    """Records, as the simulated controller takes them, each RMI session request's name, each SNPX
    Command-port text and register or bit write, and each Stream Motion packet code."""
    got = {"rmi": [], "hmi": [], "stream": []}
    take, command = robot._rmi.model.take, robot._robot.command
    words, bits, handle = robot._robot.write_words, robot._robot.write_bits, robot._stmo._handle

    def took(request, now):
        got["rmi"].append(next(iter(request.values())) if isinstance(request, dict) and request else request)
        return take(request, now)

    def commanded(text):
        got["hmi"].append(text)
        return command(text)

    def wrote_words(segment, index, data):
        got["hmi"].append(f"write words {segment} {index}")
        return words(segment, index, data)

    def wrote_bits(segment, index, size, payload):
        got["hmi"].append(f"write bits {segment} {index}")
        return bits(segment, index, size, payload)

    def handled(packet):
        got["stream"].append(packet["code"])
        return handle(packet)

    robot._rmi.model.take, robot._robot.command = took, commanded
    robot._robot.write_words, robot._robot.write_bits, robot._stmo._handle = wrote_words, wrote_bits, handled
    return got


# Stream Motion packets that move nothing: the start, the stop, a limit table request, a command
# position request, the version request.
STREAM_READS = {0, 2, 3, 4, 6}


@pytest.mark.parametrize("setup, options, others", [
    ({}, {"assign": True, "stream": True}, ""),
    ({"estop": True}, {"assign": True, "stream": True}, ""),
    ({"mode": "T1"}, {"assign": True, "stream": True}, ""),
    ({}, {"stream": True}, "rmi"),
], ids=["ready", "e-stop", "T1", "another client's RMI session"])
def test_what_the_check_sends_moves_and_changes_nothing(sim, setup, options, others):  # noqa: F811
    """The requests as the controller takes them: over RMI only FRC_GetStatus, FRC_ReadError and,
    last, FRC_Disconnect (nothing with another client's session open); over SNPX HMI no register or
    bit write and no command but the two SETASGs of --assign (no CLRASG, no CLRALM); over Stream
    Motion no motion command, and the stop last."""
    robot = sim()
    if setup:
        robot.set_pendant(**setup)
    other = OtherClient(robot.address, others)
    try:
        if other.rmi is not None:
            other.rmi.send(rmi.FrcGetStatus()).wait_timeout(2.0)  # its FRC_WaitTime taken before
        got = record_what_arrives(robot)
        check.run(robot.address, **options)
        assert wait_until(lambda: got["stream"] and got["stream"][-1] == 2, 5.0), got["stream"]
        got = {interface: list(taken) for interface, taken in got.items()}
    finally:
        other.close()
    if "rmi" in others:
        assert got["rmi"] == [], got["rmi"]
    else:
        assert set(got["rmi"]) <= {"FRC_GetStatus", "FRC_ReadError", "FRC_Disconnect"}, got["rmi"]
        assert got["rmi"][-1] == "FRC_Disconnect", got["rmi"]
    assigned = ["SETASG 65034 2 $OPMODE 0", "SETASG 65036 500 ALM[1] 1"]  # address, size, variable, multiply
    assert got["hmi"] == (assigned if options.get("assign") else []), got["hmi"]
    assert set(got["stream"]) <= STREAM_READS and got["stream"][0] == 0, got["stream"]


def test_assign_takes_the_same_two_entries_each_time_and_sends_no_clrasg(sim):  # noqa: F811
    """Another program's assignment stays first in the table and reads on; the check's two come
    after it, on the last %R registers, and a second check assigns the same again."""
    robot = sim()
    other = OtherClient(robot.address, "hmi")
    try:
        first = check.run(robot.address, assign=True)
        assert first.facts["hmi"]["mode"] == "AUTO" and first.facts["hmi"]["alarms"] == []
        table = robot.assignments
        assert table == ((1, 2, "R[7]"), *CHECK_ASSIGNMENTS), table
        check.run(robot.address, assign=True)
        assert robot.assignments == table
        other.still_there()
    finally:
        other.close()


def test_the_first_line_names_what_stops_motion(sim):  # noqa: F811
    """Each finding that makes the exit status says so in the first line, by name; those that do
    not (advice) stay out of it."""
    robot = sim()
    robot.set_pendant(tp_enabled=True)
    robot.raise_alarm("SRVO-050", "Collision Detect alarm", "SERVO")
    report = check.run(robot.address)
    assert report.first_line() == (f"MOTION REFUSED: {robot.address}: RMI rmi.servo-off; RMI rmi.pendant-enabled; "
                                   "RMI rmi.alarm")
    alarm = next(f for f in report.findings if f.name == "rmi.alarm")
    assert alarm.found == "active alarm (FRC_ReadError): SRVO-050 Collision Detect alarm"
    assert "SRVO-050" in alarm.todo and "RESET" in alarm.todo
    assert report.facts["rmi"]["servo_ready"] is False and report.facts["rmi"]["pendant_enabled"] is True


def test_hspo_packets_arrive_or_not(sim):  # noqa: F811
    """With --hspo-port: packets the controller sends to this PC's port are seen; a port it does
    not send to gives no packet within the wait, and the firewall advice follows (TCP answered)."""
    port = free_udp_port()
    robot = sim(hspo_to=("127.0.0.1", port))
    report = check.run(robot.address, hspo_port=port)
    assert {"hspo.arrives"} <= {f.name for f in report.findings}, report.text()
    assert set(report.facts["hspo"]["packets"]) == {"tcp", "joint"} and report.exit_status == 0
    report = check.run(robot.address, hspo_port=free_udp_port())
    assert {"hspo.none", "host.udp-dropped"} <= {f.name for f in report.findings}, report.text()
    assert report.exit_status == 3 and report.states["hspo"] == "timed out"


@pytest.mark.parametrize("args, status, first", [
    ([], 0, "READY: {address}: RMI, SNPX HMI answer; nothing found would refuse motion"),
    (["--stream"], 1, "MOTION REFUSED: {address}: RMI rmi.servo-off; RMI rmi.alarm; "
                      "Stream Motion stream.system-not-ready; Stream Motion stream.ended"),
], ids=["ready", "e-stop"])
def test_the_command_line_prints_the_report_and_exits_with_its_status(sim, args, status, first):  # noqa: F811
    robot = sim()
    if status:
        robot.set_pendant(estop=True)
    before = snapshot(robot)
    text = run_cli(robot.address, *args)
    assert text.returncode == status, text.stdout + text.stderr
    assert text.stdout.splitlines()[0] == first.format(address=robot.address)
    as_json = run_cli(robot.address, "--json", *args)
    assert as_json.returncode == status
    report = json.loads(as_json.stdout)
    assert report["first_line"] == first.format(address=robot.address)
    assert report["exit_status"] == status and report["ready"] is (status == 0)
    assert report["interfaces"]["rmi"] == report["interfaces"]["hmi"] == "answers"
    assert all(set(f) == {"interface", "name", "level", "found", "todo"} for f in report["findings"])
    left_as_it_was(robot, before)


@pytest.mark.parametrize("silent", [False, True], ids=["nothing listens", "nothing answers"])
def test_an_address_where_nothing_answers_ends_within_its_bound(sim, silent):  # noqa: F811
    """Every interface asked for: RMI, SNPX HMI, Stream Motion and HSPO. Where nothing listens the
    system refuses at once; where a controller takes the connections and answers nothing (each
    interface silent), each step waits its own time-out: both end well within the bound."""
    if silent:
        robot = sim()
        for interface in ("rmi", "hmi", "stream"):
            robot.silence(interface, 30.0)
        address = robot.address
    else:
        address = sim_address()
    began = time.monotonic()
    done = run_cli(address, "--json", "--stream", "--hspo-port", str(free_udp_port()))
    took = time.monotonic() - began
    report = json.loads(done.stdout)
    assert done.returncode == 3 and report["exit_status"] == 3
    kinds = report["interfaces"]
    if silent:
        assert kinds == {"rmi": "timed out", "hmi": "timed out", "stream": "timed out", "hspo": "timed out"}
        assert report["first_line"].startswith(f"NOT ANSWERING: {address}: RMI rmi.timed-out; SNPX HMI hmi.timed-out")
    else:
        assert kinds == {"rmi": "refused", "hmi": "refused", "stream": "refused", "hspo": "timed out"}, kinds
        assert report["first_line"] == (f"NOT ANSWERING: {address}: RMI rmi.refused; SNPX HMI hmi.refused; "
                                        "Stream Motion stream.refused; HSPO hspo.none")
    assert took < BOUND_SECS, took


def test_a_slow_controller_that_never_sends_the_limit_tables_ends_within_the_bound(sim):  # noqa: F811
    """RMI and SNPX HMI answer slowly, each reply just inside the check's time-out, and the stream's
    statuses flow but no limit table comes (the driver waits 5 s for them): the check has used its
    time by then, skips the tables with a note, and ends within its bound."""
    robot = sim()
    robot.delay("rmi", 1.9)
    robot.delay("hmi", 0.9)
    serve = robot._stmo._handle
    robot._stmo._handle = lambda p: None if p["code"] == 3 else serve(p)  # a limit request goes unanswered
    began = time.monotonic()
    report = check.run(robot.address, assign=True, stream=True, hspo_port=free_udp_port())
    took = time.monotonic() - began
    assert "stream.limits-not-read" in {f.name for f in report.findings}, report.text()
    assert report.states["stream"] == "answers" and took < BOUND_SECS, (took, report.text())


@pytest.mark.parametrize("args, message", [
    (["not-an-address"], "does not appear to be an IPv4 or IPv6 address"),
    (["127.0.0.1", "--hspo-port", "70000"], "a UDP port is 1 to 65535, not 70000"),
    ([], "the following arguments are required: address"),
])
def test_a_bad_command_line_exits_2(args, message):
    done = run_cli(*args)
    assert done.returncode == 2 and message in done.stderr, done.stderr


def test_ctrl_c_in_the_middle_ends_the_rmi_session_with_frc_disconnect(sim, capfd):  # noqa: F811
    """Interrupted while it waits for an RMI reply, the check still sends FRC_Disconnect (the
    simulator logs the session's end by it, not by a closed connection) and exits with 130."""
    from velmora.sim import _loop

    robot = sim()
    robot.delay("rmi", 1.0)
    _loop.set_verbose(True)
    try:
        env = {**os.environ, "PYTHONPATH": PACKAGE_PARENT, "VELMORA_LOG": "off"}
        proc = subprocess.Popen([sys.executable, "-m", "velmora.check", robot.address], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert wait_until(lambda: robot._rmi.session is not None, 20.0)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=30.0)
        finally:
            proc.kill()
        assert proc.returncode == 130, out + err
        assert "INTERRUPTED" in err
        _loop.flush_log()
        log = capfd.readouterr().err
    finally:
        _loop.set_verbose(None)
    assert "RMI session ended: FRC_Disconnect" in log and "RMI session ended: connection closed" not in log, log


def test_the_check_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy", reason="mypy comes with the test extra")
    env = {**os.environ, "PYTHONPATH": PACKAGE_PARENT}
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "-p",
                           "velmora.check"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout


# The pages that show the check's command lines, each with the heading above them (docs_blocks.py).
COMMAND_LINES = [("README.md", "At the controller"), ("docs/check.md", "The field check"),
                 ("docs/howto/at-the-controller.md", "The field check")]


def _command_lines():
    """Every `python3 -m velmora.check` line of the console blocks under those headings."""
    from docs_blocks import blocks

    return [ln.split("#")[0].split() for page, heading in COMMAND_LINES
            for h, _, kind, code in blocks(page) if h == heading and kind == "console"
            for ln in code.splitlines() if ln.strip()]


def test_the_docs_blocks_run(sim, capsys):  # noqa: F811
    """The check page's Python example prints what the page says, and every command line the README
    and the pages show, with the simulator's address (and a port of this test's) in place of the
    example's, runs and says READY."""
    from docs_blocks import run_block

    out = run_block("docs/check.md", "The field check", {}, capsys, index=1)
    assert out[0].startswith("MOTION REFUSED: 127.") and out[0].endswith(
        ": RMI rmi.pendant-enabled; Stream Motion stream.not-ready"), out
    assert out[-1] == "exit status 1" and len(out) == 4, out
    port = free_udp_port()
    robot = sim(hspo_to=("127.0.0.1", port))
    lines = _command_lines()
    assert lines and all(ln[:3] == ["python3", "-m", "velmora.check"] for ln in lines), lines
    for line in lines:
        args = [robot.address if a == "192.168.1.100" else str(port) if a == "15001" else a for a in line[3:]]
        done = run_cli(*args)
        assert done.returncode == 0, (line, done.stdout, done.stderr)
        assert done.stdout.startswith("{" if "--json" in args else f"READY: {robot.address}: "), done.stdout
