"""A stream the controller ends (its ready bit drops, its statuses stop) is ended at once, end to end
through the fake controller: the batch cut short ends with StreamEndedError naming the sign, a move
ends Ended, is_started() turns False, the calls that send motion refuse until the next start,
end_stream() returns, the controller gets the stop, and nothing queued before the end goes out after
a later start. Statuses overtaken on the way end nothing. Also: discard_queue(), a start that drops
stale motion (discard_until_ready), and a start that reports no status from before it."""

import threading

import pytest

from fake_stmo import fake_stmo, stmo_connect, stream_end, version_bytes  # noqa: F401  (fixtures)
from fake_util import wait_until
from velmora import JointFormat, JointTemplate, stmo

SIX = JointTemplate.SIX

# A test that fails after a stall of the host (its process stopped for 0.3 s or more) runs again.
pytest_plugins = ["stall_retry"]
STALL_RETRIED = True


def joint_command(j1, *rest):
    return stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, [j1, *(rest or (0.0,) * 5)])


def batch(first, n):
    """n commands whose J1 counts up from `first` by 0.001 degree: each command names its place."""
    return [joint_command(first + 0.001 * i) for i in range(n)]


def j1_sent(fake, begin=0):
    """J1 of every command the fake received from its datagram number `begin` on."""
    return [c["position"][0] for c in fake.packets()[begin:] if c["code"] in (1, 5)]


def end_by_ready(fake):
    fake.set(ready=False)


def end_by_system_ready(fake):
    fake.set(ready=False, status_extra=0)


def end_by_silence(fake):
    fake.set(paused=True)


# How the controller ends the stream, and the reason the error gives.
ENDINGS = [
    pytest.param(end_by_ready, "the ready bit dropped", id="ready-bit"),
    pytest.param(end_by_system_ready, "the ready and system-ready bits dropped", id="system-ready-bit"),
    pytest.param(end_by_silence, "statuses stopped for 0.5 s", id="statuses-stopped"),
]
ENDED = "^StreamMotionError: the controller ended the stream: {}$"


def system_ready(fake_stmo, stmo_connect, **kwargs):  # noqa: F811
    """A driver started on a fake whose statuses carry the system-ready bit (SYSRDY)."""
    fake = fake_stmo(**kwargs)
    fake.set(status_extra=0x04)
    return stmo_connect(fake)


@pytest.mark.parametrize("end, reason", ENDINGS)
def test_a_stream_the_controller_ended_is_ended(fake_stmo, stmo_connect, end, reason):  # noqa: F811
    driver, fake = system_ready(fake_stmo, stmo_connect)
    handle = driver.command_motion(batch(1.0, 2000))  # 16 s of commands
    assert len(fake.wait_commands(10)) >= 10 and driver.is_started()
    end(fake)
    # The batch ends at once with the sign (its commands would need 16 s): not a time-out.
    with pytest.raises(stmo.StreamEndedError, match=ENDED.format(reason)) as ended:
        handle.wait_timeout(5.0)
    assert ended.value.reason == reason and ended.value.alarm is None
    assert isinstance(ended.value, stmo.StreamMotionError) and not handle.is_set()
    assert not driver.is_started() and driver.is_connected()
    # The controller gets the stop, and nothing that moves the robot after it.
    assert fake.wait_stopped()

    # Until the next start, the calls that send motion refuse with the sign; end_stream returns.
    for call in (lambda: driver.command_motion(batch(5.0, 3)),
                 lambda: driver.command_motion_single(joint_command(5.0)),
                 lambda: driver.move_joints(JointFormat.FanucDeg, SIX, [5.0, 0, 0, 0, 0, 0])):
        with pytest.raises(stmo.StreamEndedError, match=ENDED.format(reason)):
            call()
    with driver.control_loop() as loop:
        with pytest.raises(stmo.StreamEndedError, match=ENDED.format(reason)):
            loop.send_command(joint_command(5.0))
    assert driver.discard_queue() == 0, "the controller's end dropped the queue"
    driver.end_stream(5.0)  # no TimeoutError: the stream has ended
    assert not driver.is_started()

    # The recovery: the controller streams again on the next start, which gets none of the old
    # batch (nor a filler at its last position), only what is queued after it.
    fake.set(ready=True, paused=False, status_extra=0x04)
    begin = len(fake.received)
    driver.start(5.0)
    assert driver.is_started()
    driver.command_motion(batch(9.0, 5)).wait_timeout(5.0)
    assert wait_until(lambda: len(j1_sent(fake, begin)) >= 8)
    assert set(j1_sent(fake, begin)) <= {9.0 + 0.001 * i for i in range(5)}, "only commands queued after the start"


