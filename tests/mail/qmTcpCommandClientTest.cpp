// The command client against scripted loopback servers: reply assembly and
// codes, refused command text, dot-terminated blocks in batches with progress,
// and Close from the message queue in the middle of a block.

#include "postgauge/mail/qmTcpCommandClient.h"

#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/core/qmTicks.h"
#include "postgauge/text/qmEncoder.h"
#include "qmPiecesStream.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace qm;

namespace {

// SMTP-like codes, "+OK" as 10 and the block end "." as 1.
class TTestCommandClient : public TqmTcpCommandClient {
public:
    using TqmTcpCommandClient::TerminateLine;

protected:
    int ParseResponseCode(const std::string& ALine) override {
        if (const int code = TqmTcpCommandClient::ParseResponseCode(ALine); code != 0)
            return code;
        if (ALine == ".")
            return 1;
        if (ALine.rfind("+OK", 0) == 0)
            return 10;
        if (ALine.size() < 3 || (ALine.size() > 3 && ALine[3] == '-'))
            return 0;
        for (int i = 0; i < 3; ++i)
            if (ALine[i] < '0' || ALine[i] > '9')
                return 0;
        return std::stoi(ALine.substr(0, 3));
    }
};

void Connect(TqmTcpCommandClient& AClient, TqmScriptedServer& AServer) {
    AServer.Start();
    AClient.SetServer(AServer.Address());
    AClient.SetPort(AServer.Port());
    AClient.SetTimeOut(5000);
    AClient.Open();
}

std::vector<std::string> LinesOf(const TStrings& AList) {
    return AList.Lines();
}

TStringList Lines(std::initializer_list<std::string> ALines) {
    TStringList list;
    for (const std::string& line : ALines)
        list.Add(line);
    return list;
}

} // namespace

TEST(TcpCommandClient, ReplySplitInsideALineIsJoinedBeforeItsCodeIsRead) {
    TqmScriptedServer server;
    server.Expect("NOOP\r\n").Send("25").Wait(50).Send("0 O").Wait(50).Send("K\r\n").Drain();
    TTestCommandClient client;
    Connect(client, server);
    client.SendCommandSync("NOOP", {250});
    EXPECT_EQ(LinesOf(client.Response()), std::vector<std::string>{"250 OK"});
    EXPECT_EQ(client.LastResponseCode(), 250);
}

// The fuzzer's find: with a CharSet, a character cut between two reads was
// converted as two halves, each a U+FFFD.
TEST(TcpCommandClient, CharacterCutBetweenReadsIsConvertedWhole) {
    TqmScriptedServer server;
    server.Expect("EHLO x\r\n")
        .Send("250-mx\r\n250 X-CAF\xC3")
        .Wait(50)
        .Send("\xA9\r\n")
        .Expect("RETR 1\r\n")
        .Send("+OK\r\nl\xE2\x82")
        .Wait(50)
        .Send("\xAC\r\nn\xC3")
        .Wait(50)
        .Send("\xA9\r\n.\r\n")
        .Drain();
    TTestCommandClient client;
    client.SetCharSet("utf-8");
    Connect(client, server);
    client.SendCommandSync("EHLO x", {250});
    EXPECT_EQ(LinesOf(client.Response()),
              (std::vector<std::string>{"250-mx", "250 X-CAF\xC3\xA9"}));
    client.SendCommandSync("RETR 1", {10});
    client.WaitMultipleLines(0);
    EXPECT_EQ(LinesOf(client.Response()), (std::vector<std::string>{"l\xE2\x82\xAC", "n\xC3\xA9"}));
}

