/*
 * Computes an HMAC as two nested hashes over the cryptographic interface. Init turns the key into
 * an inner and an outer pad; Update hashes the inner pad and the message; Done hashes the outer
 * pad and the inner result. An empty FHash marks that no message has begun, and the pads outlast
 * Done, so further messages can use the same key without another Init.
 */
#include "postgauge/security/qmCryptMac.h"

#include <algorithm>
#include <cstring>

#include "postgauge/security/qmCryptHash.h"
#include "postgauge/security/qmCryptUtils.h"
#include "postgauge/text/qmUtils.h"

namespace qm {

void TqmCryptApiHmac::CreateHash() {
    if (!CryptCreateHash(FProvider, GetAlgorithm(), 0, 0, FHash))
        RaiseCryptError("CryptCreateHash");
}

void TqmCryptApiHmac::HashData(const uint8_t* data, int count) {
    if (!CryptHashData(FHash, data, uint32_t(count), 0))
        RaiseCryptError("CryptHashData");
}

TqmByteArray TqmCryptApiHmac::HashValue() {
    TqmCryptData value(GetHashSize());
    uint32_t length = uint32_t(value.DataSize());
    if (!CryptGetHashParam(FHash, HP_HASHVAL, value.Data(), length, 0))
        RaiseCryptError("CryptGetHashParam");
    value.Reduce(int(length));
    return value.ToBytes();
}

void TqmCryptApiHmac::Init(const TqmByteArray& key, int index, int count) {
    ReleaseCryptHandles(FProvider, FHash);
    // Cleared before the provider is acquired, so an error there does not leave the pads of an
    // earlier key.
    std::memset(FInnerPad, 0, BlockSize);
    std::memset(FOuterPad, 0, BlockSize);
    FProviderName = GetProviderName();
    AcquireCryptContext(FProvider, FProviderName, GetProviderType());
    ClipRange(int(key.size()), index, count);
    uint8_t block[BlockSize] = {};
    if (count <= BlockSize) {
        if (count > 0)
            std::memcpy(block, key.data() + index, size_t(count));
    } else {
        // Keys longer than a block are replaced by their digest.
        CreateHash();
        HashData(key.data() + index, count);
        TqmByteArray digest = HashValue();
        // Must be destroyed, or the first Update would take this hash for a message in progress
        // and leave out the inner pad.
        CryptDestroyHash(FHash);
        std::memcpy(block, digest.data(), std::min(digest.size(), size_t(BlockSize)));
    }
    // A key byte 0x0B becomes 0x3D and 0x57; positions beyond the key are zero and become 0x36 and
    // 0x5C.
    for (int i = 0; i < BlockSize; ++i) {
        FInnerPad[i] = block[i] ^ 0x36;
        FOuterPad[i] = block[i] ^ 0x5C;
    }
}

void TqmCryptApiHmac::Update(const TqmByteArray& buffer, int index, int count) {
    ClipRange(int(buffer.size()), index, count);
    // The hash starts with the first data, so the inner pad goes in once per message.
    if (!FHash) {
        CreateHash();
        HashData(FInnerPad, BlockSize);
    }
    HashData(buffer.data() + index, count);
}

void TqmCryptApiHmac::Update(uint32_t value) {
    TqmByteArray bytes(4);
    int index = 0;
    PutDWord(value, bytes, index);
    Update(bytes, 0, 4);
}

void TqmCryptApiHmac::Done(TqmByteArray& digest) {
    // A message of no bytes still starts with the inner pad.
    if (!FHash)
        Update(TqmByteArray{}, 0, 0);
    // The inner digest is copied out before its hash is destroyed, because FHash is reused for the
    // outer one.
    TqmByteArray inner = HashValue();
    CryptDestroyHash(FHash);
    CreateHash();
    HashData(FOuterPad, BlockSize);
    HashData(inner.data(), int(inner.size()));
    digest = HashValue();
    CryptDestroyHash(FHash);
}

std::string GetHmacMD5Hex(const std::string& data, const std::string& key) {
    // The class can handle an empty message, but here empty data or an empty key gives an empty
    // string.
    if (data.empty() || key.empty())
        return {};
    TqmHmacMd5 mac;
    mac.Init(TqmTranslator::GetBytes(key));
    mac.Update(TqmTranslator::GetBytes(data));
    TqmByteArray digest;
    mac.Done(digest);
    return DigestToLowerHex(digest);
}

} // namespace qm
