// The SMTP client against scripted loopback servers: the hello and its
// extension list, the choice of login mechanism and what OnSendCommand shows of
// it, refused recipients, the header fix-up, and servers that stall or reset in
// the middle of the data.

#include "mail/qmSmtp.h"

#include "core/qmMessageQueue.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const std::string kGreeting = "220 smtp.test ESMTP\r\n";
const std::string kEhlo = "EHLO client.test\r\n";
const std::string kQuit = "QUIT\r\n";
const std::string kBye = "221 bye\r\n";

class TTestSmtp : public TqmSmtp {
public:
    using TqmCustomSmtp::FixHeader;
};

void PointAt(TqmSmtp& ASmtp, TqmScriptedServer& AServer) {
    AServer.Start();
    ASmtp.SetServer(AServer.Address());
    ASmtp.SetPort(AServer.Port());
    ASmtp.SetTimeOut(5000);
    ASmtp.SetHostName("client.test");
}

TStringList Lines(std::initializer_list<std::string> ALines) {
    TStringList list;
    for (const std::string& line : ALines)
        list.Add(line);
    return list;
}

int SmtpErrorCode(const std::function<void()>& AAction) {
    try {
        AAction();
    } catch (const EqmSocketError& e) {
        return e.ErrorCode();
    }
    return 0;
}

// Waits for the server's script, then tells what went wrong there.
std::string ServerFailure(TqmScriptedServer& AServer) {
    if (!AServer.WaitDone())
        return "the script did not end";
    return AServer.Failure();
}

} // namespace

TEST(Smtp, Defaults) {
    TqmSmtp smtp;
    EXPECT_EQ(smtp.Port(), 25);
    EXPECT_TRUE(smtp.UseEHLO());
    EXPECT_EQ(smtp.MailAgent(), "Norvane Internet Suite");
    EXPECT_FALSE(smtp.SkipFailedRecipients());
    EXPECT_FALSE(smtp.UseSasl());
    EXPECT_EQ(smtp.MaxMessageSize(), 0);
    EXPECT_EQ(smtp.Extensions().Count(), 0);
    int changes = 0;
    smtp.OnChanged = [&](TComponent*) { ++changes; };
    smtp.SetUseEHLO(true);
    smtp.SetMailAgent("Norvane Internet Suite");
    EXPECT_EQ(changes, 0);
    smtp.MailToList().Add("a@b");
    smtp.SetSkipFailedRecipients(true);
    EXPECT_EQ(changes, 2);
}

