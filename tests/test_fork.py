"""Forked processes. A program that streams to one controller and holds SNPX HMI, RMI and HSPO
connections forks children: each child ends promptly with its own status, what it makes itself
works as anywhere (its stream ends with the stop), and what it inherited from the parent refuses
every call at once and ends nothing of the parent's. The controllers are fakes in this process;
the program runs in a child interpreter and reports what it saw as JSON."""

import json
import os
import struct

import pytest

from fake_hmi import FakeHmi, FakeHmiAsg, never_setasg
from fake_hspo import free_port as hspo_free_port
from fake_hspo import listen_address as hspo_listen_address
from fake_hspo import next_address as hspo_address
from fake_rmi import FakeRmi
from fake_stmo import fake_stmo  # noqa: F401  (fixture; makes fakes of any kind with cls=...)
from fake_util import FORK_WARNING_TEXT, fork_warnings_as_expected

TESTS = os.path.dirname(os.path.abspath(__file__))
INHERITED = "belongs to the parent process"

# run_fork(body): body(report) in a forked child that then ends by sys.exit(0); the report (a
# dict, JSON) with "status" added, the child's exit status ("killed" when it ran out of time), and
# "fork_warnings", the warnings the fork raised in the parent ("Category: message").
RUN_FORK = f"FORK_WARNING_TEXT = {FORK_WARNING_TEXT!r}\n" + r"""
import json, os, signal, sys, time, warnings

def run_fork(body):
    rfd, wfd = os.pipe()
    t0 = time.monotonic()
    with warnings.catch_warnings(record=True) as fork_warnings:
        warnings.filterwarnings("always", FORK_WARNING_TEXT, DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        os.close(rfd)
        report = {}
        try:
            body(report)
        except BaseException as e:
            report["error"] = repr(e)
        os.write(wfd, json.dumps(report).encode())
        sys.exit(0)
    os.close(wfd)
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() - t0 > 10:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = -1
            break
        time.sleep(0.005)
    with os.fdopen(rfd, "rb") as f:
        report = json.loads(f.read() or b"{}")
    report["status"] = os.waitstatus_to_exitcode(status) if status != -1 else "killed"
    report["fork_warnings"] = [f"{w.category.__name__}: {w.message}" for w in fork_warnings]
    return report

def refused(call):
    # [exception type or "returned", its text, seconds taken]
    t0 = time.monotonic()
    try:
        call()
    except BaseException as e:
        return [type(e).__name__, str(e), time.monotonic() - t0]
    return ["returned", "", time.monotonic() - t0]
"""

