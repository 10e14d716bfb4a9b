// ARC chains sealed and validated by us: hops with RSA and Ed25519 keys, a
// changed message at each place in the chain, broken chain structures and the
// 50-instance limit.

#include "postgauge/dkim/qmArc.h"

#include <gtest/gtest.h>

#include <map>

#include "qmDkimTestSupport.h"

using namespace qm;

using qmtest::SampleMessage;

namespace {

// Fixture with two keys of its own. SetUpHop gives sealing and checking components the same
// callback into Keys, so a test takes a key out of use by erasing its entry.
class ArcTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_OPENSSL_TOOL();
        Ed25519.Init();
        Ed25519.GenerateKey();
        Keys["sel"] = qmtest::PublicKeyInfo();
        Keys["ed"] = Ed25519.GetPublicKey();
    }

    // A hop of example.org (or the domain given), RSA under "sel" or Ed25519 under "ed".
    void SetUpHop(TqmArc& arc, bool ed25519, const std::string& domain = "example.org") {
        TqmDkim& dkim = arc.Dkim();
        qmtest::SetUpDkim(dkim);
        dkim.SetDomain(domain);
        dkim.SetSelector(ed25519 ? "ed" : "sel");
        dkim.SetSignatureAlgorithm(ed25519 ? "ed25519-sha256" : "rsa-sha256");
        dkim.Ed25519Key().SetPrivateKey(Ed25519.GetPrivateKey());
        // The key follows the selector of the signature at hand, not the component's own, so one
        // verifier can check a chain of RSA and Ed25519 hops. An unknown selector makes operator[]
        // add and hand out an empty key.
        dkim.OnGetPublicKey = [this](TComponent*, TqmDkimSignature& signature, TqmByteArray& key) {
            key = Keys[signature.Selector()];
        };
    }

    // Seals as hop n (Ed25519 on the even ones).
    TqmArcChainValidation Hop(TStringList& lines, int n) {
        // A new component for each hop carries nothing over from the last one. The value returned
        // is what Seal found in the chain before adding its own set: acvNone for hop 1, acvPass
        // for hop 2 over an intact chain.
        TqmArc arc;
        SetUpHop(arc, n % 2 == 0);
        arc.Seal(lines, "hop" + std::to_string(n) + ".example.org", "dkim=pass");
        return arc.ChainValidation();
    }

    TqmArcChainValidation Check(const TStringList& lines) {
        SetUpHop(Verifier, false);
        return Verifier.Verify(lines);
    }

    TqmEd25519Key Ed25519;
    std::map<std::string, TqmByteArray> Keys;
    TqmArc Verifier;
};

TEST_F(ArcTest, ChainsOfOneTwoAndThreeHopsPass) {
    TStringList lines = SampleMessage();
    EXPECT_EQ(Check(lines), acvNone);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Hop(lines, n), n == 1 ? acvNone : acvPass);
        EXPECT_EQ(Check(lines), acvPass) << Verifier.StatusText();
        EXPECT_EQ(Verifier.InstanceCount(), n);
        EXPECT_EQ(Verifier.OldestPass(), 0);
    }
    // The newest set is on top, seal first.
    EXPECT_EQ(lines[0].rfind("ARC-Seal: i=3; a=rsa-sha256; d=example.org; s=sel; t=", 0), 0u);
    EXPECT_NE(lines[0].find("; cv=pass;"), std::string::npos);
    const int results =
        lines.IndexOf("ARC-Authentication-Results: i=3; hop3.example.org; dkim=pass");
    EXPECT_GT(results, 0);
    // The message signature field starts four lines above the results field, so this index depends
    // on how that field is folded.
    EXPECT_EQ(lines[results - 4].rfind("ARC-Message-Signature: i=3;", 0), 0u);
}

TEST_F(ArcTest, AChangeAfterAHopFailsTheChain) {
    TStringList lines = SampleMessage();
    Hop(lines, 1);
    Hop(lines, 2);
    // Changed in transit after the middle hop: the last hop seals a failed chain.
    TStringList changed = lines;
    changed.SetStrings(changed.IndexOf("Joe"), "Jon");
    EXPECT_EQ(Check(changed), acvFail);
    EXPECT_NE(Verifier.StatusText().find("ARC-Message-Signature i=2: Body hash values differ"),
              std::string::npos)
        << Verifier.StatusText();
    // Hop 3 finds the break, returns acvFail and records it as cv=fail. From then on the verdict
    // rests on that record, and the status no longer names the body hash.
    EXPECT_EQ(Hop(changed, 3), acvFail);
    EXPECT_NE(changed[0].find("; cv=fail;"), std::string::npos);
    EXPECT_EQ(Check(changed), acvFail);
    EXPECT_EQ(Verifier.StatusText(), "ARC-Seal i=3 reports a failed chain");

    // A changed ARC-Authentication-Results breaks the seals over it.
    Hop(lines, 3);
    ASSERT_EQ(Check(lines), acvPass);
    TStringList results = lines;
    const int first =
        results.IndexOf("ARC-Authentication-Results: i=1; hop1.example.org; dkim=pass");
    ASSERT_GE(first, 0);
    // The edit is in the oldest set, yet the failure is reported at i=3, because the newest seal
    // also covers the sets below it.
    results.SetStrings(first, "ARC-Authentication-Results: i=1; hop1.example.org; dkim=fail");
    EXPECT_EQ(Check(results), acvFail);
    EXPECT_EQ(Verifier.StatusText().rfind("ARC-Seal i=3: ", 0), 0u) << Verifier.StatusText();
}

