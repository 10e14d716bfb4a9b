// The POP3 client against scripted loopback servers: status codes, the
// login chosen by the settings and the server's replies (with secrets masked
// in OnSendCommand), STAT, LIST and UIDL parsing, CAPA, response codes in
// -ERR replies, RETR blocks and Close from the message queue in the middle of
// a retrieval.

#include "postgauge/mail/qmPop3.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmSasl.h"
#include "postgauge/text/qmEncoder.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <utility>
#include <vector>

using namespace qm;

namespace {

// Runs the POP3 client through fixed dialogs with a local scripted server and checks the results,
// the errors and the exact bytes sent. A dialog is a list of TStep values: Pop3Session loads them
// into the server, starts it and points a client at it, and Sent joins the same steps into the
// text that Received should return. Pop3Session does not open the client, so a test can change its
// settings first. Received closes the client and waits for the server, so it comes after the other
// calls of a session. Tests that need pauses between replies, or a client of another class, set up
// the server themselves.
class TCodePop3 : public TqmPop3 {
public:
    using TqmPop3::ParseResponseCode;
};

// One command the client must send and the server's answer to it.
struct TStep {
    // The full command with its CRLF, since Sent joins these strings without adding anything.
    std::string Expect;
    // Sent as it stands, so it needs its own line ends. It can hold a whole multi-line reply with
    // the final dot line.
    std::string Reply;
};

// A POP3 client on a scripted server that greets, follows ASteps and then
// reads whatever else the client sends until it closes.
class Pop3Session {
public:
    // The whole script is in place before the server starts, and the client gets its address and
    // port only after that. The lambda keeps the address of this object, so a session must not be
    // copied or moved.
    explicit Pop3Session(const std::string& AGreeting, const std::vector<TStep>& ASteps = {}) {
        FServer.Send(AGreeting);
        for (const TStep& step : ASteps)
            FServer.Expect(step.Expect).Send(step.Reply);
        FServer.Drain();
        FServer.Start();
        Client.SetServer(FServer.Address());
        Client.SetPort(FServer.Port());
        Client.SetTimeOut(5000);
        // These match kUser and kPass. A test with other credentials sets them before Open.
        Client.SetUserName("tim");
        Client.SetPassword("pw");
        Client.OnSendCommand = [this](TComponent*, const std::string& AText) {
            Shown.push_back(AText);
        };
    }

    // The server drains until the client has gone.
    ~Pop3Session() { Client.Close(); }

    // Everything the server read, after the client has gone.
    std::string Received() {
        // The server reads until the client has gone, so without this Close the wait below would
        // not end in success. For an open session it also sends the QUIT that many scripts expect.
        Client.Close();
        EXPECT_TRUE(FServer.WaitDone());
        EXPECT_EQ(FServer.Failure(), "");
        return FServer.Received();
    }

    // Before Client: its destructor may still report a QUIT.
    std::vector<std::string> Shown;
    TqmPop3 Client;

private:
    // Declared last and so destroyed first, which is why the destructor closes the client while
    // the server still exists.
    TqmScriptedServer FServer;
};

// Compared with Received this covers the entire dialog: a command too many, too few or out of
// order makes the two differ.
std::string Sent(const std::vector<TStep>& ASteps) {
    std::string text;
    for (const TStep& step : ASteps)
        text += step.Expect;
    return text;
}

const TStep kUser{"USER tim\r\n", "+OK\r\n"};
const TStep kPass{"PASS pw\r\n", "+OK logged in\r\n"};
const TStep kQuit{"QUIT\r\n", "+OK bye\r\n"};

} // namespace

TEST(Pop3, NewClientDefaults) {
    TqmPop3 pop3;
    EXPECT_EQ(pop3.Port(), 110);
    // -1 stands for a size that is not known yet, as 0 is the size of an empty mailbox.
    EXPECT_EQ(pop3.MailboxSize(), -1);
    EXPECT_EQ(pop3.MessageIndex(), -1);
    EXPECT_EQ(pop3.TimeStamp(), "");
    EXPECT_FALSE(pop3.UseSasl());
}

TEST(Pop3, StatusIndicatorsMapToCodes) {
    // The indicators are matched in upper case only, and a block ends only at a line that is
    // exactly one dot: ".." and ". " give 0, the value for a line that is no status.
    const std::pair<std::string, int> cases[] = {
        {"+OK ready", cPop3Ok},
        {"+OK", cPop3Ok},
        {"-ERR no", cPop3Error},
        {"+ ", cPop3Continue},
        {"+ PDE+", cPop3Continue},
        {"+", cPop3Continue},
        {"+  ", cPop3Continue},
        {".", cPop3BlockEnd},
        {"..", 0},
        {". ", 0},
        {"+ok", 0},
        {"-err", 0},
        {"250 OK", 0},
        {"", 0},
    };
    TCodePop3 pop3;
    for (const auto& [line, code] : cases)
        EXPECT_EQ(pop3.ParseResponseCode(line), code) << '"' << line << '"';
    // A handler's code wins.
    pop3.OnGetResponseCode = [](TComponent*, const std::string&, int& ACode) { ACode = 7; };
    // Without the handler this line gives cPop3Ok.
    EXPECT_EQ(pop3.ParseResponseCode("+OK"), 7);
}

