"""The simulator's one thread: a selector over its sockets, a heap of timers and a wake-up
socket, with no time-out while nothing is due (an idle simulator takes no processor time).

Every callback runs on that thread holding `Loop.lock`; the Python API takes the same lock for
its short reads and changes, so the model is never seen half changed. A TCP peer gets a bounded
amount of work at a time (WORK_PER_TURN of the thread's time; what it sent beyond that waits in its
connection, the peer resting until SHARE_PERIOD after its share began) and the timers that are due
run after each peer's share, so one that floods never holds up the Stream Motion cycle by more than
that, nor takes more than about half of the thread.

A `Link` per interface is the network between the simulator and its peers as a test sets it
(silent for a while, every packet held, the next replies lost); a `Conn` is one TCP connection
served through its interface's link.
"""

from __future__ import annotations

import collections
import heapq
import itertools
import os
import selectors
import socket
import struct
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

LONGEST_WAIT = 3600.0  # seconds the thread waits at most in one select (its time-out must fit)
READS_PER_TURN = 16  # datagrams received from one UDP socket in one turn of the loop
WORK_PER_TURN = 0.0005  # seconds of the thread one TCP peer's requests take at most in one share
SHARE_PERIOD = 0.001  # seconds from the start of a share a peer with more to serve waits for its next
RECV_SIZE = 65536  # bytes read from a TCP peer at a time
INBOX_LIMIT = 1 << 18  # received bytes not yet served, past which a peer's socket is left unread
OUTBOX_PAUSE = 1 << 18  # replies not yet taken by a peer or held, past which its requests wait to be served


def _write_line(text: str) -> None:
    """Writes to the standard error's file descriptor itself where it has one: a write that waits
    there holds none of the interpreter's locks, so a process can still end while it waits. A
    process started without a standard error (sys.stderr None) writes nothing: print would take
    that for standard output."""
    if sys.stderr is None:
        return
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
        self._queued = 0  # lines taken in so far
        self._written = 0  # of those, the lines written (or dropped) so far
        self._thread: threading.Thread | None = None

    def write(self, text: str) -> None:
        with self._cond:
            self._queued += 1
            if len(self._lines) >= self.LIMIT:
                self._dropped += 1
                return
            self._lines.append(text)
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._run, name="velmora-sim-log", daemon=True)
                self._thread.start()
            self._cond.notify_all()  # the writer, past any flush() waiting on the same condition

    def _run(self) -> None:
        while True:
            with self._cond:
                if not self._lines and not self._dropped and not self._cond.wait(1.0):
                    if not self._lines and not self._dropped:
                        self._thread = None  # idle: ends; the next line starts another
                        return
                lines, self._lines = list(self._lines), collections.deque()
                dropped, self._dropped = self._dropped, 0
            taken = len(lines) + dropped
            if dropped:
                lines.append(f"{dropped} log lines dropped: standard error did not take them in time")
            for text in lines:
                _write_line(f"velmora.sim: {text}\n")
            with self._cond:
                self._written += taken
                self._cond.notify_all()

    def flush(self, timeout: float) -> None:
        """Waits until the lines queued so far are written, or `timeout` seconds pass."""
        deadline = time.monotonic() + timeout
        with self._cond:
            target = self._queued
            while self._written < target and self._thread is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self._cond.wait(min(left, 0.05))


_writer = _LogWriter()
_VERBOSE_WORDS = ("info", "debug", "trace")
_verbose: bool | None = None  # set by the command line's --verbose; None: VELMORA_LOG decides


def log(text: str) -> None:
    """One line on standard error, network text escaped (repr) by the caller; never blocks."""
    _writer.write(text)


def excerpt(data: bytes, limit: int = 200) -> str:
    """Network bytes for a log line: escaped (repr), the first `limit` of them and how many there
    were, so that a line stays short whatever a peer sends."""
    if len(data) <= limit:
        return repr(bytes(data))
    return f"{bytes(data[:limit])!r}... ({len(data)} bytes)"


def set_verbose(on: bool) -> None:
    """Logs the sessions, streams and alarms too (`info`), whatever VELMORA_LOG says."""
    global _verbose
    _verbose = on


def verbose() -> bool:
    """Whether `info` lines are written: --verbose, or VELMORA_LOG=info, debug or trace."""
    if _verbose is not None:
        return _verbose
    return os.environ.get("VELMORA_LOG", "").strip().lower() in _VERBOSE_WORDS


def info(text: str) -> None:
    """A line of the simulator's story (a session begun or ended, an alarm posted or cleared, a
    fault injected), written only when `verbose()`."""
    if verbose():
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
        self.turn = 0  # counts the turns of the thread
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
            with self.lock:  # a call_at from a Python thread may be letting go of cancelled timers
                timeout = None
                if self._timers:
                    timeout = min(max(0.0, self._timers[0][0] - time.monotonic()), LONGEST_WAIT)
            events = self._selector.select(timeout)
            with self.lock:
                self.turn += 1
                for key, mask in events:
                    self._dispatch(key.data, mask)
                    self._run_timers()
                self._run_timers()

    def _run_timers(self) -> None:
        if not self._timers:
            return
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


