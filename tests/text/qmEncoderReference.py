#!/usr/bin/env python3
"""Python's own transfer encoders, for comparison with TqmEncoder.

usage: qmEncoderReference.py MODE INPUT OUTPUT [MODE INPUT OUTPUT ...]
Reads each INPUT and writes what Python's base64 / binascii make of it in MODE
to OUTPUT (several jobs per run: starting Python is the slow part).
"""
import base64
import binascii
import sys


def uu_encode(data):
    # binascii encodes one line of up to 45 bytes at a time.
    return b"".join(binascii.b2a_uu(data[i:i + 45], backtick=True)
                    for i in range(0, len(data), 45))


def uu_decode(data):
    return b"".join(binascii.a2b_uu(line) for line in data.splitlines() if line)


MODES = {
    "base64-inline": base64.b64encode,
    "base64-lines": base64.encodebytes,
    "base64-decode": base64.b64decode,
    "qp-text": lambda data: binascii.b2a_qp(data, istext=True),
    "qp-binary": lambda data: binascii.b2a_qp(data, istext=False),
    "qp-decode": binascii.a2b_qp,
    "uu-encode": uu_encode,
    "uu-decode": uu_decode,
}


def main():
    args = sys.argv[1:]
    for i in range(0, len(args), 3):
        mode, source, target = args[i:i + 3]
        with open(source, "rb") as f:
            data = f.read()
        with open(target, "wb") as f:
            f.write(MODES[mode](data))


if __name__ == "__main__":
    main()
