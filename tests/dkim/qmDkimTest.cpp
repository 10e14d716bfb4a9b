// The DKIM component: signing and verifying with keys from OnGetPublicKey, from
// a scripted name server and from the private NSD, the verify modes, the key
// record checks, and the message link.

#include "dkim/qmDkim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "dns/qmDnsMessage.h"
#include "mail/qmMailMessage.h"
#include "qmDkimTestSupport.h"
#include "security/qmCryptUtils.h"
#include "support/qmPeer.h"
#include "text/qmEncoder.h"
#include "text/qmUtils.h"

using qmtest::SampleMessage;
using qmtest::SetUpDkim;

namespace {

class DkimTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_OPENSSL_TOOL();
        SetUpDkim(Dkim);
    }

    // Verifies lines with a fresh component in the mode given.
    static TqmDkimSignatureList& VerifyAll(TqmDkim& verifier, TStrings& lines) {
        verifier.SetVerifyMode(dvmVerifyAll);
        verifier.Verify(lines);
        return verifier.Signatures();
    }

    TqmDkim Dkim;
};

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

TEST_F(DkimTest, EverySignatureVerifies) {
    for (const TSignCase& c : SignCases) {
        SCOPED_TRACE(std::string(c.Algorithm) + " " + c.Canonicalization);
        TStringList lines = SampleMessage();
        Dkim.SetSignatureAlgorithm(c.Algorithm);
        Dkim.SetCanonicalization(c.Canonicalization);
        Dkim.SetBodyLength(c.BodyLength);
        Dkim.SetUserIdentity(c.Identity);
        Dkim.SetCopiedHeaderFields(c.Copies ? TStringList{"From", "To", "Missing"} : TStringList{});
        int signs = 0;
        Dkim.OnSign = [&](TComponent*, TqmDkimSignature&, TStrings&) { ++signs; };
        Dkim.Sign(lines);
        EXPECT_EQ(signs, 1);
        EXPECT_EQ(lines[0].rfind("DKIM-Signature: v=1; a=", 0), 0u) << lines[0];

        TqmDkim verifier;
        SetUpDkim(verifier);
        TqmDkimSignatureList& signatures = VerifyAll(verifier, lines);
        ASSERT_EQ(signatures.Count(), 1);
        EXPECT_EQ(signatures[0].VerifyStatus().Status(), dvsVerified)
            << signatures[0].VerifyStatus().StatusText();
        EXPECT_EQ(signatures[0].BodyLength(), c.BodyLength);
        EXPECT_EQ(signatures[0].UserIdentity(), c.Identity);
        if (c.Copies) {
            // The folded To field is copied with its continuation line.
            EXPECT_EQ(signatures[0].CopiedHeaderFields().Lines(),
                      (std::vector<std::string>{"From: Joe Sender <joe@example.org>",
                                                "To: Jane Doe <jane@example.net>,",
                                                "  Bob <bob@example.net>"}));
        }
    }
}

TEST_F(DkimTest, SigningTwiceGivesTwoSignaturesThatVerify) {
    for (const char* canonicalization : {"simple/simple", "relaxed/relaxed"}) {
        SCOPED_TRACE(canonicalization);
        TStringList lines = SampleMessage();
        Dkim.SetCanonicalization(canonicalization);
        Dkim.Sign(lines);
        const std::string first = lines[0];
        Dkim.SetSelector("second");
        Dkim.Sign(lines);
        Dkim.SetSelector("sel");
        // The new field goes above the first one.
        EXPECT_NE(lines[0], first);
        EXPECT_NE(lines[0].find("s=second"), std::string::npos);

        TqmDkim verifier;
        SetUpDkim(verifier);
        TqmDkimSignatureList& signatures = VerifyAll(verifier, lines);
        ASSERT_EQ(signatures.Count(), 2);
        EXPECT_EQ(signatures[0].Selector(), "second");
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(signatures[i].VerifyStatus().Status(), dvsVerified)
                << i << ": " << signatures[i].VerifyStatus().StatusText();
    }
}

