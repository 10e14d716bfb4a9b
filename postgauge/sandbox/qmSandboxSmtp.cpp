/*
 * Speaks the server side of SMTP with one client and delivers each accepted message to the
 * Maildir. Run reads lines and Dispatch passes each verb to its handler, which checks the
 * session's state before it changes anything. A greeting and, with an account configured, a login
 * open the way to MAIL, RCPT and DATA in that order. FSender being set marks an open transaction,
 * and ResetTransaction ends it.
 */
#include "postgauge/sandbox/qmSandboxSmtp.h"

#include "postgauge/sandbox/qmSandboxServer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>

namespace qm {

namespace {

// Must agree with the AUTH line that Hello announces.
const std::vector<std::string> SmtpMechanisms = {"LOGIN", "PLAIN", "CRAM-MD5"};
constexpr size_t MaxRecipients = 1000;

// Only AText is upper-cased, so APrefix must be given in capitals.
bool StartsWithIgnoringCase(const std::string& AText, const std::string& APrefix) {
    if (AText.size() < APrefix.size())
        return false;
    for (size_t i = 0; i < APrefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(AText[i])) != APrefix[i])
            return false;
    return true;
}

// Both markers are negative, so neither can exceed a size limit or be mistaken for a parsed size.
constexpr int64_t NoDeclaredSize = -1;
constexpr int64_t BadDeclaredSize = -2;

// The value of "SIZE=n" among the parameters: NoDeclaredSize when absent,
// BadDeclaredSize when not a number. A number too large to hold is past any
// limit, so it counts as the largest one.
int64_t DeclaredSize(const std::vector<std::string>& AParameters) {
    for (const std::string& parameter : AParameters) {
        if (!StartsWithIgnoringCase(parameter, "SIZE="))
            continue;
        std::string digits = parameter.substr(5);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return BadDeclaredSize;
        // Strips leading zeros but keeps the last digit: "0042" becomes "42" and "000" becomes
        // "0", so padding does not count towards the length test below.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        // Any 18-digit number fits in int64_t, so stoll cannot throw; longer ones become
        // INT64_MAX.
        return digits.size() > 18 ? INT64_MAX : std::stoll(digits);
    }
    return NoDeclaredSize;
}

// Only the value of SIZE is looked at later; those of BODY and AUTH are accepted unread.
bool KnownMailParameter(const std::string& AParameter) {
    for (const char* name : {"SIZE=", "BODY=", "AUTH=", "SMTPUTF8"})
        if (StartsWithIgnoringCase(AParameter, name))
            return true;
    return false;
}

} // namespace

// For "FROM:<a@b> SIZE=10" the brackets are at 5 and 9, which gives the address "a@b" and the one
// parameter "SIZE=10". "<>" gives an empty address, which MAIL accepts as the null sender and RCPT
// refuses.
std::optional<TqmSmtpPath> ParseSmtpPath(const std::string& AArguments,
                                         const std::string& AKeyword) {
    std::string prefix = AKeyword + ":";
    if (!StartsWithIgnoringCase(AArguments, prefix))
        return std::nullopt;
    // Spaces between the colon and the bracket are tolerated.
    size_t at = AArguments.find_first_not_of(' ', prefix.size());
    if (at == std::string::npos || AArguments[at] != '<')
        return std::nullopt;
    size_t close = AArguments.find('>', at + 1);
    if (close == std::string::npos)
        return std::nullopt;
    TqmSmtpPath path;
    path.Address = AArguments.substr(at + 1, close - at - 1);
    if (path.Address.find_first_of("< ") != std::string::npos)
        return std::nullopt;
    std::istringstream rest(AArguments.substr(close + 1));
    for (std::string word; rest >> word;)
        path.Parameters.push_back(word);
    // Parameters must be set off from the path by a space.
    if (!path.Parameters.empty() && close + 1 < AArguments.size() && AArguments[close + 1] != ' ')
        return std::nullopt;
    return path;
}

TqmSandboxSmtpSession::TqmSandboxSmtpSession(TqmSandboxConnection& AConnection,
                                             const TqmSandboxContext& AContext)
    : FConnection(AConnection), FContext(AContext) {}

void TqmSandboxSmtpSession::Reply(const std::string& ALine) {
    FConnection.WriteLine(ALine);
}

// Returns only after QUIT; any other end of the session leaves as an exception, which RunSession
// turns into the log's end text.
void TqmSandboxSmtpSession::Run() {
    Reply("220 localhost ESMTP Post Gauge sandbox");
    std::string line, verb, arguments;
    for (;;) {
        if (!FConnection.ReadLine(line, MaxCommandLine)) {
            Reply("500 5.5.2 Line too long");
            continue;
        }
        SplitCommand(line, verb, arguments);
        if (!Dispatch(verb, arguments))
            return;
    }
}

