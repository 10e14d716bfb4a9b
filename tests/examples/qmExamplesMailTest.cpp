// The mail examples against the sandbox server: STARTTLS with its
// certificate trusted through the CA-file argument, and the account's login.

#include "postgauge/mail/qmSmtp.h"

#include "qmExamplesTestUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qm;

namespace {

// Runs the example programs as separate processes, as a user would, and judges them by exit
// status, printed output and what the sandbox server stored or logged. A test starts the sandbox,
// builds a command line with SendArgs, runs it through RunExample and compares the attachments
// with the bytes it generated. The retrieval test also sends a message of its own through TqmSmtp,
// then reads the saved files back from disk. LogLine ends a test, because it stops the server.
std::string ReadFile(const std::filesystem::path& APath) {
    // A file that can't be opened reads as an empty string, so a missing attachment shows up as a
    // failed comparison with its non-empty content, not as an exception.
    std::ifstream file(APath, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

} // namespace

class ExamplesMail : public TqmSandboxFixture {
protected:
    // send_starttls's arguments up to the file; the CA file is the caller's.
    std::vector<std::string> SendArgs(const std::string& AFile) {
        // The port comes from the running sandbox, so StartSandbox goes first. These are six
        // arguments; a CA file pushed behind them becomes args[6].
        return {"localhost",       std::to_string(Sandbox.SmtpPort()),
                TestUser,          "Ann <ann@example.org>",
                "bob@example.org", AFile};
    }
    // Stops the server before reading the log, then takes the last session's line. The placeholder
    // for an empty log keeps back() off an empty container and makes the caller's search fail.
    std::string LogLine() {
        Sandbox.Stop();
        const auto log = Log();
        return log.empty() ? "<no session>" : log.back();
    }
};

TEST_F(ExamplesMail, SendDeliversTheAttachmentInsideStartTls) {
    StartSandbox(true);
    const std::string content = BinaryContent(70000);
    std::vector<std::string> args = SendArgs(Directory.File("report.bin", content));
    args.push_back(Sandbox.CertificateFile());
    const TqmToolRun run = RunExample(QM_EXAMPLE_SEND_STARTTLS, args);
    ASSERT_EQ(run.Status, 0) << run.Output;
    // rfind with position 0 matches only at the very start of the output.
    EXPECT_EQ(run.Output.rfind("sent <", 0), 0u) << run.Output;
    ASSERT_EQ(Sandbox.MessageCount(), 1);
    const std::string message = Sandbox.MessageData(0);
    EXPECT_NE(message.find("\r\nTo: bob@example.org\r\n"), std::string::npos) << message;
    EXPECT_NE(message.find("\r\nSubject: A file for you\r\n"), std::string::npos) << message;
    const auto attachments = AttachmentsOf(message);
    // The assertion guards at(), which throws on a missing name.
    ASSERT_EQ(attachments.count("report.bin"), 1u);
    EXPECT_TRUE(attachments.at("report.bin") == content);
    EXPECT_NE(LogLine().find("auth=ok tls=yes messages=1"), std::string::npos);
}

// Without the CA file the self-signed certificate is refused before the login;
// a wrong password is refused by the server. Nothing arrives either way.
TEST_F(ExamplesMail, SendFailsWithoutTrustOrWithAWrongPassword) {
    StartSandbox(true);
    const std::string file = Directory.File("a.txt", "text\n");
    const TqmToolRun untrusted = RunExample(QM_EXAMPLE_SEND_STARTTLS, SendArgs(file));
    EXPECT_EQ(untrusted.Status, 1) << untrusted.Output;
    EXPECT_NE(untrusted.Output.find("send failed: "), std::string::npos) << untrusted.Output;

    std::vector<std::string> args = SendArgs(file);
    args.push_back(Sandbox.CertificateFile());
    // RunTool is called directly because RunExample puts the correct password into the
    // environment.
    const TqmToolRun refused =
        RunTool({"env", "POSTGAUGE_PASSWORD=wrong", QM_EXAMPLE_SEND_STARTTLS, args[0], args[1],
                 args[2], args[3], args[4], args[5], args[6]});
    EXPECT_EQ(refused.Status, 1) << refused.Output;
    // Counts both runs above: neither the untrusted nor the refused one may leave a message.
    EXPECT_EQ(Sandbox.MessageCount(), 0);

    const TqmToolRun usage = RunExample(QM_EXAMPLE_SEND_STARTTLS, {"localhost"});
    EXPECT_EQ(usage.Status, 2);
    EXPECT_NE(usage.Output.find("usage: "), std::string::npos) << usage.Output;
}

// Two messages, one sent by send_starttls and one with names a sender chose
// badly: a path out of the directory and a name already saved.
TEST_F(ExamplesMail, RetrieveSavesEveryAttachmentByteForByteInsideTheDirectory) {
    StartSandbox(true);
    const std::string first = BinaryContent(30000);
    // Directory.File gets the name data.bin again below with other content, so this send has to be
    // over by then.
    std::vector<std::string> args = SendArgs(Directory.File("data.bin", first));
    args.push_back(Sandbox.CertificateFile());
    ASSERT_EQ(RunExample(QM_EXAMPLE_SEND_STARTTLS, args).Status, 0);

    // Different seeds keep the contents apart: byte 1 is 7 in the first, 13 here and 3 in the
    // third.
    const std::string second = BinaryContent(3000, 13);
    const std::string third = BinaryContent(500, 3);
    TqmMailMessage message;
    message.BuildMessage("two files", "", {},
                         {Directory.File("data.bin", second), Directory.File("notes.bin", third)});
    message.From().SetFullAddress("ann@example.org");
    message.ToList().AddAddress("bob@example.org");
    TqmSmtp smtp;
    smtp.SetServer("localhost");
    smtp.SetPort(Sandbox.SmtpPort());
    smtp.SetUserName(TestUser);
    smtp.SetPassword(TestPassword);
    smtp.SetUseTLS(ctExplicit);
    smtp.SetCAFile(Sandbox.CertificateFile());
    smtp.SetMailFrom("ann@example.org");
    smtp.MailToList().Add("bob@example.org");
    smtp.MailData().Assign(message.MessageSource());
    // Replaces the rest of the line from the file name on. If no line matched, the message would
    // go out unchanged and the check for escaped.bin below would fail.
    for (int i = 0; i < smtp.MailData().Count(); ++i)
        if (const size_t at = smtp.MailData()[i].find("filename=\"notes.bin\"");
            at != std::string::npos)
            smtp.MailData().SetStrings(i, smtp.MailData()[i].substr(0, at) +
                                              "filename=\"../../escaped.bin\"");
    smtp.Open();
    // With no message object passed, the edited MailData lines are what goes out.
    smtp.Send(nullptr);
    smtp.Close();
    ASSERT_EQ(Sandbox.MessageCount(), 2);

    // Two levels deep, so ../../escaped.bin would land in Directory.Path() itself, still inside
    // the test's own directory where it can be looked for.
    const std::filesystem::path saved = Directory.Path() + "/saved/inner";
    std::filesystem::create_directories(saved);
    const TqmToolRun run = RunExample(QM_EXAMPLE_RETRIEVE_ATTACHMENTS,
                                      {"localhost", std::to_string(Sandbox.Pop3Port()), TestUser,
                                       saved.string(), Sandbox.CertificateFile()});
    ASSERT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("2 messages\n"), std::string::npos) << run.Output;
    EXPECT_EQ(ReadFile(saved / "data.bin"), first);
    // The second data.bin must not overwrite the first.
    EXPECT_EQ(ReadFile(saved / "1-data.bin"), second);
    EXPECT_EQ(ReadFile(saved / "escaped.bin"), third);
    EXPECT_FALSE(std::filesystem::exists(Directory.Path() + "/escaped.bin"));
    EXPECT_FALSE(std::filesystem::exists(Directory.Path() + "/saved/escaped.bin"));
    EXPECT_NE(LogLine().find("tls=yes retrieved=2"), std::string::npos);
}

#ifdef QM_EXAMPLE_QT_SEND
// On Qt's offscreen platform, through a slowed server: the window's timer
// ticks while the send waits.
TEST_F(ExamplesMail, QtSendKeepsTheEventLoopRunningDuringTheSend) {
    StartSandbox(true, 400000);
    const std::string content = BinaryContent(60000);
    std::vector<std::string> args = SendArgs(Directory.File("picture.bin", content));
    args.push_back(Sandbox.CertificateFile());
    // The switch goes ahead of the host, the first positional argument.
    args.insert(args.begin(), "--send-now");
    // Qt's font and platform caches live to the process end.
    const TqmToolRun run = RunExample(QM_EXAMPLE_QT_SEND, args,
                                      {"QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("Sent\n"), std::string::npos) << run.Output;
    const size_t ticks = run.Output.find("ticks ");
    ASSERT_NE(ticks, std::string::npos) << run.Output;
    // Skips the six characters of "ticks ": from "ticks 57" stoi reads 57. Exactly 20 still fails.
    EXPECT_GT(std::stoi(run.Output.substr(ticks + 6)), 20) << run.Output;
    ASSERT_EQ(Sandbox.MessageCount(), 1);
    const auto attachments = AttachmentsOf(Sandbox.MessageData(0));
    ASSERT_EQ(attachments.count("picture.bin"), 1u);
    EXPECT_TRUE(attachments.at("picture.bin") == content);
}
#endif
