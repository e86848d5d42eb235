"""Stream Motion cycle benchmark: status-to-command reply latency of the driver's I/O thread.

A small compiled fake controller (C, built here with cc into a temporary directory) streams one
status per cycle at 8 ms, 4 ms and 1 ms for a fixed number of cycles and times, for each status,
the arrival of the command that carries its sequence number. It runs against a bare C UDP
responder that answers every status at once with a prepared command, and then against the driver:
queued commands from `command_motion` (a stream without a move), generated moves (`move_joints`
called every 100 ms with a new target, so that the I/O thread plans anew from the current state
while it streams), and a Python control loop, each with a busy Python thread beside it; all
happen here, one after the other, and the ratio to the bare responder is printed beside.

A missed cycle is a status whose command did not arrive before the next status went out (or
never); underruns are cycles that found the fake's ten-command buffer empty once it drained.
With an allocation counter preloaded (LD_PRELOAD, built here as well) the benchmark also prints
the heap allocations made on the I/O thread during the measured cycles.

With --priority N the fake controller, the bare responder and the driver's I/O thread (through
ThreadConfig) all run under SCHED_FIFO N, where the host allows it.

    PYTHONPATH=build/<name>/pkg python3 bench/stmo_cycle.py [--cycles-8ms N] [--cycles-4ms N] [--cycles-1ms N]
        [--priority N]
"""

import argparse
import ctypes
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FAKE_C = r"""/* Fast fake Stream Motion controller for the cycle benchmark.
   usage: fake ADDR PERIOD_US CYCLES WARMUP DRAIN_AFTER OUTFILE */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
static void put32(uint8_t* p, uint32_t v) { p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v; }
static uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    const char* addr = argv[1];
    int64_t period = atoll(argv[2]) * 1000;
    long cycles = atol(argv[3]), warmup = atol(argv[4]), drain_after = atol(argv[5]);
    long total = cycles + warmup;
    struct sockaddr_storage ss; socklen_t sl = controller_addr(addr, &ss);
    int fd = socket(ss.ss_family, SOCK_DGRAM, 0);
    if (bind(fd, (void*)&ss, sl) != 0) { perror("bind"); return 1; }
    printf("ready\n"); fflush(stdout);
    struct sockaddr_storage peer; socklen_t pl = sizeof peer;
    uint8_t buf[2048], status[132], reply[184];
    int64_t* sent = calloc(total + 2, sizeof *sent);
    int64_t* lat = calloc(total + 2, sizeof *lat);
    for (long i = 0; i <= total + 1; i++) lat[i] = -1;
    int started = 0, cmd_seen = 0, draining = 0;
    long depth = 0, underruns = 0, overflows = 0, commands = 0;
    int64_t give_up = now_ns() + 30000000000LL;
    /* Wait for the start packet, answering version requests. */
    while (!started) {
        struct pollfd p = {fd, POLLIN, 0};
        if (now_ns() > give_up) return 3;
        if (poll(&p, 1, 100) <= 0) continue;
        pl = sizeof peer;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (void*)&peer, &pl);
        if (n < 8) continue;
        uint32_t code = get32(buf);
        if (code == 0) started = 1;
        if (code == 6) { put32(reply, 6); put32(reply + 4, 3); sendto(fd, reply, 8, 0, (void*)&peer, pl); }
    }
    memset(status, 0, sizeof status);
    int64_t t0 = now_ns() + 20000000; /* time for the version answer to settle */
    long seq = 0;
    int64_t end = t0 + (total + 1) * period + 50000000;
    for (;;) {
        int64_t t = now_ns();
        int64_t next = t0 + seq * period;
        if (seq < total && t >= next) {
            if (draining) { if (depth > 0) depth--; else if (seq >= warmup) underruns++; }
            seq++;
            put32(status, 0); put32(status + 4, 3); put32(status + 8, (uint32_t)seq);
            status[12] = 0x01 | (cmd_seen ? 0x02 : 0);
            sent[seq] = now_ns();
            sendto(fd, status, sizeof status, 0, (void*)&peer, pl);
            continue;
        }
        if (seq >= total && t >= end) break;
        int64_t wait_ns = (seq < total ? next : end) - t;
        struct timespec to = {wait_ns / 1000000000, wait_ns % 1000000000};
        struct pollfd p = {fd, POLLIN, 0};
        if (ppoll(&p, 1, &to, NULL) <= 0) continue;
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            int64_t at = now_ns();
            if (n < 8) continue;
            uint32_t code = get32(buf);
            if ((code == 1 || code == 5) && n >= 12) {
                uint32_t s = get32(buf + 8);
                commands++; cmd_seen = 1;
                if (depth >= 10) overflows++; else depth++;
                if (depth >= drain_after) draining = 1;
                if (s >= 1 && s <= (uint32_t)seq && lat[s] < 0) lat[s] = at - sent[s];
            } else if (code == 6) {
                put32(reply, 6); put32(reply + 4, 3); sendto(fd, reply, 8, 0, (void*)&peer, pl);
            } else if (code == 4) {
                memset(reply, 0, 84); put32(reply, 4); put32(reply + 4, 3);
                sendto(fd, reply, 84, 0, (void*)&peer, pl);
            }
        }
    }
    FILE* out = fopen(argv[6], "w");
    long missed = 0, never = 0;
    for (long s = warmup + 1; s <= total; s++) {
        int64_t l = lat[s];
        if (l < 0) never++;
        if (l < 0 || l >= period) missed++;
        fprintf(out, "%lld\n", (long long)l);
    }
    fclose(out);
    printf("missed=%ld never=%ld underruns=%ld overflows=%ld commands=%ld\n", missed, never, underruns, overflows, commands);
    return 0;
}
"""

