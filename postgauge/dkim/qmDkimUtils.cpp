/*
 * Reads and edits tag lists such as "v=1; b=..." that are spread over folded header lines, and
 * codes dkim-quoted-printable text. ForEachTag is the scanner behind GetItemPosition and GetItems;
 * ClearItemValue and GetFieldLinesWithoutValue build on the positions it finds. InsertFieldItem
 * works in the other direction and writes a tag, with FoldItem and CanFoldBefore choosing the line
 * breaks. GetNextFieldIndex keeps its place between calls in FUsedFieldIndexes, so its result
 * depends on earlier calls until that list is cleared.
 */
#include "postgauge/dkim/qmDkimUtils.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace qm {

namespace {

bool IsFoldingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// TrimValue without the copy.
std::string_view TrimmedView(std::string_view text) {
    // Without the cast, bytes from 0x80 up could be negative as char and would be trimmed as if
    // they were blanks. Control characters go together with the white space.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return text;
}

// One tag of a tag list: from its name (white space before it skipped) to the
// ";" after it; its value follows the "=" after the name, when there is one.
struct TTag {
    size_t Start = 0;
    size_t End = 0;
    std::string_view Name;
    bool HasValue = false;
    size_t ValueStart = 0;
};

// Calls each with the tags of source in order until it returns true.
template <class TEach> void ForEachTag(std::string_view source, TEach each) {
    size_t tagStart = 0;
    // The "<=" lets a source that is empty or ends in ";" yield one last empty tag: for "v=1;" the
    // second round starts at 4, the size, and gives Start and End 4. The step past End then ends
    // the loop.
    while (tagStart <= source.size()) {
        TTag tag;
        tag.End = source.find(';', tagStart);
        if (tag.End == std::string_view::npos)
            tag.End = source.size();
        size_t p = tagStart;
        while (p < tag.End && IsFoldingSpace(source[p]))
            ++p;
        tag.Start = p;
        while (p < tag.End && source[p] != '=' && !IsFoldingSpace(source[p]))
            ++p;
        tag.Name = source.substr(tag.Start, p - tag.Start);
        while (p < tag.End && IsFoldingSpace(source[p]))
            ++p;
        // White space may stand between the name and "=", but any other character there means no
        // value: "a b=1" is one tag named "a" without a value.
        tag.HasValue = p < tag.End && source[p] == '=';
        // Usable only together with HasValue; without it this can lie past End.
        tag.ValueStart = p + 1;
        if (each(tag))
            return;
        tagStart = tag.End + 1;
    }
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether a tag's value may be folded before item[p] without changing what a
// reader of the tag takes from it.
bool CanFoldBefore(std::string_view tag, std::string_view item, size_t p) {
    // item is the whole "name=value" text. No cut is allowed directly after the "=", so the name
    // never stands on a line without some of its value, nor at the end, which would leave an empty
    // piece.
    const size_t valueStart = item.find('=') + 1;
    if (p <= valueStart || p >= item.size())
        return false;
    if (tag == "b" || tag == "bh")
        return true;
    if (tag == "h")
        return item[p - 1] == ':';
    if (tag == "z") {
        if (item[p - 1] == '|')
            return true;
        // Inside a copied value, not within its name nor within one "=XX".
        const size_t copyStart = std::max(item.rfind('|', p - 1) + 1, valueStart);
        // In "z=From:a=20b" the colon is at 6, so cuts up to 7 are refused. A cut at 8, before
        // "=20", is allowed; 9 and 10 would split the "=20"; 11, before "b", is allowed again.
        const size_t colon = item.find(':', copyStart);
        if (colon == std::string_view::npos || p <= colon + 1)
            return false;
        return item[p - 1] != '=' && !(p >= 2 && item[p - 2] == '=');
    }
    return false;
}

// Cuts an item into pieces of about width characters at the places it may fold.
std::vector<std::string> FoldItem(std::string_view tag, std::string_view item, size_t width) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (item.size() - start > width) {
        // Zero can stand for "not found" because a cut always lies beyond start. The search goes
        // back from the full width first and looks further on only when that fails, so a piece
        // exceeds width only if it has no earlier place to fold. "h=from:to:subject" with width 8
        // becomes "h=from:", "to:" and "subject".
        size_t at = 0;
        for (size_t p = start + width; p > start && at == 0; --p)
            if (CanFoldBefore(tag, item, p))
                at = p;
        for (size_t p = start + width + 1; p < item.size() && at == 0; ++p)
            if (CanFoldBefore(tag, item, p))
                at = p;
        // With no place left to fold, the rest stays whole, however long it is.
        if (at == 0)
            break;
        pieces.emplace_back(item.substr(start, at - start));
        start = at;
    }
    pieces.emplace_back(item.substr(start));
    return pieces;
}

} // namespace