// RFC 1939's APOP example and RFC 2195's CRAM-MD5 example.
TEST(Pop3, OpenLogsInAsTheSettingsAndTheRepliesChoose) {
    // The greeting's part from '<' to '>' with both brackets. APOP hashes it together with the
    // password, so the digest below holds only for this stamp and the password "tanstaaf".
    const std::string stamp = "<1896.697170952@dbc.mtview.ca.us>";
    const std::string greeting = "+OK POP3 server ready " + stamp + "\r\n";
    const TStep apop{"APOP tim c4c9334bac560ecc979e58001b3e22fb\r\n", "+OK maildrop\r\n"};
    const TStep authErr{"AUTH\r\n", "-ERR not supported\r\n"};
    // The expected token line is made by the library from the same user and token text, so the
    // test checks when it is sent and not how it is encoded.
    TqmCustomMail tokenSource;
    tokenSource.SetUserName("tim");
    tokenSource.SetAuthorization("tok");
    const std::string token = tokenSource.GetOAuthToken() + "\r\n";
    const TStep authPlainLogin{"AUTH\r\n", "+OK\r\nPLAIN\r\nLOGIN\r\n.\r\n"};
    // The mechanisms come from CAPA's SASL line, else from the AUTH listing.
    const TStep capaErr{"CAPA\r\n", "-ERR unknown command\r\n"};
    // CAPA succeeds but has no SASL line, so the client still has to ask with AUTH. An empty SASL
    // line, in a case below, counts as an answer and saves that question.
    const TStep capaNoSasl{"CAPA\r\n", "+OK\r\nTOP\r\nUIDL\r\n.\r\n"};
    const TStep cramChallenge{"AUTH CRAM-MD5\r\n",
                              "+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n"};
    // The user name and the keyed digest of the challenge, in base64. It depends on the password
    // "tanstaaftanstaaf", which the cases with this step have to set.
    const TStep cramResponse{"dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n", "+OK\r\n"};
    struct Case {
        const char* Name;
        std::string Greeting;
        bool UseSasl;
        bool SaslOnly;
        std::string Password;
        // A text here makes the client log in with XOAUTH2 at once, even with UseSasl off and a
        // password set.
        std::string Authorization;
        // The dialog without QUIT, which the loop adds for cases that succeed.
        std::vector<TStep> Steps;
        int ErrorCode; // 0: the open succeeds
        // What OnSendCommand has to report, with "****" in place of a secret. The user name stays
        // readable.
        std::vector<std::string> Shown;
        // Expected whether or not the login uses it, and after a failed open too.
        std::string TimeStamp;
    };
    const Case cases[] = {
        {"USER/PASS although the greeting has a time stamp",
         greeting,
         false,
         false,
         "pw",
         "",
         {kUser, kPass},
         0,
         {"USER tim\r\n", "PASS ****\r\n"},
         stamp},
        {"'>' before '<' is no time stamp",
         "+OK a > b <c\r\n",
         false,
         false,
         "pw",
         "",
         {kUser, kPass},
         0,
         {"USER tim\r\n", "PASS ****\r\n"},
         ""},
        {"wrong password",
         "+OK\r\n",
         false,
         false,
         "pw",
         "",
         {kUser, {"PASS pw\r\n", "-ERR [AUTH] Authentication failed.\r\n"}},
         cPop3Error,
         {"USER tim\r\n", "PASS ****\r\n"},
         ""},
        {"AUTH refused: APOP",
         greeting,
         true,
         false,
         "tanstaaf",
         "",
         {capaErr, authErr, apop},
         0,
         {"CAPA\r\n", "AUTH\r\n", "APOP tim ****\r\n"},
         stamp},
        {"AUTH refused, SASL only",
         greeting,
         true,
         true,
         "tanstaaf",
         "",
         {capaErr, authErr},
         cSaslLogonFailed,
         {"CAPA\r\n", "AUTH\r\n"},
         stamp},
        {"only PLAIN and LOGIN: APOP",
         greeting,
         true,
         false,
         "tanstaaf",
         "",
         {capaNoSasl, authPlainLogin, apop},
         0,
         {"CAPA\r\n", "AUTH\r\n", "APOP tim ****\r\n"},
         stamp},
        {"only PLAIN and LOGIN, SASL only",
         greeting,
         true,
         true,
         "tanstaaf",
         "",
         {capaErr, authPlainLogin},
         cSaslLogonFailed,
         {"CAPA\r\n", "AUTH\r\n"},
         stamp},
        {"CRAM-MD5 offered in lower case",
         "+OK\r\n",
         true,
         true,
         "tanstaaftanstaaf",
         "",
         {capaErr, {"AUTH\r\n", "+OK\r\nPLAIN\r\ncram-md5\r\n.\r\n"}, cramChallenge, cramResponse},
         0,
         {"CAPA\r\n", "AUTH\r\n", "AUTH CRAM-MD5\r\n", "****\r\n"},
         ""},
        {"CAPA's SASL line chooses without AUTH",
         "+OK\r\n",
         true,
         true,
         "tanstaaftanstaaf",
         "",
         {{"CAPA\r\n", "+OK\r\nTOP\r\nSASL PLAIN CRAM-MD5\r\nUIDL\r\n.\r\n"},
          cramChallenge,
          cramResponse},
         0,
         {"CAPA\r\n", "AUTH CRAM-MD5\r\n", "****\r\n"},
         ""},
        {"an empty SASL line offers nothing: APOP",
         greeting,
         true,
         false,
         "tanstaaf",
         "",
         {{"CAPA\r\n", "+OK\r\nSASL\r\n.\r\n"}, apop},
         0,
         {"CAPA\r\n", "APOP tim ****\r\n"},
         stamp},
        // The initial response: base64 of NUL "tim" NUL "pw".
        {"PLAIN chosen: the credentials go with AUTH",
         "+OK\r\n",
         true,
         true,
         "pw",
         "",
         {{"AUTH PLAIN AHRpbQBwdw==\r\n", "+OK\r\n"}},
         0,
         {"AUTH PLAIN ****\r\n"},
         ""},
        {"a token means XOAUTH2 without asking",
         greeting,
         false,
         false,
         "pw",
         "tok",
         {{"AUTH XOAUTH2\r\n", "+ \r\n"}, {token, "+OK\r\n"}},
         0,
         {"AUTH XOAUTH2\r\n", "****\r\n"},
         stamp},
        {"a refused token",
         "+OK\r\n",
         false,
         false,
         "pw",
         "tok",
         {{"AUTH XOAUTH2\r\n", "+ \r\n"}, {token, "-ERR no\r\n"}},
         cPop3Error,
         {"AUTH XOAUTH2\r\n", "****\r\n"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A copy, as the cases are const and a successful one gets QUIT appended.
        std::vector<TStep> steps = c.Steps;
        if (c.ErrorCode == 0)
            steps.push_back(kQuit);
        Pop3Session session(c.Greeting, steps);
        session.Client.SetUseSasl(c.UseSasl);
        session.Client.SetSaslOnly(c.SaslOnly);
        session.Client.SetPassword(c.Password);
        session.Client.SetAuthorization(c.Authorization);
        // The mechanism is chosen by the case's name, so renaming that case would turn this off.
        // The lower-case "plain" must still go out as "AUTH PLAIN".
        if (std::string(c.Name).find("PLAIN chosen") == 0)
            session.Client.SetSaslMechanism("plain");
        try {
            session.Client.Open();
            // Reached only when Open did not throw, so it fails for a case that expects an error.
            // The handler below covers the opposite: any code thrown there differs from 0.
            EXPECT_EQ(c.ErrorCode, 0);
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), c.ErrorCode) << e.what();
            EXPECT_FALSE(session.Client.Active());
        }
        EXPECT_EQ(session.Client.TimeStamp(), c.TimeStamp);
        // A failed open closes without QUIT.
        EXPECT_EQ(session.Received(), Sent(steps));
        std::vector<std::string> shown = c.Shown;
        if (c.ErrorCode == 0)
            shown.push_back(kQuit.Expect);
        // Has to come after Received, because the Close in there is what adds QUIT to the shown
        // commands.
        EXPECT_EQ(session.Shown, shown);
    }
}

