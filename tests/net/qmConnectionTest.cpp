/*
 * Drives the TCP client, the accepting server connection and the UDP client over real loopback
 * sockets, against a scripted peer, raw sockets or a second connection in the same test. A test
 * mostly queues the peer's steps and starts them, opens the client, then checks the bytes, the
 * connection's state and the error code carried by an exception. Calls posted to the thread's
 * message queue, and its timers, run while a connection waits; that is how tests close or abort
 * one in the middle of a read or write. Lower time bounds sit slightly under the configured wait,
 * upper ones far above it.
 */
#include "postgauge/net/qmConnection.h"
#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"
#include "support/qmScriptedServer.h"
#include "tests/net/qmNetTestUtils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace qm;

namespace {

// The stream has to be set before Open, which otherwise fails with -5. The time-out is in
// milliseconds and keeps a test with a silent peer from hanging.
std::unique_ptr<TqmTcpClientConnection> NewClient(int ATimeOut = 3000) {
    auto connection = std::make_unique<TqmTcpClientConnection>();
    connection->SetNetworkStream(std::make_unique<TqmNetworkStream>());
    connection->SetTimeOut(ATimeOut);
    return connection;
}

// Makes a single ReadData call, so the result is what that call delivered and not necessarily all
// the peer sends. It is empty when the read was aborted or a read limit is already reached.
std::string ReadOnce(TqmConnection& AConnection) {
    TMemoryStream data;
    AConnection.ReadData(&data);
    return data.DataString();
}

// Reads until the connection closes.
std::string ReadToClose(TqmConnection& AConnection) {
    // One stream collects the output of all the reads. The loop ends when a read finds the close
    // and clears Active; an exception from a read, such as a reset or a time-out, passes through
    // to the caller.
    TMemoryStream data;
    while (AConnection.Active())
        AConnection.ReadData(&data);
    return data.DataString();
}

// Byte i depends on its position alone and comes from the scripted server's own function, so both
// sides can work out the same data independently.
std::string PatternBytes(int64_t ACount) {
    std::string bytes(size_t(ACount), '\0');
    for (int64_t i = 0; i < ACount; ++i)
        bytes[size_t(i)] = TqmScriptedServer::Pattern(i);
    return bytes;
}

// The count includes the entries "." and ".." and the descriptor opendir itself holds. This excess
// is the same in each call, so only the difference between two counts means anything.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

// User plus system time of the calling thread only, so work done by other threads does not count.
// Seconds and microseconds are both turned into milliseconds: 0 s and 250000 us give 250.
double ThreadCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
           usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

// A loopback listener that never accepts: with its backlog full, the next
// connect stays pending.
struct THangingListener {
    int Listener = -1;
    int Filler = -1;
    int Port = 0;
    THangingListener() {
        Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address;
        // The same variable is later overwritten by getsockname, so the port read from it and the
        // filler's connect below both use the address really bound.
        socklen_t length = TqmScriptedServer::LoopbackAddress(AF_INET, address);
        ::bind(Listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(Listener, 0);
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length);
        Port = TqmScriptedServer::PortOf(address);
        // On Linux a backlog of 0 still leaves room for one connection. The filler takes that
        // place and must stay open as long as the listener, or a later connect would succeed.
        Filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(Filler, reinterpret_cast<sockaddr*>(&address), length);
    }
    ~THangingListener() {
        ::close(Filler);
        ::close(Listener);
    }
};

// Drops everything the queue still holds, so tests do not leak posted calls.
struct TQueueGuard {
    // Posted lambdas capture test locals by reference, and the queue belongs to the thread, so a
    // call left over would touch dead objects when a later test waits. Tests that set a timer kill
    // it themselves.
    ~TQueueGuard() { TqmMessageQueue::Current().DiscardPosted(); }
};

} // namespace

// The parameter is the address family, which the scripted server takes to choose its loopback
// address.
class TcpFamily : public ::testing::TestWithParam<int> {};

