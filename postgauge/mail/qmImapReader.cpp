/*
 * Cuts the bytes of an IMAP connection into whole responses and parses each one. Feed appends to
 * FInput; Next runs Gather, which moves lines into FText and literal bytes into FLiterals or the
 * OnLiteralData sink, and then hands both to Parse. The "{n}" markers stay in the text, and
 * TParser pairs them with the literals by order. Progress is kept in the fields between calls, so
 * a response may arrive in any number of reads; when Next returns nullopt, feed more and call it
 * again.
 */
#include "postgauge/mail/qmImapReader.h"

#include "postgauge/net/qmTcpClient.h"

#include <algorithm>
#include <cctype>

namespace qm {

namespace {

std::string Upper(std::string_view AText) {
    std::string result(AText);
    // The cast to uint8_t matters: toupper is undefined for a negative char, which bytes from 0x80
    // up can be.
    for (char& c : result)
        c = char(std::toupper(uint8_t(c)));
    return result;
}

bool SameText(std::string_view A, std::string_view B) {
    // Sizes are compared first because this form of std::equal reads as many characters from B as
    // A has.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
               return std::toupper(uint8_t(x)) == std::toupper(uint8_t(y));
           });
}

[[noreturn]] void RaiseSyntax(std::string_view AText) {
    // The quoted text is cut to 200 bytes so that a long response does not fill the error message.
    RaiseTcpClientError(std::string(SImapSyntaxError) + ": " + std::string(AText.substr(0, 200)),
                        cImapSyntaxError);
}

// Atoms stop at these; '[' opens a section that may hold blanks ("BODY[HEADER.FIELDS (A B)]").
bool EndsAtom(char c) {
    // ']' is in the set so that the 5 in "[UIDNEXT 5]" ends before the bracket, which Values(']')
    // then consumes.
    return c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\r' || c == '\n' ||
           c == ']';
}

// A recursive-descent parser with one cursor, FPos, that moves forward only. It holds a view and a
// reference, so the text and the literal vector must outlive it.
class TParser {
public:
    TParser(std::string_view AText, const std::vector<std::optional<std::string>>& ALiterals)
        : FText(AText), FLiterals(ALiterals) {}

    bool AtEnd() const { return FPos >= FText.size(); }
    char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }
    void SkipBlanks() {
        while (!AtEnd() && FText[FPos] == ' ')
            ++FPos;
    }
    std::string_view Rest() {
        std::string_view rest = FText.substr(std::min(FPos, FText.size()));
        FPos = FText.size();
        return rest;
    }

    // Up to the next blank, for tags and status words.
    std::string_view Word() {
        const size_t start = FPos;
        while (!AtEnd() && FText[FPos] != ' ')
            ++FPos;
        return FText.substr(start, FPos - start);
    }

    void Expect(char c) {
        if (Peek() != c)
            RaiseSyntax(FText);
        ++FPos;
    }

    TqmImapValue Value() {
        const char c = Peek();
        if (c == '(')
            return List(')');
        if (c == '"')
            return Quoted();
        // "~{" opens a literal too; a "~" followed by anything else begins an ordinary atom.
        if (c == '{' || (c == '~' && FPos + 1 < FText.size() && FText[FPos + 1] == '{'))
            return LiteralValue();
        return Atom();
    }

    // Values up to AClose (or the end when AClose is '\0').
    std::vector<TqmImapValue> Values(char AClose) {
        // Lists nest through Value, List and back to here. The closing character is consumed
        // before returning, so "(A (B))" leaves the cursor after the last bracket. Reaching the
        // end while a closer is still expected raises a syntax error.
        std::vector<TqmImapValue> values;
        for (;;) {
            SkipBlanks();
            if (AtEnd()) {
                if (AClose != '\0')
                    RaiseSyntax(FText);
                return values;
            }
            if (Peek() == AClose) {
                ++FPos;
                return values;
            }
            if (Peek() == ')' || Peek() == ']')
                RaiseSyntax(FText);
            values.push_back(Value());
        }
    }

    size_t Position() const { return FPos; }

