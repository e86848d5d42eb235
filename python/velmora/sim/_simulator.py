"""`Simulator`: one simulated controller serving RMI, Stream Motion, SNPX HMI and (when given a
target) HSPO on one address, from one thread of its own, with the faults a test injects."""

from __future__ import annotations

import errno
import ipaddress
import math
import random
import re
import socket
import threading
import time
from contextlib import AbstractContextManager, nullcontext
from dataclasses import replace
from types import TracebackType
from typing import TYPE_CHECKING, Any, Literal, Protocol

from . import limits
from ._loop import Link, Loop, flush_log, info
from .hmi import HmiServer
from .hmi_wire import PORT as HMI_PORT
from .hspo import HspoPusher
from .rmi import SESSION_PORT, RmiServer
from .robot import SEVERITIES, Pendant, Robot
from .stmo import StmoServer
from .stmo_wire import PORT as STMO_PORT

RMI_PORT = 16001
if TYPE_CHECKING:
    _Interface = Literal["rmi", "stream", "hmi", "hspo"]
    _Severity = Literal["WARN", "PAUSE.L", "PAUSE.G", "STOP.L", "STOP.G", "SERVO", "ABORT.L", "ABORT.G", "SERVO2",
                        "SYSTEM"]
INTERFACES = ("rmi", "stream", "hmi", "hspo")
ADDRESS_TRIES = 64  # free loopback addresses tried by Simulator(address=None)
_ALARM_CODE = re.compile(r"[A-Z]{2,5}-[0-9]{3}")
_random = random.SystemRandom()


class _Server(Protocol):
    def close(self) -> None: ...


