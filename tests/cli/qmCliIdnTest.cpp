// postgauge idn against the idn2 program of Debian.

#include "qmCliTextRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Lower-case names (idn2 maps case; this system does not) that IDNA2008 allows.
const std::vector<std::string> Names = {
    "bücher.example",
    "münchen.de",
    "www.ñandú.cl.",
    "他们为什么不说中文",
    "他們爲什麽不說中文",
    "почемужеонинеговорятпорусски",
    "porqué",
    "tạisaohọkhôngthểchỉnóitiếngviệt",
    "3年b組金八先生",
    "安室奈美恵-with-super-monkeys",
    "hello-another-way-それぞれの場所",
    "ひとつ屋根の下2",
    "majiでkoiする5秒前",
    "パフィーdeルンバ",
    "そのスピードで",
    "例え.テスト",
    "plain.example.org",
};

std::string ExpectedLines(const TqmCliTextRun& run) {
    return run.Out;
}

TEST(CliIdn, AgreesWithIdn2) {
    // The shell's status tells whether idn2 can be run; what it prints is thrown away. Without it
    // there is nothing to compare with, so the test is skipped rather than failed.
    if (std::system("idn2 --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "idn2 is not installed";
    std::string expected;
    // idn2 runs once for each name but postgauge once for all of them, so the joined texts agree
    // only if postgauge prints one line per name in the order given.
    for (const std::string& name : Names) {
        const TqmCliTextRun reference = RunPostgaugeText({name}, "idn2");
        ASSERT_EQ(reference.Status, 0) << "idn2 refused " << name;
        expected += ExpectedLines(reference);
    }
    const TqmCliTextRun run = RunPostgaugeText([] {
        std::vector<std::string> args{"idn"};
        args.insert(args.end(), Names.begin(), Names.end());
        return args;
    }());
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, expected);
}

TEST(CliIdn, ConvertsAddressesAndNeedsAName) {
    const TqmCliTextRun run = RunPostgaugeText({"idn", "jürgen@bücher.example", "a@b.c"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "xn--jrgen-kva@xn--bcher-kva.example\na@b.c\n");
    EXPECT_EQ(RunPostgaugeText({"idn"}).Status, 64);
}

} // namespace
