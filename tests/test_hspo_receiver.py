"""HSPO receivers and their channels end to end: exact packets from UDP senders, bounded queues
that drop the oldest, hand-over channels, competing consumers, receive times, and streams with
wraps, gaps, reorders and garbage."""

import ipaddress
import json
import re
import struct
import subprocess
import sys
import threading
import time

import pytest

from velmora import JointFormat, JointTemplate, hspo
from velmora._velmora_core import _internal

from fake_hspo import (  # noqa: F401  (fixture)
    Stream, eventually, free_port, next_address, robot)


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def test_each_packet_type_arrives_exactly_on_its_channel(robot):
    r, s = robot()
    s.send_tcp(7, 1000, version=3, motion_group=2, pose=(1.5, -2, 3, 0.1, 0.2, 0.3), status=9, io=10)
    s.send_joint(8, 1008, joints=(0.1, 0.2, 0.3, 0, 0, 0, 0, 0, 0.9))
    s.send_var(9, 1016, data=[float(k) for k in range(10)])
    t = r.tcp.wait_for(10.0)
    j = r.joint.wait_for(10.0)
    v = r.var.wait_for(10.0)
    assert type(t) is hspo.TcpCartesianPositionPacket and type(j) is hspo.JointAnglesPacket
    assert (t.version, t.index, t.clock, t.motion_group, t.status, t.io) == (3, 7, 1000, 2, 9, 10)
    assert (t.x, t.y, t.yaw) == (1.5, -2.0, f32(0.1))
    assert j.joints(JointFormat.FanucRad, JointTemplate.SIX)[8] == f32(0.9)
    assert v.data == [float(k) for k in range(10)]
    assert r.tcp.try_recv() is None and r.joint.recv_all() == [] and r.var.wait_for(0) is None


def test_default_queue_keeps_the_newest_128(robot):
    r, s = robot()
    for i in range(200):
        s.send_tcp(i + 1, 8 * i)
    assert eventually(lambda: _internal.hspo_broker_stats()["packets"] == 200)
    got = [p.index for p in r.tcp.recv_all()]
    assert got == list(range(73, 201))
    assert _internal.hspo_broker_stats()["dropped_oldest"] == 72


def test_small_queue_drops_the_oldest_and_clear_keeps_the_clock(robot):
    r, s = robot(size=3)
    for i in range(10):
        s.send_var(i, 8 * i)
    assert eventually(lambda: _internal.hspo_broker_stats()["packets"] == 10)
    ch = r.var
    assert ch.try_recv().index == 7
    ch.clear()
    assert ch.recv_all() == [] and ch.try_recv() is None
    last = _internal.hspo_decode(struct.pack(">IIIH", 1, 9, 72, 16) + bytes(40))
    assert ch.received_at(last) is not None


def test_zero_capacity_hands_packets_to_a_waiting_caller_only(robot):
    r, s = robot(size=0)
    s.send_tcp(1, 8)
    assert eventually(lambda: _internal.hspo_broker_stats()["packets"] == 1)
    assert r.tcp.try_recv() is None and r.tcp.recv_all() == [] and r.tcp.wait_for(0) is None
    got = []
    waiter = threading.Thread(target=lambda: got.append(r.tcp.wait_for(30.0)))
    waiter.start()
    # Packets sent while nobody waits are lost; keep sending until the waiter has taken one.
    index = 2
    while waiter.is_alive() and index < 600:
        s.send_tcp(index, 8 * index)
        index += 1
        waiter.join(timeout=0.05)
    assert got and got[0] is not None and 2 <= got[0].index < index
    assert r.tcp.try_recv() is None and r.tcp.recv_all() == []


