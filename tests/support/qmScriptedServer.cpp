#include "qmScriptedServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

[[noreturn]] void Fatal(const char* AWhat) {
    throw std::runtime_error(std::string("scripted server: ") + AWhat + ": " + strerror(errno));
}

} // namespace

socklen_t TqmScriptedServer::LoopbackAddress(int AFamily, sockaddr_storage& AAddress) {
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
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(FListener, 16) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fatal("listen");
    FPort = PortOf(address);
}

TqmScriptedServer::~TqmScriptedServer() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FStopEvent, &one, sizeof one);
    if (FThread.joinable())
        FThread.join();
    ::close(FListener);
    ::close(FStopEvent);
}

int TqmScriptedServer::SetReceiveBuffer(int ABytes) {
    int size = 0;
    socklen_t length = sizeof size;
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

void TqmScriptedServer::Start(bool ARepeat) {
    FThread = std::thread([this, ARepeat] { Run(ARepeat); });
}

bool TqmScriptedServer::WaitDone(int AConnections, int ATimeOutMs) {
    std::unique_lock lock(FLock);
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
        if (::poll(fds, 2, -1) < 0 || fds[1].revents)
            return;
        const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        Serve(client);
        {
            std::lock_guard lock(FLock);
            ++FDone;
        }
        FDoneChanged.notify_all();
    } while (ARepeat);
}

void TqmScriptedServer::Serve(int AClient) {
    for (const Step& step : FSteps)
        if (!RunStep(AClient, step))
            break;
    if (AClient >= 0)
        ::close(AClient);
}

bool TqmScriptedServer::RunStep(int& AClient, const Step& AStep) {
    switch (AStep.Kind) {
    case Step::skSend:
        if (::send(AClient, AStep.Bytes.data(), AStep.Bytes.size(), MSG_NOSIGNAL) !=
            ssize_t(AStep.Bytes.size())) {
            Fail("send failed");
            return false;
        }
        return true;
    case Step::skExpect: {
        std::string got;
        if (!ReadBytes(AClient, AStep.Bytes.size(), &got))
            return false;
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
        AClient = -1;
        return false;
    case Step::skReset: {
        const linger hard{1, 0};
        ::setsockopt(AClient, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(AClient);
        AClient = -1;
        return false;
    }
    case Step::skDrain: {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(AClient, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
            FBytesReceived += n;
            Keep(buffer, size_t(n));
        }
    }
    case Step::skFlood: {
        std::vector<char> block(65536 + 23);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = Pattern(int64_t(i));
        for (int64_t sent = 0; sent < AStep.Count;) {
            const size_t offset = size_t(sent % 23);
            const size_t size = size_t(std::min<int64_t>(65536, AStep.Count - sent));
            const ssize_t n = ::send(AClient, block.data() + offset, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }
    }
    return false;
}

bool TqmScriptedServer::ReadBytes(int AClient, size_t ACount, std::string* AInto) {
    std::string got;
    char buffer[65536];
    while (got.size() < ACount) {
        const ssize_t n = ::recv(AClient, buffer, std::min(sizeof buffer, ACount - got.size()), 0);
        if (n <= 0) {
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
    pollfd stop{FStopEvent, POLLIN, 0};
    return ::poll(&stop, 1, AMilliseconds) == 0;
}

void TqmScriptedServer::Fail(const std::string& AText) {
    std::lock_guard lock(FLock);
    if (FFailure.empty())
        FFailure = AText;
}

void TqmScriptedServer::Keep(const char* AData, size_t ACount) {
    std::lock_guard lock(FLock);
    if (FReceived.size() < FKeepLimit)
        FReceived.append(AData, std::min(ACount, FKeepLimit - FReceived.size()));
}
