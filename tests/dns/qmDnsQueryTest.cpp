// The DNS query client against the private NSD pair, and against scripted
// UDP and TCP responders for replies no real server sends.

#include "postgauge/dns/qmDnsQuery.h"

#include "dns/qmDnsQueryNsd.h"
#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using namespace qm;

namespace {

// A file in a private temporary directory, removed with it.
class TTempFile {
public:
    explicit TTempFile(const std::string& AContents) {
        char pattern[] = "/tmp/qm-dnsquery-conf-XXXXXX";
        FDirectory = mkdtemp(pattern) ? pattern : "";
        // The stream is a temporary, so the file is written and closed before the constructor
        // returns and a query can read it at once.
        std::ofstream(Path()) << AContents;
    }
    ~TTempFile() {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(FDirectory, ignored);
    }
    std::string Path() const { return FDirectory + "/resolv.conf"; }

private:
    std::string FDirectory;
};

std::string Bytes(TqmDnsMessage& AMessage) {
    TMemoryStream stream;
    AMessage.Build(stream, 0xFFFF);
    return stream.DataString();
}

// The reply of AQuery's TXT question with one record of AText; AIdChange and
// AName forge the ID or the question.
std::string TxtReply(const TqmDnsMessage& AQuery, const std::string& AText, int AIdChange = 0,
                     const std::string& AName = {}) {
    TqmDnsMessage reply;
    // The mask keeps a forged ID within 16 bits: 65535 with a change of 1 becomes 0.
    reply.Header().SetID((AQuery.Header().ID() + AIdChange) & 0xFFFF);
    reply.Queries().Assign(AQuery.Queries());
    // The question is renamed before the record takes its name from it, so a forged reply agrees
    // with itself and differs from the query alone.
    if (!AName.empty())
        reply.Queries().Items(0)->SetName(AName);
    auto txt = std::make_unique<TqmDnsTXTRecord>();
    txt->SetName(reply.Queries().Items(0)->Name());
    txt->SetTTL(60);
    txt->SetText(AText);
    reply.Answers().Add(std::move(txt));
    return Bytes(reply);
}

// A reply without answers that names ANameServer as the server to ask, with
// AGlue as its address when given.
std::string Referral(const TqmDnsMessage& AQuery, const std::string& ANameServer,
                     const std::string& AGlue = {}) {
    TqmDnsMessage reply;
    reply.Header().SetID(AQuery.Header().ID());
    reply.Queries().Assign(AQuery.Queries());
    auto ns = std::make_unique<TqmDnsNSRecord>();
    // The delegation belongs to "test", a parent of the names the referral tests ask for, so it
    // applies to their questions.
    ns->SetName("test");
    ns->SetNameServer(ANameServer);
    reply.NameServers().Add(std::move(ns));
    if (!AGlue.empty()) {
        auto a = std::make_unique<TqmDnsARecord>();
        // The glue record bears the name server's own name, which is what ties the address to the
        // NS record above.
        a->SetName(ANameServer);
        a->SetIPAddress(AGlue);
        reply.AdditionalRecords().Add(std::move(a));
    }
    return Bytes(reply);
}

// Builds a reply with one address record for the asked name. ID and question are copied from the
// query, so the client can match the reply to it.
std::string AReply(const TqmDnsMessage& AQuery, const std::string& AAddress) {
    TqmDnsMessage reply;
    reply.Header().SetID(AQuery.Header().ID());
    reply.Queries().Assign(AQuery.Queries());
    auto a = std::make_unique<TqmDnsARecord>();
    a->SetName(AQuery.Queries().Items(0)->Name());
    a->SetIPAddress(AAddress);
    reply.Answers().Add(std::move(a));
    return Bytes(reply);
}

// A name server on a loopback address that answers each query with the
// datagrams its script makes, some of them from a second socket (another
// source port). It runs on its own thread with its own sockets.
class TScriptedUdpResponder {
public:
    struct TDatagram {
        std::string Bytes;
        bool FromOtherPort = false;
    };
    using TScript = std::function<std::vector<TDatagram>(const TqmDnsMessage& AQuery)>;

