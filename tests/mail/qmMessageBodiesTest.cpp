// The body classes: defaults, encoding choice, copying and the stored form.

#include "postgauge/mail/qmMailMessage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace qm;

using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// These tests add bodies to a message and check their defaults, the encoding they choose, the
// changes they report and two ways of copying them. The Add methods return references to items
// that stay in the message's collection, so a test can go on editing a body in place. Fill builds
// one nested tree and ExpectFilled checks it. Both the stored form and SetBodies are tested with
// this pair, so the two helpers have to be changed together.
TEST(MessageBodies, ImageBodyNamesItselfAfterItsFile) {
    TqmMailMessage message;
    TqmImageBody& logo = message.Bodies().AddImage("C:\\pics\\logo.gif");
    EXPECT_EQ(logo.ContentType(), "image/gif");
    EXPECT_THAT(logo.ContentID(), StartsWith("logo.gif@"));
    EXPECT_EQ(logo.Encoding(), cmBase64);
    // The dot belongs to the directory, so the file has no extension and the image subtype stays
    // empty. The backslash counts as a separator on each platform.
    TqmImageBody& plain = message.Bodies().AddImage("C:\\pics.dir\\logo");
    EXPECT_EQ(plain.ContentType(), "image/");
    EXPECT_NE(plain.ContentID(), logo.ContentID());
}

TEST(MessageBodies, Defaults) {
    TqmMailMessage message;
    message.SetCharSet("utf-8");
    TqmTextBody& text = message.Bodies().AddText("x");
    EXPECT_EQ(text.ContentType(), "text/plain");
    EXPECT_EQ(text.CharSet(), "utf-8");
    TqmAttachmentBody& attachment = message.Bodies().AddAttachment("");
    EXPECT_EQ(attachment.ContentType(), "application/octet-stream");
    TqmMultipartBody& multipart = message.Bodies().AddMultipart();
    EXPECT_EQ(multipart.ContentType(), "multipart/mixed");
    EXPECT_EQ(multipart.NestedMessage().ContentType(), "multipart/mixed");
    EXPECT_FALSE(multipart.HasEncodedData());
    EXPECT_EQ(&multipart.Bodies().MailMessage(), &message);
    TqmTextBody& deep = multipart.Bodies().AddMultipart().Bodies().AddText("deep");
    // A body at any depth reports the outermost message, not the nested message of the multipart
    // around it.
    EXPECT_EQ(&deep.MailMessage(), &message);
}

TEST(MessageBodies, ChosenEncodingStaysWhenTextBecomesSevenBit) {
    TqmMailMessage message;
    TqmTextBody& text = message.Bodies().AddText("caf\xC3\xA9 and more text");
    EXPECT_EQ(text.Encoding(), cmQuotedPrintable);
    text.Strings().SetText("plain");
    // The encoding was raised for the two non-ASCII bytes and is not lowered again when they are
    // gone. A body that starts as plain ASCII, as below, stays at cmNone.
    EXPECT_EQ(text.Encoding(), cmQuotedPrintable);
    TqmTextBody& ascii = message.Bodies().AddText("plain ascii");
    EXPECT_EQ(ascii.Encoding(), cmNone);
}

TEST(MessageBodies, MessageEncodingAppliesToASinglePartBody) {
    TqmMailMessage message;
    TqmTextBody& text = message.Bodies().AddText("x");
    message.SetEncoding(cmBase64);
    EXPECT_EQ(text.Encoding(), cmBase64);
    message.Bodies().AddText("y");
    // The message's encoding counts only while there is one body. With a second one, each body
    // falls back to its own setting.
    EXPECT_EQ(text.Encoding(), cmNone);
    message.SetMessageFormat(mfUUencode);
    EXPECT_EQ(message.Bodies().AddAttachment("").Encoding(), cmUUEncode);
}

TEST(MessageBodies, CollectionEditsAreChanges) {
    TqmMailMessage message;
    int changes = 0;
    message.OnChanged = [&](TComponent*) { ++changes; };
    TqmTextBody& text = message.Bodies().AddText("a");
    message.Bodies().AddText("b");
    // Adding the bodies was already reported, so counting starts afresh here.
    changes = 0;
    text.Strings().Add("more");
    EXPECT_EQ(changes, 1);
    text.ExtraFields().Add("X-A: 1");
    EXPECT_EQ(changes, 2);
    // Moves the second body to the front, so the first one ends up at index 1.
    message.Bodies().Move(1, 0);
    EXPECT_EQ(&message.Bodies()[1], &text);
    EXPECT_EQ(changes, 3);
    message.Bodies().Delete(0);
    EXPECT_EQ(changes, 4);
    EXPECT_THROW(message.Bodies().Delete(5), EListError);
    message.Bodies().Clear();
    // One more than before: the failed Delete reported nothing, and Clear reports once however
    // many bodies it removes.
    EXPECT_EQ(changes, 5);
}

