// The SMTP client against scripted loopback servers: the hello and its
// extension list, the choice of login mechanism and what OnSendCommand shows of
// it, refused recipients, the header fix-up, and servers that stall or reset in
// the middle of the data.

#include "postgauge/mail/qmSmtp.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmSasl.h"
#include "postgauge/text/qmEncoder.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace qm;

namespace {

const std::string kGreeting = "220 smtp.test ESMTP\r\n";
// The name comes from PointAt's SetHostName. A test that sets its client up without PointAt must
// set the same host name, or the first Expect of its script fails.
const std::string kEhlo = "EHLO client.test\r\n";
const std::string kQuit = "QUIT\r\n";
const std::string kBye = "221 bye\r\n";

// The using-declaration makes FixHeader callable from the tests, so the header rules are checked
// on plain lists with no server or connection.
class TTestSmtp : public TqmSmtp {
public:
    using TqmCustomSmtp::FixHeader;
};

// Starts the server as well, so callers finish the script before they call this. The timeout is
// set here and not left to the default; a test that wants a short one lowers it after Open, so
// that the hello keeps the longer limit.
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

// Turns the outcome of an action into one number: 0 when nothing was thrown, else the code carried
// by the socket error. Local refusals, server replies such as 550 and system socket errors all
// come back this way. An exception of another type is not caught and fails the test.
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
    // The wait has to come first: the script runs beside the client, so a look at Failure while it
    // still runs could miss a mismatch that is yet to come.
    if (!AServer.WaitDone())
        return "the script did not end";
    // An empty text means that the whole script went as written, which is why the tests compare
    // the result with "".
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
    // Both setters get the value that is already there, and the counter stays at 0: OnChanged
    // reports changes, not calls.
    smtp.SetUseEHLO(true);
    smtp.SetMailAgent("Norvane Internet Suite");
    EXPECT_EQ(changes, 0);
    // Editing the list through the returned reference is noticed too. It gives the first of the
    // two changes, the flag below gives the second.
    smtp.MailToList().Add("a@b");
    smtp.SetSkipFailedRecipients(true);
    EXPECT_EQ(changes, 2);
}

TEST(Smtp, EhloReplyGivesExtensionsMechanismsAndSize) {
    struct Case {
        const char* Name;
        std::string Reply;
        // The reply lines in the server's order, without the code and its separator. The first
        // line, which holds the host, is not among them.
        std::vector<std::string> Extensions;
        // A SIZE line without a number leaves this at 0, the same value as a client that has not
        // connected yet, so 0 cannot be read as a limit of nothing.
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
        // The names of the "AUTH " and the "AUTH=" lines are merged, each kept once: LOGIN stands
        // in both lines of the reply but only once here, in the place where it was first seen.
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
        // Drives both UseSasl and SaslOnly, since the last case needs the two together.
        bool SaslOnly;
        // With SaslOnly the missing AUTH offer makes Open fail locally. Without it the same
        // credentials are left unused and Open succeeds.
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
        // QUIT is scripted only where Open succeeds. After a failed Open the script ends with the
        // 530 reply.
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
        // The text of the 530 reply must not end up in the list as if it were an extension.
        EXPECT_EQ(smtp.Extensions().Count(), 0);
        // Called after a failed Open as well, and outside SmtpErrorCode, so an exception from
        // Close on a client that is not connected would fail the test.
        smtp.Close();
        EXPECT_EQ(ServerFailure(server), "");
        // A failed open sends no QUIT.
        EXPECT_EQ(server.Received().find(kQuit) != std::string::npos, c.Error == 0);
    }
}

// Each case connects with the same user and password and varies only the settings and the offer.
// The server refuses each AUTH command with 535, so what counts is which command comes first, not
// a finished login.
TEST(Smtp, LoginMechanismFollowsTheSettingsAndTheOffer) {
    struct Case {
        const char* Name;
        bool UseSasl;
        bool SaslOnly;
        bool AllowPlainText;
        // Compared without regard to case: "ntlm" selects NTLM from the offer. A name that is not
        // offered makes Open fail; there is no fallback to another mechanism.
        std::string Mechanism; // the caller's choice
        std::string Offer;     // the AUTH line of the EHLO reply, empty: none
        std::string Expected;  // how the command after EHLO starts, empty: none (an error or QUIT)
        // 535 is the server's refusal, so a command was sent. cSaslLogonFailed is raised by the
        // client before any AUTH command. 0 means that Open went through.
        int Error;
    };
    // Holds the SCRAM names last, so a client that took the first match in the offer's order would
    // fail the preference case. The case with the caller's own choice uses it too, to show that
    // the choice beats the preference.
    const std::string all = "AUTH LOGIN PLAIN CRAM-MD5 NTLM SCRAM-SHA-1 SCRAM-SHA-256";
    const Case cases[] = {
        {"plain login ignores NTLM", false, false, false, "", "AUTH NTLM", "AUTH LOGIN\r\n", 535},
        {"SASL prefers SCRAM-SHA-256", true, false, false, "", all,
         "AUTH SCRAM-SHA-256 biwsbj11c2Vy", 535},
        {"then SCRAM-SHA-1", true, false, false, "", "AUTH NTLM CRAM-MD5 scram-sha-1",
         "AUTH SCRAM-SHA-1 biwsbj11c2Vy", 535},
        {"then CRAM-MD5", true, false, false, "", "AUTH LOGIN NTLM cram-md5", "AUTH CRAM-MD5\r\n",
         535},
        {"then NTLM", true, false, false, "", "AUTH LOGIN PLAIN NTLM", "AUTH NTLM\r\n", 535},
        {"no password in the clear without TLS", true, false, false, "", "AUTH PLAIN LOGIN", "",
         cSaslLogonFailed},
        {"PLAIN when plain text is allowed", true, false, true, "", "AUTH LOGIN PLAIN",
         "AUTH PLAIN AHVzZXIAc2VjcmV0\r\n", 535},
        {"LOGIN when plain text is allowed", true, false, true, "", "AUTH LOGIN", "AUTH LOGIN\r\n",
         535},
        {"SASL only refuses PLAIN", true, true, true, "", "AUTH PLAIN", "", cSaslLogonFailed},
        {"SASL only without AUTH", true, true, false, "", "", "", cSaslLogonFailed},
        {"the caller's mechanism", true, false, false, "ntlm", all, "AUTH NTLM\r\n", 535},
        {"the caller's mechanism not offered", true, false, false, "SCRAM-SHA-1", "AUTH NTLM", "",
         cSaslLogonFailed},
        {"no AUTH offered", false, false, false, "", "", kQuit, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo);
        // Without an offer the host line is the last line of the reply and needs the space after
        // 250. With one it becomes a continued line with a hyphen.
        server.Send(c.Offer.empty() ? "250 host\r\n" : "250-host\r\n250 " + c.Offer + "\r\n");
        // Where Expected is filled in and Error is 0, the expected command is QUIT, so the answer
        // is the goodbye and not a refusal.
        if (!c.Expected.empty())
            server.Expect(c.Expected).Send(c.Error ? "535 5.7.8 no\r\n" : kBye);
        server.Drain();
        TqmSmtp smtp;
        PointAt(smtp, server);
        smtp.SetUserName("user");
        smtp.SetPassword("secret");
        // All the login settings are made before Open, because Open runs the login right after the
        // EHLO reply.
        smtp.SetUseSasl(c.UseSasl);
        smtp.SetSaslOnly(c.SaslOnly);
        smtp.SetAllowPlainTextAuth(c.AllowPlainText);
        smtp.SetSaslMechanism(c.Mechanism);
        EXPECT_EQ(SmtpErrorCode([&] { smtp.Open(); }), c.Error);
        smtp.Close();
        EXPECT_FALSE(smtp.Active());
        EXPECT_EQ(ServerFailure(server), "");
        // With no command expected, EHLO must be the only thing the server ever got: no AUTH, and
        // no QUIT after the failed open. Elsewhere only the start is compared, because a SCRAM
        // command goes on with a client nonce that differs from run to run unless it is set, as
        // TKnownNonceSmtp does.
        if (c.Expected.empty())
            EXPECT_EQ(server.Received(), kEhlo);
        else
            EXPECT_EQ(server.Received().substr(0, kEhlo.size() + c.Expected.size()),
                      kEhlo + c.Expected);
    }
}

