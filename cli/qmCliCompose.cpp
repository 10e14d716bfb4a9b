// postgauge compose: builds a message from texts and files and writes its source.

#include "cli/qmCliCommand.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliProgress.h"
#include "cli/qmCliStreams.h"
#include "mail/qmMailMessage.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Attachments from this size on show their encoding progress.
constexpr int64_t progressThreshold = 1 << 20;

std::string TextOption(const TqmCliOptions& AOptions, const std::string& AName) {
    const std::string fileOption = AName + "-file";
    if (AOptions.Has(AName) && AOptions.Has(fileOption))
        throw EqmCliUsageError("--" + AName + " and --" + fileOption + " exclude each other");
    if (AOptions.Has(fileOption))
        return ReadFileBytes(AOptions.Value(fileOption));
    return AOptions.Value(AName);
}

std::string JoinedAddresses(const TqmCliOptions& AOptions, const std::string& AName) {
    std::string joined;
    for (const std::string& value : AOptions.Values(AName))
        joined += (joined.empty() ? "" : ",") + value;
    return joined;
}

// Each line followed by CRLF, written in large blocks.
void WriteSource(const TStrings& ASource, TStream& AOutput) {
    std::string block;
    block.reserve(1 << 20);
    for (int i = 0; i < ASource.Count(); ++i) {
        block += ASource[i];
        block += "\r\n";
        if (block.size() >= (1 << 20)) {
            AOutput.WriteString(block);
            block.clear();
        }
    }
    AOutput.WriteString(block);
}

int RunCompose(const std::vector<std::string>& args) {
    TqmCliOptions options;
    for (const char* name : {"from", "subject", "text", "text-file", "html", "html-file", "charset",
                             "priority", "output"})
        options.AddOption(name);
    for (const char* name : {"to", "cc", "bcc", "image", "attach"})
        options.AddOption(name, true);
    options.AddFlag("uuencode");
    options.AddFlag("header-encoding-extensions");
    options.Parse(args);
    options.LimitPositional(0);
    if (!options.Has("from") || !options.Has("to"))
        throw EqmCliUsageError("--from and --to are required");
    const std::string priority = options.Choice("priority", {"low", "normal", "high"}, "normal");

    TqmMailMessage message;
    message.SetCharSet(options.Value("charset", "utf-8"));
    message.SetUseHeaderEncodingExtensions(options.Has("header-encoding-extensions"));
    message.BuildMessage(TextOption(options, "text"), TextOption(options, "html"),
                         options.Values("image"), options.Values("attach"));
    message.BeginUpdate();
    message.From().SetFullAddress(options.Value("from"));
    message.ToList().SetEmailAddresses(JoinedAddresses(options, "to"));
    message.CCList().SetEmailAddresses(JoinedAddresses(options, "cc"));
    message.BCCList().SetEmailAddresses(JoinedAddresses(options, "bcc"));
    message.SetSubject(options.Value("subject"));
    message.SetPriority(priority == "low" ? mpLow : priority == "high" ? mpHigh : mpNormal);
    if (options.Has("uuencode"))
        message.SetMessageFormat(mfUUencode);
    message.EndUpdate();

    TqmCliProgress progress;
    message.OnEncodingProgress = [&](TqmMailMessage*, TqmMessageBody* ABody, int64_t ADone,
                                     int64_t ATotal) {
        if (dynamic_cast<TqmAttachmentBody*>(ABody) && ATotal >= progressThreshold)
            progress.Update(ADone, ATotal);
    };
    const TStrings& source = message.MessageSource();
    progress.Finish();

    std::unique_ptr<TStream> output =
        options.Has("output") ? std::make_unique<TFileStream>(options.Value("output"), fmCreate)
                              : OpenCliOutput();
    WriteSource(source, *output);
    return qmCliExitOk;
}

const TqmCliRegistration registration{{
    "compose",
    "build a MIME message from texts, images and attachments",
    "--from ADDR --to ADDR[,ADDR...] [--cc ...] [--bcc ...] [--subject TEXT]\n"
    "    [--text TEXT | --text-file F] [--html TEXT | --html-file F] [--image F]... [--attach "
    "F]...\n"
    "    [--charset CS] [--priority low|normal|high] [--uuencode] [--header-encoding-extensions]\n"
    "    [--output F]\n"
    "Writes the message source, each line ended by CRLF, to F or standard output.\n"
    "  --to, --cc, --bcc     recipients (comma-separated, or the option repeated)\n"
    "  --image F             an inline image; the HTML refers to it by the name F\n"
    "  --attach F            a file attachment\n"
    "  --charset CS          character set of texts and header values (default utf-8)\n"
    "  --uuencode            the non-MIME layout with uuencoded attachments\n"
    "  --header-encoding-extensions  also write RFC 2231 file name parameters\n",
    RunCompose,
}};

} // namespace
