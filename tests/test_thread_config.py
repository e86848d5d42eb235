import json
import os

import pytest

from fake_stmo import fake_stmo  # noqa: F401  (fixture)
from velmora import ThreadConfig


def test_defaults_and_values():
    assert isinstance(ThreadConfig(), ThreadConfig)
    ThreadConfig(priority=10, cpu_affinity=0)
    ThreadConfig(-(2**31), 2**64 - 1)
    assert not [a for a in dir(ThreadConfig()) if not a.startswith("_")]


@pytest.mark.parametrize(
    "kwargs, exc, arg",
    [
        ({"cpu_affinity": -1}, OverflowError, "cpu_affinity"),
        ({"cpu_affinity": 2**64}, OverflowError, "cpu_affinity"),
        ({"priority": 2**31}, OverflowError, "priority"),
        ({"priority": "5"}, TypeError, "priority"),
        ({"priority": 1.5}, TypeError, "priority"),
        ({"cpu_affinity": "0"}, TypeError, "cpu_affinity"),
    ],
)
def test_conversion_errors(kwargs, exc, arg):
    with pytest.raises(exc) as e:
        ThreadConfig(**kwargs)
    assert e.value.__notes__ == [f"while processing '{arg}'"]
    if exc is OverflowError:
        assert str(e.value) == "out of range integral type conversion attempted"


def test_io_thread_applies_config_and_logs_failure(py_subprocess):
    code = """
import velmora._velmora_core as core
from velmora import ThreadConfig
print(core._internal.run_configured_thread("fanuc-rmi-runner", None))
print(core._internal.run_configured_thread("fanuc-rmi-runner", ThreadConfig(priority=200)))
print(core._internal.run_configured_thread("hspo_server", ThreadConfig(cpu_affinity=100000)))
"""
    r = py_subprocess(code, {"VELMORA_LOG": "error", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    # The kernel keeps 15 characters of a thread name.
    assert r.stdout.split() == ["fanuc-rmi-runne", "fanuc-rmi-runne", "hspo_server"]
    lines = r.stderr.splitlines()
    assert len(lines) == 2
    assert lines[0].endswith(
        " ERROR velmora::thread_util: Failed to configure thread scheduling "
        "error=Invalid thread priority 200: expected 0 or 1 to 99")
    assert " ERROR velmora::thread_util: Failed to configure thread scheduling error=Invalid CPU index 100000" in lines[1]


def test_thread_ended_by_an_exception_logs_one_line(py_subprocess):
    code = "from velmora import _velmora_core as core\ncore._internal.run_failing_thread('fanuc-test-io', 'boom')\n"
    r = py_subprocess(code, {"NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    assert lines[0].endswith(" ERROR velmora::thread_util: I/O thread ended by an exception thread=fanuc-test-io "
                             "error=boom")


# The program pins its main thread to one processor and, where the system lets it, runs it under
# SCHED_FIFO; then it connects a Stream Motion driver whose I/O thread asks for the same: the
# first lines come from those threads. It reports the policy and processors of each thread.
LOGGER_THREAD_PROGRAM = """
import json, os
from velmora import ThreadConfig, stmo
process_cpus = sorted(os.sched_getaffinity(0))
cpu = process_cpus[-1]
os.sched_setaffinity(0, {cpu})
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    fifo = True
except PermissionError:
    fifo = False
d = stmo.StreamMotionDriver(ADDRESS, 1)
d.connect(ThreadConfig(priority=10 if fifo else 0, cpu_affinity=cpu))
threads = {}
for tid in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{tid}/comm") as f:
        name = f.read().strip()
    threads[name] = [os.sched_getscheduler(int(tid)), sorted(os.sched_getaffinity(int(tid)))]
d.disconnect()
print(json.dumps({"process_cpus": process_cpus, "cpu": cpu, "fifo": fifo, "threads": threads}))
"""


def test_the_logger_thread_runs_with_normal_scheduling_on_the_process_s_processors(fake_stmo, py_subprocess):
    """The logger's thread, started with the first I/O thread of a pinned real-time program, runs
    SCHED_OTHER on every processor the process had, while the I/O thread keeps what it asked for."""
    fake = fake_stmo()
    code = LOGGER_THREAD_PROGRAM.replace("ADDRESS", repr(fake.address))
    r = py_subprocess(code, {"VELMORA_LOG": "info", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert "StreamMotionDriver connected" in r.stderr, r.stderr
    threads = out["threads"]
    assert threads["velmora-log"] == [os.SCHED_OTHER, out["process_cpus"]], out
    # The kernel keeps 15 characters of a thread name.
    assert threads["fanuc-stmo-runn"] == [os.SCHED_FIFO if out["fifo"] else os.SCHED_OTHER, [out["cpu"]]], out
