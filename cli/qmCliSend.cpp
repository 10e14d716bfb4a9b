// postgauge send: composes a message (as compose does) or streams a message
// file, and sends it through an SMTP server.

#include "cli/qmCliCommand.h"
#include "cli/qmCliInterrupt.h"
#include "cli/qmCliMailOptions.h"
#include "cli/qmCliMessageOptions.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliProgress.h"
#include "mail/qmMailHeader.h"
#include "mail/qmMailMessage.h"
#include "mail/qmSmtp.h"
#include "text/qmUtils.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

void Compose(const TqmCliOptions& AOptions, TqmMailMessage& AMessage) {
    if (!AOptions.Has("from") || !AOptions.Has("to"))
        throw EqmCliUsageError("--from and --to are required unless --eml is given");
    BuildMessageFromOptions(AOptions, AMessage);
    EncodeWithProgress(AMessage);
}

// Opens the message file, to be streamed as it is sent, and takes the
// envelope from the options or, where they give none, from the file's header,
// which is all that is read of it here.
std::unique_ptr<TFileStream> OpenMessageFile(const TqmCliOptions& AOptions, TqmSmtp& ASmtp) {
    for (const char* name : {"subject", "text", "text-file", "html", "attach", "charset"})
        if (AOptions.Has(name))
            throw EqmCliUsageError(std::string("--eml and --") + name + " exclude each other");
    auto file = std::make_unique<TFileStream>(AOptions.Value("eml"), fmOpenRead);
    TStringList header;
    ReadHeaderLines(*file, header);
    if (header.Count() == 0)
        throw EqmCliUsageError("the message file " + AOptions.Value("eml") + " is empty");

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
    file->SetPosition(0);
    return file;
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
    std::unique_ptr<TFileStream> file;
    if (options.Has("eml"))
        file = OpenMessageFile(options, smtp);
    else
        Compose(options, message);

    TqmCliProgress progress;
    ShowTransferProgress(smtp, progress);
    const TqmCliInterrupt interrupt([&smtp] { smtp.Close(); });
    try {
        smtp.Open();
        try {
            if (file)
                smtp.SendStream(*file);
            else
                smtp.Send(&message);
        } catch (const EqmSmtpError& e) {
            progress.Finish();
            if (e.ErrorCode() == cSmtpRecipientsFailed)
                PrintFailedRecipients(smtp.FailedRecipients());
            throw;
        }
        progress.Finish();
        smtp.Close();
    } catch (const EqmError& e) {
        if (!interrupt.Requested())
            throw;
        progress.Abandon();
        return TqmCliInterrupt::ReportStopped(e);
    }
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
