#include "postgauge/text/qmEncoder.h"

#include "postgauge/text/qmTranslator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <span>
#include <typeinfo>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm {

namespace {

// The routines work through blocks of about this size: a stream of any length
// needs little memory, and a block and its output stay in the processor's cache.
constexpr size_t blockSize = 64 * 1024;
// Blocks read from other streams (files, pipes) are larger: each costs a system
// call or more, and a file copied in small pieces moves at a fraction of its rate.
constexpr size_t streamBlockSize = 1024 * 1024;
// Room past the end of an output that the vector code may write into: its
// stores cover whole registers, of which only the part it returns counts.
constexpr size_t vectorSlack = 32;

constexpr int defaultCharsPerLine = 76;
constexpr int defaultBatchSize = 8192;
// A uuencoded line's length character holds at most 63 bytes.
constexpr int maxUUEBytesPerLine = 63;

const char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char hexDigits[] = "0123456789ABCDEF";

// Value classes of base64 input characters beside 0..63.
constexpr uint8_t b64Skip = 0x40; // CR, LF, space and '=' are skipped wherever they stand
constexpr uint8_t b64Bad = 0x80;
constexpr uint32_t b64BadQuad = 0x80000000u;

struct TBase64Tables {
    std::array<uint16_t, 4096> Pairs{};              // 12 bits -> two characters in memory order
    std::array<uint8_t, 256> Values{};               // character -> value or class
    std::array<std::array<uint32_t, 256>, 4> Quad{}; // character -> value shifted into place

