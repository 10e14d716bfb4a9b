// The IMAP client against scripted loopback servers: the greeting's
// capabilities, the login with its secret masked, arguments chosen as atoms,
// quoted strings or literals, untagged data in the middle of a command, and
// the faults: NO with ALERT, a refused continuation, BYE, a stalled literal.

#include "postgauge/mail/qmImap.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmStreams.h"
#include "postgauge/core/qmVersion.h"
#include "postgauge/net/qmSocket.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace qm;

namespace {

// Offers AUTH=PLAIN but not SASL-IR, so a client set to SASL has to wait for the continuation
// before it sends its response. Tests that need other offers pass their own greeting.
constexpr const char* cGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n";
// Carries the tag A0001, so it can answer nothing but the first command of a session. Its list
// differs from the greeting's in both directions, IDLE added and AUTH=PLAIN gone, which lets a
// test tell a replaced list from a merged one.
constexpr const char* cLoginOk = "A0001 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n";

// One exchange of the script: the bytes the server waits for, then what it sends back. Both go
// byte for byte, line ends included. A reply may hold several responses or stop in the middle of
// one, and an empty Expect makes the step a plain send after the pause.
struct TStep {
    std::string Expect;
    std::string Reply;
    // Milliseconds between the expected bytes and the reply.
    int Pause = 0;
};

// Ties one client to one scripted server. The constructor queues the whole script, starts the
// server and sets up the client but does not connect, so a test can still change settings before
// it calls Open. The send handler holds this object's address, so a session has to stay where it
// was built.
class ImapSession {
public:
    explicit ImapSession(const std::vector<TStep>& ASteps, const char* AGreeting = cGreeting) {
        FServer.Send(AGreeting);
        for (const TStep& step : ASteps) {
            FServer.Expect(step.Expect);
            // The wait stands between Expect and Send, so the pause counts from the moment the
            // expected bytes have come and not from the previous reply.
            if (step.Pause > 0)
                FServer.Wait(step.Pause);
            FServer.Send(step.Reply);
        }
        // Comes after the last step because End still makes the client send a LOGOUT, which just
        // one script names as a step; the other tests expect an empty failure text all the same.
        FServer.Drain();
        FServer.Start();
        // Address and port are read after Start, once the server runs; the client gets them before
        // any test can call Open.
        Client.SetServer(FServer.Address());
        Client.SetPort(FServer.Port());
        // Long enough that a normal exchange does not run into it. End lowers it for the closing
        // LOGOUT.
        Client.SetTimeOut(5000);
        Client.SetUserName("tim");
        Client.SetPassword("pw");
        // Records each command as the client shows it to its user, with secrets masked, while the
        // script checks the real bytes. A test can so compare the two views of the same line.
        Client.OnSendCommand = [this](TComponent*, const std::string& AText) {
            Shown.push_back(AText);
        };
    }
    // Closes while all members are still alive. Shown and the server are declared after Client and
    // so are destroyed before it; a close left to the client's own destructor could call the
    // handler when Shown is gone.
    ~ImapSession() { End(); }

    // The script does not answer LOGOUT: the client gives up on it soon.
    void End() {
        // Has to come before Close, or a LOGOUT without an answer would hold the test for the full
        // 5000. End runs again from the destructor after Failure has called it, so it has to bear
        // a client that is already closed.
        Client.SetTimeOut(100);
        Client.Close();
    }

    // Ends the session first, so that the server can reach the end of its script, then waits for
    // it and reads the result; an empty text means that the script was kept. The client is closed
    // afterwards, so checks that need a live session belong before this call.
    std::string Failure() {
        End();
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string does not allow.
        EXPECT_TRUE(FServer.WaitDone());
        return FServer.Failure();
    }

    TqmImap Client;
    // The texts in the order they were sent, each with its line end; index 0 is the login or the
    // AUTHENTICATE line.
    std::vector<std::string> Shown;

private:
    TqmScriptedServer FServer;
};

// The usual first step, for a session without SASL. It has to lead the script, since both the
// expected command and the reply carry A0001. Name and password are plain atoms and so go without
// quotes.
TStep Login() {
    return {"A0001 LOGIN tim pw\r\n", cLoginOk};
}

// Runs the step and hands its error back by value, so that the test can check code, status and
// text after the catch has ended. An exception of another type is not caught here and fails the
// test by itself.
template <class F> EqmImapError ImapErrorOf(F AStep) {
    try {
        AStep();
    } catch (const EqmImapError& e) {
        return e;
    }
    ADD_FAILURE() << "no EqmImapError";
    // The test has already failed by now; this blank error just gives the function a value to
    // return on the path without an exception.
    return EqmImapError("", 0, "", "");
}

} // namespace

TEST(Imap, LogsInWithTheSecretMaskedAndTakesTheNewCapabilities) {
    ImapSession session({Login(), {"A0002 LOGOUT\r\n", "* BYE bye\r\nA0002 OK done\r\n"}});
    session.Client.Open();
    // IDLE stands in the login's reply alone, and the lower-case spelling shows that the lookup
    // ignores case.
    EXPECT_TRUE(session.Client.HasCapability("idle"));
    // The greeting did offer this one. Had the client merged the two lists, it would still be
    // there.
    EXPECT_FALSE(session.Client.HasCapability("AUTH=PLAIN"));
    session.Client.Close();
    // Stops the test before the index below could run past the end of an empty list.
    ASSERT_GE(session.Shown.size(), 1u);
    // The user name is hidden together with the password; the tag and the command word stay
    // readable.
    EXPECT_EQ(session.Shown[0], "A0001 LOGIN ****\r\n");
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, AuthenticatesWithPlainAfterTheContinuation) {
    // Without SASL-IR in the greeting the command goes out with the mechanism's name alone. The
    // response follows as a line of its own, without a tag, after the server's plus sign.
    ImapSession session(
        {{"A0001 AUTHENTICATE PLAIN\r\n", "+ \r\n"}, {"AHRpbQBwdw==\r\n", cLoginOk}});
    session.Client.SetUseSasl(true);
    session.Client.SetAllowPlainTextAuth(true);
    session.Client.Open();
    // Index 1 is the response line, index 0 being the AUTHENTICATE command. The line is nothing
    // but secret, so all of it except the line end is masked.
    EXPECT_EQ(session.Shown[1], "****\r\n");
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, SendsTheInitialResponseInlineUnderSaslIr) {
    // With SASL-IR offered the response rides on the command line, so one step covers the whole
    // login and no continuation is scripted.
    ImapSession session({{"A0001 AUTHENTICATE PLAIN AHRpbQBwdw==\r\n", cLoginOk}},
                        "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready\r\n");
    session.Client.SetUseSasl(true);
    session.Client.SetAllowPlainTextAuth(true);
    session.Client.Open();
    // Here secret and command share a line: the mechanism stays visible and the response alone is
    // masked.
    EXPECT_EQ(session.Shown[0], "A0001 AUTHENTICATE PLAIN ****\r\n");
    EXPECT_EQ(session.Failure(), "");
}

// Without TLS and without leave, no mechanism sends the password in the clear.
TEST(Imap, SaslWithoutAFittingMechanismRefuses) {
    // No steps, since the refusal has to come from the client itself. The greeting does offer
    // PLAIN, and what is missing is the call to SetAllowPlainTextAuth that the two tests above
    // make.
    ImapSession session({});
    session.Client.SetUseSasl(true);
    try {
        session.Client.Open();
        FAIL() << "no error";
    } catch (const EqmTcpClientError& e) {
        EXPECT_EQ(e.ErrorCode(), cSaslLogonFailed);
    }
}

TEST(Imap, SendsEachArgumentInTheFormItsContentNeeds) {
    // Arg is what the caller passes, Wire the command as it has to look after the tag. For a
    // literal, Wire ends with the announced length and the bytes follow in a step of their own.
    struct TCase {
        std::string Arg;
        std::string Wire;
    };
    // A plain word goes as an atom. A space, a quote or a backslash needs quotes, with the last
    // two escaped; the empty string has no atom form, and a bare NIL would mean a null value. A
    // quoted string cannot hold a line break, so the last case is a literal: 1 byte for x, 2 for
    // the break and 15 for the rest give {18}.
    const std::vector<TCase> cases = {
        {"INBOX", "SELECT INBOX\r\n"},
        {"Sent Items", "SELECT \"Sent Items\"\r\n"},
        {"a\"b\\c", "SELECT \"a\\\"b\\\\c\"\r\n"},
        {"", "SELECT \"\"\r\n"},
        {"NIL", "SELECT \"NIL\"\r\n"},
        {"x\r\nA9 DELETE INBOX", "SELECT {18}\r\n"},
    };
    for (const TCase& test : cases) {
        // The brace decides, since each Wire in the table ends with a line feed.
        const bool literal = test.Wire.back() == '\n' && test.Wire.find('{') != std::string::npos;
        std::vector<TStep> steps = {Login()};
        if (literal) {
            // Two steps, because the client has to stop after the announced length until the
            // server says go. The second expects the 18 raw bytes and then the line end that
            // closes the command.
            steps.push_back({"A0002 " + test.Wire, "+ go\r\n"});
            steps.push_back({test.Arg + "\r\n", "A0002 OK done\r\n"});
        } else {
            steps.push_back({"A0002 " + test.Wire, "A0002 OK done\r\n"});
        }
        // A fresh session for each case, so the command under test carries A0002 every time.
        ImapSession session(steps);
        session.Client.Open();
        // The first list holds the command's own words, which go as they are; the second holds the
        // arguments, whose form the client chooses by their content.
        session.Client.Command({"SELECT"}, {test.Arg});
        EXPECT_EQ(session.Failure(), "") << test.Arg;
    }
}

