/*
 * Makes and checks RSA signatures over a running SHA-1 or SHA-256 hash. A caller runs Init, sets a
 * key, feeds data through Update and ends with Sign, Verify or IsValid, which close the hash and
 * hand its digest to OpenSSL. The hash side goes through CryptoAPI-style calls, the key side
 * through an OpenSSL context that is cached between signatures. Init drops the key as well as the
 * hash, so the key has to be set after it, not before.
 */
#include "postgauge/dkim/qmRsaSignature.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "postgauge/security/qmCryptHash.h"
#include "postgauge/security/qmCryptUtils.h"

namespace qm {

namespace {

using TPKeyContext = std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)>;

// A context for PKCS #1 v1.5 signatures over a digest of the given algorithm.
// Padding and digest go in with the init call: one parameter pass instead of a
// digest lookup and two control calls.
TPKeyContext SignatureContext(EVP_PKEY* key, ALG_ID algorithm, bool sign,
                              const char* functionName) {
    // The unique_ptr frees the context when RaiseCryptError throws below.
    TPKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
    // OpenSSL's parameter constructors take a non-const char*, hence the local arrays; the length
    // 0 passed with them makes OpenSSL measure the string itself.
    char padding[] = OSSL_PKEY_RSA_PAD_MODE_PKCSV15;
    char sha1[] = "SHA1";
    char sha256[] = "SHA256";
    // Anything but CALG_SHA1 is signed as SHA-256, so a further algorithm needs its own branch
    // here.
    char* digest = algorithm == CALG_SHA1 ? sha1 : sha256;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, padding, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    // A context that could not be made counts as a failed start, so both failures are raised at
    // one place.
    const int started = !context ? 0
                        : sign   ? EVP_PKEY_sign_init_ex(context.get(), params)
                                 : EVP_PKEY_verify_init_ex(context.get(), params);
    if (started <= 0)
        RaiseCryptError(functionName);
    return context;
}

} // namespace

void TqmCryptApiSignatureRsa::TContextDeleter::operator()(EVP_PKEY_CTX* context) const {
    EVP_PKEY_CTX_free(context);
}

EVP_PKEY_CTX* TqmCryptApiSignatureRsa::Context(bool sign, const char* functionName) {
    // The context keeps its key alive, so an equal pointer is the same key.
    if (!FContext || FContextKey != FKey.get() || FContextSigns != sign) {
        // Emptied first: if SignatureContext throws, FContext is null and the next call builds
        // anew instead of using a context that does not fit.
        FContext.reset();
        FContext.reset(SignatureContext(FKey.get(), GetAlgorithm(), sign, functionName).release());
        FContextKey = FKey.get();
        FContextSigns = sign;
    }
    return FContext.get();
}

void TqmSignature::Update(std::string_view text) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    // The text is copied into a byte array, which the overload for whole arrays passes on to the
    // virtual Update.
    Update(TqmByteArray(data, data + text.size()));
}

void TqmCryptApiSignatureRsa::Init() {
    // The hash goes before the provider it was created from.
    FHash.reset();
    FProvider.reset();
    FKey.reset();
    FHasPrivateKey = false;
    // FContext is left alone on purpose: when the same key is set again, Context finds an equal
    // pointer and skips the setup.
    AcquireCryptContext(FProvider, GetProviderName(), GetProviderType());
    if (!CryptCreateHash(FProvider, GetAlgorithm(), 0, 0, FHash))
        RaiseCryptError("CryptCreateHash");
}

void TqmCryptApiSignatureRsa::Update(const TqmByteArray& bytes, int index, int count) {
    ClipRange(int(bytes.size()), index, count);
    // Nothing is left after clipping, for example with an empty array, so there is nothing to
    // hash.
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
        // The reference is taken before reset drops the old one, so setting the key that is
        // already held does not free it in between.
        EVP_PKEY_up_ref(own->Handle());
        FKey.reset(own->Handle());
        FHasPrivateKey = privateKey;
        return;
    }
    // Also reached by our own object when it lacks the part asked for; its getter then raises
    // CRYPT_ERR_KEY_REQUIRED and FKey stays as it was.
    TqmCryptApiRsaKey copy;
    copy.Init();
    if (privateKey)
        copy.SetRsaPrivateKey(key.GetRsaPrivateKey());
    else
        copy.SetRsaPublicKey(key.GetRsaPublicKey());
    // copy frees its own reference at the end of this method; the extra one keeps the key alive
    // for FKey.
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

// Asks for the digest's size first and then for its bytes. Without a hash, that is before Init, it
// raises.
TqmByteArray TqmCryptApiSignatureRsa::FinishHash() {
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
    // The key is tested before this, so a missing key raises while the hash is still open for more
    // data.
    const TqmByteArray digest = FinishHash();
    EVP_PKEY_CTX* context = Context(true, "CryptSignHash");
    size_t size = 0;
    // With no output buffer OpenSSL only reports the largest size a signature can take; the second
    // call sets size to the bytes written.
    if (EVP_PKEY_sign(context, nullptr, &size, digest.data(), digest.size()) <= 0)
        RaiseCryptError("CryptSignHash");
    TqmByteArray signature(size, 0);
    if (EVP_PKEY_sign(context, signature.data(), &size, digest.data(), digest.size()) <= 0)
        RaiseCryptError("CryptSignHash");
    signature.resize(size);
    return signature;
}

bool TqmCryptApiSignatureRsa::CheckSignature(const TqmByteArray& signature) {
    if (!FKey)
        RaiseCryptErrorCode(SCryptKeyRequired, CRYPT_ERR_KEY_REQUIRED);
    const TqmByteArray digest = FinishHash();
    EVP_PKEY_CTX* context = Context(false, "CryptVerifySignature");
    // Only 1 means a match; 0 and negative results both count as not valid.
    const bool valid = EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(),
                                       digest.size()) == 1;
    if (!valid && ERR_peek_last_error() == 0)
        // A plain mismatch leaves no reason of its own; give Verify one.
        ERR_raise_data(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE, "the signature does not match");
    return valid;
}

bool TqmCryptApiSignatureRsa::IsValid(const TqmByteArray& signature) {
    const bool valid = CheckSignature(signature);
    // The reason CheckSignature left is removed, so that a later failure on this thread is not
    // reported with it. A missing key still raises.
    if (!valid)
        ERR_clear_error();
    return valid;
}

void TqmCryptApiSignatureRsa::Verify(const TqmByteArray& signature) {
    if (!CheckSignature(signature))
        RaiseCryptError("CryptVerifySignature");
}

} // namespace qm