# Sends n variable packets, one each 0.33 s, then prints when each went out: the monotonic clock
# (the same clock as the test's) just before and just after its send.
SLOW_SENDER = """
import json, socket, struct, sys, time
host, port, robot, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((robot, 0))
sent = []
for i in range(1, n + 1):
    time.sleep(0.33)
    before = time.monotonic()
    s.sendto(struct.pack(">IIIH", 1, i, 8 * i, 16) + bytes(40), (host, port))
    sent.append((before, time.monotonic()))
print(json.dumps(sent))
"""


def test_zero_capacity_keeps_packets_for_a_waiter_between_its_slices(robot):
    """A wait_for on a hand-over channel gets every packet that arrives while it waits, also while
    it is between two slices of its wait (re-taking the interpreter to check for Ctrl-C). A busy
    Python thread and a long switch interval make those moments long, about as long as a slice;
    the packets come from another process at a steady pace that is no multiple of the two
    together, so that some come between two slices whatever the phase. A packet that comes while
    no call waits is dropped by design, so each wait is judged by the packets sent while it ran:
    it gets one of them, never nothing and never one sent before it began. Not always the first:
    a host that holds up the sender turns its pace into a burst, and of two packets that arrive
    back to back during one wait the channel keeps the newer, as a full queue does."""
    r, s = robot(size=0)
    ch = r.var
    n = 8
    sender = subprocess.Popen([sys.executable, "-c", SLOW_SENDER, s.target[0], str(s.target[1]), s.address,
                               str(n)], stdout=subprocess.PIPE, text=True)
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            pass

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(0.05)
    spinner = threading.Thread(target=spin)
    spinner.start()
    waits = []  # (began, ended, index of the packet got or None)
    try:
        # Until the last packet came, or a wait got nothing after the sender ended.
        while len(waits) < 100:
            began = time.monotonic()
            p = ch.wait_for(10.0)
            waits.append((began, time.monotonic(), None if p is None else p.index))
            if (p is None and sender.poll() is not None) or (p is not None and p.index == n):
                break
    finally:
        stop.set()
        spinner.join(10)
        sys.setswitchinterval(old_interval)
        out, _ = sender.communicate(timeout=30)
    assert sender.returncode == 0
    sent = json.loads(out)  # of packet i at sent[i - 1]
    judged = 0
    for began, ended, got in waits:
        inside = [i for i, (before, after) in enumerate(sent, 1) if began <= before and after <= ended]
        if inside:
            judged += 1
            assert got is not None and began <= sent[got - 1][0], f"a wait got {got}; sent while it waited: {inside}"
    assert judged > 0, "no packet was sent while a call waited"


def test_channels_of_one_stream_compete_for_packets(robot):
    r, s = robot(size=1000)
    a, b = r.joint, r.joint
    assert a is not b
    n = 400
    results = {a: [], b: []}

    done = threading.Event()

    def consume(ch):
        while not done.is_set():
            p = ch.wait_for(0.05)
            if p is not None:
                results[ch].append(p.index)
                if len(results[a]) + len(results[b]) >= n:
                    done.set()

    threads = [threading.Thread(target=consume, args=(ch,)) for ch in (a, b)]
    for t in threads:
        t.start()
    for i in range(n):
        s.send_joint(i, 8 * i)
    done.wait(30)
    done.set()
    for t in threads:
        t.join(timeout=30)
    got = results[a] + results[b]
    assert sorted(got) == list(range(n))  # each packet reached exactly one channel
    assert results[a] == sorted(results[a]) and results[b] == sorted(results[b])


