#pragma once
// The sandbox's SMTP side: EHLO/HELO, STARTTLS, AUTH (LOGIN, PLAIN, CRAM-MD5),
// MAIL, RCPT, DATA, RSET, NOOP and QUIT. Accepted messages go to the Maildir.

#include "postgauge/sandbox/qmSandboxSession.h"

#include <optional>
#include <string>
#include <vector>

namespace qm {

// One SMTP session of the sandbox.
class TqmSandboxSmtpSession {
public:
    // A session on AConnection with the server's AContext.
    TqmSandboxSmtpSession(TqmSandboxConnection& AConnection, const TqmSandboxContext& AContext);

    // Serves the session until QUIT; the connection's TqmSessionEnd ends it early.
    void Run();
    // The session's part of its log line.
    std::string Summary() const;

private:
    void Reply(const std::string& ALine);
    // Runs one command; false after QUIT.
    bool Dispatch(const std::string& AVerb, const std::string& AArguments);
    void Hello(const std::string& AArguments, bool AExtended);
    void StartTls(const std::string& AArguments);
    void Authenticate(const std::string& AArguments);
    void MailFrom(const std::string& AArguments);
    void RecipientTo(const std::string& AArguments);
    void Data(const std::string& AArguments);
    void ResetTransaction();

    TqmSandboxConnection& FConnection;
    const TqmSandboxContext& FContext;
    bool FGreeted = false;
    bool FAuthenticated = false;
    std::optional<std::string> FSender;
    std::vector<std::string> FRecipients;
    TqmSessionLogin FLogin;
    int FMessages = 0;
};

// The path of "FROM:<path> params" (AKeyword "FROM") or "TO:<path>" and the
// parameters after it; nothing when the argument is not of that form.
struct TqmSmtpPath {
    // The address between the angle brackets.
    std::string Address;
    // The parameters after it.
    std::vector<std::string> Parameters;
};
// Parses AArguments as described for TqmSmtpPath.
std::optional<TqmSmtpPath> ParseSmtpPath(const std::string& AArguments,
                                         const std::string& AKeyword);

} // namespace qm
