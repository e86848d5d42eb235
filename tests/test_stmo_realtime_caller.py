"""A real-time caller of `stats()` on the processor of a Stream Motion I/O thread does not stop the
stream: a reader that meets a counter update under way lets the I/O thread finish it, whatever the
reader's priority. Judged by the statuses the controller sent and the commands that answered them,
not by the clock: a stall of the host stops the controller too (it runs in this process), and one
longer than 0.5 s ends the stream; the test then runs again, and says so (retried_on_stalls)."""

import json
import os
import struct
import subprocess
import sys

import pytest

from fake_stmo import STALLED, fake_stmo, retried_on_stalls  # noqa: F401  (fixture)

# How long the caller runs, and how long each counter update of the I/O thread keeps its stores
# under way (a test hook: the I/O thread spins there, so the caller's wake-ups land inside
# updates; an update otherwise takes a few stores, and only a preemption makes one long).
SECONDS = 2.0
HOLD_US = 1500


def fifo_refused():
    """Why this process may not run a thread under SCHED_FIFO, or None when it may."""
    probe = "import os; os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))"
    r = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    return None if r.returncode == 0 else r.stderr.strip().splitlines()[-1]


# The child pins the driver's I/O thread (normal scheduling) to its last processor, then a thread
# of its own to the same one under SCHED_FIFO, which calls stats() and naps 0.2 ms, over and over.
PROGRAM = """
import json, os, threading, time
from velmora import JointFormat, JointTemplate, ThreadConfig, stmo
from velmora._velmora_core import _internal
cpu = sorted(os.sched_getaffinity(0))[-1]
d = stmo.StreamMotionDriver(ADDRESS, 1)
d.connect(ThreadConfig(cpu_affinity=cpu))
d.start(10.0)
d.command_motion_single(stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6))
time.sleep(0.2)  # the fillers that hold the setpoint flow
_internal.stmo_hold_stats_steps(HOLD_US)
calls = []

def caller():
    os.sched_setaffinity(0, {cpu})
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    n, end = 0, time.monotonic() + SECONDS
    while time.monotonic() < end:
        d.stats()
        n += 1
        time.sleep(0.0002)
    calls.append(n)

t = threading.Thread(target=caller)
start = time.monotonic()
t.start()
t.join(SECONDS + 30)
_internal.stmo_hold_stats_steps(0)
print(json.dumps({"calls": calls, "from": start, "to": time.monotonic(), "ended": _internal.stmo_stream_end(d)}))
d.disconnect()
"""


@pytest.mark.skipif(not hasattr(os, "sched_setscheduler"), reason="no SCHED_FIFO on this platform")
@pytest.mark.timeout(120)
def test_a_fifo_stats_caller_on_the_io_thread_s_processor_keeps_the_stream_cycling(fake_stmo):
    refused = fifo_refused()
    if refused:
        pytest.skip(f"this process may not run a thread under SCHED_FIFO (needs root, CAP_SYS_NICE or an "
                    f"RLIMIT_RTPRIO of 10 or more): {refused}")
    retried_on_stalls(lambda watch: fifo_stats_caller(fake_stmo, watch))


class Child:
    """The child's stream, for retried_on_stalls: it ended because its statuses stopped."""

    def __init__(self):
        self.ended = None

    def stalled(self):
        return self.ended == STALLED


def fifo_stats_caller(fake_stmo, watch):  # noqa: F811
    fake = fake_stmo()
    child = Child()
    watch(fake)
    watch(child)
    code = (PROGRAM.replace("ADDRESS", repr(fake.address)).replace("HOLD_US", str(HOLD_US))
            .replace("SECONDS", repr(SECONDS)))
    # A caller that never lets the I/O thread finish an update spins until the kernel's real-time
    # throttling stops it; one that has no throttling to stop it would hang: the time-out ends it.
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    child.ended = out["ended"]
    assert out["calls"] and out["calls"][0] > 100, out
    # CLOCK_MONOTONIC is one clock for both processes. The statuses the controller sent while the
    # caller ran, and the commands that answered them (by their sequence numbers): a starved I/O
    # thread leaves the statuses of up to 0.95 s unanswered (at 8 ms a cycle, over a hundred in a
    # row), a loaded machine a few.
    sent = [seq for t, seq in list(fake.statuses_sent) if out["from"] <= t <= out["to"]]
    answered = {struct.unpack_from(">I", data, 8)[0] for _, data in list(fake.received)
                if struct.unpack_from(">I", data)[0] in (1, 5)}
    longest = run = 0
    for seq in sent:
        run = 0 if seq in answered else run + 1
        longest = max(longest, run)
    assert child.ended is None, child.ended
    assert len(sent) > 50 and sum(seq in answered for seq in sent) > len(sent) / 2, (len(sent), longest)
    assert longest < 0.4 / fake.period, (len(sent), longest)
