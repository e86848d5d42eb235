import builtins
import types
from collections.abc import Sequence
from ipaddress import IPv4Address, IPv6Address
from typing import Any, ClassVar, Generic, Literal, Protocol, SupportsFloat, SupportsIndex, final, overload, type_check_only

from typing_extensions import TypeVar, disjoint_base

from velmora import ThreadConfig
from velmora import VelmoraError, _NbType

__all__ = ['HmiDriver', '_DataPortVariants', 'DataPort', 'HmiHandle', 'AsgInterface', 'AsgValue', 'PositionData', 'CartesianData', 'JointData', 'FrameData', 'FlipState', 'FrontBack', 'LeftRight', 'UpDown', 'AlarmData', 'AlarmSeverity', 'AlarmSource', 'TimeData', 'ProgramStatus', 'ProgramStatusKind', 'ProgramState', 'BoolIoSignal', 'IntIoSignal', 'DigitalInput', 'DigitalOutput', 'RobotInput', 'RobotOutput', 'UopInput', 'UopOutput', 'SopInput', 'SopOutput', 'WeldInput', 'WeldOutput', 'WireStickInput', 'WireStickOutput', 'GroupInput', 'GroupOutput', 'AnalogInput', 'AnalogOutput', 'Register', 'Command', 'HmiError', 'CommandError', 'NetworkError', 'ProtocolError', 'InvalidOperationError', 'OperationTimeoutError']

_T = TypeVar("_T")
_V = TypeVar("_V", default=_T)
_T_co = TypeVar("_T_co", covariant=True)


@type_check_only
class _FloatClass(Protocol):
    """The class float itself: unlike type[float], not int or bool, which the ASG registrations refuse."""

    def fromhex(self, string: str, /) -> float: ...

# What a data port allows: "input" ports are read, "output" ports read and written, the "command"
# port written. DataPort[T] alone (the kind left open) stands for any port of T.
_Kind = Literal["input", "output", "command"]
_K_co = TypeVar("_K_co", bound=_Kind, covariant=True, default=Any)
_Readable = Literal["input", "output"]
_Writable = Literal["output", "command"]
# A count written as a number from 2 to 256: the read gives a list. A count the checker knows only
# as an int gives the value or the list (a list for every count but 1).
_Several = Literal[
    2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
    28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75,
    76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99,
    100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118,
    119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137,
    138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156,
    157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,
    176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194,
    195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213,
    214, 215, 216, 217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232,
    233, 234, 235, 236, 237, 238, 239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251,
    252, 253, 254, 255, 256
]

