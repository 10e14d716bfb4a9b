// postgauge imap search, copy, move, delete and flag: the commands on the
// messages of one mailbox, chosen by UID.

#include "cli/qmCliImap.h"

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "postgauge/core/qmDateTime.h"
#include "postgauge/mail/qmImap.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace qm;

namespace {

// The opening bracket makes the length 1, so a longer text means that a number is already in and a
// comma is due: 4 and 7 give "[4,7]", no values give "[]".
std::string JsonNumbers(const std::vector<int64_t>& AValues) {
    std::string json = "[";
    for (const int64_t value : AValues)
        json += (json.size() > 1 ? "," : "") + std::to_string(value);
    return json + "]";
}

// The search words of the command line, read front to back.
class TSearchWords {
public:
    explicit TSearchWords(std::vector<std::string> AWords) : FWords(std::move(AWords)) {}

    // Every criterion left, side by side.
    TqmImapSearch All() {
        // A mailbox without criteria is a valid command and lists every message. This has to be
        // caught here, since One would report a missing criterion.
        if (FWords.empty())
            return TqmImapSearch::All();
        TqmImapSearch criteria = One();
        while (FNext < FWords.size())
            criteria = criteria.And(One());
        return criteria;
    }

private:
    // Reads one criterion and the words that belong to it, leaving FNext at the word after. "not"
    // and "or" come before their operands and call One for them, so they nest: "or seen not from
    // ann" is Or(Seen, Not(From("ann"))). An operand is a single criterion: in "not seen flagged"
    // the "not" covers "seen" alone, and All joins "flagged" with And.
    TqmImapSearch One() {
        // Only the criterion's name is put in lower case; the text, keyword or UID set after it is
        // taken as typed.
        const std::string key = Lower(Take("a search criterion"));
        if (key == "all")
            return TqmImapSearch::All();
        if (key == "seen")
            return TqmImapSearch::Seen();
        if (key == "unseen")
            return TqmImapSearch::Unseen();
        if (key == "flagged")
            return TqmImapSearch::Flagged();
        if (key == "deleted")
            return TqmImapSearch::Deleted();
        if (key == "from")
            return TqmImapSearch::From(Take("the text of from"));
        if (key == "to")
            return TqmImapSearch::To(Take("the text of to"));
        if (key == "subject")
            return TqmImapSearch::Subject(Take("the text of subject"));
        if (key == "body")
            return TqmImapSearch::Body(Take("the text of body"));
        if (key == "keyword")
            return TqmImapSearch::Keyword(Take("the keyword of keyword"));
        if (key == "since")
            return TqmImapSearch::Since(Date(Take("the date of since")));
        if (key == "before")
            return TqmImapSearch::Before(Date(Take("the date of before")));
        if (key == "larger")
            return TqmImapSearch::Larger(Size(Take("the size of larger")));
        if (key == "smaller")
            return TqmImapSearch::Smaller(Size(Take("the size of smaller")));
        if (key == "uid")
            return TqmImapSearch::Uids(Take("the UID set of uid"));
        if (key == "not")
            return TqmImapSearch::Not(One());
        if (key == "or") {
            // The left side needs a statement of its own: C++ does not fix the order in which
            // arguments are evaluated, and both calls move FNext.
            const TqmImapSearch left = One();
            return TqmImapSearch::Or(left, One());
        }
        throw EqmCliUsageError("unknown search criterion \"" + key + "\"");
    }

    // Each read of a word goes through here, so a command line that ends too early becomes a usage
    // error instead of a read past the end. AWhat opens the message, as in "the date of since is
    // missing". The reference stays valid because FWords does not change after construction.
    const std::string& Take(const char* AWhat) {
        if (FNext == FWords.size())
            throw EqmCliUsageError(std::string(AWhat) + " is missing");
        return FWords[FNext++];
    }

    // The cast matters for bytes above 127: tolower is undefined for a negative char other than
    // EOF.
    static std::string Lower(std::string AText) {
        for (char& c : AText)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return AText;
    }

