// postgauge dkim: make a signing key and its key record, sign a message, and
// verify the DKIM signatures of a message; RSA and Ed25519 keys.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include "cli/qmCliBlockStreams.h"
#include "cli/qmCliCommand.h"
#include "cli/qmCliDkimKeys.h"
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

// Freeing a memory BIO frees its buffer too, so the PEM functions below copy the text into a
// string before their TBio goes out of scope.
struct TBioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using TBio = std::unique_ptr<BIO, TBioDeleter>;

// PKCS #1 RSAPrivateKey in PEM.
std::string RsaKeyPem(const TqmByteArray& der) {
    TBio bio(BIO_new(BIO_s_mem()));
    // The DER bytes already are the key structure, so they are only wrapped in base64 between
    // BEGIN and END lines. The empty header adds no lines, and nothing is encrypted.
    PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "", der.data(), long(der.size()));
    char* pem = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &pem);
    return std::string(pem, size_t(length));
}

// PKCS #8 PrivateKeyInfo in PEM, the form openssl and OpenDKIM read an Ed25519 key in.
std::string Ed25519KeyPem(const TqmByteArray& seed) {
    // OpenSSL first makes a key object from the raw seed, since the PKCS #8 structure is built
    // from a key, not from bare bytes.
    const TqmPKeyHandle key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    TBio bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the key is written unencrypted; its protection is
    // the file mode WritePrivateKey sets.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* pem = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &pem);
    return std::string(pem, size_t(length));
}

// Readable by its owner only.
void WritePrivateKey(const std::string& fileName, const std::string& pem) {
    const long length = long(pem.size());
    // The mode given to open only applies to a file it creates, and O_TRUNC empties one that
    // exists.
    const int file = open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        throw EqmError("cannot write " + fileName, errno);
    // An existing file keeps its old mode through open, so it is narrowed here, before the first
    // byte of the key goes in.
    fchmod(file, 0600);
    // A short write counts as a failure, so a truncated key file is reported.
    const bool written = write(file, pem.data(), size_t(length)) == length;
    close(file);
    if (!written)
        throw EqmError("cannot write " + fileName, errno);
}

// A message's lines, put in the list in one go: no string per line.
class TMessageLines : public TStringList {
public:
    // Lines end at LF, a CR before it dropped; a LF at the very end starts no
    // further line. A CR elsewhere stays in its line.
    explicit TMessageLines(std::string_view text) {
        // As many bytes as a text with CRLF ends has (LF ends grow it once),
        // and room for lines of 32 bytes on average.
        Reserve(text.size() / 32 + 16, text.size() + 2);
        // With "a\r\nb\n" the first round finds LF at 2 and stop at 1 and appends "a" with its
        // CRLF; the second starts at 3, finds LF at 4 and appends "b"; start is then 5, the size,
        // and the loop ends with two lines. An empty text gives no line.
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            // The test end > start keeps an empty line from looking at the byte before it, which
            // at the very start would lie outside the text.
            const size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
            // A CRLF end goes in with its line.
            if (stop < end && end < text.size())
                AppendLineAndBreak(text.substr(start, end + 1 - start));
            else
                AppendLine(text.substr(start, stop - start));
            // Where the last line has no LF, end is the size, so start passes it and the loop
            // ends.
            start = end + 1;
        }
    }
};

// The message's lines (LF or CRLF ends) and the line end it uses.
TMessageLines SplitMessage(const std::string& text, std::string& lineEnd) {
    // The first line end decides for the whole message, so a text with mixed ends is written with
    // one kind. Without any LF, or with the LF as the first byte, the answer is LF.
    const size_t firstEnd = text.find('\n');
    lineEnd =
        firstEnd != std::string::npos && firstEnd > 0 && text[firstEnd - 1] == '\r' ? "\r\n" : "\n";
    return TMessageLines(text);
}

// Each line gets the line end, the last one too, so a message that ended without a break gains
// one.
std::string MessageText(const TStrings& lines, const std::string& lineEnd) {
    std::string text;
    for (int i = 0; i < lines.Count(); ++i)
        text += lines[i] + lineEnd;
    return text;
}