// A CR at the end of one read ends its line: what the next read brings is a
// line of its own, except the LF that completes a CRLF.
TEST(TcpCommandClient, CrEndingAReadEndsItsLine) {
    const struct {
        const char* First;
        const char* Second;
        std::vector<std::string> Lines;
    } cases[] = {
        {"a\r", "+OK b\r\n", {"a", "+OK b"}},
        {"a\r", "\n+OK\r\n", {"a", "+OK"}},
        {"a\r", "\r\n+OK\r\n", {"a", "", "+OK"}},
        {"a\r\n\r", "\n+OK\r\n", {"a", "", "+OK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.First) + "|" + c.Second));
        TqmScriptedServer server;
        server.Expect("X\r\n").Send(c.First).Wait(50).Send(c.Second).Drain();
        TTestCommandClient client;
        Connect(client, server);
        client.SendCommandSync("X", {10});
        EXPECT_EQ(LinesOf(client.Response()), c.Lines);
    }
}

// Nothing after the CR: the reply is complete without waiting for an LF, and
// an LF that comes later opens no line of the next reply.
TEST(TcpCommandClient, ReplyEndingInALoneCrIsComplete) {
    TqmScriptedServer server;
    server.Expect("X\r\n").Send("+OK a\r").Expect("Y\r\n").Send("\n+OK b\r\n").Drain();
    TTestCommandClient client;
    Connect(client, server);
    const uint32_t start = GetTickCount();
    client.SendCommandSync("X", {10});
    EXPECT_LT(TicksSince(start), 2000u) << "no wait for a line feed";
    EXPECT_EQ(LinesOf(client.Response()), std::vector<std::string>{"+OK a"});
    client.SendCommandSync("Y", {10});
    EXPECT_EQ(LinesOf(client.Response()), std::vector<std::string>{"+OK b"});
}

// A reply is taken as soon as it is whole, also when its read ended inside
// a line behind it (Response keeps what arrived); that line begins the next
// reply.
TEST(TcpCommandClient, ReadEndingInsideTheNextReplyKeepsItsStart) {
    TqmScriptedServer server;
    server.Expect("MAIL\r\nRCPT\r\n").Send("250 one\r\n25").Stall(300).Send("0 two\r\n").Drain();
    TTestCommandClient client;
    Connect(client, server);
    client.SendCommand("MAIL");
    client.SendCommandSync("RCPT", {250});
    EXPECT_EQ(client.Response()[0], "250 one");
    client.WaitResponse({250});
    EXPECT_EQ(LinesOf(client.Response()), std::vector<std::string>{"250 two"});
}

TEST(TcpCommandClient, MultiLineReplyIsReadToItsLastLine) {
    TqmScriptedServer server;
    server.Expect("EHLO x\r\n")
        .Send("250-one\r\n250-tw")
        .Wait(50)
        .Send("o\r\n")
        .Wait(50)
        .Send("250 three\r\n");
    server.Drain();
    TTestCommandClient client;
    std::vector<std::string> received;
    client.OnReceiveResponse = [&](TComponent*, TStrings& AList) { received = AList.Lines(); };
    Connect(client, server);
    client.SendCommandSync("EHLO %s", {"x"}, {250});
    const std::vector<std::string> expected{"250-one", "250-two", "250 three"};
    EXPECT_EQ(LinesOf(client.Response()), expected);
    EXPECT_EQ(received, expected);
}

TEST(TcpCommandClient, UnexpectedCodeRaisesWithTheTrimmedReplyText) {
    TqmScriptedServer server;
    server.Expect("RCPT TO: <a@b>\r\n").Send("550-5.1.1 no such\r\n550 5.1.1 user  \r\n").Drain();
    TTestCommandClient client;
    Connect(client, server);
    try {
        client.SendCommandSync("RCPT TO: <%s>", {"a@b"}, {250});
        FAIL() << "no exception";
    } catch (const EqmTcpClientError& e) {
        EXPECT_EQ(e.ErrorCode(), 550);
        EXPECT_STREQ(e.what(), "550-5.1.1 no such\r\n550 5.1.1 user");
    }
    EXPECT_FALSE(client.InProgress());
}

// Where a read ends does not decide: a refused reply followed by an accepted
// one in the same read is refused as if they had come apart.
TEST(TcpCommandClient, FirstCodedReplyDecidesWhateverFollowsInTheSameRead) {
    for (const bool apart : {false, true}) {
        SCOPED_TRACE(apart);
        TqmScriptedServer server;
        TqmScriptedServer& script = server.Expect("NOOP\r\n").Send("550 no\r\n");
        if (apart)
            script.Wait(50);
        script.Send("250 ok\r\n").Drain();
        TTestCommandClient client;
        Connect(client, server);
        try {
            client.SendCommandSync("NOOP", {250});
            ADD_FAILURE() << "no error";
        } catch (const EqmTcpClientError& error) {
            EXPECT_EQ(error.ErrorCode(), 550);
            EXPECT_STREQ(error.what(), "550 no");
        }
    }
}

TEST(TcpCommandClient, AcceptedCodeListEndsAtZero) {
    TqmScriptedServer server;
    server.Expect("A\r\n").Send("221 bye\r\n").Drain();
    TTestCommandClient client;
    Connect(client, server);
    // 221 stands after the 0 that ends the list.
    try {
        client.SendCommandSync("A", {250, 0, 221});
        FAIL() << "no exception";
    } catch (const EqmTcpClientError& e) {
        EXPECT_EQ(e.ErrorCode(), 221);
    }
}

// Outside text (an address, a user or host name) must not add a command.
TEST(TcpCommandClient, CommandWithLineBreakOrNulIsRefusedBeforeAnythingIsSent) {
    const std::string injected[] = {"a@b>\r\nRCPT TO: <c@d>", "x\ny", "x\ry",
                                    std::string("x\0y", 3)};
    TqmScriptedServer server;
    server.Expect("NOOP\r\n").Send("250 ok\r\n").Drain();
    TTestCommandClient client;
    std::vector<std::string> shown;
    client.OnSendCommand = [&](TComponent*, const std::string& AText) { shown.push_back(AText); };
    Connect(client, server);
    for (const std::string& argument : injected) {
        try {
            client.SendCommandSync("RCPT TO: <%s>", {argument}, {250});
            ADD_FAILURE() << "accepted " << argument;
        } catch (const EqmTcpClientError& e) {
            EXPECT_EQ(e.ErrorCode(), cInvalidCommandText);
            EXPECT_STREQ(e.what(), SInvalidCommandText);
        }
        EXPECT_FALSE(client.InProgress());
    }
    EXPECT_TRUE(shown.empty());
    // The next command is the first bytes the server sees.
    client.SendCommandSync("NOOP", {250});
    client.Close();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failure(), "");
    EXPECT_EQ(server.Received(), "NOOP\r\n");
}

TEST(TcpCommandClient, SecretCommandIsMaskedInOnSendCommand) {
    TqmScriptedServer server;
    server.Expect("PASS hunter2\r\n").Send("+OK\r\n").Drain();
    TTestCommandClient client;
    std::vector<std::string> shown;
    client.OnSendCommand = [&](TComponent*, const std::string& AText) { shown.push_back(AText); };
    Connect(client, server);
    client.SendSecretCommandSync("PASS hunter2", std::string("PASS ") + SSecretMask, {10});
    client.SendCommand("NOOP");
    EXPECT_EQ(shown, (std::vector<std::string>{"PASS ****\r\n", "NOOP\r\n"}));
}

TEST(TcpCommandClient, SilentCommandSwallowsReplyAndSocketErrorsOnly) {
    TqmScriptedServer server;
    server.Expect("QUIT\r\n").Send("500 what\r\n").Close();
    TTestCommandClient client;
    Connect(client, server);
    EXPECT_NO_THROW(client.SendSilentCommand("QUIT", {221}));
    client.Close();
    try {
        client.SendSilentCommand("QUIT", {221});
        FAIL() << "no exception";
    } catch (const EqmSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), cConnectionNotActive);
    }
}

