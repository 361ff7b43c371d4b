#!/usr/bin/env bash
# Builds the tree and runs talvexmarker as a desk head in the foreground, on a
# fresh desk root. Ctrl-C ends it. "run.sh talvextune" runs the tuning program
# instead, on its Ethernet link.
#   TALVEX_ROOT      the folder that stands for "/" (default build/desk-root);
#                    it is made anew on every run, see scripts/dev/desk-root.sh
#                    for which folders it empties and which it refuses
#   TALVEX_BIND      loopback address the host ports listen on (default 127.0.0.1);
#                    another address only with TALVEX_BIND_ANY=1
#   TALVEX_PLATFORM  "arm" takes the target's start-up path against the stand-ins
#   TALVEX_SETTINGS  "Key=Value ..." the fresh root's configuration starts with,
#                    e.g. "StandaloneMode=1 ExternalCommType=1"
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=$(pwd)

# The programs' own rule, checked before anything is built or emptied: the
# dotted form inet_pton takes (four decimal parts up to 255, no leading
# zeros), first part 127.
bind=${TALVEX_BIND:-127.0.0.1}
part='(0|[1-9][0-9]?|1[0-9][0-9]|2[0-4][0-9]|25[0-5])'
if ! [[ $bind =~ ^127\.$part\.$part\.$part$ ]] && [ "${TALVEX_BIND_ANY:-}" != 1 ]; then
  echo "TALVEX_BIND $bind is not an IPv4 loopback address (127.0.0.0/8); TALVEX_BIND_ANY=1 takes it" >&2
  exit 1
fi

program=${1:-talvexmarker}
case "$program" in
  talvexmarker) binary=build/src/host/talvexmarker; args=(); targets=(talvexmarker korvanecommserver) ;;
  talvextune) binary=build/tune/talvextune; args=(ethernet); targets=(talvextune) ;;
  *) echo "usage: $0 [talvexmarker|talvextune]" >&2; exit 1 ;;
esac

# One run.sh at a time sets up, configures and builds in build/; a second
# waits for it, then finds its build done. The roots then decide by their
# own lock.
mkdir -p build
exec {buildlock}>>build/run.lock
if ! flock -n "$buildlock"; then
  echo "Another run.sh is setting up or building in build/; waiting for it." >&2
  flock "$buildlock"
fi
bash scripts/dev/setup.sh
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target "${targets[@]}" talvexstrokefonts talvexdesksettings
exec {buildlock}>&-

root=$(bash scripts/dev/desk-root.sh "${TALVEX_ROOT:-}" "$program" build | tail -n 1)
# The settings now live in the root's configuration file; the line, secrets
# and all, goes no further than that.
unset TALVEX_SETTINGS
export TALVEX_ROOT=$root
export TALVEX_BIND=$bind
echo "Desk root $TALVEX_ROOT; host ports 35937 and 3473 on $TALVEX_BIND. Ctrl-C ends the program."
exec "$tree/$binary" "${args[@]}"