std::string TqmSandboxSmtpSession::Summary() const {
    return FLogin.Describe(FConnection.Tls()) + " messages=" + std::to_string(FMessages) +
           " bytes=" + std::to_string(FConnection.BytesReceived());
}

// Returns false for QUIT alone, which ends Run; an unknown verb gets an error reply and the
// session goes on.
bool TqmSandboxSmtpSession::Dispatch(const std::string& AVerb, const std::string& AArguments) {
    if (AVerb == "EHLO")
        Hello(AArguments, true);
    else if (AVerb == "HELO")
        Hello(AArguments, false);
    else if (AVerb == "STARTTLS")
        StartTls(AArguments);
    else if (AVerb == "AUTH")
        Authenticate(AArguments);
    else if (AVerb == "MAIL")
        MailFrom(AArguments);
    else if (AVerb == "RCPT")
        RecipientTo(AArguments);
    else if (AVerb == "DATA")
        Data(AArguments);
    else if (AVerb == "RSET") {
        ResetTransaction();
        Reply("250 2.0.0 OK");
    } else if (AVerb == "NOOP")
        Reply("250 2.0.0 OK");
    else if (AVerb == "QUIT") {
        Reply("221 2.0.0 Bye");
        return false;
    } else
        Reply("500 5.5.2 Command not recognized");
    return true;
}

void TqmSandboxSmtpSession::Hello(const std::string& AArguments, bool AExtended) {
    if (AArguments.empty()) {
        Reply(std::string("501 5.5.4 Syntax: ") + (AExtended ? "EHLO" : "HELO") + " hostname");
        return;
    }
    // A valid greeting drops an open transaction, as RSET does, but keeps the login.
    ResetTransaction();
    FGreeted = true;
    if (!AExtended) {
        Reply("250 localhost");
        return;
    }
    std::vector<std::string> lines = {"localhost Hello " + LogSafe(AArguments), "PIPELINING",
                                      "8BITMIME", "ENHANCEDSTATUSCODES"};
    if (FContext.Account.Configured())
        lines.push_back("AUTH LOGIN PLAIN CRAM-MD5");
    if (FContext.Tls && !FConnection.Tls())
        lines.push_back("STARTTLS");
    // SIZE last: some clients read the limit from the last line only.
    lines.push_back("SIZE " + std::to_string(FContext.MaxMessageSize));
    std::string reply;
    // "250-" announces a further line and "250 " marks the last one, so the space must appear only
    // there.
    for (size_t i = 0; i < lines.size(); ++i)
        reply += (i + 1 < lines.size() ? "250-" : "250 ") + lines[i] + "\r\n";
    FConnection.Write(reply);
}

void TqmSandboxSmtpSession::StartTls(const std::string& AArguments) {
    if (!FContext.Tls) {
        Reply("502 5.5.1 STARTTLS not available");
    } else if (FConnection.Tls()) {
        Reply("503 5.5.1 TLS already active");
    } else if (!AArguments.empty()) {
        Reply("501 5.5.4 Syntax: STARTTLS");
    } else {
        // The reply has to go out in plain text before the handshake, since the client waits for
        // it.
        Reply("220 2.0.0 Ready to start TLS");
        FConnection.StartTls(FContext.Tls);
        // The session starts over inside TLS: nothing said before it counts.
        ResetTransaction();
        FGreeted = false;
        FAuthenticated = false;
        // Clears the log's login as well, so Summary reports only what happened inside TLS.
        FLogin = {};
    }
}

void TqmSandboxSmtpSession::Authenticate(const std::string& AArguments) {
    if (!FContext.Account.Configured()) {
        Reply("502 5.5.1 AUTH not available");
        return;
    }
    if (!FGreeted) {
        Reply("503 5.5.1 Send EHLO first");
        return;
    }
    if (FAuthenticated) {
        Reply("503 5.5.1 Already authenticated");
        return;
    }
    if (FSender) {
        Reply("503 5.5.1 AUTH not permitted during a mail transaction");
        return;
    }
    std::string mechanism, initial;
    // An AUTH argument has the same shape as a command: the mechanism comes back upper-cased,
    // while the initial response keeps its case, which matters in base64.
    SplitCommand(AArguments, mechanism, initial);
    if (mechanism.empty()) {
        Reply("501 5.5.4 Syntax: AUTH mechanism");
        return;
    }
    TqmSaslExchange exchange =
        RunCommandSasl(FConnection, mechanism, initial, "334 ", SmtpMechanisms, FContext.Account);
    // Only an accepted or refused exchange is recorded; after the other results the log keeps the
    // earlier outcome, "none" if there was none.
    switch (exchange.Result) {
    case srAccepted:
        FAuthenticated = true;
        FLogin.Record(exchange.UserName, true);
        Reply("235 2.7.0 Authentication successful");
        break;
    case srRefused:
        FLogin.Record(exchange.UserName, false);
        Reply("535 5.7.8 Authentication credentials invalid");
        break;
    case srCancelled:
        Reply("501 5.7.0 Authentication cancelled");
        break;
    case srMalformed:
        Reply("501 5.5.2 Cannot decode the response");
        break;
    case srUnknown:
        Reply("504 5.5.4 Unrecognized authentication type");
        break;
    }
}