TEST(Imap, SendsALiteralWithoutWaitingUnderLiteralPlus) {
    // Under LITERAL+ the length gets a plus sign and the bytes follow at once, so header, text and
    // line end fit into one expected block. The length counts bytes and not characters: the five
    // characters take 6 bytes, as the umlaut needs two in UTF-8.
    ImapSession session(
        {{"A0001 LOGIN tim pw\r\n", "A0001 OK [CAPABILITY IMAP4rev1 LITERAL+] Logged in\r\n"},
         {"A0002 SELECT {6+}\r\nf\xc3\xbcr x\r\n", "A0002 OK done\r\n"}});
    session.Client.Open();
    session.Client.Command({"SELECT"}, {"f\xc3\xbcr x"});
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, SelectKeepsTheMailboxStateAndUntaggedDataInTheMiddle) {
    // Some of the numbers are chosen for their size: 3857529045 does not fit a signed 32-bit
    // integer, and 715194045007 does not fit 32 bits at all, so a narrow field on the way would
    // show.
    ImapSession session(
        {Login(),
         {"A0002 SELECT INBOX\r\n", "* 172 EXISTS\r\n* 1 RECENT\r\n* OK [UNSEEN 12] Message 12\r\n"
                                    "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n"
                                    "* OK [UIDNEXT 4392] Predicted next UID\r\n"
                                    "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                                    "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n"
                                    "* OK [HIGHESTMODSEQ 715194045007] Highest\r\n"
                                    "A0002 OK [READ-WRITE] SELECT completed\r\n"},
         {"A0003 NOOP\r\n", "* 22 EXPUNGE\r\n* 23 EXISTS\r\n* 3 FETCH (FLAGS "
                            "(\\Seen) UID 9)\r\nA0003 OK done\r\n"}});
    std::vector<std::string> names;
    session.Client.OnUntaggedResponse = [&](TComponent*, const TqmImapResponse& AResponse) {
        // A status response such as an untagged OK is recorded by its status, a data response by
        // its name.
        names.push_back(AResponse.IsStatus() ? AResponse.Status : AResponse.Name());
    };
    session.Client.Open();
    session.Client.Select("INBOX");
    const TqmImapMailboxState& box = session.Client.Mailbox();
    EXPECT_EQ(box.Name, "INBOX");
    // Follows from the READ-WRITE code, which comes in the tagged reply and not in the untagged
    // lines before it.
    EXPECT_FALSE(box.ReadOnly);
    EXPECT_EQ(box.Exists, 172);
    EXPECT_EQ(box.Recent, 1);
    EXPECT_EQ(box.UidValidity, 3857529045);
    EXPECT_EQ(box.UidNext, 4392);
    EXPECT_EQ(box.HighestModSeq, 715194045007);
    EXPECT_EQ(box.Flags.size(), 5u);
    // Kept apart from Flags: the mailbox knows five flags, but just these can be stored for good.
    // The entry with the star is kept as the server sent it.
    EXPECT_EQ(box.PermanentFlags, (std::vector<std::string>{"\\Deleted", "\\Seen", "\\*"}));
    // Drops what SELECT reported, so that the comparison below sees the NOOP's responses alone.
    names.clear();
    session.Client.Noop();
    // The state also follows data that arrives during a later command: the EXISTS of the NOOP
    // replaces the 172 from SELECT.
    EXPECT_EQ(session.Client.Mailbox().Exists, 23);
    // The handler gets the responses in the order of their arrival, including the FETCH that
    // nobody asked for.
    EXPECT_EQ(names, (std::vector<std::string>{"EXPUNGE", "EXISTS", "FETCH"}));
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, NoWithAlertRaisesWithTheCodeAndShowsTheAlert) {
    ImapSession session(
        {Login(), {"A0002 SELECT Archive\r\n", "A0002 NO [ALERT] Mailbox is over quota\r\n"}});
    std::string alert;
    session.Client.OnAlert = [&](TComponent*, const std::string& AText) { alert = AText; };
    session.Client.Open();
    // The handler for the alert is set before this call, because the alert is told while the
    // command still runs, apart from the error that it raises.
    const EqmImapError error = ImapErrorOf([&] { session.Client.Select("Archive"); });
    EXPECT_EQ(error.ErrorCode(), cImapNo);
    EXPECT_EQ(error.Status(), "NO");
    EXPECT_EQ(error.ResponseCode(), "ALERT");
    // The text comes without the bracketed code, which the error keeps in a field of its own.
    EXPECT_EQ(std::string(error.what()), "Mailbox is over quota");
    EXPECT_EQ(alert, "Mailbox is over quota");
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, ContinuationRefusedWithNoSendsNoLiteral) {
    // The umlaut takes two bytes and the x one, hence {3}. The server answers with the tagged NO
    // where a plus sign would stand. The third step then expects NOOP as the very next bytes, so
    // literal bytes sent in spite of the refusal would break the script.
    ImapSession session({Login(),
                         {"A0002 SELECT {3}\r\n", "A0002 NO [TOOBIG] No thanks\r\n"},
                         {"A0003 NOOP\r\n", "A0003 OK done\r\n"}});
    session.Client.Open();
    const EqmImapError error =
        ImapErrorOf([&] { session.Client.Command({"SELECT"}, {"\xc3\xa4x"}); });
    EXPECT_EQ(error.ResponseCode(), "TOOBIG");
    // The session goes on: the refused literal never went out.
    session.Client.Noop();
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, ByeInTheMiddleOfACommandEndsTheSession) {
    // The script never sends a tagged reply to A0002, so the command has to end on the BYE alone
    // and not wait for its own tag.
    ImapSession session(
        {Login(), {"A0002 SELECT INBOX\r\n", "* 3 EXISTS\r\n* BYE Shutting down\r\n"}});
    session.Client.Open();
    const EqmImapError error = ImapErrorOf([&] { session.Client.Select("INBOX"); });
    EXPECT_EQ(error.ErrorCode(), cImapBye);
    EXPECT_EQ(std::string(error.what()), "Shutting down");
    // The client has dropped the connection itself; the test has not called Close yet.
    EXPECT_FALSE(session.Client.Active());
}

TEST(Imap, RefusedGreetingRaises) {
    ImapSession session({}, "* BYE Too many connections\r\n");
    const EqmImapError error = ImapErrorOf([&] { session.Client.Open(); });
    // A BYE in place of the greeting has its own code, so a caller can tell a server that lets
    // nobody in from one that ends a running session, which gives cImapBye.
    EXPECT_EQ(error.ErrorCode(), cImapRefused);
}

// A server that stops in the middle of a literal: the time-out closes the
// connection, and so does a Stop from the message queue, without LOGOUT.
TEST(Imap, StallInTheMiddleOfALiteral) {
    // The first round waits for the time-out, the second is stopped from the queue. Both use the
    // same script and have to leave the client in the same state.
    for (const bool stop : {false, true}) {
        TqmScriptedServer server;
        // The literal announces 100 bytes and 11 arrive, so the client is caught while it still
        // waits for the other 89.
        server.Send(cGreeting)
            .Expect("A0001 LOGIN tim pw\r\n")
            .Send(cLoginOk)
            .Expect("A0002 SELECT INBOX\r\n")
            .Send("* 1 FETCH (BODY[] {100}\r\nonly a part")
            .Stall(3000);
        server.Start();
        TqmImap client;
        client.SetServer(server.Address());
        client.SetPort(server.Port());
        // The stall lasts 3000. A limit of 300 runs out well within it, while 5000 does not, so in
        // the second round the time-out cannot be what ends the command.
        client.SetTimeOut(stop ? 5000 : 300);
        client.SetUserName("tim");
        client.SetPassword("pw");
        client.Open();
        // Posted after Open, so that it does not hit the login, and before Select, which blocks
        // this thread. It can run because the client serves the message queue while it waits.
        if (stop)
            TqmMessageQueue::Current().Post([&] { client.Close(); });
        try {
            client.Select("INBOX");
            FAIL() << "no error";
        } catch (const EqmSocketError& e) {
            // The code tells the two causes apart: a stop shows as an operation on a closed
            // socket, a stall as the time-out.
            EXPECT_EQ(e.ErrorCode(), stop ? WSAENOTSOCK : cTimeoutError) << stop;
        }
        EXPECT_FALSE(client.Active()) << stop;
        EXPECT_FALSE(client.InProgress()) << stop;
    }
}

