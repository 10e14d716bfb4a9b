// What a transfer tells as it runs, against scripted loopback servers: the
// progress of a send follows what the server took (not what the kernel was
// handed), comes as time passes and ends at exactly its total; a retrieval
// reports from its first byte; the phases come in order; and a Stop while the
// reply to the data is awaited ends at once with what had arrived by then.

#include "postgauge/mail/qmPop3.h"
#include "postgauge/mail/qmProgressMeter.h"
#include "postgauge/mail/qmSmtp.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace qm;

namespace {

const std::string kGreeting = "220 smtp.test ESMTP\r\n";
const std::string kEhlo = "EHLO client.test\r\n";
const std::string kQuit = "QUIT\r\n";

struct TReport {
    uint32_t Ticks;
    int64_t Done;
    int64_t Total;
    int64_t ServerRead;
};

void PointAt(TqmTcpClient& AClient, TqmScriptedServer& AServer) {
    AServer.Start();
    AClient.SetServer(AServer.Address());
    AClient.SetPort(AServer.Port());
    AClient.SetTimeOut(5000);
}

void ScriptUpToData(TqmScriptedServer& AServer) {
    AServer.Send(kGreeting).Expect(kEhlo).Send("250 host\r\n");
    AServer.Expect("MAIL FROM: <a@x.test>\r\n").Send("250 ok\r\n");
    AServer.Expect("RCPT TO: <b@x.test>\r\n").Send("250 ok\r\n");
    AServer.Expect("DATA\r\n").Send("354 go\r\n");
}

void PrepareSend(TqmSmtp& ASmtp, const TStrings& ALines) {
    ASmtp.SetHostName("client.test");
    ASmtp.SetMailAgent("");
    ASmtp.SetMailFrom("a@x.test");
    ASmtp.MailToList().Add("b@x.test");
    ASmtp.SetMailData(ALines);
}

// A message with a Message-ID (so the header gains nothing) whose every
// twentieth line is dot-stuffed on the way.
TStringList Message(int ALines) {
    TStringList lines;
    lines.Add("Message-ID: <m@x.test>");
    lines.Add("");
    for (int i = 0; i < ALines; ++i)
        lines.Add((i % 20 == 0 ? "." : "x") + std::string(75, 'y'));
    return lines;
}

int64_t TotalOf(const TStringList& ALines) {
    int64_t total = 3; // the end line
    for (int i = 0; i < ALines.Count(); ++i)
        total += int64_t(ALines[i].size()) + 2;
    return total;
}

int64_t StuffedLines(const TStringList& ALines) {
    int64_t count = 0;
    for (int i = 0; i < ALines.Count(); ++i)
        count += !ALines[i].empty() && ALines[i][0] == '.';
    return count;
}

int ErrorCodeOf(const std::function<void()>& AAction) {
    try {
        AAction();
    } catch (const EqmSocketError& e) {
        return e.ErrorCode();
    }
    return 0;
}

// Posts a Close to the calling thread's queue after AMilliseconds.
class TDelayedClose {
public:
    TDelayedClose(TqmTcpClient& AClient, int AMilliseconds)
        : FQueue(TqmMessageQueue::Current()), FThread([this, &AClient, AMilliseconds] {
              std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
              FQueue.Post([&AClient, this] {
                  PostedAt = GetTickCount();
                  AClient.Close();
              });
          }) {}
    ~TDelayedClose() { FThread.join(); }
    TDelayedClose(const TDelayedClose&) = delete;
    TDelayedClose& operator=(const TDelayedClose&) = delete;

    uint32_t PostedAt = 0;

private:
    TqmMessageQueue& FQueue;
    std::thread FThread;
};

} // namespace

TEST(ProgressMeter, RateAndTimeLeft) {
    TqmProgressMeter meter;
    meter.Start(10000, 1000);
    EXPECT_FALSE(meter.Update(0, 1000));
    EXPECT_EQ(meter.Progress().MillisecondsLeft, -1);
    EXPECT_TRUE(meter.Update(2000, 2000));
    EXPECT_DOUBLE_EQ(meter.Progress().BytesPerSecond, 2000);
    EXPECT_EQ(meter.Progress().MillisecondsLeft, 4000);
    // Never back, never past the total.
    EXPECT_FALSE(meter.Update(1500, 2100));
    EXPECT_EQ(meter.Progress().BytesProceed, 2000);
    EXPECT_TRUE(meter.Update(20000, 3000));
    EXPECT_EQ(meter.Progress().BytesProceed, 10000);
    EXPECT_EQ(meter.Progress().MillisecondsLeft, 0);
}

