"""The simulated controller's SNPX HMI interface (TCP port 60008), for any number of connections.

It answers the handshake (INIT, the second frame), reads and writes of the register, group and
analog words and the I/O bits, and Command-port text: "SETASG address size name multiply" maps
registers onto a controller variable (an entry of its assignment table, which has 80), "CLRASG"
removes every mapping, "CLRALM" clears the alarms. The controller has one assignment table, which
every connection shares: one connection's CLRASG blanks the variables another mapped, whose
registers then read as plain %R memory again (no public description says what a controller gives
for registers no entry maps; the model keeps the words last written to them). What is written
reads back. A mapped variable
is live where the controller has it: the current position (POS[...]), position registers (PR[...],
shared with RMI), alarms (ALM[n] the active ones newest first, ALM[E n] and the other logs the
history) and DI, DO, RI, RO signals (the same bits as the DigitalInput and DigitalOutput ports and
RMI's FRC_ReadDIN and FRC_WriteDOUT); every other variable keeps the bytes written to it. Replies
carry the request's sequence numbers as they came (the 16-bit one whole). A request it does not
serve gets a refusal frame: a segment it does not have, a read whose reply does not fit in one
frame (more than 32767 words), a SETASG past the table's last entry.
"""

from __future__ import annotations

import socket
import time

from . import hmi_wire as w
from ._loop import Conn, Link, Loop, excerpt, info, log
from .robot import Robot


class HmiServer:
    def __init__(self, loop: Loop, robot: Robot, listener: socket.socket, link: Link) -> None:
        self.loop, self.robot, self.listener, self.link = loop, robot, listener, link
        listener.setblocking(False)
        loop.register(listener, 1, self._accept)

    def _accept(self, _mask: int) -> None:
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        conn = Conn(self.loop, sock, self._data, self._closed, self.link)
        info(f"HMI connection begun ({conn.peer})")

    @staticmethod
    def _closed(conn: Conn) -> None:
        info(f"HMI connection ended ({conn.peer})")

    def _data(self, conn: Conn, deadline: float) -> bool:
        while not conn.closed:
            need = w.frame_length(conn.inbox)
            if need is None or len(conn.inbox) < need:
                return False
            frame = w.Frame(conn.inbox[:need])
            del conn.inbox[:need]
            try:
                reply = self._answer(frame)
            except Exception as e:  # a fault of one request never holds up those after it
                log(f"HMI: internal error on {excerpt(frame.raw)}: {e!r}")
                reply = w.refusal(frame.seq, seq2=frame.seq2)
            conn.send(reply)
            if time.monotonic() >= deadline or conn.full:
                need = w.frame_length(conn.inbox)
                return need is not None and len(conn.inbox) >= need
        return False

    def _answer(self, f: w.Frame) -> bytes:
        seq, seq2 = f.seq, f.seq2  # echoed as they came
        if f.msg_type == w.INIT and f.pkt_type == 0:
            return w.init_ack()
        if f.service == w.MAGIC:
            return w.resp(seq, seq2=seq2)
        if f.service == w.READ and f.segment is not None and f.index is not None and f.size is not None:
            if f.segment in w.WORD_SEGMENTS and 2 * f.size <= w.MAX_PAYLOAD:
                data = self.robot.read_words(f.segment, f.index, f.size)
            elif f.segment in w.BIT_SEGMENTS:
                data = self.robot.read_bits(f.segment, f.index, f.size)
            else:
                log(f"HMI: a read it does not serve: {excerpt(f.raw)}")
                return w.refusal(seq, seq2=seq2)
            if len(data) <= 6:
                return w.resp(seq, data, seq2=seq2)
            return w.ext_resp(seq, data, segment=f.segment, seq2=seq2)
        if f.service == w.WRITE and f.segment is not None and f.index is not None and f.size is not None:
            if f.segment in w.WORD_SEGMENTS:
                self.robot.write_words(f.segment, f.index, f.payload[: 2 * f.size])
            elif f.segment in w.BIT_SEGMENTS:
                self.robot.write_bits(f.segment, f.index, f.size, f.payload)
            elif f.segment == w.COMMAND_SEGMENT:
                taken = True
                for piece in f.payload[: f.size].decode("utf-8", "replace").split("\r"):
                    taken = self.robot.command(piece) and taken
                if not taken:
                    return w.refusal(seq, seq2=seq2)
            else:
                log(f"HMI: a write it does not serve: {excerpt(f.raw)}")
                return w.refusal(seq, seq2=seq2)
            return w.resp(seq, seq2=seq2)
        log(f"HMI: a request it does not serve: {excerpt(f.raw)}")
        return w.refusal(seq, seq2=seq2)

    def close(self) -> None:
        for conn in list(self.link.conns.values()):
            conn.close()
        self.loop.unregister(self.listener)
        self.listener.close()
