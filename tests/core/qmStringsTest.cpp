/*
 * Checks lists of text lines: splitting and joining, name=value access, attached objects, change
 * events, sorting, and loading from streams and mapped files. Text goes in with any mix of line
 * ends and comes out with CRLF after each line. The larger tests aim at the storage, where lines
 * share a buffer: they apply the same edits to a plain vector, or compare a mapped list with a
 * loaded one, so that a slip in the bookkeeping shows as a difference. Sorting and lookup ignore
 * case until SetCaseSensitive is called.
 */
#include "postgauge/core/qmStrings.h"
#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStreams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <strings.h>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace {

TEST(Strings, TextJoinsEveryLineWithCrLf) {
    TStrings lines{"a", "", "c"};
    // The last line gets its CRLF too, and the empty line shows as two in a row. A list without
    // lines gives empty text, not a single CRLF.
    EXPECT_EQ(lines.Text(), "a\r\n\r\nc\r\n");
    EXPECT_EQ(TStrings().Text(), "");
}

TEST(Strings, SetTextSplitsAtEveryKindOfLineEnd) {
    // CRLF is one break, but LF followed by CR is two, so "a\n\rb" has an empty line in the
    // middle. A break at the very end starts no further line: "\r\n" is one empty line, whereas
    // empty text has none.
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        {"", {}},
        {"\r\n", {""}},
        {"ab", {"ab"}},
        {"\r", {""}},
        {"\n\n", {"", ""}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\r\n\nb\r", {"a", "", "b"}},
        // CRs only, then LFs only: each kind of break found past the other.
        {"a\rb\rc\nd\ne", {"a", "b", "c", "d", "e"}},
    };
    for (const auto& c : cases) {
        TStrings lines;
        lines.SetText(c.text);
        EXPECT_EQ(lines.Lines(), c.lines) << testing::PrintToString(c.text);
    }
}

TEST(Strings, MovedLinesKeepTheSortedListInOrder) {
    TStringList list;
    list.SetSorted(true);
    std::string b = "b", a = "a";
    list.Add(std::move(b));
    list.Add(std::move(a));
    list.Add(std::string("A")); // a duplicate, ignored
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a", "b"}));
    // A sorted list chooses the place itself, so inserting at a given index is refused.
    EXPECT_THROW(list.Insert(0, std::string("c")), EListError);
    list.SetCapacity(100);
    EXPECT_GE(list.Capacity(), 100);
    // A capacity below the count must not drop lines.
    list.SetCapacity(0);
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a", "b"}));
}

TEST(Strings, IndexOfIgnoresCaseAndNamesAreValues) {
    TStrings lines{"Content-Type=text/plain", "X-Mailer=qm"};
    EXPECT_EQ(lines.IndexOf("x-mailer=QM"), 1);
    EXPECT_EQ(lines.IndexOf("missing"), -1);
    EXPECT_EQ(lines.Values("content-type"), "text/plain");
    lines.SetValues("X-Mailer", "other");
    EXPECT_EQ(lines[1], "X-Mailer=other");
    // An empty value removes the line altogether and does not leave "X-Mailer=" behind.
    lines.SetValues("X-Mailer", "");
    EXPECT_EQ(lines.Count(), 1);
}

TEST(Strings, ObjectsTravelWithTheirLines) {
    TStrings lines;
    lines.AddObject("one", 1);
    lines.AddObject("two", 2);
    lines.InsertObject(0, "zero", 0);
    // zero, one, two becomes two, zero, one, so the object 1 is found at index 2.
    lines.Move(2, 0);
    EXPECT_EQ(lines[0], "two");
    EXPECT_EQ(lines.Objects(0), 2);
    EXPECT_EQ(lines.IndexOfObject(1), 2);
}

TEST(Strings, OutOfRangeIndexRaises) {
    TStrings lines{"a"};
    EXPECT_THROW(lines.Strings(1), EListError);
    EXPECT_THROW(lines.Delete(-1), EListError);
    EXPECT_THROW(lines.Insert(3, "x"), EListError);
}

TEST(Strings, OnChangeFiresOnceAfterAnUpdateBlock) {
    TStrings lines;
    int changes = 0;
    lines.OnChange = [&](TStrings&) { ++changes; };
    lines.Add("a");
    EXPECT_EQ(changes, 1);
    lines.BeginUpdate();
    lines.Add("b");
    lines.Add("c");
    lines.BeginUpdate();
    lines.Delete(0);
    // Closes only the inner of two nested blocks, so the event still waits for the outer one.
    lines.EndUpdate();
    EXPECT_EQ(changes, 1);
    lines.EndUpdate();
    EXPECT_EQ(changes, 2);
    lines.BeginUpdate();
    lines.EndUpdate(); // nothing changed
    EXPECT_EQ(changes, 2);
}

