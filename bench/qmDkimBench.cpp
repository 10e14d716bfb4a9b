// DKIM signing and verifying speed: ours against dkimpy (one Python process)
// and OpenDKIM (its milter over one miltertest connection), on the same
// messages in one run: 1000 of 10 KiB and 100 of 1 MiB, rsa-sha256 with a
// 2048-bit key, relaxed/relaxed; then ed25519-sha256 on the 10 KiB set, ours
// against dkimpy, in process and per message from the command line. Prints the
// times and the ratios; exits 1 when a goal is missed (rsa-sha256: verifying
// 20 times and signing 8 times faster than dkimpy, signing faster than
// OpenDKIM; ed25519-sha256: signing and verifying 20 times faster than dkimpy
// in process).
//
// Then the command line, one 10 KiB rsa-sha256 message per run: `postgauge
// dkim sign` and `dkim verify` (one process a message, and all the messages in
// one batch run) against OpenDKIM's milter and dkimpy in their own long-lived
// processes, and against opendkim-testmsg and a dkimpy process a message. Each
// process is spawned directly (no shell) and its peak memory read from wait4.
// With QM_BENCH_RESULTS set, these measures and the rsa-sha256 ones in process
// are appended to that file in the form of bench/results.sh.
//
//   qmDkimBench [--small N] [--large N] [--ours] [--postgauge PATH] [--runs N]
//
// --small and --large set the counts of the two sets; --ours times ours alone
// (for profiling) and checks no goal; --postgauge names the program the
// command-line figures run (by default the one beside the benchmark's folder);
// --runs sets how many processes each per-run figure takes (default 200).

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "postgauge/dkim/qmDkim.h"
#include "postgauge/dkim/qmEd25519.h"
#include "postgauge/text/qmEncoder.h"
#include "tests/dkim/qmDkimPeers.h"

using namespace qm;

namespace {

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point start) {
    return std::chrono::duration<double>(TClock::now() - start).count();
}

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& name, const std::string& data) {
    std::ofstream(name, std::ios::binary) << data;
}

TqmByteArray Bytes(const std::string& text) {
    return TqmByteArray(text.begin(), text.end());
}

// The lines of a message as a caller that has its text hands them over: the
// list's own split, sized once, each line copied once into its buffer (no
// string a line on the way).
TStringList MessageLines(const std::string& text) {
    TStringList lines;
    lines.SetText(text);
    return lines;
}

// A message of about size bytes: the usual header and lines of words.
std::string MakeMessage(int number, size_t size) {
    std::string text = "From: Joe Sender <joe@example.org>\r\n"
                       "To: Jane Doe <jane@example.net>\r\n"
                       "Subject: Message " +
                       std::to_string(number) +
                       "\r\n"
                       "Date: Mon, 21 Dec 2026 10:00:00 +0000\r\n"
                       "Message-ID: <" +
                       std::to_string(number) +
                       "@example.org>\r\n"
                       "MIME-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
    static const char* const words[] = {"lorem", "ipsum",       "dolor",      "sit",
                                        "amet,", "consectetur", "adipiscing", "elit",
                                        "sed",   "do",          "eiusmod",    "tempor"};
    unsigned seed = unsigned(number) * 2654435761u + 1;
    std::string line;
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        line += words[(seed >> 16) % 12];
        line += (seed & 0x300) == 0 ? "  " : " ";
        if (line.size() > 66) {
            text += line + "\r\n";
            line.clear();
        }
    }
    return text;
}

// One process: its wall time, stdin from a file (or /dev/null) and stdout to
// /dev/null; spawned directly, so that no shell's start is counted.
struct TRun {
    double Seconds = 0;
    long PeakKib = 0;
    bool Ok = false;
};

