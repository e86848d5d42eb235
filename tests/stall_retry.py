"""A pytest plugin: a test that fails after a stall of the host (the process did not run for
stalls.STALL seconds or more while it ran, or a helper of the test noted a stall that ended its
stream) runs again, set-up to teardown, at most four times more, and says so with a HostStalled
warning; a failure without a stall is reported at once. A test module loads the plugin with
`pytest_plugins = ["stall_retry"]`, and opts in all its tests with `STALL_RETRIED = True`, or some
with the `stalls.stall_retried` decorator. These are the only tries: fake_stmo.retried_on_stalls
runs once inside a test the plugin tries, and leaves its tries to the plugin."""

import time

import pytest

import stalls
from stalls import HostStalled, stalls_since

TRIES = 5


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    if not (getattr(item.module, "STALL_RETRIED", False) or getattr(getattr(item, "obj", None), "stall_retried", False)):
        return None
    from _pytest.runner import runtestprotocol

    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    for attempt in range(1, TRIES + 1):
        began = time.monotonic()
        stalls.begin_attempt()
        try:
            reports = runtestprotocol(item, nextitem=nextitem, log=False)
        finally:
            noted = stalls.end_attempt()
        seen = stalls_since(began)
        if attempt == TRIES or not (seen or noted) or not any(r.failed for r in reports):
            break
        failed = next(r for r in reports if r.failed)
        crash = getattr(failed.longrepr, "reprcrash", None)
        why = crash.message if crash is not None else failed.outcome
        pauses = [f"{seconds:.2f} s" for _, seconds in seen] + noted
        item.warn(HostStalled(f"attempt {attempt} of {TRIES} failed in its {failed.when} after a stall of the host "
                              f"({', '.join(pauses)}): {why}"))
    for report in reports:
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
