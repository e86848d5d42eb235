"""SNPX HMI register reads through HmiDriver against a fast fake controller on loopback, beside a
bare socket client on the same fake in the same run.

Prints reads per second one at a time (read(...).wait()) and pipelined (batches of 200 reads in
flight, then all waited), and the median / p99 / max round trip of one read, for the driver and
for the bare client, with the ratio driver / bare. The controller runs in a child process (so
that it does not share the GIL with the callers), answers every frame at once and exits by itself
after a time limit.

    PYTHONPATH=build/<name>/pkg python3 bench/hmi_roundtrip.py [--sequential N] [--pipelined N]
"""

import argparse
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

PORT = 60008
HEADER = struct.Struct("<4H4IH3B3B2I2B")
REQ = struct.Struct("<BBHH6sH")
BATCH = 200


def reply_template(op):
    """A short response with inline payload 2A 00 (register value 42); seq goes at 2 and 30."""
    header = HEADER.pack(3, 0, 0, 0, op, 0, op, 0, 0, 0, 0, 0, 0, 0, 0xD4, 0x0E10, 0, 1, 1)
    return bytearray(header + struct.pack("<H6sBBHH", 0, b"\x2a\x00" + bytes(4), 0, 0, 0, 0))


INIT_ACK = HEADER.pack(1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0, 0, 0, 0) + bytes(14)


def serve_client(conn):
    read_reply, write_reply = reply_template(0x200), reply_template(0x100)
    buf = bytearray()
    while True:
        try:
            chunk = conn.recv(262144)
        except OSError:
            return
        if not chunk:
            return
        buf += chunk
        out = bytearray()
        pos = 0
        while len(buf) - pos >= 56:
            text_len = buf[pos + 4] | buf[pos + 5] << 8
            if len(buf) - pos < 56 + text_len:
                break
            seq, msg_type, service = buf[pos + 2], buf[pos + 31], buf[pos + 42]
            if msg_type == 0x00:
                out += INIT_ACK
            else:
                r = read_reply if service == 0x04 else write_reply
                r[2] = r[30] = seq
                out += r
            pos += 56 + text_len
        del buf[:pos]
        if out:
            conn.sendall(out)


def serve(address, lifetime):
    server = socket.create_server((address, PORT))
    server.settimeout(lifetime)
    print("ready", flush=True)
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        try:
            conn, _ = server.accept()
        except (socket.timeout, OSError):
            break
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve_client, args=(conn,), daemon=True).start()


def percentile(sorted_values, p):
    k = min(len(sorted_values) - 1, max(0, round(p / 100 * (len(sorted_values) - 1))))
    return sorted_values[k]


class BareClient:
    """Blocking socket client sending the same 56-byte register read the driver sends."""

    def __init__(self, address):
        self.sock = socket.create_connection((address, PORT), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.seq = 0
        self.buf = bytearray()

    def request(self, seq):
        return HEADER.pack(2, seq, 0, 0, 0x200, 0, 0x200, 0, 0, 0, 0, 0, 0, seq, 0xC0, 0, 0x0E10, 1, 1) + \
            REQ.pack(0x04, 0x08, 0, 1, bytes(6), 0)

    def recv_replies(self, n):
        values = []
        while len(values) < n:
            while len(self.buf) >= 56 and len(values) < n:
                text_len = self.buf[4] | self.buf[5] << 8
                if len(self.buf) < 56 + text_len:
                    break
                values.append(struct.unpack_from("<h", self.buf, 44)[0])
                del self.buf[:56 + text_len]
            if len(values) < n:
                self.buf += self.sock.recv(262144)
        return values

    def read(self):
        self.seq = (self.seq + 1) & 0xFF
        self.sock.sendall(self.request(self.seq))
        return self.recv_replies(1)[0]

    def read_batch(self, n):
        out = bytearray()
        for _ in range(n):
            self.seq = (self.seq + 1) & 0xFF
            out += self.request(self.seq)
        self.sock.sendall(out)
        return self.recv_replies(n)


def timed(fn, n):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    times.sort()
    return times


def pipelined(batch_fn, n):
    t0 = time.perf_counter()
    done = 0
    while done < n:
        k = min(BATCH, n - done)
        values = batch_fn(k)
        assert len(values) == k and values[0] == 42
        done += k
    return n / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--serve", metavar="ADDRESS")
    ap.add_argument("--lifetime", type=float, default=120.0)
    ap.add_argument("--sequential", type=int, default=5_000)
    ap.add_argument("--pipelined", type=int, default=50_000)
    args = ap.parse_args()
    if args.serve:
        serve(args.serve, args.lifetime)
        return

    from velmora import hmi

    address = f"127.230.{random.randrange(0, 250)}.{random.randrange(2, 250)}"
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", address,
                              "--lifetime", str(args.lifetime)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        driver = hmi.HmiDriver(address)
        driver.connect(5.0)
        bare = BareClient(address)

        def driver_read():
            return driver.read(hmi.Register, 1).wait()

        def driver_batch(k):
            handles = [driver.read(hmi.Register, 1) for _ in range(k)]
            return [h.wait_timeout(10.0) for h in handles]

        for _ in range(500):  # warm-up
            assert driver_read() == 42 and bare.read() == 42

        d_seq, b_seq = timed(driver_read, args.sequential), timed(bare.read, args.sequential)
        d_pipe, b_pipe = pipelined(driver_batch, args.pipelined), pipelined(bare.read_batch, args.pipelined)

        def line(name, t):
            return (f"  {name:<7} median {statistics.median(t) * 1e6:7.1f} us, p99 {percentile(t, 99) * 1e6:7.1f} us, "
                    f"max {t[-1] * 1e6:8.1f} us, {len(t) / sum(t):9,.0f} reads/s")

        print(f"sequential read(Register, 1).wait(), {args.sequential} round trips:")
        print(line("driver", d_seq))
        print(line("bare", b_seq))
        print(f"  ratio driver/bare: median {statistics.median(d_seq) / statistics.median(b_seq):.2f}x, "
              f"p99 {percentile(d_seq, 99) / percentile(b_seq, 99):.2f}x")
        print(f"pipelined, batches of {BATCH} in flight, {args.pipelined} reads:")
        print(f"  driver  {d_pipe:9,.0f} reads/s")
        print(f"  bare    {b_pipe:9,.0f} reads/s")
        print(f"  ratio bare/driver: {b_pipe / d_pipe:.2f}x")
        driver.disconnect()
        bare.sock.close()
    finally:
        child.terminate()
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


if __name__ == "__main__":
    main()
