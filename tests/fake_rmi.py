"""A fake FANUC controller's RMI interface, on a loopback address.

The handshake server listens on port 16001 of its own 127.x.y.z address, records what it
receives and answers the FRC_Connect line from `handshake` (a dict of keys that replace or add
to those of the default reply, bytes sent as they are, a list of byte chunks written with a
pause between them so that they arrive in separate segments, "silent", or "close"). The runner server accepts the driver's second connection on the announced port,
records every byte and answers each complete line through `responder`:

- ``"auto"`` (default): as a controller answers (rmi_controller.RmiController, the simulator's
  RMI model, kept in `controller` across the fake's sessions): commands at once, instructions once
  they complete (`durations` by wire name, `default_duration` for the others), out-of-turn
  SequenceIDs refused and RMI held until FRC_Reset (unless `check_sequence` is False), a second
  FRC_Initialize refused, FRC_Abort dropping what has not completed, "Unknown" for a line that is
  no request; `replies` may hold, by wire name, a reply (or a
  callable making it from the request) sent at once in place of the controller's. With
  `in_order`, every request is answered at once, in the order received (`auto_reply`). `lose`
  maps a wire name to how many of its next reply lines are lost on the way, the request taken
  all the same (an FRC_Initialize starts the program, an instruction completes);
- ``None``: silence; the test answers through `send` / `send_line` / `close_runner`;
- a callable taking the decoded request (dict) and returning bytes, a reply object, a list of
  them, or None.

While `handshake_go` is clear the FRC_Connect line is answered only once it is set again.
`stall_reading` set stops the runner session reading (the driver's lines then fill the socket;
`rcvbuf` makes its receive buffer small), until it is cleared. `handshake_ends` and `runner_ends`
tell how the driver ended each connection: closed in order, or reset.

Every thread waits with a time-out, checks the stop flag and ends by itself after `lifetime`.
"""

import itertools
import json
import random
import socket
import threading
import time

from fake_util import recv_chunks, unread, wait_on
from rmi_controller import RmiController, auto_reply

# A random start so that concurrent runs on one machine rarely meet on the same address.
_addresses = itertools.count(random.randrange(0, 200_000))


def next_address():
    n = next(_addresses) % 250_000
    return f"127.{10 + n // 62_500 % 200}.{n // 250 % 250}.{2 + n % 250}"


def line(obj):
    """The wire form of one reply object: compact JSON and CR LF."""
    if isinstance(obj, (bytes, bytearray)):
        return bytes(obj)
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode() + b"\r\n"


