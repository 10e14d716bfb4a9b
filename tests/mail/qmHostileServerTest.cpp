// The mail clients against hostile scripted servers, each plain and over TLS:
// endless replies and blocks stop at their size limits, drips at TimeOut, a
// long reply is cut in the error, and a connection the server closed reads
// so. Each of these failures leaves the connection closed.

#include "postgauge/mail/qmPop3.h"
#include "postgauge/mail/qmSmtp.h"

#include "postgauge/core/qmTicks.h"
#include "postgauge/sandbox/qmSandboxTls.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace {

// The sandbox's self-signed certificate for 127.0.0.1, and a CA file with it.
struct TTlsFixture {
    TqmSandboxTls Tls;
    std::string CaFile;

    TTlsFixture() {
        char path[] = "/tmp/qmHostileCa-XXXXXX";
        const int file = ::mkstemp(path);
        const std::string& pem = Tls.CertificatePem();
        if (file < 0 || ::write(file, pem.data(), pem.size()) != ssize_t(pem.size()))
            std::abort();
        ::close(file);
        CaFile = path;
    }
    ~TTlsFixture() { std::remove(CaFile.c_str()); }
};

TTlsFixture& TlsFixture() {
    static TTlsFixture fixture;
    return fixture;
}

// Under AddressSanitizer freed memory waits in quarantine: peaks say nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool cMeasureMemory = false;
#else
constexpr bool cMeasureMemory = true;
#endif

int64_t PeakMemoryKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct TFailure {
    int Code = 0;
    std::string Text;
    uint32_t Elapsed = 0; // ms
};

// What AStep raised, and after how long.
TFailure FailureOf(const std::function<void()>& AStep) {
    const uint32_t start = GetTickCount();
    try {
        AStep();
        ADD_FAILURE() << "no exception";
    } catch (const EqmSocketError& e) {
        return {e.ErrorCode(), e.what(), TicksSince(start)};
    }
    return {};
}

// A client of either protocol, plain or over TLS, and its scripted server.
class HostileServer : public ::testing::TestWithParam<bool> {
protected:
    bool Tls() const { return GetParam(); }

    // Starts AServer's script and points AClient at it.
    void Connect(TqmTcpClientTls& AClient, TqmScriptedServer& AServer, int ATimeOut = 5000) {
        if (Tls())
            AServer.SetTls(TlsFixture().Tls.Context());
        AServer.Start();
        AClient.SetServer(AServer.Address());
        AClient.SetPort(AServer.Port());
        AClient.SetTimeOut(ATimeOut);
        if (Tls()) {
            AClient.SetUseTLS(ctImplicit);
            AClient.SetCAFile(TlsFixture().CaFile);
        }
    }

    // The greeting and a USER/PASS login.
    static void Pop3Login(TqmScriptedServer& AServer, TqmPop3& AClient) {
        AServer.Send("+OK\r\n").Expect("USER u\r\n").Send("+OK\r\n");
        AServer.Expect("PASS p\r\n").Send("+OK\r\n");
        AClient.SetUserName("u");
        AClient.SetPassword("p");
    }

    static void SmtpGreeting(TqmScriptedServer& AServer, TqmSmtp& AClient) {
        AServer.Send("220 hi\r\n").Expect("EHLO client.test\r\n").Send("250 ok\r\n");
        AClient.SetHostName("client.test");
    }
};

std::string TransportName(const testing::TestParamInfo<bool>& AInfo) {
    return AInfo.param ? "Tls" : "Plain";
}

// The peak memory of the process grew by less than 64 MiB while AStep ran.
void ExpectBoundedMemory(const std::function<void()>& AStep) {
    const int64_t before = PeakMemoryKiB();
    AStep();
    if (cMeasureMemory) {
        EXPECT_LT(PeakMemoryKiB() - before, 64 << 10);
    }
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Transports, HostileServer, testing::Bool(), TransportName);

