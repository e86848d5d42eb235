import pytest

from velmora import ThreadConfig


def test_defaults_and_values():
    assert isinstance(ThreadConfig(), ThreadConfig)
    ThreadConfig(priority=10, cpu_affinity=0)
    ThreadConfig(-(2**31), 2**64 - 1)
    assert not [a for a in dir(ThreadConfig()) if not a.startswith("_")]


@pytest.mark.parametrize(
    "kwargs, exc, arg",
    [
        ({"cpu_affinity": -1}, OverflowError, "cpu_affinity"),
        ({"cpu_affinity": 2**64}, OverflowError, "cpu_affinity"),
        ({"priority": 2**31}, OverflowError, "priority"),
        ({"priority": "5"}, TypeError, "priority"),
        ({"priority": 1.5}, TypeError, "priority"),
        ({"cpu_affinity": "0"}, TypeError, "cpu_affinity"),
    ],
)
def test_conversion_errors(kwargs, exc, arg):
    with pytest.raises(exc) as e:
        ThreadConfig(**kwargs)
    assert e.value.__notes__ == [f"while processing '{arg}'"]
    if exc is OverflowError:
        assert str(e.value) == "out of range integral type conversion attempted"
