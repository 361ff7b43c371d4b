#!/usr/bin/env bash
# Builds the tree and runs talvexmarker as a desk head in the foreground, on a
# fresh desk root. Ctrl-C ends it. "run.sh talvextune" runs the tuning program
# instead, on its Ethernet link.
#   TALVEX_ROOT      the folder that stands for "/" (default build/desk-root);
#                    it is made anew on every run, see scripts/dev/desk-root.sh
#                    for which folders it empties and which it refuses
#   TALVEX_BIND      loopback address the host ports listen on (default 127.0.0.1)
#   TALVEX_PLATFORM  "arm" takes the target's start-up path against the stand-ins
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=$(pwd)

bash scripts/dev/setup.sh
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
program=${1:-talvexmarker}
case "$program" in
  talvexmarker) binary=build/src/host/talvexmarker; args=(); targets=(talvexmarker korvanecommserver) ;;
  talvextune) binary=build/tune/talvextune; args=(ethernet); targets=(talvextune) ;;
  *) echo "usage: $0 [talvexmarker|talvextune]" >&2; exit 1 ;;
esac
cmake --build build -j"$jobs" --target "${targets[@]}" talvexstrokefonts

root=$(bash scripts/dev/desk-root.sh "${TALVEX_ROOT:-}" "$program" build | tail -n 1)
export TALVEX_ROOT=$root
export TALVEX_BIND=${TALVEX_BIND:-127.0.0.1}
echo "Desk root $TALVEX_ROOT; host ports 35937 and 3473 on $TALVEX_BIND. Ctrl-C ends the program."
exec "$tree/$binary" "${args[@]}"
