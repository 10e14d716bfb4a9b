#pragma once
// RSA signatures with PKCS #1 v1.5 padding over SHA-1 and SHA-256. A signature
// object holds one hash: Init, set the key, Update with the data, then Sign or
// Verify; a new signature needs a new Init.

#include <cstdint>
#include <memory>
#include <string>

#include "postgauge/dkim/qmRsaKey.h"
#include "postgauge/security/qmConfig.h"
#include "postgauge/security/qmCryptAPI.h"
#include "postgauge/text/qmTranslator.h"

// OpenSSL's key context, declared so that no OpenSSL header is needed here.
using EVP_PKEY_CTX = struct evp_pkey_ctx_st;

namespace qm {

// A signature object of one algorithm, created by name through the DKIM configuration.
class TqmSignature : public TqmConfigObject {
public:
    // Starts a new hash; the key stays.
    virtual void Init() = 0;
    // count bytes from bytes[index]; a range beyond the array is cut to it.
    virtual void Update(const TqmByteArray& bytes, int index, int count) = 0;
    // Raises EqmCryptError ("CryptVerifySignature") when the signature does not match.
    virtual void Verify(const TqmByteArray& signature) = 0;
    // Whether signature matches the data hashed; false rather than raising.
    virtual bool IsValid(const TqmByteArray& signature) = 0;
    // Big-endian signature bytes.
    virtual TqmByteArray Sign() = 0;

    // All of bytes.
    void Update(const TqmByteArray& bytes) { Update(bytes, 0, int(bytes.size())); }
    // The bytes of text.
    void Update(std::string_view text);
};

// An RSA signature object: sign with a private key, verify with a public one.
class TqmSignatureRsa : public TqmSignature {
public:
    // Raises EqmCryptError CRYPT_ERR_KEY_REQUIRED when key holds no private key.
    virtual void SetPrivateKey(TqmRsaKey& key) = 0;
    virtual void SetPublicKey(TqmRsaKey& key) = 0;
};

// RSA signatures through OpenSSL, behind the CryptoAPI names; the hash comes from GetAlgorithm.
// Raises EqmCryptError when a call fails.
class TqmCryptApiSignatureRsa : public TqmSignatureRsa {
public:
    // Starts a new hash of GetAlgorithm; the key and its prepared context stay.
    void Init() override;
    void Update(const TqmByteArray& bytes, int index, int count) override;
    using TqmSignature::Update;
    void Verify(const TqmByteArray& signature) override;
    // Whether signature matches; false rather than raising.
    bool IsValid(const TqmByteArray& signature) override;
    TqmByteArray Sign() override;
    void SetPrivateKey(TqmRsaKey& key) override;
    void SetPublicKey(TqmRsaKey& key) override;

    // The hash algorithm (CALG_SHA1, CALG_SHA_256).
    virtual ALG_ID GetAlgorithm() = 0;
    // The CryptoAPI provider's name, kept for the names' sake.
    virtual std::string GetProviderName() = 0;
    // The CryptoAPI provider's type, kept for the names' sake.
    virtual uint32_t GetProviderType() = 0;

    // The key spec of the last key set (AT_KEYEXCHANGE or AT_SIGNATURE).
    int KeySpec() const { return FKeySpec; }

private:
    void SetKey(TqmRsaKey& key, bool privateKey);
    TqmByteArray FinishHash();
    // Leaves the reason of a false result in the thread's OpenSSL error queue.
    bool CheckSignature(const TqmByteArray& signature);
    // The context of the current key for signing or verifying, made once per
    // key and mode: setting one up costs a quarter of an RSA verification.
    EVP_PKEY_CTX* Context(bool sign, const char* functionName);

    HCRYPTPROV FProvider;
    HCRYPTHASH FHash;
    TqmPKeyHandle FKey;
    bool FHasPrivateKey = false;
    struct TContextDeleter {
        void operator()(EVP_PKEY_CTX* context) const;
    };
    // Outlives Init while the same key is set again; holds its own reference.
    std::unique_ptr<EVP_PKEY_CTX, TContextDeleter> FContext;
    EVP_PKEY* FContextKey = nullptr;
    bool FContextSigns = false;
    int FKeySpec = AT_KEYEXCHANGE;
};

// rsa-sha1.
class TqmSignatureRsaSha1 : public TqmCryptApiSignatureRsa {
public:
    // SHA-1.
    ALG_ID GetAlgorithm() override { return CALG_SHA1; }
    // The enhanced provider.
    std::string GetProviderName() override { return MS_ENHANCED_PROV; }
    // PROV_RSA_FULL.
    uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

// rsa-sha256.
class TqmSignatureRsaSha256 : public TqmCryptApiSignatureRsa {
public:
    // SHA-256.
    ALG_ID GetAlgorithm() override { return CALG_SHA_256; }
    // The enhanced RSA and AES provider.
    std::string GetProviderName() override { return MS_ENH_RSA_AES_PROV; }
    // PROV_RSA_AES.
    uint32_t GetProviderType() override { return PROV_RSA_AES; }
};

} // namespace qm