TEST(ImapMailboxName, ModifiedUtf7BothWays) {
    // In modified UTF-7 an ampersand is written &- and other text beyond ASCII as base64 of its
    // UTF-16 units, with a comma in place of the slash. For example, U+00FC is the bytes 00 FC,
    // which give APw and so &APw-. Neighbouring characters share one run, as the three umlauts do,
    // and a character beyond 16 bits goes as a surrogate pair.
    const struct {
        const char* Utf8;
        const char* Wire;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"Entw\xc3\xbc"
         "rfe",
         "Entw&APw-rfe"},
        {"\xc3\xa4\xc3\xb6\xc3\xbc", "&AOQA9gD8-"},
        {"\xf0\x9f\x93\xa7 mail", "&2D3c5w- mail"},
        {"", ""},
    };
    // Each pair is checked in both directions, so a name read from the server goes back to it
    // unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeImapMailboxName(c.Utf8), c.Wire) << c.Wire;
        EXPECT_EQ(DecodeImapMailboxName(c.Wire), c.Utf8) << c.Wire;
    }
    // Not modified UTF-7: kept as the server sent it.
    for (const char* odd : {"a&b", "&AGE-", "&!!-", "caf\xc3\xa9"})
        EXPECT_EQ(DecodeImapMailboxName(odd), odd) << odd;
}

// The body literal goes to the stream; an unrelated FETCH with a literal and
// an EXISTS in the middle do not.
TEST(Imap, RetrieveToStreamTakesOnlyTheBodyLiteral) {
    // The body itself holds a line that looks like a literal's announcement. A reader that
    // searched for braces instead of counting bytes would lose its place there.
    const std::string body = "Subject: x\r\n\r\n{5}\r\nline\r\n";
    // The first FETCH brings a literal of its own but no body, and the EXISTS stands between the
    // two. The wanted reply is known by its UID 7, not by its sequence number 2. The last step
    // answers OK without any FETCH, as for a message that is gone.
    ImapSession session(
        {Login(),
         {"A0002 UID FETCH 7 (UID BODY.PEEK[])\r\n",
          "* 1 FETCH (FLAGS (\\Seen) X-OTHER {3}\r\nabc)\r\n* 4 EXISTS\r\n* 2 FETCH (UID 7 "
          "BODY[] {" +
              std::to_string(body.size()) + "}\r\n" + body + ")\r\nA0002 OK done\r\n"},
         {"A0003 UID FETCH 8 (UID BODY.PEEK[2.MIME])\r\n", "A0003 OK done\r\n"}});
    session.Client.Open();
    std::vector<std::pair<int64_t, int64_t>> progress;
    session.Client.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
        progress.emplace_back(ADone, ATotal);
    };
    TMemoryStream stream;
    EXPECT_TRUE(session.Client.RetrieveToStream(7, stream));
    EXPECT_EQ(stream.DataString(), body);
    // Against the body's size only: the other literal counts for nothing.
    ASSERT_GE(progress.size(), 2u);
    // The first report comes before any byte of the body, with the full size already known from
    // the literal's announcement: 14 bytes of header and blank line, 5 and 6 for the two lines, so
    // 0 of 25.
    EXPECT_EQ(progress.front(), std::make_pair(int64_t(0), int64_t(body.size())));
    EXPECT_EQ(progress.back(), std::make_pair(int64_t(body.size()), int64_t(body.size())));
    EXPECT_EQ(session.Client.Mailbox().Exists, 4);
    // No FETCH in the reply gives false and not an exception. The section is sent in upper case,
    // whatever the caller's spelling.
    EXPECT_FALSE(session.Client.RetrieveToStream(8, stream, "2.mime"));
    // The bracket would close the section early and the rest would become part of the command, so
    // the client raises instead; the script has no step for it.
    EXPECT_THROW(session.Client.RetrieveToStream(8, stream, "1] (X"), EqmTcpClientError);
    EXPECT_EQ(session.Failure(), "");
}

