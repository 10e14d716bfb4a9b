/*
 * Checks a library's string-list, stream, splitting, quoting, byte-order, error-text and mail-date
 * helpers against fixed expected results. Many tests walk a local table of cases, call the
 * function once per row and attach the input to the failure message, so a broken row can be told
 * from its neighbours. String lists are compared as whole vectors, which covers count, order and
 * content together. Tests that depend on local time first create a TimeZoneScope, which changes
 * the TZ setting of the whole process and puts it back on leaving the scope. Expected times come
 * from At and are compared with a tolerance by ExpectSameTime.
 */
#include "postgauge/text/qmUtils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "postgauge/core/qmExceptions.h"

using namespace qm;

namespace {

std::vector<std::string> LinesOf(const TStrings& list) {
    return list.Lines();
}

using Lines = std::vector<std::string>;

// Runs a test in another time zone (POSIX TZ rules need no zone files).
class TimeZoneScope {
public:
    // Copies the old value into FOld before calling setenv, since the pointer from getenv may
    // become invalid once the variable changes. tzset then makes the C library take up the new
    // rules. The environment belongs to the process, so no other thread should use local time
    // while a scope is alive.
    explicit TimeZoneScope(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            FHadOld = true;
            FOld = old;
        }
        setenv("TZ", tz, 1);
        tzset();
    }
    // Needs FHadOld because an unset TZ and an empty one mean different things to the C library:
    // an unset variable has to be removed again, not set to "". The second tzset is what makes the
    // restored zone take effect.
    ~TimeZoneScope() {
        if (FHadOld)
            setenv("TZ", FOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool FHadOld = false;
    std::string FOld;
};

// POSIX offsets count westwards, so CET-1 is one hour ahead of UTC. Summer time runs from the last
// Sunday in March (02:00 by default) to the last Sunday in October at 03:00. In 2007 that is 25
// March to 28 October, so 5 March is still +0100 and 5 July is +0200.
constexpr const char* CentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// A TDateTime counts days with the time of day as a fraction, so the two parts can simply be
// added: 18:00 adds 0.75.
TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, 0);
}

// Most clock times have no exact binary fraction of a day, so an equality test would fail on
// rounding. Half a second absorbs that and still catches a result that is one second off.
void ExpectSameTime(TDateTime actual, TDateTime expected, const std::string& what) {
    EXPECT_NEAR(actual, expected, 0.5 / SecsPerDay) << what;
}

// ---------------------------------------------------------------------------

class CountingData : public TqmBinaryData {
public:
    // Clear has to run here, while the object is still a CountingData. In the base destructor a
    // virtual call no longer reaches the Deallocate override, and the last release would go
    // uncounted.
    ~CountingData() override { Clear(); }
    // One count for each hook call; after Clear the two must be equal if each block handed out was
    // also given back.
    int Allocations = 0, Releases = 0;

protected:
    void Allocate(uint8_t*& block, int size) override {
        ++Allocations;
        TqmBinaryData::Allocate(block, size);
    }
    void Deallocate(uint8_t*& block) override {
        ++Releases;
        TqmBinaryData::Deallocate(block);
    }
};

// The count is limited to what lies behind the index: index 3 with count 99 in five bytes copies 5
// - 3 = 2. A negative index, an index at or past the end, or a count of zero or less gives no
// data, and then Data() must be null, not a pointer to an empty block.
TEST(BinaryData, FromBytesCutsTheCountToTheArray) {
    const TqmByteArray bytes = {1, 2, 3, 4, 5};
    struct Case {
        int Index, Count;
        TqmByteArray Expected;
    } cases[] = {
        {0, 5, {1, 2, 3, 4, 5}},
        {1, 2, {2, 3}},
        {3, 99, {4, 5}},
        {2, 0, {}},
        {2, -1, {}},
        {5, 1, {}},
        {9, 1, {}},
        {-1, 2, {}},
    };
    for (const Case& c : cases) {
        TqmBinaryData data;
        data.FromBytes(bytes, c.Index, c.Count);
        EXPECT_EQ(data.ToBytes(), c.Expected) << c.Index << "," << c.Count;
        EXPECT_EQ(data.DataSize(), int(c.Expected.size()));
        EXPECT_EQ(data.Data() == nullptr, c.Expected.empty());
    }
}

