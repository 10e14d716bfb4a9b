/*
 * Checks conversion between the system code page and named character sets, for strings, byte
 * arrays and whole streams. GetBytes and TranslateTo go from the system code page to the set,
 * GetString and TranslateFrom come back. Some sets use built-in byte tables, others go through
 * iconv, and unknown names pass the bytes unchanged. The system code page is shared by the
 * process: tests that need another hold a SystemCodePageScope, the rest rely on UTF-8.
 */
#include "postgauge/text/qmTranslator.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <string>

using namespace qm;

namespace {

// Runs a test with another system code page and puts the old one back.
class SystemCodePageScope {
public:
    // The old name is saved in the initializer, before the body changes the setting. The
    // destructor puts it back even when a failed ASSERT leaves the test early.
    explicit SystemCodePageScope(const std::string& codePage)
        : FSaved(TqmTranslator::SystemCodePage()) {
        TqmTranslator::SetSystemCodePage(codePage);
    }
    ~SystemCodePageScope() { TqmTranslator::SetSystemCodePage(FSaved); }

private:
    std::string FSaved;
};

// Takes plain ints, so values above 7F can stand in the tables without casts.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s += char(v);
    return s;
}

// Makes failures readable where the bytes are not text: "\xC3\xA9" gives "C3 A9".
std::string Hex(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    // Unsigned, because a negative char would shift to a negative index into digits.
    for (unsigned char c : s) {
        if (!hex.empty())
            hex += ' ';
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string AsString(const TqmByteArray& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The reference: glibc's own converter, byte for byte.
std::string Iconv(std::string_view input, const char* to, const char* from) {
    // The target comes first in iconv_open, the other way round from the usual from-to order;
    // failure is the value -1, not null.
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, iconv_t(-1)) << from << " -> " << to;
    // Four output bytes for each input byte, and a few to spare, is ample for the sets used here,
    // so iconv does not stop on a full buffer.
    std::string out(input.size() * 4 + 8, '\0');
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char* o = out.data();
    size_t outLeft = out.size();
    // iconv moves the pointers on and counts both lengths down; -1 means invalid input or too
    // little room.
    EXPECT_NE(iconv(cd, &in, &inLeft, &o, &outLeft), size_t(-1));
    iconv_close(cd);
    // What is left over, taken from the full size, gives the number of bytes written.
    out.resize(out.size() - outLeft);
    return out;
}

TEST(TranslatorNames, TableLookupIgnoresCaseAndKeepsTheTableSpelling) {
    EXPECT_EQ(TqmTranslator::GetCharSetTable("KOI8-R").Name, "koi8-r");
    EXPECT_EQ(TqmTranslator::GetCharSetTable("iso-8859-2").Name, "ISO-8859-2");
    EXPECT_EQ(TqmTranslator::GetCharSetTable("LATIN1").Name, "Latin1");
    // An empty Name means there is no table for the set. That does not make the set unknown:
    // ISO-8859-15 and UTF-8 are still converted, as the tests below show.
    EXPECT_EQ(TqmTranslator::GetCharSetTable("iso-8859-15").Name, "");
    EXPECT_EQ(TqmTranslator::GetCharSetTable("utf-8").Name, "");
    EXPECT_EQ(TqmTranslator::GetCharSetTable("").Name, "");
}

// The byte-exact examples of a single-byte system code page.
TEST(TranslatorWindows1252, CharSetNamesSelectTheirConversion) {
    // The scope needs a name, as an unnamed temporary would restore the old code page at the end
    // of this line.
    SystemCodePageScope scope("windows-1252");
    const std::string eAcute = "\xE9";
    struct Case {
        const char* CharSet;
        std::string Expected;
    } cases[] = {
        {"utf-8", "\xC3\xA9"},
        {"UTF-8", "\xC3\xA9"},
        {"Utf-8", "\xC3\xA9"},
        // iconv knows "utf8" too, so it converts rather than passing the byte.
        {"utf8", "\xC3\xA9"},
        {"iso-8859-15", "\xE9"},
        {"ISO-8859-1", "\xE9"},
        // Not representable: the single-byte target gets '?'.
        {"us-ascii", "?"},
        {"koi8-r", "?"},
        // Unknown names and the empty name pass the bytes unchanged.
        {"x-no-such-set", "\xE9"},
        {"", "\xE9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes(eAcute, c.CharSet))), Hex(c.Expected))
            << c.CharSet;
        // The count must match what GetBytes delivers, as callers may size a buffer by it.
        EXPECT_EQ(TqmTranslator::GetByteCount(eAcute, c.CharSet), int(c.Expected.size()))
            << c.CharSet;
    }
    EXPECT_EQ(Hex(TqmTranslator::GetString(std::string("\xC3\xA9"), "utf-8")), "E9");
    // The euro sign sits at 80 in windows-1252 and at A4 in ISO-8859-15.
    EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes("\x80", "iso-8859-15"))), "A4");
    EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes("\x80", "utf-8"))), "E2 82 AC");
    EXPECT_EQ(TqmTranslator::StringToWideString("\x80"), u"\u20AC");
    // The euro sign has a place in windows-1252, but the Cyrillic letter has none and becomes '?'.
    EXPECT_EQ(TqmTranslator::WideStringToString(u"\u20AC\u0436"), "\x80?");
}

