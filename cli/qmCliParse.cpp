// postgauge parse: reads a message and prints its header properties and body tree.

#include "cli/qmCliParse.h"
#include "cli/qmCliBlockStreams.h"
#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliStreams.h"
#include "postgauge/mail/qmMailHeader.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/security/qmCryptHash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qm;

namespace {

// Lines of the input; room for all of them is made before they are read.
class TqmInputLines : public TStringList {
public:
    void Reserve(size_t ALines, size_t ABytes) { TStringList::Reserve(ALines, ABytes); }
    void AddMoved(std::string_view ALine) { AppendLine(ALine); }
};

constexpr int64_t chunkSize = 1 << 20;

// Splits bytes at LF into lines; a CR before the LF belongs to the line end.
class TqmLineSplitter {
public:
    explicit TqmLineSplitter(TqmInputLines& ALines) : FLines(ALines) {}

    void Feed(const char* p, const char* end) {
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (!lf) {
                FPartial.append(p, end);
                return;
            }
            if (FPartial.empty()) {
                FLines.AddMoved(
                    std::string_view(p, size_t((lf > p && lf[-1] == '\r' ? lf - 1 : lf) - p)));
            } else {
                FPartial.append(p, lf);
                if (FPartial.back() == '\r')
                    FPartial.pop_back();
                FLines.AddMoved(FPartial);
                FPartial.clear();
            }
            p = lf + 1;
        }
    }
    void Finish() {
        if (!FPartial.empty())
            FLines.AddMoved(FPartial);
    }

private:
    TqmInputLines& FLines;
    std::string FPartial;
};

// The descriptor of a regular file behind the input, or -1.
int RegularFileHandle(TStream& AStream) {
    if (auto* file = dynamic_cast<TFileStream*>(&AStream))
        return file->Handle();
    if (auto* input = dynamic_cast<TqmCliDescriptorStream*>(&AStream);
        input && input->IsRegularFile())
        return STDIN_FILENO;
    return -1;
}

// A regular file is read through windows mapped one after another, which
// spares copying it and keeps only one window resident.
bool MapLines(int AHandle, int64_t AStart, int64_t ASize, TqmLineSplitter& ASplitter) {
    constexpr int64_t window = 16 << 20;
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    const int64_t end = AStart + ASize;
    for (int64_t from = AStart; from < end;) {
        const int64_t base = from / page * page;
        const int64_t length = std::min(end - base, window);
        void* map = ::mmap(nullptr, size_t(length), PROT_READ, MAP_PRIVATE, AHandle, base);
        if (map == MAP_FAILED)
            return from == AStart ? false : throw EReadError("Stream read error", errno);
        ::madvise(map, size_t(length), MADV_SEQUENTIAL);
        const char* bytes = static_cast<const char*>(map);
        ASplitter.Feed(bytes + (from - base), bytes + length);
        ::munmap(map, size_t(length));
        from = base + length;
    }
    return true;
}

void ReadLines(TqmCliInput& AInput, TqmInputLines& ALines) {
    TStream& stream = *AInput.Stream;
    const int handle = RegularFileHandle(stream);
    // A file whose lines all end with CRLF is the list's buffer as it stands:
    // its pages come from the page cache, with no copy and no fresh memory.
    if (handle >= 0 && ALines.LoadMapped(handle, stream.Position(), AInput.Size))
        return;
    // Room for lines of 70 bytes and more (encoded lines are 78 with CRLF),
    // and for their bytes with a CRLF each, so that a large message never
    // makes the list grow by doubling.
    if (AInput.Size > 0)
        ALines.Reserve(size_t(AInput.Size / 70 + 1024),
                       size_t(AInput.Size + AInput.Size / 35 + 2048));
    TqmLineSplitter splitter(ALines);
    if (handle < 0 || AInput.Size <= 0 ||
        !MapLines(handle, stream.Position(), AInput.Size, splitter)) {
        std::string chunk(size_t(chunkSize), '\0');
        for (int64_t n; (n = stream.Read(chunk.data(), chunkSize)) > 0;)
            splitter.Feed(chunk.data(), chunk.data() + n);
    }
    splitter.Finish();
}

