// postgauge dkim keygen, sign, verify, arc-seal and arc-verify, run as the
// program, with keys from files and from the private NSD.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dkim/qmDkimTestTools.h"
#include "qmCliTextRun.h"
#include "support/qmPeer.h"

using namespace qm;

using qmtest::ReadText;
using qmtest::WriteText;

namespace {

const char* const Message = "From: Joe <joe@example.org>\r\n"
                            "To: jane@example.net\r\n"
                            "Subject: Hello\r\n"
                            "Date: Mon, 21 Dec 2026 10:00:00 +0000\r\n"
                            "\r\n"
                            "Hi Jane,\r\n"
                            "see you.\r\n";

class CliDkimTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_OPENSSL_TOOL(); }

    // Makes a key with keygen; its record value.
    std::string Keygen(const std::string& selector) {
        const TqmCliTextRun run =
            RunPostgaugeText({"dkim", "keygen", "--bits", "1024", "--selector", selector,
                              "--domain", "example.org", "--output-key", Key(selector)});
        EXPECT_EQ(run.Status, 0);
        const size_t lineEnd = run.Out.find('\n');
        EXPECT_EQ(run.Out.substr(0, lineEnd), selector + "._domainkey.example.org");
        std::string record = run.Out.substr(lineEnd + 1);
        if (!record.empty() && record.back() == '\n')
            record.pop_back();
        return record;
    }

    std::string Key(const std::string& selector) const { return Dir.File(selector + ".pem"); }

    // Signs the file in place.
    void Sign(const std::string& file, const std::string& selector,
              std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"dkim",     "sign",        "--key",      Key(selector),
                                         "--domain", "example.org", "--selector", selector};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(file);
        const TqmCliTextRun run = RunPostgaugeText(args);
        ASSERT_EQ(run.Status, 0);
        WriteText(file, run.Out);
    }

    qmtest::TTempDir Dir;
};

TEST_F(CliDkimTest, KeygenWritesAPrivateKeyOnlyItsOwnerReads) {
    const std::string record = Keygen("s1");
    struct stat info {};
    ASSERT_EQ(stat(Key("s1").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadText(Key("s1")).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

    int status = 0;
    const std::string check =
        qmtest::Run("openssl rsa -in " + qmtest::Quote(Key("s1")) + " -check -noout 2>&1", status);
    EXPECT_EQ(status, 0) << check;
    const std::string spki = qmtest::Run("openssl rsa -in " + qmtest::Quote(Key("s1")) +
                                             " -pubout -outform DER 2>/dev/null | base64 -w0",
                                         status);
    EXPECT_EQ(record, "v=DKIM1; k=rsa; p=" + spki);
}

TEST_F(CliDkimTest, SignThenVerifyWithAKeyFile) {
    Keygen("s1");
    const std::string file = Dir.File("message");
    WriteText(file, Message);
    Sign(file, "s1",
         {"--canonicalization", "relaxed/simple", "--algorithm", "rsa-sha1", "--headers",
          "From:To:Subject", "--identity", "joe@example.org", "--body-length", "9",
          "--copy-headers", "Subject"});
    const std::string signedText = ReadText(file);
    ASSERT_EQ(signedText.rfind("DKIM-Signature: v=1; a=rsa-sha1;", 0), 0u) << signedText;
    EXPECT_NE(signedText.find("z=Subject:=20Hello"), std::string::npos) << signedText;
    EXPECT_EQ(signedText.substr(signedText.find("\r\nFrom: ") + 2), Message);

    TqmCliTextRun run = RunPostgaugeText({"dkim", "verify", "--key-file", Key("s1"), file});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "example.org s1 verified (weak algorithm)\n");

    std::string changed = signedText;
    changed.replace(changed.find("Hi Jane"), 7, "Hi June");
    WriteText(file, changed);
    run = RunPostgaugeText({"dkim", "verify", "--key-file", Key("s1"), file});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "example.org s1 failed -13 Body hash values differ\n");
}

