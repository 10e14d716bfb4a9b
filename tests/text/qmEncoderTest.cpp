#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmTranslator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace qm;

namespace {

std::string Encode(TqmEncoder& encoder, const std::string& data) {
    TMemoryStream source(data), destination;
    encoder.Encode(source, destination);
    return destination.DataString();
}

std::string Decode(TqmEncoder& encoder, const std::string& data) {
    TMemoryStream source(data), destination;
    encoder.Decode(source, destination);
    return destination.DataString();
}

// An encoder set up for one method.
struct TTestEncoder : TqmEncoder {
    explicit TTestEncoder(TqmEncodeMethod method, int charsPerLine = 76,
                          bool suppressCrlf = false) {
        SetEncodeMethod(method);
        SetCharsPerLine(charsPerLine);
        SetSuppressCrlf(suppressCrlf);
    }
};

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = char(random() & 0xFF);
    return data;
}

// Empty when equal, else where the texts part (keeps failures on big data short).
std::string Difference(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return {};
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    const size_t from = at < 20 ? 0 : at - 20;
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
           ", first difference at " + std::to_string(at) + ": \"" + actual.substr(from, 40) +
           "\" vs \"" + expected.substr(from, 40) + "\"";
}

std::vector<std::string> SplitCrlf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
        lines.push_back(text.substr(start, at - start));
    lines.push_back(text.substr(start));
    return lines;
}

// A source like a pipe: short reads and a length that is not known in advance.
class TPipeLikeStream : public TStream {
public:
    TPipeLikeStream(std::string data, size_t chunk) : FData(std::move(data)), FChunk(chunk) {}
    int64_t Read(void* buffer, int64_t count) override {
        const size_t n = std::min({size_t(count), FChunk, FData.size() - FPosition});
        std::memcpy(buffer, FData.data() + FPosition, n);
        FPosition += n;
        return int64_t(n);
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return int64_t(FPosition); }
    int64_t Size() override { return int64_t(FPosition); }

private:
    std::string FData;
    size_t FChunk;
    size_t FPosition = 0;
};

// A destination that is not a memory stream, as standard output is.
class TSinkStream : public TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override {
        FData.append(static_cast<const char*>(buffer), size_t(count));
        return count;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return int64_t(FData.size()); }
    int64_t Size() override { return int64_t(FData.size()); }
    const std::string& Data() const { return FData; }

private:
    std::string FData;
};

// What the encoder makes of data from a memory stream into a memory stream;
// the path of the command line (a pipe into a plain stream) must agree.
std::string Through(TqmEncoder& encoder, bool encode, const std::string& data) {
    TMemoryStream memory(data), memoryOut;
    TPipeLikeStream pipe(data, 4099);
    TSinkStream sink;
    if (encode) {
        encoder.Encode(memory, memoryOut);
        encoder.Encode(pipe, sink);
    } else {
        encoder.Decode(memory, memoryOut);
        encoder.Decode(pipe, sink);
    }
    EXPECT_EQ(Difference(sink.Data(), memoryOut.DataString()), "") << "pipe and memory differ";
    return memoryOut.DataString();
}

// The encoder works through blocks of 64 KiB; base64 and uuencode encoding
// through whole lines of them (65493 bytes for 57 per line; base64 without
// breaks 65535), base64 decoding through BatchSize bytes.
constexpr size_t blockSize = 64 * 1024;

// Bytes (and pairs) that some encoder or decoder treats specially.
const std::string specialBytes[] = {"\r", "\n", "\r\n", "=", " ", "\t", " \r\n", "=\r\n", "\r\r\n"};

// Text lines of 50 characters with CR LF, which quoted-printable leaves alone.
std::string TextLines(size_t size) {
    const std::string line = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVW\r\n";
    std::string text;
    while (text.size() < size)
        text += line;
    text.resize(size);
    return text;
}

// Every offset from 8 before an edge to 8 after it.
std::vector<size_t> OffsetsAround(size_t edge) {
    std::vector<size_t> offsets;
    for (size_t at = edge - 8; at <= edge + 8; ++at)
        offsets.push_back(at);
    return offsets;
}

TEST(TqmEncoderTest, DefaultsOfANewEncoder) {
    TqmEncoder encoder;
    EXPECT_EQ(encoder.EncodeMethod(), cmBase64);
    EXPECT_EQ(encoder.CharsPerLine(), 76);
    EXPECT_FALSE(encoder.SuppressCrlf());
    EXPECT_EQ(encoder.BatchSize(), 8192);
    EXPECT_FALSE(encoder.AllowESC());
    EXPECT_EQ(encoder.CharSet(), "");
    EXPECT_EQ(encoder.ErrorProcessing(), epStop);
}