TEST(ProgressMeter, AStallBringsTheRateDownWithinItsWindow) {
    TqmProgressMeter meter;
    meter.Start(0, 0);
    for (uint32_t t = 100; t <= 1000; t += 100)
        meter.Update(t * 10, t);
    EXPECT_NEAR(meter.Progress().BytesPerSecond, 10000, 1);
    EXPECT_EQ(meter.Progress().MillisecondsLeft, -1); // no total
    for (uint32_t t = 1100; t <= 1000 + TqmProgressMeter::cRateWindowMs + 200; t += 100)
        meter.Update(10000, t);
    EXPECT_EQ(meter.Progress().BytesPerSecond, 0);
}

// A send at 2 Mbit/s to a server that reads more slowly still: the reports
// follow what the server took, come at least four times a second, never go
// back and end at exactly the total, though the dot-stuffing makes the wire
// longer than the total.
TEST(TransferProgress, SendFollowsWhatTheServerTook) {
    const TStringList lines = Message(1300);
    const int64_t total = TotalOf(lines);
    const int64_t wire = total + StuffedLines(lines);
    TqmScriptedServer server;
    const int64_t buffer = server.SetReceiveBuffer(16384);
    ScriptUpToData(server);
    for (int64_t left = wire; left > 0; left -= 4096)
        server.Read(size_t(std::min<int64_t>(left, 4096))).Wait(50);
    server.Send("250 queued\r\n").Expect(kQuit).Send("221 bye\r\n").Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    PrepareSend(smtp, lines);
    smtp.SetBitsPerSec(2000000);
    std::vector<TReport> reports;
    smtp.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
        reports.push_back({GetTickCount(), ADone, ATotal, server.BytesReceived()});
    };
    smtp.Open();
    smtp.Send(nullptr);
    smtp.Close();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failure(), "");
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back().Done, total);
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].Total, total);
        // What the server's TCP acknowledged is read, or waits in its buffer
        // (the last read of up to 4096 bytes is counted when it is complete).
        EXPECT_LE(reports[i].Done, reports[i].ServerRead + buffer + 4096);
        if (i > 0) {
            EXPECT_GE(reports[i].Done, reports[i - 1].Done);
            EXPECT_LE(TicksBetween(reports[i - 1].Ticks, reports[i].Ticks), 250u);
        }
    }
    EXPECT_EQ(smtp.Progress().BytesProceed, total);
}

// A retrieval at 16 Mbit/s reports as the block comes in, from the reply's
// first byte on, and ends at its total.
TEST(TransferProgress, RetrieveReportsAsTheBlockComes) {
    std::string block;
    while (block.size() < 600000)
        block += std::string(78, 'm') + "\r\n";
    const auto size = int64_t(block.size());
    TqmScriptedServer server;
    server.Send("+OK\r\n").Expect("USER tim\r\n").Send("+OK\r\n").Expect("PASS pw\r\n");
    server.Send("+OK\r\n").Expect("LIST 1\r\n").Send("+OK 1 " + std::to_string(size) + "\r\n");
    server.Expect("RETR 1\r\n").Send("+OK\r\n" + block + ".\r\n");
    server.Expect(kQuit).Send("+OK\r\n").Drain();
    TqmPop3 pop3;
    PointAt(pop3, server);
    pop3.SetUserName("tim");
    pop3.SetPassword("pw");
    pop3.SetBitsPerSec(16000000);
    std::vector<int64_t> reports;
    pop3.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
        EXPECT_EQ(ATotal, size);
        reports.push_back(ADone);
    };
    pop3.Open();
    pop3.Retrieve(1, nullptr);
    pop3.Close();
    EXPECT_EQ(server.Failure(), "");
    EXPECT_GE(reports.size(), 3u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), size);
}