// Counts and hashes what is written to it, and passes it on to an optional file.
class TqmDigestStream : public TStream {
public:
    // A failing file is given up and its error added to AFailures; the data
    // is still counted.
    // The file is written behind in a thread of its own, overlapping with the
    // decoding and hashing.
    explicit TqmDigestStream(std::unique_ptr<TStream> AInner = nullptr,
                             std::vector<std::string>* AFailures = nullptr)
        : FFile(AInner.get()),
          FInner(AInner ? std::make_unique<TqmCliWriteBehindStream>(std::move(AInner)) : nullptr),
          FFailures(AFailures) {
        FHash.Init();
    }
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* ABuffer, int64_t ACount) override {
        if (FInner)
            ToFile([&] { FInner->WriteBuffer(ABuffer, ACount); });
        FHash.Update(ABuffer, size_t(ACount));
        FSize += ACount;
        return ACount;
    }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        if (AOffset != 0 && AOrigin != soBeginning)
            throw EStreamError("Stream seek not supported");
        return AOrigin == soBeginning ? AOffset : FSize;
    }
    int64_t Size() override { return FSize; }
    // Only emptying is possible: the data is then written anew.
    void SetSize(int64_t ANewSize) override {
        if (ANewSize != 0)
            throw EStreamError("Stream size not supported");
        // Once the thread has written everything, the file is idle and can be emptied here.
        if (FInner)
            ToFile([&] {
                FInner->Flush();
                FFile->SetSize(0);
                FFile->SetPosition(0);
            });
        FHash.Init();
        FSize = 0;
    }
    std::string HexDigest() {
        TqmByteArray digest;
        FHash.Done(digest);
        return DigestToLowerHex(digest);
    }
    // Returns once the file holds all the data, or its failure is noted.
    void Finish() {
        if (FInner)
            ToFile([&] { FInner->Flush(); });
    }

private:
    // Runs AStep on the file; a failure gives the file up.
    template <class TStep> void ToFile(TStep AStep) {
        try {
            AStep();
        } catch (const EStreamError& error) {
            if (!FFailures)
                throw;
            FFailures->push_back(error.what());
            FInner.reset();
        }
    }

    // The file, owned by the stream that writes it behind.
    TStream* FFile;
    std::unique_ptr<TqmCliWriteBehindStream> FInner;
    std::vector<std::string>* FFailures;
    TqmSha256 FHash;
    int64_t FSize = 0;
};

// Room for a name in the directory: file systems take 255 bytes, of which a
// number "-9999" may take some.
constexpr size_t maxSavedNameBytes = 240;

// A received name fit for a file: it stays in DIR (normalized), holds no
// control characters and is short enough, with its extension kept.
std::string SavedFileName(const std::string& AFileName) {
    std::string name = NormalizeFileName(AFileName.empty() ? "attachment" : AFileName);
    for (char& c : name)
        if (uint8_t(c) < 0x20 || c == 0x7F)
            c = '_';
    name = ShortenFileName(name, maxSavedNameBytes);
    return name == "." || name == ".." ? "_" : name;
}

// Opens DIR/name for a received file; an existing file gets a numbered name
// instead of being replaced.
std::unique_ptr<TStream> CreateAttachmentFile(const std::string& ADirectory,
                                              const std::string& AFileName, std::string& APath) {
    const std::string name = SavedFileName(AFileName);
    const size_t dot = name.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string extension = stem.size() == name.size() ? "" : name.substr(stem.size());
    for (int number = 0; number < 10000; ++number) {
        const std::string candidate =
            number == 0 ? name : stem + "-" + std::to_string(number) + extension;
        APath = ADirectory + "/" + candidate;
        const int handle = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (handle >= 0)
            return std::make_unique<TqmCliNewFileStream>(handle);
        if (errno != EEXIST)
            throw EFOpenError("Cannot create file \"" + APath + "\". " + std::strerror(errno),
                              errno);
    }
    throw EFOpenError("Cannot create file \"" + APath + "\"", EEXIST);
}

struct TBodyData {
    int64_t Size = 0;
    std::string Sha256;
};

// Collects size and digest of each body's decoded data while parsing.
class TqmParseRecorder {
public:
    explicit TqmParseRecorder(std::string ASaveDirectory)
        : FSaveDirectory(std::move(ASaveDirectory)) {}

