// Messages read the same in ours and in Python's email package, both ways.

#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmMailUtils.h"
#include "qmMemoryAttachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace qm;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Absolute path of the Python helper, built from a macro that must expand to a string literal.
// Callers put it between single quotes in a shell command, so blanks in the path survive. The
// first argument after it picks the mode: write, facts or payloads.
const std::string Script = std::string(QM_SOURCE_DIR) + "/tests/mail/qmMailMessageReference.py";

// Importing the submodule proves that both the interpreter and its email package are there. The
// tests that need Python call this first and skip instead of failing when the exit status is not
// zero.
bool HavePython() {
    return std::system("python3 -c 'import email.policy' >/dev/null 2>&1") == 0;
}

// Runs a shell command and returns what it wrote to standard output; standard error is not
// captured. A nonzero exit status is recorded as a test failure, but the output gathered so far is
// still returned, so the caller goes on.
std::string RunCommand(const std::string& ACommand) {
    std::string output;
    FILE* pipe = popen(ACommand.c_str(), "r");
    // A pipe that cannot be opened yields an empty string without a failure here. The callers
    // notice it by the counts or sizes they check afterwards.
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    // With an element size of 1, fread returns a number of bytes, so the last, shorter block is
    // appended at its true length and NUL bytes are kept.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // pclose waits for the command and returns its wait status, which is 0 only for a normal exit
    // with code 0.
    EXPECT_EQ(pclose(pipe), 0) << ACommand;
    return output;
}

// Returns the SHA-256 of the bytes as 64 lower-case hex digits. Facts hold this digest instead of
// the data, so binary content with tabs or line breaks cannot disturb their line format.
std::string Sha256(std::string_view AData) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(AData.data(), AData.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string result;
    for (unsigned i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xAF gives "a", then "f".
        result += hex[digest[i] >> 4];
        result += hex[digest[i] & 15];
    }
    return result;
}

std::string AddressFacts(const TqmEmailAddressList& AList) {
    std::string result;
    for (int i = 0; i < AList.Count(); ++i)
        result += (i ? ";" : "") + AList[i].Name() + "|" + AList[i].Email();
    return result;
}

// Without a Content-Type a part is text/plain.
std::string TypeOf(const std::string& AContentType) {
    return AContentType.empty() ? "text/plain" : AContentType;
}

// Writes the nesting of the parts as one string, for example
// "multipart/mixed(text/plain,multipart/related(text/html,image/png))". It recurses through the
// multipart bodies and keeps the order of the parts.
std::string Structure(const std::string& AContentType, const TqmMessageBodies& ABodies) {
    std::string result = TypeOf(AContentType);
    // Only a type that begins with "multipart/" gets parentheses. For a message with a single part
    // the type of the message says it all, and its one body is not listed again.
    if (AContentType.rfind("multipart/", 0) != 0)
        return result;
    result += "(";
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body);
        // A leaf's type is written as the body reports it, so a leaf without a type leaves an
        // empty place between the commas. The text/plain default applies to the type passed in,
        // not to the leaves.
        result += (i ? "," : "") + (multipart ? Structure(body.ContentType(), multipart->Bodies())
                                              : body.ContentType());
    }
    return result + ")";
}

// Appends one line for each leaf, depth first, so nested parts appear in the order they have in
// the message. AData is keyed by the address of the body, so the message that owns the bodies must
// still be alive and unchanged.
void LeafFacts(const TqmMessageBodies& ABodies, const std::map<const void*, std::string>& AData,
               std::string& AOut) {
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        if (const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body)) {
            LeafFacts(multipart->Bodies(), AData, AOut);
        } else if (const auto* text = dynamic_cast<const TqmTextBody*>(&body)) {
            std::string joined;
            // Lines are joined with a bare "\n", which keeps the line ending used on the wire out
            // of the digest.
            for (int k = 0; k < text->Strings().Count(); ++k)
                joined += (k ? "\n" : "") + text->Strings()[k];
            // Breaks at the end do not count: "x", "x\n" and "x\n\n" all get the same digest.
            // Empty lines inside the text still do.
            while (!joined.empty() && joined.back() == '\n')
                joined.pop_back();
            AOut += "text\t" + TypeOf(body.ContentType()) + "\t" + Sha256(joined) + "\n";
        } else {
            // The cast to a reference throws std::bad_cast for a body that is neither multipart,
            // text nor attachment, so a new kind of body fails the test instead of being left out
            // of the facts.
            const auto& attachment = dynamic_cast<const TqmAttachmentBody&>(body);
            const auto found = AData.find(&body);
            // The data of an attached message is not compared, so "*" stands in its place. An
            // attachment for which no data was stored counts as empty and gets the digest of the
            // empty string.
            const std::string sha = body.ContentType() == "message/rfc822" ? "*"
                                    : found == AData.end()                 ? Sha256("")
                                                                           : Sha256(found->second);
            AOut +=
                "file\t" + body.ContentType() + "\t" + attachment.FileName() + "\t" + sha + "\n";
        }
    }
}