TEST(TcpCommandClient, TerminateLine) {
    EXPECT_EQ(TTestCommandClient::TerminateLine(""), "");
    EXPECT_EQ(TTestCommandClient::TerminateLine("."), ".\r\n");
    EXPECT_EQ(TTestCommandClient::TerminateLine("x\n"), "x\n");
}

TEST(TcpCommandClient, BlockIsDotStuffedAndLineBreaksInsideLinesBecomeLines) {
    struct Case {
        const char* Name;
        TStringList Lines;
        std::string EndLine;
        std::string Sent;
    };
    const Case cases[] = {
        {"dots", Lines({".", "..x", "a", ""}), ".", "..\r\n...x\r\na\r\n\r\n.\r\n"},
        {"no stuffing without the dot end line", Lines({".a"}), "END", ".a\r\nEND\r\n"},
        // A line break inside a line must not end the data or smuggle a command.
        {"line breaks", Lines({"a\r\n.\r\nMAIL FROM:<x>", "b\rc", "d\ne\n", "\n"}), ".",
         "a\r\n..\r\nMAIL FROM:<x>\r\nb\r\nc\r\nd\r\ne\r\n\r\n.\r\n"},
        {"bare, doubled and final breaks", Lines({"a\r\r\nb", "x\r", "\n\n", "\r\n.", "y\n\r"}),
         ".", "a\r\n\r\nb\r\nx\r\n\r\n\r\n\r\n..\r\ny\r\n\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        server.Expect(c.Sent).Drain();
        TTestCommandClient client;
        Connect(client, server);
        client.SendMultipleLines(c.Lines, c.EndLine);
        EXPECT_FALSE(client.InProgress());
        client.Close();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failure(), "");
        EXPECT_EQ(server.Received(), c.Sent);
    }
}

