/*
 * Runs "postgauge sandbox" as a real child process and talks to it over loopback with curl and
 * plain sockets. A test starts the child, reads its report up to "ready" to learn the ports, acts
 * as a client, then terminates it and examines the session log. That order is needed: the ports
 * are known only from the report, and the log is complete only once the process has ended. The log
 * goes to a file in a temporary directory, apart from the report on standard output. A test that
 * stops early leaves the clean-up to the destructor.
 */
#include "qmCliTextRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

// "postgauge sandbox" as a child process: its report lines and its log.
class TSandboxProcess {
public:
    // If the pipe cannot be made, FPid stays -1 and FOut null. Report then returns no lines, so a
    // test stops at its first check of the report.
    explicit TSandboxProcess(const std::vector<std::string>& AArgs) {
        std::string pattern = std::filesystem::temp_directory_path() / "qm-cli-sandbox-XXXXXX";
        if (mkdtemp(pattern.data()))
            FDirectory = pattern;
        int out[2];
        if (pipe(out) != 0)
            return;
        FPid = fork();
        if (FPid == 0) {
            dup2(out[1], STDOUT_FILENO);
            std::string log = FDirectory + "/stderr";
            // Standard error gets its own file so that log lines do not mix with the report in the
            // pipe, and so that Log can read them after the process has ended.
            freopen(log.c_str(), "w", stderr);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv = {const_cast<char*>(QM_POSTGAUGE),
                                       const_cast<char*>("sandbox")};
            for (const std::string& arg : AArgs)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(QM_POSTGAUGE, argv.data());
            // Reached only if execv fails. _exit leaves out the exit handlers and stream flushing
            // that the child inherited from the test program.
            _exit(127);
        }
        // The parent has to give up its copy of the write end. With it open, fgets would not see
        // the end of output after the child exits, and Report and Terminate could block for good.
        close(out[1]);
        FOut = fdopen(out[0], "r");
    }
    // Covers the tests that return early on a failed ASSERT: the child is killed and reaped before
    // its directory goes, so it cannot write there any more. After Terminate, FReaped keeps this
    // from signalling a process id that may belong to another process by now.
    ~TSandboxProcess() {
        if (FPid > 0 && !FReaped) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        if (FOut)
            fclose(FOut);
        std::error_code ignored;
        std::filesystem::remove_all(FDirectory, ignored);
    }

    // The report up to "ready" (or the end of output).
    std::vector<std::string> Report() {
        std::vector<std::string> lines;
        char buffer[1024];
        while (FOut && fgets(buffer, sizeof(buffer), FOut)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            lines.push_back(line);
            if (line == "ready")
                break;
        }
        return lines;
    }
    // Sends SIGTERM; the exit status and the rest of standard output.
    int Terminate(std::string& ARest) {
        kill(FPid, SIGTERM);
        char buffer[1024];
        // Reading to the end comes before waitpid, so the child cannot hang on a full pipe while
        // the parent waits for it. The result is -1 if a signal ended the process instead of a
        // regular exit.
        while (FOut && fgets(buffer, sizeof(buffer), FOut))
            ARest += buffer;
        int status = 0;
        waitpid(FPid, &status, 0);
        FReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Log() const {
        std::ifstream file(FDirectory + "/stderr");
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }
    const std::string& Directory() const { return FDirectory; }

private:
    std::string FDirectory;
    pid_t FPid = -1;
    bool FReaped = false;
    FILE* FOut = nullptr;
};

std::string ValueAfter(const std::vector<std::string>& ALines, const std::string& APrefix) {
    for (const std::string& line : ALines)
        if (line.rfind(APrefix, 0) == 0)
            return line.substr(APrefix.size());
    return {};
}

// A client socket to 127.0.0.1 that reads lines and sends bytes.
class TSilentClient {
public:
    explicit TSilentClient(int APort) : FSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(APort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FConnected = connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TSilentClient() { close(FSocket); }
    TSilentClient(const TSilentClient&) = delete;
    TSilentClient& operator=(const TSilentClient&) = delete;

    // Everything up to a line end, or "<closed>" / "<timeout>".
    std::string Line(int ATimeOutMs = 5000) {
        std::string line;
        while (line.find("\r\n") == std::string::npos) {
            pollfd fd{FSocket, POLLIN, 0};
            if (poll(&fd, 1, ATimeOutMs) <= 0)
                return "<timeout>";
            char chunk[512];
            const ssize_t got = recv(FSocket, chunk, sizeof chunk, 0);
            if (got <= 0)
                return line.empty() ? "<closed>" : line;
            line.append(chunk, size_t(got));
        }
        return line.substr(0, line.find("\r\n"));
    }
    bool Connected() const { return FConnected; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program.
    void Send(const std::string& AData) {
        ::send(FSocket, AData.data(), AData.size(), MSG_NOSIGNAL);
    }

private:
    int FSocket;
    bool FConnected = false;
};

int RunCurl(const std::string& AArguments) {
    // The value is the wait status from std::system, not curl's exit code: on Linux an exit code
    // of 7 comes back as 7 * 256 = 1792. Compare it with 0 only.
    return std::system(("curl -sS " + AArguments + " >/dev/null 2>&1").c_str());
}

} // namespace

TEST(CliSandbox, ServesUntilTerminatedAndLogsWithoutThePassword) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl is not installed (scripts/install-deps test)";
    // Set before the child is forked, which inherits it. The sandbox gets just the name of the
    // variable on its command line.
    setenv("QM_CLI_SANDBOX_SECRET", "cli-secret-pw", 1);
    TSandboxProcess sandbox(
        {"--user", "tester", "--password-env", "QM_CLI_SANDBOX_SECRET", "--tls"});
    auto report = sandbox.Report();
    ASSERT_FALSE(report.empty());
    ASSERT_EQ(report.back(), "ready");
    std::string smtp = ValueAfter(report, "smtp 127.0.0.1:");
    std::string pop3 = ValueAfter(report, "pop3 127.0.0.1:");
    ASSERT_FALSE(smtp.empty());
    ASSERT_FALSE(pop3.empty());
    std::string certificate = ValueAfter(report, "certificate ");
    EXPECT_TRUE(std::filesystem::exists(certificate));
    EXPECT_FALSE(ValueAfter(report, "maildir ").empty());

