/*
 * Builds DKIM-Signature fields on a small in-memory message, reads them back and checks the
 * refusals, with fixed strings in place of computed hashes and signatures. The usual path is
 * FillMinimal, then BuildSignatureField, which puts a field with an empty b= above the message,
 * then SetSignature and SetSignatureValue, which write b= into that top field. FieldValue and
 * ParseSignatureField then read the tags back into a fresh object. The order matters:
 * SetSignatureValue raises an error when the message has no signature field yet. Tests share only
 * the constant and the helpers, since each makes its own signature objects and message.
 */
#include "postgauge/dkim/qmDkimSignature.h"

#include <gtest/gtest.h>

#include <functional>

#include "postgauge/text/qmUtils.h"

using namespace qm;

namespace {

// Only carried from setter to tag and back; no test here compares it with the body of Message().
const std::string BodyHash = "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=";

// Returns a new list on each call, so a test may change its copy and still compare it with a fresh
// one. The empty line ends the header.
TStringList Message() {
    return TStringList(
        {"From: Jane <jane@example.org>", "To: joe@example.net", "Subject: Hi", "", "Hello."});
}

// The time properties hold local time while the t= and x= tags hold Unix seconds. Converting both
// ways in the helpers lets the tests state plain Unix numbers whatever the time zone of the
// machine.
TDateTime LocalFromUnix(int64_t seconds) {
    return GlobalTimeToLocalTime(UnixToDateTime(seconds));
}

int64_t UnixFromLocal(TDateTime local) {
    return DateTimeToUnix(LocalTimeToGlobalTime(local));
}

// Sets what BuildSignatureField insists on and leaves the optional tags unset, so a test that
// spoils one value afterwards has exactly one reason for a refusal.
void FillMinimal(TqmDkimSignature& signature) {
    signature.SetVersion(1);
    signature.SetSignatureAlgorithm("rsa-sha256");
    signature.SetDomain("example.org");
    signature.SetSelector("sel");
    signature.SetSignedHeaderFields(TStringList({"From", "To", "Subject"}));
    signature.SetBodyHash(BodyHash);
}

// Passes only if the operation throws EqmDkimError with this very code. Finishing without an
// exception is recorded as a failure, and an exception of another type leaves the helper and fails
// the whole test.
void ExpectDkimError(int code, const std::function<void()>& operation) {
    try {
        operation();
        ADD_FAILURE() << "no error";
    } catch (const EqmDkimError& e) {
        EXPECT_EQ(e.ErrorCode(), code) << e.what();
    }
}

// The index counts header fields from the top of the message. New signatures are put at the top,
// so 0 is the newest one and 1 the field below it.
std::string FieldValue(TStrings& lines, int index = 0) {
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    return list.GetDecodedFieldValue(index);
}

} // namespace

TEST(DkimSignatureTest, BuildWritesTheTagsInOrderAtTheTop) {
    TqmDkimSignature signature;
    FillMinimal(signature);
    signature.SetCanonicalization("relaxed/simple");
    TStringList lines = Message();
    // 76 is the longest line allowed. The first expected line has 74 characters, so h= has to move
    // to the next one. That line has 68 and " b=" would still fit with 71, yet b= starts a line of
    // its own.
    signature.BuildSignatureField(lines, 76);
    const TStringList expected(
        {"DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=sel; c=relaxed/simple;",
         "\th=From:To:Subject; bh=" + BodyHash + ";", "\tb=", "From: Jane <jane@example.org>",
         "To: joe@example.net", "Subject: Hi", "", "Hello."});
    EXPECT_EQ(lines.Lines(), expected.Lines());
}

