"""Per-line cost of a log line from Python: what `emit` of one WARN line costs the calling
thread, with standard error pointed at /dev/null, a regular file, or a pipe that another process
reads, beside a bare `os.write` of the same bytes to the same place in the same run.

A Python loop logs line after line (each through the module's internal `emit_log`, the path a
driver call's line takes: formatted on the calling thread, handed to the logger's thread, waited
for without the interpreter lock). The repeat limit is reset before each line, and the cost of
that reset alone is measured and taken off. The figures are the median of several rounds.

    PYTHONPATH=build/<name>/pkg python3 bench/log_line.py [--lines N] [--rounds N] [--to devnull|file|pipe]
"""

import argparse
import os
import statistics
import sys
import subprocess
import tempfile
import time


def point_stderr(kind):
    """Points fd 2 at `kind`; returns a function that undoes it."""
    saved = os.dup(2)
    reader = None
    if kind == "devnull":
        fd = os.open(os.devnull, os.O_WRONLY)
    elif kind == "file":
        fd, path = tempfile.mkstemp(prefix="velmora-log-bench-")
        os.unlink(path)
    else:
        # Read by another process, so that the reader never waits for this one's interpreter.
        r, fd = os.pipe()
        reader = subprocess.Popen(["cat"], stdin=r, stdout=subprocess.DEVNULL)
        os.close(r)
    os.dup2(fd, 2)
    os.close(fd)

    def undo():
        os.dup2(saved, 2)
        os.close(saved)
        if reader is not None:
            reader.terminate()  # a build may hold a copy of the pipe's end: no end of file then
            reader.wait()

    return undo


def per_call(fn, lines):
    t = time.perf_counter_ns()
    fn(lines)
    return (time.perf_counter_ns() - t) / lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--to", choices=["devnull", "file", "pipe"], default="devnull")
    args = ap.parse_args()
    os.environ.setdefault("NO_COLOR", "1")
    import velmora._velmora_core as core

    internal = core._internal
    emit, reset = internal.emit_log, internal.reset_log_repeats
    fields = [("n", 12345)]
    # The same bytes a line of this event takes (timestamp, level, target, message, field).
    sample = b"2026-01-01T00:00:00.000000Z  WARN velmora::bench: one line n=12345\n"
    write = os.write

    def logged(n):
        for _ in range(n):
            reset()
            emit(3, "velmora::bench", "one line", fields)

    def reset_only(n):
        for _ in range(n):
            reset()

    def bare(n):
        for _ in range(n):
            write(2, sample)

    undo = point_stderr(args.to)
    try:
        logged(1000)  # warm-up: the writer thread runs, the buffers are made
        rounds = []
        for _ in range(args.rounds):
            log_ns = per_call(logged, args.lines) - per_call(reset_only, args.lines)
            bare_ns = per_call(bare, args.lines)
            rounds.append((log_ns, bare_ns))
        if hasattr(internal, "wait_log_written"):  # builds that hand lines to a thread of their own
            internal.wait_log_written()
    finally:
        undo()
    log_ns = statistics.median(r[0] for r in rounds)
    bare_ns = statistics.median(r[1] for r in rounds)
    print(f"standard error: {args.to}; {args.lines} lines x {args.rounds} rounds (medians)")
    print(f"logged line (emit):      {log_ns / 1000:8.2f} us")
    print(f"bare os.write, same bytes: {bare_ns / 1000:6.2f} us")
    print(f"ratio:                   {log_ns / bare_ns:8.2f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
