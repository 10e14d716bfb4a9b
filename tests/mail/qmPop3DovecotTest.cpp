// The POP3 client against a private Dovecot: every login it speaks (USER/PASS,
// APOP, CRAM-MD5, NTLM through ntlm_auth, PLAIN, STLS, implicit TLS) checks the
// password, and a message put into the mailbox comes back line for line, and
// into a stream byte for byte as the lines; the
// capabilities, listings, TOP, and deletions that only QUIT makes final.

#include "postgauge/mail/qmPop3.h"

#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/text/qmEncoder.h"
#include "support/qmPeer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;

namespace {

// Lines that begin with dots, a line that looks like a status and one that
// looks like the end of the block.
const std::vector<std::string> kLines{
    "From: Sender <sender@example.org>",
    "To: alice@peers.test",
    "Subject: dots and statuses",
    "",
    "first line",
    ".",
    "..",
    ".leading dot",
    "+OK not a status",
    "-ERR neither",
    "last line",
};

std::string MessageFile() {
    std::string text;
    for (const std::string& line : kLines)
        text += line + "\n";
    return text;
}

// Dovecot serves LF as CRLF and counts the CRs.
int64_t MessageSize() {
    return int64_t(MessageFile().size() + kLines.size());
}

// Picks APOP or CRAM-MD5 itself: with SASL on, the client would choose the
// strongest mechanism Dovecot offers (SCRAM-SHA-256).
class TMechanismPop3 : public TqmPop3 {
public:
    std::string Mechanism;

protected:
    void OpenSession() override {
        if (Mechanism.empty()) {
            TqmPop3::OpenSession();
            return;
        }
        WaitResponse({cPop3Ok});
        ParseTimeStamp();
        if (Mechanism == "APOP")
            LoginApop();
        else
            AuthCramMD5();
    }
};

class Pop3Dovecot : public ::testing::Test {
protected:
    void SetUp() override {
        QM_START_PEER(FPeer);
        ASSERT_EQ(FPeer.Command("deliver", {FPeer["USER"]}, MessageFile()).ExitCode, 0);
    }

    TqmPeer FPeer{"dovecot"};
};

} // namespace

TEST_F(Pop3Dovecot, EveryLoginChecksThePasswordAndRetrievesTheMessage) {
    const struct {
        const char* Name;
        TqmClientTlsMode Tls;
        const char* PortKey;
        bool UseSasl;
        const char* Mechanism;
        const char* SaslMechanism = "";
        const char* Shown = "";
    } cases[] = {
        {"USER/PASS", ctNone, "PORT", false, ""},
        {"STLS", ctExplicit, "PORT", false, ""},
        {"implicit TLS", ctImplicit, "TLS_PORT", false, ""},
        {"automatic on the TLS port", ctAutomatic, "TLS_PORT", false, ""},
        {"SASL chooses SCRAM-SHA-256", ctNone, "PORT", true, "", "", "AUTH SCRAM-SHA-256 ****"},
        {"NTLM chosen", ctNone, "PORT", true, "", "NTLM", "AUTH NTLM\r\n"},
        {"SCRAM-SHA-1 chosen", ctNone, "PORT", true, "", "SCRAM-SHA-1", "AUTH SCRAM-SHA-1 ****"},
        {"APOP", ctNone, "PORT", false, "APOP"},
        {"CRAM-MD5", ctNone, "PORT", false, "CRAM-MD5"},
        {"PLAIN chosen", ctNone, "PORT", true, "", "PLAIN", "AUTH PLAIN ****"},
        {"PLAIN with STLS", ctExplicit, "PORT", true, "", "PLAIN", "AUTH PLAIN ****"},
    };
    const std::string password = FPeer["PASSWORD"];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const bool right : {true, false}) {
            TMechanismPop3 pop3;
            pop3.Mechanism = c.Mechanism;
            pop3.SetServer("127.0.0.1");
            pop3.SetPort(FPeer.Port(c.PortKey));
            pop3.SetUseTLS(c.Tls);
            pop3.SetCAFile(FPeer["CA_FILE"]);
            pop3.SetTimeOut(10000);
            pop3.SetUseSasl(c.UseSasl);
            pop3.SetSaslMechanism(c.SaslMechanism);
            pop3.SetUserName(FPeer["USER"]);
            pop3.SetPassword(right ? password : password + "x");
            std::string shown;
            pop3.OnSendCommand = [&](TComponent*, const std::string& AText) { shown += AText; };
            if (!right) {
                try {
                    pop3.Open();
                    ADD_FAILURE() << "a wrong password was accepted";
                } catch (const EqmPop3Error& e) {
                    EXPECT_EQ(e.ErrorCode(), cPop3Error) << e.what();
                    // "wrong password", not "try later".
                    EXPECT_EQ(e.ResponseCode(), prAuth) << e.what();
                    EXPECT_FALSE(e.Temporary());
                }
                EXPECT_FALSE(pop3.Active());
                continue;
            }
            int64_t lastDone = 0;
            int64_t lastTotal = 0;
            pop3.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
                lastDone = ADone;
                lastTotal = ATotal;
            };
            pop3.Open();
            EXPECT_EQ(pop3.MessageCount(), 1);
            EXPECT_EQ(pop3.MailboxSize(), MessageSize());
            TqmMailMessage message;
            pop3.Retrieve(1, &message);
            EXPECT_EQ(pop3.Response().Lines(), kLines);
            EXPECT_EQ(lastDone, MessageSize());
            EXPECT_EQ(lastTotal, MessageSize());
            EXPECT_EQ(message.Subject(), "dots and statuses");
            EXPECT_EQ(message.From().Email(), "sender@example.org");
            pop3.Close();
            EXPECT_FALSE(pop3.Active());
            // Neither the password nor a SASL answer derived from it is shown.
            EXPECT_EQ(shown.find(password), std::string::npos) << shown;
            EXPECT_EQ(shown.find(TqmEncoder::QuickEncodeString(password, cmBase64)),
                      std::string::npos);
            EXPECT_NE(shown.find("****"), std::string::npos) << shown;
            EXPECT_NE(shown.find(c.Shown), std::string::npos) << shown;
        }
    }
}

