// Runs the built postgauge program: its command framework and the encode and
// decode subcommands, which must write exactly what TqmEncoder produces.

#include "postgauge/text/qmEncoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace {

// Drives the built program through the shell and compares its output files with what TqmEncoder
// gives in memory. The fixture gives each test a directory of its own; Run and RunPiped write the
// input there, redirect both output streams into it, and Finish reads them back into a TRun.
// EncoderOutput supplies the expected bytes, so the tests check the program's reading, writing and
// option handling rather than the encodings themselves. Inputs are sized to cross the block and
// batch limits, where streaming could differ from coding in one piece.
struct TRun {
    int Status = -1;
    std::string Out, Err;
};

class PostgaugeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run at the same time in
        // separate directories.
        FDir = std::filesystem::temp_directory_path() /
               ("qmCli." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(FDir);
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }

    std::string PathOf(const std::string& name) const { return (FDir / name).string(); }

    std::string WriteFile(const std::string& name, const std::string& data) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a command can open the file.
        std::ofstream(PathOf(name), std::ios::binary) << data;
        return PathOf(name);
    }

    static std::string ReadFile(const std::string& path) {
        // Binary mode and stream buffer iterators keep each byte, including whitespace and CR; a
        // file that cannot be opened reads as empty.
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // Runs postgauge with args (shell words) and input on standard input.
    TRun Run(const std::string& args, const std::string& input = {}) const {
        const std::string in = WriteFile("stdin", input);
        // The args text goes to the shell unquoted so that it can hold several words, which is why
        // callers put single quotes around paths. Each run overwrites the files stdin, stdout and
        // stderr in FDir, so tests must not use those names for their own data.
        const std::string command = std::string("'") + QM_POSTGAUGE + "' " + args + " <'" + in +
                                    "' >'" + PathOf("stdout") + "' 2>'" + PathOf("stderr") + "'";
        return Finish(std::system(command.c_str()));
    }

    // The same with standard input from a pipe, whose length is unknown.
    TRun RunPiped(const std::string& args, const std::string& input) const {
        const std::string in = WriteFile("stdin", input);
        // The status of a shell pipeline is that of its last command, so the result is postgauge's
        // and not cat's.
        const std::string command = "cat '" + in + "' | '" + QM_POSTGAUGE + "' " + args + " >'" +
                                    PathOf("stdout") + "' 2>'" + PathOf("stderr") + "'";
        return Finish(std::system(command.c_str()));
    }

    TRun Finish(int status) const {
        TRun run;
        // The value from std::system is a wait status and has to be unpacked: an exit with 64
        // reads as 64, while a shell ended by a signal gives -1, which no expected status matches.
        run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.Out = ReadFile(PathOf("stdout"));
        run.Err = ReadFile(PathOf("stderr"));
        return run;
    }

    static std::string RandomBytes(size_t size, unsigned seed) {
        // The C++ standard fixes the sequence of mt19937, so a seed gives the same bytes on each
        // run and platform, and a failure can be repeated.
        std::mt19937 random(seed);
        std::string data(size, '\0');
        for (char& c : data)
            c = char(random() & 0xFF);
        return data;
    }

    std::filesystem::path FDir;
};

// Builds the expected output in memory, with the same settings that the command line options stand
// for. Callers that pass no options to the program pass 76 and false here.
std::string EncoderOutput(TqmEncodeMethod method, int charsPerLine, bool suppress, bool encode,
                          const std::string& data) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(method);
    encoder.SetCharsPerLine(charsPerLine);
    encoder.SetSuppressCrlf(suppress);
    TMemoryStream source(data), destination;
    if (encode)
        encoder.Encode(source, destination);
    else
        encoder.Decode(source, destination);
    return destination.DataString();
}

TEST_F(PostgaugeTest, HelpListsTheSubcommandsAndVersion) {
    const TRun help = Run("--help");
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("\n  encode "), std::string::npos) << help.Out;
    EXPECT_NE(help.Out.find("\n  decode "), std::string::npos) << help.Out;
    const TRun version = Run("--version");
    EXPECT_EQ(version.Status, 0);
    EXPECT_TRUE(version.Out.starts_with("postgauge ")) << version.Out;
    const TRun sub = Run("encode --help");
    EXPECT_EQ(sub.Status, 0);
    EXPECT_TRUE(sub.Out.starts_with("usage: postgauge encode --method")) << sub.Out;
    // Thirty characters reach just into "--meth", enough to show that "help decode" prints the
    // usage of decode. Shorter output would merely compare unequal.
    EXPECT_EQ(Run("help decode").Out.substr(0, 30), "usage: postgauge decode --meth");
}

