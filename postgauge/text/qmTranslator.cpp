/*
 * Converts text between the system code page, a process-wide setting that starts as utf-8, and
 * named character sets. Conversions by character set name end in SystemToCharSet or
 * CharSetToSystem, which choose among a byte table alone, a table joined with a recoding through
 * its counterpart code page, and a recoding without a table. Recoding passes through UTF-16; UTF-8
 * is handled by the routines here and other code pages by TIconv. Malformed or unmappable input is
 * replaced and not reported, and a name unknown to both the tables and iconv leaves the bytes
 * unchanged.
 */
#include "postgauge/text/qmTranslator.h"
#include "postgauge/text/qmUtils.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <mutex>

namespace qm {

static_assert(std::endian::native == std::endian::little, "UTF-16LE is the host's wide form");

namespace {

using TMap = std::array<uint8_t, 256>;

constexpr TMap Identity() {
    TMap map{};
    for (unsigned b = 0; b < 256; ++b)
        map[b] = uint8_t(b);
    return map;
}

// Where the inverse is the plain reverse of the non-identity entries.
constexpr TMap InverseOf(const TMap& to) {
    // Starting from the identity lets a byte that is no entry's target map to itself. If two
    // entries share a target, the higher byte wins.
    TMap map = Identity();
    for (unsigned b = 0; b < 256; ++b)
        if (to[b] != b)
            map[to[b]] = uint8_t(b);
    return map;
}

// Applies the map to its own result: Koi8rToSystem sends C1 to E0 and E0 to DE, so the doubled map
// sends C1 to DE.
constexpr TMap Twice(const TMap& map) {
    TMap result{};
    for (unsigned b = 0; b < 256; ++b)
        result[b] = map[map[b]];
    return result;
}

struct TPair {
    uint8_t From, To;
};

// The pairs override what the base map holds, and the last pair wins for a repeated From. The map
// comes in by value, so the table it starts from stays as it was.
template <size_t N> constexpr TMap With(TMap map, const TPair (&pairs)[N]) {
    for (const TPair& p : pairs)
        map[p.From] = p.To;
    return map;
}

// Windows-1251 alphabet index (0 = "а", 31 = "я") of the KOI8 letters C0..DF
// (lower case) and E0..FF (upper case), which follow the Latin transliteration.
constexpr uint8_t Koi8Letters[32] = {30, 0,  1,  22, 4,  5,  20, 3, 21, 8,  9, 10, 11, 12, 13, 14,
                                     15, 31, 16, 17, 18, 19, 6,  2, 28, 27, 7, 24, 29, 25, 23, 26};

// C1 has index 0 and becomes E0, the lower-case "а" of Windows-1251; E1 has the same index and
// becomes C0, the upper-case one. Bytes below C0 stay as they are.
constexpr TMap Koi8LettersToSystem() {
    TMap map = Identity();
    for (unsigned i = 0; i < 32; ++i) {
        map[0xC0 + i] = uint8_t(0xE0 + Koi8Letters[i]);
        map[0xE0 + i] = uint8_t(0xC0 + Koi8Letters[i]);
    }
    return map;
}

// The letters A1, A5, AB, B1, B5, BB (Ą Ľ Ť ą ľ ť) sit elsewhere in Windows-1250
// too; without them Polish, Czech and Slovak text came out as other signs.
constexpr TMap Iso88592ToSystem = With(Identity(), {{0xA1, 0xA5},
                                                    {0xA5, 0xBC},
                                                    {0xAB, 0x8D},
                                                    {0xB1, 0xB9},
                                                    {0xB5, 0xBE},
                                                    {0xBB, 0x9D},
                                                    {0xA6, 0x8C},
                                                    {0xA9, 0x8A},
                                                    {0xAC, 0x8F},
                                                    {0xAE, 0x8E},
                                                    {0xB6, 0x9C},
                                                    {0xB7, 0xA1},
                                                    {0xB9, 0x9A},
                                                    {0xBC, 0x9F},
                                                    {0xBE, 0x9E}});

// Two shifts are needed because the letters lie in two blocks, 80..AF and E0..EF, while
// Windows-1251 keeps them in one, C0..FF.
constexpr TMap Ibm866ToSystem() {
    TMap map = Identity();
    for (unsigned b = 0x80; b <= 0xAF; ++b)
        map[b] = uint8_t(b + 0x40);
    for (unsigned b = 0xE0; b <= 0xEF; ++b)
        map[b] = uint8_t(b + 0x10);
    // F1 is "ё", B8 in Windows-1251.
    return With(map, {{0xF0, 0xA8}, {0xF1, 0xB8}});
}

constexpr TMap Ibm866FromSystem() {
    TMap map = Identity();
    for (unsigned b = 0xC0; b <= 0xEF; ++b)
        map[b] = uint8_t(b - 0x40);
    for (unsigned b = 0xF0; b <= 0xFF; ++b)
        map[b] = uint8_t(b - 0x10);
    return With(map, {{0xA8, 0xF0}, {0xB3, 0xF0}, {0xA3, 0xF1}, {0xB8, 0xF1}});
}

// Both bounds are inclusive. The sum has to stay within 0..255, or the cast wraps it onto another
// byte.
constexpr TMap ShiftedRange(unsigned first, unsigned last, int delta) {
    TMap map = Identity();
    for (unsigned b = first; b <= last; ++b)
        map[b] = uint8_t(int(b) + delta);
    return map;
}

constexpr TMap Koi8rToSystem =
    With(Koi8LettersToSystem(), {{0xA3, 0xB8}, {0xB3, 0xA8}, {0xB8, 0xA3}});
// B3 goes to A8 while A8 also stays at A8. InverseOf skips identity entries, so the way back is
// settled: A8 returns to B3.
constexpr TMap Koi8rFromSystem = InverseOf(Koi8rToSystem);

constexpr TMap Koi8uToSystem = With(Koi8LettersToSystem(), {{0xA3, 0xB8},
                                                            {0xA4, 0xBA},
                                                            {0xA6, 0xB3},
                                                            {0xA7, 0xBF},
                                                            {0xAD, 0xB4},
                                                            {0xB3, 0xA8},
                                                            {0xB4, 0xAA},
                                                            {0xB6, 0xB2},
                                                            {0xB7, 0xAF},
                                                            {0xBD, 0xA5}});

// 80..9F are the capitals and move to C0..DF. The small letters from E0 on have the same codes in
// both sets; only "я", at DF here, has to move to FF.
constexpr TMap MacCyrillicToSystem =
    With(ShiftedRange(0x80, 0x9F, 0x40), {{0xDD, 0xA8}, {0xDE, 0xB8}, {0xDF, 0xFF}});

constexpr TMap IdentityMap = Identity();

// Each row holds the name, the map towards the system side and the map back. The maps lead to the
// counterpart named in Routes, not to the system code page itself, which is why an identity row
// can still need recoding. Row order must match Routes.
constexpr TqmCharSetTable CharSetTables[12] = {
    {"ISO-8859-1", IdentityMap, IdentityMap},
    {"ISO-8859-2", Iso88592ToSystem, InverseOf(Iso88592ToSystem)},
    {"Windows-1250", IdentityMap, IdentityMap},
    {"ibm866", Ibm866ToSystem(), Ibm866FromSystem()},
    // "Ё" and "ё" (A1, F1) are A8 and B8 in Windows-1251.
    {"ISO-8859-5", With(ShiftedRange(0x90, 0xEF, 0x10), {{0xA1, 0xA8}, {0xF1, 0xB8}}),
     With(ShiftedRange(0xA0, 0xFF, -0x10), {{0xA8, 0xA1}, {0xB8, 0xF1}})},
    {"koi8-r", Koi8rToSystem, Koi8rFromSystem},
    {"koi8-u", Koi8uToSystem, InverseOf(Koi8uToSystem)},
    {"KOI8-WIN",
     With(Twice(Koi8rToSystem),
          {{0x9A, 0xDA}, {0xA1, 0xE7}, {0xB3, 0xB3}, {0xD1, 0xD1}, {0xFF, 0xFF}}),
     With(Twice(Koi8rFromSystem), {{0xA8, 0xA8}, {0xDA, 0x9A}, {0xE7, 0xA1}})},
    {"WIN-KOI8",
     With(Koi8rFromSystem, {{0x95, 0xFF},
                            {0xA3, 0xA3},
                            {0xA8, 0xA8},
                            {0xB8, 0xB8},
                            {0xC8, 0xC8},
                            {0xDA, 0xDA},
                            {0xE7, 0xFF},
                            {0xE8, 0xE8}}),
     With(Koi8rToSystem, {{0xA3, 0xA3},
                          {0xB3, 0xB3},
                          {0xB8, 0xB8},
                          {0xC9, 0xC9},
                          {0xDA, 0xDA},
                          {0xE9, 0xE9},
                          {0xFF, 0xE7}})},
    {"Windows-1251", IdentityMap, IdentityMap},
    {"x-mac-cyrillic", MacCyrillicToSystem, InverseOf(MacCyrillicToSystem)},
    {"Latin1", IdentityMap, IdentityMap},
};

// How each table entry reaches the system code page: by iconv from its
// counterpart code page (for the identity entries, the set itself), or by the
// table alone.
struct TRoute {
    std::string_view Name;
    // The code page the table's output is in, under a name for iconv; empty when the table does
    // the whole job.
    std::string_view Counterpart;
    bool TableOnly;
};

constexpr TRoute Routes[12] = {
    {"ISO-8859-1", "ISO-8859-1", false},
    {"ISO-8859-2", "WINDOWS-1250", false},
    {"Windows-1250", "WINDOWS-1250", false},
    {"ibm866", "WINDOWS-1251", false},
    {"ISO-8859-5", "WINDOWS-1251", false},
    {"koi8-r", "WINDOWS-1251", false},
    {"koi8-u", "WINDOWS-1251", false},
    {"KOI8-WIN", "", true},
    {"WIN-KOI8", "", true},
    {"Windows-1251", "WINDOWS-1251", false},
    {"x-mac-cyrillic", "WINDOWS-1251", false},
    {"Latin1", "ISO-8859-1", false},
};

// One index from TableIndex serves both arrays, so a row moved or renamed in just one of them has
// to stop the build.
constexpr bool RoutesFollowTheTables() {
    for (size_t i = 0; i < std::size(Routes); ++i)
        if (Routes[i].Name != CharSetTables[i].Name)
            return false;
    return true;
}
static_assert(RoutesFollowTheTables());

// The answer for an unknown name: the empty name tells it apart, and its maps change nothing.
const TqmCharSetTable NoCharSetTable{"", IdentityMap, IdentityMap};

char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 32) : c;
}

