"""velmora's exception classes: each error a driver raises is an instance of a class of its
submodule (`rmi.RmiError`, `hmi.HmiError`, `stmo.StreamMotionError`, `hspo.HspoError`, all under
`velmora.VelmoraError`) and of the built-in class it was raised as before those classes existed,
with the same text: so `except RuntimeError` and the like catch what they caught, and nothing
more. An error of the network is the interface's NetworkError, and also the built-in class Python
gives its errno (`ConnectionRefusedError`, `OSError`, ...)."""

import builtins
import errno
import json
import os
import pickle
import socket
import sys
import textwrap

import pytest

import velmora
from fake_hmi import fake_hmi, hmi_connect, refusal  # noqa: F401  (fixtures)
from fake_hmi import next_address as hmi_address
from fake_rmi import next_address as rmi_address
from fake_stmo import fake_stmo  # noqa: F401  (fixture)
from fake_util import wait_until
from velmora import JointFormat, JointTemplate, hmi, hspo, rmi, stmo

WAIT = 5.0
BASES = {rmi: rmi.RmiError, hmi: hmi.HmiError, stmo: stmo.StreamMotionError, hspo: hspo.HspoError}
# NetworkError's subclasses, named after the built-in class each also derives from.
OS_CLASSES = ["OSError", "BrokenPipeError", "ConnectionAbortedError", "ConnectionRefusedError", "ConnectionResetError",
              "PermissionError", "TimeoutError"]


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


def hmi_slow_reply(hmi_connect, **_):
    driver, fake = hmi_connect()
    fake.responder = lambda frame: []
    driver.read(hmi.Register, 1).wait_timeout(0.05)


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
    # connect() that timed out made no connection: also a NetworkError.
    (hmi_silent_controller, hmi.NetworkError.TimeoutError, TimeoutError, "Timeout"),
    (hmi_slow_reply, hmi.OperationTimeoutError, TimeoutError, "Timeout"),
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


# --- errors of the network ---------------------------------------------------------------------------


@pytest.mark.parametrize("module", BASES, ids=lambda m: m.__name__)
def test_network_error_subclasses_are_the_network_error_and_their_builtin(module):
    network = module.NetworkError
    for name in OS_CLASSES:
        cls = getattr(network, name)
        assert issubclass(cls, network) and issubclass(cls, getattr(builtins, name)) and cls.__doc__
        assert (cls.__module__, cls.__qualname__) == ("velmora." + module.__name__, "NetworkError." + name)
        copy = pickle.loads(pickle.dumps(cls("text")))
        assert type(copy) is cls and str(copy) == "text"
    # A connect that timed out is still caught by `except <module>.OperationTimeoutError`, where
    # that is a TimeoutError.
    timeout = getattr(module, "OperationTimeoutError", None)
    if timeout is not None:
        assert issubclass(network.TimeoutError, timeout) == issubclass(timeout, TimeoutError)


def rmi_connect_refused(**_):
    rmi.RmiDriver(rmi.RmiDriverConfig(rmi_address())).connect()


def hmi_connect_refused(**_):
    hmi.HmiDriver(hmi_address()).connect(WAIT)


def stmo_cannot_send_there(**_):
    # Its socket may not send to a broadcast address: the connect of its UDP socket is refused.
    stmo.StreamMotionDriver("127.255.255.255", 5).connect()


def hspo_address_in_use(**_):
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", 0))
    hspo.destroy_broker()
    try:
        hspo.initialize_broker("127.0.0.1:%d" % taken.getsockname()[1])
    finally:
        hspo.destroy_broker()
        taken.close()


def rmi_reset_mid_request(rmi_connect, **_):
    driver, fake = rmi_connect()
    fake.responder = None
    handle = driver.send(rmi.FrcGetStatus())
    assert fake.wait_lines(1)
    fake.close_runner()
    handle.wait_timeout(WAIT)


def hmi_reset_mid_request(hmi_connect, **_):
    driver, fake = hmi_connect()
    fake.responder = lambda frame: []
    handle = driver.read(hmi.Register, 1)
    assert len(fake.wait_frames(4)) == 4  # on the controller, unanswered
    fake.reset_client()
    handle.wait_timeout(WAIT)


def hmi_request_after_loss(hmi_connect, **_):
    driver, fake = hmi_connect()
    fake.close_client()
    assert wait_until(lambda: not driver.is_connected(), WAIT)
    driver.read(hmi.Register, 1)


