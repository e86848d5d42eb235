"""A stand-in for a FANUC controller's SNPX HMI service, on a loopback address, port 60008.

It accepts one driver connection at a time (a new one after the previous closed), records every
frame it receives (`frames`, parsed as `Frame`) and answers through the simulator's encoder
(`velmora.sim.hmi_wire`: `struct` formats, never the module's codec):

- the INIT frame with an INIT acknowledgement (`init_ack` replaces it: bytes, or "silent");
- the magic frame (handshake 2) with a short response carrying its sequence number;
- reads of the register, group/analog and I/O images (`words`, `bits`): up to 6 bytes inline in a
  short response, more in an extended response; bit reads answer the whole bytes asked for;
- writes into those images; Command-port text is split at "\\r" and each piece goes through
  `on_command` (override or extend it: the ASG variables add SETASG there) and into `commands`.

Replies can be changed per test: `responder` (a callable taking the Frame and returning a list of
reply byte strings, or None for the normal reply), `drop_seqs` (no reply), `delay` (seconds before
each reply), `split` (offsets at which each reply is cut, written with a pause between pieces),
`merge` (send every n replies in one write), `hold` (keep replies in `held` until `release`,
which can reorder, merge or drop them; replies produced while it sends go out after it, as a
controller answers in order). `send_raw` writes any bytes (a stray key, a refusal),
`close_client` drops the connection, `reset_client` resets it. `stall_reading` set stops the
fake reading (the driver's writes then fill the socket; `rcvbuf` makes its receive buffer small),
until it is cleared;
`read_rate` (bytes per second) has it read steadily but no faster;
`detach_client` leaves the connection open and unread, to the test, and serves the next one.
`ends` tells how the driver ended each connection: closed in order, or reset. Every thread waits
with a time-out and ends after `lifetime`.
"""

import itertools
import random
import socket
import struct
import threading
import time

from fake_util import recv_chunks, unsent, wait_on

from velmora.sim.hmi_wire import (  # noqa: F401  (the controller's frames, shared with the simulator)
    BIT_SEGMENTS, COMMAND_SEGMENT, ERROR_T, EXT_REQ, EXT_REQ_T, EXT_RESP, EXT_RESP_T, HEADER, INIT, MAGIC, PORT, READ,
    REQ, REQ_T, RESP, RESP_T, WORD_SEGMENTS, WRITE, Frame, ext_resp, header, init_ack, refusal, resp)

# A random start so that concurrent runs on one machine rarely meet on the same address.
_addresses = itertools.count(random.randrange(0, 62_500))


def next_address():
    n = next(_addresses) % 62_500
    return f"127.230.{n // 250}.{2 + n % 250}"


