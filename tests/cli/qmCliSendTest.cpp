// postgauge send against aiosmtpd: a composed message and a message file, the
// conversation of --verbose with its secrets masked, refused recipients, and
// the command line's own errors.

#include "qmCliFiles.h"
#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Waits for the envelope file whichever file is asked for, and gives an empty string if it does
// not come in time. Callers read 1.eml straight afterwards, so the message must be in place once
// the envelope is. The fixed number 1 means the first message a fresh peer takes.
std::string WaitForSpool(const TqmPeer& APeer, const std::string& AName) {
    const fs::path file = fs::path(APeer["SPOOL"]) / AName;
    const fs::path envelope = fs::path(APeer["SPOOL"]) / "1.json";
    if (!WaitUntil([&] { return fs::exists(envelope); }))
        return {};
    return ReadFile(file);
}

// The password travels in the environment, so it reaches the program only if a test adds
// --password-env QM_TEST_SMTP_PASSWORD. The second argument of RunTool is standard input, empty
// here.
TqmToolResult Send(const TqmPeer& APeer, std::vector<std::string> AArgs) {
    std::vector<std::string> argv = {QM_POSTGAUGE, "send",   "--server",
                                     "127.0.0.1",  "--port", APeer["PORT"]};
    argv.insert(argv.end(), AArgs.begin(), AArgs.end());
    return RunTool(argv, {}, {"QM_TEST_SMTP_PASSWORD=" + APeer["PASSWORD"]});
}

bool Has(const std::string& AText, const std::string& APart) {
    return AText.find(APart) != std::string::npos;
}

// A hostile SMTP server on a free loopback port: it greets with AGreeting and
// hangs up after the client's first line.
class TqmScriptedGreeter {
public:
    explicit TqmScriptedGreeter(const std::string& AGreeting) {
        FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address starts out with port 0, which lets the system pick a free one; getsockname
        // then reads back which. Since listen has run by the time the constructor returns, a
        // client can connect before the thread gets to accept. On failure FPort stays 0 and no
        // thread starts.
        if (bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(FListener, 1) != 0 ||
            getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        FPort = ntohs(address.sin_port);
        // AGreeting is captured by value because the thread may outlive the string that the
        // constructor's reference points to.
        FThread = std::thread([this, AGreeting] {
            const int client = accept(FListener, nullptr, nullptr);
            if (client < 0)
                return;
            ::send(client, AGreeting.data(), AGreeting.size(), MSG_NOSIGNAL);
            // Waiting for the client's first line keeps the connection up until the greeting has
            // been answered, so the failure the client sees comes after it has shown the greeting.
            char line[512];
            ::recv(client, line, sizeof line, 0);
            close(client);
        });
    }
    // The order is shutdown, join, close. Joining first could wait for ever in accept, and closing
    // first would free the descriptor number while the thread may still use it.
    ~TqmScriptedGreeter() {
        shutdown(FListener, SHUT_RDWR); // ends an accept that no client answered
        if (FThread.joinable())
            FThread.join();
        close(FListener);
    }
    int Port() const { return FPort; }

private:
    int FListener = -1;
    int FPort = 0;
    std::thread FThread;
};

} // namespace

