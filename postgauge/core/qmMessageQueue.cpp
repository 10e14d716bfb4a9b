/*
 * Runs posted calls and timers on a thread's own queue, and builds windows without a display on
 * top of it. Post may come from other threads and wakes the queue through an event descriptor,
 * while one timer descriptor serves the earliest timer. Window messages travel as posted calls
 * that look up their handler again on delivery. FLock guards FPosted but not FTimers, so timers
 * must be set, killed and dispatched on the queue's thread.
 */
#include "postgauge/core/qmMessageQueue.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <time.h>
#include <unistd.h>

namespace qm {

namespace {

// The monotonic clock is unaffected when the wall clock is set, so due times stay valid.
uint64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

[[noreturn]] void ThrowSystem(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

// Waits again after a signal, each time with the full timeoutMs. Other errors come back as -1 with
// errno set.
int TqmPollPump::Wait(pollfd* fds, size_t count, int timeoutMs) {
    for (;;) {
        const int result = ::poll(fds, nfds_t(count), timeoutMs);
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

// Each thread gets its own queue on first use, and it is destroyed when the thread ends.
TqmMessageQueue& TqmMessageQueue::Current() {
    thread_local TqmMessageQueue queue;
    return queue;
}

TqmMessageQueue::TqmMessageQueue() : FPump(std::make_unique<TqmPollPump>()) {
    FEventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FTimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (FEventFd < 0 || FTimerFd < 0 || FEpoll < 0)
        ThrowSystem("message queue");
    // Both descriptors sit behind FEpoll, which becomes readable when either one is. The
    // registration is level-triggered, so it stays readable until they are drained.
    for (int fd : {FEventFd, FTimerFd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &event) != 0)
            ThrowSystem("message queue");
    }
}

TqmMessageQueue::~TqmMessageQueue() {
    for (int fd : {FEpoll, FEventFd, FTimerFd})
        if (fd >= 0)
            ::close(fd);
}

void TqmMessageQueue::Post(std::function<void()> call) {
    {
        std::lock_guard lock(FLock);
        FPosted.push_back(std::move(call));
    }
    const uint64_t one = 1;
    // Written after the call is queued, so a woken thread finds it. The write can be refused when
    // the counter is full, but then the descriptor is readable anyway.
    [[maybe_unused]] const ssize_t n = ::write(FEventFd, &one, sizeof one);
}

unsigned TqmMessageQueue::SetTimer(unsigned intervalMs, std::function<void()> callback) {
    const unsigned id = FNextTimerId++;
    // Skips 0 when the counter wraps, so 0 is not handed out as a timer id.
    if (FNextTimerId == 0)
        FNextTimerId = 1;
    FTimers[id] = Timer{intervalMs, MonotonicMs() + intervalMs, std::move(callback)};
    ArmTimerFd();
    return id;
}

bool TqmMessageQueue::KillTimer(unsigned id) {
    const bool found = FTimers.erase(id) != 0;
    ArmTimerFd();
    return found;
}

void TqmMessageQueue::ArmTimerFd() {
    // A zeroed spec disarms the descriptor, which is what is wanted when no timers are left. With
    // the interval left at zero it fires once and must be armed again.
    itimerspec spec{};
    if (!FTimers.empty()) {
        uint64_t due = UINT64_MAX;
        for (const auto& [id, timer] : FTimers)
            due = std::min(due, timer.Due);
        // A timer that is already due still needs a non-zero value to arm.
        const uint64_t now = MonotonicMs();
        const uint64_t delay = due > now ? due - now : 0;
        // A delay of 1500 ms becomes 1 s and 500000000 ns.
        spec.it_value.tv_sec = time_t(delay / 1000);
        spec.it_value.tv_nsec = long(delay % 1000) * 1000000L + (delay == 0 ? 1 : 0);
    }
    ::timerfd_settime(FTimerFd, 0, &spec, nullptr);
}

void TqmMessageQueue::DrainEventFd() {
    uint64_t count;
    while (::read(FEventFd, &count, sizeof count) > 0) {
    }
}

bool TqmMessageQueue::HasMessages() {
    {
        std::lock_guard lock(FLock);
        if (!FPosted.empty())
            return true;
    }
    const uint64_t now = MonotonicMs();
    for (const auto& [id, timer] : FTimers)
        if (timer.Due <= now)
            return true;
    return false;
}

// Runs at most one posted call or, if there is none, one due timer, and returns whether something
// ran. No lock is held during the call, so it may post, set timers or dispatch again.
bool TqmMessageQueue::DispatchOne() {
    std::function<void()> call;
    {
        std::lock_guard lock(FLock);
        if (!FPosted.empty()) {
            call = std::move(FPosted.front());
            FPosted.pop_front();
        }
        // Drained under the lock: a call posted in between would otherwise lose its wake-up. Post
        // writes after queuing, so a later call signals again.
        if (FPosted.empty())
            DrainEventFd();
    }
    if (call) {
        call();
        return true;
    }
    const uint64_t now = MonotonicMs();
    for (auto& [id, timer] : FTimers) {
        if (timer.Due > now)
            continue;
        // Rescheduled before the call: the callback may wait and pump again.
        timer.Due = now + timer.Interval;
        // A copy, because the callback may kill its own timer and so destroy the stored one.
        // Returning right after the call also avoids going on with a changed map.
        auto callback = timer.Callback;
        uint64_t expirations;
        [[maybe_unused]] const ssize_t n = ::read(FTimerFd, &expirations, sizeof expirations);
        ArmTimerFd();
        callback();
        return true;
    }
    uint64_t expirations;
    // The descriptor expired with no timer due. Reading it stops it from waking the queue, and
    // arming sets it for the next timer.
    if (::read(FTimerFd, &expirations, sizeof expirations) > 0)
        ArmTimerFd();
    return false;
}

int TqmMessageQueue::DispatchAll() {
    int count = 0;
    // Calls posted by the calls being run are dispatched in the same loop.
    while (DispatchOne())
        ++count;
    return count;
}

void TqmMessageQueue::ProcessMessages() {
    FPump->ProcessEvents();
    DispatchAll();
}

// Drops the posted calls, but timers stay.
void TqmMessageQueue::DiscardPosted() {
    std::lock_guard lock(FLock);
    FPosted.clear();
    DrainEventFd();
}

void TqmMessageQueue::SetPump(std::unique_ptr<TqmMessagePump> pump) {
    // A null pump restores the default one.
    FPump = pump ? std::move(pump) : std::make_unique<TqmPollPump>();
}

// Hidden windows ------------------------------------------------------------

namespace {

struct WindowEntry {
    // Points to a queue owned by a thread, so the window must be deallocated before that thread
    // ends.
    TqmMessageQueue* Queue;
    std::shared_ptr<TqmWindowProc> Proc;
    unsigned Generation = 0;             // raised to drop the messages queued so far
    std::map<unsigned, unsigned> Timers; // window timer id -> queue timer id
};

struct WindowRegistry {
    std::mutex Lock;
    std::map<TqmWindowHandle, WindowEntry> Windows;
    TqmWindowHandle Next = 1;
};

WindowRegistry& Windows() {
    static WindowRegistry registry;
    return registry;
}

void DeliverMessage(TqmWindowHandle window, unsigned generation, unsigned message, intptr_t wParam,
                    intptr_t lParam) {
    std::shared_ptr<TqmWindowProc> proc;
    {
        auto& registry = Windows();
        std::lock_guard lock(registry.Lock);
        const auto it = registry.Windows.find(window);
        if (it == registry.Windows.end() || it->second.Generation != generation)
            return;
        // The shared pointer keeps the handler alive even if it deallocates its own window. The
        // lock is released before the call, so the handler can use the window functions.
        proc = it->second.Proc;
    }
    (*proc)(message, wParam, lParam);
}

} // namespace

TqmWindowHandle AllocateWindow(TqmWindowProc handler) {
    auto& registry = Windows();
    std::lock_guard lock(registry.Lock);
    TqmWindowHandle handle = registry.Next++;
    if (handle == 0)
        handle = registry.Next++;
    // The window belongs to the calling thread: its messages and timers run from that thread's
    // queue.
    registry.Windows[handle] = WindowEntry{
        &TqmMessageQueue::Current(), std::make_shared<TqmWindowProc>(std::move(handler)), 0, {}};
    return handle;
}

void DeallocateWindow(TqmWindowHandle window) {
    std::map<unsigned, unsigned> timers;
    TqmMessageQueue* queue = nullptr;
    {
        auto& registry = Windows();
        std::lock_guard lock(registry.Lock);
        const auto it = registry.Windows.find(window);
        if (it == registry.Windows.end())
            return;
        // The timers are taken out with the entry and killed after the lock is released. Messages
        // still queued find no entry in DeliverMessage and are dropped.
        timers = std::move(it->second.Timers);
        queue = it->second.Queue;
        registry.Windows.erase(it);
    }
    for (const auto& [id, queueTimer] : timers)
        queue->KillTimer(queueTimer);
}

bool PostMessage(TqmWindowHandle window, unsigned message, intptr_t wParam, intptr_t lParam) {
    auto& registry = Windows();
    std::lock_guard lock(registry.Lock);
    const auto it = registry.Windows.find(window);
    if (it == registry.Windows.end())
        return false;
    const unsigned generation = it->second.Generation;
    // The generation is captured at posting time. Locks are taken in the order registry, then
    // queue, and DispatchOne releases the queue's lock before it runs a call.
    it->second.Queue->Post([=] { DeliverMessage(window, generation, message, wParam, lParam); });
    return true;
}

unsigned SetWindowTimer(TqmWindowHandle window, unsigned timerId, unsigned intervalMs) {
    auto& registry = Windows();
    std::unique_lock lock(registry.Lock);
    const auto it = registry.Windows.find(window);
    if (it == registry.Windows.end() || timerId == 0)
        return 0;
    TqmMessageQueue* queue = it->second.Queue;
    const auto old = it->second.Timers.find(timerId);
    // Setting an id again replaces its timer, so the old queue timer must go first or it would
    // keep firing.
    if (old != it->second.Timers.end())
        queue->KillTimer(old->second);
    it->second.Timers[timerId] = queue->SetTimer(intervalMs, [window, timerId] {
        unsigned generation;
        {
            auto& reg = Windows();
            std::lock_guard inner(reg.Lock);
            const auto w = reg.Windows.find(window);
            if (w == reg.Windows.end())
                return;
            // Read when the timer fires, not when it is set, so RemoveWindowMessages does not
            // silence running timers.
            generation = w->second.Generation;
        }
        DeliverMessage(window, generation, WM_TIMER, intptr_t(timerId), 0);
    });
    return timerId;
}

bool KillWindowTimer(TqmWindowHandle window, unsigned timerId) {
    auto& registry = Windows();
    std::lock_guard lock(registry.Lock);
    const auto it = registry.Windows.find(window);
    if (it == registry.Windows.end())
        return false;
    const auto timer = it->second.Timers.find(timerId);
    if (timer == it->second.Timers.end())
        return false;
    // Timer ids are local to the window, so the queue is given the mapped id. Expiries are not
    // queued as messages, so none remain to be removed.
    it->second.Queue->KillTimer(timer->second);
    it->second.Timers.erase(timer);
    return true;
}

void RemoveWindowMessages(TqmWindowHandle window) {
    auto& registry = Windows();
    std::lock_guard lock(registry.Lock);
    const auto it = registry.Windows.find(window);
    // Queued messages are not searched for but go stale: one posted at generation 0 is dropped on
    // delivery once this is 1, while later posts carry 1 and arrive.
    if (it != registry.Windows.end())
        ++it->second.Generation;
}

} // namespace qm
