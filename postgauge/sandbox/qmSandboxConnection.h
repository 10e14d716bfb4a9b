#pragma once
// One accepted connection of the sandbox: line reads and writes over the plain
// socket or, after STARTTLS/STLS, over TLS; idle time-out, the server's stop
// signal and the optional rate limit apply to every wait.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>

// OpenSSL's TLS context, declared so that no OpenSSL header is needed here.
typedef struct ssl_ctx_st SSL_CTX;
// OpenSSL's TLS connection, declared so that no OpenSSL header is needed here.
typedef struct ssl_st SSL;

namespace qm {

// Ends a session: the peer left, went silent, broke TLS, or the server stops.
class TqmSessionEnd : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Spreads bytes over time so that their rate stays at or below a limit.
class TqmRateLimit {
public:
    // A limit of ABitsPerSec; 0 or less: none.
    explicit TqmRateLimit(int64_t ABitsPerSec);
    // A limit is set.
    bool Limited() const { return FBitsPerSec > 0; }
    // The most bytes to move in one step: a tenth of a second's worth.
    size_t StepSize() const;
    // How long to wait, after ABytes more were moved, until the rate is kept.
    std::chrono::milliseconds Account(size_t ABytes);

private:
    int64_t FBitsPerSec;
    int64_t FBytes = 0;
    std::chrono::steady_clock::time_point FStart;
};

// One accepted client connection of the sandbox: lines in and out, plain or inside TLS.
class TqmSandboxConnection {
public:
    // Takes ownership of ASocket; AStopFd becomes readable when the server stops.
    TqmSandboxConnection(int ASocket, int AStopFd, int ATimeOut, int64_t ABitsPerSec);
    ~TqmSandboxConnection();
    TqmSandboxConnection(const TqmSandboxConnection&) = delete;
    TqmSandboxConnection& operator=(const TqmSandboxConnection&) = delete;

    // Reads one line without its line end (LF, with an optional CR before it).
    // A line longer than AMaxLength is read to its end and dropped: the result
    // is then false and ALine is empty.
    bool ReadLine(std::string& ALine, size_t AMaxLength);
    // Writes AData, inside TLS once it started.
    void Write(std::string_view AData);
    // Writes ALine and CRLF.
    void WriteLine(std::string_view ALine);

    // TLS handshake as the server. Bytes the client sent after the command are
    // dropped: they were not protected and must not count as said inside TLS.
    void StartTls(SSL_CTX* AContext);
    // TLS has started.
    bool Tls() const { return FSsl != nullptr; }

    // "127.0.0.1:5000" or "[::1]:5000".
    const std::string& Peer() const { return FPeer; }
    // The bytes read from the client so far.
    int64_t BytesReceived() const { return FBytesReceived; }

private:
    void Fill();
    size_t Receive(char* ABuffer, size_t ASize);
    size_t Send(const char* AData, size_t ASize);
    void WaitFor(short AEvents);
    void Pause(std::chrono::milliseconds ADelay);
    // Waits for what the TLS call that returned AResult wants; raises when it
    // failed for good.
    void WaitForTls(int AResult);

    int FSocket;
    int FStopFd;
    int FTimeOut;
    TqmRateLimit FRate;
    SSL* FSsl = nullptr;
    std::string FInput;
    size_t FInputStart = 0;
    std::string FPeer;
    int64_t FBytesReceived = 0;
};

// 127.0.0.1 or ::1 with a port; returns the address's length.
socklen_t LoopbackAddress(bool AIpv6, int APort, sockaddr_storage& AAddress);

// "host:port" of a socket address, IPv6 in brackets.
std::string PeerName(int ASocket);

} // namespace qm
