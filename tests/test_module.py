import pathlib
import sys

import pytest

import velmora
import velmora._velmora_core as core
from fake_stmo import fake_stmo  # noqa: F401  (fixture)
from fake_util import HAS_SUB_INTERPRETERS, SUB_INTERPRETERS


def test_root_all_in_registration_order():
    assert core.__all__ == [
        "hmi", "stmo", "hspo", "rmi",
        "ThreadConfig", "JointTemplate", "JointFormat", "JointType", "LogLevel", "set_log_level", "VelmoraError",
    ]
    assert velmora.__all__ == core.__all__ + ["Controller", "ControllerError", "RecoveryRefusedError",
                                              "ArmRefusedError", "NotArmedError", "ReconnectError", "Refusal"]


def test_submodules_are_attributes_and_dotted_imports():
    import velmora.rmi
    from velmora.hspo import __name__ as hspo_name

    for name in ("hmi", "stmo", "hspo", "rmi"):
        sub = getattr(core, name)
        assert sub.__name__ == name
        assert getattr(velmora, name) is sub
    assert velmora.rmi is core.rmi
    assert hspo_name == "hspo"


def test_internal_entry_points_are_hidden():
    assert "_internal" not in core.__all__
    for name in ("hmi", "stmo", "hspo", "rmi"):
        assert "_internal" not in getattr(getattr(core, name), "__all__", [])


def test_the_import_loads_no_typing(py_subprocess):
    """`import velmora` loads what it needs and no more: not `typing`, a large module that most
    programs never load. The child runs without `site`, whose start-up files may load it first; it
    finds velmora where this process found it."""
    code = f"""
import sys
sys.path.insert(0, {str(pathlib.Path(velmora.__file__).parent.parent)!r})
before = "typing" in sys.modules
import velmora
print(before, "typing" in sys.modules)
"""
    r = py_subprocess(code, options=("-S",))
    assert (r.returncode, r.stderr, r.stdout) == (0, "", "False False\n")


# --- Sub-interpreters ----------------------------------------------------------------------------

# The sub-interpreter's import, reported on standard output.
SUB_IMPORT = """
import os
try:
    import velmora
    seen = "imported"
except ImportError as e:
    seen = "ImportError: " + str(e)
os.write(1, (seen + "\\n").encode())
"""
REFUSAL = "velmora cannot be imported in a sub-interpreter: it runs in the main interpreter only"


@pytest.mark.skipif(not HAS_SUB_INTERPRETERS, reason="this Python offers no sub-interpreters")
@pytest.mark.parametrize("legacy", [False, True], ids=["isolated", "legacy"])
@pytest.mark.parametrize("first", ["main", "sub"])
def test_a_sub_interpreter_cannot_import_velmora(fake_stmo, py_subprocess, first, legacy):
    """A sub-interpreter's import of velmora raises ImportError, whichever interpreter imported
    first and however the sub-interpreter is set up; the main interpreter's velmora goes on: a
    stream running at the refused import still takes commands and gets its stop."""
    fake = fake_stmo()
    code = SUB_INTERPRETERS + f"""
sub = make_interpreter(legacy={legacy!r})
if {first!r} == "sub":
    run_in(sub, {SUB_IMPORT!r})
from velmora import JointFormat, JointTemplate, stmo
d = stmo.StreamMotionDriver({fake.address!r}, 1)
d.connect()
d.start(10.0)
if {first!r} == "main":
    run_in(sub, {SUB_IMPORT!r})
c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [0.0] * 6)
d.command_motion([c]).wait_timeout(10.0)
d.disconnect()
print("done")
"""
    r = py_subprocess(code, {"VELMORA_LOG": "error"})
    assert r.returncode == 0, r.stderr
    # From Python 3.13 an isolated sub-interpreter refuses the module itself, for the module
    # declares that it does not support sub-interpreters, before velmora's own refusal.
    refusal = ("module velmora._velmora_core does not support loading in subinterpreters"
               if sys.version_info >= (3, 13) and not legacy else REFUSAL)
    assert r.stdout.splitlines() == ["ImportError: " + refusal, "done"]
    assert fake.wait_stopped(), "the stream got its stop, and no command after it"


# --- A second import -----------------------------------------------------------------------------

