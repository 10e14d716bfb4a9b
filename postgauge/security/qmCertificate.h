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

// OpenSSL's certificate, declared so that no OpenSSL header is needed here.
typedef struct x509_st X509;
// OpenSSL's key, declared so that no OpenSSL header is needed here.
typedef struct evp_pkey_st EVP_PKEY;

namespace qm {

// A certificate and, for a client certificate, its private key, with the facts applications show or
// check decoded once.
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

    // The certificate itself.
    X509* CertContext() const { return FCertContext; }
    // The private key of a client certificate; nullptr otherwise.
    EVP_PKEY* PrivateKey() const { return FPrivateKey; }

    // The subject's display name.
    const std::string& IssuedTo() const { return FIssuedTo; }
    // The subject's e-mail address, from the name or the alternative names.
    const std::string& Email() const { return FEmail; }
    // The issuer's display name.
    const std::string& IssuedBy() const { return FIssuedBy; }
    // The end of validity, local time.
    TDateTime ValidTo() const { return FValidTo; }
    // The start of validity, local time.
    TDateTime ValidFrom() const { return FValidFrom; }
    // The serial number in hex.
    const std::string& SerialNumber() const { return FSerialNumber; }
    // The alias of the certificate; empty when it has none.
    const std::string& FriendlyName() const { return FFriendlyName; }
    // The X.509 version (3 for v3).
    uint8_t Version() const { return FVersion; }
    // The file the private key came from.
    const std::string& KeyContainer() const { return FKeyContainer; }
    // The public key algorithm's object identifier.
    const std::string& PublicKeyAlgorithm() const { return FPublicKeyAlgorithm; }
    // The public key algorithm's name.
    const std::string& PublicKeyAlgorithmName() const { return FPublicKeyAlgorithmName; }
    // The signature algorithm's object identifier.
    const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
    // The signature algorithm's name.
    const std::string& SignatureAlgorithmName() const { return FSignatureAlgorithmName; }
    // The extended key usages' object identifiers.
    const std::string& EnhancedKeyUsage() const { return FEnhancedKeyUsage; }
    // The SHA-1 digest of the certificate, in hex.
    const std::string& Thumbprint() const { return FThumbprint; }
    // The subject key identifier in hex.
    const std::string& SubjectKeyIdentifier() const { return FSubjectKeyIdentifier; }
    // The public key's length in bits.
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
// The fields of certificate as "Name: value" lines (see TqmFieldValueFilter).
std::string CertificateFieldsText(const TqmCertificate& certificate,
                                  const TqmFieldValueFilter& valueFilter = nullptr);

// A list of certificates that owns its items or only refers to them.
class TqmCertificateList {
public:
    // A list that owns its items when ownsObjects is set.
    explicit TqmCertificateList(bool ownsObjects) : FOwnsObjects(ownsObjects) {}
    ~TqmCertificateList() { Clear(); }
    TqmCertificateList(const TqmCertificateList&) = delete;
    TqmCertificateList& operator=(const TqmCertificateList&) = delete;

    // The list owns the items added by pointer.
    bool OwnsObjects() const { return FOwnsObjects; }
    // An owning list takes certificate over; another one only refers to it.
    void Add(TqmCertificate* certificate);
    // The list keeps certificate whether it owns its other items or not.
    void Add(std::unique_ptr<TqmCertificate> certificate);
    // Removes every item, freeing those it owns.
    void Clear();
    // The number of items.
    int Count() const { return int(FItems.size()); }
    // The item at index; raises std::out_of_range outside 0..Count()-1.
    TqmCertificate* Items(int index) const { return FItems.at(size_t(index)); }

private:
    bool FOwnsObjects;
    std::vector<TqmCertificate*> FItems;
    std::vector<std::unique_ptr<TqmCertificate>> FOwned;
};

} // namespace qm