    TScriptedUdpResponder(TScript AScript, const std::string& AAddress = "127.0.0.1", int APort = 0)
        : FScript(std::move(AScript)), FAddress(AAddress) {
        // Port 0 lets the system choose a free port, which getsockname then reads back for Port().
        // The thread starts last because Serve uses both the sockets and the stop event.
        FSocket = Bound(APort);
        FOther = Bound(0);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        FStop = eventfd(0, EFD_CLOEXEC);
        FThread = std::thread([this] { Serve(); });
    }
    ~TScriptedUdpResponder() {
        const uint64_t one = 1;
        // Serve polls without a time limit, so this write is what wakes it. The join comes before
        // the closes, so no descriptor is closed while the thread may still use it.
        [[maybe_unused]] const ssize_t written = write(FStop, &one, sizeof one);
        FThread.join();
        for (int handle : {FSocket, FOther, FStop})
            close(handle);
    }
    // The thread holds a pointer to this object and the destructor closes its descriptors, so the
    // object must not be copied.
    TScriptedUdpResponder(const TScriptedUdpResponder&) = delete;
    TScriptedUdpResponder& operator=(const TScriptedUdpResponder&) = delete;

    int Port() const { return FPort; }
    int Queries() const { return FQueries; }

private:
    int Bound(int APort) {
        const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Address(APort);
        // A failed bind is recorded as a non-fatal failure, since a fatal gtest assertion cannot
        // be used in a function that returns a value. The handle is returned all the same.
        if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind " << FAddress << ":" << APort;
        return handle;
    }
    sockaddr_in Address(int APort) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(APort));
        inet_pton(AF_INET, FAddress.c_str(), &address.sin_addr);
        return address;
    }

    void Serve() {
        pollfd fds[2] = {{FSocket, POLLIN, 0}, {FStop, POLLIN, 0}};
        // The stop event is tested before the socket is read, so it wins when both are ready. With
        // no stop event, it was the socket that woke the poll.
        while (poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN)) {
            char buffer[4096];
            sockaddr_in client{};
            socklen_t length = sizeof client;
            const ssize_t n = recvfrom(FSocket, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&client), &length);
            if (n <= 0)
                continue;
            // Counted before parsing, so a query that cannot be parsed still shows in Queries().
            // An empty datagram does not.
            ++FQueries;
            TqmDnsMessage query;
            TMemoryStream data(std::string_view(buffer, size_t(n)));
            try {
                query.Parse(data);
            } catch (const EqmError&) {
                continue;
            }
            // The datagrams leave in the script's order and go to the address the query came from.
            // A script can therefore place forged replies ahead of the genuine one.
            for (const TDatagram& datagram : FScript(query))
                sendto(datagram.FromOtherPort ? FOther : FSocket, datagram.Bytes.data(),
                       datagram.Bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                       length);
        }
    }

    TScript FScript;
    std::string FAddress;
    int FSocket = -1;
    int FOther = -1;
    int FStop = -1;
    int FPort = 0;
    // Atomic because the responder's thread increments it while the test's thread reads it.
    std::atomic<int> FQueries{0};
    std::thread FThread;
};

void UseServer(TqmDnsQuery& AQuery, const std::string& AServer, int APort, int ATimeOut = 3000) {
    AQuery.SetServer(AServer);
    AQuery.SetPort(APort);
    AQuery.SetTimeOut(ATimeOut);
}

// Throws when the record is of another class, which ends the test there instead of letting it go
// on with a null pointer.
template <class T> const T& AnswerAt(TqmDnsQuery& AQuery, int AIndex) {
    const auto* record = dynamic_cast<const T*>(AQuery.Response().Answers().Items(AIndex));
    if (!record)
        throw std::runtime_error("answer " + std::to_string(AIndex) + " has another class");
    return *record;
}

// Returns 0 when the action raises nothing, so a test can compare with 0 to expect success.
// Exceptions other than EqmSocketError pass through and fail the test.
int ErrorCodeOf(const std::function<void()>& AAction, std::string* AMessage = nullptr) {
    try {
        AAction();
    } catch (const EqmSocketError& error) {
        if (AMessage)
            *AMessage = error.what();
        return error.ErrorCode();
    }
    return 0;
}

