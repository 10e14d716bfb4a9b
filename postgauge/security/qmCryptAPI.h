#pragma once
// The cryptographic interface of the suite, bound to OpenSSL: the CryptoAPI
// identifiers, provider contexts and hash objects the hash classes are written
// against. A call that fails returns false and leaves its reason in the thread's
// OpenSSL error queue, where RaiseCryptError (qmCryptUtils) finds it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qm {

using ALG_ID = uint32_t;

constexpr ALG_ID CALG_MD4 = 0x8002;
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;

constexpr uint32_t PROV_RSA_FULL = 1;
constexpr uint32_t PROV_RSA_AES = 24;

inline constexpr const char* MS_DEF_PROV = "Microsoft Base Cryptographic Provider v1.0";
inline constexpr const char* MS_ENHANCED_PROV = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr const char* MS_ENH_RSA_AES_PROV =
    "Microsoft Enhanced RSA and AES Cryptographic Provider";

constexpr uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;

// Hash parameters.
constexpr uint32_t HP_ALGID = 1;
constexpr uint32_t HP_HASHVAL = 2;
constexpr uint32_t HP_HASHSIZE = 4;

class TqmCryptProvider;
class TqmCryptHashObject;
struct TqmCryptProviderDeleter {
    void operator()(TqmCryptProvider* provider) const;
};
struct TqmCryptHashDeleter {
    void operator()(TqmCryptHashObject* hash) const;
};
// The handles own what they name; an empty handle is the zero handle.
using HCRYPTPROV = std::unique_ptr<TqmCryptProvider, TqmCryptProviderDeleter>;
using HCRYPTHASH = std::unique_ptr<TqmCryptHashObject, TqmCryptHashDeleter>;

// Sets up OpenSSL and fetches the digests once per process; safe from any thread.
// Raises EqmError when OpenSSL cannot be initialised.
void LoadCryptLibraries();
// Releases what LoadCryptLibraries fetched (process end).
void UnloadCryptLibraries();
// True when MD4 comes from OpenSSL's legacy provider rather than our own code.
bool IsLegacyMd4Available();

// A provider is named as on the original system; an empty name means the
// default provider of the type. Unknown names and mismatched types fail.
bool CryptAcquireContextA(HCRYPTPROV& provider, const char* container, const char* providerName,
                          uint32_t providerType, uint32_t flags);
bool CryptReleaseContext(HCRYPTPROV& provider, uint32_t flags);

// key must be 0: keyed hashes are built by the MAC classes.
bool CryptCreateHash(const HCRYPTPROV& provider, ALG_ID algorithm, uintptr_t key, uint32_t flags,
                     HCRYPTHASH& hash);
bool CryptHashData(const HCRYPTHASH& hash, const uint8_t* data, uint32_t dataLength,
                   uint32_t flags);
// HP_ALGID, HP_HASHSIZE (4-byte values) or HP_HASHVAL (finishes the hash; later
// reads give the same value). data nullptr asks for the length only.
bool CryptGetHashParam(const HCRYPTHASH& hash, uint32_t param, uint8_t* data, uint32_t& dataLength,
                       uint32_t flags);
bool CryptDestroyHash(HCRYPTHASH& hash);

// RFC 1320 MD4: the fallback when OpenSSL's legacy provider does not load.
class TqmMd4Context {
public:
    TqmMd4Context() { Init(); }
    void Init();
    void Update(const uint8_t* data, size_t count);
    void Final(uint8_t digest[16]);

private:
    void Transform(const uint8_t block[64]);

    uint32_t FState[4];
    uint64_t FLength;
    uint8_t FBuffer[64];
};

} // namespace qm
