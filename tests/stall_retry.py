"""A pytest plugin: a test that fails after a stall of the host (the process held up for
stalls.STALL seconds or more while it ran) runs again, set-up to teardown, at most twice more, and
says so with a HostStalled warning; a failure without a stall is reported at once. A test module
loads the plugin with `pytest_plugins = ["stall_retry"]`, and opts in all its tests with
`STALL_RETRIED = True`, or some with the `stalls.stall_retried` decorator."""

import time

import pytest

from stalls import HostStalled, stalls_since

TRIES = 3


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    if not (getattr(item.module, "STALL_RETRIED", False) or getattr(getattr(item, "obj", None), "stall_retried", False)):
        return None
    from _pytest.runner import runtestprotocol

    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    for attempt in range(1, TRIES + 1):
        began = time.monotonic()
        reports = runtestprotocol(item, nextitem=nextitem, log=False)
        stalls = stalls_since(began)
        if attempt == TRIES or not stalls or not any(r.failed for r in reports):
            break
        failed = next(r for r in reports if r.failed)
        crash = getattr(failed.longrepr, "reprcrash", None)
        why = crash.message if crash is not None else failed.outcome
        pauses = ", ".join(f"{seconds:.2f} s" for _, seconds in stalls)
        item.warn(HostStalled(f"attempt {attempt} of {TRIES} failed in its {failed.when} after a stall of the host "
                              f"({pauses}): {why}"))
    for report in reports:
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
