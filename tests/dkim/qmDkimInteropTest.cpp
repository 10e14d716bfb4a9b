// Interoperation of the DKIM component with dkimpy and OpenDKIM both ways:
// what we sign they verify, what they sign we verify, and a changed body byte
// or header value fails in all three.

#include <gtest/gtest.h>

#include "postgauge/dkim/qmDkim.h"
#include "postgauge/text/qmEncoder.h"
#include "qmDkimPeers.h"
#include "qmDkimTestSupport.h"
#include "support/qmPeer.h"

using namespace qm;

using qmtest::JoinLines;
using qmtest::SampleMessage;
using qmtest::SetUpDkim;
using qmtest::SplitLines;

namespace {

// Verifies every DKIM-Signature of each message file with the key record
// file (the first argument); prints a line for each message: "pass" or "fail"
// for each of its signatures, top down.
constexpr const char* DkimpyVerify = R"(
import sys, dkim
record = open(sys.argv[1], 'rb').read()
def lookup(name, timeout=5):
    return record
for name in sys.argv[2:]:
    checker = dkim.DKIM(open(name, 'rb').read())
    count = sum(1 for field, value in checker.headers if field.lower() == b'dkim-signature')
    results = []
    for index in range(count):
        try:
            ok = checker.verify(idx=index, dnsfunc=lookup)
        except Exception:
            ok = False
        results.append('pass' if ok else 'fail')
    print(' '.join(results))
)";

// Signs the message file with the PEM key: algorithm, canonicalization,
// l= (1 or 0), identity, header names (":"), domain; writes the signed message.
constexpr const char* DkimpySign = R"(
import sys, dkim
message = open(sys.argv[1], 'rb').read()
key = open(sys.argv[2], 'rb').read()
algorithm, canonicalization, length, identity, headers, domain, out = sys.argv[3:10]
header, body = canonicalization.split('/')
signature = dkim.sign(message, b'sel', domain.encode(), key,
                      identity=identity.encode() if identity else None,
                      canonicalize=(header.encode(), body.encode()),
                      signature_algorithm=algorithm.encode(),
                      include_headers=[h.encode() for h in headers.split(':')] if headers else None,
                      length=length == '1')
open(out, 'wb').write(signature + message)
)";

// One way to sign. BodyLength goes to our component as a byte count, while dkimpy is told just
// whether to write l=. Copies asks for z= with From and Subject.
struct TCase {
    const char* Algorithm;
    const char* Canonicalization;
    int64_t BodyLength;
    const char* Identity;
    bool Copies;
    bool Repeated; // signs both Received fields (dkimpy refuses to sign them)
};

const TCase Cases[] = {
    {"rsa-sha256", "simple/simple", 0, "", false, false},
    {"rsa-sha256", "relaxed/relaxed", 0, "", false, true},
    {"rsa-sha256", "relaxed/simple", 0, "", false, false},
    {"rsa-sha1", "simple/simple", 0, "", false, false},
    {"rsa-sha1", "relaxed/relaxed", 0, "", false, false},
    {"rsa-sha256", "relaxed/relaxed", 20, "", false, false},
    {"rsa-sha256", "simple/simple", 0, "joe@example.org", false, true},
    {"rsa-sha256", "relaxed/simple", 0, "@mail.example.org", true, false},
};

std::string CaseName(const TCase& c) {
    return std::string(c.Algorithm) + " " + c.Canonicalization +
           " l=" + std::to_string(c.BodyLength) + " i=" + c.Identity + (c.Copies ? " z" : "");
}

