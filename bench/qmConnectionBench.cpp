// Loopback throughput of TqmTcpClientConnection beside a plain blocking
// send/recv loop with the same batch size: 1 GiB written to a draining server
// and 1 GiB read from a flooding one.

#include "postgauge/net/qmConnection.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstring>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace {

// 2^30 is an exact multiple of both batch sizes and of the 64 MiB block, so the loops that count
// up to it land on it exactly.
constexpr int64_t kTotal = int64_t(1) << 30;

// One connection on a loopback port: drains it, or floods kTotal bytes into it.
class TPeer {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so a client can connect at once, even if Serve has
    // not yet reached accept.
    explicit TPeer(bool AFlood) {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(FListener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(FListener, 1);
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        // Started last, because Serve reads FListener from the new thread.
        FThread = std::thread([this, AFlood] { Serve(AFlood); });
    }
    // Joining first keeps the listener open while Serve may still be in accept. The join returns
    // only after a client has connected and, when draining, has closed its end, so the caller must
    // do both before the peer goes out of scope.
    ~TPeer() {
        FThread.join();
        ::close(FListener);
    }
    int Port() const { return FPort; }

private:
    void Serve(bool AFlood) {
        const int client = ::accept(FListener, nullptr, nullptr);
        std::vector<char> buffer(1 << 16, 'x');
        if (AFlood) {
            // send may take less than it was offered, so the loop counts what was accepted and
            // trims the last request to what is left. MSG_NOSIGNAL turns a client that has gone
            // away into an error return instead of SIGPIPE.
            for (int64_t sent = 0; sent < kTotal;) {
                const ssize_t n =
                    ::send(client, buffer.data(),
                           size_t(std::min<int64_t>(buffer.size(), kTotal - sent)), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
            }
        } else {
            // Ends at 0, when the client has closed, or at -1 on an error. After a flood, it is
            // the close below that tells the reader the data is over.
            while (::recv(client, buffer.data(), buffer.size(), 0) > 0) {
            }
        }
        ::close(client);
    }

    int FListener = -1;
    int FPort = 0;
    std::thread FThread;
};

// kTotal bytes copied from a small block, without holding them in memory.
class TPatternSource : public TStream {
public:
    TPatternSource() : FBlock(1 << 16, 'y') {}
    // Gives the smallest of the request, the rest of kTotal and the 64 KiB block: 8192 asked at
    // the start gives 8192, and at position kTotal the result is 0, the end of the stream.
    int64_t Read(void* ABuffer, int64_t ACount) override {
        const int64_t count =
            std::min<int64_t>({ACount, kTotal - FPosition, int64_t(FBlock.size())});
        std::memcpy(ABuffer, FBlock.data(), size_t(count));
        FPosition += count;
        return count;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        FPosition = AOrigin == soBeginning ? AOffset
                    : AOrigin == soCurrent ? FPosition + AOffset
                                           : kTotal + AOffset;
        return FPosition;
    }
    int64_t Size() override { return kTotal; }

private:
    std::vector<char> FBlock;
    int64_t FPosition = 0;
};

// Counts the bytes and drops them, so the read benchmarks pay nothing for storing 1 GiB.
class TSink : public TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t ACount) override {
        FSize += ACount;
        return ACount;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return FSize; }
    int64_t Size() override { return FSize; }

private:
    int64_t FSize = 0;
};

// The caller owns the returned blocking socket and closes it.
int PlainConnect(int APort) {
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(APort));
    ::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return handle;
}

std::unique_ptr<TqmTcpClientConnection> Connect(int APort, int ABatchSize) {
    auto connection = std::make_unique<TqmTcpClientConnection>();
    connection->SetNetworkStream(std::make_unique<TqmNetworkStream>());
    connection->SetBatchSize(ABatchSize);
    connection->SetTimeOut(10000);
    connection->Open("127.0.0.1", APort);
    return connection;
}

// Setup, connecting and the peer's teardown all fall inside the timed loop body. As ~TPeer joins
// the draining thread, an iteration ends only when the peer has finished receiving, not when the
// last send returns.
void BM_PlainSend(benchmark::State& state) {
    const int batch = int(state.range(0));
    std::vector<char> buffer(size_t(batch), 'y');
    for (auto _ : state) {
        TPeer peer(false);
        const int handle = PlainConnect(peer.Port());
        for (int64_t sent = 0; sent < kTotal;) {
            const ssize_t n = ::send(handle, buffer.data(),
                                     size_t(std::min<int64_t>(batch, kTotal - sent)), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        ::close(handle);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// From a memory stream, as the command clients write: 64 MiB sent 16 times.
void BM_ConnectionWrite(benchmark::State& state) {
    // Built once outside the timed loop, so filling 64 MiB is not measured.
    TMemoryStream block(std::string(size_t(64) << 20, 'y'));
    for (auto _ : state) {
        TPeer peer(false);
        auto connection = Connect(peer.Port(), int(state.range(0)));
        for (int64_t sent = 0; sent < kTotal; sent += block.Size()) {
            // Every pass starts again at the block's first byte; 16 passes of 64 MiB make up
            // kTotal.
            block.SetPosition(0);
            connection->WriteData(&block);
        }
        // The peer's drain loop runs until this end closes, and its destructor waits for that
        // loop.
        connection->Close(false);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// From a stream that is not in memory: each batch is copied into the buffer.
void BM_ConnectionWriteCopied(benchmark::State& state) {
    for (auto _ : state) {
        TPeer peer(false);
        auto connection = Connect(peer.Port(), int(state.range(0)));
        // A new source for each iteration, since its position must start at 0.
        TPatternSource source;
        connection->WriteData(&source);
        connection->Close(false);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_PlainRecv(benchmark::State& state) {
    const int batch = int(state.range(0));
    std::vector<char> buffer(static_cast<size_t>(batch));
    for (auto _ : state) {
        TPeer peer(true);
        const int handle = PlainConnect(peer.Port());
        TSink sink;
        // No byte count is needed to stop: the peer closes after its flood and recv then returns
        // 0.
        for (;;) {
            const ssize_t n = ::recv(handle, buffer.data(), size_t(batch), 0);
            if (n <= 0)
                break;
            sink.Write(buffer.data(), n);
        }
        ::close(handle);
        // Keeps the compiler from discarding the sink's count as unused.
        benchmark::DoNotOptimize(sink.Size());
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_ConnectionRead(benchmark::State& state) {
    for (auto _ : state) {
        TPeer peer(true);
        auto connection = Connect(peer.Port(), int(state.range(0)));
        TSink sink;
        // One ReadData call need not bring everything, so it is repeated until the connection is
        // no longer active; the size check then catches a stream that ended early.
        while (connection->Active())
            connection->ReadData(&sink);
        if (sink.Size() != kTotal)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

} // namespace

// Each Arg arrives as state.range(0), the batch size in bytes; all the benchmarks take the same
// two, so their rows compare directly. Real time is used because the peer works in another thread
// and blocked socket calls use no CPU time.
BENCHMARK(BM_PlainSend)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectionWrite)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectionWriteCopied)
    ->Arg(8192)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainRecv)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectionRead)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
