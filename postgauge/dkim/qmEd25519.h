#pragma once
// Ed25519 keys and Ed25519-SHA256 signatures for DKIM: the key travels as its
// raw 32 bytes (the private key as its seed), and the signature is made over
// the SHA-256 digest of the signed data, not over the data itself.

#include <memory>
#include <string>

#include "postgauge/dkim/qmRsaKey.h"
#include "postgauge/dkim/qmRsaSignature.h"
#include "postgauge/security/qmConfig.h"
#include "postgauge/security/qmCryptHash.h"

namespace qm {

// Raises EqmCryptError: CRYPT_ERR_KEY_REQUIRED when there is no key (or no
// private key where one is needed), OpenSSL's code and text when a call fails.
class TqmEd25519Key : public TqmConfigObject {
public:
    // Drops the key.
    void Init();
    // Makes a new key pair.
    void GenerateKey();
    // The 32-byte seed.
    TqmByteArray GetPrivateKey() const;
    // The 32-byte public key, as a key record's p= holds it.
    TqmByteArray GetPublicKey() const;
    // The private key from its 32-byte seed.
    void SetPrivateKey(const TqmByteArray& bytes);
    // The private key from PKCS #8 PrivateKeyInfo (DER, unencrypted), as openssl writes it.
    void SetPrivateKeyInfo(const TqmByteArray& bytes);
    // The public key from its 32 bytes.
    void SetPublicKey(const TqmByteArray& bytes);

    // A key is set.
    bool HasKey() const { return bool(FKey); }
    // A key with its private part is set.
    bool HasPrivateKey() const { return FKey && FHasPrivateKey; }
    // The key itself, shared with the signature objects; nullptr when there is none.
    EVP_PKEY* Handle() const { return FKey.get(); }

private:
    EVP_PKEY& RequireKey() const;
    void TakeKey(EVP_PKEY* key, bool hasPrivateKey, const char* functionName);

    TqmPKeyHandle FKey;
    bool FHasPrivateKey = false;
};

// ed25519-sha256 signatures (RFC 8463): Ed25519 over the SHA-256 digest of the data. Raises
// EqmCryptError as the key does.
class TqmSignatureEd25519Sha256 : public TqmSignature {
public:
    void Init() override;
    void Update(const TqmByteArray& bytes, int index, int count) override;
    using TqmSignature::Update;
    void Verify(const TqmByteArray& signature) override;
    bool IsValid(const TqmByteArray& signature) override;
    TqmByteArray Sign() override;

    void SetPrivateKey(const TqmEd25519Key& key);
    void SetPublicKey(const TqmEd25519Key& key);

private:
    bool CheckSignature(const TqmByteArray& signature);

    TqmSha256 FHash;
    TqmPKeyHandle FKey;
    bool FHasPrivateKey = false;
};

} // namespace qm
