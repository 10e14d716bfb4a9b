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
#include <map>
#include <string>
#include <vector>

// A wrong command line; the framework prints the message and the usage and exits 2.
class EqmCliUsageError : public qm::EqmError {
public:
    explicit EqmCliUsageError(const std::string& message) : qm::EqmError(message, -1) {}
};

// Raised by Parse for "--help" / "-h"; the framework prints the usage and exits 0.
class EqmCliHelpRequest : public qm::EqmError {
public:
    EqmCliHelpRequest() : qm::EqmError("help requested", 0) {}
};

class TqmCliOptions {
public:
    // A switch without a value.
    void AddFlag(const std::string& name);
    // An option that takes a value; unless repeatable, giving it twice is an error.
    void AddOption(const std::string& name, bool repeatable = false);
    // "-letter" as another name of the flag name.
    void AddShortFlag(char letter, const std::string& name);

    void Parse(const std::vector<std::string>& args);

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
