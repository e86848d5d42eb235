"""A request's line is written straight from its record into the runner's outgoing buffer, and its
feature gates are checked on the record's members; the value tree that str() is built from gives
the same line and the same gate failures. Random requests of every packet, with every field drawn
from its whole range (floats from every bit pattern, NaN and infinities often), optional members
set or not, strings that need escapes, flattened member records."""
import pytest

from velmora import rmi
from velmora._velmora_core import _internal


@pytest.mark.parametrize("seed", [1, 20261215, 4242])
def test_line_and_gates_from_the_record_agree_with_the_value_tree(seed):
    differing, first = _internal.rmi_request_writers_agree(seed, 100_000)
    assert (differing, first) == (0, [])


@pytest.mark.parametrize("packet,line", [
    (rmi.FrcGetStatus(), b'{"Command":"FRC_GetStatus"}\r\n'),
    (rmi.FrcConnect(), b'{"Communication":"FRC_Connect"}\r\n'),
    (rmi.FrcDisconnect(), b'{"Communication":"FRC_Disconnect"}\r\n'),
    (rmi.FrcWriteDOUT(7, rmi.OnOff.OFF), b'{"Command":"FRC_WriteDOUT","PortNumber":7,"PortValue":"OFF"}\r\n'),
    (rmi.FrcWaitTime(0.1), b'{"Instruction":"FRC_WaitTime","SequenceID":null,"Time":0.10000000149011612}\r\n'),
    (rmi.FrcCall('P "1"\\\n\u00e9'),
     b'{"Instruction":"FRC_Call","SequenceID":null,"ProgramName":"P \\"1\\"\\\\\\n\xc3\xa9"}\r\n'),
])
def test_request_lines(packet, line):
    assert _internal.rmi_request_line(packet.into_send_packet()) == line
