#!/usr/bin/env python3
"""Python's email package as the reference for the mail message tests.

  facts FILE...      prints the facts Python reads from each message, each
                     block of facts ended by a line "="
  write DIR          writes messages composed by Python into DIR as NAME.eml,
                     with the facts a reader must find in NAME.facts
  payloads FILE...   prints, for each message under each policy, a line
                     POLICY FILENAME SHA256-OF-DECODED-BYTES per leaf part,
                     each block ended by a line "="

Facts, one per line (tab separated):
  subject TEXT | from NAME|ADDRESS | to NAME|ADDRESS;... | structure TYPES
  text CONTENT-TYPE SHA256-OF-TEXT      (text joined with LF, trailing LFs cut)
  file CONTENT-TYPE FILENAME SHA256     (the decoded bytes; * for any)
"""
import binascii
import email
import email.policy
import hashlib
import os
import sys
from email.message import EmailMessage


def sha(data):
    return hashlib.sha256(data).hexdigest()


def text_sha(text):
    return sha(text.replace('\r\n', '\n').replace('\r', '\n').rstrip('\n').encode('utf-8'))


def addresses(header):
    if header is None:
        return ''
    return ';'.join(a.display_name + '|' + a.addr_spec for a in header.addresses)


def structure(part):
    if part.get_content_maintype() != 'multipart':
        return part.get_content_type()
    return part.get_content_type() + '(' + ','.join(structure(p) for p in part.iter_parts()) + ')'


def leaves(part, out):
    if part.get_content_maintype() == 'multipart':
        for child in part.iter_parts():
            leaves(child, out)
        return
    ctype = part.get_content_type()
    attached = (part.get_content_disposition() or '') == 'attachment'
    if part.get_content_maintype() == 'text' and not attached:
        out.append('text\t%s\t%s' % (ctype, text_sha(part.get_content())))
    elif ctype == 'message/rfc822':
        out.append('file\t%s\t%s\t*' % (ctype, part.get_filename() or ''))
    else:
        out.append('file\t%s\t%s\t%s' % (ctype, part.get_filename() or '',
                                         sha(part.get_payload(decode=True) or b'')))


def facts(msg):
    out = ['subject\t' + str(msg['subject'] or ''),
           'from\t' + addresses(msg['from']),
           'to\t' + addresses(msg['to']),
           'structure\t' + structure(msg)]
    leaves(msg, out)
    return out


def read_facts(path):
    # From bytes: reading a binary file goes through universal newlines.
    with open(path, 'rb') as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    return facts(msg)


def payloads(path):
    with open(path, 'rb') as f:
        data = f.read()
    out = []
    for name, policy in (('compat32', email.policy.compat32), ('default', email.policy.default)):
        msg = email.message_from_bytes(data, policy=policy)
        for part in msg.walk():
            if not part.is_multipart():
                out.append('%s\t%s\t%s' % (name, part.get_filename() or '',
                                           sha(part.get_payload(decode=True) or b'')))
    return out


def save(directory, name, data, expected=None):
    with open(os.path.join(directory, name + '.eml'), 'wb') as f:
        f.write(data)
    if expected is None:
        msg = email.message_from_bytes(data, policy=email.policy.default)
        expected = facts(msg)
    with open(os.path.join(directory, name + '.facts'), 'w', encoding='utf-8') as f:
        f.write('\n'.join(expected) + '\n')


def base_message(subject):
    msg = EmailMessage()
    msg['Subject'] = subject
    msg['From'] = 'J\u00fcrgen M\u00fcller <jm@example.com>'
    msg['To'] = 'Ann <ann@example.com>, bob@example.com'
    return msg