private:
    TqmImapValue List(char AClose) {
        ++FPos;
        TqmImapValue value;
        value.Kind = TqmImapValueKind::List;
        value.Items = Values(AClose);
        return value;
    }

    TqmImapValue Quoted() {
        ++FPos;
        TqmImapValue value;
        value.Kind = TqmImapValueKind::String;
        for (;;) {
            if (AtEnd())
                RaiseSyntax(FText);
            // A backslash makes the next byte literal: "a\"b" yields a"b. A bare CR or LF inside
            // the quotes raises, as does a missing closing quote.
            const char c = FText[FPos++];
            if (c == '"')
                return value;
            if (c == '\r' || c == '\n')
                RaiseSyntax(FText);
            if (c == '\\') {
                if (AtEnd())
                    RaiseSyntax(FText);
                value.Text += FText[FPos++];
            } else {
                value.Text += c;
            }
        }
    }

    TqmImapValue LiteralValue() {
        // The marker must be followed by CRLF, which Gather keeps in the text. The cursor jumps
        // three characters from the brace, past "}\r\n". The size in the marker is not read again:
        // the n-th marker simply takes the n-th literal, and a marker without one raises.
        const size_t close = FText.find('}', FPos);
        if (close == std::string_view::npos || FText.substr(close + 1, 2) != "\r\n")
            RaiseSyntax(FText);
        FPos = close + 3;
        if (FLiteral >= FLiterals.size())
            RaiseSyntax(FText);
        const std::optional<std::string>& literal = FLiterals[FLiteral++];
        TqmImapValue value;
        value.Kind = TqmImapValueKind::String;
        value.Literal = true;
        // nullopt stands for a streamed literal, which keeps it apart from an empty one: "{0}"
        // gives an empty Text with Streamed false.
        value.Streamed = !literal.has_value();
        if (literal)
            value.Text = *literal;
        return value;
    }

    TqmImapValue Atom() {
        const size_t start = FPos;
        // A bracketed section is jumped over whole, so "BODY[HEADER.FIELDS (A B)]<0>" stays one
        // atom despite its blanks and parentheses. An atom of no characters raises; otherwise
        // Values would loop without advancing.
        while (!AtEnd() && !EndsAtom(FText[FPos])) {
            if (FText[FPos] == '[') {
                const size_t close = FText.find(']', FPos);
                if (close == std::string_view::npos)
                    RaiseSyntax(FText);
                FPos = close;
            }
            ++FPos;
        }
        // A section's partial range follows its bracket: "BODY[]<0>".
        if (FPos == start)
            RaiseSyntax(FText);
        TqmImapValue value;
        value.Text = std::string(FText.substr(start, FPos - start));
        // Only a bare NIL becomes Nil, in any case of letters; a quoted "NIL" goes through Quoted
        // and stays a string.
        value.Kind = SameText(value.Text, "NIL") ? TqmImapValueKind::Nil : TqmImapValueKind::Atom;
        if (value.IsNil())
            value.Text.clear();
        return value;
    }

    std::string_view FText;
    const std::vector<std::optional<std::string>>& FLiterals;
    size_t FPos = 0;
    // Index of the next literal to hand out, advanced by LiteralValue.
    size_t FLiteral = 0;
};

[[noreturn]] void RaiseTooLong() {
    RaiseTcpClientError(SImapResponseTooLong, cImapResponseTooLong);
}

bool IsStatusWord(const std::string& AWord) {
    return AWord == "OK" || AWord == "NO" || AWord == "BAD" || AWord == "PREAUTH" || AWord == "BYE";
}

// "[CODE args] text" after a status word.
void ParseStatusTail(TParser& AParser, TqmImapResponse& AResponse) {
    AParser.SkipBlanks();
    if (AParser.Peek() == '[') {
        AParser.Expect('[');
        // The name ends at a blank or ']', so "[ALERT]" gives the code ALERT and no arguments.
        const TqmImapValue name = AParser.Value();
        if (!name.IsAtom())
            RaiseSyntax(name.Text);
        AResponse.Code = Upper(name.Text);
        AResponse.CodeArgs = AParser.Values(']');
        AParser.SkipBlanks();
    }
    // The rest is taken raw, so quotes or brackets in the human-readable text cannot raise a
    // syntax error.
    AResponse.Text = std::string(AParser.Rest());
}

} // namespace

bool TqmImapValue::Is(std::string_view AText) const {
    return (IsAtom() || IsString()) && SameText(Text, AText);
}