TEST(Smtp, EhloReplyGivesExtensionsMechanismsAndSize) {
    struct Case {
        const char* Name;
        std::string Reply;
        std::vector<std::string> Extensions;
        int64_t MaxMessageSize;
    };
    const Case cases[] = {
        {"size last",
         "250-host\r\n250-AUTH LOGIN CRAM-MD5\r\n250-AUTH=LOGIN\r\n250 SIZE 1000\r\n",
         {"AUTH LOGIN CRAM-MD5", "AUTH=LOGIN", "SIZE 1000"},
         1000},
        {"size in the middle, as Postfix and aiosmtpd list it",
         "250-host\r\n250-SIZE 1000\r\n250-AUTH LOGIN CRAM-MD5\r\n250 AUTH=LOGIN\r\n",
         {"SIZE 1000", "AUTH LOGIN CRAM-MD5", "AUTH=LOGIN"},
         1000},
        {"size without a number",
         "250-host\r\n250-AUTH LOGIN CRAM-MD5\r\n250-SIZE\r\n250 AUTH=LOGIN\r\n",
         {"AUTH LOGIN CRAM-MD5", "SIZE", "AUTH=LOGIN"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo).Send(c.Reply).Expect(kQuit).Send(kBye).Drain();
        TqmSmtp smtp;
        PointAt(smtp, server);
        smtp.Open();
        EXPECT_EQ(smtp.Extensions().Lines(), c.Extensions);
        EXPECT_EQ(smtp.AuthMethods().Lines(), (std::vector<std::string>{"LOGIN", "CRAM-MD5"}));
        EXPECT_EQ(smtp.MaxMessageSize(), c.MaxMessageSize);
        smtp.Close();
        EXPECT_EQ(ServerFailure(server), "");
    }
}

TEST(Smtp, FirstEhloAnswered530GoesOnWithoutTlsOrLogin) {
    struct Case {
        const char* Name;
        bool Credentials;
        bool SaslOnly;
        int Error;
    };
    const Case cases[] = {
        {"no credentials", false, false, 0},
        {"credentials: no AUTH offered, none tried", true, false, 0},
        {"SASL only: nothing to log in with", true, true, cSaslLogonFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo).Send(
            "530 5.7.0 Must issue a STARTTLS command first\r\n");
        if (c.Error == 0)
            server.Expect(kQuit).Send(kBye);
        server.Drain();
        TqmSmtp smtp;
        PointAt(smtp, server);
        if (c.Credentials) {
            smtp.SetUserName("user");
            smtp.SetPassword("secret");
        }
        smtp.SetUseSasl(c.SaslOnly);
        smtp.SetSaslOnly(c.SaslOnly);
        EXPECT_EQ(SmtpErrorCode([&] { smtp.Open(); }), c.Error);
        EXPECT_EQ(smtp.Extensions().Count(), 0);
        smtp.Close();
        EXPECT_EQ(ServerFailure(server), "");
        // A failed open sends no QUIT.
        EXPECT_EQ(server.Received().find(kQuit) != std::string::npos, c.Error == 0);
    }
}

TEST(Smtp, LoginMechanismFollowsTheSettingsAndTheOffer) {
    struct Case {
        const char* Name;
        bool UseSasl;
        bool SaslOnly;
        std::string Offer;    // the AUTH line of the EHLO reply, empty: none
        std::string Expected; // the command after EHLO, empty: none (an error or QUIT)
        int Error;
    };
    const Case cases[] = {
        {"plain login ignores NTLM", false, false, "AUTH NTLM", "AUTH LOGIN\r\n", 535},
        {"SASL prefers NTLM", true, false, "AUTH LOGIN CRAM-MD5 NTLM", "AUTH NTLM\r\n", 535},
        {"SASL then CRAM-MD5", true, false, "AUTH LOGIN cram-md5", "AUTH CRAM-MD5\r\n", 535},
        {"SASL falls back to LOGIN, never PLAIN", true, false, "AUTH PLAIN", "AUTH LOGIN\r\n", 535},
        {"SASL only refuses PLAIN", true, true, "AUTH PLAIN", "", cSaslLogonFailed},
        {"SASL only without AUTH", true, true, "", "", cSaslLogonFailed},
        {"no AUTH offered", false, false, "", kQuit, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo);
        server.Send(c.Offer.empty() ? "250 host\r\n" : "250-host\r\n250 " + c.Offer + "\r\n");
        if (!c.Expected.empty())
            server.Expect(c.Expected).Send(c.Error ? "535 5.7.8 no\r\n" : kBye);
        server.Drain();
        TqmSmtp smtp;
        PointAt(smtp, server);
        smtp.SetUserName("user");
        smtp.SetPassword("secret");
        smtp.SetUseSasl(c.UseSasl);
        smtp.SetSaslOnly(c.SaslOnly);
        EXPECT_EQ(SmtpErrorCode([&] { smtp.Open(); }), c.Error);
        smtp.Close();
        EXPECT_FALSE(smtp.Active());
        EXPECT_EQ(ServerFailure(server), "");
        EXPECT_EQ(server.Received(), kEhlo + c.Expected);
    }
}

TEST(Smtp, NoCredentialsMeansNoAuthEvenWhenOffered) {
    TqmScriptedServer server;
    server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250 AUTH LOGIN\r\n");
    server.Expect("MAIL FROM: <a@b.test>\r\n").Send("530 5.7.0 Authentication required\r\n");
    server.Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.Open();
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendMailFrom("a@b.test"); }), 530);
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