// Parses the lines and describes the result as the reference script does.
std::string OurFacts(const TStrings& ALines) {
    TqmMailMessage message;
    // Keyed by body, not by file name, so two attachments with the same name, or with none, keep
    // their own data.
    std::map<const void*, std::string> data;
    // Hands the parser a memory stream for each attachment, so nothing is written to disk. Both
    // handlers must be set before SetMessageSource, because they are raised while it parses.
    message.OnSaveAttachment = [](TqmMailMessage*, TqmAttachmentBody*, std::string&,
                                  std::unique_ptr<TStream>& AData,
                                  bool&) { AData = std::make_unique<TMemoryStream>(); };
    message.OnAttachmentSaved = [&](TqmMailMessage*, TqmAttachmentBody* ABody, const std::string&,
                                    TStream* AData) {
        // The static_cast relies on the handler above: the streams it hands out are all
        // TMemoryStream. If that handler changes its stream type, this line must change with it.
        data[ABody] = static_cast<TMemoryStream*>(AData)->DataString();
    };
    message.SetCharSet("utf-8");
    // By the time this returns the bodies exist and the data map is filled. LeafFacts needs both.
    message.SetMessageSource(ALines);
    // Tests compare these facts with the script's as one string, so the order of the lines, the
    // tabs and the final line break are all part of the format. A change here needs the same
    // change in the Python script.
    std::string out = "subject\t" + message.Subject() + "\n";
    out += "from\t" + message.From().Name() + "|" + message.From().Email() + "\n";
    out += "to\t" + AddressFacts(message.ToList()) + "\n";
    out += "structure\t" + Structure(message.ContentType(), message.Bodies()) + "\n";
    LeafFacts(message.Bodies(), data, out);
    return out;
}

// Reads the whole file without translating line breaks. A file that cannot be opened gives an
// empty string, which then shows up as a difference in the caller's comparison.
std::string ReadFile(const fs::path& APath) {
    std::ifstream in(APath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A directory of its own for one test, removed with its contents when the object goes out of
// scope. That also happens when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qm-reference-XXXXXX";
        FPath = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(FPath); }
    fs::path Path() const { return FPath; }
    // Writes the bytes as they are and returns the full path. Writing the same name twice replaces
    // the first file, so callers use a different name for each file.
    std::string Write(const std::string& AName, const std::string& AData) const {
        const fs::path path = FPath / AName;
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before its path is handed to another process.
        std::ofstream(path, std::ios::binary) << AData;
        return path;
    }

private:
    fs::path FPath;
};

// The script composes the messages and writes the facts it expects next to each one: a .eml file
// with a .facts file of the same stem. Our parser reads the first and must produce the text of the
// second.
TEST(MailMessageReference, PythonComposedMessagesParseToTheSameFacts) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    TempDir dir;
    RunCommand("python3 '" + Script + "' write '" + dir.Path().string() + "'");
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        // The directory also holds the .facts files, which are not messages.
        if (entry.path().extension() != ".eml")
            continue;
        // A directory iterator gives its entries in no fixed order, so a failure is identified by
        // the file name and not by a position.
        SCOPED_TRACE(entry.path().filename().string());
        TStringList lines;
        lines.LoadFromFile(entry.path());
        fs::path facts = entry.path();
        facts.replace_extension(".facts");
        EXPECT_EQ(OurFacts(lines), ReadFile(facts));
        ++checked;
    }
    // Without this count the test would pass when the script wrote nothing, since the loop would
    // have no entries. It must be adjusted when the script gains or loses a message.
    EXPECT_EQ(checked, 5);
}

// Reproducible noise: the standard fixes the output of mt19937 for a given seed, so each run sees
// the same bytes. They cover the whole byte range, which puts NUL, CR, LF and bytes above 127 into
// the attachments.
std::string BinaryData(size_t ASize, unsigned ASeed) {
    std::string data(ASize, '\0');
    std::mt19937 random(ASeed);
    for (char& c : data)
        c = char(random());
    return data;
}

