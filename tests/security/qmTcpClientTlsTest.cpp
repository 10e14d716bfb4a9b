// The TLS client component: its settings, how the TLS mode and port choose
// the stream, StartTls, the certificate events, and real TLS sessions with
// openssl s_server on loopback.

#include "postgauge/security/qmTcpClientTls.h"

#include "qmCertificateFixture.h"
#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"
#include "tests/net/qmTcpClientTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace qm;

namespace {

// Opens up the choice of the stream to the tests and replaces what a protocol client would decide:
// its default port and its explicit TLS ports. It also counts StartTls calls and can hold them
// back, so the choice can be tested without a connection.
class TTlsClient : public TqmTcpClientTls {
public:
    using TqmTcpClientTls::CreateNetworkStream;

    int DefaultPort = 25;
    int SubmissionPort = 0; // a second explicit TLS port, as SMTP has 587
    bool FakeStartTls = false;
    int StartTlsCalls = 0;

    void StartTls() override {
        // Counted before the check, so that a call held back by FakeStartTls is seen too.
        ++StartTlsCalls;
        if (!FakeStartTls)
            TqmTcpClientTls::StartTls();
    }

protected:
    int GetDefaultPort() const override { return DefaultPort; }
    // Adds the submission port to the ports the base class accepts. The test against 0 keeps an
    // unset submission port from matching a client whose port is 0.
    bool IsExplicitTlsPort(int APort) const override {
        return TqmTcpClientTls::IsExplicitTlsPort(APort) ||
               (SubmissionPort != 0 && APort == SubmissionPort);
    }
};

// Sets what a session with the local test server needs: the name that its certificate is checked
// against, the CA that issued it, and a time limit that keeps a stalled test from hanging.
void PointAt(TqmTcpClientTls& AClient, int APort) {
    AClient.SetServer("localhost");
    AClient.SetPort(APort);
    AClient.SetTimeOut(5000);
    AClient.SetCAFile(TestCertificates().CaCert);
}

void Write(TqmTcpClient& AClient, const std::string& AText) {
    WriteString(AClient.Connection(), AText, "");
}

// The cast gives null for a stream of another type and for an empty pointer, so false covers both.
bool IsTls(const std::unique_ptr<TqmNetworkStream>& AStream) {
    return dynamic_cast<TqmTlsNetworkStream*>(AStream.get()) != nullptr;
}

} // namespace

TEST(TcpClientTls, Defaults) {
    TqmTcpClientTls client;
    EXPECT_EQ(client.UseTLS(), ctNone);
    EXPECT_TRUE(client.CertificateFlags().Empty());
    EXPECT_TRUE(client.CertChainFlags().Empty());
    EXPECT_EQ(client.CertChainRetrievalTimeout(), 0);
    EXPECT_EQ(client.TLSFlags(), (TqmTlsFlags{tfUseTLS, tfUseTLS11, tfUseTLS12}));
    EXPECT_TRUE(client.UseSystemTLSFlags());
    EXPECT_FALSE(client.SendRootCertificate());
    EXPECT_FALSE(client.UseStrongCryptoAlgorithms());
    EXPECT_EQ(client.SecurityPackage(), "");
    EXPECT_EQ(client.CAFile(), "");
    EXPECT_EQ(client.TimeOut(), 60000);
}

