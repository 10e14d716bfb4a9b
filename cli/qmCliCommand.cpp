/*
 * Finds the subcommand named on the command line, runs it and turns whatever it raises into one
 * error message and an exit status. Registrations fill a map sorted by name during static
 * initialisation; RunCli looks the first argument up there and RunCliCommand calls it. While it
 * runs, a thread-local pointer leads to its error context, whose address, step and login state
 * shape the message and the status. Errors are sorted by type first, then by code. Text bound for
 * the terminal as an error passes through TerminalSafe.
 */
#include "cli/qmCliCommand.h"
#include "postgauge/core/qmVersion.h"

#include "cli/qmCliOptions.h"
#include "postgauge/core/qmExceptions.h"
#include "postgauge/dkim/qmDkimUtils.h"
#include "postgauge/dns/qmDnsMessage.h"
#include "postgauge/mail/qmImap.h"
#include "postgauge/mail/qmPop3.h"
#include "postgauge/mail/qmSasl.h"
#include "postgauge/mail/qmSmtp.h"
#include "postgauge/net/qmSocks.h"
#include "postgauge/security/qmCryptUtils.h"
#include "postgauge/security/qmSspi.h"
#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmIdnTranslator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <regex>

using namespace qm;

namespace {

// Filled during static initialisation by the subcommands' registrations; a
// function-local static so that its construction precedes every registration.
std::map<std::string, TqmCliCommand, std::less<>>& Registry() {
    // std::less<> lets find take a string_view without building a string.
    static std::map<std::string, TqmCliCommand, std::less<>> registry;
    return registry;
}

// An error's text can carry a server's reply: it is printed terminal-safe.
void PrintError(const std::string& text) {
    // Flushes the buffered output first, so that the error follows it when both go to one
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", TerminalSafe(text, true).c_str());
}

// One pointer for each thread, null while no subcommand runs on it.
thread_local TqmCliErrorContext* currentContext = nullptr;

// The context of a subcommand's run on this thread while it lasts.
class TqmCliErrorContextScope {
public:
    explicit TqmCliErrorContextScope(TqmCliErrorContext& AContext) : FPrevious(currentContext) {
        currentContext = &AContext;
    }
    // Restores the former pointer rather than null, so that a run nested in another gives the
    // outer its context back, also when an exception ends it.
    ~TqmCliErrorContextScope() { currentContext = FPrevious; }
    TqmCliErrorContextScope(const TqmCliErrorContextScope&) = delete;
    TqmCliErrorContextScope& operator=(const TqmCliErrorContextScope&) = delete;

private:
    TqmCliErrorContext* FPrevious;
};

// A reply the server gave (its code) for a request it refused.
int ReplyStatus(int AReplyCode, bool ALoggingIn) {
    // 530 authentication required, 534/535/538 credentials refused.
    const bool authentication =
        AReplyCode == 530 || AReplyCode == 534 || AReplyCode == 535 || AReplyCode == 538;
    // Tested before the login state, so a temporary refusal stays temporary: 454 while logging in
    // gives 75, not 77. A 550 gives 77 while logging in and 69 otherwise.
    if (AReplyCode >= 400 && AReplyCode < 500)
        return qmCliExitTempFail;
    return authentication || ALoggingIn ? qmCliExitNoPermission : qmCliExitUnavailable;
}

// Codes not listed, such as a refused connection, count as the server being unavailable.
int SocketStatus(int ACode) {
    switch (ACode) {
    case cTimeoutError:
    case cTransferTooSlow:
    case WSATRY_AGAIN:
        return qmCliExitTempFail;
    case cResponseTooLong:
    case cBlockTooLong:
        return qmCliExitProtocol;
    default:
        return qmCliExitUnavailable;
    }
}

int MailStatus(const EqmTcpClientError& AError, bool ALoggingIn) {
    const int code = AError.ErrorCode();
    // POP3 errors go first, as they are judged by their own response code and not by a number from
    // 200 to 599.
    if (const auto* pop3 = dynamic_cast<const EqmPop3Error*>(&AError)) {
        if (pop3->Temporary())
            return qmCliExitTempFail;
        if (ALoggingIn || pop3->ResponseCode() == prAuth)
            return qmCliExitNoPermission;
        return qmCliExitUnavailable;
    }
    // Codes in this range are taken as server replies, so a constant below with such a value would
    // never reach the switch.
    if (code >= 200 && code < 600)
        return ReplyStatus(code, ALoggingIn);
    switch (code) {
    case cImapNo:
        return ALoggingIn ? qmCliExitNoPermission : qmCliExitUnavailable;
    case cImapBad:
    case cImapSyntaxError:
    case cImapResponseTooLong:
    case cInvalidStatReply:
    case cInvalidListReply:
    case cInvalidUidlReply:
    case cSaslBadChallenge:
        return qmCliExitProtocol;
    case cImapLoginDisabled:
    case cSaslLogonFailed:
    case cSaslServerUnverified:
        return qmCliExitNoPermission;
    // These concern the message or command to be sent rather than the connection, so they count as
    // bad data.
    case cSmtpDataEmpty:
    case cSmtpRecipientsEmpty:
    case cSmtpMessageTooLarge:
    case cSmtpUtf8Unsupported:
    case cSmtp8BitUnsupported:
    case cSmtpBinaryUnsupported:
    case cInvalidCommandText:
    case cRawTextShort:
        return qmCliExitDataError;
    default:
        // What is left is judged as a failure of the socket underneath.
        return SocketStatus(code);
    }
}

int DnsStatus(int ACode) {
    return ACode == cDnsServerFailure || ACode == cTimeoutError   ? qmCliExitTempFail
           : ACode == cDnsFormatError || ACode == cDnsInvalidSize ? qmCliExitProtocol
                                                                  : qmCliExitUnavailable;
}

// Asks for one type after another, and the first match decides; an error that matches several
// depends on this order, so a more specific type must stay ahead of its base.
int SuiteStatus(const EqmError& AError, const TqmCliErrorContext* AContext) {
    const int code = AError.ErrorCode();
    const bool loggingIn = AContext && AContext->LoggingIn;
    if (dynamic_cast<const EFOpenError*>(&AError))
        return code == ENOENT                    ? qmCliExitNoInput
               : code == EACCES || code == EPERM ? qmCliExitNoPermission
                                                 : qmCliExitIoError;
    if (dynamic_cast<const EStreamError*>(&AError))
        return qmCliExitIoError;
    if (dynamic_cast<const EqmDnsError*>(&AError))
        return DnsStatus(code);
    if (const auto* mail = dynamic_cast<const EqmTcpClientError*>(&AError))
        return MailStatus(*mail, loggingIn);
    if (dynamic_cast<const EqmSocketError*>(&AError))
        return SocketStatus(code);
    if (dynamic_cast<const EqmSSPIError*>(&AError))
        return qmCliExitUnavailable;
    // Catches a failed logon raised with a type not matched above.
    if (code == cSaslLogonFailed)
        return qmCliExitNoPermission;
    if (dynamic_cast<const EqmEncoderError*>(&AError) ||
        dynamic_cast<const EqmDkimError*>(&AError) || dynamic_cast<const EqmCryptError*>(&AError) ||
        dynamic_cast<const EqmIdnError*>(&AError) || dynamic_cast<const EConvertError*>(&AError))
        return qmCliExitDataError;
    // A system call's errno: a local file or device failed.
    return code > 0 ? qmCliExitIoError : qmCliExitSoftware;
}

// What OpenSSL's reason means for the user, by words of its text.
std::string CryptReasonInWords(const std::string& AReason) {
    struct TReason {
        const char* Part;
        const char* Words;
    };
    static const TReason reasons[] = {
        {"RSA lib", "the signature does not match the message"},
        {"bad signature", "the signature does not match the message"},
        {"padding check failed", "the signature does not match the message"},
        {"the signature does not match", "the signature does not match the message"},
        {"wrong signature length", "the signature does not match the message"},
        {"unsupported", "the key is in a form that cannot be read"},
        {"no start line", "the key is in a form that cannot be read"},
        {"bad decrypt", "the key's pass phrase is wrong"},
        {"key too small", "the key is too short to be trusted"},
        {"asn1", "the key is damaged"},
        {"header too long", "the key is damaged"},
    };
    // Takes the first row whose part occurs in the reason, case-sensitively, so row order decides
    // when two parts occur. An unknown reason is quoted as it is.
    for (const TReason& reason : reasons)
        if (AReason.find(reason.Part) != std::string::npos)
            return reason.Words;
    return "the cryptographic check failed (" + AReason + ")";
}

std::string OverviewText() {
    std::string text = "usage: postgauge <command> [options] [arguments]\n"
                       "       postgauge --help | --version\n\ncommands:\n";
    // A first pass finds the longest name, a second pads to it: with "address" (7) the longest,
    // "cert" (4) is followed by 6 spaces and "address" by 3.
    size_t width = 0;
    for (const TqmCliCommand* command : CliCommands())
        width = std::max(width, command->Name.size());
    for (const TqmCliCommand* command : CliCommands())
        text += "  " + command->Name + std::string(width - command->Name.size() + 3, ' ') +
                command->Summary + "\n";
    text += "\nRun \"postgauge <command> --help\" for a command's options.\n\n";
    text += CliExitStatusTable;
    return text;
}

} // namespace