TEST(BinaryData, ReduceKeepsTheBlockAndHooksSeeEveryBlock) {
    CountingData data;
    data.FromBytes({1, 2, 3, 4});
    data.Reduce(2);
    EXPECT_EQ(data.ToBytes(), (TqmByteArray{1, 2}));
    // Reduce only shrinks; a size above the current one leaves the two bytes as they are.
    data.Reduce(10);
    EXPECT_EQ(data.DataSize(), 2);
    data.Reallocate(8);
    EXPECT_EQ(data.DataSize(), 8);
    data.Clear();
    EXPECT_EQ(data.Data(), nullptr);
    // The two allocations are FromBytes and Reallocate, the two releases the block replaced by
    // Reallocate and the one freed by Clear. A Reduce that moved the data to a smaller block would
    // raise both counts to 3.
    EXPECT_EQ(data.Allocations, 2);
    EXPECT_EQ(data.Releases, 2);
}

// Bytes are read as little-endian UTF-16 units. Only one zero unit is dropped from the end, so 'a'
// followed by two zero units keeps one of them. The last row is a surrogate pair, D83D DE00, which
// must come through as two units forming one character.
TEST(BinaryData, ToWideStringDropsOneTrailingZero) {
    struct Case {
        TqmByteArray Bytes;
        std::u16string Expected;
    } cases[] = {
        {{}, u""},
        {{'a', 0, 'b', 0}, u"ab"},
        {{'a', 0, 0, 0}, u"a"},
        {{'a', 0, 0, 0, 0, 0}, std::u16string(u"a\0", 2)},
        {{'a', 0, 'b'}, u"a"}, // an odd byte is not half a unit
        {{0x3D, 0xD8, 0x00, 0xDE}, u"\U0001F600"},
    };
    for (const Case& c : cases) {
        TqmBinaryData data;
        data.FromBytes(c.Bytes);
        EXPECT_EQ(data.ToWideString(), c.Expected);
    }
}

// ---------------------------------------------------------------------------

TEST(StringsUtils, AddTextStrSplitsLines) {
    // CR LF counts as one break, but LF CR as two, hence the empty line in "a\n\rb". A NUL ends
    // the text. Strings holding a NUL are built with an explicit length, because a plain literal
    // would be cut there.
    struct Case {
        Lines Before;
        std::string Text;
        // Joins the first piece of Text to the last line already in the list; with an empty list a
        // new line is started instead.
        bool ContinueLast;
        Lines After;
        // Zero when the text is empty or its last line is closed by LF, otherwise the length of
        // the text in these rows. A final CR still counts as open, since its LF may come with the
        // next call: after "abc\r" gives 4, "\ndef\r\n" with ContinueLast must not add an empty
        // line.
        int64_t Result;
    } cases[] = {
        {{}, "abc\r", false, {"abc"}, 4},
        {{"abc"}, "\ndef\r\n", true, {"abc", "def"}, 0},
        {{}, "\n", false, {""}, 0},
        {{}, "x", false, {"x"}, 1},
        {{}, "", false, {}, 0},
        {{}, "a\r\nb\r\n", false, {"a", "b"}, 0},
        {{}, "a\rb\nc", false, {"a", "b", "c"}, 5},
        {{}, "a\n\rb", false, {"a", "", "b"}, 4},
        {{}, std::string("a\0b", 3), false, {"a"}, 3},
        {{}, std::string("a\r\n\0b", 5), false, {"a"}, 5},
        {{}, std::string("\0b", 2), false, {""}, 2},
        {{"ab"}, std::string("\0x", 2), true, {"ab"}, 2},
        {{"ab"}, "c\r\nd", true, {"abc", "d"}, 4},
        {{}, "c\r\n", true, {"c"}, 0},
        // A CR before the last character does not complete the final line.
        {{}, "ab\rc", false, {"ab", "c"}, 4},
    };
    for (const Case& c : cases) {
        TStringList list;
        for (const std::string& line : c.Before)
            list.Add(line);
        EXPECT_EQ(AddTextStr(list, c.Text, c.ContinueLast), c.Result) << c.Text;
        EXPECT_EQ(LinesOf(list), c.After) << c.Text;
    }
}