TEST_F(DkimTest, ChangedBodyOrHeaderFails) {
    for (const char* canonicalization : {"simple/simple", "relaxed/relaxed"}) {
        SCOPED_TRACE(canonicalization);
        Dkim.SetCanonicalization(canonicalization);
        TStringList signedLines = SampleMessage();
        Dkim.Sign(signedLines);
        const int body = signedLines.IndexOf("Joe");
        const int subject = signedLines.IndexOf("Subject:  Hello   there ");
        ASSERT_GT(body, 0);
        ASSERT_GT(subject, 0);

        TStringList lines = signedLines;
        lines.SetStrings(body, "Jo3");
        EXPECT_DKIM_ERROR(Dkim.Verify(lines), DKIM_ERR_BODY_HASH);
        EXPECT_EQ(Dkim.Signatures()[0].VerifyStatus().Status(), dvsFailed);
        EXPECT_EQ(Dkim.Signatures()[0].VerifyStatus().ErrorCode(), DKIM_ERR_BODY_HASH);
        EXPECT_EQ(Dkim.Signatures()[0].VerifyStatus().StatusText(), "Body hash values differ");

        lines = signedLines;
        lines.SetStrings(subject, "Subject:  Hello   thera ");
        EXPECT_THROW(Dkim.Verify(lines), EqmCryptError);
        EXPECT_EQ(Dkim.Signatures()[0].VerifyStatus().Status(), dvsFailed);
    }
}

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
    Dkim.SetBodyLength(10);
    TStringList lines = SampleMessage();
    Dkim.Sign(lines);
    // "Hi Jane,\r\n" is the first 10 characters of the canonical body.
    lines.SetStrings(lines.IndexOf("Joe"), "Mallory");
    lines.Add("appended");
    EXPECT_NO_THROW(Dkim.Verify(lines));
    lines.SetStrings(lines.IndexOf("Hi Jane,"), "Hi Jane!");
    EXPECT_DKIM_ERROR(Dkim.Verify(lines), DKIM_ERR_BODY_HASH);
}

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
        Other.Init();
        Other.SetKeyLength(1024);
        Other.GenerateKey();
        Dkim.OnGetPublicKey = [this](TComponent*, TqmDkimSignature& signature, TqmByteArray& key) {
            key =
                signature.Selector() == "bad" ? Other.GetPublicKeyInfo() : qmtest::PublicKeyInfo();
        };
    }

    // The selectors from the top down.
    TStringList Signed(std::initializer_list<const char*> selectors) {
        TStringList lines = SampleMessage();
        for (auto it = std::rbegin(selectors); it != std::rend(selectors); ++it) {
            Dkim.SetSelector(*it);
            Dkim.Sign(lines);
        }
        return lines;
    }

    std::vector<TqmDkimSignatureStatus> Statuses() {
        std::vector<TqmDkimSignatureStatus> statuses;
        for (int i = 0; i < Dkim.Signatures().Count(); ++i)
            statuses.push_back(Dkim.Signatures()[i].VerifyStatus().Status());
        return statuses;
    }

    TqmCryptApiRsaKey Other;
};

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
        EXPECT_NE(Dkim.Signatures()[0].VerifyStatus().ErrorCode(), 0);
    }
}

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
    TStringList lines = signedLines;
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    TStringList tags;
    SplitText(list.GetFieldValue(0), tags, ';');
    std::string field = "DKIM-Signature:";
    bool replaced = false;
    for (int i = 0; i < tags.Count(); ++i) {
        std::string item = TqmHeaderFieldList::TrimValue(tags[i]);
        if (item.rfind(tag + "=", 0) == 0) {
            item = tag + "=" + value;
            replaced = true;
        }
        field += (i > 0 ? "; " : " ") + item;
    }
    if (!replaced)
        field += "; " + tag + "=" + value;
    list.RemoveField(0);
    lines.Insert(0, field);
    return lines;
}

