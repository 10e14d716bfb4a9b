#pragma once
// A loopback peer inside the fuzz process: it takes the next connection,
// writes an input's bytes as its whole side of the exchange, closes its
// writing side and reads what the client sends until the client closes.
// Clients under test thus read their replies through their own sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

class TqmFuzzPeer {
public:
    TqmFuzzPeer() {
        FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (FListener < 0 || bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(FListener, 4) != 0 ||
            getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        FPort = ntohs(address.sin_port);
    }
    ~TqmFuzzPeer() { close(FListener); }
    TqmFuzzPeer(const TqmFuzzPeer&) = delete;
    TqmFuzzPeer& operator=(const TqmFuzzPeer&) = delete;

    int Port() const { return FPort; }

    // Serves one connection with AReply while the caller's client runs.
    void Start(std::string AReply) {
        FStop = false;
        FThread = std::thread([this, reply = std::move(AReply)] { Serve(reply); });
    }
    // After the client closed: ends the exchange, whether a client came or not.
    void Finish() {
        FStop = true;
        FThread.join();
    }

private:
    // Waits for AEvents on AHandle in short steps until Finish.
    bool WaitFor(int AHandle, short AEvents) {
        pollfd entry{AHandle, AEvents, 0};
        while (!FStop)
            if (poll(&entry, 1, 10) > 0)
                return true;
        return false;
    }

    void Serve(const std::string& AReply) {
        if (!WaitFor(FListener, POLLIN))
            return;
        const int peer = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            return;
        size_t sent = 0;
        while (sent < AReply.size() && WaitFor(peer, POLLOUT)) {
            const ssize_t count =
                send(peer, AReply.data() + sent, AReply.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                break;
            sent += size_t(count);
        }
        shutdown(peer, SHUT_WR);
        char buffer[4096];
        while (WaitFor(peer, POLLIN) && recv(peer, buffer, sizeof(buffer), 0) > 0) {
        }
        close(peer);
    }

    int FListener = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};
