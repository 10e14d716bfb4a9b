#pragma once
// The thread's message queue: posted calls, hidden notification windows, timers,
// one wake-up descriptor, and the pump through which a GUI takes over the wait.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>

namespace qm {

// How a thread waits on descriptors. The default pump is poll(2); a GUI installs
// one that runs its own event loop meanwhile, so windows repaint and buttons
// work while a transfer waits.
class TqmMessagePump {
public:
    virtual ~TqmMessagePump() = default;
    // Waits until one of fds is ready (revents filled in) or timeoutMs passes
    // (-1 = no limit). Returns the number of ready descriptors, 0 on time-out,
    // -1 with errno set on failure.
    virtual int Wait(pollfd* fds, size_t count, int timeoutMs) = 0;
    // Handles the GUI's pending events without waiting.
    virtual void ProcessEvents() {}
};

class TqmPollPump : public TqmMessagePump {
public:
    int Wait(pollfd* fds, size_t count, int timeoutMs) override;
};

using TqmWindowHandle = uint32_t;
using TqmWindowProc = std::function<void(unsigned message, intptr_t wParam, intptr_t lParam)>;

constexpr unsigned WM_TIMER = 0x0113;
constexpr unsigned WM_USER = 0x0400;

class TqmMessageQueue {
public:
    // The calling thread's queue, created at first use.
    static TqmMessageQueue& Current();

    TqmMessageQueue();
    ~TqmMessageQueue();
    TqmMessageQueue(const TqmMessageQueue&) = delete;
    TqmMessageQueue& operator=(const TqmMessageQueue&) = delete;

    // Queues a call for this queue's thread; safe from any thread.
    void Post(std::function<void()> call);

    // Timers: callback runs from the dispatch every intervalMs (at the earliest);
    // the returned id is never 0.
    unsigned SetTimer(unsigned intervalMs, std::function<void()> callback);
    bool KillTimer(unsigned id);

    // Readable while a posted call or a due timer waits.
    int WakeFd() const { return FEpoll; }
    bool HasMessages();
    // Runs one posted call or one due timer; false when there was none.
    bool DispatchOne();
    // Runs messages until none is left; returns how many ran.
    int DispatchAll();
    // Lets the GUI handle its events, then runs every queued message.
    void ProcessMessages();
    // Drops every queued call and message (used when a thread winds down).
    void DiscardPosted();

    TqmMessagePump& Pump() { return *FPump; }
    // Installs a pump; nullptr restores the poll pump.
    void SetPump(std::unique_ptr<TqmMessagePump> pump);

private:
    struct Timer {
        unsigned Interval;
        uint64_t Due; // monotonic ms
        std::function<void()> Callback;
    };
    void ArmTimerFd();
    void DrainEventFd();

    int FEpoll = -1;
    int FEventFd = -1;
    int FTimerFd = -1;
    std::mutex FLock; // guards FPosted only
    std::deque<std::function<void()>> FPosted;
    std::map<unsigned, Timer> FTimers;
    unsigned FNextTimerId = 1;
    std::unique_ptr<TqmMessagePump> FPump;
};

// Hidden notification windows: a handle whose posted messages run its handler
// on the thread that allocated it. Allocation and release are serialized by a
// process-wide lock, so several threads may use them.
TqmWindowHandle AllocateWindow(TqmWindowProc handler);
void DeallocateWindow(TqmWindowHandle window);
// Queues a message for the window's handler; false when the window is gone.
bool PostMessage(TqmWindowHandle window, unsigned message, intptr_t wParam = 0,
                 intptr_t lParam = 0);
// A timer that sends WM_TIMER (wParam = timerId) to the window; 0 on failure.
unsigned SetWindowTimer(TqmWindowHandle window, unsigned timerId, unsigned intervalMs);
bool KillWindowTimer(TqmWindowHandle window, unsigned timerId);
// Removes messages still queued for the window (PeekMessage with PM_REMOVE).
void RemoveWindowMessages(TqmWindowHandle window);

} // namespace qm