BARE_C = r"""/* Bare Stream Motion responder: answers every status at once with a prepared command.
   usage: bare ADDR STATUSES */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const char* addr = argv[1];
    long want = atol(argv[2]);
    struct sockaddr_storage ss; socklen_t sl = controller_addr(addr, &ss);
    int fd = socket(ss.ss_family, SOCK_DGRAM, 0);
    if (connect(fd, (void*)&ss, sl) != 0) { perror("connect"); return 1; }
    uint8_t start[8] = {0, 0, 0, 0, 0, 0, 0, 3}, version[8] = {0, 0, 0, 6, 0, 0, 0, 3};
    send(fd, start, 8, 0);
    send(fd, version, 8, 0);
    uint8_t cmd[64], buf[2048];
    memset(cmd, 0, sizeof cmd);
    cmd[3] = 1; cmd[7] = 3; cmd[18] = 1; cmd[26] = 0xFF; cmd[27] = 0xFF;
    long got = 0;
    while (got < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 132 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0) {
            memcpy(cmd + 8, buf + 8, 4);
            send(fd, cmd, sizeof cmd, 0);
            got++;
        }
    }
    uint8_t stop[8] = {0, 0, 0, 2, 0, 0, 0, 3};
    send(fd, stop, 8, 0);
    return 0;
}
"""

SHIM_C = r"""/* Counts heap allocations made on one watched thread (LD_PRELOAD). */
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <unistd.h>
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
static atomic_int watch_tid;
static atomic_long count;
static __thread int my_tid __attribute__((tls_model("initial-exec")));
static inline void note(void) {
    int w = atomic_load_explicit(&watch_tid, memory_order_relaxed);
    if (!w) return;
    if (!my_tid) my_tid = (int)syscall(SYS_gettid);
    if (my_tid == w) atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
}
void* malloc(size_t n) { note(); return __libc_malloc(n); }
void* calloc(size_t a, size_t b) { note(); return __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { note(); return __libc_realloc(p, n); }
void* memalign(size_t al, size_t n) { note(); return __libc_memalign(al, n); }
void* aligned_alloc(size_t al, size_t n) { note(); return __libc_memalign(al, n); }
int posix_memalign(void** out, size_t al, size_t n) {
    note();
    void* p = __libc_memalign(al, n);
    if (!p) return 12;
    *out = p;
    return 0;
}
void shim_watch(int tid) { atomic_store(&count, 0); atomic_store(&watch_tid, tid); }
long shim_count(void) { return atomic_load(&count); }
"""

WARMUP = 100
BUFFER_SIZE_BEFORE_DRAIN = 5
PRIORITY = 0  # SCHED_FIFO priority for every peer and the I/O thread; 0: normal scheduling


def realtime(pid):
    if PRIORITY:
        try:
            os.sched_setscheduler(pid, os.SCHED_FIFO, os.sched_param(PRIORITY))
        except OSError as e:
            print(f"  (SCHED_FIFO {PRIORITY} refused: {e})")


ADDR_C = r"""
/* The controller's port 60015 on ADDR (IPv4 or IPv6 text); returns the address length. */
static socklen_t controller_addr(const char* addr, struct sockaddr_storage* ss) {
    memset(ss, 0, sizeof *ss);
    if (strchr(addr, ':') != NULL) {
        struct sockaddr_in6* a = (void*)ss; a->sin6_family = AF_INET6; a->sin6_port = htons(60015);
        inet_pton(AF_INET6, addr, &a->sin6_addr); return sizeof *a;
    }
    struct sockaddr_in* a = (void*)ss; a->sin_family = AF_INET; a->sin_port = htons(60015);
    inet_pton(AF_INET, addr, &a->sin_addr); return sizeof *a;
}
"""


