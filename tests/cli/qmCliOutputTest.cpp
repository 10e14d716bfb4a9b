// What postgauge prints: each --json report read by Python's json module and
// checked for its keys, -q and -v, the manual pages and the bash completion.

#include "dns/qmDnsQueryNsd.h"
#include "qmCliFiles.h"
#include "qmCliTextRun.h"
#include "security/qmCertificateFixture.h"
#include "support/qmPeer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A directory of its own for one test, removed after it.
class TScratch {
public:
    // mkdtemp fills in the X's inside the buffer it is given, so the pattern is a modifiable
    // string. FDir is set only when the directory was really made.
    TScratch() {
        std::string pattern = (fs::temp_directory_path() / "qm-cli-output-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            FDir = pattern;
    }
    // The error_code form reports a failed removal through its argument instead of throwing, which
    // a destructor must not do. Everything inside goes too, so tests never delete single files.
    ~TScratch() {
        std::error_code ignored;
        fs::remove_all(FDir, ignored);
    }
    // Writes the file at once and returns its full path, ready to be passed as a command-line
    // argument.
    std::string File(const std::string& AName, const std::string& AText) const {
        const std::string path = (fs::path(FDir) / AName).string();
        WriteFile(path, AText);
        return path;
    }
    // Only builds the name and creates nothing. It serves files that another program writes, such
    // as the key from dkim keygen or the redirected standard error.
    std::string Path(const std::string& AName) const { return (fs::path(FDir) / AName).string(); }

private:
    std::string FDir;
};

// Standard output and standard error apart.
struct TSplitRun {
    // Stays -1 when the pipe could not be opened, and is set to -1 again when the shell did not
    // exit normally, so no test can mistake either for an exit code.
    int Status = -1;
    std::string Out, Err;
};

// Runs postgauge through the shell, with standard output read from a pipe and standard error sent
// to a file. Only one pipe has to be emptied, so the program cannot block on a second one. AEnv
// goes in front of the command as NAME=value and is pasted unquoted, so the caller has to quote
// its value, as PasswordEnv does.
TSplitRun RunSplit(const std::vector<std::string>& AArgs, const std::string& AEnv = {}) {
    // Has to live until the error file has been read; the results are copied into strings before
    // the directory goes.
    const TScratch scratch;
    const std::string err = scratch.Path("stderr");
    std::string command = AEnv.empty() ? "" : AEnv + " ";
    command += QuoteShellWord(QM_POSTGAUGE);
    for (const std::string& arg : AArgs)
        command += " " + QuoteShellWord(arg);
    // Input from /dev/null gives an immediate end of file, so a command that reads standard input
    // cannot hang the test.
    command += " 2>" + QuoteShellWord(err) + " </dev/null";
    TSplitRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t n;
    // Appends by count, not as a C string, so zero bytes in the output are kept. The loop ends at
    // the first read that yields nothing.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.Out.append(buffer, n);
    // Waits for the child to end. The error file must not be read before this, or its last lines
    // could be absent.
    const int status = pclose(pipe);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Err = ReadFile(err);
    return run;
}

// Reads one JSON document and checks each dotted path ("recipients.0.code");
// "path=VALUE" also compares the value, written as JSON.
const char* const JsonChecker = R"(
import json, sys
document = json.load(open(sys.argv[1], encoding='utf-8'))
for check in sys.argv[2:]:
    path, _, expected = check.partition('=')
    value = document
    try:
        for key in path.split('.'):
            value = value[int(key)] if isinstance(value, list) else value[key]
    except (KeyError, IndexError, ValueError, TypeError):
        print('missing: ' + path)
        continue
    if expected and value != json.loads(expected):
        print(path + ' is ' + json.dumps(value) + ', not ' + expected)
)";