TEST(TranslatorGetString, NonUtf8SetsKeepAZeroByte) {
    const TqmByteArray bytes = {0x61, 0x00, 0x62};
    for (const char* charSet : {"", "x-no-such-set", "ISO-8859-1", "koi8-r", "utf-8"}) {
        const std::string text = TqmTranslator::GetString(bytes, charSet);
        // An ASSERT, because the next line reads text[1], which must exist.
        ASSERT_EQ(text.size(), 3u) << charSet;
        EXPECT_EQ(text[1], '\0') << charSet;
    }
}

TEST(TranslatorGetString, CountAndIndexSelectTheBytes) {
    const TqmByteArray bytes = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(TqmTranslator::GetString(bytes, 0, "utf-8", 0), "");
    // The arguments are start index, set and count: from index 1, two bytes give "bc".
    EXPECT_EQ(TqmTranslator::GetString(bytes, 1, "", 2), "bc");
    // A count past the end is cut to what is there, and a start past the end gives an empty
    // string.
    EXPECT_EQ(TqmTranslator::GetString(bytes, 2, "", 99), "cd");
    EXPECT_EQ(TqmTranslator::GetString(bytes, 9, "", 1), "");
    EXPECT_EQ(TqmTranslator::GetString(bytes.data(), 0, "utf-8"), "");

    // Filled with 'x' so that a byte written beyond the limit shows.
    uint8_t buffer[4] = {'x', 'x', 'x', 'x'};
    // The limit counts bytes of the result, not of the input: the two bytes of the first letter
    // become one, and 'z' is left out.
    TqmTranslator::GetBytes("\xD0\x96z", buffer, "koi8-r", 1);
    EXPECT_EQ(buffer[0], 0xF6); // "Ж" in KOI8-R, and only one byte copied
    EXPECT_EQ(buffer[1], 'x');
}

