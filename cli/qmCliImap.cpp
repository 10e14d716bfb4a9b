// postgauge imap: the dispatcher, the helpers its subcommands share, and the
// subcommands on mailboxes (list, status, create, rename, delete-mailbox).

#include "cli/qmCliImap.h"

#include "cli/qmCliCommand.h"
#include "cli/qmCliInterrupt.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliMailOptions.h"
#include "cli/qmCliProgress.h"
#include "cli/qmCliVerbosity.h"
#include "postgauge/mail/qmImap.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace qm;

namespace {

// Dispatches the IMAP subcommands, carries out those that work on whole mailboxes, and provides
// the option and session helpers the handlers build on. RunImap finds the row of ImapCommands
// named by the first argument and runs its handler through RunCliCommand. A mailbox handler
// declares and parses its options, applies them to a TqmImap and hands its work to RunImapSession
// as a callback. The session opens the connection before the callback and closes it afterwards, so
// bad arguments are refused before any connection is made.
std::string JsonNumber(int64_t AValue) {
    return AValue < 0 ? "null" : std::to_string(AValue);
}

// A length above 1 means that something follows the opening bracket, so a comma is due. Two values
// a and b give ["a","b"], and an empty list gives [].
std::string JsonStrings(const std::vector<std::string>& AValues) {
    std::string json = "[";
    for (const std::string& value : AValues)
        json += (json.size() > 1 ? "," : "") + Json(value);
    return json + "]";
}

std::string Joined(const std::vector<std::string>& AValues) {
    std::string text;
    for (const std::string& value : AValues)
        text += (text.empty() ? "" : " ") + value;
    return text;
}

int RunImapList(const std::vector<std::string>& AArgs) {
    TqmCliOptions options;
    AddImapOptions(options);
    options.AddFlag("subscribed");
    options.Parse(AArgs);
    options.LimitPositional(1);
    // The default pattern * matches at every level of the hierarchy, so a call without an argument
    // lists all that the server shows.
    const std::string pattern = options.Positional().empty() ? "*" : options.Positional()[0];
    TqmImap imap;
    ApplyImapOptions(options, imap);
    // The callback captures by reference. That holds because RunImapSession calls it before
    // returning, while options, pattern and imap still exist.
    return RunImapSession(imap, [&] {
        // The empty first argument is the reference name of LIST and LSUB, so the pattern is read
        // from the top of the hierarchy.
        const std::vector<TqmImapMailboxInfo> mailboxes =
            options.Has("subscribed") ? imap.Lsub({}, pattern) : imap.List({}, pattern);
        if (!options.Has("json")) {
            for (const TqmImapMailboxInfo& mailbox : mailboxes)
                std::printf("%s\t%s\n", TerminalSafe(mailbox.Name).c_str(),
                            TerminalSafe(Joined(mailbox.Attributes)).c_str());
            // Leaves only the callback. RunImapSession still finishes the progress display,
            // flushes the output and closes the connection.
            return;
        }
        std::string json = "{\"mailboxes\":[";
        // The text ends in [ only before the first mailbox; afterwards it ends in the } of the
        // previous object, which calls for a comma. A mailbox without a delimiter holds a null
        // character here and gets the JSON null.
        for (const TqmImapMailboxInfo& mailbox : mailboxes)
            json += std::string(json.back() == '[' ? "" : ",") + "{\"name\":" + Json(mailbox.Name) +
                    ",\"delimiter\":" +
                    (mailbox.Delimiter ? Json(std::string(1, mailbox.Delimiter)) : "null") +
                    ",\"attributes\":" + JsonStrings(mailbox.Attributes) + "}";
        std::printf("%s]}\n", json.c_str());
    });
}

int RunImapStatus(const std::vector<std::string>& AArgs) {
    TqmCliOptions options;
    AddImapOptions(options);
    options.Parse(AArgs);
    // ImapPositional throws when the name is missing, so element 0 exists.
    const std::string mailbox = ImapPositional(options, {"MAILBOX"})[0];
    TqmImap imap;
    ApplyImapOptions(options, imap);
    return RunImapSession(imap, [&] {
        const TqmImapStatus status = imap.Status(mailbox);
        if (options.Has("json")) {
            // The numbers are passed as strings because JsonNumber writes null for a negative
            // value, which stands for a count the server did not tell.
            std::printf("{\"mailbox\":%s,\"messages\":%s,\"uidnext\":%s,\"uidvalidity\":%s,"
                        "\"unseen\":%s,\"size\":%s}\n",
                        Json(mailbox).c_str(), JsonNumber(status.Messages).c_str(),
                        JsonNumber(status.UidNext).c_str(), JsonNumber(status.UidValidity).c_str(),
                        JsonNumber(status.Unseen).c_str(), JsonNumber(status.Size).c_str());
            return;
        }
        const struct {
            const char* Name;
            int64_t Value;
        } lines[] = {{"Messages", status.Messages},
                     {"Unseen", status.Unseen},
                     {"UID-Next", status.UidNext},
                     {"UID-Validity", status.UidValidity},
                     {"Size", status.Size}};
        // A negative value drops its line here, where the JSON form prints null. A count of 0 is a
        // real answer and is printed.
        for (const auto& line : lines)
            if (line.Value >= 0)
                std::printf("%s: %lld\n", line.Name, static_cast<long long>(line.Value));
    });
}

// create, rename and delete-mailbox: one command on names, nothing printed.
int RunMailboxCommand(const std::vector<std::string>& AArgs, const std::vector<const char*>& ANames,
                      const std::function<void(TqmImap&, const std::vector<std::string>&)>& ARun) {
    // The shared frame of the three commands below. ANames gives both the number of names required
    // and the words for the error message, and ARun may index the names up to that number without
    // a check of its own.
    TqmCliOptions options;
    AddImapOptions(options);
    options.Parse(AArgs);
    const std::vector<std::string> names = ImapPositional(options, ANames);
    TqmImap imap;
    ApplyImapOptions(options, imap);
    // Success prints nothing; a failure leaves ARun as an exception, which RunImapSession handles.
    return RunImapSession(imap, [&] { ARun(imap, names); });
}

int RunImapCreate(const std::vector<std::string>& AArgs) {
    return RunMailboxCommand(AArgs, {"MAILBOX"}, [](TqmImap& AImap, const auto& ANames) {
        AImap.CreateMailbox(ANames[0]);
    });
}

int RunImapRename(const std::vector<std::string>& AArgs) {
    // The names keep their order on the command line: the existing mailbox first, then its new
    // name. ImapPositional has made sure that both are there.
    return RunMailboxCommand(AArgs, {"MAILBOX", "NEWNAME"}, [](TqmImap& AImap, const auto& ANames) {
        AImap.RenameMailbox(ANames[0], ANames[1]);
    });
}

int RunImapDeleteMailbox(const std::vector<std::string>& AArgs) {
    return RunMailboxCommand(AArgs, {"MAILBOX"}, [](TqmImap& AImap, const auto& ANames) {
        AImap.DeleteMailbox(ANames[0]);
    });
}

// One row a subcommand; the name's order is the order of the help.
const TqmCliImapCommand ImapCommands[] = {
    {"list", "list the mailboxes",
     "[PATTERN] [--subscribed] [--json] [options]\n"
     "Prints each mailbox matching PATTERN (default \"*\", every level; \"%\" one level)\n"
     "and its attributes, a tab between them.\n"
     "  --subscribed  only the subscribed mailboxes (LSUB)\n"
     "  --json        print one JSON object: mailboxes, each with name, delimiter and\n"
     "                attributes\n",
     RunImapList},
    {"status", "print a mailbox's counts",
     "MAILBOX [--json] [options]\n"
     "Prints the mailbox's message count, unseen count, UIDNEXT, UIDVALIDITY and size\n"
     "(where the server tells it).\n"
     "  --json  print one JSON object: mailbox, messages, unseen, uidnext, uidvalidity\n"
     "          and size (null where the server told none)\n",
     RunImapStatus},
    {"create", "create a mailbox", "MAILBOX [options]\n", RunImapCreate},
    {"rename", "rename a mailbox", "MAILBOX NEWNAME [options]\n", RunImapRename},
    {"delete-mailbox", "delete a mailbox", "MAILBOX [options]\n", RunImapDeleteMailbox},
    {"search", "print the UIDs of the messages that match",
     "MAILBOX [CRITERION...] [--json] [options]\n"
     "Prints the UID of each message matching every criterion (all without one):\n"
     "  all  seen  unseen  flagged  deleted  from TEXT  to TEXT  subject TEXT\n"
     "  body TEXT  keyword K  since YYYY-MM-DD  before YYYY-MM-DD  larger BYTES\n"
     "  smaller BYTES  uid SET  not CRITERION  or CRITERION CRITERION\n"
     "  --json  print one JSON object: mailbox, uidvalidity and uids\n",
     RunImapSearch},
    {"fetch", "retrieve a message or one of its parts",
     "MAILBOX --uid N [--output FILE | [--json] [--save-attachments DIR]]\n"
     "    [--part SECTION] [options]\n"
     "Retrieves message N (by UID, leaving it unseen): printed as parse prints it, or\n"
     "written to FILE byte for byte as the server keeps it.\n"
     "  --output FILE           write the message (or the part) to FILE\n"
     "  --json                  print the message as one JSON object, as parse --json\n"
     "  --save-attachments DIR  write attachments and images into DIR\n"
     "  --part SECTION          only the part SECTION (2, 1.3), decoded from base64 or\n"
     "                          quoted-printable, or a section as sent (HEADER, 2.MIME);\n"
     "                          the rest stays on the server; on standard output without\n"
     "                          --output\n",
     RunImapFetch},
    {"append", "put a message file into a mailbox",
     "MAILBOX --eml FILE [--flag FLAG]... [--json] [options]\n"
     "Appends the message in FILE (\"-\": standard input), its lines made CRLF, and\n"
     "prints its UID.\n"
     "  --flag FLAG  a flag the message gets (\\Seen, $Label1), repeatable\n"
     "  --json       print one JSON object: mailbox, uidvalidity and uid\n",
     RunImapAppend},
    {"copy", "copy messages to another mailbox",
     "MAILBOX --uid SET --to MAILBOX [--json] [options]\n"
     "Copies the messages of the UID set (5, 1:9,12) and prints their new UIDs.\n"
     "  --json  print one JSON object: mailbox, to, uidvalidity, uids and new_uids\n",
     RunImapCopy},
    {"move", "move messages to another mailbox",
     "MAILBOX --uid SET --to MAILBOX [--json] [options]\n"
     "Moves the messages of the UID set and prints their new UIDs, as copy does.\n",
     RunImapMove},
    {"delete", "delete messages",
     "MAILBOX --uid SET [options]\n"
     "Marks the messages of the UID set \\Deleted and expunges just them.\n",
     RunImapDelete},
    {"flag", "change the flags of messages",
     "MAILBOX --uid SET (--add FLAG | --remove FLAG)... | --set FLAG... [options]\n"
     "Adds, removes or replaces flags (\\Seen, \\Flagged, $Label1...) of the messages.\n",
     RunImapFlag},
    {"sync", "store the messages a maildir lacks",
     "MAILBOX --maildir DIR [--state FILE] [--json] [options]\n"
     "Stores each message of MAILBOX with a UID above the last one stored in the\n"
     "maildir DIR (new/), a line \"Saved: UID\" each, then \"Fetched: N\". The state file\n"
     "keeps the mailbox's UIDVALIDITY and the last UID; when UIDVALIDITY changes the\n"
     "run starts over with every message, and says so.\n"
     "  --maildir DIR  the maildir (made when missing)\n"
     "  --state FILE   the state file (default DIR/.postgauge-imap-sync), one a mailbox\n"
     "  --json         print one JSON object: mailbox, uidvalidity, restarted and\n"
     "                 fetched (the UIDs stored); the lines go to standard error\n",
     RunImapSync},
    {"idle", "print each change of a mailbox as it happens",
     "MAILBOX [--count N] [--json] [options]\n"
     "Watches MAILBOX (read-only) and prints a line for each change the server tells,\n"
     "until Ctrl-C: \"EXISTS N\" (the mailbox holds N messages), \"EXPUNGE N\" (message N\n"
     "went), \"FETCH N UID U FLAGS (...)\" (its flags changed). Uses IDLE, or NOOP every\n"
     "minute where the server has no IDLE.\n"
     "  --count N  end after N lines\n"
     "  --json     one JSON object a line: event, number, and uid and flags for fetch\n",
     RunImapIdle},
};

// Compares the exact name, case included. The pointer leads into the static table, so it stays
// valid for the whole run; the null result for an unknown name must be tested by the caller.
const TqmCliImapCommand* FindImapCommand(const std::string& AName) {
    for (const TqmCliImapCommand& command : ImapCommands)
        if (AName == command.Name)
            return &command;
    return nullptr;
}

const char* const ImapUsageHead =
    "SUBCOMMAND [arguments] [options]\n"
    "Works on the mailboxes of an IMAP server (port 143, STARTTLS with --tls explicit,\n"
    "or 993 with --tls implicit). Mailbox names are UTF-8. \"postgauge imap SUBCOMMAND\n"
    "--help\" prints a subcommand's arguments.\n"
    "subcommands:\n";

// Builds the list of subcommands from the table, so a new row shows up in the help without a
// change here.
std::string ImapUsage() {
    std::string usage = ImapUsageHead;
    // The padding brings name and gap to 16 characters: list gets 12 spaces, delete-mailbox gets
    // 2. Capping the length at 15 leaves at least one space after a longer name and keeps the
    // unsigned subtraction from wrapping round.
    for (const TqmCliImapCommand& command : ImapCommands)
        usage += "  " + std::string(command.Name) +
                 std::string(16 - std::min<size_t>(15, std::string(command.Name).size()), ' ') +
                 command.Summary + "\n";
    return usage + "options of every subcommand:\n" + CliMailOptionsUsage + CliVerbosityUsage;
}

int RunImap(const std::vector<std::string>& AArgs) {
    if (AArgs.empty())
        throw EqmCliUsageError("a subcommand is required");
    // Only the first argument is tested here. A --help after a subcommand is passed on with its
    // arguments, so that it can be answered with that subcommand's own usage.
    if (AArgs[0] == "--help" || AArgs[0] == "-h")
        throw EqmCliHelpRequest();
    const TqmCliImapCommand* command = FindImapCommand(AArgs[0]);
    if (!command)
        throw EqmCliUsageError("unknown subcommand \"" + AArgs[0] + "\"");
    // Its errors and usage under its own name, by the command's rule.
    const TqmCliCommand subcommand{
        std::string("imap ") + command->Name, command->Summary,
        std::string(command->Usage) + CliMailOptionsUsage + CliVerbosityUsage, command->Run};
    // The subcommand's name is dropped, so a handler sees only its own arguments. The list is
    // known not to be empty, which makes begin() + 1 valid; it may equal end(), and the handler
    // then gets an empty list.
    return RunCliCommand(subcommand, {AArgs.begin() + 1, AArgs.end()});
}

// ImapUsage runs while this object is being initialised and reads ImapCommands and ImapUsageHead.
// Both must stay above it, since objects in one source file are initialised in the order of their
// definitions.
const TqmCliRegistration registration{{
    "imap",
    "work on the mailboxes of an IMAP server",
    ImapUsage(),
    RunImap,
}};

} // namespace

