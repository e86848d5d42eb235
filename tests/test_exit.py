"""Interpreter exit while a daemon thread is blocked in a velmora wait: the program ends with its
main thread's status and prints nothing, and a Stream Motion driver still held by the waiting
thread sends the controller its stop. A program's end, whichever way, leaves nothing of an SNPX
HMI or RMI connection queued for the controller, and a clean end closes it in order. The
controllers are fakes in this process; the program runs in a child interpreter."""

import datetime
import os
import select
import signal
import subprocess
import sys
import time

import pytest

from fake_hmi import PORT as HMI_PORT
from fake_hmi import READ, FakeHmi, FakeHmiAsg, never_setasg
from fake_rmi import FakeRmi, auto_reply
from fake_stmo import FakeStmo
from fake_util import queued_to, wait_until, without_load_signs
from fake_hspo import listen_address as hspo_listen_address
from fake_hspo import next_address as hspo_address
from stalls import stall_retried

# A test that fails after a stall of the host (its process stopped for 0.3 s or more, which ends
# a stream or stretches a window of time) runs again: those marked @stall_retried.
pytest_plugins = ["stall_retry"]

RUNS = 3  # the fault ended 18 to 20 runs of 20

# A test whose child's interpreter ends threads by unwinding them is skipped under AddressSanitizer,
# rather than pass beside the report the sanitizer leaves in the child.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
ASAN_UNWIND = ("AddressSanitizer takes the redzones that the interpreter's unwinding of the thread leaves on its "
               "stack for an overflow")
SKIP_UNDER_ASAN = pytest.mark.skipif(UNDER_ASAN, reason=ASAN_UNWIND)

# The daemon thread reports that it is about to block, then blocks in BLOCK; the main thread
# waits for that report, gives the call time to block, and returns.
PROGRAM = """
import sys, threading, time
{setup}
ready = threading.Event()
def waiter():
    ready.set()
    {block}
threading.Thread(target=waiter, daemon=True).start()
assert ready.wait(10)
time.sleep(0.3)
"""


def never_read(frame):
    """Fake HMI responder: register reads go unanswered."""
    return [] if frame.service == READ else None


def rmi_case(fakes):
    # The status read goes unanswered; the FRC_Disconnect of the program's end is answered.
    fake = fakes(cls=FakeRmi, responder=lambda request: auto_reply(request) if "Communication" in request else None)
    setup = f"""
from velmora import rmi
d = rmi.RmiDriver(rmi.RmiDriverConfig({fake.address!r}))
d.connect()
h = d.send(rmi.FrcGetStatus())
"""
    return setup, "h.wait()", None


def hmi_read_case(fakes):
    fake = fakes(cls=FakeHmi)
    fake.responder = never_read
    setup = f"""
from velmora import hmi
d = hmi.HmiDriver({fake.address!r})
d.connect(10.0)
h = d.read(hmi.Register, 1)
"""
    return setup, "h.wait()", None


def hmi_register_asg_case(fakes):
    fake = fakes(cls=FakeHmiAsg)
    fake.responder = never_setasg
    setup = f"""
from velmora import hmi
d = hmi.HmiDriver({fake.address!r})
d.connect(10.0)
"""
    return setup, "d.register_asg(float, index=5, timeout_secs=1000.0)", None


def hmi_connect_case(fakes):
    fake = fakes(cls=FakeHmi, init_ack="silent")
    setup = f"""
from velmora import hmi
d = hmi.HmiDriver({fake.address!r})
"""
    return setup, "d.connect(1000.0)", None


def hspo_case(fakes):
    setup = f"""
from velmora import hspo
hspo.initialize_broker({hspo_listen_address()!r})
r = hspo.HspoReceiver({hspo_address()!r}, 8, 1.0)
"""
    return setup, "r.tcp.wait_for(1000.0)", None


STMO_SETUP = """
from velmora import JointFormat, JointTemplate, stmo
d = stmo.StreamMotionDriver({address!r}, 1)
d.connect()
d.start(10.0)
"""


def stmo_handle_case(fakes):
    # No statuses: the batch is never sent, so its handle never completes.
    fake = fakes(cls=FakeStmo, autostream=False)
    setup = STMO_SETUP.format(address=fake.address) + """
c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
h = d.command_motion([c])
"""
    return setup, "h.wait()", fake


def stmo_status_case(fakes):
    fake = fakes(cls=FakeStmo, autostream=False)
    setup = STMO_SETUP.format(address=fake.address) + """
loop = d.control_loop()
loop.__enter__()
"""
    return setup, "loop.wait_for_status(1000.0)", fake