// Sets values that differ from the defaults, such as the character set and the disposition, so
// that a property lost in copying shows up. The paths are only compared as strings.
void Fill(TqmMailMessage& AMessage) {
    TqmMessageBodies& bodies = AMessage.Bodies();
    TqmTextBody& text = bodies.AddText("one\r\ntwo");
    text.SetCharSet("utf-8");
    text.ExtraFields().Add("X-Note: a");
    TqmMultipartBody& multipart = bodies.AddMultipart();
    multipart.SetContentType("multipart/alternative");
    multipart.SetContentSubType("text/html");
    multipart.Bodies().AddHtml("<p>x</p>");
    multipart.Bodies().AddImage("/tmp/none/pic.png");
    TqmAttachmentBody& file = bodies.AddAttachment("/tmp/none/file.pdf");
    file.SetContentType("application/pdf");
    file.SetContentDisposition("inline");
    file.SetEncoding(cmBase64);
}

void ExpectFilled(TqmMailMessage& AMessage) {
    TqmMessageBodies& bodies = AMessage.Bodies();
    // ASSERT macros return from this function only, which is why it is void. The calling test goes
    // on after a failure here.
    ASSERT_EQ(bodies.Count(), 3);
    auto& text = dynamic_cast<TqmTextBody&>(bodies[0]);
    EXPECT_THAT(text.Strings().Lines(), ElementsAre("one", "two"));
    EXPECT_EQ(text.CharSet(), "utf-8");
    EXPECT_THAT(text.ExtraFields().Lines(), ElementsAre("X-Note: a"));
    auto& multipart = dynamic_cast<TqmMultipartBody&>(bodies[1]);
    EXPECT_EQ(multipart.ContentType(), "multipart/alternative");
    EXPECT_EQ(multipart.ContentSubType(), "text/html");
    ASSERT_EQ(multipart.Bodies().Count(), 2);
    EXPECT_EQ(multipart.Bodies()[0].ContentType(), "text/html");
    EXPECT_EQ(dynamic_cast<TqmImageBody&>(multipart.Bodies()[1]).FileName(), "/tmp/none/pic.png");
    auto& file = dynamic_cast<TqmAttachmentBody&>(bodies[2]);
    EXPECT_EQ(file.FileName(), "/tmp/none/file.pdf");
    EXPECT_EQ(file.ContentType(), "application/pdf");
    EXPECT_EQ(file.ContentDisposition(), "inline");
    EXPECT_EQ(file.Encoding(), cmBase64);
}

TEST(MessageBodies, StoredFormRoundTrip) {
    TqmMailMessage message;
    Fill(message);
    TMemoryStream stream;
    TWriter writer(stream);
    message.Bodies().WriteItems(writer);
    // The reader takes data from the current position, which is at the end after writing.
    stream.SetPosition(0);
    TqmMailMessage loaded;
    // This body must be gone after reading. If ReadItems appended, the count would be 4 and not 3.
    loaded.Bodies().AddText("replaced");
    TReader reader(stream);
    loaded.Bodies().ReadItems(reader);
    ExpectFilled(loaded);
}

TEST(MessageBodies, StoredFormWithAnUnknownClassFails) {
    TMemoryStream stream;
    TWriter writer(stream);
    // The list is written by hand, with just a class name that the reader does not know.
    writer.WriteListBegin();
    writer.WriteIdent("TqmVideoBody");
    writer.WriteListEnd();
    stream.SetPosition(0);
    TqmMailMessage message;
    TReader reader(stream);
    // Caught by hand instead of with EXPECT_THROW because the text of the error is checked too.
    try {
        message.Bodies().ReadItems(reader);
        FAIL() << "no error";
    } catch (const EClassNotFound& error) {
        EXPECT_STREQ(error.what(), "Class TqmVideoBody not found");
    }
    // A failed read must also leave the update state balanced. With a count above 0, later changes
    // would stay held back.
    EXPECT_EQ(message.UpdateCount(), 0);
}

TEST(MessageBodies, AssignCopiesTheTree) {
    TqmMailMessage message;
    Fill(message);
    TqmMailMessage copy;
    int changes = 0;
    copy.OnChanged = [&](TComponent*) { ++changes; };
    copy.SetBodies(message.Bodies());
    // The whole tree is copied as one change, not one for each body.
    EXPECT_EQ(changes, 1);
    ExpectFilled(copy);
    // Nested bodies must belong to the copy. A link back to the source message would mix the two.
    EXPECT_EQ(&dynamic_cast<TqmMultipartBody&>(copy.Bodies()[1]).Bodies()[0].MailMessage(), &copy);
}

} // namespace
