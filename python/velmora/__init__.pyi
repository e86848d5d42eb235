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
    """The base of every exception class of velmora's drivers."""

__version__: str

__all__ = ["hmi", "stmo", "hspo", "rmi", "ThreadConfig", "JointTemplate", "JointFormat", "JointType", "LogLevel",
           "set_log_level", "VelmoraError", "Controller", "ControllerError", "RecoveryRefusedError", "ArmRefusedError",
           "NotArmedError", "ReconnectError", "Refusal"]

@disjoint_base
class ThreadConfig(metaclass=_NbType):
    def __init__(self, priority: SupportsIndex = 0, cpu_affinity: SupportsIndex | None = None) -> None: ...

@disjoint_base
class JointTemplate(metaclass=_NbType):
    SIX: ClassVar[JointTemplate]
    SIX_LINEAR_TRACK: ClassVar[JointTemplate]
    FOUR: ClassVar[JointTemplate]
    FOUR_LINEAR_TRACK: ClassVar[JointTemplate]
    FIVE: ClassVar[JointTemplate]
    FIVE_LINEAR_TRACK: ClassVar[JointTemplate]
    def __init__(self, axis: Sequence[JointType]) -> None: ...

@final
class JointFormat(metaclass=_NbType):
    AbsRad: ClassVar[JointFormat]
    FanucRad: ClassVar[JointFormat]
    AbsDeg: ClassVar[JointFormat]
    FanucDeg: ClassVar[JointFormat]
    def __int__(self) -> int: ...
    def convert_from(self, format: JointFormat, template: JointTemplate, joints: Sequence[SupportsFloat]) -> list[float]: ...

@final
class JointType(metaclass=_NbType):
    Linear: ClassVar[JointType]
    Rotary: ClassVar[JointType]
    def __int__(self) -> int: ...

@final
class LogLevel(metaclass=_NbType):
    Off: ClassVar[LogLevel]
    Error: ClassVar[LogLevel]
    Warn: ClassVar[LogLevel]
    Info: ClassVar[LogLevel]
    Debug: ClassVar[LogLevel]
    Trace: ClassVar[LogLevel]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

def set_log_level(level: LogLevel) -> LogLevel: ...
