// postgauge imap sync: the messages of a mailbox that a maildir does not have
// yet, by UID. A state file keeps the mailbox's UIDVALIDITY and the last UID
// stored, so that a run stopped half way goes on where it stopped. A new UIDVALIDITY means the old
// UIDs name nothing any more: the run starts over with every message, and says so.

#include "cli/qmCliImap.h"

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliMailbox.h"
#include "postgauge/core/qmStreams.h"
#include "postgauge/mail/qmImap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace qm;

namespace {

// The state file's three lines: "mailbox NAME", "uidvalidity N", "last-uid N".
struct TSyncState {
    std::string Mailbox;
    int64_t UidValidity = 0;
    int64_t LastUid = 0;
};

int64_t StateNumber(const std::string& AText, const std::string& AFileName) {
    try {
        size_t used = 0;
        const long long value = std::stoll(AText, &used);
        if (used == AText.size() && value >= 0)
            return value;
    } catch (const std::exception&) {
    }
    throw EqmCliDataError("The sync state file \"" + AFileName + "\" is damaged");
}

// A missing file is an empty state.
TSyncState ReadState(const std::string& AFileName) {
    TSyncState state;
    if (!std::filesystem::exists(AFileName))
        return state;
    TStrings lines;
    lines.SetText(ReadFileBytes(AFileName));
    for (int i = 0; i < lines.Count(); ++i) {
        const std::string& line = lines[i];
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "mailbox")
            state.Mailbox = value;
        else if (key == "uidvalidity")
            state.UidValidity = StateNumber(value, AFileName);
        else if (key == "last-uid")
            state.LastUid = StateNumber(value, AFileName);
    }
    if (state.Mailbox.empty() || state.UidValidity == 0)
        throw EqmCliDataError("The sync state file \"" + AFileName + "\" is damaged");
    return state;
}

void WriteState(const std::string& AFileName, const TSyncState& AState) {
    ReplaceCliFile(AFileName, "mailbox " + AState.Mailbox + "\nuidvalidity " +
                                  std::to_string(AState.UidValidity) + "\nlast-uid " +
                                  std::to_string(AState.LastUid) + "\n");
}

// The UIDs above ALastUid; "n:*" also matches the last message when n is
// past it.
std::vector<int64_t> NewUids(TqmImap& AImap, int64_t ALastUid) {
    if (AImap.Mailbox().Exists == 0)
        return {};
    std::vector<int64_t> uids =
        AImap.Search(TqmImapSearch::Uids(std::to_string(ALastUid + 1) + ":*"));
    std::erase_if(uids, [ALastUid](int64_t AUid) { return AUid <= ALastUid; });
    return uids;
}

std::string JsonNumbers(const std::vector<int64_t>& AValues) {
    std::string json = "[";
    for (const int64_t value : AValues)
        json += (json.size() > 1 ? "," : "") + std::to_string(value);
    return json + "]";
}

// Messages up to this size come many to one UID FETCH, each one whole in
// memory on its way to the maildir; larger ones come one at a time.
constexpr int64_t cBatchedMessageSize = 256 << 10;
constexpr size_t cBatchLength = 250;

// The UID and the body of a FETCH response; Uid 0 when it carries no body.
struct TFetchedBody {
    int64_t Uid = 0;
    const std::string* Body = nullptr;
};

TFetchedBody FetchedBody(const TqmImapResponse& AResponse) {
    TFetchedBody fetched;
    if (AResponse.Name() != "FETCH" || AResponse.Data.size() < 3 || !AResponse.Data[2].IsList())
        return fetched;
    const std::vector<TqmImapValue>& items = AResponse.Data[2].Items;
    int64_t uid = 0;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i].Is("UID") && items[i + 1].IsAtom())
            uid = std::strtoll(items[i + 1].Text.c_str(), nullptr, 10);
        else if (items[i].Is("BODY[]") && items[i + 1].IsString())
            fetched.Body = &items[i + 1].Text;
    }
    fetched.Uid = fetched.Body ? uid : 0;
    return fetched;
}

// Stores the new messages in ascending UID order; the state moves past a
// message once every one before it is stored too, and goes to disk after
// each batch, each large message, and when the run fails or is stopped.
class TSyncRun {
public:
    TSyncRun(TqmImap& AImap, TqmCliMailbox& AMaildir, std::string AStateFile, TSyncState& AState,
             std::FILE* ALines)
        : FImap(AImap), FMaildir(AMaildir), FStateFile(std::move(AStateFile)), FState(AState),
          FSavedUid(AState.LastUid), FLines(ALines) {}

