"""StmoHandle: the set-once completion time of a motion batch, set (or cancelled) from a native
thread and read or waited on from Python."""
import threading
import time

import pytest

from velmora import _velmora_core
from velmora import stmo
from velmora.stmo import StmoHandle

internal = _velmora_core._internal


def new_handle():
    return internal.stmo_handle_new()


def test_unset_handle():
    h = new_handle()
    assert isinstance(h, StmoHandle)
    assert h.is_set() is False
    assert h.timestamp() is None
    assert str(h) == "StmoHandle(fulfilled=false)"
    with pytest.raises(Exception) as e:
        h.get()
    assert type(e.value) is stmo.InvalidOperationError and str(e.value) == "StreamMotionError: Response has not been fulfilled yet"
    with pytest.raises(TypeError):
        StmoHandle()


def test_set_handle_reads_its_time():
    h = new_handle()
    before = time.time()
    internal.stmo_handle_complete(h)
    after = time.time()
    assert h.is_set() is True and h.get() is None
    assert before - 0.01 <= h.timestamp() <= after + 0.01
    assert str(h) == "StmoHandle(fulfilled=true)"
    h.wait()
    h.wait_timeout(0)
    first = h.timestamp()
    internal.stmo_handle_complete(h)  # a second set keeps the first time
    internal.stmo_handle_complete(h, cancel=True)  # and so does a cancel
    assert h.timestamp() == first and h.is_set()


def test_wait_timeout_expires_then_later_succeeds():
    h = new_handle()
    with pytest.raises(TimeoutError) as e:
        h.wait_timeout(0)
    assert type(e.value) is stmo.OperationTimeoutError and str(e.value) == "Timeout"
    with pytest.raises(TimeoutError):
        h.wait_timeout(timeout_secs=0.05)
    with pytest.raises(TimeoutError):
        h.wait_timeout(-0.0)
    internal.stmo_handle_complete(h)
    assert h.wait_timeout(0.05) is None


def test_set_from_a_native_thread_releases_waiters():
    h = new_handle()
    results = []

    def waiter(method):
        try:
            results.append(method())
        except Exception as e:  # noqa: BLE001 - reported below
            results.append(e)

    threads = [threading.Thread(target=waiter, args=(h.wait,)),
               threading.Thread(target=waiter, args=(lambda: h.wait_timeout(30.0),))]
    for t in threads:
        t.start()
    internal.stmo_handle_set_later(h, 0.1)  # may come before or after the waits begin
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert results == [None, None]
    assert h.is_set()


def test_waits_release_the_interpreter():
    """The handle is set by another Python thread while this one waits: that thread can only run
    when the wait has released the interpreter."""
    h = new_handle()
    t = threading.Timer(0.1, internal.stmo_handle_complete, args=(h,))
    t.start()
    try:
        h.wait_timeout(30.0)
    finally:
        t.join(10)
    assert h.is_set()


def bounded(fn, timeout=30):
    """Runs fn in a thread; returns its result or exception, failing if it did not end in time."""
    out = []

    def run():
        try:
            out.append(fn())
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            out.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "the wait did not end"
    return out[0]


def test_cancelled_handle_stays_unset_and_waits_end_at_once():
    h = new_handle()
    internal.stmo_handle_complete(h, cancel=True)
    assert h.is_set() is False and h.timestamp() is None
    assert str(h) == "StmoHandle(fulfilled=false)"
    for wait in (h.wait, lambda: h.wait_timeout(30.0), h.get):
        e = bounded(wait)
        assert type(e) is stmo.InvalidOperationError and str(e) == "StreamMotionError: Response has not been fulfilled yet"
    internal.stmo_handle_complete(h)  # a set after the cancel changes nothing
    assert h.is_set() is False


def test_cancel_from_a_native_thread_ends_a_plain_wait():
    h = new_handle()
    internal.stmo_handle_set_later(h, 0.1, cancel=True)
    e = bounded(h.wait)
    assert type(e) is stmo.InvalidOperationError and str(e) == "StreamMotionError: Response has not been fulfilled yet"


