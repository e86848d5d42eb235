"""A part counter kept in R[1], read every 0.2 s over SNPX HMI; a lost link is connected anew with
back-off, and the counter reads on through the same ASG variable.

    python examples/reconnect_loop.py 192.168.1.100 [READS]
"""

import sys
import time

from velmora import Controller, hmi


def main(address: str, reads: int = 10) -> None:
    with Controller(address, rmi=False, stream_motion=False) as robot:  # SNPX HMI alone
        parts = robot.hmi.register_asg(float, index=1, timeout_secs=1.0)  # R[1]
        for _ in range(reads):
            try:
                print("parts:", parts.read(robot.hmi).wait_timeout(1.0), flush=True)
            except hmi.NetworkError as lost:  # the link is gone: a cable, a switch, a restart
                print("link lost:", lost, flush=True)
                again = robot.reconnect(attempts=20)  # R[1] is registered anew by itself
                print("reconnected after", again.attempts, "attempt(s)", flush=True)
            time.sleep(0.2)


if __name__ == "__main__":
    main(sys.argv[1], *(int(a) for a in sys.argv[2:3]))
