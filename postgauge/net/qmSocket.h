#pragma once
// The socket layer: the suite's socket codes, the socket exception and its
// raising helpers, the socket handle wrapper and the network events seen
// through poll(2).

#include "postgauge/core/qmExceptions.h"

#include <cerrno>
#include <cstdint>
#include <string>

namespace qm {

// A socket descriptor.
using TSocket = int;
// No socket.
constexpr TSocket INVALID_SOCKET = -1;
// The failure result of a socket call.
constexpr int SOCKET_ERROR = -1;

// The Windows socket codes the transport tests for, as the errno values they
// stand for on this system.
constexpr int WSAEWOULDBLOCK = EWOULDBLOCK;
constexpr int WSAEINPROGRESS = EINPROGRESS;
constexpr int WSAENOTSOCK = ENOTSOCK;
constexpr int WSAEACCES = EACCES;
constexpr int WSAEADDRINUSE = EADDRINUSE;
constexpr int WSAENETDOWN = ENETDOWN;
constexpr int WSAENETUNREACH = ENETUNREACH;
constexpr int WSAENETRESET = ENETRESET;
constexpr int WSAECONNABORTED = ECONNABORTED;
constexpr int WSAECONNRESET = ECONNRESET;
constexpr int WSAECONNREFUSED = ECONNREFUSED;
// Resolver codes keep their Windows values: the EAI_* values are negative.
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// The suite's own socket codes.
constexpr int cTimeoutError = -1;
constexpr int cInvalidHostAddress = -2;
constexpr int cInvalidPort = -3;
constexpr int cInvalidBatchSize = -4;
constexpr int cNetworkStreamRequired = -5;
constexpr int cConnectionNotActive = -6;
constexpr int cInvalidAddressFamily = -7;
constexpr int cConnectionClosed = -8;
constexpr int cTransferTooSlow = -9;

inline constexpr const char* STimeoutError = "Timeout error occured";
inline constexpr const char* SInvalidHostAddress = "Invalid host address";
inline constexpr const char* SInvalidPort = "Invalid port number";
inline constexpr const char* SInvalidBatchSize = "Invalid Batch Size";
inline constexpr const char* SNetworkStreamRequired = "NetworkStream is required";
inline constexpr const char* SConnectionNotActive = "The connection to the server is not active";
inline constexpr const char* SInvalidAddressFamily = "Invalid address family";
inline constexpr const char* SConnectionClosed = "Connection closed by the server";
inline constexpr const char* STransferTooSlow = "Transfer too slow";

// Network event bits, as the socket event object reports them.
constexpr unsigned FD_READ = 1;
constexpr unsigned FD_WRITE = 2;
constexpr unsigned FD_OOB = 4;
constexpr unsigned FD_ACCEPT = 8;
constexpr unsigned FD_CONNECT = 16;
constexpr unsigned FD_CLOSE = 32;

class EqmSocketError : public EqmError {
public:
    using EqmError::EqmError;
};

// The message for a code: the suite's text for its own (negative) codes, the
// resolver's text for 11001..11004, the system's text otherwise.
std::string SocketErrorText(int ACode);
// Throws EqmSocketError with SocketErrorText(ACode) and ACode.
[[noreturn]] void RaiseSocketError(int ACode);
// Throws EqmSocketError with AMessage and ACode.
[[noreturn]] void RaiseSocketError(const std::string& AMessage, int ACode);
// The thread's last socket error (errno).
int WSAGetLastError();
// A send error that means the peer or the network is gone (10050..10054, EPIPE).
bool IsPeerGoneError(int ACode);
// A getaddrinfo result mapped to the suite's resolver codes (0 stays 0).
int ResolverErrorCode(int AGaiResult);

// The socket library needs no start-up here; the calls stay, reference counted.
void StartupWinSock();
// The counterpart of StartupWinSock.
void CleanupWinSock();

// The socket handle wrapper; owns the descriptor.
class TqmSocket {
public:
    TqmSocket() = default;
    virtual ~TqmSocket();
    TqmSocket(const TqmSocket&) = delete;
    TqmSocket& operator=(const TqmSocket&) = delete;

    // Shuts both directions down and closes; results are not checked.
    virtual void Close();
    // Takes ownership of AHandle.
    virtual void Assign(TSocket AHandle, int AFamily);

    // The address family (AF_INET, AF_INET6); 0 when closed.
    int Family() const { return FFamily; }
    // The descriptor; INVALID_SOCKET when closed.
    TSocket Handle() const { return FHandle; }
    // Bytes written to the socket that the peer has not acknowledged yet
    // (SIOCOUTQ); 0 when the socket cannot tell.
    int64_t UnacknowledgedBytes() const;

private:
    TSocket FHandle = INVALID_SOCKET;
    int FFamily = 0;
};

// What the socket event object reports: the events that are signalled (of
// those asked for) and, per event, the error code that goes with it.
struct TqmNetworkEvents {
    // The FD_ bits signalled.
    unsigned NetworkEvents = 0;
    int ErrorCode = 0; // for FD_CONNECT and FD_CLOSE; 0 otherwise
};

// The poll(2) events that watch for the FD_ bits of AMask.
short PollEventsFor(unsigned AMask);
// Reads the signalled events of AHandle without waiting (WSAEnumNetworkEvents).
// Returns false with errno set when the socket cannot be asked.
bool EnumNetworkEvents(TSocket AHandle, unsigned AMask, TqmNetworkEvents& AEvents);

} // namespace qm