TEST(TqmEncoderTest, SettersRaiseOnChangedOnlyOnChange) {
    TqmEncoder encoder;
    int changes = 0;
    encoder.OnChanged = [&](TComponent*) { ++changes; };
    encoder.SetCharsPerLine(76);
    encoder.SetEncodeMethod(cmBase64);
    EXPECT_EQ(changes, 0);
    encoder.SetCharsPerLine(60);
    encoder.SetCharSet("utf-8");
    EXPECT_EQ(changes, 2);
}

TEST(TqmEncoderTest, EffectiveCharsPerLine) {
    const struct {
        TqmEncodeMethod Method;
        int Requested, Effective;
    } cases[] = {
        {cmBase64, 76, 76},
        {cmBase64, 77, 80},
        {cmBase64, 81, 80},
        {cmBase64, 82, 84},
        {cmBase64, 50, 64},
        {cmBase64, 0, 76},
        {cmBase64, -5, 76},
        {cmBase64, 2147483647, 2147483640},
        {cmQuotedPrintable, 76, 76},
        {cmQuotedPrintable, 200, 132},
        {cmQuotedPrintable, 2, 4},
        {cmQuotedPrintable, 0, 76},
        {cmUUEncode, 76, 76},
        {cmUUEncode, 1, 3},
        {cmUUEncode, 0, 76},
        // a uuencoded line's length character holds at most 63 bytes
        {cmUUEncode, 132, 84},
        {cmNone, 500, 500},
        {cm8Bit, 0, 76},
    };
    for (const auto& c : cases) {
        TTestEncoder encoder(c.Method, c.Requested);
        EXPECT_EQ(encoder.GetEffectiveCharsPerLine(), c.Effective)
            << "method " << c.Method << ", requested " << c.Requested;
    }
}

TEST(TqmEncoderTest, Base64KnownValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "YWJj"},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abcdef", "YWJjZGVm"},
        {"abcdefg", "YWJjZGVmZw=="},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [plain, encoded] : cases) {
        TqmEncoder encoder;
        EXPECT_EQ(Encode(encoder, plain), encoded);
        EXPECT_EQ(Decode(encoder, encoded), plain);
    }
}

TEST(TqmEncoderTest, EmptySourceGivesNothingForEveryMethod) {
    for (TqmEncodeMethod method : {cmNone, cmQuotedPrintable, cmBase64, cmUUEncode, cm8Bit}) {
        for (bool suppress : {false, true}) {
            TTestEncoder encoder(method, 76, suppress);
            int reports = 0;
            encoder.OnProgress = [&](TPersistent*, int64_t, int64_t) { ++reports; };
            EXPECT_EQ(Encode(encoder, ""), "") << method;
            EXPECT_EQ(Decode(encoder, ""), "") << method;
            EXPECT_EQ(reports, 0) << method;
        }
    }
}

TEST(TqmEncoderTest, Base64LineLayout) {
    const std::string data = RandomBytes(1000, 1);
    const struct {
        int CharsPerLine;
        bool Suppress;
        size_t LineLength;
    } cases[] = {
        {76, false, 76}, {0, false, 76}, {50, false, 64}, {77, false, 80}, {76, true, 1336}};
    for (const auto& c : cases) {
        TTestEncoder encoder(cmBase64, c.CharsPerLine, c.Suppress);
        const std::string encoded = Encode(encoder, data);
        EXPECT_FALSE(encoded.ends_with("\r\n"));
        const auto lines = SplitCrlf(encoded);
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            ASSERT_EQ(lines[i].size(), c.LineLength) << "line " << i;
        EXPECT_LE(lines.back().size(), c.LineLength);
        EXPECT_EQ(lines.size(), (1336 + c.LineLength - 1) / c.LineLength);
        EXPECT_EQ(Decode(encoder, encoded), data);
    }
}

TEST(TqmEncoderTest, Base64DecodingSkipsBreaksSpacesAndFill) {
    const std::pair<std::string, std::string> cases[] = {
        {"YW Jj", "abc"},
        {"YW\r\nJj\n", "abc"},
        {"Y=W=J=j", "abc"},
        {"YQ", "a"}, // one or two trailing characters give no byte or one byte
        {"YWJjZ", "abc"},
        // fill characters do not reset the state: padded blocks do not concatenate
        {"YQ==YQ==", std::string("a\x06\x10", 3)},
    };
    for (const auto& [encoded, plain] : cases) {
        TqmEncoder encoder;
        EXPECT_EQ(Decode(encoder, encoded), plain) << encoded;
    }
}

TEST(TqmEncoderTest, Base64BadSymbol) {
    TqmEncoder encoder;
    try {
        Decode(encoder, "YW*j");
        FAIL() << "no error";
    } catch (const EqmEncoderError& e) {
        EXPECT_STREQ(e.what(), "Wrong symbols in source stream.");
        EXPECT_EQ(e.ErrorCode(), -2);
    }
    encoder.SetErrorProcessing(epContinue);
    EXPECT_EQ(Decode(encoder, "YW*j"), "a");
    // the rest of the source is ignored, also later batches
    encoder.SetBatchSize(2);
    EXPECT_EQ(Decode(encoder, "YWJj*YWJj"), "abc");
}

