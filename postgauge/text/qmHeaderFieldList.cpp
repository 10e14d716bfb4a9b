/*
 * Keeps an index of the fields in a message header held as lines in a string list, and edits those
 * lines in place. Parse stores each field's lower-cased name with the number of its first line;
 * values and continuation lines are read from the source when asked for, so the source list must
 * outlive its use here. Inserting, removing or rewriting a whole field changes the lines and then
 * parses again from the same start, so field indexes and line numbers obtained earlier may no
 * longer hold. Items inside a field, such as name=value parts, are found by a text scan that
 * reports 1-based positions, with 0 for not found.
 */
#include "postgauge/text/qmHeaderFieldList.h"

#include <algorithm>
#include <functional>

namespace qm {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The cast matters: where char is signed, bytes from 0x80 up would compare below the blank and be
// cut off as if they were white space. Control characters go as well as blanks.
std::string TrimRight(std::string_view text) {
    size_t e = text.size();
    while (e > 0 && static_cast<unsigned char>(text[e - 1]) <= ' ')
        --e;
    return std::string(text.substr(0, e));
}

} // namespace

std::string TqmHeaderFieldList::TrimValue(std::string_view text) {
    size_t b = 0;
    while (b < text.size() && static_cast<unsigned char>(text[b]) <= ' ')
        ++b;
    return TrimRight(text.substr(b));
}

// Turns text into a single line. A run of CR and LF becomes one space, but only between two pieces
// of text: "a\r\nb" gives "a b", "a\r\n b" keeps just its own blank, and breaks at the very start
// or end vanish.
std::string TqmHeaderFieldList::JoinLineBreaks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\r' && text[i] != '\n') {
            result += text[i++];
            continue;
        }
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n'))
            ++i;
        if (i < text.size() && !IsBlank(text[i]) && !result.empty())
            result += ' ';
    }
    return result;
}

TqmCharSet TqmHeaderFieldList::GetQuoteSymbols() const {
    return TqmCharSet("\"'");
}

// Either character ends an unquoted item when reading, whereas writing and removing items work
// with the one FItemDelimiter.
TqmCharSet TqmHeaderFieldList::GetItemDelimiters() const {
    return TqmCharSet(",;");
}

TqmCharSet TqmHeaderFieldList::GetSpecialSymbols() const {
    return TqmCharSet("\"'(),;<>");
}

TqmCharSet TqmHeaderFieldList::GetWhiteSpaces() const {
    return TqmCharSet("\t\n\r ");
}

// A line belongs to the field above it when it starts with a space or tab. The end of the list and
// an empty line both answer false, which is what stops the loops that walk or delete a field's
// lines.
bool TqmHeaderFieldList::IsContinuation(int lineIndex) const {
    if (lineIndex >= FSource->Count())
        return false;
    const std::string_view line = FSource->Line(lineIndex);
    return !line.empty() && IsBlank(line[0]);
}

// Reads from startIndex up to the first empty line or the end of the list and returns that line
// number, which is also kept as FHeaderEnd, the place where new fields go. Lines without a colon
// get no entry, and repeated names each get their own.
int TqmHeaderFieldList::Parse(int startIndex, TStrings& source) {
    FHeaderStart = startIndex;
    FFieldList.Clear();
    FSource = &source;
    int i = std::max(startIndex, 0);
    for (; i < source.Count(); ++i) {
        // Read in place: the list would otherwise keep a string of every header line.
        const std::string_view line = source.Line(i);
        if (line.empty())
            break;
        if (IsBlank(line[0]))
            continue;
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            FFieldList.AddObject(AsciiLowerCase(line.substr(0, colon)), i);
    }
    FHeaderEnd = i;
    return FHeaderEnd;
}

// Parse stored the names in lower case, so lowering the argument makes the match case-insensitive.
// With repeated fields the first one wins; -1 means there is none.
int TqmHeaderFieldList::GetFieldIndex(std::string_view name) const {
    const std::string lower = AsciiLowerCase(name);
    for (int i = 0; i < Count(); ++i)
        if (FFieldList[i] == lower)
            return i;
    return -1;
}

