// The message model and its composition.

#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/core/qmExceptions.h"
#include "postgauge/mail/qmMailUtils.h"
#include "qmMemoryAttachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace qm;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// These tests build TqmMailMessage objects, compose them through MessageSource or SaveToStream,
// and compare the resulting lines with expected headers, boundaries and body text. The search
// helpers work on the composed line list, and their positions are used to check order and
// adjacency. Attachment data comes from real files in a TempDir, from an OnLoadAttachment handler,
// or from TqmMemoryAttachments. Two doubles force rare paths: TCollidingMessage hands out
// boundaries that clash with a body, and TOneWayStream refuses to go back. MessageSource returns a
// reference, so tests that compare the source before and after a change copy it with LinesOf
// first.
std::vector<std::string> LinesOf(const TStrings& AList) {
    return AList.Lines();
}

// Needs the whole line to be equal. A match on the first line gives 0, so callers compare with -1
// instead of testing for truth.
int IndexOfLine(const TStrings& AList, const std::string& ALine, int AFrom = 0) {
    for (int i = AFrom; i < AList.Count(); ++i)
        if (AList[i] == ALine)
            return i;
    return -1;
}

// Calling rfind with position 0 lets a match start only at the first character, so the rest of a
// long line is not searched.
int IndexOfPrefix(const TStrings& AList, const std::string& APrefix, int AFrom = 0) {
    for (int i = AFrom; i < AList.Count(); ++i)
        if (AList[i].rfind(APrefix, 0) == 0)
            return i;
    return -1;
}

// Longer lines count too: for a boundary prefix the closing line, which adds "--", is included, so
// a multipart with two parts gives 3. Each comparison adds 0 or 1.
int CountPrefix(const TStrings& AList, const std::string& APrefix) {
    int count = 0;
    for (int i = 0; i < AList.Count(); ++i)
        count += AList[i].rfind(APrefix, 0) == 0;
    return count;
}

