#include "qmCliTextRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// "postgauge sandbox" as a child process: its report lines and its log.
class TSandboxProcess {
public:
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
            freopen(log.c_str(), "w", stderr);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv = {const_cast<char*>(QM_POSTGAUGE),
                                       const_cast<char*>("sandbox")};
            for (const std::string& arg : AArgs)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(QM_POSTGAUGE, argv.data());
            _exit(127);
        }
        close(out[1]);
        FOut = fdopen(out[0], "r");
    }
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

int RunCurl(const std::string& AArguments) {
    return std::system(("curl -sS " + AArguments + " >/dev/null 2>&1").c_str());
}

} // namespace

TEST(CliSandbox, ServesUntilTerminatedAndLogsWithoutThePassword) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl is not installed (scripts/install-deps test)";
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
    std::ofstream(message) << "Subject: cli\r\n\r\nhello\r\n";
    EXPECT_EQ(RunCurl("--user tester:cli-secret-pw --mail-from a@example.org --mail-rcpt "
                      "b@example.org --upload-file " +
                      message + " smtp://127.0.0.1:" + smtp),
              0);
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
    EXPECT_EQ(log.find("-pw"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(certificate)) << "the private directory stays behind";
}

TEST(CliSandbox, RefusesIncompleteOrWrongSettings) {
    unsetenv("QM_CLI_SANDBOX_UNSET");
    const std::vector<std::string> wrong[] = {
        {"sandbox", "--user", "tester"},
        {"sandbox", "--password-env", "HOME"},
        {"sandbox", "--user", "tester", "--password-env", "QM_CLI_SANDBOX_UNSET"},
        {"sandbox", "--user", "", "--password-env", "HOME"},
        {"sandbox", "--smtp-port", "70000"},
        {"sandbox", "--bits-per-sec", "-5"},
        {"sandbox", "extra"},
    };
    for (const auto& args : wrong)
        EXPECT_EQ(RunPostgaugeText(args).Status, 2) << args.back();
}
