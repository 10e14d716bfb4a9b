#pragma once
// The sandbox's POP3 side: USER/PASS, APOP (time stamp in the greeting), AUTH
// (CRAM-MD5, PLAIN), CAPA, STLS, STAT, LIST, UIDL, RETR, TOP, DELE, RSET, NOOP
// and QUIT. The mailbox is the Maildir as it stood at login; deletions take
// effect at QUIT.

#include "postgauge/sandbox/qmSandboxSession.h"

#include <optional>
#include <string>
#include <vector>

namespace qm {

// One POP3 session of the sandbox.
class TqmSandboxPop3Session {
public:
    // A session on AConnection with the server's AContext.
    TqmSandboxPop3Session(TqmSandboxConnection& AConnection, const TqmSandboxContext& AContext);

    // Serves the session until QUIT; the connection's TqmSessionEnd ends it
    // early, and then nothing is deleted.
    void Run();
    // The session's part of its log line.
    std::string Summary() const;

private:
    void Reply(const std::string& ALine);
    bool DispatchLogin(const std::string& AVerb, const std::string& AArguments);
    bool DispatchMailbox(const std::string& AVerb, const std::string& AArguments);
    void Capabilities();
    void StartTls();
    void Password(const std::string& AArguments);
    void Apop(const std::string& AArguments);
    void Authenticate(const std::string& AArguments);
    void Login(const std::string& AUserName, bool AAccepted);
    void Statistics();
    void List(const std::string& AArguments, bool AUniqueIds);
    void Retrieve(const std::string& AArguments, bool ATop);
    void Delete(const std::string& AArguments);
    void Update();
    // The index of a message number that names a message not deleted; replies
    // -ERR and gives nothing otherwise.
    std::optional<size_t> Message(const std::string& ANumber);

    TqmSandboxConnection& FConnection;
    const TqmSandboxContext& FContext;
    std::string FTimeStamp;
    std::optional<std::string> FUserName; // from USER
    bool FLoggedIn = false;
    std::vector<TqmMaildirEntry> FMessages;
    std::vector<bool> FDeleted;
    TqmSessionLogin FLogin;
    int FRetrieved = 0;
    int FRemoved = 0;
};

// The lines of a message in wire form as RETR sends them: dot-stuffed, ended
// with the line "."; ABodyLines >= 0 keeps the header and that many body lines.
std::string Pop3Block(const std::string& AMessage, long ABodyLines = -1);

} // namespace qm
