// The sample window's handlers against the loopback sandbox, with the message
// boxes caught.

#include "qmSampleTestUtils.h"

#include "postgauge/core/qmTicks.h"
#include "postgauge/net/qmSocket.h"
#include "postgauge/text/qmUtils.h"
#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"

#include "app/qmSampleErrors.h"

#include <QFile>
#include <QImage>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

using namespace qm;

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

// Gives two lower-case digits a byte, high half first, to match Python's bytes.hex(): 'M' (0x4D)
// becomes "4d". The loop variable must be unsigned, or a byte from 0x80 up could turn negative and
// index before the table.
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

// Sends with the fixture's default fields, then has Python's email package take the stored message
// apart, so that the encoding is judged by a parser other than the suite's own.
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

    // Must stop the test when it fails, because MessageData(0) below needs a stored message.
    ASSERT_EQ(Sandbox.Server().MessageCount(), 1);
    const std::string stored = Directory.File("stored.eml");
    QFile file(QString::fromStdString(stored));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(Sandbox.Server().MessageData(0)));
    // Closing flushes the file before the Python process opens it.
    file.close();
    const TqmToolResult parts = RunPython(cListParts, {stored});
    ASSERT_EQ(parts.ExitCode, 0) << parts.Output;
    // Payloads are compared in hex because their line ends would otherwise break up the script's
    // one part a line output.
    const std::string text = Hex("Message text follows here");
    const std::string html = Hex("<html><body><p>Message text follows here</p></body></html>");
    EXPECT_NE(parts.Output.find("subject Message Subject\n"), std::string::npos) << parts.Output;
    EXPECT_NE(parts.Output.find("mailer Norvane Internet Suite\n"), std::string::npos);
    // No line end is asked for after the hex, so a payload that goes on after the text, say with a
    // line break, still matches. The attachment check below ends in "\n" and so demands the exact
    // length.
    EXPECT_NE(parts.Output.find("part text/plain - " + text), std::string::npos) << parts.Output;
    EXPECT_NE(parts.Output.find("part text/html - " + html), std::string::npos) << parts.Output;
    EXPECT_NE(parts.Output.find(" PostGauge.zip " + Hex(DefaultAttachmentData()) + "\n"),
              std::string::npos)
        << parts.Output;
}