    std::string message = sandbox.Directory() + "/message.eml";
    // The temporary stream closes at the end of this statement, so the file is complete when curl
    // opens it.
    std::ofstream(message) << "Subject: cli\r\n\r\nhello\r\n";
    EXPECT_EQ(RunCurl("--user tester:cli-secret-pw --mail-from a@example.org --mail-rcpt "
                      "b@example.org --upload-file " +
                      message + " smtp://127.0.0.1:" + smtp),
              0);
    // The upload above has to come first, since this fetches message 1. curl checks the
    // certificate against the host in the URL, which is a name here and not the address.
    EXPECT_EQ(RunCurl("--ssl-reqd --cacert " + certificate +
                      " --user tester:cli-secret-pw pop3://localhost:" + pop3 + "/1"),
              0);
    EXPECT_NE(RunCurl("--user tester:wrong-pw pop3://127.0.0.1:" + pop3 + "/"), 0);

    std::string rest;
    EXPECT_EQ(sandbox.Terminate(rest), 0);
    EXPECT_EQ(rest, "stopped\n");
    std::string log = sandbox.Log();
    EXPECT_NE(log.find("smtp 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("user=tester auth=ok tls=no messages=1"), std::string::npos) << log;
    EXPECT_NE(log.find("auth=ok tls=yes retrieved=1"), std::string::npos) << log;
    EXPECT_NE(log.find("auth=failed"), std::string::npos) << log;
    // "-pw" ends both "cli-secret-pw" and "wrong-pw", so this one search covers the right password
    // and the refused one.
    EXPECT_EQ(log.find("-pw"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(certificate)) << "the private directory stays behind";
}

TEST(CliSandbox, RefusesIncompleteOrWrongSettings) {
    unsetenv("QM_CLI_SANDBOX_UNSET");
    // HOME stands in for a variable that is normally set, so that the user is the setting at fault
    // in those rows. The variable unset above serves the opposite case.
    const std::vector<std::string> wrong[] = {
        {"sandbox", "--user", "tester"},
        {"sandbox", "--password-env", "HOME"},
        {"sandbox", "--user", "tester", "--password-env", "QM_CLI_SANDBOX_UNSET"},
        {"sandbox", "--user", "", "--password-env", "HOME"},
        {"sandbox", "--smtp-port", "70000"},
        {"sandbox", "--bits-per-sec", "-5"},
        {"sandbox", "--max-sessions", "0"},
        {"sandbox", "--idle-timeout", "-1"},
        {"sandbox", "extra"},
    };
    for (const auto& args : wrong)
        EXPECT_EQ(RunPostgaugeText(args).Status, 64) << args.back();
}

// A full sandbox answers a new client with 421 at once, and the silent
// sessions that fill it are dropped at the idle time-out.
TEST(CliSandbox, FullSandboxAnswers421AndSilentSessionsTimeOut) {
    constexpr int idleTimeOut = 1500;
    TSandboxProcess sandbox(
        {"--max-sessions", "100", "--idle-timeout", std::to_string(idleTimeOut)});
    const std::string port = ValueAfter(sandbox.Report(), "smtp 127.0.0.1:");
    ASSERT_FALSE(port.empty());
    std::vector<std::unique_ptr<TSilentClient>> silent;
    for (int i = 0; i < 100; ++i) {
        // The clients are held by pointer because TSilentClient can be neither copied nor moved.
        // Waiting for the greeting makes sure that a session has its place before the next client
        // connects, so the sandbox is full after 100.
        silent.push_back(std::make_unique<TSilentClient>(std::stoi(port)));
        ASSERT_EQ(silent.back()->Line().substr(0, 4), "220 ") << "client " << i;
    }
    const auto greeted = std::chrono::steady_clock::now();
    TSilentClient refused(std::stoi(port));
    // One second is less than the idle time-out of 1.5 seconds, so the answer cannot be owed to a
    // silent session that was dropped and made room.
    EXPECT_EQ(refused.Line(1000), "421 4.3.2 Too many connections");
    EXPECT_EQ(refused.Line(1000), "<closed>");

    for (auto& client : silent)
        EXPECT_EQ(client->Line(idleTimeOut + 3000), "<closed>");
    const auto dropped = std::chrono::steady_clock::now() - greeted;
    // The clock starts when the last greeting has been read, slightly after the server began to
    // count, hence the 100 ms of slack: 1400 ms is the least allowed, and 4000 ms the bound above.
    EXPECT_GE(dropped, std::chrono::milliseconds(idleTimeOut - 100));
    EXPECT_LT(dropped, std::chrono::milliseconds(idleTimeOut + 2500));
    // A client can see its connection close shortly before the server has given its place free, so
    // the next one waits a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TSilentClient next(std::stoi(port));
    EXPECT_EQ(next.Line().substr(0, 4), "220 ");
    std::string rest;
    EXPECT_EQ(sandbox.Terminate(rest), 0);
    EXPECT_NE(sandbox.Log().find("end=too many connections"), std::string::npos);
    EXPECT_NE(sandbox.Log().find("end=idle time-out"), std::string::npos);
}

// The session log carries the user name as the client gave it: printed
// terminal-safe.
TEST(CliSandbox, LogLinesAreTerminalSafe) {
    setenv("QM_CLI_SANDBOX_SECRET", "cli-secret-pw", 1);
    TSandboxProcess sandbox({"--user", "tester", "--password-env", "QM_CLI_SANDBOX_SECRET"});
    const std::string port = ValueAfter(sandbox.Report(), "pop3 127.0.0.1:");
    ASSERT_FALSE(port.empty());
    {
        TSilentClient client(std::stoi(port));
        ASSERT_EQ(client.Line().substr(0, 4), "+OK ");
        // The name carries an escape sequence that sets a terminal's title, then DEL and the two
        // UTF-8 bytes of the C1 control U+009B. In the log, ESC, BEL and DEL become "?" and the
        // last two bytes become the text \xC2\x9B.
        client.Send("USER \x1b]2;PWNED\x07\x7f\xc2\x9b\r\n");
        EXPECT_EQ(client.Line().substr(0, 3), "+OK");
        client.Send("PASS wrong\r\n");
        EXPECT_EQ(client.Line().substr(0, 4), "-ERR");
        client.Send("QUIT\r\n");
        EXPECT_EQ(client.Line().substr(0, 3), "+OK");
    }
    std::string rest;
    EXPECT_EQ(sandbox.Terminate(rest), 0);
    const std::string log = sandbox.Log();
    // The server shows C0 controls and DEL as "?" itself; C1 is left to the
    // terminal-safe printing.
    EXPECT_NE(log.find("user=?]2;PWNED??\\xC2\\x9B "), std::string::npos) << log;
    for (const char control : {'\x1b', '\x07', '\x7f', '\xc2'})
        EXPECT_EQ(log.find(control), std::string::npos) << log;
}
