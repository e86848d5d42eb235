"""A pytest plugin with the fixture `velmora_sim`: a started `Simulator` of the test's own, on a free
loopback address 127.x.y.z that no other test (another pytest-xdist worker's included) holds at the
same time; it is stopped after the test.

pytest does not load it by itself: enable it with `pytest -p velmora.sim.pytest_plugin`, or with
the line `pytest_plugins = ["velmora.sim.pytest_plugin"]` in the top `conftest.py`.
"""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from ._simulator import Simulator


@pytest.fixture
def velmora_sim() -> Iterator[Simulator]:
    """A started simulator on a free loopback address of its own (`velmora_sim.address`), with the
    defaults (8 ms, Stream Motion version 3, no payload, no HSPO), stopped after the test."""
    sim = Simulator().start()
    try:
        yield sim
    finally:
        sim.stop()
