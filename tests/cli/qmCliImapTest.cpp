// postgauge imap against the private Dovecot: mailboxes with a non-ASCII name
// created, listed, renamed and deleted; a message appended and fetched back
// byte-equal, whole, as parse prints it and one part decoded; search, flag,
// copy, move and delete by UID; sync twice, the second run fetching nothing,
// and a new UIDVALIDITY starting over. The JSON of each reporting subcommand
// is read by Python and checked for its keys. A Ctrl-C during a sync keeps
// in the state what was stored, against a scripted server.

#include "qmCliFiles.h"
#include "qmCliTextRun.h"

#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs postgauge imap as a program and judges it by its exit status, its output and the files it
// leaves. The fixture starts a peer, writes the password file and composes three messages; its
// helpers add the connection options, and the tests append those messages, change them by UID and
// search again to see the effect. UIDs are written as plain numbers, which rests on fresh
// mailboxes and a fixed order of appends. The last test does without the fixture, since it needs a
// server that stops answering at a known point.
bool Has(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
}

// Each test gets a fixture object of its own, and with it its own peer, so mailboxes, flags and
// UIDs don't carry over from one test to the next. The UIDs the tests expect depend on that.
class CliImap : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qmCliImap-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
        QM_START_PEER(FPeer);
        WriteFile(FDir / "password", FPeer["PASSWORD"] + "\n");
        // The length 15 has to be given because the first byte is NUL: made from the pointer
        // alone, the string would be empty. The control bytes, the CRLFs and the line with a lone
        // dot are there to show an attachment that was altered on its way.
        WriteFile(FDir / "data.bin", std::string("\x00\x01\xff binary\r\n.\r\n", 15));
        for (const char* subject : {"first", "second", "third"}) {
            const TqmCliTextRun compose = RunPostgaugeText(
                {"compose", "--from", "Sender <sender@example.org>", "--to", "alice@peers.test",
                 "--subject", std::string("Report ") + subject, "--text", "text\n.\nend",
                 "--attach", (FDir / "data.bin").string(), "--output", Eml(subject).string()});
            ASSERT_EQ(compose.Status, 0);
        }
    }

    void TearDown() override { fs::remove_all(FDir); }

    fs::path Eml(const std::string& AName) const { return FDir / (AName + ".eml"); }

    // postgauge imap ASubcommand AArgs, logged in on the port APortKey names.
    std::vector<std::string> Args(const std::string& ASubcommand, std::vector<std::string> AArgs,
                                  const std::string& APortKey = "IMAP_PORT") const {
        std::vector<std::string> args = {"imap", ASubcommand};
        args.insert(args.end(), AArgs.begin(), AArgs.end());
        args.insert(args.end(),
                    {"--server", "127.0.0.1", "--port", FPeer[APortKey], "--user", FPeer["USER"],
                     "--password-file", (FDir / "password").string(), "--timeout", "10000"});
        return args;
    }

    TqmCliTextRun Imap(const std::string& ASubcommand, std::vector<std::string> AArgs) const {
        return RunPostgaugeText(Args(ASubcommand, std::move(AArgs)));
    }

    // Output and status together, for the runs that fail.
    TqmToolResult ImapTool(const std::string& ASubcommand, std::vector<std::string> AArgs) const {
        std::vector<std::string> argv = Args(ASubcommand, std::move(AArgs));
        // RunTool takes the whole command line, so the program goes in front here, unlike in Imap.
        argv.insert(argv.begin(), QM_POSTGAUGE);
        return RunTool(argv);
    }

    // Python reads AJson, checks its keys are AKeys and gives the repr of AExpression of it (d).
    static std::string FromJson(const std::string& AJson, const std::string& AKeys,
                                const std::string& AExpression) {
        // AExpression is pasted into the Python source, while the JSON and the keys go in as
        // arguments, so quotes in the JSON need no escaping. The keys are compared as sorted
        // lists, so one too many fails just as one missing does. The text has no final newline and
        // can be compared directly: a UID gives "1", a list "[1, 3]", and several expressions with
        // commas between them a tuple such as "(0, 1, True)".
        const TqmToolResult run =
            RunPython("import json, sys\n"
                      "d = json.loads(sys.argv[1])\n"
                      "assert sorted(d) == sorted(sys.argv[2].split()), sorted(d)\n"
                      "print(repr((" +
                          AExpression + ")), end='')\n",
                      {AJson, AKeys});
        EXPECT_EQ(run.ExitCode, 0) << AJson << "\n" << run.Output;
        return run.Output;
    }

    // The UID the appended message got.
    std::string Append(const std::string& AMailbox, const fs::path& AFile) const {
        const TqmCliTextRun run = Imap("append", {AMailbox, "--eml", AFile.string(), "--json"});
        EXPECT_EQ(run.Status, 0);
        // The repr of a number is its bare digits, so the result can be passed on as the value of
        // --uid.
        return FromJson(run.Out, "mailbox uidvalidity uid", "d['uid']");
    }

    // The output comes back as printed, one UID to a line, so a comparison covers the order and
    // the absence of other UIDs as well as the matches. Without criteria the tests expect every
    // message of the mailbox.
    std::string Search(const std::string& AMailbox, std::vector<std::string> ACriteria) const {
        ACriteria.insert(ACriteria.begin(), AMailbox);
        const TqmCliTextRun run = Imap("search", ACriteria);
        EXPECT_EQ(run.Status, 0);
        return run.Out;
    }

    TqmPeer FPeer{"dovecot"};
    fs::path FDir;
};

