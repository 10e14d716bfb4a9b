/*
 * Plays a fixed list of steps to each client that connects, so that a test can decide byte by byte
 * what its peer does. The chainable calls fill the list, and Start hands it to a thread that
 * accepts a client, optionally does a TLS handshake, runs the steps in order and counts the
 * connection as done. Steps reach the socket through SendBytes and ReceiveSome, which choose plain
 * or TLS by whether FTls is set. The test thread reads results under FLock, while the steps have
 * no lock and so must be complete before Start. An eventfd ends the thread's waits when the object
 * is destroyed.
 */
#include "qmScriptedServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Call it right after the failing system call: the message takes its reason from errno.
[[noreturn]] void Fatal(const char* AWhat) {
    throw std::runtime_error(std::string("scripted server: ") + AWhat + ": " + strerror(errno));
}

} // namespace

socklen_t TqmScriptedServer::LoopbackAddress(int AFamily, sockaddr_storage& AAddress) {
    // Zeroing also leaves the port at 0, which lets bind pick a free one.
    AAddress = {};
    if (AFamily == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(AAddress);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        return sizeof in6;
    }
    auto& in4 = reinterpret_cast<sockaddr_in&>(AAddress);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof in4;
}

int TqmScriptedServer::PortOf(const sockaddr_storage& AAddress) {
    // The port is stored in network byte order: the bytes 1F 90 give 8080.
    return ntohs(AAddress.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(AAddress).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(AAddress).sin_port);
}

TqmScriptedServer::TqmScriptedServer(int AFamily) {
    FStopEvent = ::eventfd(0, EFD_CLOEXEC);
    FListener = ::socket(AFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FStopEvent < 0 || FListener < 0)
        Fatal("socket");
    sockaddr_storage address{};
    socklen_t length = LoopbackAddress(AFamily, address);
    FAddress = AFamily == AF_INET6 ? "::1" : "127.0.0.1";
    // getsockname comes after bind because the kernel has chosen the port by then; it overwrites
    // address, from which FPort is read.
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(FListener, 16) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fatal("listen");
    FPort = PortOf(address);
}

TqmScriptedServer::~TqmScriptedServer() {
    const uint64_t one = 1;
    // Nothing reads the event back, so it stays readable and every later poll on it returns at
    // once. The join must come before the descriptors are closed, since the thread still polls
    // them.
    [[maybe_unused]] const ssize_t n = ::write(FStopEvent, &one, sizeof one);
    if (FThread.joinable())
        FThread.join();
    ::close(FListener);
    ::close(FStopEvent);
}