TEST(DkimSignatureTest, BuildAndParseKeepEveryTag) {
    TqmDkimSignature built;
    FillMinimal(built);
    built.SetCanonicalization("relaxed/relaxed");
    built.SetBodyLength(1234);
    built.SetPublicKeyLocation("dns/txt");
    built.SetUserIdentity("jane;x@m\xc3\xbcnchen.example.org");
    // Replaces the domain from FillMinimal. The blanks around it are trimmed and the non-ASCII
    // label is written in its xn-- form. In the user identity above only the part after the "@" is
    // converted; the ";" before it is escaped as =3B so that it does not end the tag.
    built.SetDomain(" m\xc3\xbcnchen.example.org ");
    built.SetSignatureTimestamp(LocalFromUnix(1700000000));
    built.SetSignatureExpiration(LocalFromUnix(1700086400));
    // A "|" inside a copied value must not split it.
    built.SetCopiedHeaderFields(
        TStringList({"Subject: Club | meeting", "\tcontinued", "From: Jane <jane@example.org>"}));
    TStringList lines = Message();
    built.BuildSignatureField(lines, 76);
    // 344 characters need several lines of at most 76, so reading the signature back also shows
    // that the folds inside b= are removed.
    built.SetSignature(std::string(344, 'A'));
    built.SetSignatureValue(lines, 76);

    TqmDkimSignature parsed;
    parsed.ParseSignatureField(FieldValue(lines));
    EXPECT_EQ(parsed.Version(), 1);
    EXPECT_EQ(parsed.SignatureAlgorithm(), "rsa-sha256");
    EXPECT_EQ(parsed.Domain(), "xn--mnchen-3ya.example.org");
    EXPECT_EQ(parsed.Selector(), "sel");
    EXPECT_EQ(parsed.Canonicalization(), "relaxed/relaxed");
    EXPECT_EQ(parsed.BodyLength(), 1234);
    EXPECT_EQ(parsed.PublicKeyLocation(), "dns/txt");
    EXPECT_EQ(parsed.UserIdentity(), "jane;x@xn--mnchen-3ya.example.org");
    EXPECT_EQ(UnixFromLocal(parsed.SignatureTimestamp()), 1700000000);
    EXPECT_EQ(UnixFromLocal(parsed.SignatureExpiration()), 1700086400);
    EXPECT_EQ(parsed.SignedHeaderFields().Lines(), built.SignedHeaderFields().Lines());
    EXPECT_EQ(parsed.CopiedHeaderFields().Lines(), built.CopiedHeaderFields().Lines());
    EXPECT_EQ(parsed.BodyHash(), BodyHash);
    EXPECT_EQ(parsed.Signature(), built.Signature());
    // The raw tags as other verifiers read them.
    const std::string value = FieldValue(lines);
    EXPECT_NE(value.find("t=1700000000;"), std::string::npos) << value;
    EXPECT_NE(value.find("x=1700086400;"), std::string::npos) << value;
    EXPECT_NE(value.find("i=jane=3Bx@xn--mnchen-3ya.example.org;"), std::string::npos) << value;
    // The three copied lines are two fields. The line break and tab of the folded Subject become
    // =0D=0A=09 inside its value, and the "|" of the text becomes =7C, which leaves the bare "|"
    // as the separator before From.
    EXPECT_NE(value.find("z=Subject:=20Club=20=7C=20meeting=0D=0A=09continued|From:=20Jane"),
              std::string::npos)
        << value;
}

TEST(DkimSignatureTest, TagValuesEndingInAColonKeepTheirSeparator) {
    // The fuzzer's finds: an h= value ending in ":" (an empty last name) took the
    // next tag into it ("h=from:subject: bh=...").
    for (const char* value : {"v=1; a=rsa-sha256; d=example.org; s=sel; h=from:subject:; bh=abc=",
                              "v=1;a=r;s=l;d=e;bh=g;h=:"}) {
        TqmDkimSignature parsed;
        parsed.ParseSignatureField(value);
        TStringList lines = Message();
        // The parsed text has no signature value, and building does not need one: it writes b=
        // empty.
        parsed.BuildSignatureField(lines, 76);
        TqmDkimSignature again;
        again.ParseSignatureField(FieldValue(lines));
        EXPECT_EQ(again.SignedHeaderFields().Lines(), parsed.SignedHeaderFields().Lines()) << value;
        EXPECT_EQ(again.BodyHash(), parsed.BodyHash()) << value;
        EXPECT_NE(FieldValue(lines).find(":;"), std::string::npos) << FieldValue(lines);
    }
}

