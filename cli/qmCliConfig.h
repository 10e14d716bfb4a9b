#pragma once
// Accounts from the configuration file, and the password sources of a login.
//
// The file is --config F, else $XDG_CONFIG_HOME/postgauge/config (default
// ~/.config/postgauge/config). It names a default account and holds one
// section per account; a key is the long option it stands for:
//
//   default = work
//
//   [work]
//   server = smtp.example.org:587
//   tls = explicit
//   user = me@example.org
//   password-command = pass show mail/work
//   from = Me <me@example.org>
//
// --account NAME picks a section; an option on the command line overrides the
// section's (a server its port as well, a password source every other).

#include <string>

class TqmCliOptions;

// The file's path as the options and the environment give it.
std::string CliConfigPath(const TqmCliOptions& AOptions);

// Gives the options the chosen account's settings where the command line
// gave none; the options of a key that the command does not offer are left.
// Raises EqmCliConfigError for a file that cannot be read or used, an
// unknown account, or a file that holds a password (or names a password
// file) and that others can read.
void ApplyCliAccount(TqmCliOptions& AOptions);

// The first line a shell command writes (password-command); EqmCliConfigError
// when it fails or writes nothing.
std::string PasswordFromCommand(const std::string& ACommand);

// Raises EqmCliConfigError when the file at APath is readable or writable by
// group or others; AWhat says what it holds.
void CheckPrivateFile(const std::string& APath, const std::string& AWhat);

// Asks for a password on the controlling terminal without echo; false when
// there is no terminal to ask on.
bool AskPassword(const std::string& APrompt, std::string& APassword);
