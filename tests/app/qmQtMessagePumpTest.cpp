#include "app/qmQtMessagePump.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

using namespace qm;

namespace {

// The other app tests may have made the program's application object already.
void EnsureApplication() {
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

class QtPump : public testing::Test {
protected:
    void SetUp() override {
        EnsureApplication();
        FEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    void TearDown() override { ::close(FEvent); }
    int FEvent = -1;
    TqmQtMessagePump FPump;
};

TEST_F(QtPump, QtEventsRunWhileTheWaitBlocksAndCanEndIt) {
    // A "Stop click" delivered by Qt during the wait signals the awaited descriptor.
    bool clicked = false;
    QTimer::singleShot(20, [&] {
        clicked = true;
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(FEvent, &one, sizeof one);
    });
    pollfd fd{FEvent, POLLIN, 0};
    EXPECT_EQ(FPump.Wait(&fd, 1, 5000), 1);
    EXPECT_TRUE(clicked);
    EXPECT_TRUE(fd.revents & POLLIN);
}

TEST_F(QtPump, TimesOutWithNothingReady) {
    pollfd fd{FEvent, POLLIN, 0};
    EXPECT_EQ(FPump.Wait(&fd, 1, 30), 0);
    EXPECT_EQ(fd.revents, 0);
}

TEST_F(QtPump, ReadyDescriptorReturnsAtOnce) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(FEvent, &one, sizeof one);
    pollfd fd{FEvent, POLLIN, 0};
    EXPECT_EQ(FPump.Wait(&fd, 1, -1), 1);
}

TEST_F(QtPump, InstallsIntoTheThreadsQueue) {
    TqmQtMessagePump::Install();
    EXPECT_NE(dynamic_cast<TqmQtMessagePump*>(&TqmMessageQueue::Current().Pump()), nullptr);
    TqmMessageQueue::Current().SetPump(nullptr);
}

} // namespace
