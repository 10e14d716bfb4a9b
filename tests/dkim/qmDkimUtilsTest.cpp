/*
 * Pins down the text rules that DKIM signing and verifying rest on, mostly with tables of input
 * and expected output. The encoder tests are plain string in, string out. A header field list
 * first parses a caller's TStringList, and field values, used-field indexes and added items then
 * refer to those lines. GetItemValue and ClearItemValue work on the string passed in, so their
 * tests parse nothing.
 */
#include "postgauge/dkim/qmDkimUtils.h"

#include <gtest/gtest.h>

using namespace qm;

namespace {

TStringList Lines(std::initializer_list<std::string> lines) {
    return TStringList(lines);
}

} // namespace

TEST(DkimQuotedPrintableTest, EncodeAndDecode) {
    const struct {
        std::string Plain, Encoded;
    } cases[] = {
        {"a b;c=d", "a=20b=3Bc=3Dd"},
        {"", ""},
        {"user@example.org", "user@example.org"},
        {"<x>|y:z!~", "<x>|y:z!~"},
        {std::string("\t\r\n\x7f\x80\xff", 6), "=09=0D=0A=7F=80=FF"},
    };
    // Each pair runs both ways, so a character that Encode starts or stops escaping must still
    // decode to the same plain text.
    for (const auto& c : cases) {
        EXPECT_EQ(TqmDkimQuotedPrintableEncoder::Encode(c.Plain), c.Encoded);
        EXPECT_EQ(TqmDkimQuotedPrintableEncoder::Decode(c.Encoded), c.Plain);
    }
    // Malformed input is only decoded, since Encode does not produce it. In "==41" the second "="
    // does not open a new sequence, so 41 stays text instead of becoming "A".
    const struct {
        std::string Encoded, Decoded;
    } broken[] = {
        {"=4a", "=a"},    // lower-case digits are no digits; the 4 before is dropped
        {"=g1", "=g1"},   // "=" and the breaking character stay, decoding goes on
        {"a=", "a"},      // an "=" at the end writes nothing
        {"a=4", "a"},     // nor does "=" with one digit at the end
        {"==41", "==41"}, // the second "=" breaks the first sequence
    };
    for (const auto& c : broken)
        EXPECT_EQ(TqmDkimQuotedPrintableEncoder::Decode(c.Encoded), c.Decoded) << c.Encoded;
}

TEST(DkimHeaderFieldListTest, FieldValueLosesAllFoldingWhiteSpace) {
    // A signature folded over lines has to come back in one piece: "abc", "\t def " and "  ghi;"
    // join to "abcdefghi;". Spaces inside a line, as after "v=1;", stay.
    TStringList lines = Lines({"DKIM-Signature:  v=1; a=rsa-sha256; b=abc", "\t def ", "  ghi;",
                               "\t bh=xyz", "From: a@b", "", "body"});
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    EXPECT_EQ(list.GetFieldValue(0), "v=1; a=rsa-sha256; b=abcdefghi;bh=xyz");
    EXPECT_EQ(list.GetItemValue(list.GetFieldValue(0), "b"), "abcdefghi");
}

TEST(DkimHeaderFieldListTest, TagsAreFoundOnlyAtTagBoundaries) {
    const struct {
        std::string Source, Tag, Value;
    } cases[] = {
        // "b=" inside an encoded z= copy or i= identity is not the b tag.
        {"z=Subject:Club=20b=3D1; b=sig", "b", "sig"},
        {"i=ab=3Bc@example.org; b=sig", "b", "sig"},
        {"bh=hash; b=sig", "b", "sig"},
        {"bh=hash; b=sig", "bh", "hash"},
        // Quote characters mean nothing in a tag list.
        {"z=Subject:Don't=20go; b=sig", "b", "sig"},
        {"z=Subject:Don't=20go; b=sig", "z", "Subject:Don't=20go"},
        {"n=\"quoted\"", "n", "\"quoted\""},
        // White space around names and "=", tag names ignoring case.
        {"v=1;\r\n\t b \t= sig ;x=2", "b", "sig"},
        {"v=1; B=sig", "b", "sig"},
        {"v=1; bb=no", "b", ""},
        {"v=1; ab=no", "b", ""},
        {"v=1; h=from:to", "h", "from:to"},
        {"v=1; h=", "h", ""},
    };
    // An absent tag and a tag with an empty value both give "", so the result alone cannot tell
    // them apart.
    TqmDkimHeaderFieldList list;
    for (const auto& c : cases)
        EXPECT_EQ(list.GetItemValue(c.Source, c.Tag), c.Value) << c.Source;
}

// A DKIM signature covers its own header field with the b value emptied, so any other character
// changed here would alter the hash.
TEST(DkimHeaderFieldListTest, ClearItemValueKeepsTheTagAndItsSurroundings) {
    const struct {
        std::string Source, Cleared;
    } cases[] = {
        {"v=1; b=abc; bh=xyz", "v=1; b=; bh=xyz"},
        {"v=1; bh=xyz;\r\n\tb=abc\r\n\t def", "v=1; bh=xyz;\r\n\tb="},
        {"v=1; b = abc ; x=1", "v=1; b = ; x=1"},
        {"z=a:b=3D1; b=sig", "z=a:b=3D1; b="},
        {"v=1; b=", "v=1; b="},
    };
    TqmDkimHeaderFieldList list;
    for (const auto& c : cases)
        EXPECT_EQ(list.ClearItemValue(c.Source, "b"), c.Cleared) << c.Source;
}