TEST_F(CliDkimTest, ModesDecideTheExitStatus) {
    Keygen("good");
    Keygen("other");
    const std::string file = Dir.File("message");
    WriteText(file, Message);
    Sign(file, "good");
    Sign(file, "other"); // on top; the key file below does not fit it
    struct Case {
        const char* Mode;
        int Status;
        int Lines;
    };
    for (const Case& c :
         {Case{"until-fail", 1, 1}, Case{"until-success", 0, 2}, Case{"all", 1, 2}}) {
        const TqmCliTextRun run =
            RunPostgaugeText({"dkim", "verify", "--mode", c.Mode, "--key-file", Key("good"), file});
        EXPECT_EQ(run.Status, c.Status) << c.Mode;
        EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), c.Lines) << run.Out;
        EXPECT_EQ(run.Out.rfind("example.org other failed ", 0), 0u) << run.Out;
    }
    WriteText(Dir.File("plain"), Message);
    EXPECT_EQ(
        RunPostgaugeText({"dkim", "verify", "--key-file", Key("good"), Dir.File("plain")}).Status,
        1);
    EXPECT_EQ(RunPostgaugeText({"dkim", "verify", "--mode", "sometimes", file}).Status, 64);
}

TEST_F(CliDkimTest, TextFromTheMessageIsPrintedEscaped) {
    Keygen("s1");
    const std::string file = Dir.File("message");
    WriteText(file, Message);
    Sign(file, "s1");
    std::string text = ReadText(file);
    text.replace(text.find("s=s1;"), 5, "s=s1\x1b[2J;");
    WriteText(file, text);
    const TqmCliTextRun run = RunPostgaugeText({"dkim", "verify", "--key-file", Key("s1"), file});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out.find('\x1b'), std::string::npos);
    EXPECT_NE(run.Out.find("s1\\x1B[2J"), std::string::npos) << run.Out;
}