TRun RunProcess(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    TRun run;
    const auto start = TClock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.Seconds = SecondsSince(start);
        run.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// The peak resident memory of one more run, from GNU time (a child's own
// rusage would count the benchmark's memory it was spawned from).
long PeakKib(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
    char name[] = "/tmp/qm-dkim-peak-XXXXXX";
    const int file = mkstemp(name);
    if (file < 0)
        return 0;
    close(file);
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", name};
    timed.insert(timed.end(), args.begin(), args.end());
    RunProcess(timed, input);
    const long kib = std::atol(ReadFile(name).c_str());
    std::filesystem::remove(name);
    return kib;
}

// Runs one command per file; the mean seconds a run and the peak memory.
TRun RunPerFile(const std::vector<std::string>& files, int count,
                const std::function<std::vector<std::string>(const std::string&)>& command,
                bool fileAsInput = false) {
    TRun total;
    total.Ok = true;
    const int n = std::min<int>(count, int(files.size()));
    for (int i = 0; i < n; ++i) {
        const TRun run = RunProcess(command(files[i]), fileAsInput ? files[i] : "/dev/null");
        total.Ok = total.Ok && run.Ok;
        total.Seconds += run.Seconds;
    }
    total.Seconds /= n;
    total.PeakKib = PeakKib(command(files[0]), fileAsInput ? files[0] : "/dev/null");
    return total;
}

// One run over all the files; the seconds a file.
TRun RunBatch(const std::vector<std::string>& args, size_t files) {
    TRun run = RunProcess(args);
    run.Seconds /= double(files);
    run.PeakKib = PeakKib(args);
    return run;
}

// A dkimpy process a message, as its dkimverify is run: the key from the
// record file in place of DNS.
constexpr const char* DkimpyVerifyOne = R"(
import sys, dkim
record = open(sys.argv[1], 'rb').read()
sys.exit(0 if dkim.verify(open(sys.argv[2], 'rb').read(), dnsfunc=lambda name, timeout=5: record) else 1)
)";

void AppendResult(const std::string& measure, double ours, const std::string& peer,
                  double peerSeconds, long oursKib, long peerKib, double goal) {
    const char* path = std::getenv("QM_BENCH_RESULTS");
    if (path == nullptr || *path == 0)
        return;
    const auto kib = [](long value) { return value > 0 ? std::to_string(value) : "-"; };
    std::ofstream(path, std::ios::app)
        << measure << '\t' << ours << '\t' << peer << '\t' << peerSeconds << '\t' << kib(oursKib)
        << '\t' << kib(peerKib) << '\t' << goal << '\n';
}

void PrintRun(const char* what, const TRun& run) {
    std::printf("  %-44s %8.3f ms a message, peak %6ld KiB%s\n", what, run.Seconds * 1e3,
                run.PeakKib, run.Ok ? "" : "  (FAILED)");
}

struct TTimes {
    double Sign = 0;
    double Verify = 0;
};

constexpr const char* DkimpyProgram = R"(
import sys, time, dkim
key = open(sys.argv[1], 'rb').read()
record = open(sys.argv[2], 'rb').read()
plain = [open(name, 'rb').read() for name in open(sys.argv[3]).read().split()]
signed = [open(name, 'rb').read() for name in open(sys.argv[4]).read().split()]
algorithm = sys.argv[5].encode()
def lookup(name, timeout=5):
    return record
start = time.perf_counter()
for message in plain:
    dkim.sign(message, b'sel', b'example.org', key, canonicalize=(b'relaxed', b'relaxed'),
              signature_algorithm=algorithm,
              include_headers=[b'from', b'to', b'subject', b'date', b'mime-version', b'content-type'])
sign = time.perf_counter() - start
start = time.perf_counter()
passed = sum(1 for message in signed if dkim.verify(message, dnsfunc=lookup))
verify = time.perf_counter() - start
print(sign, verify, passed)
)";

