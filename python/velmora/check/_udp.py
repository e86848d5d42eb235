"""The UDP parts of the field check: Stream Motion (with `--stream`: a start, its statuses, the
limit tables, a stop, never a motion command) and HSPO (with `--hspo-port`: whether packets arrive
within a few seconds)."""

from __future__ import annotations

import errno
import ipaddress
import socket
import struct
import time

from .. import hspo, stmo
from ._report import Collector, printable

PORT = 60015
OPTION = "the Stream Motion option (J519)"
LOCAL_PORTS = range(57000, 60000)  # where a Stream Motion client sends from
HSPO_WAIT_SECS = 3.0
WATCH_SECS = 0.5  # how long the statuses are watched after a start
# The driver waits up to this long for the limit tables: they are read only while the check has
# that much time left, so that its bound holds.
LIMITS_SECS = 5.0
# A start and a stop in the classic form (version 1 in the header): every Stream Motion controller
# takes them, and a version-1 controller posts no alarm for them (it does for a version-3 start).
_START_V1 = struct.pack(">II", 0, 1)
_STOP_V1 = struct.pack(">II", 2, 1)
_HEADER = struct.Struct(">II")


def _reach_todo(kind: str, address: str) -> str:
    if kind == "refused":
        return (f"The controller's system answered that nothing listens on UDP {PORT}: check that {OPTION} is "
                "installed and set up on the controller.")
    if kind == "unreachable":
        return f"This PC has no route to {address}: see the host findings."
    return (f"No status came from {address}:{PORT}: start the Stream Motion program on the controller so that it "
            f"waits for the stream (as {OPTION}'s set-up describes), in AUTO with the teach pendant OFF. If RMI or "
            "SNPX HMI answered, a firewall on this PC may drop the controller's UDP replies (see the host "
            "findings).")


def check_stream(address: str, timeout: float, out: Collector) -> None:
    """Runs the Stream Motion part and adds its findings to `out`: first the version the controller
    speaks (`_check_version`), then a start in the form it takes, a status, the limit tables and a
    stop. Without a version (no status came), the start goes out in the classic form, which no
    controller answers with an alarm, and tells how the interface fails."""
    version = _check_version(address, out)
    driver = stmo.StreamMotionDriver(address, 5, protocol_version=None if version not in (None, 1) else 1)
    try:
        try:
            driver.connect()
            driver.start(out.bound(timeout))
        except (stmo.StreamMotionError, OSError) as e:
            out.failed("stream", e, f"Stream Motion start to {address}:{PORT}", lambda kind: _reach_todo(kind, address))
            return
        out.states["stream"] = "answers"
        status, ended = _watch(driver, out)
        refused = False
        if status is not None:
            bits = status.status_bits()
            out.fact("stream", "ready_for_commands", bits.ready_for_commands())
            out.fact("stream", "system_ready", bits.sysrdy())
            out.add("stream", "stream.answers", "ok", f"Stream Motion answers on {address}:{PORT}: statuses flow")
            if not bits.sysrdy():
                refused = True
                out.add("stream", "stream.system-not-ready", "refuses",
                        "statuses say the system is not ready (servo off)",
                        "Release the emergency stops and reset the alarms (RESET): servo power must be on.")
            elif not bits.ready_for_commands():
                refused = True
                out.add("stream", "stream.not-ready", "refuses",
                        "statuses say the controller is not ready for commands",
                        "The controller takes stream commands in AUTO, with the teach pendant OFF, no alarm and no "
                        "RMI motion running: see the other findings.")
        if ended is not None:
            # A controller that is not ready ends the stream it was given: that is its refusal.
            out.states["stream"] = "ended"
            out.add("stream", "stream.ended", "refuses" if refused else "fails",
                    f"the controller ended the stream during the check: {printable(str(ended))}",
                    "A stream ends when the controller raises an alarm, an e-stop or a mode change clears its ready "
                    "bit, its Stream Motion program ends, or its statuses stop reaching this PC: see the other "
                    "findings and the alarms on the pendant.")
            return
        if out.left() < LIMITS_SECS:
            out.add("stream", "stream.limits-not-read", "note",
                    f"the limit tables were not read: the check had {out.left():.1f} s left, and reading them "
                    f"may take {LIMITS_SECS:g} s",
                    "The controller answered slowly (see the other findings): once it answers in time, the check "
                    "reads the tables too.")
            return
        limits = driver.fetch_movement_limits()
        axes = [j for j in limits.joints if j.velocity.no_payload]
        out.fact("stream", "limits", {"vmax": limits.vmax, "axes": len(axes),
                                      "velocity": [round(j.velocity.no_payload[0], 3) for j in axes]})
        out.add("stream", "stream.limits", "ok" if axes else "note",
                f"limit tables read for {len(axes)} axes (vmax {limits.vmax} mm/s)",
                "" if axes else "The controller sent no limit tables: move_joints needs them, or limits of your own.")
    except (stmo.StreamMotionError, OSError) as e:
        out.failed("stream", e, "Stream Motion started, then", lambda kind: _reach_todo(kind, address),
                   name="stream.request-failed")
    finally:
        try:
            driver.disconnect()  # sends the stop when it runs
        except (stmo.StreamMotionError, OSError):
            pass


