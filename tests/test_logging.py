import json
import os
import re
import select
import subprocess
import sys
import threading
import time

import pytest

from fake_hmi import fake_hmi, resp  # noqa: F401  (fixture)
from fake_stmo import fake_stmo  # noqa: F401  (fixture)
from fake_util import plain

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
try:
    while True:
        os.write(2, b"#" * 63 + b"\\n")
except BlockingIOError:
    pass
os.set_blocking(2, True)
"""


def read_line(stream, timeout=60.0):
    assert select.select([stream], [], [], timeout)[0], "the child did not answer in time"
    return stream.readline().strip()


def start_child(code):
    env = dict(os.environ)
    env.pop("VELMORA_LOG", None)
    env["NO_COLOR"] = "1"
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def test_lines_that_stderr_cannot_take_are_dropped_and_counted():
    """A Python thread waits a bounded time for a full pipe, then drops the line; the first line
    that gets through again is followed by the count of those dropped."""
    code = FILL_STDERR + """
import sys, time
import velmora._velmora_core as core
t = time.monotonic()
for i in range(3):
    core._internal.emit_log(4, "velmora::test", "lost", [("i", i)])
print(time.monotonic() - t, flush=True)
sys.stdin.readline()
core._internal.emit_log(3, "velmora::test", "after", [])
"""
    child = start_child(code)
    try:
        elapsed = float(read_line(child.stdout))
        child.stdin.write("go\n")
        child.stdin.flush()
        _, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert elapsed < 5.0  # the bound is well below; a blocking write would wait while the pipe stays full
    events = [re.sub(r"^\S+ +\S+ ", "", ln) for ln in err.splitlines() if not ln.startswith("#")]
    assert events == ["velmora::test: after",
                      "velmora::log: Log lines dropped: standard error did not take them in time dropped=3"], err
    assert " ERROR velmora::log: " in err  # the most severe level among the dropped lines


FLOOD_CHILD = """
import sys, time
from velmora import JointFormat, JointTemplate, hmi, stmo
d = stmo.StreamMotionDriver(STMO, 1)
d.connect()
d.start(10.0)
# One command, then the driver holds the setpoint: it answers every status.
c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
d.command_motion([c]).wait_timeout(10.0)
h = hmi.HmiDriver(HMI)
h.connect(10.0)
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


def test_flood_with_stderr_unread(fake_stmo, fake_hmi):
    """A controller floods unmatched SNPX replies and undecodable Stream Motion datagrams while
    standard error is a full pipe that nobody reads: the Stream Motion thread keeps answering
    statuses and disconnect returns; once the pipe is read it holds a few lines per second per
    event, the counts of repeats left out and of lines dropped."""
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
    assert len(lines) == len(unmatched) + len(unknown) + len(dropped), lines
    assert any(re.search(r" suppressed=[1-9]\d*$", ln) for ln in unmatched), unmatched
    assert dropped and all(re.search(r" dropped=[1-9]\d*$", ln) for ln in dropped), lines