// "windows-1251", "WINDOWS_1251" and "cp1251" name one code page.
std::string CanonicalName(std::string_view name) {
    std::string result;
    // isalnum is undefined for negative values other than EOF, and a char above 7F can be
    // negative, hence the cast.
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c)))
            result += AsciiUpper(c);
    if (result.starts_with("WINDOWS"))
        result.replace(0, 7, "CP");
    // "Latin1" and "ISO-8859-1" must give the same result too, since Recode compares canonical
    // names to decide whether a conversion is needed at all.
    if (result == "LATIN1")
        result = "ISO88591";
    return result;
}

bool IsUtf8CodePage(std::string_view name) {
    return CanonicalName(name) == "UTF8";
}

// The first matching row wins. Names are not made canonical here, so "cp1251" finds no row and
// goes on to the iconv check, while "Windows-1251" is found.
int TableIndex(std::string_view name) {
    for (int i = 0; i < 12; ++i)
        if (AsciiSameText(CharSetTables[i].Name, name))
            return i;
    return -1;
}

std::string MapBytes(std::string_view bytes, const TMap& map) {
    std::string result(bytes.size(), '\0');
    // The cast comes before the indexing because a char holding E0 can be negative and would index
    // outside the map.
    std::transform(bytes.begin(), bytes.end(), result.begin(),
                   [&map](char c) { return char(map[uint8_t(c)]); });
    return result;
}

