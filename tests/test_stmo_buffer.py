"""The I/O thread's model of the controller's command buffer, driven through sequences of
statuses and sends via the hidden entry point (instants are nanoseconds on a fixed origin)."""
import pytest

from velmora import _velmora_core

internal = _velmora_core._internal
MS = 1_000_000


def model(size=10):
    return internal.StmoControllerBuffer(size)


def primed(depth, size=5, last_answered=100):
    b = model(size)
    b.primed = True
    b.depth = depth
    b.last_answered = last_answered
    return b


def test_new_model():
    b = model(5)
    assert internal.STMO_BUFFER_CAPACITY == 10
    assert (b.depth, b.primed, b.last_answered, b.period_ns, b.lost, b.underruns, b.stale_count) == (
        0, False, None, 8 * MS, 0, 0, 0)
    assert b.runway_ns() == 80 * MS


@pytest.mark.parametrize("size, clamped", [(0, 1), (1, 1), (7, 7), (10, 10), (11, 10), (255, 10)])
def test_size_before_drain_is_clamped(size, clamped):
    assert model(size).buffer_size_before_drain == clamped


def test_period_average():
    b = model()
    b.on_status_received(1, 0)
    assert b.period_ns == 8 * MS  # first status: no sample
    b.on_status_received(2, 4 * MS)
    assert b.period_ns == 7_500_000
    b.on_status_received(3, 8 * MS)
    assert b.period_ns == 7_062_500
    assert b.lost == 0


@pytest.mark.parametrize(
    "gap_ns, expected",
    [
        (1000 * MS, 19_500_000),  # sample clamped to 100 ms
        (0, 7_125_000),           # same instant: sample clamped to 1 ms
        (-5 * MS, 7_125_000),     # a clock step backwards counts as 0
    ],
)
def test_period_sample_clamps(gap_ns, expected):
    b = model()
    b.on_status_received(10, 50 * MS)
    b.on_status_received(11, 50 * MS + gap_ns)
    assert b.period_ns == expected


def test_sample_divides_by_the_step():
    b = model()
    b.on_status_received(10, 0)
    b.on_status_received(14, 16 * MS)  # 4 steps in 16 ms: 4 ms each
    assert b.period_ns == 7_500_000
    assert b.lost == 3


def test_steps_and_loss_lower_a_primed_depth():
    b = primed(depth=8)
    b.on_status_received(1000, 0)
    assert b.depth == 8  # first status: nothing to compare with
    b.on_status_received(1017, 8 * MS)  # 17 ahead: no sample, no loss, counts as 1
    assert (b.depth, b.lost, b.period_ns) == (7, 0, 8 * MS)
    b.on_status_received(1020, 16 * MS)  # 3 ahead: 2 lost, depth - 3
    assert (b.depth, b.lost) == (4, 2)
    b.on_status_received(1020, 16 * MS)  # repeated number: counts as 1
    assert (b.depth, b.lost) == (3, 2)
    b.on_status_received(1036, 24 * MS)  # 16 ahead: still sampled
    assert b.lost == 17 and b.depth == 0 and b.underruns == 1


def test_underrun():
    b = primed(depth=2)
    b.on_status_received(1, 0)
    b.on_status_received(6, 40 * MS)
    assert (b.depth, b.underruns, b.lost) == (0, 1, 4)
    assert b.runway_ns() == 0  # primed and empty: no window


def test_unprimed_statuses_do_not_lower_depth():
    b = model(5)
    b.on_command_sent(1, False)
    b.on_command_sent(2, False)
    b.on_status_received(1, 0)
    b.on_status_received(5, 8 * MS)
    assert (b.depth, b.underruns, b.lost) == (2, 0, 3)
    assert b.runway_ns() == 10 * b.period_ns


def test_wrapping_sequence_numbers():
    b = primed(depth=5, last_answered=0xFFFFFFFE)
    b.on_status_received(0xFFFFFFFF, 0)
    b.on_status_received(1, 16 * MS)  # two steps across the wrap
    assert (b.depth, b.lost, b.period_ns) == (3, 1, 8 * MS)
    assert b.classify(1) == ("Fresh", 2)