// The text is complete before the output is opened, and goes out in a single write.
void WriteMessage(const TStrings& lines, const std::string& lineEnd) {
    const std::string text = MessageText(lines, lineEnd);
    std::unique_ptr<TStream> out = OpenCliOutput();
    out->Write(text.data(), int64_t(text.size()));
}

// Several FILEs, or --output-dir: each message is written to DIR/<its name>,
// and one line per file says how it went.
std::vector<std::string> BatchOutputFiles(const std::vector<std::string>& files,
                                          const std::string& dir) {
    // The result runs parallel to files, so outputs[i] belongs to files[i]. All names are checked
    // here, before the caller handles its first message.
    std::vector<std::string> outputs;
    for (const std::string& file : files) {
        // Only the last part of the path is kept: "a/m.eml" and "b/m.eml" would both become
        // DIR/m.eml, which the check below refuses instead of letting one overwrite the other. A
        // path that ends in a slash has no name and is refused as well.
        const std::string name = std::filesystem::path(file).filename().string();
        if (name.empty() || name == "-")
            throw EqmCliUsageError("a batch reads files, not standard input");
        const std::string output = (std::filesystem::path(dir) / name).string();
        if (std::find(outputs.begin(), outputs.end(), output) != outputs.end())
            throw EqmCliUsageError("two FILEs have the name " + name);
        outputs.push_back(output);
    }
    return outputs;
}

void WriteMessageFile(const TStrings& lines, const std::string& lineEnd,
                      const std::string& fileName) {
    // Building the text first keeps the time between emptying the file and filling it short.
    const std::string text = MessageText(lines, lineEnd);
    TFileStream out(fileName, fmCreate);
    out.Write(text.data(), int64_t(text.size()));
}

// Runs work on each file in turn and prints "FILE: " and the result it gives,
// or the error it raised; with json, one document instead, an object a file
// with what work reports. The batch's status is the worst of its files': the
// highest, as a failed check (1) is less than an error (64 and up).
int ForEachFile(
    const std::vector<std::string>& files, bool json,
    const std::function<int(size_t index, std::string& result, TqmCliJson& report)>& work) {
    // The status only ever rises: files that give 0, 1 and 65 make the batch end with 65, whatever
    // their order.
    int status = qmCliExitOk;
    TqmCliJson reports = TqmCliJson::array();
    for (size_t i = 0; i < files.size(); ++i) {
        std::string result;
        TqmCliJson report = TqmCliJson::object();
        int fileStatus = qmCliExitOk;
        // One file's EqmError becomes its result and the loop goes on; an exception of another
        // type ends the batch. The report is replaced, not extended, so a failed file carries just
        // its error.
        try {
            fileStatus = work(i, result, report);
        } catch (const EqmError& e) {
            // What the run would have said and exited with for this file alone.
            result = "error " + CliErrorCause(e);
            report = {{"error", CryptTextInWords(e.what())}};
            fileStatus = CliExitStatus(e, nullptr);
        }
        if (json) {
            TqmCliJson entry = {{"file", files[i]}};
            // The file's name goes in first and the report's members are merged beside it, so work
            // does not need to name the file itself.
            entry.update(report);
            reports.push_back(entry);
        } else {
            std::cout << TerminalSafe(files[i]) << ": " << result << '\n';
        }
        status = std::max(status, fileStatus);
    }
    // The JSON document can only be printed once all files are done, whereas the plain lines above
    // appear as the work proceeds.
    if (json)
        PrintJson({{"files", reports}});
    return status;
}

// Turns a command-line list such as "From:To:Subject" into three field names.
TStringList Names(const std::string& text) {
    TStringList names;
    SplitText(text, names, ':');
    return names;
}

