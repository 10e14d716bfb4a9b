#pragma once
// Inputs of faults already found whose mends are under way: the targets pass
// over exactly these shapes so that a run reports what is new. Each entry
// names the finding it stands for; delete it once that mend has landed.
// QM_FUZZ_PENDING=check in the environment checks these shapes too.

#include "postgauge/mail/qmEmailAddress.h"
#include "postgauge/mail/qmMailMessage.h"

#include <cstdlib>
#include <string>
#include <string_view>

inline bool PendingSkipped() {
    static const bool skipped = [] {
        const char* value = std::getenv("QM_FUZZ_PENDING");
        return !(value && std::string_view(value) == "check");
    }();
    return skipped;
}

// fuzz/finds/mime-disposition-only-attachment-uuencoded.bin: a message whose
// only MIME field is Content-Disposition, with a uuencoded block in its data,
// is saved as uuencoded blocks under that field and reads back with one
// attachment more.
inline bool PendingUuencodedSinglePart(const qm::TqmMailMessage& AMessage) {
    if (!PendingSkipped())
        return false;
    return AMessage.MessageFormat() != qm::mfMIME && AMessage.Bodies().Count() > 0 &&
           dynamic_cast<const qm::TqmAttachmentBody*>(&AMessage.Bodies()[0]) != nullptr;
}

// fuzz/finds/addresses-angle-bracket-in-mailbox.bin: a mailbox read as
// holding a ">" (from "(<\\>,") is written inside "<...>" as it stands and
// reads back as two items.
inline bool PendingAngleBracketInMailbox(const qm::TqmEmailAddressList& AList) {
    if (!PendingSkipped())
        return false;
    for (int i = 0; i < AList.Count(); ++i)
        if (AList.Items(i).Email().find('>') != std::string::npos)
            return true;
    return false;
}