// Three lines are added but listeners hear of one change, so the additions must be grouped into a
// single update.
TEST(StringsUtils, AddTextStrNotifiesOnce) {
    TStringList list;
    int changes = 0;
    list.OnChange = [&](TStrings&) { ++changes; };
    AddTextStr(list, "a\r\nb\r\nc\r\n", false);
    EXPECT_EQ(changes, 1);
}

// However the stream is cut into chunks, the lines come out the same.
TEST(StringsUtils, AddTextStreamJoinsLinesAcrossChunks) {
    // Mixes CR LF, lone CR, lone LF and doubled breaks. With a batch of 3 the first chunk is
    // "ab\r" and the next starts with two LFs: the first completes the CR, and only the second
    // makes an empty line.
    const std::string text = "ab\r\n\ncd\ref\n\ngh\r\rij\r\nkl";
    const Lines expected = {"ab", "", "cd", "ef", "", "gh", "", "ij", "kl"};
    // Batch 0 reads the whole stream as one chunk, 1 separates each CR from its LF, and the last
    // value ends the first chunk exactly at the end of the text.
    for (int batch = 0; batch <= int(text.size()); ++batch) {
        TStringList list;
        TMemoryStream stream(text);
        TqmStringsUtils utils(list);
        utils.SetBatchSize(batch);
        // The text ends in "kl" without a break, so the last line is still open and the result
        // must not be zero.
        EXPECT_GT(utils.AddTextStream(stream), 0);
        EXPECT_EQ(LinesOf(list), expected) << "batch " << batch;
    }
}

