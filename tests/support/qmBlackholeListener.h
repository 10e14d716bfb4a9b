#pragma once
// A loopback listener that never accepts. Its backlog is full, so the SYN of
// any further connect is dropped: the connect gets no answer, as it would from
// an address that swallows packets.

#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

class TqmBlackholeListener {
public:
    // AAddress: a loopback address text; APort 0 picks a free port.
    explicit TqmBlackholeListener(const std::string& AAddress, int APort = 0) {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(AAddress.c_str(), std::to_string(APort).c_str(), &hints, &list) != 0)
            return;
        sockaddr_storage address{};
        socklen_t length = socklen_t(list->ai_addrlen);
        std::memcpy(&address, list->ai_addr, length);
        const int family = list->ai_family;
        freeaddrinfo(list);
        FListener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port may still stand in TIME_WAIT from an earlier connection.
        const int on = 1;
        ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(FListener, 0) != 0)
            return;
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        // The one connection the backlog holds.
        FFiller = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(FFiller, reinterpret_cast<sockaddr*>(&address), length);
    }
    ~TqmBlackholeListener() {
        if (FFiller >= 0)
            ::close(FFiller);
        if (FListener >= 0)
            ::close(FListener);
    }
    TqmBlackholeListener(const TqmBlackholeListener&) = delete;
    TqmBlackholeListener& operator=(const TqmBlackholeListener&) = delete;

    // 0 when the address could not be bound.
    int Port() const { return FPort; }

private:
    int FListener = -1;
    int FFiller = -1;
    int FPort = 0;
};