// Plain text, not derived from the qmCliExit constants: a changed or added status needs its row
// edited here too.
const char* const CliExitStatusTable =
    "exit status:\n"
    "  0    success\n"
    "  1    a verification that did not pass (DKIM, TLS probe)\n"
    "  64   usage error\n"
    "  65   bad message data\n"
    "  66   input file missing\n"
    "  69   server unavailable (connection refused, name not found, 5xx refusal)\n"
    "  70   internal error\n"
    "  74   reading or writing a local file failed\n"
    "  75   temporary failure (4xx reply, time-out, LOGIN-DELAY)\n"
    "  76   protocol error\n"
    "  77   authentication or permission refused\n"
    "  78   configuration error\n"
    "  130  interrupted\n";

TqmCliErrorContext* CurrentCliErrorContext() {
    return currentContext;
}

// An error that carries its own status overrides the sorting by type. Exceptions from outside the
// suite, such as std::bad_alloc, count as internal errors.
int CliExitStatus(const std::exception& AError, const TqmCliErrorContext* AContext) {
    if (dynamic_cast<const EqmCliUsageError*>(&AError))
        return qmCliExitUsage;
    if (const auto* status = dynamic_cast<const EqmCliStatusError*>(&AError))
        return status->ExitStatus();
    if (const auto* suite = dynamic_cast<const EqmError*>(&AError))
        return SuiteStatus(*suite, AContext);
    return qmCliExitSoftware;
}

