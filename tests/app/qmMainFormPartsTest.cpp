// The progress display, the command line, the demo's attachment and the
// scripted demo.

#include "qmSampleTestUtils.h"

#include "app/qmSampleOptions.h"
#include "app/qmScriptedDemo.h"
#include "postgauge/core/qmExceptions.h"
#include "support/qmPeer.h"

#include <QFileInfo>

#include <fstream>
#include <sstream>

using namespace qm;

// Halves go to the even neighbour, so 12.5 gives 12, 62.5 gives 62 and 0.5 gives 0, where rounding
// halves up would give 13, 63 and 1. The cases 37.5 and 1.5 rule out plain truncation, as they
// must come out as 38 and 2.
TEST(SampleProgress, PercentRoundsHalvesToTheEvenNeighbour) {
    struct TqmCase {
        int Position, Maximum, Percent;
    };
    const TqmCase cases[] = {
        {1536, 4096, 38}, // 37.5
        {1, 8, 12},       // 12.5
        {5, 8, 62},       // 62.5
        {1, 200, 0},      // 0.5
        {3, 200, 2},      // 1.5
        {2, 3, 67},        {0, 4096, 0},
        {4096, 4096, 100}, {0, 0, 0}, // an empty bar divides nothing
    };
    for (const TqmCase& c : cases)
        EXPECT_EQ(ProgressPercent(c.Position, c.Maximum), c.Percent)
            << c.Position << " of " << c.Maximum;
}

// Calls the handler directly, without any transfer, and checks the bar, the label and the
// progressShown signal after each call.
TEST(SampleProgress, HandlerSetsTheBarAndTheLabel) {
    SampleApplication();
    TForm1 form;
    struct TqmCase {
        int64_t Done, Total;
        int Position, Maximum;
        const char* Caption;
    };
    // The bar holds plain ints, and 3 GiB is already past the 32-bit limit of 2147483647. Divided
    // by 4, the last case becomes 805306368 of 1610612736, which fits and is still 50 %. Halving
    // would not do, since 6 GiB / 2 is still too large.
    const int64_t giB = int64_t(1) << 30;
    const TqmCase cases[] = {
        {1536, 4096, 1536, 4096, "38 %"},
        {4096, 4096, 4096, 4096, "100 %"},
        {0, 0, 0, 0, "0 %"},
        // Beyond 32 bits both are scaled together, so the ratio holds.
        {3 * giB, 6 * giB, int(3 * giB / 4), int(6 * giB / 4), "50 %"},
    };
    std::vector<QString> shown;
    QObject::connect(&form, &TForm1::progressShown,
                     [&shown](int, int, const QString& ACaption) { shown.push_back(ACaption); });
    for (const TqmCase& c : cases) {
        SCOPED_TRACE(c.Caption);
        form.ProgressHandler(&form.qmSMTP1, c.Done, c.Total);
        EXPECT_EQ(form.ProgressBar1->Max(), c.Maximum);
        EXPECT_EQ(form.ProgressBar1->Position(), c.Position);
        EXPECT_EQ(form.lblProgress->text(), QString::fromLatin1(c.Caption));
        // Room for any percentage: the bar beside it stays where it is.
        EXPECT_GE(form.lblProgress->minimumWidth(), form.lblProgress->sizeHint().width());
    }
    // One signal for each handler call, the 0 of 0 call included.
    EXPECT_EQ(shown.size(), std::size(cases));
}

TEST(SampleProgressBar, ClampsThePositionIntoItsRange) {
    SampleApplication();
    TqmProgressBar bar;
    EXPECT_EQ(bar.Max(), 0);
    // Qt draws a bar whose minimum and maximum are both 0 as a busy indicator. Max() must
    // therefore report 0 while the underlying maximum() is something else.
    EXPECT_NE(bar.maximum(), bar.minimum()) << "an empty range must not show a busy bar";
    bar.SetMax(100);
    bar.SetPosition(150);
    EXPECT_EQ(bar.Position(), 100);
    // Lowering the maximum must pull the position along: it stood at 100 and has to become 40
    // without another SetPosition.
    bar.SetMax(40);
    EXPECT_EQ(bar.Position(), 40);
    bar.SetPosition(-5);
    EXPECT_EQ(bar.Position(), 0);
    EXPECT_EQ(bar.value(), 0);
}