// Reads each file, hands its header fields and body to the milter and prints
// whether it signed (sign) or what it found (verify).
constexpr const char* MilterProgram = R"(
function send(file)
  mt.mailfrom(conn, "<joe@example.org>")
  mt.rcptto(conn, "<jane@example.net>")
  local f = io.open(file, "rb"); local data = f:read("*a"); f:close()
  local sep = string.find(data, "\r\n\r\n", 1, true)
  local name, value
  for line in string.gmatch(string.sub(data, 1, sep + 1), "(.-)\r\n") do
    local first = string.sub(line, 1, 1)
    if first == " " or first == "\t" then
      value = value .. "\n" .. line
    else
      if name then mt.header(conn, name, value) end
      local colon = string.find(line, ":", 1, true)
      name = string.sub(line, 1, colon - 1)
      value = string.gsub(string.sub(line, colon + 1), "^ ", "")
    end
  end
  if name then mt.header(conn, name, value) end
  mt.eoh(conn)
  local body = string.sub(data, sep + 4)
  for i = 1, #body, 65000 do mt.bodystring(conn, string.sub(body, i, i + 64999)) end
  mt.eom(conn)
end
for file in io.lines(LIST) do
  send(file)
  if FIELD == "DKIM-Signature" then
    print("RESULT " .. (mt.getheader(conn, FIELD, 0) and "signed" or "unsigned"))
  else
    local v = mt.getheader(conn, FIELD, 0) or ""
    print("RESULT " .. (string.find(v, "dkim=pass", 1, true) and "pass" or "fail"))
  end
end
)";

struct TSet {
    const char* Name;
    int Count;
    size_t Size;
    std::vector<std::string> Plain;
    std::vector<std::string> Signed;
    std::string PlainList, SignedList;
    // The algorithm the set is signed and timed with, and the suffix of its files.
    std::string Algorithm = "rsa-sha256";
};

class TBench {
public:
    explicit TBench(std::string dir) : FDir(std::move(dir)) {}

    bool MakeKey() {
        const std::string pem = FDir + "/key.pem";
        if (Shell("openssl genrsa -traditional -out " + pem + " 2048 2>/dev/null") != 0 ||
            Shell("openssl rsa -in " + pem + " -outform DER -out " + FDir +
                  "/key.der 2>/dev/null") != 0 ||
            Shell("openssl rsa -in " + pem + " -pubout -outform DER -out " + FDir +
                  "/spki.der 2>/dev/null") != 0)
            return false;
        FPrivateKey = Bytes(ReadFile(FDir + "/key.der"));
        FPublicKey = Bytes(ReadFile(FDir + "/spki.der"));
        FRecord = "v=DKIM1; k=rsa; p=" + TqmEncoder::QuickEncodeBytesInline(FPublicKey, cmBase64);
        WriteFile(FDir + "/record", FRecord);
        WriteFile(FDir + "/keys", "sel._domainkey.example.org " + FRecord + "\n");
        // Ed25519: PEM for the command line, the seed in base64 for dkimpy.
        FEd25519Key.GenerateKey();
        TqmDkim dkim;
        dkim.SetSignatureAlgorithm("ed25519-sha256");
        dkim.Ed25519Key().SetPrivateKey(FEd25519Key.GetPrivateKey());
        WriteFile(FDir + "/ed25519.record", dkim.BuildKeyRecord());
        WriteFile(FDir + "/ed25519.seed",
                  TqmEncoder::QuickEncodeBytesInline(FEd25519Key.GetPrivateKey(), cmBase64));
        unsigned char* der = nullptr;
        const int length = i2d_PrivateKey(FEd25519Key.Handle(), &der); // PKCS #8
        WriteFile(FDir + "/ed25519.der", std::string(reinterpret_cast<char*>(der), size_t(length)));
        OPENSSL_free(der);
        return true;
    }

    void SetUpDkim(TqmDkim& dkim, const std::string& algorithm = "rsa-sha256") {
        dkim.SetDomain("example.org");
        dkim.SetSelector("sel");
        dkim.SetCanonicalization("relaxed/relaxed");
        dkim.SetSignatureAlgorithm(algorithm);
        dkim.Key().SetRsaPrivateKey(FPrivateKey);
        dkim.Ed25519Key().SetPrivateKey(FEd25519Key.GetPrivateKey());
        const TqmByteArray key =
            algorithm == "rsa-sha256" ? FPublicKey : FEd25519Key.GetPublicKey();
        dkim.OnGetPublicKey = [key](TComponent*, TqmDkimSignature&, TqmByteArray& AKey) {
            AKey = key;
        };
    }

