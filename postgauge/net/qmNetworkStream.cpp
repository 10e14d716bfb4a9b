/*
 * Moves data between streams and the socket of a connection, and sets that socket up by
 * connecting, binding, listening or accepting. The transfer calls return false when the socket
 * would block or more is to be read, so that the caller comes back later, and true when there is
 * nothing further to do in this call. Each batch is sized by the connection's batch size and read
 * limit, passes through Receive, Send or a datagram call, is slowed by Throttle and is then booked
 * by UpdateProgress. That count feeds the read limit, which together with the connection's abort
 * flag ends the transfer loops.
 */
#include "postgauge/net/qmNetworkStream.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"
#include "postgauge/net/qmConnection.h"
#include "postgauge/net/qmSocket.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <poll.h>
#include <sys/socket.h>

namespace qm {

namespace {

bool WouldBlock(int ACode) {
    return ACode == EWOULDBLOCK || ACode == EAGAIN;
}

int64_t BytesLeft(TStream& AStream) {
    return AStream.Size() - AStream.Position();
}

// The most one ReadData takes while the peer is still sending: a peer that
// sends as fast as it is read would otherwise keep one call, and the memory
// it fills, growing before its caller could look at the data.
constexpr int64_t cMaxBytesPerRead = 256 << 10;

// Waits ADelay ms from AStart, running the queue's messages while the time
// allows; a Stop among them (AStopped) ends the pause at once.
void PauseWithMessages(uint32_t AStart, uint32_t ADelay, bool ADisableGui,
                       const std::function<bool()>& AStopped) {
    auto& queue = TqmMessageQueue::Current();
    // The elapsed time is taken anew on each pass, so a wait that ends early only leads to a
    // shorter one, and ADelay - elapsed cannot wrap below zero.
    for (uint32_t elapsed = TicksSince(AStart); elapsed < ADelay; elapsed = TicksSince(AStart)) {
        if (ADisableGui) {
            ::poll(nullptr, 0, int(ADelay - elapsed));
            continue;
        }
        // Watching the queue's descriptor lets the wait end when a message arrives, not only when
        // the time is up.
        pollfd wake{queue.WakeFd(), POLLIN, 0};
        if (queue.Pump().Wait(&wake, 1, int(ADelay - elapsed)) <= 0)
            continue;
        // AStopped is asked after every message, because its handler may be what aborted the
        // connection.
        while (TicksSince(AStart) <= ADelay && queue.DispatchOne())
            if (AStopped())
                return;
    }
}

// The steady clock does not jump when the system time is set, which would upset the schedule
// Throttle keeps in FPaceDue.
int64_t MonotonicMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// Cuts the batch so that it ends at the read limit: with a limit of 1000, 900 bytes done and a
// batch size of 512 it gives 100. Exactly at the limit it gives 0, which callers must test for
// before they touch the socket. Without a connection the size is 0 and raises.
int TqmNetworkStream::GetBatchSize() {
    const int size = FConnection ? FConnection->BatchSize() : 0;
    if (size < 1)
        RaiseSocketError(cInvalidBatchSize);
    const int64_t limit = FConnection->ReadLimit();
    if (limit >= 0 && limit >= FBytesDone && limit - FBytesDone < size)
        return int(limit - FBytesDone);
    return size;
}

void TqmNetworkStream::SetConnection(TqmConnection* AConnection) {
    FConnection = AConnection;
}

// Copies the addresses and the read-pending flag only; the connection, the buffer and the byte
// count stay those of this stream.
void TqmNetworkStream::Assign(const TqmNetworkStream& ASource) {
    FRemoteIP = ASource.FRemoteIP;
    FRemotePort = ASource.FRemotePort;
    FLocalIP = ASource.FLocalIP;
    FLocalPort = ASource.FLocalPort;
    FReadPending = ASource.FReadPending;
}

// True means connected at once, false that the connect is still under way. The peer address is
// recorded in both cases.
bool TqmNetworkStream::Connect(TqmIPAddress& AAddress, int APort) {
    FPeerGone = false;
    ClearPendingAction();
    InitClientSession();
    AAddress.SetPort(APort);
    // A socket that won a race of connects is connected already.
    const bool done =
        ::connect(SocketHandle(), AAddress.Address(), socklen_t(AAddress.AddressLength())) == 0 ||
        errno == EISCONN;
    if (!done && errno != EINPROGRESS && !WouldBlock(errno))
        RaiseSocketError(errno);
    SetPeerAddress(AAddress);
    return done;
}

// The system picks the local address and port during the connect, so they are read back here.
void TqmNetworkStream::Connected() {
    GetLocalAddress();
}

bool TqmNetworkStream::Bind(TqmIPAddress& AAddress, int APort) {
    AAddress.SetPort(APort);
    if (::bind(SocketHandle(), AAddress.Address(), socklen_t(AAddress.AddressLength())) != 0)
        RaiseSocketError(errno);
    return true;
}

// Tries the ports upwards, both ends included. With 5000 to 5002 and 5000 taken it binds 5001; if
// all are taken, the error for 5002 is raised. Errors other than a port in use or denied raise at
// once, as another port would not help.
void TqmNetworkStream::BindRange(TqmIPAddress& AAddress, int AMinPort, int AMaxPort) {
    if (AMinPort < 1 || AMaxPort < AMinPort)
        RaiseSocketError(cInvalidPort);
    for (int port = AMinPort;; ++port) {
        AAddress.SetPort(port);
        if (::bind(SocketHandle(), AAddress.Address(), socklen_t(AAddress.AddressLength())) == 0)
            return;
        const int error = errno;
        if ((error != WSAEADDRINUSE && error != WSAEACCES) || port >= AMaxPort)
            RaiseSocketError(error);
    }
}

void TqmNetworkStream::SetBroadcast() {
    // IPv6 has no broadcast.
    if (FConnection && FConnection->Socket().Family() == AF_INET6)
        RaiseSocketError(cInvalidAddressFamily);
    const int on = 1;
    if (::setsockopt(SocketHandle(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        RaiseSocketError(errno);
}

void TqmNetworkStream::Listen() {
    FPeerGone = false;
    ClearPendingAction();
    if (::listen(SocketHandle(), 1) != 0)
        RaiseSocketError(errno);
    // After a bind to port 0 this is where the port chosen by the system becomes known.
    GetLocalAddress();
}

// The accepted socket replaces the listening one in the connection, so one Listen serves one peer.
// An accept that would block raises like any other error, so call this once a peer is waiting.
void TqmNetworkStream::Accept() {
    FPeerGone = false;
    ClearPendingAction();
    InitServerSession();
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // On Linux an accepted socket does not inherit non-blocking mode from the listener, so it is
    // asked for here.
    const TSocket handle = ::accept4(SocketHandle(), reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    // This also covers a missing connection: the handle is then INVALID_SOCKET, accept4 fails, and
    // FConnection is not dereferenced below.
    if (handle == INVALID_SOCKET)
        RaiseSocketError(errno);
    // The listening socket would leak once the accepted one takes its place.
    TqmSocket& socket = FConnection->Socket();
    const int family = socket.Family();
    socket.Close();
    socket.Assign(handle, family);
    const auto* address = reinterpret_cast<const sockaddr*>(&peer);
    const int port = family == AF_INET6
                         ? ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port)
                         : ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    SetPeer(SocketAddressToString(address), port);
}

void TqmNetworkStream::UpdateLocalAddress() {
    GetLocalAddress();
}

// Only the pending action is dropped; the socket is not closed here.
void TqmNetworkStream::Close(bool) {
    ClearPendingAction();
}

void TqmNetworkStream::Disconnected() {}

void TqmNetworkStream::Opened() {
    if (FConnection)
        FConnection->DoReady();
}

// False means call again: the socket is drained for now, or the cap for one call is reached. With
// batches of 65536 bytes the cap of 262144 is met after four full ones. True means the peer
// closed, the read limit was reached, the connection was aborted or there is no destination.
bool TqmNetworkStream::ReadData(TStream* ADest) {
    ClearPendingAction();
    if (!ADest)
        return true;
    int64_t taken = 0;
    do {
        // After the peer's close the rest is finite, and the socket is closed
        // once this call returns: all of it is taken.
        if (taken >= cMaxBytesPerRead && FConnection && !FConnection->IsClosedByPeer())
            return false;
        const int size = GetReadBatchSize();
        // A reached read limit leaves nothing to ask for: a receive of 0 bytes
        // would look like the peer's close.
        if (size <= 0)
            return true;
        char* buffer = Buffer(size);
        const int received = Receive(buffer, size);
        if (received == SOCKET_ERROR) {
            const int error = errno;
            if (WouldBlock(error))
                return false;
            RaiseSocketError(error);
        }
        if (received == 0) {
            FPeerGone = true;
            return true;
        }
        ADest->WriteBuffer(buffer, received);
        taken += received;
        UpdateProgress(received);
    } while (!IsStopped());
    return true;
}

bool TqmNetworkStream::WriteData(TStream* ASource) {
    if (!ASource || BytesLeft(*ASource) <= 0)
        return true;
    // A negative count stands for all that is left in the source.
    return WriteCount(ASource, -1);
}

// Sends up to ACount bytes from the source's position, which is kept just behind the last byte the
// socket took. After a false return that position shows where to go on.
bool TqmNetworkStream::WriteCount(TStream* ASource, int64_t ACount) {
    ClearPendingAction();
    if (ACount == 0 || !ASource)
        return true;
    const int64_t left = BytesLeft(*ASource);
    if (left <= 0)
        return true;
    if (ACount < 0 || ACount > left)
        ACount = left;
    int64_t sent = 0;
    do {
        const int size = int(std::min<int64_t>(GetWriteBatchSize(), ACount - sent));
        const int64_t position = ASource->Position();
        if (size <= 0)
            return true;
        const char* bytes = NextBytes(*ASource, size);
        // NextBytes returns only a pointer, so the distance the position moved tells how many
        // bytes it supplied. A source that yields nothing ends the loop here.
        const int count = int(ASource->Position() - position);
        if (count <= 0)
            return true;
        const int written = Send(bytes, count);
        if (written == SOCKET_ERROR) {
            const int error = errno;
            if (WouldBlock(error)) {
                // None of this batch went out, so all of it is put back for the next call.
                ASource->Seek(-count, soCurrent);
                return false;
            }
            // The flag is set before raising, so it still tells of the lost peer after the
            // exception has been handled.
            if (IsPeerGoneError(error))
                FPeerGone = true;
            RaiseSocketError(error);
        }
        sent += written;
        // A short send puts the rest back: 300 written of 1000 seeks by -700, and the next pass
        // starts at byte 300.
        if (written < count)
            ASource->Seek(written - count, soCurrent);
        UpdateProgress(written);
    } while (sent < ACount && !IsStopped());
    return true;
}

// Takes at most one datagram and reports its sender in AAddress and APort; false means none was
// waiting. An empty datagram is valid and, unlike a 0 in ReadData, does not mark the peer as gone.
bool TqmNetworkStream::ReadFrom(TStream* ADest, TqmIPAddress& AAddress, int& APort) {
    const int size = GetReadBatchSize();
    if (size <= 0)
        return true;
    char* buffer = Buffer(size);
    socklen_t length = socklen_t(AAddress.AddressLength());
    // MSG_TRUNC reports the datagram's real size, so a cut one is not taken as whole.
    const int received = int(
        ::recvfrom(SocketHandle(), buffer, size_t(size), MSG_TRUNC, AAddress.Address(), &length));
    Throttle(received);
    if (received == SOCKET_ERROR) {
        if (WouldBlock(errno))
            return false;
        RaiseSocketError(errno);
    }
    // With a batch of 512 a datagram of 600 bytes gives received = 600 and raises; the cut data
    // does not reach ADest.
    if (received > size)
        RaiseSocketError(EMSGSIZE);
    // Without a destination the datagram is still consumed and counted.
    if (ADest)
        ADest->WriteBuffer(buffer, received);
    UpdateProgress(received);
    GetLocalAddress();
    SetPeerAddress(AAddress);
    APort = AAddress.Port();
    return true;
}

// Sends one datagram of at most one batch. True does not mean the source is used up: what exceeds
// the batch stays for further calls.
bool TqmNetworkStream::WriteTo(TStream* ASource, TqmIPAddress& AAddress, int APort) {
    if (!ASource || BytesLeft(*ASource) <= 0)
        return true;
    AAddress.SetPort(APort);
    const int size = int(std::min<int64_t>(GetWriteBatchSize(), BytesLeft(*ASource)));
    if (size <= 0)
        return true;
    char* buffer = Buffer(size);
    const int count = int(ASource->Read(buffer, size));
    const int written = int(::sendto(SocketHandle(), buffer, size_t(count), MSG_NOSIGNAL,
                                     AAddress.Address(), socklen_t(AAddress.AddressLength())));
    Throttle(written);
    if (written == SOCKET_ERROR) {
        const int error = errno;
        // The source is rewound on every failure, so the same datagram can be sent again. The
        // error was saved first because Seek may change errno.
        ASource->Seek(-count, soCurrent);
        if (WouldBlock(error))
            return false;
        RaiseSocketError(error);
    }
    if (written < count)
        ASource->Seek(written - count, soCurrent);
    UpdateProgress(written);
    // Sending on an unbound socket makes the system bind it, so the local port may be known only
    // now.
    GetLocalAddress();
    SetPeerAddress(AAddress);
    return true;
}

// A missing socket is reported as a failed recv would be, through errno, so callers need one error
// path only.
int TqmNetworkStream::Receive(void* ABuffer, int ASize) {
    const TSocket handle = SocketHandle();
    if (handle == INVALID_SOCKET) {
        errno = WSAENOTSOCK;
        return SOCKET_ERROR;
    }
    const int result = int(::recv(handle, ABuffer, size_t(ASize), 0));
    Throttle(result);
    return result;
}

int TqmNetworkStream::Send(const void* ABuffer, int ASize) {
    const TSocket handle = SocketHandle();
    if (handle == INVALID_SOCKET) {
        errno = WSAENOTSOCK;
        return SOCKET_ERROR;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the default SIGPIPE
    // would end the process.
    const int result = int(::send(handle, ABuffer, size_t(ASize), MSG_NOSIGNAL));
    Throttle(result);
    return result;
}

int TqmNetworkStream::GetReadBatchSize() {
    return GetBatchSize();
}

int TqmNetworkStream::GetWriteBatchSize() {
    return GetBatchSize();
}

// A negative limit means no limit, while a limit of 0 counts as reached from the start.
bool TqmNetworkStream::IsReadLimitReached() {
    const int64_t limit = FConnection ? FConnection->ReadLimit() : -1;
    return limit >= 0 && FBytesDone >= limit;
}

void TqmNetworkStream::ResetProgress() {
    FBytesDone = 0;
}

// Bytes read and bytes written both land in the same count, the one the read limit is compared
// with until ResetProgress.
void TqmNetworkStream::UpdateProgress(int64_t ABytes) {
    FBytesDone += ABytes;
    if (FConnection)
        FConnection->AddProgress(ABytes);
}

void TqmNetworkStream::InitClientSession() {}

void TqmNetworkStream::InitServerSession() {}

// The first action set stays: a later one is ignored while it is pending.
void TqmNetworkStream::SetPendingAction(TqmPendingAction AValue) {
    if (FPendingAction == paNone)
        FPendingAction = AValue;
}

bool TqmNetworkStream::IsStopped() {
    return (FConnection && FConnection->Aborted()) || IsReadLimitReached();
}

void TqmNetworkStream::Throttle(int ABytes) {
    if (!FConnection || FConnection->BitsPerSec() <= 0 || ABytes <= 0)
        return;
    // The bytes are booked on a schedule at the link's rate, so pauses too
    // short to wait for add up to one that is; time spent idle earns nothing.
    const int64_t now = MonotonicMicroseconds();
    // At 1000000 bits per second 1250 bytes book 10000 microseconds, a pause of 10 ms. 100 bytes
    // book 800, which rounds down to no pause but stays in FPaceDue for the next call.
    FPaceDue = std::max(FPaceDue, now) + int64_t(ABytes) * 8 * 1000000 / FConnection->BitsPerSec();
    const int64_t delay = (FPaceDue - now) / 1000;
    if (delay <= 0)
        return;
    // The caller tests the socket call's error after the pause.
    const int savedError = errno;
    // Messages run during the pause and may call SetConnection; the lambda keeps testing the
    // connection the pause began with, which has to outlive it.
    TqmConnection* connection = FConnection;
    PauseWithMessages(GetTickCount(), uint32_t(std::min<int64_t>(delay, INT32_MAX)),
                      connection->DisableGuiProcessing(),
                      [connection] { return connection->Aborted(); });
    errno = savedError;
}

// Does nothing without a socket. A valid handle implies a connection, so FConnection needs no test
// of its own below.
void TqmNetworkStream::GetLocalAddress() {
    const TSocket handle = SocketHandle();
    if (handle == INVALID_SOCKET)
        return;
    auto address = TqmIPAddress::CreateByFamily(FConnection->Socket().Family());
    socklen_t length = socklen_t(address->AddressLength());
    if (::getsockname(handle, address->Address(), &length) != 0)
        RaiseSocketError(errno);
    SetLocal(address->ToString(), address->Port());
}

void TqmNetworkStream::SetPeer(const std::string& AIP, int APort) {
    FRemoteIP = AIP;
    FRemotePort = APort;
    if (FConnection) {
        FConnection->SetRemoteIP(AIP);
        FConnection->SetRemotePort(APort);
    }
}

void TqmNetworkStream::SetPeerAddress(const TqmIPAddress& AAddress) {
    SetPeer(AAddress.ToString(), AAddress.Port());
}

// Without a connection the system calls get an invalid handle and fail with an error code.
int TqmNetworkStream::SocketHandle() const {
    return FConnection ? FConnection->Socket().Handle() : INVALID_SOCKET;
}

void TqmNetworkStream::SetLocal(const std::string& AIP, int APort) {
    FLocalIP = AIP;
    FLocalPort = APort;
    if (FConnection) {
        FConnection->SetLocalIP(AIP);
        FConnection->SetLocalPort(APort);
    }
}

// Moves the source's position past the bytes it hands out, so the caller must seek back over what
// it does not send. Use the pointer before the source changes or Buffer is called again.
const char* TqmNetworkStream::NextBytes(TStream& ASource, int ASize) {
    // A memory stream is sent from its own memory: no copy per batch.
    if (auto* memory = dynamic_cast<TMemoryStream*>(&ASource)) {
        const int64_t position = memory->Position();
        const int64_t count = std::min<int64_t>(ASize, memory->Size() - position);
        memory->Seek(count, soCurrent);
        return reinterpret_cast<const char*>(memory->Memory()) + position;
    }
    char* buffer = Buffer(ASize);
    ASource.Read(buffer, ASize);
    return buffer;
}

// The buffer only grows and is shared by reading and writing. A later call may move it or have its
// contents overwritten, so no pointer should be kept across calls.
char* TqmNetworkStream::Buffer(int ASize) {
    if (FBuffer.size() < size_t(ASize))
        FBuffer.resize(size_t(ASize));
    return FBuffer.data();
}

} // namespace qm
