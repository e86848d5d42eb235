"""A program that closes its standard streams after start-up (a daemon set up by hand): velmora's
own sockets, epoll instances and eventfds never take numbers 0, 1 or 2, so its log lines (written
to fd 2 as it is) and the program's own writes never reach a robot. The controllers are fakes in
this process, the program runs in a child interpreter; both controllers send garbage that the
I/O threads log (a WARN per unknown Stream Motion datagram, an ERROR per SNPX reply no request
waits for)."""

import json

import pytest

from fake_hmi import READ, FakeHmi, resp
from fake_stmo import fake_stmo  # noqa: F401  (fixture; makes fakes of any kind with cls=...)

PROGRAM = r"""
import json, os, traceback
from velmora import JointFormat, JointTemplate, _velmora_core, hmi, stmo

report = os.fdopen(os.dup(1), "w")
for fd in P["closed"]:
    os.close(fd)

def connect_stmo():
    d = stmo.StreamMotionDriver(P["stmo"], 1)
    d.connect()
    # The fake streams from the test's own process: on a busy host its statuses may pause for more
    # than 0.5 s, which would end the stream; that is not what this program is about.
    _velmora_core._internal.stmo_silence_bound(d, 60.0)
    d.start(10.0)
    return d

def connect_hmi():
    h = hmi.HmiDriver(P["hmi"])
    h.connect(10.0)
    return h

def main():
    if P["first"] == "stmo":
        d = connect_stmo()
        h = connect_hmi()
    else:
        h = connect_hmi()
        d = connect_stmo()
    c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
    handle = d.command_motion([c] * 20)
    values = [h.read(hmi.Register, 4).wait_timeout(10.0) for _ in range(10)]
    handle.wait_timeout(10.0)
    still_closed = []
    for fd in P["closed"]:
        try:
            os.fstat(fd)
        except OSError:
            still_closed.append(fd)
    d.disconnect()
    h.disconnect()
    return {"values": values, "still_closed": still_closed}


# With standard error closed, a failure says why only through the report.
try:
    result = main()
except BaseException:
    result = {"error": traceback.format_exc()}
report.write(json.dumps(result))
report.flush()
"""


def garbage_after_reads(fake):
    """Responder: every register read also gets a reply on a key no request holds, before its
    own."""
    def respond(frame):
        if frame.service != READ:
            return None
        return [resp((frame.seq + 128) % 256, b"\x01"), fake.auto_reply(frame)]
    return respond


@pytest.mark.parametrize("first, closed", [("stmo", [2]), ("hmi", [2]), ("stmo", [0, 1, 2])])
def test_no_log_line_reaches_a_controller_after_the_standard_streams_closed(fake_stmo, py_subprocess, first,
                                                                           closed):
    stmo_fake = fake_stmo()
    stmo_fake.set(plan={seq: ("also", b"not a packet") for seq in range(1, 2000)})
    hmi_fake = fake_stmo(cls=FakeHmi)
    hmi_fake.set_register(4, 444)
    hmi_fake.responder = garbage_after_reads(hmi_fake)
    params = {"stmo": stmo_fake.address, "hmi": hmi_fake.address, "first": first, "closed": closed}
    result = py_subprocess(f"P = {params!r}\n" + PROGRAM, timeout=120)
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert "error" not in out, out["error"]
    # The standard numbers stay closed: nothing of velmora's took them.
    assert out["still_closed"] == closed
    # Reads and the stream work; nothing but the protocols reached the controllers.
    assert out["values"] == [444] * 10
    # Sent before the program ended; the fake, slowed down by a busy host, may read them later.
    assert len(stmo_fake.wait_commands(20)) >= 20
    sent = [f.raw for f in hmi_fake.frames] + [d for _, d in stmo_fake.received]
    assert not [d for d in sent if b"velmora" in d or b"\x1b[" in d], "log text reached a controller"
