#!/usr/bin/env bash
# Builds the tree and runs talvexmarker as a desk head in the foreground, on a
# fresh desk root. Ctrl-C ends it. "run.sh talvextune" runs the tuning program
# instead, on its Ethernet link, with a boot environment in the stand-in flash.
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
program=${1:-talvexmarker}
case "$program" in
  talvexmarker) binary=build/src/host/talvexmarker; args=() ;;
  talvextune) binary=build/tune/talvextune; args=(ethernet) ;;
  *) echo "usage: $0 [talvexmarker|talvextune]" >&2; exit 1 ;;
esac
cmake --build build -j"$jobs" --target "$program" talvexstrokefonts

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
# The stroke fonts a head ships, with their acknowledgement.
mkdir -p "$root/home/fonts"
cp build/fonts/Simplex.kvf build/fonts/Simple.kvf build/fonts/HersheyFonts.txt "$root/home/fonts/"
: > "$root/sim/filestore.mounted"
if [ "${TALVEX_PLATFORM:-}" = "arm" ]; then
  # A stand-in bitstream and DSP image: the stand-ins take any bytes.
  head -c 2048 /dev/zero | tr '\0' '\125' > "$root/home/talvex_top.bin"
  head -c 4096 /dev/zero | tr '\0' '\252' > "$root/home/Talvex.ldr"
  printf 'ethernet\n' > "$root/proc/driver/talvex"
fi
if [ "$program" = talvextune ]; then
  head -c 4096 /dev/zero | tr '\0' '\252' > "$root/home/TalvexTune.ldr"
  for script in home/startup etc/init.d/rcS etc/netstart; do
    mkdir -p "$(dirname "$root/$script")"
    printf '#!/bin/sh\n# Version: 3.90\n' > "$root/$script"
  done
  # The boot environment: the boot pairs, scaling, serial number, MAC and
  # the 28 tuning values the head ships with, at the block's flash offset.
  tuning=(-0.92641 1.90130 1.00000 -1.97538 1.01961 -0.92641 1.84857 1.00000 -1.92059 0.98021
          -0.92641 1.91337 1.00000 -1.98792 1.07893 -0.92641 1.86452 1.00000 -1.93717 0.98488
          0.00000 0.15000 0.20000 0.10000 0.00000 0.15000 0.20000 0.10000)
  {
    printf 'bootdelay=3\nbootcmd=bootm 0x40000\nbootargs=console=ttyS0 root=/dev/mtdblock2\n'
    printf 'scalingX=127\nscalingY=127\nserialnum=SN00000000\nethaddr=00:00:00:00:00:00\n'
    for n in "${!tuning[@]}"; do printf '%dzz=%s\n' "$n" "${tuning[$n]}"; done
  } > "$root/sim/env.txt"
  mkenvimage -s 8192 -o "$root/sim/env.bin" "$root/sim/env.txt"
  { head -c 131072 /dev/zero | tr '\0' '\377'; cat "$root/sim/env.bin"
    head -c $((262144 - 131072 - 8192)) /dev/zero | tr '\0' '\377'; } > "$root/sim/mtd0"
fi

export TALVEX_ROOT=$root
export TALVEX_BIND=${TALVEX_BIND:-127.0.0.1}
echo "Desk root $TALVEX_ROOT; host ports 35937 and 3473 on $TALVEX_BIND. Ctrl-C ends the program."
exec "$tree/$binary" "${args[@]}"
