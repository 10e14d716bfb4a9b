// postgauge receive as a mail fetcher against the private Dovecot: --new
// fetches each message once, maildir and mbox delivery (mboxrd quoting),
// --headers, --delete only for what is on disk, nothing deleted when a save
// fails, and a message many blocks long stored whole. Scripted servers end a
// run before QUIT; Postfix gives a message sent by SMTP that must come back as
// it went.

#include "qmCliFiles.h"

#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool Has(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
}

// A directory that does not exist gives an empty list, since the error code ends the loop before
// the first entry. An empty result therefore means no entries or no directory. The list is sorted
// because a directory iterator promises no order.
std::vector<fs::path> FilesIn(const fs::path& ADir) {
    std::vector<fs::path> files;
    std::error_code error;
    for (auto it = fs::directory_iterator(ADir, error); !error && it != fs::directory_iterator();
         ++it)
        files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

// The three body lines cover the cases of mbox quoting: a line that starts with "From ", one
// already quoted, and one where a colon follows From, which must stay as it is.
const std::string kFirst = "Subject: one\n\nFrom here\n>From there\nFrom: not a header\n";
const std::string kSecond = "Subject: two\n\nbody two\n";

// Gives each test its own scratch directory and a running Dovecot whose mailbox holds exactly two
// messages. Tests count on those numbers, so a further delivery in SetUp would change the expected
// counts and the --index values.
class CliFetch : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in the buffer itself, so it needs a writable string, and
        // FDir may be set from the pattern only after the call.
        std::string pattern = (fs::temp_directory_path() / "qmCliFetch-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
        QM_START_PEER(FPeer);
        WriteFile(FDir / "password", FPeer["PASSWORD"] + "\n");
        // The order of delivery sets the message numbers: kFirst is 1 and kSecond is 2. A message
        // that a test delivers next is 3.
        Deliver(kFirst);
        Deliver(kSecond);
    }

    void TearDown() override { fs::remove_all(FDir); }

    // The ASSERT macros return from the function they stand in, so this must stay void. A failed
    // delivery marks the test as failed but leaves only this helper.
    void Deliver(const std::string& AText) {
        ASSERT_EQ(FPeer.Command("deliver", {FPeer["USER"]}, AText).ExitCode, 0);
    }

    // Runs the tool against the peer with the login already filled in. AMore goes last and carries
    // what a test varies: the selection, the destination and the flags.
    TqmToolResult Receive(std::initializer_list<std::string> AMore) const {
        std::vector<std::string> argv{QM_POSTGAUGE,      "receive",
                                      "--server",        "127.0.0.1",
                                      "--port",          FPeer["PORT"],
                                      "--user",          FPeer["USER"],
                                      "--password-file", (FDir / "password").string(),
                                      "--timeout",       "10000"};
        argv.insert(argv.end(), AMore);
        return RunTool(argv);
    }

    // The message count on the server now.
    int MessagesLeft() const {
        // No selection and no destination are given, so this run saves and deletes nothing and can
        // be repeated between the steps of a test.
        const TqmToolResult run = Receive({"--headers"});
        // "Messages: " is 10 characters long, hence the + 10 below. From "Messages: 2" atoi reads
        // 2 and stops at the line end. When the line is missing the result is -1, so a failed run
        // cannot pass for an empty mailbox.
        const size_t at = run.Output.find("Messages: ");
        return at == std::string::npos ? -1 : std::atoi(run.Output.c_str() + at + 10);
    }

    // GoogleTest builds a new fixture object for each test, so what one test delivers or deletes
    // does not show in the next.
    TqmPeer FPeer{"dovecot"};
    fs::path FDir;
};

} // namespace