TEST(TqmEncoderTest, Base64BatchesCarryTheStateOver) {
    const std::string data = RandomBytes(3000, 2);
    TqmEncoder encoder;
    const std::string encoded = Encode(encoder, data);
    for (int batch : {1, 2, 3, 5, 7, 76, 77, 78, 0, -3}) {
        encoder.SetBatchSize(batch);
        EXPECT_EQ(Decode(encoder, encoded), data) << "batch " << batch;
    }
}

TEST(TqmEncoderTest, UnsupportedMethod) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(TqmEncodeMethod(5)); // past the last method, within the type
    try {
        Encode(encoder, "x");
        FAIL() << "no error";
    } catch (const EqmEncoderError& e) {
        EXPECT_STREQ(e.what(), "Unsupported format.");
        EXPECT_EQ(e.ErrorCode(), -1);
    }
    EXPECT_THROW(Decode(encoder, "x"), EqmEncoderError);
    EXPECT_EQ(Encode(encoder, ""), "");
}

TEST(TqmEncoderTest, CopyMethodsKeepBytes) {
    const std::string data = RandomBytes(5000, 3);
    for (TqmEncodeMethod method : {cmNone, cm8Bit}) {
        TTestEncoder encoder(method);
        EXPECT_EQ(Encode(encoder, data), data);
        EXPECT_EQ(Decode(encoder, data), data);
    }
}

TEST(TqmEncoderTest, QuotedPrintableEncoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"a=b", "a=3Db"},
        {"a\tb", "a=09b"},
        {"caf\xE9", "caf=E9"},
        {"a b", "a b"},
        {"a\r\nb", "a\r\nb"},
        {"a\nb", "a=0Ab"},
        {"a\rb", "a=0Db"},
        {"a\r\r\nb", "a=0D\r\nb"},
        {std::string("\0\x7f", 2), "=00=7F"},
        // a space that ends a line is escaped so that stripping cannot lose it
        {"a \r\nb", "a=20\r\nb"},
        {"a  ", "a =20"},
        {"a \r", "a=20=0D"},
        // a CR as the source's last byte is kept
        {"a\r", "a=0D"},
    };
    for (const auto& [plain, encoded] : cases) {
        TTestEncoder encoder(cmQuotedPrintable);
        EXPECT_EQ(Encode(encoder, plain), encoded);
        EXPECT_EQ(Decode(encoder, encoded), plain);
    }
}

TEST(TqmEncoderTest, QuotedPrintableSoftBreaks) {
    TTestEncoder encoder(cmQuotedPrintable);
    const std::string hundred(100, 'x');
    EXPECT_EQ(Encode(encoder, hundred), std::string(71, 'x') + "=\r\n" + std::string(29, 'x'));
    // the break comes before a byte once a line has more than 70 characters
    EXPECT_EQ(Encode(encoder, std::string(70, 'x') + "\xE9\xE9"),
              std::string(70, 'x') + "=E9=\r\n=E9");
    encoder.SetCharsPerLine(20);
    EXPECT_EQ(SplitCrlf(Encode(encoder, hundred))[0], std::string(15, 'x') + "=");
    encoder.SetSuppressCrlf(true);
    EXPECT_EQ(Encode(encoder, hundred), hundred);
}

TEST(TqmEncoderTest, QuotedPrintableLinesStayWithinTheirLength) {
    const std::string data = RandomBytes(20000, 4);
    for (int chars : {1, 4, 5, 6, 7, 10, 76, 132}) {
        TTestEncoder encoder(cmQuotedPrintable, chars);
        const std::string encoded = Encode(encoder, data);
        const size_t limit = size_t(std::max(encoder.GetEffectiveCharsPerLine(), 4));
        for (const std::string& line : SplitCrlf(encoded))
            ASSERT_LE(line.size(), limit) << "chars per line " << chars;
        EXPECT_EQ(Decode(encoder, encoded), data) << "chars per line " << chars;
    }
}

TEST(TqmEncoderTest, QuotedPrintableDecoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"a=3Db", "a=b"},
        {"a=3db", "a=b"},
        {"a=\r\nb", "ab"},
        {"a=\nb", "ab"},
        {"a=\r\n\r\nb", "a\r\nb"},
        {"a=zz=41", "a=zzA"},
        {"a=4z", "a=z"},
        {"a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
        {"a\n\rb", "a\r\n\r\nb"},
        {"a =20\r\n", "a  \r\n"},
        {"a=", "a"},
        {"=E9t=E9", "\xE9t\xE9"},
    };
    for (const auto& [encoded, plain] : cases) {
        TTestEncoder encoder(cmQuotedPrintable);
        EXPECT_EQ(Decode(encoder, encoded), plain) << encoded;
    }
}