def write_messages(directory):
    smtp = email.policy.SMTP
    binary = bytes(range(256)) * 40

    # Nested multiparts: mixed(related(alternative(plain, html), image), pdf, text file).
    msg = base_message('Nested \u00e9t\u00e9 report with a subject long enough to be folded '
                       'by the generator')
    msg.set_content('Plain text \u00e4\u00f6\u00fc\nsecond line\n', cte='quoted-printable')
    msg.add_alternative('<p>HTML <img src="cid:logo@x"></p>\n', subtype='html')
    html = msg.get_payload()[1]
    html.add_related(b'\x89PNG\r\n\x1a\nfake', 'image', 'png', cid='<logo@x>')
    msg.add_attachment(binary, 'application', 'pdf', filename='r\u00e9sum\u00e9 \u65e5\u672c.pdf')
    msg.add_attachment('text attachment\nline 2\n', filename='notes.txt')
    save(directory, 'nested', msg.as_bytes(policy=smtp))

    # Quoted-printable and base64 text parts with long lines.
    msg = base_message('Encodings')
    msg.make_mixed()
    long_line = 'x' * 200 + ' \u00e9\u00e8 ' + 'y' * 100 + '\n'
    part = EmailMessage()
    part.set_content(long_line * 3, cte='quoted-printable')
    msg.attach(part)
    part = EmailMessage()
    part.set_content('base64 text \u2713\nline\n', cte='base64')
    msg.attach(part)
    part = EmailMessage()
    part.set_content(binary[:1000], 'application', 'octet-stream', filename='raw.bin')
    msg.attach(part)
    save(directory, 'encodings', msg.as_bytes(policy=smtp))

    # An attached message.
    inner = base_message('Inner: what?')
    inner.set_content('inner body\n')
    msg = base_message('Forward')
    msg.set_content('see the attached message\n')
    msg.add_attachment(inner)
    data = msg.as_bytes(policy=smtp)
    expected = facts(email.message_from_bytes(data, policy=email.policy.default))
    # The reader names an unnamed message part after its subject.
    expected = [line.replace('file\tmessage/rfc822\t\t', 'file\tmessage/rfc822\tInner_ what_.eml\t')
                for line in expected]
    save(directory, 'rfc822', data, expected)

    # A plain old message with a uuencoded block between text.
    payload = bytes(range(200))
    lines = [binascii.b2a_uu(payload[i:i + 45]).rstrip(b'\n') for i in range(0, len(payload), 45)]
    text_before = 'Here is the file:'
    text_after = 'Regards'
    data = (b'From: Old Timer <old@example.com>\r\nTo: new@example.com\r\nSubject: uu\r\n\r\n' +
            text_before.encode() + b'\r\nbegin 644 table.bin\r\n' + b'\r\n'.join(lines) +
            b'\r\n`\r\nend\r\n' + text_after.encode() + b'\r\n')
    expected = ['subject\tuu', 'from\tOld Timer|old@example.com', 'to\t|new@example.com',
                'structure\ttext/plain',
                'text\ttext/plain\t' + text_sha(text_before + '\n' + text_after),
                'file\tapplication/octet-stream\ttable.bin\t' + sha(payload)]
    save(directory, 'uuencoded', data, expected)

    # File names as RFC 2047 words (ISO-8859-1) and as RFC 2231 continuations.
    data = ('From: a@example.com\r\nTo: b@example.com\r\nSubject: names\r\nMIME-Version: 1.0\r\n'
            'Content-Type: multipart/mixed; boundary="zz"\r\n\r\n--zz\r\n'
            'Content-Type: text/plain; charset=us-ascii\r\n\r\nhi\r\n--zz\r\n'
            'Content-Type: application/octet-stream\r\n'
            'Content-Disposition: attachment; filename="=?iso-8859-1?Q?caf=E9.txt?="\r\n'
            'Content-Transfer-Encoding: base64\r\n\r\nYWJj\r\n--zz\r\n'
            'Content-Type: application/octet-stream\r\n'
            'Content-Disposition: attachment;\r\n'
            " filename*0*=utf-8''%E6%97%A5%E6%9C%AC%20a%20very%20long%20name;\r\n"
            ' filename*1*=%20continued.txt\r\n'
            'Content-Transfer-Encoding: base64\r\n\r\nZGVm\r\n--zz--\r\n').encode('ascii')
    save(directory, 'names', data)


def main():
    sys.stdout.reconfigure(encoding='utf-8', newline='\n')
    if sys.argv[1] == 'facts':
        for path in sys.argv[2:]:
            print('\n'.join(read_facts(path) + ['=']))
    elif sys.argv[1] == 'payloads':
        for path in sys.argv[2:]:
            print('\n'.join(payloads(path) + ['=']))
    elif sys.argv[1] == 'write':
        write_messages(sys.argv[2])


if __name__ == '__main__':
    main()