TEST(Smtp, NoCredentialsMeansNoAuthEvenWhenOffered) {
    TqmScriptedServer server;
    // The script goes from the EHLO reply straight to MAIL FROM, so an AUTH command in between
    // would not match.
    server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250 AUTH LOGIN\r\n");
    server.Expect("MAIL FROM: <a@b.test>\r\n").Send("530 5.7.0 Authentication required\r\n");
    server.Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.Open();
    // The refusal reaches the caller with the server's own code. The connection stays usable after
    // it, as the QUIT in the script shows.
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
        // Pieces parted by '|', the client's first, then by turns. The separator cannot clash with
        // the base64 pieces, whose alphabet lacks it.
        std::string Conversation; // what the server expects and answers after EHLO
        // The texts OnSendCommand should report between EHLO and QUIT. An AUTH command without an
        // initial response is shown whole, each answer after it as four asterisks, whatever its
        // length.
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
        // Cuts the conversation at the bars and flips the side with each piece. For LOGIN the
        // first bar is at 12, so the client's "AUTH LOGIN" with its line break is expected, start
        // becomes 13, and the next piece goes to the server.
        for (bool client = true; start < c.Conversation.size(); client = !client) {
            const size_t bar = c.Conversation.find('|', start);
            // For the last piece bar is npos. The length is then still far larger than what is
            // left, and substr stops at the end of the text.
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
            // EHLO and QUIT are the same in every case, so they are left out and Shown lists the
            // login alone.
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
    // The 334 here carries an error, not a question. The client has to answer it with an empty
    // line, because only then does the server send the final reply that ends the exchange.
    server.Send("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n").Expect("\r\n");
    server.Send("535 5.7.8 Username and Password not accepted\r\n").Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetUserName("u@x.test");
    // An authorization text selects XOAUTH2 with UseSasl left off and no password set, although
    // PLAIN is offered as well. This one already holds its scheme; the OAUTHBEARER test passes the
    // bare token.
    smtp.SetAuthorization("Bearer tok");
    std::vector<std::string> shown;
    smtp.OnSendCommand = [&](TComponent*, const std::string& AText) { shown.push_back(AText); };
    try {
        smtp.Open();
        FAIL() << "no exception";
    } catch (const EqmTcpClientError& e) {
        // The code is that of the final reply, not the 334 that came before it.
        EXPECT_EQ(e.ErrorCode(), 535);
        // The challenge's JSON tells why.
        EXPECT_STREQ(e.what(), "535 5.7.8 Username and Password not accepted (status 401)");
    }
    EXPECT_EQ(ServerFailure(server), "");
    // The mechanism's name stays readable while the initial response behind it is masked. The
    // empty answer has nothing to hide and appears as it was sent.
    EXPECT_EQ(shown, (std::vector<std::string>{kEhlo, "AUTH XOAUTH2 ****\r\n", "\r\n"}));
}

// SCRAM with the nonce of RFC 7677's example, so that its exchange is known.
class TKnownNonceSmtp : public TqmSmtp {
protected:
    // Lets the base class build the mechanism and changes only a SCRAM one; any other is passed on
    // as it came.
    std::unique_ptr<TqmSaslMechanism> CreateMechanism(const std::string& AName) override {
        std::unique_ptr<TqmSaslMechanism> mechanism = TqmSmtp::CreateMechanism(AName);
        // This has to happen before the exchange begins, since the nonce is part of the first
        // message and both the proof and the server's signature depend on it.
        if (auto* scram = dynamic_cast<TqmSaslScram*>(mechanism.get()))
            scram->SetClientNonce("rOprNGfwEbeRWgbNEkqO");
        return mechanism;
    }
};

std::string B64(const std::string& AText) {
    return TqmEncoder::QuickEncodeString(AText, cmBase64);
}

TEST(Smtp, ScramSha256ChecksTheServersSignature) {
    // The server's nonce starts with the client's own and appends a part of its own, as SCRAM
    // demands. Salt and iteration count follow; the proof in clientFinal holds only for these
    // values with the password set below.
    const std::string serverFirst = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                    "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
    const std::string clientFinal = "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                                    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "the right signature" : "a wrong signature");
        // The wrong signature differs only in its first four characters. It has the same length
        // and is still valid base64, so it must be the comparison that fails, not the decoding.
        const std::string serverFinal = right ? "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="
                                              : "v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250 AUTH PLAIN SCRAM-SHA-256\r\n");
        // The text before the nonce is fixed by the user name, so with the nonce known the whole
        // command can be compared, unlike in the test of the login mechanisms.
        server.Expect("AUTH SCRAM-SHA-256 " + B64("n,,n=user,r=rOprNGfwEbeRWgbNEkqO") + "\r\n");
        server.Send("334 " + B64(serverFirst) + "\r\n").Expect(B64(clientFinal) + "\r\n");
        server.Send("334 " + B64(serverFinal) + "\r\n");
        // With the right signature the client answers the last 334 with an empty line and gets its
        // 235. This is the client's check of the server: the password was already proved by then,
        // yet a wrong signature must still stop the login.
        if (right)
            server.Expect("\r\n").Send("235 2.7.0 ok\r\n").Expect(kQuit).Send(kBye);
        else
            // The exchange is cancelled rather than answered.
            server.Expect("*\r\n").Send("501 5.7.0 cancelled\r\n");
        server.Drain();
        TKnownNonceSmtp smtp;
        PointAt(smtp, server);
        smtp.SetUseSasl(true);
        smtp.SetUserName("user");
        smtp.SetPassword("pencil");
        std::vector<std::string> shown;
        smtp.OnSendCommand = [&](TComponent*, const std::string& AText) { shown.push_back(AText); };
        // The caller learns that the server could not be verified. The 501 that answers the
        // cancelling is read but does not replace that code.
        EXPECT_EQ(SmtpErrorCode([&] { smtp.Open(); }), right ? 0 : cSaslServerUnverified);
        smtp.Close();
        EXPECT_EQ(ServerFailure(server), "");
        // An assertion, because the next lines index the vector. Entry 0 is EHLO, 1 the AUTH
        // command with its initial response, 2 the client's final message.
        ASSERT_GE(shown.size(), 3u);
        EXPECT_EQ(shown[1], "AUTH SCRAM-SHA-256 ****\r\n");
        EXPECT_EQ(shown[2], "****\r\n");
    }
}

