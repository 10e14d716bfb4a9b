#include "cli/qmCliInterrupt.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/mail/qmTcpCommandClient.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace qm;

namespace {

// A signal handler can reach nothing else: the pipe's write end and the count.
std::atomic<int> signalPipe{-1};
std::atomic<int> signalCount{0};

constexpr char cSignalled = 's';
constexpr char cFinished = 'q';

extern "C" void OnStopSignal(int) {
    // Only async-signal-safe calls here.
    if (signalCount.fetch_add(1) > 0)
        _exit(qmCliExitInterrupted);
    const int fd = signalPipe.load();
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, &cSignalled, 1);
    }
}

} // namespace

TqmCliInterrupt::TqmCliInterrupt(std::function<void()> AStop) : FStop(std::move(AStop)) {
    if (::pipe2(FPipe, O_CLOEXEC) != 0)
        throw EqmError("cannot watch for Ctrl-C");
    signalCount = 0;
    signalPipe = FPipe[1];
    // The watcher posts to this thread's queue: the transfer waits on it.
    TqmMessageQueue& queue = TqmMessageQueue::Current();
    FWatcher = std::thread([this, &queue] {
        char byte = 0;
        while (::read(FPipe[0], &byte, 1) == 1 && byte == cSignalled)
            queue.Post([this] { FStop(); });
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &FPreviousInt);
    sigaction(SIGTERM, &action, &FPreviousTerm);
}

TqmCliInterrupt::~TqmCliInterrupt() {
    sigaction(SIGINT, &FPreviousInt, nullptr);
    sigaction(SIGTERM, &FPreviousTerm, nullptr);
    signalPipe = -1;
    [[maybe_unused]] const ssize_t n = ::write(FPipe[1], &cFinished, 1);
    FWatcher.join();
    ::close(FPipe[0]);
    ::close(FPipe[1]);
    // A stop still queued must not run once its client is gone.
    TqmMessageQueue::Current().DiscardPosted();
}

bool TqmCliInterrupt::Requested() const {
    return signalCount.load() > 0;
}

int TqmCliInterrupt::ReportStopped(const EqmError& AError) {
    const bool unconfirmed = AError.ErrorCode() == cStoppedUnconfirmed;
    std::fprintf(stderr, "%s\n", unconfirmed ? AError.what() : SStopped);
    return qmCliExitInterrupted;
}