def stmo_main_case(fakes):
    """The driver belongs to the main thread alone (the end-of-script path) while another thread
    waits elsewhere."""
    fake = fakes(cls=FakeStmo)
    setup = STMO_SETUP.format(address=fake.address) + f"""
from velmora import hspo
hspo.initialize_broker({hspo_listen_address()!r})
r = hspo.HspoReceiver({hspo_address()!r}, 8, 1.0)
"""
    return setup, "r.tcp.wait_for(1000.0)", fake


@stall_retried  # a stall over 0.5 s ends a Stream Motion case's stream, which the driver logs
@pytest.mark.parametrize("case", [rmi_case, hmi_read_case, hmi_register_asg_case, hmi_connect_case, hspo_case,
                                  stmo_handle_case, stmo_status_case, stmo_main_case],
                         ids=lambda c: c.__name__[:-5])
def test_exit_while_a_daemon_thread_waits(case, fake_rmi, py_subprocess):
    """fake_rmi makes fakes of any kind (cls=...), all stopped after the test."""
    for _ in range(RUNS):
        setup, block, stmo_fake = case(fake_rmi)
        r = py_subprocess(PROGRAM.format(setup=setup, block=block))
        assert (r.returncode, without_load_signs(r.stderr.splitlines())) == (0, []), r.stderr
        if stmo_fake is not None:
            assert stmo_fake.wait_stopped(), "no stop reached the controller, or a command came after it"


# A daemon thread's loop: the call {call} over and over, whatever it raises.
CALL_ON = """
def call_on():
    while True:
        try:
            {call}
        except Exception:
            pass
"""


# A daemon thread runs Python code of the caller's inside a velmora call as the interpreter exits:
# an argument's __index__, or the iteration of the caller's own sequence (a generator that the call
# holds). The interpreter ends such a thread by unwinding it, which leaves the binding layer no
# exception to translate, and would release what the call holds without the interpreter: the thread
# is held for the rest of the process's life instead, and the program ends with its main thread's
# status.
SPINNING = """
from collections.abc import Sequence
from velmora import JointFormat, JointTemplate, hmi
def spin():
    for _ in range(100_000):
        pass
class Index:
    def __index__(self):
        spin()
        return 1
class Joints(Sequence):
    def __len__(self):
        return 6
    def __getitem__(self, k):
        if not 0 <= k < 6:
            raise IndexError
        spin()
        return 0.0
d = hmi.HmiDriver("127.0.0.1")
""" + CALL_ON


@pytest.mark.parametrize("call", [
    "d.read(hmi.Register, Index(), 1)",
    "JointFormat.FanucDeg.convert_from(JointFormat.FanucRad, JointTemplate.SIX, Joints())",
], ids=["argument", "iteration"])
@SKIP_UNDER_ASAN
def test_exit_while_a_daemon_thread_runs_the_callers_code_inside_a_call(call, py_subprocess):
    for _ in range(RUNS):
        r = py_subprocess(PROGRAM.format(setup=SPINNING.format(call=call), block="call_on()"))
        assert (r.returncode, r.stderr) == (0, "")


# The same beside a streaming Stream Motion driver, for each call that iterates the caller's
# sequence or converts its items by the caller's code: __float__ (a Fraction's, a class's own), the
# __getitem__ of a Sequence subclass (whose iterator is a generator), the isinstance check against
# typing's or collections.abc's Sequence (of a new class each time, which no cache answers).
# Three threads make the call. The program holds data of its own, which the interpreter frees as it
# ends, while it unwinds those threads: an iterator released then without the interpreter would be
# unlinked from the collector's lists among objects already freed. The program ends with its main
# thread's status and prints nothing, and the controller gets the stop.
CALLING_BACK = STMO_SETUP + """
from collections.abc import Sequence
from fractions import Fraction
from velmora import hmi, rmi
def spin():
    for _ in range(20_000):
        pass
class Float:
    def __float__(self):
        spin()
        return 1.0
class Items(Sequence):
    def __init__(self, items):
        self.items = items
    def __len__(self):
        return len(self.items)
    def __getitem__(self, k):
        spin()
        return self.items[k]
zero = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
axis = stmo.AxisMotionConstraint([1.0] * 20, [1.0] * 20)
limit = stmo.JointMovementLimit(axis, axis, axis)
h = hmi.HmiDriver("127.0.0.1")
data = [[i] for i in range(200_000)]
""" + CALL_ON + """
for _ in range(2):
    threading.Thread(target=call_on, daemon=True).start()
"""


