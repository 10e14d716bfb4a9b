/*
 * Checks how a TqmHeaderFieldList indexes a message header held in a list of lines and edits that
 * header in place. Parse ties the list to the lines and finds the fields; later calls change those
 * same lines and keep the field positions and the header's end in step, so the tests call a method
 * of List and then look at Lines. Parse therefore comes first, even when there are no lines yet.
 * The item methods that take a plain string, and the formatting functions, need no parsed header.
 */
#include "postgauge/text/qmHeaderFieldList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;

namespace {

// Gives a plain vector, which googletest can compare and print whole.
std::vector<std::string> LinesOf(const TStrings& list) {
    return list.Lines();
}

// Joins the header lines the way other mail programs unfold: line breaks removed.
std::string UnfoldByRemovingBreaks(const TStrings& lines, int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i)
        text += lines[i];
    return text;
}

// Lines is declared before List and so is destroyed after it, which matters because List goes on
// using Lines after Parse.
class HeaderFieldListTest : public ::testing::Test {
protected:
    TStringList Lines;
    TqmHeaderFieldList List;
};

TEST_F(HeaderFieldListTest, ParsesAndUnfolds) {
    Lines = {"Subject: a", "\tb", "X: c", "", "body"};
    // Parse returns the index of the blank line that ends the header, here 3.
    EXPECT_EQ(List.Parse(0, Lines), 3);
    EXPECT_EQ(List.Count(), 2);
    // The leading tab is dropped on unfolding, giving "ab"; a leading space is kept, so " b" gives
    // "a b" further down.
    EXPECT_EQ(List.GetFieldValue(List.GetFieldIndex("subject")), "ab");
    EXPECT_EQ(List.GetFieldEnd(0), 1);
    EXPECT_EQ(List.GetFieldStart(1), 2);
    EXPECT_EQ(List.GetFieldValueByName("X"), "c");
    // Lines after the blank one are not searched for fields, and a name that is not found gives an
    // empty value.
    EXPECT_EQ(List.GetFieldValueByName("body"), "");

    Lines = {"Subject: a", " b", "Subject:test", "NoColon", "Content-TYPE : x"};
    // Parsing again replaces the earlier fields. The line without a colon does not count as a
    // field, so "Content-TYPE " gets index 2.
    List.Parse(0, Lines);
    EXPECT_EQ(List.GetFieldValue(0), "a b");
    // With two fields of the same name, the lookup gives the first.
    EXPECT_EQ(List.GetFieldIndex("SUBJECT"), 0);
    EXPECT_EQ(List.GetFieldValue(1), "test");
    EXPECT_EQ(List.GetFieldIndex("content-type "), 2);
    // The blank before the colon stays part of the name.
    EXPECT_EQ(List.GetFieldName(2), "Content-TYPE ");
    // With no blank line the header ends at the number of lines.
    EXPECT_EQ(List.HeaderEnd(), 5);
    EXPECT_EQ(List.GetFieldEnd(2), 4);

    // Out-of-range indexes give empty results.
    EXPECT_EQ(List.GetFieldValue(-1), "");
    EXPECT_EQ(List.GetFieldName(7), "");
    EXPECT_EQ(List.GetFieldEnd(-1), -1);
}

TEST_F(HeaderFieldListTest, ParsesFromAStartIndex) {
    Lines = {"--b", "Content-Type: text/plain", "", "x"};
    // The start index skips the boundary line, yet the result counts from the top of Lines: 2, not
    // 1.
    EXPECT_EQ(List.Parse(1, Lines), 2);
    EXPECT_EQ(List.HeaderStart(), 1);
    ASSERT_EQ(List.Count(), 1);
    EXPECT_EQ(List.GetFieldValue(0), "text/plain");
}