TEST_F(CliFetch, NewFetchesEachMessageOnceIntoTheMaildir) {
    const std::string state = (FDir / "state").string();
    const std::string maildir = (FDir / "Maildir").string();
    // The state file does not exist yet, so every message on the server counts as new.
    TqmToolResult run = Receive({"--new", "--state", state, "--maildir", maildir});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    // Dovecot counts the CRs it adds.
    const size_t size = kFirst.size() + kSecond.size() + 8;
    // kFirst is 55 bytes with 5 line ends and kSecond 23 with 3. Together with the 8 CRs that
    // makes 86. The closing line end in the pattern keeps a longer number from matching.
    EXPECT_TRUE(Has(run.Output, "Messages: 2\nMailbox-Size: " + std::to_string(size) + "\n"))
        << run.Output;
    EXPECT_TRUE(Has(run.Output, "Fetched: 2\n")) << run.Output;
    std::vector<fs::path> files = FilesIn(fs::path(maildir) / "new");
    ASSERT_EQ(files.size(), 2u);
    // Maildir delivery writes a message under tmp/ and moves it to new/ once it is complete, so an
    // entry left here would be an unfinished delivery.
    EXPECT_TRUE(FilesIn(fs::path(maildir) / "tmp").empty());
    std::vector<std::string> texts{ReadFile(files[0]), ReadFile(files[1])};
    // File names need not sort in the order of delivery, so the contents are sorted instead.
    // kFirst comes before kSecond because "one" sorts before "two".
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{kFirst, kSecond}));

    // The same state file is used again, so both ids are known and nothing may be fetched or
    // written a second time.
    run = Receive({"--new", "--state", state, "--maildir", maildir});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_TRUE(Has(run.Output, "Fetched: 0\n")) << run.Output;
    EXPECT_EQ(FilesIn(fs::path(maildir) / "new").size(), 2u);

    // Only the new one, and the state keeps all three ids.
    Deliver("Subject: three\n\nbody three\n");
    run = Receive({"--new", "--state", state, "--maildir", maildir});
    // The 3 is the number of the message on the server, not a count: this run saves one message,
    // as the next check shows.
    EXPECT_TRUE(Has(run.Output, "Saved: 3 ")) << run.Output;
    EXPECT_TRUE(Has(run.Output, "Fetched: 1\n")) << run.Output;
    EXPECT_EQ(FilesIn(fs::path(maildir) / "new").size(), 3u);
    // The state holds one id per line. It must keep the two old ids beside the new one, or the
    // next --new run would fetch those messages again.
    const std::string ids = ReadFile(state);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), '\n'), 3) << ids;
    // The three entries are password, state and Maildir.
    EXPECT_EQ(FilesIn(FDir).size(), 3u) << "no temporary state file is left";
    // Without --delete, fetching a message leaves it on the server.
    EXPECT_EQ(MessagesLeft(), 3);
}

