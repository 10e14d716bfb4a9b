// Stop in every phase of a mail client's call: a Close posted to the message
// queue ends name resolution, the wait for the greeting, the TLS handshakes,
// the SOCKS negotiation and a rate-limit pause at once, with 10038, without
// QUIT, leaving the client inactive.

#include "postgauge/mail/qmPop3.h"
#include "postgauge/mail/qmSmtp.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"
#include "support/qmBlackholeListener.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace qm;

namespace {

// These 21 bytes are 168 bits, which sets the length of the rate-limit case: at 100 bits per
// second they take 1.68 s, so a Stop after 200 ms falls inside the pause.
const std::string kGreeting = "220 smtp.test ESMTP\r\n";
// Has to match the host name that Smtp() sets, because the STARTTLS script expects exactly this
// line before it goes on.
const std::string kEhlo = "EHLO client.test\r\n";

// A look-up that takes far longer than any test waits for it.
TqmAddressList SlowLookUp(const std::string&) {
    // The sleep cannot be interrupted, so Open has to return while it is still running. Waiting
    // for it would end about 2800 ms after the Stop, well over the 1000 ms allowed.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    return {"127.0.0.1"};
}

struct TStopCase {
    const char* Phase;
    // The server's script; nullptr: no server is needed.
    std::function<void(TqmScriptedServer&)> Script;
    // The client, pointed at the server's port.
    std::function<std::unique_ptr<TqmCustomMail>(int APort)> Client;
};

// The 5000 ms time-out lies far beyond the Stop at 200 ms plus its 1000 ms limit, so a phase that
// merely timed out would fail the test.
std::unique_ptr<TqmCustomMail> Smtp(int APort) {
    auto smtp = std::make_unique<TqmSmtp>();
    smtp->SetServer("127.0.0.1");
    smtp->SetPort(APort);
    smtp->SetHostName("client.test");
    smtp->SetTimeOut(5000);
    return smtp;
}

std::unique_ptr<TqmCustomMail> Pop3(int APort) {
    auto pop3 = std::make_unique<TqmPop3>();
    pop3->SetServer("127.0.0.1");
    pop3->SetPort(APort);
    pop3->SetTimeOut(5000);
    return pop3;
}

const TStopCase kCases[] = {
    {"name resolution", nullptr,
     [](int APort) {
         auto smtp = Smtp(APort);
         // A name replaces the literal address so that there is something to resolve.
         smtp->SetServer("mail.test");
         smtp->Connection().SetHostLookUp(SlowLookUp);
         return smtp;
     }},
    {"connect", nullptr,
     [](int) {
         auto hole = std::make_shared<TqmBlackholeListener>("127.0.0.2");
         auto smtp = Smtp(hole->Port());
         smtp->SetServer("127.0.0.2");
         // The client keeps the listener for as long as it may connect.
         smtp->Connection().SetHostLookUp([hole](const std::string&) { return TqmAddressList{}; });
         return smtp;
     }},
    {"connect race", nullptr,
     [](int) {
         auto first = std::make_shared<TqmBlackholeListener>("127.0.0.2");
         // The client has a single port for both addresses, so the second listener must take the
         // port of the first.
         auto second = std::make_shared<TqmBlackholeListener>("127.0.0.3", first->Port());
         auto smtp = Smtp(first->Port());
         smtp->SetServer("mail.test");
         smtp->Connection().SetHostLookUp([first, second](const std::string&) {
             return TqmAddressList{"127.0.0.2", "127.0.0.3"};
         });
         return smtp;
     }},
    {"greeting", [](TqmScriptedServer& AServer) { AServer.Drain(); }, Smtp},
    {"implicit TLS handshake", [](TqmScriptedServer& AServer) { AServer.Drain(); },
     [](int APort) {
         auto smtp = Smtp(APort);
         smtp->SetUseTLS(ctImplicit);
         return smtp;
     }},
    {"STARTTLS handshake",
     [](TqmScriptedServer& AServer) {
         // The plain-text exchange runs up to the go-ahead, then the script sends nothing more,
         // which leaves the client waiting inside the handshake.
         AServer.Send(kGreeting)
             .Expect(kEhlo)
             .Send("250-smtp.test\r\n250 STARTTLS\r\n")
             .Expect("STARTTLS\r\n")
             .Send("220 go ahead\r\n")
             .Drain();
     },
     [](int APort) {
         auto smtp = Smtp(APort);
         smtp->SetUseTLS(ctExplicit);
         return smtp;
     }},
    {"STLS handshake",
     [](TqmScriptedServer& AServer) {
         AServer.Send("+OK ready\r\n").Expect("STLS\r\n").Send("+OK go ahead\r\n").Drain();
     },
     [](int APort) {
         auto pop3 = Pop3(APort);
         pop3->SetUseTLS(ctExplicit);
         return pop3;
     }},
    {"SOCKS negotiation", [](TqmScriptedServer& AServer) { AServer.Drain(); },
     [](int APort) {
         // The scripted server stands in for the proxy here. Port 25 is only the destination
         // behind it, and since the script never answers, the negotiation cannot finish.
         auto smtp = Smtp(25);
         smtp->FirewallSettings().SetServer("127.0.0.1");
         smtp->FirewallSettings().SetPort(APort);
         smtp->FirewallSettings().SetFirewallType(ftSocks5);
         return smtp;
     }},
    {"rate-limit pause", [](TqmScriptedServer& AServer) { AServer.Send(kGreeting).Drain(); },
     [](int APort) {
         // The greeting alone takes 1.7 s at this rate.
         auto smtp = Smtp(APort);
         smtp->SetBitsPerSec(100);
         return smtp;
     }},
};

} // namespace