TEST_F(CliDkimTest, KeygenMakesEd25519KeysAndRefusesShortRsaKeys) {
    TqmCliTextRun run = RunPostgaugeText({"dkim", "keygen", "--type", "ed25519", "--selector", "ed",
                                          "--domain", "example.org", "--output-key", Key("ed")});
    ASSERT_EQ(run.Status, 0);
    EXPECT_EQ(ReadText(Key("ed")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    int status = 0;
    const std::string raw = qmtest::Run("openssl pkey -in " + qmtest::Quote(Key("ed")) +
                                            " -pubout -outform DER 2>/dev/null | tail -c 32 | "
                                            "base64 -w0",
                                        status);
    EXPECT_EQ(run.Out, "ed._domainkey.example.org\nv=DKIM1; k=ed25519; p=" + raw + "\n");

    for (const char* bits : {"512", "768", "1023"})
        EXPECT_EQ(RunPostgaugeText({"dkim", "keygen", "--bits", bits, "--selector", "s", "--domain",
                                    "example.org", "--output-key", Key("short")})
                      .Status,
                  64)
            << bits;
    EXPECT_EQ(RunPostgaugeText({"dkim", "keygen", "--type", "ed25519", "--bits", "2048",
                                "--selector", "s", "--domain", "example.org"})
                  .Status,
              64);
    run = RunPostgaugeText({"dkim", "keygen", "--selector", "s", "--domain", "example.org",
                            "--output-key", Key("default")});
    ASSERT_EQ(run.Status, 0);
    const std::string text = qmtest::Run(
        "openssl rsa -in " + qmtest::Quote(Key("default")) + " -noout -text 2>/dev/null", status);
    EXPECT_NE(text.find("(2048 bit"), std::string::npos) << text;
}

// Every key file form is read, each by its own decoder; the signature made
// with it verifies with the public key in each of its forms.
TEST_F(CliDkimTest, KeyFilesInEveryForm) {
    const std::string rsa = Dir.File("rsa.pem");
    const std::string ed = Dir.File("ed.pem");
    const struct {
        const char* Name;
        const char* Make; // openssl command, {RSA} and {ED} the PEM keys, {OUT} the file
    } forms[] = {
        {"rsa-pkcs1.pem", "openssl rsa -in {RSA} -traditional -out {OUT}"},
        {"rsa-pkcs8.pem", "openssl pkey -in {RSA} -out {OUT}"},
        {"rsa-pkcs1.der", "openssl rsa -in {RSA} -traditional -outform DER -out {OUT}"},
        {"rsa-pkcs8.der", "openssl pkey -in {RSA} -outform DER -out {OUT}"},
        {"ed-pkcs8.pem", "cp {ED} {OUT}"},
        {"ed-pkcs8.der", "openssl pkey -in {ED} -outform DER -out {OUT}"},
        {"ed-seed", "openssl pkey -in {ED} -outform DER | tail -c 32 | base64 > {OUT}"},
    };
    const struct {
        const char* Name;
        const char* Make;
        bool Ed25519;
    } publicForms[] = {
        {"rsa-spki.pem", "openssl pkey -in {RSA} -pubout -out {OUT}", false},
        {"rsa-spki.der", "openssl pkey -in {RSA} -pubout -outform DER -out {OUT}", false},
        {"rsa-pkcs1-public.pem", "openssl rsa -in {RSA} -RSAPublicKey_out -out {OUT}", false},
        {"ed-spki.pem", "openssl pkey -in {ED} -pubout -out {OUT}", true},
        {"ed-spki.der", "openssl pkey -in {ED} -pubout -outform DER -out {OUT}", true},
    };
    int status = 0;
    qmtest::Run("openssl genrsa -out " + qmtest::Quote(rsa) +
                    " 1024 2>/dev/null && openssl genpkey -algorithm ED25519 -out " +
                    qmtest::Quote(ed) + " 2>/dev/null",
                status);
    ASSERT_EQ(status, 0);
    const auto make = [&](const std::string& command, const std::string& name) {
        std::string line = command;
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{RSA}", rsa},
                                       {"{ED}", ed},
                                       {"{OUT}", Dir.File(name)}})
            if (const size_t at = line.find(from); at != std::string::npos)
                line.replace(at, from.size(), qmtest::Quote(to));
        int made = 0;
        qmtest::Run(line + " 2>/dev/null", made);
        EXPECT_EQ(made, 0) << line;
        return Dir.File(name);
    };
    const std::string file = Dir.File("message");
    for (const auto& form : forms) {
        SCOPED_TRACE(form.Name);
        const std::string key = make(form.Make, form.Name);
        WriteText(file, Message);
        TqmCliTextRun run = RunPostgaugeText(
            {"dkim", "sign", "--key", key, "--domain", "example.org", "--selector", "s", file});
        ASSERT_EQ(run.Status, 0);
        const bool ed25519 = form.Name[0] == 'e';
        EXPECT_NE(run.Out.find(ed25519 ? "a=ed25519-sha256" : "a=rsa-sha256"), std::string::npos);
        WriteText(file, run.Out);
        EXPECT_EQ(RunPostgaugeText({"dkim", "verify", "--key-file", key, file}).Out,
                  "example.org s verified\n");
        for (const auto& publicForm : publicForms) {
            if (publicForm.Ed25519 != ed25519)
                continue;
            EXPECT_EQ(RunPostgaugeText({"dkim", "verify", "--key-file",
                                        make(publicForm.Make, publicForm.Name), file})
                          .Out,
                      "example.org s verified\n")
                << publicForm.Name;
        }
    }
    // Neither another key type nor an encrypted key is read.
    for (const char* command :
         {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {OUT}",
          "openssl pkey -in {RSA} -aes128 -passout pass:x -out {OUT}",
          "openssl rsa -in {RSA} -traditional -aes128 -passout pass:x -out {OUT}"}) {
        const std::string key = make(command, "refused.pem");
        EXPECT_EQ(RunPostgaugeText({"dkim", "sign", "--key", key, "--domain", "example.org",
                                    "--selector", "s", file})
                      .Status,
                  65)
            << command;
        EXPECT_EQ(RunPostgaugeText({"dkim", "verify", "--key-file", key, file}).Status, 65)
            << command;
    }
}