// The exchanges of RFC 4954 and RFC 2195; OnSendCommand masks every answer.
TEST(Smtp, LoginExchangesAndWhatOnSendCommandShows) {
    struct Case {
        const char* Name;
        bool UseSasl;
        std::string User, Password, Offer;
        std::string Conversation; // what the server expects and answers after EHLO
        std::vector<std::string> Shown;
    };
    const Case cases[] = {
        {"LOGIN",
         false,
         "tim",
         "tanstaaftanstaaf",
         "AUTH LOGIN",
         "AUTH LOGIN\r\n|334 VXNlcm5hbWU6\r\n|dGlt\r\n|334 UGFzc3dvcmQ6\r\n|"
         "dGFuc3RhYWZ0YW5zdGFhZg==\r\n|235 2.7.0 ok\r\n",
         {"AUTH LOGIN\r\n", "****\r\n", "****\r\n"}},
        {"CRAM-MD5",
         true,
         "tim",
         "tanstaaftanstaaf",
         "AUTH CRAM-MD5",
         "AUTH CRAM-MD5\r\n|334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n|"
         "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n|235 2.7.0 ok\r\n",
         {"AUTH CRAM-MD5\r\n", "****\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250 " + c.Offer + "\r\n");
        // Alternating: what the client sends, what the server answers.
        size_t start = 0;
        for (bool client = true; start < c.Conversation.size(); client = !client) {
            const size_t bar = c.Conversation.find('|', start);
            const std::string piece = c.Conversation.substr(start, bar - start);
            client ? server.Expect(piece) : server.Send(piece);
            start = bar == std::string::npos ? c.Conversation.size() : bar + 1;
        }
        server.Expect(kQuit).Send(kBye).Drain();
        TqmSmtp smtp;
        PointAt(smtp, server);
        smtp.SetUserName(c.User);
        smtp.SetPassword(c.Password);
        smtp.SetUseSasl(c.UseSasl);
        std::vector<std::string> shown;
        smtp.OnSendCommand = [&](TComponent*, const std::string& AText) {
            if (AText != kEhlo && AText != kQuit)
                shown.push_back(AText);
        };
        smtp.Open();
        smtp.Close();
        EXPECT_EQ(ServerFailure(server), "");
        EXPECT_EQ(shown, c.Shown);
    }
}

TEST(Smtp, XOAuth2ErrorChallengeEndsWithTheServersFinalReply) {
    TqmScriptedServer server;
    server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250 AUTH XOAUTH2 PLAIN\r\n");
    // base64 of "user=u@x.test\1auth=Bearer tok\1\1"
    server.Expect("AUTH XOAUTH2 dXNlcj11QHgudGVzdAFhdXRoPUJlYXJlciB0b2sBAQ==\r\n");
    server.Send("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n").Expect("\r\n");
    server.Send("535 5.7.8 Username and Password not accepted\r\n").Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetUserName("u@x.test");
    smtp.SetAuthorization("Bearer tok");
    std::vector<std::string> shown;
    smtp.OnSendCommand = [&](TComponent*, const std::string& AText) { shown.push_back(AText); };
    try {
        smtp.Open();
        FAIL() << "no exception";
    } catch (const EqmTcpClientError& e) {
        EXPECT_EQ(e.ErrorCode(), 535);
        EXPECT_STREQ(e.what(), "535 5.7.8 Username and Password not accepted");
    }
    EXPECT_EQ(ServerFailure(server), "");
    EXPECT_EQ(shown, (std::vector<std::string>{kEhlo, "AUTH XOAUTH2 ****\r\n", "\r\n"}));
}

TEST(Smtp, SecondOfThreeRecipientsRefused) {
    const TStringList recipients = Lines({"A <a@x.test>", "Bob <bob@x.test>", "c@x.test"});
    const TStringList data = Lines({"Subject: hi", "X-Mailer: m", "Message-ID: <1@x>", "", "body"});
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skipping" : "not skipping");
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo).Send("250 host\r\n");
        server.Expect("MAIL FROM: <me@x.test>\r\n").Send("250 ok\r\n");
        server.Expect("RCPT TO: <a@x.test>\r\n").Send("250 ok\r\n");
        server.Expect("RCPT TO: <bob@x.test>\r\n").Send("550 5.1.1 <bob@x.test> unknown\r\n");
        if (skip) {
            server.Expect("RCPT TO: <c@x.test>\r\n").Send("250 ok\r\n");
            server.Expect("DATA\r\n").Send("354 go\r\n");
            server.Expect("Subject: hi\r\nX-Mailer: m\r\nMessage-ID: <1@x>\r\n\r\nbody\r\n.\r\n");
            server.Send("250 queued\r\n");
        }
        server.Expect(kQuit).Send(kBye).Drain();
        TqmSmtp smtp;
        PointAt(smtp, server);
        smtp.SetSkipFailedRecipients(skip);
        smtp.SetMailFrom("Me <me@x.test>");
        smtp.SetMailToList(recipients);
        smtp.SetMailData(data);
        smtp.Open();
        try {
            smtp.Send(nullptr);
            FAIL() << "no exception";
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), skip ? cSmtpRecipientsFailed : 550);
            EXPECT_EQ(dynamic_cast<const EqmSmtpError*>(&e) != nullptr, skip);
        }
        if (skip) {
            ASSERT_EQ(smtp.FailedRecipients().Count(), 1);
            const TqmFailedRecipient& failed = smtp.FailedRecipients()[0];
            EXPECT_EQ(failed.Email, "Bob <bob@x.test>");
            EXPECT_EQ(failed.ErrorText, "550 5.1.1 <bob@x.test> unknown");
            EXPECT_EQ(failed.ErrorCode, 550);
        }
        smtp.Close();
        EXPECT_EQ(ServerFailure(server), "");
    }
}

