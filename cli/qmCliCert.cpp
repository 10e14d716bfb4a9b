// postgauge cert show: the fields of each certificate in a PEM, DER or PKCS #12 file.

#include <cstdio>
#include <cstdlib>

#include "cli/qmCliCommand.h"
#include "cli/qmCliOptions.h"
#include "security/qmCertificate.h"
#include "security/qmCertificateStore.h"

namespace {

int RunCert(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddOption("password-env");
    options.Parse(args);
    const auto& positional = options.Positional();
    if (positional.size() != 2 || positional[0] != "show")
        throw EqmCliUsageError("expected: show FILE");
    options.LimitPositional(2);
    std::string password;
    if (options.Has("password-env")) {
        // The password comes from the environment so that it never shows in a
        // process list or a shell history.
        const char* value = std::getenv(options.Value("password-env").c_str());
        if (value == nullptr)
            throw EqmCliUsageError("environment variable " + options.Value("password-env") +
                                   " is not set");
        password = value;
    }
    TqmCertificateList certificates(true);
    LoadCertificatesFromFile(positional[1], certificates, password);
    for (int i = 0; i < certificates.Count(); ++i) {
        if (i > 0)
            std::fputs("\n", stdout);
        std::fputs(CertificateFieldsText(*certificates.Items(i)).c_str(), stdout);
    }
    return qmCliExitOk;
}

const TqmCliRegistration registration{{
    "cert",
    "show the fields of the certificates in a PEM, DER or PKCS #12 file",
    "show FILE [--password-env VAR]\n"
    "Prints one \"Name: value\" line per field of each certificate, a blank line between.\n"
    "  --password-env VAR  the environment variable holding the PKCS #12 or key password\n",
    RunCert,
}};

} // namespace
