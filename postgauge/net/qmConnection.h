#pragma once
// Blocking connections to one peer over a non-blocking socket: time-outs, a
// transfer-rate limit, progress, and one wait that keeps the thread's message
// queue serviced.

#include "postgauge/net/qmHostResolver.h"
#include "postgauge/net/qmNetworkStream.h"
#include "postgauge/net/qmSocket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>

namespace qm {

class TqmConnection;
using TqmConnectionProgressEvent =
    std::function<void(TqmConnection* ASender, int64_t ABytesProceed, int64_t ATotalBytes)>;
using TqmConnectionNotifyEvent = std::function<void(TqmConnection* ASender)>;

class TqmConnection {
public:
    TqmConnection() = default;
    // Closes without notifying the peer; socket errors are swallowed.
    virtual ~TqmConnection();
    TqmConnection(const TqmConnection&) = delete;
    TqmConnection& operator=(const TqmConnection&) = delete;

    virtual bool IsClosedByPeer();
    virtual void DoProgress(int64_t ABytesProceed, int64_t ATotalBytes);
    virtual void DoReady();
    virtual void SetActive(bool AValue);
    // With ANotifyPeer the stream may leave a closing write pending (a TLS
    // alert); the socket then stays open until Close(false) or destruction.
    virtual void Close(bool ANotifyPeer);
    virtual void BeginClose(bool ANotifyPeer);
    // ADest / ASource may be nullptr: only the stream's own needs move then.
    virtual bool ReadData(TStream* ADest) = 0;
    virtual bool WriteData(TStream* ASource) = 0;
    virtual void DispatchPendingAction();
    virtual void Abort();

    void InitProgress(int64_t ABytesProceed, int64_t ATotalBytes);
    void AddProgress(int64_t ABytes);
    // Raises "NetworkStream is required" (-5) when none is set.
    TqmNetworkStream& NetworkStream() const;
    bool HasNetworkStream() const { return FNetworkStream != nullptr; }
    // The new stream takes over the old one's addresses; nullptr frees the stream.
    void SetNetworkStream(std::unique_ptr<TqmNetworkStream> AStream);
    // Clears Aborted; the socket is non-blocking and close-on-exec.
    void CreateSocket(int AFamily, int AType, int AProtocol);
    void CloseSocket();
    // The connection ended because the peer closed it, not by Close or Abort here.
    bool EndedByPeer();
    // Raises "Connection closed by the server" (-8) when the peer ended the
    // connection, else ACode: a Close or Stop here keeps its own error.
    [[noreturn]] void RaiseNotActive(int ACode);

    TqmSocket& Socket() { return FSocket; }
    const TqmSocket& Socket() const { return FSocket; }
    int BatchSize() const { return FBatchSize; }
    void SetBatchSize(int AValue) { FBatchSize = AValue; }
    int BitsPerSec() const { return FBitsPerSec; }
    void SetBitsPerSec(int AValue) { FBitsPerSec = AValue; }
    bool Aborted() const { return FAborted; }
    bool Active() const { return FActive; }
    int64_t ProgressDone() const { return FProgressDone; }
    int64_t ProgressTotal() const { return FProgressTotal; }
    int64_t ReadLimit() const { return FReadLimit; }
    void SetReadLimit(int64_t AValue) { FReadLimit = AValue; }
    const std::string& LocalIP() const { return FLocalIP; }
    void SetLocalIP(const std::string& AValue) { FLocalIP = AValue; }
    int LocalPort() const { return FLocalPort; }
    void SetLocalPort(int AValue) { FLocalPort = AValue; }
    const std::string& RemoteIP() const { return FRemoteIP; }
    void SetRemoteIP(const std::string& AValue) { FRemoteIP = AValue; }
    int RemotePort() const { return FRemotePort; }
    void SetRemotePort(int AValue) { FRemotePort = AValue; }
    bool UseIpV6() const { return FUseIpV6; }
    void SetUseIpV6(bool AValue) { FUseIpV6 = AValue; }
    bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
    void SetDisableGuiProcessing(bool AValue) { FDisableGuiProcessing = AValue; }