TEST(Smtp, NoAcceptedRecipientFailsBeforeData) {
    TqmScriptedServer server;
    server.Send(kGreeting).Expect(kEhlo).Send("250 host\r\n");
    server.Expect("MAIL FROM: <>\r\n").Send("250 ok\r\n");
    server.Expect("RCPT TO: <a@x.test>\r\n").Send("550 no\r\n");
    server.Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetSkipFailedRecipients(true);
    smtp.MailToList().Add("a@x.test");
    smtp.MailData().Add("x");
    smtp.Open();
    EXPECT_EQ(SmtpErrorCode([&] { smtp.Send(nullptr); }), cSmtpRecipientsFailed);
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendRecipients(TStringList()); }), cSmtpRecipientsEmpty);
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendData(TStringList()); }), cSmtpDataEmpty);
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

// A recipient that would add a command is refused locally: with
// SkipFailedRecipients it is listed as failed, and the server never sees it.
TEST(Smtp, RecipientWithLineBreakNeverReachesTheServer) {
    TqmScriptedServer server;
    server.Send(kGreeting).Expect(kEhlo).Send("250 host\r\n");
    server.Expect("RCPT TO: <ok@x.test>\r\n").Send("250 ok\r\n");
    server.Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetSkipFailedRecipients(true);
    smtp.Open();
    smtp.SendRecipients(Lines({"evil@x.test>\r\nRCPT TO: <spy@y.test", "ok@x.test"}));
    ASSERT_EQ(smtp.FailedRecipients().Count(), 1);
    EXPECT_EQ(smtp.FailedRecipients()[0].ErrorCode, cInvalidCommandText);
    smtp.SetSkipFailedRecipients(false);
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendMailFrom("a@x.test\nRSET"); }), cInvalidCommandText);
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

TEST(Smtp, HeaderFixUp) {
    struct Case {
        const char* Name;
        TStringList Lines;
        std::vector<std::string> Expected; // "<id>" stands for the generated Message-ID
    };
    const Case cases[] = {
        {"fields present, every Bcc removed with its continuation lines",
         Lines({"From: a@x.test", "Bcc: hidden@x.test,", "\tother@x.test", "X-Mailer: Own",
                "Message-ID: <m@x.test>", "BCC: second@x.test", "Subject: s", "", "Bcc: body"}),
         {"From: a@x.test", "X-Mailer: Own", "Message-ID: <m@x.test>", "Subject: s", "",
          "Bcc: body"}},
        {"fields added at the end of the header",
         Lines({"Subject: s", "", "text"}),
         {"Subject: s", "X-Mailer: Norvane Internet Suite", "Message-ID: <id>", "", "text"}},
        {"empty list", Lines({}), {"X-Mailer: Norvane Internet Suite", "Message-ID: <id>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestSmtp smtp;
        smtp.SetHostName("client.test");
        TStringList lines = c.Lines;
        smtp.FixHeader(lines);
        std::vector<std::string> actual = lines.Lines();
        for (std::string& line : actual)
            if (line.rfind("Message-ID: <", 0) == 0 &&
                line.find("@client.test>") != std::string::npos)
                line = "Message-ID: <id>";
        EXPECT_EQ(actual, c.Expected);
    }
}

TEST(Smtp, NoMailAgentAddsNoXMailer) {
    TTestSmtp smtp;
    smtp.SetMailAgent("");
    TStringList lines = Lines({"Message-ID: <a@b>", "", "x"});
    smtp.FixHeader(lines);
    EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"Message-ID: <a@b>", "", "x"}));
}

