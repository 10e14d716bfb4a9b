// The SMTP client against real servers on loopback: Postfix (SASL through
// Dovecot, delivering into Dovecot, fetched back over POP3), aiosmtpd (CRAM-MD5,
// a server that insists on STARTTLS, the envelope it records) and nodemailer's
// smtp-server (XOAUTH2 tokens). Mail delivered into Dovecot comes back through
// TqmPop3.

#include "mail/qmSmtp.h"

#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "mail/qmPop3.h"
#include "support/qmPeer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int FilesIn(const fs::path& ADir) {
    std::error_code error;
    int count = 0;
    for (auto it = fs::directory_iterator(ADir, error); !error && it != fs::directory_iterator();
         ++it)
        ++count;
    return count;
}

bool WaitForMail(const std::string& AMaildir, int ACount = 1) {
    return WaitUntil([&] { return FilesIn(fs::path(AMaildir) / "new") >= ACount; });
}

// The spooled envelope (N.json) of the Nth accepted message, once complete.
std::string WaitForEnvelope(const TqmPeer& APeer, int AIndex = 1) {
    const fs::path file = fs::path(APeer["SPOOL"]) / (std::to_string(AIndex) + ".json");
    if (!WaitUntil([&] { return fs::exists(file); }))
        return {};
    return ReadFile(file);
}

// Without the trace fields a delivery puts in front.
std::vector<std::string> WithoutTraceFields(const std::vector<std::string>& ALines) {
    size_t i = 0;
    bool inTrace = false;
    for (; i < ALines.size(); ++i) {
        const std::string& line = ALines[i];
        if (inTrace && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            continue;
        inTrace = StartsWithText("return-path:", line) || StartsWithText("delivered-to:", line) ||
                  StartsWithText("received:", line);
        if (!inTrace)
            break;
    }
    return {ALines.begin() + long(i), ALines.end()};
}

bool HeaderHas(const std::vector<std::string>& ALines, const std::string& AName) {
    for (const std::string& line : ALines) {
        if (line.empty())
            return false;
        if (StartsWithText(AName + ":", line))
            return true;
    }
    return false;
}

class SmtpPeer : public ::testing::Test {
protected:
    void Connect(TqmSmtp& ASmtp, const TqmPeer& APeer, const std::string& APortKey = "PORT") {
        ASmtp.SetServer("localhost");
        ASmtp.SetPort(APeer.Port(APortKey));
        ASmtp.SetTimeOut(10000);
        ASmtp.SetHostName("client.test");
        if (APeer.Has("CA_FILE"))
            ASmtp.SetCAFile(APeer["CA_FILE"]);
    }

    // A text with a line that is a lone dot, and a binary attachment.
    void Compose(TqmMailMessage& AMessage, const std::string& AFrom) {
        const fs::path attachment = fs::path(FTemp) / "data.bin";
        std::ofstream out(attachment, std::ios::binary);
        for (int i = 0; i < 5000; ++i)
            out.put(char(i * 7 % 256));
        out.close();
        AMessage.BuildMessage("First line\r\n.\r\n..two dots\r\nlast line", "",
                              std::vector<std::string>{}, {attachment.string()});
        AMessage.SetSubject("Peer test");
        AMessage.From().SetFullAddress(AFrom);
    }

    void SetUp() override {
        char dir[] = "/tmp/qm-smtp-peer-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        FTemp = dir;
    }
    void TearDown() override { fs::remove_all(FTemp); }

    std::string FTemp;
};

} // namespace

