#include "cli/qmCliMailOptions.h"

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliProgress.h"
#include "cli/qmCliSecurityOptions.h"
#include "cli/qmCliVerbosity.h"
#include "postgauge/mail/qmTcpCommandClient.h"
#include "postgauge/security/qmCertificate.h"
#include "postgauge/security/qmTlsStream.h"

#include <cstdio>
#include <memory>

using namespace qm;

namespace {

struct TSocksOption {
    const char* Name;
    TqmFirewallType Type;
};
const TSocksOption SocksOptions[] = {
    {"socks4", ftSocks4}, {"socks4a", ftSocks4a}, {"socks5", ftSocks5}};

TqmClientTlsMode TlsMode(const TqmCliOptions& AOptions) {
    const std::string mode =
        AOptions.Choice("tls", {"none", "implicit", "explicit", "auto"}, "none");
    if (mode == "implicit")
        return ctImplicit;
    if (mode == "explicit")
        return ctExplicit;
    if (mode == "auto")
        return ctAutomatic;
    return ctNone;
}

// HOST:PORT, [IPv6]:PORT.
void SplitProxyAddress(const std::string& AText, std::string& AHost, int& APort) {
    const size_t colon = AText.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == AText.size())
        throw EqmCliUsageError("a SOCKS proxy is HOST:PORT, not \"" + AText + "\"");
    AHost = AText.substr(0, colon);
    if (AHost.size() > 2 && AHost.front() == '[' && AHost.back() == ']')
        AHost = AHost.substr(1, AHost.size() - 2);
    try {
        size_t used = 0;
        APort = std::stoi(AText.substr(colon + 1), &used);
        if (used != AText.size() - colon - 1 || APort < 1 || APort > 65535)
            throw EqmCliUsageError("");
    } catch (const std::exception&) {
        throw EqmCliUsageError("invalid SOCKS proxy port in \"" + AText + "\"");
    }
}

void ApplySocks(const TqmCliOptions& AOptions, TqmCustomMail& AClient) {
    const TSocksOption* chosen = nullptr;
    for (const TSocksOption& option : SocksOptions) {
        if (!AOptions.Has(option.Name))
            continue;
        if (chosen)
            throw EqmCliUsageError("give one of --socks4, --socks4a and --socks5");
        chosen = &option;
    }
    if (!chosen) {
        if (AOptions.Has("socks-user") || AOptions.Has("socks-password-env"))
            throw EqmCliUsageError("--socks-user needs a SOCKS proxy");
        return;
    }
    std::string host;
    int port = 0;
    SplitProxyAddress(AOptions.Value(chosen->Name), host, port);
    TqmFirewallSettings settings;
    settings.SetFirewallType(chosen->Type);
    settings.SetServer(host);
    settings.SetPort(port);
    // SOCKS 4 carries no names: the client resolves the server itself.
    settings.SetNeedResolveIP(chosen->Type != ftSocks4);
    settings.SetUserName(AOptions.Value("socks-user"));
    if (AOptions.Has("socks-password-env"))
        settings.SetPassword(SecretFromEnvironment(AOptions.Value("socks-password-env")));
    AClient.SetFirewallSettings(settings);
}

void ApplyLogin(const TqmCliOptions& AOptions, TqmCustomMail& AClient) {
    if (AOptions.Has("password-env") && AOptions.Has("password-file"))
        throw EqmCliUsageError("--password-env and --password-file exclude each other");
    AClient.SetUserName(AOptions.Value("user"));
    if (AOptions.Has("password-env"))
        AClient.SetPassword(SecretFromEnvironment(AOptions.Value("password-env")));
    else if (AOptions.Has("password-file"))
        AClient.SetPassword(SecretFromFile(AOptions.Value("password-file")));
    AClient.SetUseSasl(AOptions.Has("sasl") || AOptions.Has("sasl-only") ||
                       AOptions.Has("sasl-mechanism"));
    AClient.SetSaslOnly(AOptions.Has("sasl-only"));
    AClient.SetSaslMechanism(AOptions.Value("sasl-mechanism"));
    AClient.SetAllowPlainTextAuth(AOptions.Has("allow-plain-auth"));
    if (AOptions.Has("oauth-token-file"))
        AClient.SetAuthorization(SecretFromFile(AOptions.Value("oauth-token-file")));
}

} // namespace

