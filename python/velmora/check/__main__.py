"""The command line of the field check: `python -m velmora.check ADDRESS [--json] [--assign]
[--stream] [--hspo-port N]`. It prints the report (or one JSON object) and exits with its status:
0 ready, 1 motion would be refused, 2 a bad command line, 3 an interface asked for does not
answer, 130 interrupted."""

from __future__ import annotations

import argparse
import json
import signal
import sys
from types import FrameType

from . import EXIT_INTERRUPTED, run


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 < port < 65536:
        raise argparse.ArgumentTypeError(f"a UDP port is 1 to 65535, not {port}")
    return port


def _terminated(signum: int, _frame: FrameType | None) -> None:
    raise SystemExit(128 + signum)  # ends every session it opened on the way out


def main(argv: list[str] | None = None) -> int:
    """Runs the check as the command line asks; returns the exit status."""
    parser = argparse.ArgumentParser(
        prog="python -m velmora.check",
        description="A read-only check of a FANUC controller and this PC: what answers, what would refuse "
                    "motion, and what to do next. It moves nothing and changes nothing on the controller.",
        epilog="Exit status: 0 every interface asked for answers and nothing found would refuse motion; 1 motion "
               "would be refused; 2 a bad command line; 3 an interface asked for does not answer; 130 "
               "interrupted.")
    parser.add_argument("address", help="the controller's IP address")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of the report")
    parser.add_argument("--assign", action="store_true",
                        help="read the pendant's mode ($OPMODE) and the alarms over SNPX HMI through two assignments "
                             "of its own at the end of the controller's table and %%R range")
    parser.add_argument("--stream", action="store_true",
                        help="check Stream Motion: a start, its statuses, the limit tables, a stop (no motion)")
    parser.add_argument("--hspo-port", type=_port, metavar="N",
                        help="wait up to 3 s for HSPO packets from the controller on UDP port N of this PC")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, _terminated)
    try:
        report = run(args.address, assign=args.assign, stream=args.stream, hspo_port=args.hspo_port)
    except ValueError as e:
        parser.error(str(e))
    except KeyboardInterrupt:
        print("INTERRUPTED: the check ended every session it had opened", file=sys.stderr)
        return EXIT_INTERRUPTED
    if args.json:
        print(json.dumps(report.as_json()))
    else:
        print(report.text())
    return report.exit_status


if __name__ == "__main__":
    sys.exit(main())