// Composes each case, lets our parser and the script describe the same bytes, and compares the two
// descriptions. File names and texts are UTF-8 throughout; the character set of a case only
// decides how the message is written.
TEST(MailMessageReference, OurMessagesReadTheSameInPython) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    TempDir dir;
    // A file name with a blank, and data large enough to take many encoded lines.
    const std::string binary = dir.Write("image data.bin", BinaryData(70000, 1));
    const std::string text = dir.Write("notes.txt", "first line\r\nsecond line\r\n");
    // The literals are split because a hex escape takes in every hex digit that follows: "\xBCber"
    // in one piece would read "be" as part of the escape.
    const std::string utf8 = dir.Write("\xC3\xBC"
                                       "ber \xE6\x97\xA5\xE6\x9C\xAC with a long name "
                                       "that needs continuation lines.txt",
                                       "caf\xC3\xA9\r\n");
    const std::string latin = dir.Write("r\xC3\xA9sum\xC3\xA9.pdf", BinaryData(3000, 2));
    const std::string logo = dir.Write("logo.png", BinaryData(500, 3));
    struct TCase {
        const char* Name;
        const char* CharSet;
        bool Extensions;
        std::string Text, Html;
        std::vector<std::string> Images, Attachments;
    } cases[] = {
        {"text only", "iso-8859-1", false, "Hello \xC3\xA4\r\nsecond", "", {}, {}},
        {"html only", "utf-8", false, "", "<p>\xE2\x9C\x93</p>", {}, {}},
        {"sample", "utf-8", false, "Hello", "<p>Hello</p>", {}, {binary, text}},
        {"names", "utf-8", true, "names", "", {}, {utf8, latin}},
        {"latin names", "iso-8859-1", false, "", "", {}, {latin}},
        {"images", "utf-8", false, "text", "<img src=\"" + logo + "\">", {logo}, {binary}},
        {"related", "utf-8", false, "", "<img src=\"" + logo + "\">", {logo}, {}},
    };
    // Facts and file arguments are gathered in the same order, so the block at position k of the
    // script's output belongs to cases[k] and ours[k].
    std::vector<std::string> ours;
    std::string arguments;
    for (const TCase& c : cases) {
        TqmMailMessage message;
        message.SetCharSet(c.CharSet);
        message.SetUseHeaderEncodingExtensions(c.Extensions);
        message.BuildMessage(c.Text, c.Html, c.Images, c.Attachments);
        // The added text makes the subject both non-ASCII and too long for one line, so each case
        // also tests how encoded words are folded.
        message.SetSubject(std::string("Test ") + c.Name +
                           " \xC3\xA9t\xC3\xA9 with a subject "
                           "long enough to be folded by the header writer");
        // The comma belongs to the quoted name. Read as a separator it would split the sender into
        // two addresses.
        message.From().SetFullAddress("\"M\xC3\xBCller, J\" <jm@example.com>");
        message.ToList().SetEmailAddresses("Ann <ann@example.com>, bob@example.com");
        // The addresses above are edited through references returned by the message, so Changed is
        // called after the last edit and before the source is read.
        message.Changed();
        const TStrings& source = message.MessageSource();
        std::string bytes;
        for (int i = 0; i < source.Count(); ++i)
            bytes += source[i] + "\r\n";
        // The case name becomes the file name, so the names must be unique. They contain blanks,
        // hence the quotes around each path.
        arguments += " '" + dir.Write(std::string(c.Name) + ".eml", bytes) + "'";
        // A second message parses the source here, so the facts describe what was written and not
        // the state of the message that composed it.
        ours.push_back(OurFacts(source));
    }
    // One run of Python for all messages: its blocks of facts end with "=".
    std::istringstream python(RunCommand("python3 '" + Script + "' facts" + arguments));
    size_t index = 0;
    std::string block, line;
    while (std::getline(python, line)) {
        if (line != "=") {
            // getline drops the line break, and putting it back makes the block comparable with
            // OurFacts character by character.
            block += line + "\n";
            continue;
        }
        // Stops before the index runs past the table if the script prints more blocks than there
        // are cases. The check after the loop finds too few.
        ASSERT_LT(index, std::size(cases));
        const TCase& c = cases[index];
        SCOPED_TRACE(c.Name);
        // Equal facts only show that the two parsers agree. The loop that follows compares with
        // the files on disk, so an error that both share is found too.
        EXPECT_EQ(block, ours[index]);
        // And the attachments are the files' bytes.
        for (const std::string& path : c.Attachments)
            EXPECT_NE(block.find(Sha256(ReadFile(path))), std::string::npos) << path;
        block.clear();
        ++index;
    }
    EXPECT_EQ(index, std::size(cases));
}

// Ends each line with CRLF, the last one included. LinesOfBytes is the reverse: the lines "a" and
// "" become "a\r\n\r\n" and split into the same two lines again.
std::string SourceBytes(const TStrings& ASource) {
    std::string bytes;
    for (int i = 0; i < ASource.Count(); ++i)
        bytes += ASource[i] + "\r\n";
    return bytes;
}

// Name labels failures and, in the test with five rounds, also becomes the attachment's file name,
// so it must be unique in the table. Data is a std::string because it may hold NUL bytes.
struct TContentCase {
    const char* Name;
    std::string Data;
};

// Contents chosen for what an encoder or a line splitter could alter: lone CR and LF, a missing
// final break, NUL bytes, a very long line, blanks at the end of a line, and text that already
// looks quoted-printable.
std::vector<TContentCase> AttachmentContents() {
    std::string mixed = "crlf\r\nlf\ncr\rcrlf again\r\n\n\r\r\n";
    // Two lengths matter here. The count of 14 in "nul" is one more than the characters written
    // out, so it takes in the literal's terminating zero and the data ends in a NUL after its last
    // CRLF. The 3001 bytes of "binary" leave one byte over after groups of three, so base64 must
    // pad with "==".
    return {
        {"empty", ""},
        {"no final break", "sixteen bytes!!!"},
        {"lf only", "lf only\nline\n"},
        {"cr only", "cr only\rline\r"},
        {"mixed", mixed},
        {"nul", std::string("nul\0byte\r\n\0\r\n", 14)},
        {"long line", std::string(2000, 'x') + "\r\n"},
        {"binary", BinaryData(3001, 7)},
        {"utf-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\r\nline 2\r\n"},
        {"canonical text", "first line\r\nsecond line\r\n"},
        {"trailing blanks", "line \r\n\t\r\n=3D=\r\n-- \r\n"},
    };
}

// Data is what was attached and Bytes is the composed message that carries it. The tests parse
// Bytes and expect Data back.
struct TComposedCase {
    std::string Label;
    std::string Data;
    std::string Bytes;
};

// Every content through both types, every transfer encoding, as the second
// part of a multipart message and as the only part of a message.
std::vector<TComposedCase> ComposeContentTable() {
    // Eleven contents, two types, five encodings and two layouts make 220 messages. A new content
    // adds twenty.
    std::vector<TComposedCase> cases;
    const TqmEncodeMethod methods[] = {cmNone, cmQuotedPrintable, cmBase64, cm8Bit, cmUUEncode};
    for (const TContentCase& content : AttachmentContents())
        for (const char* type : {"text/plain", "application/octet-stream"})
            for (const TqmEncodeMethod method : methods)
                for (const bool single : {false, true}) {
                    TqmMailMessage message;
                    TqmMemoryAttachments files;
                    // The data must be in place before MessageSource is called at the end of the
                    // loop, since composing the message reads it.
                    files.Files["data.bin"] = content.Data;
                    files.Attach(message);
                    // The text goes in first, which makes the attachment the second part. Without
                    // it the attachment is the whole body of the message.
                    if (!single)
                        message.Bodies().AddText("see the attachment");
                    TqmAttachmentBody& attachment = message.Bodies().AddAttachment("data.bin");
                    attachment.SetContentType(type);
                    // The encoding is set whatever the content is, so 8bit is also asked for with
                    // NUL bytes and long lines, and the data must still come back unchanged.
                    // cmNone is labelled "auto" because it names no encoding.
                    attachment.SetEncoding(method);
                    cases.push_back({std::string(content.Name) + ", " + type + ", " +
                                         (method == cmNone ? std::string("auto")
                                                           : TransferEncodingName(method)) +
                                         (single ? ", single" : ""),
                                     content.Data, SourceBytes(message.MessageSource())});
                }
    return cases;
}