TEST_F(HeaderFieldListTest, ReadsItems) {
    struct Case {
        const char* Source;
        const char* Item;
        const char* Value;
    };
    // An empty item name asks for the part before the first semicolon. Names match whole and in
    // any case, so "filename" is not taken for "name". Quotes of either kind are removed and a
    // semicolon inside them does not end the value. A missing item and an empty one both give an
    // empty string.
    const Case cases[] = {
        {"text/plain; charset=\"us-ascii\"", "charset", "us-ascii"},
        {"text/plain; charset=\"us-ascii\"", "", "text/plain"},
        {"text/plain; CHARSET = utf-8 ;x=1", "charset", "utf-8"},
        {"a; filename=\"x.txt\"; name=y", "name", "x.txt"},
        {"a; name=\"a;b\"", "name", "a;b"},
        {"a; name='it s'", "name", "it s"},
        {"a; name=", "name", ""},
        {"a; other=1", "name", ""},
        {"", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(List.GetItemValue(c.Source, c.Item), c.Value) << c.Source << " / " << c.Item;
}

TEST_F(HeaderFieldListTest, RemovesAndClearsItems) {
    const std::string v = "text/plain; charset=x; name=y";
    // The separator goes with the item, so no stray semicolon is left whether the item stood in
    // the middle or at the end.
    EXPECT_EQ(List.RemoveItem(v, "charset"), "text/plain; name=y");
    EXPECT_EQ(List.RemoveItem(v, "name"), "text/plain; charset=x");
    EXPECT_EQ(List.RemoveItem(v, "missing"), v);
    // Clearing keeps the name and the equals sign.
    EXPECT_EQ(List.ClearItemValue(v, "charset"), "text/plain; charset=; name=y");

    Lines = {"Content-Type: multipart/mixed;", "\tboundary=\"b1\"; charset=x", "X: 1"};
    List.Parse(0, Lines);
    List.RemoveFieldItem("content-type", "boundary");
    // The item opened the continuation line; with it gone the rest joins the first line, so three
    // lines become two.
    EXPECT_EQ(LinesOf(Lines),
              (std::vector<std::string>{"Content-Type: multipart/mixed; charset=x", "X: 1"}));
    // The next field's start has moved up from 2 to 1 without another Parse.
    EXPECT_EQ(List.GetFieldStart(1), 1);
    List.ClearFieldItemValue(0, "charset");
    EXPECT_EQ(Lines[0], "Content-Type: multipart/mixed; charset=");
}

TEST_F(HeaderFieldListTest, AddsFields) {
    List.Parse(0, Lines);
    // An empty value adds nothing; AddEmptyField is the call that writes a bare name and colon.
    List.AddField("X-Test", "");
    EXPECT_EQ(Lines.Count(), 0);
    List.AddEmptyField("X-Test");
    List.AddField("Subject", "hello");
    // A field named Subject exists already, in whatever case, so "again" is not written.
    List.AddUniqueField("subject", "again");
    List.AddUniqueField("X-Mailer", "pg");
    List.InsertEmptyField(0, "First");
    EXPECT_EQ(LinesOf(Lines),
              (std::vector<std::string>{"First:", "X-Test:", "Subject: hello", "X-Mailer: pg"}));
    EXPECT_EQ(List.HeaderEnd(), 4);
    EXPECT_EQ(List.GetFieldIndex("x-mailer"), 3);
}

TEST_F(HeaderFieldListTest, AddsFieldsBeforeTheEndOfTheHeader) {
    Lines = {"A: 1", "", "body"};
    List.Parse(0, Lines);
    // New fields go in before the blank line, so the body stays below the header.
    List.AddField("B", "2");
    TStringList more{"C: 3", "D: 4"};
    List.AddFields(more);
    EXPECT_EQ(LinesOf(Lines),
              (std::vector<std::string>{"A: 1", "B: 2", "C: 3", "D: 4", "", "body"}));
    // The blank line is already there, so the count stays at 6.
    List.AddEndOfHeader();
    EXPECT_EQ(Lines.Count(), 6);
}

TEST_F(HeaderFieldListTest, AddEndOfHeaderOnlyOnce) {
    Lines = {"A: 1"};
    List.Parse(0, Lines);
    List.AddEndOfHeader();
    List.AddEndOfHeader();
    EXPECT_EQ(LinesOf(Lines), (std::vector<std::string>{"A: 1", ""}));
}

TEST_F(HeaderFieldListTest, LineBreaksInAValueNeverStartAField) {
    List.Parse(0, Lines);
    // A break with no blank after it becomes one space. Left in place, it would turn "Bcc: x@y"
    // into a field of its own and add a recipient.
    List.AddField("Subject", "Hi\r\nBcc: x@y");
    // A run of breaks gives a single space, so "two\n\nthree" becomes "two three".
    List.AddField("X-A", "one\rtwo\n\nthree");
    // Where a blank follows the break, only the break goes and the tab stays.
    List.AddNonFoldedField("X-B", "pre\r\n\tfolded");
    List.AddField("X-C", "end\r\n");
    EXPECT_EQ(LinesOf(Lines),
              (std::vector<std::string>{"Subject: Hi Bcc: x@y", "X-A: one two three",
                                        "X-B: pre\tfolded", "X-C: end"}));
    EXPECT_EQ(List.GetFieldIndex("bcc"), -1);
}

TEST_F(HeaderFieldListTest, FoldsOnlyBeforeBlanksTheValueHolds) {
    List.SetCharsPerLine(76);
    List.Parse(0, Lines);
    std::string words;
    // Builds "word0 word1 ..." up to 206 characters; with the name that makes 215, too many for
    // two lines of 76.
    for (int i = 0; words.size() < 200; ++i)
        words += (i ? " word" : "word") + std::to_string(i);
    List.AddField("X-Words", words);
    ASSERT_GT(Lines.Count(), 2);
    for (int i = 0; i < Lines.Count(); ++i) {
        EXPECT_LE(Lines[i].size(), 76u) << Lines[i];
        if (i > 0) {
            EXPECT_EQ(Lines[i][0], ' ');
        }
        // The fold comes before the blank, which then starts the next line, so no line ends in a
        // space that a mail program might strip.
        EXPECT_NE(Lines[i].back(), ' ');
    }
    // Other readers remove the line breaks only; this list strips nothing else.
    EXPECT_EQ(UnfoldByRemovingBreaks(Lines, 0, Lines.Count() - 1), "X-Words: " + words);
    EXPECT_EQ(List.GetFieldValue(0), words);
}

TEST_F(HeaderFieldListTest, ALongValueWithoutBlanksStaysWhole) {
    List.SetCharsPerLine(76);
    List.Parse(0, Lines);
    const std::string references = "<" + std::string(150, 'r') + "@example.com>";
    // 176 characters with the name, far over the limit, but the value has no blank to fold at, and
    // the list does not fold after the colon either.
    List.AddField("References", references);
    List.AddField("X-Long", std::string(100, 'x') + " tail");
    // A fold before the trailing blanks would leave a continuation line of blanks alone, so they
    // stay on the long line.
    List.AddField("X-Trailing", std::string(90, 'y') + "    ");
    EXPECT_EQ(LinesOf(Lines), (std::vector<std::string>{
                                  "References: " + references,
                                  "X-Long: " + std::string(100, 'x'),
                                  " tail",
                                  "X-Trailing: " + std::string(90, 'y') + "    ",
                              }));
    EXPECT_EQ(List.GetFieldValue(0), references);
}

TEST_F(HeaderFieldListTest, FoldsAtTheFirstBlankOfARun) {
    List.SetCharsPerLine(20);
    List.Parse(0, Lines);
    // "X: " and the ten letters take 13 of the 20 columns, and the next word does not fit. The
    // fold falls at the first of the three blanks, and all three move to the new line.
    List.AddField("X", "aaaaaaaaaa   bbbbbbbbbbbb");
    EXPECT_EQ(LinesOf(Lines), (std::vector<std::string>{"X: aaaaaaaaaa", "   bbbbbbbbbbbb"}));
}

TEST_F(HeaderFieldListTest, AddsItems) {
    List.SetCharsPerLine(76);
    Lines = {"Content-Type: multipart/mixed"};
    List.Parse(0, Lines);
    List.AddQuotedFieldItem("Content-Type", "boundary", "b-1");
    EXPECT_EQ(Lines[0], "Content-Type: multipart/mixed; boundary=\"b-1\"");
    // An unquoted value of blanks adds no item, while the quoted empty value below is written as
    // two quotes.
    List.AddFieldItem(0, "charset", "   ");
    EXPECT_EQ(Lines.Count(), 1);
    List.AddQuotedFieldItem(0, "type", "");
    EXPECT_EQ(Lines[0], "Content-Type: multipart/mixed; boundary=\"b-1\"; type=\"\"");
    // The last argument asks for a new line: the semicolon closes the old line and the item starts
    // after a tab.
    List.AddEmptyFieldItem(0, "x", true);
    EXPECT_EQ(Lines[0], "Content-Type: multipart/mixed; boundary=\"b-1\"; type=\"\";");
    EXPECT_EQ(Lines[1], "\tx=");
    // An unknown field name leaves the lines as they are.
    List.AddFieldItem("missing", "a", "b");
    EXPECT_EQ(Lines.Count(), 2);

    // An item that does not fit goes to a new line.
    List.AddFieldItem(0, "name", std::string(68, 'n'));
    EXPECT_EQ(Lines[1], "\tx=;");
    EXPECT_EQ(Lines[2], "\tname=" + std::string(68, 'n'));
}

TEST_F(HeaderFieldListTest, ItemsLongerThanALineAreCutWithTabAndSpace) {
    // What the DKIM b= value relies on: white space there does not count.
    List.SetCharsPerLine(20);
    Lines = {"DKIM-Signature: v=1"};
    List.Parse(0, Lines);
    List.AddFieldItem(0, "b", std::string(40, 'Z'), true);
    ASSERT_EQ(Lines.Count(), 4);
    EXPECT_EQ(Lines[0], "DKIM-Signature: v=1;");
    EXPECT_EQ(Lines[1].substr(0, 3), "\tb=");
    // The continued pieces begin with a tab and a space, unlike the single tab before a new item,
    // and the header's end moves on with the added lines.
    EXPECT_EQ(Lines[2].substr(0, 2), "\t ");
    EXPECT_EQ(List.HeaderEnd(), 4);
}

TEST_F(HeaderFieldListTest, RemovesFieldsWithTheirContinuations) {
    Lines = {"To: a", "Bcc: x,", "\ty,", " z", "Cc: c", "", "body"};
    List.Parse(0, Lines);
    List.RemoveField("BCC");
    EXPECT_EQ(LinesOf(Lines), (std::vector<std::string>{"To: a", "Cc: c", "", "body"}));
    EXPECT_EQ(List.GetFieldStart(List.GetFieldIndex("cc")), 1);
    EXPECT_EQ(List.HeaderEnd(), 2);
    // An unknown name and an index past the last field both remove nothing.
    List.RemoveField("nothing");
    List.RemoveField(5);
    EXPECT_EQ(Lines.Count(), 4);

    TStringList copy;
    List.GetFieldLines(0, copy);
    EXPECT_EQ(LinesOf(copy), (std::vector<std::string>{"To: a"}));
}

TEST(HeaderFieldList, FormatsAndJoins) {
    EXPECT_EQ(TqmHeaderFieldList::FormatField("Name", "value"), "Name: value");
    EXPECT_EQ(TqmHeaderFieldList::FormatField("Name", ""), "Name:");
    EXPECT_EQ(TqmHeaderFieldList::JoinItem("a", "b"), "a=b");
    // The equals sign is not doubled when the name already ends in one, and an empty name gives
    // the value alone.
    EXPECT_EQ(TqmHeaderFieldList::JoinItem("a=", "b"), "a=b");
    EXPECT_EQ(TqmHeaderFieldList::JoinItem("", "b"), "b");

    TqmHeaderFieldList list;
    int pos = -1;
    // Returns the text as it stands in the source, blank included, and sets pos counting from 1:
    // "name" is at offset 3, so pos is 4. Zero means not found, as for "names", which is another
    // item.
    EXPECT_EQ(list.FindItem("x; name = 1", "name", pos), "name =");
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(list.FindItem("x; names=1", "name", pos), "");
    EXPECT_EQ(pos, 0);
}

} // namespace