TEST_P(TcpFamily, ConversationOverLoopback) {
    TqmScriptedServer server(GetParam());
    // The steps are queued first and run in this order once Start is called.
    server.Send("220 ready\r\n").Expect("EHLO me\r\n").Send("250 ok\r\n").Close().Start();
    auto client = NewClient();
    int ready = 0;
    client->OnReady = [&](TqmConnection*) { ++ready; };
    std::vector<std::pair<int64_t, int64_t>> progress;
    client->OnProgress = [&](TqmConnection*, int64_t done, int64_t total) {
        progress.emplace_back(done, total);
    };
    client->Open(server.Address(), server.Port());
    ASSERT_TRUE(client->Active());
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(client->RemoteIP(), server.Address());
    EXPECT_EQ(client->RemotePort(), server.Port());
    EXPECT_EQ(client->LocalIP(), server.Address());
    EXPECT_GT(client->LocalPort(), 0);
    EXPECT_EQ(client->NetworkStream().LocalPort(), client->LocalPort());

    client->InitProgress(0, 100);
    EXPECT_EQ(ReadOnce(*client), "220 ready\r\n");
    // "220 ready" and its line end are 11 bytes; the total is the 100 given to InitProgress.
    EXPECT_EQ(progress.back(), std::make_pair(int64_t(11), int64_t(100)));
    WriteString(*client, "EHLO me\r\n", "utf-8");
    // Progress counts both directions: 11 bytes read plus 9 written for "EHLO me" and its line end
    // make 20. The stream's own counter agrees.
    EXPECT_EQ(client->ProgressDone(), 20);
    EXPECT_EQ(client->NetworkStream().BytesDone(), 20);
    EXPECT_EQ(ReadToClose(*client), "250 ok\r\n");
    EXPECT_FALSE(client->Active());
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failure(), "");
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(TcpConnection, LocalBindingChoosesTheLocalAddress) {
    TqmScriptedServer server;
    server.Send("x").Close().Start();
    auto client = NewClient();
    client->SetLocalBinding("127.0.0.1");
    client->Open(server.Address(), server.Port());
    EXPECT_EQ(client->LocalIP(), "127.0.0.1");
    // Setting the text raises nothing; it is Open that rejects a binding it can't use, with the
    // same -2 as for a bad host.
    client->SetLocalBinding("not an address");
    EXPECT_EQ(ErrorCodeOf([&] { client->Open(server.Address(), server.Port()); }), -2);
}

TEST(TcpConnection, SetupErrors) {
    TqmTcpClientConnection bare;
    // The small negative codes are the library's own and can't be confused with the system's
    // socket codes. Here -5 stands for a missing network stream, and below -2 for a host that does
    // not resolve.
    EXPECT_EQ(ErrorCodeOf([&] { bare.Open("127.0.0.1", 1); }), -5);
    auto client = NewClient();
    EXPECT_EQ(ErrorCodeOf([&] { client->Open("no-such-host", 25); }), -2);
    EXPECT_EQ(ErrorCodeOf([&] { client->StartSession(); }), -6);
    TMemoryStream data("x");
    // The failed Open left no socket behind, so reading and writing both raise the not-a-socket
    // error instead of returning quietly.
    EXPECT_EQ(ErrorCodeOf([&] { client->ReadData(&data); }), WSAENOTSOCK);
    EXPECT_EQ(ErrorCodeOf([&] { client->WriteData(&data); }), WSAENOTSOCK);
}

TEST(TcpConnection, RefusedConnectRaisesTheSystemCode) {
    int port;
    {
        // The server holds its port from construction, without Start, and gives it up at the end
        // of this block. Connecting to it afterwards is refused.
        TqmScriptedServer closed; // a port that was free a moment ago
        port = closed.Port();
    }
    auto client = NewClient();
    EXPECT_EQ(ErrorCodeOf([&] { client->Open("127.0.0.1", port); }), WSAECONNREFUSED);
    EXPECT_FALSE(client->Active());
}

TEST(TcpConnection, SilentServerTimesOut) {
    TqmScriptedServer server;
    server.Stall().Start();
    auto client = NewClient(300);
    client->Open(server.Address(), server.Port());
    const uint32_t start = GetTickCount();
    try {
        ReadOnce(*client);
        FAIL() << "no time-out";
    } catch (const EqmSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), -1);
        EXPECT_STREQ(e.what(), "Timeout error occured");
    }
    // The bound is 10 ms below the time-out of 300, as a tick counter can round the measured time
    // down.
    EXPECT_GE(TicksSince(start), 290u);
    EXPECT_TRUE(client->Active()) << "a time-out leaves the connection to its owner";
}

