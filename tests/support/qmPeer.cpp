/*
 * Runs outside programs for the tests and controls helper servers through shell scripts. Scripts
 * and tools alike go through Spawn, which feeds stdin, collects the output and holds the child to
 * a deadline. TqmPeer::Start creates a state directory, passes it to the script and turns the
 * KEY=value lines it prints into the values that Value and Port look up later. A non-empty FDir
 * marks a peer that still has to be stopped: Stop runs the script's stop command, then deletes the
 * directory and the values, and does nothing when FDir is empty.
 */
#include "tests/support/qmPeer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe, with -1 for an end that is closed or was never opened. Ends can be
// closed early and the destructor closes what is left.
struct TqmPipe {
    int Read = -1;
    int Write = -1;
    TqmPipe() {
        int ends[2];
        // With O_CLOEXEC the child keeps only the copies made for its standard streams. If it also
        // inherited the write end of its own stdin, it would never see the end of the input.
        if (pipe2(ends, O_CLOEXEC) == 0) {
            Read = ends[0];
            Write = ends[1];
        }
    }
    ~TqmPipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() { CloseEnd(Read); }
    void CloseWrite() { CloseEnd(Write); }
    // The end is taken by reference and reset, so a second call does nothing. Closing the old
    // number again could hit a descriptor opened in the meantime.
    static void CloseEnd(int& AEnd) {
        if (AEnd >= 0)
            close(AEnd);
        AEnd = -1;
    }
};

// Follows the shell's convention: exit 3 gives 3, and death by SIGKILL, signal 9, gives 137. A
// status that is neither gives -1.
int ExitCodeOf(int AStatus) {
    if (WIFEXITED(AStatus))
        return WEXITSTATUS(AStatus);
    if (WIFSIGNALED(AStatus))
        return 128 + WTERMSIG(AStatus);
    return -1;
}

