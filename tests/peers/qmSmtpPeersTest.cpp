// The SMTP peers (Postfix with Dovecot behind it, aiosmtpd, smtp-server with
// XOAUTH2) answer the way the client tests need, seen through Python's smtplib.

#include "tests/support/qmPeer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// One SMTP session; the first argument picks the step, the rest are
// port, user, password, CA file, then step arguments. Prints what the
// server answered as "CODE text" lines.
const char* const kSmtpSession = R"(
import base64, smtplib, ssl, sys
step, port, user, password, ca = sys.argv[1:6]
extra = sys.argv[6:]
context = ssl.create_default_context(cafile=ca)
def show(reply):
    print(reply[0], reply[1].decode().replace("\n", " | "))
def auth(smtp, mechanism):
    if mechanism == "NTLM":
        from ntlm_auth.ntlm import NtlmContext
        ntlm = NtlmContext(user, password, domain="POSTGAUGE", workstation="TEST",
                           ntlm_compatibility=3)
        show(smtp.docmd("AUTH NTLM"))
        code, challenge = smtp.docmd(base64.b64encode(ntlm.step()).decode())
        show(smtp.docmd(base64.b64encode(ntlm.step(base64.b64decode(challenge))).decode()))
        return
    smtp.user, smtp.password = user, password
    method = {"LOGIN": smtp.auth_login, "PLAIN": smtp.auth_plain,
              "CRAM-MD5": smtp.auth_cram_md5}[mechanism]
    try:
        show(smtp.auth(mechanism, method, initial_response_ok=False))
    except smtplib.SMTPAuthenticationError as error:
        show((error.smtp_code, error.smtp_error))
if step == "implicit":
    smtp = smtplib.SMTP_SSL("localhost", int(port), context=context, timeout=10)
    show(smtp.ehlo())
elif step == "starttls":
    smtp = smtplib.SMTP("127.0.0.1", int(port), timeout=10)
    show(smtp.docmd("EHLO", "client.test"))
    show(smtp.docmd("STARTTLS"))
    smtp.sock = context.wrap_socket(smtp.sock, server_hostname="localhost")
    smtp.file = None
    show(smtp.ehlo())
    if extra:
        auth(smtp, extra[0])
elif step == "auth":
    smtp = smtplib.SMTP("127.0.0.1", int(port), timeout=10)
    smtp.ehlo()
    auth(smtp, extra[0])
elif step == "send":
    # send AUTH_MECHANISM|- SENDER RECIPIENT...
    smtp = smtplib.SMTP("127.0.0.1", int(port), timeout=10)
    smtp.ehlo()
    if extra[0] != "-":
        auth(smtp, extra[0])
    show(smtp.docmd("MAIL FROM:<%s>" % extra[1]))
    for recipient in extra[2:]:
        show(smtp.docmd("RCPT TO:<%s>" % recipient))
    show(smtp.docmd("DATA"))
    smtp.send("Subject: peer smoke test\r\nFrom: <%s>\r\n\r\nhello\r\n.\r\n" % extra[1])
    show(smtp.getreply())
smtp.quit()
)";

// Runs one step of kSmtpSession against the peer. APort is the name of a peer setting, such as
// "TLS_PORT", not a number. An empty APassword selects the peer's own password, so an empty
// password can't be tried through this function. The script prints a refused login instead of
// raising it, so callers must look for the reply code in the output; ExitCode stays 0 on a 535.
TqmToolResult Smtp(const TqmPeer& APeer, const std::string& AStep,
                   const std::vector<std::string>& AExtra = {}, const std::string& APort = "PORT",
                   const std::string& APassword = {}) {
    // These five values match sys.argv[1:6] in the script, and the order must stay the same in
    // both places.
    std::vector<std::string> args = {AStep, APeer[APort], APeer["USER"],
                                     APassword.empty() ? APeer["PASSWORD"] : APassword,
                                     APeer["CA_FILE"]};
    // What follows depends on the step: "auth" takes a mechanism, "starttls" takes one if a login
    // is wanted, and "send" takes a mechanism or "-", the sender and then the recipients.
    args.insert(args.end(), AExtra.begin(), AExtra.end());
    return RunPython(kSmtpSession, args,
                     {"OPENSSL_CONF=" + TqmPeer::ScriptDir() + "/openssl-legacy.cnf"});
}

