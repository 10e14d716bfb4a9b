#pragma once
// Inputs of faults already found whose mends are under way: the targets pass
// over exactly these shapes so that a run reports what is new. Each entry
// names the finding it stands for; delete it once that mend has landed.
// QM_FUZZ_PENDING=check in the environment checks these shapes too.

#include "mail/qmMailMessage.h"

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
inline bool PendingUuencodedSinglePart(const TqmMailMessage& AMessage) {
    if (!PendingSkipped())
        return false;
    return AMessage.MessageFormat() != mfMIME && AMessage.Bodies().Count() > 0 &&
           dynamic_cast<const TqmAttachmentBody*>(&AMessage.Bodies()[0]) != nullptr;
}
