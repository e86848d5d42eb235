"""The HSPO broker end to end: start, stop, restart, errors, routing by source address,
connection flags and the poll time-out, with UDP senders on their own loopback addresses."""

import errno
import socket
import time

import pytest

from velmora import ThreadConfig, hspo
from velmora._velmora_core import _internal

from fake_hspo import HspoSender, eventually, free_port, next_address, program_on_15001, start_broker

NOT_INIT = "HSPO server not initialized. Please initialize the server before creating a driver."


@pytest.fixture
def broker():
    """A running broker on its own loopback address and a free port; yields its (host, port)."""
    yield start_broker()
    hspo.destroy_broker()


@pytest.fixture
def sender(broker):
    senders = []

    def make(**kw):
        s = HspoSender(broker, **kw)
        senders.append(s)
        return s

    yield make
    for s in senders:
        s.close()


def stats():
    return _internal.hspo_broker_stats()


def test_receiver_needs_a_running_broker():
    hspo.destroy_broker()
    with pytest.raises(RuntimeError, match="^" + NOT_INIT.replace(".", r"\.") + "$"):
        hspo.HspoReceiver("127.240.0.1")
    assert hspo.has_broker_errored() is False
    assert hspo.destroy_broker() is None


def test_second_initialize_is_a_no_op_but_still_parses(broker):
    other = next_address()
    assert hspo.initialize_broker(f"{other}:{free_port(other)}", ThreadConfig()) is None
    assert stats() is not None
    with pytest.raises(ValueError, match="Invalid SocketAddr format for listen_on"):
        hspo.initialize_broker("localhost:5000")


@pytest.mark.parametrize("text", ["localhost:5000", "::1:5000", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:-1",
                                  "127.0.0.1:5000 ", "[::1]", "[::1]:", "[127.0.0.1]:5000", "01.2.3.4:5",
                                  "[::1%x]:5000", "[::1%4294967296]:5000"])
def test_invalid_listen_addresses(text):
    with pytest.raises(ValueError, match="^Invalid SocketAddr format for listen_on$"):
        hspo.initialize_broker(text)
    assert stats() is None


def test_argument_types():
    with pytest.raises(TypeError):
        hspo.initialize_broker(5000)
    with pytest.raises(TypeError):
        hspo.initialize_broker("127.241.0.1:5000", thread_config=3)
    with pytest.raises(TypeError):
        hspo.destroy_broker(1)


def test_ipv6_loopback_listen_and_restart_on_the_same_address():
    try:
        _, port = start_broker("::1")
    except (OSError, RuntimeError):
        pytest.skip("no IPv6 loopback")
    r = hspo.HspoReceiver("::1", 8, 1.0)
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.bind(("::1", 0))
    from fake_hspo import var_packet
    s.sendto(var_packet(1, 1), ("::1", port))
    assert r.var.wait_for(10.0).index == 1
    hspo.destroy_broker(True)
    hspo.initialize_broker(f"[::1]:{port}")
    s.sendto(var_packet(2, 2), ("::1", port))
    # The old receiver's queues lost their producer: nothing more arrives, the wait ends at once.
    assert r.var.wait_for(30.0) is None
    hspo.destroy_broker()
    s.close()


@pytest.mark.parametrize("holder,listen,reason", [
    # Another socket on the address and port, or on the port of every address (a program listening
    # on 0.0.0.0:15001 holds 127.x.y.z:15001 too).
    ("{host}", "{host}", f"Address already in use (os error {errno.EADDRINUSE})"),
    ("0.0.0.0", "{host}", f"Address already in use (os error {errno.EADDRINUSE})"),
    # An address that is not this machine's (TEST-NET-1).
    (None, "192.0.2.1", f"Cannot assign requested address (os error {errno.EADDRNOTAVAIL})"),
], ids=["same address", "every address", "not this machine's"])
def test_bind_failure_logs_address_and_reason_and_stores_nothing(py_subprocess, holder, listen, reason):
    host = next_address()
    listen = listen.format(host=host)
    code = f"""
import socket
from velmora import hspo
holder = {holder and holder.format(host=host)!r}
port = {free_port(host)}
if holder:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((holder, 0))
    port = s.getsockname()[1]
print("port:", port)
try:
    hspo.initialize_broker(f"{listen}:{{port}}")
except RuntimeError as e:
    print("raised:", e)
print("errored:", hspo.has_broker_errored())
"""
    r = py_subprocess(code, {"VELMORA_LOG": "info", "NO_COLOR": "1"})
    out = r.stdout.splitlines()
    assert out[1:] == [f"raised: {NOT_INIT}", "errored: False"], (r.stdout, r.stderr)
    port = int(out[0].split()[1])
    lines = r.stderr.splitlines()
    errors = [l.split(" ERROR ", 1)[1] for l in lines if " ERROR " in l]
    # The system's reason is quoted, as every text from outside the module is.
    assert errors == [f"velmora::hspo: HSPO broker thread exited with error error=Failed to bind socket "
                      f"addr={listen}:{port} reason=\"{reason}\""], r.stderr
    assert not any("HSPO broker initialized" in l for l in lines)


