#pragma once
// DKIM building blocks below the signature model: the error class, the tag-list
// flavour of the header field list and the dkim-quoted-printable coder.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/text/qmHeaderFieldList.h"

namespace qm {

// ErrorCode values of EqmDkimError.
constexpr int DKIM_ERR_FORMAT = -10;
// Signature parameters that do not fit together.
constexpr int DKIM_ERR_PARAMETERS = -11;
// An unknown or unusable signature algorithm.
constexpr int DKIM_ERR_ALGORITHM = -12;
// The body hash differs from the signature's bh=.
constexpr int DKIM_ERR_BODY_HASH = -13;
// A DKIM-Signature version other than 1.
constexpr int DKIM_ERR_VERSION = -14;
// No key to sign or verify with.
constexpr int DKIM_ERR_KEY_REQUIRED = -15;
// The key record is revoked (empty p=).
constexpr int DKIM_ERR_KEY_REVOKED = -18;
// The public key does not decode or has wrong parameters.
constexpr int DKIM_ERR_KEY_INVALID = -19;
// An RSA key shorter than 1024 bits.
constexpr int DKIM_ERR_KEY_WEAK = -20;
// The key record's h= does not allow the signature's hash.
constexpr int DKIM_ERR_HASH_NOT_ALLOWED = -21;
// The key record's s= does not include e-mail.
constexpr int DKIM_ERR_SERVICE_TYPE = -22;
// The key record's t=s needs the identity's domain to be the signing domain.
constexpr int DKIM_ERR_IDENTITY_DOMAIN = -23;
// The signature's x= has passed.
constexpr int DKIM_ERR_EXPIRED = -24;
// The signature's t= lies ahead of the clock.
constexpr int DKIM_ERR_FUTURE_TIMESTAMP = -25;

// The text of DKIM_ERR_FORMAT.
inline constexpr const char* SDkimInvalidFormat =
    "The format of the DKIM-Signature header field is ivalid";
// The text of DKIM_ERR_PARAMETERS.
inline constexpr const char* SDkimInvalidParameters = "There are errors in signature parameters";
// The text of DKIM_ERR_ALGORITHM.
inline constexpr const char* SDkimInvalidAlgorithm = "The SignatureAlgorithm is invalid";

// An error of DKIM signing or verification; ErrorCode is one of the DKIM_ERR values.
class EqmDkimError : public EqmError {
public:
    // The message and ErrorCode.
    using EqmError::EqmError;
};

// Tag lists ("v=1; a=rsa-sha256; b=...") over header lines. Tags are separated
// by ";" only, a tag name counts only at the start of the value or after a ";",
// and quote characters have no meaning, so a "b=" inside another tag's value
// (a z= copy, an i= identity) is never taken for the b tag.
class TqmDkimHeaderFieldList : public TqmHeaderFieldList {
public:
    // Lower-case field name = index of the field used last for it.
    TStringList& UsedFieldIndexes() { return FUsedFieldIndexes; }

    // ";" only.
    TqmCharSet GetItemDelimiters() const override;
    // None: quote characters mean nothing in a tag list.
    TqmCharSet GetQuoteSymbols() const override;
    // Text after "name:" trimmed, then every continuation line trimmed and
    // appended with nothing in between: folding white space disappears.
    std::string GetFieldValue(int index) const override;
    void GetItemPosition(std::string_view source, std::string_view itemName, std::string& value,
                         int& itemPos, int& itemLength) const override;
    // Every tag of source that has a value, in order: its name and its value
    // as it stands (ItemValueText gives it as GetItemValue does). A name may
    // come more than once; GetItemValue takes the first.
    std::vector<std::pair<std::string_view, std::string_view>>
    GetItems(std::string_view source) const;
    // Keeps "name=" (with any blanks around "=") and drops the value with the
    // white space around it.
    std::string ClearItemValue(std::string_view source, std::string_view itemName) const override;
    // Long items fold only where a tag value may hold folding white space:
    // anywhere in base64 (b, bh), after ":" in h, after "|" or inside the
    // encoded values of z; other tags stay whole on their own line.
    void InsertFieldItem(int index, const std::string& itemName, const std::string& value,
                         bool onNewLine) override;

    // The next occurrence of the field from the bottom of the header upwards
    // (the bottom one on the first call for a name); -1 when none is left.
    int GetNextFieldIndex(std::string_view name);
    // Starts GetNextFieldIndex over for every name.
    void ResetFieldIndexes() { FUsedFieldIndexes.Clear(); }
    // The last field above field below whose trimmed name is key (in lower
    // case); -1 when there is none. GetNextFieldIndex without its bookkeeping.
    int FindFieldAbove(std::string_view key, int below) const;
    // The field's lines with the item's value emptied as ClearFieldItemValue
    // empties it, the source left as it is: for hashing a signature's own field.
    void GetFieldLinesWithoutValue(int index, std::string_view itemName, TStrings& lines) const;

private:
    // The entry of UsedFieldIndexes for key and the field index it holds; -1
    // when there is none.
    int FindUsedFieldIndex(std::string_view key, int& fieldIndex) const;

    TStringList FUsedFieldIndexes;
};

// Inserts "name: value" at line index, one line for each CRLF-separated part of
// value (its folding already in it).
void InsertDkimField(TStrings& lines, int index, std::string_view name, std::string_view value);

// The dkim-quoted-printable coding of RFC 6376 (i= and z= values, key notes).
class TqmDkimQuotedPrintableEncoder {
public:
    TqmDkimQuotedPrintableEncoder() = delete;

    // 0x21-0x3A, 0x3C and 0x3E-0x7E stand as they are; every other byte is "=XX".
    static std::string Encode(std::string_view text);
    // "=XX" with upper-case hex digits gives the byte; a broken sequence keeps
    // "=" and the character that broke it.
    static std::string Decode(std::string_view text);
};

} // namespace qm