// 220-x or 250-x forever, lines without a status, a line without an end:
// the reply stops at MaxResponseSize with its own error.
TEST_P(HostileServer, EndlessReplyStopsAtTheReplySizeLimit) {
    const struct {
        const char* Name;
        bool Pop3;
        std::string Repeated;
        bool AfterOpen; // the reply answers a command of the open session
    } cases[] = {
        {"220-x greeting", false, "220-x\r\n", false},
        {"250-x to NOOP", false, "250-x\r\n", true},
        {"status-less greeting lines", true, "x\r\n", false},
        {"status-less lines to STAT", true, "+x\r\n", true},
        {"a line without an end", true, "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        TqmPop3 pop3;
        TqmSmtp smtp;
        TqmTcpCommandClient& client = c.Pop3 ? static_cast<TqmTcpCommandClient&>(pop3) : smtp;
        if (c.AfterOpen && c.Pop3) {
            Pop3Login(server, pop3);
            server.Expect("STAT\r\n");
        } else if (c.AfterOpen) {
            SmtpGreeting(server, smtp);
            server.Expect("NOOP\r\n");
        }
        server.Repeat(c.Repeated);
        Connect(client, server);
        if (c.AfterOpen)
            client.Open();
        ExpectBoundedMemory([&] {
            const TFailure failure = FailureOf([&] {
                if (!c.AfterOpen)
                    client.Open();
                else if (c.Pop3)
                    pop3.MessageCount();
                else
                    smtp.Noop();
            });
            EXPECT_EQ(failure.Code, cResponseTooLong);
            EXPECT_EQ(failure.Text, SResponseTooLong);
        });
        EXPECT_FALSE(client.Active());
        EXPECT_FALSE(client.InProgress());
        EXPECT_TRUE(server.WaitDone());
    }
}

// A RETR block that never ends stops at MaxMessageSize, or, with a LIST
// first, not far beyond the listed size; into a stream as well.
TEST_P(HostileServer, EndlessBlockStopsAtItsLimit) {
    for (const bool intoStream : {false, true})
        for (const bool listed : {false, true}) {
            if (intoStream && !listed)
                continue; // a stream's retrieval always lists
            SCOPED_TRACE(listed ? "listed size" : "MaxMessageSize");
            SCOPED_TRACE(intoStream ? "into a stream" : "into lines");
            TqmScriptedServer server;
            TqmPop3 pop3;
            Pop3Login(server, pop3);
            if (listed)
                server.Expect("LIST 1\r\n").Send("+OK 1 4000\r\n");
            server.Expect("RETR 1\r\n").Send("+OK\r\n").Repeat("Received: from x by y\r\n");
            Connect(pop3, server);
            pop3.SetMaxMessageSize(4 << 20);
            int64_t done = 0;
            if (listed)
                pop3.OnProgress = [&](TPersistent*, int64_t ADone, int64_t) { done = ADone; };
            pop3.Open();
            ExpectBoundedMemory([&] {
                TMemoryStream stream;
                const TFailure failure = FailureOf([&] {
                    if (intoStream)
                        pop3.RetrieveToStream(1, stream);
                    else
                        pop3.Retrieve(1, nullptr);
                });
                EXPECT_EQ(failure.Code, cBlockTooLong);
                EXPECT_EQ(failure.Text, SBlockTooLong);
            });
            EXPECT_FALSE(pop3.Active());
            EXPECT_FALSE(pop3.InProgress());
            EXPECT_TRUE(server.WaitDone());
            // Reports stop at the total, whatever more arrived.
            EXPECT_LE(done, listed ? 4000 : 0);
        }
}

// One byte every 0.5 s restarts the wait each time; the greeting must still
// be whole within TimeOut, and a block must move LowSpeedLimit bytes within
// every TimeOut. Over TLS the encrypted bytes drip.
TEST_P(HostileServer, DripFailsWithinTwiceTheTimeOut) {
    constexpr int timeOut = 1000;
    const std::string text = "+OK a greeting or a message that takes its time\r\n";
    for (const bool greeting : {true, false}) {
        SCOPED_TRACE(greeting ? "greeting" : "RETR");
        TqmScriptedServer server;
        TqmPop3 pop3;
        if (!greeting) {
            Pop3Login(server, pop3);
            server.Expect("RETR 1\r\n").Send("+OK\r\n");
        }
        server.Drip(text + text + ".\r\n", 500);
        Connect(pop3, server, timeOut);
        if (!greeting)
            pop3.Open();
        const TFailure failure = FailureOf([&] {
            if (greeting)
                pop3.Open();
            else
                pop3.Retrieve(1, nullptr);
        });
        EXPECT_EQ(failure.Code, greeting ? cTimeoutError : cTransferTooSlow);
        EXPECT_EQ(failure.Text, greeting ? STimeoutError : STransferTooSlow);
        EXPECT_GE(failure.Elapsed, uint32_t(timeOut - 50));
        EXPECT_LT(failure.Elapsed, uint32_t(2 * timeOut + 1000));
        EXPECT_FALSE(pop3.Active());
    }
}

// DATA to a server that reads one byte every 0.5 s: once the socket buffers
// are full, fewer than LowSpeedLimit bytes move within TimeOut (on loopback
// the socket does not even report room for more: a time-out), and the
// connection is closed.
TEST_P(HostileServer, DataToAServerThatReadsADripFails) {
    TqmScriptedServer server;
    TqmSmtp smtp;
    SmtpGreeting(server, smtp);
    server.Trickle(500);
    Connect(smtp, server, 1000);
    smtp.Open();
    TStringList lines;
    for (int i = 0; i < 200000; ++i)
        lines.Add(std::string(78, 'x'));
    const TFailure failure = FailureOf([&] { smtp.SendMultipleLines(lines, "."); });
    EXPECT_TRUE(failure.Code == cTransferTooSlow || failure.Code == cTimeoutError) << failure.Code;
    EXPECT_LT(failure.Elapsed, uint32_t(2 * 1000 + 1000) + 1000);
    EXPECT_FALSE(smtp.Active());
    EXPECT_FALSE(smtp.InProgress());
}

// A message longer than the reply limit, sent at once behind its status
// line, is a block: the status line's read ends anywhere inside it, and the
// block goes on from there with its lines whole.
TEST_P(HostileServer, LargeBlockBehindItsStatusLineIsNoLongReply) {
    // In a character set a cut line waits for its rest unconverted.
    for (const std::string charSet : {"", "iso-8859-1"}) {
        SCOPED_TRACE(charSet);
        std::string block;
        std::vector<std::string> lines;
        for (int i = 0; lines.size() < 120000; ++i) {
            const std::string text = "line " + std::to_string(i) + std::string(size_t(i % 37), 'x');
            block += text + (charSet.empty() ? "" : "\xe9") + "\r\n";
            lines.push_back(text + (charSet.empty() ? "" : "\xc3\xa9"));
        }
        ASSERT_GT(block.size(), size_t(3 << 20));
        TqmScriptedServer server;
        TqmPop3 pop3;
        Pop3Login(server, pop3);
        server.Expect("RETR 1\r\n").Send("+OK\r\n" + block + ".\r\n");
        server.Expect("QUIT\r\n").Send("+OK\r\n").Drain();
        Connect(pop3, server);
        pop3.SetCharSet(charSet);
        pop3.Open();
        pop3.Retrieve(1, nullptr);
        EXPECT_TRUE(pop3.Response().Lines() == lines);
        pop3.Close();
        EXPECT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failure(), "");
    }
}