class FakeHmi:
    def __init__(self, *, address=None, lifetime=60.0, init_ack=None, listen=True, rcvbuf=None, read_rate=None):
        self.address = address or next_address()
        self.lifetime = lifetime
        self.rcvbuf = rcvbuf
        self.read_rate = read_rate
        self.init_ack = init_ack if init_ack is not None else globals()["init_ack"]()
        self.frames = []
        self.commands = []
        self.words = {seg: bytearray(2 * 65536 + 2) for seg in WORD_SEGMENTS}
        self.bits = {seg: bytearray(65536 // 8 + 2) for seg in BIT_SEGMENTS}
        self.responder = None
        self.drop_seqs = set()
        self.delay = 0.0
        self.split = None
        self.merge = 1
        self.hold = False
        self.held = []
        self.stall_reading = False
        self.connections = 0
        self.closed_at = []  # monotonic times at which a connection ended (the driver closed it, or a stop)
        self.ends = []  # how the driver ended each connection it ended: "closed" (in order) or "reset"
        self._merged = []
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()  # one writer at a time: frames never interleave
        self._order = threading.Lock()  # held replies released go out before replies produced meanwhile
        self._client = None
        self._detached = set()
        self._stop = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._server = None
        self._thread = None
        if listen:
            self.start()

    # --- lifetime -----------------------------------------------------------------------------------

    def start(self):
        self._server = socket.socket()
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.rcvbuf:  # before listen: an accepted connection's window is set from it
            self._server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        self._server.bind((self.address, PORT))
        self._server.listen()
        self._server.settimeout(0.05)
        self._thread = threading.Thread(target=self._serve, name="fake-hmi", daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=5)
        if self._server:
            self._server.close()

    def close_client(self):
        """Closes the current driver connection (the driver sees the peer close)."""
        with self._cond:
            client, self._client = self._client, None
        if client:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            with self._send_lock:  # never while another thread writes to it
                client.close()

    def reset_client(self):
        """Resets the current driver connection at once: nothing more is read or answered on it, and
        the driver's next read or write fails with ECONNRESET."""
        with self._cond:
            client, self._client = self._client, None
        if client:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            with self._send_lock:  # never while another thread writes to it
                client.close()

    def detach_client(self):
        """Stops serving the current driver connection without reading or closing it and returns its
        socket (the test reads and closes it); the next connection is served as usual."""
        with self._cond:
            client, self._client = self._client, None
            self._detached.add(client)
            self._cond.notify_all()
        return client

    # --- what arrived -------------------------------------------------------------------------------

    def wait_frames(self, n, timeout=5.0):
        """Waits until at least n frames have arrived; returns the list (copy)."""
        with self._cond:
            self._cond.wait_for(lambda: len(self.frames) >= n, timeout)
            return list(self.frames)

    def data_frames(self):
        """Frames after the three handshake frames."""
        return self.frames[3:]

    # --- images -------------------------------------------------------------------------------------

    def set_register(self, number, value):
        """Register `number` (1-based) holds signed 16-bit `value`."""
        struct.pack_into("<h", self.words[0x08], 2 * (number - 1), value)

    def register(self, number):
        return struct.unpack_from("<h", self.words[0x08], 2 * (number - 1))[0]

    def set_word(self, segment, address, value):
        struct.pack_into("<h", self.words[segment], 2 * address, value)

    def word(self, segment, address):
        return struct.unpack_from("<h", self.words[segment], 2 * address)[0]

    def set_bit(self, segment, address, value):
        mem = self.bits[segment]
        if value:
            mem[address // 8] |= 1 << (address % 8)
        else:
            mem[address // 8] &= ~(1 << (address % 8)) & 0xFF

    def bit(self, segment, address):
        return bool(self.bits[segment][address // 8] >> (address % 8) & 1)

    # --- replies ------------------------------------------------------------------------------------

    def send_raw(self, data, timeout=30.0):
        """Writes `data` on the driver connection, waiting up to `timeout` seconds for the driver to
        take it all. Once the driver has ended the connection the rest is dropped."""
        with self._cond:
            client = self._client
        if client:
            with self._send_lock:
                view, deadline = memoryview(bytes(data)), time.monotonic() + timeout
                while view:
                    try:
                        view = view[client.send(view):]
                    except socket.timeout:
                        if time.monotonic() >= deadline:
                            raise
                    except OSError:  # reset by the driver, or closed here since
                        return

    def unsent(self):
        """Bytes written on the driver connection that the driver's host has not yet received."""
        with self._cond:
            client = self._client
        return unsent(client) if client else 0

    def release(self, order=None, merged=False):
        """Sends the held replies: in `order` (indices into `held`; missing ones are dropped), in
        one write when `merged`. Replies produced afterwards are held only while `hold` is set.
        Once the driver has closed the connection the rest is dropped."""
        with self._order:
            with self._cond:
                held, self.held = self.held, []
            chosen = [held[i] for i in order] if order is not None else held
            try:
                if merged:
                    self.send_raw(b"".join(chosen))
                else:
                    for r in chosen:
                        self.send_raw(r)
            except OSError:
                pass

    def on_command(self, text):
        """One text command of the Command port; the reply's inline payload (bytes) or None."""
        return None

    def auto_reply(self, f):
        """The normal reply to one frame, or None."""
        if f.msg_type == INIT and f.pkt_type == 0:
            return None if self.init_ack == "silent" else self.init_ack
        if f.service == MAGIC:
            return resp(1)
        if f.service == READ:
            data = self._read(f.segment, f.index, f.size)
            if data is None:
                return resp(f.seq, status=0)
            if len(data) <= 6:
                return resp(f.seq, data)
            return ext_resp(f.seq, data, segment=f.segment)
        if f.service == WRITE:
            payload = self._write(f)
            return resp(f.seq, payload or b"")
        return None

    def _read(self, segment, index, size):
        if segment in WORD_SEGMENTS:
            return bytes(self.words[segment][2 * index: 2 * (index + size)])
        if segment in BIT_SEGMENTS:
            start = index // 8
            return bytes(self.bits[segment][start: start + (size + 7) // 8])
        return None

    def _write(self, f):
        if f.segment in WORD_SEGMENTS:
            self.words[f.segment][2 * f.index: 2 * (f.index + f.size)] = f.payload[: 2 * f.size]
        elif f.segment in BIT_SEGMENTS:
            b = f.index % 8
            for k in range(f.size):
                pos = b + k
                self.set_bit(f.segment, f.index + k, f.payload[pos // 8] >> (pos % 8) & 1)
        elif f.segment == COMMAND_SEGMENT:
            text = f.payload[: f.size].decode("utf-8", "replace")
            last = None
            for piece in text.split("\r"):
                self.commands.append(piece)
                last = self.on_command(piece)
            return last
        return None

    def _answer(self, f):
        if f.seq in self.drop_seqs and f.msg_type != INIT:
            return
        replies = self.responder(f) if self.responder else None
        if replies is None:
            r = self.auto_reply(f)
            replies = [] if r is None else [r]
        for r in replies:
            self._emit(r)

    def _emit(self, data):
        if self.hold:
            with self._cond:
                self.held.append(data)
            return
        with self._order:
            self._send(data)

    def _send(self, data):
        if self.delay:
            time.sleep(self.delay)
        if self.merge > 1:
            self._merged.append(data)
            if len(self._merged) < self.merge:
                return
            data, self._merged = b"".join(self._merged), []
        if self.split:
            last = 0
            for cut in list(self.split) + [len(data)]:
                self.send_raw(data[last:cut])
                last = cut
                time.sleep(0.02)
            return
        self.send_raw(data)

    # --- server thread ------------------------------------------------------------------------------

    def _serve(self):
        while self._alive():
            try:
                client, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            client.settimeout(0.05)
            with self._cond:
                self._client = client
                self.connections += 1
                self._cond.notify_all()
            self._serve_client(client)

    def _alive(self):
        return not self._stop.is_set() and time.monotonic() < self._deadline

    def _may_read(self, client):
        """Whether to read `client` on: waits while `stall_reading` is set."""
        wait_on(self._cond, lambda: not self.stall_reading or not self._alive() or client in self._detached,
                self._deadline - time.monotonic())
        return self._alive() and client not in self._detached

    def _serve_client(self, client):
        buf = b""
        for chunk in recv_chunks(client, lambda: self._may_read(client), 1024 if self.read_rate else 65536,
                                 self.ends):
            if self.read_rate:
                time.sleep(len(chunk) / self.read_rate)
            buf += chunk
            while len(buf) >= 42:
                need = 56 + struct.unpack_from("<H", buf, 4)[0]
                if len(buf) < need:
                    break
                f = Frame(buf[:need])
                buf = buf[need:]
                with self._cond:
                    self.frames.append(f)
                    self._cond.notify_all()
                try:
                    self._answer(f)
                except OSError:
                    break
        if client in self._detached:
            return
        with self._cond:
            if self._client is client:
                self._client = None
            self.closed_at.append(time.monotonic())
            self._cond.notify_all()
        with self._send_lock:  # never while another thread writes to it
            client.close()


def never_setasg(frame):
    """Responder: SETASG on the Command port goes unanswered."""
    if frame.service == WRITE and frame.segment == COMMAND_SEGMENT and b"SETASG" in frame.payload:
        return []
    return None


# --- pytest fixtures (import them into a test module: `from fake_hmi import fake_hmi, hmi_connect`) ---

import pytest  # noqa: E402

from fake_util import fake_factory  # noqa: E402

# A bound on a handshake the fake answers at once: it only ends a test that would hang, so it is
# far above what a loaded host's scheduler can delay three replies by.
CONNECT_TIMEOUT = 30.0


@pytest.fixture
def fake_hmi():
    """Factory of fake controllers (FakeHmi keyword arguments; `cls` picks a subclass such as
    FakeHmiAsg); all are stopped after the test."""
    yield from fake_factory(FakeHmi)


@pytest.fixture
def hmi_connect(fake_hmi):
    """hmi_connect(fake=None) -> (driver, fake): a driver connected to a fake controller; drivers
    still connected at the end are disconnected."""
    from velmora import hmi

    drivers = []

    def connect(fake=None):
        fake = fake or fake_hmi()
        driver = hmi.HmiDriver(fake.address)
        drivers.append(driver)
        driver.connect(CONNECT_TIMEOUT)
        return driver, fake

    yield connect
    for driver in drivers:
        try:
            driver.disconnect()
        except Exception:
            pass


class FakeHmiAsg(FakeHmi):
    """A fake controller that also keeps ASG assignments: "SETASG address size name multiply" maps
    `size` registers from `address` (1-based) onto the bytes of the controller variable `name`
    (`variables`, name -> bytearray, low byte of each register first), "CLRASG" removes every
    mapping. Reads of mapped registers return the variable's bytes (zero beyond its end); writes
    change them. Unmapped registers stay in the register image."""

    def __init__(self, **kwargs):
        self.variables = {}
        self.assignments = {}  # first register -> (size, name, multiply text)
        super().__init__(**kwargs)

    def set_variable(self, name, data):
        self.variables[name] = bytearray(data)

    def variable(self, name, size=None):
        data = bytes(self.variables.get(name, b""))
        return data if size is None else data[:size].ljust(size, b"\0")

    def on_command(self, text):
        parts = text.split(" ")
        if parts[0] == "SETASG" and len(parts) == 5:
            address, size = int(parts[1]), int(parts[2])
            self.assignments[address] = (size, parts[3], parts[4])
            self.variables.setdefault(parts[3], bytearray())
            return None
        if text == "CLRASG":
            self.assignments.clear()
            return None
        return super().on_command(text)

    def _mapped(self, register):
        for address, (size, name, _) in self.assignments.items():
            if address <= register < address + size:
                return name, 2 * (register - address)
        return None

    def _read(self, segment, index, size):
        data = super()._read(segment, index, size)
        if segment != WORD_SEGMENTS[0] or data is None:
            return data
        out = bytearray(data)
        for k in range(size):
            m = self._mapped(index + 1 + k)
            if m:
                name, off = m
                out[2 * k: 2 * k + 2] = bytes(self.variables[name][off: off + 2]).ljust(2, b"\0")
        return bytes(out)

    def _write(self, f):
        if f.segment == WORD_SEGMENTS[0]:
            for k in range(f.size):
                m = self._mapped(f.index + 1 + k)
                if m:
                    name, off = m
                    var = self.variables[name]
                    if len(var) < off + 2:
                        var.extend(bytes(off + 2 - len(var)))
                    var[off: off + 2] = f.payload[2 * k: 2 * k + 2]
        return super()._write(f)
