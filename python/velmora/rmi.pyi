import builtins
import types
from collections.abc import Sequence
from ipaddress import IPv4Address, IPv6Address
from typing import ClassVar, Generic, Protocol, Self, SupportsFloat, SupportsIndex, TypeVar, final, type_check_only

from typing_extensions import disjoint_base

from velmora import JointFormat, JointTemplate, ThreadConfig
from velmora import VelmoraError, _NbType
from velmora import rmi as _rmi

_R = TypeVar("_R")
_R_co = TypeVar("_R_co", covariant=True)

@type_check_only
class _Request(Protocol[_R_co]):
    """A request: any packet class whose reply class is `_R_co`."""

    def into_send_packet(self) -> SendPacket: ...
    @staticmethod
    def counterpart_typeinfo() -> type[_R_co]: ...

@type_check_only
class _InstructionReply:
    """What every instruction's reply carries."""

    @property
    def error_id(self) -> int: ...
    @property
    def sequence_id(self) -> int: ...

_I_co = TypeVar("_I_co", bound=_InstructionReply, covariant=True)

@type_check_only
class _InstructionRequest(_Request[_I_co]):
    """An instruction, whose reply carries its sequence number."""

__all__ = ['RmiDriver', 'RmiDriverConfig', 'RmiHandle', 'RmiHandleQueue', 'FrcWriteUToolData', 'FrcWriteUToolDataResponse', 'FrcWriteUFrameData', 'FrcWriteUFrameDataResponse', 'FrcWritePositionRegister', 'FrcWritePositionRegisterResponse', 'FrcWriteDOUT', 'FrcWriteDOUTResponse', 'FrcSetUFrameUTool', 'FrcSetUFrameUToolResponse', 'FrcSetOverRide', 'FrcSetOverRideResponse', 'FrcReset', 'FrcResetResponse', 'FrcReadUToolData', 'FrcReadUToolDataResponse', 'FrcReadUFrameData', 'FrcReadUFrameDataResponse', 'FrcReadTCPSpeed', 'FrcReadTCPSpeedResponse', 'FrcReadPositionRegister', 'FrcReadPositionRegisterResponse', 'FrcReadJointAngles', 'FrcReadJointAnglesResponse', 'FrcReadError', 'FrcReadErrorResponse', 'FrcReadDIN', 'FrcReadDINResponse', 'FrcReadCartesianPosition', 'FrcReadCartesianPositionResponse', 'FrcPause', 'FrcPauseResponse', 'FrcInitialize', 'FrcInitializeResponse', 'FrcGetUFrameUTool', 'FrcGetUFrameUToolResponse', 'FrcGetStatus', 'FrcGetStatusResponse', 'FrcContinue', 'FrcContinueResponse', 'FrcAbort', 'FrcAbortResponse', 'Command', 'CommandResponse', 'FrcConnect', 'FrcConnectResponse', 'FrcDisconnect', 'FrcDisconnectResponse', 'FrcTerminateResponse', 'FrcSystemFaultResponse', 'Communication', 'CommunicationResponse', 'FrcWaitTime', 'FrcWaitTimeResponse', 'FrcWaitDIN', 'FrcWaitDINResponse', 'FrcSetUTool', 'FrcSetUToolResponse', 'FrcSetUFrame', 'FrcSetUFrameResponse', 'FrcSetPayLoad', 'FrcSetPayLoadResponse', 'FrcLinearRelativeJRep', 'FrcLinearRelativeJRepResponse', 'FrcLinearRelative', 'FrcLinearRelativeResponse', 'FrcLinearMotionJRep', 'FrcLinearMotionJRepResponse', 'FrcLinearMotion', 'FrcLinearMotionResponse', 'FrcJointRelativeJRep', 'FrcJointRelativeJRepResponse', 'FrcJointRelative', 'FrcJointRelativeResponse', 'FrcJointMotionJRep', 'FrcJointMotionJRepResponse', 'FrcJointMotion', 'FrcJointMotionResponse', 'FrcCircularRelative', 'FrcCircularRelativeResponse', 'FrcCircularMotion', 'FrcCircularMotionResponse', 'FrcCall', 'FrcCallResponse', 'Instruction', 'InstructionResponse', 'OnOff', 'ApplicationType', 'FrameData', 'Configuration', 'Position', 'JointAngles', 'LcbType', 'PortType', 'LocalConditionBlock', 'OffsetRegisterNumbers', 'TermType', 'SpeedType', 'PalletizingMode', 'SendPacket', 'ResponsePacket', 'SoftwareOptions', 'RmiError', 'CommandError', 'NetworkError', 'ProtocolError', 'IncompatibleVersionError', 'InvalidOperationError', 'OperationTimeoutError', 'AbortedError']

@final
class RmiDriver(metaclass=_NbType):
    """An RMI driver: sends requests to a controller's RMI interface and matches each reply to its request.

    Commands are answered at once, instructions (motions, waits) once they have completed;
    the controller runs up to `buffer_cnt` instructions back to back. Every `send` returns a
    handle at once. Nothing goes over the network until `connect()`.

    Args:
        config: The controller's address and the driver's settings.

    Raises:
        TypeError: `config` is not an `RmiDriverConfig`.
    """
    def __init__(self, config: RmiDriverConfig) -> None: ...
    def connect(self, thread_config: ThreadConfig | None = None) -> FrcConnectResponse:
        """Opens a session: FRC_Connect on TCP port 16001, then the session's own connection.

        Each of its three steps waits up to the configuration's `timeout_secs`. Releases the
        interpreter lock while it waits; Ctrl-C raises `KeyboardInterrupt`.

        Args:
            thread_config: Scheduling of the driver's I/O thread; None: normal scheduling.

        Returns:
            The controller's answer to FRC_Connect (the session's port and the RMI version).

        Raises:
            rmi.NetworkError: The controller cannot be reached, as the subclass for its errno
                (`NetworkError.ConnectionRefusedError` "Connection refused (os error 111)",
                `NetworkError.TimeoutError` when it does not answer in time).
            rmi.IncompatibleVersionError: A controller older than `expected_major_version`
                ("Failed to initialize: Robot major version 4 is lower than expected 7").
            rmi.InvalidOperationError: Already connected ("Driver already started").
            rmi.ProtocolError: An answer to FRC_Connect that is not one reply.
            RuntimeError: Another thread's call holds the driver ("Already borrowed").
        """
    def disconnect(self) -> RmiHandle[FrcDisconnectResponse]:
        """Ends the session: FRC_Disconnect, written ahead of every request not yet sent.

        Waits up to `timeout_secs` for its answer, then closes the connection; requests still
        waiting raise `rmi.NetworkError` "Fanuc appears to be disconnected". After a lost
        connection it ends quietly.

        Returns:
            The handle of FRC_Disconnect's reply; it holds `rmi.NetworkError` when the connection
            was lost or never made.
        """
    def send(self, packet: _Request[_R]) -> RmiHandle[_R]:
        """Sends a request and returns its handle at once.

        Commands go out as they come; instructions go out in order, up to `buffer_cnt` of them
        not yet complete, the others waiting in the driver. A request whose wait times out stays
        queued and still goes out.

        Args:
            packet: A request (`FrcGetStatus()`, `FrcJointMotionJRep(...)`, ...).

        Returns:
            A handle whose `wait_timeout(seconds)` gives the reply (`FrcGetStatusResponse`, ...).

        Raises:
            rmi.NetworkError: Not connected ("Fanuc appears to be disconnected").
            rmi.IncompatibleVersionError: A field the controller's version or the configured
                `software_options` lack ("Rmi feature gate validation error: ..."); nothing is sent.
            AttributeError: An object that is no request (it has no `into_send_packet`).
        """
    def send_full_reset(self) -> RmiHandle[FrcResetResponse]:
        """Clears a fault and aborts the RMI program: FRC_Reset, FRC_Abort, then FRC_Reset again.

        Waits for the first two answers (each up to `timeout_secs`, whatever it says).

        Returns:
            The handle of the last FRC_Reset, not waited for.

        Raises:
            rmi.NetworkError: Not connected.
            rmi.OperationTimeoutError: An answer did not come in time ("Operation timed out").
        """
    def version(self) -> tuple[int, int] | None:
        """The (major, minor) RMI version the controller reported at `connect()`; None before."""
    def is_connected(self) -> bool:
        """True while the session's connection is up; takes nothing of the driver, so any thread may ask."""
    def has_connection_errored(self) -> bool:
        """True once the connection failed (keepalive, the heartbeat, a reset, a read or write error).

        False after the controller closed it.
        """

@final
class RmiDriverConfig(metaclass=_NbType):
    """The controller's address and the settings of an `RmiDriver`.

    Args:
        address: The controller's IP address (IPv4 or IPv6), as text or an `ipaddress` object.
        expected_major_version: The lowest RMI major version `connect()` accepts.
        software_options: The controller's installed options that gate request fields
            (`SoftwareOptions.R921` for `alim`, ...); None: none.
        buffer_cnt: Instructions sent and not yet complete, at most, 1 to 255; later ones wait
            in the driver.
        timeout_secs: Bound on each step of `connect()` and on `disconnect()`'s wait; an
            `FrcInitialize` or `FrcAbort` unanswered this long counts as lost.
        heartbeat_secs: None, or seconds (0.001 to 86400) without a byte from the controller
            after which a read is sent (FRC_GetStatus, or another read while one of the program's
            waits); the connection ends after twice as long. Keep it no shorter than the slowest
            reply waited for (`timeout_secs`): a link whose replies take longer is ended.

    Raises:
        ValueError: An address that is not an IP address.
        rmi.InvalidOperationError: A value out of range (`buffer_cnt` 0, a time-out or heartbeat
            out of its range).
        OverflowError: `buffer_cnt` above 255 or a version outside 0 to 255.
    """
    def __init__(
        self,
        address: str | IPv4Address | IPv6Address,
        expected_major_version: SupportsIndex = 7,
        software_options: Sequence[SoftwareOptions] | None = None,
        buffer_cnt: SupportsIndex = 8,
        timeout_secs: SupportsFloat = 2.0,
        heartbeat_secs: SupportsFloat | None = None,
    ) -> None: ...
    @property
    def address(self) -> str:
        """The controller's IP address, as text."""
    @address.setter
    def address(self, value: str) -> None: ...
    @property
    def expected_major_version(self) -> int:
        """The lowest RMI major version the controller must report at connect."""
    @expected_major_version.setter
    def expected_major_version(self, value: SupportsIndex) -> None: ...
    @property
    def software_options(self) -> list[SoftwareOptions]:
        """The installed software options, used to check feature-gated request fields."""
    @software_options.setter
    def software_options(self, value: Sequence[SoftwareOptions]) -> None: ...
    @property
    def buffer_cnt(self) -> int:
        """The most instructions waiting for completion before further ones are held back, 1 to 255."""
    @buffer_cnt.setter
    def buffer_cnt(self, value: SupportsIndex) -> None: ...
    @property
    def timeout_secs(self) -> float:
        """The bound on each step of `connect()` and on `disconnect()`'s wait, in seconds."""
    @timeout_secs.setter
    def timeout_secs(self, value: SupportsFloat) -> None: ...
    @property
    def heartbeat_secs(self) -> float | None:
        """None, or seconds without a byte from the controller after which a read is sent.

        The read is FRC_GetStatus, or another read while an FRC_GetStatus of the program waits
        unanswered; the connection ends after twice as long. Keep it no shorter than the slowest reply
        waited for.
        """
    @heartbeat_secs.setter
    def heartbeat_secs(self, value: SupportsFloat | None) -> None: ...

@final
class RmiHandle(Generic[_R_co], metaclass=_NbType):
    """The reply to come of one request; of its request's reply class.

    A handle of a reply class is also a handle of any class above it: a list of handles of
    different requests is a `list[RmiHandle[object]]`.
    """

    def is_set(self) -> bool:
        """True once the reply (or the request's error) is there."""
    def get(self) -> _R_co:
        """The reply, without waiting.

        Raises:
            rmi.InvalidOperationError: No reply yet ("Response has not been fulfilled yet").
            rmi.CommandError: The controller answered with an error.
            rmi.NetworkError: The connection ended before the reply.
        """
    def wait(self) -> _R_co:
        """Waits up to 100000 s (no practical limit) for the reply and returns it.

        Releases the interpreter lock while it waits; Ctrl-C raises `KeyboardInterrupt`.

        Raises:
            rmi.CommandError: The controller answered with an error ("Fanuc returned error#: ...").
            rmi.AbortedError: FRC_Abort or FRC_Initialize ended the instruction.
            rmi.ProtocolError: The reply was lost ("Reply lost: ...") or could not be read.
            rmi.InvalidOperationError: An instruction not sent, as the reply to an FRC_Initialize was
                lost ("Instruction not sent: ..."): send FRC_Abort, then FRC_Initialize.
            rmi.NetworkError: The connection ended ("Fanuc appears to be disconnected").
            rmi.OperationTimeoutError: The time ran out ("Operation timed out").
        """
    def wait_timeout(self, timeout_secs: SupportsFloat) -> _R_co:
        """Waits up to `timeout_secs` seconds for the reply and returns it.

        A wait that times out withdraws nothing: the request stays queued and still goes out.
        Releases the interpreter lock while it waits; Ctrl-C raises `KeyboardInterrupt`.

        Args:
            timeout_secs: Seconds to wait; a negative or NaN value waits without a practical limit,
                as `wait()` does.

        Raises:
            rmi.OperationTimeoutError: No reply in time ("Operation timed out"); a `RuntimeError`.
            rmi.CommandError: The controller answered with an error ("Fanuc returned error#: ...").
            rmi.AbortedError: FRC_Abort or FRC_Initialize ended the instruction.
            rmi.ProtocolError: The reply was lost ("Reply lost: ...") or could not be read.
            rmi.InvalidOperationError: An instruction not sent, as the reply to an FRC_Initialize was
                lost ("Instruction not sent: ..."): send FRC_Abort, then FRC_Initialize.
            rmi.NetworkError: The connection ended ("Fanuc appears to be disconnected").
        """
    def timestamp(self) -> float | None:
        """When the reply (or error) was stored, in seconds since the Unix epoch; None before."""
    def __class_getitem__(cls, key: object) -> types.GenericAlias:
        """`RmiHandle[FrcGetStatusResponse]`, for annotations."""