TEST_F(CliFetch, MboxQuotesFromLinesAndHeadersStopAtTheEmptyLine) {
    const fs::path mbox = FDir / "mbox";
    TqmToolResult run = Receive({"--all", "--mbox", mbox.string()});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    const std::string text = ReadFile(mbox);
    // The leading line end keeps this from matching the separator at the very start of the file,
    // so it finds the one before the second message.
    const size_t second = text.find("\nFrom MAILER-DAEMON ");
    // rfind with position 0 can only match at the start, which makes it a test for a prefix.
    ASSERT_EQ(text.rfind("From MAILER-DAEMON ", 0), 0u) << text;
    ASSERT_NE(second, std::string::npos) << text;
    // Takes what lies between the two separator lines. The length works out so that the line end
    // found at second is included, which is the empty line that closes the first message in the
    // mbox.
    const std::string first = text.substr(text.find('\n') + 1, second + 1 - text.find('\n') - 1);
    // Under mboxrd a line of zero or more ">" followed by "From " gets one more ">", so a reader
    // can restore it by removing one. ">From there" therefore becomes ">>From there".
    EXPECT_EQ(first, "Subject: one\n\n>From here\n>>From there\nFrom: not a header\n\n");
    EXPECT_TRUE(text.substr(second).find("\nSubject: two\n\nbody two\n\n") != std::string::npos)
        << text;

    // The file is appended to; --headers keeps the header and its empty line.
    run = Receive({"--index", "2", "--headers", "--mbox", mbox.string()});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    const std::string more = ReadFile(mbox);
    // Everything written by the first run must still stand unchanged at the start of the file.
    ASSERT_EQ(more.compare(0, text.size(), text), 0);
    const std::string added = more.substr(text.size());
    // The new separator line is skipped. Of the three line ends left, the first ends the Subject
    // field, the second is the empty line after the header and the third is the empty line that
    // closes an mbox entry.
    EXPECT_EQ(added.substr(added.find('\n') + 1), "Subject: two\n\n\n") << added;
    // The mask covers all nine permission bits, so the check also fails if the group or others get
    // any access to the mail.
    EXPECT_EQ(fs::status(mbox).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A message many blocks long, with a line that fills a block but for its
// CR and one longer than a block that starts with "From ", is stored as it
// came, quoted in the mbox.
TEST_F(CliFetch, LargeMessageIsStoredWhole) {
    // The line of a's has 1,048,575 bytes, so the CR added in transfer brings it to exactly 1 MiB
    // and the LF falls just beyond.
    std::string message = "Subject: large\n\n" + std::string((1 << 20) - 1, 'a') + "\n";
    // Short lines fill the message up to 3 MiB. Every fifth one, starting with "From 0", needs
    // quoting, so such lines turn up at many different offsets.
    for (int i = 0; message.size() < (3 << 20); ++i)
        message += i % 5 ? "line " + std::to_string(i) + "\n" : "From " + std::to_string(i) + "\n";
    // 3 << 19 is 1,572,864, so this line is one and a half MiB long. It must get a single ">" at
    // its start and none further in.
    message += "From " + std::string(3 << 19, 'b') + "\nend\n";
    Deliver(message);
    const std::string maildir = (FDir / "Maildir").string();
    TqmToolResult run = Receive({"--index", "3", "--maildir", maildir});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    const std::vector<fs::path> files = FilesIn(fs::path(maildir) / "new");
    ASSERT_EQ(files.size(), 1u);
    // The comparison is made inside EXPECT_TRUE so that a failure does not print two texts of more
    // than 4 MiB each.
    EXPECT_TRUE(ReadFile(files[0]) == message);

    // Builds the expected mbox text line by line. No line of the message starts with ">", so a
    // test for "From " alone is enough here.
    std::string quoted;
    for (size_t start = 0; start < message.size();) {
        // This relies on the message ending in a line end. Were the last one missing, find would
        // give npos, end would wrap to 0 and the loop would start over.
        const size_t end = message.find('\n', start) + 1;
        if (message.compare(start, 5, "From ") == 0)
            quoted += '>';
        quoted += message.substr(start, end - start);
        start = end;
    }
    const fs::path mbox = FDir / "mbox";
    run = Receive({"--index", "3", "--mbox", mbox.string()});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    const std::string text = ReadFile(mbox);
    EXPECT_TRUE(text.substr(text.find('\n') + 1) == quoted + "\n");
}

// Logged in with SCRAM, as the mail options allow.
TEST_F(CliFetch, DeleteRemovesWhatWasSaved) {
    const std::string maildir = (FDir / "Maildir").string();
    const TqmToolResult run =
        Receive({"--all", "--delete", "--maildir", maildir, "--sasl-mechanism", "SCRAM-SHA-256"});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(FilesIn(fs::path(maildir) / "new").size(), 2u);
    // The count comes from a new session. POP3 carries out deletions only at QUIT, so 0 also shows
    // that the run before it ended in good order.
    EXPECT_EQ(MessagesLeft(), 0);
}

// A disk that is full (/dev/full), or a maildir whose new/ cannot take the
// file: the run fails with the error, and the server keeps every message.
TEST_F(CliFetch, MessageThatFailedToSaveIsNeverDeleted) {
    const fs::path maildir = FDir / "Maildir";
    fs::create_directories(maildir);
    // With a plain file in place of the directory, no path below new/ can be created, and the
    // system reports "Not a directory".
    WriteFile(maildir / "new", "a file, not a directory");
    const struct {
        const char* Name;
        std::vector<std::string> Destination;
        const char* Error;
    } cases[] = {
        {"full disk", {"--mbox", "/dev/full"}, "No space left on device"},
        {"maildir refuses", {"--maildir", maildir.string()}, "Not a directory"},
    };
    const std::string state = (FDir / "state").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both selections are tried because --new has a state file to keep as well, which must not
        // record a message that was not saved.
        for (const char* selection : {"--all", "--new"}) {
            const TqmToolResult run =
                selection == std::string("--all")
                    ? Receive({"--all", "--delete", c.Destination[0], c.Destination[1]})
                    : Receive({"--new", "--state", state, "--delete", c.Destination[0],
                               c.Destination[1]});
            EXPECT_EQ(run.ExitCode, 74) << run.Output;
            EXPECT_TRUE(Has(run.Output, c.Error)) << run.Output;
            EXPECT_FALSE(Has(run.Output, "Saved:")) << run.Output;
            // This must hold after each of the four runs, as the later ones need both messages
            // still on the server.
            EXPECT_EQ(MessagesLeft(), 2);
        }
    }
    // Had a failed run written the ids, the next --new run would take the unsaved messages for
    // fetched ones and skip them.
    EXPECT_FALSE(fs::exists(state));
}

TEST_F(CliFetch, OptionsThatDoNotGoTogetherAreRefused) {
    const std::string mbox = (FDir / "mbox").string();
    // The pairs show both ways to break a rule: no destination and two of them, no selection and
    // two of them, --new without --state and --state without --new.
    const struct {
        std::vector<std::string> Args;
        const char* Output;
    } cases[] = {
        {{"--all"}, "--maildir DIR and --mbox FILE"},
        {{"--all", "--mbox", mbox, "--maildir", mbox}, "--maildir DIR and --mbox FILE"},
        {{"--mbox", mbox}, "one of --all, --index N and --new"},
        {{"--all", "--index", "1", "--mbox", mbox}, "one of --all, --index N and --new"},
        {{"--new", "--mbox", mbox}, "--new and --state FILE"},
        {{"--state", mbox}, "--new and --state FILE"},
        {{"--all", "--mbox", mbox, "--json"}, "exclude --output"},
        {{"--all", "--mbox", mbox, "--delete", "--headers"}, "--delete excludes --headers"},
    };
    for (const auto& c : cases) {
        // The command line is built here without a port or a login, since the options have to be
        // refused on their own account.
        std::vector<std::string> argv{QM_POSTGAUGE, "receive", "--server", "127.0.0.1"};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        const TqmToolResult run = RunTool(argv);
        EXPECT_EQ(run.ExitCode, 64) << run.Output;
        EXPECT_TRUE(Has(run.Output, c.Output)) << run.Output;
    }
    // Every case but the first names this path, as mbox, maildir or state file, so a refused run
    // that created any of them would show here.
    EXPECT_FALSE(fs::exists(mbox));
}

// The server fails the run after the first message was saved and marked: no
// QUIT goes out, so the mark is never carried out.
TEST(CliFetchScripted, FailureBeforeQuitSendsNoQuit) {
    const fs::path dir = fs::temp_directory_path() / "qmCliFetchScripted";
    // The directory name is fixed, so leftovers of an earlier run that was cut short must go
    // first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir / "password", "p\n");
    // Each pass runs the same session up to RETR 2 and differs only in how the server lets it down
    // there.
    for (const std::string failure : {"-ERR [SYS/TEMP] gone\r\n", ""}) {
        SCOPED_TRACE(failure);
        TqmScriptedServer server;
        server.Send("+OK\r\n").Expect("USER u\r\n").Send("+OK\r\n");
        // The STAT reply gives 2 messages of 40 octets in all, which agrees with the 20 that each
        // LIST reply below gives.
        server.Expect("PASS p\r\n").Send("+OK\r\n").Expect("STAT\r\n").Send("+OK 2 40\r\n");
        // With CAPA refused the tool knows of no PIPELINING, so it sends each DELE right after its
        // message is saved. This puts DELE 1 before LIST 2 in the script.
        server.Expect("CAPA\r\n").Send("-ERR unknown\r\n");
        server.Expect("LIST 1\r\n").Send("+OK 1 20\r\n");
        server.Expect("RETR 1\r\n").Send("+OK\r\nSubject: a\r\n\r\nx\r\n.\r\n");
        server.Expect("DELE 1\r\n").Send("+OK\r\n").Expect("LIST 2\r\n").Send("+OK 2 20\r\n");
        server.Expect("RETR 2\r\n");
        // Either the connection closes with RETR 2 unanswered, or the error reply goes out and the
        // server reads on, so that a QUIT sent after it would be noticed.
        if (failure.empty())
            server.Close();
        else
            server.Send(failure).Drain();
        server.Start();
        const fs::path maildir = dir / "Maildir";
        const TqmToolResult run =
            RunTool({QM_POSTGAUGE, "receive", "--server", server.Address(), "--port",
                     std::to_string(server.Port()), "--user", "u", "--password-file",
                     (dir / "password").string(), "--timeout", "5000", "--all", "--delete",
                     "--maildir", maildir.string()});
        // Temporary, or the server gone.
        EXPECT_EQ(run.ExitCode, failure.empty() ? 69 : 75) << run.Output;
        EXPECT_TRUE(Has(run.Output, "Saved: 1\n")) << run.Output;
        // The script has to be finished before Failure() and Received() are read, otherwise a late
        // command could be missed.
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failure(), "");
        EXPECT_FALSE(Has(server.Received(), "QUIT")) << server.Received();
        EXPECT_FALSE(Has(server.Received(), "RSET")) << server.Received();
        // The next pass expects to save message 1 into an empty maildir again.
        fs::remove_all(maildir);
    }
    fs::remove_all(dir);
}

