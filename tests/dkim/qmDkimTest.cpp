// The DKIM component: signing and verifying with keys from OnGetPublicKey, from
// a scripted name server and from the private NSD, the verify modes, the key
// record checks, and the message link.

#include "postgauge/dkim/qmDkim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "postgauge/dns/qmDnsMessage.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/security/qmCryptUtils.h"
#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmUtils.h"
#include "qmDkimTestSupport.h"
#include "support/qmPeer.h"

using namespace qm;

using qmtest::SampleMessage;
using qmtest::SetUpDkim;

namespace {

// Fixture with one ready component. SetUpDkim gives Dkim the domain example.org, the selector sel,
// a private key and an OnGetPublicKey handler that returns the matching public key, so a test can
// sign and verify without DNS. Tests that want the name server path clear that handler or use a
// component that has none.
class DkimTest : public ::testing::Test {
protected:
    // The openssl check comes first because it may skip the test. A skip leaves just this
    // function, so a derived SetUp has to ask IsSkipped() before it goes on.
    void SetUp() override {
        REQUIRE_OPENSSL_TOOL();
        SetUpDkim(Dkim);
    }

    // Verifies lines with a fresh component in the mode given.
    static TqmDkimSignatureList& VerifyAll(TqmDkim& verifier, TStrings& lines) {
        // In this mode Verify is expected to return normally even when every signature fails, as
        // the calls with swapped keys and with a changed body show. Callers therefore have to read
        // each VerifyStatus. The list returned belongs to the verifier and is filled again by its
        // next Verify, so a reference kept from one call shows the results of the latest one.
        verifier.SetVerifyMode(dvmVerifyAll);
        verifier.Verify(lines);
        return verifier.Signatures();
    }

    // Signs in most tests and often verifies as well. Its settings last from one Sign to the next,
    // so tests that loop over cases set them again or put them back.
    TqmDkim Dkim;
};

// One combination of signing parameters. A BodyLength of 0 and an empty Identity are also what the
// verifier must read back from the field; Copies asks for copies of some header fields inside the
// signature.
struct TSignCase {
    const char* Algorithm;
    const char* Canonicalization;
    int64_t BodyLength;
    const char* Identity;
    bool Copies;
};

const TSignCase SignCases[] = {
    {"rsa-sha256", "", 0, "", false},
    {"rsa-sha256", "relaxed/relaxed", 0, "", false},
    {"rsa-sha256", "relaxed/simple", 0, "", false},
    {"rsa-sha256", "simple/relaxed", 0, "", false},
    {"rsa-sha256", "relaxed", 0, "", false},
    {"rsa-sha1", "simple/simple", 0, "", false},
    {"rsa-sha1", "relaxed/relaxed", 0, "", false},
    {"rsa-sha256", "relaxed/relaxed", 12, "", false},
    {"rsa-sha256", "simple/simple", 0, "joe@example.org", false},
    {"rsa-sha256", "relaxed/relaxed", 0, "joe@mail.example.org", true},
};

// Signs with the fixture's component and verifies with a second one, so the verifier learns the
// parameters from the signature field and not from settings left over from signing.
TEST_F(DkimTest, EverySignatureVerifies) {
    for (const TSignCase& c : SignCases) {
        SCOPED_TRACE(std::string(c.Algorithm) + " " + c.Canonicalization);
        TStringList lines = SampleMessage();
        // Every parameter is set in each round, the empty and zero ones too. The component is
        // shared, so a body length of 12 from one case would otherwise reach the next.
        Dkim.SetSignatureAlgorithm(c.Algorithm);
        Dkim.SetCanonicalization(c.Canonicalization);
        Dkim.SetBodyLength(c.BodyLength);
        Dkim.SetUserIdentity(c.Identity);
        Dkim.SetCopiedHeaderFields(c.Copies ? TStringList{"From", "To", "Missing"} : TStringList{});
        int signs = 0;
        // The counter is local to the loop body and captured by reference, so the handler has to
        // be replaced in each round before Sign runs.
        Dkim.OnSign = [&](TComponent*, TqmDkimSignature&, TStrings&) { ++signs; };
        Dkim.Sign(lines);
        EXPECT_EQ(signs, 1);
        // rfind with position 0 can match only at the start of the string, so this checks that the
        // new field is the first line and opens with its version and algorithm tags.
        EXPECT_EQ(lines[0].rfind("DKIM-Signature: v=1; a=", 0), 0u) << lines[0];

        TqmDkim verifier;
        SetUpDkim(verifier);
        TqmDkimSignatureList& signatures = VerifyAll(verifier, lines);
        // An ASSERT, because the lines below index the list and must not run when it is empty.
        ASSERT_EQ(signatures.Count(), 1);
        EXPECT_EQ(signatures[0].VerifyStatus().Status(), dvsVerified)
            << signatures[0].VerifyStatus().StatusText();
        EXPECT_EQ(signatures[0].BodyLength(), c.BodyLength);
        EXPECT_EQ(signatures[0].UserIdentity(), c.Identity);
        // Three names were asked for, but the sample has no Missing field and no copy is made for
        // it. The list holds one line for From and two for To.
        if (c.Copies) {
            // The folded To field is copied with its continuation line.
            EXPECT_EQ(signatures[0].CopiedHeaderFields().Lines(),
                      (std::vector<std::string>{"From: Joe Sender <joe@example.org>",
                                                "To: Jane Doe <jane@example.net>,",
                                                "  Bob <bob@example.net>"}));
        }
    }
}

// A second signature must not disturb the first. Both are made with the same key and differ in
// their selector, which is how the test tells them apart.
TEST_F(DkimTest, SigningTwiceGivesTwoSignaturesThatVerify) {
    for (const char* canonicalization : {"simple/simple", "relaxed/relaxed"}) {
        SCOPED_TRACE(canonicalization);
        TStringList lines = SampleMessage();
        Dkim.SetCanonicalization(canonicalization);
        Dkim.Sign(lines);
        // Copied before the second Sign, which puts its own field at index 0 and moves this line
        // down.
        const std::string first = lines[0];
        Dkim.SetSelector("second");
        Dkim.Sign(lines);
        // Put back for the next canonicalization, whose first signature would otherwise carry the
        // selector "second" too.
        Dkim.SetSelector("sel");
        // The new field goes above the first one.
        EXPECT_NE(lines[0], first);
        EXPECT_NE(lines[0].find("s=second"), std::string::npos);

        TqmDkim verifier;
        SetUpDkim(verifier);
        TqmDkimSignatureList& signatures = VerifyAll(verifier, lines);
        ASSERT_EQ(signatures.Count(), 2);
        // Signatures are listed from the top of the message down, so the one made last comes
        // first.
        EXPECT_EQ(signatures[0].Selector(), "second");
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(signatures[i].VerifyStatus().Status(), dvsVerified)
                << i << ": " << signatures[i].VerifyStatus().StatusText();
    }
}

// Checks the two separate parts of a signature. A changed body is caught by comparing the body
// hash, while a changed header leaves that hash intact and is caught by the signature check
// itself, which raises a different exception.
TEST_F(DkimTest, ChangedBodyOrHeaderFails) {
    for (const char* canonicalization : {"simple/simple", "relaxed/relaxed"}) {
        SCOPED_TRACE(canonicalization);
        Dkim.SetCanonicalization(canonicalization);
        TStringList signedLines = SampleMessage();
        Dkim.Sign(signedLines);
        // Looked up after signing, because Sign inserts lines at the top and moves everything else
        // down.
        const int body = signedLines.IndexOf("Joe");
        const int subject = signedLines.IndexOf("Subject:  Hello   there ");
        // Index 0 belongs to the signature field, so a usable position must be above 0. Without
        // this stop the changes below could hit the wrong line or none.
        ASSERT_GT(body, 0);
        ASSERT_GT(subject, 0);

        TStringList lines = signedLines;
        lines.SetStrings(body, "Jo3");
        EXPECT_DKIM_ERROR(Dkim.Verify(lines), DKIM_ERR_BODY_HASH);
        EXPECT_EQ(Dkim.Signatures()[0].VerifyStatus().Status(), dvsFailed);
        EXPECT_EQ(Dkim.Signatures()[0].VerifyStatus().ErrorCode(), DKIM_ERR_BODY_HASH);
        EXPECT_EQ(Dkim.Signatures()[0].VerifyStatus().StatusText(), "Body hash values differ");

        // Starts again from the signed message, so the body is whole and the header is the single
        // thing that differs.
        lines = signedLines;
        lines.SetStrings(subject, "Subject:  Hello   thera ");
        EXPECT_THROW(Dkim.Verify(lines), EqmCryptError);
        EXPECT_EQ(Dkim.Signatures()[0].VerifyStatus().Status(), dvsFailed);
    }
}

// Relaxed header form lowers the field name and reduces runs of white space to one space. Relaxed
// body form does the same to white space, drops it at line ends and ignores empty lines at the
// end. Both "  this is   a test.  " and "  this is a test." become " this is a test.", so the
// hashes stay equal.
TEST_F(DkimTest, RelaxedSignatureSurvivesWhiteSpaceAndCaseChanges) {
    Dkim.SetCanonicalization("relaxed/relaxed");
    TStringList lines = SampleMessage();
    Dkim.Sign(lines);
    const int subject = lines.IndexOf("Subject:  Hello   there ");
    lines.SetStrings(subject, "SUBJECT: Hello there");
    const int body = lines.IndexOf("  this is   a test.  ");
    lines.SetStrings(body, "  this is a test.");
    lines.Add("");
    EXPECT_NO_THROW(Dkim.Verify(lines));
}

TEST_F(DkimTest, BodyLengthCoversOnlyThePrefix) {
    // The limit counts the line end too: "Hi Jane," has 8 characters and CR LF adds 2, which makes
    // exactly 10. The hash then covers the first body line and nothing after it.
    Dkim.SetBodyLength(10);
    TStringList lines = SampleMessage();
    Dkim.Sign(lines);
    // "Hi Jane,\r\n" is the first 10 characters of the canonical body.
    lines.SetStrings(lines.IndexOf("Joe"), "Mallory");
    lines.Add("appended");
    EXPECT_NO_THROW(Dkim.Verify(lines));
    // The length is unchanged, but the eighth character is among the ten that were hashed, so this
    // change is noticed where the two above were not.
    lines.SetStrings(lines.IndexOf("Hi Jane,"), "Hi Jane!");
    EXPECT_DKIM_ERROR(Dkim.Verify(lines), DKIM_ERR_BODY_HASH);
}

// A message without a signature is no failure: Verify returns normally with an empty list. Both
// handlers raise the same counter, so 0 shows that neither the result event nor the key lookup
// ran.
TEST_F(DkimTest, NoSignatureFieldVerifiesSilently) {
    TStringList lines = SampleMessage();
    int events = 0;
    Dkim.OnVerify = [&](TComponent*, TqmDkimSignature&, TStrings&, TqmDkimSignatureVerifyStatus&) {
        ++events;
    };
    Dkim.OnGetPublicKey = [&](TComponent*, TqmDkimSignature&, TqmByteArray&) { ++events; };
    EXPECT_NO_THROW(Dkim.Verify(lines));
    EXPECT_EQ(Dkim.Signatures().Count(), 0);
    EXPECT_EQ(events, 0);
}

// Two signatures: "bad" (whose key OnGetPublicKey gives wrong) and "sel".
class DkimVerifyModeTest : public DkimTest {
protected:
    void SetUp() override {
        DkimTest::SetUp();
        if (IsSkipped())
            return;
        // This second key signs nothing. Both signatures are made with Dkim's own key, and "bad"
        // fails because its handler answer is the public half of this unrelated key.
        Other.Init();
        Other.SetKeyLength(1024);
        Other.GenerateKey();
        // Replaces the handler from SetUpDkim, so it has to come after the base SetUp. The public
        // key is chosen by the selector found in the signature being verified.
        Dkim.OnGetPublicKey = [this](TComponent*, TqmDkimSignature& signature, TqmByteArray& key) {
            key =
                signature.Selector() == "bad" ? Other.GetPublicKeyInfo() : qmtest::PublicKeyInfo();
        };
    }

