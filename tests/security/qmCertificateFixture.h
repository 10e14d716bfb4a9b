#pragma once
// Certificates made with the openssl tool for the tests, once per test program,
// in a private temporary directory that is removed at exit.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct TqmTestCertificates {
    std::string Dir;
    std::string CaCert, CaKey;         // the private CA
    std::string ServerCert, ServerKey; // localhost, 127.0.0.1; RSA 2048; server usage
    std::string ServerChain;           // the server certificate followed by the CA
    std::string ClientCert, ClientKey; // e-mail in the subject, client usage
    std::string ClientP12;             // client certificate and key, friendly name
    std::string ClientDer;             // the client certificate in DER
    std::string ExpiredCert, ExpiredKey;
    std::string WrongNameCert, WrongNameKey; // issued for wrong.example
    std::string SelfSignedCert, SelfSignedKey;
    std::string AltEmailCert; // e-mail only in the alternative names
    // localhost, server usage, with RSA keys below OpenSSL's default level
    std::string Rsa512Cert, Rsa512Key, Rsa1024Cert, Rsa1024Key;
};

inline constexpr const char* ClientP12Password = "p12-secret";
inline constexpr const char* ClientFriendlyName = "Test Client Key";

// Empty Dir when the openssl tool is missing.
const TqmTestCertificates& TestCertificates();

#define REQUIRE_CERTIFICATES()                                                                     \
    if (TestCertificates().Dir.empty()) {                                                          \
        GTEST_SKIP() << "the openssl tool is not installed";                                       \
    }

// Runs a shell command; returns its standard output, status in *status.
std::string RunCommand(const std::string& command, int* status = nullptr);
bool HaveOpenSslTool();

// One openssl s_server process for one connection, serving the fixture's server
// certificate unless the options name another; its output is read through a
// pipe, its input takes the lines it sends and its commands. Stopped by pid.
class TOpenSslServer {
public:
    explicit TOpenSslServer(const std::vector<std::string>& options);
    ~TOpenSslServer();
    TOpenSslServer(const TOpenSslServer&) = delete;
    TOpenSslServer& operator=(const TOpenSslServer&) = delete;

    int Port() const { return FPort; }
    void Send(const std::string& line);
    // Waits on the pipe until the server's output holds text.
    bool WaitFor(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    const std::string& Text() const { return FText; }

private:
    pid_t FPid = -1;
    int FInput = -1, FOutput = -1;
    int FPort = 0;
    std::string FText;
};
