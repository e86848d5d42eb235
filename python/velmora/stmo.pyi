import builtins
from collections.abc import Sequence
from ipaddress import IPv4Address, IPv6Address
from types import TracebackType
from typing import ClassVar, Literal, Protocol, Self, SupportsFloat, SupportsIndex, final, type_check_only

from typing_extensions import disjoint_base

from velmora import JointFormat, JointTemplate, ThreadConfig
from velmora import VelmoraError, _NbType

__all__ = ['PoseData', 'MotionCommandPacket', 'IoType', 'StatusBitfield', 'RobotStatusPacket', 'CommandPositionResponsePacket', 'AxisMotionConstraint', 'JointMovementLimit', 'JointMovementLimits', 'StmoStats', 'StreamMotionDriver', 'StmoControlLoop', 'MoveOutcome', 'MoveHandle', 'check_batch', 'StmoHandle', 'StreamMotionError', 'NetworkError', 'ProtocolError', 'InvalidOperationError', 'OperationTimeoutError', 'StreamEndedError', 'DiscardedError']

@type_check_only
class _Floats(Protocol):
    """Numbers by index, as a list, a tuple or a NumPy array holds them."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsFloat: ...

@type_check_only
class _Rows(Protocol):
    """Rows of numbers by index, as a list of lists or a 2-D NumPy array holds them."""

    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _Floats: ...

@final
class PoseData(metaclass=_NbType):
    """A cartesian pose as the controller counts it, single precision, unconverted.

    x, y, z in millimetres, w, p, r in degrees (rotations about X, Y, Z) on a FANUC controller; e1 to e3
    the extended axes.

    Raises:
        TypeError: A value that is not a number.
    """
    def __init__(
        self, x: SupportsFloat, y: SupportsFloat, z: SupportsFloat, w: SupportsFloat, p: SupportsFloat, r: SupportsFloat, e1: SupportsFloat = 0.0, e2: SupportsFloat = 0.0, e3: SupportsFloat = 0.0
    ) -> None: ...
    @property
    def x(self) -> float:
        """X, in the controller's unit (millimetres)."""
    @x.setter
    def x(self, value: SupportsFloat) -> None: ...
    @property
    def y(self) -> float:
        """Y, in the controller's unit (millimetres)."""
    @y.setter
    def y(self, value: SupportsFloat) -> None: ...
    @property
    def z(self) -> float:
        """Z, in the controller's unit (millimetres)."""
    @z.setter
    def z(self, value: SupportsFloat) -> None: ...
    @property
    def w(self) -> float:
        """W (rotation about X), in the controller's unit (degrees)."""
    @w.setter
    def w(self, value: SupportsFloat) -> None: ...
    @property
    def p(self) -> float:
        """P (rotation about Y), in the controller's unit (degrees)."""
    @p.setter
    def p(self, value: SupportsFloat) -> None: ...
    @property
    def r(self) -> float:
        """R (rotation about Z), in the controller's unit (degrees)."""
    @r.setter
    def r(self, value: SupportsFloat) -> None: ...
    @property
    def e1(self) -> float:
        """The first extended axis, in the controller's unit."""
    @e1.setter
    def e1(self, value: SupportsFloat) -> None: ...
    @property
    def e2(self) -> float:
        """The second extended axis, in the controller's unit."""
    @e2.setter
    def e2(self, value: SupportsFloat) -> None: ...
    @property
    def e3(self) -> float:
        """The third extended axis, in the controller's unit."""
    @e3.setter
    def e3(self, value: SupportsFloat) -> None: ...
    def to_array(self) -> list[float]:
        """The nine values x, y, z, w, p, r, e1, e2, e3 as a list."""

