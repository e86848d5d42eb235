"""Per-line cost of a log line from Python: what `emit` of one WARN line costs the calling
thread, and the process's CPU time for it, with standard error pointed at /dev/null, a regular
file, a pipe that another process reads, or a full pipe nobody reads, beside a bare `os.write`
of the same bytes to the same place in the same run, and their ratio.

Each line goes through the module's internal `emit_log`, the path a driver call's line takes:
formatted on the calling thread and written by it, without the interpreter lock. The repeat
limit is reset before each line and the cost of that reset alone is taken off. Patterns:

- flood x1: one thread logs line after line;
- flood x8: eight threads do so at once (time per line: wall time over all their lines);
- bursts of 20 lines every 60 ms and every 20 ms: the first line of a burst, each further line,
  and the process's CPU time per burst (all of its threads);
- one line every 60 ms: its time and the process's CPU time per line.

The figures are medians of several rounds; logged and bare rounds alternate.

    PYTHONPATH=build/<name>/pkg python3 bench/log_line.py [--lines N] [--rounds N] [--bursts N]
        [--to file,pipe (any of devnull,file,pipe,full)] [--only flood1,flood8,burst60,burst20,single60]
"""

import argparse
import fcntl
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FLOOD_THREADS = 8
BURST_LINES = 20


def point_stderr(kind):
    """Points fd 2 at `kind`; returns the descriptor the bare writes go to (fd 2, or for a full
    pipe a non-blocking opening of it of its own, so that they fail at once where the logger's
    thread waits) and a function that undoes it."""
    saved = os.dup(2)
    reader = None
    held = None
    if kind == "devnull":
        fd = os.open(os.devnull, os.O_WRONLY)
    elif kind == "file":
        fd, path = tempfile.mkstemp(prefix="velmora-log-bench-")
        os.unlink(path)
    elif kind == "pipe":
        # Read by another process, so that the reader never waits for this one's interpreter.
        r, fd = os.pipe()
        reader = subprocess.Popen(["cat"], stdin=r, stdout=subprocess.DEVNULL)
        os.close(r)
    else:
        # Full and never read: every line waits for it (briefly, once it is known stalled).
        held, fd = os.pipe()
        os.set_blocking(fd, False)
        try:
            while True:
                os.write(fd, b"#" * 65536)
        except BlockingIOError:
            pass
        os.set_blocking(fd, True)
    os.dup2(fd, 2)
    os.close(fd)
    bare_fd = 2 if held is None else os.open("/proc/self/fd/2", os.O_WRONLY | os.O_NONBLOCK)

    def undo():
        os.dup2(saved, 2)
        os.close(saved)
        if reader is not None:
            reader.terminate()  # a build may hold a copy of the pipe's end: no end of file then
            reader.wait()
        if held is not None:
            os.close(bare_fd)
            os.close(held)  # the logger's blocked write ends with an error

    return bare_fd, undo


class Clock:
    """Wall and process CPU time of a stretch of work, in nanoseconds."""

    def __enter__(self):
        self.cpu0, self.t0 = time.process_time_ns(), time.perf_counter_ns()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter_ns() - self.t0
        self.cpu = time.process_time_ns() - self.cpu0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=None, help="lines per flood round (default 20000; 200 into a full pipe)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--bursts", type=int, default=30, help="bursts (or single lines) per round")
    ap.add_argument("--to", default="file,pipe", help="where standard error points, one table each: "
                    "devnull, file, pipe, full (comma-separated)")
    ap.add_argument("--only", default="flood1,flood8,burst60,burst20,single60")
    args = ap.parse_args()
    os.environ.setdefault("NO_COLOR", "1")
    places = args.to.split(",")
    for to in places:
        if to not in ("devnull", "file", "pipe", "full"):
            ap.error(f"--to: no such place {to!r}")
    for to in places:
        bench_to(args, to)


