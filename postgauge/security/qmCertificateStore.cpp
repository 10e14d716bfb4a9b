/*
 * Loads certificates and private keys from PEM, DER and PKCS#12 files, and translates chain
 * verification options into flag bits. LoadCertificatesFromFile picks the format by content, not
 * by file extension, and the format loaders pass their finds to AddAll, which pairs the key with a
 * certificate. LoadCertificateFromFile builds on it to choose one certificate, with a key from the
 * same file or another. The OpenSSL error queue is shared by all these steps, so it is cleared
 * between attempts to keep an old error out of a later message.
 */
#include "postgauge/security/qmCertificateStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>

#include "postgauge/core/qmStreams.h"
#include "postgauge/security/qmCertificate.h"
#include "postgauge/security/qmCryptUtils.h"

namespace qm {

uint32_t GetChainFlags(TqmCertificateChainVerifyFlags flags) {
    uint32_t result = 0;
    // The first three options exclude each other, and the earliest one tested wins; the rest are
    // added as separate bits. rfCheckAll with rfCacheEndCert gives 0x20000001, and adding
    // rfCheckEndOnly changes that to 0x10000001.
    if (flags.Contains(rfCheckEndOnly))
        result = 0x10000000;
    else if (flags.Contains(rfCheckAll))
        result = 0x20000000;
    else if (flags.Contains(rfExcludeRoot))
        result = 0x40000000;
    if (flags.Contains(rfCacheEndCert))
        result |= 0x1;
    if (flags.Contains(rfCheckCacheOnly))
        result |= 0x80000000;
    if (flags.Contains(rfUseCacheOnlyUrlRetrieval))
        result |= 0x4;
    if (flags.Contains(rfDisableRootAutoUpdate))
        result |= 0x100;
    if (flags.Contains(rfAccumulativeTimeout))
        result |= 0x8000000;
    return result;
}

unsigned long GetVerifyFlags(TqmCertificateChainVerifyFlags flags) {
    uint32_t chain = GetChainFlags(flags);
    if (chain & 0x10000000)
        return X509_V_FLAG_CRL_CHECK;
    // OpenSSL heeds X509_V_FLAG_CRL_CHECK_ALL only together with X509_V_FLAG_CRL_CHECK, so both
    // are set. rfExcludeRoot is treated like rfCheckAll here, and the options outside this group
    // have no effect on the result.
    if (chain & (0x20000000 | 0x40000000))
        return X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    return 0;
}

namespace {

using TBio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using TKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using TX509 = std::unique_ptr<X509, decltype(&X509_free)>;

// The BIO reads straight from bytes without copying, so the string must outlive it and stay
// unchanged.
TBio MemoryBio(const std::string& bytes) {
    return {BIO_new_mem_buf(bytes.data(), int(bytes.size())), &BIO_free};
}

bool IsPem(const std::string& bytes) {
    // The marker may stand anywhere, as PEM files can carry plain text before the first block.
    return bytes.find("-----BEGIN ") != std::string::npos;
}

// Hands OpenSSL the password given by the caller; without a callback it would prompt on the
// terminal. The returned length marks the end, so no terminating zero is written.
int PasswordCallback(char* buffer, int size, int, void* data) {
    const auto* password = static_cast<const std::string*>(data);
    int length = int(password->size()) < size ? int(password->size()) : size;
    std::memcpy(buffer, password->data(), size_t(length));
    return length;
}

[[noreturn]] void RaiseNoCertificate(const std::string& fileName) {
    // The code is 0 when the file was readable but held no certificate, and the message then ends
    // after the file name.
    int code = TakeLastCryptError();
    std::string text = "No certificate found in " + fileName;
    if (code != 0)
        text += ": " + GetCryptErrorText(code, "LoadCertificates");
    RaiseCryptErrorCode(text, code);
}

// Adds each certificate; the key goes with the first certificate it matches.
void AddAll(const std::vector<X509*>& certificates, EVP_PKEY* key, const std::string& keyFile,
            TqmCertificateList& list) {
    bool keyUsed = false;
    for (X509* certificate : certificates) {
        // Once the key is given away, later certificates get none, even a second copy of the
        // matching one.
        bool mine = key != nullptr && !keyUsed && X509_check_private_key(certificate, key) == 1;
        keyUsed = keyUsed || mine;
        // A key that does not match leaves an error in the queue, which is expected here and must
        // not show up in a later failure.
        ERR_clear_error();
        list.Add(std::make_unique<TqmCertificate>(certificate, mine ? key : nullptr,
                                                  mine ? keyFile : std::string()));
    }
}

void LoadPem(const std::string& bytes, const std::string& fileName, const std::string& password,
             TqmCertificateList& list) {
    TBio bio = MemoryBio(bytes);
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, PasswordCallback,
                                                        const_cast<std::string*>(&password));
    if (infos == nullptr)
        RaiseNoCertificate(fileName);
    std::vector<X509*> certificates;
    EVP_PKEY* key = nullptr;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr)
            certificates.push_back(info->x509);
        // An entry can hold key data that was not decoded, so dec_pkey is tested as well. The
        // first decoded key in the file is used.
        if (info->x_pkey != nullptr && info->x_pkey->dec_pkey != nullptr && key == nullptr)
            key = info->x_pkey->dec_pkey;
    }
    try {
        if (certificates.empty())
            RaiseNoCertificate(fileName);
        // The certificates and the key still belong to infos, which is freed only after AddAll,
        // when each TqmCertificate has its own references.
        AddAll(certificates, key, fileName, list);
    } catch (...) {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        throw;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

void LoadPkcs12(const std::string& bytes, const std::string& fileName, const std::string& password,
                TqmCertificateList& list) {
    TBio bio = MemoryBio(bytes);
    PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
    if (p12 == nullptr)
        RaiseNoCertificate(fileName);
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    int parsed = PKCS12_parse(p12, password.c_str(), &key, &certificate, &others);
    // The container is no longer needed whatever the outcome, so it is freed before the result is
    // checked.
    PKCS12_free(p12);
    if (parsed != 1)
        RaiseCryptError("PKCS12_parse");
    TKey keyGuard(key, &EVP_PKEY_free);
    TX509 certificateGuard(certificate, &X509_free);
    std::vector<X509*> certificates;
    // The certificate that belongs to the key goes first, ahead of the others in the container.
    // Without others the stack may be null, for which sk_X509_num returns -1 and the loop does not
    // run.
    if (certificate != nullptr)
        certificates.push_back(certificate);
    for (int i = 0; i < sk_X509_num(others); ++i)
        certificates.push_back(sk_X509_value(others, i));
    try {
        if (certificates.empty())
            RaiseNoCertificate(fileName);
        AddAll(certificates, key, fileName, list);
    } catch (...) {
        sk_X509_pop_free(others, X509_free);
        throw;
    }
    sk_X509_pop_free(others, X509_free);
}

TKey LoadKey(const std::string& fileName, const std::string& password) {
    std::string bytes = ReadFileBytes(fileName);
    TBio bio = MemoryBio(bytes);
    // The password serves PEM keys only; a DER key is read without it.
    EVP_PKEY* key = IsPem(bytes) ? PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback,
                                                           const_cast<std::string*>(&password))
                                 : d2i_PrivateKey_bio(bio.get(), nullptr);
    if (key == nullptr)
        RaiseCryptError("LoadPrivateKey");
    return {key, &EVP_PKEY_free};
}

} // namespace