// A scripted login and STAT of two messages, then CAPA answered by ACapa.
void ScriptFetchStart(TqmScriptedServer& AServer, const std::string& ACapa) {
    AServer.Send("+OK\r\n").Expect("USER u\r\n").Send("+OK\r\n");
    AServer.Expect("PASS p\r\n").Send("+OK\r\n").Expect("STAT\r\n").Send("+OK 2 40\r\n");
    // Callers continue the script after this reply, so ACapa must be complete: a positive one
    // needs its closing "." line.
    AServer.Expect("CAPA\r\n").Send(ACapa);
}

// ADir must already hold the password file, and the server must be given the script of
// ScriptFetchStart, which expects the user u.
TqmToolResult ReceiveFromScripted(const TqmScriptedServer& AServer, const fs::path& ADir,
                                  const std::vector<std::string>& AMore) {
    std::vector<std::string> argv{QM_POSTGAUGE,      "receive",
                                  "--server",        AServer.Address(),
                                  "--port",          std::to_string(AServer.Port()),
                                  "--user",          "u",
                                  "--password-file", (ADir / "password").string(),
                                  "--timeout",       "5000"};
    argv.insert(argv.end(), AMore.begin(), AMore.end());
    return RunTool(argv);
}

// With PIPELINING the marks wait until every message is saved and go out in
// one piece; the replies come split across reads.
TEST(CliFetchScripted, PipeliningSendsTheDeletesAsOneGroup) {
    const fs::path dir = fs::temp_directory_path() / "qmCliFetchPipelining";
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir / "password", "p\n");
    TqmScriptedServer server;
    ScriptFetchStart(server, "+OK\r\nPIPELINING\r\n.\r\n");
    server.Expect("LIST 1\r\n").Send("+OK 1 20\r\n");
    server.Expect("RETR 1\r\n").Send("+OK\r\nSubject: a\r\n\r\nx\r\n.\r\n");
    server.Expect("LIST 2\r\n").Send("+OK 2 20\r\n");
    server.Expect("RETR 2\r\n").Send("+OK\r\nSubject: b\r\n\r\ny\r\n.\r\n");
    // Both commands are expected as one string. The second reply is cut after its "+", so the tool
    // must keep that byte and join it with the rest instead of judging the fragment.
    server.Expect("DELE 1\r\nDELE 2\r\n").Send("+OK\r\n+").Wait(50).Send("OK\r\n");
    // QUIT is due only after both DELE replies, and it is what makes the server carry out the
    // marks.
    server.Expect("QUIT\r\n").Send("+OK\r\n").Drain();
    server.Start();
    const TqmToolResult run = ReceiveFromScripted(
        server, dir,
        std::vector<std::string>{"--all", "--delete", "--maildir", (dir / "Maildir").string()});
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_TRUE(Has(run.Output, "Fetched: 2\n")) << run.Output;
    EXPECT_EQ(FilesIn(dir / "Maildir" / "new").size(), 2u);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failure(), "");
    fs::remove_all(dir);
}