// Call this before Parse and ApplyImapOptions after it. The json flag is declared here for all
// handlers that use this helper, so they must not each add it again.
void AddImapOptions(TqmCliOptions& AOptions) {
    AddMailOptions(AOptions);
    AOptions.AddFlag("json");
}

void ApplyImapOptions(const TqmCliOptions& AOptions, TqmImap& AImap) {
    ApplyMailOptions(AOptions, AImap);
    // Runs after the mail options have been applied, because it reads the TLS mode they set.
    // Implicit TLS without --port gives 993, while --tls implicit --port 1993 keeps 1993.
    if (AImap.UseTLS() == ctImplicit && !AOptions.Has("port"))
        AImap.SetPort(993);
}

std::vector<std::string> ImapPositional(const TqmCliOptions& AOptions,
                                        const std::vector<const char*>& ANames) {
    const std::vector<std::string>& positional = AOptions.Positional();
    // The count of words present is also the index of the first one missing. For rename with one
    // word, ANames[1] gives "NEWNAME is required".
    if (positional.size() < ANames.size())
        throw EqmCliUsageError(std::string(ANames[positional.size()]) + " is required");
    // Refuses surplus words, so a mailbox name with a space that was not quoted does not pass as a
    // shorter name.
    AOptions.LimitPositional(ANames.size());
    return positional;
}

