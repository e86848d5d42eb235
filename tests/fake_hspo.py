"""Stand-in HSPO controllers: UDP senders, each on its own loopback address, with the
simulator's encoder (`velmora.sim.hspo_wire`: `struct`, never the module's codec).

The broker tells robots apart by source address, so every `HspoSender` binds a fresh
127.240.x.y / 127.241.x.y address. `send_*` push single packets; `Stream` pushes packets of one
type at a settable rate from a thread, with optional index/clock wraps, gaps, reorders and
garbage datagrams, and records what it sent.

The broker a test starts listens on a port chosen at run time (`free_port`, `start_broker`): a
program on this machine may hold the port controllers send to (15001) on every address.
"""

import contextlib
import errno
import itertools
import random
import socket
import struct
import threading
import time

from velmora.sim.hspo_wire import (  # noqa: F401  (the controller's packets, shared with the simulator)
    ENCODERS, HEADER, JOINT, TCP, VAR, joint_packet, tcp_packet, var_packet)

# A random start so that concurrent runs on one machine rarely meet on the same address.
_addresses = itertools.count(random.randrange(0, 100_000))



def eventually(pred, timeout=10.0):
    """Polls `pred` until it holds or `timeout` seconds have passed; returns its last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


def next_address():
    n = next(_addresses) % 120_000
    return f"127.{240 + n // 60_000}.{n // 240 % 250}.{2 + n % 240}"


# Ports tried for a broker: below the range the system hands to sockets that send without
# binding first (32768 and up by default), so that none of those takes the port between its
# choice and the broker's bind, and clear of the ports the fake controllers use.
PORTS = range(20_000, 30_000)
_port_choice = random.Random()  # its own: a test that seeds the shared generator changes no choice


def free_port(host):
    """A UDP port that nothing holds on `host` now, a socket bound to the port on every address
    (0.0.0.0 or [::]) included."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for _ in range(100):
        port = _port_choice.choice(PORTS)
        with socket.socket(family, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind((host, port))
            except OSError as e:
                if e.errno == errno.EADDRINUSE:
                    continue
                raise
        return port
    raise RuntimeError(f"no free UDP port on {host}")


def listen_address():
    """"host:port" for a broker: a fresh loopback address and a free port of it."""
    host = next_address()
    return f"{host}:{free_port(host)}"


def start_broker(host=None, thread_config=None, listen="{host}:{port}"):
    """Starts the process's broker on a free port of `host` (a fresh loopback address by default)
    and returns (host, port). `listen` gives the form of the address it listens on. A port that
    another program took between its choice and the bind is chosen anew."""
    from velmora import hspo

    host = host or next_address()
    if ":" in host and listen == "{host}:{port}":
        listen = "[{host}]:{port}"
    for attempt in range(5):
        port = free_port(host)
        try:
            hspo.initialize_broker(listen.format(host=host, port=port), thread_config)
            return host, port
        except RuntimeError:
            if attempt == 4:
                raise


@contextlib.contextmanager
def program_on_15001():
    """Holds 0.0.0.0:15001 while it lasts, as a program on this machine that receives HSPO on the
    usual port does (a UDP socket on that port of every IPv4 address); when something holds it
    already, that stands in."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", 15001))
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
        yield


class HspoSender:
    """A UDP socket bound to its own loopback address, sending to the broker at `target`."""

    def __init__(self, target, address=None):
        self.address = address or next_address()
        self.target = target
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 0))

    def send(self, data):
        self.sock.sendto(bytes(data), self.target)

    def send_tcp(self, index, clock, **kw):
        self.send(tcp_packet(index, clock, **kw))

    def send_joint(self, index, clock, **kw):
        self.send(joint_packet(index, clock, **kw))

    def send_var(self, index, clock, **kw):
        self.send(var_packet(index, clock, **kw))

    def close(self):
        self.sock.close()


class Stream:
    """Pushes `count` packets of `kind` ("tcp", "joint", "var") from a thread at `rate` packets
    per second (None: as fast as possible). Index and clock start at `index`/`clock` and advance
    by 1 and `ticks` per packet, wrapping at 2^32. `gaps` is a set of packet numbers not sent,
    `reorder` a set of packet numbers sent after their successor, `garbage_every` n sends a
    random datagram after every n packets. `fields` are passed to the packet encoder (a pose,
    joints or data that every packet carries). `sent` lists the (index, clock) pairs in send order.
    """

    def __init__(self, sender, kind="tcp", count=100, rate=1000.0, index=0, clock=0, ticks=8,
                 gaps=(), reorder=(), garbage_every=0, seed=1, lifetime=30.0, fields=None):
        self.sender = sender
        self.kind = kind
        self.count = count
        self.rate = rate
        self.index = index
        self.clock = clock
        self.ticks = ticks
        self.gaps = set(gaps)
        self.reorder = set(reorder)
        self.garbage_every = garbage_every
        self.rng = random.Random(seed)
        self.lifetime = lifetime
        self.fields = dict(fields or {})
        ENCODERS[kind](0, 0, **self.fields)  # a bad kind or field fails here, not in the thread
        self.sent = []
        self.garbage = 0
        self.done = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def packets(self):
        """(index, clock, bytes) in send order."""
        enc = ENCODERS[self.kind]
        items = []
        for n in range(self.count):
            if n in self.gaps:
                continue
            i = (self.index + n) & 0xFFFFFFFF
            c = (self.clock + n * self.ticks) & 0xFFFFFFFF
            items.append((n, i, c, enc(i, c, **self.fields)))
        out = []
        k = 0
        while k < len(items):
            if items[k][0] in self.reorder and k + 1 < len(items):
                out += [items[k + 1], items[k]]
                k += 2
            else:
                out.append(items[k])
                k += 1
        return [(i, c, b) for _, i, c, b in out]

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        end = time.monotonic() + self.lifetime
        period = 1.0 / self.rate if self.rate else 0.0
        t_next = time.monotonic()
        try:
            for n, (i, c, data) in enumerate(self.packets()):
                if self._stop.is_set() or time.monotonic() > end:
                    break
                if period:
                    delay = t_next - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    t_next += period
                self.sender.send(data)
                self.sent.append((i, c))
                if self.garbage_every and (n + 1) % self.garbage_every == 0:
                    size = self.rng.randrange(0, 80)
                    junk = bytes(self.rng.randrange(256) for _ in range(size))
                    if len(junk) >= 14:  # an unknown type, so the junk never decodes
                        junk = junk[:12] + struct.pack(">H", 0x7F00 | self.rng.randrange(256)) + junk[14:]
                    self.sender.send(junk)
                    self.garbage += 1
        finally:
            self.done.set()

    def wait(self, timeout):
        return self.done.wait(timeout)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)


import pytest  # noqa: E402


@pytest.fixture
def robot():
    """robot(size=128, timeout=1.0) -> (receiver, sender): a registered receiver for a fresh
    sender, with a broker of its own for the test."""
    from velmora import hspo
    from velmora._velmora_core import _internal

    broker = start_broker()
    made = []

    def make(size=128, timeout=1.0, address=None):
        s = HspoSender(broker)
        before = _internal.hspo_broker_stats()["receivers"]
        r = hspo.HspoReceiver(address or s.address, size, timeout)
        assert eventually(lambda: _internal.hspo_broker_stats()["receivers"] == before + 1)
        made.append(s)
        return r, s

    yield make
    hspo.destroy_broker()
    for s in made:
        s.close()
