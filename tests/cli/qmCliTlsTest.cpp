// postgauge tls probe against openssl s_server.

#include <gtest/gtest.h>

#include <string>

#include "security/qmCertificateFixture.h"

namespace {

std::string Probe(const TOpenSslServer& server, const std::string& options, int* status) {
    std::string output = RunCommand(std::string(QM_POSTGAUGE) + " tls probe localhost:" +
                                        std::to_string(server.Port()) + " " + options + " 2>&1",
                                    status);
    if (WIFEXITED(*status))
        *status = WEXITSTATUS(*status);
    return output;
}

TEST(CliTlsProbe, AcceptedOnlyWhenTheServerPasses) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    struct {
        std::vector<std::string> Server;
        std::string Options;
        int Status;
        std::string Expected;
    } cases[] = {
        {{"-tls1_3"}, "--ca-file '" + c.CaCert + "'", 0, "Protocol: TLSv1.3\n"},
        {{}, "--ca-file '" + c.CaCert + "' --tls-max 1.2", 0, "Protocol: TLSv1.2\n"},
        {{}, "", 2, "VerificationCode: 20\n"},
        {{}, "--ignore unknown-authority", 0, "Accepted: yes\n"},
        {{"-cert", c.WrongNameCert, "-key", c.WrongNameKey},
         "--ca-file '" + c.CaCert + "'",
         2,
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
        ASSERT_NE(server.Port(), 0) << server.Text();
        int status = -1;
        std::string output = Probe(server, entry.Options, &status);
        EXPECT_EQ(status, entry.Status) << output;
        EXPECT_NE(output.find(entry.Expected), std::string::npos) << output;
        EXPECT_NE(output.find("IssuedTo: "), std::string::npos) << output;
        EXPECT_NE(output.find(entry.Status ? "Accepted: no\n" : "Accepted: yes\n"),
                  std::string::npos);
    }
}

// A password variable that is not set stops the probe, as cert show does,
// rather than trying the key with an empty password.
TEST(CliTlsProbe, UnsetPasswordVariableIsAUsageError) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    TOpenSslServer server({});
    ASSERT_NE(server.Port(), 0) << server.Text();
    int status = -1;
    std::string output =
        Probe(server, "--client-cert '" + c.ClientCert + "' --password-env QM_TEST_UNSET_VARIABLE",
              &status);
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find("QM_TEST_UNSET_VARIABLE is not set"), std::string::npos) << output;
    EXPECT_EQ(output.find("IssuedTo: "), std::string::npos) << output;
}

} // namespace
