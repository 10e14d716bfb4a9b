// Parsing assigned source lines into the message model, and round trips.

#include "postgauge/mail/qmMailMessage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace qm;

using ::testing::ElementsAre;

namespace {

// Each vector element becomes one source line, so its position in the vector is the line index
// that HeaderStart() and EncodedStart() are later checked against.
TStringList Source(const std::vector<std::string>& ALines) {
    TStringList list;
    for (const std::string& line : ALines)
        list.Add(line);
    return list;
}

// Hands the lines back as a std::vector, which the gmock container matchers such as ElementsAre
// can compare and print.
std::vector<std::string> LinesOf(const TStrings& AList) {
    return AList.Lines();
}

// Collects what OnSaveAttachment hands out, by file name.
struct TSavedData {
    // Keyed by file name alone: a second attachment with the same name replaces the first entry,
    // while Saved still counts both.
    std::map<std::string, std::string> Files;
    int Saved = 0;
    int Added = 0;

    // The handlers capture this, so the object must stay in place and alive for as long as
    // AMessage can fire events. Attach has to run before SetMessageSource, because the events fire
    // during parsing.
    void Attach(TqmMailMessage& AMessage) {
        // Swaps in a memory stream as the target for the decoded data, so nothing is written to
        // disk and the bytes can be read back afterwards.
        AMessage.OnSaveAttachment = [](TqmMailMessage*, TqmAttachmentBody*, std::string&,
                                       std::unique_ptr<TStream>& AData,
                                       bool&) { AData = std::make_unique<TMemoryStream>(); };
        AMessage.OnAttachmentSaved = [this](TqmMailMessage*, TqmAttachmentBody*,
                                            const std::string& AFileName, TStream* AData) {
            ++Saved;
            // The static_cast holds only because the OnSaveAttachment handler above made this
            // stream a TMemoryStream. Change one and the other must follow.
            Files[AFileName] = static_cast<TMemoryStream*>(AData)->DataString();
        };
        AMessage.OnDataAdded = [this](TqmMailMessage*, TqmMessageBody*, TStream*) { ++Added; };
    }
};

// Casting to a reference throws std::bad_cast when the body has another class, so each use also
// checks the class of the body.
const TqmTextBody& TextAt(const TqmMessageBodies& ABodies, int AIndex) {
    return dynamic_cast<const TqmTextBody&>(ABodies[AIndex]);
}

const TqmAttachmentBody& AttachmentAt(const TqmMessageBodies& ABodies, int AIndex) {
    return dynamic_cast<const TqmAttachmentBody&>(ABodies[AIndex]);
}

// Either MIME-Version or Content-Type is enough on its own to make the message mfMIME. With
// neither field, the format is mfUUencode.
TEST(MailMessageParse, FormatFollowsMimeFields) {
    struct TCase {
        std::vector<std::string> Lines;
        TqmMessageFormat Format;
    } cases[] = {
        {{"Subject: x", "", "text"}, mfUUencode},
        {{"MIME-Version: 1.0", "", "text"}, mfMIME},
        {{"Content-Type: text/plain", "", "text"}, mfMIME},
    };
    for (const TCase& c : cases) {
        TqmMailMessage message;
        message.SetMessageSource(Source(c.Lines));
        EXPECT_EQ(message.MessageFormat(), c.Format) << c.Lines[0];
    }
}

TEST(MailMessageParse, HeaderProperties) {
    TqmMailMessage message;
    message.SetMessageSource(Source({
        "From: =?utf-8?Q?J=C3=BCrgen?= <j@example.com>",
        "To: a@example.com, \"B, b\" <b@example.com>",
        "Cc: c@example.com",
        "Subject: =?iso-8859-1?Q?Gr=FC=DFe?=",
        "Date: Tue, 1 Feb 2022 10:20:30 +0000",
        "Message-ID: <id@host>",
        "In-Reply-To: <prev@host>",
        "References: <r1@host> <r2@host>",
        "Newsgroups: comp.a,comp.b",
        "Reply-To: r@example.com",
        "X-Mailer: tool",
        "X-Custom: kept",
        "  folded",
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=utf-8",
        "",
        "Body",
    }));
    EXPECT_EQ(message.From().Name(), "J\xC3\xBCrgen");
    EXPECT_EQ(message.From().Email(), "j@example.com");
    ASSERT_EQ(message.ToList().Count(), 2);
    EXPECT_EQ(message.ToList()[1].Name(), "B, b");
    EXPECT_EQ(message.CCList()[0].Email(), "c@example.com");
    // The literal is split because a hex escape takes in every hex digit after it: written
    // together, \x9Fe would be read as one number instead of the byte 9F followed by the letter e.
    EXPECT_EQ(message.Subject(), "Gr\xC3\xBC\xC3\x9F"
                                 "e");
    EXPECT_EQ(message.MessageID(), "<id@host>");
    EXPECT_EQ(message.InReplyTo(), "<prev@host>");
    EXPECT_THAT(LinesOf(message.References()), ElementsAre("<r1@host>", "<r2@host>"));
    EXPECT_THAT(LinesOf(message.NewsGroups()), ElementsAre("comp.a", "comp.b"));
    EXPECT_EQ(message.ReplyTo(), "r@example.com");
    EXPECT_EQ(message.Mailer(), "tool");
    EXPECT_EQ(message.CharSet(), "utf-8");
    // Unfolding removes only the line break. The two spaces that begin the continuation line stay,
    // hence the double space in the expected value.
    EXPECT_THAT(LinesOf(message.ExtraFields()), ElementsAre("X-Custom: kept  folded"));
    // Counts source lines, not fields: 14 fields plus the folded continuation of X-Custom make 15.
    // The blank line that ends the header is not included.
    EXPECT_EQ(message.HeaderSource().Count(), 15);
    int year, month, day;
    // Date() is in local time, so it is turned back to UTC first. Otherwise the expected day would
    // depend on the time zone of the machine.
    DecodeDate(LocalToUTC(message.Date()), year, month, day);
    EXPECT_EQ(year * 10000 + month * 100 + day, 20220201);
    ASSERT_EQ(message.Bodies().Count(), 1);
    EXPECT_THAT(LinesOf(TextAt(message.Bodies(), 0).Strings()), ElementsAre("Body"));
}

// The value has to match as a whole: "1" gives mpHigh, but "1 (Highest)" is not recognised and
// leaves mpNormal. When Importance: low meets X-Priority: 1, the result is mpLow, so Importance
// wins.
TEST(MailMessageParse, PriorityFields) {
    struct TCase {
        std::vector<std::string> Fields;
        TqmMessagePriority Priority;
    } cases[] = {
        {{"X-Priority: 1"}, mpHigh},
        {{"X-Priority: 1 (Highest)"}, mpNormal},
        {{"Importance: low", "X-Priority: 1"}, mpLow},
        {{"X-MSMail-Priority: High"}, mpHigh},
        {{"X-Priority: 5"}, mpLow},
    };
    for (const TCase& c : cases) {
        std::vector<std::string> lines = c.Fields;
        // The empty string ends the header and "x" is a minimal body.
        lines.insert(lines.end(), {"", "x"});
        TqmMailMessage message;
        message.SetMessageSource(Source(lines));
        EXPECT_EQ(message.Priority(), c.Priority) << c.Fields[0];
    }
}

// Without a Date field the date comes from the topmost Received line, here 2 March and not 3
// March. A Date field that cannot be read gives 0.0.
TEST(MailMessageParse, DateFromReceivedOrZeroWhenUnreadable) {
    TqmMailMessage message;
    message.SetMessageSource(
        Source({"Received: from a by b; Wed, 2 Mar 2022 08:00:00 +0000",
                "Received: from c by d; Thu, 3 Mar 2022 08:00:00 +0000", "", "x"}));
    int year, month, day;
    DecodeDate(LocalToUTC(message.Date()), year, month, day);
    EXPECT_EQ(year * 10000 + month * 100 + day, 20220302);

    // Reuses the message that already holds a valid date, so this also shows that a new source
    // replaces the old value instead of leaving it behind.
    message.SetMessageSource(Source({"Date: Tue, 99 Foo 20x2", "", "x"}));
    EXPECT_EQ(message.Date(), 0.0);
}

// The header names "other" but the body uses "--real", so no delimiter is ever found. The whole
// body, delimiter lines and part header included, is then kept as text rather than lost.
TEST(MailMessageParse, WrongBoundaryGivesOneTextBody) {
    TqmMailMessage message;
    message.SetMessageSource(
        Source({"Content-Type: multipart/mixed; boundary=\"other\"", "", "--real",
                "Content-Type: text/plain", "", "hello", "--real--"}));
    ASSERT_EQ(message.Bodies().Count(), 1);
    EXPECT_THAT(LinesOf(TextAt(message.Bodies(), 0).Strings()),
                ElementsAre("--real", "Content-Type: text/plain", "", "hello", "--real--"));
}

// The preamble and the epilogue do not become bodies, but a part that follows the closing line is
// still read, even though it has no closing line of its own. That gives three bodies: the empty
// attachment, the two-line text and the late text.
TEST(MailMessageParse, PartsPreambleEpilogueAndEmptyParts) {
    TqmMailMessage message;
    TSavedData saved;
    saved.Attach(message);
    message.SetMessageSource(Source({
        "Content-Type: multipart/mixed; boundary=\"b\"", // 0
        "",                                              // 1
        "preamble",                                      // 2
        "--b",                                           // 3
        "Content-Type: application/octet-stream",        // 4
        "Content-Disposition: attachment; filename=empty.bin",
        "",
        "--b", // 7
        "Content-Type: text/plain",
        "X-Part: one",
        "",
        "line 1", // 11
        "line 2",
        "--b--",
        "epilogue",
        "--b", // 15: a part after the closing line
        "Content-Type: text/plain",
        "",
        "late",
    }));
    ASSERT_EQ(message.Bodies().Count(), 3);
    EXPECT_EQ(AttachmentAt(message.Bodies(), 0).FileName(), "empty.bin");
    EXPECT_EQ(saved.Saved, 0); // no data, no events
    // One for each of the two text parts. The empty attachment adds no data and is not counted.
    EXPECT_EQ(saved.Added, 2);
    const TqmTextBody& text = TextAt(message.Bodies(), 1);
    EXPECT_THAT(LinesOf(text.Strings()), ElementsAre("line 1", "line 2"));
    EXPECT_THAT(LinesOf(text.ExtraFields()), ElementsAre("X-Part: one"));
    // Positions are zero-based line indexes: the delimiter is at 7, the part header starts at 8,
    // the blank line is at 10 and the data starts at 11.
    EXPECT_EQ(text.HeaderStart(), 8);
    EXPECT_EQ(text.EncodedStart(), 11);
    EXPECT_EQ(text.EncodedLines(), 2);
    // The size counts a CRLF for each line: (6 + 2) + (6 + 2) = 16.
    EXPECT_EQ(text.EncodedSize(), 16);
    EXPECT_THAT(LinesOf(TextAt(message.Bodies(), 2).Strings()), ElementsAre("late"));
}

// Line positions inside a nested multipart still count from the top of the whole message, not from
// the start of the enclosing part. Restarting the count at each level would break the checks on 9,
// 11 and 13.
TEST(MailMessageParse, NestedPartsCountLinesOfTheWholeSource) {
    TqmMailMessage message;
    message.SetMessageSource(Source({
        "Content-Type: multipart/mixed; boundary=\"outer\"", // 0
        "",
        "--outer", // 2
        "Content-Type: multipart/alternative; boundary=\"inner\"",
        "",
        "", // 5
        "--inner",
        "Content-Type: text/plain",
        "",
        "plain", // 9
        "--inner",
        "Content-Type: text/html",
        "",
        "<b>html</b>", // 13
        "--inner--",
        "",
        "--outer--",
    }));
    ASSERT_EQ(message.Bodies().Count(), 1);
    auto& alternative = dynamic_cast<TqmMultipartBody&>(message.Bodies()[0]);
    EXPECT_EQ(alternative.Boundary(), "inner");
    ASSERT_EQ(alternative.Bodies().Count(), 2);
    EXPECT_EQ(alternative.Bodies()[0].EncodedStart(), 9);
    EXPECT_EQ(alternative.Bodies()[1].EncodedStart(), 13);
    EXPECT_EQ(alternative.Bodies()[1].HeaderStart(), 11);
    // Of the two alternatives, MessageText() returns the HTML one and not the plain text before
    // it.
    EXPECT_THAT(LinesOf(message.MessageText()), ElementsAre("<b>html</b>"));
}

// An encoded block is cut out of the text and becomes an attachment, placed after the text body.
// The text before and after the block is joined into one body.
TEST(MailMessageParse, UuencodedBlocksInPlainText) {
    // "hello\n" uuencoded.
    TqmMailMessage message;
    TSavedData saved;
    saved.Attach(message);
    // The first character of the data line gives its byte count: & is 38, and 38 - 32 = 6, the
    // length of "hello" plus the newline. The last line starts with "begin" but has no mode and
    // file name after it, so it must stay ordinary text.
    message.SetMessageSource(Source({"Subject: photo", "", "Here it is:", "begin 644 photo.jpg",
                                     "&:&5L;&\\*", "`", "end", "Bye", "begin the work"}));
    EXPECT_EQ(message.MessageFormat(), mfUUencode);
    ASSERT_EQ(message.Bodies().Count(), 2);
    EXPECT_THAT(LinesOf(TextAt(message.Bodies(), 0).Strings()),
                ElementsAre("Here it is:", "Bye", "begin the work"));
    const TqmAttachmentBody& photo = AttachmentAt(message.Bodies(), 1);
    EXPECT_EQ(photo.FileName(), "photo.jpg");
    EXPECT_EQ(photo.Encoding(), cmUUEncode);
    EXPECT_EQ(saved.Files["photo.jpg"], "hello\n");
}

// A description without an extension gets ".dat", while one that has an extension is used as it
// is. Characters such as ":" and "?" become "_". The filename* of the disposition wins over the
// name in Content-Type, and its percent escapes are decoded. An inline image with a file name only
// in its disposition ends up with an empty name.
TEST(MailMessageParse, AttachmentFileNameSources) {
    struct TCase {
        std::vector<std::string> Header;
        std::string FileName;
    } cases[] = {
        {{"Content-Type: application/pdf", "Content-Disposition: attachment",
          "Content-Description: Report"},
         "Report.dat"},
        {{"Content-Type: application/pdf", "Content-Disposition: attachment",
          "Content-Description: report.pdf"},
         "report.pdf"},
        {{"Content-Type: application/pdf; name=\"a:b?.pdf\""}, "a_b_.pdf"},
        {{"Content-Type: application/pdf; name=x.pdf",
          "Content-Disposition: attachment; filename*=utf-8''%C3%A4.pdf"},
         "\xC3\xA4.pdf"},
        {{"Content-Type: image/png", "Content-Disposition: inline; filename=only.png"}, ""},
        {{"Content-Type: image/png; name=shown.png"}, "shown.png"},
    };
    // The image cases are read through AttachmentAt as well, so whatever class they get must
    // derive from TqmAttachmentBody.
    for (const TCase& c : cases) {
        std::vector<std::string> lines = {"Content-Type: multipart/mixed; boundary=b", "", "--b"};
        lines.insert(lines.end(), c.Header.begin(), c.Header.end());
        lines.insert(lines.end(), {"", "AAAA", "--b--"});
        TqmMailMessage message;
        message.SetMessageSource(Source(lines));
        ASSERT_EQ(message.Bodies().Count(), 1) << c.Header[0];
        EXPECT_EQ(AttachmentAt(message.Bodies(), 0).FileName(), c.FileName) << c.Header.back();
    }
}

// The embedded message stays one attachment instead of being expanded. Its subject lies in the
// data of the part, after the blank line; ":" and "?" are replaced and ".eml" is added, which
// turns "Re: why?" into "Re_ why_.eml".
TEST(MailMessageParse, EmbeddedMessageIsNamedAfterItsSubject) {
    TqmMailMessage message;
    message.SetMessageSource(Source({"Content-Type: multipart/mixed; boundary=b", "", "--b",
                                     "Content-Type: message/rfc822", "", "Subject: Re: why?",
                                     "From: a@example.com", "", "inner body", "--b--"}));
    ASSERT_EQ(message.Bodies().Count(), 1);
    EXPECT_EQ(AttachmentAt(message.Bodies(), 0).FileName(), "Re_ why_.eml");
}

// The disposition "attachment" overrides the type, even for text and images. Types with no class
// of their own, such as model/x, fall back to TqmAttachmentBody, and so does a PDF marked inline.
TEST(MailMessageParse, BodyClassFollowsTypeAndDisposition) {
    struct TCase {
        const char* Type;
        const char* Disposition;
        const char* Class;
    } cases[] = {
        {"image/png", "attachment", "TqmAttachmentBody"},
        {"image/png", "", "TqmImageBody"},
        {"text/plain", "attachment", "TqmAttachmentBody"},
        {"application/pdf", "inline", "TqmAttachmentBody"},
        {"text/html", "", "TqmTextBody"},
        {"model/x", "", "TqmAttachmentBody"},
        {"multipart/mixed", "", "TqmMultipartBody"},
    };
    for (const TCase& c : cases) {
        TqmMailMessage message;
        // Calls CreateBody directly, so the choice of class is tested without the parser.
        TqmMessageBody& body = message.CreateBody(message.Bodies(), c.Type, c.Disposition);
        EXPECT_EQ(body.ClassName(), c.Class) << c.Type << " " << c.Disposition;
    }
    // The choice of class above does not carry over to a message without parts: its only body is a
    // TqmTextBody even though the type is image/png.
    TqmMailMessage single;
    single.SetMessageSource(Source({"Content-Type: image/png", "", "data"}));
    ASSERT_EQ(single.Bodies().Count(), 1);
    EXPECT_EQ(single.Bodies()[0].ClassName(), "TqmTextBody");
}

// The same damaged line is parsed under three settings. "aGVs" decodes to "hel", then "!!" is not
// valid base64, and the settings differ in what happens from there.
TEST(MailMessageParse, BadBase64UnderEachErrorSetting) {
    const TStringList source =
        Source({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain",
                "Content-Transfer-Encoding: base64", "", "aGVs!!bG8=", "--b--"});
    // With the setting left at its default, the data decoded before the bad characters is kept and
    // "bG8=" after them is dropped.
    TqmMailMessage extract;
    extract.SetMessageSource(source);
    ASSERT_EQ(extract.Bodies().Count(), 1);
    EXPECT_THAT(LinesOf(TextAt(extract.Bodies(), 0).Strings()), ElementsAre("hel"));

    // meIgnore keeps the encoded line just as it stands in the source, without the part that could
    // have been decoded.
    TqmMailMessage ignore;
    ignore.SetErrorProcessing(meIgnore);
    ignore.SetMessageSource(source);
    ASSERT_EQ(ignore.Bodies().Count(), 1);
    EXPECT_THAT(LinesOf(TextAt(ignore.Bodies(), 0).Strings()), ElementsAre("aGVs!!bG8="));

    TqmMailMessage stop;
    stop.SetErrorProcessing(meStop);
    EXPECT_THROW(stop.SetMessageSource(source), EqmEncoderError);
    // The exception leaves from the middle of parsing, so the parse flag and the update count have
    // to be restored on that path too. The body created before the error stays in the list.
    EXPECT_FALSE(stop.IsParse());
    EXPECT_EQ(stop.UpdateCount(), 0);
    EXPECT_EQ(stop.Bodies().Count(), 1);
}

// The checks look only for exceptions, not for a certain result. The cases cover missing or
// unclosed boundaries, a nested part that reuses the boundary of its parent, headers without an
// end, and empty input.
TEST(MailMessageParse, MalformedInputNeverCrashes) {
    const std::vector<std::vector<std::string>> cases = {
        {"Content-Type: multipart/mixed", "", "--", "x", "--"}, // no boundary
        {"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain"},
        {"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain", "",
         "truncated"},
        {"Content-Type: multipart/mixed; boundary=b", "", "--b",
         "Content-Type: multipart/mixed; boundary=b", "", "--b", "--b--"},
        {"Subject: a header without an end", "From: x@y"},
        {"Content-Transfer-Encoding: base64", "", "%%%%", "===="},
        {"Content-Type: text/plain; charset=\"", ""},
        {},
        {""},
    };
    // meStop is left out because throwing on bad encoded data is its expected behaviour.
    for (TqmMessageErrorProcessing mode : {meExtractMaximumData, meIgnore}) {
        for (const auto& lines : cases) {
            TqmMailMessage message;
            message.SetErrorProcessing(mode);
            EXPECT_NO_THROW(message.SetMessageSource(Source(lines)));
        }
    }
    // The fixed seed makes every run use the same input, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 30; ++round) {
        TStringList lines;
        for (int i = 0; i < 40; ++i) {
            // Lengths run from 0 to 89 and the bytes take any value, so a line may be empty or
            // contain NUL, CR or LF.
            std::string line(random() % 90, '\0');
            for (char& c : line)
                c = char(random() % 256);
            // Index 0 is also a multiple of 7, so the check for 0 must come second to put the
            // Content-Type line back in place. The delimiters then stand at 7, 14, 21, 28 and 35.
            if (i % 7 == 0)
                line = "--b";
            if (i == 0)
                line = "Content-Type: multipart/mixed; boundary=b";
            lines.Add(line);
        }
        TqmMailMessage message;
        EXPECT_NO_THROW(message.SetMessageSource(lines));
    }
}

