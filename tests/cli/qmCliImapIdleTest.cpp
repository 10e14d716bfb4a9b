// postgauge imap idle against the private Dovecot: a line for each message
// another connection appends, as text or JSON, until --count lines; Ctrl-C
// ends the watch with "Stopped".

#include "qmCliFiles.h"
#include "qmCliTextRun.h"

#include "postgauge/core/qmStreams.h"
#include "postgauge/mail/qmImap.h"
#include "support/qmPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace fs = std::filesystem;

namespace {

// Starts a Dovecot peer for each test and runs postgauge imap idle against it, with the password
// handed over in a file in a temporary directory. One test runs the command on a watcher thread
// while its own thread appends messages over a second connection, then checks the printed lines.
// The other runs the command as a forked child, sends it SIGINT and checks the exit status and the
// error output. Args names the password file, so SetUp must have written it first.
class CliImapIdle : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so it needs a writable string, and FDir is set
        // from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "qmCliImapIdle-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
        QM_START_PEER(FPeer);
        WriteFile(FDir / "password", FPeer["PASSWORD"] + "\n");
    }

    void TearDown() override { fs::remove_all(FDir); }

    std::vector<std::string> Args(std::initializer_list<std::string> AMore) const {
        std::vector<std::string> args = {"imap",
                                         "idle",
                                         "INBOX",
                                         "--server",
                                         "127.0.0.1",
                                         "--port",
                                         FPeer["IMAP_PORT"],
                                         "--user",
                                         FPeer["USER"],
                                         "--password-file",
                                         (FDir / "password").string(),
                                         "--timeout",
                                         "10000"};
        // The program name isn't part of the list: RunPostgaugeText does without it, while a
        // caller of execv has to put it in front.
        args.insert(args.end(), AMore);
        return args;
    }

    // Appends a message every 200 ms until ADone, for at most 15 seconds:
    // whichever arrives once the watch is under way is the one it sees.
    void AppendUntil(const std::atomic<bool>& ADone) {
        TqmImap imap;
        imap.SetServer("127.0.0.1");
        imap.SetPort(std::stoi(FPeer["IMAP_PORT"]));
        imap.SetTimeOut(10000);
        imap.SetUserName(FPeer["USER"]);
        imap.SetPassword(FPeer["PASSWORD"]);
        imap.Open();
        const std::string message = "From: a@example.org\r\nSubject: news\r\n\r\nbody\r\n";
        // 75 rounds of 200 ms are 15 seconds of sleep; the time the appends take comes on top.
        for (int i = 0; i < 75 && !ADone; ++i) {
            TMemoryStream source;
            source.WriteBuffer(message.data(), int64_t(message.size()));
            // Writing leaves the position at the end of the stream, so it goes back to 0 before
            // Append gets it.
            source.SetPosition(0);
            imap.Append("INBOX", source);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        imap.Close();
    }

    TqmCliTextRun WatchWhileAppending(std::initializer_list<std::string> AMore) {
        // Both threads use done at the same time, so it is atomic. run needs no lock: the watcher
        // writes it, and it is read here only after the join.
        std::atomic<bool> done{false};
        TqmCliTextRun run;
        std::thread watcher([&] {
            run = RunPostgaugeText(Args(AMore));
            done = true;
        });
        AppendUntil(done);
        watcher.join();
        return run;
    }

    TqmPeer FPeer{"dovecot"};
    fs::path FDir;
};

// Text after the last newline is dropped: "a\nb" gives one line and an empty text none. Output
// that lacks its final newline therefore counts one line short.
std::vector<std::string> Lines(const std::string& AText) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = AText.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(AText.substr(start, end - start));
    return lines;
}

} // namespace

TEST_F(CliImapIdle, PrintsALineForEachAppendedMessage) {
    const TqmCliTextRun text = WatchWhileAppending({"--count", "2"});
    EXPECT_EQ(text.Status, 0) << text.Out;
    const std::vector<std::string> lines = Lines(text.Out);
    ASSERT_EQ(lines.size(), 2u) << text.Out;
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind("EXISTS ", 0), 0u) << line;
    // "EXISTS " is 7 characters long, so substr(7) is the number. Messages are only added here, so
    // the second number must be the larger one.
    EXPECT_LT(std::stoi(lines[0].substr(7)), std::stoi(lines[1].substr(7)));

    const TqmCliTextRun json = WatchWhileAppending({"--count", "1", "--json"});
    EXPECT_EQ(json.Status, 0) << json.Out;
    EXPECT_EQ(json.Out.rfind("{\"event\":\"exists\",\"number\":", 0), 0u) << json.Out;
    EXPECT_EQ(Lines(json.Out).size(), 1u) << json.Out;
}

TEST_F(CliImapIdle, CtrlCEndsTheWatch) {
    const fs::path errors = FDir / "errors";
    std::vector<std::string> args = Args({});
    args.insert(args.begin(), QM_POSTGAUGE);
    const pid_t pid = fork();
    if (pid == 0) {
        std::FILE* file = std::fopen(errors.c_str(), "w");
        if (file)
            dup2(fileno(file), STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        // execv needs the list to end with a null pointer. The other pointers lead into args,
        // which stays alive until the call.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Long enough to be watching; a Ctrl-C that comes sooner stops it just as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(pid, SIGINT);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop can give up after 10
    // seconds. The child is then killed and waited for before FAIL leaves the test, so that no
    // process stays behind.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "still running after Ctrl-C";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status));
    // 130 is 128 plus 2, the number of SIGINT. WIFEXITED above has shown that the program caught
    // the signal and exited by itself.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(ReadFile(errors), "Stopped\n");
}