// What CAPA tells reaches the user: TOP and UIDL the server lacks fail in
// words before they are sent, and EXPIRE 0 is noted when nothing is deleted.
TEST(CliFetchScripted, CapabilitiesShapeTheRun) {
    const fs::path dir = fs::temp_directory_path() / "qmCliFetchCapa";
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir / "password", "p\n");
    const std::string maildir = (dir / "Maildir").string();
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        bool Retrieves; // after CAPA; the server then drains
        int ExitCode;
        std::string Output;
    } cases[] = {
        {"--headers without TOP",
         {"--all", "--headers", "--maildir", maildir},
         false,
         69,
         "does not offer TOP"},
        {"--new without UIDL",
         {"--new", "--state", (dir / "state").string(), "--maildir", maildir},
         false,
         69,
         "does not offer UIDL"},
        {"EXPIRE 0 without --delete",
         {"--index", "1", "--maildir", maildir},
         true,
         0,
         "deletes every retrieved message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        // The list offers neither TOP nor UIDL. All three cases get the same reply, so the options
        // alone decide how the run goes.
        ScriptFetchStart(server, "+OK\r\nUSER\r\nEXPIRE 0\r\n.\r\n");
        // The first two cases must stop after CAPA, so their script has no LIST or RETR. The third
        // needs neither TOP nor UIDL and fetches as usual.
        if (c.Retrieves) {
            server.Expect("LIST 1\r\n").Send("+OK 1 20\r\n");
            server.Expect("RETR 1\r\n").Send("+OK\r\nSubject: a\r\n\r\nx\r\n.\r\n");
        }
        server.Drain().Start();
        const TqmToolResult run = ReceiveFromScripted(server, dir, c.Args);
        EXPECT_EQ(run.ExitCode, c.ExitCode) << run.Output;
        EXPECT_TRUE(Has(run.Output, c.Output)) << run.Output;
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failure(), "");
        EXPECT_FALSE(Has(server.Received(), "TOP")) << server.Received();
        EXPECT_FALSE(Has(server.Received(), "UIDL")) << server.Received();
        fs::remove_all(maildir);
    }
    fs::remove_all(dir);
}