TEST(TcpConnection, MessagesDuringAWaitStretchTheTimeOutAtMostTwice) {
    TQueueGuard guard;
    TqmScriptedServer server;
    server.Stall().Start();
    auto client = NewClient(300);
    client->Open(server.Address(), server.Port());
    auto& queue = TqmMessageQueue::Current();
    int ticks = 0;
    // A tick every 40 ms falls well inside the time-out of 300 ms. If each message restarted the
    // full time-out, the read would never end.
    const unsigned timer = queue.SetTimer(40, [&] { ++ticks; });
    const uint32_t start = GetTickCount();
    EXPECT_EQ(ErrorCodeOf([&] { ReadOnce(*client); }), -1);
    const uint32_t elapsed = TicksSince(start);
    // The timer's lambda refers to a local of this test, so it has to be gone before the test
    // returns.
    queue.KillTimer(timer);
    EXPECT_GT(ticks, 2) << "timers run inside the wait";
    EXPECT_GE(elapsed, 290u);
    // Twice the time-out would be 600 ms; the looser bound leaves room for a busy machine and
    // still shows that the wait ends.
    EXPECT_LT(elapsed, 2000u);
}

TEST(TcpConnection, ConnectTimeOut) {
    THangingListener hanging;
    // With a connect time-out of 0 the general one applies, so the first case ends after 250 ms.
    // In the second the connect time-out takes precedence, or the test would wait a minute.
    const struct { int TimeOut, ConnectTimeOut; } cases[] = {{250, 0}, {60000, 250}};
    for (const auto& c : cases) {
        auto client = NewClient(c.TimeOut);
        client->SetConnectTimeOut(c.ConnectTimeOut);
        const uint32_t start = GetTickCount();
        EXPECT_EQ(ErrorCodeOf([&] { client->Open("127.0.0.1", hanging.Port); }), -1);
        const uint32_t elapsed = TicksSince(start);
        EXPECT_GE(elapsed, 240u);
        EXPECT_LT(elapsed, 5000u);
    }
}

// A connection the peer ended reads so; one closed here keeps the
// not-a-socket error, also when the peer had closed it first.
TEST(TcpConnection, PeerCloseReturnsTheDataThenRaisesClosedByTheServer) {
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "then aborted here" : "closed by the peer");
        TqmScriptedServer server;
        server.Send("last words").Close().Start();
        auto client = NewClient();
        client->Open(server.Address(), server.Port());
        // Once the server is done, the data and the close have both been sent, so one read returns
        // the ten bytes and also notices the close.
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(ReadOnce(*client), "last words");
        EXPECT_FALSE(client->Active());
        EXPECT_TRUE(client->IsClosedByPeer());
        if (abort)
            client->Abort();
        // The code depends on who ended the connection last: a peer's close alone gives
        // cConnectionClosed, while an Abort here replaces it with the not-a-socket error. The
        // write below must report the same code as the read.
        const int code = abort ? WSAENOTSOCK : cConnectionClosed;
        try {
            ReadOnce(*client);
            ADD_FAILURE() << "no exception";
        } catch (const EqmSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), code);
            EXPECT_EQ(e.what(), SocketErrorText(code));
        }
        TMemoryStream data("more");
        EXPECT_EQ(ErrorCodeOf([&] { client->WriteData(&data); }), code);
    }
    EXPECT_STREQ(SocketErrorText(cConnectionClosed).c_str(), "Connection closed by the server");
}

TEST(TcpConnection, ResetRaisesAndCloses) {
    TqmScriptedServer server;
    // The peer resets only after it has received "go", so the connection is fully open by then and
    // the error can't come from Open.
    server.Expect("go").Reset().Start();
    auto client = NewClient();
    client->Open(server.Address(), server.Port());
    WriteString(*client, "go", "");
    // Waiting for the peer ensures that the reset was issued before the read starts.
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(ErrorCodeOf([&] { ReadToClose(*client); }), WSAECONNRESET);
    EXPECT_FALSE(client->Active());
}

