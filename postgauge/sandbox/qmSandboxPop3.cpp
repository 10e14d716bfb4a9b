/*
 * Runs a POP3 dialogue as two states, told apart by FLoggedIn: Run greets, reads a line, splits it
 * and hands it to DispatchLogin or DispatchMailbox until one returns false. PASS, APOP and AUTH
 * check the client in their own ways and meet in Login, which takes the list of messages and opens
 * the mailbox state. From then on FMessages stays fixed and FDeleted runs parallel to it, so
 * message numbers keep their meaning. DELE just sets a mark; Update removes the files at QUIT, and
 * a TqmSessionEnd passes through Run without reaching it.
 */
#include "postgauge/sandbox/qmSandboxPop3.h"

#include <algorithm>
#include <sstream>

namespace qm {

namespace {

// Used both for the list that a bare AUTH prints and for what an exchange may use. Capabilities
// spells the same names out in its SASL line, so change both together.
const std::vector<std::string> Pop3Mechanisms = {"CRAM-MD5", "PLAIN"};

// A positive decimal number of at most nine digits.
std::optional<long> ParseNumber(const std::string& AText) {
    // Nine digits fit a 32-bit long, so stol cannot overflow and throw. "0" passes as well: TOP
    // takes it as no body lines, while Message refuses it as a number.
    if (AText.empty() || AText.size() > 9 ||
        AText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stol(AText);
}

std::vector<std::string> Words(const std::string& AText) {
    std::istringstream stream(AText);
    std::vector<std::string> words;
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

} // namespace

// The first empty line ends the header and is kept. With ABodyLines 1, the lines "A: b", "", ".x",
// "y" become "A: b", "", "..x" and the closing "."; "y" is cut off.
std::string Pop3Block(const std::string& AMessage, long ABodyLines) {
    std::string block;
    block.reserve(AMessage.size() + AMessage.size() / 64 + 8);
    bool inBody = false;
    long bodyLines = 0;
    size_t start = 0;
    while (start < AMessage.size()) {
        size_t end = AMessage.find('\n', start);
        size_t next = end == std::string::npos ? AMessage.size() : end + 1;
        std::string_view line(AMessage.data() + start, next - start);
        if (inBody && ABodyLines >= 0 && bodyLines++ >= ABodyLines)
            break;
        // The client strips one leading dot from such a line; without the added one, a message
        // line "." would end the reply early.
        if (!line.empty() && line[0] == '.')
            block += '.';
        block += line;
        // A last line without a line end gets one, or the closing "." would be glued to it.
        if (line.back() != '\n')
            block += "\r\n";
        if (!inBody && (line == "\r\n" || line == "\n"))
            inBody = true;
        start = next;
    }
    block += ".\r\n";
    return block;
}

TqmSandboxPop3Session::TqmSandboxPop3Session(TqmSandboxConnection& AConnection,
                                             const TqmSandboxContext& AContext)
    : FConnection(AConnection), FContext(AContext), FTimeStamp(NewChallenge()) {}

void TqmSandboxPop3Session::Reply(const std::string& ALine) {
    FConnection.WriteLine(ALine);
}

void TqmSandboxPop3Session::Run() {
    Reply("+OK Post Gauge sandbox ready " + FTimeStamp);
    std::string line, verb, arguments;
    for (;;) {
        if (!FConnection.ReadLine(line, MaxCommandLine)) {
            Reply("-ERR Line too long");
            continue;
        }
        SplitCommand(line, verb, arguments);
        // The state is looked up anew for each command, so the one after a successful login
        // already goes to the mailbox side, where USER or STLS are unknown.
        bool goOn = FLoggedIn ? DispatchMailbox(verb, arguments) : DispatchLogin(verb, arguments);
        if (!goOn)
            return;
    }
}

std::string TqmSandboxPop3Session::Summary() const {
    return FLogin.Describe(FConnection.Tls()) + " retrieved=" + std::to_string(FRetrieved) +
           " deleted=" + std::to_string(FRemoved);
}

bool TqmSandboxPop3Session::DispatchLogin(const std::string& AVerb, const std::string& AArguments) {
    if (AVerb == "USER") {
        if (AArguments.empty()) {
            Reply("-ERR Syntax: USER name");
        } else {
            FUserName = AArguments;
            Reply("+OK");
        }
    } else if (AVerb == "PASS") {
        Password(AArguments);
    } else if (AVerb == "APOP") {
        Apop(AArguments);
    } else if (AVerb == "AUTH") {
        Authenticate(AArguments);
    } else if (AVerb == "CAPA") {
        Capabilities();
    } else if (AVerb == "STLS") {
        StartTls();
    } else if (AVerb == "QUIT") {
        Reply("+OK Bye");
        return false;
    } else {
        Reply("-ERR Unknown command or not logged in");
    }
    return true;
}

bool TqmSandboxPop3Session::DispatchMailbox(const std::string& AVerb,
                                            const std::string& AArguments) {
    if (AVerb == "STAT") {
        Statistics();
    } else if (AVerb == "LIST") {
        List(AArguments, false);
    } else if (AVerb == "UIDL") {
        List(AArguments, true);
    } else if (AVerb == "RETR") {
        Retrieve(AArguments, false);
    } else if (AVerb == "TOP") {
        Retrieve(AArguments, true);
    } else if (AVerb == "DELE") {
        Delete(AArguments);
    } else if (AVerb == "RSET") {
        std::fill(FDeleted.begin(), FDeleted.end(), false);
        Reply("+OK");
    } else if (AVerb == "NOOP") {
        Reply("+OK");
    } else if (AVerb == "CAPA") {
        Capabilities();
    } else if (AVerb == "QUIT") {
        Update();
        return false;
    } else {
        Reply("-ERR Unknown command");
    }
    return true;
}

void TqmSandboxPop3Session::Capabilities() {
    std::string reply = "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nRESP-CODES\r\n";
    // SASL and STLS are listed before login alone, since DispatchMailbox takes neither AUTH nor
    // STLS.
    if (!FLoggedIn) {
        if (FContext.Account.Configured())
            reply += "SASL CRAM-MD5 PLAIN\r\n";
        if (FContext.Tls && !FConnection.Tls())
            reply += "STLS\r\n";
    }
    reply += "IMPLEMENTATION Post Gauge sandbox\r\n.\r\n";
    FConnection.Write(reply);
}

void TqmSandboxPop3Session::StartTls() {
    if (!FContext.Tls) {
        Reply("-ERR STLS not available");
    } else if (FConnection.Tls()) {
        Reply("-ERR TLS already active");
    } else {
        // Must go out in plain text before the handshake, as the client waits for it before it
        // starts TLS.
        Reply("+OK Begin TLS negotiation");
        FConnection.StartTls(FContext.Tls);
        // A name given before TLS came unprotected and is forgotten, so PASS needs a new USER.
        // FTimeStamp stays, because no second greeting is sent.
        FUserName.reset();
    }
}

void TqmSandboxPop3Session::Password(const std::string& AArguments) {
    if (!FUserName) {
        Reply("-ERR USER first");
        return;
    }
    // The name serves for one PASS: after a refusal the client has to send USER again. The
    // password is taken whole, spaces included.
    std::string user = *FUserName;
    FUserName.reset();
    Login(user, FContext.Account.Accepts(user, AArguments));
}

void TqmSandboxPop3Session::Apop(const std::string& AArguments) {
    std::vector<std::string> words = Words(AArguments);
    if (words.size() != 2) {
        Reply("-ERR Syntax: APOP name digest");
        return;
    }
    // The digest is checked against the time stamp of this session's greeting, so FTimeStamp must
    // not change after Run has sent it.
    Login(words[0], CheckApop(FTimeStamp, words[0], words[1], FContext.Account));
}

void TqmSandboxPop3Session::Authenticate(const std::string& AArguments) {
    std::string mechanism, initial;
    SplitCommand(AArguments, mechanism, initial);
    if (mechanism.empty()) {
        std::string reply = "+OK\r\n";
        if (FContext.Account.Configured())
            for (const std::string& name : Pop3Mechanisms)
                reply += name + "\r\n";
        FConnection.Write(reply + ".\r\n");
        return;
    }
    if (!FContext.Account.Configured()) {
        Reply("-ERR [AUTH] Authentication failed");
        return;
    }
    TqmSaslExchange exchange =
        RunCommandSasl(FConnection, mechanism, initial, "+ ", Pop3Mechanisms, FContext.Account);
    // A finished exchange, accepted or refused, goes through Login and is recorded in FLogin. The
    // other results just get a reply, and the client may try again.
    switch (exchange.Result) {
    case srAccepted:
    case srRefused:
        Login(exchange.UserName, exchange.Result == srAccepted);
        break;
    case srCancelled:
        Reply("-ERR Authentication cancelled");
        break;
    case srMalformed:
        Reply("-ERR Cannot decode the response");
        break;
    case srUnknown:
        Reply("-ERR Unsupported authentication mechanism");
        break;
    }
}

void TqmSandboxPop3Session::Login(const std::string& AUserName, bool AAccepted) {
    FLogin.Record(AUserName, AAccepted);
    if (!AAccepted) {
        Reply("-ERR [AUTH] Authentication failed");
        return;
    }
    FLoggedIn = true;
    // Taken once per session: messages delivered later do not show up. FDeleted must get the same
    // length, as the other methods index both with one number.
    FMessages = FContext.Maildir->List();
    FDeleted.assign(FMessages.size(), false);
    Reply("+OK Logged in");
}

void TqmSandboxPop3Session::Statistics() {
    size_t count = 0;
    int64_t size = 0;
    for (size_t i = 0; i < FMessages.size(); ++i) {
        if (FDeleted[i])
            continue;
        ++count;
        size += FMessages[i].Size;
    }
    Reply("+OK " + std::to_string(count) + " " + std::to_string(size));
}

// Numbers start at 1 and are not closed up after DELE: with message 2 of 3 marked, the list shows
// 1 and 3. For a single message, Message has already sent any error, so nothing more is said here.
void TqmSandboxPop3Session::List(const std::string& AArguments, bool AUniqueIds) {
    auto item = [&](size_t AIndex) {
        return std::to_string(AIndex + 1) + " " +
               (AUniqueIds ? FMessages[AIndex].UniqueId : std::to_string(FMessages[AIndex].Size));
    };
    if (!AArguments.empty()) {
        if (auto index = Message(AArguments))
            Reply("+OK " + item(*index));
        return;
    }
    std::string reply = "+OK\r\n";
    for (size_t i = 0; i < FMessages.size(); ++i)
        if (!FDeleted[i])
            reply += item(i) + "\r\n";
    FConnection.Write(reply + ".\r\n");
}

void TqmSandboxPop3Session::Retrieve(const std::string& AArguments, bool ATop) {
    std::vector<std::string> words = Words(AArguments);
    if (words.size() != (ATop ? 2u : 1u)) {
        Reply(ATop ? "-ERR Syntax: TOP message lines" : "-ERR Syntax: RETR message");
        return;
    }
    // -1 makes Pop3Block send the whole body, as RETR needs.
    long bodyLines = -1;
    if (ATop) {
        auto lines = ParseNumber(words[1]);
        if (!lines) {
            Reply("-ERR Syntax: TOP message lines");
            return;
        }
        bodyLines = *lines;
    }
    auto index = Message(words[0]);
    if (!index)
        return;
    // The file is read now, not at login, so it may have vanished in between.
    auto content = TqmMaildir::Read(FMessages[*index]);
    if (!content) {
        Reply("-ERR Message is gone");
        return;
    }
    FConnection.Write("+OK " + std::to_string(FMessages[*index].Size) + " octets\r\n" +
                      Pop3Block(*content, bodyLines));
    if (!ATop)
        ++FRetrieved;
}

void TqmSandboxPop3Session::Delete(const std::string& AArguments) {
    if (auto index = Message(AArguments)) {
        FDeleted[*index] = true;
        Reply("+OK Message " + AArguments + " deleted");
    }
}

void TqmSandboxPop3Session::Update() {
    // FRemoved counts the files this session really removed; one that was already gone is left
    // out.
    for (size_t i = 0; i < FMessages.size(); ++i)
        if (FDeleted[i] && TqmMaildir::Remove(FMessages[i]))
            ++FRemoved;
    Reply("+OK Bye");
}

std::optional<size_t> TqmSandboxPop3Session::Message(const std::string& ANumber) {
    auto number = ParseNumber(ANumber);
    // The test for less than 1 comes before the cast, which would turn a negative number into a
    // huge one, and keeps the index below from going under 0. Callers must not reply again when
    // they get nothing.
    if (!number || *number < 1 || size_t(*number) > FMessages.size()) {
        Reply("-ERR No such message");
        return std::nullopt;
    }
    size_t index = size_t(*number - 1);
    if (FDeleted[index]) {
        Reply("-ERR Message " + ANumber + " already deleted");
        return std::nullopt;
    }
    return index;
}

} // namespace qm