// A TCP message: a 2-byte length field and that many bytes.
bool IsFramed(TStream& AData) {
    // The length is read high byte first: a message of 300 bytes starts with 1 and 44 and makes a
    // stream of 302. A UDP message has its ID in that place. The zeros give a defined value when
    // the stream is shorter than two bytes.
    uint8_t length[2] = {0, 0};
    AData.Read(length, 2);
    // The stream belongs to the caller, so it is put back to its start after the peek.
    AData.SetPosition(0);
    return AData.Size() == 2 + (length[0] << 8 | length[1]);
}

class DnsQueryNsd : public TqmDnsQueryNsd {
protected:
    void UseNsd(TqmDnsQuery& AQuery) { UseServer(AQuery, Value("SERVER"), Port()); }
};

} // namespace

TEST_F(DnsQueryNsd, TxtRecordsGiveTheirWholeText) {
    TqmDnsQuery query;
    UseNsd(query);
    // A record of several character-strings is one text, so a 2048-bit key stays whole.
    EXPECT_EQ(query.ResolveTXT(Name("split")), "part one, part two");
    EXPECT_EQ(query.ResolveTXT(Value("DKIM_NAME")), Value("DKIM_RECORD"));
    // One character-string holds at most 255 bytes, so a longer record proves that several were
    // joined without a separator.
    EXPECT_GT(Value("DKIM_RECORD").size(), 255u);

    // Two records: each in double quotes, joined with a comma, in the server's order.
    const std::string two = query.ResolveTXT(Name("two"));
    EXPECT_TRUE(two == "\"first text\",\"second text\"" || two == "\"second text\",\"first text\"")
        << two;
    EXPECT_EQ(query.Response().Answers().Count(), 2);
    // The name server list is filled from a reply that has answers too, not just from a referral.
    EXPECT_EQ(query.NameServers().Lines(), std::vector<std::string>{Name("ns1")});
    EXPECT_EQ(query.Server(), Value("SERVER"));
}

TEST_F(DnsQueryNsd, OtherRecordTypesFillResponseAndResultLists) {
    TqmDnsQuery query;
    UseNsd(query);

    query.Resolve(Name("host"), cDnsTypeA);
    ASSERT_EQ(query.Response().Answers().Count(), 1);
    EXPECT_EQ(AnswerAt<TqmDnsARecord>(query, 0).IPAddress(), "192.0.2.10");

    query.Resolve(Name("host"), cDnsTypeAAAA);
    ASSERT_EQ(query.Response().Answers().Count(), 1);
    // The expected text is in upper-case hexadecimal with the run of zero groups shortened.
    EXPECT_EQ(AnswerAt<TqmDnsAAAARecord>(query, 0).IPv6Address(), "2001:DB8::1");

    // "www" is an alias, so the reply holds the CNAME record first and then the address of its
    // target. Aliases lists the alias itself, not the name it points to.
    query.Resolve(Name("www"), cDnsTypeA);
    ASSERT_EQ(query.Response().Answers().Count(), 2);
    EXPECT_EQ(AnswerAt<TqmDnsCNAMERecord>(query, 0).PrimaryName(), Name("host"));
    EXPECT_EQ(AnswerAt<TqmDnsARecord>(query, 1).IPAddress(), "192.0.2.10");
    EXPECT_EQ(query.Aliases().Lines(), std::vector<std::string>{Name("www")});

    // The mail server's address comes as an additional record.
    query.Resolve(Value("ZONE"), cDnsTypeMX);
    ASSERT_EQ(query.Response().Answers().Count(), 1);
    EXPECT_EQ(AnswerAt<TqmDnsMXRecord>(query, 0).Preference(), 10);
    EXPECT_EQ(AnswerAt<TqmDnsMXRecord>(query, 0).MailServer(), Name("mail"));
    bool found = false;
    for (int i = 0; i < query.HostList().Count(); ++i)
        found = found || (query.HostList().Items(i)->Name() == Name("mail") &&
                          query.HostList().Items(i)->IPAddress() == "192.0.2.25");
    EXPECT_TRUE(found);
    EXPECT_TRUE(query.Aliases().Empty()); // the lists are the last query's only
    // An MX answer is read from Response; it does not enter MailServers.
    EXPECT_EQ(query.MailServers().Count(), 0);
}

