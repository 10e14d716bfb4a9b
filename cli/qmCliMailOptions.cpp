/*
 * Turns the parsed mail options into settings on a client, and hooks the client's events to show
 * its work on standard error. AddMailOptions registers the options, SettlePassword can then fix
 * the password once for several clients, and ApplyMailOptions sets up each client: server, TLS,
 * login, proxy, limits, then event handlers. The handlers share the client's event slots, so their
 * order matters: ShowConversation and ShowConnectionDetails replace what is set, while the error
 * tracking and the phase part of ShowTransferProgress wrap it and must come later. Contradictory
 * options end in EqmCliUsageError.
 */
#include "cli/qmCliMailOptions.h"

#include "cli/qmCliCommand.h"
#include "cli/qmCliConfig.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliProgress.h"
#include "cli/qmCliSecurityOptions.h"
#include "cli/qmCliVerbosity.h"
#include "postgauge/mail/qmTcpCommandClient.h"
#include "postgauge/security/qmCertificate.h"
#include "postgauge/security/qmTlsStream.h"

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace qm;

namespace {

// Pairs an option name, without its dashes, with the firewall type it selects; ApplySocks walks
// the table, so a further proxy kind needs a row here besides its registration in AddMailOptions.
struct TSocksOption {
    const char* Name;
    TqmFirewallType Type;
};
const TSocksOption SocksOptions[] = {
    {"socks4", ftSocks4}, {"socks4a", ftSocks4a}, {"socks5", ftSocks5}};

// Maps --tls to the client's mode. The last return serves "none", which is also the default handed
// to Choice when the option is absent.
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
    // Zero marks "no port given": it is still there after the split when the text has none, and
    // the check below then refuses the address, as a proxy has no default port here.
    APort = 0;
    SplitHostPort(AText, AHost, APort);
    if (APort == 0 || AHost.empty())
        throw EqmCliUsageError("a SOCKS proxy is HOST:PORT, not \"" + AText + "\"");
}

