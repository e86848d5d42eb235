"""RMI round trips through the driver against a fast fake controller, beside a bare C client.

The fake controller is a small C program compiled at run time with `cc` (handshake on port
16001, runner on 16002 of a loopback address): it answers every request line at once with a
prepared FRC_GetStatus reply, all replies of one read in one write. In the same run a bare C
client (plain sockets, no JSON work) measures the same two loads against the same peer:

- pipelined: N requests with up to 255 in flight (velmora: RmiHandleQueue, every send pushed,
  then wait_all_timeout; FRC_GetStatus is a command, which the driver writes as it comes, so its
  lines in flight are bounded by its 64 KiB write batch and the socket, not by buffer_cnt=255),
  run --repeat times by each client in turn, the median printed with the range;
- sequential: one request at a time, send(...).wait(); median, p99 and max round trip.

It prints velmora's figures beside the bare client's and the ratios, and the runner's own
counts per request on the pipelined load: send calls (its write path), recv calls, event waits,
and the wakes the request path made. It also prints the processor time one pipelined request
costs each thread: the caller's (sending, pushing, converting the replies), the runner's, and the
bare client's whole process; a busy machine stretches the rates, much less these.

By default the fake runs on CPU 1 and this process on CPU 2 and 3 (--no-pin to leave
scheduling alone).

    PYTHONPATH=build/<name>/pkg python3 bench/rmi_roundtrip.py [--pipelined N] [--sequential N] [--repeat N]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STATUS_REPLY = (
    '{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,'
    '"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9}\\r\\n'
)

PEER_C = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char *ADDR;
static const char STATUS[] = "%STATUS%";
static const char CONNECT[] =
    "{\"Communication\":\"FRC_Connect\",\"ErrorID\":0,\"PortNumber\":16002,\"MajorVersion\":7,\"MinorVersion\":3}\r\n";
static const char DISCONNECT[] = "{\"Communication\":\"FRC_Disconnect\",\"ErrorID\":0}\r\n";

static int listen_on(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ADDR, &a.sin_addr);
    if (bind(s, (struct sockaddr *)&a, sizeof a) || listen(s, 16)) { perror("bind"); exit(1); }
    return s;
}

static void *handshakes(void *arg) {
    int ls = *(int *)arg;
    for (;;) {
        int c = accept(ls, 0, 0);
        if (c < 0) continue;
        char buf[4096];
        size_t n = 0;
        while (n < sizeof buf) {
            ssize_t r = read(c, buf + n, sizeof buf - n);
            if (r <= 0) break;
            n += r;
            if (memmem(buf, n, "\r\n", 2)) { write(c, CONNECT, sizeof CONNECT - 1); break; }
        }
        while (read(c, buf, sizeof buf) > 0) {}
        close(c);
    }
    return 0;
}

/* One runner connection at a time: every complete line read is answered, all answers of one
   read in one write. */
int main(int argc, char **argv) {
    ADDR = argv[1];
    int hs = listen_on(16001), rs = listen_on(16002);
    pthread_t t;
    pthread_create(&t, 0, handshakes, &hs);
    printf("ready\n");
    fflush(stdout);
    static char in[1 << 20], out[1 << 22];
    for (;;) {
        int c = accept(rs, 0, 0);
        if (c < 0) continue;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        size_t have = 0;
        for (;;) {
            ssize_t r = read(c, in + have, sizeof in - have);
            if (r <= 0) break;
            have += r;
            size_t start = 0, o = 0;
            for (size_t i = 0; i + 1 < have; ++i) {
                if (in[i] == '\r' && in[i + 1] == '\n') {
                    const char *rep = memmem(in + start, i - start, "FRC_Disconnect", 14) ? DISCONNECT : STATUS;
                    size_t len = rep == DISCONNECT ? sizeof DISCONNECT - 1 : sizeof STATUS - 1;
                    if (o + len > sizeof out) { write(c, out, o); o = 0; }
                    memcpy(out + o, rep, len);
                    o += len;
                    start = i + 2;
                    ++i;
                }
            }
            memmove(in, in + start, have - start);
            have -= start;
            for (size_t w = 0; w < o;) {
                ssize_t k = write(c, out + w, o - w);
                if (k <= 0) break;
                w += k;
            }
        }
        close(c);
    }
}
"""

