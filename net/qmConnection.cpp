/*
 * Runs TCP and UDP connections on non-blocking sockets while the caller sees calls that return
 * when the work is done. Operations wait in WaitForEvents and loop, checking after a wake whether
 * they are finished, stopped or closed. The network stream may ask for a read or write of its own
 * through PendingAction, which the TCP methods serve until none is left. A stream must be set
 * before opening, since NetworkStream() raises without one. Unless GUI processing is disabled,
 * waits also dispatch queued messages, so a handler can close or abort the connection in the
 * middle of an operation.
 */
#include "net/qmConnection.h"

#include "core/qmMessageQueue.h"
#include "core/qmTicks.h"
#include "text/qmTranslator.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool IsBlank(const std::string& AText) {
    return AText.find_first_not_of(" \t\r\n") == std::string::npos;
}

void RaiseIfEventFailed(const TqmNetworkEvents& AEvents) {
    if (AEvents.ErrorCode != 0)
        RaiseSocketError(AEvents.ErrorCode);
}

// One read takes the whole count and sets it to zero, so three Abort calls before a wait are
// cleared together. The event is non-blocking: a read at zero returns at once.
void ResetAbortEvent(int AEvent) {
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(AEvent, &count, sizeof count);
}

// The limit itself is still in time: with ATimeOut 5000, 5000 elapsed ticks pass and 5001 are too
// many.
bool TimeIsUp(uint32_t AStartTicks, int ATimeOut) {
    return ATimeOut != INFINITE && TicksSince(AStartTicks) > uint32_t(ATimeOut);
}

} // namespace

// Waits once and returns true only when the socket has events. False means that an abort or a
// message ended the wait, so callers must loop and check their own stop conditions. A negative
// AHandle or AAbortEvent is left out of the wait. Running out of time raises cTimeoutError and is
// never reported as false.
bool WaitForEvents(int AHandle, short APollEvents, int AAbortEvent, uint32_t AStartTicks,
                   bool ADisableGui, int ATimeOut) {
    auto& queue = TqmMessageQueue::Current();
    pollfd fds[3];
    size_t count = 0;
    pollfd* socket = nullptr;
    pollfd* abort = nullptr;
    if (AHandle >= 0) {
        fds[count] = {AHandle, APollEvents, 0};
        socket = &fds[count++];
    }
    if (AAbortEvent >= 0) {
        fds[count] = {AAbortEvent, POLLIN, 0};
        abort = &fds[count++];
    }
    if (!ADisableGui)
        fds[count++] = {queue.WakeFd(), POLLIN, 0};
    const int ready = queue.Pump().Wait(fds, count, ATimeOut < 0 ? -1 : ATimeOut);
    if (ready < 0)
        RaiseSocketError(errno);
    if (ready == 0)
        RaiseSocketError(cTimeoutError);
    // As with the system's wait, the first signalled handle decides.
    const bool socketReady = socket && socket->revents != 0;
    // An abort signal that comes together with socket events is not read here; it stays set and
    // ends the next wait at once.
    if (!socketReady) {
        if (abort && abort->revents != 0) {
            ResetAbortEvent(AAbortEvent);
        } else if (!ADisableGui) {
            // The time is checked after each message, so a queue that keeps filling cannot hold
            // the caller past its limit. Handlers run here may close the connection, which is why
            // the loops test Active() again.
            while (queue.DispatchOne())
                if (TimeIsUp(AStartTicks, ATimeOut))
                    RaiseSocketError(cTimeoutError);
        }
    }
    if (TimeIsUp(AStartTicks, ATimeOut))
        RaiseSocketError(cTimeoutError);
    return socketReady;
}

void WriteString(TqmConnection& AConnection, const std::string& AText,
                 const std::string& ACharSet) {
    TMemoryStream data;
    if (!AText.empty()) {
        const TqmByteArray bytes = TqmTranslator::GetBytes(AText, ACharSet);
        data.WriteBuffer(bytes.data(), int64_t(bytes.size()));
        // Writing left the position at the end; the connection has to read the bytes from the
        // start.
        data.SetPosition(0);
    }
    AConnection.WriteData(&data);
}

// TqmConnection ------------------------------------------------------------------

