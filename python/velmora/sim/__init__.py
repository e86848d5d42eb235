"""A simulated FANUC controller for trying and testing programs without a robot.

`Simulator` serves one robot behind all four interfaces (RMI, Stream Motion, SNPX HMI, HSPO) on
one address, standard library only; `python -m velmora.sim` runs one until Ctrl-C, and
`python -m velmora.sim --demo` runs a short session against one. It is a model built from public
descriptions of how controllers behave, not the controller.
"""

from ._simulator import Simulator
from .robot import Pendant

__all__ = ["Pendant", "Simulator"]