// directory_iterator throws if ADir doesn't exist, so call this only once a sync has made the
// maildir.
size_t CountFiles(const fs::path& ADir) {
    return size_t(std::distance(fs::directory_iterator(ADir), fs::directory_iterator()));
}

} // namespace

TEST_F(CliImap, MailboxWithANonAsciiNameCreatedListedRenamedAndDeleted) {
    // The ampersand matters as much as the non-ASCII characters: it is the escape character of the
    // modified UTF-7 that IMAP uses for mailbox names, so it has to be encoded too.
    const std::string name = "B\xC3\xBCro \xE2\x9C\x93 & Co";
    // The literal is split because b and e are hex digits: written in one piece, they would be
    // read as part of the \x9C escape.
    const std::string renamed = "\xC3\x9C"
                                "bersicht";
    ASSERT_EQ(Imap("create", {name}).Status, 0);
    // The tab that follows the name is part of the match, so a longer name with the same beginning
    // doesn't pass for it.
    EXPECT_TRUE(Has(Imap("list", {}).Out, name + "\t"));
    const TqmCliTextRun json = Imap("list", {"--json"});
    EXPECT_EQ(json.Status, 0);
    EXPECT_EQ(
        RunPython(
            "import json, sys\n"
            "d = json.loads(sys.argv[1])\n"
            "assert sorted(m['name'] for m in d['mailboxes']) == sorted(['INBOX', sys.argv[2]])\n"
            "assert all(sorted(m) == ['attributes', 'delimiter', 'name'] "
            "for m in d['mailboxes'])\n",
            {json.Out, name})
            .ExitCode,
        0)
        << json.Out;

    const TqmCliTextRun status = Imap("status", {name, "--json"});
    EXPECT_EQ(status.Status, 0);
    // An empty new mailbox has 0 messages and hands out UID 1 next. The value of UIDVALIDITY is up
    // to the server, so it is only checked to be above 0.
    EXPECT_EQ(FromJson(status.Out, "mailbox messages unseen uidnext uidvalidity size",
                       "d['messages'], d['uidnext'], d['uidvalidity'] > 0"),
              "(0, 1, True)");

    ASSERT_EQ(Imap("rename", {name, renamed}).Status, 0);
    const std::string listed = Imap("list", {}).Out;
    EXPECT_TRUE(Has(listed, renamed + "\t")) << listed;
    EXPECT_FALSE(Has(listed, name)) << listed;
    EXPECT_EQ(Imap("delete-mailbox", {renamed}).Status, 0);
    EXPECT_FALSE(Has(Imap("list", {}).Out, renamed));
    // Deleting the mailbox a second time must fail with 69 and give the reason, not pass as
    // already done.
    const TqmToolResult again = ImapTool("delete-mailbox", {renamed});
    EXPECT_EQ(again.ExitCode, 69);
    EXPECT_TRUE(Has(again.Output, "doesn't exist")) << again.Output;
}

