"""The stall watch and the retries built on it: the interpreter lock held half a second by code in
C is no stall of the host, a process stopped half a second is one; a test that fails after a stall
runs again in one layer of tries, five in all, whether the plugin, retried_on_stalls or both run
it; a failure without a stall is reported at once."""

import ctypes
import os
import random
import re
import subprocess
import sys
import textwrap
import time

import pytest

import stalls
import velmora
from stalls import STALL, stall_retried, stalls_since

pytest_plugins = ["pytester", "stall_retry"]

TESTS = os.path.dirname(os.path.abspath(__file__))
HOLD = 0.5


def sleep_holding_the_lock():
    """A C call that sleeps without letting go of the interpreter lock (ctypes.PyDLL keeps it)."""
    ctypes.PyDLL(None).usleep(int(HOLD * 1e6))


def busy_holding_the_lock():
    """A C call that computes for HOLD seconds or more with the interpreter lock held: a sort of
    floats, which checks for no other thread while it runs, sized on this host."""
    n = 50_000
    while True:
        data = [random.random() for _ in range(n)]
        began = time.thread_time()
        sorted(data)
        if time.thread_time() - began >= HOLD:
            return
        n *= 2


def stopped_by_another_process():
    """SIGSTOP, and SIGCONT HOLD seconds later, from a process of its own."""
    pid = os.getpid()
    subprocess.run(["sh", "-c", f"kill -STOP {pid}; sleep {HOLD}; kill -CONT {pid}"], timeout=30)


def watch_sees(action):
    """(the stalls, the gaps the lock made) that the watch saw while action() ran."""
    time.sleep(0.1)  # a look of the watch's just before
    began = time.monotonic()
    action()
    time.sleep(0.1)  # the watch's look just after
    return stalls_since(began), stalls._watch.held_since(began)


# A test fails on a host that stalls for itself meanwhile; it then runs again (stall_retry).
@stall_retried
@pytest.mark.parametrize("hold", [sleep_holding_the_lock, busy_holding_the_lock], ids=["sleep in C", "busy in C"])
def test_the_lock_held_by_the_code_is_no_stall(hold):
    seen, held = watch_sees(hold)
    assert seen == []
    assert held and max(gap for _, gap, _ in held) >= HOLD * 0.9, "the watch waited for the lock throughout"


def test_a_stopped_process_is_a_stall():
    seen, _ = watch_sees(stopped_by_another_process)
    assert seen and max(gap for _, gap in seen) >= HOLD * 0.9, seen
    assert max(gap for _, gap in seen) >= STALL


# --- one layer of tries ----------------------------------------------------------------------------

INNER = """
import pytest
from fake_stmo import retried_on_stalls
from stalls import stall_retried

pytest_plugins = ["stall_retry"]
runs = []


class Watched:
    def stalled(self):
        return STALLED


def attempt(watch):
    runs.append(1)
    watch(Watched())
    assert False, f"run {len(runs)} failed"


def test_inner():
    try:
        retried_on_stalls(attempt)
    finally:
        print(f"runs: {len(runs)}")
"""


@pytest.mark.parametrize("by_plugin, stalled, runs, outcome", [
    (True, True, 5, "failed"),
    (True, False, 1, "failed"),
    (False, True, 5, "failed"),
    (False, False, 1, "failed"),
], ids=["plugin, stalled", "plugin, no stall", "alone, stalled", "alone, no stall"])
def test_a_stalled_failure_runs_five_times_in_all(pytester, monkeypatch, by_plugin, stalled, runs, outcome):
    """A test that the plugin tries and that calls retried_on_stalls runs its body five times in
    all after stalls, not five times five; without a stall once."""
    code = INNER.replace("STALLED", repr(stalled))
    if by_plugin:
        code = code.replace("def test_inner", "@stall_retried\ndef test_inner")
    pytester.makepyfile(test_inner=textwrap.dedent(code))
    # The inner run imports the test helpers and this very velmora, wherever it was imported from.
    package = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([TESTS, package]))
    result = pytester.runpytest_subprocess("-s", "-p", "no:cacheprovider", timeout=120)
    result.assert_outcomes(**{outcome: 1}, warnings=runs - 1 if runs > 1 else 0)
    # Each attempt of the plugin's prints the runs so far; alone, the one attempt prints them all.
    printed = [int(n) for n in re.findall(r"runs: (\d+)", result.stdout.str())]
    assert printed == (list(range(1, runs + 1)) if by_plugin else [runs]), result.outlines
