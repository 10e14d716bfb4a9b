#pragma once
// Where postgauge receive puts fetched messages, each one on disk (written
// and flushed) before the call returns: a maildir (tmp, then renamed into
// new) or an mbox file (mboxrd, locked while it grows). And the state file
// of the unique ids already fetched, replaced whole after each change.

#include "postgauge/core/qmStreams.h"
#include "postgauge/core/qmStrings.h"

#include <memory>
#include <set>
#include <string>
#include <string_view>

class TqmCliMailbox {
public:
    virtual ~TqmCliMailbox() = default;
    // Stores the message in AMessage from its position on, its lines ending
    // in CRLF or LF, read and written in blocks whatever its size. Raises
    // EqmError when any of it may be missing on disk; nothing of a failed
    // message stays visible in the mailbox.
    virtual void Deliver(qm::TStream& AMessage) = 0;
    // The same for a message given as its lines without line ends.
    void Deliver(const qm::TStrings& ALines);
};

// DIR with tmp, new and cur (made when missing).
std::unique_ptr<TqmCliMailbox> CreateCliMaildir(const std::string& ADir);
// FILE (made when missing, mode 0600).
std::unique_ptr<TqmCliMailbox> CreateCliMbox(const std::string& AFileName);

// The unique ids already fetched, one a line.
class TqmCliFetchState {
public:
    // A missing file is an empty state.
    explicit TqmCliFetchState(std::string AFileName);

    bool Contains(const std::string& AUid) const { return FUids.count(AUid) != 0; }
    // Adds AUid and replaces the file (a new file flushed, then renamed over it).
    void Add(const std::string& AUid);

private:
    void Save() const;

    std::string FFileName;
    std::set<std::string> FUids;
};

// Replaces AFileName by AText whole: a new file beside it, flushed, then
// renamed over it, so that a crash leaves the old text or the new one.
void ReplaceCliFile(const std::string& AFileName, std::string_view AText);
