// The SOCKS peers tunnel to a loopback target with the protocol versions and
// logins the client tests use; curl is the client.

#include "tests/support/qmPeer.h"
#include "tests/support/qmScriptedServer.h"

#include <gtest/gtest.h>

namespace {

struct TqmSocksCase {
    const char* Script;
    const char* Scheme; // curl's proxy scheme: socks4, socks4a, socks5, socks5h
    bool WithLogin;     // user and password from the peer in the proxy URL
    const char* Target; // host name or address the proxy connects to
    bool Tunnels;
};

const TqmSocksCase kSocksCases[] = {
    {"dante", "socks5", true, "127.0.0.1", true},
    {"dante", "socks5h", true, "localhost", true},
    {"dante", "socks4", false, "127.0.0.1", true},
    {"dante", "socks5", false, "127.0.0.1", false}, // SOCKS 5 only with a login
    {"microsocks", "socks5", true, "127.0.0.1", true},
    {"microsocks", "socks5h", true, "localhost", true},
    {"microsocks", "socks5", false, "127.0.0.1", false},
    {"microsocks", "socks4", false, "127.0.0.1", false}, // SOCKS 5 only
    {"ssh-socks", "socks4", false, "127.0.0.1", true},
    {"ssh-socks", "socks4a", false, "localhost", true}, // the name is resolved by the proxy
    {"ssh-socks", "socks5", false, "127.0.0.1", true},
    {"ssh-socks", "socks5h", false, "localhost", true},
};

const char* const kResponse = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\ntunnel";

class SocksPeers : public ::testing::TestWithParam<const char*> {};

TEST_P(SocksPeers, TunnelsAsConfigured) {
    if (!ToolExists("curl"))
        GTEST_SKIP() << "curl is not installed";
    TqmPeer peer(GetParam());
    QM_START_PEER(peer);
    TqmScriptedServer target;
    target.Send(kResponse).Drain();
    target.Start(true);
    for (const auto& row : kSocksCases) {
        if (std::string(row.Script) != GetParam())
            continue;
        SCOPED_TRACE(std::string(row.Scheme) + (row.WithLogin ? " with login" : "") + " to " +
                     row.Target);
        const std::string login =
            row.WithLogin ? peer["USER"] + ":" + peer["PASSWORD"] + "@" : std::string();
        const std::string proxy =
            std::string(row.Scheme) + "://" + login + "127.0.0.1:" + peer["PORT"];
        const std::string url =
            "http://" + std::string(row.Target) + ":" + std::to_string(target.Port()) + "/";
        const TqmToolResult result =
            RunTool({"curl", "-sS", "--max-time", "10", "--noproxy", "", "-x", proxy, url});
        if (row.Tunnels) {
            EXPECT_EQ(result.ExitCode, 0) << result.Output;
            EXPECT_EQ(result.Output, "tunnel");
        } else {
            EXPECT_NE(result.ExitCode, 0) << result.Output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, SocksPeers, ::testing::Values("dante", "microsocks", "ssh-socks"),
                         [](const auto& AInfo) {
                             std::string name = AInfo.param;
                             return name == "ssh-socks" ? std::string("ssh") : name;
                         });

} // namespace