TEST(Smtp, OAuthBearerErrorIsAnsweredAndReported) {
    TqmScriptedServer server;
    // The port is asked for before PointAt starts the server, so it must be known by then. "auth"
    // is a literal of its own because a hexadecimal escape takes every hex digit that follows:
    // written together, the 01h and the letter a would become the single character 1Ah.
    const std::string initial =
        "n,a=u@x.test,\x01host=127.0.0.1\x01port=" + std::to_string(server.Port()) + "\x01" +
        "auth=Bearer tok\x01\x01";
    // XOAUTH2 is listed first, yet the client is expected to take OAUTHBEARER, so the order of the
    // offer does not decide.
    server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250 AUTH XOAUTH2 OAUTHBEARER\r\n");
    server.Expect("AUTH OAUTHBEARER " + B64(initial) + "\r\n");
    server.Send("334 " + B64("{\"status\":\"invalid_token\",\"scope\":\"mail\"}") + "\r\n");
    // The exchange ends with the single 01h before the server's final reply.
    server.Expect("AQ==\r\n").Send("535 5.7.8 Authentication failed\r\n").Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetUserName("u@x.test");
    // The token comes without a scheme. The expected command has "Bearer " before it, so the
    // client adds it where it is missing.
    smtp.SetAuthorization("tok");
    try {
        smtp.Open();
        FAIL() << "no exception";
    } catch (const EqmTcpClientError& e) {
        EXPECT_EQ(e.ErrorCode(), 535);
        // The text is the final reply with the status and scope from the earlier challenge added
        // in parentheses.
        EXPECT_STREQ(e.what(),
                     "535 5.7.8 Authentication failed (status invalid_token, scope mail)");
    }
    EXPECT_EQ(ServerFailure(server), "");
}

TEST(Smtp, SecondOfThreeRecipientsRefused) {
    const TStringList recipients = Lines({"A <a@x.test>", "Bob <bob@x.test>", "c@x.test"});
    // Brings its own X-Mailer and Message-ID, so the header fix-up adds nothing and the text on
    // the wire is known to the last byte.
    const TStringList data = Lines({"Subject: hi", "X-Mailer: m", "Message-ID: <1@x>", "", "body"});
    // When skipping, the message goes out to the other two and Send still throws afterwards, so
    // the exception does not mean that nothing was delivered. Otherwise Send stops at the refusal:
    // the third address is never tried and DATA never sent.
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
        // Only the address between the angle brackets goes into the command; the display name does
        // not.
        smtp.SetMailFrom("Me <me@x.test>");
        smtp.SetMailToList(recipients);
        smtp.SetMailData(data);
        smtp.Open();
        try {
            smtp.Send(nullptr);
            FAIL() << "no exception";
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), skip ? cSmtpRecipientsFailed : 550);
            // The SMTP error type belongs to the summary raised after skipping. A plain refusal is
            // reported as the general client error with the server's code.
            EXPECT_EQ(dynamic_cast<const EqmSmtpError*>(&e) != nullptr, skip);
        }
        if (skip) {
            ASSERT_EQ(smtp.FailedRecipients().Count(), 1);
            const TqmFailedRecipient& failed = smtp.FailedRecipients()[0];
            // The entry keeps the recipient as the caller wrote it, display name included, so it
            // can be matched with the original list.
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
    // No sender was set, which gives the empty reverse path and is not an error.
    server.Expect("MAIL FROM: <>\r\n").Send("250 ok\r\n");
    server.Expect("RCPT TO: <a@x.test>\r\n").Send("550 no\r\n");
    server.Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetSkipFailedRecipients(true);
    smtp.MailToList().Add("a@x.test");
    // The data must not be empty, or Send could fail for that reason and not for the refused
    // recipient.
    smtp.MailData().Add("x");
    smtp.Open();
    // The same code as for a partly refused list. Here nothing was delivered, as the script has no
    // DATA between the refusal and QUIT.
    EXPECT_EQ(SmtpErrorCode([&] { smtp.Send(nullptr); }), cSmtpRecipientsFailed);
    // This call and the next are refused inside the client; the script has no command for them.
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
    // Put between the angle brackets of RCPT TO, the first entry would end that command and start
    // a second one. The call does not throw, because the other recipient is accepted; the refused
    // entry is found in FailedRecipients.
    smtp.SendRecipients(Lines({"evil@x.test>\r\nRCPT TO: <spy@y.test", "ok@x.test"}));
    ASSERT_EQ(smtp.FailedRecipients().Count(), 1);
    EXPECT_EQ(smtp.FailedRecipients()[0].ErrorCode, cInvalidCommandText);
    smtp.SetSkipFailedRecipients(false);
    // A single LF is enough to be refused. A sender has no list of failures to go to, so here the
    // error is thrown.
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendMailFrom("a@x.test\nRSET"); }), cInvalidCommandText);
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