def test_lifecycle_log_lines(py_subprocess):
    host = next_address()
    port = free_port(host)
    code = f"""
from velmora import hspo
hspo.destroy_broker()
hspo.initialize_broker("{host}:{port}")
hspo.initialize_broker("{host}:{port}")
r = hspo.HspoReceiver("{host}", 7, 1.0)
hspo.destroy_broker()
"""
    r = py_subprocess(code, {"VELMORA_LOG": "info", "NO_COLOR": "1"})
    msgs = [l.split("velmora::hspo: ", 1)[1] for l in r.stderr.splitlines() if "velmora::hspo: " in l]
    assert msgs == [f"Initializing HSPO broker addr={host}:{port}", "HSPO broker initialized",
                    f"HSPO registering receiver ip={host} buffer_size=7", "Destroying HSPO broker",
                    "HSPO broker thread exited cleanly"], r.stderr


def test_destroy_without_waiting_then_restart_elsewhere():
    start_broker()
    hspo.destroy_broker(wait_for_thread=False)
    assert stats() is None
    start_broker()
    assert stats() is not None
    hspo.destroy_broker()


@pytest.fixture
def port_15001_held():
    with program_on_15001():
        yield


def test_a_program_on_port_15001_leaves_the_broker_of_a_test_alone(port_15001_held, broker, sender):
    """A program that receives HSPO on 0.0.0.0:15001 holds that port on every loopback address
    too; a test's broker, on a port of its own, receives beside it."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s, pytest.raises(OSError) as e:
        s.bind((next_address(), 15001))
    assert e.value.errno == errno.EADDRINUSE
    s = sender()
    r = hspo.HspoReceiver(s.address, 8, 1.0)
    assert eventually(lambda: stats()["receivers"] == 1)
    s.send_tcp(1, 8)
    s.send_joint(2, 16)
    s.send_var(3, 24)
    assert [r.tcp.wait_for(10.0).index, r.joint.wait_for(10.0).index, r.var.wait_for(10.0).index] == [1, 2, 3]


def test_routing_by_source_address(broker, sender):
    s1, s2 = sender(), sender()
    r1 = hspo.HspoReceiver(s1.address, 64, 1.0)
    r2 = hspo.HspoReceiver(s2.address, 64, 1.0)
    twin = hspo.HspoReceiver(s1.address, 64, 1.0)
    assert eventually(lambda: stats()["receivers"] == 3)
    for i in range(5):
        s1.send_tcp(i, 8 * i)
        s2.send_tcp(100 + i, 8 * i)
    got1 = [r1.tcp.wait_for(10.0).index for _ in range(5)]
    got2 = [r2.tcp.wait_for(10.0).index for _ in range(5)]
    got_twin = [twin.tcp.wait_for(10.0).index for _ in range(5)]
    assert got1 == got_twin == [0, 1, 2, 3, 4]
    assert got2 == [100, 101, 102, 103, 104]
    assert r1.joint.try_recv() is None and r1.var.try_recv() is None


def test_twin_receivers_decide_staleness_on_their_own(broker, sender):
    s = sender()
    early = hspo.HspoReceiver(s.address, 64, 1.0)
    assert eventually(lambda: stats()["receivers"] == 1)
    s.send_var(50, 400)
    assert early.var.wait_for(10.0).index == 50
    late = hspo.HspoReceiver(s.address, 64, 1.0)
    assert eventually(lambda: stats()["receivers"] == 2)
    s.send_var(10, 80)  # stale for the first receiver, the first packet for the second
    assert late.var.wait_for(10.0).index == 10
    s.send_var(51, 408)
    assert late.var.wait_for(10.0).index == 51
    assert [p.index for p in early.var.recv_all()] == [51]
    assert eventually(lambda: stats()["stale"] == 1)


def test_connected_flag_follows_traffic(broker, sender):
    s, other = sender(), sender()
    # A time-out well above a loaded machine's scheduling delays, so that the flag read right after
    # the packet is still the broker's fresh answer; it still ends within the test's waits.
    r = hspo.HspoReceiver(s.address, 8, 1.0)
    assert r.is_connected() is False
    assert eventually(lambda: stats()["receivers"] == 1)
    # Nothing that fails to decode, nor another robot's packets, is a sign of life.
    s.send(b"")
    s.send(b"\x00" * 13)
    s.send(b"\x00" * 12 + b"\x00\x02" + b"\x00" * 60)
    other.send_tcp(1, 1)
    assert eventually(lambda: stats()["datagrams"] >= 3)
    time.sleep(0.1)
    assert r.is_connected() is False
    s.send_joint(1, 1)
    assert r.joint.wait_for(10.0) is not None
    assert r.is_connected() is True
    assert eventually(lambda: not r.is_connected())


def test_poll_timeout_follows_the_receivers(broker):
    slow = hspo.HspoReceiver(next_address(), 8, 1.0)
    assert eventually(lambda: stats()["receivers"] == 1)
    assert stats()["poll_timeout_us"] == 256_000
    fast = hspo.HspoReceiver(next_address(), 8, 0.005)
    assert eventually(lambda: stats()["poll_timeout_us"] == 5_000)
    tiny = hspo.HspoReceiver(next_address(), 8, 1e-6)  # never below 1 ms: no spinning
    assert eventually(lambda: stats()["poll_timeout_us"] == 1_000)
    ch = tiny.tcp
    del tiny
    time.sleep(0.05)
    assert stats()["receivers"] == 3  # a channel keeps the registration
    del ch, fast
    assert eventually(lambda: stats()["receivers"] == 1)
    assert stats()["poll_timeout_us"] == 256_000
    del slow


@pytest.mark.parametrize("secs,text", [
    (0, "connection_timeout_secs must be greater than zero"),
    (0.0000000001, "connection_timeout_secs must be greater than zero"),
    (-0.5, "cannot convert float seconds to Duration: value is negative"),
    (float("nan"), "cannot convert float seconds to Duration: value is either too big or NaN"),
    (float("inf"), "cannot convert float seconds to Duration: value is either too big or NaN"),
    (2.0 ** 64, "cannot convert float seconds to Duration: value is either too big or NaN"),
])
def test_connection_timeout_must_be_a_positive_duration(broker, secs, text):
    with pytest.raises(ValueError) as e:
        hspo.HspoReceiver("127.240.0.9", 8, secs)
    assert str(e.value) == text
    assert stats()["receivers"] == 0


def test_ipv4_mapped_sources_match_ipv4_registrations():
    try:
        host, port = start_broker(listen="[::ffff:{host}]:{port}")
    except RuntimeError:
        pytest.skip("no dual-stack sockets")
    try:
        s1, s2 = HspoSender((host, port)), HspoSender((host, port))
        plain = hspo.HspoReceiver(s1.address, 8, 1.0)
        mapped = hspo.HspoReceiver(f"::ffff:{s2.address}", 8, 1.0)
        assert eventually(lambda: stats()["receivers"] == 2)
        s1.send_tcp(1, 1)
        s2.send_tcp(2, 2)
        assert plain.tcp.wait_for(10.0).index == 1
        assert mapped.tcp.wait_for(10.0).index == 2
        s1.close()
        s2.close()
    finally:
        hspo.destroy_broker()


def test_broker_thread_is_named_hspo_server(broker):
    import glob

    names = []
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    assert "hspo_server" in names


def test_exit_with_a_running_broker_is_clean(py_subprocess):
    host = next_address()
    code = f"""
from velmora import hspo
hspo.initialize_broker("{host}:{free_port(host)}")
r = hspo.HspoReceiver("{host}", 8, 1.0)
ch = r.tcp
print("ok")
"""
    r = py_subprocess(code)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


def test_thread_config_failure_is_logged_and_the_broker_runs(py_subprocess):
    host, robot = next_address(), next_address()
    port = free_port(host)
    code = f"""
import socket, struct
from velmora import ThreadConfig, hspo
hspo.initialize_broker("{host}:{port}", ThreadConfig(cpu_affinity=100000))
r = hspo.HspoReceiver("{robot}", 8, 1.0)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("{robot}", 0))
s.sendto(struct.pack(">IIIH", 1, 4, 5, 16) + bytes(40), ("{host}", {port}))
print(r.var.wait_for(10.0).index, hspo.has_broker_errored())
hspo.destroy_broker()
"""
    r = py_subprocess(code, {"VELMORA_LOG": "error", "NO_COLOR": "1"})
    assert r.stdout.split() == ["4", "False"], r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and "ERROR velmora::thread_util: Failed to configure thread scheduling" in lines[0]