TEST_F(Pop3Dovecot, MessageNumberBeyondTheMailboxIsRefused) {
    TqmPop3 pop3;
    pop3.SetServer("127.0.0.1");
    pop3.SetPort(FPeer.Port());
    pop3.SetUserName(FPeer["USER"]);
    pop3.SetPassword(FPeer["PASSWORD"]);
    pop3.Open();
    for (auto call : {+[](TqmPop3& APop3) { APop3.GetMessageSize(2); },
                      +[](TqmPop3& APop3) { APop3.Retrieve(2, nullptr); }}) {
        try {
            call(pop3);
            ADD_FAILURE() << "no exception";
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), cPop3Error);
        }
    }
    // The session goes on.
    pop3.Noop();
    EXPECT_EQ(pop3.GetMessageSize(1), MessageSize());
    pop3.Close();
}

namespace {

void Connect(TqmPop3& APop3, const TqmPeer& APeer) {
    APop3.SetServer("127.0.0.1");
    APop3.SetPort(APeer.Port());
    APop3.SetTimeOut(10000);
    APop3.SetUserName(APeer["USER"]);
    APop3.SetPassword(APeer["PASSWORD"]);
    APop3.Open();
}

std::vector<std::string> Uids(TqmPop3& APop3) {
    std::vector<std::string> uids;
    for (const TqmPop3MessageInfo& info : APop3.ListUids())
        uids.push_back(info.Uid);
    return uids;
}

} // namespace

TEST_F(Pop3Dovecot, CapabilitiesListingsAndTop) {
    ASSERT_EQ(FPeer.Command("deliver", {FPeer["USER"]}, "Subject: two\n\nbody\n").ExitCode, 0);
    TqmPop3 pop3;
    Connect(pop3, FPeer);
    EXPECT_TRUE(pop3.HasCapability("top"));
    EXPECT_TRUE(pop3.HasCapability("UIDL"));
    EXPECT_TRUE(pop3.HasCapability("RESP-CODES"));
    EXPECT_FALSE(pop3.HasCapability("NO-SUCH"));

    const std::vector<TqmPop3MessageInfo> sizes = pop3.ListMessages();
    ASSERT_EQ(sizes.size(), 2u);
    for (const TqmPop3MessageInfo& info : sizes)
        EXPECT_EQ(info.Size, pop3.GetMessageSize(info.Index));
    EXPECT_EQ(sizes[0].Size, MessageSize());

    const std::vector<TqmPop3MessageInfo> uids = pop3.ListUids();
    ASSERT_EQ(uids.size(), 2u);
    EXPECT_NE(uids[0].Uid, uids[1].Uid);
    for (const TqmPop3MessageInfo& info : uids)
        EXPECT_EQ(pop3.GetMessageUid(info.Index), info.Uid);

    // The header, the empty line after it, then as many body lines as asked.
    for (const int lines : {0, 2}) {
        TqmMailMessage message;
        pop3.RetrieveTop(1, lines, &message);
        EXPECT_EQ(pop3.Response().Lines(),
                  std::vector<std::string>(kLines.begin(), kLines.begin() + 4 + lines));
        EXPECT_EQ(message.Subject(), "dots and statuses");
    }
    pop3.Close();
}

