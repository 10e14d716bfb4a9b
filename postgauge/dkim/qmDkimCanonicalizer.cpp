#include "postgauge/dkim/qmDkimCanonicalizer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm {

namespace {

constexpr size_t CompressSlack = TqmDkimCanonicalizer::BodyLineSlack - 2;

bool IsFoldingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Each of out's bytes: the input byte, or a space for white space, written in
// any case and kept only when it is not white space following white space.
size_t CompressBytes(char* out, const char* s, size_t size, unsigned& afterSpace) {
    char* p = out;
    for (size_t i = 0; i < size; ++i) {
        const unsigned space = IsFoldingSpace(s[i]);
        *p = space ? ' ' : s[i];
        p += (space & afterSpace) ^ 1;
        afterSpace = space;
    }
    return size_t(p - out);
}

#if defined(__x86_64__)
// For each mask of the bytes to keep out of eight, the shuffle that moves them
// to the front, and their count.
struct TCompaction {
    uint8_t Index[8];
    uint8_t Count;
};

constexpr std::array<TCompaction, 256> MakeCompactions() {
    std::array<TCompaction, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        uint8_t count = 0;
        for (uint8_t bit = 0; bit < 8; ++bit)
            if (mask & (1u << bit))
                table[mask].Index[count++] = bit;
        for (uint8_t rest = count; rest < 8; ++rest)
            table[mask].Index[rest] = 0x80;
        table[mask].Count = count;
    }
    return table;
}

constexpr std::array<TCompaction, 256> Compactions = MakeCompactions();

// Writes eight bytes at out, of which the first Count are the kept ones.
__attribute__((target("ssse3"))) size_t Compact8(char* out, __m128i bytes, unsigned keep) {
    const TCompaction& compaction = Compactions[keep];
    int64_t index;
    std::memcpy(&index, compaction.Index, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(bytes, _mm_cvtsi64_si128(index)));
    return compaction.Count;
}

// Compresses the sixteen bytes at s, of which the first skip were done
// before (and are dropped), to p; returns the bytes written.
__attribute__((target("ssse3"))) size_t CompressChunk(char* p, const char* s, unsigned skip,
                                                      unsigned& afterSpace) {
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i white = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, blank), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')),
                     _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r'))));
    const unsigned spaces = unsigned(_mm_movemask_epi8(white));
    // A skipped byte is the one before the first kept one, so its own bit
    // tells whether that one follows white space.
    const unsigned follows = skip == 0 ? (spaces << 1) | afterSpace : spaces << 1;
    const unsigned keep = ~(spaces & follows) & (0xFFFFu << skip) & 0xFFFF;
    const __m128i bytes = _mm_or_si128(_mm_andnot_si128(white, chunk), _mm_and_si128(white, blank));
    afterSpace = spaces >> 15;
    const size_t low = Compact8(p, bytes, keep & 0xFF);
    return low + Compact8(p + low, _mm_srli_si128(bytes, 8), keep >> 8);
}

// Sixteen bytes at a time without a branch on the data: the white space mask
// gives the bytes to keep, and a table shuffle packs them. The bytes after the
// last whole chunk are the end of one more chunk that overlaps it, so that
// only texts shorter than a chunk are left to the byte loop.
__attribute__((target("ssse3"))) size_t CompressChunks(char* out, const char* s, size_t size,
                                                       size_t& done, unsigned& afterSpace) {
    char* p = out;
    size_t i = 0;
    for (; i + 16 <= size; i += 16)
        p += CompressChunk(p, s + i, 0, afterSpace);
    if (i < size && size >= 16) {
        p += CompressChunk(p, s + size - 16, unsigned(i - (size - 16)), afterSpace);
        i = size;
    }
    done = i;
    return size_t(p - out);
}

bool HaveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

