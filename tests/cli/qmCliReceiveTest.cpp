// postgauge receive against the private Dovecot: a composed message comes back
// printed exactly as parse prints the file it was composed into, or written
// to a file byte for byte; the conversation of --verbose masks the secrets.
// A scripted server gives the replies that do not parse.

#include "qmCliFiles.h"
#include "qmCliTextRun.h"

#include "postgauge/mail/qmPop3.h"
#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace fs = std::filesystem;

namespace {

bool Has(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
}

class CliReceive : public ::testing::Test {
protected:
    // The steps build on one another: mkdtemp fills in the X's in place, so it needs the writable
    // buffer of pattern; data.bin must exist before compose attaches it; and compose must have
    // written message.eml before deliver puts it into the mailbox. An ASSERT that fails here keeps
    // the test body from running.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qmCliReceive-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
        QM_START_PEER(FPeer);
        WriteFile(FDir / "password", FPeer["PASSWORD"] + "\n");
        // The length is given because the data starts with a NUL, at which a plain C string would
        // end. It adds up to 15: three raw bytes, seven for the space and "binary", two for CRLF,
        // one for the dot and two for the last CRLF.
        WriteFile(FDir / "data.bin", std::string("\x00\x01\xff binary\r\n.\r\n", 15));
        // The text has a line with a lone dot and one that starts with two dots. Dot-stuffing
        // changes both on the wire, so the comparisons in the tests below fail unless the client
        // undoes it exactly.
        const TqmCliTextRun compose = RunPostgaugeText(
            {"compose", "--from", "Sender <sender@example.org>", "--to", "alice@peers.test",
             "--subject", "Report", "--text", "first\n.\n..two dots", "--attach",
             (FDir / "data.bin").string(), "--output", Message().string()});
        ASSERT_EQ(compose.Status, 0);
        ASSERT_EQ(FPeer.Command("deliver", {FPeer["USER"], Message().string()}).ExitCode, 0);
    }

    void TearDown() override { fs::remove_all(FDir); }

    fs::path Message() const { return FDir / "message.eml"; }

    // An empty AUser means the user whose mailbox SetUp filled. The password file is the same for
    // whichever user is named, so a test that logs in as somebody else must rewrite it first, or
    // gets a refused login.
    std::vector<std::string> Login(const std::string& AUser = {}) const {
        return {"receive",
                "--server",
                "127.0.0.1",
                "--port",
                FPeer["PORT"],
                "--user",
                AUser.empty() ? FPeer["USER"] : AUser,
                "--password-file",
                (FDir / "password").string(),
                "--timeout",
                "10000"};
    }

    std::vector<std::string> Args(std::initializer_list<std::string> AMore,
                                  const std::string& AUser = {}) const {
        std::vector<std::string> args = Login(AUser);
        args.insert(args.end(), AMore);
        return args;
    }

    // What receive prints ahead of the message. It holds only while message.eml is the single
    // message in the mailbox and the server reports its size unchanged, so a second delivery in a
    // test would need its own expected text.
    std::string Summary() const {
        return "Messages: 1\nMailbox-Size: " + std::to_string(fs::file_size(Message())) + "\n";
    }

    TqmPeer FPeer{"dovecot"};
    fs::path FDir;
};

} // namespace

TEST_F(CliReceive, PrintsTheCountsAndTheMessageAsParseDoes) {
    const TqmCliTextRun parsed = RunPostgaugeText({"parse", Message().string()});
    ASSERT_EQ(parsed.Status, 0);
    // The output of parse is the yardstick for the runs below, so it is checked for real content
    // first: two outputs that are both empty would compare equal too.
    ASSERT_TRUE(Has(parsed.Out, "Subject: Report\n")) << parsed.Out;
    for (const char* tls : {"none", "explicit"}) {
        SCOPED_TRACE(tls);
        const TqmCliTextRun run =
            RunPostgaugeText(Args({"--tls", tls, "--ca-file", FPeer["CA_FILE"]}));
        EXPECT_EQ(run.Status, 0);
        EXPECT_EQ(run.Out, Summary() + parsed.Out);
    }
    // With --json standard output is the JSON object alone.
    const TqmCliTextRun json = RunPostgaugeText(Args({"--json", "--apop"}));
    EXPECT_EQ(json.Status, 0);
    // The expected text has no Summary() in front, so count lines printed along with the JSON
    // would fail the comparison. The run also logs in with --apop, which covers that login on a
    // whole retrieval.
    EXPECT_EQ(json.Out, RunPostgaugeText({"parse", "--json", Message().string()}).Out);
}