    TBase64Tables() {
        for (unsigned i = 0; i < 4096; ++i) {
            const char pair[2] = {base64Alphabet[i >> 6], base64Alphabet[i & 63]};
            std::memcpy(&Pairs[i], pair, 2);
        }
        Values.fill(b64Bad);
        for (uint8_t c : {'\r', '\n', ' ', '='})
            Values[c] = b64Skip;
        for (uint8_t v = 0; v < 64; ++v)
            Values[uint8_t(base64Alphabet[v])] = v;
        for (unsigned c = 0; c < 256; ++c)
            for (unsigned k = 0; k < 4; ++k)
                Quad[k][c] = Values[c] < 64 ? uint32_t(Values[c]) << (18 - 6 * k) : b64BadQuad;
    }
};

const TBase64Tables& Base64Tables() {
    static const TBase64Tables tables;
    return tables;
}

int64_t BytesLeft(TStream& stream) {
    return std::max<int64_t>(0, stream.Size() - stream.Position());
}

// Reads until count bytes are in or the source ends; fewer only at the end.
size_t ReadFull(TStream& source, uint8_t* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        const int64_t n = source.Read(buffer + done, int64_t(count - done));
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

// The stream as a memory stream whose buffer may be used directly: not a
// descendant, whose Read or Write may do more.
TMemoryStream* PlainMemoryStream(TStream& stream) {
    return typeid(stream) == typeid(TMemoryStream) ? static_cast<TMemoryStream*>(&stream) : nullptr;
}

// Block size for reading source with total bytes left: whole units, at most
// about blockSize from memory and streamBlockSize from any other stream. A
// total of 0 may also be a pipe whose length is unknown.
size_t BlockSize(TStream& source, int64_t total, size_t unit = 1) {
    const size_t most = PlainMemoryStream(source) ? blockSize : streamBlockSize;
    const size_t largest = std::max(unit, most / unit * unit);
    const int64_t wanted = total > 0 ? total : int64_t(most);
    const size_t units = (size_t(std::min<int64_t>(wanted, int64_t(largest))) + unit - 1) / unit;
    return units * unit;
}

// Hands out the rest of a source block by block: straight from the buffer of a
// memory stream, or read into a buffer of its own. Every block but the last
// has the full size, so blocks of whole lines join as one piece would.
class TSourceBlocks {
public:
    TSourceBlocks(TStream& source, size_t size) : FSource(source), FBlockSize(size) {
        if (auto* memory = PlainMemoryStream(source)) {
            FMemory = memory;
            FEnd = size_t(std::clamp<int64_t>(memory->Position(), 0, memory->Size()));
        } else {
            FBuffer.resize(size + maxKeep);
        }
    }

    // The next block, starting with the last keep bytes of the previous one.
    std::span<const uint8_t> Next(size_t keep = 0) {
        if (FMemory) {
            const size_t size = size_t(FMemory->Size());
            const size_t start = FEnd - keep;
            FEnd = std::min(size, FEnd + FBlockSize);
            FAtEnd = FEnd == size;
            FMemory->SetPosition(int64_t(FEnd));
            return {FMemory->Memory() + start, FEnd - start};
        }
        std::memmove(FBuffer.data(), FBuffer.data() + FLength - keep, keep);
        const size_t got = ReadFull(FSource, FBuffer.data() + keep, FBlockSize);
        FAtEnd = got < FBlockSize;
        FLength = keep + got;
        return {FBuffer.data(), FLength};
    }
    // True once the block handed out last reached the end of the source.
    bool AtEnd() const { return FAtEnd; }

    static constexpr size_t maxKeep = 8;

private:
    TStream& FSource;
    size_t FBlockSize;
    TMemoryStream* FMemory = nullptr;
    size_t FEnd = 0;
    std::vector<uint8_t> FBuffer;
    size_t FLength = 0;
    bool FAtEnd = false;
};

std::vector<uint8_t> ReadAll(TStream& source, int64_t total) {
    std::vector<uint8_t> all(BlockSize(source, total));
    size_t n = 0;
    for (;;) {
        n += ReadFull(source, all.data() + n, all.size() - n);
        if (n < all.size())
            break;
        all.resize(all.size() * 2);
    }
    all.resize(n);
    return all;
}

void DrainSource(TStream& source) {
    TSourceBlocks blocks(source, BlockSize(source, 0));
    while (!blocks.Next().empty()) {
    }
}

// Room for the output of one block. Appending to a memory stream, the output
// goes straight into the stream's buffer; otherwise through a buffer of its own.
class TBlockOutput {
public:
    explicit TBlockOutput(TStream& destination)
        : FDestination(destination), FMemory(PlainMemoryStream(destination)) {}
    ~TBlockOutput() { Commit(0); } // an exception between Room and Commit writes nothing
    TBlockOutput(const TBlockOutput&) = delete;
    TBlockOutput& operator=(const TBlockOutput&) = delete;

    // Room for count bytes, valid until Commit.
    char* Room(size_t count) {
        FOpen = true;
        FDirect = FMemory && FMemory->Position() == FMemory->Size();
        if (!FDirect) {
            if (FBuffer.size() < count)
                FBuffer.resize(count);
            return FBuffer.data();
        }
        FStart = FMemory->Position();
        FMemory->SetSize(FStart + int64_t(count));
        return reinterpret_cast<char*>(FMemory->Memory()) + FStart;
    }
    // Keeps the first used bytes of the room.
    void Commit(size_t used) {
        if (!FOpen)
            return;
        FOpen = false;
        if (FDirect) {
            FMemory->SetSize(FStart + int64_t(used));
            FMemory->SetPosition(FStart + int64_t(used));
        } else if (used > 0) {
            FDestination.WriteBuffer(FBuffer.data(), int64_t(used));
        }
    }

private:
    TStream& FDestination;
    TMemoryStream* FMemory;
    std::vector<char> FBuffer;
    int64_t FStart = 0;
    bool FOpen = false;
    bool FDirect = false;
};

void WriteOut(TStream& destination, const std::vector<char>& out, size_t count) {
    if (count > 0)
        destination.WriteBuffer(out.data(), int64_t(count));
}

// The word-wise kernels below compose bytes in little-endian order.
static_assert(std::endian::native == std::endian::little);

uint64_t LoadBigEndian64(const uint8_t* in) {
    uint64_t word;
    std::memcpy(&word, in, 8);
    return __builtin_bswap64(word);
}

// Base64 of n bytes without line breaks; returns the characters written.
size_t EncodeBase64Run(const std::array<uint16_t, 4096>& pairs, const uint8_t* in, size_t n,
                       char* out) {
    char* o = out;
    size_t i = 0;
    // Six bytes (two groups) per step from one eight-byte load, eight characters
    // per store.
    for (; i + 8 <= n; i += 6, o += 8) {
        const uint64_t word = LoadBigEndian64(in + i);
        const uint64_t chars = uint64_t(pairs[(word >> 52) & 0xFFF]) |
                               uint64_t(pairs[(word >> 40) & 0xFFF]) << 16 |
                               uint64_t(pairs[(word >> 28) & 0xFFF]) << 32 |
                               uint64_t(pairs[(word >> 16) & 0xFFF]) << 48;
        std::memcpy(o, &chars, 8);
    }
    for (; i + 3 <= n; i += 3, o += 4) {
        const uint32_t a = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(o, &pairs[a >> 12], 2);
        std::memcpy(o + 2, &pairs[a & 0xFFF], 2);
    }
    if (const size_t rest = n - i; rest > 0) {
        const uint32_t a = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        *o++ = base64Alphabet[a >> 18];
        *o++ = base64Alphabet[(a >> 12) & 63];
        *o++ = rest == 2 ? base64Alphabet[(a >> 6) & 63] : '=';
        *o++ = '=';
    }
    return size_t(o - out);
}

// AVX2 forms of the inner loops, chosen at run time. Each takes on only the
// common, well-formed input (alphabet characters; literal bytes, complete
// escapes and line breaks) and hands anything else back to the scalar code at
// the byte where it stands, so the output is the same either way.
#if defined(__x86_64__)

bool HaveAvx2() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return have;
}

// Base64 of the 24 bytes at in (28 readable) as 32 characters at out.
__attribute__((target("avx2"))) inline void EncodeBase64Step(const uint8_t* in, char* out) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    // Each 32-bit lane takes one group's three bytes, then its four six-bit
    // values are moved into the lane's four bytes.
    const __m256i groups = _mm256_shuffle_epi8(
        bytes, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3,
                                5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m256i first = _mm256_mulhi_epu16(
        _mm256_and_si256(groups, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i second = _mm256_mullo_epi16(
        _mm256_and_si256(groups, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(first, second);
    // A character is its value plus the offset of its range: 0..25 'A', 26..51
    // 'a', 52..61 '0', 62 '+', 63 '/'.
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    const __m256i range = _mm256_or_si256(_mm256_subs_epu8(values, _mm256_set1_epi8(51)),
                                          _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i offsets =
        _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                         'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range)));
}

// EncodeBase64Run with vector steps: in has readable bytes (n or more), and up
// to vectorSlack characters past those returned may be written.
__attribute__((target("avx2"))) size_t EncodeBase64RunAvx2(const std::array<uint16_t, 4096>& pairs,
                                                           const uint8_t* in, size_t n,
                                                           size_t readable, char* out) {
    char* o = out;
    size_t i = 0;
    for (; i + 24 <= n && i + 28 <= readable; i += 24, o += 32)
        EncodeBase64Step(in + i, o);
    // The remaining whole groups in one more step, of which only their
    // characters are kept.
    if (const size_t whole = (n - i) / 3 * 3; whole > 0 && i + 28 <= readable) {
        EncodeBase64Step(in + i, o);
        i += whole;
        o += whole / 3 * 4;
    }
    return size_t(o - out) + EncodeBase64Run(pairs, in + i, n - i, o);
}

// Decodes the 32 characters at in to 24 bytes at out (32 writable); returns how
// many of the characters come before the first one outside the alphabet.
__attribute__((target("avx2"))) inline unsigned DecodeBase64Step(const uint8_t* in, uint8_t* out) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(chars, 4), nibble);
    // A bit per class of high nibble ('+' and '/'; digits; 'A'-'O' and 'a'-'o';
    // 'P'-'Z' and 'p'-'z'; none), set for the low nibbles that class lacks.
    const __m256i lowLacks =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i highClass =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i bad =
        _mm256_and_si256(_mm256_shuffle_epi8(lowLacks, _mm256_and_si256(chars, nibble)),
                         _mm256_shuffle_epi8(highClass, highNibbles));
    const unsigned badMask =
        unsigned(_mm256_movemask_epi8(_mm256_cmpgt_epi8(bad, _mm256_setzero_si256())));
    const unsigned good = badMask == 0 ? 32 : unsigned(__builtin_ctz(badMask));
    if (good < 4)
        return good;
    // A value is its character plus the offset of its range, found by the high
    // nibble ('/' shares its nibble with '+' and is moved to a slot of its own).
    const __m256i offsets =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('/'));
    const __m256i values =
        _mm256_add_epi8(chars, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(slash, highNibbles)));
    // Four six-bit values to 24 bits per 32-bit lane, then three bytes each in
    // order, packed to the low 24 bytes.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i lanes = _mm256_shuffle_epi8(
        quads, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6,
                                5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out),
        _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7)));
    return good;
}

