/*
 * Tests the mail header writer and reader from two sides: Python's email package acts as an
 * independent reader where it is installed, and literal expected lines and values pin down the
 * exact output. In the Python tests each case goes through DecodeWithPython and DecodeWithList,
 * which return text in one common format so that the results compare as strings. The fixture tests
 * work on one pair of objects: a field list is bound to a string list by Parse, and fields added
 * afterwards show up as lines in that string list. Binding therefore comes before any add or read.
 * The remaining tests call the encoders, decoders and the header stream reader directly.
 */
#include "postgauge/mail/qmMailHeader.h"

#include "qmPiecesStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace qm;

namespace {

// --- Python's email package as the reference reader -------------------------

enum TFieldKind { fkText, fkAddresses, fkParameter };

// One question to both readers: which field of Header to decode, and how. When IntendedDifference
// is null the two answers must be equal; otherwise it holds the answer this system must give, and
// Python's must differ from it.
struct TReferenceCase {
    std::string Header; // header lines joined with CRLF
    TFieldKind Kind;
    std::string Field;
    std::string Item; // parameter name for fkParameter
    // Set where this system reads the case differently on purpose.
    const char* IntendedDifference = nullptr;
};

// Prints one output line per input line, in the same order, so results can be matched to cases by
// index. Line feeds inside a value are escaped to keep that pairing intact. Python files an RFC
// 2231 parameter under its plain name, so the trailing star is removed before the lookup:
// "filename*" is looked up as "filename".
const char* const ReferenceScript = R"PY(
import email, email.policy, sys
sys.stdout.reconfigure(encoding='utf-8', newline='\n')
for line in open(sys.argv[1], encoding='utf-8'):
    path, kind, field, item = line.rstrip('\n').split('\t')
    msg = email.message_from_bytes(open(path, 'rb').read(), policy=email.policy.default)
    header = msg[field]
    if kind == 'text':
        out = str(header)
    elif kind == 'addresses':
        out = ';'.join(a.display_name + '|' + a.addr_spec for a in header.addresses)
    else:
        out = header.params.get(item.rstrip('*'), '')
    print(out.replace('\n', '\\n'))
)PY";

class TTempDir {
public:
    // mkdtemp overwrites the XXXXXX in the buffer it is given, so the pattern has to be a writable
    // string. If no directory can be made, FPath stays empty.
    TTempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qmhdrXXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            FPath = pattern;
    }
    // The overload taking an error_code reports a failed removal there instead of throwing, which
    // matters in a destructor.
    ~TTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

// The shell's exit status is zero only if python3 starts and the import succeeds; the redirections
// keep its messages out of the test output.
bool HavePython() {
    return std::system("python3 -c 'import email' >/dev/null 2>&1") == 0;
}

// Writes each case to its own file plus a list of them, runs the script once over the list, and
// returns its output lines. A pipe that cannot be opened gives an empty result, and a script that
// stops early gives a short one, so callers compare the sizes before they index.
std::vector<std::string> DecodeWithPython(const std::vector<TReferenceCase>& cases) {
    TTempDir dir;
    const auto script = dir.Path() / "decode.py";
    // The temporary stream is destroyed at the end of the statement, so the script is flushed and
    // closed before Python opens it.
    std::ofstream(script) << ReferenceScript;
    const auto list = dir.Path() / "cases.txt";
    {
        // The enclosing block closes this stream before the command runs; otherwise the script
        // could see a list that is still partly in the buffer.
        std::ofstream out(list);
        // Indexed by TFieldKind, so the order must follow the enumerators, and the words must be
        // those the script compares with.
        static const char* const kinds[] = {"text", "addresses", "parameter"};
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto file = dir.Path() / ("case" + std::to_string(i) + ".eml");
            // Binary mode keeps the CRLFs as written. The first of the two added breaks ends the
            // last header line, the second is the blank line that ends the header, so Header
            // itself must come without a final break.
            std::ofstream(file, std::ios::binary) << cases[i].Header << "\r\n\r\n";
            out << file.string() << '\t' << kinds[cases[i].Kind] << '\t' << cases[i].Field << '\t'
                << (cases[i].Item.empty() ? "-" : cases[i].Item) << '\n';
        }
    }
    const std::string command = "python3 '" + script.string() + "' '" + list.string() + "'";
    std::vector<std::string> results;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return results;
    std::string output;
    char buffer[4096];
    size_t n;
    // The output may arrive in several portions; reading continues until fread returns zero.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    std::istringstream lines(output);
    // A case that decodes to nothing still yields an empty line and so keeps its place in the
    // results.
    for (std::string line; std::getline(lines, line);)
        results.push_back(line);
    return results;
}

TStringList HeaderLines(const std::string& header) {
    TStringList lines;
    lines.SetText(header);
    return lines;
}

