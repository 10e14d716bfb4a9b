// postgauge idn: domain names and e-mail addresses in their ASCII form.

#include "cli/qmCliCommand.h"
#include "cli/qmCliOptions.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/text/qmIdnTranslator.h"

#include <iostream>

using namespace qm;

namespace {

int RunIdn(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.Parse(args);
    if (options.Positional().empty())
        throw EqmCliUsageError("no name given");
    for (const std::string& text : options.Positional()) {
        const bool isEmail = text.find('@') != std::string::npos;
        std::cout << TerminalSafe(isEmail ? GetIdnEmail(text)
                                          : TqmIdnTranslator::EncodeDomain(text))
                  << '\n';
    }
    return qmCliExitOk;
}

const TqmCliRegistration registration{{
    "idn",
    "convert domain names and e-mail addresses to their ASCII (Punycode) form",
    "TEXT...\n"
    "Prints each domain name, or e-mail address when TEXT holds \"@\", in its\n"
    "ASCII-compatible form, one per line.\n",
    RunIdn,
}};

} // namespace