TqmConnection::~TqmConnection() {
    // The derived parts are already destroyed, so a virtual call made from Close reaches this
    // class's version.
    try {
        Close(false);
    } catch (...) {
        // A destructor reports nothing; the socket is closed either way.
    }
}

bool TqmConnection::IsClosedByPeer() {
    return NetworkStream().PeerGone();
}

void TqmConnection::DoProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
    if (OnProgress)
        OnProgress(this, ABytesProceed, ATotalBytes);
}

void TqmConnection::DoReady() {
    if (OnReady)
        OnReady(this);
}

void TqmConnection::SetActive(bool AValue) {
    FActive = AValue;
}

// Closes in two steps: the stream closes first, then the socket. If the first step raises, the
// socket is closed before the error goes on.
void TqmConnection::Close(bool ANotifyPeer) {
    bool pending = false;
    try {
        BeginClose(ANotifyPeer);
        if (Active() && HasNetworkStream())
            pending = FNetworkStream->PendingAction() != paNone;
    } catch (...) {
        CloseSocket();
        throw;
    }
    // Close(true) with an action still pending leaves the socket open and the connection active;
    // Close(false) closes it in any case.
    if (!ANotifyPeer || !pending)
        CloseSocket();
}

// The test for Active() comes first so that closing a connection that was never given a stream
// does not raise.
void TqmConnection::BeginClose(bool ANotifyPeer) {
    if (!Active())
        return;
    NetworkStream().Close(ANotifyPeer);
    if (ANotifyPeer)
        DispatchPendingAction();
}

void TqmConnection::DispatchPendingAction() {}

void TqmConnection::Abort() {
    FAborted = true;
}

// ABytesProceed is the starting count: after InitProgress(100, 500), AddProgress(50) reports 150
// of 500.
void TqmConnection::InitProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
    FProgressDone = ABytesProceed;
    NetworkStream().ResetProgress();
    FProgressTotal = ATotalBytes;
}

void TqmConnection::AddProgress(int64_t ABytes) {
    FProgressDone += ABytes;
    DoProgress(FProgressDone, FProgressTotal);
}

TqmNetworkStream& TqmConnection::NetworkStream() const {
    if (!FNetworkStream)
        RaiseSocketError(cNetworkStreamRequired);
    return *FNetworkStream;
}

void TqmConnection::SetNetworkStream(std::unique_ptr<TqmNetworkStream> AStream) {
    if (AStream && AStream.get() == FNetworkStream.get()) {
        // Both pointers own the same object here; without the release, AStream would delete the
        // stream still in use.
        [[maybe_unused]] TqmNetworkStream* same = AStream.release();
        return;
    }
    // The new stream takes over from the old one now, because the move below destroys the old one.
    // A null AStream just removes it.
    if (AStream && FNetworkStream)
        AStream->Assign(*FNetworkStream);
    FNetworkStream = std::move(AStream);
    if (FNetworkStream)
        FNetworkStream->SetConnection(this);
}

void TqmConnection::CreateSocket(int AFamily, int AType, int AProtocol) {
    // A new open forgets an earlier Abort.
    FAborted = false;
    const TSocket handle = ::socket(AFamily, AType | SOCK_NONBLOCK | SOCK_CLOEXEC, AProtocol);
    if (handle == INVALID_SOCKET)
        RaiseSocketError(errno);
    // A socket left from an earlier open would otherwise leak.
    FSocket.Close();
    FSocket.Assign(handle, AFamily);
}

void TqmConnection::CloseSocket() {
    // The stream is told while the connection still counts as active, and a second CloseSocket
    // does not tell it again.
    if (Active() && HasNetworkStream())
        FNetworkStream->Disconnected();
    SetActive(false);
    FSocket.Close();
}

// TqmSyncConnection ----------------------------------------------------------------

TqmSyncConnection::TqmSyncConnection() {
    FAbortEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FAbortEvent < 0)
        RaiseSocketError(errno);
}

TqmSyncConnection::~TqmSyncConnection() {
    // The connection closes here, while this class's part still exists.
    try {
        Close(false);
    } catch (...) {
    }
    ::close(FAbortEvent);
}

// The flag is set before the event is written, so a wait ended by the event already finds
// Aborted() true. A signal left over from before an open costs one wait that returns false.
void TqmSyncConnection::Abort() {
    TqmConnection::Abort();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FAbortEvent, &one, sizeof one);
}

