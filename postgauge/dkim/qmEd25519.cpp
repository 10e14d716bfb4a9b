/*
 * Holds Ed25519 keys in OpenSSL handles and signs or checks the SHA-256 digest of data with them.
 * A TqmEd25519Key gets its key from raw bytes, PKCS #8 or generation, and TakeKey stores the
 * result. The signature object takes a counted reference to that key, gathers data through Update,
 * and finishes the hash in Sign or CheckSignature. A key must therefore be set after Init, which
 * drops it, and before signing or checking. Failures inside OpenSSL go through its error queue,
 * from which the raised error gets its code and text.
 */
#include "postgauge/dkim/qmEd25519.h"

#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "postgauge/security/qmCryptUtils.h"

namespace qm {

namespace {

constexpr size_t Ed25519KeySize = 32;

struct TDigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using TDigestContext = std::unique_ptr<EVP_MD_CTX, TDigestContextDeleter>;

// OpenSSL's own refusal of a raw key of the wrong size says only "key setup
// failed"; say why.
void CheckKeySize(const TqmByteArray& bytes, const char* functionName) {
    if (bytes.size() == Ed25519KeySize)
        return;
    ERR_raise_data(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH, "an Ed25519 key has 32 bytes");
    RaiseCryptError(functionName);
}

TqmByteArray RawKey(EVP_PKEY& key, bool privateKey, const char* functionName) {
    TqmByteArray bytes(Ed25519KeySize, 0);
    // In and out: the room in the buffer before the call, the number of bytes written after it.
    size_t size = bytes.size();
    const int done = privateKey ? EVP_PKEY_get_raw_private_key(&key, bytes.data(), &size)
                                : EVP_PKEY_get_raw_public_key(&key, bytes.data(), &size);
    if (done <= 0)
        RaiseCryptError(functionName);
    bytes.resize(size);
    return bytes;
}

TDigestContext StartContext(EVP_PKEY* key, bool sign, const char* functionName) {
    TDigestContext context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing, and OpenSSL refuses a separate one
    // for this key type. A context that could not be allocated counts as a failed start.
    const int started = !context ? 0
                        : sign
                            ? EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key)
                            : EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key);
    if (started <= 0)
        RaiseCryptError(functionName);
    return context;
}

} // namespace

void TqmEd25519Key::Init() {
    FKey.reset();
    FHasPrivateKey = false;
}

EVP_PKEY& TqmEd25519Key::RequireKey() const {
    if (!FKey)
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    return *FKey;
}

void TqmEd25519Key::TakeKey(EVP_PKEY* key, bool hasPrivateKey, const char* functionName) {
    // Raised before FKey is touched, so a failed call leaves the earlier key in place. Otherwise
    // this object becomes the owner of key and frees the one it held.
    if (key == nullptr)
        RaiseCryptError(functionName);
    FKey.reset(key);
    FHasPrivateKey = hasPrivateKey;
}

void TqmEd25519Key::GenerateKey() {
    TakeKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), true, "CryptGenKey");
}

TqmByteArray TqmEd25519Key::GetPrivateKey() const {
    // RequireKey alone would not do here: it is also satisfied by a key that has just the public
    // part.
    if (!HasPrivateKey())
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    return RawKey(RequireKey(), true, "CryptExportKey");
}

TqmByteArray TqmEd25519Key::GetPublicKey() const {
    return RawKey(RequireKey(), false, "CryptExportKey");
}

void TqmEd25519Key::SetPrivateKey(const TqmByteArray& bytes) {
    if (bytes.empty())
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    CheckKeySize(bytes, "CryptImportKey");
    TakeKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()),
            true, "CryptImportKey");
}