int TqmHeaderFieldList::GetFieldStart(int index) const {
    return ValidIndex(index) ? int(FFieldList.Objects(index)) : -1;
}

// Number of the field's last line, inclusive; equal to GetFieldStart when the field is not folded.
int TqmHeaderFieldList::GetFieldEnd(int index) const {
    if (!ValidIndex(index))
        return -1;
    int last = GetFieldStart(index);
    while (IsContinuation(last + 1))
        ++last;
    return last;
}

// The index holds the name in lower case, so its length is used to cut the name out of the source
// line with its original capitals.
std::string TqmHeaderFieldList::GetFieldName(int index) const {
    if (!ValidIndex(index))
        return {};
    return std::string(
        FSource->Line(GetFieldStart(index)).substr(0, FFieldList.Line(index).size()));
}

void TqmHeaderFieldList::GetFieldLines(int index, TStrings& lines) const {
    lines.Clear();
    if (!ValidIndex(index))
        return;
    for (int i = GetFieldStart(index); i <= GetFieldEnd(index); ++i)
        lines.Add((*FSource)[i]);
}

// Joins the field's lines into one value. A continuation's leading tab is dropped but a leading
// space stays as the separator: "To: a," followed by "\tb" gives "a,b", followed by " b" gives "a,
// b".
std::string TqmHeaderFieldList::UnfoldFieldValue(int index, bool commaAfterAngle) const {
    if (!ValidIndex(index))
        return {};
    int line = GetFieldStart(index);
    // The extra 1 skips the colon, which Parse found right after the name.
    std::string value = (*FSource)[line].substr(FFieldList[index].size() + 1);
    if (!value.empty() && IsBlank(value[0]))
        value.erase(0, 1);
    while (IsContinuation(++line)) {
        const std::string& text = (*FSource)[line];
        // Supplies the separator between addresses written one per line, where a line ends in '>'
        // with no comma after it.
        if (commaAfterAngle && !value.empty() && value.back() == '>')
            value += ',';
        value.append(text, text[0] == '\t' ? 1 : 0);
    }
    return value;
}

std::string TqmHeaderFieldList::GetFieldValue(int index) const {
    return UnfoldFieldValue(index, false);
}

std::string TqmHeaderFieldList::GetDecodedFieldValue(int index) const {
    return TrimValue(GetFieldValue(index));
}

std::string TqmHeaderFieldList::GetFieldValueByName(std::string_view name) const {
    return GetDecodedFieldValue(GetFieldIndex(name));
}

// Looks for itemName followed by optional white space and '=', and returns that whole stretch, so
// its length tells the caller where the value starts. The comparison is case-sensitive;
// GetItemPosition lowers both sides first.
std::string TqmHeaderFieldList::FindItem(std::string_view source, std::string_view itemName,
                                         int& pos) const {
    pos = 0;
    if (itemName.empty())
        return {};
    const TqmCharSet spaces = GetWhiteSpaces();
    size_t i = 0;
    size_t k = 0;
    while (i < source.size()) {
        if (source[i] != itemName[k]) {
            // The mismatching character is not tried again as a start.
            k = 0;
            ++i;
            continue;
        }
        ++i;
        if (++k < itemName.size())
            continue;
        const size_t start = i - k;
        while (i < source.size() && CharInSet(source[i], spaces))
            ++i;
        if (i < source.size() && source[i] == '=') {
            pos = int(start) + 1;
            return std::string(source.substr(start, i + 1 - start));
        }
        // The name stood there without '=', so it was only a word, and the search goes on behind
        // it: in "charset; charset=x" the second one is found and pos is 10.
        k = 0;
    }
    return {};
}