// Files in a private directory that goes away with the fixture.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/qm-message-XXXXXX";
        FPath = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(FPath); }
    std::string Write(const std::string& AName, const std::string& AData) const {
        const std::string path = FPath + "/" + AName;
        // The temporary stream is closed at the end of this statement, so the data is on disk
        // before the path is returned. Binary mode keeps line breaks and control bytes as given.
        std::ofstream(path, std::ios::binary) << AData;
        return path;
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// ---------------------------------------------------------------------------
// Model

TEST(MailMessageModel, NewMessageDefaults) {
    TqmMailMessage message;
    EXPECT_EQ(message.ContentType(), "text/plain");
    EXPECT_EQ(message.CharSet(), "iso-8859-1");
    EXPECT_EQ(message.Priority(), mpNormal);
    EXPECT_EQ(message.CharsPerLine(), 76);
    EXPECT_EQ(message.Bodies().Count(), 0);
    EXPECT_EQ(message.ErrorProcessing(), meExtractMaximumData);
    EXPECT_FALSE(message.IsMultiPart());
    EXPECT_GT(message.Date(), 40000.0);
}

TEST(MailMessageModel, SecondBodyMakesMultipart) {
    TqmMailMessage message;
    message.Bodies().AddText("one");
    EXPECT_FALSE(message.IsMultiPart());
    message.Bodies().AddText("two");
    EXPECT_TRUE(message.IsMultiPart());
    // Adding a body leaves the stored type alone. The multipart/mixed header appears only in the
    // composed source, as BoundaryFoundInABodyIsReplaced checks.
    EXPECT_EQ(message.ContentType(), "text/plain");
}

TEST(MailMessageModel, Iso2022JpCharSetForcesEightBitWithEscapes) {
    TqmMailMessage message;
    // One setter call has three effects: the name is kept in lower case, the encoding becomes
    // cm8Bit and escapes are allowed.
    message.SetCharSet("ISO-2022-JP");
    EXPECT_EQ(message.CharSet(), "iso-2022-jp");
    EXPECT_EQ(message.Encoding(), cm8Bit);
    EXPECT_TRUE(message.AllowESC());
}

TEST(MailMessageModel, ChangedFiresOnlyOnRealChangesAndOnceAfterUpdate) {
    TqmMailMessage message;
    int changes = 0;
    message.OnChanged = [&](TComponent*) { ++changes; };
    // Both calls set the value a new message already has, so neither may raise the event.
    message.SetSubject("");
    message.SetPriority(mpNormal);
    EXPECT_EQ(changes, 0);
    message.SetSubject("a");
    EXPECT_EQ(changes, 1);
    // Inside the update block the three edits are held back and reported as one, so the counter
    // goes from 1 to 2 and not to 4.
    message.BeginUpdate();
    message.SetSubject("b");
    message.SetMailer("m");
    message.Bodies().AddText("text");
    EXPECT_EQ(changes, 1);
    message.EndUpdate();
    EXPECT_EQ(changes, 2);
    // Editing an address item in place is not a change of the message.
    message.From().SetEmail("x@example.com");
    EXPECT_EQ(changes, 2);
}

TEST(MailMessageModel, SourceIsCachedUntilAChange) {
    TqmMailMessage message;
    message.BuildMessage("hello", "<p>hello</p>", {}, {});
    // A copy is taken because the referenced list may hold other lines once the message has
    // changed.
    const std::vector<std::string> first = LinesOf(message.MessageSource());
    EXPECT_EQ(LinesOf(message.MessageSource()), first);
    const std::string boundary = message.Boundary();
    EXPECT_EQ(message.Boundary(), boundary);
    message.SetSubject("changed");
    const std::vector<std::string> second = LinesOf(message.MessageSource());
    EXPECT_NE(second, first);
    // A change drops the boundary together with the cached lines, so the next composition runs
    // with a new one.
    EXPECT_NE(message.Boundary(), boundary);
    EXPECT_NE(IndexOfLine(message.MessageSource(), "Subject: changed"), -1);
}

TEST(MailMessageModel, MessageTextPrefersHtmlThenAllPlainText) {
    TqmMailMessage message;
    message.BuildMessage("plain", "<b>html</b>", {}, {});
    EXPECT_THAT(LinesOf(message.MessageText()), ElementsAre("<b>html</b>"));

    TqmMailMessage plain;
    plain.Bodies().AddText("first");
    TqmMultipartBody& nested = plain.Bodies().AddMultipart();
    nested.Bodies().AddText("second");
    // The attachment is there to show that it adds nothing to the text, while the text body beside
    // it in the nested multipart is still found.
    nested.Bodies().AddAttachment("");
    EXPECT_THAT(LinesOf(plain.MessageText()), ElementsAre("first", "second"));

    TqmMailMessage other;
    other.Bodies().AddText("   ");
    other.Bodies().AddText("x").SetContentType("text/enriched");
    // A plain body of blanks does not keep the text/enriched body out. The blank line is expected
    // twice, so two one-line bodies give three lines here.
    EXPECT_THAT(LinesOf(other.MessageText()), ElementsAre("   ", "   ", "x"));
}

TEST(MailMessageModel, SignerIsForgottenWhenItGoesAway) {
    // Inserting at index 0 makes the signature visible as the first source line, and the counter
    // shows how often the message was really composed.
    struct TRecorder : TqmMessageSigner {
        int Signed = 0;
        void Sign(TStrings& ALines) override {
            ++Signed;
            ALines.Insert(0, "X-Signed: yes");
        }
        void Verify(const TStrings&) override {}
    };
    TqmMailMessage message;
    message.Bodies().AddText("hi");
    {
        // The signer lives in an inner scope so that it is destroyed before the message. The
        // message must then drop its pointer, or the next composition would call a dead object.
        TRecorder signer;
        message.SetDkim(&signer);
        EXPECT_EQ(message.MessageSource()[0], "X-Signed: yes");
        message.MessageSource();
        // The second read is served from the cache, so the signer must not run again.
        EXPECT_EQ(signer.Signed, 1);
    }
    EXPECT_EQ(message.Dkim(), nullptr);
    // The change discards the signed lines that were cached. Without it the last check would still
    // read the old source.
    message.SetSubject("again");
    EXPECT_NE(message.MessageSource()[0], "X-Signed: yes");
}

// ---------------------------------------------------------------------------
// Composition

TEST(MailMessageCompose, TextOnlyIsOneSinglePartBody) {
    TqmMailMessage message;
    message.BuildMessage("Hello Bob", "", {}, {});
    message.From().SetFullAddress("Ann <ann@example.com>");
    message.ToList().AddAddress("bob@example.com");
    ASSERT_EQ(message.Bodies().Count(), 1);
    // The pointer form of dynamic_cast gives null for another class, which fails the expectation
    // instead of throwing.
    EXPECT_NE(dynamic_cast<TqmTextBody*>(&message.Bodies()[0]), nullptr);
    EXPECT_EQ(message.ContentType(), "text/plain");
    const TStrings& source = message.MessageSource();
    EXPECT_EQ(CountPrefix(source, "--Mark=_"), 0);
    EXPECT_NE(IndexOfLine(source, "Content-Transfer-Encoding: 7bit"), -1);
    EXPECT_NE(IndexOfPrefix(source, "Content-Type: text/plain"), -1);
    // The body text is the last entry, so composition adds no empty line after it.
    EXPECT_EQ(source[source.Count() - 1], "Hello Bob");
    EXPECT_NE(IndexOfLine(source, "From: Ann <ann@example.com>"), -1);
}

TEST(MailMessageCompose, SampleLayoutTextHtmlAndAttachment) {
    TempDir dir;
    const std::string file = dir.Write("report.txt", "data\r\n");
    TqmMailMessage message;
    message.BuildMessage("Hello", "<p>Hello</p>", {}, {file});
    EXPECT_EQ(message.ContentType(), "multipart/mixed");
    ASSERT_EQ(message.Bodies().Count(), 2);
    auto* alternative = dynamic_cast<TqmMultipartBody*>(&message.Bodies()[0]);
    // Stops the test here if the cast failed, because the lines below dereference the pointer.
    ASSERT_NE(alternative, nullptr);
    EXPECT_EQ(alternative->ContentType(), "multipart/alternative");
    ASSERT_EQ(alternative->Bodies().Count(), 2);
    EXPECT_EQ(alternative->Bodies()[0].ContentType(), "text/plain");
    EXPECT_EQ(alternative->Bodies()[1].ContentType(), "text/html");
    auto* attachment = dynamic_cast<TqmAttachmentBody*>(&message.Bodies()[1]);
    ASSERT_NE(attachment, nullptr);

    const TStrings& source = message.MessageSource();
    const std::string outer = "--" + message.Boundary();
    const std::string inner = "--" + alternative->Boundary();
    EXPECT_NE(alternative->Boundary(), message.Boundary());
    EXPECT_NE(IndexOfLine(source, "This is a multi-part message in MIME format."), -1);
    const int disposition = IndexOfPrefix(source, "Content-Disposition: attachment");
    ASSERT_NE(disposition, -1);
    // A long header may be folded, which puts the filename parameter on the following line. Both
    // lines are joined before the search, and the bounds test covers a header that is the last
    // line.
    EXPECT_THAT(source[disposition] +
                    (disposition + 1 < source.Count() ? source[disposition + 1] : ""),
                HasSubstr("filename=\"report.txt\""));
    // Two opening lines, for the plain and the HTML part, and one closing line make 3.
    EXPECT_EQ(CountPrefix(source, inner), 3);
    EXPECT_EQ(source[source.Count() - 1], outer + "--");
    // The container's header has to come before the headers of the parts inside it.
    EXPECT_LT(IndexOfPrefix(source, "Content-Type: multipart/alternative"),
              IndexOfPrefix(source, "Content-Type: text/plain"));
}

TEST(MailMessageCompose, HtmlWithImagesIsRelatedWithCidReferences) {
    TempDir dir;
    const std::string logo = dir.Write("logo.gif", "GIF89a");
    const std::string photo = dir.Write("photo.png", "PNG");
    TqmMailMessage message;
    // With no plain text there is no alternative level: the HTML body and the two images sit
    // directly in the message, which gives three bodies.
    message.BuildMessage("", "<img src=\"" + logo + "\"><img src=\"" + photo + "\">", {logo, photo},
                         {});
    EXPECT_EQ(message.ContentType(), "multipart/related");
    EXPECT_EQ(message.ContentSubType(), "text/html");
    ASSERT_EQ(message.Bodies().Count(), 3);
    auto& html = dynamic_cast<TqmTextBody&>(message.Bodies()[0]);
    auto& first = dynamic_cast<TqmImageBody&>(message.Bodies()[1]);
    auto& second = dynamic_cast<TqmImageBody&>(message.Bodies()[2]);
    EXPECT_EQ(html.ContentType(), "text/html");
    // Each file path in the HTML is replaced by "cid:" and the Content-ID of the matching image.
    // The header checked below wraps the same ID in angle brackets, while the reference in the
    // HTML does not.
    EXPECT_EQ(html.Strings()[0], "<img src=\"cid:" + first.ContentID() +
                                     "\"><img src=\"cid:" + second.ContentID() + "\">");
    EXPECT_EQ(first.ContentType(), "image/gif");
    EXPECT_EQ(second.ContentType(), "image/png");
    EXPECT_NE(IndexOfLine(message.MessageSource(), "Content-ID: <" + first.ContentID() + ">"), -1);

    TqmMailMessage both;
    // Plain text and HTML together are wrapped in one multipart/alternative, which takes the first
    // place in the related message. With the one image that makes two bodies, and the subtype
    // names the first body's type.
    both.BuildMessage("text", "<img src=\"" + logo + "\">", {logo}, {});
    EXPECT_EQ(both.ContentSubType(), "multipart/alternative");
    ASSERT_EQ(both.Bodies().Count(), 2);
    EXPECT_EQ(both.Bodies()[0].ContentType(), "multipart/alternative");
}

TEST(MailMessageCompose, ImagesAndAttachmentsNestRelatedInMixed) {
    TempDir dir;
    const std::string logo = dir.Write("logo.gif", "GIF89a");
    // The explicit length of 3 is needed because the data starts with a zero byte. Built from the
    // literal alone, the string would be empty.
    const std::string file = dir.Write("a.bin", std::string("\x00\x01\x02", 3));
    TqmMailMessage message;
    message.BuildMessage("t", "<img src=\"logo.gif\">", {logo}, {file});
    EXPECT_EQ(message.ContentType(), "multipart/mixed");
    ASSERT_EQ(message.Bodies().Count(), 2);
    // The nesting is mixed, then related, then alternative, so attachments stay outside the group
    // that the HTML refers to. The reference cast throws if the first body is of another class.
    auto& related = dynamic_cast<TqmMultipartBody&>(message.Bodies()[0]);
    EXPECT_EQ(related.ContentType(), "multipart/related");
    EXPECT_EQ(related.ContentSubType(), "multipart/alternative");
    // The test sets no encoding, so base64 is the message's own choice for this file.
    EXPECT_EQ(message.Bodies()[1].Encoding(), cmBase64);
}

TEST(MailMessageCompose, AttachmentWithoutTextGetsAnEmptyTextPart) {
    TempDir dir;
    TqmMailMessage message;
    message.BuildMessage("", "", {}, {dir.Write("a.txt", "x")});
    ASSERT_EQ(message.Bodies().Count(), 2);
    auto& text = dynamic_cast<TqmTextBody&>(message.Bodies()[0]);
    // The text part exists but holds no lines, so the attachment still comes second.
    EXPECT_EQ(text.Strings().Count(), 0);
    EXPECT_EQ(text.ContentType(), "text/plain");
}

TEST(MailMessageCompose, PriorityFields) {
    TqmMailMessage message;
    message.Bodies().AddText("x");
    message.SetPriority(mpHigh);
    EXPECT_NE(IndexOfLine(message.MessageSource(), "Importance: High"), -1);
    EXPECT_NE(IndexOfLine(message.MessageSource(), "X-Priority: 1"), -1);
    // Each priority change also invalidates the cached source, so the next read shows the new
    // fields.
    message.SetPriority(mpLow);
    EXPECT_NE(IndexOfLine(message.MessageSource(), "Importance: Low"), -1);
    EXPECT_NE(IndexOfLine(message.MessageSource(), "X-Priority: 5"), -1);
    message.SetPriority(mpNormal);
    // Normal priority writes neither field, and nothing from the earlier high or low setting may
    // stay behind.
    EXPECT_EQ(IndexOfPrefix(message.MessageSource(), "Importance:"), -1);
    EXPECT_EQ(IndexOfPrefix(message.MessageSource(), "X-Priority:"), -1);
}

TEST(MailMessageCompose, NewsgroupsAndLinesCount) {
    TqmMailMessage message;
    message.BuildMessage("one\r\ntwo", "", {}, {});
    message.NewsGroups().Add("comp.a");
    message.NewsGroups().Add("comp.b");
    const TStrings& source = message.MessageSource();
    EXPECT_NE(IndexOfLine(source, "Newsgroups: comp.a,comp.b"), -1);
    const int date = IndexOfPrefix(source, "Date: ");
    ASSERT_NE(date, -1);
    // The first empty line ends the header, so the body starts one line after it.
    const int bodyStart = IndexOfLine(source, "") + 1;
    // The Lines field must directly follow Date. Its value is the number of source lines after the
    // header, here 2 for "one" and "two".
    EXPECT_EQ(source[date + 1], "Lines: " + std::to_string(source.Count() - bodyStart));
    EXPECT_EQ(source[date + 1], "Lines: 2");
}

TEST(MailMessageCompose, UuencodeLayoutHasNoMimeStructure) {
    TempDir dir;
    TqmMailMessage message;
    message.BuildMessage("see attached", "", {}, {dir.Write("photo.jpg", "JPEGDATA")});
    // The format is switched after the bodies were built, so the same body list must also compose
    // without boundaries or MIME headers.
    message.SetMessageFormat(mfUUencode);
    const TStrings& source = message.MessageSource();
    EXPECT_EQ(IndexOfPrefix(source, "MIME-Version"), -1);
    EXPECT_EQ(IndexOfPrefix(source, "Content-Type"), -1);
    EXPECT_EQ(IndexOfPrefix(source, "--"), -1);
    const int begin = IndexOfLine(source, "begin 644 photo.jpg");
    const int end = IndexOfLine(source, "end");
    ASSERT_NE(begin, -1);
    // Requires at least one line of encoded data between the begin and end lines.
    ASSERT_GT(end, begin + 1);
    EXPECT_NE(IndexOfLine(source, "see attached"), -1);
}

TEST(MailMessageCompose, LoadHandlerSuppliesTheDataAndTheMessageOwnsIt) {
    TqmMailMessage message;
    bool freed = false;
    // Its destructor sets a flag outside the object, so the test can see that the message freed
    // the stream it received.
    struct TTracked : TMemoryStream {
        explicit TTracked(bool& AFreed) : TMemoryStream("handler data\r\n"), Freed(AFreed) {}
        ~TTracked() override { Freed = true; }
        bool& Freed;
    };
    int calls = 0;
    message.OnLoadAttachment = [&](TqmMailMessage*, TqmAttachmentBody*, std::string&,
                                   std::unique_ptr<TStream>& AData, bool& Handled) {
        ++calls;
        AData = std::make_unique<TTracked>(freed);
        Handled = true;
    };
    // The path does not exist, so the data can come only from the handler.
    message.BuildMessage("x", "", {}, {"/nonexistent/dir/data.txt"});
    // Choosing the encoding during BuildMessage has already loaded and freed one stream. The flag
    // is reset so that it reports only the stream used for composing.
    freed = false;
    const TStrings& source = message.MessageSource();
    EXPECT_TRUE(freed);
    EXPECT_NE(IndexOfLine(source, "handler data"), -1);
    EXPECT_GE(calls, 2); // once for the encoding choice, once for composing
}

TEST(MailMessageCompose, MissingAttachmentFailsAtCompositionAndLeavesNoCache) {
    TqmMailMessage message;
    // A file that cannot be opened is no error while building: its encoding just stays cmNone. The
    // error comes when the source is composed.
    EXPECT_NO_THROW(message.BuildMessage("x", "", {}, {"/nonexistent/q/m.bin"}));
    EXPECT_EQ(message.Bodies()[1].Encoding(), cmNone);
    EXPECT_THROW(message.MessageSource(), EFOpenError);
    // The second call must fail in the same way. If the first had left partial lines in the cache,
    // this one would return them.
    EXPECT_THROW(message.MessageSource(), EFOpenError);
}

TEST(MailMessageCompose, RenamingLoadHandlerStillGivesOneConsistentSource) {
    TempDir dir;
    const std::string first = dir.Write("first.txt", "first file\r\n");
    const std::string second = dir.Write("second.txt", "second file\r\n");
    TqmMailMessage message;
    // Built before the handler is installed, so the body is set up from the first file and the
    // name changes only while composing.
    message.BuildMessage("x", "", {}, {first});
    bool composing = false;
    message.OnLoadAttachment = [&](TqmMailMessage*, TqmAttachmentBody*, std::string& AFileName,
                                   std::unique_ptr<TStream>&, bool&) {
        // Only the name is changed and Handled stays false, so the message itself opens the file
        // under the new name. Header and data must then both belong to second.txt.
        if (composing)
            AFileName = second;
    };
    composing = true;
    const std::vector<std::string> source = LinesOf(message.MessageSource());
    const std::string joined = [&] {
        std::string all;
        for (const std::string& line : source)
            all += line + "\n";
        return all;
    }();
    EXPECT_THAT(joined, HasSubstr("name=\"second.txt\""));
    EXPECT_THAT(joined, Not(HasSubstr("first.txt")));
    EXPECT_THAT(joined, HasSubstr("second file"));
    EXPECT_EQ(source.back(), "--" + message.Boundary() + "--");
    // Whole lines are compared, so the closing line with its extra "--" is not counted and the two
    // bodies give exactly 2.
    EXPECT_EQ(std::count(source.begin(), source.end(), "--" + message.Boundary()), 2);
    // The finished lines are the cache: reading again composes nothing new.
    composing = false;
    // With the flag off, composing again would name first.txt, so equal lines prove that the cache
    // was used.
    EXPECT_EQ(LinesOf(message.MessageSource()), source);
}

TEST(MailMessageCompose, NoSourceLineHoldsALineBreak) {
    for (TqmEncodeMethod method : {cmNone, cm8Bit, cmQuotedPrintable}) {
        TqmMailMessage message;
        TqmTextBody& text = message.Bodies().AddText("");
        // Add stores the string as one entry with the break still inside it, unlike text that is
        // split into lines when a body is created from it.
        text.Strings().Add("one\rtwo");
        text.Strings().Add("three\nfour\r\nfive");
        text.SetEncoding(method);
        const TStrings& source = message.MessageSource();
        for (int i = 0; i < source.Count(); ++i)
            EXPECT_EQ(source[i].find_first_of("\r\n"), std::string::npos) << method << ": " << i;
        // Quoted-printable is held only to the rule above, because it may write the break
        // characters in encoded form and split the lines elsewhere.
        if (method != cmQuotedPrintable) {
            const int start = IndexOfLine(source, "one");
            ASSERT_NE(start, -1) << method;
            // A lone CR, a lone LF and a CR LF pair each count as one break, so two entries become
            // exactly five lines with no empty one between them.
            EXPECT_EQ(source[start + 1], "two");
            EXPECT_EQ(source[start + 2], "three");
            EXPECT_EQ(source[start + 3], "four");
            EXPECT_EQ(source[start + 4], "five");
        }
    }
}

TEST(MailMessageCompose, BoundaryHasRandomDigits) {
    std::set<std::string> seen;
    const std::regex form("Mark=_[0-9]+");
    for (int i = 0; i < 20; ++i) {
        TqmMailMessage message;
        message.GenerateBoundary();
        EXPECT_TRUE(std::regex_match(message.Boundary(), form)) << message.Boundary();
        seen.insert(message.Boundary());
    }
    // The form always has the same prefix, so twenty different values can come only from the
    // digits.
    EXPECT_EQ(seen.size(), 20u);
}

// Hands out a boundary that a body already holds, then fresh ones.
class TCollidingMessage : public TqmMailMessage {
public:
    std::vector<std::string> Planned;
    // Mutable because NewBoundary is const but must move on to the next planned value.
    mutable size_t Next = 0;

protected:
    std::string NewBoundary() const override {
        return Next < Planned.size() ? Planned[Next++] : TqmMailMessage::NewBoundary();
    }
};

TEST(MailMessageCompose, BoundaryFoundInABodyIsReplaced) {
    TCollidingMessage message;
    message.Bodies().AddText("before\r\n--Mark=_123--\r\nafter");
    message.Bodies().AddText("--Mark=_456 at the start of a line");
    // The first value clashes with the line "--Mark=_123--". The second clashes as well, because
    // "--Mark=_456" begins with "--Mark=_45": a longer line is enough to rule a boundary out. The
    // third occurs in no body and is kept.
    message.Planned = {"Mark=_123", "Mark=_45", "Mark=_789"};
    const TStrings& source = message.MessageSource();
    EXPECT_EQ(message.Boundary(), "Mark=_789");
    // Several bodies under a single-part type are still written as multipart.
    EXPECT_NE(IndexOfPrefix(source, "Content-Type: multipart/mixed"), -1);
    EXPECT_EQ(CountPrefix(source, "--Mark=_789"), 3);
    EXPECT_NE(IndexOfLine(source, "--Mark=_123--"), -1); // the body's own line stays

    TqmMailMessage parsed;
    parsed.SetMessageSource(source);
    ASSERT_EQ(parsed.Bodies().Count(), 2);
    // The line that looks like a closing boundary comes back as ordinary text, because the message
    // was written under another one.
    EXPECT_THAT(LinesOf(dynamic_cast<TqmTextBody&>(parsed.Bodies()[0]).Strings()),
                ElementsAre("before", "--Mark=_123--", "after"));
}

// Takes what is written; like a pipe, it cannot go back, and with
// Positioned false it cannot even tell where it stands.
class TOneWayStream : public TStream {
public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* ABuffer, int64_t ACount) override {
        Data.append(static_cast<const char*>(ABuffer), size_t(ACount));
        return ACount;
    }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        // Asking for the current position is the one call allowed, and only while Positioned is
        // true. Each real move raises, even one that would end where the stream already stands.
        if (!Positioned || AOffset != 0 || AOrigin != soCurrent)
            throw EStreamError("Stream seek not supported");
        return int64_t(Data.size());
    }
    std::string Data;
    bool Positioned = true;
};

