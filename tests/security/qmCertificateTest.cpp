/*
 * Checks the certificate classes against the openssl tool and against known values of the fixture.
 * The helpers at the top cut fields out of openssl's text form and bring them into the form the
 * getters return; ExpectFieldsMatchOpenSsl compares a file field by field with them. The other
 * tests cover loading from PEM, DER and PKCS#12, load errors, list ownership and the chain flags.
 * Tests that need files start with REQUIRE_CERTIFICATES, which skips them when the fixture has
 * none.
 */
#include "postgauge/security/qmCertificate.h"
#include "postgauge/security/qmCertificateStore.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cmath>
#include <ctime>
#include <regex>
#include <sstream>

#include "postgauge/core/qmExceptions.h"
#include "postgauge/security/qmCryptUtils.h"
#include "qmCertificateFixture.h"

using namespace qm;

namespace {

// The cast is needed because toupper is undefined for negative char values.
std::string Upper(std::string text) {
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Drops white space as well, so a trailing line end goes too: "0A:02:01" becomes "0A0201".
std::string WithoutColons(std::string text) {
    std::string out;
    for (char c : text)
        if (c != ':' && !std::isspace(static_cast<unsigned char>(c)))
            out += c;
    return out;
}

// The value after "label" in openssl's text form: the rest of the line, or the
// next line when the label ends its line.
std::string Field(const std::string& text, const std::string& label) {
    // The first occurrence counts. A label that isn't there gives an empty string, which is also
    // what the getters are expected to return for a missing extension.
    size_t at = text.find(label);
    if (at == std::string::npos)
        return {};
    at += label.size();
    size_t end = text.find('\n', at);
    std::string rest = text.substr(at, end - at);
    // Extension labels end their line, perhaps with a blank after the colon, and their value
    // stands on the next one.
    if (rest.find_first_not_of(" ") == std::string::npos) {
        size_t next = text.find('\n', end + 1);
        rest = text.substr(end + 1, next - end - 1);
    }
    rest.erase(0, rest.find_first_not_of(" "));
    return rest;
}

// Takes a name or a dotted number: "rsaEncryption" gives 1.2.840.113549.1.1.1. Text that OpenSSL
// doesn't know comes back unchanged, so a comparison fails visibly instead of crashing.
std::string NumericOid(const std::string& name) {
    ASN1_OBJECT* object = OBJ_txt2obj(name.c_str(), 0);
    if (object == nullptr)
        return name;
    char text[128];
    // The last argument asks for the dotted form even where a name exists.
    OBJ_obj2txt(text, sizeof text, object, 1);
    ASN1_OBJECT_free(object);
    return text;
}

// The key must stand at the start or after a comma and a blank, so it can't match the tail of
// another key. From "C = DE, O = Post Gauge, CN = localhost" the key O gives "Post Gauge". A value
// ends at the first comma.
std::string Attribute(const std::string& name, const std::string& key) {
    std::smatch match;
    if (std::regex_search(name, match, std::regex("(^|, )" + key + " = ([^,]*)")))
        return match[2];
    return {};
}

// openssl prints GMT, so timegm reads the parts as UTC, and the result is turned into local time
// to match the getters. The format ends at the year and leaves the zone unread.
TDateTime OpenSslDate(const std::string& text) {
    struct tm parts = {};
    strptime(text.c_str(), "%b %d %H:%M:%S %Y", &parts);
    return UTCToLocal(UnixToDateTime(int64_t(timegm(&parts))));
}

// openssl prints short serials as a decimal with hex in brackets, and long ones as pairs with
// colons on the next line. For serial 0x0A0201 the line is "655873 (0xa0201)", which gives A0201
// and, padded to whole bytes, 0A0201.
std::string SerialFromText(const std::string& text) {
    std::string line = Field(text, "Serial Number:");
    std::smatch match;
    std::string hex;
    if (std::regex_search(line, match, std::regex(R"(\(0x([0-9a-fA-F]+)\))")))
        hex = match[1];
    else
        hex = WithoutColons(line);
    hex = Upper(hex);
    if (hex.size() % 2)
        hex = "0" + hex;
    return hex;
}

// Every field of the certificate against openssl's own reading of the file.
void ExpectFieldsMatchOpenSsl(const std::string& file) {
    // Names the file in each failure, since one test runs this for several files.
    SCOPED_TRACE(file);
    std::string text = RunCommand("openssl x509 -in '" + file + "' -text -noout");
    std::string fingerprint =
        RunCommand("openssl x509 -in '" + file + "' -noout -fingerprint -sha1");
    // A failed ASSERT leaves this helper but not the calling test, whose loop goes on with the
    // next file.
    ASSERT_FALSE(text.empty());
    auto certificate = LoadCertificateFromFile(file);

    std::string subject = Field(text, "Subject:");
    std::string issuer = Field(text, "Issuer:");
    // The organization stands in when the subject has no common name, as in the altmail
    // certificate.
    std::string issuedTo = Attribute(subject, "CN");
    if (issuedTo.empty())
        issuedTo = Attribute(subject, "O");
    EXPECT_EQ(certificate->IssuedTo(), issuedTo);
    EXPECT_EQ(certificate->IssuedBy(), Attribute(issuer, "CN"));
    // An address in the subject comes first; otherwise the first one in the alternative names is
    // expected.
    std::string email = Attribute(subject, "emailAddress");
    if (email.empty()) {
        std::smatch match;
        std::string alt = Field(text, "X509v3 Subject Alternative Name:");
        if (std::regex_search(alt, match, std::regex("email:([^,]*)")))
            email = match[1];
    }
    EXPECT_EQ(certificate->Email(), email);
    EXPECT_EQ(certificate->SerialNumber(), SerialFromText(text));
    // The dates are floating point and reached by different conversions, so they are compared with
    // a tolerance.
    EXPECT_NEAR(certificate->ValidFrom(), OpenSslDate(Field(text, "Not Before:")), 1e-6);
    // The blank before the colon is part of openssl's label.
    EXPECT_NEAR(certificate->ValidTo(), OpenSslDate(Field(text, "Not After :")), 1e-6);
    // The getter counts from zero as the encoded field does: for "3 (0x2)" stoi reads 3, and the
    // getter gives 2.
    EXPECT_EQ(int(certificate->Version()) + 1, std::stoi(Field(text, "Version:")));
    std::string keyAlgorithm = Field(text, "Public Key Algorithm:");
    EXPECT_EQ(certificate->PublicKeyAlgorithmName(), keyAlgorithm);
    EXPECT_EQ(certificate->PublicKeyAlgorithm(), NumericOid(keyAlgorithm));
    // The label occurs twice in the text form; Field takes the first.
    std::string signature = Field(text, "Signature Algorithm:");
    EXPECT_EQ(certificate->SignatureAlgorithmName(), signature);
    EXPECT_EQ(certificate->SignatureAlgorithm(), NumericOid(signature));
    std::smatch bits;
    ASSERT_TRUE(std::regex_search(text, bits, std::regex(R"(Public-Key: \((\d+) bit\))")));
    EXPECT_EQ(certificate->KeyLength(), std::stoi(bits[1]));

    // openssl lists names separated by a comma and a blank, while the getter gives dotted numbers
    // with bare commas. Without the extension the stream is empty and so is the expected text.
    std::string usages;
    std::stringstream list(Field(text, "X509v3 Extended Key Usage:"));
    for (std::string usage; std::getline(list, usage, ',');) {
        usage.erase(0, usage.find_first_not_of(" "));
        if (usage.empty())
            continue;
        usages += (usages.empty() ? "" : ",") + NumericOid(usage);
    }
    EXPECT_EQ(certificate->EnhancedKeyUsage(), usages);
    EXPECT_EQ(certificate->SubjectKeyIdentifier(),
              Upper(WithoutColons(Field(text, "X509v3 Subject Key Identifier:"))));
    // The tool prints a label, "=" and the pairs; what follows the sign is compared without colons
    // and line end.
    EXPECT_EQ(certificate->Thumbprint(),
              WithoutColons(fingerprint.substr(fingerprint.find('=') + 1)));
    // These files hold a bare certificate; the friendly name comes with a PKCS#12 file, as tested
    // further down.
    EXPECT_EQ(certificate->FriendlyName(), "");
}

TEST(TqmCertificate, FieldsMatchOpenSslText) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    // Together these bring RSA and EC keys, a subject without a common name and a certificate
    // without a subject key identifier.
    for (const std::string& file : {c.CaCert, c.ServerCert, c.ClientCert, c.ExpiredCert,
                                    c.WrongNameCert, c.SelfSignedCert, c.AltEmailCert})
        ExpectFieldsMatchOpenSsl(file);
}

TEST(TqmCertificate, KnownValuesOfTheFixture) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    auto server = LoadCertificateFromFile(c.ServerCert);
    // Serial 0x0A0201 is stored as the bytes 0A 02 01, most significant first.
    EXPECT_EQ(server->SerialNumber(), "0A0201");
    EXPECT_EQ(server->IssuedTo(), "localhost");
    EXPECT_EQ(server->IssuedBy(), "Post Gauge Test CA");
    // The order is that of server.ext, and the number without a name is kept as it is.
    EXPECT_EQ(server->EnhancedKeyUsage(), "1.3.6.1.5.5.7.3.1,1.3.6.1.4.1.55555.1");
    EXPECT_EQ(server->KeyLength(), 2048);
    EXPECT_EQ(server->Version(), 2);
    EXPECT_EQ(server->PublicKeyAlgorithm(), "1.2.840.113549.1.1.1");
    EXPECT_EQ(server->Email(), "");