// Ctrl-C while the second message arrives, after the first was saved and
// marked: the run stops without QUIT, so the server deletes nothing.
TEST(CliFetchScripted, StopBeforeQuitSendsNoQuit) {
    const fs::path dir = fs::temp_directory_path() / "qmCliFetchStop";
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteFile(dir / "password", "p\n");
    TqmScriptedServer server;
    server.Send("+OK\r\n").Expect("USER u\r\n").Send("+OK\r\n");
    server.Expect("PASS p\r\n").Send("+OK\r\n").Expect("STAT\r\n").Send("+OK 2 40\r\n");
    server.Expect("CAPA\r\n").Send("-ERR unknown\r\n");
    server.Expect("LIST 1\r\n").Send("+OK 1 20\r\n");
    server.Expect("RETR 1\r\n").Send("+OK\r\nSubject: a\r\n\r\nx\r\n.\r\n");
    server.Expect("DELE 1\r\n").Send("+OK\r\n").Expect("LIST 2\r\n").Send("+OK 2 20\r\n");
    // The reply breaks off without its closing "." line, so the tool is still reading message 2
    // when the signal comes. The --timeout of 20000 below is well above the stall, which keeps a
    // timeout from ending the run first.
    server.Expect("RETR 2\r\n").Send("+OK\r\nSubject: b\r\n").Stall(3000).Drain();
    server.Start();
    const fs::path maildir = dir / "Maildir";
    const std::vector<std::string> args{QM_POSTGAUGE,      "receive",
                                        "--server",        server.Address(),
                                        "--port",          std::to_string(server.Port()),
                                        "--user",          "u",
                                        "--password-file", (dir / "password").string(),
                                        "--timeout",       "20000",
                                        "--all",           "--delete",
                                        "--maildir",       maildir.string()};
    // The test forks by itself because it needs the process id to send a signal while the tool is
    // still running.
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        // execv wants an array of char pointers that ends in a null pointer. The pointers lead
        // into args, which lives on in the child until the new program replaces it.
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit leaves without flushing the output buffers copied
        // from the parent or running its exit handlers, and 127 then fails the status check below.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Saved, and RETR 2 (after DELE 1) already in the server's hands.
    EXPECT_TRUE(WaitUntil([&] { return Has(server.Received(), "RETR 2\r\n"); }));
    // The wait above is an EXPECT, so the child gets its signal and is collected by waitpid even
    // if RETR 2 was not seen in time.
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // The tool has to catch the signal and exit by itself; a process killed by SIGINT would fail
    // here. The status 130 follows the shell convention of 128 plus the signal number, which is 2.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    // Message 1 stays on disk, and the part of message 2 that had arrived must not appear in new/.
    EXPECT_EQ(FilesIn(maildir / "new").size(), 1u);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_FALSE(Has(server.Received(), "QUIT")) << server.Received();
    fs::remove_all(dir);
}

