// SOCKS negotiation against scripted proxies on loopback: the exact request
// bytes, the refusals with their messages and codes, replies that arrive in
// pieces, and the rule that negotiation bytes are not progress.

#include "postgauge/net/qmSocks.h"
#include "postgauge/net/qmTcpClient.h"
#include "support/qmScriptedServer.h"
#include "tests/net/qmNetTestUtils.h"
#include "tests/net/qmTcpClientTestUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;

namespace {

// Builds the string byte by byte so that zeros are kept, which a plain C string literal would cut
// off. Values above 127 keep their bit pattern in the cast, so 255 becomes the byte 0xFF.
std::string Bytes(std::initializer_list<int> AValues) {
    std::string bytes;
    for (int value : AValues)
        bytes.push_back(char(value));
    return bytes;
}

// The port in network order, high byte first: 2525 is 0x09DD and gives the bytes 9 and 221.
std::string PortBytes(int APort) {
    return Bytes({(APort >> 8) & 0xFF, APort & 0xFF});
}

// Eight bytes: the reply version 0, the code 90 for granted, then two port and four address bytes,
// which are zero here.
const std::string Socks4Granted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
const std::string Socks5Connected = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});
// This port travels inside the requests only; the scripted proxy plays the target too, so nothing
// has to listen on it.
constexpr int TargetPort = 2525;

// A client whose connection goes through the scripted proxy.
struct TProxiedClient {
    TqmTcpClient Client;

    // Reads the proxy's address and port, so the tests start the proxy first. The connection is
    // not opened here, which leaves room for a test to add a user name, password or handler before
    // it calls Open.
    TProxiedClient(const TqmScriptedServer& AProxy, TqmFirewallType AType,
                   const std::string& ATarget) {
        Client.SetServer(ATarget);
        Client.SetPort(TargetPort);
        Client.SetTimeOut(5000);
        Client.FirewallSettings().SetFirewallType(AType);
        Client.FirewallSettings().SetServer(AProxy.Address());
        Client.FirewallSettings().SetPort(AProxy.Port());
    }

    // What the target sent through the tunnel, at least ACount bytes.
    std::string Read(size_t ACount) { return ReadAtLeast(Client, ACount); }

    void Write(const std::string& AText) { WriteString(Client.Connection(), AText, ""); }
};

// Waits for the script to end before looking at its failure text, so that a mismatch found late in
// the conversation is not missed.
void ExpectScriptDone(TqmScriptedServer& AProxy) {
    EXPECT_TRUE(AProxy.WaitDone());
    EXPECT_EQ(AProxy.Failure(), "");
}

} // namespace

TEST(Socks4Stream, RequestCarriesTheResolvedAddressAndTheUserName) {
    TqmScriptedServer proxy;
    proxy
        .Expect(Bytes({4, 1}) + PortBytes(TargetPort) + Bytes({127, 0, 0, 1}) + "fred" + Bytes({0}))
        .Send(Socks4Granted + "220 target\r\n")
        .Expect("QUIT\r\n")
        .Close()
        .Start();
    TProxiedClient client(proxy, ftSocks4, "localhost");
    client.Client.FirewallSettings().SetUserName("fred");
    client.Client.Open();
    // The greeting was sent together with the eight-byte reply. Getting it whole shows that the
    // negotiation took no byte beyond the reply.
    EXPECT_EQ(client.Read(12), "220 target\r\n");
    client.Write("QUIT\r\n");
    ExpectScriptDone(proxy);
}

