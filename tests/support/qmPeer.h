#pragma once
// A real test server (Dovecot, Postfix, aiosmtpd, Dante, microsocks, OpenSSH,
// smtp-server) run privately by its script under scripts/peers: the peer gets
// its own temp directory and loopback ports, its KEY=VALUE lines are read
// back, and it is stopped by pid file when the object goes away.
//
//     TqmPeer Pop3("dovecot");
//     QM_START_PEER(Pop3);          // skips when Dovecot is not installed
//     Connect("127.0.0.1", Pop3.Port());  Pop3["USER"], Pop3["PASSWORD"] ...

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What a program printed (stdout and stderr together) and how it ended.
struct TqmToolResult {
    int ExitCode = -1; // the exit status, or 128 + signal
    std::string Output;
};

class TqmPeer {
public:
    enum TqmPeerStatus { psStopped, psRunning, psMissing, psFailed };

    // AScript names a script in scripts/peers; AArgs follow "start DIR".
    explicit TqmPeer(std::string AScript, std::vector<std::string> AArgs = {});
    ~TqmPeer();
    TqmPeer(const TqmPeer&) = delete;
    TqmPeer& operator=(const TqmPeer&) = delete;

    // psRunning, psMissing (a program it needs is not installed) or psFailed;
    // Message() tells why.
    TqmPeerStatus Start();
    void Stop();

    TqmPeerStatus Status() const { return FStatus; }
    const std::string& Message() const { return FMessage; }
    // The private state directory (removed by Stop).
    const std::string& Dir() const { return FDir; }

    bool Has(const std::string& AKey) const { return FValues.count(AKey) != 0; }
    // The printed value; empty (and a test failure) when the peer did not print it.
    const std::string& Value(const std::string& AKey) const;
    const std::string& operator[](const std::string& AKey) const { return Value(AKey); }
    int Port(const std::string& AKey = "PORT") const;
    const std::map<std::string, std::string>& Values() const { return FValues; }

    // Runs another command of the script (such as `deliver DIR USER FILE`).
    TqmToolResult Command(const std::string& ACommand, const std::vector<std::string>& AArgs,
                          const std::string& AInput = {}) const;

    // The directory holding the peer scripts.
    static std::string ScriptDir();

private:
    std::string FScript;
    std::vector<std::string> FArgs;
    std::string FDir;
    std::string FMessage;
    std::map<std::string, std::string> FValues;
    TqmPeerStatus FStatus = psStopped;
};

// Runs AArgv (searched on PATH) with AInput on stdin; extra environment
// entries in AEnv ("NAME=value"). Waits at most ATimeOut, then kills it.
TqmToolResult RunTool(const std::vector<std::string>& AArgv, const std::string& AInput = {},
                      const std::vector<std::string>& AEnv = {},
                      std::chrono::milliseconds ATimeOut = std::chrono::seconds(20));

// Runs a Python program text with Debian's interpreter (where the packaged
// modules such as aiosmtpd and ntlm_auth live), arguments after it.
TqmToolResult RunPython(const std::string& AProgram, const std::vector<std::string>& AArgs,
                        const std::vector<std::string>& AEnv = {});

// True when AProgram is an executable path or found on PATH.
bool ToolExists(const std::string& AProgram);

// Polls ACondition until it holds or ATimeOut passes (for mail that a server
// delivers on its own time).
bool WaitUntil(const std::function<bool()>& ACondition,
               std::chrono::milliseconds ATimeOut = std::chrono::seconds(10));

// Starts a peer inside a test (or SetUp): skips the test when the peer is not
// installed, fails it when the peer does not come up.
#define QM_START_PEER(peer)                                                                        \
    do {                                                                                           \
        const auto qmPeerStatus_ = (peer).Start();                                                 \
        if (qmPeerStatus_ == TqmPeer::psMissing)                                                   \
            GTEST_SKIP() << (peer).Message();                                                      \
        ASSERT_EQ(qmPeerStatus_, TqmPeer::psRunning) << (peer).Message();                          \
    } while (0)
