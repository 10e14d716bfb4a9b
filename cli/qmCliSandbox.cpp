// postgauge sandbox: the loopback SMTP and POP3 server, until interrupted.

#include "cli/qmCliCommand.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliSecurityOptions.h"
#include "postgauge/sandbox/qmSandboxServer.h"

#include <csignal>
#include <iostream>
#include <pthread.h>

using namespace qm;

namespace {

// Copies the parsed options into a server that has not started yet. IntValue is given a default
// and the ends of the range, which is why the casts to int lose nothing: a port ends at 65535 and
// the idle timeout at INT32_MAX.
void Configure(const TqmCliOptions& AOptions, TqmSandboxServer& AServer) {
    AServer.SetSmtpPort(int(AOptions.IntValue("smtp-port", 0, 0, 65535)));
    AServer.SetPop3Port(int(AOptions.IntValue("pop3-port", 0, 0, 65535)));
    // The two differ only when exactly one is given, so this one test catches either half of the
    // pair on its own.
    if (AOptions.Has("user") != AOptions.Has("password-env"))
        throw EqmCliUsageError("--user and --password-env go together");
    if (AOptions.Has("user")) {
        // Report takes an empty user name to mean that there is no account, so an empty --user
        // must not get through.
        if (AOptions.Value("user").empty())
            throw EqmCliUsageError("the user name is empty");
        AServer.SetUserName(AOptions.Value("user"));
        AServer.SetPassword(SecretFromEnvironment(AOptions.Value("password-env")));
    }
    AServer.SetMaildir(AOptions.Value("maildir"));
    AServer.SetUseTLS(AOptions.Has("tls"));
    AServer.SetBitsPerSec(AOptions.IntValue("bits-per-sec", 0, 0, INT64_MAX));
    // The server's own current value is the default here and for the idle timeout, so leaving the
    // option out changes nothing.
    AServer.SetMaxSessions(int(AOptions.IntValue("max-sessions", AServer.MaxSessions(), 1, 10000)));
    AServer.SetTimeOut(int(AOptions.IntValue("idle-timeout", AServer.TimeOut(), 0, INT32_MAX)));
}

// Must run after Start: a port asked for as 0 has its real number only once it is bound.
void Report(const TqmSandboxServer& AServer) {
    for (const std::string& address : AServer.SmtpAddresses())
        std::cout << "smtp " << address << '\n';
    for (const std::string& address : AServer.Pop3Addresses())
        std::cout << "pop3 " << address << '\n';
    std::cout << "maildir " << TerminalSafe(AServer.MaildirInUse()) << '\n';
    if (AServer.UseTLS())
        std::cout << "certificate " << TerminalSafe(AServer.CertificateFile()) << '\n';
    if (AServer.UserName().empty())
        std::cout << "no account: SMTP takes mail without AUTH, POP3 refuses every login\n";
    // Stays the last line, and std::endl flushes it together with those above, so a script reading
    // a pipe can wait for "ready" and then has every address.
    std::cout << "ready" << std::endl;
}

int RunSandbox(const std::vector<std::string>& args) {
    TqmCliOptions options;
    for (const char* name : {"smtp-port", "pop3-port", "user", "password-env", "maildir",
                             "bits-per-sec", "max-sessions", "idle-timeout"})
        options.AddOption(name);
    options.AddFlag("tls");
    options.Parse(args);
    options.LimitPositional(0);

    TqmSandboxServer server;
    Configure(options, server);
    // A log line carries what clients said (user names).
    server.OnLog = [](const std::string& ALine) { std::cerr << TerminalSafe(ALine) << std::endl; };

    // Blocked before the serving threads start, so that they inherit the mask
    // and the signals reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    server.Start();
    Report(server);
    int received = 0;
    // Holds this thread until one of the two signals is pending. Both lead to the same orderly end
    // with qmCliExitOk, so the number received is not looked at. A signal that came while the
    // server was starting has stayed pending, and is taken here at once.
    sigwait(&stopSignals, &received);
    server.Stop();
    std::cout << "stopped" << std::endl;
    return qmCliExitOk;
}

// Built during static initialization, with the command's name, its summary, its usage text and the
// function that runs it.
const TqmCliRegistration registration{{
    "sandbox",
    "run a loopback SMTP and POP3 server for trying the suite",
    "[--smtp-port N] [--pop3-port N] [--user U --password-env VAR] [--maildir DIR]\n"
    "        [--tls] [--bits-per-sec N] [--max-sessions N] [--idle-timeout MS]\n"
    "Serves SMTP and POP3 on 127.0.0.1 and ::1 until interrupted; prints the\n"
    "addresses bound, then one line per session on standard error.\n"
    "  --smtp-port N      SMTP port (default 0: a free port)\n"
    "  --pop3-port N      POP3 port (default 0: a free port)\n"
    "  --user U           the account's user name\n"
    "  --password-env VAR the environment variable holding its password\n"
    "  --maildir DIR      keep messages in this Maildir (default: a temporary one)\n"
    "  --tls              offer STARTTLS/STLS with a self-signed localhost certificate\n"
    "  --bits-per-sec N   slow every session to N bits per second\n"
    "  --max-sessions N   sessions served at once (default 64); a client beyond them\n"
    "                     is answered \"421 4.3.2 Too many connections\"\n"
    "  --idle-timeout MS  drop a session silent for MS milliseconds (default 300000;\n"
    "                     0: never)\n",
    RunSandbox,
}};

} // namespace