// Under UTF8=ACCEPT a name goes as UTF-8, quoted; an extension the server
// does not offer is not asked for.
TEST(Imap, EnableUtf8AcceptSendsNamesAsUtf8) {
    // The login offers ENABLE and UTF8=ACCEPT but not CONDSTORE, so of the two names asked for
    // below just one may appear in the command.
    ImapSession session({{"A0001 LOGIN tim pw\r\n",
                          "A0001 OK [CAPABILITY IMAP4rev1 ENABLE UTF8=ACCEPT] Logged in\r\n"},
                         {"A0002 ENABLE UTF8=ACCEPT\r\n", "* ENABLED UTF8=ACCEPT\r\nA0002 OK\r\n"},
                         {"A0003 SELECT \"Entw\xc3\xbcrfe 1\"\r\n", "A0003 OK done\r\n"}});
    session.Client.Open();
    // Spelled in lower case here and sent in upper case. The call has to come after the login,
    // whose reply brings the offers it is checked against.
    session.Client.Enable({"CONDSTORE", "utf8=accept"});
    EXPECT_TRUE(session.Client.IsEnabled("UTF8=ACCEPT"));
    // Without UTF8=ACCEPT this name would go as modified UTF-7, with &APw- for the umlaut. Now the
    // raw bytes stand between quotes, and no literal is needed for them.
    session.Client.Select("Entw\xc3\xbcrfe 1");
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, ListReturnsTypedMailboxesWithTheOfferedReturnOptions) {
    // The return options follow from the offers of the login. The four LIST lines cover an atom, a
    // quoted name in modified UTF-7, a literal of 10 bytes with a line break (4, 2 and 4), and a
    // name without a delimiter that is followed by extended data.
    ImapSession session(
        {{"A0001 LOGIN tim pw\r\n",
          "A0001 OK [CAPABILITY IMAP4rev1 LIST-EXTENDED SPECIAL-USE] Logged in\r\n"},
         {"A0002 LIST \"\" \"*\" RETURN (SUBSCRIBED CHILDREN SPECIAL-USE)\r\n",
          "* LIST (\\HasNoChildren \\Subscribed) \"/\" INBOX\r\n"
          "* LIST (\\Noselect \\HasChildren) \"/\" \"Archiv &AOQ-lt\"\r\n"
          "* LIST (\\HasNoChildren \\Sent) \"/\" {10}\r\nSent\r\nMail\r\n"
          "* LIST (\\Trash) NIL Trash (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n"
          "* 4 EXISTS\r\n"
          "A0002 OK done\r\n"},
         {"A0003 LSUB &AOQ- \"%\"\r\n", "* LSUB () \".\" \"&AOQ-.x\"\r\nA0003 OK done\r\n"}});
    session.Client.Open();
    // Called without arguments, List sends an empty reference and the pattern that matches all
    // levels.
    const std::vector<TqmImapMailboxInfo> boxes = session.Client.List();
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0].Name, "INBOX");
    EXPECT_EQ(boxes[0].Delimiter, '/');
    EXPECT_TRUE(boxes[0].HasAttribute("\\subscribed"));
    EXPECT_EQ(boxes[1].Name, "Archiv \xc3\xa4lt");
    // The Noselect attribute makes it a mere node of the tree. It is still returned, so a caller
    // has to ask Selectable before a SELECT.
    EXPECT_FALSE(boxes[1].Selectable());
    EXPECT_TRUE(boxes[1].HasAttribute("\\HasChildren"));
    EXPECT_EQ(boxes[2].Name, "Sent\r\nMail");
    EXPECT_TRUE(boxes[2].HasAttribute("\\Sent"));
    EXPECT_TRUE(boxes[2].Selectable());
    EXPECT_EQ(boxes[3].Name, "Trash");
    // NIL as the delimiter means a flat name without levels; it becomes 0 and not a character.
    EXPECT_EQ(boxes[3].Delimiter, 0);
    // Other untagged data still reaches the state.
    EXPECT_EQ(session.Client.Mailbox().Exists, 4);
    // The reference is encoded like a mailbox name and fits an atom, while the pattern is sent in
    // quotes. The name in the reply is decoded again.
    const std::vector<TqmImapMailboxInfo> subscribed = session.Client.Lsub("\xc3\xa4", "%");
    ASSERT_EQ(subscribed.size(), 1u);
    EXPECT_EQ(subscribed[0].Name, "\xc3\xa4.x");
    EXPECT_EQ(subscribed[0].Delimiter, '.');
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, ListWithoutExtensionsAndStatusWithAndWithoutSize) {
    // The login offers no list extension, so LIST goes without RETURN. The same holds for SIZE:
    // the first STATUS leaves it out, and the later ones ask for it once CAPABILITY has brought
    // STATUS=SIZE.
    ImapSession session(
        {Login(),
         {"A0002 LIST \"\" \"%\"\r\n", "* LIST () \"/\" INBOX\r\nA0002 OK done\r\n"},
         {"A0003 STATUS \"Tom &- Jerry\" (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n",
          "* STATUS \"Tom &- Jerry\" (MESSAGES 231 UIDNEXT 44292 UIDVALIDITY 7 UNSEEN 3)\r\n"
          "A0003 OK done\r\n"},
         {"A0004 CAPABILITY\r\n", "* CAPABILITY IMAP4rev1 STATUS=SIZE\r\nA0004 OK done\r\n"},
         {"A0005 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN SIZE)\r\n",
          "* STATUS INBOX (MESSAGES 2 SIZE 9000)\r\nA0005 OK done\r\n"},
         {"A0006 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN SIZE)\r\n",
          "* STATUS INBOX MESSAGES\r\nA0006 OK done\r\n"}});
    session.Client.Open();
    const std::vector<TqmImapMailboxInfo> boxes = session.Client.List("", "%");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].Attributes.empty());
    const TqmImapStatus status = session.Client.Status("Tom & Jerry");
    EXPECT_EQ(status.Messages, 231);
    EXPECT_EQ(status.UidNext, 44292);
    EXPECT_EQ(status.UidValidity, 7);
    EXPECT_EQ(status.Unseen, 3);
    // A value the server did not report is -1, so it cannot be taken for a real 0.
    EXPECT_EQ(status.Size, -1);
    // Replaces the offers in the middle of the session; the next STATUS depends on it.
    session.Client.Capability();
    const TqmImapStatus sized = session.Client.Status("INBOX");
    EXPECT_EQ(sized.Messages, 2);
    // Asked for this time but missing in the reply, which is no error: the fields that did come
    // are kept.
    EXPECT_EQ(sized.UidNext, -1);
    EXPECT_EQ(sized.Size, 9000);
    // The last STATUS has no parentheses around its items. This raises a syntax error instead of
    // giving a status with all values at -1, which would look like a server that reports nothing.
    try {
        session.Client.Status("INBOX");
        ADD_FAILURE() << "a broken STATUS was taken";
    } catch (const EqmTcpClientError& e) {
        EXPECT_EQ(e.ErrorCode(), cImapSyntaxError);
    }
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, StoreCopyMoveAndExpungeByUid) {
    // One long session, so the tags count up and each call below has to match the step with its
    // number. CAPABILITY stands in the middle because the login offers neither MOVE nor UIDPLUS.
    ImapSession session(
        {Login(),
         {"A0002 UID STORE 1:3,7 +FLAGS.SILENT (\\Seen $Label1)\r\n", "A0002 OK done\r\n"},
         {"A0003 UID STORE 7 -FLAGS (\\Flagged)\r\n",
          "* 2 FETCH (UID 7 FLAGS (\\Seen))\r\nA0003 OK done\r\n"},
         {"A0004 UID STORE 5:* FLAGS.SILENT ()\r\n", "A0004 OK done\r\n"},
         {"A0005 UID COPY 4 \"Sent Items\"\r\n", "A0005 OK [COPYUID 38 4 101] done\r\n"},
         {"A0006 CAPABILITY\r\n", "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\nA0006 OK done\r\n"},
         {"A0007 UID MOVE 4:5 Trash\r\n",
          "* OK [COPYUID 39 4:5 9:10] moved\r\n* 3 EXPUNGE\r\n* 3 EXPUNGE\r\nA0007 OK done\r\n"},
         {"A0008 UID EXPUNGE 8\r\n", "A0008 OK done\r\n"},
         {"A0009 EXPUNGE\r\n", "A0009 OK done\r\n"}});
    session.Client.Open();
    // The set is sorted and rid of the duplicate, then runs are joined: 7, 3, 1, 2, 2 becomes
    // 1:3,7. By default the store is silent, so the server need not send the new flags.
    session.Client.Store(ImapUidSet({7, 3, 1, 2, 2}), TqmImapStoreMode::Add, {"\\Seen", "$Label1"});
    // The false asks for the answer, so the command goes without .SILENT and the server reports
    // the message's new flags in a FETCH.
    session.Client.Store("7", TqmImapStoreMode::Remove, {"\\Flagged"}, false);
    // Replacing with an empty list clears the flags, so the command has to carry an empty pair of
    // parentheses. The set runs from UID 5 to the last message.
    session.Client.Store("5:*", TqmImapStoreMode::Replace, {});
    // The numbers come from the COPYUID code of the tagged OK: the target's UIDVALIDITY, the
    // source UIDs and the UIDs of the copies.
    const TqmImapCopyResult copied = session.Client.Copy("4", "Sent Items");
    EXPECT_EQ(copied.UidValidity, 38);
    EXPECT_EQ(copied.DestinationUids, "101");
    session.Client.Capability();
    // For MOVE the code arrives in an untagged OK before the expunges, so the result has to be
    // picked up there as well as in the tagged reply.
    const TqmImapCopyResult moved = session.Client.Move("4:5", "Trash");
    EXPECT_EQ(moved.UidValidity, 39);
    EXPECT_EQ(moved.SourceUids, "4:5");
    EXPECT_EQ(moved.DestinationUids, "9:10");
    session.Client.UidExpunge("8");
    session.Client.Expunge();
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, MoveWithoutMoveCopiesMarksAndExpungesOnlyUnderUidPlus) {
    // A server without MOVE gets the three single steps instead. The copy comes first, so that a
    // failure there leaves the original unmarked.
    for (const bool uidPlus : {true, false}) {
        SCOPED_TRACE(uidPlus);
        std::vector<TStep> steps = {
            {"A0001 LOGIN tim pw\r\n", uidPlus
                                           ? "A0001 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in\r\n"
                                           : "A0001 OK [CAPABILITY IMAP4rev1] Logged in\r\n"},
            {"A0002 UID COPY 6 Trash\r\n", "A0002 OK done\r\n"},
            {"A0003 UID STORE 6 +FLAGS.SILENT (\\Deleted)\r\n", "A0003 OK done\r\n"}};
        // UID EXPUNGE removes just the named message. Without UIDPLUS there is only the plain
        // EXPUNGE, which would also remove other messages marked as deleted, so the client stops
        // after the mark and the message stays in the mailbox.
        if (uidPlus)
            steps.push_back({"A0004 UID EXPUNGE 6\r\n", "A0004 OK done\r\n"});
        ImapSession session(steps);
        session.Client.Open();
        // The scripted COPY replies bring no COPYUID code, so the result stays at 0. A caller has
        // to take this as unknown, not as a failed move.
        EXPECT_EQ(session.Client.Move("6", "Trash").UidValidity, 0);
        EXPECT_EQ(session.Failure(), "");
    }
}

// A UID set or a flag that is not one can never add to the command.
TEST(Imap, RefusesUidSetsAndFlagsThatAreNotOnes) {
    ImapSession session({Login()});
    session.Client.Open();
    // Sets go out bare, without quotes or a literal, so their form is checked first: an empty set,
    // a space, a range open at either end, a gap between commas, a line break or a letter is
    // refused.
    for (const char* set : {"", "1 2", "1:", ":3", "1,,2", "1\r\nA9 DELETE INBOX", "a"}) {
        SCOPED_TRACE(set);
        try {
            session.Client.UidExpunge(set);
            ADD_FAILURE() << "taken";
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), cInvalidCommandText);
        }
    }
    // A flag is an atom with at most one backslash in front. A lone backslash, two of them, a
    // space, parentheses or a line break do not fit that.
    for (const char* flag : {"", "\\", "two words", "(x)", "x\r\nA9 LOGOUT", "\\\\Seen"}) {
        SCOPED_TRACE(flag);
        EXPECT_THROW(session.Client.Store("1", TqmImapStoreMode::Add, {flag}), EqmTcpClientError);
    }
    // No UIDs give an empty set, which UidExpunge refuses above, so a caller with nothing selected
    // has to leave the command out.
    EXPECT_EQ(ImapUidSet({}), "");
    // Runs of two are joined as well: 5 and 6 become 5:6, while the single 9 stays alone.
    EXPECT_EQ(ImapUidSet({9, 1, 2, 3, 5, 6}), "1:3,5:6,9");
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, AppendsAStreamAfterTheContinuationWithFlagsDateAndProgress) {
    // Twenty bytes: 10 for the header's text, 4 for its line end and the blank line, 4 for the
    // word and 2 for the last break. This is the {20} of the script.
    const std::string message = "Subject: x\r\n\r\nbody\r\n";
    const std::string date = ImapDateTime(EncodeDate(2026, 3, 5) + EncodeTime(14, 3, 9));
    // Compares the opening quote, the date, the time and the blanks, 1 + 11 + 1 + 8 + 1 = 22
    // characters. The zone after them depends on the machine and is left out; the script takes it
    // from the same function.
    EXPECT_EQ(date.substr(0, 22), "\"05-Mar-2026 14:03:09 ");
    ImapSession session({Login(),
                         {"A0002 APPEND Drafts (\\Seen \\Draft) " + date + " {20}\r\n", "+ go\r\n"},
                         {message + "\r\n", "A0002 OK [APPENDUID 38505 3955] done\r\n"},
                         {"A0003 APPEND Gone {20}\r\n", "A0003 NO [TRYCREATE] no such mailbox\r\n"},
                         {"A0004 NOOP\r\n", "A0004 OK done\r\n"}});
    std::vector<int64_t> progress;
    session.Client.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
        EXPECT_EQ(ATotal, 20);
        progress.push_back(ADone);
    };
    session.Client.Open();
    TMemoryStream source;
    source.WriteBuffer(message.data(), int64_t(message.size()));
    // Writing has left the position at the end, with nothing there to read, so the stream is
    // rewound before it is sent.
    source.SetPosition(0);
    // The same moment as in the script's date: a date is a count of days and a time a fraction of
    // one, so the two can be added.
    const TqmImapAppendResult result = session.Client.Append(
        "Drafts", source, {"\\Seen", "\\Draft"}, EncodeDate(2026, 3, 5) + EncodeTime(14, 3, 9));
    EXPECT_EQ(result.UidValidity, 38505);
    EXPECT_EQ(result.Uid, 3955);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 20);
    // The first Append has read the stream, so it is rewound once more; the second command has to
    // announce 20 bytes again.
    source.SetPosition(0);
    // The refusal in place of the continuation: nothing of the message goes.
    const EqmImapError refused = ImapErrorOf([&] { session.Client.Append("Gone", source); });
    EXPECT_EQ(refused.ResponseCode(), "TRYCREATE");
    // The script expects this NOOP straight after the refusal, which shows that no byte of the
    // message went out in between.
    session.Client.Noop();
    EXPECT_EQ(session.Failure(), "");
}

