// The fixture gives each peer its own directory and ports and stops it for good.

#include "tests/support/qmPeer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

// Reads the State line from Linux's /proc. A zombie, "Z (zombie)", counts as ended: it has exited
// and only waits for its parent to collect it.
bool ProcessRuns(int APid) {
    std::ifstream status("/proc/" + std::to_string(APid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("State:", 0) == 0)
            return line.find('Z') == std::string::npos;
    // Reached at once when the process is gone, because the status file can't be opened.
    return false;
}

TEST(PeerFixture, InstancesAreSeparateAndStopForGood) {
    TqmPeer first("microsocks"), second("microsocks");
    QM_START_PEER(first);
    QM_START_PEER(second);
    EXPECT_NE(first.Dir(), second.Dir());
    EXPECT_NE(first.Port(), second.Port());
    EXPECT_NE(first["PASSWORD"], second["PASSWORD"]);

    int pid = 0;
    // A missing or unreadable PID file leaves pid at 0, which the next check catches.
    std::ifstream(first["PIDFILE"]) >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ProcessRuns(pid));
    // Taken before Stop so that the path can still be looked up afterwards.
    const std::string dir = first.Dir();
    first.Stop();
    EXPECT_FALSE(ProcessRuns(pid));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(first.Status(), TqmPeer::psStopped);
    // Stopping the first peer must not touch the second.
    EXPECT_TRUE(ProcessRuns(std::stoi(RunTool({"cat", second["PIDFILE"]}).Output)));
}

TEST(PeerFixture, UnknownScriptFailsInsteadOfSkipping) {
    TqmPeer peer("no-such-peer");
    // Start is called directly because failure is the expected result here.
    EXPECT_EQ(peer.Start(), TqmPeer::psFailed);
    EXPECT_NE(peer.Message().find("no-such-peer"), std::string::npos) << peer.Message();
}

} // namespace