# (call, class, the built-in class raised before and still, text, errno)
NETWORK_CASES = [
    (rmi_connect_refused, rmi.NetworkError.ConnectionRefusedError, OSError, "Connection refused (os error 111)",
     errno.ECONNREFUSED),
    (hmi_connect_refused, hmi.NetworkError.ConnectionRefusedError, OSError,
     "I/O Error: Connection refused (os error 111)", errno.ECONNREFUSED),
    (stmo_cannot_send_there, stmo.NetworkError.PermissionError, OSError, "I/O Error: Permission denied (os error 13)",
     errno.EACCES),
    (hspo_address_in_use, hspo.NetworkError.OSError, RuntimeError,
     "HSPO server not initialized. Please initialize the server before creating a driver.", errno.EADDRINUSE),
    (rmi_reset_mid_request, rmi.NetworkError, ConnectionError, "Fanuc appears to be disconnected", None),
    (hmi_reset_mid_request, hmi.NetworkError.ConnectionResetError, OSError,
     "I/O Error: Connection reset by peer (os error 104)", errno.ECONNRESET),
    (hmi_request_after_loss, hmi.NetworkError, Exception, "HMI: Not connected", None),
]


@pytest.mark.parametrize("call, cls, before, text, os_errno", NETWORK_CASES, ids=[c[0].__name__ for c in NETWORK_CASES])
def test_a_network_error_is_its_interfaces_network_error_and_the_builtin_it_was(request, call, cls, before, text,
                                                                               os_errno):
    fixtures = {name: request.getfixturevalue(name) for name in ("rmi_connect", "hmi_connect")}
    with pytest.raises(velmora.VelmoraError) as e:
        call(**fixtures)
    module = sys.modules[cls.__module__]
    assert type(e.value) is cls and isinstance(e.value, module.NetworkError) and isinstance(e.value, before)
    assert str(e.value) == text and getattr(e.value, "errno", None) == os_errno
    if module is hspo:  # its text does not name the system's error: the cause does
        assert str(e.value.__cause__) == "[Errno 98] Address already in use"


# In a child process whose descriptors run out: each interface's connect (HSPO: its broker's
# start) is tried with 0, 1, 2 ... descriptors left until it succeeds; each failure must say so.
EMFILE_CHILD = textwrap.dedent("""
    import json, os, resource
    from velmora import hmi, hspo, rmi, stmo
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    calls = {"rmi": lambda: rmi.RmiDriver(rmi.RmiDriverConfig(address, timeout_secs=5.0)).connect(),
             "hmi": lambda: hmi.HmiDriver(address).connect(5.0),
             "stmo": lambda: stmo.StreamMotionDriver(address, 5).connect(),
             "hspo": lambda: hspo.initialize_broker(address + ":0")}
    out = []
    for left in range(12):
        fill = []
        try:
            while True:
                fill.append(os.open(os.devnull, os.O_RDONLY))
        except OSError:
            pass
        for fd in fill[len(fill) - left:]:
            os.close(fd)
        del fill[len(fill) - left:]
        try:
            calls[which]()
            result = None
        except Exception as e:
            result = [type(e).__module__, type(e).__qualname__, str(e), getattr(e, "errno", None),
                      isinstance(e, OSError), str(e.__cause__)]
        for fd in fill:
            os.close(fd)
        out.append(result)
        if result is None:
            break
    print(json.dumps(out))
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="UBSan's vptr check opens a pipe to test the memory it checks: with no file descriptor "
                           "left it reports every shared_ptr it meets, velmora's or not")
@pytest.mark.parametrize("which", ["rmi", "hmi", "stmo", "hspo"])
def test_no_file_descriptor_left_says_too_many_open_files(py_subprocess, fake_hmi, fake_rmi, which):
    address = {"rmi": lambda: fake_rmi().address, "hmi": lambda: fake_hmi().address}.get(which, lambda: "127.0.0.1")()
    result = py_subprocess(f"which, address = {which!r}, {address!r}\n" + EMFILE_CHILD, {"VELMORA_LOG": "off"})
    assert result.returncode == 0, result.stderr
    outcomes = json.loads(result.stdout)
    assert outcomes[0] is not None and outcomes[-1] is None, outcomes  # failed with none left, then succeeded
    for module, qualname, text, os_errno, is_os_error, cause in outcomes[:-1]:
        assert module == "velmora." + which and qualname == "NetworkError.OSError", outcomes
        assert is_os_error and os_errno == errno.EMFILE, outcomes
        said = cause if which == "hspo" else text  # HSPO keeps its text; the cause names the error
        assert "too many open files" in said.lower(), outcomes
