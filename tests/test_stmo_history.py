"""What the Stream Motion I/O thread remembers of a stream for its moves, fed by hand through the
module's test entry points: the cycle a stream's moves are planned at, read from recorded status
arrival times (steady, jittery, bunched, late, slowing, lost, restarted), and the start of a move
from the commands sent."""

import random

import numpy as np
import pytest

from velmora._velmora_core import _internal

MS = 1_000_000  # nanoseconds


def meter_after(times_ms, seqs=None):
    """A cycle meter that has timed statuses arriving at `times_ms` (numbered 1, 2, ... unless
    `seqs` is given)."""
    m = _internal.StmoCycleMeter()
    for seq, t in zip(seqs or range(1, len(times_ms) + 1), times_ms):
        m.on_status(seq, round(t * MS))
    return m


def steady(period_ms, n=40, start_ms=1000.0):
    return [start_ms + k * period_ms for k in range(n)]


@pytest.mark.parametrize("interval_ms, cycle", [
    (8.0, 0.008), (4.0, 0.004), (2.0, 0.002), (1.0, 0.001), (0.5, 0.0005), (16.0, 0.016), (32.0, 0.032),
    # Up to 1.25 times a period still counts as it; a shorter one rounds down (slower moves, safe).
    (7.9, 0.008), (6.5, 0.008), (6.3, 0.004), (9.9, 0.008), (0.3, 0.0005), (60.0, 0.032),
])
def test_steady_statuses_give_the_period_at_or_below(interval_ms, cycle):
    assert meter_after(steady(interval_ms)).measured() == cycle


# Recorded arrival patterns of a controller at 8 ms (and 4 ms) as a busy host or a switch delivers
# them: each is read at the controller's period.
def jittered(period_ms, seed):
    rng = random.Random(seed)
    return [1000.0 + k * period_ms + rng.uniform(-0.4, 0.4) * period_ms for k in range(40)]


def in_pairs(period_ms):
    # Every other status comes just before the next: intervals of two cycles and of nearly none.
    return [1000.0 + (k + (k % 2 == 0)) * period_ms - (0.05 if k % 2 == 0 else 0.0) for k in range(40)]


def one_late(period_ms, late_ms):
    t = steady(period_ms)
    t[30] += late_ms
    return sorted(t)