TEST(SampleOptions, ParsesTheCommandLine) {
    const TqmSampleOptions none = ParseSampleOptions({});
    EXPECT_FALSE(none.Sandbox);
    EXPECT_FALSE(none.Demo);
    EXPECT_FALSE(none.SupportHost.has_value());

    // --sandbox is not passed here, so Sandbox can be true just because --demo implies it.
    const TqmSampleOptions all =
        ParseSampleOptions({"--demo", "--support-host", "help.example", "--bits-per-sec", "64000",
                            "--screenshot", "/tmp/x.png"});
    EXPECT_TRUE(all.Demo);
    EXPECT_TRUE(all.Sandbox) << "the demo runs against the sandbox";
    EXPECT_EQ(all.SupportHost.value_or(QString()), QStringLiteral("help.example"));
    EXPECT_EQ(all.BitsPerSec, 64000);
    EXPECT_EQ(all.Screenshot, QStringLiteral("/tmp/x.png"));

    // In turn: an unknown option, an option whose value is missing, a value that is no number, and
    // a negative rate. Each must throw rather than fall back to a default.
    for (const QStringList& bad :
         {QStringList{"--frobnicate"}, QStringList{"--support-host"},
          QStringList{"--bits-per-sec", "fast"}, QStringList{"--bits-per-sec", "-1"}}) {
        SCOPED_TRACE(bad.join(' ').toStdString());
        EXPECT_THROW(ParseSampleOptions(bad), EqmError);
    }
}

TEST(SampleAttachment, IsAZipThatPythonReadsBack) {
    if (!ToolExists("/usr/bin/python3"))
        GTEST_SKIP() << "python3 is not installed (scripts/install-deps test)";
    TqmTestDirectory directory;
    const std::string path = directory.File(SDefaultAttachment);
    ASSERT_TRUE(EnsureDefaultAttachment(path));
    // An independent reader checks the archive: testzip() returns None when every entry's checksum
    // matches.
    const TqmToolResult check = RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    print(archive.testzip(), archive.namelist())
    text = archive.read('PostGauge.txt').decode()
    print(text.splitlines()[0], len(text.splitlines()))
)",
                                          {path});
    ASSERT_EQ(check.ExitCode, 0) << check.Output;
    // The 404 is not part of the heading: the script prints the first line of the text, then its
    // number of lines.
    EXPECT_EQ(check.Output, "None ['PostGauge.txt']\nPost Gauge - Sample 404\n");
}

TEST(SampleAttachment, IsCreatedOnlyWhenMissing) {
    TqmTestDirectory directory;
    const std::string path = directory.File(SDefaultAttachment);
    { std::ofstream(path) << "the user's own file"; }
    // The stream was a temporary, so the text is flushed and the file closed by now. False means
    // that nothing was created, and the read below proves that the content was left alone.
    EXPECT_FALSE(EnsureDefaultAttachment(path));
    std::ifstream kept(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the user's own file");

    // A directory that does not exist is not created on the way: the failure comes out as an
    // exception, not as a false result.
    EXPECT_THROW(EnsureDefaultAttachment(directory.File("no/such/dir/PostGauge.zip")), EqmError);
}

class SampleDemo : public TqmSampleFixture {};

TEST_F(SampleDemo, SendsReceivesReportsAndSavesAScreenshot) {
    StartSandbox();
    Form->show();
    const std::string screenshot = Directory.File("demo.png");
    std::ostringstream out;
    // Run returns 0 for success and writes its findings to the stream, so the report is attached
    // to each check that could fail.
    const int result = TqmScriptedDemo(*Form, out).Run(QString::fromStdString(screenshot));
    const std::string report = out.str();
    EXPECT_EQ(result, 0) << report;
    for (const char* line :
         {"Send: Done\n", "Receive: Done\n", "Received sender: NorvaneTester@localhost\n",
          "Received recipients: NorvaneTester@localhost\n", "Received attachment: PostGauge.zip\n",
          "Demo succeeded\n"})
        EXPECT_NE(report.find(line), std::string::npos) << line << report;
    EXPECT_NE(report.find("Send: progress seen: "), std::string::npos) << report;
    EXPECT_NE(report.find("100 %"), std::string::npos) << report;
    EXPECT_NE(report.find("Received text: "), std::string::npos) << report;
    // An image that cannot be loaded has the size 0 x 0, so this one check covers a missing file,
    // an unreadable one and a wrong window size.
    EXPECT_EQ(QImage(QString::fromStdString(screenshot)).size(), QSize(639, 480));
}

TEST_F(SampleDemo, FailsWhenTheServerRefusesTheLogin) {
    StartSandbox();
    Form->edtPassword->setText(QStringLiteral("wrong"));
    std::ostringstream out;
    // The result 1 stands for a failed demo, and the report must name the step that failed as well
    // as the overall outcome.
    EXPECT_EQ(TqmScriptedDemo(*Form, out).Run(QString()), 1);
    EXPECT_NE(out.str().find("Send: error: "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("Demo FAILED"), std::string::npos);
}
