/*
 * Feeds IMAP server text to the response reader and checks what comes out, without any connection.
 * A table pairs wire text with an expected one-line summary, and the Show overloads turn parsed
 * responses into that form, so one comparison covers every field. Bytes go in through Feed and
 * responses come out of Next, which stays empty until a response is complete. Further tests cover
 * literals streamed to a sink, the size limit, malformed input and the literal announcement at the
 * end of a line.
 */
#include "postgauge/mail/qmImapReader.h"

#include "postgauge/net/qmTcpClient.h"

#include <gtest/gtest.h>

using namespace qm;

using namespace std::string_literals;

namespace {

struct TResponseCase {
    const char* Name;
    // A std::string rather than a C string, because one case carries a NUL byte inside its
    // literal.
    std::string Wire;
    // A summary of what must come out: kind, tag, status, code, text, data.
    std::string Expected;
};

// Literals get an L before the quote, so the summary tells them from quoted strings. Quotes and
// backslashes in the text are not escaped again: a name sent as "a\"b\\c" shows as "a"b\c".
std::string Show(const TqmImapValue& AValue) {
    switch (AValue.Kind) {
    case TqmImapValueKind::Nil:
        return "NIL";
    case TqmImapValueKind::Atom:
        return AValue.Text;
    case TqmImapValueKind::String:
        return (AValue.Literal ? "L\"" : "\"") + AValue.Text + "\"";
    case TqmImapValueKind::List: {
        std::string text = "(";
        for (size_t i = 0; i < AValue.Items.size(); ++i)
            text += (i ? " " : "") + Show(AValue.Items[i]);
        return text + ")";
    }
    }
    // Reached only for a kind outside the four cases, so that every path returns a string.
    return {};
}

// Joins the values with blanks but without parentheses, which keeps top-level data apart from a
// list value.
std::string Show(const std::vector<TqmImapValue>& AValues) {
    std::string text;
    for (size_t i = 0; i < AValues.size(); ++i)
        text += (i ? " " : "") + Show(AValues[i]);
    return text;
}

// Joins kind, tag, status, code with arguments, text and data with bars. For "a2 NO [ALERT] Over
// quota" this gives "tagged|a2|NO|ALERT|Over quota|"; a missing field leaves its place empty, so
// the number of bars stays the same.
std::string Show(const TqmImapResponse& AResponse) {
    // Indexed by the numeric value of the kind, so the order must match the enumeration.
    const char* kinds[] = {"tagged", "untagged", "continuation"};
    return std::string(kinds[int(AResponse.Kind)]) + "|" + AResponse.Tag + "|" + AResponse.Status +
           "|" + AResponse.Code +
           (AResponse.CodeArgs.empty() ? "" : " " + Show(AResponse.CodeArgs)) + "|" +
           AResponse.Text + "|" + Show(AResponse.Data);
}

const std::vector<TResponseCase>& Cases() {
    // Literal sizes count bytes, line breaks included: "Hello", CRLF and "World" make the
    // announced 12. The braces case holds "{3}" and CRLF as its 5 bytes, which must be taken as
    // content and not as another announcement. The NUL case needs the s suffix in both wire and
    // expected text, or the string would end at the NUL.
    static const std::vector<TResponseCase> cases = {
        {"Tagged", "a1 OK LOGIN completed\r\n", "tagged|a1|OK||LOGIN completed|"},
        {"TaggedNoAlert", "a2 NO [ALERT] Over quota\r\n", "tagged|a2|NO|ALERT|Over quota|"},
        {"Continuation", "+ Ready for literal\r\n", "continuation||||Ready for literal|"},
        {"BareContinuation", "+\r\n", "continuation|||||"},
        {"Greeting", "* OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n",
         "untagged||OK|CAPABILITY IMAP4rev1 IDLE LITERAL+ AUTH=PLAIN|Dovecot ready.|"},
        {"UidValidity", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
         "untagged||OK|UIDVALIDITY 3857529045|UIDs valid|"},
        {"PermanentFlags", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
         "untagged||OK|PERMANENTFLAGS (\\Deleted \\Seen \\*)|Limited|"},
        {"AppendUid", "a3 OK [APPENDUID 38505 3955] APPEND completed\r\n",
         "tagged|a3|OK|APPENDUID 38505 3955|APPEND completed|"},
        {"CopyUid", "a4 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n",
         "tagged|a4|OK|COPYUID 38505 304,319:320 3956:3958|Done|"},
        {"CodeWithoutText", "a5 OK [READ-WRITE]\r\n", "tagged|a5|OK|READ-WRITE||"},
        {"Bye", "* BYE Autologout; idle for too long\r\n",
         "untagged||BYE||Autologout; idle for too long|"},
        {"Exists", "* 23 EXISTS\r\n", "untagged|||||23 EXISTS"},
        {"Flags", "* FLAGS (\\Answered \\Flagged $Junk)\r\n",
         "untagged|||||FLAGS (\\Answered \\Flagged $Junk)"},
        {"List", "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\"\r\n",
         "untagged|||||LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Items\""},
        {"ListNilDelimiter", "* LIST (\\Noselect) NIL \"\"\r\n",
         "untagged|||||LIST (\\Noselect) NIL \"\""},
        {"QuotedEscapes", "* LIST () \"/\" \"a\\\"b\\\\c\"\r\n",
         "untagged|||||LIST () \"/\" \"a\"b\\c\""},
        {"Search", "* SEARCH 2 84 882\r\n", "untagged|||||SEARCH 2 84 882"},
        {"Envelope",
         "* 12 FETCH (UID 7 ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700\" \"Hi\" "
         "((\"Terry\" NIL \"gray\" \"cac.washington.edu\")) NIL NIL NIL NIL NIL NIL "
         "\"<B27397-0100000@cac.washington.edu>\"))\r\n",
         "untagged|||||12 FETCH (UID 7 ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700\" \"Hi\" "
         "((\"Terry\" NIL \"gray\" \"cac.washington.edu\")) NIL NIL NIL NIL NIL NIL "
         "\"<B27397-0100000@cac.washington.edu>\"))"},
        {"Literal", "* 1 FETCH (BODY[] {12}\r\nHello\r\nWorld UID 9)\r\n",
         "untagged|||||1 FETCH (BODY[] L\"Hello\r\nWorld\" UID 9)"},
        {"Literal8", "* 1 FETCH (BINARY[1] ~{3}\r\na\0b)\r\n"s,
         "untagged|||||1 FETCH (BINARY[1] L\"a\0b\")"s},
        {"LiteralHoldingBraces", "* 1 FETCH (BODY[] {5}\r\n{3}\r\n FLAGS ())\r\n",
         "untagged|||||1 FETCH (BODY[] L\"{3}\r\n\" FLAGS ())"},
        {"EmptyLiteral", "* 1 FETCH (BODY[] {0}\r\n)\r\n", "untagged|||||1 FETCH (BODY[] L\"\")"},
        {"TwoLiterals", "* LIST () {1}\r\n/ {4}\r\nab c\r\n",
         "untagged|||||LIST () L\"/\" L\"ab c\""},
        {"SectionWithBlanks", "* 2 FETCH (BODY[HEADER.FIELDS (FROM TO)]<0> {2}\r\nab)\r\n",
         "untagged|||||2 FETCH (BODY[HEADER.FIELDS (FROM TO)]<0> L\"ab\")"},
        {"NestedBodyStructure",
         "* 3 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL "
         "\"7bit\" 3 1 NIL NIL NIL)(\"image\" \"png\" NIL NIL NIL \"base64\" 4 NIL "
         "(\"attachment\" (\"filename\" \"a.png\")) NIL) \"mixed\"))\r\n",
         "untagged|||||3 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL "
         "NIL \"7bit\" 3 1 NIL NIL NIL) (\"image\" \"png\" NIL NIL NIL \"base64\" 4 NIL "
         "(\"attachment\" (\"filename\" \"a.png\")) NIL) \"mixed\"))"},
    };
    return cases;
}

} // namespace

