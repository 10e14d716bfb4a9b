// postgauge tls probe: a TLS handshake with a server, its certificate and the check.

#include <cstdio>
#include <memory>

#include "cli/qmCliCommand.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliSecurityOptions.h"
#include "net/qmConnection.h"
#include "net/qmHostResolver.h"
#include "security/qmCertificate.h"
#include "security/qmCertificateStore.h"
#include "security/qmTlsStream.h"

namespace {

const std::vector<std::string> Versions = {"1.0", "1.1", "1.2", "1.3"};

TqmTlsFlags VersionRange(const std::string& lowest, const std::string& highest) {
    TqmTlsFlags flags;
    const TqmTlsFlag table[] = {tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13};
    bool inside = false;
    for (size_t i = 0; i < Versions.size(); ++i) {
        inside = inside || Versions[i] == lowest;
        if (inside)
            flags.Include(table[i]);
        if (Versions[i] == highest)
            break;
    }
    if (flags.Empty())
        throw EqmCliUsageError("--tls-min is above --tls-max");
    return flags;
}

// HOST, HOST:PORT, [IPv6]:PORT or a bare IPv6 address.
void SplitHostPort(const std::string& text, std::string& host, int& port) {
    port = 443;
    host = text;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            throw EqmCliUsageError("bad address: " + text);
        host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':')
            port = std::stoi(text.substr(close + 2));
        return;
    }
    size_t colon = text.rfind(':');
    if (colon != std::string::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        try {
            port = std::stoi(text.substr(colon + 1));
        } catch (const std::exception&) {
            throw EqmCliUsageError("bad port: " + text.substr(colon + 1));
        }
    }
    if (port < 1 || port > 65535)
        throw EqmCliUsageError("bad port: " + std::to_string(port));
}

int RunTls(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddOption("server-name");
    options.AddOption("ca-file");
    options.AddOption("ignore", true);
    options.AddOption("tls-min");
    options.AddOption("tls-max");
    options.AddOption("client-cert");
    options.AddOption("client-key");
    options.AddOption("password-env");
    options.AddOption("timeout");
    options.Parse(args);
    const auto& positional = options.Positional();
    if (positional.size() != 2 || positional[0] != "probe")
        throw EqmCliUsageError("expected: probe HOST[:PORT]");

    std::string host;
    int port;
    SplitHostPort(positional[1], host, port);
    auto stream = std::make_unique<TqmTlsNetworkStream>();
    TqmTlsNetworkStream& tls = *stream;
    tls.SetTargetName(options.Value("server-name", host));
    tls.SetCAFile(options.Value("ca-file"));
    tls.SetCertificateFlags(IgnoredCertificateChecks(options.Values("ignore")));
    if (options.Has("tls-min") || options.Has("tls-max")) {
        tls.SetUseSystemTLSFlags(false);
        tls.SetTLSFlags(VersionRange(options.Choice("tls-min", Versions, "1.0"),
                                     options.Choice("tls-max", Versions, "1.3")));
    }
    std::unique_ptr<TqmCertificate> clientCertificate;
    if (options.Has("client-cert")) {
        const std::string password =
            options.Has("password-env") ? SecretFromEnvironment(options.Value("password-env")) : "";
        clientCertificate = LoadCertificateFromFile(options.Value("client-cert"), password,
                                                    options.Value("client-key"));
    }
    tls.GetCertificateCallback = [&](TqmTlsNetworkStream*, TqmCertificate*& certificate,
                                     bool& handled, TqmCertificateList&) {
        certificate = clientCertificate.get();
        handled = certificate != nullptr;
    };
    int code = 0;
    std::string text, report;
    tls.VerifyPeerCallback = [&](TqmTlsNetworkStream* sender, TqmCertificate* certificate, bool&,
                                 int statusCode, const std::string& statusText) {
        TqmTlsSspi* engine = sender->GetEngine();
        report =
            "Protocol: " + engine->ProtocolVersion() + "\nCipher: " + engine->CipherName() + "\n";
        if (certificate != nullptr)
            report += CertificateFieldsText(
                *certificate, [](std::string_view AValue) { return TerminalSafe(AValue); });
        code = statusCode;
        text = statusText.empty() ? "ok" : statusText;
    };

    TqmTcpClientConnection connection;
    int timeout = int(options.IntValue("timeout", 10000, 1, 3600000));
    connection.SetTimeOut(timeout);
    connection.SetDisableGuiProcessing(true);
    connection.SetNetworkStream(std::move(stream));
    std::string address = ResolveHost(host, host.find(':') != std::string::npos);
    int status = qmCliExitOk;
    try {
        connection.Open(address, port);
    } catch (const EqmSocketError& e) {
        if (text.empty())
            throw;
        status = qmCliExitError;
    }
    std::fputs(report.c_str(), stdout);
    std::printf("VerificationCode: %d\n", code);
    std::printf("VerificationText: %s\n", TerminalSafe(text).c_str());
    std::printf("Accepted: %s\n", status == qmCliExitOk ? "yes" : "no");
    if (status == qmCliExitOk)
        connection.Close(true);
    return status;
}

const TqmCliRegistration registration{{
    "tls",
    "run a TLS handshake with a server and show its certificate and the check",
    "probe HOST[:PORT] [--server-name NAME] [--ca-file F] [--ignore WHAT]... "
    "[--tls-min V] [--tls-max V] [--client-cert F [--client-key F]] [--password-env VAR] "
    "[--timeout MS]\n"
    "Exits 0 only when the server was accepted.\n"
    "  --server-name NAME  the name sent and checked (default HOST)\n"
    "  --ca-file F         certificates trusted beside the system's store (PEM)\n"
    "  --ignore WHAT       unknown-authority, date, name, revocation, usage or all\n"
    "  --tls-min V         lowest version: 1.0, 1.1, 1.2 or 1.3 (default: the system's)\n"
    "  --tls-max V         highest version\n"
    "  --client-cert F     a certificate offered when the server asks (PEM, DER, PKCS #12)\n"
    "  --client-key F      its key, when not in the same file\n"
    "  --password-env VAR  the environment variable holding the key or PKCS #12 password\n"
    "  --timeout MS        time-out of each wait (default 10000)\n",
    RunTls,
}};

} // namespace