// The conversation goes to the user's terminal: what the server says must not
// be able to drive it (clear the screen, retitle the window, fake output).
TEST(CliSend, VerboseEscapesTheControlCharactersOfServerLines) {
    // The literal is split before "31m" because a hex escape takes in as many hex digits as
    // follow: "\x9b31m" in one piece would be read as the escape \x9b31. The line mixes ESC, BEL
    // and a C1 control with a tab and an accented letter that must pass unchanged.
    TqmScriptedGreeter server("220 mx.test \x1b[2J\x1b]0;owned\x07 ready\tnow \xc2\x9b"
                              "31m caf\xc3\xa9\r\n");
    ASSERT_NE(server.Port(), 0);
    const TqmToolResult run = RunTool({QM_POSTGAUGE, "send", "--server", "127.0.0.1", "--port",
                                       std::to_string(server.Port()), "--from", "a@b.test", "--to",
                                       "c@d.test", "--timeout", "5000", "--verbose"});
    // The server hangs up instead of answering, so the send must fail; the conversation up to that
    // point is still printed.
    EXPECT_NE(run.ExitCode, 0) << run.Output;
    EXPECT_TRUE(
        Has(run.Output,
            "S: 220 mx.test \\x1B[2J\\x1B]0;owned\\x07 ready\tnow \\xC2\\x9B31m caf\xc3\xa9\n"))
        << run.Output;
    for (const char control : {'\x1b', '\x07'})
        EXPECT_FALSE(Has(run.Output, std::string(1, control))) << run.Output;
    // These two bytes are the UTF-8 form of U+009B, which some terminals obey like ESC followed by
    // "[". They are searched as a pair, since 0xC2 alone may begin a harmless character.
    EXPECT_FALSE(Has(run.Output, "\xc2\x9b")) << run.Output;
}

TEST(CliSend, ComposedMessageWithVerboseConversation) {
    TqmPeer server("aiosmtpd");
    QM_START_PEER(server);
    // The text has a line with a lone dot, which would end the message early if it were not
    // doubled on the wire. The check of the stored message below shows that it came through as one
    // dot.
    const TqmToolResult run =
        Send(server,
             {"--user", server["USER"], "--password-env", "QM_TEST_SMTP_PASSWORD", "--ehlo-name",
              "cli.test", "--from", "Me <me@peers.test>", "--to", "you@peers.test", "--bcc",
              "hidden@peers.test", "--subject", "Hello", "--text", "one\r\n.\r\ntwo", "--verbose"});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_TRUE(Has(run.Output, "C: EHLO cli.test\r\n")) << run.Output;
    EXPECT_TRUE(Has(run.Output, "C: AUTH LOGIN\r\nS: 334 ")) << run.Output;
    // AUTH LOGIN sends the user name and the password as bare base64 lines without a command word,
    // so there is nothing to keep readable and the whole line is masked.
    EXPECT_TRUE(Has(run.Output, "C: ****\r\n")) << run.Output;
    EXPECT_TRUE(Has(run.Output, "S: 250 2.0.0 OK: queued as 1")) << run.Output;
    // Neither the password nor its base64 form shows.
    EXPECT_FALSE(Has(run.Output, server["PASSWORD"]));
    const std::string base64 = RunTool({"base64", "-w0"}, server["PASSWORD"]).Output;
    // Sixteen base64 characters stand for twelve bytes of the password, enough to recognise it.
    // Comparing just the start also finds a line that shows the password in part.
    EXPECT_FALSE(Has(run.Output, base64.substr(0, 16))) << run.Output;

    const std::string envelope = WaitForSpool(server, "1.json");
    // The Bcc address has to be among the envelope recipients, as that is how it gets the message,
    // while the header checked below must not mention it.
    EXPECT_TRUE(Has(envelope, "\"rcpt_tos\": [\"you@peers.test\", \"hidden@peers.test\"]"))
        << envelope;
    // The peer recorded the login, which proves that authentication took place and not only that
    // the conversation looked like it.
    EXPECT_TRUE(Has(envelope, "\"login\": \"tester\"")) << envelope;
    const std::string message = ReadFile(fs::path(server["SPOOL"]) / "1.eml");
    EXPECT_TRUE(Has(message, "Subject: Hello\r\n"));
    EXPECT_TRUE(Has(message, "\r\none\r\n.\r\ntwo\r\n"));
    EXPECT_FALSE(Has(message, "hidden@"));
}