const char* const CliMailOptionsUsage =
    "  --server HOST          the mail server (required)\n"
    "  --port N               its port (default: the protocol's)\n"
    "  --tls MODE             none (default), implicit, explicit (STARTTLS/STLS) or auto\n"
    "  --ca-file F            PEM certificates trusted beside the system's\n"
    "  --ignore CHECK         waive a certificate check: unknown-authority, date, name,\n"
    "                         revocation, usage or all (repeatable)\n"
    "  --security-level N     OpenSSL's security level, 0 to 5 (default: the system's);\n"
    "                         server keys below it are refused as too weak\n"
    "  --user U               the login name\n"
    "  --password-env VAR     the password from the environment variable VAR\n"
    "  --password-file F      the password from the first line of F\n"
    "  --oauth-token-file F   an XOAUTH2 access token from F (turns SASL on)\n"
    "  --sasl                 log in with SASL, the strongest mechanism offered\n"
    "                         (SCRAM-SHA-256, SCRAM-SHA-1, CRAM-MD5, NTLM, and PLAIN or\n"
    "                         LOGIN over TLS; OAUTHBEARER or XOAUTH2 with a token)\n"
    "  --sasl-mechanism NAME  log in with SASL mechanism NAME (turns SASL on)\n"
    "  --allow-plain-auth     with SASL, PLAIN and LOGIN also without TLS\n"
    "  --sasl-only            with SASL, never fall back to the plain login\n"
    "  --socks4|--socks4a|--socks5 HOST:PORT  connect through a SOCKS proxy\n"
    "  --socks-user U --socks-password-env VAR  the proxy login\n"
    "  --bits-per-sec N       limit the transfer rate\n"
    "  --batch-size N         bytes per socket write (default 8192)\n"
    "  --timeout MS           time-out of each wait (default 60000)\n";

void AddMailOptions(TqmCliOptions& AOptions) {
    for (const char* name :
         {"server", "port", "tls", "ca-file", "user", "password-env", "password-file",
          "oauth-token-file", "sasl-mechanism", "socks4", "socks4a", "socks5", "socks-user",
          "socks-password-env", "bits-per-sec", "batch-size", "timeout", "security-level"})
        AOptions.AddOption(name);
    AOptions.AddOption("ignore", true);
    for (const char* name : {"sasl", "sasl-only", "allow-plain-auth"})
        AOptions.AddFlag(name);
    AddVerbosityOptions(AOptions);
}

void ApplyMailOptions(const TqmCliOptions& AOptions, TqmCustomMail& AClient) {
    if (AOptions.Value("server").empty())
        throw EqmCliUsageError("--server is required");
    AClient.SetServer(AOptions.Value("server"));
    if (AOptions.Has("port"))
        AClient.SetPort(int(AOptions.IntValue("port", 0, 1, 65535)));
    AClient.SetUseTLS(TlsMode(AOptions));
    AClient.SetCAFile(AOptions.Value("ca-file"));
    AClient.SetCertificateFlags(IgnoredCertificateChecks(AOptions.Values("ignore")));
    if (AOptions.Has("security-level"))
        AClient.SetSecurityLevel(int(AOptions.IntValue("security-level", 0, 0, 5)));
    ApplyLogin(AOptions, AClient);
    ApplySocks(AOptions, AClient);
    AClient.SetBitsPerSec(int(AOptions.IntValue("bits-per-sec", 0, 0, INT32_MAX)));
    AClient.SetBatchSize(int(AOptions.IntValue("batch-size", 8192, 1, INT32_MAX)));
    AClient.SetTimeOut(int(AOptions.IntValue("timeout", 60000, 1, INT32_MAX)));
    const TqmCliVerbosity verbosity = Verbosity(AOptions);
    if (verbosity >= cvConversation)
        ShowConversation(AClient);
    if (verbosity >= cvDetails)
        ShowConnectionDetails(AClient);
}

