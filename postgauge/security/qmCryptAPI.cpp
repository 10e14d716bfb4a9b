/*
 * Answers CryptoAPI-style hash calls with OpenSSL digests. A caller acquires a provider context,
 * creates a hash on it, feeds data and reads the value. The provider decides only which algorithms
 * may be created; the work runs in an OpenSSL digest context or, when MD4 has no legacy provider,
 * in the MD4 code at the end. The fetched digests sit in one process-wide object that is set up on
 * first use. Reading the value finishes the hash, which then refuses data but can be read again.
 */
#include "postgauge/security/qmCryptAPI.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "postgauge/core/qmExceptions.h"

namespace qm {

namespace {

// What LoadCryptLibraries binds: the digests, fetched once, and the library
// context of the legacy provider that holds MD4. That provider is a module
// opened from disk, which costs more than a whole DKIM signature, so it is
// loaded the first time MD4 is asked for.
struct TCryptLibraries {
    EVP_MD* Md5 = nullptr;
    EVP_MD* Sha1 = nullptr;
    EVP_MD* Sha256 = nullptr;
    EVP_MD* Sha384 = nullptr;
    EVP_MD* Sha512 = nullptr;
    EVP_MD* Md4 = nullptr;
    OSSL_LIB_CTX* LegacyContext = nullptr;
    OSSL_PROVIDER* Legacy = nullptr;
    std::once_flag LegacyOnce;

    ~TCryptLibraries() { Free(); }

    // A digest that cannot be fetched stays null, and CryptCreateHash later reports that algorithm
    // as unsupported.
    void Fetch() {
        Md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        Sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        Sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        Sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
        Sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    }

    // The outcome of the first call is kept, failure included: a null Md4 is not tried again and
    // sends CryptCreateHash to TqmMd4Context.
    const EVP_MD* LegacyMd4() {
        std::call_once(LegacyOnce, [this] {
            // The legacy provider gets a context of its own because loading a provider explicitly
            // into the default context stops OpenSSL from activating its default provider there,
            // on which the other digests rely.
            LegacyContext = OSSL_LIB_CTX_new();
            if (LegacyContext != nullptr)
                Legacy = OSSL_PROVIDER_load(LegacyContext, "legacy");
            if (Legacy != nullptr)
                Md4 = EVP_MD_fetch(LegacyContext, "MD4", nullptr);
            // A missing legacy provider is expected; MD4 then runs on our own code.
            ERR_clear_error();
        });
        return Md4;
    }

    // Runs from both UnloadCryptLibraries and the destructor, so each pointer is set to null and a
    // second pass does nothing. The order matters: digests go before the provider they came from,
    // and the provider before its context.
    void Free() {
        for (EVP_MD** md : {&Md5, &Sha1, &Sha256, &Sha384, &Sha512, &Md4}) {
            EVP_MD_free(*md);
            *md = nullptr;
        }
        if (Legacy != nullptr)
            OSSL_PROVIDER_unload(Legacy);
        Legacy = nullptr;
        OSSL_LIB_CTX_free(LegacyContext);
        LegacyContext = nullptr;
    }

