"""The SNPX HMI part of the field check: the connection on port 60008, made without clearing the
controller's assignment table; with `--assign`, the pendant's mode ($OPMODE) and the active
alarms read through two assignments of its own, placed at the table's end and the %R range's end,
where a cell's own program rarely places its own."""

from __future__ import annotations

import time

from .. import hmi
from ..controller import PENDANT_MODE_VARIABLE, _alarm_from_record, _is_empty
from ._report import Collector, printable, tcp_todo

PORT = 60008
OPTION = "the HMI Device (SNPX) option (R553)"
SLOW_SECS = 0.5
ALARM_LINES = 5
# Where the check's two assignments go: the last %R registers, and a share of two of the table's
# 80 entries counted from its end (the controller picks the entry itself: first_asg_entry only
# bounds how many this driver makes, so that programs sharing the table can give its entries out).
# No SNPX command removes one assignment alone (CLRASG empties the table for every client): the
# two stay after the check, mapping read-only variables, until the next CLRASG; a next check
# assigns the same registers again.
TABLE_ENTRIES = 80
LAST_REGISTER = 65535
MODE_REGISTERS = 2  # a 32-bit integer
ALARM_REGISTERS = 100  # per alarm record
OWN_ENTRIES = 2
OWN_REGISTERS = MODE_REGISTERS + ALARM_LINES * ALARM_REGISTERS
FIRST_ENTRY = TABLE_ENTRIES - OWN_ENTRIES + 1
FIRST_REGISTER = LAST_REGISTER - OWN_REGISTERS + 1
MODES = {1: "T1", 2: "T2", 3: "AUTO"}


def _reach_todo(kind: str, address: str) -> str:
    return tcp_todo(kind, address, PORT,
                    refused=f"Nothing listens on {address}:{PORT}. Check that {OPTION} is installed on the "
                            f"controller, and that {address} is the controller's address.",
                    timed_out=f"{address}:{PORT} did not complete the SNPX handshake in time: the address may be "
                              f"wrong, the controller off, or a firewall between drops the packets (let TCP {PORT} "
                              "through).")


def check(address: str, timeout: float, assign: bool, out: Collector) -> None:
    """Runs the SNPX HMI part and adds its findings to `out`."""
    driver = hmi.HmiDriver(address, first_asg_register=FIRST_REGISTER, first_asg_entry=FIRST_ENTRY)
    began = time.monotonic()
    try:
        try:
            driver.connect(timeout_secs=out.bound(timeout), clear_assignments=False)
        except (hmi.NetworkError, OSError) as e:
            out.failed("hmi", e, f"SNPX HMI connection to {address}:{PORT}", lambda kind: _reach_todo(kind, address))
            return
        took = time.monotonic() - began
        out.states["hmi"] = "answers"
        out.fact("hmi", "connect_secs", round(took, 3))
        out.add("hmi", "hmi.answers", "ok", f"SNPX HMI answers on {address}:{PORT}")
        if took > SLOW_SECS:
            out.add("hmi", "hmi.slow", "note", f"SNPX HMI answers slowly: the handshake took {took:.2f} s",
                    "Give the program's waits room (connect(timeout_secs=...) and each wait_timeout above this "
                    "time), and look for a busy or lossy network between this PC and the controller.")
        if assign:
            _read_assigned(driver, timeout, out)
        else:
            out.add("hmi", "hmi.mode-not-read", "note",
                    "the pendant's mode switch was not read: over SNPX it takes an assignment (--assign)",
                    "Check on the pendant that the mode switch is in AUTO, or run the check again with --assign.")
    except (hmi.HmiError, OSError) as e:
        out.failed("hmi", e, "SNPX HMI answered the handshake, then a request",
                   lambda kind: _reach_todo(kind, address), name="hmi.request-failed")
    finally:
        _end(driver)


def _read_assigned(driver: hmi.HmiDriver, timeout: float, out: Collector) -> None:
    out.fact("hmi", "assignments", {"first_entry": FIRST_ENTRY, "entries": OWN_ENTRIES,
                                    "first_register": FIRST_REGISTER, "registers": OWN_REGISTERS})
    mode = None
    try:
        mode_var = driver.register_sysvar_asg(int, name=PENDANT_MODE_VARIABLE, timeout_secs=out.bound(timeout))
        value = mode_var.read(driver).wait_timeout(out.bound(timeout))
    except hmi.CommandError as e:
        out.add("hmi", "hmi.mode-refused", "note", f"the controller refused {PENDANT_MODE_VARIABLE}: {printable(str(e))}",
                "The pendant's mode could not be read (the controller may not have that variable, or its assignment "
                "table of 80 entries is full): check on the pendant that the mode switch is in AUTO.")
    else:
        mode = MODES.get(value)
        if mode is None:
            out.add("hmi", "hmi.mode-unknown", "note", f"{PENDANT_MODE_VARIABLE} holds {value}, not 1 (T1), 2 (T2) "
                    "or 3 (AUTO)", "Check on the pendant that the mode switch is in AUTO.")
    out.fact("hmi", "mode", mode)
    if mode in ("T1", "T2"):
        out.add("hmi", f"hmi.mode-{mode.lower()}", "refuses", f"the pendant's mode switch is in {mode} ($OPMODE)",
                "Turn the mode switch to AUTO (and the teach pendant OFF): RMI and Stream Motion motion from a PC "
                f"needs AUTO; in {mode} the controller refuses it.")
    elif mode == "AUTO":
        out.add("hmi", "hmi.mode-auto", "ok", "the pendant's mode switch is in AUTO ($OPMODE)")
    try:
        lines = driver.register_asg_array(hmi.AlarmData, ALARM_LINES, source=hmi.AlarmSource.Active, line=1,
                                          timeout_secs=out.bound(timeout))
    except hmi.CommandError as e:
        out.add("hmi", "hmi.alarms-refused", "note", f"the controller refused to assign its active alarms: "
                f"{printable(str(e))}",
                "Its assignment table may be full (80 entries, shared by every SNPX client): the alarms are read "
                "over RMI instead.")
        return
    records = lines.read(driver).wait_timeout(out.bound(timeout))
    alarms = []
    for record in records:
        if _is_empty(record):
            break
        alarm = _alarm_from_record(record)
        alarms.append({"code": alarm.code, "text": printable(alarm.text), "stops_motion": alarm.stops_motion})
        severity = printable(record.severity_msg.strip()) or f"severity {int(record.severity)}"
        out.add("hmi", "hmi.alarm", "refuses" if alarm.stops_motion else "note",
                f"active alarm: {printable(alarm.text)} ({severity})",
                f"Remove the cause of {alarm.code or 'the alarm'}, then reset it (RESET on the teach pendant)."
                + (" Until then the controller refuses motion." if alarm.stops_motion else
                   " A warning does not stop motion."))
    out.fact("hmi", "alarms", alarms)


def _end(driver: hmi.HmiDriver) -> None:
    if driver.is_connected() or driver.has_connection_errored():
        try:
            driver.disconnect()
        except (hmi.HmiError, OSError):
            pass  # the connection had ended already