// Setting the subject and adding two bodies must reach listeners as one change. Both parts start
// with a blank line, which means they have no header fields, and they still count as bodies.
TEST(MailMessageParse, ParsingFiresChangedOnce) {
    TqmMailMessage message;
    int changes = 0;
    message.OnChanged = [&](TComponent*) { ++changes; };
    message.SetMessageSource(Source({"Subject: s", "Content-Type: multipart/mixed; boundary=b", "",
                                     "--b", "", "a", "--b", "", "b", "--b--"}));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(message.Bodies().Count(), 2);
}

// ---------------------------------------------------------------------------
// Round trips through our own composer

class TempFiles {
public:
    TempFiles() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal. FPath takes a copy before the array goes out of
        // scope.
        char pattern[] = "/tmp/qm-roundtrip-XXXXXX";
        FPath = mkdtemp(pattern);
    }
    // Deletes the directory with everything in it, so paths returned by Write are valid only while
    // this object lives.
    ~TempFiles() { std::filesystem::remove_all(FPath); }
    std::string Write(const std::string& AName, const std::string& AData) const {
        const std::string path = FPath + "/" + AName;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned. Binary mode keeps the bytes unchanged.
        std::ofstream(path, std::ios::binary) << AData;
        return path;
    }

private:
    std::string FPath;
};

