#!/usr/bin/env bash
# Makes a fresh desk root for one of the head's programs and prints the
# folder it made, resolved, on its last line.
#   desk-root.sh ROOT PROGRAM BUILD
#   ROOT     the folder that stands for "/"; empty for build/desk-root. A
#            relative name is taken from the checkout.
#   PROGRAM  talvexmarker or talvextune
#   BUILD    the build folder that holds the fonts and korvanecommserver
# The folder is emptied only when it is a desk root this script made (it
# holds .talvex-desk-root) or is the default build/desk-root; a folder that
# does not exist, or an empty one, is made into a desk root. Refused: "/",
# the checkout, build/ itself, any other folder of the checkout outside
# build/, any other folder holding files, and a root a program still runs on.
# TALVEX_PLATFORM=arm adds a stand-in bitstream and DSP image.
# TALVEX_SETTINGS "Key=Value ..." are the settings the root's configuration
# file starts with; a key the store does not know, or a value it refuses,
# ends the script with a line naming it.
# The programs' lock var/run/talvexmarker.lock is held from the first look
# at an existing root to the end, so no program or second script starts on a
# root while it is emptied or laid out.
set -euo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd -P)
marker=.talvex-desk-root

if [ $# -ne 3 ]; then
  echo "usage: $0 ROOT talvexmarker|talvextune BUILD" >&2
  exit 2
fi
program=$2
build=$(realpath -m -- "$3")
case "$program" in
  talvexmarker|talvextune) ;;
  *) echo "usage: $0 ROOT talvexmarker|talvextune BUILD" >&2; exit 2 ;;
esac