// STARTTLS, AUTH LOGIN, one message for a To and a Bcc recipient, fetched back
// from Dovecot: the lines arrive as they were sent, without the Bcc field.
TEST_F(SmtpPeer, PostfixStartTlsLoginAndDeliveryFetchedBack) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    const std::string domain = postfix["DOMAIN"];
    TqmSmtp smtp;
    Connect(smtp, postfix);
    smtp.SetUseTLS(ctExplicit);
    smtp.SetUserName(postfix["USER"]);
    smtp.SetPassword(postfix["PASSWORD"]);
    std::vector<std::string> shown;
    smtp.OnSendCommand = [&](TComponent*, const std::string& AText) { shown.push_back(AText); };
    smtp.Open();
    EXPECT_GE(smtp.AuthMethods().IndexOf("LOGIN"), 0);
    // Postfix lists SIZE among the other extensions, not last.
    EXPECT_GT(smtp.MaxMessageSize(), 0);

    TqmMailMessage message;
    Compose(message, "Sender <sender@" + domain + ">");
    message.ToList().AddAddress("Alice <" + postfix["USER"] + "@" + domain + ">");
    message.BCCList().AddAddress(postfix["USER2"] + "@" + domain);
    smtp.Send(&message);
    const std::vector<std::string> sent = message.MessageSource().Lines();
    smtp.Close();
    EXPECT_EQ(smtp.FailedRecipients().Count(), 0);
    for (const std::string& text : shown) {
        EXPECT_EQ(text.find(TqmEncoder::QuickEncodeString(postfix["PASSWORD"], cmBase64)),
                  std::string::npos);
    }

    ASSERT_TRUE(WaitForMail(postfix["MAILDIR"]));
    ASSERT_TRUE(WaitForMail(postfix["MAILDIR2"]));
    TqmPop3 pop3;
    pop3.SetServer("127.0.0.1");
    pop3.SetPort(postfix.Port("POP3_PORT"));
    pop3.SetTimeOut(10000);
    pop3.SetUserName(postfix["USER"]);
    pop3.SetPassword(postfix["PASSWORD"]);
    pop3.Open();
    ASSERT_EQ(pop3.MessageCount(), 1);
    TqmMailMessage parsed;
    pop3.Retrieve(1, &parsed);
    const std::vector<std::string> fetched = WithoutTraceFields(pop3.Response().Lines());
    pop3.Close();
    EXPECT_EQ(fetched, sent);
    EXPECT_FALSE(HeaderHas(fetched, "bcc"));
    EXPECT_TRUE(HeaderHas(fetched, "x-mailer"));

    EXPECT_EQ(parsed.Subject(), "Peer test");
    EXPECT_EQ(parsed.MessageID(), message.MessageID());
    EXPECT_EQ(parsed.MessageText().Lines(),
              (std::vector<std::string>{"First line", ".", "..two dots", "last line"}));
}

TEST_F(SmtpPeer, PostfixImplicitTlsAndNtlmThroughDovecot) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    struct Case {
        const char* Name;
        std::string Password;
        int Error;
    };
    const Case cases[] = {{"right password", postfix["PASSWORD"], 0},
                          {"wrong password", "not-the-password", 535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmSmtp smtp;
        Connect(smtp, postfix, "TLS_PORT");
        smtp.SetUseTLS(ctImplicit);
        smtp.SetUseSasl(true);
        smtp.SetSaslOnly(true);
        smtp.SetUserName(postfix["NTLM_DOMAIN"] + "\\" + postfix["USER"]);
        smtp.SetPassword(c.Password);
        std::vector<std::string> shown;
        smtp.OnSendCommand = [&](TComponent*, const std::string& AText) { shown.push_back(AText); };
        int error = 0;
        try {
            smtp.Open();
            smtp.Noop();
        } catch (const EqmTcpClientError& e) {
            error = e.ErrorCode();
        }
        EXPECT_EQ(error, c.Error);
        smtp.Close();
        ASSERT_GE(shown.size(), 4u);
        EXPECT_EQ(shown[1], "AUTH NTLM\r\n");
        EXPECT_EQ(shown[2], "****\r\n");
        EXPECT_EQ(shown[3], "****\r\n");
    }
}

TEST_F(SmtpPeer, PostfixRefusedRecipientIsCollected) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    const std::string alice = postfix["USER"] + "@" + postfix["DOMAIN"];
    TqmSmtp smtp;
    Connect(smtp, postfix);
    smtp.SetSkipFailedRecipients(true);
    smtp.SetMailFrom("sender@" + postfix["DOMAIN"]);
    smtp.MailToList().Add(alice);
    smtp.MailToList().Add("Nobody <" + postfix["REFUSED"] + ">");
    smtp.MailData().SetText("Subject: refused\r\n\r\nbody\r\n");
    smtp.Open();
    try {
        smtp.Send(nullptr);
        FAIL() << "no exception";
    } catch (const EqmSmtpError& e) {
        EXPECT_EQ(e.ErrorCode(), cSmtpRecipientsFailed);
    }
    ASSERT_EQ(smtp.FailedRecipients().Count(), 1);
    EXPECT_EQ(smtp.FailedRecipients()[0].Email, "Nobody <" + postfix["REFUSED"] + ">");
    EXPECT_EQ(smtp.FailedRecipients()[0].ErrorCode, 550);
    EXPECT_NE(smtp.FailedRecipients()[0].ErrorText.find("Mailbox refused"), std::string::npos);
    // The header fix-up went into MailData itself.
    EXPECT_GE(smtp.MailData().IndexOf("X-Mailer: Norvane Internet Suite"), 0);
    smtp.Close();
    EXPECT_TRUE(WaitForMail(postfix["MAILDIR"]));
}

