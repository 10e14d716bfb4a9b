/*
 * Waits for descriptors in three steps: a poll that does not block, a nested Qt event loop that a
 * socket notifier or the timer ends, and a second poll for the result. Install puts such a pump in
 * the calling thread's queue.
 */
#include "app/qmQtMessagePump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <vector>

using namespace qm;

namespace {

// The zero timeout keeps this from blocking; a call interrupted by a signal is repeated.
int PollNow(pollfd* fds, size_t count) {
    for (;;) {
        const int result = ::poll(fds, nfds_t(count), 0);
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

} // namespace

int TqmQtMessagePump::Wait(pollfd* fds, size_t count, int timeoutMs) {
    const int ready = PollNow(fds, count);
    // A non-zero result is either ready descriptors or a poll error, and neither needs the loop.
    if (ready != 0 || timeoutMs == 0)
        return ready;

    QEventLoop loop;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    auto watch = [&](int fd, QSocketNotifier::Type type) {
        auto notifier = std::make_unique<QSocketNotifier>(fd, type);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        notifiers.push_back(std::move(notifier));
    };
    for (size_t i = 0; i < count; ++i) {
        if (fds[i].events & POLLIN)
            watch(fds[i].fd, QSocketNotifier::Read);
        if (fds[i].events & POLLOUT)
            watch(fds[i].fd, QSocketNotifier::Write);
    }
    QTimer timer;
    // A negative timeout starts no timer, so the wait has no time limit.
    if (timeoutMs > 0) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(timeoutMs);
    }
    // A handler run by the nested loop may close a watched descriptor; the
    // notifiers are gone before the caller looks at the descriptors again.
    loop.exec();
    notifiers.clear();
    // The loop does not tell why it ended; this poll fills in revents, or returns 0 when the time
    // ran out with nothing ready.
    return PollNow(fds, count);
}

void TqmQtMessagePump::ProcessEvents() {
    QCoreApplication::processEvents();
}

void TqmQtMessagePump::Install() {
    TqmMessageQueue::Current().SetPump(std::make_unique<TqmQtMessagePump>());
}