TEST(Pop3, ErrGreetingFailsTheOpen) {
    Pop3Session session("-ERR too busy\r\n");
    try {
        session.Client.Open();
        FAIL() << "no exception";
    } catch (const EqmTcpClientError& e) {
        EXPECT_EQ(e.ErrorCode(), cPop3Error);
        // The exception's text is the server's line without its CRLF.
        EXPECT_STREQ(e.what(), "-ERR too busy");
    }
    EXPECT_FALSE(session.Client.Active());
    // The client says nothing at all after such a greeting, not even QUIT.
    EXPECT_EQ(session.Received(), "");
}

// Outside text must not add a command such as DELE.
TEST(Pop3, CredentialWithLineBreakIsRefusedBeforeItIsSent) {
    // The check is made for each command when its turn comes: a break in the user name stops the
    // dialog before USER, one in the password only after USER was answered. A lone LF is enough to
    // be refused.
    const struct {
        const char* User;
        const char* Password;
        std::vector<TStep> Steps;
    } cases[] = {
        {"tim\r\nDELE 1", "pw", {}},
        {"tim", "pw\nDELE 1", {kUser}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.User);
        Pop3Session session("+OK\r\n", c.Steps);
        session.Client.SetUserName(c.User);
        session.Client.SetPassword(c.Password);
        try {
            session.Client.Open();
            ADD_FAILURE() << "no exception";
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), cInvalidCommandText);
        }
        // Nothing of the refused command has reached the server, not even the part before the
        // break.
        EXPECT_EQ(session.Received(), Sent(c.Steps));
    }
}

TEST(Pop3, StatisticsFromStat) {
    // 5000000000 does not fit in 32 bits, so the size has to be held in 64 bits all the way.
    const struct {
        const char* Reply;
        int Count;
        int64_t Size;
    } cases[] = {
        {"+OK 2 320", 2, 320},
        {"+OK 0 0", 0, 0},
        {"+OK 3 5000000000", 3, 5000000000},
        // Text may follow the size.
        {"+OK 2 320 octets", 2, 320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reply);
        const std::vector<TStep> steps{
            kUser, kPass, {"STAT\r\n", std::string(c.Reply) + "\r\n"}, kQuit};
        Pop3Session session("+OK\r\n", steps);
        session.Client.Open();
        // The script has a single STAT for these three calls: the first one asks, the others use
        // the stored numbers. A second STAT would show up in the comparison below.
        EXPECT_EQ(session.Client.MessageCount(), c.Count);
        EXPECT_EQ(session.Client.MessageCount(), c.Count);
        EXPECT_EQ(session.Client.MailboxSize(), c.Size);
        EXPECT_EQ(session.Received(), Sent(steps));
    }
}

// Garbage is not an empty mailbox: a reply without both numbers raises, the
// statistics stay unknown and the session stays usable.
TEST(Pop3, StatReplyWithoutItsNumbersRaises) {
    // Covers text that is no number, one or both numbers left out, negative values and a count too
    // large for a 32-bit int.
    const char* replies[] = {
        "+OK \xff\xfe garbage", "+OK",     "+OK 2", "+OK x 320", "+OK 2 x", "+OK -1 320",
        "+OK 99999999999 1",    "+OK 2 -5"};
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        const std::vector<TStep> steps{kUser,
                                       kPass,
                                       {"STAT\r\n", std::string(reply) + "\r\n"},
                                       {"NOOP\r\n", "+OK\r\n"},
                                       kQuit};
        Pop3Session session("+OK\r\n", steps);
        session.Client.Open();
        try {
            session.Client.MessageCount();
            ADD_FAILURE() << "no exception";
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), cInvalidStatReply);
            // The error quotes the reply after the fixed text, so the user sees what the server
            // said.
            EXPECT_EQ(e.what(), std::string(SInvalidStatReply) + ": " + reply);
        }
        // Still unknown after the failure, and reading it sends no new STAT, as the script has
        // only one.
        EXPECT_EQ(session.Client.MailboxSize(), -1);
        EXPECT_FALSE(session.Client.InProgress());
        // Gets its own +OK, which shows that the bad reply was consumed completely.
        session.Client.Noop();
        EXPECT_EQ(session.Received(), Sent(steps));
    }
}

TEST(Pop3, MessageSizeFromList) {
    // The request is for message 3 while the replies name message 1: the size is the second
    // number, and the first is not compared with the request. Text after the size is ignored.
    const struct {
        const char* Reply;
        int64_t Size; // -1: the reply holds no size
    } cases[] = {
        {"+OK 1 4520", 4520},
        {"+OK 1 4520 ", 4520},
        {"+OK 1 6000000000", 6000000000},
        {"+OK 1 0", 0},
        {"+OK 1 4520 extra", 4520},
        {"+OK 1", -1},
        {"+OK 1 big", -1},
        {"+OK", -1},
        {"+OK 1 -3", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reply);
        const std::vector<TStep> steps{
            kUser, kPass, {"LIST 3\r\n", std::string(c.Reply) + "\r\n"}, kQuit};
        Pop3Session session("+OK\r\n", steps);
        session.Client.Open();
        if (c.Size >= 0) {
            EXPECT_EQ(session.Client.GetMessageSize(3), c.Size);
        } else {
            try {
                session.Client.GetMessageSize(3);
                ADD_FAILURE() << "no exception";
            } catch (const EqmTcpClientError& e) {
                EXPECT_EQ(e.ErrorCode(), cInvalidListReply);
            }
        }
        // The index is that of the last request and stays set even when the reply could not be
        // read.
        EXPECT_EQ(session.Client.MessageIndex(), 3);
        EXPECT_EQ(session.Received(), Sent(steps));
    }
}

