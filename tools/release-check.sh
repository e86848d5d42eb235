#!/usr/bin/env bash
# Release checks on this checkout, built and installed as a plant with no network would:
#   tools/release-check.sh [PYTHON]            (default python3)
# Online, into a temporary folder: build, twine and the README's Markdown renderer in a venv of
# their own, and a wheelhouse of everything the build fetches (tools/wheelhouse.sh). Then, with
# the network closed (a network namespace with loopback only, where this user may make one and
# bring its loopback up; in any case pip's index closed and its configuration files left out):
#   1. velmora's source distribution, then a wheel built from it, with build isolation and the
#      build tools from the wheelhouse (python -m build); twine check --strict on both;
#   2. that wheel installed into a fresh venv; the simulator's demo; tests/test_release.py on it
#      (pytest fetched from the index first);
#   3. the other wheelhouse way: a fresh venv with velmora's build tools installed from the
#      wheelhouse, a folder with Ruckig's source distribution and nothing else, and
#      `pip install --no-build-isolation .`; the demo again.
# Prints how long each step took; fails at the first step that fails.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
py="${1:-python3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  closed() { unshare -n sh -c 'ip link set lo up && exec "$@"' closed "$@"; }
  echo "== release checks on $("$py" --version): offline steps in a network namespace with loopback only"
else
  closed() { "$@"; }
  echo "== release checks on $("$py" --version): no network namespace for this user, offline steps close pip's index only"
fi
# pip's settings for every offline step; PIP_FIND_LINKS names the folder.
offline=(env PIP_NO_INDEX=1 PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1)

step() {
  local name="$1" start=$SECONDS
  shift
  echo "== $name"
  if ! "$@"; then
    echo "release check failed: $name" >&2
    return 1
  fi
  echo "== $name: $((SECONDS - start)) s"
}

tools_venv() {
  "$py" -m venv "$work/tools" &&
    "$work/tools/bin/python" -m pip install -q build twine "readme-renderer[md]"
}

build_dists() {
  closed "${offline[@]}" PIP_FIND_LINKS="$work/wheelhouse" \
    "$work/tools/bin/python" -m build --outdir "$work/dist" "$repo" &&
    "$work/tools/bin/python" -m twine check --strict "$work/dist"/*
}

demo() {
  (cd "$work" && closed "$1/bin/python" -m velmora.sim --demo)
}

install_wheel() {
  "$py" -m venv "$work/venv" &&
    closed "${offline[@]}" "$work/venv/bin/python" -m pip install --no-cache-dir "$work/dist"/velmora-*.whl &&
    demo "$work/venv"
}

# The release test judges the installed wheel, and skips where velmora is not one: a skip fails here.
test_wheel() {
  local out
  "$work/venv/bin/python" -m pip install -q pytest pytest-timeout || return 1
  out="$(cd "$repo" && closed "$work/venv/bin/python" -m pytest -p no:cacheprovider -rs tests/test_release.py 2>&1)" ||
    { echo "$out"; return 1; }
  echo "$out"
  ! grep -q "skipped" <<<"$out"
}

no_isolation() {
  local tools
  tools="$("$py" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print(" ".join(tomllib.load(f)["project"]["optional-dependencies"]["dev"]))
' "$repo/pyproject.toml")" || return 1
  mkdir "$work/ruckig-only" && cp "$work/wheelhouse"/ruckig-*.tar.gz "$work/ruckig-only/" &&
    "$py" -m venv "$work/plain" &&
    # shellcheck disable=SC2086  # a list of requirements
    closed "${offline[@]}" PIP_FIND_LINKS="$work/wheelhouse" "$work/plain/bin/python" -m pip install -q $tools &&
    (cd "$repo" && closed "${offline[@]}" PIP_FIND_LINKS="$work/ruckig-only" \
      "$work/plain/bin/python" -m pip install --no-cache-dir --no-build-isolation .) &&
    demo "$work/plain"
}

step "build, twine and the Markdown renderer, from the index" tools_venv
step "a wheelhouse of what the build fetches, from the index" env PYTHON="$py" "$repo/tools/wheelhouse.sh" "$work/wheelhouse"
step "offline: the source distribution, a wheel built from it, twine check" build_dists
step "offline: the wheel in a fresh venv, the simulator's demo" install_wheel
step "the release test on the installed wheel" test_wheel
step "offline: pip install --no-build-isolation . with only Ruckig's source distribution in the folder" no_isolation
echo "== release checks passed"
