/*
 * Turns an OpenSSL certificate into plain strings, dates and numbers, and keeps lists of such
 * certificates. The constructor takes its references and runs Decode once, which fills the fields
 * through the small helpers above it; the getters then only hand out stored values. Missing facts
 * mostly become empty text or zero, while an extended key usage extension that is present but
 * unreadable makes construction fail. CertificateFieldsText prints the stored fields, and
 * TqmCertificateList keeps the order of its items apart from their ownership.
 */
#include "postgauge/security/qmCertificate.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "postgauge/security/qmCryptUtils.h"

namespace qm {

namespace {

// Two upper-case digits per byte, high half first and leading zeros kept: the bytes 0A F3 give
// "0AF3".
std::string Hex(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string Utf8(const ASN1_STRING* value) {
    if (value == nullptr)
        return {};
    unsigned char* text = nullptr;
    int length = ASN1_STRING_to_UTF8(&text, value);
    if (length < 0)
        return {};
    // The length is passed on because the value may contain zero bytes; OpenSSL allocated the
    // converted text, so it is freed once copied.
    std::string result(reinterpret_cast<char*>(text), size_t(length));
    OPENSSL_free(text);
    return result;
}

std::string NameEntry(const X509_NAME* name, int nid) {
    // Searching from -1 starts at the first entry, so when an attribute occurs several times the
    // first one counts.
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

using TGeneralNames = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;

// The result is null when the extension is absent or cannot be decoded; FirstAltName accepts that
// and returns empty text.
TGeneralNames AltNames(X509* certificate, int nid) {
    return {static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, nid, nullptr, nullptr)),
            &GENERAL_NAMES_free};
}

// The first alternative name of one of the kinds (text kinds only), in the
// order of the kinds.
std::string FirstAltName(const GENERAL_NAMES* names, std::initializer_list<int> kinds) {
    if (names == nullptr)
        return {};
    // The kinds form the outer loop, so their order beats the order in the certificate: with
    // GEN_DNS before GEN_EMAIL, a DNS name wins even if an e-mail address is listed first.
    for (int kind : kinds)
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
            if (entry->type == kind)
                return Utf8(entry->d.ia5);
        }
    return {};
}

// The simple display name: the common name, else the unit, the organisation,
// the e-mail attribute, else an alternative name.
std::string SimpleDisplayName(const X509_NAME* name, const GENERAL_NAMES* altNames) {
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
        std::string text = NameEntry(name, nid);
        if (!text.empty())
            return text;
    }
    return FirstAltName(altNames, {GEN_DNS, GEN_URI, GEN_EMAIL});
}

std::string ObjectId(const ASN1_OBJECT* object) {
    char text[128];
    int length = OBJ_obj2txt(text, sizeof text, object, 1);
    return length > 0 ? std::string(text, size_t(length)) : std::string();
}

// The registered name of an identifier, or the identifier itself.
std::string ObjectName(const ASN1_OBJECT* object) {
    int nid = OBJ_obj2nid(object);
    // For example, 1.2.840.113549.1.1.11 gives "sha256WithRSAEncryption", while an identifier
    // OpenSSL has no entry for stays in dotted form.
    if (nid != NID_undef)
        if (const char* name = OBJ_nid2ln(nid))
            return name;
    return ObjectId(object);
}

TDateTime LocalDateTime(const ASN1_TIME* time) {
    struct tm parts = {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return 0;
    // Certificate times are in UTC, and timegm reads the parts as such; mktime would apply the
    // local offset before UTCToLocal does so again. A missing or unreadable time has already
    // returned 0.
    return UTCToLocal(UnixToDateTime(int64_t(timegm(&parts))));
}

// The serial number's content bytes as the certificate stores them.
std::string SerialText(const ASN1_INTEGER* serial) {
    unsigned char* der = nullptr;
    int length = i2d_ASN1_INTEGER(serial, &der);
    if (length <= 0)
        return {};
    const unsigned char* content = der;
    long contentLength = 0;
    int tag = 0, cls = 0;
    std::string text;
    // ASN1_get_object moves content past the tag and length and sets bit 0x80 on error. The
    // encoding 02 02 00 80 thus yields "0080", with the leading zero byte that keeps the number
    // positive.
    if (!(ASN1_get_object(&content, &contentLength, &tag, &cls, length) & 0x80))
        text = Hex(content, size_t(contentLength));
    OPENSSL_free(der);
    return text;
}

std::string ExtendedKeyUsage(X509* certificate) {
    int critical = 0;
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr));
    if (usages == nullptr) {
        // OpenSSL reports -1 only when the extension is absent, which is normal and gives empty
        // text. Any other value with a null result means it is repeated or malformed, and that
        // must not pass for a certificate without usage limits.
        if (critical == -1)
            return {};
        RaiseCryptError("CertGetEnhancedKeyUsage");
    }
    std::string text;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
        std::string id = ObjectId(sk_ASN1_OBJECT_value(usages, i));
        if (id.empty())
            continue;
        if (!text.empty())
            text += ',';
        text += id;
    }
    EXTENDED_KEY_USAGE_free(usages);
    return text;
}

} // namespace

TqmCertificate::TqmCertificate(X509* certificate, EVP_PKEY* privateKey,
                               const std::string& keyContainer)
    : FKeyContainer(keyContainer) {
    // The object holds its own references, so the caller may free its certificate and key right
    // after construction.
    X509_up_ref(certificate);
    FCertContext = certificate;
    if (privateKey != nullptr) {
        EVP_PKEY_up_ref(privateKey);
        FPrivateKey = privateKey;
    }
    try {
        Decode();
    } catch (...) {
        // A throwing constructor skips the destructor, so the references taken above are released
        // here. Freeing a null key does nothing.
        EVP_PKEY_free(FPrivateKey);
        X509_free(FCertContext);
        throw;
    }
}