TEST(Pop3, UnknownMessageRaisesTheServersError) {
    Pop3Session session("+OK\r\n",
                        {kUser, kPass, {"RETR 9\r\n", "-ERR no such message\r\n"}, kQuit});
    session.Client.Open();
    try {
        session.Client.Retrieve(9, nullptr);
        FAIL() << "no exception";
    } catch (const EqmTcpClientError& e) {
        EXPECT_EQ(e.ErrorCode(), cPop3Error);
        EXPECT_STREQ(e.what(), "-ERR no such message");
    }
    // An -ERR to a command ends that command and not the connection, unlike an -ERR during login,
    // which closes the client.
    EXPECT_TRUE(session.Client.Active());
    EXPECT_FALSE(session.Client.InProgress());
}

namespace {

// The block as it travels: a text line that begins with a dot has a second one in front. The
// closing dot line is not part of it, so its 61 bytes are also the size the tests announce.
const std::string kBlock = "Subject: dots\r\n"
                           "\r\n"
                           "..\r\n"
                           "..more\r\n"
                           ".single\r\n"
                           "+OK not a status\r\n"
                           "end\r\n";
// The body after unstuffing: ".." becomes "." and "..more" becomes ".more". ".single" stays whole,
// since only a doubled dot loses one.
const std::vector<std::string> kBodyText{".", ".more", ".single", "+OK not a status", "end"};
// kBlock unstuffed.
const std::string kMessage =
    "Subject: dots\r\n\r\n.\r\n.more\r\n.single\r\n+OK not a status\r\nend\r\n";

} // namespace

// No progress handler: no LIST. The block arrives with its status line in one
// read; a further read would run into the time-out.
TEST(Pop3, RetrieveBlockArrivingInOneReadIntoTheMessage) {
    // The reply holds the status line, the block and its end, so the client has to look for the
    // end in what it has already read before it waits for more.
    Pop3Session session("+OK\r\n", {kUser,
                                    kPass,
                                    {"RETR 1\r\n", "+OK " + std::to_string(kBlock.size()) +
                                                       " octets\r\n" + kBlock + ".\r\n"},
                                    kQuit});
    session.Client.Open();
    TqmMailMessage message;
    session.Client.Retrieve(1, &message);
    EXPECT_EQ(session.Client.MessageIndex(), 1);
    EXPECT_EQ(message.Subject(), "dots");
    EXPECT_EQ(message.MessageText().Lines(), kBodyText);
    EXPECT_EQ(session.Client.Response()[2], ".");
    EXPECT_EQ(session.Client.Response().Count(), 7);
    EXPECT_FALSE(session.Client.InProgress());
    EXPECT_EQ(session.Received(), "USER tim\r\nPASS pw\r\nRETR 1\r\nQUIT\r\n");
}

TEST(Pop3, RetrieveReportsProgressAgainstTheListedSize) {
    // 61, the stuffed size. The unstuffed message is 59 bytes long, yet the last report below has
    // to be 61 of 61.
    const int64_t size = int64_t(kBlock.size());
    const struct {
        const char* Name;
        std::string ListReply;
        int64_t Total; // 0: no total
    } cases[] = {
        {"listed", "+OK 1 " + std::to_string(size) + "\r\n", size},
        {"listed as empty", "+OK 1 0\r\n", 0},
    };
    for (const auto& c : cases)
        for (const bool intoStream : {false, true}) {
            SCOPED_TRACE(c.Name);
            SCOPED_TRACE(intoStream ? "into a stream" : "into a message");
            // The block comes in pieces, some cut inside lines; the status line
            // comes with whole lines, as a reply is read up to a line end.
            TqmScriptedServer server;
            server.Send("+OK\r\n").Expect("USER tim\r\n").Send("+OK\r\n").Expect("PASS pw\r\n");
            // With a progress handler set, LIST goes out before RETR to learn the total.
            server.Send("+OK\r\n").Expect("LIST 1\r\n").Send(c.ListReply).Expect("RETR 1\r\n");
            // The first piece ends after the header's empty line at offset 17. The second ends at
            // 25, inside "..more", so the doubled dot and the rest of its line come in different
            // reads.
            server.Send("+OK\r\n" + kBlock.substr(0, 17)).Wait(30).Send(kBlock.substr(17, 8));
            // Offsets 25 to 38 finish "..more" and hold ".single"; the rest follows with the
            // closing dot, but without its CRLF. A dot at the end of a read must not be taken for
            // the end of the block yet.
            server.Wait(30).Send(kBlock.substr(25, 13)).Wait(30).Send(kBlock.substr(38) + ".");
            server.Wait(30).Send("\r\n");
            server.Expect(kQuit.Expect).Send(kQuit.Reply).Drain();
            server.Start();
            TqmPop3 client;
            client.SetServer(server.Address());
            client.SetPort(server.Port());
            client.SetUserName("tim");
            client.SetPassword("pw");
            client.SetTimeOut(5000);
            std::vector<std::pair<int64_t, int64_t>> reports;
            client.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
                reports.emplace_back(ADone, ATotal);
            };
            client.Open();
            if (intoStream) {
                TMemoryStream stream;
                client.RetrieveToStream(1, stream);
                EXPECT_EQ(stream.DataString(), kMessage);
            } else {
                TqmMailMessage message;
                client.Retrieve(1, &message);
                EXPECT_EQ(message.MessageText().Lines(), kBodyText);
            }
            // A listed size of 0 gives no range to report against, so the handler is not called at
            // all, although the message itself arrives in full.
            if (c.Total == 0) {
                EXPECT_TRUE(reports.empty());
                continue;
            }
            // At least two reports, so progress is also seen before the end. The loop checks that
            // they never fall and never pass the total.
            ASSERT_GE(reports.size(), 2u);
            for (size_t i = 0; i < reports.size(); ++i) {
                EXPECT_EQ(reports[i].second, c.Total);
                EXPECT_LE(reports[i].first, c.Total);
                if (i > 0) {
                    EXPECT_GE(reports[i].first, reports[i - 1].first);
                }
            }
            EXPECT_EQ(reports.back(), std::make_pair(c.Total, c.Total));
        }
}