TEST(Stop, EndsEveryPhaseAtOnceWithoutQuit) {
    for (const TStopCase& c : kCases) {
        SCOPED_TRACE(c.Phase);
        TqmScriptedServer server;
        // Cases without a script leave the server unstarted, and their clients never connect to
        // its port.
        if (c.Script) {
            c.Script(server);
            server.Start();
        }
        std::unique_ptr<TqmCustomMail> client = c.Client(server.Port());
        std::vector<std::string> commands;
        client->OnSendCommand = [&](TComponent*, const std::string& AText) {
            commands.push_back(AText);
        };
        auto& queue = TqmMessageQueue::Current();
        uint32_t stoppedAt = 0;
        // The callback can run only if Open dispatches this thread's queue while it waits. Zero in
        // stoppedAt means not yet fired, so a repeated tick neither closes again nor moves the
        // start of the measurement.
        const unsigned timer = queue.SetTimer(200, [&] {
            if (stoppedAt == 0) {
                stoppedAt = GetTickCount();
                client->Close();
            }
        });
        // Stays 0 if Open returns normally, which then fails the comparison with WSAENOTSOCK.
        int code = 0;
        try {
            client->Open();
        } catch (const EqmSocketError& e) {
            code = e.ErrorCode();
        }
        const uint32_t returnedAt = GetTickCount();
        queue.KillTimer(timer);
        EXPECT_EQ(code, WSAENOTSOCK);
        ASSERT_NE(stoppedAt, 0u) << "the call ended before the Stop";
        // The limit must stay below what each phase still had to wait: the shortest, the
        // rate-limit pause, has about 1.48 s left when the Stop comes.
        EXPECT_LT(TicksBetween(stoppedAt, returnedAt), 1000u);
        EXPECT_FALSE(client->Active());
        EXPECT_FALSE(client->InProgress());
        EXPECT_TRUE(client->Stopped());
        // Once the Stop is acknowledged by a Close of its own, the client is
        // simply inactive.
        client->Close();
        EXPECT_FALSE(client->Stopped());
        // Checked after the second Close, so a QUIT from either Close would be found.
        for (const std::string& command : commands)
            EXPECT_NE(command, "QUIT\r\n");
        if (c.Script) {
            // The script must have finished before Received is read. The server's bytes also
            // reveal a QUIT that OnSendCommand did not report.
            ASSERT_TRUE(server.WaitDone());
            EXPECT_EQ(server.Received().find("QUIT"), std::string::npos);
        }
    }
}
