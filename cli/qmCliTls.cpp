// postgauge tls probe: a TLS handshake with a server, its certificate and the check.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliSecurityOptions.h"
#include "postgauge/net/qmConnection.h"
#include "postgauge/net/qmHostResolver.h"
#include "postgauge/security/qmCertificate.h"
#include "postgauge/security/qmCertificateStore.h"
#include "postgauge/security/qmTlsStream.h"

using namespace qm;

namespace {

// Ordered from oldest to newest and matched index by index with the flag table in VersionRange, so
// a version added here needs its flag at the same place there.
const std::vector<std::string> Versions = {"1.0", "1.1", "1.2", "1.3"};

// Walks the versions upward and collects the flag of each from lowest to highest, both ends
// included. From "1.1" to "1.2" the flags are tfUseTLS11 and tfUseTLS12. From "1.3" to "1.1" the
// walk stops at "1.1" before the range was entered, so the set stays empty and the usage error is
// raised.
TqmTlsFlags VersionRange(const std::string& lowest, const std::string& highest) {
    TqmTlsFlags flags;
    const TqmTlsFlag table[] = {tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13};
    bool inside = false;
    for (size_t i = 0; i < Versions.size(); ++i) {
        inside = inside || Versions[i] == lowest;
        if (inside)
            flags.Include(table[i]);
        // Tested after the flag was included, so that equal bounds still give one version.
        if (Versions[i] == highest)
            break;
    }
    if (flags.Empty())
        throw EqmCliUsageError("--tls-min is above --tls-max");
    return flags;
}

// Under TLS 1.3 a server checks the client's certificate after the client has
// finished its handshake, and refuses with an alert that follows it. So the
// server's first record (a session ticket, a greeting or that alert) is
// awaited a short while; silence counts as acceptance.
void AwaitServerVerdict(TqmTcpClientConnection& AConnection, TqmTlsNetworkStream& ATls,
                        int ATimeOut) {
    constexpr int verdictWait = 2000;
    TqmTlsSspi* engine = ATls.GetEngine();
    // With older protocols the client's certificate is judged inside the handshake, so a refusal
    // has already surfaced from Open and there is nothing to wait for.
    if (!AConnection.Active() || engine == nullptr || engine->ProtocolVersion() != "TLSv1.3")
        return;
    // The shorter wait wins: a time-out of 10000 is cut to 2000 here, while one of 500 stays 500.
    AConnection.SetTimeOut(std::min(ATimeOut, verdictWait));
    TMemoryStream received;
    try {
        AConnection.ReadData(&received);
    } catch (const EqmSocketError& e) {
        // A time-out is the silence that counts as acceptance. Another socket error, such as a
        // connection closed by the server, goes on to RunTls, which records it as the refusal.
        if (e.ErrorCode() != cTimeoutError)
            throw;
    }
    AConnection.SetTimeOut(ATimeOut);
}

// Sets up the TLS stream from the options, lets the verify callback gather the report during the
// handshake, and prints it once the outcome is known. Failures before that callback leave as
// exceptions; later ones are reported here and give the failing exit code.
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
    options.AddOption("security-level");
    options.AddFlag("json");
    options.AddShortFlag('q', "quiet");
    options.Parse(args);
    const auto& positional = options.Positional();
    if (positional.size() != 2 || positional[0] != "probe")
        throw EqmCliUsageError("expected: probe HOST[:PORT]");

    std::string host;
    int port = 443;
    SplitHostPort(positional[1], host, port);
    if (TqmCliErrorContext* context = CurrentCliErrorContext())
        context->Address = HostPortText(host, port);
    auto stream = std::make_unique<TqmTlsNetworkStream>();
    // Ownership of the stream moves to the connection further down; this reference is how the
    // callbacks and AwaitServerVerdict are still set up and served after the move.
    TqmTlsNetworkStream& tls = *stream;
    tls.SetTargetName(options.Value("server-name", host));
    tls.SetCAFile(options.Value("ca-file"));
    tls.SetCertificateFlags(IgnoredCertificateChecks(options.Values("ignore")));
    if (options.Has("security-level"))
        tls.SetSecurityLevel(int(options.IntValue("security-level", 0, 0, 5)));
    // One bound is enough to replace the system's choice, and the other then takes the end of the
    // list: --tls-min 1.2 alone allows 1.2 and 1.3.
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
    // Only lends the certificate: clientCertificate keeps ownership and has to outlive the
    // handshake. Without --client-cert the pointer is null and handled stays false.
    tls.GetCertificateCallback = [&](TqmTlsNetworkStream*, TqmCertificate*& certificate,
                                     bool& handled, TqmCertificateList&) {
        certificate = clientCertificate.get();
        handled = certificate != nullptr;
    };
    int code = 0;
    std::string text, report;
    TqmCliJson json = {{"server", host}, {"port", port}};
    // Records and does not decide: the bool passed by reference is left as it came, so acceptance
    // stays with the stream and its ignore flags. Nothing is printed here, because the outcome is
    // not known yet.
    tls.VerifyPeerCallback = [&](TqmTlsNetworkStream* sender, TqmCertificate* certificate, bool&,
                                 int statusCode, const std::string& statusText) {
        TqmTlsSspi* engine = sender->GetEngine();
        report =
            "Protocol: " + engine->ProtocolVersion() + "\nCipher: " + engine->CipherName() + "\n";
        json["protocol"] = engine->ProtocolVersion();
        json["cipher"] = engine->CipherName();
        if (certificate != nullptr) {
            // The values come from the server, so each passes through TerminalSafe before it can
            // reach a terminal.
            report += CertificateFieldsText(
                *certificate, [](std::string_view AValue) { return TerminalSafe(AValue); });
            json["certificate"] = CertificateJson(*certificate);
        }
        code = statusCode;
        // Never left empty, since RunTls takes an empty text to mean that this callback did not
        // run.
        text = statusText.empty() ? "ok" : statusText;
    };