int64_t TqmImapResponse::Number() const {
    // Eighteen digits at most, so the value cannot overflow int64_t in the loop below.
    if (Data.empty() || !Data[0].IsAtom() || Data[0].Text.empty() || Data[0].Text.size() > 18)
        return -1;
    int64_t value = 0;
    for (const char c : Data[0].Text) {
        if (!std::isdigit(uint8_t(c)))
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string TqmImapResponse::Name() const {
    // A leading number shifts the name by one: "* 3 EXISTS" reads index 1, "* LIST" index 0.
    const size_t index = Number() >= 0 ? 1 : 0;
    return index < Data.size() && Data[index].IsAtom() ? Upper(Data[index].Text) : std::string();
}

int64_t ImapLiteralSize(std::string_view ALine) {
    if (ALine.empty() || ALine.back() != '}')
        return -1;
    const size_t open = ALine.rfind('{');
    if (open == std::string_view::npos)
        return -1;
    // Expects the line without its CRLF. For "{12+}" the cut drops both braces and leaves "12+",
    // and the trailing sign is then removed to give 12. Searching for the last '{' lets anything,
    // such as "~", stand before it.
    std::string_view digits = ALine.substr(open + 1, ALine.size() - open - 2);
    if (!digits.empty() && (digits.back() == '+' || digits.back() == '-'))
        digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 18)
        return -1;
    int64_t size = 0;
    for (const char c : digits) {
        if (!std::isdigit(uint8_t(c)))
            return -1;
        size = size * 10 + (c - '0');
    }
    return size;
}

// The first byte or word picks the form: "+" is a continuation, "*" is untagged, and any other
// word is a tag that must be followed by OK, NO or BAD.
TqmImapResponse TqmImapReader::Parse(std::string_view AText,
                                     const std::vector<std::optional<std::string>>& ALiterals) {
    TParser parser(AText, ALiterals);
    TqmImapResponse response;
    if (parser.Peek() == '+') {
        response.Kind = TqmImapResponseKind::Continuation;
        parser.Expect('+');
        parser.SkipBlanks();
        response.Text = std::string(parser.Rest());
        return response;
    }
    const std::string_view tag = parser.Word();
    if (tag.empty())
        RaiseSyntax(AText);
    parser.SkipBlanks();
    if (tag != "*") {
        response.Kind = TqmImapResponseKind::Tagged;
        response.Tag = std::string(tag);
        response.Status = Upper(parser.Word());
        if (response.Status != "OK" && response.Status != "NO" && response.Status != "BAD")
            RaiseSyntax(AText);
        ParseStatusTail(parser, response);
        return response;
    }
    // The start is kept because the word may turn out to be data. For "* 3 EXISTS", "3" is no
    // status word, so a second parser starts again at "3 EXISTS". Word takes no literals, so that
    // parser begins with the first one.
    const size_t start = parser.Position();
    const std::string word = Upper(parser.Word());
    if (IsStatusWord(word)) {
        response.Status = word;
        ParseStatusTail(parser, response);
        return response;
    }
    TParser data(AText.substr(start), ALiterals);
    response.Data = data.Values('\0');
    return response;
}

void TqmImapReader::Feed(std::string_view AData) {
    // Used bytes are dropped only once the whole buffer is used up; until then FInputPos skips
    // them.
    if (FInputPos > 0 && FInputPos == FInput.size()) {
        FInput.clear();
        FInputPos = 0;
    }
    FInput.append(AData);
}

bool TqmImapReader::HasPending() const {
    return FInputPos < FInput.size() || !FText.empty() || FLiteralLeft > 0;
}

// Resets the input and the response under way; the size limit and both callbacks stay set.
void TqmImapReader::Clear() {
    FInput.clear();
    FInputPos = 0;
    FText.clear();
    FLiterals.clear();
    FLiteralLeft = 0;
    FLiteralStreamed = false;
}

void TqmImapReader::CheckSize() const {
    int64_t size = int64_t(FText.size());
    // Streamed literals count as zero, since their bytes are not kept in memory.
    for (const auto& literal : FLiterals)
        size += literal ? int64_t(literal->size()) : 0;
    if (FMaxResponseSize > 0 && size > FMaxResponseSize)
        RaiseTooLong();
}

// Alternates between literal bytes and lines. For "* 1 FETCH (BODY[] {3}\r\nabc)\r\n" the first
// line announces 3 bytes, the next pass takes "abc", and the line ")" announces none, which
// completes the response.
bool TqmImapReader::Gather() {
    for (;;) {
        if (FLiteralLeft > 0) {
            const size_t count =
                size_t(std::min<int64_t>(FLiteralLeft, int64_t(FInput.size() - FInputPos)));
            if (count == 0)
                return false;
            // Points into FInput, so the sink must use or copy the bytes during the call and must
            // not call Feed or Clear from it.
            const char* data = FInput.data() + FInputPos;
            if (FLiteralStreamed) {
                if (OnLiteralData)
                    OnLiteralData(data, count);
            } else {
                FLiterals.back()->append(data, count);
            }
            FInputPos += count;
            FLiteralLeft -= int64_t(count);
            if (!FLiteralStreamed)
                CheckSize();
            continue;
        }
        // A CR at the end of a read does not match, so the line waits for its LF.
        const size_t end = FInput.find("\r\n", FInputPos);
        if (end == std::string::npos) {
            // A line without its end counts too: a server must not fill the memory.
            if (FMaxResponseSize > 0 &&
                int64_t(FText.size() + FInput.size() - FInputPos) > FMaxResponseSize)
                RaiseTooLong();
            return false;
        }
        const std::string_view line(FInput.data() + FInputPos, end - FInputPos);
        FText.append(line);
        FText.append("\r\n");
        FInputPos = end + 2;
        CheckSize();
        const int64_t size = ImapLiteralSize(line);
        if (size < 0)
            return true;
        // An empty literal is not offered to the filter; it is stored as an empty string.
        FLiteralStreamed = size > 0 && StreamLiteral &&
                           StreamLiteral(std::string_view(FText).substr(0, FText.size() - 2), size);
        // The entry is added before its bytes arrive, so back() above is the literal being filled.
        FLiterals.push_back(FLiteralStreamed ? std::nullopt : std::optional<std::string>(""));
        FLiteralLeft = size;
    }
}

std::optional<TqmImapResponse> TqmImapReader::Next() {
    if (!Gather())
        return std::nullopt;
    // Both fields are emptied before Parse runs, so a syntax error does not leave this response
    // mixed into the following one.
    std::string text = std::move(FText);
    std::vector<std::optional<std::string>> literals = std::move(FLiterals);
    FText.clear();
    FLiterals.clear();
    // Drops the final CRLF, which Gather appended. Those after literal markers remain, because
    // LiteralValue demands them.
    text.resize(text.size() - 2);
    return Parse(text, literals);
}

} // namespace qm