TEST(TqmEncoderTest, UUEncoding) {
    const std::string data57(57, 'a');
    TTestEncoder uue(cmUUEncode);
    const std::string line57 = Encode(uue, data57).substr(0, 79);
    const struct {
        std::string Plain;
        bool Suppress;
        std::string Encoded;
    } cases[] = {
        {"abc", false, "#86)C\r\n`\r\n"},
        {"ab", false, "\"86(\r\n`\r\n"},
        {"a", false, "!80\r\n`\r\n"},
        {"abc", true, "#86)C`"},
        {std::string(3, '\0'), false, "#````\r\n`\r\n"},
        {data57, false, line57 + "`\r\n`\r\n"},
    };
    EXPECT_EQ(line57.size(), 79u);
    EXPECT_EQ(line57[0], char(32 + 57));
    EXPECT_TRUE(line57.ends_with("\r\n"));
    for (const auto& c : cases) {
        TTestEncoder encoder(cmUUEncode, 76, c.Suppress);
        EXPECT_EQ(Encode(encoder, c.Plain), c.Encoded);
        EXPECT_EQ(Decode(encoder, c.Encoded), c.Plain);
    }
}

TEST(TqmEncoderTest, UUEncodingWithoutBreaksNamesAtMost63BytesALine) {
    // The length character has six bits: the fuzzer's find was one line of 100
    // bytes that decoded to 36.
    TTestEncoder encoder(cmUUEncode, 76, true);
    std::string alphabet;
    while (alphabet.size() < 100)
        alphabet += char('a' + alphabet.size() % 26);
    const struct {
        std::string Plain;
        size_t Lines;
    } cases[] = {{RandomBytes(63, 12), 1},
                 {RandomBytes(64, 13), 2},
                 {alphabet, 2},
                 {RandomBytes(126, 14), 2},
                 {RandomBytes(1000, 15), 16}};
    for (const auto& c : cases) {
        const std::string encoded = Encode(encoder, c.Plain);
        const auto lines = SplitCrlf(encoded);
        EXPECT_EQ(lines.size(), c.Lines) << c.Plain.size();
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_EQ(lines[i][0], char(32 + 63)) << c.Plain.size();
        EXPECT_TRUE(encoded.ends_with("`")) << c.Plain.size();
        EXPECT_EQ(Decode(encoder, encoded), c.Plain) << c.Plain.size();
    }
}

TEST(TqmEncoderTest, UUDecodingSkipsBeginAndStopsAtTheEmptyLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"begin 644 name\r\n#86)C\r\n`\r\nend\r\n", "abc"},
        {"\r\n\r\nbegin 644 name\n#86)C\n \nend\n", "abc"},
        {"#86)C\r\n#86)C", "abcabc"},       // the last line may lack its break
        {"#86)C\r\n`\r\n#86)C\r\n", "abc"}, // nothing after the empty line is read
        {"#86)Cextra\r\n", "abc"},          // characters beyond the count are ignored
        {"#86)C" + std::string(300, 'x') + "\r\n!80", "abca"},
        {"#86\r\n", "a"},                         // a short line gives what its values give
        {"#86)C\r\nbegin 644 x\r\n", "abc\x14r"}, // only the first line
    };
    for (const auto& [encoded, plain] : cases) {
        TTestEncoder encoder(cmUUEncode);
        TMemoryStream source(encoded), destination;
        encoder.Decode(source, destination);
        EXPECT_EQ(destination.DataString(), plain) << encoded;
        EXPECT_EQ(source.Position(), source.Size());
    }
}

TEST(TqmEncoderTest, RoundTripsOfEveryLengthAndLineLength) {
    const std::string data = RandomBytes(400, 5);
    for (TqmEncodeMethod method : {cmBase64, cmQuotedPrintable, cmUUEncode}) {
        for (int chars : {3, 4, 60, 76, 132}) {
            for (size_t length = 0; length <= data.size(); length += 1 + length / 8) {
                TTestEncoder encoder(method, chars);
                const std::string plain = data.substr(0, length);
                ASSERT_EQ(Decode(encoder, Encode(encoder, plain)), plain)
                    << "method " << method << ", chars " << chars << ", length " << length;
            }
        }
    }
}

TEST(TqmEncoderTest, LargeSourcesAcrossBlocksAndShortReads) {
    // Over the encoder's internal block size, read back through short reads from
    // a source of unknown length: the output must not depend on how it arrives.
    const std::string data = RandomBytes((1 << 20) + 1234, 6);
    for (TqmEncodeMethod method : {cmBase64, cmQuotedPrintable, cmUUEncode, cm8Bit}) {
        for (bool suppress : {false, true}) {
            TTestEncoder encoder(method, 76, suppress);
            const std::string encoded = Encode(encoder, data);
            TPipeLikeStream pipe(data, 4099);
            TMemoryStream piped;
            encoder.Encode(pipe, piped);
            ASSERT_EQ(Difference(piped.DataString(), encoded), "") << method << " " << suppress;
            TPipeLikeStream encodedPipe(encoded, 1000);
            TMemoryStream decoded;
            encoder.Decode(encodedPipe, decoded);
            ASSERT_EQ(Difference(decoded.DataString(), data), "") << method << " " << suppress;
        }
    }
}