TEST(TransferProgress, PhasesOfASendAndOfARetrieval) {
    std::vector<TqmPhase> phases;
    uint32_t lastStart = 0;
    auto record = [&](TComponent*, TqmPhase APhase, uint32_t AStartTicks) {
        EXPECT_GE(int32_t(AStartTicks - lastStart), 0);
        lastStart = AStartTicks;
        phases.push_back(APhase);
    };
    {
        SCOPED_TRACE("send");
        TqmScriptedServer server;
        server.Send(kGreeting).Expect(kEhlo).Send("250-host\r\n250 AUTH LOGIN\r\n");
        server.Expect("AUTH LOGIN\r\n").Send("334 VXNlcm5hbWU6\r\n");
        server.Expect("dGlt\r\n")
            .Send("334 UGFzc3dvcmQ6\r\n")
            .Expect("cHc=\r\n")
            .Send("235 ok\r\n");
        server.Expect("MAIL FROM: <a@x.test>\r\n").Send("250 ok\r\n");
        server.Expect("RCPT TO: <b@x.test>\r\n").Send("250 ok\r\n");
        server.Expect("DATA\r\n").Send("354 go\r\n");
        server.Expect("Message-ID: <m@x.test>\r\n\r\nhi\r\n.\r\n").Send("250 queued\r\n");
        server.Expect(kQuit).Send("221 bye\r\n").Drain();
        TqmSmtp smtp;
        PointAt(smtp, server);
        TStringList lines;
        lines.Add("Message-ID: <m@x.test>");
        lines.Add("");
        lines.Add("hi");
        PrepareSend(smtp, lines);
        smtp.SetUserName("tim");
        smtp.SetPassword("pw");
        smtp.OnPhase = record;
        smtp.Open();
        smtp.Send(nullptr);
        smtp.Close();
        EXPECT_EQ(server.Failure(), "");
        EXPECT_EQ(phases, (std::vector<TqmPhase>{phResolving, phConnecting, phGreeting,
                                                 phAuthenticating, phEnvelope, phSendingData,
                                                 phWaitingForServer, phClosing}));
        EXPECT_EQ(smtp.Phase(), phNone);
    }
    phases.clear();
    {
        SCOPED_TRACE("receive");
        TqmScriptedServer server;
        server.Send("+OK\r\n").Expect("USER tim\r\n").Send("+OK\r\n").Expect("PASS pw\r\n");
        server.Send("+OK\r\n").Expect("RETR 1\r\n").Send("+OK\r\nline\r\n.\r\n");
        server.Expect(kQuit).Send("+OK\r\n").Drain();
        TqmPop3 pop3;
        PointAt(pop3, server);
        pop3.SetUserName("tim");
        pop3.SetPassword("pw");
        pop3.OnPhase = record;
        pop3.Open();
        pop3.Retrieve(1, nullptr);
        pop3.Close();
        EXPECT_EQ(server.Failure(), "");
        EXPECT_EQ(phases, (std::vector<TqmPhase>{phResolving, phConnecting, phGreeting,
                                                 phAuthenticating, phRetrieving, phClosing}));
    }
}

// The data is all sent and the server keeps its reply back: a Stop ends the
// call at once with its own error, not the not-a-socket error, not a time-out;
// no QUIT goes out and the client is inactive.
TEST(TransferProgress, StopWhileTheReplyToTheDataIsWithheld) {
    TqmScriptedServer server;
    ScriptUpToData(server);
    server.Expect("Message-ID: <m@x.test>\r\n\r\nhi\r\n.\r\n").Stall(1500).Drain();
    TqmSmtp smtp;
    PointAt(smtp, server);
    TStringList lines;
    lines.Add("Message-ID: <m@x.test>");
    lines.Add("");
    lines.Add("hi");
    PrepareSend(smtp, lines);
    smtp.SetTimeOut(2000);
    smtp.Open();
    std::unique_ptr<TDelayedClose> stop;
    smtp.OnPhase = [&](TComponent*, TqmPhase APhase, uint32_t) {
        if (APhase == phWaitingForServer)
            stop = std::make_unique<TDelayedClose>(smtp, 200);
    };
    std::string message;
    int code = 0;
    try {
        smtp.Send(nullptr);
    } catch (const EqmSocketError& e) {
        code = e.ErrorCode();
        message = e.what();
    }
    const uint32_t ended = GetTickCount();
    ASSERT_TRUE(stop);
    EXPECT_EQ(code, cStoppedUnconfirmed);
    EXPECT_EQ(message, SStoppedUnconfirmed);
    EXPECT_LT(TicksBetween(stop->PostedAt, ended), 1000u);
    EXPECT_FALSE(smtp.Active());
    EXPECT_FALSE(smtp.InProgress());
    stop.reset();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Received().find(kQuit), std::string::npos);
}

// The reply had arrived when the Stop came, unread: the call reports it.
TEST(TransferProgress, StopAfterTheReplyArrivedReportsTheReply) {
    struct Case {
        const char* Name;
        std::string Reply;
        int Code;
    };
    const Case cases[] = {
        {"accepted", "250 queued\r\n", 0},
        {"refused", "554 no thanks\r\n", 554},
        {"cut off", "250 que", cStoppedUnconfirmed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        ScriptUpToData(server);
        server.Expect("Message-ID: <m@x.test>\r\n\r\nhi\r\n.\r\n").Send(c.Reply).Drain();
        TqmSmtp smtp;
        PointAt(smtp, server);
        TStringList lines;
        lines.Add("Message-ID: <m@x.test>");
        lines.Add("");
        lines.Add("hi");
        PrepareSend(smtp, lines);
        smtp.Open();
        // The Stop runs before the wait could read the reply.
        smtp.OnPhase = [&](TComponent*, TqmPhase APhase, uint32_t) {
            if (APhase != phWaitingForServer)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            smtp.Close();
        };
        EXPECT_EQ(ErrorCodeOf([&] { smtp.Send(nullptr); }), c.Code);
        EXPECT_FALSE(smtp.Active());
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Received().find(kQuit), std::string::npos);
    }
}
