// Tunnels through real SOCKS servers on loopback (Dante, microsocks and
// OpenSSH's dynamic forwarding) to a scripted target server.

#include "postgauge/net/qmSocks.h"
#include "postgauge/net/qmTcpClient.h"
#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"
#include "tests/net/qmTcpClientTestUtils.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace qm;

namespace {

// One tunnel scenario. Script selects the peer and starts the test's name, WithLogin decides
// whether Configure passes on the peer's credentials, and Target is the host the SOCKS server is
// asked to reach.
struct TTunnelCase {
    const char* Script;
    TqmFirewallType Type;
    bool WithLogin;
    const char* Target;
};

// googletest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failing case would be shown as raw bytes.
void PrintTo(const TTunnelCase& ACase, std::ostream* AStream) {
    *AStream << ACase.Script << " type " << int(ACase.Type) << " to " << ACase.Target;
}

// The client's own server and port name the tunnel's far end, while the SOCKS server goes into the
// firewall settings. The callers start the peer first, because its port and credentials are read
// here.
void Configure(TqmTcpClient& AClient, const TqmPeer& APeer, const TTunnelCase& ACase,
               int ATargetPort) {
    AClient.SetServer(ACase.Target);
    AClient.SetPort(ATargetPort);
    AClient.SetTimeOut(5000);
    TqmFirewallSettings& firewall = AClient.FirewallSettings();
    firewall.SetFirewallType(ACase.Type);
    firewall.SetServer("127.0.0.1");
    firewall.SetPort(APeer.Port());
    // Without a login both fields keep their empty defaults, which makes a SOCKS 5 client offer
    // the method without authentication.
    if (ACase.WithLogin) {
        firewall.SetUserName(APeer.Value("USER"));
        firewall.SetPassword(APeer.Value("PASSWORD"));
    }
}

class SocksTunnel : public ::testing::TestWithParam<TTunnelCase> {};

} // namespace

TEST_P(SocksTunnel, CarriesAConversationToTheTarget) {
    const TTunnelCase& c = GetParam();
    TqmPeer peer(c.Script);
    QM_START_PEER(peer);
    TqmScriptedServer target;
    // The target speaks first, so the first read shows that bytes come back through the tunnel
    // before the client has sent anything; PING and PONG then cover both directions.
    target.Send("220 target ready\r\n").Expect("PING\r\n").Send("PONG\r\n").Drain().Start();
    TqmTcpClient client;
    Configure(client, peer, c, target.Port());
    client.Open();
    EXPECT_EQ(ReadUntil(client, "\n"), "220 target ready\r\n");
    WriteString(client.Connection(), "PING\r\n", "");
    EXPECT_EQ(ReadUntil(client, "\n"), "PONG\r\n");
    client.Close();
    EXPECT_TRUE(target.WaitDone());
    EXPECT_EQ(target.Failure(), "");
}

INSTANTIATE_TEST_SUITE_P(RealServers, SocksTunnel,
                         ::testing::Values(TTunnelCase{"dante", ftSocks4, false, "127.0.0.1"},
                                           TTunnelCase{"dante", ftSocks4, false, "localhost"},
                                           TTunnelCase{"dante", ftSocks5, true, "127.0.0.1"},
                                           TTunnelCase{"dante", ftSocks5, true, "localhost"},
                                           TTunnelCase{"microsocks", ftSocks5, true, "127.0.0.1"},
                                           TTunnelCase{"microsocks", ftSocks5, true, "localhost"},
                                           TTunnelCase{"ssh-socks", ftSocks4, false, "127.0.0.1"},
                                           TTunnelCase{"ssh-socks", ftSocks4a, false, "localhost"},
                                           TTunnelCase{"ssh-socks", ftSocks4a, false, "127.0.0.1"},
                                           TTunnelCase{"ssh-socks", ftSocks5, false, "localhost"}),
                         [](const ::testing::TestParamInfo<TTunnelCase>& AInfo) {
                             // googletest accepts only letters, digits and underscores here, and
                             // the names must be unique. The ssh-socks case with ftSocks4a and
                             // "localhost" becomes ssh_socks_socks4a_name. A target counts as a
                             // name only if it starts with 'l', so another host name would be
                             // labelled an address.
                             std::string name = std::string(AInfo.param.Script) + "_" +
                                                (AInfo.param.Type == ftSocks4    ? "socks4"
                                                 : AInfo.param.Type == ftSocks4a ? "socks4a"
                                                                                 : "socks5") +
                                                "_" +
                                                (AInfo.param.Target[0] == 'l' ? "name" : "address");
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

class SocksWrongPassword : public ::testing::TestWithParam<const char*> {};

TEST_P(SocksWrongPassword, FailsTheAuthentication) {
    const char* script = GetParam();
    TqmPeer peer(script);
    QM_START_PEER(peer);
    TqmTcpClient client;
    // Port 9 is just a filler: the login fails before a connect request is due.
    Configure(client, peer, {script, ftSocks5, true, "127.0.0.1"}, 9);
    // Replaces the correct password that Configure has just set; the added letter makes it differ
    // from the real one whatever that is.
    client.FirewallSettings().SetPassword(peer["PASSWORD"] + "x");
    const EqmSocksFirewallError error = RefusalOf(client);
    EXPECT_STREQ(error.what(), "SOCKS error: authentication failed");
    // The exact value is left open because a server may pick any non-zero status for a failed
    // login.
    EXPECT_NE(error.ErrorCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(RealServers, SocksWrongPassword, ::testing::Values("dante", "microsocks"));

TEST(SocksRealRefusals, ServerThatWantsALoginRefusesNone) {
    TqmPeer peer("microsocks");
    QM_START_PEER(peer);
    TqmTcpClient client;
    Configure(client, peer, {"microsocks", ftSocks5, false, "127.0.0.1"}, 9);
    const EqmSocksFirewallError error = RefusalOf(client);
    EXPECT_STREQ(error.what(), "SOCKS error: No acceptable authentication methods");
    // 255 is the method byte with which a SOCKS 5 server turns down all the offered methods. The
    // client offered just method 0 here, as no user name is set.
    EXPECT_EQ(error.ErrorCode(), 255);
}

TEST(SocksRealRefusals, ClosedTargetPortIsReported) {
    const int closedPort = ClosedPort();
    // SOCKS 4 has one general code, 91, for a failed connection, whereas SOCKS 5 names the cause,
    // here 5 for a refused one.
    const struct {
        TqmFirewallType Type;
        bool WithLogin;
        const char* Message;
        int Code;
    } cases[] = {
        {ftSocks4, false, "SOCKS error: request rejected or failed", 91},
        {ftSocks5, true, "SOCKS error: Connection refused", 5},
    };
    TqmPeer peer("dante");
    QM_START_PEER(peer);
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Type));
        TqmTcpClient client;
        Configure(client, peer, {"dante", c.Type, c.WithLogin, "127.0.0.1"}, closedPort);
        const EqmSocksFirewallError error = RefusalOf(client);
        EXPECT_STREQ(error.what(), c.Message);
        EXPECT_EQ(error.ErrorCode(), c.Code);
    }
}
