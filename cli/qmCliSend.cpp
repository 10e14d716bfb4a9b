// postgauge send: composes a message (as compose does) or takes the lines of a
// message file, and sends it through an SMTP server.

#include "cli/qmCliCommand.h"
#include "cli/qmCliMailOptions.h"
#include "cli/qmCliMessageOptions.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliProgress.h"
#include "mail/qmMailHeader.h"
#include "mail/qmMailMessage.h"
#include "mail/qmSmtp.h"
#include "text/qmUtils.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void Compose(const TqmCliOptions& AOptions, TqmMailMessage& AMessage) {
    if (!AOptions.Has("from") || !AOptions.Has("to"))
        throw EqmCliUsageError("--from and --to are required unless --eml is given");
    BuildMessageFromOptions(AOptions, AMessage);
    EncodeWithProgress(AMessage);
}

constexpr size_t bodyBlockSize = 1 << 20;

// Moves the complete lines at the front of APending (LF or CRLF ended) to
// ALines; with AStopAtEmpty, stops after the first empty one and says so.
bool TakeLines(std::string& APending, TStrings& ALines, bool AStopAtEmpty) {
    size_t start = 0;
    bool stopped = false;
    for (;;) {
        const size_t lf = APending.find('\n', start);
        if (lf == std::string::npos)
            break;
        const size_t end = lf > start && APending[lf - 1] == '\r' ? lf - 1 : lf;
        const bool empty = end == start;
        ALines.Add(APending.substr(start, end - start));
        start = lf + 1;
        if (AStopAtEmpty && empty) {
            stopped = true;
            break;
        }
    }
    APending.erase(0, start);
    return stopped;
}

// Moves the front of APending, up to a line break after a non-empty line, to
// ALines as one entry: its lines stay joined by their breaks, and the client
// sends each of them as a line (dot-stuffed).
void TakeBodyBlock(std::string& APending, TStrings& ALines) {
    for (size_t lf = APending.rfind('\n'); lf != std::string::npos && lf > 0;
         lf = APending.rfind('\n', lf - 1)) {
        const size_t end = APending[lf - 1] == '\r' ? lf - 1 : lf;
        if (end == 0 || APending[end - 1] == '\n' || APending[end - 1] == '\r')
            continue; // an empty last line would be lost at the end of an entry
        // The block moves into the list; only the short rest is copied.
        std::string rest = APending.substr(lf + 1);
        APending.resize(end);
        ALines.Add(std::move(APending));
        APending = std::move(rest);
        return;
    }
}

// The lines of a message file: the header a line per entry (the header fix-up
// edits it), the body in blocks of about a MiB, so that a big message is held
// in one copy rather than a string per line.
void ReadMessageLines(const std::string& AFileName, TStrings& ALines) {
    TFileStream file(AFileName, fmOpenRead);
    std::string pending;
    bool inHeader = true;
    for (;;) {
        // Read straight into the pending text.
        const size_t kept = pending.size();
        pending.resize(kept + bodyBlockSize);
        const int64_t count = file.Read(pending.data() + kept, int64_t(bodyBlockSize));
        pending.resize(kept + size_t(std::max<int64_t>(count, 0)));
        if (count <= 0)
            break;
        if (inHeader)
            inHeader = !TakeLines(pending, ALines, true);
        if (!inHeader && pending.size() >= bodyBlockSize)
            TakeBodyBlock(pending, ALines);
    }
    TakeLines(pending, ALines, false);
    if (!pending.empty())
        ALines.Add(pending);
}

// The lines of a message file; the envelope comes from the options or, where
// they give none, from the file's header.
void LoadMessageFile(const TqmCliOptions& AOptions, TqmSmtp& ASmtp) {
    for (const char* name : {"subject", "text", "text-file", "html", "attach", "charset"})
        if (AOptions.Has(name))
            throw EqmCliUsageError(std::string("--eml and --") + name + " exclude each other");
    TStrings& lines = ASmtp.MailData();
    lines.BeginUpdate();
    ReadMessageLines(AOptions.Value("eml"), lines);
    lines.EndUpdate();
    if (lines.Count() == 0)
        throw EqmCliUsageError("the message file " + AOptions.Value("eml") + " is empty");

    TStringList header;
    for (int i = 0; i < lines.Count() && !lines[i].empty(); ++i)
        header.Add(lines[i]);
    TqmMailHeaderFieldList fields;
    fields.Parse(0, header);
    ASmtp.SetMailFrom(AOptions.Has("from") ? AOptions.Value("from")
                                           : fields.DecodeEmailField("From"));
    TqmEmailAddressList addresses;
    for (const char* name : {"to", "cc", "bcc"}) {
        if (AOptions.Has("to") || AOptions.Has("cc") || AOptions.Has("bcc"))
            addresses.SetEmailAddresses(JoinedAddresses(AOptions, name));
        else
            fields.DecodeEmailListField(name, addresses);
        addresses.GetFullAddressList(ASmtp.MailToList(), false);
    }
    if (ASmtp.MailToList().Count() == 0)
        throw EqmCliUsageError("no recipient: give --to or a message file with To, Cc or Bcc");
}

void PrintFailedRecipients(const TqmFailedRecipientList& AFailed) {
    for (int i = 0; i < AFailed.Count(); ++i)
        std::printf("failed: %s: %s\n", AFailed[i].Email.c_str(), AFailed[i].ErrorText.c_str());
    std::fflush(stdout);
}

int RunSend(const std::vector<std::string>& args) {
    TqmCliOptions options;
    AddMailOptions(options);
    for (const char* name :
         {"from", "subject", "text", "text-file", "html", "charset", "eml", "ehlo-name"})
        options.AddOption(name);
    for (const char* name : {"to", "cc", "bcc", "attach"})
        options.AddOption(name, true);
    options.AddFlag("skip-failed-recipients");
    options.Parse(args);
    options.LimitPositional(0);

    TqmSmtp smtp;
    ApplyMailOptions(options, smtp);
    smtp.SetHostName(options.Value("ehlo-name"));
    smtp.SetSkipFailedRecipients(options.Has("skip-failed-recipients"));
    TqmMailMessage message;
    if (options.Has("eml"))
        LoadMessageFile(options, smtp);
    else
        Compose(options, message);

    TqmCliProgress progress;
    ShowTransferProgress(smtp, progress);
    smtp.Open();
    try {
        smtp.Send(options.Has("eml") ? nullptr : &message);
    } catch (const EqmSmtpError& e) {
        progress.Finish();
        if (e.ErrorCode() == cSmtpRecipientsFailed)
            PrintFailedRecipients(smtp.FailedRecipients());
        throw;
    }
    progress.Finish();
    smtp.Close();
    return qmCliExitOk;
}

const std::string SendUsage =
    std::string("--server HOST [options] --from ADDR --to ADDR... [--cc ADDR]... [--bcc ADDR]...\n"
                "    [--subject TEXT] [--text TEXT | --text-file F] [--html TEXT] [--attach F]...\n"
                "    [--charset CS]  |  --eml FILE [--from ADDR] [--to ADDR]...\n"
                "Sends a message composed as compose does, or the lines of a message file\n"
                "(its envelope from --from/--to, else from its From, To, Cc and Bcc fields),\n"
                "and prints the recipients the server refused.\n"
                "  --ehlo-name NAME       the name announced in EHLO (default: this host)\n"
                "  --skip-failed-recipients  go on when the server refuses a recipient\n") +
    CliMailOptionsUsage;

const TqmCliRegistration registration{{
    "send",
    "send a message through an SMTP server",
    SendUsage,
    RunSend,
}};

} // namespace