TEST_F(CliImap, EveryTlsModeAndLoginOfTheMailOptionsReachesTheServer) {
    const struct {
        const char* Name;
        const char* PortKey;
        std::vector<std::string> Options;
    } cases[] = {
        {"plain LOGIN", "IMAP_PORT", {}},
        {"STARTTLS", "IMAP_PORT", {"--tls", "explicit", "--ca-file", FPeer["CA_FILE"]}},
        {"implicit TLS", "IMAP_TLS_PORT", {"--tls", "implicit", "--ca-file", FPeer["CA_FILE"]}},
        {"AUTHENTICATE", "IMAP_PORT", {"--sasl-mechanism", "CRAM-MD5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> options = c.Options;
        options.insert(options.begin(), {"INBOX", "--verbose"});
        std::vector<std::string> argv = Args("status", options, c.PortKey);
        argv.insert(argv.begin(), QM_POSTGAUGE);
        const TqmToolResult run = RunTool(argv);
        EXPECT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_TRUE(Has(run.Output, "Messages: 0\n")) << run.Output;
        EXPECT_TRUE(Has(run.Output, "C: A0001 ")) << run.Output;
        // --verbose prints the dialogue with the server, login included, and the password must not
        // show up there in any of the four cases.
        EXPECT_FALSE(Has(run.Output, FPeer["PASSWORD"])) << run.Output;
    }
    // A wrong password is the server's refusal, exit status 77.
    WriteFile(FDir / "password", FPeer["PASSWORD"] + "x\n");
    const TqmToolResult refused = ImapTool("list", {});
    EXPECT_EQ(refused.ExitCode, 77);
    EXPECT_TRUE(Has(refused.Output, "Authentication failed")) << refused.Output;
}

TEST_F(CliImap, AppendedMessageComesBackByteEqualWholeParsedAndAsOnePart) {
    const std::string uid = Append("INBOX", Eml("first"));
    // The checks below rely on this being message 1, down to the text "Message 1 has no part 9",
    // so the test stops here if it isn't.
    ASSERT_EQ(uid, "1");
    const fs::path back = FDir / "back.eml";
    ASSERT_EQ(Imap("fetch", {"INBOX", "--uid", uid, "--output", back.string()}).Status, 0);
    EXPECT_EQ(ReadFile(back), ReadFile(Eml("first")));
    // The attachment, decoded from base64.
    const fs::path part = FDir / "part.bin";
    ASSERT_EQ(
        Imap("fetch", {"INBOX", "--uid", uid, "--part", "2", "--output", part.string()}).Status, 0);
    EXPECT_EQ(ReadFile(part), ReadFile(FDir / "data.bin"));
    // Any other section as sent, on standard output.
    const TqmCliTextRun header = Imap("fetch", {"INBOX", "--uid", uid, "--part", "HEADER"});
    EXPECT_EQ(header.Status, 0);
    const std::string message = ReadFile(Eml("first"));
    // find gives the start of the CRLF CRLF, and the 4 added keeps it: the HEADER section includes
    // the blank line that ends the header.
    EXPECT_EQ(header.Out, message.substr(0, message.find("\r\n\r\n") + 4));
    const TqmToolResult noPart = ImapTool("fetch", {"INBOX", "--uid", uid, "--part", "9"});
    EXPECT_EQ(noPart.ExitCode, 69);
    EXPECT_TRUE(Has(noPart.Output, "Message 1 has no part 9")) << noPart.Output;
    // One round is plain and one has --json. With neither --output nor --part, fetch must print
    // what parse prints for the local file, so the test holds the two together without spelling
    // out the format.
    for (const std::vector<std::string>& how : {std::vector<std::string>{}, {"--json"}}) {
        std::vector<std::string> parse = how;
        parse.insert(parse.begin(), "parse");
        parse.push_back(Eml("first").string());
        std::vector<std::string> fetch = how;
        fetch.insert(fetch.begin(), {"INBOX", "--uid", uid});
        const TqmCliTextRun fetched = Imap("fetch", fetch);
        EXPECT_EQ(fetched.Status, 0);
        EXPECT_EQ(fetched.Out, RunPostgaugeText(parse).Out);
    }
    // Bare LFs go as CRLF, as IMAP keeps messages.
    WriteFile(FDir / "lf.eml", "Subject: lf\n\nline\n");
    const std::string lf = Append("INBOX", FDir / "lf.eml");
    ASSERT_EQ(Imap("fetch", {"INBOX", "--uid", lf, "--output", back.string()}).Status, 0);
    EXPECT_EQ(ReadFile(back), "Subject: lf\r\n\r\nline\r\n");

    const TqmToolResult missing =
        ImapTool("fetch", {"INBOX", "--uid", "9", "--output", back.string()});
    EXPECT_EQ(missing.ExitCode, 69);
    EXPECT_TRUE(Has(missing.Output, "No message has UID 9 in INBOX")) << missing.Output;
    // The fetch before this one wrote the file, so its absence shows that a failed fetch doesn't
    // leave older content behind under the name asked for.
    EXPECT_FALSE(fs::exists(back));
}

TEST_F(CliImap, SearchFlagCopyMoveAndDeleteByUid) {
    for (const char* subject : {"first", "second", "third"})
        Append("INBOX", Eml(subject));
    EXPECT_EQ(Search("INBOX", {}), "1\n2\n3\n");
    EXPECT_EQ(Search("INBOX", {"subject", "Report second"}), "2\n");
    // or joins the two criteria after it: "subject first" matches UID 1 and "uid 3" matches UID 3.
    EXPECT_EQ(Search("INBOX", {"or", "subject", "first", "uid", "3"}), "1\n3\n");
    const TqmCliTextRun json = Imap("search", {"INBOX", "not", "subject", "second", "--json"});
    EXPECT_EQ(FromJson(json.Out, "mailbox uidvalidity uids", "d['uids']"), "[1, 3]");

    ASSERT_EQ(
        Imap("flag", {"INBOX", "--uid", "2:3", "--add", "\\Flagged", "--add", "\\Seen"}).Status, 0);
    EXPECT_EQ(Search("INBOX", {"flagged"}), "2\n3\n");
    ASSERT_EQ(Imap("flag", {"INBOX", "--uid", "3", "--remove", "\\Seen"}).Status, 0);
    // By now UID 2 has \Flagged and \Seen, UID 3 only \Flagged and UID 1 neither, so 1 and 3 are
    // unseen.
    EXPECT_EQ(Search("INBOX", {"unseen"}), "1\n3\n");
    // --set replaces the flags instead of adding to them: UID 2 loses \Flagged and \Seen, which is
    // why the search for "not flagged" finds it.
    ASSERT_EQ(Imap("flag", {"INBOX", "--uid", "2", "--set", "$Label1"}).Status, 0);
    EXPECT_EQ(Search("INBOX", {"keyword", "$Label1", "not", "flagged"}), "2\n");

    ASSERT_EQ(Imap("create", {"Archive"}).Status, 0);
    // Archive numbers its messages on its own. The copy is its UID 1, so the two messages moved
    // next get 2 and 3, which happen to equal their old UIDs.
    EXPECT_EQ(Imap("copy", {"INBOX", "--uid", "1", "--to", "Archive"}).Out, "Copied: 1 -> 1\n");
    const TqmCliTextRun moved =
        Imap("move", {"INBOX", "--uid", "2:3", "--to", "Archive", "--json"});
    EXPECT_EQ(moved.Status, 0);
    EXPECT_EQ(
        FromJson(moved.Out, "mailbox to uidvalidity uids new_uids", "d['uids'], d['new_uids']"),
        "([2, 3], [2, 3])");
    EXPECT_EQ(Search("INBOX", {}), "1\n");
    // Flags travel with a moved message: UID 3 still has \Flagged, while UID 2 had lost it to
    // --set before the move.
    EXPECT_EQ(Search("Archive", {"flagged"}), "3\n");
    // This removes the copy and one moved message. UID 1 of INBOX, from which the copy was made,
    // must stay, as the last search checks.
    ASSERT_EQ(Imap("delete", {"Archive", "--uid", "1:2"}).Status, 0);
    EXPECT_EQ(Search("Archive", {}), "3\n");
    EXPECT_EQ(Search("INBOX", {}), "1\n");
}

TEST_F(CliImap, SyncFetchesOnlyWhatTheMaildirLacksAndStartsOverOnANewUidValidity) {
    // One message past the size that comes in batches, between two that do.
    WriteFile(FDir / "big.bin", std::string(400 << 10, 'x'));
    // 400 << 10 is 409600 bytes, well past the 262144 that sync names in its search for large
    // messages in the scripted test below, and base64 makes the attachment larger still.
    ASSERT_EQ(RunPostgaugeText({"compose", "--from", "a@example.org", "--to", "b@example.org",
                                "--subject", "big", "--text", "big", "--attach",
                                (FDir / "big.bin").string(), "--output", Eml("big").string()})
                  .Status,
              0);
    ASSERT_EQ(Imap("create", {"Lists"}).Status, 0);
    Append("Lists", Eml("first"));
    Append("Lists", Eml("big"));
    Append("Lists", Eml("second"));
    const fs::path maildir = FDir / "Maildir";
    const std::vector<std::string> sync = {"Lists", "--maildir", maildir.string()};
    TqmCliTextRun run = Imap("sync", sync);
    EXPECT_EQ(run.Status, 0);
    // The lines must come in UID order although UID 2, the big message, isn't fetched in a batch
    // with its neighbours.
    EXPECT_EQ(run.Out, "Saved: 1\nSaved: 2\nSaved: 3\nFetched: 3\n");
    ASSERT_EQ(CountFiles(maildir / "new"), 3u);
    // The maildir keeps LF lines, as receive stores them.
    std::string stored;
    // A directory is read in no fixed order, so the files are joined and searched as one text.
    for (const auto& entry : fs::directory_iterator(maildir / "new"))
        stored += ReadFile(entry.path());
    EXPECT_TRUE(Has(stored, "Subject: Report first\n"));
    EXPECT_TRUE(Has(stored, "Subject: big\n"));

    run = Imap("sync", sync);
    EXPECT_EQ(run.Out, "Fetched: 0\n");
    EXPECT_EQ(CountFiles(maildir / "new"), 3u);
    Append("Lists", Eml("third"));
    std::vector<std::string> json = sync;
    json.push_back("--json");
    run = Imap("sync", json);
    // Only UID 4, appended since the last run, is fetched, and with the same UIDVALIDITY nothing
    // starts over.
    EXPECT_EQ(
        FromJson(run.Out, "mailbox uidvalidity restarted fetched", "d['restarted'], d['fetched']"),
        "(False, [4])");

    // A mailbox made anew has a new UIDVALIDITY: its UID 1 is another message.
    ASSERT_EQ(Imap("delete-mailbox", {"Lists"}).Status, 0);
    ASSERT_EQ(Imap("create", {"Lists"}).Status, 0);
    Append("Lists", Eml("first"));
    run = Imap("sync", sync);
    EXPECT_EQ(run.Status, 0);
    EXPECT_TRUE(Has(run.Out, "UIDVALIDITY changed from ")) << run.Out;
    EXPECT_TRUE(Has(run.Out, ": starting over with every message\nSaved: 1\nFetched: 1\n"))
        << run.Out;
    // Three files from the first sync, one for UID 4 and one after the restart make 5. Starting
    // over adds files and removes none, so the message "first" is now there twice.
    EXPECT_EQ(CountFiles(maildir / "new"), 5u);
    // Fetching nothing now shows that the restart also recorded the new UIDVALIDITY; otherwise
    // this run would start over again.
    EXPECT_EQ(Imap("sync", sync).Out, "Fetched: 0\n");

    // Another mailbox needs a state file of its own.
    const TqmToolResult other = ImapTool("sync", {"INBOX", "--maildir", maildir.string()});
    EXPECT_EQ(other.ExitCode, 65);
    EXPECT_TRUE(Has(other.Output, "is that of mailbox \"Lists\"")) << other.Output;
}

TEST_F(CliImap, WrongCommandLinesAndRefusalsEndWithTheirMessage) {
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        // Text that has to occur somewhere in the output. An empty one is found in any output, so
        // such a row checks only the status.
        std::string Output;
        // Rows that leave this out expect 64, for a command line that is wrong in itself. The rows
        // for a mailbox that doesn't exist and for a malformed flag name 69 and 65.
        int Status = 64;
    } cases[] = {
        {"no subcommand", {"imap"}, "a subcommand is required"},
        {"unknown subcommand", {"imap", "nope"}, "unknown subcommand \"nope\""},
        {"no mailbox", Args("status", {}), "postgauge imap status: MAILBOX is required"},
        {"no UID", Args("fetch", {"INBOX"}), "--uid is required"},
        {"a UID set that is none", Args("flag", {"INBOX", "--uid", "1 2", "--add", "x"}),
         "--uid takes a UID"},
        {"output and JSON", Args("fetch", {"INBOX", "--uid", "1", "--output", "x", "--json"}),
         "--output excludes"},
        {"unknown criterion", Args("search", {"INBOX", "fromm", "x"}),
         "unknown search criterion \"fromm\""},
        {"criterion without its value", Args("search", {"INBOX", "larger"}),
         "the size of larger is missing"},
        {"date", Args("search", {"INBOX", "since", "5.3.2026"}), "a date is YYYY-MM-DD"},
        {"no such mailbox", Args("search", {"Nowhere"}), "Mailbox doesn't exist: Nowhere", 69},
        {"a flag that is no atom", Args("flag", {"INBOX", "--uid", "1", "--add", "a b"}), "", 65},
    };
    // Gives the rows with --uid 1 a message that exists, so that their failure comes from the
    // arguments and not from a missing message.
    Append("INBOX", Eml("first"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> argv = c.Args;
        argv.insert(argv.begin(), QM_POSTGAUGE);
        const TqmToolResult run = RunTool(argv);
        EXPECT_EQ(run.ExitCode, c.Status) << run.Output;
        EXPECT_TRUE(Has(run.Output, c.Output)) << run.Output;
    }
}

// The state is written once a batch: a stop in the middle of one writes what
// is stored so far, so that the next run neither loses nor repeats a message.
TEST(CliImapScripted, CtrlCDuringASyncKeepsTheStoredMessagesInTheState) {
    // The process ID keeps test programs that run at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("qmCliImapStop-" + std::to_string(getpid()));
    fs::create_directories(dir);
    WriteFile(dir / "password", "p\n");
    const std::string message = "Subject: one\r\n\r\nbody\r\n";
    // An IMAP literal is the byte count in braces, CRLF and then that many bytes, here {22}.
    // Taking the count from the message keeps it right when the text is changed.
    const std::string literal = "{" + std::to_string(message.size()) + "}\r\n" + message;
    // The script spells out the tags and commands to the letter, so a change in what sync sends,
    // or in which order, has to be made here as well.
    TqmScriptedServer server;
    server.Send("* OK [CAPABILITY IMAP4rev1] ready\r\n").Expect("A0001 LOGIN u p\r\n");
    server.Send("A0001 OK [CAPABILITY IMAP4rev1] in\r\n").Expect("A0002 EXAMINE INBOX\r\n");
    server.Send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\nA0002 OK [READ-ONLY] done\r\n");
    server.Expect("A0003 UID SEARCH UID 1:*\r\n").Send("* SEARCH 1 2 3\r\nA0003 OK done\r\n");
    // 262144 is 256 << 10. The empty answer says that no message is larger, so all three are asked
    // for in the one FETCH that follows.
    server.Expect("A0004 UID SEARCH UID 1:3 LARGER 262144\r\n").Send("* SEARCH\r\nA0004 OK d\r\n");
    server.Expect("A0005 UID FETCH 1:3 (UID BODY.PEEK[])\r\n");
    // Two of the three messages are sent and no tagged OK follows, so the batch is still
    // unfinished when the signal comes.
    server.Send("* 1 FETCH (UID 1 BODY[] " + literal + ")\r\n* 2 FETCH (UID 2 BODY[] " + literal +
                ")\r\n");
    server.Stall(-1).Start();

    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const std::string port = std::to_string(server.Port());
        const std::string maildir = (dir / "Maildir").string();
        const std::string password = (dir / "password").string();
        // The program is named twice, as the file to run and as its argv[0], and the null pointer
        // ends the list. port, maildir and password are variables so that their c_str() pointers
        // are valid during the call.
        execl(QM_POSTGAUGE, QM_POSTGAUGE, "imap", "sync", "INBOX", "--maildir", maildir.c_str(),
              "--server", server.Address().c_str(), "--port", port.c_str(), "--user", "u",
              "--password-file", password.c_str(), "--timeout", "20000", nullptr);
        _exit(127);
    }
    // True once the maildir's new directory holds exactly two files. exists is asked first because
    // directory_iterator would throw as long as the child hasn't made the directory.
    const auto stored = [&] {
        std::error_code error;
        return fs::exists(dir / "Maildir" / "new", error) &&
               std::distance(fs::directory_iterator(dir / "Maildir" / "new"),
                             fs::directory_iterator()) == 2;
    };
    // The signal must not come before both messages are stored, or the last UID in the state would
    // depend on timing. The wait ends after 10 seconds, and the check below then reports what the
    // server received.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stored() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stored()) << server.Received();
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // The program has to exit by itself: ended by the signal, it would have had no chance to write
    // the state that is read next.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    // The last UID is 2 although 1:3 was asked for: UID 3 never arrived, so it has to be left for
    // the next run.
    EXPECT_EQ(ReadFile(dir / "Maildir" / ".postgauge-imap-sync"),
              "mailbox INBOX\nuidvalidity 7\nlast-uid 2\n");
    fs::remove_all(dir);
}
