"""The RMI part of the field check: the handshake on port 16001, the version, FRC_GetStatus and
FRC_ReadError on a session of its own, ended with FRC_Disconnect whatever happens (an error, a
time-out, Ctrl-C). Nothing else is sent: no FRC_Initialize, FRC_Call, FRC_Reset or motion."""

from __future__ import annotations

import re
import time

from .. import rmi
from ..controller import _parse_code
from ._report import Collector, printable, tcp_todo

PORT = 16001
SESSION_BUSY = 2556954  # FRC_Connect answered while another client's session is open
EXPECTED_MAJOR = 7  # what RmiDriverConfig expects by default
ALARM_LINES = 5  # FRC_ReadError gives five texts at most
SLOW_SECS = 0.5  # a reply slower than this is worth a note
_ERROR_ID = re.compile(r"\((\d+)\)\s*$")

OPTION = "the Remote Motion Interface option (R912)"
PROGRAMS = {0: "none", 1: "paused", 2: "running"}


def _reach_todo(kind: str, address: str, port: int) -> str:
    return tcp_todo(kind, address, port,
                    refused=f"Nothing listens on {address}:{port}. Check that {OPTION} is installed on the controller "
                            "and RMI is set up as its manual says (then cold start the controller), and that "
                            f"{address} is the controller's address.",
                    timed_out=f"Nothing answered from {address}:{port}: the address may be wrong or the controller "
                              "off, or a firewall between drops the packets. Check that the controller answers ping, "
                              f"and that TCP {port} is let through.")


def check(address: str, timeout: float, out: Collector) -> None:
    """Runs the RMI part and adds its findings to `out`."""
    config = rmi.RmiDriverConfig(address, expected_major_version=1, timeout_secs=out.bound(timeout))
    driver = rmi.RmiDriver(config)
    began = time.monotonic()
    try:
        try:
            reply = driver.connect()
        except rmi.CommandError as e:
            m = _ERROR_ID.search(str(e))
            if m is not None and int(m.group(1)) == SESSION_BUSY:
                out.states["rmi"] = "busy"
                out.add("rmi", "rmi.session-busy", "refuses",
                        f"{address}:{PORT} answered FRC_Connect with error {SESSION_BUSY}: another client's RMI "
                        "session is open",
                        "RMI serves one session at a time. End the other program's session (its FRC_Disconnect) "
                        "before yours connects; the check left that session alone and read nothing more over RMI.")
                return
            out.states["rmi"] = "failed"
            out.add("rmi", "rmi.connect-refused", "fails",
                    f"{address}:{PORT} answered FRC_Connect with an error: {printable(str(e))}",
                    "The controller refuses RMI sessions: check RMI's set-up on the controller as the manual of "
                    f"{OPTION} says, and its alarms.")
            return
        except (rmi.NetworkError, OSError) as e:
            out.failed("rmi", e, f"RMI connection to {address}:{PORT}", lambda kind: _reach_todo(kind, address, PORT))
            return
        _read(driver, address, reply, began, timeout, out)
    except (rmi.RmiError, OSError) as e:
        out.failed("rmi", e, "RMI answered the handshake, then a request",
                   lambda kind: _reach_todo(kind, address, PORT), name="rmi.request-failed")
    finally:
        _end(driver, timeout, out)


