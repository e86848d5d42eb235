import velmora
import velmora._velmora_core as core


def test_root_all_in_registration_order():
    assert core.__all__ == [
        "hmi", "stmo", "hspo", "rmi",
        "ThreadConfig", "JointTemplate", "JointFormat", "JointType", "LogLevel", "set_log_level",
    ]
    assert velmora.__all__ == core.__all__


def test_submodules_are_attributes_and_dotted_imports():
    import velmora.rmi
    from velmora.hspo import __name__ as hspo_name

    for name in ("hmi", "stmo", "hspo", "rmi"):
        sub = getattr(core, name)
        assert sub.__name__ == name
        assert getattr(velmora, name) is sub
    assert velmora.rmi is core.rmi
    assert hspo_name == "hspo"


def test_internal_entry_points_are_hidden():
    assert "_internal" not in core.__all__
    for name in ("hmi", "stmo", "hspo", "rmi"):
        assert "_internal" not in getattr(getattr(core, name), "__all__", [])