def bench_to(args, to):
    """Runs the patterns with standard error pointed at `to` and prints their table."""
    lines = args.lines or (200 if to == "full" else 20000)
    patterns = args.only.split(",")
    import velmora._velmora_core as core

    internal = core._internal
    emit, reset = internal.emit_log, internal.reset_log_repeats
    fields = [("n", 12345)]
    # The same bytes a line of this event takes (timestamp, level, target, message, field).
    sample = b"2026-01-01T00:00:00.000000Z  WARN velmora::bench: one line n=12345\n"
    write = os.write
    perf = time.perf_counter_ns

    def logged(n):
        for _ in range(n):
            reset()
            emit(3, "velmora::bench", "one line", fields)

    def reset_only(n):
        for _ in range(n):
            reset()

    def bare(n):
        for _ in range(n):
            write(bare_fd, sample)

    def timed_logged():
        reset()
        t = perf()
        emit(3, "velmora::bench", "one line", fields)
        return perf() - t

    def timed_bare():
        t = perf()
        try:
            write(bare_fd, sample)
        except BlockingIOError:
            pass
        return perf() - t

    def flood(line, threads):
        """Wall and CPU ns per line of `threads` threads each writing lines/threads lines."""
        each = max(1, lines // threads)
        start = threading.Barrier(threads + 1)

        def run():
            start.wait()
            line(each)

        workers = [threading.Thread(target=run) for _ in range(threads)]
        for w in workers:
            w.start()
        with Clock() as c:
            start.wait()
            for w in workers:
                w.join()
        return c.wall / (each * threads), c.cpu / (each * threads)

    def bursts(one, size, every_s):
        """First line's ns, each further line's ns, process CPU ns per burst."""
        firsts, further = [], []
        next_at = time.monotonic()
        with Clock() as c:
            for _ in range(args.bursts):
                next_at += every_s
                times = [one() for _ in range(size)]
                firsts.append(times[0])
                further.extend(times[1:])
                time.sleep(max(0.0, next_at - time.monotonic()))
        return statistics.median(firsts), (statistics.median(further) if further else 0.0), c.cpu / args.bursts

    reset_cost = None

    def flood_logged(threads):
        wall, cpu = flood(logged, threads)
        return wall - reset_cost[0], cpu - reset_cost[1]

    bare_flood = bare if to != "full" else (lambda n: [timed_bare() for _ in range(n)])
    runs = {
        "flood1": ("flood x1", lambda: flood_logged(1), lambda: flood(bare_flood, 1)),
        "flood8": (f"flood x{FLOOD_THREADS}", lambda: flood_logged(FLOOD_THREADS),
                   lambda: flood(bare_flood, FLOOD_THREADS)),
        "burst60": ("20 lines / 60 ms", lambda: bursts(timed_logged, BURST_LINES, 0.06),
                    lambda: bursts(timed_bare, BURST_LINES, 0.06)),
        "burst20": ("20 lines / 20 ms", lambda: bursts(timed_logged, BURST_LINES, 0.02),
                    lambda: bursts(timed_bare, BURST_LINES, 0.02)),
        "single60": ("1 line / 60 ms", lambda: bursts(timed_logged, 1, 0.06),
                     lambda: bursts(timed_bare, 1, 0.06)),
    }

    bare_fd, undo = point_stderr(to)
    results = {}
    try:
        logged(min(lines, 1000))  # warm-up: the writer thread runs, the buffers are made
        with Clock() as c:
            reset_only(lines)
        reset_cost = (c.wall / lines, c.cpu / lines)
        for name in patterns:
            _, log_run, bare_run = runs[name]
            rounds = [(log_run(), bare_run()) for _ in range(args.rounds)]
            results[name] = rounds
        if hasattr(internal, "wait_log_written"):  # builds that hand lines to a thread of their own
            internal.wait_log_written()
    finally:
        undo()

    def med(name, side, k):
        return statistics.median(r[side][k] for r in results[name])

    print(f"standard error: {to}; medians of {args.rounds} rounds "
          f"(floods of {lines} lines, {args.bursts} bursts a round); times in us")
    print(f"{'pattern':18} {'':14} {'logged':>9} {'bare':>9} {'ratio':>7}")

    def row(label, what, name, k):
        lg, br = med(name, 0, k) / 1000, med(name, 1, k) / 1000
        print(f"{label:18} {what:14} {lg:9.2f} {br:9.2f} {lg / br if br else float('nan'):7.2f}")

    for name in patterns:
        label = runs[name][0]
        if name.startswith("flood"):
            row(label, "per line", name, 0)
            row("", "CPU per line", name, 1)
        elif name == "single60":
            row(label, "per line", name, 0)
            row("", "CPU per line", name, 2)
        else:
            row(label, "first line", name, 0)
            row("", "further line", name, 1)
            row("", "CPU per burst", name, 2)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
