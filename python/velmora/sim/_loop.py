"""The simulator's one thread: a selector over its sockets, a heap of timers and a wake-up
socket, with no time-out while nothing is due (an idle simulator takes no processor time).

Every callback runs on that thread holding `Loop.lock`; the Python API takes the same lock for
its short reads and changes, so the model is never seen half changed. A peer that floods gets a
bounded share of each turn, so timers (the Stream Motion cycle) still run on time.
"""

from __future__ import annotations

import collections
import heapq
import itertools
import os
import selectors
import socket
import sys
import threading
import time
from collections.abc import Callable

LONGEST_WAIT = 3600.0  # seconds the thread waits at most in one select (its time-out must fit)
READS_PER_TURN = 16  # receives from one socket in one turn of the loop


def _write_line(text: str) -> None:
    """Writes to the standard error's file descriptor itself where it has one: a write that waits
    there holds none of the interpreter's locks, so a process can still end while it waits."""
    try:
        data, fd = text.encode("utf-8", "backslashreplace"), sys.stderr.fileno()
    except (AttributeError, OSError, ValueError):
        try:
            print(text, end="", file=sys.stderr, flush=True)
        except (AttributeError, OSError, ValueError):
            pass
        return
    try:
        while data:
            data = data[os.write(fd, data):]
    except OSError:
        pass