def test_received_at_maps_to_the_receive_time(robot):
    r, s = robot()
    ch = r.tcp
    p0 = _internal.hspo_decode(struct.pack(">IIIHH6fII", 1, 5, 500, 1, 0, *[0.0] * 6, 0, 0))
    assert ch.received_at(p0) is None
    before = time.time()
    s.send_tcp(5, 500)
    p = ch.wait_for(10.0)
    after = time.time()
    t = ch.received_at(p)
    assert before - 0.01 <= t <= after + 0.01
    assert ch.received_at(p0) == t  # only index and clock count
    assert abs(ch.received_at(_internal.hspo_decode(struct.pack(">IIIHH6fII", 1, 5, 400, 1, 0, *[0.0] * 6, 0, 0)))
               - (t - 100e-6)) < 1e-6
    with pytest.raises(TypeError) as e:
        ch.received_at(_internal.hspo_decode(struct.pack(">IIIH", 1, 5, 500, 16) + bytes(40)))
    assert "TcpCartesianPositionPacket" in str(e.value)
    with pytest.raises(TypeError):
        ch.received_at(None)
    assert r.joint.received_at(_internal.hspo_decode(struct.pack(">IIIHH9fII", 1, 5, 500, 4, 0, *[0.0] * 9, 0, 0))) \
        is None


@pytest.mark.parametrize("secs,text", [
    (-1, "cannot convert float seconds to Duration: value is negative"),
    (float("nan"), "cannot convert float seconds to Duration: value is either too big or NaN"),
    (float("inf"), "cannot convert float seconds to Duration: value is either too big or NaN"),
])
def test_wait_for_rejects_bad_durations(robot, secs, text):
    r, _ = robot()
    with pytest.raises(ValueError, match=text):
        r.tcp.wait_for(secs)
    with pytest.raises(TypeError):
        r.tcp.wait_for("1")


def test_wait_for_zero_returns_a_buffered_packet(robot):
    r, s = robot()
    s.send_var(1, 1)
    assert eventually(lambda: _internal.hspo_broker_stats()["packets"] == 1)
    assert r.var.wait_for(0).index == 1
    assert r.var.wait_for(0.0) is None


def test_wait_releases_the_interpreter(robot):
    """Another Python thread sends the packet while this one waits: it can only run once the
    wait has released the interpreter."""
    r, s = robot()
    ch = r.tcp
    t = threading.Timer(0.1, s.send_tcp, args=(3, 24))
    t.start()
    try:
        p = ch.wait_for(30.0)
    finally:
        t.join(10)
    assert p is not None and p.index == 3


def test_ctrl_c_interrupts_a_wait(py_subprocess):
    host = next_address()
    code = f"""
import os, signal, threading
from velmora import hspo
signal.signal(signal.SIGINT, signal.default_int_handler)  # even when the parent ignores SIGINT
hspo.initialize_broker("{host}:{free_port(host)}")
r = hspo.HspoReceiver("{next_address()}", 8, 1.0)
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    r.tcp.wait_for(60.0)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
hspo.destroy_broker()
"""
    res = py_subprocess(code, timeout=60)
    assert res.stdout.strip() == "interrupted", res.stderr


def test_after_destroy_buffered_packets_remain_and_waits_end(robot):
    r, s = robot(timeout=30.0)  # no sweep may clear the flag before the broker stops
    s.send_tcp(1, 1)
    s.send_tcp(2, 9)
    assert eventually(lambda: _internal.hspo_broker_stats()["packets"] == 2)
    hspo.destroy_broker()
    assert r.is_connected() is True  # the last value stays
    assert r.tcp.wait_for(30.0).index == 1
    assert [p.index for p in r.tcp.recv_all()] == [2]
    assert r.tcp.wait_for(30.0) is None  # no producer: at once, not after 30 s
    with pytest.raises(RuntimeError):
        hspo.HspoReceiver(s.address)


@pytest.mark.parametrize("form", [str, ipaddress.ip_address])
def test_address_forms(robot, form):
    host = next_address()
    r, s = robot(address=form(host))
    r2, s2 = robot()
    # Registered under `host`, which no sender uses: nothing arrives.
    s2.send_tcp(1, 1)
    assert r2.tcp.wait_for(10.0) is not None
    assert r.tcp.try_recv() is None