def _watch(driver: stmo.StreamMotionDriver,
           out: Collector) -> tuple[stmo.RobotStatusPacket | None, stmo.StreamMotionError | None]:
    """The statuses of WATCH_SECS after the start: the newest, and the error that ended the stream
    meanwhile (None while it runs); their period goes into the facts."""
    first: stmo.RobotStatusPacket | None = None
    newest: stmo.RobotStatusPacket | None = None
    count = 0
    ended: stmo.StreamMotionError | None = None
    with driver.control_loop() as loop:
        until = time.monotonic() + WATCH_SECS
        while True:
            try:
                newest = loop.wait_for_status(out.bound(1.0))
            except (stmo.StreamEndedError, stmo.OperationTimeoutError) as e:
                ended = e
                break
            first = first or newest
            count += 1
            if time.monotonic() >= until:
                break
    if first is not None and newest is not None and count > 1:
        period = (newest.time_stamp - first.time_stamp) / max(1, newest.seq - first.seq)
        out.fact("stream", "status_period_ms", round(period, 3))
    out.fact("stream", "statuses_seen", count)
    return newest, ended


def _check_version(address: str, out: Collector) -> int | None:
    """The version the controller speaks, from the header of a status it sends after a classic
    start (None when no status came within a second). The driver does not show a status' header,
    and its own way (a version-3 start with a version request) posts MOTN-607 on a version-1
    controller: so this is read on a socket of its own, and the stream is stopped again at once."""
    version = _status_version(address, out.bound(1.0))
    out.fact("stream", "version", version)
    if version == 1:
        out.add("stream", "stream.version-1", "note",
                "the controller speaks Stream Motion version 1 only: velmora's default start (version 3) would get "
                "MOTN-607 \"Protocol version mismatch PC 3, Rob 1\"",
                "Create the driver with stmo.StreamMotionDriver(address, 5, protocol_version=1).")
    elif version is not None:
        out.add("stream", "stream.version", "ok", f"the controller speaks Stream Motion version {version}")
    return version


def _status_version(address: str, timeout: float) -> int | None:
    family = socket.AF_INET6 if ipaddress.ip_address(address).version == 6 else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as sock:
        for port in LOCAL_PORTS:
            try:
                sock.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
                break
            except OSError:
                continue
        deadline = time.monotonic() + timeout
        try:
            sock.connect((address, PORT))
        except OSError:
            return None  # no route: the driver's start tells how
        try:
            sock.send(_START_V1)
            while (left := deadline - time.monotonic()) > 0:
                sock.settimeout(left)
                try:
                    data = sock.recv(2048)
                except (TimeoutError, OSError):
                    return None
                if len(data) >= _HEADER.size:  # a status (code 0) of any version begins so
                    code, version = _HEADER.unpack_from(data)
                    if code == 0:
                        return int(version)
            return None
        finally:
            try:
                sock.send(_STOP_V1)
            except OSError:
                pass


def check_hspo(address: str, port: int, out: Collector) -> None:
    """Whether HSPO packets from `address` arrive on this PC's UDP `port` within a few seconds."""
    listen = f"[::]:{port}" if ipaddress.ip_address(address).version == 6 else f"0.0.0.0:{port}"
    try:
        hspo.initialize_broker(listen)
    except RuntimeError as e:
        cause = e.__cause__
        taken = isinstance(cause, OSError) and cause.errno == errno.EADDRINUSE
        out.states["hspo"] = "failed"
        out.add("hspo", "hspo.port-taken" if taken else "hspo.cannot-listen", "fails",
                f"cannot receive on UDP {port} of this PC: {printable(str(cause or e))}",
                "Another program (a running velmora program?) receives on that port: stop it and check again."
                if taken else "Name a port this PC may listen on (1024 or above without root).")
        return
    try:
        receiver = hspo.HspoReceiver(address, packet_buffer_size=8, connection_timeout_secs=0.5)
        deadline = time.monotonic() + min(HSPO_WAIT_SECS, max(0.5, out.left()))
        seen: dict[str, int] = {}
        while time.monotonic() < deadline:
            for name, channel in (("tcp", receiver.tcp), ("joint", receiver.joint), ("var", receiver.var)):
                if channel.try_recv() is not None:
                    seen[name] = seen.get(name, 0) + 1
            if len(seen) == 3 or (seen and sum(seen.values()) >= 6):
                break
            time.sleep(0.05)
        out.fact("hspo", "packets", seen)
        if seen:
            out.states["hspo"] = "answers"
            out.add("hspo", "hspo.arrives", "ok",
                    f"HSPO packets from {address} arrive on UDP {port}: {', '.join(sorted(seen))}")
        else:
            out.states["hspo"] = "timed out"
            out.add("hspo", "hspo.none", "fails", f"no HSPO packet from {address} on UDP {port} within "
                    f"{HSPO_WAIT_SECS:g} s",
                    f"Set HSPO up on the controller to send to this PC's address (see the host findings) and port "
                    f"{port}, and let UDP {port} in through this PC's firewall.")
    finally:
        hspo.destroy_broker()