    // The selectors from the top down.
    TStringList Signed(std::initializer_list<const char*> selectors) {
        // Each Sign puts its field on top, so the selectors are worked through backwards. For
        // {"bad", "sel"} the message is signed as sel first and as bad second, which leaves bad as
        // the top field.
        TStringList lines = SampleMessage();
        for (auto it = std::rbegin(selectors); it != std::rend(selectors); ++it) {
            Dkim.SetSelector(*it);
            Dkim.Sign(lines);
        }
        return lines;
    }

    // The length of the result matters as much as its values: it holds an entry for each signature
    // the last Verify reached, so it shows where the mode made the run stop.
    std::vector<TqmDkimSignatureStatus> Statuses() {
        std::vector<TqmDkimSignatureStatus> statuses;
        for (int i = 0; i < Dkim.Signatures().Count(); ++i)
            statuses.push_back(Dkim.Signatures()[i].VerifyStatus().Status());
        return statuses;
    }

    // A member, not a local of SetUp, because the key handler reads it each time a signature is
    // verified.
    TqmCryptApiRsaKey Other;
};

// With the failing signature on top, stopping at the first failure raises and leaves one entry.
// The other two modes go on to the good signature below it, which is enough for Verify to return
// normally.
TEST_F(DkimVerifyModeTest, FirstFailing) {
    TStringList lines = Signed({"bad", "sel"});
    int events = 0;
    Dkim.OnVerify = [&](TComponent*, TqmDkimSignature&, TStrings&, TqmDkimSignatureVerifyStatus&) {
        ++events;
    };

    Dkim.SetVerifyMode(dvmVerifyUntilFail);
    EXPECT_THROW(Dkim.Verify(lines), EqmCryptError);
    EXPECT_EQ(Statuses(), std::vector<TqmDkimSignatureStatus>{dvsFailed});
    EXPECT_EQ(events, 1);

    for (TqmDkimVerifyMode mode : {dvmVerifyUntilSuccess, dvmVerifyAll}) {
        Dkim.SetVerifyMode(mode);
        EXPECT_NO_THROW(Dkim.Verify(lines));
        EXPECT_EQ(Statuses(), (std::vector<TqmDkimSignatureStatus>{dvsFailed, dvsVerified}));
        // The failure is kept in its own status even though Verify did not raise.
        EXPECT_NE(Dkim.Signatures()[0].VerifyStatus().ErrorCode(), 0);
    }
}

// With the good signature on top, stopping at the first success leaves the bad one unread. The two
// other modes both reach it, but only the mode that stops at a failure raises for it.
TEST_F(DkimVerifyModeTest, FirstSucceeding) {
    TStringList lines = Signed({"sel", "bad"});
    Dkim.SetVerifyMode(dvmVerifyUntilSuccess);
    EXPECT_NO_THROW(Dkim.Verify(lines));
    EXPECT_EQ(Statuses(), std::vector<TqmDkimSignatureStatus>{dvsVerified});

    Dkim.SetVerifyMode(dvmVerifyAll);
    EXPECT_NO_THROW(Dkim.Verify(lines));
    EXPECT_EQ(Statuses(), (std::vector<TqmDkimSignatureStatus>{dvsVerified, dvsFailed}));

    Dkim.SetVerifyMode(dvmVerifyUntilFail);
    EXPECT_THROW(Dkim.Verify(lines), EqmCryptError);
    EXPECT_EQ(Statuses(), (std::vector<TqmDkimSignatureStatus>{dvsVerified, dvsFailed}));
}

// Replaces one tag's value in the top DKIM-Signature field (added when absent).
TStringList WithTag(const TStringList& signedLines, const std::string& tag,
                    const std::string& value) {
    // Works on a copy, so one signed message can serve many cases. The field is taken apart at its
    // semicolons and written back as one unfolded line. That alters text the signature covers, so
    // callers expect a failure from a check on the tags or from the signature check.
    TStringList lines = signedLines;
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    TStringList tags;
    SplitText(list.GetFieldValue(0), tags, ';');
    std::string field = "DKIM-Signature:";
    bool replaced = false;
    for (int i = 0; i < tags.Count(); ++i) {
        std::string item = TqmHeaderFieldList::TrimValue(tags[i]);
        // The equals sign is part of the comparison, so asking for "b" leaves "bh=..." alone. An
        // empty value gives a tag such as "b=", which is present but empty.
        if (item.rfind(tag + "=", 0) == 0) {
            item = tag + "=" + value;
            replaced = true;
        }
        field += (i > 0 ? "; " : " ") + item;
    }
    // A tag that the signer did not write, such as x= when no expiration is set, goes at the end.
    if (!replaced)
        field += "; " + tag + "=" + value;
    // The list works on lines, so this takes the old field out of the message together with its
    // folded lines. Its value had to be read before, and the new field then takes its place at
    // index 0.
    list.RemoveField(0);
    lines.Insert(0, field);
    return lines;
}

// Each case damages one tag of a signature that was good. The specific code expected shows that
// the tag was refused by its own check and not merely by a signature that no longer matched.
TEST_F(DkimTest, BrokenSignatureFieldsAreRefusedWithTheirCodes) {
    TStringList signedLines = SampleMessage();
    // Gives the field an i= tag within the domain, which the cases for "i" then replace.
    Dkim.SetUserIdentity("joe@example.org");
    Dkim.Sign(signedLines);
    struct Case {
        const char* Tag;
        const char* Value;
        int Code;
    };
    const Case cases[] = {
        {"v", "2", DKIM_ERR_VERSION},
        {"v", "x", DKIM_ERR_FORMAT},
        {"a", "", DKIM_ERR_FORMAT},
        {"a", "rsa", DKIM_ERR_ALGORITHM},
        {"a", "rsa-sha512", DKIM_ERR_ALGORITHM},
        {"a", "dsa-sha256", DKIM_ERR_ALGORITHM},
        {"d", "", DKIM_ERR_FORMAT},
        {"s", "", DKIM_ERR_FORMAT},
        {"h", "", DKIM_ERR_FORMAT},
        {"l", "-5", DKIM_ERR_FORMAT},
        {"c", "fancy/simple", DKIM_ERR_PARAMETERS},
        {"bh", "AAAA", DKIM_ERR_BODY_HASH},
        // From must be signed, and i= must lie within d=.
        {"h", "Date:To:Subject", DKIM_ERR_FORMAT},
        {"i", "joe@example.org.evil.test", DKIM_ERR_FORMAT},
        {"i", "joe@notexample.org", DKIM_ERR_FORMAT},
        {"i", "joe", DKIM_ERR_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Tag) + "=" + c.Value);
        TStringList lines = WithTag(signedLines, c.Tag, c.Value);
        EXPECT_DKIM_ERROR(Dkim.Verify(lines), c.Code);
        // A field that cannot be used still gets its entry in the list, so its error can be read
        // there as well as from the exception.
        ASSERT_EQ(Dkim.Signatures().Count(), 1);
        EXPECT_EQ(Dkim.Signatures()[0].VerifyStatus().ErrorCode(), c.Code);
    }
    // Accepted forms of the same tags (the signature itself then decides).
    for (const char* identity : {"@example.org", "joe@Mail.Example.ORG"}) {
        TStringList lines = WithTag(signedLines, "i", identity);
        EXPECT_THROW(Dkim.Verify(lines), EqmCryptError) << identity;
    }
}

