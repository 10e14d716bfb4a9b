// postgauge address.

#include "qmCliTextRun.h"

#include <gtest/gtest.h>

namespace {

TEST(CliAddress, PrintsNameAndAddressOfEachEntry) {
    const TqmCliTextRun run =
        RunPostgaugeText({"address", "\"Doe, John\" <jd@x.org>; plain@x.org, x@y.org (Boss)"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "Doe, John\tjd@x.org\n\tplain@x.org\nBoss\tx@y.org\n");
    EXPECT_EQ(RunPostgaugeText({"address", ""}).Out, "");
    EXPECT_EQ(RunPostgaugeText({"address"}).Status, 64);
    EXPECT_EQ(RunPostgaugeText({"address", "a", "b"}).Status, 64);
}

} // namespace
