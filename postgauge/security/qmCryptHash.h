#pragma once
// Hashes by algorithm: MD5, SHA-1 and SHA-256 over the cryptographic interface.

#include <string>

#include "postgauge/security/qmConfig.h"
#include "postgauge/security/qmCryptAPI.h"
#include "postgauge/text/qmTranslator.h"

namespace qm {

class TqmHash : public TqmConfigObject {
public:
    // Starts a new computation, discarding any previous one.
    virtual void Init() = 0;
    virtual int GetHashSize() = 0;
    // Adds count bytes from index; a range beyond the array is cut to it.
    virtual void Update(const TqmByteArray& buffer, int index, int count) = 0;
    // Adds count bytes at data, with no copy.
    virtual void Update(const void* data, size_t count) = 0;
    // Returns the digest and starts afresh (Init), ready for the next message.
    virtual void Done(TqmByteArray& digest) = 0;

    void Update(const TqmByteArray& buffer) { Update(buffer, 0, int(buffer.size())); }
};

class TqmCryptApiHash : public TqmHash {
public:
    void Init() override;
    int GetHashSize() override { return FHashSize; }
    void Update(const TqmByteArray& buffer, int index, int count) override;
    void Update(const void* data, size_t count) override;
    void Done(TqmByteArray& digest) override;
    using TqmHash::Update;

    virtual ALG_ID GetAlgorithm() = 0;
    virtual std::string GetProviderName() = 0;
    virtual uint32_t GetProviderType() = 0;

private:
    HCRYPTPROV FProvider;
    HCRYPTHASH FHash;
    int FHashSize = 0;
    std::string FProviderName;
};

class TqmMd5 : public TqmCryptApiHash {
public:
    ALG_ID GetAlgorithm() override { return CALG_MD5; }
    std::string GetProviderName() override { return MS_DEF_PROV; }
    uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

class TqmSha1 : public TqmCryptApiHash {
public:
    ALG_ID GetAlgorithm() override { return CALG_SHA1; }
    std::string GetProviderName() override { return MS_DEF_PROV; }
    uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

class TqmSha256 : public TqmCryptApiHash {
public:
    ALG_ID GetAlgorithm() override { return CALG_SHA_256; }
    std::string GetProviderName() override { return MS_ENH_RSA_AES_PROV; }
    uint32_t GetProviderType() override { return PROV_RSA_AES; }
};

// MD4 (NTLM's password hash); not one of the registered algorithms.
class TqmMd4 : public TqmCryptApiHash {
public:
    ALG_ID GetAlgorithm() override { return CALG_MD4; }
    std::string GetProviderName() override { return MS_DEF_PROV; }
    uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

// Shared by the hash and MAC classes: a verify context of the provider (raising
// the "CryptAcquireContext" error), and the release of both handles.
void AcquireCryptContext(HCRYPTPROV& provider, const std::string& providerName,
                         uint32_t providerType);
void ReleaseCryptHandles(HCRYPTPROV& provider, HCRYPTHASH& hash);

// The part of [index, index + count) that lies within an array of size bytes.
void ClipRange(int size, int& index, int& count);

// A digest as lower-case hex digits.
std::string DigestToLowerHex(const TqmByteArray& digest);

// Lower-case hex digest of the text's bytes; empty text gives an empty result.
std::string GetMD5Hex(const std::string& text);

} // namespace qm