TEST(CliSend, MessageFileTakesItsEnvelopeFromItsHeader) {
    TqmPeer server("aiosmtpd");
    QM_START_PEER(server);
    const fs::path file = fs::path(server.Dir()) / "message.eml";
    std::ofstream(file, std::ios::binary)
        << "From: Sender <sender@peers.test>\r\nTo: a@peers.test, B <b@peers.test>\r\n"
           "Bcc: c@peers.test\r\nSubject: file\r\nMessage-ID: <f@peers.test>\r\n\r\n"
           "..leading dot\r\nbody\r\n";
    // Neither --from nor --to is given, so the sender and the three recipients can come from the
    // file alone. Display names such as "Sender" and "B" must be gone from the addresses.
    const TqmToolResult run = Send(server, {"--eml", file.string()});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    const std::string envelope = WaitForSpool(server, "1.json");
    EXPECT_TRUE(Has(envelope, "\"mail_from\": \"sender@peers.test\"")) << envelope;
    EXPECT_TRUE(
        Has(envelope, "\"rcpt_tos\": [\"a@peers.test\", \"b@peers.test\", \"c@peers.test\"]"))
        << envelope;
    const std::string message = ReadFile(fs::path(server["SPOOL"]) / "1.eml");
    // The Bcc line has done its work once its address is in the envelope, and it must not reach
    // the other recipients. The rest of the header stays, including the file's own Message-ID.
    EXPECT_FALSE(Has(message, "Bcc:"));
    EXPECT_TRUE(Has(message, "Message-ID: <f@peers.test>\r\n"));
    // The file has no X-Mailer field, so one is added. The next test brings its own and expects
    // nothing to be added.
    EXPECT_TRUE(Has(message, "X-Mailer: Norvane Internet Suite\r\n"));
    EXPECT_TRUE(Has(message, "\r\n..leading dot\r\nbody\r\n"));
}

// A body of several MiB goes in blocks; empty lines, dot lines and the
// file's last lines must come out where they were.
TEST(CliSend, LargeMessageFileArrivesByteForByte) {
    TqmPeer server("aiosmtpd");
    QM_START_PEER(server);
    // The header already has X-Mailer and Message-ID, and there is no Bcc to take out, so what
    // arrives can be compared with the file as a whole.
    std::string text = "From: a@peers.test\r\nTo: b@peers.test\r\nX-Mailer: own\r\n"
                       "Message-ID: <big@peers.test>\r\n\r\n";
    for (int i = 0; text.size() < (5u << 20); ++i) {
        const int kind = i % 7;
        text += kind == 0   ? std::string()
                : kind == 1 ? "."
                : kind == 2 ? ".." + std::to_string(i)
                            : std::string(70 + i % 11, char('a' + i % 26));
        text += "\r\n";
        if (i % 1000 == 0)
            text += "\r\n\r\n\r\n";
    }
    // Blank lines at the very end are easily lost or doubled next to the dot that closes the data,
    // so the file ends with two of them.
    text += "last\r\n\r\n\r\n";
    const fs::path file = fs::path(server.Dir()) / "big.eml";
    std::ofstream(file, std::ios::binary) << text;
    const TqmToolResult run = Send(server, {"--eml", file.string()});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    ASSERT_FALSE(WaitForSpool(server, "1.json").empty());
    const std::string received = ReadFile(fs::path(server["SPOOL"]) / "1.eml");
    // The size is compared first, as a number says more about a lost or added piece. The texts are
    // compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes on a mismatch.
    ASSERT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text);
}

namespace {

// The message text after the trace fields that a delivery puts in front.
std::string WithoutTraceFields(const std::string& AText) {
    size_t at = 0;
    bool inTrace = false;
    while (at < AText.size()) {
        const size_t end = AText.find("\r\n", at);
        const std::string line = AText.substr(at, end - at);
        // A line that begins with a space or a tab belongs to the field above it. It is skipped
        // only while that field is a trace field, which is why inTrace is carried over from the
        // previous line.
        const bool continued = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!(inTrace && continued)) {
            inTrace = false;
            for (const char* name : {"Return-Path:", "Delivered-To:", "Received:"})
                inTrace = inTrace || line.rfind(name, 0) == 0;
            if (!inTrace)
                break;
        }
        // The last line may have no CRLF. end is then npos, substr above stops at the end of the
        // text by itself, and at has to be set to the size, because npos + 2 would wrap round to
        // 1.
        at = end == std::string::npos ? AText.size() : end + 2;
    }
    return AText.substr(at);
}

} // namespace