PROGRAM = r"""
import gc, json, multiprocessing, os, signal, sys, time
sys.path.insert(0, {tests!r})
from fake_hspo import HspoSender
from velmora import JointFormat, JointTemplate, hmi, hspo, rmi, stmo

def cmd(x):
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [x, 0, 0, 0, 0, 0])

d = stmo.StreamMotionDriver({parent_stmo!r}, 5)
d.connect()
d.start(5.0)
stream = d.command_motion([cmd(i * 1e-4) for i in range(1, 30001)])  # streams all through the test
h = hmi.HmiDriver({parent_hmi!r})
h.connect(5.0)
pending = h.read(hmi.Register, 1)
pending.wait_timeout(5.0)
r = rmi.RmiDriver(rmi.RmiDriverConfig({parent_rmi!r}))
r.connect()
hspo.initialize_broker({hspo_listen!r})
rec = hspo.HspoReceiver({hspo_robot!r}, 8, 1.0)
robot = HspoSender(({hspo_host!r}, {hspo_port}), address={hspo_robot!r})
hmi_reads = 1
rmi_sends = 0

def nothing(report):
    pass

def own_stream(report):
    c = stmo.StreamMotionDriver({child_stmo!r}, 5)
    c.connect()
    c.start(5.0)
    c.command_motion([cmd(0.5 + i * 1e-3) for i in range(10)]).wait_timeout(5.0)
    # ends without a disconnect: the driver, dropped as this returns, sends the stream its stop

def own_hmi(report):
    c = hmi.HmiDriver({child_hmi!r})
    c.connect(5.0)
    report["value"] = c.read(hmi.Register, 7).wait_timeout(5.0)

def inherited(report):
    report["calls"] = {{
        "stmo.start": refused(lambda: d.start(1.0)),
        "stmo.stop": refused(lambda: d.stop()),
        "stmo.command_motion": refused(lambda: d.command_motion([cmd(9.0)])),
        "stmo.wait_for_command_position": refused(lambda: d.wait_for_command_position(1.0)),
        "stmo.pull_states": refused(lambda: d.pull_states()),
        "stmo.control_loop": refused(lambda: d.control_loop().__enter__()),
        "stmo.handle.wait_timeout": refused(lambda: stream.wait_timeout(1.0)),
        "stmo.connect": refused(lambda: d.connect()),
        "hmi.read": refused(lambda: h.read(hmi.Register, 1)),
        "hmi.write": refused(lambda: h.write(hmi.Register, 1, 5)),
        "hmi.handle.wait_timeout": refused(lambda: pending.wait_timeout(1.0)),
        "hmi.connect": refused(lambda: h.connect(1.0)),
        "rmi.send": refused(lambda: r.send(rmi.FrcGetStatus())),
        "rmi.connect": refused(lambda: r.connect()),
        "hspo.wait_for": refused(lambda: rec.tcp.wait_for(1.0)),
        "hspo.is_connected": refused(lambda: rec.is_connected()),
    }}
    report["connected"] = [d.is_connected(), d.is_started(), h.is_connected(), r.is_connected()]

def disconnect(report):
    d.disconnect()
    h.disconnect()
    report["rmi_disconnect"] = refused(lambda: r.disconnect().wait_timeout(1.0))
    hspo.destroy_broker()
    report["connected"] = [d.is_connected(), h.is_connected(), r.is_connected()]

def drop(report):
    global d, stream, h, pending, r, rec
    del d, stream, h, pending, r, rec
    gc.collect()

def mp_target(child_stmo, child_hmi, queue):
    c = stmo.StreamMotionDriver(child_stmo, 5)
    c.connect()
    c.start(5.0)
    c.command_motion([cmd(0.5 + i * 1e-3) for i in range(10)]).wait_timeout(5.0)
    c.disconnect()
    ch = hmi.HmiDriver(child_hmi)
    ch.connect(5.0)
    queue.put(ch.read(hmi.Register, 7).wait_timeout(5.0))

{run_fork}
def run_mp():
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    t0 = time.monotonic()
    p = ctx.Process(target=mp_target, args=({child_stmo!r}, {child_hmi!r}, queue))
    p.start()
    value = queue.get(timeout=10)
    p.join(10)
    return {{"status": p.exitcode, "value": value, "end": time.monotonic()}}

def parent_still_works():
    # The parent's own connections go on: a read, an RMI request and an HSPO packet each.
    global hmi_reads, rmi_sends
    value = h.read(hmi.Register, 1).wait_timeout(5.0)
    hmi_reads += 1
    status = r.send(rmi.FrcGetStatus()).wait_timeout(5.0)
    rmi_sends += 1
    robot.send_tcp(hmi_reads, hmi_reads * 8)
    packet = rec.tcp.wait_for(5.0)
    return [value, status.error_id, packet is not None, d.is_connected(), not stream.is_set()]

results = {{}}
for name in {children!r}:
    report = run_mp() if name == "multiprocessing" else run_fork(globals()[name])
    report.setdefault("end", time.monotonic())
    report["parent"] = parent_still_works()
    results[name] = report
results["hmi_reads"] = hmi_reads
results["rmi_sends"] = rmi_sends
time.sleep(0.1)  # the stream goes on meanwhile
results["disconnect_at"] = time.monotonic()
d.disconnect()
h.disconnect()
r.disconnect()
print(json.dumps(results))
"""