@final
class MotionCommandPacket(metaclass=_NbType):
    """One position command of a stream: joint values or a cartesian pose.

    Made by `try_from_joints` or `from_pose`, never by a constructor. Its I/O fields and
    last-command flag are set with the methods below before it is sent. A position that is not
    finite is taken here and refused (`ValueError`) where the command is queued.
    """
    @staticmethod
    def try_from_joints(format: JointFormat, template: JointTemplate, joints: _Floats) -> MotionCommandPacket:
        """A joint command, converted into `FanucDeg` (the wire's unit).

        Args:
            format: The format `joints` are in.
            template: The robot's axes (4 to 9); only rotary axes change unit.
            joints: One value per axis of `template`, J1 first: a list, a tuple or a NumPy array.
                Values past the ninth are ignored.

        Returns:
            The command.

        Raises:
            stmo.InvalidOperationError: Fewer values than the template has axes ("Joint data len is
                too small: n"), or a template of a joint count the packet cannot carry.
            TypeError: `joints` is not a sequence of numbers.
        """
    @staticmethod
    def from_pose(pose: PoseData) -> MotionCommandPacket:
        """A cartesian command to `pose`.

        Args:
            pose: The target pose, in the controller's units.

        Returns:
            The command.

        Raises:
            TypeError: `pose` is not a `PoseData`.
        """
    def set_read_io(self, io_type: IoType, index: SupportsIndex, mask: SupportsIndex) -> None:
        """Asks the controller for an I/O value with this command.

        The value comes back in a later status' `read_io_value`.

        Args:
            io_type: The kind of I/O.
            index: The I/O's number, 0 to 65535.
            mask: The bits wanted, 0 to 65535.

        Raises:
            OverflowError: `index` or `mask` outside 0 to 65535.
            TypeError: `io_type` is not an `IoType`.
        """
    def set_write_io(self, io_type: IoType, index: SupportsIndex, mask: SupportsIndex, value: SupportsIndex) -> None:
        """Sets outputs with this command.

        Args:
            io_type: The kind of I/O.
            index: The I/O's number, 0 to 65535.
            mask: The bits written, 0 to 65535.
            value: Their values, 0 to 65535.

        Raises:
            OverflowError: A number outside 0 to 65535.
            TypeError: `io_type` is not an `IoType`.
        """
    def set_last_command(self, last: bool) -> None:
        """Marks this command as the last of the stream (or unmarks it).

        The controller ends the stream after a command marked last.

        Args:
            last: True marks it; a NumPy boolean counts as a bool.
        """

@final
class IoType(metaclass=_NbType):
    """The kind of I/O a command reads or writes (DI, DO, RI, RO, SI, SO, WI, WO, UI, UO, WSI, WSO, F, M).

    `None` (reached as `getattr(IoType, "None")`) for none.
    """
    DI: ClassVar[IoType]
    DO: ClassVar[IoType]
    RI: ClassVar[IoType]
    RO: ClassVar[IoType]
    SI: ClassVar[IoType]
    SO: ClassVar[IoType]
    WI: ClassVar[IoType]
    WO: ClassVar[IoType]
    UI: ClassVar[IoType]
    UO: ClassVar[IoType]
    WSI: ClassVar[IoType]
    WSO: ClassVar[IoType]
    F: ClassVar[IoType]
    M: ClassVar[IoType]
    def __int__(self) -> int:
        """The member's number on the wire.

        DI 1, DO 2, RI 8, RO 9, SI 11, SO 12, WI 16, WO 17, UI 20, UO 21, WSI 26, WSO 27, F 35, M 36,
        None 0.
        """

@final
class StatusBitfield(metaclass=_NbType):
    """The bits of a status' `status` word, one method each."""
    def ready_for_commands(self) -> bool:
        """True while the controller takes commands: its ready bit.

        It drops when the controller ends the stream.
        """
    def command_received(self) -> bool:
        """True once the controller has received motion commands.

        The I/O thread sends fillers only while it is set.
        """
    def sysrdy(self) -> bool:
        """True while the system is ready (servo power on); it clears with an e-stop or a servo alarm."""
    def in_motion(self) -> bool:
        """True while the robot moves; clear once it has come to rest."""
    def packet_rate(self) -> int:
        """The controller's 4-bit packet-rate code, 0 to 15."""

@final
class RobotStatusPacket(metaclass=_NbType):
    """One status of the controller: it asks for the next command with each.

    Comes from `pull_states()` and a control loop's `wait_for_status()`. The joints are
    `FanucDeg`; the pose is in the controller's units; `time_stamp`, `motor_current` and the I/O
    fields are passed through unscaled.
    """
    @property
    def seq(self) -> int:
        """The controller's cycle number of this status."""
    @property
    def status(self) -> int:
        """The status bits as a number; `status_bits()` reads them one by one."""
    @property
    def read_io_type(self) -> int:
        """The kind of I/O of `read_io_value`, as its number (see `IoType`)."""
    @property
    def read_io_index(self) -> int:
        """The number of the I/O read."""
    @property
    def read_io_mask(self) -> int:
        """The bits of the I/O read."""
    @property
    def read_io_value(self) -> int:
        """The value of the I/O a command asked for with `set_read_io`, as sent."""
    @property
    def time_stamp(self) -> int:
        """The controller's time stamp, unscaled."""
    @property
    def pose(self) -> PoseData:
        """The robot's cartesian pose, in the controller's units."""
    @property
    def motor_current(self) -> list[float]:
        """Nine motor currents, unscaled, as sent."""
    def status_bits(self) -> StatusBitfield:
        """The status bits, one method each."""
    def joints(self, format: JointFormat, template: JointTemplate) -> list[float]:
        """The nine joint values J1 to J9, converted from `FanucDeg` into `format`."""
    def joints_raw(self) -> list[float]:
        """The nine joint values as sent, in `FanucDeg`: the unit joint commands go out in."""

