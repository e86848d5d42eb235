#!/usr/bin/env bash
# Runs the test suite as on a busy two-processor machine: pytest pinned to two processors, with one
# CPU-bound process beside each for as long as it runs. Arguments go to pytest (default: tests).
#   tools/busy.sh                     the whole suite against the installed package
#   RUNS=3 tools/busy.sh              three runs in a row; fails if any run fails
#   PYTHONPATH=build/dev/pkg tools/busy.sh -k stmo   against the tools/dev.sh build
set -u
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[-2:])))')
hogs=()
for c in ${cpus//,/ }; do
  taskset -c "$c" python3 -c 'while True: pass' &
  hogs+=($!)
done
trap 'kill "${hogs[@]}" 2>/dev/null; wait "${hogs[@]}" 2>/dev/null' EXIT
[ $# -gt 0 ] || set -- tests
status=0
for run in $(seq "${RUNS:-1}"); do
  echo "== run $run of ${RUNS:-1} on processors $cpus, with a CPU-bound process beside each"
  taskset -c "$cpus" python3 -m pytest -p no:cacheprovider "$@" || status=1
done
exit $status
