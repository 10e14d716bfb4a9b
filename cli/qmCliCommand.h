#pragma once
// The postgauge command: self-registering subcommands and the error rule.
//
// A subcommand lives in its own file cli/qmCli<Name>.cpp and registers itself
// at static-initialisation time, so main.cpp never changes:
//
//   namespace {
//   int RunEncode(const std::vector<std::string>& args) { ... return 0; }
//   const TqmCliRegistration registration{{
//       "encode", "apply a transfer encoding",
//       "--method base64|quoted-printable|uuencode|8bit [FILE]\n"
//       "  --method M   the encoding (default base64)\n",
//       RunEncode}};
//   } // namespace
//
// The run function receives the arguments after the subcommand's name and
// returns the exit status. Parse them with TqmCliOptions (cli/qmCliOptions.h):
// a usage error it raises prints the message and the usage and exits 64,
// "--help" prints the usage and exits 0. Any other exception prints one line,
// "postgauge <name>: [HOST:PORT: STEP: ]cause", and exits with the status
// CliExitStatus gives it.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses of the command, sysexits-style as mail tools give them.
enum : int {
    qmCliExitOk = 0,
    qmCliExitFailure = 1,       // a verification that did not pass (DKIM, TLS probe)
    qmCliExitError = 1,         // a run that failed without an error to classify
    qmCliExitUsage = 64,        // a wrong command line
    qmCliExitDataError = 65,    // bad message data
    qmCliExitNoInput = 66,      // an input file missing or unreadable
    qmCliExitUnavailable = 69,  // server unavailable or refusing for good (5xx)
    qmCliExitSoftware = 70,     // an internal error
    qmCliExitIoError = 74,      // reading or writing a local file failed
    qmCliExitTempFail = 75,     // a temporary failure (4xx, time-out, LOGIN-DELAY)
    qmCliExitProtocol = 76,     // the server broke the protocol
    qmCliExitNoPermission = 77, // authentication or permission refused
    qmCliExitConfig = 78,       // a configuration error
};

// The table of exit statuses, for "postgauge --help" and the manual page.
extern const char* const CliExitStatusTable;

// What a subcommand's connection was doing, for the error line of a failure:
// its "HOST:PORT" and the step under way (the command's verb, or "connect",
// "TLS", "greeting" before any). ApplyMailOptions keeps it up to date.
struct TqmCliErrorContext {
    std::string Address;
    std::string Step;
    bool LoggingIn = false;
};
// The context of the subcommand running on this thread; null outside one
// (a worker thread of a batch reports its own errors).
TqmCliErrorContext* CurrentCliErrorContext();

// The exit status for an error raised while AContext stood (null: none).
int CliExitStatus(const std::exception& AError, const TqmCliErrorContext* AContext);
// The error line's cause: the error's text on one line, OpenSSL's raw codes
// put in words.
std::string CliErrorCause(const std::exception& AError);
// AText with OpenSSL's raw error string ("error:1C880004:Provider
// routines::RSA lib") put in words ("the signature does not match the message").
std::string CryptTextInWords(const std::string& AText);
// Prints "postgauge ACommand: [HOST:PORT: STEP: ]cause" on standard error and
// returns the exit status; for a failure a subcommand reports itself.
int ReportCliError(const std::string& ACommand, const std::exception& AError);

using TqmCliRunFunction = std::function<int(const std::vector<std::string>& args)>;

struct TqmCliCommand {
    std::string Name;    // "encode"
    std::string Summary; // one line for "postgauge --help"
    std::string Usage;   // what follows "usage: postgauge <name> ", option lines included
    TqmCliRunFunction Run;
};

// Registers a subcommand for the lifetime of the program; define one as a
// namespace-scope constant in the subcommand's file.
class TqmCliRegistration {
public:
    explicit TqmCliRegistration(TqmCliCommand command);
};

// The registered subcommands, sorted by name.
std::vector<const TqmCliCommand*> CliCommands();
const TqmCliCommand* FindCliCommand(std::string_view name);

// The usage line(s) of a subcommand: "usage: postgauge <name> <usage>".
std::string CliUsageText(const TqmCliCommand& command);

// AText fit for a terminal: C0 controls (but tab), DEL and the UTF-8 form of
// the C1 controls as \xHH, so that a server's text cannot send terminal escape
// sequences (moving the cursor, retitling the window, faking output). With
// AKeepLineBreaks, LF and CRLF stay line breaks (as LF).
std::string TerminalSafe(std::string_view AText, bool AKeepLineBreaks = false);

// The version printed by "postgauge --version".
std::string CliVersion();

// Runs the whole command line (argv[0] is the program); returns the exit status.
int RunCli(int argc, char** argv);
// Runs one subcommand with its arguments under the error rule above.
int RunCliCommand(const TqmCliCommand& command, const std::vector<std::string>& args);