// Sign applies the same rules as Verify before it writes anything: From must be among the signed
// fields, the identity must lie within the domain and the algorithm must be known.
TEST_F(DkimTest, SignRefusesParametersNoVerifierAccepts) {
    struct Case {
        TStringList Headers;
        const char* Identity;
        const char* Algorithm;
        int Code;
    };
    const Case cases[] = {
        {{"To", "Subject"}, "", "rsa-sha256", DKIM_ERR_PARAMETERS},
        {{"From"}, "joe@example.net", "rsa-sha256", DKIM_ERR_PARAMETERS},
        {{"From"}, "", "rsa-md5", DKIM_ERR_ALGORITHM},
    };
    for (const Case& c : cases) {
        Dkim.SetSignedHeaderFields(c.Headers);
        Dkim.SetUserIdentity(c.Identity);
        Dkim.SetSignatureAlgorithm(c.Algorithm);
        // A new sample for each case, so the comparison below shows that a refused Sign leaves the
        // message as it was.
        TStringList lines = SampleMessage();
        EXPECT_DKIM_ERROR(Dkim.Sign(lines), c.Code);
        EXPECT_EQ(lines, SampleMessage());
    }
    // Brings the other parameters back to valid values, so the empty selector is the one thing
    // left to refuse. The lower-case "from" also counts as the From field.
    Dkim.SetSignedHeaderFields(TStringList{"from"});
    Dkim.SetUserIdentity("");
    Dkim.SetSignatureAlgorithm("rsa-sha256");
    Dkim.SetSelector("");
    TStringList lines = SampleMessage();
    EXPECT_DKIM_ERROR(Dkim.Sign(lines), DKIM_ERR_PARAMETERS);
}

TEST_F(DkimTest, UnusualSignedFieldNamesSignAndVerify) {
    // The fuzzer's finds: a name holding "=" threw std::invalid_argument out of
    // Sign, and an empty last name merged the bh tag into h.
    const TStringList cases[] = {{"from", "a=b", "a"}, {"From", "Subject", ""}};
    for (const TStringList& names : cases) {
        SCOPED_TRACE(names.Text());
        TStringList lines = SampleMessage();
        // Gives the message a field whose name really contains an equals sign, the character that
        // separates a tag's name from its value. Signing it means the name has to survive the way
        // into h= and back.
        lines.Insert(1, "a=b: x");
        Dkim.SetSignedHeaderFields(names);
        ASSERT_NO_THROW(Dkim.Sign(lines));
        TqmDkim verifier;
        SetUpDkim(verifier);
        TqmDkimSignatureList& signatures = VerifyAll(verifier, lines);
        ASSERT_EQ(signatures.Count(), 1);
        EXPECT_EQ(signatures[0].VerifyStatus().Status(), dvsVerified)
            << signatures[0].VerifyStatus().StatusText();
        // Names must come back exactly as they were set, with their letter case and with the empty
        // one at the end.
        EXPECT_EQ(signatures[0].SignedHeaderFields().Lines(), names.Lines());
    }
}

TEST_F(DkimTest, SignWithoutPrivateKeyRaises) {
    // Domain and selector are filled in, so the missing key is the reason for the refusal and not
    // a missing parameter.
    TqmDkim dkim;
    dkim.SetDomain("example.org");
    dkim.SetSelector("sel");
    TStringList lines = SampleMessage();
    qmtest::ExpectKeyRequired([&] { dkim.Sign(lines); });
    // A public key alone does not allow signing, so the same error is expected again. The message
    // must be untouched after both attempts.
    dkim.Key().SetPublicKeyInfo(qmtest::PublicKeyInfo());
    qmtest::ExpectKeyRequired([&] { dkim.Sign(lines); });
    EXPECT_EQ(lines, SampleMessage());
}

// A name server on 127.0.0.1 that answers TXT questions from a table of names
// (each with its records), on its own thread.
class TTxtResponder {
public:
    using TRecords = std::map<std::string, std::vector<std::string>>;

    explicit TTxtResponder(TRecords records) : FRecords(std::move(records)) {
        FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which lets the system pick a free one; getsockname then tells which it
        // was. Several responders can so exist at once, as in the test that swaps keys.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        FStop = eventfd(0, EFD_CLOEXEC);
        // Started last, because Serve reads both descriptors as soon as it runs.
        FThread = std::thread([this] { Serve(); });
    }
    ~TTxtResponder() {
        // An eventfd takes an 8-byte number. Writing it makes the descriptor readable and wakes
        // the thread from a poll that has no timeout.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(FStop, &one, sizeof one);
        // The thread must have ended before the sockets are closed, or it could still poll a
        // descriptor number that has been closed or given to something else.
        FThread.join();
        close(FSocket);
        close(FStop);
    }
    // No copies: the thread holds a pointer to this object, and the destructor closes descriptors
    // that a copy would share.
    TTxtResponder(const TTxtResponder&) = delete;
    TTxtResponder& operator=(const TTxtResponder&) = delete;

    int Port() const { return FPort; }
    int Queries() const { return FQueries; }
    // The TTL of the records sent from now on (60 s until set).
    void SetTtl(int ttl) { FTtl = ttl; }