    TqmConnectionProgressEvent OnProgress;
    TqmConnectionNotifyEvent OnReady;
    // The socket is connected; the stream's own handshake (SOCKS, TLS) comes next.
    TqmConnectionNotifyEvent OnConnected;

protected:
    void SetAborted(bool AValue) { FAborted = AValue; }

private:
    TqmSocket FSocket;
    int FBatchSize = 8192;
    int FBitsPerSec = 0;
    bool FAborted = false;
    std::unique_ptr<TqmNetworkStream> FNetworkStream;
    bool FActive = false;
    int64_t FProgressDone = 0;
    int64_t FProgressTotal = 0;
    int64_t FReadLimit = -1;
    std::string FLocalIP;
    int FLocalPort = 0;
    std::string FRemoteIP;
    int FRemotePort = 0;
    bool FUseIpV6 = false;
    bool FDisableGuiProcessing = false;
};

// A bound on the waits of one operation, against a peer that drips: every
// byte restarts TimeOut, so a time-out alone never ends it. Within every
// Window ms at least MinBytes must move (as progress counts them); a
// MinBytes below 0 means the operation must end within Window ms.
struct TqmWaitBound {
    int Window = 0; // 0: no bound
    int64_t MinBytes = -1;
    uint32_t Start = 0;
    int64_t Mark = 0; // ProgressDone when the window began
};

// A connection whose waits are bounded by TimeOut and broken off by Abort.
class TqmSyncConnection : public TqmConnection {
public:
    TqmSyncConnection();
    ~TqmSyncConnection() override;

    void Abort() override;

    // The network events the socket event object watches (FD_ bits).
    void SelectEvents(unsigned AMask);
    unsigned SelectedEvents() const { return FSelectedEvents; }
    void RestartTimeOut();
    // WaitForEvents on the socket for those of AEvents that are selected, the
    // abort event and the message queue, bounded by ATimeOut from StartTicks.
    bool WaitForSocket(unsigned AEvents, int ATimeOut);
    // The signalled events among AEvents, without waiting; failure raises.
    TqmNetworkEvents EnumNetworkEvents(unsigned AEvents);
    // Bounds the waits that follow (the first window starts now) and returns
    // the bound it replaces. Past the bound a wait raises "Timeout error
    // occured" (-1), or "Transfer too slow" (-9) when MinBytes is 0 or more.
    TqmWaitBound SetWaitBound(int AWindow, int64_t AMinBytes);
    void RestoreWaitBound(const TqmWaitBound& ABound) { FWaitBound = ABound; }

    int TimeOut() const { return FTimeOut; }
    void SetTimeOut(int AValue) { FTimeOut = AValue; }
    // An eventfd; readable once Abort was called, until a wait consumes it.
    int AbortEvent() const { return FAbortEvent; }
    uint32_t StartTicks() const { return FStartTicks; }
    const std::string& LocalBinding() const { return FLocalBinding; }
    void SetLocalBinding(const std::string& AValue) { FLocalBinding = AValue; }
    // How names are looked up; empty: getaddrinfo.
    const TqmHostLookUp& HostLookUp() const { return FHostLookUp; }
    void SetHostLookUp(TqmHostLookUp AValue) { FHostLookUp = std::move(AValue); }
    // Every address of AHost: an address text stands for itself; a name is
    // looked up on a worker thread (HostLookUp) within ATimeOut. A Stop
    // (Abort) ends the look-up with 10038.
    TqmAddressList LookUpHost(const std::string& AHost, int ATimeOut);

protected:
    // Binds the stream to LocalBinding when it is not blank.
    void BindLocal(int AFamily);
    // Clears Aborted and a Stop still signalled from an earlier call.
    void ResetAbort();

private:
    // Cuts a wait short at the end of the bound's window while that window
    // still lacks bytes; true when it did.
    bool NarrowToWaitBound(uint32_t& AStartTicks, int& ATimeOut);
    [[noreturn]] void RaiseWaitBoundExceeded();

