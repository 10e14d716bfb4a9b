// postgauge cert show and tls probe, run as the program itself.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "security/qmCertificateFixture.h"

// The certificate fixture of the security tests, built into this program too.
#include "security/qmCertificateFixture.cpp"

namespace {

std::string Postgauge(const std::string& arguments, int* status) {
    std::string output = RunCommand(std::string(QM_POSTGAUGE) + " " + arguments + " 2>&1", status);
    if (status != nullptr && WIFEXITED(*status))
        *status = WEXITSTATUS(*status);
    return output;
}

TEST(CliCertShow, PrintsEveryCertificateOfTheFile) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    int status = -1;
    std::string output = Postgauge("cert show '" + c.ServerChain + "'", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("IssuedTo: localhost\nEmail: \nIssuedBy: Post Gauge Test CA\n"), 0u)
        << output;
    EXPECT_NE(output.find("\n\nIssuedTo: Post Gauge Test CA\n"), std::string::npos) << output;
    EXPECT_NE(output.find("SerialNumber: 0A0201\n"), std::string::npos);
    EXPECT_NE(output.find("KeyLength: 2048\n"), std::string::npos);
    // The field names in the certificate's order.
    const char* names[] = {"IssuedTo",
                           "Email",
                           "IssuedBy",
                           "ValidTo",
                           "ValidFrom",
                           "SerialNumber",
                           "FriendlyName",
                           "Version",
                           "KeyContainer",
                           "PublicKeyAlgorithm:",
                           "PublicKeyAlgorithmName",
                           "SignatureAlgorithm:",
                           "SignatureAlgorithmName",
                           "EnhancedKeyUsage",
                           "Thumbprint",
                           "SubjectKeyIdentifier",
                           "KeyLength"};
    size_t at = 0;
    for (const char* name : names) {
        size_t next = output.find(std::string("\n") + name, at);
        if (at == 0 && output.rfind(name, 0) == 0)
            next = 0;
        ASSERT_NE(next, std::string::npos) << name;
        at = next + 1;
    }
}

TEST(CliCertShow, Pkcs12WithPasswordFromTheEnvironment) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    int status = -1;
    setenv("QM_TEST_P12_PASSWORD", ClientP12Password, 1);
    std::string output =
        Postgauge("cert show '" + c.ClientP12 + "' --password-env QM_TEST_P12_PASSWORD", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(std::string("FriendlyName: ") + ClientFriendlyName + "\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("KeyContainer: " + c.ClientP12 + "\n"), std::string::npos);
    EXPECT_EQ(output.find(ClientP12Password), std::string::npos); // never shown
    Postgauge("cert show '" + c.ClientP12 + "'", &status);
    EXPECT_EQ(status, 65);
    Postgauge("cert show '" + c.Dir + "/missing.pem'", &status);
    EXPECT_EQ(status, 66);
}

} // namespace