// Each batch goes out with one write. Progress follows what the peer took,
// from 0 to exactly the total, which counts characters before dot-stuffing.
TEST(TcpCommandClient, BlockGoesOutInBatchesOfAtMostBatchSize) {
    struct Case {
        const char* Name;
        int BatchSize;
        TStringList Lines;
        int64_t Total;
        int64_t WireBytes;
    };
    TStringList tenLines;
    for (int i = 0; i < 10; ++i)
        tenLines.Add(std::string(1000, char('a' + i)));
    const std::string longLine = "." + std::string(20, 'x');
    const Case cases[] = {
        {"eight lines, two lines, end line", 8192, tenLines, 10023, 10023},
        // Too long for a batch: written by itself (the connection's write loop
        // cuts it at BatchSize), still dot-stuffed (one byte more on the wire).
        {"long line", 16, Lines({"ab", longLine, "cd"}), 34, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        server.Drain();
        TTestCommandClient client;
        Connect(client, server);
        client.SetBatchSize(c.BatchSize);
        std::vector<int64_t> reports;
        client.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
            EXPECT_EQ(ATotal, c.Total);
            reports.push_back(ADone);
        };
        client.SendMultipleLines(c.Lines, ".");
        client.Close();
        ASSERT_TRUE(server.WaitDone());
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front(), 0);
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
        EXPECT_EQ(reports.back(), c.Total);
        EXPECT_EQ(server.BytesReceived(), c.WireBytes);
    }
}

TEST(TcpCommandClient, InvalidBatchSizeIsRefused) {
    TqmScriptedServer server;
    server.Drain();
    TTestCommandClient client;
    Connect(client, server);
    client.SetBatchSize(0);
    try {
        client.SendMultipleLines(Lines({"a"}), ".");
        FAIL() << "no exception";
    } catch (const EqmSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), cInvalidBatchSize);
    }
}

