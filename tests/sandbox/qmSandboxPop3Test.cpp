/*
 * Talks POP3 to a running sandbox and compares its replies, after testing the dot-stuffed reply
 * form on its own. Messages are put straight into the maildir, so nothing here depends on SMTP. A
 * test reads the greeting first, then sends a command and reads its status line; where a
 * multi-line reply follows, it must read that block too, or the leftover lines would be taken for
 * the next answer. Deletion marks belong to a session and reach the maildir at QUIT.
 */
#include "postgauge/sandbox/qmSandboxPop3.h"
#include "postgauge/sandbox/qmMaildir.h"
#include "postgauge/sandbox/qmSandboxServer.h"
#include "postgauge/security/qmCryptHash.h"
#include "postgauge/text/qmEncoder.h"

#include "qmSandboxTestUtils.h"

#include <gtest/gtest.h>

using namespace qm;

namespace {

// Two body lines start with a dot, so they leave the server as "..hidden dot" and "...".
const std::string FirstMessage = "Subject: one\r\n\r\n.hidden dot\r\n..\r\nend\r\n";
// Has two header lines and three body lines, so a TOP for one line has to cut inside the body.
const std::string SecondMessage = "Subject: two\r\nX: y\r\n\r\nl1\r\nl2\r\nl3\r\n";

// Gives the first word of a reply. For a bare "+OK" the find returns npos and substr then keeps
// the whole line.
std::string Status(const std::string& ALine) {
    return ALine.substr(0, ALine.find(' '));
}

} // namespace

class SandboxPop3 : public TqmSandboxFixture {
protected:
    // The sandbox has to be started first, because the maildir it uses is asked for afterwards.
    // The order of delivery makes FirstMessage number 1 and SecondMessage number 2.
    void StartWithMessages(bool AAccount = true) {
        StartSandbox(false, 0, AAccount);
        TqmMaildir maildir(Sandbox.MaildirInUse());
        maildir.Deliver(FirstMessage);
        maildir.Deliver(SecondMessage);
    }
    // Returns a session ready for mailbox commands. The checks are EXPECT ones because the ASSERT
    // macros return without a value and cannot be used in a function that returns one. Destroying
    // the client closes the connection without a QUIT.
    std::unique_ptr<TqmLineClient> LoggedIn() {
        auto client = std::make_unique<TqmLineClient>(Sandbox.Pop3Port());
        EXPECT_EQ(Status(client->Line()), "+OK");
        EXPECT_EQ(client->Pop3Command(std::string("USER ") + TestUser), "+OK");
        EXPECT_EQ(client->Pop3Command(std::string("PASS ") + TestPassword), "+OK Logged in");
        return client;
    }
};

TEST(Pop3Block, DotStuffsAndCutsForTop) {
    std::string message = "A: 1\r\n\r\n.a\r\nb\r\n.\r\nc\r\n";
    EXPECT_EQ(Pop3Block(message), "A: 1\r\n\r\n..a\r\nb\r\n..\r\nc\r\n.\r\n");
    // A limit of 0 still sends the header and the blank line after it; the limit counts body lines
    // alone.
    EXPECT_EQ(Pop3Block(message, 0), "A: 1\r\n\r\n.\r\n");
    // The two lines kept are ".a" and "b". The cut comes before the lone dot, and the terminator
    // follows directly.
    EXPECT_EQ(Pop3Block(message, 2), "A: 1\r\n\r\n..a\r\nb\r\n.\r\n");
    // The body has four lines, so 99 cuts nothing.
    EXPECT_EQ(Pop3Block(message, 99), Pop3Block(message));
    // Even an empty message needs the terminator, or a client would wait for more.
    EXPECT_EQ(Pop3Block(""), ".\r\n");
}

TEST_F(SandboxPop3, GreetingCarriesAFreshTimeStamp) {
    StartSandbox();
    TqmLineClient first(Sandbox.Pop3Port()), second(Sandbox.Pop3Port());
    std::string a = first.Line(), b = second.Line();
    EXPECT_EQ(Status(a), "+OK");
    // The time stamp starts at this bracket and runs to the end of the line, which is what the
    // APOP test relies on when it cuts the stamp out.
    size_t open = a.find('<');
    ASSERT_NE(open, std::string::npos) << a;
    EXPECT_EQ(a.back(), '>');
    EXPECT_NE(a.find("@localhost>", open), std::string::npos) << a;
    // APOP hashes the stamp with the password, so a stamp that repeated would let a digest from
    // one session work in another.
    EXPECT_NE(a, b);
}