// Python's complaints about AJson, empty when it is one document holding every
// path of AChecks.
std::string JsonProblems(const std::string& AJson, const std::vector<std::string>& AChecks) {
    const TScratch scratch;
    // Argument order matters to the script: the document's path comes first, and everything after
    // it is taken as a check.
    std::vector<std::string> args = {scratch.File("out.json", AJson)};
    args.insert(args.end(), AChecks.begin(), AChecks.end());
    const TqmToolResult run = RunPython(JsonChecker, args);
    // A path that is absent or differs is only printed, and the script still exits with 0, so its
    // output is the list of complaints. A non-zero exit means the script raised an error, as
    // json.load does for empty output or for extra text after the document.
    return run.ExitCode == 0 ? run.Output : "not one JSON document: " + run.Output;
}

// AText as a JSON string, for a check's value.
std::string JsonText(const std::string& AText) {
    // Quotes and escapes the text so that the script's json.loads gives it back unchanged. The
    // script splits a check at its first '=' only, so a value such as "v=1" may hold further ones.
    return nlohmann::json(AText).dump();
}

// Args is the command line without the program's name; Checks takes the entries that JsonProblems
// understands.
struct TJsonCase {
    std::vector<std::string> Args;
    std::vector<std::string> Checks;
};

// Runs each case and expects exit status 0 as well as a report without complaints. A command that
// is meant to fail has to go through RunSplit and JsonProblems directly, as the tampered message
// below does.
void ExpectJsonCases(const std::vector<TJsonCase>& ACases, const std::string& AEnv = {}) {
    for (const TJsonCase& c : ACases) {
        std::string line;
        for (const std::string& arg : c.Args)
            line += arg + " ";
        // Names the command line in a failure message, since all cases share the same two
        // expectations.
        SCOPED_TRACE(line);
        const TSplitRun run = RunSplit(c.Args, AEnv);
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(JsonProblems(run.Out, c.Checks), "") << run.Out;
    }
}

// The subject holds the raw UTF-8 bytes C3 A9 and not an encoded word; the parse case expects them
// back as the one character U+00E9.
const char* const PlainMessage = "From: Ann <ann@example.com>\r\n"
                                 "To: bob@example.com\r\n"
                                 "Subject: caf\xC3\xA9\r\n"
                                 "Date: Tue, 01 Feb 2022 10:00:00 +0000\r\n"
                                 "\r\n"
                                 "body\r\n";

