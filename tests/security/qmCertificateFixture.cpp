/*
 * Makes the certificates the security tests read, and runs an openssl s_server process for them to
 * connect to. The first call of TestCertificates writes extension files into a temporary directory
 * and runs one shell script there; later calls return the same paths, and the directory goes at
 * program exit. RunCommand carries both the script and the check for the tool. TOpenSslServer
 * takes its certificate from the same set, learns its port from the child's output, and gathers
 * that output in FText whenever WaitFor reads the pipe.
 */
#include "qmCertificateFixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The temporary stream closes at the end of the statement, so the text is on disk before the
// script reads it.
void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream(name) << text;
}

// Ties the directory to the life of one static object. An empty Dir means nothing was made, and
// the destructor then removes nothing.
struct TGenerated {
    TqmTestCertificates Certificates;
    TGenerated();
    ~TGenerated() {
        if (!Certificates.Dir.empty())
            std::filesystem::remove_all(Certificates.Dir);
    }
};

TGenerated::TGenerated() {
    if (!HaveOpenSslTool())
        return;
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/qm-tls-certs-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return;
    auto& c = Certificates;
    c.Dir = pattern;
    // Reads c.Dir at each call, so Dir must be set before the first path is built.
    auto path = [&](const char* name) { return c.Dir + "/" + name; };
    WriteFile(path("ca.ext"), "basicConstraints=critical,CA:TRUE\n"
                              "keyUsage=critical,keyCertSign,cRLSign\n"
                              "subjectKeyIdentifier=hash\n");
    // The second usage is a bare number for which openssl has no name, so the tests also meet a
    // usage that is printed in dotted form.
    WriteFile(path("server.ext"), "basicConstraints=CA:FALSE\n"
                                  "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                  "extendedKeyUsage=serverAuth,1.3.6.1.4.1.55555.1\n"
                                  "subjectKeyIdentifier=hash\n");
    // Leaves the subject key identifier out, so that a test can expect an empty one.
    WriteFile(path("client.ext"), "basicConstraints=CA:FALSE\n"
                                  "extendedKeyUsage=clientAuth\n"
                                  "subjectKeyIdentifier=none\n");
    WriteFile(path("wrong.ext"), "subjectAltName=DNS:wrong.example\n"
                                 "extendedKeyUsage=serverAuth\n");
    WriteFile(path("expired.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // The order of the two addresses matters: a test expects the first.
    WriteFile(path("altmail.ext"),
              "subjectAltName=DNS:mail.example,email:first@example.org,email:second@example.org\n");
    // These are names so far; the script below creates the files and must use the same names.
    c.CaCert = path("ca.pem");
    c.CaKey = path("ca.key");
    c.ServerCert = path("server.pem");
    c.ServerKey = path("server.key");
    c.ServerChain = path("server-chain.pem");
    c.ClientCert = path("client.pem");
    c.ClientKey = path("client.key");
    c.ClientP12 = path("client.p12");
    c.ClientDer = path("client.der");
    c.ExpiredCert = path("expired.pem");
    c.ExpiredKey = path("expired.key");
    c.WrongNameCert = path("wrong.pem");
    c.WrongNameKey = path("wrong.key");
    c.SelfSignedCert = path("self.pem");
    c.SelfSignedKey = path("self.key");
    c.AltEmailCert = path("altmail.pem");
    // The script's last loop builds these names from the bit count: 512 gives rsa512.key and
    // rsa512.pem with serial 0x512.
    c.Rsa512Cert = path("rsa512.pem");
    c.Rsa512Key = path("rsa512.key");
    c.Rsa1024Cert = path("rsa1024.pem");
    c.Rsa1024Key = path("rsa1024.key");

    // EC keys are instant; the server has RSA so that both kinds are seen.
    std::string script =
        "set -e; cd '" + c.Dir + "'\n" +
        R"(ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
sign() { # name subject extfile serial [days]
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$4" -days "${5:-30}" \
    -extfile "$3" -out "$1.pem" 2>/dev/null
}
ec ca.key
openssl req -new -key ca.key -subj "/O=Post Gauge Tests/CN=Post Gauge Test CA" -out ca.csr
openssl x509 -req -in ca.csr -signkey ca.key -days 30 -set_serial 1 -extfile ca.ext -out ca.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key 2>/dev/null
sign server "/C=DE/O=Post Gauge/CN=localhost" server.ext 0x0A0201
cat server.pem ca.pem > server-chain.pem
ec client.key
sign client "/CN=Test Client/emailAddress=client@example.org" client.ext 0x1234
openssl pkcs12 -export -in client.pem -inkey client.key -name ")" +
        ClientFriendlyName + R"(" -passout pass:)" + ClientP12Password +
        R"( -out client.p12
openssl x509 -in client.pem -outform DER -out client.der
ec expired.key
sign expired "/CN=localhost" expired.ext 0x77 -1
ec wrong.key
sign wrong "/CN=wrong.example" wrong.ext 0x78
ec self.key
openssl req -x509 -new -key self.key -subj "/CN=localhost" -days 30 \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -out self.pem 2>/dev/null
ec altmail.key
sign altmail "/O=Mail Only Org" altmail.ext 0x79
for bits in 512 1024; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out rsa$bits.key 2>/dev/null
  sign rsa$bits "/CN=localhost" server.ext 0x$bits
done
)";
    // The script runs under set -e, so a failing step ends it with a nonzero status, and one check
    // covers the whole run.
    int status = 0;
    RunCommand(script, &status);
    if (status != 0) {
        std::fprintf(stderr, "making the test certificates failed\n");
        // Remove the directory while its name is still known, then clear the paths. With Dir empty
        // the tests skip, just as when the tool is missing.
        std::filesystem::remove_all(c.Dir);
        c = {};
    }
}

} // namespace

