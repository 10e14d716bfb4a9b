// The TCP client component against scripted servers on loopback: settings and
// their change notification, Open/Close with the failure clean-up, SOCKS and
// proxy routing, and the keep-alive timer on the thread's message queue.

#include "postgauge/net/qmTcpClient.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"
#include "postgauge/net/qmSocks.h"
#include "support/qmScriptedServer.h"
#include "tests/net/qmNetTestUtils.h"
#include "tests/net/qmTcpClientTestUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace qm;

namespace {

// Opens up the protected hooks of the client. Tests plug in a login and a keep-alive command as
// functions, and the closing hook records the state it was called in.
class TTestClient : public TqmTcpClient {
public:
    using TqmTcpClient::SetInProgress;

    // Stands for a protocol's standard port, which Port reports until one is set.
    int DefaultPort = 0;
    int KeepAlives = 0;
    std::function<void()> OpenSession;
    std::function<void()> OnSendKeepAlive;
    // Gets one entry per InternalClose call, at the same index as NotifyPeerAtClose, so both the
    // number of calls and their circumstances can be checked.
    std::vector<bool> InProgressAtClose;
    std::vector<bool> NotifyPeerAtClose;

protected:
    int GetDefaultPort() const override { return DefaultPort; }
    // The base class connects first, so OpenSession runs on an open connection, where a protocol
    // client would log in. An exception from it leaves through Open and sets off the clean-up
    // there.
    void InternalOpen() override {
        TqmTcpClient::InternalOpen();
        if (OpenSession)
            OpenSession();
    }
    // Records before calling the base class, so the entries show the state on entry and not what
    // closing makes of it.
    void InternalClose(bool ANotifyPeer) override {
        InProgressAtClose.push_back(InProgress());
        NotifyPeerAtClose.push_back(ANotifyPeer);
        TqmTcpClient::InternalClose(ANotifyPeer);
    }
    // Counts before calling the hook, so a keep-alive that throws or closes the client is counted
    // as well.
    void SendKeepAlive() override {
        ++KeepAlives;
        if (OnSendKeepAlive)
            OnSendKeepAlive();
    }
};

// Carries the connection straight to a fixed loopback port.
class TTestProxy : public TqmTcpProxy {
public:
    explicit TTestProxy(int APort) : FPort(APort) {}

    // The target the client asked for. It is only recorded, since the connection goes to FPort on
    // loopback whatever it says.
    std::string TunnelServer;
    int TunnelPort = 0;

    // The connection needs its stream before it can be opened, so the stream is installed first.
    // The target's name is not resolved, which lets tests use one that does not exist.
    void OpenTunnel(const std::string& AServer, int APort) override {
        TunnelServer = AServer;
        TunnelPort = APort;
        Connection().SetNetworkStream(std::make_unique<TqmNetworkStream>());
        Connection().Open("127.0.0.1", FPort);
    }
    void CloseTunnel() override {}

private:
    int FPort;
};

// Call it after the server has started, because the port is read here. The time-out keeps a test
// from waiting long when an expected answer does not come.
void PointAt(TqmTcpClient& AClient, const TqmScriptedServer& AServer) {
    AClient.SetServer(AServer.Address());
    AClient.SetPort(AServer.Port());
    AClient.SetTimeOut(5000);
}

// Runs the thread's messages until ADone holds or AMilliseconds pass.
bool PumpUntil(const std::function<bool()>& ADone, int AMilliseconds = 3000) {
    const uint32_t start = GetTickCount();
    while (!ADone()) {
        // Checked before each wait, so steady messages such as timer ticks cannot keep the loop
        // running past the limit.
        if (TicksSince(start) > uint32_t(AMilliseconds))
            return false;
        try {
            WaitForEvents(-1, 0, -1, start, false, AMilliseconds);
        } catch (const EqmSocketError&) {
            // An error ends the pumping, but the condition is asked once more, as it may have come
            // true during the wait. An exception that escapes a message handler thus shows up as
            // false if the condition is still unmet.
            return ADone();
        }
    }
    return true;
}

} // namespace