int TqmScriptedServer::SetReceiveBuffer(int ABytes) {
    int size = 0;
    socklen_t length = sizeof size;
    // Set on the listener because accepted sockets inherit its buffer size. Linux doubles the
    // value asked for, hence the read back.
    if (::setsockopt(FListener, SOL_SOCKET, SO_RCVBUF, &ABytes, sizeof ABytes) != 0 ||
        ::getsockopt(FListener, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
        Fatal("SO_RCVBUF");
    return size;
}

TqmScriptedServer& TqmScriptedServer::Add(Step AStep) {
    FSteps.push_back(std::move(AStep));
    return *this;
}

TqmScriptedServer& TqmScriptedServer::Send(std::string ABytes) {
    return Add({Step::skSend, std::move(ABytes)});
}
TqmScriptedServer& TqmScriptedServer::Expect(std::string ABytes) {
    return Add({Step::skExpect, std::move(ABytes)});
}
TqmScriptedServer& TqmScriptedServer::Read(size_t ACount) {
    return Add({Step::skRead, {}, int64_t(ACount)});
}
TqmScriptedServer& TqmScriptedServer::Wait(int AMilliseconds) {
    return Add({Step::skWait, {}, AMilliseconds});
}
TqmScriptedServer& TqmScriptedServer::Close() {
    return Add({Step::skClose, {}, 0});
}
TqmScriptedServer& TqmScriptedServer::Reset() {
    return Add({Step::skReset, {}, 0});
}
TqmScriptedServer& TqmScriptedServer::Stall(int AMilliseconds) {
    return Add({Step::skStall, {}, AMilliseconds});
}
TqmScriptedServer& TqmScriptedServer::Drain() {
    return Add({Step::skDrain, {}, 0});
}
TqmScriptedServer& TqmScriptedServer::Flood(int64_t ACount) {
    return Add({Step::skFlood, {}, ACount});
}
TqmScriptedServer& TqmScriptedServer::Repeat(std::string AText) {
    return Add({Step::skRepeat, std::move(AText), 0});
}
TqmScriptedServer& TqmScriptedServer::Trickle(int AIntervalMs) {
    return Add({Step::skTrickle, {}, AIntervalMs});
}
TqmScriptedServer& TqmScriptedServer::Drip(std::string ABytes, int AIntervalMs) {
    return Add({Step::skDrip, std::move(ABytes), AIntervalMs});
}

void TqmScriptedServer::Start(bool ARepeat) {
    // Call it once: assigning to a std::thread that has not been joined terminates the program.
    FThread = std::thread([this, ARepeat] { Run(ARepeat); });
}

bool TqmScriptedServer::WaitDone(int AConnections, int ATimeOutMs) {
    std::unique_lock lock(FLock);
    // FDone counts from the start, not from this call: after WaitDone(1), WaitDone(2) waits for
    // one more connection. False means the time ran out.
    return FDoneChanged.wait_for(lock, std::chrono::milliseconds(ATimeOutMs),
                                 [&] { return FDone >= AConnections; });
}

std::string TqmScriptedServer::Received() const {
    std::lock_guard lock(FLock);
    return FReceived;
}

std::string TqmScriptedServer::Failure() const {
    std::lock_guard lock(FLock);
    return FFailure;
}

void TqmScriptedServer::Run(bool ARepeat) {
    do {
        pollfd fds[2] = {{FListener, POLLIN, 0}, {FStopEvent, POLLIN, 0}};
        // The stop event is checked before the accept, so a client already in the queue is not
        // served once the server is stopping.
        if (::poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
        const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        Serve(client);
        {
            // FDone is atomic, yet it is raised under the lock: otherwise WaitDone could test the
            // old count, miss the notification and sleep on.
            std::lock_guard lock(FLock);
            ++FDone;
        }
        FDoneChanged.notify_all();
    } while (ARepeat);
}

void TqmScriptedServer::Serve(int AClient) {
    // A failed handshake skips the script, but Run still counts the connection as done.
    if (!FTlsContext || StartTls(AClient)) {
        for (const Step& step : FSteps)
            if (!RunStep(AClient, step))
                break;
    }
    // Clears FTls so that the next connection starts plain. BIO_NOCLOSE left the socket open, so
    // it is closed here, unless a step did so and set AClient to -1.
    EndTls();
    if (AClient >= 0)
        ::close(AClient);
}

bool TqmScriptedServer::StartTls(int AClient) {
    // The session writes into memory, so that its bytes can be dripped; the
    // handshake runs on a non-blocking socket, so that they can be sent
    // while the session waits for the client's answer.
    FTls = SSL_new(FTlsContext);
    SSL_set_bio(FTls, BIO_new_socket(AClient, BIO_NOCLOSE), BIO_new(BIO_s_mem()));
    const int flags = ::fcntl(AClient, F_GETFL);
    ::fcntl(AClient, F_SETFL, flags | O_NONBLOCK);
    bool done = false;
    for (;;) {
        const int result = SSL_accept(FTls);
        // Flushed before the result is looked at, so that the last handshake bytes, or the alert
        // of a failed handshake, also go out.
        if (!FlushTls(AClient))
            break;
        if (result == 1) {
            done = true;
            break;
        }
        // Writing to memory does not block, so waiting for the client's bytes is the one reason to
        // go round again.
        if (SSL_get_error(FTls, result) != SSL_ERROR_WANT_READ) {
            Fail("TLS handshake failed");
            break;
        }
        pollfd fds[2] = {{AClient, POLLIN, 0}, {FStopEvent, POLLIN, 0}};
        if (::poll(fds, 2, 10000) <= 0 || fds[1].revents)
            break;
    }
    ::fcntl(AClient, F_SETFL, flags);
    // The script's steps rely on the blocking mode restored above.
    return done;
}

void TqmScriptedServer::EndTls() {
    SSL_free(FTls);
    FTls = nullptr;
}

bool TqmScriptedServer::FlushTls(int AClient, int AIntervalMs) {
    BIO* out = SSL_get_wbio(FTls);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    if (size <= 0)
        return true;
    // Sent from a copy: the memory is reused by the next write.
    const std::string bytes(data, size_t(size));
    (void)BIO_reset(out);
    return SendRaw(AClient, bytes.data(), bytes.size(), AIntervalMs);
}

bool TqmScriptedServer::SendBytes(int AClient, const char* ABytes, size_t ACount, int AIntervalMs) {
    if (!FTls)
        return SendRaw(AClient, ABytes, ACount, AIntervalMs);
    // SSL_write has no defined result for zero bytes, so an empty send goes straight to the flush.
    if (ACount > 0 && SSL_write(FTls, ABytes, int(ACount)) <= 0)
        return false;
    return FlushTls(AClient, AIntervalMs);
}

bool TqmScriptedServer::SendRaw(int AClient, const char* ABytes, size_t ACount, int AIntervalMs) {
    const size_t step = AIntervalMs > 0 ? 1 : ACount;
    for (size_t sent = 0; sent < ACount;) {
        // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a SIGPIPE,
        // which would end the test program.
        const ssize_t n =
            ::send(AClient, ABytes + sent, std::min(step, ACount - sent), MSG_NOSIGNAL);
        // Happens while the handshake has the socket non-blocking; the same bytes are tried again
        // once there is room.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd out{AClient, POLLOUT, 0};
            ::poll(&out, 1, 1000);
            continue;
        }
        if (n <= 0)
            return false;
        sent += size_t(n);
        // No wait follows the last byte: three bytes at 10 ms take two waits, about 20 ms.
        if (AIntervalMs > 0 && sent < ACount && !SleepUnlessStopped(AIntervalMs))
            return false;
    }
    return true;
}

ssize_t TqmScriptedServer::ReceiveSome(int AClient, char* ABuffer, size_t ACount) {
    if (!FTls)
        return ::recv(AClient, ABuffer, ACount, 0);
    const int n = SSL_read(FTls, ABuffer, int(ACount));
    // A read may make the session answer (a key update).
    FlushTls(AClient);
    return n;
}

// True goes on to the next step, false ends the script for this connection. AClient is a reference
// so that a step that closes the socket can tell Serve.
bool TqmScriptedServer::RunStep(int& AClient, const Step& AStep) {
    switch (AStep.Kind) {
    case Step::skSend:
        if (!SendBytes(AClient, AStep.Bytes.data(), AStep.Bytes.size())) {
            Fail("send failed");
            return false;
        }
        return true;
    case Step::skTrickle: {
        char byte;
        while (ReceiveSome(AClient, &byte, 1) > 0 && SleepUnlessStopped(int(AStep.Count))) {
        }
        return false;
    }
    case Step::skDrip:
        return SendBytes(AClient, AStep.Bytes.data(), AStep.Bytes.size(), int(AStep.Count));
    case Step::skRepeat: {
        // Copies are joined into blocks of at least 16384 bytes to save calls: a 5-byte text gives
        // 3277 copies, 16385 bytes.
        std::string block;
        while (block.size() < 16384)
            block += AStep.Bytes;
        while (SendBytes(AClient, block.data(), block.size())) {
        }
        return false;
    }
    case Step::skExpect: {
        std::string got;
        if (!ReadBytes(AClient, AStep.Bytes.size(), &got))
            return false;
        // A mismatch is recorded but the script goes on, so the client still gets its later
        // replies; a connection that ends early stops it.
        if (got != AStep.Bytes)
            Fail("expected \"" + AStep.Bytes + "\", got \"" + got + "\"");
        return true;
    }
    case Step::skRead:
        return ReadBytes(AClient, size_t(AStep.Count), nullptr);
    case Step::skWait:
    case Step::skStall:
        return SleepUnlessStopped(int(AStep.Count));
    case Step::skClose:
        ::close(AClient);
        // Keeps Serve from closing the number again, which another thread may have been given by
        // then.
        AClient = -1;
        return false;
    case Step::skReset: {
        // Lingering for zero seconds makes close drop unsent data and send a reset instead of a
        // normal end.
        const linger hard{1, 0};
        ::setsockopt(AClient, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(AClient);
        AClient = -1;
        return false;
    }
    case Step::skDrain: {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ReceiveSome(AClient, buffer, sizeof buffer);
            if (n <= 0)
                return true;
            // Counted per chunk, so BytesReceived grows while the drain is still running.
            FBytesReceived += n;
            Keep(buffer, size_t(n));
        }
    }
    case Step::skFlood: {
        // The 23 spare bytes let a full 65536-byte chunk start at any offset of the pattern. The
        // second chunk starts at 65536 % 23 = 9, so its first byte is 'j', just as Pattern(65536)
        // gives.
        std::vector<char> block(65536 + 23);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = Pattern(int64_t(i));
        for (int64_t sent = 0; sent < AStep.Count;) {
            const size_t offset = size_t(sent % 23);
            const size_t size = size_t(std::min<int64_t>(65536, AStep.Count - sent));
            if (!SendBytes(AClient, block.data() + offset, size))
                return false;
            sent += int64_t(size);
        }
        return true;
    }
    }
    return false;
}

bool TqmScriptedServer::ReadBytes(int AClient, size_t ACount, std::string* AInto) {
    std::string got;
    char buffer[65536];
    // Asks for no more than is still missing, so that bytes sent ahead stay for the next step. A
    // count of 0 succeeds without reading.
    while (got.size() < ACount) {
        const ssize_t n =
            ReceiveSome(AClient, buffer, std::min(sizeof buffer, ACount - got.size()));
        if (n <= 0) {
            // The bytes of an unfinished read appear in this message as a number; they are not
            // added to Received or BytesReceived.
            Fail("connection ended after " + std::to_string(got.size()) + " of " +
                 std::to_string(ACount) + " bytes");
            return false;
        }
        got.append(buffer, size_t(n));
    }
    FBytesReceived += int64_t(got.size());
    Keep(got.data(), got.size());
    if (AInto)
        *AInto = std::move(got);
    return true;
}

bool TqmScriptedServer::SleepUnlessStopped(int AMilliseconds) {
    // Zero from poll means the time passed undisturbed; a stop makes it return earlier. With -1
    // there is no time limit, which is how Stall holds on until the server stops.
    pollfd stop{FStopEvent, POLLIN, 0};
    return ::poll(&stop, 1, AMilliseconds) == 0;
}

void TqmScriptedServer::Fail(const std::string& AText) {
    std::lock_guard lock(FLock);
    // The first failure is kept, as later ones often just follow from it.
    if (FFailure.empty())
        FFailure = AText;
}

void TqmScriptedServer::Keep(const char* AData, size_t ACount) {
    std::lock_guard lock(FLock);
    // With a limit of 10 and 8 bytes held, a chunk of 5 adds 2. Bytes beyond the limit are still
    // in BytesReceived.
    if (FReceived.size() < FKeepLimit)
        FReceived.append(AData, std::min(ACount, FKeepLimit - FReceived.size()));
}