def test_a_move_the_controller_ended_ends_ended(stmo_connect):  # noqa: F811
    driver, fake = stmo_connect()
    move = driver.move_joints(JointFormat.FanucDeg, SIX, [20.0, 0, 0, 0, 0, 0], scale=0.1)
    fake.wait_commands(30)
    fake.set(ready=False)
    assert move.wait_timeout(5.0) == stmo.MoveOutcome.Ended
    assert not driver.is_started()
    # halt() still answers (nothing moves): its handle ends at once.
    assert driver.halt().wait_timeout(5.0) == stmo.MoveOutcome.Ended


def older_unready(fake):
    """A status without the ready bit, numbered three before the newest: one overtaken on the way."""
    fake.send_status((fake.seq - 4) & 0xFFFFFFFF, status=0x02)


def older_unready_across_the_wrap(fake):
    """The same from before the numbers wrapped past 2**32 - 1, once they have."""
    assert fake.wait_for(lambda: fake.seq < 0x1000), "the numbers wrapped"
    fake.send_status(0xFFFFFFFD, status=0x02)


def lone_unready(fake):
    """One status in the stream without the ready bit, newer than every one before it."""
    fake.set(plan={(fake.seq + 3) & 0xFFFFFFFF: "unready"})


def lone_unready_across_the_wrap(fake):
    """The same once the numbers wrapped past 2**32 - 1."""
    assert fake.wait_for(lambda: fake.seq < 0x1000), "the numbers wrapped"
    lone_unready(fake)


def restarted_unready(fake):
    """The controller numbers its statuses from 1 again, none ready: the first few look older."""
    fake.set(seq=1, ready=False)


# What disturbs a ready stream that commands flow in, from which first number, and the sign it
# ends by (None: it runs on).
DISTURBANCES = [
    pytest.param(older_unready, 1, None, id="older-not-ready"),
    pytest.param(older_unready_across_the_wrap, 0xFFFFFFF0, None, id="older-not-ready-across-the-wrap"),
    pytest.param(lone_unready, 1, "the ready bit dropped", id="lone-not-ready"),
    pytest.param(lone_unready_across_the_wrap, 0xFFFFFFF0, "the ready bit dropped", id="lone-not-ready-across-the-wrap"),
    pytest.param(restarted_unready, 100_000, "the ready bit dropped", id="numbers-restarted-not-ready"),
]


@pytest.mark.parametrize("disturb, first, reason", DISTURBANCES)
def test_only_a_newer_status_is_judged(fake_stmo, stmo_connect, disturb, first, reason):  # noqa: F811
    """A status that was overtaken on the way (older by its number, also across the wrap of the
    numbers) says nothing of the stream now: the stream stays started and its batch goes out whole.
    A newer one without the ready bit ends it, alone as it may be: a controller clears that bit when
    it stops taking commands, for the rest of that stream; and so does one after the controller
    numbered its statuses anew."""
    driver, fake = stmo_connect(fake_stmo(seq=first))
    handle = driver.command_motion(batch(1.0, 60))
    fake.wait_commands(10)
    disturb(fake)
    if reason is None:
        handle.wait_timeout(5.0)
        assert driver.is_started() and stream_end(driver) is None
        fake.wait_commands(60)
        assert j1_sent(fake)[:60] == [1.0 + 0.001 * i for i in range(60)]
        assert not fake.wait_packets(2, timeout=0.1), "no stop"
    else:
        with pytest.raises(stmo.StreamEndedError, match=ENDED.format(reason)):
            handle.wait_timeout(5.0)
        assert not driver.is_started() and fake.wait_stopped()


def test_not_ready_statuses_before_the_first_ready_one_end_nothing(stmo_connect):  # noqa: F811
    """A controller that is not ready yet when the stream starts (its ready bit has not been set)
    has not ended it: the stream runs, and takes commands once ready."""
    driver, fake = stmo_connect(start=False)
    fake.set(ready=False)
    driver.start(5.0)
    handle = driver.command_motion(batch(3.0, 5))
    with driver.control_loop() as loop:
        assert not loop.wait_for_status(2.0).status_bits().ready_for_commands()
    assert fake.quiet(0.1) and j1_sent(fake) == [] and driver.is_started()
    fake.set(ready=True)
    handle.wait_timeout(5.0)
    assert driver.is_started()


