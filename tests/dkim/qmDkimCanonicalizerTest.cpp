/*
 * Holds the relaxed and simple canonicalizers against dkimpy, against a plain rewrite of the
 * relaxed line rule and against texts written by hand. Messages go to the Python reference script
 * as JSON with hex texts; its canonical headers and bodies come back in the same order, and
 * ExpectSameAsDkimpy walks our canonicalizers through that order. Two more tests put the pieces to
 * use: a body hash cut at l= bytes, and a full signature made with canonicalizers, hash, RSA key
 * and field builder. Without dkimpy the tests that need it are skipped.
 */
#include "postgauge/dkim/qmDkimCanonicalizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "postgauge/dkim/qmDkimSignature.h"
#include "postgauge/dkim/qmRsaSignature.h"
#include "postgauge/security/qmCryptHash.h"
#include "postgauge/text/qmEncoder.h"
#include "qmDkimTestTools.h"

using namespace qm;

using qmtest::Quote;

namespace {

// Any name but "relaxed" gives the simple canonicalizer, which is also DKIM's default.
std::unique_ptr<TqmDkimCanonicalizer> Canonicalizer(const std::string& name) {
    if (name == "relaxed")
        return std::make_unique<TqmDkimRelaxedCanonicalizer>();
    return std::make_unique<TqmDkimSimpleCanonicalizer>();
}

TStringList Split(const std::string& text) {
    TStringList lines;
    lines.SetText(text);
    return lines;
}

std::string Hex(std::string_view text) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string hex;
    // The bytes are read as unsigned so that values from 0x80 up cannot index Digits below zero. A
    // carriage return, 13, becomes "0d".
    for (unsigned char c : text) {
        hex += Digits[c >> 4];
        hex += Digits[c & 15];
    }
    return hex;
}

std::string FromHex(const std::string& hex) {
    std::string text;
    // Takes two digits at a time, "0d" giving 13 again; a lone digit at the end is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        text += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
}

// Messages with the shapes that trouble canonicalizers: folded and repeated
// fields, white space at line ends and in runs, empty and blank-only bodies.
const char* const Messages[] = {
    "Received: from a by b;\r\n\tMon, 1 Jan 2024 00:00:00 +0000\r\n"
    "Received:  from c   by d\r\n"
    "From: Jane Doe\r\n  <jane@example.org>\r\n"
    "To:   joe@example.net  ,\r\n\t ann@example.net   \r\n"
    "Subject:\tHello    World\t \r\n"
    "X-Empty:\r\n"
    "X-Blank:   \r\n"
    "x-MIXED-case: Value\r\n"
    "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
    "\r\n"
    "  Leading spaces  and   tabs\there  \r\n"
    "\t\r\n"
    "line with trailing tab\t\r\n"
    "\r\n"
    "middle  \r\n"
    "  \r\n"
    "\r\n"
    "\r\n",
    "From: a@example.org\r\nSubject: empty body\r\n\r\n",
    "From: a@example.org\r\nSubject: header only\r\n",
    "From: a@example.org\r\n\r\n\r\n \r\n\t\r\n\r\n",
    "From: a@example.org\r\n\r\nno line end at the end",
    "From: a@example.org\r\n\r\n\r\n\r\nleading empty lines\r\n",
};

// A name given again asks for the next field of that name further up. Messages[0] has two Received
// fields and one From, so the third "received" and the second "from" find nothing there, like
// "missing". The mixed spellings test that case does not matter.
const std::vector<std::string> Names = {"received",     "Received", "received", "From",
                                        "to",           "SUBJECT",  "x-empty",  "x-blank",
                                        "X-Mixed-Case", "date",     "missing",  "from"};

std::string JsonNames() {
    std::string json;
    for (const std::string& name : Names)
        json += (json.empty() ? "\"" : ",\"") + name + "\"";
    return "[" + json + "]";
}

struct TCanonical {
    std::string Headers, Body;
};