// A reply that moves fast enough is no drip, however long it takes in all.
TEST_P(HostileServer, SteadyBlockSlowerThanTheTimeOutInAllArrives) {
    TqmScriptedServer server;
    TqmPop3 pop3;
    Pop3Login(server, pop3);
    server.Expect("RETR 1\r\n").Send("+OK\r\n");
    const std::string lines(2000, 'x');
    for (int i = 0; i < 6; ++i)
        server.Send(lines + "\r\n").Wait(300);
    server.Send(".\r\n").Drain();
    Connect(pop3, server, 1000);
    pop3.Open();
    pop3.Retrieve(1, nullptr);
    EXPECT_EQ(pop3.Response().Count(), 6);
    EXPECT_TRUE(pop3.Active());
}

// A reply past 64 KiB is timed as a transfer: slower in all than TimeOut, it
// arrives while each TimeOut brings enough.
TEST_P(HostileServer, LongReplyIsTimedAsATransfer) {
    TqmScriptedServer server;
    TqmSmtp smtp;
    SmtpGreeting(server, smtp);
    std::string lines;
    while (lines.size() < (80 << 10))
        lines += "250-" + std::string(70, 'x') + "\r\n";
    server.Expect("NOOP\r\n").Send(lines);
    for (int i = 0; i < 5; ++i)
        server.Wait(300).Send("250-" + std::string(2000, 'y') + "\r\n");
    server.Send("250 ok\r\n").Expect("QUIT\r\n").Send("221 bye\r\n").Drain();
    Connect(smtp, server, 1000);
    smtp.Open();
    smtp.Noop();
    EXPECT_EQ(smtp.Response()[smtp.Response().Count() - 1], "250 ok");
    EXPECT_TRUE(smtp.Active());
}

// A 999-character reply: the error carries its first 512 characters.
TEST_P(HostileServer, LongReplyIsCutInTheError) {
    TqmScriptedServer server;
    TqmSmtp smtp;
    SmtpGreeting(server, smtp);
    const std::string reply = "554 " + std::string(995, '9');
    server.Expect("NOOP\r\n").Send(reply + "\r\n");
    server.Expect("QUIT\r\n").Send("221 bye\r\n").Drain();
    Connect(smtp, server);
    smtp.Open();
    const TFailure failure = FailureOf([&] { smtp.Noop(); });
    EXPECT_EQ(failure.Code, 554);
    EXPECT_EQ(failure.Text, reply.substr(0, 512));
}

// A server that closes in the middle of a reply, or before the next command:
// "Connection closed by the server", not the not-a-socket error.
TEST_P(HostileServer, ConnectionTheServerClosedReadsSo) {
    TqmScriptedServer server;
    TqmPop3 pop3;
    Pop3Login(server, pop3);
    server.Expect("STAT\r\n").Send("+OK 1").Close();
    Connect(pop3, server);
    pop3.Open();
    const TFailure reply = FailureOf([&] { pop3.MessageCount(); });
    EXPECT_EQ(reply.Code, cConnectionClosed);
    EXPECT_EQ(reply.Text, "Connection closed by the server");
    EXPECT_FALSE(pop3.Active());
    const TFailure next = FailureOf([&] { pop3.Noop(); });
    EXPECT_EQ(next.Code, cConnectionClosed);
    // Closed here, it reads as not active.
    pop3.Close();
    EXPECT_EQ(FailureOf([&] { pop3.Noop(); }).Code, cConnectionNotActive);
}

TEST(CutReplyText, KeepsWholeCharacters) {
    EXPECT_EQ(CutReplyText(std::string(600, 'a')), std::string(512, 'a'));
    EXPECT_EQ(CutReplyText("short"), "short");
    std::string accents;
    for (int i = 0; i < 600; ++i)
        accents += "\xc3\xa9";
    EXPECT_EQ(CutReplyText(accents), accents.substr(0, 1024));
}
