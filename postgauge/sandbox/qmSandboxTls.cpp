/*
 * Gives the sandbox a TLS identity that exists only in memory. The constructor makes a P-256 key,
 * lets it sign a certificate for its own public half, keeps that certificate as PEM text and loads
 * both into one server context. Each object therefore has a different certificate, and a client
 * that verifies the server needs the PEM from the same object. OpenSSL results passed to Check
 * turn into exceptions when they report failure.
 */
#include "postgauge/sandbox/qmSandboxTls.h"

#include "postgauge/security/qmCryptUtils.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qm {

namespace {

struct TKeyFree {
    void operator()(EVP_PKEY* AKey) const { EVP_PKEY_free(AKey); }
};
struct TCertificateFree {
    void operator()(X509* ACertificate) const { X509_free(ACertificate); }
};
struct TBioFree {
    void operator()(BIO* ABio) const { BIO_free(ABio); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCertificate = std::unique_ptr<X509, TCertificateFree>;

constexpr long ValidDays = 30;

void Check(bool AOk, const char* AFunction) {
    if (!AOk)
        RaiseCryptError(AFunction);
}

TKey NewKey() {
    TKey key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "EVP_EC_gen");
    return key;
}

void AddExtension(X509* ACertificate, int ANid, const char* AValue) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject here, as it signs itself. The "hash" value needs
    // the subject to find the public key it digests, so the key must be set before that extension
    // is added.
    X509V3_set_ctx(&context, ACertificate, ACertificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, ANid, AValue);
    Check(extension != nullptr, "X509V3_EXT_conf_nid");
    int added = X509_add_ext(ACertificate, extension, -1);
    // X509_add_ext stores a copy, so this one is freed before the result is checked and does not
    // leak on failure.
    X509_EXTENSION_free(extension);
    Check(added == 1, "X509_add_ext");
}

TCertificate NewCertificate(EVP_PKEY* AKey) {
    TCertificate certificate(X509_new());
    Check(certificate != nullptr, "X509_new");
    X509* x = certificate.get();
    Check(X509_set_version(x, 2) == 1, "X509_set_version");
    unsigned char serial[16];
    Check(RAND_bytes(serial, sizeof(serial)) == 1, "RAND_bytes");
    // Clearing the top bit keeps the serial within 127 bits: a first byte of 0xC3 becomes 0x43.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
    Check(number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x)), "BN_to_ASN1_INTEGER");
    BN_free(number);
    // A day back, so that a client whose clock is a little behind accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -24 * 60 * 60);
    // Counted from now, not from the start date, so the certificate spans 31 days in all.
    X509_gmtime_adj(X509_getm_notAfter(x), ValidDays * 24 * 60 * 60);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Post Gauge sandbox"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    Check(X509_set_issuer_name(x, name) == 1, "X509_set_issuer_name");
    Check(X509_set_pubkey(x, AKey) == 1, "X509_set_pubkey");
    AddExtension(x, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, NID_key_usage, "critical,digitalSignature,keyCertSign");
    AddExtension(x, NID_ext_key_usage, "serverAuth");
    AddExtension(x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    AddExtension(x, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension set above.
    Check(X509_sign(x, AKey, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

std::string ToPem(X509* ACertificate) {
    std::unique_ptr<BIO, TBioFree> memory(BIO_new(BIO_s_mem()));
    Check(memory && PEM_write_bio_X509(memory.get(), ACertificate) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
    // copied by size before the BIO goes.
    long size = BIO_get_mem_data(memory.get(), &data);
    return std::string(data, size_t(size));
}

} // namespace

TqmSandboxTls::TqmSandboxTls() {
    TKey key = NewKey();
    TCertificate certificate = NewCertificate(key.get());
    FCertificatePem = ToPem(certificate.get());
    FContext = SSL_CTX_new(TLS_server_method());
    Check(FContext != nullptr, "SSL_CTX_new");
    if (SSL_CTX_use_certificate(FContext, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(FContext, key.get()) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        SSL_CTX_free(FContext);
        FContext = nullptr;
        RaiseCryptError("SSL_CTX_use_certificate");
    }
}

TqmSandboxTls::~TqmSandboxTls() {
    SSL_CTX_free(FContext);
}

} // namespace qm