# Children that use only what they inherited, and children that make drivers of their own.
INHERITING = ["nothing", "inherited", "disconnect", "drop"]
OWN = ["own_stream", "own_hmi", "multiprocessing"]


def codes_between(fake, start, end):
    with fake._cond:
        return [struct.unpack_from(">I", d)[0] for t, d in fake.received if start <= t <= end and len(d) >= 4]


UNDER_TSAN = "libtsan" in os.environ.get("LD_PRELOAD", "")

# A status that comes between a child's last command and its stop gets that setpoint again (a
# filler). Nothing in between waits for a time: the I/O thread sets the batch's handle as the last
# command goes out, which wakes the child's wait_timeout at once; the child then drops (or
# disconnects) its driver, whose stop message wakes the thread, and the thread sends the stop as
# it reads it. So only the cycles during which those two threads wait for a processor fall in
# between: none on an idle machine nor, mostly, beside CPU-bound processes, but a heavy load can
# keep a thread off the processor for about 100 ms (some 12 cycles at 8 ms; see the README's
# real-time section). More than that means a stop that came late, or not at all.
MAX_SETPOINT_REPEATS = 12


@pytest.mark.parametrize("children", [
    pytest.param(INHERITING, id="inheriting"),
    # A child that makes drivers of its own starts threads after a threaded parent forked it.
    pytest.param(OWN, id="own", marks=pytest.mark.skipif(
        UNDER_TSAN, reason="under ThreadSanitizer a child of a threaded parent cannot start threads of its own")),
])
def test_forked_children_end_promptly_and_leave_the_parent_alone(fake_stmo, py_subprocess, children):
    parent_stmo = fake_stmo(period=0.004)
    child_stmo = fake_stmo()
    parent_hmi, child_hmi = fake_stmo(cls=FakeHmi), fake_stmo(cls=FakeHmi)
    parent_hmi.set_register(1, 1234)
    child_hmi.set_register(7, -77)
    parent_rmi = fake_stmo(cls=FakeRmi)
    hspo_host, hspo_robot = hspo_address(), hspo_address()
    hspo_port = hspo_free_port(hspo_host)
    code = PROGRAM.format(
        tests=TESTS, parent_stmo=parent_stmo.address, child_stmo=child_stmo.address,
        parent_hmi=parent_hmi.address, child_hmi=child_hmi.address, parent_rmi=parent_rmi.address,
        hspo_listen=f"{hspo_host}:{hspo_port}", hspo_host=hspo_host, hspo_port=hspo_port, hspo_robot=hspo_robot,
        children=children, run_fork=RUN_FORK)
    result = py_subprocess(code, {"VELMORA_LOG": "error"}, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr == "", "no error and no abort, in the parent or a child"
    out = json.loads(result.stdout)

    for name in children:
        child = out[name]
        assert child["status"] == 0 and "error" not in child, (name, child)
        if name != "multiprocessing":
            assert fork_warnings_as_expected(child["fork_warnings"]), (name, child["fork_warnings"])
        # The parent's stream, HMI and RMI connections and HSPO broker go on after every child.
        assert child["parent"] == [1234, 0, True, True, True], name

    if children == OWN:
        # Made in the child: works as anywhere, and its stream ends with the stop at the child's
        # end (twice: the forked child and the multiprocessing child, which disconnects).
        assert out["own_hmi"]["value"] == -77 and out["multiprocessing"]["value"] == -77
        # Each child's stream (from its start packet on): its ten setpoints in order, then the stop,
        # after which nothing moves.
        packets = child_stmo.packets()
        starts = [k for k, p in enumerate(packets) if p["code"] == 0]
        assert len(starts) == 2
        setpoints = [round(0.5 + i * 1e-3, 6) for i in range(10)]
        for begin, end in zip(starts, starts[1:] + [len(packets)]):
            stream = packets[begin:end]
            codes = [p["code"] for p in stream]
            moves = [round(p["position"][0], 6) for p in stream if p["code"] in (1, 5)]
            last_move = max(k for k, code in enumerate(codes) if code in (1, 5))
            assert 2 in codes and codes.index(2) > last_move, ("a stop after the last command", codes)
            assert moves[:10] == setpoints, moves
            assert set(moves[10:]) <= {setpoints[-1]} and len(moves) - 10 <= MAX_SETPOINT_REPEATS, moves
    else:
        # Inherited: every call refuses at once, naming the parent process; nothing reads
        # connected; disconnecting lets go without a word to the parent's controllers.
        calls = out["inherited"]["calls"]
        for call, (kind, text, secs) in calls.items():
            assert kind == "RuntimeError" and INHERITED in text, (call, kind, text)
            assert secs < 0.5, (call, secs)
        assert out["inherited"]["connected"] == [False, False, False, False]
        kind, text, _ = out["disconnect"]["rmi_disconnect"]
        assert kind == "RuntimeError" and INHERITED in text
        assert out["disconnect"]["connected"] == [False, False, False]
        assert child_stmo.raw() == []

    # The parent's controller got no stop until the parent's own disconnect, and only the
    # parent's requests: nothing a child did reached the parent's connections.
    assert 2 not in codes_between(parent_stmo, 0, out["disconnect_at"])
    assert parent_stmo.wait_packets(2)
    last_child_end = max(out[name]["end"] for name in children)
    assert {1, 5} & set(codes_between(parent_stmo, last_child_end, out["disconnect_at"])), "the stream went on"
    assert len(parent_stmo.raw(0)) == 1, "one start: the parent's"
    assert len(parent_hmi.frames) == 3 + out["hmi_reads"]
    assert parent_rmi.wait_for(lambda: len(parent_rmi.lines()) >= out["rmi_sends"] + 1)
    assert [line["Command"] for line in parent_rmi.lines() if "Command" in line] == \
        ["FRC_GetStatus"] * out["rmi_sends"]


# --- A parent thread inside a call at the fork ---------------------------------------------------

# Parent threads block inside calls that hold their object's borrow flag (a start waiting for the
# version answer, a control loop waiting for a status, HMI and RMI connects waiting for the
# handshake, an ASG registration waiting for its answer, a queue waiting for replies) while the
# main thread forks. Objects the threads were inside, and the connected ones, are the parent's.
BLOCKED_PROGRAM = r"""
import threading
from velmora import JointFormat, JointTemplate, hmi, rmi, stmo

cmd = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
ds = stmo.StreamMotionDriver(P["silent_stmo"], 1)
ds.connect()
dl = stmo.StreamMotionDriver(P["quiet_stmo"], 1)
dl.connect()
dl.start(10.0)
loop = dl.control_loop()
loop.__enter__()
hc = hmi.HmiDriver(P["silent_hmi"])
hr = hmi.HmiDriver(P["asg_hmi"])
hr.connect(10.0)
rc = rmi.RmiDriver(rmi.RmiDriverConfig(P["silent_rmi"], timeout_secs=1000.0))
rr = rmi.RmiDriver(rmi.RmiDriverConfig(P["mute_rmi"]))
rr.connect()
q = rmi.RmiHandleQueue()
q.push(rr.send(rmi.FrcGetStatus()))

# A probe of a call that shares its object: it fails on its argument while the object is free.
def sharing(call):
    def probe():
        try:
            call()
        except (TypeError, AttributeError):
            pass
    return probe

# (blocking call, a probe that raises "Already ... borrowed" once the call holds the flag)
blocked = [
    (lambda: ds.start(1000.0), ds.control_loop),
    (lambda: loop.wait_for_status(1000.0), loop.__enter__),
    (lambda: hc.connect(1000.0), sharing(lambda: hc.read(None, 1))),
    (lambda: hr.register_asg(float, index=5, timeout_secs=1000.0), sharing(lambda: hr.read(None, 1))),
    (lambda: rc.connect(), sharing(lambda: rc.send(None))),
    (lambda: q.wait_all_timeout(1000.0), q.prune),
]
for call, probe in blocked:
    threading.Thread(target=call, daemon=True).start()
    deadline = time.monotonic() + 30
    while True:
        try:
            probe()
        except RuntimeError as e:
            assert "borrowed" in str(e), e
            break
        assert time.monotonic() < deadline, "a call did not start in time"
        time.sleep(0.005)

def child(report):
    report["calls"] = {
        "stmo.start": refused(lambda: ds.start(0.1)),
        "stmo.stop": refused(ds.stop),
        "stmo.stats": refused(ds.stats),
        "stmo.control_loop": refused(ds.control_loop),
        "stmo.get_remote_addr": refused(ds.get_remote_addr),
        "stmo.command_motion": refused(lambda: ds.command_motion([cmd])),
        "stmo.connect": refused(ds.connect),
        "stmo.pull_states (connected)": refused(dl.pull_states),
        "stmo.stats (connected)": refused(dl.stats),
        "loop.wait_for_status": refused(lambda: loop.wait_for_status(0.1)),
        "loop.send_command": refused(lambda: loop.send_command(cmd)),
        "loop.__enter__": refused(loop.__enter__),
        "hmi.read": refused(lambda: hc.read(hmi.Register, 1)),
        "hmi.connect": refused(lambda: hc.connect(0.1)),
        "hmi.write": refused(lambda: hr.write(hmi.Register, 1, 5)),
        "hmi.clear_alarms": refused(hr.clear_alarms),
        "hmi.register_asg": refused(lambda: hr.register_asg(float, index=6, timeout_secs=0.1)),
        "rmi.send": refused(lambda: rc.send(rmi.FrcGetStatus())),
        "rmi.version": refused(rc.version),
        "rmi.connect": refused(rc.connect),
        "rmi.send (connected)": refused(lambda: rr.send(rmi.FrcGetStatus())),
        "rmi.send_full_reset (connected)": refused(rr.send_full_reset),
        "queue.wait_all_timeout": refused(lambda: q.wait_all_timeout(0.1)),
        "queue.handles": refused(q.handles),
        "queue.push": refused(lambda: q.push(q)),
    }
    drivers = [ds, dl, hc, hr, rc, rr]
    report["connected"] = [d.is_connected() for d in drivers] + [ds.is_started(), hr.has_connection_errored()]
    report["disconnect"] = [refused(d.disconnect)[0] for d in (ds, dl, hc, hr)]
    report["rmi_disconnect"] = [refused(lambda: d.disconnect().wait_timeout(1.0))[:2] for d in (rc, rr)]
    report["connected_after"] = [d.is_connected() for d in drivers]
    report["stats_after"] = refused(ds.stats)[0]

print(json.dumps(run_fork(child)))
"""


def test_a_call_inside_the_parent_at_the_fork_leaves_the_child_the_parent_process_error(fake_stmo, py_subprocess):
    asg = fake_stmo(cls=FakeHmiAsg)
    asg.responder = never_setasg
    params = {
        "silent_stmo": fake_stmo(version=None).address,
        "quiet_stmo": fake_stmo(autostream=False).address,
        "silent_hmi": fake_stmo(cls=FakeHmi, init_ack="silent").address,
        "asg_hmi": asg.address,
        "silent_rmi": fake_stmo(cls=FakeRmi, handshake="silent").address,
        "mute_rmi": fake_stmo(cls=FakeRmi, responder=None).address,
    }
    result = py_subprocess(f"P = {params!r}\n" + RUN_FORK + BLOCKED_PROGRAM, {"VELMORA_LOG": "error"}, timeout=120)
    assert result.returncode == 0, result.stderr
    child = json.loads(result.stdout)
    assert child["status"] == 0 and "error" not in child, child
    # Every call refuses at once with the parent-process error, whatever a parent's thread was
    # doing inside the object: none meets the borrow its thread took.
    for call, (kind, text, secs) in child["calls"].items():
        assert kind == "RuntimeError" and INHERITED in text, (call, kind, text)
        assert secs < 0.5, (call, secs)
    assert child["connected"] == [False] * 8
    # disconnect lets go; RMI's hands back a handle holding the parent-process error. Let go,
    # the object is the child's own: nothing connected, nothing refused.
    assert child["disconnect"] == ["returned"] * 4
    for kind, text in child["rmi_disconnect"]:
        assert kind == "RuntimeError" and INHERITED in text
    assert child["connected_after"] == [False] * 6
    assert child["stats_after"] == "returned"


# --- A driver whose connect failed -----------------------------------------------------------------

# The parent's connects fail before they hold a connection; a forked child connects the same
# driver objects as new ones. The fakes run in the program (their threads serve the child's
# connections from the parent), so that they can change between the parent's and the child's
# connects. An HMI connect whose runner started keeps its connection whatever the handshake gives:
# that connection is the parent's in the child, whose disconnect lets go of it.
FAILED_CONNECT_PROGRAM = r"""
sys.path.insert(0, P["tests"])
from fake_hmi import FakeHmi
from fake_rmi import FakeRmi
from velmora import hmi, rmi, stmo

hmi_fake = FakeHmi(listen=False)  # refuses connections until started
rmi_fake = FakeRmi(handshake="close")  # hangs up on the handshake until changed
s = stmo.StreamMotionDriver(P["broadcast"], 5)  # its socket may not send there
h = hmi.HmiDriver(hmi_fake.address)
h_runner = hmi.HmiDriver(hmi_fake.address)
r = rmi.RmiDriver(rmi.RmiDriverConfig(rmi_fake.address))
failed = {
    "stmo": refused(s.connect)[:2],
    "hmi": refused(lambda: h.connect(0.0))[:1],
    "hmi_runner": refused(lambda: h_runner.connect(5.0))[:1],
    "rmi": refused(r.connect)[:1],
}
hmi_fake.start()
rmi_fake.handshake = None

def child(report):
    report["stmo"] = [refused(s.connect)[:2], refused(stmo.StreamMotionDriver(P["broadcast"], 5).connect)[:2]]
    report["hmi"] = refused(lambda: h.connect(5.0))[:1] + [h.is_connected()]
    h.disconnect()
    report["hmi_runner"] = [refused(lambda: h_runner.connect(5.0))[0], refused(h_runner.disconnect)[0],
                            refused(lambda: h_runner.connect(5.0))[0], h_runner.is_connected()]
    h_runner.disconnect()
    report["rmi"] = refused(r.connect)[:1] + [r.is_connected()]
    r.disconnect().wait_timeout(5.0)

report = run_fork(child)
report["failed"] = failed
print(json.dumps(report))
"""


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under ThreadSanitizer a child of a threaded parent cannot start threads of its own "
                           "(\"dup thread with used id\"), velmora or not")
