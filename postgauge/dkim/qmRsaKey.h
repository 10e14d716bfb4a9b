#pragma once
// RSA keys: generated, or imported and exported as PKCS #1 RSAPrivateKey,
// PKCS #1 RSAPublicKey, X.509 SubjectPublicKeyInfo (all DER) or as modulus and
// exponent. Byte arrays at this interface are big-endian.

#include <cstdint>
#include <memory>
#include <string>

#include "postgauge/security/qmConfig.h"
#include "postgauge/security/qmCryptAPI.h"
#include "postgauge/text/qmTranslator.h"

using EVP_PKEY = struct evp_pkey_st;

namespace qm {

// "A key is required to complete the operation".
constexpr int CRYPT_ERR_KEY_REQUIRED = -4;
inline constexpr const char* SCryptKeyRequired = "A key is required to complete the operation";

constexpr int AT_KEYEXCHANGE = 1;
constexpr int AT_SIGNATURE = 2;

class TqmRsaKey : public TqmConfigObject {
public:
    // Bits; used by GenerateKey and set from every imported key.
    int KeyLength() const { return FKeyLength; }
    void SetKeyLength(int value) { FKeyLength = value; }
    // AT_KEYEXCHANGE or AT_SIGNATURE; kept as set by imports (OpenSSL keys have
    // no container slot to read it from).
    int KeySpec() const { return FKeySpec; }
    void SetKeySpec(int value) { FKeySpec = value; }

    virtual void Init() = 0;
    virtual void GenerateKey() = 0;
    virtual TqmByteArray GetRsaPrivateKey() = 0;
    virtual TqmByteArray GetRsaPublicKey() = 0;
    virtual TqmByteArray GetPublicKeyInfo() = 0;
    virtual void SetRsaPrivateKey(const TqmByteArray& bytes) = 0;
    virtual void SetRsaPublicKey(const TqmByteArray& bytes) = 0;
    virtual void SetPublicKeyInfo(const TqmByteArray& bytes) = 0;
    virtual void SetRsaKey(const TqmByteArray& modulus, const TqmByteArray& exponent) = 0;
    virtual void GetRsaKey(TqmByteArray& modulus, TqmByteArray& exponent) = 0;

private:
    int FKeyLength = 1024;
    int FKeySpec = AT_KEYEXCHANGE;
};

struct TqmPKeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
using TqmPKeyHandle = std::unique_ptr<EVP_PKEY, TqmPKeyDeleter>;

// The key object of the cryptographic layer (OpenSSL behind the CryptoAPI names).
// Raises EqmCryptError: CRYPT_ERR_KEY_REQUIRED when there is no key (or no private
// key where one is needed), OpenSSL's code and text when a call fails.
class TqmCryptApiRsaKey : public TqmRsaKey {
public:
    void Init() override;
    // A new key of KeyLength bits with the public exponent 65537.
    void GenerateKey() override;
    TqmByteArray GetRsaPrivateKey() override;
    TqmByteArray GetRsaPublicKey() override;
    TqmByteArray GetPublicKeyInfo() override;
    // Each import takes the whole of bytes: trailing data is an error.
    void SetRsaPrivateKey(const TqmByteArray& bytes) override;
    void SetRsaPublicKey(const TqmByteArray& bytes) override;
    void SetPublicKeyInfo(const TqmByteArray& bytes) override;
    // Both are unsigned big-endian numbers; leading zero bytes do not count (so a
    // DER integer's sign byte or a padded exponent reads as the number it is).
    void SetRsaKey(const TqmByteArray& modulus, const TqmByteArray& exponent) override;
    // Both without leading zero bytes.
    void GetRsaKey(TqmByteArray& modulus, TqmByteArray& exponent) override;

    virtual std::string GetProviderName() { return MS_ENHANCED_PROV; }
    virtual uint32_t GetProviderType() { return PROV_RSA_FULL; }

    bool HasKey() const { return bool(FKey); }
    bool HasPrivateKey() const { return FKey && FHasPrivateKey; }
    // The key itself, shared with the signature objects; nullptr when there is none.
    EVP_PKEY* Handle() const { return FKey.get(); }

private:
    EVP_PKEY& RequireKey() const;
    void TakeKey(EVP_PKEY* key, bool hasPrivateKey, const char* functionName);
    template <class Decode>
    void ImportDer(const TqmByteArray& bytes, Decode decode, bool hasPrivateKey,
                   const char* functionName);
    void ReadKeyParams();

    TqmPKeyHandle FKey;
    bool FHasPrivateKey = false;
};

class TqmBigIntegerHelper {
public:
    TqmBigIntegerHelper() = delete;
    // Without leading zero bytes; all zeros (or empty) is returned whole.
    static TqmByteArray TrimLeadingZeros(const TqmByteArray& bytes);
};

} // namespace qm