const TqmTestCertificates& TestCertificates() {
    static TGenerated generated;
    return generated.Certificates;
}

// Standard error is not captured unless the command redirects it. The status is the raw value from
// pclose, not the exit code: on Linux exit 1 arrives as 256, so compare it with zero or decode it
// first.
std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status)
            *status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    // Reached after end of file, so the child is not cut off while it still writes.
    int result = pclose(pipe);
    if (status)
        *status = result;
    return output;
}

// A shell that can't find the program exits with 127, which counts as missing here.
bool HaveOpenSslTool() {
    int status = 0;
    RunCommand("openssl version >/dev/null 2>&1", &status);
    return status == 0;
}

TOpenSslServer::TOpenSslServer(const std::vector<std::string>& options) {
    const auto& c = TestCertificates();
    // Port 0 lets the system pick a free port, so parallel runs don't collide.
    std::vector<std::string> args = {"openssl",  "s_server", "-accept", "127.0.0.1:0",
                                     "-naccept", "1",        "-cert",   c.ServerCert,
                                     "-key",     c.ServerKey};
    // Options follow the defaults, so a -cert among them takes the place of the one above.
    args.insert(args.end(), options.begin(), options.end());
    int in[2], out[2];
    // An early return leaves the pid and both descriptors at -1 and the port at 0, which the
    // destructor accepts.
    if (pipe(in) != 0)
        return;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    FPid = fork();
    if (FPid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // If the child kept this write end, closing FInput in the parent would never give it end
        // of file.
        close(in[1]);
        close(out[0]);
        // The pointers lead into args, which must stay unchanged until execvp; the list has to end
        // with a null pointer.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp("openssl", argv.data());
        // A plain exit would run the static destructors in the forked copy and delete the
        // certificate directory under the running tests.
        _exit(127);
    }
    close(in[0]);
    // With the parent's copy of the write end closed, reading reports end of file once the server
    // is gone.
    close(out[1]);
    FInput = in[1];
    FOutput = out[0];
    fcntl(FOutput, F_SETFL, O_NONBLOCK);
    if (WaitFor("ACCEPT 127.0.0.1:")) {
        size_t at = FText.find("ACCEPT 127.0.0.1:") + 17;
        FPort = std::stoi(FText.substr(at));
    }
}

TOpenSslServer::~TOpenSslServer() {
    if (FInput >= 0)
        close(FInput);
    // The test matters: kill with -1 would signal every process the user may signal. waitpid then
    // reaps the child so that no zombie stays behind.
    if (FPid > 0) {
        kill(FPid, SIGTERM);
        waitpid(FPid, nullptr, 0);
    }
    if (FOutput >= 0)
        close(FOutput);
}

// Nothing is appended, so the caller supplies the line end. A failed or short write is reported
// but doesn't stop the test.
void TOpenSslServer::Send(const std::string& line) {
    if (write(FInput, line.data(), line.size()) != ssize_t(line.size()))
        std::fprintf(stderr, "writing to s_server failed\n");
}

// Searches all output since the start, so text that came earlier matches at once. The limit covers
// the whole wait, not each read.
bool TOpenSslServer::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (FText.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{FOutput, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = read(FOutput, buffer, sizeof buffer);
        if (n <= 0)
            return FText.find(text) != std::string::npos;
        // Appending before the next search finds text that was split over two reads.
        FText.append(buffer, size_t(n));
    }
    return true;
}