    TqmWaitBound FWaitBound;
    int FTimeOut = 5000;
    unsigned FSelectedEvents = 0;
    int FAbortEvent = -1;
    TqmHostLookUp FHostLookUp;
    uint32_t FStartTicks = 0;
    std::string FLocalBinding;
};

class TqmTcpConnection : public TqmSyncConnection {
public:
    bool IsClosedByPeer() override;
    void SetActive(bool AValue) override;
    // Reads what arrived (or until the stream stops); raises 10038 when the
    // connection is not active and "Timeout error occured" (-1) when nothing
    // arrives within TimeOut.
    bool ReadData(TStream* ADest) override;
    // Writes all of ASource from its position (unless aborted or the peer went).
    bool WriteData(TStream* ASource) override;
    void DispatchPendingAction() override;

    bool ClosedByPeer() const { return FClosedByPeer; }

protected:
    void SetClosedByPeer(bool AValue) { FClosedByPeer = AValue; }
    // After the socket is up: the data events, Active, the stream's handshake.
    void StartActive();

private:
    void ReadLoop(TStream* ADest);
    void WriteLoop(TStream* ASource);
    void RunPendingActions();

    bool FClosedByPeer = false;
};

inline constexpr const char* SNoAddressConnected = "Could not connect to any address";

class TqmTcpClientConnection : public TqmTcpConnection {
public:
    // AIP is an address text; names are resolved by ResolveAddresses.
    void Open(const std::string& AIP, int APort);
    // One address is one attempt. With several, a new attempt starts every
    // 250 ms while the earlier ones still run, or at once when they have all
    // failed; the first connection that completes wins and the others are
    // closed. ConnectTimeOut bounds the whole; when every attempt fails, the
    // error names each address tried and its failure.
    void Open(const TqmAddressList& AAddresses, int APort);
    // The addresses to try for AHost: an address text stands for itself; a
    // name is looked up on a worker thread (HostLookUp) within the connect
    // time-out, and its families are taken in turn, the one UseIpV6 prefers
    // first. A Stop (Abort) ends the look-up with 10038.
    TqmAddressList ResolveAddresses(const std::string& AHost);
    // Starts the stream's client session on the open socket (after a stream
    // exchange or once a proxy opened its tunnel).
    void StartSession();

    int ConnectTimeOut() const { return FConnectTimeOut; }
    void SetConnectTimeOut(int AValue) { FConnectTimeOut = AValue; }

private:
    // ConnectTimeOut, or TimeOut when it is 0.
    int ConnectLimit() const;
    void WaitConnected();
    // The socket of the first of AAddresses that connects, as Socket().
    void ConnectFirstAnswering(const TqmAddressList& AAddresses, int APort);

    int FConnectTimeOut = 0;
};

// The server end of one TCP connection: listens, then the accepted socket
// takes the place of the listening one.
class TqmTcpServerConnection : public TqmTcpConnection {
public:
    // AIP empty: any address of the family (AF_INET or AF_INET6). APort 0
    // picks a free port; LocalPort tells which.
    void Listen(const std::string& AIP, int APort, int AFamily = AF_INET);
    // Waits up to TimeOut for a client, then starts the stream's server session.
    void Accept();
};

class TqmUdpConnection : public TqmSyncConnection {
public:
    // One datagram into ADest.
    bool ReadData(TStream* ADest) override;
    // One datagram to RemoteIP:RemotePort from ASource's position.
    bool WriteData(TStream* ASource) override;
};

class TqmUdpClientConnection : public TqmUdpConnection {
public:
    void Open(const std::string& AIP, int APort);
};

// The one wait of the transport. Watches AHandle for APollEvents (none when
// AHandle is -1), AAbortEvent (an eventfd, -1 for none) and, unless
// ADisableGui, the thread's message queue, whose messages it dispatches one by
// one. True only when AHandle is ready; false for the abort event or after
// messages. Raises "Timeout error occured" (-1) when ATimeOut runs out, or when
// more than ATimeOut has passed since AStartTicks after messages were handled.
bool WaitForEvents(int AHandle, short APollEvents, int AAbortEvent, uint32_t AStartTicks,
                   bool ADisableGui, int ATimeOut);
// The same over ACount handles (events and revents as poll has them); true
// when one of them is ready.
bool WaitForEvents(pollfd* AHandles, size_t ACount, int AAbortEvent, uint32_t AStartTicks,
                   bool ADisableGui, int ATimeOut);

// AText in the character set ACharSet, written through the connection.
void WriteString(TqmConnection& AConnection, const std::string& AText, const std::string& ACharSet);

} // namespace qm
