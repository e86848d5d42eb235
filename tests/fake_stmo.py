"""A stand-in for a FANUC controller's Stream Motion interface, on a loopback address.

The fake binds UDP port 60015 on its own address (127.220.x.y, or ::1 when asked) and answers
the driver with the simulator's encoder (`velmora.sim.stmo_wire`: `struct`, never the module's
codec):

- the start packet (code 0) starts the status stream when `autostream` is set: one robot status
  per `period` seconds, sequence numbers counting up from `seq`, status bit 0 (ready) always set
  (unless `ready` is cleared), bit 1 (command received) once the first command arrived and bit 3
  (in motion) from a cycle that takes a command from its buffer until one takes a command flagged
  last, plus the bits in `status_extra`; the stop packet (code 2) ends the stream, except the first `stop_drops` stop
  packets, which are lost on the way (ignored);
- version requests (code 6) are answered with `version` (None: silence), `version_delay`
  seconds later;
- command-position requests (code 4) with `command_position` (while `answer_positions` is set);
- threshold requests (code 3) with `threshold_table(axis, limit_type)`, except pairs listed in
  `threshold_drops` (pair -> number of requests to drop; `math.inf` for all);
- motion commands (codes 1 and 5) go into a model of the controller's ten-command buffer: it
  starts draining one command per cycle once it has held `drain_after` commands, counts
  `overflows` (a command arriving at ten) and `underruns` (a cycle finding it empty after it
  began draining).

`paused` holds the status stream (no status, nothing drained from the buffer) until it is cleared,
as a controller that stops its cycle for a while.

`plan` changes what the stream sends for a chosen sequence number: "drop", "dup", "swap"
(send it after the next one), "late" (send it just before the next one, as a switch or a busy
host bunches statuses), "unready" (without the ready bit, the statuses around it with it),
("delay", seconds) or ("also", data) (these bytes as well, after it).

With `classic` set the fake is a controller that speaks only version 1: it refuses every packet
whose header carries another version (it does nothing with it and records the alarm
"MOTN-607 ST: Protocol version mismatch PC <version>, Rob 1" in `alarms`), and knows no packet
type beyond 4 (a version request or a double-form command: "HOST-380 System error", no answer).
Its own packets carry version 1. Tests also send one status on demand (`send_status`) or any bytes (`send_raw`). Every
datagram received is recorded with its monotonic arrival time. `stalled()` tells whether the test
process was stopped since the fake was made (stalls.py watches it), and `fell_behind` counts
the times its stream thread fell more than a period behind its schedule, for the tests that run
again after a stall of the host (`retried_on_stalls`). Every wait has a time-out; the threads end by
themselves after `lifetime` seconds.
"""

import collections
import itertools
import random
import socket
import struct
import threading
import time

from fake_util import wait_on

from velmora.sim.stmo_wire import (  # noqa: F401  (the controller's encoder, shared with the simulator)
    COMMAND_DOUBLE, COMMAND_POSITION, COMMAND_SINGLE, HEADER, PORT, STATUS, THRESHOLD, THRESHOLD_REQUEST, ZERO9,
    command_position_bytes, decode, status_bytes, threshold_bytes, version_bytes)

_addresses = itertools.count(random.randrange(0, 62_500))


def next_address():
    n = next(_addresses) % 62_500
    return f"127.220.{n // 250}.{2 + n % 250}"


def default_threshold_table(axis, limit_type):
    """(vmax, inter_check_time, no_payload, max_payload): values that name their pair."""
    base = axis * 100 + limit_type * 10
    return 2000, 8, [float(base + i) for i in range(20)], [float(base + i) + 0.5 for i in range(20)]


def after_first_stop(datagrams):
    """The packet codes of the datagrams after the first stop packet (None without one)."""
    codes = [struct.unpack_from(">I", d)[0] for d in datagrams]
    return codes[codes.index(2) + 1:] if 2 in codes else None