// Finds the one proxy option given and hands the client a complete settings object. With no proxy
// it leaves the client's firewall settings untouched, but refuses proxy login options that would
// otherwise be dropped without a word.
void ApplySocks(const TqmCliOptions& AOptions, TqmCustomMail& AClient) {
    const TSocksOption* chosen = nullptr;
    for (const TSocksOption& option : SocksOptions) {
        if (!AOptions.Has(option.Name))
            continue;
        // The loop runs on after a match so that a second proxy option is noticed: --socks4 with
        // --socks5 ends here instead of the table's order deciding.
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

// True when there is a user name but nothing to log in with. An OAuth token file counts as a
// source, so a login by token does not prompt; without --user there is no login to ask for.
bool NeedsPassword(const TqmCliOptions& AOptions) {
    for (const char* source :
         {"password-env", "password-file", "password-command", "password", "oauth-token-file"})
        if (AOptions.Has(source))
            return false;
    return !AOptions.Value("user").empty();
}

// Asks on the terminal. The server is split just to show the host in the prompt, and the port is
// dropped. A failed prompt becomes a usage error rather than an empty password.
std::string AskedPassword(const TqmCliOptions& AOptions) {
    std::string host;
    int port = 0;
    SplitHostPort(AOptions.Value("server"), host, port);
    std::string password;
    if (!AskPassword("Password for " + AOptions.Value("user") + " at " + host + ": ", password))
        throw EqmCliUsageError("--user needs a password: give --password-env, "
                               "--password-file or --password-command (no terminal to ask on)");
    return password;
}

// The password from the one source given; asked for on the terminal when
// there is none. Never an empty password for want of a source.
void ApplyPassword(const TqmCliOptions& AOptions, TqmCustomMail& AClient) {
    // "oauth-token-file" is left out on purpose of the exclusion: a token may stand beside one
    // password source. "password" is in the list because the account file or SettlePassword can
    // supply it.
    const char* const sources[] = {"password-env", "password-file", "password-command", "password"};
    const char* given = nullptr;
    for (const char* source : sources) {
        if (!AOptions.Has(source))
            continue;
        // Two sources are an error, not a matter of precedence: password-env with password-file
        // reports "--password-env and --password-file exclude each other".
        if (given)
            throw EqmCliUsageError(std::string("--") + given + " and --" + source +
                                   " exclude each other");
        given = source;
    }
    const std::string source = given ? given : "";
    if (source == "password-env")
        AClient.SetPassword(SecretFromEnvironment(AOptions.Value("password-env")));
    else if (source == "password-file")
        AClient.SetPassword(SecretFromFile(AOptions.Value("password-file")));
    else if (source == "password-command")
        AClient.SetPassword(PasswordFromCommand(AOptions.Value("password-command")));
    else if (source == "password")
        AClient.SetPassword(AOptions.Value("password"));
    else if (NeedsPassword(AOptions))
        AClient.SetPassword(AskedPassword(AOptions));
}

// Sets the user name, the password and the SASL choices. The flags are set to false too when their
// options are absent, so the client's earlier values do not survive.
void ApplyLogin(const TqmCliOptions& AOptions, TqmCustomMail& AClient) {
    AClient.SetUserName(AOptions.Value("user"));
    ApplyPassword(AOptions, AClient);
    // Any of the three options turns SASL on, so --sasl-only or --sasl-mechanism works without
    // --sasl beside it.
    AClient.SetUseSasl(AOptions.Has("sasl") || AOptions.Has("sasl-only") ||
                       AOptions.Has("sasl-mechanism"));
    AClient.SetSaslOnly(AOptions.Has("sasl-only"));
    AClient.SetSaslMechanism(AOptions.Value("sasl-mechanism"));
    AClient.SetAllowPlainTextAuth(AOptions.Has("allow-plain-auth"));
    if (AOptions.Has("oauth-token-file"))
        AClient.SetAuthorization(SecretFromFile(AOptions.Value("oauth-token-file")));
}

// The server, with the port that --server HOST:PORT or --port gives.
void ApplyServer(const TqmCliOptions& AOptions, TqmCustomMail& AClient) {
    if (AOptions.Value("server").empty())
        throw EqmCliUsageError("--server is required");
    std::string host;
    int port = 0;
    // The port stays 0 unless the server text carries one: "mail.example:587" gives 587, and
    // adding --port then is refused even if the numbers agree.
    SplitHostPort(AOptions.Value("server"), host, port);
    if (port != 0 && AOptions.Has("port"))
        throw EqmCliUsageError("give the port once: in --server HOST:PORT or with --port");
    AClient.SetServer(host);
    if (AOptions.Has("port"))
        port = int(AOptions.IntValue("port", 0, 1, 65535));
    // With no port from either place SetPort is not called, which leaves the client's own default
    // for its protocol in force.
    if (port != 0)
        AClient.SetPort(port);
}

// A network step in a word, until the first command of the step names it.
const char* StepOfPhase(TqmPhase APhase) {
    // The phases not listed give an empty text, which TrackForErrorLine takes as "keep the step",
    // so the last command's verb stays in the error line during them.
    switch (APhase) {
    case phResolving:
        return "resolve";
    case phConnecting:
        return "connect";
    case phProxy:
        return "SOCKS";
    case phTlsHandshake:
        return "TLS";
    case phGreeting:
        return "greeting";
    case phAuthenticating:
        return "login";
    default:
        return "";
    }
}

// A command's verb: its first word, the second after an IMAP tag; empty for
// a line that is no command (a SASL answer, masked).
std::string CommandVerb(const std::string& ALine) {
    std::string_view line = ALine;
    // Cuts the next word off the front of the line. Both min calls cover a line without a
    // separator: for "QUIT" the end is 4, and 4 characters, not 5, are removed, leaving an empty
    // rest.
    auto word = [&line] {
        const size_t end = std::min(line.find_first_of(" \r\n"), line.size());
        std::string_view first = line.substr(0, end);
        line.remove_prefix(std::min(end + 1, line.size()));
        return first;
    };
    std::string_view verb = word();
    // A digit in the first word marks an IMAP tag: "A001 LOGIN ..." moves on to "LOGIN", while
    // "EHLO host" keeps "EHLO".
    if (std::any_of(verb.begin(), verb.end(), [](char c) { return c >= '0' && c <= '9'; }))
        verb = word();
    // At most 12 ASCII letters pass as a verb. A base64 answer such as "dXNlcg==" fails on its "="
    // signs, and the empty result leaves the step as it was.
    const bool command =
        !verb.empty() && verb.size() <= 12 && std::all_of(verb.begin(), verb.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        });
    std::string upper;
    for (const char c : command ? verb : std::string_view())
        upper += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return upper;
}

// Keeps the command's error context up to date with the client's steps,
// beside the handlers set already.
void TrackForErrorLine(TqmCustomMail& AClient) {
    TqmCliErrorContext* context = CurrentCliErrorContext();
    // Without a current error context there is nothing to update, so the client's handlers stay
    // unwrapped.
    if (!context)
        return;
    // The address is read once, here, so the server and port must be set on the client before this
    // call.
    context->Address = HostPortText(AClient.Server(), AClient.Port());
    // The earlier handler is copied before the slot is overwritten and called from the new one.
    // The context is held as a bare pointer and must outlive the client's use of these handlers.
    auto onPhase = AClient.OnPhase;
    AClient.OnPhase = [context, onPhase](TComponent* ASender, TqmPhase APhase, uint32_t ATicks) {
        // Set afresh at each phase, so the flag drops again as soon as the client leaves the
        // login.
        context->LoggingIn = APhase == phAuthenticating;
        if (const std::string step = StepOfPhase(APhase); !step.empty())
            context->Step = step;
        if (onPhase)
            onPhase(ASender, APhase, ATicks);
    };
    auto onSend = AClient.OnSendCommand;
    AClient.OnSendCommand = [context, onSend](TComponent* ASender, const std::string& AText) {
        // What goes out after a failure, to end the session, is no step of its own.
        if (const std::string verb = CommandVerb(AText);
            !verb.empty() && verb != "QUIT" && verb != "LOGOUT")
            context->Step = verb;
        if (onSend)
            onSend(ASender, AText);
    };
}

} // namespace