std::string ImapUidOption(const TqmCliOptions& AOptions) {
    if (!AOptions.Has("uid"))
        throw EqmCliUsageError("--uid is required");
    const std::string uids = AOptions.Value("uid");
    try {
        // Checks the set before a session exists, so a malformed one never reaches the server.
        return CheckImapSet(uids);
    } catch (const EqmError&) {
        // Turned into a usage error that quotes the input, since the fault lies in the command
        // line and not in the mail session.
        throw EqmCliUsageError("--uid takes a UID or a UID set (5, 1:9,12), not \"" + uids + "\"");
    }
}

// Runs AWork between Open and Close and returns the exit code. Errors are passed to the caller as
// exceptions, except after an interrupt, when they are reported here.
int RunImapSession(TqmImap& AImap, const std::function<void()>& AWork) {
    TqmCliProgress progress;
    if (progress.Active())
        ShowTransferProgress(AImap, progress);
    // Set up before Open, so that an interrupt while connecting is covered too. Closing the
    // connection makes a pending operation fail, and that failure brings control to the catch
    // block below.
    const TqmCliInterrupt interrupt([&AImap] { AImap.Close(); });
    try {
        AImap.Open();
        AWork();
    } catch (const EqmError& e) {
        // The same exception type serves for real failures and for the connection closed by the
        // interrupt; only this flag tells them apart. A real failure goes on to the caller
        // unchanged.
        if (!interrupt.Requested())
            throw;
        // The progress display is given up before the report is written, so that the two do not
        // mix on the terminal.
        progress.Abandon();
        return TqmCliInterrupt::ReportStopped(e);
    }
    progress.Finish();
    // The results are written out before the connection is closed, so a slow or failing Close does
    // not hold them back in the buffer.
    std::fflush(stdout);
    // Outside the try block: an error raised while closing goes straight to the caller, even after
    // an interrupt.
    AImap.Close();
    return qmCliExitOk;
}