TEST_F(ArcTest, AnOlderMessageSignatureThatFailsSetsTheOldestPass) {
    TStringList lines = SampleMessage();
    lines.Insert(0, "List-Id: <team.example.org>");
    TqmArc first;
    SetUpHop(first, false);
    // List-Id is signed by hop 1 alone, so the change below breaks the message signature i=1 and
    // leaves i=2 and i=3 valid. The chain still passes, and OldestPass becomes 2.
    first.Dkim().SetSignedHeaderFields(TStringList{"From", "Subject", "List-Id"});
    first.Seal(lines, "hop1.example.org");
    Hop(lines, 2);
    Hop(lines, 3);
    lines.SetStrings(lines.IndexOf("List-Id: <team.example.org>"), "List-Id: <other.example.org>");
    EXPECT_EQ(Check(lines), acvPass) << Verifier.StatusText();
    EXPECT_EQ(Verifier.OldestPass(), 2);
}

TEST_F(ArcTest, BrokenStructuresFail) {
    TStringList sealed = SampleMessage();
    Hop(sealed, 1);
    Hop(sealed, 2);
    // Changes the first line from the top that holds the text, in a copy of the sealed message.
    // The newest set comes first, so "cv=pass" hits the seal i=2.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        TStringList lines = sealed;
        for (int i = 0; i < lines.Count(); ++i) {
            const size_t at = lines[i].find(from);
            if (at != std::string::npos) {
                std::string line = lines[i];
                lines.SetStrings(i, line.replace(at, from.size(), to));
                break;
            }
        }
        return lines;
    };
    struct Case {
        const char* From;
        const char* To;
        const char* Reason;
    };
    // The edits alter sealed text as well, but the expected reasons name the structure, so it has
    // to be judged before the signatures.
    const Case cases[] = {
        {"ARC-Seal: i=2;", "ARC-Seal: i=1;", "ARC-Seal i=1 comes twice"},
        {"ARC-Seal: i=2;", "ARC-Seal: i=3;", "the ARC set i=2 is incomplete"},
        {"ARC-Seal: i=2;", "ARC-Seal: i=x;", "ARC-Seal has no valid instance"},
        {"ARC-Seal: i=2;", "ARC-Seal: i=51;", "ARC-Seal has no valid instance"},
        {"ARC-Message-Signature: i=1;", "X-Was: i=1;", "the ARC set i=1 is incomplete"},
        {"cv=none", "cv=pass", "ARC-Seal i=1 has cv=pass"},
        {"cv=pass", "cv=none", "ARC-Seal i=2 has cv=none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.From) + " -> " + c.To);
        EXPECT_EQ(Check(replaced(c.From, c.To)), acvFail);
        EXPECT_EQ(Verifier.StatusText(), c.Reason);
    }
    // A key that is not there fails its signature.
    Keys.erase("ed");
    // Hop 2 used the Ed25519 key, so the newest message signature is the first to miss it.
    EXPECT_EQ(Check(sealed), acvFail);
    EXPECT_EQ(Verifier.StatusText().rfind("ARC-Message-Signature i=2: ", 0), 0u)
        << Verifier.StatusText();
}

TEST_F(ArcTest, FiftyInstancesAtMost) {
    TStringList lines{"From: joe@example.org", "Subject: many hops", "", "Hi."};
    TqmArc arc;
    SetUpHop(arc, true);
    for (int n = 1; n <= ArcMaxInstances; ++n)
        arc.Seal(lines, "hop.example.org");
    // ChainValidation tells of the chain that the fiftieth Seal found, 49 sets; Check then covers
    // all 50.
    EXPECT_EQ(arc.ChainValidation(), acvPass);
    EXPECT_EQ(Check(lines), acvPass) << Verifier.StatusText();
    EXPECT_EQ(Verifier.InstanceCount(), ArcMaxInstances);
    const TStringList full = lines;
    EXPECT_DKIM_ERROR(arc.Seal(lines, "hop.example.org"), DKIM_ERR_ARC_INSTANCES);
    EXPECT_EQ(lines, full);
}

TEST_F(ArcTest, SealRefusesTextThatWouldStartAnotherField) {
    TqmArc arc;
    SetUpHop(arc, true);
    // A line break could begin a new field and a semicolon would end the id, so such ids and an
    // empty one are refused, and the message stays as it was.
    for (const char* id : {"hop.example.org\r\nX-Evil: 1", "hop;example", "", "a\nb"}) {
        TStringList lines = SampleMessage();
        EXPECT_DKIM_ERROR(arc.Seal(lines, id), DKIM_ERR_PARAMETERS);
        EXPECT_EQ(lines, SampleMessage());
    }
    TStringList lines = SampleMessage();
    EXPECT_DKIM_ERROR(arc.Seal(lines, "hop.example.org", "dkim=pass\r\nX-Evil: 1"),
                      DKIM_ERR_PARAMETERS);
    // A line break followed by a tab is folding and stays within the field, so it is accepted.
    arc.Seal(lines, "hop.example.org", "dkim=pass\r\n\tspf=pass");
    EXPECT_EQ(Check(lines), acvPass) << Verifier.StatusText();
}

} // namespace