class FakeRmi:
    def __init__(self, *, handshake=None, runner_port=16002, responder="auto", replies=None, lifetime=60.0,
                 accept_runner=True, address=None, rcvbuf=None, durations=None, default_duration=0.02,
                 check_sequence=True, in_order=False):
        self.address = address
        self.rcvbuf = rcvbuf
        self.stall_reading = False
        self.handshake_go = threading.Event()
        self.handshake_go.set()
        self.runner_port = runner_port
        self.handshake = handshake
        self.responder = responder
        self.replies = dict(replies or {})
        self.lose = {}
        self.controller = RmiController(durations, default_duration, check_sequence)
        self.in_order = in_order
        self._send_lock = threading.Lock()
        self.accept_runner = accept_runner
        self.handshake_bytes = bytearray()
        self.handshake_connections = 0
        self.received = bytearray()
        self.runner_peer = None
        # How the driver ended each handshake and runner connection: "closed" (in order) or "reset".
        self.handshake_ends = []
        self.runner_ends = []
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._runner_conn = None
        self._threads = []
        self._bind()

    # --- set-up -----------------------------------------------------------------------------

    def _bind(self):
        for _ in range(1 if self.address else 50):
            address = self.address or next_address()
            family = socket.AF_INET6 if ":" in address else socket.AF_INET
            try:
                hs = socket.create_server((address, 16001), family=family)
            except OSError:
                continue
            try:
                rs = socket.create_server((address, self.runner_port), family=family) if self.accept_runner else None
            except OSError:
                hs.close()
                continue
            if rs is not None and self.rcvbuf:  # a connection accepted later takes its window from it
                rs.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
            self.address, self._hs_listener, self._runner_listener = address, hs, rs
            break
        else:
            raise RuntimeError("no free loopback address for the fake controller")
        for target, sock in ((self._serve_handshake, hs), (self._serve_runner, self._runner_listener)):
            if sock is None:
                continue
            sock.settimeout(0.05)
            t = threading.Thread(target=target, args=(sock,), daemon=True)
            t.start()
            self._threads.append(t)
        if rs is not None:
            t = threading.Thread(target=self._complete_instructions, daemon=True)
            t.start()
            self._threads.append(t)

    def _alive(self):
        return not self._stop.is_set() and time.monotonic() < self._deadline

    def _handshake_reply(self):
        hs = self.handshake
        if hs is None or isinstance(hs, dict):
            reply = {"Communication": "FRC_Connect", "ErrorID": 0, "PortNumber": self.runner_port, "MajorVersion": 7,
                     "MinorVersion": 3}
            reply.update(hs or {})
            return [line(reply)]
        if isinstance(hs, (bytes, bytearray)):
            return [bytes(hs)]
        return hs  # a list of chunks, "silent" or "close"

    def _serve_handshake(self, listener):
        with listener:
            while self._alive():
                try:
                    conn, _ = listener.accept()
                except OSError:
                    continue
                with self._cond:
                    self.handshake_connections += 1
                with conn:
                    self._handshake_session(conn)

    def _handshake_session(self, conn):
        conn.settimeout(0.05)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = bytearray()
        for chunk in recv_chunks(conn, self._alive, 4096):
            data += chunk
            with self._cond:
                self.handshake_bytes += chunk
                self._cond.notify_all()
            if b"\r\n" in data:
                break
        else:
            return
        while not self.handshake_go.wait(0.05):
            if not self._alive():
                return
        reply = self._handshake_reply()
        if reply == "close":
            conn.close()
            return
        if reply != "silent":
            for i, chunk in enumerate(reply):
                if i:
                    time.sleep(0.05)
                conn.sendall(chunk)
        # Keep the connection open until the driver closes it (or the fake stops).
        for _ in recv_chunks(conn, self._alive, 4096, self.handshake_ends):
            pass

    def _serve_runner(self, listener):
        with listener:
            while self._alive():
                try:
                    conn, peer = listener.accept()
                except OSError:
                    continue
                conn.settimeout(0.05)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with self._cond:
                    self._runner_conn, self.runner_peer = conn, peer
                    self.controller.start_session()
                    self._cond.notify_all()
                self._runner_session(conn)

    def _may_read(self):
        """Whether the runner session reads on: waits while `stall_reading` is set."""
        wait_on(self._cond, lambda: not self.stall_reading or not self._alive(), self._deadline - time.monotonic())
        return self._alive()

    def _runner_session(self, conn):
        pending = bytearray()
        for chunk in recv_chunks(conn, self._may_read, ended=self.runner_ends):
            with self._cond:
                self.received += chunk
                self._cond.notify_all()
            pending += chunk
            while b"\r\n" in pending:
                raw, _, rest = pending.partition(b"\r\n")
                pending = bytearray(rest)
                self._answer(raw)
        with self._cond:
            self._runner_conn = None
            self.controller.end_session(time.monotonic())
            self._cond.notify_all()
        conn.close()

    def _complete_instructions(self):
        """Sends each instruction's reply once the controller has completed it."""
        while self._alive():
            with self._cond:
                due = self.controller.next_due()
                wait = 0.05 if due is None else min(0.05, max(0.0, due - time.monotonic()))
                if wait > 0:
                    self._cond.wait(wait)
                done = self.controller.due(time.monotonic())
                conn = self._runner_conn
                if done and conn is not None:
                    self._send_replies(conn, done)

    def _answer(self, raw):
        responder = self.responder
        if responder is None:
            return
        try:
            request = json.loads(raw)
        except ValueError:
            request = None  # the controller answers "Unknown"
        if responder != "auto":
            out = responder(request) if request is not None else None
            with self._cond:
                self._send_replies(self._runner_conn, out)
            return
        override = None
        if isinstance(request, dict):
            override = self.replies.get(request.get("Command") or request.get("Instruction")
                                        or request.get("Communication"))
            if callable(override):
                override = override(request)
        with self._cond:
            if self.in_order:
                out = override if override is not None or not isinstance(request, dict) else auto_reply(request)
            else:
                now = time.monotonic()
                self._send_replies(self._runner_conn, self.controller.due(now))  # what completed before it
                out = self.controller.take(request, now, override)
            self._send_replies(self._runner_conn, out)
            self._cond.notify_all()

    def _lost(self, item):
        """Whether the reply `item` is one `lose` asks to lose (counted off)."""
        if not isinstance(item, dict):
            return False
        name = item.get("Command") or item.get("Instruction") or item.get("Communication")
        if self.lose.get(name, 0) <= 0:
            return False
        self.lose[name] -= 1
        return True

    def _send_replies(self, conn, out):
        """Writes a reply, or a list of them, on `conn`, each line whole (but those lost)."""
        if out is None or conn is None:
            return
        try:
            for item in out if isinstance(out, list) else [out]:
                if self._lost(item):
                    continue
                with self._send_lock:
                    conn.sendall(line(item))
        except OSError:
            pass  # the driver went away first

    # --- what tests use -------------------------------------------------------------------

    def send(self, data):
        """Writes raw bytes on the runner connection."""
        with self._cond:
            conn = self._runner_conn
        if conn is None:
            raise RuntimeError("no runner connection")
        with self._send_lock:
            conn.sendall(data)

    def send_line(self, obj):
        self.send(line(obj))

    def complete(self, count=None):
        """The controller completes the first `count` instructions it runs (all when None) now."""
        with self._cond:
            self.controller.complete(time.monotonic(), count)
            self._cond.notify_all()

    def close_runner(self):
        with self._cond:
            conn = self._runner_conn
        if conn is not None:
            conn.shutdown(socket.SHUT_RDWR)

    def lines(self):
        """Every complete line received on the runner connection, decoded."""
        with self._cond:
            data = bytes(self.received)
        return [json.loads(x) for x in data.split(b"\r\n")[:-1]]

    def raw_lines(self):
        with self._cond:
            return bytes(self.received).split(b"\r\n")[:-1]

    def wait_for(self, predicate, timeout=5.0):
        """Waits until predicate() is true; returns its final value."""
        return wait_on(self._cond, predicate, timeout)

    def wait_lines(self, n, timeout=5.0):
        return self.wait_for(lambda: bytes(self.received).count(b"\r\n") >= n, timeout)

    def runner_unread(self):
        """Bytes that have reached the runner connection and wait unread."""
        with self._cond:
            conn = self._runner_conn
        return unread(conn)

    def wait_runner(self, timeout=5.0):
        return self.wait_for(lambda: self._runner_conn is not None, timeout)

    def wait_runner_closed(self, timeout=5.0):
        return self.wait_for(lambda: self.runner_peer is not None and self._runner_conn is None, timeout)

    def stop(self):
        self._stop.set()
        with self._cond:
            conn = self._runner_conn
        if conn is not None:
            try:
                conn.close()
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=2.0)