TEST_F(CliReceive, WritesTheLinesOrTheAttachmentsToFiles) {
    const fs::path output = FDir / "received.eml";
    TqmCliTextRun run = RunPostgaugeText(Args({"--output", output.string(), "--index", "1"}));
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, Summary());
    EXPECT_EQ(ReadFile(output), ReadFile(Message()));
    // A new file gets the mode the umask leaves; one that was there keeps its own.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The umask can be read only by setting it, hence the pair of calls that sets 0 and puts the
    // old value back. A umask of 022 gives 0666 & ~022 = 0644 here.
    EXPECT_EQ(fs::status(output).permissions(), fs::perms(0666 & ~mask));
    WriteFile(output, "older\n");
    // 0640 differs from the 0644 that a usual umask of 022 gives a new file, so a run that
    // replaced the file and lost its mode would show.
    fs::permissions(output, fs::perms(0640));
    run = RunPostgaugeText(Args({"--output", output.string()}));
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(ReadFile(output), ReadFile(Message()));
    EXPECT_EQ(fs::status(output).permissions(), fs::perms(0640));

    const fs::path saved = FDir / "saved";
    fs::create_directory(saved);
    run = RunPostgaugeText(Args({"--save-attachments", saved.string()}));
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(ReadFile(saved / "data.bin"), ReadFile(FDir / "data.bin"));
}

TEST_F(CliReceive, VerboseShowsTheConversationWithoutSecrets) {
    for (const std::string login : {"", "--apop"}) {
        SCOPED_TRACE(login);
        std::vector<std::string> argv = Args({"--verbose"});
        // Args starts at the subcommand, as RunPostgaugeText wants it, while RunTool takes the
        // program as the first element.
        argv.insert(argv.begin(), QM_POSTGAUGE);
        if (!login.empty())
            argv.push_back(login);
        const TqmToolResult run = RunTool(argv);
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_TRUE(Has(run.Output, "C: STAT\r\nS: +OK 1 ")) << run.Output;
        EXPECT_TRUE(Has(run.Output, "C: RETR 1\r\nS: +OK")) << run.Output;
        // PASS hides its whole argument. APOP keeps the user name readable and hides the digest,
        // which the search for the password below could not find, as a digest does not contain it.
        EXPECT_TRUE(Has(run.Output, login.empty() ? "C: PASS ****\r\n" : "C: APOP alice ****\r\n"))
            << run.Output;
        EXPECT_FALSE(Has(run.Output, FPeer["PASSWORD"])) << run.Output;
    }
}

// The statuses tell the kinds of failure apart: 77 for a refused login, 69 for a command the
// server turns down, 64 for a wrong command line. The login as bob fails because the password file
// still holds the first user's password.
TEST_F(CliReceive, ErrorsEndWithTheirMessage) {
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        int Status;
        std::string Output;
    } cases[] = {
        {"wrong password", Args({}, "bob"), 77, ": PASS: -ERR [AUTH] Authentication failed.\n"},
        // The LIST before the RETR finds it missing.
        {"no such message", Args({"--index", "2"}), 69, ": LIST: -ERR There's no message 2.\n"},
        {"no password on the command line", Args({"--password", "x"}), 64, "--password"},
        {"APOP and SASL", Args({"--apop", "--sasl"}), 64, "--apop excludes"},
        {"output and JSON", Args({"--output", "x", "--json"}), 64, "--output excludes"},
        {"index 0", Args({"--index", "0"}), 64, "--index"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> argv = c.Args;
        argv.insert(argv.begin(), QM_POSTGAUGE);
        const TqmToolResult run = RunTool(argv);
        EXPECT_EQ(run.ExitCode, c.Status) << run.Output;
        EXPECT_TRUE(Has(run.Output, c.Output)) << run.Output;
    }
}

TEST_F(CliReceive, EmptyMailboxIsReportedAsSuch) {
    // Login names the same file for the second user, so that user's password has to replace the
    // first one. SetUp delivered nothing to this mailbox.
    WriteFile(FDir / "password", FPeer["PASSWORD2"] + "\n");
    std::vector<std::string> argv = Login(FPeer["USER2"]);
    argv.insert(argv.begin(), QM_POSTGAUGE);
    const TqmToolResult run = RunTool(argv);
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    // The whole output is compared, not a part of it, so an attempt to fetch from the empty
    // mailbox that printed an error would fail here.
    EXPECT_EQ(run.Output, "Messages: 0\nMailbox-Size: 0\nThe mailbox is empty\n");
}

