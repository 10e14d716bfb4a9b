// The SMTP client against real servers on loopback: Postfix (SASL through
// Dovecot, delivering into Dovecot, fetched back over POP3), aiosmtpd (CRAM-MD5,
// a server that insists on STARTTLS, the envelope it records) and nodemailer's
// smtp-server (XOAUTH2 tokens). Mail delivered into Dovecot comes back through
// TqmPop3.

#include "postgauge/mail/qmSmtp.h"

#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/mail/qmPop3.h"
#include "postgauge/text/qmEncoder.h"
#include "support/qmPeer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace qm;

namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR and LF as they are stored, which the comparisons of whole messages depend
// on. A file that cannot be opened gives an empty string and no exception.
std::string ReadFile(const fs::path& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory that cannot be opened counts as empty: the error_code overload reports the failure
// instead of throwing, and the loop is not entered. That lets WaitForMail poll a mailbox before
// its "new" directory exists.
int FilesIn(const fs::path& ADir) {
    std::error_code error;
    int count = 0;
    for (auto it = fs::directory_iterator(ADir, error); !error && it != fs::directory_iterator();
         ++it)
        ++count;
    return count;
}

// Delivery goes on after the server has accepted a message, so tests poll instead of looking once.
// The condition is "at least ACount", so extra mail does not make it fail. A Maildir delivery
// moves the finished file into "new", so a file counted here is complete.
bool WaitForMail(const std::string& AMaildir, int ACount = 1) {
    return WaitUntil([&] { return FilesIn(fs::path(AMaildir) / "new") >= ACount; });
}

// The spooled envelope (N.json) of the Nth accepted message, once complete.
std::string WaitForEnvelope(const TqmPeer& APeer, int AIndex = 1) {
    const fs::path file = fs::path(APeer["SPOOL"]) / (std::to_string(AIndex) + ".json");
    // A timeout gives an empty string. The callers search the result for a fragment, so the wait
    // that failed shows up as a failed expectation.
    if (!WaitUntil([&] { return fs::exists(file); }))
        return {};
    return ReadFile(file);
}

// Without the trace fields a delivery puts in front.
std::vector<std::string> WithoutTraceFields(const std::vector<std::string>& ALines) {
    size_t i = 0;
    // True while the last field seen was a trace field, so that its folded lines go with it. For
    // "Received: from x", "\tby y", "Subject: z" the loop stops with i at 2, and the result starts
    // at Subject.
    bool inTrace = false;
    for (; i < ALines.size(); ++i) {
        const std::string& line = ALines[i];
        if (inTrace && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            continue;
        // The prefix is the first argument and the line the second. The first field with another
        // name ends the loop, so a trace field further down in the message would be kept.
        inTrace = StartsWithText("return-path:", line) || StartsWithText("delivered-to:", line) ||
                  StartsWithText("received:", line);
        if (!inTrace)
            break;
    }
    // If the loop ran to the end, i equals the size and the result is empty.
    return {ALines.begin() + long(i), ALines.end()};
}

// Stops at the blank line that ends the header, so body text such as "Bcc: x" is not taken for a
// field. The colon added to AName keeps "bcc" from matching a longer field name, and letter case
// is ignored.
bool HeaderHas(const std::vector<std::string>& ALines, const std::string& AName) {
    for (const std::string& line : ALines) {
        if (line.empty())
            return false;
        if (StartsWithText(AName + ":", line))
            return true;
    }
    return false;
}

// GoogleTest makes a new fixture object for each test, so FTemp and the files in it are not shared
// between tests.
class SmtpPeer : public ::testing::Test {
protected:
    // Only sets properties and leaves Open to the test, which first adds TLS, login and hooks.
    // APortKey names the peer's setting that holds the port, for servers that listen on a second
    // one for implicit TLS.
    void Connect(TqmSmtp& ASmtp, const TqmPeer& APeer, const std::string& APortKey = "PORT") {
        ASmtp.SetServer("localhost");
        ASmtp.SetPort(APeer.Port(APortKey));
        ASmtp.SetTimeOut(10000);
        ASmtp.SetHostName("client.test");
        // A CA file is set only for a peer that supplies one, so that the client can verify the
        // peer's own certificate.
        if (APeer.Has("CA_FILE"))
            ASmtp.SetCAFile(APeer["CA_FILE"]);
    }

    // A text with a line that is a lone dot, and a binary attachment.
    void Compose(TqmMailMessage& AMessage, const std::string& AFrom) {
        const fs::path attachment = fs::path(FTemp) / "data.bin";
        std::ofstream out(attachment, std::ios::binary);
        // 7 and 256 have no common factor, so i * 7 % 256 runs through all 256 byte values before
        // it repeats. The attachment therefore holds NUL, CR, LF and bytes above 7Fh, which would
        // be damaged without a transfer encoding.
        for (int i = 0; i < 5000; ++i)
            out.put(char(i * 7 % 256));
        // Closed before BuildMessage is given the path, since bytes still in the stream's buffer
        // would be missing from the file.
        out.close();
        // Both dot lines test dot-stuffing. Sent as it is, a lone "." would end DATA in the middle
        // of the text, and "..two dots" would lose its first dot at the receiver.
        AMessage.BuildMessage("First line\r\n.\r\n..two dots\r\nlast line", "",
                              std::vector<std::string>{}, {attachment.string()});
        AMessage.SetSubject("Peer test");
        AMessage.From().SetFullAddress(AFrom);
    }

    void SetUp() override {
        // A char array and not a pointer to a literal, because mkdtemp overwrites the X's in
        // place.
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
    // Set before Open, because the login takes place within Open and its commands would otherwise
    // be missed.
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
    // Read after Send, so the comparison uses the message as Send left it, with any field added on
    // the way.
    const std::vector<std::string> sent = message.MessageSource().Lines();
    smtp.Close();
    EXPECT_EQ(smtp.FailedRecipients().Count(), 0);
    for (const std::string& text : shown) {
        // AUTH LOGIN transmits the password in base64, so that is the form to look for; a search
        // for the plain password would find nothing even if the hook had been shown it.
        EXPECT_EQ(text.find(TqmEncoder::QuickEncodeString(postfix["PASSWORD"], cmBase64)),
                  std::string::npos);
    }

    // Both mailboxes are awaited: the second belongs to the Bcc recipient, whose address must
    // reach the envelope although the header does not show it.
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
    // Retrieve fills parsed and also leaves the raw lines in Response. The raw lines are needed
    // here, as a parsed message could hide a changed line.
    const std::vector<std::string> fetched = WithoutTraceFields(pop3.Response().Lines());
    pop3.Close();
    EXPECT_EQ(fetched, sent);
    EXPECT_FALSE(HeaderHas(fetched, "bcc"));
    EXPECT_TRUE(HeaderHas(fetched, "x-mailer"));

    EXPECT_EQ(parsed.Subject(), "Peer test");
    EXPECT_EQ(parsed.MessageID(), message.MessageID());
    // The two dot lines are back unchanged, so what the client added for transmission was taken
    // off exactly once.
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
    // Both rows run the same exchange and differ in the password alone; 535 is SMTP's reply for
    // failed authentication.
    const Case cases[] = {{"right password", postfix["PASSWORD"], 0},
                          {"wrong password", "not-the-password", 535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmSmtp smtp;
        Connect(smtp, postfix, "TLS_PORT");
        smtp.SetUseTLS(ctImplicit);
        smtp.SetUseSasl(true);
        smtp.SetSaslOnly(true);
        smtp.SetSaslMechanism("NTLM");
        smtp.SetUserName(postfix["NTLM_DOMAIN"] + "\\" + postfix["USER"]);
        smtp.SetPassword(c.Password);
        std::vector<std::string> shown;
        smtp.OnSendCommand = [&](TComponent*, const std::string& AText) { shown.push_back(AText); };
        int error = 0;
        try {
            smtp.Open();
            // A command after the login shows that client and server are still in step once the
            // exchange is over.
            smtp.Noop();
        } catch (const EqmTcpClientError& e) {
            error = e.ErrorCode();
        }
        EXPECT_EQ(error, c.Error);
        smtp.Close();
        // An ASSERT, because the lines below index up to shown[3]; a shorter list would make them
        // read past its end.
        ASSERT_GE(shown.size(), 4u);
        // Entry 0 is the EHLO. NTLM takes two client messages, one to open and one to answer the
        // server's challenge, and each is shown masked. The wrong password gives the same
        // sequence, since the server can refuse it only after the second.
        EXPECT_EQ(shown[1], "AUTH NTLM\r\n");
        EXPECT_EQ(shown[2], "****\r\n");
        EXPECT_EQ(shown[3], "****\r\n");
    }
}

// Dovecot checks SCRAM's proof and proves its own; PLAIN goes over TLS.
TEST_F(SmtpPeer, PostfixScramAndPlainThroughDovecot) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    struct Case {
        const char* Mechanism; // empty: the client's choice
        bool Tls;
        bool RightPassword;
        std::string Expected; // the AUTH command as OnSendCommand shows it
        int Error;
    };
    const Case cases[] = {
        {"", false, true, "AUTH SCRAM-SHA-256 ****\r\n", 0},
        {"", false, false, "AUTH SCRAM-SHA-256 ****\r\n", 535},
        {"SCRAM-SHA-1", false, true, "AUTH SCRAM-SHA-1 ****\r\n", 0},
        {"SCRAM-SHA-1", false, false, "AUTH SCRAM-SHA-1 ****\r\n", 535},
        {"PLAIN", true, true, "AUTH PLAIN ****\r\n", 0},
        {"PLAIN", true, false, "AUTH PLAIN ****\r\n", 535},
    };
    for (const Case& c : cases) {
        // *c.Mechanism looks at the first character, so an empty name is traced as "strongest".
        SCOPED_TRACE(std::string(*c.Mechanism ? c.Mechanism : "strongest") +
                     (c.RightPassword ? ", right password" : ", wrong password"));
        TqmSmtp smtp;
        Connect(smtp, postfix, c.Tls ? "TLS_PORT" : "PORT");
        if (c.Tls)
            smtp.SetUseTLS(ctImplicit);
        smtp.SetUseSasl(true);
        smtp.SetSaslMechanism(c.Mechanism);
        smtp.SetUserName(postfix["USER"]);
        smtp.SetPassword(c.RightPassword ? postfix["PASSWORD"] : "not-the-password");
        std::string shown;
        // rfind with position 0 tests for a prefix. Each match replaces the one before, so shown
        // holds the last AUTH command, and a later attempt with another mechanism would make the
        // comparison fail.
        smtp.OnSendCommand = [&](TComponent*, const std::string& AText) {
            if (AText.rfind("AUTH ", 0) == 0)
                shown = AText;
        };
        int error = 0;
        try {
            smtp.Open();
            smtp.Noop();
        } catch (const EqmTcpClientError& e) {
            error = e.ErrorCode();
        }
        EXPECT_EQ(error, c.Error);
        // The mechanism's first message travels on the AUTH line itself and is masked there. The
        // mechanism name stays readable, which is how the first two rows can tell that the client
        // picked SCRAM-SHA-256.
        EXPECT_EQ(shown, c.Expected);
        smtp.Close();
    }
}

TEST_F(SmtpPeer, PostfixRefusedRecipientIsCollected) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    const std::string alice = postfix["USER"] + "@" + postfix["DOMAIN"];
    TqmSmtp smtp;
    Connect(smtp, postfix);
    // With this set a refused recipient does not stop the mail to the others, but Send still
    // throws cSmtpRecipientsFailed, so the caller has to expect an exception even though the
    // message went out.
    smtp.SetSkipFailedRecipients(true);
    smtp.SetMailFrom("sender@" + postfix["DOMAIN"]);
    smtp.MailToList().Add(alice);
    smtp.MailToList().Add("Nobody <" + postfix["REFUSED"] + ">");
    smtp.MailData().SetText("Subject: refused\r\n\r\nbody\r\n");
    smtp.Open();
    try {
        // Without a message object Send works from MailFrom, MailToList and MailData.
        smtp.Send(nullptr);
        FAIL() << "no exception";
    } catch (const EqmSmtpError& e) {
        EXPECT_EQ(e.ErrorCode(), cSmtpRecipientsFailed);
    }
    ASSERT_EQ(smtp.FailedRecipients().Count(), 1);
    // Email holds the entry as the caller added it, display name included, so it can be matched
    // against MailToList.
    EXPECT_EQ(smtp.FailedRecipients()[0].Email, "Nobody <" + postfix["REFUSED"] + ">");
    EXPECT_EQ(smtp.FailedRecipients()[0].ErrorCode, 550);
    EXPECT_NE(smtp.FailedRecipients()[0].ErrorText.find("Mailbox refused"), std::string::npos);
    // The header fix-up went into MailData itself.
    EXPECT_GE(smtp.MailData().IndexOf("X-Mailer: Norvane Internet Suite"), 0);
    smtp.Close();
    // Alice's copy arrives although Send threw.
    EXPECT_TRUE(WaitForMail(postfix["MAILDIR"]));
}

TEST_F(SmtpPeer, AiosmtpdCramMd5) {
    TqmPeer server("aiosmtpd");
    QM_START_PEER(server);
    // Only the round with the right password sends mail, so the envelope with index 1 is the one
    // that round produced.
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
        // There is nothing after the mechanism name because CRAM-MD5 begins with a challenge from
        // the server. No mechanism was set, so this also shows what the client chose from the
        // offer.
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
        // The 530 to the first EHLO brought no list of methods, so finding LOGIN here means that
        // the client greeted again after the upgrade and read the new answer.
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
        // Open does not throw although a user name is set: no EHLO was accepted, so there is no
        // offer to log in with, and the extension list stays empty.
        smtp.Open();
        EXPECT_EQ(smtp.Extensions().Count(), 0);
        try {
            // Sent by itself, so that the 530 is known to answer MAIL FROM and not a later step of
            // Send.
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
    // Non-ASCII text stands in two places that are treated differently: the display name belongs
    // to the header, while the domain has to become "xn--mnchen-3ya.test" for the envelope.
    message.CCList().AddAddress("Jürgen <cc@münchen.test>");
    message.BCCList().AddAddress("bcc@peers.test");
    message.BCCList().AddAddress("bcc2@peers.test");
    smtp.Open();
    EXPECT_GT(smtp.MaxMessageSize(), 0);
    smtp.Send(&message);
    smtp.Close();
    const std::string envelope = WaitForEnvelope(server);
    EXPECT_NE(envelope.find("\"mail_from\": \"joerg@peers.test\""), std::string::npos) << envelope;
    // The recipients are matched as one piece of JSON, so a changed order, a duplicate or a
    // missing Bcc address fails the test.
    EXPECT_NE(envelope.find("\"rcpt_tos\": [\"to@peers.test\", \"cc@xn--mnchen-3ya.test\", "
                            "\"bcc@peers.test\", \"bcc2@peers.test\"]"),
              std::string::npos)
        << envelope;
    TStringList received;
    // Read without a wait of its own: 1.eml belongs to the same message as the 1.json that
    // WaitForEnvelope has already seen.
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
        // Login and sending share the try block, so the steps after a refused login are skipped
        // and 535 is left in error.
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

namespace {

// The lines of the first message in APeer's mailbox of AUser, without the
// trace fields the delivery put in front.
std::vector<std::string> FetchFirst(const TqmPeer& APeer, const std::string& AUser,
                                    const std::string& APassword) {
    TqmPop3 pop3;
    pop3.SetServer("127.0.0.1");
    pop3.SetPort(APeer.Port("POP3_PORT"));
    pop3.SetTimeOut(10000);
    pop3.SetUserName(AUser);
    pop3.SetPassword(APassword);
    pop3.Open();
    // An empty mailbox gives an empty list, which fails the caller's comparison, instead of asking
    // the server for a message it does not have.
    if (pop3.MessageCount() < 1)
        return {};
    // No message object is passed, since the raw lines in Response are all that is needed.
    pop3.Retrieve(1, nullptr);
    std::vector<std::string> lines = WithoutTraceFields(pop3.Response().Lines());
    pop3.Close();
    return lines;
}

// Joins the files of "new" in whatever order the directory yields them, so callers may search the
// text but not rely on positions across messages. Unlike FilesIn it throws if the directory is
// missing, so WaitForMail has to succeed first.
std::string MaildirText(const std::string& AMaildir) {
    std::string text;
    for (const auto& entry : fs::directory_iterator(fs::path(AMaildir) / "new"))
        text += ReadFile(entry.path());
    return text;
}

} // namespace

// Postfix offers PIPELINING, 8BITMIME, DSN and enhanced codes: one pipelined
// group, each recipient's result, the 8-bit text delivered as it was sent,
// and the DSN parameters back in the success notice Postfix sends the sender.
TEST_F(SmtpPeer, PostfixPipelinedEightBitWithDsnAndRecipientResults) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    const std::string domain = postfix["DOMAIN"];
    const std::string alice = postfix["USER"] + "@" + domain;
    const std::string bob = postfix["USER2"] + "@" + domain;
    TqmSmtp smtp;
    Connect(smtp, postfix);
    smtp.SetSkipFailedRecipients(true);
    smtp.SetDsnNotify("success,failure");
    smtp.SetDsnReturn(drHeaders);
    // The "+" is there on purpose: it introduces an escape in DSN parameters and has to be sent as
    // "+2B", so "env+1" appears as "env+2B1" in MAIL FROM and as "env+1" again in the notice.
    smtp.SetDsnEnvelopeId("env+1");
    // The sender is a real mailbox, because a delivery notice goes to the envelope sender and the
    // test reads it there.
    smtp.SetMailFrom(alice);
    smtp.MailToList().Add("Bob <" + bob + ">");
    smtp.MailToList().Add(postfix["REFUSED"]);
    // The body mixes UTF-8 bytes, which call for BODY=8BITMIME, with a line that is a lone dot.
    // The literal is split before "e" because that letter is a hex digit and would join the \x9F
    // escape.
    smtp.MailData().SetText("From: " + alice +
                            "\r\nDate: Fri, 25 Dec 2026 06:00:00 +0000\r\n"
                            "Subject: 8bit\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Content-Transfer-Encoding: 8bit\r\n\r\nGr\xC3\xBC\xC3\x9F"
                            "e\r\n.\r\nlast\r\n");
    std::vector<std::string> shown;
    smtp.OnSendCommand = [&](TComponent*, const std::string& AText) { shown.push_back(AText); };
    std::vector<TqmRecipientResult> results;
    smtp.OnRecipientResult = [&](TComponent*, const TqmRecipientResult& AResult) {
        results.push_back(AResult);
    };
    smtp.Open();
    EXPECT_TRUE(smtp.HasExtension("PIPELINING"));
    try {
        smtp.Send(nullptr);
        FAIL() << "no exception";
    } catch (const EqmSmtpError& e) {
        EXPECT_EQ(e.ErrorCode(), cSmtpRecipientsFailed);
    }
    // Taken after Send, which writes its header additions into MailData; the text set above would
    // lack them and not match the delivered mail.
    const std::vector<std::string> sent = smtp.MailData().Lines();
    smtp.Close();

    const std::string mail = "MAIL FROM: <" + alice +
                             "> SIZE=" + std::to_string(smtp.LastMessageSize()) +
                             " BODY=8BITMIME RET=HDRS ENVID=env+2B1\r\n";
    // The five are EHLO, MAIL FROM, two RCPT TO and the command that starts the message. Pipelined
    // commands are still shown to the hook one by one, so they can be indexed.
    ASSERT_GE(shown.size(), 5u);
    EXPECT_EQ(shown[1], mail);
    EXPECT_EQ(shown[2],
              "RCPT TO: <" + bob + "> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;" + bob + "\r\n");
    // One result per recipient, accepted or not, in the order of MailToList: Bob first, then the
    // refused address. FailedRecipients has the second of them alone.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].Accepted);
    EXPECT_EQ(results[0].Code, 250);
    EXPECT_EQ(results[0].EnhancedCode, "2.1.5");
    EXPECT_FALSE(results[1].Accepted);
    EXPECT_EQ(results[1].Code, 550);
    EXPECT_EQ(results[1].EnhancedCode, "5.1.1");
    ASSERT_EQ(smtp.FailedRecipients().Count(), 1);
    EXPECT_EQ(smtp.FailedRecipients()[0].EnhancedCode, "5.1.1");

    ASSERT_TRUE(WaitForMail(postfix["MAILDIR2"]));
    // Compares the 8-bit text line by line, so a server that had re-encoded it on the way would be
    // noticed.
    EXPECT_EQ(FetchFirst(postfix, postfix["USER2"], postfix["PASSWORD2"]), sent);
    // The success notice for Bob comes back to Alice with the envelope's id
    // and Bob's original address.
    ASSERT_TRUE(WaitForMail(postfix["MAILDIR"]));
    const std::string notice = MaildirText(postfix["MAILDIR"]);
    EXPECT_NE(notice.find("Original-Envelope-Id: env+1"), std::string::npos) << notice;
    EXPECT_NE(notice.find("Original-Recipient: rfc822;" + bob), std::string::npos) << notice;
}

// A UTF-8 sender goes with SMTPUTF8 where it is offered, and is refused
// before MAIL FROM by a server that takes 7-bit mail only, as is 8-bit text.
TEST_F(SmtpPeer, PostfixSmtpUtf8AndTheSevenBitServer) {
    for (const bool sevenBit : {false, true}) {
        SCOPED_TRACE(sevenBit ? "7-bit server" : "full server");
        TqmPeer postfix("postfix", sevenBit ? std::vector<std::string>{"--seven-bit"}
                                            : std::vector<std::string>{});
        QM_START_PEER(postfix);
        const std::string domain = postfix["DOMAIN"];
        struct Case {
            const char* Name;
            std::string From;
            std::string Text;
            // The code Send must raise against the 7-bit server, or 0 if that server can take the
            // mail too. The full server is expected to take all three.
            int SevenBitError;
        };
        const Case cases[] = {
            {"UTF-8 sender", "j\xC3\xB6rg@" + domain, "Subject: utf8\r\n\r\nbody\r\n",
             cSmtpUtf8Unsupported},
            {"8-bit text", "sender@" + domain,
             "Subject: 8bit\r\nContent-Transfer-Encoding: 8bit\r\n\r\nGr\xC3\xBC\xC3\x9F"
             "e\r\n",
             cSmtp8BitUnsupported},
            {"7-bit text", "sender@" + domain, "Subject: 7bit\r\n\r\nbody\r\n", 0},
        };
        // Counts the mails that should reach the second mailbox in this round: two from the full
        // server (8-bit and 7-bit text), one from the 7-bit server.
        int delivered = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            TqmSmtp smtp;
            Connect(smtp, postfix);
            smtp.SetMailFrom(c.From);
            smtp.MailToList().Add(postfix["USER2"] + "@" + domain);
            smtp.MailData().SetText(c.Text);
            std::vector<std::string> shown;
            smtp.OnSendCommand = [&](TComponent*, const std::string& AText) {
                shown.push_back(AText);
            };
            // Outside the try block: a failure to connect is no valid outcome in any row and must
            // end the test, not pass for a refused message.
            smtp.Open();
            int error = 0;
            try {
                smtp.Send(nullptr);
            } catch (const EqmTcpClientError& e) {
                error = e.ErrorCode();
            }
            smtp.Close();
            const int expected = sevenBit ? c.SevenBitError : 0;
            EXPECT_EQ(error, expected);
            // Checked after Close, so the list includes QUIT. Two entries, EHLO and QUIT, mean
            // that the client refused the mail by itself, before MAIL FROM.
            if (error != 0)
                EXPECT_EQ(shown.size(), 2u) << "nothing after EHLO but QUIT";
            else if (c.SevenBitError == cSmtpUtf8Unsupported)
                // Postfix takes it; Dovecot's LMTP, without SMTPUTF8, then bounces it.
                EXPECT_NE(shown.at(1).find(" SMTPUTF8\r\n"), std::string::npos) << shown[1];
            else
                ++delivered;
        }
        EXPECT_TRUE(WaitForMail(postfix["MAILDIR2"], delivered));
    }
}

// Postfix offers CHUNKING but not BINARYMIME: a message file's binary part
// arrives as base64 that decodes to the same bytes.
TEST_F(SmtpPeer, PostfixWithoutBinaryMimeGetsTheBinaryPartAsBase64) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    const std::string alice = postfix["USER"] + "@" + postfix["DOMAIN"];
    TqmSmtp smtp;
    Connect(smtp, postfix);
    smtp.SetMailFrom(alice);
    smtp.MailToList().Add(alice);
    std::vector<std::string> shown;
    smtp.OnSendCommand = [&](TComponent*, const std::string& AText) { shown.push_back(AText); };
    smtp.Open();
    EXPECT_TRUE(smtp.HasExtension("CHUNKING"));
    EXPECT_FALSE(smtp.HasExtension("BINARYMIME"));
    // These bytes do not survive as text: a CR and an LF that are not a pair, a NUL, and a run of
    // 2000 characters, twice the line length SMTP allows.
    std::string bytes = "a\rb\nc";
    // Appended by itself, because a NUL inside the literal would end the string when it is
    // converted.
    bytes += '\0';
    bytes += std::string(2000, 'x');
    TMemoryStream message("From: " + alice +
                          "\r\nSubject: binary\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Transfer-Encoding: binary\r\n\r\n" +
                          bytes);
    EXPECT_NO_THROW(smtp.SendStream(message));
    smtp.Close();
    for (const std::string& command : shown)
        EXPECT_EQ(command.find("BINARYMIME"), std::string::npos) << command;
    ASSERT_TRUE(WaitForMail(postfix["MAILDIR"]));
    const std::string mail = MaildirText(postfix["MAILDIR"]);
    // The "\n" right after the value ties the match to the complete field, and a plain LF is used
    // because the stored file ends its lines that way. Finding it also shows that the "binary"
    // label was replaced and not merely joined by a second field.
    const size_t field = mail.find("Content-Transfer-Encoding: base64\n");
    ASSERT_NE(field, std::string::npos) << mail;
    // The first blank line after the field ends the header; adding 2 skips both line feeds, so
    // encoded starts with the body.
    const std::string encoded = mail.substr(mail.find("\n\n", field) + 2);
    // Decoding has to give back all 2006 bytes: 5 from the first literal, the NUL and 2000 times
    // "x". Line-end conversion before the encoding would change the lone CR or LF and fail here.
    EXPECT_EQ(TqmEncoder::QuickDecodeString(encoded, cmBase64), bytes) << mail;
}
