// The sample window's handlers against the loopback sandbox, with the message
// boxes caught.

#include "qmSampleTestUtils.h"

#include "core/qmTicks.h"
#include "net/qmSocket.h"
#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"
#include "text/qmUtils.h"

#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace {

const QString cAddress = QString::fromLatin1(SDefaultAddress);
const QString cBodyText = QStringLiteral("Message text follows here");

// Every leaf part of a message as Python's email package sees it: content
// type, file name and the decoded payload in hex, one part a line.
constexpr const char* cListParts = R"(
import sys, email, email.policy
message = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print('subject', message['subject'])
print('mailer', message['x-mailer'])
for part in message.walk():
    if part.is_multipart():
        continue
    print('part', part.get_content_type(), part.get_filename() or '-', part.get_payload(decode=True).hex())
)";

std::string Hex(const std::string& AData) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : AData) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

} // namespace

class SampleForm : public TqmSampleFixture {};

TEST_F(SampleForm, SendsTheMessageWithItsAttachmentAndShowsDone) {
    if (!ToolExists("/usr/bin/python3"))
        GTEST_SKIP() << "python3 is not installed (scripts/install-deps test)";
    StartSandbox();
    Form->btnSend->click();

    EXPECT_EQ(Errors(), std::vector<QString>{});
    EXPECT_EQ(Messages(), std::vector<QString>{QString::fromLatin1(SDone)});
    EXPECT_GT(Form->ProgressBar1->Max(), 0);
    EXPECT_EQ(Form->ProgressBar1->Position(), Form->ProgressBar1->Max());
    EXPECT_EQ(Form->lblProgress->text(), QStringLiteral("100 %"));
    EXPECT_FALSE(Form->qmSMTP1.Active());

    ASSERT_EQ(Sandbox.Server().MessageCount(), 1);
    const std::string stored = Directory.File("stored.eml");
    QFile file(QString::fromStdString(stored));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(Sandbox.Server().MessageData(0)));
    file.close();
    const TqmToolResult parts = RunPython(cListParts, {stored});
    ASSERT_EQ(parts.ExitCode, 0) << parts.Output;
    const std::string text = Hex("Message text follows here");
    const std::string html = Hex("<html><body><p>Message text follows here</p></body></html>");
    EXPECT_NE(parts.Output.find("subject Message Subject\n"), std::string::npos) << parts.Output;
    EXPECT_NE(parts.Output.find("mailer Norvane Internet Suite\n"), std::string::npos);
    EXPECT_NE(parts.Output.find("part text/plain - " + text), std::string::npos) << parts.Output;
    EXPECT_NE(parts.Output.find("part text/html - " + html), std::string::npos) << parts.Output;
    EXPECT_NE(parts.Output.find(" PostGauge.zip " + Hex(DefaultAttachmentData()) + "\n"),
              std::string::npos)
        << parts.Output;
}

TEST_F(SampleForm, ReceiveShowsTheSentMessageInTheFields) {
    StartSandbox();
    Form->memBody->setPlainText(QStringLiteral("First line\nSecond line"));
    Form->btnSend->click();
    ASSERT_EQ(Sandbox.Server().MessageCount(), 1) << ::testing::PrintToString(Errors());
    Form->edtFrom->setText(QStringLiteral("someone@else.example"));
    Form->edtTo->clear();
    Form->memBody->clear();
    Form->edtAttachment->clear();

    Form->btnReceive->click();

    EXPECT_EQ(Errors(), std::vector<QString>{});
    EXPECT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Form->edtFrom->text(), cAddress);
    EXPECT_EQ(Form->edtTo->text(), cAddress);
    // The readable text is the HTML version: both lines inside the one paragraph.
    EXPECT_TRUE(Form->memBody->toPlainText().contains(QStringLiteral("First line")));
    EXPECT_TRUE(Form->memBody->toPlainText().contains(QStringLiteral("Second line")));
    EXPECT_EQ(Form->edtAttachment->text(), QString::fromLatin1(SDefaultAttachment));
    EXPECT_EQ(Form->lblProgress->text(), QStringLiteral("100 %"));
    EXPECT_FALSE(Form->qmPOP31.Active());
}

TEST_F(SampleForm, ReceiveOnAnEmptyMailboxSaysSoAndClosesTheClient) {
    StartSandbox();
    Form->btnReceive->click();

    EXPECT_EQ(Errors(), std::vector<QString>{QString::fromLatin1(SNoMessages)});
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(Form->qmPOP31.Active());
    EXPECT_EQ(Form->lblProgress->text(), QStringLiteral("%"));
}