TEST_F(SandboxPop3, MailboxCommands) {
    StartWithMessages();
    auto client = LoggedIn();
    // 38 + 34 = 72 bytes, counted without the dots that are added for transport.
    int64_t total = int64_t(FirstMessage.size() + SecondMessage.size());
    EXPECT_EQ(client->Pop3Command("STAT"), "+OK 2 " + std::to_string(total));
    EXPECT_EQ(client->Pop3Command("LIST"), "+OK");
    EXPECT_EQ(client->Pop3Block(),
              (std::vector<std::string>{"1 " + std::to_string(FirstMessage.size()),
                                        "2 " + std::to_string(SecondMessage.size())}));
    EXPECT_EQ(client->Pop3Command("LIST 2"), "+OK 2 " + std::to_string(SecondMessage.size()));
    EXPECT_EQ(client->Pop3Command("UIDL"), "+OK");
    auto uids = client->Pop3Block();
    ASSERT_EQ(uids.size(), 2u);
    EXPECT_EQ(uids[0].substr(0, 2), "1 ");
    EXPECT_EQ(client->Pop3Command("RETR 1"),
              "+OK " + std::to_string(FirstMessage.size()) + " octets");
    // The client's block reader leaves the stuffing in place, so the stored line ".." shows up
    // here with three dots.
    EXPECT_EQ(client->Pop3Block(),
              (std::vector<std::string>{"Subject: one", "", "..hidden dot", "...", "end"}));
    EXPECT_EQ(Status(client->Pop3Command("TOP 2 1")), "+OK");
    // TOP with 1 gives both header lines, the blank line and the first of the three body lines.
    EXPECT_EQ(client->Pop3Block(), (std::vector<std::string>{"Subject: two", "X: y", "", "l1"}));
    EXPECT_EQ(Status(client->Pop3Command("DELE 1")), "+OK");
    EXPECT_EQ(client->Pop3Command("STAT"), "+OK 1 " + std::to_string(SecondMessage.size()));
    // A marked message can no longer be retrieved, though its file still exists at this point.
    EXPECT_EQ(Status(client->Pop3Command("RETR 1")), "-ERR");
    EXPECT_EQ(client->Pop3Command("LIST"), "+OK");
    EXPECT_EQ(client->Pop3Block().size(), 1u);
    // RSET clears the marks, so both messages count again below.
    EXPECT_EQ(client->Pop3Command("RSET"), "+OK");
    EXPECT_EQ(client->Pop3Command("STAT"), "+OK 2 " + std::to_string(total));
    EXPECT_EQ(client->Pop3Command("NOOP"), "+OK");
    // Marked anew after the RSET, so that QUIT has something to delete.
    EXPECT_EQ(Status(client->Pop3Command("DELE 1")), "+OK");
    // Deletion takes effect at QUIT only.
    EXPECT_EQ(Sandbox.MessageCount(), 2);
    EXPECT_EQ(client->Pop3Command("QUIT"), "+OK Bye");
    EXPECT_EQ(client->Line(), "<closed>");
    ASSERT_EQ(Sandbox.MessageCount(), 1);
    EXPECT_EQ(Sandbox.MessageData(0), SecondMessage);
}

TEST_F(SandboxPop3, DroppedSessionDeletesNothing) {
    StartWithMessages();
    {
        // The client lives in this inner block alone; leaving it closes the connection without a
        // QUIT.
        auto client = LoggedIn();
        EXPECT_EQ(Status(client->Pop3Command("DELE 1")), "+OK");
        EXPECT_EQ(Status(client->Pop3Command("DELE 2")), "+OK");
    }
    // Waits for the session to finish, so the count below cannot be taken before the server has
    // dealt with the lost connection.
    Sandbox.Stop();
    EXPECT_EQ(Sandbox.MessageCount(), 2);
}

TEST_F(SandboxPop3, RefusedCommands) {
    StartWithMessages();
    TqmLineClient client(Sandbox.Pop3Port());
    client.Line();
    // The rows run in one session and build on each other. PASS is refused until a USER precedes
    // it, a failed PASS uses that USER up, and the last two rows log in for the commands that
    // follow.
    const std::pair<std::string, const char*> beforeLogin[] = {
        {"STAT", "-ERR"},
        {"RETR 1", "-ERR"},
        {"PASS " + std::string(TestPassword), "-ERR"}, // no USER yet
        {"USER " + std::string(TestUser), "+OK"},
        {"PASS wrong", "-ERR"},
        {"PASS " + std::string(TestPassword), "-ERR"}, // a failed PASS needs a new USER
        {"APOP " + std::string(TestUser) + " 0123456789abcdef0123456789abcdef", "-ERR"},
        {"APOP " + std::string(TestUser), "-ERR"},
        {"AUTH KERBEROS_V4", "-ERR"},
        {"STLS", "-ERR"}, // not offered without TLS
        {"USER " + std::string(TestUser), "+OK"},
        {"PASS " + std::string(TestPassword), "+OK"},
    };
    for (const auto& [command, status] : beforeLogin)
        EXPECT_EQ(Status(client.Pop3Command(command)), status) << command;
    // Sent after the login, so each refusal is due to the command itself. With two messages, 3 is
    // just past the end; TOP needs two numbers, and USER is no longer allowed.
    const char* badNumbers[] = {"RETR 0",  "RETR 3", "RETR x",  "RETR",    "RETR 1 2",  "LIST 9",
                                "DELE -1", "TOP 1",  "TOP 1 x", "FETCH 1", "USER again"};
    for (const char* command : badNumbers)
        EXPECT_EQ(Status(client.Pop3Command(command)), "-ERR") << command;
    // An overlong line must get a single error and be consumed whole. If the rest were taken as
    // further commands, the NOOP below would read one of their replies.
    EXPECT_EQ(Status(client.Pop3Command(std::string(5000, 'N'))), "-ERR");
    EXPECT_EQ(client.Pop3Command("NOOP"), "+OK");
}