class FakeStmo:
    def __init__(self, *, address=None, period=0.008, version=3, autostream=True, seq=1, drain_after=1,
                 classic=False, lifetime=60.0):
        self.period = period
        self.version = version
        self.classic = classic
        self.alarms = []
        self.version_delay = 0.0
        self.autostream = autostream
        self.seq = seq
        self.drain_after = drain_after
        self.ready = True
        self.paused = False
        self.stop_drops = 0
        self.status_extra = 0
        self.joints = ZERO9
        self.plan = {}
        self.threshold_drops = {}
        self.threshold_table = default_threshold_table
        self.command_position = (0, ZERO9, ZERO9)
        self.answer_positions = True
        self.received = []  # (monotonic time, bytes)
        self.statuses_sent = []  # (monotonic time, seq)
        self.buffer = collections.deque()
        self.consumed = []  # commands taken from the buffer, decoded
        self.overflows = 0
        self.underruns = 0
        self.peer = None
        self.streaming = False
        self._draining = False
        self._command_seen = False
        self._in_motion = False
        self.made = time.monotonic()
        self.fell_behind = 0  # times the stream thread woke more than a period late (and skipped)
        self._held = None  # a status held back by "swap"
        self._late = None  # a status held back by "late"
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._bind(address)
        self._threads = [threading.Thread(target=self._serve, daemon=True),
                         threading.Thread(target=self._stream, daemon=True)]
        for t in self._threads:
            t.start()

    # --- set-up -----------------------------------------------------------------------------

    def _bind(self, address):
        for _ in range(1 if address else 50):
            addr = address or next_address()
            family = socket.AF_INET6 if ":" in addr else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_DGRAM)
            try:
                sock.bind((addr, PORT))
            except OSError:
                sock.close()
                continue
            self.address, self.sock = addr, sock
            break
        else:
            raise RuntimeError("no free loopback address for the fake controller")
        self.sock.settimeout(0.02)

    def _alive(self):
        return not self._stop.is_set() and time.monotonic() < self._deadline

    # --- receiving --------------------------------------------------------------------------

    def _serve(self):
        while self._alive():
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                if self._stop.is_set():
                    return
                continue
            now = time.monotonic()
            with self._cond:
                self.received.append((now, data))
                self.peer = peer
                self._handle(data)
                self._cond.notify_all()

    def _handle(self, data):
        p = decode(data)
        code = p["code"]
        if self.classic and code is not None:
            if p["version"] != 1:
                self.alarms.append(f"MOTN-607 ST: Protocol version mismatch PC {p['version']}, Rob 1")
                return
            if code > 4:
                self.alarms.append("HOST-380 System error")
                return
        if code == 0:
            if self.autostream:
                self.streaming = True
        elif code == 2:
            if self.stop_drops > 0:
                self.stop_drops -= 1
                return
            self.streaming = False
            self.buffer.clear()
            self._draining = False
            self._command_seen = False
            self._in_motion = False
        elif code == 6:
            if self.version is not None and self.version_delay > 0:
                threading.Timer(self.version_delay, self.send_raw, args=(version_bytes(self.version),)).start()
            elif self.version is not None:
                self._send(version_bytes(self.version))
        elif code == 4 and self.answer_positions:
            ts, position, joints = self.command_position
            self._send(command_position_bytes(ts, position, joints, version=self._own_version()))
        elif code == 3 and "axis" in p:
            pair = (p["axis"], p["limit_type"])
            drops = self.threshold_drops.get(pair, 0)
            if drops > 0:
                self.threshold_drops[pair] = drops - 1
                return
            vmax, ict, no_payload, max_payload = self.threshold_table(*pair)
            self._send(threshold_bytes(pair[0], pair[1], vmax, ict, no_payload, max_payload,
                                       version=self._own_version()))
        elif code in (1, 5) and "seq" in p:
            self._command_seen = True
            if len(self.buffer) >= 10:
                self.overflows += 1
            else:
                self.buffer.append(p)
                if len(self.buffer) >= self.drain_after:
                    self._draining = True

    def _own_version(self):
        return 1 if self.classic else 3

    def _send(self, data):
        if self.peer is None:
            raise RuntimeError("the driver has not sent anything yet")
        try:
            self.sock.sendto(data, self.peer)
        except OSError:
            pass  # the driver went away first

    # --- the status stream ------------------------------------------------------------------

    def _stream(self):
        next_t = time.monotonic()
        while self._alive():
            with self._cond:
                streaming, period = self.streaming, self.period
            if not streaming:
                time.sleep(0.002)
                next_t = time.monotonic()
                continue
            next_t += period
            left = next_t - time.monotonic()
            if left > 0:
                time.sleep(left)
            elif left < -period:
                next_t = time.monotonic()  # fell behind: no burst
                self.fell_behind += 1
            with self._cond:
                if not self.streaming or self.paused:
                    continue
                self._tick()

    def _tick(self):
        if self._draining:
            if self.buffer:
                taken = self.buffer.popleft()
                self.consumed.append(taken)
                self._in_motion = not taken["last"]
            else:
                self.underruns += 1
        seq, self.seq = self.seq, (self.seq + 1) & 0xFFFFFFFF
        status = ((0x01 if self.ready else 0) | (0x02 if self._command_seen else 0)
                  | (0x08 if self._in_motion else 0) | self.status_extra)
        action = self.plan.get(seq)
        if action == "unready":
            status &= ~0x01
        data = status_bytes(seq, status, joints=self.joints, version=self._own_version())
        if action == "drop":
            return
        if action == "swap":
            self._held = data
            return
        if action == "late":
            self._late = (seq, data)
            return
        if self._late is not None:
            (late_seq, late), self._late = self._late, None
            self._emit(late_seq, late)
        if isinstance(action, tuple) and action[0] == "delay":
            threading.Timer(action[1], self._send_later, args=(seq, data)).start()
            return
        self._emit(seq, data)
        if action == "dup":
            self._emit(seq, data)
        if isinstance(action, tuple) and action[0] == "also":
            self._send(action[1])
        if self._held is not None:
            held, self._held = self._held, None
            self._emit(struct.unpack_from(">I", held, 8)[0], held)

    def _send_later(self, seq, data):
        with self._cond:
            self._emit(seq, data)

    def _emit(self, seq, data):
        self.statuses_sent.append((time.monotonic(), seq))
        self._send(data)
        self._cond.notify_all()

    # --- what tests use -------------------------------------------------------------------

    def send_status(self, seq, status=0x03, **fields):
        """Sends one status now, whatever the stream does."""
        with self._cond:
            self._emit(seq, status_bytes(seq, status, **fields))

    def send_raw(self, data):
        with self._cond:
            self._send(bytes(data))

    def set(self, **values):
        """Changes attributes under the fake's lock (period, version, plan, ...)."""
        with self._cond:
            for k, v in values.items():
                setattr(self, k, v)

    def packets(self, code=None):
        """Decoded datagrams received so far (only those of `code` when given)."""
        with self._cond:
            items = [decode(d) for _, d in self.received]
        return [p for p in items if code is None or p["code"] == code]

    def raw(self, code=None):
        with self._cond:
            items = [d for _, d in self.received]
        return [d for d in items if code is None or (len(d) >= 4 and struct.unpack_from(">I", d)[0] == code)]

    def commands(self):
        return [p for p in self.packets() if p["code"] in (1, 5)]

    def wait_for(self, predicate, timeout=5.0):
        """Waits until predicate() is true (called under the fake's lock); returns its last value."""
        return wait_on(self._cond, predicate, timeout)

    def wait_packets(self, code, n=1, timeout=5.0):
        """Waits for n datagrams of `code`; returns them decoded (maybe fewer at the time-out)."""
        def count():
            return sum(1 for _, d in self.received if len(d) >= 4 and struct.unpack_from(">I", d)[0] == code) >= n
        self.wait_for(count, timeout)
        return self.packets(code)

    def wait_commands(self, n, timeout=5.0):
        self.wait_for(lambda: sum(1 for _, d in self.received
                                  if len(d) >= 4 and struct.unpack_from(">I", d)[0] in (1, 5)) >= n, timeout)
        return self.commands()

    def wait_command_seq(self, seq, timeout=5.0):
        """Waits for a command carrying `seq`; returns it (None at the time-out)."""
        found = []

        def check():
            for _, d in self.received:
                p = decode(d)
                if p["code"] in (1, 5) and p.get("seq") == seq:
                    found.append(p)
                    return True
            return False
        self.wait_for(check, timeout)
        return found[0] if found else None

    def wait_stopped(self, timeout=5.0):
        """Waits for a stop packet, and a little longer for what was on its way; true when one came
        and nothing that moves the robot after it (only stops and command-position requests). A
        status that crossed the stop on its way is answered with the stop again, so how many stops
        come is not fixed."""
        if not self.wait_packets(2, timeout=timeout):
            return False
        self.quiet(0.1, ignore=(2, 4))
        return set(after_first_stop(self.raw())) <= {2, 4}

    def quiet(self, duration, ignore=(4,)):
        """True when nothing arrives for `duration` seconds but datagrams of the codes in
        `ignore` (by default the driver's periodic command-position requests)."""
        def count():
            with self._cond:
                return sum(1 for _, d in self.received if len(d) < 4 or struct.unpack_from(">I", d)[0] not in ignore)
        n = count()
        time.sleep(duration)
        return count() == n

    def stalled(self):
        """True when the test process was stopped (or starved) since this fake was made: a stream may
        have ended for it, by no fault of the driver."""
        return bool(stalls_since(self.made))

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=2.0)
        self.sock.close()


