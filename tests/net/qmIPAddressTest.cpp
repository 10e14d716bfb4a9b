/*
 * Checks how addresses are parsed, printed and given ports, and how host names are turned into
 * addresses. The address tests need no network: they compare text, family, port and error codes
 * for the IPv4 and IPv6 classes and for the factory functions that choose between them. The
 * resolver tests use address texts, localhost and a name from the hosts file, so that no lookup
 * has to leave the machine.
 */
#include "postgauge/net/qmIPAddress.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/net/qmHostResolver.h"
#include "postgauge/net/qmSocket.h"
#include "tests/net/qmNetTestUtils.h"

#include <arpa/inet.h>
#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace qm;

namespace {

// Each group is stored high byte first, the network order: 0xFE80 becomes the bytes 0xFE and 0x80.
in6_addr FromGroups(const std::array<unsigned, 8>& AGroups) {
    in6_addr address{};
    for (int i = 0; i < 8; ++i) {
        address.s6_addr[2 * i] = uint8_t(AGroups[i] >> 8);
        address.s6_addr[2 * i + 1] = uint8_t(AGroups[i]);
    }
    return address;
}

} // namespace

TEST(IPv6Text, GroupsAndCompression) {
    // The rows follow one rule: only the first run of zero groups can become "::", and only if it
    // has at least two groups. So 1:0:2:0:0:3:4:5 stays in full because its first run is a single
    // zero, and the last row shortens its first two zeros although three follow later. Letters are
    // upper case and leading zeros are dropped.
    const struct {
        std::array<unsigned, 8> Groups;
        const char* Text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xFE80, 0, 0, 0, 0, 0, 0, 1}, "FE80::1"},
        {{1, 0, 2, 0, 0, 3, 4, 5}, "1:0:2:0:0:3:4:5"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{1, 0, 0, 0, 0, 0, 0, 2}, "1::2"},
        {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
        {{0, 1, 0, 0, 0, 0, 0, 1}, "0:1:0:0:0:0:0:1"},
        {{0x2001, 0xdb8, 0, 0, 0xabcd, 0, 0, 0}, "2001:DB8::ABCD:0:0:0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IPv6ToString(FromGroups(c.Groups)), c.Text) << c.Text;
}

TEST(IPAddress, IsIpAddress) {
    // Short IPv4 forms such as 127.1 count as addresses; names do not, even one that would
    // resolve, and neither does an empty text.
    const struct {
        const char* Text;
        bool IsIp;
    } cases[] = {
        {"192.168.0.1", true}, {"::1", true},        {"fe80::1", true},
        {"127.1", true},       {"localhost", false}, {"mail.example", false},
        {"", false},           {"1.2.3.4.5", false}, {"::1::2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TqmIPAddress::IsIpAddress(c.Text), c.IsIp) << c.Text;
}

TEST(IPAddress, CreateParsesBothFamilies) {
    auto v4 = TqmIPAddress::CreateIpAddress("10.1.2.3");
    EXPECT_EQ(v4->Family(), AF_INET);
    EXPECT_FALSE(v4->IsIPv6());
    EXPECT_EQ(v4->ToString(), "10.1.2.3");
    EXPECT_EQ(v4->AddressLength(), int(sizeof(sockaddr_in)));

    // The text is not kept: printing goes back to the address itself, so "fe80::0:1" comes out in
    // the usual short upper-case form.
    auto v6 = TqmIPAddress::CreateIpAddress("fe80::0:1");
    EXPECT_TRUE(v6->IsIPv6());
    EXPECT_EQ(v6->ToString(), "FE80::1");
    EXPECT_EQ(v6->AddressLength(), int(sizeof(sockaddr_in6)));
}

TEST(IPAddress, InvalidTextRaisesInvalidHostAddress) {
    try {
        TqmIPAddress::CreateIpAddress("not an address");
        FAIL() << "no exception";
    } catch (const EqmSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), -2);
        EXPECT_STREQ(e.what(), "Invalid host address");
    }
}

TEST(IPAddress, EmptyTextGivesTheAnyAddressOfTheFamily) {
    // With no text to tell the family, the second argument decides it.
    EXPECT_EQ(TqmIPAddress::CreateIpAddress("", AF_INET)->ToString(), "0.0.0.0");
    EXPECT_EQ(TqmIPAddress::CreateIpAddress("", AF_INET6)->ToString(), "::");
    // A text wins over the family.
    EXPECT_EQ(TqmIPAddress::CreateIpAddress("::1", AF_INET)->Family(), AF_INET6);
}

TEST(IPAddress, Ports) {
    TqmIPAddress4 v4;
    ASSERT_TRUE(v4.Parse("127.0.0.1"));
    TqmIPAddress6 v6;
    ASSERT_TRUE(v6.Parse("::1"));
    // The IPv6 class also accepts IPv4 text, and ports must work the same there although the
    // socket address has another layout.
    TqmIPAddress6 v6OfV4;
    ASSERT_TRUE(v6OfV4.Parse("127.0.0.1"));
    for (TqmIPAddress* address : std::initializer_list<TqmIPAddress*>{&v4, &v6, &v6OfV4}) {
        address->SetPort(25);
        EXPECT_EQ(address->Port(), 25);
        // 65536 + 110 is 65646, whose low 16 bits are 110. Too large a value is cut without an
        // error, while a negative one raises -3.
        address->SetPort(65536 + 110);
        EXPECT_EQ(address->Port(), 110) << "only the low 16 bits count";
        EXPECT_EQ(ErrorCodeOf([&] { address->SetPort(-1); }), -3);
    }
    // Before any address is set the port reads as 0, but setting one raises the invalid-host
    // error.
    TqmIPAddress6 empty;
    EXPECT_EQ(empty.Port(), 0);
    EXPECT_EQ(ErrorCodeOf([&] { empty.SetPort(25); }), -2);
}

TEST(IPAddress, Families) {
    TqmIPAddress4 v4;
    // The IPv4 class refuses the other family, and the IPv6 class refuses one that is not an
    // Internet family.
    EXPECT_EQ(ErrorCodeOf([&] { v4.SetFamily(AF_INET6); }), -7);
    TqmIPAddress6 v6;
    EXPECT_EQ(ErrorCodeOf([&] { v6.SetFamily(AF_UNIX); }), -7);
    v6.SetAnyAddress(AF_INET6);
    EXPECT_EQ(v6.ToString(), "::");
    EXPECT_EQ(TqmIPAddress::CreateAny(AF_INET)->ToString(), "0.0.0.0");
    EXPECT_EQ(TqmIPAddress::CreateByFamily(AF_INET6)->Family(), AF_INET6);
}

TEST(IPAddress, IPv4ParserKeepsInetAddrBehaviour) {
    TqmIPAddress4 v4;
    // In a short form the last number fills all the remaining bytes, so the 1 in 127.1 becomes
    // 0.0.1.
    EXPECT_TRUE(v4.Parse("127.1"));
    EXPECT_EQ(v4.ToString(), "127.0.0.1");
    // inet_addr cannot tell this address from its failure value.
    EXPECT_FALSE(v4.Parse("255.255.255.255"));
    // getaddrinfo can, so the address is still an IP address.
    EXPECT_TRUE(TqmIPAddress::IsIpAddress("255.255.255.255"));
}

TEST(HostResolver, AddressTextComesBackUnchanged) {
    EXPECT_EQ(ResolveHost("10.9.8.7", false), "10.9.8.7");
    // Text that is already an address is returned as written, not in the printed form FE80::1.
    EXPECT_EQ(ResolveHost("fe80::0001", true), "fe80::0001");
}

TEST(HostResolver, ResolvesLocalhost) {
    EXPECT_EQ(ResolveHost("localhost", false), "127.0.0.1");
    TStringList list;
    // An entry from before the call must be gone afterwards: the list is replaced, not added to.
    list.Add("stale");
    TqmHostResolver6(false).GetHostIPList("localhost", list);
    ASSERT_GE(list.Count(), 1);
    EXPECT_EQ(list.IndexOf("stale"), -1);
    EXPECT_NE(list.IndexOf("127.0.0.1"), -1);
    // IndexOf gives the first position of a text, so a repeated address would return a position
    // below i.
    for (int i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.IndexOf(list[i]), i) << "one entry per address: " << list[i];
}

TEST(HostResolver, FallsBackToTheOtherFamily) {
    // Needs a name the hosts file gives IPv6 addresses only; looking one up
    // elsewhere would reach the outside network.
    std::ifstream hosts("/etc/hosts");
    bool v4 = false, v6 = false;
    for (std::string line; std::getline(hosts, line);) {
        // Cuts off a comment; without a '#', find returns npos and the whole line stays. The first
        // word is then the address and the others are its names.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address, name;
        words >> address;
        while (words >> name)
            if (name == "ip6-localhost")
                (address.find(':') != std::string::npos ? v6 : v4) = true;
    }
    // The name must have an IPv6 address and no IPv4 one, or the fallback would not be what is
    // tested.
    if (v4 || !v6)
        GTEST_SKIP() << "the hosts file has no IPv6-only ip6-localhost";
    // The false asks for IPv4 first; as the name has none, the IPv6 address is returned instead of
    // an error.
    EXPECT_EQ(ResolveHost("ip6-localhost", false), "::1");
}

TEST(HostResolver, LocalHostName) {
    EXPECT_FALSE(GetLocalHostName().empty());
}