@final
class RmiHandleQueue(Generic[_R], metaclass=_NbType):
    """Handles of one reply type, in the order pushed.

    The first `push` fixes the type; `clear()` and `prune()` keep it.
    """
    def __init__(self) -> None: ...
    def push(self, handle: RmiHandle[_R]) -> None:
        """Adds a handle at the end.

        Args:
            handle: A handle of the queue's reply type.

        Raises:
            TypeError: A handle of another reply type ("Mismatched response handle types: expected
                FrcGetStatusResponse, got FrcReadDINResponse"); its request went out all the same.
        """
    def packet_into_py(self, packet: ResponsePacket) -> _R:
        """A reply of the queue's type from a `ResponsePacket`.

        Raises:
            ValueError: The queue has no type yet, or the packet holds another reply.
            TypeError: `packet` is not a `ResponsePacket`.
        """
    def handles(self) -> list[RmiHandle[_R]]:
        """The handles, in push order."""
    def responses(self) -> list[_R]:
        """The replies already there, in push order, without waiting (requests that failed are left out)."""
    def wait_all(self) -> list[_R]:
        """Waits without a limit for every reply and returns them in push order.

        Raises:
            rmi.RmiError: The first failure (a controller error, a lost connection, ...).
        """
    def wait_all_timeout(self, timeout_secs: SupportsFloat) -> list[_R]:
        """Waits up to `timeout_secs` for every reply and returns them in push order.

        Args:
            timeout_secs: Seconds for the whole call; a negative or NaN value sets no practical limit.

        Raises:
            rmi.OperationTimeoutError: The time ran out ("Operation timed out").
            rmi.RmiError: The first failure (a controller error, a lost connection, ...).
        """
    def wait_next(self) -> _R:
        """Waits without a limit for the first entry whose reply had not come when the call began.

        Raises:
            rmi.InvalidOperationError: Every entry had its reply, or the queue is empty ("Response
                has not been fulfilled yet").
            rmi.RmiError: That request's failure.
        """
    def wait_next_timeout(self, timeout_secs: SupportsFloat) -> _R:
        """Waits up to `timeout_secs` for the first entry whose reply had not come when the call began.

        Entries whose reply had already come are skipped: against a controller that answers faster
        than the loop, take `responses()` or use `wait_all` instead.

        Args:
            timeout_secs: Seconds to wait; a negative or NaN value sets no practical limit.

        Raises:
            rmi.InvalidOperationError: Every entry had its reply, or the queue is empty ("Response
                has not been fulfilled yet").
            rmi.OperationTimeoutError: The time ran out.
            rmi.RmiError: That request's failure.
        """
    def all_set(self) -> bool:
        """True when every request is answered (also for an empty queue)."""
    def prune(self) -> None:
        """Drops the answered entries."""
    def raise_errors(self) -> None:
        """Raises the first error stored ahead of the first unanswered request.

        Returns None when there is none.
        """
    def clear(self) -> None:
        """Drops every entry; the queue keeps its type and its room."""
    def __class_getitem__(cls, key: object) -> types.GenericAlias:
        """`RmiHandleQueue[FrcReadDINResponse]`, for annotations."""

@final
class FrcWriteUToolData(_Request[FrcWriteUToolDataResponse], metaclass=_NbType):
    """Writes a user tool frame (FRC_WriteUToolData).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, tool_number: SupportsIndex, frame: FrameData, group: SupportsIndex | None = None) -> None: ...
    @property
    def tool_number(self) -> int:
        """The user tool number, -128 to 127."""
    @tool_number.setter
    def tool_number(self, value: SupportsIndex) -> None: ...
    @property
    def frame(self) -> FrameData:
        """The frame: x, y, z in millimetres, w, p, r in degrees (a copy; the property gives a view)."""
    @frame.setter
    def frame(self, value: FrameData) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group, 0 to 255, sent as "Group"; None leaves it out."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcWriteUToolData:
        """The `FrcWriteUToolData` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWriteUToolDataResponse]:
        """The reply class of this request: `FrcWriteUToolDataResponse`."""

@final
class FrcWriteUToolDataResponse(metaclass=_NbType):
    """The reply to `FrcWriteUToolData` (FRC_WriteUToolData)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group the reply names; None when it names none."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcWriteUToolDataResponse:
        """The `FrcWriteUToolDataResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWriteUToolData]:
        """The request class this class answers: `FrcWriteUToolData`."""

@final
class FrcWriteUFrameData(_Request[FrcWriteUFrameDataResponse], metaclass=_NbType):
    """Writes a user frame (FRC_WriteUFrameData).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, frame_number: SupportsIndex, frame: FrameData, group: SupportsIndex | None = None) -> None: ...
    @property
    def frame_number(self) -> int:
        """The user frame number, -128 to 127."""
    @frame_number.setter
    def frame_number(self, value: SupportsIndex) -> None: ...
    @property
    def frame(self) -> FrameData:
        """The frame: x, y, z in millimetres, w, p, r in degrees (a copy; the property gives a view)."""
    @frame.setter
    def frame(self, value: FrameData) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group, 0 to 255, sent as "Group"; None leaves it out."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcWriteUFrameData:
        """The `FrcWriteUFrameData` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWriteUFrameDataResponse]:
        """The reply class of this request: `FrcWriteUFrameDataResponse`."""

@final
class FrcWriteUFrameDataResponse(metaclass=_NbType):
    """The reply to `FrcWriteUFrameData` (FRC_WriteUFrameData)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group the reply names; None when it names none."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcWriteUFrameDataResponse:
        """The `FrcWriteUFrameDataResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWriteUFrameData]:
        """The request class this class answers: `FrcWriteUFrameData`."""

@final
class FrcWritePositionRegister(_Request[FrcWritePositionRegisterResponse], metaclass=_NbType):
    """Writes a position register PR[n] (FRC_WritePositionRegister).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name (`configuration` is `congifuration`): a value of the wrong
    type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, register_number: SupportsIndex, configuration: Configuration, position: Position, group: SupportsIndex | None = None) -> None: ...
    @property
    def register_number(self) -> int:
        """The position register's number, 0 to 65535."""
    @register_number.setter
    def register_number(self, value: SupportsIndex) -> None: ...
    @property
    def congifuration(self) -> Configuration:
        """The arm configuration written (the protocol's spelling; a view of the request's)."""
    @congifuration.setter
    def congifuration(self, value: Configuration) -> None: ...
    @property
    def position(self) -> Position:
        """The target position: x, y, z in millimetres, w, p, r in degrees (a copy.

        The property gives a view).
        """
    @position.setter
    def position(self, value: Position) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group, 0 to 255, sent as "Group"; None leaves it out."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcWritePositionRegister:
        """The `FrcWritePositionRegister` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWritePositionRegisterResponse]:
        """The reply class of this request: `FrcWritePositionRegisterResponse`."""

@final
class FrcWritePositionRegisterResponse(metaclass=_NbType):
    """The reply to `FrcWritePositionRegister` (FRC_WritePositionRegister)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcWritePositionRegisterResponse:
        """The `FrcWritePositionRegisterResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWritePositionRegister]:
        """The request class this class answers: `FrcWritePositionRegister`."""

@final
class FrcWriteDOUT(_Request[FrcWriteDOUTResponse], metaclass=_NbType):
    """Writes a digital output DO[n] (FRC_WriteDOUT).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name (`port_num` is `port_number`, `port_val` is `port_value`): a
    value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, port_num: SupportsIndex, port_val: OnOff) -> None: ...
    @property
    def port_number(self) -> int:
        """The output's number, DO[n], 0 to 65535."""
    @port_number.setter
    def port_number(self, value: SupportsIndex) -> None: ...
    @property
    def port_value(self) -> OnOff:
        """The value written."""
    @port_value.setter
    def port_value(self, value: OnOff) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcWriteDOUT:
        """The `FrcWriteDOUT` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWriteDOUTResponse]:
        """The reply class of this request: `FrcWriteDOUTResponse`."""

@final
class FrcWriteDOUTResponse(metaclass=_NbType):
    """The reply to `FrcWriteDOUT` (FRC_WriteDOUT)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcWriteDOUTResponse:
        """The `FrcWriteDOUTResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWriteDOUT]:
        """The request class this class answers: `FrcWriteDOUT`."""

@final
class FrcSetUFrameUTool(_Request[FrcSetUFrameUToolResponse], metaclass=_NbType):
    """Selects the user tool and user frame (FRC_SetUFrameUTool).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, u_tool_number: SupportsIndex, u_frame_number: SupportsIndex, group: SupportsIndex | None = None) -> None: ...
    @property
    def u_frame_number(self) -> int:
        """The user frame number, 0 to 255."""
    @u_frame_number.setter
    def u_frame_number(self, value: SupportsIndex) -> None: ...
    @property
    def u_tool_number(self) -> int:
        """The user tool number, 0 to 255."""
    @u_tool_number.setter
    def u_tool_number(self, value: SupportsIndex) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group, 0 to 255, sent as "Group"; None leaves it out."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcSetUFrameUTool:
        """The `FrcSetUFrameUTool` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcSetUFrameUToolResponse]:
        """The reply class of this request: `FrcSetUFrameUToolResponse`."""

@final
class FrcSetUFrameUToolResponse(metaclass=_NbType):
    """The reply to `FrcSetUFrameUTool` (FRC_SetUFrameUTool)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group the reply names; None when it names none."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcSetUFrameUToolResponse:
        """The `FrcSetUFrameUToolResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcSetUFrameUTool]:
        """The request class this class answers: `FrcSetUFrameUTool`."""

@final
class FrcSetOverRide(_Request[FrcSetOverRideResponse], metaclass=_NbType):
    """Sets the speed override, in percent (FRC_SetOverRide).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, value: SupportsIndex) -> None: ...
    @property
    def value(self) -> int:
        """The speed override in percent, 0 to 255 (not checked further)."""
    @value.setter
    def value(self, value: SupportsIndex) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcSetOverRide:
        """The `FrcSetOverRide` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcSetOverRideResponse]:
        """The reply class of this request: `FrcSetOverRideResponse`."""

@final
class FrcSetOverRideResponse(metaclass=_NbType):
    """The reply to `FrcSetOverRide` (FRC_SetOverRide)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcSetOverRideResponse:
        """The `FrcSetOverRideResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcSetOverRide]:
        """The request class this class answers: `FrcSetOverRide`."""

@final
class FrcReset(_Request[FrcResetResponse], metaclass=_NbType):
    """Resets the controller's alarms (FRC_Reset), also the HOLD state after an instruction refused.

    A command: answered at once, also while motions run.
    """
    def __init__(self) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcReset:
        """The `FrcReset` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcResetResponse]:
        """The reply class of this request: `FrcResetResponse`."""

@final
class FrcResetResponse(metaclass=_NbType):
    """The reply to `FrcReset` (FRC_Reset)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcResetResponse:
        """The `FrcResetResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReset]:
        """The request class this class answers: `FrcReset`."""

@final
class FrcReadUToolData(_Request[FrcReadUToolDataResponse], metaclass=_NbType):
    """Reads a user tool frame (FRC_ReadUToolData).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, frame_number: SupportsIndex, group: SupportsIndex | None = None) -> None: ...
    @property
    def frame_number(self) -> int:
        """The user tool number, -128 to 127 (sent as "ToolNumber")."""
    @frame_number.setter
    def frame_number(self, value: SupportsIndex) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group, 0 to 255, sent as "Group"; None leaves it out."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcReadUToolData:
        """The `FrcReadUToolData` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadUToolDataResponse]:
        """The reply class of this request: `FrcReadUToolDataResponse`."""

@final
class FrcReadUToolDataResponse(metaclass=_NbType):
    """The reply to `FrcReadUToolData` (FRC_ReadUToolData)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def utool_number(self) -> int:
        """The user tool number read."""
    @utool_number.setter
    def utool_number(self, value: SupportsIndex) -> None: ...
    @property
    def frame(self) -> FrameData:
        """The frame: x, y, z in millimetres, w, p, r in degrees (a view of the reply's)."""
    @frame.setter
    def frame(self, value: FrameData) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group the reply names; None when it names none."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcReadUToolDataResponse:
        """The `FrcReadUToolDataResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadUToolData]:
        """The request class this class answers: `FrcReadUToolData`."""

@final
class FrcReadUFrameData(_Request[FrcReadUFrameDataResponse], metaclass=_NbType):
    """Reads a user frame (FRC_ReadUFrameData).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, frame_number: SupportsIndex, group: SupportsIndex | None = None) -> None: ...
    @property
    def frame_number(self) -> int:
        """The user frame number, -128 to 127."""
    @frame_number.setter
    def frame_number(self, value: SupportsIndex) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group, 0 to 255, sent as "Group"; None leaves it out."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcReadUFrameData:
        """The `FrcReadUFrameData` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadUFrameDataResponse]:
        """The reply class of this request: `FrcReadUFrameDataResponse`."""

@final
class FrcReadUFrameDataResponse(metaclass=_NbType):
    """The reply to `FrcReadUFrameData` (FRC_ReadUFrameData)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def u_frame_number(self) -> int:
        """The user frame number."""
    @u_frame_number.setter
    def u_frame_number(self, value: SupportsIndex) -> None: ...
    @property
    def frame(self) -> FrameData:
        """The frame: x, y, z in millimetres, w, p, r in degrees (a view of the reply's)."""
    @frame.setter
    def frame(self, value: FrameData) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group the reply names; None when it names none."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcReadUFrameDataResponse:
        """The `FrcReadUFrameDataResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadUFrameData]:
        """The request class this class answers: `FrcReadUFrameData`."""

@final
class FrcReadTCPSpeed(_Request[FrcReadTCPSpeedResponse], metaclass=_NbType):
    """Reads the TCP speed (FRC_ReadTCPSpeed).

    A command: answered at once, also while motions run.
    """
    def __init__(self) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcReadTCPSpeed:
        """The `FrcReadTCPSpeed` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadTCPSpeedResponse]:
        """The reply class of this request: `FrcReadTCPSpeedResponse`."""

@final
class FrcReadTCPSpeedResponse(metaclass=_NbType):
    """The reply to `FrcReadTCPSpeed` (FRC_ReadTCPSpeed)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def time_tag(self) -> int:
        """The controller's time tag of the reading."""
    @time_tag.setter
    def time_tag(self, value: SupportsIndex) -> None: ...
    @property
    def speed(self) -> float:
        """The TCP speed, as the controller sends it (mm/s)."""
    @speed.setter
    def speed(self, value: SupportsFloat) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcReadTCPSpeedResponse:
        """The `FrcReadTCPSpeedResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadTCPSpeed]:
        """The request class this class answers: `FrcReadTCPSpeed`."""

@final
class FrcReadPositionRegister(_Request[FrcReadPositionRegisterResponse], metaclass=_NbType):
    """Reads a position register PR[n] (FRC_ReadPositionRegister).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, register_number: SupportsIndex, group: SupportsIndex | None = None) -> None: ...
    @property
    def register_number(self) -> int:
        """The position register's number, 0 to 65535."""
    @register_number.setter
    def register_number(self, value: SupportsIndex) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group, 0 to 255, sent as "Group"; None leaves it out."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcReadPositionRegister:
        """The `FrcReadPositionRegister` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadPositionRegisterResponse]:
        """The reply class of this request: `FrcReadPositionRegisterResponse`."""

@final
class FrcReadPositionRegisterResponse(metaclass=_NbType):
    """The reply to `FrcReadPositionRegister` (FRC_ReadPositionRegister)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def register_number(self) -> int:
        """The position register's number."""
    @register_number.setter
    def register_number(self, value: SupportsIndex) -> None: ...
    @property
    def config(self) -> Configuration:
        """The arm configuration (a view of the reply's)."""
    @config.setter
    def config(self, value: Configuration) -> None: ...
    @property
    def position(self) -> Position:
        """The position: x, y, z in millimetres, w, p, r in degrees (a view of the reply's)."""
    @position.setter
    def position(self, value: Position) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group the reply names; None when it names none."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcReadPositionRegisterResponse:
        """The `FrcReadPositionRegisterResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadPositionRegister]:
        """The request class this class answers: `FrcReadPositionRegister`."""

@final
class FrcReadJointAngles(_Request[FrcReadJointAnglesResponse], metaclass=_NbType):
    """Reads the robot's joint angles (FRC_ReadJointAngles).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, group: SupportsIndex | None = None) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group, 0 to 255, sent as "Group"; None leaves it out."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcReadJointAngles:
        """The `FrcReadJointAngles` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadJointAnglesResponse]:
        """The reply class of this request: `FrcReadJointAnglesResponse`."""

@final
class FrcReadJointAnglesResponse(metaclass=_NbType):
    """The reply to `FrcReadJointAngles` (FRC_ReadJointAngles)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def time_tag(self) -> int:
        """The controller's time tag of the reading."""
    @time_tag.setter
    def time_tag(self, value: SupportsIndex) -> None: ...
    @property
    def joint_angles(self) -> JointAngles:
        """The joint angles as received, `FanucDeg` (a view of the reply's); `joints()` converts them."""
    @joint_angles.setter
    def joint_angles(self, value: JointAngles) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group the reply names; None when it names none."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcReadJointAnglesResponse:
        """The `FrcReadJointAnglesResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadJointAngles]:
        """The request class this class answers: `FrcReadJointAngles`."""
    def joints(self, format: JointFormat, template: JointTemplate) -> JointAngles:
        """The joint angles converted from `FanucDeg` into `format`, as a new record."""

@final
class FrcReadError(_Request[FrcReadErrorResponse], metaclass=_NbType):
    """Reads the controller's active alarms (FRC_ReadError).

    A command: answered at once, also while motions run. Its reply never fails the request: a nonzero
    number is in the reply's `error`. Its arguments, by position or keyword, are read-write properties
    of the same name: a value of the wrong type raises `TypeError`, an integer out of range
    `OverflowError`.
    """
    def __init__(self, count: SupportsIndex | None = None) -> None: ...
    @property
    def count(self) -> int | None:
        """How many alarms to read, 0 to 255; None leaves it out."""
    @count.setter
    def count(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcReadError:
        """The `FrcReadError` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadErrorResponse]:
        """The reply class of this request: `FrcReadErrorResponse`."""

