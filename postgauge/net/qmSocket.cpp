/*
 * Turns error codes into texts and exceptions, owns one descriptor per TqmSocket and answers event
 * queries through poll without waiting. A code is looked up first among the suite's negative
 * codes, then among the resolver codes and last as a system errno, so the three ranges must not
 * overlap. An event query goes from FD_ bits to poll bits in PollEventsFor, and EnumNetworkEvents
 * translates the answer back. Failures travel in errno, so a caller has to read it before another
 * call changes it.
 */
#include "postgauge/net/qmSocket.h"

#include "postgauge/text/qmUtils.h"

#include <atomic>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm {

namespace {

const char* SuiteErrorText(int ACode) {
    switch (ACode) {
    case cTimeoutError:
        return STimeoutError;
    case cInvalidHostAddress:
        return SInvalidHostAddress;
    case cInvalidPort:
        return SInvalidPort;
    case cInvalidBatchSize:
        return SInvalidBatchSize;
    case cNetworkStreamRequired:
        return SNetworkStreamRequired;
    case cConnectionNotActive:
        return SConnectionNotActive;
    case cInvalidAddressFamily:
        return SInvalidAddressFamily;
    case cConnectionClosed:
        return SConnectionClosed;
    case cTransferTooSlow:
        return STransferTooSlow;
    default:
        return nullptr;
    }
}

const char* ResolverErrorText(int ACode) {
    switch (ACode) {
    case WSAHOST_NOT_FOUND:
        return gai_strerror(EAI_NONAME);
    case WSATRY_AGAIN:
        return gai_strerror(EAI_AGAIN);
    case WSANO_RECOVERY:
        return gai_strerror(EAI_FAIL);
    case WSANO_DATA:
        return gai_strerror(EAI_NODATA);
    default:
        return nullptr;
    }
}

std::atomic<int> WinSockUsers{0};

} // namespace

std::string SocketErrorText(int ACode) {
    if (const char* text = SuiteErrorText(ACode))
        return text;
    if (const char* text = ResolverErrorText(ACode))
        return text;
    return GetSystemErrorText(ACode);
}

void RaiseSocketError(int ACode) {
    throw EqmSocketError(SocketErrorText(ACode), ACode);
}

void RaiseSocketError(const std::string& AMessage, int ACode) {
    throw EqmSocketError(AMessage, ACode);
}

int WSAGetLastError() {
    return errno;
}

bool IsPeerGoneError(int ACode) {
    switch (ACode) {
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAENETRESET:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case EPIPE:
        return true;
    default:
        return false;
    }
}

// EAI_SYSTEM leaves the real cause in errno, so call this right after getaddrinfo. A zero errno
// still becomes WSANO_RECOVERY, because 0 would read as success.
int ResolverErrorCode(int AGaiResult) {
    switch (AGaiResult) {
    case 0:
        return 0;
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
    case EAI_SYSTEM:
        return errno != 0 ? errno : WSANO_RECOVERY;
    default:
        return WSANO_RECOVERY;
    }
}

void StartupWinSock() {
    ++WinSockUsers;
}
void CleanupWinSock() {
    --WinSockUsers;
}

TqmSocket::~TqmSocket() {
    Close();
}

void TqmSocket::Close() {
    if (FHandle != INVALID_SOCKET) {
        ::shutdown(FHandle, SHUT_RDWR);
        ::close(FHandle);
    }
    // Forgetting the handle makes a second Close, such as the destructor's, harmless: the system
    // may have given the number to another descriptor by then.
    FHandle = INVALID_SOCKET;
    FFamily = 0;
}

// The previous handle is overwritten, not closed, so Close has to come first if it is still open.
void TqmSocket::Assign(TSocket AHandle, int AFamily) {
    FHandle = AHandle;
    FFamily = AFamily;
}

short PollEventsFor(unsigned AMask) {
    short events = 0;
    if (AMask & (FD_READ | FD_ACCEPT))
        events |= POLLIN;
    if (AMask & FD_OOB)
        events |= POLLPRI;
    if (AMask & (FD_WRITE | FD_CONNECT))
        events |= POLLOUT;
    if (AMask & FD_CLOSE)
        events |= POLLRDHUP;
    return events;
}

bool EnumNetworkEvents(TSocket AHandle, unsigned AMask, TqmNetworkEvents& AEvents) {
    AEvents = {};
    pollfd fd{AHandle, PollEventsFor(AMask), 0};
    int ready;
    do
        ready = ::poll(&fd, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return false;
    // poll reports a bad descriptor in revents and not as a failed call, so errno is set by hand
    // to keep the promise that false comes with an error.
    if (fd.revents & POLLNVAL) {
        errno = WSAENOTSOCK;
        return false;
    }
    const bool failed = fd.revents & POLLERR;
    const bool hungUp = fd.revents & (POLLHUP | POLLRDHUP);
    // A connect that ends, well or not, reports itself as writable.
    const bool connectEnded = (AMask & FD_CONNECT) && (fd.revents & (POLLOUT | POLLERR | POLLHUP));
    int error = 0;
    // Reading SO_ERROR also clears it, so the error is seen by one query only and must be passed
    // on in ErrorCode. A connect that succeeded yields 0.
    if (failed || connectEnded) {
        socklen_t length = sizeof error;
        if (::getsockopt(AHandle, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return false;
    }
    unsigned events = 0;
    if (fd.revents & POLLIN)
        events |= AMask & (FD_READ | FD_ACCEPT);
    if (fd.revents & POLLPRI)
        events |= AMask & FD_OOB;
    if (fd.revents & POLLOUT)
        events |= AMask & FD_WRITE;
    if (connectEnded)
        events |= FD_CONNECT;
    // poll reports POLLERR and POLLHUP even when not asked for, hence the mask. A refused connect
    // watched with FD_CONNECT and FD_CLOSE gives 16 + 32 = 48, with ECONNREFUSED as the error.
    if (failed || hungUp)
        events |= AMask & FD_CLOSE;
    AEvents.NetworkEvents = events;
    AEvents.ErrorCode = error;
    return true;
}

int64_t TqmSocket::UnacknowledgedBytes() const {
    int queued = 0;
    if (FHandle == INVALID_SOCKET || ::ioctl(FHandle, SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return queued;
}

} // namespace qm
