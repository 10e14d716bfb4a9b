// How fast a Stop ends a mail client's call in each phase of an open (a Close
// posted to the thread's queue 100 ms into the call, from another thread),
// and how long a connect to a name whose first address never answers takes.
// Prints the median and the worst of 20 runs each; the goals are a Stop under
// 100 ms and such a connect under 400 ms. Then 274 kB each way through the
// rate limit at 2 Mbit/s beside the ideal time.

#include "postgauge/mail/qmPop3.h"
#include "postgauge/mail/qmSmtp.h"

#include "postgauge/core/qmMessageQueue.h"
#include "tests/support/qmBlackholeListener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace {

using TClock = std::chrono::steady_clock;

// Must be even and above zero, because Report averages the two middle times.
constexpr int kRuns = 20;
constexpr auto kStopAfter = std::chrono::milliseconds(100);

// Serves one connection after another: sends AGreeting, answers each line
// it reads with the next of AReplies, then reads until the client goes.
class TStallingServer {
public:
    // Port 0 lets the system choose a free port, which getsockname then reads back. The thread
    // starts last, when the listener is ready and the port is known, so a client may connect as
    // soon as the constructor returns.
    TStallingServer(std::string AGreeting = {}, std::vector<std::string> AReplies = {})
        : FGreeting(std::move(AGreeting)), FReplies(std::move(AReplies)) {
        FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(FListener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(FListener, 8);
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    // The shutdown wakes a thread that waits in accept, and the descriptor is closed after the
    // join so that Serve cannot use a closed one. A client still connected would hold up the join,
    // because Serve reads until that client goes.
    ~TStallingServer() {
        FStopping = true;
        ::shutdown(FListener, SHUT_RDWR);
        FThread.join();
        ::close(FListener);
    }
    int Port() const { return FPort; }

private:
    void Serve() {
        while (!FStopping) {
            // Fails once the destructor has shut the listener down, which ends the thread.
            const int client = ::accept(FListener, nullptr, nullptr);
            if (client < 0)
                return;
            ::send(client, FGreeting.data(), FGreeting.size(), MSG_NOSIGNAL);
            char c;
            for (const std::string& reply : FReplies) {
                // Reads byte by byte up to the newline, so the following line is left for the next
                // reply. If the client has gone, the loop ends at once, and MSG_NOSIGNAL keeps the
                // sends from raising SIGPIPE.
                while (::recv(client, &c, 1, 0) == 1 && c != '\n') {
                }
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            // From here the server reads and stays silent, which is what leaves a client waiting
            // in the middle of a handshake.
            char buffer[4096];
            while (::recv(client, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(client);
        }
    }

    std::string FGreeting;
    std::vector<std::string> FReplies;
    int FListener = -1;
    int FPort = 0;
    // Atomic because the destructor's thread writes it while Serve reads it.
    std::atomic<bool> FStopping{false};
    std::thread FThread;
};

// Far longer than the 100 ms before the Close, so a Stop that had to wait for the lookup would
// show about 1,400 ms.
TqmAddressList SlowLookUp(const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return {"127.0.0.1"};
}

std::unique_ptr<TqmCustomMail> Smtp(int APort) {
    auto smtp = std::make_unique<TqmSmtp>();
    smtp->SetServer("127.0.0.1");
    smtp->SetPort(APort);
    smtp->SetHostName("client.test");
    smtp->SetTimeOut(10000);
    return smtp;
}

// Client is a factory, so each run starts with a new, unopened client.
struct TPhase {
    const char* Name;
    std::function<std::unique_ptr<TqmCustomMail>()> Client;
};

double Milliseconds(TClock::duration ADuration) {
    return std::chrono::duration<double, std::milli>(ADuration).count();
}

// The time from the posted Close to the end of Open.
double StopLatency(TqmCustomMail& AClient) {
    // Fetched on the thread that runs Open, before the stopper starts, so that the Close is posted
    // to this thread's queue and not to the stopper's.
    auto& queue = TqmMessageQueue::Current();
    TClock::time_point postedAt;
    std::thread stopper([&] {
        std::this_thread::sleep_for(kStopAfter);
        // Taken before the Post, so the cost of posting counts as latency. The other thread reads
        // it after the join, which makes the access free of a race.
        postedAt = TClock::now();
        queue.Post([&] { AClient.Close(); });
    });
    try {
        // A stopped Open may return or throw EqmSocketError, and both count as its end.
        AClient.Open();
    } catch (const EqmSocketError&) {
    }
    // Taken before the join, which could otherwise add the stopper's remaining sleep to the time.
    const TClock::time_point returnedAt = TClock::now();
    stopper.join();
    // Runs the Close if Open ended without handling it. The posted call refers to AClient, so it
    // must not stay in the queue after the client is destroyed.
    queue.DispatchAll();
    // An Open that ended before the Close was posted counts as 0, not as a negative time.
    return returnedAt > postedAt ? Milliseconds(returnedAt - postedAt) : 0;
}

void Report(const char* AName, std::vector<double> ATimes) {
    std::sort(ATimes.begin(), ATimes.end());
    // With 20 sorted times these are the entries at 9 and 10. The sort also puts the worst time
    // last.
    const double median = (ATimes[ATimes.size() / 2 - 1] + ATimes[ATimes.size() / 2]) / 2;
    std::printf("%-28s median %7.1f ms   worst %7.1f ms\n", AName, median, ATimes.back());
}

} // namespace

int main() {
    // Accepts connections and sends nothing, which serves the greeting, implicit TLS and SOCKS
    // phases, and later the sending half of the rate test.
    TStallingServer silent;
    TStallingServer greets("220 smtp.test ESMTP\r\n");
    // The first reply answers the client's first line and the second its STARTTLS. After that the
    // server is silent, so the handshake gets no answer.
    TStallingServer startTls("220 smtp.test ESMTP\r\n",
                             {"250-smtp.test\r\n250 STARTTLS\r\n", "220 go ahead\r\n"});
    TStallingServer stls("+OK ready\r\n", {"+OK go ahead\r\n"});
    auto hole = std::make_shared<TqmBlackholeListener>("127.0.0.2");
    // Takes the first listener's port, since the client in the race tries both addresses on a
    // single port.
    auto secondHole = std::make_shared<TqmBlackholeListener>("127.0.0.3", hole->Port());

    const TPhase phases[] = {
        {"name resolution",
         [] {
             auto smtp = Smtp(25);
             smtp->SetServer("mail.test");
             smtp->Connection().SetHostLookUp(SlowLookUp);
             return smtp;
         }},
        {"connect",
         [&] {
             auto smtp = Smtp(hole->Port());
             smtp->SetServer("127.0.0.2");
             return smtp;
         }},
        {"connect race",
         [&] {
             auto smtp = Smtp(hole->Port());
             smtp->SetServer("mail.test");
             smtp->Connection().SetHostLookUp([](const std::string&) {
                 return TqmAddressList{"127.0.0.2", "127.0.0.3"};
             });
             return smtp;
         }},
        {"greeting", [&] { return Smtp(silent.Port()); }},
        {"implicit TLS handshake",
         [&] {
             auto smtp = Smtp(silent.Port());
             smtp->SetUseTLS(ctImplicit);
             return smtp;
         }},
        {"STARTTLS handshake",
         [&] {
             auto smtp = Smtp(startTls.Port());
             smtp->SetUseTLS(ctExplicit);
             return smtp;
         }},
        {"STLS handshake",
         [&] {
             auto pop3 = std::make_unique<TqmPop3>();
             pop3->SetServer("127.0.0.1");
             pop3->SetPort(stls.Port());
             pop3->SetUseTLS(ctExplicit);
             return std::unique_ptr<TqmCustomMail>(std::move(pop3));
         }},
        {"SOCKS negotiation",
         [&] {
             auto smtp = Smtp(25);
             smtp->FirewallSettings().SetServer("127.0.0.1");
             smtp->FirewallSettings().SetPort(silent.Port());
             smtp->FirewallSettings().SetFirewallType(ftSocks5);
             return smtp;
         }},
        {"rate-limit pause",
         [&] {
             auto smtp = Smtp(greets.Port());
             // The greeting is 21 bytes or 168 bits, about 1.7 s at this rate, so the pause
             // outlasts the 100 ms before the Close.
             smtp->SetBitsPerSec(100);
             return smtp;
         }},
    };

    std::printf("Stop latency, %d runs per phase, Close posted %lld ms into the call:\n", kRuns,
                static_cast<long long>(kStopAfter.count()));
    for (const TPhase& phase : phases) {
        std::vector<double> times;
        for (int i = 0; i < kRuns; ++i) {
            auto client = phase.Client();
            times.push_back(StopLatency(*client));
        }
        Report(phase.Name, times);
    }

    TStallingServer server("220 smtp.test ESMTP\r\n");
    // Shares the server's port on another address, so that one port setting fits both addresses of
    // the name.
    TqmBlackholeListener first("127.0.0.2", server.Port());
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        TqmTcpClient client;
        client.SetServer("mail.test");
        client.SetPort(server.Port());
        client.Connection().SetHostLookUp([](const std::string&) {
            // The silent address comes first, so Open can succeed only through the second.
            return TqmAddressList{"127.0.0.2", "127.0.0.1"};
        });
        const TClock::time_point start = TClock::now();
        client.Open();
        times.push_back(Milliseconds(TClock::now() - start));
        client.Close();
    }
    std::printf("\nConnect to a name whose first address never answers, %d runs:\n", kRuns);
    Report("first address blackholed", times);

    constexpr int64_t kBytes = 274000;
    constexpr int kRate = 2000000;
    // The ideal time is 274,000 × 8 = 2,192,000 bits at 2,000,000 bit/s, or 1,096 ms.
    std::printf("\n%lld bytes at %d bit/s (ideal %.0f ms):\n", static_cast<long long>(kBytes),
                kRate, kBytes * 8 * 1000.0 / kRate);
    // The whole payload is sent as the greeting, so the data flows without a request from the
    // client.
    TStallingServer flood(std::string(size_t(kBytes), 'x'));
    for (const bool sending : {true, false}) {
        TqmTcpClientConnection connection;
        connection.SetNetworkStream(std::make_unique<TqmNetworkStream>());
        connection.SetTimeOut(10000);
        connection.SetBitsPerSec(kRate);
        connection.Open("127.0.0.1", sending ? silent.Port() : flood.Port());
        TMemoryStream data;
        // Starts after the connection is open, so the time covers the transfer alone.
        const TClock::time_point start = TClock::now();
        if (sending) {
            data.WriteString(std::string(size_t(kBytes), 'y'));
            data.SetPosition(0);
            connection.WriteData(&data);
        } else {
            // Ends when the full amount has arrived or the connection is no longer active, so an
            // early close does not leave it looping.
            while (data.Size() < kBytes && connection.Active())
                connection.ReadData(&data);
        }
        std::printf("%-28s %7.1f ms\n", sending ? "sent" : "received",
                    Milliseconds(TClock::now() - start));
        connection.Close(false);
    }
    return 0;
}
