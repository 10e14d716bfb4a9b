// The exit status and the error line of postgauge against the sandbox server,
// a port with nothing listening, a server refusing the login and one that
// never answers; the accounts of the configuration file; standard input as a
// message and a password; the password prompt on a pseudo-terminal.

#include "postgauge/sandbox/qmSandboxServer.h"
#include "qmCliFiles.h"
#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace qm;

namespace {

// Starts the program as a child process and compares its exit status and its error line with those
// expected for each kind of failure. The fixture runs a sandbox mail server for each test, and the
// tests build their command lines from its ports and from files in a temporary directory. The
// count of messages in the sandbox is a second witness: it shows that the successful sends arrived
// and the failed ones left nothing. Scripted servers and a closed port supply failures that the
// sandbox is not used for.
bool Has(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
}

// The first line that names the program: the error line.
std::string ErrorLine(const std::string& AOutput) {
    for (size_t at = 0; at < AOutput.size();) {
        // A last line without a newline ends at the end of the text: find gives npos, min turns
        // that into the size, and the next start lies past the end and stops the loop.
        const size_t end = std::min(AOutput.find('\n', at), AOutput.size());
        const std::string line = AOutput.substr(at, end - at);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test that does not scan the line.
        if (line.rfind("postgauge", 0) == 0)
            return line;
        at = end + 1;
    }
    // An empty result means that no error line was printed, which is what rows with status 0
    // expect.
    return {};
}

// A loopback port that nothing listens on.
int ClosedPort() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port field is still zero, which asks the system to pick a free port.
    bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    // Reads back the port that was picked. There is no listen call, so a connection to it is
    // refused at once instead of waiting for a timeout.
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// A directory that lives as long as the object. File() returns the full path of what it writes,
// ready to put on a command line.
class TTempDir {
public:
    TTempDir() {
        std::string pattern = (fs::temp_directory_path() / "qmCliExit-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so pattern holds the real name
        // afterwards; on failure the path stays empty.
        FPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TTempDir() {
        // The overload with an error code does not throw on file system errors, as an exception
        // leaving a destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(FPath, ignored);
    }
    std::string File(const std::string& AName, const std::string& AText, int AMode = 0600) const {
        const std::string path = FPath + "/" + AName;
        WriteFile(path, AText);
        // Setting the mode after writing makes it exact whatever the umask is, which the tests of
        // refused permissions depend on. The default of 0600 suits files holding a password.
        // Folders within AName must already exist.
        chmod(path.c_str(), mode_t(AMode));
        return path;
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// The one password the sandbox accepts. It reaches the program in several ways, through the
// environment, files, commands, standard input and the prompt, and they all have to use this
// constant.
constexpr const char* SandboxPassword = "sandbox-secret";

class CliExitStatus : public testing::Test {
protected:
    void SetUp() override {
        // The account is set before Start, and the ports are read after it.
        FSandbox.SetUserName("bob");
        FSandbox.SetPassword(SandboxPassword);
        FSandbox.Start();
        FSmtp = "127.0.0.1:" + std::to_string(FSandbox.SmtpPort());
        FPop3 = "127.0.0.1:" + std::to_string(FSandbox.Pop3Port());
    }
    void TearDown() override { FSandbox.Stop(); }

    // postgauge with AArgs, the variables of AEnv set over this environment's.
    static TqmToolResult Run(std::vector<std::string> AArgs,
                             const std::vector<std::string>& AEnv = {},
                             const std::string& AInput = {}) {
        // Each insert goes to the front, so they are written in reverse. The result is
        // /usr/bin/env, then the NAME=value words, then the program and its arguments, the order
        // in which env expects them.
        AArgs.insert(AArgs.begin(), QM_POSTGAUGE);
        AArgs.insert(AArgs.begin(), AEnv.begin(), AEnv.end());
        AArgs.insert(AArgs.begin(), "/usr/bin/env");
        return RunTool(AArgs, AInput);
    }

    // GoogleTest makes a new fixture object for each test, so each test has its own server and its
    // message count does not carry over.
    TqmSandboxServer FSandbox;
    std::string FSmtp;
    std::string FPop3;
    TTempDir FDir;
};

TEST_F(CliExitStatus, CommandLinesAgainstServersThatFailInTheirWays) {
    TqmScriptedServer silent; // accepts, and never greets
    silent.Stall().Start(true);
    TqmScriptedServer busy;
    busy.Send("421 4.3.2 Too busy, come back later\r\n").Drain().Start(true);
    TqmScriptedServer delaying;
    // The script waits for "PASS wrong", so the row that uses this server has to log in with
    // QM_BAD.
    delaying.Send("+OK\r\n").Expect("USER bob\r\n").Send("+OK\r\n").Expect("PASS wrong\r\n");
    delaying.Send("-ERR [LOGIN-DELAY] wait five minutes\r\n").Drain().Start(true);
    const std::string crowded = "127.0.0.1:" + std::to_string(busy.Port());
    const std::string delayed = "127.0.0.1:" + std::to_string(delaying.Port());
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    const std::string quiet = "127.0.0.1:" + std::to_string(silent.Port());
    const std::string empty = FDir.File("empty.eml", "");
    const std::string missing = FDir.Path() + "/missing.eml";
    const std::vector<std::string> message = {"--from",   "a@b.test", "--to",
                                              "c@d.test", "--text",   "hi"};
    // The short timeout keeps the row against the silent server to about half a second. The server
    // comes third in the list, where the trace below looks for it.
    auto send = [&](const std::string& AServer, std::vector<std::string> AArgs) {
        std::vector<std::string> args = {"send", "--server", AServer, "--timeout", "500"};
        args.insert(args.end(), AArgs.begin(), AArgs.end());
        return args;
    };
    // A complete message lets a row fail for the reason it tests and not for a missing sender,
    // recipient or text.
    auto withMessage = [&](std::vector<std::string> AArgs) {
        AArgs.insert(AArgs.end(), message.begin(), message.end());
        return AArgs;
    };
    // These name environment variables, not passwords; the values are set where the program is
    // run.
    const std::vector<std::string> good = {"--user", "bob", "--password-env", "QM_GOOD"};
    const std::vector<std::string> bad = {"--user", "bob", "--password-env", "QM_BAD"};
    // The rows show what separates the statuses. A refused login is 77, but a login refused with
    // [LOGIN-DELAY] is 75, like a 421 greeting and a timeout, because trying later may work. A
    // refused connection is 69. A missing input file is 66 and an empty one 65. Server errors name
    // the address and then, for send and receive, the step that failed.
    const struct {
        std::vector<std::string> Args;
        int Status;
        std::string Error;
    } cases[] = {
        {send(FSmtp, withMessage(good)), 0, ""},
        {send(FSmtp, withMessage(bad)), 77,
         "postgauge send: " + FSmtp + ": AUTH: 535 5.7.8 Authentication credentials invalid"},
        {{"receive", "--server", FPop3, "--user", "bob", "--password-env", "QM_BAD"},
         77,
         "postgauge receive: " + FPop3 + ": PASS: -ERR [AUTH] Authentication failed"},
        {send(closed, withMessage({})), 69,
         "postgauge send: " + closed + ": connect: Connection refused"},
        {{"receive", "--server", closed, "--user", "bob", "--password-env", "QM_GOOD"},
         69,
         "postgauge receive: " + closed + ": connect: Connection refused"},
        {send(quiet, withMessage({})), 75,
         "postgauge send: " + quiet + ": greeting: Timeout error occured"},
        {send(crowded, withMessage({})), 75,
         "postgauge send: " + crowded + ": greeting: 421 4.3.2 Too busy, come back later"},
        {{"receive", "--server", delayed, "--user", "bob", "--password-env", "QM_BAD"},
         75,
         "postgauge receive: " + delayed + ": PASS: -ERR [LOGIN-DELAY] wait five minutes"},
        {{"send", "--from", "a@b.test", "--to", "c@d.test"},
         64,
         "postgauge send: --server is required"},
        {send(FSmtp, {"--eml", missing}), 66,
         "postgauge send: Cannot open file \"" + missing + "\". No such file or directory"},
        {send(FSmtp, {"--eml", empty}), 65,
         "postgauge send: the message file " + empty + " is empty"},
        {send(FSmtp, withMessage({"--user", "bob"})), 64,
         "postgauge send: --user needs a password: give --password-env, --password-file or "
         "--password-command (no terminal to ask on)"},
        {{"tls", "probe", closed}, 69, "postgauge tls: " + closed + ": Connection refused"},
    };
    for (const auto& c : cases) {
        // Each row has at least three arguments, so index 2 exists; it is mostly the server
        // address.
        SCOPED_TRACE(c.Args[0] + " " + c.Args[2]);
        // No controlling terminal: a prompt cannot reach the user's.
        std::vector<std::string> argv = {"setsid", "-w", QM_POSTGAUGE};
        // With -w, setsid waits for the program and returns its exit status; without it, setsid
        // may fork and return before the program has finished.
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        const TqmToolResult run =
            RunTool(argv, {}, {"QM_GOOD=" + std::string(SandboxPassword), "QM_BAD=wrong"});
        EXPECT_EQ(run.ExitCode, c.Status) << run.Output;
        EXPECT_EQ(ErrorLine(run.Output), c.Error) << run.Output;
        // Only a usage error shows the usage.
        EXPECT_EQ(Has(run.Output, "usage:"), c.Status == 64) << run.Output;
    }
    // Only the first row delivers. A larger count would mean that a run reported as failed had
    // sent its message anyway.
    EXPECT_EQ(FSandbox.MessageCount(), 1);
}

// --server HOST:PORT and [IPv6]:PORT.
TEST_F(CliExitStatus, ServerWithItsPort) {
    // The IPv4 address is tested in any case. Bracketed addresses are added only if the sandbox
    // lists some, so a machine without IPv6 still passes.
    std::vector<std::string> servers = {FSmtp};
    for (const std::string& address : FSandbox.SmtpAddresses())
        if (address.front() == '[')
            servers.push_back(address);
    for (const std::string& server : servers) {
        const TqmToolResult run =
            Run({"send", "--server", server, "--user", "bob", "--password-env", "QM_GOOD", "--from",
                 "a@b.test", "--to", "c@d.test", "--text", "hi"},
                {"QM_GOOD=" + std::string(SandboxPassword)});
        EXPECT_EQ(run.ExitCode, 0) << server << ": " << run.Output;
    }
    // Each run sends one message, so the count also shows that no address was accepted without a
    // delivery.
    EXPECT_EQ(FSandbox.MessageCount(), int(servers.size()));
}

// Some recipients refused: the message went to the others (0, the refused
// listed), or to none: 75 when every refusal was temporary, 69 otherwise.
TEST(CliExitStatusPeer, SkippedRecipientsDecideTheStatus) {
    TqmPeer server("aiosmtpd", {"--refuse", "gone@peers.test", "--defer", "busy@peers.test",
                                "--defer", "later@peers.test"});
    QM_START_PEER(server);
    // In the last row one refusal is permanent and the other temporary, and the permanent one
    // decides: 69, not 75. Listed is a single line to look for, not the whole list.
    const struct {
        std::vector<std::string> To;
        int Status;
        std::string Listed;
    } cases[] = {
        {{"you@peers.test", "gone@peers.test"}, 0, "failed: gone@peers.test: 550 5.1.1"},
        {{"busy@peers.test", "later@peers.test"}, 75, "failed: later@peers.test: 450 4.2.1"},
        {{"gone@peers.test", "busy@peers.test"}, 69, "failed: gone@peers.test: 550 5.1.1"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QM_POSTGAUGE,
                                         "send",
                                         "--server",
                                         "127.0.0.1",
                                         "--port",
                                         server["PORT"],
                                         "--from",
                                         "me@peers.test",
                                         "--text",
                                         "x",
                                         "--skip-failed-recipients"};
        // The option is repeated for each recipient, so a row decides how many there are.
        for (const std::string& to : c.To)
            argv.insert(argv.end(), {"--to", to});
        const TqmToolResult run = RunTool(argv);
        EXPECT_EQ(run.ExitCode, c.Status) << run.Output;
        EXPECT_TRUE(Has(run.Output, c.Listed)) << run.Output;
        // Even the successful row prints a "failed:" line, but that line does not start with the
        // program's name, so ErrorLine passes over it and returns an empty string.
        EXPECT_EQ(ErrorLine(run.Output),
                  c.Status == 0 ? "" : "postgauge send: no recipient accepted the message")
            << run.Output;
    }
}

// The message arrives as compose wrote it, read from a pipe.
TEST_F(CliExitStatus, ComposePipedIntoSend) {
    const std::string body = FDir.File("body.txt", "piped body\n");
    // The words after the script become $0, $1 and $2: the program, the body file and the server.
    // Passed this way, paths need no quoting inside the script. The exit status is that of send,
    // the last command of the pipe.
    const TqmToolResult piped = RunTool(
        {"/bin/sh", "-c",
         "\"$0\" compose --from 'Me <me@b.test>' --to you@d.test --subject piped --text-file - "
         "<\"$1\" | \"$0\" send --server \"$2\" --user bob --password-env QM_GOOD --eml -",
         QM_POSTGAUGE, body, FSmtp},
        {}, {"QM_GOOD=" + std::string(SandboxPassword)});
    ASSERT_EQ(piped.ExitCode, 0) << piped.Output;
    // Stops the test if nothing arrived, since reading message 0 below needs one.
    ASSERT_EQ(FSandbox.MessageCount(), 1);
    const std::string arrived = FSandbox.MessageData(0);
    EXPECT_TRUE(Has(arrived, "Subject: piped\r\n")) << arrived;
    EXPECT_TRUE(Has(arrived, "From: Me <me@b.test>\r\n")) << arrived;
    // The blank line ends the header, and the body's single LF has become CRLF on the way.
    EXPECT_TRUE(Has(arrived, "\r\n\r\npiped body\r\n")) << arrived;

    // A password from standard input.
    const TqmToolResult fetched =
        Run({"receive", "--server", FPop3, "--user", "bob", "--password-file", "-"}, {},
            std::string(SandboxPassword) + "\n");
    EXPECT_EQ(fetched.ExitCode, 0) << fetched.Output;
    // The one message is the one sent above, now seen through POP3, so this part has to follow the
    // send. The newline after the password on standard input is not taken as part of it, or the
    // login would fail.
    EXPECT_TRUE(Has(fetched.Output, "Messages: 1\n")) << fetched.Output;
}

// The prompt asks on the terminal without echo, and the login goes through.
TEST_F(CliExitStatus, PasswordPromptOnATerminal) {
    // pty.fork gives the child a terminal of its own, on which the program can prompt. The parent
    // collects what appears there and types the password once, when the output first ends in ": ".
    // A read error is treated as the end, because on Linux reading the master side fails once the
    // child has closed the terminal. The exit status is printed last, for the checks below to
    // find.
    const char* const program = R"(
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
out = b""
answered = False
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
    if not answered and out.endswith(b": "):
        os.write(fd, os.environ["QM_TYPED"].encode() + b"\n")
        answered = True
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors="replace"))
sys.stdout.write("\nexit %d\n" % os.waitstatus_to_exitcode(status))
)";
    const TqmToolResult run =
        RunPython(program,
                  {QM_POSTGAUGE, "send", "--server", FSmtp, "--user", "bob", "--from", "a@b.test",
                   "--to", "c@d.test", "--text", "prompted"},
                  {"QM_TYPED=" + std::string(SandboxPassword)});
    // The prompt names the user and the host, without the port.
    EXPECT_TRUE(Has(run.Output, "Password for bob at 127.0.0.1: ")) << run.Output;
    // A terminal that echoes would put the typed password into the collected output, so its
    // absence shows that echo was off.
    EXPECT_FALSE(Has(run.Output, SandboxPassword)) << run.Output;
    EXPECT_TRUE(Has(run.Output, "\nexit 0\n")) << run.Output;
    EXPECT_EQ(FSandbox.MessageCount(), 1);
}

// Accounts: chosen by --account or the default, overridden by the command
// line, refused when others can read their password.
TEST_F(CliExitStatus, AccountsOfTheConfigurationFile) {
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    // The file ends in a newline, as an editor would leave it, and the login must still succeed.
    const std::string passwordFile = FDir.File("password", std::string(SandboxPassword) + "\n");
    const std::string openPasswordFile =
        FDir.File("open-password", std::string(SandboxPassword) + "\n", 0644);
    // The default account points at the closed port, so a run that wrongly falls back to it ends
    // in 69 instead of passing unnoticed. [sandbox] gives host and port apart while the others use
    // server, which covers both forms. Its password command needs a shell to expand $QM_GOOD.
    const std::string accounts =
        "# accounts\n"
        "default = nowhere\n\n"
        "[nowhere]\n"
        "server = " +
        closed +
        "\n\n"
        "[sandbox]\n"
        "host = 127.0.0.1\n"
        "port = " +
        std::to_string(FSandbox.SmtpPort()) +
        "\n"
        "user = bob\n"
        "password-command = printf '%s\\n' \"$QM_GOOD\"\n"
        "from = Account <account@b.test>\n"
        "timeout = 5000\n\n"
        "[failing]\n"
        "server = " +
        FSmtp +
        "\n"
        "user = bob\n"
        "password-command = exit 3\n\n"
        "[filed]\n"
        "server = " +
        FSmtp + "\nuser = bob\npassword-file = " + passwordFile + "\n\n[tilde]\nserver = " + FSmtp +
        "\nuser = bob\npassword-file = ~/password" + "\n\n[open-file]\nserver = " + FSmtp +
        "\nuser = bob\npassword-file = " + openPasswordFile + "\n";
    // In the default place, $XDG_CONFIG_HOME/postgauge/config.
    fs::create_directories(FDir.Path() + "/xdg/postgauge");
    const std::string config = FDir.File("xdg/postgauge/config", accounts, 0600);
    // The row using this file selects [sandbox], which has neither a password nor a password file.
    // The run is refused all the same, because the permission check covers the whole file and not
    // just the chosen account.
    const std::string readable = FDir.File("readable", accounts + "[inline]\npassword = x\n", 0640);
    // The misspelt key is on the second line, which the error message must give as ":2:".
    const std::string unknownKey = FDir.File("unknown", "[a]\nservre = x\n", 0600);
    // HOME is the temporary directory, so ~/password in the [tilde] account leads to the password
    // file written above.
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + FDir.Path() + "/xdg",
                                          "HOME=" + FDir.Path(),
                                          "QM_GOOD=" + std::string(SandboxPassword)};
    const std::vector<std::string> message = {"--to", "c@d.test", "--text", "hi"};
    auto send = [&](std::vector<std::string> AArgs) {
        AArgs.insert(AArgs.begin(), "send");
        AArgs.insert(AArgs.end(), message.begin(), message.end());
        return AArgs;
    };
    // The order of the rows matters, because the checks after the loop pick messages by position.
    // Problems with the configuration end in 78, whereas the default account is read correctly and
    // then fails to connect, so it ends in 69.
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        int Status;
        std::string Error;
    } cases[] = {
        {"the default account", send({"--from", "me@b.test"}), 69,
         "postgauge send: " + closed + ": connect: Connection refused"},
        {"an account chosen", send({"--account", "sandbox"}), 0, ""},
        {"the server overridden with its port",
         send({"--server", FSmtp, "--user", "bob", "--password-env", "QM_GOOD", "--from",
               "me@b.test"}),
         0, ""},
        {"the from overridden", send({"--account", "sandbox", "--from", "Line <line@b.test>"}), 0,
         ""},
        {"a password file", send({"--account", "filed", "--from", "me@b.test"}), 0, ""},
        {"a password file under ~", send({"--account", "tilde", "--from", "me@b.test"}), 0, ""},
        {"a password-command that fails", send({"--account", "failing", "--from", "me@b.test"}), 78,
         "postgauge send: password-command \"exit 3\" failed (exit status 3)"},
        {"a password file others can read", send({"--account", "open-file", "--from", "me@b.test"}),
         78,
         "postgauge send: " + openPasswordFile +
             " holds a password and must not be accessible to group or others; run chmod 600 " +
             openPasswordFile},
        {"a group-readable file with a password",
         send({"--config", readable, "--account", "sandbox"}), 78,
         "postgauge send: " + readable +
             " holds a password or names a password file and must not be accessible to group or "
             "others; run chmod 600 " +
             readable},
        {"an unknown account", send({"--account", "missing"}), 78,
         "postgauge send: no account \"missing\" in " + config},
        {"an unknown key", send({"--config", unknownKey, "--account", "a"}), 78,
         "postgauge send: " + unknownKey + ":2: unknown key \"servre\""},
        {"a configuration file missing",
         send({"--config", FDir.Path() + "/none", "--account", "a"}), 78,
         "postgauge send: Cannot open file \"" + FDir.Path() +
             "/none\". No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TqmToolResult run = Run(c.Args, env);
        EXPECT_EQ(run.ExitCode, c.Status) << run.Output;
        EXPECT_EQ(ErrorLine(run.Output), c.Error) << run.Output;
    }
    // Five rows succeed: the chosen account, the overridden server, the overridden sender and the
    // two password files. They are messages 0 to 4 in that order.
    ASSERT_EQ(FSandbox.MessageCount(), 5);
    // Message 0 takes its sender from the account.
    EXPECT_TRUE(Has(FSandbox.MessageData(0), "From: Account <account@b.test>\r\n"));
    // Message 2 uses the same account, but --from on the command line wins.
    EXPECT_TRUE(Has(FSandbox.MessageData(2), "From: Line <line@b.test>\r\n"));
}

} // namespace

