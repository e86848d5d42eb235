"""python -m velmora.sim [--address ADDR] [--period-ms 8|4] [--hspo-to HOST:PORT] [--version 1|3]
[--payload KG] [--verbose] [--demo]

Serves a simulated controller on ADDR (default 127.0.0.1) until Ctrl-C or SIGTERM; with --demo,
runs a short session on all four interfaces against one started in this process, then exits.
"""

from __future__ import annotations

import argparse
import ipaddress
import signal
import sys
import threading
from types import FrameType

from . import limits
from ._loop import set_verbose
from ._simulator import Simulator


def _host_port(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        if not sep:
            raise ValueError
        return str(ipaddress.ip_address(host)), int(port)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not HOST:PORT with an IP address: {text!r}") from None


def main(argv: list[str] | None = None) -> int:
    """Runs the command line with `argv` (None: the process's arguments) and returns the exit status:
    0 after Ctrl-C or SIGTERM, 1 when the simulator cannot start (a port taken, a bad value); with
    --demo, the demo's."""
    parser = argparse.ArgumentParser(prog="python -m velmora.sim", description="A simulated FANUC controller: "
                                     "RMI, Stream Motion, SNPX HMI and HSPO of one robot, a model, not the controller.")
    parser.add_argument("--address", default="127.0.0.1", help="the IP address to serve on (default 127.0.0.1)")
    parser.add_argument("--period-ms", type=int, choices=(8, 4), default=8, help="interpolation period")
    parser.add_argument("--hspo-to", type=_host_port, metavar="HOST:PORT", help="push HSPO packets there")
    parser.add_argument("--version", type=int, choices=(1, 3), default=3, help="Stream Motion protocol version")
    parser.add_argument("--payload", type=float, default=0.0, metavar="KG",
                        help=f"the payload the robot carries, 0 to {limits.MAX_PAYLOAD:g} kg (default 0)")
    parser.add_argument("--verbose", action="store_true",
                        help="log sessions begun and ended, alarms posted and cleared (as VELMORA_LOG=info)")
    parser.add_argument("--demo", action="store_true", help="run a short session against it, then exit")
    args = parser.parse_args(argv)
    if args.verbose:
        set_verbose(True)

    if args.demo:
        from .demo import run_demo

        return run_demo(args.address, args.period_ms / 1000.0, args.version)

    try:
        sim = Simulator(args.address, period=args.period_ms / 1000.0, version=args.version, hspo_to=args.hspo_to,
                        payload=args.payload)
        sim.start()
    except (OSError, ValueError) as e:
        text = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        print(f"velmora.sim: {text}", file=sys.stderr, flush=True)
        return 1
    done = threading.Event()

    def finish(_signum: int, _frame: FrameType | None) -> None:
        done.set()

    signal.signal(signal.SIGINT, finish)
    signal.signal(signal.SIGTERM, finish)
    try:
        print(sim.serving(), flush=True)
        while not done.wait(1.0):
            pass
    finally:
        sim.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