// DKIM takes repeated fields from the bottom up. Received stands at 3, 2 and 0, and each call uses
// up one of them whatever the case or outer spaces of the name, until -1 says none is left.
TEST(DkimHeaderFieldListTest, NextFieldIndexWalksUpwards) {
    TStringList lines =
        Lines({"Received: 1", "Subject : s", "Received: 2", "received: 3", "", "x"});
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    EXPECT_EQ(list.GetNextFieldIndex("Received"), 3);
    EXPECT_EQ(list.GetNextFieldIndex(" RECEIVED "), 2);
    EXPECT_EQ(list.GetNextFieldIndex("subject"), 1);
    EXPECT_EQ(list.GetNextFieldIndex("received"), 0);
    EXPECT_EQ(list.GetNextFieldIndex("received"), -1);
    EXPECT_EQ(list.GetNextFieldIndex("subject"), -1);
    EXPECT_EQ(list.GetNextFieldIndex("to"), -1);
    list.ResetFieldIndexes();
    EXPECT_EQ(list.GetNextFieldIndex("received"), 3);
    // RFC 5322 allows "=" in a field name: it is no separator of the used indexes.
    TStringList equals = Lines({"a=b: 1", "a: 2", "a=b: 3", "a=5: 4", "", "x"});
    list.Parse(0, equals);
    // The calls are interleaved to show that "a", "a=b" and "a=5" each keep their own place.
    EXPECT_EQ(list.GetNextFieldIndex("a=b"), 2);
    EXPECT_EQ(list.GetNextFieldIndex("a"), 1);
    EXPECT_EQ(list.GetNextFieldIndex("a=5"), 3);
    EXPECT_EQ(list.GetNextFieldIndex("a=b"), 0);
    EXPECT_EQ(list.GetNextFieldIndex("a=b"), -1);
    EXPECT_EQ(list.GetNextFieldIndex("a"), -1);
}

TEST(DkimHeaderFieldListTest, LongItemsFoldOnlyWhereTheirTagAllows) {
    const std::string names = "From:To:Subject:Date:Message-ID:MIME-Version:Content-Type:"
                              "Content-Transfer-Encoding:Reply-To:Cc:In-Reply-To:References";
    const std::string copies = "From:Jane=20Doe=20<jane@example.org>|Subject:A=20rather=20long="
                               "20subject=20line=20that=20goes=20on|Date:Mon,=201=20Jan=202024";
    const std::string base64(200, 'Q');
    const struct {
        const char* Tag;
        std::string Value;
    } cases[] = {{"h", names}, {"z", copies}, {"b", base64}, {"d", std::string(90, 'd')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Tag);
        TStringList lines = Lines({"DKIM-Signature: v=1; a=rsa-sha256", "", "body"});
        TqmDkimHeaderFieldList list;
        // A small limit makes every value too long for one line, so each tag has to fold or, like
        // d, overrun.
        list.SetCharsPerLine(40);
        list.Parse(0, lines);
        list.AddFieldItem(0, c.Tag, c.Value);
        // AddFieldItem has changed lines itself, so a second Parse reads the field back as it was
        // written.
        list.Parse(0, lines);
        EXPECT_EQ(list.GetItemValue(list.GetFieldValue(0), c.Tag), c.Value);
        const int last = list.GetFieldEnd(0);
        for (int i = 1; i <= last; ++i) {
            const std::string& line = lines[i];
            // Without leading white space the line would start a new field.
            ASSERT_EQ(line[0], '\t');
            if (std::string_view(c.Tag) == "d") {
                // Nothing in a domain may fold: the tag stands whole.
                EXPECT_EQ(line, "\td=" + c.Value);
                continue;
            }
            EXPECT_LE(line.size(), 40u) << line;
            const char before = lines[i - 1].back();
            if (std::string_view(c.Tag) == "h" && i > 1) {
                EXPECT_EQ(before, ':') << line;
            }
            if (std::string_view(c.Tag) == "z" && i > 1) {
                // Never inside "=XX" or a copied field's name.
                EXPECT_NE(before, '=');
                // Together with the check above, this catches a break after "=" and after "=2"; a
                // whole "=20" at the line's end passes.
                EXPECT_NE(lines[i - 1][lines[i - 1].size() - 2], '=');
                // With no '|' in the line, rfind gives npos and adding 1 wraps to 0, so the whole
                // line is taken.
                const std::string copy = lines[i - 1].substr(lines[i - 1].rfind('|') + 1);
                EXPECT_TRUE(before == '|' || copy.find(':') != std::string::npos) << line;
            }
        }
        // The empty line that ends the header must still follow the longer field.
        EXPECT_EQ(lines[last + 1], "");
    }
}