// dkimpy's canonical headers (of Names) and body of each message, in the order
// of messages and, for each, "simple" then "relaxed".
std::vector<TCanonical> DkimpyCanonical(const std::string& python,
                                        const std::vector<std::string>& messages) {
    // Two cases per message, simple before relaxed; the caller relies on this order. Hex keeps
    // line ends, tabs and quotes out of the JSON text.
    std::string input;
    for (const std::string& message : messages)
        for (const char* canon : {"simple", "relaxed"})
            input += std::string(input.empty() ? "" : ",") + "{\"message\":\"" + Hex(message) +
                     "\",\"canonicalization\":\"" + canon + "\",\"headers\":" + JsonNames() + "}";
    qmtest::TTempDir dir;
    qmtest::WriteText(dir.File("cases.json"), "[" + input + "]");
    int status = 0;
    const std::string output = qmtest::Run(
        python + " " + Quote(qmtest::SourceFile("tests/dkim/qmDkimCanonicalizerReference.py")) +
            " canon < " + Quote(dir.File("cases.json")),
        status);
    // Not an ASSERT, since the function returns a value. After a failed run the caller's check of
    // the number of texts stops the comparison.
    EXPECT_EQ(status, 0) << output;
    // Found by hand: std::regex recurses per character and overflows the
    // stack on hex texts this long.
    const auto hexAfter = [&output](const std::string& key, size_t& at) {
        // Looks for the key from the position given and moves that to the first hex digit. The
        // five added are the two quotes around the key, colon, blank and opening quote, so "body"
        // moves it 9 characters on. If nothing is found the position is npos.
        at = output.find("\"" + key + "\": \"", at);
        if (at == std::string::npos)
            return false;
        at += key.size() + 5;
        return true;
    };
    std::vector<TCanonical> texts;
    size_t at = 0;
    while (hexAfter("headers", at)) {
        const size_t headers = at;
        if (!hexAfter("body", at))
            break;
        texts.push_back({FromHex(output.substr(headers, output.find('"', headers) - headers)),
                         FromHex(output.substr(at, output.find('"', at) - at))});
    }
    return texts;
}

// GTEST_SKIP and ASSERT_EQ return from this helper alone, so a test has to call it as its last
// step.
void ExpectSameAsDkimpy(const std::vector<std::string>& messages) {
    const std::string python = qmtest::DkimPython();
    if (python.empty())
        GTEST_SKIP() << "dkimpy (python3-dkim) is not installed";
    const std::vector<TCanonical> expected = DkimpyCanonical(python, messages);
    ASSERT_EQ(expected.size(), 2 * messages.size());
    TStringList names;
    for (const std::string& name : Names)
        names.Add(name);
    size_t next = 0;
    for (const std::string& message : messages) {
        for (const char* canon : {"simple", "relaxed"}) {
            SCOPED_TRACE(std::string(canon) + " of " + message.substr(0, 200));
            TStringList lines = Split(message);
            const auto canonicalizer = Canonicalizer(canon);
            EXPECT_EQ(canonicalizer->CanonicalizeHeaders(lines, names), expected[next].Headers);
            EXPECT_EQ(canonicalizer->CanonicalizeBody(lines), expected[next].Body);
            ++next;
        }
    }
}

} // namespace

TEST(DkimCanonicalizerTest, MatchesDkimpy) {
    ExpectSameAsDkimpy(std::vector<std::string>(std::begin(Messages), std::end(Messages)));
}

// Bodies larger than one block of the streaming canonicalizer: a line longer
// than a block, runs of white space at every offset of a 16-byte chunk, and
// runs of empty and blank lines that reach across a block's end.
TEST(DkimCanonicalizerTest, LargeBodiesMatchDkimpy) {
    std::string text;
    for (int k = 0; text.size() < 3 * TqmDkimCanonicalizer::BodyBlockSize; ++k) {
        // The parts repeat with periods 37, 5, 2, 3 and 7, so the runs drift over the chunk
        // offsets. For k = 1 the line is one "a", two tabs, "b" and a blank.
        text += std::string(size_t(k % 37), 'a') + std::string(size_t(k % 5 + 1), " \t"[k % 2]) +
                "b" + std::string(size_t(k % 3), ' ') + (k % 7 == 0 ? "\tc" : "") + "\r\n";
        if (k % 1000 == 999)
            for (int e = 0; e < 3000; ++e)
                text += e % 500 == 0 ? " \t \r\n" : "\r\n";
    }
    const std::string header = "From: a@example.org\r\nSubject: large\r\n\r\n";
    // The first has the long line ahead of the rest. In the second a block of blanks closes the
    // body: relaxed reduces it to an empty line and drops it with the others, while simple keeps
    // it. The third begins with a block of bare line feeds.
    ExpectSameAsDkimpy({
        header + std::string(TqmDkimCanonicalizer::BodyBlockSize + 100, 'x') + "  \r\n" + text,
        header + text + std::string(TqmDkimCanonicalizer::BodyBlockSize, ' ') + "\r\n\r\n",
        header + std::string(TqmDkimCanonicalizer::BodyBlockSize, '\n') + "end\r\n",
    });
}