// Shows what the fix-up keeps, adds and removes. A field that is present stays as it is, a missing
// one goes just before the blank line, and the lines after the blank line are body and not looked
// at. An empty list gets the two fields without a blank line.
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
        // The host name becomes the part after the @ of a generated Message-ID, which is how the
        // loop below recognises one.
        smtp.SetHostName("client.test");
        // FixHeader changes the list in place and the cases are const, so it works on a copy.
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
    // An empty agent switches the field off; it does not produce an X-Mailer field without a
    // value. The list already has its Message-ID, so it must come back unchanged.
    smtp.SetMailAgent("");
    TStringList lines = Lines({"Message-ID: <a@b>", "", "x"});
    smtp.FixHeader(lines);
    EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"Message-ID: <a@b>", "", "x"}));
}

TEST(Smtp, HeloPathNeverAuthenticates) {
    TqmScriptedServer server;
    // The name and password set below have no effect: a HELO reply lists no extensions, so no
    // login is offered, and Open succeeds all the same.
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
    // Each line is 98 characters plus its line break, so the body comes to 30,000,000 octets. A
    // server that stops reading therefore leaves the client waiting in the middle of the data.
    for (int i = 0; i < 300000; ++i)
        data.Add(std::string(98, 'x'));
    return data;
}

// Offers no extensions, so each command waits for its reply. The addresses must agree with those
// set in PrepareBigSend.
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
    // Input lines that end in a bare LF go out with CRLF. ".dot" gains a second dot, and the last
    // line, which has no line break in the stream, gets one before the closing dot.
    server.Expect("From: a@x.test\r\nMessage-ID: <m@x.test>\r\nSubject: s\r\n"
                  "X-Mailer: Norvane Internet Suite\r\n\r\n"
                  "..dot\r\nBcc: in the body\r\n\r\nend\r\n.\r\n");
    server.Send("250 queued\r\n").Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetMailFrom("a@x.test");
    smtp.MailToList().Add("b@x.test");
    // The first Bcc is folded, so its continuation line, which begins with a space, has to go with
    // it. The later one is in capitals and must be found too.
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
    server.Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetMailFrom("a@x.test");
    smtp.Open();
    TMemoryStream text("Subject: s\r\n\r\nbody\r\n");
    // Nothing left to send, or no one to send it to: refused before any command.
    text.Seek(0, soEnd);
    // Both the data and the recipients are missing at this point, and the data is checked first.
    // Once the position is back at 0, the missing recipients are what remains.
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendStream(text); }), cSmtpDataEmpty);
    text.SetPosition(0);
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendStream(text); }), cSmtpRecipientsEmpty);
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

TEST(Smtp, ServerThatStallsInDataTimesOut) {
    TqmScriptedServer server;
    ScriptUpToData(server);
    // The server takes 1000 octets and then reads no more. The buffers between the two sides fill
    // up and the client's next write has to wait.
    server.Read(1000).Stall();
    TqmSmtp smtp;
    PointAt(smtp, server);
    PrepareBigSend(smtp);
    smtp.Open();
    // Lowered only now, so that the short limit applies to the transfer and not to the connecting
    // and the hello.
    smtp.SetTimeOut(300);
    EXPECT_EQ(SmtpErrorCode([&] { smtp.Send(nullptr); }), cTimeoutError);
    // The flag must be cleared on the way out through the exception too, or the client would look
    // busy for good.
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
    // The exact code depends on how the system reports the reset, so the test asks only for an
    // error that is not the timeout.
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
    // While the server stalls, the data cannot all be written, so the posted Close runs with the
    // message half sent.
    server.Stall(300).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    PrepareBigSend(smtp);
    smtp.Open();
    bool posted = false;
    smtp.OnProgress = [&](TPersistent*, int64_t, int64_t) {
        // Closing is posted, not called from inside the event. It runs when Send works off the
        // message queue while it waits, and the flag keeps later progress calls from posting it
        // again.
        if (!posted)
            TqmMessageQueue::Current().Post([&] { smtp.Close(); });
        posted = true;
    };
    // The socket was closed underneath the running send, which then fails with the system's code
    // for a handle that is no longer a socket.
    EXPECT_EQ(SmtpErrorCode([&] { smtp.Send(nullptr); }), WSAENOTSOCK);
    EXPECT_FALSE(smtp.Active());
    EXPECT_FALSE(smtp.InProgress());
    ASSERT_TRUE(server.WaitDone());
    // In the middle of the data a QUIT would be no command: the server would take it as one more
    // line of the message.
    EXPECT_EQ(server.Received().find(kQuit), std::string::npos);
}

namespace {

const TStringList kRecipients = Lines({"A <a@x.test>", "Bob <bob@x.test>", "c@x.test"});
// Its text is 53 octets: 13 for the subject, 13 for X-Mailer, 19 for Message-ID, 2 for the blank
// line and 6 for the body, line breaks included. That is the SIZE=53 in the tests below; the
// closing dot line is not counted.
const TStringList kData = Lines({"Subject: hi", "X-Mailer: m", "Message-ID: <1@x>", "", "body"});
const std::string kDataText =
    "Subject: hi\r\nX-Mailer: m\r\nMessage-ID: <1@x>\r\n\r\nbody\r\n.\r\n";
const std::string kPipelining =
    "250-host\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250 SIZE 100000\r\n";

// A client that sends kData from me@x.test to ARecipients and keeps every
// recipient's result.
struct TRecordingSmtp {
    explicit TRecordingSmtp(TqmScriptedServer& AServer, const TStringList& ARecipients,
                            bool ASkip) {
        PointAt(Smtp, AServer);
        Smtp.SetSkipFailedRecipients(ASkip);
        Smtp.SetMailFrom("Me <me@x.test>");
        Smtp.SetMailToList(ARecipients);
        Smtp.SetMailData(kData);
        // The event captures this object's address, so the object has to stay where it was built.
        // Accepted and refused recipients both arrive here, while FailedRecipients holds the
        // refused ones alone.
        Smtp.OnRecipientResult = [this](TComponent*, const TqmRecipientResult& AResult) {
            Results.push_back(AResult);
        };
    }
    int Send() {
        return SmtpErrorCode([&] { Smtp.Send(nullptr); });
    }

    TqmSmtp Smtp;
    std::vector<TqmRecipientResult> Results;
};

} // namespace