// Builds its own inputs in order: a new key, then a message signed with it, then the cases that
// use both. The first two steps are asserted because the dkim cases mean nothing without them.
TEST(CliJson, TheOfflineReportsAreOneDocumentEach) {
    REQUIRE_CERTIFICATES();
    const TScratch scratch;
    const std::string message = scratch.File("m.eml", PlainMessage);
    const std::string undated = scratch.File("undated.eml", "Subject: no date\r\n\r\nbody\r\n");
    const std::string key = scratch.Path("s.private");
    ASSERT_EQ(RunSplit({"dkim", "keygen", "--selector", "s", "--domain", "example.com",
                        "--output-key", key})
                  .Status,
              0);
    // The plain output of this run is used three times: as the file to verify, as the text the
    // JSON "message" must equal, and as the base of the tampered copy.
    const TSplitRun signedRun = RunSplit(
        {"dkim", "sign", "--key", key, "--domain", "example.com", "--selector", "s", message});
    ASSERT_EQ(signedRun.Status, 0) << signedRun.Err;
    const std::string signedMessage = scratch.File("signed.eml", signedRun.Out);

    // A check without '=' only asks that the path exists. The literals with \xBC are split because
    // the following 'c' is a hex digit and would otherwise be read as part of the escape. Types
    // count in the comparison: KeyLength is the string "2048", while a signature's code is the
    // number 0.
    ExpectJsonCases({
        {{"address", "--json", "Ann <a@b.example>, c@d.example"},
         {"addresses.0.name=\"Ann\"", "addresses.0.email=\"a@b.example\"",
          "addresses.1.email=\"c@d.example\""}},
        {{"idn", "--json",
          "b\xC3\xBC"
          "cher.example",
          "j@b\xC3\xBC"
          "cher.example"},
         {"names.0.input", "names.0.ascii=\"xn--bcher-kva.example\"",
          "names.1.ascii=\"j@xn--bcher-kva.example\""}},
        {{"header", "decode", "--json", "=?utf-8?q?caf=C3=A9?="}, {"value", "text=\"caf\\u00e9\""}},
        {{"header", "encode", "--json", "Subject", "caf\xC3\xA9"},
         {"name=\"Subject\"", "lines.0=\"Subject: =?utf-8?Q?caf=C3=A9?=\""}},
        {{"parse", "--json", message},
         {"subject=\"caf\\u00e9\"", "date", "from", "to.0", "bodies"}},
        // A message without a Date field has no date, not the current time.
        {{"parse", "--json", undated}, {"subject", "date=null"}},
        {{"cert", "show", "--json", TestCertificates().ServerChain},
         {"file", "certificates.0.IssuedTo=\"localhost\"",
          "certificates.1.IssuedTo=\"Post Gauge Test CA\"", "certificates.0.KeyLength=\"2048\"",
          "certificates.0.Thumbprint"}},
        {{"dkim", "sign", "--json", "--key", key, "--domain", "example.com", "--selector", "s",
          message},
         {"signatures.0.domain=\"example.com\"", "signatures.0.selector=\"s\"",
          "signatures.0.algorithm=\"rsa-sha256\"", "signatures.0.field", "message"}},
        {{"dkim", "verify", "--json", "--key-file", key, signedMessage},
         {"passed=true", "signatures.0.domain=\"example.com\"", "signatures.0.verified=true",
          "signatures.0.code=0", "signatures.0.text"}},
    });
    // The field the JSON reports is the one the message has.
    const TSplitRun json = RunSplit({"dkim", "sign", "--json", "--key", key, "--domain",
                                     "example.com", "--selector", "s", message});
    // Compares the whole message with what the earlier run printed, so two separate signing runs
    // have to give the same bytes.
    EXPECT_EQ(JsonProblems(json.Out, {"message=" + JsonText(signedRun.Out)}), "");
    // A failed check is told in the document and by the exit status.
    const std::string tampered = scratch.File("tampered.eml", signedRun.Out + "more\r\n");
    // The appended line changes the body after signing. The report must still be a complete
    // document on standard output although the command fails.
    const TSplitRun failed = RunSplit({"dkim", "verify", "--json", "--key-file", key, tampered});
    EXPECT_NE(failed.Status, 0);
    EXPECT_EQ(JsonProblems(failed.Out, {"passed=false", "signatures.0.verified=false"}), "")
        << failed.Out;
}

TEST(CliJson, TlsProbeReportsTheSessionAndTheCheck) {
    REQUIRE_CERTIFICATES();
    // Limiting the server to TLS 1.3 is what makes the expected protocol value certain.
    TOpenSslServer server({"-tls1_3"});
    // A port of 0 means there is no server to probe, so the test ends here and shows what the
    // server printed.
    ASSERT_NE(server.Port(), 0) << server.Text();
    ExpectJsonCases({{{"tls", "probe", "localhost:" + std::to_string(server.Port()), "--ca-file",
                       TestCertificates().CaCert, "--json"},
                      {"server=\"localhost\"", "port=" + std::to_string(server.Port()),
                       "protocol=\"TLSv1.3\"", "cipher", "certificate.IssuedTo=\"localhost\"",
                       "verification_code=0", "verification_text", "accepted=true"}}});
}