// Many files in one run: each signed message goes to the output folder, each
// file has its line, and the run's status is the worst file's.
TEST_F(CliDkimTest, BatchSignAndVerify) {
    Keygen("s1");
    const std::string out = Dir.File("out");
    std::filesystem::create_directory(out);
    WriteText(Dir.File("a.eml"), Message);
    WriteText(Dir.File("b.eml"), std::string(Message) + "P.S.\r\n");
    const std::vector<std::string> sign = {"dkim",     "sign",        "--key",      Key("s1"),
                                           "--domain", "example.org", "--selector", "s1"};
    const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    TqmCliTextRun run =
        RunPostgaugeText(with(sign, {"--output-dir", out, Dir.File("a.eml"), Dir.File("b.eml")}));
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, Dir.File("a.eml") + ": signed\n" + Dir.File("b.eml") + ": signed\n");
    const std::string signedA = out + "/a.eml";
    const std::string signedB = out + "/b.eml";
    EXPECT_EQ(ReadText(signedA).rfind("DKIM-Signature: v=1;", 0), 0u);

    run = RunPostgaugeText(with(sign, {"--output-dir", out, Dir.File("a.eml"), Dir.File("none")}));
    EXPECT_EQ(run.Status, 66); // the missing file's status
    EXPECT_EQ(run.Out.rfind(Dir.File("a.eml") + ": signed\n" + Dir.File("none") + ": error ", 0),
              0u)
        << run.Out;
    // Several files need a folder; two of one name would overwrite each other.
    EXPECT_EQ(RunPostgaugeText(with(sign, {Dir.File("a.eml"), Dir.File("b.eml")})).Status, 64);
    EXPECT_EQ(
        RunPostgaugeText(with(sign, {"--output-dir", out, Dir.File("a.eml"), signedA})).Status, 64);

    const std::vector<std::string> verify = {"dkim", "verify", "--key-file", Key("s1")};
    run = RunPostgaugeText(with(verify, {signedA, signedB}));
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out,
              signedA + ": example.org s1 verified\n" + signedB + ": example.org s1 verified\n");
    std::string changed = ReadText(signedB);
    changed.replace(changed.find("P.S."), 4, "P.P.");
    WriteText(signedB, changed);
    run = RunPostgaugeText(with(verify, {signedA, signedB, Dir.File("a.eml")}));
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, signedA + ": example.org s1 verified\n" + signedB +
                           ": example.org s1 failed -13 Body hash values differ\n" +
                           Dir.File("a.eml") + ": no DKIM-Signature field\n");

    // --json: one document, an object a file.
    run = RunPostgaugeText(with(verify, {"--json", signedA, Dir.File("none")}));
    EXPECT_EQ(run.Status, 66);
    EXPECT_EQ(run.Out.rfind("{\n  \"files\": [\n    {\n      \"file\": \"" + signedA +
                                "\",\n      \"passed\": true,",
                            0),
              0u)
        << run.Out;
    EXPECT_NE(run.Out.find("\"file\": \"" + Dir.File("none") + "\",\n      \"error\": "),
              std::string::npos)
        << run.Out;

    // The results fields go to the folder, beside the lines.
    const std::string results = Dir.File("results");
    std::filesystem::create_directory(results);
    run = RunPostgaugeText(with(
        verify, {"--add-results", "mx.example.net", "--output-dir", results, signedA, signedB}));
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(ReadText(results + "/a.eml").rfind("Authentication-Results: mx.example.net;", 0), 0u);
    EXPECT_NE(ReadText(results + "/b.eml").find("dkim=fail"), std::string::npos);
    EXPECT_EQ(RunPostgaugeText(with(verify, {"--add-results", "mx", signedA, signedB})).Status, 64);
}