// Each response, cut into two reads at every byte offset, and fed byte by byte.
TEST(ImapReader, ParsesEveryResponseAcrossEverySplit) {
    for (const TResponseCase& test : Cases()) {
        // The last value of cut equals the length, so the whole response in a single read is
        // covered too.
        for (size_t cut = 0; cut <= test.Wire.size(); ++cut) {
            TqmImapReader reader;
            reader.Feed(test.Wire.substr(0, cut));
            std::optional<TqmImapResponse> response = reader.Next();
            if (cut < test.Wire.size()) {
                // Nothing may come out while even the final line feed is missing.
                ASSERT_FALSE(response) << test.Name << " cut at " << cut;
                reader.Feed(test.Wire.substr(cut));
                response = reader.Next();
            }
            ASSERT_TRUE(response) << test.Name << " cut at " << cut;
            EXPECT_EQ(Show(*response), test.Expected) << test.Name << " cut at " << cut;
            // A leftover byte here would be taken as the start of the next response.
            EXPECT_FALSE(reader.HasPending()) << test.Name;
        }
        TqmImapReader reader;
        std::optional<TqmImapResponse> response;
        for (const char c : test.Wire) {
            // Fails if a response appeared before the last byte had been fed.
            ASSERT_FALSE(response) << test.Name;
            reader.Feed(std::string_view(&c, 1));
            response = reader.Next();
        }
        ASSERT_TRUE(response) << test.Name;
        EXPECT_EQ(Show(*response), test.Expected) << test.Name;
    }
}

TEST(ImapReader, GivesResponsesInOrderFromOneRead) {
    TqmImapReader reader;
    reader.Feed("* 4 EXISTS\r\n* 1 FETCH (BODY[] {3}\r\nabc)\r\n* 2 EXPUNGE\r\na7 OK done\r\n");
    std::vector<std::string> names;
    // One Feed may hold several responses, so Next is called until it returns nothing.
    while (const std::optional<TqmImapResponse> response = reader.Next())
        names.push_back(response->Kind == TqmImapResponseKind::Tagged ? response->Tag
                                                                      : response->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"EXISTS", "FETCH", "EXPUNGE", "a7"}));
}

