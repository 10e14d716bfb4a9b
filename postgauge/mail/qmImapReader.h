#pragma once
// The IMAP response grammar: bytes as the socket gives them, in any split,
// become tagged, untagged and continuation responses made of atoms, strings,
// literals, NIL and nested lists, with their response codes. A literal may go
// to a sink as it arrives instead of into memory.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A response that breaks the grammar; the connection cannot be trusted after it.
constexpr int cImapSyntaxError = -601;
inline constexpr const char* SImapSyntaxError = "The server's IMAP response does not parse";
// A response (its literals included, unless streamed) past the reader's limit.
constexpr int cImapResponseTooLong = -602;
inline constexpr const char* SImapResponseTooLong =
    "The server's IMAP response is longer than the reply size limit";

// What an IMAP value is: an atom, a string (quoted or literal), NIL or a parenthesised list.
enum class TqmImapValueKind { Atom, String, Nil, List };

// One value of an IMAP response.
class TqmImapValue {
public:
    // What the value is.
    TqmImapValueKind Kind = TqmImapValueKind::Nil;
    // An atom's or a string's characters; empty for NIL, a list, or a
    // literal that went to the sink.
    std::string Text;
    // A list's values.
    std::vector<TqmImapValue> Items;
    // The string came as a literal; Streamed: its bytes went to the sink.
    bool Literal = false;
    // A literal whose bytes went to the sink, not into Text.
    bool Streamed = false;

    // The value is an atom.
    bool IsAtom() const { return Kind == TqmImapValueKind::Atom; }
    // The value is a string.
    bool IsString() const { return Kind == TqmImapValueKind::String; }
    // The value is NIL.
    bool IsNil() const { return Kind == TqmImapValueKind::Nil; }
    // The value is a list.
    bool IsList() const { return Kind == TqmImapValueKind::List; }
    // An atom or a string with AText, ignoring case.
    bool Is(std::string_view AText) const;
    // An atom or string as text, NIL as empty.
    const std::string& AsText() const { return Text; }
};

// A tagged status response, untagged data or status, or a "+" continuation.
enum class TqmImapResponseKind { Tagged, Untagged, Continuation };

// One IMAP response, parsed.
class TqmImapResponse {
public:
    // What the response is.
    TqmImapResponseKind Kind = TqmImapResponseKind::Untagged;
    // The tag of a tagged response; empty otherwise.
    std::string Tag;
    // OK, NO, BAD, PREAUTH or BYE, upper case; empty for data and continuations.
    std::string Status;
    // The response code's name, upper case, and its arguments ("[UIDNEXT 5]":
    // "UIDNEXT", {5}); empty without one.
    std::string Code;
    // The response code's arguments.
    std::vector<TqmImapValue> CodeArgs;
    // The human-readable text of a status response or a continuation.
    std::string Text;
    // Untagged data: every value after the "*" ("3 EXISTS": {3, EXISTS}).
    std::vector<TqmImapValue> Data;

    // The response is OK, NO, BAD, PREAUTH or BYE.
    bool IsStatus() const { return !Status.empty(); }
    // For data: the number that leads it ("* 3 EXISTS"), or -1.
    int64_t Number() const;
    // The data's name: "EXISTS" for "* 3 EXISTS", "LIST" for "* LIST ...".
    std::string Name() const;
};

// Decides, when a literal of ASize bytes begins, whether its bytes go to
// OnLiteralData (true) or into the response (false). AText: the response up
// to the literal's "{n}", which it ends with.
using TqmImapLiteralFilter = std::function<bool(std::string_view AText, int64_t ASize)>;
// Takes ACount bytes of a streamed literal as they arrive.
using TqmImapLiteralData = std::function<void(const char* AData, size_t ACount)>;

// Splits the bytes an IMAP server sends into responses, with literals of any size streamed to a
// sink, across any split of the reads.
class TqmImapReader {
public:
    // The most bytes one response may keep in memory; 0: no limit.
    int64_t MaxResponseSize() const { return FMaxResponseSize; }
    void SetMaxResponseSize(int64_t AValue) { FMaxResponseSize = AValue; }

    // Takes bytes as they were read.
    void Feed(std::string_view AData);
    // The next whole response, parsed; nullopt until one is complete. Raises
    // cImapSyntaxError or cImapResponseTooLong.
    std::optional<TqmImapResponse> Next();
    // Bytes fed and not yet taken by a response.
    bool HasPending() const;
    // A literal is being read: the reader waits for its bytes, not a line.
    bool InLiteral() const { return FLiteralLeft > 0; }
    // Drops every byte fed and the response under way.
    void Clear();

    // Chooses the literals that go to OnLiteralData.
    TqmImapLiteralFilter StreamLiteral;
    // Takes the bytes of the streamed literals.
    TqmImapLiteralData OnLiteralData;

    // One response's text, its literals given apart (nullopt: streamed).
    static TqmImapResponse Parse(std::string_view AText,
                                 const std::vector<std::optional<std::string>>& ALiterals);

private:
    // Moves what FInput holds into the response being gathered; true once it is whole.
    bool Gather();
    void CheckSize() const;

    std::string FInput;
    size_t FInputPos = 0;
    std::string FText;
    std::vector<std::optional<std::string>> FLiterals;
    int64_t FLiteralLeft = 0;
    bool FLiteralStreamed = false;
    int64_t FMaxResponseSize = 1 << 20;
};

// The size announced at the end of ALine ("{12}", "{12+}", "~{12}"), or -1.
int64_t ImapLiteralSize(std::string_view ALine);

} // namespace qm