@pytest.mark.parametrize(
    "distance, expected",
    [(1, ("Fresh", 0)), (2, ("Fresh", 1)), (1024, ("Fresh", 1023)), (1025, ("Stale", 0)), (0, ("Stale", 0)),
     (-1 & 0xFFFFFFFF, ("Stale", 0))],
)
def test_classify_distance(distance, expected):
    b = primed(depth=3, last_answered=500)
    assert b.classify((500 + distance) & 0xFFFFFFFF) == expected


def test_without_last_answered_every_status_is_fresh():
    b = model()
    assert b.classify(12345) == ("Fresh", 0)


def test_stale_run_then_resync():
    b = primed(depth=3, last_answered=42)
    for i in range(3):
        assert b.classify(42) == ("Stale", 0)
        assert b.stale_count == i + 1 and b.last_answered == 42
    assert b.classify(42) == ("Resync", 0)
    assert (b.stale_count, b.last_answered) == (0, None)
    assert b.classify(7) == ("Fresh", 0)  # the restarted sequence is answered


def test_fresh_status_breaks_a_stale_run():
    b = primed(depth=3, last_answered=42)
    b.classify(42)
    b.classify(41)
    assert b.classify(43) == ("Fresh", 0)
    assert b.stale_count == 0
    for _ in range(3):
        assert b.classify(42)[0] == "Stale"
    assert b.classify(42)[0] == "Resync"


def test_priming_and_last_command():
    b = model(3)
    b.on_command_sent(10, False)
    b.on_command_sent(11, False)
    assert (b.depth, b.primed, b.last_answered) == (2, False, 11)
    assert b.runway_ns() == 80 * MS
    b.on_command_sent(12, False)
    assert (b.depth, b.primed) == (3, True)
    assert b.runway_ns() == 24 * MS
    b.on_command_sent(13, True)
    assert (b.depth, b.primed, b.last_answered, b.stale_count) == (0, False, None, 0)


def test_depth_never_exceeds_capacity():
    b = model(10)
    for seq in range(15):
        b.on_command_sent(seq, False)
    assert b.depth == 10 and b.primed
    assert b.runway_ns() == 80 * MS


def test_reset_keeps_period_loss_and_underruns():
    b = primed(depth=1)
    b.on_status_received(1, 0)
    b.on_status_received(4, 30 * MS)
    before = (b.period_ns, b.lost, b.underruns)
    b.classify(4)
    b.reset()
    assert (b.depth, b.primed, b.last_answered, b.stale_count) == (0, False, None, 0)
    assert (b.period_ns, b.lost, b.underruns) == before
    # last_status stays: the next status is measured against status 4
    b.on_status_received(5, 38 * MS)
    assert b.lost == before[1]


def test_a_stream_priming_gap_stale_run_resync_and_underrun():
    """A whole conversation as the I/O thread drives it: answer each fresh status with a send."""
    b = model(4)
    t = 0
    answered = []

    def status(seq, dt=8 * MS):
        nonlocal t
        t += dt
        b.on_status_received(seq, t)
        kind, gap = b.classify(seq)
        if kind != "Stale":
            b.on_command_sent(seq, False)
            answered.append((seq, gap, b.depth))
        return kind

    for seq in range(1, 5):
        status(seq)
    assert b.primed and b.depth == 4  # primed at the 4th send, unlowered until then
    assert status(5) == "Fresh" and b.depth == 4  # one consumed, one sent
    assert status(8) == "Fresh" and answered[-1] == (8, 2, 2)  # 6 and 7 lost: depth 4 - 3 + 1
    assert b.lost == 2
    for _ in range(3):
        assert status(8) == "Stale"
    assert b.depth == 0 and b.underruns == 1  # each repeated status still consumed one cycle
    assert status(8) == "Resync" and answered[-1] == (8, 0, 1)
    assert b.underruns == 2
    assert b.runway_ns() == b.period_ns