// Replies are printed as "CODE text", so callers search for codes with a trailing space, such as
// "235 ". The match may be anywhere in the output of the session.
bool Contains(const TqmToolResult& AResult, const std::string& AText) {
    return AResult.Output.find(AText) != std::string::npos;
}

// Counts the direct entries of a directory. One that doesn't exist gives 0, because the error code
// overload returns the end iterator instead of throwing; WaitUntil can therefore poll a mailbox
// before its directory is there.
size_t FilesIn(const std::string& ADir) {
    std::error_code ignored;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(ADir, ignored);
         it != std::filesystem::directory_iterator(); ++it)
        ++count;
    return count;
}

bool HasNtlmModule() {
    return RunPython("import ntlm_auth", {}).ExitCode == 0;
}

TEST(PostfixPeer, AuthenticatesThroughDovecotWithEveryMechanism) {
    TqmPeer peer("postfix");
    QM_START_PEER(peer);
    // The output holds two EHLO replies, one from before the handshake and one from after it.
    const TqmToolResult tls = Smtp(peer, "starttls");
    ASSERT_EQ(tls.ExitCode, 0) << tls.Output;
    EXPECT_TRUE(Contains(tls, "250 ")) << tls.Output;
    EXPECT_TRUE(Contains(tls, "STARTTLS")) << tls.Output;
    EXPECT_TRUE(Contains(tls, "AUTH PLAIN LOGIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256 NTLM"))
        << tls.Output;
    for (const char* keyword :
         {"PIPELINING", "8BITMIME", "SMTPUTF8", "DSN", "CHUNKING", "ENHANCEDSTATUSCODES"})
        EXPECT_TRUE(Contains(tls, keyword)) << keyword << "\n" << tls.Output;
    // The script connects to "localhost" and verifies the certificate against CA_FILE, so exit
    // code 0 covers the handshake, the certificate and the EHLO.
    const TqmToolResult implicit = Smtp(peer, "implicit", {}, "TLS_PORT");
    EXPECT_EQ(implicit.ExitCode, 0) << implicit.Output;

    std::vector<std::string> mechanisms = {"LOGIN", "PLAIN", "CRAM-MD5"};
    // Without the Python module only NTLM is left out; the other mechanisms are still tested.
    if (HasNtlmModule())
        mechanisms.push_back("NTLM");
    for (const auto& mechanism : mechanisms) {
        SCOPED_TRACE(mechanism);
        const TqmToolResult good = Smtp(peer, "auth", {mechanism});
        EXPECT_TRUE(Contains(good, "235 ")) << good.Output;
        // One extra character makes the password wrong, and the 535 shows that the server compares
        // it for this mechanism too.
        const TqmToolResult bad = Smtp(peer, "auth", {mechanism}, "PORT", peer["PASSWORD"] + "x");
        EXPECT_TRUE(Contains(bad, "535 ")) << bad.Output;
    }
}

TEST(PostfixPeer, SevenBitVariantTakesTheEightBitExtensionsBack) {
    TqmPeer peer("postfix", {"--seven-bit"});
    QM_START_PEER(peer);
    const TqmToolResult tls = Smtp(peer, "starttls");
    ASSERT_EQ(tls.ExitCode, 0) << tls.Output;
    // The search covers the EHLO replies before and after STARTTLS, so a keyword left in either
    // one fails the test.
    for (const char* keyword : {"8BITMIME", "SMTPUTF8", "CHUNKING"})
        EXPECT_FALSE(Contains(tls, keyword)) << keyword << "\n" << tls.Output;
    // Shows that an extension list did arrive; without this, an empty reply would satisfy the
    // checks above.
    EXPECT_TRUE(Contains(tls, "PIPELINING")) << tls.Output;
}

