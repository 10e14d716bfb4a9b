/*
 * Runs a message through one provider context and one hash handle, with the algorithm and provider
 * supplied by the subclass. Init must come first, since it creates both handles and learns the
 * digest size; Update then feeds data and Done reads the value and calls Init again. Failed calls
 * are raised as errors. The range and handle helpers also serve the HMAC code.
 */
#include "postgauge/security/qmCryptHash.h"

#include "postgauge/security/qmCryptUtils.h"
#include "postgauge/text/qmUtils.h"

#include <algorithm>

namespace qm {

// The index is limited first, so size - index cannot be negative. For 10 bytes, index 8 with count
// 5 becomes count 2, and index 12 becomes index 10 with count 0.
void ClipRange(int size, int& index, int& count) {
    if (index < 0)
        index = 0;
    if (index > size)
        index = size;
    if (count > size - index)
        count = size - index;
    if (count < 0)
        count = 0;
}

void AcquireCryptContext(HCRYPTPROV& provider, const std::string& providerName,
                         uint32_t providerType) {
    if (!CryptAcquireContextA(provider, nullptr, providerName.c_str(), providerType,
                              CRYPT_VERIFYCONTEXT))
        RaiseCryptError("CryptAcquireContext");
}

// Empty handles are skipped because the release calls report them as errors, which makes this
// usable on an object that was never initialised.
void ReleaseCryptHandles(HCRYPTPROV& provider, HCRYPTHASH& hash) {
    if (hash)
        CryptDestroyHash(hash);
    if (provider)
        CryptReleaseContext(provider, 0);
}

void TqmCryptApiHash::Init() {
    ReleaseCryptHandles(FProvider, FHash);
    FProviderName = GetProviderName();
    AcquireCryptContext(FProvider, FProviderName, GetProviderType());
    if (!CryptCreateHash(FProvider, GetAlgorithm(), 0, 0, FHash))
        RaiseCryptError("CryptCreateHash");
    uint8_t size[4];
    uint32_t length = sizeof size;
    if (!CryptGetHashParam(FHash, HP_HASHSIZE, size, length, 0))
        RaiseCryptError("CryptGetHashParam");
    // The size arrives as four bytes, lowest first: 14 00 00 00 in hex is 20.
    FHashSize = int(uint32_t(size[0]) | uint32_t(size[1]) << 8 | uint32_t(size[2]) << 16 |
                    uint32_t(size[3]) << 24);
}

void TqmCryptApiHash::Update(const TqmByteArray& buffer, int index, int count) {
    ClipRange(int(buffer.size()), index, count);
    if (!CryptHashData(FHash, buffer.data() + index, uint32_t(count), 0))
        RaiseCryptError("CryptHashData");
}

void TqmCryptApiHash::Update(const void* data, size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The interface takes at most 4 GiB a call.
    for (size_t at = 0, step = 0; at < count; at += step) {
        // Steps of 1 GiB keep each length within 32 bits; 2.5 GiB goes in as 1, 1 and 0.5.
        step = std::min<size_t>(count - at, size_t(1) << 30);
        if (!CryptHashData(FHash, bytes + at, uint32_t(step), 0))
            RaiseCryptError("CryptHashData");
    }
}

void TqmCryptApiHash::Done(TqmByteArray& digest) {
    TqmCryptData value(FHashSize);
    uint32_t length = uint32_t(FHashSize);
    if (!CryptGetHashParam(FHash, HP_HASHVAL, value.Data(), length, 0))
        RaiseCryptError("CryptGetHashParam");
    value.Reduce(int(length));
    digest = value.ToBytes();
    // A finished hash refuses further data, so a new one is needed before the next Update.
    Init();
}

std::string DigestToLowerHex(const TqmByteArray& digest) {
    std::string hex = BytesToHex(digest);
    for (char& c : hex)
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    return hex;
}

std::string GetMD5Hex(const std::string& text) {
    if (text.empty())
        return {};
    TqmMd5 hash;
    hash.Init();
    hash.Update(TqmTranslator::GetBytes(text));
    TqmByteArray digest;
    hash.Done(digest);
    return DigestToLowerHex(digest);
}

} // namespace qm
