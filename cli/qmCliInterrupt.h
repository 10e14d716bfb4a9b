#pragma once
// Ctrl-C (SIGINT) and SIGTERM during a network run: the first one asks the
// running transfer to stop, by posting a call (the client's Close) to the
// thread's message queue, which the transfer's wait services; the run then
// ends at once and reports "Stopped". A second one ends the process at once.

#include "postgauge/core/qmExceptions.h"

#include <csignal>
#include <functional>
#include <thread>

// The exit status of a run that a signal stopped, as a shell reports one.
constexpr int qmCliExitInterrupted = 130;
inline constexpr const char* SStopped = "Stopped";

class TqmCliInterrupt {
public:
    // Installs the handlers; AStop runs on the calling thread, from the
    // queue of that thread, after the first signal.
    explicit TqmCliInterrupt(std::function<void()> AStop);
    // Puts the previous handlers back.
    ~TqmCliInterrupt();
    TqmCliInterrupt(const TqmCliInterrupt&) = delete;
    TqmCliInterrupt& operator=(const TqmCliInterrupt&) = delete;

    // A signal came.
    bool Requested() const;
    // Prints what a stopped run says (the error's own words when the server
    // may have the message already, else "Stopped") and gives the exit status.
    static int ReportStopped(const qm::EqmError& AError);

private:
    std::function<void()> FStop;
    int FPipe[2] = {-1, -1};
    std::thread FWatcher;
    struct sigaction FPreviousInt {};
    struct sigaction FPreviousTerm {};
};
