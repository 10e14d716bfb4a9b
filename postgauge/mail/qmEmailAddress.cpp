#include "postgauge/mail/qmEmailAddress.h"

#include "postgauge/text/qmIdnTranslator.h"

#include <cstring>

namespace qm {

namespace {

bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// With any non-ASCII character in the input, only the angle brackets end an
// address run.
bool IsAddressChar(char c, bool asciiInput) {
    if (!asciiInput)
        return c != '<' && c != '>';
    return IsAsciiLetterOrDigit(c) ||
           (c != '\0' && std::strchr("!#$%&'*+-/=?_`{|}~^.@\"", c) != nullptr);
}

bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

std::string TrimBlanks(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsBlankOrControl(s[b]))
        ++b;
    while (e > b && IsBlankOrControl(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

size_t FindIgnoringCase(std::string_view text, std::string_view what) {
    if (what.empty() || what.size() > text.size())
        return std::string_view::npos;
    for (size_t i = 0; i + what.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < what.size() && LowerAscii(text[i + k]) == LowerAscii(what[k]))
            ++k;
        if (k == what.size())
            return i;
    }
    return std::string_view::npos;
}

bool EndsWithLoneBackslash(std::string_view s) {
    size_t backslashes = 0;
    while (backslashes < s.size() && s[s.size() - 1 - backslashes] == '\\')
        ++backslashes;
    return backslashes % 2 == 1;
}

std::string ExtractAddress(std::string_view s) {
    const bool ascii = TqmIdnTranslator::IsAsciiText(s);
    const size_t n = s.size();
    constexpr size_t none = std::string_view::npos;
    size_t runStart = none;
    bool atSeen = false;
    bool inQuotes = false;
    bool inAngle = false;
    bool inComment = false;
    // A backslash escapes the character after it unless it is itself escaped:
    // in "\\>" the ">" ends the address.
    bool escaping = false;
    std::string result;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        const bool escaped = escaping;
        escaping = !escaped && c == '\\';
        if (!inQuotes && !inComment && c == '@' && i > 0 && i + 1 < n &&
            IsAddressChar(s[i - 1], ascii) && IsAddressChar(s[i + 1], ascii))
            atSeen = true;
        if (c == '"' && !escaped)
            inQuotes = !inQuotes;
        if (c == '<' && !escaped) {
            runStart = none;
            inAngle = true;
            continue;
        }
        if (inAngle && c == '>' && !escaped) {
            result =
                runStart == none ? std::string(s) : std::string(s.substr(runStart, i - runStart));
            inAngle = false;
            runStart = none;
        }
        if (!inQuotes && c == '(' && !escaped)
            inComment = true;
        else if (inComment && c == ')' && !escaped)
            inComment = false;
        if (inQuotes || inAngle || IsAddressChar(c, ascii)) {
            if (runStart == none)
                runStart = i;
        } else {
            if (atSeen && runStart != none)
                result = std::string(s.substr(runStart, i - runStart));
            runStart = none;
            atSeen = false;
        }
    }
    if ((atSeen || inAngle) && runStart != none && result.empty())
        result = std::string(s.substr(runStart));
    // A backslash that ends an address unpaired escapes nothing in it; kept, it
    // would escape the ">" that writing the address in brackets adds.
    if (EndsWithLoneBackslash(result))
        result.pop_back();
    return result;
}

// Angle brackets inside an address in brackets are escaped, so that they
// neither end nor start it. The address's own escape pairs ("\\" in a quoted
// local part) stay as they are; a backslash that would pair with a bracket or
// with the closing ">" is doubled instead.
std::string EscapeBrackets(std::string_view address) {
    auto isBracket = [](char c) { return c == '<' || c == '>'; };
    std::string text;
    for (size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        if (isBracket(c))
            text += '\\';
        text += c;
        if (c != '\\')
            continue;
        if (i + 1 < address.size() && !isBracket(address[i + 1]))
            text += address[++i];
        else
            text += '\\';
    }
    return text;
}

std::string UnescapeBrackets(std::string_view text) {
    std::string address;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            if (next != '<' && next != '>')
                address += '\\';
            address += next;
            continue;
        }
        address += text[i];
    }
    return address;
}

