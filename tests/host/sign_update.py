#!/usr/bin/env python3
"""Signs a firmware package as the maker's release tool would: a fresh
Ed25519 key, the package followed by its 64-byte signature and "TVXSIG01".

usage: sign_update.py PACKAGE SIGNED_OUT PUBLIC_KEY_PEM_OUT
"""
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def main(package, signed_out, key_out):
    key = Ed25519PrivateKey.generate()
    data = open(package, "rb").read()
    with open(signed_out, "wb") as f:
        f.write(data + key.sign(data) + b"TVXSIG01")
    with open(key_out, "wb") as f:
        f.write(key.public_key().public_bytes(serialization.Encoding.PEM,
                                              serialization.PublicFormat.SubjectPublicKeyInfo))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