// The standard coder replaces the one-unit-per-sequence coder: four-byte
// characters survive, malformed input becomes U+FFFD and nothing else is eaten.
TEST(TranslatorUtf8, DecodesStandardUtf8) {
    // One U+FFFD stands for the longest start of a sequence that could still have become valid. E2
    // 82 before 41 is such a start and gives one; ED may not be followed by A0, so ED A0 BD gives
    // three.
    struct Case {
        std::string Input;
        std::u16string Expected;
    } cases[] = {
        {"", u""},
        {"A\xC3\xA9", u"A\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xC3\x41", u"\uFFFD\u0041"}, // the 41 is kept, not swallowed
        {"\xC3\x20", u"\uFFFD\u0020"},
        {"\xC3", u"\uFFFD"},
        {"\xE2\x82", u"\uFFFD"},
        {"\xE2\x82\x41", u"\uFFFD\u0041"},
        {"\x80\xBF", u"\uFFFD\uFFFD"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     // overlong
        {"\xED\xA0\xBD", u"\uFFFD\uFFFD\uFFFD"},           // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xFF", u"\uFFFD"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TqmTranslator::DecodeUtf8(c.Input), c.Expected) << Hex(c.Input);
}

TEST(TranslatorUtf8, EncodesSurrogatePairsAsOneCharacter) {
    EXPECT_EQ(Hex(TqmTranslator::EncodeUtf8(u"\U0001F600")), "F0 9F 98 80");
    EXPECT_EQ(Hex(TqmTranslator::EncodeUtf8(u"\u00E9\u20AC")), "C3 A9 E2 82 AC");
    // A lone half of a pair becomes U+FFFD, and what follows it is kept. The string is built from
    // the code unit because a literal may not name a surrogate.
    EXPECT_EQ(Hex(TqmTranslator::EncodeUtf8(std::u16string(1, char16_t(0xD83D)))), "EF BF BD");
    EXPECT_EQ(Hex(TqmTranslator::EncodeUtf8(std::u16string{char16_t(0xDE00), u'a'})),
              "EF BF BD 61");
    EXPECT_EQ(TqmTranslator::EncodeUtf8(u""), "");
}

TEST(TranslatorUtf8, AgreesWithIconvOnRandomText) {
    std::mt19937 random(7);
    std::uniform_int_distribution<uint32_t> plane(0, 3);
    std::u32string text;
    while (text.size() < 20000) {
        // Picks an upper bound first and a code point below it second, so short forms stay common.
        // A single draw over the whole range would give four-byte characters about 94 times in
        // 100.
        const uint32_t limits[] = {0x80, 0x800, 0x10000, 0x110000};
        const uint32_t cp =
            std::uniform_int_distribution<uint32_t>(0, limits[plane(random)] - 1)(random);
        // Surrogates are no characters of their own, and iconv would reject them.
        if (cp < 0xD800 || cp > 0xDFFF)
            text += char32_t(cp);
    }
    // Views the code points as raw bytes, which matches "UTF-32LE" on a little-endian machine.
    const std::string utf32(reinterpret_cast<const char*>(text.data()), text.size() * 4);
    const std::string utf8 = Iconv(utf32, "UTF-8", "UTF-32LE");
    // With the byte order in the name, iconv writes no byte order mark, which would otherwise be
    // an extra unit in the comparison.
    const std::string utf16Bytes = Iconv(utf32, "UTF-16LE", "UTF-32LE");
    const std::u16string utf16(reinterpret_cast<const char16_t*>(utf16Bytes.data()),
                               utf16Bytes.size() / 2);
    EXPECT_EQ(TqmTranslator::EncodeUtf8(utf16), utf8);
    EXPECT_EQ(TqmTranslator::DecodeUtf8(utf8), utf16);
}

TEST(TranslatorUtf8, EmojiSurviveTheSystemCodePage) {
    const std::string text = "smile \xF0\x9F\x98\x80 caf\xC3\xA9";
    EXPECT_EQ(TqmTranslator::GetString(TqmTranslator::GetBytes(text, "utf-8"), "utf-8"), text);
    // The pair D83D DE00 with the low byte of each unit first.
    EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes("\xF0\x9F\x98\x80", "UTF-16LE"))),
              "3D D8 00 DE");
    // Malformed input is repaired, not passed on.
    EXPECT_EQ(TqmTranslator::GetString(std::string("a\xFF"), "utf-8"), "a\xEF\xBF\xBD");
    // The euro sign takes three bytes but is one character, so it gives a single '?'.
    EXPECT_EQ(AsString(TqmTranslator::GetBytes("\xE2\x82\xAC!", "ISO-8859-1")), "?!");
}

TEST(TranslatorIconv, StatefulEncodingsReturnToTheirInitialState) {
    const std::string nihon = "\xE6\x97\xA5\xE6\x9C\xAC";
    const TqmByteArray jis = TqmTranslator::GetBytes(nihon, "ISO-2022-JP");
    // 1B 24 42 switches to the two-byte Japanese set, four bytes hold the two characters, and 1B
    // 28 42 switches back to ASCII. Without that last switch, text appended later would be read in
    // the wrong set.
    EXPECT_EQ(Hex(AsString(jis)), "1B 24 42 46 7C 4B 5C 1B 28 42");
    EXPECT_EQ(TqmTranslator::GetString(jis, "iso-2022-jp"), nihon);
}

