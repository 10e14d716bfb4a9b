#pragma once
// What several subcommands read the same way: the certificate checks named by
// --ignore, and secrets from an environment variable or a file (never from the
// command line itself, where a process list or a shell history would show them).

#include "postgauge/security/qmSspiTls.h"

#include <string>
#include <vector>

// unknown-authority, date, name, revocation, usage and all as certificate
// flags; a usage error for any other name.
qm::TqmCertificateVerifyFlags IgnoredCertificateChecks(const std::vector<std::string>& ANames);

// The value of an environment variable, a usage error when it is not set.
std::string SecretFromEnvironment(const std::string& AVariable);
// The first line of a file (a secret; "-": standard input), a usage error
// when it cannot be read.
std::string SecretFromFile(const std::string& AFileName);
