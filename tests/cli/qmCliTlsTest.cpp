// postgauge tls probe against openssl s_server.

#include <gtest/gtest.h>

#include <string>

#include "security/qmCertificateFixture.h"

namespace {

// Runs the program named by QM_POSTGAUGE against the server's port and returns what it prints.
// Standard error is merged into standard output, so a test can look for a message without knowing
// which of the two carried it. The options go into a shell command as they are, which is why
// callers put single quotes round the paths.
std::string Probe(const TOpenSslServer& server, const std::string& options, int* status) {
    std::string output = RunCommand(std::string(QM_POSTGAUGE) + " tls probe localhost:" +
                                        std::to_string(server.Port()) + " " + options + " 2>&1",
                                    status);
    // A normal exit is unpacked from the wait status, so that callers compare with the plain exit
    // code: on Linux an exit code of 1 arrives here as 256.
    if (WIFEXITED(*status))
        *status = WEXITSTATUS(*status);
    return output;
}

TEST(CliTlsProbe, AcceptedOnlyWhenTheServerPasses) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    // Server holds extra arguments for the openssl server and Options the text added to the
    // probe's command. Expected needs to occur somewhere in the output and is not the whole of it.
    // The third and fourth rows differ only in --ignore unknown-authority, which turns status 1
    // into 0; the two WrongNameCert rows differ only in --server-name, with the same effect.
    struct {
        std::vector<std::string> Server;
        std::string Options;
        int Status;
        std::string Expected;
    } cases[] = {
        {{"-tls1_3"}, "--ca-file '" + c.CaCert + "'", 0, "Protocol: TLSv1.3\n"},
        {{}, "--ca-file '" + c.CaCert + "' --tls-max 1.2", 0, "Protocol: TLSv1.2\n"},
        {{}, "", 1, "VerificationCode: 20\n"},
        {{}, "--ignore unknown-authority", 0, "Accepted: yes\n"},
        {{"-cert", c.WrongNameCert, "-key", c.WrongNameKey},
         "--ca-file '" + c.CaCert + "'",
         1,
         "VerificationCode: 62\n"},
        {{"-cert", c.WrongNameCert, "-key", c.WrongNameKey},
         "--ca-file '" + c.CaCert + "' --server-name wrong.example",
         0,
         "IssuedTo: wrong.example\n"},
        {{"-verify", "1"},
         "--ca-file '" + c.CaCert + "' --client-cert '" + c.ClientCert + "' --client-key '" +
             c.ClientKey + "'",
         0,
         "Accepted: yes\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Options);
        TOpenSslServer server(entry.Server);
        // A port of 0 counts as a failed start. The assertion ends the test there and prints the
        // server's own text, which tells more than a failed probe would.
        ASSERT_NE(server.Port(), 0) << server.Text();
        // The start value matches none of the expected codes, so a status that is never written
        // cannot pass as success.
        int status = -1;
        std::string output = Probe(server, entry.Options, &status);
        EXPECT_EQ(status, entry.Status) << output;
        EXPECT_NE(output.find(entry.Expected), std::string::npos) << output;
        // Asked for in the refused rows as well: the probe has to describe the certificate it
        // turns down.
        EXPECT_NE(output.find("IssuedTo: "), std::string::npos) << output;
        // Ties the printed verdict to the exit code: a nonzero status needs "Accepted: no" and
        // zero needs "Accepted: yes".
        EXPECT_NE(output.find(entry.Status ? "Accepted: no\n" : "Accepted: yes\n"),
                  std::string::npos);
    }
}

// The probe reports a weak server key as openssl s_client does, and accepts it
// only at a level lowered on purpose.
TEST(CliTlsProbe, WeakServerKeysAreRefusedUnlessTheLevelIsLowered) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    struct {
        std::string Cert, Key;
        std::string Options;
        int Status;
        // Where this spans several lines they are matched as one piece, so the key length has to
        // be followed directly by the verification code.
        std::string Expected;
    } cases[] = {
        {c.Rsa512Cert, c.Rsa512Key, "", 1,
         "KeyLength: 512\nVerificationCode: 66\nVerificationText: EE certificate key too weak\n"},
        {c.Rsa512Cert, c.Rsa512Key, "--security-level 0", 0, "VerificationCode: 0\n"},
        {c.Rsa1024Cert, c.Rsa1024Key, "", 1, "KeyLength: 1024\nVerificationCode: 66\n"},
        {c.Rsa1024Cert, c.Rsa1024Key, "--security-level 1", 0, "VerificationCode: 0\n"},
        {c.ServerCert, c.ServerKey, "", 0, "KeyLength: 2048\nVerificationCode: 0\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Cert + " " + entry.Options);
        // The server's own level is lowered to 0 because OpenSSL may otherwise refuse to load such
        // a weak certificate, and the probe would have nothing to judge.
        std::vector<std::string> server = {"-cert",   entry.Cert, "-key",
                                           entry.Key, "-cipher",  "DEFAULT@SECLEVEL=0"};
        // A 512-bit key cannot sign for TLS 1.3.
        if (entry.Cert == c.Rsa512Cert)
            server.push_back("-tls1_2");
        TOpenSslServer openssl(server);
        ASSERT_NE(openssl.Port(), 0) << openssl.Text();
        int status = -1;
        // The CA file is passed in each row, so an unknown authority cannot be the cause of a
        // refusal and the key strength decides.
        std::string output =
            Probe(openssl, "--ca-file '" + c.CaCert + "' " + entry.Options, &status);
        EXPECT_EQ(status, entry.Status) << output;
        EXPECT_NE(output.find(entry.Expected), std::string::npos) << output;
        EXPECT_NE(output.find(entry.Status ? "Accepted: no\n" : "Accepted: yes\n"),
                  std::string::npos)
            << output;
    }
}

// Under TLS 1.3 a server refuses a missing client certificate only after the
// client's handshake has ended: the probe waits for that refusal.
TEST(CliTlsProbe, Tls13ServerRefusingAMissingClientCertificate) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    // With a capital V, s_server demands a client certificate; the lower-case -verify used in the
    // first test merely asks for one.
    TOpenSslServer server({"-tls1_3", "-Verify", "1"});
    ASSERT_NE(server.Port(), 0) << server.Text();
    int status = -1;
    const std::string output = Probe(server, "--ca-file '" + c.CaCert + "'", &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("Protocol: TLSv1.3\n"), std::string::npos) << output;
    // The server's certificate passes the probe's own check. The refusal therefore has to come
    // from the server's alert, whose text is looked for last.
    EXPECT_NE(output.find("VerificationCode: 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Accepted: no\n"), std::string::npos) << output;
    EXPECT_NE(output.find("certificate required"), std::string::npos) << output;
}

