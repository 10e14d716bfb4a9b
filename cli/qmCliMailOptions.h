#pragma once
// The connection and login options that postgauge send and receive share,
// and the conversation (-v, -vv) and progress output of a mail client.
//
//   TqmCliOptions options;
//   AddMailOptions(options);
//   options.Parse(args);
//   TqmPop3 pop3;
//   ApplyMailOptions(options, pop3);   // server, port, TLS, login, SOCKS, ...
//   // -v and -vv are applied too; -q is for the caller's own output:
//   TqmCliProgress progress(Verbosity(options) != cvQuiet);
//
// Passwords and tokens never come from the command line itself: only from an
// environment variable, a file, a command, the account file (cli/qmCliConfig.h)
// or the terminal.

#include "cli/qmCliOptions.h"

#include <string>

namespace qm {
class TqmCustomMail;
class TqmTcpCommandClient;
} // namespace qm
class TqmCliProgress;

// --server --port --config --account --tls --user --password-env --password-file
// --password-command
// --oauth-token-file --sasl --sasl-mechanism --allow-plain-auth --sasl-only --socks4 --socks4a
// --socks5
// --socks-user --socks-password-env --bits-per-sec --batch-size --timeout
// --ca-file --ignore, and -q/--quiet -v/--verbose (cli/qmCliVerbosity.h)
void AddMailOptions(TqmCliOptions& AOptions);

// Sets the client from the options; raises EqmCliUsageError for a missing
// server, a password given twice, an unreadable password file, a --user
// without a password and no terminal to ask on, and the like. Keeps the
// command's error context (CurrentCliErrorContext) up to date with the
// client's steps.
void ApplyMailOptions(const TqmCliOptions& AOptions, qm::TqmCustomMail& AClient);

// Runs the password command, or with --user and no password source asks on
// the terminal, once, and keeps the password in the options, for commands
// that set up several clients; a usage error when there is no terminal.
void SettlePassword(TqmCliOptions& AOptions);

// The usage lines of the shared options, for a subcommand's usage text.
extern const char* const CliMailOptionsUsage;

// Prints every command ("C: ", secrets already masked by the client) and
// every accepted reply ("S: ", its control characters escaped as \xHH) on
// standard error.
void ShowConversation(qm::TqmTcpCommandClient& AClient);

// Prints, on standard error, where the client connects, each phase as it
// begins with the time the one before took, and the TLS session: protocol,
// cipher, the server's certificate and its check.
void ShowConnectionDetails(qm::TqmTcpCommandClient& AClient);

// Feeds the client's block progress to a progress bar; a phase handler set
// before is still called.
void ShowTransferProgress(qm::TqmTcpCommandClient& AClient, TqmCliProgress& AProgress);
