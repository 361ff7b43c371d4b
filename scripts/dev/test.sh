#!/usr/bin/env bash
# Builds everything and runs all tests: the normal build, then the unit tests
# again with AddressSanitizer and UndefinedBehaviorSanitizer, and each test
# binary once more with every case repeated in a shuffled order.
# --busy: the tests run while stress-ng keeps every core busy, as on a
# machine that is building other software.
set -euo pipefail
cd "$(dirname "$0")/../.."

busy=0
for arg in "$@"; do
  case "$arg" in
    --busy) busy=1 ;;
    *) echo "usage: $0 [--busy]" >&2; exit 2 ;;
  esac
done

bash scripts/dev/setup.sh
jobs=$(nproc)

# The load runs in a process group of its own, stopped by its id however
# the run ends: a worker that has just been forked goes with it.
stress_pid=
busy_start() {
  [ "$busy" = 1 ] || return 0
  setsid stress-ng --cpu "$jobs" --quiet &
  stress_pid=$!
}
busy_stop() {
  [ -n "$stress_pid" ] || return 0
  kill -- -"$stress_pid" 2>/dev/null || true
  wait "$stress_pid" 2>/dev/null || true
  stress_pid=
}
trap busy_stop EXIT

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
busy_start
ctest --test-dir build -j"$jobs" --output-on-failure
busy_stop

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTALVEX_SANITIZE=ON -DTALVEX_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
busy_start
ctest --test-dir build-asan -j"$jobs" --output-on-failure

# Each test binary once more as a whole, every case twice in a shuffled
# order: state one case leaves behind fails another. The power-cut cases
# keep no state in the test process (each restarts the real program on a
# fresh root for every cut) and take minutes, so they run once.
find build-asan/tests -type f -name '*_test' ! -name host_power_cut_test -perm -u+x -print0 |
  xargs -0 -P "$jobs" -I{} sh -c '"$1" --gtest_repeat=2 --gtest_shuffle --gtest_brief=1 >"$1.repeat.log" 2>&1 ||
    { cat "$1.repeat.log"; echo "FAILED: $1 under --gtest_repeat=2 --gtest_shuffle"; exit 255; }' _ {}
