#!/usr/bin/env bash
# Builds the tree and runs talvexmarker as a desk head in the foreground, on a
# fresh desk root. Ctrl-C ends it.
#   TALVEX_ROOT      the folder that stands for "/" (default build/desk-root);
#                    it is made anew on every run
#   TALVEX_BIND      loopback address the host ports listen on (default 127.0.0.1)
#   TALVEX_PLATFORM  "arm" takes the target's start-up path against the stand-ins
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=$(pwd)

bash scripts/dev/setup.sh
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target talvexmarker

root=${TALVEX_ROOT:-$tree/build/desk-root}
case "$root" in
  /*) ;;
  *) root=$tree/$root ;;
esac
if [ "$root" = "/" ] || [ -z "$root" ]; then
  echo "TALVEX_ROOT must name a folder of its own" >&2
  exit 1
fi
rm -rf "$root"
mkdir -p "$root"/{home,etc,tmp,var/run,var/log,filestore,network,mnt,dev,sim,proc/driver}
for fifo in com_in com_out com_out_urg; do
  mkfifo -m 0600 "$root/home/$fifo"
done
printf '00000000\n' > "$root/sim/inputs"
: > "$root/sim/filestore.mounted"
if [ "${TALVEX_PLATFORM:-}" = "arm" ]; then
  # A stand-in bitstream and DSP image: the stand-ins take any bytes.
  head -c 2048 /dev/zero | tr '\0' '\125' > "$root/home/talvex_top.bin"
  head -c 4096 /dev/zero | tr '\0' '\252' > "$root/home/Talvex.ldr"
  printf 'ethernet\n' > "$root/proc/driver/talvex"
fi

export TALVEX_ROOT=$root
export TALVEX_BIND=${TALVEX_BIND:-127.0.0.1}
echo "Desk root $TALVEX_ROOT; host ports 35937 and 3473 on $TALVEX_BIND. Ctrl-C ends the program."
exec "$tree/build/src/host/talvexmarker"