// Finds an item and its raw value, quotes included. itemPos is 1-based and itemLength covers name,
// '=' and value but not the delimiter. For name in a; name="x;y"; z=1 the position is 4, the value
// "x;y" with its quotes, and the length 5 + 5 = 10.
void TqmHeaderFieldList::GetItemPosition(std::string_view source, std::string_view itemName,
                                         std::string& value, int& itemPos, int& itemLength) const {
    std::string prefix;
    int pos = 0;
    // An empty name stands for the leading item that has no name: "text/plain; charset=x" gives
    // "text/plain", position 1, length 10.
    if (itemName.empty() && !source.empty())
        pos = 1;
    else
        prefix = FindItem(AsciiLowerCase(source), AsciiLowerCase(itemName), pos);
    value.clear();
    itemPos = 0;
    itemLength = 0;
    if (pos <= 0)
        return;
    itemPos = pos;
    // Holds when the loop below meets neither a closing quote nor a delimiter: the item then runs
    // to the end of source.
    itemLength = int(source.size()) - pos + 1;
    value = std::string(source.substr(pos - 1 + prefix.size()));

    const TqmCharSet quotes = GetQuoteSymbols();
    const TqmCharSet delimiters = GetItemDelimiters();
    char quote = 0;
    for (size_t j = 0; j < value.size(); ++j) {
        const char c = value[j];
        // Inside quotes only the same quote character closes the value, so delimiters and the
        // other kind of quote count as text there.
        if (quote == 0 && CharInSet(c, quotes)) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            value.resize(j + 1);
            itemLength = int(prefix.size() + j + 1);
            return;
        } else if (quote == 0 && CharInSet(c, delimiters)) {
            value.resize(j);
            itemLength = int(prefix.size() + j);
            return;
        }
    }
}

std::string TqmHeaderFieldList::GetItemValue(std::string_view source,
                                             std::string_view itemName) const {
    std::string value;
    int pos = 0;
    int length = 0;
    GetItemPosition(source, itemName, value, pos, length);
    return ItemValueText(value);
}

std::string TqmHeaderFieldList::ItemValueText(std::string_view value) const {
    std::string text = TrimValue(value);
    const TqmCharSet quotes = GetQuoteSymbols();
    // The size test keeps a lone quote character from being taken for both ends of a pair.
    if (text.size() >= 2 && CharInSet(text.front(), quotes) && CharInSet(text.back(), quotes))
        text = text.substr(1, text.size() - 2);
    return text;
}

void TqmHeaderFieldList::GetItemSpan(std::string_view source, std::string_view itemName, int& pos,
                                     int& length) const {
    std::string value;
    GetItemPosition(source, itemName, value, pos, length);
}

// Cuts the item with its delimiter and the white space before it. With ';' as FItemDelimiter,
// taking charset out of "text/plain; charset=x; name=y" leaves "text/plain; name=y".
std::string TqmHeaderFieldList::RemoveItem(std::string_view source,
                                           std::string_view itemName) const {
    std::string result(source);
    int p = 0;
    int l = 0;
    GetItemSpan(result, itemName, p, l);
    if (p == 0 || l == 0)
        return result;
    const int size = int(result.size());
    if (p + l <= size && result[p + l - 1] == FItemDelimiter)
        ++l;
    const TqmCharSet spaces = GetWhiteSpaces();
    // When nothing but white space follows, the delimiter before the item would be left dangling,
    // so the loop below takes it too: "text/plain; name=y" without name becomes "text/plain".
    // White space here includes CR and LF, so a fold in front of the item goes with it.
    bool atEnd = true;
    for (int i = p + l - 1; i < size && atEnd; ++i)
        atEnd = CharInSet(result[i], spaces);
    while (p > 1) {
        const char c = result[p - 2];
        if (!CharInSet(c, spaces) && !(atEnd && c == FItemDelimiter))
            break;
        --p;
        ++l;
    }
    result.erase(p - 1, l);
    return result;
}

// Keeps the "name=" part and erases the rest of the item: "name=abc" has length 8 and keep 5, so
// three characters go.
std::string TqmHeaderFieldList::ClearItemValue(std::string_view source,
                                               std::string_view itemName) const {
    std::string result(source);
    int p = 0;
    int l = 0;
    GetItemSpan(result, itemName, p, l);
    const int keep = int(JoinItem(itemName, "").size());
    if (p > 0 && l > keep)
        result.erase(p - 1 + keep, l - keep);
    return result;
}