// A Close while the message goes out stops the APPEND and the connection.
TEST(Imap, CloseStopsAnAppendInTheMiddleOfTheLiteral) {
    TqmScriptedServer server;
    // 8388608 is 8 << 20, the size set below. The server says go and then stalls, so the client is
    // still busy with the literal when the handler closes it.
    server.Send(cGreeting)
        .Expect("A0001 LOGIN tim pw\r\n")
        .Send(cLoginOk)
        .Expect("A0002 APPEND INBOX {8388608}\r\n")
        .Send("+ go\r\n")
        .Stall(3000);
    server.Start();
    TqmImap client;
    client.SetServer(server.Address());
    client.SetPort(server.Port());
    client.SetTimeOut(5000);
    client.SetUserName("tim");
    client.SetPassword("pw");
    client.Open();
    TMemoryStream source;
    source.SetSize(8 << 20);
    std::memset(source.Memory(), 'x', 8 << 20);
    client.OnProgress = [&](TPersistent*, int64_t ADone, int64_t) {
        // The report at 0 is passed over, so the stop falls inside the literal. The check of
        // Active keeps a later report from closing a second time.
        if (ADone > 0 && client.Active())
            client.Close();
    };
    EXPECT_THROW(client.Append("INBOX", source), EqmSocketError);
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.InProgress());
    // The position shows how far the source was read: the rest of the literal was dropped and not
    // sent after the stop.
    EXPECT_LT(source.Position(), 8 << 20);
}

TEST(Imap, SearchCriteriaGoAsArgumentsOfTheCommandWriter) {
    using S = TqmImapSearch;
    // Late in the day on purpose: the search knows dates alone, so the time has to fall away and
    // not round up to the 6th. Adding 2 moves on by two days.
    const TDateTime march5 = EncodeDate(2026, 3, 5) + EncodeTime(23, 59, 0);
    // And puts keys side by side, Or and Not write theirs in front, and a joined pair inside Or
    // needs parentheses because OR takes exactly two keys. A negative size becomes 0, as IMAP has
    // no sign for numbers. CHARSET is added just where a text goes beyond ASCII; the accented word
    // has 4 characters but 5 bytes, hence {5+}.
    const struct {
        S Criteria;
        std::string Wire;
    } cases[] = {
        {S::All(), "ALL"},
        {S::From("tim@example.org").And(S::Unseen()), "FROM tim@example.org UNSEEN"},
        {S::Subject("two words").And(S::Since(march5)).And(S::Before(march5 + 2)),
         "SUBJECT \"two words\" SINCE 5-Mar-2026 BEFORE 7-Mar-2026"},
        {S::Or(S::To("a\"b"), S::Seen().And(S::Larger(1000))),
         "OR TO \"a\\\"b\" (SEEN LARGER 1000)"},
        {S::Not(S::Uids("1:5,9")).And(S::Keyword("$Work")).And(S::Smaller(-3)),
         "NOT UID 1:5,9 KEYWORD $Work SMALLER 0"},
        {S::Not(S::Or(S::Flagged(), S::Deleted())), "NOT OR FLAGGED DELETED"},
        // A search text with a line break is a literal, never a second command.
        {S::Body("x\r\nA9 DELETE INBOX"), "BODY {18+}\r\nx\r\nA9 DELETE INBOX"},
        {S::Subject("caf\xc3\xa9"), "CHARSET UTF-8 SUBJECT {5+}\r\ncaf\xc3\xa9"},
    };
    // LITERAL+ is offered so that a case with a literal stays one step like the others.
    std::vector<TStep> steps = {
        {"A0001 LOGIN tim pw\r\n", "A0001 OK [CAPABILITY IMAP4rev1 LITERAL+] Logged in\r\n"}};
    // The login has used 1. The number then grows with each case, as all of them share one
    // session.
    int tag = 2;
    for (const auto& c : cases) {
        char text[8];
        std::snprintf(text, sizeof text, "A%04d", tag++);
        // The hits come unsorted and in two responses, 7 3 and 12; Search has to join and sort
        // them into 3, 7, 12.
        steps.push_back({std::string(text) + " UID SEARCH " + c.Wire + "\r\n",
                         "* SEARCH 7 3\r\n* SEARCH 12\r\n" + std::string(text) + " OK done\r\n"});
    }
    ImapSession session(steps);
    session.Client.Open();
    for (const auto& c : cases)
        EXPECT_EQ(session.Client.Search(c.Criteria), (std::vector<int64_t>{3, 7, 12})) << c.Wire;
    // Raised while the criteria are built, before any command exists. Keywords and sets have no
    // quoted form, so a blank in them cannot be sent.
    EXPECT_THROW(S::Keyword("two words"), EqmTcpClientError);
    EXPECT_THROW(S::Uids("1 OR 2"), EqmTcpClientError);
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, SearchUnderEsearchTakesOnlyItsOwnResult) {
    // The first ESEARCH names the tag A0001, which is another command's, so its 99 must not get
    // into the result. The second search gets no ESEARCH at all, which means no hits.
    ImapSession session(
        {{"A0001 LOGIN tim pw\r\n", "A0001 OK [CAPABILITY IMAP4rev1 ESEARCH] Logged in\r\n"},
         {"A0002 UID SEARCH RETURN (ALL) SEEN\r\n",
          "* ESEARCH (TAG \"A0001\") UID ALL 99\r\n* ESEARCH (TAG \"A0002\") UID ALL 1:3,7\r\n"
          "A0002 OK done\r\n"},
         {"A0003 UID SEARCH RETURN (ALL) UNSEEN\r\n", "A0003 OK nothing found\r\n"},
         {"A0004 UID SEARCH RETURN (ALL) ALL\r\n",
          "* ESEARCH (TAG \"A0004\") UID ALL 1:99999999999\r\nA0004 OK done\r\n"}});
    session.Client.Open();
    EXPECT_EQ(session.Client.Search(TqmImapSearch::Seen()), (std::vector<int64_t>{1, 2, 3, 7}));
    EXPECT_TRUE(session.Client.Search(TqmImapSearch::Unseen()).empty());
    // A few bytes that would stand for more UIDs than a mailbox holds.
    try {
        session.Client.Search(TqmImapSearch::All());
        ADD_FAILURE() << "taken";
    } catch (const EqmTcpClientError& e) {
        EXPECT_EQ(e.ErrorCode(), cImapSyntaxError);
    }
    // Ranges are written out but the order stays as given, and the 5 remains in front.
    EXPECT_EQ(ParseImapSet("5,1:3"), (std::vector<int64_t>{5, 1, 2, 3}));
    EXPECT_THROW(ParseImapSet("1,"), EqmTcpClientError);
    // The star stands for the last message, a number that the text alone does not tell.
    EXPECT_THROW(ParseImapSet("*"), EqmTcpClientError);
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, FetchSummariesAsTypedRecordsInBatches) {
    // The order of the fields is fixed: date, subject, from, sender, reply-to, to, cc, bcc,
    // in-reply-to, message-id. In the To list the first entry, without a host, opens a group and
    // the last, all NIL, closes it, so just one of the three is an address.
    const std::string envelope =
        "ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700\" \"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\" "
        "((\"=?ISO-8859-1?Q?J=F6rg?=\" NIL \"joerg\" \"example.org\")) NIL NIL "
        "((NIL NIL \"team\" NIL)(\"Tim\" NIL \"tim\" \"example.com\")(NIL NIL NIL NIL)) "
        "NIL NIL \"<a@b>\" \"<id@example.org>\")";
    // Of the four UIDs asked for, two are answered. The FETCH of message 4 has no UID and is a
    // mere change of flags, so it must not become a summary. The second subject comes as a literal
    // of 4 bytes with a line break inside.
    ImapSession session(
        {Login(),
         {"A0002 UID FETCH 1:3,5 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)\r\n",
          "* 1 FETCH (UID 1 FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
          "RFC822.SIZE 4286 " +
              envelope +
              ")\r\n"
              "* 9 EXISTS\r\n* 4 FETCH (FLAGS (\\Deleted))\r\n"
              "* 2 FETCH (UID 2 RFC822.SIZE 10 ENVELOPE (NIL {4}\r\nx\r\ny NIL NIL NIL NIL "
              "NIL NIL NIL NIL))\r\nA0002 OK done\r\n"},
         {"A0003 UID FETCH 7:8 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)\r\n",
          "* 7 FETCH (UID 7 RFC822.SIZE 1)\r\nA0003 OK done\r\n"},
         {"A0004 UID FETCH 9 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)\r\n",
          "* 8 FETCH (UID 9 RFC822.SIZE 2)\r\nA0004 OK done\r\n"}});
    session.Client.Open();
    const std::vector<TqmImapSummary> summaries = session.Client.FetchSummaries("1:3,5");
    ASSERT_EQ(summaries.size(), 2u);
    const TqmImapSummary& first = summaries[0];
    EXPECT_EQ(first.SequenceNumber, 1);
    EXPECT_EQ(first.Uid, 1);
    EXPECT_EQ(first.Flags, std::vector<std::string>{"\\Seen"});
    EXPECT_EQ(first.Size, 4286);
    int year, month, day;
    DecodeDate(first.InternalDate, year, month, day);
    // The reader's zone can move the day, so its last digit is dropped: 17 / 10 * 10 is 10, as it
    // is for 16. With 19960000 for the year and 700 for the month this gives 19960710.
    EXPECT_EQ(year * 10000 + month * 100 + day / 10 * 10, 19960710);
    // The literal is split because e is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(first.Envelope.Subject, "Gr\xc3\xbc\xc3\x9f"
                                      "e");
    ASSERT_EQ(first.Envelope.From.size(), 1u);
    EXPECT_EQ(first.Envelope.From[0].Name, "J\xc3\xb6rg");
    EXPECT_EQ(first.Envelope.From[0].Address, "joerg@example.org");
    ASSERT_EQ(first.Envelope.To.size(), 1u);
    EXPECT_EQ(first.Envelope.To[0].Address, "tim@example.com");
    // NIL stays an empty list; the sender is not filled in from From.
    EXPECT_TRUE(first.Envelope.Sender.empty());
    EXPECT_EQ(first.Envelope.InReplyTo, "<a@b>");
    EXPECT_EQ(first.Envelope.MessageId, "<id@example.org>");
    EXPECT_EQ(summaries[1].Envelope.Subject, "x\r\ny");
    // The second FETCH had no INTERNALDATE, and the missing date reads as 0.
    EXPECT_EQ(summaries[1].InternalDate, 0);
    EXPECT_EQ(session.Client.Mailbox().Exists, 9);
    session.Client.SetSummaryBatchSize(2);
    // The UIDs are sorted and cut into batches of two, so 9, 8, 7 gives the commands 7:8 and 9.
    // UID 8 gets no answer and is left out, which makes 9 the second of two results.
    const std::vector<TqmImapSummary> batched = session.Client.FetchSummariesInBatches({9, 8, 7});
    ASSERT_EQ(batched.size(), 2u);
    EXPECT_EQ(batched[1].Uid, 9);
    EXPECT_EQ(session.Failure(), "");
}

