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
// a usage error it raises prints the message and the usage and exits 2,
// "--help" prints the usage and exits 0. A suite exception (EqmError) prints
// its message on standard error and exits 2; any other exception exits 1.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses of the command.
enum : int {
    qmCliExitOk = 0,
    qmCliExitFailure = 1, // a failure outside the suite (out of memory, ...)
    qmCliExitError = 2,   // a suite error or a usage error
};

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
