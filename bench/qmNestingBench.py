#!/usr/bin/env python3
"""Parsing deeply nested multiparts: time and peak memory against the depth.

  bench/qmNestingBench.py [--postgauge PATH] [--depths 1000,10000,100000]

Each message nests the given number of multiparts, one in the other, around a
text part; postgauge parses it as its own process. Prints wall time and peak
resident memory per depth and per megabyte of input; both should stay about
flat per megabyte (linear in the input).
"""
import argparse
import os
import subprocess
import tempfile
import time


def nested(depth):
    lines = ['MIME-Version: 1.0', 'Content-Type: multipart/mixed; boundary=b0', '']
    for i in range(1, depth):
        lines += ['--b%d' % (i - 1), 'Content-Type: multipart/mixed; boundary=b%d' % i, '']
    lines += ['--b%d' % (depth - 1), 'Content-Type: text/plain', '', 'deep']
    lines += ['--b%d--' % i for i in range(depth - 1, -1, -1)]
    return ('\r\n'.join(lines) + '\r\n').encode()


def measure(command):
    start = time.perf_counter()
    with open(os.devnull, 'wb') as devnull:
        process = subprocess.Popen(command, stdout=devnull)
        _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise SystemExit('failed: %s' % ' '.join(command))
    return time.perf_counter() - start, usage.ru_maxrss * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--postgauge', default='build/bench/postgauge')
    parser.add_argument('--depths', default='1000,10000,100000')
    args = parser.parse_args()
    print('%8s %10s %9s %10s %10s %10s' % ('depth', 'bytes', 'seconds', 'peak MiB', 's/MB',
                                           'MiB/MB'))
    with tempfile.TemporaryDirectory() as directory:
        for depth in (int(d) for d in args.depths.split(',')):
            path = os.path.join(directory, 'nested.eml')
            data = nested(depth)
            with open(path, 'wb') as f:
                f.write(data)
            seconds, peak = measure([args.postgauge, 'parse', path])
            mb = len(data) / 1e6
            print('%8d %10d %9.3f %10.1f %10.3f %10.1f' % (depth, len(data), seconds,
                                                          peak / 2**20, seconds / mb,
                                                          peak / 2**20 / mb))


if __name__ == '__main__':
    main()