TEST(TcpClient, Defaults) {
    TqmTcpClient client;
    EXPECT_EQ(client.Server(), "");
    EXPECT_EQ(client.Port(), 0);
    EXPECT_EQ(client.LocalBinding(), "");
    EXPECT_EQ(client.BatchSize(), 8192);
    EXPECT_EQ(client.TimeOut(), 60000);
    EXPECT_EQ(client.BitsPerSec(), 0);
    EXPECT_FALSE(client.UseIpV6());
    EXPECT_EQ(client.KeepAlive(), 0);
    EXPECT_EQ(client.Proxy(), nullptr);
    EXPECT_EQ(client.ConnectTimeOut(), 0);
    EXPECT_FALSE(client.DisableGuiProcessing());
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.InProgress());
    const TqmFirewallSettings& firewall = client.FirewallSettings();
    EXPECT_EQ(firewall.FirewallType(), ftSocks4);
    EXPECT_EQ(firewall.UserName(), "");
    EXPECT_EQ(firewall.Password(), "");
    EXPECT_EQ(firewall.Server(), "");
    // 1080 is the registered port for SOCKS.
    EXPECT_EQ(firewall.Port(), 1080);
    EXPECT_TRUE(firewall.NeedResolveIP());
}

TEST(TcpClient, PortIsTheProtocolDefaultUntilSet) {
    TTestClient client;
    client.DefaultPort = 25;
    int changes = 0;
    client.OnChanged = [&](TComponent*) { ++changes; };
    EXPECT_EQ(client.Port(), 25);
    // No port has been set yet, but 25 is what Port already reports, so this counts as no change.
    // The comparison is with the effective value.
    client.SetPort(25);
    EXPECT_EQ(changes, 0);
    client.SetPort(587);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(client.Port(), 587);
}

