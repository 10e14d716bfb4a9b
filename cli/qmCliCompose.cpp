// postgauge compose: builds a message from texts and files and writes its source.

#include "cli/qmCliCommand.h"
#include "cli/qmCliMessageOptions.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliStreams.h"
#include "postgauge/mail/qmMailMessage.h"

#include <string>
#include <vector>

using namespace qm;

namespace {

// Settles the command line first, then builds the whole message in memory, and opens the output
// last. A usage error or an input that cannot be read therefore ends the run before an existing
// --output file is touched.
int RunCompose(const std::vector<std::string>& args) {
    TqmCliOptions options;
    for (const char* name : {"from", "subject", "text", "text-file", "html", "html-file", "charset",
                             "priority", "output"})
        options.AddOption(name);
    // These may be repeated, so "--to A --to B" keeps both values; the options above hold a single
    // one.
    for (const char* name : {"to", "cc", "bcc", "image", "attach"})
        options.AddOption(name, true);
    options.AddFlag("uuencode");
    options.AddFlag("header-encoding-extensions");
    options.Parse(args);
    options.LimitPositional(0);
    if (!options.Has("from") || !options.Has("to"))
        throw EqmCliUsageError("--from and --to are required");

    TqmMailMessage message;
    BuildMessageFromOptions(options, message);
    // Without --output the stream is a temporary: it is destroyed at the end of the save
    // statement, before the status is returned.
    if (!options.Has("output")) {
        SaveWithProgress(message, *OpenCliOutput());
        return qmCliExitOk;
    }
    TqmCliTargetFile output(options.Value("output"));
    SaveWithProgress(message, output.Stream());
    // Reached only once the save has returned. When SaveWithProgress throws, the target object is
    // destroyed without Finish, which is how a complete file differs from one cut short.
    output.Finish();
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