import warnings  # noqa: E402

import pytest  # noqa: E402

from fake_util import fake_factory  # noqa: E402
from stalls import HostStalled, in_retried_attempt, note_stall, stalls_since  # noqa: E402

# What a driver's stream ends by when the test process was stopped for longer than 0.5 s (a stall
# of the host: a CI runner's steal time, a laptop's suspend): its statuses stopped.
STALLED = "statuses stopped for 0.5 s"


def stream_end(driver):
    """Why the controller ended the stream of the driver's last start, as its I/O thread saw it
    ("statuses stopped for 0.5 s", "the ready bit dropped", ...), or None while it runs."""
    from velmora import _velmora_core

    return _velmora_core._internal.stmo_stream_end(driver)


def retried_on_stalls(run, tries=5):
    """Runs run(watch) up to `tries` times: again, saying so with a HostStalled warning, when it
    failed (an AssertionError, or a Stream Motion error) after a stall of the host, not of the code
    under test. run() makes its own drivers and controllers each time and passes them to watch():
    a driver shows the stall when its stream ended because its statuses stopped for 0.5 s, any
    other object when its stalled() says so (a FakeStmo: the process was stopped since it was made). The watched
    drivers of a failed attempt are disconnected. Returns what run() returns.

    Inside a test that the stall_retry plugin runs again after a stall, run() runs once: a failure
    after a stall is noted for the plugin (stalls.note_stall), whose tries are the only ones."""
    from velmora import stmo

    if in_retried_attempt():
        tries = 1
    for attempt in range(1, tries + 1):
        watched = []
        try:
            return run(watched.append)
        except (AssertionError, stmo.StreamMotionError) as e:
            drivers = [w for w in watched if isinstance(w, stmo.StreamMotionDriver)]
            ends = [stream_end(d) for d in drivers]
            stalled = STALLED in ends or any(w.stalled() for w in watched if w not in drivers)
            for d in drivers:
                d.disconnect()
            if stalled:
                note_stall(f"stream ends: {ends}")
            if attempt == tries or not stalled:
                raise
            warnings.warn(HostStalled(f"attempt {attempt} of {tries} met a stall of the host (stream ends: {ends}): "
                                      f"{type(e).__name__}: {e}"))


@pytest.fixture
def fake_stmo():
    """Factory of fake controllers (FakeStmo keyword arguments); all are stopped after the test."""
    yield from fake_factory(FakeStmo)


@pytest.fixture
def stmo_connect(fake_stmo):
    """stmo_connect(fake=None, size=5, start=True, send_last_command=False, protocol_version=None,
    **fake_kwargs) -> (driver, fake): a driver connected (and started) to `fake`, or to a new fake
    made with `fake_kwargs`; every driver is disconnected after the test."""
    from velmora import stmo

    drivers = []

    def make(fake=None, size=5, start=True, send_last_command=False, protocol_version=None, **kwargs):
        fake = fake or fake_stmo(**kwargs)
        driver = stmo.StreamMotionDriver(fake.address, size, send_last_command, protocol_version=protocol_version)
        drivers.append(driver)
        driver.connect()
        if start:
            driver.start(5.0)
        return driver, fake

    yield make
    for driver in drivers:
        driver.disconnect()
