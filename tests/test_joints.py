import math

import pytest

from velmora import JointFormat, JointTemplate, JointType

DEG = 180.0 / math.pi


def test_format_and_type_members():
    assert JointFormat.AbsDeg is JointFormat.AbsDeg
    assert [int(f) for f in (JointFormat.AbsRad, JointFormat.FanucRad, JointFormat.AbsDeg, JointFormat.FanucDeg)] == [
        0, 1, 2, 3]
    assert str(JointFormat.FanucDeg) == "FanucDeg" and repr(JointFormat.FanucDeg) == "JointFormat.FanucDeg"
    assert str(JointType.Rotary) == "Rotary" and repr(JointType.Linear) == "JointType.Linear"
    assert int(JointType.Rotary) == 1
    assert JointFormat.AbsRad != 0  # identity equality only
    with pytest.raises(TypeError):
        JointFormat()


@pytest.mark.parametrize(
    "name, text",
    [
        ("SIX", "JointTemplate[R, R, R, R, R, R]"),
        ("SIX_LINEAR_TRACK", "JointTemplate[R, R, R, R, R, R, L]"),
        ("FOUR", "JointTemplate[R, R, R, R]"),
        ("FOUR_LINEAR_TRACK", "JointTemplate[R, R, R, R, L]"),
        ("FIVE", "JointTemplate[R, R, R, R, R]"),
        ("FIVE_LINEAR_TRACK", "JointTemplate[R, R, R, R, R, L]"),
    ],
)
def test_premade_templates(name, text):
    assert str(getattr(JointTemplate, name)) == text


def test_template_construction():
    assert str(JointTemplate([])) == "JointTemplate[]"
    assert str(JointTemplate((JointType.Linear, JointType.Rotary))) == "JointTemplate[L, R]"
    for bad in ("RR", [JointType.Rotary, 1], 5, iter([JointType.Rotary])):
        with pytest.raises(TypeError) as e:
            JointTemplate(bad)
        assert e.value.__notes__ == ["while processing 'axis'"]


@pytest.mark.parametrize(
    "target, source, template, joints, expected",
    [
        # FANUC J3 is coupled to J2 first, then both go to degrees.
        (JointFormat.AbsDeg, JointFormat.FanucRad, JointTemplate.SIX, [0.0, 1.0, 0.5, 0.0, 0.0, 0.0],
         [0.0, (1.0 * 180.0) / math.pi, (1.5 * 180.0) / math.pi, 0.0, 0.0, 0.0]),
        # The coupling needs at least three values.
        (JointFormat.AbsRad, JointFormat.FanucRad, JointTemplate([]), [1.0, 2.0], [1.0, 2.0]),
        # A linear track keeps its value.
        (JointFormat.AbsRad, JointFormat.AbsDeg, JointTemplate.SIX_LINEAR_TRACK, [180.0] * 7,
         [math.pi] * 6 + [180.0]),
        # Values beyond the template are returned untouched.
        (JointFormat.FanucDeg, JointFormat.FanucRad, JointTemplate.SIX, [1.0] * 8, [(1.0 * 180.0) / math.pi] * 6 + [1.0] * 2),
        (JointFormat.FanucRad, JointFormat.FanucRad, JointTemplate.SIX, [1, 2, 3, 4, 5, 6], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
        (JointFormat.FanucDeg, JointFormat.AbsDeg, JointTemplate.SIX, (10, 20, 50, 0, 0, 0), [10.0, 20.0, 30.0, 0.0, 0.0, 0.0]),
        (JointFormat.FanucRad, JointFormat.AbsDeg, JointTemplate.SIX, [0, 90, 180, 0, 0, 0],
         [0.0, (90 / 180.0) * math.pi, (90 / 180.0) * math.pi, 0.0, 0.0, 0.0]),
    ],
)
def test_convert_from(target, source, template, joints, expected):
    out = target.convert_from(source, template, joints)
    assert out == expected
    assert all(type(v) is float for v in out)


def test_convert_from_errors():
    with pytest.raises(ValueError, match="^joints list must have at least 6 elements$"):
        JointFormat.AbsDeg.convert_from(JointFormat.AbsRad, JointTemplate.SIX, [0.0] * 5)
    with pytest.raises(TypeError) as e:
        JointFormat.AbsDeg.convert_from(JointFormat.AbsRad, JointTemplate.SIX, iter([0.0] * 6))
    assert e.value.__notes__ == ["while processing 'joints'"]
    with pytest.raises(TypeError):
        JointFormat.AbsDeg.convert_from(JointFormat.AbsRad, JointTemplate.SIX, "abcdef")
    with pytest.raises(TypeError) as e:
        JointFormat.AbsDeg.convert_from(0, JointTemplate.SIX, [0.0] * 6)
    assert e.value.__notes__ == ["while processing 'format'"]
    with pytest.raises(TypeError) as e:
        JointFormat.AbsDeg.convert_from(JointFormat.AbsRad, None, [0.0] * 6)
    assert e.value.__notes__ == ["while processing 'template'"]