// Sixty-four bytes at a time, a line's last ones by a masked load, packed by
// the byte compress of AVX-512 VBMI2: a body line takes one or two steps.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi2,popcnt"))) size_t
CompressWide(char* out, const char* s, size_t size, unsigned& afterSpace) {
    const __m512i blank = _mm512_set1_epi8(' ');
    char* p = out;
    for (size_t i = 0; i < size; i += 64) {
        const unsigned n = unsigned(std::min<size_t>(64, size - i));
        const __mmask64 valid = _bzhi_u64(~uint64_t(0), n);
        const __m512i chunk = _mm512_maskz_loadu_epi8(valid, s + i);
        const __mmask64 spaces = (_mm512_cmpeq_epi8_mask(chunk, blank) |
                                  _mm512_cmpeq_epi8_mask(chunk, _mm512_set1_epi8('\t')) |
                                  _mm512_cmpeq_epi8_mask(chunk, _mm512_set1_epi8('\r')) |
                                  _mm512_cmpeq_epi8_mask(chunk, _mm512_set1_epi8('\n'))) &
                                 valid;
        const __mmask64 keep = ~(spaces & ((spaces << 1) | afterSpace)) & valid;
        const __m512i packed =
            _mm512_maskz_compress_epi8(keep, _mm512_mask_blend_epi8(spaces, chunk, blank));
        const unsigned count = unsigned(__builtin_popcountll(keep));
        _mm512_mask_storeu_epi8(p, _bzhi_u64(~uint64_t(0), count), packed);
        p += count;
        afterSpace = unsigned(spaces >> (n - 1)) & 1;
    }
    return size_t(p - out);
}

bool HaveWide() {
    static const bool have = __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vbmi2") &&
                             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    return have;
}
#endif

// Every run of white space becomes one space; a run at the end is dropped.
// Returns the count of bytes written at out, at most text.size(); out has room
// for CompressSlack bytes more, which the eight-byte stores may touch. Without
// vector, the byte loop alone.
size_t CompressInto(char* out, std::string_view text, bool vector) {
    unsigned afterSpace = 0;
    size_t done = 0;
    size_t written = 0;
#if defined(__x86_64__)
    if (vector && HaveWide()) {
        written = CompressWide(out, text.data(), text.size(), afterSpace);
        done = text.size();
    } else if (vector && HaveSsse3()) {
        written = CompressChunks(out, text.data(), text.size(), done, afterSpace);
    }
#endif
    written += CompressBytes(out + written, text.data() + done, text.size() - done, afterSpace);
    // The space of a run at the end.
    if (afterSpace != 0 && written > 0)
        --written;
    return written;
}

std::string_view TextAfterName(const TqmDkimHeaderFieldList& list, int index) {
    return list.Source()
        ->Line(list.GetFieldStart(index))
        .substr(list.FieldList().Line(index).size() + 1);
}

void PutLineEnd(uint8_t* at) {
    at[0] = '\r';
    at[1] = '\n';
}

} // namespace

std::string TqmDkimCanonicalizer::CanonicalizeBody(TStrings& lines) {
    std::string text;
    WriteBody(lines, [&text](const TqmByteArray& block, size_t count) {
        text.append(reinterpret_cast<const char*>(block.data()), count);
        return true;
    });
    return text;
}

void TqmDkimCanonicalizer::WriteBody(TStrings& lines, const TBodyWriter& write) {
    // The first empty line separates the body, as the header field list's
    // Parse finds it; the fields themselves are not needed here.
    int headerEnd = 0;
    while (headerEnd < lines.Count() && !lines.Line(headerEnd).empty())
        ++headerEnd;
    const int first = headerEnd + 1;
    // The body's size where it fits one block, so that a small body is neither
    // cleared nor grown more than once.
    size_t bodySize = 0;
    for (int i = first; i < lines.Count() && bodySize < BodyBlockSize; ++i)
        bodySize += lines.Line(i).size() + 2;
    TqmByteArray block(std::min(bodySize, BodyBlockSize) + BodyLineSlack);
    size_t used = 0;
    // Empty lines count only once a line with text follows them.
    size_t pendingEmpty = 0;
    bool anyText = false;
    for (int i = first; i < lines.Count(); ++i) {
        if (used >= BodyBlockSize) {
            if (!write(block, used))
                return;
            used = 0;
        }
        // Read in place: a line kept as a string of its own would double the body.
        const std::string_view line = lines.Line(i);
        if (block.size() < used + line.size() + BodyLineSlack)
            block.resize(std::max(block.size() * 2, used + line.size() + BodyLineSlack));
        const size_t lineStart = used;
        AppendBodyLine(block, used, line);
        if (used == lineStart) {
            ++pendingEmpty;
            continue;
        }
        anyText = true;
        if (pendingEmpty > 0) {
            const size_t gap = 2 * pendingEmpty;
            if (block.size() < used + gap + 2)
                block.resize(used + gap + 2);
            std::memmove(block.data() + lineStart + gap, block.data() + lineStart,
                         used - lineStart);
            for (size_t at = lineStart; at < lineStart + gap; at += 2)
                PutLineEnd(block.data() + at);
            used += gap;
            pendingEmpty = 0;
        }
        if (block.size() < used + 2)
            block.resize(used + 2);
        PutLineEnd(block.data() + used);
        used += 2;
    }
    if (!anyText) {
        const std::string empty = EmptyBody();
        block.assign(empty.begin(), empty.end());
        used = block.size();
    }
    if (used > 0)
        write(block, used);
}