@final
class HmiDriver(metaclass=_NbType):
    """An SNPX HMI driver: a controller's I/O, registers and variables, over TCP port 60008.

    Data ports (`read`, `write`) reach I/O points and %R registers; ASG registrations map a
    controller variable onto a run of %R registers and read and write it as a typed value.
    Requests return a handle at once. Nothing goes over the network until `connect()`.

    Args:
        addr: The controller's IP address (IPv4 or IPv6), as text or an `ipaddress` object.
        first_asg_register: The first %R register this driver's ASG registrations take, 1 to
            65535; they take consecutive runs from there upward. Give each program that shares
            the controller a range of its own.
        first_asg_entry: 1 to 80. Above 1, entries 1 to `first_asg_entry - 1` of the controller's
            assignment table belong to other programs: this driver makes at most
            `81 - first_asg_entry` assignments per connection. It does not choose the entry the
            controller fills.

    Raises:
        ValueError: An address that is not an IP address, or a register or entry out of range.
        TypeError: A register or entry that is not an integer.
    """
    def __init__(self, addr: str | IPv4Address | IPv6Address, *, first_asg_register: SupportsIndex = 1,
                 first_asg_entry: SupportsIndex = 1) -> None: ...
    def connect(self, timeout_secs: SupportsFloat = 1.0, thread_config: ThreadConfig | None = None,
                heartbeat_secs: SupportsFloat | None = None, *, clear_assignments: bool = True) -> None:
        """Connects: the handshake, then the ASG assignments the program still holds.

        Clears every ASG assignment on the controller ("CLRASG", for every program that shares it),
        then assigns again, at the same registers, every variable an `AsgInterface` of the program
        still holds. Releases the interpreter lock while it waits.

        Args:
            timeout_secs: Seconds for the whole handshake and the assignments.
            thread_config: Scheduling of the driver's I/O thread; None: normal scheduling.
            heartbeat_secs: None sends nothing of the driver's own (TCP keepalive ends a dead link
                within about 5 s). A number of seconds reads one register whenever nothing has come
                for that long, and ends the connection once nothing has come for twice as long
                while a request waits: for a link through a gateway or proxy.
            clear_assignments: False sends no "CLRASG": the assignments of other programs that share
                the controller stay (one program clears the table, the others connect with False).

        Raises:
            hmi.NetworkError: The controller cannot be reached (`NetworkError.ConnectionRefusedError`,
                ...), or `NetworkError.TimeoutError` "Timeout" when the handshake or an assignment
                is not answered within `timeout_secs`.
            hmi.HmiError: The handshake failed ("HMI: Other Error: ..."), or `timeout_secs` is not
                positive.
            ValueError: `heartbeat_secs` not a positive number of seconds.
            RuntimeError: Another thread's call holds the driver ("Already borrowed").
        """
    def disconnect(self) -> None:
        """Closes the connection; requests still waiting raise `hmi.NetworkError`.

        After a lost connection it raises nothing and the driver is ready for `connect()`.

        Raises:
            hmi.NetworkError: Not connected ("HMI: Not connected"), e.g. a second `disconnect()`.
        """
    def is_connected(self) -> bool:
        """True while connected; takes nothing of the driver, so any thread may ask."""
    def has_connection_errored(self) -> bool:
        """True once the connection ended by a failure (a dead link, a reset, a decode error, given up)."""
    def clear_alarms(self) -> HmiHandle[None]:
        """Clears the controller's alarms: sends the command "CLRALM" on the `Command` port.

        Returns:
            A handle that resolves to None once the controller acknowledged it.

        Raises:
            hmi.NetworkError: Not connected.
        """
    @overload
    def read(self, port: DataPort[_T, _Readable], index: SupportsIndex, count: Literal[1] = 1) -> HmiHandle[_T]:
        """Reads `count` points of a data port, from `index` on.

        Returns a handle at once; its `wait_timeout(seconds)` gives the value. Input ports but
        `SopInput` count from 0, output ports, `SopInput` and `Register` from 1.

        Args:
            port: An input or output port (`hmi.DigitalInput`, `hmi.Register`, ...).
            index: The first point, 0 to 65535.
            count: Points to read; 1 gives one value, more a list.

        Returns:
            A handle whose value is a `bool` (bit ports) or `int` (word ports, signed 16-bit), or
            a list of `count` of them.

        Raises:
            hmi.NetworkError: Not connected.
            PermissionError: The `Command` port ("Port is not readable").
            ValueError: `count` 0, or points past the last address ("address out of range: ...").
            TypeError: `port` is not a data port.
        """
    @overload
    def read(self, port: DataPort[_T, _Readable], index: SupportsIndex, count: _Several) -> HmiHandle[list[_T]]: ...
    @overload
    def read(self, port: DataPort[_T, _Readable], index: SupportsIndex, count: SupportsIndex) -> HmiHandle[_T | list[_T]]: ...
    @overload
    def write(self, port: DataPort[bool, _Writable], index: SupportsIndex, value: bool | Sequence[bool]) -> HmiHandle[None]:
        """Writes one value, or a sequence of values from `index` on, to an output port or `Command`.

        Args:
            port: An output port, `hmi.Register` or `hmi.Command`.
            index: The first point, 1 or more for output ports.
            value: A `bool` for bit ports, an `int` from -32768 to 32767 for word ports, a text
                command for `Command` (without CR, LF or NUL); or a sequence of them.

        Returns:
            A handle that resolves to None once the controller acknowledged the write.

        Raises:
            hmi.NetworkError: Not connected.
            PermissionError: An input port ("Port is not writable").
            TypeError: A value of the wrong type ("Expected type bool").
            OverflowError: A word outside -32768 to 32767.
            ValueError: Points past the last address, or a command text with CR, LF or NUL.
        """
    @overload
    def write(self, port: DataPort[int, _Writable], index: SupportsIndex, value: int | Sequence[int]) -> HmiHandle[None]: ...
    @overload
    def write(self, port: DataPort[str, _Writable], index: SupportsIndex, value: str) -> HmiHandle[None]: ...
    @overload
    def write_unsafe(self, port: DataPort[bool], index: SupportsIndex, value: bool | Sequence[bool]) -> HmiHandle[None]:
        """Writes as `write` does, to any port, input ports included.

        Raises:
            hmi.NetworkError: Not connected.
            TypeError: A value of the wrong type.
            OverflowError: A word outside -32768 to 32767.
            ValueError: Points past the last address.
        """
    @overload
    def write_unsafe(self, port: DataPort[int], index: SupportsIndex, value: int | Sequence[int]) -> HmiHandle[None]: ...
    @overload
    def write_unsafe(self, port: DataPort[str], index: SupportsIndex, value: str) -> HmiHandle[None]: ...
    @overload
    def register_asg(
        self, variable: _FloatClass, /, *, index: SupportsIndex, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[float]:
        """Registers one controller variable as an ASG variable and returns its interface.

        The first argument picks the kind: `float` a numeric register R[i] (`index=`), `str` a
        string register SR[i] (`index=`), `PositionData` with `False` a position register PR[i]
        (`index=`, `group=`) or with `True` the current position POS[f] (`frame=`, `group=`),
        `AlarmData` an alarm (`source=`, `line=`), `ProgramStatus` a program task (`task=`,
        `kind=`), a `BoolIoSignal` or `IntIoSignal` member an I/O signal (`index=`,
        `simulation=`). Registrations take %R registers from %R1 upward in the order they are
        made, from the driver's `first_asg_register` (%R1 by default); the same name again returns an
        interface on the same registers without traffic.
        A keyword the kind does not take is ignored.

        Args:
            variable: The kind of variable (see above).
            current: For `PositionData` only: False a position register, True the current position.
            index: The controller's number of the register or signal (R[1] is `index=1`).
            frame: The user frame of the current position, -128 to 127.
            group: The motion group; None: the default group.
            source: The alarm list (`AlarmSource`).
            line: The alarm's line in that list, from 1.
            task: The program task number.
            kind: Which program of the task (`ProgramStatusKind`).
            simulation: True registers the simulated signal, which makes an input writable.
            range: (start, length): only `length` registers of the variable from `start`; not for
                I/O signals.
            timeout_secs: Seconds to wait for the controller's acknowledgement; pass about 1.0 (the
                default 16 ms is short for a busy network).

        Returns:
            The interface, whose `read(driver)` and `write(driver, value)` reach the variable.

        Raises:
            hmi.NetworkError: Not connected ("HMI: Not connected").
            hmi.CommandError: The controller refused the assignment (its assignment table full, say).
            hmi.OperationTimeoutError: No acknowledgement within `timeout_secs` ("Timeout"); the
                assignment may still take effect on the controller.
            ValueError: The name is registered already with another value type or count, or it does
                not fit in the driver's registers or its share of the assignment table
                (`first_asg_entry`).
            KeyError: A required keyword left out ("Missing required keyword argument 'index'").
            TypeError: A first argument that is no kind of variable.
            RuntimeError: Another thread's call holds the driver ("Already borrowed").
        """
    @overload
    def register_asg(
        self, variable: type[str], /, *, index: SupportsIndex, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[str]: ...
    @overload
    def register_asg(
        self, variable: type[PositionData], current: Literal[False], /, *, index: SupportsIndex, group: SupportsIndex | None = None, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[PositionData]: ...
    @overload
    def register_asg(
        self, variable: type[PositionData], current: Literal[True], /, *, frame: SupportsIndex, group: SupportsIndex | None = None, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[PositionData]: ...
    @overload
    def register_asg(
        self, variable: type[AlarmData], /, *, source: AlarmSource, line: SupportsIndex, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[AlarmData]: ...
    @overload
    def register_asg(
        self, variable: type[ProgramStatus], /, *, task: SupportsIndex, kind: ProgramStatusKind, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[ProgramStatus]: ...
    @overload
    def register_asg(
        self, variable: BoolIoSignal, /, *, index: SupportsIndex, simulation: bool, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[bool]: ...
    @overload
    def register_asg(
        self, variable: IntIoSignal, /, *, index: SupportsIndex, simulation: bool, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[int]: ...
    @overload
    def register_asg_array(
        self, variable: _FloatClass, count: SupportsIndex, /, *, index: SupportsIndex, range: tuple[SupportsIndex, SupportsIndex] | None = None,
        timeout_secs: SupportsFloat = 0.016,
    ) -> AsgInterface[float, list[float]]:
        """Registers `count` consecutive variables of one kind as one ASG array.

        Takes the kinds and keywords of `register_asg` (a position register only, not the current
        position); element k starts k times the size of one value after the first register.

        Args:
            variable: The kind of variable, as for `register_asg`.
            count: Elements, 2 to 100.
            index: The controller's number of the first register or signal.
            group: The motion group; None: the default group.
            source: The alarm list (`AlarmSource`).
            line: The first alarm line.
            task: The program task number.
            kind: Which program of the task (`ProgramStatusKind`).
            simulation: True registers the simulated signals.
            range: (start, length): only part of the variable; not for I/O signals.
            timeout_secs: Seconds to wait for the acknowledgement.

        Returns:
            The interface; its `read(driver)` gives a list of `count` values, its
            `write(driver, value)` writes the first element.

        It raises what `register_asg` raises.
        """
    @overload
    def register_asg_array(
        self, variable: type[str], count: SupportsIndex, /, *, index: SupportsIndex, range: tuple[SupportsIndex, SupportsIndex] | None = None,
        timeout_secs: SupportsFloat = 0.016,
    ) -> AsgInterface[str, list[str]]: ...
    @overload
    def register_asg_array(
        self, variable: type[PositionData], count: SupportsIndex, /, *, index: SupportsIndex, group: SupportsIndex | None = None, range: tuple[SupportsIndex, SupportsIndex] | None = None,
        timeout_secs: SupportsFloat = 0.016,
    ) -> AsgInterface[PositionData, list[PositionData]]: ...
    @overload
    def register_asg_array(
        self, variable: type[AlarmData], count: SupportsIndex, /, *, source: AlarmSource, line: SupportsIndex, range: tuple[SupportsIndex, SupportsIndex] | None = None,
        timeout_secs: SupportsFloat = 0.016,
    ) -> AsgInterface[AlarmData, list[AlarmData]]: ...
    @overload
    def register_asg_array(
        self, variable: type[ProgramStatus], count: SupportsIndex, /, *, task: SupportsIndex, kind: ProgramStatusKind, range: tuple[SupportsIndex, SupportsIndex] | None = None,
        timeout_secs: SupportsFloat = 0.016,
    ) -> AsgInterface[ProgramStatus, list[ProgramStatus]]: ...
    @overload
    def register_asg_array(
        self, variable: BoolIoSignal, count: SupportsIndex, /, *, index: SupportsIndex, simulation: bool, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[bool, list[bool]]: ...
    @overload
    def register_asg_array(
        self, variable: IntIoSignal, count: SupportsIndex, /, *, index: SupportsIndex, simulation: bool, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[int, list[int]]: ...
    @overload
    def register_sysvar_asg(
        self, variable: type[bool], /, *, name: str, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[bool]:
        """Registers a system variable ("$NAME") as an ASG variable.

        Args:
            variable: Its Python type: `int` (signed 32-bit), `float` (single precision), `bool`,
                `str` or `PositionData`.
            name: The variable's name as the controller knows it (printable ASCII, no spaces, no
                "@"), e.g. "$OPMODE".
            range: (start, length): only `length` registers of the variable from `start`.
            timeout_secs: Seconds to wait for the acknowledgement.

        Returns:
            The interface; a name that is a field input such as "DI[1]" is read-only.

        It raises what `register_asg` raises.
        """
    @overload
    def register_sysvar_asg(
        self, variable: type[int], /, *, name: str, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[int]: ...
    @overload
    def register_sysvar_asg(
        self, variable: type[float], /, *, name: str, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[float]: ...
    @overload
    def register_sysvar_asg(
        self, variable: type[str], /, *, name: str, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[str]: ...
    @overload
    def register_sysvar_asg(
        self, variable: type[PositionData], /, *, name: str, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[PositionData]: ...
    @overload
    def register_sysvar_asg_array(
        self, variable: type[bool], count: SupportsIndex, /, *, name: str, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[bool, list[bool]]:
        """Registers `count` consecutive values of a system variable as one ASG array.

        Args:
            variable: The element type: `int`, `float`, `bool`, `str` or `PositionData`.
            count: Elements, 2 to 100.
            name: The variable's name.
            range: (start, length): only part of the variable.
            timeout_secs: Seconds to wait for the acknowledgement.

        Returns:
            The interface; its `read(driver)` gives a list of `count` values.

        It raises what `register_asg` raises.
        """
    @overload
    def register_sysvar_asg_array(
        self, variable: type[int], count: SupportsIndex, /, *, name: str, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[int, list[int]]: ...
    @overload
    def register_sysvar_asg_array(
        self, variable: type[float], count: SupportsIndex, /, *, name: str, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[float, list[float]]: ...
    @overload
    def register_sysvar_asg_array(
        self, variable: type[str], count: SupportsIndex, /, *, name: str, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[str, list[str]]: ...
    @overload
    def register_sysvar_asg_array(
        self, variable: type[PositionData], count: SupportsIndex, /, *, name: str, range: tuple[SupportsIndex, SupportsIndex] | None = None, timeout_secs: SupportsFloat = 0.016
    ) -> AsgInterface[PositionData, list[PositionData]]: ...

@final
class _DataPortVariants(metaclass=_NbType):
    """The numbers behind the 18 data ports; a program uses the `DataPort` constants instead."""
    DigitalInput: ClassVar[_DataPortVariants]
    DigitalOutput: ClassVar[_DataPortVariants]
    RobotInput: ClassVar[_DataPortVariants]
    RobotOutput: ClassVar[_DataPortVariants]
    UopInput: ClassVar[_DataPortVariants]
    UopOutput: ClassVar[_DataPortVariants]
    SopInput: ClassVar[_DataPortVariants]
    SopOutput: ClassVar[_DataPortVariants]
    WeldInput: ClassVar[_DataPortVariants]
    WeldOutput: ClassVar[_DataPortVariants]
    WireStickInput: ClassVar[_DataPortVariants]
    WireStickOutput: ClassVar[_DataPortVariants]
    GroupInput: ClassVar[_DataPortVariants]
    GroupOutput: ClassVar[_DataPortVariants]
    AnalogInput: ClassVar[_DataPortVariants]
    AnalogOutput: ClassVar[_DataPortVariants]
    Register: ClassVar[_DataPortVariants]
    Command: ClassVar[_DataPortVariants]
    def __int__(self) -> int:
        """The port's number."""

@final
class DataPort(Generic[_T, _K_co], metaclass=_NbType):
    """One of the 18 data ports of `velmora.hmi` (`DigitalInput` ... `Command`), for `read` and `write`.

    `DataPort[T]` in annotations stands for any port of value type T; the constants' second
    parameter tells whether the port is read ("input"), read and written ("output"), or only
    written ("command").
    """
    def __class_getitem__(cls, key: object) -> types.GenericAlias:
        """`DataPort[bool]`, for annotations."""

@final
class HmiHandle(Generic[_T_co], metaclass=_NbType):
    """The reply to come of one SNPX HMI request.

    A request whose reply has not come 10 s after it was sent is retired: its wait raises
    `hmi.OperationTimeoutError` then, however long it was asked to wait, and so does a request
    the controller passed over (a later request's reply came first). "Timeout" for a request
    that was sent leaves its outcome unknown: a write may still take effect, so do not repeat a
    command believing it failed.
    """
    def get(self) -> _T_co:
        """The value, without waiting.

        Raises:
            hmi.InvalidOperationError: The reply has not come yet ("HMI: Response has not been
                fulfilled yet").
            hmi.CommandError: The controller refused the request.
            hmi.NetworkError: The connection ended before the reply.
        """
    def wait(self) -> _T_co:
        """Waits up to 100000 s for the reply and returns its value (None for a write).

        Releases the interpreter lock while it waits; Ctrl-C raises `KeyboardInterrupt`.

        Raises:
            hmi.OperationTimeoutError: The request was retired or passed over ("Timeout").
            hmi.CommandError: The controller refused the request.
            hmi.NetworkError: The connection ended before the reply.
        """
    def wait_timeout(self, timeout_secs: SupportsFloat) -> _T_co:
        """Waits up to `timeout_secs` seconds for the reply and returns its value.

        A request whose reply has not come 10 s after it was sent is retired: its wait raises
        `hmi.OperationTimeoutError` then, however long it was asked to wait, and so does a request
        the controller passed over (a later request's reply came first). "Timeout" for a request
        that was sent leaves its outcome unknown: a write may still take effect, so do not repeat a
        command believing it failed.

        Args:
            timeout_secs: Seconds to wait.

        Raises:
            hmi.OperationTimeoutError: No reply in time ("Timeout").
            hmi.CommandError: The controller refused the request.
            hmi.NetworkError: The connection ended before the reply.
            ValueError: A negative or non-finite `timeout_secs`.
        """
    def is_set(self) -> bool:
        """True once the reply (or the request's error) is there."""
    def timestamp(self) -> float | None:
        """When the reply (or error) was stored, in seconds since the Unix epoch; None before."""
    def __class_getitem__(cls, key: object) -> types.GenericAlias:
        """`HmiHandle[int]`, for annotations."""

@final
class AsgInterface(Generic[_T, _V], metaclass=_NbType):
    """A registered ASG variable: reads and writes it through the driver that registered it.

    Its registers stay assigned while the program holds an interface on them: a later
    `connect()` assigns them again.
    """

    def read(self, driver: HmiDriver) -> HmiHandle[_V]:
        """Reads the variable.

        Args:
            driver: The driver that registered it.

        Returns:
            A handle whose value is the variable's value, or a list for an array.

        Raises:
            RuntimeError: Another driver, or a connection the variable is not registered on ("ASG
                variable is not registered on this driver's connection").
            hmi.CommandError: The controller refused the assignment when `connect()` made it again.
            hmi.NetworkError: Not connected.
        """
    def write(self, driver: HmiDriver, value: _T) -> HmiHandle[None]:
        """Writes a value (for an array: the first element).

        Args:
            driver: The driver that registered it.
            value: A value of the variable's type.

        Returns:
            A handle that resolves to None once the controller acknowledged the write.

        Raises:
            PermissionError: A read-only variable ("This ASG variable is read-only"), or an input
                signal ("Port is not writable").
            RuntimeError: Another driver, or a connection the variable is not registered on.
            TypeError: A value of the wrong type.
            ValueError: A value larger than the variable's registers.
            hmi.NetworkError: Not connected.
        """
    def __class_getitem__(cls, key: object) -> types.GenericAlias:
        """`AsgInterface[float]`, for annotations."""

@disjoint_base
class AsgValue(metaclass=_NbType):
    """One value an ASG variable can hold, as a variant class per value type.

    `AsgValue.Real(1.5)`, `AsgValue.Position(p)`, ...; `_0` (or `[0]`) is the value held.
    """
    @final
    class Integer(AsgValue, metaclass=_NbType):
        """An ASG value holding a 32-bit integer."""
        __match_args__ = ("_0",)
        def __init__(self, _0: int) -> None: ...
        @property
        def _0(self) -> int:
            """The value held."""
        def __getitem__(self, idx: int) -> int:
            """`v[0]` is the value held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one value."""
    @final
    class Short(AsgValue, metaclass=_NbType):
        """An ASG value holding a 16-bit integer."""
        __match_args__ = ("_0",)
        def __init__(self, _0: int) -> None: ...
        @property
        def _0(self) -> int:
            """The value held."""
        def __getitem__(self, idx: int) -> int:
            """`v[0]` is the value held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one value."""
    @final
    class Byte(AsgValue, metaclass=_NbType):
        """An ASG value holding an 8-bit integer."""
        __match_args__ = ("_0",)
        def __init__(self, _0: int) -> None: ...
        @property
        def _0(self) -> int:
            """The value held."""
        def __getitem__(self, idx: int) -> int:
            """`v[0]` is the value held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one value."""
    @final
    class Real(AsgValue, metaclass=_NbType):
        """An ASG value holding a single-precision float."""
        __match_args__ = ("_0",)
        def __init__(self, _0: SupportsFloat) -> None: ...
        @property
        def _0(self) -> object:
            """The value held."""
        def __getitem__(self, idx: int) -> float:
            """`v[0]` is the value held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one value."""
    @final
    class Bool(AsgValue, metaclass=_NbType):
        """An ASG value holding a Boolean."""
        __match_args__ = ("_0",)
        def __init__(self, _0: bool) -> None: ...
        @property
        def _0(self) -> bool:
            """The value held."""
        def __getitem__(self, idx: int) -> bool:
            """`v[0]` is the value held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one value."""
    @final
    class String(AsgValue, metaclass=_NbType):
        """An ASG value holding a text."""
        __match_args__ = ("_0",)
        def __init__(self, _0: str) -> None: ...
        @property
        def _0(self) -> str:
            """The value held."""
        def __getitem__(self, idx: int) -> str:
            """`v[0]` is the value held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one value."""
    @final
    class Position(AsgValue, metaclass=_NbType):
        """An ASG value holding a position (a copy)."""
        __match_args__ = ("_0",)
        def __init__(self, _0: PositionData) -> None: ...
        @property
        def _0(self) -> PositionData:
            """The value held: a new copy at each read."""
        def __getitem__(self, idx: int) -> PositionData:
            """`v[0]` is the value held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one value."""
    @final
    class Alarm(AsgValue, metaclass=_NbType):
        """An ASG value holding an alarm."""
        __match_args__ = ("_0",)
        def __init__(self, _0: AlarmData) -> None: ...
        @property
        def _0(self) -> AlarmData:
            """The value held."""
        def __getitem__(self, idx: int) -> AlarmData:
            """`v[0]` is the value held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one value."""
    @final
    class Program(AsgValue, metaclass=_NbType):
        """An ASG value holding a program status."""
        __match_args__ = ("_0",)
        def __init__(self, _0: ProgramStatus) -> None: ...
        @property
        def _0(self) -> ProgramStatus:
            """The value held."""
        def __getitem__(self, idx: int) -> ProgramStatus:
            """`v[0]` is the value held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one value."""

@final
class PositionData(metaclass=_NbType):
    """A position as an ASG variable holds it: cartesian, joint and frame parts.

    Comes from a read; it has no constructor. Each part is a view of this position:
    `p.cartesian.z += 10.0` changes `p`. Assigning a part copies it in. Change a position
    register by reading it, changing a part and writing it back.
    """
    @property
    def cartesian(self) -> CartesianData:
        """The cartesian part: a view of it, assignable (copied in)."""
    @cartesian.setter
    def cartesian(self, value: CartesianData) -> None: ...
    @property
    def joint(self) -> JointData:
        """The joint part: a view of it, assignable (copied in)."""
    @joint.setter
    def joint(self, value: JointData) -> None: ...
    @property
    def frame(self) -> FrameData:
        """The user frame and tool part: a view of it, assignable (copied in)."""
    @frame.setter
    def frame(self, value: FrameData) -> None: ...

@final
class CartesianData(metaclass=_NbType):
    """The cartesian part of a position: x to e3 and the arm configuration.

    Values are in the controller's units, single precision.
    """
    @property
    def x(self) -> float:
        """X, in the controller's unit (millimetres), single precision."""
    @x.setter
    def x(self, value: SupportsFloat) -> None: ...
    @property
    def y(self) -> float:
        """Y, in the controller's unit (millimetres), single precision."""
    @y.setter
    def y(self, value: SupportsFloat) -> None: ...
    @property
    def z(self) -> float:
        """Z, in the controller's unit (millimetres), single precision."""
    @z.setter
    def z(self, value: SupportsFloat) -> None: ...
    @property
    def w(self) -> float:
        """W, in the controller's unit (degrees), single precision."""
    @w.setter
    def w(self, value: SupportsFloat) -> None: ...
    @property
    def p(self) -> float:
        """P, in the controller's unit (degrees), single precision."""
    @p.setter
    def p(self, value: SupportsFloat) -> None: ...
    @property
    def r(self) -> float:
        """R, in the controller's unit (degrees), single precision."""
    @r.setter
    def r(self, value: SupportsFloat) -> None: ...
    @property
    def e1(self) -> float:
        """The first extended axis, single precision."""
    @e1.setter
    def e1(self, value: SupportsFloat) -> None: ...
    @property
    def e2(self) -> float:
        """The second extended axis, single precision."""
    @e2.setter
    def e2(self, value: SupportsFloat) -> None: ...
    @property
    def e3(self) -> float:
        """The third extended axis, single precision."""
    @e3.setter
    def e3(self, value: SupportsFloat) -> None: ...
    @property
    def flip(self) -> FlipState:
        """The configuration's flip state."""
    @flip.setter
    def flip(self, value: FlipState) -> None: ...
    @property
    def lr(self) -> LeftRight:
        """The configuration's left or right."""
    @lr.setter
    def lr(self, value: LeftRight) -> None: ...
    @property
    def ud(self) -> UpDown:
        """The configuration's up or down."""
    @ud.setter
    def ud(self, value: UpDown) -> None: ...
    @property
    def fb(self) -> FrontBack:
        """The configuration's front or back."""
    @fb.setter
    def fb(self, value: FrontBack) -> None: ...
    @property
    def turn4(self) -> int:
        """The turn number of J4 (-32768 to 32767)."""
    @turn4.setter
    def turn4(self, value: SupportsIndex) -> None: ...
    @property
    def turn5(self) -> int:
        """The turn number of J5 (-32768 to 32767)."""
    @turn5.setter
    def turn5(self, value: SupportsIndex) -> None: ...
    @property
    def turn6(self) -> int:
        """The turn number of J6 (-32768 to 32767)."""
    @turn6.setter
    def turn6(self, value: SupportsIndex) -> None: ...
    @property
    def is_valid(self) -> bool:
        """Whether the controller marks the cartesian part as valid."""
    @is_valid.setter
    def is_valid(self, value: bool) -> None: ...

@final
class JointData(metaclass=_NbType):
    """The joint part of a position: j1 to j9 in the controller's units (degrees), single precision."""
    @property
    def j1(self) -> float:
        """J1, in the controller's unit (degrees), single precision."""
    @j1.setter
    def j1(self, value: SupportsFloat) -> None: ...
    @property
    def j2(self) -> float:
        """J2, in the controller's unit (degrees), single precision."""
    @j2.setter
    def j2(self, value: SupportsFloat) -> None: ...
    @property
    def j3(self) -> float:
        """J3, in the controller's unit (degrees), single precision."""
    @j3.setter
    def j3(self, value: SupportsFloat) -> None: ...
    @property
    def j4(self) -> float:
        """J4, in the controller's unit (degrees), single precision."""
    @j4.setter
    def j4(self, value: SupportsFloat) -> None: ...
    @property
    def j5(self) -> float:
        """J5, in the controller's unit (degrees), single precision."""
    @j5.setter
    def j5(self, value: SupportsFloat) -> None: ...
    @property
    def j6(self) -> float:
        """J6, in the controller's unit (degrees), single precision."""
    @j6.setter
    def j6(self, value: SupportsFloat) -> None: ...
    @property
    def j7(self) -> float:
        """J7, in the controller's unit (degrees), single precision."""
    @j7.setter
    def j7(self, value: SupportsFloat) -> None: ...
    @property
    def j8(self) -> float:
        """J8, in the controller's unit (degrees), single precision."""
    @j8.setter
    def j8(self, value: SupportsFloat) -> None: ...
    @property
    def j9(self) -> float:
        """J9, in the controller's unit (degrees), single precision."""
    @j9.setter
    def j9(self, value: SupportsFloat) -> None: ...
    @property
    def is_valid(self) -> bool:
        """Whether the controller marks the joint part as valid."""
    @is_valid.setter
    def is_valid(self, value: bool) -> None: ...

@final
class FrameData(metaclass=_NbType):
    """The frame part of a position: user frame and user tool numbers."""
    @property
    def uf(self) -> int:
        """The user frame number (-32768 to 32767)."""
    @uf.setter
    def uf(self, value: SupportsIndex) -> None: ...
    @property
    def ut(self) -> int:
        """The user tool number (-32768 to 32767)."""
    @ut.setter
    def ut(self, value: SupportsIndex) -> None: ...
    @property
    def reserved(self) -> list[int]:
        """Three reserved words (0 to 65535), carried through unchanged."""
    @reserved.setter
    def reserved(self, value: Sequence[SupportsIndex]) -> None: ...

@final
class AlarmData(metaclass=_NbType):
    """One alarm as an alarm ASG variable reads it (read-only)."""
    @property
    def id(self) -> int:
        """The alarm's identifier, as the controller reports it."""
    @property
    def number(self) -> int:
        """The alarm's number within its facility."""
    @property
    def cause_id(self) -> int:
        """The identifier of the alarm's cause, as the controller reports it."""
    @property
    def cause_cnt(self) -> int:
        """The cause's count field, as the controller reports it."""
    @property
    def severity(self) -> AlarmSeverity:
        """The alarm's severity."""
    @property
    def time(self) -> TimeData:
        """When the alarm occurred (a read-only view)."""
    @property
    def msg(self) -> str:
        """The alarm's message (up to 80 bytes)."""
    @property
    def cause_msg(self) -> str:
        """The cause's message (up to 80 bytes)."""
    @property
    def severity_msg(self) -> str:
        """The severity as text (up to 18 bytes)."""

@final
class TimeData(metaclass=_NbType):
    """A date and time of the controller's clock, as an alarm carries it."""
    @property
    def year(self) -> int:
        """The year."""
    @property
    def month(self) -> int:
        """The month, 1 to 12."""
    @property
    def day(self) -> int:
        """The day of the month."""
    @property
    def hour(self) -> int:
        """The hour."""
    @property
    def minute(self) -> int:
        """The minute."""
    @property
    def second(self) -> int:
        """The second."""

@final
class ProgramStatus(metaclass=_NbType):
    """The state of one program task, as a program status ASG variable reads it (read-only)."""
    @property
    def name(self) -> str:
        """The program's name."""
    @property
    def line_number(self) -> int:
        """The line it is at."""
    @property
    def state(self) -> ProgramState:
        """Aborted, paused or running."""
    @property
    def parent_name(self) -> str:
        """The name of the program that called it."""

@final
class FlipState(metaclass=_NbType):
    """A configuration's flip: `Unflipped` (0) or `Flipped` (1)."""
    Unflipped: ClassVar[FlipState]
    Flipped: ClassVar[FlipState]
    def __int__(self) -> int:
        """The member's number, as the controller codes it."""

@final
class FrontBack(metaclass=_NbType):
    """A configuration's front or back: `Back` (0) or `Front` (1)."""
    Back: ClassVar[FrontBack]
    Front: ClassVar[FrontBack]
    def __int__(self) -> int:
        """The member's number, as the controller codes it."""

@final
class LeftRight(metaclass=_NbType):
    """A configuration's left or right: `Right` (0) or `Left` (1)."""
    Right: ClassVar[LeftRight]
    Left: ClassVar[LeftRight]
    def __int__(self) -> int:
        """The member's number, as the controller codes it."""

@final
class UpDown(metaclass=_NbType):
    """A configuration's up or down: `Down` (0) or `Up` (1)."""
    Down: ClassVar[UpDown]
    Up: ClassVar[UpDown]
    def __int__(self) -> int:
        """The member's number, as the controller codes it."""

@final
class AlarmSeverity(metaclass=_NbType):
    """An alarm's severity, its number the controller's code.

    `Warning` 0, `PauseLocal` 2, `StopLocal` 6, `AbortLocal` 11, `PauseGlobal` 34,
    `StopGlobal` 38, `AbortGlobal` 43, `ServoAlarm` 54, `ServoAlarm2` 58, `SystemAlarm` 123,
    `None` 128 (reached as `getattr(AlarmSeverity, "None")`).
    """
    Warning: ClassVar[AlarmSeverity]
    PauseLocal: ClassVar[AlarmSeverity]
    PauseGlobal: ClassVar[AlarmSeverity]
    StopLocal: ClassVar[AlarmSeverity]
    StopGlobal: ClassVar[AlarmSeverity]
    ServoAlarm: ClassVar[AlarmSeverity]
    AbortLocal: ClassVar[AlarmSeverity]
    AbortGlobal: ClassVar[AlarmSeverity]
    ServoAlarm2: ClassVar[AlarmSeverity]
    SystemAlarm: ClassVar[AlarmSeverity]
    def __int__(self) -> int:
        """The member's number, as the controller codes it."""

@final
class AlarmSource(metaclass=_NbType):
    """Which alarm list an alarm variable reads: `Active` ("ALM[n]") or `History` ("ALM[En]").

    Also `PasswordLog`, `Motion`, `Application` and `System`.
    """
    Active: ClassVar[AlarmSource]
    History: ClassVar[AlarmSource]
    PasswordLog: ClassVar[AlarmSource]
    Motion: ClassVar[AlarmSource]
    Application: ClassVar[AlarmSource]
    System: ClassVar[AlarmSource]
    def __int__(self) -> int:
        """The member's number, as the controller codes it."""

@final
class ProgramStatusKind(metaclass=_NbType):
    """Which program of a task a status variable reads; `Default` for the task's own."""
    Default: ClassVar[ProgramStatusKind]
    MacroCaller: ClassVar[ProgramStatusKind]
    KarelCaller: ClassVar[ProgramStatusKind]
    MacroOrKarel: ClassVar[ProgramStatusKind]
    def __int__(self) -> int:
        """The member's number, as the controller codes it."""

@final
class ProgramState(metaclass=_NbType):
    """A program's state: `Aborted` (0), `Paused` (1) or `Running` (2)."""
    Aborted: ClassVar[ProgramState]
    Paused: ClassVar[ProgramState]
    Running: ClassVar[ProgramState]
    def __int__(self) -> int:
        """The member's number, as the controller codes it."""

@final
class BoolIoSignal(metaclass=_NbType):
    """A Boolean I/O signal kind for `register_asg` (DI, DO, RI, RO, UI, UO, SI, SO, WI, WO, WSI, WSO)."""
    DigitalInput: ClassVar[BoolIoSignal]
    DigitalOutput: ClassVar[BoolIoSignal]
    RobotInput: ClassVar[BoolIoSignal]
    RobotOutput: ClassVar[BoolIoSignal]
    UopInput: ClassVar[BoolIoSignal]
    UopOutput: ClassVar[BoolIoSignal]
    SopInput: ClassVar[BoolIoSignal]
    SopOutput: ClassVar[BoolIoSignal]
    WeldInput: ClassVar[BoolIoSignal]
    WeldOutput: ClassVar[BoolIoSignal]
    WireStickInput: ClassVar[BoolIoSignal]
    WireStickOutput: ClassVar[BoolIoSignal]
    def __int__(self) -> int:
        """The member's number, as the controller codes it."""

@final
class IntIoSignal(metaclass=_NbType):
    """An integer I/O signal kind for `register_asg`: group and analog inputs and outputs (signed 16-bit)."""
    GroupInput: ClassVar[IntIoSignal]
    GroupOutput: ClassVar[IntIoSignal]
    AnalogInput: ClassVar[IntIoSignal]
    AnalogOutput: ClassVar[IntIoSignal]
    def __int__(self) -> int:
        """The member's number, as the controller codes it."""

DigitalInput: DataPort[bool, Literal["input"]]
DigitalOutput: DataPort[bool, Literal["output"]]
RobotInput: DataPort[bool, Literal["input"]]
RobotOutput: DataPort[bool, Literal["output"]]
UopInput: DataPort[bool, Literal["input"]]
UopOutput: DataPort[bool, Literal["output"]]
SopInput: DataPort[bool, Literal["input"]]
SopOutput: DataPort[bool, Literal["output"]]
WeldInput: DataPort[bool, Literal["input"]]
WeldOutput: DataPort[bool, Literal["output"]]
WireStickInput: DataPort[bool, Literal["input"]]
WireStickOutput: DataPort[bool, Literal["output"]]
GroupInput: DataPort[int, Literal["input"]]
GroupOutput: DataPort[int, Literal["output"]]
AnalogInput: DataPort[int, Literal["input"]]
AnalogOutput: DataPort[int, Literal["output"]]
Register: DataPort[int, Literal["output"]]
Command: DataPort[str, Literal["command"]]

# Exceptions

class HmiError(VelmoraError):
    """The base of the SNPX HMI driver's exception classes.

    Raised itself for the errors no subclass names ("HMI: Other Error: ..."), such as a
    handshake the controller does not acknowledge ("Failed to receive ACK for INIT").
    """
class CommandError(HmiError):
    """The controller refused the request; only that request failed, the connection goes on.

    "HMI: Controller refused the request: status ...", "HMI: Malformed Response", or an ASG
    variable refused when `connect()` assigned it again.
    """
class NetworkError(HmiError):
    """There is no connection: none was made, or it is gone.

    "HMI: Not connected", or why the driver gave the connection up ("HMI: Other Error: ...:
    connection given up"). A failure of the system's sockets is raised as the subclass named
    after the built-in class Python gives its errno, the errno in `errno`.
    """
    class OSError(NetworkError, builtins.OSError):
        """Any other errno of the SNPX connection: ENETUNREACH or EHOSTUNREACH when no route leads to the
        controller, EMFILE "Too many open files", ....

        Also an `OSError`.
        """
    class BrokenPipeError(NetworkError, builtins.BrokenPipeError):
        """EPIPE, or a request made just as its connection ended ("I/O Error: sending on a closed
        channel").

        Also a `BrokenPipeError`.
        """
    class ConnectionAbortedError(NetworkError, builtins.ConnectionAbortedError):
        """ECONNABORTED: this host aborted the SNPX connection; also a `ConnectionAbortedError`."""
    class ConnectionRefusedError(NetworkError, builtins.ConnectionRefusedError):
        """ECONNREFUSED: nothing listens on the controller's SNPX port (60008).

        Also a `ConnectionRefusedError`.
        """
    class ConnectionResetError(NetworkError, builtins.ConnectionResetError):
        """ECONNRESET: the controller (or a gateway) reset the SNPX connection.

        Also a `ConnectionResetError`.
        """
    class PermissionError(NetworkError, builtins.PermissionError):
        """EACCES, EPERM: the system may not connect to port 60008 there (a firewall).

        Also a `PermissionError`.
        """
    class TimeoutError(NetworkError, OperationTimeoutError):
        """ETIMEDOUT (the kernel's keepalive or user time-out ended the connection), or `connect()` not
        completed in time ("Timeout").

        Also a `TimeoutError` and an `hmi.OperationTimeoutError`.
        """
class ProtocolError(NetworkError):
    """The byte stream no longer lines up with the requests ("HMI: Frame decode error: ..."): the
    connection is gone.

    A `NetworkError`.
    """
class InvalidOperationError(HmiError):
    """The call cannot be made as asked.

    "HMI: Zero Index", "HMI: Not started", or a reply read before it came.
    """
class OperationTimeoutError(HmiError, TimeoutError):
    """A wait ran out of time ("Timeout"); also a `TimeoutError`."""