// Joining and trimming come first because the pattern in CryptTextInWords must reach the end of
// the text; escaping comes last so that it covers the final wording. "535 no\r\nbye\r\n" becomes
// "535 no bye".
std::string CliErrorCause(const std::exception& AError) {
    std::string text = AError.what();
    // A multi-line reply goes on one line.
    text = std::regex_replace(text, std::regex("[\r\n]+"), " ");
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return TerminalSafe(CryptTextInWords(text));
}

std::string CryptTextInWords(const std::string& AText) {
    // "error:1C880004:Provider routines::RSA lib"
    static const std::regex openSsl("error:[0-9A-Fa-f]{8}:[^:]*:[^:]*:([^:]+?)(:[^ ]*)?$");
    std::smatch match;
    if (!std::regex_search(AText, match, openSsl))
        return AText;
    // Keeps what stood before the OpenSSL text; the sample above, with the reason "RSA lib", ends
    // as "the signature does not match the message".
    return match.prefix().str() + CryptReasonInWords(match[1].str());
}

// Must run while the subcommand's context is still set; without one, or with an empty address, the
// message has only the command and the cause. The step is added only after an address.
int ReportCliError(const std::string& ACommand, const std::exception& AError) {
    const TqmCliErrorContext* context = CurrentCliErrorContext();
    const int status = CliExitStatus(AError, context);
    std::string line = "postgauge " + ACommand + ": ";
    // Only a failure of the connection itself names where it happened; data
    // refused before it went out has no step of its own.
    const bool network = dynamic_cast<const EqmSocketError*>(&AError) ||
                         dynamic_cast<const EqmSSPIError*>(&AError) ||
                         (dynamic_cast<const EqmError*>(&AError) &&
                          static_cast<const EqmError&>(AError).ErrorCode() == cSaslLogonFailed);
    if (network && status != qmCliExitDataError && context && !context->Address.empty())
        line += TerminalSafe(context->Address) + ": " +
                (context->Step.empty() ? "" : TerminalSafe(context->Step) + ": ");
    PrintError(line + CliErrorCause(AError));
    return status;
}

