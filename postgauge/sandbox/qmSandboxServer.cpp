/*
 * Serves SMTP and POP3 on the loopback addresses from background threads. Start builds a TState in
 * full and only then launches its serving thread and hands the state to FState, so a failure on
 * the way throws and leaves the server stopped. The serving thread polls the listeners and gives
 * each client it takes a session thread of its own. StopEvent is shared by the poll loop and the
 * session connections: Stop sets it, joins the serving thread, which first joins its sessions, and
 * then destroys the state.
 */
#include "postgauge/sandbox/qmSandboxServer.h"

#include "postgauge/sandbox/qmMaildir.h"
#include "postgauge/sandbox/qmSandboxConnection.h"
#include "postgauge/sandbox/qmSandboxPop3.h"
#include "postgauge/sandbox/qmSandboxSession.h"
#include "postgauge/sandbox/qmSandboxSmtp.h"
#include "postgauge/sandbox/qmSandboxTls.h"
#include "postgauge/text/qmUtils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qm {

namespace {

// Bounds the retries of BindService, which happen only for port 0; a fixed port succeeds or throws
// on the first pass.
constexpr int PortAttempts = 20;

enum TService { svSmtp, svPop3 };

// A descriptor closed with its owner.
class TDescriptor {
public:
    explicit TDescriptor(int AFd = -1) : FFd(AFd) {}
    // The source is left at -1, so just one owner closes the descriptor.
    TDescriptor(TDescriptor&& AOther) noexcept : FFd(std::exchange(AOther.FFd, -1)) {}
    // Swapping hands the old descriptor to AOther, whose destructor closes it.
    TDescriptor& operator=(TDescriptor&& AOther) noexcept {
        std::swap(FFd, AOther.FFd);
        return *this;
    }
    ~TDescriptor() {
        if (FFd >= 0)
            close(FFd);
    }
    int Get() const { return FFd; }

private:
    int FFd;
};

struct TListener {
    TDescriptor Socket;
    TService Service;
    std::string Address;
};

[[noreturn]] void RaiseStartError(const std::string& AWhat, int ACode) {
    throw EqmSandboxError(AWhat + ": " + GetSystemErrorText(ACode), ACode);
}

// Binds and listens on a loopback address; the error code when that fails.
int Listen(bool AIpv6, int APort, TDescriptor& ASocket) {
    // Non-blocking, so that Accept cannot hang the serving thread when a client disappears between
    // poll and accept4. On the error returns below, errno is copied into the result before the
    // destructor closes the socket, and ASocket stays untouched.
    TDescriptor socketFd(
        socket(AIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socketFd.Get() < 0)
        return errno;
    int on = 1;
    // Lets a restarted server bind its port again while old connections linger in TIME_WAIT.
    setsockopt(socketFd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (AIpv6)
        setsockopt(socketFd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_storage address;
    socklen_t length = LoopbackAddress(AIpv6, APort, address);
    if (bind(socketFd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(socketFd.Get(), 16) != 0)
        return errno;
    ASocket = std::move(socketFd);
    return 0;
}

// Port 0 is resolved by the kernel during bind, so the real number has to be asked for afterwards.
int BoundPort(int ASocket) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    getsockname(ASocket, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Binds 127.0.0.1 and ::1 on one port (APort, or a free one for 0); ::1 is
// left out where the system has no IPv6 loopback.
int BindService(TService AService, int APort, std::vector<TListener>& AListeners) {
    const char* name = AService == svSmtp ? "SMTP" : "POP3";
    for (int attempt = 0; attempt < PortAttempts; ++attempt) {
        // Both sockets belong to one attempt: on a retry they close here, and the kernel is asked
        // for another port.
        TDescriptor v4, v6;
        if (int code = Listen(false, APort, v4))
            RaiseStartError(std::string("Cannot listen for ") + name +
                                " on 127.0.0.1:" + std::to_string(APort),
                            code);
        int port = BoundPort(v4.Get());
        // Uses the port IPv4 got, not APort: if 0 became 40001, ::1 must take 40001 as well, so
        // that one number serves both addresses.
        int code = Listen(true, port, v6);
        // A free IPv4 port may be taken on ::1: then try another one.
        if (code == EADDRINUSE && APort == 0)
            continue;
        // EADDRNOTAVAIL and EAFNOSUPPORT mean there is no IPv6 loopback; the service then runs on
        // IPv4 alone.
        if (code != 0 && code != EADDRNOTAVAIL && code != EAFNOSUPPORT)
            RaiseStartError(std::string("Cannot listen for ") + name +
                                " on [::1]:" + std::to_string(port),
                            code);
        AListeners.push_back({std::move(v4), AService, "127.0.0.1:" + std::to_string(port)});
        if (code == 0)
            AListeners.push_back({std::move(v6), AService, "[::1]:" + std::to_string(port)});
        return port;
    }
    RaiseStartError(std::string("No free port for ") + name + " on both loopback addresses",
                    EADDRINUSE);
}

std::string MakePrivateDirectory() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so pattern ends up
    // holding the directory's real name.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/postgauge-sandbox-XXXXXX";
    if (!mkdtemp(pattern.data()))
        RaiseStartError("Cannot create a directory in " + pattern, errno);
    return pattern;
}

// The mask applies to the calling thread alone, which is why RunSession calls this on each session
// thread.
void BlockBrokenPipeSignal() {
    // OpenSSL writes to the socket without MSG_NOSIGNAL; a gone peer must end
    // the session, not the program.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace

// Everything a running server owns, with settings copied at Start so that later setter calls do
// not reach it. The threads use it through plain pointers and references, so it must outlive them.
struct TqmSandboxServer::TState {
    struct TSession {
        std::thread Thread;
        // Set by the session thread and read by the serving thread, hence atomic.
        std::atomic<bool> Done{false};
    };

    TqmSandboxContext Context;
    std::unique_ptr<TqmMaildir> Maildir;
    std::unique_ptr<TqmSandboxTls> Tls;
    std::string PrivateDirectory;
    std::string CertificateFile;
    TDescriptor StopEvent;
    std::vector<TListener> Listeners;
    int SmtpPort = 0;
    int Pop3Port = 0;
    int TimeOut = 0;
    size_t MaxSessions = 0;
    int64_t BitsPerSec = 0;
    std::function<void(const std::string&)> OnLog;
    // Session threads and the serving thread both log; this keeps OnLog to one call at a time.
    std::mutex LogLock;
    // A list, because each session thread keeps a reference to its element, which must not move
    // when others are added or erased.
    std::list<TSession> Sessions; // touched by the serving thread only
    std::thread Thread;

    // Also runs when Start throws halfway, so a private directory does not outlive a failed start.
    // Removal errors are dropped, since a destructor must not throw.
    ~TState() {
        if (!PrivateDirectory.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(PrivateDirectory, ignored);
        }
    }

    void Serve();
    void Accept(const TListener& AListener);
    void TurnAway(int ASocket, TService AService);
    void RunSession(int ASocket, TService AService);
    void Log(const std::string& ALine);
    void Reap(bool AAll);
};

void TqmSandboxServer::TState::Serve() {
    std::vector<pollfd> fds;
    // Keeps fds in the order of Listeners with the stop event last; the loop below relies on both
    // positions.
    for (const TListener& listener : Listeners)
        fds.push_back({listener.Socket.Get(), POLLIN, 0});
    fds.push_back({StopEvent.Get(), POLLIN, 0});
    for (;;) {
        // The one-second limit lets ended sessions be reaped even when no client connects.
        int ready = poll(fds.data(), fds.size(), 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds.back().revents)
            break;
        // Ended sessions make room before new clients are counted.
        Reap(false);
        for (size_t i = 0; i < Listeners.size(); ++i)
            if (fds[i].revents & POLLIN)
                Accept(Listeners[i]);
    }
    // The sessions watch StopEvent too, so after a stop these joins wait only until each one has
    // wound up.
    Reap(true);
}

void TqmSandboxServer::TState::Accept(const TListener& AListener) {
    int client = accept4(AListener.Socket.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0)
        return;
    // A session counts until Reap erases it, not just until its client leaves. With MaxSessions 0
    // every client is turned away.
    if (Sessions.size() >= MaxSessions) {
        TurnAway(client, AListener.Service);
        return;
    }
    // The element exists before its thread starts, so the captured reference is valid from the
    // first instruction.
    TSession& session = Sessions.emplace_back();
    TService service = AListener.Service;
    session.Thread = std::thread([this, client, service, &session] {
        RunSession(client, service);
        // Comes last, so that a join after seeing Done waits only for the thread to exit.
        session.Done = true;
    });
}

// A client beyond the session limit is told so at once and let go; the reply
// is short enough for an empty socket buffer, so the serving thread never waits.
void TqmSandboxServer::TState::TurnAway(int ASocket, TService AService) {
    const std::string_view reply = AService == svSmtp ? "421 4.3.2 Too many connections\r\n"
                                                      : "-ERR [SYS/TEMP] Too many connections\r\n";
    // SIGPIPE is not blocked on the serving thread, so the flag has to suppress it here.
    [[maybe_unused]] ssize_t sent = send(ASocket, reply.data(), reply.size(), MSG_NOSIGNAL);
    // The peer is looked up through the socket, so this must precede close.
    const std::string peer = PeerName(ASocket);
    close(ASocket);
    Log(std::string(AService == svSmtp ? "smtp " : "pop3 ") + peer + " end=too many connections");
}

// Joins and erases the sessions that are done, or with AAll all of them, waiting for those still
// running.
void TqmSandboxServer::TState::Reap(bool AAll) {
    for (auto it = Sessions.begin(); it != Sessions.end();) {
        if (AAll || it->Done) {
            it->Thread.join();
            it = Sessions.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs one client from start to log line. The end text is "quit" when Run returns normally, the
// exception's text for a TqmSessionEnd, and "error: ..." for other standard exceptions, which
// would otherwise terminate the program by leaving the thread.
void TqmSandboxServer::TState::RunSession(int ASocket, TService AService) {
    BlockBrokenPipeSignal();
    TqmSandboxConnection connection(ASocket, StopEvent.Get(), TimeOut, BitsPerSec);
    std::string end = "quit";
    std::string summary;
    auto serve = [&](auto& session) {
        try {
            session.Run();
        } catch (const TqmSessionEnd& e) {
            end = e.what();
        } catch (const std::exception& e) {
            end = std::string("error: ") + e.what();
        }
        // Taken after the catch blocks, so a session that broke off still reports its login and
        // counts.
        summary = session.Summary();
    };
    if (AService == svSmtp) {
        TqmSandboxSmtpSession session(connection, Context);
        serve(session);
    } else {
        TqmSandboxPop3Session session(connection, Context);
        serve(session);
    }
    Log(std::string(AService == svSmtp ? "smtp " : "pop3 ") + connection.Peer() + " " + summary +
        " end=" + end);
}

// The handler runs on a server thread with LogLock held; it must not call Stop, which would wait
// for that same thread.
void TqmSandboxServer::TState::Log(const std::string& ALine) {
    if (!OnLog)
        return;
    std::lock_guard<std::mutex> guard(LogLock);
    try {
        OnLog(ALine);
    } catch (...) {
        // A failing log handler must not take the session's thread down.
    }
}

TqmSandboxServer::TqmSandboxServer() = default;

TqmSandboxServer::~TqmSandboxServer() {
    Stop();
}

int TqmSandboxServer::SmtpPort() const {
    // With a setting of 0 this gives, say, 40001 while running and 0 again after Stop.
    return FState ? FState->SmtpPort : FSmtpPort;
}

int TqmSandboxServer::Pop3Port() const {
    return FState ? FState->Pop3Port : FPop3Port;
}

void TqmSandboxServer::Start() {
    if (FState)
        return;
    // Held locally until the end: any exception below destroys it, closing the sockets and
    // removing the private directory.
    auto state = std::make_unique<TState>();
    state->Context.Account = {FUserName, FPassword};
    state->Context.MaxMessageSize = FMaxMessageSize;
    state->TimeOut = FTimeOut;
    state->MaxSessions = size_t(std::max(FMaxSessions, 0));
    state->BitsPerSec = FBitsPerSec;
    state->OnLog = OnLog;
    // TLS needs the directory even when the caller supplies a Maildir, because the certificate
    // file is written there.
    if (FMaildir.empty() || FUseTLS)
        state->PrivateDirectory = MakePrivateDirectory();
    state->Maildir = std::make_unique<TqmMaildir>(
        FMaildir.empty() ? state->PrivateDirectory + "/Maildir" : FMaildir);
    state->Maildir->Create();
    // Context only borrows the Maildir and TLS pointers; state owns both objects.
    state->Context.Maildir = state->Maildir.get();
    if (FUseTLS) {
        state->Tls = std::make_unique<TqmSandboxTls>();
        state->Context.Tls = state->Tls->Context();
        state->CertificateFile = state->PrivateDirectory + "/localhost.pem";
        std::ofstream(state->CertificateFile) << state->Tls->CertificatePem();
    }
    state->SmtpPort = BindService(svSmtp, FSmtpPort, state->Listeners);
    state->Pop3Port = BindService(svPop3, FPop3Port, state->Listeners);
    state->StopEvent = TDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state->StopEvent.Get() < 0)
        RaiseStartError("Cannot create an event", errno);
    // Moving the unique_ptr into FState leaves the object where it is, so this pointer stays valid
    // for the thread.
    TState* serving = state.get();
    state->Thread = std::thread([serving] { serving->Serve(); });
    FState = std::move(state);
}

void TqmSandboxServer::Stop() {
    if (!FState)
        return;
    uint64_t one = 1;
    // The event stays set: every session's wait sees it.
    [[maybe_unused]] ssize_t written = write(FState->StopEvent.Get(), &one, sizeof(one));
    // Serve joins the session threads before it returns, so from here on no thread uses the state
    // and it can be destroyed.
    FState->Thread.join();
    FState.reset();
}

namespace {

std::vector<std::string> AddressesOf(const std::vector<TListener>& AListeners, TService AService) {
    std::vector<std::string> addresses;
    for (const TListener& listener : AListeners)
        if (listener.Service == AService)
            addresses.push_back(listener.Address);
    return addresses;
}

} // namespace

std::vector<std::string> TqmSandboxServer::SmtpAddresses() const {
    return FState ? AddressesOf(FState->Listeners, svSmtp) : std::vector<std::string>();
}

std::vector<std::string> TqmSandboxServer::Pop3Addresses() const {
    return FState ? AddressesOf(FState->Listeners, svPop3) : std::vector<std::string>();
}

std::string TqmSandboxServer::MaildirInUse() const {
    return FState ? FState->Maildir->Directory() : std::string();
}

std::string TqmSandboxServer::CertificatePem() const {
    return FState && FState->Tls ? FState->Tls->CertificatePem() : std::string();
}

std::string TqmSandboxServer::CertificateFile() const {
    return FState ? FState->CertificateFile : std::string();
}

std::vector<TqmMaildirEntry> TqmSandboxServer::StoredEntries() const {
    // A running server answers for the Maildir it opened, even if SetMaildir was called since.
    // When stopped, a configured Maildir can still be listed, while a private one is gone and
    // gives an empty list.
    std::string directory = FState ? FState->Maildir->Directory() : FMaildir;
    if (directory.empty())
        return {};
    return TqmMaildir(directory).List();
}

std::vector<std::string> TqmSandboxServer::Messages() const {
    std::vector<std::string> messages;
    // An entry that cannot be read is skipped, so the result can be shorter than MessageCount.
    for (const TqmMaildirEntry& entry : StoredEntries())
        if (auto content = TqmMaildir::Read(entry))
            messages.push_back(std::move(*content));
    return messages;
}

int TqmSandboxServer::MessageCount() const {
    return int(StoredEntries().size());
}

std::string TqmSandboxServer::MessageData(int AIndex) const {
    std::vector<std::string> messages = Messages();
    // The sign is tested first, because a negative index cast to size_t would become huge.
    if (AIndex < 0 || size_t(AIndex) >= messages.size())
        throw EqmSandboxError("No message " + std::to_string(AIndex), -1);
    return messages[size_t(AIndex)];
}

void TqmSandboxServer::ClearMessages() {
    // Works from one listing; a message delivered after it was taken stays.
    for (const TqmMaildirEntry& entry : StoredEntries())
        TqmMaildir::Remove(entry);
}

} // namespace qm