@stall_retried
@pytest.mark.parametrize("call", [
    "stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [Fraction(1, 3)] * 200)",
    "stmo.AxisMotionConstraint([Float()] * 20, [Float()] * 20)",
    "stmo.JointMovementLimits(1, Items([limit] * 6))",
    "d.command_motion(Items([zero] * 6))",
    "h.write(hmi.Register, 1, type('Value', (), dict())())",
    "JointFormat.FanucDeg.convert_from(JointFormat.FanucRad, JointTemplate.SIX, type('Value', (), dict())())",
    "rmi.RmiDriverConfig('127.0.0.1', software_options=Items([]))",
], ids=["try_from_joints", "AxisMotionConstraint", "JointMovementLimits", "command_motion", "hmi-write",
        "convert_from", "software_options"])
@SKIP_UNDER_ASAN
def test_exit_while_daemon_threads_run_the_callers_code_inside_calls_beside_a_streaming_driver(call, fake_rmi,
                                                                                              py_subprocess):
    for _ in range(RUNS):
        fake = fake_rmi(cls=FakeStmo)
        r = py_subprocess(PROGRAM.format(setup=CALLING_BACK.format(address=fake.address, call=call),
                                         block="call_on()"))
        assert (r.returncode, without_load_signs(r.stderr.splitlines())) == (0, []), r.stderr
        assert fake.wait_stopped(), "no stop reached the controller, or a command came after it"


# A daemon thread's call runs Python code of the caller's that the exiting interpreter ends, beside
# a streaming Stream Motion driver: the `packed` of an ipaddress address (a subclass here, so that
# the test knows when its code runs), the finalizer of a value the call releases, a garbage cycle's
# finalizer that the collector runs inside a read (from the index's `__index__`), the `add_note`
# of the caller's exception that a refused call notes (the finalizer of what it returns, run inside
# the handler that adds the note). The ending unwinds the thread through whatever frames of the call
# lie between its code and Python, noexcept ones among them. The caller's code here ends its own
# thread once the exit has begun, as the interpreter would end it, with pthread_exit: an atexit
# callback registered before velmora's import runs after velmora's own, and waits until the thread
# has gone on to end itself. Or it ends late: it sleeps without the interpreter through the
# interpreter's teardown, and the interpreter ends it as it takes the lock back; the exit's last
# steps wait (the C-level exit callback getchar, until `sleep` closes the pipe) so that this
# happens before the process ends. The program ends with its main thread's status, prints
# nothing, and the controller gets the stop.
ENDED_IN_CALL = """
import atexit, ctypes, gc, ipaddress, os, subprocess, threading, time
libc = ctypes.CDLL(None)
ending = threading.Event()
leaving = threading.Event()
held = os.pipe()
def end_threads():
    subprocess.Popen(["sleep", "1.5"], stdin=subprocess.DEVNULL, stdout=held[1], stderr=subprocess.DEVNULL)
    os.close(held[1])
    ending.set()
    leaving.wait(30)
    time.sleep(0.2)
atexit.register(end_threads)
""" + STMO_SETUP + """
from velmora import hmi, hspo, rmi
os.dup2(held[0], 0)
ctypes.pythonapi.Py_AtExit(ctypes.cast(libc.getchar, ctypes.c_void_p))
inside = threading.Event()
def end_at_exit():
    inside.set()
    ending.wait(60)
    leaving.set()
    libc.pthread_exit(None)
def end_late():
    inside.set()
    ending.wait(60)
    leaving.set()
    libc.usleep(700_000)
class Ends:
    def __del__(self):
        end_at_exit()
class Error(Exception):
    def add_note(self, note):
        {add_note}
class Refused:
    def __float__(self):
        raise Error
    def __len__(self):
        return 1
    def __getitem__(self, k):
        raise Error
class Address(ipaddress.IPv4Address):
    @property
    def packed(self):
        end_at_exit()
class Value(float):
    def __del__(self):
        end_at_exit()
class Made:  # items made as they are read: the call holds the only reference to each
    def __len__(self):
        return 6
    def __getitem__(self, k):
        if not 0 <= k < 6:
            raise IndexError
        return Value(0.0)
class Cycle:
    def __init__(self):
        self.me = self
    def __del__(self):
        end_at_exit()
class Index:
    def __index__(self):
        Cycle()
        gc.collect()
        return 1
h = hmi.HmiDriver("127.0.0.1")
threading.Thread(target=lambda: {call}, daemon=True).start()
assert inside.wait(30)
"""


