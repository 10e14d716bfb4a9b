// postgauge dkim: make a signing key and its key record, sign a message, and
// verify the DKIM signatures of a message.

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
#include <memory>

#include "cli/qmCliCommand.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliStreams.h"
#include "dkim/qmDkim.h"
#include "text/qmUtils.h"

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
    throw EqmError("cannot read an RSA key from " + fileName, -1);
}

// An RSA private key from a PEM (PKCS #1 or PKCS #8) or DER file.
TqmPKeyHandle ReadPrivateKey(const std::string& fileName) {
    const std::string data = ReadAll(fileName);
    TBio bio = MemoryBio(data);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
    if (key == nullptr) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        key = d2i_AutoPrivateKey(nullptr, &bytes, long(data.size()));
    }
    // The forms tried and refused leave errors that are no one's concern.
    ERR_clear_error();
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        RaiseKeyFileError(fileName);
    }
    return TqmPKeyHandle(key);
}

// The SubjectPublicKeyInfo DER of a public key (PEM or DER) or of the public
// half of a private key file.
TqmByteArray ReadPublicKeyInfo(const std::string& fileName) {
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

// PKCS #1 RSAPrivateKey in PEM, readable by the owner only.
void WritePrivateKey(const std::string& fileName, const TqmByteArray& der) {
    TBio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "", der.data(), long(der.size()));
    char* pem = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &pem);
    const int file = open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        throw EqmError("cannot write " + fileName, errno);
    fchmod(file, 0600);
    const bool written = write(file, pem, size_t(length)) == length;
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

TStringList Names(const std::string& text) {
    TStringList names;
    SplitText(text, names, ':');
    return names;
}

int RunKeygen(const std::vector<std::string>& args) {
    TqmCliOptions options;
    for (const char* name : {"bits", "selector", "domain", "output-key"})
        options.AddOption(name);
    options.Parse(args);
    options.LimitPositional(0);
    const std::string selector = options.Value("selector");
    const std::string domain = options.Value("domain");
    if (selector.empty() || domain.empty())
        throw EqmCliUsageError("--selector and --domain are required");
    TqmDkim dkim;
    dkim.Key().SetKeyLength(int(options.IntValue("bits", 2048, 1024, 8192)));
    dkim.Key().GenerateKey();
    // Never to standard output: the key goes to a file only its owner reads.
    const std::string keyFile = options.Value("output-key", selector + ".private");
    WritePrivateKey(keyFile, dkim.Key().GetRsaPrivateKey());
    std::cout << TerminalSafe(TqmDkim::GetKeyDomainName(selector, domain)) << '\n'
              << dkim.BuildKeyRecord() << '\n';
    return qmCliExitOk;
}