    // YYYY-MM-DD.
    static TDateTime Date(const std::string& AText) {
        int year = 0, month = 0, day = 0;
        char end = 0;
        TDateTime date = 0;
        // The %c must find nothing, hence exactly 3 conversions. The length alone would let
        // "2024-1-005" through: it has 10 characters, but %2d takes "00" as the day and %c the "5"
        // left over, which makes 4. TryEncodeDate then refuses numbers that form no date.
        if (AText.size() != 10 ||
            std::sscanf(AText.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &end) != 3 ||
            !TryEncodeDate(year, month, day, date))
            throw EqmCliUsageError("a date is YYYY-MM-DD, not \"" + AText + "\"");
        return date;
    }

    static int64_t Size(const std::string& AText) {
        char* end = nullptr;
        const long long size = std::strtoll(AText.c_str(), &end, 10);
        // For "10k" strtoll stops at the k, so *end is not 0 and the size is refused. An empty
        // text needs its own test, since there *end is 0 as well. The sign tests keep out "+5" and
        // "-0", which strtoll accepts.
        if (AText.empty() || *end != 0 || size < 0 || AText[0] == '-' || AText[0] == '+')
            throw EqmCliUsageError("a size is a number of bytes, not \"" + AText + "\"");
        return size;
    }

    std::vector<std::string> FWords;
    // The first word not yet read; equal to FWords.size() when none is left. Only Take moves it,
    // and only forward, so the loop in All comes to an end.
    size_t FNext = 0;
};

// Shared by the commands that take --uid. The options named in AOptions may be given more than
// once, and callers get all their values through Values.
TqmCliOptions ParseUidOptions(const std::vector<std::string>& AArgs,
                              const std::vector<const char*>& AOptions = {}) {
    TqmCliOptions options;
    AddImapOptions(options);
    options.AddOption("uid");
    for (const char* name : AOptions)
        options.AddOption(name, true);
    options.Parse(AArgs);
    return options;
}

// copy and move: the UIDPLUS result, the new UIDs in the destination.
int RunTransfer(const std::vector<std::string>& AArgs, bool AMove) {
    const TqmCliOptions options = ParseUidOptions(AArgs, {"to"});
    const std::string mailbox = ImapPositional(options, {"MAILBOX"})[0];
    const std::string uids = ImapUidOption(options);
    // --to is parsed as a repeatable option, so that two destinations arrive here and are refused,
    // just as none is.
    if (options.Values("to").size() != 1)
        throw EqmCliUsageError("give the destination once, with --to MAILBOX");
    const std::string destination = options.Value("to");
    TqmImap imap;
    ApplyImapOptions(options, imap);
    return RunImapSession(imap, [&] {
        // Opened for changes, unlike in search: a move takes messages out of this mailbox.
        imap.Select(mailbox);
        const TqmImapCopyResult result =
            AMove ? imap.Move(uids, destination) : imap.Copy(uids, destination);
        if (options.Has("json")) {
            // A UIDVALIDITY is never 0 in IMAP, so 0 means that the server did not report the new
            // UIDs. JSON then has null in the three fields that depend on it, and the text form
            // prints nothing.
            const bool known = result.UidValidity != 0;
            // The result holds UID sets, which ParseImapSet spreads into single numbers: "4:6" is
            // printed as [4,5,6].
            std::printf("{\"mailbox\":%s,\"to\":%s,\"uidvalidity\":%s,\"uids\":%s,"
                        "\"new_uids\":%s}\n",
                        Json(mailbox).c_str(), Json(destination).c_str(),
                        known ? std::to_string(result.UidValidity).c_str() : "null",
                        known ? JsonNumbers(ParseImapSet(result.SourceUids)).c_str() : "null",
                        known ? JsonNumbers(ParseImapSet(result.DestinationUids)).c_str() : "null");
        } else if (result.UidValidity != 0) {
            std::printf("%s: %s -> %s\n", AMove ? "Moved" : "Copied",
                        TerminalSafe(result.SourceUids).c_str(),
                        TerminalSafe(result.DestinationUids).c_str());
        }
    });
}

} // namespace