CONFIG = "rmi.RmiDriverConfig('127.0.0.1')"


@stall_retried
@pytest.mark.parametrize("call, add_note", [
    ("hmi.HmiDriver(Address('127.0.0.1'))", ""),
    ("rmi.RmiDriverConfig(Address('127.0.0.1'))", ""),
    ("stmo.StreamMotionDriver(Address('127.0.0.1'), 1)", ""),
    ("hspo.HspoReceiver(Address('127.0.0.1'), 8, 1.0)", ""),
    ("stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, Made())", ""),
    ("h.read(hmi.Register, Index(), 2)", ""),
    (f"setattr({CONFIG}, 'timeout_secs', Refused())", "return Ends()"),
    (f"setattr({CONFIG}, 'timeout_secs', Refused())", "end_late()"),
    ("JointTemplate(Refused())", "end_late()"),
], ids=["HmiDriver", "RmiDriverConfig", "StreamMotionDriver", "HspoReceiver", "finalizer", "collector",
        "note-in-handler", "note-in-handler-late", "note-late"])
@SKIP_UNDER_ASAN
def test_exit_ends_a_daemon_thread_anywhere_in_a_call_beside_a_streaming_driver(call, add_note, fake_rmi,
                                                                                py_subprocess):
    fake = fake_rmi(cls=FakeStmo)
    r = py_subprocess(ENDED_IN_CALL.format(address=fake.address, call=call, add_note=add_note or "pass"))
    assert (r.returncode, without_load_signs(r.stderr.splitlines())) == (0, []), r.stderr
    assert fake.wait_stopped(), "no stop reached the controller, or a command came after it"


# A thread that ends inside a call other than by the exit's doing is a fault, and aborts the
# program as ever: a daemon thread while the program runs on, or the thread that runs the exit.
ENDED_ELSEWHERE = """
import atexit, ctypes, ipaddress, threading, time
pthread_exit = ctypes.CDLL(None).pthread_exit
class Address(ipaddress.IPv4Address):
    @property
    def packed(self):
        pthread_exit(None)
def make():
    from velmora import hmi
    hmi.HmiDriver(Address("127.0.0.1"))
"""

# So does another library's bug on a daemon thread once the exit has begun (the main thread waits
# in an atexit callback that runs after velmora's): std::terminate called while the thread holds the
# interpreter lock (a parked thread would hang the exit), or a C++ exception that nothing catches.
BUG_AT_EXIT = """
import atexit, ctypes, threading
ending = threading.Event()
atexit.register(lambda: (ending.set(), threading.Event().wait(30)))
import velmora
def bug():
    ending.wait(60)
    ctypes.{library}("libstdc++.so.6").{function}()
threading.Thread(target=bug, daemon=True).start()
"""
UNCAUGHT = "terminate called after throwing an instance of 'std::bad_alloc'\n  what():  std::bad_alloc\n"


@pytest.mark.parametrize("code, stderr", [
    (ENDED_ELSEWHERE + "import velmora\nthreading.Thread(target=make, daemon=True).start()\ntime.sleep(30)\n", None),
    (ENDED_ELSEWHERE + "atexit.register(make)\nimport velmora\n", None),
    (BUG_AT_EXIT.format(library="PyDLL", function="_ZSt9terminatev"), None),
    (BUG_AT_EXIT.format(library="CDLL", function="_ZSt17__throw_bad_allocv"), UNCAUGHT),
], ids=["while-running", "the-exiting-thread", "terminate-holding-the-lock", "uncaught-exception"])
@SKIP_UNDER_ASAN
def test_a_thread_ended_in_a_call_but_by_the_exit_aborts_the_program(code, stderr, py_subprocess):
    r = py_subprocess(code)
    assert (r.returncode, r.stderr) == (-signal.SIGABRT, stderr or "terminate called without an active exception\n")


def test_exit_status_is_the_main_threads(fake_rmi, py_subprocess):
    """sys.exit(3) from the main thread while a daemon thread waits: status 3, no output."""
    setup, block, _ = hspo_case(fake_rmi)
    r = py_subprocess(PROGRAM.format(setup=setup, block=block) + "sys.exit(3)\n")
    assert (r.returncode, r.stderr) == (3, "")


# --- What a program's end leaves to the kernel ----------------------------------------------------