TEST(TcpConnection, CloseFromAMessageDuringALongWrite) {
    TQueueGuard guard;
    TqmScriptedServer server;
    // While the peer stalls it reads nothing, so the socket fills up and the write has to wait.
    // The posted call runs during that wait; the drain afterwards takes in what was already sent.
    server.Stall(300).Drain().Start();
    auto client = NewClient();
    client->Open(server.Address(), server.Port());
    int closes = 0;
    // What the TCP client does when Stop is clicked.
    TqmMessageQueue::Current().Post([&] {
        ++closes;
        // The Abort is what makes the interrupted write return without an exception. With Close
        // alone it raises the not-a-socket error, as the next test shows.
        client->Abort();
        client->Close(true);
    });
    // 64 << 20 is 67,108,864 bytes, more than the socket takes in while the peer stalls.
    TMemoryStream big(PatternBytes(64 << 20));
    EXPECT_NO_THROW(client->WriteData(&big));
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(client->Active());
    const int64_t sent = client->NetworkStream().BytesDone();
    EXPECT_LT(sent, big.Size());
    TMemoryStream more("x");
    EXPECT_EQ(ErrorCodeOf([&] { client->WriteData(&more); }), WSAENOTSOCK);
    ASSERT_TRUE(server.WaitDone());
    // What the stream counted as sent is exactly what arrived: the close loses none of the bytes
    // already given to the socket, and none is counted that was not sent.
    EXPECT_EQ(server.BytesReceived(), sent);
}

TEST(TcpConnection, CloseWithoutAbortDuringAWriteRaisesAtOnce) {
    TQueueGuard guard;
    TqmScriptedServer server;
    server.Stall(300).Drain().Start();
    // The time-out of 5000 ms lies well above the 2000 ms allowed below, so an early end can only
    // come from the close and not from the time-out.
    auto client = NewClient(5000);
    client->Open(server.Address(), server.Port());
    TqmMessageQueue::Current().Post([&] { client->Close(false); });
    TMemoryStream big(PatternBytes(64 << 20));
    const uint32_t start = GetTickCount();
    EXPECT_EQ(ErrorCodeOf([&] { client->WriteData(&big); }), WSAENOTSOCK);
    EXPECT_LT(TicksSince(start), 2000u) << "no wait on a closed socket";
}

TEST(TcpConnection, AbortFromAMessageEndsAReadWithoutError) {
    TQueueGuard guard;
    TqmScriptedServer server;
    server.Stall().Start();
    auto client = NewClient(5000);
    client->Open(server.Address(), server.Port());
    TqmMessageQueue::Current().Post([&] { client->Abort(); });
    const uint32_t start = GetTickCount();
    // An aborted read is no error: it returns nothing, well before the time-out of 5000 ms, and
    // the aborted state can still be seen afterwards.
    EXPECT_EQ(ReadOnce(*client), "");
    EXPECT_LT(TicksSince(start), 2000u);
    EXPECT_TRUE(client->Aborted());
}

TEST(TcpConnection, RateLimitPacesTheBytesThatMove) {
    TQueueGuard guard;
    TqmScriptedServer server;
    server.Drain().Start();
    auto client = NewClient();
    // 8000 bit/s are 1000 bytes a second, so the 1000 bytes written below take about 1 s.
    client->SetBitsPerSec(8000);
    client->SetBatchSize(1000);
    client->Open(server.Address(), server.Port());
    bool dispatched = false;
    TqmMessageQueue::Current().Post([&] { dispatched = true; });
    TMemoryStream data(PatternBytes(1000));
    const uint32_t start = GetTickCount();
    client->WriteData(&data);
    const uint32_t elapsed = TicksSince(start);
    EXPECT_GE(elapsed, 900u);
    EXPECT_LT(elapsed, 3000u);
    EXPECT_TRUE(dispatched) << "the pause keeps the queue serviced";
}

// 100 bytes at 8000 bit/s take 100 ms; a read that finds nothing costs nothing.
TEST(TcpConnection, RateLimitChargesNothingForAnEmptyRead) {
    TqmScriptedServer server;
    server.Send(PatternBytes(100)).Stall().Start();
    auto client = NewClient();
    client->SetBitsPerSec(8000);
    // Charging for the whole batch instead of the bytes read would cost 1000 * 8 / 8000 = 1 s,
    // which the upper bound of 600 ms would catch.
    client->SetBatchSize(1000);
    client->Open(server.Address(), server.Port());
    // Gives the 100 bytes time to arrive, so that a single read can take them all. The clock
    // starts only after this sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint32_t start = GetTickCount();
    EXPECT_EQ(ReadOnce(*client), PatternBytes(100));
    const uint32_t elapsed = TicksSince(start);
    EXPECT_GE(elapsed, 80u);
    EXPECT_LT(elapsed, 600u);
}