// The group goes out in one piece; the replies come split across reads and
// several in one read, and are matched to their commands in order.
TEST(SmtpPipelining, RepliesSplitAcrossReadsAreMatchedInOrder) {
    TqmScriptedServer server;
    server.Send(kGreeting).Expect(kEhlo).Send(kPipelining);
    // One Expect for all five commands: the server answers nothing until DATA has arrived, so a
    // client that waited for a reply in between would hang.
    server.Expect("MAIL FROM: <me@x.test> SIZE=53\r\nRCPT TO: <a@x.test>\r\n"
                  "RCPT TO: <bob@x.test>\r\nRCPT TO: <c@x.test>\r\nDATA\r\n");
    // The cut falls inside the second reply's enhanced code, "2.1" here and ".5" in the next
    // piece. A reply may be read only once its line is complete.
    server.Send("250 2.1.0 ok\r\n250 2.1").Wait(50);
    // Holds the rest of one reply, a refusal of two lines, a whole reply and the first two digits
    // of 354. The two 550 lines must count as a single reply, or every later one would move to the
    // wrong command.
    server.Send(".5 ok\r\n550-5.1.1 <bob@x.test>\r\n550 5.1.1 unknown\r\n250 2.1.5 ok\r\n35")
        .Wait(50);
    server.Send("4 go\r\n").Expect(kDataText).Send("250 2.0.0 queued\r\n");
    server.Expect(kQuit).Send(kBye).Drain();
    TRecordingSmtp client(server, kRecipients, true);
    client.Smtp.Open();
    EXPECT_EQ(client.Send(), cSmtpRecipientsFailed);
    // Taken from the reply to the message itself, so the refused recipient's 5.1.1 does not stay
    // behind.
    EXPECT_EQ(client.Smtp.LastEnhancedCode(), "2.0.0");
    client.Smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
    ASSERT_EQ(client.Results.size(), 3u);
    const TqmRecipientResult& bob = client.Results[1];
    EXPECT_EQ(bob.Address, "Bob <bob@x.test>");
    EXPECT_FALSE(bob.Accepted);
    EXPECT_EQ(bob.Code, 550);
    EXPECT_EQ(bob.EnhancedCode, "5.1.1");
    // Both lines of the reply are kept with the break between them, but without one at the end.
    EXPECT_EQ(bob.Text, "550-5.1.1 <bob@x.test>\r\n550 5.1.1 unknown");
    for (const int i : {0, 2}) {
        EXPECT_TRUE(client.Results[size_t(i)].Accepted);
        EXPECT_EQ(client.Results[size_t(i)].Code, 250);
        EXPECT_EQ(client.Results[size_t(i)].EnhancedCode, "2.1.5");
    }
    ASSERT_EQ(client.Smtp.FailedRecipients().Count(), 1);
    EXPECT_EQ(client.Smtp.FailedRecipients()[0].EnhancedCode, "5.1.1");
    EXPECT_EQ(client.Smtp.FailedRecipients()[0].ErrorCode, 550);
}

TEST(SmtpPipelining, RefusalsEndTheTransactionWithRset) {
    struct Case {
        const char* Name;
        bool Skip;
        // Without skipping DATA is left out. If it went along and the first recipient was
        // accepted, the server could answer 354 and wait for a message that the client must not
        // send after the second was refused.
        std::string Group;   // what the client sends after EHLO
        // All of these have to be read even after the outcome is clear. A reply left over would be
        // taken for the answer to RSET.
        std::string Replies; // the server's answer to all of it
        int Error;
        // How many recipient events are raised. A refused sender gives none: the 503 replies to
        // RCPT TO only follow from that refusal and say nothing about the addresses.
        size_t Results;
    };
    const std::string mail = "MAIL FROM: <me@x.test> SIZE=53\r\n";
    const std::string rcpts = "RCPT TO: <a@x.test>\r\nRCPT TO: <bob@x.test>\r\n";
    const Case cases[] = {
        {"every recipient refused: DATA's 554 is read", true, mail + rcpts + "DATA\r\n",
         "250 ok\r\n550 5.1.1 no\r\n550 5.1.1 no\r\n554 5.5.1 no valid recipients\r\n",
         cSmtpRecipientsFailed, 2},
        {"the sender refused", true, mail + rcpts + "DATA\r\n",
         "553 5.1.8 bad sender\r\n503 5.5.1 no\r\n503 5.5.1 no\r\n503 5.5.1 no\r\n", 553, 0},
        {"a refusal without skipping: no DATA in the group", false, mail + rcpts,
         "250 ok\r\n250 ok\r\n550 5.1.1 no\r\n", 550, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo).Send(kPipelining);
        server.Expect(c.Group).Send(c.Replies);
        // The connection is kept after the failure, so the half-built transaction has to be
        // cleared before another message could use it.
        server.Expect("RSET\r\n").Send("250 2.0.0 ok\r\n");
        server.Expect(kQuit).Send(kBye).Drain();
        TRecordingSmtp client(server, Lines({"a@x.test", "Bob <bob@x.test>"}), c.Skip);
        client.Smtp.Open();
        EXPECT_EQ(client.Send(), c.Error);
        client.Smtp.Close();
        EXPECT_EQ(ServerFailure(server), "");
        EXPECT_EQ(client.Results.size(), c.Results);
    }
}