TEST_F(PostgaugeTest, UsageErrorsExitWithStatus64) {
    // Each message is a fragment looked for in standard error. The first row runs the program with
    // no arguments at all. The -1 row shows that a word starting with a dash is still taken as the
    // option's value and then refused as a number. The last row shows that the line length belongs
    // to encode alone.
    const std::pair<std::string, std::string> cases[] = {
        {"", "usage: postgauge <command>"},
        {"nosuch", "unknown command \"nosuch\""},
        {"encode", "option --method is required"},
        {"encode --method", "option --method needs a value"},
        {"encode --method rot13", "must be one of base64|quoted-printable|uuencode|8bit"},
        {"encode --method base64 --chars-per-line x", "needs an integer"},
        {"encode --method base64 --chars-per-line -1", "needs an integer"},
        {"encode --method base64 --verbose", "unknown option --verbose"},
        {"encode --method base64 --method uuencode", "given more than once"},
        {"encode --method base64 --suppress-crlf=yes", "takes no value"},
        {"encode --method base64 a b", "unexpected argument \"b\""},
        {"decode --method base64 --chars-per-line 76", "unknown option --chars-per-line"},
    };
    for (const auto& [args, message] : cases) {
        const TRun run = Run(args);
        EXPECT_EQ(run.Status, 64) << args;
        EXPECT_NE(run.Err.find(message), std::string::npos) << args << ": " << run.Err;
        // Nothing may reach standard output before the command line has been accepted, or a
        // pipeline would receive part of a result.
        EXPECT_EQ(run.Out, "") << args;
    }
}

TEST_F(PostgaugeTest, EncodeWritesWhatTheEncoderWrites) {
    // Random bytes cover binary input, and the two lines at the end add real line breaks, one of
    // them after a space, which matter to quoted-printable.
    const std::string data = RandomBytes(70000, 1) + "line one \r\nline two\r\n";
    const std::string file = WriteFile("data", data);
    // Rows without --chars-per-line expect 76, so they also pin the program's default. Values are
    // given both as a separate word and after an equals sign, and both forms must parse alike.
    const struct {
        std::string Args;
        TqmEncodeMethod Method;
        int CharsPerLine;
        bool Suppress;
    } cases[] = {
        {"--method base64", cmBase64, 76, false},
        {"--method=base64 --chars-per-line 50", cmBase64, 50, false},
        {"--method base64 --suppress-crlf", cmBase64, 76, true},
        {"--method quoted-printable", cmQuotedPrintable, 76, false},
        {"--method quoted-printable --chars-per-line=20", cmQuotedPrintable, 20, false},
        {"--method quoted-printable --suppress-crlf", cmQuotedPrintable, 76, true},
        {"--method uuencode", cmUUEncode, 76, false},
        {"--method uuencode --chars-per-line 0", cmUUEncode, 0, false},
        {"--method uuencode --suppress-crlf", cmUUEncode, 76, true},
        {"--method 8bit", cm8Bit, 76, false},
    };
    for (const auto& c : cases) {
        const std::string expected =
            EncoderOutput(c.Method, c.CharsPerLine, c.Suppress, true, data);
        const TRun fromFile = Run("encode " + c.Args + " '" + file + "'");
        EXPECT_EQ(fromFile.Status, 0) << c.Args << fromFile.Err;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing tens of thousands of binary
        // bytes.
        EXPECT_TRUE(fromFile.Out == expected) << c.Args;
        EXPECT_EQ(fromFile.Err, "") << c.Args;
        const TRun fromPipe = RunPiped("encode " + c.Args, data);
        EXPECT_TRUE(fromPipe.Out == expected) << c.Args;
        // A lone "-" names standard input, here a regular file, so the three runs cover a named
        // file, a pipe and a redirection.
        const TRun fromRedirect = Run("encode " + c.Args + " -", data);
        EXPECT_TRUE(fromRedirect.Out == expected) << c.Args;
    }
}

TEST_F(PostgaugeTest, DecodeReversesEncode) {
    // Encoded, more than the 1 MiB batches that decode reads base64 in.
    const std::string data = RandomBytes((800 << 10) + 7, 2);
    for (const char* method : {"base64", "quoted-printable", "uuencode", "8bit"}) {
        const TRun encoded = Run(std::string("encode --method ") + method, data);
        // Stops here on failure, since decoding a broken encoding would only add misleading
        // errors.
        ASSERT_EQ(encoded.Status, 0) << method;
        const TRun decoded = RunPiped(std::string("decode --method ") + method, encoded.Out);
        EXPECT_EQ(decoded.Status, 0) << method << decoded.Err;
        EXPECT_TRUE(decoded.Out == data) << method;
    }
}

