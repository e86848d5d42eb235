"""Polls a cell's I/O over SNPX HMI: eight digital inputs and a register, printed when they change.

    python examples/hmi_polling.py 192.168.1.100 [POLLS]
"""

import sys
import time

from velmora import hmi


def main(address: str, polls: int = 10, period_secs: float = 0.1) -> None:
    driver = hmi.HmiDriver(address)
    driver.connect(timeout_secs=1.0)
    try:
        seen: tuple[list[bool], int] | None = None
        for _ in range(polls):
            inputs = driver.read(hmi.DigitalInput, 0, 8)  # both requests go out at once
            counter = driver.read(hmi.Register, 1)  # %R1
            now = (inputs.wait_timeout(1.0), counter.wait_timeout(1.0))
            if now != seen:
                print("DI[1..8]:", "".join("1" if bit else "0" for bit in now[0]), "%R1:", now[1], flush=True)
                seen = now
            time.sleep(period_secs)
    finally:
        driver.disconnect()


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:3]))
