// postgauge dkim: make a signing key and its key record, sign a message, and
// verify the DKIM signatures of a message; RSA and Ed25519 keys.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliStreams.h"
#include "postgauge/dkim/qmArc.h"
#include "postgauge/dkim/qmDkim.h"
#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmHeaderFieldList.h"
#include "postgauge/text/qmUtils.h"

using namespace qm;

namespace {

struct TBioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using TBio = std::unique_ptr<BIO, TBioDeleter>;

std::string ReadAll(const std::string& fileName) {
    TqmCliInput input = OpenCliInput(fileName);
    std::string data;
    char buffer[65536];
    for (int64_t n; (n = input.Stream->Read(buffer, sizeof buffer)) > 0;)
        data.append(buffer, size_t(n));
    return data;
}

TBio MemoryBio(const std::string& data) {
    return TBio(BIO_new_mem_buf(data.data(), int(data.size())));
}

// Encrypted keys are not read: no prompt for a passphrase on the terminal.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

[[noreturn]] void RaiseKeyFileError(const std::string& fileName) {
    throw EqmError("cannot read an RSA or Ed25519 key from " + fileName, -1);
}

bool IsEd25519Key(EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
}

// dkimpy's form of an Ed25519 private key: the base64 of its 32-byte seed.
EVP_PKEY* ReadEd25519Seed(const std::string& data) {
    const std::string text = TqmHeaderFieldList::TrimValue(data);
    if (text.empty() || text.size() > 64 || text.find_first_of(" \t\r\n-") != std::string::npos)
        return nullptr;
    const TqmByteArray seed = TqmEncoder::QuickDecodeBytes(text, cmBase64);
    if (seed.size() != 32)
        return nullptr;
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
}

// An RSA or Ed25519 private key from a PEM (PKCS #1 or PKCS #8) or DER file,
// or an Ed25519 seed in base64.
TqmPKeyHandle ReadPrivateKey(const std::string& fileName) {
    const std::string data = ReadAll(fileName);
    TBio bio = MemoryBio(data);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
    if (key == nullptr) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        key = d2i_AutoPrivateKey(nullptr, &bytes, long(data.size()));
    }
    if (key == nullptr)
        key = ReadEd25519Seed(data);
    // The forms tried and refused leave errors that are no one's concern.
    ERR_clear_error();
    if (key == nullptr || (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA && !IsEd25519Key(key))) {
        EVP_PKEY_free(key);
        RaiseKeyFileError(fileName);
    }
    return TqmPKeyHandle(key);
}

TqmByteArray RawEd25519Key(EVP_PKEY* key, bool privateKey) {
    TqmByteArray bytes(32, 0);
    size_t size = bytes.size();
    if (privateKey)
        EVP_PKEY_get_raw_private_key(key, bytes.data(), &size);
    else
        EVP_PKEY_get_raw_public_key(key, bytes.data(), &size);
    bytes.resize(size);
    return bytes;
}

// The key as a key record's p= holds it: the SubjectPublicKeyInfo DER of an
// RSA key, the raw 32 bytes of an Ed25519 one; from a public key file (PEM or
// DER) or the public half of a private key file.
TqmByteArray ReadPublicKey(const std::string& fileName) {
    const std::string data = ReadAll(fileName);
    TBio bio = MemoryBio(data);
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr);
    if (key == nullptr) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        key = d2i_PUBKEY(nullptr, &bytes, long(data.size()));
    }
    ERR_clear_error();
    TqmPKeyHandle handle(key);
    if (!handle)
        handle = ReadPrivateKey(fileName);
    if (IsEd25519Key(handle.get()))
        return RawEd25519Key(handle.get(), false);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(handle.get(), &der);
    if (length <= 0)
        RaiseKeyFileError(fileName);
    TqmByteArray bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

TqmByteArray PrivateKeyDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PrivateKey(key, &der); // PKCS #1 for an RSA key
    TqmByteArray bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return bytes;
}

