import sys

import pytest

import velmora
import velmora._velmora_core as core
from fake_stmo import fake_stmo  # noqa: F401  (fixture)
from fake_util import HAS_SUB_INTERPRETERS, SUB_INTERPRETERS


def test_root_all_in_registration_order():
    assert core.__all__ == [
        "hmi", "stmo", "hspo", "rmi",
        "ThreadConfig", "JointTemplate", "JointFormat", "JointType", "LogLevel", "set_log_level",
    ]
    assert velmora.__all__ == core.__all__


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
               if sys.version_info >= (3, 13) and not legacy else
               "velmora cannot be imported in a sub-interpreter: it runs in the main interpreter only")
    assert r.stdout.splitlines() == ["ImportError: " + refusal, "done"]
    assert len(fake.wait_packets(2)) == 1, "the stream got its stop"
