/*
 * Moves the bytes of one client connection: a read or write is tried first, and when it would
 * block, the code polls the socket together with the stop descriptor and tries again. ReadLine
 * cuts lines out of FInput and calls Fill for more, while Write sends its data in steps; after
 * each step FRate works out a pause. Once StartTls has set FSsl, the same paths run through
 * OpenSSL. A lost peer, a time-out or a stop leaves as TqmSessionEnd.
 */
#include "postgauge/sandbox/qmSandboxConnection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr size_t UnlimitedStep = 16384;

} // namespace

// The structure is zeroed first, so fields not set here hold no leftovers. Port and IPv4 address
// are stored in network byte order; in6addr_loopback is already in it.
socklen_t LoopbackAddress(bool AIpv6, int APort, sockaddr_storage& AAddress) {
    AAddress = {};
    if (AIpv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&AAddress);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(uint16_t(APort));
        return sizeof(*v6);
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&AAddress);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(uint16_t(APort));
    return sizeof(*v4);
}

std::string PeerName(int ASocket) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getpeername(ASocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "?";
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

TqmRateLimit::TqmRateLimit(int64_t ABitsPerSec)
    : FBitsPerSec(ABitsPerSec), FStart(std::chrono::steady_clock::now()) {}

size_t TqmRateLimit::StepSize() const {
    if (!Limited())
        return UnlimitedStep;
    // Bits per second / 8 / 10: 64000 gives 800 bytes. A limit under 80 would give 0 and stall the
    // transfer, hence the floor of 1; from 1310720 up the cap holds.
    return size_t(std::clamp<int64_t>(FBitsPerSec / 80, 1, int64_t(UnlimitedStep)));
}

std::chrono::milliseconds TqmRateLimit::Account(size_t ABytes) {
    using namespace std::chrono;
    if (!Limited())
        return milliseconds(0);
    // Idle time earns no credit: the budget starts again from now.
    auto now = steady_clock::now();
    auto due = FStart + microseconds(FBytes * 8 * 1000000 / FBitsPerSec);
    if (due < now) {
        FStart = now;
        FBytes = 0;
    }
    FBytes += int64_t(ABytes);
    // At 64000 bits per second, 800 bytes counted from FStart are due 100 ms after it; if 30 ms
    // have passed, the result is 70 ms. Rounding up keeps the caller from going on too early.
    due = FStart + microseconds(FBytes * 8 * 1000000 / FBitsPerSec);
    return due > now ? ceil<milliseconds>(due - now) : milliseconds(0);
}

TqmSandboxConnection::TqmSandboxConnection(int ASocket, int AStopFd, int ATimeOut,
                                           int64_t ABitsPerSec)
    : FSocket(ASocket), FStopFd(AStopFd), FTimeOut(ATimeOut), FRate(ABitsPerSec),
      FPeer(PeerName(ASocket)) {}

// SSL_shutdown still needs the open socket to send its close notice. SSL_set_fd does not hand the
// descriptor over to OpenSSL, so close is needed with TLS too.
TqmSandboxConnection::~TqmSandboxConnection() {
    if (FSsl) {
        SSL_shutdown(FSsl);
        SSL_free(FSsl);
    }
    close(FSocket);
}

void TqmSandboxConnection::WaitFor(short AEvents) {
    pollfd fds[2] = {{FSocket, AEvents, 0}, {FStopFd, POLLIN, 0}};
    int ready;
    do {
        ready = poll(fds, 2, FTimeOut > 0 ? FTimeOut : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        throw TqmSessionEnd(std::string("poll failed: ") + std::strerror(errno));
    // Checked before the socket's own state, so a stop ends the session even while the client
    // keeps sending.
    if (fds[1].revents)
        throw TqmSessionEnd("server stopped");
    if (ready == 0)
        throw TqmSessionEnd("idle time-out");
}

void TqmSandboxConnection::Pause(std::chrono::milliseconds ADelay) {
    if (ADelay.count() <= 0)
        return;
    pollfd stop{FStopFd, POLLIN, 0};
    if (poll(&stop, 1, int(ADelay.count())) > 0)
        throw TqmSessionEnd("server stopped");
}

void TqmSandboxConnection::WaitForTls(int AResult) {
    int kind = SSL_get_error(FSsl, AResult);
    // A TLS read may have to write first and the reverse, as in a handshake, so the wait follows
    // what OpenSSL asks for, not the caller's direction.
    if (kind == SSL_ERROR_WANT_READ) {
        WaitFor(POLLIN);
        return;
    }
    if (kind == SSL_ERROR_WANT_WRITE) {
        WaitFor(POLLOUT);
        return;
    }
    if (kind == SSL_ERROR_ZERO_RETURN)
        throw TqmSessionEnd("closed by peer");
    char text[256] = "peer gone";
    unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, text, sizeof(text));
    // The error queue belongs to the thread: an entry left here could be taken for a failure of a
    // later TLS call.
    ERR_clear_error();
    throw TqmSessionEnd(std::string("TLS: ") + text);
}

size_t TqmSandboxConnection::Receive(char* ABuffer, size_t ASize) {
    for (;;) {
        if (FSsl) {
            // Read before polling: OpenSSL may already hold decrypted bytes, for which the socket
            // would not turn readable.
            int got = SSL_read(FSsl, ABuffer, int(ASize));
            if (got > 0)
                return size_t(got);
            WaitForTls(got);
            continue;
        }
        ssize_t got = recv(FSocket, ABuffer, ASize, 0);
        if (got > 0)
            return size_t(got);
        if (got == 0)
            throw TqmSessionEnd("closed by peer");
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            WaitFor(POLLIN);
        else
            throw TqmSessionEnd(std::string("receive failed: ") + std::strerror(errno));
    }
}

size_t TqmSandboxConnection::Send(const char* AData, size_t ASize) {
    for (;;) {
        if (FSsl) {
            // After a wait the loop repeats the call with the same pointer and size, as OpenSSL
            // requires by default for a retried write.
            int sent = SSL_write(FSsl, AData, int(ASize));
            if (sent > 0)
                return size_t(sent);
            WaitForTls(sent);
            continue;
        }
        ssize_t sent = send(FSocket, AData, ASize, MSG_NOSIGNAL);
        if (sent >= 0)
            return size_t(sent);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            WaitFor(POLLOUT);
        else
            throw TqmSessionEnd(std::string("send failed: ") + std::strerror(errno));
    }
}

void TqmSandboxConnection::Fill() {
    // Consumed bytes are cut off once they fill half the buffer, which spares moving the rest for
    // each line. ReadLine counts from FInputStart, so its searched stays valid.
    if (FInputStart > 0 && FInputStart >= FInput.size() / 2) {
        FInput.erase(0, FInputStart);
        FInputStart = 0;
    }
    char buffer[UnlimitedStep];
    size_t got = Receive(buffer, std::min(sizeof(buffer), FRate.StepSize()));
    FInput.append(buffer, got);
    FBytesReceived += int64_t(got);
    Pause(FRate.Account(got));
}

bool TqmSandboxConnection::ReadLine(std::string& ALine, size_t AMaxLength) {
    ALine.clear();
    bool tooLong = false;
    size_t searched = 0; // bytes after FInputStart known to hold no line feed
    for (;;) {
        size_t end = FInput.find('\n', FInputStart + searched);
        if (end != std::string::npos) {
            size_t length = end - FInputStart;
            if (length > 0 && FInput[end - 1] == '\r')
                --length;
            if (!tooLong && length <= AMaxLength)
                ALine.assign(FInput, FInputStart, length);
            else
                tooLong = true;
            FInputStart = end + 1;
            return !tooLong;
        }
        // An overlong line is dropped as it comes, so it never fills memory.
        if (FInput.size() - FInputStart > AMaxLength + 1) {
            // The limit leaves room for a CR: with AMaxLength 10, 11 bytes without LF may still be
            // a line of 10 and its CR, 12 may not. tooLong stays set until the LF turns up, so the
            // rest of the line is dropped too.
            tooLong = true;
            FInputStart = FInput.size();
        }
        searched = FInput.size() - FInputStart;
        Fill();
    }
}

void TqmSandboxConnection::Write(std::string_view AData) {
    while (!AData.empty()) {
        size_t sent = Send(AData.data(), std::min(AData.size(), FRate.StepSize()));
        AData.remove_prefix(sent);
        Pause(FRate.Account(sent));
    }
}

void TqmSandboxConnection::WriteLine(std::string_view ALine) {
    std::string line(ALine);
    line += "\r\n";
    Write(line);
}

void TqmSandboxConnection::StartTls(SSL_CTX* AContext) {
    FInput.clear();
    FInputStart = 0;
    // FSsl is set before the handshake, so WaitForTls can use it and the destructor frees it when
    // SSL_accept fails.
    FSsl = SSL_new(AContext);
    if (!FSsl || SSL_set_fd(FSsl, FSocket) != 1)
        throw TqmSessionEnd("TLS: cannot create a session");
    for (int result; (result = SSL_accept(FSsl)) != 1;)
        WaitForTls(result);
}

} // namespace qm