// PKCS #1 RSAPrivateKey in PEM.
std::string RsaKeyPem(const TqmByteArray& der) {
    TBio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "", der.data(), long(der.size()));
    char* pem = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &pem);
    return std::string(pem, size_t(length));
}

// PKCS #8 PrivateKeyInfo in PEM, the form openssl and OpenDKIM read an Ed25519 key in.
std::string Ed25519KeyPem(const TqmByteArray& seed) {
    const TqmPKeyHandle key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    TBio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* pem = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &pem);
    return std::string(pem, size_t(length));
}

// Readable by its owner only.
void WritePrivateKey(const std::string& fileName, const std::string& pem) {
    const long length = long(pem.size());
    const int file = open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        throw EqmError("cannot write " + fileName, errno);
    fchmod(file, 0600);
    const bool written = write(file, pem.data(), size_t(length)) == length;
    close(file);
    if (!written)
        throw EqmError("cannot write " + fileName, errno);
}

// The message's lines (LF or CRLF ends) and the line end it uses.
TStringList SplitMessage(const std::string& text, std::string& lineEnd) {
    TStringList lines;
    const size_t firstEnd = text.find('\n');
    lineEnd =
        firstEnd != std::string::npos && firstEnd > 0 && text[firstEnd - 1] == '\r' ? "\r\n" : "\n";
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        lines.Add(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

void WriteMessage(const TStrings& lines, const std::string& lineEnd) {
    std::string text;
    for (int i = 0; i < lines.Count(); ++i)
        text += lines[i] + lineEnd;
    std::unique_ptr<TStream> out = OpenCliOutput();
    out->Write(text.data(), int64_t(text.size()));
}

TStringList Names(const std::string& text) {
    TStringList names;
    SplitText(text, names, ':');
    return names;
}

int RunKeygen(const std::vector<std::string>& args) {
    TqmCliOptions options;
    for (const char* name : {"type", "bits", "selector", "domain", "output-key"})
        options.AddOption(name);
    options.Parse(args);
    options.LimitPositional(0);
    const std::string selector = options.Value("selector");
    const std::string domain = options.Value("domain");
    if (selector.empty() || domain.empty())
        throw EqmCliUsageError("--selector and --domain are required");
    const bool ed25519 = options.Choice("type", {"rsa", "ed25519"}, "rsa") == "ed25519";
    if (ed25519 && options.Has("bits"))
        throw EqmCliUsageError("--bits is for RSA keys only");
    TqmDkim dkim;
    std::string pem;
    if (ed25519) {
        dkim.SetSignatureAlgorithm("ed25519-sha256");
        dkim.Ed25519Key().GenerateKey();
        pem = Ed25519KeyPem(dkim.Ed25519Key().GetPrivateKey());
    } else {
        // Shorter keys neither sign nor verify any more (RFC 8301).
        dkim.Key().SetKeyLength(int(options.IntValue("bits", 2048, DkimMinimumRsaKeyLength, 8192)));
        dkim.Key().GenerateKey();
        pem = RsaKeyPem(dkim.Key().GetRsaPrivateKey());
    }
    // Never to standard output: the key goes to a file only its owner reads.
    const std::string keyFile = options.Value("output-key", selector + ".private");
    WritePrivateKey(keyFile, pem);
    std::cout << TerminalSafe(TqmDkim::GetKeyDomainName(selector, domain)) << '\n'
              << dkim.BuildKeyRecord() << '\n';
    return qmCliExitOk;
}

// Key of the file into the component, and the algorithm that goes with it.
void UseSigningKey(TqmDkim& dkim, const std::string& fileName, const std::string& rsaAlgorithm) {
    const TqmPKeyHandle key = ReadPrivateKey(fileName);
    if (IsEd25519Key(key.get())) {
        dkim.SetSignatureAlgorithm("ed25519-sha256");
        dkim.Ed25519Key().SetPrivateKey(RawEd25519Key(key.get(), true));
    } else {
        dkim.SetSignatureAlgorithm(rsaAlgorithm);
        dkim.Key().SetRsaPrivateKey(PrivateKeyDer(key.get()));
    }
}

int RunSign(const std::vector<std::string>& args) {
    TqmCliOptions options;
    for (const char* name : {"domain", "algorithm", "canonicalization", "headers", "body-length",
                             "identity", "copy-headers"})
        options.AddOption(name);
    options.AddOption("key", true);
    options.AddOption("selector", true);
    options.AddFlag("json");
    options.Parse(args);
    options.LimitPositional(1);
    if (!options.Has("key") || !options.Has("domain") || !options.Has("selector"))
        throw EqmCliUsageError("--key, --domain and --selector are required");
    const std::vector<std::string> keys = options.Values("key");
    const std::vector<std::string> selectors = options.Values("selector");
    if (selectors.size() != 1 && selectors.size() != keys.size())
        throw EqmCliUsageError("give one --selector, or one for each --key");
    const std::string rsaAlgorithm =
        options.Choice("algorithm", {"rsa-sha256", "rsa-sha1"}, "rsa-sha256");
    TqmDkim dkim;
    dkim.SetDomain(options.Value("domain"));
    dkim.SetCanonicalization(options.Choice("canonicalization",
                                            {"simple", "relaxed", "simple/simple", "simple/relaxed",
                                             "relaxed/simple", "relaxed/relaxed"},
                                            "simple/simple"));
    if (options.Has("headers"))
        dkim.SetSignedHeaderFields(Names(options.Value("headers")));
    dkim.SetBodyLength(options.IntValue("body-length", 0, 0, INT64_MAX));
    dkim.SetUserIdentity(options.Value("identity"));
    if (options.Has("copy-headers"))
        dkim.SetCopiedHeaderFields(Names(options.Value("copy-headers")));

    const std::vector<std::string>& positional = options.Positional();
    std::string lineEnd;
    TStringList lines =
        SplitMessage(ReadAll(positional.empty() ? std::string() : positional[0]), lineEnd);
    // Each key adds its field on top of the ones before.
    TqmCliJson signatures = TqmCliJson::array();
    for (size_t k = 0; k < keys.size(); ++k) {
        dkim.SetSelector(selectors[selectors.size() == 1 ? 0 : k]);
        UseSigningKey(dkim, keys[k], rsaAlgorithm);
        const int before = lines.Count();
        dkim.Sign(lines);
        std::string field;
        for (int i = 0; i < lines.Count() - before; ++i)
            field += lines[i] + lineEnd;
        signatures.push_back({{"domain", dkim.Domain()},
                              {"selector", dkim.Selector()},
                              {"algorithm", dkim.SignatureAlgorithm()},
                              {"field", field}});
    }
    if (!options.Has("json")) {
        WriteMessage(lines, lineEnd);
        return qmCliExitOk;
    }
    std::string message;
    for (int i = 0; i < lines.Count(); ++i)
        message += lines[i] + lineEnd;
    PrintJson({{"signatures", signatures}, {"message", message}});
    return qmCliExitOk;
}

void UseDnsServer(TqmDnsQuery& query, const std::string& server) {
    std::string host = server;
    std::string port;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            throw EqmCliUsageError("bad --dns-server: " + server);
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                throw EqmCliUsageError("bad --dns-server: " + server);
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        port = host.substr(host.find(':') + 1);
        host.erase(host.find(':'));
    }
    query.SetServer(host);
    if (!port.empty()) {
        TqmCliOptions portOption;
        portOption.AddOption("port");
        portOption.Parse({"--port", port});
        query.SetPort(int(portOption.IntValue("port", 53, 1, 65535)));
    }
}

// Where the public keys come from: --dns-server, or one --key-file for all.
void UseKeySource(TqmDkim& dkim, const TqmCliOptions& options) {
    dkim.DnsQuery().SetDisableGuiProcessing(true);
    if (options.Has("dns-server"))
        UseDnsServer(dkim.DnsQuery(), options.Value("dns-server"));
    if (options.Has("key-file")) {
        const TqmByteArray key = ReadPublicKey(options.Value("key-file"));
        dkim.OnGetPublicKey = [key](TComponent*, TqmDkimSignature&, TqmByteArray& AKey) {
            AKey = key;
        };
    }
}

TStringList ReadMessage(const TqmCliOptions& options, std::string& lineEnd) {
    const std::vector<std::string>& positional = options.Positional();
    return SplitMessage(ReadAll(positional.empty() ? std::string() : positional[0]), lineEnd);
}

// What the hop found, for its ARC-Authentication-Results: the message's DKIM
// results and the chain's validation before it seals.
std::string ArcResults(TqmDkim& dkim, TqmArc& arc, TStrings& lines) {
    dkim.SetVerifyMode(dvmVerifyAll);
    try {
        dkim.Verify(lines);
    } catch (const EqmError&) {
        // Each failure is in its signature's result.
    }
    const std::string results = dkim.AuthenticationResults("-");
    std::string own = TqmHeaderFieldList::TrimValue(results.substr(results.find(';') + 1));
    return own + ";\r\n\tarc=" + TqmArc::ChainValidationText(arc.Verify(lines));
}

int RunArcSeal(const std::vector<std::string>& args) {
    TqmCliOptions options;
    for (const char* name : {"domain", "selector", "key", "authserv-id", "results", "algorithm",
                             "canonicalization", "headers", "dns-server", "key-file"})
        options.AddOption(name);
    options.Parse(args);
    options.LimitPositional(1);
    if (!options.Has("key") || !options.Has("domain") || !options.Has("selector") ||
        !options.Has("authserv-id"))
        throw EqmCliUsageError("--key, --domain, --selector and --authserv-id are required");
    TqmArc arc;
    TqmDkim& dkim = arc.Dkim();
    dkim.SetDomain(options.Value("domain"));
    dkim.SetSelector(options.Value("selector"));
    UseSigningKey(dkim, options.Value("key"), "rsa-sha256");
    if (options.Has("headers"))
        dkim.SetSignedHeaderFields(Names(options.Value("headers")));
    arc.SetCanonicalization(
        options.Choice("canonicalization",
                       {"simple/simple", "simple/relaxed", "relaxed/simple", "relaxed/relaxed"},
                       "relaxed/relaxed"));
    UseKeySource(dkim, options);
    std::string lineEnd;
    TStringList lines = ReadMessage(options, lineEnd);
    TqmDkim checker;
    UseKeySource(checker, options);
    const std::string results =
        options.Has("results") ? options.Value("results") : ArcResults(checker, arc, lines);
    arc.Seal(lines, options.Value("authserv-id"), results);
    WriteMessage(lines, lineEnd);
    return qmCliExitOk;
}

int RunArcVerify(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddOption("dns-server");
    options.AddOption("key-file");
    options.Parse(args);
    options.LimitPositional(1);
    TqmArc arc;
    UseKeySource(arc.Dkim(), options);
    std::string lineEnd;
    const TStringList lines = ReadMessage(options, lineEnd);
    const TqmArcChainValidation result = arc.Verify(lines);
    std::cout << "arc=" << TqmArc::ChainValidationText(result);
    if (result == acvPass)
        std::cout << " i=" << arc.InstanceCount() << " oldest-pass=" << arc.OldestPass();
    else if (result == acvFail)
        std::cout << " i=" << arc.InstanceCount() << ' '
                  << TerminalSafe(CryptTextInWords(arc.StatusText()));
    std::cout << '\n';
    return result == acvPass ? qmCliExitOk : qmCliExitError;
}

bool RuleMet(TqmDkimVerifyMode mode, const TqmDkimSignatureList& signatures) {
    int verified = 0;
    for (int i = 0; i < signatures.Count(); ++i)
        verified += signatures[i].VerifyStatus().Status() == dvsVerified;
    if (mode == dvmVerifyUntilSuccess)
        return verified > 0;
    return verified > 0 && verified == signatures.Count();
}

TqmCliJson VerifyJson(const TqmDkimSignatureList& ASignatures, bool APassed) {
    TqmCliJson list = TqmCliJson::array();
    for (int i = 0; i < ASignatures.Count(); ++i) {
        const TqmDkimSignature& signature = ASignatures[i];
        const TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
        const bool verified = status.Status() == dvsVerified;
        list.push_back({{"domain", signature.Domain()},
                        {"selector", signature.Selector()},
                        {"verified", verified},
                        {"code", verified ? 0 : status.ErrorCode()},
                        {"text", status.StatusText()}});
    }
    return {{"passed", APassed}, {"signatures", list}};
}

int RunVerify(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddOption("dns-server");
    options.AddOption("key-file");
    options.AddOption("mode");
    options.AddOption("add-results");
    options.AddFlag("json");
    options.Parse(args);
    options.LimitPositional(1);
    if (options.Has("json") && options.Has("add-results"))
        throw EqmCliUsageError("--json and --add-results exclude each other");
    const std::string modeName =
        options.Choice("mode", {"until-fail", "until-success", "all"}, "until-fail");
    const TqmDkimVerifyMode mode = modeName == "until-success" ? dvmVerifyUntilSuccess
                                   : modeName == "all"         ? dvmVerifyAll
                                                               : dvmVerifyUntilFail;
    TqmDkim dkim;
    dkim.SetVerifyMode(mode);
    UseKeySource(dkim, options);
    const std::vector<std::string>& positional = options.Positional();
    std::string lineEnd;
    TStringList lines =
        SplitMessage(ReadAll(positional.empty() ? std::string() : positional[0]), lineEnd);
    try {
        dkim.Verify(lines);
    } catch (const EqmError&) {
        // The failed signature's line below says why.
    }
    // With the message on standard output, the verdicts go beside it.
    const bool addResults = options.Has("add-results");
    std::ostream& report = addResults ? std::cerr : std::cout;
    const TqmDkimSignatureList& signatures = dkim.Signatures();
    if (signatures.Count() == 0)
        std::cerr << "the message has no DKIM-Signature field\n";
    if (options.Has("json")) {
        PrintJson(VerifyJson(signatures, RuleMet(mode, signatures)));
        return RuleMet(mode, signatures) ? qmCliExitOk : qmCliExitError;
    }
    for (int i = 0; i < signatures.Count(); ++i) {
        const TqmDkimSignature& signature = signatures[i];
        const TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
        report << TerminalSafe(signature.Domain()) << ' ' << TerminalSafe(signature.Selector())
               << ' ' << (status.Status() == dvsVerified ? "verified" : "failed");
        if (status.Status() != dvsVerified)
            report << ' ' << status.ErrorCode() << ' '
                   << TerminalSafe(CryptTextInWords(status.StatusText()));
        else if (!status.StatusText().empty())
            report << " (" << TerminalSafe(status.StatusText()) << ')';
        report << '\n';
    }
    if (addResults) {
        dkim.AddAuthenticationResults(lines, options.Value("add-results"));
        WriteMessage(lines, lineEnd);
    }
    return RuleMet(mode, signatures) ? qmCliExitOk : qmCliExitError;
}

int RunDkim(const std::vector<std::string>& args) {
    const std::map<std::string, int (*)(const std::vector<std::string>&)> commands = {
        {"keygen", RunKeygen},
        {"sign", RunSign},
        {"verify", RunVerify},
        {"arc-seal", RunArcSeal},
        {"arc-verify", RunArcVerify}};
    const auto command = args.empty() ? commands.end() : commands.find(args[0]);
    if (command == commands.end()) {
        TqmCliOptions help;
        help.Parse(args); // answers --help
        throw EqmCliUsageError("expected: keygen, sign, verify, arc-seal or arc-verify");
    }
    return command->second(std::vector<std::string>(args.begin() + 1, args.end()));
}

const TqmCliRegistration registration{{
    "dkim",
    "make a DKIM key, sign a message, verify a message's DKIM signatures, seal and check ARC",
    "keygen|sign|verify|arc-seal|arc-verify [options] [FILE]\n"
    "keygen --selector S --domain D [--type rsa|ed25519] [--bits 2048] [--output-key F]\n"
    "  writes the private key (PEM: PKCS #1 for RSA, PKCS #8 for Ed25519; default\n"
    "  S.private, readable by its owner only) and prints the key record's name and\n"
    "  TXT value, one a line. RSA keys have 1024 bits at least.\n"
    "sign --key F --domain D --selector S [options] [--json] [FILE]\n"
    "  writes the message (FILE or standard input) with a DKIM-Signature field added\n"
    "  for each --key, in order, each on top of the ones before.\n"
    "  --json                 one JSON object instead: {\"signatures\": [{\"domain\",\n"
    "                         \"selector\", \"algorithm\", \"field\"}], \"message\"}\n"
    "  --key F                an RSA or Ed25519 private key (PEM or DER), or an\n"
    "                         Ed25519 seed in base64; may be repeated\n"
    "  --selector S           one for every key, or one for each --key in order\n"
    "  --algorithm A          for RSA keys: rsa-sha256 (default) or rsa-sha1;\n"
    "                         Ed25519 keys sign ed25519-sha256\n"
    "  --canonicalization C   simple, relaxed or HEADER/BODY (default simple/simple)\n"
    "  --headers A:B:...      the fields to sign (default Date:From:To:Subject:\n"
    "                         MIME-Version:Content-Type)\n"
    "  --body-length N        sign only the first N bytes of the canonical body (l=)\n"
    "  --identity I           the agent or user identity (i=)\n"
    "  --copy-headers A:B     fields copied into the signature (z=)\n"
    "verify [--dns-server IP[:PORT]] [--key-file F] [--mode M] [--add-results ID | --json]\n"
    "       [FILE]\n"
    "  prints one line per signature checked: domain, selector, \"verified\" (with\n"
    "  \"testing\" or \"weak algorithm\" in brackets when they apply) or \"failed\"\n"
    "  with the error code and message. Exits 0 only when the mode's rule holds:\n"
    "  until-fail (default) and all: every signature verified; until-success: one did.\n"
    "  --dns-server IP[:PORT] where the keys are asked for (default: resolv.conf)\n"
    "  --key-file F           one public key (PEM or DER, or a private key file) for\n"
    "                         every signature instead of DNS\n"
    "  --mode M               until-fail, until-success or all\n"
    "  --json                 one JSON object instead: {\"passed\", \"signatures\":\n"
    "                         [{\"domain\", \"selector\", \"verified\", \"code\", \"text\"}]}\n"
    "  --add-results ID       writes the message with an Authentication-Results field\n"
    "                         of server ID on top; the lines above go to standard error\n"
    "arc-seal --key F --domain D --selector S --authserv-id ID [options] [FILE]\n"
    "  writes the message with its next ARC set on top (ARC-Seal, ARC-Message-Signature,\n"
    "  ARC-Authentication-Results), cv= from the chain's validation.\n"
    "  --key F                an RSA (rsa-sha256) or Ed25519 private key\n"
    "  --results TEXT         what follows \"ID; \" in ARC-Authentication-Results\n"
    "                         (default: the message's DKIM results and arc=)\n"
    "  --headers A:B:...      the fields the message signature signs\n"
    "  --canonicalization C   of the message signature (default relaxed/relaxed)\n"
    "  --dns-server, --key-file  where the keys of the checks are found, as for verify\n"
    "arc-verify [--dns-server IP[:PORT]] [--key-file F] [FILE]\n"
    "  prints \"arc=pass i=N oldest-pass=K\", \"arc=fail i=N\" with the reason, or\n"
    "  \"arc=none\"; exits 0 only for pass.\n",
    RunDkim,
}};

} // namespace
