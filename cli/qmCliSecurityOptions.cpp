/*
 * Turns option values into certificate flags and secrets, and reports a bad value as an
 * EqmCliUsageError, even where reading a file failed with another error. The functions share no
 * state beyond a constant table, so they can be called in any order.
 */
#include "cli/qmCliSecurityOptions.h"

#include "cli/qmCliOptions.h"
#include "cli/qmCliStreams.h"
#include "postgauge/core/qmStreams.h"

#include <cstdlib>

using namespace qm;

TqmCertificateVerifyFlags IgnoredCertificateChecks(const std::vector<std::string>& ANames) {
    struct TCheck {
        const char* Name;
        TqmCertificateVerifyFlag Flag;
    };
    static const TCheck checks[] = {{"unknown-authority", cfIgnoreUnknownAuthority},
                                    {"date", cfIgnoreDateInvalid},
                                    {"name", cfIgnoreCommonNameInvalid},
                                    {"revocation", cfIgnoreRevocation},
                                    {"usage", cfIgnoreWrongUsage},
                                    {"all", cfIgnoreChainPolicyErrors}};
    TqmCertificateVerifyFlags flags;
    for (const std::string& name : ANames) {
        bool known = false;
        for (const TCheck& check : checks)
            if (name == check.Name) {
                // Flags add up over the names: "date" and "name" together give both, in either
                // order.
                flags.Include(check.Flag);
                known = true;
            }
        if (!known)
            throw EqmCliUsageError("unknown --ignore value: " + name);
    }
    return flags;
}

std::string SecretFromEnvironment(const std::string& AVariable) {
    const char* value = std::getenv(AVariable.c_str());
    if (value == nullptr)
        throw EqmCliUsageError("environment variable " + AVariable + " is not set");
    // A variable that is set but empty gives an empty secret, not an error.
    return value;
}

std::string SecretFromFile(const std::string& AFileName) {
    std::string text;
    try {
        text = ReadInputBytes(AFileName);
    } catch (const EqmError& e) {
        throw EqmCliUsageError(e.what());
    }
    // The line end is not part of the secret: "abc\r\n" gives "abc". A file that begins with a
    // line break gives an empty secret.
    const size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}
