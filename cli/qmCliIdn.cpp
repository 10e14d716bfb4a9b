// postgauge idn: domain names and e-mail addresses in their ASCII form.

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliOptions.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/text/qmIdnTranslator.h"

#include <iostream>

using namespace qm;

namespace {

// Converts each positional argument to its ASCII form and prints the results as lines or as one
// JSON object. Arguments are handled in the order given, and repeated ones are converted again.
int RunIdn(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddFlag("json");
    options.Parse(args);
    if (options.Positional().empty())
        throw EqmCliUsageError("no name given");
    TqmCliJson names = TqmCliJson::array();
    for (const std::string& text : options.Positional()) {
        const bool isEmail = text.find('@') != std::string::npos;
        const std::string ascii =
            isEmail ? GetIdnEmail(text) : TqmIdnTranslator::EncodeDomain(text);
        // Text lines go out as they are made, so an argument whose conversion throws leaves the
        // earlier results printed. The JSON form collects first and would print nothing.
        if (options.Has("json"))
            names.push_back({{"input", text}, {"ascii", ascii}});
        else
            std::cout << TerminalSafe(ascii) << '\n';
    }
    if (options.Has("json"))
        PrintJson({{"names", names}});
    return qmCliExitOk;
}

const TqmCliRegistration registration{{
    "idn",
    "convert domain names and e-mail addresses to their ASCII (Punycode) form",
    "[--json] TEXT...\n"
    "Prints each domain name, or e-mail address when TEXT holds \"@\", in its\n"
    "ASCII-compatible form, one per line.\n"
    "  --json   one JSON object: {\"names\": [{\"input\", \"ascii\"}]}\n",
    RunIdn,
}};

} // namespace
