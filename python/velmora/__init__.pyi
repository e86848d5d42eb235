from collections.abc import Sequence
from typing import ClassVar, SupportsFloat, SupportsIndex, final, type_check_only

from typing_extensions import disjoint_base

from velmora import hmi as hmi
from velmora import hspo as hspo
from velmora import rmi as rmi
from velmora import stmo as stmo
from velmora.controller import ArmRefusedError as ArmRefusedError
from velmora.controller import Controller as Controller
from velmora.controller import ControllerError as ControllerError
from velmora.controller import NotArmedError as NotArmedError
from velmora.controller import ReconnectError as ReconnectError
from velmora.controller import RecoveryRefusedError as RecoveryRefusedError
from velmora.controller import Refusal as Refusal

@type_check_only
class _NbType(type):
    """The metaclass of every compiled class."""

class VelmoraError(Exception):
    """The base of every exception class of velmora's drivers.

    Each submodule has its own base below it (`rmi.RmiError`, `hmi.HmiError`,
    `stmo.StreamMotionError`, `hspo.HspoError`), so `except velmora.VelmoraError` catches the
    drivers' own errors. Errors of an argument (`TypeError`, `ValueError`, `OverflowError`), a
    driver another thread holds (`RuntimeError` "Already borrowed") and an HSPO receiver without
    a broker stay built-in classes.
    """

__version__: str

__all__ = ["hmi", "stmo", "hspo", "rmi", "ThreadConfig", "JointTemplate", "JointFormat", "JointType", "LogLevel",
           "set_log_level", "VelmoraError", "Controller", "ControllerError", "RecoveryRefusedError", "ArmRefusedError",
           "NotArmedError", "ReconnectError", "Refusal"]

@disjoint_base
class ThreadConfig(metaclass=_NbType):
    """How a driver's I/O thread is scheduled.

    Pass it to `connect(thread_config=...)` of a driver or to `hspo.initialize_broker`. The
    thread applies it as it starts; where the system refuses (SCHED_FIFO needs root,
    CAP_SYS_NICE or a high enough RLIMIT_RTPRIO), it logs ERROR "Failed to configure thread
    scheduling" and runs with normal scheduling.

    Args:
        priority: 1 to 99 runs the thread under SCHED_FIFO at that priority; 0 keeps normal
            scheduling.
        cpu_affinity: The one CPU (its number) the thread is pinned to; None leaves it free.

    Raises:
        TypeError: A value that is not an integer.
        OverflowError: A value outside a 32-bit priority or a CPU number below 0.
    """
    def __init__(self, priority: SupportsIndex = 0, cpu_affinity: SupportsIndex | None = None) -> None: ...

@disjoint_base
class JointTemplate(metaclass=_NbType):
    """The kind of each axis of a robot, so that joint values convert per axis.

    Rotary axes change unit between degrees and radians; linear axes (a track) keep the
    controller's unit. The class attributes are ready-made templates: `SIX`, `FIVE` and `FOUR`
    rotary axes, and `SIX_LINEAR_TRACK`, `FIVE_LINEAR_TRACK`, `FOUR_LINEAR_TRACK` with a
    linear seventh, sixth or fifth axis.

    Args:
        axis: One `JointType` per axis, J1 first, e.g. `[JointType.Rotary] * 6 + [JointType.Linear]`.

    Raises:
        TypeError: `axis` is not a sequence, or an item is not a `JointType`.
    """
    SIX: ClassVar[JointTemplate]
    SIX_LINEAR_TRACK: ClassVar[JointTemplate]
    FOUR: ClassVar[JointTemplate]
    FOUR_LINEAR_TRACK: ClassVar[JointTemplate]
    FIVE: ClassVar[JointTemplate]
    FIVE_LINEAR_TRACK: ClassVar[JointTemplate]
    def __init__(self, axis: Sequence[JointType]) -> None: ...

@final
class JointFormat(metaclass=_NbType):
    """How joint values are expressed: their unit and how J3 is counted.

    `FanucDeg` and `FanucRad` are degrees and radians with J3 as the controller counts it;
    `AbsDeg` and `AbsRad` use the absolute J3 (FANUC J3 + J2). Calls that take or give joint
    values name their format with a member; Stream Motion and RMI joint values are `FanucDeg`
    on the wire.
    """
    AbsRad: ClassVar[JointFormat]
    FanucRad: ClassVar[JointFormat]
    AbsDeg: ClassVar[JointFormat]
    FanucDeg: ClassVar[JointFormat]
    def __int__(self) -> int:
        """The member's number: AbsRad 0, FanucRad 1, AbsDeg 2, FanucDeg 3."""
    def convert_from(self, format: JointFormat, template: JointTemplate, joints: Sequence[SupportsFloat]) -> list[float]:
        """Converts joint values from another format into this one.

        Only the template's rotary axes change unit; values past the template's axes are kept as
        they are.

        Args:
            format: The format `joints` are in.
            template: The robot's axes, which decide how each value converts.
            joints: The values, J1 first: at least one per axis of `template`.

        Returns:
            The values in this format, as many as given.

        Raises:
            TypeError: `joints` is not a sequence of numbers.
            ValueError: Fewer values than the template has axes.
        """

@final
class JointType(metaclass=_NbType):
    """The kind of one axis: `Rotary` (degrees or radians) or `Linear` (the controller's unit)."""
    Linear: ClassVar[JointType]
    Rotary: ClassVar[JointType]
    def __int__(self) -> int:
        """The member's number: Linear 0, Rotary 1."""

@final
class LogLevel(metaclass=_NbType):
    """The verbosity of velmora's native log, for `set_log_level`.

    From `Off` to `Trace`: `Error`, `Warn`, `Info`, `Debug` and `Trace` each add the lines of
    that level. The log goes to standard error; the environment variable VELMORA_LOG sets
    the level at import.
    """
    Off: ClassVar[LogLevel]
    Error: ClassVar[LogLevel]
    Warn: ClassVar[LogLevel]
    Info: ClassVar[LogLevel]
    Debug: ClassVar[LogLevel]
    Trace: ClassVar[LogLevel]
    def __int__(self) -> int:
        """The member's number: Off 0, Error 1, Warn 2, Info 3, Debug 4, Trace 5."""
    def __eq__(self, other: object, /) -> bool:
        """True for the same member, and for its number (`LogLevel.Warn == 2`)."""
    def __ne__(self, other: object, /) -> bool:
        """The opposite of `==`."""
    def __hash__(self) -> int:
        """The hash of the member's number, which it equals."""

def set_log_level(level: LogLevel) -> LogLevel:
    """Makes the native log more verbose, up to `level`.

    The level only rises: a `level` below the one in force (set by VELMORA_LOG or an earlier
    call) changes nothing.

    Args:
        level: The level asked for.

    Returns:
        The level in force after the call.

    Raises:
        TypeError: `level` is not a `LogLevel`.
    """