// The vector code takes a line in chunks (sixteen bytes, the end as a chunk
// that overlaps the one before; or sixty-four, the end by a masked load):
// every length up to a few chunks, with blanks and tabs in runs at random
// places, against the rule written out plainly, with and without it.
TEST(DkimCanonicalizerTest, RelaxedLinesOfEveryLength) {
    // Emits one blank at the start of a run and nothing for the rest, so at most one blank is left
    // to take off the end: "a \t b\t" gives "a b". A run at the start of the line stays as one
    // blank.
    const auto plain = [](const std::string& line) {
        std::string result;
        bool inRun = false;
        for (const char c : line) {
            const bool white = c == ' ' || c == '\t';
            if (white && !inRun)
                result += ' ';
            else if (!white)
                result += c;
            inRun = white;
        }
        if (!result.empty() && result.back() == ' ')
            result.pop_back();
        return result;
    };
    // A fixed seed makes a failing line come again in the next run. The generator runs on across
    // both passes, so the code with and without vectors sees different lines.
    std::mt19937 random(19);
    for (const bool vector : {true, false}) {
        TqmDkimRelaxedCanonicalizer relaxed;
        relaxed.SetVectorCode(vector);
        // Up to 150 bytes means nine chunks of 16 with 6 left over, or two of 64 with 22 left
        // over.
        for (size_t length = 0; length <= 150; ++length)
            for (int round = 0; round < 40; ++round) {
                std::string line(length, 'x');
                for (char& c : line)
                    c = "ab \t"[random() % (round % 2 == 0 ? 4 : 3)];
                const std::string canonical = plain(line);
                ASSERT_EQ(relaxed.CanonicalizeBodyLine(line), canonical)
                    << '"' << line << '"' << vector;
                // The same line as part of a body. The "end" line behind it is needed: without it
                // a line that becomes empty would be dropped as a trailing empty line.
                TStringList lines = Split("From: a\r\n\r\n" + line + "\r\nend\r\n");
                ASSERT_EQ(relaxed.CanonicalizeBody(lines),
                          (canonical.empty() ? "\r\n" : canonical + "\r\n") + "end\r\n")
                    << '"' << line << '"' << vector;
            }
    }
}

TEST(DkimCanonicalizerTest, Examples) {
    // The blank before the colon in "Subject :" goes away in relaxed form and stays in simple
    // form, and the name matches either way.
    TStringList lines = Split("Received: lower?\r\nSubject :  Hello   World \r\nReceived: x\r\n"
                              "\tfolded  \r\n\r\na  b \r\n\r\n\r\n");
    const struct {
        const char* Canon;
        TStringList Names;
        std::string Header, Body;
    } cases[] = {
        // The lower Received first, then the upper one; a third adds nothing.
        {"simple",
         {"received", "received", "received"},
         "Received: x\r\n\tfolded  \r\nReceived: lower?\r\n",
         "a  b \r\n"},
        {"relaxed",
         {"received", "received", "received"},
         "received:x folded\r\nreceived:lower?\r\n",
         "a b\r\n"},
        {"relaxed", {"Subject"}, "subject:Hello World\r\n", "a b\r\n"},
        {"simple", {"Subject"}, "Subject :  Hello   World \r\n", "a  b \r\n"},
    };
    for (const auto& c : cases) {
        const auto canonicalizer = Canonicalizer(c.Canon);
        EXPECT_EQ(canonicalizer->CanonicalizeHeaders(lines, c.Names), c.Header) << c.Canon;
        EXPECT_EQ(canonicalizer->CanonicalizeBody(lines), c.Body) << c.Canon;
    }
    // With no body simple gives one line end and relaxed gives nothing, as DKIM defines them. A
    // body of empty lines alone comes to the same in simple form.
    TStringList empty = Split("From: a\r\n\r\n");
    EXPECT_EQ(TqmDkimSimpleCanonicalizer().CanonicalizeBody(empty), "\r\n");
    EXPECT_EQ(TqmDkimRelaxedCanonicalizer().CanonicalizeBody(empty), "");
    TStringList blank = Split("From: a\r\n\r\n\r\n\r\n");
    EXPECT_EQ(TqmDkimSimpleCanonicalizer().CanonicalizeBody(blank), "\r\n");
    EXPECT_EQ(TqmDkimRelaxedCanonicalizer().CanonicalizeHeader(lines, "SUBJECT"),
              "subject:Hello World\r\n");
}

