// Connecting to a name: the look-up runs off the thread within the connect
// time-out, the families are taken in turn, and the connects race 250 ms
// apart, the first to complete winning, an address that never answers beside
// one that does.

#include "postgauge/net/qmTcpClient.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"
#include "support/qmBlackholeListener.h"
#include "support/qmScriptedServer.h"
#include "tests/net/qmNetTestUtils.h"
#include "tests/net/qmTcpClientTestUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>

using namespace qm;

namespace {

// A look-up that answers AAddresses for any name.
TqmHostLookUp Answering(TqmAddressList AAddresses) {
    return [AAddresses](const std::string&) { return AAddresses; };
}

TqmAddressList SilentLookUp(const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    return {"127.0.0.1"};
}

void PointAtName(TqmTcpClient& AClient, int APort, TqmHostLookUp ALookUp) {
    AClient.SetServer("mail.test");
    AClient.SetPort(APort);
    AClient.SetTimeOut(5000);
    AClient.Connection().SetHostLookUp(std::move(ALookUp));
}

std::string ErrorTextOf(const std::function<void()>& AAction) {
    try {
        AAction();
    } catch (const EqmSocketError& e) {
        return e.what();
    }
    return {};
}

int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

} // namespace

TEST(ConnectRace, FamiliesAreTakenInTurnThePreferredFirst) {
    const struct {
        TqmAddressList Addresses;
        bool PreferIpV6;
        TqmAddressList Order;
    } cases[] = {
        {{"10.0.0.1", "10.0.0.2", "fd00::1", "fd00::2"},
         false,
         {"10.0.0.1", "fd00::1", "10.0.0.2", "fd00::2"}},
        {{"10.0.0.1", "10.0.0.2", "fd00::1", "fd00::2"},
         true,
         {"fd00::1", "10.0.0.1", "fd00::2", "10.0.0.2"}},
        {{"fd00::1", "fd00::2"}, false, {"fd00::1", "fd00::2"}},
        {{"10.0.0.1", "fd00::1", "fd00::2", "fd00::3"},
         true,
         {"fd00::1", "10.0.0.1", "fd00::2", "fd00::3"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InterleaveFamilies(c.Addresses, c.PreferIpV6), c.Order);
}

// The first address swallows the connect; the second answers once the first
// has had its head start, and only the winner is left open.
TEST(ConnectRace, AddressThatNeverAnswersIsOvertakenByTheNext) {
    TqmScriptedServer server;
    server.Send("hello\r\n").Drain().Start();
    TqmBlackholeListener hole("127.0.0.2", server.Port());
    ASSERT_NE(hole.Port(), 0);
    TqmMessageQueue::Current(); // its descriptors are the thread's, not the race's
    const int descriptors = OpenDescriptors();
    {
        TqmTcpClient client;
        PointAtName(client, server.Port(), Answering({"127.0.0.2", "127.0.0.1"}));
        const uint32_t start = GetTickCount();
        client.Open();
        const uint32_t elapsed = TicksSince(start);
        EXPECT_GE(elapsed, 200u) << "the first attempt has its head start";
        EXPECT_LT(elapsed, 1000u);
        EXPECT_EQ(client.Connection().RemoteIP(), "127.0.0.1");
        EXPECT_EQ(ReadUntil(client, "\r\n"), "hello\r\n");
        client.Close();
    }
    ASSERT_TRUE(server.WaitDone());
    // The look-up's worker lets go of its event as it ends, a moment after it answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(OpenDescriptors(), descriptors) << "the losing attempt was closed";
}

// A SOCKS proxy behind such a name is negotiated with once, on the winner.
TEST(ConnectRace, ProxyIsNegotiatedOnTheWinningConnectionOnly) {
    TqmScriptedServer proxy;
    proxy.Expect(std::string("\x05\x01\x00", 3))
        .Send(std::string("\x05\x00", 2))
        .Expect(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x19", 10))
        .Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10))
        .Drain()
        .Start();
    TqmBlackholeListener hole("127.0.0.2", proxy.Port());
    ASSERT_NE(hole.Port(), 0);
    TqmTcpClient client;
    client.SetServer("127.0.0.1");
    client.SetPort(25);
    client.FirewallSettings().SetFirewallType(ftSocks5);
    client.FirewallSettings().SetServer("proxy.test");
    client.FirewallSettings().SetPort(proxy.Port());
    client.Connection().SetHostLookUp(Answering({"127.0.0.2", "127.0.0.1"}));
    client.Open();
    EXPECT_TRUE(client.Active());
    client.Close();
    ASSERT_TRUE(proxy.WaitDone());
    EXPECT_EQ(proxy.Failure(), "");
    EXPECT_EQ(proxy.Connections(), 1);
}

// UseIpV6 chooses the family that goes first.
TEST(ConnectRace, PreferredFamilyGoesFirst) {
    for (const bool useIpV6 : {true, false}) {
        SCOPED_TRACE(useIpV6);
        // The server's port on ::1 may be taken on 127.0.0.1 by another
        // program; then both move to another port.
        std::unique_ptr<TqmScriptedServer> server;
        std::unique_ptr<TqmBlackholeListener> hole;
        for (int attempt = 0; attempt < 20 && (!hole || hole->Port() == 0); ++attempt) {
            server = std::make_unique<TqmScriptedServer>(AF_INET6);
            server->Drain().Start();
            hole = std::make_unique<TqmBlackholeListener>("127.0.0.1", server->Port());
        }
        ASSERT_NE(hole->Port(), 0);
        TqmTcpClient client;
        PointAtName(client, server->Port(), Answering({"127.0.0.1", "::1"}));
        client.SetUseIpV6(useIpV6);
        const uint32_t start = GetTickCount();
        client.Open();
        const uint32_t elapsed = TicksSince(start);
        EXPECT_EQ(client.Connection().RemoteIP(), "::1");
        if (useIpV6)
            EXPECT_LT(elapsed, 200u) << "no head start for the other family";
        else
            EXPECT_GE(elapsed, 200u);
        client.Close();
    }
}

TEST(ConnectRace, EveryAddressFailingNamesEachFailure) {
    const int port = ClosedPort();
    TqmTcpClient client;
    PointAtName(client, port, Answering({"127.0.0.1", "127.0.0.2"}));
    const uint32_t start = GetTickCount();
    const std::string text = ErrorTextOf([&] { client.Open(); });
    // A refused attempt lets the next one start at once.
    EXPECT_LT(TicksSince(start), 200u);
    EXPECT_NE(text.find("127.0.0.1 (Connection refused)"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.2 (Connection refused)"), std::string::npos) << text;
    EXPECT_EQ(ErrorCodeOf([&] { client.Open(); }), WSAECONNREFUSED);
    EXPECT_FALSE(client.Active());
}

TEST(ConnectRace, ConnectTimeOutBoundsTheWholeRace) {
    TqmBlackholeListener first("127.0.0.2");
    ASSERT_NE(first.Port(), 0);
    TqmBlackholeListener second("127.0.0.3", first.Port());
    ASSERT_NE(second.Port(), 0);
    TqmTcpClient client;
    PointAtName(client, first.Port(), Answering({"127.0.0.2", "127.0.0.3"}));
    client.SetConnectTimeOut(600);
    const uint32_t start = GetTickCount();
    std::string text;
    int code = 0;
    try {
        client.Open();
    } catch (const EqmSocketError& e) {
        text = e.what();
        code = e.ErrorCode();
    }
    const uint32_t elapsed = TicksSince(start);
    EXPECT_EQ(code, cTimeoutError);
    EXPECT_GE(elapsed, 550u);
    EXPECT_LT(elapsed, 1500u);
    EXPECT_NE(text.find("127.0.0.2 (Timeout error occured)"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.3 (Timeout error occured)"), std::string::npos) << text;
}

TEST(ConnectRace, LookUpIsBoundedByTheConnectTimeOut) {
    TqmTcpClient client;
    PointAtName(client, 25, SilentLookUp);
    client.SetConnectTimeOut(300);
    const uint32_t start = GetTickCount();
    EXPECT_EQ(ErrorCodeOf([&] { client.Open(); }), cTimeoutError);
    const uint32_t elapsed = TicksSince(start);
    EXPECT_GE(elapsed, 250u);
    EXPECT_LT(elapsed, 1500u);
    EXPECT_FALSE(client.Active());
}

TEST(ConnectRace, LookUpFailureKeepsItsResolverCode) {
    TqmTcpClient client;
    PointAtName(client, 25,
                [](const std::string&) -> TqmAddressList { RaiseSocketError(WSAHOST_NOT_FOUND); });
    EXPECT_EQ(ErrorCodeOf([&] { client.Open(); }), WSAHOST_NOT_FOUND);
    PointAtName(client, 25, Answering({}));
    EXPECT_EQ(ErrorCodeOf([&] { client.Open(); }), WSANO_DATA);
}

// A Stop abandons the look-up: its worker answers after the client is gone,
// into state of its own (a sanitizer build sees any touch of the client's).
TEST(ConnectRace, AbandonedLookUpOutlivesTheClient) {
    auto& queue = TqmMessageQueue::Current();
    {
        auto client = std::make_unique<TqmTcpClient>();
        PointAtName(*client, 25, [](const std::string&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return TqmAddressList{"127.0.0.1"};
        });
        queue.Post([&] { client->Close(); });
        EXPECT_EQ(ErrorCodeOf([&] { client->Open(); }), WSAENOTSOCK);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}
