/*
 * Encodes text into mail header values and decodes it back, using RFC 2047 encoded words for text
 * and names and RFC 2231 values for parameters. On the way out, text is split at whole characters
 * by measuring each candidate in its encoded form, the pieces are joined with CRLF, and the field
 * list writes them as tab-indented source lines and parses itself again. On the way in, a field is
 * unfolded, addresses or parameters are separated first, and only then are words decoded.
 * PendingWords holds decoded bytes back until the character set changes or plain text follows.
 * ReadHeaderLines stands apart and reads header lines from a stream.
 */
#include "postgauge/mail/qmMailHeader.h"

#include "postgauge/core/qmStreams.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/text/qmTranslator.h"
#include "postgauge/text/qmUtils.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace qm {

namespace {

// The limit RFC 2047 sets for one encoded word.
constexpr int MaxEncodedWordLength = 75;
// Lower bound for the encoded value in one RFC 2231 segment. It does not count the segment's name,
// so a very long name still makes a longer line.
constexpr int MinSegmentLength = 16;

bool IsAsciiAlnum(char c) {
    // Explicit ranges keep the result independent of the locale and valid for negative char
    // values, unlike std::isalnum.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool SystemCodePageIsUtf8() {
    const std::string cp = TqmTranslator::SystemCodePage();
    return AsciiSameText(cp, "utf-8") || AsciiSameText(cp, "utf8");
}

// Byte offsets where the characters of a text in the system code page begin,
// with the text's length at the end.
std::vector<size_t> CharacterStarts(std::string_view text) {
    const bool utf8 = SystemCodePageIsUtf8();
    std::vector<size_t> starts;
    starts.reserve(text.size() + 1);
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask detects. The bytes 61 C3 A9
    // ("aé") give the offsets 0, 1 and 3. A text that begins with a stray continuation byte still
    // gets offset 0, so no bytes are lost. In another code page each byte counts as a character.
    for (size_t i = 0; i < text.size(); ++i)
        if (!utf8 || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 || starts.empty())
            starts.push_back(i);
    starts.push_back(text.size());
    return starts;
}

// Cuts text into runs of whole characters, each the longest run (of at least one
// character) for which fits(number of the run, run) holds. fits must not turn
// true again for a longer run once it failed.
std::vector<std::string>
SplitWholeCharacters(std::string_view text, size_t maxCharacters,
                     const std::function<bool(size_t, std::string_view)>& fits) {
    const std::vector<size_t> starts = CharacterStarts(text);
    const size_t count = starts.size() - 1;
    std::vector<std::string> pieces;
    size_t first = 0;
    while (first < count) {
        // The end offset that CharacterStarts adds makes starts[first + n] valid up to the last
        // character.
        auto run = [&](size_t n) {
            return text.substr(starts[first], starts[first + n] - starts[first]);
        };
        // One character is accepted without asking fits, even if it is too long, so the outer loop
        // advances each time.
        size_t low = 1;
        size_t high = std::min(std::max<size_t>(maxCharacters, 1), count - first);
        while (low < high) {
            // Binary search for the longest fitting run. With 10 characters left of which 4 fit,
            // it tries 6, 3, 4 and 5 and ends at 4. The middle is rounded up: with low 4 and high
            // 5, rounding down would try 4 again and again without end.
            const size_t middle = (low + high + 1) / 2;
            if (fits(pieces.size(), run(middle)))
                low = middle;
            else
                high = middle - 1;
        }
        pieces.emplace_back(run(low));
        first += low;
    }
    return pieces;
}

std::string CharSetLabel(std::string_view charSet) {
    // An empty character set stands for the system code page, but an encoded word has to name one.
    return charSet.empty() ? TqmTranslator::SystemCodePage() : std::string(charSet);
}

char EncodingLetter(TqmEncodeMethod method) {
    switch (method) {
    case cmQuotedPrintable:
        return 'Q';
    case cmBase64:
        return 'B';
    default:
        // 0 marks a method that has no encoded-word form; callers then leave the text unwrapped.
        return 0;
    }
}

// Quoted-printable text as a Q word may hold it anywhere, also inside a phrase
// of an address: letters, digits, "!*+-/", escapes, and "_" for a blank.
std::string ToQWordText(std::string_view quotedPrintable) {
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(quotedPrintable.size());
    for (size_t i = 0; i < quotedPrintable.size(); ++i) {
        const char c = quotedPrintable[i];
        // The input is already quoted-printable, so a complete escape is copied as it is and its
        // '=' is not escaped twice. "a b=3D?" becomes "a_b=3D=3F". An '=' without two characters
        // after it falls through and becomes "=3D".
        if (c == '=' && i + 2 < quotedPrintable.size()) {
            // A blank the encoder escaped at the end of its line is a blank here.
            const std::string_view escape = quotedPrintable.substr(i, 3);
            result.append(escape == "=20" ? "_" : escape);
            i += 2;
        } else if (c == ' ') {
            result += '_';
        } else if (IsAsciiAlnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
            result += c;
        } else {
            // The unsigned value keeps both digit indexes within 0 to 15. A literal underscore
            // also comes here and becomes "=5F", since a plain "_" would be read back as a blank.
            const auto b = static_cast<unsigned char>(c);
            result += '=';
            result += digits[b >> 4];
            result += digits[b & 15];
        }
    }
    return result;
}

// Adds at least one line, even for empty text, so callers may use the first line without a check.
void AppendLines(std::vector<std::string>& lines, std::string_view text) {
    size_t start = 0;
    while (true) {
        const size_t end = text.find("\r\n", start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return;
        start = end + 2;
    }
}

// Bytes of encoded words waiting for conversion, so that a character whose
// bytes another program split between two words of one character set survives.
struct PendingWords {
    std::string CharSet;
    // Decoded from their transfer encoding, but not yet converted from CharSet.
    TqmByteArray Bytes;

    void Flush(std::string& result) {
        if (!Bytes.empty())
            result += TqmTranslator::GetString(Bytes, CharSet);
        Bytes.clear();
    }
    void Add(std::string_view charSet, const TqmByteArray& bytes, std::string& result) {
        // Bytes of the same character set pile up, so C3 from one word and A9 from the next are
        // converted together as "é". A different set, compared without case, first converts what
        // is waiting under the old name.
        if (!AsciiSameText(charSet, CharSet))
            Flush(result);
        CharSet = std::string(charSet);
        Bytes.insert(Bytes.end(), bytes.begin(), bytes.end());
    }
};

TqmByteArray DecodeBytes(std::string_view text, TqmEncodeMethod encoding) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(encoding);
    TMemoryStream stream;
    encoder.DecodeToStream(std::string(text), stream);
    const std::string_view bytes = stream.View();
    return TqmByteArray(bytes.begin(), bytes.end());
}

// CR and LF count as blanks because a folded value may have a line break between two encoded
// words.
bool IsBlankChar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Restores the extended-parameter flag when DecodeFieldItem leaves.
class TFlagScope {
public:
    // Restoring in the destructor covers every return and any exception. The flag is held by
    // reference, so it must outlive the scope; copying is disabled because each copy would restore
    // the flag again.
    TFlagScope(bool& flag, bool value) : FFlag(flag), FSaved(flag) { FFlag = value; }
    ~TFlagScope() { FFlag = FSaved; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& FFlag;
    bool FSaved;
};

} // namespace

// --- RFC 2231 values --------------------------------------------------------

bool TqmRfc2231HeaderEncoder::IsUnsafeChar(uint8_t AByte) const {
    const char c = char(AByte);
    if (AByte < 0x80 && IsAsciiAlnum(c))
        return false;
    // The listed characters may stand unescaped. The percent sign, apostrophe and asterisk are
    // absent from the list because they belong to the extended syntax itself.
    return AByte >= 0x80 || std::string_view("!#$&+-.^_`|~").find(c) == std::string_view::npos;
}

bool TqmRfc2231HeaderEncoder::ParseValue(std::string_view AText, std::string& ACharSet,
                                         std::string& AValue, std::string& ALanguage) const {
    // Splits at the first two apostrophes: "utf-8'en'%41" gives utf-8, en and %41, and any later
    // apostrophe stays in the value. With fewer than two, the whole text is the value, the other
    // outputs are cleared and the result is false.
    const size_t first = AText.find('\'');
    const size_t second = first == std::string_view::npos ? first : AText.find('\'', first + 1);
    if (second == std::string_view::npos) {
        ACharSet.clear();
        ALanguage.clear();
        AValue = std::string(AText);
        return false;
    }
    ACharSet = std::string(AText.substr(0, first));
    ALanguage = std::string(AText.substr(first + 1, second - first - 1));
    AValue = std::string(AText.substr(second + 1));
    return true;
}

std::string TqmRfc2231HeaderEncoder::FormatValue(std::string_view AValue, std::string_view ACharSet,
                                                 std::string_view ALanguage) const {
    std::string result(ACharSet);
    result += '\'';
    result += ALanguage;
    result += '\'';
    result += AValue;
    return result;
}

std::string TqmRfc2231HeaderEncoder::DecodeValue(std::string_view AText) {
    std::string value;
    // Text without the character set prefix is returned as it stands, with its escapes not
    // decoded. FCharSet and FLanguage are updated either way and describe the latest value.
    if (!ParseValue(AText, FCharSet, value, FLanguage))
        return std::string(AText);
    return DecodeString(value, FCharSet);
}

std::string TqmRfc2231HeaderEncoder::EncodeValue(std::string_view AText, std::string_view ACharSet,
                                                 std::string_view ALanguage) {
    FCharSet = std::string(ACharSet);
    FLanguage = std::string(ALanguage);
    // Without a character set there is nothing to label, so the text goes back unescaped and
    // without the two apostrophes.
    if (ACharSet.empty()) {
        FLanguage.clear();
        return std::string(AText);
    }
    return FormatValue(EncodeString(AText, ACharSet), ACharSet, ALanguage);
}

// --- Unit operations ----------------------------------------------------------

bool IsExtendedName(std::string_view AName) {
    return !AName.empty() && AName.back() == '*';
}

bool CanCarry(std::string_view AText, std::string_view ACharSet) {
    // Pure ASCII passes without a conversion. Other text must survive the way into ACharSet and
    // back: "é" does in iso-8859-1, while "€" does not, as that set lacks it.
    if (std::all_of(AText.begin(), AText.end(), [](char c) { return uint8_t(c) < 0x80; }))
        return true;
    return TqmTranslator::GetString(TqmTranslator::GetBytes(AText, ACharSet), ACharSet) == AText;
}

std::string CharSetCarrying(std::string_view AText, std::string_view ACharSet) {
    return CanCarry(AText, ACharSet) ? std::string(ACharSet) : std::string("utf-8");
}

std::string EncodedWordCharSet(std::string_view AText) {
    for (size_t start = AText.find("=?"); start != std::string_view::npos;
         start = AText.find("=?", start + 2)) {
        const size_t charSetEnd = AText.find('?', start + 2);
        if (charSetEnd == std::string_view::npos)
            return {};
        // Checks the form only: one character between the second and third '?', whichever it is,
        // and a closing "?=" later on. In "=?utf-8?Q?a?=" charSetEnd is 7 and the character at 9
        // must be '?', which gives "utf-8". A word with an empty character set is passed over and
        // the search goes on.
        const bool formed = charSetEnd + 2 < AText.size() && AText[charSetEnd + 2] == '?' &&
                            AText.find("?=", charSetEnd + 3) != std::string_view::npos;
        if (formed && charSetEnd > start + 2)
            return std::string(AText.substr(start + 2, charSetEnd - start - 2));
    }
    return {};
}

TqmEncodeMethod GetEncodingByLetter(std::string_view ALetter) {
    if (ALetter.empty())
        return cmNone;
    // Only the first character is looked at, in either case; an unknown letter gives cmNone.
    switch (ALetter[0]) {
    case 'b':
    case 'B':
        return cmBase64;
    case 'q':
    case 'Q':
        return cmQuotedPrintable;
    default:
        return cmNone;
    }
}

// AEncoding is also an output: cmNone is replaced by the encoder's preference, so a caller that
// reuses its variable keeps that choice. Callers that must not see the change pass a copy.
std::string EncodeWord(std::string_view AText, std::string_view ACharSet,
                       TqmEncodeMethod& AEncoding) {
    const TqmByteArray bytes = TqmTranslator::GetBytes(AText, ACharSet);
    TMemoryStream stream(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    TqmEncoder encoder;
    // An encoded word may not contain line breaks, so the encoder must not fold its output.
    encoder.SetSuppressCrlf(true);
    if (AEncoding == cmNone)
        AEncoding = encoder.GetPreferredEncoding(stream);
    encoder.SetEncodeMethod(AEncoding);
    std::string text = encoder.EncodeToString(stream);
    const char letter = EncodingLetter(AEncoding);
    // A method without a letter returns the encoder's text bare, with no "=?...?=" around it.
    if (letter == 0)
        return text;
    if (AEncoding == cmQuotedPrintable)
        text = ToQWordText(text);
    return "=?" + CharSetLabel(ACharSet) + "?" + letter + "?" + text + "?=";
}

void SplitForEncoding(std::string_view AText, int AEncodedLength, TStrings& AList, int AMaxLength) {
    AList.Clear();
    if (AText.empty())
        return;
    int count = 1;
    // The piece count is the encoded length divided by the limit, rounded up; a limit of zero or
    // less means one piece.
    if (AMaxLength > 0)
        count = std::max(AEncodedLength / AMaxLength + (AEncodedLength % AMaxLength ? 1 : 0), 1);
    // The length is rounded down, so there may be more pieces than count: 100 bytes with an
    // encoded length of 150 and a limit of 60 give count 3, length 33 and pieces of 33, 33, 33 and
    // 1. The minimum of 1 keeps the loop advancing. Cuts are made by bytes, not by characters.
    const size_t length = std::max<size_t>(AText.size() / size_t(count), 1);
    for (size_t from = 0; from < AText.size(); from += length)
        AList.Add(std::string(AText.substr(from, length)));
}

std::string EncodeText(std::string_view AText, std::string_view ACharSet, int AMaxLength,
                       TqmEncodeMethod AEncoding) {
    if (AText.empty() || AEncoding == cmUUEncode)
        return std::string(AText);
    TqmEncodeMethod method = AEncoding;
    // Encoding the whole text once settles the method, so the pieces below share one encoding
    // instead of each choosing its own. It also yields the length that decides whether plain text
    // may stay plain.
    const std::string whole = EncodeWord(AText, ACharSet, method);
    if (EncodingLetter(method) == 0) {
        // Plain text that is too long for its line goes out as Q words.
        if (method != cmNone || AMaxLength <= 0 || int(whole.size()) <= AMaxLength)
            return whole;
        method = cmQuotedPrintable;
    }
    // A room too small for a word of a few characters (a field name about as
    // long as the line) gets words of the largest size instead.
    const int smallestWord = int(CharSetLabel(ACharSet).size()) + 7 + 4;
    // For utf-8 the smallest word is 5 + 7 + 4 = 16 characters, 7 being the "=?", "?Q?" and "?="
    // around the text. A room of 60 gives a limit of 60, a room of 100 gives 75, and a room of 10
    // or none also gives 75.
    const int limit = AMaxLength >= smallestWord ? std::min(AMaxLength, MaxEncodedWordLength)
                                                 : MaxEncodedWordLength;
    std::string result;
    const auto pieces =
        SplitWholeCharacters(AText, size_t(limit), [&](size_t, std::string_view piece) {
            // EncodeWord may write to its argument, so each call gets a copy and the settled
            // method stays unchanged.
            TqmEncodeMethod m = method;
            return int(EncodeWord(piece, ACharSet, m).size()) <= limit;
        });
    for (const std::string& piece : pieces) {
        TqmEncodeMethod m = method;
        // Only the break is added here; the tab that makes it a continuation line comes from the
        // code that inserts the lines.
        if (!result.empty())
            result += "\r\n";
        result += EncodeWord(piece, ACharSet, m);
    }
    return result;
}

std::string EncodeEmail(std::string_view AFullAddress, std::string_view ACharSet, int AMaxLength,
                        TqmEncodeMethod AEncoding) {
    TqmEmailAddressItem item;
    item.SetFullAddress(AFullAddress);
    // Only the display name is encoded. An address without one is returned exactly as given.
    if (item.Name().empty())
        return std::string(AFullAddress);
    item.SetName(EncodeText(item.Name(), ACharSet, AMaxLength - 2, AEncoding));
    const std::string written = item.FullAddress();
    const size_t nameLength = written.size() - item.Email().size() - 3;
    const std::string_view name = std::string_view(written).substr(0, nameLength);
    const size_t lastBreak = name.rfind("\r\n");
    // Room left for the address on the line where the name ends. After a break only the characters
    // behind it count, plus one for the tab: with a limit of 70, a name of 90 characters and its
    // last break at 60, 28 characters remain on that line and the room is 70 - 2 - 28 - 1 = 39.
    const int room = lastBreak == std::string_view::npos
                         ? AMaxLength - 2 - int(nameLength)
                         : AMaxLength - 2 - int(nameLength - lastBreak - 2) - 1;
    // The bracketed address goes to a line of its own when it does not fit; it
    // is never cut.
    if (AMaxLength > 0 && int(item.Email().size()) > room)
        item.SetNameDelimiter("\r\n");
    return item.FullAddress();
}

std::string EncodeRfc2231Value(std::string_view AName, std::string_view AValue, int AMaxLength,
                               std::string_view ACharSet) {
    TqmRfc2231HeaderEncoder encoder;
    const std::string charSet = CharSetLabel(ACharSet);
    const std::string whole = encoder.EncodeValue(AValue, charSet, "");
    // A value that fits stays a single item under AName. AName is expected to end in "*" already,
    // since the segment names below are built by adding the number and another "*": "filename*"
    // gives "filename*0*", "filename*1*" and so on.
    if (AMaxLength <= 0 || int(whole.size()) <= AMaxLength)
        return TqmHeaderFieldList::JoinItem(AName, whole);
    // Room for a few escaped characters per segment at the least.
    AMaxLength = std::max(AMaxLength, MinSegmentLength);
    // Only segment 0 carries the character set prefix. The splitter passes the segment number, so
    // the prefix counts against the room of the first piece alone.
    auto encodePiece = [&](size_t number, std::string_view piece) {
        return number == 0 ? encoder.EncodeValue(piece, charSet, "")
                           : encoder.EncodeString(piece, charSet);
    };
    const auto pieces = SplitWholeCharacters(
        AValue, size_t(AMaxLength), [&](size_t number, std::string_view piece) {
            return int(encodePiece(number, piece).size()) <= AMaxLength;
        });
    std::string result;
    for (size_t k = 0; k < pieces.size(); ++k) {
        // Each segment goes on its own line, and the ";" must end the line before it.
        if (k > 0)
            result += ";\r\n";
        result += TqmHeaderFieldList::JoinItem(std::string(AName) + std::to_string(k) + "*",
                                               encodePiece(k, pieces[k]));
    }
    return result;
}

std::string DecodeText(std::string_view AText, std::string_view ACharSet,
                       TqmEncodeMethod AEncoding) {
    // Undoes the transfer encoding first, then converts the resulting bytes from ACharSet.
    return TqmTranslator::GetString(DecodeBytes(AText, AEncoding), ACharSet);
}

// Walks from one "=?" to the next. In "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=" the first word leaves C3
// pending, the blank is dropped, the second adds A9, and the final flush converts both bytes to
// one "é".
std::string DecodeEncodedWords(std::string_view AText, std::string_view ACharSet) {
    std::string result;
    PendingWords pending;
    bool decoded = false;
    std::string_view rest = AText;
    while (true) {
        const size_t start = rest.find("=?");
        if (start == std::string_view::npos)
            break;
        if (start > 0) {
            // Waiting bytes belong before this plain text, so they are converted first to keep the
            // order.
            pending.Flush(result);
            result.append(rest.substr(0, start));
        }
        const size_t charSetEnd = rest.find('?', start + 2);
        const bool formed = charSetEnd != std::string_view::npos && charSetEnd + 2 < rest.size() &&
                            rest[charSetEnd + 2] == '?';
        // The search begins after the third '?'. In "=?utf-8?Q?=C3?=" that '?' and the following
        // "=" would otherwise be taken for the end of the word.
        const size_t end = formed ? rest.find("?=", charSetEnd + 3) : std::string_view::npos;
        if (end == std::string_view::npos) {
            // A word without its end is not decoded; everything from its "=?" on is appended
            // unchanged after the loop.
            rest = rest.substr(start);
            break;
        }
        const std::string_view charSet = rest.substr(start + 2, charSetEnd - start - 2);
        const TqmEncodeMethod encoding = GetEncodingByLetter(rest.substr(charSetEnd + 1, 1));
        std::string text(rest.substr(charSetEnd + 3, end - charSetEnd - 3));
        // Underscores are replaced before decoding, so that one written as "=5F" survives as an
        // underscore.
        if (encoding == cmQuotedPrintable)
            std::replace(text.begin(), text.end(), '_', ' ');
        try {
            pending.Add(charSet, DecodeBytes(text, encoding), result);
            decoded = true;
            rest = rest.substr(end + 2);
        } catch (const EqmError&) {
            // A word that fails to decode stays in the text: its "=?" is copied and the scan
            // resumes right behind it.
            pending.Flush(result);
            result += "=?";
            rest = rest.substr(start + 2);
            continue;
        }
        // White space between two encoded words is dropped.
        size_t blanks = 0;
        while (blanks < rest.size() && IsBlankChar(rest[blanks]))
            ++blanks;
        // Blanks are dropped only when another "=?" follows. Otherwise they are kept, except for a
        // tab directly after the word, the character this code writes in front of continuation
        // lines.
        if (rest.substr(blanks).starts_with("=?"))
            rest.remove_prefix(blanks);
        else if (!rest.empty() && rest[0] == '\t')
            rest.remove_prefix(1);
    }
    pending.Flush(result);
    // With no word decoded, the whole of AText is converted afresh and what was gathered in result
    // is not used.
    if (!decoded) {
        // Raw 8-bit text that is well-formed UTF-8 is taken as UTF-8 (RFC 6532).
        const bool ascii =
            std::all_of(AText.begin(), AText.end(), [](char c) { return uint8_t(c) < 0x80; });
        if (!ascii && IsUtf8Text(AText))
            return TqmTranslator::GetString(AText, "utf-8");
        return DecodeText(AText, ACharSet, cmNone);
    }
    result.append(rest);
    return result;
}

std::string DecodeEmail(std::string_view AValue, std::string_view ACharSet) {
    std::string name;
    std::string email;
    // The address is split off before the name is decoded, so a "<" or a comma that appears only
    // after decoding cannot move the split. A value that does not split, or has no address, is
    // returned unchanged.
    if (!SplitFullAddress(AValue, name, email) || email.empty())
        return std::string(AValue);
    return GetFullAddress(DecodeEncodedWords(name, ACharSet), email);
}

// --- The mail header list -------------------------------------------------------

TqmMailHeaderFieldList::TqmMailHeaderFieldList(std::string ACharSet, int ACharsPerLine,
                                               TqmEncodeMethod AEncoding)
    : FCharSet(std::move(ACharSet)), FHeaderEncoding(AEncoding) {
    SetCharsPerLine(ACharsPerLine);
}

void TqmMailHeaderFieldList::SetFieldCharSet(std::string_view AName, const std::string& ACharSet) {
    // Stored under the lower-case name, as CharSetFor looks it up, so field names match without
    // regard to case.
    FFieldCharSets[LowerCaseText(AName)] = ACharSet;
}

std::string TqmMailHeaderFieldList::CharSetFor(std::string_view AName,
                                               std::string_view AValue) const {
    // The field's own set comes first, then the list's set, then utf-8, each used only if it can
    // carry the value. A Subject set to iso-8859-1 that contains "€" falls through to the list's
    // set, and to utf-8 if that one lacks it as well.
    const auto own = FFieldCharSets.find(LowerCaseText(AName));
    if (own != FFieldCharSets.end() && !own->second.empty() && CanCarry(AValue, own->second))
        return own->second;
    // The empty name passes bytes unchanged, so it carries every text.
    return FCharSet.empty() ? FCharSet : CharSetCarrying(AValue, FCharSet);
}

TqmCharSet TqmMailHeaderFieldList::GetQuoteSymbols() const {
    // Within an extended parameter only the double quote may quote, so the apostrophes in
    // "utf-8''name" remain as separators for ParseValue.
    return FParsingExtendedParameter ? TqmCharSet("\"") : TqmHeaderFieldList::GetQuoteSymbols();
}

std::string TqmMailHeaderFieldList::GetMainItemValue(std::string_view ASource) const {
    // Keeps the part before the first ',' or ';', strips one pair of double quotes, and stops at
    // the first blank, control or special character: "text/html (note); charset=x" gives
    // "text/html". A slash is not in the list, so both halves of a media type stay.
    std::string value = TrimValue(ASource.substr(0, ASource.find_first_of(",;")));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = TrimValue(std::string_view(value).substr(1, value.size() - 2));
    const auto end = std::find_if(value.begin(), value.end(), [](unsigned char c) {
        return c <= ' ' || c == 0x7F ||
               std::string_view("()<>@,;:\\\"[]?=").find(char(c)) != std::string_view::npos;
    });
    return std::string(value.begin(), end);
}

std::string TqmMailHeaderFieldList::GetDecodedFieldValue(int index) const {
    // GetFieldIndex gives a negative index for a missing field, so the Decode methods pass its
    // result straight in and get empty text.
    if (!ValidIndex(index))
        return {};
    if (FieldList()[index] == "subject")
        return GetFieldValue(index);
    // A line of an address list that ends in ">" ends an address.
    return TrimValue(UnfoldFieldValue(index, true));
}

void TqmMailHeaderFieldList::InsertEncodedLines(const std::string& AName,
                                                const std::string& AEncodedValue) {
    std::vector<std::string> lines;
    AppendLines(lines, AEncodedValue);
    if (lines.size() == 1) {
        // A single line is folded only where it holds blanks.
        InsertField(HeaderEnd(), FormatField(AName, lines[0]), true);
        return;
    }
    int at = HeaderEnd();
    InsertSourceLine(at, FormatField(AName, lines[0]));
    for (size_t i = 1; i < lines.size(); ++i)
        InsertSourceLine(at, "\t" + lines[i]);
    // These lines went into the source directly, at the places the encoder chose, so the list has
    // to be parsed again to know the new field.
    Parse(HeaderStart(), *Source());
}

void TqmMailHeaderFieldList::AddEncodedValue(const std::string& AName, const std::string& AValue,
                                             TEncodeValue AEncode) {
    // Breaks in the caller's text are joined before encoding, because AppendLines would later
    // treat them as line ends of the field. A value that is blank after trimming adds no field.
    const std::string value = JoinLineBreaks(AValue);
    if (Source() == nullptr || TrimValue(value).empty())
        return;
    // The field name and ": " share the first line: at 76 characters per line, "Subject" leaves
    // 67. The encoder applies the same room to the later lines.
    const int room = CharsPerLine() - int(AName.size()) - 2;
    InsertEncodedLines(AName, AEncode(value, CharSetFor(AName, value), room, FHeaderEncoding));
}

void TqmMailHeaderFieldList::AddEncodedField(const std::string& AName, const std::string& AValue) {
    AddEncodedValue(AName, AValue, EncodeText);
}

void TqmMailHeaderFieldList::AddEncodedEmail(const std::string& AName, const std::string& AValue) {
    AddEncodedValue(AName, AValue, EncodeEmail);
}

void TqmMailHeaderFieldList::AddEncodedEmailList(const std::string& AName,
                                                 const TqmEmailAddressList& AList) {
    if (Source() == nullptr || AList.Count() == 0)
        return;
    std::string text;
    for (int i = 0; i < AList.Count(); ++i) {
        // Each address starts a line. The first shares it with the field name and ": ", the others
        // with the leading tab.
        const int room = i == 0 ? CharsPerLine() - int(AName.size()) - 2 : CharsPerLine() - 1;
        if (i > 0)
            text += "\r\n";
        const std::string address = JoinLineBreaks(AList[i].FullAddress());
        // The character set is chosen for each address by itself, so one name that needs utf-8
        // does not change the others.
        text += EncodeEmail(address, CharSetFor(AName, address), room, FHeaderEncoding);
        if (i + 1 < AList.Count())
            text += ',';
    }
    InsertEncodedLines(AName, text);
}

void TqmMailHeaderFieldList::AddEncodedFieldItem(std::string_view AFieldName,
                                                 const std::string& AItemName,
                                                 const std::string& AValue) {
    const int index = GetFieldIndex(AFieldName);
    const std::string value = JoinLineBreaks(AValue);
    // An item can only be added to a field that exists; a missing field or a blank value changes
    // nothing.
    if (index < 0 || TrimValue(value).empty())
        return;
    std::string text;
    // A name ending in "*" asks for the RFC 2231 form; other names get encoded words inside a
    // quoted string.
    if (IsExtendedName(AItemName)) {
        text = EncodeRfc2231Value(AItemName, value, CharsPerLine() - int(AItemName.size()) - 8,
                                  CharSetFor(AFieldName, value));
    } else {
        // The four characters held back match the tab, the "=" and the two quotes around the
        // value.
        const int room = CharsPerLine() - int(AItemName.size()) - 4;
        TqmEncodeMethod encoding = FHeaderEncoding;
        // A quote or backslash would end or escape the quoted value early.
        if (encoding == cmNone && value.find_first_of("\"\\") != std::string::npos)
            encoding = cmQuotedPrintable;
        text = AItemName + "=" +
               QuoteText(EncodeText(value, CharSetFor(AFieldName, value), room, encoding));
    }
    InsertItemText(index, text);
}

void TqmMailHeaderFieldList::InsertItemText(int AIndex, const std::string& AText) {
    int last = GetFieldEnd(AIndex);
    const std::string line = (*Source())[last];
    const std::string trimmed = TrimValue(line);
    // The new item needs a ";" before it unless the last line already ends in one or holds just
    // the field name: "Content-Disposition: attachment" becomes "Content-Disposition:
    // attachment;".
    if (!trimmed.empty() && trimmed.back() != ':' && trimmed.back() != ';')
        Source()->SetStrings(last, line + ";");
    std::vector<std::string> lines;
    AppendLines(lines, AText);
    ++last;
    for (const std::string& item : lines)
        InsertSourceLine(last, "\t" + item);
    // The lines behind the insertion have moved, so the list is parsed again before its indexes
    // are used.
    Parse(HeaderStart(), *Source());
}

void TqmMailHeaderFieldList::AddFileNameItem(std::string_view AFieldName,
                                             const std::string& AItemName,
                                             const std::string& AValue, bool AAlways) {
    const std::string value = JoinLineBreaks(AValue);
    if (GetFieldIndex(AFieldName) < 0 || TrimValue(value).empty())
        return;
    // The ASCII name gets what the line leaves, but at least 24 characters: 76 per line and
    // "filename" give 64.
    const size_t room = size_t(std::max(CharsPerLine() - int(AItemName.size()) - 4, 24));
    // A value that comes through both steps unchanged needs no extended form, so only the plain
    // item is written unless AAlways is set.
    const std::string fallback = ShortenFileName(AsciiFileName(value), room);
    if (AAlways || fallback != value) {
        // The extended form comes first: readers that know both take the first.
        const std::string name = AItemName + "*";
        // The index is looked up here, and the plain item below is added by field name, because
        // InsertItemText parses the list again.
        InsertItemText(
            GetFieldIndex(AFieldName),
            EncodeRfc2231Value(name, value, CharsPerLine() - int(name.size()) - 8, "utf-8"));
    }
    AddQuotedFieldItem(AFieldName, AItemName, fallback);
}

std::string TqmMailHeaderFieldList::DecodeField(std::string_view AName) const {
    // Encoded words are decoded in the unfolded value; FCharSet applies to text that holds none.
    return DecodeEncodedWords(GetDecodedFieldValue(GetFieldIndex(AName)), FCharSet);
}

std::string TqmMailHeaderFieldList::DecodeEmailField(std::string_view AName) const {
    return DecodeEmail(GetDecodedFieldValue(GetFieldIndex(AName)), FCharSet);
}

void TqmMailHeaderFieldList::DecodeEmailListField(std::string_view AName,
                                                  TqmEmailAddressList& AList) const {
    AList.BeginUpdate();
    // The list is emptied even when the field is missing, so old addresses do not remain.
    AList.Clear();
    const int index = GetFieldIndex(AName);
    if (index >= 0)
        for (const std::string& entry : SplitAddressList(GetDecodedFieldValue(index), ","))
            AList.AddAddress(DecodeEmail(entry, FCharSet));
    AList.EndUpdate();
}

std::string TqmMailHeaderFieldList::DecodeFieldItem(std::string_view AValue,
                                                    std::string_view AItemName) {
    // The flag must be set before GetItemValue runs, as it changes what GetQuoteSymbols returns.
    const TFlagScope scope(FParsingExtendedParameter, IsExtendedName(AItemName));
    const std::string text = GetItemValue(AValue, AItemName);
    if (!FParsingExtendedParameter)
        return DecodeEncodedWords(text, FCharSet);
    TqmRfc2231HeaderEncoder encoder;
    // A single unnumbered item takes precedence; the numbered segments are tried only when it is
    // empty or missing.
    if (!text.empty())
        return encoder.DecodeValue(text);

    // Continuations: name*0, name*0*, name*1*, ...; the escaped bytes of
    // consecutive extended segments are joined before they are converted.
    std::string result;
    std::string charSet;
    PendingWords pending;
    // Stops at the first number with neither form. "filename*0*=utf-8''%C3" and "filename*1*=%A9"
    // collect the bytes C3 and A9, number 2 is missing, and the final flush yields "é".
    for (int k = 0;; ++k) {
        const std::string numbered = std::string(AItemName) + std::to_string(k);
        const std::string plain = GetItemValue(AValue, numbered);
        if (!plain.empty()) {
            // A plain segment interrupts the run of escaped bytes, so those are converted first to
            // keep the order.
            pending.Flush(result);
            result += DecodeEncodedWords(plain, FCharSet);
            continue;
        }
        const std::string extended = GetItemValue(AValue, numbered + "*");
        if (extended.empty())
            break;
        // Only the first extended segment carries the character set.
        std::string value = extended;
        // An empty charSet means no prefix has been seen yet, as when segment 0 was plain, so
        // later segments are still searched for one. Once it is known, apostrophes in a segment
        // are ordinary text.
        if (k == 0 || charSet.empty()) {
            std::string language;
            encoder.ParseValue(extended, charSet, value, language);
        }
        pending.Add(charSet, encoder.Decode(value), result);
    }
    pending.Flush(result);
    return result;
}

// Appends lines to ALines up to and including the first empty one and leaves the stream at the
// byte after it. CRLF, a lone CR and a lone LF each end a line.
void ReadHeaderLines(TStream& AStream, TStrings& ALines) {
    constexpr size_t blockSize = 16 << 10;
    // Blocks are read past the header's end, so the final position is computed from this start.
    const int64_t start = AStream.Position();
    std::string text;
    size_t lineStart = 0;
    size_t scanFrom = 0;
    bool atEnd = false;
    for (;;) {
        const size_t lineBreak = text.find_first_of("\r\n", scanFrom);
        // A CR that ends what was read may be the first half of a CRLF.
        const bool undecided = lineBreak == std::string::npos ||
                               (text[lineBreak] == '\r' && lineBreak + 1 == text.size());
        if (undecided && !atEnd) {
            // Scanning resumes at the undecided CR, or behind everything already searched, so
            // earlier blocks are not scanned twice.
            scanFrom = lineBreak == std::string::npos ? text.size() : lineBreak;
            const size_t kept = text.size();
            text.resize(kept + blockSize);
            const int64_t count = AStream.Read(text.data() + kept, int64_t(blockSize));
            // The text shrinks to what was really read; a failed read with a negative count adds
            // nothing and ends the input like a count of zero.
            text.resize(kept + size_t(std::max<int64_t>(count, 0)));
            atEnd = count <= 0;
            continue;
        }
        if (lineBreak == std::string::npos) {
            // The stream ended without an empty line: a last line without its break still counts,
            // and the position stays at the end.
            if (lineStart < text.size())
                ALines.Add(text.substr(lineStart));
            return;
        }
        size_t next = lineBreak + 1;
        if (text[lineBreak] == '\r' && next < text.size() && text[next] == '\n')
            ++next;
        ALines.Add(text.substr(lineStart, lineBreak - lineStart));
        // For "A: b\r\n\r\nbody" the second break starts where its line starts, so "A: b" and an
        // empty line are added and the stream is set to start + 8, the "b" of "body".
        if (lineBreak == lineStart) {
            AStream.SetPosition(start + int64_t(next));
            return;
        }
        lineStart = scanFrom = next;
    }
}

} // namespace qm