// A message file of a few MiB, streamed as it is sent, through the real
// Postfix into Dovecot, and back over POP3 as it was sent: the Bcc gone, LF
// and lone CR line ends sent as CRLF, dots and empty lines in place.
TEST(CliSend, LargeMessageFileThroughPostfixComesBackFromDovecot) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    const std::string domain = postfix["DOMAIN"];
    // Date, Message-ID and X-Mailer are given so that nothing has to be filled in on the way. The
    // header is shared by the file and the expected result; only the file gets the Bcc line.
    const std::string header = "From: Sender <sender@" + domain + ">\r\nTo: " + postfix["USER"] +
                               "@" + domain + "\r\nSubject: streamed\r\n" +
                               "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n" +
                               "Message-ID: <streamed@" + domain + ">\r\nX-Mailer: own\r\n";
    std::string file = header + "Bcc: " + postfix["USER2"] + "@" + domain + "\r\n\r\n";
    // sent is built alongside file, with the same lines but the line ends the server should see.
    // Its size also ends the loop, at 4 << 20 = 4194304 bytes.
    std::string sent = header + "\r\n";
    for (int i = 0; sent.size() < (4u << 20); ++i) {
        const int kind = i % 9;
        const std::string line = kind == 0   ? std::string()
                                 : kind == 1 ? "."
                                 : kind == 2 ? ".." + std::to_string(i)
                                             : std::string(60 + i % 17, char('a' + i % 26));
        // A lone CR before an empty line's LF would be a CRLF.
        const bool loneCR = i % 13 == 0 && (i + 1) % 9 != 0;
        const char* end = i % 5 == 0 ? "\n" : loneCR ? "\r" : "\r\n";
        file += line + end;
        sent += line + "\r\n";
    }
    file += "last line without a break";
    // SMTP data ends with a dot on a line of its own, so an unfinished last line has to be closed
    // first. The expected text therefore has a CRLF that the file lacks.
    sent += "last line without a break\r\n";
    const fs::path message = fs::path(postfix.Dir()) / "streamed.eml";
    const fs::path received = fs::path(postfix.Dir()) / "received.eml";
    const fs::path password = fs::path(postfix.Dir()) / "password";
    WriteFile(message, file);
    WriteFile(password, postfix["PASSWORD"] + "\n");

    const TqmToolResult run =
        RunTool({QM_POSTGAUGE, "send", "--server", "127.0.0.1", "--port", postfix["PORT"],
                 "--timeout", "10000", "--eml", message.string()});
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    // Postfix answers as soon as the message is in its queue and delivers it afterwards. A
    // successful send does not yet mean that POP3 can offer the message, hence the wait.
    ASSERT_TRUE(WaitUntil([&] {
        std::error_code error;
        return !fs::is_empty(fs::path(postfix["MAILDIR"]) / "new", error);
    }));
    const TqmToolResult fetch = RunTool(
        {QM_POSTGAUGE, "receive", "--server", "127.0.0.1", "--port", postfix["POP3_PORT"], "--user",
         postfix["USER"], "--password-file", password.string(), "--output", received.string()});
    ASSERT_EQ(fetch.ExitCode, 0) << fetch.Output;
    // Postfix and the delivery put their own fields in front, with content that changes from run
    // to run, so they are cut off before the comparison.
    const std::string back = WithoutTraceFields(ReadFile(received));
    ASSERT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent);
}

