"""`python -m velmora.sim --demo`: a short session on all four interfaces against a simulator
started in this process, printing what it does and what comes back."""

from __future__ import annotations

import socket
import sys

from ._simulator import Simulator


def _free_udp_port(address: str) -> int:
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as probe:
        probe.bind((address, 0))
        port: int = probe.getsockname()[1]
        return port


def run_demo(address: str, period: float, version: int) -> int:
    """Starts a simulator on `address` (period in seconds, Stream Motion `version`), runs the session
    against it, printing each step, and returns the exit status: 0, or 1 when a step failed (what
    failed printed in one line)."""
    from velmora import JointFormat, JointTemplate, hmi, hspo, rmi, stmo

    port = _free_udp_port(address)
    listen = f"[{address}]:{port}" if ":" in address else f"{address}:{port}"
    try:
        with Simulator(address, period=period, version=version, hspo_to=(address, port)) as sim:
            print("simulator", sim.serving())
            hspo.initialize_broker(listen)
            receiver = hspo.HspoReceiver(address, 128, 0.5)
            fmt, six = JointFormat.FanucDeg, JointTemplate.SIX

            print("-- RMI: status, a joint move")
            driver = rmi.RmiDriver(rmi.RmiDriverConfig(address, timeout_secs=2.0))
            driver.connect()
            status = driver.send(rmi.FrcGetStatus()).wait_timeout(2.0)
            print("RMI version", driver.version(), "servo ready:", status.servo_ready)
            before = driver.send(rmi.FrcReadJointAngles()).wait_timeout(2.0).joints(fmt, six).as_array()[:6]
            print("joints [deg]:", [round(j, 3) for j in before])
            driver.send(rmi.FrcInitialize()).wait_timeout(5.0)
            target = [before[0] - 10.0, *before[1:]]
            move = rmi.FrcJointMotionJRep(rmi.JointAngles(fmt, six, *target), rmi.SpeedType.TimeSec, 10,
                                          rmi.TermType.FINE, 0)
            print("J1 -10 deg in 1 s: done, sequence", driver.send(move).wait_timeout(10.0).sequence_id)
            after = driver.send(rmi.FrcReadJointAngles()).wait_timeout(2.0).joints(fmt, six).as_array()[:6]
            print("joints [deg]:", [round(j, 3) for j in after])
            driver.disconnect()

            print("-- Stream Motion: J1 +10 deg, a jerk-limited move within the controller's limits")
            stream = stmo.StreamMotionDriver(address, 5, protocol_version=1 if version == 1 else None)
            stream.connect()
            stream.start(timeout_secs=2.0)
            with stream.control_loop() as loop:
                first = loop.wait_for_status(1.0).joints(fmt, six)[:6]
            moved = stream.move_joints(fmt, six, [first[0] + 10.0, *first[1:]])
            print("move:", moved.wait_timeout(10.0))
            stream.end_stream(timeout_secs=5.0)  # a command flagged last at rest, then stop()
            print("stream ended; the robot's J1 [deg]:", round(sim.joints[0], 3), "alarms:", sim.alarms or "none")
            stream.disconnect()

            print("-- SNPX HMI: a register, an output, the current position")
            panel = hmi.HmiDriver(address)
            panel.connect(timeout_secs=2.0)
            panel.write(hmi.Register, 1, 42).wait_timeout(2.0)
            print("%R1 =", panel.read(hmi.Register, 1).wait_timeout(2.0))
            panel.write(hmi.DigitalOutput, 1, True).wait_timeout(2.0)
            print("DO[1] =", panel.read(hmi.DigitalOutput, 1).wait_timeout(2.0))
            here = panel.register_asg(hmi.PositionData, True, frame=0, timeout_secs=2.0)
            joint = here.read(panel).wait_timeout(2.0).joint
            print("POS[0] J1..J3 [deg]:", [round(v, 3) for v in (joint.j1, joint.j2, joint.j3)])
            panel.disconnect()

            print("-- HSPO: joint packets pushed every", f"{period * 1000:g} ms")
            packet = receiver.joint.wait_for(2.0)
            if packet is None:
                print("no HSPO joint packet came")
                return 1
            packet = (receiver.joint.recv_all() or [packet])[-1]
            print("J1..J6 [deg]:", [round(j, 3) for j in packet.joints(fmt, six)[:6]])
            hspo.destroy_broker()
        print("done")
        return 0
    except Exception as e:  # a demo reports what failed, in one line
        print(f"demo failed: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    finally:
        hspo.destroy_broker()