// A batch longer than the files read ahead of their turn: each file's line
// in its place, a missing file and a folder among them reported where they
// stand, the others checked as if alone.
TEST_F(CliDkimTest, LongBatchKeepsEachFileInItsPlace) {
    Keygen("s1");
    const std::string out = Dir.File("out");
    std::filesystem::create_directory(out);
    std::vector<std::string> plain;
    for (int i = 0; i < 40; ++i) {
        plain.push_back(Dir.File("m" + std::to_string(i) + ".eml"));
        WriteText(plain.back(), std::string(Message) + "Message " + std::to_string(i) + "\r\n");
    }
    std::vector<std::string> sign = {
        "dkim",        "sign",       "--key", Key("s1"),      "--domain",
        "example.org", "--selector", "s1",    "--output-dir", out};
    sign.insert(sign.end(), plain.begin(), plain.end());
    ASSERT_EQ(RunPostgaugeText(sign).Status, 0);
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i)
        files.push_back(out + "/m" + std::to_string(i) + ".eml");
    std::string changed = ReadText(files[5]);
    changed.replace(changed.find("Message 5"), 9, "Message 6");
    WriteText(files[5], changed);
    files[20] = Dir.File("missing.eml");
    files[30] = out;

    std::vector<std::string> verify = {"dkim", "verify", "--key-file", Key("s1")};
    verify.insert(verify.end(), files.begin(), files.end());
    const TqmCliTextRun run = RunPostgaugeText(verify);
    EXPECT_GT(run.Status, 1);
    std::istringstream lines(run.Out);
    std::string line;
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << "line " << i;
        ASSERT_EQ(line.rfind(files[i] + ": ", 0), 0u) << line;
        const std::string result = line.substr(files[i].size() + 2);
        if (i == 5)
            EXPECT_EQ(result, "example.org s1 failed -13 Body hash values differ");
        else if (i == 20 || i == 30)
            EXPECT_EQ(result.rfind("error ", 0), 0u) << result;
        else
            EXPECT_EQ(result, "example.org s1 verified");
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

// An RSA and an Ed25519 signature on one message, the keys from the private
// NSD, and the Authentication-Results field written for them.
TEST_F(CliDkimTest, TwoKeysSignAndVerifyWritesTheResults) {
    TqmPeer dns("nsd");
    QM_START_PEER(dns);
    const std::string zone = dns["ZONE"];
    const std::string file = Dir.File("message");
    WriteText(file, Message);
    TqmCliTextRun run = RunPostgaugeText({"dkim", "sign", "--key", dns["DKIM_KEY_FILE"], "--key",
                                          dns["DKIM_ED25519_KEY_FILE"], "--selector", "sel",
                                          "--selector", "ed", "--domain", zone, file});
    ASSERT_EQ(run.Status, 0);
    ASSERT_EQ(run.Out.rfind("DKIM-Signature: v=1; a=ed25519-sha256;", 0), 0u) << run.Out;
    WriteText(file, run.Out);
    const std::string server = dns["SERVER"] + ":" + std::to_string(dns.Port());
    run = RunPostgaugeText({"dkim", "verify", "--mode", "all", "--dns-server", server, file});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, zone + " ed verified\n" + zone + " sel verified\n");

    // The verdicts go to standard error beside the message.
    int status = 0;
    const std::string verdicts =
        qmtest::Run(QuoteShellWord(QM_POSTGAUGE) + " dkim verify --dns-server " + server + " " +
                        file + " --add-results mx.example.net 2>&1 >/dev/null",
                    status);
    EXPECT_EQ(verdicts, zone + " ed verified\n" + zone + " sel verified\n");
    run = RunPostgaugeText({"dkim", "verify", "--dns-server", server, "--mode", "all",
                            "--add-results", "mx.example.net", file});
    EXPECT_EQ(run.Status, 0);
    const std::string top =
        "Authentication-Results: mx.example.net;\r\n\tdkim=pass header.d=" + zone +
        " header.s=ed header.a=ed25519-sha256 header.b=";
    EXPECT_EQ(run.Out.rfind(top, 0), 0u) << run.Out;
    EXPECT_NE(run.Out.find(";\r\n\tdkim=pass header.d=" + zone +
                           " header.s=sel header.a=rsa-sha256 header.b="),
              std::string::npos)
        << run.Out;
    EXPECT_EQ(run.Out.substr(run.Out.find("DKIM-Signature:")), ReadText(file));

    // The selectors must pair with the keys.
    EXPECT_EQ(RunPostgaugeText({"dkim", "sign", "--key", dns["DKIM_KEY_FILE"], "--key",
                                dns["DKIM_ED25519_KEY_FILE"], "--selector", "a", "--selector", "b",
                                "--selector", "c", "--domain", zone, file})
                  .Status,
              64);
}

