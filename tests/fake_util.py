"""What the fake controllers share: a per-test factory that stops every fake it made, a
bounded wait on a fake's condition variable, and the receive loop of a TCP fake."""

import socket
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


def recv_chunks(conn, alive, size=65536):
    """Yields what `conn` (a socket with a short time-out) receives while alive() holds; ends when
    the peer closes or the socket fails. A receive time-out only checks alive() again."""
    while alive():
        try:
            chunk = conn.recv(size)
        except socket.timeout:
            continue
        except OSError:
            return
        if not chunk:
            return
        yield chunk
