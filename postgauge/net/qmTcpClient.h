#pragma once
// The TCP client component every client of the suite derives from: the
// connection's settings, Open/Close with the failure clean-up, the choice of
// network stream (plain, SOCKS around it, or a proxy component's tunnel) and
// the keep-alive timer on the thread's message queue.

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/net/qmConnection.h"
#include "postgauge/net/qmSocket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qm {

class TqmSocksNetworkStream;

// FirewallSettings names a proxy type the client does not know.
constexpr int cUnsupportedFirewallType = -101;
inline constexpr const char* SUnsupportedFirewallType = "Unsupported firewall type";

// Protocol-level failures: replies with unexpected codes, an unsupported
// firewall type.
class EqmTcpClientError : public EqmSocketError {
public:
    using EqmSocketError::EqmSocketError;
};

// Throws EqmTcpClientError with AMessage and ACode.
[[noreturn]] void RaiseTcpClientError(const std::string& AMessage, int ACode);

// A fixed underlying type: a stored value outside the three must stay testable.
enum TqmFirewallType : int { ftSocks4, ftSocks5, ftSocks4a };

// Describes a SOCKS proxy; an empty Server means none.
class TqmFirewallSettings : public TPersistent {
public:
    TqmFirewallSettings() = default;

    // From another TqmFirewallSettings all six properties, OnChanged once.
    void Assign(const TPersistent& source) override;

    TqmFirewallType FirewallType() const { return FFirewallType; }
    void SetFirewallType(TqmFirewallType AValue);
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& AValue);
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue);
    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& AValue);
    int Port() const { return FPort; }
    void SetPort(int AValue);
    // True: the target host name goes to the proxy as it is; false: the client
    // resolves it first.
    bool NeedResolveIP() const { return FNeedResolveIP; }
    void SetNeedResolveIP(bool AValue);

    // Raised after any property changed; the owning client hooks it.
    std::function<void()> OnChanged;

private:
    template <class T> void Set(T& AField, const T& AValue);
    void DoChanged();

    TqmFirewallType FFirewallType = ftSocks4;
    std::string FUserName;
    std::string FPassword;
    std::string FServer;
    int FPort = 1080;
    bool FNeedResolveIP = true;
};

// The steps of a client's work, in the order they usually come; raised by
// OnPhase as each begins.
enum TqmPhase {
    phNone, // not open
    phResolving,
    phConnecting,
    phProxy,
    phTlsHandshake,
    phGreeting,
    phAuthenticating,
    phEnvelope,
    phSendingData,
    phWaitingForServer,
    phRetrieving,
    phClosing,
};

// Fired as a phase begins; AStartTicks is its GetTickCount.
using TqmPhaseEvent =
    std::function<void(TComponent* Sender, TqmPhase APhase, uint32_t AStartTicks)>;

// The phase as a user reads it, e.g. "Waiting for the server to confirm...".
const char* PhaseText(TqmPhase APhase);

class TqmTcpProxy;

// The TCP client component: a connection to Server and Port, directly or through a SOCKS proxy,
// with time-outs, a rate limit, keep-alive and the phases of a transfer. Socket failures raise
// EqmSocketError, protocol failures EqmTcpClientError.
class TqmTcpClient : public TComponent {
public:
    explicit TqmTcpClient(TComponent* AOwner = nullptr);
    // Runs BeforeDestruction (Close, CleanUp) unless a descendant already did.
    ~TqmTcpClient() override;

    // Opens the connection (and, in descendants, the protocol session); nothing
    // when already active. A failure closes the connection without the
    // protocol's closing step and goes on to the caller.
    void Open();
    // Closes the session (unless InProgress) and the connection; safe when not
    // active and from a message handler during a transfer. Called while a
    // call is under way (a Stop), it closes without a word to the peer, and
    // the call ends with 10038.
    void Close();
    // The connection is open.
    bool Active();
    // Raises "The connection to the server is not active" (-6), 10038 after
    // a Stop, or "Connection closed by the server" (-8) when the server
    // ended the connection.
    void CheckConnected();
    // The last Close was a Stop (it came while Open or an exchange ran).
    bool Stopped() const { return FStopped; }