// Decodes the leading alphabet characters of in[0, n) in whole quads, as the
// decoder does in state 0, and skips the line breaks between quads (which
// leave the state as it is); returns the characters consumed. Up to
// vectorSlack bytes past those produced may be written.
__attribute__((target("avx2"))) inline size_t DecodeBase64QuadsAvx2(const uint8_t* in, size_t n,
                                                                    uint8_t*& o) {
    size_t i = 0;
    while (i + 32 <= n) {
        const unsigned good = DecodeBase64Step(in + i, o);
        const unsigned quads = good / 4;
        i += quads * 4;
        o += quads * 3;
        if (quads == 8)
            continue;
        if (good % 4 != 0)
            break;
        if (in[i] == '\n')
            i += 1;
        else if (in[i] == '\r' && in[i + 1] == '\n')
            i += 2;
        else
            break;
    }
    return i;
}

#else

bool HaveAvx2() {
    return false;
}
size_t EncodeBase64RunAvx2(const std::array<uint16_t, 4096>& pairs, const uint8_t* in, size_t n,
                           size_t, char* out) {
    return EncodeBase64Run(pairs, in, n, out);
}
size_t DecodeBase64QuadsAvx2(const uint8_t*, size_t, uint8_t*&) {
    return 0;
}

#endif

// The four-state base64 machine; its state and pending bits carry over batches.
struct TBase64Decoder {
    int State = 0;
    uint32_t Bits = 0;
    bool Vector = false; // the AVX2 steps may be used

    enum TResult { drDone, drBadSymbol };

    // Decodes n characters into out (room for n / 4 * 3 + 8 + vectorSlack bytes);
    // decoded holds the bytes produced, on drBadSymbol those before the bad
    // character.
    TResult Decode(const uint8_t* in, size_t n, uint8_t* out, size_t& decoded);

    // Decode's loop, compiled once for each kind of code.
    template <bool vector>
    [[gnu::always_inline]] inline TResult Run(const uint8_t* in, size_t n, uint8_t* out,
                                              size_t& decoded) {
        const TBase64Tables& tables = Base64Tables();
        const auto& quad = tables.Quad;
        uint8_t* o = out;
        size_t i = 0;
        while (i < n) {
            if constexpr (vector)
                if (State == 0)
                    i += DecodeBase64QuadsAvx2(in + i, n - i, o);
            // Runs of alphabet characters in state 0: eight characters give six bytes.
            while (State == 0 && i + 8 <= n) {
                const uint32_t a =
                    quad[0][in[i]] | quad[1][in[i + 1]] | quad[2][in[i + 2]] | quad[3][in[i + 3]];
                const uint32_t b = quad[0][in[i + 4]] | quad[1][in[i + 5]] | quad[2][in[i + 6]] |
                                   quad[3][in[i + 7]];
                if ((a | b) & b64BadQuad)
                    break;
                const uint64_t bytes =
                    uint64_t(__builtin_bswap32(a << 8)) | uint64_t(__builtin_bswap32(b << 8)) << 24;
                std::memcpy(o, &bytes, 8);
                o += 6;
                i += 8;
            }
            if (i == n)
                break;
            if (State == 0 && i + 2 <= n && in[i] == '\r' && in[i + 1] == '\n') {
                i += 2; // the break between lines
                continue;
            }
            if (State == 0 && i + 4 <= n) {
                const uint32_t a =
                    quad[0][in[i]] | quad[1][in[i + 1]] | quad[2][in[i + 2]] | quad[3][in[i + 3]];
                if (!(a & b64BadQuad)) {
                    o[0] = uint8_t(a >> 16);
                    o[1] = uint8_t(a >> 8);
                    o[2] = uint8_t(a);
                    o += 3;
                    i += 4;
                    continue;
                }
            }
            const uint8_t value = tables.Values[in[i++]];
            if (value == b64Skip)
                continue;
            if (value == b64Bad) {
                decoded = size_t(o - out);
                return drBadSymbol;
            }
            switch (State) {
            case 0:
                break;
            case 1:
                *o++ = uint8_t(Bits << 2 | value >> 4);
                break;
            case 2:
                *o++ = uint8_t(Bits << 4 | value >> 2);
                break;
            case 3:
                *o++ = uint8_t(Bits << 6 | value);
                break;
            }
            Bits = value;
            State = (State + 1) & 3;
        }
        decoded = size_t(o - out);
        return drDone;
    }
};

