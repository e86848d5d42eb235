"""`python -m velmora.check ADDRESS`: a read-only field check of a controller and this PC.

For each interface it tells what it finds and what to do next: RMI (the handshake on 16001, the
version, FRC_GetStatus, the active alarms), SNPX HMI (the connection on 60008; with `assign`, the
pendant's mode and the alarms through two assignments of its own), Stream Motion (with `stream`:
a start, the statuses, the limit tables and the version, then a stop) and HSPO (with `hspo_port`:
whether packets arrive), and this PC's settings behind the usual set-up failures. It moves
nothing and changes nothing on the controller: no motion, no FRC_Initialize, FRC_Call or
FRC_Reset, no CLRASG or CLRALM; every session it opens it ends (RMI with FRC_Disconnect), also on
an error or Ctrl-C.
"""

from __future__ import annotations

import ipaddress
import time

from . import _hmi, _host, _rmi, _udp
from ._report import EXIT_FAILS, EXIT_INTERRUPTED, EXIT_READY, EXIT_REFUSES, EXIT_USAGE, Collector, Finding, Report

__all__ = ["run", "Report", "Finding", "EXIT_READY", "EXIT_REFUSES", "EXIT_USAGE", "EXIT_FAILS",
           "EXIT_INTERRUPTED", "TIMEOUT_SECS", "TOTAL_SECS"]

TIMEOUT_SECS = 2.0
"""How long each step waits for the controller."""
TOTAL_SECS = 12.0
"""The time the steps may take together; a step that finds less left waits less."""


def run(address: str | ipaddress.IPv4Address | ipaddress.IPv6Address, *, assign: bool = False,
        stream: bool = False, hspo_port: int | None = None) -> Report:
    """Checks the controller at `address` (an IP address) read-only and returns the `Report`.
    `assign` reads the pendant's mode and the alarms over SNPX HMI through two assignments placed at
    the end of the controller's table and %R range; `stream` checks Stream Motion; `hspo_port`
    waits up to 3 s for HSPO packets on that UDP port of this PC. Each wait is bounded: against an
    address where nothing answers it returns within about 15 s. Raises ValueError for an address
    that is no IP address or a port out of 1 to 65535."""
    text = str(ipaddress.ip_address(address))
    if hspo_port is not None and (isinstance(hspo_port, bool) or not 0 < hspo_port < 65536):
        raise ValueError(f"hspo_port must be a UDP port from 1 to 65535, not {hspo_port!r}")
    out = Collector(deadline=time.monotonic() + TOTAL_SECS)
    asked = ["rmi", "hmi"] + (["stream"] if stream else []) + (["hspo"] if hspo_port is not None else [])
    _rmi.check(text, TIMEOUT_SECS, out)
    _hmi.check(text, TIMEOUT_SECS, assign, out)
    if stream:
        _udp.check_stream(text, TIMEOUT_SECS, out)
    if hspo_port is not None:
        _udp.check_hspo(text, hspo_port, out)
    if "alarms" in out.facts.get("hmi", {}):
        # The alarm records read over SNPX carry each alarm's severity, which RMI's texts lack.
        out.findings[:] = [f for f in out.findings if f.name != "rmi.alarm"]
    _host.check_subnet(text, out)
    _host.check_local_ports(out)
    _host.check_firewall(text, out)
    _host.check_realtime(out)
    return Report(text, tuple(asked), tuple(out.findings), dict(out.states), out.facts)
