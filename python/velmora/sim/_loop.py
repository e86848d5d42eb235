"""The simulator's one thread: a selector over its sockets, a heap of timers and a wake-up
socket, with no time-out while nothing is due (an idle simulator takes no processor time).

Every callback runs on that thread holding `Loop.lock`; the Python API takes the same lock for
its short reads and changes, so the model is never seen half changed.
"""

from __future__ import annotations

import heapq
import itertools
import selectors
import socket
import sys
import threading
import time
from collections.abc import Callable


def log(text: str) -> None:
    """One line on standard error, network text escaped (repr), never raising."""
    try:
        print(f"velmora.sim: {text}", file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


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
                timeout = max(0.0, self._timers[0][0] - time.monotonic())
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
        """Reads what has arrived; handles it, or the peer's end."""
        while not self.closed:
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
