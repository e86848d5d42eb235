"""HSPO datagrams per second through the broker to 16 receivers, beside a bare C receiver.

Sender processes (several, so that sending is not the bottleneck of one interpreter) push
position, joint and variable packets from 16 loopback addresses, one per robot, as fast as they
can; each packet's clock field carries the sender's wall clock in microseconds (mod 2^32). The
same senders run twice in one run:

1. into a bare C receiver compiled here with cc: one recvmsg with SO_TIMESTAMP per datagram,
   counting only (the broker takes up to 32 datagrams per recvmmsg call);
2. into the broker, with 16 HspoReceiver objects whose queues hold every packet (the queue bound
   is above the burst, so any loss is a real loss).

Printed: datagrams/s for both and their ratio, loss (must be none below the queue bound), and the
receive-time error, receive time minus the sender's clock, as median / p99 / max in
microseconds (for the broker through HspoChannel.received_at, which maps every packet of a
stream through the stream clock anchored on its newest packet; for C the kernel timestamp).
Run it on a quiet machine: other load shows as kernel drops on both sides.

    PYTHONPATH=build/<name>/pkg python3 bench/hspo_throughput.py [--per-robot N] [--procs P] [--rate R]
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROBOTS = 16
PORT = 15_500
HEADER = struct.Struct(">IIIH")
BODIES = [(1, struct.Struct(">H6fII"), (1, 1, 2, 3, 0.1, 0.2, 0.3, 0, 0)),
          (4, struct.Struct(">H9fII"), (1, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0, 0, 0, 0, 0)),
          (16, struct.Struct(">10f"), tuple(float(k) for k in range(10)))]

C_RECEIVER = r"""
#include <arpa/inet.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