    auto client = LoadCertificateFromFile(c.ClientCert);
    EXPECT_EQ(client->Email(), "client@example.org");
    EXPECT_EQ(client->SubjectKeyIdentifier(), "");

    // Only in the alternative names, twice: the first one counts.
    auto altMail = LoadCertificateFromFile(c.AltEmailCert);
    EXPECT_EQ(altMail->Email(), "first@example.org");
    EXPECT_EQ(altMail->IssuedTo(), "Mail Only Org");
    // No extended key usage extension: empty, no exception.
    EXPECT_EQ(altMail->EnhancedKeyUsage(), "");
    EXPECT_GT(altMail->ValidTo(), altMail->ValidFrom());
}

TEST(TqmCertificateStore, LoadsPemDerAndPkcs12) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    {
        // The list owns what is loaded into it and frees it at the end of the block.
        TqmCertificateList list(true);
        LoadCertificatesFromFile(c.ServerChain, list);
        // The fixture joins the server certificate and the CA in this order, and the list must
        // keep it.
        ASSERT_EQ(list.Count(), 2);
        EXPECT_EQ(list.Items(0)->IssuedTo(), "localhost");
        EXPECT_EQ(list.Items(1)->IssuedTo(), "Post Gauge Test CA");
        EXPECT_EQ(list.Items(0)->PrivateKey(), nullptr);
    }
    {
        TqmCertificateList list(true);
        // The format isn't passed, so the loader has to recognize DER by itself.
        LoadCertificatesFromFile(c.ClientDer, list);
        ASSERT_EQ(list.Count(), 1);
        EXPECT_EQ(list.Items(0)->Email(), "client@example.org");
    }
    {
        auto certificate = LoadCertificateFromFile(c.ClientP12, ClientP12Password);
        EXPECT_EQ(certificate->FriendlyName(), ClientFriendlyName);
        EXPECT_NE(certificate->PrivateKey(), nullptr);
        // The key came out of the PKCS#12 file, so that file is its container; with a separate key
        // file, as in the next block, it is the key file.
        EXPECT_EQ(certificate->KeyContainer(), c.ClientP12);
        EXPECT_EQ(certificate->Email(), "client@example.org");
    }
    {
        auto certificate = LoadCertificateFromFile(c.ClientCert, "", c.ClientKey);
        EXPECT_NE(certificate->PrivateKey(), nullptr);
        EXPECT_EQ(certificate->KeyContainer(), c.ClientKey);
    }
}