TEST(CliSend, RefusedRecipientsArePrinted) {
    TqmPeer server("aiosmtpd", {"--refuse", "gone@peers.test"});
    QM_START_PEER(server);
    // Both runs below use the same two recipients, one of which the peer was started to refuse.
    // They differ only in the option, which makes a refusal a note in one and a failure in the
    // other.
    const std::vector<std::string> message = {"--from",         "me@peers.test", "--to",
                                              "you@peers.test", "--to",          "gone@peers.test"};
    std::vector<std::string> skipping = message;
    skipping.push_back("--skip-failed-recipients");
    // The others took the message: a success that lists the refusals.
    const TqmToolResult skipped = Send(server, skipping);
    EXPECT_EQ(skipped.ExitCode, 0);
    // Compared as a whole: the refusal is the only thing printed, and the accepted recipient is
    // not listed.
    EXPECT_EQ(skipped.Output, "failed: gone@peers.test: 550 5.1.1 Mailbox refused\n");
    EXPECT_TRUE(Has(WaitForSpool(server, "1.json"), "you@peers.test"));

    const TqmToolResult refused = Send(server, message);
    // Without the option one refusal fails the send, although the other address was good. The
    // reply is then reported as the error of the RCPT command and not as a "failed:" line.
    EXPECT_EQ(refused.ExitCode, 69);
    EXPECT_TRUE(Has(refused.Output, ": RCPT: 550 5.1.1 Mailbox refused\n")) << refused.Output;
    EXPECT_FALSE(Has(refused.Output, "failed: "));
}