std::string JoinAddresses(const TqmEmailAddressList& list) {
    std::string text;
    for (int i = 0; i < list.Count(); ++i)
        text += (i ? ";" : "") + list[i].Name() + "|" + list[i].Email();
    return text;
}

// What this system reads from the case, in the reference script's format.
std::string DecodeWithList(const TReferenceCase& c) {
    // The list is parsed over this local string list, which is declared first and so outlives it.
    TStringList lines = HeaderLines(c.Header);
    TqmMailHeaderFieldList list("utf-8", 76, cmNone);
    list.Parse(0, lines);
    switch (c.Kind) {
    case fkText:
        return list.DecodeField(c.Field);
    case fkAddresses: {
        TqmEmailAddressList addresses;
        list.DecodeEmailListField(c.Field, addresses);
        return JoinAddresses(addresses);
    }
    case fkParameter:
        // The item name is passed with its star, unlike in the script, because here the star
        // selects the extended form of the parameter.
        return list.DecodeFieldItem(list.GetFieldValueByName(c.Field), c.Item);
    }
    return {};
}

TEST(MailHeaderReference, RealWorldHeadersDecodeAsPythonDecodesThem) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with its email package is not installed";
    const std::vector<TReferenceCase> cases = {
        {"Subject: =?ISO-8859-1?Q?Andr=E9?= Pirard", fkText, "Subject", ""},
        {"Subject: =?utf-8?B?w6kgZW5jb2RlZA==?=", fkText, "Subject", ""},
        {"Subject: =?iso-8859-1?q?caf=E9?= =?koi8-r?b?8NLJ18XU?=", fkText, "Subject", ""},
        {"Subject: =?utf-8?Q?first?=\r\n\t=?utf-8?Q?_second?=", fkText, "Subject", ""},
        {"Subject: =?utf-8?Q?Hello?= world", fkText, "Subject", ""},
        {"Subject: =?us-ascii?q?a_b=5Fc=3F?=", fkText, "Subject", ""},
        // A character whose two bytes another program put into two words.
        {"Subject: =?utf-8?B?ww==?= =?utf-8?B?qQ==?= x", fkText, "Subject", ""},
        {"Subject: =?windows-1252?Q?=80_price?=", fkText, "Subject", ""},
        {"Subject: Re: [list] plain text", fkText, "Subject", ""},
        {"From: =?utf-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>", fkAddresses, "From", ""},
        {"To: \"Doe, John\" <jd@x.org>,\r\n =?iso-8859-1?Q?Fran=E7ois?= <f@x.org>, plain@x.org",
         fkAddresses, "To", ""},
        // Python drops a comment after an address; this system takes it as the
        // display name, as its address parser always has.
        {"Cc: a@x.org (Comment, with comma), =?utf-8?B?0JjQstCw0L0=?=\r\n\t<ivan@x.ru>",
         fkAddresses, "Cc", "", "Comment, with comma|a@x.org;Иван|ivan@x.ru"},
        {"Content-Disposition: attachment;\r\n filename*0*=utf-8''%E2%82%AC%20rates;\r\n "
         "filename*1*=%20and%20more.txt",
         fkParameter, "Content-Disposition", "filename*"},
        // The bytes of one character split between two segments.
        {"Content-Disposition: attachment; filename*0*=utf-8''%C3; filename*1*=%A9.txt",
         fkParameter, "Content-Disposition", "filename*"},
        {"Content-Disposition: attachment; filename*=iso-8859-1'en'caf%E9.txt", fkParameter,
         "Content-Disposition", "filename*"},
        {"Content-Type: text/plain; name=\"=?utf-8?Q?r=C3=A9sum=C3=A9.txt?=\"", fkParameter,
         "Content-Type", "name"},
    };
    const std::vector<std::string> expected = DecodeWithPython(cases);
    // Has to stop the test on a mismatch, since the loop indexes both vectors with the same i.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // An intended difference is checked from both sides: this system must give the stated
        // text, and Python must still give another one. If Python comes to agree, the second check
        // fails and shows that the exception has lost its purpose.
        if (cases[i].IntendedDifference != nullptr) {
            EXPECT_EQ(DecodeWithList(cases[i]), cases[i].IntendedDifference) << cases[i].Header;
            EXPECT_NE(expected[i], cases[i].IntendedDifference) << "no longer a difference";
        } else {
            EXPECT_EQ(DecodeWithList(cases[i]), expected[i]) << cases[i].Header;
        }
    }
}

