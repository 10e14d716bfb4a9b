// Ctrl-C during postgauge send (one message or a batch): the run ends at once, says "Stopped" (or
// that the server had not confirmed the message yet) and exits with 130; no QUIT goes out.

#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono;

const std::string kQuit = "QUIT\r\n";

void ScriptUpToData(TqmScriptedServer& AServer) {
    AServer.Send("220 smtp.test ESMTP\r\n").Expect("EHLO client.test\r\n").Send("250 host\r\n");
    AServer.Expect("MAIL FROM: <a@x.test>\r\n").Send("250 ok\r\n");
    AServer.Expect("RCPT TO: <b@x.test>\r\n").Send("250 ok\r\n");
    AServer.Expect("DATA\r\n").Send("354 go\r\n");
}

class TPostgaugeRun {
public:
    // postgauge send to AServer with ASource (--text-file FILE, --batch DIR ...).
    TPostgaugeRun(const TqmScriptedServer& AServer, const std::vector<std::string>& ASource)
        : FErrors(std::filesystem::temp_directory_path() /
                  ("qmCliInterrupt." + std::to_string(getpid()) + ".err")) {
        std::vector<std::string> args = {
            QM_POSTGAUGE,      "send",        "--server",
            AServer.Address(), "--port",      std::to_string(AServer.Port()),
            "--from",          "a@x.test",    "--to",
            "b@x.test",        "--ehlo-name", "client.test",
            "--timeout",       "20000"};
        args.insert(args.end(), ASource.begin(), ASource.end());
        FPid = fork();
        if (FPid == 0) {
            std::FILE* errors = std::fopen(FErrors.c_str(), "w");
            if (errors)
                dup2(fileno(errors), STDERR_FILENO);
            std::vector<char*> argv;
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~TPostgaugeRun() {
        if (FPid > 0 && waitpid(FPid, nullptr, WNOHANG) == 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        std::filesystem::remove(FErrors);
    }
    TPostgaugeRun(const TPostgaugeRun&) = delete;
    TPostgaugeRun& operator=(const TPostgaugeRun&) = delete;

    // Sends SIGINT and waits for the exit; the exit status, or -1 when the
    // program did not end within ALimit.
    int Interrupt(milliseconds ALimit, milliseconds& ATook) {
        const auto start = steady_clock::now();
        kill(FPid, SIGINT);
        int status = 0;
        while (waitpid(FPid, &status, WNOHANG) == 0) {
            if (steady_clock::now() - start > ALimit)
                return -1;
            std::this_thread::sleep_for(milliseconds(5));
        }
        ATook = duration_cast<milliseconds>(steady_clock::now() - start);
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string Errors() const {
        std::ifstream file(FErrors);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path FErrors;
    pid_t FPid = -1;
};

std::string WriteText(const std::string& AName, size_t ASize) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("qmCliInterrupt." + std::to_string(getpid()) + "." + AName);
    std::ofstream file(path, std::ios::binary);
    for (size_t written = 0; written < ASize; written += 80)
        file << std::string(78, 't') << "\r\n";
    return path.string();
}

bool WaitFor(const std::function<bool()>& ACondition) {
    const auto until = steady_clock::now() + seconds(10);
    while (!ACondition()) {
        if (steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

} // namespace

TEST(CliInterrupt, CtrlCDuringAStalledSendSaysStopped) {
    struct Case {
        const char* Name;
        size_t TextSize;
        bool ReadTheData;
        std::string Said;
    };
    const Case cases[] = {
        // The server takes nothing of the data: the client's writes wait.
        {"during the data", 8u << 20, false, "Stopped\n"},
        // All of it arrived, and the server keeps its reply back.
        {"waiting for the reply", 1000, true, "Stopped before the server confirmed the message\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string text = WriteText(c.Name[0] == 'd' ? "big" : "small", c.TextSize);
        TqmScriptedServer server;
        server.SetReceiveBuffer(16384);
        ScriptUpToData(server);
        if (c.ReadTheData)
            server.Drain();
        else
            server.Stall(-1);
        server.Start();
        TPostgaugeRun run(server, {"--text-file", text});
        ASSERT_TRUE(WaitFor([&] {
            const std::string got = server.Received();
            return c.ReadTheData ? got.find("\r\n.\r\n") != std::string::npos
                                 : got.find("DATA\r\n") != std::string::npos;
        }));
        // Into the wait for the reply or for room in the socket.
        std::this_thread::sleep_for(milliseconds(300));
        milliseconds took{};
        EXPECT_EQ(run.Interrupt(seconds(5), took), 130);
        EXPECT_LT(took.count(), 1000);
        EXPECT_EQ(run.Errors(), c.Said);
        EXPECT_EQ(server.Received().find(kQuit), std::string::npos);
        std::filesystem::remove(text);
    }
}

// On a terminal the line tells the phase, the rate and the time left while
// the data goes out, and a Ctrl-C ends it with "Stopped".
TEST(CliInterrupt, ProgressLineShowsPhaseRateAndTimeLeft) {
    if (system("command -v script >/dev/null 2>&1") != 0 ||
        system("command -v timeout >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script (util-linux) or timeout (coreutils) is not installed";
    const std::string text = WriteText("paced", 400000);
    TqmScriptedServer server;
    ScriptUpToData(server);
    server.Drain();
    server.Start();
    const std::string typescript = text + ".typescript";
    const std::string command =
        "script -q -e -c \"timeout --preserve-status -s INT 1.5 '" + std::string(QM_POSTGAUGE) +
        "' send --server " + server.Address() + " --port " + std::to_string(server.Port()) +
        " --from a@x.test --to b@x.test --ehlo-name client.test --bits-per-sec 800000"
        " --text-file '" +
        text + "'\" '" + typescript + "' </dev/null >/dev/null";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    std::ifstream file(typescript, std::ios::binary);
    const std::string screen{std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>()};
    EXPECT_NE(screen.find("sending ["), std::string::npos) << screen;
    EXPECT_NE(screen.find("KiB/s"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" left"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Stopped"), std::string::npos) << screen;
    std::filesystem::remove(typescript);
    std::filesystem::remove(text);
}

// Ctrl-C during a batch stops every connection's client, sends nothing more,
// and ends the run as a single send ends.
TEST(CliInterrupt, CtrlCDuringAStalledBatchSaysStopped) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qmCliInterrupt." + std::to_string(getpid()) + ".batch");
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 6; ++i)
        std::ofstream(dir / ("m" + std::to_string(i) + ".eml"), std::ios::binary)
            << "Subject: " << i << "\r\n\r\nbody\r\n";
    TqmScriptedServer server;
    ScriptUpToData(server);
    server.Stall(-1);
    server.Start(true);
    TPostgaugeRun run(server, {"--batch", dir.string(), "--connections", "2"});
    ASSERT_TRUE(WaitFor([&] { return server.Received().find("DATA\r\n") != std::string::npos; }));
    // Into the wait for the reply.
    std::this_thread::sleep_for(milliseconds(300));
    milliseconds took{};
    EXPECT_EQ(run.Interrupt(seconds(5), took), 130);
    EXPECT_LT(took.count(), 2000);
    EXPECT_EQ(run.Errors(), "Stopped\n");
    EXPECT_EQ(server.Received().find(kQuit), std::string::npos);
    std::filesystem::remove_all(dir);
}