TEST(DkimCanonicalizerTest, FieldNamesHoldingEquals) {
    // The fuzzer's find: names "a=b" and "a" over a field named "a=b".
    TStringList lines = Split("a=b: x\r\n\r\nbody\r\n");
    // The first "a=b" finds the field, "a" is another name and must not match it, and the repeated
    // "a=b" has no second field left, so the results hold the field once.
    const TStringList names({"a=b", "a", "a=b"});
    EXPECT_EQ(TqmDkimRelaxedCanonicalizer().CanonicalizeHeaders(lines, names), "a=b:x\r\n");
    EXPECT_EQ(TqmDkimSimpleCanonicalizer().CanonicalizeHeaders(lines, names), "a=b: x\r\n");
}

TEST(DkimCanonicalizerTest, SignatureFieldByIndex) {
    // The field just written at the top, not the lowest of its name.
    TStringList lines = Split("DKIM-Signature: v=1; s=new;\r\n\tb=\r\nDKIM-Signature: v=1; "
                              "s=old; b=x\r\nFrom: a\r\n\r\nbody\r\n");
    // Index 0 is the top field, the one being signed. Looking it up by name would take the lowest
    // field of that name, here the old signature, and the hash would cover the wrong text.
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    TqmDkimRelaxedCanonicalizer relaxed;
    EXPECT_EQ(relaxed.CanonicalizeField(list, 0), "dkim-signature:v=1; s=new; b=\r\n");
    EXPECT_EQ(relaxed.CanonicalizeHeader(lines, "dkim-signature"),
              "dkim-signature:v=1; s=old; b=x\r\n");
    TqmDkimSimpleCanonicalizer simple;
    EXPECT_EQ(simple.CanonicalizeField(list, 0), "DKIM-Signature: v=1; s=new;\r\n\tb=\r\n");
}

// dkimpy signs with l=, the body then grows; the canonical body cut to l= bytes
// still gives the body hash dkimpy wrote.
TEST(DkimCanonicalizerTest, BodyLengthCutMatchesDkimpy) {
    REQUIRE_OPENSSL_TOOL();
    const std::string python = qmtest::DkimPython();
    if (python.empty())
        GTEST_SKIP() << "dkimpy (python3-dkim) is not installed";
    const std::string message = "From: a@example.org\r\nSubject: l=\r\n\r\nFirst  line \r\n"
                                "second\r\n\r\n\r\n";
    qmtest::TTempDir dir;
    qmtest::WriteText(dir.File("message"), message);
    int status = 0;
    const std::string field = qmtest::Run(
        python + " " + Quote(qmtest::SourceFile("tests/dkim/qmDkimCanonicalizerReference.py")) +
            " sign-length " + Quote(qmtest::OpenSslKeyFiles()->File("private.der")) +
            " sel example.org < " + Quote(dir.File("message")),
        status);
    ASSERT_EQ(status, 0) << field;
    // The signed body is "First line" and "second" in relaxed form, 12 + 8 = 20 bytes with line
    // ends. The lines added behind it make the empty lines in between count, yet the first 20
    // bytes stay as they were.
    TStringList signedLines = Split(field + message + "appended\r\n  more  \r\n");
    TqmDkimHeaderFieldList list;
    list.Parse(0, signedLines);
    TqmDkimSignature signature;
    signature.ParseSignatureField(list.GetDecodedFieldValue(0));
    ASSERT_GT(signature.BodyLength(), 0);
    std::string body = TqmDkimRelaxedCanonicalizer().CanonicalizeBody(signedLines);
    // Makes sure that resize cuts the body and does not pad it with zero bytes.
    ASSERT_GT(body.size(), size_t(signature.BodyLength()));
    body.resize(size_t(signature.BodyLength()));
    TqmSha256 hash;
    hash.Init();
    hash.Update(qmtest::Bytes(body));
    TqmByteArray digest;
    hash.Done(digest);
    EXPECT_EQ(TqmEncoder::QuickEncodeBytesInline(digest, cmBase64), signature.BodyHash());
}