// The boundary turns up in a body after a large attachment's lines went out:
// a stream that can go back is written again under a new boundary, one that
// cannot raises rather than carry a message that would split wrongly.
TEST(MailMessageCompose, BoundaryFoundAfterLinesWentOutStartsAgainOrRaises) {
    // The order of the bodies matters: the 2 MiB attachment comes first, so its lines are already
    // written when the text with the clashing line is reached. The handlers are attached before
    // the body is added, so the data is available from the start.
    auto build = [](TCollidingMessage& AMessage, TqmMemoryAttachments& AFiles) {
        AFiles.Attach(AMessage);
        AFiles.Files["large.bin"] = std::string(2 << 20, '\x07');
        AMessage.Bodies().AddAttachment("large.bin");
        AMessage.Bodies().AddText("--Mark=_123 at the start of a line");
        AMessage.Planned = {"Mark=_123", "Mark=_789"};
    };
    TCollidingMessage seekable;
    TqmMemoryAttachments seekableFiles;
    build(seekable, seekableFiles);
    TMemoryStream stream;
    // Text ahead of the message shows that a restart goes back to where the message began and not
    // to the start of the stream.
    stream.WriteString("kept\r\n");
    seekable.SaveToStream(stream);
    EXPECT_EQ(seekable.Boundary(), "Mark=_789");
    TStringList lines;
    stream.SetPosition(0);
    lines.LoadFromStream(stream);
    EXPECT_EQ(lines[0], "kept");
    // Looks for a whole line, so the body text that only begins with the old boundary does not
    // match. A hit would be a delimiter left over from the first attempt.
    EXPECT_EQ(IndexOfLine(lines, "--Mark=_123"), -1);
    // The line written before the message is removed, or the parser would read it as part of the
    // header.
    lines.Delete(0);
    TqmMailMessage parsed;
    TqmMemoryAttachments parsedFiles;
    parsedFiles.Attach(parsed);
    parsed.SetMessageSource(lines);
    ASSERT_EQ(parsed.Bodies().Count(), 2);
    EXPECT_EQ(parsedFiles.Files["large.bin"], seekableFiles.Files["large.bin"]);
    EXPECT_THAT(LinesOf(dynamic_cast<TqmTextBody&>(parsed.Bodies()[1]).Strings()),
                ElementsAre("--Mark=_123 at the start of a line"));

    // The stream can either report its position without going back, or not even report it. Both
    // cases must end in EqmError rather than in a finished message.
    for (const bool positioned : {true, false}) {
        TCollidingMessage oneWay;
        TqmMemoryAttachments oneWayFiles;
        build(oneWay, oneWayFiles);
        TOneWayStream pipe;
        pipe.Positioned = positioned;
        EXPECT_THROW(oneWay.SaveToStream(pipe), EqmError);
        // Without the boundary in a body, any stream takes the message.
        TqmMailMessage plain;
        TqmMemoryAttachments plainFiles;
        plainFiles.Attach(plain);
        plainFiles.Files["large.bin"] = std::string(2 << 20, '\x07');
        plain.Bodies().AddAttachment("large.bin");
        plain.Bodies().AddText("text");
        TOneWayStream sink;
        sink.Positioned = positioned;
        plain.SaveToStream(sink);
        // Without a clash no restart is needed, so the whole message goes out. The encoded
        // attachment and the headers make it larger than the raw data.
        EXPECT_GT(sink.Data.size(), size_t(2 << 20));
    }
}

