import re

import pytest

LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z TRACE velmora::py: Initializing Python module velmora\._velmora_core$"
)


def test_one_trace_line_at_import(py_subprocess):
    r = py_subprocess("import velmora", {"VELMORA_LOG": "trace", "NO_COLOR": "1"})
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and LINE.match(lines[0]), r.stderr


def test_silent_at_default_level(py_subprocess):
    r = py_subprocess("import velmora")
    assert r.returncode == 0 and r.stderr == ""


@pytest.mark.parametrize("no_color", [None, ""])
def test_colours_unless_no_color(py_subprocess, no_color):
    env = {"VELMORA_LOG": "trace"}
    if no_color is not None:
        env["NO_COLOR"] = no_color
    r = py_subprocess("import velmora", env)
    line = r.stderr.splitlines()[0]
    assert "\x1b[35mTRACE\x1b[0m" in line
    assert "\x1b[2mvelmora::py\x1b[0m\x1b[2m:\x1b[0m Initializing" in line
    assert re.match(r"^\x1b\[2m\d{4}-.*Z\x1b\[0m ", line)


# The effective level is observable through set_log_level(LogLevel.Off), which never changes it.
@pytest.mark.parametrize(
    "value, expected",
    [
        (" Debug\n", "Debug"),
        ("\u00a0info\u3000", "Info"),  # Unicode white space is trimmed
        ("debug\udcff", "Warn"),  # not valid UTF-8
        ("DEBUG", "Debug"),
        ("warning", "Warn"),
        ("velmora=debug", "Warn"),
        ("", "Warn"),
        ("OFF", "Off"),
        ("info", "Info"),
        ("error", "Error"),
        ("trace", "Trace"),
        (None, "Warn"),
    ],
)
def test_initial_level_from_environment(py_subprocess, value, expected):
    env = {} if value is None else {"VELMORA_LOG": value}
    r = py_subprocess("from velmora import *; print(repr(set_log_level(LogLevel.Off)))", env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"LogLevel.{expected}"


def test_set_log_level_only_raises_verbosity(py_subprocess):
    code = """
from velmora import *
import velmora._velmora_core as core
print(repr(set_log_level(LogLevel.Debug)))
print(repr(set_log_level(LogLevel.Warn)))
print(repr(set_log_level(LogLevel.Off)))
core._internal.emit_log(1, "velmora::test", "debug still shown", [])
"""
    r = py_subprocess(code, {"VELMORA_LOG": "info", "NO_COLOR": "1"})
    assert r.stdout.split() == ["LogLevel.Debug"] * 3
    assert r.stderr.rstrip("\n").endswith(" DEBUG velmora::test: debug still shown")


def test_set_log_level_from_off_enables_errors(py_subprocess):
    code = """
from velmora import *
import velmora._velmora_core as core
core._internal.emit_log(4, "velmora::test", "hidden", [])
print(repr(set_log_level(LogLevel.Error)))
core._internal.emit_log(4, "velmora::test", "shown", [("error", "boom")])
"""
    r = py_subprocess(code, {"VELMORA_LOG": "off", "NO_COLOR": "1"})
    assert r.stdout.strip() == "LogLevel.Error"
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].endswith(" ERROR velmora::test: shown error=boom")


def test_control_characters_are_escaped(py_subprocess):
    """Line breaks too: whatever text an event carries, it stays one line."""
    code = r"""
import velmora._velmora_core as core
core._internal.emit_log(3, "velmora::test", "a\x1bb\x07c\x7fd\u0085e\nf", [("v", "x\x08y\r\n2026 ERROR forged\u2028\x00\x01\t.")])
"""
    r = py_subprocess(code, {"VELMORA_LOG": "warn", "NO_COLOR": "1"})
    assert r.stderr.count("\n") == 1
    assert r.stderr.endswith(" WARN velmora::test: a\\x1bb\\x07c\\x7fd\\u{85}e\\nf "
                             "v=x\\x08y\\r\\n2026 ERROR forged\\u{2028}\\0\\u{1}\t.\n")


def test_log_level_enum():
    from velmora import LogLevel, set_log_level

    assert [int(getattr(LogLevel, n)) for n in ("Off", "Error", "Warn", "Info", "Debug", "Trace")] == list(range(6))
    assert repr(LogLevel.Info) == "LogLevel.Info"
    assert LogLevel.Info == 3 and LogLevel.Info != 4 and LogLevel.Info == LogLevel.Info
    assert LogLevel.Info != "Info"
    assert LogLevel.Off  # members are truthy
    with pytest.raises(TypeError):
        LogLevel.Info < LogLevel.Debug
    with pytest.raises(TypeError):
        LogLevel()
    with pytest.raises(TypeError, match="'int' object is not an instance of 'LogLevel'") as e:
        set_log_level(3)
    assert e.value.__notes__ == ["while processing 'level'"]