@final
class CommandPositionResponsePacket(metaclass=_NbType):
    """The controller's commanded position: where it is steering the robot.

    Comes from `wait_for_command_position()` and `pull_command_positions()`.
    """
    @property
    def timestamp(self) -> int:
        """The controller's time stamp, unscaled."""
    @property
    def position(self) -> PoseData:
        """The commanded cartesian pose, in the controller's units."""
    def joints(self, format: JointFormat, template: JointTemplate) -> list[float]:
        """The commanded joint values J1 to J9, converted from `FanucDeg` into `format`."""

@disjoint_base
class AxisMotionConstraint(metaclass=_NbType):
    """One limit table of one axis: velocity, acceleration or jerk, by TCP speed.

    Entry i is the limit at a TCP speed of (i + 1) x 5 % of `vmax`, in degrees/s, degrees/s²
    or degrees/s³.

    Args:
        no_payload: 20 entries for the robot without payload.
        max_payload: 20 entries at the maximum payload.

    Raises:
        ValueError: A table of another length than 20.
        TypeError: A table that is not a sequence of numbers.
    """
    def __init__(self, no_payload: _Floats, max_payload: _Floats) -> None: ...
    @property
    def no_payload(self) -> list[float]:
        """The 20 entries without payload."""
    @property
    def max_payload(self) -> list[float]:
        """The 20 entries at the maximum payload."""
    def calculate(self, tcp_speed: SupportsFloat, payload: SupportsFloat, vmax: SupportsFloat, max_payload: SupportsFloat) -> float:
        """The limit at one TCP speed and payload, read between the table's entries.

        The tables are read linearly between entries at `tcp_speed / vmax` (below 5 %: the first
        entry), then blended from no payload to maximum payload by `payload / max_payload`
        (clamped to 0..1).

        Args:
            tcp_speed: The TCP speed, in the unit of `vmax`.
            payload: The payload, in any unit `max_payload` is in too.
            vmax: The speed of 100 % (pass `JointMovementLimits.vmax`).
            max_payload: The maximum payload; 0 or less reads the no-payload table.

        Returns:
            The limit, in the table's unit.
        """

@disjoint_base
class JointMovementLimit(metaclass=_NbType):
    """The three limit tables of one axis.

    Args:
        velocity: The velocity table (degrees/s).
        acceleration: The acceleration table (degrees/s²).
        jerk: The jerk table (degrees/s³).

    Raises:
        TypeError: An argument that is not an `AxisMotionConstraint`.
    """
    def __init__(
        self, velocity: AxisMotionConstraint, acceleration: AxisMotionConstraint, jerk: AxisMotionConstraint
    ) -> None: ...
    @property
    def velocity(self) -> AxisMotionConstraint:
        """The velocity table, in degrees/s (a copy)."""
    @property
    def acceleration(self) -> AxisMotionConstraint:
        """The acceleration table, in degrees/s² (a copy)."""
    @property
    def jerk(self) -> AxisMotionConstraint:
        """The jerk table, in degrees/s³ (a copy)."""
    def calculate(
        self, tcp_speed: SupportsFloat, payload: SupportsFloat, vmax: SupportsFloat, max_payload: SupportsFloat
    ) -> tuple[float, float, float]:
        """The three limits at one TCP speed and payload, as `AxisMotionConstraint.calculate` reads each.

        Args:
            tcp_speed: The TCP speed, in the unit of `vmax`.
            payload: The payload, in any unit `max_payload` is in too.
            vmax: The speed of 100 % (pass `JointMovementLimits.vmax`).
            max_payload: The maximum payload.

        Returns:
            (velocity, acceleration, jerk), in degrees/s, degrees/s² and degrees/s³.
        """

