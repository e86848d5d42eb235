"""Drive FANUC robot controllers over RMI, Stream Motion, SNPX HMI and HSPO."""

import sys as _sys

# The release: the build reads it from here into the package's metadata (pyproject.toml).
__version__ = "0.2.0"

from . import _velmora_core
from ._velmora_core import *  # noqa: F401,F403
from ._velmora_core import __all__ as _core_all

# The native submodules are plain attributes of the core module; enter them under the
# package so that `import velmora.rmi` and `from velmora.hspo import ...` work.
for _name in ("hmi", "stmo", "hspo", "rmi"):
    _sys.modules[f"{__name__}.{_name}"] = getattr(_velmora_core, _name)
del _name

# velmora.Controller and its errors, loaded at their first use: a program that uses the drivers
# alone loads none of it (nor `typing`, which it needs).
_CONTROLLER = ("Controller", "ControllerError", "RecoveryRefusedError", "ArmRefusedError", "NotArmedError",
               "ReconnectError", "Refusal")
__all__ = [*_core_all, *_CONTROLLER]
del _core_all


def __getattr__(name):
    if name in _CONTROLLER:
        from . import controller

        return getattr(controller, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted({*globals(), *_CONTROLLER})