// Checks all options before it spends time on a key, and saves the private key before it prints
// the record. A key that could not be saved therefore never has its record published from this
// output.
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
    // Each kind of key has its own holder in the component. BuildKeyRecord below works on the same
    // component, so the printed record matches the key just generated.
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
    // Two lines: the DNS name of the record, then its TXT value. The name is built from the user's
    // own text, hence TerminalSafe.
    std::cout << TerminalSafe(TqmDkim::GetKeyDomainName(selector, domain)) << '\n'
              << dkim.BuildKeyRecord() << '\n';
    return qmCliExitOk;
}

// Prepares one signer per key, then sends each message through all of them. A single message goes
// to standard output and its errors leave this function; a batch goes through ForEachFile, where
// an error costs only the file concerned.
int RunSign(const std::vector<std::string>& args) {
    TqmCliOptions options;
    for (const char* name : {"domain", "algorithm", "canonicalization", "headers", "body-length",
                             "identity", "copy-headers"})
        options.AddOption(name);
    options.AddOption("key", true);
    options.AddOption("selector", true);
    options.AddOption("output-dir");
    options.AddFlag("json");
    options.Parse(args);
    if (!options.Has("key") || !options.Has("domain") || !options.Has("selector"))
        throw EqmCliUsageError("--key, --domain and --selector are required");
    const std::vector<std::string> keys = options.Values("key");
    const std::vector<std::string> selectors = options.Values("selector");
    // Three keys go with one selector or with three; two are refused, as nothing would say which
    // key goes without.
    if (selectors.size() != 1 && selectors.size() != keys.size())
        throw EqmCliUsageError("give one --selector, or one for each --key");
    const std::string rsaAlgorithm =
        options.Choice("algorithm", {"rsa-sha256", "rsa-sha1"}, "rsa-sha256");
    // One component per key, each loaded once for every file.
    std::vector<std::unique_ptr<TqmDkim>> signers;
    // The components are held by pointer, so each stays at its address while the vector grows.
    for (size_t k = 0; k < keys.size(); ++k) {
        TqmDkim& dkim = *signers.emplace_back(std::make_unique<TqmDkim>());
        dkim.SetDomain(options.Value("domain"));
        dkim.SetCanonicalization(
            options.Choice("canonicalization",
                           {"simple", "relaxed", "simple/simple", "simple/relaxed",
                            "relaxed/simple", "relaxed/relaxed"},
                           "simple/simple"));
        // The list is set only when the option is there; otherwise the component keeps the fields
        // it signs by default. --copy-headers below works the same way.
        if (options.Has("headers"))
            dkim.SetSignedHeaderFields(Names(options.Value("headers")));
        dkim.SetBodyLength(options.IntValue("body-length", 0, 0, INT64_MAX));
        dkim.SetUserIdentity(options.Value("identity"));
        if (options.Has("copy-headers"))
            dkim.SetCopiedHeaderFields(Names(options.Value("copy-headers")));
        // A single selector serves every key; otherwise selector k belongs to key k, which the
        // count check above guarantees to exist.
        dkim.SetSelector(selectors[selectors.size() == 1 ? 0 : k]);
        UseSigningKey(dkim, keys[k], rsaAlgorithm);
    }
    // Each key adds its field on top of the ones before; for --json, what each added.
    const bool json = options.Has("json");
    // Returns the signed lines and fills two outputs: the message's own line end and a JSON entry
    // for each signature. It uses the signers by reference, so both the single run and the batch
    // share the loaded keys.
    const auto signMessage = [&](const std::string& text, std::string& lineEnd,
                                 TqmCliJson& signatures) {
        TMessageLines lines = SplitMessage(text, lineEnd);
        signatures = TqmCliJson::array();
        for (const std::unique_ptr<TqmDkim>& dkim : signers) {
            const int before = lines.Count();
            dkim->Sign(lines);
            std::string field;
            for (int i = 0; i < lines.Count() - before; ++i)
                field += lines[i] + lineEnd;
            signatures.push_back({{"domain", dkim->Domain()},
                                  {"selector", dkim->Selector()},
                                  {"algorithm", dkim->SignatureAlgorithm()},
                                  {"field", field}});
        }
        return lines;
    };

    const std::vector<std::string>& files = options.Positional();
    // --output-dir makes even one FILE a batch, with its message written to the directory and a
    // result line printed.
    if (files.size() <= 1 && !options.Has("output-dir")) {
        std::string lineEnd;
        TqmCliJson signatures;
        // Without a FILE the empty name stands for standard input.
        const TMessageLines lines =
            signMessage(ReadAll(files.empty() ? std::string() : files[0]), lineEnd, signatures);
        if (!json)
            WriteMessage(lines, lineEnd);
        else
            PrintJson({{"signatures", signatures}, {"message", MessageText(lines, lineEnd)}});
        return qmCliExitOk;
    }
    if (!options.Has("output-dir"))
        throw EqmCliUsageError("several FILEs need --output-dir");
    // Name clashes are found here, before a message is signed or written.
    const std::vector<std::string> outputs = BatchOutputFiles(files, options.Value("output-dir"));
    // Next takes no index: the callback has to call it once per file and in order, or a text would
    // be paired with another file's output name.
    TqmCliFilesReadAhead input(files, ReadAll);
    return ForEachFile(files, json, [&](size_t i, std::string& result, TqmCliJson& report) {
        std::string lineEnd;
        TqmCliJson signatures;
        // signMessage fills lineEnd while the arguments are evaluated. That works because
        // WriteMessageFile takes lineEnd by reference; passed by value, it could be copied while
        // still empty.
        WriteMessageFile(signMessage(input.Next(), lineEnd, signatures), lineEnd, outputs[i]);
        result = "signed";
        report = {{"output", outputs[i]}, {"signatures", signatures}};
        return qmCliExitOk;
    });
}