// What MAIL FROM and RCPT TO carry, and what is refused before MAIL FROM.
TEST(Smtp, EnvelopeParametersFollowTheOffer) {
    struct Case {
        const char* Name;
        std::string Offer; // extension lines after the host line
        // Settings beyond the common ones, applied just before the data is set and the connection
        // opened.
        std::function<void(TqmSmtp&)> Setup;
        std::string From, To;
        TStringList Data;
        std::string Mail, Rcpt; // the commands expected; empty Mail: refused before it
        int Error;
    };
    // With the Message-ID inserted in the loop this is 39 octets: 12 for the subject, 19 for the
    // ID, 2 for the blank line and 6 for the body. Hence SIZE=39, and hence the refusal under a
    // limit of 10.
    const TStringList ascii = Lines({"Subject: s", "", "body"});
    // The 8-bit character is in the body only, which calls for BODY=8BITMIME and not for SMTPUTF8.
    // In the next list it is in the header, which calls for both.
    const TStringList eightBit = Lines({"Subject: s", "", "b\xC3\xBCro"});
    const TStringList utf8Header = Lines({"Subject: B\xC3\xBCro", "", "body"});
    auto none = [](TqmSmtp&) {};
    auto dsn = [](TqmSmtp& ASmtp) {
        // Written in lower case here and sent in capitals.
        ASmtp.SetDsnNotify("success,failure");
        ASmtp.SetDsnReturn(drHeaders);
        // Both signs have a meaning in the command's parameter and go out as a plus and their hex
        // code: "id+1=x" becomes "id+2B1+3Dx". On a server without DSN these settings are dropped
        // silently and the message still goes.
        ASmtp.SetDsnEnvelopeId("id+1=x");
    };
    const Case cases[] = {
        {"nothing offered", "", none, "a@x.test", "b@y.test", ascii, "MAIL FROM: <a@x.test>",
         "RCPT TO: <b@y.test>", 0},
        {"SIZE", "SIZE 1000", none, "a@x.test", "b@y.test", ascii, "MAIL FROM: <a@x.test> SIZE=39",
         "RCPT TO: <b@y.test>", 0},
        {"over the SIZE limit", "SIZE 10", none, "a@x.test", "b@y.test", ascii, "", "",
         cSmtpMessageTooLarge},
        {"8-bit with 8BITMIME", "8BITMIME", none, "a@x.test", "b@y.test", eightBit,
         "MAIL FROM: <a@x.test> BODY=8BITMIME", "RCPT TO: <b@y.test>", 0},
        {"8-bit without 8BITMIME", "SIZE 1000", none, "a@x.test", "b@y.test", eightBit, "", "",
         cSmtp8BitUnsupported},
        {"non-ASCII local part with SMTPUTF8", "8BITMIME\r\n250-SMTPUTF8", none,
         "j\xC3\xB6rg@x.test", "b@y.test", ascii, "MAIL FROM: <j\xC3\xB6rg@x.test> SMTPUTF8",
         "RCPT TO: <b@y.test>", 0},
        {"UTF-8 header with SMTPUTF8", "8BITMIME\r\n250-SMTPUTF8", none, "a@x.test", "b@y.test",
         utf8Header, "MAIL FROM: <a@x.test> BODY=8BITMIME SMTPUTF8", "RCPT TO: <b@y.test>", 0},
        {"non-ASCII recipient without SMTPUTF8", "8BITMIME", none, "a@x.test", "\xC3\xBC@y.test",
         ascii, "", "", cSmtpUtf8Unsupported},
        {"UTF-8 header without SMTPUTF8", "8BITMIME", none, "a@x.test", "b@y.test", utf8Header, "",
         "", cSmtpUtf8Unsupported},
        {"non-ASCII domain as Punycode", "", none, "a@x.test", "b@m\xC3\xBCnchen.test", ascii,
         "MAIL FROM: <a@x.test>", "RCPT TO: <b@xn--mnchen-3ya.test>", 0},
        {"DSN offered", "DSN", dsn, "a@x.test", "b@y.test", ascii,
         "MAIL FROM: <a@x.test> RET=HDRS ENVID=id+2B1+3Dx",
         "RCPT TO: <b@y.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;b@y.test", 0},
        {"DSN not offered", "SIZE 1000", dsn, "a@x.test", "b@y.test", ascii,
         "MAIL FROM: <a@x.test> SIZE=39", "RCPT TO: <b@y.test>", 0},
        {"NEVER with another", "DSN", [](TqmSmtp& ASmtp) { ASmtp.SetDsnNotify("NEVER,DELAY"); },
         "a@x.test", "b@y.test", ascii, "", "", cSmtpInvalidDsn},
        {"an unknown NOTIFY", "DSN", [](TqmSmtp& ASmtp) { ASmtp.SetDsnNotify("ALWAYS"); },
         "a@x.test", "b@y.test", ascii, "", "", cSmtpInvalidDsn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TStringList data = c.Data;
        // Placed after the subject, still inside the header. Together with the empty mail agent it
        // leaves the fix-up nothing to add, so the sizes above stay exact.
        data.Insert(1, "Message-ID: <1@x>");
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo);
        server.Send(c.Offer.empty() ? "250 host\r\n" : "250-host\r\n250 " + c.Offer + "\r\n");
        // An empty Mail means the client found the problem from the EHLO reply and the message
        // alone, so QUIT follows the hello directly.
        if (!c.Mail.empty()) {
            server.Expect(c.Mail + "\r\n").Send("250 ok\r\n");
            server.Expect(c.Rcpt + "\r\n").Send("250 ok\r\n");
            server.Expect("DATA\r\n").Send("354 go\r\n");
            server.Expect(data.Text() + ".\r\n").Send("250 queued\r\n");
        }
        server.Expect(kQuit).Send(kBye).Drain();
        TqmSmtp smtp;
        PointAt(smtp, server);
        smtp.SetMailAgent("");
        smtp.SetMailFrom(c.From);
        smtp.MailToList().Add(c.To);
        c.Setup(smtp);
        smtp.SetMailData(data);
        smtp.Open();
        EXPECT_EQ(SmtpErrorCode([&] { smtp.Send(nullptr); }), c.Error);
        smtp.Close();
        EXPECT_EQ(ServerFailure(server), "");
    }
}

// The server closes the idle connection after the first message: the second
// goes over a new one, opened without being asked.
TEST(Smtp, ConnectionClosedBetweenTwoMessagesIsReopenedOnce) {
    TqmScriptedServer server;
    server.Send(kGreeting).Expect(kEhlo).Send("250 host\r\n");
    server.Expect("MAIL FROM: <me@x.test>\r\n").Send("250 ok\r\n");
    server.Expect("RCPT TO: <a@x.test>\r\n").Send("250 ok\r\n");
    server.Expect("DATA\r\n").Send("354 go\r\n").Expect(kDataText).Send("250 queued\r\n");
    // The 421 comes without a command to answer. The client must not take it for the reply to the
    // next MAIL FROM.
    server.Send("421 4.4.2 idle too long\r\n").Close();
    // PointAt starts the server without this argument, so the client is set up by hand here. The
    // same script then serves both connections.
    server.Start(true);
    TqmSmtp smtp;
    smtp.SetServer(server.Address());
    smtp.SetPort(server.Port());
    smtp.SetTimeOut(5000);
    smtp.SetHostName("client.test");
    smtp.SetMailFrom("me@x.test");
    smtp.MailToList().Add("a@x.test");
    smtp.Open();
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        smtp.SetMailData(kData);
        EXPECT_EQ(SmtpErrorCode([&] { smtp.Send(nullptr); }), 0);
        // Waits until this round's script has ended, the closing included. Otherwise the second
        // message could start on the old connection before the server has closed it.
        ASSERT_TRUE(server.WaitDone(i));
    }
    // Exactly two: one from Open and one made by the second Send, with no further attempts.
    EXPECT_EQ(server.Connections(), 2);
    smtp.Close();
    EXPECT_EQ(server.Failure(), "");
}

