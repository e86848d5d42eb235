"""Cost of the calls that only report a driver's state (is_connected(), stats() and the like).

Each call is timed on a driver connected to a fake controller of tests/ (Stream Motion: also
started), in many short rounds of back-to-back calls; the median and p99 of the per-call time over
the rounds are printed beside those of a bare call timed the same way in the same run (a builtin
method of no arguments that returns a small int), and the ratio of the medians.

With --monitors N, as many threads poll the Stream Motion driver's status calls meanwhile (the
interpreter lock shares the processor with them: the figures then tell what a poll costs the
caller under contention).

    PYTHONPATH=build/<name>/pkg python3 bench/drivers_status_calls.py [--rounds N] [--calls N] [--monitors N]
"""

import argparse
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from fake_hmi import FakeHmi  # noqa: E402
from fake_rmi import FakeRmi  # noqa: E402
from fake_stmo import FakeStmo  # noqa: E402
from velmora import hmi, rmi, stmo  # noqa: E402


def per_call_ns(call, rounds, calls):
    """Per-call times in ns, one per round of `calls` back-to-back calls."""
    out = []
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        for _ in range(calls):
            call()
        out.append((time.perf_counter_ns() - t0) / calls)
    return sorted(out)


def figures(samples):
    return statistics.median(samples), samples[min(len(samples) - 1, int(len(samples) * 0.99))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=400)
    ap.add_argument("--calls", type=int, default=500)
    ap.add_argument("--monitors", type=int, default=0)
    args = ap.parse_args()

    fakes = [FakeStmo(), FakeHmi(), FakeRmi()]
    s = stmo.StreamMotionDriver(fakes[0].address, 5)
    s.connect()
    s.start(5.0)
    h = hmi.HmiDriver(fakes[1].address)
    h.connect(5.0)
    r = rmi.RmiDriver(rmi.RmiDriverConfig(fakes[2].address))
    r.connect()

    stop = threading.Event()

    def monitor():
        while not stop.is_set():
            s.stats()
            s.is_connected()

    monitors = [threading.Thread(target=monitor, daemon=True) for _ in range(args.monitors)]
    for t in monitors:
        t.start()

    bare = (7).bit_length
    calls = [
        ("bare (int.bit_length)", bare),
        ("stmo is_connected", s.is_connected),
        ("stmo is_started", s.is_started),
        ("stmo has_connection_errored", s.has_connection_errored),
        ("stmo stats", s.stats),
        ("stmo get_remote_addr", s.get_remote_addr),
        ("stmo str", lambda: str(s)),
        ("hmi is_connected", h.is_connected),
        ("hmi has_connection_errored", h.has_connection_errored),
        ("rmi is_connected", r.is_connected),
        ("rmi has_connection_errored", r.has_connection_errored),
        ("rmi version", r.version),
    ]
    try:
        for _, call in calls:  # warm-up
            per_call_ns(call, 5, args.calls)
        base = None
        print(f"{'call':30} {'median ns':>10} {'p99 ns':>10} {'ratio':>7}")
        for name, call in calls:
            med, p99 = figures(per_call_ns(call, args.rounds, args.calls))
            if base is None:
                base = med
            print(f"{name:30} {med:10.1f} {p99:10.1f} {med / base:7.2f}")
    finally:
        stop.set()
        for t in monitors:
            t.join(5.0)
        s.disconnect()
        h.disconnect()
        r.disconnect()
        for f in fakes:
            f.stop()


if __name__ == "__main__":
    main()