// Writes control bytes as \xNN: those below 0x20 except tab, 0x7F, and the pairs C2 80 to C2 9F,
// which are control characters in UTF-8. Other bytes pass unchanged, so accented letters survive.
// A zero byte becomes \x00 and so cannot cut the text short when it is printed through c_str().
std::string TerminalSafe(std::string_view AText, bool AKeepLineBreaks) {
    std::string safe;
    safe.reserve(AText.size());
    auto escape = [&safe](unsigned char AByte) {
        // Four characters, such as \x1B, and the closing zero.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", AByte);
        safe += escaped;
    };
    for (size_t i = 0; i < AText.size(); ++i) {
        // Unsigned, as a plain char may be negative from 0x80 up and would then pass the test for
        // below 0x20.
        const auto byte = static_cast<unsigned char>(AText[i]);
        const auto next = i + 1 < AText.size() ? static_cast<unsigned char>(AText[i + 1]) : 0;
        // CR LF counts as one break and comes out as a single LF. A lone CR is escaped, since it
        // would let later text overwrite the line.
        if (AKeepLineBreaks && (byte == '\n' || (byte == '\r' && next == '\n'))) {
            safe += '\n';
            i += byte == '\r';
        } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            escape(byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escape(byte);
            escape(next);
            ++i;
        } else {
            safe += AText[i];
        }
    }
    return safe;
}

TqmCliRegistration::TqmCliRegistration(TqmCliCommand command) {
    // Copied before the call, since command is moved from in the same argument list. A second
    // registration under one name replaces the first.
    std::string name = command.Name;
    Registry().insert_or_assign(std::move(name), std::move(command));
}

// Sorted by name, as the map is. The pointers stay valid while entries are added, because a map's
// nodes do not move.
std::vector<const TqmCliCommand*> CliCommands() {
    std::vector<const TqmCliCommand*> commands;
    for (const auto& [name, command] : Registry())
        commands.push_back(&command);
    return commands;
}

const TqmCliCommand* FindCliCommand(std::string_view name) {
    const auto found = Registry().find(name);
    return found == Registry().end() ? nullptr : &found->second;
}

// Ends in a line break whether or not the command's Usage has its own.
std::string CliUsageText(const TqmCliCommand& command) {
    return "usage: postgauge " + command.Name + " " + command.Usage +
           (command.Usage.ends_with('\n') ? "" : "\n");
}

std::string CliVersion() {
    return VersionText;
}

int RunCliCommand(const TqmCliCommand& command, const std::vector<std::string>& args) {
    // Declared outside the try block, so that context and scope still exist when a handler calls
    // ReportCliError.
    TqmCliErrorContext context;
    const TqmCliErrorContextScope scope(context);
    try {
        return command.Run(args);
    } catch (const EqmCliHelpRequest&) {
        std::fputs(CliUsageText(command).c_str(), stdout);
        return qmCliExitOk;
    } catch (const EqmCliUsageError& e) {
        PrintError("postgauge " + command.Name + ": " + e.what() + "\n" + CliUsageText(command));
        return qmCliExitUsage;
    } catch (const std::exception& e) {
        return ReportCliError(command.Name, e);
    }
}

int RunCli(int argc, char** argv) {
    // Skips the program's name; min keeps the range valid when argc is 0.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (args.empty()) {
        PrintError(OverviewText());
        return qmCliExitUsage;
    }
    const std::string& first = args.front();
    if (first == "--help" || first == "-h" || first == "help") {
        // "help NAME" runs that command with --help, so both spellings take one path. An unknown
        // name falls through to the overview, still with status 0.
        if (first == "help" && args.size() > 1)
            if (const TqmCliCommand* command = FindCliCommand(args[1]))
                return RunCliCommand(*command, {"--help"});
        std::fputs(OverviewText().c_str(), stdout);
        return qmCliExitOk;
    }
    if (first == "--version") {
        std::printf("postgauge %s\n", CliVersion().c_str());
        return qmCliExitOk;
    }
    const TqmCliCommand* command = FindCliCommand(first);
    if (!command) {
        PrintError("postgauge: unknown command \"" + first + "\"\n\n" + OverviewText());
        return qmCliExitUsage;
    }
    // Leaves only the subcommand's own arguments. The name first refers into args, so it must not
    // be used for the command's name after this line; the lookup is already done.
    args.erase(args.begin());
    return RunCliCommand(*command, args);
}