def with_addr_helper(src):
    """Puts the shared address helper after the source's last include."""
    end = src.index("\n", src.rindex("#include")) + 1
    return src[:end] + ADDR_C + src[end:]


def build(workdir):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        sys.exit("a C compiler (cc) is needed to build the fake controller")
    out = {}
    for name, src, flags in (("fake", FAKE_C, []), ("bare", BARE_C, []), ("shim.so", SHIM_C, ["-shared", "-fPIC"])):
        path = os.path.join(workdir, name)
        with open(path + ".c", "w") as f:
            f.write(src if name == "shim.so" else with_addr_helper(src))
        subprocess.run([cc, "-O2", *flags, "-o", path, path + ".c"], check=True)
        out[name] = path
    return out


def address():
    return f"127.220.{random.randrange(200, 250)}.{random.randrange(2, 250)}"


def start_fake(tools, addr, period_us, cycles, latfile):
    fake = subprocess.Popen([tools["fake"], addr, str(period_us), str(cycles), str(WARMUP),
                             str(BUFFER_SIZE_BEFORE_DRAIN), latfile], stdout=subprocess.PIPE, text=True)
    if fake.stdout.readline().strip() != "ready":
        sys.exit("the fake controller did not start")
    realtime(fake.pid)
    return fake


def finish_fake(fake, latfile):
    line = fake.stdout.readline().strip()
    fake.wait(timeout=60)
    counts = dict(item.split("=") for item in line.split())
    with open(latfile) as f:
        lat = [int(x) for x in f]
    return lat, {k: int(v) for k, v in counts.items()}


def summary(lat):
    ok = sorted(x for x in lat if x >= 0)
    if not ok:
        return None
    p99 = ok[min(len(ok) - 1, round(0.99 * (len(ok) - 1)))]
    return statistics.median(ok) / 1e3, p99 / 1e3, ok[-1] / 1e3


