#!/usr/bin/env bash
# Builds the extension with sanitizers into build/<kind> and runs pytest against it with the
# sanitizer runtime preloaded into the interpreter.
#   tools/sanitize.sh asan [pytest args]   AddressSanitizer + UndefinedBehaviorSanitizer
#   tools/sanitize.sh tsan [pytest args]   ThreadSanitizer
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:?usage: tools/sanitize.sh asan|tsan [pytest args]}"
shift
case "$kind" in
  asan) flags="address,undefined"; lib="$(g++ -print-file-name=libasan.so)" ;;
  tsan) flags="thread"; lib="$(g++ -print-file-name=libtsan.so)" ;;
  *) echo "unknown sanitizer kind: $kind" >&2; exit 2 ;;
esac
BUILD_NAME="$kind" EXTRA_CMAKE_ARGS="-DVELMORA_SANITIZE=$flags" NO_TEST=1 "$repo/tools/dev.sh"
bdir="$repo/build/$kind"
cd "$repo"
# The interpreter itself is not instrumented: leaks it keeps at exit are not ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# libstdc++ is preloaded too: the interpreter does not link it, and the runtime must find its
# exception functions at start-up.
stdcxx="$(g++ -print-file-name=libstdc++.so)"
PYTHONPATH="$bdir/pkg" LD_PRELOAD="$lib $stdcxx" python3 -m pytest -p no:cacheprovider "$@"