def test_a_driver_whose_connect_failed_connects_in_a_forked_child(py_subprocess):
    params = {"tests": TESTS, "broadcast": "127.255.255.255"}
    result = py_subprocess(f"P = {params!r}\n" + RUN_FORK + FAILED_CONNECT_PROGRAM, {"VELMORA_LOG": "off"},
                           timeout=120)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    # Network errors are the interface's NetworkError subclass named after the built-in class of
    # their errno (stmo.NetworkError.PermissionError, hmi.NetworkError.ConnectionRefusedError).
    refused_here = ["PermissionError", "I/O Error: Permission denied (os error 13)"]
    assert out["failed"] == {"stmo": refused_here, "hmi": ["HmiError"], "hmi_runner": ["ConnectionRefusedError"],
                             "rmi": ["ProtocolError"]}, out
    assert out["status"] == 0 and "error" not in out, out
    # The error a new driver gets, not the parent-process error.
    assert out["stmo"] == [refused_here, refused_here]
    assert out["hmi"] == ["returned", True] and out["rmi"] == ["returned", True]
    assert out["hmi_runner"] == ["RuntimeError", "returned", "returned", True]


# --- The parent's descriptors in a child ---------------------------------------------------------

# A parent with an SNPX HMI connection and an HSPO broker forks a child that lives until the
# parent has disconnected, connected again to the same controller (which serves one session at a
# time) and bound its HSPO address anew.
SOCKETS_PROGRAM = r"""
import select
from velmora import hmi, hspo

h = hmi.HmiDriver(P["hmi"])
h.connect(10.0)
hspo.initialize_broker(P["listen"])
release_r, release_w = os.pipe()
report_r, report_w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(release_w)
    held = []  # sockets, epoll instances and eventfds the child holds
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(("socket:", "anon_inode:")):
            held.append(target)
    os.write(report_w, json.dumps(held).encode())
    select.select([release_r], [], [], 30)
    os._exit(0)
os.close(release_r)
os.close(report_w)
assert select.select([report_r], [], [], 30)[0], "the child did not report"
held = json.loads(os.read(report_r, 65536))
h.disconnect()
again = hmi.HmiDriver(P["hmi"])
reconnect = refused(lambda: again.connect(10.0))
value = again.read(hmi.Register, 3).wait_timeout(10.0) if again.is_connected() else None
hspo.destroy_broker()
rebind = refused(lambda: hspo.initialize_broker(P["listen"]))
hspo.destroy_broker()
released_at = time.monotonic()
os.close(release_w)
os.waitpid(pid, 0)
again.disconnect()
print(json.dumps({"held": held, "reconnect": reconnect[:2], "value": value, "rebind": rebind[:2],
                  "released_at": released_at}))
"""