TEST(DkimSignatureTest, SignatureValueGoesIntoTheTopFieldFolded) {
    TqmDkimSignature first;
    FillMinimal(first);
    TStringList lines = Message();
    first.BuildSignatureField(lines, 76);
    first.SetSignature("first");
    first.SetSignatureValue(lines, 76);
    // A second signature goes above the first, and its b= is its own.
    TqmDkimSignature second;
    FillMinimal(second);
    second.SetSelector("other");
    second.BuildSignatureField(lines, 76);
    // 342 characters with "+", "/" and "=" among them, set with a blank at each end. The parsed
    // value must equal the bare text, so neither those blanks nor the folds may survive.
    const std::string base64 = "Zm9vYmFy" + std::string(330, 'x') + "+/8=";
    second.SetSignature(" " + base64 + " ");
    second.SetSignatureValue(lines, 76);

    TqmDkimSignature top, below;
    top.ParseSignatureField(FieldValue(lines, 0));
    below.ParseSignatureField(FieldValue(lines, 1));
    EXPECT_EQ(top.Selector(), "other");
    EXPECT_EQ(top.Signature(), base64);
    EXPECT_EQ(below.Selector(), "sel");
    EXPECT_EQ(below.Signature(), "first");
    // Checks the whole message, so the limit must also hold for the older signature that was
    // pushed down.
    for (int i = 0; i < lines.Count(); ++i)
        EXPECT_LE(lines[i].size(), 76u) << lines[i];

    // The two errors have different causes. A signature of blanks counts as missing and is a
    // parameter error even though the message has a field to fill. A usable signature on a message
    // without a DKIM-Signature field is a format error.
    TqmDkimSignature empty;
    FillMinimal(empty);
    empty.SetSignature("  ");
    ExpectDkimError(DKIM_ERR_PARAMETERS, [&] { empty.SetSignatureValue(lines, 76); });
    TStringList unsigned_ = Message();
    empty.SetSignature("abc");
    ExpectDkimError(DKIM_ERR_FORMAT, [&] { empty.SetSignatureValue(unsigned_, 76); });
}

