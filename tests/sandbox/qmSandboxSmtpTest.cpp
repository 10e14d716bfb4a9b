/*
 * Tests the SMTP side of the sandbox, from parsing a path to storing a message and logging the
 * session. Apart from the parser test, each one starts a sandbox, connects a line client and
 * compares reply codes, then looks at the stored messages or the log. Sessions keep state, so the
 * order of commands matters: EHLO, then AUTH where an account is set, then MAIL, RCPT and DATA.
 * Table-driven tests either run their rows through one session on purpose or open a new one for
 * each row.
 */
#include "postgauge/sandbox/qmSandboxSmtp.h"
#include "postgauge/sandbox/qmSandboxServer.h"
#include "postgauge/text/qmEncoder.h"

#include "qmSandboxTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace qm;

namespace {

std::string Base64(const std::string& AText) {
    return TqmEncoder::QuickEncodeString(AText, cmBase64);
}

// Gives the code of the first line; in a multi-line reply the other lines are not looked at.
std::string Code(const std::string& AReply) {
    return AReply.substr(0, 3);
}

// Builds a complete AUTH PLAIN command with its initial response. AAuthorization is the identity
// to act as, and leaving it empty means the user's own. The zero separators are made as
// one-character strings because a zero in a literal would end it.
std::string PlainLogin(const std::string& AUser, const std::string& APassword,
                       const std::string& AAuthorization = "") {
    return "AUTH PLAIN " +
           Base64(AAuthorization + std::string(1, '\0') + AUser + std::string(1, '\0') + APassword);
}

} // namespace

class SandboxSmtp : public TqmSandboxFixture {
protected:
    // Connects, reads the greeting and says EHLO.
    std::unique_ptr<TqmLineClient> Greeted() {
        auto client = std::make_unique<TqmLineClient>(Sandbox.SmtpPort());
        EXPECT_EQ(Code(client->Line()), "220");
        EXPECT_EQ(Code(client->SmtpCommand("EHLO client.test")), "250");
        return client;
    }
};

TEST(SmtpPath, ParsesThePathAndItsParameters) {
    struct TCase {
        const char* Arguments;
        // Where this is false the parser returns no value, and Address and Parameters are not
        // compared.
        bool Valid;
        const char* Address;
        size_t Parameters;
    };
    const TCase cases[] = {
        {"FROM:<a@example.org>", true, "a@example.org", 0},
        {"from:<a@example.org> SIZE=10 BODY=8BITMIME", true, "a@example.org", 2},
        {"FROM: <a@example.org>", true, "a@example.org", 0}, // the space some clients send
        {"FROM:<>", true, "", 0},
        {"FROM:a@example.org", false, "", 0},
        {"FROM:<a@example.org", false, "", 0},
        {"FROM:<a b@example.org>", false, "", 0},
        {"FROM:<a@example.org>SIZE=1", false, "", 0},
        {"TO:<a@example.org>", false, "", 0},
    };
    for (const TCase& c : cases) {
        // The caller passes the keyword it expects, without regard to case, so a TO path is
        // refused here although it is well formed.
        auto path = ParseSmtpPath(c.Arguments, "FROM");
        // The address must be in brackets, without spaces, and parameters must be set off by a
        // space. An empty address passes the parser; that RCPT does not take one is checked by the
        // command test below.
        ASSERT_EQ(path.has_value(), c.Valid) << c.Arguments;
        if (path) {
            EXPECT_EQ(path->Address, c.Address) << c.Arguments;
            EXPECT_EQ(path->Parameters.size(), c.Parameters) << c.Arguments;
        }
    }
}