// The defaults and ranges named in this text are repeated by hand from the calls in
// ApplyMailOptions and TlsMode, such as 8192 and 60000; change both together.
const char* const CliMailOptionsUsage =
    "  --server HOST[:PORT]   the mail server, [IPv6]:PORT for an IPv6 address\n"
    "                         (required, here or in the account)\n"
    "  --port N               its port (default: the protocol's)\n"
    "  --config F             the account file (default:\n"
    "                         $XDG_CONFIG_HOME/postgauge/config, ~/.config/postgauge/config)\n"
    "  --account NAME         the account of the file to use (default: its default)\n"
    "  --tls MODE             none (default), implicit, explicit (STARTTLS/STLS) or auto\n"
    "  --ca-file F            PEM certificates trusted beside the system's\n"
    "  --ignore CHECK         waive a certificate check: unknown-authority, date, name,\n"
    "                         revocation, usage or all (repeatable)\n"
    "  --security-level N     OpenSSL's security level, 0 to 5 (default: the system's);\n"
    "                         server keys below it are refused as too weak\n"
    "  --user U               the login name\n"
    "  --password-env VAR     the password from the environment variable VAR\n"
    "  --password-file F      the password from the first line of F (- standard input)\n"
    "  --password-command CMD the password from the first line CMD writes\n"
    "                         (e.g. \"pass show mail\"); with --user and no password\n"
    "                         source, it is asked for on the terminal\n"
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
    for (const char* name : {"config", "account", "password-command"})
        AOptions.AddOption(name);
    // Kept apart from the options above because a password has no command line form, and the usage
    // text lists none.
    AOptions.AddSetting("password");
    // Takes the OnParsed slot, so a caller that assigns its own handler afterwards loses the
    // account file's values.
    AOptions.OnParsed = ApplyCliAccount;
    AOptions.AddOption("ignore", true);
    for (const char* name : {"sasl", "sasl-only", "allow-plain-auth"})
        AOptions.AddFlag(name);
    AddVerbosityOptions(AOptions);
}

// After this, ApplyMailOptions can run for several clients without running the command or
// prompting again. If both a command and a password are present nothing is run, and ApplyPassword
// reports the conflict.
void SettlePassword(TqmCliOptions& AOptions) {
    if (AOptions.Has("password-command") && !AOptions.Has("password")) {
        const std::string password = PasswordFromCommand(AOptions.Value("password-command"));
        // The command has to go once its password is stored; otherwise ApplyPassword would count
        // two sources and refuse them.
        AOptions.Remove("password-command");
        AOptions.SetDefault("password", password);
    } else if (NeedsPassword(AOptions)) {
        AOptions.SetDefault("password", AskedPassword(AOptions));
    }
}

