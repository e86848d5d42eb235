"""Movement-limit tables: construction, evaluation at TCP speed and payload, texts and JSON."""
import json
import math

import pytest

from velmora.stmo import AxisMotionConstraint, JointMovementLimit, JointMovementLimits

NO = [10.0 * (i + 1) for i in range(20)]           # 10 .. 200
MAX = [5.0 * (i + 1) for i in range(20)]           # 5 .. 100
FALLING = [100.0 - i for i in range(18)] + [90.0, 50.0]  # T18 > T19


def constraint(no=NO, mx=MAX):
    return AxisMotionConstraint(no, mx)


def limit(scale=1.0):
    return JointMovementLimit(constraint([v * scale for v in NO], MAX), constraint(MAX, NO), constraint(FALLING, FALLING))


def limits(n=6, vmax=2000):
    return JointMovementLimits(vmax, [limit(k + 1) for k in range(n)])


def f32(x):
    return AxisMotionConstraint([x] * 20, [0] * 20).no_payload[0]


# --- evaluation --------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "tcp_speed, vmax, expected",
    [
        (0, 1000, NO[0]),
        (-500, 1000, NO[0]),
        (50, 1000, NO[0]),                      # exactly 5 %
        (30, 1000, NO[0]),
        (700, 0, NO[0]),                        # vmax 0
        (700, -1000, NO[0]),                    # negative vmax
        (700, math.nan, NO[0]),                 # NaN vmax behaves like 0
        (100, 1000, NO[1]),                     # 10 %: exactly entry 1
        (75, 1000, (NO[0] + NO[1]) / 2),        # 7.5 %: midpoint
        (1000, 1000, NO[19]),                   # 100 %
        (500, 1000, NO[9]),
        (1500, 1000, NO[19] + 10 * (NO[19] - NO[18])),  # 150 %: extrapolated
    ],
)
def test_speed_lookup_without_payload(tcp_speed, vmax, expected):
    assert constraint().calculate(tcp_speed, 0, vmax, 10) == pytest.approx(expected, rel=1e-12, abs=1e-12)


def test_full_speed_is_the_last_segment_at_weight_one():
    c = constraint(FALLING, FALLING)
    assert c.calculate(1000, 0, 1000, 0) == FALLING[18] + (FALLING[19] - FALLING[18])


def test_extrapolation_of_a_falling_table_may_go_negative():
    c = constraint(FALLING, FALLING)
    assert c.calculate(1500, 0, 1000, 0) == pytest.approx(50 + 10 * (50 - 90))
    assert c.calculate(1500, 0, 1000, 0) < 0


@pytest.mark.parametrize(
    "payload, max_payload, weight",
    [
        (5, 10, 0.5),
        (0, 10, 0.0),
        (-3, 10, 0.0),       # negative payload: no-payload table
        (25, 10, 1.0),       # above max: max-payload table
        (5, 0, 0.0),         # max_payload 0: no-payload table only
        (5, -10, 0.0),
        (5, math.nan, 0.0),  # NaN max_payload behaves like 0
    ],
)
def test_payload_blend(payload, max_payload, weight):
    c = constraint()
    a, b = NO[9], MAX[9]
    assert c.calculate(500, payload, 1000, max_payload) == pytest.approx(a + weight * (b - a))


@pytest.mark.parametrize("args", [(math.nan, 0, 1000, 10), (500, math.nan, 1000, 10)])
def test_nan_speed_or_payload_gives_nan(args):
    assert math.isnan(constraint().calculate(*args))


def test_joint_limit_calculate_matches_its_constraints():
    lim = limit(2.0)
    args = dict(tcp_speed=437.5, payload=3.3, vmax=1000, max_payload=12)
    got = lim.calculate(**args)
    assert isinstance(got, tuple) and len(got) == 3
    assert got == (lim.velocity.calculate(**args), lim.acceleration.calculate(**args), lim.jerk.calculate(**args))


def test_calculate_argument_errors():
    c = constraint()
    with pytest.raises(TypeError) as e:
        c.calculate(1, "x", None, 2)
    assert e.value.__notes__ == ["while processing 'payload'"]
    with pytest.raises(TypeError) as e:
        limit().calculate(1, 2, 3, "4")
    assert e.value.__notes__ == ["while processing 'max_payload'"]


# --- construction and copies -------------------------------------------------------------------------

def test_constraint_construction():
    c = AxisMotionConstraint(tuple(range(20)), [0.1] * 20)
    assert c.no_payload == [float(i) for i in range(20)]
    assert c.max_payload == [f32(0.1)] * 20 and f32(0.1) == 0.10000000149011612
    assert AxisMotionConstraint([1e39] * 20, [0] * 20).no_payload[0] == math.inf
    assert AxisMotionConstraint(no_payload=NO, max_payload=MAX).max_payload == MAX


