"""A dead link is noticed: TCP keepalive on both RMI connections (a pulled cable ends them within
about 5 s), and the opt-in heartbeat for a link that keepalive cannot see go silent (a gateway in
between that goes on taking bytes): FRC_GetStatus on a quiet link, the connection ended when nothing
comes back. Off by default: a program that does not ask sends what it sent before."""

import math
import os
import socket
import threading
import time

import pytest

from fake_rmi import next_address
from fake_util import wait_until
from stalls import stall_retried
from velmora import rmi

# A test that fails after a stall of the host (its process stopped for 0.3 s or more, which a
# heartbeat or a stream rightly takes for a dead link) runs again: those marked @stall_retried.
pytest_plugins = ["stall_retry"]

WAIT = 5.0
PORTS = (16001, 16002)


class SilencingProxy:
    """Forwards the RMI ports of its own loopback address to `target`'s, until `silence()`: the
    connections open then stay open and take every byte, and forward none either way, as a
    gateway whose far side is gone. Connections made later forward again."""

    def __init__(self, target, lifetime=30.0):
        self.target = target
        self._stop = threading.Event()
        self._deadline = time.monotonic() + lifetime
        self._silenced = []  # one Event per connection pair
        self._lock = threading.Lock()
        self._threads = []
        for _ in range(50):
            address = next_address()
            try:
                listeners = [socket.create_server((address, port)) for port in PORTS]
            except OSError:
                continue
            break
        else:
            raise RuntimeError("no free loopback address for the proxy")
        self.address = address
        for listener in listeners:
            listener.settimeout(0.05)
            self._start(self._accept, listener)

    def _alive(self):
        return not self._stop.is_set() and time.monotonic() < self._deadline

    def _start(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def _accept(self, listener):
        with listener:
            while self._alive():
                try:
                    near, _ = listener.accept()
                except OSError:
                    continue
                far = socket.create_connection((self.target, listener.getsockname()[1]), timeout=WAIT)
                silenced = threading.Event()
                with self._lock:
                    self._silenced.append(silenced)
                for a, b in ((near, far), (far, near)):
                    a.settimeout(0.05)
                    self._start(self._pump, a, b, silenced)

    def _pump(self, src, dst, silenced):
        while self._alive():
            try:
                data = src.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            if not silenced.is_set():
                try:
                    dst.sendall(data)
                except OSError:
                    break
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def silence(self):
        with self._lock:
            for e in self._silenced:
                e.set()

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(2.0)


@pytest.fixture
def proxy():
    made = []

    def make(target):
        made.append(SilencingProxy(target))
        return made[-1]

    yield make
    for p in made:
        p.stop()


def sockets_to(address, port):
    """Copies of this process's sockets connected to (address, port): the driver's."""
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            s = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue  # not a socket, or closed meanwhile
        try:
            peer = s.getpeername()[:2]
        except OSError:
            peer = None
        if peer == (address, port):
            found.append(s)
        else:
            s.close()
    return found


def keepalive(s):
    return (s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
            s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
            s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
            s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT),
            s.getsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT))


# Idle 2 s, a probe every second, reset after 3 unanswered: and the same 5 s for bytes sent and
# never acknowledged.
KEEPALIVE = (1, 2, 1, 3, 5000)


def test_keepalive_on_both_connections(fake_rmi):
    fake = fake_rmi()
    fake.handshake_go.clear()  # the FRC_Connect answer waits: the handshake connection stays open
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address))
    connecting = threading.Thread(target=driver.connect)
    connecting.start()
    try:
        assert fake.wait_for(lambda: fake.handshake_bytes.endswith(b"\r\n"), WAIT)
        handshake = sockets_to(fake.address, 16001)
        assert [keepalive(s) for s in handshake] == [KEEPALIVE]
    finally:
        fake.handshake_go.set()
        connecting.join(WAIT)
    assert driver.is_connected() and fake.wait_runner()
    session = sockets_to(fake.address, 16002)
    assert [keepalive(s) for s in session] == [KEEPALIVE]
    for s in handshake + session:
        s.close()
    driver.disconnect()


HEARTBEAT = 0.5