TEST_F(DkimTest, BrokenSignatureFieldsAreRefusedWithTheirCodes) {
    TStringList signedLines = SampleMessage();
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
        {"a", "ed25519-sha256", DKIM_ERR_ALGORITHM},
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
        ASSERT_EQ(Dkim.Signatures().Count(), 1);
        EXPECT_EQ(Dkim.Signatures()[0].VerifyStatus().ErrorCode(), c.Code);
    }
    // Accepted forms of the same tags (the signature itself then decides).
    for (const char* identity : {"@example.org", "joe@Mail.Example.ORG"}) {
        TStringList lines = WithTag(signedLines, "i", identity);
        EXPECT_THROW(Dkim.Verify(lines), EqmCryptError) << identity;
    }
}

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
        TStringList lines = SampleMessage();
        EXPECT_DKIM_ERROR(Dkim.Sign(lines), c.Code);
        EXPECT_EQ(lines, SampleMessage());
    }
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
        lines.Insert(1, "a=b: x");
        Dkim.SetSignedHeaderFields(names);
        ASSERT_NO_THROW(Dkim.Sign(lines));
        TqmDkim verifier;
        SetUpDkim(verifier);
        TqmDkimSignatureList& signatures = VerifyAll(verifier, lines);
        ASSERT_EQ(signatures.Count(), 1);
        EXPECT_EQ(signatures[0].VerifyStatus().Status(), dvsVerified)
            << signatures[0].VerifyStatus().StatusText();
        EXPECT_EQ(signatures[0].SignedHeaderFields().Lines(), names.Lines());
    }
}

TEST_F(DkimTest, SignWithoutPrivateKeyRaises) {
    TqmDkim dkim;
    dkim.SetDomain("example.org");
    dkim.SetSelector("sel");
    TStringList lines = SampleMessage();
    qmtest::ExpectKeyRequired([&] { dkim.Sign(lines); });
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
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        FStop = eventfd(0, EFD_CLOEXEC);
        FThread = std::thread([this] { Serve(); });
    }
    ~TTxtResponder() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(FStop, &one, sizeof one);
        FThread.join();
        close(FSocket);
        close(FStop);
    }
    TTxtResponder(const TTxtResponder&) = delete;
    TTxtResponder& operator=(const TTxtResponder&) = delete;

    int Port() const { return FPort; }
    int Queries() const { return FQueries; }

    // Points the component's key queries here; the replies are sent whole
    // (never truncated), so the client takes large datagrams.
    void Serve(TqmDkim& dkim) const {
        dkim.DnsQuery().SetServer("127.0.0.1");
        dkim.DnsQuery().SetPort(FPort);
        dkim.DnsQuery().OnSetupUdpClient = [](TComponent*, TqmUdpClient* client) {
            client->SetDatagramSize(4096);
        };
    }