TEST(TqmEncoderTest, SpecialBytesAtEveryOffsetAroundTheBlockEdgesRoundTrip) {
    const struct {
        TqmEncodeMethod Method;
        bool Suppress;
        size_t Edge;
    } cases[] = {
        {cmQuotedPrintable, false, blockSize},
        {cmQuotedPrintable, true, blockSize},
        {cmBase64, false, 65493},
        {cmBase64, true, 65535},
        {cmUUEncode, false, 65493},
        {cmNone, false, blockSize},
        {cm8Bit, false, blockSize},
    };
    for (const auto& c : cases) {
        TTestEncoder encoder(c.Method, 76, c.Suppress);
        // Short lines, and one long line that quoted-printable breaks softly.
        for (const std::string& filler : {TextLines(c.Edge + 64), std::string(c.Edge + 64, 'x')}) {
            for (size_t at : OffsetsAround(c.Edge)) {
                for (const std::string& special : specialBytes) {
                    std::string plain = filler;
                    plain.replace(at, special.size(), special);
                    const std::string encoded = Through(encoder, true, plain);
                    ASSERT_EQ(Difference(Through(encoder, false, encoded), plain), "")
                        << "method " << c.Method << ", suppress " << c.Suppress << ", offset " << at
                        << ", special " << ::testing::PrintToString(special);
                }
            }
        }
    }
}

TEST(TqmEncoderTest, Base64DecodingWithSpecialBytesAroundTheBatchEdge) {
    const std::string data = RandomBytes(70000, 10);
    TqmEncoder encoder;
    const std::string encoded = Encode(encoder, data);
    for (int batch : {8192, int(blockSize)}) {
        encoder.SetBatchSize(batch);
        for (size_t at : OffsetsAround(size_t(batch))) {
            // Skipped wherever they stand.
            for (const char* special : {"\r", "\n", "\r\n", " ", "=", "=="}) {
                const std::string text = std::string(encoded).insert(at, special);
                encoder.SetErrorProcessing(epStop);
                ASSERT_EQ(Difference(Through(encoder, false, text), data), "")
                    << "batch " << batch << ", offset " << at << ", special "
                    << ::testing::PrintToString(special);
            }
            // A bad symbol: an error, or the bytes of the values before it.
            const std::string text = std::string(encoded).insert(at, "\t");
            encoder.SetErrorProcessing(epStop);
            EXPECT_THROW(Decode(encoder, text), EqmEncoderError) << at;
            encoder.SetErrorProcessing(epContinue);
            const size_t values =
                size_t(std::count_if(encoded.begin(), encoded.begin() + int64_t(at),
                                     [](char c) { return c != '\r' && c != '\n'; }));
            ASSERT_EQ(Difference(Through(encoder, false, text), data.substr(0, values * 3 / 4)), "")
                << "batch " << batch << ", offset " << at;
        }
    }
}

TEST(TqmEncoderTest, UUDecodingWithLineBreaksAtEveryOffsetAroundTheBlockEdge) {
    const std::string data = RandomBytes(blockSize, 11);
    TTestEncoder encoder(cmUUEncode);
    const std::string encoded = Encode(encoder, data);
    // A "begin" line of every length moves the breaks of the 63-character lines
    // (61 and CR LF) over every offset around the edge.
    for (const char* lineBreak : {"\r\n", "\n", "\r"}) {
        std::string lines;
        for (const std::string& line : SplitCrlf(encoded))
            lines += line + lineBreak;
        for (size_t name = 1; name <= 63; ++name) {
            const std::string text = "begin 644 " + std::string(name, 'x') + lineBreak + lines;
            ASSERT_EQ(Difference(Through(encoder, false, text), data), "")
                << "break " << ::testing::PrintToString(lineBreak) << ", name " << name;
        }
    }
}

TEST(TqmEncoderTest, ProgressRunsFromZeroToTotal) {
    const std::string data = RandomBytes((1 << 20) + 77, 7);
    for (TqmEncodeMethod method : {cmNone, cmBase64, cmQuotedPrintable, cmUUEncode}) {
        for (bool encode : {true, false}) {
            TTestEncoder encoder(method);
            const std::string input = encode ? data : Encode(encoder, data);
            std::vector<std::pair<int64_t, int64_t>> reports;
            encoder.OnProgress = [&](TPersistent* sender, int64_t done, int64_t total) {
                EXPECT_EQ(sender, &encoder);
                reports.emplace_back(done, total);
            };
            TMemoryStream source(input), destination;
            source.SetPosition(10); // only the rest of the source counts
            encoder.Encode(source, destination);
            if (!encode) {
                reports.clear();
                source.SetPosition(0);
                encoder.Decode(source, destination);
            }
            const int64_t total = int64_t(input.size()) - (encode ? 10 : 0);
            ASSERT_GE(reports.size(), 2u);
            EXPECT_EQ(reports.front(), std::make_pair(int64_t(0), total));
            EXPECT_EQ(reports.back(), std::make_pair(total, total));
            for (size_t i = 1; i < reports.size(); ++i) {
                EXPECT_GE(reports[i].first, reports[i - 1].first);
                EXPECT_EQ(reports[i].second, total);
            }
        }
    }
}