std::string TqmDkimCanonicalizer::CanonicalizeHeaders(TStrings& lines, const TStrings& names) {
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    return CanonicalizeHeaders(list, names);
}

std::string TqmDkimCanonicalizer::CanonicalizeHeaders(const TqmDkimHeaderFieldList& list,
                                                      const TStrings& names) {
    // For each name so far, the field it took last: the next one is above it.
    std::vector<std::pair<std::string, int>> taken;
    std::string text;
    for (int i = 0; i < names.Count(); ++i) {
        std::string key = AsciiLowerCase(TqmHeaderFieldList::TrimValue(names.Line(i)));
        auto last = std::find_if(taken.begin(), taken.end(),
                                 [&key](const auto& entry) { return entry.first == key; });
        const int index =
            list.FindFieldAbove(key, last != taken.end() ? last->second : list.Count());
        if (index < 0)
            continue;
        if (last != taken.end())
            last->second = index;
        else
            taken.emplace_back(std::move(key), index);
        text += CanonicalizeField(list, index);
    }
    return text;
}

std::string TqmDkimCanonicalizer::CanonicalizeHeader(TStrings& lines, const std::string& name) {
    return CanonicalizeHeaders(lines, TStringList{name});
}

std::string TqmDkimCanonicalizer::CanonicalizeField(const TqmDkimHeaderFieldList& list, int index) {
    return CanonicalizeHeaderName(list.GetFieldName(index)) + ":" +
           CanonicalizeHeaderValue(list, index);
}

std::string TqmDkimSimpleCanonicalizer::CanonicalizeHeaderValue(const TqmDkimHeaderFieldList& list,
                                                                int index) {
    std::string value(TextAfterName(list, index));
    value += "\r\n";
    for (int line = list.GetFieldStart(index) + 1; line <= list.GetFieldEnd(index); ++line) {
        value += list.Source()->Line(line);
        value += "\r\n";
    }
    return value;
}

void TqmDkimCanonicalizer::AppendBodyLine(TqmByteArray& block, size_t& used,
                                          std::string_view line) {
    const std::string text = CanonicalizeBodyLine(std::string(line));
    if (block.size() < used + text.size() + 2)
        block.resize(used + text.size() + 2);
    std::memcpy(block.data() + used, text.data(), text.size());
    used += text.size();
}

void TqmDkimSimpleCanonicalizer::AppendBodyLine(TqmByteArray& block, size_t& used,
                                                std::string_view line) {
    std::memcpy(block.data() + used, line.data(), line.size());
    used += line.size();
}

void TqmDkimRelaxedCanonicalizer::AppendBodyLine(TqmByteArray& block, size_t& used,
                                                 std::string_view line) {
    used += CompressInto(reinterpret_cast<char*>(block.data() + used), line, FVectorCode);
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeBodyLine(const std::string& line) {
    std::string result(line.size() + CompressSlack, '\0');
    result.resize(CompressInto(result.data(), line, FVectorCode));
    return result;
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeHeaderValue(const TqmDkimHeaderFieldList& list,
                                                                 int index) {
    // Unfolded: the continuation lines' leading blanks stay and compress with
    // their neighbours. A field of one line is read in place.
    const int first = list.GetFieldStart(index);
    const int last = list.GetFieldEnd(index);
    std::string unfolded;
    std::string_view text = TextAfterName(list, index);
    if (last > first) {
        unfolded = text;
        for (int line = first + 1; line <= last; ++line)
            unfolded += list.Source()->Line(line);
        text = unfolded;
    }
    while (!text.empty() && IsFoldingSpace(text.front()))
        text.remove_prefix(1);
    std::string value(text.size() + 2 + CompressSlack, '\0');
    value.resize(CompressInto(value.data(), text, FVectorCode));
    value += "\r\n";
    return value;
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeHeaderName(const std::string& name) {
    std::string result = TqmDkimHeaderFieldList::TrimValue(name);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return result;
}

} // namespace qm