TEST(Smtp, HeloPathNeverAuthenticates) {
    TqmScriptedServer server;
    server.Send(kGreeting).Expect("HELO client.test\r\n").Send("250 host\r\n");
    server.Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetUseEHLO(false);
    smtp.SetUserName("user");
    smtp.SetPassword("secret");
    smtp.Open();
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

namespace {

// A message big enough to fill the loopback socket buffers several times.
TStringList BigData() {
    TStringList data;
    data.Add("Subject: big");
    data.Add("X-Mailer: m");
    data.Add("Message-ID: <1@x>");
    data.Add("");
    for (int i = 0; i < 300000; ++i)
        data.Add(std::string(98, 'x'));
    return data;
}

void ScriptUpToData(TqmScriptedServer& AServer) {
    AServer.Send(kGreeting).Expect(kEhlo).Send("250 host\r\n");
    AServer.Expect("MAIL FROM: <a@x.test>\r\n").Send("250 ok\r\n");
    AServer.Expect("RCPT TO: <b@x.test>\r\n").Send("250 ok\r\n");
    AServer.Expect("DATA\r\n").Send("354 go\r\n");
}

void PrepareBigSend(TqmSmtp& ASmtp) {
    ASmtp.SetMailFrom("a@x.test");
    ASmtp.MailToList().Add("b@x.test");
    ASmtp.SetMailData(BigData());
}

} // namespace

// A message streamed from its text: the envelope is MailFrom and MailToList,
// the header gets the fix-up (every Bcc goes, X-Mailer is added), the body
// goes through as it stands, dot-stuffed.
TEST(Smtp, SendStreamFixesTheHeaderAndStreamsTheBody) {
    TqmScriptedServer server;
    ScriptUpToData(server);
    server.Expect("From: a@x.test\r\nMessage-ID: <m@x.test>\r\nSubject: s\r\n"
                  "X-Mailer: Norvane Internet Suite\r\n\r\n"
                  "..dot\r\nBcc: in the body\r\n\r\nend\r\n.\r\n");
    server.Send("250 queued\r\n").Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetMailFrom("a@x.test");
    smtp.MailToList().Add("b@x.test");
    TMemoryStream text("From: a@x.test\nBcc: one@x.test,\n two@x.test\nMessage-ID: <m@x.test>\n"
                       "Subject: s\nBCC: three@x.test\n\n.dot\nBcc: in the body\n\nend");
    smtp.Open();
    smtp.SendStream(text);
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

TEST(Smtp, SendStreamErrors) {
    TqmScriptedServer server;
    server.Send(kGreeting).Expect(kEhlo).Send("250 host\r\n");
    server.Expect("MAIL FROM: <a@x.test>\r\n").Send("250 ok\r\n");
    server.Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetMailFrom("a@x.test");
    smtp.Open();
    TMemoryStream text("Subject: s\r\n\r\nbody\r\n");
    // Nothing left to send: refused before any command.
    text.Seek(0, soEnd);
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendStream(text); }), cSmtpDataEmpty);
    text.SetPosition(0);
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendStream(text); }), cSmtpRecipientsEmpty);
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

TEST(Smtp, ServerThatStallsInDataTimesOut) {
    TqmScriptedServer server;
    ScriptUpToData(server);
    server.Read(1000).Stall();
    TqmSmtp smtp;
    PointAt(smtp, server);
    PrepareBigSend(smtp);
    smtp.Open();
    smtp.SetTimeOut(300);
    EXPECT_EQ(SmtpErrorCode([&] { smtp.Send(nullptr); }), cTimeoutError);
    EXPECT_FALSE(smtp.InProgress());
}

TEST(Smtp, ServerThatResetsInDataFailsTheSend) {
    TqmScriptedServer server;
    ScriptUpToData(server);
    server.Read(1000).Reset();
    TqmSmtp smtp;
    PointAt(smtp, server);
    PrepareBigSend(smtp);
    smtp.Open();
    const int code = SmtpErrorCode([&] { smtp.Send(nullptr); });
    EXPECT_NE(code, 0);
    EXPECT_NE(code, cTimeoutError);
    EXPECT_FALSE(smtp.Active());
    EXPECT_FALSE(smtp.InProgress());
    // Closing a client whose peer went away says nothing and raises nothing.
    EXPECT_NO_THROW(smtp.Close());
}

TEST(Smtp, CloseFromTheQueueDuringTheDataSendsNoQuit) {
    TqmScriptedServer server;
    ScriptUpToData(server);
    server.Stall(300).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    PrepareBigSend(smtp);
    smtp.Open();
    bool posted = false;
    smtp.OnProgress = [&](TPersistent*, int64_t, int64_t) {
        if (!posted)
            TqmMessageQueue::Current().Post([&] { smtp.Close(); });
        posted = true;
    };
    EXPECT_EQ(SmtpErrorCode([&] { smtp.Send(nullptr); }), WSAENOTSOCK);
    EXPECT_FALSE(smtp.Active());
    EXPECT_FALSE(smtp.InProgress());
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Received().find(kQuit), std::string::npos);
}