TEST_F(SandboxSmtp, EhloOffersAuthStartTlsAndSizeLast) {
    StartSandbox(true);
    TqmLineClient client(Sandbox.SmtpPort());
    client.Line();
    std::string reply = client.SmtpCommand("EHLO client.test");
    // A hyphen after the code marks a line that others follow. The client joins the lines of a
    // reply with "\n".
    EXPECT_NE(reply.find("250-AUTH LOGIN PLAIN CRAM-MD5\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("250-STARTTLS\n"), std::string::npos) << reply;
    // The space after the code marks the last line, and the leading "\n" ties the match to the
    // start of a line. The value is 64 * 1024 * 1024, the size limit when none is set.
    EXPECT_NE(reply.find("\n250 SIZE 67108864"), std::string::npos) << reply;
    EXPECT_EQ(Code(client.SmtpCommand("HELO client.test")), "250");
    EXPECT_EQ(Code(client.SmtpCommand("QUIT")), "221");
    EXPECT_EQ(client.Line(), "<closed>");
}

TEST_F(SandboxSmtp, CommandsOutOfOrderOrMalformedAreRefused) {
    StartSandbox();
    struct TStep {
        std::string Command;
        const char* Code;
    };
    // One session runs through all the rows, so a row's code depends on those before it: MAIL
    // gives 530 until the login has succeeded, and 503 once a transaction is open. 67108865 is one
    // byte over the limit. A size too large for 64 bits must count as too big rather than wrap
    // round to a small number, while leading zeros must not make 100 look large.
    const TStep steps[] = {
        {"MAIL FROM:<a@example.org>", "503"}, // before EHLO
        {"AUTH PLAIN", "503"},                // before EHLO
        {"EHLO", "501"},
        {"EHLO client.test", "250"},
        {"MAIL FROM:<a@example.org>", "530"}, // before AUTH
        {"RCPT TO:<b@example.org>", "503"},
        {"DATA", "503"},
        {"AUTH DIGEST-MD5", "504"},
        {"AUTH", "501"},
        {"FETCH", "500"},
        {"STARTTLS", "502"}, // not offered without TLS
        {PlainLogin(TestUser, TestPassword), "235"},
        {PlainLogin(TestUser, TestPassword), "503"},
        {"MAIL FROM:a@example.org", "501"},
        {"MAIL FROM:<a@example.org> SIZE=67108865", "552"},
        {"MAIL FROM:<a@example.org> SIZE=999999999999999999999", "552"}, // beyond 64 bits
        {"MAIL FROM:<a@example.org> SIZE=12k", "501"},
        {"MAIL FROM:<a@example.org> SIZE=", "501"},
        {"MAIL FROM:<a@example.org> X-UNKNOWN=1", "555"},
        {"MAIL FROM:<a@example.org> SIZE=0000000000000000000000100", "250"},
        {"MAIL FROM:<a@example.org>", "503"},
        {"DATA", "503"}, // no recipient yet
        {"RCPT TO:<>", "501"},
        {"RCPT TO:<b@example.org>", "250"},
        {"DATA extra", "501"},
        {"RSET", "250"},
        {"RCPT TO:<b@example.org>", "503"}, // RSET ended the transaction
        {"NOOP", "250"},
    };
    auto client = std::make_unique<TqmLineClient>(Sandbox.SmtpPort());
    client->Line();
    for (const TStep& step : steps)
        EXPECT_EQ(Code(client->SmtpCommand(step.Command)), step.Code) << step.Command;
    // The overlong line gets one 500 and is dropped as a whole; were its rest read as commands,
    // the NOOP below would pick up a wrong reply.
    EXPECT_EQ(Code(client->SmtpCommand(std::string(5000, 'N'))), "500");
    EXPECT_EQ(Code(client->SmtpCommand("NOOP")), "250"); // the session survives it
}

TEST_F(SandboxSmtp, AuthOutcomes) {
    StartSandbox();
    struct TCase {
        // The number of lines fixes how many 334 replies are expected: one fewer than there are
        // lines.
        std::vector<std::string> Lines; // AUTH command, then answers to 334
        const char* Code;
        const char* What;
    };
    // 535 stands for a well-formed exchange whose credentials are refused, 501 for one that was
    // cancelled or could not be read. The CRAM-MD5 rows show the difference: a name with a wrong
    // digest gives 535, a text without the space between the two gives 501.
    const TCase cases[] = {
        {{PlainLogin(TestUser, TestPassword)}, "235", "PLAIN, initial response"},
        {{"AUTH PLAIN",
          Base64(std::string("\0", 1) + TestUser + std::string("\0", 1) + TestPassword)},
         "235",
         "PLAIN after an empty challenge"},
        {{"AUTH LOGIN", Base64(TestUser), Base64(TestPassword)}, "235", "LOGIN"},
        {{"AUTH LOGIN " + Base64(TestUser), Base64(TestPassword)}, "235", "LOGIN, initial"},
        {{PlainLogin(TestUser, "quintal")}, "535", "wrong password"},
        {{PlainLogin("norvanetester", TestPassword)}, "535", "user name is case-sensitive"},
        {{PlainLogin(TestUser, TestPassword, "postmaster")}, "535", "other identity"},
        {{"AUTH LOGIN", Base64(TestUser), "*"}, "501", "cancelled"},
        {{"AUTH PLAIN !!!notbase64"}, "501", "not base64"},
        {{"AUTH CRAM-MD5", Base64(std::string(TestUser) + " 0123")}, "535", "wrong digest"},
        {{"AUTH CRAM-MD5", Base64("no-digest")}, "501", "malformed CRAM-MD5"},
    };
    for (const TCase& c : cases) {
        // Each case gets its own session, because after a successful login any further AUTH is
        // answered with 503.
        auto client = Greeted();
        std::string reply;
        for (size_t i = 0; i < c.Lines.size(); ++i) {
            reply = client->SmtpCommand(c.Lines[i]);
            // Replies before the last must ask for more. Without this check, a session that failed
            // early would go on to take the remaining answers as commands.
            if (i + 1 < c.Lines.size()) {
                ASSERT_EQ(Code(reply), "334") << c.What;
            }
        }
        EXPECT_EQ(Code(reply), c.Code) << c.What << ": " << reply;
    }
}

TEST_F(SandboxSmtp, CramMD5ChallengesDifferPerExchange) {
    StartSandbox();
    auto client = Greeted();
    std::string first = client->SmtpCommand("AUTH CRAM-MD5");
    // Cancels the open exchange; otherwise the next AUTH line would be read as the answer to the
    // challenge.
    client->SmtpCommand("*");
    std::string second = client->SmtpCommand("AUTH CRAM-MD5");
    ASSERT_EQ(Code(first), "334");
    // Skips "334 " to reach the encoded challenge.
    std::string challenge = TqmEncoder::QuickDecodeString(first.substr(4), cmBase64);
    EXPECT_EQ(challenge.front(), '<');
    EXPECT_NE(challenge.find("@localhost>"), std::string::npos) << challenge;
    // A CRAM-MD5 answer is computed from the challenge, so one that repeated would make an old
    // answer valid again.
    EXPECT_NE(first, second);
}

TEST_F(SandboxSmtp, WithoutAnAccountMailNeedsNoAuth) {
    StartSandbox(false, 0, false);
    TqmLineClient client(Sandbox.SmtpPort());
    client.Line();
    std::string ehlo = client.SmtpCommand("EHLO client.test");
    // The word is searched for in the whole reply, so no line may offer a login.
    EXPECT_EQ(ehlo.find("AUTH"), std::string::npos) << ehlo;
    // Correct credentials do not help either: without an account the command is treated as not
    // available.
    EXPECT_EQ(Code(client.SmtpCommand(PlainLogin(TestUser, TestPassword))), "502");
    EXPECT_EQ(Code(client.SmtpCommand("MAIL FROM:<a@example.org>")), "250");
}

TEST_F(SandboxSmtp, DataIsUnstuffedAndStoredAsSent) {
    StartSandbox();
    auto client = Greeted();
    ASSERT_EQ(Code(client->SmtpCommand(PlainLogin(TestUser, TestPassword))), "235");
    ASSERT_EQ(Code(client->SmtpCommand("MAIL FROM:<a@example.org>")), "250");
    ASSERT_EQ(Code(client->SmtpCommand("RCPT TO:<b@example.org>")), "250");
    ASSERT_EQ(Code(client->SmtpCommand("RCPT TO:<c@example.org>")), "250");
    ASSERT_EQ(Code(client->SmtpCommand("DATA")), "354");
    // Sent in pieces that split lines and the terminator.
    client->Send("Subject: dots\r\n\r\n..\r\n...two\r\n.x");
    // The bare LF counts as a line end and is stored as CRLF. The closing dot arrives apart from
    // its own line end, so the server must keep its parsing state from one read to the next.
    client->Send("\r\nplain\nbare LF line\r\n\r\n.");
    client->Send("\r\n");
    // Send reads nothing, so the one reply to the whole message is fetched here.
    std::string reply = client->SmtpReply();
    EXPECT_EQ(Code(reply), "250") << reply;
    ASSERT_EQ(Sandbox.MessageCount(), 1);
    // Exactly one leading dot is taken from a line: ".." becomes ".", "...two" becomes "..two" and
    // ".x" becomes "x". The blank line before the terminator is kept.
    EXPECT_EQ(Sandbox.MessageData(0),
              "Subject: dots\r\n\r\n.\r\n..two\r\nx\r\nplain\r\nbare LF line\r\n\r\n");
    // A second transaction in the same session.
    ASSERT_EQ(Code(client->SmtpCommand("MAIL FROM:<>")), "250");
    ASSERT_EQ(Code(client->SmtpCommand("RCPT TO:<b@example.org>")), "250");
    ASSERT_EQ(Code(client->SmtpCommand("DATA")), "354");
    // SmtpCommand adds the line end, which completes the terminator after the final dot.
    EXPECT_EQ(Code(client->SmtpCommand("Subject: second\r\n\r\n.")), "250");
    ASSERT_EQ(Sandbox.MessageCount(), 2);
    EXPECT_EQ(Sandbox.MessageData(1), "Subject: second\r\n\r\n");
}

TEST_F(SandboxSmtp, OversizedMessageIsRefusedAndTheSessionGoesOn) {
    // Set before the sandbox starts, like the other server settings.
    Sandbox.SetMaxMessageSize(100);
    StartSandbox(false, 0, false);
    auto client = Greeted();
    ASSERT_EQ(Code(client->SmtpCommand("MAIL FROM:<a@example.org>")), "250");
    ASSERT_EQ(Code(client->SmtpCommand("RCPT TO:<b@example.org>")), "250");
    ASSERT_EQ(Code(client->SmtpCommand("DATA")), "354");
    std::string line(60, 'x');
    // Two lines of 62 bytes each already make 124, over the limit of 100. The server still has to
    // read on to the terminator before it answers 552, or the remaining text would be taken for
    // commands.
    EXPECT_EQ(
        Code(client->SmtpCommand(line + "\r\n" + line + "\r\n" + std::string(500, 'y') + "\r\n.")),
        "552");
    EXPECT_EQ(Sandbox.MessageCount(), 0);
    ASSERT_EQ(Code(client->SmtpCommand("MAIL FROM:<a@example.org>")), "250");
    ASSERT_EQ(Code(client->SmtpCommand("RCPT TO:<b@example.org>")), "250");
    ASSERT_EQ(Code(client->SmtpCommand("DATA")), "354");
    // 62 bytes fit, and this succeeds only if the count of the refused message was not carried
    // over.
    EXPECT_EQ(Code(client->SmtpCommand(line + "\r\n.")), "250");
    EXPECT_EQ(Sandbox.MessageCount(), 1);
}

TEST_F(SandboxSmtp, LogsOneLinePerSessionWithoutPasswords) {
    StartSandbox();
    {
        auto client = Greeted();
        // Two failed attempts by different mechanisms share one session, and must end up in a
        // single log line.
        client->SmtpCommand(PlainLogin(TestUser, "typo-secret-1"));
        client->SmtpCommand("AUTH LOGIN");
        client->SmtpCommand(Base64(TestUser));
        client->SmtpCommand(Base64("typo-secret-2"));
        client->SmtpCommand("QUIT");
    }
    {
        // This client is destroyed without QUIT, which gives the other value of end= that is
        // checked below.
        auto client = Greeted();
        client->SmtpCommand(PlainLogin(TestUser, TestPassword));
    }
    // Sessions finish on their own time after the client has gone, so the log is polled until both
    // lines are there.
    ASSERT_TRUE(WaitForLog(2));
    auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    // The two sessions may log in either order. Moving the failed one to the front makes the
    // indexes below certain.
    std::stable_partition(log.begin(), log.end(), [](const std::string& ALine) {
        return ALine.find("auth=failed") != std::string::npos;
    });
    EXPECT_NE(log[0].find("smtp 127.0.0.1:"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("user=NorvaneTester auth=failed tls=no messages=0"), std::string::npos)
        << log[0];
    EXPECT_NE(log[0].find("end=quit"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("auth=ok"), std::string::npos) << log[1];
    EXPECT_NE(log[1].find("end=closed by peer"), std::string::npos) << log[1];
    // Fragments are searched for rather than whole passwords, so a partial leak is found as well;
    // the common beginning of the two mistyped ones finds either.
    for (const std::string& line : log)
        for (const char* secret : {"typo-secret", "quintal", "dHlwby", "AE5vcnZh"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}
