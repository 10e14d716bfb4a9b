// postgauge receive: logs in to a POP3 server, prints the message count and
// mailbox size, and retrieves one message: printed as parse prints it, or
// its lines written to a file. Or, as a fetcher, stores messages (all, one,
// or those not fetched before) in a maildir or an mbox file, deleting each
// from the server only once it is safely on disk.

#include "cli/qmCliCommand.h"
#include "cli/qmCliInterrupt.h"
#include "cli/qmCliMailOptions.h"
#include "cli/qmCliMailbox.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliParse.h"
#include "cli/qmCliProgress.h"
#include "cli/qmCliStreams.h"
#include "cli/qmCliVerbosity.h"
#include "postgauge/core/qmStreams.h"
#include "postgauge/mail/qmPop3.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qm;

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

// The message as the options ask for it, whole or its header only (TOP 0),
// written to AStream as it arrives.
void RetrieveMessage(TqmPop3& APop3, int AIndex, bool AHeaders, TStream& AStream) {
    if (AHeaders)
        APop3.RetrieveTopToStream(AIndex, 0, AStream);
    else
        APop3.RetrieveToStream(AIndex, AStream);
}

// Reads what the server offers, so that TOP and UIDL fail in words where it
// lacks them, and tells a user who keeps messages on the server when it
// deletes them anyway.
void ReadServerOffer(TqmPop3& APop3, const TqmCliOptions& AOptions) {
    APop3.ReadCapabilities();
    if (APop3.ExpireDays() == 0 && !AOptions.Has("delete"))
        std::fprintf(stderr, "Note: the server deletes every retrieved message at the end of "
                             "the session (EXPIRE 0)\n");
}

// --all, --new, --delete or a mailbox make the run a fetch into that mailbox.
bool IsFetchRun(const TqmCliOptions& AOptions) {
    for (const char* name : {"all", "new", "delete", "maildir", "mbox"})
        if (AOptions.Has(name))
            return true;
    return false;
}

void CheckFetchOptions(const TqmCliOptions& AOptions) {
    if (AOptions.Has("new") != AOptions.Has("state"))
        throw EqmCliUsageError("--new and --state FILE go together");
    if (!IsFetchRun(AOptions))
        return;
    if (AOptions.Has("maildir") == AOptions.Has("mbox"))
        throw EqmCliUsageError("a fetch needs one of --maildir DIR and --mbox FILE");
    if (int(AOptions.Has("all")) + int(AOptions.Has("new")) + int(AOptions.Has("index")) != 1)
        throw EqmCliUsageError("a fetch needs one of --all, --index N and --new");
    if (AOptions.Has("output") || AOptions.Has("json") || AOptions.Has("save-attachments"))
        throw EqmCliUsageError("--maildir and --mbox exclude --output, --json and "
                               "--save-attachments");
    // Only the header would be kept of a message that is gone.
    if (AOptions.Has("delete") && AOptions.Has("headers"))
        throw EqmCliUsageError("--delete excludes --headers");
}

std::unique_ptr<TqmCliMailbox> OpenMailbox(const TqmCliOptions& AOptions) {
    if (AOptions.Has("maildir"))
        return CreateCliMaildir(AOptions.Value("maildir"));
    return CreateCliMbox(AOptions.Value("mbox"));
}

// The messages to fetch, with their unique ids when --new asks for them.
std::vector<TqmPop3MessageInfo> SelectMessages(TqmPop3& APop3, const TqmCliOptions& AOptions,
                                               const TqmCliFetchState* AState) {
    std::vector<TqmPop3MessageInfo> selected;
    if (AState) {
        for (TqmPop3MessageInfo& info : APop3.ListUids())
            if (!AState->Contains(info.Uid))
                selected.push_back(std::move(info));
    } else if (AOptions.Has("index")) {
        selected.push_back({int(AOptions.IntValue("index", 1, 1, INT_MAX)), -1, {}});
    } else {
        for (int i = 1; i <= APop3.MessageCount(); ++i)
            selected.push_back({i, -1, {}});
    }
    return selected;
}

// Stores each selected message, records it in the state, then marks it for
// deletion. QUIT only after the last one; any failure closes without it,
// so that the server deletes nothing.
int RunFetch(TqmPop3& APop3, const TqmCliOptions& AOptions, const TqmCliInterrupt& AInterrupt,
             TqmCliProgress& AProgress) {
    const std::unique_ptr<TqmCliMailbox> mailbox = OpenMailbox(AOptions);
    std::optional<TqmCliFetchState> state;
    if (AOptions.Has("new"))
        state.emplace(AOptions.Value("state"));
    int fetched = 0;
    // Each message on its way into the mailbox, so that none is held in memory.
    const TqmPrivateTempFile temporary;
    try {
        APop3.Open();
        // The count sends STAT, which gives the size: it goes first.
        const int count = APop3.MessageCount();
        std::printf("Messages: %d\nMailbox-Size: %lld\n", count,
                    static_cast<long long>(APop3.MailboxSize()));
        ReadServerOffer(APop3, AOptions);
        // Marks only count at QUIT, so with PIPELINING they wait and go out
        // together after the last save.
        const bool groupDeletes = APop3.HasCapability("PIPELINING");
        std::vector<int> saved;
        for (const TqmPop3MessageInfo& info :
             SelectMessages(APop3, AOptions, state ? &*state : nullptr)) {
            TFileStream message(temporary.Path(), fmCreate);
            RetrieveMessage(APop3, info.Index, AOptions.Has("headers"), message);
            message.SetPosition(0);
            mailbox->Deliver(message);
            if (state)
                state->Add(info.Uid);
            if (AOptions.Has("delete") && groupDeletes)
                saved.push_back(info.Index);
            else if (AOptions.Has("delete"))
                APop3.Delete(info.Index);
            ++fetched;
            std::printf("Saved: %d%s\n", info.Index,
                        info.Uid.empty() ? "" : (" " + TerminalSafe(info.Uid)).c_str());
            std::fflush(stdout);
        }
        APop3.DeleteMessages(saved);
    } catch (const EqmError& e) {
        APop3.Abandon();
        if (!AInterrupt.Requested())
            throw;
        AProgress.Abandon();
        return TqmCliInterrupt::ReportStopped(e);
    } catch (...) {
        APop3.Abandon();
        throw;
    }
    AProgress.Finish();
    APop3.Close();
    std::printf("Fetched: %d\n", fetched);
    return qmCliExitOk;
}