// Splits HOST, HOST:PORT, a bare IPv6 address, or [IPv6] with or without a port. In "[A::B]:5353"
// the bracket closes at 5, the port is the text from 7 on, and the host is the 4 characters from
// 1.
void UseDnsServer(TqmDnsQuery& query, const std::string& server) {
    std::string host = server;
    std::string port;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            throw EqmCliUsageError("bad --dns-server: " + server);
        // After the bracket only a colon may follow. "[A::B]:" leaves the port empty, and the
        // query then keeps its own port.
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                throw EqmCliUsageError("bad --dns-server: " + server);
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        // The port has to be copied out before the next line cuts it off the host.
        port = host.substr(host.find(':') + 1);
        host.erase(host.find(':'));
    }
    query.SetServer(host);
    if (!port.empty()) {
        // A small option set of its own gives the port the same number and range check as any
        // option, here 1 to 65535.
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
        // The file is read once, before any message, so a bad key file ends the run at the start.
        const TqmByteArray key = ReadPublicKey(options.Value("key-file"));
        // The handler holds its own copy of the key, because it is called long after this function
        // has returned. It ignores the signature it is asked about, so domain and selector play no
        // part in the choice of key.
        dkim.OnGetPublicKey = [key](TComponent*, TqmDkimSignature&, TqmByteArray& AKey) {
            AKey = key;
        };
    }
}

// Serves the commands that take at most one FILE; without one, the message comes from standard
// input.
TMessageLines ReadMessage(const TqmCliOptions& options, std::string& lineEnd) {
    const std::vector<std::string>& positional = options.Positional();
    return SplitMessage(ReadAll(positional.empty() ? std::string() : positional[0]), lineEnd);
}

// What the hop found, for its ARC-Authentication-Results: the message's DKIM
// results and the chain's validation before it seals.
std::string ArcResults(TqmDkim& dkim, TqmArc& arc, TStrings& lines) {
    // Verifying all signatures, rather than stopping early, gives each of them a result to report.
    dkim.SetVerifyMode(dvmVerifyAll);
    try {
        dkim.Verify(lines);
    } catch (const EqmError&) {
        // Each failure is in its signature's result.
    }
    const std::string results = dkim.AuthenticationResults("-");
    std::string own = TqmHeaderFieldList::TrimValue(results.substr(results.find(';') + 1));
    // The break and tab fold the header field, so the arc= result stands on a continuation line.
    return own + ";\r\n\tarc=" + TqmArc::ChainValidationText(arc.Verify(lines));
}