// The rest of a stream follows the lines in the same block, cut into lines
// as a line holding breaks is, whatever the reads that bring it.
TEST(TcpCommandClient, BlockWithTheRestOfAStream) {
    struct Case {
        const char* Name;
        std::vector<std::string> Reads;
        std::string Sent; // after the list's line and before the end line
        int64_t Start = 0;
        std::string CharSet = {};
    };
    const Case cases[] = {
        {"CRLF", {"a\r\nb\r\n"}, "a\r\nb\r\n"},
        {"LF", {"a\nb\n"}, "a\r\nb\r\n"},
        {"lone CR", {"a\rb\r"}, "a\r\nb\r\n"},
        {"CRLF split between reads", {"a\r", "\nb\r\n"}, "a\r\nb\r\n"},
        {"two CRs split between reads", {"a\r", "\rb"}, "a\r\n\r\nb\r\n"},
        {"LF opening the stream", {"\na"}, "\r\na\r\n"},
        {"line split between reads", {"ab", "c\r\n", "d"}, "abc\r\nd\r\n"},
        {"dot lines", {".\r\n..\r\n.x\n"}, "..\r\n...\r\n..x\r\n"},
        {"dot line split between reads", {".", ".\r", "\n"}, "...\r\n"},
        {"no final break", {"a\r\nlast"}, "a\r\nlast\r\n"},
        {"empty lines at the end", {"a\r\n\r\n\r\n"}, "a\r\n\r\n\r\n"},
        {"one empty line", {"\r\n"}, "\r\n"},
        {"empty body", {}, ""},
        {"from the stream's position", {"skip\r\n", "kept\r\n"}, "kept\r\n", 6},
        // Lines are converted whole, also when a read cuts a character.
        {"converted",
         {"caf\xc3", "\xa9\n\xc3\xa9t\xc3", "\xa9"},
         "caf\xe9\r\n\xe9t\xe9\r\n",
         0,
         "iso-8859-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string sent = "H: 1\r\n" + c.Sent + ".\r\n";
        TqmScriptedServer server;
        server.Expect(sent).Drain();
        TTestCommandClient client;
        Connect(client, server);
        client.SetCharSet(c.CharSet);
        TPiecesStream body(c.Reads);
        body.SetPosition(c.Start);
        client.SendMultipleLines(Lines({"H: 1"}), &body, ".");
        EXPECT_FALSE(client.InProgress());
        client.Close();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.Failure(), "");
        EXPECT_EQ(server.Received(), sent);
    }
}

// Lines and stream share the batches and one progress range.
TEST(TcpCommandClient, BlockWithAStreamReportsOneRange) {
    TqmScriptedServer server;
    server.Drain();
    TTestCommandClient client;
    Connect(client, server);
    std::vector<std::pair<int64_t, int64_t>> reports;
    client.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
        reports.emplace_back(ADone, ATotal);
    };
    TPiecesStream body({"b\r\n", "c\r\n"});
    client.SendMultipleLines(Lines({"a"}), &body, ".");
    client.Close();
    ASSERT_TRUE(server.WaitDone());
    ASSERT_FALSE(reports.empty());
    for (const auto& [done, total] : reports)
        EXPECT_EQ(total, 12);
    EXPECT_EQ(reports.back(), std::make_pair(int64_t(12), int64_t(12)));
}