@pytest.mark.parametrize("bad", [-1.0, float("nan"), float("inf"), 1e300])
def test_invalid_timeouts_do_not_wait(bad):
    h = new_handle()
    with pytest.raises(ValueError) as e:
        h.wait_timeout(bad)
    assert e.value.__notes__ == ["while processing 'timeout_secs'"]


def test_timeout_argument_type():
    h = new_handle()
    with pytest.raises(TypeError) as e:
        h.wait_timeout("1")
    assert e.value.__notes__ == ["while processing 'timeout_secs'"]
    with pytest.raises(TimeoutError):
        h.wait_timeout(True * 0)


def test_python_objects_share_one_slot():
    h = new_handle()
    assert internal.stmo_handle_use_count(h) == 1
    internal.stmo_handle_set_later(h, 0.05)
    h.wait_timeout(30.0)
    assert h.is_set()


INTERRUPT_SCRIPT = r"""
import _thread, signal, threading, time
from velmora import _velmora_core
signal.signal(signal.SIGINT, signal.default_int_handler)  # even when the parent ignores SIGINT
h = _velmora_core._internal.stmo_handle_new()
threading.Timer(0.2, _thread.interrupt_main).start()
try:
    h.wait()
except KeyboardInterrupt:
    print("interrupted", h.is_set())
"""


def test_ctrl_c_interrupts_a_plain_wait(py_subprocess):
    r = py_subprocess(INTERRUPT_SCRIPT, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "interrupted False"


# A batch that ends unsent: how, what every read and wait of its handle raises (the class and text),
# and the error's reason where the controller ended the stream. The first end stays.
ENDED = "StreamMotionError: the controller ended the stream: "
UNSENT = [
    ("cancel", stmo.InvalidOperationError, "StreamMotionError: Response has not been fulfilled yet", None),
    ("discard", stmo.DiscardedError,
     "StreamMotionError: the batch was discarded by discard_queue() before it was all sent", None),
    ("ready", stmo.StreamEndedError, ENDED + "the ready bit dropped", "the ready bit dropped"),
    ("system-ready", stmo.StreamEndedError, ENDED + "the ready and system-ready bits dropped",
     "the ready and system-ready bits dropped"),
    ("silence", stmo.StreamEndedError, ENDED + "statuses stopped for 0.5 s", "statuses stopped for 0.5 s"),
]


@pytest.mark.parametrize("how, cls, text, reason", UNSENT, ids=[u[0] for u in UNSENT])
def test_a_batch_that_ends_unsent(how, cls, text, reason):
    h = new_handle()
    waiting = []
    waiter = threading.Thread(target=lambda: waiting.append(pytest.raises(cls, h.wait)))
    waiter.start()
    internal.stmo_handle_complete(h, how=how)
    waiter.join(30)
    assert not waiter.is_alive() and len(waiting) == 1, "a plain wait ends too"
    for read in (h.wait, lambda: h.wait_timeout(5.0), h.get):
        with pytest.raises(cls) as e:
            read()
        assert type(e.value) is cls and str(e.value) == text
        assert isinstance(e.value, stmo.StreamMotionError)
        if reason is not None:
            assert (e.value.reason, e.value.alarm) == (reason, None)
    assert not h.is_set() and h.timestamp() is None and str(h) == "StmoHandle(fulfilled=false)"
    internal.stmo_handle_complete(h)  # a later set changes nothing
    assert not h.is_set()


def test_stream_ended_error_can_be_made_and_caught_as_its_bases():
    """A program (a facade that read the alarm over another interface) can raise one itself."""
    e = stmo.StreamEndedError("StreamMotionError: the controller ended the stream")
    assert (e.reason, e.alarm) == ("the controller ended the stream", None)
    e.alarm = "MOTN-721 ST: J1 velocity limit exceeded"
    with pytest.raises(stmo.StreamMotionError):
        raise e
    assert issubclass(stmo.DiscardedError, stmo.InvalidOperationError)
    assert stmo.StreamEndedError.__module__ == "velmora.stmo"
