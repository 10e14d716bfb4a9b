/*
 * Builds and tears down a client's TCP connection and keeps it alive between commands. Open runs
 * InternalOpen, which has OpenConnection choose the path: a proxy component's tunnel, a SOCKS
 * stream around the client's own stream, or that stream alone. Settings and traffic go through
 * Connection(), so an assigned proxy's connection takes the place of the client's own.
 * FInProgress, FOpening, FCleaningUp and FStopped together decide whether a Close is an ordinary
 * one or a Stop that ends the call under way. The keep-alive timer starts after a successful open,
 * and its ticks give way to a running exchange.
 */
#include "postgauge/net/qmTcpClient.h"

#include "postgauge/core/qmTicks.h"
#include "postgauge/net/qmSocks.h"

#include <cerrno>

namespace qm {

namespace {

constexpr unsigned cKeepAliveTimer = 1;

} // namespace

void RaiseTcpClientError(const std::string& AMessage, int ACode) {
    throw EqmTcpClientError(AMessage, ACode);
}

// TqmFirewallSettings ----------------------------------------------------------

void TqmFirewallSettings::Assign(const TPersistent& source) {
    const auto* other = dynamic_cast<const TqmFirewallSettings*>(&source);
    // A source of another type is left to the base class to accept or refuse.
    if (!other) {
        TPersistent::Assign(source);
        return;
    }
    if (other == this)
        return;
    // The comparison comes before the copying and the event after it, so a handler runs once and
    // finds all six new values rather than a mixture.
    const bool differs = FFirewallType != other->FFirewallType || FUserName != other->FUserName ||
                         FPassword != other->FPassword || FServer != other->FServer ||
                         FPort != other->FPort || FNeedResolveIP != other->FNeedResolveIP;
    FFirewallType = other->FFirewallType;
    FUserName = other->FUserName;
    FPassword = other->FPassword;
    FServer = other->FServer;
    FPort = other->FPort;
    FNeedResolveIP = other->FNeedResolveIP;
    if (differs)
        DoChanged();
}

// Every setter of the settings ends here. The field is stored before the event, so a handler reads
// the new value, and an equal value raises nothing.
template <class T> void TqmFirewallSettings::Set(T& AField, const T& AValue) {
    if (AField == AValue)
        return;
    AField = AValue;
    DoChanged();
}

void TqmFirewallSettings::DoChanged() {
    if (OnChanged)
        OnChanged();
}

void TqmFirewallSettings::SetFirewallType(TqmFirewallType AValue) {
    Set(FFirewallType, AValue);
}

void TqmFirewallSettings::SetUserName(const std::string& AValue) {
    Set(FUserName, AValue);
}

void TqmFirewallSettings::SetPassword(const std::string& AValue) {
    Set(FPassword, AValue);
}

void TqmFirewallSettings::SetServer(const std::string& AValue) {
    Set(FServer, AValue);
}

void TqmFirewallSettings::SetPort(int AValue) {
    Set(FPort, AValue);
}

void TqmFirewallSettings::SetNeedResolveIP(bool AValue) {
    Set(FNeedResolveIP, AValue);
}

// TqmTcpClient -----------------------------------------------------------------

TqmTcpClient::TqmTcpClient(TComponent* AOwner)
    : TComponent(AOwner), FConnection(std::make_unique<TqmTcpClientConnection>()) {
    StartupWinSock();
    // The defaults go straight to FConnection, since the client's own setters would call Changed
    // for each one that differs.
    FConnection->SetBatchSize(8192);
    FConnection->SetTimeOut(60000);
    FConnection->SetBitsPerSec(0);
    FConnection->SetUseIpV6(false);
    FFirewallSettings.OnChanged = [this] { Changed(); };
}

// The order matters: closing needs the connection and the proxy link intact, and it stops the
// timer before its window goes. Taking back the free notification keeps a proxy that outlives this
// client from notifying a destroyed object. CleanupWinSock pairs with StartupWinSock in the
// constructor.
TqmTcpClient::~TqmTcpClient() {
    BeforeDestruction();
    if (FKeepAliveWindow != 0)
        DeallocateWindow(FKeepAliveWindow);
    if (FProxy)
        FProxy->RemoveFreeNotification(this);
    CleanupWinSock();
}

void TqmTcpClient::BeforeDestruction() {
    if (FDestroyed)
        return;
    // Set before the work starts, so the calls that follow from base destructors, or from within
    // Close, return at once.
    FDestroyed = true;
    Destroying();
    try {
        Close();
    } catch (...) {
        // A component going away reports nothing; its socket is closed regardless.
    }
    CleanUp();
}

void TqmTcpClient::Open() {
    if (Active())
        return;
    // A Stop belongs to one connection attempt; a new one starts without it, or CheckNotStopped
    // would fail it at the end of InternalOpen.
    FStopped = false;
    FOpening = true;
    try {
        InternalOpen();
        // Cleared before OnOpen is raised, so a Close from that handler counts as an ordinary
        // close and not as a Stop. The handler still runs inside the try: an exception from it
        // closes the connection again.
        FOpening = false;
        StartKeepAlive();
        DoOpen();
    } catch (...) {
        FOpening = false;
        // Two separate runs, so a socket error while stopping the timer cannot keep the connection
        // from being closed. InternalClose is called instead of Close, which leaves FStopped as it
        // was and raises no OnClose for an Open that failed.
        RunFailureCleanUp([this] { StopKeepAlive(); });
        RunFailureCleanUp([this] { InternalClose(false); });
        FPhase = phNone;
        throw;
    }
}

void TqmTcpClient::RunFailureCleanUp(const std::function<void()>& AStep) {
    // The clean-up may start while an exchange has the flag set, so the earlier value is put back
    // instead of false.
    const bool saved = FInProgress;
    FInProgress = true;
    // FInProgress alone would make a Close within the step look like a Stop; this flag tells the
    // two apart.
    FCleaningUp = true;
    try {
        AStep();
    } catch (const EqmSocketError&) {
        // The clean-up after a failure reports the failure, not its own.
    } catch (...) {
        FInProgress = saved;
        FCleaningUp = false;
        throw;
    }
    FInProgress = saved;
    FCleaningUp = false;
}

void TqmTcpClient::Close() {
    StopKeepAlive();
    // Read before closing, because afterwards the connection no longer tells whether there was
    // anything to report through OnClose.
    const bool wasActive = Active();
    // A Stop: the call under way ends at once, with nothing more for the
    // peer (no farewell that could wait on a full send buffer).
    const bool stopping = IsCallUnderWay() && !FCleaningUp;
    // During a failure clean-up the flag keeps its value, so a Stop that caused the failure is
    // still reported as one by CheckConnected.
    if (!FCleaningUp)
        FStopped = stopping;
    // Runs even when not active: an Open still looking up or connecting has a wait to end.
    InternalClose(!stopping);
    FPhase = phNone;
    if (wasActive)
        DoClose();
}

bool TqmTcpClient::Active() {
    return Connection().Active();
}

const char* PhaseText(TqmPhase APhase) {
    switch (APhase) {
    case phNone:
        return "";
    case phResolving:
        return "Looking up the server...";
    case phConnecting:
        return "Connecting...";
    case phProxy:
        return "Opening the way through the proxy...";
    case phTlsHandshake:
        return "Securing the connection...";
    case phGreeting:
        return "Waiting for the server's greeting...";
    case phAuthenticating:
        return "Logging in...";
    case phEnvelope:
        return "Announcing the message...";
    case phSendingData:
        return "Sending the message...";
    case phWaitingForServer:
        return "Waiting for the server to confirm...";
    case phRetrieving:
        return "Retrieving the message...";
    case phClosing:
        return "Closing...";
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so a
    // compiler can warn when a new phase is left out.
    return "";
}

void TqmTcpClient::CheckConnected() {
    if (Active())
        return;
    // The Stop is tested first, so a call ended by the user's own Close gets 10038 and not the
    // connection's reason for being inactive.
    if (FStopped)
        RaiseSocketError(WSAENOTSOCK);
    Connection().RaiseNotActive(cConnectionNotActive);
}

void TqmTcpClient::CheckNotStopped() {
    if (FStopped)
        RaiseSocketError(WSAENOTSOCK);
}

// With a proxy assigned, the time-outs, batch size and other connection settings read and written
// through this client are the proxy's. The proxy's own Connection is asked, so a proxy that has a
// proxy leads on to the next one.
TqmTcpClientConnection& TqmTcpClient::Connection() {
    if (TqmTcpProxy* proxy = GetProxy())
        return proxy->Connection();
    return *FConnection;
}

// Getter and setter are member pointers, so one body serves each connection setting. The
// connection is fetched once, so that the comparison and the store concern the same object.
template <class TGetter, class TSetter, class TValue>
void TqmTcpClient::SetConnectionProperty(TGetter AGetter, TSetter ASetter, const TValue& AValue) {
    TqmTcpClientConnection& connection = Connection();
    if ((connection.*AGetter)() == AValue)
        return;
    (connection.*ASetter)(AValue);
    Changed();
}

void TqmTcpClient::SetServer(const std::string& AValue) {
    SetProperty(FServer, AValue);
}

int TqmTcpClient::Port() const {
    return FPort < 0 ? GetDefaultPort() : FPort;
}

void TqmTcpClient::SetPort(int AValue) {
    // The comparison uses the effective port, not FPort. On a fresh client FPort is -1 and the
    // default here is 0, so SetPort(0) stores 0 but calls no Changed, as Port() returns 0 before
    // and after.
    const int previous = Port();
    FPort = AValue;
    if (previous != AValue)
        Changed();
}

std::string TqmTcpClient::LocalBinding() {
    return Connection().LocalBinding();
}

void TqmTcpClient::SetLocalBinding(const std::string& AValue) {
    SetConnectionProperty(&TqmTcpClientConnection::LocalBinding,
                          &TqmTcpClientConnection::SetLocalBinding, AValue);
}

int TqmTcpClient::GetBatchSize() {
    return Connection().BatchSize();
}

void TqmTcpClient::SetBatchSize(int AValue) {
    SetConnectionProperty(&TqmTcpClientConnection::BatchSize, &TqmTcpClientConnection::SetBatchSize,
                          AValue);
}

int TqmTcpClient::TimeOut() {
    return Connection().TimeOut();
}

void TqmTcpClient::SetTimeOut(int AValue) {
    SetConnectionProperty(&TqmTcpClientConnection::TimeOut, &TqmTcpClientConnection::SetTimeOut,
                          AValue);
}

int TqmTcpClient::BitsPerSec() {
    return Connection().BitsPerSec();
}

void TqmTcpClient::SetBitsPerSec(int AValue) {
    SetConnectionProperty(&TqmTcpClientConnection::BitsPerSec,
                          &TqmTcpClientConnection::SetBitsPerSec, AValue);
}

bool TqmTcpClient::UseIpV6() {
    return Connection().UseIpV6();
}

void TqmTcpClient::SetUseIpV6(bool AValue) {
    SetConnectionProperty(&TqmTcpClientConnection::UseIpV6, &TqmTcpClientConnection::SetUseIpV6,
                          AValue);
}

void TqmTcpClient::SetKeepAlive(int AValue) {
    SetProperty(FKeepAlive, AValue);
}

void TqmTcpClient::SetFirewallSettings(const TqmFirewallSettings& AValue) {
    FFirewallSettings.Assign(AValue);
}

void TqmTcpClient::SetProxy(TqmTcpProxy* AValue) {
    // A client that was its own proxy would make Connection() call itself without end.
    if (AValue == FProxy || AValue == this)
        return;
    // The proxy is not owned. The notification moves from the old proxy to the new one, so that
    // Notification can clear FProxy when the current one is destroyed.
    if (FProxy)
        FProxy->RemoveFreeNotification(this);
    FProxy = AValue;
    if (FProxy)
        FProxy->FreeNotification(this);
    Changed();
}

int TqmTcpClient::ConnectTimeOut() {
    return Connection().ConnectTimeOut();
}

void TqmTcpClient::SetConnectTimeOut(int AValue) {
    SetConnectionProperty(&TqmTcpClientConnection::ConnectTimeOut,
                          &TqmTcpClientConnection::SetConnectTimeOut, AValue);
}

bool TqmTcpClient::DisableGuiProcessing() {
    return Connection().DisableGuiProcessing();
}

void TqmTcpClient::SetDisableGuiProcessing(bool AValue) {
    SetConnectionProperty(&TqmTcpClientConnection::DisableGuiProcessing,
                          &TqmTcpClientConnection::SetDisableGuiProcessing, AValue);
}

std::unique_ptr<TqmNetworkStream> TqmTcpClient::CreateNetworkStream() {
    return std::make_unique<TqmNetworkStream>();
}

void TqmTcpClient::OpenConnection(const std::string& AServer, int APort) {
    // The tunnel comes first, on the proxy's connection; then this client's own kind of stream is
    // laid over it and its session started. FirewallSettings of this client play no part on this
    // path.
    if (TqmTcpProxy* proxy = GetProxy()) {
        DoPhase(phProxy);
        proxy->OpenTunnel(AServer, APort);
        proxy->Connection().SetNetworkStream(CreateNetworkStream());
        proxy->Connection().StartSession();
        return;
    }
    TqmTcpClientConnection& connection = Connection();
    connection.SetNetworkStream(nullptr);
    // Both the hook and the stream are in place before Open, because ConnectionConnected looks at
    // the stream to tell which handshake comes next.
    connection.OnConnected = [this](TqmConnection*) { ConnectionConnected(); };
    std::unique_ptr<TqmNetworkStream> stream = CreateNetworkStream();
    DoPhase(phResolving);
    if (!FFirewallSettings.Server().empty()) {
        connection.SetNetworkStream(CreateSocksStream(std::move(stream), AServer, APort));
        // The look-up and the connect concern the SOCKS server here. AServer and APort travel
        // inside the stream as the target it asks the proxy for.
        const TqmAddressList addresses = connection.ResolveAddresses(FFirewallSettings.Server());
        DoPhase(phConnecting);
        connection.Open(addresses, FFirewallSettings.Port());
    } else {
        connection.SetNetworkStream(std::move(stream));
        const TqmAddressList addresses = connection.ResolveAddresses(AServer);
        DoPhase(phConnecting);
        connection.Open(addresses, APort);
    }
}

std::string TqmTcpClient::ResolveTarget(const std::string& AServer, bool AIpV4Only) {
    const TqmAddressList addresses = Connection().ResolveAddresses(AServer);
    if (AIpV4Only)
        for (const std::string& address : addresses)
            if (address.find(':') == std::string::npos)
                return address;
    return addresses.front();
}

std::unique_ptr<TqmSocksNetworkStream>
TqmTcpClient::CreateSocksStream(std::unique_ptr<TqmNetworkStream> AStream,
                                const std::string& AServer, int APort) {
    std::unique_ptr<TqmSocksNetworkStream> socks;
    switch (FFirewallSettings.FirewallType()) {
    case ftSocks4:
        socks = std::make_unique<TqmSocks4NetworkStream>(std::move(AStream));
        break;
    case ftSocks5:
        socks = std::make_unique<TqmSocks5NetworkStream>(std::move(AStream));
        break;
    case ftSocks4a:
        socks = std::make_unique<TqmSocks4aNetworkStream>(std::move(AStream));
        break;
    // The enumeration has a fixed underlying type, so a stored value such as 7 can arrive here.
    // The raise does not return, so socks is set whenever the lines below run.
    default:
        RaiseTcpClientError(SUnsupportedFirewallType, cUnsupportedFirewallType);
    }
    socks->SetTargetPort(APort);
    socks->SetUserName(FFirewallSettings.UserName());
    socks->SetPassword(FFirewallSettings.Password());
    // SOCKS 4 carries only an IPv4 address: the name is looked up here, where
    // the look-up can wait without blocking the thread.
    const bool socks4 = FFirewallSettings.FirewallType() == ftSocks4;
    // With ftSocks5 and NeedResolveIP true the name goes to the proxy unchanged; with false its
    // first address goes instead. With ftSocks4 the flag makes no difference.
    if (!FFirewallSettings.NeedResolveIP() || socks4)
        socks->SetTargetServer(ResolveTarget(AServer, socks4));
    else
        socks->SetTargetServer(AServer);
    return socks;
}

void TqmTcpClient::InternalOpen() {
    if (BatchSize() < 1)
        RaiseSocketError(cInvalidBatchSize);
    OpenConnection(Server(), Port());
    // An event handler may have called Close while OpenConnection ran, and that need not have
    // raised anything by itself. Without this check Open would go on to start the timer and raise
    // OnOpen.
    CheckNotStopped();
}

void TqmTcpClient::InternalClose(bool ANotifyPeer) {
    TqmTcpClientConnection& connection = Connection();
    connection.Abort();
    connection.Close(ANotifyPeer);
}

// Runs from the connection's OnConnected. SOCKS is tested first because its exchange precedes
// anything the inner stream does; a plain stream enters no new phase.
void TqmTcpClient::ConnectionConnected() {
    if (!FFirewallSettings.Server().empty())
        DoPhase(phProxy);
    // Only a TLS stream asks for the socket before anyone reads or writes.
    else if (Connection().NetworkStream().PendingAction() != paNone)
        DoPhase(phTlsHandshake);
}

void TqmTcpClient::DoPhase(TqmPhase APhase) {
    // Both fields are set before the event, so a handler that asks Phase() or PhaseStartTicks()
    // gets the same values as its arguments.
    FPhase = APhase;
    FPhaseStartTicks = GetTickCount();
    if (OnPhase)
        OnPhase(this, APhase, FPhaseStartTicks);
}

void TqmTcpClient::DoOpen() {
    if (OnOpen)
        OnOpen(this);
}

void TqmTcpClient::DoClose() {
    if (OnClose)
        OnClose(this);
}

void TqmTcpClient::Notification(TComponent* AComponent, TOperation AOperation) {
    TComponent::Notification(AComponent, AOperation);
    if (AOperation == opRemove && FProxy && AComponent == static_cast<TComponent*>(FProxy)) {
        // From here on Connection() falls back to the client's own connection instead of reaching
        // into a destroyed proxy.
        FProxy = nullptr;
        Changed();
    }
}

void TqmTcpClient::StartKeepAlive() {
    // The mutex is not recursive: nothing called while it is held may enter StartKeepAlive or
    // StopKeepAlive. A raise below releases it through the guard.
    std::lock_guard lock(FTimerLock);
    if (FKeepAlive <= 0)
        return;
    // The window is created at the first start and kept for later ones; StopKeepAlive ends only
    // the timer, and the destructor frees the window.
    if (FKeepAliveWindow == 0) {
        FKeepAliveWindow = AllocateWindow([this](unsigned AMessage, intptr_t AParam, intptr_t) {
            if (AMessage == WM_TIMER && AParam == intptr_t(cKeepAliveTimer))
                KeepAliveTick();
        });
        // A failure that left errno at 0 still needs a code, so ENOMEM stands in here and EINVAL
        // below.
        if (FKeepAliveWindow == 0)
            RaiseSocketError(errno != 0 ? errno : ENOMEM);
    }
    if (SetWindowTimer(FKeepAliveWindow, cKeepAliveTimer, unsigned(FKeepAlive)) == 0)
        RaiseSocketError(errno != 0 ? errno : EINVAL);
    FTimerActive = true;
}

void TqmTcpClient::StopKeepAlive() {
    std::lock_guard lock(FTimerLock);
    if (FKeepAliveWindow == 0 || !FTimerActive)
        return;
    KillWindowTimer(FKeepAliveWindow, cKeepAliveTimer);
    FTimerActive = false;
}

void TqmTcpClient::KeepAliveTick() {
    // A tick dispatched from inside a running exchange would start a command
    // in the middle of it; the next tick tries again.
    if (FInProgress)
        return;
    try {
        // The timer rests while the command waits for its reply, so no further tick arrives
        // meanwhile and the next interval counts from the end of this one.
        StopKeepAlive();
        SendKeepAlive();
    } catch (...) {
        // A failed keep-alive shows at the next real command.
    }
    // A separate try, so the timer starts again even after a failed command, as long as the
    // connection still counts as active.
    try {
        // Close from inside the command stopped the timer for good.
        if (Active())
            StartKeepAlive();
    } catch (...) {
        // Raising here would end the wait of whatever command is running.
    }
}

} // namespace qm
