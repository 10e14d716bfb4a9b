/*
 * The suite set-up runs an external script in a new temporary directory and turns its key=value
 * output into a static map, which the tests read through Value, Port and Name. A set-up that goes
 * wrong is not reported there: it leaves a skip reason or a start error, and SetUp acts on it
 * before each test body. The state is static because gtest makes a new fixture object for each
 * test. Tear-down stops the script before it deletes the directory that both calls were given.
 */
#pragma once
// The private NSD pair of scripts/peers/nsd for the query client's tests: one
// pair per test program run, started before the first test and stopped after
// the last. Tests skip only when nsd or dig is not installed.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

class TqmDnsQueryNsd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/qm-dnsquery-XXXXXX";
        if (!mkdtemp(pattern)) {
            FStartError = "no temporary directory";
            return;
        }
        FDirectory = pattern;
        const std::string log = FDirectory + "/start.log";
        std::string output;
        const int status = Run(Script() + " start " + FDirectory + " 2>" + log, output);
        // Exit status 77 is kept apart from other failures so that a missing tool skips the tests
        // instead of failing them.
        if (status == 77) {
            FSkipReason = "nsd or dig is not installed";
        } else if (status != 0) {
            FStartError = "scripts/peers/nsd start failed; see " + log;
        } else {
            std::istringstream lines(output);
            // The split is at the first '=', so a value may hold more of them: "K=a=b" stores
            // "a=b" under K. A line without '=' is ignored.
            for (std::string line; std::getline(lines, line);)
                if (const size_t equals = line.find('='); equals != std::string::npos)
                    FValues[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }

    static void TearDownTestSuite() {
        // An empty directory name means mkdtemp failed and the script never ran. After a failed
        // start, stop is still called.
        if (FDirectory.empty())
            return;
        std::string ignored;
        Run(Script() + " stop " + FDirectory + " >/dev/null 2>&1", ignored);
        std::error_code error;
        std::filesystem::remove_all(FDirectory, error);
        FDirectory.clear();
        FValues.clear();
    }

    void SetUp() override {
        if (!FSkipReason.empty())
            GTEST_SKIP() << FSkipReason;
        ASSERT_TRUE(FStartError.empty()) << FStartError;
    }

    // SERVER, CHILD_SERVER, PORT, ZONE, CHILD_ZONE, DKIM_NAME, DKIM_RECORD,
    // MISSING_NAME, BIG_NAME (see scripts/peers/nsd).
    static const std::string& Value(const std::string& AKey) { return FValues.at(AKey); }
    static int Port() { return std::stoi(Value("PORT")); }
    static std::string Name(const std::string& ALabel) { return ALabel + "." + Value("ZONE"); }
    static const std::string& Directory() { return FDirectory; }

private:
    static std::string Script() { return std::string(QM_SOURCE_DIR) + "/scripts/peers/nsd"; }

    static int Run(const std::string& ACommand, std::string& AOutput) {
        FILE* pipe = popen(ACommand.c_str(), "r");
        if (!pipe)
            return -1;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            AOutput.append(buffer, n);
        // pclose waits for the command to end. An end by signal gives -1, so it cannot pass for an
        // exit status of the script.
        const int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static inline std::string FDirectory;
    static inline std::string FSkipReason;
    static inline std::string FStartError;
    static inline std::map<std::string, std::string> FValues;
};
