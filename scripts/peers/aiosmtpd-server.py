"""A scriptable SMTP server on aiosmtpd for the client tests.

Started by the aiosmtpd script; every message it accepts is stored in the
spool directory as N.eml (the bytes received) and N.json (the envelope).
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import json
import os
import secrets
import signal
import ssl

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

TLS_FIRST = "530 5.7.0 Must issue a STARTTLS command first"


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls-port", type=int, default=0, help="implicit TLS")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--spool", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--refuse", action="append", default=[],
                        help="recipient refused with 550 (repeatable)")
    parser.add_argument("--defer", action="append", default=[],
                        help="recipient refused for now with 450 (repeatable)")
    parser.add_argument("--require-tls", action="store_true",
                        help="answer EHLO and HELO with 530 before STARTTLS")
    parser.add_argument("--refuse-data", action="store_true",
                        help="answer the end of the data with 554")
    return parser.parse_args()


class Handler:
    def __init__(self, options):
        self.options = options
        self.refused = {address.lower() for address in options.refuse}
        self.deferred = {address.lower() for address in options.defer}
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.refused:
            return "550 5.1.1 Mailbox refused"
        if address.lower() in self.deferred:
            return "450 4.2.1 Mailbox busy, try again later"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.options.refuse_data:
            return "554 5.6.0 Message refused"
        self.count += 1
        base = os.path.join(self.options.spool, str(self.count))
        # The envelope file is written last and renamed into place: a reader
        # that sees N.json finds the whole message in N.eml.
        with open(base + ".eml", "wb") as out:
            out.write(envelope.original_content or b"")
        login = session.auth_data if session.authenticated else None
        envelope_data = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": login.decode() if isinstance(login, bytes) else login,
            "tls": server.secure(),
        }
        with open(base + ".json.tmp", "w") as out:
            json.dump(envelope_data, out)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 2.0.0 OK: queued as %d" % self.count


class Authenticator:
    def __init__(self, user, password):
        self.user, self.password = user.encode(), password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            ok = (hmac.compare_digest(auth_data.login, self.user)
                  and hmac.compare_digest(auth_data.password, self.password))
        else:
            ok = auth_data is True
        return AuthResult(success=ok, handled=False, auth_data=self.user if ok else None)


class Server(SMTP):
    def __init__(self, handler, options, **kwargs):
        super().__init__(handler, **kwargs)
        self.options = options

    def secure(self):
        return self._tls_protocol is not None \
            or self.transport.get_extra_info("sslcontext") is not None

    def _needs_tls(self):
        return self.options.require_tls and not self.secure()

    async def smtp_EHLO(self, hostname):
        if self._needs_tls():
            await self.push(TLS_FIRST)
            return
        await super().smtp_EHLO(hostname)

    async def smtp_HELO(self, hostname):
        if self._needs_tls():
            await self.push(TLS_FIRST)
            return
        await super().smtp_HELO(hostname)

    # CRAM-MD5: the authenticator gets True when the digest matches.
    async def auth_CRAM__MD5(self, _, args):
        challenge = ("<%s@peers.test>" % secrets.token_hex(8)).encode()
        response = await self.challenge_auth(base64.b64encode(challenge),
                                             encode_to_b64=False)
        if response is MISSING:  # aborted with "*", already answered
            return AuthResult(success=False, handled=True)
        if b" " not in response:
            return AuthResult(success=False, handled=False)
        user, digest = response.rsplit(b" ", 1)
        expected = hmac.new(self.options.password.encode(), challenge,
                            hashlib.md5).hexdigest().encode()
        ok = (hmac.compare_digest(user, self.options.user.encode())
              and hmac.compare_digest(digest, expected))
        return AuthResult(success=ok, handled=False, auth_data=user if ok else None)


def main():
    options = parse_args()
    tls = None
    if options.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(options.cert, options.key)
    handler = Handler(options)
    authenticator = Authenticator(options.user, options.password)

    def factory(implicit_tls=False):
        # With implicit TLS the session starts secured: no STARTTLS to offer
        # or to insist on.
        demand_tls = options.require_tls and not implicit_tls
        return Server(handler, options, hostname="smtp.peers.test",
                      tls_context=None if implicit_tls else tls,
                      authenticator=authenticator,
                      auth_require_tls=demand_tls, require_starttls=demand_tls)

    loop = asyncio.new_event_loop()
    loop.run_until_complete(loop.create_server(factory, "127.0.0.1", options.port))
    if options.tls_port and tls:
        loop.run_until_complete(loop.create_server(
            lambda: factory(implicit_tls=True), "127.0.0.1", options.tls_port, ssl=tls))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_forever()


if __name__ == "__main__":
    main()