    void Attach(TqmMailMessage& AMessage) {
        AMessage.OnSaveAttachment = [this](TqmMailMessage*, TqmAttachmentBody*,
                                           std::string& AFileName, std::unique_ptr<TStream>& AData,
                                           bool&) {
            AData = std::make_unique<TqmDigestStream>(OpenFile(AFileName), &Failed);
        };
        AMessage.OnAttachmentSaved = [this](TqmMailMessage*, TqmAttachmentBody* ABody,
                                            const std::string&, TStream* AData) {
            auto& digest = static_cast<TqmDigestStream&>(*AData);
            digest.Finish();
            Data[ABody] = {digest.Size(), digest.HexDigest()};
        };
        AMessage.OnDataAdded = [this](TqmMailMessage*, TqmMessageBody* ABody, TStream* AData) {
            if (!dynamic_cast<TqmTextBody*>(ABody))
                return;
            auto& memory = static_cast<TMemoryStream&>(*AData);
            auto& text = FTexts[ABody];
            text.append(memory.View());
            SaveNamedText(*ABody, memory.View());
        };
    }

    // A failure to save one file is reported; the others are still saved.
    std::unique_ptr<TStream> OpenFile(const std::string& AFileName) {
        if (FSaveDirectory.empty())
            return nullptr;
        std::string path;
        try {
            auto file = CreateAttachmentFile(FSaveDirectory, AFileName, path);
            Saved.push_back(path);
            return file;
        } catch (const EStreamError& error) {
            Failed.push_back(error.what());
            return nullptr;
        }
    }

    // A text part that names a file is saved as well, as it was decoded.
    void SaveNamedText(const TqmMessageBody& ABody, std::string_view AData) {
        if (FSaveDirectory.empty())
            return;
        auto found = FTextFiles.find(&ABody);
        if (found == FTextFiles.end()) {
            const std::string name = PartFileName(ABody);
            found = FTextFiles.emplace(&ABody, name.empty() ? nullptr : OpenFile(name)).first;
        }
        if (!found->second)
            return;
        try {
            found->second->WriteBuffer(AData.data(), int64_t(AData.size()));
        } catch (const EStreamError& error) {
            Failed.push_back(error.what());
            found->second.reset();
        }
    }

    TBodyData Of(const TqmMessageBody* ABody) {
        if (const auto text = FTexts.find(ABody); text != FTexts.end()) {
            TqmSha256 hash;
            hash.Init();
            hash.Update(TqmByteArray(text->second.begin(), text->second.end()));
            TqmByteArray digest;
            hash.Done(digest);
            return {int64_t(text->second.size()), DigestToLowerHex(digest)};
        }
        if (const auto found = Data.find(ABody); found != Data.end())
            return found->second;
        return {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
    }

    std::map<const TqmMessageBody*, TBodyData> Data;
    std::vector<std::string> Saved;
    std::vector<std::string> Failed;

private:
    std::string FSaveDirectory;
    std::map<const TqmMessageBody*, std::string> FTexts;
    std::map<const TqmMessageBody*, std::unique_ptr<TStream>> FTextFiles;
};

// ---------------------------------------------------------------------------
// Output

std::string Iso8601(TDateTime ALocal) {
    int year, month, day, hour, minute, second, msec;
    DecodeDate(ALocal, year, month, day);
    DecodeTime(ALocal, hour, minute, second, msec);
    const int offset = LocalUtcOffsetMinutesAt(ALocal);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month, day,
                  hour, minute, second, offset < 0 ? '-' : '+', std::abs(offset) / 60,
                  std::abs(offset) % 60);
    return text;
}

const char* PriorityName(TqmMessagePriority APriority) {
    return APriority == mpLow ? "low" : APriority == mpHigh ? "high" : "normal";
}

const char* FormatName(TqmMessageFormat AFormat) {
    return AFormat == mfMIME ? "mime" : AFormat == mfUUencode ? "uuencode" : "none";
}

std::string EncodingName(TqmEncodeMethod AMethod) {
    return AMethod == cmUUEncode ? "uuencode" : TransferEncodingName(AMethod);
}

// A text part may name a file too (and is saved under it).
std::string BodyFileName(const TqmMessageBody& ABody) {
    if (const auto* attachment = dynamic_cast<const TqmAttachmentBody*>(&ABody))
        return attachment->FileName();
    return dynamic_cast<const TqmTextBody*>(&ABody) ? PartFileName(ABody) : std::string();
}