namespace {

// Wraps the text in a FETCH response and runs it through the real reader. Data holds the number,
// the word FETCH and the list; in that list item 0 is the name BODYSTRUCTURE and item 1 its value.
// The texts use quoted strings, so no literals are passed.
TqmImapBodyPart BodyOf(const std::string& AText) {
    return ImapBodyStructureOf(
        TqmImapReader::Parse("* 1 FETCH (BODYSTRUCTURE " + AText + ")", {}).Data[2].Items[1]);
}

} // namespace

// Sections as BODY[...] names them: from a multipart's own number, and from
// a message/rfc822 part's number for the body it encloses.
TEST(ImapBodyStructure, PartsWithSectionsTypesParametersAndDispositions) {
    const TqmImapBodyPart body = BodyOf(
        "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 120 4 NIL NIL "
        "NIL NIL)"
        "((\"TEXT\" \"html\" NIL NIL NIL \"7bit\" 300 9)(\"image\" \"png\" (\"name\" \"a.png\") "
        "\"<img@x>\" NIL \"base64\" 2048 NIL (\"inline\" NIL) NIL) \"related\" (\"type\" "
        "\"text/html\"))"
        "(\"application\" \"pdf\" (\"NAME\" \"=?UTF-8?Q?Gr=C3=BC=C3=9Fe.pdf?=\") NIL \"the "
        "report\" "
        "\"base64\" 4096 NIL (\"ATTACHMENT\" (\"filename*\" \"utf-8''%C3%A4.pdf\")) (\"de\" "
        "\"en\") \"doc/a\")"
        "(\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 500 (NIL \"inner\" NIL NIL NIL NIL NIL NIL "
        "NIL NIL) ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)(\"text\" \"plain\" NIL NIL NIL "
        "\"8bit\" 20 2) \"alternative\") 12)"
        " \"mixed\" (\"boundary\" \"b1\") NIL NIL)");
    EXPECT_EQ(body.MimeType(), "multipart/mixed");
    // The outer multipart has no number of its own; its children count from 1.
    EXPECT_EQ(body.Section, "");
    EXPECT_EQ(body.Parameter("BOUNDARY"), "b1");
    ASSERT_EQ(body.Parts.size(), 4u);
    const TqmImapBodyPart& text = body.Parts[0];
    EXPECT_EQ(text.Section, "1");
    EXPECT_EQ(text.Parameter("charset"), "utf-8");
    EXPECT_EQ(text.Encoding, "quoted-printable");
    EXPECT_EQ(text.Size, 120);
    EXPECT_EQ(text.Lines, 4);
    const TqmImapBodyPart& related = body.Parts[1];
    EXPECT_EQ(related.MimeType(), "multipart/related");
    EXPECT_EQ(related.Section, "2");
    ASSERT_EQ(related.Parts.size(), 2u);
    EXPECT_EQ(related.Parts[0].MimeType(), "text/html");
    EXPECT_EQ(related.Parts[1].Section, "2.2");
    EXPECT_EQ(related.Parts[1].Id, "<img@x>");
    EXPECT_EQ(related.Parts[1].Disposition, "inline");
    // This disposition has no parameters, so the name comes from the type's.
    EXPECT_EQ(related.Parts[1].FileName(), "a.png");
    const TqmImapBodyPart& pdf = body.Parts[2];
    EXPECT_EQ(pdf.Section, "3");
    EXPECT_EQ(pdf.Disposition, "attachment");
    EXPECT_EQ(pdf.Description, "the report");
    // The disposition's name goes before the type's.
    EXPECT_EQ(pdf.FileName(), "\xc3\xa4.pdf");
    EXPECT_EQ(pdf.Languages, (std::vector<std::string>{"de", "en"}));
    EXPECT_EQ(pdf.Location, "doc/a");
    const TqmImapBodyPart& message = body.Parts[3];
    EXPECT_EQ(message.Section, "4");
    EXPECT_EQ(message.Envelope.Subject, "inner");
    EXPECT_EQ(message.Lines, 12);
    ASSERT_EQ(message.Parts.size(), 1u);
    // The multipart inside the message shares the message's number, and its children then count on
    // from it as 4.1 and 4.2. A section alone therefore does not tell the message from its body.
    EXPECT_EQ(message.Parts[0].Section, "4");
    ASSERT_EQ(message.Parts[0].Parts.size(), 2u);
    EXPECT_EQ(message.Parts[0].Parts[1].Section, "4.2");
    EXPECT_EQ(message.Parts[0].Parts[1].Size, 20);
    // A section that no part has gives a null pointer, so the check comes before the pointer is
    // used.
    ASSERT_NE(body.Find("2.2"), nullptr);
    EXPECT_EQ(body.Find("2.2")->SubType, "png");
    EXPECT_EQ(body.Find("9"), nullptr);
    std::vector<std::string> leaves;
    // Multiparts are left out, as they have no content of their own. The enclosed message counts
    // as a leaf, since it can be saved as a whole, and the texts inside it follow.
    for (const TqmImapBodyPart* part : body.Leaves())
        leaves.push_back(part->Section + ' ' + part->MimeType());
    EXPECT_EQ(leaves, (std::vector<std::string>{"1 text/plain", "2.1 text/html", "2.2 image/png",
                                                "3 application/pdf", "4 message/rfc822",
                                                "4.1 text/plain", "4.2 text/plain"}));
    // Without a disposition the type's name is used, and its encoded word is decoded.
    EXPECT_EQ(BodyOf("(\"application\" \"pdf\" (\"name\" \"=?UTF-8?Q?Gr=C3=BC=C3=9Fe.pdf?=\") NIL "
                     "NIL \"base64\" 1)")
                  .FileName(),
              "Gr\xc3\xbc\xc3\x9f"
              "e.pdf");
}