// Garbage in a STAT reply is no empty mailbox: receive ends with the error
// and sends no RETR.
TEST(CliReceiveScripted, StatReplyThatDoesNotParseIsAnError) {
    const fs::path password =
        fs::temp_directory_path() / ("qmCliReceiveStat-password-" + std::to_string(getpid()));
    WriteFile(password, "p\n");
    // The first reply has bytes that are no number and not valid UTF-8 either; the second is a
    // success with both numbers left out.
    for (const std::string reply : {"+OK \xff\xfe garbage", "+OK"}) {
        SCOPED_TRACE(reply);
        TqmScriptedServer server;
        server.Send("+OK\r\n").Expect("USER u\r\n").Send("+OK\r\n");
        server.Expect("PASS p\r\n").Send("+OK\r\n").Expect("STAT\r\n").Send(reply + "\r\n");
        // Drain comes after the scripted STAT reply so that whatever the client still sends is
        // taken in. A RETR would then turn up in Received() below.
        server.Drain().Start();
        const TqmToolResult run =
            RunTool({QM_POSTGAUGE, "receive", "--server", server.Address(), "--port",
                     std::to_string(server.Port()), "--user", "u", "--password-file",
                     password.string(), "--timeout", "5000"});
        EXPECT_EQ(run.ExitCode, 76) << run.Output;
        EXPECT_TRUE(Has(run.Output, SInvalidStatReply)) << run.Output;
        EXPECT_FALSE(Has(run.Output, "Messages:")) << run.Output;
        EXPECT_FALSE(Has(run.Output, "empty")) << run.Output;
        // The server must have finished before Received() is read, otherwise the check for RETR
        // could run ahead of the data.
        ASSERT_TRUE(server.WaitDone());
        EXPECT_FALSE(Has(server.Received(), "RETR")) << server.Received();
    }
    fs::remove(password);
}

// The message goes to --output as it arrives; a retrieval cut off in the
// middle leaves no file that looks like a message, and an older FILE as it
// was.
TEST(CliReceiveScripted, RetrievalCutOffLeavesTheOutputFileAsItWas) {
    const fs::path dir =
        fs::temp_directory_path() / ("qmCliReceiveCut-" + std::to_string(getpid()));
    fs::create_directories(dir);
    WriteFile(dir / "password", "p\n");
    TqmScriptedServer server;
    server.Send("+OK\r\n").Expect("USER u\r\n").Send("+OK\r\n");
    server.Expect("PASS p\r\n").Send("+OK\r\n").Expect("STAT\r\n").Send("+OK 1 100\r\n");
    server.Expect("CAPA\r\n").Send("-ERR\r\n").Expect("LIST 1\r\n").Send("+OK 1 100\r\n");
    // The reply opens with +OK and one line, then the connection closes without the lone dot that
    // ends a multi-line POP3 reply. The client can tell from this that the message is incomplete.
    server.Expect("RETR 1\r\n").Send("+OK\r\nfirst\r\n").Close();
    server.Start(true);
    // The order matters, because both passes use the same output path: the pass without a file has
    // to run before the one that creates it.
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "an older file" : "no file");
        const fs::path output = dir / "received.eml";
        if (older)
            WriteFile(output, "older\n");
        const TqmToolResult run = RunTool({QM_POSTGAUGE, "receive", "--server", server.Address(),
                                           "--port", std::to_string(server.Port()), "--user", "u",
                                           "--password-file", (dir / "password").string(),
                                           "--timeout", "5000", "--output", output.string()});
        EXPECT_NE(run.ExitCode, 0) << run.Output;
        // In the first pass the file must not have come into being, in the second it must still be
        // there. The count of directory entries below adds that no partly written file stays: 1
        // entry without an older file, 2 with one.
        EXPECT_EQ(fs::exists(output), older);
        if (older) {
            EXPECT_EQ(ReadFile(output), "older\n");
        }
        // Only the password and the older file: nothing unfinished beside them.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
                  older ? 2 : 1);
    }
    ASSERT_TRUE(server.WaitDone(2));
    // An empty failure text means that both runs followed the script. Without this check the
    // non-zero exit could come from an earlier command and say nothing about the cut-off.
    EXPECT_EQ(server.Failure(), "");
    fs::remove_all(dir);
}