TEST(TcpClientTls, SettersRaiseOnChangedOnlyOnAChange) {
    // Each value must differ from the default checked in Defaults; a setter given the default
    // would raise nothing and the count would be 0.
    const struct {
        const char* Name;
        std::function<void(TqmTcpClientTls&)> Set;
    } cases[] = {
        {"UseTLS", [](TqmTcpClientTls& c) { c.SetUseTLS(ctImplicit); }},
        {"CertificateFlags",
         [](TqmTcpClientTls& c) { c.SetCertificateFlags({cfIgnoreDateInvalid}); }},
        {"CertChainFlags", [](TqmTcpClientTls& c) { c.SetCertChainFlags({rfCheckAll}); }},
        {"CertChainRetrievalTimeout",
         [](TqmTcpClientTls& c) { c.SetCertChainRetrievalTimeout(100); }},
        {"TLSFlags", [](TqmTcpClientTls& c) { c.SetTLSFlags({tfUseTLS13}); }},
        {"UseSystemTLSFlags", [](TqmTcpClientTls& c) { c.SetUseSystemTLSFlags(false); }},
        {"SendRootCertificate", [](TqmTcpClientTls& c) { c.SetSendRootCertificate(true); }},
        {"UseStrongCryptoAlgorithms",
         [](TqmTcpClientTls& c) { c.SetUseStrongCryptoAlgorithms(true); }},
        {"SecurityPackage", [](TqmTcpClientTls& c) { c.SetSecurityPackage("Schannel"); }},
        {"CAFile", [](TqmTcpClientTls& c) { c.SetCAFile("/tmp/ca.pem"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmTcpClientTls client;
        int changes = 0;
        client.OnChanged = [&](TComponent*) { ++changes; };
        // The first call changes the value and raises the event, the second finds it already set,
        // so the count stays at 1.
        c.Set(client);
        c.Set(client);
        EXPECT_EQ(changes, 1);
    }
}

// Implicit TLS from the first byte on every port that is not an explicit TLS
// port; the submission port counts as one when the protocol names it.
TEST(TcpClientTls, ModeAndPortChooseTheStream) {
    // Port 587 shows the effect of the submission port: in automatic mode it means TLS from the
    // first byte while SubmissionPort is 0, and a plain start followed by StartTls once
    // SubmissionPort is 587. The modes ctNone, ctImplicit and ctExplicit give the same result on
    // both of their ports.
    const struct {
        TqmClientTlsMode Mode;
        int Port;
        int SubmissionPort;
        bool Tls;
        bool Explicit;
    } cases[] = {
        {ctNone, 25, 0, false, false},        {ctNone, 465, 0, false, false},
        {ctImplicit, 25, 0, true, false},     {ctImplicit, 465, 0, true, false},
        {ctExplicit, 25, 0, false, true},     {ctExplicit, 465, 0, false, true},
        {ctAutomatic, 25, 0, false, true},    {ctAutomatic, 465, 0, true, false},
        {ctAutomatic, 587, 0, true, false},   {ctAutomatic, 587, 587, false, true},
        {ctAutomatic, 465, 587, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.Mode)) + " port " + std::to_string(c.Port) + " " +
                     std::to_string(c.SubmissionPort));
        TTlsClient client;
        // No connection is opened here, so the real StartTls would have nothing to work on; only
        // the call itself matters.
        client.FakeStartTls = true;
        client.SubmissionPort = c.SubmissionPort;
        client.SetUseTLS(c.Mode);
        client.SetPort(c.Port);
        EXPECT_EQ(IsTls(client.CreateNetworkStream()), c.Tls);
        // ExplicitStartTls reports whether the mode and port ask for an upgrade and, if so, calls
        // StartTls. It must run before the count is compared.
        EXPECT_EQ(client.ExplicitStartTls(), c.Explicit);
        EXPECT_EQ(client.StartTlsCalls, c.Explicit ? 1 : 0);
    }
}

// The values all differ from the defaults, so a setting that is not handed on to the stream shows
// up as a mismatch. The server name becomes the name that the certificate is checked against.
TEST(TcpClientTls, TlsStreamCarriesTheSettings) {
    TTlsClient client;
    client.SetServer("mail.example");
    client.SetUseTLS(ctImplicit);
    client.SetCertificateFlags({cfIgnoreUnknownAuthority});
    client.SetCertChainFlags({rfExcludeRoot});
    client.SetCertChainRetrievalTimeout(250);
    client.SetTLSFlags({tfUseTLS12, tfUseTLS13});
    client.SetUseSystemTLSFlags(false);
    client.SetSendRootCertificate(true);
    client.SetUseStrongCryptoAlgorithms(true);
    client.SetSecurityPackage("Schannel");
    client.SetCAFile("/tmp/ca.pem");
    const auto stream = client.CreateNetworkStream();
    const auto* tls = dynamic_cast<TqmTlsNetworkStream*>(stream.get());
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->TargetName(), "mail.example");
    EXPECT_EQ(tls->CertificateFlags(), TqmCertificateVerifyFlags{cfIgnoreUnknownAuthority});
    EXPECT_EQ(tls->CertChainFlags(), TqmCertificateChainVerifyFlags{rfExcludeRoot});
    EXPECT_EQ(tls->CertChainRetrievalTimeout(), 250);
    // The outer parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(tls->TLSFlags(), (TqmTlsFlags{tfUseTLS12, tfUseTLS13}));
    EXPECT_FALSE(tls->UseSystemTLSFlags());
    EXPECT_TRUE(tls->SendRootCertificate());
    EXPECT_TRUE(tls->UseStrongCryptoAlgorithms());
    EXPECT_EQ(tls->SecurityPackage(), "Schannel");
    EXPECT_EQ(tls->CAFile(), "/tmp/ca.pem");
}