std::string Unescape(std::string_view s) {
    std::string result;
    result.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size())
            result += s[++i];
        else if (s[i] == '\\')
            continue;
        else
            result += s[i] == '"' ? ' ' : s[i];
    }
    return result;
}

std::string StripEnclosing(std::string text, char open, char close) {
    if (text.size() > 1 && text.front() == open && text.back() == close)
        return text.substr(1, text.size() - 2);
    return text;
}

std::string ExtractDisplayName(std::string_view s, const std::string& address) {
    std::string rest(s);
    const std::string bracketed = "<" + address + ">";
    size_t pos = FindIgnoringCase(rest, bracketed);
    if (pos != std::string::npos)
        rest.erase(pos, bracketed.size());
    else if ((pos = FindIgnoringCase(rest, address)) != std::string::npos)
        rest.erase(pos, address.size());
    std::string name = TrimBlanks(Unescape(rest));
    // Until none is left: a name that still began and ended with either
    // would lose them when written and read again, and so would blanks inside.
    for (std::string before; before != name;) {
        before = name;
        name = StripEnclosing(std::move(name), '\'', '\'');
        name = TrimBlanks(StripEnclosing(std::move(name), '(', ')'));
    }
    return name;
}

std::string QuoteDisplayName(const std::string& name) {
    std::string text;
    bool escapedAny = false;
    for (char c : name) {
        // An angle bracket ends or starts the address even inside quotes unless
        // it is escaped.
        if (c == '"' || c == '(' || c == ')' || c == '\\' || c == '<' || c == '>') {
            text += '\\';
            escapedAny = true;
        }
        text += c;
    }
    // A blank, or a character that separates addresses or parts of one, only
    // stays part of the name inside quotes; escaped characters need them too,
    // even where the name itself began or ended with a quote.
    const bool needsQuotes = escapedAny || text.find_first_of(" ,;:<>@[]") != std::string::npos;
    if (needsQuotes)
        text = "\"" + text + "\"";
    return text;
}

// Whether an address without a name reads back as itself when written bare,
// also from a list: "postmaster" or "joe@[192.0.2.1]" would read back as a
// display name, "a,b@example.org" as two entries.
bool ReadsBackBare(const std::string& address) {
    // Followed by another entry, as in a list: an open quote would take it in.
    const std::vector<std::string> entries = SplitAddressList(address + ",x", ",;\r");
    const std::string found = ExtractAddress(address);
    return entries.size() == 2 && entries[0] == address && UnescapeBrackets(found) == address &&
           ExtractDisplayName(address, found).empty();
}

} // namespace

TqmEmailAddressItem::TqmEmailAddressItem(TCollection* collection) : TCollectionItem(collection) {
    Initialize();
}

void TqmEmailAddressItem::Initialize() {
    FNameDelimiter = " ";
}

void TqmEmailAddressItem::SetName(const std::string& value) {
    if (FName == value)
        return;
    FName = value;
    Changed();
}

void TqmEmailAddressItem::SetEmail(const std::string& value) {
    if (FEmail == value)
        return;
    FEmail = value;
    Changed();
}

std::string TqmEmailAddressItem::FullAddress() const {
    const std::string bracketed = "<" + EscapeBrackets(FEmail) + ">";
    if (FName.empty() || FName == FEmail)
        return FEmail.empty() || ReadsBackBare(FEmail) ? FEmail : bracketed;
    // Empty brackets would read back as an address of the whole text.
    if (FEmail.empty())
        return QuoteDisplayName(FName);
    return QuoteDisplayName(FName) + FNameDelimiter + bracketed;
}

