"""The parts of `velmora.Controller`, one module per concern: the records and errors a program sees
(`_records`), the Controller's own state value (`_state`), what it reads from the controller
(`_reads`), recovery and waiting for the operator (`_recovery`), the arm gate and motion
(`_motion`), reconnecting (`_reconnect`). `velmora.controller` puts them together."""