// With the counterpart as system code page the tables apply byte for byte.
TEST(TranslatorTables, MapsOfTheCyrillicSetsOnWindows1251) {
    SystemCodePageScope scope("windows-1251");
    // Each pair is checked both ways: Foreign read with GetString must give System, and GetBytes
    // must lead back.
    struct Case {
        const char* CharSet;
        std::string Foreign; // bytes of the set
        std::string System;  // the same text in windows-1251
    } cases[] = {
        // "Привет"
        {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xCF\xF0\xE8\xE2\xE5\xF2"},
        {"koi8-r", "\xA3\xB3", "\xB8\xA8"}, // ё Ё
        {"koi8-u", "\xA4\xA6\xA7\xAD\xB4\xB6\xB7\xBD", "\xBA\xB3\xBF\xB4\xAA\xB2\xAF\xA5"},
        {"ibm866", "\x80\xAF\xE0\xEF\xF0", "\xC0\xEF\xF0\xFF\xA8"},
        {"ISO-8859-5", "\xB0\xEF\x90", "\xC0\xFF\xA0"},
        {"x-mac-cyrillic", "\x80\x9F\xDD\xDE\xDF\xE0", "\xC0\xDF\xA8\xB8\xFF\xE0"},
        {"Windows-1251", "\xC0\xFF", "\xC0\xFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(TqmTranslator::GetString(c.Foreign, c.CharSet)), Hex(c.System)) << c.CharSet;
        EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes(c.System, c.CharSet))), Hex(c.Foreign))
            << c.CharSet;
    }
    // The maps that are not plain inverses.
    EXPECT_EQ(Hex(TqmTranslator::GetString(std::string("\xF1"), "ibm866")), "B8");
    // A3 and B8 both become F1, so the way back cannot tell them apart: F1 is read as B8.
    EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes("\xB3\xA3\xB8", "ibm866"))), "F0 F1 F1");
    // In koi8-r, A3 and B8 trade places in both directions, so neither is lost on a round trip.
    EXPECT_EQ(Hex(TqmTranslator::GetString(std::string("\xB8"), "koi8-r")), "A3");
    EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes("\xA3", "koi8-r"))), "B8");
}

TEST(TranslatorTables, KoiWinTablesOnWindows1251) {
    SystemCodePageScope scope("windows-1251");
    struct Case {
        const char* CharSet;
        int From, To;
    } toSystem[] = {
        // koi8-r applied twice: C1 -> E0 ("а") -> DE
        {"KOI8-WIN", 0xC1, 0xDE}, {"KOI8-WIN", 0x9A, 0xDA}, {"KOI8-WIN", 0xA1, 0xE7},
        {"KOI8-WIN", 0xB3, 0xB3}, {"KOI8-WIN", 0xD1, 0xD1}, {"KOI8-WIN", 0xFF, 0xFF},
        {"KOI8-WIN", 0x41, 0x41}, {"WIN-KOI8", 0xE0, 0xC1}, {"WIN-KOI8", 0x95, 0xFF},
        {"WIN-KOI8", 0xE7, 0xFF}, {"WIN-KOI8", 0xC8, 0xC8}, {"WIN-KOI8", 0xA8, 0xA8},
    };
    // Read from the set into the system code page. A failure names the byte in decimal, so 0xC1
    // shows as 193.
    for (const Case& c : toSystem)
        EXPECT_EQ(Hex(TqmTranslator::GetString(Bytes({c.From}), c.CharSet)), Hex(Bytes({c.To})))
            << c.CharSet << " " << c.From;
    // The way back. In WIN-KOI8 both 95 and E7 are read as FF, so FF can return to only one of
    // them, E7.
    Case fromSystem[] = {
        {"KOI8-WIN", 0xE0, 0xE2}, {"KOI8-WIN", 0xA8, 0xA8}, {"KOI8-WIN", 0xDA, 0x9A},
        {"KOI8-WIN", 0xE7, 0xA1}, {"WIN-KOI8", 0xC1, 0xE0}, {"WIN-KOI8", 0xFF, 0xE7},
        {"WIN-KOI8", 0xC9, 0xC9}, {"WIN-KOI8", 0xB3, 0xB3},
    };
    for (const Case& c : fromSystem)
        EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes(Bytes({c.From}), c.CharSet))),
                  Hex(Bytes({c.To})))
            << c.CharSet << " " << c.From;
}

// The letter tables agree with glibc's own KOI8 converters.
TEST(TranslatorTables, KoiLettersAgreeWithIconv) {
    SystemCodePageScope scope("windows-1251");
    std::string letters;
    // The counter is an int: an 8-bit one could not pass 0xFF, and the loop would not end.
    for (int b = 0xC0; b <= 0xFF; ++b)
        letters += char(b);
    EXPECT_EQ(Hex(TqmTranslator::GetString(letters, "koi8-r")),
              Hex(Iconv(letters, "CP1251", "KOI8-R")));
    // Adds the letters that KOI8-U keeps below C0, in small and capital form.
    const std::string ukrainian = letters + "\xA3\xA4\xA6\xA7\xAD\xB3\xB4\xB6\xB7\xBD";
    EXPECT_EQ(Hex(TqmTranslator::GetString(ukrainian, "koi8-u")),
              Hex(Iconv(ukrainian, "CP1251", "KOI8-U")));
}