// Waits and event queries are both cut down to this mask. While it is FD_CONNECT, asking for
// FD_READ yields nothing, so the mask must change with each phase of the connection.
void TqmSyncConnection::SelectEvents(unsigned AMask) {
    FSelectedEvents = AMask;
}

void TqmSyncConnection::RestartTimeOut() {
    FStartTicks = GetTickCount();
}

bool TqmSyncConnection::WaitForSocket(unsigned AEvents, int ATimeOut) {
    return WaitForEvents(Socket().Handle(), PollEventsFor(AEvents & FSelectedEvents), FAbortEvent,
                         FStartTicks, DisableGuiProcessing(), ATimeOut);
}

TqmNetworkEvents TqmSyncConnection::EnumNetworkEvents(unsigned AEvents) {
    TqmNetworkEvents events;
    // The :: is needed to reach the free function, which this method's name hides.
    if (!::EnumNetworkEvents(Socket().Handle(), AEvents & FSelectedEvents, events))
        RaiseSocketError(errno);
    return events;
}

void TqmSyncConnection::BindLocal(int AFamily) {
    // A blank binding leaves the choice of local address to the system; port 0 below has it pick a
    // free port.
    if (IsBlank(FLocalBinding))
        return;
    auto address = TqmIPAddress::CreateIpAddress(FLocalBinding, AFamily);
    NetworkStream().Bind(*address, 0);
}

// TqmTcpConnection -----------------------------------------------------------------

bool TqmTcpConnection::IsClosedByPeer() {
    return FClosedByPeer || TqmSyncConnection::IsClosedByPeer();
}

// Only activation clears the flag. It outlives Close(false), so IsClosedByPeer() can still tell
// why the connection ended.
void TqmTcpConnection::SetActive(bool AValue) {
    TqmSyncConnection::SetActive(AValue);
    if (AValue)
        FClosedByPeer = false;
}

// Reads once, then serves what the stream asks for. Further reads still go to ADest, while
// WriteData(nullptr) sends only what the stream itself holds. Failures raise; the result is always
// true.
bool TqmTcpConnection::ReadData(TStream* ADest) {
    ReadLoop(ADest);
    for (;;) {
        const TqmPendingAction action = NetworkStream().PendingAction();
        if (action == paRead)
            ReadLoop(ADest);
        else if (action == paWrite)
            WriteData(nullptr);
        else
            return true;
    }
}

bool TqmTcpConnection::WriteData(TStream* ASource) {
    WriteLoop(ASource);
    for (;;) {
        const TqmPendingAction action = NetworkStream().PendingAction();
        if (action == paRead)
            ReadData(nullptr);
        else if (action == paWrite)
            WriteLoop(nullptr);
        else
            return true;
    }
}

// One call is enough, since ReadData and WriteData themselves go on until neither action is
// pending.
void TqmTcpConnection::DispatchPendingAction() {
    const TqmPendingAction action = NetworkStream().PendingAction();
    if (action == paRead)
        ReadData(nullptr);
    else if (action == paWrite)
        WriteData(nullptr);
}

// Performs one read, waiting for data if need be. A stop ends it without data and without an
// error. A time-out raises but leaves the connection open, unless the peer has closed it.
void TqmTcpConnection::ReadLoop(TStream* ADest) {
    RestartTimeOut();
    TqmNetworkStream& stream = NetworkStream();
    try {
        // WriteLoop has already seen this data arrive and only noted it, so it is read without a
        // wait.
        if (stream.ReadPending()) {
            stream.SetReadPending(false);
            stream.ReadData(ADest);
            // With the connection gone, a pending action left in place would send ReadData round
            // again, only to raise WSAENOTSOCK.
            if (!Active())
                stream.ClearPendingAction();
        } else {
            for (;;) {
                if (!Active())
                    RaiseSocketError(WSAENOTSOCK);
                if (stream.PeerGone())
                    break;
                if (WaitForSocket(FD_READ | FD_CLOSE, TimeOut())) {
                    const TqmNetworkEvents events = EnumNetworkEvents(FD_READ | FD_CLOSE);
                    if (events.NetworkEvents & FD_CLOSE) {
                        // A reset closes the connection as a close does, then reports.
                        FClosedByPeer = true;
                        RaiseIfEventFailed(events);
                    }
                    // When FD_READ and FD_CLOSE come together, the last data is read first; the
                    // flag set above then closes the connection after the loop.
                    if (events.NetworkEvents & FD_READ) {
                        stream.ReadData(ADest);
                        break;
                    }
                    if (events.NetworkEvents & FD_CLOSE)
                        break;
                } else if (stream.IsStopped()) {
                    break;
                }
            }
        }
    } catch (...) {
        if (IsClosedByPeer())
            Close(false);
        throw;
    }
    if (IsClosedByPeer())
        Close(false);
}