TEST(TcpConnection, AbortFromAMessageCutsARateLimitPauseShort) {
    TQueueGuard guard;
    TqmScriptedServer server;
    server.Drain().Start();
    auto client = NewClient();
    client->SetBitsPerSec(8000);
    // The batch is as large as the data, so 4000 bytes, or 32,000 bits, go out in one piece and
    // are followed by one long pause for the Abort to interrupt.
    client->SetBatchSize(4000);
    client->Open(server.Address(), server.Port());
    // Fires after the bytes have gone out but long before the pause would end. A timer needs the
    // queue to be serviced during the pause, just as a posted call does.
    const unsigned timer = TqmMessageQueue::Current().SetTimer(200, [&] { client->Abort(); });
    TMemoryStream data(PatternBytes(4000));
    const uint32_t start = GetTickCount();
    client->WriteData(&data);
    const uint32_t elapsed = TicksSince(start);
    TqmMessageQueue::Current().KillTimer(timer);
    EXPECT_LT(elapsed, 1000u) << "the pause of 4 s ends with the Abort";
}

TEST(TcpConnection, ReadLimitLeavesTheRestInTheSocket) {
    TqmScriptedServer server;
    server.Send("0123456789AB").Stall().Start();
    auto client = NewClient();
    client->Open(server.Address(), server.Port());
    client->SetReadLimit(5);
    // Restarts the counters along with the new limit, here with no total.
    client->InitProgress(0, 0);
    EXPECT_EQ(ReadOnce(*client), "01234");
    EXPECT_TRUE(client->Active());
    // A reached limit reads nothing more (and is no close).
    EXPECT_EQ(ReadOnce(*client), "");
    EXPECT_TRUE(client->Active());
    // -1 lifts the limit. Of the 12 bytes sent 5 are taken, so the other 7 must still come, in
    // order.
    client->SetReadLimit(-1);
    client->InitProgress(0, 0);
    EXPECT_EQ(ReadOnce(*client), "56789AB");
}

TEST(TcpConnection, SendThatWouldBlockKeepsThePositionAndCompletes) {
    // 33,554,432 bytes, more than the socket can hold while the peer stalls.
    const int64_t size = 32 << 20;
    TqmScriptedServer server;
    // The server has to keep the full content, since the last check compares all of it.
    server.SetKeepLimit(size_t(size));
    server.Stall(200).Drain().Start();
    auto client = NewClient();
    client->Open(server.Address(), server.Port());
    const std::string bytes = PatternBytes(size);
    TMemoryStream source(bytes);
    TqmNetworkStream& stream = client->NetworkStream();
    client->InitProgress(0, size);
    // This calls the stream directly, past the connection. The stream never waits: it returns
    // false once the socket takes no more, and waiting is left to the connection.
    ASSERT_FALSE(stream.WriteData(&source)) << "the stalled peer should fill the socket";
    EXPECT_GT(source.Position(), 0);
    EXPECT_EQ(source.Position(), stream.BytesDone()) << "stands at the first unsent byte";
    // The connection goes on from the source's position, waiting as needed. If that position were
    // not at the first unsent byte, data would be lost or sent twice.
    client->WriteData(&source);
    EXPECT_EQ(source.Position(), size);
    EXPECT_EQ(client->ProgressDone(), size);
    // The drain runs until the connection closes, so the server would not finish without this.
    client->Close(true);
    ASSERT_TRUE(server.WaitDone());
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 32 MB strings on a
    // failure.
    EXPECT_TRUE(server.Received() == bytes);
}

TEST(TcpConnection, BatchSizeBelowOneIsInvalid) {
    TqmScriptedServer server;
    server.Send("data").Stall().Start();
    auto client = NewClient();
    // Neither the setter nor Open objects to the value; the first read or write does.
    client->SetBatchSize(0);
    client->Open(server.Address(), server.Port());
    try {
        ReadOnce(*client);
        FAIL() << "no exception";
    } catch (const EqmSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), -4);
        EXPECT_STREQ(e.what(), "Invalid Batch Size");
    }
    TMemoryStream data("x");
    EXPECT_EQ(ErrorCodeOf([&] { client->WriteData(&data); }), -4);
}