// Splits at CRLF only. A lone CR or LF stays inside its line, which the byte-for-byte tests depend
// on: a splitter that broke at either would change the data before the parser saw it.
TStringList LinesOfBytes(const std::string& ABytes) {
    TStringList lines;
    size_t from = 0;
    // "a\r\nb" gives "a" and "b". "a\r\n" gives only "a", because a final CRLF ends a line and
    // does not start an empty one.
    for (size_t at; (at = ABytes.find("\r\n", from)) != std::string::npos; from = at + 2)
        lines.Add(ABytes.substr(from, at - from));
    // A rest without CRLF is still a line, so a source cut off in the middle of a header reaches
    // the parser whole.
    if (from < ABytes.size())
        lines.Add(ABytes.substr(from));
    return lines;
}

TEST(MailMessageBytes, AttachmentsComeBackByteForByteInOurParser) {
    for (const TComposedCase& c : ComposeContentTable()) {
        SCOPED_TRACE(c.Label);
        TqmMailMessage parsed;
        TqmMemoryAttachments files;
        files.Attach(parsed);
        // Parsing stores the attachments in files, so it must be attached before this call.
        parsed.SetMessageSource(LinesOfBytes(c.Bytes));
        // An empty part raises no events.
        ASSERT_EQ(files.Files.count("data.bin"),
                  c.Data.empty() ? files.Files.count("data.bin") : 1u)
            << c.Bytes.substr(0, 1000);
        // For an empty content the assertion above compares the count with itself and accepts
        // either outcome. The index operator then adds an empty entry if there is none, so the
        // comparison is with an empty string.
        EXPECT_EQ(files.Files["data.bin"], c.Data) << c.Bytes.substr(0, 1000);
    }
}

// The same table as in the test before it, read by Python. The expected digest comes from the
// original content, so our own parser plays no part here.
TEST(MailMessageBytes, AttachmentsComeBackByteForByteInPython) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    TempDir dir;
    const std::vector<TComposedCase> cases = ComposeContentTable();
    std::string arguments;
    // The files are named by index, and one run of the script takes them all in that order, so its
    // blocks can be matched to the cases by counting.
    for (size_t i = 0; i < cases.size(); ++i)
        arguments += " '" + dir.Write(std::to_string(i) + ".eml", cases[i].Bytes) + "'";
    std::istringstream python(RunCommand("python3 '" + Script + "' payloads" + arguments));
    size_t index = 0;
    std::string line;
    int found = 0;
    while (std::getline(python, line)) {
        if (line == "=") {
            ASSERT_LT(index, cases.size());
            // Each message must report the attachment exactly twice, in lines that name the policy
            // they were read under. This also catches an attachment that is missing or renamed,
            // which the digest check would never see.
            EXPECT_EQ(found, 2) << cases[index].Label << "\n" << cases[index].Bytes.substr(0, 1000);
            found = 0;
            ++index;
            continue;
        }
        ASSERT_LT(index, cases.size());
        const TComposedCase& c = cases[index];
        // A line is policy, file name and digest, separated by tabs. Only the first tab is used
        // here, and the rest is matched against the expected file name.
        const size_t tab = line.find('\t');
        const std::string policy = line.substr(0, tab);
        const std::string rest = line.substr(tab + 1);
        // Lines for other parts, such as the text in front of the attachment, are passed over.
        if (rest.rfind("data.bin\t", 0) != 0)
            continue;
        ++found;
        // "data.bin" and its tab take nine characters, so the digest begins at position 9.
        EXPECT_EQ(rest.substr(9), Sha256(c.Data)) << c.Label << " under " << policy << "\n"
                                                  << c.Bytes.substr(0, 1000);
    }
    EXPECT_EQ(index, cases.size());
}