TEST_F(DnsQueryNsd, NameWithoutRecordsRaisesNoSuchName) {
    TqmDnsQuery query;
    UseNsd(query);
    std::string message;
    // The error code is the reply's own response code, 3 for a name that does not exist. The reply
    // is stored before the error is raised, so the question can still be read from Response
    // afterwards.
    EXPECT_EQ(ErrorCodeOf([&] { query.ResolveTXT(Value("MISSING_NAME")); }, &message), 3);
    EXPECT_EQ(message, "No such name");
    ASSERT_EQ(query.Response().Queries().Count(), 1);
    EXPECT_EQ(query.Response().Queries().Items(0)->Name(), Value("MISSING_NAME"));
    EXPECT_EQ(query.Server(), Value("SERVER"));

    // The question goes out in the name's ASCII form.
    EXPECT_EQ(ErrorCodeOf([&] { query.ResolveTXT(Name("bücher")); }), 3);
    EXPECT_EQ(query.Response().Queries().Items(0)->Name(), Name("xn--bcher-kva"));
}

TEST_F(DnsQueryNsd, ReferralIsFollowedOnlyWhenAsked) {
    const std::string child = Value("CHILD_ZONE");
    TqmDnsQuery query;
    UseNsd(query);

    // Not followed: the referral is the reply.
    EXPECT_EQ(query.ResolveTXT(child), "");
    EXPECT_EQ(query.Response().Answers().Count(), 0);
    EXPECT_EQ(query.NameServers().Lines(), std::vector<std::string>{"ns." + child});
    ASSERT_EQ(query.HostList().Count(), 1);
    EXPECT_EQ(query.HostList().Items(0)->IPAddress(), Value("CHILD_SERVER"));
    // No server information is set as long as no referral has been followed.
    EXPECT_EQ(query.NameServerInfo(), nullptr);

    query.SetUseRecursiveQueries(true);
    // With recursion on, the same question goes first to the parent and then to the address in the
    // referral, whose reply becomes the result.
    EXPECT_EQ(query.ResolveTXT(child), "delegated text");
    ASSERT_NE(query.NameServerInfo(), nullptr);
    EXPECT_EQ(query.NameServerInfo()->IPAddress(), Value("CHILD_SERVER"));
    EXPECT_EQ(query.NameServerInfo()->Name(), "ns." + child);
    EXPECT_EQ(query.Server(), Value("SERVER")); // restored after the referral

    // With no level left to follow, the last referral stays the reply.
    query.SetMaxRecursiveQueries(0);
    EXPECT_EQ(query.ResolveTXT(child), "");
    EXPECT_EQ(query.NameServers().Lines(), std::vector<std::string>{"ns." + child});
}