HMI_CONNECT = """
from velmora import hmi
from velmora import _velmora_core as core
d = hmi.HmiDriver({address!r})
d.connect(10.0)
"""

RMI_CONNECT = """
from velmora import JointFormat, JointTemplate, rmi
from velmora import _velmora_core as core
d = rmi.RmiDriver(rmi.RmiDriverConfig({address!r}, buffer_cnt=255))
d.connect()
"""

# Connected, the program waits for a line on its standard input (the controller has stopped
# reading by then); then eight threads each queue requests and wait on them, and the main thread
# reports once the socket has taken bytes, and goes on with END.
WRITERS_PROGRAM = """
import sys, threading, time
{connect}
print("connected", flush=True)
sys.stdin.readline()
def writer(d):
    for h in [{request} for _ in range({per_thread})]:
        try:
            h.wait()
        except Exception:
            pass
for _ in range(8):
    threading.Thread(target=writer, args=(d,), daemon=True).start()
deadline = time.monotonic() + 30
while {written} == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
print("writing", flush=True)
{end}
"""

MOVE = ("rmi.FrcJointMotionJRep(rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 0, 0, 0, 0, -90, 0), "
        "rmi.SpeedType.TimeSec, 20, rmi.TermType.FINE, 0)")


def hmi_writers(fakes):
    """64 writes of 30000 registers (3.8 MB); the fake and its port."""
    fake = fakes(cls=FakeHmi, rcvbuf=4096)
    return fake, HMI_PORT, dict(connect=HMI_CONNECT.format(address=fake.address), per_thread=8,
                                request="d.write(hmi.Register, 1, [7] * 30_000)",
                                written='core._internal.hmi_runner_stats(d)["write_calls"]')


def rmi_writers(fakes):
    """256 motion lines (the in-flight bound lets 255 out); the fake and its session port."""
    fake = fakes(cls=FakeRmi, responder=None, rcvbuf=4096)
    return fake, fake.runner_port, dict(connect=RMI_CONNECT.format(address=fake.address), per_thread=32,
                                        request=f"d.send({MOVE})",
                                        written='core._internal.rmi_runner_stats(d)["sends"]')


def line_from(child, timeout=60.0):
    """The next line the child prints, or "" when none comes within `timeout` seconds."""
    ready, _, _ = select.select([child.stdout], [], [], timeout)
    return child.stdout.readline() if ready else ""


# The program ends while connected to a controller that has stopped reading, with requests the
# socket holds: killed, or by a normal exit while its threads still wait on the driver (which is
# then never released). Whatever it had queued never reaches the controller: once the program has
# ended, no socket of this host holds bytes to send to the controller's port (an orderly close
# would leave them to the kernel, to be sent whenever the controller reads again).
@pytest.mark.parametrize("case", [hmi_writers, rmi_writers], ids=["hmi", "rmi"])
@pytest.mark.parametrize("ending", ["SIGKILL", "exit"])
def test_nothing_a_program_queued_reaches_the_controller_after_its_end(case, ending, fake_rmi, tmp_path):
    if UNDER_ASAN and (case, ending) == (hmi_writers, "exit"):
        pytest.skip(ASAN_UNWIND)  # the interpreter ends the waiting writers
    fake, port, program = case(fake_rmi)
    code = WRITERS_PROGRAM.format(**program, end="time.sleep(60)" if ending == "SIGKILL" else "")
    errors = tmp_path / "stderr"
    with open(errors, "w") as err:
        child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=err, text=True)
    try:
        assert line_from(child) == "connected\n", errors.read_text()
        fake.stall_reading = True
        child.stdin.write("go\n")
        child.stdin.flush()
        assert line_from(child) == "writing\n", errors.read_text()
        if ending == "SIGKILL":
            child.kill()
        assert child.wait(60) == (-signal.SIGKILL if ending == "SIGKILL" else 0), errors.read_text()
    finally:
        child.kill()
        child.communicate(timeout=30)
    assert queued_to(fake.address, port) == 0


