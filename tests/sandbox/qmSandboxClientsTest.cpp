// The sandbox against real clients from Debian's packages: swaks, curl and
// python3's smtplib, poplib and ssl.

#include "postgauge/sandbox/qmSandboxServer.h"
#include "postgauge/text/qmEncoder.h"

#include "qmSandboxTestUtils.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace qm;

namespace {

// Bytes of every value, so that an attachment carries each one.
std::string BinaryContent(size_t ASize) {
    std::string content(ASize, '\0');
    // Since 7 is odd, 256 successive indexes give 256 different bytes. The i / 256 term shifts the
    // next block by one, so index 0 gives 0 and index 256 gives 1, and the content does not simply
    // repeat every 256 bytes. Sizes below 256 do not carry each value.
    for (size_t i = 0; i < ASize; ++i)
        content[i] = char((i * 7 + i / 256) & 0xff);
    return content;
}

// The base64 body of the part whose header names AFileName, decoded.
std::string AttachmentOf(const std::string& AMessage, const std::string& AFileName) {
    size_t header = AMessage.find("filename=\"" + AFileName + "\"");
    if (header == std::string::npos)
        return "<no attachment>";
    size_t start = AMessage.find("\r\n\r\n", header);
    // Base64 text has no hyphen, so the first line starting with two of them is the part's
    // boundary. If start is npos this search yields npos as well, which lets both results be
    // checked together afterwards.
    size_t end = AMessage.find("\r\n--", start);
    if (start == std::string::npos || end == std::string::npos)
        return "<no body>";
    // The 4 skips the blank line's CRLF pair. The line breaks inside the base64 body are passed
    // on, so the decoder has to step over them.
    return TqmEncoder::QuickDecodeString(AMessage.substr(start + 4, end - start - 4), cmBase64);
}

// Builds the arguments common to the swaks runs; callers append their own options to the returned
// vector. The timeout keeps a stalled dialogue from holding up the test run.
std::vector<std::string> SwaksArgs(int APort, const std::string& AMechanism,
                                   const std::string& APassword) {
    return {"swaks",
            "--server",
            "127.0.0.1",
            "--port",
            std::to_string(APort),
            "--from",
            "sender@example.org",
            "--to",
            "rcpt@example.org",
            "--auth",
            AMechanism,
            "--auth-user",
            TestUser,
            "--auth-password",
            APassword,
            "--timeout",
            "10"};
}

// Returns the first matching line. Without a match the result contains AText itself, so a caller
// that searches the result must look for some other text, or the check would pass on the fallback.
std::string LogWith(const std::vector<std::string>& ALog, const std::string& AText) {
    for (const std::string& line : ALog)
        if (line.find(AText) != std::string::npos)
            return line;
    return "<no line with " + AText + ">";
}

} // namespace

class SandboxClients : public TqmSandboxFixture {
protected:
    // Writes the script under a fixed name in the test's directory and runs it; AArgs arrive in
    // the script as sys.argv[1] and onwards.
    TqmToolRun Python(const std::string& AScript, const std::vector<std::string>& AArgs) {
        std::vector<std::string> args = {"python3", Directory.File("script.py", AScript)};
        args.insert(args.end(), AArgs.begin(), AArgs.end());
        return RunTool(args);
    }
};

TEST_F(SandboxClients, SwaksSendsAnAttachmentWithAuthLogin) {
    QM_REQUIRE_TOOL("swaks");
    StartSandbox();
    std::string content = BinaryContent(5000);
    auto args = SwaksArgs(Sandbox.SmtpPort(), "LOGIN", TestPassword);
    for (const char* option :
         {"--attach-type", "application/zip", "--attach-name", "PostGauge.zip"})
        args.push_back(option);
    args.push_back("--attach");
    // The @ tells swaks to read the attachment from the named file.
    args.push_back("@" + Directory.File("PostGauge.zip", content));
    TqmToolRun run = RunTool(args);
    ASSERT_EQ(run.Status, 0) << run.Output;
    // Stops the test here on failure, because reading message 0 below needs a stored message.
    ASSERT_EQ(Sandbox.MessageCount(), 1);
    std::string message = Sandbox.MessageData(0);
    EXPECT_NE(message.find("To: rcpt@example.org\r\n"), std::string::npos);
    // Comparing all 5000 decoded bytes shows that neither the dot handling nor the line end
    // conversion altered the encoded part.
    EXPECT_EQ(AttachmentOf(message, "PostGauge.zip"), content);
}