TEST(PostfixPeer, DeliversToPop3RefusesChosenRecipientAndRelay) {
    TqmPeer peer("postfix");
    QM_START_PEER(peer);
    const std::string alice = peer["USER"] + "@" + peer["DOMAIN"];
    const std::string bob = peer["USER2"] + "@" + peer["DOMAIN"];
    // The refused address stands between two good ones, so the session must go on after its 550
    // and still deliver to both neighbours.
    const TqmToolResult sent =
        Smtp(peer, "send", {"LOGIN", "sender@example.org", alice, peer["REFUSED"], bob});
    ASSERT_EQ(sent.ExitCode, 0) << sent.Output;
    EXPECT_TRUE(Contains(sent, "550 5.1.1 <" + peer["REFUSED"] + ">")) << sent.Output;
    EXPECT_TRUE(Contains(sent, "250 2.0.0 Ok: queued")) << sent.Output;
    // Postfix answers "queued" before delivery is done, so the mailboxes have to be polled.
    EXPECT_TRUE(WaitUntil([&] { return FilesIn(peer["MAILDIR"] + "/new") == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return FilesIn(peer["MAILDIR2"] + "/new") == 1; }));

    // Fetches the message over POP3 with the same user name and password, which ties the SMTP side
    // to the mailbox that clients read.
    const TqmToolResult fetched = RunPython(R"(
import poplib, sys
pop = poplib.POP3("127.0.0.1", int(sys.argv[1]), timeout=10)
pop.user(sys.argv[2])
pop.pass_(sys.argv[3])
print(b"\n".join(pop.retr(1)[1]).decode())
pop.quit()
)",
                                            {peer["POP3_PORT"], peer["USER"], peer["PASSWORD"]});
    EXPECT_TRUE(Contains(fetched, "Subject: peer smoke test")) << fetched.Output;
    // The envelope sender from MAIL FROM, recorded at delivery; the message text sent by the
    // script has no such line.
    EXPECT_TRUE(Contains(fetched, "Return-Path: <sender@example.org>")) << fetched.Output;

    // Without AUTH nothing is relayed; with it, other domains still go nowhere.
    const TqmToolResult relay = Smtp(peer, "send", {"-", "sender@example.org", "x@example.com"});
    EXPECT_TRUE(Contains(relay, "554 5.7.1")) << relay.Output;
    // The same recipient after a login gets a different refusal, 550 instead of 554 5.7.1.
    const TqmToolResult outside =
        Smtp(peer, "send", {"PLAIN", "sender@example.org", "x@example.com"});
    EXPECT_TRUE(Contains(outside, "550 ")) << outside.Output;
}

TEST(AiosmtpdPeer, StoresWhatItAcceptsAndRefusesChosenRecipients) {
    TqmPeer peer("aiosmtpd", {"--refuse", "refused@peers.test"});
    QM_START_PEER(peer);
    for (const char* mechanism : {"LOGIN", "PLAIN", "CRAM-MD5"}) {
        SCOPED_TRACE(mechanism);
        // These sessions only log in and queue nothing, so the message sent further down is still
        // number 1.
        EXPECT_TRUE(Contains(Smtp(peer, "auth", {mechanism}), "235 "));
        EXPECT_TRUE(
            Contains(Smtp(peer, "auth", {mechanism}, "PORT", peer["PASSWORD"] + "x"), "535 "));
    }
    // One recipient is accepted and one refused; the message must be stored for the accepted one
    // alone.
    const TqmToolResult sent =
        Smtp(peer, "send", {"LOGIN", "a@peers.test", "b@peers.test", "refused@peers.test"});
    EXPECT_TRUE(Contains(sent, "550 5.1.1 Mailbox refused")) << sent.Output;
    EXPECT_TRUE(Contains(sent, "250 2.0.0 OK: queued as 1")) << sent.Output;
    // The number in the file name is the one from "queued as 1". The file is expected as soon as
    // the session has ended, with no polling. If it is absent, the cat below would have nothing to
    // show.
    ASSERT_TRUE(std::filesystem::exists(peer["SPOOL"] + "/1.json"));
    const TqmToolResult envelope =
        RunTool({"cat", peer["SPOOL"] + "/1.json", peer["SPOOL"] + "/1.eml"});
    // The closing bracket right after the first address proves that the refused recipient isn't in
    // the stored envelope.
    EXPECT_TRUE(Contains(envelope, R"("rcpt_tos": ["b@peers.test"])")) << envelope.Output;
    EXPECT_TRUE(Contains(envelope, R"("login": "tester")")) << envelope.Output;
    EXPECT_TRUE(Contains(envelope, "Subject: peer smoke test")) << envelope.Output;
    EXPECT_EQ(Smtp(peer, "implicit", {}, "TLS_PORT").ExitCode, 0);
}