TEST(Strings, CopyTakesLinesButNotHandlers) {
    TStrings a{"x"};
    int changes = 0;
    a.OnChange = [&](TStrings&) { ++changes; };
    TStrings b(a);
    b.Add("y");
    EXPECT_EQ(changes, 0);
    // Assignment replaces the lines but keeps the handler of a, which therefore fires once.
    a = b;
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(a.Lines(), (std::vector<std::string>{"x", "y"}));
}

TEST(Strings, AddStringsOfItself) {
    TStrings lines{"a", "b"};
    // The source grows while it is being read. Only the two lines present at the start may be
    // added, or the loop would never end.
    lines.AddStrings(lines);
    EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(Strings, StreamRoundTrip) {
    TStrings lines{"first", "second"};
    TMemoryStream stream;
    lines.SaveToStream(stream);
    stream.SetPosition(0);
    TStrings back;
    back.LoadFromStream(stream);
    EXPECT_EQ(back, lines);
}

// The lines share one buffer: edits that move them about, replace them or
// drop most of them still save and read back as a plain list would.
TEST(Strings, EditedLinesSaveAndReadAsTheyStand) {
    TStringList lines;
    // The lines vary in length by up to six letters, and each carries its number as object, so
    // text and object can be checked together after the edits.
    for (int i = 0; i < 3000; ++i)
        lines.AddObject("line " + std::to_string(i) + std::string(size_t(i % 7), 'x'), i);
    // A plain vector that takes the same edits as the list and serves as the model.
    std::vector<std::string> expected = lines.Lines();
    // A reference into the list, held across all the edits below. 2999 leaves 3 when divided by 7,
    // hence the three letters in the check.
    const std::string& kept = lines[2999];
    lines.Insert(0, "first");
    expected.insert(expected.begin(), "first");
    lines.Exchange(1, 2);
    std::swap(expected[1], expected[2]);
    lines.SetStrings(5, lines[5] + " and more");
    expected[5] += " and more";
    lines.Move(10, 0);
    std::rotate(expected.begin(), expected.begin() + 10, expected.begin() + 11);
    // Enough deleted to compact the buffer.
    for (int i = 0; i < 2500; ++i) {
        lines.Delete(100);
        expected.erase(expected.begin() + 100);
    }
    EXPECT_EQ(kept, "line 2999xxx") << "a line handed out stays while others change";
    EXPECT_EQ(lines.Lines(), expected);
    // 501 of the 3001 lines are left, and the last one still has its own object.
    EXPECT_EQ(lines.Objects(int(expected.size()) - 1), 2999);
    EXPECT_EQ(lines.Line(0), "line 9xx");
    std::string text;
    for (const std::string& line : expected)
        text += line + "\r\n";
    EXPECT_EQ(lines.Text(), text);
    TMemoryStream stream;
    lines.SaveToStream(stream);
    EXPECT_EQ(stream.DataString(), text);
    lines.SetSorted(true);
    std::vector<std::string> sorted = lines.Lines();
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }));
}

// A list written out in turns: each turn writes its lines in order, even when
// edits left them out of order in the buffer, and the lines kept stay whole.
TEST(Strings, WritingOutTheFirstLinesKeepsTheRest) {
    // The using declaration makes the method callable from the test.
    struct TOutList : TStringList {
        using TStringList::WriteOutFirstLines;
    } lines;
    for (const char* line : {"a", "b", "c", "d"})
        lines.Add(line);
    lines.Exchange(0, 1);
    lines.SetStrings(2, "c edited");
    lines.AddObject("e", 5);
    TMemoryStream stream;
    // Takes the lines out of the list as well as writing them: "d" and "e" remain and move to the
    // front with their objects.
    lines.WriteOutFirstLines(stream, 3);
    EXPECT_EQ(stream.DataString(), "b\r\na\r\nc edited\r\n");
    EXPECT_EQ(lines.Lines(), (std::vector<std::string>{"d", "e"}));
    EXPECT_EQ(lines.Objects(1), 5);
    lines.Add("f");
    // A count above the three lines held writes what there is and leaves the list empty.
    lines.WriteOutFirstLines(stream, 99);
    EXPECT_EQ(stream.DataString(), "b\r\na\r\nc edited\r\nd\r\ne\r\nf\r\n");
    EXPECT_TRUE(lines.Empty());
}