@disjoint_base
class JointMovementLimits(metaclass=_NbType):
    """The controller's limit tables of every axis, as `fetch_movement_limits()` reads them.

    Args:
        vmax: The TCP speed of 100 % in the tables (mm/s).
        joints: One `JointMovementLimit` per axis, J1 first: 6 to 9 of them.

    Raises:
        ValueError: Fewer than 6 or more than 9 axes.
        TypeError: An item that is not a `JointMovementLimit`.
    """
    def __init__(self, vmax: SupportsIndex, joints: Sequence[JointMovementLimit]) -> None: ...
    @property
    def vmax(self) -> int:
        """The TCP speed of 100 % in the tables (mm/s)."""
    @property
    def joints(self) -> list[JointMovementLimit]:
        """The tables of each axis, J1 first (copies)."""
    def as_json(self) -> str:
        """The tables as JSON text, which `from_json` reads back.

        Raises:
            ValueError: The tables cannot be written as JSON.
        """
    @staticmethod
    def from_json(json_str: str) -> JointMovementLimits:
        """Tables from the JSON text `as_json` wrote.

        Args:
            json_str: The JSON text.

        Returns:
            The tables.

        Raises:
            ValueError: Text that is not such JSON ("Deserialization error: ...").
        """

@final
class StmoStats(metaclass=_NbType):
    """I/O health counters of one Stream Motion connection, taken at one moment.

    The counters run from `connect()`; `buffer_depth` and `cycle_us` are gauges. Without a
    connection every field is 0.
    """
    @property
    def send_failures(self) -> int:
        """Sends that failed outright, including those whose retry window expired."""
    @property
    def short_sends(self) -> int:
        """Sends the kernel accepted for fewer bytes than the encoded packet."""
    @property
    def send_retries(self) -> int:
        """Sends retried because the socket refused the packet outright.

        The first attempt put nothing on the wire.
        """
    @property
    def stale_statuses(self) -> int:
        """Statuses ignored, as answering them would repeat a sequence number the controller consumed."""
    @property
    def tx_errors(self) -> int:
        """Transmit errors read off the kernel's error queue (Linux): drops a send reported as success."""
    @property
    def lost_statuses(self) -> int:
        """Statuses the controller sent that never arrived, counted from gaps in their sequence numbers."""
    @property
    def missed_status_cycles(self) -> int:
        """Controller cycles not answered one at a time.

        The lost statuses, and those that came in one read with a newer one.
        """
    @property
    def catchup_commands(self) -> int:
        """Commands sent to refill the controller's buffer after a gap."""
    @property
    def overflow_skips(self) -> int:
        """Cycles left unanswered because the controller's buffer was full."""
    @property
    def underruns(self) -> int:
        """Times the controller's buffer is believed to have run dry mid-motion.

        Non-zero means the robot faulted.
        """
    @property
    def statuses_during_retry(self) -> int:
        """Statuses received while a send was being retried; answered once the send lands."""
    @property
    def buffer_depth(self) -> int:
        """Commands believed queued on the controller now (a gauge, at most 10)."""
    @property
    def cycle_us(self) -> int:
        """The measured interpolation period, in microseconds (a gauge)."""

