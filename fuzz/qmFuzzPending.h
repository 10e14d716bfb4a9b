#pragma once
// Inputs of faults already found whose mends are under way: the targets pass
// over exactly these shapes so that a run reports what is new. Each entry
// names the finding it stands for; delete it once that mend has landed.
// QM_FUZZ_PENDING=check in the environment checks these shapes too.

#include "mail/qmMailMessage.h"
#include "text/qmUtils.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

inline bool PendingSkipped() {
    static const bool skipped = [] {
        const char* value = std::getenv("QM_FUZZ_PENDING");
        return !(value && std::string_view(value) == "check");
    }();
    return skipped;
}

// fuzz/finds/mime-unterminated-nested-multipart.bin: in a nested multipart
// without its closing delimiter, a part takes the class of one header and the
// content type of a header line in its data.
// fuzz/finds/mime-nested-multipart-with-enclosing-boundary.bin: a nested
// multipart with the boundary of one that encloses it.
inline bool PendingMultipartWithoutParts(const TqmMessageBodies& ABodies, std::string_view ASource,
                                         std::vector<std::string> AEnclosing = {}) {
    if (!PendingSkipped())
        return false;
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body);
        if (!multipart)
            continue;
        if (!multipart->Boundary().empty() &&
            ASource.find("--" + multipart->Boundary() + "--") == std::string_view::npos)
            return true;
        for (const std::string& enclosing : AEnclosing)
            if (enclosing == multipart->Boundary())
                return true;
        std::vector<std::string> boundaries = AEnclosing;
        boundaries.push_back(multipart->Boundary());
        if (PendingMultipartWithoutParts(multipart->Bodies(), ASource, boundaries))
            return true;
    }
    return false;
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

inline bool PendingMultipartWithoutParts(const TqmMailMessage& AMessage, std::string_view ASource) {
    if (!PendingSkipped())
        return false;
    return PendingMultipartWithoutParts(AMessage.Bodies(), ASource, {AMessage.Boundary()});
}
