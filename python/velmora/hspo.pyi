import builtins
import types
from ipaddress import IPv4Address, IPv6Address
from typing import Generic, SupportsFloat, SupportsIndex, TypeVar, final

from velmora import JointFormat, JointTemplate, ThreadConfig
from velmora import VelmoraError, _NbType

__all__ = ["HspoReceiver", "HspoChannel", "initialize_broker", "destroy_broker", "has_broker_errored",
           "TcpCartesianPositionPacket", "JointAnglesPacket", "VariablesPacket", "HspoError", "NetworkError"]

_P = TypeVar("_P", "TcpCartesianPositionPacket", "JointAnglesPacket", "VariablesPacket")

@final
class HspoReceiver(metaclass=_NbType):
    """Receives the HSPO packets of one controller, in three queues.

    The process's broker (`initialize_broker`) receives for every controller; a receiver keeps
    the packets that come from its controller's address: its `tcp`, `joint` and `var`
    channels read them.

    Args:
        ip_of_interest: The controller's IP address (IPv4 or IPv6), as text or an
            `ipaddress` object.
        packet_buffer_size: Packets each channel keeps; when one is full the oldest is dropped.
            0 keeps none: a packet reaches only a `wait_for` that is waiting as it arrives.
        connection_timeout_secs: Seconds after the last packet at which `is_connected()`
            turns false, at the broker's next check (it checks this often, every 1 ms to
            256 ms).

    Raises:
        RuntimeError: No broker runs ("HSPO server not initialized. ..."), or the receiver
            is used in a process forked after it was made.
        ValueError: An address that is not an IP address, or `connection_timeout_secs` not
            above 0.
    """
    def __init__(
        self,
        ip_of_interest: str | IPv4Address | IPv6Address,
        packet_buffer_size: SupportsIndex = 128,
        connection_timeout_secs: SupportsFloat = 0.016,
    ) -> None: ...
    @property
    def tcp(self) -> HspoChannel[TcpCartesianPositionPacket]:
        """The channel of TCP position packets (`TcpCartesianPositionPacket`).

        Each read gives a new channel object on the same queue.
        """
    @property
    def joint(self) -> HspoChannel[JointAnglesPacket]:
        """The channel of joint angle packets (`JointAnglesPacket`).

        Each read gives a new channel object on the same queue.
        """
    @property
    def var(self) -> HspoChannel[VariablesPacket]:
        """The channel of variable packets (`VariablesPacket`).

        Each read gives a new channel object on the same queue.
        """
    def is_connected(self) -> bool:
        """True while packets come from the controller.

        True with a packet, false at the broker's first check more than `connection_timeout_secs`
        after the last one: up to about twice that time after the last packet.
        """

@final
class HspoChannel(Generic[_P], metaclass=_NbType):
    """One queue of a receiver: the packets of one kind, oldest first.

    A program takes packets out with `wait_for`, `try_recv` or `recv_all`. The queue keeps at
    most the receiver's `packet_buffer_size` packets, dropping the oldest.
    """
    def wait_for(self, timeout_secs: SupportsFloat) -> _P | None:
        """Takes the oldest packet, waiting for one up to `timeout_secs` seconds.

        Releases the interpreter lock while it waits; Ctrl-C raises `KeyboardInterrupt`.

        Args:
            timeout_secs: Seconds to wait at most; 0 does not wait.

        Returns:
            The packet, or None when none came in time (at once when the broker is destroyed and
            the queue is empty).

        Raises:
            ValueError: A negative or non-finite `timeout_secs`.
        """
    def try_recv(self) -> _P | None:
        """Takes the oldest packet without waiting: None when the queue is empty."""
    def recv_all(self) -> list[_P]:
        """Takes every packet the queue holds, oldest first (an empty list when there are none)."""
    def clear(self) -> None:
        """Drops every packet the queue holds."""
    def received_at(self, packet: _P) -> float | None:
        """When the broker received a packet of this channel.

        Args:
            packet: A packet of this channel's kind.

        Returns:
            Seconds since the Unix epoch, or None while this channel's stream has received
            nothing.

        Raises:
            TypeError: A packet of another kind.
        """
    def __class_getitem__(cls, key: object) -> types.GenericAlias:
        """`HspoChannel[JointAnglesPacket]`, for annotations."""

def initialize_broker(listen_on: str, thread_config: ThreadConfig | None = None) -> None:
    """Starts the process's one HSPO broker: a UDP socket on `listen_on` and its thread.

    Call it before making any `HspoReceiver`. A second call while a broker runs changes
    nothing.

    Args:
        listen_on: "IPv4:PORT" or "[IPv6]:PORT" of this PC, e.g. "0.0.0.0:15001" (the port the
            controllers send to). Host names, a bare address or a tuple are refused.
        thread_config: Scheduling of the broker's thread; None: normal scheduling.

    Raises:
        ValueError: `listen_on` is not "IP:PORT" ("Invalid SocketAddr format for listen_on").
        hspo.NetworkError: The socket could not be opened, bound or watched ("HSPO server not
            initialized. ..."): `NetworkError.OSError` for an address in use or not of this
            PC, the system's error as its `__cause__`.
    """
