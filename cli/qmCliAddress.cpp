// postgauge address: the display names and addresses of an address list text.

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliOptions.h"
#include "postgauge/mail/qmEmailAddress.h"

#include <iostream>

using namespace qm;

namespace {

// Needs one positional argument, checked before it is indexed. Parsing raises its errors to the
// caller, so nothing is printed for a bad command line.
int RunAddress(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddFlag("json");
    options.Parse(args);
    options.LimitPositional(1);
    if (options.Positional().empty())
        throw EqmCliUsageError("no address list given");
    TqmEmailAddressList list;
    list.SetEmailAddresses(options.Positional()[0]);
    if (options.Has("json")) {
        // Starting from array() keeps "addresses" an array, not null, when the text yields no
        // entry.
        TqmCliJson entries = TqmCliJson::array();
        for (int i = 0; i < list.Count(); ++i)
            entries.push_back({{"name", list[i].Name()}, {"email", list[i].Email()}});
        PrintJson({{"addresses", entries}});
        return qmCliExitOk;
    }
    // Names can hold control bytes: TerminalSafe prints an ESC as \x1B, so that it cannot steer
    // the terminal.
    for (int i = 0; i < list.Count(); ++i)
        std::cout << TerminalSafe(list[i].Name()) << '\t' << TerminalSafe(list[i].Email()) << '\n';
    return qmCliExitOk;
}

// Constructing this object enters the command in the registry during static initialisation;
// nothing else refers to it.
const TqmCliRegistration registration{{
    "address",
    "parse an address list into display names and addresses",
    "[--json] TEXT\n"
    "Prints the display name and the address of each entry of TEXT (entries\n"
    "separated by \",\" or \";\"), tab-separated, one entry per line.\n"
    "  --json   the entries as one JSON object: {\"addresses\": [{\"name\", \"email\"}]}\n",
    RunAddress,
}};

} // namespace