# A clean end closes the connection in order: the owner's disconnect, or the end of a program whose
# driver, every request answered, the interpreter releases as it exits. So does the RMI handshake
# connection, once the controller has answered.
@pytest.mark.parametrize("protocol", ["hmi", "rmi"])
@pytest.mark.parametrize("ending", ["disconnect()", "exit"])
def test_a_clean_end_closes_the_connection_in_order(protocol, ending, fake_rmi, py_subprocess):
    if protocol == "hmi":
        fake = fake_rmi(cls=FakeHmi)
        code = HMI_CONNECT.format(address=fake.address) + "d.read(hmi.Register, 1).wait_timeout(5.0)\n"
    else:
        fake = fake_rmi(cls=FakeRmi)
        code = RMI_CONNECT.format(address=fake.address) + "d.send(rmi.FrcGetStatus()).wait_timeout(5.0)\n"
    r = py_subprocess(code + ("d.disconnect()\n" if ending == "disconnect()" else ""))
    assert (r.returncode, r.stderr) == (0, "")
    if protocol == "hmi":
        assert wait_until(lambda: fake.ends, 10) == ["closed"]
    else:
        assert wait_until(lambda: fake.runner_ends and fake.handshake_ends, 10)
        assert (fake.handshake_ends, fake.runner_ends) == (["closed"], ["closed"])


# --- RMI sessions at the program's end, and a dropped driver --------------------------------------

# Ten drivers connected to controllers that answer nothing on the session: the program's end sends
# each its FRC_Disconnect at once and waits for all the replies together, at most 0.5 s, however
# many drivers: the drivers the interpreter releases as it exits, and those a daemon thread still
# holds (never released). Timed from the first FRC_Disconnect sent (INFO "Disconnect sent,
# terminating runner", on the wall clock as the log lines are) to the process's end: the
# interpreter's own end before it is not the drivers', nor ThreadSanitizer's pause at the very end.
TEN_SILENT = """
import threading
from velmora import rmi
drivers = [rmi.RmiDriver(rmi.RmiDriverConfig(address)) for address in {addresses!r}]
for d in drivers:
    d.connect()
{hold}
"""
HOLD = "threading.Thread(target=lambda: (drivers, threading.Event().wait(60)), daemon=True).start()"


def log_time(line):
    """The wall-clock time of a log line ("2026-01-02T03:04:05.123456Z  INFO ...")."""
    stamp = line.split(" ", 1)[0]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()


@stall_retried  # "at once" is judged by the clock
@pytest.mark.parametrize("hold", ["", HOLD], ids=["released", "held-by-a-daemon-thread"])
def test_a_programs_end_waits_for_ten_silent_controllers_at_once(fake_rmi, py_subprocess, hold):
    fakes = [fake_rmi(cls=FakeRmi, responder=None) for _ in range(10)]
    env = {"NO_COLOR": "1", "VELMORA_LOG": "info"}
    if "TSAN_OPTIONS" in os.environ:
        env["TSAN_OPTIONS"] = os.environ["TSAN_OPTIONS"] + ":atexit_sleep_ms=0"
    r = py_subprocess(TEN_SILENT.format(addresses=[f.address for f in fakes], hold=hold), env)
    ended = time.time()
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    sent = [log_time(ln) for ln in lines if ln.endswith("INFO velmora::rmi::driver: Disconnect sent, terminating runner")]
    late = [ln for ln in lines if ln.endswith("WARN velmora::rmi::driver: RMI disconnect reply not received in time")]
    assert (len(sent), len(late)) == (10, 10), r.stderr
    assert max(sent) - min(sent) < 0.4, "one after another, not at once"
    assert ended - min(sent) < 1.0
    for fake in fakes:
        assert fake.wait_for(lambda: fake.runner_ends == ["reset"], 10)
        assert fake.lines() == [{"Communication": "FRC_Disconnect"}]


def test_dropping_a_connected_driver_does_not_wait_for_the_controller(fake_rmi):
    """`del`, or the collector freeing a cycle, returns at once: the driver's own thread sends
    FRC_Disconnect and waits for its reply (0.5 s from a silent controller) after the drop."""
    import gc

    from velmora import rmi

    took = []
    for how in ["del", "collector"] * 2:
        fake = fake_rmi(cls=FakeRmi, responder=None)
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
        driver.connect()
        assert fake.wait_runner()
        gc.disable()
        try:
            if how == "collector":
                cycle = [driver]
                cycle.append(cycle)
                del cycle
            start = time.perf_counter()
            del driver
            if how == "collector":
                gc.collect(0)
            took.append(time.perf_counter() - start)
        finally:
            gc.enable()
        assert fake.wait_for(lambda: fake.lines() == [{"Communication": "FRC_Disconnect"}], 10)
        assert fake.wait_for(lambda: fake.runner_ends == ["reset"], 10)
    # The best of two tries of each: what a stall of the host adds is not the driver's.
    assert min(took[0], took[2]) < 0.010 and min(took[1], took[3]) < 0.010, took