TEST(TqmCertificateStore, LoadFailures) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    // A file that can't be opened has its own exception; the cases below open but fail on their
    // content.
    EXPECT_THROW(LoadCertificateFromFile(c.Dir + "/missing.pem"), EFOpenError);
    EXPECT_THROW(LoadCertificateFromFile(c.ClientP12, "wrong password"), EqmCryptError);
    // This file exists but holds extension settings and no certificate.
    EXPECT_THROW(LoadCertificateFromFile(c.Dir + "/ca.ext"), EqmCryptError);
    // A key that does not belong to the certificate.
    EXPECT_THROW(LoadCertificateFromFile(c.ClientCert, "", c.ServerKey), EqmCryptError);
}

TEST(TqmCertificateList, OwnershipFollowsTheFlag) {
    REQUIRE_CERTIFICATES();
    auto certificate = LoadCertificateFromFile(TestCertificates().CaCert);
    // A list made with false only refers to its items, so the same pointer may be added twice and
    // Clear must leave the certificate alive.
    TqmCertificateList view(false);
    view.Add(certificate.get());
    view.Add(certificate.get());
    EXPECT_EQ(view.Count(), 2);
    view.Clear();
    EXPECT_EQ(view.Count(), 0);
    EXPECT_EQ(certificate->IssuedTo(), "Post Gauge Test CA"); // still alive

    TqmCertificateList owner(true);
    // release gives up the pointer, otherwise both the smart pointer and the list would free it.
    owner.Add(certificate.release()); // freed by the list (checked by the sanitizer build)
    EXPECT_EQ(owner.Count(), 1);
    // With one item, index 1 is the first one past the end.
    EXPECT_THROW(owner.Items(1), std::out_of_range);
}

// Of the three scopes the narrowest wins: end only before all, all before all but the root. The
// second case gives 0x10000000 alone, and the third gives 0x20000000 plus 1 for rfCacheEndCert.
// The flags in the last case don't exclude one another and add up to 0x88000104.
TEST(GetChainFlags, RevocationScopesExcludeOneAnother) {
    struct {
        TqmCertificateChainVerifyFlags Flags;
        uint32_t Expected;
    } cases[] = {
        {{}, 0},
        {{rfCheckEndOnly, rfCheckAll, rfExcludeRoot}, 0x10000000},
        {{rfCheckAll, rfExcludeRoot, rfCacheEndCert}, 0x20000001},
        {{rfExcludeRoot}, 0x40000000},
        {{rfCheckCacheOnly, rfUseCacheOnlyUrlRetrieval, rfDisableRootAutoUpdate,
          rfAccumulativeTimeout},
         0x80000000 | 0x4 | 0x100 | 0x8000000},
    };
    // Failure messages show the expected value in hex, so that single bits can be read off.
    for (const auto& entry : cases)
        EXPECT_EQ(GetChainFlags(entry.Flags), entry.Expected) << std::hex << entry.Expected;
}

} // namespace