std::string BodyContentId(const TqmMessageBody& ABody) {
    const auto* attachment = dynamic_cast<const TqmAttachmentBody*>(&ABody);
    return attachment ? attachment->ContentID() : std::string();
}

std::string BodyCharSet(const TqmMessageBody& ABody) {
    const auto* text = dynamic_cast<const TqmTextBody*>(&ABody);
    return text ? text->CharSet() : std::string();
}

TqmCliJson JsonList(const TStrings& ALines) {
    TqmCliJson list = TqmCliJson::array();
    for (int i = 0; i < ALines.Count(); ++i)
        list.push_back(ALines[i]);
    return list;
}

TqmCliJson JsonAddresses(const TqmEmailAddressList& AList) {
    TStringList lines;
    AList.GetFullAddressList(lines, true);
    return JsonList(lines);
}

TqmCliJson JsonBodies(const TqmMessageBodies& ABodies, TqmParseRecorder& ARecorder) {
    TqmCliJson list = TqmCliJson::array();
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        const TBodyData data = ARecorder.Of(&body);
        TqmCliJson entry = {{"class", body.ClassName()},
                            {"contentType", body.ContentType()},
                            {"charset", BodyCharSet(body)},
                            {"encoding", EncodingName(body.Encoding())},
                            {"disposition", body.ContentDisposition()},
                            {"fileName", BodyFileName(body)},
                            {"contentId", BodyContentId(body)},
                            {"size", data.Size},
                            {"sha256", data.Sha256}};
        if (const auto* text = dynamic_cast<const TqmTextBody*>(&body))
            entry["text"] = text->Strings().Text();
        if (const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body))
            entry["bodies"] = JsonBodies(multipart->Bodies(), ARecorder);
        list.push_back(std::move(entry));
    }
    return list;
}

// The message's date, empty when its header gives none (the parser then
// takes the current time, which is no date of the message) or none it can read.
std::string MessageDate(const TqmMailMessage& AMessage) {
    TStringList lines;
    lines.Assign(AMessage.HeaderSource());
    TqmMailHeaderFieldList header;
    header.Parse(0, lines);
    if ((header.GetFieldIndex("Date") < 0 && header.GetFieldIndex("Received") < 0) ||
        AMessage.Date() == 0)
        return {};
    return Iso8601(AMessage.Date());
}

std::string JsonReport(TqmMailMessage& AMessage, TqmParseRecorder& ARecorder) {
    const std::string date = MessageDate(AMessage);
    const TqmCliJson report = {
        {"subject", AMessage.Subject()},
        {"from", AMessage.From().FullAddress()},
        {"to", JsonAddresses(AMessage.ToList())},
        {"cc", JsonAddresses(AMessage.CCList())},
        {"bcc", JsonAddresses(AMessage.BCCList())},
        {"replyTo", AMessage.ReplyTo()},
        {"date", date.empty() ? TqmCliJson() : TqmCliJson(date)},
        {"messageId", AMessage.MessageID()},
        {"priority", PriorityName(AMessage.Priority())},
        {"messageFormat", FormatName(AMessage.MessageFormat())},
        {"contentType", AMessage.ContentType()},
        {"charset", AMessage.CharSet()},
        {"extraFields", JsonList(AMessage.ExtraFields())},
        {"bodies", JsonBodies(AMessage.Bodies(), ARecorder)},
    };
    return JsonText(report) + "\n";
}

// One "Name: value" line; values come from the message, so they are printed
// terminal-safe, a line break in one included.
std::string TextLine(const std::string& AIndent, const char* AName, std::string_view AValue) {
    return AIndent + AName + ": " + TerminalSafe(AValue) + "\n";
}

