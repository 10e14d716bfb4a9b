// Transfer encoder throughput on 64 MiB of random bytes and of text, beside
// OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock on the same data, and the
// scalar code beside the vector code where the processor has it. Before any
// measure, the vector code's output is checked against the scalar code's on
// the same data; a difference ends the program with status 1.
//
// Arguments: data (0 random bytes, 1 text), progress handler (0 none, 1 set).
// The base64 cases also run on 48 KiB ("small"), which stays in the processor's
// cache: on a busy machine the 64 MiB figures are bounded by memory bandwidth.

#include "postgauge/text/qmEncoder.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace qm;

namespace {

// The size, 67,108,864 bytes, is a multiple of 8, so the word-wise fill in MakeRandom reaches the
// last byte. Another size would leave up to 7 zero bytes at the end.
constexpr size_t dataSize = 64 << 20;

// The fixed seed gives the same bytes on each run, so figures from separate runs are for equal
// input.
std::string MakeRandom() {
    std::mt19937_64 random(42);
    std::string data(dataSize, '\0');
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const uint64_t word = random();
        // Copying through memcpy avoids writing a uint64_t through a char pointer, which would
        // break the aliasing rules.
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

// Mail-like text: words in lines of up to about 72 characters, CR LF breaks,
// an occasional accented letter.
std::string MakeText() {
    // The accented word is UTF-8 with two bytes above 127, and "=" is the escape character of
    // quoted-printable. Both have to be escaped there, as =C3=A9 and =3D, so the text exercises
    // more than plain copying.
    static const char* const words[] = {
        "the",         "message",  "server", "encoding", "of",     "a",       "and",    "transfer",
        "mail",        "body",     "with",   "line",     "quoted", "text",    "to",     "is",
        "caf\xC3\xA9", "progress", "bytes",  "header",   "sent",   "receive", "window", "=",
    };
    std::mt19937 random(7);
    std::string text;
    // The loop ends at the first size of dataSize or more. Its last pass overshoots by less than a
    // break and an 8-letter word, 11 bytes, so the spare 100 prevents a reallocation.
    text.reserve(dataSize + 100);
    size_t column = 0;
    while (text.size() < dataSize) {
        const char* word = words[random() % std::size(words)];
        const size_t length = std::strlen(word);
        // The 1 stands for the separating space. At column 64 a 7-letter word fits and brings the
        // column to 72, while an 8-letter word gives 73 and starts a new line. The closing period
        // is not counted, and the column counts bytes, so the accented word takes 5.
        if (column + length + 1 > 72) {
            text += ".\r\n";
            column = 0;
        } else if (column > 0) {
            text += ' ';
            ++column;
        }
        text += word;
        column += length;
    }
    // Cuts the overshoot so that both kinds of data have exactly the same size. The cut may fall
    // inside a word.
    text.resize(dataSize);
    return text;
}

// 49,152 bytes are 16,384 whole groups of 3, so the base64 form of the small data carries no
// padding.
constexpr size_t smallSize = 48 * 1024;

// The first call builds all four strings, whichever is asked for, and later calls return
// references that stay valid until the program ends. The small strings are cut from the large
// ones, so the large ones must be declared first. A kind other than 0 means text.
const std::string& Data(int64_t kind, bool small = false) {
    static const std::string random = MakeRandom();
    static const std::string text = MakeText();
    static const std::string smallRandom = random.substr(0, smallSize);
    static const std::string smallText = text.substr(0, smallSize);
    if (small)
        return kind == 0 ? smallRandom : smallText;
    return kind == 0 ? random : text;
}

// Reads the third benchmark argument, so a registration has to pass all three: text, progress,
// small.
bool Small(const benchmark::State& state) {
    return state.range(2) != 0;
}

void Configure(TqmEncoder& encoder, TqmEncodeMethod method, bool suppressCrlf, bool progress,
               bool vector = true) {
    encoder.SetVectorCode(vector);
    encoder.SetEncodeMethod(method);
    encoder.SetSuppressCrlf(suppressCrlf);
    // Without progress the handler is left as the constructor set it. The installed handler hands
    // its values to DoNotOptimize, which keeps the compiler from dropping their computation.
    if (progress)
        encoder.OnProgress = [](TPersistent*, int64_t done, int64_t total) {
            benchmark::DoNotOptimize(done + total);
        };
}

// Each call uses a fresh encoder and fresh streams, so two results can differ only through the
// arguments.
std::string Coded(TqmEncodeMethod method, bool suppressCrlf, bool encode, bool vector,
                  const std::string& data) {
    TqmEncoder encoder;
    Configure(encoder, method, suppressCrlf, false, vector);
    TMemoryStream source(data), destination;
    if (encode)
        encoder.Encode(source, destination);
    else
        encoder.Decode(source, destination);
    return destination.DataString();
}

// Makes the input for the decoding benchmarks. It asks for vector code even where the scalar
// decoder is then timed, which is harmless to the measure because this runs before the timed loop.
std::string EncodedWith(TqmEncodeMethod method, bool suppressCrlf, const std::string& data) {
    return Coded(method, suppressCrlf, true, true, data);
}

void RunEncoder(benchmark::State& state, TqmEncodeMethod method, bool suppressCrlf, bool encode,
                bool vector = true) {
    const std::string& data = Data(state.range(0), Small(state));
    // The decoder's input is prepared here, outside the timed loop, so that a decoding figure
    // contains no encoding.
    const std::string input = encode ? data : EncodedWith(method, suppressCrlf, data);
    TqmEncoder encoder;
    Configure(encoder, method, suppressCrlf, state.range(1) != 0, vector);
    TMemoryStream source(input), destination;
    // Quoted-printable can turn one byte into three, such as a zero byte into =00, hence the
    // factor. Base64 needs about 4/3.
    destination.Reserve(input.size() * 3 + 4096);
    for (auto _ : state) {
        // Rewinding the source and emptying the destination makes each pass convert the same input
        // from its start instead of adding to the previous result.
        source.SetPosition(0);
        destination.Clear();
        if (encode)
            encoder.Encode(source, destination);
        else
            encoder.Decode(source, destination);
        benchmark::DoNotOptimize(destination.Memory());
    }
    // Rates are of the plain data, so that encoding and decoding compare.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Base64Encode(benchmark::State& state) {
    RunEncoder(state, cmBase64, false, true);
}
// Suppressing the line breaks gives the form that EVP_EncodeBlock writes, so this is the closer
// match to the OpenSSL figure.
void BM_Base64EncodeInline(benchmark::State& state) {
    RunEncoder(state, cmBase64, true, true);
}
void BM_Base64Decode(benchmark::State& state) {
    RunEncoder(state, cmBase64, false, false);
}
void BM_Base64DecodeInline(benchmark::State& state) {
    RunEncoder(state, cmBase64, true, false);
}
void BM_Base64EncodeScalar(benchmark::State& state) {
    RunEncoder(state, cmBase64, false, true, false);
}
void BM_Base64DecodeScalar(benchmark::State& state) {
    RunEncoder(state, cmBase64, false, false, false);
}
void BM_QuotedPrintableDecodeScalar(benchmark::State& state) {
    RunEncoder(state, cmQuotedPrintable, false, false, false);
}
void BM_QuotedPrintableEncode(benchmark::State& state) {
    RunEncoder(state, cmQuotedPrintable, false, true);
}
void BM_QuotedPrintableDecode(benchmark::State& state) {
    RunEncoder(state, cmQuotedPrintable, false, false);
}
void BM_UUEncode(benchmark::State& state) {
    RunEncoder(state, cmUUEncode, false, true);
}
void BM_UUDecode(benchmark::State& state) {
    RunEncoder(state, cmUUEncode, false, false);
}

void BM_OpenSSLEncodeBlock(benchmark::State& state) {
    const std::string& data = Data(state.range(0), Small(state));
    // Each started group of 3 bytes becomes 4 characters, and one more byte holds the terminating
    // NUL. For 49,152 bytes that is 65,536 + 1.
    std::vector<unsigned char> out((data.size() + 2) / 3 * 4 + 1);
    for (auto _ : state) {
        // EVP_EncodeBlock takes an int length: whole 3-byte groups per call.
        size_t done = 0, written = 0;
        // The chunk must be a multiple of 3, or padding would appear in the middle of the output.
        // 64 MiB makes 21 full chunks and a last one of 1 MiB, the one that ends in padding.
        constexpr size_t chunk = 3 << 20;
        while (done < data.size()) {
            const size_t n = std::min(chunk, data.size() - done);
            // The returned length leaves out the NUL, so the next call writes over it and the
            // pieces join without a gap.
            written += size_t(EVP_EncodeBlock(
                out.data() + written, reinterpret_cast<const unsigned char*>(data.data()) + done,
                int(n)));
            done += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_OpenSSLDecodeBlock(benchmark::State& state) {
    const std::string& data = Data(state.range(0), Small(state));
    // Encoded without line breaks, so that cutting at multiples of 4 characters keeps the groups
    // whole.
    const std::string encoded = EncodedWith(cmBase64, true, data);
    std::vector<unsigned char> out(encoded.size() / 4 * 3 + 3);
    for (auto _ : state) {
        size_t done = 0, written = 0;
        // A multiple of 4, since EVP_DecodeBlock takes whole groups of 4 characters.
        constexpr size_t chunk = 4 << 20;
        while (done < encoded.size()) {
            const size_t n = std::min(chunk, encoded.size() - done);
            // EVP_DecodeBlock counts padding as zero bytes: 67,108,864 plain bytes come back as
            // 67,108,866. The rate below therefore uses the size of the plain data.
            written += size_t(EVP_DecodeBlock(
                out.data() + written, reinterpret_cast<const unsigned char*>(encoded.data()) + done,
                int(n)));
            done += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Registers four cases, both kinds of data with and without the handler, all on the large data.
void DataAndProgress(benchmark::internal::Benchmark* b) {
    b->ArgNames({"text", "progress", "small"});
    for (int text : {0, 1})
        for (int progress : {0, 1})
            b->Args({text, progress, 0});
    b->Unit(benchmark::kMillisecond);
}

// Base64 also on the small data, beside the reference.
void WithSmall(benchmark::internal::Benchmark* b) {
    b->ArgNames({"text", "progress", "small"});
    for (int small : {0, 1})
        for (int text : {0, 1})
            b->Args({text, 0, small});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_OpenSSLEncodeBlock)->Apply(WithSmall);
// The two added cases are the small data without a handler, which makes six in all.
BENCHMARK(BM_Base64Encode)->Apply(DataAndProgress)->Args({0, 0, 1})->Args({1, 0, 1});
BENCHMARK(BM_Base64EncodeInline)->Apply(WithSmall);
BENCHMARK(BM_OpenSSLDecodeBlock)->Apply(WithSmall);
BENCHMARK(BM_Base64Decode)->Apply(DataAndProgress)->Args({0, 0, 1})->Args({1, 0, 1});
BENCHMARK(BM_Base64DecodeInline)->Apply(WithSmall);
BENCHMARK(BM_Base64EncodeScalar)->Apply(WithSmall);
BENCHMARK(BM_Base64DecodeScalar)->Apply(WithSmall);
BENCHMARK(BM_QuotedPrintableEncode)->Apply(DataAndProgress);
BENCHMARK(BM_QuotedPrintableDecode)->Apply(DataAndProgress);
BENCHMARK(BM_QuotedPrintableDecodeScalar)->Apply(DataAndProgress);
BENCHMARK(BM_UUEncode)->Apply(DataAndProgress);
BENCHMARK(BM_UUDecode)->Apply(DataAndProgress);

// The vector code against the scalar code on both kinds of data, in every
// direction that has vector code; prints each case and returns whether all
// agree.
bool VectorCodeAgrees() {
    // With nothing to compare, the answer is true, so that main goes on to the benchmarks.
    if (!TqmEncoder::VectorCodeAvailable()) {
        std::printf("vector code: not available on this processor\n");
        return true;
    }
    bool agree = true;
    for (const int64_t kind : {0, 1}) {
        const std::string& data = Data(kind);
        // The decoders' inputs come from the scalar encoder, so a fault in the vector encoder
        // cannot reach the decoding cases.
        const std::string base64 = Coded(cmBase64, false, true, false, data);
        const std::string qp = Coded(cmQuotedPrintable, false, true, false, data);
        const struct {
            const char* Name;
            TqmEncodeMethod Method;
            bool SuppressCrlf, Encode;
            // A reference, so the strings must outlive the array. They do, being data and the two
            // locals above.
            const std::string& Input;
        } cases[] = {
            {"base64 encode", cmBase64, false, true, data},
            {"base64 encode inline", cmBase64, true, true, data},
            {"base64 decode", cmBase64, false, false, base64},
            {"quoted-printable decode", cmQuotedPrintable, false, false, qp},
        };
        for (const auto& c : cases) {
            const bool same = Coded(c.Method, c.SuppressCrlf, c.Encode, true, c.Input) ==
                              Coded(c.Method, c.SuppressCrlf, c.Encode, false, c.Input);
            std::printf("vector code: %-24s %-6s %s\n", c.Name, kind == 0 ? "random" : "text",
                        same ? "same as scalar" : "DIFFERS from scalar");
            // A difference does not end the loop, so the remaining cases are still compared and
            // printed.
            agree = agree && same;
        }
    }
    return agree;
}

} // namespace

int main(int argc, char** argv) {
    // Runs before the arguments are parsed, so even a run that merely lists the benchmarks makes
    // the comparison first.
    if (!VectorCodeAgrees())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