class Link:
    """The network between the simulator and the peers of one interface ("rmi", "stream", "hmi"
    or "hspo"), as a test sets it: silent until `silent_until` (nothing reaches a peer and nothing
    from one is taken; a TCP peer's requests wait in its connection and are served after), every
    reply held `delay` seconds, the next `drop` replies never sent. A reply is one RMI line, one
    HMI frame, one Stream Motion or HSPO datagram."""

    def __init__(self, loop: Loop, name: str) -> None:
        self.loop, self.name = loop, name
        self.silent_until = 0.0  # monotonic
        self.delay = 0.0
        self.drop = 0
        self.conns: dict[int, Conn] = {}  # the TCP connections of this interface, by id
        self._silence_timer: Timer | None = None

    def silent(self) -> bool:
        return self.silent_until > 0.0 and time.monotonic() < self.silent_until

    def keep(self) -> bool:
        """Whether the next reply goes out: False for one of the `drop` to lose (counted off)."""
        if self.drop > 0:
            self.drop -= 1
            return False
        return True

    def silence(self, secs: float) -> None:
        """Silent from now for `secs` seconds (0 ends a silence at once)."""
        if self._silence_timer is not None:
            self._silence_timer.cancel()
            self._silence_timer = None
        self.silent_until = time.monotonic() + secs if secs > 0 else 0.0
        if self.silent_until:
            self._silence_timer = self.loop.call_at(self.silent_until, self._speak)
        for conn in list(self.conns.values()):
            conn.link_changed()

    def _speak(self) -> None:
        self._silence_timer = None
        self.silent_until = 0.0
        info(f"{self.name}: silence over")
        for conn in list(self.conns.values()):
            conn.link_changed()

    def cut(self) -> None:
        """Resets every TCP connection of the interface at once."""
        for conn in list(self.conns.values()):
            conn.close(reset=True)

    def sendto(self, sock: socket.socket, data: bytes, peer: Any) -> None:
        """Sends one datagram through the link: dropped, held, or lost while silent."""
        if not self.keep():
            return
        if self.delay > 0:
            self.loop.call_later(self.delay, lambda: self._sendto(sock, data, peer))
        else:
            self._sendto(sock, data, peer)

    def _sendto(self, sock: socket.socket, data: bytes, peer: Any) -> None:
        if self.silent():
            return  # lost on the way
        try:
            sock.sendto(data, peer)
        except OSError:
            pass  # nobody listening, the network refused it, or the socket is closed: sent on