TEST(TcpClientTls, AutomaticOnAnotherPortStartsWithAHandshake) {
    TqmScriptedServer server;
    // One byte is enough to tell a TLS start from a plain one. Closing right after it makes the
    // handshake fail, which is why Open is expected to raise.
    server.Read(1).Close().Start();
    TTlsClient client;
    client.SetUseTLS(ctAutomatic);
    client.SetServer(server.Address());
    client.SetPort(server.Port());
    client.SetTimeOut(5000);
    std::vector<TqmPhase> phases;
    client.OnPhase = [&](TComponent*, TqmPhase APhase, uint32_t) { phases.push_back(APhase); };
    EXPECT_THROW(client.Open(), EqmError);
    // The script has to be finished before its received bytes are compared.
    EXPECT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Received(), "\x16"); // a TLS handshake record
    // The handshake phase comes last: the failure happens inside it, after the connection was
    // made.
    EXPECT_EQ(phases, (std::vector<TqmPhase>{phResolving, phConnecting, phTlsHandshake}));
    EXPECT_FALSE(client.Active());
}

TEST(TcpClientTls, AutomaticOnTheDefaultPortStartsPlain) {
    TqmScriptedServer server;
    server.Send("220 plain\r\n").Drain().Start();
    TTlsClient client;
    // The server's port becomes the default port and SetPort is not called, so the client has to
    // take the port from GetDefaultPort. Automatic mode then treats it as an explicit TLS port and
    // leaves the start plain, so the greeting can be read.
    client.DefaultPort = server.Port();
    client.SetUseTLS(ctAutomatic);
    client.SetServer(server.Address());
    client.SetTimeOut(5000);
    client.Open();
    EXPECT_EQ(ReadUntil(client, "\r\n"), "220 plain\r\n");
    client.Close();
    EXPECT_TRUE(server.WaitDone());
}

TEST(TcpClientTls, ImplicitTlsWithOpenSslServer) {
    REQUIRE_CERTIFICATES();
    TOpenSslServer server({});
    // A port of 0 means that the server did not start; the test then stops and shows the server's
    // output.
    ASSERT_NE(server.Port(), 0) << server.Text();
    TTlsClient client;
    PointAt(client, server.Port());
    client.SetUseTLS(ctImplicit);
    int verifications = 0;
    // The handler is called for a valid certificate as well. It then finds status 0 and AVerified
    // already true, and leaving the flag alone accepts the connection.
    client.OnVerifyServer = [&](TComponent* ASender, TqmCertificate*, const std::string&,
                                int AStatusCode, bool& AVerified) {
        ++verifications;
        EXPECT_EQ(ASender, &client);
        EXPECT_EQ(AStatusCode, 0);
        EXPECT_TRUE(AVerified);
    };
    client.Open();
    EXPECT_EQ(verifications, 1);
    Write(client, "hello over tls\n");
    EXPECT_TRUE(server.WaitFor("hello over tls"));
    server.Send("and back\n");
    EXPECT_EQ(ReadUntil(client, "\n"), "and back\n");
    client.Close();
}

// The handler's answer decides; without it an unknown authority fails the open.
TEST(TcpClientTls, VerifyServerEventDecides) {
    REQUIRE_CERTIFICATES();
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        TOpenSslServer server({});
        ASSERT_NE(server.Port(), 0) << server.Text();
        TTlsClient client;
        PointAt(client, server.Port());
        // This has to follow PointAt, which has just set the CA. Without that CA the issuer is
        // unknown and the check fails before the handler is asked.
        client.SetCAFile("");
        client.SetUseTLS(ctImplicit);
        client.OnVerifyServer = [&](TComponent*, TqmCertificate* ACertificate,
                                    const std::string& AStatusText, int, bool& AVerified) {
            EXPECT_NE(ACertificate, nullptr);
            EXPECT_FALSE(AStatusText.empty());
            EXPECT_FALSE(AVerified);
            // AVerified is passed by reference and goes both ways: it arrives as false, the result
            // of the check, and the value left in it decides whether Open succeeds or raises.
            AVerified = accept;
        };
        if (accept) {
            client.Open();
            EXPECT_TRUE(client.Active());
        } else {
            EXPECT_THROW(client.Open(), EqmSocketError);
            EXPECT_FALSE(client.Active());
        }
    }
}

TEST(TcpClientTls, StartTlsOnAPlainConnectionSwitchesToExplicit) {
    REQUIRE_CERTIFICATES();
    TOpenSslServer server({});
    ASSERT_NE(server.Port(), 0) << server.Text();
    TTlsClient client;
    PointAt(client, server.Port());
    // The mode is still ctNone, so this opens a plain connection. It succeeds with a TLS server
    // because that side waits for the client's first bytes.
    client.Open();
    int changes = 0;
    // Both handlers are set after Open, so they see only what StartTls causes. The single change
    // is UseTLS going from ctNone to ctExplicit.
    client.OnChanged = [&](TComponent*) { ++changes; };
    TqmPhase phase = phNone;
    client.OnPhase = [&](TComponent*, TqmPhase APhase, uint32_t) { phase = APhase; };
    client.StartTls();
    EXPECT_EQ(phase, phTlsHandshake);
    EXPECT_EQ(client.UseTLS(), ctExplicit);
    EXPECT_EQ(changes, 1);
    Write(client, "upgraded\n");
    EXPECT_TRUE(server.WaitFor("upgraded"));
    client.Close();
}