def statuses_after(fake, n):
    """Waits until the fake has sent n more statuses."""
    sent = len(fake.statuses_sent)
    assert fake.wait_for(lambda: len(fake.statuses_sent) >= sent + n)


def test_is_started_says_whether_the_stream_runs(stmo_connect):  # noqa: F811
    driver, fake = stmo_connect(start=False)
    steps = [
        (lambda: None, False),
        (lambda: driver.start(5.0), True),
        (driver.stop, False),
        (lambda: driver.start(5.0), True),
        (lambda: driver.end_stream(5.0), False),
        (lambda: driver.start(5.0), True),
        (lambda: (statuses_after(fake, 3), fake.set(ready=False)), False),  # once it was ready
        (lambda: (fake.set(ready=True), driver.start(5.0)), True),
        (driver.disconnect, False),
    ]
    for step, running in steps:
        step()
        assert wait_until(lambda: driver.is_started() == running, 5.0), (step, running)


def test_a_start_reports_no_status_from_before_it(fake_stmo, stmo_connect):  # noqa: F811
    """Statuses stored before a start (stop() stores what came) are none of its stream's: the
    control loop and pull_states() give only statuses that came after it; a controller under an
    e-stop is seen not ready, never as an older status said."""
    before = (1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    after = (7.0, 8.0, 9.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    driver, fake = system_ready(fake_stmo, stmo_connect)
    fake.set(joints=before)
    assert wait_until(lambda: fake.statuses_sent and len(fake.statuses_sent) > 5)
    driver.stop()  # stores the statuses that came: all ready, at `before`
    fake.wait_stopped()
    fake.set(joints=after, ready=False, status_extra=0)  # under an e-stop
    driver.start(5.0)
    with driver.control_loop() as loop:
        status = loop.wait_for_status(2.0)
    assert status.joints_raw() == list(after) and not status.status_bits().ready_for_commands()
    assert all(s.joints_raw() == list(after) for s in driver.pull_states())


def test_discard_queue_drops_every_queued_command(stmo_connect):  # noqa: F811
    driver, fake = stmo_connect(autostream=False)
    first, second = driver.command_motion(batch(1.0, 3)), driver.command_motion(batch(2.0, 2))
    driver.command_motion_single(joint_command(3.0))
    assert driver.discard_queue() == 6
    for handle in (first, second):
        with pytest.raises(stmo.DiscardedError,
                           match="^StreamMotionError: the batch was discarded by discard_queue\\(\\) before it was all "
                                 "sent$"):
            handle.wait_timeout(1.0)
        assert isinstance(handle_error(handle), stmo.InvalidOperationError)
    assert driver.discard_queue() == 0
    # Nothing of them answers a status; what is queued after goes out.
    fake.send_status(1)
    assert fake.quiet(0.1) and j1_sent(fake) == []
    driver.command_motion_single(joint_command(4.0))
    fake.send_status(2)
    assert fake.wait_command_seq(2)["position"][0] == 4.0
    driver.disconnect()
    assert driver.discard_queue() == 0, "no connection: nothing queued"


def handle_error(handle, wait=False):
    """The error its batch ended with (waited for at most 1 s with `wait`); None once it was sent."""
    try:
        handle.wait_timeout(1.0) if wait else handle.get()
    except stmo.StreamMotionError as e:
        return e
    return None


def test_discard_queue_mid_batch(stmo_connect):  # noqa: F811
    """The rest of a batch that streams: every command is either sent or counted, never both; the
    stream then holds the last one sent."""
    driver, fake = stmo_connect()
    commands = batch(1.0, 500)
    handle = driver.command_motion(commands)
    fake.wait_commands(20)
    dropped = driver.discard_queue()
    with pytest.raises(stmo.DiscardedError):
        handle.wait_timeout(1.0)
    held = len(fake.commands())
    assert wait_until(lambda: len(fake.commands()) > held + 5), "fillers hold the setpoint"
    sent = set(j1_sent(fake))
    assert len(sent) + dropped == len(commands) and dropped > 0
    assert driver.is_started(), "discarding stops nothing"


# --- a start that drops stale motion ---------------------------------------------------------------


@pytest.mark.parametrize("discard", [False, True])
def test_a_start_that_drops_stale_motion_sends_none_of_it(fake_stmo, stmo_connect, discard):  # noqa: F811
    """What was queued while stopped goes out after a plain start, as ever; a start with
    discard_until_ready drops it (DiscardedError), and the held setpoint with it (no filler repeats
    a position from before): nothing but the start's packets reaches the controller."""
    fake = fake_stmo()
    fake.set(status_extra=0x02)  # the command-received bit stays set: the held setpoint would go out
    driver, _ = stmo_connect(fake)
    driver.command_motion(batch(1.0, 3)).wait_timeout(5.0)
    driver.stop()
    assert fake.wait_stopped()
    stale = driver.command_motion(batch(2.0, 5))
    begin = len(fake.received)
    driver.start(5.0, discard_until_ready=discard)
    if not discard:
        stale.wait_timeout(5.0)
        assert wait_until(lambda: len(j1_sent(fake, begin)) >= 5)
        assert j1_sent(fake, begin)[:5] == [2.0 + 0.001 * i for i in range(5)]
        return
    with pytest.raises(stmo.DiscardedError):
        stale.wait_timeout(1.0)
    statuses_after(fake, 10)
    codes = [p["code"] for p in fake.packets()[begin:]]
    assert codes[:2] == [0, 6] and set(codes) <= {0, 6, 4}, "the start, its version request, command positions"
    assert driver.is_started()


@pytest.mark.parametrize("running", [False, True], ids=["not-ready-yet", "ready-until-the-answer"])
def test_motion_handed_over_before_the_first_ready_status_is_dropped(stmo_connect, running):  # noqa: F811
    """From the start until the first status of its stream that is ready for commands, a batch or a
    move that another thread hands over is dropped; once a caller has seen that status, what it
    hands over goes out. A ready status that came before the start's answer (of a stream that ran)
    is none of its stream's."""
    driver, fake = stmo_connect(start=running)
    if running:
        # The stream runs, ready, also for a few statuses after the start's version request; the
        # answer, sent by hand, comes after statuses that are not ready.
        fake.set(version=None)
        starter = threading.Thread(target=driver.start, args=(5.0,), kwargs={"discard_until_ready": True})
        requests = len(fake.packets(6))
        starter.start()
        fake.wait_packets(6, n=requests + 1)
        statuses_after(fake, 3)
        fake.set(ready=False)
        statuses_after(fake, 2)
        fake.send_raw(version_bytes(3))
        starter.join(10.0)
        assert driver.is_started()
    else:
        fake.set(ready=False)
        driver.start(5.0, discard_until_ready=True)
    statuses_after(fake, 3)
    handed = {}

    def other_thread():
        handed["batch"] = handle_error(driver.command_motion(batch(1.0, 3)), wait=True)
        handed["move"] = driver.move_joints(JointFormat.FanucDeg, SIX, [5.0, 0, 0, 0, 0, 0], scale=0.1)

    thread = threading.Thread(target=other_thread)
    thread.start()
    thread.join(10.0)
    assert isinstance(handed["batch"], stmo.DiscardedError)
    assert handed["move"].wait_timeout(1.0) == stmo.MoveOutcome.Ended
    fake.set(ready=True)
    with driver.control_loop() as loop:
        assert wait_until(lambda: loop.wait_for_status(2.0).status_bits().ready_for_commands())
    driver.command_motion(batch(3.0, 3)).wait_timeout(5.0)
    assert wait_until(lambda: len(j1_sent(fake)) >= 3)
    sent = j1_sent(fake)
    assert sent[:3] == [3.0, 3.001, 3.002] and set(sent) == {3.0, 3.001, 3.002} and driver.is_started()


@pytest.mark.parametrize("classic", [False, True], ids=["negotiated", "classic"])
def test_the_first_ready_status_ends_the_drop_also_when_it_is_the_start_s_answer(fake_stmo, stmo_connect, classic):
    """A controller of the classic form answers the start with its first status: ready, it is the
    status that ends the drop of stale motion, at the very answer. Either form: the batch queued
    while stopped is dropped, and one handed over once a caller saw a ready status goes out."""
    driver, fake = stmo_connect(fake_stmo(classic=classic), protocol_version=1 if classic else None)
    driver.command_motion(batch(1.0, 2)).wait_timeout(5.0)
    driver.stop()
    assert fake.wait_stopped()
    stale = driver.command_motion(batch(2.0, 2))
    driver.start(5.0, discard_until_ready=True)
    with driver.control_loop() as loop:
        assert loop.wait_for_status(2.0).status_bits().ready_for_commands()
    driver.command_motion(batch(3.0, 2)).wait_timeout(5.0)
    assert isinstance(handle_error(stale), stmo.DiscardedError)
    assert wait_until(lambda: len(j1_sent(fake)) >= 4), "the fake received the batch"
    assert [round(j, 3) for j in j1_sent(fake)] == [1.0, 1.001, 3.0, 3.001] and fake.alarms == []