CLIENT_C = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char REQ[] = "{\"Command\":\"FRC_GetStatus\"}\r\n";

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static double cpu(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/* Counts the "\r\n" in new bytes; `cr` carries a CR that ended the previous chunk. */
static long count_lines(const char *p, ssize_t n, int *cr) {
    long k = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (*cr && p[i] == '\n') ++k;
        *cr = p[i] == '\r';
    }
    return k;
}

int main(int argc, char **argv) {
    long pipelined = atol(argv[2]), sequential = atol(argv[3]), depth = atol(argv[4]);
    int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons(16002);
    inet_pton(AF_INET, argv[1], &a.sin_addr);
    if (connect(s, (struct sockaddr *)&a, sizeof a)) { perror("connect"); return 1; }
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static char buf[1 << 20], out[1 << 16];
    int cr = 0;
    /* warm-up */
    for (int i = 0; i < 200; ++i) {
        write(s, REQ, sizeof REQ - 1);
        long got = 0;
        while (!got) got = count_lines(buf, read(s, buf, sizeof buf), &cr);
    }
    long sent = 0, done = 0;
    double t0 = now(), c0 = cpu();
    while (done < pipelined) {
        size_t o = 0;
        while (sent < pipelined && sent - done < depth) {
            memcpy(out + o, REQ, sizeof REQ - 1);
            o += sizeof REQ - 1;
            ++sent;
        }
        for (size_t w = 0; w < o;) w += write(s, out + w, o - w);
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0) return 1;
        done += count_lines(buf, n, &cr);
    }
    double pipe_rate = pipelined / (now() - t0), pipe_cpu = (cpu() - c0) / pipelined;
    double *t = malloc(sizeof(double) * sequential);
    for (long i = 0; i < sequential; ++i) {
        double t1 = now();
        write(s, REQ, sizeof REQ - 1);
        long got = 0;
        while (!got) got = count_lines(buf, read(s, buf, sizeof buf), &cr);
        t[i] = now() - t1;
    }
    qsort(t, sequential, sizeof(double), cmp);
    printf("%f %f %f %f %f\n", pipe_rate, t[sequential / 2] * 1e6, t[(long)((sequential - 1) * 0.99 + 0.5)] * 1e6,
           t[sequential - 1] * 1e6, pipe_cpu * 1e6);
    return 0;
}
"""


def percentile(sorted_values, p):
    k = min(len(sorted_values) - 1, max(0, round(p / 100 * (len(sorted_values) - 1))))
    return sorted_values[k]


def build(tmp, name, source, extra=()):
    src = os.path.join(tmp, name + ".c")
    with open(src, "w") as f:
        f.write(source)
    exe = os.path.join(tmp, name)
    subprocess.run([shutil.which("cc") or "cc", "-O2", "-o", exe, src, *extra], check=True)
    return exe


def run_bare(client, address, pin, pipelined, sequential, depth):
    args = [client, address, str(pipelined), str(sequential), str(depth)]
    out = subprocess.run(["taskset", "-c", "2", *args] if pin else args, capture_output=True, text=True, check=True)
    return tuple(map(float, out.stdout.split()))


def runner_cpu():
    """Processor time (s) of this process's "fanuc-rmi-runner" thread so far, from the kernel's
    scheduler statistics (which keep 15 characters of a thread's name)."""
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            if f.read().strip() == "fanuc-rmi-runner"[:15]:
                with open(f"/proc/self/task/{tid}/schedstat") as g:
                    return int(g.read().split()[0]) * 1e-9
    raise RuntimeError("no runner thread")


def run_pipelined(driver, request, count):
    """One pipelined load through an RmiHandleQueue: rate, time the sends took, runner counts, and
    the processor time per request of the caller's thread and of the runner."""
    from velmora import rmi
    from velmora._velmora_core import _internal

    stats0 = _internal.rmi_runner_stats(driver)
    queue = rmi.RmiHandleQueue()
    runner0, caller0 = runner_cpu(), time.thread_time()
    t0 = time.perf_counter()
    for _ in range(count):
        queue.push(driver.send(request))
    t_sent = time.perf_counter()
    replies = queue.wait_all_timeout(120.0)
    elapsed = time.perf_counter() - t0
    cpu = {"caller": (time.thread_time() - caller0) / count, "runner": (runner_cpu() - runner0) / count}
    stats = {k: v - stats0[k] for k, v in _internal.rmi_runner_stats(driver).items()}
    assert len(replies) == count
    del replies
    return count / elapsed, t_sent - t0, elapsed, stats, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pipelined", type=int, default=200_000)
    ap.add_argument("--sequential", type=int, default=5_000)
    ap.add_argument("--depth", type=int, default=255)
    ap.add_argument("--repeat", type=int, default=3, help="pipelined runs of each client (median printed)")
    ap.add_argument("--no-pin", action="store_true")
    args = ap.parse_args()

    from velmora import rmi

    pin = not args.no_pin and len(os.sched_getaffinity(0)) >= 4
    address = f"127.{random.randrange(10, 210)}.{random.randrange(0, 250)}.{random.randrange(2, 250)}"
    with tempfile.TemporaryDirectory() as tmp:
        peer = build(tmp, "peer", PEER_C.replace("%STATUS%", STATUS_REPLY.replace('"', '\\"')), ["-pthread"])
        client = build(tmp, "client", CLIENT_C)
        child = subprocess.Popen(["taskset", "-c", "1", peer, address] if pin else [peer, address],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            if pin:
                os.sched_setaffinity(0, {2, 3})
            # The two clients take turns, so that a busy spell of the machine touches both; the fake
            # serves one runner connection at a time, so velmora connects for each of its turns.
            bare_rates, bare_cpus, runs, times = [], [], [], []
            for i in range(args.repeat):
                bare = run_bare(client, address, pin, args.pipelined, args.sequential if i == 0 else 1, args.depth)
                bare_rates.append(bare[0])
                bare_cpus.append(bare[4] * 1e-6)
                if i == 0:
                    bare_median, bare_p99, bare_max = bare[1:4]
                driver = rmi.RmiDriver(rmi.RmiDriverConfig(address, buffer_cnt=min(args.depth, 255)))
                driver.connect()
                request = rmi.FrcGetStatus()
                for _ in range(200):
                    driver.send(request).wait_timeout(5.0)
                runs.append(run_pipelined(driver, request, args.pipelined))
                if i == args.repeat - 1:
                    for _ in range(args.sequential):
                        t = time.perf_counter()
                        driver.send(request).wait()
                        times.append(time.perf_counter() - t)
                    times.sort()
                driver.disconnect()
        finally:
            child.kill()
            child.wait()

    rates = [r[0] for r in runs]
    bare_rate, rate = statistics.median(bare_rates), statistics.median(rates)
    median = statistics.median(times) * 1e6
    print(f"pipelined, {args.depth} in flight, {args.pipelined} requests, {args.repeat} runs each (median, range):")
    print(f"  bare C client     {bare_rate:12,.0f} round trips/s   ({min(bare_rates):,.0f} - {max(bare_rates):,.0f})")
    print(f"  velmora           {rate:12,.0f} round trips/s   ({min(rates):,.0f} - {max(rates):,.0f})   "
          f"ratio {rate / bare_rate:.3f}")
    print("  velmora runs: " + "; ".join(f"{r:,.0f}/s, sends done after {sent:.3f} s of {total:.3f} s"
                                         for r, sent, total, _, _ in runs))
    caller = [r[4]["caller"] * 1e6 for r in runs]
    runner = [r[4]["runner"] * 1e6 for r in runs]
    bare_us = [c * 1e6 for c in bare_cpus]
    print(f"  processor time per request (median, range, us): caller {statistics.median(caller):.3f} "
          f"({min(caller):.3f} - {max(caller):.3f}), runner {statistics.median(runner):.3f} "
          f"({min(runner):.3f} - {max(runner):.3f}); bare client {statistics.median(bare_us):.3f} "
          f"({min(bare_us):.3f} - {max(bare_us):.3f})")
    stats = {k: sum(r[3][k] for r in runs) for k in runs[0][3]}
    per = {k: v / (args.pipelined * len(runs)) for k, v in stats.items()}
    print(f"  per request: runner sends {per['sends']:.4f}, recvs {per['recvs']:.4f}, event waits {per['polls']:.4f}; "
          f"wakes by the request path {per['wakes']:.4f}")
    print(f"sequential, {args.sequential} round trips (median / p99 / max, us):")
    print(f"  bare C client     {bare_median:8.1f} {bare_p99:8.1f} {bare_max:8.1f}")
    print(f"  velmora           {median:8.1f} {percentile(times, 99) * 1e6:8.1f} {times[-1] * 1e6:8.1f}   "
          f"median ratio {median / bare_median:.2f}")


if __name__ == "__main__":
    main()