TEST(ImapBodyStructure, SinglePartMessagesAndBrokenOnes) {
    const TqmImapBodyPart single =
        BodyOf("(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92)");
    // A message that is not a multipart still has one part to fetch, and that is number 1.
    EXPECT_EQ(single.Section, "1");
    EXPECT_EQ(single.MimeType(), "text/plain");
    EXPECT_EQ(single.Encoding, "7bit");
    EXPECT_EQ(single.Lines, 92);
    EXPECT_EQ(single.Leaves().size(), 1u);
    // Too few fields, or nested past any real message: no part, no crash.
    EXPECT_EQ(BodyOf("(\"text\" \"plain\")").Type, "");
    EXPECT_EQ(BodyOf("NIL").Type, "");
    std::string deep = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)";
    // Wraps the part in 200 multiparts, one around the other. The outermost has to survive as a
    // multipart; how many levels below it are kept is left open here.
    for (int i = 0; i < 200; ++i)
        deep = "(" + deep + " \"mixed\")";
    const TqmImapBodyPart nested = BodyOf(deep);
    EXPECT_TRUE(nested.IsMultipart());
}

TEST(Imap, SequenceNumbersOnRequestAndModSeqUnderCondstore) {
    // The fetch still asks for the UID although the messages are named by number, and MODSEQ joins
    // the list because CONDSTORE was enabled first.
    ImapSession session(
        {{"A0001 LOGIN tim pw\r\n",
          "A0001 OK [CAPABILITY IMAP4rev1 ENABLE CONDSTORE] Logged in\r\n"},
         {"A0002 ENABLE CONDSTORE\r\n", "* ENABLED CONDSTORE\r\nA0002 OK\r\n"},
         {"A0003 SEARCH UNSEEN\r\n", "* SEARCH 2 4\r\nA0003 OK done\r\n"},
         {"A0004 FETCH 2,4 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE MODSEQ)\r\n",
          "* 2 FETCH (UID 31 RFC822.SIZE 5 MODSEQ (624140003) BODYSTRUCTURE (\"text\" \"plain\" "
          "NIL NIL NIL \"7bit\" 5 1))\r\nA0004 OK done\r\n"},
         {"A0005 STORE 2 +FLAGS.SILENT (\\Seen)\r\n", "A0005 OK done\r\n"},
         {"A0006 COPY 2 Trash\r\n", "A0006 OK done\r\n"},
         {"A0007 FETCH 2 (UID BODY.PEEK[])\r\n",
          "* 2 FETCH (UID 31 BODY[] {5}\r\nhello)\r\nA0007 OK done\r\n"}});
    session.Client.Open();
    session.Client.Enable({"CONDSTORE"});
    // From here on the same calls take and return sequence numbers, and the commands lose their
    // UID prefix. Such numbers shift with each expunge, so a caller must not keep them.
    session.Client.SetUseUid(false);
    EXPECT_EQ(session.Client.Search(TqmImapSearch::Unseen()), (std::vector<int64_t>{2, 4}));
    const std::vector<TqmImapSummary> summaries = session.Client.FetchSummaries("2,4");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].SequenceNumber, 2);
    EXPECT_EQ(summaries[0].Uid, 31);
    EXPECT_EQ(summaries[0].ModSeq, 624140003);
    EXPECT_EQ(summaries[0].BodyStructure.MimeType(), "text/plain");
    session.Client.Store("2", TqmImapStoreMode::Add, {"\\Seen"});
    session.Client.Copy("2", "Trash");
    TMemoryStream stream;
    // The 2 is a sequence number here, so the reply is matched by its own number, and the UID 31
    // in it must not get in the way.
    EXPECT_TRUE(session.Client.RetrieveToStream(2, stream));
    EXPECT_EQ(stream.DataString(), "hello");
    EXPECT_EQ(session.Failure(), "");
}

// A range names its start in the reply; an empty literal, a quoted string and
// NIL are bodies too; a part is decoded across reads that cut it anywhere.
TEST(Imap, PartialFetchRangesEmptyBodiesAndDecodedParts) {
    TqmScriptedServer server;
    // The base64 body counts 24 bytes with its two line breaks and is cut between IQ and its
    // padding. The quoted-printable one counts 25 and is cut right after an equals sign. In both
    // cases the decoder has to keep the unfinished group until the next read.
    server.Send(cGreeting)
        .Expect("A0001 LOGIN tim pw\r\n")
        .Send(cLoginOk)
        .Expect("A0002 UID FETCH 7 (UID BODY.PEEK[2]<100.5>)\r\n")
        .Send("* 1 FETCH (UID 7 BODY[2]<100> {5}\r\nabcde)\r\nA0002 OK done\r\n")
        .Expect("A0003 UID FETCH 7 (UID BODY.PEEK[3])\r\n")
        .Send("* 1 FETCH (UID 7 BODY[3] {0}\r\n)\r\nA0003 OK done\r\n")
        .Expect("A0004 UID FETCH 7 (UID BODY.PEEK[4])\r\n")
        .Send("* 1 FETCH (UID 7 BODY[4] \"quoted\")\r\nA0004 OK done\r\n")
        .Expect("A0005 UID FETCH 7 (UID BODY.PEEK[2])\r\n")
        .Send("* 1 FETCH (UID 7 BODY[2] {24}\r\nSGVsbG8s")
        .Wait(30)
        .Send("IHdvcmxk\r\nIQ")
        .Wait(30)
        .Send("==\r\n)\r\nA0005 OK done\r\n")
        .Expect("A0006 UID FETCH 7 (UID BODY.PEEK[1])\r\n")
        .Send("* 1 FETCH (UID 7 BODY[1] {25}\r\ncaf=C3=A9 =\r\nnext=")
        .Wait(30)
        .Send("3D\r\nend)\r\nA0006 OK done\r\n")
        .Expect("A0007 UID FETCH 7 (UID BODY.PEEK[TEXT])\r\n")
        .Send("* 1 FETCH (UID 7 BODY[TEXT] {3}\r\nall)\r\nA0007 OK done\r\n")
        .Expect("A0008 UID FETCH 8 (UID BODY.PEEK[2])\r\n")
        .Send("A0008 OK done\r\n")
        .Drain();
    server.Start();
    TqmImap client;
    client.SetServer(server.Address());
    client.SetPort(server.Port());
    client.SetTimeOut(5000);
    client.SetUserName("tim");
    client.SetPassword("pw");
    client.Open();
    TMemoryStream range, empty, quoted, base64, qp, whole, none;
    // Section, then offset, then count: they become <100.5> in the command. The reply repeats the
    // 100 alone, so the match must not expect the length.
    EXPECT_TRUE(client.RetrieveRange(7, range, "2", 100, 5));
    EXPECT_EQ(range.DataString(), "abcde");
    // An empty body was still found, so the result is true with nothing in the stream; false is
    // for a message that did not come, as with UID 8 below.
    EXPECT_TRUE(client.RetrieveToStream(7, empty, "3"));
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_TRUE(client.RetrieveToStream(7, quoted, "4"));
    EXPECT_EQ(quoted.DataString(), "quoted");
    TqmImapBodyPart part;
    part.Section = "2";
    part.Encoding = "base64";
    EXPECT_TRUE(client.RetrievePart(7, part, base64));
    EXPECT_EQ(base64.DataString(), "Hello, world!");
    part.Section = "1";
    part.Encoding = "quoted-printable";
    EXPECT_TRUE(client.RetrievePart(7, part, qp));
    // The equals sign at the line's end is a soft break and joins the lines, =3D gives a real
    // equals sign, and the plain line break stays.
    EXPECT_EQ(qp.DataString(), "caf\xc3\xa9 next=\r\nend");
    // A top-level multipart is the text after the message's header; raw when asked.
    part.Section.clear();
    // An empty section is sent as TEXT. The false switches decoding off, since the part still
    // carries the encoding of the previous fetch.
    EXPECT_TRUE(client.RetrievePart(7, part, whole, false));
    EXPECT_EQ(whole.DataString(), "all");
    part.Section = "2";
    EXPECT_FALSE(client.RetrievePart(8, part, none));
    // Lowered before Close, as the script has no answer for LOGOUT.
    client.SetTimeOut(100);
    client.Close();
    EXPECT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failure(), "");
}