static int cmp(const void* a, const void* b) {
    int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    const char* host = argv[1];
    int port = atoi(argv[2]);
    long expected = atol(argv[3]);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1, rcv = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    struct sockaddr_in sa = {0};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, host, &sa.sin_addr);
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0) { perror("bind"); return 1; }
    printf("ready\n");
    fflush(stdout);
    int64_t* err = malloc(sizeof(int64_t) * (expected + 1));
    unsigned char buf[2048], ctl[256];
    struct sockaddr_storage from;
    long got = 0;
    double first = 0, last = 0;
    struct pollfd p = {fd, POLLIN, 0};
    while (got < expected) {
        struct iovec iov = {buf, sizeof buf};
        struct msghdr m = {0};
        m.msg_name = &from; m.msg_namelen = sizeof from;
        m.msg_iov = &iov; m.msg_iovlen = 1;
        m.msg_control = ctl; m.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
        if (n < 0) {
            if (poll(&p, 1, 3000) <= 0) break;  /* idle: the senders are done */
            continue;
        }
        if (n < 14) continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        last = now.tv_sec + now.tv_nsec / 1e9;
        if (got == 0) first = last;
        int64_t rx_us = 0;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                struct timeval tv; memcpy(&tv, CMSG_DATA(c), sizeof tv);
                rx_us = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
            }
        uint32_t clk = ((uint32_t)buf[8] << 24) | ((uint32_t)buf[9] << 16) | ((uint32_t)buf[10] << 8) | buf[11];
        int64_t back = (int64_t)(((uint64_t)rx_us - clk) & 0xFFFFFFFFu);
        if (back > 0x80000000LL) back -= 0x100000000LL;
        err[got++] = back;
    }
    qsort(err, got, sizeof(int64_t), cmp);
    printf("%ld %.6f %lld %lld %lld\n", got, last - first, got ? (long long)err[got / 2] : 0,
           got ? (long long)err[(long)(got * 0.99)] : 0, got ? (long long)err[got - 1] : 0);
    return 0;
}
"""


def sender_main(args):
    """Child: sends per_robot packets from each of its robots, round robin, after "go"."""
    import socket

    target = (args.target, PORT)
    socks = []
    for addr in args.robots.split(","):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, 0))
        socks.append(s)
    bufs = []
    for k in range(3):
        type_, body, values = BODIES[k]
        b = bytearray(HEADER.size + body.size)
        body.pack_into(b, HEADER.size, *values)
        bufs.append(b)
    print("ready", flush=True)
    sys.stdin.readline()
    pack = HEADER.pack_into
    clock = time.time_ns
    t0 = time.monotonic()
    # Paced per round of robots: `rate` datagrams/s over all sender processes (0: flat out).
    period = len(socks) * args.procs / args.rate if args.rate else 0.0
    for i in range(args.per_robot):
        if period and i % 16 == 0:
            ahead = t0 + i * period - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        k = i % 3
        b = bufs[k]
        for s in socks:
            pack(b, 0, 1, i, (clock() // 1000) & 0xFFFFFFFF, BODIES[k][0])
            s.sendto(b, target)
    print("done", time.monotonic() - t0, flush=True)


def start_senders(target, robots, per_robot, procs, rate):
    groups = [robots[i::procs] for i in range(procs)]
    children = []
    for g in groups:
        c = subprocess.Popen([sys.executable, __file__, "--sender", "--target", target, "--robots", ",".join(g),
                              "--per-robot", str(per_robot), "--procs", str(procs), "--rate", str(rate)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert c.stdout.readline().strip() == "ready"
        children.append(c)
    return children


def go(children):
    for c in children:
        c.stdin.write("go\n")
        c.stdin.flush()


def finish(children):
    secs = []
    for c in children:
        line = c.stdout.readline().split()
        secs.append(float(line[1]))
        c.wait(timeout=60)
    return max(secs)


def addresses(n):
    base = random.randrange(0, 200)
    return [f"127.240.{base}.{2 + k}" for k in range(n)]


def run_c(exe, robots, per_robot, procs, rate):
    target = f"127.241.{random.randrange(0, 250)}.{random.randrange(2, 250)}"
    total = len(robots) * per_robot
    rx = subprocess.Popen([exe, target, str(PORT), str(total)], stdout=subprocess.PIPE, text=True)
    assert rx.stdout.readline().strip() == "ready"
    children = start_senders(target, robots, per_robot, procs, rate)
    go(children)
    send_secs = finish(children)
    got, secs, med, p99, mx = rx.stdout.readline().split()
    rx.wait(timeout=30)
    return int(got), float(secs), send_secs, (int(med), int(p99), int(mx))


def run_broker(robots, per_robot, procs, rate):
    from velmora import hspo
    from velmora._velmora_core import _internal

    target = f"127.241.{random.randrange(0, 250)}.{random.randrange(2, 250)}"
    total = len(robots) * per_robot
    hspo.initialize_broker(f"{target}:{PORT}")
    try:
        receivers = [hspo.HspoReceiver(a, per_robot, 1.0) for a in robots]
        deadline = time.monotonic() + 10
        while _internal.hspo_broker_stats()["receivers"] < len(robots) and time.monotonic() < deadline:
            time.sleep(0.001)
        children = start_senders(target, robots, per_robot, procs, rate)
        go(children)
        first = last = None
        seen = 0
        idle_until = time.monotonic() + 30
        while seen < total and time.monotonic() < idle_until:
            n = _internal.hspo_broker_stats()["packets"]
            now = time.monotonic()
            if n != seen:
                if first is None:
                    first = now
                last = now
                seen = n
                idle_until = now + 3
            time.sleep(0.0005)
        send_secs = finish(children)
        stats = _internal.hspo_broker_stats()
        errs = []
        queued = 0
        now_us = time.time_ns() // 1000
        for r in receivers:
            for ch in (r.tcp, r.joint, r.var):
                for p in ch.recv_all():
                    queued += 1
                    t = ch.received_at(p)
                    back = (int(t * 1e6) - p.clock) & 0xFFFFFFFF
                    errs.append(back - (1 << 32) if back > (1 << 31) else back)
        errs.sort()
        q = (errs[len(errs) // 2], errs[int(len(errs) * 0.99)], errs[-1]) if errs else (0, 0, 0)
        return seen, (last - first) if first is not None else 0.0, send_secs, q, queued, stats
    finally:
        hspo.destroy_broker()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sender", action="store_true")
    ap.add_argument("--target")
    ap.add_argument("--robots")
    ap.add_argument("--per-robot", type=int, default=15_000)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--rate", type=int, default=120_000, help="datagrams/s over all senders (0: flat out)")
    args = ap.parse_args()
    if args.sender:
        return sender_main(args)
    cc = shutil.which("cc") or shutil.which("gcc")
    tmp = tempfile.mkdtemp()
    src = os.path.join(tmp, "hspo_rx.c")
    exe = os.path.join(tmp, "hspo_rx")
    with open(src, "w") as f:
        f.write(C_RECEIVER)
    subprocess.run([cc, "-O2", "-o", exe, src], check=True)
    robots = addresses(ROBOTS)
    total = ROBOTS * args.per_robot
    # Warm-up of both paths, then the measured runs: paced at --rate, then flat out.
    run_c(exe, robots, 1000, args.procs, args.rate)
    run_broker(robots, 1000, args.procs, args.rate)
    print(f"HSPO throughput: {ROBOTS} robots x {args.per_robot} packets = {total} datagrams, "
          f"{args.procs} sender processes")
    for rate in (args.rate, 0):
        c_got, c_secs, c_send, c_err = run_c(exe, robots, args.per_robot, args.procs, rate)
        b_got, b_secs, b_send, b_err, b_queued, stats = run_broker(robots, args.per_robot, args.procs, rate)
        c_rate = c_got / c_secs if c_secs else float("nan")
        b_rate = b_got / b_secs if b_secs else float("nan")
        print(f"senders {'paced at %d datagrams/s' % rate if rate else 'flat out'} "
              f"(offered {total / c_send:,.0f} / {total / b_send:,.0f} datagrams/s):")
        print(f"  bare C receiver : {c_rate:12,.0f} datagrams/s  received {c_got}/{total}")
        print(f"  velmora broker  : {b_rate:12,.0f} datagrams/s  decoded {b_got}/{total}, queued {b_queued}, "
              f"dropped from full queues {stats['dropped_oldest']}, stale {stats['stale']}")
        print(f"  ratio broker / C: {b_rate / c_rate:.2f}")
        print(f"  loss below the queue bound: broker {total - b_queued}, C {total - c_got}")
        print(f"  receive time - sender clock, us (median / p99 / max): broker {b_err[0]} / {b_err[1]} / "
              f"{b_err[2]}, C {c_err[0]} / {c_err[1]} / {c_err[2]}")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