TEST(CliSend, CommandLineErrors) {
    const fs::path missing = fs::temp_directory_path() / "qm-no-such-password-file";
    std::string dir = (fs::temp_directory_path() / "qmCliSend-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const fs::path empty = fs::path(dir) / "empty.eml";
    const fs::path unaddressed = fs::path(dir) / "unaddressed.eml";
    WriteFile(empty, "");
    WriteFile(unaddressed, "Subject: s\r\n\r\nbody\r\n");
    // Status defaults to 64, the exit status for a wrong command line. The two rows that override
    // it with 65 have proper options but a file that cannot be sent: one is empty, the other names
    // no recipient.
    const struct {
        std::vector<std::string> Args;
        std::string Message;
        int Status = 64;
    } cases[] = {
        {{"--from", "a@b.test", "--to", "c@d.test"}, "--server is required"},
        {{"--server", "127.0.0.1", "--to", "c@d.test"}, "--from and --to are required"},
        // A password on the command line itself is not an option at all.
        {{"--server", "127.0.0.1", "--password", "x", "--from", "a@b.test", "--to", "c@d.test"},
         "password"},
        {{"--server", "127.0.0.1", "--password-env", "QM_TEST_UNSET_VARIABLE", "--from", "a@b.test",
          "--to", "c@d.test"},
         "QM_TEST_UNSET_VARIABLE is not set"},
        {{"--server", "127.0.0.1", "--password-file", missing.string(), "--from", "a@b.test",
          "--to", "c@d.test"},
         missing.string()},
        {{"--server", "127.0.0.1", "--tls", "sometimes", "--from", "a@b.test", "--to", "c@d.test"},
         "sometimes"},
        {{"--server", "127.0.0.1", "--socks5", "proxy", "--from", "a@b.test", "--to", "c@d.test"},
         "HOST:PORT"},
        {{"--server", "127.0.0.1:25", "--port", "26", "--from", "a@b.test", "--to", "c@d.test"},
         "give the port once"},
        {{"--server", "[::1]:0", "--from", "a@b.test", "--to", "c@d.test"}, "bad port"},
        {{"--server", "127.0.0.1", "--eml", "x.eml", "--subject", "s"}, "exclude each other"},
        {{"--server", "127.0.0.1", "--eml", empty.string()}, "is empty", 65},
        {{"--server", "127.0.0.1", "--eml", unaddressed.string()}, "no recipient", 65},
    };
    for (const auto& c : cases) {
        // The arguments are put together here and not through Send, which would add --server and
        // --port by itself. The first row has to leave the server out, and others write it in
        // their own way.
        std::vector<std::string> argv = {QM_POSTGAUGE, "send"};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        const TqmToolResult run = RunTool(argv);
        EXPECT_EQ(run.ExitCode, c.Status) << run.Output;
        EXPECT_TRUE(Has(run.Output, c.Message)) << c.Message << "\n" << run.Output;
    }
    fs::remove_all(dir);
}

// A line break or a NUL in an envelope address is refused before anything is
// sent: it would otherwise split one recipient into several (one of them
// "RSET <>") or cut the sender short.
TEST(CliSend, ControlCharactersInTheEnvelopeAreRefused) {
    std::string dir = (fs::temp_directory_path() / "qmCliSend-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // Returns the path as a string because the rows use it twice, as the argument of --eml and as
    // part of the message they expect.
    auto file = [&](const char* AName, const std::string& AText) {
        const fs::path path = fs::path(dir) / AName;
        WriteFile(path, AText);
        return path.string();
    };
    // The s suffix makes a std::string of the full length. As a plain literal the text would end
    // at the NUL, and the file would hold just the start of the From line.
    const std::string nulFrom =
        file("nul-from.eml", "From: a\0b@example.test\r\nTo: c@example.test\r\n\r\nbody\r\n"s);
    // This file has no NUL byte itself. The encoded word decodes =00 to one, so the check has to
    // look at the decoded field and not only at the raw line. The next file does the same with
    // =0D=0A, a CR and an LF.
    const std::string encodedNul =
        file("encoded-nul.eml", "From: =?utf-8?q?a=00b?= <a@example.test>\r\n"
                                "To: c@example.test\r\n\r\nbody\r\n");
    const std::string encodedCrLf =
        file("encoded-crlf.eml", "From: a@example.test\r\n"
                                 "To: =?utf-8?q?c=0D=0ARSET?= <c@example.test>\r\n\r\nbody\r\n");
    // The file is in order by itself; the row that uses it adds a bad --to, which shows that
    // options are checked next to a message file as well.
    const std::string clean =
        file("clean.eml", "From: a@example.test\r\nTo: c@example.test\r\n\r\nbody\r\n");
    TqmScriptedServer server;
    // A greeting followed by Drain would let a client get started and would count what it sends.
    // The checks at the end expect that none came this far.
    server.Send("220 mx.test\r\n").Drain();
    server.Start(true);
    const struct {
        std::vector<std::string> Args;
        std::string Message;
    } cases[] = {
        // On the command line, a usage error (64); in the file, bad data (65).
        {{"--from", "a@b.test", "--to", "c@d.test\r\nRSET <>\r\nx@y.test", "--text", "x"},
         "--to holds a control character (\\x0D)"},
        {{"--from", "a@b.test", "--to", "c@d.test", "--cc", "e@f.test\nx@y.test", "--text", "x"},
         "--cc holds a control character (\\x0A)"},
        {{"--from", "a@b.test\r", "--to", "c@d.test", "--text", "x"},
         "--from holds a control character (\\x0D)"},
        {{"--eml", nulFrom}, "The From field of " + nulFrom + " holds a control character (\\x00)"},
        {{"--eml", encodedNul}, "holds a control character (\\x00)"},
        {{"--eml", encodedCrLf},
         "The To field of " + encodedCrLf + " holds a control character (\\x0D)"},
        {{"--eml", clean, "--to", "c@d.test\r\nx@y.test"}, "--to holds a control character"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QM_POSTGAUGE, "send",   "--server",
                                         "127.0.0.1",  "--port", std::to_string(server.Port())};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        const TqmToolResult run = RunTool(argv);
        // A row with nothing but --eml and a path has its fault in the file and must give 65. The
        // row with the clean file has four arguments and its fault in --to, so it counts as a
        // usage error with 64.
        EXPECT_EQ(run.ExitCode, c.Args.size() == 2 && c.Args[0] == "--eml" ? 65 : 64) << run.Output;
        EXPECT_TRUE(Has(run.Output, c.Message)) << c.Message << "\n" << run.Output;
    }
    // Compose takes the same recipients.
    const TqmToolResult compose = RunTool(
        {QM_POSTGAUGE, "compose", "--from", "a@b.test", "--to", "c@d.test\r\nBcc: x@y.test"});
    // compose sends nothing, but a line break in --to would add a header field of its own to the
    // message, here a Bcc.
    EXPECT_EQ(compose.ExitCode, 64) << compose.Output;
    EXPECT_TRUE(Has(compose.Output, "--to holds a control character (\\x0D)")) << compose.Output;
    EXPECT_EQ(server.BytesReceived(), 0);
    // Not even a connection was made, so the addresses are checked before the program turns to the
    // server. Zero bytes alone would also fit a client that connected and then gave up.
    EXPECT_EQ(server.Connections(), 0);
    fs::remove_all(dir);
}

namespace {

// Counts what has arrived in the "new" folder. A Maildir delivery writes elsewhere and moves the
// finished file there, so a message counted here is complete. The folder must exist, as the
// iterator throws otherwise.
int MaildirCount(const std::string& AMaildir) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(AMaildir) / "new"))
        count += entry.is_regular_file() ? 1 : 0;
    return count;
}