// Fixture shared by the dkimpy and OpenDKIM tests. One component, Dkim, signs and verifies, and
// its settings last from one case to the next within a test. Record is the public half of the RSA
// key as DNS text.
class DkimInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_OPENSSL_TOOL();
        int status = 0;
        // Writes the RSA key again in the traditional PEM form for dkimpy. The copy in Dir and the
        // original behind KeyFile share the name key.pem; OpenDKIM is given the original.
        qmtest::Run("openssl rsa -in " + qmtest::Quote(KeyFile("key.pem")) + " -traditional -out " +
                        qmtest::Quote(Dir.File("key.pem")) + " 2>/dev/null",
                    status);
        ASSERT_EQ(status, 0);
        Record = "v=DKIM1; k=rsa; p=" +
                 TqmEncoder::QuickEncodeBytesInline(qmtest::PublicKeyInfo(), cmBase64);
        qmtest::WriteText(Dir.File("record"), Record);
        SetUpDkim(Dkim);
    }

    static std::string KeyFile(const char* name) { return qmtest::OpenSslKeyFiles()->File(name); }

    // Sets all that a case may change, empty values included, so nothing of the case before stays
    // in the shared component. Has to come before Sign.
    void Configure(const TCase& c) {
        Dkim.SetSignatureAlgorithm(c.Algorithm);
        Dkim.SetCanonicalization(c.Canonicalization);
        Dkim.SetBodyLength(c.BodyLength);
        Dkim.SetUserIdentity(c.Identity);
        Dkim.SetCopiedHeaderFields(c.Copies ? TStringList{"From", "Subject"} : TStringList{});
        TStringList headers{"From", "To", "Subject", "Date"};
        // A name signs one field, counted from the bottom, so both Received fields need the name
        // twice.
        if (c.Repeated) {
            headers.Add("Received");
            headers.Add("Received");
        }
        Dkim.SetSignedHeaderFields(headers);
    }

    // dkimpy's verdicts on the messages, one Python run for all: for each
    // message the verdict on each signature, top down.
    std::vector<std::string> DkimpyVerdicts(const std::vector<TStringList>& messages) {
        std::vector<std::string> args = {Dir.File("record")};
        for (size_t i = 0; i < messages.size(); ++i) {
            args.push_back(Dir.File("message" + std::to_string(i)));
            qmtest::WriteText(args.back(), JoinLines(messages[i]));
        }
        const TqmToolResult result = RunPython(DkimpyVerify, args);
        // EXPECT, since an ASSERT cannot leave a function that returns a value. The tests compare
        // the number of verdicts before they index them.
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        std::vector<std::string> verdicts;
        const TStringList lines = SplitLines(result.Output);
        for (int i = 0; i < lines.Count(); ++i)
            verdicts.push_back(lines[i]);
        return verdicts;
    }

    qmtest::TTempDir Dir;
    std::string Record;
    TqmDkim Dkim;
};

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself; after a skip inside a helper the test would go on.
#define REQUIRE_DKIMPY()                                                                           \
    if (qmtest::DkimPython().empty()) {                                                            \
        GTEST_SKIP() << "python3-dkim is not installed";                                           \
    }

#define REQUIRE_OPENDKIM()                                                                         \
    if (!qmtest::HaveOpenDkim()) {                                                                 \
        GTEST_SKIP() << "opendkim or miltertest is not installed";                                 \
    }