    // The UIDs stored.
    std::vector<int64_t> Run(const std::vector<int64_t>& AUids) {
        if (AUids.empty())
            return {};
        const std::vector<int64_t> large = FImap.Search(
            TqmImapSearch::Uids(ImapUidSet(AUids)).And(TqmImapSearch::Larger(cBatchedMessageSize)));
        std::vector<int64_t> batch;
        try {
            for (const int64_t uid : AUids) {
                if (!std::binary_search(large.begin(), large.end(), uid)) {
                    batch.push_back(uid);
                    if (batch.size() == cBatchLength)
                        FetchBatch(std::exchange(batch, {}));
                    continue;
                }
                FetchBatch(std::exchange(batch, {}));
                FetchOne(uid);
            }
            FetchBatch(batch);
        } catch (...) {
            SaveState();
            throw;
        }
        return FFetched;
    }

private:
    void FetchOne(int64_t AUid) {
        TMemoryStream message;
        // Expunged meanwhile: nothing to keep.
        if (FImap.RetrieveToStream(AUid, message))
            Store(AUid, message.DataString());
        Advance(AUid);
        SaveState();
    }

    void FetchBatch(const std::vector<int64_t>& ABatch) {
        if (ABatch.empty())
            return;
        std::set<int64_t> stored;
        size_t settled = 0;
        TqmImapResponseEvent previous = FImap.OnUntaggedResponse;
        FImap.OnUntaggedResponse = [&](TComponent*, const TqmImapResponse& AResponse) {
            const TFetchedBody fetched = FetchedBody(AResponse);
            if (fetched.Uid == 0 || !std::binary_search(ABatch.begin(), ABatch.end(), fetched.Uid))
                return;
            Store(fetched.Uid, *fetched.Body);
            stored.insert(fetched.Uid);
            while (settled < ABatch.size() && stored.count(ABatch[settled]))
                Advance(ABatch[settled++]);
        };
        try {
            FImap.Command({"UID FETCH", ImapUidSet(ABatch), "(UID BODY.PEEK[])"});
        } catch (...) {
            FImap.OnUntaggedResponse = std::move(previous);
            throw;
        }
        FImap.OnUntaggedResponse = std::move(previous);
        // The rest were expunged meanwhile.
        Advance(ABatch.back());
        SaveState();
    }

    void Store(int64_t AUid, const std::string& AMessage) {
        TStrings lines;
        lines.SetText(AMessage);
        FMaildir.Deliver(lines);
        FFetched.push_back(AUid);
        std::fprintf(FLines, "Saved: %lld\n", static_cast<long long>(AUid));
        std::fflush(FLines);
    }

    void Advance(int64_t AUid) { FState.LastUid = std::max(FState.LastUid, AUid); }

    void SaveState() {
        if (FState.LastUid == FSavedUid)
            return;
        WriteState(FStateFile, FState);
        FSavedUid = FState.LastUid;
    }

    TqmImap& FImap;
    TqmCliMailbox& FMaildir;
    std::string FStateFile;
    TSyncState& FState;
    int64_t FSavedUid;
    std::FILE* FLines;
    std::vector<int64_t> FFetched;
};

} // namespace

int RunImapSync(const std::vector<std::string>& AArgs) {
    TqmCliOptions options;
    AddImapOptions(options);
    options.AddOption("maildir");
    options.AddOption("state");
    options.Parse(AArgs);
    const std::string mailbox = ImapPositional(options, {"MAILBOX"})[0];
    if (!options.Has("maildir"))
        throw EqmCliUsageError("--maildir DIR is required");
    const std::string dir = options.Value("maildir");
    const std::unique_ptr<TqmCliMailbox> maildir = CreateCliMaildir(dir);
    const std::string stateFile = options.Value("state", dir + "/.postgauge-imap-sync");
    TSyncState state = ReadState(stateFile);
    if (!state.Mailbox.empty() && state.Mailbox != mailbox)
        throw EqmCliDataError("The state file \"" + stateFile + "\" is that of mailbox \"" +
                              state.Mailbox + "\"; give each mailbox its own --state FILE");
    const bool json = options.Has("json");
    // With --json standard output is the JSON object alone.
    std::FILE* lines = json ? stderr : stdout;
    TqmImap imap;
    ApplyImapOptions(options, imap);
    return RunImapSession(imap, [&] {
        imap.Select(mailbox, true);
        const int64_t validity = imap.Mailbox().UidValidity;
        const bool restarted = state.UidValidity != 0 && state.UidValidity != validity;
        if (restarted) {
            std::fprintf(lines,
                         "UIDVALIDITY changed from %lld to %lld: starting over with every "
                         "message\n",
                         static_cast<long long>(state.UidValidity),
                         static_cast<long long>(validity));
            state.LastUid = 0;
        }
        state.Mailbox = mailbox;
        state.UidValidity = validity;
        WriteState(stateFile, state);
        const std::vector<int64_t> fetched =
            TSyncRun(imap, *maildir, stateFile, state, lines).Run(NewUids(imap, state.LastUid));
        if (json)
            std::printf("{\"mailbox\":%s,\"uidvalidity\":%lld,\"restarted\":%s,\"fetched\":%s}\n",
                        Json(mailbox).c_str(), static_cast<long long>(validity),
                        restarted ? "true" : "false", JsonNumbers(fetched).c_str());
        else
            std::printf("Fetched: %zu\n", fetched.size());
    });
}