TEST(DkimSignatureTest, BuildRefusesBadParametersAndLeavesTheMessageAlone) {
    const struct {
        const char* Name;
        std::function<void(TqmDkimSignature&)> Spoil;
    } cases[] = {
        {"negative version", [](TqmDkimSignature& s) { s.SetVersion(-1); }},
        {"no algorithm", [](TqmDkimSignature& s) { s.SetSignatureAlgorithm(" "); }},
        {"no domain", [](TqmDkimSignature& s) { s.SetDomain(""); }},
        {"no selector", [](TqmDkimSignature& s) { s.SetSelector(""); }},
        {"no signed fields", [](TqmDkimSignature& s) { s.SignedHeaderFields().Clear(); }},
        {"no body hash", [](TqmDkimSignature& s) { s.SetBodyHash(""); }},
        {"expires before it is made",
         [](TqmDkimSignature& s) {
             // Equal times are enough for a refusal: the expiration has to be later than the
             // timestamp.
             s.SetSignatureTimestamp(LocalFromUnix(1700000000));
             s.SetSignatureExpiration(LocalFromUnix(1700000000));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmDkimSignature signature;
        FillMinimal(signature);
        c.Spoil(signature);
        TStringList lines = Message();
        ExpectDkimError(DKIM_ERR_PARAMETERS, [&] { signature.BuildSignatureField(lines, 76); });
        // The parameters must be checked before the field is inserted, or a refused build would
        // leave a partial signature in the caller's message.
        EXPECT_EQ(lines.Lines(), Message().Lines());
    }
}

TEST(DkimSignatureTest, ParseErrors) {
    // Holds the other tags a signature needs, so that v= alone decides whether the parse fails.
    // The last check of this test shows that the same text parses with "v=2" in front.
    const std::string rest = "; a=rsa-sha256; d=example.org; s=sel; h=from; bh=x; b=y";
    const char* bad[] = {
        "a=rsa-sha256; d=example.org; s=sel; h=from; bh=x; b=y", // no v
        "v=0",
        "v=one",
        "v=1.0",
        "v=",
    };
    for (const char* version : bad) {
        TqmDkimSignature signature;
        // The first entry is already a complete value without v= and is used as it stands; the
        // others are only a v= tag and get the rest appended, as in "v=0; a=rsa-sha256; ...".
        const std::string value =
            std::string(version).find("a=") == 0 ? std::string(version) : version + rest;
        ExpectDkimError(DKIM_ERR_FORMAT, [&] { signature.ParseSignatureField(value); });
    }
    const char* missing[] = {"v=1; d=example.org; s=sel; h=from",
                             "v=1; a=rsa-sha256; s=sel; h=from",
                             "v=1; a=rsa-sha256; d=example.org; h=from",
                             "v=1; a=rsa-sha256; d=example.org; s=sel",
                             "v=1; a=rsa-sha256; d=example.org; s=sel; h= ",
                             "v=1; a=rsa-sha256; d=example.org; s=sel; h=from; l=-1",
                             "v=1; a=rsa-sha256; d=example.org; s=sel; h=from; l=12a"};
    for (const char* value : missing) {
        TqmDkimSignature signature;
        ExpectDkimError(DKIM_ERR_FORMAT, [&] { signature.ParseSignatureField(value); });
    }
    // Another version parses; refusing it is the verifier's business.
    TqmDkimSignature signature;
    signature.ParseSignatureField("v=2" + rest);
    EXPECT_EQ(signature.Version(), 2);
}

TEST(DkimSignatureTest, ParseDetails) {
    TqmDkimSignature signature;
    signature.ParseSignatureField("v=1; a=rsa-sha1; d=example.org; s=sel; h=From : To:Subject; "
                                  "t=1700000000123; x=soon; l=; bh=ab cd; b=ef\tgh");
    // Only the first 12 digits of a time stamp count; no number means none.
    EXPECT_EQ(UnixFromLocal(signature.SignatureTimestamp()), 170000000012);
    // Zero stands for "not given" here: "soon" is no number and the parse still succeeds. The
    // empty l= below likewise gives 0.
    EXPECT_EQ(signature.SignatureExpiration(), 0);
    EXPECT_EQ(signature.BodyLength(), 0);
    // Blanks around the colons are dropped and the names keep their case.
    EXPECT_EQ(signature.SignedHeaderFields().Lines(),
              TStringList({"From", "To", "Subject"}).Lines());
    EXPECT_EQ(signature.BodyHash(), "abcd");
    EXPECT_EQ(signature.Signature(), "efgh");
}

TEST(DkimSignatureTest, AlgorithmAndCanonicalizationNames) {
    const struct {
        std::string Algorithm, Hash;
    } algorithms[] = {{"rsa-sha1", "sha1"}, {"rsa-sha256", "sha256"}, {"ed25519-sha256", "sha256"}};
    for (const auto& c : algorithms) {
        TqmDkimSignature signature;
        signature.SetSignatureAlgorithm(c.Algorithm);
        EXPECT_EQ(signature.GetHashAlgorithm(), c.Hash);
    }
    // The setter accepts these names; the error comes when the hash is asked for. A name needs one
    // dash with text on both sides, so "rsa-sha-256" fails for its second dash.
    for (const char* bad : {"rsa", "rsa-sha-256", "", "rsa-", "-sha1"}) {
        TqmDkimSignature signature;
        signature.SetSignatureAlgorithm(bad);
        ExpectDkimError(DKIM_ERR_ALGORITHM, [&] { signature.GetHashAlgorithm(); });
    }
    const struct {
        std::string Canonicalization, Header, Body;
    } names[] = {
        {"relaxed/simple", "relaxed", "simple"},
        {"relaxed", "relaxed", "simple"},
        {"", "simple", "simple"},
        {"simple/relaxed", "simple", "relaxed"},
        {"a/b/c", "simple", "simple"},
    };
    // A single name applies to the header only and the body falls back to simple, so "relaxed"
    // gives relaxed and simple. An empty value or one with three parts gives simple for both,
    // without an error.
    for (const auto& c : names) {
        TqmDkimSignature signature;
        signature.SetCanonicalization(c.Canonicalization);
        EXPECT_EQ(signature.GetHeaderCanonicalization(), c.Header) << c.Canonicalization;
        EXPECT_EQ(signature.GetBodyCanonicalization(), c.Body) << c.Canonicalization;
    }
}

TEST(DkimSignatureTest, VerifyStatusAndList) {
    TqmDkimSignatureList list;
    TqmDkimSignature& first = list.Add();
    first.VerifyStatus().SetFailed("Body hash values differ", DKIM_ERR_BODY_HASH);
    EXPECT_EQ(first.VerifyStatus().Status(), dvsFailed);
    EXPECT_EQ(first.VerifyStatus().ErrorCode(), -13);
    // Clear also resets the verification result, so an object used again does not carry over an
    // old failure or its text.
    first.Clear();
    EXPECT_EQ(first.VerifyStatus().Status(), dvsNotVerified);
    EXPECT_EQ(first.VerifyStatus().StatusText(), "");
    list.Add().VerifyStatus().SetVerified();
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[1].VerifyStatus().Status(), dvsVerified);
    EXPECT_THROW(list.Items(2), EListError);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}
