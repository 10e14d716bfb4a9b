/*
 * Fills a command's options from one section of the configuration file and fetches passwords from
 * a shell command or the terminal. ApplyCliAccount finds the path, parses the whole file into a
 * TConfig, chooses a section and passes its values on as option defaults. It asks the options what
 * the command line gave, so they must be parsed before it runs. The password functions stand apart
 * from that path and return their text to the caller. The prompt shares its terminal state with a
 * signal handler through file-level variables, so only one prompt may be active at a time.
 */
#include "cli/qmCliConfig.h"

#include "cli/qmCliOptions.h"
#include "postgauge/core/qmStreams.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace {

// The keys an account may hold; "host" is another name for "server".
const char* const AccountKeys[] = {"server",
                                   "host",
                                   "port",
                                   "tls",
                                   "user",
                                   "password",
                                   "password-env",
                                   "password-file",
                                   "password-command",
                                   "ca-file",
                                   "from",
                                   "socks4",
                                   "socks4a",
                                   "socks5",
                                   "socks-user",
                                   "socks-password-env",
                                   "timeout",
                                   "sasl-mechanism",
                                   "ehlo-name"};

// Keys that stand for one setting: the command line giving one of them
// overrides every one the account holds.
const std::vector<std::vector<std::string>> KeyGroups = {
    {"password", "password-env", "password-file", "password-command"},
    {"server", "port"},
    {"socks4", "socks4a", "socks5"},
};

// One section's values by option name, with "host" already stored as "server" and "~/" already
// expanded in the "-file" keys.
struct TAccount {
    std::map<std::string, std::string> Settings;
};

struct TConfig {
    // Empty when the file names no default; then only --account can choose a section.
    std::string DefaultAccount;
    std::map<std::string, TAccount> Accounts;
    bool HoldsSecret = false; // a password, or the name of a password file
};

// CR counts as blank, so a file with CRLF line ends parses like one with LF. In "  a b \r" the
// first kept index is 2 and the last 4, which gives the 3 characters "a b".
std::string Trimmed(const std::string& AText) {
    const size_t first = AText.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return AText.substr(first, AText.find_last_not_of(" \t\r") - first + 1);
}

bool IsAccountKey(const std::string& AKey) {
    return std::any_of(std::begin(AccountKeys), std::end(AccountKeys),
                       [&](const char* AName) { return AKey == AName; });
}

// "~/" at the start of a file's path is the home directory, as in a shell.
std::string ExpandedPath(const std::string& APath) {
    // Only the plain "~/" form is expanded. "~name/x" comes back unchanged, and so does any path
    // while HOME is unset or empty.
    const char* home = std::getenv("HOME");
    if (APath.rfind("~/", 0) != 0 || !home || !*home)
        return APath;
    // Dropping just the tilde keeps the slash: with HOME "/home/me", "~/pw" becomes "/home/me/pw".
    return home + APath.substr(1);
}

// Reads the text in one pass and stops at the first bad line, whose path and number begin the
// error. The account pointer stays valid while sections are added, because a std::map does not
// move its elements.
TConfig ParseConfig(const std::string& APath, const std::string& AText) {
    TConfig config;
    TAccount* account = nullptr;
    size_t lineNumber = 0;
    for (size_t at = 0; at < AText.size();) {
        // A last line without a line break gives npos, which min turns into the text's size; the
        // step to end + 1 then finishes the loop.
        const size_t end = std::min(AText.find('\n', at), AText.size());
        const std::string line = Trimmed(AText.substr(at, end - at));
        at = end + 1;
        ++lineNumber;
        const std::string where = APath + ":" + std::to_string(lineNumber) + ": ";
        // A comment has to start its line. Further on, "#" and ";" belong to the value, so a
        // password may contain them.
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line.front() == '[') {
            // The test of the last character comes first, so a lone "[" is refused before its
            // inside is taken; "[ ]" fails on the empty name.
            if (line.back() != ']' || Trimmed(line.substr(1, line.size() - 2)).empty())
                throw EqmCliConfigError(where + "an account section is [NAME]");
            const std::string name = Trimmed(line.substr(1, line.size() - 2));
            if (config.Accounts.contains(name))
                throw EqmCliConfigError(where + "account \"" + name + "\" defined twice");
            account = &config.Accounts[name];
            continue;
        }
        // Only the first "=" separates: "password = a=b" gives the key "password" and the value
        // "a=b".
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            throw EqmCliConfigError(where + "expected KEY = VALUE");
        std::string key = Trimmed(line.substr(0, equals));
        const std::string value = Trimmed(line.substr(equals + 1));
        // Before the first section "default" is the one key allowed. Inside a section it is
        // unknown like any other stray key, so it has to stand at the top.
        if (!account) {
            if (key != "default")
                throw EqmCliConfigError(where + "\"" + key +
                                        "\" stands outside an account section");
            config.DefaultAccount = value;
            continue;
        }
        if (!IsAccountKey(key))
            throw EqmCliConfigError(where + "unknown key \"" + key + "\"");
        // Both spellings share one entry, so when a section gives both, the later line wins.
        if (key == "host")
            key = "server";
        // Collected over all sections: a password in an account that is not chosen still makes the
        // file one that must be private.
        config.HoldsSecret = config.HoldsSecret || key == "password" || key == "password-file";
        account->Settings[key] = key.ends_with("-file") ? ExpandedPath(value) : value;
    }
    return config;
}