TEST_F(SampleForm, FailuresAreShownAndLeaveBothClientsClosed) {
    struct TqmCase {
        const char* Name;
        QPushButton* Button;
        const char* Password;
        const char* Attachment;
    };
    const TqmCase cases[] = {
        {"send with a wrong password", Form->btnSend, "not the password", nullptr},
        {"receive with a wrong password", Form->btnReceive, "not the password", nullptr},
        {"send a file that is not there", Form->btnSend, SDefaultPassword, "no-such-file.zip"},
    };
    StartSandbox();
    for (const TqmCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Boxes->Errors.clear();
        Form->edtPassword->setText(QString::fromLatin1(c.Password));
        Form->edtAttachment->setText(
            QString::fromStdString(c.Attachment ? Directory.File(c.Attachment) : Attachment));
        c.Button->click();
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_FALSE(Errors().front().isEmpty());
        EXPECT_TRUE(Messages().empty());
        EXPECT_NE(Form->lblProgress->text(), QStringLiteral("100 %"));
        EXPECT_FALSE(Form->qmSMTP1.Active());
        EXPECT_FALSE(Form->qmPOP31.Active());
    }
    EXPECT_EQ(Sandbox.Server().MessageCount(), 0);
}

TEST_F(SampleForm, AServerThatIsNotThereIsAnErrorNotDone) {
    StartSandbox();
    const int port = Sandbox.Server().SmtpPort();
    Sandbox.Stop();
    Form->qmSMTP1.SetPort(port);
    Form->btnSend->click();
    EXPECT_EQ(Errors().size(), 1u);
    EXPECT_TRUE(Messages().empty());
    EXPECT_NE(Form->lblProgress->text(), QStringLiteral("100 %"));
}

// A second transfer asked for while one runs is refused and the first goes on.
class SampleFormClickDuringTransfer : public TqmSampleFixture {
protected:
    void RunWhileClicked(bool ASendRuns) {
        UseLargeAttachment(200 * 1024);
        StartSandbox();
        if (!ASendRuns) {
            Form->btnSend->click();
            ASSERT_EQ(Sandbox.Server().MessageCount(), 1);
            Boxes->Messages.clear();
        }
        // About half a second for the 270 KB on the wire.
        StartSandbox(4'000'000);
        QPushButton* other = ASendRuns ? Form->btnReceive : Form->btnSend;
        OnFirstProgress([other] { other->click(); });

        (ASendRuns ? Form->btnSend : Form->btnReceive)->click();

        EXPECT_EQ(Errors(), std::vector<QString>{QString::fromLatin1(SInProgress)});
        EXPECT_EQ(Messages(), std::vector<QString>{QString::fromLatin1(SDone)});
        EXPECT_EQ(Sandbox.Server().MessageCount(), 1);
        if (!ASendRuns) {
            EXPECT_EQ(Form->edtAttachment->text(), QStringLiteral("large.bin"));
        }
        EXPECT_FALSE(Form->qmSMTP1.Active());
        EXPECT_FALSE(Form->qmPOP31.Active());
    }
};

TEST_F(SampleFormClickDuringTransfer, ReceiveDuringASend) {
    RunWhileClicked(true);
}

TEST_F(SampleFormClickDuringTransfer, SendDuringAReceive) {
    RunWhileClicked(false);
}

TEST_F(SampleForm, StopDuringASlowSendSaysStoppedAndTheWindowStaysUsable) {
    // Some 20 seconds on the wire if it were not stopped.
    UseLargeAttachment(4 * 1024 * 1024);
    StartSandbox(2'000'000);
    OnFirstProgress([this] { Form->btnStop->click(); });

    Form->btnSend->click();

    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors().front(), QString::fromLatin1(SStopped));
    EXPECT_EQ(Form->lblPhase->text(), QString::fromLatin1(SStopped));
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(Form->qmSMTP1.Active());
    EXPECT_FALSE(Form->qmPOP31.Active());
    EXPECT_LT(Form->ProgressBar1->Position(), Form->ProgressBar1->Max());

    // The next transfer works.
    Boxes->Errors.clear();
    Form->btnReceive->click();
    EXPECT_EQ(Errors(), std::vector<QString>{QString::fromLatin1(SNoMessages)});
}

