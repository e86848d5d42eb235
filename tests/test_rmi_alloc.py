"""Nothing is allocated on the heap per RMI request once a connection has reached its working size:
the request path (the record copied, its slot taken from the pool, the runner writing its line
straight into the outgoing buffer), the reply (read straight into its record) and the handles
and queues that carry it. The driver runs in a child process whose every malloc, calloc, realloc
and aligned allocation (operator new's too) a preloaded library counts; its fake controller runs
here, so that only the driver's process is counted."""
import os
import shutil
import subprocess

import pytest

from velmora._velmora_core import _internal

COUNTER_C = r"""
#define _GNU_SOURCE
#include <stddef.h>
#include <stdatomic.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);

static atomic_ulong allocations;

static void count(void) { atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed); }

void *malloc(size_t n) { count(); return __libc_malloc(n); }
void *calloc(size_t a, size_t b) { count(); return __libc_calloc(a, b); }
void *realloc(void *p, size_t n) { count(); return __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { count(); return __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { count(); return __libc_memalign(a, n); }
int posix_memalign(void **p, size_t a, size_t n) {
    count();
    *p = __libc_memalign(a, n);
    return *p ? 0 : 12;
}
void free(void *p) { __libc_free(p); }

unsigned long velmora_test_allocations(void) { return atomic_load(&allocations); }
"""

DRIVER = """
from velmora import rmi, JointFormat, JointTemplate

driver = rmi.RmiDriver(rmi.RmiDriverConfig(ADDRESS, buffer_cnt=8))
driver.connect()
cartesian = rmi.FrcReadCartesianPosition()
position = driver.send(cartesian).wait_timeout(5.0)
one_by_one = [
    rmi.FrcGetStatus(), rmi.FrcReadDIN(3), rmi.FrcWriteDOUT(4, rmi.OnOff.ON), cartesian,
    rmi.FrcReadJointAngles(), rmi.FrcWaitTime(0.01), rmi.FrcSetUTool(2),
    rmi.FrcLinearMotion(position.config, position.pos, rmi.SpeedType.MMSec, 100, rmi.TermType.FINE, 0),
    rmi.FrcJointMotionJRep(rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0),
                           rmi.SpeedType.MMSec, 50, rmi.TermType.CNT, 10),
]
status = rmi.FrcGetStatus()
queue = rmi.RmiHandleQueue()


def load(rounds):
    for _ in range(rounds):
        for request in one_by_one:
            driver.send(request).wait_timeout(5.0)
        for _ in range(40):
            queue.push(driver.send(status))
        queue.wait_all_timeout(5.0)
        queue.clear()


load(200)  # connection, pools, rings and buffers at their working size
before = allocations()
load(200)
middle = allocations()
load(600)
after = allocations()
driver.disconnect()
print(middle - before, after - middle)
"""


# Instructions and commands in flight together: an instruction's completion often comes while a
# command sent after it still waits for its reply, and each reply is read straight into its record
# all the same.
INTERLEAVED = """
from velmora import rmi

driver = rmi.RmiDriver(rmi.RmiDriverConfig(ADDRESS, buffer_cnt=8))
driver.connect()
wait = rmi.FrcWaitTime(0.01)
din = rmi.FrcReadDIN(3)
instructions = rmi.RmiHandleQueue()
commands = rmi.RmiHandleQueue()


def load(rounds):
    for _ in range(rounds):
        for _ in range(20):
            instructions.push(driver.send(wait))
            commands.push(driver.send(din))
        instructions.wait_all_timeout(5.0)
        commands.wait_all_timeout(5.0)
        instructions.clear()
        commands.clear()


load(200)
before = allocations()
load(200)
middle = allocations()
load(600)
after = allocations()
driver.disconnect()
print(middle - before, after - middle)
"""