TEST(TcpClientTls, FailedStartTlsClosesTheClient) {
    TqmScriptedServer server;
    // A fatal handshake_failure alert; the server keeps the connection open.
    server.Read(1).Send(std::string("\x15\x03\x03\x00\x02\x02\x28", 7)).Drain().Start();
    TTlsClient client;
    client.SetServer(server.Address());
    client.SetPort(server.Port());
    client.SetTimeOut(5000);
    client.Open();
    try {
        client.StartTls();
        ADD_FAILURE() << "StartTls succeeded";
    } catch (const EqmError& e) {
        // The server stays connected after its alert, so a client that overlooked the alert would
        // wait out its 5000 and end with a timeout. Another error code shows that the alert itself
        // ended the handshake.
        EXPECT_NE(e.ErrorCode(), cTimeoutError) << e.what();
    }
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.InProgress());
    // The mode keeps its new value although the handshake failed; only the connection is given up.
    EXPECT_EQ(client.UseTLS(), ctExplicit);
    EXPECT_TRUE(server.WaitDone());
}

struct TTunnelTlsCase {
    const char* Script;
    TqmFirewallType Type;
    TqmClientTlsMode Mode;
};

// GoogleTest finds this function through the type's namespace and uses it to describe a parameter
// in its messages; without it the struct would be shown as raw bytes.
void PrintTo(const TTunnelTlsCase& ACase, std::ostream* AStream) {
    *AStream << ACase.Script << " type " << int(ACase.Type) << " mode " << int(ACase.Mode);
}

class TlsThroughSocks : public ::testing::TestWithParam<TTunnelTlsCase> {};

// TLS inside the tunnel: from the first byte (implicit) or after the plain
// start (StartTls replaces the SOCKS stream; the tunnel stays).
TEST_P(TlsThroughSocks, SessionWithOpenSslServer) {
    REQUIRE_CERTIFICATES();
    const TTunnelTlsCase& c = GetParam();
    TqmPeer peer(c.Script);
    QM_START_PEER(peer);
    TOpenSslServer server({});
    ASSERT_NE(server.Port(), 0) << server.Text();
    TTlsClient client;
    PointAt(client, server.Port());
    client.SetUseTLS(c.Mode);
    TqmFirewallSettings& firewall = client.FirewallSettings();
    firewall.SetFirewallType(c.Type);
    // The proxy's address belongs in the firewall settings only. The server and port from PointAt
    // remain the destination behind the tunnel, and the certificate is still checked against that
    // server's name.
    firewall.SetServer("127.0.0.1");
    firewall.SetPort(peer.Port());
    // Only a peer that provides a user gets a login; for the others the firewall settings stay
    // without credentials.
    if (peer.Has("USER")) {
        firewall.SetUserName(peer["USER"]);
        firewall.SetPassword(peer["PASSWORD"]);
    }
    client.Open();
    // In explicit mode Open stops at the plain tunnel, so the upgrade must be started here. In
    // implicit mode the handshake already took place inside Open.
    if (c.Mode == ctExplicit)
        client.StartTls();
    Write(client, "through the tunnel\n");
    EXPECT_TRUE(server.WaitFor("through the tunnel"));
    server.Send("reply in tls\n");
    EXPECT_EQ(ReadUntil(client, "\n"), "reply in tls\n");
    client.Close();
}

INSTANTIATE_TEST_SUITE_P(RealServers, TlsThroughSocks,
                         ::testing::Values(TTunnelTlsCase{"dante", ftSocks5, ctImplicit},
                                           TTunnelTlsCase{"microsocks", ftSocks5, ctImplicit},
                                           TTunnelTlsCase{"ssh-socks", ftSocks4a, ctImplicit},
                                           TTunnelTlsCase{"ssh-socks", ftSocks4a, ctExplicit}),
                         [](const ::testing::TestParamInfo<TTunnelTlsCase>& AInfo) {
                             // Test names may hold only letters, digits and underscores, so the
                             // dash is replaced. They must also be unique, which the suffix
                             // ensures for the two "ssh-socks" rows: ssh_socks_implicit and
                             // ssh_socks_starttls.
                             std::string name = AInfo.param.Script;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name +
                                    (AInfo.param.Mode == ctImplicit ? "_implicit" : "_starttls");
                         });