std::string BinaryData(size_t ASize) {
    std::string data(ASize, '\0');
    std::mt19937 random(42);
    for (char& c : data)
        c = char(random());
    return data;
}

// Builds a message, composes it, parses the result and compares the two models, for two character
// sets with and without the header encoding extensions. The parsed model is then composed and
// parsed once more.
TEST(MailMessageRoundTrip, BuildComposeParseGivesTheSameModel) {
    TempFiles files;
    const std::string binary = BinaryData(5000);
    const std::string text = "line one\r\nline two with \xC3\xA4\r\n";
    const std::string logo = files.Write("logo.png", "\x89PNG-data");
    const std::string bin = files.Write("data.bin", binary);
    // The literal is split after \xBC because the "b" that follows is itself a hex digit and would
    // become part of the escape.
    const std::string utf8Name = files.Write("\xC3\xBC"
                                             "bersicht \xE6\x97\xA5\xE6\x9C\xAC.txt",
                                             text);
    const std::string latinName = files.Write("caf\xC3\xA9.txt", "plain ascii\r\n");
    for (bool extensions : {false, true}) {
        for (const char* charSet : {"utf-8", "iso-8859-1"}) {
            TqmMailMessage message;
            message.SetCharSet(charSet);
            message.SetUseHeaderEncodingExtensions(extensions);
            // utf8Name has characters that iso-8859-1 cannot express, so latinName is attached a
            // second time in that case. Both copies then share one entry in saved.Files, which
            // does no harm as their contents are equal.
            message.BuildMessage(
                "Hello \xC3\xA4", "<p>Hello <img src=\"" + logo + "\"></p>", {logo},
                {bin, latinName, std::string(charSet) == "utf-8" ? utf8Name : latinName});
            message.SetSubject("Subject \xC3\xA4 and a long enough text to need folding somewhere "
                               "in the middle of the line");
            message.From().SetFullAddress("\"J\xC3\xBCrgen\" <j@example.com>");
            message.ToList().SetEmailAddresses("a@example.com, B <b@example.com>");
            message.Changed();

            TqmMailMessage parsed;
            TSavedData saved;
            saved.Attach(parsed);
            parsed.SetMessageSource(message.MessageSource());
            SCOPED_TRACE(std::string(charSet) + (extensions ? " with extensions" : ""));
            EXPECT_EQ(parsed.Subject(), message.Subject());
            EXPECT_EQ(parsed.From().FullAddress(), message.From().FullAddress());
            EXPECT_EQ(parsed.ToList().EmailAddresses(), message.ToList().EmailAddresses());
            EXPECT_EQ(parsed.ContentType(), "multipart/mixed");
            // One multipart/related with the text and the image, followed by the three attached
            // files.
            ASSERT_EQ(parsed.Bodies().Count(), 4);
            auto& related = dynamic_cast<TqmMultipartBody&>(parsed.Bodies()[0]);
            EXPECT_EQ(related.ContentType(), "multipart/related");
            EXPECT_EQ(related.ContentSubType(), "multipart/alternative");
            ASSERT_EQ(related.Bodies().Count(), 2);
            auto& alternative = dynamic_cast<TqmMultipartBody&>(related.Bodies()[0]);
            ASSERT_EQ(alternative.Bodies().Count(), 2);
            EXPECT_THAT(LinesOf(TextAt(alternative.Bodies(), 0).Strings()),
                        ElementsAre("Hello \xC3\xA4"));
            const auto& image = dynamic_cast<TqmImageBody&>(related.Bodies()[1]);
            const auto& sentImage = dynamic_cast<TqmImageBody&>(
                dynamic_cast<TqmMultipartBody&>(message.Bodies()[0]).Bodies()[1]);
            // HTML refers to an embedded image by its content ID, so the ID has to come through
            // unchanged or the reference would point nowhere.
            EXPECT_EQ(image.ContentID(), sentImage.ContentID());
            EXPECT_EQ(image.FileName(), "logo.png");
            EXPECT_EQ(saved.Files["logo.png"], "\x89PNG-data");
            // Starts at 1 because body 0 is the multipart/related.
            for (int i = 1; i < 4; ++i) {
                const auto& sent = AttachmentAt(message.Bodies(), i);
                // The sent body holds the full path of the temporary file, while the parsed one
                // has only the last component.
                const std::string name = std::filesystem::path(sent.FileName()).filename();
                EXPECT_EQ(AttachmentAt(parsed.Bodies(), i).FileName(), name);
                std::ifstream in(sent.FileName(), std::ios::binary);
                const std::string expected{std::istreambuf_iterator<char>(in), {}};
                EXPECT_EQ(saved.Files[name], expected) << name;
            }
            // Composing the parsed model again gives the same structure.
            parsed.OnLoadAttachment = [&](TqmMailMessage*, TqmAttachmentBody*,
                                          std::string& AFileName, std::unique_ptr<TStream>& AData,
                                          bool& Handled) {
                // The parsed attachments carry bare names with no file behind them, so the bytes
                // caught while parsing are supplied here when the model is composed again.
                AData = std::make_unique<TMemoryStream>(saved.Files[AFileName]);
                Handled = true;
            };
            TqmMailMessage again;
            again.SetMessageSource(parsed.MessageSource());
            EXPECT_EQ(again.Bodies().Count(), 4);
        }
    }
}

} // namespace

