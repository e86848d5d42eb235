"""The stalls of the test process: stretches in which it did not run, because it was stopped (a
laptop's suspend, a debugger, tools/stall-run's SIGSTOP) or not given a processor (a CI runner's
steal time, a host starved). A Stream Motion stream whose statuses stop for 0.5 s has rightly ended
then (the controller would have raised MOTN-603), and a test that judges a stream's timing has lost
it: such tests run again after a stall (stall_retry.py, fake_stmo.retried_on_stalls) and say so
with a HostStalled warning.

The code under test holding the interpreter lock is no stall: the process runs, and a test that
fails for it has found a fault. A thread that naps 20 ms sees both as a gap in its naps, and tells
them apart by what the kernel counted over the gap: the CPU time of the whole process (code that
computes with the lock held runs), and how often the watch's own thread was given a processor
(/proc/thread-self/schedstat): a thread that waits for the interpreter lock wakes every switch
interval (sys.getswitchinterval(), 5 ms) to ask for it, also while the code holding it sleeps;
no thread of a stopped process runs or wakes. What the gap holds beyond the nap, the process's CPU
time and one switch interval per time the watch was given a processor is time the process did not
run: a stall when it is STALL or more."""

import sys
import threading
import time

# The watch naps NAP: a stretch of STALL or more in which the process did not run is a stall.
STALL = 0.3
NAP = 0.02


class HostStalled(UserWarning):
    """A test ran again because a stall of the host, not the code under test, failed it."""


def _runs():
    """How many times the calling thread was given a processor so far, or None where the kernel
    does not say."""
    try:
        with open("/proc/thread-self/schedstat", "rb") as f:
            return int(f.read().split()[2])
    except (OSError, IndexError, ValueError):
        return None


class _Watch:
    """The stalls of this process, (start, seconds), and the gaps that the interpreter lock, held
    elsewhere in the process, made in its naps: (start, seconds, seconds not run)."""

    def __init__(self):
        self.stalls = []
        self.held = []
        self._lock = threading.Lock()
        threading.Thread(target=self._run, name="stall-watch", daemon=True).start()

    @staticmethod
    def not_run(gap, cpu, runs):
        """The part of a gap of `gap` seconds between two looks in which the process did not run:
        it spent `cpu` seconds on processors, and the watch's thread was given one `runs` times
        (None where the kernel does not count them: then only the CPU time is taken off)."""
        return max(0.0, gap - NAP - cpu - (runs or 0) * sys.getswitchinterval())

    def _run(self):
        last, last_cpu, last_runs = time.monotonic(), time.process_time(), _runs()
        while True:
            time.sleep(NAP)
            now, cpu, runs = time.monotonic(), time.process_time(), _runs()
            gap = now - last
            if gap >= STALL:
                lost = self.not_run(gap, cpu - last_cpu, None if runs is None or last_runs is None else runs - last_runs)
                with self._lock:
                    if lost >= STALL:
                        self.stalls.append((last, gap))
                    else:
                        self.held.append((last, gap, lost))
            last, last_cpu, last_runs = now, cpu, runs

    def since(self, t):
        with self._lock:
            return [s for s in self.stalls if s[0] + s[1] >= t]

    def held_since(self, t):
        with self._lock:
            return [h for h in self.held if h[0] + h[1] >= t]


_watch = _Watch()


def stalls_since(t):
    """The stalls of this process that ended after the monotonic time `t`: (start, seconds)."""
    return _watch.since(t)


def stall_retried(test):
    """Marks one test to run again after a stall of the host (stall_retry.py)."""
    test.stall_retried = True
    return test


# The stall_retry plugin runs a marked test again after a stall; while it runs one, the helpers
# that would run a part of it again themselves (fake_stmo.retried_on_stalls) leave that to the
# plugin, noting here why the attempt met a stall: one layer of tries, not one inside another.
# pytest runs one test at a time in a process: one list, of the attempt under way, or None.
_notes = None


def begin_attempt():
    """The plugin starts an attempt of a test that it runs again after a stall."""
    global _notes
    _notes = []


def end_attempt():
    """The plugin's attempt ended: the stalls noted in it (note_stall), which it then forgets."""
    global _notes
    notes, _notes = _notes or [], None
    return notes


def in_retried_attempt():
    """True while the stall_retry plugin runs the current test, which it runs again after a stall."""
    return _notes is not None


def note_stall(why):
    """Notes that the current attempt failed for a stall of the host that the watch alone may not
    have seen (a stream that ended because its statuses stopped): the plugin runs it again."""
    if _notes is not None:
        _notes.append(why)