int CountOf(const std::string& AText, const std::string& APart) {
    int count = 0;
    // The search goes on one character after the last match, so overlapping matches count: "aaa"
    // holds "aa" twice.
    for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1))
        ++count;
    return count;
}

} // namespace

// Every recipient's reply in JSON, and the DSN options on the wire.
TEST(CliSend, JsonRecipientsAndDsnOptionsAgainstPostfix) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    const std::string bob = postfix["USER2"] + "@" + postfix["DOMAIN"];
    // --skip-failed-recipients lets the message go to the first address though the second is
    // refused, so that the JSON has one recipient of either kind. --verbose is there to make the
    // DSN parameters visible in the same output.
    const TqmToolResult run =
        Send(postfix,
             {"--from", "sender@" + postfix["DOMAIN"], "--to", bob, "--to", postfix["REFUSED"],
              "--subject", "json", "--text", "body", "--skip-failed-recipients", "--json",
              "--dsn-notify", "never", "--dsn-ret", "hdrs", "--dsn-envid", "batch-7", "--verbose"});
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_TRUE(Has(run.Output, " RET=HDRS ENVID=batch-7\r\n")) << run.Output;
    EXPECT_TRUE(Has(run.Output, "C: RCPT TO: <" + bob + "> NOTIFY=NEVER ORCPT=rfc822;" + bob))
        << run.Output;
    // Both recipients are listed in the order of the command line. The code and the enhanced code
    // are split off, while text keeps the complete reply, so the two numbers appear in it again.
    EXPECT_TRUE(Has(run.Output, "\"recipients\": [{\"address\": \"" + bob +
                                    "\", \"accepted\": true, \"code\": 250, \"enhanced_code\": "
                                    "\"2.1.5\", \"text\": \"250 2.1.5 Ok\"}, {\"address\": \"" +
                                    postfix["REFUSED"] +
                                    "\", \"accepted\": false, \"code\": 550, \"enhanced_code\": "
                                    "\"5.1.1\", \"text\": \"550 5.1.1 <" +
                                    postfix["REFUSED"] +
                                    ">: Recipient address rejected: Mailbox "
                                    "refused\"}]}"))
        << run.Output;
    EXPECT_TRUE(Has(run.Output, "{\"message_id\": \"<")) << run.Output;
    EXPECT_TRUE(Has(run.Output, "\"bytes\": ")) << run.Output;
    // Delivery goes on after the send has returned, so the count is waited for. It must be 1, as
    // the refused address adds no copy here.
    EXPECT_TRUE(WaitUntil([&] { return MaildirCount(postfix["MAILDIR2"]) == 1; }));
}

