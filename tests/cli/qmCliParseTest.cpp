// postgauge parse: the report it prints and the files it saves.

#include "qmCliTextRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

using ::testing::HasSubstr;

namespace {

class CliParse : public ::testing::Test {
protected:
    // Each test gets a new directory, so files of the same name in different tests, or in runs
    // side by side, do not meet.
    void SetUp() override {
        char pattern[] = "/tmp/qm-cli-parse-XXXXXX";
        FDir = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }
    // Binary mode keeps the line ends exactly as given, which matters for messages. The temporary
    // stream is closed at the end of its statement, so the file is complete before a program is
    // started on the returned path.
    std::string Write(const std::string& AName, const std::string& AData) const {
        std::ofstream(FDir + "/" + AName, std::ios::binary) << AData;
        return FDir + "/" + AName;
    }
    // Gives an empty string for a file that does not exist, so comparing with the expected content
    // also proves that the file is there.
    std::string Read(const std::string& APath) const {
        std::ifstream in(APath, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string FDir;
};

// "abc" and "def" in base64; names that try to leave the directory.
const char* const Message = "From: \"Ann A\" <ann@example.com>\n"
                            "To: b@example.com, c@example.com\n"
                            "Subject: =?utf-8?Q?caf=C3=A9?=\n"
                            "Date: Tue, 1 Feb 2022 10:20:30 +0100\n"
                            "Message-ID: <m1@example.com>\n"
                            "X-Priority: 1\n"
                            "X-Tag: \"quoted\" \\ value\n"
                            "MIME-Version: 1.0\n"
                            "Content-Type: multipart/mixed; boundary=\"b\"\n"
                            "\n"
                            "--b\n"
                            "Content-Type: text/plain; charset=iso-8859-1\n"
                            "Content-Transfer-Encoding: quoted-printable\n"
                            "\n"
                            "caf=E9\n"
                            "--b\n"
                            "Content-Type: application/octet-stream\n"
                            "Content-Disposition: attachment; filename=\"../../evil.txt\"\n"
                            "Content-Transfer-Encoding: base64\n"
                            "\n"
                            "YWJj\n"
                            "--b\n"
                            "Content-Type: application/octet-stream\n"
                            "Content-Disposition: attachment; filename=\"..\\\\..\\\\evil.txt\"\n"
                            "Content-Transfer-Encoding: base64\n"
                            "\n"
                            "ZGVm\n"
                            "--b--\n";

// Searches the printed text itself, so the checks also fix the layout: two spaces of indent for
// each level and one array element per line.
TEST_F(CliParse, PrintsTheJsonReport) {
    const TqmCliTextRun run = RunPostgaugeText({"parse", "--json", Write("m.eml", Message)});
    ASSERT_EQ(run.Status, 0);
    const std::string& out = run.Out;
    EXPECT_THAT(out, HasSubstr("\"subject\": \"caf\xC3\xA9\""));
    EXPECT_THAT(out, HasSubstr("\"from\": \"\\\"Ann A\\\" <ann@example.com>\""));
    EXPECT_THAT(out, HasSubstr("\"to\": [\n    \"b@example.com\",\n    \"c@example.com\"\n  ]"));
    EXPECT_THAT(out, HasSubstr("\"date\": \"2022-02-01T"));
    EXPECT_THAT(out, HasSubstr("\"messageId\": \"<m1@example.com>\""));
    EXPECT_THAT(out, HasSubstr("\"priority\": \"high\""));
    EXPECT_THAT(out, HasSubstr("\"messageFormat\": \"mime\""));
    // The bracket right after X-Tag shows that it is the only extra field; X-Priority is reported
    // as "priority" instead. The quotes and the backslash of its value must come out escaped.
    EXPECT_THAT(out,
                HasSubstr("\"extraFields\": [\n    \"X-Tag: \\\"quoted\\\" \\\\ value\"\n  ]"));
    // The body's =E9 is one byte in iso-8859-1 and must be printed as the UTF-8 bytes C3 A9. The
    // bare line feed of the input is reported as \r\n.
    EXPECT_THAT(out, HasSubstr("\"text\": \"caf\xC3\xA9\\r\\n\""));
    EXPECT_THAT(out, HasSubstr("\"encoding\": \"quoted-printable\""));
    // SHA-256 of "abc".
    EXPECT_THAT(
        out,
        HasSubstr(
            "\"sha256\": \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\""));
    // "YWJj" decodes to the three bytes "abc", so the size is that of the decoded content.
    EXPECT_THAT(out, HasSubstr("\"size\": 3"));
    // Python reads the report as JSON.
    const std::string report = Write("report.json", out);
    EXPECT_EQ(std::system(("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                           "assert len(d[\"bodies\"]) == 3' " +
                           QuoteShellWord(report))
                              .c_str()),
              0);
}

TEST_F(CliParse, ReadsStandardInputAndPrintsText) {
    const std::string file = Write("m.eml", "Subject: plain\r\n\r\nline one\r\nline two\r\n");
    // No file is named, so the message has to come from standard input; the shell does the
    // redirection.
    const std::string command = QuoteShellWord(QM_POSTGAUGE) + " parse < " + QuoteShellWord(file);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    // pclose returns the raw wait status; 0 means a normal exit with code 0.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_THAT(out, HasSubstr("Subject: plain\n"));
    // The input has no MIME-Version field, and the report names the format "uuencode" for it.
    EXPECT_THAT(out, HasSubstr("Message-Format: uuencode\n"));
    EXPECT_THAT(out, HasSubstr("Body 1: TqmTextBody\n"));
    EXPECT_THAT(out, HasSubstr("  | line one\n  | line two\n"));
}

// Both attachment names, one with slashes and one with backslashes, turn into ".._.._evil.txt"
// once the separators are replaced by '_'. That name is taken beforehand, so the first attachment
// must move on to "-1" and the second to yet another name.
TEST_F(CliParse, SavesAttachmentsInsideTheDirectoryWithoutReplacingFiles) {
    const std::string input = Write("m.eml", Message);
    const std::string out = FDir + "/out";
    std::filesystem::create_directory(out);
    std::ofstream(out + "/.._.._evil.txt") << "keep me";
    const TqmCliTextRun run = RunPostgaugeText({"parse", "--save-attachments", out, input});
    ASSERT_EQ(run.Status, 0);
    EXPECT_EQ(Read(out + "/.._.._evil.txt"), "keep me");
    EXPECT_EQ(Read(out + "/.._.._evil-1.txt"), "abc");
    // Compares contents without names, so the name of the second attachment is left open while a
    // lost, replaced or additional file is still noticed.
    std::multiset<std::string> contents;
    for (const auto& entry : std::filesystem::directory_iterator(out))
        contents.insert(Read(entry.path()));
    EXPECT_EQ(contents, (std::multiset<std::string>{"keep me", "abc", "def"}));
    // From the output directory, one step up is FDir and two steps up is /tmp, so these are the
    // places a name with ".." could reach. For /tmp the content is compared too, because an
    // unrelated file of that name may exist there.
    EXPECT_FALSE(std::filesystem::exists(FDir + "/evil.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil.txt") && Read("/tmp/evil.txt") == "abc");
    EXPECT_THAT(run.Out, HasSubstr("Saved: " + out + "/.._.._evil-1.txt\n"));

    // A directory that does not exist is answered with status 64, unlike an input file that does
    // not exist, which gives 66.
    EXPECT_EQ(RunPostgaugeText({"parse", "--save-attachments", FDir + "/none", input}).Status, 64);
    EXPECT_EQ(RunPostgaugeText({"parse", FDir + "/missing.eml"}).Status, 66);
}

// One base64 part "abc" with the given disposition parameters.
std::string NamedPart(const std::string& AType, const std::string& AParameters,
                      const std::string& AEncoding = "base64", const std::string& AData = "YWJj") {
    // The part opens with the delimiter "--b", so the message around it has to declare the
    // boundary b and add the closing "--b--" itself.
    return "--b\r\nContent-Type: " + AType + "\r\nContent-Disposition: " + AParameters +
           "\r\nContent-Transfer-Encoding: " + AEncoding + "\r\n\r\n" + AData + "\r\n";
}

// Five parts go in and four files come out: the inline part with a file name is saved, the one
// without a name is not.
TEST_F(CliParse, SavesEveryNamedPartUnderAShortSafeName) {
    // The names are 296 + 4 = 300 and 4996 + 4 = 5000 characters long, both above the 255 bytes
    // that common file systems allow for one name.
    const std::string long300 = std::string(296, 'a') + ".pdf";
    const std::string long5000 = std::string(4996, 'b') + ".txt";
    const std::string message =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
        NamedPart("application/pdf", "attachment; filename=\"" + long300 + "\"") +
        NamedPart("text/plain", "attachment; filename=\"" + long5000 + "\"") +
        NamedPart("application/octet-stream",
                  "attachment; filename*=utf-8''esc%1B%5B31mred%07bell%08bs%0Dcr%0Alf%7F.bin") +
        NamedPart("text/plain", "inline; filename=\"notes.txt\"", "7bit", "inline notes") +
        NamedPart("text/plain", "inline", "7bit", "unnamed text") + "--b--\r\n";
    const std::string out = FDir + "/out";
    std::filesystem::create_directory(out);
    const TqmCliTextRun run =
        RunPostgaugeText({"parse", "--save-attachments", out, Write("m.eml", message)});
    ASSERT_EQ(run.Status, 0);
    std::map<std::string, std::string> saved;
    for (const auto& entry : std::filesystem::directory_iterator(out))
        saved[entry.path().filename().string()] = Read(entry.path());
    ASSERT_EQ(saved.size(), 4u);
    for (const auto& [name, data] : saved) {
        EXPECT_LE(name.size(), 255u);
        // The cast matters where char is signed: a byte of a UTF-8 character would be negative
        // there and wrongly count as below 0x20.
        for (const char c : name)
            EXPECT_FALSE(uint8_t(c) < 0x20 || c == 0x7F) << name;
    }
    // Finds a file by how its name starts and ends, because the test does not fix where a long
    // name is cut, only that its extension survives.
    const auto named = [&](const std::string& AStart, const std::string& AEnd) {
        for (const auto& [name, data] : saved)
            if (name.rfind(AStart, 0) == 0 && name.size() >= AEnd.size() &&
                name.compare(name.size() - AEnd.size(), AEnd.size(), AEnd) == 0)
                return data;
        return std::string("(missing)");
    };
    EXPECT_EQ(named("aaaa", ".pdf"), "abc");
    EXPECT_EQ(named("bbbb", ".txt"), "abc");
    // Each control character becomes one '_': %1B, %07, %08, %0D, %0A and %7F. The %5B is a plain
    // '[' and stays. Indexing the map adds an empty entry for an unknown name, so the number of
    // files had to be checked earlier.
    EXPECT_EQ(saved["esc_[31mred_bell_bs_cr_lf_.bin"], "abc");
    EXPECT_EQ(saved["notes.txt"], "inline notes");
    EXPECT_THAT(run.Out, HasSubstr("File-Name: notes.txt\n"));
}

// Nests 100000 multiparts with the boundaries b0 to b99999. Code that called itself once per level
// could run out of stack at this depth.
TEST_F(CliParse, DeeplyNestedMessagesArePrinted) {
    constexpr int depth = 100000;
    std::string message = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
    // Part i opens inside boundary i - 1 and declares boundary i; b0 is already declared by the
    // message header, so the loop starts at 1.
    for (int i = 1; i < depth; ++i)
        message += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
                   std::to_string(i) + "\r\n\r\n";
    message += "--b" + std::to_string(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
    // Closes the boundaries from the innermost outwards, since each one must end inside the part
    // that holds it.
    for (int i = depth - 1; i >= 0; --i)
        message += "--b" + std::to_string(i) + "--\r\n";
    const std::string input = Write("deep.eml", message);
    // The text and the JSON report are each run, as both have to walk the full depth.
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"parse", input};
        if (json)
            args.insert(args.begin() + 1, "--json");
        const TqmCliTextRun run = RunPostgaugeText(args);
        EXPECT_EQ(run.Status, 0) << json;
        EXPECT_THAT(run.Out, HasSubstr("multipart/mixed")) << json;
    }
}

// The part that cannot be saved stands between two that can, so "last.bin" shows that the program
// goes on after the failure.
TEST_F(CliParse, AFileThatCannotBeSavedLeavesTheOthersSaved) {
    const std::string out = FDir + "/out";
    std::filesystem::create_directory(out);
    // Every name that "taken.bin" could get is in use.
    std::ofstream(out + "/taken.bin") << "old";
    // Occupies taken-1.bin to taken-9999.bin, so that the search for a free numbered name has to
    // give up.
    for (int number = 1; number < 10000; ++number)
        std::ofstream(out + "/taken-" + std::to_string(number) + ".bin") << "old";
    const std::string message =
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
        NamedPart("application/octet-stream", "attachment; filename=\"first.bin\"") +
        NamedPart("application/octet-stream", "attachment; filename=\"taken.bin\"") +
        NamedPart("application/octet-stream", "attachment; filename=\"last.bin\"") + "--b--\r\n";
    const TqmCliTextRun run =
        RunPostgaugeText({"parse", "--save-attachments", out, Write("m.eml", message)});
    // The failure is still told by the exit status, although the other files were saved and
    // reported.
    EXPECT_EQ(run.Status, 74);
    EXPECT_EQ(Read(out + "/first.bin"), "abc");
    EXPECT_EQ(Read(out + "/last.bin"), "abc");
    EXPECT_EQ(Read(out + "/taken.bin"), "old");
    EXPECT_THAT(run.Out, HasSubstr("Saved: " + out + "/last.bin\n"));
}

} // namespace