// Probes with and without the test CA. The same server certificate passes the check in the first
// round and fails it in the second, and only the exit status may tell the difference.
TEST(CliQuiet, TlsProbePrintsNothingAndExitsByTheCheck) {
    REQUIRE_CERTIFICATES();
    for (const bool trusted : {true, false}) {
        TOpenSslServer server({});
        ASSERT_NE(server.Port(), 0) << server.Text();
        std::vector<std::string> args = {"tls", "probe",
                                         "localhost:" + std::to_string(server.Port()), "-q"};
        if (trusted)
            args.insert(args.end(), {"--ca-file", TestCertificates().CaCert});
        const TSplitRun run = RunSplit(args);
        // Both sides are booleans: with the CA the status must be 0 (false == false), without it
        // any non-zero status will do (true == true). Standard error is only shown and not
        // compared, since -q still lets errors through.
        EXPECT_EQ(run.Status != 0, !trusted) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
}

// Adds to the name server fixture a helper that sends each query to that server, so the answers do
// not depend on the machine's resolver.
class CliJsonDns : public TqmDnsQueryNsd {
protected:
    // Wraps the words of one query: {"txt", NAME} becomes dns txt NAME followed by the server,
    // port, timeout and --json.
    static std::vector<std::string> Dns(std::vector<std::string> AArgs) {
        AArgs.insert(AArgs.begin(), "dns");
        AArgs.insert(AArgs.end(), {"--server", Value("SERVER"), "--port", std::to_string(Port()),
                                   "--timeout", "3000", "--json"});
        return AArgs;
    }
};

TEST_F(CliJsonDns, TxtAndQueryReports) {
    // The A query for www is answered by a chain: answer.0 is the CNAME record and answer.1 the
    // address it leads to. The type is asked for as "a" and must be reported as "A". "additional"
    // only has to exist, so it may be empty.
    ExpectJsonCases({
        {Dns({"txt", Value("DKIM_NAME")}),
         {"name=" + JsonText(Value("DKIM_NAME")), "text=" + JsonText(Value("DKIM_RECORD"))}},
        {Dns({"query", "a", Name("www")}),
         {"name", "type=\"A\"", "answer.0.name=" + JsonText(Name("www")), "answer.0.ttl=300",
          "answer.0.class=\"IN\"", "answer.0.type=\"CNAME\"", "answer.1.data=\"192.0.2.10\"",
          "authority.0.type=\"NS\"", "additional"}},
        // TXT data as its text, without the quotes of the text form.
        {Dns({"query", "TXT", Value("DKIM_NAME")}),
         {"answer.0.data=" + JsonText(Value("DKIM_RECORD"))}},
    });
}

// The password is named by its environment variable and stays off the command line, so each run
// with these arguments also needs PasswordEnv as its prefix. AExtra comes last; a further --to in
// it adds a second recipient.
std::vector<std::string> SendArgs(const TqmPeer& APeer, std::vector<std::string> AExtra) {
    std::vector<std::string> args = {"send",
                                     "--server",
                                     "127.0.0.1",
                                     "--port",
                                     APeer["PORT"],
                                     "--user",
                                     APeer["USER"],
                                     "--password-env",
                                     "QM_TEST_SMTP_PASSWORD",
                                     "--from",
                                     "me@peers.test",
                                     "--to",
                                     "you@peers.test",
                                     "--subject",
                                     "output",
                                     "--text",
                                     "body"};
    args.insert(args.end(), AExtra.begin(), AExtra.end());
    return args;
}

// Quoted because RunSplit puts this text into a shell command as it stands.
std::string PasswordEnv(const TqmPeer& APeer) {
    return "QM_TEST_SMTP_PASSWORD=" + QuoteShellWord(APeer["PASSWORD"]);
}

// One recipient is accepted and the other refused with 550. The report lists them in the order of
// the --to options, so index 0 is the one from SendArgs and index 1 the refused one.
TEST(CliJson, SendReportsEachRecipientTheIdTheSizeAndTheDuration) {
    TqmPeer server("aiosmtpd", {"--refuse", "no@peers.test"});
    QM_START_PEER(server);
    const TSplitRun run =
        RunSplit(SendArgs(server, {"--to", "no@peers.test", "--skip-failed-recipients", "--json"}),
                 PasswordEnv(server));
    EXPECT_EQ(JsonProblems(run.Out,
                           {"message_id", "bytes", "duration_ms",
                            "recipients.0.address=\"you@peers.test\"", "recipients.0.accepted=true",
                            "recipients.0.code=250", "recipients.1.address=\"no@peers.test\"",
                            "recipients.1.accepted=false", "recipients.1.code=550",
                            "recipients.1.enhanced_code", "recipients.1.text"}),
              "")
        << run.Out << run.Err;
}

// -q: nothing but errors; -v: the conversation, secrets masked; -vv: also the
// connection, the TLS session and the time of each phase.
TEST(CliVerbosity, QuietVerboseAndMoreVerboseSend) {
    TqmPeer server("aiosmtpd");
    QM_START_PEER(server);
    const std::string env = PasswordEnv(server);

    // The streams are joined for one check: a successful quiet send may write to neither.
    TSplitRun run = RunSplit(SendArgs(server, {"-q"}), env);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out + run.Err, "");

    run = RunSplit(SendArgs(server, {"-v"}), env);
    EXPECT_EQ(run.Status, 0) << run.Err;
    // The conversation goes to standard error, which leaves standard output empty.
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find("C: EHLO "), std::string::npos) << run.Err;
    // The line with the secret is still shown, but its whole content is replaced by stars.
    EXPECT_NE(run.Err.find("C: ****\r\n"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("S: 250 "), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find(server["PASSWORD"]), std::string::npos) << run.Err;
    // Lines starting with "* " belong to -vv and must not appear with a single -v. The masked line
    // does not match, because its last star is followed by a line end and not by a space.
    EXPECT_EQ(run.Err.find("* "), std::string::npos) << run.Err;

    // The second -v is combined with STARTTLS and the peer's CA file, so that there is a TLS
    // session to describe and its certificate check can succeed with code 0.
    run = RunSplit(SendArgs(server, {"-vv", "--tls", "explicit", "--ca-file", server["CA_FILE"]}),
                   env);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Err.find("C: STARTTLS"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("(127.0.0.1 port " + server["PORT"] + ")"), std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find("* TLS TLSv1."), std::string::npos) << run.Err;
    // The leading line break in the pattern ties it to the start of a line.
    EXPECT_NE(run.Err.find("\n* certificate: "), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("\n* check: The operation completed successfully (0)\n"),
              std::string::npos)
        << run.Err;
    EXPECT_NE(run.Err.find(" took "), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find(server["PASSWORD"]), std::string::npos) << run.Err;

    // -q and -v contradict each other: a usage error, nothing sent.
    run = RunSplit(SendArgs(server, {"-qv"}), env);
    EXPECT_EQ(run.Status, 64);
    EXPECT_NE(run.Err.find("--quiet and --verbose exclude each other"), std::string::npos)
        << run.Err;
}

