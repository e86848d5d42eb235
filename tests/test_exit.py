"""Interpreter exit while a daemon thread is blocked in a velmora wait: the program ends with its
main thread's status and prints nothing, and a Stream Motion driver still held by the waiting
thread sends the controller its stop. The controllers are fakes in this process; the program
runs in a child interpreter."""


import pytest

from fake_hmi import READ, FakeHmi, FakeHmiAsg, never_setasg
from fake_rmi import FakeRmi
from fake_stmo import FakeStmo
from fake_util import without_load_signs
from fake_hspo import listen_address as hspo_listen_address
from fake_hspo import next_address as hspo_address

RUNS = 3  # the fault ended 18 to 20 runs of 20

# The daemon thread reports that it is about to block, then blocks in BLOCK; the main thread
# waits for that report, gives the call time to block, and returns.
PROGRAM = """
import sys, threading, time
{setup}
ready = threading.Event()
def waiter():
    ready.set()
    {block}
threading.Thread(target=waiter, daemon=True).start()
assert ready.wait(10)
time.sleep(0.3)
"""


def never_read(frame):
    """Fake HMI responder: register reads go unanswered."""
    return [] if frame.service == READ else None


def rmi_case(fakes):
    fake = fakes(cls=FakeRmi, responder=None)
    setup = f"""
from velmora import rmi
d = rmi.RmiDriver(rmi.RmiDriverConfig({fake.address!r}))
d.connect()
h = d.send(rmi.FrcGetStatus())
"""
    return setup, "h.wait()", None


def hmi_read_case(fakes):
    fake = fakes(cls=FakeHmi)
    fake.responder = never_read
    setup = f"""
from velmora import hmi
d = hmi.HmiDriver({fake.address!r})
d.connect(10.0)
h = d.read(hmi.Register, 1)
"""
    return setup, "h.wait()", None


def hmi_register_asg_case(fakes):
    fake = fakes(cls=FakeHmiAsg)
    fake.responder = never_setasg
    setup = f"""
from velmora import hmi
d = hmi.HmiDriver({fake.address!r})
d.connect(10.0)
"""
    return setup, "d.register_asg(float, index=5, timeout_secs=1000.0)", None


def hmi_connect_case(fakes):
    fake = fakes(cls=FakeHmi, init_ack="silent")
    setup = f"""
from velmora import hmi
d = hmi.HmiDriver({fake.address!r})
"""
    return setup, "d.connect(1000.0)", None


def hspo_case(fakes):
    setup = f"""
from velmora import hspo
hspo.initialize_broker({hspo_listen_address()!r})
r = hspo.HspoReceiver({hspo_address()!r}, 8, 1.0)
"""
    return setup, "r.tcp.wait_for(1000.0)", None


STMO_SETUP = """
from velmora import JointFormat, JointTemplate, stmo
d = stmo.StreamMotionDriver({address!r}, 1)
d.connect()
d.start(10.0)
"""


def stmo_handle_case(fakes):
    # No statuses: the batch is never sent, so its handle never completes.
    fake = fakes(cls=FakeStmo, autostream=False)
    setup = STMO_SETUP.format(address=fake.address) + """
c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
h = d.command_motion([c])
"""
    return setup, "h.wait()", fake


def stmo_status_case(fakes):
    fake = fakes(cls=FakeStmo, autostream=False)
    setup = STMO_SETUP.format(address=fake.address) + """
loop = d.control_loop()
loop.__enter__()
"""
    return setup, "loop.wait_for_status(1000.0)", fake


def stmo_main_case(fakes):
    """The driver belongs to the main thread alone (the end-of-script path) while another thread
    waits elsewhere."""
    fake = fakes(cls=FakeStmo)
    setup = STMO_SETUP.format(address=fake.address) + f"""
from velmora import hspo
hspo.initialize_broker({hspo_listen_address()!r})
r = hspo.HspoReceiver({hspo_address()!r}, 8, 1.0)
"""
    return setup, "r.tcp.wait_for(1000.0)", fake


@pytest.mark.parametrize("case", [rmi_case, hmi_read_case, hmi_register_asg_case, hmi_connect_case, hspo_case,
                                  stmo_handle_case, stmo_status_case, stmo_main_case],
                         ids=lambda c: c.__name__[:-5])
def test_exit_while_a_daemon_thread_waits(case, fake_rmi, py_subprocess):
    """fake_rmi makes fakes of any kind (cls=...), all stopped after the test."""
    for _ in range(RUNS):
        setup, block, stmo_fake = case(fake_rmi)
        r = py_subprocess(PROGRAM.format(setup=setup, block=block))
        assert (r.returncode, without_load_signs(r.stderr.splitlines())) == (0, []), r.stderr
        if stmo_fake is not None:
            assert stmo_fake.wait_stopped(), "no stop reached the controller, or a command came after it"


def test_exit_status_is_the_main_threads(fake_rmi, py_subprocess):
    """sys.exit(3) from the main thread while a daemon thread waits: status 3, no output."""
    setup, block, _ = hspo_case(fake_rmi)
    r = py_subprocess(PROGRAM.format(setup=setup, block=block) + "sys.exit(3)\n")
    assert (r.returncode, r.stderr) == (3, "")
