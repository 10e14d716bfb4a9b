#pragma once
// Runs the built postgauge program with arguments and returns its standard
// output and exit status; shared by the tests of the text subcommands.

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

struct TqmCliTextRun {
    int Status = -1;
    std::string Out;
};

inline std::string QuoteShellWord(const std::string& word) {
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline TqmCliTextRun RunPostgaugeText(const std::vector<std::string>& args,
                                      const char* program = QM_POSTGAUGE) {
    std::string command = QuoteShellWord(program);
    for (const std::string& arg : args)
        command += " " + QuoteShellWord(arg);
    command += " 2>/dev/null";
    TqmCliTextRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.Out.append(buffer, n);
    const int status = pclose(pipe);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
