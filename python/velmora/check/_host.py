"""The host part of the field check: this PC's settings behind the usual set-up failures. An
address on the controller's subnet (read from the interfaces and their netmasks), a free UDP port
where Stream Motion sends from, a firewall dropping UDP replies (what can be told without root),
and the real-time settings the README recommends. These findings are advice: they change the exit
status only through the interface they stop."""

from __future__ import annotations

import errno
import fcntl
import ipaddress
import os
import resource
import socket
import struct

from ._report import Collector
from ._udp import LOCAL_PORTS

_SIOCGIFADDR = 0x8915
_SIOCGIFNETMASK = 0x891B
_CAP_SYS_NICE = 23
RT_PRIORITY = 50  # the priority the README gives the Stream Motion I/O thread


def _ipv4_networks() -> dict[str, ipaddress.IPv4Interface]:
    """Each interface's IPv4 address and netmask (the primary one of each interface)."""
    found: dict[str, ipaddress.IPv4Interface] = {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for _, name in socket.if_nameindex():
            request = struct.pack("256s", name.encode()[:15])
            try:
                addr = fcntl.ioctl(sock.fileno(), _SIOCGIFADDR, request)[20:24]
                mask = fcntl.ioctl(sock.fileno(), _SIOCGIFNETMASK, request)[20:24]
            except OSError:
                continue  # no IPv4 address on it
            found[name] = ipaddress.IPv4Interface(f"{socket.inet_ntoa(addr)}/{socket.inet_ntoa(mask)}")
    return found


def _ipv6_networks() -> dict[str, list[ipaddress.IPv6Interface]]:
    """Each interface's IPv6 addresses with their prefix lengths (/proc/net/if_inet6)."""
    found: dict[str, list[ipaddress.IPv6Interface]] = {}
    try:
        with open("/proc/net/if_inet6", encoding="ascii") as f:
            for line in f:
                parts = line.split()
                if len(parts) < 6:
                    continue
                text = ":".join(parts[0][i:i + 4] for i in range(0, 32, 4))
                found.setdefault(parts[5], []).append(ipaddress.IPv6Interface(f"{text}/{int(parts[2], 16)}"))
    except OSError:
        pass
    return found


def _networks(version: int) -> list[tuple[str, ipaddress.IPv4Interface | ipaddress.IPv6Interface]]:
    if version == 4:
        return list(_ipv4_networks().items())
    return [(name, net) for name, nets in _ipv6_networks().items() for net in nets]


def _source_address(address: str) -> tuple[str | None, OSError | None]:
    """The local address the system would send to `address` from (a UDP connect sends nothing)."""
    family = socket.AF_INET6 if ipaddress.ip_address(address).version == 6 else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        try:
            sock.connect((address, 9))
        except OSError as e:
            return None, e
        return str(sock.getsockname()[0]), None


def check_subnet(address: str, out: Collector) -> None:
    target = ipaddress.ip_address(address)
    nets = _networks(target.version)
    on_subnet = [(name, net) for name, net in nets if target in net.network]
    source, error = _source_address(address)
    out.fact("host", "interfaces", {name: str(net) for name, net in nets})
    out.fact("host", "source_address", source)
    if error is not None:
        out.add("host", "host.no-route", "note", f"this PC has no route to {address}: {error.strerror or error}",
                "Give this PC an address on the controller's subnet on the interface cabled to it (the "
                "controller's own address and netmask are set on its teach pendant, under SETUP, Host Comm, TCP/IP).")
        return
    if on_subnet:
        name, net = on_subnet[0]
        out.add("host", "host.subnet", "ok", f"this PC's {net} on {name} is on the controller's subnet")
        return
    out.add("host", "host.no-subnet", "note",
            f"no address of this PC is on {address}'s subnet: packets go out from {source} through a router",
            "Give this PC an address on the controller's subnet on the interface cabled to it. Through a router "
            "HSPO must be sent to that routed address, and a router or firewall may drop the UDP of Stream "
            "Motion and HSPO.")


def check_local_ports(out: Collector) -> None:
    """Whether one UDP port from 57000 to 59999 is free: a Stream Motion client sends from there."""
    for port in LOCAL_PORTS:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            try:
                sock.bind(("0.0.0.0", port))
            except OSError as e:
                if e.errno == errno.EADDRINUSE:
                    continue
                out.add("host", "host.udp-ports", "note", f"cannot bind UDP {port}: {e.strerror or e}")
                return
        out.fact("host", "free_udp_port", port)
        out.add("host", "host.udp-ports", "ok", f"UDP port {port} is free (Stream Motion sends from 57000 to 59999)")
        return
    out.fact("host", "free_udp_port", None)
    out.add("host", "host.udp-ports-taken", "note", "every UDP port from 57000 to 59999 is taken on this PC",
            "The Stream Motion driver then sends from 60000, where a controller may not answer: end the programs "
            "holding those ports (ss -uanp shows them).")


def check_firewall(address: str, out: Collector) -> None:
    """What a lost UDP reply says while TCP answers: a firewall on this PC (or between) may drop it."""
    tcp = [i for i in ("rmi", "hmi") if out.states.get(i) == "answers"]
    udp = [i for i in ("stream", "hspo") if out.states.get(i) == "timed out"]
    if not (tcp and udp):
        return
    names = {"rmi": "RMI", "hmi": "SNPX HMI", "stream": "Stream Motion statuses", "hspo": "HSPO packets"}
    out.add("host", "host.udp-dropped", "note",
            f"{' and '.join(names[i] for i in tcp)} answered over TCP, but no {' or '.join(names[i] for i in udp)} "
            "came over UDP",
            f"Besides the controller's set-up, a firewall on this PC may drop UDP from {address}: allow UDP from it "
            "(ufw, firewalld or nftables: Stream Motion statuses come from its UDP port 60015 to this PC's port "
            "57000 to 59999, HSPO to the port it is set to), then check again. Without root the check cannot read "
            "the firewall's rules.")


def _capabilities() -> int:
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("CapEff:"):
                    return int(line.split()[1], 16)
    except (OSError, ValueError):
        pass
    return 0


def check_realtime(out: Collector) -> None:
    """Whether the Stream Motion I/O thread could take a real-time priority, and have a processor."""
    soft, hard = resource.getrlimit(resource.RLIMIT_RTPRIO)
    nice = os.geteuid() == 0 or bool(_capabilities() >> _CAP_SYS_NICE & 1)
    cpus = len(os.sched_getaffinity(0))
    out.fact("host", "rtprio", {"soft": soft, "hard": hard, "cap_sys_nice": nice, "processors": cpus})
    infinity = resource.RLIM_INFINITY
    if nice or soft == infinity or soft >= RT_PRIORITY:
        out.add("host", "host.realtime", "ok", f"the I/O thread may take SCHED_FIFO priority {RT_PRIORITY} "
                f"({'root or CAP_SYS_NICE' if nice else f'RLIMIT_RTPRIO {soft}'})")
    else:
        raise_to = "" if hard == infinity or hard >= RT_PRIORITY else f" (the hard limit is {hard}: raise it too)"
        out.add("host", "host.no-realtime", "note",
                f"this user may not take a real-time priority (RLIMIT_RTPRIO {soft}, no CAP_SYS_NICE)",
                f"For Stream Motion on a busy PC, let the I/O thread run at priority {RT_PRIORITY}: an rtprio line "
                f"for the user in /etc/security/limits.conf, or ulimit -r {RT_PRIORITY} in the shell that starts "
                f"the program{raise_to}; then connect(ThreadConfig(priority={RT_PRIORITY})).")
    if cpus < 2:
        out.add("host", "host.one-processor", "note", "this process may run on one processor only",
                "Give the program two processors or more, so that cpu_affinity can keep the Stream Motion I/O "
                "thread on one of its own.")
