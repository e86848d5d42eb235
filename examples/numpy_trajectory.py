"""A trajectory computed with NumPy (J1 out and back on a smooth cosine profile), checked against
the controller's limits and streamed as one queued batch, one command per controller cycle.

    python examples/numpy_trajectory.py 192.168.1.100
"""

import sys

import numpy as np

from velmora import JointFormat, JointTemplate, stmo

SIX = JointTemplate.SIX
CYCLE_SECS = 0.008  # the controller's interpolation cycle
STROKE_DEG = 3.0  # J1 goes out by this much and back
DURATION_SECS = 3.0


def trajectory(start: list[float]) -> np.ndarray:
    """Rows of six joint angles (degrees), one per cycle: J1 out and back on 1 - cos, which starts
    and ends at rest."""
    t = np.arange(0.0, DURATION_SECS + CYCLE_SECS / 2, CYCLE_SECS)
    rows = np.tile(np.asarray(start, dtype=np.float64), (len(t), 1))
    rows[:, 0] += STROKE_DEG / 2 * (1.0 - np.cos(2 * np.pi * t / DURATION_SECS))
    return rows


def main(address: str) -> None:
    driver = stmo.StreamMotionDriver(address, buffer_size_before_drain=5)
    driver.connect()
    driver.start(timeout_secs=2.0)
    try:
        with driver.control_loop() as loop:
            start = loop.wait_for_status(1.0).joints(JointFormat.FanucDeg, SIX)[:6]
        rows = trajectory(start)
        limits = driver.fetch_movement_limits()
        stmo.check_batch(limits, rows, CYCLE_SECS)  # ValueError naming the axis, the limit and the row
        commands = [stmo.MotionCommandPacket.try_from_joints(JointFormat.FanucDeg, SIX, row) for row in rows]
        commands[-1].set_last_command(True)  # back at rest: the last command ends the stream
        driver.command_motion(commands).wait_timeout(DURATION_SECS + 5.0)
        print("streamed", len(commands), "commands, J1 peak", round(float(rows[:, 0].max()), 3),
              "underruns:", driver.stats().underruns, flush=True)
        with driver.control_loop() as loop:  # stop once the robot is at rest
            for _ in range(500):
                if not loop.wait_for_status(1.0).status_bits().in_motion():
                    break
    finally:
        driver.stop()
        driver.disconnect()


if __name__ == "__main__":
    main(sys.argv[1])
