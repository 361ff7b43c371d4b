#!/usr/bin/env python3
"""Decides IP security from the configured ranges alone, as a check.

Usage: client_ranges.py CASES_FILE

Each line of CASES_FILE: a peer address, then up to ten ranges as
FIRST-LAST, all dotted. A range with either end 0.0.0.0 allows nobody; the
others allow every address from FIRST to LAST inclusive. Prints 1 or 0 per
line: whether some range allows the peer.
"""
import ipaddress
import sys

NOBODY = ipaddress.IPv4Address("0.0.0.0")


def allowed(peer, ranges):
    for text in ranges:
        first, last = (ipaddress.IPv4Address(t) for t in text.split("-"))
        if NOBODY in (first, last):
            continue
        if first <= peer <= last:
            return True
    return False


def main():
    with open(sys.argv[1]) as cases:
        for line in cases:
            fields = line.split()
            if fields:
                print(1 if allowed(ipaddress.IPv4Address(fields[0]), fields[1:]) else 0)


main()
