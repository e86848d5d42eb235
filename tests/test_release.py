"""What the installed wheel carries: velmora's licence and the licences of the libraries compiled
into it, metadata that states the licence, the version velmora.__version__ says and the Python
versions, the README as its description, nothing of a library's own install, and an extension
that needs no C++ library of the machine's. These judge an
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


# What a manylinux wheel's extension may link: glibc's libraries, libgcc_s and the loader. The C++
# library is linked into the extension (CMakeLists.txt), so the wheel loads where no compiler, or
# an older one, is installed.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libgcc_s.so.1",
                    "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}


def needed_libraries(path):
    """The libraries an ELF shared object names in its dynamic section (DT_NEEDED): 64-bit,
    little-endian, as on x86_64 and aarch64."""
    import struct

    data = pathlib.Path(path).read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "a 64-bit little-endian ELF file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    dynamic = next(s for s in sections if s[1] == 6)  # SHT_DYNAMIC
    strtab = sections[dynamic[6]]  # its sh_link: the string table of the names
    names = []
    for at in range(dynamic[4], dynamic[4] + dynamic[5], 16):
        tag, value = struct.unpack_from("<qQ", data, at)
        if tag == 0:  # DT_NULL
            break
        if tag == 1:  # DT_NEEDED
            start = strtab[4] + value
            names.append(data[start:data.index(b"\0", start)].decode())
    return names


def test_the_extension_needs_no_cxx_library(dist):
    core = [f for f in dist.files if str(f).startswith("velmora/_velmora_core") and str(f).endswith(".so")]
    needed = needed_libraries(dist.locate_file(core[0]))
    assert "libc.so.6" in needed
    assert set(needed) <= SYSTEM_LIBRARIES, needed