@pytest.mark.parametrize(
    "no, mx, exc, text, note",
    [
        ([0] * 19, [0] * 20, ValueError, "no_payload must have exactly 20 elements", None),
        ([0] * 21, [0] * 19, ValueError, "no_payload must have exactly 20 elements", None),
        ([0] * 20, [0] * 21, ValueError, "max_payload must have exactly 20 elements", None),
        ("a" * 20, [0] * 20, TypeError, None, "no_payload"),
        ([0] * 20, 5, TypeError, None, "max_payload"),
        ([0] * 19 + ["x"], [0] * 20, TypeError, "must be real number, not str", "no_payload"),
        ([0] * 19, [0] * 19 + [None], TypeError, None, "max_payload"),  # both converted before lengths
    ],
)
def test_constraint_errors(no, mx, exc, text, note):
    with pytest.raises(exc) as e:
        AxisMotionConstraint(no, mx)
    if text:
        assert text in str(e.value)
    if note:
        assert e.value.__notes__ == [f"while processing '{note}'"]


def test_joint_limit_and_limits_errors():
    c = constraint()
    with pytest.raises(TypeError) as e:
        JointMovementLimit(c, c, [1] * 20)
    assert e.value.__notes__ == ["while processing 'jerk'"]
    with pytest.raises(ValueError, match="^joints must have at least 6 elements$"):
        JointMovementLimits(1, [limit()] * 5)
    with pytest.raises(ValueError, match="^joints must have at most 9 elements$"):
        JointMovementLimits(1, [limit()] * 10)
    with pytest.raises(TypeError) as e:
        JointMovementLimits(1, [limit()] * 5 + [c])  # elements converted before the count
    assert e.value.__notes__ == ["while processing 'joints'"]
    with pytest.raises(TypeError) as e:
        JointMovementLimits(1, "abcdef")
    assert e.value.__notes__ == ["while processing 'joints'"]
    for bad, exc in [(1.5, TypeError), (-1, OverflowError), (2**32, OverflowError), (2**70, OverflowError)]:
        with pytest.raises(exc) as e:
            JointMovementLimits(bad, [limit()] * 6)
        assert e.value.__notes__ == ["while processing 'vmax'"]


def test_getters_hand_out_copies():
    lim = limit()
    lst = lim.velocity.no_payload
    lst[0] = -1
    v = lim.velocity
    assert lim.velocity.no_payload[0] == NO[0] and v.no_payload[0] == NO[0]
    whole = limits(7)
    js = whole.joints
    js.clear()
    assert len(whole.joints) == 7 and whole.vmax == 2000
    assert whole.joints[1].velocity.no_payload == [v * 2 for v in NO]


# --- texts -------------------------------------------------------------------------------------------

def test_texts():
    c = AxisMotionConstraint([1, 0.05] + [math.nan, math.inf, -math.inf] + [2] * 15, [0] * 20)
    assert str(c) == ("AxisMotionConstraint(no_payload: [1.0, 0.05, NaN, inf, -inf, " + ", ".join(["2.0"] * 15)
                      + "], max_payload: [" + ", ".join(["0.0"] * 20) + "])")
    z = constraint([0] * 20, [0] * 20)
    zl = "[" + ", ".join(["0.0"] * 20) + "]"
    ztext = f"AxisMotionConstraint(no_payload: {zl}, max_payload: {zl})"
    assert str(JointMovementLimit(z, z, z)) == f"JointMovementLimit(velocity: {ztext}, acceleration: {ztext}, jerk: {ztext})"
    zs = f"AxisMotionConstraint {{ no_payload: {zl}, max_payload: {zl} }}"
    slot = f"JointMovementLimit {{ velocity: {zs}, acceleration: {zs}, jerk: {zs} }}"
    assert str(JointMovementLimits(7, [JointMovementLimit(z, z, z)] * 6)) == (
        "JointMovementLimits(vmax: 7, joints: [" + ", ".join([slot] * 6) + "])")


def test_docstrings():
    assert AxisMotionConstraint.__doc__.splitlines()[0] == "AxisMotionConstraint(no_payload, max_payload)"
    assert " * Index 0 is 5% of vmax, index 19 is 100% of vmax." in AxisMotionConstraint.__doc__
    assert JointMovementLimit.__doc__ == "JointMovementLimit(velocity, acceleration, jerk)"
    assert JointMovementLimits.__doc__ == "JointMovementLimits(vmax, joints)"
    assert "calculate(self, tcp_speed, payload, vmax, max_payload)" in AxisMotionConstraint.calculate.__doc__


# --- JSON --------------------------------------------------------------------------------------------

