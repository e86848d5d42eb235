"""RMI round trips through the driver against a fast fake controller on loopback.

Prints requests/s for pipelined requests through RmiHandleQueue (in-flight bound 8) and the
median / p99 round trip of send(...).wait() one at a time. The controller runs in a child
process (so that it does not share the GIL with the driver's caller), answers every request
line at once with a prepared reply, and exits by itself after a time limit.

    PYTHONPATH=build/<name>/pkg python3 bench/rmi_roundtrip.py [--pipelined N] [--sequential N]
"""

import argparse
import os
import random
import socket
import statistics
import subprocess
import sys
import time

STATUS_REPLY = (
    b'{"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,'
    b'"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9}\r\n'
)
DISCONNECT_REPLY = b'{"Communication":"FRC_Disconnect","ErrorID":0}\r\n'


def serve(address, lifetime):
    """The fake controller: handshake on 16001, runner on 16002; one reply per request line."""
    deadline = time.monotonic() + lifetime
    hs = socket.create_server((address, 16001))
    rs = socket.create_server((address, 16002))
    print("ready", flush=True)
    hs.settimeout(lifetime)
    conn, _ = hs.accept()
    conn.settimeout(5)
    data = b""
    while b"\r\n" not in data:
        data += conn.recv(4096)
    conn.sendall(b'{"Communication":"FRC_Connect","ErrorID":0,"PortNumber":16002,"MajorVersion":7,"MinorVersion":3}\r\n')
    rs.settimeout(5)
    runner, _ = rs.accept()
    runner.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    runner.settimeout(0.5)
    pending = b""
    while time.monotonic() < deadline:
        try:
            chunk = runner.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        pending += chunk
        out = []
        while True:
            i = pending.find(b"\r\n")
            if i < 0:
                break
            line, pending = pending[:i], pending[i + 2:]
            out.append(DISCONNECT_REPLY if b"FRC_Disconnect" in line else STATUS_REPLY)
        if out:
            runner.sendall(b"".join(out))
    runner.close()
    conn.close()


def percentile(sorted_values, p):
    k = min(len(sorted_values) - 1, max(0, round(p / 100 * (len(sorted_values) - 1))))
    return sorted_values[k]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--serve", metavar="ADDRESS")
    ap.add_argument("--lifetime", type=float, default=120.0)
    ap.add_argument("--pipelined", type=int, default=50_000)
    ap.add_argument("--sequential", type=int, default=5_000)
    args = ap.parse_args()
    if args.serve:
        serve(args.serve, args.lifetime)
        return

    from velmora import rmi

    address = f"127.{random.randrange(10, 250)}.{random.randrange(0, 250)}.{random.randrange(2, 250)}"
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", address,
                              "--lifetime", str(args.lifetime)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(address, buffer_cnt=8))
        driver.connect()
        request = rmi.FrcGetStatus()

        # Warm-up.
        for _ in range(200):
            driver.send(request).wait_timeout(5.0)

        queue = rmi.RmiHandleQueue()
        t0 = time.perf_counter()
        for _ in range(args.pipelined):
            queue.push(driver.send(request))
        replies = queue.wait_all_timeout(60.0)
        elapsed = time.perf_counter() - t0
        assert len(replies) == args.pipelined
        print(f"pipelined: {args.pipelined} requests in {elapsed:.3f} s = {args.pipelined / elapsed:,.0f} requests/s "
              f"(buffer_cnt 8, RmiHandleQueue.wait_all_timeout)")

        times = []
        for _ in range(args.sequential):
            t = time.perf_counter()
            driver.send(request).wait()
            times.append(time.perf_counter() - t)
        times.sort()
        print(f"sequential send(...).wait(): {args.sequential} round trips, median {statistics.median(times) * 1e6:.1f} us, "
              f"p99 {percentile(times, 99) * 1e6:.1f} us, max {times[-1] * 1e6:.1f} us")
        driver.disconnect()
    finally:
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


if __name__ == "__main__":
    main()