def test_a_child_holds_no_descriptor_of_the_parent(fake_stmo, py_subprocess):
    """The child closed its copies of the parent's sockets, epoll instances and eventfds at the
    fork: the parent's disconnect ends the SNPX session at once (the controller takes a new one)
    and its HSPO address can be bound again, while the child lives."""
    hmi_fake = fake_stmo(cls=FakeHmi)
    hmi_fake.set_register(3, 333)
    params = {"hmi": hmi_fake.address, "listen": hspo_listen_address()}
    result = py_subprocess(f"P = {params!r}\n" + RUN_FORK + SOCKETS_PROGRAM, {"VELMORA_LOG": "error"}, timeout=120)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert out["held"] == []
    assert out["reconnect"] == ["returned", ""] and out["value"] == 333
    assert len(hmi_fake.closed_at) >= 1 and hmi_fake.closed_at[0] < out["released_at"]
    assert out["rebind"] == ["returned", ""]


# --- A stream started in a multiprocessing child -------------------------------------------------

# The driver is a global of a module the program imports: made by the parent for the fork start
# method, by the child itself for forkserver and spawn (the child imports the module anew). The
# child connects and starts it, and ends one way or another without a disconnect. The fork and
# forkserver children end through os._exit.
MP_MODULE = r"""
import sys
from velmora import stmo

d = stmo.StreamMotionDriver({address!r}, 1)

def target(ending):
    d.connect()
    d.start(10.0)
    if ending == "sys.exit":
        sys.exit(3)
    if ending == "exception":
        raise RuntimeError("the target failed")
"""