    // Declared after the certificate, the report and the JSON object that the callbacks hold by
    // reference, so it is destroyed before them.
    TqmTcpClientConnection connection;
    int timeout = int(options.IntValue("timeout", 10000, 1, 3600000));
    connection.SetTimeOut(timeout);
    connection.SetDisableGuiProcessing(true);
    connection.SetNetworkStream(std::move(stream));
    // The port has been split off by now, so a colon left in the host marks an IPv6 literal such
    // as ::1.
    connection.SetUseIpV6(host.find(':') != std::string::npos);
    const TqmAddressList addresses = connection.ResolveAddresses(host);
    // A failure once the certificate was seen is told after the report.
    std::exception_ptr refusal;
    try {
        connection.Open(addresses, port);
        AwaitServerVerdict(connection, tls, timeout);
    } catch (const EqmError&) {
        // No certificate check took place, for instance because the connection was refused, so
        // there is no report to show and the error goes to the caller.
        if (text.empty())
            throw;
        refusal = std::current_exception();
    }
    if (options.Has("json")) {
        json["verification_code"] = code;
        json["verification_text"] = text;
        // Independent of the code above: a check that was ignored can leave a code other than zero
        // on a server that was accepted.
        json["accepted"] = !refusal;
        PrintJson(json);
    } else if (!options.Has("quiet")) {
        std::fputs(report.c_str(), stdout);
        std::printf("VerificationCode: %d\n", code);
        std::printf("VerificationText: %s\n", TerminalSafe(text).c_str());
        std::printf("Accepted: %s\n", refusal ? "no" : "yes");
    }
    if (refusal) {
        // The handshake ran; the verdict is a verification that did not pass.
        try {
            std::rethrow_exception(refusal);
        } catch (const std::exception& e) {
            ReportCliError("tls", e);
        }
        return qmCliExitFailure;
    }
    connection.Close(true);
    return qmCliExitOk;
}

// RunTls is reached through the pointer given here. The usage text is written by hand and has to
// follow the options RunTls adds.
const TqmCliRegistration registration{{
    "tls",
    "run a TLS handshake with a server and show its certificate and the check",
    "probe HOST[:PORT] [--server-name NAME] [--ca-file F] [--ignore WHAT]... "
    "[--tls-min V] [--tls-max V] [--client-cert F [--client-key F]] [--password-env VAR] "
    "[--timeout MS] [--security-level N] [--json | -q]\n"
    "Exits 0 only when the server was accepted.\n"
    "  --server-name NAME  the name sent and checked (default HOST)\n"
    "  --ca-file F         certificates trusted beside the system's store (PEM)\n"
    "  --ignore WHAT       unknown-authority, date, name, revocation, usage or all\n"
    "  --tls-min V         lowest version: 1.0, 1.1, 1.2 or 1.3 (default: the system's)\n"
    "  --tls-max V         highest version\n"
    "  --client-cert F     a certificate offered when the server asks (PEM, DER, PKCS #12)\n"
    "  --client-key F      its key, when not in the same file\n"
    "  --password-env VAR  the environment variable holding the key or PKCS #12 password\n"
    "  --timeout MS        time-out of each wait (default 10000)\n"
    "  --security-level N  OpenSSL's security level, 0 to 5 (default: the system's);\n"
    "                      below it server keys count as too weak (error 66)\n"
    "  -q, --quiet         print nothing: the exit status tells\n"
    "  --json              one JSON object: server, port, protocol, cipher,\n"
    "                      certificate, verification_code, verification_text, accepted\n",
    RunTls,
}};

} // namespace