def in_bursts(period_ms, size):
    # Statuses held back and delivered `size` at a time, as a host that wakes every few cycles.
    return [1000.0 + (k // size + 1) * size * period_ms + 0.01 * (k % size) for k in range(48)]


@pytest.mark.parametrize("times, cycle", [
    (jittered(8.0, 1), 0.008), (jittered(8.0, 2), 0.008), (jittered(4.0, 3), 0.004),
    (in_pairs(8.0), 0.008), (in_pairs(4.0), 0.004),
    (one_late(8.0, 7.5), 0.008), (one_late(8.0, 40.0), 0.008),
    (in_bursts(8.0, 2), 0.008), (in_bursts(4.0, 2), 0.004),
    # Three at a time: two spans in three cover one burst boundary (6 ms a cycle), so the cycle is
    # read low, on the safe side (the moves come out slower), never above the controller's.
    (in_bursts(8.0, 3), 0.004),
], ids=["jitter-8", "jitter-8b", "jitter-4", "pairs-8", "pairs-4", "late-8", "very-late-8", "bursts-of-2-8",
        "bursts-of-2-4", "bursts-of-3-8"])
def test_uneven_statuses_are_read_at_their_cycle(times, cycle):
    assert meter_after(times).measured() == cycle


def test_lost_statuses_count_by_their_numbers():
    # Every fifth status lost on the way: the spans count the cycles between the numbers.
    seqs = [s for s in range(1, 60) if s % 5 != 0]
    times = [1000.0 + 8.0 * s for s in seqs]
    assert meter_after(times, seqs).measured() == 0.008


def test_the_cycle_needs_seventeen_statuses_and_a_sequence_that_counts_on():
    assert meter_after(steady(8.0, n=16)).measured() == 0
    assert meter_after(steady(8.0, n=17)).measured() == 0.008
    # A sequence that restarts (a new stream), jumps by more than 16, or goes back in time starts
    # the timing again.
    for seqs, times in [
        (list(range(1, 31)) + list(range(1, 11)), steady(8.0, n=40)),
        (list(range(1, 31)) + list(range(48, 58)), steady(8.0, n=40)),
        (list(range(1, 41)), steady(8.0, n=30) + [t - 500.0 for t in steady(8.0, n=10, start_ms=1240.0)]),
    ]:
        m = meter_after(times, seqs)
        assert m.measured() == 0
        for k, seq in enumerate(range(seqs[-1] + 1, seqs[-1] + 8)):
            m.on_status(seq, round((times[-1] + 8.0 * (k + 1)) * MS))
        assert m.measured() == 0.008, "seventeen statuses after the restart"


def test_a_stream_keeps_the_cycle_its_first_move_took():
    """Statuses that slow down mid-stream change no step of its moves: the cycle is taken once
    and kept until a new stream."""
    m = meter_after(steady(8.0, n=20))
    assert m.cycle() == 0.008
    t = 1000.0 + 8.0 * 19
    for seq in range(21, 61):
        t += 16.0
        m.on_status(seq, round(t * MS))
    assert m.measured() == 0.016 and m.cycle() == 0.008
    m.new_stream()
    assert m.cycle() == 0.016
    # Too few statuses yet: the cycle is not taken (0), and is taken once there are.
    m = meter_after(steady(4.0, n=10))
    assert m.cycle() == 0
    for seq in range(11, 21):
        m.on_status(seq, round((1000.0 + 4.0 * (seq - 1)) * MS))
    assert m.cycle() == 0.004


# --- the start of a move ---------------------------------------------------------------------------

FIRST = [10.5, -20.25, 30.0, 0.0, -90.0, 45.0, 0.0, 0.0, 0.0]
ANSWERED = [11.0, -20.0, 31.0, 1.0, -89.0, 46.0, 0.0, 0.0, 0.0]


def history(statuses=(FIRST,)):
    h = _internal.StmoSentHistory()
    for s in statuses:
        h.on_status(s)
    return h


def state(h, dt=0.008, joints=ANSWERED):
    return tuple(np.array(v) for v in h.start_state(joints, dt))


def test_nothing_sent_starts_from_the_streams_first_status():
    h = history((FIRST, ANSWERED))
    assert h.status_seen()
    p, v, a = state(h)
    assert list(p) == FIRST and not v.any() and not a.any()
    h.new_stream()
    assert not h.status_seen()
    h.on_status(ANSWERED)
    h.on_status(FIRST)
    assert list(state(h)[0]) == ANSWERED, "the first status of the new stream"


def test_commands_sent_give_position_velocity_and_acceleration():
    h = history()
    rows = [[100.0 + 0.5 * k * k, -3.0 * k, 0, 0, 0, 0, 0, 0, 0] for k in range(4)]
    for n, row in enumerate(rows, start=1):
        h.on_sent(row, True, False)
        p, v, a = state(h, dt=0.004)
        assert list(p) == row
        # Velocity once two were sent, acceleration once three: the last ones' finite differences.
        want_v = (np.array(row) - np.array(rows[n - 2])) / 0.004 if n >= 2 else np.zeros(9)
        want_a = (np.array(row) - 2 * np.array(rows[n - 2]) + np.array(rows[n - 3])) / 0.004 ** 2 if n >= 3 \
            else np.zeros(9)
        assert np.allclose(v, want_v) and np.allclose(a, want_a)


def test_positions_count_as_they_went_out():
    h = history()
    h.on_sent([100.1, 0, 0, 0, 0, 0, 0, 0, 0], True, True)
    assert state(h)[0][0] == float(np.float32(100.1)) != 100.1, "rounded to 32 bits in the single form"
    h.on_sent([100.1, 0, 0, 0, 0, 0, 0, 0, 0], True, False)
    assert state(h)[0][0] == 100.1


def test_after_a_cartesian_command_a_move_starts_from_the_status_answered():
    h = history()
    h.on_sent([1.0] * 9, True, False)
    h.on_sent([500.0, 0, 300, 180, 0, 0, 0, 0, 0], False, False)
    p, v, a = state(h)
    assert list(p) == ANSWERED and not v.any() and not a.any()
    # A joint command after it counts afresh: no velocity from before the cartesian one.
    h.on_sent([2.0] * 9, True, False)
    p, v, _ = state(h)
    assert list(p) == [2.0] * 9 and not v.any()
