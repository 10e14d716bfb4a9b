#include "cli/qmCliCommand.h"
#include "postgauge/core/qmVersion.h"

#include "cli/qmCliOptions.h"
#include "postgauge/core/qmExceptions.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>

using namespace qm;

namespace {

// Filled during static initialisation by the subcommands' registrations; a
// function-local static so that its construction precedes every registration.
std::map<std::string, TqmCliCommand, std::less<>>& Registry() {
    static std::map<std::string, TqmCliCommand, std::less<>> registry;
    return registry;
}

// An error's text can carry a server's reply: it is printed terminal-safe.
void PrintError(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", TerminalSafe(text, true).c_str());
}

std::string OverviewText() {
    std::string text = "usage: postgauge <command> [options] [arguments]\n"
                       "       postgauge --help | --version\n\ncommands:\n";
    size_t width = 0;
    for (const TqmCliCommand* command : CliCommands())
        width = std::max(width, command->Name.size());
    for (const TqmCliCommand* command : CliCommands())
        text += "  " + command->Name + std::string(width - command->Name.size() + 3, ' ') +
                command->Summary + "\n";
    text += "\nRun \"postgauge <command> --help\" for a command's options.\n";
    return text;
}

} // namespace

std::string TerminalSafe(std::string_view AText, bool AKeepLineBreaks) {
    std::string safe;
    safe.reserve(AText.size());
    auto escape = [&safe](unsigned char AByte) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", AByte);
        safe += escaped;
    };
    for (size_t i = 0; i < AText.size(); ++i) {
        const auto byte = static_cast<unsigned char>(AText[i]);
        const auto next = i + 1 < AText.size() ? static_cast<unsigned char>(AText[i + 1]) : 0;
        if (AKeepLineBreaks && (byte == '\n' || (byte == '\r' && next == '\n'))) {
            safe += '\n';
            i += byte == '\r';
        } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            escape(byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escape(byte);
            escape(next);
            ++i;
        } else {
            safe += AText[i];
        }
    }
    return safe;
}

TqmCliRegistration::TqmCliRegistration(TqmCliCommand command) {
    std::string name = command.Name;
    Registry().insert_or_assign(std::move(name), std::move(command));
}

std::vector<const TqmCliCommand*> CliCommands() {
    std::vector<const TqmCliCommand*> commands;
    for (const auto& [name, command] : Registry())
        commands.push_back(&command);
    return commands;
}

const TqmCliCommand* FindCliCommand(std::string_view name) {
    const auto found = Registry().find(name);
    return found == Registry().end() ? nullptr : &found->second;
}

std::string CliUsageText(const TqmCliCommand& command) {
    return "usage: postgauge " + command.Name + " " + command.Usage +
           (command.Usage.ends_with('\n') ? "" : "\n");
}

std::string CliVersion() {
    return VersionText;
}

int RunCliCommand(const TqmCliCommand& command, const std::vector<std::string>& args) {
    try {
        return command.Run(args);
    } catch (const EqmCliHelpRequest&) {
        std::fputs(CliUsageText(command).c_str(), stdout);
        return qmCliExitOk;
    } catch (const EqmCliUsageError& e) {
        PrintError("postgauge " + command.Name + ": " + e.what() + "\n" + CliUsageText(command));
        return qmCliExitError;
    } catch (const EqmError& e) {
        PrintError(e.what());
        return qmCliExitError;
    } catch (const std::exception& e) {
        PrintError(std::string("postgauge ") + command.Name + ": " + e.what());
        return qmCliExitFailure;
    }
}

int RunCli(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (args.empty()) {
        PrintError(OverviewText());
        return qmCliExitError;
    }
    const std::string& first = args.front();
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && args.size() > 1)
            if (const TqmCliCommand* command = FindCliCommand(args[1]))
                return RunCliCommand(*command, {"--help"});
        std::fputs(OverviewText().c_str(), stdout);
        return qmCliExitOk;
    }
    if (first == "--version") {
        std::printf("postgauge %s\n", CliVersion().c_str());
        return qmCliExitOk;
    }
    const TqmCliCommand* command = FindCliCommand(first);
    if (!command) {
        PrintError("postgauge: unknown command \"" + first + "\"\n\n" + OverviewText());
        return qmCliExitError;
    }
    args.erase(args.begin());
    return RunCliCommand(*command, args);
}