@final
class FrcReadErrorResponse(metaclass=_NbType):
    """The reply to `FrcReadError` (FRC_ReadError)."""
    @property
    def error(self) -> int:
        """The reply's "ErrorID" (there is no `error_id`): a nonzero number never fails this request."""
    @error.setter
    def error(self, value: SupportsIndex) -> None: ...
    @property
    def count(self) -> int | None:
        """How many alarms the reply says it holds; None when it says nothing."""
    @count.setter
    def count(self, value: SupportsIndex | None) -> None: ...
    @property
    def error_data(self) -> str:
        """The first alarm's text ("" when the controller sent none)."""
    @error_data.setter
    def error_data(self, value: str) -> None: ...
    @property
    def error_data2(self) -> str | None:
        """The second alarm's text; None when there is none."""
    @error_data2.setter
    def error_data2(self, value: str | None) -> None: ...
    @property
    def error_data3(self) -> str | None:
        """The third alarm's text; None when there is none."""
    @error_data3.setter
    def error_data3(self, value: str | None) -> None: ...
    @property
    def error_data4(self) -> str | None:
        """The fourth alarm's text; None when there is none."""
    @error_data4.setter
    def error_data4(self, value: str | None) -> None: ...
    @property
    def error_data5(self) -> str | None:
        """The fifth alarm's text; None when there is none."""
    @error_data5.setter
    def error_data5(self, value: str | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcReadErrorResponse:
        """The `FrcReadErrorResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadError]:
        """The request class this class answers: `FrcReadError`."""

@final
class FrcReadDIN(_Request[FrcReadDINResponse], metaclass=_NbType):
    """Reads a digital input DI[n] (FRC_ReadDIN).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, port_number: SupportsIndex) -> None: ...
    @property
    def port_number(self) -> int:
        """The input's number, DI[n], 0 to 65535."""
    @port_number.setter
    def port_number(self, value: SupportsIndex) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcReadDIN:
        """The `FrcReadDIN` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadDINResponse]:
        """The reply class of this request: `FrcReadDINResponse`."""

@final
class FrcReadDINResponse(metaclass=_NbType):
    """The reply to `FrcReadDIN` (FRC_ReadDIN)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def port_number(self) -> int:
        """The input's number."""
    @port_number.setter
    def port_number(self, value: SupportsIndex) -> None: ...
    @property
    def port_value(self) -> int:
        """The input's value, as the controller sends it."""
    @port_value.setter
    def port_value(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcReadDINResponse:
        """The `FrcReadDINResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadDIN]:
        """The request class this class answers: `FrcReadDIN`."""

@final
class FrcReadCartesianPosition(_Request[FrcReadCartesianPositionResponse], metaclass=_NbType):
    """Reads the robot's cartesian position (FRC_ReadCartesianPosition).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, group: SupportsIndex | None = None) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group, 0 to 255, sent as "Group"; None leaves it out."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcReadCartesianPosition:
        """The `FrcReadCartesianPosition` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadCartesianPositionResponse]:
        """The reply class of this request: `FrcReadCartesianPositionResponse`."""

@final
class FrcReadCartesianPositionResponse(metaclass=_NbType):
    """The reply to `FrcReadCartesianPosition` (FRC_ReadCartesianPosition)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def time_tag(self) -> int:
        """The controller's time tag of the reading."""
    @time_tag.setter
    def time_tag(self, value: SupportsIndex) -> None: ...
    @property
    def config(self) -> Configuration:
        """The arm configuration (a view of the reply's)."""
    @config.setter
    def config(self, value: Configuration) -> None: ...
    @property
    def pos(self) -> Position:
        """The TCP position: x, y, z in millimetres, w, p, r in degrees (a view of the reply's)."""
    @pos.setter
    def pos(self, value: Position) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group the reply names; None when it names none."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcReadCartesianPositionResponse:
        """The `FrcReadCartesianPositionResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcReadCartesianPosition]:
        """The request class this class answers: `FrcReadCartesianPosition`."""

@final
class FrcPause(_Request[FrcPauseResponse], metaclass=_NbType):
    """Pauses the RMI program (FRC_Pause); `FrcContinue` resumes it.

    A command: answered at once, also while motions run.
    """
    def __init__(self) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcPause:
        """The `FrcPause` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcPauseResponse]:
        """The reply class of this request: `FrcPauseResponse`."""

@final
class FrcPauseResponse(metaclass=_NbType):
    """The reply to `FrcPause` (FRC_Pause)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcPauseResponse:
        """The `FrcPauseResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcPause]:
        """The request class this class answers: `FrcPause`."""

@final
class FrcInitialize(_Request[FrcInitializeResponse], metaclass=_NbType):
    """Starts the RMI program on the controller (FRC_Initialize), which motion needs.

    A command: answered at once, also while motions run. Instructions sent after it wait in the driver
    for its reply and are numbered from 1 once it is accepted. The controller refuses it while the
    program runs ("Program already exists (7015)"), out of AUTO, with the pendant enabled or an alarm
    active. Its arguments, by position or keyword, are read-write properties of the same name: a value
    of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, group_mask: SupportsIndex | None = None, application: ApplicationType | None = None, equipment: SupportsIndex | None = None, rtsa: bool = False, palletizing_mode: PalletizingMode | None = None) -> None: ...
    @property
    def group_mask(self) -> int | None:
        """The motion groups to start, a bit per group, 0 to 255; None leaves it out."""
    @group_mask.setter
    def group_mask(self, value: SupportsIndex | None) -> None: ...
    @property
    def application(self) -> ApplicationType | None:
        """The application the program is for; None leaves it out."""
    @application.setter
    def application(self, value: ApplicationType | None) -> None: ...
    @property
    def equipment(self) -> int | None:
        """The equipment number, 0 to 255; None leaves it out."""
    @equipment.setter
    def equipment(self, value: SupportsIndex | None) -> None: ...
    @property
    def rtsa(self) -> bool:
        """True sends "RTSA":"ON"."""
    @rtsa.setter
    def rtsa(self, value: bool) -> None: ...
    @property
    def palletizing_mode(self) -> PalletizingMode | None:
        """The palletizing mode; None leaves it out."""
    @palletizing_mode.setter
    def palletizing_mode(self, value: PalletizingMode | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcInitialize:
        """The `FrcInitialize` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcInitializeResponse]:
        """The reply class of this request: `FrcInitializeResponse`."""

@final
class FrcInitializeResponse(metaclass=_NbType):
    """The reply to `FrcInitialize` (FRC_Initialize)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def group_mask(self) -> int | None:
        """The motion groups the controller reports; None when it sends none."""
    @group_mask.setter
    def group_mask(self, value: SupportsIndex | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcInitializeResponse:
        """The `FrcInitializeResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcInitialize]:
        """The request class this class answers: `FrcInitialize`."""

@final
class FrcGetUFrameUTool(_Request[FrcGetUFrameUToolResponse], metaclass=_NbType):
    """Reads the selected user tool and user frame numbers (FRC_GetUFrameUTool).

    A command: answered at once, also while motions run. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, group: SupportsIndex | None = None) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group, 0 to 255, sent as "Group"; None leaves it out."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcGetUFrameUTool:
        """The `FrcGetUFrameUTool` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcGetUFrameUToolResponse]:
        """The reply class of this request: `FrcGetUFrameUToolResponse`."""

@final
class FrcGetUFrameUToolResponse(metaclass=_NbType):
    """The reply to `FrcGetUFrameUTool` (FRC_GetUFrameUTool)."""
    @property
    def u_frame_number(self) -> int:
        """The user frame number."""
    @u_frame_number.setter
    def u_frame_number(self, value: SupportsIndex) -> None: ...
    @property
    def u_tool_number(self) -> int:
        """The user tool number."""
    @u_tool_number.setter
    def u_tool_number(self, value: SupportsIndex) -> None: ...
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def group(self) -> int | None:
        """The motion group the reply names; None when it names none."""
    @group.setter
    def group(self, value: SupportsIndex | None) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcGetUFrameUToolResponse:
        """The `FrcGetUFrameUToolResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcGetUFrameUTool]:
        """The request class this class answers: `FrcGetUFrameUTool`."""

@final
class FrcGetStatus(_Request[FrcGetStatusResponse], metaclass=_NbType):
    """Reads the controller's status (FRC_GetStatus): servo power, the pendant, the RMI program.

    A command: answered at once, also while motions run.
    """
    def __init__(self) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcGetStatus:
        """The `FrcGetStatus` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcGetStatusResponse]:
        """The reply class of this request: `FrcGetStatusResponse`."""

@final
class FrcGetStatusResponse(metaclass=_NbType):
    """The reply to `FrcGetStatus` (FRC_GetStatus)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def servo_ready(self) -> int:
        """1 while servo power is on, as the controller sends it."""
    @servo_ready.setter
    def servo_ready(self, value: SupportsIndex) -> None: ...
    @property
    def tp_mode(self) -> int:
        """1 while the teach pendant is enabled, as the controller sends it."""
    @tp_mode.setter
    def tp_mode(self, value: SupportsIndex) -> None: ...
    @property
    def rmi_motion_status(self) -> int:
        """1 while an RMI motion runs, as the controller sends it."""
    @rmi_motion_status.setter
    def rmi_motion_status(self, value: SupportsIndex) -> None: ...
    @property
    def program_status(self) -> int:
        """The RMI program: 0 not running, 1 paused, 2 running."""
    @program_status.setter
    def program_status(self, value: SupportsIndex) -> None: ...
    @property
    def single_step_mode(self) -> int:
        """1 in single-step mode, as the controller sends it."""
    @single_step_mode.setter
    def single_step_mode(self, value: SupportsIndex) -> None: ...
    @property
    def number_utool(self) -> int:
        """How many user tools the controller has."""
    @number_utool.setter
    def number_utool(self, value: SupportsIndex) -> None: ...
    @property
    def number_uframe(self) -> int:
        """How many user frames the controller has."""
    @number_uframe.setter
    def number_uframe(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcGetStatusResponse:
        """The `FrcGetStatusResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcGetStatus]:
        """The request class this class answers: `FrcGetStatus`."""

@final
class FrcContinue(_Request[FrcContinueResponse], metaclass=_NbType):
    """Resumes the paused RMI program (FRC_Continue).

    A command: answered at once, also while motions run.
    """
    def __init__(self) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcContinue:
        """The `FrcContinue` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcContinueResponse]:
        """The reply class of this request: `FrcContinueResponse`."""

@final
class FrcContinueResponse(metaclass=_NbType):
    """The reply to `FrcContinue` (FRC_Continue)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcContinueResponse:
        """The `FrcContinueResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcContinue]:
        """The request class this class answers: `FrcContinue`."""