@final
class StreamMotionDriver(metaclass=_NbType):
    """A Stream Motion driver: the controller asks for one position every cycle (8 ms on most).

    An I/O thread answers each status of the controller with the next command: of a move
    (`move_joints`), of queued batches (`command_motion`), or of a Python control loop
    (`control_loop`). Nothing goes over the network until `connect()`; `start()` starts the
    stream. Dropping the driver stops the stream and ends the thread.

    Args:
        addr: The controller's IP address (IPv4 or IPv6), as text or an `ipaddress` object.
            The driver sends to its UDP port 60015.
        buffer_size_before_drain: Commands the controller may buffer before the driver counts on
            it consuming one per cycle, 1 to 10 (0 counts as 1, more as 10); also the longest run
            of missed cycles refilled at once. 5 keeps it about five commands ahead.
        send_last_command: True marks the fillers (the last position repeated when the queue
            runs dry after motion began) as the last command, which ends the stream.
        protocol_version: None asks the controller its version at `start()` (the start in
            version 3); 1 for a controller that speaks only version 1 (it answers a version-3
            start with "MOTN-607 ST: Protocol version mismatch PC 3, Rob 1").

    Raises:
        ValueError: An address that is not an IP address, or `protocol_version` other than
            None or 1.
        TypeError: An argument of the wrong type.
    """
    def __init__(
        self,
        addr: str | IPv4Address | IPv6Address,
        buffer_size_before_drain: SupportsIndex,
        send_last_command: bool = False,
        *,
        protocol_version: Literal[1] | None = None,
    ) -> None: ...
    def connect(self, thread_config: ThreadConfig | None = None) -> None:
        """Opens the UDP socket to the controller and starts the I/O thread.

        A second call while connected does nothing; `start()` starts the stream.

        Args:
            thread_config: Scheduling of the I/O thread (`ThreadConfig(priority=50)` on a busy
                host); None: normal scheduling.

        Raises:
            stmo.NetworkError: The socket cannot be opened ("I/O Error: ..."), as the subclass for
                its errno.
        """
    def start(self, timeout_secs: SupportsFloat = 2.0, *, discard_until_ready: bool = False) -> None:
        """Sends the start and waits up to `timeout_secs` seconds for the controller's answer.

        In the default form it also asks the controller's version and returns on its answer (with
        `protocol_version=1`, on the first status). Commands still queued from before go out first,
        unless `discard_until_ready`. Releases the interpreter lock while it waits.

        Args:
            timeout_secs: Seconds to wait for the answer.
            discard_until_ready: True drops the commands still queued, then every batch
                (`DiscardedError`) and move (`Ended`) handed over until the first status of the new
                stream that is ready for commands: stale motion never reaches the controller.

        Raises:
            stmo.NetworkError: Not connected; `NetworkError.ConnectionRefusedError` at once when
                nothing listens at the controller's port (UDP 60015).
            stmo.OperationTimeoutError: No answer in time ("Timeout"); the stop was sent before the
                call raised, and that stream gets no further command.
            ValueError: A negative or non-finite `timeout_secs`.
        """
    def stop(self) -> None:
        """Sends the stop packet: the stream ends; commands still queued stay for the next `start()`.

        Does nothing without a connection.
        """
    def disconnect(self) -> None:
        """Stops the stream, drops what is queued and ends the I/O thread.

        A wait on a dropped batch's handle raises `stmo.InvalidOperationError` ("StreamMotionError:
        Response has not been fulfilled yet"). Does nothing without a connection.
        """
    def is_connected(self) -> bool:
        """True while the I/O thread runs; takes nothing of the driver, so any thread may ask."""
    def is_started(self) -> bool:
        """True while the stream runs: from the return of `start()`.

        False again after `stop()`, `end_stream()`, a `start()` that timed out or was
        interrupted, the controller's end of the stream, and `disconnect()`.
        """
    def has_connection_errored(self) -> bool:
        """True when the I/O thread ended with an error, or sends have failed for several cycles in a row."""
    def refresh(self) -> None:
        """Moves what the I/O thread received into the driver's buffers, keeping the newest.

        `pull_states()` and `pull_command_positions()` call it themselves.
        """
    def pull_states(self) -> list[RobotStatusPacket]:
        """Takes the statuses received since the last call, oldest first.

        Keeps the newest 50 between calls. After a `start()` the first one given came after its
        answer. An empty list without a connection.
        """
    def pull_command_positions(self) -> list[CommandPositionResponsePacket]:
        """Takes the command positions received since the last call, oldest first (the newest 10 are kept)."""
    def wait_for_command_position(self, timeout_secs: SupportsFloat = 0.2) -> CommandPositionResponsePacket | None:
        """The controller's commanded position: one already stored, or the next to come.

        Asked for every 128 ms once started; with `protocol_version=1` asked for by this call, at
        most once per 100 ms. Releases the interpreter lock while it waits.

        Args:
            timeout_secs: Seconds to wait; an answer already stored is returned at once, also
                with 0.

        Returns:
            The answer, or None when none came in time (or without a connection).

        Raises:
            ValueError: A negative or non-finite `timeout_secs`.
        """
    def get_remote_addr(self) -> str:
        """The controller's IP address as text (IPv6 in its short form), also before `connect()`."""
    def stats(self) -> StmoStats:
        """The connection's I/O counters at this moment (all zero without a connection).

        Any thread may ask.
        """
    def command_motion(self, motions: Sequence[MotionCommandPacket]) -> StmoHandle:
        """Queues a batch of commands: the I/O thread sends one per controller cycle.

        Returns at once. A move that runs goes first; the batch follows once it has ended.

        Args:
            motions: The commands, in order.

        Returns:
            A handle set once the batch's last command has gone out.

        Raises:
            stmo.NetworkError: Not connected.
            stmo.InvalidOperationError: The stream is not started ("StreamMotionError: Not started").
            stmo.StreamEndedError: The controller ended the stream; until the next `start()`.
            ValueError: A command whose position is not finite or beyond the single-precision range
                ("motions[3]: J2 = nan is not a position the controller can take ..."); nothing is
                queued.
        """
    def command_motion_single(self, motion: MotionCommandPacket) -> None:
        """Queues one command, as a batch of one without a handle.

        Raises:
            stmo.NetworkError: Not connected.
            stmo.InvalidOperationError: The stream is not started.
            stmo.StreamEndedError: The controller ended the stream; until the next `start()`.
            ValueError: A position that is not finite or beyond the single-precision range.
        """
    def fetch_movement_limits(self, extra_axis: SupportsIndex = 0) -> JointMovementLimits:
        """Reads the controller's velocity, acceleration and jerk tables of each axis.

        Waits up to 5 s; the first result is cached and returned by later calls. Releases the
        interpreter lock while it waits.

        Args:
            extra_axis: Axes beyond the six, 0 to 3.

        Returns:
            The tables of 6 + `extra_axis` axes.

        Raises:
            stmo.NetworkError: Not connected.
            stmo.InvalidOperationError: The stream is not started, or `extra_axis` above 3.
            stmo.OperationTimeoutError: The tables did not all come within 5 s ("Timeout").
        """
    def discard_queue(self) -> int:
        """Drops every command still queued and returns how many.

        The queued batches' handles raise `stmo.DiscardedError`. Commands already sent and a
        running move are not touched. 0 without a connection.
        """
    def move_joints(
        self,
        format: JointFormat,
        template: JointTemplate,
        joints: _Floats,
        *,
        limits: JointMovementLimits | None = None,
        scale: SupportsFloat = 1.0,
        payload: SupportsFloat | None = None,
        max_payload: SupportsFloat | None = None,
    ) -> MoveHandle:
        """Moves to a joint target on a jerk-limited trajectory the I/O thread generates.

        Returns a handle at once. The move starts from the last command sent and arrives at rest,
        its last command the target; for each axis it keeps the lowest entry of each table of
        `limits`. Called while a move runs, the new target takes over from the next cycle and the
        earlier handle ends `Replaced`.

        Args:
            format: The format `joints` are in.
            template: The robot's axes; the axes past them hold where they are.
            joints: The target, one value per axis of `template`.
            limits: Tables to keep; None: the controller's own, fetched on the first call (up to
                5 s) and cached.
            scale: Share of each limit to use, above 0 and at most 1.
            payload: The payload carried; with `max_payload`, the tables are blended at
                `payload / max_payload`. None: the maximum-payload tables.
            max_payload: The maximum payload, in the unit of `payload`; given with it.

        Returns:
            The move's handle.

        Raises:
            stmo.NetworkError: Not connected.
            stmo.InvalidOperationError: The stream is not started.
            stmo.StreamEndedError: The controller ended the stream; until the next `start()`.
            RuntimeError: A control loop runs, or queued commands are still going out.
            ValueError: A target that is not finite or is out of range, `scale` out of range,
                only one of `payload` and `max_payload`, or an axis without limits.
            stmo.OperationTimeoutError: The first call's fetch of the limits timed out.
        """
    def halt(self) -> MoveHandle:
        """Brakes the running move to rest within its limits, from the next command.

        Any thread may call it at any moment, also while another holds the driver. A controlled
        stop, not an emergency stop; the stream stays started.

        Returns:
            A handle that ends `Reached` once at rest (at once when no move runs); the halted
            move's handle ends `Halted`.

        Raises:
            stmo.NetworkError: Not connected.
            stmo.InvalidOperationError: The stream is not started.
        """
    def end_stream(self, timeout_secs: SupportsFloat = 5.0) -> None:
        """Ends the stream at rest, then stops it.

        Halts a running move, queues one command at the held position flagged last, waits for a
        status whose in-motion bit is clear, then calls `stop()`, which goes out however the call
        ends. Returns at once, after the stop, when the controller has ended the stream.

        Args:
            timeout_secs: Seconds for the halt, the last command and the rest together.

        Raises:
            stmo.NetworkError: Not connected.
            stmo.InvalidOperationError: The stream is not started.
            stmo.OperationTimeoutError: Not at rest in time ("Timeout"), raised after the stop.
            ValueError: A negative or non-finite `timeout_secs`.
        """
    def control_loop(self) -> StmoControlLoop:
        """A context manager in which Python answers each status itself.

        `with driver.control_loop() as loop:` then `loop.wait_for_status(...)` and
        `loop.send_command(...)`. While it is entered the I/O thread sends nothing of its own.
        """