void PrintTextBodies(const TqmMessageBodies& ABodies, TqmParseRecorder& ARecorder,
                     const std::string& APrefix, const std::string& AIndent, std::string& AOut) {
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        const std::string number = APrefix + std::to_string(i + 1);
        const std::string in = AIndent + "  ";
        const TBodyData data = ARecorder.Of(&body);
        AOut += AIndent + "Body " + number + ": " + body.ClassName() + "\n";
        AOut += TextLine(in, "Content-Type", body.ContentType());
        AOut += TextLine(in, "Charset", BodyCharSet(body));
        AOut += TextLine(in, "Encoding", EncodingName(body.Encoding()));
        AOut += TextLine(in, "Disposition", body.ContentDisposition());
        AOut += TextLine(in, "File-Name", BodyFileName(body));
        AOut += TextLine(in, "Content-ID", BodyContentId(body));
        if (const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body)) {
            PrintTextBodies(multipart->Bodies(), ARecorder, number + ".", in, AOut);
            continue;
        }
        AOut += in + "Size: " + std::to_string(data.Size) + "\n";
        AOut += in + "SHA-256: " + data.Sha256 + "\n";
        if (const auto* text = dynamic_cast<const TqmTextBody*>(&body)) {
            AOut += in + "Text:\n";
            for (int k = 0; k < text->Strings().Count(); ++k)
                AOut += in + "| " + TerminalSafe(text->Strings()[k]) + "\n";
        }
    }
}

std::string TextReport(TqmMailMessage& AMessage, TqmParseRecorder& ARecorder) {
    std::string out;
    out += TextLine("", "Subject", AMessage.Subject());
    out += TextLine("", "From", AMessage.From().FullAddress());
    out += TextLine("", "To", AMessage.ToList().EmailAddresses());
    out += TextLine("", "Cc", AMessage.CCList().EmailAddresses());
    out += TextLine("", "Bcc", AMessage.BCCList().EmailAddresses());
    out += TextLine("", "Reply-To", AMessage.ReplyTo());
    out += "Date: " + MessageDate(AMessage) + "\n";
    out += TextLine("", "Message-ID", AMessage.MessageID());
    out += "Priority: " + std::string(PriorityName(AMessage.Priority())) + "\n";
    out += "Message-Format: " + std::string(FormatName(AMessage.MessageFormat())) + "\n";
    out += TextLine("", "Content-Type", AMessage.ContentType());
    out += TextLine("", "Charset", AMessage.CharSet());
    for (int i = 0; i < AMessage.ExtraFields().Count(); ++i)
        out += TextLine("", "Extra-Field", AMessage.ExtraFields()[i]);
    PrintTextBodies(AMessage.Bodies(), ARecorder, "", "", out);
    for (const std::string& path : ARecorder.Saved)
        out += TextLine("", "Saved", path);
    return out;
}

int RunParse(const std::vector<std::string>& args) {
    TqmCliOptions options;
    options.AddFlag("json");
    options.AddOption("save-attachments");
    options.Parse(args);
    options.LimitPositional(1);
    const std::string directory = options.Value("save-attachments");
    if (options.Has("save-attachments")) {
        struct stat info {};
        if (directory.empty() || ::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw EqmCliUsageError("--save-attachments needs an existing directory");
    }

    TqmCliInput input = OpenCliInput(options.Positional().empty() ? "" : options.Positional()[0]);
    TqmInputLines lines;
    ReadLines(input, lines);
    input.Stream.reset();

    TqmMailMessage message;
    TqmParseRecorder recorder(directory);
    recorder.Attach(message);
    message.SetMessageSource(lines);
    const std::string report =
        options.Has("json") ? JsonReport(message, recorder) : TextReport(message, recorder);
    OpenCliOutput()->WriteString(report);
    if (recorder.Failed.empty())
        return qmCliExitOk;
    for (const std::string& failure : recorder.Failed)
        std::fprintf(stderr, "Not saved: %s\n", TerminalSafe(failure).c_str());
    return qmCliExitIoError;
}

const TqmCliRegistration registration{{
    "parse",
    "parse a message and print its header properties and body tree",
    "[--json] [--save-attachments DIR] [FILE]\n"
    "Reads FILE (or standard input), with LF or CRLF line ends.\n"
    "  --json                  one JSON object instead of text\n"
    "  --save-attachments DIR  writes attachments, images and named text parts into DIR\n"
    "                          (never over a file; names made safe and at most 240 bytes)\n",
    RunParse,
}};

} // namespace

void PrintParsed(const std::string& AFileName, const TqmCliOptions& AOptions) {
    std::vector<std::string> args;
    if (AOptions.Has("json"))
        args.push_back("--json");
    if (AOptions.Has("save-attachments"))
        args.insert(args.end(), {"--save-attachments", AOptions.Value("save-attachments")});
    args.push_back(AFileName);
    RunParse(args);
}
