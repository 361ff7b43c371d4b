#!/usr/bin/env python3
"""Computes a file-store listing from the entry format alone, as a check.

Usage: filestore_listing.py HOST_ROOT SYSTEM_DIR > listing.bin

HOST_ROOT is the folder that stands for "/"; SYSTEM_DIR is the directory to
list as the head names it ("/filestore"). Each entry: magic 'S' '4', subtype 6,
0, type (u16: 4 directory, 8 file, 10 link), 4 zero bytes, path length with
its NUL (u16), size (i32), link size (i32), the path with a leading
"/filestore" removed. The end entry: type 8, no path, size and link size -1.
"""
import os
import struct
import sys

SKIPPED = {"libfloat.so.1"}
PREFIX = "/filestore"


def file_size(host_path):
    """The length of the file the path opens (a link's target); -1 if it cannot be opened."""
    try:
        fd = os.open(host_path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return -1
    try:
        return min(os.fstat(fd).st_size, 2**31 - 1)
    finally:
        os.close(fd)


def entry(kind, sys_path, size):
    link_size = 0
    if kind == 10:
        link_size, size = size, 0
    if size < 0:
        link_size = size
    if sys_path is None:
        data = b""
    else:
        sent = sys_path[len(PREFIX):] if sys_path.startswith(PREFIX) else sys_path
        data = os.fsencode(sent) + b"\0"
    return struct.pack("<2sBBHIHii", b"S4", 6, 0, kind, 0, len(data), size, link_size) + data


def walk(host_root, sys_dir, out):
    try:
        entries = os.scandir(host_root + sys_dir)
    except OSError:
        return
    with entries:
        for e in entries:
            sys_path = sys_dir + "/" + e.name
            if e.is_symlink():
                out.append(entry(10, sys_path, file_size(e.path)))
            elif e.is_dir(follow_symlinks=False):
                if e.name in SKIPPED:
                    continue
                out.append(entry(4, sys_path, 0))
                walk(host_root, sys_path, out)
            elif e.is_file(follow_symlinks=False):
                out.append(entry(8, sys_path, file_size(e.path)))


def main():
    host_root, sys_dir = sys.argv[1], sys.argv[2].rstrip("/")
    out = []
    walk(host_root, sys_dir, out)
    out.append(entry(8, None, -1))
    sys.stdout.buffer.write(b"".join(out))


if __name__ == "__main__":
    main()
