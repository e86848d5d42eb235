# The simulator fixture, velmora_sim: a started simulator of its own for each test, on a free
# loopback address (safe under pytest-xdist), stopped after the test.
pytest_plugins = ["velmora.sim.pytest_plugin"]