// The forms end at 7F, 7FF and FFFF; the euro sign, 20AC, takes three bytes, E2 82 AC. Surrogates
// are not filtered here, so callers must have replaced them.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// For 1F600 the rest after subtracting 10000 is F600; its upper ten bits, 3D, and lower ten, 200,
// give the pair D83D DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += char16_t(cp);
    } else {
        cp -= 0x10000;
        out += char16_t(0xD800 + (cp >> 10));
        out += char16_t(0xDC00 + (cp & 0x3FF));
    }
}

constexpr char32_t Replacement = 0xFFFD;
// Lies outside Unicode, so that a U+FFFD really present in the input is not mistaken for an error.
constexpr char32_t Malformed = 0xFFFFFFFF;

constexpr char32_t Valid(char32_t cp) {
    return cp == Malformed ? Replacement : cp;
}

// The continuation count of a lead byte and the range its first continuation
// byte must fall in (which rules out overlong forms, surrogates and values
// above U+10FFFF); 0 continuations for a byte that cannot lead.
struct TLead {
    int Continuations;
    uint8_t Low, High;
};

// ED is tested before the range E1..EF, which contains it, so that its narrower limit holds. The
// bytes 80..C1 and F5..FF cannot lead and fall through to the last return.
constexpr TLead LeadOf(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF)
        return {1, 0x80, 0xBF};
    if (b == 0xE0)
        return {2, 0xA0, 0xBF};
    if (b == 0xED)
        return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF)
        return {2, 0x80, 0xBF};
    if (b == 0xF0)
        return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3)
        return {3, 0x80, 0xBF};
    if (b == 0xF4)
        return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