// A stream holds a message of any size: only the listed size bounds its
// block, where lines stop at MaxMessageSize.
TEST(Pop3, StreamTakesAMessageBeyondMaxMessageSize) {
    // Whole lines of 23 bytes until 4000 is reached: 174 lines, 4002 bytes, four times the limit
    // set below.
    std::string block;
    while (block.size() < 4000)
        block += "a line of the message\r\n";
    const std::string size = std::to_string(block.size());
    // LIST is expected although no progress handler is set: a retrieval into a stream needs the
    // listed size as its bound. QUIT is left out because this test does not compare the bytes
    // sent.
    Pop3Session session("+OK\r\n", {kUser,
                                    kPass,
                                    {"LIST 1\r\n", "+OK 1 " + size + "\r\n"},
                                    {"RETR 1\r\n", "+OK\r\n" + block + ".\r\n"}});
    session.Client.SetMaxMessageSize(1000);
    session.Client.Open();
    TMemoryStream stream;
    session.Client.RetrieveToStream(1, stream);
    // Compared inside EXPECT_TRUE so that a failure does not print both texts.
    EXPECT_TRUE(stream.DataString() == block);
    // Only one line is left in the response, so the message was not collected there as well.
    EXPECT_EQ(session.Client.Response().Count(), 1);
}

// The Stop button during a retrieval: the block ends with the not-a-socket
// error, no QUIT goes out and the client is inactive.
TEST(Pop3, CloseFromTheQueueDuringRetrieve) {
    // The block never gets its closing dot, so Retrieve has to wait for more after the first line.
    Pop3Session session("+OK\r\n", {kUser, kPass, {"RETR 1\r\n", "+OK\r\nfirst line\r\n"}});
    session.Client.Open();
    // Posted before the call, it runs when Retrieve handles the queue while it waits. Close is
    // thus called from inside Retrieve on the same thread.
    TqmMessageQueue::Current().Post([&] { session.Client.Close(); });
    TqmMailMessage message;
    try {
        session.Client.Retrieve(1, &message);
        FAIL() << "no exception";
    } catch (const EqmSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), WSAENOTSOCK);
    }
    EXPECT_FALSE(session.Client.Active());
    EXPECT_FALSE(session.Client.InProgress());
    // One line had arrived, but a block that was cut off is not handed to the message.
    EXPECT_EQ(message.Subject(), "");
    EXPECT_EQ(session.Received(), "USER tim\r\nPASS pw\r\nRETR 1\r\n");
}

TEST(Pop3, NoopAndAnErrorToQuit) {
    Pop3Session session("+OK\r\n",
                        {kUser, kPass, {"NOOP\r\n", "+OK\r\n"}, {"QUIT\r\n", "-ERR odd\r\n"}});
    session.Client.Open();
    session.Client.Noop();
    // The session is over either way, so an error reply to QUIT is swallowed and the client still
    // becomes inactive.
    EXPECT_NO_THROW(session.Client.Close());
    EXPECT_FALSE(session.Client.Active());
    EXPECT_EQ(session.Received(), "USER tim\r\nPASS pw\r\nNOOP\r\nQUIT\r\n");
}

TEST(Pop3, ErrRepliesCarryTheirResponseCode) {
    const struct {
        const char* Reply;
        // Case is ignored, and a longer code matches only at a slash: SYS/TEMP/DISK counts as
        // SYS/TEMP, while AUTHX is not AUTH. A code that is not known gives prNone.
        TqmPop3ResponseCode Code;
        // The bracket's content as the server wrote it, also for a code that is not known. It is
        // empty when the bracket is not closed or does not come directly after "-ERR".
        const char* Text;
        // True for IN-USE, LOGIN-DELAY and SYS/TEMP, where a later try can succeed with the same
        // password.
        bool Temporary;
    } cases[] = {
        {"-ERR [IN-USE] Mailbox locked by another session", prInUse, "IN-USE", true},
        {"-ERR [LOGIN-DELAY] Wait 5 minutes", prLoginDelay, "LOGIN-DELAY", true},
        {"-ERR [SYS/TEMP] Try again", prSysTemp, "SYS/TEMP", true},
        {"-ERR [SYS/TEMP/DISK] Disk busy", prSysTemp, "SYS/TEMP/DISK", true},
        {"-ERR [SYS/PERM] Mailbox damaged", prSysPerm, "SYS/PERM", false},
        {"-ERR [AUTH] Authentication failed.", prAuth, "AUTH", false},
        {"-ERR [auth] lower case", prAuth, "auth", false},
        {"-ERR [X-SOMETHING] unknown", prNone, "X-SOMETHING", false},
        {"-ERR [AUTHX] only a prefix", prNone, "AUTHX", false},
        {"-ERR [IN-USE no closing bracket", prNone, "", false},
        {"-ERR plain text [IN-USE] later", prNone, "", false},
        {"-ERR", prNone, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reply);
        Pop3Session session("+OK\r\n", {kUser, {"PASS pw\r\n", std::string(c.Reply) + "\r\n"}});
        try {
            session.Client.Open();
            ADD_FAILURE() << "no exception";
        } catch (const EqmPop3Error& e) {
            EXPECT_EQ(e.ErrorCode(), cPop3Error);
            EXPECT_STREQ(e.what(), c.Reply);
            EXPECT_EQ(e.ResponseCode(), c.Code);
            EXPECT_EQ(e.ResponseCodeText(), c.Text);
            EXPECT_EQ(e.Temporary(), c.Temporary);
        }
        EXPECT_FALSE(session.Client.Active());
    }
}

