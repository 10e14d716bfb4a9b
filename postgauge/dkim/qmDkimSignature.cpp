/*
 * Converts a DKIM signature between its fields and the text of a DKIM-Signature header field, and
 * records how its verification ended. For reading, ParseSignatureField clears the object and fills
 * it from the tags. Writing takes two steps: BuildSignatureField inserts the field with an empty b
 * tag, and once the signature value has been computed and set, SetSignatureValue puts it into that
 * tag. Bad text read from a message raises the format error, while unusable values set by the
 * caller raise the parameter error.
 */
#include "postgauge/dkim/qmDkimSignature.h"

#include <algorithm>
#include <charconv>

#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/text/qmIdnTranslator.h"
#include "postgauge/text/qmUtils.h"

namespace qm {

namespace {

// BuildSignatureField inserts the field under this name and SetSignatureValue finds it again by
// the same name.
constexpr const char* SignatureFieldName = "DKIM-Signature";

[[noreturn]] void RaiseFormatError() {
    throw EqmDkimError(SDkimInvalidFormat, DKIM_ERR_FORMAT);
}

[[noreturn]] void RaiseParameterError() {
    throw EqmDkimError(SDkimInvalidParameters, DKIM_ERR_PARAMETERS);
}

// The whole text as a decimal integer (an optional sign, then digits only).
bool ParseInteger(std::string_view text, int64_t& value) {
    // std::from_chars takes a minus sign but no plus sign, so a leading "+" is removed first.
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing end with the end of the text refuses trailing characters: "12a" stops after "12"
    // and fails. A number too large for 64 bits fails through error.
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// For values the caller set before building, hence the parameter error; a tag missing from parsed
// text goes through TTags::Required and raises the format error.
std::string Required(const std::string& value) {
    std::string trimmed = TqmHeaderFieldList::TrimValue(value);
    if (trimmed.empty())
        RaiseParameterError();
    return trimmed;
}

// A field value's tags, read in one pass: Value gives what GetItemValue
// would give for each.
class TTags {
public:
    explicit TTags(std::string_view value) : FItems(FList.GetItems(value)) {}

    std::string Value(std::string_view name) const {
        // The first tag of a name wins, and names match without regard to ASCII case. A missing
        // tag and an empty one both give an empty text, so callers cannot tell them apart.
        for (const auto& [tag, value] : FItems)
            if (AsciiSameText(tag, name))
                return FList.ItemValueText(value);
        return {};
    }

    std::string Required(std::string_view name) const {
        std::string text = Value(name);
        if (text.empty())
            RaiseFormatError();
        return text;
    }

private:
    // FList must stay declared before FItems, because members are initialized in this order and
    // the constructor calls FList to fill FItems. The items are views that own no characters, so
    // keep the text given to the constructor alive as long as this object.
    TqmDkimHeaderFieldList FList;
    std::vector<std::pair<std::string_view, std::string_view>> FItems;
};

// Base64 may carry folding white space anywhere; none of it is data.
std::string WithoutSpaces(std::string_view text) {
    std::string result(text.size(), '\0');
    const auto end = std::remove_copy_if(text.begin(), text.end(), result.begin(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
    result.resize(size_t(end - result.begin()));
    return result;
}

// A t= or x= value: seconds since 1970 in UTC, read from its first 12
// characters; 0 (absent) when they are not a number.
TDateTime ParseUnixTime(const std::string& text) {
    int64_t seconds = 0;
    // The cut bounds the number: a 13-digit "1700000000123" is read as 170000000012. Zero and
    // negative values count as absent, and a malformed time does not raise an error.
    if (!ParseInteger(std::string_view(text).substr(0, 12), seconds) || seconds <= 0)
        return 0;
    return GlobalTimeToLocalTime(UnixToDateTime(seconds));
}

// The reverse of ParseUnixTime: the fields hold local time, the tags UTC seconds.
std::string FormatUnixTime(TDateTime localTime) {
    return std::to_string(DateTimeToUnix(LocalTimeToGlobalTime(localTime)));
}

std::string JoinNames(const TStrings& names, char separator) {
    std::string result;
    for (int i = 0; i < names.Count(); ++i) {
        if (i > 0)
            result += separator;
        result += names[i];
    }
    return result;
}

// Words of text between separators; empty words do not count.
std::vector<std::string> Words(std::string_view text, const char* separators) {
    std::vector<std::string> words;
    const int count = WordCount(text, separators);
    // Words are numbered from 1 here, unlike the list indexes elsewhere.
    for (int n = 1; n <= count; ++n)
        words.push_back(TqmHeaderFieldList::TrimValue(ExtractWord(n, text, separators)));
    return words;
}

} // namespace

std::string DkimVerifyNotesText(TqmDkimVerifyNotes notes) {
    std::string text = notes.Contains(dvnTesting) ? "testing" : "";
    if (notes.Contains(dvnWeakAlgorithm))
        text += text.empty() ? "weak algorithm" : ", weak algorithm";
    return text;
}

void TqmDkimSignatureVerifyStatus::Reset() {
    FStatus = dvsNotVerified;
    FStatusText.clear();
    FErrorCode = 0;
    FNotes = {};
}

void TqmDkimSignatureVerifyStatus::SetVerified(TqmDkimVerifyNotes notes) {
    FStatus = dvsVerified;
    FStatusText = DkimVerifyNotesText(notes);
    FErrorCode = 0;
    FNotes = notes;
}

// As in SetVerified, all four fields are overwritten, so nothing of an earlier outcome remains.
void TqmDkimSignatureVerifyStatus::SetFailed(const std::string& statusText, int errorCode,
                                             TqmDkimVerifyNotes notes) {
    FStatus = dvsFailed;
    FStatusText = statusText;
    FErrorCode = errorCode;
    FNotes = notes;
}

TqmDkimSignature::TqmDkimSignature() {
    // Clear is virtual, but during construction this class's own version runs, not an override in
    // a derived class.
    Clear();
}

void TqmDkimSignature::Clear() {
    FVersion = 0;
    FSignatureTimestamp = 0;
    FDomain.clear();
    FUserIdentity.clear();
    FBodyLength = 0;
    FBodyHash.clear();
    FPublicKeyLocation.clear();
    FSignatureAlgorithm.clear();
    FCopiedHeaderFields.Clear();
    FSignature.clear();
    FSignatureExpiration = 0;
    FSignedHeaderFields.Clear();
    FCanonicalization.clear();
    FSelector.clear();
    // An object reused for another signature must not keep the outcome of the previous one.
    FVerifyStatus.Reset();
}

std::string TqmDkimSignature::GetHashAlgorithm() const {
    const std::string_view algorithm = FSignatureAlgorithm;
    const size_t dash = algorithm.find('-');
    // Exactly one dash with text on both sides is accepted. In "rsa-sha256" the dash is at 3 and
    // the result starts at 4, "sha256"; "sha256", "-sha256", "rsa-" and "a-b-c" all raise the
    // error.
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == algorithm.size() ||
        algorithm.find('-', dash + 1) != std::string_view::npos)
        throw EqmDkimError(SDkimInvalidAlgorithm, DKIM_ERR_ALGORITHM);
    return std::string(algorithm.substr(dash + 1));
}

std::string TqmDkimSignature::GetHeaderCanonicalization() const {
    const std::vector<std::string> words = Words(FCanonicalization, "/");
    // "relaxed/simple" gives "relaxed", and so does "relaxed" alone. With three or more words the
    // whole value is disregarded and both parts fall back to "simple".
    return words.empty() || words.size() > 2 ? "simple" : words[0];
}

std::string TqmDkimSignature::GetBodyCanonicalization() const {
    const std::vector<std::string> words = Words(FCanonicalization, "/");
    // A single word names the header method only, so "relaxed" still means "simple" for the body.
    return words.size() == 2 ? words[1] : "simple";
}

std::string TqmDkimSignature::GetDomainText() const {
    const std::string domain = TqmHeaderFieldList::TrimValue(FDomain);
    return domain.empty() ? domain : TqmIdnTranslator::EncodeDomain(domain);
}

std::string TqmDkimSignature::GetUserIdentityText() const {
    const std::string identity = TqmHeaderFieldList::TrimValue(FUserIdentity);
    if (identity.empty())
        return identity;
    // The domain part is IDN-encoded first, and the result is then quoted for use as a tag value.
    return TqmDkimQuotedPrintableEncoder::Encode(GetIdnEmail(identity));
}

std::string TqmDkimSignature::GetSignedHeaderFieldsText() const {
    return JoinNames(FSignedHeaderFields, ':');
}

std::string TqmDkimSignature::GetCopiedHeaderFieldsText() const {
    // One text per copied field, its continuation lines joined by CRLF.
    std::vector<std::string> fields;
    for (int i = 0; i < FCopiedHeaderFields.Count(); ++i) {
        const std::string& line = FCopiedHeaderFields[i];
        // A line starting with a blank or tab continues the field before it: "Subject: a", " b",
        // "From: c" become two fields, the first holding a CRLF. Such a line at the very start has
        // nothing to join and begins a field of its own.
        if (!fields.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            fields.back() += "\r\n" + line;
        else
            fields.push_back(line);
    }
    std::string encoded;
    // Stays true while every field holds only white space; the result is then empty instead of a
    // text of mere separators.
    bool blank = true;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            encoded += '|';
        blank = blank && TqmHeaderFieldList::TrimValue(fields[i]).empty();
        // "|" separates the copies, so inside one it is encoded.
        for (char c : TqmDkimQuotedPrintableEncoder::Encode(fields[i]))
            encoded += c == '|' ? std::string("=7C") : std::string(1, c);
    }
    return blank ? std::string() : encoded;
}

void TqmDkimSignature::ParseSignatureField(const std::string& value) {
    Clear();
    const TTags tags(value);
    int64_t number = 0;
    // A missing v tag fails here too, since ParseInteger refuses empty text. The range check keeps
    // the narrowing to int below from changing the value.
    if (!ParseInteger(tags.Value("v"), number) || number == 0 || number < INT32_MIN ||
        number > INT32_MAX)
        RaiseFormatError();
    FVersion = int(number);
    // The tags a, d, s and h must be present and not empty. An absent c or q just leaves its field
    // empty, and an empty c later reads as "simple" for header and body.
    FSignatureAlgorithm = tags.Required("a");
    FDomain = tags.Required("d");
    FSelector = tags.Required("s");
    FCanonicalization = tags.Value("c");
    FPublicKeyLocation = tags.Value("q");
    TStringList names;
    SplitText(tags.Required("h"), names, ':');
    FSignedHeaderFields.SetCapacity(names.Count());
    // Folding may leave white space around the colons, so each name is trimmed by itself.
    for (int i = 0; i < names.Count(); ++i)
        FSignedHeaderFields.Add(TqmHeaderFieldList::TrimValue(names.Line(i)));
    const std::string length = tags.Value("l");
    // Unlike the times below, a malformed or negative length raises an error. Without the tag the
    // length stays 0 from Clear, which means the whole body.
    if (!length.empty() && (!ParseInteger(length, FBodyLength) || FBodyLength < 0))
        RaiseFormatError();
    FUserIdentity = TqmDkimQuotedPrintableEncoder::Decode(tags.Value("i"));
    FSignatureTimestamp = ParseUnixTime(tags.Value("t"));
    FSignatureExpiration = ParseUnixTime(tags.Value("x"));
    // The order matters: white space goes first because real blanks in the copies are encoded,
    // then the text is split at "|", and only then is each part decoded. Decoding earlier would
    // turn "=7C" inside a copy into a separator.
    const std::string copied = WithoutSpaces(tags.Value("z"));
    if (!copied.empty()) {
        TStringList parts;
        SplitText(copied, parts, '|');
        for (int i = 0; i < parts.Count(); ++i)
            AddTextStr(FCopiedHeaderFields, TqmDkimQuotedPrintableEncoder::Decode(parts[i]), false);
    }
    FBodyHash = WithoutSpaces(tags.Value("bh"));
    FSignature = WithoutSpaces(tags.Value("b"));
}

void TqmDkimSignature::BuildSignatureField(TStrings& lines, int charsPerLine) {
    // Every check comes before the first line is touched, so a refused
    // signature leaves the message as it was.
    if (FVersion < 0)
        RaiseParameterError();
    const std::string algorithm = Required(FSignatureAlgorithm);
    const std::string domain = Required(GetDomainText());
    const std::string selector = Required(FSelector);
    // Compared only when both times are set; an expiration equal to the timestamp is refused as
    // well.
    if (FSignatureTimestamp > 0 && FSignatureExpiration > 0 &&
        FSignatureTimestamp >= FSignatureExpiration)
        RaiseParameterError();
    const std::string signedFields = Required(GetSignedHeaderFieldsText());
    const std::string bodyHash = Required(FBodyHash);

    TqmDkimHeaderFieldList list;
    list.SetCharsPerLine(charsPerLine);
    list.Parse(0, lines);
    list.InsertEmptyField(0, SignatureFieldName);
    const int field = 0;
    list.AddFieldItem(field, "v", std::to_string(FVersion));
    list.AddFieldItem(field, "a", algorithm);
    list.AddFieldItem(field, "d", domain);
    list.AddFieldItem(field, "s", selector);
    list.AddFieldItem(field, "c", FCanonicalization);
    // Zero stands for the whole body, so the tag is left out; a written "l=0" would say that no
    // body byte is covered.
    if (FBodyLength > 0)
        list.AddFieldItem(field, "l", std::to_string(FBodyLength));
    list.AddFieldItem(field, "q", FPublicKeyLocation);
    list.AddFieldItem(field, "i", GetUserIdentityText());
    if (FSignatureTimestamp > 0)
        list.AddFieldItem(field, "t", FormatUnixTime(FSignatureTimestamp));
    if (FSignatureExpiration > 0)
        list.AddFieldItem(field, "x", FormatUnixTime(FSignatureExpiration));
    list.AddFieldItem(field, "h", signedFields);
    list.AddFieldItem(field, "z", GetCopiedHeaderFieldsText());
    list.AddFieldItem(field, "bh", bodyHash);
    // A DKIM signature covers its own field with the b value empty, so the field must be complete
    // in this form before the signature is computed.
    list.AddEmptyFieldItem(field, "b", true);
}

void TqmDkimSignature::SetSignatureValue(TStrings& lines, int charsPerLine) {
    // Checked before the lines are parsed, so a missing signature leaves the message unchanged.
    const std::string signature = Required(FSignature);
    TqmDkimHeaderFieldList list;
    list.SetCharsPerLine(charsPerLine);
    list.Parse(0, lines);
    const int field = list.GetFieldIndex(SignatureFieldName);
    if (field < 0)
        RaiseFormatError();
    // The empty b tag is removed first, or the field would hold two. The other tags are already
    // covered by the signature and must keep their text, so only b is replaced.
    list.RemoveFieldItem(field, "b");
    list.AddFieldItem(field, "b", signature, true);
}

TqmDkimSignature& TqmDkimSignatureList::Add(std::unique_ptr<TqmDkimSignature> signature) {
    // Each signature lives in its own allocation, so references handed out earlier survive later
    // additions, until Clear deletes them.
    FItems.push_back(std::move(signature));
    return *FItems.back();
}

TqmDkimSignature& TqmDkimSignatureList::Items(int index) const {
    // Negative indexes are refused before the conversion to size_t, which would turn them into
    // huge positions.
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")", -1);
    return *FItems[size_t(index)];
}

} // namespace qm
