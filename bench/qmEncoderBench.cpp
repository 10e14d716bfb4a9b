// Transfer encoder throughput on 64 MiB of random bytes and of text, beside
// OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock on the same data.
//
// Arguments: data (0 random bytes, 1 text), progress handler (0 none, 1 set).
// The base64 cases also run on 48 KiB ("small"), which stays in the processor's
// cache: on a busy machine the 64 MiB figures are bounded by memory bandwidth.

#include "postgauge/text/qmEncoder.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr size_t dataSize = 64 << 20;

std::string MakeRandom() {
    std::mt19937_64 random(42);
    std::string data(dataSize, '\0');
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(&data[i], &word, 8);
    }
    return data;
}

// Mail-like text: words in lines of up to about 72 characters, CR LF breaks,
// an occasional accented letter.
std::string MakeText() {
    static const char* const words[] = {
        "the",         "message",  "server", "encoding", "of",     "a",       "and",    "transfer",
        "mail",        "body",     "with",   "line",     "quoted", "text",    "to",     "is",
        "caf\xC3\xA9", "progress", "bytes",  "header",   "sent",   "receive", "window", "=",
    };
    std::mt19937 random(7);
    std::string text;
    text.reserve(dataSize + 100);
    size_t column = 0;
    while (text.size() < dataSize) {
        const char* word = words[random() % std::size(words)];
        const size_t length = std::strlen(word);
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
    text.resize(dataSize);
    return text;
}

constexpr size_t smallSize = 48 * 1024;

const std::string& Data(int64_t kind, bool small = false) {
    static const std::string random = MakeRandom();
    static const std::string text = MakeText();
    static const std::string smallRandom = random.substr(0, smallSize);
    static const std::string smallText = text.substr(0, smallSize);
    if (small)
        return kind == 0 ? smallRandom : smallText;
    return kind == 0 ? random : text;
}

bool Small(const benchmark::State& state) {
    return state.range(2) != 0;
}

void Configure(TqmEncoder& encoder, TqmEncodeMethod method, bool suppressCrlf, bool progress) {
    encoder.SetEncodeMethod(method);
    encoder.SetSuppressCrlf(suppressCrlf);
    if (progress)
        encoder.OnProgress = [](TPersistent*, int64_t done, int64_t total) {
            benchmark::DoNotOptimize(done + total);
        };
}

std::string EncodedWith(TqmEncodeMethod method, bool suppressCrlf, const std::string& data) {
    TqmEncoder encoder;
    Configure(encoder, method, suppressCrlf, false);
    TMemoryStream source(data), destination;
    encoder.Encode(source, destination);
    return destination.DataString();
}

void RunEncoder(benchmark::State& state, TqmEncodeMethod method, bool suppressCrlf, bool encode) {
    const std::string& data = Data(state.range(0), Small(state));
    const std::string input = encode ? data : EncodedWith(method, suppressCrlf, data);
    TqmEncoder encoder;
    Configure(encoder, method, suppressCrlf, state.range(1) != 0);
    TMemoryStream source(input), destination;
    destination.Reserve(input.size() * 3 + 4096);
    for (auto _ : state) {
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
void BM_Base64EncodeInline(benchmark::State& state) {
    RunEncoder(state, cmBase64, true, true);
}
void BM_Base64Decode(benchmark::State& state) {
    RunEncoder(state, cmBase64, false, false);
}
void BM_Base64DecodeInline(benchmark::State& state) {
    RunEncoder(state, cmBase64, true, false);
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
    std::vector<unsigned char> out((data.size() + 2) / 3 * 4 + 1);
    for (auto _ : state) {
        // EVP_EncodeBlock takes an int length: whole 3-byte groups per call.
        size_t done = 0, written = 0;
        constexpr size_t chunk = 3 << 20;
        while (done < data.size()) {
            const size_t n = std::min(chunk, data.size() - done);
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
    const std::string encoded = EncodedWith(cmBase64, true, data);
    std::vector<unsigned char> out(encoded.size() / 4 * 3 + 3);
    for (auto _ : state) {
        size_t done = 0, written = 0;
        constexpr size_t chunk = 4 << 20;
        while (done < encoded.size()) {
            const size_t n = std::min(chunk, encoded.size() - done);
            written += size_t(EVP_DecodeBlock(
                out.data() + written, reinterpret_cast<const unsigned char*>(encoded.data()) + done,
                int(n)));
            done += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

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
BENCHMARK(BM_Base64Encode)->Apply(DataAndProgress)->Args({0, 0, 1})->Args({1, 0, 1});
BENCHMARK(BM_Base64EncodeInline)->Apply(WithSmall);
BENCHMARK(BM_OpenSSLDecodeBlock)->Apply(WithSmall);
BENCHMARK(BM_Base64Decode)->Apply(DataAndProgress)->Args({0, 0, 1})->Args({1, 0, 1});
BENCHMARK(BM_Base64DecodeInline)->Apply(WithSmall);
BENCHMARK(BM_QuotedPrintableEncode)->Apply(DataAndProgress);
BENCHMARK(BM_QuotedPrintableDecode)->Apply(DataAndProgress);
BENCHMARK(BM_UUEncode)->Apply(DataAndProgress);
BENCHMARK(BM_UUDecode)->Apply(DataAndProgress);

} // namespace

BENCHMARK_MAIN();
