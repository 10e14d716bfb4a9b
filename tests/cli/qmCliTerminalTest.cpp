// What postgauge prints of outside text reaches the user's terminal: a
// server's reply, a message's header values and file names, a certificate's
// names, a TXT record's data. Control bytes in them must not drive it.

#include "dns/qmDnsQueryNsd.h"
#include "security/qmCertificateFixture.h"
#include "support/qmPeer.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Every control byte but LF and tab (NUL and CR included), DEL and the C1
// controls in UTF-8, after an ESC sequence that would retitle the terminal.
std::string Controls(bool ANul = true) {
    std::string text = "\x1b]2;PWNED\x07";
    for (int byte = ANul ? 0 : 1; byte < 0x20; ++byte)
        if (byte != '\n' && byte != '\t')
            text += char(byte);
    text += '\x7f';
    for (int byte = 0x80; byte < 0xA0; ++byte)
        text += {'\xc2', char(byte)};
    return text;
}

// The same bytes as one RFC 2047 encoded word, so that decoding yields them.
std::string EncodedControls() {
    std::string word = "=?utf-8?q?";
    for (const char c : Controls()) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "=%02X", static_cast<unsigned char>(c));
        word += hex;
    }
    return word + "?=";
}

// What a terminal would act on: a control byte but LF, CRLF and tab, DEL, or
// a C1 control in UTF-8. The position of the first one, or npos.
size_t FirstControl(const std::string& AText) {
    for (size_t i = 0; i < AText.size(); ++i) {
        const auto byte = static_cast<unsigned char>(AText[i]);
        if (byte == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n')
            continue;
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F)
            return i;
        if (byte == 0xC2 && i + 1 < AText.size() &&
            (static_cast<unsigned char>(AText[i + 1]) & 0xE0) == 0x80)
            return i;
    }
    return std::string::npos;
}