// Bytes that quoted-printable encoding writes as they are (a space ending a
// line aside).
const std::array<bool, 256>& QPLiterals() {
    static const std::array<bool, 256> literals = [] {
        std::array<bool, 256> table{};
        for (unsigned c = 32; c <= 126; ++c)
            table[c] = c != '=';
        return table;
    }();
    return literals;
}

// Bytes that quoted-printable decoding cannot copy straight through.
constexpr std::array<bool, 256> qpDecodeSpecials = [] {
    std::array<bool, 256> table{};
    table['='] = table['\r'] = table['\n'] = true;
    return table;
}();

// Hex digit values (either case), -1 for any other byte; built at compile
// time, so the decoders' inner loops look it up without a guard.
constexpr std::array<int8_t, 256> hexValues = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int d = 0; d < 10; ++d)
        table['0' + d] = int8_t(d);
    for (int d = 0; d < 6; ++d)
        table['A' + d] = table['a' + d] = int8_t(10 + d);
    return table;
}();

// The value of a hex digit (either case), -1 for any other byte.
int HexValue(uint8_t c) {
    return hexValues[c];
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) inline void Copy32(const uint8_t* from, char* to) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
}

// The quoted-printable decoder's run from a clean state (no open escape, no CR
// just read): literal bytes, complete escapes, soft breaks and line breaks,
// which leave the state clean. Each 32 bytes are looked at once, and their
// special bytes taken one by one from the mask. Stops at anything else, and
// where fewer than 64 bytes are left; returns the bytes consumed and moves o
// past those written (up to vectorSlack more may be written).
__attribute__((target("avx2"))) inline size_t DecodeQPRunAvx2(const uint8_t* in, size_t n,
                                                              char*& o) {
    const __m256i equals = _mm256_set1_epi8('=');
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i lf = _mm256_set1_epi8('\n');
    size_t i = 0;
    // Everything read for a chunk at base (its 32 bytes, an escape's two
    // digits, a copy of 32 from any byte of it) lies below base + 64.
    while (i + 64 <= n) {
        const size_t base = i;
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + base));
        const __m256i special = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(chunk, equals), _mm256_cmpeq_epi8(chunk, cr)),
            _mm256_cmpeq_epi8(chunk, lf));
        const unsigned mask = unsigned(_mm256_movemask_epi8(special));
        while (i < base + 32) {
            Copy32(in + i, o);
            const unsigned rest = mask >> (i - base);
            if (rest == 0) {
                o += base + 32 - i;
                i = base + 32;
                break;
            }
            const unsigned literals = unsigned(__builtin_ctz(rest));
            i += literals;
            o += literals;
            // Which of the common cases this is, worked out without branches:
            // the kinds of special bytes follow each other in no order a
            // predictor learns.
            const uint8_t c = in[i], next = in[i + 1], third = in[i + 2];
            const int high = hexValues[next], low = hexValues[third];
            const bool escape = c == '=' && (high | low) >= 0;
            const bool softCrlf = c == '=' && next == '\r' && third == '\n';
            const bool softLf = c == '=' && next == '\n';
            const bool crlf = c == '\r' && next == '\n';
            const bool lf = c == '\n';
            if (!(escape || softCrlf || softLf || crlf || lf))
                return i;
            const uint16_t written =
                escape ? uint16_t(high * 16 + low) : uint16_t('\r' | '\n' << 8);
            std::memcpy(o, &written, 2);
            o += size_t(escape) + 2 * size_t(crlf || lf);
            i += 3 * size_t(escape || softCrlf) + 2 * size_t(softLf || crlf) + size_t(lf);
        }
    }
    return i;
}

#else

size_t DecodeQPRunAvx2(const uint8_t*, size_t, char*&) {
    return 0;
}

#endif

// Quoted-printable encoding of one block at a time; the column carries over.
struct TQPEncoder {
    int64_t SoftLimit = 0;
    int64_t Column = 0;

    // Encodes from in[0, usable); in[usable, available) is look-ahead only (the
    // source ends at available when usable == available), except for the LF of a
    // CR LF whose CR is the last usable byte. out needs 6 bytes per byte. Returns
    // the bytes consumed: usable, or one more for that LF.
    size_t Encode(const uint8_t* in, size_t usable, size_t available, char*& o) {
        const auto& literals = QPLiterals();
        // True when the byte at i begins a line break or the source ends there.
        const auto lineEndsAt = [&](size_t i) {
            return i == available || (in[i] == '\r' && (i + 1 == available || in[i + 1] == '\n'));
        };
        size_t i = 0;
        while (i < usable) {
            if (Column > SoftLimit) {
                std::memcpy(o, "=\r\n", 3);
                o += 3;
                Column = 0;
            }
            // A run of bytes written as they are, up to where the line needs a break.
            const size_t runStart = i;
            const size_t runEnd = std::min(usable, i + size_t(SoftLimit - Column) + 1);
            while (i < runEnd && literals[in[i]])
                *o++ = char(in[i++]);
            Column += int64_t(i - runStart);
            // A space that ends a line is escaped, so a transport that strips
            // trailing white space cannot change the data.
            if (i > runStart && in[i - 1] == ' ' && lineEndsAt(i)) {
                std::memcpy(o - 1, "=20", 3);
                o += 2;
                Column += 2;
            }
            if (i == runEnd)
                continue;
            const uint8_t c = in[i++];
            if (c == '\r' && i < available && in[i] == '\n') {
                ++i;
                *o++ = '\r';
                *o++ = '\n';
                Column = 0;
                continue;
            }
            // "=", controls, 8-bit bytes and a lone CR (also as the source's last byte).
            o[0] = '=';
            o[1] = hexDigits[c >> 4];
            o[2] = hexDigits[c & 15];
            o += 3;
            Column += 3;
        }
        return i;
    }
};