// A line longer than any read buffer goes out in parts without being held
// whole: dot-stuffed once, and no character cut for the character set.
TEST(TcpCommandClient, StreamLineLongerThanTheReadBuffer) {
    const std::string dots = "." + std::string(5 << 19, 'x');
    std::string accents = "x";
    std::string latin1 = "x";
    for (int i = 0; i < (3 << 19); ++i) {
        accents += "\xc3\xa9";
        latin1 += '\xe9';
    }
    const struct {
        const char* Name;
        std::string CharSet;
        std::string Text;
        std::string Sent;
    } cases[] = {
        {"dot-stuffed", "", dots + "\r\nend", "." + dots + "\r\nend\r\n.\r\n"},
        {"ending the stream", "", dots, "." + dots + "\r\n.\r\n"},
        {"converted", "iso-8859-1", accents + "\r\ncaf\xc3\xa9", latin1 + "\r\ncaf\xe9\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmScriptedServer server;
        server.Drain();
        TTestCommandClient client;
        Connect(client, server);
        client.SetCharSet(c.CharSet);
        client.SetBatchSize(65536);
        TMemoryStream body(c.Text);
        client.SendMultipleLines(TStringList(), &body, ".");
        client.Close();
        ASSERT_TRUE(server.WaitDone());
        EXPECT_EQ(server.BytesReceived(), int64_t(c.Sent.size()));
        EXPECT_TRUE(server.Received() == c.Sent);
    }
}

TEST(TcpCommandClient, BlockArrivingWithItsStatusLineNeedsNoFurtherRead) {
    TqmScriptedServer server;
    // Stalls after the block: a further read would run into the time-out.
    server.Expect("RETR 1\r\n").Send("+OK 3 lines\r\nl1\r\n..\r\n..l3\r\n.\r\n").Stall();
    TTestCommandClient client;
    Connect(client, server);
    client.SetTimeOut(3000);
    client.SendCommandSync("RETR %d", {1}, {10});
    client.WaitMultipleLines(0);
    EXPECT_EQ(LinesOf(client.Response()), (std::vector<std::string>{"l1", ".", ".l3"}));
}

// Tiny reads cut CRLFs and lines apart; a character set gathers the block first.
TEST(TcpCommandClient, BlockReadInTinyPiecesKeepsItsLines) {
    struct Case {
        std::string CharSet;
        std::string Block;
        std::vector<std::string> Lines;
    } cases[] = {
        {"", std::string("ab\0c\r\n..d\re\nf\r\n\r\n.\r\n", 20), {"ab c", ".d", "e", "f", ""}},
        {"koi8-r", "\xC1\xC1\r\nx\r\n.\r\n", {"\xD0\xB0\xD0\xB0", "x"}},
    };
    for (const Case& c : cases) {
        TqmScriptedServer server;
        server.Expect("RETR 1\r\n").Send("+OK\r\n" + c.Block).Drain();
        TTestCommandClient client;
        client.SetBatchSize(3);
        client.SetCharSet(c.CharSet);
        Connect(client, server);
        client.SendCommandSync("RETR 1", {10});
        client.WaitMultipleLines(0);
        EXPECT_EQ(LinesOf(client.Response()), c.Lines) << c.CharSet;
    }
}

TEST(TcpCommandClient, BlockReadInPiecesReportsProgressUpToItsTotal) {
    TqmScriptedServer server;
    // Body lines that look like replies do not end the block.
    const std::string block = "250 not a reply\r\n+OK neither\r\n..\r\n.x\r\n";
    server.Expect("RETR 1\r\n").Send("+OK\r\n250 not").Wait(30).Send(" a reply\r\n+OK neither\r\n");
    server.Wait(30).Send("..\r\n.x\r\n.").Wait(30).Send("\r\n").Drain();
    TTestCommandClient client;
    Connect(client, server);
    std::vector<std::pair<int64_t, int64_t>> reports;
    client.OnProgress = [&](TPersistent*, int64_t ADone, int64_t ATotal) {
        reports.emplace_back(ADone, ATotal);
    };
    client.SendCommandSync("RETR 1", {10});
    const int64_t total = int64_t(block.size());
    client.WaitMultipleLines(total);
    EXPECT_EQ(LinesOf(client.Response()),
              (std::vector<std::string>{"250 not a reply", "+OK neither", ".", ".x"}));
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_LE(reports[i].first, total);
        EXPECT_EQ(reports[i].second, total);
        if (i > 0) {
            EXPECT_GE(reports[i].first, reports[i - 1].first);
        }
    }
    EXPECT_EQ(reports.back(), std::make_pair(total, total));
    EXPECT_FALSE(client.InProgress());
}

