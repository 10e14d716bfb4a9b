// The POP3 client against a private Dovecot: every login it speaks (USER/PASS,
// APOP, CRAM-MD5, NTLM through ntlm_auth, STLS, implicit TLS) checks the
// password, and a message put into the mailbox comes back line for line.

#include "mail/qmPop3.h"

#include "mail/qmMailMessage.h"
#include "support/qmPeer.h"
#include "text/qmEncoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Picks APOP or CRAM-MD5 itself: with SASL on, the client would choose NTLM,
// which Dovecot offers first.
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
    } cases[] = {
        {"USER/PASS", ctNone, "PORT", false, ""},
        {"STLS", ctExplicit, "PORT", false, ""},
        {"implicit TLS", ctImplicit, "TLS_PORT", false, ""},
        {"automatic on the TLS port", ctAutomatic, "TLS_PORT", false, ""},
        {"SASL chooses NTLM", ctNone, "PORT", true, ""},
        {"APOP", ctNone, "PORT", false, "APOP"},
        {"CRAM-MD5", ctNone, "PORT", false, "CRAM-MD5"},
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
            pop3.SetUserName(FPeer["USER"]);
            pop3.SetPassword(right ? password : password + "x");
            std::string shown;
            pop3.OnSendCommand = [&](TComponent*, const std::string& AText) { shown += AText; };
            if (!right) {
                try {
                    pop3.Open();
                    ADD_FAILURE() << "a wrong password was accepted";
                } catch (const EqmTcpClientError& e) {
                    EXPECT_EQ(e.ErrorCode(), cPop3Error) << e.what();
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