// Quoted-printable decoding; the open escape and line state carry over blocks.
struct TQPDecoder {
    bool Pending = false; // an "=" whose hex digits are still open
    bool Half = false;    // one hex digit of it read
    int Value = 0;
    bool Soft = false;    // the last line ended in a soft break: drop the next break
    bool AfterCR = false; // an LF right after CR is part of the same break
    bool Vector = false;  // the AVX2 scan may be used

    // Decodes n bytes into out (room for 2 bytes per byte and vectorSlack);
    // returns the end.
    char* Decode(const uint8_t* in, size_t n, char* o);

    // Decode's loop, compiled once for each kind of code.
    template <bool vector>
    [[gnu::always_inline]] inline char* Run(const uint8_t* in, size_t n, char* o) {
        const auto& special = qpDecodeSpecials;
        size_t i = 0;
        while (i < n) {
            if (!Pending && !AfterCR) {
                if constexpr (vector)
                    i += DecodeQPRunAvx2(in + i, n - i, o);
                while (i < n && !special[in[i]])
                    *o++ = char(in[i++]);
                if (i == n)
                    break;
            }
            // A complete escape within the block, the common case in binary data.
            if (!Pending && in[i] == '=' && i + 2 < n) {
                const int high = HexValue(in[i + 1]), low = HexValue(in[i + 2]);
                if ((high | low) >= 0) {
                    *o++ = char(high * 16 + low);
                    i += 3;
                    AfterCR = false;
                    continue;
                }
            }
            const uint8_t c = in[i++];
            if (c == '\n' && AfterCR) {
                AfterCR = false;
                continue;
            }
            AfterCR = c == '\r';
            if (c == '\r' || c == '\n') {
                if (Pending) {
                    Soft = true; // a line that ends in "=" continues on the next
                    ResetEscape();
                }
                if (Soft) {
                    Soft = false;
                } else {
                    *o++ = '\r';
                    *o++ = '\n';
                }
            } else if (Pending) {
                const int digit = HexValue(c);
                if (digit < 0) {
                    // A bad escape is copied as it stands (a first digit is lost).
                    *o++ = '=';
                    *o++ = char(c);
                    ResetEscape();
                } else if (!Half) {
                    Value = digit * 16;
                    Half = true;
                } else {
                    *o++ = char(Value + digit);
                    ResetEscape();
                }
            } else if (c == '=') {
                Pending = true;
            } else {
                *o++ = char(c);
            }
        }
        return o;
    }

private:
    void ResetEscape() {
        Pending = Half = false;
        Value = 0;
    }
};

#if defined(__x86_64__)
#define QM_AVX2 __attribute__((target("avx2")))
#else
#define QM_AVX2
#endif

QM_AVX2 TBase64Decoder::TResult DecodeBase64Avx2(TBase64Decoder& decoder, const uint8_t* in,
                                                 size_t n, uint8_t* out, size_t& decoded) {
    return decoder.Run<true>(in, n, out, decoded);
}

TBase64Decoder::TResult TBase64Decoder::Decode(const uint8_t* in, size_t n, uint8_t* out,
                                               size_t& decoded) {
    return Vector ? DecodeBase64Avx2(*this, in, n, out, decoded) : Run<false>(in, n, out, decoded);
}

QM_AVX2 char* DecodeQuotedPrintableAvx2(TQPDecoder& decoder, const uint8_t* in, size_t n, char* o) {
    return decoder.Run<true>(in, n, o);
}

char* TQPDecoder::Decode(const uint8_t* in, size_t n, char* o) {
    return Vector ? DecodeQuotedPrintableAvx2(*this, in, n, o) : Run<false>(in, n, o);
}

#undef QM_AVX2

// Characters of uuencoded values: 32 + v, and the grave accent for 0.
char UUEChar(unsigned value) {
    return value == 0 ? '`' : char(32 + value);
}

// Appends one uuencoded line body (length character and values, no break).
char* EncodeUUELine(const uint8_t* in, size_t n, char* o) {
    *o++ = UUEChar(unsigned(n));
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t a = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *o++ = UUEChar(a >> 18);
        *o++ = UUEChar((a >> 12) & 63);
        *o++ = UUEChar((a >> 6) & 63);
        *o++ = UUEChar(a & 63);
    }
    if (const size_t rest = n - i; rest > 0) {
        const uint32_t a = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        *o++ = UUEChar(a >> 18);
        *o++ = UUEChar((a >> 12) & 63);
        if (rest == 2)
            *o++ = UUEChar((a >> 6) & 63);
    }
    return o;
}

