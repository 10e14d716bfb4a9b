/*
 * Keeps the declared options in FSpecs and the given values in FValues, and fills the second from
 * an argument list. Declarations must come before Parse, which refuses names it finds no spec for.
 * Parse stores values as plain text; IntValue and Choice check them only when they are read, so a
 * bad number surfaces there. SetDefault fills gaps once the command line is known, and the host
 * and port helpers stand apart from this state.
 */
#include "cli/qmCliOptions.h"

#include <charconv>

using namespace qm;

void TqmCliOptions::AddFlag(const std::string& name) {
    // Flags are repeatable, which lets Count tell "-vv" from "-v".
    FSpecs[name] = {false, true};
}

void TqmCliOptions::AddOption(const std::string& name, bool repeatable) {
    FSpecs[name] = {true, repeatable};
}

void TqmCliOptions::AddSetting(const std::string& name) {
    // The last false keeps the name off the command line: Parse reports it with the same text as
    // an undeclared option.
    FSpecs[name] = {true, false, false};
}

void TqmCliOptions::AddShortFlag(char letter, const std::string& name) {
    AddFlag(name);
    FShortFlags[letter] = name;
}

bool TqmCliOptions::StoreShortFlags(const std::string& arg) {
    // All letters are checked before one is stored, so a bundle with an unknown letter leaves no
    // flags behind.
    for (size_t i = 1; i < arg.size(); ++i)
        if (!FShortFlags.contains(arg[i]))
            return false;
    for (size_t i = 1; i < arg.size(); ++i)
        Store(FShortFlags.at(arg[i]), {});
    return true;
}

const TqmCliOptions::TOptionSpec& TqmCliOptions::Spec(const std::string& name) const {
    const auto found = FSpecs.find(name);
    if (found == FSpecs.end())
        throw EqmCliUsageError("unknown option --" + name);
    return found->second;
}

void TqmCliOptions::Store(const std::string& name, const std::string& value) {
    auto& values = FValues[name];
    // The first value needs no spec lookup; only a second one asks whether repeats are allowed.
    if (!values.empty() && !Spec(name).Repeatable)
        throw EqmCliUsageError("option --" + name + " given more than once");
    values.push_back(value);
}

void TqmCliOptions::Parse(const std::vector<std::string>& args) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg == "-" || !arg.starts_with('-')) {
            FPositional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h")
            throw EqmCliHelpRequest();
        if (!arg.starts_with("--")) {
            if (StoreShortFlags(arg))
                continue;
            throw EqmCliUsageError("unknown option " + arg);
        }
        const size_t equals = arg.find('=');
        // For "--method=base64" the sign is at index 8, so 6 characters from index 2 give
        // "method". Without a sign, npos takes the rest.
        const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
        const TOptionSpec& spec = Spec(name);
        if (!spec.CommandLine)
            throw EqmCliUsageError("unknown option --" + name);
        if (!spec.TakesValue) {
            if (equals != std::string::npos)
                throw EqmCliUsageError("option --" + name + " takes no value");
            Store(name, {});
        } else if (equals != std::string::npos) {
            // Only the first "=" splits, so later ones stay in the value. "--opt=" stores an empty
            // value, which still counts as given.
            Store(name, arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, even "--help" or "--"; the
            // increment keeps the loop from reading it again.
            Store(name, args[++i]);
        } else {
            throw EqmCliUsageError("option --" + name + " needs a value");
        }
    }
    if (OnParsed)
        OnParsed(*this);
}

bool TqmCliOptions::SetDefault(const std::string& name, const std::string& value) {
    if (Has(name))
        return false;
    // Called only for its exception on an undeclared name. Settings pass, as CommandLine is not
    // looked at here.
    Spec(name);
    FValues[name].push_back(value);
    return true;
}

std::string HostPortText(const std::string& AHost, int APort) {
    const bool v6 = AHost.find(':') != std::string::npos;
    return (v6 ? "[" + AHost + "]" : AHost) + ":" + std::to_string(APort);
}

void SplitHostPort(const std::string& AText, std::string& AHost, int& APort) {
    AHost = AText;
    std::string port;
    if (!AText.empty() && AText[0] == '[') {
        const size_t close = AText.find(']');
        if (close == std::string::npos || (close + 1 < AText.size() && AText[close + 1] != ':'))
            throw EqmCliUsageError("bad address: " + AText);
        // For "[::1]:25" the bracket closes at index 4: the host is the 3 characters from index 1,
        // "::1", and the port starts at index 6.
        AHost = AText.substr(1, close - 1);
        if (close + 1 < AText.size())
            port = AText.substr(close + 2);
        else
            return;
    } else {
        const size_t colon = AText.rfind(':');
        // More than one colon: a bare IPv6 address.
        if (colon == std::string::npos || AText.find(':') != colon)
            return;
        AHost = AText.substr(0, colon);
        port = AText.substr(colon + 1);
    }
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be digits: "25x" stops early, and an empty port, as in "host:", is an
    // error too. APort is assigned only after these checks.
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
        throw EqmCliUsageError("bad port in \"" + AText + "\"");
    APort = value;
}

bool TqmCliOptions::Has(const std::string& name) const {
    return FValues.contains(name);
}

std::string TqmCliOptions::Value(const std::string& name, const std::string& fallback) const {
    const auto found = FValues.find(name);
    // An entry in FValues holds at least one value, since Store and SetDefault both append, so
    // back() has something to return.
    return found == FValues.end() ? fallback : found->second.back();
}

std::vector<std::string> TqmCliOptions::Values(const std::string& name) const {
    const auto found = FValues.find(name);
    return found == FValues.end() ? std::vector<std::string>{} : found->second;
}

size_t TqmCliOptions::Count(const std::string& name) const {
    const auto found = FValues.find(name);
    return found == FValues.end() ? 0 : found->second.size();
}

int64_t TqmCliOptions::IntValue(const std::string& name, int64_t fallback, int64_t minValue,
                                int64_t maxValue) const {
    // The fallback is returned unchecked and may lie outside the range, which lets a caller
    // recognise an absent option.
    if (!Has(name))
        return fallback;
    const std::string text = Value(name);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing end with the end of the text refuses trailing characters, so "10k" fails instead
    // of reading as 10.
    if (error != std::errc() || end != text.data() + text.size() || value < minValue ||
        value > maxValue)
        throw EqmCliUsageError("option --" + name + " needs an integer from " +
                               std::to_string(minValue) + " to " + std::to_string(maxValue) +
                               ", not \"" + text + "\"");
    return value;
}

std::string TqmCliOptions::Choice(const std::string& name, const std::vector<std::string>& choices,
                                  const std::string& fallback) const {
    if (!Has(name))
        return fallback;
    const std::string value = Value(name);
    for (const std::string& choice : choices)
        if (choice == value)
            return value;
    std::string list;
    for (const std::string& choice : choices)
        list += (list.empty() ? "" : "|") + choice;
    throw EqmCliUsageError("option --" + name + " must be one of " + list + ", not \"" + value +
                           "\"");
}

void TqmCliOptions::LimitPositional(size_t maxCount) const {
    // With the count above maxCount, that index is the first surplus argument.
    if (FPositional.size() > maxCount)
        throw EqmCliUsageError("unexpected argument \"" + FPositional[maxCount] + "\"");
}