// A block read into a stream gives the bytes of the lines a read into
// Response gives, each with CRLF, whatever the reads cut apart: a line, a
// CRLF, a stuffed dot from its line, the end line; a read that ends with the
// end line's CR leaves its LF to be skipped before the next reply.
TEST(TcpCommandClient, BlockReadIntoAStreamGivesTheLinesBytes) {
    struct Case {
        const char* Name;
        std::vector<std::string> Reads; // after "RETR 1"; a pause between two
        std::string Message;
        std::string CharSet = {};
    };
    const Case cases[] = {
        {"with its status line",
         {"+OK\r\nS: x\r\n\r\n..\r\n..more\r\n.single\r\n+OK no\r\nend\r\n.\r\n"},
         "S: x\r\n\r\n.\r\n.more\r\n.single\r\n+OK no\r\nend\r\n"},
        {"cut everywhere",
         {"+OK\r\nS: x\r\n\r\nline", " goes on\r\n..", "stuffed\r", "\n.", ".\r\n", ".", "\r",
          "\n"},
         "S: x\r\n\r\nline goes on\r\n.stuffed\r\n.\r\n"},
        {"status line ending in a CR", {"+OK\r", "\nfirst\r\n.\r\n"}, "first\r\n"},
        {"first read ending in a CR",
         {"+OK\r\nfirst\r", "\nsecond\r\n.\r\n"},
         "first\r\nsecond\r\n"},
        {"first read ending inside a line", {"+OK\r\nfir", "st\r\n.\r\n"}, "first\r\n"},
        {"empty", {"+OK\r\n.\r\n"}, ""},
        {"empty after its status line", {"+OK\r\n", ".\r\n"}, ""},
        {"empty lines only", {"+OK\r\n\r\n", "\r\n.\r\n"}, "\r\n\r\n"},
        {"bare LF, lone CR and NUL",
         {"+OK\r\nbare\nlone\rcr\r\nn" + std::string(1, '\0') + "l\r\n.\n"},
         "bare\r\nlone\r\ncr\r\nn l\r\n"},
        {"end line's CR ending a read", {"+OK\r\nx\r\n.\r", "\n"}, "x\r\n"},
        {"converted as lines",
         {"+OK\r\n\xC1\xC1\r\n", "x\r\n.\r\n"},
         "\xD0\xB0\xD0\xB0\r\nx\r\n",
         "koi8-r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const bool intoStream : {false, true}) {
            SCOPED_TRACE(intoStream ? "into a stream" : "into Response");
            TqmScriptedServer server;
            server.Expect("RETR 1\r\n");
            for (size_t i = 0; i < c.Reads.size(); ++i)
                (i > 0 ? server.Wait(30) : server).Send(c.Reads[i]);
            server.Expect("NOOP\r\n").Send("+OK\r\n").Drain();
            TTestCommandClient client;
            client.SetCharSet(c.CharSet);
            Connect(client, server);
            TMemoryStream stream;
            client.SendCommandForBlock("RETR 1", {10}, 0, intoStream ? &stream : nullptr);
            EXPECT_EQ(intoStream ? stream.DataString() : client.Response().Text(), c.Message);
            if (intoStream) {
                EXPECT_EQ(client.Response().Count(), 1);
            }
            EXPECT_FALSE(client.InProgress());
            // The session is in step: the next reply is read alone.
            client.SendCommandSync("NOOP", {10});
            EXPECT_EQ(LinesOf(client.Response()), std::vector<std::string>{"+OK"});
        }
    }
}