    // Points the component's key queries here; the replies are sent whole
    // (never truncated), so the client takes large datagrams.
    void Serve(TqmDkim& dkim) const {
        // The settings stay in the component, so a later call from another responder points it
        // there. This object has to outlive the key queries that are sent to it.
        dkim.DnsQuery().SetServer("127.0.0.1");
        dkim.DnsQuery().SetPort(FPort);
        dkim.DnsQuery().OnSetupUdpClient = [](TComponent*, TqmUdpClient* client) {
            client->SetDatagramSize(4096);
        };
    }

private:
    void Serve() {
        pollfd fds[2] = {{FSocket, POLLIN, 0}, {FStop, POLLIN, 0}};
        // The loop ends when the stop event is readable or when poll fails. Poll writes revents
        // anew on each call, so the array can be used again as it is.
        while (poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN)) {
            char buffer[4096];
            sockaddr_in client{};
            socklen_t length = sizeof client;
            const ssize_t n = recvfrom(FSocket, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&client), &length);
            if (n <= 0)
                continue;
            // Counted before the reply goes out, so once a client has its answer the question is
            // already included. Questions for names outside the table count too.
            ++FQueries;
            TqmDnsMessage query;
            TMemoryStream data(std::string_view(buffer, size_t(n)));
            query.Parse(data);
            TqmDnsMessage reply;
            // The reply repeats the ID and the question, which is how a DNS client matches it to
            // what it asked.
            reply.Header().SetID(query.Header().ID());
            reply.Queries().Assign(query.Queries());
            const std::string name = query.Queries().Items(0)->Name();
            // The name must match the table exactly, letter case included. An unknown name, or one
            // with an empty list, still gets a reply, but without answers.
            if (auto found = FRecords.find(name); found != FRecords.end()) {
                for (const std::string& text : found->second) {
                    auto txt = std::make_unique<TqmDnsTXTRecord>();
                    txt->SetName(name);
                    txt->SetTTL(FTtl);
                    txt->SetText(text);
                    // The answer list takes over ownership of the record.
                    reply.Answers().Add(std::move(txt));
                }
            }
            TMemoryStream out;
            reply.Build(out, 0xFFFF);
            const std::string bytes = out.DataString();
            sendto(FSocket, bytes.data(), bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&client), length);
        }
    }

    // Not changed after construction, so the serving thread can read it without a lock.
    TRecords FRecords;
    int FSocket = -1;
    int FStop = -1;
    int FPort = 0;
    // Raised by the serving thread and read by the test, hence atomic. The TTL goes the other way:
    // the test sets it and the thread reads it for each record.
    std::atomic<int> FQueries{0};
    std::atomic<int> FTtl{60};
    std::thread FThread;
};

std::string KeyBase64() {
    // The form in which the RSA key stands after p= in a record, so it serves both to build
    // records and to compare with key.PublicKey().
    return TqmEncoder::QuickEncodeBytesInline(qmtest::PublicKeyInfo(), cmBase64);
}

TEST_F(DkimTest, KeyRecordsDecide) {
    const std::string p = KeyBase64();
    // Code is the outcome of Verify; Revoked and Received count the two key events. A key that is
    // refused for its version, hash or type raises neither event.
    struct Case {
        std::vector<std::string> Records;
        int Code; // 0: verified
        int Revoked;
        int Received;
    };
    // Traced for two records: the empty p= raises the revoked event, then the good key is received
    // and verifies, which gives 0, 1, 1. In the last case a cut key is followed by a wrong
    // version, and the second record's refusal is what Verify reports.
    const Case cases[] = {
        {{"v=DKIM1; k=rsa; p=" + p}, 0, 0, 1},
        {{"p=" + p}, 0, 0, 1},
        {{"v=DKIM1; h=sha1:sha256; t=y:s; s=email; n=a=20note; p=" + p}, 0, 0, 1},
        {{"v=DKIM1; p="}, DKIM_ERR_KEY_REVOKED, 1, 0},
        {{"v=DKIM2; p=" + p}, DKIM_ERR_KEY_INVALID, 0, 0},
        {{"v=DKIM1; h=sha1; p=" + p}, DKIM_ERR_HASH_NOT_ALLOWED, 0, 0},
        {{"v=DKIM1; k=ed25519; p=" + p}, DKIM_ERR_KEY_INVALID, 0, 0},
        {{}, DKIM_ERR_KEY_REQUIRED, 0, 0},
        // Keys are tried in order: a later good one wins, a later bad one decides.
        {{"v=DKIM1; p=", "v=DKIM1; p=" + p}, 0, 1, 1},
        {{"v=DKIM1; p=" + p.substr(0, 40) + "x", "v=DKIM2; p=" + p}, DKIM_ERR_KEY_INVALID, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Records.empty() ? "no record" : c.Records[0]);
        // A new responder and a new component for each case, so the count starts at 0 and no key
        // is left over from the case before.
        TTxtResponder dns({{"sel._domainkey.example.org", c.Records}});
        TqmDkim dkim;
        SetUpDkim(dkim);
        // Without this handler the component has to ask the name server for the key.
        dkim.OnGetPublicKey = nullptr;
        dns.Serve(dkim);
        int revoked = 0, received = 0;
        dkim.OnKeyRevoked = [&](TComponent*, TqmDkimSignature&, TqmDkimKey&) { ++revoked; };
        dkim.OnKeyReceived = [&](TComponent*, TqmDkimSignature&, TqmDkimKey& key) {
            ++received;
            EXPECT_EQ(key.PublicKey(), p);
        };
        TStringList lines = SampleMessage();
        dkim.Sign(lines);
        if (c.Code == 0)
            EXPECT_NO_THROW(dkim.Verify(lines));
        else
            EXPECT_DKIM_ERROR(dkim.Verify(lines), c.Code);
        EXPECT_EQ(revoked, c.Revoked);
        EXPECT_EQ(received, c.Received);
        // One question is enough even for two records, since the reply carries all records of the
        // name.
        EXPECT_EQ(dns.Queries(), 1);
    }
}

// One run verifies many messages of few signers: a key record is asked for
// once while its TTL lasts.
TEST(DkimKeyCache, RecordsAreKeptForTheirTtl) {
    // Three verifications make one query when the record is kept. A TTL of 0 or a cache that is
    // switched off makes one for each verification.
    struct Case {
        const char* Name;
        int Ttl;
        bool Cache;
        int Queries; // for three messages
    };
    const Case cases[] = {
        {"kept", 60, true, 1},
        {"TTL 0", 0, true, 3},
        {"cache off", 60, false, 3},
    };
    const std::string p = KeyBase64();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTxtResponder dns({{"sel._domainkey.example.org", {"v=DKIM1; p=" + p}}});
        dns.SetTtl(c.Ttl);
        TqmDkim dkim;
        SetUpDkim(dkim);
        dkim.OnGetPublicKey = nullptr;
        dkim.SetCacheKeys(c.Cache);
        dns.Serve(dkim);
        TStringList lines = SampleMessage();
        dkim.Sign(lines);
        // The same signed message stands in for three messages of one signer, because the record's
        // name depends on the selector and domain alone.
        for (int i = 0; i < 3; ++i)
            EXPECT_NO_THROW(dkim.Verify(lines));
        EXPECT_EQ(dns.Queries(), c.Queries);
    }
}