// Tries to write at once and waits only if the stream could not finish. A peer that is already
// gone closes the connection and returns without raising.
void TqmTcpConnection::WriteLoop(TStream* ASource) {
    RestartTimeOut();
    if (!Active())
        RaiseSocketError(WSAENOTSOCK);
    TqmNetworkStream& stream = NetworkStream();
    if (stream.PeerGone()) {
        Close(false);
        return;
    }
    try {
        if (stream.WriteData(ASource))
            return;
        for (;;) {
            // Closed from a message handler without Abort: nothing can finish the write.
            if (!Active())
                RaiseSocketError(WSAENOTSOCK);
            // Once a read is known to be pending, asking for it again would spin.
            const unsigned wanted = FD_WRITE | FD_CLOSE | (stream.ReadPending() ? 0 : FD_READ);
            if (WaitForSocket(wanted, TimeOut())) {
                const TqmNetworkEvents events = EnumNetworkEvents(wanted);
                RaiseIfEventFailed(events);
                // The data is only noted, because a write has no destination for it; the next
                // ReadLoop fetches it.
                if (events.NetworkEvents & FD_READ)
                    stream.SetReadPending(true);
                if (events.NetworkEvents & FD_WRITE) {
                    // The limit counts from the last time the socket was writable, not from the
                    // start: with 30000, a long write may take minutes as long as no gap exceeds
                    // 30000 ticks.
                    RestartTimeOut();
                    if (stream.WriteData(ASource))
                        break;
                }
                if (events.NetworkEvents & FD_CLOSE) {
                    Close(false);
                    break;
                }
            }
            if (stream.PeerGone()) {
                Close(false);
                break;
            }
            if (stream.IsStopped())
                break;
        }
    } catch (...) {
        if (stream.PeerGone())
            Close(false);
        throw;
    }
}

// Turns a connected or accepted socket into an active connection. After an Abort it closes and
// returns without raising, so callers of Open or Accept must look at Active().
void TqmTcpConnection::StartActive() {
    SelectEvents(FD_READ | FD_WRITE | FD_CLOSE);
    if (Aborted()) {
        Close(false);
        return;
    }
    SetActive(true);
    if (OnConnected)
        OnConnected(this);
    DispatchPendingAction();
    // The OnConnected handler or the pending action may have closed the connection.
    if (!Active())
        RaiseSocketError(cConnectionNotActive);
    NetworkStream().Connected();
    NetworkStream().Opened();
}

// TqmTcpClientConnection -----------------------------------------------------------

void TqmTcpClientConnection::Open(const std::string& AIP, int APort) {
    auto address = TqmIPAddress::CreateIpAddress(AIP);
    CreateSocket(address->Family(), SOCK_STREAM, IPPROTO_TCP);
    SelectEvents(FD_CONNECT);
    BindLocal(address->Family());
    // Connect returns false while the connection is still being made.
    if (!NetworkStream().Connect(*address, APort))
        WaitConnected();
    StartActive();
}

void TqmTcpClientConnection::WaitConnected() {
    RestartTimeOut();
    // Zero means no separate connect limit: 0 with TimeOut() 60000 gives 60000, while 5000 gives
    // 5000.
    const int limit = FConnectTimeOut != 0 ? FConnectTimeOut : TimeOut();
    for (;;) {
        if (WaitForSocket(FD_CONNECT, limit)) {
            const TqmNetworkEvents events = EnumNetworkEvents(FD_CONNECT);
            if (events.NetworkEvents & FD_CONNECT) {
                // FD_CONNECT also reports a failed attempt, told apart by its error code.
                RaiseIfEventFailed(events);
                return;
            }
        }
        if (Aborted())
            return;
    }
}