void LoadCertificatesFromFile(const std::string& fileName, TqmCertificateList& list,
                              const std::string& password) {
    std::string bytes = ReadFileBytes(fileName);
    ERR_clear_error();
    if (IsPem(bytes)) {
        LoadPem(bytes, fileName, password, list);
        return;
    }
    // d2i_X509 moves the pointer it is given, so it gets one of its own.
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
    if (X509* certificate = d2i_X509(nullptr, &der, long(bytes.size()))) {
        TX509 guard(certificate, &X509_free);
        list.Add(std::make_unique<TqmCertificate>(certificate));
        return;
    }
    // The failed DER attempt left errors behind; clearing them makes the final message speak of
    // PKCS#12, the last format tried.
    ERR_clear_error();
    LoadPkcs12(bytes, fileName, password, list);
}

std::unique_ptr<TqmCertificate> LoadCertificateFromFile(const std::string& fileName,
                                                        const std::string& password,
                                                        const std::string& keyFileName) {
    TqmCertificateList list(true);
    LoadCertificatesFromFile(fileName, list, password);
    // Index 0 exists, because loading raises an exception when it finds no certificate.
    TqmCertificate* first = list.Items(0);
    // Without a key file, the certificate that received the key is preferred: in a file with the
    // issuer first and the client certificate second, the second is chosen.
    for (int i = 0; i < list.Count() && keyFileName.empty(); ++i)
        if (list.Items(i)->PrivateKey() != nullptr) {
            first = list.Items(i);
            break;
        }
    if (keyFileName.empty() || keyFileName == fileName)
        return std::make_unique<TqmCertificate>(first->CertContext(), first->PrivateKey(),
                                                first->KeyContainer());
    TKey key = LoadKey(keyFileName, password);
    // A separate key is compared with the first certificate only, so the certificate it belongs to
    // must come first in its file.
    if (X509_check_private_key(first->CertContext(), key.get()) != 1)
        RaiseCryptError("X509_check_private_key");
    // The list frees its items on return, so the result is a new object with its own references.
    return std::make_unique<TqmCertificate>(first->CertContext(), key.get(), keyFileName);
}

} // namespace qm