TEST(TcpConnection, DisabledGuiProcessingLeavesMessagesQueued) {
    TQueueGuard guard;
    TqmScriptedServer server;
    server.Stall().Start();
    auto client = NewClient(200);
    client->SetDisableGuiProcessing(true);
    client->Open(server.Address(), server.Port());
    bool ran = false;
    TqmMessageQueue::Current().Post([&] { ran = true; });
    // The posted call is waiting throughout the 200 ms, yet the read ends with a plain time-out
    // and has not run it.
    EXPECT_EQ(ErrorCodeOf([&] { ReadOnce(*client); }), -1);
    EXPECT_FALSE(ran);
    // The call was held back and not dropped, so servicing the queue by hand still runs it.
    TqmMessageQueue::Current().DispatchAll();
    EXPECT_TRUE(ran);
}

namespace {

// Answers "PING" with "PONG" from inside its read and then asks for a read
// again, as a TLS stream does for a renegotiation; like TLS it keeps what it
// reads without a destination for the next read.
class TPingStream : public TqmNetworkStream {
public:
    // Kept bytes are handed over first, without touching the socket. Otherwise the base class
    // reads, into FKept when there is no destination, and the first data a caller receives
    // triggers the request for a write.
    bool ReadData(TStream* ADest) override {
        if (ADest && FKept.Size() > 0) {
            ClearPendingAction();
            ADest->WriteString(FKept.View());
            FKept.Clear();
            return true;
        }
        // The destination may already hold data, so only its growth shows that this call read
        // something.
        const int64_t before = ADest ? ADest->Size() : 0;
        const bool result = TqmNetworkStream::ReadData(ADest ? ADest : &FKept);
        // Tells the connection that bytes are waiting inside the stream. The socket may stay
        // silent from now on, so waiting on it would end in a time-out.
        SetReadPending(FKept.Size() > 0);
        if (ADest && ADest->Size() > before && !FAnswered) {
            FAnswered = true;
            SetPendingAction(paWrite);
        }
        return result;
    }
    // A call without a source is how the connection carries out the write the stream asked for.
    // The first one sends "PONG" and then asks for a read; later ones, and calls with a source, go
    // to the base class.
    bool WriteData(TStream* ASource) override {
        if (ASource || FSent)
            return TqmNetworkStream::WriteData(ASource);
        FSent = true;
        TMemoryStream pong("PONG");
        const bool result = WriteCount(&pong, -1);
        SetPendingAction(paRead);
        return result;
    }

private:
    // Bytes read without a destination, held until the next read that has one.
    TMemoryStream FKept;
    // This flag and the next make the exchange happen once; without them each later read would ask
    // for another write.
    bool FAnswered = false;
    bool FSent = false;
};

} // namespace

TEST(TcpConnection, StreamAsksForAWriteWhileReading) {
    TqmScriptedServer server;
    server.Send("PING").Expect("PONG").Send("DATA").Stall().Start();
    auto client = NewClient();
    client->SetNetworkStream(std::make_unique<TPingStream>());
    client->Open(server.Address(), server.Port());
    // This one read runs the whole exchange: it takes "PING", sends "PONG" when the stream asks
    // for a write, then reads "DATA" without a destination. The caller sees only "PING", and
    // "DATA" stays in the stream as pending.
    EXPECT_EQ(ReadOnce(*client), "PING");
    EXPECT_EQ(client->NetworkStream().PendingAction(), paNone);
    EXPECT_TRUE(client->NetworkStream().ReadPending());
    // Taken without a wait: the server sends nothing more.
    client->SetTimeOut(0);
    EXPECT_EQ(ReadOnce(*client), "DATA");
    EXPECT_EQ(server.Failure(), "");
}

TEST(TcpConnection, NewStreamTakesOverTheOpenSocket) {
    TqmScriptedServer server;
    server.Send("one").Expect("two").Send("three").Close().Start();
    auto client = NewClient();
    client->Open(server.Address(), server.Port());
    EXPECT_EQ(ReadOnce(*client), "one");
    // An unchanged local port after the swap shows that the socket was carried over and not opened
    // anew.
    const int localPort = client->LocalPort();
    client->SetNetworkStream(std::make_unique<TqmNetworkStream>());
    EXPECT_EQ(client->NetworkStream().LocalPort(), localPort);
    EXPECT_EQ(client->NetworkStream().RemotePort(), server.Port());
    // The new stream must point back to its connection, and the conversation goes on over it where
    // the old one stopped.
    EXPECT_EQ(client->NetworkStream().Connection(), client.get());
    WriteString(*client, "two", "");
    EXPECT_EQ(ReadToClose(*client), "three");
    client->SetNetworkStream(nullptr);
    EXPECT_EQ(ErrorCodeOf([&] { client->NetworkStream(); }), -5);
}