TqmCharSet TqmDkimHeaderFieldList::GetItemDelimiters() const {
    return TqmCharSet(";");
}

TqmCharSet TqmDkimHeaderFieldList::GetQuoteSymbols() const {
    return TqmCharSet();
}

std::string TqmDkimHeaderFieldList::GetFieldValue(int index) const {
    if (!ValidIndex(index))
        return {};
    int line = GetFieldStart(index);
    std::string value(TrimmedView(Source()->Line(line).substr(FieldList().Line(index).size() + 1)));
    while (IsContinuation(++line))
        value += TrimmedView(Source()->Line(line));
    return value;
}

void TqmDkimHeaderFieldList::GetItemPosition(std::string_view source, std::string_view itemName,
                                             std::string& value, int& itemPos,
                                             int& itemLength) const {
    // These values are also the answer for a missing tag: itemPos counts from 1, so 0 means not
    // found. For "b" in "v=1; b=abc" the results are position 6, length 5 and value "abc".
    value.clear();
    itemPos = 0;
    itemLength = 0;
    ForEachTag(source, [&](const TTag& tag) {
        // An empty itemName matches the first tag, with or without a value, and then value
        // receives the whole tag. With a name, the first match wins over later duplicates.
        if (!itemName.empty() && !(tag.HasValue && AsciiSameText(tag.Name, itemName)))
            return false;
        itemPos = int(tag.Start) + 1;
        itemLength = int(tag.End - tag.Start);
        const size_t from = itemName.empty() ? tag.Start : tag.ValueStart;
        value = std::string(source.substr(from, tag.End - from));
        return true;
    });
}

std::vector<std::pair<std::string_view, std::string_view>>
TqmDkimHeaderFieldList::GetItems(std::string_view source) const {
    // The pairs are views into source, so the caller must keep that text alive and unchanged while
    // using them.
    std::vector<std::pair<std::string_view, std::string_view>> items;
    ForEachTag(source, [&](const TTag& tag) {
        if (tag.HasValue)
            items.emplace_back(tag.Name, source.substr(tag.ValueStart, tag.End - tag.ValueStart));
        // Returning false keeps the scan going to the last tag.
        return false;
    });
    return items;
}

std::string TqmDkimHeaderFieldList::ClearItemValue(std::string_view source,
                                                   std::string_view itemName) const {
    std::string result(source);
    std::string value;
    int pos = 0;
    int length = 0;
    GetItemPosition(source, itemName, value, pos, length);
    if (pos == 0)
        return result;
    // The value reaches to the end of its item, so its size gives its start. In "v=1; b=abc" the
    // item ends at 6 - 1 + 5 = 10 and the value starts at 10 - 3 = 7.
    const size_t itemEnd = size_t(pos - 1 + length);
    const size_t valueStart = itemEnd - value.size();
    size_t valueEnd = itemEnd;
    while (valueEnd > valueStart && IsFoldingSpace(result[valueEnd - 1]))
        --valueEnd;
    result.erase(valueStart, valueEnd - valueStart);
    return result;
}

void TqmDkimHeaderFieldList::InsertFieldItem(int index, const std::string& itemName,
                                             const std::string& value, bool onNewLine) {
    if (!ValidIndex(index))
        return;
    const std::string item = JoinLineBreaks(JoinItem(itemName, TrimValue(value)));
    const int last = GetFieldEnd(index);
    std::string line = (*Source())[last];
    // The value so far, not the line: a tag value may end in ":" (h=From:) just
    // as the field's name does.
    const std::string sofar = GetFieldValue(index);
    if (!sofar.empty() && sofar.back() != ';')
        line += ';';
    const int limit = CharsPerLine();
    // Room is left for the ";" that the next item puts after this one.
    const bool fits = limit <= 0 || line.size() + 1 + item.size() + 1 <= size_t(limit);
    // With a limit of 20, a line of 10 and an item of 8 still fit: 10 + 1 for the space + 8 + 1
    // for a later ";" is exactly 20. A limit of zero or less means no limit.
    if (!onNewLine && fits) {
        Source()->SetStrings(last, line + " " + item);
        return;
    }
    // The old last line is written back even though the item goes below it, because it may just
    // have gained the ";" that closes the previous tag.
    Source()->SetStrings(last, line);
    int at = last + 1;
    // The two characters taken off are the tab before a piece and the ";" that may follow the last
    // one. Limits too small for that leave the item in one piece.
    const size_t width = limit > 2 ? size_t(limit - 2) : item.size();
    // CanFoldBefore compares tag names in lower case, so the name is lowered for it while the item
    // keeps its spelling.
    for (const std::string& piece : FoldItem(AsciiLowerCase(itemName), item, width))
        InsertSourceLine(at, "\t" + piece);
}