bool CommandLineGivesAnyOf(const TqmCliOptions& AOptions, const std::vector<std::string>& AKeys) {
    return std::any_of(AKeys.begin(), AKeys.end(),
                       [&](const std::string& AKey) { return AOptions.Has(AKey); });
}

// The command line's part of a group shadows the whole group.
bool Shadowed(const TqmCliOptions& AOptions, const std::string& AKey) {
    // A group works as a unit: --password-env on the command line shadows the account's
    // password-command too. A key outside the groups is shadowed only by itself.
    for (const std::vector<std::string>& group : KeyGroups)
        if (std::find(group.begin(), group.end(), AKey) != group.end())
            return CommandLineGivesAnyOf(AOptions, group);
    return AOptions.Has(AKey);
}

} // namespace

// An empty environment variable counts as unset. The result may be empty, and nothing here checks
// that the file exists; ApplyCliAccount deals with both.
std::string CliConfigPath(const TqmCliOptions& AOptions) {
    if (AOptions.Has("config"))
        return AOptions.Value("config");
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::string(xdg) + "/postgauge/config";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/postgauge/config";
    return {};
}

void CheckPrivateFile(const std::string& APath, const std::string& AWhat) {
    struct stat info {};
    // A missing file or one that is not regular, such as a pipe, passes without complaint. stat
    // follows symbolic links, so the target's mode is what counts.
    if (::stat(APath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    // One bit for group or others is enough: 0640 is refused for its group read bit, 0600 passes.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw EqmCliConfigError(APath + " " + AWhat +
                                " and must not be accessible to group or others; run chmod 600 " +
                                APath);
}

void ApplyCliAccount(TqmCliOptions& AOptions) {
    const std::string path = CliConfigPath(AOptions);
    // The default file may be missing, but once --config or --account is given, a missing file
    // goes on to the read below and is reported.
    const bool named = AOptions.Has("config") || AOptions.Has("account");
    std::error_code error;
    if (path.empty() || (!named && !std::filesystem::exists(path, error)))
        return;
    std::string text;
    // Callers get one error type, whether the file could not be read or could not be parsed.
    try {
        text = ReadFileBytes(path);
    } catch (const EqmError& e) {
        throw EqmCliConfigError(e.what());
    }
    const TConfig config = ParseConfig(path, text);
    // Comes before an account is chosen, so it holds even for a run that ends up using none.
    if (config.HoldsSecret)
        CheckPrivateFile(path, "holds a password or names a password file");
    const std::string name = AOptions.Value("account", config.DefaultAccount);
    if (name.empty())
        return;
    const auto found = config.Accounts.find(name);
    if (found == config.Accounts.end())
        throw EqmCliConfigError("no account \"" + name + "\" in " + path);
    const auto& settings = found->second.Settings;
    // The password file is examined only if its setting will count; a password source on the
    // command line spares it the check.
    if (const auto file = settings.find("password-file");
        file != settings.end() && !Shadowed(AOptions, "password-file"))
        CheckPrivateFile(file->second, "holds a password");
    // Decided on the command line alone, before the first setting is given.
    std::vector<std::pair<std::string, std::string>> given;
    for (const auto& [key, value] : settings)
        if (AOptions.Offers(key) && !Shadowed(AOptions, key))
            given.emplace_back(key, value);
    for (const auto& [key, value] : given)
        AOptions.SetDefault(key, value);
}

std::string PasswordFromCommand(const std::string& ACommand) {
    FILE* pipe = ::popen(ACommand.c_str(), "r");
    if (!pipe)
        throw EqmCliConfigError("cannot run password-command \"" + ACommand +
                                "\": " + std::strerror(errno));
    std::string output;
    char buffer[4096];
    // Reads to the end although only the first line is used: closing the pipe early could kill a
    // command that is still writing and make it count as failed.
    for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, count);
    const int status = ::pclose(pipe);
    // Only a normal exit with status 0 is accepted; output from a command that failed is
    // discarded.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string how = status != -1 && WIFEXITED(status)
                                    ? "exit status " + std::to_string(WEXITSTATUS(status))
                                    : std::string("killed");
        throw EqmCliConfigError("password-command \"" + ACommand + "\" failed (" + how + ")");
    }
    // Without a line break find_first_of returns npos and the whole output is taken. An empty
    // first line counts as no password, even if text follows.
    const std::string password = output.substr(0, output.find_first_of("\r\n"));
    if (password.empty())
        throw EqmCliConfigError("password-command \"" + ACommand + "\" gave no password");
    return password;
}