class Conn:
    """A TCP connection served by the loop through its interface's link: what arrives goes to
    `on_data(conn, deadline)`, which serves the complete requests in `conn.inbox` until the
    monotonic `deadline` and returns whether complete ones are left (they get the next share);
    what is sent waits in an outgoing buffer while the peer does not read, and while OUTBOX_PAUSE
    bytes wait there or are held by the link's delay its requests are not served (a slow reader,
    or a slow link, slows its own answers). A peer that stops reading for good is dropped once
    1 MiB waits for it (replies it did not ask for then)."""

    LIMIT = 1 << 20

    def __init__(self, loop: Loop, sock: socket.socket, on_data: Callable[[Conn, float], bool],
                 on_close: Callable[[Conn], None], link: Link) -> None:
        self.loop = loop
        self.sock = sock
        self.link = link
        self.peer = _peer_text(sock)
        self.inbox = bytearray()
        self._outbox = bytearray()
        self._held: collections.deque[tuple[float, bytes]] = collections.deque()  # delayed replies
        self._held_bytes = 0
        self._held_timer: Timer | None = None
        self._on_data = on_data
        self._on_close = on_close
        self._closing = False
        self._eof = False  # the peer has sent all it will
        self._serving = False
        self._turn = -1
        self._rest: Timer | None = None  # while set, the peer waits for its next share
        self._events = 0  # what the selector watches the socket for (0: not registered)
        self.closed = False
        sock.setblocking(False)
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        link.conns[id(self)] = self
        self._watch()

    # --- what the selector watches ---------------------------------------------------------

    def _watch(self) -> None:
        """Watches for what the connection needs now: nothing while its link is silent, reading
        while the inbox has room, writing while replies wait."""
        if self.closed:
            return
        events = 0
        if not self.link.silent():
            if (not self._eof and not self._closing and self._rest is None and len(self.inbox) < INBOX_LIMIT
                    and not self.full):
                events |= selectors.EVENT_READ
            if self._outbox:
                events |= selectors.EVENT_WRITE
        if events == self._events:
            return
        if not events:
            self.loop.unregister(self.sock)
        elif not self._events:
            self.loop.register(self.sock, events, self._ready)
        else:
            self.loop.modify(self.sock, events, self._ready)
        self._events = events

    def link_changed(self) -> None:
        """The link fell silent or spoke again: what waited goes on."""
        if self.closed:
            return
        if self.link.silent():
            self._watch()
            return
        self._flush()
        self.serve(again=True)

    def _ready(self, mask: int) -> None:
        if mask & selectors.EVENT_WRITE:
            self._flush()
        if mask & selectors.EVENT_READ and not self.closed:
            self.serve()

    # --- receiving --------------------------------------------------------------------------

    def serve(self, again: bool = False) -> None:
        """Reads what has arrived and serves it for one share of the thread's time (once a turn;
        `again` serves once more in the same turn). What is left waits for the next share."""
        if (self.closed or self._closing or self.link.silent() or self._rest is not None
                or self.full or (self._turn == self.loop.turn and not again)):
            return
        self._turn = self.loop.turn
        if not self._eof and len(self.inbox) < INBOX_LIMIT:
            try:
                chunk = self.sock.recv(RECV_SIZE)
            except (BlockingIOError, InterruptedError):
                chunk = None
            except OSError:
                chunk = b""
            if chunk == b"":
                self._eof = True
            elif chunk:
                self.inbox += chunk
        start = time.monotonic()
        self._serving = True
        try:
            more = self._on_data(self, start + WORK_PER_TURN)
        finally:
            self._serving = False
        if self.closed or self._closing:
            return
        if self._eof and not more:
            self.close_after_sending()  # the peer's end: what it sent before is answered
            return
        if more:
            self._rest = self.loop.call_at(start + SHARE_PERIOD, self._rested)
        self._flush()

    def _rested(self) -> None:
        self._rest = None
        self.serve(again=True)
        self._watch()

    @property
    def full(self) -> bool:
        """Whether so many replies wait for the peer (held by a delay, or not yet taken) that its
        requests wait to be served."""
        return len(self._outbox) + self._held_bytes >= OUTBOX_PAUSE

    # --- sending ----------------------------------------------------------------------------

    def send(self, data: bytes) -> None:
        """One reply: dropped, held or sent as the link says."""
        if self.closed or self._closing or not self.link.keep():
            return
        if self.link.delay > 0 or self._held:
            due = time.monotonic() + self.link.delay
            if self._held:
                due = max(due, self._held[-1][0])  # in order
            self._held.append((due, bytes(data)))
            self._held_bytes += len(data)
            if self._held_timer is None:
                self._held_timer = self.loop.call_at(self._held[0][0], self._release)
            return
        self._queue(data)

    def _release(self) -> None:
        self._held_timer = None
        now = time.monotonic()
        while self._held and self._held[0][0] <= now and not self.closed:
            data = self._held.popleft()[1]
            self._held_bytes -= len(data)
            self._queue(data)
        if self._held and not self.closed:
            self._held_timer = self.loop.call_at(self._held[0][0], self._release)
        elif self._closing:
            self._flush()

    def _queue(self, data: bytes) -> None:
        self._outbox += data
        if len(self._outbox) > self.LIMIT:
            log(f"{self.link.name}: a peer that reads nothing was dropped ({self.peer})")
            self.close(reset=True)
            return
        if not self._serving:
            self._flush()

    def close_after_sending(self) -> None:
        """Closes once what waits has gone out."""
        self._closing = True
        self._flush()

    def _flush(self) -> None:
        if self.closed:
            return
        paused = self.full
        if not self.link.silent():
            while self._outbox:
                try:
                    n = self.sock.send(self._outbox)
                except (BlockingIOError, InterruptedError):
                    break
                except OSError:
                    self.close()
                    return
                del self._outbox[:n]
            if self._closing and not self._outbox and not self._held:
                self.close()
                return
        if paused and not self.full and self.inbox and self._rest is None:
            self._rest = self.loop.call_at(time.monotonic(), self._rested)  # its requests go on
        self._watch()

    def close(self, reset: bool = False) -> None:
        """Closes the connection; `reset` resets it (RST), whatever waits for the peer."""
        if self.closed:
            return
        self.closed = True
        for timer in (self._held_timer, self._rest):
            if timer is not None:
                timer.cancel()
        self.link.conns.pop(id(self), None)
        if self._events:
            self.loop.unregister(self.sock)
        if reset:
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.sock.close()
        self._on_close(self)


def peer_text(peer: Any) -> str:
    """A peer's address as "host:port" ("[host]:port" for IPv6), "?" when it is not one."""
    if not isinstance(peer, tuple) or len(peer) < 2:
        return "?"
    host, port = peer[:2]
    return f"[{host}]:{port}" if ":" in str(host) else f"{host}:{port}"


def _peer_text(sock: socket.socket) -> str:
    try:
        return peer_text(sock.getpeername())
    except (OSError, ValueError):
        return "?"
