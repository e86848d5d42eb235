"""velmora.Controller over links that lose and reorder what they carry, against the simulator: one
lost RMI reply in a loop of state() reads, a lost FRC_Initialize reply inside arm(), a Stream Motion
status that arrives after newer ones, and the first move after reconnect()."""

import struct

import pytest

from fake_util import wait_until
from test_controller import FMT, SIX, STATUS, WAIT, Proxy, cell, here, joint_move  # noqa: F401
from velmora import rmi, stmo
from velmora.controller import RmiProgram

pytest_plugins = ["stall_retry"]
STALL_RETRIED = True


class LossyProxy(Proxy):
    """A Proxy that drops the controller's next RMI reply line naming `lose_reply` (once), and can
    send the client, late, a copy of a Stream Motion status it passed, its ready bit cleared."""

    def __init__(self, upstream):
        self.lose_reply = None
        self.lost = []
        self.statuses = []  # the controller's statuses passed, newest last
        super().__init__(upstream)

    def _pump(self, sock):
        entry = self.pairs.get(sock)
        if entry is None or entry[2] or entry[1] not in (16001, 16002) or self.lose_reply is None:
            return super()._pump(sock)
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            return self._drop(sock, rst=True)
        keep = []
        for line in data.split(b"\r\n"):
            if self.lose_reply is not None and self.lose_reply.encode() in line:
                self.lost.append(line)
                self.lose_reply = None
                continue
            keep.append(line)
        data = b"\r\n".join(keep)
        if data:
            peer = entry[0]
            peer.setblocking(True)
            peer.sendall(data)
            peer.setblocking(False)

    def lose(self, name):
        def run():
            self.lose_reply = name
        self._on_thread(run)

    def _from_upstream(self, up, client):
        data = up.recv(2048)
        if data[:4] == struct.pack(">I", STATUS):
            self.statuses.append((data, client))
            del self.statuses[:-50]
        self.udp.sendto(data, client)

    def send_stale_not_ready(self, back):
        """Sends the client the status `back` statuses before the newest again, its ready bit
        cleared: an old status that arrives late."""
        def run():
            data, client = self.statuses[-1 - back]
            forged = bytearray(data)
            forged[12] &= ~0x01
            self.udp.sendto(bytes(forged), client)
        self._on_thread(run)


@pytest.fixture
def lossy(cell):  # noqa: F811
    """cell() with a LossyProxy in front of the simulator."""
    return lambda **kwargs: cell(proxy_class=LossyProxy, **kwargs)


def test_one_lost_reply_costs_one_state_read(cell):
    """A monitor's loop of state() reads, one FRC_GetStatus reply lost: that read raises its
    time-out, and every later read is answered (the lost one retired), not each the time-out of the
    one before it."""
    sim, proxy, ctl = cell(stream_motion=False, timeout_secs=0.5)
    assert not ctl.state().faulted
    sim.drop_replies("rmi", 1)
    with pytest.raises(rmi.OperationTimeoutError):
        ctl.state()
    for _ in range(10):
        assert ctl.state().servo_ready is True


def test_a_lost_initialize_reply_inside_arm(lossy):
    """arm()'s FRC_Initialize taken by the controller, its reply lost: arm() raises and the
    Controller stays disarmed; an instruction sent on the driver itself is refused until an
    FRC_Initialize is answered (the controller would count from 1); the next arm() ends the
    program the lost reply left and initializes anew, and the first motion goes out as number 1
    and moves the robot."""
    sim, proxy, ctl = lossy(stream_motion=False)
    proxy.lose("FRC_Initialize")
    with pytest.raises((rmi.OperationTimeoutError, rmi.ProtocolError)):  # the wait, or the driver, ends first
        ctl.arm()
    assert proxy.lost and not ctl.state().armed
    assert ctl.state().program is RmiProgram.RUNNING, "the controller took it"
    with pytest.raises(rmi.InvalidOperationError, match="FRC_Initialize"):
        ctl.rmi.send(joint_move(1.0)).wait_timeout(WAIT)
    ctl.arm()
    assert ctl.send(joint_move(5.0)).wait_timeout(WAIT).sequence_id == 1
    assert here(sim)[0] == 5.0 and sim.alarms == []


def test_a_late_old_status_does_not_end_a_healthy_stream(lossy):
    """A move streaming; a status ten cycles old, its ready bit clear, arrives after newer ready
    ones (a reordering link): the stream goes on, the move is Reached, the Controller armed and not
    faulted."""
    sim, proxy, ctl = lossy(stream_motion=True)
    ctl.arm()
    start = here(sim)
    target = [start[0] + 3.0, *start[1:]]
    move = ctl.move_joints(FMT, SIX, target, scale=0.5)
    assert wait_until(lambda: len(proxy.statuses) > 30 and here(sim)[0] > start[0] + 0.2, WAIT)
    proxy.send_stale_not_ready(back=10)
    assert move.wait_timeout(10.0) is stmo.MoveOutcome.Reached
    state = ctl.state()
    assert state.armed and not state.faulted and state.stream_running


@pytest.mark.parametrize("how", ["connect-again", "reconnect"])
def test_the_first_move_of_a_new_session_is_reached(lossy, how):
    """Three sessions of one Controller, each: arm, move at once, and the link ended (disconnect()
    and connect(), or every link cut and reconnect()): the first move after the new arm() is
    Reached, never Ended at once."""
    sim, proxy, ctl = lossy(rmi=how == "connect-again")  # a cut RMI session abandons its program
    for session in range(3):
        ctl.arm()
        start = here(sim)
        target = [start[0] + (1.0 if session % 2 == 0 else -1.0), *start[1:]]
        assert ctl.move_joints(FMT, SIX, target, scale=0.5).wait_timeout(10.0) is stmo.MoveOutcome.Reached, session
        if how == "connect-again":
            ctl.disconnect()
            ctl.connect()
        else:
            proxy.cut()
            sim.cut("stream")
            assert wait_until(lambda: not ctl.hmi.is_connected() and not ctl.stream.is_started(), WAIT)
            proxy.mend()
            steps = ctl.reconnect(attempts=5, first_delay=0.1).steps
            assert ("stream", True) in [(s.name, s.ran) for s in steps]
