"""The stalls of the test process, as a thread that naps 20 ms sees them: a CI runner's steal
time, a laptop's suspend, a debugger, or tools/stall-run stopping the process. A Stream Motion
stream whose statuses stop for 0.5 s has rightly ended then (the controller would have raised
MOTN-603), and a test that judges a stream's timing has lost it: such tests run again after a
stall (stall_retry.py, fake_stmo.retried_on_stalls) and say so with a HostStalled warning."""

import threading
import time

# The watch thread looks every 20 ms: a gap this long means the process was stopped or starved.
STALL = 0.3


class HostStalled(UserWarning):
    """A test ran again because a stall of the host, not the code under test, failed it."""


class _Watch:
    """The stalls of this process: (start, seconds), as a thread that naps 20 ms sees them."""

    def __init__(self):
        self.stalls = []
        self._lock = threading.Lock()
        threading.Thread(target=self._run, name="stall-watch", daemon=True).start()

    def _run(self):
        last = time.monotonic()
        while True:
            time.sleep(0.02)
            now = time.monotonic()
            if now - last >= STALL:
                with self._lock:
                    self.stalls.append((last, now - last))
            last = now

    def since(self, t):
        with self._lock:
            return [s for s in self.stalls if s[0] + s[1] >= t]


_watch = _Watch()


def stalls_since(t):
    """The stalls of this process that ended after the monotonic time `t`: (start, seconds)."""
    return _watch.since(t)


def stall_retried(test):
    """Marks one test to run again after a stall of the host (stall_retry.py)."""
    test.stall_retried = True
    return test