TEST(ImapReader, NumberAndNameOfData) {
    // Parse takes the line without its CRLF.
    const TqmImapResponse exists = TqmImapReader::Parse("* 23 EXISTS", {});
    EXPECT_EQ(exists.Number(), 23);
    EXPECT_EQ(exists.Name(), "EXISTS");
    const TqmImapResponse list = TqmImapReader::Parse("* list () \"/\" INBOX", {});
    // Data that does not begin with a number reports -1, and the name is given in capitals however
    // the server wrote it.
    EXPECT_EQ(list.Number(), -1);
    EXPECT_EQ(list.Name(), "LIST");
}

// A literal the caller streams never enters the response, however it is split.
TEST(ImapReader, StreamsALiteralToTheSink) {
    const std::string body(100000, 'x');
    const std::string wire = "* 1 FETCH (UID 5 BODY[] {" + std::to_string(body.size()) + "}\r\n" +
                             body + " FLAGS ())\r\n";
    // The sizes put read borders everywhere, at uneven places, inside the body only now and then,
    // and nowhere at all.
    for (const size_t chunk : {size_t(1), size_t(7), size_t(4096), wire.size()}) {
        TqmImapReader reader;
        // Far below the 100,000 bytes of the body, so the test passes only if streamed bytes are
        // not counted against the limit.
        reader.SetMaxResponseSize(1024);
        std::string received;
        int64_t announced = -1;
        // Asked once the announcement is read, with the line up to the closing brace and the size
        // to come. Returning true sends the bytes to OnLiteralData.
        reader.StreamLiteral = [&](std::string_view AText, int64_t ASize) {
            EXPECT_EQ(AText, "* 1 FETCH (UID 5 BODY[] {100000}");
            announced = ASize;
            return true;
        };
        // The body can arrive in several pieces, so they are appended and compared only at the
        // end.
        reader.OnLiteralData = [&](const char* AData, size_t ACount) {
            received.append(AData, ACount);
        };
        std::optional<TqmImapResponse> response;
        for (size_t pos = 0; pos < wire.size() && !response; pos += chunk) {
            reader.Feed(std::string_view(wire).substr(pos, chunk));
            response = reader.Next();
        }
        ASSERT_TRUE(response) << chunk;
        EXPECT_EQ(announced, int64_t(body.size()));
        EXPECT_EQ(received, body) << chunk;
        ASSERT_EQ(response->Data.size(), 3u);
        const TqmImapValue& items = response->Data[2];
        // The six items are UID, 5, BODY[], the literal, FLAGS and its empty list. The streamed
        // literal keeps its place at index 3, marked and without text, so names and values still
        // pair up.
        ASSERT_EQ(items.Items.size(), 6u);
        EXPECT_TRUE(items.Items[3].Streamed);
        EXPECT_TRUE(items.Items[3].Text.empty());
        EXPECT_TRUE(items.Items[5].IsList());
    }
}

TEST(ImapReader, RefusesAResponsePastItsLimit) {
    // The first text passes the limit through a literal, the second through a line that never
    // ends. Neither is complete, so the reader has to refuse while still collecting.
    for (const std::string& wire : {"* 1 FETCH (BODY[] {5000}\r\n" + std::string(5000, 'y'),
                                    "* OK " + std::string(5000, 'z')}) {
        TqmImapReader reader;
        reader.SetMaxResponseSize(1024);
        try {
            // Feed is inside the try as well, so the test does not depend on which of the two
            // calls raises the error.
            reader.Feed(wire);
            reader.Next();
            FAIL() << "no error";
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), cImapResponseTooLong);
        }
    }
}

TEST(ImapReader, RefusesBrokenGrammar) {
    // In order: a list left open, a quoted string left open, an unknown status, a parenthesis too
    // many, a response code left open, and an empty line.
    for (const char* wire :
         {"* 1 FETCH (UID 5\r\n", "* LIST () \"/\" \"open\r\n", "a1 MAYBE fine\r\n",
          "* 1 FETCH (UID 5))\r\n", "a1 OK [ALERT text\r\n", "\r\n"}) {
        TqmImapReader reader;
        reader.Feed(wire);
        try {
            reader.Next();
            FAIL() << wire;
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), cImapSyntaxError) << wire;
        }
    }
}

// The size is taken from braces that close the text, with or without the plus of a
// non-synchronising literal. Braces without digits and lines without braces give -1, which cannot
// be mistaken for the valid size 0.
TEST(ImapReader, LiteralSizeAtTheEndOfALine) {
    EXPECT_EQ(ImapLiteralSize("* 1 FETCH (BODY[] {12}"), 12);
    EXPECT_EQ(ImapLiteralSize("a1 APPEND INBOX {310+}"), 310);
    EXPECT_EQ(ImapLiteralSize("~{7}"), 7);
    EXPECT_EQ(ImapLiteralSize("* OK {x}"), -1);
    EXPECT_EQ(ImapLiteralSize("* OK done"), -1);
    EXPECT_EQ(ImapLiteralSize("{}"), -1);
}
