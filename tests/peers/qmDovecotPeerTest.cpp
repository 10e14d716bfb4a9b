// The private Dovecot answers every POP3 login the client tests use, over
// plain, STLS and implicit TLS, and serves what was put into the mailbox.

#include "tests/support/qmPeer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

// Logs in with one method through Python's poplib and prints STAT.
const char* const kPop3Login = R"(
import base64, hashlib, hmac, poplib, ssl, sys
method, port, tls_port, user, password, ca, domain = sys.argv[1:8]
def b64(text):
    return base64.b64encode(text.encode()).decode()
context = ssl.create_default_context(cafile=ca)
if method == "pop3s":
    pop = poplib.POP3_SSL("localhost", int(tls_port), context=context, timeout=10)
else:
    pop = poplib.POP3("127.0.0.1", int(port), timeout=10)
if method == "stls":
    pop.stls(context)
if method in ("user", "stls", "pop3s"):
    pop.user(user)
    pop.pass_(password)
elif method == "apop":
    pop.apop(user, password)
elif method == "plain":
    pop._shortcmd("AUTH PLAIN " + b64("\0%s\0%s" % (user, password)))
elif method == "login":
    pop._shortcmd("AUTH LOGIN")
    pop._shortcmd(b64(user))
    pop._shortcmd(b64(password))
elif method == "cram-md5":
    challenge = base64.b64decode(pop._shortcmd("AUTH CRAM-MD5")[2:])
    digest = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
    pop._shortcmd(b64("%s %s" % (user, digest)))
elif method == "ntlm":
    from ntlm_auth.ntlm import NtlmContext
    ntlm = NtlmContext(user, password, domain=domain, workstation="TEST", ntlm_compatibility=3)
    pop._shortcmd("AUTH NTLM")
    challenge = pop._shortcmd(base64.b64encode(ntlm.step()).decode())
    pop._shortcmd(base64.b64encode(ntlm.step(base64.b64decode(challenge[2:]))).decode())
print("STAT %d %d" % pop.stat())
pop.quit()
)";

// The capabilities a client sees before logging in, and the LIST size and
// text of message 1.
const char* const kPop3Inspect = R"(
import poplib, sys
port, user, password = sys.argv[1:4]
pop = poplib.POP3("127.0.0.1", int(port), timeout=10)
print("GREETING", pop.getwelcome().decode())
print("CAPA", " ".join(sorted(pop.capa())))
print("AUTH", " ".join(line.decode() for line in pop._longcmd("AUTH")[1]))
pop.user(user)
pop.pass_(password)
print("LIST", pop.list(1).split()[2].decode())
sys.stdout.write("RETR " + repr(b"\r\n".join(pop.retr(1)[1])) + "\n")
pop.quit()
)";

// The text has six lines, each ended by a bare LF, and comes to 95 bytes. A server that sends CRLF
// adds one CR per line, so clients see 101 octets. The 6 added in StatLine and in the LIST check
// is this line count and must change with the text.
const char* const kMessage = "From: sender@example.org\n"
                             "To: alice@peers.test\n"
                             "Subject: lines end in LF\n"
                             "\n"
                             "first line\n"
                             "second line\n";

class DovecotTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so each test starts its own peer and finds
    // exactly one message in the first mailbox. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override {
        QM_START_PEER(FPeer);
        ASSERT_EQ(FPeer.Command("deliver", {FPeer["USER"]}, kMessage).ExitCode, 0);
    }

    // The arguments must keep the order in which the script unpacks sys.argv[1:8]. Both ports are
    // passed whatever the method is; only "pop3s" connects to TLS_PORT. A method name the script
    // doesn't know logs in with nothing, so its STAT comes before any login.
    TqmToolResult Login(const std::string& AMethod, const std::string& APassword) {
        return RunPython(kPop3Login,
                         {AMethod, FPeer["PORT"], FPeer["TLS_PORT"], FPeer["USER"], APassword,
                          FPeer["CA_FILE"], FPeer["NTLM_DOMAIN"]},
                         {"OPENSSL_CONF=" + TqmPeer::ScriptDir() + "/openssl-legacy.cnf"});
    }

    // For the 95 bytes of kMessage this gives "STAT 1 101": one message, counted with its CRs.
    std::string StatLine() const {
        return "STAT 1 " + std::to_string(std::string(kMessage).size() + 6);
    }

    // Runs the same method twice, with the right password and with one character appended. Without
    // the second run, a server that accepts any password would pass.
    void ExpectLogin(const std::string& AMethod) {
        SCOPED_TRACE(AMethod);
        const TqmToolResult good = Login(AMethod, FPeer["PASSWORD"]);
        EXPECT_EQ(good.ExitCode, 0) << good.Output;
        // The STAT line shows that the login reached the mailbox SetUp delivered to, not just that
        // it was accepted.
        EXPECT_NE(good.Output.find(StatLine()), std::string::npos) << good.Output;

        const TqmToolResult bad = Login(AMethod, FPeer["PASSWORD"] + "x");
        EXPECT_NE(bad.ExitCode, 0) << bad.Output;
        // poplib raises error_proto on an -ERR reply, which the script doesn't catch, so Python
        // ends with a non-zero code and the reply is in the traceback. The exit code alone would
        // also fit a timeout or a failed TLS handshake.
        EXPECT_NE(bad.Output.find("-ERR"), std::string::npos) << bad.Output;
    }

    TqmPeer FPeer{"dovecot"};
};

TEST_F(DovecotTest, EveryLoginMethodChecksThePassword) {
    for (const char* method : {"user", "stls", "pop3s", "apop", "plain", "login", "cram-md5"})
        ExpectLogin(method);
}

TEST_F(DovecotTest, NtlmThroughNtlmAuthChecksThePassword) {
    // The import fails with a non-zero exit code when the module is absent. NTLM has a test to
    // itself so that this skip leaves the other methods checked.
    if (RunPython("import ntlm_auth", {}).ExitCode != 0)
        GTEST_SKIP() << "python3-ntlm-auth is not installed";
    ExpectLogin("ntlm");
}

TEST_F(DovecotTest, OffersApopStlsAndSaslAndServesCrlfLines) {
    const TqmToolResult result =
        RunPython(kPop3Inspect, {FPeer["PORT"], FPeer["USER"], FPeer["PASSWORD"]});
    // The checks below search this output, so there is no point in going on after a failed
    // session.
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    // An APOP time stamp in angle brackets.
    EXPECT_TRUE(std::regex_search(result.Output, std::regex("GREETING \\+OK .*<[^>]+@[^>]+>")))
        << result.Output;
    // poplib's capa() returns a dictionary and the script joins its keys, so only capability names
    // appear in that line. The mechanisms behind SASL are checked through the AUTH list.
    EXPECT_NE(result.Output.find("STLS"), std::string::npos) << result.Output;
    EXPECT_NE(result.Output.find("SASL"), std::string::npos) << result.Output;
    // "AUTH" without arguments lists the mechanisms, one a line.
    EXPECT_NE(result.Output.find("AUTH PLAIN LOGIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256 NTLM"),
              std::string::npos)
        << result.Output;
    // Bare LF is served as CRLF and LIST counts the CRs.
    EXPECT_NE(result.Output.find("LIST " + std::to_string(std::string(kMessage).size() + 6)),
              std::string::npos)
        << result.Output;
    // The script prints the message with repr(), so the output holds a backslash and a letter for
    // each CR and LF, hence the doubled backslashes. The empty line between header and body shows
    // as two CRLF pairs in a row.
    EXPECT_NE(result.Output.find("Subject: lines end in LF\\r\\n\\r\\nfirst line\\r\\nsecond line"),
              std::string::npos)
        << result.Output;
}

// SetUp delivers to the first user only, so the second one must log in with its own password and
// find nothing: "STAT 0 0".
TEST_F(DovecotTest, SecondMailboxIsSeparate) {
    const TqmToolResult result =
        RunPython(kPop3Login, {"user", FPeer["PORT"], FPeer["TLS_PORT"], FPeer["USER2"],
                               FPeer["PASSWORD2"], FPeer["CA_FILE"], FPeer["NTLM_DOMAIN"]});
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_NE(result.Output.find("STAT 0 0"), std::string::npos) << result.Output;
    EXPECT_TRUE(std::filesystem::is_directory(FPeer["MAILDIR2"] + "/new"));
}

} // namespace
