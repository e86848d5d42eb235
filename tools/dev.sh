#!/usr/bin/env bash
# Incremental developer build: compiles the extension into build/<name> (default "dev"),
# lays out an importable package there and runs pytest against it with any extra args.
#   tools/dev.sh              build + all tests
#   tools/dev.sh -k joints    build + selected tests
#   BUILD_NAME=a tools/dev.sh build only into build/a (run several trees side by side)
#   NO_TEST=1 tools/dev.sh    build only
#   EXTRA_CMAKE_ARGS="-D..."  more CMake settings for a new build tree
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
name="${BUILD_NAME:-dev}"
bdir="$repo/build/$name"
if [ ! -f "$bdir/build.ninja" ]; then
  # shellcheck disable=SC2086  # EXTRA_CMAKE_ARGS is a list of words
  cmake -S "$repo" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DPython_EXECUTABLE="$(command -v python3)" ${EXTRA_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$bdir" -j"${JOBS:-$(nproc)}"
pkg="$bdir/pkg/velmora"
mkdir -p "$pkg"
# The package's own files (modules, type stubs, the py.typed marker), subfolders included.
(cd "$repo/python/velmora" && find . -name __pycache__ -prune -o -type f -print) | while read -r f; do
  f="${f#./}"
  mkdir -p "$pkg/$(dirname "$f")"
  ln -sfn "$repo/python/velmora/$f" "$pkg/$f"
done
# Copy, then rename into place: a test run still using the old module keeps its file.
for so in "$bdir"/_velmora_core*.so; do
  cp -f "$so" "$pkg/.$(basename "$so").tmp"
  mv -f "$pkg/.$(basename "$so").tmp" "$pkg/$(basename "$so")"
done
if [ -n "${NO_TEST:-}" ]; then exit 0; fi
cd "$repo"
PYTHONPATH="$bdir/pkg" python3 -m pytest "$@"
