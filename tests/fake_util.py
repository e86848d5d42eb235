"""What the fake controllers share: a per-test factory that stops every fake it made, and a
bounded wait on a fake's condition variable."""

import time


def fake_factory(default_cls):
    """Generator body for a fixture: yields make(cls=None, **kwargs), which builds a fake of
    `cls` (default `default_cls`); every fake made is stopped after the test."""
    fakes = []

    def make(cls=None, **kwargs):
        fake = (cls or default_cls)(**kwargs)
        fakes.append(fake)
        return fake

    yield make
    for fake in fakes:
        fake.stop()


def wait_on(cond, predicate, timeout):
    """Waits under `cond` until predicate() is true or `timeout` seconds pass; returns its last
    value."""
    deadline = time.monotonic() + timeout
    with cond:
        while True:
            value = predicate()
            left = deadline - time.monotonic()
            if value or left <= 0:
                return value
            cond.wait(min(left, 0.05))
