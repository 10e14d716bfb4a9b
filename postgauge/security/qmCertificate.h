#pragma once
// A certificate with the facts applications show or check, decoded once, and a
// list of certificates that owns its items or not.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "postgauge/core/qmDateTime.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace qm {

class TqmCertificate {
public:
    // Takes a reference of its own on certificate (and on privateKey, the key of a
    // client certificate); the caller keeps and frees its own. keyContainer names
    // the file the key came from. Raises EqmCryptError when the extended key usage
    // extension cannot be decoded.
    explicit TqmCertificate(X509* certificate, EVP_PKEY* privateKey = nullptr,
                            const std::string& keyContainer = {});
    ~TqmCertificate();
    TqmCertificate(const TqmCertificate&) = delete;
    TqmCertificate& operator=(const TqmCertificate&) = delete;

    X509* CertContext() const { return FCertContext; }
    EVP_PKEY* PrivateKey() const { return FPrivateKey; }

    const std::string& IssuedTo() const { return FIssuedTo; }
    const std::string& Email() const { return FEmail; }
    const std::string& IssuedBy() const { return FIssuedBy; }
    TDateTime ValidTo() const { return FValidTo; }
    TDateTime ValidFrom() const { return FValidFrom; }
    const std::string& SerialNumber() const { return FSerialNumber; }
    const std::string& FriendlyName() const { return FFriendlyName; }
    uint8_t Version() const { return FVersion; }
    const std::string& KeyContainer() const { return FKeyContainer; }
    const std::string& PublicKeyAlgorithm() const { return FPublicKeyAlgorithm; }
    const std::string& PublicKeyAlgorithmName() const { return FPublicKeyAlgorithmName; }
    const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
    const std::string& SignatureAlgorithmName() const { return FSignatureAlgorithmName; }
    const std::string& EnhancedKeyUsage() const { return FEnhancedKeyUsage; }
    const std::string& Thumbprint() const { return FThumbprint; }
    const std::string& SubjectKeyIdentifier() const { return FSubjectKeyIdentifier; }
    int KeyLength() const { return FKeyLength; }

private:
    void Decode();

    X509* FCertContext = nullptr;
    EVP_PKEY* FPrivateKey = nullptr;
    std::string FIssuedTo;
    std::string FEmail;
    std::string FIssuedBy;
    TDateTime FValidTo = 0;
    TDateTime FValidFrom = 0;
    std::string FSerialNumber;
    std::string FFriendlyName;
    uint8_t FVersion = 0;
    std::string FKeyContainer;
    std::string FPublicKeyAlgorithm;
    std::string FPublicKeyAlgorithmName;
    std::string FSignatureAlgorithm;
    std::string FSignatureAlgorithmName;
    std::string FEnhancedKeyUsage;
    std::string FThumbprint;
    std::string FSubjectKeyIdentifier;
    int FKeyLength = 0;
};

// The fields of a certificate as "Name: value" lines, in field order; dates as
// local "YYYY-MM-DD hh:mm:ss". A value filter, when given, makes each value fit
// for where it is shown (names come from the certificate's maker).
using TqmFieldValueFilter = std::function<std::string(std::string_view AValue)>;
std::string CertificateFieldsText(const TqmCertificate& certificate,
                                  const TqmFieldValueFilter& valueFilter = nullptr);

class TqmCertificateList {
public:
    explicit TqmCertificateList(bool ownsObjects) : FOwnsObjects(ownsObjects) {}
    ~TqmCertificateList() { Clear(); }
    TqmCertificateList(const TqmCertificateList&) = delete;
    TqmCertificateList& operator=(const TqmCertificateList&) = delete;

    bool OwnsObjects() const { return FOwnsObjects; }
    // An owning list takes certificate over; another one only refers to it.
    void Add(TqmCertificate* certificate);
    // The list keeps certificate whether it owns its other items or not.
    void Add(std::unique_ptr<TqmCertificate> certificate);
    void Clear();
    int Count() const { return int(FItems.size()); }
    TqmCertificate* Items(int index) const { return FItems.at(size_t(index)); }

private:
    bool FOwnsObjects;
    std::vector<TqmCertificate*> FItems;
    std::vector<std::unique_ptr<TqmCertificate>> FOwned;
};

} // namespace qm