// A round trip: what Send stored is fetched again by Receive, and the fields must be filled from
// the message.
TEST_F(SampleForm, ReceiveShowsTheSentMessageInTheFields) {
    StartSandbox();
    Form->memBody->setPlainText(QStringLiteral("First line\nSecond line"));
    Form->btnSend->click();
    ASSERT_EQ(Sandbox.Server().MessageCount(), 1) << ::testing::PrintToString(Errors());
    // Overwrites or empties the fields first, so that the values checked below can come from
    // nowhere but the received message.
    Form->edtFrom->setText(QStringLiteral("someone@else.example"));
    Form->edtTo->clear();
    Form->memBody->clear();
    Form->edtAttachment->clear();

    Form->btnReceive->click();

    EXPECT_EQ(Errors(), std::vector<QString>{});
    // Two boxes, one for the send and one for the receive.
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

// An empty mailbox is reported in the error box, and the client must be closed on this early way
// out too.
TEST_F(SampleForm, ReceiveOnAnEmptyMailboxSaysSoAndClosesTheClient) {
    StartSandbox();
    Form->btnReceive->click();

    EXPECT_EQ(Errors(), std::vector<QString>{QString::fromLatin1(SNoMessages)});
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(Form->qmPOP31.Active());
    EXPECT_EQ(Form->lblProgress->text(), QString()) << "nothing while idle";
}

TEST_F(SampleForm, FailuresAreShownInWordsAndLeaveBothClientsClosed) {
    struct TqmCase {
        const char* Name;
        QPushButton* Button;
        const char* Password;
        const char* Attachment;
        QString Shown; // the start of the error box's text
    };
    // A refused login shows fixed words, a line break and then the server's own reply, which
    // starts with "535 " over SMTP and with "-ERR " over POP3.
    const QString refused = QString::fromLatin1(SRefusedLogin) + QLatin1Char('\n');
    const TqmCase cases[] = {
        {"send with a wrong password", Form->btnSend, "not the password", nullptr,
         refused + QStringLiteral("535 ")},
        {"receive with a wrong password", Form->btnReceive, "not the password", nullptr,
         refused + QStringLiteral("-ERR ")},
        {"send a file that is not there", Form->btnSend, SDefaultPassword, "no-such-file.zip",
         QStringLiteral("Cannot read the attachment ")},
    };
    StartSandbox();
    for (const TqmCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The caught boxes pile up over the cases, so the list is emptied to let the size check
        // below count this case alone.
        Boxes->Errors.clear();
        Form->edtPassword->setText(QString::fromLatin1(c.Password));
        // A null Attachment puts the fixture's own file back, so a case does not inherit the path
        // of the one before it. A name is placed in the test directory, where no such file exists.
        Form->edtAttachment->setText(
            QString::fromStdString(c.Attachment ? Directory.File(c.Attachment) : Attachment));
        c.Button->click();
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_TRUE(Errors().front().startsWith(c.Shown)) << Errors().front().toStdString();
        // The two login cases have the one line break before the server's reply. The unreadable
        // attachment never gets a reply, so its text is a single line.
        EXPECT_EQ(Errors().front().count(QLatin1Char('\n')), c.Attachment ? 0 : 1);
        EXPECT_TRUE(Messages().empty());
        EXPECT_NE(Form->lblProgress->text(), QStringLiteral("100 %"));
        EXPECT_FALSE(Form->qmSMTP1.Active());
        EXPECT_FALSE(Form->qmPOP31.Active());
    }
    EXPECT_EQ(Sandbox.Server().MessageCount(), 0);
}

// Sessions the sandbox logged, as they ended.
class SampleFormLogged : public TqmSampleFixture {
protected:
    // The callback is set before the sandbox starts, so that no session can end unlogged. It
    // shares FLog with the test's own polling through Log(), hence the lock.
    void StartLoggedSandbox() {
        Sandbox.OnLog = [this](const std::string& ALine) {
            const std::lock_guard<std::mutex> lock(FLogLock);
            FLog.push_back(ALine);
        };
        StartSandbox();
    }
    // Returns a copy made under the lock, so the caller can look through it while further lines
    // are added.
    std::vector<std::string> Log() {
        const std::lock_guard<std::mutex> lock(FLogLock);
        return FLog;
    }

private:
    std::mutex FLogLock;
    std::vector<std::string> FLog;
};

TEST_F(SampleFormLogged, AnAttachmentThatCannotBeReadIsRefusedBeforeConnecting) {
    StartLoggedSandbox();
    // A directory exists under its name but cannot be read as a file, so a mere check for
    // existence would let it through.
    std::filesystem::create_directory(Directory.File("folder.zip"));
    for (const char* name : {"no-such-file.zip", "folder.zip"}) {
        SCOPED_TRACE(name);
        Boxes->Errors.clear();
        const std::string path = Directory.File(name);
        Form->edtAttachment->setText(QString::fromStdString(path));
        Form->btnSend->click();
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_EQ(
            Errors().front().toStdString().rfind("Cannot read the attachment " + path + ": ", 0),
            0u)
            << Errors().front().toStdString();
        EXPECT_TRUE(Form->btnSend->isEnabled());
    }
    // A receive afterwards is logged: by then any session before it had ended.
    Form->btnReceive->click();
    // The log line is written when the session ends, which may be a little after the click has
    // returned.
    ASSERT_TRUE(WaitUntil([this] { return !Log().empty(); }));
    const std::vector<std::string> log = Log();
    // Exactly one line, and it starts with "pop3 " (rfind from position 0 tests a prefix). Had
    // either send connected, its session would have added a line of its own.
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    EXPECT_EQ(log.front().rfind("pop3 ", 0), 0u) << log.front();
    EXPECT_EQ(Sandbox.Server().MessageCount(), 0);
}

TEST_F(SampleForm, AServerThatIsNotThereIsAnErrorNotDone) {
    StartSandbox();
    // The port is read while the sandbox runs. Once it has stopped nothing should listen there, so
    // the connect fails on a port that was good a moment ago.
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
    // Starts one transfer and, from inside its first progress report, asks for the other one in
    // two ways: by a click and by calling the handler. ASendRuns tells which of the two is the
    // running one.
    void RunWhileClicked(bool ASendRuns) {
        UseLargeAttachment(200 * 1024);
        StartSandbox();
        // A receive needs a message to fetch, so one is sent first at full speed. Its Done box is
        // dropped to leave only the receive's own box for the check below.
        if (!ASendRuns) {
            Form->btnSend->click();
            ASSERT_EQ(Sandbox.Server().MessageCount(), 1);
            Boxes->Messages.clear();
        }
        // About half a second for the 270 KB on the wire.
        StartSandbox(4'000'000);
        // The buttons are disabled meanwhile; the handler's own guard still
        // refuses a second transfer that comes another way.
        QPushButton* other = ASendRuns ? Form->btnReceive : Form->btnSend;
        // Starts as true so that the check below fails if the progress callback never runs.
        bool otherEnabled = true;
        // otherEnabled is captured by reference, which is fine because the callback runs inside
        // the click() below, while this function is still on the stack.
        OnFirstProgress([this, other, &otherEnabled, ASendRuns] {
            otherEnabled = other->isEnabled();
            // A click on a disabled button does nothing in Qt. The single SInProgress expected
            // below therefore comes from the direct handler call, and a second one would mean that
            // the button was still live.
            other->click();
            if (ASendRuns)
                Form->btnReceiveClick();
            else
                Form->btnSendClick();
        });

        (ASendRuns ? Form->btnSend : Form->btnReceive)->click();

        EXPECT_FALSE(otherEnabled);
        EXPECT_EQ(Errors(), std::vector<QString>{QString::fromLatin1(SInProgress)});
        EXPECT_EQ(Messages(), std::vector<QString>{QString::fromLatin1(SDone)});
        // One message either way: the send that was running, or the one stored beforehand for the
        // receive. A second send that slipped through would make it two.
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
    // The click arrives from within the send's own progress report, so Stop has to work while
    // btnSend's handler is still on the stack.
    OnFirstProgress([this] { Form->btnStop->click(); });

    Form->btnSend->click();

    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors().front(), QString::fromLatin1(SStopped));
    EXPECT_EQ(Form->lblPhase->text(), QString::fromLatin1(SStopped));
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(Form->qmSMTP1.Active());
    EXPECT_FALSE(Form->qmPOP31.Active());
    // The bar stays short of its end, which shows that the transfer was cut off midway and did not
    // simply finish.
    EXPECT_LT(Form->ProgressBar1->Position(), Form->ProgressBar1->Max());

    // The next transfer works.
    Boxes->Errors.clear();
    Form->btnReceive->click();
    // The empty mailbox also proves that the stopped message was not stored.
    EXPECT_EQ(Errors(), std::vector<QString>{QString::fromLatin1(SNoMessages)});
}

// A Stop while the server has not greeted, and one after all the data while
// the server keeps its reply back: each shows its words within a second, no
// QUIT goes out, and the window goes on working.
TEST_F(SampleForm, StopBeforeTheGreetingAndWhileTheReplyIsWithheld) {
    // Greets tells whether the server plays its part up to the DATA reply or stays silent from the
    // start. StopIn is the phase text that triggers the Stop, and Said is the text the error box
    // must show.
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
        // The script ends with "354 go": the client may send all its data, but no reply to it
        // follows. Without Greets not even the 220 line is sent.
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
        // The name goes into the EHLO line, which the script expects word for word.
        Form->qmSMTP1.SetHostName("client.test");
        uint32_t stoppedAt = 0;
        uint32_t shownAt = 0;
        Boxes->OnShow = [&](bool, const QString&) { shownAt = GetTickCount(); };
        // Waits for the wanted phase and clicks Stop 200 ms later, when the client is well into
        // its wait. The timer can fire because events are still handled while btnSend's click is
        // running.
        QObject::connect(Form.get(), &TForm1::phaseShown, Form.get(), [&](const QString& APhase) {
            if (APhase == c.StopIn && stoppedAt == 0)
                QTimer::singleShot(200, Form.get(), [&] {
                    stoppedAt = GetTickCount();
                    Form->btnStop->click();
                });
        });

        Form->btnSend->click();

        // The lambda refers to variables of this loop pass, so it must be gone before the next
        // pass. The same holds for OnShow, which is reset below.
        QObject::disconnect(Form.get(), &TForm1::phaseShown, nullptr, nullptr);
        // A stoppedAt of 0 means that Stop was never clicked, and the time measured below would
        // mean nothing.
        ASSERT_NE(stoppedAt, 0u) << "the phase to stop in never came";
        EXPECT_EQ(Errors(), std::vector<QString>{c.Said});
        EXPECT_LT(TicksBetween(stoppedAt, shownAt), 1000u);
        // The phase label says the same in both cases; the doubt about delivery appears in the box
        // alone.
        EXPECT_EQ(Form->lblPhase->text(), QString::fromLatin1(SStopped));
        EXPECT_TRUE(Messages().empty());
        EXPECT_FALSE(Form->qmSMTP1.Active());
        Boxes->OnShow = nullptr;
        // The server must have finished before its record is searched, or a late QUIT could be
        // missed.
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Received().find("QUIT"), std::string::npos);
    }
    // The window goes on: a receive runs and says what it found.
    Boxes->Errors.clear();
    StartSandbox();
    // The loop left the field pointing at the scripted server, so it is set back for the sandbox.
    Form->edtServer->setText(QStringLiteral("localhost"));
    Form->btnReceive->click();
    EXPECT_EQ(Errors(), std::vector<QString>{QString::fromLatin1(SNoMessages)});
}