TEST(TqmEncoderTest, EncodeAppendsAtTheDestinationPosition) {
    TqmEncoder encoder;
    TMemoryStream source("xxabc"), destination("head:");
    source.SetPosition(2);
    destination.Seek(0, soEnd);
    encoder.Encode(source, destination);
    EXPECT_EQ(destination.DataString(), "head:YWJj");
    // inside a stream the output overwrites, as a write does, and keeps the rest
    TMemoryStream middle("0123456789");
    middle.SetPosition(2);
    source.SetPosition(2);
    encoder.Encode(source, middle);
    EXPECT_EQ(middle.DataString(), "01YWJj6789");
    EXPECT_EQ(middle.Position(), 6);
}

TEST(TqmEncoderTest, FailedDecodingLeavesTheDestinationAsItWas) {
    TqmEncoder encoder;
    TMemoryStream source("YWJjYW*j"), destination("head:");
    destination.Seek(0, soEnd);
    EXPECT_THROW(encoder.Decode(source, destination), EqmEncoderError);
    EXPECT_EQ(destination.DataString(), "head:");
    EXPECT_EQ(destination.Position(), 5);
}

TEST(TqmEncoderTest, PreferredEncoding) {
    const struct {
        std::string Data;
        bool AllowESC;
        TqmEncodeMethod Expected;
    } cases[] = {
        {"Hello,\r\nworld.\r\n", false, cmNone},
        {std::string(80, 'x') + "\r\nshort\r\n", false, cmQuotedPrintable},
        {"short\r\n" + std::string(80, 'x'), false, cmQuotedPrintable},
        {std::string(76, 'x'), false, cmNone},
        {"caf\xE9 cr\xE8me br\xFBl\xE9\r\n", false, cmQuotedPrintable},
        {"\xE9\xE9\xE9"
         "ab",
         false, cmBase64},
        {"\xE9\xE9"
         "ab",
         false, cmQuotedPrintable},
        {"a\tb", false, cmBase64},
        {std::string("a\0b", 3), false, cmBase64},
        {"a\x1b$Bb", false, cmBase64},
        {"a\x1b$Bb", true, cmNone},
        {"", false, cmNone},
    };
    for (const auto& c : cases) {
        TqmEncoder encoder;
        encoder.SetAllowESC(c.AllowESC);
        TMemoryStream stream("head" + c.Data);
        stream.SetPosition(4);
        EXPECT_EQ(encoder.GetPreferredEncoding(stream), c.Expected) << c.Data;
        EXPECT_EQ(stream.Position(), 4);
    }
    // the choice compares with the property itself, not the effective length
    TqmEncoder encoder;
    encoder.SetCharsPerLine(0);
    TMemoryStream stream("ab\r\n");
    EXPECT_EQ(encoder.GetPreferredEncoding(stream), cmQuotedPrintable);
}

TEST(TqmEncoderTest, StringAndByteHelpers) {
    TqmEncoder encoder;
    EXPECT_EQ(encoder.EncodeString("abc"), "YWJj");
    EXPECT_EQ(encoder.DecodeString("YWJj"), "abc");
    const TqmByteArray bytes = {'x', 'a', 'b', 'c'};
    EXPECT_EQ(encoder.EncodeBytes(bytes, 1, 100), "YWJj");
    EXPECT_EQ(encoder.EncodeBytes(bytes, 1, 1), "YQ==");
    EXPECT_EQ(encoder.EncodeBytes(bytes, 9, 1), "");
    EXPECT_EQ(encoder.EncodeBytes({}), "");
    EXPECT_EQ(encoder.DecodeBytes("eGFiYw=="), bytes);
    EXPECT_EQ(encoder.DecodeBytes(""), TqmByteArray{});
    TMemoryStream decoded;
    encoder.DecodeToStream("YWJj", decoded);
    EXPECT_EQ(decoded.DataString(), "abc");
    TMemoryStream source("abc");
    EXPECT_EQ(encoder.EncodeToString(source), "YWJj");
}

TEST(TqmEncoderTest, StringsGoThroughTheCharSet) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(cmQuotedPrintable);
    encoder.SetCharSet("windows-1252");
    EXPECT_EQ(encoder.EncodeString("caf\xC3\xA9"), "caf=E9"); // UTF-8 é is one byte there
    EXPECT_EQ(encoder.DecodeString("caf=E9"), "caf\xC3\xA9");
    encoder.SetCharSet("utf-8");
    EXPECT_EQ(encoder.EncodeString("caf\xC3\xA9"), "caf=C3=A9");
}