void TqmEmailAddressItem::SetFullAddress(std::string_view value) {
    const std::string found = ExtractAddress(value);
    std::string email = UnescapeBrackets(found);
    std::string name = ExtractDisplayName(value, found);
    // A name that repeats the address says nothing, and is not written.
    if (name == email)
        name.clear();
    if (FEmail == email && FName == name)
        return;
    FEmail = std::move(email);
    FName = std::move(name);
    Changed();
}

void TqmEmailAddressItem::Assign(const TPersistent& source) {
    if (const auto* item = dynamic_cast<const TqmEmailAddressItem*>(&source)) {
        SetName(item->FName);
        SetEmail(item->FEmail);
        return;
    }
    TCollectionItem::Assign(source);
}

std::string TqmEmailAddressItem::DisplayName() const {
    return FName.empty() ? FEmail : FName;
}

void TqmEmailAddressItem::Clear() {
    SetName("");
    SetEmail("");
}

TqmEmailAddressItem& TqmEmailAddressList::AddAddress(std::string_view AFullAddress) {
    TqmEmailAddressItem& item = Add();
    item.SetFullAddress(AFullAddress);
    return item;
}

std::string TqmEmailAddressList::EmailAddresses() const {
    std::string result;
    for (int i = 0; i < Count(); ++i) {
        if (i > 0)
            result += ", ";
        result += Items(i).FullAddress();
    }
    return result;
}

void TqmEmailAddressList::SetEmailAddresses(std::string_view value) {
    BeginUpdate();
    Clear();
    for (const std::string& entry : SplitAddressList(value, ",;\r")) {
        // An entry of nothing but quotes or a comment ('""', "()") gives no item:
        // written again it would be no entry at all.
        const TqmEmailAddressItem& item = AddAddress(entry);
        if (item.Name().empty() && item.Email().empty())
            Delete(Count() - 1);
    }
    EndUpdate();
}

void TqmEmailAddressList::GetFullAddressList(TStrings& AList, bool AClearList) const {
    AList.BeginUpdate();
    if (AClearList)
        AList.Clear();
    for (int i = 0; i < Count(); ++i)
        AList.Add(Items(i).FullAddress());
    AList.EndUpdate();
}

std::vector<std::string> SplitAddressList(std::string_view AText, std::string_view ASeparators) {
    std::vector<std::string> entries;
    auto addEntry = [&entries](std::string_view entry) {
        std::string trimmed = TrimBlanks(entry);
        if (!trimmed.empty())
            entries.push_back(std::move(trimmed));
    };
    bool inQuotes = false;
    bool inAngle = false;
    int commentDepth = 0;
    size_t start = 0;
    for (size_t i = 0; i < AText.size(); ++i) {
        const char c = AText[i];
        if (c == '\\' && (inQuotes || inAngle || commentDepth > 0)) {
            ++i;
        } else if (inAngle) {
            // An address in brackets ends at ">", quotes or not, as it is read.
            inAngle = c != '>';
        } else if (inQuotes) {
            inQuotes = c != '"';
        } else if (c == '"') {
            inQuotes = true;
        } else if (c == '(') {
            ++commentDepth;
        } else if (c == ')' && commentDepth > 0) {
            --commentDepth;
        } else if (commentDepth > 0) {
            continue;
        } else if (c == '<') {
            inAngle = true;
        } else if (ASeparators.find(c) != std::string_view::npos) {
            addEntry(AText.substr(start, i - start));
            start = i + 1;
        }
    }
    addEntry(AText.substr(start));
    return entries;
}

std::string GetFullAddress(const std::string& AName, const std::string& AEmail) {
    TqmEmailAddressItem item;
    item.SetName(AName);
    item.SetEmail(AEmail);
    return item.FullAddress();
}

bool SplitFullAddress(std::string_view AFullAddress, std::string& AName, std::string& AEmail) {
    TqmEmailAddressItem item;
    item.SetFullAddress(AFullAddress);
    AEmail = item.Email();
    AName = item.Name().empty() ? item.Email() : item.Name();
    return !item.Name().empty();
}

} // namespace qm
