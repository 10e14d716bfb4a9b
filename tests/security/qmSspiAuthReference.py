"""Authenticate messages computed by python3-ntlm-auth for the NTLM tests.

compute NEG CHAL USER PASSWORD DOMAIN WORKSTATION CLIENT_CHALLENGE TIMESTAMP SESSION_KEY
    prints the authenticate message (hex) for those inputs.
verify NEG CHAL USER PASSWORD DOMAIN AUTH
    takes client challenge, time stamp, workstation and session key from AUTH
    (our message) and prints what ntlm-auth computes from them.
All byte values are hex.
"""
import os
import struct
import sys

from ntlm_auth import compute_response, messages
from ntlm_auth.compute_hash import _ntowfv2
from ntlm_auth.rc4 import ARC4
import hashlib
import hmac


class Negotiate:
    def __init__(self, data):
        self.data = data

    def get_data(self):
        return self.data


def authenticate(neg, chal, user, password, domain, workstation, client_challenge,
                 timestamp, session_key):
    randoms = [client_challenge, session_key]
    os.urandom = lambda n: randoms.pop(0)
    compute_response.get_windows_timestamp = lambda: struct.pack('<q', timestamp)
    challenge = messages.ChallengeMessage(chal)
    auth = messages.AuthenticateMessage(user, password, domain, workstation or None,
                                        challenge, 3)
    auth.add_mic(Negotiate(neg), challenge)
    return auth.get_data()


def field(message, at):
    length, _, offset = struct.unpack('<HHI', message[at:at + 8])
    return message[offset:offset + length]


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    neg, chal = bytes.fromhex(args[0]), bytes.fromhex(args[1])
    user, password, domain = args[2], args[3], args[4]
    if mode == 'compute':
        result = authenticate(neg, chal, user, password, domain, args[5],
                              bytes.fromhex(args[6]), int(args[7]), bytes.fromhex(args[8]))
    else:
        ours = bytes.fromhex(args[5])
        nt = field(ours, 20)
        workstation = field(ours, 44).decode('utf-16-le')
        timestamp = struct.unpack('<q', nt[24:32])[0]
        client_challenge = nt[32:40]
        key_exchange_key = hmac.new(_ntowfv2(user, password, domain), nt[:16],
                                    hashlib.md5).digest()
        session_key = ARC4(key_exchange_key).update(field(ours, 52))
        result = authenticate(neg, chal, user, password, domain, workstation,
                              client_challenge, timestamp, session_key)
    print(result.hex())


main()