// Every encoded word within the RFC 2047 limit and decodable by itself.
void ExpectSoundEncodedWords(const TStrings& lines) {
    for (int i = 0; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        // The search resumes two characters beyond the last position, which at the end of a pass
        // is the closing "?=", so that the closing mark is stepped over.
        for (size_t at = line.find("=?"); at != std::string::npos; at = line.find("=?", at + 2)) {
            // The end mark is searched for only after the question marks that close the character
            // set and the encoding letter. In "=?utf-8?Q?=C3=A9?=" these are at 7 and 9, so the
            // search starts at 10 and finds 16. A search from the start would stop at 9, where the
            // "?" after Q meets the "=" of the first escape.
            const size_t end = line.find("?=", line.find('?', line.find('?', at + 2) + 1) + 1);
            ASSERT_NE(end, std::string::npos) << line;
            const std::string word = line.substr(at, end + 2 - at);
            EXPECT_LE(word.size(), 75u) << word;
            // The three bytes are U+FFFD, the replacement character, in UTF-8. Each word is
            // decoded alone, because decoding neighbours together could join the halves of a split
            // character and hide the split.
            EXPECT_EQ(DecodeEncodedWords(word, "utf-8").find("\xEF\xBF\xBD"), std::string::npos)
                << "a character split across words: " << word;
            at = end;
        }
    }
}

// Round trip in both directions: what the writer produces must give the original text in Python
// and in this system's own reader. Six subjects under three encodings make 18 cases, and the
// shared header further down adds four.
TEST(MailHeaderReference, WrittenHeadersDecodeWithPythonToTheSameText) {
    if (!HavePython())
        GTEST_SKIP() << "python3 with its email package is not installed";
    // Runs of 120 and 75 letters offer no space at which a line of 76 could be folded, so the
    // writer has to find another way to break them.
    const std::string longAscii = std::string(120, 'a') + " and " + std::string(75, 'b');
    const std::string mixed = "Grüße aus München – 東京の天気は晴れ 😀 "
                              "Приветствую всех участников, ça va? 100% ok_done";
    const std::vector<std::string> subjects = {
        "Hello world",
        longAscii,
        mixed,
        "a_b?c=d",
        "Hi\r\nBcc: victim@example.com",
        "x" + std::string(40, ' ') + "y",
    };
    std::vector<TReferenceCase> cases;
    std::vector<std::string> originals;
    for (TqmEncodeMethod encoding : {cmNone, cmBase64, cmQuotedPrintable}) {
        for (const std::string& subject : subjects) {
            TStringList lines;
            TqmMailHeaderFieldList list("utf-8", 76, encoding);
            list.Parse(0, lines);
            list.AddEncodedField("Subject", subject);
            ExpectSoundEncodedWords(lines);
            EXPECT_EQ(list.GetFieldIndex("bcc"), -1);
            // Text() ends with a line break; its two characters are cut off because
            // DecodeWithPython appends its own break and blank line.
            cases.push_back(
                {lines.Text().substr(0, lines.Text().size() - 2), fkText, "Subject", ""});
            // A header value cannot carry line breaks, so the text expected back is the joined
            // one: "Hi\r\nBcc: ..." returns as "Hi Bcc: ...".
            originals.push_back(TqmHeaderFieldList::JoinLineBreaks(subject));
        }
    }

    TStringList lines;
    TqmMailHeaderFieldList list("utf-8", 76, cmNone);
    list.Parse(0, lines);
    TqmEmailAddressList to;
    to.AddAddress("\"Doe, John\" <jd@example.org>");
    // The name parsed from the text is replaced through the returned entry, while the address is
    // kept, as the expected result below shows.
    to.AddAddress("=?x?= <ignored@example.org>")
        .SetName("Jürgen Müller-Lüdenscheidt von Großenhain");
    to.AddAddress("plain@example.org");
    list.AddEncodedEmailList("To", to);
    list.AddEncodedEmail("From", "\"Émile Zola\" <emile@example.fr>");
    // The field has to exist before a parameter can be attached to it; adding an item to a field
    // that is absent changes nothing.
    list.AddField("Content-Disposition", "attachment");
    list.AddEncodedFieldItem("Content-Disposition", "filename*",
                             "Überweisungsbeleg für die Mietzahlung im Januar 2024 – Kopie.pdf");
    list.AddField("Content-Type", "application/pdf");
    list.AddEncodedFieldItem("Content-Type", "name", "Überweisung \"Kopie\" (2).pdf");
    ExpectSoundEncodedWords(lines);
    // All four fields stand in one header, so the following cases also check that each is found
    // and read among its neighbours.
    const std::string header = lines.Text().substr(0, lines.Text().size() - 2);
    cases.push_back({header, fkAddresses, "To", ""});
    originals.push_back("Doe, John|jd@example.org;Jürgen Müller-Lüdenscheidt von "
                        "Großenhain|ignored@example.org;|plain@example.org");
    cases.push_back({header, fkAddresses, "From", ""});
    originals.push_back("Émile Zola|emile@example.fr");
    cases.push_back({header, fkParameter, "Content-Disposition", "filename*"});
    originals.push_back("Überweisungsbeleg für die Mietzahlung im Januar 2024 – Kopie.pdf");
    cases.push_back({header, fkParameter, "Content-Type", "name"});
    originals.push_back("Überweisung \"Kopie\" (2).pdf");

    const std::vector<std::string> decoded = DecodeWithPython(cases);
    ASSERT_EQ(decoded.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(decoded[i], originals[i]) << cases[i].Header;
        // and this system reads back what it wrote
        EXPECT_EQ(DecodeWithList(cases[i]), originals[i]) << cases[i].Header;
    }
}

