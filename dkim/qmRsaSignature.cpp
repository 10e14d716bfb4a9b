/*
 * Makes and checks RSA PKCS #1 v1.5 signatures, with OpenSSL doing the key operations behind
 * CryptoAPI-style hash calls. Init comes first and creates the hash, Update feeds it, and a key
 * must be set after Init because Init drops the earlier one. Sign and CheckSignature then read the
 * digest through FinishHash and pass it to a fresh key context. IsValid and Verify share
 * CheckSignature and differ in how they report a failed check.
 */
#include "dkim/qmRsaSignature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "security/qmCryptHash.h"
#include "security/qmCryptUtils.h"

namespace {

// Frees the context on every way out, also when an error is raised halfway.
struct TPKeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using TPKeyContext = std::unique_ptr<EVP_PKEY_CTX, TPKeyContextDeleter>;

// Every id other than CALG_SHA1 maps to SHA256, so a further digest needs its own case here.
const char* DigestName(ALG_ID algorithm) {
    return algorithm == CALG_SHA1 ? "SHA1" : "SHA256";
}

// A context for PKCS #1 v1.5 signatures over a digest of the given algorithm.
TPKeyContext SignatureContext(EVP_PKEY* key, ALG_ID algorithm, bool sign,
                              const char* functionName) {
    TPKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // A null context counts as a failed start, so the test below stops before it touches the
    // context. Padding and digest can be set only after the init call. OpenSSL reports failure as
    // 0 or a negative number, hence the <= 0 tests.
    const int started = !context ? 0
                        : sign   ? EVP_PKEY_sign_init(context.get())
                                 : EVP_PKEY_verify_init(context.get());
    if (started <= 0 || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_get_digestbyname(DigestName(algorithm))) <=
            0)
        RaiseCryptError(functionName);
    return context;
}

} // namespace

void TqmSignature::Update(std::string_view text) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    Update(TqmByteArray(data, data + text.size()));
}

void TqmCryptApiSignatureRsa::Init() {
    // The hash was created from the provider, so it is released first.
    FHash.reset();
    FProvider.reset();
    FKey.reset();
    FHasPrivateKey = false;
    AcquireCryptContext(FProvider, GetProviderName(), GetProviderType());
    if (!CryptCreateHash(FProvider, GetAlgorithm(), 0, 0, FHash))
        RaiseCryptError("CryptCreateHash");
}

void TqmCryptApiSignatureRsa::Update(const TqmByteArray& bytes, int index, int count) {
    // The range is fitted to the array before the pointer is formed; an empty one leaves the hash
    // as it was.
    ClipRange(int(bytes.size()), index, count);
    if (count <= 0)
        return;
    if (!CryptHashData(FHash, bytes.data() + index, uint32_t(count), 0))
        RaiseCryptError("CryptHashData");
}

void TqmCryptApiSignatureRsa::SetKey(TqmRsaKey& key, bool privateKey) {
    FKeySpec = key.KeySpec();
    // Our own key objects share their key; any other goes through its DER form.
    if (auto* own = dynamic_cast<TqmCryptApiRsaKey*>(&key);
        own != nullptr && (privateKey ? own->HasPrivateKey() : own->HasKey())) {
        // FKey releases one reference when it is reset, so it needs one of its own beside the key
        // object's. Taking it before the reset also keeps the key alive when the same key is set
        // again.
        EVP_PKEY_up_ref(own->Handle());
        FKey.reset(own->Handle());
        // Records what was asked for, not what the key holds: after SetPublicKey, Sign refuses
        // even if the key has a private half.
        FHasPrivateKey = privateKey;
        return;
    }
    TqmCryptApiRsaKey copy;
    copy.Init();
    if (privateKey)
        copy.SetRsaPrivateKey(key.GetRsaPrivateKey());
    else
        copy.SetRsaPublicKey(key.GetRsaPublicKey());
    // The local copy gives up its reference on return; this one keeps the key for FKey.
    EVP_PKEY_up_ref(copy.Handle());
    FKey.reset(copy.Handle());
    FHasPrivateKey = privateKey;
}

void TqmCryptApiSignatureRsa::SetPrivateKey(TqmRsaKey& key) {
    SetKey(key, true);
}

void TqmCryptApiSignatureRsa::SetPublicKey(TqmRsaKey& key) {
    SetKey(key, false);
}

TqmByteArray TqmCryptApiSignatureRsa::FinishHash() {
    // The first call, without a buffer, only asks for the digest's size; the second fills the
    // buffer.
    uint32_t size = 0;
    if (!FHash || !CryptGetHashParam(FHash, HP_HASHVAL, nullptr, size, 0))
        RaiseCryptError("CryptGetHashParam");
    TqmByteArray digest(size, 0);
    if (!CryptGetHashParam(FHash, HP_HASHVAL, digest.data(), size, 0))
        RaiseCryptError("CryptGetHashParam");
    digest.resize(size);
    return digest;
}

TqmByteArray TqmCryptApiSignatureRsa::Sign() {
    if (!FKey || !FHasPrivateKey)
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    const TqmByteArray digest = FinishHash();
    TPKeyContext context = SignatureContext(FKey.get(), GetAlgorithm(), true, "CryptSignHash");
    // The null buffer asks for the largest possible size, 256 bytes for a 2048-bit key; the second
    // call sets the size really written.
    size_t size = 0;
    if (EVP_PKEY_sign(context.get(), nullptr, &size, digest.data(), digest.size()) <= 0)
        RaiseCryptError("CryptSignHash");
    TqmByteArray signature(size, 0);
    if (EVP_PKEY_sign(context.get(), signature.data(), &size, digest.data(), digest.size()) <= 0)
        RaiseCryptError("CryptSignHash");
    signature.resize(size);
    return signature;
}

bool TqmCryptApiSignatureRsa::CheckSignature(const TqmByteArray& signature) {
    if (!FKey)
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    const TqmByteArray digest = FinishHash();
    TPKeyContext context =
        SignatureContext(FKey.get(), GetAlgorithm(), false, "CryptVerifySignature");
    // Only 1 means a match. A mismatch and an error such as a signature of the wrong length both
    // become false here, whereas a missing key or hash raises.
    const bool valid = EVP_PKEY_verify(context.get(), signature.data(), signature.size(),
                                       digest.data(), digest.size()) == 1;
    if (!valid && ERR_peek_last_error() == 0)
        // A plain mismatch leaves no reason of its own; give Verify one.
        ERR_raise_data(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE, "the signature does not match");
    return valid;
}

bool TqmCryptApiSignatureRsa::IsValid(const TqmByteArray& signature) {
    const bool valid = CheckSignature(signature);
    // The reasons CheckSignature left in OpenSSL's queue are dropped, or a later, unrelated error
    // could be reported with them.
    if (!valid)
        ERR_clear_error();
    return valid;
}

void TqmCryptApiSignatureRsa::Verify(const TqmByteArray& signature) {
    if (!CheckSignature(signature))
        RaiseCryptError("CryptVerifySignature");
}