// A stream that fails in the middle of a block closes the connection: the
// rest of the block would be read as the next reply.
TEST(TcpCommandClient, StreamFailingInTheMiddleOfABlockClosesTheConnection) {
    class TFullStream : public TMemoryStream {
    public:
        int64_t Write(const void*, int64_t) override { throw EWriteError("Stream write error"); }
    };
    std::string lines;
    while (lines.size() < (1 << 20))
        lines += std::string(78, 'x') + "\r\n";
    TqmScriptedServer server;
    server.Expect("RETR 1\r\n").Send("+OK\r\n" + lines).Wait(30).Send(".\r\n").Drain();
    TTestCommandClient client;
    Connect(client, server);
    TFullStream stream;
    EXPECT_THROW(client.SendCommandForBlock("RETR 1", {10}, 0, &stream), EWriteError);
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.InProgress());
}

// The Stop button: a handler run from the wait closes the client. The block
// ends with the not-a-socket error, no QUIT goes out, the client is inactive.
class TCloseClient : public TTestCommandClient {
public:
    int Quits = 0;

protected:
    void CloseSession() override {
        ++Quits;
        SendSilentCommand("QUIT", {221});
    }
};

TEST(TcpCommandClient, CloseFromTheQueueDuringSendMultipleLines) {
    TqmScriptedServer server;
    // Reads nothing, so the client's writes fill the socket buffers and wait.
    server.Stall();
    TCloseClient client;
    Connect(client, server);
    TStringList lines;
    for (int i = 0; i < 400000; ++i)
        lines.Add(std::string(78, 'x'));
    bool posted = false;
    client.OnProgress = [&](TPersistent*, int64_t, int64_t) {
        if (!posted)
            TqmMessageQueue::Current().Post([&] { client.Close(); });
        posted = true;
    };
    try {
        client.SendMultipleLines(lines, ".");
        FAIL() << "no exception";
    } catch (const EqmSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), WSAENOTSOCK);
    }
    EXPECT_TRUE(posted);
    EXPECT_EQ(client.Quits, 0);
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.InProgress());
}

TEST(TcpCommandClient, CloseFromTheQueueDuringWaitMultipleLines) {
    TqmScriptedServer server;
    server.Expect("RETR 1\r\n").Send("+OK\r\nfirst line\r\n").Stall();
    TCloseClient client;
    Connect(client, server);
    client.SendCommandSync("RETR 1", {10});
    TqmMessageQueue::Current().Post([&] { client.Close(); });
    try {
        client.WaitMultipleLines(1000);
        FAIL() << "no exception";
    } catch (const EqmSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), WSAENOTSOCK);
    }
    EXPECT_EQ(client.Quits, 0);
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.InProgress());
    // Outside a transfer, Close says goodbye (here to a closed client: nothing).
    client.Close();
    EXPECT_EQ(client.Quits, 0);
}

TEST(TcpCommandClient, CloseOutsideATransferRunsTheClosingSession) {
    TqmScriptedServer server;
    server.Expect("QUIT\r\n").Send("221 bye\r\n").Drain();
    TCloseClient client;
    Connect(client, server);
    client.Close();
    EXPECT_EQ(client.Quits, 1);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Failure(), "");
}

TEST(CustomMail, AuthorizationTurnsSaslOnAndBuildsTheXOAuth2Token) {
    TqmCustomMail mail;
    mail.SetUserName("someone@example.com");
    mail.SetAuthorization("ya29.token");
    EXPECT_TRUE(mail.UseSasl());
    // A bare token gets the scheme XOAUTH2 servers read; one that has it keeps it.
    const std::string expected = TqmEncoder::QuickEncodeString(
        "user=someone@example.com\1auth=Bearer ya29.token\1\1", cmBase64);
    EXPECT_EQ(mail.GetOAuthToken(), expected);
    mail.SetAuthorization("bearer ya29.token");
    EXPECT_EQ(TqmEncoder::QuickDecodeString(mail.GetOAuthToken(), cmBase64),
              "user=someone@example.com\1auth=bearer ya29.token\1\1");

    TqmCustomMail loading;
    loading.BeginLoading();
    loading.SetAuthorization("stored");
    loading.Loaded();
    EXPECT_FALSE(loading.UseSasl());
}