// Line-by-line uudecoding: a line's bytes come from the values after its
// length character; characters beyond those it needs are ignored.
class TUUEDecoder {
public:
    // Feeds a block; false once the terminating zero-length line is read (the
    // rest of the block is then not looked at).
    bool Put(std::span<const uint8_t> block, std::vector<char>& out) {
        size_t i = 0;
        while (i < block.size()) {
            size_t end = i;
            while (end < block.size() && block[end] != '\r' && block[end] != '\n')
                ++end;
            // Only the length character and the values a line can need are kept.
            const size_t kept = std::min(FLength, FLine.size());
            std::memcpy(FLine.data() + kept, block.data() + i,
                        std::min(end - i, FLine.size() - kept));
            FLength += end - i;
            if (end == block.size())
                break;
            if (!EndLine(out))
                return false;
            i = end + 1;
        }
        return true;
    }
    // Ends a line (an empty one is skipped); false when it ended decoding.
    bool EndLine(std::vector<char>& out) {
        if (FLength == 0)
            return true;
        const size_t length = std::min(FLength, FLine.size());
        FLength = 0;
        if (FFirstLine) {
            FFirstLine = false;
            if (length >= 5 && std::memcmp(FLine.data(), "begin", 5) == 0)
                return true;
        }
        const unsigned bytes = (FLine[0] - 32u) & 63u;
        if (bytes == 0)
            return false;
        const size_t needed = (bytes * 4 + 2) / 3;
        const size_t values = std::min(needed, length - 1);
        uint32_t bits = 0;
        int bitCount = 0;
        unsigned produced = 0;
        for (size_t k = 1; k <= values && produced < bytes; ++k) {
            bits = bits << 6 | ((FLine[k] - 32u) & 63u);
            bitCount += 6;
            if (bitCount >= 8) {
                bitCount -= 8;
                out.push_back(char(bits >> bitCount));
                ++produced;
            }
        }
        return true;
    }

private:
    // Length character plus the most values a line can need.
    std::array<uint8_t, 1 + (maxUUEBytesPerLine * 4 + 2) / 3> FLine{};
    size_t FLength = 0;
    bool FFirstLine = true;
};

} // namespace

TqmEncoder::TqmEncoder(TComponent* owner) : TComponent(owner) {}

TqmEncoder::~TqmEncoder() {
    Destroying();
}

void TqmEncoder::DoProgress(int64_t bytesProceed, int64_t totalBytes) {
    if (OnProgress)
        OnProgress(this, bytesProceed, totalBytes);
}

// The last report: all of the source, whose length is the bytes seen when it
// was not known in advance.
void TqmEncoder::DoFinalProgress(int64_t total, int64_t done) {
    DoProgress(std::max(total, done), std::max(total, done));
}

bool TqmEncoder::VectorCodeAvailable() {
    return HaveAvx2();
}

bool TqmEncoder::UsesVectorCode() const {
    return FVectorCode && HaveAvx2();
}

int TqmEncoder::GetEffectiveCharsPerLine() const {
    const int requested = FCharsPerLine < 1 ? defaultCharsPerLine : FCharsPerLine;
    switch (FEncodeMethod) {
    case cmQuotedPrintable:
        return std::clamp(requested, 4, 132);
    case cmBase64:
        if (requested < 64)
            return 64;
        // Ties go to the even neighbour; the cap keeps the result an int.
        return 4 * int(std::nearbyint(std::min(requested, INT32_MAX - 8) / 4.0 + 0.25));
    case cmUUEncode:
        return std::clamp(requested, 3, maxUUEBytesPerLine * 4 / 3);
    default:
        return requested;
    }
}

void TqmEncoder::Encode(TStream& source, TStream& destination) {
    switch (FEncodeMethod) {
    case cmQuotedPrintable:
        EncodeQuotedPrintable(source, destination);
        break;
    case cmBase64:
        EncodeBase64(source, destination);
        break;
    case cmUUEncode:
        EncodeUUE(source, destination);
        break;
    case cmNone:
    case cm8Bit:
        Copy(source, destination);
        break;
    default:
        if (BytesLeft(source) > 0)
            throw EqmEncoderError("Unsupported format.", -1);
    }
}

void TqmEncoder::Decode(TStream& source, TStream& destination) {
    switch (FEncodeMethod) {
    case cmQuotedPrintable:
        DecodeQuotedPrintable(source, destination);
        break;
    case cmBase64:
        DecodeBase64(source, destination);
        break;
    case cmUUEncode:
        DecodeUUE(source, destination);
        break;
    case cmNone:
    case cm8Bit:
        Copy(source, destination);
        break;
    default:
        if (BytesLeft(source) > 0)
            throw EqmEncoderError("Unsupported format.", -1);
    }
}

// Every routine below learns that the source is empty from its first read, so
// that sources whose length is unknown in advance (pipes) work as well; the
// total reported with progress is then the bytes seen so far.

void TqmEncoder::Copy(TStream& source, TStream& destination) {
    const int64_t total = BytesLeft(source);
    TSourceBlocks blocks(source, BlockSize(source, total));
    auto block = blocks.Next();
    if (block.empty())
        return;
    DoProgress(0, total);
    int64_t done = 0;
    for (; !block.empty(); block = blocks.Next()) {
        destination.WriteBuffer(block.data(), int64_t(block.size()));
        done += int64_t(block.size());
    }
    DoFinalProgress(total, done);
}

void TqmEncoder::EncodeBase64(TStream& source, TStream& destination) {
    const int64_t total = BytesLeft(source);
    const size_t lineBytes = size_t(GetEffectiveCharsPerLine()) * 3 / 4;
    // Whole lines per block, so that the blocks join exactly as one piece would.
    const size_t size = BlockSize(source, total, FSuppressCrlf ? 3 : lineBytes);
    TSourceBlocks blocks(source, size);
    auto block = blocks.Next();
    if (block.empty())
        return;
    DoProgress(0, total);
    const auto& pairs = Base64Tables().Pairs;
    const bool vector = UsesVectorCode();
    // n bytes of a block from at, without line breaks.
    const auto encodeRun = [&](std::span<const uint8_t> block, size_t at, size_t n, char* o) {
        return vector ? EncodeBase64RunAvx2(pairs, block.data() + at, n, block.size() - at, o)
                      : EncodeBase64Run(pairs, block.data() + at, n, o);
    };
    const size_t room = (size + 2) / 3 * 4 + (size / lineBytes + 1) * 2 + vectorSlack;
    TBlockOutput output(destination);
    int64_t done = 0;
    bool firstLine = true;
    for (; !block.empty(); block = blocks.Next()) {
        char* const start = output.Room(room);
        char* o = start;
        if (FSuppressCrlf) {
            o += encodeRun(block, 0, block.size(), o);
        } else {
            for (size_t i = 0; i < block.size(); i += lineBytes) {
                if (!firstLine) {
                    *o++ = '\r';
                    *o++ = '\n';
                }
                firstLine = false;
                o += encodeRun(block, i, std::min(lineBytes, block.size() - i), o);
            }
        }
        output.Commit(size_t(o - start));
        done += int64_t(block.size());
        if (!blocks.AtEnd())
            DoProgress(done, std::max(total, done));
    }
    DoFinalProgress(total, done);
}