TEST_F(PostgaugeTest, FilesOfManyBlocksCodeAsInMemory) {
    // Files are read ahead and written behind in blocks of 1 MiB.
    const std::string data = RandomBytes((5 << 20) + 12345, 4);
    const std::string file = WriteFile("data", data);
    for (const auto method : {cmBase64, cmQuotedPrintable, cmUUEncode, cm8Bit}) {
        const std::string name = method == cmBase64            ? "base64"
                                 : method == cmQuotedPrintable ? "quoted-printable"
                                 : method == cmUUEncode        ? "uuencode"
                                                               : "8bit";
        const TRun encoded = Run("encode --method " + name + " '" + file + "'");
        ASSERT_EQ(encoded.Status, 0) << name << encoded.Err;
        // The encoded file is compared with the in-memory result before it is decoded; a round
        // trip alone would miss an error that both directions share.
        EXPECT_TRUE(encoded.Out == EncoderOutput(method, 76, false, true, data)) << name;
        const TRun decoded =
            Run("decode --method " + name + " '" + WriteFile("encoded", encoded.Out) + "'");
        EXPECT_EQ(decoded.Status, 0) << name << decoded.Err;
        EXPECT_TRUE(decoded.Out == data) << name;
    }
}

TEST_F(PostgaugeTest, DecodeErrorKeepsTheBatchesBeforeIt) {
    // Line breaks are suppressed so that offsets can be worked out: 3 MiB of data become exactly 4
    // MiB of base64.
    std::string encoded = EncoderOutput(cmBase64, 76, true, true, RandomBytes(3 << 20, 5));
    // The offset is 2.5 MiB, in the middle of the third 1 MiB batch, and '*' is not in the base64
    // alphabet.
    encoded[(5 << 20) / 2] = '*';
    TqmEncoder encoder;
    encoder.SetBatchSize(1 << 20);
    TMemoryStream source(encoded), expected;
    EXPECT_THROW(encoder.Decode(source, expected), EqmEncoderError);
    // A batch of 1048576 characters decodes to 786432 bytes (3 << 18), so two give 1572864. The
    // third batch adds nothing, not even the good part before the bad character.
    EXPECT_EQ(expected.Size(), 2 * (3 << 18)); // the two whole batches before the bad one
    const TRun run = Run("decode --method base64 '" + WriteFile("bad", encoded) + "'");
    EXPECT_EQ(run.Status, 65);
    // The size is checked first because it says more on failure than the byte comparison that
    // follows.
    EXPECT_EQ(run.Out.size(), size_t(expected.Size()));
    EXPECT_TRUE(run.Out == expected.DataString());
}

TEST_F(PostgaugeTest, WriteErrorFailsTheRun) {
    // Output to a regular file is written behind by a thread: a write that
    // fails there (here: past a file size limit of 2 MiB, in the shell's
    // 512-byte units) must still fail the run, with what came before it written.
    const std::string data = RandomBytes(6 << 20, 6);
    const std::string encoded = EncoderOutput(cmBase64, 76, false, true, data);
    const std::string file = WriteFile("encoded", encoded);
    // Both outputs are far larger than the limit: decoding gives the 6 MiB of data, and 8bit
    // passes the base64 text through unchanged.
    const std::pair<const char*, const std::string&> cases[] = {
        {"decode --method base64 ", data},
        {"encode --method 8bit ", encoded},
    };
    for (const auto& [args, output] : cases) {
        // Ignoring XFSZ matters: by default that signal kills a process that writes past the
        // limit, while an ignored one makes the write fail with an error the program can report.
        // Both the ignored signal and the limit carry over to the program that the inner shell
        // starts. 4096 units of 512 bytes make 2 MiB.
        const std::string command = "sh -c \"trap '' XFSZ; ulimit -f 4096; '" +
                                    std::string(QM_POSTGAUGE) + "' " + args + "'" + file + "' >'" +
                                    PathOf("stdout") + "' 2>'" + PathOf("stderr") + "'\"";
        const TRun run = Finish(std::system(command.c_str()));
        EXPECT_EQ(run.Status, 74) << args;
        EXPECT_NE(run.Err.find("Stream write error."), std::string::npos) << args << run.Err;
        // The file must hold exactly the first 2 MiB of the right output: nothing lost before the
        // failing write and nothing out of order.
        EXPECT_TRUE(run.Out == output.substr(0, 2 << 20)) << args << run.Out.size();
    }
}