TEST_F(DkimInteropTest, DkimpyVerifiesOurSignatures) {
    REQUIRE_DKIMPY();
    // Each case: the signed message, then one with a changed body byte and one
    // with a changed header value.
    std::vector<TStringList> messages;
    // Runs in step with messages: three verdicts for each case, then one string per message signed
    // twice.
    std::vector<std::string> expected;
    for (const TCase& c : Cases) {
        Configure(c);
        TStringList lines = SampleMessage();
        Dkim.Sign(lines);
        messages.push_back(lines);
        TStringList changed = lines;
        // The line has to lie within the signed part of the body, in the case with BodyLength 20
        // too, or the change would go unnoticed.
        changed.SetStrings(changed.IndexOf("Hi Jane,"), "Hi Jane.");
        messages.push_back(changed);
        // Starts again from the signed message, so the body is intact and the verdict depends on
        // the Date field alone.
        changed = lines;
        changed.SetStrings(changed.IndexOf("Date: Mon, 21 Dec 2026 10:00:00 +0000"),
                           "Date: Mon, 21 Dec 2026 10:00:01 +0000");
        messages.push_back(changed);
        expected.insert(expected.end(), {"pass", "fail", "fail"});
    }
    // Signed twice.
    for (const char* canonicalization : {"simple/simple", "relaxed/relaxed"}) {
        // Takes back the identity and copied fields that the last case left set.
        Configure(Cases[0]);
        Dkim.SetCanonicalization(canonicalization);
        TStringList lines = SampleMessage();
        Dkim.Sign(lines);
        // The second signature leaves the first one valid, since DKIM-Signature is not among the
        // signed fields.
        Dkim.Sign(lines);
        messages.push_back(lines);
        expected.push_back("pass pass");
    }
    const std::vector<std::string> verdicts = DkimpyVerdicts(messages);
    ASSERT_EQ(verdicts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Eight cases of three make indexes 0 to 23, and 24 and 25 are the messages signed twice.
        // Index 4 is case 1, #1: a changed body.
        const std::string name = i / 3 < std::size(Cases)
                                     ? CaseName(Cases[i / 3]) + " #" + std::to_string(i % 3)
                                     : "signed twice #" + std::to_string(i);
        EXPECT_EQ(verdicts[i], expected[i]) << name;
    }
}

TEST_F(DkimInteropTest, WeVerifyWhatDkimpySigned) {
    REQUIRE_DKIMPY();
    for (const TCase& c : Cases) {
        if (c.Copies)
            continue; // dkimpy cannot write z=
        SCOPED_TRACE(CaseName(c));
        qmtest::WriteText(Dir.File("message"), JoinLines(SampleMessage()));
        // The header names are fixed, so the Repeated flag has no effect here. The length goes
        // over as 1 or 0, and dkimpy counts the bytes itself.
        const TqmToolResult result =
            RunPython(DkimpySign, {Dir.File("message"), Dir.File("key.pem"), c.Algorithm,
                                   c.Canonicalization, c.BodyLength > 0 ? "1" : "0", c.Identity,
                                   "From:To:Subject:Date", "example.org", Dir.File("signed")});
        ASSERT_EQ(result.ExitCode, 0) << result.Output;
        TStringList lines = SplitLines(qmtest::ReadText(Dir.File("signed")));
        ASSERT_EQ(lines[0].rfind("DKIM-Signature:", 0), 0u);
        EXPECT_NO_THROW(Dkim.Verify(lines));

        // The signed header fields are untouched, so the error has to be the one for the body
        // hash. With l= dkimpy counts the whole body, so this line is covered then too.
        lines.SetStrings(lines.IndexOf("Joe"), "Jon");
        EXPECT_DKIM_ERROR(Dkim.Verify(lines), DKIM_ERR_BODY_HASH);
    }
}

// Ed25519 both ways with dkimpy in the four canonicalizations: a key of
// ours, its seed (dkimpy's key form) and record in files.
class DkimEd25519InteropTest : public DkimInteropTest {
protected:
    void SetUp() override {
        // The base class comes first: it sets up Dkim for RSA and writes the RSA record, and both
        // are replaced below.
        DkimInteropTest::SetUp();
        Dkim.SetSelector("ed");
        Dkim.SetSignatureAlgorithm("ed25519-sha256");
        Dkim.Ed25519Key().GenerateKey();
        // The callback keeps this copy and hands it out for any selector, so a signature by "sel"
        // verifies as well as one by "ed". The key has to be generated before this line.
        const TqmByteArray publicKey = Dkim.Ed25519Key().GetPublicKey();
        Dkim.OnGetPublicKey = [publicKey](TComponent*, TqmDkimSignature&, TqmByteArray& key) {
            key = publicKey;
        };
        // Built once algorithm and key are set, as the record describes them. It overwrites the
        // RSA record that DkimpyVerdicts passes on.
        EdRecord = Dkim.BuildKeyRecord();
        qmtest::WriteText(Dir.File("record"), EdRecord);
        qmtest::WriteText(Dir.File("ed.key"), TqmEncoder::QuickEncodeBytesInline(
                                                  Dkim.Ed25519Key().GetPrivateKey(), cmBase64));
    }