TEST(StringsUtils, AddTextStreamKeepsUtf8CharactersWhole) {
    // Holds characters of two, three and four bytes. A batch of 3 cuts it as C3 A4 E2, then 82 AC
    // F0, so the bytes of an unfinished character have to wait for the next chunk; converting each
    // chunk alone would damage them.
    const std::string text = "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\r\nx\xC3\xB6";
    for (int batch = 1; batch <= 6; ++batch) {
        TStringList list;
        TMemoryStream stream(text);
        TqmStringsUtils utils(list, "utf-8");
        utils.SetBatchSize(batch);
        utils.AddTextStream(stream);
        EXPECT_EQ(LinesOf(list), (Lines{"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "x\xC3\xB6"}))
            << "batch " << batch;
    }
}

TEST(StringsUtils, AddTextStreamTurnsNulIntoSpaceInOnePiece) {
    TStringList list;
    list.Add("x");
    TMemoryStream stream(std::string("a\0b\r\nc", 6));
    TqmStringsUtils utils(list);
    // The second argument continues the last line, so "x" becomes "xa b". Unlike in AddTextStr, a
    // NUL here does not end the text but turns into a space. The result is 6 because "c" has no
    // line break after it.
    EXPECT_EQ(utils.AddTextStream(stream, true), 6);
    EXPECT_EQ(LinesOf(list), (Lines{"xa b", "c"}));
    EXPECT_EQ(stream.Position(), 6);
    // The stream's own bytes stay as they were.
    EXPECT_EQ(stream.DataString(), std::string("a\0b\r\nc", 6));
}

TEST(StringsUtils, AddTextStreamTurnsNulIntoSpaceAndConverts) {
    TStringList list;
    TMemoryStream stream(std::string("a\0b\r\n\xC1", 6));
    TqmStringsUtils utils(list, "koi8-r");
    utils.AddTextStream(stream);
    // Byte C1 in KOI8-R is the Cyrillic small letter a, U+0430, which is D0 B0 in UTF-8. The list
    // therefore holds UTF-8 whatever the charset of the stream.
    EXPECT_EQ(LinesOf(list), (Lines{"a b", "\xD0\xB0"}));
}

TEST(StringsUtils, AddTextStreamReportsProgressBeforeEachChunk) {
    struct Case {
        int BatchSize;
        // Zero means no limit.
        int64_t MaxBytes;
        // Bytes already read when each chunk begins, so the first report is 0 and none follows the
        // last chunk: 21 bytes in batches of 6 give 0, 6, 12 and 18, but not 21.
        std::vector<int64_t> Reports;
        Lines Result;
    } cases[] = {
        {0, 0, {0}, {"line1", "line2", "line3"}},
        {6, 0, {0, 6, 12, 18}, {"line1", "line2", "line3"}},
        // Stops once 9 bytes are in, shortening the last read.
        {4, 9, {0, 4, 8}, {"line1", "li"}},
    };
    for (const Case& c : cases) {
        TStringList list;
        TMemoryStream stream("line1\r\nline2\r\nline3\r\n");
        TqmStringsUtils utils(list);
        utils.SetBatchSize(c.BatchSize);
        std::vector<int64_t> reports;
        utils.OnProgress = [&](TPersistent* sender, int64_t done, int64_t total) {
            EXPECT_EQ(sender, &utils);
            // The total is the size of the stream, 3 lines of 7 bytes, even when MaxBytes stops
            // the reading earlier.
            EXPECT_EQ(total, 21);
            reports.push_back(done);
        };
        utils.AddTextStream(stream, false, c.MaxBytes);
        EXPECT_EQ(reports, c.Reports) << c.BatchSize;
        EXPECT_EQ(LinesOf(list), c.Result) << c.BatchSize;
    }
}

TEST(StringsUtils, AddTextStreamOfAMegabyteIsOneChunk) {
    std::string text;
    // The shift binds tighter than the comparison, so the limit is 1 << 20 bytes. Each line is 70
    // digits plus CR LF, 72 bytes in all.
    while (text.size() < 1 << 20)
        text += "0123456789012345678901234567890123456789012345678901234567890123456789\r\n";
    TStringList list;
    TMemoryStream stream(text);
    stream.Seek(72, soBeginning); // the stream is read from its position on
    TqmStringsUtils utils(list);
    int reports = 0;
    utils.OnProgress = [&](TPersistent*, int64_t done, int64_t) {
        // Progress counts from where reading started, so it is 0 although the stream stands at 72.
        EXPECT_EQ(done, 0);
        ++reports;
    };
    EXPECT_EQ(utils.AddTextStream(stream), 0);
    EXPECT_EQ(reports, 1);
    // One line fewer than the text holds, because the Seek skipped exactly the first 72-byte line.
    EXPECT_EQ(list.Count(), int(text.size() / 72) - 1);
}

TEST(StringsUtils, IndexOfAndTextSize) {
    TStringList list;
    list.SetText("From: a\r\nSubject: Hello\r\n\r\nbody");
    // With true the whole line must match, with false a part of it is enough; case is ignored
    // either way. Indexes start at 0 and -1 means not found.
    EXPECT_EQ(IndexOfStrings(list, "subject: hello", true), 1);
    EXPECT_EQ(IndexOfStrings(list, "subject", true), -1);
    EXPECT_EQ(IndexOfStrings(list, "HELLO", false), 1);
    EXPECT_EQ(IndexOfStrings(list, "nowhere", false), -1);
    // The size includes the line breaks, as it has to equal the length of the joined text.
    EXPECT_EQ(GetStringsSize(list), int64_t(list.Text().size()));
    EXPECT_EQ(GetStringsSize(TStringList()), 0);
}

// ---------------------------------------------------------------------------

TEST(CharSets, MembershipByBit) {
    const TqmCharSet set = TqmCharSet(" \t") + TqmCharSet::Range(0xF0, 0xFF);
    EXPECT_TRUE(CharInSet(' ', set));
    EXPECT_TRUE(CharInSet('\t', set));
    // Where char is signed, '\xFF' is -1, so the lookup must treat it as the unsigned byte 255 or
    // it would index outside the bit table. Both ends of Range belong to the set.
    EXPECT_TRUE(CharInSet('\xFF', set));
    EXPECT_TRUE(CharInSet('\xF0', set));
    EXPECT_FALSE(CharInSet('\xEF', set));
    // The terminating NUL of the " \t" literal must not become a member.
    EXPECT_FALSE(CharInSet('\0', set));
    EXPECT_EQ(set.Bits[32 / 8], 1); // ' ' is bit 0 of byte 4
}

TEST(TextSearch, TextPosAndRTextPos) {
    struct Case {
        const char* Sub;
        const char* Text;
        // Positions start at 1 and 0 means not found. TextPos searches forwards from Start and
        // RTextPos backwards: for "b" in "abcb" from 3 they give 4 and 2. A Start of -1 or past
        // the end makes RTextPos cover the whole text, while TextPos finds nothing; 0 finds
        // nothing in either direction.
        int Start, Pos, RPos;
    } cases[] = {
        {"b", "abcb", 3, 4, 2},  {"b", "abcb", 1, 2, 0},   {";", "a;b;c", -1, 0, 4},
        {"B", "abcb", -1, 0, 4}, {"cb", "abcb", 99, 0, 3}, {"", "abc", 1, 0, 0},
        {"x", "abc", 1, 0, 0},   {"abcd", "abc", 1, 0, 0}, {"a", "abc", 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextPos(c.Sub, c.Text, c.Start), c.Pos) << c.Sub << " in " << c.Text;
        EXPECT_EQ(RTextPos(c.Sub, c.Text, c.Start), c.RPos) << c.Sub << " in " << c.Text;
    }
    EXPECT_EQ(IndexOfText("MAR", {"Jan", "Feb", "Mar"}), 2);
    EXPECT_EQ(IndexOfText("May", std::vector<std::string>{"Jan"}), -1);
}

// Empty items and surrounding spaces are kept, a line break separates items just as the comma
// does, and a NUL ends the text. Empty text gives no items at all, not one empty item.
TEST(TextSearch, SplitText) {
    struct Case {
        std::string Text;
        Lines Items;
    } cases[] = {
        {"a,,b,", {"a", "", "b", ""}},
        {",a", {"", "a"}},
        {"a,", {"a", ""}},
        {" a , b ", {" a ", " b "}},
        {"a\r\nb,c", {"a", "b", "c"}},
        {"a\tb", {"a\tb"}},
        {std::string("a,b\0,c", 6), {"a", "b"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        TStringList list;
        // Must be gone afterwards: SplitText replaces the content of the list and does not append
        // to it.
        list.Add("old");
        SplitText(c.Text, list, ',');
        EXPECT_EQ(LinesOf(list), c.Items) << c.Text;
    }
    TStringList list;
    SplitText("a;b,c", list, TqmCharSet(",;"));
    EXPECT_EQ(LinesOf(list), (Lines{"a", "b", "c"}));
}

// Separators inside quotes or parentheses do not split, and parentheses nest, so "(a(b,c)d)" stays
// whole. Unlike SplitText, empty items are dropped. An opening character can also start a new item
// without a comma, as "(a, comment)" does after the quoted name. A quote that is never closed runs
// to the end.
TEST(TextSearch, SplitQuotedText) {
    struct Case {
        const char* Text;
        bool KeepQuotes;
        Lines Items;
    } cases[] = {
        {"\"Doe, John\" <j@x.org>, b@y.org", true, {"\"Doe, John\" <j@x.org>", " b@y.org"}},
        {"\"Name\" (a, comment) <a@b>", true, {"\"Name\" ", "(a, comment) <a@b>"}},
        {"(a(b,c)d),e", true, {"(a(b,c)d)", "e"}},
        {"\"a,b\",c", false, {"a,b", "c"}},
        {"a,,b", true, {"a", "b"}},
        {"\"open, never closed", true, {"\"open, never closed"}},
        {"", true, {}},
    };
    for (const Case& c : cases) {
        TStringList list;
        // The last two strings pair up by position: a double quote closes a double quote, and ")"
        // closes "(".
        SplitQuotedText(c.Text, list, ',', c.KeepQuotes, "\"(", "\")");
        EXPECT_EQ(LinesOf(list), c.Items) << c.Text;
    }
}

// Words and positions count from 1, and a run of delimiters acts as one: in "  a  b" the second
// word starts at 6. A word that does not exist gives position 0 and an empty string.
TEST(TextSearch, Words) {
    const TqmCharSet delimiters(" :");
    struct Case {
        const char* Text;
        int N, Position;
        const char* Word;
    } cases[] = {
        {"10:20:30", 2, 4, "20"}, {"  a  b", 1, 3, "a"}, {"  a  b", 2, 6, "b"},
        {"a b", 3, 0, ""},        {"", 1, 0, ""},        {"::", 1, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WordPosition(c.N, c.Text, delimiters), c.Position) << c.Text;
        EXPECT_EQ(ExtractWord(c.N, c.Text, delimiters), c.Word) << c.Text;
    }
    EXPECT_EQ(WordCount(" a  bc:d ", delimiters), 3);
    EXPECT_EQ(WordCount("", delimiters), 0);
}

// QuoteText leaves text alone if a quote already stands at either end, while UnquoteText needs one
// at both ends. A single quote character is therefore unchanged by both, as it cannot be its own
// closing quote.
TEST(Quoting, QuoteAndUnquote) {
    struct Case {
        const char* Text;
        const char* Quoted;
        const char* Unquoted;
    } cases[] = {
        {"abc", "\"abc\"", "abc"},     {"", "\"\"", ""},
        {"\"abc", "\"abc", "\"abc"},   {"abc\"", "abc\"", "abc\""},
        {"\"abc\"", "\"abc\"", "abc"}, {"\"", "\"", "\""},
        {"\"\"", "\"\"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuoteText(c.Text), c.Quoted) << c.Text;
        EXPECT_EQ(UnquoteText(c.Text), c.Unquoted) << c.Text;
    }
    EXPECT_EQ(QuoteText("a", '<', '>'), "<a>");
    EXPECT_EQ(UnquoteText("<a>", '<', '>'), "a");
    // With one character given, it serves as both opening and closing quote.
    EXPECT_EQ(UnquoteText("'a'", '\''), "a");
}

// ---------------------------------------------------------------------------

TEST(Bytes, HexAndBigEndian) {
    EXPECT_EQ(BytesToHex({0x01, 0xAB, 0xFF}), "01ABFF");
    EXPECT_EQ(BytesToHex({0x01, 0xAB, 0xFF}, ":"), "01:AB:FF");
    EXPECT_EQ(BytesToHex({}, ":"), "");
    // The zero byte shows that the length decides where the output ends, not a terminator.
    const uint8_t raw[] = {0xDE, 0xAD, 0x00};
    EXPECT_EQ(BufferToHex(raw, sizeof raw), "DEAD00");
    EXPECT_EQ(ReversedBytes({1, 2, 3}), (TqmByteArray{3, 2, 1}));
    EXPECT_TRUE(SameBytes({}, {}));
    EXPECT_FALSE(SameBytes({1}, {1, 0}));
    EXPECT_FALSE(SameBytes({1, 2}, {1, 3}));

    TqmByteArray bytes = {0x01, 0x02, 0x03, 0x04};
    int index = 0;
    // Big-endian: 01 02 03 04 is 0x01020304, or 16909060. The index is passed by reference and
    // moves past the bytes read, so calls can be chained.
    EXPECT_EQ(GetDWord(bytes, index), 16909060u);
    EXPECT_EQ(index, 4);
    index = 1;
    EXPECT_EQ(GetWord(bytes, index), 0x0203);
    EXPECT_EQ(index, 3);

    // Sized beforehand for one word and one double word, 2 + 4 bytes; the Put functions write at
    // the index and move it on.
    TqmByteArray out(6);
    index = 0;
    PutWord(0x1234, out, index);
    PutDWord(0x89ABCDEF, out, index);
    EXPECT_EQ(index, 6);
    EXPECT_EQ(BytesToHex(out), "123489ABCDEF");
    EXPECT_EQ(MakeWord(0x12, 0x34), 0x1234);
}

TEST(SystemErrors, TextsOfErrnoValues) {
    EXPECT_EQ(GetSystemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(GetSystemErrorText(ECONNREFUSED), "Connection refused");
    // An unknown code gives an empty string, not a generic "unknown error" text.
    EXPECT_EQ(GetSystemErrorText(999999), "");
    // Read back in the very next statement, since library calls in between may change errno.
    errno = EPIPE;
    EXPECT_EQ(GetLastSystemError(), EPIPE);
}

// ---------------------------------------------------------------------------

TEST(MailDates, TimeZoneBias) {
    // The sign in a POSIX TZ is the reverse of the one in mail: MSK-3 lies east of Greenwich and
    // gives "+0300". These zones have no summer time, so the call without a date gives the same
    // answer all year.
    struct Case {
        const char* Tz;
        const char* Bias;
    } cases[] = {{"UTC0", "+0000"}, {"MSK-3", "+0300"}, {"EST5", "-0500"}, {"IST-5:30", "+0530"}};
    for (const Case& c : cases) {
        TimeZoneScope zone(c.Tz);
        EXPECT_EQ(GetTimeZoneBias(), c.Bias) << c.Tz;
    }
    TimeZoneScope zone(CentralEurope);
    EXPECT_EQ(GetTimeZoneBias(At(2007, 1, 5)), "+0100");
    EXPECT_EQ(GetTimeZoneBias(At(2007, 7, 5)), "+0200");
}

TEST(MailDates, TimeZoneBiasToDateTime) {
    struct Case {
        const char* Text;
        // Minutes east of UTC; the function returns them as a fraction of a day, so "-0130" is -90
        // / 1440 = -0.0625. Zone names, short text, hours above 23 and minutes above 59 give 0. In
        // "+ab30" only the unreadable hours count as 0, and the 30 minutes remain.
        double Minutes;
    } cases[] = {{"+0200", 120}, {"-0130", -90}, {"+0000", 0}, {"+2359", 1439}, {"+2400", 0},
                 {"+0060", 0},   {"GMT", 0},     {"+02", 0},   {"EST", 0},      {"+ab30", 30}};
    for (const Case& c : cases)
        EXPECT_NEAR(TimeZoneBiasToDateTime(c.Text), c.Minutes / 1440.0, 1e-12) << c.Text;
}

// The offset written is the one in force at the date, not today's.
TEST(MailDates, DateTimeToMailTimeUsesTheOffsetOfTheDate) {
    TimeZoneScope zone(CentralEurope);
    EXPECT_EQ(DateTimeToMailTime(At(2007, 3, 5, 8, 7, 6)), "Mon, 5 Mar 2007 08:07:06 +0100");
    EXPECT_EQ(DateTimeToMailTime(At(2007, 7, 5, 23, 59, 59)), "Thu, 5 Jul 2007 23:59:59 +0200");
    EXPECT_EQ(DateTimeToMailTime(At(2024, 12, 31)), "Tue, 31 Dec 2024 00:00:00 +0100");
}

TEST(MailDates, MailTimeToDateTimeReadsDates) {
    TimeZoneScope zone("UTC0");
    struct Case {
        const char* Text;
        TDateTime Expected; // UTC, which is local here
        // The offset written in the text is subtracted to reach UTC: 10:00 +0200 becomes 08:00,
        // and midnight on 2 January at +0100 becomes 23:00 the day before.
        double ZoneMinutes;
    } cases[] = {
        {"Mon, 2 Jan 06 10:00:00 +0200", At(2006, 1, 2, 8), 120},
        {"  Mon, 2 Jan 2006 10:00:00 -0130 (comment)", At(2006, 1, 2, 11, 30), -90},
        {"2 jan 2006 10:00:00 GMT", At(2006, 1, 2, 10), 0},
        // A time that is the last token is still read.
        {"2 Jan 1999 10:00:00", At(1999, 1, 2, 10), 0},
        // A day right after the comma is accepted.
        {"Tue,3 Jan 2006 10:00:00 +0000", At(2006, 1, 3, 10), 0},
        {"2 Jan 2006", At(2006, 1, 2), 0},
        {"2 Jan 2006 +0100", At(2006, 1, 1, 23), 60},
        {"2 Jan 2006 1:02PM +0000", At(2006, 1, 2, 13, 2), 0},
        // Two-digit years: 00-49 are 2000-2049, 50-99 are 1950-1999.
        {"1 Mar 05 00:00:00 +0000", At(2005, 3, 1), 0},
        {"1 Mar 10 00:00:00 +0000", At(2010, 3, 1), 0},
        {"1 Mar 11 00:00:00 +0000", At(2011, 3, 1), 0},
        {"1 Mar 49 00:00:00 +0000", At(2049, 3, 1), 0},
        {"1 Mar 50 00:00:00 +0000", At(1950, 3, 1), 0},
        {"1 Mar 99 00:00:00 +0000", At(1999, 3, 1), 0},
        // Missing parts give zeros without an error.
        {"", 0, 0},
        {"Mon,", 0, 0},
        {"2 Jan", 0, 0},
    };
    for (const Case& c : cases) {
        // Arbitrary nonzero start values, so the rows that expect zeros prove that both outputs
        // are written even for empty text.
        TDateTime local = 123, offset = 456;
        MailTimeToDateTime(c.Text, local, offset);
        ExpectSameTime(local, c.Expected, c.Text);
        EXPECT_NEAR(offset, c.ZoneMinutes / 1440.0, 1e-12) << c.Text;
    }
}

// Each text has one bad part: a full month name, a day that is no number, a day the month lacks,
// hour 25, and a letter in the year. A part that is present but wrong throws, whereas a missing
// one merely gives zero.
TEST(MailDates, MailTimeToDateTimeRejectsBadParts) {
    TimeZoneScope zone("UTC0");
    for (const char* text :
         {"3 January 2006 10:00:00 +0000", "x Jan 2006 10:00:00 +0000",
          "31 Feb 2006 10:00:00 +0000", "2 Jan 2006 25:00:00 +0000", "2 Jan 20x6 10:00:00"}) {
        TDateTime local, offset;
        EXPECT_THROW(MailTimeToDateTime(text, local, offset), EConvertError) << text;
    }
}

TEST(MailDates, LocalTimeFollowsTheDateAndRoundTrips) {
    TimeZoneScope zone(CentralEurope);
    TDateTime local, offset;
    MailTimeToDateTime("Mon, 2 Jul 2007 10:00:00 +0000", local, offset);
    ExpectSameTime(local, At(2007, 7, 2, 12), "summer");
    MailTimeToDateTime("Tue, 2 Jan 2007 10:00:00 +0000", local, offset);
    ExpectSameTime(local, At(2007, 1, 2, 11), "winter");
    // Writing and reading must use the same offset for the date, or the result would shift by an
    // hour. The samples lie on both sides of the clock change and use whole seconds, as mail dates
    // carry no fractions.
    for (TDateTime when :
         {At(2007, 3, 5, 8, 7, 6), At(2007, 8, 15, 19, 30), At(1999, 12, 31, 23, 59, 59)}) {
        MailTimeToDateTime(DateTimeToMailTime(when), local, offset);
        ExpectSameTime(local, when, DateTimeToMailTime(when));
    }
}

// PM adds 12 except at 12 itself, so 1:02 PM is 13:02 and 12:30 pm stays 12:30, while 12 AM
// becomes 0. The marker may be in either case and needs no space before it. Missing minutes and
// seconds are zero.
TEST(MailDates, ParseTimeText) {
    struct Case {
        const char* Text;
        int Hour, Minute, Second;
    } cases[] = {
        {"10:20:30", 10, 20, 30},
        {"1:02 PM", 13, 2, 0},
        {"12:30 pm", 12, 30, 0},
        {"12:00 AM", 0, 0, 0},
        {"11:59:59AM", 11, 59, 59},
        {"7", 7, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case& c : cases)
        ExpectSameTime(ParseTimeText(c.Text), EncodeTime(c.Hour, c.Minute, c.Second), c.Text);
    for (const char* bad : {"24:00:00", "10:60", "10:00:60"})
        EXPECT_THROW(ParseTimeText(bad), EConvertError) << bad;
}

TEST(MailDates, FileTimesAndZoneConversions) {
    TimeZoneScope zone(CentralEurope);
    // File times count 100-nanosecond steps from 1601. The 134774 days up to 1 January 1970, at
    // 864000000000 steps a day, give this value.
    const TqmFileTime unixEpoch = 116444736000000000LL;
    // Midnight UTC is 01:00 in Central Europe in January, hence the extra 1/24 of a day.
    ExpectSameTime(FileTimeToDateTime(unixEpoch), UnixDateDelta + 1.0 / 24, "epoch");
    EXPECT_EQ(FileTimeToDateTime(-1), 0);
    ExpectSameTime(GlobalTimeToLocalTime(At(2007, 7, 1, 10)), At(2007, 7, 1, 12), "to local");
    ExpectSameTime(LocalTimeToGlobalTime(At(2007, 1, 1, 10)), At(2007, 1, 1, 9), "to UTC");
    // Depends on the clock of the machine, so only its range can be checked.
    const int month = GetCurrentMonth();
    EXPECT_GE(month, 1);
    EXPECT_LE(month, 12);
}

} // namespace
