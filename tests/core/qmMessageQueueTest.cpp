/*
 * Checks a queue of posted calls and timers that signals waiting work through a file descriptor,
 * and the hidden windows built on top of it. The tests follow the loop of a real program: wait
 * until the descriptor is readable, then call DispatchAll, which runs what is due on the calling
 * thread. Calls may be posted from other threads. Loops that wait for a timer carry a limit of
 * 5000 ticks, so that a broken timer fails the test and does not hang it.
 */
#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <thread>
#include <vector>

using namespace qm;

namespace {

// Tells whether the queue has signalled, without dispatching anything. A timeout of 0 merely
// looks; both a timeout and a poll error give false.
bool WakeFdReadable(TqmMessageQueue& queue, int timeoutMs) {
    pollfd fd{queue.WakeFd(), POLLIN, 0};
    return ::poll(&fd, 1, timeoutMs) == 1;
}

TEST(MessageQueue, PostedCallsRunInOrderAndWakeTheDescriptor) {
    TqmMessageQueue queue;
    EXPECT_FALSE(WakeFdReadable(queue, 0));
    std::vector<int> order;
    queue.Post([&] { order.push_back(1); });
    queue.Post([&] { order.push_back(2); });
    EXPECT_TRUE(queue.HasMessages());
    EXPECT_TRUE(WakeFdReadable(queue, 0));
    EXPECT_EQ(queue.DispatchAll(), 2);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(queue.HasMessages());
    // Dispatching must also clear the signal, or a program waiting on the descriptor would spin.
    EXPECT_FALSE(WakeFdReadable(queue, 0));
}

TEST(MessageQueue, CallsPostedFromACallRunInTheSameDispatch) {
    TqmMessageQueue queue;
    int runs = 0;
    queue.Post([&] {
        ++runs;
        queue.Post([&] { ++runs; });
    });
    EXPECT_EQ(queue.DispatchAll(), 2);
    EXPECT_EQ(runs, 2);
}

TEST(MessageQueue, PostFromAnotherThreadWakesAWait) {
    TqmMessageQueue queue;
    std::atomic<bool> ran{false};
    // The thread does no more than post. The call itself runs in DispatchAll below, on the test's
    // own thread.
    std::thread poster([&] { queue.Post([&] { ran = true; }); });
    EXPECT_TRUE(WakeFdReadable(queue, 5000));
    poster.join();
    queue.DispatchAll();
    EXPECT_TRUE(ran);
}

TEST(MessageQueue, TimerFiresRepeatedlyUntilKilled) {
    TqmMessageQueue queue;
    int ticks = 0;
    const unsigned id = queue.SetTimer(10, [&] { ++ticks; });
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(queue.DispatchOne()); // not yet due
    const uint32_t start = GetTickCount();
    while (ticks < 3 && TicksSince(start) < 5000) {
        ASSERT_TRUE(WakeFdReadable(queue, 5000));
        queue.DispatchAll();
    }
    // The loop stops at the first count of three or more, so exactly three also shows that the
    // last dispatch did not fire the timer twice.
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(queue.KillTimer(id));
    EXPECT_FALSE(queue.KillTimer(id));
    // Waits for three periods of the killed timer to see that it no longer wakes the descriptor.
    EXPECT_FALSE(WakeFdReadable(queue, 30));
}

TEST(MessageQueue, TimerIsRescheduledBeforeItsCallbackRuns) {
    // A callback that waits and pumps again (as a keep-alive command does) must
    // not find its own timer still due.
    TqmMessageQueue queue;
    // -1 marks that the nested dispatch has not happened yet, so a result of 0 can be told from no
    // result.
    int ticks = 0, nestedRuns = -1;
    queue.SetTimer(50, [&] {
        ++ticks;
        // Runs inside the outer DispatchAll. The timer's next turn is already 50 ahead, so nothing
        // is due and 0 comes back.
        if (nestedRuns < 0)
            nestedRuns = queue.DispatchAll();
    });
    const uint32_t start = GetTickCount();
    while (ticks == 0 && TicksSince(start) < 5000) {
        WakeFdReadable(queue, 1000);
        queue.DispatchAll();
    }
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(nestedRuns, 0);
}

TEST(MessageQueue, ReplacedPumpIsUsedAndCanBeRestored) {
    struct CountingPump : TqmMessagePump {
        // Points to a counter in the test, because the queue takes over the pump and the count is
        // still read after the pump has been replaced.
        int* waits;
        explicit CountingPump(int* w) : waits(w) {}
        int Wait(pollfd* fds, size_t count, int timeoutMs) override {
            ++*waits;
            return ::poll(fds, count, timeoutMs);
        }
    };
    TqmMessageQueue queue;
    int waits = 0;
    queue.SetPump(std::make_unique<CountingPump>(&waits));
    pollfd fd{queue.WakeFd(), POLLIN, 0};
    EXPECT_EQ(queue.Pump().Wait(&fd, 1, 0), 0);
    EXPECT_EQ(waits, 1);
    // A null pump brings back the built-in one: Wait can still be called, and the counter stays at
    // 1.
    queue.SetPump(nullptr);
    queue.Pump().Wait(&fd, 1, 0);
    EXPECT_EQ(waits, 1);
}

TEST(HiddenWindow, MessagesReachTheHandlerOnItsThread) {
    // The windows deliver through the current thread's queue, not one made for the test, so each
    // test releases its window before it ends.
    auto& queue = TqmMessageQueue::Current();
    std::vector<unsigned> seen;
    const TqmWindowHandle window = AllocateWindow([&](unsigned message, intptr_t wParam, intptr_t) {
        // Adding wParam gives each message a number of its own, so the list shows both which ones
        // arrived and in what order.
        seen.push_back(message + unsigned(wParam));
    });
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(PostMessage(window, WM_USER, 1));
    std::thread other([&] { PostMessage(window, WM_USER, 2); });
    // Joining before the dispatch fixes the order: message 1 was posted here first, then 2 by the
    // thread.
    other.join();
    queue.DispatchAll();
    EXPECT_EQ(seen, (std::vector<unsigned>{WM_USER + 1, WM_USER + 2}));

    // Removed messages are dropped; a released window takes no more.
    PostMessage(window, WM_USER, 3);
    RemoveWindowMessages(window);
    PostMessage(window, WM_USER, 4);
    queue.DispatchAll();
    EXPECT_EQ(seen.back(), WM_USER + 4u);
    // Messages 1, 2 and 4 arrived; 3 was removed while it waited.
    EXPECT_EQ(seen.size(), 3u);
    PostMessage(window, WM_USER, 5);
    DeallocateWindow(window);
    queue.DispatchAll();
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(PostMessage(window, WM_USER, 6));
}

TEST(HiddenWindow, TimerSendsWmTimerWithItsId) {
    auto& queue = TqmMessageQueue::Current();
    std::vector<intptr_t> timers;
    const TqmWindowHandle window = AllocateWindow([&](unsigned message, intptr_t wParam, intptr_t) {
        if (message == WM_TIMER)
            timers.push_back(wParam);
    });
    // The window timer keeps the id the caller chose, and that id comes back as wParam of
    // WM_TIMER.
    EXPECT_EQ(SetWindowTimer(window, 7, 5), 7u);
    const uint32_t start = GetTickCount();
    while (timers.empty() && TicksSince(start) < 5000) {
        WakeFdReadable(queue, 1000);
        queue.DispatchAll();
    }
    EXPECT_EQ(timers, (std::vector<intptr_t>{7}));
    EXPECT_TRUE(KillWindowTimer(window, 7));
    EXPECT_FALSE(KillWindowTimer(window, 7));
    SetWindowTimer(window, 8, 5);
    DeallocateWindow(window); // also stops its timers
    EXPECT_FALSE(WakeFdReadable(queue, 30));
}

} // namespace