    // Null has two meanings for the caller: for CALG_MD4 it selects the built-in code, for
    // anything else it is an error.
    const EVP_MD* Digest(ALG_ID algorithm) {
        switch (algorithm) {
        case CALG_MD4:
            return LegacyMd4();
        case CALG_MD5:
            return Md5;
        case CALG_SHA1:
            return Sha1;
        case CALG_SHA_256:
            return Sha256;
        case CALG_SHA_384:
            return Sha384;
        case CALG_SHA_512:
            return Sha512;
        default:
            return nullptr;
        }
    }
};

std::once_flag LoadOnce;
TCryptLibraries* Libraries = nullptr;

// Going through LoadCryptLibraries each time makes the order of first calls irrelevant, since
// Libraries is set before it returns.
TCryptLibraries& BoundLibraries() {
    LoadCryptLibraries();
    return *Libraries;
}

struct TProviderInfo {
    const char* Name;
    uint32_t Type;
    bool HasSha2;
};

constexpr TProviderInfo Providers[] = {
    {MS_DEF_PROV, PROV_RSA_FULL, false},
    {MS_ENHANCED_PROV, PROV_RSA_FULL, false},
    {MS_ENH_RSA_AES_PROV, PROV_RSA_AES, true},
};

// An empty name matches every entry, so the first one of the right type wins and the table order
// sets the default: type PROV_RSA_FULL without a name gives MS_DEF_PROV. A given name must match
// exactly, including case.
const TProviderInfo* FindProvider(const char* name, uint32_t type) {
    for (const auto& info : Providers) {
        bool nameMatches = name == nullptr || *name == 0 ? true : std::strcmp(name, info.Name) == 0;
        if (nameMatches && info.Type == type)
            return &info;
    }
    return nullptr;
}

// SHA-2 needs a provider with HasSha2, so asking for CALG_SHA_256 on MS_DEF_PROV fails even though
// OpenSSL could compute it.
bool ProviderHasAlgorithm(const TProviderInfo& provider, ALG_ID algorithm) {
    switch (algorithm) {
    case CALG_MD4:
    case CALG_MD5:
    case CALG_SHA1:
        return true;
    case CALG_SHA_256:
    case CALG_SHA_384:
    case CALG_SHA_512:
        return provider.HasSha2;
    default:
        return false;
    }
}

// Returns false so that a caller can queue the reason and leave in one statement.
bool Fail(int reason) {
    ERR_raise(ERR_LIB_EVP, reason);
    return false;
}

void PutUInt32(uint8_t* data, uint32_t value) {
    std::memcpy(data, &value, 4);
}

// Builds the value from bytes, so host byte order and alignment do not matter: 01 02 03 04 gives
// 0x04030201.
uint32_t ReadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// n must be from 1 to 31, because a shift by 32 is undefined; the MD4 shifts run from 3 to 19.
uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

} // namespace

class TqmCryptProvider {
public:
    explicit TqmCryptProvider(const TProviderInfo& info) : Info(info) {}
    // Refers to an entry of the static Providers table, which outlives every context.
    const TProviderInfo& Info;
};

// A hash that CryptCreateHash hands out has either Context or OwnMd4 set, not both, and the later
// calls choose their path by OwnMd4.
class TqmCryptHashObject {
public:
    ALG_ID Algorithm = 0;
    uint32_t Size = 0;
    EVP_MD_CTX* Context = nullptr;
    std::unique_ptr<TqmMd4Context> OwnMd4;
    bool Finished = false;
    uint8_t Value[EVP_MAX_MD_SIZE] = {};

