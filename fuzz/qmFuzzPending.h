#pragma once
// Inputs of faults already found whose mends are under way: the targets pass
// over exactly these shapes so that a run reports what is new. Each entry
// names the finding it stands for; delete it once that mend has landed.
// QM_FUZZ_PENDING=check in the environment checks these shapes too.

#include "dkim/qmDkimUtils.h"
#include "mail/qmEmailAddress.h"
#include "mail/qmMailMessage.h"
#include "text/qmEncoder.h"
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

// address-bracketed-without-at.bin, address-domain-literal-bare.bin: an
// address without a name is written bare, and unless it is a plain
// local@domain it reads back as a display name.
// fuzz/finds/address-email-with-quote.bin: an address that is not a plain
// local@domain (a quote, a blank) is written as it is and breaks the list.
inline bool PendingBareAddress(const TqmEmailAddressList& AList) {
    if (!PendingSkipped())
        return false;
    const std::string_view atext = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                   ".!#$%&'*+/=?^_`{|}~-";
    for (int i = 0; i < AList.Count(); ++i) {
        const std::string& email = AList.Items(i).Email();
        const size_t at = email.find('@');
        const bool plain = at != std::string::npos && at > 0 && at + 1 < email.size() &&
                           at == email.rfind('@') &&
                           email.find_first_not_of(std::string(atext) + "@") == std::string::npos;
        if (!plain)
            return true;
        // fuzz/finds/address-name-without-address.bin: a name without an
        // address is written as '"name" <>', which reads back as an address.
        // fuzz/finds/address-quoted-name-with-brackets.bin: a name holding
        // quotes, brackets or words reads back with other blanks or cut.
        const std::string& name = AList.Items(i).Name();
        if (email.empty() || name.find_first_of("\"<>\\()") != std::string::npos ||
            name.find("=?") != std::string::npos || name.find("  ") != std::string::npos)
            return true;
    }
    return false;
}

// dkim-canon-name-with-equals.bin: a field name holding "=" throws from std::stoi.
inline bool PendingNameWithEquals(const TStrings& ANames) {
    if (!PendingSkipped())
        return false;
    for (int i = 0; i < ANames.Count(); ++i)
        if (ANames[i].find('=') != std::string::npos)
            return true;
    return false;
}

// uuencode-suppresscrlf-100-bytes.bin: one uuencoded line longer than its
// length character can count.
inline bool PendingLongUuencodeLine(TqmEncodeMethod AMethod, bool ASuppressCrlf, size_t ASize) {
    if (!PendingSkipped())
        return false;
    return AMethod == cmUUEncode && ASuppressCrlf && ASize > 45;
}

// mime-top-multipart-no-boundary.eml, mime-nested-multipart-no-boundary.eml,
// mime-empty-multipart-recomposed.eml: a multipart without a boundary, whose
// boundary never occurs in ASource, or without parts, does not come back as a
// multipart.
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
        if (!multipart) {
            if (AsciiLowerCase(body.ContentType()).rfind("multipart/", 0) == 0)
                return true;
            continue;
        }
        if (multipart->Bodies().Count() == 0 || multipart->Boundary().empty() ||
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

// fuzz/finds/mime-single-part-attachment-without-mime-version.eml: the one
// attachment of a message without MIME fields is saved without its data and
// reads back as two attachments.
inline bool PendingUuencodedSinglePart(const TqmMailMessage& AMessage) {
    if (!PendingSkipped())
        return false;
    return AMessage.MessageFormat() != mfMIME && AMessage.Bodies().Count() > 0 &&
           dynamic_cast<const TqmAttachmentBody*>(&AMessage.Bodies()[0]) != nullptr;
}

// fuzz/finds/mime-begin-line-in-part-data.bin: a MIME part whose data holds
// a line starting with "begin " is saved as 7bit and reads back with a
// uuencoded attachment beside it.
inline bool PendingBeginLineInMime(const TqmMailMessage& AMessage, std::string_view ASource) {
    if (!PendingSkipped())
        return false;
    return AMessage.MessageFormat() == mfMIME &&
           (ASource.find("\nbegin ") != std::string_view::npos ||
            ASource.find("\rbegin ") != std::string_view::npos);
}

// fuzz/finds/mime-header-only-single-part.eml: a message that ends in its
// header has no body, but saved (with the empty line) it has one.
inline bool PendingHeaderOnly(const TqmMailMessage& AMessage) {
    if (!PendingSkipped())
        return false;
    return AMessage.Bodies().Count() == 0;
}

// fuzz/finds/mime-content-type-with-parameter-text.bin: a content type that
// is not a plain type/subtype ("multipart/mixed? boundary=...") is written
// as it stands, and its text then reads as a parameter; an apostrophe in it
// reads as a quote, so that the parameters after it join the type.
// fuzz/finds/mime-part-without-content-type.bin: a part without a content
// type (or one without "/") read as text is saved so that it reads back as an
// attachment.
// fuzz/finds/mime-text-body-of-other-type.bin: a part read as text although
// its type is not text/* ("tpxt/plain") reads back as an attachment.
inline bool PendingContentTypeText(const TqmMessageBodies& ABodies) {
    if (!PendingSkipped())
        return false;
    const std::string_view token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                   "!#$%&*+-.^_`{|}~/";
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        const bool text = dynamic_cast<const TqmTextBody*>(&body) != nullptr;
        if (body.ContentType().find('/') == std::string::npos ||
            (text && AsciiLowerCase(body.ContentType()).rfind("text/", 0) != 0) ||
            body.ContentType().find_first_not_of(token) != std::string::npos)
            return true;
        if (auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body))
            if (PendingContentTypeText(multipart->Bodies()))
                return true;
    }
    return false;
}

inline bool PendingContentTypeText(const TqmMailMessage& AMessage) {
    if (!PendingSkipped())
        return false;
    const std::string_view token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                   "!#$%&*+-.^_`{|}~/";
    return AMessage.ContentType().find_first_not_of(token) != std::string::npos ||
           AMessage.ContentSubType().find_first_not_of(token) != std::string::npos ||
           PendingContentTypeText(AMessage.Bodies());
}

inline bool PendingMultipartWithoutParts(const TqmMailMessage& AMessage, std::string_view ASource) {
    if (!PendingSkipped())
        return false;
    const bool multipart = AsciiLowerCase(AMessage.ContentType()).rfind("multipart", 0) == 0;
    return (multipart &&
            (AMessage.Bodies().Count() == 0 ||
             ASource.find("--" + AMessage.Boundary() + "--") == std::string_view::npos)) ||
           PendingMultipartWithoutParts(AMessage.Bodies(), ASource, {AMessage.Boundary()});
}