TEST(TranslatorTables, Iso88592OnWindows1250) {
    SystemCodePageScope scope("windows-1250");
    // Every letter that Windows-1250 keeps elsewhere, Ą Ľ Ť ą ľ ť among them.
    const std::string iso = "\xA1\xA5\xA6\xA9\xAB\xAC\xAE\xB1\xB5\xB6\xB7\xB9\xBB\xBC\xBE";
    const std::string win = "\xA5\xBC\x8C\x8A\x8D\x8F\x8E\xB9\xBE\x9C\xA1\x9A\x9D\x9F\x9E";
    // First proves with iconv that the two literals hold the same text, so a failure below points
    // to the translator and not to the test data.
    EXPECT_EQ(Hex(iso), Hex(Iconv(win, "ISO-8859-2", "CP1250")));
    EXPECT_EQ(Hex(TqmTranslator::GetString(iso, "ISO-8859-2")), Hex(win));
    EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes(win, "ISO-8859-2"))), Hex(iso));
}

// On the UTF-8 system the table's counterpart is converted on by iconv.
TEST(TranslatorTables, CounterpartsReachUtf8) {
    const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    // Two steps: the table takes F0 to CF in windows-1251, and iconv takes CF to D0 9F.
    EXPECT_EQ(TqmTranslator::GetString(std::string("\xF0\xD2\xC9\xD7\xC5\xD4"), "KOI8-R"), privet);
    EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes(privet, "koi8-r"))), "F0 D2 C9 D7 C5 D4");
    EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes(privet, "ibm866"))), "8F E0 A8 A2 A5 E2");
    // "Ёё" in the Cyrillic sets whose tables move them.
    const std::string yo = "\xD0\x81\xD1\x91";
    // These two letters lie outside the main alphabet blocks, where a table made by shifting
    // ranges could miss them.
    EXPECT_EQ(TqmTranslator::GetString(std::string("\xA1\xF1"), "ISO-8859-5"), yo);
    EXPECT_EQ(Hex(AsString(TqmTranslator::GetBytes(yo, "ISO-8859-5"))), "A1 F1");
    EXPECT_EQ(TqmTranslator::GetString(std::string("\xF0\xF1"), "ibm866"), yo);
    EXPECT_EQ(TqmTranslator::GetString(std::string("\xE9"), "Latin1"), "\xC3\xA9");
    EXPECT_EQ(TqmTranslator::GetString(std::string("\xE9"), "ISO-8859-1"), "\xC3\xA9");
    // Table-only sets map their bytes and nothing more.
    EXPECT_EQ(Hex(TqmTranslator::GetString(std::string("\xC1"), "KOI8-WIN")), "DE");
}

TEST(TranslatorStreams, TranslatesTheWholeStreamAndRestoresPositions) {
    TMemoryStream source(std::string("\xF0\xD2\xC9\xD7\xC5\xD4"));
    // Starts at the end of the stream to show that the translation reads from the beginning all
    // the same and then returns the source to position 6.
    source.Seek(0, soEnd);
    TMemoryStream destination;
    TqmTranslator::TranslateFrom("koi8-r", source, destination);
    EXPECT_EQ(source.Position(), 6);
    // The destination is left at its start, ready to be read.
    EXPECT_EQ(destination.Position(), 0);
    EXPECT_EQ(destination.DataString(), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");

    TMemoryStream back;
    // Position 3 is inside a two-byte character; the whole stream is still translated, and the
    // position comes back as it was.
    destination.Seek(3, soBeginning);
    TqmTranslator::TranslateTo("koi8-r", destination, back);
    EXPECT_EQ(destination.Position(), 3);
    EXPECT_EQ(Hex(back.DataString()), "F0 D2 C9 D7 C5 D4");

    TMemoryStream plain("abc\xFF"), copy;
    // An unknown set copies the stream byte for byte, even FF, which is not valid UTF-8.
    TqmTranslator::TranslateTo("x-no-such-set", plain, copy);
    EXPECT_EQ(copy.DataString(), "abc\xFF");
    EXPECT_EQ(TqmTranslator::TranslateToString("", "\xFF"), "\xFF");
    EXPECT_EQ(TqmTranslator::TranslateFromString("koi8-r", "\xC1"), "\xD0\xB0");
}

} // namespace
