#include "postgauge/core/qmStrings.h"
#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStreams.h"

#include <gtest/gtest.h>

using namespace qm;

namespace {

TEST(Strings, TextJoinsEveryLineWithCrLf) {
    TStrings lines{"a", "", "c"};
    EXPECT_EQ(lines.Text(), "a\r\n\r\nc\r\n");
    EXPECT_EQ(TStrings().Text(), "");
}

TEST(Strings, SetTextSplitsAtEveryKindOfLineEnd) {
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
    EXPECT_THROW(list.Insert(0, std::string("c")), EListError);
    list.SetCapacity(100);
    EXPECT_GE(list.Capacity(), 100);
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
    lines.SetValues("X-Mailer", "");
    EXPECT_EQ(lines.Count(), 1);
}

TEST(Strings, ObjectsTravelWithTheirLines) {
    TStrings lines;
    lines.AddObject("one", 1);
    lines.AddObject("two", 2);
    lines.InsertObject(0, "zero", 0);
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
    a = b;
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(a.Lines(), (std::vector<std::string>{"x", "y"}));
}

TEST(Strings, AddStringsOfItself) {
    TStrings lines{"a", "b"};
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

TEST(StringList, SortedListFindsAndHandlesDuplicates) {
    TStringList list;
    list.SetSorted(true);
    for (const char* s : {"pear", "Apple", "fig", "apple"})
        list.Add(s);
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"Apple", "fig", "pear"}));
    EXPECT_EQ(list.IndexOf("FIG"), 1);
    list.SetDuplicates(dupError);
    EXPECT_THROW(list.Add("PEAR"), EListError);
    EXPECT_THROW(list.Insert(0, "x"), EListError);
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf("FIG"), -1);
}

} // namespace
