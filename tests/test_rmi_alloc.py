"""What an RMI request takes from the heap: its response slot comes from a pool of slots shared by
every thread, which hands no slot to two holders at once and keeps each slot's value until its
last holder lets go."""
from velmora._velmora_core import _internal


def test_slot_pool_under_threads_that_make_and_drop_slots():
    # 8 threads make 16 slots per round, each filled with a value of its own, and drop half of them
    # themselves and hand the other half to the next thread to check and drop.
    faults, _ = _internal.rmi_slot_pool_stress(8, 20_000)
    assert faults == 0


def test_slot_pool_keeps_its_size_when_reused():
    _internal.rmi_slot_pool_stress(1, 1_000)
    _, blocks = _internal.rmi_slot_pool_stress(1, 1_000)
    _, again = _internal.rmi_slot_pool_stress(1, 5_000)
    assert again == blocks