void CheckOptions(const TqmCliOptions& AOptions) {
    if (AOptions.Has("apop") &&
        (AOptions.Has("sasl") || AOptions.Has("sasl-only") || AOptions.Has("oauth-token-file")))
        throw EqmCliUsageError("--apop excludes --sasl, --sasl-only and --oauth-token-file");
    if (AOptions.Has("output") && (AOptions.Has("json") || AOptions.Has("save-attachments")))
        throw EqmCliUsageError("--output excludes --json and --save-attachments");
    CheckFetchOptions(AOptions);
}

int RunReceive(const std::vector<std::string>& args) {
    TqmCliOptions options;
    AddMailOptions(options);
    options.AddFlag("apop");
    options.AddFlag("json");
    options.AddOption("index");
    options.AddOption("output");
    options.AddOption("save-attachments");
    for (const char* flag : {"all", "new", "headers", "delete"})
        options.AddFlag(flag);
    for (const char* option : {"state", "maildir", "mbox"})
        options.AddOption(option);
    options.Parse(args);
    options.LimitPositional(0);
    CheckOptions(options);
    const int index = int(options.IntValue("index", 1, 1, INT_MAX));

    TqmApopPop3 apop;
    TqmPop3 plain;
    TqmPop3& pop3 = options.Has("apop") ? apop : plain;
    ApplyMailOptions(options, pop3);
    TqmCliProgress progress(Verbosity(options) != cvQuiet);
    // Progress needs the message size: one LIST more, only when it is drawn.
    if (progress.Active())
        ShowTransferProgress(pop3, progress);

    const TqmCliInterrupt interrupt([&pop3] { pop3.Close(); });
    if (IsFetchRun(options))
        return RunFetch(pop3, options, interrupt, progress);
    // Without --output, a private temporary file that parse then reads.
    TqmCliTargetFile target(options.Has("output") ? options.Value("output") : std::string());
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
        ReadServerOffer(pop3, options);
        RetrieveMessage(pop3, index, options.Has("headers"), target.Stream());
    } catch (const EqmError& e) {
        if (!interrupt.Requested())
            throw;
        progress.Abandon();
        return TqmCliInterrupt::ReportStopped(e);
    }
    progress.Finish();
    target.Finish();
    pop3.Close();
    // A message of any size is parsed from the file, never from lines in memory.
    if (!options.Has("output"))
        PrintParsed(target.Path(), options);
    return qmCliExitOk;
}

const std::string ReceiveUsage =
    std::string("--server HOST [options] [--apop] [--index N] [--headers] [--output FILE |\n"
                "    [--json] [--save-attachments DIR]]\n"
                "  or: --server HOST [options] --all | --index N | --new --state FILE\n"
                "    --maildir DIR | --mbox FILE [--headers] [--delete]\n"
                "Logs in (USER/PASS, or SASL with --sasl), prints the message count and the\n"
                "mailbox size, and retrieves message N: printed as parse prints it, or its\n"
                "lines written to FILE. With a mailbox, stores the chosen messages in it,\n"
                "each one flushed to disk before the next (a line \"Saved: N [UID]\" each).\n"
                "  --apop                  log in with APOP\n"
                "  --index N               the message number (default 1)\n"
                "  --headers               only the header of each message (TOP 0)\n"
                "  --all                   every message\n"
                "  --new                   the messages whose unique id (UIDL) is not in the\n"
                "                          state file; each saved one is added to it\n"
                "  --state FILE            the state file of --new\n"
                "  --maildir DIR           store into the maildir DIR (new/)\n"
                "  --mbox FILE             append to the mbox FILE (mboxrd, locked)\n"
                "  --delete                delete each stored message on the server; nothing\n"
                "                          is deleted when the run fails or is stopped\n"
                "  --output FILE           write the message's lines (CRLF) to FILE\n"
                "  --json                  print the message as one JSON object (the count\n"
                "                          and size then go to standard error)\n"
                "  --save-attachments DIR  write attachments and images into DIR\n") +
    CliMailOptionsUsage + CliVerbosityUsage;

const TqmCliRegistration registration{{
    "receive",
    "retrieve a message from a POP3 server",
    ReceiveUsage,
    RunReceive,
}};

} // namespace
