// ARC chains of one, two and three hops sealed in turn by us and by dkimpy:
// each verifies in both, and a body changed after the middle hop fails in
// both.

#include <gtest/gtest.h>

#include "postgauge/dkim/qmArc.h"
#include "postgauge/text/qmEncoder.h"
#include "qmDkimTestSupport.h"
#include "support/qmPeer.h"

using namespace qm;

using qmtest::JoinLines;
using qmtest::SampleMessage;
using qmtest::SplitLines;

namespace {

// Seals the message file as a hop of example.org with dkimpy: first its own
// chain validation goes into an Authentication-Results field of the hop's
// authserv-id, from which arc_sign takes cv=. Arguments: message, PEM key,
// selector, authserv-id, record file ("name record" lines), output.
constexpr const char* DkimpySeal = R"(
import sys, dkim
name, key, selector, srv, records, out = sys.argv[1:7]
table = dict(line.split(' ', 1) for line in open(records).read().splitlines())
def lookup(qname, timeout=5):
    return table.get(qname.decode().rstrip('.'), '').encode()
message = open(name, 'rb').read()
cv, results, comment = dkim.arc_verify(message, dnsfunc=lookup)
message = b'Authentication-Results: ' + srv.encode() + b'; arc=' + (cv or b'none') + b'\r\n' + message
sealed = dkim.arc_sign(message, selector.encode(), b'example.org', open(key, 'rb').read(),
                       srv.encode(), include_headers=[b'from', b'to', b'subject', b'date'])
if not sealed:
    sys.exit('arc_sign sealed nothing')
open(out, 'wb').write(b''.join(sealed) + message)
)";

// dkimpy's chain validation of each message file: none, pass or fail, and
// "terminated" where it gives no cv= because the newest seal says fail.
constexpr const char* DkimpyArcVerify = R"(
import sys, dkim
table = dict(line.split(' ', 1) for line in open(sys.argv[1]).read().splitlines())
def lookup(qname, timeout=5):
    return table.get(qname.decode().rstrip('.'), '').encode()
for name in sys.argv[2:]:
    cv, results, comment = dkim.arc_verify(open(name, 'rb').read(), dnsfunc=lookup)
    print(cv.decode() if cv else 'terminated', comment)
)";

class ArcInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_OPENSSL_TOOL();
        if (qmtest::DkimPython().empty())
            GTEST_SKIP() << "python3-dkim is not installed";
        int status = 0;
        qmtest::Run("openssl rsa -in " + qmtest::Quote(qmtest::OpenSslKeyFiles()->File("key.pem")) +
                        " -traditional -out " + qmtest::Quote(Dir.File("key.pem")) + " 2>/dev/null",
                    status);
        ASSERT_EQ(status, 0);
        qmtest::WriteText(
            Dir.File("records"),
            "sel._domainkey.example.org v=DKIM1; k=rsa; p=" +
                TqmEncoder::QuickEncodeBytesInline(qmtest::PublicKeyInfo(), cmBase64) + "\n");
    }

    static void SetUpArc(TqmArc& arc) {
        qmtest::SetUpDkim(arc.Dkim());
        arc.Dkim().SetSignedHeaderFields(TStringList{"From", "To", "Subject", "Date"});
    }

    // Hop n seals the lines, ours or dkimpy's.
    void Hop(TStringList& lines, int n, bool ours) {
        const std::string authServId = "hop" + std::to_string(n) + ".example.org";
        if (ours) {
            TqmArc arc;
            SetUpArc(arc);
            arc.Seal(lines, authServId, "arc=" + TqmArc::ChainValidationText(arc.Verify(lines)));
            return;
        }
        qmtest::WriteText(Dir.File("message"), JoinLines(lines));
        const TqmToolResult result =
            RunPython(DkimpySeal, {Dir.File("message"), Dir.File("key.pem"), "sel", authServId,
                                   Dir.File("records"), Dir.File("sealed")});
        ASSERT_EQ(result.ExitCode, 0) << result.Output;
        lines = SplitLines(qmtest::ReadText(Dir.File("sealed")));
    }

    std::string Ours(const TStringList& lines) {
        TqmArc arc;
        SetUpArc(arc);
        const std::string cv = TqmArc::ChainValidationText(arc.Verify(lines));
        return arc.StatusText().empty() ? cv : cv + " (" + arc.StatusText() + ")";
    }

    // dkimpy's cv= (and why) for the lines.
    std::string Dkimpy(const TStringList& lines) {
        qmtest::WriteText(Dir.File("check"), JoinLines(lines));
        const TqmToolResult result =
            RunPython(DkimpyArcVerify, {Dir.File("records"), Dir.File("check")});
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        return result.Output.substr(0, result.Output.find('\n'));
    }

    static std::string Word(const std::string& verdict) { return verdict.substr(0, 4); }

    qmtest::TTempDir Dir;
};

TEST_F(ArcInteropTest, ChainsSealedInTurnVerifyInBoth) {
    // dkimpy's ARC (1.1.4) knows rsa-sha256 only ("unknown signature
    // algorithm"), so our Ed25519 seals are checked by us alone.
    for (const bool oursFirst : {true, false}) {
        SCOPED_TRACE(oursFirst ? "ours first" : "dkimpy first");
        TStringList lines = SampleMessage();
        for (int n = 1; n <= 3; ++n) {
            SCOPED_TRACE(n);
            Hop(lines, n, (n % 2 == 1) == oursFirst);
            EXPECT_EQ(Ours(lines), "pass");
            const std::string dkimpy = Dkimpy(lines);
            EXPECT_EQ(Word(dkimpy), "pass") << dkimpy;
        }
    }
}

TEST_F(ArcInteropTest, ABodyChangedAfterTheMiddleHopFailsInBoth) {
    for (const bool oursFirst : {true, false}) {
        SCOPED_TRACE(oursFirst ? "ours first" : "dkimpy first");
        TStringList lines = SampleMessage();
        Hop(lines, 1, oursFirst);
        Hop(lines, 2, !oursFirst);
        lines.SetStrings(lines.IndexOf("Joe"), "Jon");
        EXPECT_EQ(Word(Ours(lines)), "fail");
        EXPECT_EQ(Word(Dkimpy(lines)), "fail");
        Hop(lines, 3, oursFirst);
        EXPECT_NE(lines[0].find("cv=fail"), std::string::npos) << lines[0];
        EXPECT_EQ(Ours(lines), "fail (ARC-Seal i=3 reports a failed chain)");
        const std::string dkimpy = Dkimpy(lines);
        EXPECT_EQ(dkimpy.rfind("terminated ARC-Seal[3] reported failure", 0), 0u) << dkimpy;
    }
}

} // namespace