TqmCertificate::~TqmCertificate() {
    EVP_PKEY_free(FPrivateKey);
    X509_free(FCertContext);
}

void TqmCertificate::Decode() {
    X509* certificate = FCertContext;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    TGeneralNames subjectAltNames = AltNames(certificate, NID_subject_alt_name);
    TGeneralNames issuerAltNames = AltNames(certificate, NID_issuer_alt_name);

    FIssuedTo = SimpleDisplayName(subject, subjectAltNames.get());
    FIssuedBy = SimpleDisplayName(X509_get_issuer_name(certificate), issuerAltNames.get());
    FEmail = NameEntry(subject, NID_pkcs9_emailAddress);
    // The e-mail attribute of the subject name goes first; the alternative names are asked only
    // when it gives nothing.
    if (FEmail.empty())
        FEmail = FirstAltName(subjectAltNames.get(), {GEN_EMAIL});
    FSerialNumber = SerialText(X509_get0_serialNumber(certificate));
    FValidFrom = LocalDateTime(X509_get0_notBefore(certificate));
    FValidTo = LocalDateTime(X509_get0_notAfter(certificate));
    // The alias is not part of the signed certificate but data kept beside it; PKCS12_parse, for
    // one, stores a friendly name there.
    if (const char* alias = reinterpret_cast<const char*>(X509_alias_get0(certificate, nullptr)))
        FFriendlyName = alias;
    FEnhancedKeyUsage = ExtendedKeyUsage(certificate);
    long version = X509_get_version(certificate);
    FVersion = version >= 0 && version <= 2 ? uint8_t(version) : 0;

    const X509_ALGOR* signature = nullptr;
    X509_get0_signature(nullptr, &signature, certificate);
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, signature);
    FSignatureAlgorithm = ObjectId(object);
    FSignatureAlgorithmName = ObjectName(object);

    object = nullptr;
    // The algorithm is read from the encoded key information, so it is known even when OpenSSL
    // cannot build a key from it; FKeyLength then stays 0.
    X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&object), nullptr, nullptr, nullptr,
                           X509_get_X509_PUBKEY(certificate));
    if (object != nullptr) {
        FPublicKeyAlgorithm = ObjectId(object);
        FPublicKeyAlgorithmName = ObjectName(object);
    }
    if (EVP_PKEY* key = X509_get0_pubkey(certificate))
        FKeyLength = EVP_PKEY_get_bits(key);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The digest covers the whole encoded certificate, signature included, so it identifies this
    // exact certificate and not just its key.
    if (X509_digest(certificate, EVP_sha1(), digest, &digestLength) == 1)
        FThumbprint = Hex(digest, digestLength);
    if (const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(certificate))
        FSubjectKeyIdentifier =
            Hex(ASN1_STRING_get0_data(keyId), size_t(ASN1_STRING_length(keyId)));
}

namespace {

std::string DateText(TDateTime value) {
    int year, month, day, hour, minute, second, msec;
    DecodeDate(value, year, month, day);
    DecodeTime(value, hour, minute, second, msec);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                  minute, second);
    return text;
}

} // namespace

std::string CertificateFieldsText(const TqmCertificate& c, const TqmFieldValueFilter& valueFilter) {
    const std::pair<const char*, std::string> fields[] = {
        {"IssuedTo", c.IssuedTo()},
        {"Email", c.Email()},
        {"IssuedBy", c.IssuedBy()},
        {"ValidTo", DateText(c.ValidTo())},
        {"ValidFrom", DateText(c.ValidFrom())},
        {"SerialNumber", c.SerialNumber()},
        {"FriendlyName", c.FriendlyName()},
        {"Version", std::to_string(c.Version())},
        {"KeyContainer", c.KeyContainer()},
        {"PublicKeyAlgorithm", c.PublicKeyAlgorithm()},
        {"PublicKeyAlgorithmName", c.PublicKeyAlgorithmName()},
        {"SignatureAlgorithm", c.SignatureAlgorithm()},
        {"SignatureAlgorithmName", c.SignatureAlgorithmName()},
        {"EnhancedKeyUsage", c.EnhancedKeyUsage()},
        {"Thumbprint", c.Thumbprint()},
        {"SubjectKeyIdentifier", c.SubjectKeyIdentifier()},
        {"KeyLength", std::to_string(c.KeyLength())},
    };
    std::string text;
    for (const auto& [name, value] : fields)
        text += std::string(name) + ": " + (valueFilter ? valueFilter(value) : value) + "\n";
    return text;
}

void TqmCertificateList::Add(TqmCertificate* certificate) {
    // FItems lists everything in order, FOwned only what must be deleted. A pointer may be added
    // to an owning list just once, since each entry in FOwned deletes it.
    if (FOwnsObjects)
        FOwned.emplace_back(certificate);
    FItems.push_back(certificate);
}

void TqmCertificateList::Add(std::unique_ptr<TqmCertificate> certificate) {
    // The pointer must be read before the move, which leaves certificate null.
    FItems.push_back(certificate.get());
    FOwned.push_back(std::move(certificate));
}

void TqmCertificateList::Clear() {
    // The plain pointers go first, so FItems never refers to deleted certificates. Pointers
    // obtained earlier from Items to owned certificates are invalid afterwards.
    FItems.clear();
    FOwned.clear();
}

} // namespace qm
