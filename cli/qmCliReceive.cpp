// postgauge receive: logs in to a POP3 server, prints the message count and
// mailbox size, and retrieves one message: printed as parse prints it, or
// its lines written to a file.

#include "cli/qmCliCommand.h"
#include "cli/qmCliInterrupt.h"
#include "cli/qmCliMailOptions.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliProgress.h"
#include "core/qmStreams.h"
#include "mail/qmPop3.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Logs in with APOP whatever else the server offers.
class TqmApopPop3 : public TqmPop3 {
protected:
    void OpenSession() override {
        ReadGreeting();
        if (TimeStamp().empty())
            throw EqmError("The server's greeting carries no APOP time stamp", cSaslLogonFailed);
        DoPhase(phAuthenticating);
        LoginApop();
    }
};

// The lines with CRLF, written in large blocks.
void WriteLines(const TStrings& ALines, TStream& AStream) {
    constexpr size_t blockSize = 1 << 20;
    std::string block;
    block.reserve(blockSize + 1024);
    for (int i = 0; i < ALines.Count(); ++i) {
        block += ALines[i];
        block += "\r\n";
        if (block.size() >= blockSize) {
            AStream.WriteBuffer(block.data(), int64_t(block.size()));
            block.clear();
        }
    }
    AStream.WriteBuffer(block.data(), int64_t(block.size()));
}

// A private file (mode 0600) under the temporary directory, removed when the
// object goes.
class TqmPrivateTempFile {
public:
    TqmPrivateTempFile() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "postgauge-XXXXXX").string();
        const int handle = ::mkstemp(pattern.data());
        if (handle < 0)
            throw EFOpenError("Cannot create file \"" + pattern + "\". " + std::strerror(errno),
                              errno);
        ::close(handle);
        FPath = pattern;
    }
    ~TqmPrivateTempFile() { ::unlink(FPath.c_str()); }
    TqmPrivateTempFile(const TqmPrivateTempFile&) = delete;
    TqmPrivateTempFile& operator=(const TqmPrivateTempFile&) = delete;

    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// Prints a message file as parse prints it, with the same options.
void PrintParsed(const std::string& AFileName, const TqmCliOptions& AOptions) {
    const TqmCliCommand* parse = FindCliCommand("parse");
    if (!parse)
        throw EqmError("the parse command is not built in", -1);
    std::vector<std::string> args;
    if (AOptions.Has("json"))
        args.push_back("--json");
    if (AOptions.Has("save-attachments"))
        args.insert(args.end(), {"--save-attachments", AOptions.Value("save-attachments")});
    args.push_back(AFileName);
    parse->Run(args);
}

void WriteLinesToFile(const TStrings& ALines, const std::string& AFileName) {
    TFileStream file(AFileName, fmCreate);
    WriteLines(ALines, file);
}

void CheckOptions(const TqmCliOptions& AOptions) {
    if (AOptions.Has("apop") &&
        (AOptions.Has("sasl") || AOptions.Has("sasl-only") || AOptions.Has("oauth-token-file")))
        throw EqmCliUsageError("--apop excludes --sasl, --sasl-only and --oauth-token-file");
    if (AOptions.Has("output") && (AOptions.Has("json") || AOptions.Has("save-attachments")))
        throw EqmCliUsageError("--output excludes --json and --save-attachments");
}

int RunReceive(const std::vector<std::string>& args) {
    TqmCliOptions options;
    AddMailOptions(options);
    options.AddFlag("apop");
    options.AddFlag("json");
    options.AddOption("index");
    options.AddOption("output");
    options.AddOption("save-attachments");
    options.Parse(args);
    options.LimitPositional(0);
    CheckOptions(options);
    const int index = int(options.IntValue("index", 1, 1, INT_MAX));

    TqmApopPop3 apop;
    TqmPop3 plain;
    TqmPop3& pop3 = options.Has("apop") ? apop : plain;
    ApplyMailOptions(options, pop3);
    TqmCliProgress progress;
    // Progress needs the message size: one LIST more, only when it is drawn.
    if (progress.Active())
        ShowTransferProgress(pop3, progress);

    const TqmCliInterrupt interrupt([&pop3] { pop3.Close(); });
    try {
        pop3.Open();
        const int count = pop3.MessageCount();
        // Standard output stays one JSON object with --json.
        std::FILE* summary = options.Has("json") ? stderr : stdout;
        std::fprintf(summary, "Messages: %d\nMailbox-Size: %lld\n", count,
                     static_cast<long long>(pop3.MailboxSize()));
        std::fflush(summary);
        if (count == 0) {
            pop3.Close();
            std::fprintf(stderr, "The mailbox is empty\n");
            return qmCliExitOk;
        }
        pop3.Retrieve(index, nullptr);
    } catch (const EqmError& e) {
        if (!interrupt.Requested())
            throw;
        progress.Abandon();
        return TqmCliInterrupt::ReportStopped(e);
    }
    progress.Finish();
    // Written before QUIT, whose reply replaces the lines.
    if (options.Has("output")) {
        WriteLinesToFile(pop3.Response(), options.Value("output"));
        pop3.Close();
        return qmCliExitOk;
    }
    TqmPrivateTempFile file;
    WriteLinesToFile(pop3.Response(), file.Path());
    pop3.Close();
    PrintParsed(file.Path(), options);
    return qmCliExitOk;
}

const std::string ReceiveUsage =
    std::string("--server HOST [options] [--apop] [--index N] [--output FILE | [--json]\n"
                "    [--save-attachments DIR]]\n"
                "Logs in (USER/PASS, or SASL with --sasl), prints the message count and the\n"
                "mailbox size, and retrieves message N: printed as parse prints it, or its\n"
                "lines written to FILE.\n"
                "  --apop                  log in with APOP\n"
                "  --index N               the message number (default 1)\n"
                "  --output FILE           write the message's lines (CRLF) to FILE\n"
                "  --json                  print the message as one JSON object (the count\n"
                "                          and size then go to standard error)\n"
                "  --save-attachments DIR  write attachments and images into DIR\n") +
    CliMailOptionsUsage;

const TqmCliRegistration registration{{
    "receive",
    "retrieve a message from a POP3 server",
    ReceiveUsage,
    RunReceive,
}};

} // namespace
