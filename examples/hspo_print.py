"""Prints what a controller pushes over HSPO: its TCP position and its joint angles in degrees.

    python examples/hspo_print.py 0.0.0.0:15001 192.168.1.100 [PACKETS]
"""

import sys

from velmora import JointFormat, JointTemplate, hspo


def main(listen_on: str, address: str, packets: int = 5) -> None:
    hspo.initialize_broker(listen_on)  # the one receiving thread of the process
    try:
        robot = hspo.HspoReceiver(address, packet_buffer_size=16, connection_timeout_secs=0.5)
        for _ in range(packets):
            tcp, joint = robot.tcp.wait_for(1.0), robot.joint.wait_for(1.0)
            if tcp is None or joint is None:
                print("no packets from", address, flush=True)
                return
            degrees = joint.joints(JointFormat.FanucDeg, JointTemplate.SIX)[:6]  # sent in radians
            print(f"clock {tcp.clock} x/y/z {tcp.x:.1f} {tcp.y:.1f} {tcp.z:.1f}",
                  "J1..J6", [round(j, 2) for j in degrees], flush=True)
    finally:
        hspo.destroy_broker()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], *(int(a) for a in sys.argv[3:4]))