// The code point at bytes[i], moving i past it. A malformed sequence gives one
// Malformed for its longest valid prefix, so nothing after it is swallowed.
char32_t NextUtf8(std::string_view bytes, size_t& i) {
    // The caller must have i inside bytes. At least this one byte is consumed on every path, so
    // loops that advance only through this function come to an end.
    const uint8_t b = uint8_t(bytes[i++]);
    if (b < 0x80)
        return b;
    const TLead lead = LeadOf(b);
    if (lead.Continuations == 0)
        return Malformed;
    // The shifted mask keeps the lead's payload: five bits for one continuation, four for two,
    // three for three.
    char32_t cp = b & (0x3F >> lead.Continuations);
    for (int k = 0; k < lead.Continuations; ++k) {
        const uint8_t low = k == 0 ? lead.Low : 0x80;
        const uint8_t high = k == 0 ? lead.High : 0xBF;
        // The offending byte is left unread: E2 82 41 gives one Malformed, and the next call
        // returns "A".
        if (i >= bytes.size() || uint8_t(bytes[i]) < low || uint8_t(bytes[i]) > high)
            return Malformed;
        cp = (cp << 6) | (uint8_t(bytes[i++]) & 0x3F);
    }
    return cp;
}

// UTF-8 to UTF-8 with malformed sequences replaced; valid text comes back as it is.
std::string RepairUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t at = i;
        if (uint8_t(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        if (NextUtf8(bytes, i) == Malformed) {
            // Rebuilding starts only at the first error. The good text before it is copied whole,
            // then decoding begins again at the bad sequence, this time writing U+FFFD for each
            // Malformed.
            std::string out(bytes.substr(0, at));
            out.reserve(bytes.size() + 8);
            for (i = at; i < bytes.size();)
                AppendUtf8(out, Valid(NextUtf8(bytes, i)));
            return out;
        }
    }
    return std::string(bytes);
}

// Owns one iconv descriptor from construction to destruction; copies are barred because two owners
// would close it twice. Convert needs a descriptor that opened, so Valid() has to be checked
// first.
class TIconv {
public:
    // iconv_open takes null-terminated names, which a string_view does not promise. The temporary
    // strings live until the call returns.
    TIconv(std::string_view to, std::string_view from)
        : FHandle(iconv_open(std::string(to).c_str(), std::string(from).c_str())) {}
    ~TIconv() {
        if (Valid())
            iconv_close(FHandle);
    }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    bool Valid() const { return FHandle != iconv_t(-1); }

