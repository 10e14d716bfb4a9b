// The DNS examples against the private NSD pair of the DNS tests: TXT records
// of its zone, and a DKIM signature checked with the key record published there.

#include "dns/qmDnsQueryNsd.h"
#include "sandbox/qmSandboxTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

class ExamplesDns : public TqmDnsQueryNsd {
protected:
    TqmToolRun Run(const char* AProgram, std::vector<std::string> AArgs) {
        AArgs.insert(AArgs.end(), {Value("SERVER"), Value("PORT")});
        AArgs.insert(AArgs.begin(), AProgram);
        return RunTool(AArgs);
    }
};

TEST_F(ExamplesDns, TxtQueryPrintsEachRecordOnALine) {
    struct {
        std::string Label;
        int Status;
        std::string Output;
    } cases[] = {
        {"split", 0, "part one, part two\n"},
        // A control sequence in a record does not reach the terminal.
        {"bytes", 0, "caf\xc3\xa9 \xff\x80 ?[2J?\n"},
        {"missing", 1, "txt_query failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        const TqmToolRun run = Run(QM_EXAMPLE_TXT_QUERY, {Name(c.Label)});
        EXPECT_EQ(run.Status, c.Status) << run.Output;
        EXPECT_EQ(run.Output.substr(0, c.Output.size()), c.Output);
    }
    // The two records of one name, in either order.
    const TqmToolRun two = Run(QM_EXAMPLE_TXT_QUERY, {Name("two")});
    EXPECT_EQ(two.Status, 0);
    EXPECT_TRUE(two.Output == "first text\nsecond text\n" ||
                two.Output == "second text\nfirst text\n")
        << two.Output;
}

TEST_F(ExamplesDns, DkimSignsAndVerifiesWithTheKeyFromDns) {
    TqmTempDirectory directory;
    const std::string message = directory.File(
        "message.eml", "From: ann@pg.test\r\nTo: bob@example.org\r\nSubject: signed\r\n\r\n"
                       "The body.\r\n");
    struct {
        const char* KeyFile;
        const char* Selector;
        int Status;
        std::string Result;
    } cases[] = {
        {"DKIM_KEY_FILE", "sel", 0, "dkim=pass header.d=pg.test header.s=sel"},
        // Signed with another key than the one published.
        {"DKIM_RSA1024_KEY_FILE", "sel", 1, "dkim=fail"},
        {"DKIM_KEY_FILE", "revoked", 1, "dkim=permerror reason=\"The key is revoked\""},
        {"DKIM_KEY_FILE", "absent", 1, "dkim=permerror"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.KeyFile) + " " + c.Selector);
        const TqmToolRun run =
            Run(QM_EXAMPLE_DKIM_SIGN_VERIFY, {Value(c.KeyFile), "pg.test", c.Selector, message});
        EXPECT_EQ(run.Status, c.Status) << run.Output;
        EXPECT_EQ(run.Output.rfind("DKIM-Signature: v=1; a=rsa-sha256; d=pg.test; s=", 0), 0u)
            << run.Output;
        EXPECT_NE(run.Output.find("\nThe body.\n--- verified ---\n"), std::string::npos)
            << run.Output;
        EXPECT_NE(run.Output.find(c.Result), std::string::npos) << run.Output;
    }
}