// The generated pages and completion of the build tree.
std::string CliDocs(const std::string& APath) {
    return std::string(QM_BINARY_DIR) + "/cli-docs/" + APath;
}

// Takes the subcommands from the program's own --help, so the tests for pages and completion
// follow when a command is added.
std::vector<std::string> Subcommands() {
    std::vector<std::string> names;
    const TqmCliTextRun overview = RunPostgaugeText({"--help"});
    bool inside = false;
    std::istringstream lines(overview.Out);
    for (std::string line; std::getline(lines, line);) {
        // The list runs from the line "commands:" to the first line not indented by two spaces.
        // The name is the text between column 2 and the next space: for "  send  ..." the space is
        // found at 6, and 6 - 2 gives the four letters of "send". A line with a name alone works
        // too, since substr stops at the end.
        if (line == "commands:")
            inside = true;
        else if (inside && line.rfind("  ", 0) == 0)
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        else
            inside = false;
    }
    return names;
}

TEST(CliManPages, EveryPageRendersWithoutWarnings) {
    if (std::system("man --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "man-db is not installed";
    std::vector<std::string> pages = {"postgauge"};
    for (const std::string& name : Subcommands())
        pages.push_back("postgauge-" + name);
    // Guards the loop: if the help text could not be taken apart, only the overview page would be
    // checked and the test would pass without testing much.
    ASSERT_GT(pages.size(), 10u);
    for (const std::string& page : pages) {
        SCOPED_TRACE(page);
        const std::string file = CliDocs("man/" + page + ".1");
        ASSERT_TRUE(fs::exists(file));
        // The word after the script becomes $0 and the file becomes $1, so the path is never part
        // of the script text. The order of the redirections matters: errors first go to the
        // captured stream, then the page itself is dropped, which leaves only the warnings.
        const TqmToolResult run = RunTool(
            {"sh", "-c", "MANWIDTH=80 man -l --warnings \"$1\" 2>&1 >/dev/null", "sh", file});
        EXPECT_EQ(run.ExitCode, 0);
        EXPECT_EQ(run.Output, "");
        // Rendered: the page holds what --help says.
        const TqmToolResult text =
            RunTool({"sh", "-c", "MANWIDTH=200 man -l \"$1\" | col -b", "sh", file});
        EXPECT_NE(text.Output.find("SYNOPSIS"), std::string::npos) << text.Output;
    }
    const TqmToolResult send = RunTool(
        {"sh", "-c", "MANWIDTH=200 man -l \"$1\" | col -b", "sh", CliDocs("man/postgauge-send.1")});
    EXPECT_NE(send.Output.find("--skip-failed-recipients"), std::string::npos) << send.Output;
    EXPECT_NE(send.Output.find("-q, --quiet"), std::string::npos) << send.Output;
}

// The words the completion offers for the command line AWords, the last being
// the one under completion.
std::string Completions(const std::vector<std::string>& AWords) {
    // Does what bash does on a Tab press: loads the completion file, sets COMP_WORDS and
    // COMP_CWORD, calls the function and prints COMPREPLY with one offer per line. For
    // {"postgauge", "se"} the index is 1. AWords must not be empty, as the index is its size less
    // one.
    std::string words;
    // An empty last word means completion right after a space, so it has to remain an element of
    // its own in the array.
    for (const std::string& word : AWords)
        words += QuoteShellWord(word) + " ";
    const std::string script = "source " + QuoteShellWord(CliDocs("completion/postgauge")) +
                               "; COMP_WORDS=(" + words +
                               "); COMP_CWORD=" + std::to_string(AWords.size() - 1) +
                               "; _postgauge; printf '%s\\n' \"${COMPREPLY[@]}\"";
    return RunTool({"bash", "-c", script}).Output;
}

TEST(CliCompletion, OffersSubcommandsActionsAndOptions) {
    ASSERT_TRUE(fs::exists(CliDocs("completion/postgauge")));
    const std::string all = Completions({"postgauge", ""});
    for (const std::string& name : Subcommands())
        EXPECT_NE(all.find(name + "\n"), std::string::npos) << name << "\n" << all;
    // The whole output is compared, so an extra offer or another order fails as well. Without any
    // offer printf still prints its format once, which is why the last case expects a single line
    // break.
    const struct {
        std::vector<std::string> Words;
        std::string Expected;
    } cases[] = {
        {{"postgauge", "se"}, "send\n"},
        {{"postgauge", "send", "--skip"}, "--skip-failed-recipients\n"},
        {{"postgauge", "send", "--verb"}, "--verbose\n"},
        {{"postgauge", "dkim", "ver"}, "verify\n"},
        {{"postgauge", "dns", ""}, "query\ntxt\n"},
        {{"postgauge", "header", "en"}, "encode\n"},
        {{"postgauge", "tls", "probe", "--tls-m"}, "--tls-max\n--tls-min\n"},
        {{"postgauge", "parse", "--j"}, "--json\n"},
        {{"postgauge", "imap", "fe"}, "fetch\n"},
        {{"postgauge", "imap", "fetch", "--pa"},
         "--part\n--password-command\n--password-env\n--password-file\n"},
        {{"postgauge", "address", "x"}, "\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Completions(c.Words), c.Expected) << c.Words.back();
}

} // namespace