void TqmEncoder::DecodeBase64(TStream& source, TStream& destination) {
    const int64_t total = BytesLeft(source);
    const int batchSize = FBatchSize < 1 ? defaultBatchSize : FBatchSize;
    FStopped = false;
    TSourceBlocks batches(source,
                          size_t(total > 0 ? std::min<int64_t>(total, batchSize) : batchSize));
    auto batch = batches.Next();
    if (batch.empty())
        return;
    DoProgress(0, total);
    const size_t room = batch.size() / 4 * 3 + 8 + vectorSlack;
    TBlockOutput output(destination);
    TBase64Decoder decoder;
    decoder.Vector = UsesVectorCode();
    int64_t consumed = 0;
    while (!batch.empty() && !FStopped) {
        auto* out = reinterpret_cast<uint8_t*>(output.Room(room));
        size_t decoded = 0;
        const auto result = decoder.Decode(batch.data(), batch.size(), out, decoded);
        if (result == TBase64Decoder::drBadSymbol) {
            if (FErrorProcessing == epStop)
                throw EqmEncoderError("Wrong symbols in source stream.", -2);
            FStopped = true;
        }
        output.Commit(decoded);
        consumed += int64_t(batch.size());
        if (!FStopped)
            batch = batches.Next();
        DoProgress(consumed, std::max(total, consumed));
    }
}

void TqmEncoder::EncodeQuotedPrintable(TStream& source, TStream& destination) {
    const int64_t total = BytesLeft(source);
    TSourceBlocks blocks(source, BlockSize(source, total));
    auto block = blocks.Next();
    if (block.empty())
        return;
    DoProgress(0, total);
    TQPEncoder encoder;
    // Soft breaks come once a line has more than this many characters; at least one
    // byte goes on every line, so tiny line lengths still move forward.
    encoder.SoftLimit = FSuppressCrlf ? INT64_MAX / 2 : std::max(GetEffectiveCharsPerLine() - 6, 0);
    // Each byte gives at most "=" CR LF and three characters.
    std::vector<char> out(block.size() * 6 + 16);
    int64_t done = 0;
    for (;;) {
        // Up to two bytes of look-ahead decide about CR and a space that ends a
        // line: those not consumed wait for the next block unless the source ends here.
        const size_t usable =
            block.size() - (blocks.AtEnd() ? 0 : std::min<size_t>(2, block.size()));
        char* end = out.data();
        const size_t consumed = encoder.Encode(block.data(), usable, block.size(), end);
        WriteOut(destination, out, size_t(end - out.data()));
        done += int64_t(consumed);
        if (blocks.AtEnd())
            break;
        DoProgress(done, std::max(total, done));
        block = blocks.Next(block.size() - consumed);
    }
    DoFinalProgress(total, done);
}

void TqmEncoder::DecodeQuotedPrintable(TStream& source, TStream& destination) {
    const int64_t total = BytesLeft(source);
    TSourceBlocks blocks(source, BlockSize(source, total));
    auto block = blocks.Next();
    if (block.empty())
        return;
    DoProgress(0, total);
    // A lone LF or CR becomes CR LF: at most two bytes out per byte in.
    std::vector<char> out(block.size() * 2 + vectorSlack);
    TQPDecoder decoder;
    decoder.Vector = UsesVectorCode();
    int64_t done = 0;
    for (; !block.empty(); block = blocks.Next()) {
        const char* end = decoder.Decode(block.data(), block.size(), out.data());
        WriteOut(destination, out, size_t(end - out.data()));
        done += int64_t(block.size());
        DoProgress(done, std::max(total, done));
    }
}

void TqmEncoder::EncodeUUE(TStream& source, TStream& destination) {
    const int64_t total = BytesLeft(source);
    if (FSuppressCrlf) {
        // One line for everything, as far as its length character can name
        // the bytes: beyond 63 the rest would be lost, so longer data is cut
        // into lines of 63 bytes, the fewest breaks the format allows.
        const std::vector<uint8_t> all = ReadAll(source, total);
        if (all.empty())
            return;
        DoProgress(0, total);
        const size_t lineBytes = maxUUEBytesPerLine;
        std::vector<char> out(all.size() / 3 * 4 + (all.size() / lineBytes + 1) * 4 + 8);
        char* o = out.data();
        for (size_t i = 0; i < all.size(); i += lineBytes) {
            if (i > 0) {
                *o++ = '\r';
                *o++ = '\n';
            }
            o = EncodeUUELine(all.data() + i, std::min(lineBytes, all.size() - i), o);
        }
        *o++ = UUEChar(0); // the empty last line
        WriteOut(destination, out, size_t(o - out.data()));
        DoProgress(int64_t(all.size()), int64_t(all.size()));
        return;
    }
    const size_t lineBytes = size_t(GetEffectiveCharsPerLine()) * 3 / 4;
    const size_t size = BlockSize(source, total, lineBytes);
    TSourceBlocks blocks(source, size);
    auto block = blocks.Next();
    if (block.empty())
        return;
    DoProgress(0, total);
    const size_t room = size / lineBytes * (lineBytes / 3 * 4 + 8) + lineBytes * 2 + 16;
    TBlockOutput output(destination);
    int64_t done = 0;
    for (;;) {
        char* const start = output.Room(room);
        char* o = start;
        size_t i = 0;
        for (; i + lineBytes <= block.size(); i += lineBytes) {
            o = EncodeUUELine(block.data() + i, lineBytes, o);
            *o++ = '\r';
            *o++ = '\n';
        }
        done += int64_t(block.size());
        if (blocks.AtEnd()) {
            // The shorter (possibly empty) last line, then the terminating line.
            o = EncodeUUELine(block.data() + i, block.size() - i, o);
            std::memcpy(o, "\r\n`\r\n", 5);
            output.Commit(size_t(o + 5 - start));
            break;
        }
        output.Commit(size_t(o - start));
        DoProgress(done, std::max(total, done));
        block = blocks.Next();
    }
    DoFinalProgress(total, done);
}