TEST(Socks4Stream, RefusalsCarryTheReplyCode) {
    // Codes 91 to 93 have texts of their own, and 94 stands for the codes without one. The last
    // case passes the code check but not the version check, hence an error that says "Request
    // granted".
    const struct {
        std::string Reply;
        std::string Message;
        int Code;
    } cases[] = {
        {Bytes({0, 91, 0, 0, 0, 0, 0, 0}), "SOCKS error: request rejected or failed", 91},
        {Bytes({0, 92, 0, 0, 0, 0, 0, 0}),
         "SOCKS error: request rejected becasue SOCKS server cannot connect to identd on the "
         "client",
         92},
        {Bytes({0, 93, 0, 0, 0, 0, 0, 0}),
         "SOCKS error: request rejected because the client program and identd report different "
         "user-ids",
         93},
        {Bytes({0, 94, 0, 0, 0, 0, 0, 0}), "Unknown SOCKS error occured", 94},
        // A granted code behind a wrong version byte is still a refusal.
        {Bytes({4, 90, 0, 0, 0, 0, 0, 0}), "Request granted", 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        TqmScriptedServer proxy;
        // Nine bytes are a whole request with an empty user name: version, command, two port
        // bytes, four address bytes and the closing zero.
        proxy.Read(9).Send(c.Reply).Drain().Start();
        TProxiedClient client(proxy, ftSocks4, "127.0.0.1");
        const EqmSocksFirewallError error = RefusalOf(client.Client);
        EXPECT_EQ(error.what(), c.Message);
        EXPECT_EQ(error.ErrorCode(), c.Code);
        ExpectScriptDone(proxy);
    }
}

TEST(Socks4Stream, ReplySplitOverTwoReads) {
    TqmScriptedServer proxy;
    // The reply comes as three bytes, a pause and the other five, so one short read must not be
    // taken for the whole reply. The "X" right behind it must still reach the caller.
    proxy.Read(9)
        .Send(Socks4Granted.substr(0, 3))
        .Wait(30)
        .Send(Socks4Granted.substr(3) + "X")
        .Drain()
        .Start();
    TProxiedClient client(proxy, ftSocks4, "127.0.0.1");
    client.Client.Open();
    EXPECT_EQ(client.Read(1), "X");
    client.Client.Close();
    ExpectScriptDone(proxy);
}

TEST(Socks4aStream, NamesGoToTheProxyAndAddressesStayAddresses) {
    const struct {
        std::string Target;
        std::string Request;
    } cases[] = {
        {"mail.example", Bytes({4, 1}) + PortBytes(TargetPort) + Bytes({0, 0, 0, 1}) + "u" +
                             Bytes({0}) + "mail.example" + Bytes({0})},
        {"10.1.2.3",
         Bytes({4, 1}) + PortBytes(TargetPort) + Bytes({10, 1, 2, 3}) + "u" + Bytes({0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        TqmScriptedServer proxy;
        proxy.Expect(c.Request).Send(Socks4Granted + "ok").Drain().Start();
        TProxiedClient client(proxy, ftSocks4a, c.Target);
        client.Client.FirewallSettings().SetUserName("u");
        client.Client.Open();
        EXPECT_EQ(client.Read(2), "ok");
        client.Client.Close();
        ExpectScriptDone(proxy);
    }
}

// SOCKS 4 has room for an IPv4 address only; nothing may reach the proxy, and a
// zero byte inside a field would end it early and smuggle in another field.
TEST(Socks4Stream, TargetsTheRequestCannotCarryAreRefusedBeforeSending) {
    // The strings with a zero inside are built with an explicit length, 14 for "u", the zero and
    // the twelve letters of "evil.example". Without it they would end at the zero and the cases
    // would test ordinary values.
    const struct {
        TqmFirewallType Type;
        std::string Target;
        std::string UserName;
        int Code;
    } cases[] = {
        {ftSocks4, "::1", "", cSocksAddressNotSupported},
        {ftSocks4a, "2001:db8::5", "", cSocksAddressNotSupported},
        {ftSocks4a, "mail.example", std::string("u\0evil.example", 14), cSocksZeroByteInField},
        {ftSocks4a, std::string("a\0b", 3), "", cSocksZeroByteInField},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        TqmScriptedServer proxy;
        proxy.Drain().Start();
        TProxiedClient client(proxy, c.Type, c.Target);
        client.Client.FirewallSettings().SetUserName(c.UserName);
        EXPECT_EQ(RefusalOf(client.Client).ErrorCode(), c.Code);
        ExpectScriptDone(proxy);
        // Read after the script has ended, so the count is final. It shows that the check comes
        // before the first byte of the request, not between two fields.
        EXPECT_EQ(proxy.BytesReceived(), 0);
    }
}

TEST(Socks5Stream, WithoutUserNameOnlyMethodZeroIsOffered) {
    TqmScriptedServer proxy;
    // The greeting is version 5, one method, method 0. The request then carries address type 3,
    // the length 12 and the unresolved name, because by default the proxy does the lookup.
    proxy.Expect(Bytes({5, 1, 0}))
        .Send(Bytes({5, 0}))
        .Expect(Bytes({5, 1, 0, 3, 12}) + "mail.example" + PortBytes(TargetPort))
        .Send(Socks5Connected + "hello")
        .Expect("bye")
        .Close()
        .Start();
    TProxiedClient client(proxy, ftSocks5, "mail.example");
    client.Client.Open();
    EXPECT_EQ(client.Read(5), "hello");
    client.Write("bye");
    ExpectScriptDone(proxy);
}

TEST(Socks5Stream, UserNameAndPasswordAuthentication) {
    TqmScriptedServer proxy;
    // A user name makes the client offer method 2 alone. The login message has its own version
    // byte, 1, and a length before each field: 4 for "fred", 6 for "secret". Its reply {1, 0}
    // means success, and only then does the connect request follow.
    proxy.Expect(Bytes({5, 1, 2}))
        .Send(Bytes({5, 2}))
        .Expect(Bytes({1, 4}) + "fred" + Bytes({6}) + "secret")
        .Send(Bytes({1, 0}))
        .Expect(Bytes({5, 1, 0, 1, 192, 0, 2, 7}) + PortBytes(TargetPort))
        .Send(Socks5Connected + "in")
        .Drain()
        .Start();
    TProxiedClient client(proxy, ftSocks5, "192.0.2.7");
    client.Client.FirewallSettings().SetUserName("fred");
    client.Client.FirewallSettings().SetPassword("secret");
    client.Client.Open();
    EXPECT_EQ(client.Read(2), "in");
    client.Client.Close();
    ExpectScriptDone(proxy);
}

TEST(Socks5Stream, ProxyThatNeedsNoAuthenticationSkipsIt) {
    TqmScriptedServer proxy;
    // The client offers method 2, yet the proxy picks 0. The connect request must come next, with
    // no login message in between; otherwise the second Expect would meet the wrong bytes.
    proxy.Expect(Bytes({5, 1, 2}))
        .Send(Bytes({5, 0}))
        .Expect(Bytes({5, 1, 0, 3, 1}) + "h" + PortBytes(TargetPort))
        .Send(Socks5Connected)
        .Drain()
        .Start();
    TProxiedClient client(proxy, ftSocks5, "h");
    client.Client.FirewallSettings().SetUserName("fred");
    client.Client.FirewallSettings().SetPassword("secret");
    client.Client.Open();
    // This proxy sends nothing after its reply, so the active state is what shows that the tunnel
    // is up.
    EXPECT_TRUE(client.Client.Active());
    client.Client.Close();
    ExpectScriptDone(proxy);
}

TEST(Socks5Stream, IPv6TargetGoesAsAddressType4) {
    TqmScriptedServer proxy;
    // 2001:db8::5 is written out to its 16 bytes: 20 01 0d b8, eleven zeros and 5. With the four
    // leading bytes and the port the request is 22 bytes long.
    proxy.Expect(Bytes({5, 1, 0}))
        .Send(Bytes({5, 0}))
        .Expect(Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}) +
                PortBytes(TargetPort))
        .Send(Socks5Connected)
        .Drain()
        .Start();
    TProxiedClient client(proxy, ftSocks5, "2001:db8::5");
    client.Client.Open();
    client.Client.Close();
    ExpectScriptDone(proxy);
}

TEST(Socks5Stream, RefusalsCarryTheStatusByte) {
    // The two accepting method replies: this one lets the client go straight to the connect
    // request, the next one asks for a login first.
    const std::string greeting = Bytes({5, 0});
    const std::string auth = Bytes({5, 2});
    // The expected code is the reply's second byte, even where another byte is at fault: {4, 0}
    // and {2, 0} fail on the version with code 0. Callers therefore cannot take code 0 for
    // success. The last case differs: status 0 with the unknown address type 7 reports that type
    // as the code.
    const struct {
        std::vector<std::string> Replies; // one per request, in order
        std::string Message;
        int Code;
    } cases[] = {
        {{Bytes({5, 255})}, "SOCKS error: No acceptable authentication methods", 255},
        {{Bytes({4, 0})}, "SOCKS error: No acceptable authentication methods", 0},
        {{auth, Bytes({1, 1})}, "SOCKS error: authentication failed", 1},
        {{auth, Bytes({2, 0})}, "SOCKS error: authentication failed", 0},
        {{greeting, Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}, "General SOCKS server failure", 1},
        {{greeting, Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})},
         "SOCKS error: connection not allowed by ruleset",
         2},
        {{greeting, Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS error: Network unreachable", 3},
        {{greeting, Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS error: Host unreachable", 4},
        {{greeting, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS error: Connection refused", 5},
        {{greeting, Bytes({5, 6, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS error: TTL expired", 6},
        {{greeting, Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
         "SOCKS error: Command not supported",
         7},
        {{greeting, Bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
         "SOCKS error: Address type not supported",
         8},
        {{greeting, Bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0})}, "Unknown SOCKS error occured", 9},
        {{greeting, Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}, "Succeeded", 0},
        {{greeting, Bytes({5, 0, 0, 7, 0, 0, 0, 0, 0, 0})},
         "SOCKS error: Address type not supported",
         7},
    };
    for (const auto& c : cases) {
        // Some messages occur twice in the table, so the code is added to tell the cases apart.
        SCOPED_TRACE(c.Message + " " + std::to_string(c.Code));
        // Found from the first reply, since a proxy that picks method 2 needs a client with a
        // login. The other cases set no user name and offer method 0; both greetings are three
        // bytes long.
        const bool withAuth = c.Replies[0] == auth;
        // The greeting, the authentication request for "u"/"p", the connect request.
        const std::vector<size_t> requests =
            withAuth ? std::vector<size_t>{3, 5, 10} : std::vector<size_t>{3, 10};
        TqmScriptedServer proxy;
        // Reads as many requests as there are replies. After a refused greeting, for example, the
        // script takes three bytes, answers {5, 255} and expects no connect request.
        for (size_t i = 0; i < c.Replies.size(); ++i)
            proxy.Read(requests[i]).Send(c.Replies[i]);
        proxy.Drain().Start();
        TProxiedClient client(proxy, ftSocks5, "10.0.0.1");
        if (withAuth) {
            client.Client.FirewallSettings().SetUserName("u");
            client.Client.FirewallSettings().SetPassword("p");
        }
        const EqmSocksFirewallError error = RefusalOf(client.Client);
        // The table holds a std::string, so this compares the text and not two pointers.
        EXPECT_EQ(error.what(), c.Message);
        EXPECT_EQ(error.ErrorCode(), c.Code);
        ExpectScriptDone(proxy);
    }
}

TEST(Socks5Stream, RepliesSplitOverTwoReadsComplete) {
    TqmScriptedServer proxy;
    // The cuts fall between the two bytes of the method reply and after the four leading bytes of
    // the connect reply, where the address type is known but the address is still to come. The
    // greeting follows after a pause, so it must be readable in a later segment as well.
    proxy.Read(3)
        .Send(Bytes({5}))
        .Wait(30)
        .Send(Bytes({0}))
        .Read(10)
        .Send(Socks5Connected.substr(0, 4))
        .Wait(30)
        .Send(Socks5Connected.substr(4))
        .Wait(30)
        .Send("220 ready\r\n")
        .Drain()
        .Start();
    TProxiedClient client(proxy, ftSocks5, "10.0.0.1");
    client.Client.Open();
    EXPECT_EQ(client.Read(11), "220 ready\r\n");
    client.Client.Close();
    ExpectScriptDone(proxy);
}

// The reply with an IPv6 bound address is 22 bytes long; the tunnel's first
// byte, sent in the same segment, belongs to the target.
TEST(Socks5Stream, AddressType4ReplyIsConsumedToItsLastByte) {
    // A client that took ten bytes, the size of a reply with an IPv4 address, would leave twelve
    // reply bytes in front of "T+".
    std::string reply = Bytes({5, 0, 0, 4});
    reply += std::string(16, '\x01') + PortBytes(1080);
    ASSERT_EQ(reply.size(), 22u);
    TqmScriptedServer proxy;
    proxy.Read(3).Send(Bytes({5, 0})).Read(10).Send(reply + "T+").Drain().Start();
    TProxiedClient client(proxy, ftSocks5, "10.0.0.1");
    client.Client.Open();
    EXPECT_EQ(client.Read(2), "T+");
    client.Client.Close();
    ExpectScriptDone(proxy);
}

// A bound address may be a name (RFC 1928): its length byte tells the
// reply's size, however short or long, and the tunnel's first byte, sent in
// the same segment, belongs to the target.
TEST(Socks5Stream, ReplyWithABoundNameIsConsumedToItsLastByte) {
    // The reply is 7 bytes longer than the name: four leading bytes, the length byte and the port.
    // The sizes here are 7, 8, 20 and 262. The shortest one is below the ten bytes of an IPv4
    // reply, so waiting for ten would swallow the "T+".
    for (const std::string& name :
         std::vector<std::string>{"", "h", "proxy.example", std::string(255, 'n')}) {
        SCOPED_TRACE(name.size());
        const std::string reply = Bytes({5, 0, 0, 3, int(name.size())}) + name + PortBytes(1080);
        TqmScriptedServer proxy;
        proxy.Read(3).Send(Bytes({5, 0})).Read(10);
        // Six bytes reach just past the length byte: with the empty name the cut falls between the
        // two port bytes, with the others after the name's first letter.
        proxy.Send(reply.substr(0, 6)).Wait(30).Send(reply.substr(6) + "T+").Drain().Start();
        TProxiedClient client(proxy, ftSocks5, "10.0.0.1");
        client.Client.Open();
        EXPECT_EQ(client.Read(2), "T+");
        client.Client.Close();
        ExpectScriptDone(proxy);
    }
}

TEST(Socks5Stream, FieldsLongerThan255BytesAreRefusedBeforeSending) {
    // One more than a length byte can express; cut down to a byte, 256 would become 0.
    const std::string longText(256, 'x');
    // What is both the trace label and the field name in the expected message. Only one field per
    // case is too long, so the message shows which check fired.
    const struct {
        std::string What;
        std::string UserName, Password, Target;
    } cases[] = {
        {"user name", longText, "p", "10.0.0.1"},
        {"password", "u", longText, "10.0.0.1"},
        {"host name", "", "", longText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TqmScriptedServer proxy;
        proxy.Drain().Start();
        TProxiedClient client(proxy, ftSocks5, c.Target);
        client.Client.FirewallSettings().SetUserName(c.UserName);
        client.Client.FirewallSettings().SetPassword(c.Password);
        const EqmSocksFirewallError error = RefusalOf(client.Client);
        EXPECT_EQ(error.what(), "SOCKS error: " + c.What + " is longer than 255 bytes");
        EXPECT_EQ(error.ErrorCode(), cSocksFieldTooLong);
        ExpectScriptDone(proxy);
        // The user name and password are sent later than the greeting, yet not even the greeting
        // may have gone out.
        EXPECT_EQ(proxy.BytesReceived(), 0);
    }
}

TEST(Socks5Stream, HostNameOf255BytesStillFits) {
    // The largest length that fits its byte, the counterpart of the 256-byte case above. The
    // request is 5 + 255 + 2 = 262 bytes long.
    const std::string name(255, 'n');
    TqmScriptedServer proxy;
    proxy.Read(3)
        .Send(Bytes({5, 0}))
        .Expect(Bytes({5, 1, 0, 3, 255}) + name + PortBytes(TargetPort))
        .Send(Socks5Connected)
        .Drain()
        .Start();
    TProxiedClient client(proxy, ftSocks5, name);
    client.Client.Open();
    client.Client.Close();
    ExpectScriptDone(proxy);
}

TEST(SocksStream, NegotiationBytesAreNotProgress) {
    for (TqmFirewallType type : {ftSocks4, ftSocks5}) {
        SCOPED_TRACE(int(type));
        TqmScriptedServer proxy;
        // Both scripts end with the same five payload bytes; they differ in the negotiation before
        // them, eight reply bytes for SOCKS 4 and twelve for SOCKS 5.
        if (type == ftSocks4)
            proxy.Read(9).Send(Socks4Granted);
        else
            proxy.Read(3).Send(Bytes({5, 0})).Read(10).Send(Socks5Connected);
        proxy.Send("12345").Drain().Start();
        TProxiedClient client(proxy, type, "10.0.0.1");
        std::vector<int64_t> progress;
        // Set before Open, so that a report raised during the negotiation would be recorded and
        // fail the check for an empty list.
        client.Client.Connection().OnProgress = [&](TqmConnection*, int64_t ADone, int64_t) {
            progress.push_back(ADone);
        };
        client.Client.Open();
        EXPECT_TRUE(progress.empty());
        client.Client.Connection().InitProgress(0, 5);
        EXPECT_EQ(client.Read(5), "12345");
        ASSERT_FALSE(progress.empty());
        // The payload may be reported in several steps, so only the final value is fixed. Counted
        // reply bytes would push it beyond 5.
        EXPECT_EQ(progress.back(), 5);
        client.Client.Close();
        ExpectScriptDone(proxy);
    }
}

TEST(SocksStream, PhasesOfAnOpenThroughAProxy) {
    TqmScriptedServer proxy;
    proxy.Read(9).Send(Socks4Granted).Drain().Start();
    TProxiedClient client(proxy, ftSocks4, "10.0.0.1");
    std::vector<TqmPhase> phases;
    // Records the phases in the order they are raised. The negotiation has a phase of its own,
    // after the connection to the proxy is made, and phResolving appears although the target is a
    // numeric address.
    client.Client.OnPhase = [&](TComponent*, TqmPhase APhase, uint32_t) {
        phases.push_back(APhase);
    };
    client.Client.Open();
    EXPECT_EQ(phases, (std::vector<TqmPhase>{phResolving, phConnecting, phProxy}));
    client.Client.Close();
    ExpectScriptDone(proxy);
}

TEST(SocksStream, ProxyThatClosesDuringNegotiationFailsTheOpen) {
    TqmScriptedServer proxy;
    // One byte of the two-byte method reply arrives before the connection ends, so the client has
    // to fail on a partial reply instead of acting on it.
    proxy.Read(3).Send(Bytes({5})).Close().Start();
    TProxiedClient client(proxy, ftSocks5, "10.0.0.1");
    EXPECT_THROW(client.Client.Open(), EqmSocketError);
    EXPECT_FALSE(client.Client.Active());
    ExpectScriptDone(proxy);
}

TEST(SocksStream, SilentProxyTimesOut) {
    TqmScriptedServer proxy;
    proxy.Read(3).Stall().Start();
    TProxiedClient client(proxy, ftSocks5, "10.0.0.1");
    // Shortens the 5000 set by the constructor. The proxy has read the greeting and stays silent,
    // so the time-out has to cover the negotiation and not just the connecting.
    client.Client.SetTimeOut(200);
    EXPECT_EQ(ErrorCodeOf([&] { client.Client.Open(); }), cTimeoutError);
    EXPECT_FALSE(client.Client.Active());
}