@final
class StmoControlLoop(metaclass=_NbType):
    """A Python control loop on a Stream Motion driver; use it in a `with` block.

    Each `wait_for_status()` gives the newest status; the command given to `send_command()`
    goes out in answer to the status after it.
    """
    def __enter__(self) -> Self:
        """Enters the loop: the I/O thread stops sending fillers of its own."""
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> None:
        """Leaves the loop; raises nothing."""
    def wait_for_status(self, timeout_secs: SupportsFloat) -> RobotStatusPacket:
        """Waits for the next status and returns the newest.

        Releases the interpreter lock while it waits; Ctrl-C raises `KeyboardInterrupt`.

        Args:
            timeout_secs: Seconds to wait.

        Returns:
            The newest status.

        Raises:
            stmo.OperationTimeoutError: No status in time ("Timeout").
            stmo.NetworkError: Not connected, or the connection ended.
            stmo.InvalidOperationError: The stream is not started.
            ValueError: A negative or non-finite `timeout_secs`.
        """
    def send_command(self, motion: MotionCommandPacket) -> None:
        """Queues one command, which goes out in answer to the next status.

        Raises:
            stmo.NetworkError: Not connected.
            stmo.InvalidOperationError: The stream is not started.
            stmo.StreamEndedError: The controller ended the stream; until the next `start()`.
            ValueError: A position that is not finite or beyond the single-precision range.
        """

