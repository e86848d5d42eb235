"""An I/O thread with nothing to do sleeps in its poll wait: each driver's thread, connected and idle
(with and without the deadlines that wake it: a heartbeat, a stream's statuses), and a Stream Motion
stream that drops stale motion while the controller is not ready yet, takes next to no processor
time. Measured from the kernel's count of the thread's processor time
(/proc/self/task/<tid>/schedstat) over a second; a thread that spins takes the better part of a
processor for all of it."""

import contextlib
import os
import threading
import time

import pytest

from fake_hmi import FakeHmi
from fake_hspo import start_broker
from fake_rmi import FakeRmi
from fake_stmo import FakeStmo
from fake_util import thread_cpu_ns, thread_ids, wait_until
from stalls import stall_retried
from velmora import hmi, hspo, rmi, stmo

pytest_plugins = ["stall_retry"]

WAIT = 5.0
SPAN = 1.0


@contextlib.contextmanager
def rmi_idle(heartbeat):
    """An RMI driver whose requests were all answered; or ("silent") whose controller stopped
    answering, a command unanswered past timeout_secs and the probe sent after it."""
    fake = FakeRmi()
    silent = heartbeat == "silent"
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, heartbeat_secs=None if silent else heartbeat,
                                               timeout_secs=0.1))
    try:
        driver.connect()
        driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)
        if silent:
            fake.responder = None
            lost = driver.send(rmi.FrcGetStatus())
            with pytest.raises(rmi.OperationTimeoutError):
                lost.wait_timeout(0.1)
            assert fake.wait_lines(3), "the probe went out"
        yield "fanuc-rmi-runner", lambda: driver.is_connected()
    finally:
        driver.disconnect()
        fake.stop()


@contextlib.contextmanager
def hmi_idle(heartbeat):
    fake = FakeHmi()
    driver = hmi.HmiDriver(fake.address)
    try:
        driver.connect(WAIT, heartbeat_secs=heartbeat)
        yield "fanuc-hmi-runner", lambda: driver.is_connected()
    finally:
        driver.disconnect()
        fake.stop()


@contextlib.contextmanager
def stmo_idle(state):
    """A Stream Motion driver connected and not started, started with nothing to send, or started
    with discard_until_ready on a controller that streams statuses not ready for commands (or
    sends none at all)."""
    fake = FakeStmo(autostream=state != "discarding-silent")
    driver = stmo.StreamMotionDriver(fake.address, 5)
    try:
        driver.connect()
        if state == "started":
            driver.start(WAIT)
        elif state.startswith("discarding"):
            fake.set(ready=False)
            driver.start(WAIT, discard_until_ready=True)
        yield "fanuc-stmo-runner", lambda: driver.is_connected() and (state == "connected") != driver.is_started()
    finally:
        driver.disconnect()
        fake.stop()


@contextlib.contextmanager
def hspo_idle(_):
    start_broker()
    try:
        yield "hspo_server", lambda: True
    finally:
        hspo.destroy_broker()


CASES = [
    (rmi_idle, None), (rmi_idle, 0.05), (rmi_idle, "silent"),
    (hmi_idle, None), (hmi_idle, 0.05),
    (stmo_idle, "connected"), (stmo_idle, "started"), (stmo_idle, "discarding"), (stmo_idle, "discarding-silent"),
    (hspo_idle, None),
]


@stall_retried
@pytest.mark.parametrize("setup, arg", CASES, ids=[f"{s.__name__}-{a}" for s, a in CASES])
def test_an_idle_io_thread_sleeps_in_its_poll_wait(setup, arg):
    if not os.path.exists(f"/proc/self/task/{threading.get_native_id()}/schedstat"):
        pytest.skip("this kernel keeps no processor time per thread (/proc/self/task/<tid>/schedstat)")
    before = {name: thread_ids(name) for name in ("fanuc-rmi-runner", "fanuc-hmi-runner", "fanuc-stmo-runner",
                                                  "hspo_server")}
    with setup(arg) as (name, still_so):
        assert wait_until(lambda: len(thread_ids(name) - before[name]) == 1, WAIT)
        (tid,) = thread_ids(name) - before[name]
        start, cpu_at = time.monotonic(), thread_cpu_ns(tid)
        time.sleep(SPAN)
        cpu, span = (thread_cpu_ns(tid) - cpu_at) / 1e9, time.monotonic() - start
        assert cpu < 0.1 * span, f"{cpu:.3f} s of processor time in {span:.3f} s"
        assert still_so(), "the driver is in the state measured"