    static constexpr const char* Canonicalizations[] = {"simple/simple", "simple/relaxed",
                                                        "relaxed/simple", "relaxed/relaxed"};
    std::string EdRecord;
};

TEST_F(DkimEd25519InteropTest, DkimpyVerifiesOurSignatures) {
    REQUIRE_DKIMPY();
    std::vector<TStringList> messages;
    for (const char* c : Canonicalizations) {
        Dkim.SetCanonicalization(c);
        TStringList lines = SampleMessage();
        Dkim.Sign(lines);
        messages.push_back(lines);
        lines.SetStrings(lines.IndexOf("Hi Jane,"), "Hi Jane.");
        messages.push_back(lines);
    }
    const std::vector<std::string> verdicts = DkimpyVerdicts(messages);
    ASSERT_EQ(verdicts.size(), messages.size());
    // Even indexes are intact messages and odd ones changed: 5 is the changed one for
    // Canonicalizations[2], relaxed/simple.
    for (size_t i = 0; i < verdicts.size(); ++i)
        EXPECT_EQ(verdicts[i], i % 2 == 0 ? "pass" : "fail") << Canonicalizations[i / 2];
}

TEST_F(DkimEd25519InteropTest, WeVerifyWhatDkimpySigned) {
    REQUIRE_DKIMPY();
    for (const char* c : Canonicalizations) {
        SCOPED_TRACE(c);
        qmtest::WriteText(Dir.File("message"), JoinLines(SampleMessage()));
        const TqmToolResult result = RunPython(
            DkimpySign, {Dir.File("message"), Dir.File("ed.key"), "ed25519-sha256", c, "0", "",
                         "From:To:Subject:Date", "example.org", Dir.File("signed")});
        ASSERT_EQ(result.ExitCode, 0) << result.Output;
        TStringList lines = SplitLines(qmtest::ReadText(Dir.File("signed")));
        // Proves that dkimpy used Ed25519, so that an RSA signature cannot pass for one below.
        ASSERT_NE(lines[0].find("a=ed25519-sha256"), std::string::npos) << lines[0];
        // dkimpy's selector is "sel"; the key is the one handed out all the same.
        EXPECT_NO_THROW(Dkim.Verify(lines));

        // A letter is changed and not just spacing, which relaxed header canonicalization would
        // level out. IndexOf is given the whole line with its blanks.
        lines.SetStrings(lines.IndexOf("Subject:  Hello   there "), "Subject:  Hello   where ");
        EXPECT_THROW(Dkim.Verify(lines), EqmCryptError);
    }
}

// dkimpy signs with the key published on the private NSD (a 2048-bit key in
// a TXT record of several character-strings); we fetch it from there.
TEST_F(DkimInteropTest, WeVerifyDkimpyWithTheKeyFromNsd) {
    REQUIRE_DKIMPY();
    TqmPeer dns("nsd");
    QM_START_PEER(dns);
    const std::string name = dns["DKIM_NAME"];
    // Skips the 12 characters of "._domainkey.": in sel._domainkey.example.org the match is at 3
    // and the zone starts at 15. DkimpySign signs with the selector sel, so the published name has
    // to begin with it.
    const std::string zone = name.substr(name.find("._domainkey.") + 12);
    qmtest::WriteText(Dir.File("message"), JoinLines(SampleMessage()));
    int status = 0;
    qmtest::Run("openssl rsa -in " + qmtest::Quote(dns["DKIM_KEY_FILE"]) + " -traditional -out " +
                    qmtest::Quote(Dir.File("nsd.pem")) + " 2>/dev/null",
                status);
    ASSERT_EQ(status, 0);
    // The empty header list leaves the choice of fields to dkimpy, and the key is the one
    // published by the server, not the fixture's.
    const TqmToolResult result =
        RunPython(DkimpySign, {Dir.File("message"), Dir.File("nsd.pem"), "rsa-sha256",
                               "relaxed/simple", "0", "", "", zone, Dir.File("signed")});
    ASSERT_EQ(result.ExitCode, 0) << result.Output;

    // A new component without OnGetPublicKey, so that the key has to come by DNS from the server
    // and port set here.
    TqmDkim verifier;
    verifier.DnsQuery().SetServer(dns["SERVER"]);
    verifier.DnsQuery().SetPort(dns.Port());
    TStringList lines = SplitLines(qmtest::ReadText(Dir.File("signed")));
    EXPECT_NO_THROW(verifier.Verify(lines));
    lines.SetStrings(lines.IndexOf("Subject:  Hello   there "), "Subject:  Hello   where ");
    EXPECT_THROW(verifier.Verify(lines), EqmCryptError);
}