TEST_F(SmtpPeer, AiosmtpdCramMd5) {
    TqmPeer server("aiosmtpd");
    QM_START_PEER(server);
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "right password" : "wrong password");
        TqmSmtp smtp;
        Connect(smtp, server);
        smtp.SetUseSasl(true);
        smtp.SetUserName(server["USER"]);
        smtp.SetPassword(right ? server["PASSWORD"] : "wrong");
        std::string mechanism;
        smtp.OnSendCommand = [&](TComponent*, const std::string& AText) {
            if (AText.rfind("AUTH ", 0) == 0)
                mechanism = AText;
        };
        int error = 0;
        try {
            smtp.Open();
        } catch (const EqmTcpClientError& e) {
            error = e.ErrorCode();
        }
        EXPECT_EQ(mechanism, "AUTH CRAM-MD5\r\n");
        EXPECT_EQ(error, right ? 0 : 535);
        if (right) {
            smtp.SetMailFrom("me@peers.test");
            smtp.MailToList().Add("you@peers.test");
            smtp.MailData().SetText("Subject: cram\r\n\r\nhi\r\n");
            smtp.Send(nullptr);
            EXPECT_NE(WaitForEnvelope(server).find("\"login\": \"tester\""), std::string::npos);
        }
        smtp.Close();
    }
}

// 530 to the first EHLO: with TLS configured the client upgrades and logs in;
// without it, the session goes on unauthenticated and the server refuses mail.
TEST_F(SmtpPeer, AiosmtpdThatInsistsOnStartTls) {
    TqmPeer server("aiosmtpd", {"--require-tls"});
    QM_START_PEER(server);
    {
        TqmSmtp smtp;
        Connect(smtp, server);
        smtp.SetUseTLS(ctExplicit);
        smtp.SetUserName(server["USER"]);
        smtp.SetPassword(server["PASSWORD"]);
        smtp.Open();
        EXPECT_GE(smtp.AuthMethods().IndexOf("LOGIN"), 0);
        smtp.SetMailFrom("me@peers.test");
        smtp.MailToList().Add("you@peers.test");
        smtp.MailData().SetText("Subject: tls\r\n\r\nhi\r\n");
        smtp.Send(nullptr);
        smtp.Close();
        const std::string envelope = WaitForEnvelope(server);
        EXPECT_NE(envelope.find("\"tls\": true"), std::string::npos) << envelope;
        EXPECT_NE(envelope.find("\"login\": \"tester\""), std::string::npos) << envelope;
    }
    {
        TqmSmtp smtp;
        Connect(smtp, server);
        smtp.SetUserName(server["USER"]);
        smtp.SetPassword(server["PASSWORD"]);
        smtp.Open();
        EXPECT_EQ(smtp.Extensions().Count(), 0);
        try {
            smtp.SendMailFrom("me@peers.test");
            FAIL() << "no exception";
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), 530);
        }
        smtp.Close();
    }
}

// Recipients from the message in To, Cc, Bcc order, the domain in its IDN form;
// the Bcc field does not travel.
TEST_F(SmtpPeer, AiosmtpdEnvelopeFromTheMessage) {
    TqmPeer server("aiosmtpd");
    QM_START_PEER(server);
    TqmSmtp smtp;
    Connect(smtp, server);
    TqmMailMessage message;
    Compose(message, "Jörg <joerg@peers.test>");
    message.ToList().AddAddress("To <to@peers.test>");
    message.CCList().AddAddress("Jürgen <cc@münchen.test>");
    message.BCCList().AddAddress("bcc@peers.test");
    message.BCCList().AddAddress("bcc2@peers.test");
    smtp.Open();
    EXPECT_GT(smtp.MaxMessageSize(), 0);
    smtp.Send(&message);
    smtp.Close();
    const std::string envelope = WaitForEnvelope(server);
    EXPECT_NE(envelope.find("\"mail_from\": \"joerg@peers.test\""), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("\"rcpt_tos\": [\"to@peers.test\", \"cc@xn--mnchen-3ya.test\", "
                            "\"bcc@peers.test\", \"bcc2@peers.test\"]"),
              std::string::npos)
        << envelope;
    TStringList received;
    received.SetText(ReadFile(fs::path(server["SPOOL"]) / "1.eml"));
    const std::vector<std::string> lines = received.Lines();
    EXPECT_FALSE(HeaderHas(lines, "bcc"));
    EXPECT_TRUE(HeaderHas(lines, "message-id"));
    EXPECT_EQ(lines, message.MessageSource().Lines());
}

TEST_F(SmtpPeer, XOAuth2TokenIsChecked) {
    TqmPeer server("xoauth2");
    QM_START_PEER(server);
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "right token" : "wrong token");
        TqmSmtp smtp;
        Connect(smtp, server);
        smtp.SetUserName(server["USER"]);
        smtp.SetAuthorization(right ? server["TOKEN"] : "expired");
        int error = 0;
        try {
            smtp.Open();
            smtp.SetMailFrom(server["USER"]);
            smtp.MailToList().Add("you@peers.test");
            smtp.MailData().SetText("Subject: oauth\r\n\r\nhi\r\n");
            smtp.Send(nullptr);
        } catch (const EqmTcpClientError& e) {
            error = e.ErrorCode();
        }
        EXPECT_EQ(error, right ? 0 : 535);
        smtp.Close();
        if (right) {
            EXPECT_NE(WaitForEnvelope(server).find(server["USER"]), std::string::npos);
        }
    }
}