TEST_F(PostgaugeTest, QuotedPrintableKeepsABreakAtTheBlockEdge) {
    // The CR of this break sits 3 bytes before the end of the encoder's first block.
    std::string text;
    // 21844 lines of 3 bytes fill offsets 0 to 65531, so the b is at 65532 and its CR at 65533,
    // which puts the end of the block at 65536.
    for (int i = 0; i < 21844; ++i)
        text += "a\r\n";
    text += "b\r\nafter\r\n";
    const TRun encoded = RunPiped("encode --method quoted-printable", text);
    EXPECT_EQ(encoded.Status, 0);
    // "=0A" would mean that the LF had been cut off from its CR and encoded as a lone byte. The
    // text needs no encoding at all, so the output must equal the input.
    EXPECT_EQ(encoded.Out.find("=0A"), std::string::npos);
    EXPECT_TRUE(encoded.Out == text);
    EXPECT_TRUE(RunPiped("decode --method quoted-printable", encoded.Out).Out == text);
}

TEST_F(PostgaugeTest, SuiteErrorsPrintTheirMessage) {
    // The first line is sound and decodes to "abc"; the '*' in the second is the wrong symbol.
    const TRun bad = Run("decode --method base64", "YWJj\r\nYW*j");
    EXPECT_EQ(bad.Status, 65);
    EXPECT_EQ(bad.Err, "postgauge decode: Wrong symbols in source stream.\n");
    const TRun tolerant = Run("decode --method base64 --continue-on-error", "YWJj\r\nYW*j");
    EXPECT_EQ(tolerant.Status, 0);
    // YWJj gives "abc", and the YW before the '*' still holds one whole byte, the last "a". The j
    // after it adds nothing.
    EXPECT_EQ(tolerant.Out, "abca");
    const TRun missing = Run("encode --method base64 '" + PathOf("nothing") + "'");
    EXPECT_EQ(missing.Status, 66);
    EXPECT_NE(missing.Err.find("nothing"), std::string::npos) << missing.Err;
}

TEST_F(PostgaugeTest, EmptyInputGivesEmptyOutput) {
    for (const char* method : {"base64", "quoted-printable", "uuencode", "8bit"}) {
        // Run's default input is an empty string, so standard input is an empty file. No method
        // may write a header, a trailer or a line break for it.
        const TRun run = Run(std::string("encode --method ") + method);
        EXPECT_EQ(run.Status, 0);
        EXPECT_EQ(run.Out, "") << method;
    }
}

TEST_F(PostgaugeTest, ProgressBarOnlyOnATerminal) {
    // The extra 4096 bytes put the size just over 1 MiB, and it still shows as "1.0 MiB" below.
    const std::string file = WriteFile("big", RandomBytes((1 << 20) + 4096, 3));
    // Standard error is a file here: no bar.
    const TRun quiet = Run("encode --method base64 '" + file + "'");
    EXPECT_EQ(quiet.Status, 0);
    EXPECT_EQ(quiet.Err, "");
    if (system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script (util-linux) is not installed";
    // Under a terminal (script gives the program one), the bar is drawn.
    const std::string typescript = PathOf("typescript");
    // The program's standard output goes to /dev/null inside the terminal session, so the
    // typescript records just what is written to standard error. With -e, script returns the
    // program's own exit status, which the assertion below relies on.
    const std::string command = "script -q -e -c \"'" + std::string(QM_POSTGAUGE) +
                                "' encode --method base64 '" + file + "' >/dev/null\" '" +
                                typescript + "' </dev/null >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string screen = ReadFile(typescript);
    EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
    EXPECT_NE(screen.find("1.0 MiB"), std::string::npos) << screen;
    // A small input draws nothing even on a terminal.
    const std::string small = WriteFile("small", "abc");
    const std::string smallCommand = "script -q -e -c \"'" + std::string(QM_POSTGAUGE) +
                                     "' encode --method base64 '" + small + "' >/dev/null\" '" +
                                     typescript + "' </dev/null >/dev/null";
    ASSERT_EQ(std::system(smallCommand.c_str()), 0);
    // The second script run replaces the typescript, so a percent sign from the first bar cannot
    // be found here.
    EXPECT_EQ(ReadFile(typescript).find('%'), std::string::npos);
}

} // namespace