    // The proxy's connection when a Proxy is assigned, else the own one.
    virtual TqmTcpClientConnection& Connection();

    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& AValue);
    // GetDefaultPort until a port is set.
    int Port() const;
    void SetPort(int AValue);
    std::string LocalBinding();
    void SetLocalBinding(const std::string& AValue);
    // The most bytes one read takes.
    int BatchSize() { return GetBatchSize(); }
    int TimeOut();
    void SetTimeOut(int AValue);
    int BitsPerSec();
    void SetBitsPerSec(int AValue);
    bool UseIpV6();
    void SetUseIpV6(bool AValue);
    int KeepAlive() const { return FKeepAlive; }
    void SetKeepAlive(int AValue);
    // The SOCKS proxy to connect through; an empty Server means none.
    TqmFirewallSettings& FirewallSettings() { return FFirewallSettings; }
    const TqmFirewallSettings& FirewallSettings() const { return FFirewallSettings; }
    // Copies the settings.
    void SetFirewallSettings(const TqmFirewallSettings& AValue);
    TqmTcpProxy* Proxy() { return GetProxy(); }
    void SetProxy(TqmTcpProxy* AValue);
    int ConnectTimeOut();
    void SetConnectTimeOut(int AValue);
    bool DisableGuiProcessing();
    void SetDisableGuiProcessing(bool AValue);

    // A command exchange or a failure clean-up is running.
    bool InProgress() const { return FInProgress; }
    // The keep-alive timer runs.
    bool TimerActive() const { return FTimerActive; }
    // The keep-alive window; 0 until the timer first starts.
    TqmWindowHandle KeepAliveWindow() const { return FKeepAliveWindow; }

    // The phase under way and when it began (phNone before the first Open).
    TqmPhase Phase() const { return FPhase; }
    // When the phase under way began, in ticks.
    uint32_t PhaseStartTicks() const { return FPhaseStartTicks; }

    // Raised once the connection and session are open.
    TNotifyEvent OnOpen;
    // Raised once the client has closed.
    TNotifyEvent OnClose;
    // Raised as each phase begins.
    TqmPhaseEvent OnPhase;

    // BatchSize through Connection.
    virtual int GetBatchSize();
    virtual void SetBatchSize(int AValue);

protected:
    // The stream for a new connection; a plain one here.
    virtual std::unique_ptr<TqmNetworkStream> CreateNetworkStream();
    // The proxy the connection goes through; Proxy here.
    virtual TqmTcpProxy* GetProxy() { return FProxy; }
    // The protocol's port; 0 here.
    virtual int GetDefaultPort() const { return 0; }
    // Connects to AServer and APort, through the proxy when one is set.
    virtual void OpenConnection(const std::string& AServer, int APort);
    // "Invalid Batch Size" (-4) when BatchSize < 1, then OpenConnection.
    virtual void InternalOpen();
    // Closes the connection, telling the peer first when ANotifyPeer is set; ends a wait under way
    // too.
    virtual void InternalClose(bool ANotifyPeer);
    // Frees what a class owns, then calls the inherited step.
    virtual void CleanUp() {}
    // The protocol's no-operation command; nothing here.
    virtual void SendKeepAlive() {}

    // Raises OnOpen.
    virtual void DoOpen();
    // Raises OnClose.
    virtual void DoClose();
    // Enters APhase and raises OnPhase.
    virtual void DoPhase(TqmPhase APhase);
    void Notification(TComponent* AComponent, TOperation AOperation) override;

    // The SOCKS stream of FirewallSettings around AStream, for AServer:APort.
    std::unique_ptr<TqmSocksNetworkStream>
    CreateSocksStream(std::unique_ptr<TqmNetworkStream> AStream, const std::string& AServer,
                      int APort);
    void SetInProgress(bool AValue) { FInProgress = AValue; }
    // Open or an exchange is running: a Close now is a Stop.
    bool IsCallUnderWay() const { return FInProgress || FOpening; }
    // Raises 10038 when a Stop came during the call.
    void CheckNotStopped();
    // The address to hand a SOCKS proxy for AServer (an IPv4 one when
    // AIpV4Only and the name has one).
    std::string ResolveTarget(const std::string& AServer, bool AIpV4Only);
    // Runs AStep with InProgress set (so no closing command is sent); socket
    // errors from it are swallowed.
    void RunFailureCleanUp(const std::function<void()>& AStep);
    // Starts the keep-alive timer when KeepAlive is set.
    void StartKeepAlive();
    // Stops the keep-alive timer.
    void StopKeepAlive();
    // Runs Close and CleanUp once. A descendant whose Close or CleanUp does more
    // calls it first in its own destructor, while its overrides still exist.
    void BeforeDestruction();

private:
    void KeepAliveTick();
    // The socket is up; a proxy or a TLS stream starts its handshake next.
    void ConnectionConnected();
    // Stores AValue in the connection; Changed when it differs.
    template <class TGetter, class TSetter, class TValue>
    void SetConnectionProperty(TGetter AGetter, TSetter ASetter, const TValue& AValue);

    std::string FServer;
    int FPort = -1; // below 0: the default port
    int FKeepAlive = 0;
    TqmFirewallSettings FFirewallSettings;
    TqmTcpProxy* FProxy = nullptr;
    std::unique_ptr<TqmTcpClientConnection> FConnection;
    bool FInProgress = false;
    bool FOpening = false;
    bool FCleaningUp = false;
    bool FStopped = false;
    TqmWindowHandle FKeepAliveWindow = 0;
    std::mutex FTimerLock;
    bool FTimerActive = false;
    bool FDestroyed = false;
    TqmPhase FPhase = phNone;
    uint32_t FPhaseStartTicks = 0;
};

// A component that carries another client's connection through a path of its
// own (OpenTunnel); no concrete one is part of the suite.
class TqmTcpProxy : public TqmTcpClient {
public:
    using TqmTcpClient::TqmTcpClient;

    // Opens, on this proxy's connection, a path to AServer:APort.
    virtual void OpenTunnel(const std::string& AServer, int APort) = 0;
    // Ends the path opened by OpenTunnel.
    virtual void CloseTunnel() = 0;
};

} // namespace qm
