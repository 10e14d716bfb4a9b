#pragma once
// What the sandbox tests share: a running sandbox in a private directory, a
// plain line client for exact conversations, and runs of the real clients.

#include "postgauge/sandbox/qmSandboxConnection.h"
#include "postgauge/sandbox/qmSandboxServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline constexpr const char* TestUser = "NorvaneTester";
inline constexpr const char* TestPassword = "quintal moors";

// A directory of its own for one test, removed with it.
class TqmTempDirectory {
public:
    TqmTempDirectory() {
        std::string pattern = std::filesystem::temp_directory_path() / "qm-sandbox-test-XXXXXX";
        if (mkdtemp(pattern.data()))
            FPath = pattern;
    }
    ~TqmTempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    const std::string& Path() const { return FPath; }
    std::string File(const std::string& AName, const std::string& AContent) const {
        std::string path = FPath + "/" + AName;
        std::ofstream(path, std::ios::binary) << AContent;
        return path;
    }

private:
    std::string FPath;
};

// A line-by-line client over a blocking socket, with a time-out on every read.
class TqmLineClient {
public:
    explicit TqmLineClient(int APort, bool AIpv6 = false) {
        FSocket = socket(AIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address;
        socklen_t length = qm::LoopbackAddress(AIpv6, APort, address);
        FConnected = connect(FSocket, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~TqmLineClient() { close(FSocket); }

    bool Connected() const { return FConnected; }
    void Send(const std::string& AData) {
        ::send(FSocket, AData.data(), AData.size(), MSG_NOSIGNAL);
    }
    void SendLine(const std::string& ALine) { Send(ALine + "\r\n"); }

    // One line without CRLF; "<closed>" or "<timeout>" when none comes.
    std::string Line(int ATimeOutMs = 5000) {
        for (;;) {
            size_t end = FBuffer.find("\r\n");
            if (end != std::string::npos) {
                std::string line = FBuffer.substr(0, end);
                FBuffer.erase(0, end + 2);
                return line;
            }
            pollfd fd{FSocket, POLLIN, 0};
            if (poll(&fd, 1, ATimeOutMs) <= 0)
                return "<timeout>";
            char chunk[4096];
            ssize_t got = recv(FSocket, chunk, sizeof(chunk), 0);
            if (got <= 0)
                return "<closed>";
            FBuffer.append(chunk, size_t(got));
        }
    }
    // An SMTP reply: lines up to the one with a space after its code, joined by "\n".
    std::string SmtpReply() {
        std::string reply;
        for (;;) {
            std::string line = Line();
            reply += (reply.empty() ? "" : "\n") + line;
            if (line.size() < 4 || line[3] != '-')
                return reply;
        }
    }
    std::string SmtpCommand(const std::string& ALine) {
        SendLine(ALine);
        return SmtpReply();
    }
    std::string Pop3Command(const std::string& ALine) {
        SendLine(ALine);
        return Line();
    }
    // The lines of a POP3 multi-line block after its status line, up to ".".
    std::vector<std::string> Pop3Block() {
        std::vector<std::string> lines;
        for (std::string line = Line(); line != "."; line = Line()) {
            if (line == "<closed>" || line == "<timeout>")
                return {line};
            lines.push_back(line);
        }
        return lines;
    }

private:
    int FSocket = -1;
    bool FConnected = false;
    std::string FBuffer;
};

// A started sandbox with the test account and a private Maildir; it collects
// the session log lines.
class TqmSandboxFixture : public ::testing::Test {
protected:
    void StartSandbox(bool ATls = false, int64_t ABitsPerSec = 0, bool AAccount = true) {
        if (AAccount) {
            Sandbox.SetUserName(TestUser);
            Sandbox.SetPassword(TestPassword);
        }
        Sandbox.SetMaildir(Directory.Path() + "/Maildir");
        Sandbox.SetUseTLS(ATls);
        Sandbox.SetBitsPerSec(ABitsPerSec);
        Sandbox.OnLog = [this](const std::string& ALine) {
            std::lock_guard<std::mutex> guard(LogLock);
            LogLines.push_back(ALine);
            LogChanged.notify_all();
        };
        Sandbox.Start();
    }
    void TearDown() override { Sandbox.Stop(); }

    // The log lines so far; Stop first to have every session's line.
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> guard(LogLock);
        return LogLines;
    }
    // Waits until ACount sessions have logged their line. A test that checks
    // how a session ended waits for it rather than calling Stop: a stop that
    // comes while the session sees its client hang up ends it as stopped.
    bool WaitForLog(size_t ACount) {
        std::unique_lock<std::mutex> guard(LogLock);
        return LogChanged.wait_for(guard, std::chrono::seconds(5),
                                   [&] { return LogLines.size() >= ACount; });
    }
    std::string SmtpUrl() const { return "smtp://127.0.0.1:" + std::to_string(Sandbox.SmtpPort()); }
    std::string Pop3Url() const { return "pop3://127.0.0.1:" + std::to_string(Sandbox.Pop3Port()); }

    TqmTempDirectory Directory;
    qm::TqmSandboxServer Sandbox;
    std::mutex LogLock;
    std::condition_variable LogChanged;
    std::vector<std::string> LogLines;
};

struct TqmToolRun {
    int Status = -1;
    std::string Output; // standard output and error together
};

inline std::string ShellQuote(const std::string& AWord) {
    std::string quoted = "'";
    for (char c : AWord)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a program with arguments (no shell word splitting), optionally feeding
// AInput on standard input.
inline TqmToolRun RunTool(const std::vector<std::string>& AArgs, const std::string& AInput = "") {
    std::string command;
    for (const std::string& arg : AArgs)
        command += (command.empty() ? "" : " ") + ShellQuote(arg);
    TqmTempDirectory scratch;
    command += " < " + ShellQuote(scratch.File("stdin", AInput)) + " 2>&1";
    TqmToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        run.Output.append(buffer, n);
    int status = pclose(pipe);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline bool HaveTool(const std::string& AName) {
    return std::system(("command -v " + AName + " >/dev/null 2>&1").c_str()) == 0;
}

#define QM_REQUIRE_TOOL(name)                                                                      \
    do {                                                                                           \
        if (!HaveTool(name))                                                                       \
            GTEST_SKIP() << name << " is not installed (scripts/install-deps test)";               \
    } while (0)
