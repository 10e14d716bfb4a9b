#pragma once
// A loopback TCP server for transport tests. It listens on a free port, accepts
// a connection and follows a script: send bytes, expect or read bytes, wait,
// close, reset, stall, drain, flood, repeat, drip. It runs on its own thread
// with blocking sockets, so it never shares the client's wait. With SetTls
// the script runs inside a TLS session.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class TqmScriptedServer {
public:
    // AFamily AF_INET listens on 127.0.0.1, AF_INET6 on ::1.
    explicit TqmScriptedServer(int AFamily = AF_INET);
    ~TqmScriptedServer();
    TqmScriptedServer(const TqmScriptedServer&) = delete;
    TqmScriptedServer& operator=(const TqmScriptedServer&) = delete;

    // Script steps, run in order on each accepted connection.
    TqmScriptedServer& Send(std::string ABytes);
    // Reads exactly ABytes.size() bytes; a difference is a failure.
    TqmScriptedServer& Expect(std::string ABytes);
    TqmScriptedServer& Read(size_t ACount);
    TqmScriptedServer& Wait(int AMilliseconds);
    TqmScriptedServer& Close();
    // Closes with SO_LINGER 0, so the client sees a reset.
    TqmScriptedServer& Reset();
    // Neither reads nor writes until AMilliseconds pass (-1: until the server stops).
    TqmScriptedServer& Stall(int AMilliseconds = -1);
    // Reads until the client closes.
    TqmScriptedServer& Drain();
    // Sends ACount bytes of a repeating pattern (see Pattern).
    TqmScriptedServer& Flood(int64_t ACount);
    // Sends AText over and over until the client goes (an endless reply).
    TqmScriptedServer& Repeat(std::string AText);
    // Reads one byte every AIntervalMs until the client goes.
    TqmScriptedServer& Trickle(int AIntervalMs);
    // Sends ABytes one byte every AIntervalMs; over TLS the session's
    // encrypted bytes are dripped, so no record is whole before its last byte.
    TqmScriptedServer& Drip(std::string ABytes, int AIntervalMs);

    // Runs every connection's script in a TLS session with AContext (a server
    // context, not owned), after the handshake. Call before Start.
    void SetTls(SSL_CTX* AContext) { FTlsContext = AContext; }

    // Starts accepting; with ARepeat every connection runs the script anew.
    void Start(bool ARepeat = false);
    // Waits until the script has ended for AConnections connections.
    bool WaitDone(int AConnections = 1, int ATimeOutMs = 10000);

    int Port() const { return FPort; }
    const std::string& Address() const { return FAddress; }
    // What Expect, Read and Drain received (Drain keeps at most KeepLimit bytes).
    std::string Received() const;
    int64_t BytesReceived() const { return FBytesReceived; }
    int Connections() const { return FDone; }
    std::string Failure() const;
    void SetKeepLimit(size_t AValue) { FKeepLimit = AValue; }
    // Caps the receive buffer of the connections accepted from now on
    // (SO_RCVBUF); returns the size the kernel took, its bookkeeping included.
    int SetReceiveBuffer(int ABytes);

    // The loopback address of a family with port 0, and its length.
    static socklen_t LoopbackAddress(int AFamily, sockaddr_storage& AAddress);
    static int PortOf(const sockaddr_storage& AAddress);

    // The byte at offset AOffset of a flood.
    static char Pattern(int64_t AOffset) { return char('a' + AOffset % 23); }

private:
    struct Step {
        enum Kind {
            skSend,
            skExpect,
            skRead,
            skWait,
            skClose,
            skReset,
            skStall,
            skDrain,
            skFlood,
            skRepeat,
            skDrip,
            skTrickle
        };
        Kind Kind;
        std::string Bytes;
        int64_t Count = 0;
    };
    TqmScriptedServer& Add(Step AStep);
    void Run(bool ARepeat);
    void Serve(int AClient);
    bool RunStep(int& AClient, const Step& AStep);
    bool ReadBytes(int AClient, size_t ACount, std::string* AInto);
    // All of ABytes, one byte per AIntervalMs when it is above 0; false when
    // the client has gone (or the server stops, while dripping).
    bool SendBytes(int AClient, const char* ABytes, size_t ACount, int AIntervalMs = 0);
    // SendBytes on the socket itself.
    bool SendRaw(int AClient, const char* ABytes, size_t ACount, int AIntervalMs);
    // What one receive brings, at most ACount bytes; 0 or less when the
    // client has gone.
    ssize_t ReceiveSome(int AClient, char* ABuffer, size_t ACount);
    bool StartTls(int AClient);
    // Sends what the TLS session wrote, as SendBytes does.
    bool FlushTls(int AClient, int AIntervalMs = 0);
    void EndTls();
    bool SleepUnlessStopped(int AMilliseconds);
    void Fail(const std::string& AText);
    void Keep(const char* AData, size_t ACount);

    int FListener = -1;
    int FStopEvent = -1;
    int FPort = 0;
    std::string FAddress;
    std::vector<Step> FSteps;
    std::thread FThread;
    mutable std::mutex FLock;
    std::condition_variable FDoneChanged;
    std::string FReceived;
    std::string FFailure;
    size_t FKeepLimit = 16u << 20;
    SSL_CTX* FTlsContext = nullptr;
    SSL* FTls = nullptr; // the session of the connection being served
    std::atomic<int64_t> FBytesReceived{0};
    std::atomic<int> FDone{0};
};