// Writes to a child's stdin without letting a closed pipe kill the test: the
// thread blocks SIGPIPE and swallows one that is raised.
ssize_t WriteNoSignal(int AFd, const char* AData, size_t ACount) {
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    ssize_t written = write(AFd, AData, ACount);
    if (written < 0 && errno == EPIPE) {
        const timespec now{0, 0};
        // The zero time-out takes a pending SIGPIPE without waiting. It has to happen before the
        // old mask is restored, since the signal would be delivered at that moment.
        sigtimedwait(&pipeSet, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    return written;
}

// Runs AArgv in its own process group. stdout goes to the result; stderr
// too, or to the file AErrorFile when one is named. On time-out the whole
// group is killed.
TqmToolResult Spawn(const std::vector<std::string>& AArgv, const std::string& AInput,
                    const std::vector<std::string>& AEnv, std::chrono::milliseconds ATimeOut,
                    const std::string& AErrorFile = {}) {
    TqmToolResult result;
    TqmPipe input, output;
    if (input.Read < 0 || output.Read < 0) {
        result.Output = "pipe: " + std::string(strerror(errno));
        return result;
    }
    // The pointers refer to the strings in AArgv, which must stay unchanged until the spawn. AArgv
    // needs at least the program name, because argv[0] is what gets started.
    std::vector<char*> argv;
    for (const auto& arg : AArgv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry; ++entry)
        envStrings.emplace_back(*entry);
    envStrings.insert(envStrings.end(), AEnv.begin(), AEnv.end());
    // The pointers are taken only once envStrings is complete, because a vector that grows moves
    // its strings and would leave them dangling.
    std::vector<char*> envp;
    for (auto& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.Read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.Write, STDOUT_FILENO);
    if (AErrorFile.empty())
        posix_spawn_file_actions_adddup2(&actions, output.Write, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, AErrorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
    // lets the kill at the end address the whole group as -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawnError =
        posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent has to give up the child's ends. While it held the write end of the output
    // itself, reading would never reach the end of file.
    input.CloseRead();
    output.CloseWrite();
    // posix_spawnp returns the error number and does not report it through errno.
    if (spawnError != 0) {
        result.Output = AArgv[0] + ": " + strerror(spawnError);
        return result;
    }

    // One deadline covers both the exchange of data and the wait for the exit that follows.
    const auto deadline = Clock::now() + ATimeOut;
    size_t inputDone = 0;
    // With nothing to send, stdin is closed at once, so a child that reads it sees the end of
    // file.
    if (AInput.empty())
        input.CloseWrite();
    bool timedOut = false;
    // The loop ends when every copy of the output's write end is closed, not when the child exits.
    // A background process that a script leaves behind with stdout open therefore holds this up
    // until the deadline.
    while (output.Read >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so 0.6 ms left counts as 0 and ends the loop.
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // The output comes first, so that a count of 1 leaves out the closed input. The zeroed
        // revents make both branches below skip a round in which a signal interrupted poll.
        pollfd fds[2] = {{output.Read, POLLIN, 0}, {input.Write, POLLOUT, 0}};
        if (poll(fds, input.Write >= 0 ? 2 : 1, int(left.count())) < 0 && errno != EINTR)
            break;
        // POLLHUP can arrive with data still in the pipe, so it leads to a read as well. Only a
        // read of 0 bytes or a real error closes the end.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t got = read(output.Read, buffer, sizeof buffer);
            if (got > 0)
                result.Output.append(buffer, size_t(got));
            else if (got == 0 || errno != EINTR)
                output.CloseRead();
        }
        if (input.Write >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t put =
                WriteNoSignal(input.Write, AInput.data() + inputDone, AInput.size() - inputDone);
            if (put > 0)
                inputDone += size_t(put);
            // A failed write usually means that the child has closed its stdin. That ends the
            // input but is not an error, as a program need not read all of it.
            if (put < 0 || inputDone == AInput.size())
                input.CloseWrite();
        }
    }
    int status = 0;
    // The child may close its output before it exits, so its status is polled every 5 ms. A
    // failing waitpid is treated like a time-out, as no exit code can be had.
    while (!timedOut) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.ExitCode = ExitCodeOf(status);
            return result;
        }
        if (done < 0 || Clock::now() > deadline)
            timedOut = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(-pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends soon. It reaps the child, which would
    // otherwise remain as a zombie.
    waitpid(pid, &status, 0);
    result.ExitCode = -1;
    result.Output += "\n[" + AArgv[0] + " timed out and was killed]";
    return result;
}

// A file that cannot be opened gives an empty text, just like an empty file.
std::string FileText(const std::string& APath) {
    std::string text;
    if (FILE* file = fopen(APath.c_str(), "rb")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, got);
        fclose(file);
    }
    return text;
}

// Walks back one newline per line and keeps a final newline without counting it. For "a\nb\nc\n"
// and 2, the search starts at the last newline, index 5, finds those at 3 and 1, and returns
// "b\nc\n". A text with fewer lines comes back whole.
std::string LastLines(const std::string& AText, int ACount) {
    size_t at = AText.size();
    if (at > 0 && AText[at - 1] == '\n')
        --at;
    while (ACount-- > 0 && at > 0) {
        const size_t newline = AText.rfind('\n', at - 1);
        if (newline == std::string::npos)
            return AText;
        at = newline;
    }
    return at == 0 ? AText : AText.substr(at + 1);
}

// Short, because Dovecot's unix sockets live below it (108-byte limit).
std::string MakeStateDir() {
    const char* tmp = getenv("TMPDIR");
    // The name added below has 15 characters, so a base of 40 gives 55 and leaves 53 of the 108
    // bytes for the socket's own path and its terminator. A longer TMPDIR is passed over for /tmp.
    std::string base = tmp && *tmp && strlen(tmp) <= 40 ? tmp : "/tmp";
    std::string pattern = base + "/qm-peer-XXXXXX";
    // mkdtemp writes the chosen name into pattern itself. An empty result means failure, with the
    // reason in errno for Start to report.
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

// Accepts only capitals, digits and underscores, so that other output of a script that happens to
// contain an equals sign is not taken for a value.
bool IsKey(const std::string& AKey) {
    if (AKey.empty())
        return false;
    for (char c : AKey)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

} // namespace

TqmPeer::TqmPeer(std::string AScript, std::vector<std::string> AArgs)
    : FScript(std::move(AScript)), FArgs(std::move(AArgs)) {}

TqmPeer::~TqmPeer() {
    Stop();
}

std::string TqmPeer::ScriptDir() {
    if (const char* source = getenv("QM_SOURCE_DIR"); source && *source)
        return std::string(source) + "/scripts/peers";
    // tests/support/qmPeer.cpp -> the repository root.
    return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
            "scripts/peers")
        .string();
}

TqmPeer::TqmPeerStatus TqmPeer::Start() {
    // A second Start first ends the peer of the previous one, whose directory and values would
    // otherwise be lost or mixed with the new ones.
    Stop();
    const std::string script = ScriptDir() + "/" + FScript;
    if (!std::filesystem::is_regular_file(script)) {
        FMessage = "no peer script " + script;
        return FStatus = psFailed;
    }
    FDir = MakeStateDir();
    if (FDir.empty()) {
        FMessage = "mkdtemp: " + std::string(strerror(errno));
        return FStatus = psFailed;
    }
    std::vector<std::string> argv = {"/bin/bash", script, "start", FDir};
    argv.insert(argv.end(), FArgs.begin(), FArgs.end());
    const std::string errorFile = FDir + "/start.log";
    // Errors go to a file of their own, so stdout holds just what the script prints for the parser
    // below.
    const TqmToolResult result = Spawn(argv, {}, {}, std::chrono::seconds(120), errorFile);
    // The log is read now because Stop deletes the directory that holds it.
    const std::string errors = FileText(errorFile);
    // Exit code 77 is how a script says that its peer is not available here, which is kept apart
    // from a failed start. The status is set after Stop, so that Stop cannot change it.
    if (result.ExitCode == 77) {
        FMessage = FScript + " peer not available: " + LastLines(errors, 3);
        Stop();
        return FStatus = psMissing;
    }
    if (result.ExitCode != 0) {
        FMessage = FScript + " peer did not start (exit " + std::to_string(result.ExitCode) +
                   "), logs kept in " + FDir + ":\n" + LastLines(errors, 15) +
                   LastLines(result.Output, 5);
        // Stops what may run but keeps the logs to look at.
        Command("stop", {});
        // Clearing the path without deleting the directory makes a later Stop, also the one in the
        // destructor, return at once and leave the logs. It has to come after the stop command,
        // which needs the path.
        FDir.clear();
        return FStatus = psFailed;
    }
    size_t from = 0;
    while (from < result.Output.size()) {
        size_t end = result.Output.find('\n', from);
        if (end == std::string::npos)
            end = result.Output.size();
        const std::string line = result.Output.substr(from, end - from);
        // The line is split at the first equals sign, so A=b=c gives the key A and the value b=c.
        // When a key is printed twice, the later value wins.
        const size_t equals = line.find('=');
        if (equals != std::string::npos && IsKey(line.substr(0, equals)))
            FValues[line.substr(0, equals)] = line.substr(equals + 1);
        from = end + 1;
    }
    FMessage.clear();
    return FStatus = psRunning;
}

void TqmPeer::Stop() {
    if (FDir.empty())
        return;
    // The result is ignored, so the directory is removed even when the stop command fails.
    Command("stop", {});
    // With the error code, a file that cannot be deleted raises no exception, which matters
    // because the destructor calls Stop.
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
    FDir.clear();
    FValues.clear();
    // A failed or missing peer keeps its status, so callers can still tell why it is not running.
    if (FStatus == psRunning)
        FStatus = psStopped;
}

const std::string& TqmPeer::Value(const std::string& AKey) const {
    // The function returns a reference, so the empty result for an unknown key has to outlive the
    // call. A reference to a found value holds only until Stop clears the values.
    static const std::string none;
    const auto found = FValues.find(AKey);
    if (found == FValues.end()) {
        ADD_FAILURE() << FScript << " peer printed no " << AKey;
        return none;
    }
    return found->second;
}

int TqmPeer::Port(const std::string& AKey) const {
    // A value that is missing or not a number gives 0, and a missing one also fails the test
    // through Value.
    return std::atoi(Value(AKey).c_str());
}

TqmToolResult TqmPeer::Command(const std::string& ACommand, const std::vector<std::string>& AArgs,
                               const std::string& AInput) const {
    // The script finds its peer through the state directory, so commands are meaningful only
    // between Start and Stop.
    std::vector<std::string> argv = {"/bin/bash", ScriptDir() + "/" + FScript, ACommand, FDir};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    return Spawn(argv, AInput, {}, std::chrono::seconds(30));
}

TqmToolResult RunTool(const std::vector<std::string>& AArgv, const std::string& AInput,
                      const std::vector<std::string>& AEnv, std::chrono::milliseconds ATimeOut) {
    return Spawn(AArgv, AInput, AEnv, ATimeOut);
}

TqmToolResult RunPython(const std::string& AProgram, const std::vector<std::string>& AArgs,
                        const std::vector<std::string>& AEnv) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", AProgram};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    return Spawn(argv, {}, AEnv, std::chrono::seconds(20));
}

bool ToolExists(const std::string& AProgram) {
    // A name with a slash is a path and is checked as it stands, without a search through PATH, as
    // the exec functions do.
    if (AProgram.find('/') != std::string::npos)
        return access(AProgram.c_str(), X_OK) == 0;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        size_t end = dirs.find(':', from);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(from, end - from) + "/" + AProgram;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        from = end + 1;
    }
    return false;
}

bool WaitUntil(const std::function<bool()>& ACondition, std::chrono::milliseconds ATimeOut) {
    const auto deadline = Clock::now() + ATimeOut;
    // The condition is tested before the clock, so it is checked at least once even with a
    // time-out of zero. A condition that itself blocks is not interrupted.
    while (!ACondition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