// A file whose every line ends with CRLF is taken mapped, from any offset, and
// reads as LoadFromStream reads it; any other line end leaves the list as it
// was. The first change copies the lines, so the file may go after it.
TEST(Strings, MappedFileReadsAsLoadedAndIsCopiedOnChange) {
    // mkstemp writes the final name into this array, so it cannot be a string literal; unlink
    // needs that name at the end.
    char pattern[] = "/tmp/qm-strings-XXXXXX";
    const int handle = mkstemp(pattern);
    ASSERT_GE(handle, 0);
    // Not a multiple of 4096, so the text does not begin on a page boundary of that size, while a
    // mapping has to.
    const std::string prefix(5000, 'p');
    const struct {
        std::string Text;
        // The result expected from LoadMapped. One bare CR or LF, or a last line without an end,
        // is enough for false.
        bool Mapped;
    } cases[] = {
        {"one\r\n\r\nthree\r\n", true},
        {std::string(70000, 'x') + "\r\nend\r\n", true},
        {"one\ntwo\r\n", false},
        {"one\rtwo\r\n", false},
        {"one\r\ntwo", false},
        {"one\r\n\n", false},
        {"\r\n", true},
        {"", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.Text.substr(0, 20));
        // Empties the file first, so that a short case does not keep bytes of the longer one
        // before it.
        ASSERT_EQ(ftruncate(handle, 0), 0);
        const std::string bytes = prefix + test.Text;
        ASSERT_EQ(pwrite(handle, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        TStringList mapped{"before"};
        EXPECT_EQ(mapped.LoadMapped(handle, int64_t(prefix.size()), int64_t(test.Text.size())),
                  test.Mapped);
        if (!test.Mapped) {
            EXPECT_EQ(mapped.Lines(), (std::vector<std::string>{"before"}));
            continue;
        }
        TStringList loaded;
        TMemoryStream stream(test.Text);
        loaded.LoadFromStream(stream);
        EXPECT_EQ(mapped.Lines(), loaded.Lines());
        EXPECT_EQ(mapped.Text(), test.Text);
        // Taken while the lines are still mapped. It is compared after the file has been cut, so
        // it must not depend on the file by then.
        const TStringList copy(mapped);
        mapped.Add("added");
        // Touching a mapped page beyond the end of its file raises SIGBUS. A list that still read
        // from the mapping would bring the test down here.
        ASSERT_EQ(ftruncate(handle, 0), 0);
        EXPECT_EQ(mapped.Count(), loaded.Count() + 1);
        EXPECT_EQ(mapped.Line(0), loaded.Line(0));
        EXPECT_EQ(copy.Lines(), loaded.Lines());
    }
    close(handle);
    unlink(pattern);
}

// From 16 MiB on a line's length is kept apart from its place.
TEST(Strings, LinesAroundSixteenMiBKeepTheirLength) {
    TStrings lines;
    // Two below, one below and exactly at the limit of 16777216 bytes.
    for (const size_t length : {(size_t(1) << 24) - 2, (size_t(1) << 24) - 1, size_t(1) << 24})
        lines.Add(std::string(length, 'x'));
    lines.Add("short");
    // Takes the first line from below the limit to above it; the next edit takes the third from
    // the limit down to 8 bytes. Both ways of storing a length are thus entered and left.
    lines.SetStrings(0, std::string((size_t(1) << 24) + 3, 'y'));
    lines.SetStrings(2, "was long");
    const TStrings copy(lines);
    const TStrings& edited = lines;
    for (const TStrings* list : {&edited, &copy}) {
        EXPECT_EQ(list->Line(0).size(), (size_t(1) << 24) + 3);
        EXPECT_EQ(list->Line(1).size(), (size_t(1) << 24) - 1);
        EXPECT_EQ(list->Line(2), "was long");
        EXPECT_EQ(list->Line(3), "short");
    }
    // The long lines add up to 2^25 + 2, from the + 3 and the - 1. "was long" adds 8, "short" 5,
    // and the four CRLFs 8.
    EXPECT_EQ(copy.Text().size(), (size_t(1) << 25) + 2 + 8 + 5 + 8);
}

// Text whose lines all end with CRLF is taken as it stands; any other is split.
TEST(Strings, LoadFromStreamReadsEveryKindOfLineEnd) {
    const struct {
        const char* Bytes;
        std::vector<std::string> Lines;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\n\r\nb\r\n", {"a", "", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\nb\r\n", {"a", "b"}},
        {"a\r\nb\rc\r\n", {"a", "b", "c"}},
        {"\r\n", {""}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bytes);
        TMemoryStream stream{std::string_view(c.Bytes)};
        TStrings lines;
        lines.LoadFromStream(stream);
        EXPECT_EQ(lines.Lines(), c.Lines);
        // A list that took the text as it stood must still accept new lines after it.
        lines.Add("end");
        EXPECT_EQ(lines[lines.Count() - 1], "end");
    }
}

TEST(StringList, SortedListFindsAndHandlesDuplicates) {
    TStringList list;
    list.SetSorted(true);
    for (const char* s : {"pear", "Apple", "fig", "apple"})
        list.Add(s);
    // "apple" equals "Apple" when case is ignored, so the later one is dropped and the first
    // spelling stays.
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"Apple", "fig", "pear"}));
    EXPECT_EQ(list.IndexOf("FIG"), 1);
    list.SetDuplicates(dupError);
    EXPECT_THROW(list.Add("PEAR"), EListError);
    EXPECT_THROW(list.Insert(0, "x"), EListError);
    // From here on "FIG" no longer matches "fig", which was found at index 1 before.
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf("FIG"), -1);
}

} // namespace