TEST(AiosmtpdPeer, DemandsTlsBeforeHello) {
    TqmPeer peer("aiosmtpd", {"--require-tls"});
    QM_START_PEER(peer);
    // The "starttls" step sends its first EHLO through docmd, which returns an error reply instead
    // of raising, so the session survives the refusal and goes on to STARTTLS.
    const TqmToolResult session = Smtp(peer, "starttls", {"LOGIN"});
    ASSERT_EQ(session.ExitCode, 0) << session.Output;
    // The text spans two printed lines: the 530 that answers EHLO and, directly after it, the 220
    // that answers STARTTLS.
    EXPECT_TRUE(Contains(session, "530 5.7.0 Must issue a STARTTLS command first\n220 "))
        << session.Output;
    // With the first EHLO refused, this list can only come from the one sent after the handshake.
    EXPECT_TRUE(Contains(session, "AUTH CRAM-MD5 LOGIN PLAIN")) << session.Output;
    EXPECT_TRUE(Contains(session, "235 ")) << session.Output;
}

TEST(AiosmtpdPeer, RefusesDataOnDemand) {
    TqmPeer peer("aiosmtpd", {"--refuse-data"});
    QM_START_PEER(peer);
    const TqmToolResult sent = Smtp(peer, "send", {"-", "a@peers.test", "b@peers.test"});
    // The DATA command itself is accepted with 354; the 554 comes after the final dot and refuses
    // the message as a whole.
    EXPECT_TRUE(Contains(sent, "354 ")) << sent.Output;
    EXPECT_TRUE(Contains(sent, "554 5.6.0 Message refused")) << sent.Output;
    // A refused message must leave nothing in the spool.
    EXPECT_EQ(FilesIn(peer["SPOOL"]), 0u);
}

// XOAUTH2 as large providers answer it: a wrong token gets a 334 JSON error
// challenge and, after the client's empty line, 535.
TEST(XOAuth2Peer, ChecksTheBearerToken) {
    TqmPeer peer("xoauth2");
    QM_START_PEER(peer);
    // Both attempts share one connection, so the right token must still work after a wrong one.
    // The empty docmd is the client's answer to the error challenge and brings out the 535. In the
    // raw string \x01 reaches Python as an escape, which turns it into the separator byte.
    const TqmToolResult result = RunPython(R"(
import base64, smtplib, sys
port, user, token = sys.argv[1:4]
def initial(token):
    return base64.b64encode(("user=%s\x01auth=Bearer %s\x01\x01" % (user, token)).encode()).decode()
smtp = smtplib.SMTP("127.0.0.1", int(port), timeout=10)
print(smtp.ehlo()[1].decode().replace("\n", " | "))
code, challenge = smtp.docmd("AUTH XOAUTH2 " + initial(token + "x"))
print(code, base64.b64decode(challenge).decode())
print(*smtp.docmd(""))
print(*smtp.docmd("AUTH XOAUTH2 " + initial(token)))
smtp.sendmail("a@peers.test", ["b@peers.test"], "Subject: oauth\r\n\r\nhello\r\n")
smtp.quit()
)",
                                           {peer["PORT"], peer["USER"], peer["TOKEN"]});
    // docmd returns the 535 without raising, so the wrong token doesn't affect the exit code. A
    // refused sendmail would, because smtplib raises then.
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_TRUE(Contains(result, "AUTH XOAUTH2")) << result.Output;
    EXPECT_TRUE(Contains(result, R"(334 {"status":"401")")) << result.Output;
    EXPECT_TRUE(Contains(result, "535 ")) << result.Output;
    EXPECT_TRUE(Contains(result, "235 ")) << result.Output;
    // Proves that the message sent after the second login was stored.
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(peer["SPOOL"] + "/1.json"); }));
    // The "implicit" step never logs in, so any password will do. It must not be empty, or Smtp
    // would look up PASSWORD, while this test logs in with TOKEN.
    EXPECT_EQ(Smtp(peer, "implicit", {}, "TLS_PORT", "unused").ExitCode, 0);
}

} // namespace
