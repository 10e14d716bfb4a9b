#pragma once
// Message authentication codes: HMAC (RFC 2104) over the hash objects.

#include <cstdint>
#include <string>

#include "postgauge/security/qmConfig.h"
#include "postgauge/security/qmCryptAPI.h"
#include "postgauge/text/qmTranslator.h"

namespace qm {

class TqmMac : public TqmConfigObject {
public:
    // Starts with the key bytes from index for count (cut to the array).
    virtual void Init(const TqmByteArray& key, int index, int count) = 0;
    virtual void Init(const TqmByteArray& key) = 0;
    virtual int GetHashSize() = 0;
    virtual void Update(const TqmByteArray& buffer, int index, int count) = 0;
    // Adds the value as four bytes, most significant first.
    virtual void Update(uint32_t value) = 0;
    // Returns the code; the key stays for the next message.
    virtual void Done(TqmByteArray& digest) = 0;

    void Update(const TqmByteArray& buffer) { Update(buffer, 0, int(buffer.size())); }
};

class TqmCryptApiHmac : public TqmMac {
public:
    static constexpr int BlockSize = 64;

    void Init(const TqmByteArray& key, int index, int count) override;
    void Init(const TqmByteArray& key) override { Init(key, 0, int(key.size())); }
    void Update(const TqmByteArray& buffer, int index, int count) override;
    void Update(uint32_t value) override;
    void Done(TqmByteArray& digest) override;
    using TqmMac::Update;

    virtual ALG_ID GetAlgorithm() = 0;
    virtual std::string GetProviderName() = 0;
    virtual uint32_t GetProviderType() = 0;

private:
    void CreateHash();
    void HashData(const uint8_t* data, int count);
    TqmByteArray HashValue();

    HCRYPTPROV FProvider;
    HCRYPTHASH FHash;
    std::string FProviderName;
    uint8_t FInnerPad[BlockSize] = {};
    uint8_t FOuterPad[BlockSize] = {};
};

class TqmHmacMd5 : public TqmCryptApiHmac {
public:
    int GetHashSize() override { return 16; }
    ALG_ID GetAlgorithm() override { return CALG_MD5; }
    std::string GetProviderName() override { return MS_DEF_PROV; }
    uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

// Lower-case hex HMAC-MD5 of data's bytes under key's bytes; empty data or an
// empty key gives an empty result.
std::string GetHmacMD5Hex(const std::string& data, const std::string& key);

class TqmHmacSha1 : public TqmCryptApiHmac {
public:
    int GetHashSize() override { return 20; }
    ALG_ID GetAlgorithm() override { return CALG_SHA1; }
    std::string GetProviderName() override { return MS_DEF_PROV; }
    uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

class TqmHmacSha256 : public TqmCryptApiHmac {
public:
    int GetHashSize() override { return 32; }
    ALG_ID GetAlgorithm() override { return CALG_SHA_256; }
    std::string GetProviderName() override { return MS_ENH_RSA_AES_PROV; }
    uint32_t GetProviderType() override { return PROV_RSA_AES; }
};

} // namespace qm