// A field name may hold "=" (RFC 5322 allows it), so an entry "name=index" is
// split at its last "=": the index is digits only.
int TqmDkimHeaderFieldList::FindUsedFieldIndex(std::string_view key, int& fieldIndex) const {
    for (int entry = 0; entry < FUsedFieldIndexes.Count(); ++entry) {
        const std::string_view line = FUsedFieldIndexes.Line(entry);
        const size_t equals = line.rfind('=');
        if (equals == std::string_view::npos || line.substr(0, equals) != key)
            continue;
        const std::string_view digits = line.substr(equals + 1);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), fieldIndex);
        // The number must take up all the text after the "="; otherwise the search moves on to
        // later entries. fieldIndex is meaningful only when the result is not -1.
        if (error == std::errc() && end == digits.data() + digits.size())
            return entry;
    }
    return -1;
}

int TqmDkimHeaderFieldList::FindFieldAbove(std::string_view key, int below) const {
    // The min keeps a remembered index from reaching past the end if the header has become shorter
    // since.
    for (int i = std::min(below, Count()) - 1; i >= 0; --i)
        if (TrimmedView(FieldList().Line(i)) == key)
            return i;
    return -1;
}

int TqmDkimHeaderFieldList::GetNextFieldIndex(std::string_view name) {
    const std::string key = AsciiLowerCase(TrimmedView(name));
    // With the names from, to, from in the list, calls for "From" give 2, then 0, then -1. The
    // entry stays at "from=0" after that, so further calls keep giving -1 until the list is reset.
    int usedIndex = 0;
    const int entry = FindUsedFieldIndex(key, usedIndex);
    const int i = FindFieldAbove(key, entry >= 0 ? usedIndex : Count());
    if (i < 0)
        return -1;
    const std::string line = key + "=" + std::to_string(i);
    if (entry >= 0)
        FUsedFieldIndexes.SetStrings(entry, line);
    else
        FUsedFieldIndexes.Add(line);
    return i;
}

void TqmDkimHeaderFieldList::GetFieldLinesWithoutValue(int index, std::string_view itemName,
                                                       TStrings& lines) const {
    lines.Clear();
    if (!ValidIndex(index))
        return;
    // As ClearFieldItemValue edits the field, without touching the source.
    std::string joined;
    const int start = GetFieldStart(index);
    const int end = GetFieldEnd(index);
    // The lines are joined first because a value may run over several of them; SetText splits the
    // result into lines again.
    for (int i = start; i <= end; ++i) {
        if (i > start)
            joined += "\r\n";
        joined += Source()->Line(i);
    }
    lines.SetText(ClearItemValue(joined, itemName));
    // An empty line would end the header early.
    for (int i = lines.Count() - 1; i > 0; --i)
        if (lines.Line(i).empty())
            lines.Delete(i);
}

std::string TqmDkimQuotedPrintableEncoder::Encode(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The two gaps in the ranges are ";" (0x3B), which would end the tag, and "=" (0x3D),
        // which starts an escape. A ";" therefore comes out as "=3B" and a space as "=20".
        if ((b >= 0x21 && b <= 0x3A) || b == 0x3C || (b >= 0x3E && b <= 0x7E)) {
            result += c;
        } else {
            result += '=';
            result += Hex[b >> 4];
            result += Hex[b & 15];
        }
    }
    return result;
}

std::string TqmDkimQuotedPrintableEncoder::Decode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '=') {
            result += text[i++];
            continue;
        }
        ++i; // the "="
        int high = -1;
        // i moves past the first digit only if it is valid, so text[i] below is the second digit
        // or the character that broke the sequence. "=3B" gives ";", "=3G" gives "=G", and a "="
        // or "=3" at the very end gives nothing.
        if (i < text.size() && (high = HexDigitValue(text[i])) >= 0)
            ++i;
        if (i >= text.size())
            break;
        const int low = high >= 0 ? HexDigitValue(text[i]) : -1;
        if (low >= 0) {
            result += char(high << 4 | low);
        } else {
            result += '=';
            result += text[i];
        }
        ++i;
    }
    return result;
}

void InsertDkimField(TStrings& lines, int index, std::string_view name, std::string_view value) {
    std::vector<std::string> field;
    for (size_t start = 0;;) {
        const size_t end = value.find("\r\n", start);
        // For the last part end is npos, and substr cuts the oversized length down to what is
        // left. At least one part is always added, so field[0] exists even for an empty value.
        field.emplace_back(value.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 2;
    }
    field[0] = std::string(name) + ": " + field[0];
    // Inserting from the last part to the first at the same index leaves them in their right
    // order.
    for (size_t i = field.size(); i-- > 0;)
        lines.Insert(index, field[i]);
}

} // namespace qm