TEST(TqmEncoderTest, QuickHelpers) {
    const std::string user(60, 'u'); // longer than one line of base64
    const std::string inlineB64 = TqmEncoder::QuickEncodeString(user, cmBase64);
    EXPECT_EQ(inlineB64.find('\r'), std::string::npos);
    EXPECT_EQ(TqmEncoder::QuickDecodeString(inlineB64, cmBase64), user);
    const TqmByteArray bytes(user.begin(), user.end());
    EXPECT_NE(TqmEncoder::QuickEncodeBytes(bytes, cmBase64).find("\r\n"), std::string::npos);
    EXPECT_EQ(TqmEncoder::QuickEncodeBytesInline(bytes, cmBase64), inlineB64);
    EXPECT_EQ(TqmEncoder::QuickDecodeBytes(inlineB64, cmBase64), bytes);
    EXPECT_EQ(TqmEncoder::QuickEncodeString("a=b", cmQuotedPrintable), "a=3Db");
}

// Comparison with Python's base64, binascii and quopri on random data.
class TqmEncoderPythonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("python3 -c 'import base64, binascii, quopri' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "python3 is not installed";
        FDir = std::filesystem::temp_directory_path() /
               ("qmEncoderPython." + std::to_string(::getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(FDir);
    }
    void TearDown() override {
        if (!FDir.empty())
            std::filesystem::remove_all(FDir);
    }

    using TJobs = std::vector<std::pair<std::string, std::string>>; // mode, data

    // What Python makes of each job's data in its mode, in one run of the script.
    std::vector<std::string> Python(const TJobs& jobs) {
        std::string command = "python3 " QM_SOURCE_DIR "/tests/text/qmEncoderReference.py";
        for (size_t i = 0; i < jobs.size(); ++i) {
            const auto in = FDir / ("in" + std::to_string(i));
            std::ofstream(in, std::ios::binary) << jobs[i].second;
            command += " " + jobs[i].first + " " + in.string() + " " +
                       (FDir / ("out" + std::to_string(i))).string();
        }
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<std::string> results;
        for (size_t i = 0; i < jobs.size(); ++i) {
            std::ifstream result(FDir / ("out" + std::to_string(i)), std::ios::binary);
            results.emplace_back(std::istreambuf_iterator<char>(result),
                                 std::istreambuf_iterator<char>());
        }
        return results;
    }
    std::string Python(const std::string& mode, const std::string& data) {
        return Python({{mode, data}})[0];
    }

    static std::string LfToCrlf(const std::string& text) {
        std::string result;
        for (char c : text)
            result += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return result;
    }

    // Random text lines with CRLF breaks, short enough for no soft break, with
    // spaces (also at line ends), "=" and 8-bit bytes; no TAB and no lone CR or LF.
    // Python also escapes a line that is a lone "."; the encoder leaves that to the
    // mail client's dot-stuffing, so such lines are left out.
    static std::string RandomText(size_t lines, unsigned seed) {
        std::mt19937 random(seed);
        const std::string alphabet = "abcXYZ019 .,:=-_\xE9\xFC\x80\xFF";
        std::string text;
        for (size_t i = 0; i < lines; ++i) {
            std::string line;
            const size_t length = random() % 22;
            for (size_t k = 0; k < length; ++k)
                line += alphabet[random() % alphabet.size()];
            text += (line == "." ? "" : line) + "\r\n";
        }
        return text;
    }

    std::filesystem::path FDir;
};

TEST_F(TqmEncoderPythonTest, Base64AgreesWithPython) {
    const size_t sizes[] = {1, 2, 3, 56, 57, 58, 100000};
    TqmEncoder inlineEncoder;
    inlineEncoder.SetSuppressCrlf(true);
    TqmEncoder encoder;
    TJobs jobs;
    for (size_t size : sizes) {
        const std::string data = RandomBytes(size, unsigned(size));
        jobs.push_back({"base64-inline", data});
        jobs.push_back({"base64-lines", data});
        jobs.push_back({"base64-decode", Encode(encoder, data)});
    }
    const std::vector<std::string> python = Python(jobs);
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string& data = jobs[3 * i].second;
        EXPECT_EQ(Difference(Encode(inlineEncoder, data), python[3 * i]), "") << sizes[i];
        // Python ends every line with LF, the encoder joins lines with CR LF and
        // writes no break after the last one.
        std::string lines = LfToCrlf(python[3 * i + 1]);
        lines.resize(lines.size() - 2);
        EXPECT_EQ(Difference(Encode(encoder, data), lines), "") << sizes[i];
        EXPECT_EQ(Difference(Decode(encoder, lines), data), "") << sizes[i];
        EXPECT_EQ(Difference(python[3 * i + 2], data), "") << sizes[i];
    }
}

