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

using EVP_PKEY_CTX = struct evp_pkey_ctx_st;

namespace qm {

class TqmSignature : public TqmConfigObject {
public:
    virtual void Init() = 0;
    // count bytes from bytes[index]; a range beyond the array is cut to it.
    virtual void Update(const TqmByteArray& bytes, int index, int count) = 0;
    // Raises EqmCryptError ("CryptVerifySignature") when the signature does not match.
    virtual void Verify(const TqmByteArray& signature) = 0;
    virtual bool IsValid(const TqmByteArray& signature) = 0;
    // Big-endian signature bytes.
    virtual TqmByteArray Sign() = 0;

    void Update(const TqmByteArray& bytes) { Update(bytes, 0, int(bytes.size())); }
    void Update(std::string_view text);
};

class TqmSignatureRsa : public TqmSignature {
public:
    // Raises EqmCryptError CRYPT_ERR_KEY_REQUIRED when key holds no private key.
    virtual void SetPrivateKey(TqmRsaKey& key) = 0;
    virtual void SetPublicKey(TqmRsaKey& key) = 0;
};

class TqmCryptApiSignatureRsa : public TqmSignatureRsa {
public:
    void Init() override;
    void Update(const TqmByteArray& bytes, int index, int count) override;
    using TqmSignature::Update;
    void Verify(const TqmByteArray& signature) override;
    bool IsValid(const TqmByteArray& signature) override;
    TqmByteArray Sign() override;
    void SetPrivateKey(TqmRsaKey& key) override;
    void SetPublicKey(TqmRsaKey& key) override;

    virtual ALG_ID GetAlgorithm() = 0;
    virtual std::string GetProviderName() = 0;
    virtual uint32_t GetProviderType() = 0;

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

class TqmSignatureRsaSha1 : public TqmCryptApiSignatureRsa {
public:
    ALG_ID GetAlgorithm() override { return CALG_SHA1; }
    std::string GetProviderName() override { return MS_ENHANCED_PROV; }
    uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

class TqmSignatureRsaSha256 : public TqmCryptApiSignatureRsa {
public:
    ALG_ID GetAlgorithm() override { return CALG_SHA_256; }
    std::string GetProviderName() override { return MS_ENH_RSA_AES_PROV; }
    uint32_t GetProviderType() override { return PROV_RSA_AES; }
};

} // namespace qm
