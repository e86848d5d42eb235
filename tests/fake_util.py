"""What the fake controllers and their tests share: a per-test factory that stops every fake it
made, addresses for simulators, bounded waits (on a fake's condition variable, or by polling), the
receive loop of a TCP fake, log text without colours (all of it written), the replies recorded from
real controllers, sub-interpreters for child programs and the warnings Python raises at a fork."""

import array
import fcntl
import importlib.util
import itertools
import json
import os
import pathlib
import random
import re
import socket
import sys
import termios
import time


def fake_factory(default_cls):
    """Generator body for a fixture: yields make(cls=None, **kwargs), which builds a fake of
    `cls` (default `default_cls`); every fake made is stopped after the test."""
    fakes = []

    def make(cls=None, **kwargs):
        fake = (cls or default_cls)(**kwargs)
        fakes.append(fake)
        return fake

    yield make
    for fake in fakes:
        fake.stop()


# Simulators (velmora.sim) of the tests bind 127.250.x.y, clear of the fakes' addresses; a random
# start so that concurrent runs on one machine rarely meet on the same address.
_sim_addresses = itertools.count(random.randrange(0, 62_500))


def sim_address():
    """A fresh loopback address for a simulator."""
    n = next(_sim_addresses) % 62_500
    return f"127.250.{n // 250}.{2 + n % 250}"


def real_samples(name):
    """The samples of tests/real_samples/<name>.json by id: what real controllers sent (or, for
    Stream Motion, a client sent one), as published in public sources, each with where it was
    published and how it was obtained."""
    with open(pathlib.Path(__file__).parent / "real_samples" / f"{name}.json", encoding="utf-8") as f:
        return {s["id"]: s for s in json.load(f)["samples"]}


def thread_ids(comm):
    """The ids of this process's threads whose kernel name is `comm` (cut to 15 characters)."""
    tids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == comm[:15]:
                    tids.add(tid)
        except OSError:  # a thread that ended meanwhile
            pass
    return tids


def thread_cpu_ns(tid):
    """The processor time thread `tid` of this process has used so far, in ns; None once it ended."""
    try:
        with open(f"/proc/self/task/{tid}/schedstat") as f:
            return int(f.read().split()[0])
    except (FileNotFoundError, ProcessLookupError):  # ended, or ending as it was read
        return None


def wait_on(cond, predicate, timeout):
    """Waits under `cond` until predicate() is true or `timeout` seconds pass; returns its last
    value."""
    deadline = time.monotonic() + timeout
    with cond:
        while True:
            value = predicate()
            left = deadline - time.monotonic()
            if value or left <= 0:
                return value
            cond.wait(min(left, 0.05))


def wait_until(predicate, timeout=5.0):
    """Polls predicate() until it is true or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.005)


def plain(text):
    """Log text without its colour codes."""
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


# What a busy machine's load alone makes the module log: a Stream Motion thread kept from reading
# its statuses in time finds cycles unanswered and refills the controller's buffer.
LOAD_SIGNS = ("STMO cycles unanswered, refilling controller buffer",)


def without_load_signs(lines):
    """The log lines but those of LOAD_SIGNS, for a test that is not about them."""
    return [ln for ln in lines if not any(sign in ln for sign in LOAD_SIGNS)]


# How long a test waits for the lines logged so far to be written: far longer than a busy machine
# keeps the logger's thread waiting.
LOG_WRITTEN_WAIT = 60.0


def logged(capfd):
    """What the module logged since the last call, without colours. The lines queued so far are
    written first (an I/O thread's line reaches standard error shortly after the thread logged
    it)."""
    from velmora import _velmora_core as core

    assert core._internal.wait_log_written(LOG_WRITTEN_WAIT), "log lines still queued"
    return plain(capfd.readouterr().err)


def recv_chunks(conn, alive, size=65536, ended=None):
    """Yields what `conn` (a socket with a short time-out) receives while alive() holds; ends when
    the peer closes or the socket fails, and then appends to the list `ended`, if given, how:
    "closed" (the peer's orderly close) or "reset" (a reset, or another failure). A receive
    time-out only checks alive() again."""
    while alive():
        try:
            chunk = conn.recv(size)
        except socket.timeout:
            continue
        except OSError:
            chunk = None
        if not chunk:
            if ended is not None:
                ended.append("reset" if chunk is None else "closed")
            return
        yield chunk


def _queued(sock, request):
    n = array.array("i", [0])
    fcntl.ioctl(sock, request, n)
    return n[0]


def unread(sock):
    """How many received bytes wait unread in `sock` (FIONREAD)."""
    return _queued(sock, termios.FIONREAD)


def unsent(sock):
    """How many bytes written to `sock` the peer's host has not yet acknowledged (SIOCOUTQ)."""
    return _queued(sock, termios.TIOCOUTQ)


def queued_to(address, port):
    """How many bytes the TCP sockets of this host hold to send to `address`:`port` (IPv4) that
    the peer has not acknowledged: the kernel's table of connections (/proc/net/tcp), in which a
    socket closed in order still holds what it had queued, to be sent whenever the peer reads."""
    peer = f"{int.from_bytes(socket.inet_aton(address), sys.byteorder):08X}:{port:04X}"
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sum(int(row[4].split(":")[0], 16) for row in rows if row[2] == peer)


def read_to_end(sock, timeout=30.0):
    """How many bytes `sock` (with a short time-out) still yields until the peer's end (a close or
    a reset); raises AssertionError when it has not ended within `timeout` seconds."""
    got, deadline = 0, time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return got
        if not chunk:
            return got
        got += len(chunk)
    raise AssertionError("the connection did not end")


# Sub-interpreters, for a child program: make_interpreter(legacy) makes one (isolated, or with
# the legacy settings that let it import single-phase extension modules) and run_in(interp, code)
# runs code in it, raising when the code raised there. The module is `_xxsubinterpreters` up to
# Python 3.12 and `_interpreters` from 3.13 (whose run_string returns the failure).
HAS_SUB_INTERPRETERS = any(importlib.util.find_spec(m) for m in ("_interpreters", "_xxsubinterpreters"))
SUB_INTERPRETERS = """
try:
    import _interpreters as _subs
    def make_interpreter(legacy=False):
        return _subs.create("legacy" if legacy else "isolated")
except ImportError:
    import _xxsubinterpreters as _subs
    def make_interpreter(legacy=False):
        return _subs.create(isolated=not legacy)
def run_in(interp, code):
    failure = _subs.run_string(interp, code)
    if failure is not None:
        raise RuntimeError(failure.formatted)
"""


# Python 3.12 and later warn at a fork in a process that runs more threads than one (velmora's I/O
# and log threads count): the message (a pattern, as warnings.filterwarnings takes it) and the
# warning as "Category: message".
FORK_WARNING_TEXT = r"This process \(pid=\d+\) is multi-threaded, use of fork\(\) may lead to deadlocks in the child\."
FORK_WARNING = "DeprecationWarning: " + FORK_WARNING_TEXT


def fork_warnings_as_expected(texts, forks=1):
    """True when `texts` ("Category: message"), the warnings that `forks` forks of a multi-threaded
    process raised in it, are those this Python raises there."""
    expected = forks if sys.version_info >= (3, 12) else 0
    return len(texts) == expected and all(re.fullmatch(FORK_WARNING, t) for t in texts)