MP_PROGRAM = r"""
import multiprocessing
sys.path.insert(0, P["dir"])
from mp_stream_child import target

p = multiprocessing.get_context(P["method"]).Process(target=target, args=(P["ending"],))
p.start()
p.join(60)
print(json.dumps(p.exitcode))
"""


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
@pytest.mark.parametrize("ending, status", [("return", 0), ("sys.exit", 3), ("exception", 1)])
def test_a_multiprocessing_child_s_stream_gets_its_stop(fake_stmo, py_subprocess, tmp_path, method, ending, status):
    """However the child's target ends (returning, sys.exit, an exception), and whichever way
    multiprocessing starts it, the controller gets the stop of the stream the child started."""
    fake = fake_stmo()
    (tmp_path / "mp_stream_child.py").write_text(MP_MODULE.format(address=fake.address))
    params = {"ending": ending, "method": method, "dir": str(tmp_path)}
    result = py_subprocess(f"P = {params!r}\n" + RUN_FORK + MP_PROGRAM, {"VELMORA_LOG": "error"}, timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == status
    assert len(fake.wait_packets(0)) == 1, "the child started the stream"
    assert fake.wait_stopped(), "no stop reached the controller, or a command came after it"


# --- A child forked from a worker thread -------------------------------------------------------

# A worker thread logs, then forks: the child runs on that one thread and never runs the
# interpreter's exit. It connects drivers (lines, I/O threads, a stream), disconnects them, and
# its thread then ends one way or another. The process ends with its last thread: none of
# velmora's may keep it alive.
WORKER_FORK_PROGRAM = r"""
import threading
from velmora import hmi, rmi, stmo

def end():
    d = stmo.StreamMotionDriver(P["stmo"], 1)
    d.connect()
    d.start(5.0)
    h = hmi.HmiDriver(P["hmi"])
    h.connect(5.0)
    r = rmi.RmiDriver(rmi.RmiDriverConfig(P["rmi"]))
    r.connect()
    d.disconnect()
    h.disconnect()
    r.disconnect()
    if P["ending"] == "sys.exit":
        sys.exit(3)
    if P["ending"] == "exception":
        raise RuntimeError("the child's thread failed")

def worker(out):
    hmi.HmiDriver(P["hmi"]).connect(5.0)  # the parent's line: its logger thread runs at the fork
    pid = os.fork()
    if pid == 0:
        end()
        return
    out.append(pid)

out = []
t = threading.Thread(target=worker, args=(out,))
t.start()
t.join()
deadline = time.monotonic() + 10
while True:
    done, status = os.waitpid(out[0], os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(out[0], signal.SIGKILL)
        os.waitpid(out[0], 0)
        status = "hung"
        break
    time.sleep(0.005)
print(json.dumps(status if status == "hung" else os.waitstatus_to_exitcode(status)))
"""


@pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under ThreadSanitizer a child forked from a worker thread cannot end cleanly, "
                           "velmora or not")