TEST_F(TqmEncoderPythonTest, QuotedPrintableAgreesWithPythonOnText) {
    const std::string text = RandomText(5000, 8);
    TTestEncoder encoder(cmQuotedPrintable);
    EXPECT_EQ(Difference(Encode(encoder, text), Python("qp-text", text)), "");
}

TEST_F(TqmEncoderPythonTest, QuotedPrintableRoundTripsThroughPython) {
    // Intended differences on binary data, which rule out byte equality: the
    // encoder escapes TAB everywhere (Python only at a line end), keeps CR LF
    // pairs as line breaks (Python escapes them in binary mode), and breaks a line
    // once it holds more than 70 characters (Python fills up to 75 and "=").
    const std::string data = RandomBytes(200000, 9);
    TqmEncoder encoder;
    encoder.SetEncodeMethod(cmQuotedPrintable);
    const auto python = Python({{"qp-decode", Encode(encoder, data)}, {"qp-binary", data}});
    EXPECT_EQ(Difference(python[0], data), "");
    EXPECT_EQ(Difference(Decode(encoder, python[1]), data), "");
}

TEST_F(TqmEncoderPythonTest, QuotedPrintableAroundTheBlockEdgeAgreesWithPython) {
    // The offsets around the edge fall inside a text line, so an inserted byte
    // makes no lone CR or LF of the filler's breaks.
    const std::string filler = TextLines(blockSize + 64);
    TTestEncoder encoder(cmQuotedPrintable);
    // Encoding: Python writes the same for bytes whose handling both share, and
    // decodes what the encoder writes for every special byte.
    const std::string shared[] = {"=", " ", "\r\n", " \r\n", "=\r\n", "\xE9"};
    // Decoding: escapes, soft breaks and breaks at every offset of the encoded text.
    const std::string encodedSpecials[] = {"=3D", "=\r\n", "=\n", "=E9", "\r\n", "=41=42"};
    struct TJob {
        std::string Input, Ours;
        bool Equal; // our output equals Python's (else Python's decoding is the input)
    };
    std::vector<TJob> checks;
    TJobs jobs;
    for (size_t at : OffsetsAround(blockSize)) {
        for (const std::string& special : specialBytes) {
            const std::string plain = std::string(filler).insert(at, special);
            const std::string ours = Through(encoder, true, plain);
            jobs.push_back({"qp-decode", ours});
            checks.push_back({plain, ours, false});
        }
        for (const std::string& special : shared) {
            const std::string plain = std::string(filler).insert(at, special);
            jobs.push_back({"qp-text", plain});
            checks.push_back({plain, Through(encoder, true, plain), true});
        }
        for (const std::string& special : encodedSpecials) {
            const std::string text = std::string(filler).insert(at, special);
            jobs.push_back({"qp-decode", text});
            checks.push_back({text, Through(encoder, false, text), true});
        }
    }
    const std::vector<std::string> python = Python(jobs);
    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::string& expected = checks[i].Equal ? checks[i].Ours : checks[i].Input;
        ASSERT_EQ(Difference(python[i], expected), "")
            << jobs[i].first << " job " << i << " at offset " << blockSize - 8 + i / 21;
    }
}

TEST_F(TqmEncoderPythonTest, UUEncodeAgreesWithPython) {
    // Python's lines hold 45 bytes: the encoder's lines for 60 characters per line.
    TqmEncoder encoder;
    encoder.SetEncodeMethod(cmUUEncode);
    encoder.SetCharsPerLine(60);
    // The largest sizes cross the 64 KiB blocks the encoder works through.
    const size_t fullLines[] = {45, 90, 45 * 200, 45 * 2000};
    const size_t anyLength[] = {1, 2, 3, 44, 46, 47, 10000, 70001};
    TJobs jobs;
    for (size_t size : fullLines)
        jobs.push_back({"uu-encode", RandomBytes(size, unsigned(size))});
    for (size_t size : anyLength) {
        const std::string data = RandomBytes(size, unsigned(size));
        jobs.push_back({"uu-encode", data});
        jobs.push_back({"uu-decode", Encode(encoder, data)});
    }
    const std::vector<std::string> python = Python(jobs);
    for (size_t i = 0; i < std::size(fullLines); ++i) {
        // Python ends lines with LF and writes no terminating lines; the encoder
        // adds the empty last line and the terminating line.
        EXPECT_EQ(Difference(Encode(encoder, jobs[i].second), LfToCrlf(python[i]) + "`\r\n`\r\n"),
                  "")
            << fullLines[i];
    }
    for (size_t i = 0; i < std::size(anyLength); ++i) {
        // Python fills a last partial group with zero values, the encoder writes
        // only the values that hold bits: both decode each other's output.
        const size_t job = std::size(fullLines) + 2 * i;
        const std::string& data = jobs[job].second;
        EXPECT_EQ(Difference(Decode(encoder, python[job]), data), "") << anyLength[i];
        EXPECT_EQ(Difference(python[job + 1], data), "") << anyLength[i];
    }
}

} // namespace
