// postgauge cert show: the fields of each certificate in a PEM, DER or PKCS #12 file.

#include <cstdio>

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliSecurityOptions.h"
#include "postgauge/security/qmCertificate.h"
#include "postgauge/security/qmCertificateStore.h"

using namespace qm;

namespace {

// Loads the whole file before printing, so a failed load leaves standard output empty and its
// exception goes to RunCliCommand, which makes it an exit status.
int RunCert(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddOption("password-env");
    options.AddFlag("json");
    options.Parse(args);
    const auto& positional = options.Positional();
    // The word "show" counts as a positional argument, so two are needed and the file is the
    // second.
    if (positional.size() != 2 || positional[0] != "show")
        throw EqmCliUsageError("expected: show FILE");
    options.LimitPositional(2);
    // The option gives the variable's name, not the password, which keeps the password out of the
    // process list.
    const std::string password =
        options.Has("password-env") ? SecretFromEnvironment(options.Value("password-env")) : "";
    TqmCertificateList certificates(true);
    LoadCertificatesFromFile(positional[1], certificates, password);
    if (options.Has("json")) {
        TqmCliJson list = TqmCliJson::array();
        for (int i = 0; i < certificates.Count(); ++i)
            list.push_back(CertificateJson(*certificates.Items(i)));
        PrintJson({{"file", positional[1]}, {"certificates", list}});
        return qmCliExitOk;
    }
    for (int i = 0; i < certificates.Count(); ++i) {
        // Printed before each certificate but the first, so no blank line ends the output.
        if (i > 0)
            std::fputs("\n", stdout);
        // The lambda gives TerminalSafe a one-argument form. The returned string lives until fputs
        // is done, so its c_str() stays valid.
        std::fputs(
            CertificateFieldsText(*certificates.Items(i),
                                  [](std::string_view AValue) { return TerminalSafe(AValue); })
                .c_str(),
            stdout);
    }
    return qmCliExitOk;
}

// Its constructor adds the command to the registry, from which RunCli looks it up by name.
const TqmCliRegistration registration{{
    "cert",
    "show the fields of the certificates in a PEM, DER or PKCS #12 file",
    "show FILE [--password-env VAR] [--json]\n"
    "Prints one \"Name: value\" line per field of each certificate, a blank line between.\n"
    "  --password-env VAR  the environment variable holding the PKCS #12 or key password\n"
    "  --json              one JSON object: {\"file\", \"certificates\": [{field: value}]}\n",
    RunCert,
}};

} // namespace
