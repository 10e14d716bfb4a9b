// compose_parse: what it composes parses back to the same header, text and
// attachments.

#include "qmExamplesTestUtils.h"

#include <gtest/gtest.h>

// Runs the compose_parse example and judges it by exit status and printed output. A marker line
// splits that output in two: before it stands the composed message, whose attachments are decoded
// and compared with the input, and after it the summary the program prints from parsing the
// message back. A second test leaves out arguments and expects the usage text.
TEST(ExamplesCompose, ComposedMessageParsesBackToWhatWasGiven) {
    TqmTempDirectory directory;
    const std::string content = BinaryContent(2000);
    const TqmToolRun run = RunTool(
        {QM_EXAMPLE_COMPOSE_PARSE, "Ann Smith <ann@example.org>", "bob@example.org",
         "Gr\xc3\xbc\xc3\x9f"
         "e aus K\xc3\xb6ln",
         "Hello Bob", directory.File("table.bin", content), directory.File("empty.dat", "")});
    ASSERT_EQ(run.Status, 0) << run.Output;
    const size_t parsed = run.Output.find("--- parsed ---\n");
    ASSERT_NE(parsed, std::string::npos) << run.Output;
    const std::string source = run.Output.substr(0, parsed);
    // The non-ASCII subject goes encoded; the parse gives it back.
    EXPECT_EQ(source.find("K\xc3\xb6ln"), std::string::npos) << source;
    const auto attachments = AttachmentsOf(source);
    ASSERT_EQ(attachments.size(), 2u) << source;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 2000 binary bytes.
    EXPECT_TRUE(attachments.at("table.bin") == content);
    EXPECT_EQ(attachments.at("empty.dat"), "");

    const std::string summary = run.Output.substr(parsed);
    for (const char* line : {"attachment: table.bin (2000 bytes)\n",
                             "from: \"Ann Smith\" <ann@example.org>\n", "to: bob@example.org\n",
                             "subject: Gr\xc3\xbc\xc3\x9f"
                             "e aus K\xc3\xb6ln\n",
                             "text: Hello Bob\n"})
        EXPECT_NE(summary.find(line), std::string::npos) << line << "\n" << summary;
}

TEST(ExamplesCompose, WithoutItsArgumentsItShowsTheUsage) {
    const TqmToolRun run = RunTool({QM_EXAMPLE_COMPOSE_PARSE, "ann@example.org"});
    // Status 2 marks wrong usage, apart from the 0 of a successful run.
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Output.find("usage: "), std::string::npos) << run.Output;
}