TEST(Imap, IdentifiesItselfWhenOfferedAndKeepsTheAnswer) {
    // Built from the program's version constant, so a new version does not break the test.
    const std::string id =
        std::string("A0002 ID (\"name\" \"Post Gauge\" \"version\" \"") + VersionText + "\")\r\n";
    {
        ImapSession session(
            {{"A0001 LOGIN tim pw\r\n", "A0001 OK [CAPABILITY IMAP4rev1 ID] Logged in\r\n"},
             {id, "* ID (\"name\" \"Dovecot\" \"support-url\" NIL)\r\nA0002 OK done\r\n"}});
        session.Client.Open();
        // The fields keep the server's order, and a value of NIL becomes an empty string.
        EXPECT_EQ(session.Client.ServerId(),
                  (std::vector<TqmImapField>{{"name", "Dovecot"}, {"support-url", ""}}));
        EXPECT_EQ(session.Failure(), "");
    }
    // A refusal does not fail the login; without leave nothing is sent.
    ImapSession refused(
        {{"A0001 LOGIN tim pw\r\n", "A0001 OK [CAPABILITY IMAP4rev1 ID] Logged in\r\n"},
         {id, "A0002 BAD no\r\n"}});
    refused.Client.Open();
    EXPECT_TRUE(refused.Client.ServerId().empty());
    EXPECT_EQ(refused.Failure(), "");
    ImapSession quiet(
        {{"A0001 LOGIN tim pw\r\n", "A0001 OK [CAPABILITY IMAP4rev1 ID] Logged in\r\n"},
         {"A0002 NOOP\r\n", "A0002 OK done\r\n"}});
    // Set before Open, because the ID goes out as part of it. The script then expects NOOP under
    // A0002, so an ID sent all the same would break it.
    quiet.Client.SetSendClientId(false);
    quiet.Client.Open();
    quiet.Client.Noop();
    EXPECT_EQ(quiet.Failure(), "");
}

namespace {

// Turns a notification into one short line, so that a test can compare a whole run as a list of
// strings. Flags are added for a FETCH alone.
std::string IdleLine(const TqmImapIdleNotification& ANotification) {
    const char* kind = ANotification.Kind == TqmImapIdleKind::Exists    ? "EXISTS"
                       : ANotification.Kind == TqmImapIdleKind::Expunge ? "EXPUNGE"
                                                                        : "FETCH";
    std::string line = std::to_string(ANotification.Number) + ' ' + kind;
    if (ANotification.Kind == TqmImapIdleKind::Fetch)
        for (const std::string& flag : ANotification.Fetch.Flags)
            line += ' ' + flag;
    return line;
}

} // namespace

// Each change is told as it arrives, one in the middle of a read included;
// the handler's wish ends the IDLE with DONE and its tagged reply.
TEST(Imap, IdleNotifiesEachChangeUntilTheHandlerEndsIt) {
    // The first reply breaks off within RECENT and the rest follows after a pause of 50, without
    // anything expected in between. The 6 EXISTS stands between DONE and the tagged reply, where a
    // server may still report changes.
    ImapSession session({Login(),
                         {"A0002 IDLE\r\n", "+ idling\r\n* 4 EXISTS\r\n* 2 EXPUNGE\r\n* 1 FETCH "
                                            "(FLAGS (\\Seen) UID 3)\r\n* 1 RE"},
                         {"", "CENT\r\n* 5 EXISTS\r\n", 50},
                         {"DONE\r\n", "* 6 EXISTS\r\nA0002 OK IDLE terminated\r\n"},
                         {"A0003 NOOP\r\n", "A0003 OK done\r\n"}});
    std::vector<std::string> lines;
    session.Client.OnIdleNotification = [&](TComponent*, const TqmImapIdleNotification& A,
                                            bool& AEndIdle) {
        lines.push_back(IdleLine(A));
        // Set anew with each call, so the wish is true for 5 EXISTS alone. The 6 EXISTS that
        // follows sets it to false, which does not take back the end already asked for.
        AEndIdle = A.Kind == TqmImapIdleKind::Exists && A.Number == 5;
    };
    session.Client.Open();
    session.Client.Idle();
    // RECENT is not among the notified changes. The last entry arrived after DONE and is told all
    // the same.
    EXPECT_EQ(lines, (std::vector<std::string>{"4 EXISTS", "2 EXPUNGE", "1 FETCH \\Seen",
                                               "5 EXISTS", "6 EXISTS"}));
    EXPECT_EQ(session.Client.Mailbox().Exists, 6);
    EXPECT_FALSE(session.Client.InProgress());
    // Outside Idle nothing is notified.
    session.Client.Noop();
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_EQ(session.Failure(), "");
}

TEST(Imap, IdleRenewsItselfAndPollsWithNoopWithoutIdle) {
    // The first two rounds bring no change, so it is the interval that makes the client send DONE
    // and start anew under the next tag. The third brings an EXISTS, and the handler ends the
    // wait.
    ImapSession renewed({Login(),
                         {"A0002 IDLE\r\n", "+ idling\r\n"},
                         {"DONE\r\n", "A0002 OK done\r\n"},
                         {"A0003 IDLE\r\n", "+ idling\r\n"},
                         {"DONE\r\n", "A0003 OK done\r\n"},
                         {"A0004 IDLE\r\n", "+ idling\r\n* 2 EXISTS\r\n"},
                         {"DONE\r\n", "A0004 OK done\r\n"}});
    renewed.Client.SetIdleRenewInterval(50);
    renewed.Client.OnIdleNotification = [](TComponent*, const TqmImapIdleNotification&,
                                           bool& AEndIdle) { AEndIdle = true; };
    renewed.Client.Open();
    renewed.Client.Idle();
    EXPECT_EQ(renewed.Failure(), "");

    // This login does not offer IDLE, so Idle sends NOOP at each interval. The first poll finds
    // nothing and the wait goes on; the second brings the change that ends it, without a DONE.
    ImapSession polled({{"A0001 LOGIN tim pw\r\n", "A0001 OK [CAPABILITY IMAP4rev1] Logged in\r\n"},
                        {"A0002 NOOP\r\n", "A0002 OK done\r\n"},
                        {"A0003 NOOP\r\n", "* 3 EXPUNGE\r\nA0003 OK done\r\n"}});
    polled.Client.SetIdlePollInterval(50);
    std::vector<std::string> lines;
    polled.Client.OnIdleNotification = [&](TComponent*, const TqmImapIdleNotification& A,
                                           bool& AEndIdle) {
        lines.push_back(IdleLine(A));
        AEndIdle = true;
    };
    polled.Client.Open();
    polled.Client.Idle();
    EXPECT_EQ(lines, std::vector<std::string>{"3 EXPUNGE"});
    EXPECT_EQ(polled.Failure(), "");
}

// A Close posted during IDLE is a Stop: DONE goes out, no LOGOUT, 10038. A
// BYE ends it as it ends any command, and a refused IDLE raises.
TEST(Imap, IdleStoppedByCloseOrEndedByTheServer) {
    {
        TqmScriptedServer server;
        server.Send(cGreeting)
            .Expect("A0001 LOGIN tim pw\r\n")
            .Send(cLoginOk)
            .Expect("A0002 IDLE\r\n")
            .Send("+ idling\r\n* 1 EXISTS\r\n")
            .Expect("DONE\r\n")
            .Drain();
        server.Start();
        TqmImap client;
        client.SetServer(server.Address());
        client.SetPort(server.Port());
        client.SetTimeOut(5000);
        client.SetUserName("tim");
        client.SetPassword("pw");
        client.OnIdleNotification = [&](TComponent*, const TqmImapIdleNotification&, bool&) {
            // The Close is posted and not called, so it runs from the queue after the handler has
            // returned, while Idle is still waiting.
            TqmMessageQueue::Current().Post([&] { client.Close(); });
        };
        client.Open();
        try {
            client.Idle();
            FAIL() << "no error";
        } catch (const EqmSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), WSAENOTSOCK);
        }
        EXPECT_TRUE(client.Stopped());
        EXPECT_FALSE(client.Active());
        EXPECT_FALSE(client.InProgress());
        EXPECT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failure(), "");
        // The whole traffic is searched, as the end of the script alone would not show whether a
        // LOGOUT followed the DONE.
        EXPECT_EQ(server.Received().find("LOGOUT"), std::string::npos);
    }
    ImapSession bye({Login(), {"A0002 IDLE\r\n", "+ idling\r\n* BYE shutting down\r\n"}});
    bye.Client.Open();
    EXPECT_EQ(ImapErrorOf([&] { bye.Client.Idle(); }).ErrorCode(), cImapBye);
    EXPECT_FALSE(bye.Client.Active());
    // A response that stops half-way is overdue after TimeOut, as in any command.
    ImapSession stalled({Login(), {"A0002 IDLE\r\n", "+ idling\r\n* 1 FETCH (X {100}\r\npart"}});
    stalled.Client.Open();
    // Lowered after Open, so the login keeps the longer limit. A quiet IDLE may last, but here a
    // literal of 100 bytes has begun and 4 of them have come.
    stalled.Client.SetTimeOut(300);
    try {
        stalled.Client.Idle();
        ADD_FAILURE() << "no error";
    } catch (const EqmSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), cTimeoutError);
    }
    EXPECT_FALSE(stalled.Client.Active());
    ImapSession refused({Login(), {"A0002 IDLE\r\n", "A0002 BAD no mailbox selected\r\n"}});
    refused.Client.Open();
    // The tagged BAD comes where the plus sign was due, so the client never gets into the idle
    // state and has no DONE to send.
    EXPECT_EQ(ImapErrorOf([&] { refused.Client.Idle(); }).ErrorCode(), cImapBad);
    EXPECT_EQ(refused.Failure(), "");
}