// The callbacks record how each message travelled. Automatic mode sends over UDP, finds the
// truncation flag and sends again over TCP, hence {false, true}. UDP alone keeps the cut reply
// with its flag set, and TCP alone gets the whole answer in one exchange.
TEST_F(DnsQueryNsd, TruncatedUdpAnswerIsAskedAgainOverTcp) {
    struct Case {
        TqmDnsProtocol protocol;
        std::vector<bool> sentOverTcp; // one entry per query sent
        bool wholeAnswer;
    } cases[] = {
        {dpAutodetect, {false, true}, true},
        {dpUseUdp, {false}, false},
        {dpUseTcp, {true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        TqmDnsQuery query;
        UseNsd(query);
        query.SetProtocol(c.protocol);
        std::vector<bool> sentOverTcp;
        std::vector<std::string> received;
        query.OnSendPacket = [&](TComponent*, TStream& AData) {
            sentOverTcp.push_back(IsFramed(AData));
        };
        query.OnReceivePacket = [&](TComponent*, TStream& AData) {
            // The packet is copied because the stream is lent to the callback, while the sizes are
            // checked after the query has ended.
            received.emplace_back(size_t(AData.Size()), '\0');
            AData.ReadBuffer(received.back().data(), AData.Size());
        };
        query.ResolveTXT(Value("BIG_NAME"));
        EXPECT_EQ(sentOverTcp, c.sentOverTcp);
        // This must be a fatal check: it guarantees that received is not empty before back() is
        // called on it below.
        ASSERT_EQ(received.size(), c.sentOverTcp.size());
        EXPECT_EQ(query.Response().Header().IsTruncated(), !c.wholeAnswer);
        if (c.wholeAnswer) {
            ASSERT_EQ(query.Response().Answers().Count(), 30);
            EXPECT_EQ(AnswerAt<TqmDnsTXTRecord>(query, 29).Text().size(), 100u);
            // Thirty texts of 100 bytes make at least 3000 bytes, so a whole answer is far beyond
            // this bound.
            EXPECT_GT(received.back().size(), 1232u);
        } else {
            EXPECT_LT(query.Response().Answers().Count(), 30);
            // A UDP reply stays within 512 bytes, the datagram size the client starts with.
            EXPECT_LE(received.back().size(), 512u);
        }
    }
}

TEST_F(DnsQueryNsd, ServersComeFromTheResolverConfigurationInOrder) {
    // The first server does not answer; the second is the test zone's.
    const TTempFile config("# resolver\nnameserver 127.0.0.9\nnameserver " + Value("SERVER") +
                           "\n");
    TqmDnsQuery query;
    query.SetResolverConfigFile(config.Path());
    query.SetPort(Port());
    // The silent first server costs one whole time-out before the second is tried, so a short one
    // keeps the test quick.
    query.SetTimeOut(300);
    EXPECT_EQ(query.ResolveTXT(Name("split")), "part one, part two");
    EXPECT_EQ(query.RootNameServers().Lines(),
              (std::vector<std::string>{"127.0.0.9", Value("SERVER")}));
    // No server was set by hand; after success, Server() names the one from the list that
    // answered.
    EXPECT_EQ(query.Server(), Value("SERVER"));
}

TEST_F(DnsQueryNsd, FailureOfEveryListedServerIsRaised) {
    TqmDnsQuery query;
    // With detection off, the list set below is used as it stands and the machine's own
    // configuration plays no part.
    query.SetAutodetectServer(false);
    query.SetPort(Port());
    query.SetTimeOut(300);

    query.SetRootNameServers(TStrings{"127.0.0.9"});
    std::string message;
    EXPECT_EQ(ErrorCodeOf([&] { query.ResolveTXT(Name("split")); }, &message), cTimeoutError);
    EXPECT_EQ(message, STimeoutError);
    // A failed query leaves no server behind: the property is as empty as it was before the call.
    EXPECT_EQ(query.Server(), "");

    // The first server times out and the second reports a missing name. The error of the last
    // server tried is the one raised, not the earlier time-out.
    query.SetRootNameServers(TStrings{"127.0.0.9", Value("SERVER")});
    EXPECT_EQ(ErrorCodeOf([&] { query.ResolveTXT(Value("MISSING_NAME")); }), cDnsNameError);
    EXPECT_EQ(query.Server(), "");
}

TEST(DnsQueryResolverConfig, NameserverLinesInOrderEachOnce) {
    const TTempFile config("; comment\n"
                           "search example.org\n"
                           "nameserver 192.0.2.1\n"
                           "  nameserver\t192.0.2.2   # the second\n"
                           "#nameserver 192.0.2.3\n"
                           "nameservers 192.0.2.4\n"
                           "nameserver\n"
                           "nameserver 192.0.2.1\n"
                           "nameserver ::1\n"
                           "options ndots:2");
    TqmDnsQuery query;
    query.SetResolverConfigFile(config.Path());
    TStringList servers{"192.0.2.2"};
    // The call adds to the list it is given and does not clear it, so the entry already there
    // keeps its first place.
    query.GetDnsServers(servers);
    EXPECT_EQ(servers.Lines(), (std::vector<std::string>{"192.0.2.2", "192.0.2.1", "::1"}));

    query.SetResolverConfigFile(config.Path() + ".missing");
    servers.Clear();
    // A configuration file that does not exist adds no servers and raises nothing.
    query.GetDnsServers(servers);
    EXPECT_TRUE(servers.Empty());
}

TEST(DnsQueryReplies, ForgedRepliesAreIgnoredWhileTheWaitGoesOn) {
    // The genuine reply is sent last, so the query can succeed only by passing over the five
    // datagrams before it: another source port, another ID, another question, unparsable bytes and
    // an empty datagram.
    TScriptedUdpResponder responder([](const TqmDnsMessage& AQuery) {
        return std::vector<TScriptedUdpResponder::TDatagram>{
            {TxtReply(AQuery, "from another port"), true},
            {TxtReply(AQuery, "wrong ID", 1)},
            {TxtReply(AQuery, "wrong question", 0, "other.test")},
            {"\x01\x02garbage"},
            {std::string()},
            {TxtReply(AQuery, "genuine")},
        };
    });
    TqmDnsQuery query;
    UseServer(query, "127.0.0.1", responder.Port());
    int received = 0;
    query.OnReceivePacket = [&](TComponent*, TStream&) { ++received; };
    EXPECT_EQ(query.ResolveTXT("name.test"), "genuine");
    // The receive event fires for the accepted reply alone, not for the datagrams passed over.
    EXPECT_EQ(received, 1);
    // The stray datagram did not move the peer: the next query goes to the server still.
    EXPECT_EQ(query.ResolveTXT("Name.Test."), "genuine");
    // One query per call: an ignored datagram does not make the client send again.
    EXPECT_EQ(responder.Queries(), 2);
}

TEST(DnsQueryReplies, OnlyForgedRepliesEndInTimeOut) {
    // Both replies arrive well before the time-out, so the time-out error shows that neither was
    // accepted and that neither ended the wait with an error of its own.
    TScriptedUdpResponder responder([](const TqmDnsMessage& AQuery) {
        return std::vector<TScriptedUdpResponder::TDatagram>{{TxtReply(AQuery, "x", 1)},
                                                             {TxtReply(AQuery, "y", 0, "a.b")}};
    });
    TqmDnsQuery query;
    UseServer(query, "127.0.0.1", responder.Port(), 300);
    EXPECT_EQ(ErrorCodeOf([&] { query.ResolveTXT("name.test"); }), cTimeoutError);
}

TEST(DnsQueryReplies, GluelessReferralAsksForTheServersAddress) {
    // The parent refers to a name server without its address; asked for it, it
    // gives the address of a second responder on the same port.
    std::unique_ptr<TScriptedUdpResponder> child;
    TScriptedUdpResponder parent([](const TqmDnsMessage& AQuery) {
        const TqmDnsRecord& question = *AQuery.Queries().Items(0);
        if (question.RecordType() == cDnsTypeA && question.Name() == "ns.child.test")
            return std::vector<TScriptedUdpResponder::TDatagram>{{AReply(AQuery, "127.0.0.3")}};
        return std::vector<TScriptedUdpResponder::TDatagram>{{Referral(AQuery, "ns.child.test")}};
    });
    // The child is made after the parent because it needs the parent's port: the query has one
    // port for all the servers it asks. Two loopback addresses let both responders bind it.
    child = std::make_unique<TScriptedUdpResponder>(
        [](const TqmDnsMessage& AQuery) {
            return std::vector<TScriptedUdpResponder::TDatagram>{{TxtReply(AQuery, "child")}};
        },
        "127.0.0.3", parent.Port());

    TqmDnsQuery query;
    query.SetAutodetectServer(false);
    query.SetRootNameServers(TStrings{"127.0.0.1"});
    query.SetPort(parent.Port());
    query.SetTimeOut(2000);
    query.SetUseRecursiveQueries(true);
    EXPECT_EQ(query.ResolveTXT("www.child.test"), "child");
    ASSERT_NE(query.NameServerInfo(), nullptr);
    EXPECT_EQ(query.NameServerInfo()->IPAddress(), "127.0.0.3");
    // The look-up of the server's address is a query of its own, yet the caller's question must
    // still be in place when it is over.
    EXPECT_EQ(query.Query().Queries().Items(0)->Name(), "www.child.test");
    EXPECT_EQ(query.Server(), "127.0.0.1");
    // The parent sees the original question and the address question; the child sees the original
    // one.
    EXPECT_EQ(parent.Queries(), 2);
    EXPECT_EQ(child->Queries(), 1);
}

TEST(DnsQueryReplies, FailureOfTheDelegatedServerIsRaised) {
    // The glue names an address where no server answers.
    TScriptedUdpResponder parent([](const TqmDnsMessage& AQuery) {
        return std::vector<TScriptedUdpResponder::TDatagram>{
            {Referral(AQuery, "ns.gone.test", "127.0.0.4")}};
    });
    TqmDnsQuery query;
    UseServer(query, "127.0.0.1", parent.Port(), 300);
    query.SetUseRecursiveQueries(true);
    // Once a referral is being followed, a silent delegated server raises its time-out. The call
    // does not fall back to an empty text as if the referral were the answer.
    EXPECT_EQ(ErrorCodeOf([&] { query.ResolveTXT("www.gone.test"); }), cTimeoutError);
    // The referral stays readable, and the server is the one set.
    EXPECT_EQ(query.Response().NameServers().Count(), 1);
    EXPECT_EQ(query.Server(), "127.0.0.1");
}

TEST(DnsQueryReplies, ReferralsThatNeverEndStopAtTheDepthLimit) {
    // Every answer, also to the name server's address, is a referral to a
    // server whose address must be asked for again.
    TScriptedUdpResponder responder([](const TqmDnsMessage& AQuery) {
        return std::vector<TScriptedUdpResponder::TDatagram>{{Referral(AQuery, "ns.loop.test")}};
    });
    TqmDnsQuery query;
    query.SetAutodetectServer(false);
    query.SetRootNameServers(TStrings{"127.0.0.1"});
    query.SetPort(responder.Port());
    query.SetUseRecursiveQueries(true);
    // Reaching the limit is not an error: the last referral is the reply, and as it has no answers
    // the text is empty.
    EXPECT_EQ(query.ResolveTXT("www.loop.test"), "");
    EXPECT_EQ(query.Response().NameServers().Count(), 1);
    // The first query is free and each further one uses up a level, address look-ups included. A
    // limit of 4 would thus allow 5 queries in all. If the nested look-ups had a count of their
    // own, the total would be higher.
    EXPECT_EQ(responder.Queries(), 1 + query.MaxRecursiveQueries());
}

TEST(DnsQueryTcp, ReplyIsAssembledFromPiecesOrRefusedWhenCut) {
    TqmDnsQuery query;
    // The question is built by hand because Resolve() without arguments sends Query() as it is.
    // The reply can then be prepared in advance with the same ID.
    query.Query().Header().SetIsQuery(true);
    auto question = std::make_unique<TqmDnsTXTRecord>();
    question->SetName("pieces.test");
    query.Query().Queries().Add(std::move(question));
    std::string framed = TxtReply(query.Query(), std::string(300, 'p'));
    // Puts the TCP length before the message, high byte first. The size is taken before the
    // insertion, so it does not count the two bytes themselves.
    framed.insert(0, std::string{char(framed.size() >> 8), char(framed.size() & 0xFF)});
    // The two length bytes and the message, so the server takes in the whole request before it
    // starts to reply.
    const size_t querySize = 2 + Bytes(query.Query()).size();

    // The first case delivers 1 byte, 9 bytes and the rest, so one read gives neither the whole
    // length nor the whole message. The second announces the full length but sends half of the
    // bytes before the connection closes.
    struct Case {
        std::vector<std::string> pieces; // sent with a pause between them
        bool cut;
    } cases[] = {
        // The length field itself is split.
        {{framed.substr(0, 1), framed.substr(1, 9), framed.substr(10)}, false},
        {{framed.substr(0, framed.size() / 2)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces.size());
        TqmScriptedServer server;
        server.Read(querySize);
        for (const std::string& piece : c.pieces)
            server.Send(piece).Wait(30);
        server.Close();
        server.Start();
        // The same query object runs both cases, so it must connect to the new server's port and
        // keep nothing of the earlier exchange.
        UseServer(query, "127.0.0.1", server.Port());
        query.SetProtocol(dpUseTcp);
        std::string message;
        const int code = ErrorCodeOf([&] { query.Resolve(); }, &message);
        if (c.cut) {
            // A reply that ends early is refused with a size error; the half that did arrive is
            // not handed out as an answer.
            EXPECT_EQ(code, cDnsInvalidSize);
            EXPECT_EQ(message, SDnsInvalidSize);
        } else {
            EXPECT_EQ(code, 0) << message;
            ASSERT_EQ(query.Response().Answers().Count(), 1);
            EXPECT_EQ(AnswerAt<TqmDnsTXTRecord>(query, 0).Text(), std::string(300, 'p'));
        }
        // Waiting comes first, so that the server has finished its script when its failure text is
        // read.
        EXPECT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failure(), "");
    }
}

TEST(DnsQueryComponent, SettersReachTheClientsThatExist) {
    TqmDnsQuery query;
    int changes = 0;
    int setups = 0;
    query.OnChanged = [&](TComponent*) { ++changes; };
    query.OnSetupUdpClient = [&](TComponent*, TqmUdpClient*) { ++setups; };
    query.SetTimeOut(5000); // the default: no change
    EXPECT_EQ(changes, 0);

    // The UDP client is made on first use, which is when the setup event fires. The time-out set
    // earlier fired neither event: its value was the current one and no client existed.
    TqmUdpClient& udp = query.UdpClient();
    EXPECT_EQ(setups, 1);
    EXPECT_EQ(udp.DatagramSize(), 512);
    EXPECT_EQ(udp.Port(), 53);
    query.SetTimeOut(1234);
    query.SetServer("192.0.2.53");
    // One change event for each of the two setters, as both gave a new value. The values also
    // reach the client that already exists.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(udp.TimeOut(), 1234);
    EXPECT_EQ(udp.Server(), "192.0.2.53");

    TqmTcpClient& tcp = query.TcpClient();
    // The TCP client is made after the time-out was changed and takes the current value on
    // creation. The batch size below goes the other way, from the setter to a client already
    // there.
    EXPECT_EQ(tcp.TimeOut(), 1234);
    EXPECT_EQ(tcp.BatchSize(), 16384);
    query.SetBatchSize(4096);
    EXPECT_EQ(tcp.BatchSize(), 4096);
}

// The server's own name is looked up off the thread: a look-up that never
// answers ends with the time-out, or at once with a Close posted meanwhile.
TEST(DnsQueryServerName, LookUpIsBoundedAndEndedByClose) {
    // The sleep is far longer than the limit checked at the end, so waiting for the look-up would
    // fail the test. The function captures nothing, so a look-up that is still asleep uses no
    // local of this test.
    const auto neverAnswers = [](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        return TqmAddressList{"127.0.0.1"};
    };
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "posted Close" : "time-out");
        TqmUdpClient client;
        // In the Close case the time-out lies beyond the checked limit, so it cannot be what ends
        // the wait in time.
        client.SetTimeOut(closed ? 5000 : 300);
        client.Connection().SetHostLookUp(neverAnswers);
        auto& queue = TqmMessageQueue::Current();
        // The timer belongs to this thread's message queue, the same thread that is held in Open.
        // Close can therefore run only if Open handles messages while it waits. In the time-out
        // case the timer fires as well and does nothing, which shows that a message alone does not
        // end the wait.
        const unsigned timer = queue.SetTimer(200, [&] {
            if (closed)
                client.Close();
        });
        const uint32_t start = GetTickCount();
        int code = 0;
        try {
            client.Open("dns.test", 53);
        } catch (const EqmSocketError& e) {
            code = e.ErrorCode();
        }
        // Stopped after both outcomes, before the client goes out of scope, because the callback
        // refers to it.
        queue.KillTimer(timer);
        EXPECT_EQ(code, closed ? WSAENOTSOCK : cTimeoutError);
        // The waits should end after about 200 or 300 milliseconds; the margin up to 1000 absorbs
        // a slow machine and still excludes the 3000 of the look-up.
        EXPECT_LT(TicksSince(start), 1000u);
        EXPECT_FALSE(client.Active());
    }
}