TEST(Pop3, ListingsParseOrFail) {
    const std::vector<TStep> login{kUser, kPass};
    // Runs one command in a session of its own: it scripts login, command and QUIT, hands the open
    // client to ACall and then compares all the bytes sent. ACommand comes without its CRLF,
    // AReply with its line ends.
    auto run = [&](const std::string& ACommand, const std::string& AReply, auto ACall) {
        std::vector<TStep> steps = login;
        steps.push_back({ACommand + "\r\n", AReply});
        steps.push_back(kQuit);
        Pop3Session session("+OK\r\n", steps);
        session.Client.Open();
        ACall(session.Client);
        // The session goes on after a listing that did not parse.
        EXPECT_EQ(session.Received(), Sent(steps));
    };
    run("LIST", "+OK 2 messages\r\n1 120\r\n3 5000000000\r\n.\r\n", [](TqmPop3& APop3) {
        const std::vector<TqmPop3MessageInfo> list = APop3.ListMessages();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].Index, 1);
        EXPECT_EQ(list[0].Size, 120);
        // The index is taken from the line and not from its place in the list: the second entry is
        // message 3.
        EXPECT_EQ(list[1].Index, 3);
        EXPECT_EQ(list[1].Size, 5000000000);
    });
    run("UIDL", "+OK\r\n1 whqtswO00WBw418f9t5JxYwZ\r\n2 QhdPYR:00WBw1Ph7x7\r\n.\r\n",
        [](TqmPop3& APop3) {
            const std::vector<TqmPop3MessageInfo> list = APop3.ListUids();
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[0].Uid, "whqtswO00WBw418f9t5JxYwZ");
            EXPECT_EQ(list[1].Index, 2);
            EXPECT_EQ(list[1].Uid, "QhdPYR:00WBw1Ph7x7");
        });
    // With a number UIDL has a one-line answer, so no closing dot may be waited for.
    run("UIDL 2", "+OK 2 QhdPYR:00WBw1Ph7x7\r\n",
        [](TqmPop3& APop3) { EXPECT_EQ(APop3.GetMessageUid(2), "QhdPYR:00WBw1Ph7x7"); });
    run("LIST", "+OK\r\n.\r\n", [](TqmPop3& APop3) { EXPECT_TRUE(APop3.ListMessages().empty()); });

    // A listing line that does not parse must not become a message to fetch
    // or an id to remember.
    const struct {
        // One bad line makes the whole listing fail, even after a good one. Refused are an index
        // that is no number or 0, a line without its second field, and an id with a control
        // character or with 71 characters, one more than RFC 1939 allows.
        const char* Command;
        std::string Reply;
        // A refusal by the server keeps cPop3Error; the other codes are for replies that came but
        // could not be read.
        int Code;
    } failures[] = {
        {"LIST", "+OK\r\n1 120\r\nx 30\r\n.\r\n", cInvalidListReply},
        {"LIST", "+OK\r\n1\r\n.\r\n", cInvalidListReply},
        {"LIST", "+OK\r\n0 12\r\n.\r\n", cInvalidListReply},
        {"UIDL", "+OK\r\n1\r\n.\r\n", cInvalidUidlReply},
        {"UIDL", "+OK\r\n1 a\x01b\r\n.\r\n", cInvalidUidlReply},
        {"UIDL", "+OK\r\n1 " + std::string(71, 'u') + "\r\n.\r\n", cInvalidUidlReply},
        {"UIDL 1", "+OK 1\r\n", cInvalidUidlReply},
        {"UIDL 1", "-ERR no such message\r\n", cPop3Error},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.Reply);
        run(f.Command, f.Reply, [&](TqmPop3& APop3) {
            try {
                // Picks the call by the command's text. Any other text ends in GetMessageUid(1),
                // so a new row has to use "LIST", "UIDL" or "UIDL 1".
                if (std::string(f.Command) == "LIST")
                    APop3.ListMessages();
                else if (std::string(f.Command) == "UIDL")
                    APop3.ListUids();
                else
                    APop3.GetMessageUid(1);
                ADD_FAILURE() << "no exception";
            } catch (const EqmTcpClientError& e) {
                EXPECT_EQ(e.ErrorCode(), f.Code) << e.what();
            }
        });
    }
}

TEST(Pop3, CapabilitiesAreReadOnceASession) {
    // CAPA stands here once although four calls below ask about capabilities: the first one reads
    // the list and the others look into it.
    const std::vector<TStep> steps{
        kUser,
        kPass,
        {"CAPA\r\n", "+OK\r\nTOP\r\nUIDL\r\nSASL PLAIN SCRAM-SHA-256\r\nEXPIRE 30\r\n.\r\n"},
        {"TOP 2 0\r\n", "+OK\r\nSubject: x\r\n\r\n.\r\n"},
        {"DELE 2\r\n", "+OK\r\n"},
        {"RSET\r\n", "+OK\r\n"},
        kQuit};
    Pop3Session session("+OK\r\n", steps);
    session.Client.Open();
    // Names are found whatever their case, and with arguments after them, as EXPIRE shows.
    EXPECT_TRUE(session.Client.HasCapability("top"));
    EXPECT_TRUE(session.Client.HasCapability("EXPIRE"));
    EXPECT_FALSE(session.Client.HasCapability("STLS"));
    EXPECT_EQ(session.Client.CapabilityArguments("SASL"),
              (std::vector<std::string>{"PLAIN", "SCRAM-SHA-256"}));
    session.Client.RetrieveTop(2, 0, nullptr);
    // Zero body lines leave the header and the empty line after it.
    EXPECT_EQ(session.Client.Response().Lines(), (std::vector<std::string>{"Subject: x", ""}));
    session.Client.Delete(2);
    session.Client.Reset();
    EXPECT_EQ(session.Received(), Sent(steps));

    // A server without CAPA offers nothing more.
    const std::vector<TStep> refused{kUser, kPass, {"CAPA\r\n", "-ERR unknown command\r\n"}, kQuit};
    // The refusal is remembered like a list: the second question gives an empty result without
    // another CAPA.
    Pop3Session old("+OK\r\n", refused);
    old.Client.Open();
    EXPECT_FALSE(old.Client.HasCapability("UIDL"));
    EXPECT_TRUE(old.Client.Capabilities().empty());
    EXPECT_EQ(old.Received(), Sent(refused));
}

