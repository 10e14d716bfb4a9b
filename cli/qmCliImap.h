#pragma once
// postgauge imap: one command whose first argument names the subcommand
// (list, status, fetch, sync...). Each subcommand is a row of the table in
// cli/qmCliImap.cpp and a run function; they share the connection, login and
// TLS options of send and receive, and run under the command's error rule as
// "postgauge imap <name>".

#include "cli/qmCliOptions.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qm {
class TqmImap;
} // namespace qm

// One subcommand: its name, a line for "postgauge imap --help", what follows
// "usage: postgauge imap <name> " (the shared options are added to it), and
// the run function, given the arguments after the name.
struct TqmCliImapCommand {
    const char* Name;
    const char* Summary;
    const char* Usage;
    int (*Run)(const std::vector<std::string>& AArgs);
};

// The options of send and receive, and --json.
void AddImapOptions(TqmCliOptions& AOptions);
// Sets AImap from the options; --tls implicit without --port is port 993.
void ApplyImapOptions(const TqmCliOptions& AOptions, qm::TqmImap& AImap);
// The positional arguments, exactly ANames.size() of them; a usage error
// names the first one missing.
std::vector<std::string> ImapPositional(const TqmCliOptions& AOptions,
                                        const std::vector<const char*>& ANames);
// The UID set of --uid ("5", "1:9,12"); a usage error when it is missing or
// not a UID set.
std::string ImapUidOption(const TqmCliOptions& AOptions);

// Opens AImap, runs AWork on the session and logs out. A transfer shows its
// progress on a terminal; Ctrl-C stops it and the run reports "Stopped".
int RunImapSession(qm::TqmImap& AImap, const std::function<void()>& AWork);

// The subcommands outside cli/qmCliImap.cpp.
int RunImapSearch(const std::vector<std::string>& AArgs);
int RunImapCopy(const std::vector<std::string>& AArgs);
int RunImapMove(const std::vector<std::string>& AArgs);
int RunImapDelete(const std::vector<std::string>& AArgs);
int RunImapFlag(const std::vector<std::string>& AArgs);
int RunImapFetch(const std::vector<std::string>& AArgs);
int RunImapAppend(const std::vector<std::string>& AArgs);
int RunImapSync(const std::vector<std::string>& AArgs);
int RunImapIdle(const std::vector<std::string>& AArgs);