# A loop that polls one request on a controller that loses every fifth reply: each loss costs the
# poll a wait of timeout_secs and the probe the runner sends under another name, whose reply
# retires it. Counted: the probe (queued, its slot from the pool, its line written into the
# outgoing buffer, its reply read and dropped) and the lost poll's error.
PROBES = """
import velmora
from velmora import rmi

driver = rmi.RmiDriver(rmi.RmiDriverConfig(ADDRESS, timeout_secs=0.05))
driver.connect()
status = rmi.FrcGetStatus()


def load(rounds):
    for _ in range(rounds):
        for _ in range(5):
            handle = driver.send(status)
            try:
                handle.wait_timeout(1.0)
            except rmi.RmiError:
                pass


load(10)
probes = velmora._velmora_core._internal.rmi_runner_stats(driver)["probes"]
before = allocations()
load(40)
after = allocations()
probes = velmora._velmora_core._internal.rmi_runner_stats(driver)["probes"] - probes
driver.disconnect()
print(after - before, probes)
"""


def every_fifth(name):
    count = 0

    def reply(request):
        nonlocal count
        count += 1
        return [] if count % 5 == 0 else None

    return {name: reply}


# Each script counts with `allocations()` the calls the counter saw in the whole process so far.
COUNTED = """
import ctypes
allocations = ctypes.CDLL(None).velmora_test_allocations
allocations.restype = ctypes.c_ulong
"""


def run_counted(script, fake, counter, py_subprocess):
    result = py_subprocess(COUNTED + script.replace("ADDRESS", repr(fake.address)),
                           env_extra={"LD_PRELOAD": str(counter)}, timeout=120)
    assert result.returncode == 0, result.stderr
    return result


@pytest.fixture(scope="module")
def counter(tmp_path_factory):
    if os.environ.get("LD_PRELOAD"):
        pytest.skip("a preloaded allocator (a sanitizer's runtime) owns malloc here")
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the allocation counter")
    folder = tmp_path_factory.mktemp("counter")
    (folder / "counter.c").write_text(COUNTER_C)
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(folder / "counter.so"), str(folder / "counter.c")],
                   check=True)
    return folder / "counter.so"


def test_requests_allocate_nothing_once_warm(counter, fake_rmi, py_subprocess):
    fake = fake_rmi(in_order=True, lifetime=120.0)
    result = run_counted(DRIVER, fake, counter, py_subprocess)
    first, second = map(int, result.stdout.split())
    # 200 and 600 rounds of 49 requests each: a single allocation per request would count 9800 and
    # 29400. None is made today; a handful is left to the interpreter's own upkeep.
    assert first <= 16 and second <= 16, result.stdout


def test_replies_of_instructions_and_commands_in_flight_together_allocate_nothing(counter, fake_rmi, py_subprocess):
    fake = fake_rmi(in_order=True, lifetime=120.0)
    result = run_counted(INTERLEAVED, fake, counter, py_subprocess)
    first, second = map(int, result.stdout.split())
    # 200 and 600 rounds of 40 requests each: one allocation per reply would count 8000 and 24000.
    assert first <= 16 and second <= 16, result.stdout


def test_slot_pool_under_threads_that_make_and_drop_slots():
    # 8 threads make 16 slots per round, each filled with a value of its own, and drop half of them
    # themselves and hand the other half to the next thread to check and drop.
    faults, _ = _internal.rmi_slot_pool_stress(8, 20_000)
    assert faults == 0


def test_slot_pool_keeps_its_size_when_reused():
    _internal.rmi_slot_pool_stress(1, 1_000)
    _, blocks = _internal.rmi_slot_pool_stress(1, 1_000)
    _, again = _internal.rmi_slot_pool_stress(1, 5_000)
    assert again == blocks


def test_a_lost_reply_and_its_probe_allocate_next_to_nothing(counter, fake_rmi, py_subprocess):
    fake = fake_rmi(in_order=True, lifetime=120.0, replies=every_fifth("FRC_GetStatus"))
    result = run_counted(PROBES, fake, counter, py_subprocess)
    counted, probes = map(int, result.stdout.split())
    assert probes == 40, result.stdout
    # What remains per loss, about six in all: the lost poll's error (its text, the exception the
    # program catches), and the probe's reply read through the general JSON reader (the reader
    # guesses the oldest waiting command's name, the lost one's). One per request or per line would
    # count 200 and more.
    assert counted <= 8 * probes, result.stdout