void TqmEd25519Key::SetPrivateKeyInfo(const TqmByteArray& bytes) {
    if (bytes.empty())
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    // RFC 8410's form without attributes, as openssl writes it, is a fixed
    // prefix and the seed: no decoder is needed for it.
    static const uint8_t prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                     0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    // The prefix has 16 bytes, so this form is exactly 48 bytes long; the last 32 go to
    // SetPrivateKey as the seed.
    if (bytes.size() == sizeof prefix + Ed25519KeySize &&
        std::equal(std::begin(prefix), std::end(prefix), bytes.begin())) {
        SetPrivateKey(TqmByteArray(bytes.begin() + sizeof prefix, bytes.end()));
        return;
    }
    // Any other form: the decoder narrowed to the one type and structure.
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* context = OSSL_DECODER_CTX_new_for_pkey(
        &key, "DER", "PrivateKeyInfo", "ED25519", EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const unsigned char* in = bytes.data();
    size_t left = bytes.size();
    // The decoder moves in forward and lowers left by what it has read, so left is zero only if
    // the key took up all of bytes.
    const bool decoded =
        context != nullptr && OSSL_DECODER_from_data(context, &in, &left) == 1 && key != nullptr;
    OSSL_DECODER_CTX_free(context);
    if (decoded && left != 0)
        ERR_raise_data(ERR_LIB_ASN1, ERR_R_PASSED_INVALID_ARGUMENT, "trailing data after the key");
    // A key followed by extra bytes is refused although it was decoded, so it has to be freed
    // here; EVP_PKEY_free ignores a null pointer. Unlike a wrong size in SetPrivateKey, this
    // failure also drops the key held before.
    if (!decoded || left != 0) {
        EVP_PKEY_free(key);
        FKey.reset();
        FHasPrivateKey = false;
        RaiseCryptError("CryptDecodeObjectEx");
    }
    TakeKey(key, true, "CryptDecodeObjectEx");
}

void TqmEd25519Key::SetPublicKey(const TqmByteArray& bytes) {
    if (bytes.empty())
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    CheckKeySize(bytes, "CryptImportKey");
    TakeKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()),
            false, "CryptImportKey");
}

// Starts a new hash and lets go of the key as well, so the key has to be set again before Sign or
// a check.
void TqmSignatureEd25519Sha256::Init() {
    FHash.Init();
    FKey.reset();
    FHasPrivateKey = false;
}

void TqmSignatureEd25519Sha256::Update(const TqmByteArray& bytes, int index, int count) {
    FHash.Update(bytes, index, count);
}

void TqmSignatureEd25519Sha256::SetPrivateKey(const TqmEd25519Key& key) {
    if (!key.HasPrivateKey())
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    // The reference is taken before reset releases the old one, so setting the same key twice
    // cannot free it in between. Afterwards the key object may be cleared or destroyed without
    // affecting this signature.
    EVP_PKEY_up_ref(key.Handle());
    FKey.reset(key.Handle());
    FHasPrivateKey = true;
}

void TqmSignatureEd25519Sha256::SetPublicKey(const TqmEd25519Key& key) {
    if (!key.HasKey())
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    EVP_PKEY_up_ref(key.Handle());
    FKey.reset(key.Handle());
    // Makes Sign raise the missing-key error even if a private key was set before.
    FHasPrivateKey = false;
}

TqmByteArray TqmSignatureEd25519Sha256::Sign() {
    // Checked before the hash is finished, so a missing key does not use up the data gathered so
    // far.
    if (!FKey || !FHasPrivateKey)
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    TqmByteArray digest;
    FHash.Done(digest);
    TDigestContext context = StartContext(FKey.get(), true, "CryptSignHash");
    // An Ed25519 signature has 64 bytes. EVP_DigestSign reads size as the room available and sets
    // it to the length written.
    size_t size = 64;
    TqmByteArray signature(size, 0);
    // The one-shot call is needed because OpenSSL offers no piecewise signing for Ed25519. Its
    // message is the 32-byte digest.
    if (EVP_DigestSign(context.get(), signature.data(), &size, digest.data(), digest.size()) <= 0)
        RaiseCryptError("CryptSignHash");
    signature.resize(size);
    return signature;
}

bool TqmSignatureEd25519Sha256::CheckSignature(const TqmByteArray& signature) {
    // A private key serves here too, since it includes the public part.
    if (!FKey)
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    TqmByteArray digest;
    FHash.Done(digest);
    TDigestContext context = StartContext(FKey.get(), false, "CryptVerifySignature");
    const bool valid = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                        digest.data(), digest.size()) == 1;
    // A mismatch can leave OpenSSL's error queue empty; this entry gives Verify a reason to
    // report.
    if (!valid && ERR_peek_last_error() == 0)
        ERR_raise_data(ERR_LIB_EC, EC_R_BAD_SIGNATURE, "the signature does not match");
    return valid;
}

bool TqmSignatureEd25519Sha256::IsValid(const TqmByteArray& signature) {
    const bool valid = CheckSignature(signature);
    // A mismatch is an ordinary answer here, so its queue entries are removed and cannot be taken
    // for the cause of a later failure. A missing key still raises.
    if (!valid)
        ERR_clear_error();
    return valid;
}

void TqmSignatureEd25519Sha256::Verify(const TqmByteArray& signature) {
    if (!CheckSignature(signature))
        RaiseCryptError("CryptVerifySignature");
}

} // namespace qm