namespace {

// What a signal during the prompt needs to give the terminal its echo back;
// only the handler reads it.
int echoTerminal = -1;
termios echoSettings{};
const int promptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the echo back, restores the signal's default action and raises it again. The process thus
// ends by the signal itself, and its parent sees that in the wait status.
extern "C" void RestoreEchoAndDie(int ASignal) {
    // Only async-signal-safe calls here.
    ::tcsetattr(echoTerminal, TCSAFLUSH, &echoSettings);
    ::signal(ASignal, SIG_DFL);
    ::raise(ASignal);
}

// The terminal's echo off while the object lives; a signal that ends the
// program meanwhile turns it on first.
class TqmNoEcho {
public:
    explicit TqmNoEcho(int ATerminal) : FTerminal(ATerminal) {
        // False when the settings cannot be read; the destructor then leaves terminal and handlers
        // alone.
        FRestore = ::tcgetattr(ATerminal, &FSaved) == 0;
        if (!FRestore)
            return;
        // Both variables are filled before the handlers are installed, so a signal that arrives at
        // once finds the right settings to restore.
        echoTerminal = ATerminal;
        echoSettings = FSaved;
        struct sigaction action {};
        action.sa_handler = RestoreEchoAndDie;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(promptSignals); ++i)
            sigaction(promptSignals[i], &action, &FPrevious[i]);
        termios quiet = FSaved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // ECHONL still shows the line break of the Enter key, so later output starts on a new
        // line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(ATerminal, TCSAFLUSH, &quiet);
    }
    ~TqmNoEcho() {
        if (!FRestore)
            return;
        ::tcsetattr(FTerminal, TCSAFLUSH, &FSaved);
        // The old handlers return last: a signal just before this still meets the handler that
        // restores the echo.
        for (size_t i = 0; i < std::size(promptSignals); ++i)
            sigaction(promptSignals[i], &FPrevious[i], nullptr);
    }
    TqmNoEcho(const TqmNoEcho&) = delete;
    TqmNoEcho& operator=(const TqmNoEcho&) = delete;

private:
    int FTerminal;
    termios FSaved{};
    bool FRestore = false;
    struct sigaction FPrevious[std::size(promptSignals)]{};
};

} // namespace

bool AskPassword(const std::string& APrompt, std::string& APassword) {
    // Uses the controlling terminal itself, so the prompt works while standard input carries a
    // message or output is redirected.
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return false;
    std::string line;
    {
        // The inner block ends this object before the descriptor is closed, as its destructor
        // still needs it.
        const TqmNoEcho noEcho(terminal);
        [[maybe_unused]] const ssize_t written = ::write(terminal, APrompt.data(), APrompt.size());
        char c = 0;
        // After an interrupted read c holds the character before, never a line break, so the loop
        // goes on. End of input ends the loop and keeps what was typed so far.
        for (ssize_t n; (n = ::read(terminal, &c, 1)) != 0 && c != '\n';) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            line += c;
        }
    }
    ::close(terminal);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // An empty line is an answer as well: the result is true with an empty password, and false is
    // kept for a missing terminal.
    APassword = line;
    return true;
}
