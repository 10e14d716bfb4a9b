#pragma once
// Key files for postgauge dkim: each form is recognised by its PEM label or
// the shape of its DER and handed straight to the decoder of its type and
// structure, so no run pays for OpenSSL's search over every key decoder.

#include <string>

#include "postgauge/dkim/qmDkim.h"

// Puts the RSA or Ed25519 private key of fileName (PEM: PKCS #1 or PKCS #8;
// DER; or an Ed25519 seed in base64) into the component with its algorithm:
// ed25519-sha256 for an Ed25519 key, rsaAlgorithm for an RSA one. Raises
// qm::EqmError for a file that holds no such key (encrypted keys included).
void UseSigningKey(qm::TqmDkim& dkim, const std::string& fileName, const std::string& rsaAlgorithm);

// The key as a key record's p= holds it: the SubjectPublicKeyInfo DER of an
// RSA key, the raw 32 bytes of an Ed25519 one; from a public key file (PEM or
// DER, SubjectPublicKeyInfo or PKCS #1) or the public half of a private key
// file. Raises qm::EqmError as UseSigningKey does.
qm::TqmByteArray ReadPublicKey(const std::string& fileName);

// The file's bytes, or standard input's for an empty name or "-".
std::string ReadAll(const std::string& fileName);
