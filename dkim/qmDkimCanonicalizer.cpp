/*
 * Puts header fields and message bodies into the exact byte form that DKIM hashes and signs. The
 * base class walks the lines and joins the pieces, while the derived classes decide how a name, a
 * value and a body line look. Body and header calls each parse the lines into a field list of
 * their own, and continuation lines are then read back from that list's source.
 */
#include "dkim/qmDkimCanonicalizer.h"

namespace {

bool IsFoldingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Every run of white space becomes one space; a run at the end is dropped.
void AppendCompressed(std::string& out, std::string_view text) {
    size_t i = 0;
    const size_t size = text.size();
    while (i < size) {
        // With " a \t b " the first pass writes " a", the second turns the three blanks into one
        // and writes " b", and the third finds only blanks up to the end and returns: " a b".
        size_t word = i;
        while (word < size && IsFoldingSpace(text[word]))
            ++word;
        if (word == size)
            return;
        // A leading run also leaves one space, as body lines need; header values strip theirs
        // before the call.
        if (word > i)
            out += ' ';
        size_t end = word;
        while (end < size && !IsFoldingSpace(text[end]))
            ++end;
        out.append(text.data() + word, end - word);
        i = end;
    }
}

// The view points into the list's source line, so it holds only while that line is unchanged. The
// extra 1 skips the colon: "Subject: Hi" gives " Hi".
std::string_view TextAfterName(const TqmDkimHeaderFieldList& list, int index) {
    const std::string& first = (*list.Source())[list.GetFieldStart(index)];
    return std::string_view(first).substr(list.FieldList()[index].size() + 1);
}

} // namespace

std::string TqmDkimCanonicalizer::CanonicalizeBody(TStrings& lines) {
    TqmDkimHeaderFieldList list;
    const int headerEnd = list.Parse(0, lines);
    // The line at HeaderEnd is the empty line that separates the body.
    const int first = headerEnd + 1;
    size_t size = 0;
    for (int i = first; i < lines.Count(); ++i)
        size += lines[i].size() + 2;
    std::string text;
    text.reserve(size);
    // End of the last non-empty line, CRLF included. For "a", "", "b", "", "" it stops at 8 and
    // the resize cuts the last 4 bytes, while the empty line in the middle stays.
    size_t contentEnd = 0;
    for (int i = first; i < lines.Count(); ++i) {
        const size_t lineStart = text.size();
        AppendBodyLine(text, lines[i]);
        // Judged on what was appended, so a line of blanks counts as empty under "relaxed" but not
        // under "simple".
        const bool empty = text.size() == lineStart;
        text += "\r\n";
        if (!empty)
            contentEnd = text.size();
    }
    // Empty lines at the end of the body are not part of it.
    text.resize(contentEnd);
    return text.empty() ? EmptyBody() : text;
}

std::string TqmDkimCanonicalizer::CanonicalizeHeaders(TStrings& lines, const TStrings& names) {
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    // The list remembers which occurrences were handed out, so the whole loop must share one list,
    // freshly reset.
    list.ResetFieldIndexes();
    std::string text;
    for (int i = 0; i < names.Count(); ++i) {
        const int index = list.GetNextFieldIndex(names[i]);
        if (index >= 0)
            text += CanonicalizeField(list, index);
    }
    return text;
}

std::string TqmDkimCanonicalizer::CanonicalizeHeader(TStrings& lines, const std::string& name) {
    return CanonicalizeHeaders(lines, TStringList{name});
}

std::string TqmDkimCanonicalizer::CanonicalizeField(const TqmDkimHeaderFieldList& list, int index) {
    return CanonicalizeHeaderName(list.GetFieldName(index)) + ":" +
           CanonicalizeHeaderValue(list, index);
}

std::string TqmDkimSimpleCanonicalizer::CanonicalizeHeaderValue(const TqmDkimHeaderFieldList& list,
                                                                int index) {
    // Folding is kept: every continuation line follows unchanged with its own CRLF.
    std::string value(TextAfterName(list, index));
    value += "\r\n";
    for (int line = list.GetFieldStart(index) + 1; line <= list.GetFieldEnd(index); ++line) {
        value += (*list.Source())[line];
        value += "\r\n";
    }
    return value;
}

void TqmDkimCanonicalizer::AppendBodyLine(std::string& text, const std::string& line) {
    text += CanonicalizeBodyLine(line);
}

void TqmDkimRelaxedCanonicalizer::AppendBodyLine(std::string& text, const std::string& line) {
    AppendCompressed(text, line);
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeBodyLine(const std::string& line) {
    std::string result;
    result.reserve(line.size());
    AppendCompressed(result, line);
    return result;
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeHeaderValue(const TqmDkimHeaderFieldList& list,
                                                                 int index) {
    // Unfolded: the continuation lines' leading blanks stay and compress with
    // their neighbours.
    std::string unfolded(TextAfterName(list, index));
    for (int line = list.GetFieldStart(index) + 1; line <= list.GetFieldEnd(index); ++line)
        unfolded += (*list.Source())[line];
    std::string_view text = unfolded;
    // AppendCompressed would keep one space here, but "relaxed" allows none after the colon: "  a"
    // continued by "\tb " ends as "a b" and CRLF.
    while (!text.empty() && IsFoldingSpace(text.front()))
        text.remove_prefix(1);
    std::string value;
    value.reserve(text.size() + 2);
    AppendCompressed(value, text);
    value += "\r\n";
    return value;
}

std::string TqmDkimRelaxedCanonicalizer::CanonicalizeHeaderName(const std::string& name) {
    std::string result = TqmDkimHeaderFieldList::TrimValue(name);
    // Only ASCII letters change, so the result doesn't depend on the locale.
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return result;
}
