/*
 * Reads a DKIM key record into fields and writes it back. ParseKeyRecord clears the key, then
 * fetches the tags one by one, splits the list tags at colons and decodes the notes;
 * BuildKeyRecord goes the other way through AppendTag, which leaves out empty values. The notes
 * are thus held decoded and are encoded only when a record is written. An owning list keeps the
 * keys.
 */
#include "postgauge/dkim/qmDkimKey.h"

#include "postgauge/dkim/qmDkimUtils.h"
#include "postgauge/text/qmUtils.h"

namespace qm {

namespace {

std::string Trimmed(const std::string& text) {
    return TqmHeaderFieldList::TrimValue(text);
}

// Base64 may be split by blanks (a record written as several character-strings
// often is); none of them is data.
std::string WithoutBlanks(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            result += c;
    return result;
}

// The trimmed parts of a ":"-separated list.
std::vector<std::string> Parts(const std::string& text) {
    TStringList parts;
    SplitText(text, parts, ':');
    std::vector<std::string> result;
    for (int i = 0; i < parts.Count(); ++i)
        result.push_back(Trimmed(parts[i]));
    return result;
}

std::string JoinNames(const TStrings& names) {
    std::string result;
    for (int i = 0; i < names.Count(); ++i)
        result += (i > 0 ? ":" : "") + names[i];
    return result;
}

// The separator depends on what the record holds so far, so whichever tag is written first gets no
// leading "; ".
void AppendTag(std::string& record, const char* name, const std::string& value) {
    if (value.empty())
        return;
    if (!record.empty())
        record += "; ";
    record += std::string(name) + "=" + value;
}

} // namespace

// Both types give "*:email"; an empty set gives an empty text, and BuildKeyRecord then leaves the
// s= tag out.
std::string DkimServiceTypesText(TqmDkimKeyServiceTypes types) {
    std::string text = types.Contains(ddsAll) ? "*" : "";
    if (types.Contains(ddsEmail))
        text += text.empty() ? "email" : ":email";
    return text;
}

std::string DkimKeyFlagsText(TqmDkimKeyFlags flags) {
    std::string text = flags.Contains(ddfTestingDomain) ? "y" : "";
    if (flags.Contains(ddfCheckUserIdentityDomain))
        text += text.empty() ? "s" : ":s";
    return text;
}

void TqmDkimKey::Clear() {
    FVersion.clear();
    FAcceptableHashAlgorithms.Clear();
    FKeyType.clear();
    FNotes.clear();
    FPublicKey.clear();
    FServiceType = {};
    FOtherServicesOnly = false;
    FFlags = {};
}

void TqmDkimKey::ParseKeyRecord(const std::string& text) {
    // The flag sets and the hash list below are only added to, so values of an earlier record
    // would survive without this.
    Clear();
    TqmDkimHeaderFieldList list;
    FVersion = Trimmed(list.GetItemValue(text, "v"));
    FKeyType = Trimmed(list.GetItemValue(text, "k"));
    FPublicKey = WithoutBlanks(list.GetItemValue(text, "p"));
    for (const std::string& name : Parts(Trimmed(list.GetItemValue(text, "h"))))
        FAcceptableHashAlgorithms.Add(name);
    FNotes = TqmDkimQuotedPrintableEncoder::Decode(list.GetItemValue(text, "n"));
    const std::vector<std::string> services = Parts(list.GetItemValue(text, "s"));
    for (const std::string& part : services) {
        if (part == "*")
            FServiceType.Include(ddsAll);
        else if (part == "email")
            FServiceType.Include(ddsEmail);
    }
    // Unknown services are not kept by name, only noted here: "s=other" leaves the set empty with
    // one non-empty part, so this becomes true and AllowsEmail refuses. "s=other:email" and an
    // empty s= both give false.
    FOtherServicesOnly =
        FServiceType.Empty() && !services.empty() && !(services.size() == 1 && services[0].empty());
    for (const std::string& part : Parts(list.GetItemValue(text, "t"))) {
        if (part == "y")
            FFlags.Include(ddfTestingDomain);
        else if (part == "s")
            FFlags.Include(ddfCheckUserIdentityDomain);
    }
}

std::string TqmDkimKey::BuildKeyRecord() const {
    std::string record;
    AppendTag(record, "v", FVersion);
    AppendTag(record, "h", JoinNames(FAcceptableHashAlgorithms));
    AppendTag(record, "k", FKeyType);
    AppendTag(record, "n", TqmDkimQuotedPrintableEncoder::Encode(FNotes));
    AppendTag(record, "s", DkimServiceTypesText(FServiceType));
    AppendTag(record, "t", DkimKeyFlagsText(FFlags));
    // An empty p= marks a revoked key and must be written, but AppendTag would drop it. With only
    // the key type set to "rsa" the result is "k=rsa; p=".
    if (FPublicKey.empty())
        return record + (record.empty() ? "p=" : "; p=");
    AppendTag(record, "p", FPublicKey);
    return record;
}

TqmDkimKey& TqmDkimKeyList::Add(std::unique_ptr<TqmDkimKey> key) {
    // The list holds pointers, so the returned reference stays valid when later additions make the
    // vector grow.
    FItems.push_back(std::move(key));
    return *FItems.back();
}

TqmDkimKey& TqmDkimKeyList::Items(int index) const {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")", -1);
    return *FItems[size_t(index)];
}

} // namespace qm
