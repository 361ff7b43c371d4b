#!/usr/bin/env bash
# Builds everything and runs all tests: the normal build, then the unit tests
# again with AddressSanitizer and UndefinedBehaviorSanitizer, each test
# binary once more with every case repeated in a shuffled order, and the
# whole suite once under ThreadSanitizer.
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

# The ThreadSanitizer reads an option's value in '...' or "..." (with no
# escapes) and otherwise splits its options at blanks, commas and colons: the
# reports' path goes in a quote it does not hold. A checkout whose path holds
# both is refused before anything is built.
tsan_reports="$PWD/build-tsan/tsan-reports"
case "$tsan_reports" in
  *\'*\"* | *\"*\'*)
    echo "FAILED: the checkout's path holds both ' and \", which ThreadSanitizer's options cannot carry: $PWD" >&2
    exit 2 ;;
  *\'*) tsan_quote='"' ;;
  *) tsan_quote="'" ;;
esac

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

# The tree builds warning-clean: a warning of the plain build fails it.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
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
busy_stop

# ThreadSanitizer, a build of its own (it cannot share one with the address
# sanitizer), the whole suite once. Every process that the tests start, the
# real programs among them, writes its reports to a file under the build
# folder: any report fails the pass, whatever the tests said. The cases that
# start no thread and only compute at length stay out (label single_thread).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_SANITIZE=thread -DTALVEX_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
# The sanitizer's fixed memory layout fails to start when the kernel
# randomises mappings with more than 28 bits: the pass then runs without
# address randomisation.
tsan_run=()
if [ "$(sysctl -n vm.mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
  tsan_run=(setarch "$(uname -m)" -R)
fi
busy_start
tsan_status=0
TSAN_OPTIONS="log_path=$tsan_quote$tsan_reports/report$tsan_quote second_deadlock_stack=1" \
  "${tsan_run[@]}" ctest --test-dir build-tsan -j"$jobs" --output-on-failure -LE single_thread || tsan_status=$?
busy_stop
if compgen -G "$tsan_reports/report*" >/dev/null; then
  for report in "$tsan_reports"/report*; do
    echo "== $report"
    cat "$report"
  done
  echo "FAILED: ThreadSanitizer reported races (above)"
  exit 1
fi
[ "$tsan_status" = 0 ] || { echo "FAILED: the suite under ThreadSanitizer"; exit "$tsan_status"; }