TEST_F(SandboxClients, SwaksCramMD5InsideStartTls) {
    QM_REQUIRE_TOOL("swaks");
    StartSandbox(true);
    auto args = SwaksArgs(Sandbox.SmtpPort(), "CRAM-MD5", TestPassword);
    // With this option swaks gives up if TLS cannot be started, so status 0 already implies an
    // encrypted session.
    args.push_back("--tls");
    TqmToolRun run = RunTool(args);
    ASSERT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("TLS started"), std::string::npos) << run.Output;
    EXPECT_EQ(Sandbox.MessageCount(), 1);

    // This run leaves out --tls, which also makes its log line tls=no and so tells the two
    // sessions apart below.
    TqmToolRun refused = RunTool(SwaksArgs(Sandbox.SmtpPort(), "CRAM-MD5", "wrong password"));
    EXPECT_NE(refused.Status, 0);
    EXPECT_NE(refused.Output.find("535 5.7.8"), std::string::npos) << refused.Output;
    // Still 1: the refused login must not add a message.
    EXPECT_EQ(Sandbox.MessageCount(), 1);
    // A session's log line is written when the session ends, which may be after the client has
    // exited. Stopping first ensures that both lines are there to read.
    Sandbox.Stop();
    auto log = Log();
    EXPECT_NE(LogWith(log, "auth=ok tls=yes messages=1").find("smtp 127.0.0.1:"),
              std::string::npos);
    EXPECT_NE(LogWith(log, "auth=failed tls=no messages=0").find("user=NorvaneTester"),
              std::string::npos);
}

TEST_F(SandboxClients, CurlUploadsOverSmtpAndRetrievesOverPop3) {
    QM_REQUIRE_TOOL("curl");
    StartSandbox(true);
    // The body has a line that begins with a dot and one that is a single dot. Sent without
    // dot-stuffing, the second would end the message early and "last line" would be lost.
    std::string message = "From: sender@example.org\r\nTo: rcpt@example.org\r\n"
                          "Subject: curl\r\n\r\n.starts with a dot\r\n.\r\nlast line\r\n";
    std::string user = std::string(TestUser) + ":" + TestPassword;
    TqmToolRun upload = RunTool({"curl", "-sS", "--user", user, "--mail-from", "sender@example.org",
                                 "--mail-rcpt", "rcpt@example.org", "--upload-file",
                                 Directory.File("message.eml", message), SmtpUrl()});
    ASSERT_EQ(upload.Status, 0) << upload.Output;
    ASSERT_EQ(Sandbox.MessageCount(), 1);
    // Exact equality shows that the dots curl added for transport were removed and nothing else
    // changed.
    EXPECT_EQ(Sandbox.MessageData(0), message);

    // For a POP3 URL without a message number, curl sends LIST and prints the listing.
    TqmToolRun list = RunTool({"curl", "-sS", "--user", user, Pop3Url() + "/"});
    EXPECT_EQ(list.Status, 0) << list.Output;
    // The listed size is that of the message itself; dots added for transport are not counted.
    EXPECT_EQ(list.Output, "1 " + std::to_string(message.size()) + "\r\n");
    // STLS, with the sandbox's certificate checked for the name localhost.
    TqmToolRun retrieve =
        RunTool({"curl", "-sS", "--ssl-reqd", "--cacert", Sandbox.CertificateFile(), "--user", user,
                 "pop3://localhost:" + std::to_string(Sandbox.Pop3Port()) + "/1"});
    EXPECT_EQ(retrieve.Status, 0) << retrieve.Output;
    EXPECT_EQ(retrieve.Output, message);

    TqmToolRun refused =
        RunTool({"curl", "-sS", "--user", std::string(TestUser) + ":nope", Pop3Url() + "/"});
    EXPECT_NE(refused.Status, 0) << refused.Output;
    Sandbox.Stop();
    // Three POP3 sessions were run, and only the retrieval used TLS, so this text picks out its
    // line.
    EXPECT_NE(LogWith(Log(), "tls=yes retrieved=1").find("pop3 "), std::string::npos);
}

