// The encoder's vector code against its scalar code on the same inputs: every
// length up to 4096 and random 1 MiB buffers, well-formed and damaged.

#include "postgauge/text/qmEncoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

using namespace qm;

namespace {

// A memory stream that the encoder reads through Read, block by block, as it
// reads files and pipes (it reads a plain memory stream's buffer in place).
class TReadOnlyMemoryStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
};

using TSetup = std::function<void(TqmEncoder&)>;

// What one run left: the output and the error code raised (0 for none).
struct TRun {
    // Holds whatever was written before an error as well, since Run reads it after the catch.
    std::string Output;
    int Error = 0;

    // Compares both members, so two runs that fail alike still differ if one wrote more bytes
    // before it stopped.
    bool operator==(const TRun&) const = default;
};

// Codes the input once with an encoder of its own, so nothing carries over from one run to the
// next. Only an EqmEncoderError is turned into a result; another exception leaves the function and
// fails the test.
TRun Run(bool vector, bool encode, const std::string& input, const TSetup& setup,
         bool buffered = false) {
    TqmEncoder encoder;
    setup(encoder);
    // Set after setup has run, so the choice between vector and scalar code holds whatever the
    // setup changed.
    encoder.SetVectorCode(vector);
    TMemoryStream plain(input);
    TReadOnlyMemoryStream other(input);
    // The cast makes both arms a TStream lvalue, so source refers to the chosen stream itself and
    // no copy is made.
    TStream& source = buffered ? static_cast<TStream&>(other) : plain;
    TMemoryStream destination;
    TRun run;
    try {
        if (encode)
            encoder.Encode(source, destination);
        else
            encoder.Decode(source, destination);
    } catch (const EqmEncoderError& error) {
        run.Error = error.ErrorCode();
    }
    run.Output = destination.DataString();
    return run;
}

// Empty when the vector and scalar runs agree, else a short account of where
// they part.
std::string Disagreement(bool encode, const std::string& input, const TSetup& setup,
                         bool buffered = false) {
    // Both runs get the same input and setup, so the vector flag is the one thing that differs
    // between them.
    const TRun vector = Run(true, encode, input, setup, buffered);
    const TRun scalar = Run(false, encode, input, setup, buffered);
    if (vector == scalar)
        return {};
    // Length of the common prefix. If one output is the start of the other, this is the shorter
    // length; if the outputs are equal and the errors alone differ, it is their full length.
    size_t at = 0;
    while (at < vector.Output.size() && at < scalar.Output.size() &&
           vector.Output[at] == scalar.Output[at])
        ++at;
    return "input of " + std::to_string(input.size()) + " bytes: errors " +
           std::to_string(vector.Error) + " and " + std::to_string(scalar.Error) + ", outputs of " +
           std::to_string(vector.Output.size()) + " and " + std::to_string(scalar.Output.size()) +
           " bytes, first difference at " + std::to_string(at);
}

// Takes the low byte of one draw per character. The generator comes by reference, so the next call
// goes on in the sequence instead of repeating these bytes.
std::string RandomBytes(std::mt19937& random, size_t size) {
    std::string data(size, '\0');
    for (char& c : data)
        c = char(random() & 0xFF);
    return data;
}

// Text drawn from pieces with the given weights.
std::string RandomText(std::mt19937& random, size_t size,
                       const std::vector<std::pair<std::string_view, unsigned>>& pieces) {
    std::vector<unsigned> weights;
    for (const auto& piece : pieces)
        weights.push_back(piece.second);
    // A piece is picked with its weight divided by the sum of the weights: in qpPieces the long
    // plain piece has 40 of 77, a little over half of the picks.
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::string text;
    while (text.size() < size)
        text += pieces[pick(random)].first;
    // The loop can overshoot, so the text is cut to the exact size. The cut may fall inside a
    // piece, which lets an input end in the middle of an escape such as "=3D".
    text.resize(size);
    return text;
}

// Encodes with the scalar code, so the decoding tests get input that does not depend on the vector
// encoder.
std::string Base64Of(const std::string& data, int charsPerLine = 76) {
    TqmEncoder encoder;
    encoder.SetCharsPerLine(charsPerLine);
    encoder.SetVectorCode(false);
    TMemoryStream source(data), destination;
    encoder.Encode(source, destination);
    return destination.DataString();
}