default=$tree/build/desk-root
given=${1:-$default}
case "$given" in
  /*) ;;
  *) given=$tree/$given ;;
esac
# "..", symbolic links and a relative name are settled before any check.
root=$(realpath -m -- "$given")

refuse() {
  echo "TALVEX_ROOT $root: $1" >&2
  exit 1
}
if [ "$root" = / ]; then
  refuse "the whole machine cannot be a desk root"
elif [ "$root" = "$tree" ]; then
  refuse "this is the checkout; name a folder of its own"
elif [ "$root" = "$tree/build" ]; then
  refuse "this is the build folder; name a folder below it or outside the checkout"
elif [ "${root#"$tree"/}" != "$root" ] && [ "${root#"$tree"/build/}" = "$root" ]; then
  refuse "this folder belongs to the checkout; name a folder below build/ or outside the checkout"
fi

lock=$root/var/run/talvexmarker.lock
# The programs' own lock, taken here too and held until the script ends: a
# program or a second script starting meanwhile is refused as a program on a
# root in use would be. The file itself is never removed, so every holder
# locks the same file.
in_use() {
  local pid
  pid=$(cat "$root/var/run/talvexmarker.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ "$pid" -gt 0 ] 2>/dev/null; then
    echo "desk root $root is in use by pid $pid" >&2
  else
    echo "desk root $root is in use by another program" >&2
  fi
  exit 1
}
hold() {
  local mask
  mask=$(umask)
  umask 077
  exec {lockfd}<>"$lock"
  umask "$mask"
  flock -n "$lockfd" || in_use
}
# A root without the lock file gets it already held: it is made and locked
# under a name of its own in var/, and var/run appears with it, by one
# rename. A program started meanwhile finds no var/run and stops; it never
# makes a lock of its own that the script would not see. Where var/run is
# there already, the held file is linked in, which never replaces one a
# program has just made. Otherwise (that lock was there first, or another
# run holding the root emptied var/ meanwhile) the lock in var/run decides,
# as on a laid-out root.
hold_new() {
  local mask fresh=
  mkdir -p "$root/var"
  mask=$(umask)
  umask 077
  if fresh=$(mktemp -d "$root/var/.run.XXXXXX" 2>/dev/null) && chmod 755 "$fresh" 2>/dev/null &&
     { exec {lockfd}<>"$fresh/talvexmarker.lock"; } 2>/dev/null; then
    umask "$mask"
    flock -n "$lockfd" || in_use
    if mv -T "$fresh" "$root/var/run" 2>/dev/null; then
      return
    fi
    if ln "$fresh/talvexmarker.lock" "$lock" 2>/dev/null; then
      rm -rf "$fresh"
      return
    fi
    exec {lockfd}<&-
  fi
  umask "$mask"
  if [ -n "$fresh" ]; then
    rm -rf "$fresh"
  fi
  hold
}
# What a root holds besides the lock's own folders and file (and a lock
# folder still being made), which a root being made by another script may
# hold alone. That script may move or remove its lock folder while the walk
# passes it: a vanished entry is no file, and says nothing.
holds_files() {
  [ -n "$(find "$root" -mindepth 1 ! -path "$root/var" ! -path "$root/var/run" ! -path "$lock" \
          ! -path "$root/var/.run.*" -print -quit 2>/dev/null)" ]
}

lockfd=
if [ -e "$root" ] || [ -L "$root" ]; then
  if [ ! -d "$root" ]; then
    refuse "not a folder; remove it or name another"
  fi
  if [ -f "$lock" ]; then
    hold
  fi
  if holds_files && [ ! -e "$root/$marker" ] && [ "$root" != "$default" ]; then
    refuse "holds files but is no desk root; empty it, remove it or name another"
  fi
fi
if [ -z "$lockfd" ]; then
  hold_new
fi
# No pid of an earlier program is shown while this script holds the root.
rm -f "$root/var/run/talvexmarker.pid"
# The root is a desk root from here on, so that a run cut short anywhere
# below leaves one the next run takes.
: > "$root/$marker"

# What every run empties: the whole desk root, the head's files with it, all
# but the lock and the marker.
find "$root" -mindepth 1 -maxdepth 1 ! -name var ! -name "$marker" -exec rm -rf {} +
find "$root/var" -mindepth 1 -maxdepth 1 ! -name run -exec rm -rf {} +
find "$root/var/run" -mindepth 1 -maxdepth 1 ! -name talvexmarker.lock -exec rm -rf {} +
mkdir -p "$root"/{home,etc,tmp,var/run,var/log,filestore,network,mnt,dev,sim,proc/driver}
: > "$root/$marker"
for fifo in com_in com_out com_out_urg; do
  mkfifo -m 0600 "$root/home/$fifo"
done
printf '00000000\n' > "$root/sim/inputs"
# The link state the driver reports, and the font folders of the share and
# the filestore, empty: what a head has before anything is added.
printf 'ethernet\n' > "$root/proc/driver/talvex"
mkdir -p "$root/network/Talvex Fonts" "$root/filestore/Talvex Fonts"
# The stroke fonts a head ships, with their acknowledgement.
mkdir -p "$root/home/fonts"
cp "$build/fonts/Simplex.kvf" "$build/fonts/Simple.kvf" "$build/fonts/HersheyFonts.txt" "$root/home/fonts/"
: > "$root/sim/filestore.mounted"
# The bridge, where the marking program launches it for a PLC or a terminal.
if [ "$program" = talvexmarker ]; then
  cp "$build/commbridge/korvanecommserver" "$root/home/korvanecommserver"
fi
if [ "${TALVEX_PLATFORM:-}" = "arm" ]; then
  # A stand-in bitstream and DSP image: the stand-ins take any bytes.
  head -c 2048 /dev/zero | tr '\0' '\125' > "$root/home/talvex_top.bin"
  head -c 4096 /dev/zero | tr '\0' '\252' > "$root/home/Talvex.ldr"
fi
if [ "$program" = talvextune ]; then
  head -c 4096 /dev/zero | tr '\0' '\252' > "$root/home/TalvexTune.ldr"
  for script in home/startup etc/init.d/rcS etc/netstart; do
    mkdir -p "$(dirname "$root/$script")"
    printf '#!/bin/sh\n# Version: 3.90\n' > "$root/$script"
  done
fi
# The boot environment both programs read: the boot pairs, scaling, serial
# number, MAC and the 28 tuning values the head ships with, at the block's
# flash offset.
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
# The settings the root starts with, written by the configuration store
# itself (it reads TALVEX_SETTINGS; the values never pass a command line).
if [ -n "${TALVEX_SETTINGS:-}" ]; then
  TALVEX_ROOT=$root "$build/platform/talvexdesksettings" || exit 1
fi
echo "$root"