// A password variable that is not set stops the probe, as cert show does,
// rather than trying the key with an empty password.
TEST(CliTlsProbe, UnsetPasswordVariableIsAUsageError) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    // A working server is started although the probe should not get as far as reporting on it: the
    // missing "IssuedTo: " then cannot be blamed on a failed connection.
    TOpenSslServer server({});
    ASSERT_NE(server.Port(), 0) << server.Text();
    int status = -1;
    std::string output =
        Probe(server, "--client-cert '" + c.ClientCert + "' --password-env QM_TEST_UNSET_VARIABLE",
              &status);
    // A status of its own, apart from the 1 that the other tests get for a refused connection.
    EXPECT_EQ(status, 64) << output;
    EXPECT_NE(output.find("QM_TEST_UNSET_VARIABLE is not set"), std::string::npos) << output;
    EXPECT_EQ(output.find("IssuedTo: "), std::string::npos) << output;
}

// The mail commands take the same level: a weak key is refused unless it is
// lowered (the server then says nothing, and the wait for its greeting ends).
TEST(CliMailTls, ReceiveTakesTheSecurityLevel) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    // The empty string stands for leaving --security-level off; "1" lowers the level enough for
    // the 1024-bit key.
    for (const char* level : {"", "1"}) {
        SCOPED_TRACE(level);
        TOpenSslServer server(
            {"-cert", c.Rsa1024Cert, "-key", c.Rsa1024Key, "-cipher", "DEFAULT@SECLEVEL=0"});
        ASSERT_NE(server.Port(), 0) << server.Text();
        // The openssl server speaks TLS but no mail protocol, so the timeout is what ends the
        // command once the handshake has succeeded.
        std::string command = std::string(QM_POSTGAUGE) +
                              " receive --server localhost --tls implicit --timeout 1000 --port " +
                              std::to_string(server.Port()) + " --ca-file '" + c.CaCert + "'";
        if (*level)
            command += std::string(" --security-level ") + level;
        int status = -1;
        // RunCommand is called directly here and not through Probe, so status is still the raw
        // wait status and needs WEXITSTATUS below.
        const std::string output = RunCommand(command + " 2>&1", &status);
        // Refused: no safe connection; lowered: the greeting never comes.
        EXPECT_EQ(WEXITSTATUS(status), *level ? 75 : 69) << output;
        // Compares two truth values: the message must be there at the default level and must be
        // absent at level 1.
        EXPECT_EQ(output.find("EE certificate key too weak") != std::string::npos, !*level)
            << output;
    }
}

} // namespace