// --- Writing ------------------------------------------------------------------

class MailHeaderTest : public ::testing::Test {
protected:
    // Call this before using List. Parse reads what Lines holds at that moment, so a test that
    // starts from existing header lines fills Lines first.
    void Bind(TqmEncodeMethod encoding = cmNone, int charsPerLine = 76) {
        List.SetHeaderEncoding(encoding);
        List.SetCharsPerLine(charsPerLine);
        List.Parse(0, Lines);
    }
    // Declared ahead of List, which works on these very lines, so that it is destroyed after List.
    TStringList Lines;
    TqmMailHeaderFieldList List{"utf-8", 76, cmNone};
};

// A value of blanks only adds no field at all, which is why X-Empty leaves no line behind.
TEST_F(MailHeaderTest, PlainSubjectThatFitsStaysPlain) {
    Bind();
    List.AddEncodedField("Subject", "Hello world");
    List.AddEncodedField("X-Empty", "  ");
    EXPECT_EQ(Lines.Lines(), (std::vector<std::string>{"Subject: Hello world"}));
}

TEST_F(MailHeaderTest, LongPlainSubjectBecomesQWordsOnContinuationLines) {
    Bind();
    // The frame "=?utf-8?Q?" and "?=" takes 12 characters, so a word of 75 has room for 63
    // letters. Three words hold 189, so 200 letters need at least four.
    const std::string subject(200, 'x');
    List.AddEncodedField("Subject", subject);
    ASSERT_GE(Lines.Count(), 3);
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test; the same idiom is used in the tests below.
    EXPECT_EQ(Lines[0].rfind("Subject: =?utf-8?Q?", 0), 0u);
    for (int i = 1; i < Lines.Count(); ++i)
        EXPECT_EQ(Lines[i].rfind("\t=?utf-8?Q?", 0), 0u) << Lines[i];
    for (int i = 0; i < Lines.Count(); ++i)
        EXPECT_LE(Lines[i].size(), 76u);
    EXPECT_EQ(List.DecodeField("subject"), subject);
}

