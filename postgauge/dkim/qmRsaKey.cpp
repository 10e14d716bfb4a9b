/*
 * Keeps an RSA key in an OpenSSL handle and converts it to and from DER structures or a bare
 * modulus and exponent. The DER setters pass a decoder to ImportDer, which drops the old key, runs
 * DecodeDer and gives the result to TakeKey; generated keys and those built by SetRsaKey end in
 * TakeKey too. TakeKey owns what it gets, notes whether there is a private part, and reports the
 * key's size to SetKeyLength. The getters raise an error when no key is held.
 */
#include "postgauge/dkim/qmRsaKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "postgauge/security/qmCryptAPI.h"
#include "postgauge/security/qmCryptUtils.h"

namespace qm {

namespace {

struct TBigNumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using TBigNum = std::unique_ptr<BIGNUM, TBigNumDeleter>;

// Runs an i2d-style encoder twice: once for the size, once into the buffer.
template <class Encode> TqmByteArray EncodeDer(Encode encode, const char* functionName) {
    const int size = encode(nullptr);
    if (size <= 0)
        RaiseCryptError(functionName);
    TqmByteArray result(size_t(size), 0);
    // i2d functions move the pointer they are given past the bytes written, so they get this copy.
    // A second size different from the first is treated as a failure.
    unsigned char* out = result.data();
    if (encode(&out) != size)
        RaiseCryptError(functionName);
    return result;
}

// A d2i-style decoder that must take the whole of bytes.
template <class Decode> EVP_PKEY* DecodeDer(const TqmByteArray& bytes, Decode decode) {
    const unsigned char* in = bytes.data();
    EVP_PKEY* key = decode(&in, long(bytes.size()));
    // The decoder has moved in past what it read, so a pointer short of the end means extra bytes.
    // Each refusal frees the key, queues a reason and returns null, which TakeKey turns into the
    // raised error.
    if (key != nullptr && in != bytes.data() + bytes.size()) {
        EVP_PKEY_free(key);
        ERR_raise_data(ERR_LIB_ASN1, ERR_R_PASSED_INVALID_ARGUMENT, "trailing data after the key");
        return nullptr;
    }
    if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        ERR_raise_data(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY, "not an RSA key");
        return nullptr;
    }
    return key;
}

// OpenSSL's decoder narrowed to RSA keys in one DER structure: asked for any
// key in any form, it tries every decoder of every provider, which costs
// several times the signature the key is read for.
auto NarrowedRsaDecoder(const char* structure, int selection) {
    // The lambda has the shape of a d2i function, so DecodeDer can use it and d2i_PublicKey alike:
    // in is moved forward, and null means failure. It stores the structure pointer, not a copy of
    // the text; the callers pass literals.
    return [structure, selection](const unsigned char** in, long size) -> EVP_PKEY* {
        EVP_PKEY* key = nullptr;
        OSSL_DECODER_CTX* context = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, "RSA",
                                                                  selection, nullptr, nullptr);
        size_t left = size_t(size);
        const bool decoded =
            context != nullptr && OSSL_DECODER_from_data(context, in, &left) == 1 && key != nullptr;
        OSSL_DECODER_CTX_free(context);
        if (!decoded) {
            // key may be null or set here; EVP_PKEY_free accepts both.
            EVP_PKEY_free(key);
            return nullptr;
        }
        return key;
    };
}

TqmByteArray BigNumBytes(const BIGNUM* number) {
    // The result is big-endian without leading zeros, and the number zero gives an empty array.
    TqmByteArray bytes(size_t(BN_num_bytes(number)), 0);
    BN_bn2bin(number, bytes.data());
    return bytes;
}

} // namespace

void TqmPKeyDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

TqmByteArray TqmBigIntegerHelper::TrimLeadingZeros(const TqmByteArray& bytes) {
    size_t first = 0;
    while (first < bytes.size() && bytes[first] == 0)
        ++first;
    // Input that is empty or all zeros comes back unchanged: 00 00 05 becomes 05, but 00 00 stays
    // 00 00. Callers that need a non-zero number must test the first byte, as SetRsaKey does.
    if (first == bytes.size())
        return bytes;
    return TqmByteArray(bytes.begin() + std::ptrdiff_t(first), bytes.end());
}

void TqmCryptApiRsaKey::Init() {
    FKey.reset();
    FHasPrivateKey = false;
    LoadCryptLibraries();
}

EVP_PKEY& TqmCryptApiRsaKey::RequireKey() const {
    if (!FKey)
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    return *FKey;
}

void TqmCryptApiRsaKey::TakeKey(EVP_PKEY* key, bool hasPrivateKey, const char* functionName) {
    // DecodeDer and the OpenSSL calls report failure as null, so this one check covers import,
    // building and generation.
    if (key == nullptr)
        RaiseCryptError(functionName);
    FKey.reset(key);
    FHasPrivateKey = hasPrivateKey;
    ReadKeyParams();
}

void TqmCryptApiRsaKey::ReadKeyParams() {
    // The length follows the key actually held, whatever was configured before; a size that
    // OpenSSL cannot tell leaves the setting alone.
    const int bits = EVP_PKEY_get_bits(FKey.get());
    if (bits > 0)
        SetKeyLength(bits);
}