def test_json_form():
    text = limits(6, vmax=1234).as_json()
    assert " " not in text and "\n" not in text
    assert text.startswith('{"vmax":1234,"joints":[{"velocity":{"no_payload":[10.0,20.0,')
    assert text.endswith(",null,null,null]}")
    doc = json.loads(text)
    assert list(doc) == ["vmax", "joints"] and len(doc["joints"]) == 9
    assert list(doc["joints"][0]) == ["velocity", "acceleration", "jerk"]
    assert list(doc["joints"][0]["jerk"]) == ["no_payload", "max_payload"]
    # numbers are the shortest texts of the 32-bit values
    c = AxisMotionConstraint([0.1, 1e-7, 3.4e38, -2.5] + [0] * 16, [1 / 3] * 20)
    one = JointMovementLimits(0, [JointMovementLimit(c, c, c)] * 6).as_json()
    assert '"no_payload":[0.1,1e-7,3.4e38,-2.5,0.0,' in one
    assert "0.33333334" in one and "0.3333333432674408" not in one


@pytest.mark.parametrize("n", [6, 7, 9])
def test_json_round_trip(n):
    c = AxisMotionConstraint([0.1 * i for i in range(20)], [-1e-30, 1e30] + [123.456] * 18)
    original = JointMovementLimits(4294967295, [JointMovementLimit(c, constraint(), c)] * (n - 1) + [limit(3)])
    back = JointMovementLimits.from_json(original.as_json())
    assert str(back) == str(original)
    assert back.as_json() == original.as_json()


@pytest.mark.parametrize("bad, where", [(math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN")])
def test_non_finite_entries_refuse_to_be_written(bad, where):
    """Writing such a table as null would give a text that cannot be read back."""
    tables = [0.0] * 20
    tables[7] = bad
    odd = AxisMotionConstraint([1] * 20, tables)
    whole = JointMovementLimits(10, [limit()] * 2 + [JointMovementLimit(constraint(), constraint(), odd)] * 4)
    with pytest.raises(ValueError) as e:
        whole.as_json()
    assert "joints[2].jerk.max_payload[7]" in str(e.value) and where in str(e.value)


def slot_json(kind="object"):
    c = {"no_payload": list(range(20)), "max_payload": [0] * 20}
    if kind == "array":
        return [[list(range(20)), [0] * 20]] * 3
    return {"velocity": c, "acceleration": c, "jerk": c}


def test_reader_accepts_forms_unknown_keys_and_empty_slots():
    doc = {"extra": [1, {"x": None}], "joints": [None] * 9, "vmax": 5}
    empty = JointMovementLimits.from_json("  \n" + json.dumps(doc) + "\t ")
    assert empty.vmax == 5 and empty.joints == []
    doc = [7, [slot_json("array"), None, dict(slot_json(), note="x")] + [None] * 6]
    got = JointMovementLimits.from_json(json.dumps(doc))
    assert got.vmax == 7 and len(got.joints) == 2
    assert got.joints[0].jerk.no_payload == [float(i) for i in range(20)]
    assert got.joints[1].velocity.max_payload == [0.0] * 20


@pytest.mark.parametrize(
    "doc, expect",
    [
        ({"vmax": 1, "joints": [None] * 8}, "an array of length 9"),
        ({"vmax": 1, "joints": [None] * 10}, "an array of length 9"),
        ({"vmax": 1, "joints": [dict(slot_json(), jerk={"no_payload": [0] * 19, "max_payload": [0] * 20})] + [None] * 8},
         "an array of length 20"),
        ({"vmax": 1, "joints": [dict(slot_json(), jerk={"no_payload": [0] * 21, "max_payload": [0] * 20})] + [None] * 8},
         "an array of length 20"),
        ({"vmax": 1, "joints": [dict(slot_json(), jerk={"no_payload": [None] * 20, "max_payload": [0] * 20})]
          + [None] * 8}, "invalid type: null"),
        ({"vmax": 1, "joints": [dict(slot_json(), velocity=[[0] * 20])] + [None] * 8},
         "struct AxisMotionConstraint with 2 elements"),
        ({"vmax": 1, "joints": [{"velocity": 1}] + [None] * 8}, "struct AxisMotionConstraint"),
        ({"vmax": 1, "joints": [5] + [None] * 8}, "struct JointMovementLimit"),
        ({"vmax": -1, "joints": [None] * 9}, "u32"),
        ({"vmax": 2**32, "joints": [None] * 9}, "u32"),
        ({"joints": [None] * 9}, "missing field `vmax`"),
        ("[1]", "struct JointMovementLimits with 2 elements"),
        ('{"vmax": 1, "vmax": 2, "joints": []}', "duplicate field `vmax`"),
        ("3", "struct JointMovementLimits"),
        ('{"vmax": 1, "joints": [null,null,null,null,null,null,null,null,null]} x', "line 1 column"),
        ("{", "line 1"),
    ],
)
def test_reader_errors(doc, expect):
    text = doc if isinstance(doc, str) else json.dumps(doc)
    with pytest.raises(ValueError) as e:
        JointMovementLimits.from_json(text)
    assert str(e.value).startswith("Deserialization error: ")
    assert expect in str(e.value)


def test_from_json_argument():
    with pytest.raises(TypeError) as e:
        JointMovementLimits.from_json(b"{}")
    assert e.value.__notes__ == ["while processing 'json_str'"]
