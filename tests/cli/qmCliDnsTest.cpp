// postgauge dns txt and dns query against the private NSD pair.

#include "dns/qmDnsQueryNsd.h"
#include "qmCliTextRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Checks what the dns subcommands print and how they exit, with zone data served by the base
// fixture. Dns() puts the subcommand in front of a case's arguments and the server, port and
// timeout behind them, so a case lists only what it varies. Expected text is built from the same
// Value() and Name() strings as the queries. Output is compared whole where it is fixed, and
// searched where other sections may surround the record.
class CliDns : public TqmDnsQueryNsd {
protected:
    static TqmCliTextRun Dns(std::vector<std::string> AArgs) {
        AArgs.insert(AArgs.begin(), "dns");
        // AArgs is this call's own copy, so the tables stay unchanged: {"txt", "x"} runs as dns
        // txt x --server ... --timeout 3000.
        AArgs.insert(AArgs.end(), {"--server", Value("SERVER"), "--port", std::to_string(Port()),
                                   "--timeout", "3000"});
        return RunPostgaugeText(AArgs);
    }
};

} // namespace

TEST_F(CliDns, TxtPrintsWhatResolveTxtReturns) {
    const std::string child = Value("CHILD_ZONE");
    // The last two rows ask for the same delegated name: unfollowed, the referral gives empty
    // output and still status 0.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"txt", Value("DKIM_NAME")}, Value("DKIM_RECORD") + "\n"},
        {{"txt", Name("split"), "--udp"}, "part one, part two\n"},
        {{"txt", Name("split"), "--tcp"}, "part one, part two\n"},
        {{"txt", child, "--follow-referrals"}, "delegated text\n"},
        {{"txt", child}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        const TqmCliTextRun run = Dns(c.args);
        EXPECT_EQ(run.Status, 0);
        EXPECT_EQ(run.Out, c.out);
    }
    // Several records are quoted and joined by commas, unlike the single record above, and may
    // arrive in either order.
    const TqmCliTextRun two = Dns({"txt", Name("two")});
    EXPECT_TRUE(two.Out == "\"first text\",\"second text\"\n" ||
                two.Out == "\"second text\",\"first text\"\n")
        << two.Out;
    // Over TCP the whole large answer arrives.
    const TqmCliTextRun big = Dns({"txt", Value("BIG_NAME")});
    EXPECT_EQ(big.Status, 0);
    // Commas are counted as separators, so 29 of them mean 30 texts.
    EXPECT_EQ(std::count(big.Out.begin(), big.Out.end(), ','), 29);
}

TEST_F(CliDns, TxtBytesAreEscapedForTheTerminalOrPrintedRaw) {
    // The record holds "caf\u00e9", the bytes FF 80, ESC "[2J" and DEL.
    const TqmCliTextRun escaped = Dns({"txt", Name("bytes")});
    EXPECT_EQ(escaped.Status, 0);
    // Only ESC and DEL turn into visible escapes here; the bytes from 0x80 up pass through, even
    // FF 80, which is not valid UTF-8.
    EXPECT_EQ(escaped.Out, "caf\xC3\xA9 \xFF\x80 \\x1B[2J\\x7F\n");
    const TqmCliTextRun raw = Dns({"txt", Name("bytes"), "--raw"});
    EXPECT_EQ(raw.Status, 0);
    EXPECT_EQ(raw.Out, "caf\xC3\xA9 \xFF\x80 \x1B[2J\x7F\n");
    const TqmCliTextRun query = Dns({"query", "TXT", Name("bytes")});
    // The query form escapes in decimal instead, three digits a byte: C3 A9 is \195\169 and ESC
    // (0x1B) is \027.
    EXPECT_NE(query.Out.find("\tTXT\t\"caf\\195\\169 \\255\\128 \\027[2J\\127\"\n"),
              std::string::npos)
        << query.Out;
    // A dot inside a label is escaped, and the escaped name asks for that label.
    const TqmCliTextRun dotted = Dns({"query", "TXT", "dot\\.label." + Value("ZONE")});
    // Position 0 means the output starts with this section.
    EXPECT_EQ(dotted.Out.find(";; ANSWER SECTION:\ndot\\.label." + Value("ZONE") +
                              "\t300\tIN\tTXT\t\"dotted\"\n"),
              0u)
        << dotted.Out;
}

TEST_F(CliDns, QueryPrintsEverySectionOneRecordPerLine) {
    const std::string zone = Value("ZONE");
    // The type is given in lower case, and the answer holds both the CNAME and the address it
    // leads to.
    TqmCliTextRun run = Dns({"query", "a", Name("www")});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, ";; ANSWER SECTION:\n" + Name("www") + "\t300\tIN\tCNAME\t" + Name("host") +
                           "\n" + Name("host") + "\t300\tIN\tA\t192.0.2.10\n" +
                           ";; AUTHORITY SECTION:\n" + zone + "\t300\tIN\tNS\t" + Name("ns1") +
                           "\n" + ";; ADDITIONAL SECTION:\n" + Name("ns1") +
                           "\t300\tIN\tA\t127.0.0.1\n");

    run = Dns({"query", "MX", zone});
    EXPECT_NE(run.Out.find(zone + "\t300\tIN\tMX\t10 " + Name("mail") + "\n"), std::string::npos)
        << run.Out;
    // TYPE28 is the numeric spelling of AAAA, and the output uses the mnemonic.
    run = Dns({"query", "TYPE28", Name("host")});
    EXPECT_NE(run.Out.find("\tIN\tAAAA\t2001:DB8::1\n"), std::string::npos) << run.Out;
    run = Dns({"query", "SOA", zone});
    EXPECT_NE(run.Out.find("\tSOA\t" + Name("ns1") + " " + Name("hostmaster") +
                           " 2024010101 3600 900 604800 300\n"),
              std::string::npos)
        << run.Out;
    run = Dns({"query", "TXT", Name("split")});
    EXPECT_NE(run.Out.find("\tTXT\t\"part one, part two\"\n"), std::string::npos) << run.Out;

    // The referral, and the child's answer when it is followed.
    run = Dns({"query", "A", "host." + Value("CHILD_ZONE")});
    // An unfollowed referral has no answer section, just the child's NS record.
    EXPECT_EQ(run.Out.find(";; ANSWER"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("\tNS\tns." + Value("CHILD_ZONE") + "\n"), std::string::npos);
    run = Dns({"query", "A", "host." + Value("CHILD_ZONE"), "--follow-referrals"});
    EXPECT_NE(run.Out.find("\tA\t192.0.2.20\n"), std::string::npos) << run.Out;
}

TEST_F(CliDns, FailuresAndWrongCommandLinesExitWithTheirStatus) {
    const struct {
        std::vector<std::string> Args;
        int Status;
    } failing[] = {
        {{"txt", Value("MISSING_NAME")}, 69}, // "No such name"
        {{"query", "A", Value("MISSING_NAME")}, 69},
        {{"query", "BOGUS", Name("host")}, 64},
        {{"query", "A"}, 64},
        {{"txt"}, 64},
        {{"txt", Name("split"), "--udp", "--tcp"}, 64},
        {{"query", "TXT", Name("split"), "--raw"}, 64},
        {{"lookup", Name("split")}, 64},
    };
    for (const auto& [args, status] : failing) {
        // The {"txt"} row has no second argument, hence the size check.
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        const TqmCliTextRun run = Dns(args);
        EXPECT_EQ(run.Status, status);
        // A failed run must leave standard output empty, so a script reading it never takes an
        // error for an answer.
        EXPECT_EQ(run.Out, "");
    }
}