class TTempDirectory {
public:
    TTempDirectory() {
        std::string pattern = std::filesystem::temp_directory_path() / "qm-cli-terminal-XXXXXX";
        if (mkdtemp(pattern.data()))
            FPath = pattern;
    }
    ~TTempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    std::string File(const std::string& AName, const std::string& AContent) const {
        const std::string path = FPath + "/" + AName;
        std::ofstream(path, std::ios::binary) << AContent;
        return path;
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// A message whose header values, display names, file name and text hold
// every control byte, raw and as encoded words.
std::string HostileMessage() {
    const std::string c = Controls();
    return "From: \"Evil " + c +
           "\" <evil@example.test>\r\n"
           "To: " +
           EncodedControls() +
           " <victim@example.test>\r\n"
           "Subject: " +
           c +
           "\r\n"
           "Reply-To: " +
           c +
           "\r\n"
           "X-Extra: " +
           c +
           "\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
           "\r\n"
           "--b\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "\r\n"
           "text " +
           c +
           "\r\n"
           "--b\r\n"
           "Content-Type: application/octet-stream; name=\"" +
           EncodedControls() +
           ".bin\"\r\n"
           "Content-Disposition: attachment; filename=\"f" +
           c +
           ".bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n"
           "AAAA\r\n"
           "--b--\r\n";
}

struct TFreeKey {
    void operator()(EVP_PKEY* AKey) const { EVP_PKEY_free(AKey); }
};
struct TFreeCertificate {
    void operator()(X509* ACertificate) const { X509_free(ACertificate); }
};

// A self-signed certificate for localhost whose subject (and so issuer) names
// hold every control byte; its key beside it.
bool WriteHostileCertificate(const std::string& ACertFile, const std::string& AKeyFile) {
    std::unique_ptr<EVP_PKEY, TFreeKey> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, TFreeCertificate> certificate(X509_new());
    if (!key || !certificate)
        return false;
    X509* x = certificate.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    // Names are at most 64 characters: C0 and DEL in one, C1 in the other.
    const std::string all = Controls();
    const std::string c0 = all.substr(0, all.find('\x7f') + 1);
    const std::string c1 = all.substr(0, all.find(';') + 1) + all.substr(c0.size());
    auto add = [&](const char* AField, int AType, const std::string& AValue) {
        return X509_NAME_add_entry_by_txt(name, AField, AType,
                                          reinterpret_cast<const unsigned char*>(AValue.data()),
                                          int(AValue.size()), -1, 0) == 1;
    };
    if (!add("CN", MBSTRING_UTF8, "localhost " + c0) || !add("O", MBSTRING_UTF8, c1) ||
        !add("emailAddress", MBSTRING_ASC, "a" + c0 + "@example.test"))
        return false;
    X509_set_issuer_name(x, name);
    if (X509_sign(x, key.get(), EVP_sha256()) == 0)
        return false;
    FILE* cert = std::fopen(ACertFile.c_str(), "w");
    FILE* keyFile = std::fopen(AKeyFile.c_str(), "w");
    const bool written =
        cert && keyFile && PEM_write_X509(cert, x) == 1 &&
        PEM_write_PrivateKey(keyFile, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (cert)
        std::fclose(cert);
    if (keyFile)
        std::fclose(keyFile);
    return written;
}

void ExpectTerminalSafe(const std::string& AOutput,
                        const std::string& AEscaped = "\\x1B]2;PWNED\\x07") {
    const size_t control = FirstControl(AOutput);
    EXPECT_EQ(control, std::string::npos) << "raw control byte at " << control << " in:\n"
                                          << AOutput;
    // The hostile value was printed, escaped.
    EXPECT_NE(AOutput.find(AEscaped), std::string::npos) << AOutput;
}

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
    EXPECT_EQ(run.ExitCode, 69) << run.Output;
    EXPECT_NE(run.Output.find("mx.test \\x1B[2J\\x1B]0;owned\\x07 no 554 go away \\xC2\\x9B31m "
                              "caf\xc3\xa9"),
              std::string::npos)
        << run.Output;
    for (const char control : {'\x1b', '\x07', '\r'})
        EXPECT_EQ(run.Output.find(control), std::string::npos) << run.Output;
}

// Each subcommand's text output for a person, fed every control byte where
// outside text enters it.
TEST(CliTerminalSafety, EverySubcommandEscapesControlBytes) {
    TTempDirectory directory;
    const std::string message = directory.File("hostile.eml", HostileMessage());
    const std::string saveDirectory = directory.Path() + "/saved";
    std::filesystem::create_directory(saveDirectory);
    const std::string controls = Controls(false); // an argument cannot hold NUL

    // A POP3 server serving the message, and an SMTP server refusing the
    // recipient with a hostile reply; each is started by its row.
    TqmScriptedServer pop3;
    pop3.Send("+OK ready\r\n")
        .Expect("USER u\r\n")
        .Send("+OK\r\n")
        .Expect("PASS p\r\n")
        .Send("+OK\r\n")
        .Expect("STAT\r\n")
        .Send("+OK 1 999\r\n")
        .Expect("CAPA\r\n")
        .Send("-ERR unknown\r\n")
        .Expect("RETR 1\r\n")
        .Send("+OK\r\n" + HostileMessage() + ".\r\n")
        .Expect("QUIT\r\n")
        .Send("+OK\r\n")
        .Close();
    TqmScriptedServer smtp;
    // A CR would end the reply line early.
    std::string reply = controls;
    reply.erase(reply.find('\r'), 1);
    smtp.Send("220 mx.test " + reply + "\r\n")
        .Expect("EHLO t\r\n")
        .Send("250 ok\r\n")
        .Expect("MAIL FROM: <a@example.test>\r\n")
        .Send("250 ok\r\n")
        .Expect("RCPT TO: <b@example.test>\r\n")
        .Send("550 no " + reply + "\r\n")
        .Expect("QUIT\r\n")
        .Send("221 bye\r\n")
        .Drain();

    const std::string certFile = directory.Path() + "/hostile.pem";
    const std::string keyFile = directory.Path() + "/hostile.key";
    ASSERT_TRUE(WriteHostileCertificate(certFile, keyFile));

    struct {
        const char* Name;
        std::vector<std::string> Args;
        TqmScriptedServer* Server;
        bool TlsServer;
        std::string Escaped = "\\x1B]2;PWNED\\x07";
    } rows[] = {
        {"parse", {"parse", message}, nullptr, false},
        {"parse --save-attachments",
         {"parse", "--save-attachments", saveDirectory, message},
         nullptr,
         false},
        {"receive --verbose",
         {"receive", "--server", "127.0.0.1", "--user", "u", "--password-env", "QM_TEST_PASSWORD",
          "--verbose", "--timeout", "5000"},
         &pop3,
         false},
        {"send --verbose",
         {"send", "--server", "127.0.0.1", "--from", "a@example.test", "--to", "b@example.test",
          "--text", "x", "--ehlo-name", "t", "--skip-failed-recipients", "--verbose", "--timeout",
          "5000"},
         &smtp,
         false},
        {"address",
         {"address", "\"Name " + controls + "\" <a@example.test>, b" + controls + "@x"},
         nullptr,
         false},
        {"header decode", {"header", "decode", EncodedControls()}, nullptr, false},
        {"header encode", {"header", "encode", "X-" + controls, "value"}, nullptr, false},
        // The name's ASCII form keeps only DEL of them.
        {"idn", {"idn", "a" + controls + ".example", "b@" + controls}, nullptr, false, "\\x7F"},
        {"cert show", {"cert", "show", certFile}, nullptr, false},
        {"tls probe", {"tls", "probe", "", "--ignore", "all", "--timeout", "5000"}, nullptr, true},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<std::string> argv = {QM_POSTGAUGE};
        argv.insert(argv.end(), row.Args.begin(), row.Args.end());
        std::unique_ptr<TOpenSslServer> tls;
        if (row.Server) {
            row.Server->Start();
            argv.insert(argv.end(), {"--port", std::to_string(row.Server->Port())});
        }
        if (row.TlsServer) {
            tls = std::make_unique<TOpenSslServer>(
                std::vector<std::string>{"-cert", certFile, "-key", keyFile});
            ASSERT_NE(tls->Port(), 0) << tls->Text();
            argv[3] = "127.0.0.1:" + std::to_string(tls->Port());
        }
        const TqmToolResult run = RunTool(argv, {}, {"QM_TEST_PASSWORD=p"});
        ExpectTerminalSafe(run.Output, row.Escaped);
    }
}

class CliTerminalSafetyDns : public TqmDnsQueryNsd {};

// The NSD pair's record "controls" holds every control byte but tab, LF
// included, DEL and the C1 controls: dns txt prints it on one escaped line.
TEST_F(CliTerminalSafetyDns, TxtDataIsEscaped) {
    const TqmToolResult run =
        RunTool({QM_POSTGAUGE, "dns", "txt", Name("controls"), "--server", Value("SERVER"),
                 "--port", std::to_string(Port()), "--timeout", "3000"});
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    ExpectTerminalSafe(run.Output);
    EXPECT_NE(run.Output.find("\\x00\\x01"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("\\x0A"), std::string::npos) << run.Output;
    EXPECT_EQ(std::count(run.Output.begin(), run.Output.end(), '\n'), 1) << run.Output;
}

// JSON output stays exact JSON: control bytes are escaped by its rules.
TEST(CliTerminalSafety, JsonEscapesControlBytesByItsRules) {
    TTempDirectory directory;
    const TqmToolResult run =
        RunTool({QM_POSTGAUGE, "parse", "--json", directory.File("hostile.eml", HostileMessage())});
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    EXPECT_EQ(run.Output.find('\x1b'), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("\"subject\": \"\\u001b]2;PWNED\\u0007\\u0000\\u0001"),
              std::string::npos)
        << run.Output;
    EXPECT_EQ(run.Output.find("\\x1B"), std::string::npos) << run.Output;
}

} // namespace