class _LogWriter:
    """Writes the simulator's log lines to standard error from a thread of its own, so that the
    simulator's thread never waits on a full or stalled standard error: it queues up to LIMIT
    lines, and counts those it drops beyond them."""

    LIMIT = 1000

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._lines: collections.deque[str] = collections.deque()
        self._dropped = 0
        self._thread: threading.Thread | None = None

    def write(self, text: str) -> None:
        with self._cond:
            if len(self._lines) >= self.LIMIT:
                self._dropped += 1
                return
            self._lines.append(text)
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._run, name="velmora-sim-log", daemon=True)
                self._thread.start()
            self._cond.notify()

    def _run(self) -> None:
        while True:
            with self._cond:
                if not self._lines and not self._dropped and not self._cond.wait(1.0):
                    if not self._lines and not self._dropped:
                        self._thread = None  # idle: ends; the next line starts another
                        return
                lines, self._lines = list(self._lines), collections.deque()
                dropped, self._dropped = self._dropped, 0
            if dropped:
                lines.append(f"{dropped} log lines dropped: standard error did not take them in time")
            for text in lines:
                _write_line(f"velmora.sim: {text}\n")

    def flush(self, timeout: float) -> None:
        """Waits until the lines queued so far are written, or `timeout` seconds pass."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while (self._lines or self._dropped) and self._thread is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self._cond.wait(min(left, 0.05))


_writer = _LogWriter()


def log(text: str) -> None:
    """One line on standard error, network text escaped (repr) by the caller; never blocks."""
    _writer.write(text)


def flush_log(timeout: float = 0.5) -> None:
    """Waits until the lines logged so far are written, `timeout` seconds at most."""
    _writer.flush(timeout)


class Timer:
    """A callback due at a monotonic instant; `cancel` keeps it from running."""

    def __init__(self, when: float, callback: Callable[[], None]) -> None:
        self.when = when
        self.callback = callback
        self.cancelled = False

    def cancel(self) -> None:
        self.cancelled = True


def _timer_callback(timer: Timer) -> Callable[[int], None]:
    return lambda _mask: timer.callback()


class Loop:
    def __init__(self) -> None:
        self.lock = threading.RLock()
        self._selector = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._timers: list[tuple[float, int, Timer]] = []
        self._purge_at = 64
        self._order = itertools.count()
        self._stopping = False
        self._selector.register(self._wake_r, selectors.EVENT_READ, self._drain_wake)

    # --- what the servers use ---------------------------------------------------------------

    def register(self, sock: socket.socket, events: int, callback: Callable[[int], None]) -> None:
        """Calls callback(mask) whenever `sock` is ready for one of `events`."""
        self._selector.register(sock, events, callback)

    def modify(self, sock: socket.socket, events: int, callback: Callable[[int], None]) -> None:
        self._selector.modify(sock, events, callback)

    def unregister(self, sock: socket.socket) -> None:
        try:
            self._selector.unregister(sock)
        except (KeyError, ValueError):
            pass

    def call_at(self, when: float, callback: Callable[[], None]) -> Timer:
        timer = Timer(when, callback)
        if len(self._timers) >= self._purge_at:  # cancelled timers far ahead are let go of
            self._timers = [entry for entry in self._timers if not entry[2].cancelled]
            heapq.heapify(self._timers)
            self._purge_at = max(64, 2 * len(self._timers))
        heapq.heappush(self._timers, (when, next(self._order), timer))
        return timer

    def call_later(self, delay: float, callback: Callable[[], None]) -> Timer:
        return self.call_at(time.monotonic() + delay, callback)

    def wake(self) -> None:
        """Makes the thread look at its timers again (a change from another thread)."""
        try:
            self._wake_w.send(b"\0")
        except (BlockingIOError, OSError):
            pass  # a wake-up is already pending, or the loop has ended

    # --- the thread -------------------------------------------------------------------------

    def run(self) -> None:
        while not self._stopping:
            timeout = None
            if self._timers:
                timeout = min(max(0.0, self._timers[0][0] - time.monotonic()), LONGEST_WAIT)
            events = self._selector.select(timeout)
            with self.lock:
                for key, mask in events:
                    self._dispatch(key.data, mask)
                now = time.monotonic()
                while self._timers and self._timers[0][0] <= now and not self._stopping:
                    _, _, timer = heapq.heappop(self._timers)
                    if not timer.cancelled:
                        self._dispatch(_timer_callback(timer), 0)

    def _dispatch(self, callback: Callable[[int], None], mask: int) -> None:
        try:
            callback(mask)
        except Exception as e:  # a fault of one event never ends the simulator
            log(f"internal error: {e!r}")

    def _drain_wake(self, _mask: int) -> None:
        try:
            while self._wake_r.recv(4096):
                pass
        except (BlockingIOError, OSError):
            pass

    def stop(self) -> None:
        self._stopping = True
        self.wake()

    def close(self) -> None:
        self._selector.close()
        self._wake_r.close()
        self._wake_w.close()


class Conn:
    """A TCP connection served by the loop: what arrives goes to `on_data(conn)` (which takes what
    it can from `conn.inbox`), what is sent waits in an outgoing buffer while the peer does not
    read. A peer that stops reading for good is dropped once 1 MiB waits for it."""

    LIMIT = 1 << 20

    def __init__(self, loop: Loop, sock: socket.socket, on_data: Callable[[Conn], None],
                 on_close: Callable[[Conn], None]) -> None:
        self.loop = loop
        self.sock = sock
        self.inbox = bytearray()
        self._outbox = bytearray()
        self._on_data = on_data
        self._on_close = on_close
        self._closing = False
        self.closed = False
        sock.setblocking(False)
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        loop.register(sock, selectors.EVENT_READ, self._ready)

    def _ready(self, mask: int) -> None:
        if mask & selectors.EVENT_WRITE:
            self._flush()
        if mask & selectors.EVENT_READ and not self.closed:
            self.poll()

    def poll(self) -> None:
        """Reads what has arrived (a bounded share of it: the rest in the next turn); handles it, or
        the peer's end."""
        for _ in range(READS_PER_TURN):
            if self.closed:
                return
            try:
                chunk = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                chunk = b""
            if not chunk:
                self.close()
                return
            self.inbox += chunk
            if not self._closing:
                self._on_data(self)

    def send(self, data: bytes) -> None:
        if self.closed or self._closing:
            return
        self._outbox += data
        if len(self._outbox) > self.LIMIT:
            log("a peer that reads nothing was dropped")
            self.close()
            return
        self._flush()

    def close_after_sending(self) -> None:
        """Closes once what waits has gone out."""
        self._closing = True
        self._flush()

    def _flush(self) -> None:
        while self._outbox and not self.closed:
            try:
                n = self.sock.send(self._outbox)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                self.close()
                return
            del self._outbox[:n]
        if self.closed:
            return
        if self._outbox:
            self.loop.modify(self.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, self._ready)
        else:
            self.loop.modify(self.sock, selectors.EVENT_READ, self._ready)
            if self._closing:
                self.close()

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        self.loop.unregister(self.sock)
        self.sock.close()
        self._on_close(self)