// Puts all contents into one message and feeds each round with what the round before it saved. A
// change too small to notice in one pass, such as an added line break, would add up or show in a
// later round.
TEST(MailMessageBytes, ParseAndSaveFiveTimesLeavesTheBodiesUnchanged) {
    TempDir dir;
    TqmMailMessage message;
    TqmMemoryAttachments files;
    for (const TContentCase& content : AttachmentContents())
        files.Files[std::string(content.Name) + ".bin"] = content.Data;
    files.Attach(message);
    message.SetCharSet("utf-8");
    message.Bodies().AddText("text without a final line break\r\n\r\nafter an empty line");
    message.Bodies().AddHtml("<p>html</p>\r\n");
    for (const TContentCase& content : AttachmentContents())
        message.Bodies().AddAttachment(std::string(content.Name) + ".bin");
    std::string bytes = SourceBytes(message.MessageSource());
    // A copy of the contents as attached, which all rounds are compared with. Comparing with the
    // previous round instead would let a slow drift through.
    const std::map<std::string, std::string> original = files.Files;
    std::vector<std::string> texts;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // A new message and a new store for each round, so nothing is carried over except the
        // bytes. The store must outlive the save at the end of the round, which takes the
        // attachment data from it.
        TqmMailMessage parsed;
        TqmMemoryAttachments parsedFiles;
        parsedFiles.Attach(parsed);
        parsed.SetMessageSource(LinesOfBytes(bytes));
        EXPECT_EQ(parsedFiles.Files, original);
        std::vector<std::string> now;
        for (int i = 0; i < parsed.Bodies().Count(); ++i)
            if (const auto* text = dynamic_cast<const TqmTextBody*>(&parsed.Bodies()[i]))
                now.push_back(text->Strings().Text());
        // The first parse sets the reference for the texts and not the strings passed in, because
        // a text without a final break comes back with one. From then on nothing may change.
        if (round == 0)
            texts = now;
        EXPECT_EQ(now, texts);
        bytes = SourceBytes(parsed.MessageSource());
    }
    // One plain text and one HTML part: an HTML body is a text body as well, so the cast above
    // finds both.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "text without a final line break\r\n\r\nafter an empty line\r\n");
}

// Inputs found by fuzzing: each survives a parse, a save and a second parse
// with its parts and their data.
std::string Tree(const TqmMessageBodies& ABodies,
                 const std::map<std::string, std::string>& AFiles) {
    // Text appears in square brackets and an attachment as name and data in braces, for example
    // "text/plain[hello\r\n],application/octet-stream{a.txt=test}". Nested parts stand in
    // parentheses. Unlike Structure, this shows the content itself, so one comparison covers
    // layout, names and data.
    std::string out;
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        out += std::string(i ? "," : "") + body.ContentType();
        if (const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body))
            out += "(" + Tree(multipart->Bodies(), AFiles) + ")";
        else if (const auto* text = dynamic_cast<const TqmTextBody*>(&body))
            out += "[" + text->Strings().Text() + "]";
        else if (const auto* attachment = dynamic_cast<const TqmAttachmentBody*>(&body)) {
            // Data is looked up by file name, so attachments with the same name would show the
            // same data. An attachment with no entry prints nothing after the "=", and one without
            // name or data prints as "{=}".
            const auto found = AFiles.find(attachment->FileName());
            out += "{" + attachment->FileName() + "=" +
                   (found == AFiles.end() ? std::string() : found->second) + "}";
        }
    }
    return out;
}

