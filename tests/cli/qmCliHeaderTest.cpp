// postgauge header decode and encode.

#include "qmCliTextRun.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs postgauge header through RunPostgaugeText and compares the status and the output with
// tables of expected results. A table row holds the arguments and the exact text, newline
// included, so a new case is one more row. The last test is about command lines that must end with
// status 64 and looks at nothing but the status.
TEST(CliHeader, Decodes) {
    struct Case {
        std::vector<std::string> Args;
        const char* Out;
    };
    const Case cases[] = {
        {{"header", "decode", "=?utf-8?Q?J=C3=BCrgen?= =?iso-8859-1?B?6Q==?= x"}, "Jürgené x\n"},
        {{"header", "decode", "--charset", "iso-8859-1", "caf\xE9"}, "café\n"},
        {{"header", "decode", "plain"}, "plain\n"},
    };
    for (const Case& c : cases) {
        const TqmCliTextRun run = RunPostgaugeText(c.Args);
        EXPECT_EQ(run.Status, 0);
        EXPECT_EQ(run.Out, c.Out) << c.Args.back();
    }
}

TEST(CliHeader, EncodesFieldsAndAddressLists) {
    struct Case {
        std::vector<std::string> Args;
        const char* Out;
    };
    const Case cases[] = {
        {{"header", "encode", "Subject", "Hello"}, "Subject: Hello\n"},
        {{"header", "encode", "--encoding", "b", "Subject", "Hello"},
         "Subject: =?utf-8?B?SGVsbG8=?=\n"},
        {{"header", "encode", "--charset", "iso-8859-1", "--encoding", "q", "Subject", "café"},
         "Subject: =?iso-8859-1?Q?caf=E9?=\n"},
        {{"header", "encode", "--chars-per-line", "30", "Subject", "one two three four five six"},
         "Subject: =?utf-8?Q?one_two_t?=\n\t=?utf-8?Q?hree_four?=\n\t=?utf-8?Q?_five_six?=\n"},
        {{"header", "encode", "cc", "Jörg <j@x.org>; b@x.org"},
         "cc: =?utf-8?Q?J=C3=B6rg?= <j@x.org>,\n\tb@x.org\n"},
        {{"header", "encode", "Subject", "Hi\r\nBcc: v@x.org"}, "Subject: Hi Bcc: v@x.org\n"},
    };
    for (const Case& c : cases) {
        const TqmCliTextRun run = RunPostgaugeText(c.Args);
        EXPECT_EQ(run.Status, 0);
        EXPECT_EQ(run.Out, c.Out) << c.Args.back();
    }
}

TEST(CliHeader, RejectsWrongCommandLines) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"header"},
             {"header", "transcode", "x"},
             {"header", "decode"},
             {"header", "encode", "Subject"},
             {"header", "encode", "--encoding", "x", "Subject", "v"},
         })
        EXPECT_EQ(RunPostgaugeText(args).Status, 64) << args.size();
}

} // namespace
