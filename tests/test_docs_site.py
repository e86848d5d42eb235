"""The docs site builds with `mkdocs build --strict`: every page in the nav, every link and anchor
found, the API reference made from the stubs with no warning."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_the_site_builds_strict(tmp_path):
    try:
        import mkdocs  # noqa: F401
        import mkdocstrings  # noqa: F401
    except ImportError as e:
        pytest.fail(f"the docs tools are not installed ({e}): install the docs extra, pip install \".[test,docs]\"",
                    pytrace=False)
    site = tmp_path / "site"
    r = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "--site-dir", str(site)], cwd=ROOT,
                       capture_output=True, text=True, timeout=600, env={**os.environ, "NO_MKDOCS_2_WARNING": "1"})
    assert r.returncode == 0, r.stdout[-5000:] + r.stderr[-5000:]
    # The API reference holds what the stubs and the Python modules declare, member by member.
    for page, names in {"api/rmi": ["velmora.rmi.RmiDriver", "velmora.rmi.FrcReadDIN", "velmora.rmi.AbortedError"],
                        "api/stmo": ["velmora.stmo.StreamMotionDriver", "velmora.stmo.MoveOutcome"],
                        # A method the stubs declare by its overloads alone (tools/griffe_overloads.py).
                        "api/hmi": ["velmora.hmi.HmiDriver", "velmora.hmi.AsgInterface", "velmora.hmi.HmiDriver.read",
                                    "velmora.hmi.HmiDriver.register_asg"],
                        "api/hspo": ["velmora.hspo.HspoReceiver", "velmora.hspo.initialize_broker"],
                        "api/controller": ["velmora.controller.Controller.recover", "velmora.controller.Refusal"],
                        "api/sim": ["velmora.sim.Simulator.raise_alarm"],
                        "api/check": ["velmora.check.run", "velmora.check.Report"],
                        "api/velmora": ["velmora.ThreadConfig", "velmora.set_log_level"]}.items():
        html = (site / page / "index.html").read_text(encoding="utf-8")
        missing = [name for name in names if f'id="{name}"' not in html]
        assert not missing, f"{page} lacks {missing}"