// Two ARC hops, RSA and Ed25519, their keys from the private NSD.
TEST_F(CliDkimTest, ArcSealAndVerifyWithKeysFromDns) {
    TqmPeer dns("nsd");
    QM_START_PEER(dns);
    const std::string zone = dns["ZONE"];
    const std::string server = dns["SERVER"] + ":" + std::to_string(dns.Port());
    const std::string file = Dir.File("message");
    WriteText(file, Message);
    struct Hop {
        const char* Key;
        const char* Selector;
        const char* Expected; // the chain's validation arc-verify reports after the hop
    };
    const Hop hops[] = {{"DKIM_KEY_FILE", "sel", "arc=pass i=1 oldest-pass=0\n"},
                        {"DKIM_ED25519_KEY_FILE", "ed", "arc=pass i=2 oldest-pass=0\n"}};
    int n = 0;
    for (const Hop& hop : hops) {
        SCOPED_TRACE(hop.Selector);
        TqmCliTextRun run = RunPostgaugeText({"dkim", "arc-seal", "--key", dns[hop.Key], "--domain",
                                              zone, "--selector", hop.Selector, "--authserv-id",
                                              "hop" + std::to_string(++n) + ".example.org",
                                              "--dns-server", server, file});
        ASSERT_EQ(run.Status, 0);
        EXPECT_EQ(run.Out.rfind("ARC-Seal: i=" + std::to_string(n) + ";", 0), 0u) << run.Out;
        EXPECT_NE(run.Out.find("ARC-Authentication-Results: i=" + std::to_string(n) + "; hop" +
                               std::to_string(n) +
                               ".example.org; dkim=none;\r\n\tarc=" + (n == 1 ? "none" : "pass")),
                  std::string::npos)
            << run.Out;
        WriteText(file, run.Out);
        run = RunPostgaugeText({"dkim", "arc-verify", "--dns-server", server, file});
        EXPECT_EQ(run.Status, 0);
        EXPECT_EQ(run.Out, hop.Expected);
    }
    std::string changed = ReadText(file);
    changed.replace(changed.find("see you."), 8, "see you!");
    WriteText(file, changed);
    const TqmCliTextRun run =
        RunPostgaugeText({"dkim", "arc-verify", "--dns-server", server, file});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "arc=fail i=2 ARC-Message-Signature i=2: Body hash values differ\n");
    WriteText(Dir.File("plain"), Message);
    EXPECT_EQ(RunPostgaugeText({"dkim", "arc-verify", Dir.File("plain")}).Out, "arc=none\n");
}

TEST_F(CliDkimTest, VerifyAsksTheDnsServerGiven) {
    TqmPeer dns("nsd");
    QM_START_PEER(dns);
    const std::string name = dns["DKIM_NAME"];
    const std::string zone = name.substr(name.find("._domainkey.") + 12);
    const std::string file = Dir.File("message");
    WriteText(file, Message);
    // The peer's key file is PKCS #8 PEM.
    TqmCliTextRun run = RunPostgaugeText({"dkim", "sign", "--key", dns["DKIM_KEY_FILE"], "--domain",
                                          zone, "--selector", "sel", file});
    ASSERT_EQ(run.Status, 0);
    WriteText(file, run.Out);
    run = RunPostgaugeText(
        {"dkim", "verify", "--dns-server", dns["SERVER"] + ":" + std::to_string(dns.Port()), file});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, zone + " sel verified\n");
}

} // namespace
