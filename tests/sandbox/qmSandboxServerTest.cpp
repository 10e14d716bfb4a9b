/*
 * Exercises the life of the sandbox server: binding its ports, choosing a maildir, ending sessions
 * on Stop, starting again and limiting the number of sessions. Settings are made before Start, and
 * line clients then hold sessions in a chosen state while the server is stopped or filled up. Log
 * lines appear when sessions end, so tests stop the server or wait before they read them.
 */
#include "postgauge/sandbox/qmSandboxServer.h"
#include "postgauge/sandbox/qmMaildir.h"

#include "qmSandboxTestUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace qm;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SandboxServer : public TqmSandboxFixture {};

TEST_F(SandboxServer, BindsFreePortsOnBothLoopbackAddresses) {
    StartSandbox();
    ASSERT_TRUE(Sandbox.Active());
    EXPECT_GT(Sandbox.SmtpPort(), 0);
    EXPECT_GT(Sandbox.Pop3Port(), 0);
    EXPECT_NE(Sandbox.SmtpPort(), Sandbox.Pop3Port());
    auto smtp = Sandbox.SmtpAddresses();
    ASSERT_FALSE(smtp.empty());
    EXPECT_EQ(smtp[0], "127.0.0.1:" + std::to_string(Sandbox.SmtpPort()));
    TqmLineClient v4(Sandbox.SmtpPort());
    EXPECT_EQ(v4.Line().substr(0, 4), "220 ");
    // A machine may have no IPv6 loopback, so the second address is checked only when it was
    // bound.
    if (smtp.size() == 2) {
        EXPECT_EQ(smtp[1], "[::1]:" + std::to_string(Sandbox.SmtpPort()));
        TqmLineClient v6(Sandbox.Pop3Port(), true);
        EXPECT_EQ(v6.Line().substr(0, 4), "+OK ");
    }
}

TEST_F(SandboxServer, PortInUseFailsToStart) {
    StartSandbox();
    TqmSandboxServer second;
    second.SetSmtpPort(Sandbox.SmtpPort());
    EXPECT_THROW(second.Start(), EqmSandboxError);
    // A failed Start leaves the server inactive and its port setting as it was given.
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(second.SmtpPort(), Sandbox.SmtpPort());
}

TEST_F(SandboxServer, TemporaryMaildirGoesWithStopAGivenOneStays) {
    TqmSandboxServer temporary;
    temporary.Start();
    // The path is copied before Stop, so the directory can still be looked for after it has been
    // removed.
    std::string used = temporary.MaildirInUse();
    ASSERT_FALSE(used.empty());
    EXPECT_TRUE(std::filesystem::is_directory(used + "/new"));
    temporary.Stop();
    EXPECT_FALSE(std::filesystem::exists(used));

    StartSandbox();
    EXPECT_EQ(Sandbox.MaildirInUse(), Directory.Path() + "/Maildir");
    Sandbox.Stop();
    EXPECT_TRUE(std::filesystem::is_directory(Directory.Path() + "/Maildir/cur"));
}

TEST_F(SandboxServer, StopEndsRunningSessionsPromptly) {
    StartSandbox(false, 0, false);
    TqmLineClient smtp(Sandbox.SmtpPort());
    ASSERT_EQ(smtp.Line().substr(0, 3), "220");
    ASSERT_EQ(smtp.SmtpCommand("EHLO test").substr(0, 3), "250");
    ASSERT_EQ(smtp.SmtpCommand("MAIL FROM:<a@example.org>").substr(0, 3), "250");
    ASSERT_EQ(smtp.SmtpCommand("RCPT TO:<b@example.org>").substr(0, 3), "250");
    ASSERT_EQ(smtp.SmtpCommand("DATA").substr(0, 3), "354");
    // Sent without waiting for a reply, since the server answers nothing between DATA and the
    // final dot. The session is now waiting for more input, and Stop has to get it out of that
    // wait.
    smtp.SendLine("Subject: never finished");
    auto started = std::chrono::steady_clock::now();
    Sandbox.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(smtp.Line(), "<closed>");
    // Lines received without the terminator never become a message.
    EXPECT_EQ(Sandbox.MessageCount(), 0);
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("end=server stopped"), std::string::npos) << log[0];
}

TEST_F(SandboxServer, RestartsOnTheSamePortsWithTheMessagesKept) {
    StartSandbox(false, 0, false);
    // Delivered straight to the maildir, so the restart is tested without any mail session.
    TqmMaildir(Sandbox.MaildirInUse()).Deliver("Subject: kept\r\n\r\n");
    int smtpPort = Sandbox.SmtpPort();
    Sandbox.Stop();
    // The bound port is written back as a fixed setting, so that the second Start asks for exactly
    // this one.
    Sandbox.SetSmtpPort(smtpPort);
    Sandbox.Start();
    EXPECT_EQ(Sandbox.SmtpPort(), smtpPort);
    EXPECT_EQ(Sandbox.MessageCount(), 1);
}

TEST_F(SandboxServer, StopCutsASlowedReplyShort) {
    // 80 bits/s: the greeting alone would take four seconds.
    StartSandbox(false, 80, false);
    TqmLineClient smtp(Sandbox.SmtpPort());
    // Checked on its own, so that the timeout below can only come from the slow greeting and not
    // from a failed connection.
    ASSERT_TRUE(smtp.Connected());
    auto started = std::chrono::steady_clock::now();
    // At 80 bits/s ten bytes pass in a second, so no full line can arrive in this short wait. The
    // clock started before it, so the two-second limit covers both the wait and Stop.
    std::string partial = smtp.Line(100);
    Sandbox.Stop();
    EXPECT_EQ(partial, "<timeout>");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(smtp.Line(), "<closed>");
}

// A full server answers a new client at once, SMTP with 421 and POP3 with
// -ERR, and serves again once a session has ended.
TEST_F(SandboxServer, FullServerTurnsNewClientsAway) {
    // The limit covers both protocols together: one SMTP and one POP3 session fill the server.
    Sandbox.SetMaxSessions(2);
    StartSandbox(false, 0, false);
    auto smtp = std::make_unique<TqmLineClient>(Sandbox.SmtpPort());
    TqmLineClient pop3(Sandbox.Pop3Port());
    // Reading both greetings first makes sure that the two sessions are running before a third
    // client connects.
    ASSERT_EQ(smtp->Line().substr(0, 4), "220 ");
    ASSERT_EQ(pop3.Line().substr(0, 4), "+OK ");
    TqmLineClient thirdSmtp(Sandbox.SmtpPort());
    EXPECT_EQ(thirdSmtp.Line(), "421 4.3.2 Too many connections");
    EXPECT_EQ(thirdSmtp.Line(), "<closed>");
    TqmLineClient thirdPop3(Sandbox.Pop3Port());
    EXPECT_EQ(thirdPop3.Line(), "-ERR [SYS/TEMP] Too many connections");
    EXPECT_EQ(thirdPop3.Line(), "<closed>");

    EXPECT_EQ(smtp->SmtpCommand("QUIT").substr(0, 4), "221 ");
    smtp.reset();
    // The three lines are those of the two clients turned away and of the session that quit; the
    // POP3 session is still open and has not logged yet.
    ASSERT_TRUE(WaitForLog(3));
    // The session's thread marks itself done just after its log line.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TqmLineClient next(Sandbox.SmtpPort());
    EXPECT_EQ(next.Line().substr(0, 4), "220 ");
}