TEST(TcpConnection, IdleWaitDoesNotSpin) {
    TqmScriptedServer server;
    server.Stall().Start();
    auto client = NewClient(1000);
    client->Open(server.Address(), server.Port());
    const double before = ThreadCpuMs();
    EXPECT_EQ(ErrorCodeOf([&] { ReadOnce(*client); }), -1);
    // The wait lasts about 1000 ms, so less than a tenth of it may be processor time. A loop that
    // polled without sleeping would use nearly all of it.
    EXPECT_LT(ThreadCpuMs() - before, 100.0);
}

TEST(TcpConnection, ManyCyclesLeakNoDescriptors) {
    TqmScriptedServer server;
    // With true the script is served again for each new connection, as the thousand cycles below
    // need.
    server.Send("hello").Expect("bye").Close().Start(true);
    TqmMessageQueue::Current(); // its descriptors live as long as the thread
    // Counted with the server and the queue already in place but before the client exists, so what
    // they hold cancels out at the end.
    const int before = OpenDescriptors();
    auto client = NewClient();
    for (int i = 0; i < 1000; ++i) {
        client->Open(server.Address(), server.Port());
        ASSERT_EQ(ReadOnce(*client), "hello") << "cycle " << i;
        WriteString(*client, "bye", "");
        ReadToClose(*client);
        client->Close(true);
    }
    // Waits for all 1000 conversations, so none is still running when the descriptors are counted.
    ASSERT_TRUE(server.WaitDone(1000));
    client.reset();
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(server.Failure(), "");
}

TEST(ServerConnection, ListenAcceptAndTalk) {
    TqmTcpServerConnection listener;
    listener.SetNetworkStream(std::make_unique<TqmNetworkStream>());
    listener.SetTimeOut(3000);
    // Port 0 lets the system pick a free port, which LocalPort then reports.
    listener.Listen("127.0.0.1", 0);
    const int port = listener.LocalPort();
    ASSERT_GT(port, 0);
    // The kernel completes the handshake before the accept.
    auto client = NewClient();
    client->Open("127.0.0.1", port);
    listener.Accept();
    ASSERT_TRUE(listener.Active());
    // Matching ports prove that the accepted peer is this client.
    EXPECT_EQ(listener.RemotePort(), client->LocalPort());
    WriteString(*client, "hi server", "");
    EXPECT_EQ(ReadOnce(listener), "hi server");
    WriteString(listener, "hi client", "");
    EXPECT_EQ(ReadOnce(*client), "hi client");
    // The listening socket went with the accept.
    auto late = NewClient();
    // The listener serves a single peer: Accept puts the accepted socket in place of the listening
    // one, so nobody answers on the port any more.
    EXPECT_EQ(ErrorCodeOf([&] { late->Open("127.0.0.1", port); }), WSAECONNREFUSED);
}

TEST(ServerConnection, BindRange) {
    TqmTcpServerConnection connection;
    connection.SetNetworkStream(std::make_unique<TqmNetworkStream>());
    // Creates the socket without binding it, so that BindRange can be called on its own.
    connection.CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    auto address = TqmIPAddress::CreateIpAddress("127.0.0.1");
    TqmNetworkStream& stream = connection.NetworkStream();
    // A range starting at port 0 and one whose end lies below its start are both rejected with -3.
    EXPECT_EQ(ErrorCodeOf([&] { stream.BindRange(*address, 0, 10); }), -3);
    EXPECT_EQ(ErrorCodeOf([&] { stream.BindRange(*address, 2000, 1999); }), -3);
    TqmScriptedServer taken; // holds a port
    stream.BindRange(*address, taken.Port(), taken.Port() + 20);
    stream.GetLocalAddress();
    EXPECT_GT(connection.LocalPort(), taken.Port()) << "the port in use is skipped";
    TqmTcpServerConnection other;
    other.SetNetworkStream(std::make_unique<TqmNetworkStream>());
    other.CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The range holds one port and that one is taken, so there is nothing to move on to and the
    // system's error comes through.
    EXPECT_EQ(
        ErrorCodeOf([&] { other.NetworkStream().BindRange(*address, taken.Port(), taken.Port()); }),
        WSAEADDRINUSE);
}