@final
class FrcAbort(_Request[FrcAbortResponse], metaclass=_NbType):
    """Ends the RMI program (FRC_Abort): the instructions not yet complete are dropped.

    A command: answered at once, also while motions run. Instructions still waiting in the driver are
    never sent and raise `rmi.AbortedError`; once it is accepted, those the controller had raise it too.
    """
    def __init__(self) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcAbort:
        """The `FrcAbort` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcAbortResponse]:
        """The reply class of this request: `FrcAbortResponse`."""

@final
class FrcAbortResponse(metaclass=_NbType):
    """The reply to `FrcAbort` (FRC_Abort)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcAbortResponse:
        """The `FrcAbortResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcAbort]:
        """The request class this class answers: `FrcAbort`."""

@disjoint_base
class Command(metaclass=_NbType):
    """A command request, as a variant class per command (`Command.FrcReadDIN(request)`).

    `_0` is the request.
    """
    @final
    class FrcInitialize(Command, metaclass=_NbType):
        """A `Command` holding an `FrcInitialize` request."""
        def __init__(self, _0: _rmi.FrcInitialize) -> None: ...
        @property
        def _0(self) -> _rmi.FrcInitialize:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcInitialize:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcAbort(Command, metaclass=_NbType):
        """A `Command` holding an `FrcAbort` request."""
        def __init__(self, _0: _rmi.FrcAbort) -> None: ...
        @property
        def _0(self) -> _rmi.FrcAbort:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcAbort:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcPause(Command, metaclass=_NbType):
        """A `Command` holding an `FrcPause` request."""
        def __init__(self, _0: _rmi.FrcPause) -> None: ...
        @property
        def _0(self) -> _rmi.FrcPause:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcPause:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadError(Command, metaclass=_NbType):
        """A `Command` holding an `FrcReadError` request."""
        def __init__(self, _0: _rmi.FrcReadError) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadError:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadError:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcContinue(Command, metaclass=_NbType):
        """A `Command` holding an `FrcContinue` request."""
        def __init__(self, _0: _rmi.FrcContinue) -> None: ...
        @property
        def _0(self) -> _rmi.FrcContinue:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcContinue:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSetUFrameUTool(Command, metaclass=_NbType):
        """A `Command` holding an `FrcSetUFrameUTool` request."""
        def __init__(self, _0: _rmi.FrcSetUFrameUTool) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSetUFrameUTool:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSetUFrameUTool:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadPositionRegister(Command, metaclass=_NbType):
        """A `Command` holding an `FrcReadPositionRegister` request."""
        def __init__(self, _0: _rmi.FrcReadPositionRegister) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadPositionRegister:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadPositionRegister:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcWritePositionRegister(Command, metaclass=_NbType):
        """A `Command` holding an `FrcWritePositionRegister` request."""
        def __init__(self, _0: _rmi.FrcWritePositionRegister) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWritePositionRegister:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWritePositionRegister:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSetOverRide(Command, metaclass=_NbType):
        """A `Command` holding an `FrcSetOverRide` request."""
        def __init__(self, _0: _rmi.FrcSetOverRide) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSetOverRide:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSetOverRide:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcGetStatus(Command, metaclass=_NbType):
        """A `Command` holding an `FrcGetStatus` request."""
        def __init__(self, _0: _rmi.FrcGetStatus) -> None: ...
        @property
        def _0(self) -> _rmi.FrcGetStatus:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcGetStatus:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcGetUFrameUTool(Command, metaclass=_NbType):
        """A `Command` holding an `FrcGetUFrameUTool` request."""
        def __init__(self, _0: _rmi.FrcGetUFrameUTool) -> None: ...
        @property
        def _0(self) -> _rmi.FrcGetUFrameUTool:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcGetUFrameUTool:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcWriteUToolData(Command, metaclass=_NbType):
        """A `Command` holding an `FrcWriteUToolData` request."""
        def __init__(self, _0: _rmi.FrcWriteUToolData) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWriteUToolData:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWriteUToolData:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadUFrameData(Command, metaclass=_NbType):
        """A `Command` holding an `FrcReadUFrameData` request."""
        def __init__(self, _0: _rmi.FrcReadUFrameData) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadUFrameData:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadUFrameData:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcWriteUFrameData(Command, metaclass=_NbType):
        """A `Command` holding an `FrcWriteUFrameData` request."""
        def __init__(self, _0: _rmi.FrcWriteUFrameData) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWriteUFrameData:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWriteUFrameData:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadUToolData(Command, metaclass=_NbType):
        """A `Command` holding an `FrcReadUToolData` request."""
        def __init__(self, _0: _rmi.FrcReadUToolData) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadUToolData:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadUToolData:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReset(Command, metaclass=_NbType):
        """A `Command` holding an `FrcReset` request."""
        def __init__(self, _0: _rmi.FrcReset) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReset:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReset:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadDIN(Command, metaclass=_NbType):
        """A `Command` holding an `FrcReadDIN` request."""
        def __init__(self, _0: _rmi.FrcReadDIN) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadDIN:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadDIN:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcWriteDOUT(Command, metaclass=_NbType):
        """A `Command` holding an `FrcWriteDOUT` request."""
        def __init__(self, _0: _rmi.FrcWriteDOUT) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWriteDOUT:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWriteDOUT:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadCartesianPosition(Command, metaclass=_NbType):
        """A `Command` holding an `FrcReadCartesianPosition` request."""
        def __init__(self, _0: _rmi.FrcReadCartesianPosition) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadCartesianPosition:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadCartesianPosition:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadJointAngles(Command, metaclass=_NbType):
        """A `Command` holding an `FrcReadJointAngles` request."""
        def __init__(self, _0: _rmi.FrcReadJointAngles) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadJointAngles:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadJointAngles:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadTCPSpeed(Command, metaclass=_NbType):
        """A `Command` holding an `FrcReadTCPSpeed` request."""
        def __init__(self, _0: _rmi.FrcReadTCPSpeed) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadTCPSpeed:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadTCPSpeed:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @property
    def packet_name(self) -> str:
        """The wire name of the command held ("FRC_ReadDIN")."""

@disjoint_base
class CommandResponse(metaclass=_NbType):
    """A command's reply, as a variant class per command; `_0` is the reply."""
    @final
    class FrcInitialize(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcInitialize`."""
        def __init__(self, _0: _rmi.FrcInitializeResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcInitializeResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcInitializeResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcAbort(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcAbort`."""
        def __init__(self, _0: _rmi.FrcAbortResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcAbortResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcAbortResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcPause(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcPause`."""
        def __init__(self, _0: _rmi.FrcPauseResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcPauseResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcPauseResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcContinue(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcContinue`."""
        def __init__(self, _0: _rmi.FrcContinueResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcContinueResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcContinueResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadError(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcReadError`."""
        def __init__(self, _0: _rmi.FrcReadErrorResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadErrorResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadErrorResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSetUFrameUTool(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcSetUFrameUTool`."""
        def __init__(self, _0: _rmi.FrcSetUFrameUToolResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSetUFrameUToolResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSetUFrameUToolResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcGetUFrameUTool(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcGetUFrameUTool`."""
        def __init__(self, _0: _rmi.FrcGetUFrameUToolResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcGetUFrameUToolResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcGetUFrameUToolResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcGetStatus(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcGetStatus`."""
        def __init__(self, _0: _rmi.FrcGetStatusResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcGetStatusResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcGetStatusResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadUFrameData(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcReadUFrameData`."""
        def __init__(self, _0: _rmi.FrcReadUFrameDataResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadUFrameDataResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadUFrameDataResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcWriteUFrameData(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcWriteUFrameData`."""
        def __init__(self, _0: _rmi.FrcWriteUFrameDataResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWriteUFrameDataResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWriteUFrameDataResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadUToolData(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcReadUToolData`."""
        def __init__(self, _0: _rmi.FrcReadUToolDataResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadUToolDataResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadUToolDataResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcWriteUToolData(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcWriteUToolData`."""
        def __init__(self, _0: _rmi.FrcWriteUToolDataResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWriteUToolDataResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWriteUToolDataResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadDIN(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcReadDIN`."""
        def __init__(self, _0: _rmi.FrcReadDINResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadDINResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadDINResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadCartesianPosition(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcReadCartesianPosition`."""
        def __init__(self, _0: _rmi.FrcReadCartesianPositionResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadCartesianPositionResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadCartesianPositionResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcWriteDOUT(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcWriteDOUT`."""
        def __init__(self, _0: _rmi.FrcWriteDOUTResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWriteDOUTResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWriteDOUTResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadJointAngles(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcReadJointAngles`."""
        def __init__(self, _0: _rmi.FrcReadJointAnglesResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadJointAnglesResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadJointAnglesResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSetOverRide(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcSetOverRide`."""
        def __init__(self, _0: _rmi.FrcSetOverRideResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSetOverRideResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSetOverRideResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadPositionRegister(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcReadPositionRegister`."""
        def __init__(self, _0: _rmi.FrcReadPositionRegisterResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadPositionRegisterResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadPositionRegisterResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcWritePositionRegister(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcWritePositionRegister`."""
        def __init__(self, _0: _rmi.FrcWritePositionRegisterResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWritePositionRegisterResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWritePositionRegisterResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReset(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcReset`."""
        def __init__(self, _0: _rmi.FrcResetResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcResetResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcResetResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcReadTCPSpeed(CommandResponse, metaclass=_NbType):
        """A `CommandResponse` holding the reply to `FrcReadTCPSpeed`."""
        def __init__(self, _0: _rmi.FrcReadTCPSpeedResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcReadTCPSpeedResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcReadTCPSpeedResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @property
    def packet_name(self) -> str:
        """The wire name of the command the reply answers ("FRC_ReadDIN")."""
    @property
    def error_id(self) -> int:
        """The reply's "ErrorID"."""

@final
class FrcConnect(_Request[FrcConnectResponse], metaclass=_NbType):
    """The connection request (FRC_Connect), which `RmiDriver.connect()` sends itself.

    A program has no need to send it: sent with `send`, it is answered on the session's connection and
    changes nothing of the driver's.
    """
    def __init__(self) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcConnect:
        """The `FrcConnect` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcConnectResponse]:
        """The reply class of this request: `FrcConnectResponse`."""

@final
class FrcConnectResponse(metaclass=_NbType):
    """The reply to `FrcConnect` (FRC_Connect)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @property
    def port_number(self) -> int:
        """The port of the session's own connection, which `connect()` then opens."""
    @property
    def major_version(self) -> int:
        """The controller's RMI major version."""
    @property
    def minor_version(self) -> int:
        """The controller's RMI minor version."""
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcConnectResponse:
        """The `FrcConnectResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcConnect]:
        """The request class this class answers: `FrcConnect`."""

@final
class FrcDisconnect(_Request[FrcDisconnectResponse], metaclass=_NbType):
    """The end of a session (FRC_Disconnect), which `RmiDriver.disconnect()` sends itself.

    Sent with `send`, it is answered but the driver's state does not change; a controller that then
    closes the connection leaves the driver with a lost connection.
    """
    def __init__(self) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcDisconnect:
        """The `FrcDisconnect` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcDisconnectResponse]:
        """The reply class of this request: `FrcDisconnectResponse`."""

@final
class FrcDisconnectResponse(metaclass=_NbType):
    """The reply to `FrcDisconnect` (FRC_Disconnect)."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcDisconnectResponse:
        """The `FrcDisconnectResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcDisconnect]:
        """The request class this class answers: `FrcDisconnect`."""

@final
class FrcTerminateResponse(metaclass=_NbType):
    """The controller's FRC_Terminate: it ended the session.

    The oldest waiting request raises `rmi.CommandError`.
    """
    def __init__(self) -> None: ...

@final
class FrcSystemFaultResponse(metaclass=_NbType):
    """The controller's FRC_SystemFault.

    It fails the oldest waiting request with `rmi.CommandError` ("Rmi system fault or terminate
    received").
    """
    @property
    def sequence_id(self) -> int:
        """The SequenceID of the instruction the fault names."""

@disjoint_base
class Communication(metaclass=_NbType):
    """A connection request (`FrcConnect`, `FrcDisconnect`), as a variant class each."""
    @final
    class FrcConnect(Communication, metaclass=_NbType):
        """A `Communication` holding an `FrcConnect` request."""
        def __init__(self, _0: _rmi.FrcConnect) -> None: ...
        @property
        def _0(self) -> _rmi.FrcConnect:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcConnect:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcDisconnect(Communication, metaclass=_NbType):
        """A `Communication` holding an `FrcDisconnect` request."""
        def __init__(self, _0: _rmi.FrcDisconnect) -> None: ...
        @property
        def _0(self) -> _rmi.FrcDisconnect:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcDisconnect:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @property
    def packet_name(self) -> str:
        """The wire name of the request held ("FRC_Connect")."""

@disjoint_base
class CommunicationResponse(metaclass=_NbType):
    """A communication reply.

    One variant class each: `FrcConnect`, `FrcDisconnect`, and the controller's `FrcTerminate` and
    `FrcSystemFault`.
    """
    @final
    class FrcConnect(CommunicationResponse, metaclass=_NbType):
        """A `CommunicationResponse` holding the reply to `FrcConnect`."""
        def __init__(self, _0: _rmi.FrcConnectResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcConnectResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcConnectResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcDisconnect(CommunicationResponse, metaclass=_NbType):
        """A `CommunicationResponse` holding the reply to `FrcDisconnect`."""
        def __init__(self, _0: _rmi.FrcDisconnectResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcDisconnectResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcDisconnectResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcTerminate(CommunicationResponse, metaclass=_NbType):
        """A `CommunicationResponse` holding the controller's FRC_Terminate."""
        def __init__(self, _0: _rmi.FrcTerminateResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcTerminateResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcTerminateResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSystemFault(CommunicationResponse, metaclass=_NbType):
        """A `CommunicationResponse` holding the controller's FRC_SystemFault."""
        def __init__(self, _0: _rmi.FrcSystemFaultResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSystemFaultResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSystemFaultResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @property
    def packet_name(self) -> str:
        """The wire name of the reply held ("FRC_Terminate")."""
    @property
    def error_id(self) -> int:
        """The reply's "ErrorID"; 0 for FRC_Terminate and FRC_SystemFault, which carry none."""

@final
class FrcWaitTime(_InstructionRequest[FrcWaitTimeResponse], metaclass=_NbType):
    """Waits on the controller for a time (FRC_WaitTime).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`, a time
    not finite as a 32-bit float `ValueError`.
    """
    def __init__(self, time: SupportsFloat) -> None: ...
    @property
    def time(self) -> float:
        """The wait, in seconds, single precision.

        One that is not finite as a 32-bit float raises `ValueError`.
        """
    @time.setter
    def time(self, value: SupportsFloat) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcWaitTime:
        """The `FrcWaitTime` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWaitTimeResponse]:
        """The reply class of this request: `FrcWaitTimeResponse`."""

@final
class FrcWaitTimeResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcWaitTime` (FRC_WaitTime): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcWaitTimeResponse:
        """The `FrcWaitTimeResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWaitTime]:
        """The request class this class answers: `FrcWaitTime`."""

@final
class FrcWaitDIN(_InstructionRequest[FrcWaitDINResponse], metaclass=_NbType):
    """Waits on the controller until a digital input DI[n] has a value (FRC_WaitDIN).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, port_number: SupportsIndex, port_value: OnOff) -> None: ...
    @property
    def port_number(self) -> int:
        """The input's number, DI[n], 0 to 4294967295."""
    @port_number.setter
    def port_number(self, value: SupportsIndex) -> None: ...
    @property
    def port_value(self) -> OnOff:
        """The value to wait for."""
    @port_value.setter
    def port_value(self, value: OnOff) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcWaitDIN:
        """The `FrcWaitDIN` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWaitDINResponse]:
        """The reply class of this request: `FrcWaitDINResponse`."""

@final
class FrcWaitDINResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcWaitDIN` (FRC_WaitDIN): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcWaitDINResponse:
        """The `FrcWaitDINResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcWaitDIN]:
        """The request class this class answers: `FrcWaitDIN`."""

@final
class FrcSetUTool(_InstructionRequest[FrcSetUToolResponse], metaclass=_NbType):
    """Selects the user tool, as an instruction in the motion sequence (FRC_SetUTool).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, tool_number: SupportsIndex) -> None: ...
    @property
    def tool_number(self) -> int:
        """The user tool number, 0 to 255."""
    @tool_number.setter
    def tool_number(self, value: SupportsIndex) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcSetUTool:
        """The `FrcSetUTool` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcSetUToolResponse]:
        """The reply class of this request: `FrcSetUToolResponse`."""

@final
class FrcSetUToolResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcSetUTool` (FRC_SetUTool): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcSetUToolResponse:
        """The `FrcSetUToolResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcSetUTool]:
        """The request class this class answers: `FrcSetUTool`."""

@final
class FrcSetUFrame(_InstructionRequest[FrcSetUFrameResponse], metaclass=_NbType):
    """Selects the user frame, as an instruction in the motion sequence (FRC_SetUFrame).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, frame_number: SupportsIndex) -> None: ...
    @property
    def frame_number(self) -> int:
        """The user frame number, 0 to 255."""
    @frame_number.setter
    def frame_number(self, value: SupportsIndex) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcSetUFrame:
        """The `FrcSetUFrame` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcSetUFrameResponse]:
        """The reply class of this request: `FrcSetUFrameResponse`."""

@final
class FrcSetUFrameResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcSetUFrame` (FRC_SetUFrame): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcSetUFrameResponse:
        """The `FrcSetUFrameResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcSetUFrame]:
        """The request class this class answers: `FrcSetUFrame`."""

@final
class FrcSetPayLoad(_InstructionRequest[FrcSetPayLoadResponse], metaclass=_NbType):
    """Selects a payload schedule (FRC_SetPayLoad).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, schedule_number: SupportsIndex) -> None: ...
    @property
    def schedule_number(self) -> int:
        """The payload schedule's number, 0 to 255."""
    @schedule_number.setter
    def schedule_number(self, value: SupportsIndex) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcSetPayLoad:
        """The `FrcSetPayLoad` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcSetPayLoadResponse]:
        """The reply class of this request: `FrcSetPayLoadResponse`."""

@final
class FrcSetPayLoadResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcSetPayLoad` (FRC_SetPayLoad): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcSetPayLoadResponse:
        """The `FrcSetPayLoadResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcSetPayLoad]:
        """The request class this class answers: `FrcSetPayLoad`."""

@final
class FrcLinearRelativeJRep(_InstructionRequest[FrcLinearRelativeJRepResponse], metaclass=_NbType):
    """Moves the TCP in a straight line by an offset given as joint angles (FRC_LinearRelativeJRep).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). `speed` is 0 to 65535 here, and the constructor keeps `term_value` within 1 to
    100. Its arguments, by position or keyword, are read-write properties of the same name: a value of
    the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, joint_angles: JointAngles, speed_type: SpeedType, speed: SupportsIndex, term_type: TermType, term_value: SupportsIndex) -> None: ...
    @property
    def joint_angles(self) -> JointAngles:
        """The offset as joint angles (a copy; the property gives a view)."""
    @joint_angles.setter
    def joint_angles(self, value: JointAngles) -> None: ...
    @property
    def speed_type(self) -> SpeedType:
        """The unit of `speed`."""
    @speed_type.setter
    def speed_type(self, value: SpeedType) -> None: ...
    @property
    def speed(self) -> int:
        """The speed in the unit of `speed_type`, 0 to 65535."""
    @speed.setter
    def speed(self, value: SupportsIndex) -> None: ...
    @property
    def term_type(self) -> TermType:
        """How the motion ends: `FINE` (at rest), `CNT` or `CR` (blended)."""
    @term_type.setter
    def term_type(self, value: TermType) -> None: ...
    @property
    def term_value(self) -> int:
        """The blending of `CNT` or `CR`; the constructor keeps it within 1 to 100."""
    @term_value.setter
    def term_value(self, value: SupportsIndex) -> None: ...
    @property
    def accel_override(self) -> int | None:
        """The acceleration override in percent, 0 to 255, sent as "ACC"; None leaves it out."""
    @accel_override.setter
    def accel_override(self, value: SupportsIndex | None) -> None: ...
    @property
    def lcb(self) -> LocalConditionBlock | None:
        """A local condition block; None (no `LocalConditionBlock` can be made in Python)."""
    @lcb.setter
    def lcb(self, value: LocalConditionBlock | None) -> None: ...
    @property
    def alim(self) -> int | None:
        """The acceleration limit, sent as "ALIM"; None leaves it out.

        Needs RMI major version 5 and `SoftwareOptions.R921`.
        """
    @alim.setter
    def alim(self, value: SupportsIndex | None) -> None: ...
    @property
    def alim_reg(self) -> int | None:
        """The register of the acceleration limit, 0 to 65535, sent as "ALIMREG"; None leaves it out.

        Needs what `alim` needs.
        """
    @alim_reg.setter
    def alim_reg(self, value: SupportsIndex | None) -> None: ...
    @property
    def no_blend(self) -> bool:
        """True sends "NoBlend":"ON"."""
    @no_blend.setter
    def no_blend(self, value: bool) -> None: ...
    @property
    def wrist_joint(self) -> bool:
        """True sends "WristJoint":"ON": wrist joint motion."""
    @wrist_joint.setter
    def wrist_joint(self, value: bool) -> None: ...
    @property
    def mrot(self) -> bool:
        """True sends "MROT":"ON". Needs `SoftwareOptions.R640` and `wrist_joint` true."""
    @mrot.setter
    def mrot(self, value: bool) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcLinearRelativeJRep:
        """The `FrcLinearRelativeJRep` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcLinearRelativeJRepResponse]:
        """The reply class of this request: `FrcLinearRelativeJRepResponse`."""

@final
class FrcLinearRelativeJRepResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcLinearRelativeJRep` (FRC_LinearRelativeJRep): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcLinearRelativeJRepResponse:
        """The `FrcLinearRelativeJRepResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcLinearRelativeJRep]:
        """The request class this class answers: `FrcLinearRelativeJRep`."""

@final
class FrcLinearRelative(_InstructionRequest[FrcLinearRelativeResponse], metaclass=_NbType):
    """Moves the TCP in a straight line by a cartesian offset from where it is (FRC_LinearRelative).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, configuration: Configuration, position: Position, speed_type: SpeedType, speed: SupportsIndex, term_type: TermType, term_value: SupportsIndex) -> None: ...
    @property
    def configuration(self) -> Configuration:
        """The arm configuration of the target (a copy; the property gives a view)."""
    @configuration.setter
    def configuration(self, value: Configuration) -> None: ...
    @property
    def position(self) -> Position:
        """The offset from the current position: x, y, z in millimetres, w, p, r in degrees."""
    @position.setter
    def position(self, value: Position) -> None: ...
    @property
    def speed_type(self) -> SpeedType:
        """The unit of `speed`."""
    @speed_type.setter
    def speed_type(self, value: SpeedType) -> None: ...
    @property
    def speed(self) -> int:
        """The speed, 0 to 4294967295, in the unit of `speed_type`.

        That is mm/s, inch/min, the move's time in 0.1 s steps (`TimeSec`) or in ms, or a percentage of
        the joints' maximum speed.
        """
    @speed.setter
    def speed(self, value: SupportsIndex) -> None: ...
    @property
    def term_type(self) -> TermType:
        """How the motion ends: `FINE` (at rest), `CNT` or `CR` (blended)."""
    @term_type.setter
    def term_type(self, value: TermType) -> None: ...
    @property
    def term_value(self) -> int:
        """The blending of `CNT` or `CR`, 0 to 255."""
    @term_value.setter
    def term_value(self, value: SupportsIndex) -> None: ...
    @property
    def accel_override(self) -> int | None:
        """The acceleration override in percent, 0 to 255, sent as "ACC"; None leaves it out."""
    @accel_override.setter
    def accel_override(self, value: SupportsIndex | None) -> None: ...
    @property
    def lcb(self) -> LocalConditionBlock | None:
        """A local condition block; None (no `LocalConditionBlock` can be made in Python)."""
    @lcb.setter
    def lcb(self, value: LocalConditionBlock | None) -> None: ...
    @property
    def alim(self) -> int | None:
        """The acceleration limit, sent as "ALIM"; None leaves it out.

        Needs RMI major version 5 and `SoftwareOptions.R921`.
        """
    @alim.setter
    def alim(self, value: SupportsIndex | None) -> None: ...
    @property
    def alim_reg(self) -> int | None:
        """The register of the acceleration limit, 0 to 65535, sent as "ALIMREG"; None leaves it out.

        Needs what `alim` needs.
        """
    @alim_reg.setter
    def alim_reg(self, value: SupportsIndex | None) -> None: ...
    @property
    def no_blend(self) -> bool:
        """True sends "NoBlend":"ON"."""
    @no_blend.setter
    def no_blend(self, value: bool) -> None: ...
    @property
    def wrist_joint(self) -> bool:
        """True sends "WristJoint":"ON": wrist joint motion."""
    @wrist_joint.setter
    def wrist_joint(self, value: bool) -> None: ...
    @property
    def mrot(self) -> bool:
        """True sends "MROT":"ON". Needs `SoftwareOptions.R640` and `wrist_joint` true."""
    @mrot.setter
    def mrot(self, value: bool) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcLinearRelative:
        """The `FrcLinearRelative` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcLinearRelativeResponse]:
        """The reply class of this request: `FrcLinearRelativeResponse`."""

@final
class FrcLinearRelativeResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcLinearRelative` (FRC_LinearRelative): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcLinearRelativeResponse:
        """The `FrcLinearRelativeResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcLinearRelative]:
        """The request class this class answers: `FrcLinearRelative`."""

@final
class FrcLinearMotionJRep(_InstructionRequest[FrcLinearMotionJRepResponse], metaclass=_NbType):
    """Moves the TCP in a straight line to a position given as joint angles (FRC_LinearMotionJRep).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, joint_angles: JointAngles, speed_type: SpeedType, speed: SupportsIndex, term_type: TermType, term_value: SupportsIndex) -> None: ...
    @property
    def joint_angles(self) -> JointAngles:
        """The target as joint angles (a copy; the property gives a view)."""
    @joint_angles.setter
    def joint_angles(self, value: JointAngles) -> None: ...
    @property
    def speed_type(self) -> SpeedType:
        """The unit of `speed`."""
    @speed_type.setter
    def speed_type(self, value: SpeedType) -> None: ...
    @property
    def speed(self) -> int:
        """The speed, 0 to 4294967295, in the unit of `speed_type`.

        That is mm/s, inch/min, the move's time in 0.1 s steps (`TimeSec`) or in ms, or a percentage of
        the joints' maximum speed.
        """
    @speed.setter
    def speed(self, value: SupportsIndex) -> None: ...
    @property
    def term_type(self) -> TermType:
        """How the motion ends: `FINE` (at rest), `CNT` or `CR` (blended)."""
    @term_type.setter
    def term_type(self, value: TermType) -> None: ...
    @property
    def term_value(self) -> int:
        """The blending of `CNT` or `CR`, 0 to 255."""
    @term_value.setter
    def term_value(self, value: SupportsIndex) -> None: ...
    @property
    def accel_override(self) -> int | None:
        """The acceleration override in percent, 0 to 255, sent as "ACC"; None leaves it out."""
    @accel_override.setter
    def accel_override(self, value: SupportsIndex | None) -> None: ...
    @property
    def lcb(self) -> LocalConditionBlock | None:
        """A local condition block; None (no `LocalConditionBlock` can be made in Python)."""
    @lcb.setter
    def lcb(self, value: LocalConditionBlock | None) -> None: ...
    @property
    def coord(self) -> OnOff | None:
        """Coordinated motion, sent as "Coord"; None leaves it out."""
    @coord.setter
    def coord(self, value: OnOff | None) -> None: ...
    @property
    def alim(self) -> int | None:
        """The acceleration limit, sent as "ALIM"; None leaves it out.

        Needs RMI major version 5 and `SoftwareOptions.R921`.
        """
    @alim.setter
    def alim(self, value: SupportsIndex | None) -> None: ...
    @property
    def alim_reg(self) -> int | None:
        """The register of the acceleration limit, 0 to 65535, sent as "ALIMREG"; None leaves it out.

        Needs what `alim` needs.
        """
    @alim_reg.setter
    def alim_reg(self, value: SupportsIndex | None) -> None: ...
    @property
    def no_blend(self) -> bool:
        """True sends "NoBlend":"ON"."""
    @no_blend.setter
    def no_blend(self, value: bool) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcLinearMotionJRep:
        """The `FrcLinearMotionJRep` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcLinearMotionJRepResponse]:
        """The reply class of this request: `FrcLinearMotionJRepResponse`."""

@final
class FrcLinearMotionJRepResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcLinearMotionJRep` (FRC_LinearMotionJRep): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcLinearMotionJRepResponse:
        """The `FrcLinearMotionJRepResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcLinearMotionJRep]:
        """The request class this class answers: `FrcLinearMotionJRep`."""

@final
class FrcLinearMotion(_InstructionRequest[FrcLinearMotionResponse], metaclass=_NbType):
    """Moves the TCP in a straight line to a cartesian position (FRC_LinearMotion).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, configuration: Configuration, position: Position, speed_type: SpeedType, speed: SupportsIndex, term_type: TermType, term_value: SupportsIndex) -> None: ...
    @property
    def configuration(self) -> Configuration:
        """The arm configuration of the target (a copy; the property gives a view)."""
    @configuration.setter
    def configuration(self, value: Configuration) -> None: ...
    @property
    def position(self) -> Position:
        """The target position: x, y, z in millimetres, w, p, r in degrees (a copy.

        The property gives a view).
        """
    @position.setter
    def position(self, value: Position) -> None: ...
    @property
    def speed_type(self) -> SpeedType:
        """The unit of `speed`."""
    @speed_type.setter
    def speed_type(self, value: SpeedType) -> None: ...
    @property
    def speed(self) -> int:
        """The speed, 0 to 4294967295, in the unit of `speed_type`.

        That is mm/s, inch/min, the move's time in 0.1 s steps (`TimeSec`) or in ms, or a percentage of
        the joints' maximum speed.
        """
    @speed.setter
    def speed(self, value: SupportsIndex) -> None: ...
    @property
    def term_type(self) -> TermType:
        """How the motion ends: `FINE` (at rest), `CNT` or `CR` (blended)."""
    @term_type.setter
    def term_type(self, value: TermType) -> None: ...
    @property
    def term_value(self) -> int:
        """The blending of `CNT` or `CR`, 0 to 255."""
    @term_value.setter
    def term_value(self, value: SupportsIndex) -> None: ...
    @property
    def accel_override(self) -> int | None:
        """The acceleration override in percent, 0 to 255, sent as "ACC"; None leaves it out."""
    @accel_override.setter
    def accel_override(self, value: SupportsIndex | None) -> None: ...
    @property
    def lcb(self) -> LocalConditionBlock | None:
        """A local condition block; None (no `LocalConditionBlock` can be made in Python)."""
    @lcb.setter
    def lcb(self, value: LocalConditionBlock | None) -> None: ...
    @property
    def coord(self) -> OnOff | None:
        """Coordinated motion, sent as "Coord"; None leaves it out."""
    @coord.setter
    def coord(self, value: OnOff | None) -> None: ...
    @property
    def alim(self) -> int | None:
        """The acceleration limit, sent as "ALIM"; None leaves it out.

        Needs RMI major version 5 and `SoftwareOptions.R921`.
        """
    @alim.setter
    def alim(self, value: SupportsIndex | None) -> None: ...
    @property
    def alim_reg(self) -> int | None:
        """The register of the acceleration limit, 0 to 65535, sent as "ALIMREG"; None leaves it out.

        Needs what `alim` needs.
        """
    @alim_reg.setter
    def alim_reg(self, value: SupportsIndex | None) -> None: ...
    @property
    def no_blend(self) -> bool:
        """True sends "NoBlend":"ON"."""
    @no_blend.setter
    def no_blend(self, value: bool) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcLinearMotion:
        """The `FrcLinearMotion` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcLinearMotionResponse]:
        """The reply class of this request: `FrcLinearMotionResponse`."""

@final
class FrcLinearMotionResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcLinearMotion` (FRC_LinearMotion): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcLinearMotionResponse:
        """The `FrcLinearMotionResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcLinearMotion]:
        """The request class this class answers: `FrcLinearMotion`."""

@final
class FrcJointRelativeJRep(_InstructionRequest[FrcJointRelativeJRepResponse], metaclass=_NbType):
    """Moves all axes together by joint offsets (FRC_JointRelativeJRep).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, joint_angles: JointAngles, speed_type: SpeedType, speed: SupportsIndex, term_type: TermType, term_value: SupportsIndex) -> None: ...
    @property
    def joint_angles(self) -> JointAngles:
        """The offsets as joint angles (a copy; the property gives a view)."""
    @joint_angles.setter
    def joint_angles(self, value: JointAngles) -> None: ...
    @property
    def speed_type(self) -> SpeedType:
        """The unit of `speed`."""
    @speed_type.setter
    def speed_type(self, value: SpeedType) -> None: ...
    @property
    def speed(self) -> int:
        """The speed, 0 to 4294967295, in the unit of `speed_type`.

        That is mm/s, inch/min, the move's time in 0.1 s steps (`TimeSec`) or in ms, or a percentage of
        the joints' maximum speed.
        """
    @speed.setter
    def speed(self, value: SupportsIndex) -> None: ...
    @property
    def term_type(self) -> TermType:
        """How the motion ends: `FINE` (at rest), `CNT` or `CR` (blended)."""
    @term_type.setter
    def term_type(self, value: TermType) -> None: ...
    @property
    def term_value(self) -> int:
        """The blending of `CNT` or `CR`, 0 to 255."""
    @term_value.setter
    def term_value(self, value: SupportsIndex) -> None: ...
    @property
    def accel_override(self) -> int | None:
        """The acceleration override in percent, 0 to 255, sent as "ACC"; None leaves it out."""
    @accel_override.setter
    def accel_override(self, value: SupportsIndex | None) -> None: ...
    @property
    def lcb(self) -> LocalConditionBlock | None:
        """A local condition block; None (no `LocalConditionBlock` can be made in Python)."""
    @lcb.setter
    def lcb(self, value: LocalConditionBlock | None) -> None: ...
    @property
    def no_blend(self) -> bool:
        """True sends "NoBlend":"ON"."""
    @no_blend.setter
    def no_blend(self, value: bool) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcJointRelativeJRep:
        """The `FrcJointRelativeJRep` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcJointRelativeJRepResponse]:
        """The reply class of this request: `FrcJointRelativeJRepResponse`."""

@final
class FrcJointRelativeJRepResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcJointRelativeJRep` (FRC_JointRelativeJRep): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcJointRelativeJRepResponse:
        """The `FrcJointRelativeJRepResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcJointRelativeJRep]:
        """The request class this class answers: `FrcJointRelativeJRep`."""

@final
class FrcJointRelative(_InstructionRequest[FrcJointRelativeResponse], metaclass=_NbType):
    """Moves all axes together by a cartesian offset from where the robot is (FRC_JointRelative).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, configuration: Configuration, position: Position, speed_type: SpeedType, speed: SupportsIndex, term_type: TermType, term_value: SupportsIndex) -> None: ...
    @property
    def configuration(self) -> Configuration:
        """The arm configuration of the target (a copy; the property gives a view)."""
    @configuration.setter
    def configuration(self, value: Configuration) -> None: ...
    @property
    def position(self) -> Position:
        """The offset from the current position: x, y, z in millimetres, w, p, r in degrees."""
    @position.setter
    def position(self, value: Position) -> None: ...
    @property
    def speed_type(self) -> SpeedType:
        """The unit of `speed`."""
    @speed_type.setter
    def speed_type(self, value: SpeedType) -> None: ...
    @property
    def speed(self) -> int:
        """The speed, 0 to 4294967295, in the unit of `speed_type`.

        That is mm/s, inch/min, the move's time in 0.1 s steps (`TimeSec`) or in ms, or a percentage of
        the joints' maximum speed.
        """
    @speed.setter
    def speed(self, value: SupportsIndex) -> None: ...
    @property
    def term_type(self) -> TermType:
        """How the motion ends: `FINE` (at rest), `CNT` or `CR` (blended)."""
    @term_type.setter
    def term_type(self, value: TermType) -> None: ...
    @property
    def term_value(self) -> int:
        """The blending of `CNT` or `CR`, 0 to 255."""
    @term_value.setter
    def term_value(self, value: SupportsIndex) -> None: ...
    @property
    def accel_override(self) -> int | None:
        """The acceleration override in percent, 0 to 255, sent as "ACC"; None leaves it out."""
    @accel_override.setter
    def accel_override(self, value: SupportsIndex | None) -> None: ...
    @property
    def lcb(self) -> LocalConditionBlock | None:
        """A local condition block; None (no `LocalConditionBlock` can be made in Python)."""
    @lcb.setter
    def lcb(self, value: LocalConditionBlock | None) -> None: ...
    @property
    def no_blend(self) -> bool:
        """True sends "NoBlend":"ON"."""
    @no_blend.setter
    def no_blend(self, value: bool) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcJointRelative:
        """The `FrcJointRelative` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcJointRelativeResponse]:
        """The reply class of this request: `FrcJointRelativeResponse`."""

@final
class FrcJointRelativeResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcJointRelative` (FRC_JointRelative): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcJointRelativeResponse:
        """The `FrcJointRelativeResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcJointRelative]:
        """The request class this class answers: `FrcJointRelative`."""

@final
class FrcJointMotionJRep(_InstructionRequest[FrcJointMotionJRepResponse], metaclass=_NbType):
    """Moves all axes together to joint angles (FRC_JointMotionJRep).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, joint_angles: JointAngles, speed_type: SpeedType, speed: SupportsIndex, term_type: TermType, term_value: SupportsIndex) -> None: ...
    @property
    def joint_angles(self) -> JointAngles:
        """The target as joint angles (a copy; the property gives a view)."""
    @joint_angles.setter
    def joint_angles(self, value: JointAngles) -> None: ...
    @property
    def speed_type(self) -> SpeedType:
        """The unit of `speed`."""
    @speed_type.setter
    def speed_type(self, value: SpeedType) -> None: ...
    @property
    def speed(self) -> int:
        """The speed, 0 to 4294967295, in the unit of `speed_type`.

        That is mm/s, inch/min, the move's time in 0.1 s steps (`TimeSec`) or in ms, or a percentage of
        the joints' maximum speed.
        """
    @speed.setter
    def speed(self, value: SupportsIndex) -> None: ...
    @property
    def term_type(self) -> TermType:
        """How the motion ends: `FINE` (at rest), `CNT` or `CR` (blended)."""
    @term_type.setter
    def term_type(self, value: TermType) -> None: ...
    @property
    def term_value(self) -> int:
        """The blending of `CNT` or `CR`, 0 to 255."""
    @term_value.setter
    def term_value(self, value: SupportsIndex) -> None: ...
    @property
    def accel_override(self) -> int | None:
        """The acceleration override in percent, 0 to 255, sent as "ACC"; None leaves it out."""
    @accel_override.setter
    def accel_override(self, value: SupportsIndex | None) -> None: ...
    @property
    def lcb(self) -> LocalConditionBlock | None:
        """A local condition block; None (no `LocalConditionBlock` can be made in Python)."""
    @lcb.setter
    def lcb(self, value: LocalConditionBlock | None) -> None: ...
    @property
    def no_blend(self) -> bool:
        """True sends "NoBlend":"ON"."""
    @no_blend.setter
    def no_blend(self, value: bool) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcJointMotionJRep:
        """The `FrcJointMotionJRep` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcJointMotionJRepResponse]:
        """The reply class of this request: `FrcJointMotionJRepResponse`."""

@final
class FrcJointMotionJRepResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcJointMotionJRep` (FRC_JointMotionJRep): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcJointMotionJRepResponse:
        """The `FrcJointMotionJRepResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcJointMotionJRep]:
        """The request class this class answers: `FrcJointMotionJRep`."""

@final
class FrcJointMotion(_InstructionRequest[FrcJointMotionResponse], metaclass=_NbType):
    """Moves all axes together to a cartesian position (FRC_JointMotion).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, configuration: Configuration, position: Position, speed_type: SpeedType, speed: SupportsIndex, term_type: TermType, term_value: SupportsIndex) -> None: ...
    @property
    def configuration(self) -> Configuration:
        """The arm configuration of the target (a copy; the property gives a view)."""
    @configuration.setter
    def configuration(self, value: Configuration) -> None: ...
    @property
    def position(self) -> Position:
        """The target position: x, y, z in millimetres, w, p, r in degrees (a copy.

        The property gives a view).
        """
    @position.setter
    def position(self, value: Position) -> None: ...
    @property
    def speed_type(self) -> SpeedType:
        """The unit of `speed`."""
    @speed_type.setter
    def speed_type(self, value: SpeedType) -> None: ...
    @property
    def speed(self) -> int:
        """The speed, 0 to 4294967295, in the unit of `speed_type`.

        That is mm/s, inch/min, the move's time in 0.1 s steps (`TimeSec`) or in ms, or a percentage of
        the joints' maximum speed.
        """
    @speed.setter
    def speed(self, value: SupportsIndex) -> None: ...
    @property
    def term_type(self) -> TermType:
        """How the motion ends: `FINE` (at rest), `CNT` or `CR` (blended)."""
    @term_type.setter
    def term_type(self, value: TermType) -> None: ...
    @property
    def term_value(self) -> int:
        """The blending of `CNT` or `CR`, 0 to 255."""
    @term_value.setter
    def term_value(self, value: SupportsIndex) -> None: ...
    @property
    def accel_override(self) -> int | None:
        """The acceleration override in percent, 0 to 255, sent as "ACC"; None leaves it out."""
    @accel_override.setter
    def accel_override(self, value: SupportsIndex | None) -> None: ...
    @property
    def lcb(self) -> LocalConditionBlock | None:
        """A local condition block; None (no `LocalConditionBlock` can be made in Python)."""
    @lcb.setter
    def lcb(self, value: LocalConditionBlock | None) -> None: ...
    @property
    def no_blend(self) -> bool:
        """True sends "NoBlend":"ON"."""
    @no_blend.setter
    def no_blend(self, value: bool) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcJointMotion:
        """The `FrcJointMotion` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcJointMotionResponse]:
        """The reply class of this request: `FrcJointMotionResponse`."""

@final
class FrcJointMotionResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcJointMotion` (FRC_JointMotion): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcJointMotionResponse:
        """The `FrcJointMotionResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcJointMotion]:
        """The request class this class answers: `FrcJointMotion`."""

@final
class FrcCircularRelative(_InstructionRequest[FrcCircularRelativeResponse], metaclass=_NbType):
    """Moves the TCP on a circular arc by cartesian offsets, through a via point (FRC_CircularRelative).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, configuration: Configuration, position: Position, via_configuration: Configuration, via_position: Position, speed_type: SpeedType, speed: SupportsIndex, term_type: TermType, term_value: SupportsIndex) -> None: ...
    @property
    def configuration(self) -> Configuration:
        """The arm configuration of the target (a copy; the property gives a view)."""
    @configuration.setter
    def configuration(self, value: Configuration) -> None: ...
    @property
    def position(self) -> Position:
        """The offset of the end point: x, y, z in millimetres, w, p, r in degrees."""
    @position.setter
    def position(self, value: Position) -> None: ...
    @property
    def via_configuration(self) -> Configuration:
        """The arm configuration at the via point."""
    @via_configuration.setter
    def via_configuration(self, value: Configuration) -> None: ...
    @property
    def via_position(self) -> Position:
        """The offset of the via point."""
    @via_position.setter
    def via_position(self, value: Position) -> None: ...
    @property
    def speed_type(self) -> SpeedType:
        """The unit of `speed`."""
    @speed_type.setter
    def speed_type(self, value: SpeedType) -> None: ...
    @property
    def speed(self) -> int:
        """The speed, 0 to 4294967295, in the unit of `speed_type`.

        That is mm/s, inch/min, the move's time in 0.1 s steps (`TimeSec`) or in ms, or a percentage of
        the joints' maximum speed.
        """
    @speed.setter
    def speed(self, value: SupportsIndex) -> None: ...
    @property
    def term_type(self) -> TermType:
        """How the motion ends: `FINE` (at rest), `CNT` or `CR` (blended)."""
    @term_type.setter
    def term_type(self, value: TermType) -> None: ...
    @property
    def term_value(self) -> int:
        """The blending of `CNT` or `CR`, 0 to 255."""
    @term_value.setter
    def term_value(self, value: SupportsIndex) -> None: ...
    @property
    def accel_override(self) -> int | None:
        """The acceleration override in percent, 0 to 255, sent as "ACC"; None leaves it out."""
    @accel_override.setter
    def accel_override(self, value: SupportsIndex | None) -> None: ...
    @property
    def lcb(self) -> LocalConditionBlock | None:
        """A local condition block; None (no `LocalConditionBlock` can be made in Python)."""
    @lcb.setter
    def lcb(self, value: LocalConditionBlock | None) -> None: ...
    @property
    def no_blend(self) -> bool:
        """True sends "NoBlend":"ON"."""
    @no_blend.setter
    def no_blend(self, value: bool) -> None: ...
    @property
    def wrist_joint(self) -> bool:
        """True sends "WristJoint":"ON": wrist joint motion."""
    @wrist_joint.setter
    def wrist_joint(self, value: bool) -> None: ...
    @property
    def mrot(self) -> bool:
        """True sends "MROT":"ON". Needs `SoftwareOptions.R640` and `wrist_joint` true."""
    @mrot.setter
    def mrot(self, value: bool) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcCircularRelative:
        """The `FrcCircularRelative` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcCircularRelativeResponse]:
        """The reply class of this request: `FrcCircularRelativeResponse`."""

@final
class FrcCircularRelativeResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcCircularRelative` (FRC_CircularRelative): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcCircularRelativeResponse:
        """The `FrcCircularRelativeResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcCircularRelative]:
        """The request class this class answers: `FrcCircularRelative`."""

@final
class FrcCircularMotion(_InstructionRequest[FrcCircularMotionResponse], metaclass=_NbType):
    """Moves the TCP on a circular arc through a via point to a cartesian position (FRC_CircularMotion).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Its arguments, by position or keyword, are read-write properties of the same
    name: a value of the wrong type raises `TypeError`, an integer out of range `OverflowError`.
    """
    def __init__(self, configuration: Configuration, position: Position, via_configuration: Configuration, via_position: Position, speed_type: SpeedType, speed: SupportsIndex, term_type: TermType, term_value: SupportsIndex) -> None: ...
    @property
    def configuration(self) -> Configuration:
        """The arm configuration of the target (a copy; the property gives a view)."""
    @configuration.setter
    def configuration(self, value: Configuration) -> None: ...
    @property
    def position(self) -> Position:
        """The target position: x, y, z in millimetres, w, p, r in degrees (a copy.

        The property gives a view).
        """
    @position.setter
    def position(self, value: Position) -> None: ...
    @property
    def via_configuration(self) -> Configuration:
        """The arm configuration at the via point."""
    @via_configuration.setter
    def via_configuration(self, value: Configuration) -> None: ...
    @property
    def via_position(self) -> Position:
        """The via point the arc passes through."""
    @via_position.setter
    def via_position(self, value: Position) -> None: ...
    @property
    def speed_type(self) -> SpeedType:
        """The unit of `speed`."""
    @speed_type.setter
    def speed_type(self, value: SpeedType) -> None: ...
    @property
    def speed(self) -> int:
        """The speed, 0 to 4294967295, in the unit of `speed_type`.

        That is mm/s, inch/min, the move's time in 0.1 s steps (`TimeSec`) or in ms, or a percentage of
        the joints' maximum speed.
        """
    @speed.setter
    def speed(self, value: SupportsIndex) -> None: ...
    @property
    def term_type(self) -> TermType:
        """How the motion ends: `FINE` (at rest), `CNT` or `CR` (blended)."""
    @term_type.setter
    def term_type(self, value: TermType) -> None: ...
    @property
    def term_value(self) -> int:
        """The blending of `CNT` or `CR`, 0 to 255."""
    @term_value.setter
    def term_value(self, value: SupportsIndex) -> None: ...
    @property
    def accel_override(self) -> int | None:
        """The acceleration override in percent, 0 to 255, sent as "ACC"; None leaves it out."""
    @accel_override.setter
    def accel_override(self, value: SupportsIndex | None) -> None: ...
    @property
    def lcb(self) -> LocalConditionBlock | None:
        """A local condition block; None (no `LocalConditionBlock` can be made in Python)."""
    @lcb.setter
    def lcb(self, value: LocalConditionBlock | None) -> None: ...
    @property
    def no_blend(self) -> bool:
        """True sends "NoBlend":"ON"."""
    @no_blend.setter
    def no_blend(self, value: bool) -> None: ...
    @property
    def wrist_joint(self) -> bool:
        """True sends "WristJoint":"ON": wrist joint motion."""
    @wrist_joint.setter
    def wrist_joint(self, value: bool) -> None: ...
    @property
    def mrot(self) -> bool:
        """True sends "MROT":"ON". Needs `SoftwareOptions.R640` and `wrist_joint` true."""
    @mrot.setter
    def mrot(self, value: bool) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcCircularMotion:
        """The `FrcCircularMotion` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcCircularMotionResponse]:
        """The reply class of this request: `FrcCircularMotionResponse`."""

@final
class FrcCircularMotionResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcCircularMotion` (FRC_CircularMotion): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcCircularMotionResponse:
        """The `FrcCircularMotionResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcCircularMotion]:
        """The request class this class answers: `FrcCircularMotion`."""

@final
class FrcCall(_InstructionRequest[FrcCallResponse], metaclass=_NbType):
    """Calls a TP program on the controller (FRC_Call).

    An instruction: answered once completed, in the order sent; needs the RMI program started
    (`FrcInitialize`). Needs RMI major version 4 or later. Its arguments, by position or keyword, are
    read-write properties of the same name: a value of the wrong type raises `TypeError`, an integer out
    of range `OverflowError`.
    """
    def __init__(self, program_name: str) -> None: ...
    @property
    def program_name(self) -> str:
        """The name of the TP program to call."""
    @program_name.setter
    def program_name(self, value: str) -> None: ...
    def into_send_packet(self) -> SendPacket:
        """This request in its `SendPacket` envelope."""
    @staticmethod
    def from_send_packet(packet: SendPacket) -> FrcCall:
        """The `FrcCall` a `SendPacket` holds.

        Raises:
            ValueError: The envelope holds another request ("Packet type mismatch").
            TypeError: `packet` is not a `SendPacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcCallResponse]:
        """The reply class of this request: `FrcCallResponse`."""

@final
class FrcCallResponse(_InstructionReply, metaclass=_NbType):
    """The reply to `FrcCall` (FRC_Call): the instruction has completed."""
    @property
    def error_id(self) -> int:
        """The controller's error number ("ErrorID").

        0 in a reply a wait returns: a nonzero one raises `rmi.CommandError`.
        """
    @error_id.setter
    def error_id(self, value: SupportsIndex) -> None: ...
    @property
    def sequence_id(self) -> int:
        """The instruction's SequenceID: 1 for the first after `connect()` or an accepted `FrcInitialize`."""
    @sequence_id.setter
    def sequence_id(self, value: SupportsIndex) -> None: ...
    def into_response_packet(self) -> ResponsePacket:
        """This reply in its `ResponsePacket` envelope."""
    @staticmethod
    def from_response_packet(packet: ResponsePacket) -> FrcCallResponse:
        """The `FrcCallResponse` a `ResponsePacket` holds.

        Raises:
            ValueError: The envelope holds another reply ("Packet type mismatch").
            TypeError: `packet` is not a `ResponsePacket`.
        """
    @staticmethod
    def counterpart_typeinfo() -> type[FrcCall]:
        """The request class this class answers: `FrcCall`."""

@disjoint_base
class Instruction(metaclass=_NbType):
    """An instruction request, as a variant class per instruction; `_0` is the request."""
    @final
    class FrcWaitDIN(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcWaitDIN` request."""
        def __init__(self, _0: _rmi.FrcWaitDIN) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWaitDIN:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWaitDIN:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSetUFrame(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcSetUFrame` request."""
        def __init__(self, _0: _rmi.FrcSetUFrame) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSetUFrame:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSetUFrame:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSetUTool(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcSetUTool` request."""
        def __init__(self, _0: _rmi.FrcSetUTool) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSetUTool:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSetUTool:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcWaitTime(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcWaitTime` request."""
        def __init__(self, _0: _rmi.FrcWaitTime) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWaitTime:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWaitTime:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSetPayLoad(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcSetPayLoad` request."""
        def __init__(self, _0: _rmi.FrcSetPayLoad) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSetPayLoad:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSetPayLoad:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcCall(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcCall` request."""
        def __init__(self, _0: _rmi.FrcCall) -> None: ...
        @property
        def _0(self) -> _rmi.FrcCall:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcCall:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcLinearMotion(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcLinearMotion` request."""
        def __init__(self, _0: _rmi.FrcLinearMotion) -> None: ...
        @property
        def _0(self) -> _rmi.FrcLinearMotion:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcLinearMotion:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcLinearRelative(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcLinearRelative` request."""
        def __init__(self, _0: _rmi.FrcLinearRelative) -> None: ...
        @property
        def _0(self) -> _rmi.FrcLinearRelative:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcLinearRelative:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcLinearRelativeJRep(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcLinearRelativeJRep` request."""
        def __init__(self, _0: _rmi.FrcLinearRelativeJRep) -> None: ...
        @property
        def _0(self) -> _rmi.FrcLinearRelativeJRep:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcLinearRelativeJRep:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcJointMotion(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcJointMotion` request."""
        def __init__(self, _0: _rmi.FrcJointMotion) -> None: ...
        @property
        def _0(self) -> _rmi.FrcJointMotion:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcJointMotion:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcJointRelative(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcJointRelative` request."""
        def __init__(self, _0: _rmi.FrcJointRelative) -> None: ...
        @property
        def _0(self) -> _rmi.FrcJointRelative:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcJointRelative:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcCircularMotion(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcCircularMotion` request."""
        def __init__(self, _0: _rmi.FrcCircularMotion) -> None: ...
        @property
        def _0(self) -> _rmi.FrcCircularMotion:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcCircularMotion:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcCircularRelative(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcCircularRelative` request."""
        def __init__(self, _0: _rmi.FrcCircularRelative) -> None: ...
        @property
        def _0(self) -> _rmi.FrcCircularRelative:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcCircularRelative:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcJointMotionJRep(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcJointMotionJRep` request."""
        def __init__(self, _0: _rmi.FrcJointMotionJRep) -> None: ...
        @property
        def _0(self) -> _rmi.FrcJointMotionJRep:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcJointMotionJRep:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcJointRelativeJRep(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcJointRelativeJRep` request."""
        def __init__(self, _0: _rmi.FrcJointRelativeJRep) -> None: ...
        @property
        def _0(self) -> _rmi.FrcJointRelativeJRep:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcJointRelativeJRep:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcLinearMotionJRep(Instruction, metaclass=_NbType):
        """A `Instruction` holding an `FrcLinearMotionJRep` request."""
        def __init__(self, _0: _rmi.FrcLinearMotionJRep) -> None: ...
        @property
        def _0(self) -> _rmi.FrcLinearMotionJRep:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcLinearMotionJRep:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @property
    def packet_name(self) -> str:
        """The wire name of the instruction held ("FRC_WaitTime")."""

@disjoint_base
class InstructionResponse(metaclass=_NbType):
    """An instruction's reply, as a variant class per instruction; `_0` is the reply."""
    @final
    class FrcWaitDIN(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcWaitDIN`."""
        def __init__(self, _0: _rmi.FrcWaitDINResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWaitDINResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWaitDINResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSetUFrame(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcSetUFrame`."""
        def __init__(self, _0: _rmi.FrcSetUFrameResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSetUFrameResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSetUFrameResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSetUTool(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcSetUTool`."""
        def __init__(self, _0: _rmi.FrcSetUToolResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSetUToolResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSetUToolResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcWaitTime(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcWaitTime`."""
        def __init__(self, _0: _rmi.FrcWaitTimeResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcWaitTimeResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcWaitTimeResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcSetPayLoad(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcSetPayLoad`."""
        def __init__(self, _0: _rmi.FrcSetPayLoadResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcSetPayLoadResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcSetPayLoadResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcCall(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcCall`."""
        def __init__(self, _0: _rmi.FrcCallResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcCallResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcCallResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcLinearMotion(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcLinearMotion`."""
        def __init__(self, _0: _rmi.FrcLinearMotionResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcLinearMotionResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcLinearMotionResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcLinearRelative(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcLinearRelative`."""
        def __init__(self, _0: _rmi.FrcLinearRelativeResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcLinearRelativeResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcLinearRelativeResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcLinearRelativeJRep(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcLinearRelativeJRep`."""
        def __init__(self, _0: _rmi.FrcLinearRelativeJRepResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcLinearRelativeJRepResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcLinearRelativeJRepResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcJointMotion(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcJointMotion`."""
        def __init__(self, _0: _rmi.FrcJointMotionResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcJointMotionResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcJointMotionResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcJointRelative(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcJointRelative`."""
        def __init__(self, _0: _rmi.FrcJointRelativeResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcJointRelativeResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcJointRelativeResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcCircularMotion(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcCircularMotion`."""
        def __init__(self, _0: _rmi.FrcCircularMotionResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcCircularMotionResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcCircularMotionResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcCircularRelative(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcCircularRelative`."""
        def __init__(self, _0: _rmi.FrcCircularRelativeResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcCircularRelativeResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcCircularRelativeResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcJointMotionJRep(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcJointMotionJRep`."""
        def __init__(self, _0: _rmi.FrcJointMotionJRepResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcJointMotionJRepResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcJointMotionJRepResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcJointRelativeJRep(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcJointRelativeJRep`."""
        def __init__(self, _0: _rmi.FrcJointRelativeJRepResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcJointRelativeJRepResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcJointRelativeJRepResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class FrcLinearMotionJRep(InstructionResponse, metaclass=_NbType):
        """A `InstructionResponse` holding the reply to `FrcLinearMotionJRep`."""
        def __init__(self, _0: _rmi.FrcLinearMotionJRepResponse) -> None: ...
        @property
        def _0(self) -> _rmi.FrcLinearMotionJRepResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.FrcLinearMotionJRepResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @property
    def packet_name(self) -> str:
        """The wire name of the instruction the reply answers."""
    @property
    def sequence_id(self) -> int:
        """The reply's SequenceID."""
    @property
    def error_id(self) -> int:
        """The reply's "ErrorID"."""

@final
class OnOff(metaclass=_NbType):
    """On or off: `ON` (sent as "ON") or `OFF` ("OFF")."""
    ON: ClassVar[OnOff]
    OFF: ClassVar[OnOff]
    def __int__(self) -> int:
        """The member's number."""

@final
class ApplicationType(metaclass=_NbType):
    """The application an RMI program is for, in `FrcInitialize(application=...)`."""
    Handling: ClassVar[ApplicationType]
    Arc: ClassVar[ApplicationType]
    Spot: ClassVar[ApplicationType]
    Dispense: ClassVar[ApplicationType]
    def __int__(self) -> int:
        """The member's number."""

@final
class FrameData(metaclass=_NbType):
    """A user or tool frame: origin x, y, z in millimetres, orientation w, p, r in degrees.

    Each value is kept as a 32-bit float. Records compare equal field by field; copy, deepcopy
    and pickle give an equal record.

    Raises:
        ValueError: A value that is not finite or beyond the 32-bit range.
        TypeError: A value that is not a number.
    """
    def __init__(self, x: SupportsFloat, y: SupportsFloat, z: SupportsFloat, w: SupportsFloat, p: SupportsFloat, r: SupportsFloat) -> None: ...
    @property
    def x(self) -> float:
        """X, millimetres."""
    @x.setter
    def x(self, value: SupportsFloat) -> None: ...
    @property
    def y(self) -> float:
        """Y, millimetres."""
    @y.setter
    def y(self, value: SupportsFloat) -> None: ...
    @property
    def z(self) -> float:
        """Z, millimetres."""
    @z.setter
    def z(self, value: SupportsFloat) -> None: ...
    @property
    def w(self) -> float:
        """W, degrees."""
    @w.setter
    def w(self, value: SupportsFloat) -> None: ...
    @property
    def p(self) -> float:
        """P, degrees."""
    @p.setter
    def p(self, value: SupportsFloat) -> None: ...
    @property
    def r(self) -> float:
        """R, degrees."""
    @r.setter
    def r(self, value: SupportsFloat) -> None: ...
    def __eq__(self, arg: object, /) -> bool:
        """True when every field is equal; records are not hashable."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __copy__(self) -> Self:
        """A record of its own with the same fields."""
    def __deepcopy__(self, memo: dict[int, object]) -> Self:
        """A record of its own with the same fields."""
    def __reduce__(self) -> tuple[object, ...]:
        """The class and its fields, for pickle."""

@final
class Configuration(metaclass=_NbType):
    """An arm configuration: tool and user frame numbers, front, up, left and flip flags, J4 to J6 turns.

    The frame numbers are 0 to 255, the others -128 to 127.

    Raises:
        OverflowError: A number out of its range.
        TypeError: A value that is not an integer.
    """
    def __init__(
        self,
        utool_number: SupportsIndex,
        uframe_number: SupportsIndex,
        front: SupportsIndex,
        up: SupportsIndex,
        left: SupportsIndex,
        flip: SupportsIndex,
        turn4: SupportsIndex = 0,
        turn5: SupportsIndex = 0,
        turn6: SupportsIndex = 0,
    ) -> None: ...
    @property
    def utool_number(self) -> int:
        """The user tool number, 0 to 255."""
    @utool_number.setter
    def utool_number(self, value: SupportsIndex) -> None: ...
    @property
    def uframe_number(self) -> int:
        """The user frame number, 0 to 255."""
    @uframe_number.setter
    def uframe_number(self, value: SupportsIndex) -> None: ...
    @property
    def front(self) -> int:
        """The front/back flag, -128 to 127."""
    @front.setter
    def front(self, value: SupportsIndex) -> None: ...
    @property
    def up(self) -> int:
        """The up/down flag, -128 to 127."""
    @up.setter
    def up(self, value: SupportsIndex) -> None: ...
    @property
    def left(self) -> int:
        """The left/right flag, -128 to 127."""
    @left.setter
    def left(self, value: SupportsIndex) -> None: ...
    @property
    def flip(self) -> int:
        """The flip flag, -128 to 127."""
    @flip.setter
    def flip(self, value: SupportsIndex) -> None: ...
    @property
    def turn4(self) -> int:
        """The turn number of J4."""
    @turn4.setter
    def turn4(self, value: SupportsIndex) -> None: ...
    @property
    def turn5(self) -> int:
        """The turn number of J5."""
    @turn5.setter
    def turn5(self, value: SupportsIndex) -> None: ...
    @property
    def turn6(self) -> int:
        """The turn number of J6."""
    @turn6.setter
    def turn6(self, value: SupportsIndex) -> None: ...
    def __eq__(self, arg: object, /) -> bool:
        """True when every field is equal; records are not hashable."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __copy__(self) -> Self:
        """A record of its own with the same fields."""
    def __deepcopy__(self, memo: dict[int, object]) -> Self:
        """A record of its own with the same fields."""
    def __reduce__(self) -> tuple[object, ...]:
        """The class and its fields, for pickle."""

@final
class Position(metaclass=_NbType):
    """A cartesian position: x, y, z in millimetres, w, p, r in degrees, and three extended axes.

    Each value is kept as a 32-bit float (0.1 reads back as 0.10000000149011612). A record
    read from a request or reply is a view of it: `move.position.z += 50.0` changes `move`.

    Raises:
        ValueError: A value that is not finite or beyond the 32-bit range.
        TypeError: A value that is not a number.
    """
    def __init__(
        self,
        x: SupportsFloat,
        y: SupportsFloat,
        z: SupportsFloat,
        w: SupportsFloat,
        p: SupportsFloat,
        r: SupportsFloat,
        ext1: SupportsFloat = 0.0,
        ext2: SupportsFloat = 0.0,
        ext3: SupportsFloat = 0.0,
    ) -> None: ...
    @property
    def x(self) -> float:
        """X, millimetres."""
    @x.setter
    def x(self, value: SupportsFloat) -> None: ...
    @property
    def y(self) -> float:
        """Y, millimetres."""
    @y.setter
    def y(self, value: SupportsFloat) -> None: ...
    @property
    def z(self) -> float:
        """Z, millimetres."""
    @z.setter
    def z(self, value: SupportsFloat) -> None: ...
    @property
    def w(self) -> float:
        """W, degrees."""
    @w.setter
    def w(self, value: SupportsFloat) -> None: ...
    @property
    def p(self) -> float:
        """P, degrees."""
    @p.setter
    def p(self, value: SupportsFloat) -> None: ...
    @property
    def r(self) -> float:
        """R, degrees."""
    @r.setter
    def r(self, value: SupportsFloat) -> None: ...
    @property
    def ext1(self) -> float:
        """The first extended axis, in the controller's unit."""
    @ext1.setter
    def ext1(self, value: SupportsFloat) -> None: ...
    @property
    def ext2(self) -> float:
        """The second extended axis."""
    @ext2.setter
    def ext2(self, value: SupportsFloat) -> None: ...
    @property
    def ext3(self) -> float:
        """The third extended axis."""
    @ext3.setter
    def ext3(self, value: SupportsFloat) -> None: ...
    def __eq__(self, arg: object, /) -> bool:
        """True when every field is equal; records are not hashable."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __copy__(self) -> Self:
        """A record of its own with the same fields."""
    def __deepcopy__(self, memo: dict[int, object]) -> Self:
        """A record of its own with the same fields."""
    def __reduce__(self) -> tuple[object, ...]:
        """The class and its fields, for pickle."""

@final
class JointAngles(metaclass=_NbType):
    """Joint angles J1 to J9, kept in `FanucDeg` as 32-bit floats.

    Args:
        format: The format the values are given in; they are converted into `FanucDeg`.
        template: The robot's axes, which decide how each value converts.
        j1: J1, and so on to j9 (j7 to j9 0.0 by default, for a six-axis robot).

    Raises:
        ValueError: An angle that converts to a value that is not finite or beyond the 32-bit
            range.
        TypeError: A value of the wrong type.
    """
    def __init__(
        self,
        format: JointFormat,
        template: JointTemplate,
        j1: SupportsFloat,
        j2: SupportsFloat,
        j3: SupportsFloat,
        j4: SupportsFloat,
        j5: SupportsFloat,
        j6: SupportsFloat,
        j7: SupportsFloat = 0.0,
        j8: SupportsFloat = 0.0,
        j9: SupportsFloat = 0.0,
    ) -> None: ...
    @property
    def j1(self) -> float:
        """J1 in `FanucDeg`; a write stores the value as given, unconverted."""
    @j1.setter
    def j1(self, value: SupportsFloat) -> None: ...
    @property
    def j2(self) -> float:
        """J2 in `FanucDeg`; a write stores the value as given, unconverted."""
    @j2.setter
    def j2(self, value: SupportsFloat) -> None: ...
    @property
    def j3(self) -> float:
        """J3 in `FanucDeg`; a write stores the value as given, unconverted."""
    @j3.setter
    def j3(self, value: SupportsFloat) -> None: ...
    @property
    def j4(self) -> float:
        """J4 in `FanucDeg`; a write stores the value as given, unconverted."""
    @j4.setter
    def j4(self, value: SupportsFloat) -> None: ...
    @property
    def j5(self) -> float:
        """J5 in `FanucDeg`; a write stores the value as given, unconverted."""
    @j5.setter
    def j5(self, value: SupportsFloat) -> None: ...
    @property
    def j6(self) -> float:
        """J6 in `FanucDeg`; a write stores the value as given, unconverted."""
    @j6.setter
    def j6(self, value: SupportsFloat) -> None: ...
    @property
    def j7(self) -> float:
        """J7 in `FanucDeg`; a write stores the value as given, unconverted."""
    @j7.setter
    def j7(self, value: SupportsFloat) -> None: ...
    @property
    def j8(self) -> float:
        """J8 in `FanucDeg`; a write stores the value as given, unconverted."""
    @j8.setter
    def j8(self, value: SupportsFloat) -> None: ...
    @property
    def j9(self) -> float:
        """J9 in `FanucDeg`; a write stores the value as given, unconverted."""
    @j9.setter
    def j9(self, value: SupportsFloat) -> None: ...
    def as_array(self) -> list[float]:
        """The nine angles J1 to J9, in `FanucDeg`."""

@final
class LcbType(metaclass=_NbType):
    """The type of a local condition block: TB, DB or TA."""
    TB: ClassVar[LcbType]
    DB: ClassVar[LcbType]
    TA: ClassVar[LcbType]
    def __int__(self) -> int:
        """The member's number."""

@final
class PortType(metaclass=_NbType):
    """The kind of output of a local condition block: `DOUT` (1) or `ROUT` (2)."""
    DOUT: ClassVar[PortType]
    ROUT: ClassVar[PortType]
    def __int__(self) -> int:
        """The member's number."""

@final
class LocalConditionBlock(metaclass=_NbType):
    """A local condition block of a motion (its properties only): no constructor, and no reply carries one."""
    @property
    def lcb_type(self) -> LcbType:
        """The block's type."""
    @lcb_type.setter
    def lcb_type(self, value: LcbType) -> None: ...
    @property
    def lcb_value(self) -> int:
        """The block's value, 0 to 65535."""
    @lcb_value.setter
    def lcb_value(self, value: SupportsIndex) -> None: ...
    @property
    def port_type(self) -> PortType:
        """The kind of output."""
    @port_type.setter
    def port_type(self, value: PortType) -> None: ...
    @property
    def port_number(self) -> int:
        """The output's number, 0 to 65535."""
    @port_number.setter
    def port_number(self, value: SupportsIndex) -> None: ...
    @property
    def port_value(self) -> OnOff:
        """The output's value."""
    @port_value.setter
    def port_value(self, value: OnOff) -> None: ...

@final
class OffsetRegisterNumbers(metaclass=_NbType):
    """Offset register numbers: no constructor, and no request or reply exposes one."""
    @property
    def offset(self) -> int | None:
        """The offset register's number, 0 to 65535, or None."""
    @offset.setter
    def offset(self, value: SupportsIndex | None) -> None: ...
    @property
    def vision_offset(self) -> int | None:
        """The vision offset register's number, 0 to 65535, or None."""
    @vision_offset.setter
    def vision_offset(self, value: SupportsIndex | None) -> None: ...
    @property
    def tool_offset(self) -> int | None:
        """The tool offset register's number, 0 to 65535, or None."""
    @tool_offset.setter
    def tool_offset(self, value: SupportsIndex | None) -> None: ...

@final
class TermType(metaclass=_NbType):
    """How a motion ends: `FINE` at rest, `CNT` or `CR` blended into the next (its `term_value`)."""
    FINE: ClassVar[TermType]
    CNT: ClassVar[TermType]
    CR: ClassVar[TermType]
    def __int__(self) -> int:
        """The member's number."""

@final
class SpeedType(metaclass=_NbType):
    """The unit of a motion's `speed`.

    `MMSec` mm/s, `InchMin` inch/min, `TimeSec` the move's time in 0.1 s steps,
    `MilliSeconds` the move's time in ms, `Percent` a percentage of the joints' maximum speed.
    A joint motion takes `Percent`, `TimeSec` or `MilliSeconds`; the controller refuses
    `MMSec` there ("Invalid Speed Type").
    """
    MMSec: ClassVar[SpeedType]
    InchMin: ClassVar[SpeedType]
    TimeSec: ClassVar[SpeedType]
    MilliSeconds: ClassVar[SpeedType]
    Percent: ClassVar[SpeedType]
    def __int__(self) -> int:
        """The member's number."""

@final
class PalletizingMode(metaclass=_NbType):
    """A palletizing mode for `FrcInitialize(palletizing_mode=...)`, sent as the member's name."""
    ZERODN: ClassVar[PalletizingMode]
    ZEROUP: ClassVar[PalletizingMode]
    PSPIDN: ClassVar[PalletizingMode]
    PSPIUP: ClassVar[PalletizingMode]
    MSPIDN: ClassVar[PalletizingMode]
    MSPIUP: ClassVar[PalletizingMode]
    def __int__(self) -> int:
        """The member's number."""

@disjoint_base
class SendPacket(metaclass=_NbType):
    """A request in its envelope.

    `SendPacket.Command`, `.Instruction` or `.Communication` holds the family's variant as `_0`.
    """
    @final
    class Communication(SendPacket, metaclass=_NbType):
        """A `SendPacket` holding a `Communication`."""
        def __init__(self, _0: _rmi.Communication) -> None: ...
        @property
        def _0(self) -> _rmi.Communication:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.Communication:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class Command(SendPacket, metaclass=_NbType):
        """A `SendPacket` holding a `Command`."""
        def __init__(self, _0: _rmi.Command) -> None: ...
        @property
        def _0(self) -> _rmi.Command:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.Command:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class Instruction(SendPacket, metaclass=_NbType):
        """A `SendPacket` holding a `Instruction`."""
        def __init__(self, _0: _rmi.Instruction) -> None: ...
        @property
        def _0(self) -> _rmi.Instruction:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.Instruction:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class Never(SendPacket, metaclass=_NbType):
        """A variant no packet takes; none is ever made."""
        def __init__(self, _0: object) -> None: ...
        @property
        def _0(self) -> object:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> object:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""

@disjoint_base
class ResponsePacket(metaclass=_NbType):
    """A reply in its envelope.

    `ResponsePacket.Command`, `.Instruction` or `.Communication` holds the family's variant as `_0`.
    """
    @final
    class Communication(ResponsePacket, metaclass=_NbType):
        """A `ResponsePacket` holding a `CommunicationResponse`."""
        def __init__(self, _0: _rmi.CommunicationResponse) -> None: ...
        @property
        def _0(self) -> _rmi.CommunicationResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.CommunicationResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class Command(ResponsePacket, metaclass=_NbType):
        """A `ResponsePacket` holding a `CommandResponse`."""
        def __init__(self, _0: _rmi.CommandResponse) -> None: ...
        @property
        def _0(self) -> _rmi.CommandResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.CommandResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class Instruction(ResponsePacket, metaclass=_NbType):
        """A `ResponsePacket` holding a `InstructionResponse`."""
        def __init__(self, _0: _rmi.InstructionResponse) -> None: ...
        @property
        def _0(self) -> _rmi.InstructionResponse:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> _rmi.InstructionResponse:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""
    @final
    class Never(ResponsePacket, metaclass=_NbType):
        """A variant no packet takes; none is ever made."""
        def __init__(self, _0: object) -> None: ...
        @property
        def _0(self) -> object:
            """The packet held."""
        __match_args__ = ("_0",)
        def __getitem__(self, idx: int) -> object:
            """`v[0]` is the packet held; any other index raises `IndexError`."""
        def __len__(self) -> int:
            """1: a variant holds one packet."""

@final
class SoftwareOptions(metaclass=_NbType):
    """A controller software option.

    Listed in `RmiDriverConfig(software_options=[...])`, it gates request fields; it is never sent.
    """
    R921: ClassVar[SoftwareOptions]
    R792: ClassVar[SoftwareOptions]
    R640: ClassVar[SoftwareOptions]
    R904: ClassVar[SoftwareOptions]
    R806: ClassVar[SoftwareOptions]
    def __int__(self) -> int:
        """The member's number."""

# Exceptions

class RmiError(VelmoraError):
    """The base of the RMI driver's exception classes; not raised itself."""
class CommandError(RmiError, RuntimeError):
    """The controller answered the request with an error: only that request failed, the connection goes on.

    A reply's ErrorID ("Fanuc returned error#: Invalid RMI Command. (2556941)"), or the
    controller's FRC_SystemFault or FRC_Terminate ("Rmi system fault or terminate
    received"). Also a `RuntimeError`.
    """
class NetworkError(RmiError, ConnectionError):
    """There is no connection: none was made, or it is gone ("Fanuc appears to be disconnected").

    Also a `ConnectionError`. When `connect()` cannot reach the controller, the subclass named
    after the built-in class Python gives the errno, with the system's text ("Connection
    refused (os error 111)") and the errno in `errno`.
    """
    class OSError(NetworkError, builtins.OSError):
        """Any other errno of the RMI connection: ENETUNREACH or EHOSTUNREACH when no route leads to the
        controller, EMFILE "Too many open files", ....

        Also an `OSError`.
        """
    class BrokenPipeError(NetworkError, builtins.BrokenPipeError):
        """EPIPE: the controller closed the connection while a line was being sent.

        Also a `BrokenPipeError`.
        """
    class ConnectionAbortedError(NetworkError, builtins.ConnectionAbortedError):
        """ECONNABORTED: this host aborted the RMI connection; also a `ConnectionAbortedError`."""
    class ConnectionRefusedError(NetworkError, builtins.ConnectionRefusedError):
        """ECONNREFUSED: nothing listens on the controller's RMI port (16001).

        Also a `ConnectionRefusedError`.
        """
    class ConnectionResetError(NetworkError, builtins.ConnectionResetError):
        """ECONNRESET: the controller (or a gateway) reset the RMI connection.

        Also a `ConnectionResetError`.
        """
    class PermissionError(NetworkError, builtins.PermissionError):
        """EACCES, EPERM: the system may not connect to port 16001 there (a firewall).

        Also a `PermissionError`.
        """
    class TimeoutError(NetworkError, builtins.TimeoutError):
        """ETIMEDOUT (the kernel's keepalive or user time-out ended the connection), or `connect()` whose
        socket time-out ran out.

        Also a `TimeoutError`.
        """
class ProtocolError(RmiError, RuntimeError):
    """A reply the driver cannot read as the request's reply, or a reply that was lost.

    Not JSON, none of the replies it knows ("JSON encoding/decoding error: ..."), the reply to
    another request, or "Reply lost: ..." when a later request (or the driver's own probe, sent
    `timeout_secs` after an unanswered command) was answered first. Also a `RuntimeError`.
    """
class IncompatibleVersionError(RmiError, RuntimeError):
    """The controller's version or options lack what was asked for; also a `RuntimeError`.

    `connect()` to an older controller than `expected_major_version`, or a request field it
    cannot take ("Rmi feature gate validation error: ...").
    """
class InvalidOperationError(RmiError, RuntimeError):
    """The call cannot be made as asked; also a `RuntimeError`.

    A configuration value out of range, a driver already connected, a reply read before it came,
    an instruction not sent while the SequenceID the controller expects is not known (after an
    FRC_Initialize whose reply was lost).
    """
class OperationTimeoutError(RmiError, RuntimeError):
    """A wait ran out of time ("Operation timed out"); the request stays queued.

    A `RuntimeError`, not a `TimeoutError`.
    """
class AbortedError(RmiError, RuntimeError):
    """The instruction will never be answered: FRC_Abort discarded it, or an accepted FRC_Initialize ended
    it.

    "Instruction aborted: ...". Also a `RuntimeError`.
    """