@pytest.mark.parametrize("ip,exc,text", [
    ("robot1", ValueError, "invalid IP address syntax"),
    (type("P", (), {"packed": b"\x01\x02\x03"})(), ValueError, "invalid packed length"),
])
def test_bad_addresses(robot, ip, exc, text):
    with pytest.raises(exc, match=text):
        hspo.HspoReceiver(ip)


@pytest.mark.parametrize("size,exc", [(-1, OverflowError), (2 ** 64, OverflowError), ("8", TypeError),
                                      (1.5, TypeError)])
def test_bad_buffer_sizes(robot, size, exc):
    with pytest.raises(exc):
        hspo.HspoReceiver("127.240.0.1", size)


def test_channel_class_surface():
    assert hspo.HspoChannel[hspo.VariablesPacket].__args__ == (hspo.VariablesPacket,)
    assert hspo.HspoChannel[42].__origin__ is hspo.HspoChannel
    with pytest.raises(TypeError):
        hspo.HspoChannel()
    assert hspo.HspoReceiver.__text_signature__ == "(ip_of_interest, packet_buffer_size=128, " \
                                                   "connection_timeout_secs=0.016)"
    assert hspo.HspoReceiver.__doc__.startswith("Receives HSPO (High Speed Position Output) packets")
    assert hspo.__all__ == ["HspoReceiver", "HspoChannel", "initialize_broker", "destroy_broker",
                            "has_broker_errored", "TcpCartesianPositionPacket", "JointAnglesPacket",
                            "VariablesPacket", "HspoError", "NetworkError"]


def test_stream_with_wraps_gaps_reorders_and_garbage(robot):
    r, s = robot(size=10_000)
    st = Stream(s, kind="var", count=600, rate=5000, index=0xFFFFFF00, clock=0xFFFFF000, ticks=8,
                gaps={10, 11, 300}, reorder={50, 400}, garbage_every=7).start()
    assert st.wait(60)
    sent = st.sent
    assert eventually(lambda: _internal.hspo_broker_stats()["datagrams"] == len(sent) + st.garbage)
    got = [(p.index, p.clock) for p in r.var.recv_all()]
    # A packet sent after its successor is stale and dropped; everything else arrives in order,
    # across the index wrap at 2^32 and the clock wrap.
    late = {sent[k] for k in range(1, len(sent)) if (sent[k][0] - sent[k - 1][0]) % 2 ** 32 > 2 ** 31}
    assert len(late) == 2
    assert got == [x for x in sent if x not in late]
    # Receive times never go backwards along the stream, across both wraps.
    ch = r.var
    times = [ch.received_at(_internal.hspo_decode(struct.pack(">IIIH", 1, i, c, 16) + bytes(40))) for i, c in got]
    assert all(t is not None for t in times)
    assert times == sorted(times)
    assert times[-1] <= time.time()


@pytest.mark.parametrize("kind,fields,text", [
    ("joint", {"joints": (0.5,) * 10}, "joints: at most 9 values expected, got 10"),
    ("tcp", {"pose": (1.0, 2.0, 3.0)}, "pose: 6 values expected, got 3"),
    ("var", {"data": (0.0,) * 11}, "data: 10 values expected, got 11"),
])
def test_a_fake_stream_refuses_wrong_values_in_the_caller(robot, kind, fields, text):
    """Values a packet cannot carry fail where the stream is made, not later in its thread."""
    r, s = robot()
    with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
        Stream(s, kind, fields=fields)


def test_six_joint_values_arrive_with_the_other_three_as_zero(robot):
    r, s = robot()
    st = Stream(s, "joint", count=1, fields={"joints": (0.5, -0.25, 0.125, 0.0, -1.5, 1.0)}).start()
    assert st.wait(10.0)
    p = r.joint.wait_for(10.0)
    assert list(p.joints(JointFormat.FanucRad, JointTemplate.SIX)[:9]) == [0.5, -0.25, 0.125, 0.0, -1.5, 1.0, 0, 0, 0]
