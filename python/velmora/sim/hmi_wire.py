"""The controller's side of SNPX HMI on the wire: little-endian frames of a 42-byte header and a
14-byte body, with a payload after an extended body, built and read with `struct` (never
velmora's own codec).

The simulator and the tests' fake controller both speak through this module.
"""

from __future__ import annotations

import struct
from typing import Any

PORT = 60008

HEADER = struct.Struct("<4H4IH3B3B2I2B")  # 42 bytes
REQ = struct.Struct("<BBHH6sH")  # short request body
RESP = struct.Struct("<H6sBBHH")  # short response body: unk1, payload, prog, priv, last_sweep, flags
EXT_REQ = struct.Struct("<6sBBBBHH")  # extended request body: unk, pkt, total, service, segment, index, size
EXT_RESP = struct.Struct("<6sBBBBHH")  # extended response body: unk, pkt, total, service, segment, unk2, flags
assert HEADER.size == 42 and REQ.size == RESP.size == EXT_REQ.size == EXT_RESP.size == 14

INIT, EXT_REQ_T, EXT_RESP_T, REQ_T, ERROR_T, RESP_T = 0x00, 0x80, 0x94, 0xC0, 0xD1, 0xD4
MAX_PAYLOAD = 0xFFFF  # bytes after the 56 of a frame: its header's text_len is 16 bits
READ, WRITE, MAGIC = 0x04, 0x07, 0x4F
WORD_SEGMENTS = (0x08, 0x0A, 0x0C)
BIT_SEGMENTS = (0x46, 0x48)
COMMAND_SEGMENT = 0x38


def header(pkt_type: int = 3, seq: int = 0, text_len: int = 0, op: int = 0x100, msg_type: int = RESP_T,
           mbox_src: int = 0x0E10, mbox_dst: int = 0, pkt: int = 1, total: int = 1, seq2: int | None = None,
           op2: int | None = None, unk: tuple[int, int, int, int, int] = (0, 0, 0, 0, 0),
           time3: tuple[int, int, int] = (0, 0, 0)) -> bytes:
    """The 42 header bytes; unk holds unk1..unk5. `seq` is the 16-bit sequence number, `seq2` the
    8-bit one (by default the low byte of `seq`). A controller's replies carry 0x100 in both
    operation words (bytes 9 and 17 are 0x01), whatever the request."""
    u1, u2, u3, u4, u5 = unk
    return HEADER.pack(pkt_type, seq, text_len, u1, op, u2, op if op2 is None else op2, u3, u4, *time3, u5,
                       seq & 0xFF if seq2 is None else seq2, msg_type, mbox_src, mbox_dst, pkt, total)


def resp(seq: int, payload: bytes = b"", status: int = 0, op: int = 0x100, text: bytes = b"", **hdr: Any) -> bytes:
    """A short response: `payload` zero-filled to 6 bytes; `text` extra bytes after the frame."""
    body = RESP.pack(0, bytes(payload).ljust(6, b"\0")[:6], 0, 0, 0, status)
    return header(seq=seq, text_len=len(text), op=op, msg_type=RESP_T, **hdr) + body + bytes(text)


def ext_resp(seq: int, payload: bytes, service: int = READ, segment: int = 0x08, flags: int = 0, op: int = 0x100,
             **hdr: Any) -> bytes:
    """An extended response carrying `payload` after the 56-byte fixed part."""
    payload = bytes(payload)
    body = EXT_RESP.pack(bytes(6), 1, 1, service, segment, 0, flags)
    return header(seq=seq, text_len=len(payload), op=op, msg_type=EXT_RESP_T, **hdr) + body + payload


def init_ack(**hdr: Any) -> bytes:
    """The INIT acknowledgement: InitRx, InitFinish, everything else zero."""
    fields: dict[str, Any] = dict(pkt_type=1, seq=0, op=1, op2=0, msg_type=INIT, mbox_src=0, pkt=0, total=0)
    fields.update(hdr)
    return header(**fields) + bytes(14)


def refusal(seq: int, body: bytes = bytes(14), **hdr: Any) -> bytes:
    """A refusal: msg_type 0xD1, a fixed-size frame whose 14 body bytes carry the controller's status."""
    fields: dict[str, Any] = dict(seq=seq, msg_type=ERROR_T)
    fields.update(hdr)
    return header(**fields) + bytes(body)


def frame_length(data: bytes | bytearray) -> int | None:
    """The length of the frame at the start of `data` (56 + its payload length), or None while
    fewer than the 42 header bytes are there."""
    if len(data) < HEADER.size:
        return None
    return 56 + int(struct.unpack_from("<H", data, 4)[0])


class Frame:
    """One received frame, parsed with these formats."""

    def __init__(self, raw: bytes | bytearray) -> None:
        self.raw = bytes(raw)
        h = HEADER.unpack_from(raw)
        self.pkt_type, self.seq, self.text_len = h[0], h[1], h[2]
        self.op1, self.op2 = h[4], h[6]
        self.seq2, self.msg_type, self.mbox_dst = h[13], h[14], h[16]
        self.service: int | None = None
        self.segment: int | None = None
        self.index: int | None = None
        self.size: int | None = None
        self.payload = b""
        if self.msg_type == REQ_T:
            self.service, self.segment, self.index, self.size, self.payload, _ = REQ.unpack_from(raw, 42)
        elif self.msg_type == EXT_REQ_T:
            _, _, _, self.service, self.segment, self.index, self.size = EXT_REQ.unpack_from(raw, 42)
            self.payload = self.raw[56:]

    @property
    def body(self) -> bytes:
        return self.raw[42:56]

    def __repr__(self) -> str:
        return f"Frame(seq={self.seq}, msg_type={self.msg_type:#x}, service={self.service}, segment={self.segment}, " \
               f"index={self.index}, size={self.size}, payload={self.payload!r})"