    ~TqmCryptHashObject() { EVP_MD_CTX_free(Context); }
};

// The deleters are defined here because the header only declares the two classes, and delete needs
// the complete type.
void TqmCryptProviderDeleter::operator()(TqmCryptProvider* provider) const {
    delete provider;
}
void TqmCryptHashDeleter::operator()(TqmCryptHashObject* hash) const {
    delete hash;
}

void LoadCryptLibraries() {
    // If the initialisation throws, call_once leaves the flag unset and the next caller tries
    // again.
    std::call_once(LoadOnce, [] {
        // OpenSSL's own exit handler is registered here, before the libraries
        // object below, so our frees run while OpenSSL is still up.
        if (OPENSSL_init_crypto(0, nullptr) != 1)
            throw EqmError("Could not initialise the OpenSSL crypto library");
        static TCryptLibraries libraries;
        libraries.Fetch();
        Libraries = &libraries;
    });
}

// Reads the pointer directly instead of calling BoundLibraries, so that unloading without earlier
// use does not load the library first.
void UnloadCryptLibraries() {
    if (Libraries != nullptr)
        Libraries->Free();
}

bool IsLegacyMd4Available() {
    return BoundLibraries().LegacyMd4() != nullptr;
}

bool CryptAcquireContextA(HCRYPTPROV& provider, const char* container, const char* providerName,
                          uint32_t providerType, uint32_t flags) {
    BoundLibraries();
    // Cleared before the checks, so a failed call leaves an empty handle rather than the previous
    // provider.
    provider.reset();
    // Only verify contexts exist here: there are no key containers.
    if ((container != nullptr && *container != 0) || (flags & CRYPT_VERIFYCONTEXT) == 0)
        return Fail(ERR_R_PASSED_INVALID_ARGUMENT);
    const TProviderInfo* info = FindProvider(providerName, providerType);
    if (info == nullptr) {
        ERR_raise_data(ERR_LIB_EVP, ERR_R_UNSUPPORTED, "provider \"%s\" of type %u",
                       providerName != nullptr ? providerName : "", providerType);
        return false;
    }
    provider.reset(new TqmCryptProvider(*info));
    return true;
}

bool CryptReleaseContext(HCRYPTPROV& provider, uint32_t flags) {
    if (!provider || flags != 0)
        return Fail(ERR_R_PASSED_INVALID_ARGUMENT);
    provider.reset();
    return true;
}

bool CryptCreateHash(const HCRYPTPROV& provider, ALG_ID algorithm, uintptr_t key, uint32_t flags,
                     HCRYPTHASH& hash) {
    hash.reset();
    if (!provider || key != 0 || flags != 0)
        return Fail(ERR_R_PASSED_INVALID_ARGUMENT);
    if (!ProviderHasAlgorithm(provider->Info, algorithm))
        return Fail(EVP_R_UNSUPPORTED_ALGORITHM);
    // Owned by a local pointer until the end, so an early return frees the digest context too.
    auto object = std::make_unique<TqmCryptHashObject>();
    object->Algorithm = algorithm;
    if (const EVP_MD* md = BoundLibraries().Digest(algorithm)) {
        object->Context = EVP_MD_CTX_new();
        if (object->Context == nullptr || EVP_DigestInit_ex(object->Context, md, nullptr) != 1)
            return false;
        object->Size = uint32_t(EVP_MD_get_size(md));
    } else if (algorithm == CALG_MD4) {
        object->OwnMd4 = std::make_unique<TqmMd4Context>();
        object->Size = 16;
    } else {
        return Fail(EVP_R_UNSUPPORTED_ALGORITHM);
    }
    // The handle has a different deleter type, so ownership passes through the raw pointer.
    hash.reset(object.release());
    return true;
}

bool CryptHashData(const HCRYPTHASH& hash, const uint8_t* data, uint32_t dataLength,
                   uint32_t flags) {
    if (!hash || flags != 0 || (data == nullptr && dataLength > 0))
        return Fail(ERR_R_PASSED_INVALID_ARGUMENT);
    if (hash->Finished)
        return Fail(EVP_R_UPDATE_ERROR);
    if (hash->OwnMd4) {
        hash->OwnMd4->Update(data, dataLength);
        return true;
    }
    return EVP_DigestUpdate(hash->Context, data, dataLength) == 1;
}

bool CryptGetHashParam(const HCRYPTHASH& hash, uint32_t param, uint8_t* data, uint32_t& dataLength,
                       uint32_t flags) {
    if (!hash || flags != 0)
        return Fail(ERR_R_PASSED_INVALID_ARGUMENT);
    // The hash value needs the digest length, such as 16 bytes for MD5 or 20 for SHA-1; the other
    // two parameters are 4-byte integers.
    uint32_t needed = param == HP_HASHVAL ? hash->Size : 4;
    if (param != HP_HASHVAL && param != HP_HASHSIZE && param != HP_ALGID)
        return Fail(ERR_R_PASSED_INVALID_ARGUMENT);
    if (data == nullptr) {
        dataLength = needed;
        return true;
    }
    // The needed length is reported and the hash is not yet finished, so the caller can retry with
    // a larger buffer or even add more data.
    if (dataLength < needed) {
        dataLength = needed;
        return Fail(EVP_R_BUFFER_TOO_SMALL);
    }
    dataLength = needed;
    if (param == HP_HASHSIZE) {
        PutUInt32(data, hash->Size);
        return true;
    }
    if (param == HP_ALGID) {
        PutUInt32(data, hash->Algorithm);
        return true;
    }
    // Both paths can finalise only once: an OpenSSL context must be initialised again afterwards,
    // and TqmMd4Context::Final resets its state, so a second call would give the digest of an
    // empty message. The value is therefore kept for later reads.
    if (!hash->Finished) {
        if (hash->OwnMd4)
            hash->OwnMd4->Final(hash->Value);
        else if (EVP_DigestFinal_ex(hash->Context, hash->Value, nullptr) != 1)
            return false;
        hash->Finished = true;
    }
    std::memcpy(data, hash->Value, needed);
    return true;
}

bool CryptDestroyHash(HCRYPTHASH& hash) {
    if (!hash)
        return Fail(ERR_R_PASSED_INVALID_ARGUMENT);
    hash.reset();
    return true;
}

// RFC 1320.

void TqmMd4Context::Init() {
    FState[0] = 0x67452301;
    FState[1] = 0xEFCDAB89;
    FState[2] = 0x98BADCFE;
    FState[3] = 0x10325476;
    FLength = 0;
}

// Completes a partly filled buffer first, then transforms whole blocks straight from the input and
// keeps the rest. With 60 bytes buffered, 10 new ones split into 4 that complete the block and 6
// that start the next.
void TqmMd4Context::Update(const uint8_t* data, size_t count) {
    size_t used = size_t(FLength % 64);
    FLength += count;
    if (used > 0) {
        size_t take = std::min(count, 64 - used);
        std::memcpy(FBuffer + used, data, take);
        data += take;
        count -= take;
        if (used + take < 64)
            return;
        Transform(FBuffer);
    }
    for (; count >= 64; data += 64, count -= 64)
        Transform(data);
    if (count > 0)
        std::memcpy(FBuffer, data, count);
}

void TqmMd4Context::Final(uint8_t digest[16]) {
    // Taken before the padding goes through Update, which adds to FLength.
    uint64_t bits = FLength * 8;
    uint8_t padding[72] = {0x80};
    size_t used = size_t(FLength % 64);
    // Pads to 56 bytes within a block, leaving 8 for the bit length. 3 used bytes take 53 of
    // padding; 60 leave no room for the length, so 60 more run into a second block. The longest
    // case, 56 used, needs 64 + 8 = 72 bytes, the size of the array.
    size_t padLength = used < 56 ? 56 - used : 120 - used;
    for (int i = 0; i < 8; ++i)
        padding[padLength + i] = uint8_t(bits >> (8 * i));
    Update(padding, padLength + 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = uint8_t(FState[i] >> (8 * j));
    Init();
}

void TqmMd4Context::Transform(const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = ReadLE32(block + 4 * i);
    constexpr int shifts[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
    constexpr int thirdOrder[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    constexpr uint32_t constants[3] = {0, 0x5A827999, 0x6ED9EBA1};
    uint32_t v[4] = {FState[0], FState[1], FState[2], FState[3]};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 16; ++i) {
            // The word updated walks a, d, c, b; the other three follow it in order.
            int t = (4 - i % 4) % 4;
            uint32_t b = v[(t + 1) % 4], c = v[(t + 2) % 4], d = v[(t + 3) % 4];
            uint32_t mixed;
            int word;
            if (round == 0) {
                mixed = (b & c) | (~b & d);
                word = i;
            } else if (round == 1) {
                mixed = (b & c) | (b & d) | (c & d);
                // Reads the block's words by columns: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
                word = (i % 4) * 4 + i / 4;
            } else {
                mixed = b ^ c ^ d;
                word = thirdOrder[i];
            }
            v[t] = RotateLeft(v[t] + mixed + x[word] + constants[round], shifts[round][i % 4]);
        }
    }
    // Adding the old state chains the blocks, so each digest depends on all blocks before it.
    for (int i = 0; i < 4; ++i)
        FState[i] += v[i];
}

} // namespace qm