// Base64 text with a few characters put in or replaced at random places: line
// breaks of either kind, spaces, fill characters and characters outside the
// alphabet (which decoding must stop at in the same place).
std::string Damaged(std::mt19937& random, std::string text) {
    // Several of these sit right beside a range of the alphabet, where a wrong comparison shows:
    // ':' follows '9', '@' precedes 'A', '[' follows 'Z', '`' precedes 'a' and '{' follows 'z'.
    // The zero byte needs an explicit length, as a view made from the bare literal would be empty.
    static const std::string_view inserts[] = {
        "\r\n", "\n", "\r", " ", "=", "==",   "*",    "-",    "_",
        ":",    "@",  "[",  "`", "{", "\x7F", "\x80", "\xFF", std::string_view("\0", 1),
        "\t",   "."};
    // Gives 0 to 3 changes, so about a quarter of the texts come back undamaged. The loop's test
    // for empty text keeps the modulo below from dividing by zero.
    const size_t changes = random() % 4;
    for (size_t k = 0; k < changes && !text.empty(); ++k) {
        const size_t at = random() % text.size();
        const std::string_view insert = inserts[random() % std::size(inserts)];
        if (random() % 2)
            text.insert(at, insert);
        else
            text.replace(at, 1, insert);
    }
    return text;
}

// The first piece is 64 bytes with nothing to decode, which gives long plain runs; the others
// break them with line ends, soft breaks, valid escapes in either case, and escapes that are cut
// short or not hexadecimal.
const std::vector<std::pair<std::string_view, unsigned>> qpPieces = {
    {"abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789", 40},
    {"\r\n", 6},
    {"\n", 2},
    {"\r", 1},
    {"=\r\n", 3},
    {"=\n", 1},
    {"=", 2},
    {"=3D", 3},
    {"=E9", 3},
    {"=e9", 1},
    {"=4", 1},
    {"=zz", 1},
    {"=G1", 1},
    {"= ", 1},
    {"==", 1},
    {"=\r", 1},
    {"\xC3\xA9", 2},
    {"\t", 1},
    {" ", 4},
    {"A=", 1},
    {"=0", 1},
};

class EncoderVector : public testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so a machine without the vector
    // code reports the tests as skipped and not as passed.
    void SetUp() override {
        if (!TqmEncoder::VectorCodeAvailable())
            GTEST_SKIP() << "this processor has no AVX2";
    }
    // The seed is fixed and googletest builds a new fixture for each test, so a test sees the same
    // data whatever else runs before it, and a failure can be repeated.
    std::mt19937 Random{19};
};

// Changes nothing: a new encoder already works in Base64.
const TSetup base64 = [](TqmEncoder&) {};

TEST_F(EncoderVector, Base64EncodingAgreesAtEveryLength) {
    // A line of 64 characters takes 48 input bytes, one of 100 takes 75 and one of 1000 takes 750,
    // so the line breaks fall at different places relative to the vector blocks.
    const std::vector<std::pair<const char*, TSetup>> setups = {
        {"default lines", base64},
        {"one line", [](TqmEncoder& e) { e.SetSuppressCrlf(true); }},
        {"64 per line", [](TqmEncoder& e) { e.SetCharsPerLine(64); }},
        {"100 per line", [](TqmEncoder& e) { e.SetCharsPerLine(100); }},
        {"1000 per line", [](TqmEncoder& e) { e.SetCharsPerLine(1000); }},
    };
    const std::string data = RandomBytes(Random, 4096);
    for (const auto& [name, setup] : setups)
        for (size_t length = 0; length <= data.size(); ++length)
            for (const bool buffered : {false, true}) {
                const std::string failure =
                    Disagreement(true, data.substr(0, length), setup, buffered);
                // Stops at the first disagreement; with some 41,000 comparisons in this test, one
                // fault could otherwise print thousands of messages.
                ASSERT_EQ(failure, "") << name << (buffered ? ", read by blocks" : "");
            }
}

