#pragma once
// Logins of the sandbox: the account, the SASL mechanisms both protocols share
// (LOGIN, PLAIN, CRAM-MD5) and APOP.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The one account of the sandbox.
struct TqmSandboxAccount {
    std::string UserName; // empty: no account, every login fails
    // The password.
    std::string Password;

    // An account is set.
    bool Configured() const { return !UserName.empty(); }
    // Whether the name and password are this account's (compared in constant time).
    bool Accepts(const std::string& AUserName, const std::string& APassword) const;
};

// How a SASL exchange ended.
enum TqmSaslResult {
    srAccepted,
    srRefused,   // wrong credentials
    srCancelled, // the client answered "*"
    srMalformed, // not base64, or not the mechanism's form
    srUnknown,   // a mechanism the server does not offer
};

// Asks the client: sends the base64 challenge (with the protocol's prefix) and
// returns the client's answer line.
using TqmSaslAsk = std::function<std::string(const std::string& AChallenge)>;

// The outcome of one SASL exchange.
struct TqmSaslExchange {
    // How it ended.
    TqmSaslResult Result = srUnknown;
    std::string UserName; // the name the client gave, for the log
};

// Runs one exchange of AMechanism (compared ignoring case) among AOffered;
// AInitial is the initial response of the AUTH command, if it had one.
TqmSaslExchange RunSasl(const std::string& AMechanism, const std::vector<std::string>& AOffered,
                        const std::optional<std::string>& AInitial, const TqmSaslAsk& AAsk,
                        const TqmSandboxAccount& AAccount);

// A fresh, unpredictable "<...@localhost>" text: the CRAM-MD5 challenge and the
// APOP time stamp.
std::string NewChallenge();

// The APOP check: ADigest is the hex MD5 of ATimeStamp and the password.
bool CheckApop(const std::string& ATimeStamp, const std::string& AUserName,
               const std::string& ADigest, const TqmSandboxAccount& AAccount);

// Printable text for a log line: control characters become '?', cut at 64.
std::string LogSafe(const std::string& AText);

} // namespace qm