void TqmCryptApiRsaKey::GenerateKey() {
    // Dropped first, so that a failed generation leaves no key rather than the old one.
    FKey.reset();
    FHasPrivateKey = false;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(KeyLength()));
    TakeKey(key, true, "CryptGenKey");
}

TqmByteArray TqmCryptApiRsaKey::GetRsaPrivateKey() {
    EVP_PKEY& key = RequireKey();
    // RequireKey accepts a public key too, so the private part needs its own check.
    if (!FHasPrivateKey)
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    // For RSA keys the type-specific form is PKCS #1 RSAPrivateKey.
    return EncodeDer([&](unsigned char** out) { return i2d_PrivateKey(&key, out); },
                     "CryptExportKey");
}

TqmByteArray TqmCryptApiRsaKey::GetRsaPublicKey() {
    EVP_PKEY& key = RequireKey();
    // Gives the bare PKCS #1 RSAPublicKey, modulus and exponent without an algorithm identifier.
    // GetPublicKeyInfo wraps the same key in a SubjectPublicKeyInfo, which names the algorithm.
    return EncodeDer([&](unsigned char** out) { return i2d_PublicKey(&key, out); },
                     "CryptExportKey");
}

TqmByteArray TqmCryptApiRsaKey::GetPublicKeyInfo() {
    EVP_PKEY& key = RequireKey();
    return EncodeDer([&](unsigned char** out) { return i2d_PUBKEY(&key, out); },
                     "CryptEncodeObjectEx");
}

template <class Decode>
void TqmCryptApiRsaKey::ImportDer(const TqmByteArray& bytes, Decode decode, bool hasPrivateKey,
                                  const char* functionName) {
    // Empty input raises before the old key is dropped. Input that does not decode raises after
    // it, and the object is then left without a key.
    if (bytes.empty())
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    FKey.reset();
    TakeKey(DecodeDer(bytes, decode), hasPrivateKey, functionName);
}

void TqmCryptApiRsaKey::SetRsaPrivateKey(const TqmByteArray& bytes) {
    ImportDer(bytes, NarrowedRsaDecoder("type-specific", EVP_PKEY_KEYPAIR), true,
              "CryptDecodeObjectEx");
}

void TqmCryptApiRsaKey::SetPrivateKeyInfo(const TqmByteArray& bytes) {
    ImportDer(bytes, NarrowedRsaDecoder("PrivateKeyInfo", EVP_PKEY_KEYPAIR), true,
              "CryptDecodeObjectEx");
}

void TqmCryptApiRsaKey::SetRsaPublicKey(const TqmByteArray& bytes) {
    // PKCS #1 does not name its algorithm, so the key type has to be given to d2i_PublicKey.
    ImportDer(
        bytes,
        [](const unsigned char** in, long size) {
            return d2i_PublicKey(EVP_PKEY_RSA, nullptr, in, size);
        },
        false, "CryptDecodeObjectEx");
}

void TqmCryptApiRsaKey::SetPublicKeyInfo(const TqmByteArray& bytes) {
    // d2i_PUBKEY would ask every key manager whether the key is theirs.
    ImportDer(bytes, NarrowedRsaDecoder("SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY), false,
              "CryptImportPublicKeyInfoEx");
}

void TqmCryptApiRsaKey::SetRsaKey(const TqmByteArray& modulus, const TqmByteArray& exponent) {
    // Encoded integers often carry a leading zero byte as a sign. With it gone, a first byte of
    // zero can only mean that the whole modulus is zero.
    const TqmByteArray n = TqmBigIntegerHelper::TrimLeadingZeros(modulus);
    FKey.reset();
    // Like the empty DER forms: no modulus, no key.
    if (n.empty() || n[0] == 0)
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    LoadCryptLibraries();
    TBigNum bn(BN_bin2bn(n.data(), int(n.size()), nullptr));
    TBigNum be(BN_bin2bn(exponent.data(), int(exponent.size()), nullptr));
    // Plain pointers, all starting as null, so that the frees below can run whichever step failed.
    // Nothing between here and those frees raises an error.
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* context = nullptr;
    EVP_PKEY* key = nullptr;
    // Each step runs only if the ones before it succeeded; after a failure key stays null and
    // TakeKey raises. The builder refers to bn and be until OSSL_PARAM_BLD_to_param copies them,
    // so both must live at least that long.
    if (bn && be && builder != nullptr &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, bn.get()) &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, be.get()) &&
        (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
        (context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
        EVP_PKEY_fromdata_init(context) > 0)
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
    // The finished key does not depend on the context or the parameters. They are released before
    // TakeKey because it may raise.
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    TakeKey(key, false, "CryptImportKey");
}

void TqmCryptApiRsaKey::GetRsaKey(TqmByteArray& modulus, TqmByteArray& exponent) {
    EVP_PKEY& key = RequireKey();
    // Must start as null: EVP_PKEY_get_bn_param then allocates the numbers, and they belong to
    // this method.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (!EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_RSA_N, &n) ||
        !EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_RSA_E, &e)) {
        // n may already be allocated when reading e fails, and no owner holds it yet.
        BN_free(n);
        RaiseCryptError("CryptExportKey");
    }
    // From here the owners free both numbers, even if one of the copies below throws.
    TBigNum ownN(n);
    TBigNum ownE(e);
    modulus = BigNumBytes(n);
    exponent = BigNumBytes(e);
}

} // namespace qm
