"""What the installed wheel carries: velmora's licence and the licences of the libraries compiled
into it, metadata that states the licence, the version velmora.__version__ says and the Python
versions, the README as its description, and nothing of a library's own install. These judge an
installed wheel only: against a dev build (tools/dev.sh) they skip."""

import importlib.metadata
import os
import pathlib

import pytest

import velmora

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def dist():
    """The installed distribution that the imported velmora comes from."""
    try:
        found = importlib.metadata.distribution("velmora")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("velmora runs from a dev build, not from an installed wheel")
    installed = pathlib.Path(found.locate_file("velmora/__init__.py")).resolve()
    if installed != pathlib.Path(velmora.__file__).resolve():
        pytest.skip(f"velmora runs from a dev build or another copy ({velmora.__file__}), not from the installed "
                    f"wheel ({installed})")
    return found


def installed_file(dist, name):
    """The text of dist-info/`name`, which the wheel's RECORD lists."""
    listed = {str(f) for f in dist.files or ()}
    path = f"{dist.metadata['Name']}-{dist.version}.dist-info/{name}"
    assert path in listed, f"{path} is not in the wheel"
    return pathlib.Path(dist.locate_file(path)).read_text(encoding="utf-8")


def test_version_and_licence_in_the_metadata(dist):
    assert importlib.metadata.version("velmora") == velmora.__version__ == dist.version
    assert dist.metadata["License-Expression"] == "MIT"
    assert dist.metadata.get_all("License-File") == ["LICENSE"]
    assert installed_file(dist, "licenses/LICENSE") == (ROOT / "LICENSE").read_text(encoding="utf-8"), \
        "the installed wheel was built from another LICENSE: install this checkout"


# Each library compiled into the extension: its licence file in the wheel, a copyright holder
# it names, and its grant.
MIT = "Permission is hereby granted, free of charge"
THIRD_PARTY = [
    ("ruckig-LICENSE", ["Lars Berscheid"], MIT),
    ("nanobind-LICENSE", ["Wenzel Jakob"], "Redistribution and use in source and binary forms"),
    ("robin-map-LICENSE", ["Thibaut Goetghebuer-Planchon"], MIT),
    ("nlohmann-json-LICENSE", ["Niels Lohmann", "Florian Loitsch", "Björn Hoehrmann"], MIT),
]


@pytest.mark.parametrize("name, holders, grant", THIRD_PARTY, ids=[row[0] for row in THIRD_PARTY])
def test_third_party_licences_in_the_wheel(dist, name, holders, grant):
    text = installed_file(dist, f"licenses/{name}")
    copyrights = [line for line in text.splitlines() if line.startswith("Copyright (c) ")]
    for holder in holders:
        assert any(holder in line for line in copyrights), (holder, copyrights)
    assert grant in text
    # The whole licence, not a header's first lines: it ends with its disclaimer.
    assert "WITHOUT WARRANTY OF ANY KIND" in text or "PROVIDED BY THE COPYRIGHT HOLDERS" in text


def test_python_versions_and_description(dist):
    versions = {c.rsplit(" :: ", 1)[1] for c in dist.metadata.get_all("Classifier")
                if c.startswith("Programming Language :: Python :: 3.")}
    assert versions == {"3.11", "3.12", "3.13"}
    assert dist.metadata["Requires-Python"] == ">=3.11"
    assert dist.metadata["Description-Content-Type"] == "text/markdown"
    assert dist.metadata.get_payload().strip() == (ROOT / "README.md").read_text(encoding="utf-8").strip(), \
        "the installed wheel's description is not this README: install this checkout"


def test_only_velmora_is_installed(dist):
    """Ruckig's build installs its headers, library and CMake package: none of it goes in the wheel."""
    tops = {pathlib.PurePosixPath(str(f)).parts[0] for f in dist.files or ()}
    assert tops == {"velmora", f"velmora-{dist.version}.dist-info"}
    assert not [f for f in dist.files if str(f).endswith((".a", ".h", ".hpp", ".cmake"))]
    assert any(str(f).startswith("velmora/_velmora_core") and str(f).endswith(".so") for f in dist.files)
    assert os.path.isfile(dist.locate_file("velmora/py.typed"))