    // Seconds per message that "postgauge dkim sign" and "dkim verify" take,
    // one process a message (there is no batch mode), on the first count
    // messages of the set.
    bool CommandLine(const TSet& set, const std::string& program, int count, TTimes& times) {
        const std::string dir = FDir + "/" + set.Name;
        const std::string key = FDir + "/ed25519.der";
        auto start = TClock::now();
        for (int i = 0; i < count; ++i)
            if (Shell(program + " dkim sign --key " + key +
                      " --domain example.org --selector sel --canonicalization relaxed/relaxed " +
                      dir + "/" + std::to_string(i) + ".eml >/dev/null") != 0)
                return false;
        times.Sign = SecondsSince(start) / count;
        start = TClock::now();
        for (int i = 0; i < count; ++i)
            if (Shell(program + " dkim verify --key-file " + key + " " + dir + "/" +
                      std::to_string(i) + ".signed" + Suffix(set) + " >/dev/null") != 0)
                return false;
        times.Verify = SecondsSince(start) / count;
        return true;
    }

    // Writes the messages and their signed copies (signed by us).
    void Prepare(TSet& set) {
        TqmDkim dkim;
        SetUpDkim(dkim, set.Algorithm);
        const std::string dir = FDir + "/" + set.Name;
        std::filesystem::create_directory(dir);
        set.PlainList = dir + "/plain.list";
        set.SignedList = dir + "/signed" + Suffix(set) + ".list";
        std::ofstream plainList(set.PlainList), signedList(set.SignedList);
        for (int i = 0; i < set.Count; ++i) {
            set.Plain.push_back(MakeMessage(i, set.Size));
            TStringList lines = MessageLines(set.Plain.back());
            dkim.Sign(lines);
            set.Signed.push_back(qmtest::JoinLines(lines));
            const std::string name = dir + "/" + std::to_string(i);
            WriteFile(name + ".eml", set.Plain.back());
            WriteFile(name + ".signed" + Suffix(set), set.Signed.back());
            plainList << name << ".eml\n";
            signedList << name << ".signed" << Suffix(set) << "\n";
        }
    }

    TTimes Ours(const TSet& set) {
        TTimes times;
        TqmDkim dkim;
        SetUpDkim(dkim, set.Algorithm);
        auto start = TClock::now();
        for (const std::string& text : set.Plain) {
            TStringList lines = MessageLines(text);
            dkim.Sign(lines);
        }
        times.Sign = SecondsSince(start);
        start = TClock::now();
        for (const std::string& text : set.Signed) {
            TStringList lines = MessageLines(text);
            dkim.Verify(lines);
        }
        times.Verify = SecondsSince(start);
        return times;
    }

    bool Dkimpy(const TSet& set, TTimes& times) {
        WriteFile(FDir + "/bench.py", DkimpyProgram);
        const bool ed25519 = set.Algorithm != "rsa-sha256";
        FILE* pipe = popen(("/usr/bin/python3 " + FDir + "/bench.py " + FDir +
                            (ed25519 ? "/ed25519.seed " : "/key.pem ") + FDir +
                            (ed25519 ? "/ed25519.record " : "/record ") + set.PlainList + " " +
                            set.SignedList + " " + set.Algorithm)
                               .c_str(),
                           "r");
        if (pipe == nullptr)
            return false;
        int passed = 0;
        const bool read = fscanf(pipe, "%lf %lf %d", &times.Sign, &times.Verify, &passed) == 3;
        pclose(pipe);
        return read && passed == set.Count;
    }

