#!/usr/bin/env bash
# Fills a folder (a wheelhouse) with everything velmora's build and its tests fetch, for a build
# with no network: the wheels of its build tools (pyproject.toml's build requirements, and CMake
# and Ninja, which the build asks for where the machine has none), Ruckig's source distribution at
# the version cmake/ruckig.cmake pins, and the wheels of the test extra and what they need. Run it
# where the network is, with the Python that will build (the wheels are this Python's and this
# machine's).
#   tools/wheelhouse.sh FOLDER
# Then, with the folder on the machine that builds (its absolute path):
#   PIP_NO_INDEX=1 PIP_FIND_LINKS=/path/to/FOLDER python3 -m pip install ".[test]"
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:?usage: tools/wheelhouse.sh FOLDER}"
mkdir -p "$dest"
python="${PYTHON:-python3}"
mapfile -t requires < <("$python" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print(*tomllib.load(f)["build-system"]["requires"], sep="\n")
' "$repo/pyproject.toml")
mapfile -t tests < <("$python" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print(*tomllib.load(f)["project"]["optional-dependencies"]["test"], sep="\n")
' "$repo/pyproject.toml")
ruckig="$(sed -n 's/^set(VELMORA_RUCKIG_VERSION \([^)]*\))$/\1/p' "$repo/cmake/ruckig.cmake")"
[ -n "$ruckig" ] || { echo "no Ruckig version in cmake/ruckig.cmake" >&2; exit 1; }
"$python" -m pip download --only-binary=:all: -d "$dest" "${requires[@]}" cmake ninja "${tests[@]}"
# Ruckig's metadata step gets its build requirements from the folder filled above, or the index.
PIP_FIND_LINKS="$dest" "$python" -m pip download --no-deps --no-binary ruckig -d "$dest" "ruckig==$ruckig"
