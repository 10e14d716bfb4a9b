#pragma once
// Shared option parsing for the postgauge subcommands.
//
//   TqmCliOptions options;
//   options.AddFlag("suppress-crlf");
//   options.AddOption("method");
//   options.AddOption("header", /*repeatable=*/true);
//   options.Parse(args);              // raises EqmCliUsageError / EqmCliHelpRequest
//   std::string method = options.Value("method", "base64");
//
// Accepted forms: --flag, --opt VALUE, --opt=VALUE, repeated options, "--" ending
// the options, and positional arguments anywhere ("-" alone is positional: it
// names standard input). A flag may have a one-letter name too, and such
// letters may be bundled: -v, -vv, -qv.

#include "postgauge/core/qmExceptions.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A wrong command line; the framework prints the message and the usage and exits 64.
class EqmCliUsageError : public qm::EqmError {
public:
    explicit EqmCliUsageError(const std::string& message) : qm::EqmError(message, -1) {}
};

// Raised by Parse for "--help" / "-h"; the framework prints the usage and exits 0.
class EqmCliHelpRequest : public qm::EqmError {
public:
    EqmCliHelpRequest() : qm::EqmError("help requested", 0) {}
};

// An error with the exit status it ends the command with; the framework
// prints its message on one line, without the usage.
class EqmCliStatusError : public qm::EqmError {
public:
    EqmCliStatusError(const std::string& message, int exitStatus)
        : qm::EqmError(message, -1), FExitStatus(exitStatus) {}
    int ExitStatus() const { return FExitStatus; }

private:
    int FExitStatus;
};

// A configuration file that cannot be used (exit status 78).
class EqmCliConfigError : public EqmCliStatusError {
public:
    explicit EqmCliConfigError(const std::string& message) : EqmCliStatusError(message, 78) {}
};

// A message that cannot be sent or read as it stands (exit status 65).
class EqmCliDataError : public EqmCliStatusError {
public:
    explicit EqmCliDataError(const std::string& message) : EqmCliStatusError(message, 65) {}
};

// HOST, HOST:PORT, [IPv6]:PORT or a bare IPv6 address; APort is left as it is
// when the text names none. A usage error for a port outside 1..65535.
void SplitHostPort(const std::string& AText, std::string& AHost, int& APort);
// "HOST:PORT", "[IPv6]:PORT" for an IPv6 address: the form SplitHostPort reads.
std::string HostPortText(const std::string& AHost, int APort);

class TqmCliOptions {
public:
    // A switch without a value.
    void AddFlag(const std::string& name);
    // An option that takes a value; unless repeatable, giving it twice is an error.
    void AddOption(const std::string& name, bool repeatable = false);
    // A value only a configuration file gives (SetDefault), never the command
    // line: a password.
    void AddSetting(const std::string& name);
    // "-letter" as another name of the flag name.
    void AddShortFlag(char letter, const std::string& name);

    void Parse(const std::vector<std::string>& args);
    // Runs at the end of Parse, before anything reads the options; the mail
    // options fill in an account's settings here.
    std::function<void(TqmCliOptions&)> OnParsed;
    // Gives the option AValue when the command line did not give it (a
    // setting from a configuration file); false when it was given.
    bool SetDefault(const std::string& name, const std::string& value);
    // Forgets what was given for the option.
    void Remove(const std::string& name) { FValues.erase(name); }
    // The option is one the command offers.
    bool Offers(const std::string& name) const { return FSpecs.contains(name); }

    bool Has(const std::string& name) const;
    // The last value given, or fallback when the option is absent.
    std::string Value(const std::string& name, const std::string& fallback = {}) const;
    // Every value given, in order.
    std::vector<std::string> Values(const std::string& name) const;
    // How often the option was given ("-vv": twice).
    size_t Count(const std::string& name) const;
    // The value as an integer within [minValue, maxValue]; a usage error otherwise.
    int64_t IntValue(const std::string& name, int64_t fallback, int64_t minValue,
                     int64_t maxValue) const;
    // The value when it is one of choices; a usage error otherwise.
    std::string Choice(const std::string& name, const std::vector<std::string>& choices,
                       const std::string& fallback) const;

    const std::vector<std::string>& Positional() const { return FPositional; }
    // Raises a usage error when there are more than maxCount positional arguments.
    void LimitPositional(size_t maxCount) const;

private:
    struct TOptionSpec {
        bool TakesValue = false;
        bool Repeatable = false;
        bool CommandLine = true;
    };
    const TOptionSpec& Spec(const std::string& name) const;
    void Store(const std::string& name, const std::string& value);
    // "-abc" as the flags of a, b and c; false when a letter is not one.
    bool StoreShortFlags(const std::string& arg);

    std::map<std::string, TOptionSpec> FSpecs;
    std::map<std::string, std::vector<std::string>> FValues;
    std::map<char, std::string> FShortFlags;
    std::vector<std::string> FPositional;
};