    bool OpenDkim(const TSet& set, TTimes& times) {
        if (!qmtest::HaveOpenDkim())
            return false;
        const std::string dir = FDir + "/" + set.Name;
        {
            qmtest::TOpenDkim signer(dir, {"Mode s", "Domain example.org", "Selector sel",
                                           "KeyFile " + FDir + "/key.pem",
                                           "Canonicalization relaxed/relaxed",
                                           "SignatureAlgorithm rsa-sha256"});
            if (!signer.WaitReady())
                return false;
            const auto start = TClock::now();
            const auto results = signer.Run(Program(set.PlainList, "DKIM-Signature"), "127.0.0.1");
            times.Sign = SecondsSince(start);
            if (std::count(results.begin(), results.end(), "signed") != set.Count)
                return false;
        }
        qmtest::TOpenDkim verifier(dir, {"Mode v", "TestPublicKeys " + FDir + "/keys"});
        if (!verifier.WaitReady())
            return false;
        const auto start = TClock::now();
        const auto results = verifier.Run(Program(set.SignedList, "Authentication-Results"));
        times.Verify = SecondsSince(start);
        return std::count(results.begin(), results.end(), "pass") == set.Count;
    }

    // The command line against the peers' processes, one 10 KiB message per
    // run; peers holds the milter's and dkimpy's in-process times for the set.
    bool PerRun(const TSet& set, const std::string& program, int runs, const TTimes& milter,
                const TTimes& dkimpy) {
        const std::string dir = FDir + "/" + set.Name;
        std::vector<std::string> plain, signedFiles;
        for (int i = 0; i < set.Count; ++i) {
            plain.push_back(dir + "/" + std::to_string(i) + ".eml");
            signedFiles.push_back(dir + "/" + std::to_string(i) + ".signed");
        }
        const std::string key = FDir + "/key.pem";
        const std::vector<std::string> sign = {
            program,          "dkim",        "sign",       "--key", key,
            "--domain",       "example.org", "--selector", "sel",   "--canonicalization",
            "relaxed/relaxed"};
        const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
            args.insert(args.end(), more.begin(), more.end());
            return args;
        };
        const TRun oursSign =
            RunPerFile(plain, runs, [&](const std::string& file) { return with(sign, {file}); });
        const TRun testmsg = RunPerFile(
            plain, runs,
            [&](const std::string&) {
                return std::vector<std::string>{
                    "opendkim-testmsg", "-d", "example.org", "-k", key, "-s", "sel"};
            },
            true);
        std::filesystem::create_directory(dir + "/out");
        const TRun oursSignBatch =
            RunBatch(with(with(sign, {"--output-dir", dir + "/out"}), plain), plain.size());
        const std::vector<std::string> verify = {program, "dkim", "verify", "--key-file",
                                                 FDir + "/spki.der"};
        const TRun oursVerify = RunPerFile(
            signedFiles, runs, [&](const std::string& file) { return with(verify, {file}); });
        const TRun oursVerifyBatch = RunBatch(with(verify, signedFiles), signedFiles.size());
        WriteFile(FDir + "/verify-one.py", DkimpyVerifyOne);
        const TRun dkimpyRun = RunPerFile(signedFiles, runs, [&](const std::string& file) {
            return std::vector<std::string>{"/usr/bin/python3", FDir + "/verify-one.py",
                                            FDir + "/record", file};
        });
        // What any process costs here: the floor of a run per message.
        const TRun nothing = RunPerFile(
            plain, runs, [](const std::string&) { return std::vector<std::string>{"/bin/true"}; });
        const double milterSign = milter.Sign / set.Count;
        const double dkimpyVerify = dkimpy.Verify / set.Count;
        std::printf("10KiB rsa-sha256, the command line (%d runs each):\n", runs);
        PrintRun("/bin/true, a run (what any process costs)", nothing);
        PrintRun("postgauge dkim sign, one message a run", oursSign);
        PrintRun("postgauge dkim sign, all in one run", oursSignBatch);
        PrintRun("opendkim-testmsg, one message a run", testmsg);
        std::printf("  %-44s %8.3f ms a message (mostly miltertest's exchange)\n",
                    "OpenDKIM milter, in its daemon", milterSign * 1e3);
        PrintRun("postgauge dkim verify, one message a run", oursVerify);
        PrintRun("postgauge dkim verify, all in one run", oursVerifyBatch);
        PrintRun("dkimpy, one process a message", dkimpyRun);
        std::printf("  %-44s %8.3f ms a message\n", "dkimpy, all in one process",
                    dkimpyVerify * 1e3);
        // The milter's figure is mostly miltertest's exchange per message, not
        // OpenDKIM's signing: the peer per run is opendkim-testmsg.
        AppendResult("DKIM sign 10 KiB, a run each", oursSign.Seconds, "opendkim-testmsg",
                     testmsg.Seconds, oursSign.PeakKib, testmsg.PeakKib, 1);
        AppendResult("DKIM sign 10 KiB, batch", oursSignBatch.Seconds, "opendkim-testmsg",
                     testmsg.Seconds, oursSignBatch.PeakKib, testmsg.PeakKib, 1);
        AppendResult("DKIM verify 10 KiB, a run each", oursVerify.Seconds, "dkimpy process",
                     dkimpyRun.Seconds, oursVerify.PeakKib, dkimpyRun.PeakKib, 1);
        AppendResult("DKIM verify 10 KiB, a run each, vs in-process", oursVerify.Seconds,
                     "dkimpy in one process", dkimpyVerify, oursVerify.PeakKib, 0, 1);
        AppendResult("DKIM verify 10 KiB, batch", oursVerifyBatch.Seconds, "dkimpy process",
                     dkimpyRun.Seconds, oursVerifyBatch.PeakKib, dkimpyRun.PeakKib, 0.05);
        AppendResult("DKIM verify 10 KiB, batch, vs in-process", oursVerifyBatch.Seconds,
                     "dkimpy in one process", dkimpyVerify, oursVerifyBatch.PeakKib, 0, 0.05);
        return oursSign.Ok && testmsg.Ok && oursSignBatch.Ok && oursVerify.Ok &&
               oursVerifyBatch.Ok && dkimpyRun.Ok;
    }