void TqmSandboxSmtpSession::MailFrom(const std::string& AArguments) {
    if (!FGreeted) {
        Reply("503 5.5.1 Send HELO/EHLO first");
        return;
    }
    if (FContext.Account.Configured() && !FAuthenticated) {
        Reply("530 5.7.0 Authentication required");
        return;
    }
    if (FSender) {
        Reply("503 5.5.1 Nested MAIL command");
        return;
    }
    auto path = ParseSmtpPath(AArguments, "FROM");
    if (!path) {
        Reply("501 5.5.4 Syntax: MAIL FROM:<address>");
        return;
    }
    for (const std::string& parameter : path->Parameters) {
        if (!KnownMailParameter(parameter)) {
            Reply("555 5.5.4 Unsupported parameter");
            return;
        }
    }
    const int64_t declared = DeclaredSize(path->Parameters);
    if (declared == BadDeclaredSize) {
        Reply("501 5.5.4 Syntax error in SIZE parameter");
        return;
    }
    // Refuses early on the client's own figure. With a limit of 1000, SIZE=2000 fails here, while
    // a missing SIZE (-1) passes and Data counts the real bytes.
    if (FContext.MaxMessageSize > 0 && declared > FContext.MaxMessageSize) {
        Reply("552 5.3.4 Message size exceeds fixed limit");
        return;
    }
    // For "<>" this stores an empty string, which still opens the transaction: the checks test
    // whether FSender is set, not its text.
    FSender = path->Address;
    Reply("250 2.1.0 OK");
}

void TqmSandboxSmtpSession::RecipientTo(const std::string& AArguments) {
    if (!FSender) {
        Reply("503 5.5.1 Need MAIL command");
        return;
    }
    auto path = ParseSmtpPath(AArguments, "TO");
    if (!path || path->Address.empty()) {
        Reply("501 5.5.4 Syntax: RCPT TO:<address>");
        return;
    }
    if (FRecipients.size() >= MaxRecipients) {
        Reply("452 4.5.3 Too many recipients");
        return;
    }
    // Any address is taken, as there is just one mailbox. The list serves to require a recipient
    // and to cap their number.
    FRecipients.push_back(path->Address);
    Reply("250 2.1.5 OK");
}

void TqmSandboxSmtpSession::Data(const std::string& AArguments) {
    if (!FSender) {
        Reply("503 5.5.1 Need MAIL command");
        return;
    }
    if (FRecipients.empty()) {
        Reply("503 5.5.1 Need RCPT command");
        return;
    }
    if (!AArguments.empty()) {
        Reply("501 5.5.4 Syntax: DATA");
        return;
    }
    Reply("354 End data with <CR><LF>.<CR><LF>");
    std::string message, line;
    bool tooLarge = false;
    // Half of SIZE_MAX stands for no limit and leaves room for the sum below, which therefore
    // cannot wrap round.
    size_t limit = FContext.MaxMessageSize > 0 ? size_t(FContext.MaxMessageSize) : SIZE_MAX / 2;
    for (;;) {
        // A line longer than the whole limit comes back empty and marks the
        // message too large; the rest is still read up to its end.
        if (!FConnection.ReadLine(line, limit))
            tooLarge = true;
        if (line == ".")
            break;
        // Reading goes on to the final dot even after a refusal is certain; otherwise the rest of
        // the message would be taken for commands.
        if (tooLarge)
            continue;
        // Undoes the client's dot-stuffing: "..x" is stored as ".x". A lone "." has already ended
        // the loop.
        size_t skip = !line.empty() && line[0] == '.' ? 1 : 0;
        // The 2 is the CRLF added below. With a limit of 10, "hello" makes 7 bytes, and a
        // following "abc" would make 12, so the message is too large.
        if (message.size() + line.size() - skip + 2 > limit) {
            tooLarge = true;
            continue;
        }
        message.append(line, skip);
        message += "\r\n";
    }
    // Done before the outcome is known: stored or refused, the next message needs a new MAIL.
    ResetTransaction();
    if (tooLarge) {
        Reply("552 5.3.4 Message size exceeds fixed limit");
        return;
    }
    std::string id;
    try {
        // Delivered once, however many recipients were named; their addresses are not passed on.
        id = FContext.Maildir->Deliver(message);
    } catch (const EqmSandboxError&) {
        Reply("451 4.3.0 Cannot store the message");
        return;
    }
    ++FMessages;
    Reply("250 2.0.0 OK queued as " + id);
}

// Sender and recipients go together, so no recipient carries over to the next MAIL. Greeting and
// login are left alone.
void TqmSandboxSmtpSession::ResetTransaction() {
    FSender.reset();
    FRecipients.clear();
}

} // namespace qm