TEST_F(SandboxClients, PythonDotStuffingBothWaysApopAndDele) {
    QM_REQUIRE_TOOL("python3");
    StartSandbox();
    // The lines cover a lone dot, a double dot and dots at the start of longer lines. smtplib
    // stuffs them and poplib unstuffs them, so got == lines holds only if the sandbox does the
    // reverse on each side. The first POP3 session logs in with APOP, deletes message 1 and quits;
    // the second logs in with USER and PASS and finds the remaining message renumbered as 1.
    const char* script = R"PY(
import poplib, smtplib, sys
port_smtp, port_pop3, user, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
lines = [b"Subject: dots", b"", b".", b"..", b".leading", b"...three", b"end ."]
with smtplib.SMTP("127.0.0.1", port_smtp) as smtp:
    smtp.login(user, password)
    smtp.sendmail("a@example.org", ["b@example.org"], b"\r\n".join(lines) + b"\r\n")
    smtp.sendmail("a@example.org", ["b@example.org"], b"Subject: second\r\n\r\nx\r\n")
pop = poplib.POP3("127.0.0.1", port_pop3)
pop.apop(user, password)
count, size = pop.stat()
assert count == 2, count
response, got, octets = pop.retr(1)
assert got == lines, got
pop.dele(1)
pop.quit()
pop = poplib.POP3("127.0.0.1", port_pop3)
pop.user(user)
pop.pass_(password)
count, size = pop.stat()
assert count == 1, count
assert pop.retr(1)[1][0] == b"Subject: second"
pop.quit()
print("python clients ok")
)PY";
    TqmToolRun run = Python(script, {std::to_string(Sandbox.SmtpPort()),
                                     std::to_string(Sandbox.Pop3Port()), TestUser, TestPassword});
    // A failed assert in the script gives a non-zero exit status, and the output then carries its
    // traceback.
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("python clients ok"), std::string::npos) << run.Output;
    ASSERT_EQ(Sandbox.MessageCount(), 1);
    // The store agrees with what the script saw: the deleted message is gone and the second one
    // has moved to index 0.
    EXPECT_EQ(Sandbox.MessageData(0), "Subject: second\r\n\r\nx\r\n");
}

TEST_F(SandboxClients, StartTlsDropsPlaintextSentAfterTheCommand) {
    QM_REQUIRE_TOOL("python3");
    // Without an account, MAIL needs no login. That matters for the last check: had the injected
    // MAIL been kept, RCPT would be accepted, so its 503 proves that no transaction was open. The
    // first reply inside TLS must likewise be the one to EHLO, not a late answer to MAIL.
    StartSandbox(true, 0, false);
    // The injected MAIL must not be answered inside TLS; the certificate must
    // pass a normal check for localhost.
    const char* script = R"PY(
import socket, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
def reply(stream):
    lines = []
    while True:
        line = stream.readline().decode()
        lines.append(line.rstrip("\r\n"))
        if len(line) < 4 or line[3] != "-":
            return lines
raw = socket.create_connection(("127.0.0.1", port), timeout=10)
plain = raw.makefile("rb")
reply(plain)
raw.sendall(b"EHLO client.test\r\n")
reply(plain)
raw.sendall(b"STARTTLS\r\nMAIL FROM:<injected@example.org>\r\n")
assert reply(plain)[0].startswith("220"), "no 220"
context = ssl.create_default_context(cafile=cafile)
tls = context.wrap_socket(raw, server_hostname="localhost")
stream = tls.makefile("rb")
tls.sendall(b"EHLO client.test\r\n")
first = reply(stream)
assert first[0] == "250-localhost Hello client.test", first
assert not any("STARTTLS" in line for line in first), first
tls.sendall(b"RCPT TO:<b@example.org>\r\n")
rcpt = reply(stream)
assert rcpt[0].startswith("503"), rcpt
print("starttls ok")
)PY";
    // The certificate file becomes the script's only root for checking the server, since
    // create_default_context loads no system roots when it is given a cafile.
    TqmToolRun run =
        Python(script, {std::to_string(Sandbox.SmtpPort()), Sandbox.CertificateFile()});
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("starttls ok"), std::string::npos) << run.Output;
}

TEST_F(SandboxClients, SlowModeSpreadsATransferOverTime) {
    QM_REQUIRE_TOOL("curl");
    // 10 KB at 80000 bits/s: about one second.
    StartSandbox(false, 80000, false);
    std::string message = "Subject: slow\r\n\r\n";
    // Each pass adds 72 bytes to the 17 of the header, so the loop stops at 17 + 139 * 72 = 10025
    // bytes, or 80200 bits: just over one second at the set rate.
    while (message.size() < 10000)
        message += std::string(70, 's') + "\r\n";
    // A steady clock is not moved by changes to the system time, which could otherwise falsify the
    // lower bound.
    auto started = std::chrono::steady_clock::now();
    TqmToolRun upload =
        RunTool({"curl", "-sS", "--mail-from", "a@example.org", "--mail-rcpt", "b@example.org",
                 "--upload-file", Directory.File("slow.eml", message), SmtpUrl()});
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(upload.Status, 0) << upload.Output;
    EXPECT_EQ(Sandbox.MessageData(0), message);
    // A loose lower bound only: the limit must have held the transfer back.
    EXPECT_GE(elapsed, std::chrono::milliseconds(800));
}