// With cmNone the encoding depends on the text. "café au lait" has 13 bytes, two of them
// non-ASCII, and takes 17 characters in Q against 20 in base64. The nine bytes of "東京都" would take
// 27 in Q but only 12 in base64. An explicit base64 or Q request encodes even plain ASCII, while
// cmUUEncode leaves it as it is.
TEST_F(MailHeaderTest, EncodingChoiceFollowsTheValue) {
    struct Case {
        const char* Text;
        TqmEncodeMethod Encoding;
        const char* Prefix;
    };
    const Case cases[] = {
        {"café au lait", cmNone, "=?utf-8?Q?"}, {"東京都", cmNone, "=?utf-8?B?"},
        {"plain", cmBase64, "=?utf-8?B?"},      {"plain", cmQuotedPrintable, "=?utf-8?Q?"},
        {"plain", cmUUEncode, "plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeText(c.Text, "utf-8", 60, c.Encoding).rfind(c.Prefix, 0), 0u) << c.Text;
        EXPECT_EQ(DecodeEncodedWords(EncodeText(c.Text, "utf-8", 60, c.Encoding), "utf-8"), c.Text);
    }
}

// In a Q word "_" stands for a space, so a real underscore must become =5F, and a question mark
// must become =3F because it is the delimiter.
TEST(MailHeaderEncoding, QWordsEscapeWhatWouldEndOrSplitThem) {
    TqmEncodeMethod encoding = cmQuotedPrintable;
    EXPECT_EQ(EncodeWord("a b_c?d", "utf-8", encoding), "=?utf-8?Q?a_b=5Fc=3Fd?=");
    encoding = cmQuotedPrintable;
    // Characters a Q word inside an address phrase may not hold are escaped too.
    EXPECT_EQ(EncodeWord("x(y),\"z\"", "us-ascii", encoding), "=?us-ascii?Q?x=28y=29=2C=22z=22?=");
    // With no encoding requested, plain ASCII comes back without a frame, and the variable still
    // says cmNone afterwards.
    encoding = cmNone;
    EXPECT_EQ(EncodeWord("ascii", "utf-8", encoding), "ascii");
    EXPECT_EQ(encoding, cmNone);
}

// Four-byte characters make a careless cut likely. At a limit of 30 the frame leaves 18
// characters: base64 can use 16 of them for 12 bytes, which is three emoji, while Q has room for
// just one, at 12 characters each.
TEST(MailHeaderEncoding, EncodedWordsHoldWholeCharactersWithinTheLimit) {
    const std::string text = "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀é";
    for (TqmEncodeMethod encoding : {cmBase64, cmQuotedPrintable}) {
        for (int max : {30, 40, 67, 200, 0}) {
            const std::string encoded = EncodeText(text, "utf-8", max, encoding);
            TStringList words;
            words.SetText(encoded);
            // Mirrors the rule under test: a limit of zero, or one above 75, falls back to the 75
            // characters RFC 2047 allows.
            const size_t limit = max > 0 && max < 75 ? size_t(max) : 75;
            for (int i = 0; i < words.Count(); ++i) {
                EXPECT_LE(words[i].size(), limit) << words[i];
                EXPECT_EQ(DecodeEncodedWords(words[i], "utf-8").find("\xEF\xBF\xBD"),
                          std::string::npos)
                    << words[i];
            }
            EXPECT_EQ(DecodeEncodedWords(encoded, "utf-8"), text);
        }
    }
}

TEST(MailHeaderEncoding, TinyRoomStillGivesUsableWords) {
    // A field name about as long as the line leaves no room: words of full size.
    const std::string encoded = EncodeText(std::string(100, 'x'), "utf-8", 3, cmQuotedPrintable);
    TStringList words;
    words.SetText(encoded);
    // A limit of 3 cannot even hold the 12 characters of the frame. Full-size words take 63 and 37
    // of the 100 letters, so two words result and the first is exactly 75 long.
    EXPECT_EQ(words.Count(), 2);
    EXPECT_EQ(words[0].size(), 75u);
    const std::string value = EncodeRfc2231Value("n*", std::string(40, 'y'), 2, "utf-8");
    EXPECT_EQ(value.substr(0, 20), "n*0*=utf-8''yyyyyyyy");
    // Forty letters with fewer than four breaks show that the segments are not cut down to a
    // character or so when the room given is just 2.
    EXPECT_LT(std::count(value.begin(), value.end(), '\n'), 4);
}

TEST_F(MailHeaderTest, AddressListPutsEachFurtherAddressOnAContinuationLine) {
    Bind();
    TqmEmailAddressList to;
    to.SetEmailAddresses("John Doe <j@x.org>, b@x.org, Jörg <jg@x.org>");
    List.AddEncodedEmailList("To", to);
    // The name with a space gets quotes although the input had none, a bare address stays bare,
    // and each comma ends the line before the fold.
    EXPECT_EQ(Lines.Lines(), (std::vector<std::string>{"To: \"John Doe\" <j@x.org>,", "\tb@x.org,",
                                                       "\t=?utf-8?Q?J=C3=B6rg?= <jg@x.org>"}));
    TqmEmailAddressList read;
    List.DecodeEmailListField("to", read);
    EXPECT_EQ(JoinAddresses(read), "John Doe|j@x.org;|b@x.org;Jörg|jg@x.org");
    // An empty list writes no field, so the line count stays at that of the To field.
    List.AddEncodedEmailList("Cc", TqmEmailAddressList());
    EXPECT_EQ(Lines.Count(), 3);
}

TEST_F(MailHeaderTest, AddressThatDoesNotFitMovesWholeToTheNextLine) {
    Bind();
    // At 102 characters the address is longer than any permitted line, yet an address cannot be
    // divided. It goes onto a line of its own and is allowed to exceed the limit there.
    const std::string address = std::string(90, 'a') + "@example.com";
    List.AddEncodedEmail("From", "Jürgen Müller <" + address + ">");
    ASSERT_EQ(Lines.Count(), 2);
    EXPECT_EQ(Lines[0], "From: =?utf-8?Q?J=C3=BCrgen_M=C3=BCller?=");
    EXPECT_EQ(Lines[1], "\t<" + address + ">");
    EXPECT_EQ(List.DecodeEmailField("from"), "\"Jürgen Müller\" <" + address + ">");

    // A short address stays after its name.
    List.AddEncodedEmail("Reply-To", "Jürgen <j@x.org>");
    EXPECT_EQ(Lines[2], "Reply-To: =?utf-8?Q?J=C3=BCrgen?= <j@x.org>");
    // No display name: the text as it stands.
    EXPECT_EQ(EncodeEmail("j@x.org", "utf-8", 70, cmNone), "j@x.org");
}

// A CR or LF copied into a line would let the rest of the value be read as a header field of its
// own. Subject, display name, address and parameter are written by different calls, so each of
// them gets a value with a break.
TEST_F(MailHeaderTest, LineBreaksInValuesNeverStartAField) {
    Bind();
    List.AddEncodedField("Subject", "Hi\r\nBcc: victim@example.com");
    List.AddEncodedEmail("From", "Eve\r\nBcc: v@x.org <eve@x.org>");
    TqmEmailAddressList to;
    // SetEmail puts the text into the entry directly, without the address parser, so the break
    // reaches the writer unchanged.
    to.Add().SetEmail("a@x.org\r\nBcc: v@x.org");
    List.AddEncodedEmailList("To", to);
    List.AddEmptyField("Content-Type");
    List.AddEncodedFieldItem("Content-Type", "name", "a\r\nBcc: v@x.org");
    for (int i = 0; i < Lines.Count(); ++i) {
        EXPECT_EQ(Lines[i].find_first_of("\r\n"), std::string::npos) << i;
        EXPECT_EQ(Lines[i].rfind("Bcc", 0), std::string::npos) << Lines[i];
    }
    EXPECT_EQ(List.GetFieldIndex("bcc"), -1);
    EXPECT_EQ(List.DecodeField("Subject"), "Hi Bcc: victim@example.com");
}

TEST_F(MailHeaderTest, Rfc2231ParametersWithContinuations) {
    Bind();
    List.AddEmptyField("Content-Disposition");
    List.AddEncodedFieldItem("Content-Disposition", "filename*", "é.txt");
    EXPECT_EQ(Lines[0], "Content-Disposition:");
    EXPECT_EQ(Lines[1], "\tfilename*=utf-8''%C3%A9.txt");

    const std::string longName = "Überweisung für Januar, Februar und März (Kopie) – final.pdf";
    List.AddEmptyField("Content-Type");
    List.AddEncodedFieldItem("Content-Type", "name*", longName);
    List.AddEncodedFieldItem("Content-Type", "name", "short.txt");
    // There is no field called "Missing", so this call must add nothing; the check of the last
    // line below would notice a stray one.
    List.AddEncodedFieldItem("Missing", "name", "x");
    // Field 1 is Content-Type, whose own line is followed by its parameters. Segment 0 alone
    // carries the character set and its two apostrophes; the later segments continue the value
    // without them.
    const int first = List.GetFieldStart(1);
    EXPECT_EQ(Lines[first + 1].rfind("\tname*0*=utf-8''", 0), 0u);
    EXPECT_EQ(Lines[first + 2].rfind("\tname*1*=", 0), 0u);
    EXPECT_EQ(Lines[first + 2].find('\''), std::string::npos);
    EXPECT_EQ(Lines.Lines().back(), "\tname=\"short.txt\"");
    for (int i = 0; i < Lines.Count(); ++i)
        EXPECT_LE(Lines[i].size(), 76u) << Lines[i];

    const std::string value = List.GetFieldValueByName("content-type");
    EXPECT_EQ(List.DecodeFieldItem(value, "name*"), longName);
    EXPECT_EQ(List.DecodeFieldItem(value, "name"), "short.txt");
    // Reading extended parameters is a state of the list in which apostrophes do not count as
    // quotes. It must be off again after the reads above.
    EXPECT_FALSE(List.ParsingExtendedParameter());
}

TEST_F(MailHeaderTest, QuoteInAPlainNameCannotAddAParameter) {
    Bind();
    List.AddField("Content-Type", "text/plain");
    List.AddEncodedFieldItem("Content-Type", "name", "a\"; x=\"y.txt");
    // The text is plain ASCII but holds a quote, which would end the quoted parameter early. As a
    // Q word its quote, semicolon and equals sign become =22, =3B and =3D.
    EXPECT_EQ(Lines[1], "\tname=\"=?utf-8?Q?a=22=3B_x=3D=22y=2Etxt?=\"");
    const std::string value = List.GetFieldValueByName("content-type");
    // The one semicolon left is the separator before name; a second would mean that the value had
    // opened another parameter.
    EXPECT_EQ(std::count(value.begin(), value.end(), ';'), 1) << value;
    EXPECT_EQ(List.DecodeFieldItem(value, "name"), "a\"; x=\"y.txt");
}

TEST_F(MailHeaderTest, ReadsContinuationForms) {
    Bind();
    struct Case {
        const char* Value;
        const char* Expected;
    };
    // Segments may mix both forms: a starred one is percent-decoded, so %41 gives "A", while an
    // unstarred one is read as a plain or encoded-word value. A starred value without the
    // apostrophe prefix is returned unchanged, and an absent parameter gives an empty string.
    const Case cases[] = {
        {"attachment; filename*=utf-8''%E2%82%AC.txt", "€.txt"},
        {"attachment; filename*0*=utf-8''a%20; filename*1*=b", "a b"},
        {"attachment; filename*0=\"plain\"; filename*1*=%41", "plainA"},
        {"attachment; filename*0=\"=?utf-8?Q?=C3=A9?=\"; filename*1=\".txt\"", "é.txt"},
        // Apostrophes of the value are no quotes while a starred name is read.
        {"attachment; filename*=utf-8''it's%20mine.txt", "it's mine.txt"},
        {"attachment; filename*=no-prefix.txt", "no-prefix.txt"},
        {"attachment", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(List.DecodeFieldItem(c.Value, "filename*"), c.Expected) << c.Value;
}

// --- Reading ------------------------------------------------------------------

TEST(MailHeaderDecoding, EncodedWords) {
    struct Case {
        const char* Text;
        const char* Expected;
    };
    // White space between two encoded words is dropped, folds included, but kept between a word
    // and plain text. An unfinished word stays as literal text, even after a good one, and an
    // unknown encoding letter leaves the word's content undecoded.
    const Case cases[] = {
        {"=?utf-8?Q?a?=\r\n\t=?utf-8?Q?b?=", "ab"},
        {"=?utf-8?Q?a?= \t =?utf-8?Q?b?=", "ab"},
        {"=?utf-8?Q?a?= b", "a b"},
        {"x =?utf-8?Q?a_b?= y", "x a b y"},
        {"=?utf-8?Q?broken", "=?utf-8?Q?broken"},
        {"=?utf-8?Q?ok?= =?utf-8?Q?broken", "ok=?utf-8?Q?broken"},
        {"=?bad", "=?bad"},
        {"=?iso-8859-1?Q?caf=E9?=", "café"},
        {"=?utf-8?b?w6k=?=", "é"},
        {"=?utf-8?x?plain?=", "plain"},
        {"no words", "no words"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeEncodedWords(c.Text, "utf-8"), c.Expected) << c.Text;
    // Raw 8-bit text is read in the given character set.
    EXPECT_EQ(DecodeEncodedWords("caf\xE9", "iso-8859-1"), "café");
}

TEST_F(MailHeaderTest, DecodedFieldValues) {
    // Filled before Bind, since these lines are the input to Parse here.
    Lines = {"Subject:  spaced ", "To: a <a@x.org>", "\tb <b@x.org>",
             "From: =?utf-8?Q?J=C3=B6rg?= <j@x.org>"};
    Bind();
    // One space after the colon belongs to the field syntax and is removed; the second one and the
    // trailing one are part of the value.
    EXPECT_EQ(List.GetFieldValueByName("subject"), " spaced ");
    // A continuation after ">" is read as a further address.
    EXPECT_EQ(List.GetFieldValueByName("to"), "a <a@x.org>,b <b@x.org>");
    TqmEmailAddressList to;
    List.DecodeEmailListField("To", to);
    EXPECT_EQ(JoinAddresses(to), "a|a@x.org;b|b@x.org");
    // A display name of one word is returned without quotes, while one containing a space, like "A
    // B" below, is quoted.
    EXPECT_EQ(List.DecodeEmailField("from"), "Jörg <j@x.org>");
    EXPECT_EQ(DecodeEmail("j@x.org", "utf-8"), "j@x.org");
    EXPECT_EQ(DecodeEmail("\"=?utf-8?Q?A_B?=\" <ab@x.org>", "utf-8"), "\"A B\" <ab@x.org>");
    EXPECT_EQ(List.DecodeField("missing"), "");
}

TEST(Rfc2231HeaderEncoder, EncodesAndDecodesValues) {
    TqmRfc2231HeaderEncoder encoder;
    EXPECT_EQ(encoder.EncodeValue("a b;c=d%e'f\"g(h)", "utf-8", ""),
              "utf-8''a%20b%3Bc%3Dd%25e%27f%22g%28h%29");
    EXPECT_EQ(encoder.CharSet(), "utf-8");
    // Without a character set the value passes through unencoded and the language is discarded:
    // Language() is empty although "en" was given.
    EXPECT_EQ(encoder.EncodeValue("as is", "", "en"), "as is");
    EXPECT_EQ(encoder.Language(), "");

    // Decoding takes the character set and language from the prefix and stores them in the
    // encoder, replacing those of the call before.
    EXPECT_EQ(encoder.DecodeValue("iso-8859-1'fr'caf%E9"), "café");
    EXPECT_EQ(encoder.CharSet(), "iso-8859-1");
    EXPECT_EQ(encoder.Language(), "fr");
    EXPECT_EQ(encoder.DecodeValue("no%20prefix"), "no%20prefix");

    std::string charSet, value, language;
    // A prefix needs two apostrophes. With just one, ParseValue returns false and hands back the
    // whole text as the value, which is also why "no%20prefix" above keeps its escape.
    EXPECT_FALSE(encoder.ParseValue("one'apostrophe", charSet, value, language));
    EXPECT_EQ(value, "one'apostrophe");
    EXPECT_EQ(encoder.FormatValue("v", "cs", "la"), "cs'la'v");
}

TEST(PercentEncoder, Escapes) {
    TqmPercentEncoder encoder;
    const std::string bytes = "a%zz%41%4";
    const TqmByteArray decoded = encoder.Decode(bytes);
    // A "%" before a non-hexadecimal character stays, later escapes still decode,
    // and an escape cut off by the end is dropped.
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "a%zzA");
    EXPECT_EQ(encoder.Decode("%e9%E9").size(), 2u);
    EXPECT_EQ(encoder.Encode(TqmByteArray{'a', ' ', 0xE9, '%'}), "a%20%E9%25");
    // With escapes kept, a "%" followed by two hexadecimal digits is left alone, so %41 survives;
    // the "%" before "x" starts no escape and becomes %25.
    encoder.SetKeepEscapes(true);
    EXPECT_EQ(encoder.Encode(TqmByteArray{'%', '4', '1', '%', 'x'}), "%41%25x");
    // The given set decides which characters are escaped: "a" becomes %61, its byte value in
    // hexadecimal, and "b" stays.
    encoder.SetUnsafeChars("a");
    EXPECT_EQ(encoder.EncodeString("ab", "utf-8"), "%61b");
    EXPECT_EQ(encoder.EncodeString("", "utf-8"), "");
    EXPECT_EQ(encoder.DecodeString("caf%C3%A9", "utf-8"), "café");
}

TEST(MailHeaderEncoding, UnitHelpers) {
    EXPECT_TRUE(IsExtendedName("filename*"));
    EXPECT_FALSE(IsExtendedName("filename"));
    EXPECT_FALSE(IsExtendedName(""));
    EXPECT_EQ(GetEncodingByLetter("b"), cmBase64);
    EXPECT_EQ(GetEncodingByLetter("Q"), cmQuotedPrintable);
    EXPECT_EQ(GetEncodingByLetter("x"), cmNone);
    EXPECT_EQ(GetEncodingByLetter(""), cmNone);

    TStringList pieces;
    SplitForEncoding("abcdefghij", 25, pieces, 10);
    EXPECT_EQ(pieces.Lines(), (std::vector<std::string>{"abc", "def", "ghi", "j"}));
    // Uses the same list again and expects a single entry, so the pieces of the earlier call must
    // be cleared rather than added to.
    SplitForEncoding("abc", 25, pieces, 0);
    EXPECT_EQ(pieces.Lines(), (std::vector<std::string>{"abc"}));
}

// The header is read ahead in blocks; the stream is left where the body
// begins, also when a read ends between the CR and LF of the blank line.
TEST(ReadHeaderLines, StopsAfterTheBlankLine) {
    const std::string longLine = "X: " + std::string(40000, 'a');
    // BodyAt counts the bytes up to and including the blank line's break: "A: 1\r\nB: 2\r\n\r\n"
    // is 4+2+4+2+2 = 14. When a read ends in the blank line's CR, the next byte decides: an LF
    // belongs to the break and gives 8, whereas "b" is body and leaves the position at 7.
    const struct {
        const char* Name;
        std::vector<std::string> Reads;
        std::vector<std::string> Lines;
        int64_t BodyAt;
    } cases[] = {
        {"CRLF", {"A: 1\r\nB: 2\r\n\r\nbody\r\n"}, {"A: 1", "B: 2", ""}, 14},
        {"LF", {"A: 1\n\nbody"}, {"A: 1", ""}, 6},
        {"lone CR", {"A: 1\r\rbody"}, {"A: 1", ""}, 6},
        {"blank line's CRLF split between reads", {"A: 1\r\n\r", "\nbody"}, {"A: 1", ""}, 8},
        {"blank line's CR at a read's end, no LF", {"A: 1\r\n\r", "body"}, {"A: 1", ""}, 7},
        {"line split between reads", {"A:", " 1\r\n\r\n"}, {"A: 1", ""}, 8},
        {"long line", {longLine + "\r\n\r\nb"}, {longLine, ""}, int64_t(longLine.size()) + 4},
        {"no body", {"A: 1\r\n"}, {"A: 1"}, 6},
        {"no final break", {"A: 1"}, {"A: 1"}, 4},
        {"blank line first", {"\r\nbody"}, {""}, 2},
        {"empty", {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TPiecesStream stream(c.Reads);
        TStringList lines;
        ReadHeaderLines(stream, lines);
        // The blank line is stored as a final empty entry, so its absence, as in the "no body"
        // case, tells that the input ended before the header did.
        EXPECT_EQ(lines.Lines(), c.Lines);
        // Whatever was read ahead beyond the blank line must be given back, or the caller would
        // lose the start of the body.
        EXPECT_EQ(stream.Position(), c.BodyAt);
    }
}

} // namespace