def _host_port(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def _random_loopback() -> str:
    """A loopback address other than 127.0.x.y, at random."""
    return f"127.{_random.randint(1, 254)}.{_random.randint(0, 255)}.{_random.randint(1, 254)}"


def _seconds(what: str, secs: float) -> float:
    if isinstance(secs, bool) or not isinstance(secs, (int, float)) or not math.isfinite(secs) or secs < 0:
        raise ValueError(f"{what} must be a finite number of seconds, 0 or more, not {secs!r}")
    return float(secs)


class Simulator:
    """A simulated FANUC controller: one robot behind RMI (TCP 16001 and its session port 16002),
    Stream Motion (UDP 60015), SNPX HMI (TCP 60008) and, with `hspo_to` (host, port), HSPO packets
    pushed there every period, all bound to `address`; with `address` None, to a free loopback
    address 127.x.y.z of its own that `start()` picks (`address` tells which).

    It is a model built from public descriptions of how controllers behave, not a controller: no
    kinematics (joint moves keep the pose, cartesian moves keep the joints and change the pose that
    cartesian reads report), model limit tables and alarm texts. `period` is the interpolation
    period in seconds (0.008 or 0.004 on a real controller), `version` the Stream Motion protocol
    version it speaks (1 or 3), `payload` the kilograms the robot carries (0 to 10; a stream is
    judged against the limit tables for it).

    A test injects faults: `raise_alarm`, `cut`, `silence`, `delay`, `drop_replies`, `restart`,
    and `set_pendant` (the mode, the e-stop).

    Use it as a context manager, or call `start()` and `stop()`.
    """

    def __init__(self, address: str | None = None, *, period: float = 0.008, version: int = 3,
                 hspo_to: tuple[str, int] | None = None, payload: float = 0.0) -> None:
        host = None if address is None else str(ipaddress.ip_address(address))  # ValueError: not an IP address
        if not (isinstance(period, (int, float)) and math.isfinite(period) and 0.001 <= period <= 0.1):
            raise ValueError(f"period must be between 0.001 and 0.1 seconds, not {period!r}")
        if version not in (1, 3):
            raise ValueError(f"version must be 1 or 3, not {version!r}")
        if hspo_to is not None:
            target_host = str(ipaddress.ip_address(hspo_to[0]))
            if (":" in target_host) != (host is not None and ":" in host):
                raise ValueError("hspo_to must be an address of the same family as address")
            if not 0 < int(hspo_to[1]) < 65536:
                raise ValueError(f"hspo_to port out of range: {hspo_to[1]!r}")
            hspo_to = (target_host, int(hspo_to[1]))
        self._pick = host is None
        self._address = host if host is not None else _random_loopback()
        self._period = float(period)
        self._version = version
        self._hspo_to = hspo_to
        self._payload = self._checked_payload(payload)
        self._loop: Loop | None = None
        self._robot = Robot()
        self._thread: threading.Thread | None = None
        self._closers: list[_Server] = []
        self._links: dict[str, Link] = {}
        self._rmi: RmiServer | None = None
        self._stmo: StmoServer | None = None
        self._hspo: HspoPusher | None = None

    # --- lifetime ---------------------------------------------------------------------------

    def start(self) -> Simulator:
        """Binds every port and starts serving; raises OSError naming a port that cannot be bound
        (taken, or not an address of this machine). With `address` None, it tries free loopback
        addresses at random until one has every port free (OSError after 64 tries). Returns the
        simulator."""
        if self._thread is not None:
            return self
        for attempt in range(ADDRESS_TRIES if self._pick else 1):
            try:
                sockets = self._bind()
                break
            except OSError as e:
                if not self._pick or e.errno != errno.EADDRINUSE or attempt == ADDRESS_TRIES - 1:
                    raise
                self._address = _random_loopback()
        rmi_handshake, rmi_session, stmo, hmi, hspo = sockets
        self._loop = loop = Loop()
        self._links = {name: Link(loop, name) for name in INTERFACES}
        self._robot = Robot()
        self._robot.payload = self._payload
        self._rmi = RmiServer(loop, self._robot, rmi_handshake, rmi_session, self._links["rmi"])
        self._stmo = StmoServer(loop, self._robot, stmo, self._period, self._version, self._links["stream"])
        servers: list[_Server] = [self._rmi, self._stmo, HmiServer(loop, self._robot, hmi, self._links["hmi"])]
        self._hspo = None
        if hspo is not None:
            self._hspo = HspoPusher(loop, self._robot, hspo, self._hspo_to, self._period, self._links["hspo"])
            servers.append(self._hspo)
        self._closers = servers
        self._thread = threading.Thread(target=loop.run, name="velmora-sim", daemon=True)
        self._thread.start()
        info(self.serving())
        return self

    def _bind(self) -> tuple[socket.socket, socket.socket, socket.socket, socket.socket, socket.socket | None]:
        """Every socket it serves, bound to the address (or none: OSError naming the port)."""
        family = socket.AF_INET6 if ":" in self._address else socket.AF_INET
        made: list[socket.socket] = []

        def bind(kind: int, port: int, what: str) -> socket.socket:
            sock = socket.socket(family, kind)
            made.append(sock)
            if kind == socket.SOCK_STREAM:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind((self._address, port))
                if kind == socket.SOCK_STREAM:
                    sock.listen(8)
            except OSError as e:
                for s in made:
                    s.close()
                text = e.strerror or str(e)
                raise OSError(e.errno or errno.EADDRINUSE,
                              f"cannot bind {what} to {_host_port(self._address, port)}: {text}") from None
            return sock

        return (bind(socket.SOCK_STREAM, RMI_PORT, "RMI"),
                bind(socket.SOCK_STREAM, SESSION_PORT, "the RMI session port"),
                bind(socket.SOCK_DGRAM, STMO_PORT, "Stream Motion"),
                bind(socket.SOCK_STREAM, HMI_PORT, "SNPX HMI"),
                bind(socket.SOCK_DGRAM, 0, "HSPO") if self._hspo_to is not None else None)

    def stop(self) -> None:
        """Stops serving and closes every socket; the simulator's thread has ended when it returns
        (or 2 s have passed), and its log lines are written (or 0.5 s more have passed)."""
        thread, loop = self._thread, self._loop
        if thread is None or loop is None:
            return
        loop.stop()
        thread.join(timeout=2.0)
        with loop.lock:
            for server in self._closers:
                server.close()
            self._closers = []
        loop.close()
        self._thread = self._loop = None
        self._rmi = self._stmo = self._hspo = None
        flush_log()

    def __enter__(self) -> Simulator:
        return self.start()

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.stop()

    # --- what it serves -----------------------------------------------------------------------

    @property
    def address(self) -> str:
        """The IP address every port is bound to (with `address` None, the one `start()` took)."""
        return self._address

    @property
    def period(self) -> float:
        """The interpolation period in seconds, as given (0.008 by default)."""
        return self._period

    @property
    def version(self) -> int:
        """The Stream Motion protocol version it speaks: 3, or 1."""
        return self._version

    def serving(self) -> str:
        """One line naming each address and port it serves, beginning with "serving"."""
        a = self._address
        line = (f"serving RMI on {_host_port(a, RMI_PORT)} (session port {SESSION_PORT}), "
                f"Stream Motion on {_host_port(a, STMO_PORT)}/udp (version {self._version}, "
                f"{self._period * 1000:g} ms), SNPX HMI on {_host_port(a, HMI_PORT)}")
        if self._hspo_to is not None:
            line += f", HSPO from {a} to {_host_port(*self._hspo_to)}/udp"
        return line

    # --- the robot ------------------------------------------------------------------------------

    @property
    def joints(self) -> tuple[float, ...]:
        """The robot's nine joint angles now, in degrees as the controller counts them (FanucDeg:
        J3 relative to J2); a six-axis robot's last three are 0."""
        with self._lock():
            return tuple(self._robot.joints_now())

    @property
    def pose(self) -> tuple[float, ...]:
        """The commanded cartesian pose now (X, Y, Z, W, P, R, E1, E2, E3, millimetres and
        degrees): what cartesian reads report."""
        with self._lock():
            return tuple(self._robot.pose_now())

    @property
    def alarms(self) -> list[str]:
        """The active alarms, oldest first ("MOTN-721 ST: J1 velocity limit exceeded")."""
        with self._lock():
            return [a.text for a in self._robot.active]

    @property
    def assignments(self) -> tuple[tuple[int, int, str], ...]:
        """The controller's ASG assignment table now, a snapshot: one (first_register, size,
        variable) per entry in use, in table order ($SNPX_ASG[1] first), as the SETASG texts gave
        them ("SETASG 500 2 R[5] 0" gives (500, 2, "R[5]")). One table serves every SNPX HMI
        connection: "CLRASG" from any of them empties it for all. It has 80 entries; a SETASG
        naming a first register already in the table replaces that entry in place, another takes
        the next entry. Empty at `start()`; `restart()` keeps it."""
        with self._lock():
            return self._robot.assignment_table()

    @property
    def pendant(self) -> Pendant:
        """The teach pendant's state: mode, enabled, e-stop, override."""
        with self._lock():
            return self._robot.pendant

    def set_pendant(self, *, mode: Literal["AUTO", "T1", "T2"] | None = None, tp_enabled: bool | None = None,
                    estop: bool | None = None, override: int | None = None) -> Pendant:
        """Changes the teach pendant: the mode ("AUTO", "T1" or "T2"; SNPX HMI serves it as the
        system variable $OPMODE, 1 T1, 2 T2, 3 AUTO), whether it is enabled, the emergency stop
        (pressing it posts SRVO-001; releasing it lets FRC_Reset or the HMI's clear-alarms clear
        that), the speed override (1 to 100 %). Out of AUTO, enabled or under an e-stop the
        controller refuses RMI motion (and ends a running RMI program) and clears the Stream Motion
        ready bit. Returns the new state."""
        if mode is not None and mode not in ("AUTO", "T1", "T2"):
            raise ValueError(f"mode must be 'AUTO', 'T1' or 'T2', not {mode!r}")
        for name, flag in (("tp_enabled", tp_enabled), ("estop", estop)):
            if flag is not None and not isinstance(flag, bool):
                raise TypeError(f"{name} must be a bool, not {type(flag).__name__}")
        if override is not None and (isinstance(override, bool) or not isinstance(override, int)
                                     or not 1 <= override <= 100):
            raise ValueError(f"override must be an int from 1 to 100, not {override!r}")
        with self._lock():
            old = self._robot.pendant
            new = replace(old, mode=old.mode if mode is None else mode,
                          tp_enabled=old.tp_enabled if tp_enabled is None else tp_enabled,
                          estop=old.estop if estop is None else estop,
                          override=old.override if override is None else override)
            self._robot.set_pendant(new)
        if self._loop is not None:
            self._loop.wake()
        return new

    @property
    def payload(self) -> float:
        """The kilograms the robot carries: streams are judged against the limit tables for it."""
        return self._payload

    def set_payload(self, kg: float) -> None:
        """Changes what the robot carries, 0 to its maximum payload (10 kg), from the next command
        judged on."""
        self._payload = self._checked_payload(kg)
        with self._lock():
            self._robot.payload = self._payload

    @staticmethod
    def _checked_payload(kg: float) -> float:
        if (isinstance(kg, bool) or not isinstance(kg, (int, float)) or not math.isfinite(kg)
                or not 0 <= kg <= limits.MAX_PAYLOAD):
            raise ValueError(f"payload must be a number of kilograms from 0 to {limits.MAX_PAYLOAD:g}, not {kg!r}")
        return float(kg)

    # --- faults a test injects ------------------------------------------------------------------

    def raise_alarm(self, code: str, text: str, severity: _Severity) -> None:
        """Posts an alarm as the controller does: `code` "SRVO-050", `text` what follows it,
        `severity` one of "WARN", "PAUSE.L", "PAUSE.G", "STOP.L", "STOP.G", "SERVO", "ABORT.L",
        "ABORT.G", "SERVO2", "SYSTEM". Any but "WARN" stops motion: the RMI program ends, the
        stream ends, FRC_Initialize is refused; "SERVO", "SERVO2" and "SYSTEM" also turn the servos
        off. A reset (RMI's FRC_Reset, the HMI's CLRALM) clears it."""
        if not isinstance(code, str) or _ALARM_CODE.fullmatch(code) is None:
            raise ValueError(f"code must be a facility and a number, like 'SRVO-050', not {code!r}")
        if not isinstance(text, str) or any(c in text for c in "\r\n\0"):
            raise ValueError(f"text must be a str of one line, not {text!r}")
        if severity not in SEVERITIES:
            raise ValueError(f"severity must be one of {', '.join(SEVERITIES)}, not {severity!r}")
        with self._serving("raise_alarm"):
            self._robot.post(f"{code} {text}" if text else code, SEVERITIES[severity])

    def cut(self, interface: _Interface) -> None:
        """Resets every connection of `interface` at once (RST): RMI's (16001 and the session) and
        the HMI's; for "stream", the stream ends with no alarm (no status until a new start). HSPO
        has no connection: ValueError."""
        link = self._link(interface)
        if interface == "hspo":
            raise ValueError("hspo has no connection to cut: silence('hspo', secs) stops its packets")
        with self._serving("cut"):
            info(f"{interface}: cut")
            if interface == "stream":
                assert self._stmo is not None
                self._stmo.cut()
            else:
                link.cut()

    def silence(self, interface: _Interface, secs: float) -> None:
        """Nothing of `interface` answered or sent for `secs` seconds, its connections kept: a
        pulled cable as a client sees it. What a TCP client sends meanwhile waits and is answered
        after; Stream Motion and HSPO datagrams either way are lost. The system's TCP still
        acknowledges what arrives (a client's keepalive sees a live peer). `silence(interface, 0)`
        ends it at once."""
        link, secs = self._link(interface), _seconds("secs", secs)
        with self._serving("silence"):
            info(f"{interface}: silent for {secs:g} s")
            link.silence(secs)

    def delay(self, interface: _Interface, secs: float) -> None:
        """Every reply of `interface` held `secs` seconds from now on, in order (the statuses and
        HSPO packets too); `delay(interface, 0)` ends it."""
        link, secs = self._link(interface), _seconds("secs", secs)
        with self._serving("delay"):
            info(f"{interface}: every reply held {secs:g} s")
            link.delay = secs

    def drop_replies(self, interface: _Interface, n: int) -> None:
        """The next `n` replies of `interface` are never sent (an RMI line, an HMI frame, a Stream
        Motion or HSPO datagram each); what they answer is done all the same. 0 ends it."""
        link = self._link(interface)
        if isinstance(n, bool) or not isinstance(n, int) or n < 0:
            raise ValueError(f"n must be an int, 0 or more, not {n!r}")
        with self._serving("drop_replies"):
            info(f"{interface}: the next {n} replies dropped")
            link.drop = n

    def restart(self) -> None:
        """A cold start of the controller: every connection reset, the stream ended, the RMI
        program gone (an abandoned one too), the alarms cleared (but an e-stop's while it is
        pressed), the robot stopped where it is, the controller's clock from 0. Memory (I/O,
        registers, frames, the assignment table), the pendant, the payload and the faults set on
        the links stay."""
        with self._serving("restart"):
            info("restart: cold start")
            assert self._rmi is not None and self._stmo is not None
            self._links["hmi"].cut()
            self._stmo.cut()
            self._rmi.restart()
            robot = self._robot
            robot.halt(time.monotonic())
            robot.reset()
            robot.t0 = time.monotonic()
            if self._hspo is not None:
                self._hspo.index = 0

    def _link(self, interface: str) -> Link:
        if interface not in INTERFACES:
            raise ValueError(f"interface must be one of {', '.join(map(repr, INTERFACES))}, not {interface!r}")
        if self._loop is None:
            raise RuntimeError("the simulator is not started: call start() first")
        return self._links[interface]

    def _serving(self, what: str) -> AbstractContextManager[Any]:
        loop = self._loop
        if loop is None:
            raise RuntimeError(f"{what}: the simulator is not started: call start() first")
        return _Changing(loop)

    def _lock(self) -> AbstractContextManager[Any]:
        loop = self._loop
        return loop.lock if loop is not None else nullcontext()


class _Changing:
    """Holds the loop's lock for a change from another thread, and wakes the loop after it."""

    def __init__(self, loop: Loop) -> None:
        self._loop = loop

    def __enter__(self) -> None:
        self._loop.lock.acquire()

    def __exit__(self, *exc: object) -> None:
        self._loop.lock.release()
        self._loop.wake()