@final
class MoveOutcome(metaclass=_NbType):
    """How a move ended.

    `Reached`: its last command (the target, or rest after a halt) went out. `Halted`: `halt()`
    braked it first. `Replaced`: a later `move_joints` (or `halt()`, for a halt) took over.
    `Ended`: the stream stopped, the connection ended or its statuses stopped, or no plan was
    possible.
    """
    Reached: ClassVar[MoveOutcome]
    Halted: ClassVar[MoveOutcome]
    Replaced: ClassVar[MoveOutcome]
    Ended: ClassVar[MoveOutcome]
    def __int__(self) -> int:
        """The member's number: Reached 0, Halted 1, Replaced 2, Ended 3."""

@final
class MoveHandle(metaclass=_NbType):
    """The handle of one `move_joints` or `halt`: its outcome once it has ended."""
    def is_done(self) -> bool:
        """True once the move has ended."""
    def outcome(self) -> MoveOutcome | None:
        """The outcome, or None while the move runs."""
    def wait_timeout(self, timeout_secs: SupportsFloat = 10.0) -> MoveOutcome:
        """Waits until the move has ended and returns how.

        Args:
            timeout_secs: Seconds to wait; the move goes on when they run out.

        Returns:
            The outcome.

        Raises:
            stmo.OperationTimeoutError: Not ended in time ("Timeout").
            ValueError: A negative or non-finite `timeout_secs`.
        """

def check_batch(
    limits: JointMovementLimits,
    motions: Sequence[MotionCommandPacket] | _Rows,
    cycle_secs: SupportsFloat,
) -> None:
    """Checks a batch against the limits before it is queued.

    Holds each axis' finite differences (velocity, acceleration, jerk) to the lowest entry of
    its tables, as `move_joints` with `scale=1.0` does. It judges the values as given: for the
    single-precision form, round them to 32 bits first.

    Args:
        limits: The tables, as `fetch_movement_limits()` gives them.
        motions: Joint commands, or rows of 1 to 9 joint values of one length (FanucDeg, as
            sent): a list of lists or a 2-D NumPy array, one row per cycle.
        cycle_secs: The controller's cycle, in seconds (0.008 for 8 ms).

    Raises:
        ValueError: The first breach, naming the axis, the kind of limit and the row ("J2 jerk
            6000 exceeds its limit 4000 at row 3 (rows 0 to 3 at a 0.008 s cycle)"); also a
            cartesian command.
    """