    // Converts all of input; a unit that cannot be converted is skipped (the
    // skip function says how many bytes it takes) and replaced.
    template <class TSkip>
    std::string Convert(std::string_view input, std::string_view replacement, TSkip skip) {
        // Only a first guess at the size; step doubles the buffer each time iconv runs out of
        // room.
        std::string output(input.size() * 2 + 16, '\0');
        char* in = const_cast<char*>(input.data());
        size_t inLeft = input.size();
        size_t used = 0;
        // Makes one iconv call on the free part of the buffer. The output pointer is worked out
        // afresh each time, since a resize can move the buffer, and used is renewed on failure
        // too, because iconv keeps what it wrote before it stopped.
        const auto step = [&](char** source, size_t* sourceLeft) {
            char* out = output.data() + used;
            size_t outLeft = output.size() - used;
            const size_t rc = iconv(FHandle, source, sourceLeft, &out, &outLeft);
            const int error = rc == size_t(-1) ? errno : 0;
            used = output.size() - outLeft;
            if (error == E2BIG)
                output.resize(output.size() * 2);
            return error;
        };
        while (inLeft > 0) {
            const int error = step(&in, &inLeft);
            // After success nothing is left and the loop ends; after E2BIG the call is repeated
            // from where iconv stopped, now with a larger buffer.
            if (error == 0 || error == E2BIG)
                continue;
            // EILSEQ or EINVAL (cut off at the end): replace one unit.
            const size_t skipped = std::min(inLeft, std::max<size_t>(1, skip(in, inLeft)));
            in += skipped;
            // The skipped count lies between 1 and inLeft, so each failure moves forward and this
            // subtraction cannot wrap.
            inLeft -= skipped;
            // The replacement is copied as raw bytes behind the converted output, so it must
            // already be in the target encoding.
            if (output.size() - used < replacement.size())
                output.resize(output.size() * 2 + replacement.size());
            std::memcpy(output.data() + used, replacement.data(), replacement.size());
            used += replacement.size();
        }
        // Back to the initial shift state, for stateful encodings.
        while (step(nullptr, nullptr) == E2BIG) {
        }
        output.resize(used);
        return output;
    }

private:
    iconv_t FHandle;
};

bool IconvKnows(std::string_view name) {
    return !name.empty() && TIconv("UTF-16LE", name).Valid();
}