// A CAPA list without TOP or UIDL refuses them before anything is sent;
// without CAPA at all they are tried.
TEST(Pop3, TopAndUidlMissingFromCapaFailBeforeSending) {
    const std::vector<TStep> steps{
        kUser, kPass, {"CAPA\r\n", "+OK\r\nUSER\r\nPIPELINING\r\n.\r\n"}, kQuit};
    Pop3Session session("+OK\r\n", steps);
    session.Client.Open();
    // The calls below do not read the list on their own, so without this line they would simply be
    // sent and not be refused.
    session.Client.ReadCapabilities();
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"TOP", [&] { session.Client.RetrieveTop(1, 0, nullptr); }},
        {"UIDL", [&] { session.Client.ListUids(); }},
        {"UIDL", [&] { session.Client.GetMessageUid(1); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), cCommandNotOffered);
            // The message has to name the command, so that the user can tell what the server
            // lacks.
            EXPECT_NE(std::string(e.what()).find(std::string("does not offer ") + name),
                      std::string::npos)
                << e.what();
        }
    }
    // The dialog goes from CAPA straight to QUIT, so none of the three calls sent anything.
    EXPECT_EQ(session.Received(), Sent(steps));

    const std::vector<TStep> old{kUser,
                                 kPass,
                                 {"CAPA\r\n", "-ERR unknown command\r\n"},
                                 {"TOP 1 0\r\n", "+OK\r\nSubject: x\r\n.\r\n"},
                                 {"UIDL 1\r\n", "+OK 1 u1\r\n"},
                                 kQuit};
    Pop3Session plain("+OK\r\n", old);
    plain.Client.Open();
    // The refused CAPA does not throw here. It leaves the client without a list, and so nothing
    // speaks against trying TOP and UIDL.
    plain.Client.ReadCapabilities();
    plain.Client.RetrieveTop(1, 0, nullptr);
    EXPECT_EQ(plain.Client.GetMessageUid(1), "u1");
    EXPECT_EQ(plain.Received(), Sent(old));
}

TEST(Pop3, ExpireDaysFromCapa) {
    const struct {
        std::string Line;
        // -1 stands for no limit to report: NEVER, a value that is no number, or no EXPIRE line. 0
        // is a real value and must stay apart from it.
        int Days;
        // Set by the word USER after the number; the days are then still read, as 5 in the third
        // case.
        bool PerUser;
    } cases[] = {
        {"EXPIRE 0", 0, false},      {"EXPIRE 30", 30, false}, {"expire 5 USER", 5, true},
        {"EXPIRE NEVER", -1, false}, {"EXPIRE x1", -1, false}, {"TOP", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        const std::vector<TStep> steps{
            kUser, kPass, {"CAPA\r\n", "+OK\r\n" + c.Line + "\r\n.\r\n"}, kQuit};
        Pop3Session session("+OK\r\n", steps);
        session.Client.Open();
        EXPECT_EQ(session.Client.ExpireDays(), c.Days);
        EXPECT_EQ(session.Client.ExpirePerUser(), c.PerUser);
        EXPECT_EQ(session.Received(), Sent(steps));
    }
}

// With PIPELINING the DELE commands arrive in one piece before any reply,
// the replies may come split across reads, and a refusal in the middle is
// raised only after every reply was read. Without it, one at a time.
TEST(Pop3, DeleteMessagesPipelinesWhereOffered) {
    TqmScriptedServer server;
    server.Send("+OK\r\n").Expect("USER tim\r\n").Send("+OK\r\n");
    server.Expect("PASS pw\r\n").Send("+OK\r\n").Expect("CAPA\r\n");
    server.Send("+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n");
    // All three commands are expected as one text before the first reply, so a client that waited
    // for an answer after DELE 1 would hang here. The second reply's first two characters go out
    // with the first reply.
    server.Expect("DELE 1\r\nDELE 2\r\nDELE 3\r\n").Send("+OK\r\n+O").Wait(50);
    // One cut lies inside the +OK of this dialog and one between the CR and LF of the -ERR line,
    // so replies have to be put together across reads.
    server.Send("K\r\n-ERR [SYS/TEMP] no\r").Wait(50).Send("\n+OK\r\n");
    server.Expect("NOOP\r\n").Send("+OK\r\n").Expect("QUIT\r\n").Send("+OK\r\n").Drain();
    server.Start();
    TqmPop3 pop3;
    pop3.SetServer(server.Address());
    pop3.SetPort(server.Port());
    pop3.SetTimeOut(5000);
    pop3.SetUserName("tim");
    pop3.SetPassword("pw");
    pop3.Open();
    try {
        pop3.DeleteMessages({1, 2, 3});
        ADD_FAILURE() << "no exception";
    } catch (const EqmPop3Error& e) {
        // The error belongs to DELE 2, although the +OK to DELE 3 was read after it.
        EXPECT_EQ(e.ResponseCode(), prSysTemp);
    }
    // Still in step: the next reply is NOOP's.
    pop3.Noop();
    pop3.Close();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failure(), "");

    // DeleteMessages asks for CAPA itself. The list lacks PIPELINING, so each DELE is answered
    // before the next one is sent.
    const std::vector<TStep> steps{kUser,
                                   kPass,
                                   {"CAPA\r\n", "+OK\r\nUIDL\r\n.\r\n"},
                                   {"DELE 1\r\n", "+OK\r\n"},
                                   {"DELE 2\r\n", "+OK\r\n"},
                                   kQuit};
    Pop3Session session("+OK\r\n", steps);
    session.Client.Open();
    session.Client.DeleteMessages({1, 2});
    EXPECT_EQ(session.Received(), Sent(steps));
}

// Marks made in a session the server drops without QUIT are not carried out.
TEST(Pop3, AbandonClosesWithoutQuit) {
    // No QUIT at the end: sending one would make the server carry out the deletion. The comparison
    // below would show it.
    const std::vector<TStep> steps{kUser, kPass, {"DELE 1\r\n", "+OK\r\n"}};
    Pop3Session session("+OK\r\n", steps);
    session.Client.Open();
    session.Client.Delete(1);
    session.Client.Abandon();
    EXPECT_FALSE(session.Client.Active());
    EXPECT_EQ(session.Received(), Sent(steps));
}