private:
    void Serve() {
        pollfd fds[2] = {{FSocket, POLLIN, 0}, {FStop, POLLIN, 0}};
        while (poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN)) {
            char buffer[4096];
            sockaddr_in client{};
            socklen_t length = sizeof client;
            const ssize_t n = recvfrom(FSocket, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&client), &length);
            if (n <= 0)
                continue;
            ++FQueries;
            TqmDnsMessage query;
            TMemoryStream data(std::string_view(buffer, size_t(n)));
            query.Parse(data);
            TqmDnsMessage reply;
            reply.Header().SetID(query.Header().ID());
            reply.Queries().Assign(query.Queries());
            const std::string name = query.Queries().Items(0)->Name();
            if (auto found = FRecords.find(name); found != FRecords.end()) {
                for (const std::string& text : found->second) {
                    auto txt = std::make_unique<TqmDnsTXTRecord>();
                    txt->SetName(name);
                    txt->SetTTL(60);
                    txt->SetText(text);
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

    TRecords FRecords;
    int FSocket = -1;
    int FStop = -1;
    int FPort = 0;
    std::atomic<int> FQueries{0};
    std::thread FThread;
};

std::string KeyBase64() {
    return TqmEncoder::QuickEncodeBytesInline(qmtest::PublicKeyInfo(), cmBase64);
}

TEST_F(DkimTest, KeyRecordsDecide) {
    const std::string p = KeyBase64();
    struct Case {
        std::vector<std::string> Records;
        int Code; // 0: verified
        int Revoked;
        int Received;
    };
    const Case cases[] = {
        {{"v=DKIM1; k=rsa; p=" + p}, 0, 0, 1},
        {{"p=" + p}, 0, 0, 1},
        {{"v=DKIM1; h=sha1:sha256; t=y:s; s=email; n=a=20note; p=" + p}, 0, 0, 1},
        {{"v=DKIM1; p="}, DKIM_ERR_KEY_REVOKED, 1, 0},
        {{"v=DKIM2; p=" + p}, DKIM_ERR_KEY_INVALID, 0, 0},
        {{"v=DKIM1; h=sha1; p=" + p}, DKIM_ERR_KEY_INVALID, 0, 0},
        {{"v=DKIM1; k=ed25519; p=" + p}, DKIM_ERR_KEY_INVALID, 0, 0},
        {{}, DKIM_ERR_KEY_REQUIRED, 0, 0},
        // Keys are tried in order: a later good one wins, a later bad one decides.
        {{"v=DKIM1; p=", "v=DKIM1; p=" + p}, 0, 1, 1},
        {{"v=DKIM1; p=" + p.substr(0, 40) + "x", "v=DKIM2; p=" + p}, DKIM_ERR_KEY_INVALID, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Records.empty() ? "no record" : c.Records[0]);
        TTxtResponder dns({{"sel._domainkey.example.org", c.Records}});
        TqmDkim dkim;
        SetUpDkim(dkim);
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
        EXPECT_EQ(dns.Queries(), 1);
    }
}

TEST_F(DkimTest, OnGetPublicKeyBypassesDns) {
    TTxtResponder dns({});
    dns.Serve(Dkim);
    TStringList lines = SampleMessage();
    Dkim.Sign(lines);
    TqmDkimKey* received = nullptr;
    Dkim.OnKeyReceived = [&](TComponent*, TqmDkimSignature&, TqmDkimKey& key) {
        received = &key;
        EXPECT_EQ(key.PublicKey(), KeyBase64());
        EXPECT_TRUE(key.Version().empty());
    };
    EXPECT_NO_THROW(Dkim.Verify(lines));
    EXPECT_NE(received, nullptr);
    EXPECT_EQ(dns.Queries(), 0);
}

TEST_F(DkimTest, NamesThatAreNoDomainNamesAreNeverAskedFor) {
    TTxtResponder dns({});
    Dkim.OnGetPublicKey = nullptr;
    dns.Serve(Dkim);
    TStringList signedLines = SampleMessage();
    Dkim.Sign(signedLines);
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
    qmtest::Run("openssl rsa -in " + qmtest::Quote(dns["DKIM_KEY_FILE"]) +
                    " -traditional -outform DER -out " + qmtest::Quote(dir.File("key.der")) +
                    " 2>/dev/null",
                status);
    ASSERT_EQ(status, 0);
    const std::string name = dns["DKIM_NAME"]; // sel._domainkey.<zone>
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
    EXPECT_GT(published.size(), 255u);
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
    message.SetDkim(&Dkim);
    message.BuildMessage("Hello Jane,\r\nall is well.", "", nullptr, nullptr);
    message.SetSubject("Linked");
    message.From().SetFullAddress("Joe <joe@example.org>");
    message.ToList().SetEmailAddresses("jane@example.net");
    TStringList composed;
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
    tampered.SetStrings(tampered.Count() - 1, tampered[tampered.Count() - 1] + "!");
    EXPECT_THROW(received.SetMessageSource(tampered), EqmDkimError);
}

TEST_F(DkimTest, BuildKeyRecordPublishesTheKey) {
    TqmDkimDnsSettings settings;
    settings.SetNotes("for tests");
    settings.SetServiceType({ddsEmail});
    settings.SetFlags({ddfTestingDomain});
    Dkim.SetDnsSettings(settings);
    const std::string record = Dkim.BuildKeyRecord();
    EXPECT_EQ(record, "v=DKIM1; k=rsa; n=for=20tests; s=email; t=y; p=" + KeyBase64());
    EXPECT_EQ(TqmDkim::GetKeyDomainName("sel", "example.org"), "sel._domainkey.example.org");
}

} // namespace