# Run in a child: drives a stream from a Stream Motion driver to `address`, commanding joint 1 to
# `j1` degrees, through `stmo` and `JointFormat` of either import.
STREAM = """
def stream(stmo, JointFormat, JointTemplate, address, j1):
    d = stmo.StreamMotionDriver(address, 1)
    d.connect()
    d.start(10.0)
    c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [j1] + [0.0] * 5)
    d.command_motion([c]).wait_timeout(10.0)
    d.disconnect()
"""

SECOND_IMPORT = SUB_INTERPRETERS + STREAM + """
import sys
import velmora
import velmora._velmora_core as first
from velmora import JointFormat, JointTemplate, rmi, stmo

SUBS = ("hmi", "stmo", "hspo", "rmi")
before = {name: list(getattr(first, name).__all__) for name in SUBS}
kept = first.stmo.StreamMotionDriver(FIRST_ADDRESS, 1)
kept.connect()
kept.start(10.0)
din = rmi.FrcReadDIN(5)

for name in REMOVED:
    del sys.modules[name]
import velmora
import velmora._velmora_core as second
stmo2, rmi2 = second.stmo, second.rmi

assert second is not first and second is velmora._velmora_core
assert second.__all__ == first.__all__
for name in SUBS:
    new, old = getattr(second, name), getattr(first, name)
    assert new is not old and new.__name__ == name
    assert new.__all__ == old.__all__ == before[name]
    assert all(getattr(new, m) is getattr(old, m) for m in new.__all__)
    # The package's own submodule entries are made anew only when the package is imported anew.
    assert sys.modules["velmora." + name] is getattr(velmora, name) is (new if "velmora" in REMOVED else old)
assert all(getattr(second, m) is getattr(first, m) for m in second.__all__[4:])
assert second._internal is first._internal

# Objects of the first import are instances of the classes the second one offers.
assert isinstance(din, rmi2.FrcReadDIN) and rmi2.FrcReadDIN(5).port_number == din.port_number
assert str(rmi2.FrcReadDIN(5)) == str(din)
assert second.set_log_level(second.LogLevel.Warn) is first.LogLevel.Warn
assert second.hmi.DigitalInput is first.hmi.DigitalInput

# A stream started before the second import goes on; a driver of either import streams.
c = stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, JointTemplate.SIX, [1.0] + [0.0] * 5)
kept.command_motion([c]).wait_timeout(10.0)
kept.disconnect()
stream(stmo2, second.JointFormat, second.JointTemplate, SECOND_ADDRESS, 2.0)
stream(first.stmo, first.JointFormat, first.JointTemplate, THIRD_ADDRESS, 3.0)
if SUB_CHECK:
    run_in(make_interpreter(legacy=True), SUB_IMPORT)
print("done")
"""


@pytest.mark.parametrize("removed", [
    ["velmora._velmora_core"],
    ["velmora", "velmora._velmora_core", "velmora.hmi", "velmora.stmo", "velmora.hspo", "velmora.rmi"],
], ids=["core", "package"])
def test_a_second_import_gives_the_same_classes(fake_stmo, py_subprocess, removed):
    """After the core module (or the whole package) was taken out of sys.modules, importing it
    again gives a new module whose new submodules hold the very classes, functions and constants
    of the first; objects and drivers of either import work, a stream running across the second
    import included, and a sub-interpreter's import is still refused."""
    fakes = [fake_stmo() for _ in range(3)]
    code = (SECOND_IMPORT.replace("REMOVED", repr(removed)).replace("SUB_CHECK", repr(HAS_SUB_INTERPRETERS))
            .replace("SUB_IMPORT", repr(SUB_IMPORT)))
    for name, fake in zip(("FIRST_ADDRESS", "SECOND_ADDRESS", "THIRD_ADDRESS"), fakes):
        code = code.replace(name, repr(fake.address))
    r = py_subprocess(code, {"VELMORA_LOG": "error"})
    assert r.returncode == 0, r.stderr
    refused = ["ImportError: " + REFUSAL] if HAS_SUB_INTERPRETERS else []
    assert r.stdout.splitlines() == refused + ["done"]
    for fake, j1 in zip(fakes, (1.0, 2.0, 3.0)):
        assert round(fake.wait_commands(1)[0]["position"][0], 6) == j1
        assert fake.wait_stopped(), "the stream got its stop, and no command after it"