// Seals one message: sets up the signer, gathers the results the hop reports unless --results
// gives them, and only then adds the ARC set. The checks must see the message as it arrived, so
// they come before Seal changes the lines.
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
    // A reference to the component inside arc, so the domain, selector and key set here are the
    // ones Seal signs with.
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
    // The signing component gets the key source as well, since arc also verifies the chain and
    // needs the public keys of earlier hops.
    UseKeySource(dkim, options);
    std::string lineEnd;
    TMessageLines lines = ReadMessage(options, lineEnd);
    // A second component checks the DKIM signatures, so the verify mode and the results of that
    // run stay apart from the one that signs.
    TqmDkim checker;
    UseKeySource(checker, options);
    // With --results the user's text is taken as it is and ArcResults does not run; even an empty
    // text counts as given.
    const std::string results =
        options.Has("results") ? options.Value("results") : ArcResults(checker, arc, lines);
    arc.Seal(lines, options.Value("authserv-id"), results);
    WriteMessage(lines, lineEnd);
    return qmCliExitOk;
}

// Prints one line and passes only for a chain that validates. A message without a chain prints
// "arc=none" and still exits with 1, so a script cannot take a missing chain for a good one.
int RunArcVerify(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddOption("dns-server");
    options.AddOption("key-file");
    options.Parse(args);
    options.LimitPositional(1);
    TqmArc arc;
    UseKeySource(arc.Dkim(), options);
    std::string lineEnd;
    const TMessageLines lines = ReadMessage(options, lineEnd);
    const TqmArcChainValidation result = arc.Verify(lines);
    std::cout << "arc=" << TqmArc::ChainValidationText(result);
    // A pass adds the instance count and the oldest passing instance, a failure the count and the
    // reason; for none there is nothing to add.
    if (result == acvPass)
        std::cout << " i=" << arc.InstanceCount() << " oldest-pass=" << arc.OldestPass();
    else if (result == acvFail)
        std::cout << " i=" << arc.InstanceCount() << ' '
                  << TerminalSafe(CryptTextInWords(arc.StatusText()));
    std::cout << '\n';
    return result == acvPass ? qmCliExitOk : qmCliExitError;
}

// Two verified signatures out of three meet until-success but not the other modes. No signature at
// all meets no mode, because each demands at least one verified.
bool RuleMet(TqmDkimVerifyMode mode, const TqmDkimSignatureList& signatures) {
    int verified = 0;
    for (int i = 0; i < signatures.Count(); ++i)
        verified += signatures[i].VerifyStatus().Status() == dvsVerified;
    if (mode == dvmVerifyUntilSuccess)
        return verified > 0;
    // Without the first test, zero verified out of zero would count as a success.
    return verified > 0 && verified == signatures.Count();
}

// "domain selector verified", with its notes in brackets, or "domain selector
// failed CODE TEXT".
std::string SignatureResult(const TqmDkimSignature& signature) {
    // Domain, selector and text can come from the message or from DNS, so each goes through
    // TerminalSafe before it is joined. A verified signature may read "D S verified (testing)", a
    // failed one "D S failed", its code and its text.
    const TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
    std::string result = TerminalSafe(signature.Domain()) + ' ' +
                         TerminalSafe(signature.Selector()) + ' ' +
                         (status.Status() == dvsVerified ? "verified" : "failed");
    if (status.Status() != dvsVerified)
        result += ' ' + std::to_string(status.ErrorCode()) + ' ' +
                  TerminalSafe(CryptTextInWords(status.StatusText()));
    else if (!status.StatusText().empty())
        result += " (" + TerminalSafe(status.StatusText()) + ')';
    return result;
}

// The caller passes the verdict in, because it depends on the mode. A verified signature has code
// 0, and its text then holds notes such as "testing" rather than an error.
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

