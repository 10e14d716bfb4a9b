// postgauge imap fetch and append: one message out of a mailbox by UID, or
// one part of it, and a message file into a mailbox. Both go through the
// client's streams: a message never sits whole in memory on its way to or
// from a file.

#include "cli/qmCliImap.h"

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliParse.h"
#include "cli/qmCliStreams.h"
#include "postgauge/core/qmStreams.h"
#include "postgauge/mail/qmImap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace {

[[noreturn]] void RaiseNoMessage(int64_t AUid, const std::string& AMailbox) {
    throw EqmCliStatusError("No message has UID " + std::to_string(AUid) + " in " + AMailbox,
                            qmCliExitUnavailable);
}

// A part's number ("2", "1.3"), not "HEADER", "TEXT" or "1.HEADER".
bool IsPartNumber(const std::string& ASection) {
    return !ASection.empty() && ASection.find_first_not_of("0123456789.") == std::string::npos;
}

// The part ASection of message AUid: a part of its body structure decoded
// from its base64 or quoted-printable transfer encoding; any other section
// ("HEADER", "2.MIME", a multipart) as sent.
void WritePart(TqmImap& AImap, int64_t AUid, const std::string& ASection,
               const std::string& AMailbox, TStream& AOutput) {
    const std::vector<TqmImapSummary> summaries = AImap.FetchSummaries(std::to_string(AUid));
    if (summaries.empty())
        RaiseNoMessage(AUid, AMailbox);
    const TqmImapBodyPart* part = summaries.front().BodyStructure.Find(ASection);
    if (!part && IsPartNumber(ASection))
        throw EqmCliStatusError("Message " + std::to_string(AUid) + " has no part " + ASection,
                                qmCliExitUnavailable);
    const bool found = part && !part->IsMultipart()
                           ? AImap.RetrievePart(AUid, *part, AOutput)
                           : AImap.RetrieveToStream(AUid, AOutput, ASection);
    if (!found)
        RaiseNoMessage(AUid, AMailbox);
}

// AFileName made by AWrite, removed again when AWrite fails.
void WriteOutputFile(const std::string& AFileName, const std::function<void(TStream&)>& AWrite) {
    try {
        TFileStream file(AFileName, fmCreate);
        AWrite(file);
    } catch (...) {
        ::unlink(AFileName.c_str());
        throw;
    }
}

void CheckFetchOptions(const TqmCliOptions& AOptions) {
    const bool parsed = AOptions.Has("json") || AOptions.Has("save-attachments");
    if (AOptions.Has("output") && parsed)
        throw EqmCliUsageError("--output excludes --json and --save-attachments");
    if (AOptions.Has("part") && parsed)
        throw EqmCliUsageError("--part excludes --json and --save-attachments");
}

// The message file in CRLF lines, as APPEND must send it: a regular file
// whose lines already end so goes as it is; any other input is read into
// memory, its bare LFs made CRLF.
std::unique_ptr<TStream> AppendSource(const std::string& AFileName) {
    TqmCliInput input = OpenCliInput(AFileName);
    std::string text;
    char block[1 << 16];
    bool bareLf = false;
    char last = 0;
    for (int64_t n; (n = input.Stream->Read(block, sizeof block)) > 0;) {
        for (int64_t i = 0; i < n && !bareLf; ++i) {
            bareLf = block[i] == '\n' && last != '\r';
            last = block[i];
        }
        if (input.Size < 0 || bareLf)
            text.append(block, size_t(n));
        if (bareLf && input.Size >= 0) {
            // The rest too: the lines are mended in memory.
            input.Size = -1;
            input.Stream->SetPosition(0);
            text.clear();
        }
    }
    if (input.Size >= 0) {
        input.Stream->SetPosition(0);
        return std::move(input.Stream);
    }
    std::string lines;
    lines.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            lines += '\r';
        lines += text[i];
    }
    return std::make_unique<TMemoryStream>(lines);
}

} // namespace

int RunImapFetch(const std::vector<std::string>& AArgs) {
    TqmCliOptions options;
    AddImapOptions(options);
    for (const char* name : {"uid", "output", "save-attachments", "part"})
        options.AddOption(name);
    options.Parse(AArgs);
    const std::string mailbox = ImapPositional(options, {"MAILBOX"})[0];
    if (!options.Has("uid"))
        throw EqmCliUsageError("--uid is required");
    const int64_t uid = options.IntValue("uid", 0, 1, UINT32_MAX);
    CheckFetchOptions(options);
    TqmImap imap;
    ApplyImapOptions(options, imap);
    return RunImapSession(imap, [&] {
        imap.Select(mailbox, true);
        const std::string output = options.Value("output");
        if (options.Has("part")) {
            const std::string section = options.Value("part");
            if (output.empty())
                WritePart(imap, uid, section, mailbox, *OpenCliOutput());
            else
                WriteOutputFile(
                    output, [&](TStream& AFile) { WritePart(imap, uid, section, mailbox, AFile); });
            return;
        }
        if (!output.empty()) {
            WriteOutputFile(output, [&](TStream& AFile) {
                if (!imap.RetrieveToStream(uid, AFile))
                    RaiseNoMessage(uid, mailbox);
            });
            return;
        }
        TqmPrivateTempFile file;
        {
            TFileStream stream(file.Path(), fmOpenReadWrite);
            if (!imap.RetrieveToStream(uid, stream))
                RaiseNoMessage(uid, mailbox);
        }
        PrintParsed(file.Path(), options);
    });
}

int RunImapAppend(const std::vector<std::string>& AArgs) {
    TqmCliOptions options;
    AddImapOptions(options);
    options.AddOption("eml");
    options.AddOption("flag", true);
    options.Parse(AArgs);
    const std::string mailbox = ImapPositional(options, {"MAILBOX"})[0];
    if (!options.Has("eml"))
        throw EqmCliUsageError("--eml FILE is required");
    const std::unique_ptr<TStream> source = AppendSource(options.Value("eml"));
    TqmImap imap;
    ApplyImapOptions(options, imap);
    return RunImapSession(imap, [&] {
        const TqmImapAppendResult result = imap.Append(mailbox, *source, options.Values("flag"));
        const bool known = result.UidValidity != 0;
        if (options.Has("json"))
            std::printf("{\"mailbox\":%s,\"uidvalidity\":%s,\"uid\":%s}\n", Json(mailbox).c_str(),
                        known ? std::to_string(result.UidValidity).c_str() : "null",
                        known ? std::to_string(result.Uid).c_str() : "null");
        else if (known)
            std::printf("Appended: %lld\n", static_cast<long long>(result.Uid));
    });
}
