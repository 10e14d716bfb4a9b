#pragma once
// What the sandbox's SMTP and POP3 sessions share: the server's settings as a
// session sees them, and the parts of a session's log line.

#include "postgauge/sandbox/qmMaildir.h"
#include "postgauge/sandbox/qmSandboxConnection.h"
#include "postgauge/sandbox/qmSandboxSasl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

// What a session of the sandbox serves with.
struct TqmSandboxContext {
    // The account logins are checked against.
    TqmSandboxAccount Account;
    // Where messages are delivered and served from.
    TqmMaildir* Maildir = nullptr;
    SSL_CTX* Tls = nullptr; // nullptr: no STARTTLS/STLS
    // The SIZE limit; 0: none.
    int64_t MaxMessageSize = 0;
};

// Longest command line either protocol takes, and longest SASL answer.
inline constexpr size_t MaxCommandLine = 4096;
// The longest SASL answer.
inline constexpr size_t MaxSaslLine = 12288;

// Splits "VERB arguments" at the first space; the verb comes back upper-cased.
void SplitCommand(const std::string& ALine, std::string& AVerb, std::string& AArguments);

// Runs the exchange that "AUTH AMechanism AInitial" starts; each challenge goes
// to the client after APrefix ("334 " for SMTP, "+ " for POP3).
TqmSaslExchange RunCommandSasl(TqmSandboxConnection& AConnection, const std::string& AMechanism,
                               const std::string& AInitial, const std::string& APrefix,
                               const std::vector<std::string>& AOffered,
                               const TqmSandboxAccount& AAccount);

// The login part of a log line: "user=NAME auth=ok tls=yes".
struct TqmSessionLogin {
    std::string UserName;         // as the client gave it
    const char* Outcome = "none"; // "none", "ok", "failed"

    // Notes the login of AUserName and whether it was accepted.
    void Record(const std::string& AUserName, bool AAccepted);
    // The log text, with ATls as tls=.
    std::string Describe(bool ATls) const;
};

} // namespace qm
