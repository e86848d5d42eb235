import os
import subprocess
import sys

import pytest

from fake_util import LOG_WRITTEN_WAIT


def run_python(code, env_extra=None, timeout=60, options=()):
    """Runs `code` in a fresh interpreter (with the command-line `options`) that imports the same
    velmora; returns the result."""
    env = dict(os.environ)
    env.pop("VELMORA_LOG", None)
    env.pop("NO_COLOR", None)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, *options, "-c", code], env=env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture(autouse=True)
def _fresh_log():
    """Log events repeated by earlier tests do not limit this test's lines."""
    from velmora import _velmora_core as core

    core._internal.reset_log_repeats()


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_call(item):
    """The lines logged in each phase of a test (set-up, call, teardown, which stops its drivers and
    fakes) are written before the phase's capture ends: none reaches standard error between the
    phases, or in another test."""
    from velmora import _velmora_core as core

    yield
    core._internal.wait_log_written(LOG_WRITTEN_WAIT)


pytest_runtest_setup = pytest_runtest_teardown = pytest_runtest_call


@pytest.fixture
def py_subprocess():
    return run_python


# --- RMI: a scripted fake controller per test, each on its own loopback address ------------------

from fake_rmi import FakeRmi  # noqa: E402
from fake_util import fake_factory  # noqa: E402


@pytest.fixture
def fake_rmi():
    """Factory of fake RMI controllers (see fake_rmi.FakeRmi); all are stopped after the test."""
    yield from fake_factory(FakeRmi)


@pytest.fixture
def rmi_connect(fake_rmi):
    """rmi_connect(fake=None, **config) -> (driver, fake): a driver connected to a fake controller.
    Drivers still connected at the end are disconnected."""
    from velmora import rmi

    drivers = []

    def connect(fake=None, **config):
        fake = fake or fake_rmi()
        driver = rmi.RmiDriver(rmi.RmiDriverConfig(fake.address, **config))
        driver.connect()
        assert fake.wait_runner(), "the driver did not open the runner connection"
        drivers.append((driver, fake))
        return driver, fake

    yield connect
    for driver, fake in drivers:
        fake.responder = "auto"
        try:
            driver.disconnect()
        except (ConnectionError, OSError):
            pass