TEST(DkimKeyCache, AnExpiredRecordIsAskedForAgain) {
    TTxtResponder dns({{"sel._domainkey.example.org", {"v=DKIM1; p=" + KeyBase64()}}});
    // The first two verifications must fall within this one second to share a query. The wait
    // below is a little longer than the TTL, so the third has to ask again.
    dns.SetTtl(1);
    TqmDkim dkim;
    SetUpDkim(dkim);
    dkim.OnGetPublicKey = nullptr;
    dns.Serve(dkim);
    TStringList lines = SampleMessage();
    dkim.Sign(lines);
    dkim.Verify(lines);
    dkim.Verify(lines);
    EXPECT_EQ(dns.Queries(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    dkim.Verify(lines);
    EXPECT_EQ(dns.Queries(), 2);
    // The record fetched just before has its full second left, so the third query comes from
    // clearing the cache and not from expiry.
    dkim.ClearKeyCache();
    dkim.Verify(lines);
    EXPECT_EQ(dns.Queries(), 3);
}

TEST_F(DkimTest, OnGetPublicKeyBypassesDns) {
    // An empty table: had the component asked here, no key would be found and the counter would
    // not be 0.
    TTxtResponder dns({});
    dns.Serve(Dkim);
    TStringList lines = SampleMessage();
    Dkim.Sign(lines);
    // The pointer is only compared with null afterwards. The key itself is looked at inside the
    // handler, while it is known to exist.
    TqmDkimKey* received = nullptr;
    Dkim.OnKeyReceived = [&](TComponent*, TqmDkimSignature&, TqmDkimKey& key) {
        received = &key;
        EXPECT_EQ(key.PublicKey(), KeyBase64());
        // The version comes from the text of a record, and the handler gave bare key bytes with no
        // record around them.
        EXPECT_TRUE(key.Version().empty());
    };
    EXPECT_NO_THROW(Dkim.Verify(lines));
    EXPECT_NE(received, nullptr);
    EXPECT_EQ(dns.Queries(), 0);
}

// One verifier keeps the last key, its forms and its prepared context from
// message to message: messages of two signers in turn each verify with their
// own key, and a message checked with the other signer's key fails.
TEST_F(DkimTest, OneVerifierTakesTurnsBetweenKeys) {
    // A second signer with a key of its own and another length. It shares the domain with the
    // first, so the selector is what tells the two apart.
    TqmDkim other;
    other.SetDomain("example.org");
    other.SetSelector("two");
    other.SetCanonicalization("relaxed/relaxed");
    other.Key().SetKeyLength(2048);
    other.Key().GenerateKey();
    TStringList first = SampleMessage();
    Dkim.Sign(first);
    TStringList second = SampleMessage();
    other.Sign(second);
    bool swapped = false;
    TqmDkim verifier;
    verifier.OnGetPublicKey = [&](TComponent*, TqmDkimSignature& signature, TqmByteArray& key) {
        // While swapped is false, "two" gets the other signer's key and "sel" the sample key. When
        // it is true the comparison turns round and each gets the wrong one.
        const bool own = (signature.Selector() == "two") != swapped;
        key = own ? other.Key().GetPublicKeyInfo() : qmtest::PublicKeyInfo();
    };
    // Verify raises on failure here, so the exception is caught and the answer is taken from the
    // recorded status.
    const auto verifies = [&verifier](TStringList& lines) {
        try {
            verifier.Verify(lines);
        } catch (const EqmError&) {
        }
        return verifier.Signatures().Count() == 1 &&
               verifier.Signatures()[0].VerifyStatus().Status() == dvsVerified;
    };
    // Two rounds make the keys change in both directions, from the first signer to the second and
    // back.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(verifies(first)) << round;
        EXPECT_TRUE(verifies(second)) << round;
    }
    // The message checked last used the second signer's right key, so checking it again at once
    // with the wrong one would still pass if the verifier held on to the old key. The same holds
    // for the first message, which follows a check made with the sample key.
    swapped = true;
    EXPECT_FALSE(verifies(second));
    EXPECT_FALSE(verifies(first));
    swapped = false;
    EXPECT_TRUE(verifies(first));
    EXPECT_TRUE(verifies(second));
}

TEST_F(DkimTest, NamesThatAreNoDomainNamesAreNeverAskedFor) {
    TTxtResponder dns({});
    Dkim.OnGetPublicKey = nullptr;
    dns.Serve(Dkim);
    TStringList signedLines = SampleMessage();
    Dkim.Sign(signedLines);
    // An empty label in the middle, at the end or at the start, a space and a control character.
    // Each must be refused as a format error before a question is sent, which the query count
    // below confirms.
    for (const char* selector : {"a..b", "sel.", "a b", "x\x01y", ".sel"}) {
        TStringList lines = WithTag(signedLines, "s", selector);
        EXPECT_DKIM_ERROR(Dkim.Verify(lines), DKIM_ERR_FORMAT);
    }
    EXPECT_EQ(dns.Queries(), 0);
}

// Keys published on the private NSD: a 2048-bit key in a TXT record of several
// character-strings.
TEST(DkimNsd, KeyFromMultiStringRecord) {
    REQUIRE_OPENSSL_TOOL();
    TqmPeer dns("nsd");
    QM_START_PEER(dns);
    qmtest::TTempDir dir;
    int status = 0;
    // Turns the peer's PEM key into the traditional RSA DER that SetRsaPrivateKey is given below.
    qmtest::Run("openssl rsa -in " + qmtest::Quote(dns["DKIM_KEY_FILE"]) +
                    " -traditional -outform DER -out " + qmtest::Quote(dir.File("key.der")) +
                    " 2>/dev/null",
                status);
    ASSERT_EQ(status, 0);
    const std::string name = dns["DKIM_NAME"]; // sel._domainkey.<zone>
    // "._domainkey." has 12 characters, so the zone starts 12 after the point where it is found.
    // In a name such as sel._domainkey.zone that is position 3 + 12 = 15.
    const std::string zone = name.substr(name.find("._domainkey.") + 12);

    TqmDkim dkim;
    dkim.SetDomain(zone);
    dkim.SetSelector("sel");
    dkim.SetCanonicalization("relaxed/relaxed");
    dkim.Key().SetRsaPrivateKey(qmtest::ReadBytes(dir.File("key.der")));
    dkim.DnsQuery().SetServer(dns["SERVER"]);
    dkim.DnsQuery().SetPort(dns.Port());
    TStringList lines = SampleMessage();
    dkim.Sign(lines);
    std::string published;
    dkim.OnKeyReceived = [&](TComponent*, TqmDkimSignature&, TqmDkimKey& key) {
        published = key.PublicKey();
    };
    EXPECT_NO_THROW(dkim.Verify(lines));
    // One character-string of a TXT record holds at most 255 bytes, so a longer key shows that the
    // strings were joined.
    EXPECT_GT(published.size(), 255u);
    // Compares everything from p= to the end of the published record, so a lost or repeated piece
    // at a string boundary would show.
    EXPECT_EQ("p=" + published, dns["DKIM_RECORD"].substr(dns["DKIM_RECORD"].find("p=")));

    // A selector without a record: the DNS failure is this signature's failure.
    dkim.SetSelector("missing");
    TStringList other = SampleMessage();
    dkim.Sign(other);
    EXPECT_THROW(dkim.Verify(other), EqmError);
    EXPECT_EQ(dkim.Signatures()[0].VerifyStatus().Status(), dvsFailed);
}

TEST_F(DkimTest, MessageSignsWhatItComposesAndVerifiesWhatItParses) {
    TqmMailMessage message;
    // With the component linked, composing the message signs it and parsing a message source
    // verifies it; the test itself calls neither Sign nor Verify.
    message.SetDkim(&Dkim);
    message.BuildMessage("Hello Jane,\r\nall is well.", "", nullptr, nullptr);
    message.SetSubject("Linked");
    message.From().SetFullAddress("Joe <joe@example.org>");
    message.ToList().SetEmailAddresses("jane@example.net");
    TStringList composed;
    // Takes a copy of the composed lines, which are then both parsed and altered below.
    composed.Assign(message.MessageSource());
    ASSERT_GT(composed.Count(), 0);
    EXPECT_EQ(composed[0].rfind("DKIM-Signature:", 0), 0u);

    TqmMailMessage received;
    TqmDkim verifier;
    SetUpDkim(verifier);
    int verified = 0;
    verifier.OnVerify = [&](TComponent*, TqmDkimSignature&, TStrings&,
                            TqmDkimSignatureVerifyStatus& status) {
        verified += status.Status() == dvsVerified;
    };
    received.SetDkim(&verifier);
    received.SetMessageSource(composed);
    EXPECT_EQ(verified, 1);
    EXPECT_EQ(received.Subject(), "Linked");

    TStringList tampered = composed;
    // The last line belongs to the body, so the body hash no longer matches and the failure comes
    // out of the parsing call.
    tampered.SetStrings(tampered.Count() - 1, tampered[tampered.Count() - 1] + "!");
    EXPECT_THROW(received.SetMessageSource(tampered), EqmDkimError);
}

std::string Base64Of(const TqmByteArray& bytes) {
    return TqmEncoder::QuickEncodeBytesInline(bytes, cmBase64);
}

// An Ed25519 signer for example.org, selector "ed", its key from OnGetPublicKey.
void SetUpEd25519(TqmDkim& dkim) {
    dkim.SetDomain("example.org");
    dkim.SetSelector("ed");
    dkim.SetSignatureAlgorithm("ed25519-sha256");
    dkim.Ed25519Key().GenerateKey();
    // Read after the key is generated and captured by value, so the handler does not depend on
    // this local. For Ed25519 the handler gives the bare public key, not the wrapped form used for
    // RSA.
    const TqmByteArray publicKey = dkim.Ed25519Key().GetPublicKey();
    dkim.OnGetPublicKey = [publicKey](TComponent*, TqmDkimSignature&, TqmByteArray& key) {
        key = publicKey;
    };
}

TEST(DkimEd25519, SignsAndVerifiesInEveryCanonicalization) {
    TqmDkim dkim;
    SetUpEd25519(dkim);
    for (const char* c : {"simple/simple", "simple/relaxed", "relaxed/simple", "relaxed/relaxed"}) {
        SCOPED_TRACE(c);
        dkim.SetCanonicalization(c);
        TStringList lines = SampleMessage();
        dkim.Sign(lines);
        EXPECT_NE(lines[0].find("a=ed25519-sha256"), std::string::npos);
        EXPECT_NO_THROW(dkim.Verify(lines));
        EXPECT_EQ(dkim.Signatures()[0].VerifyStatus().Status(), dvsVerified);

        TStringList body = lines;
        // The third line from the end is a text line of the body. Changing text matters, because
        // empty lines at the end may be ignored by the canonicalization.
        body.SetStrings(body.Count() - 3, "Joe!");
        EXPECT_DKIM_ERROR(dkim.Verify(body), DKIM_ERR_BODY_HASH);
        TStringList header = lines;
        // Changes a word and not just the spacing, so the relaxed form cannot even out the
        // difference.
        header.SetStrings(header.IndexOf("Subject:  Hello   there "), "Subject: Hello here");
        EXPECT_THROW(dkim.Verify(header), EqmCryptError);
    }
    // The p= of an Ed25519 record is the Base64 of the bare key, without the wrapping that an RSA
    // key has.
    EXPECT_EQ(dkim.BuildKeyRecord(),
              "v=DKIM1; k=ed25519; p=" + Base64Of(dkim.Ed25519Key().GetPublicKey()));
}

// RFC 8463's own example: one message signed with its Ed25519 key and with its
// 1024-bit RSA key, both published in DNS.
TEST(DkimEd25519, TheRfcExampleVerifies) {
    const TStringList lines{
        "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed;",
        " d=football.example.com; i=@football.example.com;",
        " q=dns/txt; s=brisbane; t=1528637909; h=from : to :",
        " subject : date : message-id : from : subject : date;",
        " bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;",
        " b=/gCrinpcQOoIfuHNQIbq4pgh9kyIK3AQUdt9OdqQehSwhEIug4D11Bus",
        " Fa3bT3FY5OsU7ZbnKELq+eXdp1Q1Dw==",
        "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;",
        " d=football.example.com; i=@football.example.com;",
        " q=dns/txt; s=test; t=1528637909; h=from : to : subject :",
        " date : message-id : from : subject : date;",
        " bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;",
        " b=F45dVWDfMbQDGHJFlXUNB2HKfbCeLRyhDXgFpEL8GwpsRe0IeIixNTe3",
        " DhCVlUrSjV4BwcVcOF6+FF3Zo9Rpo1tFOeS9mPYQTnGdaSGsgeefOsk2Jz",
        " dA+L10TeYt9BgDfQNZtKdN1WO//KgIqXP7OdEFE4LjFYNcUxZQ4FADY+8=",
        "From: Joe SixPack <joe@football.example.com>",
        "To: Suzie Q <suzie@shopping.example.net>",
        "Subject: Is dinner ready?",
        "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)",
        "Message-ID: <20030712040037.46341.5F8J@football.example.com>",
        "",
        "Hi.",
        "",
        "We lost the game.  Are you hungry yet?",
        "",
        "Joe.",
    };
    TTxtResponder dns({
        {"brisbane._domainkey.football.example.com",
         {"v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}},
        {"test._domainkey.football.example.com",
         {"v=DKIM1; k=rsa; "
          "p="
          "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6wy5bdOKb2jLQ"
          "iY/J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqMKrM3rG4hstT5QjvHO9Pzo"
          "xZyVYLzBfO2EeC3Ip3G+2kryOTIKT+l/K4w3QIDAQAB"}},
    });
    // Needs no domain, selector or key of its own: a verifier takes those names from the signature
    // fields and the keys from DNS.
    TqmDkim dkim;
    dns.Serve(dkim);
    dkim.SetVerifyMode(dvmVerifyAll);
    // Verify takes a list it may change, so the constant lines are copied.
    TStringList message = lines;
    // The t= value lies in the past and there is no x=, so the time checks do not depend on when
    // the test runs.
    dkim.Verify(message);
    ASSERT_EQ(dkim.Signatures().Count(), 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(dkim.Signatures()[i].VerifyStatus().Status(), dvsVerified)
            << dkim.Signatures()[i].VerifyStatus().StatusText();

    // The seed the RFC gives is the key behind its record.
    TqmEd25519Key key;
    // The private key is set as its 32-byte seed, from which the public key is derived. Matching
    // it with the record ties the signing half of the class to the published example too.
    key.SetPrivateKey(
        TqmEncoder::QuickDecodeBytes("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=", cmBase64));
    EXPECT_EQ(Base64Of(key.GetPublicKey()), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
}

TEST_F(DkimTest, RsaAndEd25519SignaturesAtOnce) {
    TqmDkim ed;
    SetUpEd25519(ed);
    TStringList lines = SampleMessage();
    // RSA signs first and Ed25519 second, so the Ed25519 field is on top and has index 0 below.
    Dkim.Sign(lines);
    ed.Sign(lines);
    TTxtResponder dns({
        {"sel._domainkey.example.org", {"v=DKIM1; k=rsa; p=" + Base64Of(qmtest::PublicKeyInfo())}},
        {"ed._domainkey.example.org", {ed.BuildKeyRecord()}},
    });
    TqmDkim verifier;
    dns.Serve(verifier);
    TqmDkimSignatureList& signatures = VerifyAll(verifier, lines);
    ASSERT_EQ(signatures.Count(), 2);
    EXPECT_EQ(signatures[0].SignatureAlgorithm(), "ed25519-sha256");
    EXPECT_EQ(signatures[1].SignatureAlgorithm(), "rsa-sha256");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(signatures[i].VerifyStatus().Status(), dvsVerified);

    // Each key fits its own algorithm only.
    TTxtResponder swapped({
        {"sel._domainkey.example.org", {ed.BuildKeyRecord()}},
        {"ed._domainkey.example.org", {"v=DKIM1; p=" + Base64Of(qmtest::PublicKeyInfo())}},
    });
    // The same verifier now asks another server for the same names. Records from the first one
    // still have most of their 60 seconds, so the expected errors also require that they are not
    // used again for this server.
    swapped.Serve(verifier);
    VerifyAll(verifier, lines);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(signatures[i].VerifyStatus().ErrorCode(), DKIM_ERR_KEY_INVALID);
}

// What the key record says about the signatures it may check, and what a
// verifier is told beside the outcome.
TEST(DkimKeyRecordChecks, FlagsAndRestrictions) {
    // Notes is the text of the remarks that are kept beside the outcome. They can be present on
    // success and on failure.
    struct Case {
        const char* Tags; // before p=
        const char* Algorithm;
        const char* Identity;
        int Code; // 0: verified
        const char* Notes;
    };
    const Case cases[] = {
        {"v=DKIM1; ", "rsa-sha256", "", 0, ""},
        {"t=y; ", "rsa-sha256", "", 0, "testing"},
        {"t=y:s; ", "rsa-sha1", "", 0, "testing, weak algorithm"},
        {"", "rsa-sha1", "", 0, "weak algorithm"},
        {"t=s; ", "rsa-sha256", "joe@example.org", 0, ""},
        {"t=s; ", "rsa-sha256", "@example.org", 0, ""},
        {"t=s; ", "rsa-sha256", "joe@mail.example.org", DKIM_ERR_IDENTITY_DOMAIN, ""},
        {"", "rsa-sha256", "joe@mail.example.org", 0, ""},
        {"s=email; ", "rsa-sha256", "", 0, ""},
        {"s=*; ", "rsa-sha256", "", 0, ""},
        {"s=tlsrpt:email; ", "rsa-sha256", "", 0, ""},
        {"s=tlsrpt; ", "rsa-sha256", "", DKIM_ERR_SERVICE_TYPE, ""},
        {"h=sha256; ", "rsa-sha256", "", 0, ""},
        {"h=sha256; ", "rsa-sha1", "", DKIM_ERR_HASH_NOT_ALLOWED, "weak algorithm"},
        {"h=sha1; ", "rsa-sha256", "", DKIM_ERR_HASH_NOT_ALLOWED, ""},
        {"k=ed25519; ", "rsa-sha256", "", DKIM_ERR_KEY_INVALID, ""},
    };
    const std::string p = Base64Of(qmtest::PublicKeyInfo());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Tags) + c.Algorithm + " i=" + c.Identity);
        TTxtResponder dns({{"sel._domainkey.example.org", {std::string(c.Tags) + "p=" + p}}});
        TqmDkim dkim;
        SetUpDkim(dkim);
        dkim.OnGetPublicKey = nullptr;
        dns.Serve(dkim);
        dkim.SetSignatureAlgorithm(c.Algorithm);
        dkim.SetUserIdentity(c.Identity);
        TStringList lines = SampleMessage();
        dkim.Sign(lines);
        if (c.Code == 0) {
            EXPECT_NO_THROW(dkim.Verify(lines));
        } else {
            EXPECT_DKIM_ERROR(dkim.Verify(lines), c.Code);
        }
        const TqmDkimSignatureVerifyStatus& status = dkim.Signatures()[0].VerifyStatus();
        EXPECT_EQ(status.ErrorCode(), c.Code);
        // Checked after failures too. With h=sha256 and rsa-sha1 the signature is refused for its
        // hash, and the remark about the algorithm is still there.
        EXPECT_EQ(DkimVerifyNotesText(status.Notes()), c.Notes);
        // The status text equals the notes only for a verified signature; after a failure it
        // describes the error.
        if (c.Code == 0) {
            EXPECT_EQ(status.StatusText(), c.Notes);
        }
    }
}

TEST_F(DkimTest, TimestampAndExpiry) {
    const TDateTime now = Now();
    // A TDateTime counts days, and a day has 1440 minutes.
    const TDateTime minute = 1.0 / 1440;
    struct Case {
        TDateTime Timestamp;
        TDateTime Expiration;
        int Code;
    };
    // An expiration of 0 means that none is written. Being 60 minutes past the expiry or ahead of
    // the clock is refused, while 2 minutes either way is allowed by the default clock skew.
    const Case cases[] = {
        {now, now + 60 * minute, 0},
        {now - 120 * minute, now - 60 * minute, DKIM_ERR_EXPIRED},
        {now - 120 * minute, now - 2 * minute, 0}, // within the clock skew
        {now + 60 * minute, 0, DKIM_ERR_FUTURE_TIMESTAMP},
        {now + 2 * minute, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code);
        Dkim.SetSignatureTimestamp(c.Timestamp);
        Dkim.SetSignatureExpiration(c.Expiration);
        TStringList lines = SampleMessage();
        Dkim.Sign(lines);
        if (c.Code == 0) {
            EXPECT_NO_THROW(Dkim.Verify(lines));
        } else {
            EXPECT_DKIM_ERROR(Dkim.Verify(lines), c.Code);
        }
    }
    // x= must lie after t= (Sign refuses to write such a pair).
    Dkim.SetSignatureTimestamp(now);
    Dkim.SetSignatureExpiration(0);
    TStringList lines = SampleMessage();
    Dkim.Sign(lines);
    // The tag is written by hand to get a pair that Sign refuses. An x= of 1 is also long past, so
    // the format error shows that the order of the two times is checked before expiry.
    TStringList early = WithTag(lines, "x", "1");
    EXPECT_DKIM_ERROR(Dkim.Verify(early), DKIM_ERR_FORMAT);

    // No allowance: two minutes ahead is in the future.
    Dkim.SetClockSkew(0);
    Dkim.SetSignatureTimestamp(now + 2 * minute);
    lines = SampleMessage();
    Dkim.Sign(lines);
    EXPECT_DKIM_ERROR(Dkim.Verify(lines), DKIM_ERR_FUTURE_TIMESTAMP);
}

// The signature field's b= made again with another key, as a signer that does
// not refuse short keys would make it.
void Resign(TqmDkim& dkim, TStringList& lines, TqmRsaKey& key) {
    // Uses the signature that the preceding Sign left in the component, so it must follow a Sign.
    // The a= tag stays as it was, which means that the signature has to be an rsa-sha256 one.
    const TqmDkimSignature& signature = dkim.Signatures()[0];
    // The signature covers its own field with b= empty, so the old value must go before anything
    // is hashed. The body hash stays, because the body is unchanged.
    lines = WithTag(lines, "b", "");
    std::unique_ptr<TqmDkimCanonicalizer> canonicalizer =
        dkim.Config().CreateCanonicalizer(signature.GetHeaderCanonicalization());
    TqmSignatureRsaSha256 rsa;
    rsa.Init();
    rsa.SetPrivateKey(key);
    // The order is part of the scheme: first the signed header fields in the order of h=, then the
    // signature field itself.
    rsa.Update(canonicalizer->CanonicalizeHeaders(lines, signature.SignedHeaderFields()));
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    // The signature field goes into the hash without a line end, which trimming removes.
    rsa.Update(TqmHeaderFieldList::TrimValue(canonicalizer->CanonicalizeField(list, 0)));
    lines = WithTag(lines, "b", Base64Of(rsa.Sign()));
}

TEST(DkimWeakKeys, ShorterThan1024BitsNeitherSignsNorVerifies) {
    // 1023 is one bit below the limit and 1024 is exactly on it, so the boundary is checked from
    // both sides.
    for (const int bits : {512, 768, 1023, 1024}) {
        SCOPED_TRACE(bits);
        const bool weak = bits < 1024;
        TqmDkim dkim;
        dkim.SetDomain("example.org");
        dkim.SetSelector("sel");
        dkim.Key().SetKeyLength(bits);
        dkim.Key().GenerateKey();
        const TqmByteArray publicKey = dkim.Key().GetPublicKeyInfo();
        dkim.OnGetPublicKey = [publicKey](TComponent*, TqmDkimSignature&, TqmByteArray& key) {
            key = publicKey;
        };
        TStringList lines = SampleMessage();
        if (weak) {
            EXPECT_DKIM_ERROR(dkim.Sign(lines), DKIM_ERR_KEY_WEAK);
            // Saying the key is longer does not make it so.
            dkim.Key().SetKeyLength(2048);
            EXPECT_DKIM_ERROR(dkim.Sign(lines), DKIM_ERR_KEY_WEAK);
            // Takes the field from a component that is willing to sign, then replaces b= with a
            // signature made by the short key. That signature matches the public key the handler
            // gives, so the length is what remains to refuse.
            TqmDkim strong;
            SetUpDkim(strong);
            strong.Sign(lines);
            Resign(strong, lines, dkim.Key());
            EXPECT_DKIM_ERROR(dkim.Verify(lines), DKIM_ERR_KEY_WEAK);
            EXPECT_EQ(dkim.Signatures()[0].VerifyStatus().StatusText(), SDkimWeakKey);
        } else {
            dkim.Sign(lines);
            EXPECT_NO_THROW(dkim.Verify(lines));
        }
    }
}

// The DER (PKCS #1 for RSA, PKCS #8 for Ed25519) of a PEM key file, through the openssl tool.
TqmByteArray KeyDer(const std::string& pemFile, bool rsa) {
    qmtest::TTempDir dir;
    int status = 0;
    // "rsa -traditional" writes PKCS #1 and "pkey" writes PKCS #8; the rest of the command is the
    // same for both.
    qmtest::Run(std::string("openssl ") + (rsa ? "rsa -traditional" : "pkey") + " -in " +
                    qmtest::Quote(pemFile) + " -outform DER -out " +
                    qmtest::Quote(dir.File("key.der")) + " 2>/dev/null",
                status);
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
    // failure the caller goes on with whatever could be read.
    EXPECT_EQ(status, 0);
    return qmtest::ReadBytes(dir.File("key.der"));
}

// Every flag and restriction of a key record, and keys at the 1024-bit
// boundary, as the private NSD publishes them.
TEST(DkimNsd, KeyRecordFlagsAndKeySizes) {
    REQUIRE_OPENSSL_TOOL();
    TqmPeer dns("nsd");
    QM_START_PEER(dns);
    const std::string zone = dns["ZONE"];
    struct Case {
        const char* Selector;
        const char* Algorithm;
        const char* Identity; // "@sub" for a subdomain of the zone
        int Code;
        const char* Notes;
    };
    const Case cases[] = {
        {"sel", "rsa-sha256", "", 0, ""},
        {"testing", "rsa-sha256", "", 0, "testing"},
        {"strict", "rsa-sha256", "@", 0, ""},
        {"strict", "rsa-sha256", "@sub", DKIM_ERR_IDENTITY_DOMAIN, ""},
        {"sel", "rsa-sha256", "@sub", 0, ""},
        {"email", "rsa-sha256", "", 0, ""},
        {"other", "rsa-sha256", "", DKIM_ERR_SERVICE_TYPE, ""},
        {"sha1only", "rsa-sha1", "", 0, "weak algorithm"},
        {"sha1only", "rsa-sha256", "", DKIM_ERR_HASH_NOT_ALLOWED, ""},
        {"revoked", "rsa-sha256", "", DKIM_ERR_KEY_REVOKED, ""},
        {"ed", "ed25519-sha256", "", 0, ""},
        {"ed", "rsa-sha256", "", DKIM_ERR_KEY_INVALID, ""},
        {"rsa512", "rsa-sha256", "", DKIM_ERR_KEY_WEAK, ""},
        {"rsa768", "rsa-sha256", "", DKIM_ERR_KEY_WEAK, ""},
        {"rsa1024", "rsa-sha256", "", 0, ""},
    };
    // The keys are converted once, before the loop, since each conversion starts the openssl tool.
    const TqmByteArray rsaKey = KeyDer(dns["DKIM_KEY_FILE"], true);
    const TqmByteArray edKey = KeyDer(dns["DKIM_ED25519_KEY_FILE"], false);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Selector) + " " + c.Algorithm + " i=" + c.Identity);
        TqmDkim dkim;
        dkim.SetDomain(zone);
        dkim.SetSelector(c.Selector);
        dkim.SetSignatureAlgorithm(c.Algorithm);
        // The zone is known only at run time, so the table uses short forms: "@" becomes joe at
        // the zone and "@sub" becomes joe at its subdomain sub. An empty string leaves the
        // identity unset.
        const std::string identity = c.Identity;
        if (identity == "@sub")
            dkim.SetUserIdentity("joe@sub." + zone);
        else if (identity == "@")
            dkim.SetUserIdentity("joe@" + zone);
        // Both private keys are loaded in every case and the algorithm decides which one signs.
        // This lets rsa-sha256 be used with the selector "ed", whose record holds a key of the
        // other type.
        dkim.Key().SetRsaPrivateKey(rsaKey);
        // The last 32 bytes of the PKCS #8 form are the seed.
        dkim.Ed25519Key().SetPrivateKey(TqmByteArray(edKey.end() - 32, edKey.end()));
        dkim.DnsQuery().SetServer(dns["SERVER"]);
        dkim.DnsQuery().SetPort(dns.Port());
        TStringList lines = SampleMessage();
        dkim.Sign(lines);
        const std::string selector = c.Selector;
        // The key size is read from the selector: "rsa512" gives "512" and so the entry
        // DKIM_RSA512_KEY_FILE. These records hold keys of their own, so the signature must be
        // made again with the matching private key. The rsa1024 case then verifies, which shows
        // that the re-made signatures are good and the shorter ones fail for their length.
        if (selector.rfind("rsa", 0) == 0) {
            const std::string bits = selector.substr(3);
            TqmCryptApiRsaKey key;
            key.Init();
            key.SetRsaPrivateKey(KeyDer(dns["DKIM_RSA" + bits + "_KEY_FILE"], true));
            Resign(dkim, lines, key);
        }
        if (c.Code == 0) {
            EXPECT_NO_THROW(dkim.Verify(lines));
        } else {
            EXPECT_DKIM_ERROR(dkim.Verify(lines), c.Code);
        }
        const TqmDkimSignatureVerifyStatus& status = dkim.Signatures()[0].VerifyStatus();
        EXPECT_EQ(status.ErrorCode(), c.Code) << status.StatusText();
        EXPECT_EQ(DkimVerifyNotesText(status.Notes()), c.Notes);
    }
}