@final
class StmoHandle(metaclass=_NbType):
    """The handle of a queued batch: set once its last command has gone out."""
    def is_set(self) -> bool:
        """True once the batch's last command has gone out."""
    def get(self) -> None:
        """Raises unless the batch was sent; never waits.

        Raises:
            stmo.InvalidOperationError: Not yet sent, or dropped by `disconnect()`.
            stmo.DiscardedError: Dropped by `discard_queue()`.
            stmo.StreamEndedError: Cut short by the controller's end of the stream.
        """
    def wait(self) -> None:
        """Waits without a limit until the batch has gone out.

        Releases the interpreter lock while it waits; Ctrl-C raises `KeyboardInterrupt`.

        Raises:
            stmo.InvalidOperationError: Dropped by `disconnect()` or the end of the I/O thread.
            stmo.DiscardedError: Dropped by `discard_queue()`.
            stmo.StreamEndedError: Cut short by the controller's end of the stream.
        """
    def wait_timeout(self, timeout_secs: SupportsFloat = 10.0) -> None:
        """Waits up to `timeout_secs` seconds until the batch has gone out.

        Args:
            timeout_secs: Seconds to wait.

        Raises:
            stmo.OperationTimeoutError: Not sent in time ("Timeout").
            stmo.InvalidOperationError: Dropped by `disconnect()` or the end of the I/O thread.
            stmo.DiscardedError: Dropped by `discard_queue()`.
            stmo.StreamEndedError: Cut short by the controller's end of the stream.
            ValueError: A negative or non-finite `timeout_secs`.
        """
    def timestamp(self) -> float | None:
        """When the batch's last command went out, in seconds since the Unix epoch; None before."""

# Exceptions

class StreamMotionError(VelmoraError):
    """The base of the Stream Motion driver's exception classes.

    Raised itself for the errors no subclass names ("StreamMotionError: Other Error: ..."). The
    controller reports its state in the status bits, never in a reply, so there is no
    `CommandError`.
    """
class NetworkError(StreamMotionError):
    """There is no connection: none was made, or its I/O thread has ended.

    "StreamMotionError: Not connected". A failure of the socket ("I/O Error: ...") is raised
    as the subclass named after the built-in class Python gives its errno, the errno in
    `errno`.
    """
    class OSError(NetworkError, builtins.OSError):
        """Any other errno of the UDP socket: ENETUNREACH, EHOSTUNREACH, EMFILE "Too many open files" when
        `connect()` cannot open it, ....

        Also an `OSError`.
        """
    class BrokenPipeError(NetworkError, builtins.BrokenPipeError):
        """EPIPE; also a `BrokenPipeError`."""
    class ConnectionAbortedError(NetworkError, builtins.ConnectionAbortedError):
        """ECONNABORTED; also a `ConnectionAbortedError`."""
    class ConnectionRefusedError(NetworkError, builtins.ConnectionRefusedError):
        """ECONNREFUSED: nothing receives on the controller's Stream Motion port (60015).

        Also a `ConnectionRefusedError`.
        """
    class ConnectionResetError(NetworkError, builtins.ConnectionResetError):
        """ECONNRESET; also a `ConnectionResetError`."""
    class PermissionError(NetworkError, builtins.PermissionError):
        """EACCES, EPERM: the system may not send there (a broadcast address, a firewall).

        Also a `PermissionError`.
        """
    class TimeoutError(NetworkError, OperationTimeoutError):
        """ETIMEDOUT; also a `TimeoutError` and an `stmo.OperationTimeoutError`."""
class ProtocolError(StreamMotionError):
    """A packet that cannot be written or read as the protocol says ("StreamMotionError: Encoding Error:
    ...", "...

    Decoding Error: ...").
    """
class InvalidOperationError(StreamMotionError):
    """The call cannot be made as asked, in the driver's state or with these values.

    "StreamMotionError: Not started", a joint count the packet cannot carry ("Joint data len
    is too small: n", "Invalid Joint Count: n"), a batch that was dropped or is not yet sent
    ("Response has not been fulfilled yet").
    """
class OperationTimeoutError(StreamMotionError, TimeoutError):
    """A wait ran out of time ("Timeout"); also a `TimeoutError`."""
class StreamEndedError(StreamMotionError):
    """The controller ended the stream: an alarm, an e-stop, a fence opened.

    "StreamMotionError: the controller ended the stream: ...": raised for a batch cut short,
    and by the calls that send motion until the next `start()`.

    Attributes:
        reason: The sign the driver saw: "the ready bit dropped", "the ready and system-ready
            bits dropped" or "statuses stopped for 0.5 s".
        alarm: None: statuses carry no alarm text (read it over RMI, `FrcReadError`, or SNPX
            HMI, `AlarmData`).
    """
    reason: str
    alarm: str | None
class DiscardedError(InvalidOperationError):
    """`discard_queue()` dropped the batch before all of it was sent; an `InvalidOperationError`."""
