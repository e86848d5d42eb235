"""The HSPO stream clock: which packets are fresh, and when each packet was received."""

import pytest

from velmora._velmora_core import _internal

R = 1_700_000_000_000_000  # a host time in microseconds
W = 1 << 32


def clock():
    return _internal.HspoStreamClock()


def test_worked_example_across_a_clock_wrap():
    c = clock()
    assert c.accept(10, W - 16, R)
    assert c.accept(11, W - 8, R + 8)
    assert c.snapshot()["ticks_per_index"] == 8
    assert c.accept(12, 0, R + 16)
    s = c.snapshot()
    assert (s["clock_offset"], s["modulus"], s["window_len"]) == (W, W, 2)
    assert c.accept(14, 16, R + 37)
    assert not c.accept(13, 8, R + 40)
    assert c.snapshot()["stale_count"] == 1
    assert c.system_time_of(14, 16) == R + 37
    assert c.system_time_of(13, 8) == R + 29
    assert c.system_time_of(11, W - 8) == R + 13
    assert c.system_time_of(10, W - 16) == R + 5


def test_resynchronises_on_the_sixteenth_backwards_packet():
    c = clock()
    c.accept(49, 392, R)
    c.accept(50, 400, R + 8)
    for i in range(15):
        assert not c.accept(i, 20 + 8 * i, R + 100 + 8 * i)
    assert c.snapshot()["stale_count"] == 15
    assert c.accept(15, 140, R + 220)
    s = c.snapshot()
    assert (s["clock_offset"], s["window_len"], s["ticks_per_index"], s["stale_count"]) == (472, 1, None, 0)
    assert c.system_time_of(15, 140) == R + 220


def test_one_accepted_packet_restarts_the_stale_count():
    c = clock()
    c.accept(100, 800, R)
    for i in range(10):
        assert not c.accept(50 + i, 0, R + i)
    assert c.accept(100, 900, R + 20)  # same index, later clock: accepted
    for i in range(15):
        assert not c.accept(60 + i, 0, R + 30 + i)
    assert c.accept(90, 0, R + 50)


def test_first_packet_and_empty_clock():
    c = clock()
    assert c.system_time_of(0, 0) is None
    assert c.accept(0xFFFFFFFF, 0xFFFFFFFF, R)
    assert c.system_time_of(0xFFFFFFFF, 0xFFFFFFFF) == R
    assert c.system_time_of(0xFFFFFFFF, 0xFFFFFFFF - 100) == R - 100


def test_repeat_index_with_smaller_clock_and_no_wrap_pattern():
    c = clock()
    c.accept(5, 1000, R)
    assert c.accept(5, 1000, R + 1)
    assert c.accept(5, 900, R + 2)  # not a discontinuity: nothing learned
    s = c.snapshot()
    assert (s["clock_offset"], s["modulus"]) == (0, None)
    assert c.system_time_of(5, 900) == R + 2


@pytest.mark.parametrize("before,after,wrap", [
    (0xC0000001, 0x3FFFFFFF, True),
    (0xC0000000, 0x3FFFFFFF, False),
    (0xC0000001, 0x40000000, False),
])
def test_same_index_wrap_thresholds_without_modulus(before, after, wrap):
    c = clock()
    c.accept(7, before, R)
    assert c.accept(7, after, R + 10)
    assert (c.snapshot()["modulus"] is not None) == wrap


def test_small_discontinuity_teaches_a_small_modulus():
    c = clock()
    c.accept(1, 5000, R)
    assert c.accept(2, 4000, R + 10)  # 1000 back, 10 us later, no tick rate
    assert c.snapshot()["modulus"] == 1010
    # Q = 252, T = 758: a same-index step from 759 to 251 now counts as a wrap.
    assert c.accept(3, 759, R + 20)
    before = c.snapshot()["clock_offset"]
    assert c.accept(3, 251, R + 30)
    assert c.snapshot()["clock_offset"] > before


def test_late_wrap_jump_is_learned_and_replaced_by_a_smaller_one():
    c = clock()
    c.accept(0, W - 16, R)
    c.accept(1, W - 8, R + 8)
    c.accept(2, 0, R + 20)  # elapsed 20 beats the expected 8: jump 2^32 + 4
    assert c.snapshot()["modulus"] == W + 4
    c.accept(3, 8, R + 28)
    c.accept(4, 0, R + 36)  # 8 back after 8 us: jump 16
    assert c.snapshot()["modulus"] == 16
    assert c.snapshot()["clock_offset"] == W + 4 + 16


def test_index_wrap_is_a_step_forward():
    c = clock()
    c.accept(0xFFFFFFFE, 100, R)
    c.accept(0xFFFFFFFF, 108, R + 8)
    assert c.accept(0, 116, R + 16)
    assert c.accept(1, 124, R + 24)
    s = c.snapshot()
    assert (s["ticks_per_index"], s["stale_count"], s["clock_offset"]) == (8, 0, 0)
    assert c.system_time_of(0xFFFFFFFF, 108) == R + 8
    # A late packet from before the wrap is stale, not a jump forward.
    assert not c.accept(0xFFFFFFFD, 92, R + 30)


def test_index_and_clock_wrap_together():
    c = clock()
    t = R
    i, k = 0xFFFFFFF0, W - 64
    for _ in range(40):
        assert c.accept(i, k, t)
        assert c.system_time_of(i, k) == t
        i, k, t = (i + 1) % W, (k + 8) % W, t + 8
    s = c.snapshot()
    assert (s["clock_offset"], s["modulus"], s["window_len"]) == (W, W, 2)


def test_window_keeps_32_segments():
    c = clock()
    t = R
    for n in range(34):  # 33 offset changes: the oldest segment entry goes
        c.accept(2 * n, 1000, t)
        c.accept(2 * n + 1, 10, t + 5)
        t += 10
    assert c.snapshot()["window_len"] == 32
    assert c.system_time_of(0, 1000) is not None


def test_resync_offset_floors_at_zero_and_mapping_bounds():
    c = clock()
    c.accept(100, 10, 0)
    for i in range(16):
        c.accept(i, 0xFFFFFF00, 0)
    assert c.snapshot()["clock_offset"] == 0
    # The mapping would fall before the epoch: nothing.
    assert c.system_time_of(15, 0) is None