// Starts a session on a connection that is already active. What InitClientSession leaves pending
// is carried out before the stream's Opened is called again.
void TqmTcpClientConnection::StartSession() {
    if (!Active())
        RaiseSocketError(cConnectionNotActive);
    NetworkStream().InitClientSession();
    if (Aborted()) {
        Close(false);
        return;
    }
    DispatchPendingAction();
    NetworkStream().Opened();
}

// TqmTcpServerConnection -----------------------------------------------------------

void TqmTcpServerConnection::Listen(const std::string& AIP, int APort, int AFamily) {
    auto address = TqmIPAddress::CreateIpAddress(AIP, AFamily);
    CreateSocket(address->Family(), SOCK_STREAM, IPPROTO_TCP);
    SelectEvents(FD_ACCEPT);
    // The option must be set before Bind; it allows a restart on a port whose old connections are
    // still winding down.
    const int on = 1;
    ::setsockopt(Socket().Handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    NetworkStream().Bind(*address, APort);
    NetworkStream().Listen();
}

void TqmTcpServerConnection::Accept() {
    RestartTimeOut();
    for (;;) {
        // The handle is tested, not Active(), because a listening connection becomes active only
        // in StartActive.
        if (Socket().Handle() == INVALID_SOCKET)
            RaiseSocketError(WSAENOTSOCK);
        if (WaitForSocket(FD_ACCEPT, TimeOut()) &&
            (EnumNetworkEvents(FD_ACCEPT).NetworkEvents & FD_ACCEPT))
            break;
        if (Aborted()) {
            Close(false);
            return;
        }
    }
    NetworkStream().Accept();
    StartActive();
}

// TqmUdpConnection -------------------------------------------------------------------

bool TqmUdpConnection::ReadData(TStream* ADest) {
    RestartTimeOut();
    TqmNetworkStream& stream = NetworkStream();
    if (!Active())
        RaiseSocketError(WSAENOTSOCK);
    auto sender = TqmIPAddress::CreateByFamily(Socket().Family());
    int port = 0;
    if (stream.ReadPending()) {
        stream.SetReadPending(false);
        stream.ReadFrom(ADest, *sender, port);
        return true;
    }
    for (;;) {
        if (!Active())
            RaiseSocketError(WSAENOTSOCK);
        if (WaitForSocket(FD_READ, TimeOut())) {
            if ((EnumNetworkEvents(FD_READ).NetworkEvents & FD_READ) &&
                stream.ReadFrom(ADest, *sender, port))
                break;
        } else if (stream.IsStopped()) {
            break;
        }
    }
    return true;
}

bool TqmUdpConnection::WriteData(TStream* ASource) {
    auto address = TqmIPAddress::CreateIpAddress(RemoteIP());
    RestartTimeOut();
    if (!Active())
        RaiseSocketError(WSAENOTSOCK);
    TqmNetworkStream& stream = NetworkStream();
    if (stream.WriteTo(ASource, *address, RemotePort()))
        return true;
    for (;;) {
        if (!Active())
            RaiseSocketError(WSAENOTSOCK);
        // As in the TCP write, a read already noted is not asked for again, since it would end
        // every wait at once.
        const unsigned wanted = FD_WRITE | (stream.ReadPending() ? 0 : FD_READ);
        if (WaitForSocket(wanted, TimeOut())) {
            const TqmNetworkEvents events = EnumNetworkEvents(wanted);
            if (events.NetworkEvents & FD_READ)
                stream.SetReadPending(true);
            if (events.NetworkEvents & FD_WRITE) {
                RestartTimeOut();
                if (stream.WriteTo(ASource, *address, RemotePort()))
                    break;
            }
        }
        if (stream.IsStopped())
            break;
    }
    return true;
}

// UDP has no handshake, so the connection is active at once and StartActive with its OnConnected
// call is not used.
void TqmUdpClientConnection::Open(const std::string& AIP, int APort) {
    auto address = TqmIPAddress::CreateIpAddress(AIP);
    CreateSocket(address->Family(), SOCK_DGRAM, IPPROTO_UDP);
    BindLocal(address->Family());
    NetworkStream().SetPeer(AIP, APort);
    SelectEvents(FD_READ | FD_WRITE);
    SetActive(true);
    NetworkStream().Opened();
}