namespace {

// A signature changed after signing fails in words, not in OpenSSL's code.
TEST(CliErrorWords, BrokenSignatureIsToldInWords) {
    TTempDir dir;
    const std::string key = dir.Path() + "/key.pem";
    const std::string message = dir.File("m.eml", "From: a@example.org\r\nTo: b@example.org\r\n"
                                                  "Subject: x\r\n\r\nHi\r\n");
    // The key pair is made first, as both signing and verifying below read the same file.
    ASSERT_EQ(RunTool({QM_POSTGAUGE, "dkim", "keygen", "--selector", "s", "--domain", "example.org",
                       "--output-key", key})
                  .ExitCode,
              0);
    const TqmToolResult signedRun =
        RunTool({QM_POSTGAUGE, "dkim", "sign", "--key", key, "--selector", "s", "--domain",
                 "example.org", message});
    ASSERT_EQ(signedRun.ExitCode, 0) << signedRun.Output;
    std::string text = signedRun.Output;
    // The tab right before "b=" keeps this from matching the body hash tag "bh=". Adding 3 moves
    // to the first character of the signature value.
    const size_t signature = text.find("\tb=") + 3;
    // The 3 was added before the check, so a failed search shows up as npos + 3, which wraps
    // around to 2; comparing with plain npos would miss it.
    ASSERT_NE(signature, std::string::npos + 3) << text;
    // An A becomes B and anything else becomes A, so the character is sure to change and stays
    // within the base64 alphabet. The signature can still be decoded, and it is the comparison
    // with the message that fails.
    text[signature + 5] = text[signature + 5] == 'A' ? 'B' : 'A';
    const std::string broken = dir.File("broken.eml", text);
    const TqmToolResult run = RunTool({QM_POSTGAUGE, "dkim", "verify", "--key-file", key, broken});
    // A signature that does not verify is a result of its own, with status 1, apart from the
    // statuses for usage, file and network errors.
    EXPECT_EQ(run.ExitCode, 1) << run.Output;
    EXPECT_TRUE(Has(run.Output, " failed ")) << run.Output;
    EXPECT_TRUE(Has(run.Output, "the signature does not match the message\n")) << run.Output;
    // OpenSSL's own error strings begin with "error:", so finding one would mean that the raw text
    // had got through.
    EXPECT_FALSE(Has(run.Output, "error:")) << run.Output;
}

} // namespace