namespace {

struct TSignCase {
    const char* Algorithm;
    const char* Canonicalization;
};

// Signs as a DKIM signer does, from the pieces alone: body hash, the field
// with an empty b=, the signed fields and that field hashed, then b= filled in.
std::string SignWithOurPieces(const TSignCase& c, const std::string& message) {
    TStringList lines = Split(message);
    TqmDkimSignature signature;
    signature.SetVersion(1);
    signature.SetSignatureAlgorithm(c.Algorithm);
    signature.SetCanonicalization(c.Canonicalization);
    signature.SetDomain("example.org");
    signature.SetSelector("sel");
    signature.SetUserIdentity("jane@mail.example.org");
    signature.SetSignatureTimestamp(Now());
    // Received is named twice for the two fields in Messages[0]. The second From has no field to
    // match, so it adds nothing to the hash, but a From field added later would break the
    // signature.
    signature.SetSignedHeaderFields(
        TStringList({"Received", "Received", "From", "To", "Subject", "Date", "Message-ID",
                     "MIME-Version", "Content-Type", "Reply-To", "From"}));
    // The bar separates entries in z=, so the one inside Subject has to be encoded by the builder.
    signature.SetCopiedHeaderFields(
        TStringList({"From: Jane Doe <jane@example.org>",
                     "Subject: Club | meeting on Don't-Forget day", "\tcontinued"}));
    const bool sha1 = std::string_view(c.Algorithm) == "rsa-sha1";
    std::unique_ptr<TqmHash> hash;
    std::unique_ptr<TqmSignatureRsa> rsa;
    if (sha1) {
        hash = std::make_unique<TqmSha1>();
        rsa = std::make_unique<TqmSignatureRsaSha1>();
    } else {
        hash = std::make_unique<TqmSha256>();
        rsa = std::make_unique<TqmSignatureRsaSha256>();
    }
    const auto body = Canonicalizer(signature.GetBodyCanonicalization());
    const auto header = Canonicalizer(signature.GetHeaderCanonicalization());
    hash->Init();
    hash->Update(qmtest::Bytes(body->CanonicalizeBody(lines)));
    TqmByteArray digest;
    hash->Done(digest);
    // bh= is part of the field that is signed, so it has to be set before the field is built.
    signature.SetBodyHash(TqmEncoder::QuickEncodeBytesInline(digest, cmBase64));
    // A narrow line makes every long tag fold.
    signature.BuildSignatureField(lines, 40);

    TqmCryptApiRsaKey key;
    key.Init();
    key.SetRsaPrivateKey(qmtest::ReadBytes(qmtest::OpenSslKeyFiles()->File("private.der")));
    rsa->Init();
    rsa->SetPrivateKey(key);
    // The message's fields come first and the signature field last, the order in which a verifier
    // hashes them.
    rsa->Update(header->CanonicalizeHeaders(lines, signature.SignedHeaderFields()));
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    // DKIM hashes the signature field without its closing line end, hence the trim; its b= is
    // still empty here.
    rsa->Update(TqmHeaderFieldList::TrimValue(header->CanonicalizeField(list, 0)));
    signature.SetSignature(TqmEncoder::QuickEncodeBytesInline(rsa->Sign(), cmBase64));
    // The width is the same as in the build above, because in simple form the folding of the field
    // is part of what was hashed.
    signature.SetSignatureValue(lines, 40);
    return lines.Text();
}

} // namespace

TEST(DkimCanonicalizerTest, SignatureFromOurPiecesVerifiesWithDkimpy) {
    REQUIRE_OPENSSL_TOOL();
    const std::string python = qmtest::DkimPython();
    if (python.empty())
        GTEST_SKIP() << "dkimpy (python3-dkim) is not installed";
    const TSignCase cases[] = {{"rsa-sha256", "relaxed/relaxed"},
                               {"rsa-sha256", "simple/simple"},
                               {"rsa-sha1", "relaxed/simple"},
                               {"rsa-sha256", ""}};
    qmtest::TTempDir dir;
    for (const TSignCase& c : cases) {
        SCOPED_TRACE(std::string(c.Algorithm) + " " + c.Canonicalization);
        const std::string message = SignWithOurPieces(c, Messages[0]);
        auto verify = [&](const std::string& text) {
            qmtest::WriteText(dir.File("signed"), text);
            int status = 0;
            return qmtest::Run(
                python + " " +
                    Quote(qmtest::SourceFile("tests/dkim/qmDkimCanonicalizerReference.py")) +
                    " verify " + Quote(qmtest::OpenSslKeyFiles()->File("spki.der")) + " < " +
                    Quote(dir.File("signed")),
                status);
        };
        EXPECT_EQ(verify(message), "verified\n") << message;
        std::string changed = message;
        // Changes a letter of the body alone, so the signed header fields still fit and the body
        // hash does not.
        changed.replace(changed.find("middle"), 1, "M");
        EXPECT_NE(verify(changed), "verified\n");
    }
}
