"""The simulated controller's SNPX HMI interface (TCP port 60008), for any number of connections.

It answers the handshake (INIT, the second frame), reads and writes of the register, group and
analog words and the I/O bits, and Command-port text: "SETASG address size name multiply" maps
registers onto a controller variable, "CLRASG" removes every mapping, "CLRALM" clears the alarms.
What is written reads back. A mapped variable is live where the controller has it: the current
position (POS[...]), position registers (PR[...], shared with RMI), alarms (ALM[n] the active ones
newest first, ALM[E n] and the other logs the history) and DI, DO, RI, RO signals (the same bits as
the DigitalInput and DigitalOutput ports and RMI's FRC_ReadDIN and FRC_WriteDOUT); every other
variable keeps the bytes written to it. A request it does not know gets a refusal frame.
"""

from __future__ import annotations

import socket

from . import hmi_wire as w
from ._loop import Conn, Loop, log
from .robot import Robot


class HmiServer:
    def __init__(self, loop: Loop, robot: Robot, listener: socket.socket) -> None:
        self.loop, self.robot, self.listener = loop, robot, listener
        self.conns: list[Conn] = []
        listener.setblocking(False)
        loop.register(listener, 1, self._accept)

    def _accept(self, _mask: int) -> None:
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        self.conns.append(Conn(self.loop, sock, self._data, self.conns.remove))

    def _data(self, conn: Conn) -> None:
        while not conn.closed:
            need = w.frame_length(conn.inbox)
            if need is None or len(conn.inbox) < need:
                return
            frame = w.Frame(conn.inbox[:need])
            del conn.inbox[:need]
            conn.send(self._answer(frame))

    def _answer(self, f: w.Frame) -> bytes:
        if f.msg_type == w.INIT and f.pkt_type == 0:
            return w.init_ack()
        if f.service == w.MAGIC:
            return w.resp(1)
        if f.service == w.READ and f.segment is not None and f.index is not None and f.size is not None:
            if f.segment in w.WORD_SEGMENTS:
                data = self.robot.read_words(f.segment, f.index, f.size)
            elif f.segment in w.BIT_SEGMENTS:
                data = self.robot.read_bits(f.segment, f.index, f.size)
            else:
                return w.refusal(f.seq)
            return w.resp(f.seq, data) if len(data) <= 6 else w.ext_resp(f.seq, data, segment=f.segment)
        if f.service == w.WRITE and f.segment is not None and f.index is not None and f.size is not None:
            if f.segment in w.WORD_SEGMENTS:
                self.robot.write_words(f.segment, f.index, f.payload[: 2 * f.size])
            elif f.segment in w.BIT_SEGMENTS:
                self.robot.write_bits(f.segment, f.index, f.size, f.payload)
            elif f.segment == w.COMMAND_SEGMENT:
                for piece in f.payload[: f.size].decode("utf-8", "replace").split("\r"):
                    self.robot.command(piece)
            else:
                return w.refusal(f.seq)
            return w.resp(f.seq)
        log(f"HMI: a request it does not serve: {f!r}")
        return w.refusal(f.seq)

    def close(self) -> None:
        for conn in list(self.conns):
            conn.close()
        self.loop.unregister(self.listener)
        self.listener.close()