// Moves index past the new line, so successive calls insert lines in order, and keeps FHeaderEnd
// on the line that ends the header. The field list is not touched.
void TqmHeaderFieldList::InsertSourceLine(int& index, const std::string& line) {
    FSource->Insert(index++, line);
    ++FHeaderEnd;
}

void TqmHeaderFieldList::InsertLines(int index, const TStrings& lines) {
    for (int i = 0; i < lines.Count(); ++i)
        InsertSourceLine(index, lines[i]);
}

// Each deletion moves the next line up to start, so the same number is tested again. FHeaderEnd
// and the field list are left stale; callers must Parse afterwards.
void TqmHeaderFieldList::DeleteFieldLines(int index) {
    if (!ValidIndex(index))
        return;
    const int start = GetFieldStart(index);
    FSource->Delete(start);
    while (IsContinuation(start))
        FSource->Delete(start);
}

// Cuts text into pieces of nearly equal length, regardless of blanks, and inserts each as a line.
// FCharsPerLine must be above 0 because it is a divisor.
void TqmHeaderFieldList::InsertFolded(int& index, std::string_view text,
                                      std::string_view nextPrefix, std::string_view firstPrefix) {
    const int len = int(text.size()) + 1;
    const int count = len / FCharsPerLine + (len % FCharsPerLine > 0 ? 1 : 0);
    // Rounding down can leave a short tail: 79 characters at 39 per line give len 80, count 3 and
    // chunk 26, so three pieces of 26 and one of a single character.
    const int chunk = std::max(len / count, 1);
    const TqmCharSet specials = GetSpecialSymbols();
    for (int from = 1; from < len; from += chunk) {
        const std::string piece(text.substr(from - 1, chunk));
        // A tail that is just a quote, bracket or delimiter is put on the previous line instead of
        // getting a line of its own.
        if (piece.size() == 1 && CharInSet(piece[0], specials) && index > 1)
            FSource->SetStrings(index - 1, (*FSource)[index - 1] + piece);
        else
            InsertSourceLine(index, std::string(from == 1 ? firstPrefix : nextPrefix) + piece);
    }
}

// Folds only at spaces, and the space stays at the front of the next piece, where it marks a
// continuation line. With a limit of 10, "To: aaa, bbb, ccc" becomes "To: aaa," and " bbb, ccc".
void TqmHeaderFieldList::InsertFoldedAtBlanks(int& index, std::string_view line) {
    // The first piece keeps at least 'Name: x'; every piece ends on a non-blank
    // and leaves a non-blank for the next one.
    const size_t colon = line.find(':');
    size_t minBreak = colon == std::string_view::npos ? 1 : colon + 2;
    const auto limit = size_t(FCharsPerLine);
    while (line.size() > limit) {
        const size_t lastText = line.find_last_not_of(" \t");
        auto isBreak = [&](size_t p) {
            return line[p] == ' ' && !IsBlank(line[p - 1]) && p < lastText;
        };
        size_t at = 0;
        // Takes the last break that keeps the piece within the limit. minBreak is at least 1, so
        // the unsigned p cannot wrap and line[p - 1] exists.
        for (size_t p = std::min(limit, line.size() - 1); p >= minBreak && at == 0; --p)
            if (isBreak(p))
                at = p;
        // No break fits, so the first one beyond the limit is used: an overlong line is preferred
        // to a cut word. With none at all, the rest goes out as one line.
        for (size_t p = std::max(limit + 1, minBreak); p < line.size() && at == 0; ++p)
            if (isBreak(p))
                at = p;
        if (at == 0)
            break;
        InsertSourceLine(index, std::string(line.substr(0, at)));
        line.remove_prefix(at);
        // Later pieces begin with the space of the last break; breaking at 0 again would make no
        // progress.
        minBreak = 1;
    }
    InsertSourceLine(index, std::string(line));
}