@pytest.mark.parametrize("ending", ["return", "sys.exit", "exception"])
def test_a_child_forked_from_a_worker_thread_that_disconnected_ends_with_its_thread(fake_stmo, py_subprocess,
                                                                                   ending):
    """The child's thread returns, calls sys.exit or raises after the child logged, connected
    drivers and disconnected them: the child ends then with status 0, as the C library ends a
    process whose last thread ended (the parent's wait is bounded), its lines came out and its
    stream got its stop."""
    stmo_fake, hmi_fake, rmi_fake = fake_stmo(), fake_stmo(cls=FakeHmi), fake_stmo(cls=FakeRmi)
    params = {"stmo": stmo_fake.address, "hmi": hmi_fake.address, "rmi": rmi_fake.address, "ending": ending}
    result = py_subprocess(f"P = {params!r}\n" + RUN_FORK + WORKER_FORK_PROGRAM, {"VELMORA_LOG": "info"},
                           timeout=120)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == 0, result.stderr
    assert result.stderr.count("HmiDriver connected") == 2, result.stderr
    assert ("RuntimeError: the child's thread failed" in result.stderr) == (ending == "exception")
    assert len(stmo_fake.wait_packets(0)) == 1, "the child started its stream"
    # A status that crosses the stop on its way is answered with the stop again.
    assert len(stmo_fake.wait_packets(2)) >= 1, "the child's stream got its stop"