TEST(MailMessageCompose, EncodingProgressIsReportedForAttachments) {
    TempDir dir;
    const std::string file = dir.Write("big.bin", std::string(300000, '\x01'));
    TqmMailMessage message;
    message.BuildMessage("x", "", {}, {file});
    int64_t last = 0, total = 0;
    message.OnEncodingProgress = [&](TqmMailMessage* ASender, TqmMessageBody* ABody, int64_t ADone,
                                     int64_t ATotal) {
        EXPECT_EQ(ASender, &message);
        // The handler may be called for other bodies too, so only reports for the attachment are
        // recorded.
        if (ABody != &message.Bodies()[1])
            return;
        last = ADone;
        total = ATotal;
    };
    message.MessageSource();
    // Progress is counted in bytes of the file. Base64 turns 300000 bytes into 400000 characters,
    // so a count of the output would not fit here.
    EXPECT_EQ(total, 300000);
    EXPECT_EQ(last, 300000);
}

TEST(MailUtils, GenerateMessageIdForm) {
    // The groups add up to at least 26 upper-case hex digits before the host, and the dot is
    // escaped so that it matches only itself.
    const std::regex form("<[0-9A-F]{8}[0-9A-F]{12}[0-9A-F]{3,}[0-9A-F]{3,}@host\\.example>");
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        const std::string id = GenerateMessageID("host.example");
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST(MailUtils, NormalizeFileName) {
    // Each character that is not accepted becomes one underscore, so "dir/../x" turns into a
    // single name without separators. Trailing dots and blanks are dropped, and a name with
    // nothing left, such as ".", becomes "_".
    struct TCase {
        const char* In;
        const char* Out;
    } cases[] = {{"a:b?c.eml", "a_b_c.eml"},
                 {"dir/../x", "dir_.._x"},
                 {"name.", "name"},
                 {"x ", "x"},
                 {"", "_"},
                 {".", "_"},
                 {"a|b<c>d*e\"f\\g", "a_b_c_d_e_f_g"}};
    for (const TCase& c : cases)
        EXPECT_EQ(NormalizeFileName(c.In), c.Out) << c.In;
}

} // namespace