// Inserts a field before line index and returns the new end of the header. Line breaks are joined
// first, so the text cannot bring additional lines into the header, and empty text inserts
// nothing.
int TqmHeaderFieldList::InsertField(int index, const std::string& line, bool fold) {
    if (FSource == nullptr)
        return FHeaderEnd;
    const std::string text = JoinLineBreaks(line);
    if (text.empty())
        return FHeaderEnd;
    // Keeps the insertion from landing behind the empty line that ends the header.
    index = std::clamp(index, 0, FHeaderEnd);
    if (fold && FCharsPerLine > 0)
        InsertFoldedAtBlanks(index, text);
    else
        InsertSourceLine(index, text);
    return Parse(FHeaderStart, *FSource);
}

// Appends an item to the field's last line, or puts it on new continuation lines when asked to or
// when it does not fit. An empty value is written as "name=".
void TqmHeaderFieldList::InsertFieldItem(int index, const std::string& itemName,
                                         const std::string& value, bool onNewLine) {
    if (!ValidIndex(index))
        return;
    const std::string item = JoinLineBreaks(JoinItem(itemName, TrimValue(value)));
    const int last = GetFieldEnd(index);
    std::string line = (*FSource)[last];
    const std::string trimmed = TrimRight(line);
    // No delimiter is added after the bare "Name:", after one already there, or on a blank line.
    if (!TrimValue(line).empty() && trimmed.back() != ':' && trimmed.back() != FItemDelimiter)
        line += FItemDelimiter;
    // The 2 covers the joining space and one spare column: at 76 per line, a 40-character line
    // takes an item of up to 34. A line starting with "\t " is a later piece written by
    // InsertFolded and is not extended.
    const bool fits =
        FCharsPerLine <= 0 ||
        (size_t(FCharsPerLine) >= line.size() + item.size() + 2 && line.compare(0, 2, "\t ") != 0);
    if (!onNewLine && fits) {
        FSource->SetStrings(last, line + " " + item);
        return;
    }
    // Stored even though the item goes elsewhere, because line may have gained the delimiter.
    FSource->SetStrings(last, line);
    int at = last + 1;
    if (FCharsPerLine <= 0)
        InsertSourceLine(at, "\t" + item);
    else
        InsertFolded(at, item, "\t ", "\t");
}

void TqmHeaderFieldList::AddField(const std::string& name, const std::string& value) {
    if (!value.empty())
        InsertField(FHeaderEnd, FormatField(name, value), true);
}

void TqmHeaderFieldList::AddNonFoldedField(const std::string& name, const std::string& value) {
    if (!value.empty())
        InsertField(FHeaderEnd, FormatField(name, value), false);
}

void TqmHeaderFieldList::AddUniqueField(const std::string& name, const std::string& value) {
    if (!value.empty() && GetFieldIndex(name) < 0)
        AddField(name, value);
}

void TqmHeaderFieldList::AddEmptyField(const std::string& name) {
    InsertField(FHeaderEnd, name + ":", true);
}

void TqmHeaderFieldList::InsertEmptyField(int lineIndex, const std::string& name) {
    InsertField(lineIndex, name + ":", true);
}

// FHeaderEnd moves on with each insertion, so the lines keep their order. Empty lines are skipped
// by InsertField, and a line starting with a blank continues the field before it.
void TqmHeaderFieldList::AddFields(const TStrings& lines) {
    for (int i = 0; i < lines.Count(); ++i)
        InsertField(FHeaderEnd, lines[i], true);
}

// Makes sure an empty line closes the header. FHeaderEnd is not moved, so fields added later still
// go in front of that line, and a second call adds nothing.
void TqmHeaderFieldList::AddEndOfHeader() {
    if (FSource == nullptr || FSource->Empty() || FHeaderEnd < 0)
        return;
    if (FHeaderEnd < FSource->Count()) {
        if (!(*FSource)[FHeaderEnd].empty())
            FSource->Insert(FHeaderEnd, "");
    } else if (!(*FSource)[FSource->Count() - 1].empty()) {
        FSource->Add("");
    }
}