// Adds OpenDKIM as the other side. Verifier makes a milter from the key record, Verdict passes a
// message through it, and Count looks for dkim=pass in the field that comes back.
class DkimOpenDkimTest : public DkimInteropTest {
protected:
    // A verifying milter that knows the key record.
    std::unique_ptr<qmtest::TOpenDkim> Verifier() {
        // One line per key, name then record, unlike the file for dkimpy, which holds the record
        // alone.
        qmtest::WriteText(Dir.File("keys"), "sel._domainkey.example.org " + Record + "\n");
        return std::make_unique<qmtest::TOpenDkim>(
            Dir.File(""), std::vector<std::string>{"Mode v", "TestPublicKeys " + Dir.File("keys"),
                                                   "AlwaysAddARHeader yes"});
    }

    // OpenDKIM's Authentication-Results for the message.
    static std::string Verdict(const qmtest::TOpenDkim& milter, const TStrings& lines) {
        const std::vector<std::string> results =
            milter.Run(qmtest::MilterMessage(lines, "Authentication-Results"));
        return results.empty() ? "no result" : results[0];
    }

    // Counts the word within one text, which messages signed twice need: two passing signatures
    // give dkim=pass twice in the same field.
    static int Count(const std::string& text, const std::string& word) {
        int count = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            ++count;
        return count;
    }
};

TEST_F(DkimOpenDkimTest, OpenDkimVerifiesOurSignatures) {
    REQUIRE_OPENDKIM();
    const auto milter = Verifier();
    ASSERT_TRUE(milter->Running());
    for (const TCase& c : Cases) {
        SCOPED_TRACE(CaseName(c));
        Configure(c);
        TStringList lines = SampleMessage();
        Dkim.Sign(lines);
        // The second Verdict call is made when the check fails and not otherwise, as gtest
        // evaluates the streamed text on failure.
        EXPECT_EQ(Count(Verdict(*milter, lines), "dkim=pass"), 1) << Verdict(*milter, lines);

        TStringList changed = lines;
        changed.SetStrings(changed.IndexOf("Hi Jane,"), "Hi Jane.");
        EXPECT_EQ(Count(Verdict(*milter, changed), "dkim=pass"), 0);
        changed = lines;
        changed.SetStrings(changed.IndexOf("Date: Mon, 21 Dec 2026 10:00:00 +0000"),
                           "Date: Mon, 21 Dec 2026 10:00:01 +0000");
        EXPECT_EQ(Count(Verdict(*milter, changed), "dkim=pass"), 0);
    }
    // Identity and copied fields stay as the last case set them; the canonicalization alone
    // changes.
    Dkim.SetCanonicalization("relaxed/relaxed");
    TStringList twice = SampleMessage();
    Dkim.Sign(twice);
    Dkim.Sign(twice);
    EXPECT_EQ(Count(Verdict(*milter, twice), "dkim=pass"), 2) << Verdict(*milter, twice);
}