@stall_retried
# The controller runs a wait that takes long, so that nothing comes from it, when the gateway goes
# silent. With the heartbeat, the driver asks and, with no answer, ends the connection within
# 3 x heartbeat_secs: the waiting request fails with rmi.NetworkError, has_connection_errored()
# says the connection failed, disconnect() is quiet and connect() goes through the gateway again.
# Without it nothing tells the driver.
@pytest.mark.parametrize("heartbeat", [HEARTBEAT, None])
def test_heartbeat_ends_a_link_gone_silent(fake_rmi, proxy, heartbeat):
    fake = fake_rmi(durations={"FRC_WaitTime": math.inf})
    gateway = proxy(fake.address)
    driver = rmi.RmiDriver(rmi.RmiDriverConfig(gateway.address, heartbeat_secs=heartbeat))
    driver.connect()
    try:
        assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)) is rmi.FrcGetStatusResponse
        waiting = driver.send(rmi.FrcWaitTime(30.0))
        assert fake.wait_for(lambda: fake.controller.pending() == 1, WAIT)
        gateway.silence()
        silenced = time.monotonic()
        if heartbeat is None:
            assert not wait_until(lambda: not driver.is_connected(), 3 * HEARTBEAT)
            assert not waiting.is_set() and not driver.has_connection_errored()
            assert [ln.get("Command") or ln.get("Instruction") for ln in fake.lines()] == [
                "FRC_GetStatus", "FRC_WaitTime"]
            return
        assert wait_until(lambda: not driver.is_connected(), WAIT)
        assert time.monotonic() - silenced <= 3 * heartbeat
        with pytest.raises(rmi.NetworkError, match="^Fanuc appears to be disconnected$"):
            waiting.wait_timeout(0)
        assert driver.has_connection_errored()
        with pytest.raises(rmi.NetworkError):
            driver.disconnect().get()
        fake.controller.end_program(time.monotonic())
        driver.connect()
        assert type(driver.send(rmi.FrcGetStatus()).wait_timeout(WAIT)) is rmi.FrcGetStatusResponse
        assert not driver.has_connection_errored()
    finally:
        if driver.is_connected():
            driver.disconnect()


@stall_retried
def test_heartbeat_on_a_quiet_link_keeps_it(rmi_connect, fake_rmi):
    """An instruction that runs several heartbeats long: FRC_GetStatus goes out on the quiet link,
    its answers keep the connection, and none of them reaches a program's request."""
    driver, fake = rmi_connect(fake_rmi(durations={"FRC_WaitTime": 1.5}), heartbeat_secs=0.2)
    waiting = driver.send(rmi.FrcWaitTime(1.5))
    assert waiting.wait_timeout(WAIT).sequence_id == 1
    status = driver.send(rmi.FrcReadDIN(4)).wait_timeout(WAIT)
    assert status.port_number == 4 and driver.is_connected() and not driver.has_connection_errored()
    names = [ln.get("Command") or ln.get("Instruction") for ln in fake.lines()]
    assert names[0] == "FRC_WaitTime" and "FRC_ReadDIN" in names
    assert set(names) - {"FRC_WaitTime", "FRC_ReadDIN"} == {"FRC_GetStatus"}
    assert names.count("FRC_GetStatus") >= 2, names


@pytest.mark.parametrize("value, error", [
    (None, None),
    (0.5, None),
    (2, None),
    (0.001, None),
    (0.0, "Rmi packet structure error: heartbeat_secs must be None or from 0.001 to 86400 seconds"),
    (-1.0, "Rmi packet structure error: heartbeat_secs must be None or from 0.001 to 86400 seconds"),
    (math.nan, "Rmi packet structure error: heartbeat_secs must be None or from 0.001 to 86400 seconds"),
    (math.inf, "Rmi packet structure error: heartbeat_secs must be None or from 0.001 to 86400 seconds"),
])
def test_heartbeat_secs_setting(value, error):
    if error is None:
        config = rmi.RmiDriverConfig("127.0.0.1", heartbeat_secs=value)
        assert config.heartbeat_secs == (None if value is None else float(value))
        config.heartbeat_secs = 1.5
        config.heartbeat_secs = value
        assert config.heartbeat_secs == (None if value is None else float(value))
        return
    with pytest.raises(rmi.InvalidOperationError) as e:
        rmi.RmiDriverConfig("127.0.0.1", heartbeat_secs=value)
    assert str(e.value) == error
    config = rmi.RmiDriverConfig("127.0.0.1", heartbeat_secs=1.5)
    with pytest.raises(rmi.InvalidOperationError) as e:
        config.heartbeat_secs = value
    assert str(e.value) == error
    assert config.heartbeat_secs == 1.5
    with pytest.raises(TypeError):
        config.heartbeat_secs = "1"