void TqmEncoder::DecodeUUE(TStream& source, TStream& destination) {
    const int64_t total = BytesLeft(source);
    TSourceBlocks blocks(source, BlockSize(source, total));
    auto block = blocks.Next();
    if (block.empty())
        return;
    DoProgress(0, total);
    TUUEDecoder decoder;
    std::vector<char> out;
    out.reserve(block.size());
    int64_t done = 0;
    bool decoding = true;
    for (; !block.empty() && decoding; block = blocks.Next()) {
        decoding = decoder.Put(block, out);
        if (decoding && blocks.AtEnd())
            decoder.EndLine(out); // the last line may lack its break
        WriteOut(destination, out, out.size());
        out.clear();
        done += int64_t(block.size());
        DoProgress(done, std::max(total, done));
        if (blocks.AtEnd())
            break;
    }
    if (!decoding)
        DrainSource(source);
    DoFinalProgress(total, done);
}

TqmEncodeMethod TqmEncoder::GetPreferredEncoding(TStream& stream) {
    const int64_t start = stream.Position();
    const int64_t limit = BytesLeft(stream) / 2;
    TqmEncodeMethod result = cmNone;
    int64_t lineLength = 0;
    int64_t eightBit = 0;
    TSourceBlocks blocks(stream, BlockSize(stream, limit * 2));
    for (auto block = blocks.Next(); !block.empty(); block = blocks.Next()) {
        for (const uint8_t c : block) {
            if (c >= 32 && c <= 126) {
                ++lineLength;
            } else if (c == '\r' || c == '\n') {
                if (lineLength > FCharsPerLine)
                    result = cmQuotedPrintable;
                lineLength = 0;
            } else if (c >= 127) {
                result = cmQuotedPrintable;
                if (++eightBit > limit) {
                    stream.SetPosition(start);
                    return cmBase64;
                }
            } else if (c != 27 || !FAllowESC) {
                stream.SetPosition(start);
                return cmBase64;
            } else {
                ++lineLength; // ESC counts as text
            }
        }
        if (blocks.AtEnd())
            break;
    }
    if (lineLength > FCharsPerLine && result == cmNone)
        result = cmQuotedPrintable;
    stream.SetPosition(start);
    return result;
}

std::string TqmEncoder::EncodeToString(TStream& source) {
    TMemoryStream encoded;
    Encode(source, encoded);
    if (encoded.Size() == 0)
        return {};
    return TqmTranslator::GetString(encoded.View(), FCharSet);
}

std::string TqmEncoder::EncodeString(const std::string& text) {
    const TqmByteArray bytes = TqmTranslator::GetBytes(text, FCharSet);
    TMemoryStream source({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return EncodeToString(source);
}

void TqmEncoder::DecodeToStream(const std::string& text, TStream& destination) {
    if (text.empty())
        return;
    const TqmByteArray bytes = TqmTranslator::GetBytes(text, FCharSet);
    TMemoryStream source({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    Decode(source, destination);
}

std::string TqmEncoder::DecodeString(const std::string& text) {
    TMemoryStream decoded;
    DecodeToStream(text, decoded);
    return TqmTranslator::GetString(decoded.View(), FCharSet);
}

std::string TqmEncoder::EncodeBytes(const TqmByteArray& bytes, int index, int count) {
    const int64_t size = int64_t(bytes.size());
    const int64_t first = std::clamp<int64_t>(index, 0, size);
    const int64_t length = std::clamp<int64_t>(count, 0, size - first);
    TMemoryStream source({reinterpret_cast<const char*>(bytes.data()) + first, size_t(length)});
    return EncodeToString(source);
}

std::string TqmEncoder::EncodeBytes(const TqmByteArray& bytes) {
    return EncodeBytes(bytes, 0, int(std::min<size_t>(bytes.size(), INT32_MAX)));
}

TqmByteArray TqmEncoder::DecodeBytes(const std::string& text) {
    TMemoryStream decoded;
    DecodeToStream(text, decoded);
    return TqmByteArray(decoded.Memory(), decoded.Memory() + decoded.Size());
}

std::string TqmEncoder::QuickEncodeBytes(const TqmByteArray& bytes, TqmEncodeMethod method) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(method);
    return encoder.EncodeBytes(bytes);
}

std::string TqmEncoder::QuickEncodeBytesInline(const TqmByteArray& bytes, TqmEncodeMethod method) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(method);
    encoder.SetSuppressCrlf(true);
    return encoder.EncodeBytes(bytes);
}

std::string TqmEncoder::QuickEncodeString(const std::string& text, TqmEncodeMethod method) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(method);
    encoder.SetSuppressCrlf(true);
    return encoder.EncodeString(text);
}

std::string TqmEncoder::QuickDecodeString(const std::string& text, TqmEncodeMethod method) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(method);
    return encoder.DecodeString(text);
}

TqmByteArray TqmEncoder::QuickDecodeBytes(const std::string& text, TqmEncodeMethod method) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(method);
    return encoder.DecodeBytes(text);
}

} // namespace qm