namespace {

// A batch over several connections runs the password command once, not once
// a connection (a pinentry would ask again for each).
TEST_F(CliExitStatus, BatchRunsThePasswordCommandOnce) {
    const std::string folder = FDir.Path() + "/batch";
    fs::create_directories(folder);
    // Four messages over three connections mean that at least one connection carries more than one
    // message.
    for (int i = 0; i < 4; ++i)
        WriteFile(folder + "/m" + std::to_string(i) + ".eml",
                  "From: a@b.test\r\nTo: c@d.test\r\nSubject: " + std::to_string(i) +
                      "\r\n\r\nbody\r\n");
    const std::string count = FDir.Path() + "/count";
    // The command's first echo goes to the count file and leaves a line for each time it runs; the
    // second writes the password to standard output, where the program reads it.
    const TqmToolResult run = Run({"send", "--server", FSmtp, "--user", "bob", "--password-command",
                                   "echo run >>'" + count + "'; echo " + SandboxPassword, "--batch",
                                   folder, "--connections", "3"});
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    // Comparing the whole file matters: a second run would leave "run\nrun\n", and a search for
    // "run" would still succeed.
    EXPECT_EQ(ReadFile(count), "run\n");
    // All four arrive, so the connections that did not run the command themselves still logged in.
    EXPECT_EQ(FSandbox.MessageCount(), 4);
}

} // namespace
