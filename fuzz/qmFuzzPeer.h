#pragma once
// A loopback peer inside the fuzz process: it takes the next connection and
// plays an input as its side of the exchange. The input is cut into pieces at
// each FuzzPeerSeparator; the first piece goes out at once, each further one
// once the client has sent a line (or has been silent for 5 ms, so that
// a piece may also end inside a reply and the client read it in two). Then
// the peer closes its writing side and reads until the client closes.
// Clients under test thus read their replies through their own sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

inline constexpr std::string_view FuzzPeerSeparator = "\xFF\xFE";
// The clients' time-out against the peer. An input whose replies stop short
// costs a whole time-out per run; the peer paces its pieces in 5 ms steps, so
// a tenth of a second still tells slow from silent.
inline constexpr int FuzzPeerTimeOut = 100;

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

    // Serves one connection with AScript while the caller's client runs.
    void Start(std::string AScript) {
        FStop = false;
        FThread = std::thread([this, script = std::move(AScript)] { Serve(script); });
    }
    // After the client closed: ends the exchange, whether a client came or not.
    void Finish() {
        FStop = true;
        FThread.join();
    }

private:
    // Waits for AEvents on AHandle in steps of 1 ms until Finish, or until
    // ASteps steps have passed (negative: no limit).
    bool WaitFor(int AHandle, short AEvents, int ASteps = -1) {
        pollfd entry{AHandle, AEvents, 0};
        for (int step = 0; !FStop && step != ASteps; ++step)
            if (poll(&entry, 1, 1) > 0)
                return true;
        return false;
    }

    bool SendAll(int APeer, std::string_view ABytes) {
        while (!ABytes.empty() && WaitFor(APeer, POLLOUT)) {
            const ssize_t count = send(APeer, ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
            if (count <= 0)
                return false;
            ABytes.remove_prefix(size_t(count));
        }
        return ABytes.empty();
    }

    // Reads the client's next line, or its next binary request (what it sends
    // before a pause); false when the client closed or stayed silent for 5 ms.
    bool ReceiveLine(int APeer) {
        char c = 0;
        for (int steps = 5; c != '\n'; steps = 1) {
            if (!WaitFor(APeer, POLLIN, steps))
                return steps == 1;
            if (recv(APeer, &c, 1, 0) <= 0)
                return false;
        }
        return true;
    }

    void Serve(std::string_view AScript) {
        if (!WaitFor(FListener, POLLIN))
            return;
        const int peer = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            return;
        for (bool first = true;; first = false) {
            const size_t end = AScript.find(FuzzPeerSeparator);
            if (!first)
                ReceiveLine(peer);
            if (!SendAll(peer, AScript.substr(0, end)) || end == std::string_view::npos)
                break;
            AScript.remove_prefix(end + FuzzPeerSeparator.size());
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
