// What postgauge prints of a server's text reaches the user's terminal: a
// refusal carrying escape sequences must not drive it.

#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CliErrorText, ServerTextInAnErrorIsTerminalSafe) {
    TqmScriptedServer server;
    server
        .Send("554-mx.test \x1b[2J\x1b]0;owned\x07 no\r\n554 go away \xc2\x9b"
              "31m caf\xc3\xa9\r\n")
        .Drain();
    server.Start();
    const TqmToolResult run = RunTool({QM_POSTGAUGE, "send", "--server", "127.0.0.1", "--port",
                                       std::to_string(server.Port()), "--from", "a@b.test", "--to",
                                       "c@d.test", "--timeout", "5000"});
    EXPECT_EQ(run.ExitCode, 2) << run.Output;
    EXPECT_NE(run.Output.find("mx.test \\x1B[2J\\x1B]0;owned\\x07 no\n554 go away \\xC2\\x9B31m "
                              "caf\xc3\xa9"),
              std::string::npos)
        << run.Output;
    for (const char control : {'\x1b', '\x07', '\r'})
        EXPECT_EQ(run.Output.find(control), std::string::npos) << run.Output;
}

} // namespace