void ShowConversation(TqmTcpCommandClient& AClient) {
    AClient.OnSendCommand = [](TComponent*, const std::string& AText) {
        // The command's own line end stays as it went out.
        const std::string_view text = AText;
        const bool ended = text.ends_with("\r\n");
        std::fprintf(stderr, "C: %s%s",
                     TerminalSafe(ended ? text.substr(0, text.size() - 2) : text).c_str(),
                     ended ? "\r\n" : "");
    };
    AClient.OnReceiveResponse = [](TComponent*, TStrings& AList) {
        for (int i = 0; i < AList.Count(); ++i)
            std::fprintf(stderr, "S: %s\n", TerminalSafe(AList[i]).c_str());
    };
}

namespace {

// The phase in a word or two, as a progress line has room for.
const char* PhaseLabel(TqmPhase APhase) {
    switch (APhase) {
    case phNone:
        return "";
    case phResolving:
        return "resolving";
    case phConnecting:
        return "connecting";
    case phProxy:
        return "proxy";
    case phTlsHandshake:
        return "TLS";
    case phGreeting:
        return "greeting";
    case phAuthenticating:
        return "login";
    case phEnvelope:
        return "envelope";
    case phSendingData:
        return "sending";
    case phWaitingForServer:
        return "waiting";
    case phRetrieving:
        return "retrieving";
    case phClosing:
        return "closing";
    }
    return "";
}

} // namespace

void ShowConnectionDetails(TqmTcpCommandClient& AClient) {
    struct TLastPhase {
        TqmPhase Phase = phNone;
        uint32_t Start = 0;
    };
    auto last = std::make_shared<TLastPhase>();
    AClient.OnPhase = [&AClient, last](TComponent*, TqmPhase APhase, uint32_t AStartTicks) {
        std::string line = std::string("* ") + PhaseText(APhase);
        if (APhase == phConnecting)
            line += " (" + AClient.Server() + " port " + std::to_string(AClient.Port()) + ")";
        if (last->Phase != phNone)
            line += " [" + std::string(PhaseLabel(last->Phase)) + " took " +
                    std::to_string(AStartTicks - last->Start) + " ms]";
        *last = {APhase, AStartTicks};
        std::fprintf(stderr, "%s\n", TerminalSafe(line).c_str());
    };
    AClient.OnVerifyServer = [&AClient](TComponent*, TqmCertificate* ACertificate,
                                        const std::string& AStatusText, int AStatusCode, bool&) {
        std::string line = "* TLS";
        if (AClient.Connection().HasNetworkStream())
            if (auto* tls =
                    dynamic_cast<TqmTlsNetworkStream*>(&AClient.Connection().NetworkStream()))
                if (TqmTlsSspi* engine = tls->GetEngine())
                    line += " " + engine->ProtocolVersion() + " " + engine->CipherName();
        if (ACertificate != nullptr) {
            const TqmCliJson fields = CertificateJson(*ACertificate);
            line += "\n* certificate: " + fields.value("IssuedTo", "") + ", issued by " +
                    fields.value("IssuedBy", "") + ", valid until " + fields.value("ValidTo", "");
        }
        line += "\n* check: " + (AStatusText.empty() ? std::string("ok") : AStatusText) + " (" +
                std::to_string(AStatusCode) + ")";
        std::fprintf(stderr, "%s\n", TerminalSafe(line, true).c_str());
    };
}

void ShowTransferProgress(TqmTcpCommandClient& AClient, TqmCliProgress& AProgress) {
    AClient.OnProgress = [&AProgress, &AClient](TPersistent*, int64_t, int64_t) {
        const TqmTransferProgress& progress = AClient.Progress();
        AProgress.Update(progress.BytesProceed, progress.TotalBytes, progress.BytesPerSecond,
                         progress.MillisecondsLeft);
    };
    AClient.OnPhase = [&AProgress, before = AClient.OnPhase](TComponent* ASender, TqmPhase APhase,
                                                             uint32_t AStartTicks) {
        if (before)
            before(ASender, APhase, AStartTicks);
        AProgress.SetPhase(PhaseLabel(APhase));
    };
}