// The division drops an odd last byte. Copying the bytes avoids reading them through a pointer
// that may not be aligned for char16_t.
std::u16string FromUtf16Bytes(std::string_view bytes) {
    std::u16string wide(bytes.size() / 2, u'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    return wide;
}

// Bytes of a code page as UTF-16; a code page iconv does not know is read as Latin-1.
std::u16string CodePageToWide(std::string_view bytes, std::string_view codePage) {
    if (IsUtf8CodePage(codePage))
        return TqmTranslator::DecodeUtf8(bytes);
    TIconv converter("UTF-16LE", codePage);
    if (!converter.Valid())
        return std::u16string(bytes.begin(), bytes.end());
    // FD FF is U+FFFD in little-endian order. Only one byte is skipped at a time, so conversion is
    // tried again right after the byte that failed.
    return FromUtf16Bytes(converter.Convert(bytes, std::string_view("\xFD\xFF", 2),
                                            [](const char*, size_t) { return size_t(1); }));
}

bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

std::string WideToCodePage(std::u16string_view wide, std::string_view codePage) {
    if (IsUtf8CodePage(codePage))
        return TqmTranslator::EncodeUtf8(wide);
    TIconv converter(codePage, "UTF-16LE");
    if (!converter.Valid()) {
        std::string result;
        // Without a converter a unit below 100 hexadecimal becomes the byte of that value and
        // anything else "?", so a surrogate pair gives two question marks.
        for (char16_t u : wide)
            result += u < 0x100 ? char(u) : '?';
        return result;
    }
    std::string replacement = "?";
    {
        // Finds out whether the target can hold U+FFFD. If it cannot, the empty replacement leaves
        // an empty result and "?" is kept. A separate converter does this, so the one used for the
        // text is still in its initial state.
        TIconv probe(codePage, "UTF-16LE");
        const std::string fffd = probe.Convert(std::string_view("\xFD\xFF", 2), "",
                                               [](const char*, size_t) { return size_t(2); });
        if (!fffd.empty())
            replacement = fffd;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    return converter.Convert(bytes, replacement, [](const char* at, size_t left) {
        // Takes a surrogate pair as one unit, so that a character the target lacks gives one
        // replacement and not two.
        char16_t units[2] = {};
        std::memcpy(units, at, std::min<size_t>(left, 4));
        return left >= 4 && IsHighSurrogate(units[0]) && IsLowSurrogate(units[1]) ? size_t(4)
                                                                                  : size_t(2);
    });
}

// Names for the same code page skip the way through UTF-16. UTF-8 to UTF-8 is still no plain copy,
// because malformed sequences are replaced.
std::string Recode(std::string_view bytes, std::string_view from, std::string_view to) {
    if (CanonicalName(from) == CanonicalName(to))
        return IsUtf8CodePage(from) ? RepairUtf8(bytes) : std::string(bytes);
    return WideToCodePage(CodePageToWide(bytes, from), to);
}

// Bytes of charSet to text in the system code page.
std::string CharSetToSystem(std::string_view bytes, std::string_view charSet) {
    if (charSet.empty() || bytes.empty())
        return std::string(bytes);
    const std::string system = TqmTranslator::SystemCodePage();
    // The table comes first and the recoding second: the koi8-r byte C1 becomes E0 in
    // Windows-1251, and with utf-8 as the system code page that becomes D0 B0.
    if (const int i = TableIndex(charSet); i >= 0) {
        const TRoute& route = Routes[i];
        // For these sets the mapped bytes are the final result whatever the system code page is,
        // and their number equals that of the input.
        if (route.TableOnly)
            return MapBytes(bytes, CharSetTables[i].ToSystem);
        return Recode(MapBytes(bytes, CharSetTables[i].ToSystem), route.Counterpart, system);
    }
    // utf-8 needs no iconv check, since Recode handles it without a converter.
    if (AsciiSameText(charSet, "utf-8") || IconvKnows(charSet))
        return Recode(bytes, charSet, system);
    return std::string(bytes);
}

// Text in the system code page to bytes of charSet.
std::string SystemToCharSet(std::string_view text, std::string_view charSet) {
    if (charSet.empty() || text.empty())
        return std::string(text);
    const std::string system = TqmTranslator::SystemCodePage();
    // Runs the steps of CharSetToSystem backwards, recoding before mapping: for koi8-r, D0 B0
    // becomes E0 and then C1. The table expects bytes of the counterpart, so the two steps cannot
    // be swapped.
    if (const int i = TableIndex(charSet); i >= 0) {
        const TRoute& route = Routes[i];
        if (route.TableOnly)
            return MapBytes(text, CharSetTables[i].FromSystem);
        return MapBytes(Recode(text, system, route.Counterpart), CharSetTables[i].FromSystem);
    }
    if (AsciiSameText(charSet, "utf-8") || IconvKnows(charSet))
        return Recode(text, system, charSet);
    return std::string(text);
}

std::string ReadWholeStream(TStream& stream) {
    // A negative size counts as empty. The later resize cuts the buffer to the count Read
    // returned, so a short read leaves no zero bytes at the end.
    std::string bytes(size_t(std::max<int64_t>(stream.Size(), 0)), '\0');
    stream.SetPosition(0);
    bytes.resize(size_t(stream.Read(bytes.data(), int64_t(bytes.size()))));
    return bytes;
}

template <class TConvert>
void TranslateStream(TStream& source, TStream& destination, TConvert convert) {
    // The whole source is converted wherever it stands, and the result is written from the start
    // of the destination. Both positions are put back afterwards, so a destination that stood at 0
    // can be read at once.
    const int64_t sourcePosition = source.Position();
    const int64_t destinationPosition = destination.Position();
    const std::string converted = convert(ReadWholeStream(source));
    destination.SetPosition(0);
    destination.WriteString(converted);
    source.SetPosition(sourcePosition);
    destination.SetPosition(destinationPosition);
}

// Lock guards Name; take it for every read and write.
struct TSystemCodePage {
    std::mutex Lock;
    std::string Name = "utf-8";
};

TSystemCodePage& SystemCodePageSetting() {
    // Built on first use, so static objects elsewhere can convert text in their constructors
    // without depending on initialization order.
    static TSystemCodePage setting;
    return setting;
}

} // namespace

std::string TqmTranslator::SystemCodePage() {
    TSystemCodePage& setting = SystemCodePageSetting();
    std::lock_guard lock(setting.Lock);
    // The copy is made while the lock is held, so a later change of the setting cannot touch a
    // name a running conversion uses.
    return setting.Name;
}

void TqmTranslator::SetSystemCodePage(const std::string& codePage) {
    TSystemCodePage& setting = SystemCodePageSetting();
    std::lock_guard lock(setting.Lock);
    // An empty name brings back the default. The name is not checked here.
    setting.Name = codePage.empty() ? "utf-8" : codePage;
}

// The reference points to a static table and stays valid; callers can keep it.
const TqmCharSetTable& TqmTranslator::GetCharSetTable(std::string_view name) {
    const int i = TableIndex(name);
    return i >= 0 ? CharSetTables[i] : NoCharSetTable;
}

void TqmTranslator::TranslateTo(std::string_view charSet, TStream& source, TStream& destination) {
    // Capturing the view is enough, because the function object runs before TranslateStream
    // returns.
    TranslateStream(source, destination, [charSet](const std::string& bytes) {
        return SystemToCharSet(bytes, charSet);
    });
}

void TqmTranslator::TranslateFrom(std::string_view charSet, TStream& source, TStream& destination) {
    TranslateStream(source, destination, [charSet](const std::string& bytes) {
        return CharSetToSystem(bytes, charSet);
    });
}

std::string TqmTranslator::TranslateToString(std::string_view charSet, std::string_view text) {
    return SystemToCharSet(text, charSet);
}

std::string TqmTranslator::TranslateFromString(std::string_view charSet, std::string_view text) {
    return CharSetToSystem(text, charSet);
}

int TqmTranslator::GetByteCount(std::string_view text, std::string_view charSet) {
    // Carries out the full conversion just to measure it; a caller that needs the bytes as well
    // saves work by taking the size from GetBytes.
    return int(SystemToCharSet(text, charSet).size());
}

TqmByteArray TqmTranslator::GetBytes(std::string_view text, std::string_view charSet) {
    const std::string bytes = SystemToCharSet(text, charSet);
    return TqmByteArray(bytes.begin(), bytes.end());
}

void TqmTranslator::GetBytes(std::string_view text, uint8_t* buffer, std::string_view charSet,
                             int count) {
    const std::string bytes = SystemToCharSet(text, charSet);
    // Copies at most count bytes and adds no terminator, so a multi-byte character can be cut at
    // the end. A negative count copies nothing.
    const size_t n = std::min(bytes.size(), size_t(std::max(count, 0)));
    if (n > 0)
        std::memcpy(buffer, bytes.data(), n);
}

// Does no conversion, unlike the overloads with a character set: these are the bytes of text as
// stored.
TqmByteArray TqmTranslator::GetBytes(std::string_view text) {
    return TqmByteArray(text.begin(), text.end());
}

std::string TqmTranslator::GetString(const TqmByteArray& bytes, int index, std::string_view charSet,
                                     int count) {
    if (count <= 0 || index < 0 || size_t(index) >= bytes.size())
        return {};
    // The index was checked above, so the subtraction cannot wrap. With 10 bytes, index 8 and
    // count 5 give the last 2.
    const size_t n = std::min(size_t(count), bytes.size() - size_t(index));
    return GetString(bytes.data() + index, int(n), charSet);
}

std::string TqmTranslator::GetString(const TqmByteArray& bytes, std::string_view charSet) {
    return GetString(bytes.data(), int(bytes.size()), charSet);
}

std::string TqmTranslator::GetString(const void* memory, int count, std::string_view charSet) {
    if (count <= 0 || memory == nullptr)
        return {};
    return CharSetToSystem(std::string_view(static_cast<const char*>(memory), size_t(count)),
                           charSet);
}

std::string TqmTranslator::GetString(std::string_view bytes, std::string_view charSet) {
    return CharSetToSystem(bytes, charSet);
}

std::u16string TqmTranslator::StringToWideString(std::string_view text, std::string_view codePage) {
    // Both arms yield a std::string, whose temporary lives until the call has finished; the view
    // passed on needs that.
    return CodePageToWide(text, codePage.empty() ? SystemCodePage() : std::string(codePage));
}

std::string TqmTranslator::WideStringToString(std::u16string_view wide, std::string_view codePage) {
    return WideToCodePage(wide, codePage.empty() ? SystemCodePage() : std::string(codePage));
}

std::string TqmTranslator::EncodeUtf8(std::u16string_view wide) {
    std::string out;
    // Three bytes a unit is the upper bound, as a surrogate pair takes four bytes for its two
    // units.
    out.reserve(wide.size() * 3);
    for (size_t i = 0; i < wide.size(); ++i) {
        const char16_t u = wide[i];
        // Encoding the halves separately would give two three-byte sequences that NextUtf8
        // rejects, so the pair is joined first.
        if (IsHighSurrogate(u) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1])) {
            AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            // A surrogate without its partner has no valid UTF-8 form, so it becomes EF BF BD.
            AppendUtf8(out, Replacement);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

std::u16string TqmTranslator::DecodeUtf8(std::string_view bytes) {
    std::u16string out;
    // Enough for any input, since no sequence yields more units than it has bytes: four bytes give
    // at most two.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();)
        AppendUtf16(out, Valid(NextUtf8(bytes, i)));
    return out;
}

} // namespace qm
