"""`Simulator`: one simulated controller serving RMI, Stream Motion, SNPX HMI and (when given a
target) HSPO on one address, from one thread of its own."""

from __future__ import annotations

import errno
import ipaddress
import math
import socket
import threading
from contextlib import AbstractContextManager, nullcontext
from dataclasses import replace
from types import TracebackType
from typing import Any, Literal, Protocol

from ._loop import Loop, flush_log
from .hmi import HmiServer
from .hmi_wire import PORT as HMI_PORT
from .hspo import HspoPusher
from .rmi import SESSION_PORT, RmiServer
from .robot import Pendant, Robot
from .stmo import StmoServer
from .stmo_wire import PORT as STMO_PORT

RMI_PORT = 16001


class _Server(Protocol):
    def close(self) -> None: ...


def _host_port(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class Simulator:
    """A simulated FANUC controller: one robot behind RMI (TCP 16001 and its session port 16002),
    Stream Motion (UDP 60015), SNPX HMI (TCP 60008) and, with `hspo_to` (host, port), HSPO packets
    pushed there every period, all bound to `address`.

    It is a model built from public descriptions of how controllers behave, not a controller: no
    kinematics (joint moves keep the pose, cartesian moves keep the joints and change the pose that
    cartesian reads report), model limit tables and alarm texts. `period` is the interpolation
    period in seconds (0.008 or 0.004 on a real controller), `version` the Stream Motion protocol
    version it speaks (1 or 3).

    Use it as a context manager, or call `start()` and `stop()`.
    """

    def __init__(self, address: str = "127.0.0.1", *, period: float = 0.008, version: int = 3,
                 hspo_to: tuple[str, int] | None = None) -> None:
        host = str(ipaddress.ip_address(address))  # ValueError for anything but an IP address
        if not (isinstance(period, (int, float)) and math.isfinite(period) and 0.001 <= period <= 0.1):
            raise ValueError(f"period must be between 0.001 and 0.1 seconds, not {period!r}")
        if version not in (1, 3):
            raise ValueError(f"version must be 1 or 3, not {version!r}")
        if hspo_to is not None:
            target_host = str(ipaddress.ip_address(hspo_to[0]))
            if (":" in target_host) != (":" in host):
                raise ValueError("hspo_to must be an address of the same family as address")
            if not 0 < int(hspo_to[1]) < 65536:
                raise ValueError(f"hspo_to port out of range: {hspo_to[1]!r}")
            hspo_to = (target_host, int(hspo_to[1]))
        self._address = host
        self._period = float(period)
        self._version = version
        self._hspo_to = hspo_to
        self._loop: Loop | None = None
        self._robot = Robot()
        self._thread: threading.Thread | None = None
        self._closers: list[_Server] = []

    # --- lifetime ---------------------------------------------------------------------------

    def start(self) -> Simulator:
        """Binds every port and starts serving; raises OSError naming a port that cannot be bound
        (taken, or not an address of this machine). Returns the simulator."""
        if self._thread is not None:
            return self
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

        rmi_handshake = bind(socket.SOCK_STREAM, RMI_PORT, "RMI")
        rmi_session = bind(socket.SOCK_STREAM, SESSION_PORT, "the RMI session port")
        stmo = bind(socket.SOCK_DGRAM, STMO_PORT, "Stream Motion")
        hmi = bind(socket.SOCK_STREAM, HMI_PORT, "SNPX HMI")
        hspo = bind(socket.SOCK_DGRAM, 0, "HSPO") if self._hspo_to is not None else None

        self._loop = loop = Loop()
        self._robot = Robot()
        servers: list[_Server] = [RmiServer(loop, self._robot, rmi_handshake, rmi_session),
                                 StmoServer(loop, self._robot, stmo, self._period, self._version),
                                 HmiServer(loop, self._robot, hmi)]
        if hspo is not None:
            servers.append(HspoPusher(loop, self._robot, hspo, self._hspo_to, self._period))
        self._closers = servers
        self._thread = threading.Thread(target=loop.run, name="velmora-sim", daemon=True)
        self._thread.start()
        return self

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
        flush_log()

    def __enter__(self) -> Simulator:
        return self.start()

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.stop()

    # --- what it serves -----------------------------------------------------------------------

    @property
    def address(self) -> str:
        """The IP address every port is bound to."""
        return self._address

    @property
    def period(self) -> float:
        return self._period

    @property
    def version(self) -> int:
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
    def pendant(self) -> Pendant:
        """The teach pendant's state: mode, enabled, e-stop, override."""
        with self._lock():
            return self._robot.pendant

    def set_pendant(self, *, mode: Literal["AUTO", "T1"] | None = None, tp_enabled: bool | None = None,
                    estop: bool | None = None, override: int | None = None) -> Pendant:
        """Changes the teach pendant: the mode ("AUTO" or "T1"), whether it is enabled, the
        emergency stop (pressing it posts SRVO-001; releasing it lets FRC_Reset or the HMI's
        clear-alarms clear that), the speed override (1 to 100 %). Out of AUTO, enabled or under an
        e-stop the controller refuses RMI motion (and ends a running RMI program) and clears the
        Stream Motion ready bit. Returns the new state."""
        if mode is not None and mode not in ("AUTO", "T1"):
            raise ValueError(f"mode must be 'AUTO' or 'T1', not {mode!r}")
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

    def _lock(self) -> AbstractContextManager[Any]:
        loop = self._loop
        return loop.lock if loop is not None else nullcontext()