// Sent through Postfix into Dovecot and fetched into a maildir: the file is
// the message as it was sent (LF line ends), after the trace fields.
TEST(CliFetchPostfix, MessageSentBySmtpComesBackAsItWent) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    const std::string domain = postfix["DOMAIN"];
    // Date and Message-ID are set, so no mail system on the way has to add them. In the body,
    // "From the start" must not be quoted in a maildir, and the lines "." and ".." come back right
    // only if the dots doubled for SMTP and POP3 are removed again.
    const std::string sent = "From: Sender <sender@" + domain + ">\nTo: " + postfix["USER"] + "@" +
                             domain +
                             "\nSubject: round trip\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n"
                             "X-Mailer: own\nMessage-ID: <round@" +
                             domain + ">\n\nFrom the start\n.\n..\n\nlast\n";
    const fs::path dir(postfix.Dir());
    WriteFile(dir / "round.eml", sent);
    WriteFile(dir / "password", postfix["PASSWORD"] + "\n");
    const TqmToolResult send =
        RunTool({QM_POSTGAUGE, "send", "--server", "127.0.0.1", "--port", postfix["PORT"],
                 "--timeout", "10000", "--eml", (dir / "round.eml").string()});
    ASSERT_EQ(send.ExitCode, 0) << send.Output;
    // Postfix accepts a message before it delivers it, so a successful send does not yet mean that
    // the mailbox has it.
    ASSERT_TRUE(WaitUntil([&] { return !FilesIn(fs::path(postfix["MAILDIR"]) / "new").empty(); }));
    const fs::path maildir = dir / "fetched";
    const TqmToolResult fetch =
        RunTool({QM_POSTGAUGE, "receive", "--server", "127.0.0.1", "--port", postfix["POP3_PORT"],
                 "--user", postfix["USER"], "--password-file", (dir / "password").string(), "--new",
                 "--state", (dir / "state").string(), "--maildir", maildir.string()});
    ASSERT_EQ(fetch.ExitCode, 0) << fetch.Output;
    const std::vector<fs::path> files = FilesIn(maildir / "new");
    ASSERT_EQ(files.size(), 1u);
    std::string back = ReadFile(files[0]);
    // Return-Path, Delivered-To and Received come first, each with its folded lines.
    const size_t from = back.find("\nFrom: ");
    // The pattern needs a line before the From field, so this also fails when no trace fields were
    // put in front of the message.
    ASSERT_NE(from, std::string::npos) << back;
    // Removing from + 1 characters takes the line end before the field as well, so the rest starts
    // exactly at "From: ".
    back.erase(0, from + 1);
    EXPECT_EQ(back, sent);
}