TEST(MailMessageFuzzFinds, PartsSurviveParseSaveAndParse) {
    // Tree is what both rounds must give, so it describes how the input is understood and not its
    // literal layout. In the uuencode cases, for instance, the block inside the data becomes an
    // attachment of its own next to the first.
    const struct {
        const char* Name;
        std::string Source;
        std::string Tree;
    } cases[] = {
        {"7bit attachment gains CRLF",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\nContent-Type: "
         "application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=a.txt\r\n\r\ntest\r\n--b--\r\n",
         "text/plain[hello\r\n],application/octet-stream{a.txt=test}"},
        {"empty multipart recomposed",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n\r\n", ""},
        {"nested multipart without boundary",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: multipart/alternative\r\n\r\nBlah blah\r\n--b--\r\n",
         "multipart/alternative(text/plain[Blah blah\r\n])"},
        {"top multipart without boundary",
         "Content-Type: multipart/alternative\r\n\r\nBlah blah\r\n", "text/plain[Blah blah\r\n]"},
        {"single-part attachment without MIME-Version",
         "From: a@example.com\r\nSubject: file\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\nJVBERi0xLjQK\r\n",
         "{report.pdf=JVBERi0xLjQK\r\n}"},
        {"header only", "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf",
         "application/pdf{=}"},
        {"header and its empty line only",
         "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf\r\n\r\n",
         "application/pdf{=}"},
        {"empty base64 attachment",
         "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=r.pdf\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n\r\n",
         "application/pdf{r.pdf=}"},
        {"single-part attachment loses its name",
         "From: a@example.com\r\nSubject: file\r\nMIME-Version: 1.0\r\n"
         "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n",
         "application/pdf{report.pdf=%PDF-1.4\n}"},
        {"content type followed by text that is no parameter",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed? boundary=\"b1\"\r\n\r\n--b1\r\n"
         "Content-Type: text/plain\x0c\x0c x\r\n\r\nhello\r\n--b1\r\n"
         "Content-Type: application/pdf (a comment)\r\n"
         "Content-Disposition: attachment; filename=a.pdf\r\n\r\ntest\r\n--b1--\r\n",
         "text/plain[hello\r\n],application/pdf{a.pdf=test}"},
        {"apostrophe in a content type",
         "From: a@example.com\r\nSubject: file\r\nMIME-Version: 1.0\r\n"
         "Content-Type: application/p'f; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n",
         "application/p'f{report.pdf=%PDF-1.4\n}"},
        {"apostrophe before a disposition",
         "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n"
         "Content-Disposition:'attachment; filename*=utf-8''%E6%97%A5.bin\r\n\r\nhello\r\n",
         "text/plain[hello\r\n]"},
        {"parts without a usable content type",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "\r\nno fields\r\n--b\r\n"
         "Content-Type: text/plain; charset='utf-8\r\n\r\nopen quote\r\n--b--\r\n",
         "{=no fields},text/plain[open quote\r\n]"},
        {"part type without a subtype",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text\r\n\r\nno subtype\r\n--b--\r\n",
         "text{=no subtype}"},
        {"text part of another type in an alternative",
         "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: tpxt/plain; charset=utf-8\r\n\r\ncaf\xC3\xA9\r\n--b\r\n"
         "Content-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n",
         "tpxt/plain{=caf\xC3\xA9},text/html[<p>x</p>\r\n]"},
        {"nested multipart without its closing delimiter",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n"
         "Content-Type: multipart/alternative; boundary=b2\r\n\r\n--b2\r\n"
         "Content-Type: text/plain\r\n\r\nx\r\n--b1\r\nContent-Type: image/png\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n--b1--\r\n",
         "multipart/alternative(text/plain[x\r\n]),image/png{=\x89PNG\r\n}"},
        {"nested multipart with the boundary around it",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n"
         "Content-Type: multipart/alternative; boundary=b1\r\n\r\n--b2\r\n"
         "Content-Type: text/plain\r\n\r\nx\r\n--b1\r\nContent-Type: image/png\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n--b1--\r\n",
         "multipart/alternative(text/plain[--b2\r\nContent-Type: text/plain\r\n\r\nx\r\n]),"
         "image/png{=\x89PNG\r\n}"},
        {"attachment with a uuencoded block in its data",
         "From: a@example.com\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=a.bin\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQ=\r\nbegin 644 b.txt\r\n"
         "&:&5L;&\\*\r\n`\r\nend\r\n",
         "application/octet-stream{a.bin=" + std::string("\0\1\2\3\4", 5) +
             "},application/octet-stream{b.txt=hello\n}"},
        {"attachment whose data is all a uuencoded block",
         "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=a.bin\r\n\r\n"
         "begin 644 b.txt\r\n&:&5L;&\\*\r\n`\r\nend\r\n",
         "application/octet-stream{a.bin=},application/octet-stream{b.txt=hello\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bytes = c.Source;
        // Round 0 parses the input as given, round 1 what we saved from it. The second must give
        // the same tree although the saved bytes may differ from the input.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            TqmMailMessage message;
            TqmMemoryAttachments files;
            files.Attach(message);
            message.SetMessageSource(LinesOfBytes(bytes));
            EXPECT_EQ(Tree(message.Bodies(), files.Files), c.Tree);
            bytes = SourceBytes(message.MessageSource());
            // Saving must not turn a part into Latin-1 text in base64. The search is for the two
            // header lines directly after each other, in the form our writer gives them.
            EXPECT_EQ(bytes.find("charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: base64"),
                      std::string::npos)
                << bytes;
        }
    }
}

// These constants are spelled as UTF-8 bytes, so they do not depend on how the compiler reads the
// source file. ISO-8859-1 has none of these characters.
const std::string Euro = "\xE2\x82\xAC";
// A four-byte sequence, for a character that takes two units in UTF-16. Code that converts by way
// of 16-bit units must not split it.
const std::string Emoji = "\xF0\x9F\x98\x80";
const std::string Japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
const std::string Dash = "\xE2\x80\x93";

// A message whose header, text and file names hold characters its default
// character set cannot carry.
std::string ComposeBeyondTheCharSet(TqmMemoryAttachments& AFiles) {
    // SetCharSet is not called, so the default stays in force. AFiles receives the attachments,
    // which lets the caller compare names and data with what a reader finds.
    TqmMailMessage message;
    AFiles.Attach(message);
    // The names cover a script outside Latin, a mix of Latin and other characters, characters with
    // a meaning in header parameters, a name too long for one line, and plain ASCII as a control.
    const std::string names[] = {
        Japanese + ".bin",
        "r\xC3\xA9sum\xC3\xA9 " + Dash + " " + Emoji + ".pdf",
        "quote\" semi;colon = equals.txt",
        std::string(150, 'n') + " " + Japanese + ".dat",
        "plain.txt",
    };
    // The data contains the name, so attachments that were swapped would be noticed and not only
    // ones that were damaged.
    for (const std::string& name : names)
        AFiles.Files[name] = "data of " + name + std::string(1, '\0'); // binary: base64
    message.Bodies().AddText("Preis: 100 " + Euro + " " + Emoji + "\r\n" + Japanese);
    for (const std::string& name : names)
        message.Bodies().AddAttachment(name);
    message.SetSubject("Preis: 100 " + Euro + " " + Emoji + " " + Japanese + " " + Dash +
                       " with a subject long enough to be folded over lines");
    message.From().SetFullAddress("J\xC3\xBCrgen " + Emoji + " <jm@example.com>");
    message.ToList().SetEmailAddresses(Japanese + " <taro@example.jp>, Ann <ann@example.com>");
    return SourceBytes(message.MessageSource());
}

// Goes through OurFacts, whose message is set to utf-8 and collects attachments by body,
// independently of the store used for composing.
std::string FactsOfParsed(const std::string& ABytes) {
    return OurFacts(LinesOfBytes(ABytes));
}

TEST(MailMessageCharSets, CharactersBeyondTheCharSetAreNeverReplaced) {
    TqmMemoryAttachments files;
    const std::string bytes = ComposeBeyondTheCharSet(files);
    // A character that was replaced would leave a "?" and, in the subject or the text, a blank
    // behind it, as in "100 ? ?". Encoded words do not trip this check, since their question marks
    // are not followed by a blank.
    EXPECT_EQ(bytes.find('?' + std::string(" ")), std::string::npos) << bytes.substr(0, 1500);
    EXPECT_NE(bytes.find("charset=\"utf-8\""), std::string::npos);
    const std::string facts = FactsOfParsed(bytes);
    EXPECT_THAT(facts, HasSubstr("subject\tPreis: 100 " + Euro + " " + Emoji + " " + Japanese +
                                 " " + Dash + " with a subject"));
    EXPECT_THAT(facts, HasSubstr("from\tJ\xC3\xBCrgen " + Emoji + "|jm@example.com"));
    EXPECT_THAT(facts, HasSubstr("to\t" + Japanese + "|taro@example.jp;Ann|ann@example.com"));
    EXPECT_THAT(facts, HasSubstr("text\ttext/plain\t" +
                                 Sha256("Preis: 100 " + Euro + " " + Emoji + "\n" + Japanese)));
    // The digest covers the trailing NUL as well. The tabs around the name make sure that the
    // whole name matches and not just its end.
    for (const auto& [name, data] : files.Files)
        EXPECT_THAT(facts, HasSubstr("\t" + name + "\t" + Sha256(data))) << name;

    // Parsed by a message left at its default character set and saved again,
    // five times over: nothing changes.
    std::string again = bytes;
    for (int round = 0; round < 5; ++round) {
        TqmMailMessage parsed;
        TqmMemoryAttachments parsedFiles;
        parsedFiles.Attach(parsed);
        parsed.SetMessageSource(LinesOfBytes(again));
        EXPECT_EQ(parsedFiles.Files, files.Files);
        again = SourceBytes(parsed.MessageSource());
        // The facts are compared and not the bytes, so headers may be folded or encoded
        // differently as long as they read the same.
        EXPECT_EQ(FactsOfParsed(again), facts) << round;
    }
}

// Compares Python's facts with ours for the same bytes. The test before it has checked ours
// against the original strings.
TEST(MailMessageCharSets, PythonReadsTheHeadersTextAndNames) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with the email package is not installed";
    TempDir dir;
    TqmMemoryAttachments files;
    const std::string bytes = ComposeBeyondTheCharSet(files);
    const std::string path = dir.Write("m.eml", bytes);
    std::string python = RunCommand("python3 '" + Script + "' facts '" + path + "'");
    // The next line subtracts 2 from an unsigned size, which would wrap around on shorter output.
    ASSERT_GE(python.size(), 2u);
    // Two characters go: the "=" and its line break.
    python.resize(python.size() - 2); // the "=" that ends the block
    EXPECT_EQ(python, FactsOfParsed(bytes));
}

