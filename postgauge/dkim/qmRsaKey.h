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

// OpenSSL's key, declared so that no OpenSSL header is needed here.
using EVP_PKEY = struct evp_pkey_st;

namespace qm {

// "A key is required to complete the operation".
constexpr int CRYPT_ERR_KEY_REQUIRED = -4;
// The text of CRYPT_ERR_KEY_REQUIRED.
inline constexpr const char* SCryptKeyRequired = "A key is required to complete the operation";

// A key for key exchange (and signing).
constexpr int AT_KEYEXCHANGE = 1;
// A key for signing.
constexpr int AT_SIGNATURE = 2;

// An RSA key: generated, or imported and exported; the operations of TqmCryptApiRsaKey raise
// EqmCryptError.
class TqmRsaKey : public TqmConfigObject {
public:
    // Bits; used by GenerateKey and set from every imported key.
    int KeyLength() const { return FKeyLength; }
    void SetKeyLength(int value) { FKeyLength = value; }
    // AT_KEYEXCHANGE or AT_SIGNATURE; kept as set by imports (OpenSSL keys have
    // no container slot to read it from).
    int KeySpec() const { return FKeySpec; }
    void SetKeySpec(int value) { FKeySpec = value; }

    // Drops the key.
    virtual void Init() = 0;
    // Makes a new key of KeyLength bits.
    virtual void GenerateKey() = 0;
    // The private key as PKCS #1 RSAPrivateKey (DER).
    virtual TqmByteArray GetRsaPrivateKey() = 0;
    // The public key as PKCS #1 RSAPublicKey (DER).
    virtual TqmByteArray GetRsaPublicKey() = 0;
    // The public key as X.509 SubjectPublicKeyInfo (DER), as DKIM key records hold it.
    virtual TqmByteArray GetPublicKeyInfo() = 0;
    virtual void SetRsaPrivateKey(const TqmByteArray& bytes) = 0;
    // The private key from PKCS #8 PrivateKeyInfo (DER, unencrypted).
    virtual void SetPrivateKeyInfo(const TqmByteArray& bytes) = 0;
    virtual void SetRsaPublicKey(const TqmByteArray& bytes) = 0;
    virtual void SetPublicKeyInfo(const TqmByteArray& bytes) = 0;
    virtual void SetRsaKey(const TqmByteArray& modulus, const TqmByteArray& exponent) = 0;
    // The modulus and the public exponent, big-endian.
    virtual void GetRsaKey(TqmByteArray& modulus, TqmByteArray& exponent) = 0;

private:
    int FKeyLength = 1024;
    int FKeySpec = AT_KEYEXCHANGE;
};

// Frees an OpenSSL key.
struct TqmPKeyDeleter {
    // Frees key.
    void operator()(EVP_PKEY* key) const;
};
// An owned OpenSSL key.
using TqmPKeyHandle = std::unique_ptr<EVP_PKEY, TqmPKeyDeleter>;

// The key object of the cryptographic layer (OpenSSL behind the CryptoAPI names).
// Raises EqmCryptError: CRYPT_ERR_KEY_REQUIRED when there is no key (or no private
// key where one is needed), OpenSSL's code and text when a call fails.
class TqmCryptApiRsaKey : public TqmRsaKey {
public:
    // Drops the key.
    void Init() override;
    // A new key of KeyLength bits with the public exponent 65537.
    void GenerateKey() override;
    // The private key as PKCS #1 RSAPrivateKey (DER); raises CRYPT_ERR_KEY_REQUIRED without one.
    TqmByteArray GetRsaPrivateKey() override;
    TqmByteArray GetRsaPublicKey() override;
    TqmByteArray GetPublicKeyInfo() override;
    // Each import takes the whole of bytes: trailing data is an error.
    void SetRsaPrivateKey(const TqmByteArray& bytes) override;
    void SetPrivateKeyInfo(const TqmByteArray& bytes) override;
    void SetRsaPublicKey(const TqmByteArray& bytes) override;
    void SetPublicKeyInfo(const TqmByteArray& bytes) override;
    // Both are unsigned big-endian numbers; leading zero bytes do not count (so a
    // DER integer's sign byte or a padded exponent reads as the number it is).
    void SetRsaKey(const TqmByteArray& modulus, const TqmByteArray& exponent) override;
    // Both without leading zero bytes.
    void GetRsaKey(TqmByteArray& modulus, TqmByteArray& exponent) override;

    // The CryptoAPI provider's name, kept for the names' sake.
    virtual std::string GetProviderName() { return MS_ENHANCED_PROV; }
    // The CryptoAPI provider's type, kept for the names' sake.
    virtual uint32_t GetProviderType() { return PROV_RSA_FULL; }

    // A key is set.
    bool HasKey() const { return bool(FKey); }
    // A key with its private part is set.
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

// Big-endian integers as byte arrays.
class TqmBigIntegerHelper {
public:
    TqmBigIntegerHelper() = delete;
    // Without leading zero bytes; all zeros (or empty) is returned whole.
    static TqmByteArray TrimLeadingZeros(const TqmByteArray& bytes);
};

} // namespace qm