// A folder of message files over four connections and an mbox file over one;
// a message that cannot go fails alone, and the exit status tells.
TEST(CliSend, BatchOfFilesAndOfAnMbox) {
    TqmPeer postfix("postfix");
    QM_START_PEER(postfix);
    const std::string domain = postfix["DOMAIN"];
    const fs::path dir = fs::path(postfix.Dir()) / "batch";
    fs::create_directories(dir);
    const int files = 12;
    // Numbering from 100 gives the names m100 to m111, which have the same length and so sort in
    // the order of their subjects.
    for (int i = 0; i < files; ++i)
        WriteFile(dir / ("m" + std::to_string(100 + i) + ".eml"),
                  "From: sender@" + domain + "\r\nTo: " + postfix["USER2"] + "@" + domain +
                      "\r\nSubject: batch " + std::to_string(i) + "\r\n\r\nbody\r\n");
    TqmToolResult run = Send(postfix, {"--batch", dir.string(), "--connections", "4"});
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    // Counts the output lines that begin with "sent ". The search needs a line feed in front,
    // which the very first line does not have, so that one is added separately: 11 + 1 = 12.
    EXPECT_EQ(CountOf(run.Output, "\nsent ") + (run.Output.rfind("sent ", 0) == 0), files)
        << run.Output;
    EXPECT_TRUE(WaitUntil([&] { return MaildirCount(postfix["MAILDIR2"]) == files; }));

    const fs::path mbox = fs::path(postfix.Dir()) / "box.mbox";
    const std::string to = "To: " + postfix["USER"] + "@" + domain + "\n";
    // Three messages, each opened by a "From " line. The second has no To field and cannot be
    // sent. The first has a body line quoted as ">From", which must not be taken for the start of
    // another message.
    WriteFile(mbox, "From a@b Thu Dec 24 10:00:00 2026\nFrom: s@" + domain + "\n" + to +
                        "Subject: one\n\n>From the start\n\n"
                        "From a@b Thu Dec 24 10:00:01 2026\nFrom: s@" +
                        domain +
                        "\nSubject: nobody\n\nno recipient\n\n"
                        "From a@b Thu Dec 24 10:00:02 2026\nFrom: s@" +
                        domain + "\n" + to + "Subject: three\n\nlast\n");
    run = Send(postfix, {"--batch", mbox.string(), "--json"});
    EXPECT_EQ(run.ExitCode, 65) << run.Output; // the message without a recipient
    // The failed message gets its own object too, so there are three objects and one error. The
    // third message being sent shows that the batch does not stop at the failure. In "box.mbox#2"
    // the messages are counted from 1.
    EXPECT_EQ(CountOf(run.Output, "{\"file\": "), 3) << run.Output;
    EXPECT_EQ(CountOf(run.Output, "\"error\": "), 1) << run.Output;
    EXPECT_TRUE(Has(run.Output, "box.mbox#2")) << run.Output;
    // This batch went to the first user and the folder of files to the second, so the twelve
    // messages from before do not enter this count. The two are the first and the third message.
    ASSERT_TRUE(WaitUntil([&] { return MaildirCount(postfix["MAILDIR"]) == 2; }));
    std::string first;
    // A directory is read in no particular order, so the message is found by its subject and not
    // by its position.
    for (const auto& entry : fs::directory_iterator(fs::path(postfix["MAILDIR"]) / "new")) {
        const std::string text = ReadFile(entry.path());
        if (text.find("Subject: one") != std::string::npos)
            first = text;
    }
    // mboxrd: the quoted From line comes back with one ">" less.
    EXPECT_NE(first.find("\n\nFrom the start\n"), std::string::npos) << first;
}