// CHUNKING: one BDAT chunk of the exact size, the dots as they stand, a line
// break inside a line and a stream's last line without one counted as sent.
TEST(Smtp, ChunkingSendsOneBdatChunkWithoutDotStuffing) {
    TqmScriptedServer server;
    server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250-PIPELINING\r\n250 CHUNKING\r\n");
    // The group has no DATA, because BDAT takes its place and needs no 354 before the text.
    server.Expect("MAIL FROM: <me@x.test>\r\nRCPT TO: <a@x.test>\r\n");
    server.Send("250 2.1.0 ok\r\n250 2.1.5 ok\r\n");
    // These are 46 octets. The last line has no line break, so the client adds one and must
    // announce 48. One octet more or less would make the server take the wrong bytes as the next
    // command.
    const std::string text = "Subject: s\r\nMessage-ID: <1@x>\r\n\r\n.\r\n..two\r\nend";
    const std::string wire = text + "\r\n";
    server.Expect("BDAT " + std::to_string(wire.size()) + " LAST\r\n" + wire);
    server.Send("250 2.0.0 queued\r\n").Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    smtp.SetMailAgent("");
    smtp.SetMailFrom("me@x.test");
    smtp.MailToList().Add("a@x.test");
    smtp.Open();
    TMemoryStream message(text);
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendStream(message); }), 0);
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

// A server without 8BITMIME gets a composed message's 8-bit text re-encoded
// as quoted-printable; one with it gets the 8-bit text and BODY=8BITMIME.
TEST(Smtp, EightBitMessageIsReencodedForASevenBitServer) {
    for (const bool eightBitMime : {false, true}) {
        SCOPED_TRACE(eightBitMime ? "8BITMIME" : "7-bit server");
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo);
        server.Send(eightBitMime ? "250-host\r\n250 8BITMIME\r\n" : "250 host\r\n");
        server.Expect(std::string("MAIL FROM: <me@x.test>") +
                      (eightBitMime ? " BODY=8BITMIME" : "") + "\r\n");
        server.Send("250 ok\r\n").Expect("RCPT TO: <a@x.test>\r\n").Send("250 ok\r\n");
        // The message is not scripted with Expect, as its full text is not fixed here. It is
        // looked for in Received once the script has ended.
        server.Expect("DATA\r\n").Send("354 go\r\n").Wait(300).Send("250 queued\r\n").Drain();
        TqmMailMessage message;
        message.SetCharSet("utf-8");
        // The literal is split before the e, which is a hex digit and would otherwise be read as
        // part of the escape before it.
        message.BuildMessage("Gr\xC3\xBC\xC3\x9F"
                             "e",
                             "", std::vector<std::string>{}, {});
        message.SetEncoding(cm8Bit);
        // No MailFrom or MailToList is set on the client: the envelope expected above comes from
        // the message's own sender and recipients.
        message.From().SetFullAddress("me@x.test");
        message.ToList().AddAddress("a@x.test");
        TqmSmtp smtp;
        PointAt(smtp, server);
        smtp.Open();
        EXPECT_EQ(SmtpErrorCode([&] { smtp.Send(&message); }), 0);
        smtp.Close();
        EXPECT_EQ(ServerFailure(server), "");
        const std::string received = server.Received();
        if (eightBitMime) {
            EXPECT_NE(received.find("\r\n\r\nGr\xC3\xBC\xC3\x9F"
                                    "e\r\n"),
                      std::string::npos)
                << received;
        } else {
            EXPECT_NE(received.find("Content-Transfer-Encoding: quoted-printable"),
                      std::string::npos)
                << received;
            EXPECT_NE(received.find("Gr=C3=BC=C3=9Fe"), std::string::npos) << received;
            // Checks everything the client sent, header and commands included: not one octet may
            // have the high bit set.
            EXPECT_TRUE(std::all_of(received.begin(), received.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        }
    }
}

namespace {

// The binary part: bare CR, LF and NUL, a line of 2000 octets and every byte value.
std::string BinaryBytes() {
    std::string bytes = "a\rb\nc";
    // Added on its own because a literal turned into a string ends at its first NUL.
    bytes += '\0';
    // Ends with a line that holds a single dot, which would end the message if these bytes went
    // out under DATA without stuffing.
    bytes += "d\n\r" + std::string(2000, 'x') + "\r\n.\r\n";
    // The counter is an int: a char could not reach 256 and the loop would not end. The whole part
    // comes to 2270 octets.
    for (int c = 0; c < 256; ++c)
        bytes += char(c);
    return bytes;
}

// A multipart message's text up to its binary part, with AEncoding.
std::string BinaryMessageHead(const std::string& AEncoding) {
    // Only the binary part's encoding varies. With "binary" this is the input of the tests, with
    // "base64" the header expected on the wire after the client has re-encoded the part.
    return "Message-ID: <1@x>\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
           "--b\r\nContent-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: " +
           AEncoding + "\r\n\r\n";
}

// The first line break belongs to the boundary and not to the part, so it must not be counted
// among the decoded bytes.
const std::string kBinaryMessageTail = "\r\n--b--\r\n";

std::string BinaryMessage() {
    return BinaryMessageHead("binary") + BinaryBytes() + kBinaryMessageTail;
}

void PrepareBinarySend(TqmSmtp& ASmtp, TqmScriptedServer& AServer) {
    PointAt(ASmtp, AServer);
    // With no agent and a Message-ID in the text, the fix-up adds nothing and the announced sizes
    // can be worked out from the text alone.
    ASmtp.SetMailAgent("");
    ASmtp.SetMailFrom("me@x.test");
    ASmtp.MailToList().Add("a@x.test");
}

} // namespace

// BINARYMIME: the bytes as they are, cut into chunks of ChunkSize, each
// confirmed before the next, the last one marked LAST.
TEST(SmtpBinaryMime, BinaryPartsGoByteExactInSeveralChunks) {
    const std::string text = BinaryMessage();
    const size_t chunk = 1000;
    TqmScriptedServer server;
    server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250-CHUNKING\r\n250 BINARYMIME\r\n");
    server.Expect("MAIL FROM: <me@x.test> BODY=BINARYMIME\r\n").Send("250 ok\r\n");
    server.Expect("RCPT TO: <a@x.test>\r\n").Send("250 ok\r\n");
    // The message has 2462 octets: 183 before the part, 2270 in it and 9 after. That gives chunks
    // of 1000, 1000 and 462. The cuts ignore lines and may part a CR from its LF.
    for (size_t start = 0; start < text.size(); start += chunk) {
        const std::string piece = text.substr(start, chunk);
        // The comparison includes equality, so a message that fills its last chunk exactly has
        // LAST on that chunk and no empty one after it.
        const bool last = start + chunk >= text.size();
        server.Expect("BDAT " + std::to_string(piece.size()) + (last ? " LAST" : "") + "\r\n" +
                      piece);
        server.Send(last ? "250 2.0.0 queued\r\n" : "250 2.0.0 chunk ok\r\n");
    }
    server.Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PrepareBinarySend(smtp, server);
    smtp.SetChunkSize(int64_t(chunk));
    // Starts below any real value, so a first report of 0 passes and a progress event that never
    // comes is noticed at the end.
    int64_t lastDone = -1;
    int64_t lastTotal = -1;
    smtp.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
        EXPECT_GE(ADone, lastDone);
        lastDone = ADone;
        lastTotal = ATotal;
    };
    smtp.Open();
    TMemoryStream message(text);
    EXPECT_EQ(SmtpErrorCode([&] { smtp.SendStream(message); }), 0);
    // Progress counts the octets of the message; the BDAT command lines are not part of it.
    EXPECT_EQ(lastTotal, int64_t(text.size()));
    EXPECT_EQ(lastDone, lastTotal);
    EXPECT_EQ(smtp.LastEnhancedCode(), "2.0.0");
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

// Without both CHUNKING and BINARYMIME the binary part goes as base64 (over
// BDAT where CHUNKING is offered, else DATA) and decodes to the same bytes;
// lines that declare a binary part are refused before MAIL FROM.
TEST(SmtpBinaryMime, ServerWithoutBinaryMimeGetsBase64) {
    const std::string bytes = BinaryBytes();
    // Rounds up to whole groups of three: 2270 octets give 757 groups and 3028 characters.
    const size_t base64 = (bytes.size() + 2) / 3 * 4;
    // Adds the line breaks between lines of 76 characters: 3028 characters fill 40 lines, so 39
    // breaks make 3106 octets. The break after the last line belongs to the tail.
    const size_t encodedSize = base64 + 2 * ((base64 + 75) / 76 - 1);
    const std::string head = BinaryMessageHead("base64");
    for (const bool chunking : {true, false}) {
        SCOPED_TRACE(chunking ? "CHUNKING" : "DATA");
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo);
        // Each round offers only one of the two extensions, since BINARYMIME is of use only
        // together with CHUNKING.
        server.Send(chunking ? "250-host\r\n250 CHUNKING\r\n" : "250-host\r\n250 BINARYMIME\r\n");
        server.Expect("MAIL FROM: <me@x.test>\r\n").Send("250 ok\r\n");
        server.Expect("RCPT TO: <a@x.test>\r\n").Send("250 ok\r\n");
        // Under DATA the dot line ends the message; under BDAT the announced size does, and a dot
        // would be content.
        const std::string tail = kBinaryMessageTail + (chunking ? "" : ".\r\n");
        if (chunking)
            server.Expect("BDAT " + std::to_string(head.size() + encodedSize + tail.size()) +
                          " LAST\r\n");
        else
            server.Expect("DATA\r\n").Send("354 go\r\n");
        // The encoded part is read by its length and not compared here; it is decoded and checked
        // below.
        server.Expect(head).Read(encodedSize).Expect(tail).Send("250 queued\r\n");
        server.Expect(kQuit).Send(kBye).Drain();
        TqmSmtp smtp;
        PrepareBinarySend(smtp, server);
        smtp.Open();
        TMemoryStream message(BinaryMessage());
        EXPECT_EQ(SmtpErrorCode([&] { smtp.SendStream(message); }), 0);
        smtp.Close();
        // Has to hold before the text is cut: if the head were missing, find would give npos and
        // the offset below would be meaningless.
        ASSERT_EQ(ServerFailure(server), "");
        const std::string got = server.Received();
        const size_t start = got.find(head) + head.size();
        EXPECT_EQ(TqmEncoder::QuickDecodeString(got.substr(start, encodedSize), cmBase64), bytes);
    }
    TqmScriptedServer server;
    server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250 CHUNKING\r\n");
    server.Expect(kQuit).Send(kBye).Drain();
    TqmSmtp smtp;
    PrepareBinarySend(smtp, server);
    // A message given as lines is not converted as the stream above was. It is refused, and the
    // script shows that only QUIT follows the hello.
    smtp.SetMailData(Lines({"Content-Transfer-Encoding: binary", "", "x"}));
    smtp.Open();
    EXPECT_EQ(SmtpErrorCode([&] { smtp.Send(nullptr); }), cSmtpBinaryUnsupported);
    smtp.Close();
    EXPECT_EQ(ServerFailure(server), "");
}

