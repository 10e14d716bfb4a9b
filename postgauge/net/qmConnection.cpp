/*
 * Runs blocking-style TCP and UDP connections over non-blocking sockets. Reads, writes, connects,
 * accepts and host lookups go through WaitForEvents, which polls the handles together with an
 * abort eventfd and, unless GUI processing is off, the thread's message queue. Handlers can
 * therefore run during a wait and close or stop the connection, which is why the loops test their
 * state again after it. In TCP, the stream's pending action decides whether a read or a write loop
 * runs next, so a handshake or an orderly close can need both directions. The client and server
 * opens both end in StartActive, after CreateSocket and the choice of event mask.
 */
#include "postgauge/net/qmConnection.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"
#include "postgauge/text/qmTranslator.h"

#include <algorithm>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qm {

namespace {

bool IsBlank(const std::string& AText) {
    return AText.find_first_not_of(" \t\r\n") == std::string::npos;
}

void RaiseIfEventFailed(const TqmNetworkEvents& AEvents) {
    if (AEvents.ErrorCode != 0)
        RaiseSocketError(AEvents.ErrorCode);
}

// Reading an eventfd takes its count back to zero, so several Stops made before this read are
// cleared together. TqmSyncConnection makes its event non-blocking, so the read returns at once
// when nothing is signalled, and that failure is of no interest.
void ResetAbortEvent(int AEvent) {
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(AEvent, &count, sizeof count);
}

// Polls with a zero time-out, so it neither waits nor consumes the signal; ResetAbortEvent does
// that. A negative descriptor means there is no abort event.
bool IsSignalled(int AEvent) {
    if (AEvent < 0)
        return false;
    pollfd fd{AEvent, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

// The limit itself still counts as in time: with a time-out of 1000, 1000 elapsed ticks pass and
// 1001 do not.
bool TimeIsUp(uint32_t AStartTicks, int ATimeOut) {
    return ATimeOut != INFINITE && TicksSince(AStartTicks) > uint32_t(ATimeOut);
}

} // namespace

// A negative handle gives a count of zero, so the wait then covers just the abort event and the
// message queue.
bool WaitForEvents(int AHandle, short APollEvents, int AAbortEvent, uint32_t AStartTicks,
                   bool ADisableGui, int ATimeOut) {
    pollfd handle{AHandle, APollEvents, 0};
    return WaitForEvents(&handle, AHandle >= 0 ? 1 : 0, AAbortEvent, AStartTicks, ADisableGui,
                         ATimeOut);
}

// True means that a caller's handle has events. False means that a Stop or messages ended the
// wait, so the caller must check its state and wait again if need be. A time-out or a failed poll
// raises.
bool WaitForEvents(pollfd* AHandles, size_t ACount, int AAbortEvent, uint32_t AStartTicks,
                   bool ADisableGui, int ATimeOut) {
    auto& queue = TqmMessageQueue::Current();
    // The order matters: the caller's handles take indexes 0 to ACount - 1, so the abort event, if
    // there is one, is at fds[ACount].
    std::vector<pollfd> fds(AHandles, AHandles + ACount);
    if (AAbortEvent >= 0)
        fds.push_back({AAbortEvent, POLLIN, 0});
    if (!ADisableGui)
        fds.push_back({queue.WakeFd(), POLLIN, 0});
    const int ready = queue.Pump().Wait(fds.data(), fds.size(), ATimeOut < 0 ? -1 : ATimeOut);
    if (ready < 0)
        RaiseSocketError(errno);
    if (ready == 0)
        RaiseSocketError(cTimeoutError);
    bool handleReady = false;
    for (size_t i = 0; i < ACount; ++i) {
        // Copied back so that a caller with several handles, such as the connect race, can tell
        // which ones are ready.
        AHandles[i].revents = fds[i].revents;
        handleReady = handleReady || fds[i].revents != 0;
    }
    // As with the system's wait, the first signalled handle decides.
    if (!handleReady) {
        // A Stop ends the wait as a Stop, never as a time-out.
        if (AAbortEvent >= 0 && fds[ACount].revents != 0) {
            // The signal is used up here, or the next wait would end at once. The connection's
            // Aborted flag stays set as the lasting record of the Stop.
            ResetAbortEvent(AAbortEvent);
            return false;
        }
        if (!ADisableGui) {
            while (queue.DispatchOne()) {
                // A dispatched handler may itself call Abort or run for long, so both are checked
                // after each message. The Stop is tested first, so it wins over a time-out that
                // falls due with it.
                if (IsSignalled(AAbortEvent)) {
                    ResetAbortEvent(AAbortEvent);
                    return false;
                }
                if (TimeIsUp(AStartTicks, ATimeOut))
                    RaiseSocketError(cTimeoutError);
            }
        }
    }
    // This also applies when a handle is ready: an event that comes after the limit is reported as
    // a time-out.
    if (TimeIsUp(AStartTicks, ATimeOut))
        RaiseSocketError(cTimeoutError);
    return handleReady;
}

void WriteString(TqmConnection& AConnection, const std::string& AText,
                 const std::string& ACharSet) {
    TMemoryStream data;
    // Empty text still reaches WriteData, with an empty stream. Otherwise the position must go
    // back to 0, because WriteBuffer leaves it behind the last byte.
    if (!AText.empty()) {
        const TqmByteArray bytes = TqmTranslator::GetBytes(AText, ACharSet);
        data.WriteBuffer(bytes.data(), int64_t(bytes.size()));
        data.SetPosition(0);
    }
    AConnection.WriteData(&data);
}

// TqmConnection ------------------------------------------------------------------

TqmConnection::~TqmConnection() {
    // In a destructor, virtual calls no longer reach derived overrides. A class that needs its own
    // part for closing must close in its own destructor, as TqmSyncConnection does.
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

// With ANotifyPeer, the socket stays open if the stream still has an action pending after
// BeginClose, so that the exchange with the peer can finish. Without it, or with nothing pending,
// the socket closes now.
void TqmConnection::Close(bool ANotifyPeer) {
    bool pending = false;
    try {
        BeginClose(ANotifyPeer);
        // Active is asked again because the loops run by BeginClose may already have closed the
        // connection.
        if (Active() && HasNetworkStream())
            pending = FNetworkStream->PendingAction() != paNone;
    } catch (...) {
        // A failed goodbye must not leave the socket open, so it is closed before the exception
        // goes on.
        CloseSocket();
        throw;
    }
    if (!ANotifyPeer || !pending)
        CloseSocket();
}

void TqmConnection::BeginClose(bool ANotifyPeer) {
    if (!Active())
        return;
    NetworkStream().Close(ANotifyPeer);
    if (ANotifyPeer)
        DispatchPendingAction();
}

// There are no loops to run at this level; TqmTcpConnection overrides this to read or write as the
// stream asks.
void TqmConnection::DispatchPendingAction() {}

void TqmConnection::Abort() {
    FAborted = true;
}

// Sets the count that AddProgress goes on from: after InitProgress(100, 500), AddProgress(50)
// reports 150 of 500. The count may drop here, which NarrowToWaitBound allows for.
void TqmConnection::InitProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
    FProgressDone = ABytesProceed;
    NetworkStream().ResetProgress();
    FProgressTotal = ATotalBytes;
}

void TqmConnection::AddProgress(int64_t ABytes) {
    FProgressDone += ABytes;
    DoProgress(FProgressDone, FProgressTotal);
}

// Raises when there is no stream, so callers can use the reference directly. Code that may run
// without one asks HasNetworkStream first.
TqmNetworkStream& TqmConnection::NetworkStream() const {
    if (!FNetworkStream)
        RaiseSocketError(cNetworkStreamRequired);
    return *FNetworkStream;
}

// Takes ownership of the stream. A new one copies from the old through Assign before the move
// destroys the old; null just drops the current stream.
void TqmConnection::SetNetworkStream(std::unique_ptr<TqmNetworkStream> AStream) {
    if (AStream && AStream.get() == FNetworkStream.get()) {
        // Both pointers own the same object here. Without the release, AStream would delete the
        // stream that FNetworkStream still holds.
        [[maybe_unused]] TqmNetworkStream* same = AStream.release();
        return;
    }
    if (AStream && FNetworkStream)
        AStream->Assign(*FNetworkStream);
    FNetworkStream = std::move(AStream);
    if (FNetworkStream)
        FNetworkStream->SetConnection(this);
}

// The new socket is made before the old one is closed, so a failing ::socket leaves the old one in
// place. The wait loops rely on SOCK_NONBLOCK: a blocking call would shut out Stops and messages.
void TqmConnection::CreateSocket(int AFamily, int AType, int AProtocol) {
    FAborted = false;
    const TSocket handle = ::socket(AFamily, AType | SOCK_NONBLOCK | SOCK_CLOEXEC, AProtocol);
    if (handle == INVALID_SOCKET)
        RaiseSocketError(errno);
    // A socket left from an earlier open would otherwise leak.
    FSocket.Close();
    FSocket.Assign(handle, AFamily);
}

// HasNetworkStream has to come before IsClosedByPeer, which raises without a stream. A Stop takes
// precedence, so a connection the user aborted is not reported as ended by the peer.
bool TqmConnection::EndedByPeer() {
    return !Active() && !Aborted() && HasNetworkStream() && IsClosedByPeer();
}

// ACode is the fallback: if the peer ended the connection, the caller gets cConnectionClosed in
// its place.
void TqmConnection::RaiseNotActive(int ACode) {
    RaiseSocketError(EndedByPeer() ? cConnectionClosed : ACode);
}

// Disconnected is called while the connection still counts as active. A second call finds it
// inactive and so does not tell the stream again.
void TqmConnection::CloseSocket() {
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

// The flag is set before the event, so a waiter woken by the event finds Aborted true. The count
// stays until it is read, so a Stop made just before a wait begins still ends that wait.
void TqmSyncConnection::Abort() {
    TqmConnection::Abort();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FAbortEvent, &one, sizeof one);
}

// The mask filters both WaitForSocket and EnumNetworkEvents. An event missing here is not seen
// even if a caller asks for it, so the mask must be set before the wait that needs it.
void TqmSyncConnection::SelectEvents(unsigned AMask) {
    FSelectedEvents = AMask;
}

void TqmSyncConnection::RestartTimeOut() {
    FStartTicks = GetTickCount();
}

// Works on copies of the start and the limit, so a wait bound can tighten this one wait without
// changing FStartTicks. A time-out is turned into the bound's own error only if the bound set the
// limit.
bool TqmSyncConnection::WaitForSocket(unsigned AEvents, int ATimeOut) {
    uint32_t start = FStartTicks;
    int timeOut = ATimeOut;
    const bool bounded = NarrowToWaitBound(start, timeOut);
    try {
        return WaitForEvents(Socket().Handle(), PollEventsFor(AEvents & FSelectedEvents),
                             FAbortEvent, start, DisableGuiProcessing(), timeOut);
    } catch (const EqmSocketError& e) {
        if (bounded && e.ErrorCode() == cTimeoutError)
            RaiseWaitBoundExceeded();
        throw;
    }
}

// Opens a window that starts now and counts bytes from the present progress. A window of zero or
// less switches the bound off. A negative AMinBytes makes it a plain time limit, zero is met from
// the start, and a positive value must arrive within each window. The old bound is returned so
// that the caller can restore it.
TqmWaitBound TqmSyncConnection::SetWaitBound(int AWindow, int64_t AMinBytes) {
    const TqmWaitBound previous = FWaitBound;
    FWaitBound = {AWindow, AMinBytes, GetTickCount(), ProgressDone()};
    return previous;
}

// Returns true if the bound, not the caller's time-out, now limits the wait. Take a window of 5000
// and a minimum of 1000 bytes: after 2000 ticks with 300 bytes, 3000 ticks are left. A caller's
// limit of 30000 with 1000 used leaves 29000, so start becomes now and the limit 3000. Had 1000
// bytes arrived, the caller's limit would stand.
bool TqmSyncConnection::NarrowToWaitBound(uint32_t& AStartTicks, int& ATimeOut) {
    TqmWaitBound& bound = FWaitBound;
    if (bound.Window <= 0)
        return false;
    // A new progress range starts the window's count again.
    if (ProgressDone() < bound.Mark)
        bound.Mark = ProgressDone();
    uint32_t elapsed = TicksSince(bound.Start);
    bool enough = bound.MinBytes >= 0 && ProgressDone() - bound.Mark >= bound.MinBytes;
    if (elapsed >= uint32_t(bound.Window)) {
        if (!enough)
            RaiseWaitBoundExceeded();
        // The next window starts now with the present count, so bytes beyond the minimum are not
        // carried over. Only a minimum of zero is already met at that point.
        bound.Start = GetTickCount();
        bound.Mark = ProgressDone();
        elapsed = 0;
        enough = bound.MinBytes == 0;
    }
    // A window that has its bytes needs no wake-up at its end.
    if (enough)
        return false;
    const int left = bound.Window - int(elapsed);
    // If the caller's limit ends first or at the same time, it stays in force and gives an
    // ordinary time-out. A negative ATimeOut means no limit, so the bound applies. The 64-bit
    // subtraction lets an overrun limit come out negative.
    if (ATimeOut >= 0 && int64_t(ATimeOut) - int64_t(TicksSince(AStartTicks)) <= left)
        return false;
    AStartTicks = GetTickCount();
    ATimeOut = left;
    return true;
}

// A bound without a byte minimum is a pure time limit, so it reports a time-out rather than a slow
// transfer.
void TqmSyncConnection::RaiseWaitBoundExceeded() {
    RaiseSocketError(FWaitBound.MinBytes < 0 ? cTimeoutError : cTransferTooSlow);
}

// The qm:: prefix is needed, since the member hides the free function of the same name. A socket
// error found in the events is left in ErrorCode for the caller to raise.
TqmNetworkEvents TqmSyncConnection::EnumNetworkEvents(unsigned AEvents) {
    TqmNetworkEvents events;
    if (!qm::EnumNetworkEvents(Socket().Handle(), AEvents & FSelectedEvents, events))
        RaiseSocketError(errno);
    return events;
}

// Both parts must be cleared: a signalled event would cut the next wait short, and a set flag
// would make the open end as stopped.
void TqmSyncConnection::ResetAbort() {
    SetAborted(false);
    ResetAbortEvent(FAbortEvent);
}

// Blank text leaves the choice of local address to the system, and port 0 does the same for the
// port. The opens call this between CreateSocket and the first use of the peer's address.
void TqmSyncConnection::BindLocal(int AFamily) {
    if (IsBlank(FLocalBinding))
        return;
    auto address = TqmIPAddress::CreateIpAddress(FLocalBinding, AFamily);
    NetworkStream().Bind(*address, 0);
}

// A literal address is returned as it is. A name is looked up in the background while this thread
// waits on its done event, so messages and Stops still get through. A Stop raises WSAENOTSOCK and
// an empty answer WSANO_DATA.
TqmAddressList TqmSyncConnection::LookUpHost(const std::string& AHost, int ATimeOut) {
    ResetAbort();
    if (TqmIPAddress::IsIpAddress(AHost))
        return {AHost};
    TqmAsyncHostLookUp lookUp(AHost, FHostLookUp ? FHostLookUp : TqmHostLookUp(SystemHostLookUp));
    pollfd done{lookUp.DoneEvent(), POLLIN, 0};
    const uint32_t start = GetTickCount();
    while (!lookUp.Done() && !Aborted()) {
        const uint32_t elapsed = TicksSince(start);
        if (ATimeOut != INFINITE && elapsed >= uint32_t(ATimeOut))
            RaiseSocketError(cTimeoutError);
        // The limit covers the whole lookup, so a further round gets just the rest: 10000 with
        // 4000 elapsed leaves 6000. That is why the wait below counts from the present tick and
        // not from start.
        const int left = ATimeOut == INFINITE ? INFINITE : int(uint32_t(ATimeOut) - elapsed);
        WaitForEvents(&done, 1, AbortEvent(), GetTickCount(), DisableGuiProcessing(), left);
    }
    // A Stop in the wait that saw the answer arrive still ends the open.
    if (Aborted())
        RaiseSocketError(WSAENOTSOCK);
    TqmAddressList addresses = lookUp.Result();
    if (addresses.empty())
        RaiseSocketError(WSANO_DATA);
    return addresses;
}

// TqmTcpConnection -----------------------------------------------------------------

bool TqmTcpConnection::IsClosedByPeer() {
    // The flag records a close seen as FD_CLOSE, whether or not the stream reports the peer as
    // gone.
    return FClosedByPeer || TqmSyncConnection::IsClosedByPeer();
}

void TqmTcpConnection::SetActive(bool AValue) {
    TqmSyncConnection::SetActive(AValue);
    // Cleared only on activation. It must survive SetActive(false), so that EndedByPeer can still
    // tell why a closed connection is inactive.
    if (AValue)
        FClosedByPeer = false;
}

// After the first read, keeps going until the stream wants neither a read nor a write. The nullptr
// passed to WriteData means the caller supplies nothing to send. Failures come as exceptions; the
// result is always true.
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

// The mirror of ReadData. ASource is given to the first WriteLoop alone, which repeats it until
// the stream is done with it; later rounds pass nullptr.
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

void TqmTcpConnection::DispatchPendingAction() {
    const TqmPendingAction action = NetworkStream().PendingAction();
    if (action == paRead)
        ReadData(nullptr);
    else if (action == paWrite)
        WriteData(nullptr);
}

// Makes one stream read, not as many as would fill ADest. It ends early when the peer is gone or a
// Stop is seen.
void TqmTcpConnection::ReadLoop(TStream* ADest) {
    RestartTimeOut();
    TqmNetworkStream& stream = NetworkStream();
    try {
        // A write loop already saw this data arrive, so no wait is needed. If the read leaves the
        // connection inactive, the pending action is cleared, or ReadData would call this loop
        // again for a closed connection.
        if (stream.ReadPending()) {
            stream.SetReadPending(false);
            stream.ReadData(ADest);
            if (!Active())
                stream.ClearPendingAction();
        } else {
            for (;;) {
                // Tested on each round, since a handler run during the wait may have closed the
                // connection.
                if (!Active())
                    RaiseNotActive(WSAENOTSOCK);
                if (stream.PeerGone())
                    break;
                if (WaitForSocket(FD_READ | FD_CLOSE, TimeOut())) {
                    const TqmNetworkEvents events = EnumNetworkEvents(FD_READ | FD_CLOSE);
                    if (events.NetworkEvents & FD_CLOSE) {
                        // A reset closes the connection as a close does, then reports.
                        FClosedByPeer = true;
                        RaiseIfEventFailed(events);
                    }
                    // Handled even when FD_CLOSE came along, so data signalled with the close gets
                    // a read before the Close at the end of the method.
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
        // Closes before passing the exception on, so the caller finds the connection inactive if
        // the peer ended it.
        if (IsClosedByPeer())
            Close(false);
        throw;
    }
    if (IsClosedByPeer())
        Close(false);
}

// Tries to write at once and waits only if the stream could not finish. A peer already known to be
// gone closes the connection and ends the write without an exception.
void TqmTcpConnection::WriteLoop(TStream* ASource) {
    RestartTimeOut();
    if (!Active())
        RaiseNotActive(WSAENOTSOCK);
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
                RaiseNotActive(WSAENOTSOCK);
            // A stream that must hear from the peer first (a handshake under
            // way) waits for that: room to write alone would spin.
            const bool needsRead = stream.PendingAction() == paRead;
            // Once a read is known to be pending, asking for it again would spin.
            const unsigned wanted =
                FD_CLOSE | (needsRead ? FD_READ : FD_WRITE | (stream.ReadPending() ? 0 : FD_READ));
            if (WaitForSocket(wanted, TimeOut())) {
                const TqmNetworkEvents events = EnumNetworkEvents(wanted);
                // A reset closes the connection as in the read loop, then reports.
                if ((events.NetworkEvents & FD_CLOSE) && events.ErrorCode != 0)
                    FClosedByPeer = true;
                RaiseIfEventFailed(events);
                // Data that arrives during a write is only noted here; the next ReadLoop then
                // reads without waiting. When needsRead is set, the stream's own WriteData below
                // is called to go on instead.
                if ((events.NetworkEvents & FD_READ) && !needsRead)
                    stream.SetReadPending(true);
                if (events.NetworkEvents & (needsRead ? FD_READ : FD_WRITE)) {
                    // Restarted whenever the awaited event comes, so the time-out limits a single
                    // stall and not the whole write.
                    RestartTimeOut();
                    if (stream.WriteData(ASource))
                        break;
                }
                if (events.NetworkEvents & FD_CLOSE) {
                    FClosedByPeer = true;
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
        if (IsClosedByPeer())
            Close(false);
        throw;
    }
}

// Shared end of the client and server opens. The connection must be active before
// DispatchPendingAction, because the loops raise on an inactive one. Connected and Opened follow
// only once the pending actions are done and the connection is still active.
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
    // A Stop during a handshake ends the open as a Stop during the connect does.
    if (!Active() && Aborted())
        return;
    if (!Active())
        RaiseNotActive(cConnectionNotActive);
    NetworkStream().Connected();
    NetworkStream().Opened();
}

// TqmTcpClientConnection -----------------------------------------------------------

void TqmTcpClientConnection::Open(const std::string& AIP, int APort) {
    auto address = TqmIPAddress::CreateIpAddress(AIP);
    CreateSocket(address->Family(), SOCK_STREAM, IPPROTO_TCP);
    ResetAbort();
    SelectEvents(FD_CONNECT);
    BindLocal(address->Family());
    if (!NetworkStream().Connect(*address, APort))
        WaitConnected();
    StartActive();
}

// One address takes the plain path; two or more race each other. After a Stop the method returns
// with the connection closed and inactive, without an exception.
void TqmTcpClientConnection::Open(const TqmAddressList& AAddresses, int APort) {
    if (AAddresses.empty())
        RaiseSocketError(WSANO_DATA);
    if (AAddresses.size() == 1) {
        Open(AAddresses.front(), APort);
        return;
    }
    ResetAbort();
    ConnectFirstAnswering(AAddresses, APort);
    if (Aborted()) {
        Close(false);
        return;
    }
    StartActive();
}

// Zero means that no separate connect limit is set, so the general time-out applies.
int TqmTcpClientConnection::ConnectLimit() const {
    return FConnectTimeOut != 0 ? FConnectTimeOut : TimeOut();
}

// Messages can end a wait early, so it loops, but the start ticks are set once and those rounds do
// not renew the limit.
void TqmTcpClientConnection::WaitConnected() {
    RestartTimeOut();
    const int limit = ConnectLimit();
    for (;;) {
        if (WaitForSocket(FD_CONNECT, limit)) {
            const TqmNetworkEvents events = EnumNetworkEvents(FD_CONNECT);
            if (events.NetworkEvents & FD_CONNECT) {
                RaiseIfEventFailed(events);
                return;
            }
        }
        if (Aborted())
            return;
    }
}

namespace {

// RFC 8305's connection attempt delay.
constexpr uint32_t cAttemptDelay = 250;

// One connect of a race; owns its socket until it wins.
struct TConnectAttempt {
    std::unique_ptr<TqmIPAddress> Address;
    int Handle = INVALID_SOCKET;
    int Error = 0;
    // The race polls the attempts that have this set. Finish leaves it true on success; the race
    // clears it after taking the socket over.
    bool Running = false;

    TConnectAttempt() = default;
    // A copy would hold the same handle, and both destructors would close it.
    TConnectAttempt(const TConnectAttempt&) = delete;
    TConnectAttempt& operator=(const TConnectAttempt&) = delete;
    ~TConnectAttempt() { CloseHandle(); }

    void CloseHandle() {
        if (Handle != INVALID_SOCKET)
            ::close(Handle);
        Handle = INVALID_SOCKET;
        Running = false;
    }
    // ACode is passed by value, so a call with errno keeps its code even if ::close changes errno.
    // Closing also clears Running, which takes the attempt out of the poll.
    void Fail(int ACode) {
        Error = ACode;
        CloseHandle();
    }
    // True when connected at once; otherwise Running, or failed with Error.
    bool Start(int APort, const std::string& ALocalBinding) {
        Handle =
            ::socket(Address->Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (Handle == INVALID_SOCKET) {
            Fail(errno);
            return false;
        }
        if (!IsBlank(ALocalBinding)) {
            auto local = TqmIPAddress::CreateIpAddress(ALocalBinding, Address->Family());
            local->SetPort(0);
            // A local address of one family cannot bind a socket of the other. Only this attempt
            // fails, so an IPv4 binding still lets the IPv4 addresses in the list compete.
            if (local->Family() != Address->Family()) {
                Fail(cInvalidAddressFamily);
                return false;
            }
            if (::bind(Handle, local->Address(), socklen_t(local->AddressLength())) != 0) {
                Fail(errno);
                return false;
            }
        }
        Address->SetPort(APort);
        if (::connect(Handle, Address->Address(), socklen_t(Address->AddressLength())) == 0)
            return true;
        // A non-blocking connect normally answers EINPROGRESS; its outcome shows later, when the
        // socket turns writable.
        if (errno == EINPROGRESS || errno == EWOULDBLOCK)
            Running = true;
        else
            Fail(errno);
        return false;
    }
    // After the socket turned writable: true when the connect succeeded.
    bool Finish() {
        // A failed connect makes the socket writable too, so the error code decides. Without
        // FD_CONNECT the result is false with Running still set, and the race goes on polling.
        TqmNetworkEvents events;
        if (!EnumNetworkEvents(Handle, FD_CONNECT, events)) {
            Fail(errno);
            return false;
        }
        if (!(events.NetworkEvents & FD_CONNECT))
            return false;
        if (events.ErrorCode != 0) {
            Fail(events.ErrorCode);
            return false;
        }
        return true;
    }
};

using TConnectAttempts = std::vector<std::unique_ptr<TConnectAttempt>>;

// Names every address tried with its failure; the code is the last failure's.
[[noreturn]] void RaiseNoAddressConnected(const TConnectAttempts& AAttempts, size_t AStarted,
                                          int ACode) {
    std::string text = SNoAddressConnected;
    for (size_t i = 0; i < AStarted; ++i) {
        const TConnectAttempt& attempt = *AAttempts[i];
        // An attempt still running has no error of its own yet, so it is listed as timed out.
        // Addresses not yet started are left out.
        const int code = attempt.Running ? cTimeoutError : attempt.Error;
        text += i == 0 ? ": " : ", ";
        text += attempt.Address->ToString() + " (" + SocketErrorText(code) + ")";
    }
    RaiseSocketError(text, ACode);
}

} // namespace

// Starts the addresses in list order and keeps the first that connects. The next one starts after
// cAttemptDelay, or at once if none is running: the first starts at 0 and sets nextAt to 250, but
// if it fails at 40, the second starts then and nextAt becomes 290.
void TqmTcpClientConnection::ConnectFirstAnswering(const TqmAddressList& AAddresses, int APort) {
    TConnectAttempts attempts;
    for (const std::string& text : AAddresses) {
        attempts.push_back(std::make_unique<TConnectAttempt>());
        attempts.back()->Address = TqmIPAddress::CreateIpAddress(text);
    }
    RestartTimeOut();
    const uint32_t start = StartTicks();
    const int limit = ConnectLimit();
    size_t started = 0;
    uint32_t nextAt = 0;
    int lastError = 0;
    TConnectAttempt* winner = nullptr;
    std::vector<pollfd> fds;
    std::vector<TConnectAttempt*> waiting;
    while (!winner && !Aborted()) {
        auto running = [&] {
            return std::count_if(attempts.begin(), attempts.end(),
                                 [](const auto& AAttempt) { return AAttempt->Running; });
        };
        while (!winner && started < attempts.size() &&
               (running() == 0 || TicksSince(start) >= nextAt)) {
            TConnectAttempt& attempt = *attempts[started++];
            if (attempt.Start(APort, LocalBinding()))
                winner = &attempt;
            else if (!attempt.Running)
                lastError = attempt.Error;
            nextAt = TicksSince(start) + cAttemptDelay;
        }
        if (winner)
            break;
        // The loop above goes on starting addresses while none is running, so reaching this point
        // means that the list is used up and all have failed.
        if (running() == 0)
            RaiseNoAddressConnected(attempts, started, lastError);
        const uint32_t elapsed = TicksSince(start);
        // One limit covers the whole race, not each address.
        if (limit != INFINITE && elapsed >= uint32_t(limit))
            RaiseNoAddressConnected(attempts, started, cTimeoutError);
        int wait = limit == INFINITE ? INFINITE : int(uint32_t(limit) - elapsed);
        if (started < attempts.size()) {
            // Wakes for whichever comes first, the limit or the next start: with a limit of 1000,
            // 100 elapsed and nextAt 250, the wait is min(900, 150) = 150.
            const int untilNext = nextAt > elapsed ? int(nextAt - elapsed) : 0;
            wait = wait == INFINITE ? untilNext : std::min(wait, untilNext);
        }
        // Rebuilt on each round because attempts start and fail in between. The two lists are
        // filled together, so waiting[i] belongs to fds[i].
        fds.clear();
        waiting.clear();
        for (const auto& attempt : attempts)
            if (attempt->Running) {
                fds.push_back({attempt->Handle, POLLOUT, 0});
                waiting.push_back(attempt.get());
            }
        bool ready = false;
        try {
            ready = WaitForEvents(fds.data(), fds.size(), AbortEvent(), GetTickCount(),
                                  DisableGuiProcessing(), wait);
        } catch (const EqmSocketError& e) {
            // The end of a wait for the next attempt is no time-out of the whole.
            if (e.ErrorCode() != cTimeoutError)
                throw;
        }
        if (!ready)
            continue;
        // If several sockets are ready at once, the one earliest in the address list is asked
        // first and wins if it connected.
        for (size_t i = 0; i < fds.size() && !winner; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (waiting[i]->Finish())
                winner = waiting[i];
            else if (!waiting[i]->Running)
                lastError = waiting[i]->Error;
        }
    }
    // Only a Stop gets here without a winner, as failure and time-out raise. Open then closes the
    // connection.
    if (!winner)
        return;
    // The winner's socket becomes the connection's; the others close with the race.
    Socket().Close();
    // The exchange takes the handle away from the attempt, whose destructor would otherwise close
    // the connection's new socket.
    Socket().Assign(std::exchange(winner->Handle, INVALID_SOCKET), winner->Address->Family());
    winner->Running = false;
    SelectEvents(FD_CONNECT);
    // The socket is already connected, so there is no wait on the result as in the single-address
    // Open.
    NetworkStream().Connect(*winner->Address, APort);
}

// The lookup has its own count of the connect limit, and a race started later counts afresh: with
// 5000, the two together may take up to 10000. The order returned here decides which address
// starts first.
TqmAddressList TqmTcpClientConnection::ResolveAddresses(const std::string& AHost) {
    return InterleaveFamilies(LookUpHost(AHost, ConnectLimit()), UseIpV6());
}

// Starts a client session on a connection that is already active. InitClientSession comes first,
// and DispatchPendingAction then carries out what the stream asks for. A Stop ends it without an
// exception, so callers must check Active afterwards.
void TqmTcpClientConnection::StartSession() {
    if (!Active())
        RaiseNotActive(cConnectionNotActive);
    NetworkStream().InitClientSession();
    if (Aborted()) {
        Close(false);
        return;
    }
    DispatchPendingAction();
    // A Stop during the handshake: the caller sees the connection inactive.
    if (!Active() && Aborted())
        return;
    NetworkStream().Opened();
}

// TqmTcpServerConnection -----------------------------------------------------------

void TqmTcpServerConnection::Listen(const std::string& AIP, int APort, int AFamily) {
    auto address = TqmIPAddress::CreateIpAddress(AIP, AFamily);
    CreateSocket(address->Family(), SOCK_STREAM, IPPROTO_TCP);
    SelectEvents(FD_ACCEPT);
    // SO_REUSEADDR works only if set before Bind. It lets a restarted server take its port while
    // old connections are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(Socket().Handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    NetworkStream().Bind(*address, APort);
    NetworkStream().Listen();
}

// Relies on the FD_ACCEPT mask set by Listen, which StartActive later replaces. The handle is
// tested instead of Active, because a listening connection is not active yet and a handler may
// close it during the wait.
void TqmTcpServerConnection::Accept() {
    RestartTimeOut();
    for (;;) {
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
    // ReadFrom needs somewhere to put the sender, in the socket's own family; neither address nor
    // port is passed on to the caller.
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
            // If ReadFrom returns false, the loop waits again, so a wake-up alone does not end the
            // read.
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
        // FD_READ is left out once a read is pending, since the unread datagram would end each
        // poll at once. FD_CLOSE is not asked for, as UDP has no connection for the peer to close.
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

// UDP has no handshake, so the connection becomes active without any wait, and success does not
// show that the peer is there.
void TqmUdpClientConnection::Open(const std::string& AIP, int APort) {
    auto address = TqmIPAddress::CreateIpAddress(AIP);
    CreateSocket(address->Family(), SOCK_DGRAM, IPPROTO_UDP);
    BindLocal(address->Family());
    NetworkStream().SetPeer(AIP, APort);
    SelectEvents(FD_READ | FD_WRITE);
    SetActive(true);
    NetworkStream().Opened();
}

} // namespace qm