def destroy_broker(wait_for_thread: bool = True) -> None:
    """Stops the broker; the receivers' queues keep what they hold.

    Args:
        wait_for_thread: True waits until the broker's thread has ended.
    """
def has_broker_errored() -> bool:
    """Whether the broker's thread has failed.

    A broker can fail only as it starts, where `initialize_broker` raises and keeps none, so
    this answers False with a broker and without one.
    """

@final
class TcpCartesianPositionPacket(metaclass=_NbType):
    """One TCP position packet: the pose the controller sent, unconverted.

    x, y, z and yaw, pitch, roll are in the controller's units (millimetres and degrees on a
    FANUC controller), single precision.
    """
    @property
    def version(self) -> int:
        """The packet format's version, as sent."""
    @property
    def index(self) -> int:
        """The packet's number in the controller's stream."""
    @property
    def clock(self) -> int:
        """The controller's clock in microseconds; it wraps at 2**32."""
    @property
    def motion_group(self) -> int:
        """The motion group the pose belongs to."""
    @property
    def x(self) -> float:
        """X of the TCP, in the controller's unit (millimetres)."""
    @property
    def y(self) -> float:
        """Y of the TCP, in the controller's unit (millimetres)."""
    @property
    def z(self) -> float:
        """Z of the TCP, in the controller's unit (millimetres)."""
    @property
    def yaw(self) -> float:
        """Yaw (W) of the TCP, in the controller's unit (degrees)."""
    @property
    def pitch(self) -> float:
        """Pitch (P) of the TCP, in the controller's unit (degrees)."""
    @property
    def roll(self) -> float:
        """Roll (R) of the TCP, in the controller's unit (degrees)."""
    @property
    def status(self) -> int:
        """The controller's status word, passed through."""
    @property
    def io(self) -> int:
        """The controller's I/O word, passed through."""

@final
class JointAnglesPacket(metaclass=_NbType):
    """One joint angles packet: the angles the controller sent (radians, `FanucRad`)."""
    @property
    def version(self) -> int:
        """The packet format's version, as sent."""
    @property
    def index(self) -> int:
        """The packet's number in the controller's stream."""
    @property
    def clock(self) -> int:
        """The controller's clock in microseconds; it wraps at 2**32."""
    @property
    def motion_group(self) -> int:
        """The motion group the angles belong to."""
    @property
    def status(self) -> int:
        """The controller's status word, passed through."""
    @property
    def io(self) -> int:
        """The controller's I/O word, passed through."""
    def joints(self, format: JointFormat, template: JointTemplate) -> list[float]:
        """The nine joint values J1 to J9, converted from `FanucRad` into `format` (`JointFormat.FanucDeg`
        for degrees.

        Only the template's rotary axes change unit).
        """

@final
class VariablesPacket(metaclass=_NbType):
    """One variables packet: the up to ten values configured on the controller."""
    @property
    def version(self) -> int:
        """The packet format's version, as sent."""
    @property
    def index(self) -> int:
        """The packet's number in the controller's stream."""
    @property
    def clock(self) -> int:
        """The controller's clock in microseconds; it wraps at 2**32."""
    @property
    def data(self) -> list[float]:
        """The ten variable slots, in the order configured on the controller, from index 0."""


class HspoError(VelmoraError):
    """The base of the HSPO receiver's exception classes: its broker's socket.

    The receiver's other errors are built-in classes: `ValueError` and `TypeError` for
    arguments, `RuntimeError` "HSPO server not initialized. ..." for a receiver without a
    broker.
    """
class NetworkError(HspoError, RuntimeError):
    """The broker's socket could not be opened, bound or watched; also a `RuntimeError`.

    Raised by `initialize_broker` with the text "HSPO server not initialized. Please
    initialize the server before creating a driver.", always as one of the subclasses named
    after the built-in class Python gives the errno (`NetworkError.OSError` for an address
    in use, "[Errno 98] Address already in use" as its `__cause__`), the errno in `errno`.
    """
    class OSError(NetworkError, builtins.OSError):
        """Any other errno of the broker's socket: EADDRINUSE (another program holds the port),
        EADDRNOTAVAIL (`listen_on` is no address of this PC), EMFILE "Too many open files", ....

        Also an `OSError`.
        """
    class BrokenPipeError(NetworkError, builtins.BrokenPipeError):
        """EPIPE; also a `BrokenPipeError`."""
    class ConnectionAbortedError(NetworkError, builtins.ConnectionAbortedError):
        """ECONNABORTED; also a `ConnectionAbortedError`."""
    class ConnectionRefusedError(NetworkError, builtins.ConnectionRefusedError):
        """ECONNREFUSED; also a `ConnectionRefusedError`."""
    class ConnectionResetError(NetworkError, builtins.ConnectionResetError):
        """ECONNRESET; also a `ConnectionResetError`."""
    class PermissionError(NetworkError, builtins.PermissionError):
        """EACCES: the system may not bind `listen_on` (a port below 1024 without the right to).

        Also a `PermissionError`.
        """
    class TimeoutError(NetworkError, builtins.TimeoutError):
        """ETIMEDOUT; also a `TimeoutError`."""