// Checks the plain file names that an older reader relies on. It must save each attachment under a
// readable name with the data intact.
TEST(MailMessageCharSets, MunpackSavesOurNamesReadably) {
    if (std::system("command -v munpack >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "munpack (package mpack) is not installed";
    TempDir dir;
    TqmMemoryAttachments files;
    const std::string path = dir.Write("m.eml", ComposeBeyondTheCharSet(files));
    // A directory of its own keeps m.eml out of the files that are read back below.
    const fs::path out = dir.Path() / "out";
    fs::create_directory(out);
    // munpack writes into the current directory, hence the cd. With -t it also writes text parts
    // as files, so more files than the five attachments may appear.
    RunCommand("cd '" + out.string() + "' && munpack -q -t '" + path + "' >/dev/null 2>&1");
    std::map<std::string, std::string> saved;
    for (const auto& entry : fs::directory_iterator(out))
        saved[entry.path().filename().string()] = ReadFile(entry.path());
    // munpack knows no RFC 2231: it takes the ASCII names beside them (and
    // writes a blank as "X").
    const std::map<std::string, std::string> expected = {
        {"___.bin", Japanese + ".bin"},
        {"r_sum_X_X_.pdf", "r\xC3\xA9sum\xC3\xA9 " + Dash + " " + Emoji + ".pdf"},
        {"quote_XsemiXcolonX=Xequals.txt", "quote\" semi;colon = equals.txt"},
        {std::string(60, 'n') + ".dat", std::string(150, 'n') + " " + Japanese + ".dat"},
        {"plain.txt", "plain.txt"},
    };
    for (const auto& [savedName, name] : expected) {
        // Must come before the lookup below, as the index operator would add an empty entry for a
        // missing name.
        ASSERT_EQ(saved.count(savedName), 1u) << savedName;
        EXPECT_EQ(saved[savedName], files.Files[name]) << savedName;
    }
    // Looks at all saved files, the text parts included. A "=?" in a name would mean that an
    // encoded word was used where this reader does not decode it.
    for (const auto& [name, data] : saved)
        EXPECT_EQ(name.find("=?"), std::string::npos) << name;
}

// Reads one attachment whose name is written in a different form each time. All expected names are
// UTF-8, whatever the header used: "%E9" marked as iso-8859-1 comes back as the bytes C3 A9.
TEST(MailMessageCharSets, FileNamesAreReadInEveryForm) {
    // Parameter is inserted into the Content-Disposition field as it stands, so a value spread
    // over several lines brings its own CRLF and leading blank.
    const struct {
        const char* Name;
        std::string Parameter;
        std::string Expected;
    } cases[] = {
        {"RFC 2231", "filename*=utf-8''%E6%97%A5%E6%9C%AC%E8%AA%9E.bin", Japanese + ".bin"},
        {"RFC 2231 Latin-1", "filename*=iso-8859-1'fr'r%E9sum%E9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"RFC 2231 continuations",
         "filename*0*=utf-8''%E6%97%A5%E6%9C%AC;\r\n filename*1*=%E8%AA%9E;\r\n filename*2=.bin",
         Japanese + ".bin"},
        {"RFC 2231 before its fallback", "filename*=utf-8''%E2%82%AC.txt; filename=\"_.txt\"",
         Euro + ".txt"},
        {"RFC 2047 in quotes", "filename=\"=?utf-8?B?5pel5pys6KqeLmJpbg==?=\"", Japanese + ".bin"},
        {"raw UTF-8", "filename=\"" + Japanese + ".bin\"", Japanese + ".bin"},
        {"raw Latin-1", "filename=\"r\xE9sum\xE9.pdf\"", "r\xC3\xA9sum\xC3\xA9.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmMailMessage message;
        TqmMemoryAttachments files;
        files.Attach(message);
        message.SetMessageSource(LinesOfBytes(
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
            "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; " +
            c.Parameter + "\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJj\r\n--b--\r\n"));
        ASSERT_EQ(message.Bodies().Count(), 1);
        // The count is asserted first, so index 0 exists. The cast throws if the part was not read
        // as an attachment.
        EXPECT_EQ(dynamic_cast<const TqmAttachmentBody&>(message.Bodies()[0]).FileName(),
                  c.Expected);
    }
}

// The part holds UTF-8 but declares no character set. The text must come through parsing and
// saving without being converted twice or having characters replaced.
TEST(MailMessageCharSets, TextPartWithoutCharSetKeepsItsBytes) {
    // The first text could be written in Latin-1 and the second could not, so a fallback that
    // depends on the characters is tested both ways.
    for (const std::string& text :
         {std::string("caf\xC3\xA9"), "caf\xC3\xA9 " + Euro + " " + Emoji}) {
        SCOPED_TRACE(text);
        std::string bytes =
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
            "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
            text + "\r\n--b--\r\n";
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            TqmMailMessage message;
            message.SetMessageSource(LinesOfBytes(bytes));
            ASSERT_EQ(message.Bodies().Count(), 1);
            EXPECT_EQ(dynamic_cast<const TqmTextBody&>(message.Bodies()[0]).Strings().Text(),
                      text + "\r\n");
            bytes = SourceBytes(message.MessageSource());
            // The text has to stand in the saved source as a raw line between two CRLFs, so
            // neither quoted-printable nor base64 may be applied to it.
            EXPECT_NE(bytes.find("\r\n" + text + "\r\n"), std::string::npos);
        }
    }
}

TEST(MailMessageCharSets, ParsedHeadersKeepTheirOwnCharSets) {
    // The UTF-8 form of the six letters that the To and Subject fields below carry in KOI8-R.
    const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    // The subject mixes an encoded word with raw UTF-8 in one field. The blank between the two
    // must be kept, while each part is decoded in its own way.
    std::string bytes = "From: =?utf-8?Q?caf=C3=A9?= <a@example.com>\r\n"
                        "To: =?koi8-r?B?8NLJ18XU?= <b@example.com>\r\n"
                        "Subject: =?koi8-r?B?8NLJ18XU?= " +
                        Emoji +
                        " raw\r\n"
                        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                        "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--\r\n";
    // From the second round on the input is our own output, so the character sets checked below
    // must survive being read back.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TqmMailMessage message;
        message.SetMessageSource(LinesOfBytes(bytes));
        EXPECT_EQ(message.Subject(), privet + " " + Emoji + " raw");
        EXPECT_EQ(message.From().Name(), "caf\xC3\xA9");
        EXPECT_EQ(message.ToList()[0].Name(), privet);
        bytes = SourceBytes(message.MessageSource());
        // A header keeps the character set it came with as long as that set can hold its text, so
        // From and To are written differently in the same message.
        EXPECT_THAT(bytes, HasSubstr("From: =?utf-8?"));
        EXPECT_THAT(bytes, HasSubstr("To: =?koi8-r?"));
        // KOI8-R has no emoji: the subject falls back to UTF-8, whole.
        EXPECT_THAT(bytes, HasSubstr("Subject: =?utf-8?"));
    }
}

// The name occurs both in the HTML and in the list of images. The parsed store must have the same
// single key, so the name is checked along with the data.
TEST(MailMessageCharSets, ImageNamesBeyondAsciiReadBack) {
    TqmMailMessage message;
    TqmMemoryAttachments files;
    // The store is filled and attached before BuildMessage, since the image exists only in memory
    // and not as a file.
    files.Files[Japanese + ".png"] = BinaryData(100, 5);
    files.Attach(message);
    message.BuildMessage("text", "<img src=\"" + Japanese + ".png\">", {Japanese + ".png"}, {});
    TqmMailMessage parsed;
    TqmMemoryAttachments parsedFiles;
    parsedFiles.Attach(parsed);
    parsed.SetMessageSource(message.MessageSource());
    EXPECT_EQ(parsedFiles.Files, files.Files);
}

// A message whose only body is itself a multipart must not be mistaken for one with a single plain
// part. The nested level has to be there again after a save and a parse.
TEST(MailMessageBytes, LoneMultipartBodyIsWrittenAsAMultipart) {
    TqmMailMessage message;
    // The reference points to a body that the message's list holds, so the parts added through it
    // become part of the message.
    TqmMultipartBody& alternative = message.Bodies().AddMultipart();
    alternative.SetContentType("multipart/alternative");
    alternative.Bodies().AddText("plain");
    alternative.Bodies().AddHtml("<p>html</p>");
    TqmMailMessage parsed;
    parsed.SetMessageSource(message.MessageSource());
    // The map is empty because there are no attachments to look up. Both texts gain a final CRLF,
    // as Text() ends each line with one.
    EXPECT_EQ(Tree(parsed.Bodies(), {}),
              "multipart/alternative(text/plain[plain\r\n],text/html[<p>html</p>\r\n])");
}

} // namespace