TEST_F(EncoderVector, Base64DecodingAgreesAtEveryLength) {
    const std::vector<std::pair<const char*, TSetup>> setups = {
        {"stop", base64},
        {"continue", [](TqmEncoder& e) { e.SetErrorProcessing(epContinue); }},
        {"batches of 7", [](TqmEncoder& e) { e.SetBatchSize(7); }},
        {"batches of 100, continue",
         [](TqmEncoder& e) {
             e.SetBatchSize(100);
             e.SetErrorProcessing(epContinue);
         }},
    };
    // 3072 bytes become exactly 4096 Base64 characters, so even the text without line breaks is
    // long enough for the largest prefix below.
    const std::string data = RandomBytes(Random, 4096 / 4 * 3);
    // A line length of 1 << 20 is far above those 4096 characters, so oneLine is not broken up.
    const std::string lines = Base64Of(data), oneLine = Base64Of(data, 1 << 20);
    for (const auto& [name, setup] : setups)
        for (size_t length = 0; length <= 4096; ++length) {
            // A prefix whose length is not a multiple of 4 ends inside a Base64 group. The damage
            // is drawn anew for each length and setup, so the setups do not share the same damaged
            // texts.
            const std::string inputs[] = {
                lines.substr(0, length),
                oneLine.substr(0, length),
                Damaged(Random, lines.substr(0, length)),
                Damaged(Random, oneLine.substr(0, length)),
            };
            for (const std::string& input : inputs)
                ASSERT_EQ(Disagreement(false, input, setup), "") << name;
            ASSERT_EQ(Disagreement(false, inputs[2], setup, true), "")
                << name << ", read by blocks";
        }
}

TEST_F(EncoderVector, QuotedPrintableDecodingAgreesAtEveryLength) {
    const TSetup setup = [](TqmEncoder& e) { e.SetEncodeMethod(cmQuotedPrintable); };
    for (size_t length = 0; length <= 4096; ++length) {
        // A fresh text for each length and not a prefix of one text, so the escapes move about as
        // the length grows.
        const std::string text = RandomText(Random, length, qpPieces);
        ASSERT_EQ(Disagreement(false, text, setup), "");
        ASSERT_EQ(Disagreement(false, text, setup, true), "") << "read by blocks";
    }
}

TEST_F(EncoderVector, CodecsAgreeOnRandomMebibytes) {
    // 1048576 leaves a remainder of 1 when divided by 3, so the Base64 encoding ends in a group
    // with two fill characters.
    constexpr size_t size = 1 << 20;
    const TSetup qp = [](TqmEncoder& e) { e.SetEncodeMethod(cmQuotedPrintable); };
    const TSetup oneLine = [](TqmEncoder& e) { e.SetSuppressCrlf(true); };
    const TSetup carryOn = [](TqmEncoder& e) { e.SetErrorProcessing(epContinue); };
    for (int round = 0; round < 3; ++round) {
        const std::string data = RandomBytes(Random, size);
        const std::string encoded = Base64Of(data);
        // The same Base64 text with its CRLF breaks reduced to LF.
        std::string lfOnly;
        for (const char c : encoded)
            if (c != '\r')
                lfOnly += c;
        std::string qpEncoded;
        {
            TqmEncoder encoder;
            encoder.SetEncodeMethod(cmQuotedPrintable);
            TMemoryStream source(RandomText(Random, size, qpPieces)), destination;
            encoder.Encode(source, destination);
            qpEncoded = destination.DataString();
        }
        // Elements of a braced list are evaluated from left to right, so the draws from Random
        // come in a fixed order and the inputs are the same in each run of the test. The damaged
        // and random inputs use epContinue, as stopping at the first bad character could leave
        // most of the mebibyte uncompared.
        const std::vector<std::tuple<const char*, bool, std::string, TSetup>> cases = {
            {"base64 encoding", true, data, base64},
            {"base64 encoding, one line", true, data, oneLine},
            {"base64 decoding", false, encoded, base64},
            {"base64 decoding, LF breaks", false, lfOnly, base64},
            {"base64 decoding, damaged", false, Damaged(Random, encoded), carryOn},
            {"base64 decoding of random bytes", false, data, carryOn},
            {"quoted-printable decoding", false, qpEncoded, qp},
            {"quoted-printable decoding, raw", false, RandomText(Random, size, qpPieces), qp},
            {"quoted-printable decoding of random bytes", false, data, qp},
        };
        for (const auto& [name, encode, input, setup] : cases) {
            // EXPECT and not ASSERT, so one failing codec does not hide the results of the others.
            EXPECT_EQ(Disagreement(encode, input, setup), "") << name;
            EXPECT_EQ(Disagreement(encode, input, setup, true), "") << name << ", read by blocks";
        }
    }
}

} // namespace