TEST_F(SandboxPop3, LoginsAndTheirMechanisms) {
    StartWithMessages();
    TqmLineClient list(Sandbox.Pop3Port());
    list.Line();
    EXPECT_EQ(list.Pop3Command("AUTH"), "+OK");
    EXPECT_EQ(list.Pop3Block(), (std::vector<std::string>{"CRAM-MD5", "PLAIN"}));
    EXPECT_EQ(list.Pop3Command("CAPA"), "+OK Capability list follows");
    auto capabilities = list.Pop3Block();
    // Searched for rather than compared by position, so the order of the capabilities is left
    // open.
    EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "SASL CRAM-MD5 PLAIN"),
              capabilities.end());
    EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "UIDL"), capabilities.end());

    // APOP with the digest of this session's time stamp.
    TqmLineClient apop(Sandbox.Pop3Port());
    std::string greeting = apop.Line();
    std::string stamp = greeting.substr(greeting.find('<'));
    // The digest covers the stamp with its angle brackets, followed directly by the password.
    std::string digest = GetMD5Hex(stamp + TestPassword);
    EXPECT_EQ(Status(apop.Pop3Command("APOP " + std::string(TestUser) + " " + digest)), "+OK");
    EXPECT_EQ(Status(apop.Pop3Command("STAT")), "+OK");

    TqmLineClient plain(Sandbox.Pop3Port());
    plain.Line();
    // The fields are authorization identity, user name and password, separated by zero bytes. They
    // are built with std::string(1, '\0') because a zero inside a literal would end the C string.
    std::string credentials = std::string(1, '\0') + TestUser + std::string(1, '\0') + TestPassword;
    // The plus sign with nothing after the space is an empty challenge; the credentials go on the
    // next line.
    EXPECT_EQ(plain.Pop3Command("AUTH PLAIN"), "+ ");
    EXPECT_EQ(Status(plain.Pop3Command(TqmEncoder::QuickEncodeString(credentials, cmBase64))),
              "+OK");

    TqmLineClient cancelled(Sandbox.Pop3Port());
    cancelled.Line();
    EXPECT_EQ(Status(cancelled.Pop3Command("AUTH CRAM-MD5")), "+");
    // A single asterisk cancels the exchange. The session stays open but not logged in, so STAT is
    // refused.
    EXPECT_EQ(Status(cancelled.Pop3Command("*")), "-ERR");
    EXPECT_EQ(Status(cancelled.Pop3Command("STAT")), "-ERR");
}

TEST_F(SandboxPop3, WithoutAnAccountEveryLoginIsRefused) {
    StartWithMessages(false);
    TqmLineClient client(Sandbox.Pop3Port());
    std::string greeting = client.Line();
    std::string stamp = greeting.substr(greeting.find('<'));
    EXPECT_EQ(client.Pop3Command("USER x"), "+OK");
    // USER is accepted without revealing that there is no account; the refusal comes at PASS, and
    // here even an empty password must fail.
    EXPECT_EQ(Status(client.Pop3Command("PASS ")), "-ERR");
    // The two spaces leave the user name empty, and the digest is over the stamp alone, as an
    // empty password would give. Unset credentials must not match these.
    EXPECT_EQ(Status(client.Pop3Command("APOP  " + GetMD5Hex(stamp))), "-ERR");
    EXPECT_EQ(client.Pop3Command("AUTH"), "+OK");
    EXPECT_TRUE(client.Pop3Block().empty());
    EXPECT_EQ(Status(client.Pop3Command("AUTH PLAIN AAA=")), "-ERR");
    EXPECT_EQ(Status(client.Pop3Command("STAT")), "-ERR");
}