// Verifies one message or a batch with a single component. The verdict is read from the signature
// results through RuleMet, not from whether Verify threw, so text, JSON and exit status agree.
int RunVerify(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddOption("dns-server");
    options.AddOption("key-file");
    options.AddOption("mode");
    options.AddOption("add-results");
    options.AddOption("output-dir");
    options.AddFlag("json");
    options.Parse(args);
    // Each would need standard output for itself: one for the JSON object, the other for the
    // message.
    if (options.Has("json") && options.Has("add-results"))
        throw EqmCliUsageError("--json and --add-results exclude each other");
    const std::string modeName =
        options.Choice("mode", {"until-fail", "until-success", "all"}, "until-fail");
    // Choice lets only the three names through, so the last branch stands for until-fail alone.
    const TqmDkimVerifyMode mode = modeName == "until-success" ? dvmVerifyUntilSuccess
                                   : modeName == "all"         ? dvmVerifyAll
                                                               : dvmVerifyUntilFail;
    // One component serves all files, so what it keeps, such as key records fetched from DNS,
    // helps the later ones.
    TqmDkim dkim;
    dkim.SetVerifyMode(mode);
    UseKeySource(dkim, options);
    const std::string authServId = options.Value("add-results");
    const bool addResults = options.Has("add-results");
    // Splits, verifies and, when asked, adds the results field on top. The field is added after a
    // failed verification as well, since it has to record the failure.
    const auto verifyMessage = [&](const std::string& text, std::string& lineEnd) {
        TMessageLines lines = SplitMessage(text, lineEnd);
        try {
            dkim.Verify(lines);
        } catch (const EqmError&) {
            // The failed signature's result says why.
        }
        if (addResults)
            dkim.AddAuthenticationResults(lines, authServId);
        return lines;
    };
    // A reference to the component's own list: after each verifyMessage it shows that message's
    // signatures, so they must be read before the next message is verified.
    const TqmDkimSignatureList& signatures = dkim.Signatures();
    const bool json = options.Has("json");

    const std::vector<std::string>& files = options.Positional();
    if (files.size() <= 1) {
        std::string lineEnd;
        TMessageLines lines =
            verifyMessage(ReadAll(files.empty() ? std::string() : files[0]), lineEnd);
        // This goes to standard error so that it disturbs neither the JSON nor the message.
        // RuleMet finds nothing verified, so the status is 1.
        if (signatures.Count() == 0)
            std::cerr << "the message has no DKIM-Signature field\n";
        if (json) {
            PrintJson(VerifyJson(signatures, RuleMet(mode, signatures)));
            return RuleMet(mode, signatures) ? qmCliExitOk : qmCliExitError;
        }
        // With the message on standard output, the verdicts go beside it.
        std::ostream& report = addResults ? std::cerr : std::cout;
        for (int i = 0; i < signatures.Count(); ++i)
            report << SignatureResult(signatures[i]) << '\n';
        // The message is written whatever the verdict was; the exit status below carries the
        // verdict.
        if (addResults)
            WriteMessage(lines, lineEnd);
        return RuleMet(mode, signatures) ? qmCliExitOk : qmCliExitError;
    }
    if (addResults && !options.Has("output-dir"))
        throw EqmCliUsageError("--add-results with several FILEs needs --output-dir");
    // Without --add-results no file is written and outputs is just a copy of the names that
    // nothing reads.
    const std::vector<std::string> outputs =
        addResults ? BatchOutputFiles(files, options.Value("output-dir")) : files;
    TqmCliFilesReadAhead input(files, ReadAll);
    return ForEachFile(files, json, [&](size_t i, std::string& result, TqmCliJson& report) {
        std::string lineEnd;
        const TMessageLines lines = verifyMessage(input.Next(), lineEnd);
        // Written before the verdict is judged, so a message whose signatures failed reaches DIR
        // too, with that result in its new field.
        if (addResults)
            WriteMessageFile(lines, lineEnd, outputs[i]);
        // Two signatures give "D1 S1 verified; D2 S2 failed ...", all on the file's one line.
        for (int k = 0; k < signatures.Count(); ++k)
            result += (k > 0 ? "; " : "") + SignatureResult(signatures[k]);
        if (signatures.Count() == 0)
            result = "no DKIM-Signature field";
        // A failed check is returned as status 1, not thrown, so the line still shows the verdicts
        // and an error in another file, 64 or higher, outranks it.
        const bool passed = RuleMet(mode, signatures);
        if (json)
            report = VerifyJson(signatures, passed);
        return passed ? qmCliExitOk : qmCliExitError;
    });
}