private:
    static std::string Suffix(const TSet& set) {
        return set.Algorithm == "rsa-sha256" ? "" : "-" + set.Algorithm;
    }

    static std::string Program(const std::string& list, const std::string& field) {
        return "LIST = " + qmtest::LuaQuote(list) + "\nFIELD = " + qmtest::LuaQuote(field) + "\n" +
               MilterProgram;
    }

    std::string FDir;
    TqmByteArray FPrivateKey;
    TqmByteArray FPublicKey;
    std::string FRecord;
    TqmEd25519Key FEd25519Key;
};

void PrintRow(const char* set, const char* tool, const TTimes& times, int count) {
    std::printf("%-6s %-9s sign %8.3f s (%8.0f/s)   verify %8.3f s (%8.0f/s)\n", set, tool,
                times.Sign, count / times.Sign, times.Verify, count / times.Verify);
}

} // namespace

int main(int argc, char** argv) {
    int small = 1000, large = 100, runs = 200;
    bool oursOnly = false;
    std::string postgauge =
        (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "postgauge")
            .string();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--ours")
            oursOnly = true;
        else if (option == "--postgauge" && i + 1 < argc)
            postgauge = argv[++i];
        else if (option == "--small" && i + 1 < argc)
            small = std::atoi(argv[++i]);
        else if (option == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (option == "--large" && i + 1 < argc)
            large = std::atoi(argv[++i]);
    }
    char pattern[] = "/tmp/qm-dkim-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 2;
    const std::string dir = pattern;
    TBench bench(dir);
    if (!bench.MakeKey()) {
        std::fprintf(stderr, "the openssl tool is needed\n");
        return 2;
    }
    TSet sets[] = {{"10KiB", small, 10 * 1024, {}, {}, {}, {}},
                   {"1MiB", large, 1024 * 1024, {}, {}, {}, {}}};
    bool met = true;
    TTimes milter10k, dkimpy10k;
    for (TSet& set : sets) {
        bench.Prepare(set);
        const TTimes ours = bench.Ours(set);
        PrintRow(set.Name, "ours", ours, set.Count);
        if (oursOnly)
            continue;
        TTimes dkimpy, opendkim;
        if (bench.Dkimpy(set, dkimpy)) {
            PrintRow(set.Name, "dkimpy", dkimpy, set.Count);
            if (&set == &sets[0])
                dkimpy10k = dkimpy;
            std::printf("%-6s dkimpy/ours: sign x%.1f, verify x%.1f\n", set.Name,
                        dkimpy.Sign / ours.Sign, dkimpy.Verify / ours.Verify);
            met = met && dkimpy.Sign / ours.Sign >= 8 && dkimpy.Verify / ours.Verify >= 20;
            const std::string size = std::string(set.Name) == "1MiB" ? "1 MiB" : "10 KiB";
            AppendResult("DKIM sign " + size + ", in process", ours.Sign / set.Count,
                         "dkimpy in one process", dkimpy.Sign / set.Count, 0, 0, 0.125);
            AppendResult("DKIM verify " + size + ", in process", ours.Verify / set.Count,
                         "dkimpy in one process", dkimpy.Verify / set.Count, 0, 0, 0.05);
        } else {
            std::printf("%-6s dkimpy did not run (python3-dkim missing?)\n", set.Name);
            met = false;
        }
        if (bench.OpenDkim(set, opendkim)) {
            PrintRow(set.Name, "opendkim", opendkim, set.Count);
            if (&set == &sets[0])
                milter10k = opendkim;
            std::printf("%-6s opendkim/ours: sign x%.1f, verify x%.1f\n", set.Name,
                        opendkim.Sign / ours.Sign, opendkim.Verify / ours.Verify);
            met = met && opendkim.Sign > ours.Sign;
        } else {
            std::printf("%-6s opendkim did not run (opendkim or miltertest missing?)\n", set.Name);
            met = false;
        }
    }

    if (!oursOnly && !bench.PerRun(sets[0], postgauge, runs, milter10k, dkimpy10k)) {
        std::printf("the command line figures did not run\n");
        met = false;
    }

    TSet ed25519{"10KiB", small, 10 * 1024, {}, {}, {}, {}, "ed25519-sha256"};
    bench.Prepare(ed25519);
    const TTimes ours = bench.Ours(ed25519);
    PrintRow("10KiB", "ours-ed", ours, ed25519.Count);
    if (!oursOnly) {
        TTimes dkimpy, cli;
        if (bench.Dkimpy(ed25519, dkimpy)) {
            PrintRow("10KiB", "dkimpy-ed", dkimpy, ed25519.Count);
            std::printf("ed25519 dkimpy/ours: sign x%.1f, verify x%.1f\n", dkimpy.Sign / ours.Sign,
                        dkimpy.Verify / ours.Verify);
            met = met && dkimpy.Sign / ours.Sign >= 20 && dkimpy.Verify / ours.Verify >= 20;
        } else {
            std::printf("ed25519 dkimpy did not run (python3-nacl missing?)\n");
            met = false;
        }
        const int count = std::min(ed25519.Count, 50);
        if (bench.CommandLine(ed25519, postgauge, count, cli))
            std::printf("ed25519 postgauge, one process a message: sign %.2f ms, verify %.2f ms; "
                        "dkimpy in one process: sign %.2f ms, verify %.2f ms a message\n",
                        cli.Sign * 1e3, cli.Verify * 1e3, dkimpy.Sign * 1e3 / ed25519.Count,
                        dkimpy.Verify * 1e3 / ed25519.Count);
        else
            std::printf("ed25519 %s did not run\n", postgauge.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (oursOnly)
        return 0;
    std::printf("goals %s\n", met ? "met" : "missed");
    return met ? 0 : 1;
}