void TqmHeaderFieldList::AddFieldItem(int index, const std::string& itemName,
                                      const std::string& value, bool onNewLine) {
    if (!TrimValue(value).empty())
        InsertFieldItem(index, itemName, value, onNewLine);
}

void TqmHeaderFieldList::AddFieldItem(std::string_view fieldName, const std::string& itemName,
                                      const std::string& value, bool onNewLine) {
    AddFieldItem(GetFieldIndex(fieldName), itemName, value, onNewLine);
}

// The blank test in AddFieldItem sees the quoted text, not value itself.
void TqmHeaderFieldList::AddQuotedFieldItem(int index, const std::string& itemName,
                                            const std::string& value, bool onNewLine) {
    AddFieldItem(index, itemName, QuoteText(value), onNewLine);
}

void TqmHeaderFieldList::AddQuotedFieldItem(std::string_view fieldName, const std::string& itemName,
                                            const std::string& value, bool onNewLine) {
    AddQuotedFieldItem(GetFieldIndex(fieldName), itemName, value, onNewLine);
}

// Goes straight to InsertFieldItem, since AddFieldItem drops blank values.
void TqmHeaderFieldList::AddEmptyFieldItem(int index, const std::string& itemName, bool onNewLine) {
    InsertFieldItem(index, itemName, "", onNewLine);
}

void TqmHeaderFieldList::AddEmptyFieldItem(std::string_view fieldName, const std::string& itemName,
                                           bool onNewLine) {
    AddEmptyFieldItem(GetFieldIndex(fieldName), itemName, onNewLine);
}

void TqmHeaderFieldList::RemoveField(int index) {
    if (!ValidIndex(index))
        return;
    DeleteFieldLines(index);
    Parse(FHeaderStart, *FSource);
}

void TqmHeaderFieldList::RemoveField(std::string_view name) {
    RemoveField(GetFieldIndex(name));
}

// Hands the field to edit as one text, name and folds included, so that an item can be found
// whichever line it is on, then replaces the old lines with the result.
void TqmHeaderFieldList::EditFieldText(int index,
                                       const std::function<std::string(std::string_view)>& edit) {
    if (!ValidIndex(index))
        return;
    TStringList lines;
    GetFieldLines(index, lines);
    std::string joined = lines.Text();
    joined.resize(joined.size() - 2); // the CRLF after the last line
    TStringList edited;
    edited.SetText(edit(joined));
    // An empty line would end the header early.
    for (int i = edited.Count() - 1; i > 0; --i)
        if (edited[i].empty())
            edited.Delete(i);
    const int start = GetFieldStart(index);
    DeleteFieldLines(index);
    InsertLines(start, edited);
    Parse(FHeaderStart, *FSource);
}

void TqmHeaderFieldList::RemoveFieldItem(int index, std::string_view itemName) {
    EditFieldText(index, [&](std::string_view text) { return RemoveItem(text, itemName); });
}

void TqmHeaderFieldList::RemoveFieldItem(std::string_view name, std::string_view itemName) {
    RemoveFieldItem(GetFieldIndex(name), itemName);
}

void TqmHeaderFieldList::ClearFieldItemValue(int index, std::string_view itemName) {
    EditFieldText(index, [&](std::string_view text) { return ClearItemValue(text, itemName); });
}

// An empty value gives "Name:" with no trailing space.
std::string TqmHeaderFieldList::FormatField(std::string_view name, std::string_view value) {
    std::string result(name);
    result += ':';
    if (!value.empty()) {
        result += ' ';
        result += value;
    }
    return result;
}

// A name that already ends in '=' does not get a second one, and an empty name yields the value
// alone, matching the nameless leading item in GetItemPosition.
std::string TqmHeaderFieldList::JoinItem(std::string_view name, std::string_view value) {
    std::string result(name);
    if (!name.empty() && name.back() != '=')
        result += '=';
    result += value;
    return result;
}

} // namespace qm