int RunImapSearch(const std::vector<std::string>& AArgs) {
    TqmCliOptions options;
    AddImapOptions(options);
    options.Parse(AArgs);
    // ImapPositional does not fit here, as it wants an exact number of arguments: the first one is
    // the mailbox and any number of search words may follow.
    if (options.Positional().empty())
        throw EqmCliUsageError("MAILBOX is required");
    const std::string mailbox = options.Positional()[0];
    // Read before connecting: a wrong criterion is a usage error.
    const TqmImapSearch criteria =
        TSearchWords({options.Positional().begin() + 1, options.Positional().end()}).All();
    TqmImap imap;
    ApplyImapOptions(options, imap);
    return RunImapSession(imap, [&] {
        imap.Select(mailbox, true);
        const std::vector<int64_t> uids = imap.Search(criteria);
        if (options.Has("json")) {
            // UIDs hold only together with the mailbox's UIDVALIDITY, so a script gets both and
            // can tell when UIDs it kept are out of date.
            std::printf("{\"mailbox\":%s,\"uidvalidity\":%lld,\"uids\":%s}\n",
                        Json(mailbox).c_str(), static_cast<long long>(imap.Mailbox().UidValidity),
                        JsonNumbers(uids).c_str());
            return;
        }
        for (const int64_t uid : uids)
            std::printf("%lld\n", static_cast<long long>(uid));
    });
}

int RunImapCopy(const std::vector<std::string>& AArgs) {
    return RunTransfer(AArgs, false);
}

int RunImapMove(const std::vector<std::string>& AArgs) {
    return RunTransfer(AArgs, true);
}

int RunImapDelete(const std::vector<std::string>& AArgs) {
    const TqmCliOptions options = ParseUidOptions(AArgs);
    const std::string mailbox = ImapPositional(options, {"MAILBOX"})[0];
    // The arguments are checked before the session opens, so a bad UID set changes nothing on the
    // server.
    const std::string uids = ImapUidOption(options);
    TqmImap imap;
    ApplyImapOptions(options, imap);
    return RunImapSession(imap, [&] {
        imap.Select(mailbox);
        // The mark has to come first: UID EXPUNGE removes only those messages of the set that
        // carry \Deleted.
        imap.Store(uids, TqmImapStoreMode::Add, {"\\Deleted"});
        // EXPUNGE would take every other message marked \Deleted along.
        if (imap.HasCapability("UIDPLUS"))
            imap.UidExpunge(uids);
        else
            std::fprintf(stderr, "Note: the server lacks UID EXPUNGE (UIDPLUS): the messages "
                                 "are marked \\Deleted, not removed\n");
    });
}

int RunImapFlag(const std::vector<std::string>& AArgs) {
    const TqmCliOptions options = ParseUidOptions(AArgs, {"add", "remove", "set"});
    const std::string mailbox = ImapPositional(options, {"MAILBOX"})[0];
    const std::string uids = ImapUidOption(options);
    const bool set = options.Has("set");
    // Both sides equal means a wrong mix: --set together with --add or --remove is true on both
    // sides, and none of the three is false on both. --add with --remove is allowed.
    if (set == (options.Has("add") || options.Has("remove")))
        throw EqmCliUsageError("give --add and --remove flags, or --set flags");
    TqmImap imap;
    ApplyImapOptions(options, imap);
    return RunImapSession(imap, [&] {
        imap.Select(mailbox);
        const struct {
            const char* Option;
            TqmImapStoreMode Mode;
        } changes[] = {{"set", TqmImapStoreMode::Replace},
                       {"add", TqmImapStoreMode::Add},
                       {"remove", TqmImapStoreMode::Remove}};
        // Each option given is a STORE of its own, in table order. Add runs before remove, so a
        // flag named in both ends up removed.
        for (const auto& change : changes)
            if (options.Has(change.Option))
                imap.Store(uids, change.Mode, options.Values(change.Option));
    });
}