TEST_F(DkimTest, AuthenticationResultsForEachSignature) {
    TStringList lines = SampleMessage();
    TqmDkim verifier;
    // Called before any Verify, so there are no signatures to report and the result is "none".
    verifier.AddAuthenticationResults(lines, "mx.example.net");
    EXPECT_EQ(lines[0], "Authentication-Results: mx.example.net; dkim=none");

    lines = SampleMessage();
    Dkim.SetUserIdentity("joe@example.org");
    Dkim.Sign(lines);
    TqmDkim other;
    SetUpDkim(other);
    // This signer differs in domain and algorithm and has no identity, so the two result lines can
    // be told apart and the second one alone has header.i. It signs last and is reported first.
    other.SetDomain("example.net");
    other.SetSignatureAlgorithm("rsa-sha1");
    other.Sign(lines);
    lines.SetStrings(lines.Count() - 3, "Joe!");
    SetUpDkim(verifier);
    TqmDkimSignatureList& signatures = VerifyAll(verifier, lines);
    ASSERT_EQ(signatures.Count(), 2);
    // Results name a signature by the first 8 characters of its b= value, which lets a reader tell
    // several signatures apart.
    const std::string top = signatures[0].Signature().substr(0, 8);
    const std::string second = signatures[1].Signature().substr(0, 8);
    // A slash or an equals sign cannot stand in a plain value, so such a prefix is quoted:
    // ab/cdefg becomes "ab/cdefg". Signatures differ from key to key, so the expected text has to
    // allow for both forms.
    const auto b = [](const std::string& prefix) {
        return prefix.find_first_of("/=") == std::string::npos ? prefix : '"' + prefix + '"';
    };
    // The body changed after both signed: both fail, and each says so.
    TStringList expected{
        "Authentication-Results: mx.example.net;",
        "\tdkim=fail reason=\"Body hash values differ\" header.d=example.net header.s=sel "
        "header.a=rsa-sha1 header.b=" +
            b(top) + ";",
        "\tdkim=fail reason=\"Body hash values differ\" header.d=example.org "
        "header.i=joe@example.org header.s=sel header.a=rsa-sha256 header.b=" +
            b(second),
    };
    TStringList written = SampleMessage();
    verifier.AddAuthenticationResults(written, "mx.example.net");
    for (int i = 0; i < expected.Count(); ++i)
        EXPECT_EQ(written[i], expected[i]);
    // The results took three lines at the top, so the message's own first line is now at index 3.
    EXPECT_EQ(written[3], SampleMessage()[0]);

    // A signature that does not match says so in words of its own.
    TStringList otherKey = SampleMessage();
    Dkim.Sign(otherKey);
    // The handler reads the key when a signature is verified, so it may be set before the key is
    // generated below. The new key did not make this signature, while the body is intact, which
    // leaves the signature check as the one to fail.
    verifier.OnGetPublicKey = [&](TComponent*, TqmDkimSignature&, TqmByteArray& key) {
        key = verifier.Key().GetPublicKeyInfo();
    };
    verifier.Key().SetKeyLength(1024);
    verifier.Key().GenerateKey();
    VerifyAll(verifier, otherKey);
    const std::string mismatch = verifier.AuthenticationResults("mx");
    EXPECT_NE(mismatch.find("dkim=fail reason=\"signature verification failed\" header.d="),
              std::string::npos)
        << mismatch;
    // Gives the verifier the matching public key again for the next part.
    SetUpDkim(verifier);

    // A verified rsa-sha1 signature passes with its note; the server's name and
    // anything taken from the message stay inside their values.
    TStringList sha1 = SampleMessage();
    // Back to the common domain; the algorithm set earlier, rsa-sha1, still applies.
    other.SetDomain("example.org");
    other.Sign(sha1);
    verifier.Verify(sha1);
    // The line break is dropped from the server name and the rest is quoted, since it contains a
    // colon and a space. The text after the break therefore stays inside the value and does not
    // start a header field.
    EXPECT_EQ(verifier.AuthenticationResults("mx.example.net\r\nX-Evil: 1"),
              "\"mx.example.netX-Evil: 1\";\r\n\tdkim=pass reason=\"weak algorithm\" "
              "header.d=example.org header.s=sel header.a=rsa-sha1 header.b=" +
                  b(verifier.Signatures()[0].Signature().substr(0, 8)));

    struct Case {
        int Code;
        const char* Result;
    };
    const Case cases[] = {
        {DKIM_ERR_FORMAT, "neutral"},
        {DKIM_ERR_KEY_REQUIRED, "permerror"},
        {DKIM_ERR_KEY_REVOKED, "permerror"},
        {DKIM_ERR_SERVICE_TYPE, "permerror"},
        {DKIM_ERR_KEY_WEAK, "policy"},
        {DKIM_ERR_EXPIRED, "policy"},
        {-1, "temperror"},
        {DKIM_ERR_BODY_HASH, "fail"},
    };
    // The result word depends on the error code alone. Key record problems are permanent errors, a
    // short key or an expired signature is a matter of policy, and the code -1 stands for a
    // failure that may pass.
    for (const Case& c : cases) {
        TqmDkimSignatureVerifyStatus status;
        status.SetFailed("x", c.Code);
        EXPECT_EQ(TqmDkim::AuthenticationResult(status), c.Result) << c.Code;
    }
}

TEST_F(DkimTest, BuildKeyRecordPublishesTheKey) {
    TqmDkimDnsSettings settings;
    settings.SetNotes("for tests");
    settings.SetServiceType({ddsEmail});
    settings.SetFlags({ddfTestingDomain});
    Dkim.SetDnsSettings(settings);
    const std::string record = Dkim.BuildKeyRecord();
    // The space in the notes is written as =20, its hexadecimal code. Each setting becomes one
    // tag: email gives s=email and the testing flag gives t=y, with the key at the end.
    EXPECT_EQ(record, "v=DKIM1; k=rsa; n=for=20tests; s=email; t=y; p=" + KeyBase64());
    EXPECT_EQ(TqmDkim::GetKeyDomainName("sel", "example.org"), "sel._domainkey.example.org");
}

} // namespace
