/*
 * Adds the quiet and verbose options to a parser and, once it has parsed the arguments, reduces
 * them to a single level.
 */
#include "cli/qmCliVerbosity.h"

const char* const CliVerbosityUsage =
    "  -q, --quiet            print nothing but errors (and what --json asks for)\n"
    "  -v, --verbose          print the conversation on standard error (secrets masked);\n"
    "                         -vv adds the connection, the TLS session and the time\n"
    "                         each phase took\n";

void AddVerbosityOptions(TqmCliOptions& AOptions) {
    AOptions.AddShortFlag('q', "quiet");
    AOptions.AddShortFlag('v', "verbose");
}

TqmCliVerbosity Verbosity(const TqmCliOptions& AOptions) {
    const size_t verbose = AOptions.Count("verbose");
    if (AOptions.Has("quiet") && verbose > 0)
        throw EqmCliUsageError("--quiet and --verbose exclude each other");
    if (AOptions.Has("quiet"))
        return cvQuiet;
    // Repeats are counted, so -v gives cvConversation, while -vv, -v -v and anything beyond give
    // cvDetails.
    return verbose >= 2 ? cvDetails : verbose == 1 ? cvConversation : cvNormal;
}