TEST_F(Pop3Dovecot, OnlyQuitMakesADeletionFinal) {
    ASSERT_EQ(FPeer.Command("deliver", {FPeer["USER"]}, "Subject: two\n\nbody\n").ExitCode, 0);
    std::vector<std::string> all;
    {
        TqmPop3 pop3;
        Connect(pop3, FPeer);
        all = Uids(pop3);
        // RSET takes the mark back; QUIT then deletes nothing.
        pop3.Delete(1);
        EXPECT_EQ(Uids(pop3), std::vector<std::string>{all[1]});
        pop3.Reset();
        EXPECT_EQ(Uids(pop3), all);
        pop3.Delete(1);
        pop3.Close();
    }
    {
        TqmPop3 pop3;
        Connect(pop3, FPeer);
        EXPECT_EQ(Uids(pop3), std::vector<std::string>{all[1]});
        // Without QUIT the server keeps what was marked.
        pop3.Delete(1);
        pop3.Abandon();
    }
    TqmPop3 pop3;
    Connect(pop3, FPeer);
    EXPECT_EQ(Uids(pop3), std::vector<std::string>{all[1]});
    pop3.Close();
}

namespace {

// AText as Dovecot serves it: every line with CRLF, a last one without a
// break given one, an empty message as one empty line.
std::string Served(const std::string& AText) {
    std::string served;
    for (const char c : AText) {
        if (c == '\n' && (served.empty() || served.back() != '\r'))
            served += '\r';
        served += c;
    }
    if (served.empty() || served.back() != '\n')
        served += "\r\n";
    return served;
}

// Many reads and output blocks long: lines that begin with dots, 8-bit text,
// CRLF and LF, and a line longer than any buffer.
std::string LargeMessage() {
    std::string text = "Subject: large\r\n\r\n";
    const std::string lines[] = {".", "..", ".x", "...", "text \xE9\xE8", "+OK", "", "-ERR"};
    for (int i = 0; text.size() < (3 << 20); ++i)
        text += lines[i % 8] + (i % 3 ? "\r\n" : "\n");
    text += std::string(600 << 10, 'y') + "\n.\n";
    return text;
}

} // namespace

// The stream gets the bytes of the lines the message gets, dot-stuffed lines,
// a stored message's last line without a break and an empty message alike.
TEST_F(Pop3Dovecot, RetrievalIntoAStreamIsByteEqualToRetrievalIntoAMessage) {
    const std::string messages[] = {
        MessageFile(),
        "Subject: no final break\n\nfirst\nlast line without one",
        "",
        LargeMessage(),
    };
    for (size_t i = 1; i < std::size(messages); ++i)
        ASSERT_EQ(FPeer.Command("deliver", {FPeer["USER"]}, messages[i]).ExitCode, 0);
    for (const TqmClientTlsMode tls : {ctNone, ctImplicit}) {
        SCOPED_TRACE(tls == ctNone ? "plain" : "TLS");
        TqmPop3 pop3;
        pop3.SetServer("127.0.0.1");
        pop3.SetPort(FPeer.Port(tls == ctNone ? "PORT" : "TLS_PORT"));
        pop3.SetUseTLS(tls);
        pop3.SetCAFile(FPeer["CA_FILE"]);
        pop3.SetTimeOut(10000);
        pop3.SetUserName(FPeer["USER"]);
        pop3.SetPassword(FPeer["PASSWORD"]);
        pop3.Open();
        ASSERT_EQ(pop3.MessageCount(), int(std::size(messages)));
        for (int index = 1; index <= pop3.MessageCount(); ++index) {
            SCOPED_TRACE(index);
            const std::string expected = Served(messages[index - 1]);
            TqmMailMessage message;
            pop3.Retrieve(index, &message);
            EXPECT_TRUE(pop3.Response().Text() == expected);
            for (const bool progress : {false, true}) {
                int64_t lastDone = -1;
                pop3.OnProgress = nullptr;
                if (progress)
                    pop3.OnProgress = [&](TPersistent*, int64_t ADone, int64_t) {
                        lastDone = ADone;
                    };
                TMemoryStream stream;
                pop3.RetrieveToStream(index, stream);
                EXPECT_TRUE(stream.DataString() == expected) << "progress " << progress;
                // A listed size of 0 gives no progress range.
                if (progress) {
                    const int64_t size = pop3.GetMessageSize(index);
                    EXPECT_EQ(lastDone, size > 0 ? size : -1);
                }
            }
            pop3.OnProgress = nullptr;
            // TOP as RETR: into the message and into a stream alike.
            pop3.RetrieveTop(index, 2, &message);
            const std::string top = pop3.Response().Text();
            TMemoryStream stream;
            pop3.RetrieveTopToStream(index, 2, stream);
            EXPECT_TRUE(stream.DataString() == top);
        }
        pop3.Close();
    }
}