TEST(TcpClient, EverySetterRaisesOnChangedOnlyOnAChange) {
    // Declared ahead of the clients so that it outlives them. Port 1 is not used, as nothing is
    // opened here.
    TTestProxy proxy(1);
    // Differs from the defaults in two fields, yet the table expects one event: copying the
    // settings as a whole is one change.
    TqmFirewallSettings other;
    other.SetServer("socks.example");
    other.SetFirewallType(ftSocks5);
    // A setter added here must use a value other than the default, such as 1081 against 1080, or
    // its first call would raise nothing.
    const struct {
        const char* Name;
        std::function<void(TqmTcpClient&)> Set;
    } cases[] = {
        {"Server", [](TqmTcpClient& c) { c.SetServer("mail.example"); }},
        {"Port", [](TqmTcpClient& c) { c.SetPort(25); }},
        {"LocalBinding", [](TqmTcpClient& c) { c.SetLocalBinding("127.0.0.1"); }},
        {"BatchSize", [](TqmTcpClient& c) { c.SetBatchSize(1024); }},
        {"TimeOut", [](TqmTcpClient& c) { c.SetTimeOut(1000); }},
        {"BitsPerSec", [](TqmTcpClient& c) { c.SetBitsPerSec(9600); }},
        {"UseIpV6", [](TqmTcpClient& c) { c.SetUseIpV6(true); }},
        {"KeepAlive", [](TqmTcpClient& c) { c.SetKeepAlive(30000); }},
        {"ConnectTimeOut", [](TqmTcpClient& c) { c.SetConnectTimeOut(500); }},
        {"DisableGuiProcessing", [](TqmTcpClient& c) { c.SetDisableGuiProcessing(true); }},
        {"Proxy", [&](TqmTcpClient& c) { c.SetProxy(&proxy); }},
        {"FirewallSettings", [&](TqmTcpClient& c) { c.SetFirewallSettings(other); }},
        {"FirewallType", [](TqmTcpClient& c) { c.FirewallSettings().SetFirewallType(ftSocks4a); }},
        {"Firewall UserName", [](TqmTcpClient& c) { c.FirewallSettings().SetUserName("u"); }},
        {"Firewall Password", [](TqmTcpClient& c) { c.FirewallSettings().SetPassword("p"); }},
        {"Firewall Server", [](TqmTcpClient& c) { c.FirewallSettings().SetServer("s"); }},
        {"Firewall Port", [](TqmTcpClient& c) { c.FirewallSettings().SetPort(1081); }},
        {"NeedResolveIP", [](TqmTcpClient& c) { c.FirewallSettings().SetNeedResolveIP(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmTcpClient client;
        int changes = 0;
        client.OnChanged = [&](TComponent* ASender) {
            EXPECT_EQ(ASender, &client);
            ++changes;
        };
        // The same call is made twice on a fresh client: the first one changes the value, the
        // second finds it already set and must stay silent.
        c.Set(client);
        EXPECT_EQ(changes, 1);
        c.Set(client);
        EXPECT_EQ(changes, 1);
    }
}

TEST(TcpClient, FirewallSettingsAreCopied) {
    TqmFirewallSettings source;
    source.SetFirewallType(ftSocks5);
    source.SetUserName("u");
    source.SetPassword("p");
    source.SetServer("socks.example");
    source.SetPort(1085);
    source.SetNeedResolveIP(false);
    TqmTcpClient client;
    client.SetFirewallSettings(source);
    // Changed after the copy was made; the client must still report "socks.example".
    source.SetServer("changed.example");
    const TqmFirewallSettings& copy = client.FirewallSettings();
    EXPECT_EQ(copy.FirewallType(), ftSocks5);
    EXPECT_EQ(copy.UserName(), "u");
    EXPECT_EQ(copy.Password(), "p");
    EXPECT_EQ(copy.Server(), "socks.example");
    EXPECT_EQ(copy.Port(), 1085);
    EXPECT_FALSE(copy.NeedResolveIP());
}

TEST(TcpClient, OpenAndCloseRaiseTheirEvents) {
    TqmScriptedServer server;
    server.Send("hi").Drain().Start();
    TTestClient client;
    PointAt(client, server);
    int opens = 0, closes = 0;
    client.OnOpen = [&](TComponent* ASender) {
        EXPECT_EQ(ASender, &client);
        ++opens;
    };
    client.OnClose = [&](TComponent*) { ++closes; };
    client.Open();
    client.Open(); // already active: nothing happens
    EXPECT_TRUE(client.Active());
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(ReadAtLeast(client, 2), "hi");
    client.Close();
    client.Close(); // not active: no second event
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(closes, 1);
    // Two entries for two Close calls: the hook runs even when the client is already inactive, and
    // only OnClose is held back. An override of InternalClose has to cope with that.
    EXPECT_EQ(client.NotifyPeerAtClose, (std::vector<bool>{true, true}));
    EXPECT_TRUE(server.WaitDone());
    // A second connection would mean that the repeated Open had connected again.
    EXPECT_EQ(server.Connections(), 1);
}

// A failing login leaves nothing open, and the clean-up runs with InProgress
// set so that a protocol client sends no closing command.
TEST(TcpClient, FailingOpenClosesTheConnection) {
    TqmScriptedServer server;
    server.Send("530 no\r\n").Drain().Start();
    TTestClient client;
    PointAt(client, server);
    int opens = 0;
    client.OnOpen = [&](TComponent*) { ++opens; };
    // Plays a login refused by the server; the exception comes from here, not from reading the
    // greeting.
    client.OpenSession = [&] { throw EqmTcpClientError("530 no", 530); };
    try {
        client.Open();
        ADD_FAILURE() << "Open succeeded";
    } catch (const EqmTcpClientError& e) {
        EXPECT_EQ(e.ErrorCode(), 530);
    }
    EXPECT_FALSE(client.Active());
    // The flag was set during the clean-up, as the entry below shows, and has to be cleared again,
    // or the client would look busy from then on.
    EXPECT_FALSE(client.InProgress());
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(client.InProgressAtClose, std::vector<bool>{true});
    // The peer is not to be notified after a failed login, in contrast to the true that an
    // ordinary Close passes.
    EXPECT_EQ(client.NotifyPeerAtClose, std::vector<bool>{false});
    EXPECT_TRUE(server.WaitDone());
    EXPECT_EQ(server.BytesReceived(), 0);
}

TEST(TcpClient, OpenFailures) {
    // Nothing listens on this port, so the batch size case would end in WSAECONNREFUSED if the
    // size were checked only after connecting.
    const int freePort = ClosedPort();
    const struct {
        const char* Name;
        std::function<void(TqmTcpClient&)> Setup;
        int Code;
    } cases[] = {
        {"batch size 0", [](TqmTcpClient& c) { c.SetBatchSize(0); }, cInvalidBatchSize},
        {"unsupported firewall type",
         [](TqmTcpClient& c) {
             // The firewall type alone does not bring in a proxy: a default client has ftSocks4
             // and still connects directly. The server is set so that the type matters.
             c.FirewallSettings().SetServer("127.0.0.1");
             c.FirewallSettings().SetFirewallType(TqmFirewallType(7));
         },
         cUnsupportedFirewallType},
        {"refused", [](TqmTcpClient&) {}, WSAECONNREFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmTcpClient client;
        client.SetServer("127.0.0.1");
        client.SetPort(freePort);
        c.Setup(client);
        EXPECT_EQ(ErrorCodeOf([&] { client.Open(); }), c.Code);
        EXPECT_FALSE(client.Active());
    }
    // With neither a target server nor a port set, the bad firewall type is still what fails, and
    // this time the exception's class is checked too.
    TqmTcpClient client;
    client.FirewallSettings().SetServer("127.0.0.1");
    client.FirewallSettings().SetFirewallType(TqmFirewallType(7));
    EXPECT_THROW(client.Open(), EqmTcpClientError);
    EXPECT_EQ(ErrorCodeOf([&] { client.CheckConnected(); }), cConnectionNotActive);
}

TEST(TcpClient, FirewallTargetByNameOrResolvedLocally) {
    const struct {
        bool NeedResolveIP;
        std::string Request;
    } cases[] = {
        {true, std::string("\x05\x01\x00\x03\x09localhost\x00\x19", 16)},
        {false, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x19", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.NeedResolveIP);
        TqmScriptedServer proxy;
        proxy.Expect(std::string("\x05\x01\x00", 3))
            .Send(std::string("\x05\x00", 2))
            .Expect(c.Request)
            .Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10))
            .Drain()
            .Start();
        TqmTcpClient client;
        client.SetServer("localhost");
        client.SetPort(25);
        client.FirewallSettings().SetFirewallType(ftSocks5);
        // The proxy's own name is looked up locally in both cases; NeedResolveIP concerns the
        // target alone.
        client.FirewallSettings().SetServer("localhost");
        client.FirewallSettings().SetPort(proxy.Port());
        client.FirewallSettings().SetNeedResolveIP(c.NeedResolveIP);
        client.Open();
        // The connection itself goes to the proxy.
        EXPECT_EQ(client.Connection().RemotePort(), proxy.Port());
        client.Close();
        EXPECT_TRUE(proxy.WaitDone());
        EXPECT_EQ(proxy.Failure(), "");
    }
}

TEST(TcpClient, ProxyComponentCarriesTheConnection) {
    TqmScriptedServer server;
    server.Send("via proxy").Drain().Start();
    TqmTcpClient client;
    int changes = 0;
    client.OnChanged = [&](TComponent*) { ++changes; };
    {
        // Lives in an inner block so that it is destroyed before the client that points to it.
        TTestProxy proxy(server.Port());
        client.SetProxy(&proxy);
        client.SetServer("target.example");
        client.SetPort(99);
        // Connection settings are the proxy's connection's.
        client.SetTimeOut(4321);
        EXPECT_EQ(proxy.TimeOut(), 4321);
        // While a proxy is set, the client hands out the proxy's connection as its own, which is
        // why reads and settings on the client reach the tunnel.
        EXPECT_EQ(&client.Connection(), &proxy.Connection());
        client.Open();
        EXPECT_EQ(proxy.TunnelServer, "target.example");
        EXPECT_EQ(proxy.TunnelPort, 99);
        EXPECT_EQ(ReadAtLeast(client, 9), "via proxy");
        client.Close();
        // Clears the changes made by the setters, so that the check after the block counts the
        // detaching alone.
        changes = 0;
    }
    // The proxy went away: the client forgets it.
    EXPECT_EQ(client.Proxy(), nullptr);
    EXPECT_EQ(changes, 1);
    // The 4321 went to the proxy's connection. The client is back on its own, which still has the
    // default.
    EXPECT_EQ(client.TimeOut(), 60000);
    EXPECT_TRUE(server.WaitDone());
}

TEST(TcpClient, CloseFromAMessageHandlerDuringATransfer) {
    TqmScriptedServer server;
    server.Stall().Start();
    TTestClient client;
    PointAt(client, server);
    int closes = 0;
    client.OnClose = [&](TComponent*) { ++closes; };
    client.Open();
    // The handler is queued on this thread and runs while ReadData waits for the silent server, so
    // Close is called from inside the read it interrupts.
    TqmMessageQueue::Current().Post([&] { client.Close(); });
    TMemoryStream data;
    // The interrupted read returns; the next one finds the connection gone.
    EXPECT_EQ(ErrorCodeOf([&] { client.Connection().ReadData(&data); }), 0);
    // The stream has no socket any more, so this must fail at once rather than wait for data.
    EXPECT_EQ(ErrorCodeOf([&] { client.Connection().ReadData(&data); }), WSAENOTSOCK);
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(closes, 1);
}

TEST(TcpClient, DestroyingAnOpenClientClosesIt) {
    TqmScriptedServer server;
    server.Drain().Start();
    {
        // The close comes from the base class's destruction, when the TTestClient part is already
        // gone and its InternalClose override is out of reach. That is why the check looks at the
        // server's side.
        TTestClient client;
        PointAt(client, server);
        client.Open();
    }
    EXPECT_TRUE(server.WaitDone());
}

TEST(TcpClient, KeepAliveZeroArmsNoTimer) {
    TqmScriptedServer server;
    server.Drain().Start();
    TTestClient client;
    PointAt(client, server);
    client.Open();
    // KeepAlive is left at its default of 0 and the client is open, so an armed timer could only
    // come from Open ignoring that value.
    EXPECT_FALSE(client.TimerActive());
    EXPECT_EQ(client.KeepAliveWindow(), 0u);
    client.Close();
}

TEST(TcpClient, KeepAliveTicksCallSendKeepAlive) {
    TqmScriptedServer server;
    server.Drain().Start();
    TTestClient client;
    PointAt(client, server);
    client.SetKeepAlive(10);
    // Despite its name this stays true as long as the timer is found stopped in each call, and one
    // call with a running timer turns it false for good.
    bool activeDuringCommand = true;
    client.OnSendKeepAlive = [&] {
        activeDuringCommand = activeDuringCommand && !client.TimerActive();
    };
    client.Open();
    EXPECT_TRUE(client.TimerActive());
    EXPECT_NE(client.KeepAliveWindow(), 0u);
    // Three calls need the timer to be armed again after each command, as it is stopped during
    // them.
    EXPECT_TRUE(PumpUntil([&] { return client.KeepAlives >= 3; }));
    // The timer is stopped while the command runs, so ticks cannot pile up.
    EXPECT_TRUE(activeDuringCommand);
    EXPECT_TRUE(client.TimerActive());
    client.Close();
    EXPECT_FALSE(client.TimerActive());
}

TEST(TcpClient, KeepAliveFailureIsSwallowedAndTheTimerGoesOn) {
    TqmScriptedServer server;
    server.Drain().Start();
    TTestClient client;
    PointAt(client, server);
    client.SetKeepAlive(10);
    client.OnSendKeepAlive = [] { throw EqmSocketError("gone", WSAECONNRESET); };
    client.Open();
    // A second call proves that the first failure did not end the timer. If the exception got out
    // of the handler, PumpUntil would catch it and return false with the count at 1.
    EXPECT_TRUE(PumpUntil([&] { return client.KeepAlives >= 2; }));
    client.Close();
}

// Ticks that fall into a running exchange are skipped; the timer stays armed
// and the next tick after the exchange sends the keep-alive.
TEST(TcpClient, KeepAliveTickDuringACommandIsSkipped) {
    TqmScriptedServer server;
    // The pause is many times the keep-alive interval, so several ticks fall due while the client
    // is reading.
    server.Wait(150).Send("250 done\r\n").Drain().Start();
    TTestClient client;
    PointAt(client, server);
    client.SetKeepAlive(10);
    client.Open();
    // Marks an exchange as running, as a protocol client does around a command; the read itself
    // does not set the state for this test.
    client.SetInProgress(true);
    EXPECT_EQ(ReadAtLeast(client, 10), "250 done\r\n"); // ticks arrive inside this wait
    client.SetInProgress(false);
    // Checked before messages are pumped again, so a call counted here could only come from a tick
    // during the exchange.
    EXPECT_EQ(client.KeepAlives, 0);
    EXPECT_TRUE(client.TimerActive());
    EXPECT_TRUE(PumpUntil([&] { return client.KeepAlives >= 1; }));
    client.Close();
}

TEST(TcpClient, CloseInsideTheKeepAliveStopsTheTimer) {
    TqmScriptedServer server;
    server.Drain().Start();
    TTestClient client;
    PointAt(client, server);
    client.SetKeepAlive(10);
    // The timer is stopped while this runs and would normally be armed again afterwards; a Close
    // in between must prevent that.
    client.OnSendKeepAlive = [&] { client.Close(); };
    client.Open();
    // The condition is looked at between waits, not inside the handler, so Close has returned by
    // the time the checks below run.
    EXPECT_TRUE(PumpUntil([&] { return client.KeepAlives >= 1; }));
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.TimerActive());
}
