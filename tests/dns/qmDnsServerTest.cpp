// The test zone of scripts/peers/nsd, read with dig and with our own messages
// over raw UDP and TCP sockets.

#include "postgauge/dns/qmDnsMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qm;

namespace {

// Checks a parent and a child name server that a shell script starts once for the whole suite. The
// script prints KEY=value lines, which go into a static map, and the tests take their names,
// addresses, port and expected record text from it. Questions go out in two ways: through dig,
// whose printed text is compared, or through Ask, which builds a message, sends it over a raw
// socket and parses the bytes that return. The map is filled before the first test, and SetUp
// skips or fails a test when that did not work.
struct TCommandResult {
    // Stays -1 when the command could not be started or did not exit normally, so it never looks
    // like a real exit code.
    int Status = -1;
    std::string Output;
};

TCommandResult RunCommand(const std::string& ACommand) {
    TCommandResult result;
    FILE* pipe = popen(ACommand.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    // Reads to the end before pclose, since closing early would lose output and could end the
    // command with SIGPIPE. Only standard output arrives here; a caller that wants the error text
    // adds 2>&1.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.Output.append(buffer, n);
    const int status = pclose(pipe);
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Empty lines are dropped, so a dig run that prints nothing gives an empty vector, which stands
// for "no records" in the tests.
std::vector<std::string> Lines(const std::string& AText) {
    std::vector<std::string> lines;
    std::istringstream stream(AText);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// A descriptor closed when it goes out of scope.
struct TDescriptor {
    int Value;
    explicit TDescriptor(int AValue) : Value(AValue) {}
    ~TDescriptor() {
        // A failed socket call leaves -1 here, which must not reach close.
        if (Value >= 0)
            close(Value);
    }
    // A copy would close the same number twice, and by then it may belong to another open
    // descriptor.
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
};

sockaddr_in Loopback(const std::string& AAddress, int APort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(APort));
    inet_pton(AF_INET, AAddress.c_str(), &address.sin_addr);
    return address;
}

// A timeout after five seconds (0) and an error (-1) both give false, so a silent server fails the
// test instead of hanging it.
bool WaitReadable(int AHandle) {
    pollfd entry{AHandle, POLLIN, 0};
    return poll(&entry, 1, 5000) == 1;
}

std::string ExchangeUdp(const std::string& AServer, int APort, const std::string& AQuery) {
    TDescriptor socket_(socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in address = Loopback(AServer, APort);
    if (sendto(socket_.Value, AQuery.data(), AQuery.size(), 0,
               reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        !WaitReadable(socket_.Value))
        throw std::runtime_error("no UDP reply");
    // A UDP length field cannot exceed 65535, so recv has no reason to cut the datagram.
    std::string reply(65535, '\0');
    const ssize_t n = recv(socket_.Value, reply.data(), reply.size(), 0);
    reply.resize(n > 0 ? size_t(n) : 0);
    return reply;
}

// TCP may deliver a message in pieces, so this loops until ACount bytes are there. It returns
// exactly that many or throws; the five second wait starts anew for each piece.
std::string ReadExactly(int AHandle, size_t ACount) {
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < ACount && WaitReadable(AHandle)) {
        // Never asks for more than is still missing, so bytes after ACount stay in the socket for
        // the next call.
        const ssize_t n = recv(AHandle, buffer, std::min(sizeof buffer, ACount - bytes.size()), 0);
        if (n <= 0)
            break;
        bytes.append(buffer, size_t(n));
    }
    if (bytes.size() != ACount)
        throw std::runtime_error("TCP reply cut short");
    return bytes;
}

std::string ExchangeTcp(const std::string& AServer, int APort, const std::string& AQuery) {
    TDescriptor socket_(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = Loopback(AServer, APort);
    if (connect(socket_.Value, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        throw std::runtime_error("no TCP connection");
    // Over TCP a DNS message follows its length in two bytes, high byte first: 300 bytes go out as
    // 0x01 0x2C.
    std::string framed;
    framed += char(AQuery.size() >> 8);
    framed += char(AQuery.size() & 0xFF);
    framed += AQuery;
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would end the whole test program.
    if (send(socket_.Value, framed.data(), framed.size(), MSG_NOSIGNAL) != ssize_t(framed.size()))
        throw std::runtime_error("TCP send failed");
    const std::string length = ReadExactly(socket_.Value, 2);
    // The casts keep bytes from 0x80 up from being widened as negative numbers. 0x01 and 0x2C give
    // 256 | 44 = 300.
    return ReadExactly(socket_.Value, size_t(uint8_t(length[0])) << 8 | uint8_t(length[1]));
}

class DnsServer : public ::testing::Test {
protected:
    // Problems are only noted in the static strings here; SetUp turns them into a skip or a
    // failure for each test.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/qm-dns-XXXXXX";
        if (!mkdtemp(pattern)) {
            FStartError = "no temporary directory";
            return;
        }
        // Set before the start command runs, so that TearDownTestSuite also stops and removes what
        // a failed start left behind.
        FDirectory = pattern;
        const TCommandResult start =
            RunCommand(Script() + " start " + FDirectory + " 2>" + FDirectory + "/start.log");
        // Exit code 77 means skip, not failure, so a machine without the tools does not report
        // broken tests.
        if (start.Status == 77) {
            FSkipReason = "nsd or dig is not installed";
            return;
        }
        if (start.Status != 0) {
            FStartError = "scripts/peers/nsd start failed: " + start.Output;
            return;
        }
        // Splits at the first equals sign only, so a value may contain more of them: "K=v=1" gives
        // key "K" and value "v=1".
        for (const std::string& line : Lines(start.Output))
            if (const size_t equals = line.find('='); equals != std::string::npos)
                FValues[line.substr(0, equals)] = line.substr(equals + 1);
    }

    static void TearDownTestSuite() {
        // Empty when mkdtemp failed; there is then nothing to stop or remove.
        if (FDirectory.empty())
            return;
        RunCommand(Script() + " stop " + FDirectory + " >/dev/null 2>&1");
        std::error_code ignored;
        // The overload with an error code does not throw when a file cannot be removed.
        std::filesystem::remove_all(FDirectory, ignored);
        FDirectory.clear();
    }

    void SetUp() override {
        if (!FSkipReason.empty())
            GTEST_SKIP() << FSkipReason;
        ASSERT_TRUE(FStartError.empty()) << FStartError;
    }

    static std::string Script() { return std::string(QM_SOURCE_DIR) + "/scripts/peers/nsd"; }
    // at throws for a key the script did not print, where operator[] would quietly add an empty
    // value.
    static const std::string& Value(const std::string& AKey) { return FValues.at(AKey); }
    static int Port() { return std::stoi(Value("PORT")); }

    static std::string Dig(const std::string& AServer, const std::string& AArguments) {
        return RunCommand("dig +norec +time=3 +tries=1 -p " + std::to_string(Port()) + " @" +
                          AServer + " " + AArguments + " 2>&1")
            .Output;
    }
    static std::vector<std::string> DigShort(const std::string& AArguments) {
        return Lines(Dig(Value("SERVER"), "+short " + AArguments));
    }

    // tUdp hands back a truncated reply as it came; tUdpThenTcp repeats the question over TCP in
    // that case.
    enum TTransport { tUdp, tTcp, tUdpThenTcp };

    // Sends a query for AName of AType built by TqmDnsMessage and parses the reply.
    static void Ask(TqmDnsMessage& AReply, const std::string& AName, int AType,
                    TTransport ATransport = tUdpThenTcp, const std::string& AServer = {}) {
        TqmDnsMessage query;
        query.Header().SetIsQuery(true);
        auto question = query.CreateRecord(AType);
        question->SetName(AName);
        // The list takes ownership, so type and name must be set before this line.
        query.Queries().Add(std::move(question));
        TMemoryStream bytes;
        query.Build(bytes);
        const std::string server = AServer.empty() ? Value("SERVER") : AServer;

        std::string reply = ATransport == tTcp ? ExchangeTcp(server, Port(), bytes.DataString())
                                               : ExchangeUdp(server, Port(), bytes.DataString());
        // The third byte of the header holds the truncation flag as 0x02: 0x86 has it set, 0x84
        // does not. Looking at the raw byte settles the transport before anything is parsed.
        const bool truncated = reply.size() > 2 && (reply[2] & 0x02);
        if (ATransport == tUdpThenTcp && truncated)
            reply = ExchangeTcp(server, Port(), bytes.DataString());
        TMemoryStream stream(reply);
        // Throws when the server reports an error such as an unknown name, and the two checks
        // below are then not reached.
        AReply.Parse(stream);
        EXPECT_EQ(AReply.Header().ID(), query.Header().ID());
        EXPECT_FALSE(AReply.Header().IsQuery());
    }

    static inline std::string FDirectory;
    // At most one of this and FStartError is set, because SetUpTestSuite returns right after
    // setting either.
    static inline std::string FSkipReason;
    static inline std::string FStartError;
    static inline std::map<std::string, std::string> FValues;
};

// A record of another class throws, which fails the test with a message instead of using a null
// pointer. The reference is to the record held by the list and lasts no longer than it.
template <class T> const T& RecordAt(const TqmDnsRecordList& AList, int AIndex) {
    const auto* record = dynamic_cast<const T*>(AList.Items(AIndex));
    if (!record)
        throw std::runtime_error("record " + std::to_string(AIndex) + " has another class");
    return *record;
}

} // namespace

TEST_F(DnsServer, DigSeesTheTestZone) {
    const std::string zone = Value("ZONE");
    // The key record is split into several character-strings.
    const std::vector<std::string> key = DigShort(Value("DKIM_NAME") + " TXT");
    ASSERT_EQ(key.size(), 1u);
    std::string joined = key[0];
    size_t splits = 0;
    // Each round removes one closing quote, space and opening quote: "ab" "cd" becomes "abcd" and
    // counts as one split.
    for (size_t at; (at = joined.find("\" \"")) != std::string::npos; ++splits)
        joined.erase(at, 3);
    EXPECT_GE(splits, 2u);
    EXPECT_EQ(joined, "\"" + Value("DKIM_RECORD") + "\"");
    // A single character-string holds at most 255 bytes, so a record this long has to be split.
    EXPECT_GT(Value("DKIM_RECORD").size(), 255u);

    struct Case {
        std::string question;
        std::vector<std::string> answer;
    } cases[] = {
        {"two." + zone + " TXT", {"\"first text\"", "\"second text\""}},
        {"host." + zone + " A", {"192.0.2.10"}},
        {"host." + zone + " AAAA", {"2001:db8::1"}},
        {"www." + zone + " CNAME", {"host." + zone + "."}},
        {zone + " MX", {"10 mail." + zone + "."}},
        {Value("MISSING_NAME") + " A", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        std::vector<std::string> answer = DigShort(c.question);
        // The server may return records of one name in any order, so the expected lists above must
        // be written sorted.
        std::sort(answer.begin(), answer.end());
        EXPECT_EQ(answer, c.answer);
    }
    // The short form prints nothing for an unknown name and for a name without that type alike;
    // only the full output tells them apart.
    EXPECT_NE(Dig(Value("SERVER"), Value("MISSING_NAME") + " A").find("status: NXDOMAIN"),
              std::string::npos);

    // The parent refers to the child instance; the child answers.
    const std::string referral = Dig(Value("SERVER"), "host." + Value("CHILD_ZONE") + " A");
    EXPECT_NE(referral.find("ANSWER: 0, AUTHORITY: 1"), std::string::npos) << referral;
    EXPECT_NE(referral.find("NS\tns." + Value("CHILD_ZONE") + "."), std::string::npos);
    EXPECT_NE(referral.find("A\t" + Value("CHILD_SERVER")), std::string::npos);
    EXPECT_EQ(Lines(Dig(Value("CHILD_SERVER"), "+short host." + Value("CHILD_ZONE") + " A")),
              std::vector<std::string>{"192.0.2.20"});

    // Too large for UDP: truncated there, whole over TCP.
    const std::string udp = Dig(Value("SERVER"), "+ignore " + Value("BIG_NAME") + " TXT");
    EXPECT_NE(udp.find(" tc"), std::string::npos) << udp;
    EXPECT_EQ(DigShort("+tcp " + Value("BIG_NAME") + " TXT").size(), 30u);
}

TEST_F(DnsServer, KeyRecordOfSeveralStringsReadsWhole) {
    TqmDnsMessage reply;
    Ask(reply, Value("DKIM_NAME"), cDnsTypeTXT);
    ASSERT_EQ(reply.Answers().Count(), 1);
    const auto& txt = RecordAt<TqmDnsTXTRecord>(reply.Answers(), 0);
    EXPECT_EQ(txt.Name(), Value("DKIM_NAME"));
    // Text joins the character-strings without a separator, otherwise the key would not match.
    EXPECT_EQ(txt.Text(), Value("DKIM_RECORD"));
    EXPECT_TRUE(reply.Header().IsAuthoritativeAnswer());
}

TEST_F(DnsServer, RepliesOfEveryKindParse) {
    const std::string zone = Value("ZONE");
    TqmDnsMessage reply;

    Ask(reply, "two." + zone, cDnsTypeTXT);
    ASSERT_EQ(reply.Answers().Count(), 2);
    std::vector<std::string> texts = {RecordAt<TqmDnsTXTRecord>(reply.Answers(), 0).Text(),
                                      RecordAt<TqmDnsTXTRecord>(reply.Answers(), 1).Text()};
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"first text", "second text"}));
    EXPECT_EQ(RecordAt<TqmDnsNSRecord>(reply.NameServers(), 0).NameServer(), "ns1." + zone);

    Ask(reply, "host." + zone, cDnsTypeAAAA);
    ASSERT_EQ(reply.Answers().Count(), 1);
    // IPv6Address writes hexadecimal digits in upper case, unlike dig.
    EXPECT_EQ(RecordAt<TqmDnsAAAARecord>(reply.Answers(), 0).IPv6Address(), "2001:DB8::1");

    // Names compressed by the server come back whole.
    Ask(reply, "www." + zone, cDnsTypeA);
    // Asking for the address of an alias brings the CNAME first and then the address record of its
    // target.
    ASSERT_EQ(reply.Answers().Count(), 2);
    EXPECT_EQ(RecordAt<TqmDnsCNAMERecord>(reply.Answers(), 0).Name(), "www." + zone);
    EXPECT_EQ(RecordAt<TqmDnsCNAMERecord>(reply.Answers(), 0).PrimaryName(), "host." + zone);
    EXPECT_EQ(RecordAt<TqmDnsARecord>(reply.Answers(), 1).Name(), "host." + zone);
    EXPECT_EQ(RecordAt<TqmDnsARecord>(reply.Answers(), 1).IPAddress(), "192.0.2.10");

    Ask(reply, zone, cDnsTypeMX, tTcp);
    ASSERT_EQ(reply.Answers().Count(), 1);
    EXPECT_EQ(RecordAt<TqmDnsMXRecord>(reply.Answers(), 0).Preference(), 10);
    EXPECT_EQ(RecordAt<TqmDnsMXRecord>(reply.Answers(), 0).MailServer(), "mail." + zone);
    // The upper case name shows that FindItem ignores case. Asking for type A is what allows the
    // static_cast below.
    const TqmDnsRecord* glue = reply.AdditionalRecords().FindItem("MAIL." + zone, cDnsTypeA);
    ASSERT_NE(glue, nullptr);
    EXPECT_EQ(static_cast<const TqmDnsARecord*>(glue)->IPAddress(), "192.0.2.25");

    Ask(reply, zone, cDnsTypeSOA);
    ASSERT_EQ(reply.Answers().Count(), 1);
    const auto& soa = RecordAt<TqmDnsSOARecord>(reply.Answers(), 0);
    EXPECT_EQ(soa.PrimaryNameServer(), "ns1." + zone);
    // An SOA record writes the mailbox as a domain name, with a dot in place of the at sign.
    EXPECT_EQ(soa.ResponsibleMailbox(), "hostmaster." + zone);
    EXPECT_EQ(soa.Serial(), 2024010101);
    EXPECT_EQ(soa.Minimum(), 300);
}

TEST_F(DnsServer, NameWithoutRecordsRaisesNoSuchName) {
    TqmDnsMessage reply;
    try {
        Ask(reply, Value("MISSING_NAME"), cDnsTypeTXT);
        // Reached only when Ask did not throw.
        FAIL() << "no error";
    } catch (const EqmDnsError& error) {
        EXPECT_STREQ(error.what(), "No such name");
        EXPECT_EQ(error.ErrorCode(), 3);
    }
    // The reply is filled although Parse threw, so the question and the SOA record of the negative
    // answer can still be read.
    ASSERT_EQ(reply.Queries().Count(), 1);
    EXPECT_EQ(reply.Queries().Items(0)->Name(), Value("MISSING_NAME"));
    ASSERT_EQ(reply.NameServers().Count(), 1);
    EXPECT_EQ(reply.NameServers().Items(0)->RecordType(), cDnsTypeSOA);
}

TEST_F(DnsServer, ParentRefersToTheChild) {
    const std::string name = "host." + Value("CHILD_ZONE");
    TqmDnsMessage referral;
    Ask(referral, name, cDnsTypeA);
    EXPECT_EQ(referral.Answers().Count(), 0);
    // The parent only delegates this zone, so its reply must not claim authority.
    EXPECT_FALSE(referral.Header().IsAuthoritativeAnswer());
    ASSERT_EQ(referral.NameServers().Count(), 1);
    const auto& ns = RecordAt<TqmDnsNSRecord>(referral.NameServers(), 0);
    EXPECT_EQ(ns.Name(), Value("CHILD_ZONE"));
    const TqmDnsRecord* glue = referral.AdditionalRecords().FindItem(ns.NameServer(), cDnsTypeA);
    ASSERT_NE(glue, nullptr);
    // The address for the second question comes from the referral itself, as a resolver would
    // follow it.
    const std::string childServer = static_cast<const TqmDnsARecord*>(glue)->IPAddress();
    EXPECT_EQ(childServer, Value("CHILD_SERVER"));

    TqmDnsMessage answer;
    Ask(answer, name, cDnsTypeA, tUdp, childServer);
    ASSERT_EQ(answer.Answers().Count(), 1);
    EXPECT_EQ(RecordAt<TqmDnsARecord>(answer.Answers(), 0).IPAddress(), "192.0.2.20");
}

TEST_F(DnsServer, LargeAnswerIsTruncatedOverUdpAndWholeOverTcp) {
    TqmDnsMessage reply;
    Ask(reply, Value("BIG_NAME"), cDnsTypeTXT, tUdp);
    EXPECT_TRUE(reply.Header().IsTruncated());
    EXPECT_LT(reply.Answers().Count(), 30);

    // Reuses the same object; the count of exactly 30 shows that Parse drops the records of the
    // truncated reply.
    Ask(reply, Value("BIG_NAME"), cDnsTypeTXT, tTcp);
    EXPECT_FALSE(reply.Header().IsTruncated());
    ASSERT_EQ(reply.Answers().Count(), 30);
    EXPECT_EQ(RecordAt<TqmDnsTXTRecord>(reply.Answers(), 29).Text().size(), 100u);
}