// OpenDKIM 2.11 as Debian 12 builds it knows ed25519-sha256.
TEST_F(DkimOpenDkimTest, OpenDkimVerifiesOurEd25519Signatures) {
    REQUIRE_OPENDKIM();
    // A component of its own, since the fixture's is set up for RSA. It signs and never verifies,
    // so it needs no way to fetch a key.
    TqmDkim ed;
    ed.SetDomain("example.org");
    ed.SetSelector("ed");
    ed.SetSignatureAlgorithm("ed25519-sha256");
    ed.Ed25519Key().GenerateKey();
    // Has to follow GenerateKey, or the record would not hold the key that signs, and to precede
    // the milter, whose settings name this file.
    qmtest::WriteText(Dir.File("keys"), "ed._domainkey.example.org " + ed.BuildKeyRecord() + "\n");
    qmtest::TOpenDkim milter(
        Dir.File(""), {"Mode v", "TestPublicKeys " + Dir.File("keys"), "AlwaysAddARHeader yes"});
    ASSERT_TRUE(milter.Running());
    for (const char* c : {"simple/simple", "simple/relaxed", "relaxed/simple", "relaxed/relaxed"}) {
        SCOPED_TRACE(c);
        ed.SetCanonicalization(c);
        TStringList lines = SampleMessage();
        ed.Sign(lines);
        const std::string verdict = Verdict(milter, lines);
        EXPECT_EQ(Count(verdict, "dkim=pass"), 1) << verdict;
        // dkim=pass alone does not tell the algorithm; header.a does.
        EXPECT_NE(verdict.find("header.a=ed25519-sha256"), std::string::npos) << verdict;
        lines.SetStrings(lines.IndexOf("Hi Jane,"), "Hi Jane.");
        EXPECT_EQ(Count(Verdict(milter, lines), "dkim=pass"), 0);
    }
}

TEST_F(DkimOpenDkimTest, WeVerifyWhatOpenDkimSigned) {
    REQUIRE_OPENDKIM();
    struct Case {
        const char* Algorithm;
        const char* Canonicalization;
    };
    const Case cases[] = {{"rsa-sha256", "simple/simple"},
                          {"rsa-sha256", "relaxed/relaxed"},
                          {"rsa-sha256", "relaxed/simple"},
                          {"rsa-sha1", "simple/relaxed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Algorithm) + " " + c.Canonicalization);
        // Canonicalization and algorithm are part of OpenDKIM's configuration, so each case gets
        // its own milter. OversignHeaders names From once more than the message has it, so our
        // verifier also has to accept a name in h= without a field.
        qmtest::TOpenDkim milter(
            Dir.File(""),
            {"Mode s", "Domain example.org", "Selector sel", "KeyFile " + KeyFile("key.pem"),
             std::string("Canonicalization ") + c.Canonicalization,
             std::string("SignatureAlgorithm ") + c.Algorithm,
             "SignHeaders From,To,Subject,Date,Received", "OversignHeaders From"});
        ASSERT_TRUE(milter.Running());
        const TStringList original = SampleMessage();
        const std::vector<std::string> results =
            milter.Run(qmtest::MilterMessage(original, "DKIM-Signature"), "127.0.0.1");
        ASSERT_EQ(results.size(), 1u);
        ASSERT_NE(results[0], "nil");
        TStringList lines = original;
        std::string value = results[0];
        // The value comes back on one line with a four-character marker for each line break. The
        // breaks have to be restored, since simple canonicalization hashes the field as it stands.
        for (size_t at = value.find("<NL>"); at != std::string::npos; at = value.find("<NL>"))
            value.replace(at, 4, "\n");
        // Nothing is put between colon and value, because in simple form an extra blank would
        // change the hash.
        const TStringList fieldLines = SplitLines("DKIM-Signature:" + value);
        // Inserting at 0 from the last line back leaves the field's lines in their order at the
        // top.
        for (int i = fieldLines.Count() - 1; i >= 0; --i)
            lines.Insert(0, fieldLines[i]);
        EXPECT_NO_THROW(Dkim.Verify(lines)) << lines[0];

        // To is among SignHeaders, so a changed display name breaks the signature while the body
        // hash still fits.
        lines.SetStrings(lines.IndexOf("To: Jane Doe <jane@example.net>,"),
                         "To: Jane Roe <jane@example.net>,");
        EXPECT_THROW(Dkim.Verify(lines), EqmCryptError);
    }
}

} // namespace
