"""velmora's exception classes: each error a driver raises is an instance of a class of its
submodule (`rmi.RmiError`, `hmi.HmiError`, `stmo.StreamMotionError`, all under
`velmora.VelmoraError`) and of the built-in class it was raised as before those classes existed,
with the same text: so `except RuntimeError` and the like catch what they caught, and nothing
more."""

import pickle

import pytest

import velmora
from fake_hmi import fake_hmi, hmi_connect, refusal  # noqa: F401  (fixtures)
from fake_stmo import fake_stmo  # noqa: F401  (fixture)
from velmora import JointFormat, JointTemplate, hmi, rmi, stmo

WAIT = 5.0
BASES = {rmi: rmi.RmiError, hmi: hmi.HmiError, stmo: stmo.StreamMotionError}


def exception_classes():
    """(module, class) of every exception class the submodules list, read from the module."""
    return [(m, getattr(m, n)) for m in BASES for n in m.__all__
            if isinstance(getattr(m, n), type) and issubclass(getattr(m, n), BaseException)]


def builtins_of(cls):
    return [c for c in cls.__mro__ if c.__module__ == "builtins"]


@pytest.mark.parametrize("module, cls", exception_classes(), ids=lambda v: getattr(v, "__name__", None))
def test_every_class_sits_under_its_module_base_and_pickles(module, cls):
    assert issubclass(cls, BASES[module]) and issubclass(cls, velmora.VelmoraError)
    assert cls.__module__ == "velmora." + module.__name__ and cls.__doc__
    # At most one built-in line besides Exception: what the errors were raised as before.
    assert len({c for c in builtins_of(cls) if c not in (Exception, BaseException, object, OSError)}) <= 1
    copy = pickle.loads(pickle.dumps(cls("text")))
    assert type(copy) is cls and str(copy) == "text"


# --- each class as a call raises it against a fake controller ---------------------------------------

def rmi_controller_error(rmi_connect, fake_rmi, **_):
    reply = {"Instruction": "FRC_WaitTime", "ErrorID": 2556949, "SequenceID": 1}
    driver, _ = rmi_connect(fake_rmi(replies={"FRC_WaitTime": reply}))
    driver.send(rmi.FrcWaitTime(0.5)).wait_timeout(WAIT)


def rmi_lost_connection(rmi_connect, **_):
    driver, fake = rmi_connect()
    fake.responder = None
    handle = driver.send(rmi.FrcGetStatus())
    assert fake.wait_lines(1)
    fake.close_runner()
    handle.wait_timeout(WAIT)


def rmi_aborted(rmi_connect, fake_rmi, **_):
    fake = fake_rmi()
    fake.controller.durations["FRC_WaitTime"] = float("inf")  # runs until the abort
    driver, _ = rmi_connect(fake)
    waiting = driver.send(rmi.FrcWaitTime(5.0))
    assert fake.wait_lines(1)  # on the controller, not held in the driver
    driver.send(rmi.FrcAbort()).wait_timeout(WAIT)
    waiting.wait_timeout(WAIT)


def rmi_no_reply(rmi_connect, **_):
    driver, fake = rmi_connect()
    fake.responder = None
    driver.send(rmi.FrcGetStatus()).wait_timeout(0.05)


def rmi_older_controller(rmi_connect, fake_rmi, **_):
    driver, _ = rmi_connect(fake_rmi(handshake={"MajorVersion": 3}), expected_major_version=3)
    driver.send(rmi.FrcCall("PROG"))


def rmi_handshake_hung_up(fake_rmi, **_):
    rmi.RmiDriver(rmi.RmiDriverConfig(fake_rmi(handshake="close").address)).connect()


def hmi_not_connected(**_):
    hmi.HmiDriver("127.0.0.1").read(hmi.Register, 1)


def hmi_refused(hmi_connect, **_):
    driver, fake = hmi_connect()
    fake.responder = lambda frame: [refusal(frame.seq, bytes(12) + b"\x7c\x21")]
    driver.write(hmi.Register, 1, 5).wait_timeout(WAIT)


def hmi_silent_controller(fake_hmi, **_):
    hmi.HmiDriver(fake_hmi(init_ack="silent").address).connect(0.05)


def hmi_zero_index(hmi_connect, **_):
    driver, _ = hmi_connect()
    driver.read(hmi.SopInput, 0)


def stmo_not_connected(**_):
    stmo.StreamMotionDriver("127.0.0.1", 5).command_motion([])


def stmo_not_started(fake_stmo, **_):
    driver = stmo.StreamMotionDriver(fake_stmo().address, 5)
    driver.connect()
    try:
        driver.fetch_movement_limits()
    finally:
        driver.disconnect()


def stmo_silent_controller(fake_stmo, **_):
    driver = stmo.StreamMotionDriver(fake_stmo(autostream=False, version=None).address, 5)
    driver.connect()
    try:
        driver.start(0.05)
    finally:
        driver.disconnect()


def stmo_wrong_joint_count(**_):
    stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 5)


# (call, class, the built-in class raised before, text)
CASES = [
    (rmi_controller_error, rmi.CommandError, RuntimeError, "Fanuc returned error#: Invalid Value. (2556949)"),
    (rmi_lost_connection, rmi.NetworkError, ConnectionError, "Fanuc appears to be disconnected"),
    (rmi_no_reply, rmi.OperationTimeoutError, RuntimeError, "Operation timed out"),
    (rmi_aborted, rmi.AbortedError, RuntimeError, "Instruction aborted: FRC_Abort ended it before it completed"),
    (rmi_older_controller, rmi.IncompatibleVersionError, RuntimeError,
     "Rmi feature gate validation error: FRC_Call: Requires major version 4 or higher"),
    (rmi_handshake_hung_up, rmi.ProtocolError, RuntimeError,
     "Rmi packet structure error: Expected single response from FRC_Connect, got: None"),
    (hmi_not_connected, hmi.NetworkError, Exception, "HMI: Not connected"),
    (hmi_refused, hmi.CommandError, Exception,
     "HMI: Controller refused the request: status 00 00 00 00 00 00 00 00 00 00 00 00 7c 21"),
    (hmi_silent_controller, hmi.OperationTimeoutError, TimeoutError, "Timeout"),
    (hmi_zero_index, hmi.InvalidOperationError, Exception, "HMI: Zero Index"),
    (stmo_not_connected, stmo.NetworkError, Exception, "StreamMotionError: Not connected"),
    (stmo_not_started, stmo.InvalidOperationError, Exception, "StreamMotionError: Not started"),
    (stmo_silent_controller, stmo.OperationTimeoutError, TimeoutError, "Timeout"),
    (stmo_wrong_joint_count, stmo.InvalidOperationError, Exception, "StreamMotionError: Joint data len is too small: 5"),
]


@pytest.mark.parametrize("call, cls, before, text", CASES, ids=[c[0].__name__ for c in CASES])
def test_a_driver_error_is_its_class_and_the_one_raised_before(request, call, cls, before, text):
    fixtures = {name: request.getfixturevalue(name) for name in ("rmi_connect", "fake_rmi", "hmi_connect", "fake_hmi",
                                                                 "fake_stmo")}
    with pytest.raises(velmora.VelmoraError) as e:
        call(**fixtures)
    assert type(e.value) is cls and isinstance(e.value, before)
    assert builtins_of(cls) == builtins_of(before)  # no `except` clause written before catches more
    assert str(e.value) == text