namespace {

// A text part inside ADepth multiparts, each nested in the one before.
TStringList NestedMessage(int ADepth) {
    TStringList lines;
    lines.Add("MIME-Version: 1.0");
    lines.Add("Content-Type: multipart/mixed; boundary=b0");
    lines.Add("");
    for (int i = 1; i < ADepth; ++i) {
        // Some boundaries begin with another one, such as b4 and b49. Delimiters must be compared
        // whole, or the line for b49 would end a part of b4.
        lines.Add("--b" + std::to_string(i - 1));
        lines.Add("Content-Type: multipart/mixed; boundary=b" + std::to_string(i));
        lines.Add("");
    }
    lines.Add("--b" + std::to_string(ADepth - 1));
    lines.Add("Content-Type: text/plain");
    lines.Add("");
    lines.Add("deep");
    // Closes the innermost multipart first, so each closing line still lies inside its parents.
    for (int i = ADepth - 1; i >= 0; --i)
        lines.Add("--b" + std::to_string(i) + "--");
    return lines;
}

// Depths up to MaxNestingDepth give the full tree. Beyond that, the parser stops going down and
// keeps the remaining multipart as one attachment, so the depth of the tree stays limited however
// deep the input is.
TEST(MailMessageParse, NestingIsBoundedAndDeeperPartsAreKeptWhole) {
    for (const int depth : {50, 100, 1000, 100000}) {
        SCOPED_TRACE(depth);
        TqmMailMessage message;
        TSavedData saved;
        saved.Attach(message);
        message.SetMessageSource(NestedMessage(depth));
        // Walk down to the innermost body.
        const TqmMessageBodies* bodies = &message.Bodies();
        // Starts at 1 because the message itself is the outermost multipart, the one with boundary
        // b0.
        int levels = 1;
        while (bodies->Count() == 1 && dynamic_cast<const TqmMultipartBody*>(&(*bodies)[0])) {
            bodies = &dynamic_cast<const TqmMultipartBody&>((*bodies)[0]).Bodies();
            ++levels;
        }
        ASSERT_EQ(bodies->Count(), 1);
        if (depth <= TqmMailMessage::MaxNestingDepth) {
            EXPECT_EQ(levels, depth);
            EXPECT_THAT(LinesOf(TextAt(*bodies, 0).Strings()), ElementsAre("deep"));
        } else {
            EXPECT_EQ(levels, TqmMailMessage::MaxNestingDepth);
            // The rest of the tree is the data of one opaque part.
            EXPECT_EQ(AttachmentAt(*bodies, 0).ContentType(), "multipart/mixed");
            // The opaque part has no file name in its header, so the single entry is taken with
            // begin() instead of by name.
            ASSERT_EQ(saved.Files.size(), 1u);
            const std::string& data = saved.Files.begin()->second;
            // The innermost text and the innermost closing line must both be in the data, with
            // CRLF line ends, which shows that the subtree was not cut short.
            EXPECT_NE(data.find("\r\ndeep\r\n"), std::string::npos);
            EXPECT_NE(data.find("--b" + std::to_string(depth - 1) + "--"), std::string::npos);
        }
        // The largest depth tests parsing only; composing and parsing again is done for the
        // others.
        if (depth > 1000)
            continue;
        message.OnLoadAttachment = [&](TqmMailMessage*, TqmAttachmentBody*, std::string& AName,
                                       std::unique_ptr<TStream>& AData, bool& AHandled) {
            AData = std::make_unique<TMemoryStream>(saved.Files[AName]);
            AHandled = true;
        };
        TqmMailMessage again;
        TSavedData savedAgain;
        savedAgain.Attach(again);
        again.SetMessageSource(message.MessageSource());
        // Past the limit, this compares the opaque data byte for byte after a second trip. Within
        // the limit both maps are empty, since text parts are not saved as attachments.
        EXPECT_EQ(savedAgain.Files, saved.Files);
    }
}

// All three names must select the same decoder, and the upper-case X-UUE shows that case does not
// matter. The leading comma of the data line stands for 44 - 32 = 12 bytes, the length of "hello
// world" plus its newline.
TEST(MailMessageParse, UuencodedPartsAreDecodedUnderEachName) {
    for (const char* name : {"x-uuencode", "uuencode", "X-UUE"}) {
        SCOPED_TRACE(name);
        TqmMailMessage message;
        TSavedData saved;
        saved.Attach(message);
        message.SetMessageSource(Source({
            "MIME-Version: 1.0",
            "Content-Type: multipart/mixed; boundary=b",
            "",
            "--b",
            "Content-Type: application/octet-stream",
            "Content-Disposition: attachment; filename=hello.txt",
            std::string("Content-Transfer-Encoding: ") + name,
            "",
            "begin 644 hello.txt",
            ",:&5L;&\\@=V]R;&0*",
            "`",
            "end",
            "--b--",
        }));
        EXPECT_EQ(saved.Files["hello.txt"], "hello world\n");
        EXPECT_EQ(message.Bodies()[0].Encoding(), cmUUEncode);
    }
}

// Each round parses what the round before composed, so a small error such as one extra blank line
// at the end would add up and show.
TEST(MailMessageParse, SinglePartTextSurvivesFiveSaves) {
    TqmMailMessage message;
    message.SetCharSet("utf-8");
    // The final CRLF ends the last line and does not start a fourth, empty one. The blank line in
    // the middle is content and has to survive.
    message.Bodies().AddText("caf\xC3\xA9\r\n\r\nlast line\r\n");
    TStringList source;
    source.Assign(message.MessageSource());
    for (int round = 0; round < 5; ++round) {
        TqmMailMessage parsed;
        parsed.SetMessageSource(source);
        ASSERT_EQ(parsed.Bodies().Count(), 1);
        EXPECT_THAT(LinesOf(TextAt(parsed.Bodies(), 0).Strings()),
                    ElementsAre("caf\xC3\xA9", "", "last line"))
            << round;
        // Copies the lines out because parsed is destroyed at the end of the round.
        source.Assign(parsed.MessageSource());
    }
}

} // namespace