def _read(driver: rmi.RmiDriver, address: str, reply: rmi.FrcConnectResponse, began: float, timeout: float,
          out: Collector) -> None:
    handshake = time.monotonic() - began
    version = driver.version()
    out.states["rmi"] = "answers"
    out.fact("rmi", "session_port", reply.port_number)
    out.fact("rmi", "version", list(version) if version is not None else None)
    major, minor = version if version is not None else (reply.major_version, reply.minor_version)
    out.add("rmi", "rmi.answers", "ok",
            f"RMI answers on {address}:{PORT} (session port {reply.port_number}), version {major}.{minor}")
    if major < EXPECTED_MAJOR:
        out.add("rmi", "rmi.old-version", "note",
                f"RMI major version {major}: velmora's RmiDriverConfig expects {EXPECTED_MAJOR} or later by default",
                f"Create the driver with rmi.RmiDriverConfig(address, expected_major_version={major}); the "
                "instructions that need a later version are refused before they are sent.")
    asked = time.monotonic()
    status = driver.send(rmi.FrcGetStatus()).wait_timeout(out.bound(timeout))
    answer = time.monotonic() - asked
    errors = driver.send(rmi.FrcReadError(ALARM_LINES)).wait_timeout(out.bound(timeout))
    out.fact("rmi", "reply_secs", round(answer, 3))
    if max(answer, handshake / 3) > SLOW_SECS:
        out.add("rmi", "rmi.slow", "note",
                f"RMI answers slowly: FRC_GetStatus took {answer:.2f} s, the handshake {handshake:.2f} s",
                "Give the program's waits room (RmiDriverConfig timeout_secs above these times), and look for a "
                "busy or lossy network between this PC and the controller.")
    _judge_status(status, out)
    texts = [errors.error_data, errors.error_data2, errors.error_data3, errors.error_data4, errors.error_data5]
    alarms = [printable(t) for t in texts if t]
    out.fact("rmi", "alarms", alarms)
    for text in alarms:
        code = _parse_code(text)
        out.add("rmi", "rmi.alarm", "refuses", f"active alarm (FRC_ReadError): {text}",
                f"Remove the cause of {code or 'the alarm'}, then reset the alarm (RESET on the teach pendant). "
                "Until then the controller refuses motion.")


def _judge_status(status: rmi.FrcGetStatusResponse, out: Collector) -> None:
    program = PROGRAMS.get(status.program_status, f"unknown ({status.program_status})")
    out.fact("rmi", "servo_ready", status.servo_ready == 1)
    out.fact("rmi", "pendant_enabled", status.tp_mode == 1)
    out.fact("rmi", "motion_running", status.rmi_motion_status == 1)
    out.fact("rmi", "program", program)
    out.fact("rmi", "error_id", status.error_id)
    if status.servo_ready != 1:
        out.add("rmi", "rmi.servo-off", "refuses", "servo power is off (FRC_GetStatus ServoReady 0)",
                "Release every emergency stop (teach pendant, operator panel, external), close the safety fence "
                "circuit, remove the causes of the alarms and reset them (RESET): servo power comes back on.")
    if status.tp_mode == 1:
        out.add("rmi", "rmi.pendant-enabled", "refuses", "the teach pendant is enabled (FRC_GetStatus TPMode 1)",
                "Turn the teach pendant's ON/OFF switch to OFF: the controller refuses RMI motion while it is on.")
    if status.program_status in (1, 2):
        out.add("rmi", "rmi.program-present", "refuses",
                f"an RMI program is {program} (FRC_GetStatus ProgramStatus {status.program_status}) though this "
                "session started none: another client's, or one a session left that ended without FRC_Disconnect",
                "FRC_Initialize is refused while it is there. End it from the program that runs it (FRC_Abort, "
                "then FRC_Disconnect); one left by a lost session may stay until the controller's cold start.")
    if not any(f.level == "refuses" for f in out.findings if f.interface == "rmi"):
        out.add("rmi", "rmi.status", "ok", f"servo power on, teach pendant disabled, RMI program {program}")


def _end(driver: rmi.RmiDriver, timeout: float, out: Collector) -> None:
    """Ends the session with FRC_Disconnect (and waits for its answer, bounded) when one is open."""
    if not driver.is_connected():
        return
    try:
        driver.disconnect().wait_timeout(max(0.5, min(timeout, out.left() + 0.5)))
    except (rmi.RmiError, OSError):
        pass  # the connection ended or the answer did not come: the driver has closed it either way
