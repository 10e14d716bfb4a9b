#pragma once
// How much a subcommand tells beside its result, as mail tools have taught
// people to expect: -q nothing but errors, -v the conversation with the server
// (secrets masked), -vv also the connection and TLS details and the time of
// each phase.

#include "cli/qmCliOptions.h"

enum TqmCliVerbosity : int {
    cvQuiet = -1,
    cvNormal = 0,
    cvConversation = 1, // -v
    cvDetails = 2,      // -vv
};

// -q/--quiet and -v/--verbose (repeatable).
void AddVerbosityOptions(TqmCliOptions& AOptions);
// The level the options ask for; a usage error for --quiet with --verbose.
TqmCliVerbosity Verbosity(const TqmCliOptions& AOptions);

// The usage lines of the options.
extern const char* const CliVerbosityUsage;
