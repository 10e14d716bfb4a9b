// postgauge compose: the message it writes, and its usage errors.

#include "postgauge/mail/qmMailMessage.h"
#include "qmCliTextRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace qm;

namespace {

class CliCompose : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qm-cli-compose-XXXXXX";
        FDir = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }
    std::string Write(const std::string& AName, const std::string& AData) const {
        std::ofstream(FDir + "/" + AName, std::ios::binary) << AData;
        return FDir + "/" + AName;
    }
    std::string FDir;
};

TStringList SplitCrlf(const std::string& AData) {
    TStringList lines;
    size_t start = 0;
    for (size_t at; (at = AData.find("\r\n", start)) != std::string::npos; start = at + 2)
        lines.Add(AData.substr(start, at - start));
    EXPECT_EQ(start, AData.size()) << "the output ends with CRLF";
    return lines;
}

TEST_F(CliCompose, WritesAMessageThatParsesBack) {
    std::string binary(5000, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = char(i * 7 + 3);
    const std::string file = Write("data.bin", binary);
    const std::string html = Write("page.html", "<p>caf\xC3\xA9</p>\n");
    const TqmCliTextRun run = RunPostgaugeText(
        {"compose", "--from", "Ann <ann@example.com>", "--to", "b@example.com,c@example.com",
         "--cc", "d@example.com", "--subject",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "--text", "Hello", "--html-file", html, "--attach", file, "--priority", "high"});
    ASSERT_EQ(run.Status, 0);
    const TStringList lines = SplitCrlf(run.Out);
    for (int i = 0; i < lines.Count(); ++i)
        ASSERT_EQ(lines[i].find_first_of("\r\n"), std::string::npos);

    TqmMailMessage message;
    std::string saved;
    message.OnSaveAttachment = [](TqmMailMessage*, TqmAttachmentBody*, std::string&,
                                  std::unique_ptr<TStream>& AData,
                                  bool&) { AData = std::make_unique<TMemoryStream>(); };
    message.OnAttachmentSaved = [&](TqmMailMessage*, TqmAttachmentBody*, const std::string&,
                                    TStream* AData) {
        saved = static_cast<TMemoryStream*>(AData)->DataString();
    };
    message.SetMessageSource(lines);
    EXPECT_EQ(message.Subject(), "Gr\xC3\xBC\xC3\x9F"
                                 "e");
    EXPECT_EQ(message.From().FullAddress(), "Ann <ann@example.com>");
    EXPECT_EQ(message.ToList().EmailAddresses(), "b@example.com, c@example.com");
    EXPECT_EQ(message.CCList().EmailAddresses(), "d@example.com");
    EXPECT_EQ(message.Priority(), mpHigh);
    EXPECT_EQ(message.MessageText().Text(), "<p>caf\xC3\xA9</p>\r\n");
    EXPECT_EQ(saved, binary);
}

TEST_F(CliCompose, WritesToAnOutputFileAndUuencodes) {
    const std::string file = Write("photo.jpg", "JPEG");
    const std::string output = FDir + "/out.eml";
    const TqmCliTextRun run =
        RunPostgaugeText({"compose", "--from", "a@example.com", "--to", "b@example.com", "--text",
                          "see", "--attach", file, "--uuencode", "--output", output});
    ASSERT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "");
    std::ifstream in(output, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(data.find("\r\nbegin 644 photo.jpg\r\n"), std::string::npos);
    EXPECT_EQ(data.find("MIME-Version"), std::string::npos);
}

// The message goes out as it is composed, into a file beside the target: a
// composition that fails half-way leaves the old file, with its mode.
TEST_F(CliCompose, FailedCompositionLeavesTheOutputFileAsItWas) {
    const std::string output = Write("out.eml", "the old message\r\n");
    std::filesystem::permissions(output, std::filesystem::perms(0640));
    const std::string large = Write("large.bin", std::string(3 << 20, '\x01'));
    const std::vector<std::string> args = {"compose",  "--from",   "a@x",
                                           "--to",     "b@x",      "--attach",
                                           large,      "--attach", FDir + "/missing.bin",
                                           "--output", output};
    EXPECT_EQ(RunPostgaugeText(args).Status, 66);
    std::ifstream in(output, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the old message\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FDir), {}), 2)
        << "no temporary file is left";

    const std::vector<std::string> good(args.begin(), args.begin() + 7);
    std::vector<std::string> run = good;
    run.insert(run.end(), {"--output", output});
    ASSERT_EQ(RunPostgaugeText(run).Status, 0);
    EXPECT_GT(std::filesystem::file_size(output), 4u << 20);
    EXPECT_EQ(std::filesystem::status(output).permissions(), std::filesystem::perms(0640));
}

TEST_F(CliCompose, UsageAndInputErrors) {
    const std::string text = Write("t.txt", "x");
    const struct {
        std::vector<std::string> Args;
        int Status;
    } cases[] = {
        {{"compose", "--to", "b@example.com"}, 64},
        {{"compose", "--from", "a@example.com"}, 64},
        {{"compose", "--from", "a@x", "--to", "b@x", "--text", "x", "--text-file", text}, 64},
        {{"compose", "--from", "a@x", "--to", "b@x", "--priority", "urgent"}, 64},
        {{"compose", "--from", "a@x", "--to", "b@x", "stray"}, 64},
        {{"compose", "--from", "a@x", "--to", "b@x", "--attach", FDir + "/missing.bin"}, 66},
        {{"compose", "--from", "a@x", "--to", "b@x", "--text-file", FDir + "/missing.txt"}, 66},
    };
    for (const auto& [args, status] : cases) {
        const TqmCliTextRun run = RunPostgaugeText(args);
        EXPECT_EQ(run.Status, status) << args.back();
        EXPECT_EQ(run.Out, "") << args.back();
    }
}

} // namespace