class Busy:
    """A Python thread that keeps the interpreter busy (pure-Python work, GIL held)."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            sum(i * i for i in range(2000))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def runner_tid():
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == "fanuc-stmo-runn":
                    return int(tid)
        except OSError:
            pass
    return None


def run_driver(tools, shim, period_us, cycles, mode):
    from velmora import JointFormat, JointTemplate, JointType, ThreadConfig, stmo

    addr = address()
    latfile = tempfile.mktemp(prefix="lat-", dir=tools["dir"])
    fake = start_fake(tools, addr, period_us, cycles, latfile)
    driver = stmo.StreamMotionDriver(addr, BUFFER_SIZE_BEFORE_DRAIN)
    driver.connect(ThreadConfig(priority=PRIORITY) if PRIORITY else None)
    driver.start(5.0)
    template = JointTemplate([JointType.Rotary] * 6)
    command = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, template, [0, 10, -10, 0, 30, 0])
    allocations = None
    if mode == "move" and not hasattr(driver, "move_joints"):
        driver.disconnect()
        fake.kill()
        fake.wait()
        return None
    with Busy():
        if mode == "move":
            # The fake answers no threshold request: limits given here (deg/s, deg/s^2, deg/s^3).
            limit = stmo.JointMovementLimit(*(stmo.AxisMotionConstraint([v] * 20, [v] * 20)
                                              for v in (100.0, 500.0, 5000.0)))
            limits = stmo.JointMovementLimits(2000, [limit] * 6)
            targets = ([20, 10, -10, 0, 30, 0], [-20, 10, -10, 5, 30, 0])
            watched = False
            started = time.monotonic()
            i = 0
            while fake.poll() is None:
                driver.move_joints(JointFormat.FanucDeg, template, targets[i % 2], limits=limits)
                i += 1
                time.sleep(0.1)
                driver.pull_states()
                if shim is not None and not watched and time.monotonic() - started > WARMUP * period_us / 1e6 + 0.2:
                    tid = runner_tid()
                    if tid is not None:
                        shim.shim_watch(tid)
                    watched = True
            if shim is not None:
                allocations = shim.shim_count()
                shim.shim_watch(0)
        elif mode == "queued":
            handle = driver.command_motion([command] * (cycles + WARMUP + 50))
            if shim is not None:
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and driver.stats().buffer_depth == 0:
                    time.sleep(0.001)
                time.sleep(WARMUP * period_us / 1e6)
                tid = runner_tid()
                if tid is not None:
                    shim.shim_watch(tid)
            while fake.poll() is None and not handle.is_set():
                time.sleep(0.05)
                driver.pull_states()
            if shim is not None:
                allocations = shim.shim_count()
                shim.shim_watch(0)
        else:
            with driver.control_loop() as loop:
                while True:
                    try:
                        loop.wait_for_status(1.0)
                    except TimeoutError:
                        break
                    loop.send_command(command)
    lat, counts = finish_fake(fake, latfile)
    stats = driver.stats()
    driver.disconnect()
    return lat, counts, stats, allocations


def run_bare(tools, period_us, cycles):
    addr = address()
    latfile = tempfile.mktemp(prefix="lat-", dir=tools["dir"])
    fake = start_fake(tools, addr, period_us, cycles, latfile)
    with Busy():
        bare = subprocess.Popen([tools["bare"], addr, str(cycles + WARMUP)])
        realtime(bare.pid)
        bare.wait(timeout=120)
    return finish_fake(fake, latfile)


def report(label, lat, counts, base=None):
    s = summary(lat)
    if s is None:
        print(f"  {label:<22} no replies")
        return s
    line = (f"  {label:<22} median {s[0]:8.1f} us  p99 {s[1]:8.1f} us  max {s[2]:9.1f} us  "
            f"missed {counts['missed']:5d} ({100 * counts['missed'] / max(1, len(lat)):.2f} %)  "
            f"underruns {counts['underruns']}")
    if base is not None:
        line += f"  | ratio median {s[0] / base[0]:.2f}x  p99 {s[1] / base[1]:.2f}x"
    print(line)
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cycles-8ms", type=int, default=1500)
    ap.add_argument("--cycles-4ms", type=int, default=2500)
    ap.add_argument("--cycles-1ms", type=int, default=5000)
    ap.add_argument("--no-alloc-count", action="store_true")
    ap.add_argument("--priority", type=int, default=0)
    args = ap.parse_args()
    global PRIORITY
    PRIORITY = args.priority

    workdir = os.environ.get("STMO_BENCH_DIR")
    if workdir is None:
        workdir = tempfile.mkdtemp(prefix="stmo-bench-")
        tools = build(workdir)
        env = dict(os.environ, STMO_BENCH_DIR=workdir)
        if not args.no_alloc_count:
            env["LD_PRELOAD"] = tools["shim.so"]
        try:
            sys.exit(subprocess.run([sys.executable, *sys.argv], env=env).returncode)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    tools = {"dir": workdir, "fake": os.path.join(workdir, "fake"), "bare": os.path.join(workdir, "bare")}
    shim = None
    if "shim.so" in os.environ.get("LD_PRELOAD", ""):
        shim = ctypes.CDLL(os.path.join(workdir, "shim.so"))
        shim.shim_count.restype = ctypes.c_long

    print(f"Stream Motion cycle: fake controller in C, {WARMUP} warm-up cycles not counted, "
          f"buffer_size_before_drain {BUFFER_SIZE_BEFORE_DRAIN}, a busy Python thread beside every run"
          + (f", SCHED_FIFO {PRIORITY}" if PRIORITY else ""))
    for period_us, cycles in ((8000, args.cycles_8ms), (4000, args.cycles_4ms), (1000, args.cycles_1ms)):
        print(f"{period_us / 1000:g} ms cycle, {cycles} cycles:")
        lat, counts = run_bare(tools, period_us, cycles)
        base = report("bare C responder", lat, counts)
        lat, counts, stats, allocations = run_driver(tools, shim, period_us, cycles, "queued")
        report("driver, queued", lat, counts, base)
        print(f"  {'':<22} driver stats: {stats}")
        if allocations is not None:
            print(f"  {'':<22} heap allocations on the I/O thread while measured: {allocations}")
        if period_us >= 4000:
            moved = run_driver(tools, shim, period_us, cycles, "move")
            if moved is None:
                print(f"  {'driver, move':<22} (this build has no move_joints)")
            else:
                lat, counts, stats, allocations = moved
                report("driver, move", lat, counts, base)
                print(f"  {'':<22} driver stats: {stats}")
                if allocations is not None:
                    print(f"  {'':<22} heap allocations on the I/O thread while measured: {allocations}")
        lat, counts, stats, _ = run_driver(tools, None, period_us, cycles, "loop")
        report("control loop", lat, counts, base)


if __name__ == "__main__":
    main()
