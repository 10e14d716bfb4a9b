"""dkimpy's canonicalization and signing, for comparison with ours.

canon: reads a JSON list of cases {"message", "canonicalization", "headers"}
(message as hex, headers as a list of names) on standard input and writes a JSON
list of {"headers", "body"} (canonical texts as hex) to standard output.

sign-length KEY_DER SELECTOR DOMAIN: signs the message on standard input with
l= (relaxed/relaxed, the PKCS #1 DER private key in KEY_DER) and writes the
DKIM-Signature field.

verify SPKI_DER: verifies the message on standard input with the public key in
SPKI_DER as the only key there is; prints "verified" or "failed: REASON".
"""
import base64
import json
import sys

import dkim
from dkim import canonicalization


def canonicalize(case):
    message = bytes.fromhex(case["message"])
    canon = {"simple": canonicalization.Simple,
             "relaxed": canonicalization.Relaxed}[case["canonicalization"]]
    headers, body = dkim.rfc822_parse(message)
    wanted = [name.lower().encode() for name in case["headers"]]
    selected = dkim.select_headers(headers, wanted)
    text = b"".join(name + b":" + value
                    for name, value in canon.canonicalize_headers(selected))
    return {"headers": text.hex(), "body": canon.canonicalize_body(body).hex()}


def pem_from_der(der):
    lines = base64.encodebytes(der).decode().replace("\n", "")
    body = "\n".join(lines[i:i + 64] for i in range(0, len(lines), 64))
    return ("-----BEGIN RSA PRIVATE KEY-----\n" + body +
            "\n-----END RSA PRIVATE KEY-----\n").encode()


def main():
    if sys.argv[1] == "canon":
        cases = json.load(sys.stdin)
        json.dump([canonicalize(case) for case in cases], sys.stdout)
    elif sys.argv[1] == "sign-length":
        with open(sys.argv[2], "rb") as f:
            key = pem_from_der(f.read())
        message = sys.stdin.buffer.read()
        field = dkim.sign(message, sys.argv[3].encode(), sys.argv[4].encode(), key,
                          canonicalize=(b"relaxed", b"relaxed"), length=True,
                          include_headers=[b"from", b"subject"])
        sys.stdout.buffer.write(field)
    elif sys.argv[1] == "verify":
        with open(sys.argv[2], "rb") as f:
            record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(f.read())
        message = sys.stdin.buffer.read()
        try:
            ok = dkim.verify(message, dnsfunc=lambda name, timeout=5: record)
            print("verified" if ok else "failed: signature")
        except dkim.DKIMException as e:
            print("failed: %s" % e)


main()