namespace {

struct TRawUdp {
    int Handle = -1;
    int Port = 0;
    explicit TRawUdp(int AFamily) {
        Handle = ::socket(AFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address;
        socklen_t length = TqmScriptedServer::LoopbackAddress(AFamily, address);
        ::bind(Handle, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(Handle, reinterpret_cast<sockaddr*>(&address), &length);
        Port = TqmScriptedServer::PortOf(address);
    }
    ~TRawUdp() { ::close(Handle); }
    // Receives one datagram and answers the sender with AReply.
    std::string Answer(const std::string& AReply) {
        char buffer[2048];
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Blocks until a datagram arrives, so the client must have sent one before Answer is
        // called. The sender's address stored here is where the reply goes.
        const ssize_t n = ::recvfrom(Handle, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&peer), &length);
        ::sendto(Handle, AReply.data(), AReply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                 length);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }
};

} // namespace

// The parameter is the address family, shared by the raw peer and the address the client opens.
class UdpFamily : public ::testing::TestWithParam<int> {};

TEST_P(UdpFamily, DatagramRoundTrip) {
    TRawUdp peer(GetParam());
    const std::string ip = GetParam() == AF_INET6 ? "::1" : "127.0.0.1";
    TqmUdpClientConnection client;
    client.SetNetworkStream(std::make_unique<TqmNetworkStream>());
    client.SetTimeOut(3000);
    client.Open(ip, peer.Port);
    ASSERT_TRUE(client.Active());
    WriteString(client, "question", "");
    EXPECT_GT(client.LocalPort(), 0);
    // Everything runs in one thread: the question waits in the peer's socket until this call takes
    // it, and the answer waits in the client's socket until the read below.
    EXPECT_EQ(peer.Answer("answer"), "question");
    EXPECT_EQ(ReadOnce(client), "answer");
    EXPECT_EQ(client.RemotePort(), peer.Port);
    EXPECT_EQ(client.RemoteIP(), ip);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpFamily, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(UdpConnection, DatagramLargerThanTheBatchRaises) {
    TRawUdp peer(AF_INET);
    TqmUdpClientConnection client;
    client.SetNetworkStream(std::make_unique<TqmNetworkStream>());
    // Only 16 bytes are accepted per read while the answer has 100. The rest of a datagram can't
    // be read later, so an error is raised instead of returning cut data.
    client.SetBatchSize(16);
    client.Open("127.0.0.1", peer.Port);
    // The peer learns where to reply only from a datagram it receives, so the client must send
    // first.
    WriteString(client, "q", "");
    peer.Answer(std::string(100, 'x'));
    EXPECT_EQ(ErrorCodeOf([&] { ReadOnce(client); }), EMSGSIZE);
}

TEST(UdpConnection, Broadcast) {
    TqmUdpClientConnection v4;
    v4.SetNetworkStream(std::make_unique<TqmNetworkStream>());
    // The test writes no datagram, so nothing has to listen on this port.
    v4.Open("127.0.0.1", 9);
    EXPECT_NO_THROW(v4.NetworkStream().SetBroadcast());
    TqmUdpClientConnection v6;
    v6.SetNetworkStream(std::make_unique<TqmNetworkStream>());
    v6.Open("::1", 9);
    // IPv6 has no broadcast, so the request fails with the error for an unsupported family.
    EXPECT_EQ(ErrorCodeOf([&] { v6.NetworkStream().SetBroadcast(); }), -7);
}

TEST(WaitForEvents, AbortEventAndTimeOut) {
    TqmTcpClientConnection connection;
    connection.Abort();
    // The Abort came before the wait, and its event stays set until a wait takes it. So this call
    // returns false at once, without using its 1000 ms.
    EXPECT_FALSE(WaitForEvents(-1, 0, connection.AbortEvent(), GetTickCount(), true, 1000));
    // The abort event resets once a wait took it.
    EXPECT_EQ(ErrorCodeOf(
                  [&] { WaitForEvents(-1, 0, connection.AbortEvent(), GetTickCount(), true, 50); }),
              -1);
}
