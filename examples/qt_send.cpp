// A Qt window that sends a message with a file attached and stays responsive
// while it does: the library's waits run Qt's event loop, so the window
// repaints, the progress bar moves and Stop works during the send.
//
//   POSTGAUGE_PASSWORD=... qt_send [--send-now] SERVER PORT USER FROM TO FILE [CA-FILE]
//
// --send-now sends at once, prints the outcome and quits (for scripts).

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmSmtp.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace qm;

namespace {

// Waits for the library's descriptors inside a nested Qt event loop instead
// of in poll(2), so that the window keeps handling its events meanwhile.
class TQtPump : public TqmMessagePump {
public:
    int Wait(pollfd* AFds, size_t ACount, int ATimeOutMs) override {
        const int ready = ::poll(AFds, nfds_t(ACount), 0);
        if (ready != 0 || ATimeOutMs == 0)
            return ready;
        QEventLoop loop;
        std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
        for (size_t i = 0; i < ACount; ++i)
            for (auto [events, type] : {std::pair{POLLIN, QSocketNotifier::Read},
                                        std::pair{POLLOUT, QSocketNotifier::Write}})
                if (AFds[i].events & events) {
                    notifiers.push_back(std::make_unique<QSocketNotifier>(AFds[i].fd, type));
                    QObject::connect(notifiers.back().get(), &QSocketNotifier::activated, &loop,
                                     &QEventLoop::quit);
                }
        if (ATimeOutMs > 0)
            QTimer::singleShot(ATimeOutMs, &loop, &QEventLoop::quit);
        loop.exec();
        notifiers.clear();
        return ::poll(AFds, nfds_t(ACount), 0);
    }
    void ProcessEvents() override { QCoreApplication::processEvents(); }
};

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool sendNow = !args.empty() && args[0] == "--send-now";
    if (sendNow)
        args.erase(args.begin());
    if (args.size() < 6 || args.size() > 7) {
        std::cerr << "usage: POSTGAUGE_PASSWORD=... " << argv[0]
                  << " [--send-now] SERVER PORT USER FROM TO FILE [CA-FILE]\n";
        return 2;
    }
    const char* password = std::getenv("POSTGAUGE_PASSWORD");
    TqmMessageQueue::Current().SetPump(std::make_unique<TQtPump>());

    TqmSmtp smtp;
    smtp.SetServer(args[0]);
    smtp.SetPort(std::stoi(args[1]));
    smtp.SetUserName(args[2]);
    smtp.SetPassword(password ? password : "");
    smtp.SetUseTLS(ctExplicit);
    if (args.size() == 7)
        smtp.SetCAFile(args[6]);

    QWidget window;
    window.setWindowTitle("Post Gauge - send");
    auto* layout = new QVBoxLayout(&window);
    auto* status = new QLabel("Ready");
    auto* progress = new QProgressBar;
    auto* clock = new QLabel;
    auto* send = new QPushButton("Send");
    auto* stop = new QPushButton("Stop");
    for (QWidget* widget : std::initializer_list<QWidget*>{status, progress, clock, send, stop})
        layout->addWidget(widget);
    stop->setEnabled(false);

    // Ticks while the send runs: proof that the event loop keeps going.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { clock->setText(QString("Ticks during the send: %1").arg(++ticks)); });

    smtp.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
        progress->setValue(ATotal > 0 ? int(ADone * 100 / ATotal) : 0);
    };
    // Close from the nested loop ends the transfer that waits.
    QObject::connect(stop, &QPushButton::clicked, [&] { smtp.Close(); });

    int result = 0;
    QObject::connect(send, &QPushButton::clicked, [&] {
        send->setEnabled(false);
        stop->setEnabled(true);
        ticker.start(10);
        try {
            TqmMailMessage message;
            // BuildMessage starts from an empty message: set the header after it.
            message.BuildMessage("The file is attached.", "", {}, {args[5]});
            message.From().SetFullAddress(args[3]);
            message.ToList().AddAddress(args[4]);
            message.SetSubject("A file for you");
            smtp.Open();
            smtp.Send(&message);
            smtp.Close();
            status->setText("Sent");
            result = 0;
        } catch (const std::exception& error) {
            status->setText(QString("Failed: ") + error.what());
            result = 1;
        }
        ticker.stop();
        send->setEnabled(true);
        stop->setEnabled(false);
        if (sendNow) {
            std::cout << status->text().toStdString() << "\nticks " << ticks << '\n';
            application.exit(result);
        }
    });

    window.show();
    if (sendNow)
        QTimer::singleShot(0, send, &QPushButton::click);
    const int code = application.exec();
    return sendNow ? code : 0;
}
