/*
 * Gives the SMTP and POP3 sessions their common command splitting, SASL exchange over a connection
 * and login text for the log.
 */
#include "postgauge/sandbox/qmSandboxSession.h"

#include <cctype>

namespace qm {

void SplitCommand(const std::string& ALine, std::string& AVerb, std::string& AArguments) {
    size_t space = ALine.find(' ');
    // Without a space, substr takes the whole line: "quit" gives the verb "QUIT" and empty
    // arguments.
    AVerb = ALine.substr(0, space);
    AArguments = space == std::string::npos ? std::string() : ALine.substr(space + 1);
    for (char& c : AVerb)
        c = char(std::toupper(static_cast<unsigned char>(c)));
}

TqmSaslExchange RunCommandSasl(TqmSandboxConnection& AConnection, const std::string& AMechanism,
                               const std::string& AInitial, const std::string& APrefix,
                               const std::vector<std::string>& AOffered,
                               const TqmSandboxAccount& AAccount) {
    std::optional<std::string> initial;
    // An empty AInitial means the command had no initial response, which RunSasl expects as
    // nullopt.
    if (!AInitial.empty())
        initial = AInitial;
    auto ask = [&](const std::string& AChallenge) {
        AConnection.WriteLine(APrefix + AChallenge);
        std::string answer;
        // An answer too long to be one cancels the exchange.
        if (!AConnection.ReadLine(answer, MaxSaslLine))
            return std::string("*");
        return answer;
    };
    return RunSasl(AMechanism, AOffered, initial, ask, AAccount);
}

void TqmSessionLogin::Record(const std::string& AUserName, bool AAccepted) {
    UserName = AUserName;
    Outcome = AAccepted ? "ok" : "failed";
}

std::string TqmSessionLogin::Describe(bool ATls) const {
    // The name comes from the client, so LogSafe keeps control characters from splitting the log
    // line.
    std::string user = UserName.empty() ? "-" : LogSafe(UserName);
    return "user=" + user + " auth=" + Outcome + " tls=" + (ATls ? "yes" : "no");
}

} // namespace qm