namespace {

// The SCRAM exchange of RFC 7677 (user "user", password "pencil").
class TKnownNoncePop3 : public TqmPop3 {
protected:
    // A SCRAM client normally draws a new nonce for each login, and the proof depends on it. With
    // the RFC's nonce the client's messages are the same each time and can be scripted.
    std::unique_ptr<TqmSaslMechanism> CreateMechanism(const std::string& AName) override {
        std::unique_ptr<TqmSaslMechanism> mechanism = TqmPop3::CreateMechanism(AName);
        // Other mechanisms give null here and are returned unchanged.
        if (auto* scram = dynamic_cast<TqmSaslScram*>(mechanism.get()))
            scram->SetClientNonce("rOprNGfwEbeRWgbNEkqO");
        return mechanism;
    }
};

std::string Base64(const std::string& AText) {
    return TqmEncoder::QuickEncodeString(AText, cmBase64);
}

} // namespace

// The server must prove it holds the password: a wrong or missing signature
// fails the login, whatever the server's last word.
TEST(Pop3, ScramLoginChecksTheServersSignature) {
    // The messages of the exchange in base64, as they go over the line. They hold only for this
    // user, password and nonce, so changing one of these in the test means replacing all of them.
    const std::string clientFirst = "biwsbj11c2VyLHI9ck9wck5HZndFYmVSV2diTkVrcU8=";
    const std::string serverFirst =
        "cj1yT3ByTkdmd0ViZVJXZ2JORWtxTyVodllEcFdVYTJSYVRDQWZ1eEZJbGopaE5sRiRrMCxzPVcyMlphSjBTTl"
        "k3c29Fc1VFamI2Z1E9PSxpPTQwOTY=";
    const std::string clientFinal =
        "Yz1iaXdzLHI9ck9wck5HZndFYmVSV2diTkVrcU8laHZZRHBXVWEyUmFUQ0FmdXhGSWxqKWhObEYkazAscD1kSHp"
        "iWmFwV0lrNGpVaE4rVXRlOXl0YWc5empmTUhnc3FtbWl6N0FuZFZRPQ==";
    const std::string rightProof =
        "dj02cnJpVFJCaTIzV3BSUi93dHVwK21NaFVaVW4vZEI1bkxUSlJzamw5NUc0PQ==";
    // Same form and length as the right one, different near its start.
    const std::string wrongProof =
        "dj1BQUFBVFJCaTIzV3BSUi93dHVwK21NaFVaVW4vZEI1bkxUSlJzamw5NUc0PQ==";
    // The client's first message goes on the AUTH line itself, which saves a round trip.
    const TStep first{"AUTH SCRAM-SHA-256 " + clientFirst + "\r\n", "+ " + serverFirst + "\r\n"};
    // The signature comes in a "+" line, which the client answers with an empty line before +OK.
    // On a wrong one it sends "*" to cancel the exchange, and on an early +OK it sends nothing
    // more.
    const struct {
        const char* Name;
        std::vector<TStep> Steps;
        int ErrorCode;
    } cases[] = {
        {"right signature",
         {first, {clientFinal + "\r\n", "+ " + rightProof + "\r\n"}, {"\r\n", "+OK\r\n"}, kQuit},
         0},
        {"wrong signature: the exchange is cancelled",
         {first,
          {clientFinal + "\r\n", "+ " + wrongProof + "\r\n"},
          {"*\r\n", "-ERR cancelled\r\n"}},
         cSaslServerUnverified},
        {"+OK without a signature",
         {first, {clientFinal + "\r\n", "+OK\r\n"}},
         cSaslServerUnverified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        server.Send("+OK\r\n");
        for (const TStep& step : c.Steps)
            server.Expect(step.Expect).Send(step.Reply);
        server.Drain().Start();
        TKnownNoncePop3 pop3;
        pop3.SetServer(server.Address());
        pop3.SetPort(server.Port());
        pop3.SetTimeOut(5000);
        pop3.SetUseSasl(true);
        pop3.SetSaslMechanism("SCRAM-SHA-256");
        pop3.SetUserName("user");
        pop3.SetPassword("pencil");
        try {
            pop3.Open();
            EXPECT_EQ(c.ErrorCode, 0);
            // Only the successful case gets here and sends QUIT; a failed open has already closed
            // the client.
            pop3.Close();
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), c.ErrorCode) << e.what();
        }
        EXPECT_FALSE(pop3.Active());
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failure(), "");
        EXPECT_EQ(server.Received(), Sent(c.Steps));
    }
}

// The server's error JSON joins the refusal; a token too long for the AUTH
// line waits for the server's empty challenge.
TEST(Pop3, OAuthBearerLogin) {
    // The two lengths take the two ways: 20 characters fit on the AUTH line, with 300 the client
    // sends AUTH alone first.
    for (const size_t tokenLength : {size_t(20), size_t(300)}) {
        SCOPED_TRACE(tokenLength);
        TqmScriptedServer server;
        const std::string token(tokenLength, 't');
        // The expected response is built from the same values the client will use. Host and port
        // are among them, so the server has to exist before the text can be made.
        TqmSaslCredentials credentials;
        credentials.UserName = "tim";
        credentials.Token = token;
        credentials.Host = server.Address();
        credentials.Port = server.Port();
        const std::string initial = Base64(*TqmSaslOAuthBearer(credentials).InitialResponse());
        const std::string error = "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJtYWlsIn0=";
        server.Send("+OK\r\n");
        // The limit of 100 only tells the two lengths of this test apart; it is not the length at
        // which the client changes its way.
        if (tokenLength < 100)
            server.Expect("AUTH OAUTHBEARER " + initial + "\r\n");
        else
            server.Expect("AUTH OAUTHBEARER\r\n").Send("+ \r\n").Expect(initial + "\r\n");
        // The error comes as one more challenge. The client has to answer it before the server
        // gives its final -ERR, and must keep its content until then.
        server.Send("+ " + error + "\r\n").Expect("AQ==\r\n").Send("-ERR [AUTH] refused\r\n");
        server.Drain().Start();
        TqmPop3 pop3;
        pop3.SetServer(server.Address());
        pop3.SetPort(server.Port());
        pop3.SetTimeOut(5000);
        pop3.SetUserName("tim");
        pop3.SetAuthorization(token);
        pop3.SetSaslMechanism("OAUTHBEARER");
        try {
            pop3.Open();
            ADD_FAILURE() << "no exception";
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), cPop3Error);
            // The server's line comes first, then the status and scope read from the error JSON.
            EXPECT_STREQ(e.what(), "-ERR [AUTH] refused (status invalid_token, scope mail)");
        }
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failure(), "");
    }
}
