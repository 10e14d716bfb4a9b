#!/usr/bin/env python3
"""Composing and parsing a message with a large attachment: postgauge against
Python's email package, on the same machine in one run.

  bench/qmMessageBench.py [--postgauge PATH] [--size-mib N] [--runs N]

Each step runs as its own process; its wall time and peak resident memory
(from wait4) are measured. Both composers build text + attachment and write
the source with CRLF line ends; both parsers read the message postgauge
composed, decode every part and take its SHA-256. Prints the best of the runs,
the speed ratios (goal: at least 10) and postgauge's peak memory as a multiple
of the attachment size (goal: below 3).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

PY_COMPOSE = r'''
import sys, email.policy
from email.message import EmailMessage
data = open(sys.argv[1], 'rb').read()
msg = EmailMessage()
msg['From'] = 'a@example.com'
msg['To'] = 'b@example.com'
msg['Subject'] = 'benchmark'
msg.set_content('hello')
msg.add_attachment(data, 'application', 'octet-stream', filename='big.bin')
open(sys.argv[2], 'wb').write(msg.as_bytes(policy=email.policy.SMTP))
'''

PY_PARSE = r'''
import sys, email, email.policy, hashlib
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
for part in msg.walk():
    if not part.is_multipart():
        data = part.get_payload(decode=True) or b''
        print(part.get_content_type(), len(data), hashlib.sha256(data).hexdigest())
'''


def measure(command):
    """Wall seconds and peak resident bytes of one process."""
    start = time.perf_counter()
    with open(os.devnull, 'wb') as devnull:
        process = subprocess.Popen(command, stdout=devnull)
        _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit('failed: ' + ' '.join(command))
    return elapsed, usage.ru_maxrss * 1024


def best(command, runs):
    results = [measure(command) for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results)


def default_postgauge():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for build in ('build/release', 'build/message-rel', 'build/lead', 'build/dev'):
        path = os.path.join(root, build, 'postgauge')
        if os.path.exists(path):
            return path
    return shutil.which('postgauge') or 'postgauge'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--postgauge', default=default_postgauge())
    parser.add_argument('--size-mib', type=int, default=64)
    parser.add_argument('--runs', type=int, default=3)
    args = parser.parse_args()

    size = args.size_mib << 20
    with tempfile.TemporaryDirectory(prefix='qm-message-bench-') as work:
        attachment = os.path.join(work, 'big.bin')
        with open(attachment, 'wb') as f:
            f.write(os.urandom(size))
        ours_eml = os.path.join(work, 'ours.eml')
        python_eml = os.path.join(work, 'python.eml')
        saved = os.path.join(work, 'saved')
        os.mkdir(saved)

        ours_compose = best([args.postgauge, 'compose', '--from', 'a@example.com', '--to',
                             'b@example.com', '--subject', 'benchmark', '--text', 'hello',
                             '--attach', attachment, '--output', ours_eml], args.runs)
        python_compose = best([sys.executable, '-c', PY_COMPOSE, attachment, python_eml],
                              args.runs)
        ours_parse = best([args.postgauge, 'parse', '--json', ours_eml], args.runs)
        python_parse = best([sys.executable, '-c', PY_PARSE, ours_eml], args.runs)
        # Parsing with the attachment written to a file, once.
        ours_save = measure([args.postgauge, 'parse', '--save-attachments', saved, ours_eml])
        with open(attachment, 'rb') as a, open(os.path.join(saved, 'big.bin'), 'rb') as b:
            if a.read() != b.read():
                sys.exit('the saved attachment differs from the original')

    mib = 1 << 20
    print('attachment: %d MiB (postgauge: %s)' % (args.size_mib, args.postgauge))
    print('%-28s %9s %12s' % ('step', 'seconds', 'peak MiB'))
    for name, (seconds, peak) in (('postgauge compose', ours_compose),
                                  ('python email compose', python_compose),
                                  ('postgauge parse', ours_parse),
                                  ('python email parse', python_parse),
                                  ('postgauge parse + save', ours_save)):
        print('%-28s %9.3f %12.1f' % (name, seconds, peak / mib))
    compose_ratio = python_compose[0] / ours_compose[0]
    parse_ratio = python_parse[0] / ours_parse[0]
    print('speed ratio compose: %.1f x (goal >= 10)' % compose_ratio)
    print('speed ratio parse:   %.1f x (goal >= 10)' % parse_ratio)
    print('postgauge peak memory / attachment: compose %.2f, parse %.2f, parse + save %.2f '
          '(goal < 3)' % (ours_compose[1] / size, ours_parse[1] / size, ours_save[1] / size))


if __name__ == '__main__':
    main()