// A Stop while the server has not greeted, and one after all the data while
// the server keeps its reply back: each shows its words within a second, no
// QUIT goes out, and the window goes on working.
TEST_F(SampleForm, StopBeforeTheGreetingAndWhileTheReplyIsWithheld) {
    struct Case {
        const char* Name;
        bool Greets;
        QString StopIn;
        QString Said;
    };
    const Case cases[] = {
        {"no greeting", false, QString::fromLatin1(PhaseText(phGreeting)),
         QString::fromLatin1(SStopped)},
        {"reply withheld", true, QString::fromLatin1(PhaseText(phWaitingForServer)),
         QString::fromLatin1(SStoppedUnconfirmed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Boxes->Errors.clear();
        TqmScriptedServer server;
        if (c.Greets) {
            const std::string address = "<" + std::string(SDefaultAddress) + ">\r\n";
            server.Send("220 smtp.test\r\n").Expect("EHLO client.test\r\n");
            server.Send("250 smtp.test\r\n").Expect("MAIL FROM: " + address).Send("250 ok\r\n");
            server.Expect("RCPT TO: " + address).Send("250 ok\r\n").Expect("DATA\r\n");
            server.Send("354 go\r\n");
        }
        server.Drain();
        server.Start();
        Form->edtServer->setText(QString::fromStdString(server.Address()));
        Form->qmSMTP1.SetPort(server.Port());
        Form->qmSMTP1.SetHostName("client.test");
        uint32_t stoppedAt = 0;
        uint32_t shownAt = 0;
        Boxes->OnShow = [&](bool, const QString&) { shownAt = GetTickCount(); };
        QObject::connect(Form.get(), &TForm1::phaseShown, Form.get(), [&](const QString& APhase) {
            if (APhase == c.StopIn && stoppedAt == 0)
                QTimer::singleShot(200, Form.get(), [&] {
                    stoppedAt = GetTickCount();
                    Form->btnStop->click();
                });
        });

        Form->btnSend->click();

        QObject::disconnect(Form.get(), &TForm1::phaseShown, nullptr, nullptr);
        ASSERT_NE(stoppedAt, 0u) << "the phase to stop in never came";
        EXPECT_EQ(Errors(), std::vector<QString>{c.Said});
        EXPECT_LT(TicksBetween(stoppedAt, shownAt), 1000u);
        EXPECT_EQ(Form->lblPhase->text(), QString::fromLatin1(SStopped));
        EXPECT_TRUE(Messages().empty());
        EXPECT_FALSE(Form->qmSMTP1.Active());
        Boxes->OnShow = nullptr;
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Received().find("QUIT"), std::string::npos);
    }
    // The window goes on: a receive runs and says what it found.
    Boxes->Errors.clear();
    StartSandbox();
    Form->edtServer->setText(QStringLiteral("localhost"));
    Form->btnReceive->click();
    EXPECT_EQ(Errors(), std::vector<QString>{QString::fromLatin1(SNoMessages)});
}

// A loopback listener whose accept queue is full, so that a connect to it waits.
class TqmStalledListener {
public:
    TqmStalledListener() {
        FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(FListener, reinterpret_cast<sockaddr*>(&address), size);
        listen(FListener, 0);
        getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &size);
        FPort = ntohs(address.sin_port);
        for (int& filler : FFillers) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&address), size);
        }
    }
    ~TqmStalledListener() {
        for (int filler : FFillers)
            close(filler);
        close(FListener);
    }
    int Port() const { return FPort; }

private:
    int FListener = -1;
    int FFillers[4] = {-1, -1, -1, -1};
    int FPort = 0;
};

TEST_F(SampleForm, ReceiveWhileSendStillConnectsIsRefusedAndStopEndsTheConnect) {
    TqmStalledListener stalled;
    Form->edtServer->setText(QStringLiteral("127.0.0.1"));
    Form->qmSMTP1.SetPort(stalled.Port());
    bool activeMeanwhile = true;
    // No progress arrives while connecting: the clicks come from a timer.
    QTimer::singleShot(50, Form.get(), [&] {
        activeMeanwhile = Form->qmSMTP1.Active();
        Form->btnReceive->click();
        Form->btnStop->click();
    });

    Form->btnSend->click();

    EXPECT_FALSE(activeMeanwhile) << "the connect did not wait; the case is not shown";
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Errors().front(), QString::fromLatin1(SInProgress));
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(Form->qmSMTP1.Active());
    EXPECT_FALSE(Form->qmPOP31.Active());
}

TEST_F(SampleForm, StopWithNothingRunningDoesNothingVisible) {
    Form->btnStop->click();
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(Messages().empty());
}

TEST_F(SampleForm, ClosingTheWindowDuringATransferStopsItAndClosesAfterwards) {
    UseLargeAttachment(4 * 1024 * 1024);
    StartSandbox(2'000'000);
    Form->show();
    OnFirstProgress([this] { Form->close(); });

    Form->btnSend->click();

    EXPECT_TRUE(Form->isVisible()) << "the window went while its handler still ran";
    EXPECT_EQ(Errors().size(), 1u);
    EXPECT_FALSE(Form->qmSMTP1.Active());
    QCoreApplication::processEvents();
    EXPECT_FALSE(Form->isVisible());
}