// Sets up OpenSSL for the whole process, then hands over to the command named by the first
// argument. The set-up has to stay ahead of the dispatch, as the commands load or generate keys
// right away.
int RunDkim(const std::vector<std::string>& args) {
    // The system's OpenSSL configuration names TLS settings and extra
    // providers; DKIM uses neither, and reading it is a tenth of a signing run.
    // The first initialisation decides, so this comes before any other.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // The random generator RSA's blinding needs would otherwise be AES-CTR,
    // and fetching its first cipher builds OpenSSL's whole cipher table; the
    // SHA-256 hash generator (as sound, NIST SP 800-90A) uses a digest fetched anyway.
    RAND_set_DRBG_type(nullptr, "HASH-DRBG", nullptr, nullptr, "SHA256");
    const std::map<std::string, int (*)(const std::vector<std::string>&)> commands = {
        {"keygen", RunKeygen},
        {"sign", RunSign},
        {"verify", RunVerify},
        {"arc-seal", RunArcSeal},
        {"arc-verify", RunArcVerify}};
    // No argument at all is treated like an unknown command, so both end in the same usage error.
    const auto command = args.empty() ? commands.end() : commands.find(args[0]);
    if (command == commands.end()) {
        TqmCliOptions help;
        help.Parse(args); // answers --help
        throw EqmCliUsageError("expected: keygen, sign, verify, arc-seal or arc-verify");
    }
    // The command's own name is dropped, so that its parser does not take it for a FILE.
    return command->second(std::vector<std::string>(args.begin() + 1, args.end()));
}

// The defaults and limits in this text repeat by hand what the code above sets, such as 2048 bits,
// simple/simple for sign and relaxed/relaxed for arc-seal. A change to one needs the same change
// in the other.
const TqmCliRegistration registration{{
    "dkim",
    "make a DKIM key, sign a message, verify a message's DKIM signatures, seal and check ARC",
    "keygen|sign|verify|arc-seal|arc-verify [options] [FILE]\n"
    "keygen --selector S --domain D [--type rsa|ed25519] [--bits 2048] [--output-key F]\n"
    "  writes the private key (PEM: PKCS #1 for RSA, PKCS #8 for Ed25519; default\n"
    "  S.private, readable by its owner only) and prints the key record's name and\n"
    "  TXT value, one a line. RSA keys have 1024 bits at least.\n"
    "sign --key F --domain D --selector S [options] [--json] [FILE...]\n"
    "  writes the message (FILE or standard input) with a DKIM-Signature field added\n"
    "  for each --key, in order, each on top of the ones before.\n"
    "  --json                 one JSON object instead: {\"signatures\": [{\"domain\",\n"
    "                         \"selector\", \"algorithm\", \"field\"}], \"message\"}\n"
    "  --output-dir DIR       several FILEs: each signed message goes to DIR/<its\n"
    "                         name>, and one line per file says \"FILE: signed\" or\n"
    "                         \"FILE: error TEXT\"; exits with the worst file's status;\n"
    "                         with --json, {\"files\": [{\"file\", \"output\",\n"
    "                         \"signatures\"} or {\"file\", \"error\"}]}\n"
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
    "       [FILE...]\n"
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
    "  several FILEs: one line per file, \"FILE: \" and its signatures' results\n"
    "  joined by \"; \" (or \"no DKIM-Signature field\", or \"error TEXT\"); exits with\n"
    "  the worst file's status; with --json, {\"files\": [{\"file\", \"passed\",\n"
    "  \"signatures\"} or {\"file\", \"error\"}]}. Key records from DNS are asked for\n"
    "  once per TTL.\n"
    "  --output-dir DIR       with --add-results and several FILEs: where the\n"
    "                         messages go, as DIR/<name>\n"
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