int RunSign(const std::vector<std::string>& args) {
    TqmCliOptions options;
    for (const char* name : {"key", "domain", "selector", "algorithm", "canonicalization",
                             "headers", "body-length", "identity", "copy-headers"})
        options.AddOption(name);
    options.Parse(args);
    options.LimitPositional(1);
    if (!options.Has("key") || !options.Has("domain") || !options.Has("selector"))
        throw EqmCliUsageError("--key, --domain and --selector are required");
    TqmDkim dkim;
    dkim.SetDomain(options.Value("domain"));
    dkim.SetSelector(options.Value("selector"));
    dkim.SetSignatureAlgorithm(
        options.Choice("algorithm", {"rsa-sha256", "rsa-sha1"}, "rsa-sha256"));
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
    const TqmPKeyHandle key = ReadPrivateKey(options.Value("key"));
    dkim.Key().SetRsaPrivateKey(PrivateKeyDer(key.get()));

    const std::vector<std::string>& positional = options.Positional();
    std::string lineEnd;
    TStringList lines =
        SplitMessage(ReadAll(positional.empty() ? std::string() : positional[0]), lineEnd);
    dkim.Sign(lines);
    std::string text;
    for (int i = 0; i < lines.Count(); ++i)
        text += lines[i] + lineEnd;
    std::unique_ptr<TStream> out = OpenCliOutput();
    out->Write(text.data(), int64_t(text.size()));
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

bool RuleMet(TqmDkimVerifyMode mode, const TqmDkimSignatureList& signatures) {
    int verified = 0;
    for (int i = 0; i < signatures.Count(); ++i)
        verified += signatures[i].VerifyStatus().Status() == dvsVerified;
    if (mode == dvmVerifyUntilSuccess)
        return verified > 0;
    return verified > 0 && verified == signatures.Count();
}

int RunVerify(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddOption("dns-server");
    options.AddOption("key-file");
    options.AddOption("mode");
    options.Parse(args);
    options.LimitPositional(1);
    const std::string modeName =
        options.Choice("mode", {"until-fail", "until-success", "all"}, "until-fail");
    const TqmDkimVerifyMode mode = modeName == "until-success" ? dvmVerifyUntilSuccess
                                   : modeName == "all"         ? dvmVerifyAll
                                                               : dvmVerifyUntilFail;
    TqmDkim dkim;
    dkim.SetVerifyMode(mode);
    dkim.DnsQuery().SetDisableGuiProcessing(true);
    if (options.Has("dns-server"))
        UseDnsServer(dkim.DnsQuery(), options.Value("dns-server"));
    if (options.Has("key-file")) {
        const TqmByteArray key = ReadPublicKeyInfo(options.Value("key-file"));
        dkim.OnGetPublicKey = [key](TComponent*, TqmDkimSignature&, TqmByteArray& AKey) {
            AKey = key;
        };
    }
    const std::vector<std::string>& positional = options.Positional();
    std::string lineEnd;
    TStringList lines =
        SplitMessage(ReadAll(positional.empty() ? std::string() : positional[0]), lineEnd);
    try {
        dkim.Verify(lines);
    } catch (const EqmError&) {
        // The failed signature's line below says why.
    }
    const TqmDkimSignatureList& signatures = dkim.Signatures();
    for (int i = 0; i < signatures.Count(); ++i) {
        const TqmDkimSignature& signature = signatures[i];
        const TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
        std::cout << TerminalSafe(signature.Domain()) << ' ' << TerminalSafe(signature.Selector())
                  << ' ' << (status.Status() == dvsVerified ? "verified" : "failed");
        if (status.Status() != dvsVerified)
            std::cout << ' ' << status.ErrorCode() << ' ' << TerminalSafe(status.StatusText());
        std::cout << '\n';
    }
    if (signatures.Count() == 0)
        std::cerr << "the message has no DKIM-Signature field\n";
    return RuleMet(mode, signatures) ? qmCliExitOk : qmCliExitError;
}

int RunDkim(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "keygen" && args[0] != "sign" && args[0] != "verify")) {
        TqmCliOptions help;
        help.Parse(args); // answers --help
        throw EqmCliUsageError("expected: keygen, sign or verify");
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "sign")
        return RunSign(rest);
    if (args[0] == "verify")
        return RunVerify(rest);
    return RunKeygen(rest);
}

const TqmCliRegistration registration{{
    "dkim",
    "make a DKIM key, sign a message, verify a message's DKIM signatures",
    "keygen|sign|verify [options] [FILE]\n"
    "keygen --selector S --domain D [--bits 2048] [--output-key F]\n"
    "  writes the private key (PEM, PKCS #1; default S.private, readable by its owner\n"
    "  only) and prints the key record's name and TXT value, one a line.\n"
    "sign --key F --domain D --selector S [options] [FILE]\n"
    "  writes the message (FILE or standard input) with a DKIM-Signature field added.\n"
    "  --key F                a PEM or DER RSA private key\n"
    "  --algorithm A          rsa-sha256 (default) or rsa-sha1\n"
    "  --canonicalization C   simple, relaxed or HEADER/BODY (default simple/simple)\n"
    "  --headers A:B:...      the fields to sign (default Date:From:To:Subject:\n"
    "                         MIME-Version:Content-Type)\n"
    "  --body-length N        sign only the first N bytes of the canonical body (l=)\n"
    "  --identity I           the agent or user identity (i=)\n"
    "  --copy-headers A:B     fields copied into the signature (z=)\n"
    "verify [--dns-server IP[:PORT]] [--key-file F] [--mode M] [FILE]\n"
    "  prints one line per signature checked: domain, selector, \"verified\" or\n"
    "  \"failed\" with the error code and message. Exits 0 only when the mode's rule\n"
    "  holds: until-fail (default) and all: every signature verified; until-success:\n"
    "  one did.\n"
    "  --dns-server IP[:PORT] where the keys are asked for (default: resolv.conf)\n"
    "  --key-file F           one public key (PEM or DER, or a private key file) for\n"
    "                         every signature instead of DNS\n"
    "  --mode M               until-fail, until-success or all\n",
    RunDkim,
}};

} // namespace
