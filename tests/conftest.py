import os
import subprocess
import sys

import pytest


def run_python(code, env_extra=None, timeout=60):
    """Runs `code` in a fresh interpreter that imports the same velmora; returns the result."""
    env = dict(os.environ)
    env.pop("VELMORA_LOG", None)
    env.pop("NO_COLOR", None)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def py_subprocess():
    return run_python
