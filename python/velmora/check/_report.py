"""What the field check found: one `Finding` per fact, gathered into a `Report` that gives the
exit status, the first line and the JSON object. The checks that make findings are in `_rmi`,
`_hmi`, `_udp` (Stream Motion and HSPO) and `_host`; `velmora.check` runs them."""

from __future__ import annotations

import errno
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Literal

from .. import rmi

if TYPE_CHECKING:
    _Interface = Literal["rmi", "hmi", "stream", "hspo", "host"]
    # How a finding weighs: "ok" nothing to do; "note" advice that changes no exit status;
    # "refuses" the controller answers but would refuse motion (exit status 1); "fails" an
    # interface asked for does not answer as it must (exit status 3).
    _Level = Literal["ok", "note", "refuses", "fails"]

INTERFACE_NAMES: dict[str, str] = {"rmi": "RMI", "hmi": "SNPX HMI", "stream": "Stream Motion", "hspo": "HSPO",
                                   "host": "this PC"}
EXIT_READY, EXIT_REFUSES, EXIT_USAGE, EXIT_FAILS, EXIT_INTERRUPTED = 0, 1, 2, 3, 130

# How a network failure is named, by errno: the three a person acts on differently first.
_KINDS = {errno.ECONNREFUSED: "refused", errno.ETIMEDOUT: "timed out", errno.EAGAIN: "timed out",
          errno.ENETUNREACH: "unreachable", errno.EHOSTUNREACH: "unreachable", errno.EHOSTDOWN: "unreachable",
          errno.ECONNRESET: "reset", errno.EPIPE: "reset", errno.ECONNABORTED: "reset"}


def printable(text: str) -> str:
    """A text a controller sent, safe to print on one line: controls and non-printables escaped."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def failure_kind(error: BaseException) -> str:
    """How a failed connection or request ended: "refused", "timed out", "unreachable", "reset"
    or "failed"."""
    if isinstance(error, OSError) and error.errno in _KINDS:
        return _KINDS[error.errno]
    if isinstance(error, (TimeoutError, rmi.OperationTimeoutError)):
        return "timed out"
    if isinstance(error, (ConnectionResetError, BrokenPipeError, ConnectionAbortedError)):
        return "reset"
    if isinstance(error, ConnectionRefusedError):
        return "refused"
    return "failed"


def tcp_todo(kind: str, address: str, port: int, refused: str, timed_out: str) -> str:
    """What to do about a TCP connection to `address`:`port` that ended as `kind`: the interface's
    own `refused` and `timed_out` texts, and the same advice for the others."""
    if kind == "refused":
        return refused
    if kind == "unreachable":
        return (f"This PC has no route to {address}: check the cable and the address, and give this PC an "
                "address on the controller's subnet (see the host findings).")
    if kind == "timed out":
        return timed_out
    return f"The connection to {address}:{port} ended: try again; if it keeps failing, check the network."


@dataclass(frozen=True)
class Finding:
    """One thing the check found: on which `interface`, a stable `name` ("rmi.refused") a script
    can match, how it weighs (`level`), what was `found` and what to do next (`todo`, "" when there
    is nothing to do)."""

    interface: _Interface
    name: str
    level: _Level
    found: str
    todo: str = ""

    def as_dict(self) -> dict[str, str]:
        """The finding as the JSON object's "findings" list holds it."""
        return {"interface": self.interface, "name": self.name, "level": self.level, "found": self.found,
                "todo": self.todo}


@dataclass
class Collector:
    """What the checks add to as they run: the findings, each interface's state ("answers",
    "refused", "timed out", "unreachable", "reset", "busy", "failed", "not checked") and the facts
    read ("rmi": {"version": [7, 3], ...}), and the time left to the whole check."""

    deadline: float
    findings: list[Finding] = field(default_factory=list)
    states: dict[str, str] = field(default_factory=dict)
    facts: dict[str, dict[str, Any]] = field(default_factory=dict)

    def add(self, interface: _Interface, name: str, level: _Level, found: str, todo: str = "") -> None:
        self.findings.append(Finding(interface, name, level, found, todo))

    def failed(self, interface: _Interface, error: BaseException, what: str, todo: Callable[[str], str],
               name: str | None = None) -> None:
        """A "fails" finding for `error`: the interface's state becomes how it ended ("refused",
        "timed out" ...), and the finding, `name` (by default "<interface>.<how it ended>"), says
        "<what> <how it ended>: <the error>" and what `todo(how it ended)` gives to do."""
        kind = failure_kind(error)
        self.states[interface] = kind
        self.add(interface, name or f"{interface}.{kind.replace(' ', '-')}", "fails",
                 f"{what} {kind}: {printable(str(error))}", todo(kind))

    def fact(self, interface: _Interface, key: str, value: Any) -> None:
        self.facts.setdefault(interface, {})[key] = value

    def left(self) -> float:
        """Seconds left to the check as a whole (never below 0)."""
        return max(0.0, self.deadline - time.monotonic())

    def bound(self, secs: float) -> float:
        """`secs`, or less when the check has less time left (at least 0.05 s, so that a call
        that takes a time-out still gets a positive one)."""
        return max(0.05, min(secs, self.left()))


@dataclass(frozen=True)
class Report:
    """The whole check: the controller's `address`, the interfaces `asked` for, every finding in
    the order found, each interface's state and the facts read. `exit_status` is 0 when every
    interface asked for answers and nothing found would refuse motion, 1 when one answers but would
    refuse motion, 3 when one does not answer as it must."""

    address: str
    asked: tuple[str, ...]
    findings: tuple[Finding, ...]
    states: dict[str, str]
    facts: dict[str, dict[str, Any]]

    @property
    def exit_status(self) -> int:
        levels = {f.level for f in self.findings}
        if "fails" in levels:
            return EXIT_FAILS
        return EXIT_REFUSES if "refuses" in levels else EXIT_READY

    def first_line(self) -> str:
        """One line that says which: "READY: ...", "MOTION REFUSED: ..." or "NOT ANSWERING: ..."."""
        asked = ", ".join(INTERFACE_NAMES[i] for i in self.asked)
        status = self.exit_status
        if status == EXIT_READY:
            return f"READY: {self.address}: {asked} answer; nothing found would refuse motion"
        level = "fails" if status == EXIT_FAILS else "refuses"
        why = "; ".join(f"{INTERFACE_NAMES[f.interface]} {f.name}" for f in self.findings if f.level == level)
        word = "NOT ANSWERING" if status == EXIT_FAILS else "MOTION REFUSED"
        return f"{word}: {self.address}: {why}"

    def as_json(self) -> dict[str, Any]:
        """One object a script can read: "address", "exit_status", "ready", "first_line", "asked",
        "interfaces" (each one's state), "facts" and "findings" (each with "interface", "name",
        "level", "found", "todo")."""
        return {"address": self.address, "exit_status": self.exit_status, "ready": self.exit_status == EXIT_READY,
                "first_line": self.first_line(), "asked": list(self.asked), "interfaces": dict(self.states),
                "facts": self.facts, "findings": [f.as_dict() for f in self.findings]}

    def text(self) -> str:
        """The report for a person: the first line, then each finding with what to do."""
        marks = {"ok": "ok  ", "note": "note", "refuses": "STOP", "fails": "FAIL"}
        lines = [self.first_line(), ""]
        for f in self.findings:
            lines.append(f"[{marks[f.level]}] {INTERFACE_NAMES[f.interface]}: {f.found}")
            if f.todo:
                lines.append(f"       -> {f.todo}")
        return "\n".join(lines)