void ApplyMailOptions(const TqmCliOptions& AOptions, TqmCustomMail& AClient) {
    ApplyServer(AOptions, AClient);
    AClient.SetUseTLS(TlsMode(AOptions));
    AClient.SetCAFile(AOptions.Value("ca-file"));
    AClient.SetCertificateFlags(IgnoredCertificateChecks(AOptions.Values("ignore")));
    // Set only when given, so that the system's level holds otherwise; the numeric settings below
    // are always written, with their defaults if need be.
    if (AOptions.Has("security-level"))
        AClient.SetSecurityLevel(int(AOptions.IntValue("security-level", 0, 0, 5)));
    ApplyLogin(AOptions, AClient);
    ApplySocks(AOptions, AClient);
    // The INT32_MAX bound keeps the cast to int from losing bits.
    AClient.SetBitsPerSec(int(AOptions.IntValue("bits-per-sec", 0, 0, INT32_MAX)));
    AClient.SetBatchSize(int(AOptions.IntValue("batch-size", 8192, 1, INT32_MAX)));
    AClient.SetTimeOut(int(AOptions.IntValue("timeout", 60000, 1, INT32_MAX)));
    const TqmCliVerbosity verbosity = Verbosity(AOptions);
    if (verbosity >= cvConversation)
        ShowConversation(AClient);
    if (verbosity >= cvDetails)
        ShowConnectionDetails(AClient);
    // Must stay after the two Show calls: they assign OnSendCommand and OnPhase outright and would
    // throw the tracking away.
    TrackForErrorLine(AClient);
}

void ShowConversation(TqmTcpCommandClient& AClient) {
    AClient.OnSendCommand = [](TComponent*, const std::string& AText) {
        // The command's own line end stays as it went out.
        const std::string_view text = AText;
        // The CRLF is split off before TerminalSafe sees the text and put back after it, so it
        // ends the line instead of being escaped as control characters.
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
    // There is no default case, so a compiler can warn when a new phase lacks a label; the return
    // after the switch covers values outside the enumeration.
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
    // Shared ownership keeps this state alive as long as the handler, and copies of the handler,
    // such as those wrapped by later ones, go on using the same record.
    auto last = std::make_shared<TLastPhase>();
    AClient.OnPhase = [&AClient, last](TComponent*, TqmPhase APhase, uint32_t AStartTicks) {
        std::string line = std::string("* ") + PhaseText(APhase);
        if (APhase == phConnecting)
            line += " (" + AClient.Server() + " port " + std::to_string(AClient.Port()) + ")";
        // The time printed belongs to the phase just left, so the first phase shows none. Unsigned
        // subtraction survives a wrap of the tick counter: a start of 4294967290 and a next one of
        // 10 give 16 ms.
        if (last->Phase != phNone)
            line += " [" + std::string(PhaseLabel(last->Phase)) + " took " +
                    std::to_string(AStartTicks - last->Start) + " ms]";
        *last = {APhase, AStartTicks};
        std::fprintf(stderr, "%s\n", TerminalSafe(line).c_str());
    };
    // The last parameter, a bool reference, is left unnamed and untouched: this handler reports
    // the check but does not alter its outcome.
    AClient.OnVerifyServer = [&AClient](TComponent*, TqmCertificate* ACertificate,
                                        const std::string& AStatusText, int AStatusCode, bool&) {
        std::string line = "* TLS";
        // Each level is tested because the connection may have no stream, one that is not TLS, or
        // no engine yet; the line then stays at "* TLS".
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
        // An empty status text stands for a passed check, so it prints as "ok" with the code in
        // parentheses.
        line += "\n* check: " + (AStatusText.empty() ? std::string("ok") : AStatusText) + " (" +
                std::to_string(AStatusCode) + ")";
        std::fprintf(stderr, "%s\n", TerminalSafe(line, true).c_str());
    };
}

// Call this after ApplyMailOptions, whose details output would replace the phase handler set here.
// An earlier OnProgress handler is dropped. Both arguments are captured by reference, so the
// progress object must outlive the transfers.
void ShowTransferProgress(TqmTcpCommandClient& AClient, TqmCliProgress& AProgress) {
    // The event's own numbers are ignored: the client's progress record also holds the rate and
    // the time left, which the bar needs.
    AClient.OnProgress = [&AProgress, &AClient](TPersistent*, int64_t, int64_t) {
        const TqmTransferProgress& progress = AClient.Progress();
        AProgress.Update(progress.BytesProceed, progress.TotalBytes, progress.BytesPerSecond,
                         progress.MillisecondsLeft);
    };
    AClient.OnPhase = [&AProgress, before = AClient.OnPhase](TComponent* ASender, TqmPhase APhase,
                                                             uint32_t AStartTicks) {
        // The earlier handler runs first, so error tracking and any details line are done before
        // the bar changes its label.
        if (before)
            before(ASender, APhase, AStartTicks);
        AProgress.SetPhase(PhaseLabel(APhase));
    };
}