// A Stop while a chunk goes fails the send with no QUIT; one after the last
// chunk, before the server's reply, says the server may have the message.
TEST(SmtpBinaryMime, StopDuringTheChunksAndBeforeTheLastReply) {
    for (const bool duringChunk : {true, false}) {
        SCOPED_TRACE(duringChunk ? "during a chunk" : "before the last reply");
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250-CHUNKING\r\n250 BINARYMIME\r\n");
        server.Expect("MAIL FROM: <me@x.test> BODY=BINARYMIME\r\n").Send("250 ok\r\n");
        server.Expect("RCPT TO: <a@x.test>\r\n").Send("250 ok\r\n");
        std::string text = BinaryMessage();
        if (duringChunk) {
            // Far more than the socket buffers hold: the writes must wait.
            text += std::string(size_t(32) << 20, '\0');
            server.Read(1000).Stall(300).Drain();
        } else {
            // Reads without answering the chunk, so the client has written everything and is
            // waiting for the reply when the posted Close runs.
            server.Read(text.size()).Wait(500).Drain();
        }
        TqmSmtp smtp;
        PrepareBinarySend(smtp, server);
        // Makes the whole message one chunk, so there is no earlier chunk reply to wait for and
        // the Close falls either in the writing or in the wait for the final reply.
        smtp.SetChunkSize(int64_t(text.size()));
        smtp.Open();
        bool posted = false;
        smtp.OnProgress = [&](TPersistent*, int64_t, int64_t) {
            // std::exchange hands back the old value while it sets the new one, so only the first
            // progress event posts the Close.
            if (!std::exchange(posted, true))
                TqmMessageQueue::Current().Post([&] { smtp.Close(); });
        };
        TMemoryStream message(text);
        const int code = SmtpErrorCode([&] { smtp.SendStream(message); });
        // The two codes tell the caller different things. After the first the message cannot have
        // been accepted, as the server never got all of it. After the second it may have been, and
        // sending it again could deliver it twice.
        if (duringChunk)
            EXPECT_EQ(code, WSAENOTSOCK);
        else
            EXPECT_EQ(code, cStoppedUnconfirmed);
        EXPECT_FALSE(smtp.Active());
        EXPECT_FALSE(smtp.InProgress());
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Received().find(kQuit), std::string::npos);
    }
}
