import json
import os
import re
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from fake_hmi import READ, fake_hmi, resp  # noqa: F401  (fixture)
from fake_hspo import listen_address as hspo_listen_address
from fake_stmo import command_position_bytes, decode, fake_stmo, threshold_bytes, version_bytes  # noqa: F401
from fake_util import (FORK_WARNING_TEXT, HAS_SUB_INTERPRETERS, SUB_INTERPRETERS, fork_warnings_as_expected, logged,
                       plain, wait_until, without_load_signs)
from stalls import stall_retried

# A test that fails after a stall of the host (its process stopped for 0.3 s or more, which ends
# a stream or stretches a window of time) runs again: those marked @stall_retried.
pytest_plugins = ["stall_retry"]

LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z TRACE velmora::py: Initializing Python module velmora\._velmora_core$"
)


def test_one_trace_line_at_import(py_subprocess):
    r = py_subprocess("import velmora", {"VELMORA_LOG": "trace", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and LINE.match(lines[0]), r.stderr


def test_silent_at_default_level(py_subprocess):
    r = py_subprocess("import velmora")
    assert r.returncode == 0 and r.stderr == ""


@pytest.mark.parametrize("no_color", [None, ""])
def test_colours_unless_no_color(py_subprocess, no_color):
    env = {"VELMORA_LOG": "trace"}
    if no_color is not None:
        env["NO_COLOR"] = no_color
    r = py_subprocess("import velmora", env)
    line = r.stderr.splitlines()[0]
    assert "\x1b[35mTRACE\x1b[0m" in line
    assert "\x1b[2mvelmora::py\x1b[0m\x1b[2m:\x1b[0m Initializing" in line
    assert re.match(r"^\x1b\[2m\d{4}-.*Z\x1b\[0m ", line)


# The effective level is observable through set_log_level(LogLevel.Off), which never changes it.
@pytest.mark.parametrize(
    "value, expected",
    [
        (" Debug\n", "Debug"),
        ("\u00a0info\u3000", "Info"),  # Unicode white space is trimmed
        ("debug\udcff", "Warn"),  # not valid UTF-8
        ("DEBUG", "Debug"),
        ("warning", "Warn"),
        ("velmora=debug", "Warn"),
        ("", "Warn"),
        ("OFF", "Off"),
        ("info", "Info"),
        ("error", "Error"),
        ("trace", "Trace"),
        (None, "Warn"),
    ],
)
def test_initial_level_from_environment(py_subprocess, value, expected):
    env = {} if value is None else {"VELMORA_LOG": value}
    r = py_subprocess("from velmora import *; print(repr(set_log_level(LogLevel.Off)))", env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"LogLevel.{expected}"


def test_set_log_level_only_raises_verbosity(py_subprocess):
    code = """
from velmora import *
import velmora._velmora_core as core
print(repr(set_log_level(LogLevel.Debug)))
print(repr(set_log_level(LogLevel.Warn)))
print(repr(set_log_level(LogLevel.Off)))
core._internal.emit_log(1, "velmora::test", "debug still shown", [])
"""
    r = py_subprocess(code, {"VELMORA_LOG": "info", "NO_COLOR": "1"})
    assert r.stdout.split() == ["LogLevel.Debug"] * 3
    assert r.stderr.rstrip("\n").endswith(" DEBUG velmora::test: debug still shown")


def test_set_log_level_from_off_enables_errors(py_subprocess):
    code = """
from velmora import *
import velmora._velmora_core as core
core._internal.emit_log(4, "velmora::test", "hidden", [])
print(repr(set_log_level(LogLevel.Error)))
core._internal.emit_log(4, "velmora::test", "shown", [("error", "boom")])
"""
    r = py_subprocess(code, {"VELMORA_LOG": "off", "NO_COLOR": "1"})
    assert r.stdout.strip() == "LogLevel.Error"
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].endswith(" ERROR velmora::test: shown error=boom")


def test_control_characters_are_escaped(py_subprocess):
    """Line breaks too: whatever text an event carries, it stays one line."""
    code = r"""
import velmora._velmora_core as core
core._internal.emit_log(3, "velmora::test", "a\x1bb\x07c\x7fd\u0085e\nf", [("v", "x\x08y\r\n2026 ERROR forged\u2028\x00\x01\t.")])
"""
    r = py_subprocess(code, {"VELMORA_LOG": "warn", "NO_COLOR": "1"})
    assert r.stderr.count("\n") == 1
    assert r.stderr.endswith(" WARN velmora::test: a\\x1bb\\x07c\\x7fd\\u{85}e\\nf "
                             "v=x\\x08y\\r\\n2026 ERROR forged\\u{2028}\\0\\u{1}\t.\n")


def test_log_level_enum():
    from velmora import LogLevel, set_log_level

    assert [int(getattr(LogLevel, n)) for n in ("Off", "Error", "Warn", "Info", "Debug", "Trace")] == list(range(6))
    assert repr(LogLevel.Info) == "LogLevel.Info"
    assert LogLevel.Info == 3 and LogLevel.Info != 4 and LogLevel.Info == LogLevel.Info
    assert LogLevel.Info != "Info"
    assert LogLevel.Off  # members are truthy
    with pytest.raises(TypeError):
        LogLevel.Info < LogLevel.Debug
    with pytest.raises(TypeError):
        LogLevel()
    with pytest.raises(TypeError, match="'int' object is not an instance of 'LogLevel'") as e:
        set_log_level(3)
    assert e.value.__notes__ == ["while processing 'level'"]


# --- numbers in fields ------------------------------------------------------------------------------

NUMBERS = [0.5, 2.0, 1e-07, -0.0, 0.0, 1e-05, 0.0001, 1e16, 1e15, 1.5e300, 5e-324, 0.1 + 0.2, 9999999999999998.0,
           float("nan"), float("inf"), float("-inf"), 0, -7, 2**63 - 1]


def test_number_fields_print_as_python_prints_them(py_subprocess):
    code = f"""
import json
import velmora._velmora_core as core
numbers = json.loads({json.dumps(NUMBERS)!r})
core._internal.emit_log(3, "velmora::test", "numbers", [(f"v{{i}}", v) for i, v in enumerate(numbers)])
"""
    r = py_subprocess(code, {"NO_COLOR": "1"})
    expected = " ".join(f"v{i}={v!r}" for i, v in enumerate(NUMBERS))
    assert r.stderr.endswith(f" WARN velmora::test: numbers {expected}\n"), r.stderr


@pytest.mark.parametrize("secs, text", [(0.5, "0.5"), (2.0, "2.0"), (1e-07, "1e-07")])
def test_float_field_of_a_driver_event(secs, text, capfd, fake_stmo):
    """A float field of a real event: the time-out of a start the controller never answers."""
    from velmora import stmo

    driver = stmo.StreamMotionDriver(fake_stmo(version=None).address, 1)
    try:
        driver.connect()
        capfd.readouterr()
        with pytest.raises(TimeoutError):
            driver.start(secs)
        err = plain(capfd.readouterr().err)
        assert f"STMO start timed out waiting for version response timeout_secs={text}\n" in err
    finally:
        driver.disconnect()


# --- repeats ----------------------------------------------------------------------------------------


@stall_retried
def test_repeats_are_limited_per_call_site(py_subprocess):
    """The first ten events of a site pass unchanged, then one per second carrying the count of
    those left out; another thread at that site and another site are not affected."""
    code = """
import threading, time
import velmora._velmora_core as core
I = core._internal
for i in range(25):
    I.emit_log(3, "velmora::test", "again", [("i", i)])
t = threading.Thread(target=lambda: [I.emit_log(3, "velmora::test", "again", [("t", n)]) for n in range(3)])
t.start()
t.join()
for kind in ("i32", "i16", "u16"):
    try:
        I.asg_unpack(kind, b"")
    except Exception:
        pass
time.sleep(1.2)
for i in range(25, 30):
    I.emit_log(3, "velmora::test", "again", [("i", i)])
"""
    r = py_subprocess(code, {"NO_COLOR": "1"})
    events = [re.sub(r"^\S+ +\S+ ", "", ln) for ln in r.stderr.splitlines()]
    again = [f"velmora::test: again i={i}" for i in range(10)]
    asg = [f"velmora::hmi::proto::asg: Malformed response: expected at least {n} bytes for {k} got=0"
           for n, k in ((4, "i32"), (2, "i16"), (2, "u16"))]
    other = [f"velmora::test: again t={n}" for n in range(3)]
    assert events == again + other + asg + ["velmora::test: again i=25 suppressed=15"], r.stderr


# --- a standard error that does not take the lines ----------------------------------------------

LINE_START = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) velmora::[a-z_:]+: ")

FILL_STDERR = """
import os
# Standard error is a pipe the parent does not read yet: fill it, so that every line has to wait.
os.set_blocking(2, False)
filled = 0
try:
    while True:
        filled += os.write(2, b"#" * 63 + b"\\n")
except BlockingIOError:
    pass
os.set_blocking(2, True)
"""


def read_line(stream, timeout=60.0):
    assert select.select([stream], [], [], timeout)[0], "the child did not answer in time"
    return stream.readline().strip()


def read_to_end(stream, timeout=60.0):
    """Everything `stream` gives until its end; fails when the end does not come in time."""
    chunks = []
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0 and select.select([stream], [], [], left)[0], "the stream did not end in time"
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            return b"".join(chunks).decode()
        chunks.append(chunk)


def start_child(code, env_extra=None):
    env = dict(os.environ)
    env.pop("VELMORA_LOG", None)
    env["NO_COLOR"] = "1"
    env.update(env_extra or {})
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def stop_child(child):
    if child.poll() is None:
        child.kill()
        child.wait()


def events_of(err):
    """The log lines of `err` (the filler lines left out), without timestamp and level."""
    return [re.sub(r"^\S+ +\S+ ", "", ln) for ln in err.splitlines() if not ln.startswith("#")]


def events_after_the_end(code, status, complete, env_extra=None):
    """Runs `code`, which prints "ending" as it ends with standard error a full pipe, reads the
    pipe right after and returns the module's log events and all of standard error, once
    complete(events) holds. A reader that the machine's load holds past the bound the end gives
    the lines sees less: the run is made again a bounded number of times (where the lines do not
    get out at the end, every run lacks them)."""
    for _ in range(3):
        child = start_child(code, env_extra)
        try:
            assert read_line(child.stdout) == "ending"
            _, err = child.communicate(timeout=60)
        finally:
            stop_child(child)
        assert child.returncode == status, err[-2000:]
        events = [e for e in events_of(err) if e.startswith("velmora::")]
        if complete(events):
            break
    return events, err


def read_until(fd, end, timeout=60.0):
    """What `fd` gives until `end` is in it; fails when that does not come in time."""
    got = b""
    deadline = time.monotonic() + timeout
    while end not in got:
        left = deadline - time.monotonic()
        assert left > 0 and select.select([fd], [], [], left)[0], f"{end!r} did not come in time"
        chunk = os.read(fd, 65536)
        assert chunk, f"the stream ended before {end!r}"
        got += chunk
    return got.decode()


def read_once_logged(child, last):
    """Once `child` prints "logged" (it has logged into a full standard error and waits for a line
    on standard input): reads standard error until `last`, lets the child end and returns all it
    wrote there."""
    assert read_line(child.stdout) == "logged"
    err = read_until(child.stderr.fileno(), last)
    child.stdin.write("go\n")
    child.stdin.flush()
    err += read_to_end(child.stderr)
    child.wait(timeout=60)
    return err


def test_lines_logged_while_stderr_is_stalled_come_out_in_order_once_it_is_read():
    """Python threads log 150 lines while standard error is a pipe nobody reads: each waits for
    it a bounded time (much less once it is known stalled), and the lines stay queued. Once the
    pipe is read they all come out, in the order they were logged across the threads, while the
    program waits for something else."""
    code = FILL_STDERR + """
import sys, threading
import velmora._velmora_core as core
def log(first, end):
    for i in range(first, end):
        core._internal.reset_log_repeats()
        core._internal.emit_log(3, "velmora::test", "stalled", [("i", i)])
log(0, 50)
t = threading.Thread(target=log, args=(50, 100))
t.start()
t.join()
log(100, 150)
print("logged", flush=True)
sys.stdin.readline()
"""
    child = start_child(code)
    try:
        err = read_once_logged(child, b"stalled i=149\n")
    finally:
        stop_child(child)
    assert child.returncode == 0, err[-2000:]
    assert events_of(err) == [f"velmora::test: stalled i={i}" for i in range(150)]


def stray_before_each_read(fake, seqs):
    """Responder: each register read is answered after a response to no request (key from `seqs`),
    which the driver's I/O thread logs before the read's reply completes the call."""
    def answer(f):
        if f.service != READ:
            return None
        return [resp(next(seqs)), fake.auto_reply(f)]
    return answer


def test_lines_of_two_io_threads_and_python_threads_come_out_in_the_order_logged(fake_hmi):
    """Standard error is a full pipe nobody reads. Two SNPX HMI drivers' I/O threads log a line
    each in turn, the driver started second first, and a Python thread logs between the rounds;
    each line is logged after the previous one's call returned. Once the pipe is read they come
    out in that order, not one I/O thread's lines before the other's."""
    fakes = [fake_hmi(), fake_hmi()]
    for k, fake in enumerate(fakes):  # keys no request of the driver's is waiting on
        fake.responder = stray_before_each_read(fake, iter(range(0xA0 + 0x10 * k, 0xB0 + 0x10 * k)))
    code = f"""
import sys
from velmora import hmi
import velmora._velmora_core as core
drivers = [hmi.HmiDriver(address) for address in {[f.address for f in fakes]!r}]
for d in drivers:
    d.connect(60.0)
""" + FILL_STDERR + """
def python(n):
    core._internal.reset_log_repeats()
    core._internal.emit_log(3, "velmora::test", "python", [("n", n)])
python(0)
for n in range(1, 4):
    for k in (1, 0):
        drivers[k].read(hmi.Register, 1).wait_timeout(60.0)
    python(n)
print("logged", flush=True)
sys.stdin.readline()
for d in drivers:
    d.disconnect()
"""
    child = start_child(code)
    try:
        err = read_once_logged(child, b"velmora::test: python n=3\n")
    finally:
        stop_child(child)
    assert child.returncode == 0, err[-2000:]
    stray = "velmora::hmi::runner: HMI runner received response with no awaiting handle seq={}"
    expected = ["velmora::test: python n=0"]
    for n in range(3):
        expected += [stray.format(0xB0 + n), stray.format(0xA0 + n), f"velmora::test: python n={n + 1}"]
    assert events_of(err) == expected


@pytest.mark.parametrize("ending, status", [("", 0), ("raise KeyboardInterrupt", -signal.SIGINT)],
                         ids=["return", "ctrl-c"])
def test_a_program_that_ends_with_stderr_full_reports_the_lines_it_dropped(ending, status):
    """A Python thread logs 2000 lines into a full pipe: the first wait in the queue, those it has
    no room for are dropped. The program ends, normally or by Ctrl-C, and the pipe is read right
    after: the queued lines come out in order, then the count of the others, at the most severe
    level among them; the two add up."""
    code = FILL_STDERR + f"""
import velmora._velmora_core as core
for i in range(2000):
    core._internal.reset_log_repeats()
    core._internal.emit_log(4 if i == 1999 else 3, "velmora::test", "line", [("i", i)])
print("ending", flush=True)
{ending}
"""
    count = re.compile(r"velmora::log: Log lines dropped: standard error did not take them in time dropped=(\d+)")
    events, err = events_after_the_end(code, status, lambda events: events and count.fullmatch(events[-1]))
    report = count.fullmatch(events[-1] if events else "")
    assert report, events[-3:]
    assert events[:-1] == [f"velmora::test: line i={i}" for i in range(2000 - int(report[1]))], events[-3:]
    assert [ln for ln in err.splitlines() if "velmora::log" in ln][0].split()[1] == "ERROR"


def test_ctrl_c_reaches_a_thread_that_logs_into_a_full_stderr():
    """A loop that logs line after line into a full pipe nobody reads (each line waits its bound)
    gets Ctrl-C's KeyboardInterrupt: the wait is bounded and the interpreter goes on after it."""
    code = FILL_STDERR + """
import signal
import velmora._velmora_core as core
signal.signal(signal.SIGINT, signal.default_int_handler)  # even when the parent ignores SIGINT
print("logging", flush=True)
i = 0
while True:  # once the queue is full its lines are dropped at once
    core._internal.reset_log_repeats()
    core._internal.emit_log(3, "velmora::test", "waits", [("i", i)])
    i += 1
"""
    child = start_child(code)
    try:
        assert read_line(child.stdout) == "logging"
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        stop_child(child)
    assert child.returncode == -signal.SIGINT, err[-2000:]
    assert "KeyboardInterrupt" in err


def test_lines_while_fd2_is_closed_are_counted_as_closed(py_subprocess, tmp_path):
    """Lines logged while fd 2 is closed are dropped; once the program opens fd 2 again the next
    line goes there, followed by the count, which says why."""
    path = tmp_path / "stderr.txt"
    code = f"""
import os
import velmora._velmora_core as core
core._internal.emit_log(3, "velmora::test", "before", [])
os.close(2)
for i in range(3):
    core._internal.emit_log(4, "velmora::test", "lost", [("i", i)])
fd = os.open({str(path)!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
assert fd == 2, fd
core._internal.emit_log(2, "velmora::test", "after", [])
"""
    r = py_subprocess(code, {"VELMORA_LOG": "info", "NO_COLOR": "1"})
    assert r.returncode == 0
    assert events_of(r.stderr) == ["velmora::test: before"], r.stderr
    lines = path.read_text().splitlines()
    assert events_of(path.read_text()) == ["velmora::test: after",
                                           "velmora::log: Log lines dropped: standard error was closed dropped=3"]
    assert " ERROR velmora::log: " in lines[1]


# --- who writes a line --------------------------------------------------------------------------

WHO_WRITES = """
import json, os, threading
import velmora._velmora_core as core
from velmora import stmo
I = core._internal

def written_by(tid):
    with open(f"/proc/self/task/{tid}/io") as f:
        return int(next(ln for ln in f if ln.startswith("wchar:")).split()[1])

def tasks_named(name):
    found = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == name:
                    found.append(tid)
        except FileNotFoundError:  # a thread that has just ended
            pass
    return found

def log_lines():
    # The bytes this thread wrote while it logged five lines of more than 1000 bytes.
    me = threading.get_native_id()
    before = written_by(me)
    for i in range(5):
        I.reset_log_repeats()
        I.emit_log(3, "velmora::test", "mine", [("i", i), ("v", "z" * 1000)])
    return written_by(me) - before

def on_a_thread():
    got = []
    t = threading.Thread(target=lambda: got.append(log_lines()))
    t.start()
    t.join()
    return got[0]

out = {"alone": [log_lines(), on_a_thread()], "writer_alone": tasks_named("velmora-log")}
d = stmo.StreamMotionDriver(ADDRESS, 1)
d.connect()
[writer] = tasks_named("velmora-log")  # it runs while an I/O thread does
before = written_by(writer)
out["beside_io"] = [log_lines(), on_a_thread()]
out["writer"] = written_by(writer) - before
d.disconnect()
print(json.dumps(out))
"""


@pytest.mark.skipif(not os.path.exists("/proc/thread-self/io"), reason="no per-thread I/O counts on this system")
def test_a_python_thread_writes_its_own_lines(fake_stmo, py_subprocess):
    """A line logged from a Python thread is written by that thread (the kernel's per-thread count
    of bytes written shows it), the main thread or another, whether or not an I/O thread runs;
    the logger's thread is not started for them, and while an I/O thread keeps it running it
    writes none of them."""
    fake = fake_stmo()
    r = py_subprocess(WHO_WRITES.replace("ADDRESS", repr(fake.address)), {"NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr[-2000:]
    out = json.loads(r.stdout)
    assert out["writer_alone"] == [], out
    assert all(n >= 5 * 1000 for n in out["alone"] + out["beside_io"]), out
    assert out["writer"] < 1000, out
    assert sum(e.startswith("velmora::test: mine") for e in events_of(r.stderr)) == 20


def test_a_python_thread_s_line_follows_the_lines_logged_before_it(fake_stmo):
    """Lines come out in the order they were logged across threads: a driver's I/O thread logs
    its last line before the Python thread that joined it logs "disconnected", session after
    session."""
    fake = fake_stmo()
    code = STMO_SESSION.format(address=fake.address) + """
for _ in range(10):  # as many as the repeat limit lets the main thread's lines through
    session()
"""
    child = start_child(code, {"VELMORA_LOG": "info"})
    try:
        _, err = child.communicate(timeout=60)
    finally:
        stop_child(child)
    assert child.returncode == 0, err
    assert events_of(err) == session_events(fake.address) * 10


# --- standard error as the program has it --------------------------------------------------------

STMO_SESSION = """
from velmora import stmo
def session():
    d = stmo.StreamMotionDriver({address!r}, 1)
    d.connect()
    d.disconnect()
"""
SESSION_EVENTS = ["velmora::stmo::driver: Attempting to connect StreamMotionDriver addr={address}",
                  "velmora::stmo::driver: StreamMotionDriver connected addr={address}",
                  "velmora::stmo::driver: StreamMotionDriver disconnecting addr={address}",
                  "velmora::stmo::driver: StreamMotionContext exiting (never started)",
                  "velmora::stmo::driver: StreamMotionDriver disconnected addr={address}"]


def session_events(address):
    return [e.format(address=address) for e in SESSION_EVENTS]


def test_stderr_pointed_elsewhere_is_let_go(fake_stmo):
    """Once the program points fd 2 at /dev/null, the reader of its old pipe sees the pipe's end
    while the program still runs; later lines go to /dev/null."""
    fake = fake_stmo()
    code = STMO_SESSION.format(address=fake.address) + """
import os, sys
session()
devnull = os.open(os.devnull, os.O_WRONLY)
os.dup2(devnull, 2)
os.close(devnull)
print("moved", flush=True)
sys.stdin.readline()
session()
print("done", flush=True)
"""
    child = start_child(code, {"VELMORA_LOG": "info"})
    try:
        assert read_line(child.stdout) == "moved"
        err = read_to_end(child.stderr, timeout=10.0)
        assert child.poll() is None, "the pipe ended only with the program"
        child.stdin.write("go\n")
        child.stdin.flush()
        assert read_line(child.stdout) == "done"
        child.wait(timeout=60)
    finally:
        stop_child(child)
    assert child.returncode == 0, err
    assert sorted(events_of(err)) == sorted(session_events(fake.address)), err


@pytest.mark.parametrize("devnull_first", [False, True], ids=["stderr", "devnull"])
def test_a_file_on_a_freed_number_holds_only_what_the_program_wrote(py_subprocess, fake_stmo, tmp_path, devnull_first):
    """A daemon's set-up: after lines were logged the program closes its descriptors (fd 2 first
    pointed at /dev/null, or not) and opens a file, which takes a freed number. The file holds
    what the program wrote and nothing else, and stays the program's to write and close."""
    fake = fake_stmo()
    path = tmp_path / "data.txt"
    code = STMO_SESSION.format(address=fake.address) + f"""
import os
session()
if {devnull_first}:
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    os.close(devnull)
os.closerange(3, 1024)
fd = os.open({str(path)!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
print(fd, flush=True)
os.write(fd, b"one\\n")
session()
os.write(fd, b"two\\n")
os.close(fd)
"""
    r = py_subprocess(code, {"VELMORA_LOG": "info", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    assert 3 <= int(r.stdout) < 1024  # a number the program closed
    assert path.read_bytes() == b"one\ntwo\n"
    expected = session_events(fake.address) * (1 if devnull_first else 2)
    assert sorted(events_of(r.stderr)) == sorted(expected), r.stderr


def test_stderr_closed_at_start_is_never_written(fake_hmi, fake_stmo):
    """A program started with fd 2 closed (`2>&-`): the sockets the drivers open may take that
    number, yet no log line reaches a controller; the HMI read returns its value."""
    hmi_fake, stmo_fake = fake_hmi(), fake_stmo()
    hmi_fake.set_register(5, 1234)
    code = f"""
import sys
from velmora import JointFormat, JointTemplate, hmi, stmo
print(sys.__stderr__ is None, flush=True)
h = hmi.HmiDriver({hmi_fake.address!r})
h.connect(60.0)
print(h.read(hmi.Register, 5).wait_timeout(60.0), flush=True)
h.disconnect()
d = stmo.StreamMotionDriver({stmo_fake.address!r}, 1)
d.connect()
d.start(60.0)
c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
d.command_motion([c]).wait_timeout(60.0)
d.disconnect()
print("done", flush=True)
"""
    env = dict(os.environ, VELMORA_LOG="info")
    env.pop("NO_COLOR", None)
    r = subprocess.run(["/bin/sh", "-c", 'exec "$0" -c "$1" 2>&-', sys.executable, code], env=env,
                       stdout=subprocess.PIPE, text=True, timeout=60)
    assert (r.returncode, r.stdout.split()) == (0, ["True", "1234", "done"])
    # The stop the driver sent last has reached the fake controller, and so has all before it.
    assert stmo_fake.wait_packets(2, timeout=60) and len(stmo_fake.commands()) >= 1
    sent = [f.raw for f in hmi_fake.frames] + [d for _, d in stmo_fake.received]
    assert not [d for d in sent if b"velmora" in d or b"\x1b[" in d], "log text reached a controller"


@pytest.mark.parametrize("ending, status", [("", 0), ("raise KeyboardInterrupt", -signal.SIGINT)],
                         ids=["return", "ctrl-c"])
def test_lines_handed_over_at_exit_get_out(fake_stmo, ending, status):
    """A driver still held by a daemon thread is stopped at interpreter exit, and its I/O thread's
    last line is handed over then; standard error is a full pipe until right after: the line
    is written before the process ends, also when an uncaught KeyboardInterrupt ends it (the
    interpreter then ends the process by SIGINT, without exit())."""
    fake = fake_stmo()
    code = f"""
import threading
from velmora import stmo
ready = threading.Event()
def hold():
    d = stmo.StreamMotionDriver({fake.address!r}, 1)
    d.connect()
    d.start(60.0)
    ready.set()
    threading.Event().wait(100)
threading.Thread(target=hold, daemon=True).start()
assert ready.wait(60)
""" + FILL_STDERR + f"""
print("ending", flush=True)
{ending}
"""
    last = "velmora::stmo::driver: StreamMotionContext exited"
    events, _ = events_after_the_end(code, status, lambda events: events[-1:] == [last], {"VELMORA_LOG": "info"})
    assert events[-1:] == [last], events[-3:]


@pytest.mark.skipif(not HAS_SUB_INTERPRETERS, reason="this Python offers no sub-interpreters")
@pytest.mark.parametrize("sub_interpreter", ["made", "running on another thread"])
def test_calls_that_log_without_the_interpreter_lock_beside_a_sub_interpreter(fake_stmo, fake_hmi, py_subprocess,
                                                                             sub_interpreter):
    """Once a sub-interpreter exists, made on the main thread, and also while another thread runs
    code in it, the calls that log while they run without the interpreter lock (an HSPO broker's
    start and end, a Stream Motion and an SNPX HMI connect and disconnect) neither crash nor lose
    a line."""
    stmo_fake, hmi_fake = fake_stmo(), fake_hmi()
    code = SUB_INTERPRETERS + f"""
import threading
from velmora import hmi, hspo, stmo
sub = make_interpreter()
stop = threading.Event()
def keep_running():
    while not stop.is_set():
        run_in(sub, "sum(range(1000))")
runner = threading.Thread(target=keep_running)
if {sub_interpreter == "running on another thread"!r}:
    runner.start()
for _ in range(3):
    hspo.initialize_broker({hspo_listen_address()!r})
    d = stmo.StreamMotionDriver({stmo_fake.address!r}, 1)
    d.connect()
    d.disconnect()
    h = hmi.HmiDriver({hmi_fake.address!r})
    h.connect(60.0)
    h.disconnect()
    hspo.destroy_broker()
stop.set()
if runner.is_alive():
    runner.join(30)
print("done")
"""
    r = py_subprocess(code, {"VELMORA_LOG": "info", "NO_COLOR": "1"})
    assert (r.returncode, r.stdout.strip()) == (0, "done"), r.stderr
    events = [re.sub(r" addr=\S+$", "", e) for e in events_of(r.stderr)]
    for expected in ["velmora::hspo: Initializing HSPO broker", "velmora::hspo: HSPO broker initialized",
                     "velmora::stmo::driver: StreamMotionDriver connected",
                     "velmora::stmo::driver: StreamMotionDriver disconnected",
                     "velmora::hmi: HmiDriver connected", "velmora::hmi: HmiDriver disconnected",
                     "velmora::hspo: Destroying HSPO broker"]:
        assert events.count(expected) == 3, (expected, events)


# --- writers that must not be held ---------------------------------------------------------------

STMO_BURST_CHILD = """
import sys
from velmora import JointFormat, JointTemplate, stmo
d = stmo.StreamMotionDriver({address!r}, 1)
d.connect()
d.start(60.0)
# One command, then the driver holds the setpoint: it answers every status.
c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
d.command_motion([c]).wait_timeout(60.0)
{fill}
print("ready", flush=True)
sys.stdin.readline()
d.disconnect()
"""
# Garbage from the controller's address, each kind logged from its own call site: an empty
# datagram, one too short for a header, an unknown packet, a version answer nobody asked for,
# and a threshold table and a command position with bytes to spare.
BURST = [b"", b"\x01\x02\x03", b"\xff" * 20, version_bytes(3),
         threshold_bytes(1, 0, 2000, 8, [0.0] * 20, [0.0] * 20) + b"\0",
         command_position_bytes() + b"\0"]


def unanswered_after_burst(fake, stderr_read):
    """Runs a streaming child, sends it a burst of garbage and returns the statuses of the
    following half second that got no command, and the child's log lines."""
    fill = "" if stderr_read else FILL_STDERR
    child = start_child(STMO_BURST_CHILD.format(address=fake.address, fill=fill))
    err = []
    reader = threading.Thread(target=lambda: err.append(child.stderr.read()), daemon=True)
    try:
        if stderr_read:
            reader.start()
        assert read_line(child.stdout) == "ready"
        time.sleep(0.3)
        begin = time.monotonic()
        for _ in range(15):
            for g in BURST:
                fake.send_raw(g)
        time.sleep(0.8)
        child.stdin.write("done\n")
        child.stdin.flush()
        if not stderr_read:
            reader.start()
        child.wait(timeout=60)
        reader.join(60)
    finally:
        stop_child(child)
    assert child.returncode == 0, err
    answered = {p["seq"] for p in fake.commands() if "seq" in p}
    statuses = [s for t, s in list(fake.statuses_sent) if begin <= t < begin + 0.5]
    assert len(statuses) > 20
    return [s for s in statuses if s not in answered], events_of(err[0])


@stall_retried
def test_a_burst_of_events_with_stderr_full_leaves_no_status_unanswered(fake_stmo):
    """Distinct events in a burst (the first ten lines of each call site) while standard error
    is a full pipe nobody reads: the I/O thread only hands its lines over, so it answers as many
    statuses as in the same burst with standard error read (one more allowed for scheduling).
    The machine's load leaves statuses unanswered in either run by chance: the pair of runs is
    made again a bounded number of times (a thread held by the pipe misses them in every run)."""
    runs = []
    for _ in range(3):
        read_unanswered, read_events = unanswered_after_burst(fake_stmo(), stderr_read=True)
        assert sum("Received unknown packet" in e or "Received empty packet" in e for e in read_events) >= 20
        full_unanswered, _ = unanswered_after_burst(fake_stmo(), stderr_read=False)
        if len(full_unanswered) <= len(read_unanswered) + 1:
            return
        runs.append((full_unanswered, read_unanswered))
    pytest.fail(f"more statuses unanswered with standard error full in every run: {runs}")


@stall_retried
def test_a_full_stderr_does_not_hold_other_python_threads(fake_hmi):
    """A driver call logs while standard error is a full pipe: it waits for it without the
    interpreter, so a thread that ticks every millisecond keeps ticking."""
    fake = fake_hmi()
    code = FILL_STDERR + f"""
import threading, time
from velmora import hmi
gaps = []
stop = threading.Event()
def tick():
    last = time.monotonic()
    while not stop.is_set():
        time.sleep(0.001)
        now = time.monotonic()
        gaps.append(now - last)
        last = now
t = threading.Thread(target=tick)
t.start()
time.sleep(0.05)
begin = time.monotonic()
for _ in range(3):
    h = hmi.HmiDriver({fake.address!r})
    h.connect(60.0)
    h.disconnect()
took = time.monotonic() - begin
stop.set()
t.join()
print(max(gaps), took, flush=True)
"""
    child = start_child(code, {"VELMORA_LOG": "info"})
    try:
        longest, took = map(float, read_line(child.stdout).split())
        _, err = child.communicate(timeout=60)
    finally:
        stop_child(child)
    assert child.returncode == 0, err
    assert took >= 0.4  # the first line did wait for standard error
    assert longest < 0.1, longest


STOP_CHILD = """
import sys, time
from velmora import stmo
d = stmo.StreamMotionDriver({address!r}, 1)
d.connect()
d.start(60.0)
""" + FILL_STDERR + """
print("full", flush=True)
sys.stdin.readline()
print(time.monotonic(), flush=True)
{ending}
"""
STOP_AT_DISCONNECT = """
d.disconnect()
print("logged", flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("ending", [STOP_AT_DISCONNECT, ""], ids=["disconnect", "end"])
def test_the_stop_waits_for_no_log_line(fake_stmo, ending):
    """At `info`, with standard error a full pipe nobody reads, the stop reaches the controller
    right after disconnect() is called or the program ends: the line logged before it does not
    wait for standard error (which would hold the stop 500 ms), and once the pipe is read it
    comes out in its place. The machine's load may hold up a run: it is made again a bounded
    number of times (a stop that waits for the line is late in every run)."""
    late = []
    for _ in range(3):
        fake = fake_stmo()
        child = start_child(STOP_CHILD.format(address=fake.address, ending=ending), {"VELMORA_LOG": "info"})
        try:
            assert read_line(child.stdout) == "full"
            child.stdin.write("go\n")
            child.stdin.flush()
            called = float(read_line(child.stdout))
            assert fake.wait_packets(2, timeout=60), "no stop came"
            stopped = next(t for t, d in list(fake.received) if d[:4] == b"\0\0\0\x02")
            if ending:
                err = read_once_logged(child, f"StreamMotionDriver disconnected addr={fake.address}\n".encode())
            else:
                _, err = child.communicate(timeout=60)
        finally:
            stop_child(child)
        assert child.returncode == 0, err[-2000:]
        if ending:
            # The thread logs the version start handed it whenever it gets to that message: on a
            # loaded machine that may be after disconnect() has logged.
            version = "velmora::stmo::driver: Detected Stream Motion protocol version version=3"
            events = events_of(err)
            assert events.count(version) == 1, events
            assert [e for e in events if e != version][-3:] == [
                f"velmora::stmo::driver: StreamMotionDriver disconnecting addr={fake.address}",
                "velmora::stmo::driver: StreamMotionContext exited",
                f"velmora::stmo::driver: StreamMotionDriver disconnected addr={fake.address}"], events
        if stopped - called < 0.25:
            return
        late.append(stopped - called)
    pytest.fail(f"the stop came late in every run: {late} s after the call or the end")


def test_a_watching_call_that_logs_a_lost_runner_does_not_wait_for_standard_error(fake_rmi):
    """RmiDriver.is_connected() logs each time it finds the runner ended (an ERROR line); with
    standard error a full pipe nobody reads, the line is queued and the call still answers at
    once (waiting for the line would hold it 500 ms)."""
    fake = fake_rmi()
    code = f"""
import sys, time
from velmora import rmi
d = rmi.RmiDriver(rmi.RmiDriverConfig({fake.address!r}))
d.connect()
print("connected", flush=True)
deadline = time.monotonic() + 60
while d.is_connected() and time.monotonic() < deadline:
    time.sleep(0.01)
""" + FILL_STDERR + """
took = []
for _ in range(3):
    begin = time.monotonic()
    assert not d.is_connected()
    took.append(time.monotonic() - begin)
print(max(took), flush=True)
sys.stdin.readline()
"""
    dead = b"RMI runner thread is dead, connection lost"
    child = start_child(code)
    try:
        assert read_line(child.stdout) == "connected"
        assert fake.wait_runner()
        fake.close_runner()
        longest = float(read_line(child.stdout))
        # The line of every call, the one before the pipe was full included, comes out once read.
        err = b""
        deadline = time.monotonic() + 60
        while err.count(dead) < 4:
            left = deadline - time.monotonic()
            assert left > 0 and select.select([child.stderr], [], [], left)[0], err[-2000:]
            chunk = os.read(child.stderr.fileno(), 65536)
            assert chunk, err[-2000:]
            err += chunk
        child.stdin.write("go\n")
        child.stdin.flush()
        child.wait(timeout=60)
    finally:
        stop_child(child)
    assert child.returncode == 0
    assert longest < 0.25, longest


def read_slowly(fd, until, timeout=60.0):
    """Reads `fd` in small pieces with pauses until `until` is in what it read."""
    got = b""
    deadline = time.monotonic() + timeout
    while until not in got and time.monotonic() < deadline:
        if select.select([fd], [], [], 1.0)[0]:
            got += os.read(fd, 1024)
            time.sleep(0.01)
    return got


@pytest.mark.parametrize("blocking", [True, False], ids=["blocking", "non-blocking"])
def test_an_io_thread_s_long_line_into_a_slowly_drained_pipe_arrives_whole(fake_stmo, blocking):
    """An I/O thread's line longer than PIPE_BUF (an undecodable datagram's bytes), logged while
    the pipe is full, is written whole however long the reader takes; the program's blocking mode
    of fd 2 stays as it set it."""
    fake = fake_stmo()
    fill = FILL_STDERR + f"os.set_blocking(2, {blocking})\n"
    code = STMO_BURST_CHILD.format(address=fake.address, fill=fill) + "print(os.get_blocking(2), flush=True)\n"
    child = start_child(code)
    datagram = (b"\xff" + bytes(range(256)) * 8)[:2048]  # as much as a datagram the driver reads
    try:
        assert read_line(child.stdout) == "ready"
        fake.send_raw(datagram)
        time.sleep(0.3)  # the line waits for the pipe
        err = read_slowly(child.stderr.fileno(), b"len=2048\n")
        child.stdin.write("done\n")
        child.stdin.flush()
        assert read_line(child.stdout) == str(blocking)
        child.wait(timeout=60)
    finally:
        stop_child(child)
    assert child.returncode == 0
    unknown = [e for e in events_of(err.decode()) if "Received unknown packet" in e]
    assert unknown == ["velmora::stmo::driver: Received unknown packet: ["
                       + ", ".join(f"{b:02X}" for b in datagram) + "] len=2048"], [e[:80] for e in unknown]


@pytest.mark.parametrize("size, end", [(20000, b"velmora::test: after\n"), (100000, b" dropped=1\n")],
                         ids=["rest-queued", "rest-beyond-the-queue"])
def test_a_python_thread_s_line_partly_out_waits_for_the_rest_or_is_cut_and_counted(size, end):
    """A long line from a Python thread finds room for only part of it in a pipe nobody reads
    further: the rest waits in the queue, ahead of the next line, and the line comes out whole
    once the pipe is read. When the queue has no room for the rest the line is cut there and
    counted, and the next line starts on a line of its own."""
    code = FILL_STDERR + f"""
import sys
import velmora._velmora_core as core
print("full", flush=True)
sys.stdin.readline()
core._internal.emit_log(3, "velmora::test", "long", [("v", "y" * {size})])
core._internal.emit_log(3, "velmora::test", "after", [])
print("logged", flush=True)
sys.stdin.readline()
"""
    child = start_child(code)
    try:
        assert read_line(child.stdout) == "full"
        fd = child.stderr.fileno()
        room = b""
        while len(room) < 8192:  # room for part of the line: the filler's first 128 lines
            assert select.select([fd], [], [], 60)[0], "the child did not fill its pipe"
            room += os.read(fd, 8192 - len(room))
        child.stdin.write("log\n")
        child.stdin.flush()
        err = read_once_logged(child, end)
    finally:
        stop_child(child)
    assert child.returncode == 0, err[-2000:]
    events = events_of(err)
    whole = f"velmora::test: long v={'y' * size}"
    if size == 20000:
        assert events == [whole, "velmora::test: after"], [e[:80] for e in events]
    else:
        assert events[0].startswith("velmora::test: long v=yyy") and whole.startswith(events[0]), events[0][:80]
        assert len(events[0]) < len(whole)
        assert events[1:] == ["velmora::test: after",
                              "velmora::log: Log lines dropped: standard error did not take them in time dropped=1"]


def test_forked_children_log_and_exit(py_subprocess, fake_hmi):
    """Children forked while another thread logs without pause: each child's lines, and a driver
    it connects, work in it; every child exits promptly with status 0 and every line is whole. Each
    fork raises the warning this Python raises at a fork of a multi-threaded process, no other."""
    fake = fake_hmi()
    code = f"""
import json, os, threading, time, warnings
import velmora._velmora_core as core
from velmora import hmi
I = core._internal
FORK_WARNING_TEXT = {FORK_WARNING_TEXT!r}
stop = threading.Event()
# The chatter logs without pause as each fork is made, and waits while the child runs: a flood
# through a child's whole life would hold up, on a busy machine, the fake controller it talks to.
chatting = threading.Event()
logged = [0]
def chatter():
    while not stop.is_set():
        if chatting.wait(0.01):
            I.reset_log_repeats()
            I.emit_log(3, "velmora::test", "parent", [("n", logged[0])])
            logged[0] += 1
t = threading.Thread(target=chatter)
t.start()
statuses = []
fork_warnings = []
for k in range(12):
    chatting.set()
    first, until = logged[0], time.monotonic() + 60
    while logged[0] < first + 20 and time.monotonic() < until:  # the chatter is at it
        time.sleep(0.001)
    with warnings.catch_warnings(record=True) as seen:
        warnings.filterwarnings("always", FORK_WARNING_TEXT, DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        try:
            I.reset_log_repeats()
            I.emit_log(3, "velmora::test", "child", [("k", k)])
            if k % 4 == 0:
                h = hmi.HmiDriver({fake.address!r})
                h.connect(60.0)
                h.read(hmi.Register, 1).wait_timeout(60.0)
                h.disconnect()
        finally:
            os._exit(0)
    chatting.clear()
    deadline = time.monotonic() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            status = "hung"
            break
        time.sleep(0.002)
    statuses.append(status)
    fork_warnings += [f"{{w.category.__name__}}: {{w.message}}" for w in seen]
stop.set()
t.join()
print(statuses)
print(json.dumps(fork_warnings))
"""
    # ThreadSanitizer ends a child that starts a thread after a threaded parent forked, unless told.
    tsan = ":".join(filter(None, [os.environ.get("TSAN_OPTIONS"), "die_after_fork=0"]))
    r = py_subprocess(code, {"VELMORA_LOG": "info", "NO_COLOR": "1", "TSAN_OPTIONS": tsan}, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    statuses, fork_warnings = r.stdout.splitlines()
    assert statuses == str([0] * 12), r.stderr[-2000:]
    assert fork_warnings_as_expected(json.loads(fork_warnings), forks=12), fork_warnings
    lines = r.stderr.splitlines()
    assert all(LINE_START.match(ln) for ln in lines), [ln for ln in lines if not LINE_START.match(ln)][:5]
    events = events_of(r.stderr)
    assert sorted(e for e in events if " child " in e or e.endswith(" child")) == \
        sorted(f"velmora::test: child k={k}" for k in range(12))
    assert sum(e.startswith("velmora::hmi: HmiDriver connected") for e in events) == 3
    assert any(e.startswith("velmora::test: parent ") for e in events)


FLOOD_CHILD = """
import sys, time
from velmora import JointFormat, JointTemplate, hmi, stmo
d = stmo.StreamMotionDriver(STMO, 1)
d.connect()
d.start(60.0)
# One command, then the driver holds the setpoint: it answers every status.
c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
d.command_motion([c]).wait_timeout(60.0)
h = hmi.HmiDriver(HMI)
h.connect(60.0)
""" + FILL_STDERR + """
print("full", flush=True)
sys.stdin.readline()
t = time.monotonic()
d.disconnect()
print(time.monotonic() - t, flush=True)
sys.stdin.readline()
h.disconnect()
"""
FLOOD_UNREAD = 2.0  # seconds of flood while nobody reads standard error
FLOOD_READ = 1.5  # then while the parent reads it


def flood_stmo(fake, stop):
    """Datagrams that decode as nothing, of up to 2048 bytes, about 10,000 a second."""
    garbage = [b"\xff" + os.urandom(n) for n in (7, 63, 500, 2047)]
    while not stop.is_set():
        for _ in range(12):
            for g in garbage:
                fake.send_raw(g)
        time.sleep(0.005)


def flood_hmi(fake, stop):
    """Short responses with a sequence number no request is waiting for."""
    batch = resp(200) * 200
    while not stop.is_set():
        try:
            fake.send_raw(batch)
        except OSError:
            return
        time.sleep(0.002)


@stall_retried
def test_flood_with_stderr_unread(fake_stmo, fake_hmi):
    """A controller floods unmatched SNPX replies and undecodable Stream Motion datagrams while
    standard error is a full pipe that nobody reads: the Stream Motion thread keeps answering
    statuses and disconnect returns; once the pipe is read it holds a few lines per second per
    event, the counts of repeats left out and of any lines the queue had no room for."""
    stmo_fake, hmi_fake = fake_stmo(), fake_hmi()
    code = FLOOD_CHILD.replace("STMO", repr(stmo_fake.address)).replace("HMI", repr(hmi_fake.address))
    child = start_child(code)
    stop = threading.Event()
    flooders = [threading.Thread(target=flood_stmo, args=(stmo_fake, stop), daemon=True),
                threading.Thread(target=flood_hmi, args=(hmi_fake, stop), daemon=True)]
    err = []
    reader = threading.Thread(target=lambda: err.append(child.stderr.read()), daemon=True)
    try:
        assert read_line(child.stdout) == "full"
        begin = time.monotonic()
        for t in flooders:
            t.start()
        time.sleep(FLOOD_UNREAD)
        end = time.monotonic()
        commands = [t for t, d in stmo_fake.received if begin <= t < end and d[:4] in (b"\0\0\0\x01", b"\0\0\0\x05")]
        statuses = [t for t, _ in stmo_fake.statuses_sent if begin <= t < end - 0.1]
        child.stdin.write("disconnect stmo\n")
        child.stdin.flush()
        disconnect_secs = float(read_line(child.stdout))
        reader.start()
        time.sleep(FLOOD_READ)
        stop.set()
        for t in flooders:
            t.join(10)
        flood_secs = time.monotonic() - begin
        child.stdin.write("disconnect hmi\n")
        child.stdin.flush()
        child.wait(timeout=60)
        reader.join(60)
    finally:
        stop.set()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert len(statuses) > 20 and len(commands) >= len(statuses) / 2, (len(statuses), len(commands))
    assert disconnect_secs < 5.0
    lines = [ln for ln in err[0].splitlines() if not ln.startswith("#")]
    assert all(LINE_START.match(ln) for ln in lines), lines
    per_event = 10 + flood_secs + 2  # the first ten, then one a second
    unmatched = [ln for ln in lines if "HMI runner received response with no awaiting handle" in ln]
    unknown = [ln for ln in lines if "Received unknown packet: " in ln]
    dropped = [ln for ln in lines if "velmora::log: Log lines dropped" in ln]
    assert 1 <= len(unmatched) <= per_event and len(unknown) <= per_event, lines
    assert [ln for ln in without_load_signs(lines) if ln not in unmatched + unknown + dropped] == []
    assert any(re.search(r" suppressed=[1-9]\d*$", ln) for ln in unmatched), unmatched
    # Lines beyond what the queue holds while the pipe is full are dropped and counted.
    assert all(re.search(r" dropped=[1-9]\d*$", ln) for ln in dropped), lines


# --- an I/O thread beside other threads at the log queue -------------------------------------------

HOLD = 1.5  # seconds another thread holds the log queue's lock: many cycles of 8 ms


def unknown_datagram(k):
    """A datagram the driver cannot decode, and the line its I/O thread logs for it."""
    data = b"\xff" + bytes([k]) * 7
    return data, "Received unknown packet: [" + ", ".join(f"{b:02X}" for b in data) + "] len=8"


def answered(fake, statuses):
    """Those of `statuses` ((time, seq) as the fake sent them) that a command carrying their
    sequence number answered, and when it arrived."""
    first = {}
    for t, data in list(fake.received):
        p = decode(data)
        if p["code"] in (1, 5) and "seq" in p:
            first.setdefault(p["seq"], t)
    return [(first[s], s) for _, s in statuses if s in first]


def test_an_io_thread_answers_statuses_while_another_thread_holds_the_log_queue(fake_stmo, capfd):
    """Another thread holds the log queue's lock for many cycles, as one kept off the processor
    while it holds it would, and the Stream Motion thread logs during the hold (datagrams it cannot
    decode): it hands its lines over without that lock, so it answers the statuses sent during the
    hold while the hold lasts (a thread waiting for the lock answers none of them before it ends).
    Its lines come out, in order, after the hold."""
    from velmora import JointFormat, JointTemplate, stmo
    import velmora._velmora_core as core

    fake = fake_stmo()
    driver = stmo.StreamMotionDriver(fake.address, 1)
    driver.connect()
    try:
        driver.start(60.0)
        # One command, then the driver holds the setpoint: it answers every status.
        c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
        driver.command_motion([c]).wait_timeout(60.0)
        capfd.readouterr()
        begin = time.monotonic()
        core._internal.hold_log_queue(HOLD)
        held_until = begin + HOLD  # at least: the hold began after `begin`
        for k in range(5):
            fake.send_raw(unknown_datagram(k)[0])
            time.sleep(0.05)
        logged_by = time.monotonic()  # the datagrams reach the thread before any later status
        time.sleep(max(0.0, held_until - time.monotonic()))
        during = [(t, s) for t, s in list(fake.statuses_sent) if logged_by <= t < held_until - 0.1]
        in_time = [a for a in answered(fake, during) if a[0] < held_until]
    finally:
        driver.disconnect()
    assert len(during) >= 10, during
    assert len(in_time) > len(during) / 2, (len(in_time), len(during))
    lines = [ln for ln in logged(capfd).splitlines() if "Received unknown packet" in ln]
    assert [ln.split(": ", 1)[1] for ln in lines] == [unknown_datagram(k)[1] for k in range(5)], lines