// A loopback listener whose accept queue is full, so that a connect to it waits.
class TqmStalledListener {
public:
    // Binds to port 0 so that the system picks a free port, which getsockname reads back. The
    // backlog of 0 leaves next to no room in the queue, and four connections that are never
    // accepted fill it. The fillers are non-blocking, or the constructor itself would hang on the
    // first one that has to wait.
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
    // The fillers are held open for the object's whole life, since they are what keeps the queue
    // full.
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
    // Starts as true, so the check fails both when the timer never fires and when the connect got
    // through within the 50 ms.
    bool activeMeanwhile = true;
    // No progress arrives while connecting: the clicks come from a timer.
    QTimer::singleShot(50, Form.get(), [&] {
        // The order matters: Receive is refused first, which gives the SInProgress box, and Stop
        // then ends the connect, which gives the second box.
        activeMeanwhile = Form->qmSMTP1.Active();
        Form->btnReceiveClick();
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

// Closing is put off: close() during the transfer stops it, but the window must outlive the
// handler that is still running in it.
TEST_F(SampleForm, ClosingTheWindowDuringATransferStopsItAndClosesAfterwards) {
    UseLargeAttachment(4 * 1024 * 1024);
    StartSandbox(2'000'000);
    Form->show();
    OnFirstProgress([this] { Form->close(); });

    Form->btnSend->click();

    EXPECT_TRUE(Form->isVisible()) << "the window went while its handler still ran";
    EXPECT_EQ(Errors().size(), 1u);
    EXPECT_FALSE(Form->qmSMTP1.Active());
    // The window is still visible when the click returns, and the postponed close is carried out
    // by the event loop.
    QCoreApplication::processEvents();
    EXPECT_FALSE(Form->isVisible());
}

// Send and Receive while idle, Stop only while a transfer runs.
TEST_F(SampleForm, TheButtonsFollowTheTransfer) {
    using TqmState = std::array<bool, 3>; // Send, Receive, Stop enabled
    const TqmState idle = {true, true, false};
    const TqmState busy = {false, false, true};
    auto state = [this] {
        return TqmState{Form->btnSend->isEnabled(), Form->btnReceive->isEnabled(),
                        Form->btnStop->isEnabled()};
    };
    StartSandbox();
    // Send comes first because it puts the message into the mailbox that Receive then fetches.
    for (QPushButton* button : {Form->btnSend, Form->btnReceive}) {
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_EQ(state(), idle) << "before";
        std::vector<TqmState> during;
        // The connection is kept so that it can be cut after the click: the lambda writes to a
        // vector that ends with this pass.
        const auto connection =
            QObject::connect(Form.get(), &TForm1::progressShown,
                             [&](int, int, const QString&) { during.push_back(state()); });
        std::vector<TqmState> whileBoxShown;
        // A text that differs from the expected empty one, so the check cannot pass when no box
        // was shown.
        QString phaseWhileBoxShown = QStringLiteral("(no box)");
        Boxes->OnShow = [&](bool, const QString&) {
            whileBoxShown.push_back(state());
            phaseWhileBoxShown = Form->lblPhase->text();
        };
        button->click();
        QObject::disconnect(connection);
        Boxes->OnShow = nullptr;
        EXPECT_EQ(Errors(), std::vector<QString>{});
        // Without a single progress report the loop below would check nothing and still pass.
        ASSERT_FALSE(during.empty());
        for (const TqmState& seen : during)
            EXPECT_EQ(seen, busy) << "during";
        // One entry, so one box, and the buttons are already back to idle when it appears, not
        // just after it is dismissed.
        EXPECT_EQ(whileBoxShown, std::vector<TqmState>{idle}) << "while Done is shown";
        EXPECT_EQ(phaseWhileBoxShown, QString()) << "the transfer is over";
        EXPECT_EQ(state(), idle) << "after";
    }
}

TEST_F(SampleForm, EnterInTheServerFieldSends) {
    StartSandbox();
    Form->show();
    QApplication::setActiveWindow(Form.get());
    // Focus and key handling depend on the window being active, so the test waits for that before
    // it types.
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    Form->edtServer->setFocus();

    QTest::keyClick(Form->edtServer, Qt::Key_Return);

    EXPECT_EQ(Errors(), std::vector<QString>{});
    EXPECT_EQ(Messages(), std::vector<QString>{QString::fromLatin1(SDone)});
    EXPECT_EQ(Sandbox.Server().MessageCount(), 1);
    EXPECT_EQ(QApplication::focusWidget(), Form->edtServer) << "the focus stays where it was";
}

TEST_F(SampleForm, TheMessageNumberChoosesWhichMessageIsReceived) {
    StartSandbox();
    for (const char* text : {"The first message", "The second message"}) {
        Form->memBody->setPlainText(QString::fromLatin1(text));
        Form->btnSend->click();
    }
    ASSERT_EQ(Sandbox.Server().MessageCount(), 2) << ::testing::PrintToString(Errors());
    // Drops the two Done boxes of the sends, so the comparison below sees the receive's box alone.
    Boxes->Messages.clear();

    Form->spnMessageNumber->setValue(2);
    Form->btnReceive->click();

    EXPECT_EQ(Errors(), std::vector<QString>{});
    EXPECT_EQ(Messages(), std::vector<QString>{QString::fromLatin1(SDone)});
    EXPECT_EQ(Form->brwBody->toPlainText(), QStringLiteral("The second message"));
    EXPECT_EQ(Form->memBody->toPlainText(), QStringLiteral("The second message"));
    EXPECT_EQ(Form->spnMessageNumber->maximum(), 2) << "the mailbox's count";

    // Beyond the count: refused, and the number shows the last there is.
    Boxes->Messages.clear();
    // The receive lowered the maximum to 2, and a spin box clamps what it is given. Without
    // raising the limit, setValue(3) would end up as 2 and the refusal would never be reached.
    Form->spnMessageNumber->setMaximum(10);
    Form->spnMessageNumber->setValue(3);
    Form->btnReceive->click();
    EXPECT_EQ(Errors(), std::vector<QString>{QString::fromLatin1(SNoSuchMessage)});
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(Form->spnMessageNumber->value(), 2);
    EXPECT_FALSE(Form->qmPOP31.Active());
}

// Puts a message with AText and AHtml (none when empty) into the sandbox's mailbox.
void SendThroughTheFormsClient(TForm1& AForm, const std::string& AText, const std::string& AHtml) {
    // Uses the form's SMTP client but not its Send handler, so that the text and the HTML go out
    // exactly as given. The server and login are therefore set here, and must be set before Open.
    TqmMailMessage message;
    message.BuildMessage(AText, AHtml, {}, {});
    message.From().SetFullAddress(SDefaultAddress);
    message.ToList().SetEmailAddresses(SDefaultAddress);
    AForm.qmSMTP1.SetServer("localhost");
    AForm.qmSMTP1.SetUserName(SDefaultUser);
    AForm.qmSMTP1.SetPassword(SDefaultPassword);
    AForm.qmSMTP1.Open();
    AForm.qmSMTP1.Send(&message);
    AForm.qmSMTP1.Close();
}

TEST_F(SampleForm, AnHtmlTextIsShownRenderedAndLoadsNothing) {
    StartSandbox();
    const std::string picture = Directory.File("picture.png");
    // A real, readable picture, so that the local image cannot be missing from the document merely
    // because there was no file to load.
    QImage dot(4, 4, QImage::Format_RGB32);
    dot.fill(Qt::red);
    ASSERT_TRUE(dot.save(QString::fromStdString(picture)));
    const QUrl local = QUrl::fromLocalFile(QString::fromStdString(picture));
    const QUrl remote(QStringLiteral("http://127.0.0.1:9/tracker.png"));
    SendThroughTheFormsClient(*Form, "Hello in bold",
                              "<html><body><p>Hello <b>in bold</b></p><img src=\"" +
                                  local.toString().toStdString() + "\"><img src=\"" +
                                  remote.toString().toStdString() + "\"></body></html>");

    Form->btnReceive->click();

    EXPECT_EQ(Errors(), std::vector<QString>{});
    EXPECT_EQ(Form->stkBody->currentWidget(), Form->brwBody);
    EXPECT_TRUE(Form->brwBody->isReadOnly());
    const QString shown = Form->brwBody->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("Hello in bold"))) << shown.toStdString();
    // No '<' in the plain text shows that the markup was rendered and not displayed as source.
    EXPECT_FALSE(shown.contains(QLatin1Char('<'))) << shown.toStdString();
    EXPECT_TRUE(Form->brwBody->toHtml().contains(QStringLiteral("font-weight")));
    // An invalid resource means that the document holds no data for that address, whether it
    // points to the disk or to the network.
    for (const QUrl& image : {local, remote}) {
        SCOPED_TRACE(image.toString().toStdString());
        EXPECT_FALSE(
            Form->brwBody->document()->resource(QTextDocument::ImageResource, image).isValid());
    }

    // Typing goes back to the memo, which holds the readable text.
    Form->show();
    QApplication::setActiveWindow(Form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    Form->brwBody->setFocus();
    // Ctrl+End moves the cursor without entering text, so the rendered view has to stay in front.
    QTest::keyClick(Form->brwBody, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(Form->stkBody->currentWidget(), Form->brwBody) << "moving around stays";
    QTest::keyClick(Form->brwBody, Qt::Key_X);
    EXPECT_EQ(Form->stkBody->currentWidget(), Form->memBody);
    EXPECT_EQ(QApplication::focusWidget(), Form->memBody);
    EXPECT_TRUE(Form->memBody->toPlainText().contains(QStringLiteral("Hello in bold")));
    // The message has no 'x' of its own, so this one is the key pressed above: the keystroke that
    // switches the view is passed on and not lost.
    EXPECT_TRUE(Form->memBody->toPlainText().contains(QLatin1Char('x')));
}

TEST_F(SampleForm, APlainTextIsShownAsText) {
    StartSandbox();
    SendThroughTheFormsClient(*Form, "Plain <b>as typed</b>", "");
    // Brings the rendered view to the front first, so that the receive has to switch back to the
    // memo by itself. The tags must then appear literally, as the message has no HTML version.
    Form->stkBody->setCurrentWidget(Form->brwBody);

    Form->btnReceive->click();

    EXPECT_EQ(Errors(), std::vector<QString>{});
    EXPECT_EQ(Form->stkBody->currentWidget(), Form->memBody);
    EXPECT_EQ(Form->memBody->toPlainText(), QStringLiteral("Plain <b>as typed</b>"));
}
