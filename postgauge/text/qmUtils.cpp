/*
 * Supplies text and byte helpers: ASCII case folding, filling string lists from text or streams,
 * splitting into words and quoted items, hex, big-endian integers, and mail and file times. Stream
 * loading runs chunk by chunk through the translator into AddTextStr, whose result tells the next
 * round whether the last line is still open; the free list functions wrap the same class or are
 * called by it. Positions in the search and word functions count from 1, leaving 0 to mean "not
 * found", while the list and name lookups count from 0 and return -1. The mail date parser builds
 * on the token, integer and word helpers and ends by shifting the result into local time.
 */
#include "postgauge/text/qmUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStreams.h"

namespace qm {

namespace {

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// result does not depend on the locale.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

} // namespace

std::string AsciiLowerCase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), LowerAscii);
    return result;
}

std::string AsciiUpperCase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), UpperAscii);
    return result;
}

// The size test comes first because the three-iterator std::equal would otherwise read past the
// end of a shorter b.
bool AsciiSameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerAscii(x) == LowerAscii(y);
           });
}

namespace {

bool IsBlankOrControl(char c) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // Trim would eat the ends of UTF-8 text.
    return uint8_t(c) <= ' ';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlankOrControl(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlankOrControl(text.back()))
        text.remove_suffix(1);
    return text;
}

// Brackets a list's changes so attached views hear of them once.
void ReplaceNuls(char* text, size_t size) {
    // The size stays the same, as each NUL becomes one space. The search resumes after the last
    // hit, and a NUL in the final position leaves a zero-length range that ends the loop.
    char* const end = text + size;
    while (auto* nul = static_cast<char*>(std::memchr(text, '\0', size_t(end - text)))) {
        *nul = ' ';
        text = nul + 1;
    }
}

// Pairs BeginUpdate with EndUpdate on each way out of a block, exceptions included. Copying is
// deleted because a copy would call EndUpdate a second time.
class TUpdateScope {
public:
    explicit TUpdateScope(TStrings& list) : FList(list) { FList.BeginUpdate(); }
    ~TUpdateScope() { FList.EndUpdate(); }
    TUpdateScope(const TUpdateScope&) = delete;
    TUpdateScope& operator=(const TUpdateScope&) = delete;

private:
    TStrings& FList;
};

// The length of an incomplete UTF-8 sequence at the end of bytes (0 when none),
// so that a chunk boundary does not cut a character in two.
size_t IncompleteUtf8Tail(std::string_view bytes) {
    const size_t n = bytes.size();
    // Three bytes back are enough, since the longest sequence has four and a complete one needs no
    // holding back. For a tail of E2 82 the loop skips 82, finds E2 at back = 2 with length 3, and
    // returns 2; with E2 82 AC it finds E2 at back = 3 and returns 0.
    for (size_t back = 1; back <= std::min<size_t>(3, n); ++back) {
        const uint8_t b = uint8_t(bytes[n - back]);
        if ((b & 0xC0) == 0x80)
            continue;
        const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    // Reached for empty input or when the last bytes are all continuation bytes; with no lead byte
    // in reach there is nothing to complete later.
    return 0;
}

constexpr std::string_view DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Accepts one optional sign and one to nine decimal digits, and throws EConvertError for anything
// else, including blanks, a lone sign and empty text.
int StrToInt(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    const bool valid =
        !digits.empty() && digits.size() <= 9 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!valid)
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    const int value = std::stoi(std::string(digits));
    return text.front() == '-' ? -value : value;
}

int StrToIntDef(std::string_view text, int fallback) {
    try {
        return StrToInt(text);
    } catch (const EConvertError&) {
        return fallback;
    }
}

// The token before the first space and the rest after it, trimmed.
struct TSplit {
    std::string_view Token, Rest;
};

// Without a space the whole text is the token and Rest is empty. Trimming Rest makes runs of
// spaces count as one, so the next call starts at a real token.
TSplit SplitAtSpace(std::string_view s) {
    const size_t space = s.find(' ');
    if (space == std::string_view::npos)
        return {s, {}};
    return {s.substr(0, space), Trim(s.substr(space + 1))};
}

std::string FormatBias(int minutesEast) {
    // The sign is printed separately, so hours and minutes are both taken from the magnitude: -330
    // gives 5 and 30, hence "-0530".
    const int magnitude = std::abs(minutesEast);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%.2d%.2d", minutesEast < 0 ? "-" : "+", magnitude / 60,
                  magnitude % 60);
    return buffer;
}

// Days from 1601-01-01, the file-time epoch, to the date-time epoch 1899-12-30.
constexpr double FileTimeEpochDays = 109205.0;
// 86,400 seconds a day times ten million units of 100 nanoseconds.
constexpr double FileTimeUnitsPerDay = 864000000000.0;

} // namespace

// ---------------------------------------------------------------------------

TqmBinaryData::TqmBinaryData(int size) {
    Reallocate(size);
}

TqmBinaryData::~TqmBinaryData() {
    Clear();
}

// Old contents are dropped, not carried over, and a size of zero or less leaves the object empty.
// Clearing before allocating means that if Allocate throws, the object holds a null block and size
// 0 and not a freed pointer.
void TqmBinaryData::Reallocate(int size) {
    Clear();
    if (size > 0) {
        uint8_t* block = nullptr;
        Allocate(block, size);
        FData = block;
    }
    FDataSize = std::max(size, 0);
}

void TqmBinaryData::Clear() {
    if (FData)
        Deallocate(FData);
    FData = nullptr;
    FDataSize = 0;
}

void TqmBinaryData::FromBytes(const TqmByteArray& bytes) {
    FromBytes(bytes, 0, int(bytes.size()));
}

// Copies the part of the range that lies inside bytes: with 10 bytes, index 8 and count 5, two
// bytes are taken. An index outside the array or a negative count gives an empty object.
void TqmBinaryData::FromBytes(const TqmByteArray& bytes, int index, int count) {
    if (index < 0 || size_t(index) > bytes.size())
        count = 0;
    else
        count = int(std::min<size_t>(size_t(std::max(count, 0)), bytes.size() - size_t(index)));
    Reallocate(count);
    if (count > 0)
        std::memcpy(FData, bytes.data() + index, size_t(count));
}

// Lowers only the recorded size; the block keeps its full allocation and its pointer. A newSize at
// or above the current size changes nothing.
void TqmBinaryData::Reduce(int newSize) {
    if (newSize < FDataSize)
        FDataSize = std::max(newSize, 0);
}

TqmByteArray TqmBinaryData::ToBytes() const {
    if (FDataSize <= 0)
        return {};
    return TqmByteArray(FData, FData + FDataSize);
}

std::u16string TqmBinaryData::ToWideString() const {
    // Two bytes make one unit, in the machine's own byte order, and an odd last byte is ignored: 7
    // bytes give 3 units. memcpy is used because the byte block need not be read through a
    // char16_t pointer.
    std::u16string wide(size_t(FDataSize / 2), u'\0');
    if (!wide.empty())
        std::memcpy(wide.data(), FData, wide.size() * 2);
    // Drops a single terminating NUL, if stored; further NULs before it remain part of the text.
    if (!wide.empty() && wide.back() == u'\0')
        wide.pop_back();
    return wide;
}

void TqmBinaryData::Deallocate(uint8_t*& block) {
    delete[] block;
    block = nullptr;
}

// The new bytes are uninitialised, so they must be written before they are read. The block comes
// from new[] and must go back through Deallocate, which uses delete[].
void TqmBinaryData::Allocate(uint8_t*& block, int size) {
    block = new uint8_t[size_t(size)];
}

// ---------------------------------------------------------------------------

TqmStringsUtils::TqmStringsUtils(TStrings& list, std::string charSet)
    : FStrings(list), FCharSet(std::move(charSet)) {}

// Adds the lines of text to the list and returns 0 when the text ended with LF, or else its size,
// which tells the caller that the last line may go on. With continueLast, "c\nd" added to a list
// ending in "ab" gives "abc" and "d" and returns 3.
int64_t TqmStringsUtils::AddTextStr(std::string_view text, bool continueLast) {
    if (text.empty())
        return 0;
    TUpdateScope scope(FStrings);
    // A NUL ends the text, yet the line before it still counts.
    const void* nul = std::memchr(text.data(), '\0', text.size());
    const std::string_view lines =
        nul ? text.substr(0, size_t(static_cast<const char*>(nul) - text.data())) : text;
    auto add = [&](std::string_view line) {
        if (continueLast && FStrings.Count() > 0) {
            const int last = FStrings.Count() - 1;
            FStrings.SetStrings(last, FStrings[last] + std::string(line));
        } else {
            FStrings.Add(std::string(line));
        }
        // Only the first line of a call may join the list's last one; the lines after it are new.
        continueLast = false;
    };
    // Text that starts with a NUL has no line to iterate over, so one empty line is added (or
    // joined) here.
    if (lines.empty())
        add(lines);
    else
        ForEachTextLine(lines, add);
    // Only a final LF completes the last line: a CR may still be followed by
    // the LF of the next chunk.
    return text.back() == '\n' ? 0 : int64_t(text.size());
}

int64_t TqmStringsUtils::AddTextStream(TStream& stream, bool continueLast, int64_t maxBytes) {
    const int64_t total = stream.Size() - stream.Position();
    // A batch size that is unset, or not smaller than what remains, means one chunk for everything
    // from the current position on.
    int64_t chunk = FBatchSize > 0 && FBatchSize < total ? FBatchSize : total;
    if (chunk <= 0)
        return 0;
    auto* memory = dynamic_cast<TMemoryStream*>(&stream);
    if (memory && FCharSet.empty() && chunk == total) {
        // All in one piece: the bytes are read in place; only NULs need a copy to change.
        DoProgress(0, total);
        const std::string_view bytes(
            reinterpret_cast<const char*>(memory->Memory()) + memory->Position(), size_t(total));
        // The stream ends up where a normal read would leave it. The view stays usable because it
        // points at the memory itself, not at the position.
        memory->SetPosition(memory->Size());
        if (bytes.find('\0') == std::string_view::npos)
            return AddTextStr(bytes, continueLast);
        // AddTextStr stops at a NUL, so the NULs become spaces first, and in a copy so that the
        // stream's own data is not altered.
        std::string text(bytes);
        ReplaceNuls(text.data(), text.size());
        return AddTextStr(text, continueLast);
    }
    const bool utf8 = AsciiSameText(FCharSet, "utf-8");
    std::string buffer(size_t(chunk), '\0');
    std::string carry; // bytes of a character cut by the chunk boundary
    bool pendingCR = false;
    int64_t done = 0;
    int64_t result = 0;
    int64_t n = stream.Read(buffer.data(), chunk);
    while (n > 0) {
        DoProgress(done, total);
        done += n;
        // Nothing follows the last chunk, so an incomplete character is then handed to the
        // translator and not held back.
        const bool last = (maxBytes > 0 && done >= maxBytes) || done >= total;
        std::string text;
        std::string_view piece;
        if (FCharSet.empty()) {
            ReplaceNuls(buffer.data(), size_t(n));
            piece = std::string_view(buffer.data(), size_t(n));
        } else {
            // The held-back bytes go in front of the new ones, so a character split between two
            // reads is converted whole.
            std::string raw = carry + buffer.substr(0, size_t(n));
            carry.clear();
            if (utf8 && !last) {
                const size_t tail = IncompleteUtf8Tail(raw);
                carry = raw.substr(raw.size() - tail);
                raw.resize(raw.size() - tail);
            }
            text = TqmTranslator::GetString(raw, FCharSet);
            ReplaceNuls(text.data(), text.size());
            piece = text;
        }
        // A CR that ended the previous chunk already ended its line; its LF may open this one.
        if (pendingCR) {
            if (!piece.empty() && piece.front() == '\n')
                piece.remove_prefix(1);
            pendingCR = false;
            continueLast = false;
        }
        if (!piece.empty()) {
            // An empty piece, such as a chunk holding only part of a character, skips this block
            // and leaves the state of the open line alone.
            result = AddTextStr(piece, continueLast);
            pendingCR = piece.back() == '\r';
            // An unfinished line is continued by the next chunk, but not after a CR. For the
            // chunks "a\r" and "\nb", the first adds "a" and sets pendingCR, and the second drops
            // its LF and adds "b"; without this an extra empty line would appear between them.
            continueLast = result > 0 && !pendingCR;
        }
        if (maxBytes > 0) {
            if (done >= maxBytes)
                break;
            // Shortens later reads to what is left of the limit: with chunks of 200 and maxBytes
            // 300, the second read asks for 100.
            chunk = std::min(chunk, maxBytes - done);
        }
        n = stream.Read(buffer.data(), chunk);
    }
    // Bytes are left over only if reading stopped before the expected total; they are converted as
    // they stand so that they are not lost.
    if (!carry.empty())
        result = AddTextStr(TqmTranslator::GetString(carry, FCharSet), continueLast);
    return result;
}

int TqmStringsUtils::IndexOf(std::string_view text, bool exact) const {
    return IndexOfStrings(FStrings, text, exact);
}

int64_t TqmStringsUtils::GetTextSize() const {
    return GetStringsSize(FStrings);
}

void TqmStringsUtils::DoProgress(int64_t bytesProceed, int64_t totalBytes) {
    if (OnProgress)
        OnProgress(this, bytesProceed, totalBytes);
}

int64_t AddTextStr(TStrings& list, std::string_view text, bool continueLast) {
    return TqmStringsUtils(list).AddTextStr(text, continueLast);
}

int64_t AddTextStream(TStrings& list, TStream& stream) {
    return TqmStringsUtils(list).AddTextStream(stream);
}

// With exact the whole line must equal text, otherwise text may occur anywhere in it; both ways
// ignore ASCII case. Returns the first matching index or -1. Without exact, an empty text matches
// the first line.
int IndexOfStrings(const TStrings& list, std::string_view text, bool exact) {
    const std::string upperText = exact ? std::string() : AsciiUpperCase(text);
    for (int i = 0; i < list.Count(); ++i) {
        const std::string& line = list[i];
        if (exact ? AsciiSameText(line, text)
                  : AsciiUpperCase(line).find(upperText) != std::string::npos)
            return i;
    }
    return -1;
}

int64_t GetStringsSize(const TStrings& list) {
    int64_t size = 0;
    // Counts two extra bytes per line, the length of a CR LF, also after the last one: "ab" and
    // "c" give 4 + 3 = 7.
    for (int i = 0; i < list.Count(); ++i)
        size += int64_t(list.Line(i).size()) + 2;
    return size;
}

// ---------------------------------------------------------------------------

int TextPos(std::string_view subText, std::string_view text, int start) {
    if (start <= 0 || subText.empty() || size_t(start) > text.size())
        return 0;
    // Case matters here, unlike in RTextPos. start and the result count from 1, so TextPos("b",
    // "abcb", 3) searches from offset 2, finds offset 3 and returns 4.
    const size_t found = text.find(subText, size_t(start - 1));
    return found == std::string_view::npos ? 0 : int(found + 1);
}

// Searches backwards, ignoring ASCII case, for a match beginning at or before start; -1 means from
// the end. For "ab" in "xabAB" the last possible start is 5 - 2 + 1 = 4, where "AB" matches, so
// the result is 4. A start of 0 finds nothing.
int RTextPos(std::string_view subText, std::string_view text, int start) {
    if (subText.empty() || subText.size() > text.size())
        return 0;
    const int lastStart = int(text.size() - subText.size()) + 1;
    if (start == -1 || start > lastStart)
        start = lastStart;
    for (int pos = start; pos >= 1; --pos)
        if (AsciiSameText(text.substr(size_t(pos - 1), subText.size()), subText))
            return pos;
    return 0;
}

int IndexOfText(std::string_view text, const std::string_view* names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (AsciiSameText(text, names[i]))
            return int(i);
    return -1;
}

int IndexOfText(std::string_view text, std::initializer_list<std::string_view> names) {
    return IndexOfText(text, names.begin(), names.size());
}

int IndexOfText(std::string_view text, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i)
        if (AsciiSameText(text, names[i]))
            return int(i);
    return -1;
}

// Splits at delimiters and also at control characters other than tab. "a,,b," gives "a", "", "b"
// and "", while a run of control characters adds no empty items. The list is cleared before text
// is read, so text must not view one of its lines.
void SplitText(std::string_view text, TStrings& list, const TqmCharSet& delimiters) {
    TUpdateScope scope(list);
    list.Clear();
    text = text.substr(0, text.find('\0'));
    const auto isControl = [](char c) { return uint8_t(c) < 32 && c != '\t'; };
    const size_t n = text.size();
    size_t i = 0;
    const auto skipControls = [&] {
        while (i < n && isControl(text[i]))
            ++i;
    };
    skipControls();
    while (i < n) {
        const size_t start = i;
        while (i < n && !isControl(text[i]) && !CharInSet(text[i], delimiters))
            ++i;
        list.Add(std::string(text.substr(start, i - start)));
        skipControls();
        if (i < n && CharInSet(text[i], delimiters)) {
            // A delimiter in the last position is followed by one more, empty item, which the loop
            // would not reach by itself.
            if (i == n - 1)
                list.Add(std::string());
            ++i;
            skipControls();
        }
    }
}

void SplitText(std::string_view text, TStrings& list, char delimiter) {
    SplitText(text, list, TqmCharSet(std::string_view(&delimiter, 1)));
}

// Splits at delimiter except inside quotes; openers and closers pair up by index. With double
// quotes and a comma, a,"b,c",d gives a, then b,c, then d. A quote that is never closed takes the
// rest of the text, delimiters included, into the last item.
void SplitQuotedText(std::string_view text, TStrings& list, char delimiter, bool keepQuotes,
                     std::string_view openers, std::string_view closers) {
    TUpdateScope scope(list);
    list.Clear();
    std::string item;
    bool inQuote = false;
    // True once the current item has had a quote, so that a quoted empty string is still added,
    // while an unquoted empty field is dropped.
    bool started = false;
    size_t pair = 0;
    int depth = 0;
    const auto flush = [&] {
        list.Add(item);
        item.clear();
    };
    for (char ch : text) {
        const size_t opener = inQuote ? std::string_view::npos : openers.find(ch);
        // An opener with no closer at the same index counts as plain text, which also keeps
        // closers[pair] in range below.
        if (opener != std::string_view::npos && opener < closers.size()) {
            pair = opener;
            ++depth;
            // Quoted parts that follow each other without a delimiter become separate items,
            // whereas unquoted text before the first quote stays joined to it.
            if (started && !item.empty())
                flush();
            if (keepQuotes)
                item += ch;
            inQuote = true;
            started = true;
        } else if (inQuote) {
            // Nesting needs two different marks: in (a(b)c) the depth goes 1, 2, 1, 0 and the
            // inner pair is kept as text. When both marks are the same, the next one always
            // closes.
            if (openers[pair] != closers[pair] && ch == openers[pair])
                ++depth;
            else if (ch == closers[pair])
                --depth;
            if (depth == 0) {
                if (keepQuotes)
                    item += ch;
                inQuote = false;
            } else {
                item += ch;
            }
        } else if (ch == delimiter) {
            if (started || !item.empty())
                flush();
            started = false;
        } else {
            item += ch;
        }
    }
    if (started || !item.empty())
        flush();
}

// Returns where the n-th word starts, counting both from 1, or 0 when there is no such word or n
// is below 1. Runs of delimiters count as one, so word 2 of "a  bc" with a space as delimiter is
// at 4.
int WordPosition(int n, std::string_view text, const TqmCharSet& delimiters) {
    int count = 0;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && CharInSet(text[i], delimiters))
            ++i;
        if (i >= text.size())
            break;
        if (++count == n)
            return int(i + 1);
        while (i < text.size() && !CharInSet(text[i], delimiters))
            ++i;
    }
    return 0;
}

int WordCount(std::string_view text, const TqmCharSet& delimiters) {
    int count = 0;
    bool inWord = false;
    for (char c : text) {
        const bool delimiter = CharInSet(c, delimiters);
        // A word is counted at its first character, on the step from delimiter to non-delimiter,
        // which agrees with the numbering in WordPosition.
        if (!delimiter && !inWord)
            ++count;
        inWord = !delimiter;
    }
    return count;
}

std::string ExtractWord(int n, std::string_view text, const TqmCharSet& delimiters) {
    const int pos = WordPosition(n, text, delimiters);
    if (pos == 0)
        return {};
    size_t end = size_t(pos - 1);
    while (end < text.size() && !CharInSet(text[end], delimiters))
        ++end;
    return std::string(text.substr(size_t(pos - 1), end - size_t(pos - 1)));
}

// ---------------------------------------------------------------------------

std::string QuoteText(std::string_view text, char open, char close) {
    if (text.empty() || (text.front() != open && text.back() != close))
        return open + std::string(text) + close;
    return std::string(text);
}

std::string UnquoteText(std::string_view text) {
    return UnquoteText(text, '"', '"');
}

std::string UnquoteText(std::string_view text, char quote) {
    return UnquoteText(text, quote, quote);
}

std::string UnquoteText(std::string_view text, char open, char close) {
    // The size test keeps a lone quote mark, which would match as both first and last character,
    // from being treated as a pair.
    if (text.size() >= 2 && text.front() == open && text.back() == close)
        return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
}

// ---------------------------------------------------------------------------

std::string BytesToHex(const TqmByteArray& bytes, std::string_view separator) {
    std::string hex;
    hex.reserve(bytes.size() * (2 + separator.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            hex += separator;
        hex += BufferToHex(&bytes[i], 1);
    }
    return hex;
}

std::string BufferToHex(const void* buffer, size_t size) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::string hex(size * 2, '\0');
    for (size_t i = 0; i < size; ++i) {
        hex[2 * i] = Digits[bytes[i] >> 4];
        hex[2 * i + 1] = Digits[bytes[i] & 0x0F];
    }
    return hex;
}

TqmByteArray ReversedBytes(const TqmByteArray& bytes) {
    return TqmByteArray(bytes.rbegin(), bytes.rend());
}

bool SameBytes(const TqmByteArray& a, const TqmByteArray& b) {
    return a == b;
}

// Stores the high byte first, so 0x1234 becomes 12 34, and moves index past it. There is no bounds
// check: index and index + 1 must already exist in bytes.
void PutWord(uint16_t value, TqmByteArray& bytes, int& index) {
    bytes[size_t(index)] = uint8_t(value >> 8);
    bytes[size_t(index) + 1] = uint8_t(value);
    index += 2;
}

void PutDWord(uint32_t value, TqmByteArray& bytes, int& index) {
    PutWord(uint16_t(value >> 16), bytes, index);
    PutWord(uint16_t(value), bytes, index);
}

uint16_t GetWord(const TqmByteArray& bytes, int& index) {
    const uint16_t value = MakeWord(bytes[size_t(index)], bytes[size_t(index) + 1]);
    index += 2;
    return value;
}

uint32_t GetDWord(const TqmByteArray& bytes, int& index) {
    // The high word is read in its own statement because each read advances index; inside one
    // expression the order of the two calls would not be fixed.
    const uint32_t high = GetWord(bytes, index);
    return high << 16 | GetWord(bytes, index);
}

// ---------------------------------------------------------------------------

std::string GetSystemErrorText(int code) {
    // An unknown code has no description and gives an empty string; strerror_r alone would produce
    // a generic "Unknown error" text.
    if (strerrordesc_np(code) == nullptr)
        return {};
    char buffer[256];
    // The GNU strerror_r returns the text and may leave buffer unused, so the returned pointer
    // must be used.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(Trim(text));
}

int GetLastSystemError() {
    // errno holds its value only until another library call changes it, so call this straight
    // after the failure.
    return errno;
}

// ---------------------------------------------------------------------------

std::string GetTimeZoneBias() {
    const time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is in seconds east of UTC and includes any daylight saving in force now.
    return FormatBias(int(local.tm_gmtoff / 60));
}

std::string GetTimeZoneBias(TDateTime localDateTime) {
    return FormatBias(LocalUtcOffsetMinutesAt(localDateTime));
}

// Turns "+hhmm" or "-hhmm" into a signed fraction of a day: "+0530" gives 5/24 + 30/1440, about
// 0.229. Text of another form, such as "GMT", counts as no offset.
TDateTime TimeZoneBiasToDateTime(std::string_view text) {
    if (text.size() < 5 || (text[0] != '+' && text[0] != '-'))
        return 0;
    const int hours = StrToIntDef(text.substr(1, 2), 0);
    const int minutes = StrToIntDef(text.substr(3, 2), 0);
    // The two-character pieces may carry a sign of their own, so negative values can occur and are
    // refused here.
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59)
        return 0;
    const TDateTime offset = hours / 24.0 + minutes / 1440.0;
    return text[0] == '-' ? -offset : offset;
}

std::string DateTimeToMailTime(TDateTime localDateTime) {
    int year, month, day, hour, minute, second, msec;
    DecodeDate(localDateTime, year, month, day);
    DecodeTime(localDateTime, hour, minute, second, msec);
    char buffer[64];
    // The name tables start at 0 while the weekday and month count from 1, hence the - 1. Passing
    // data() to %s works because the names are string literals and so end in a NUL.
    std::snprintf(buffer, sizeof buffer, "%s, %d %s %d %.2d:%.2d:%.2d %s",
                  DayNames[DayOfWeek(localDateTime) - 1].data(), day, MonthNames[month - 1].data(),
                  year, hour, minute, second, GetTimeZoneBias(localDateTime).c_str());
    return buffer;
}

// Reads day, month, year, time and zone from left to right, each step taking its token off s. In
// "Tue, 5 Mar 2024 14:30:00 +0200" the time less the zone is 12:30 UTC, which is then shifted to
// local time. Both results are zeroed first and stay 0 if a date part is missing or if a day or
// year that is not a number throws EConvertError.
void MailTimeToDateTime(std::string_view text, TDateTime& localDateTime, TDateTime& zoneOffset) {
    localDateTime = 0;
    zoneOffset = 0;
    std::string_view s = Trim(text);
    // The day name, with or without a space after its comma.
    if (const size_t comma = s.find(','); comma != std::string_view::npos)
        s = Trim(s.substr(comma + 1));

    int day = 0, month = 0, year = 0;
    TDateTime time = 0;
    if (s.find(' ') != std::string_view::npos) {
        const TSplit split = SplitAtSpace(s);
        day = StrToInt(split.Token);
        s = split.Rest;
    }
    if (s.find(' ') != std::string_view::npos) {
        const TSplit split = SplitAtSpace(s);
        const int index = IndexOfText(split.Token, MonthNames, std::size(MonthNames));
        if (index >= 0) {
            month = index + 1;
            s = split.Rest;
        } else {
            // The token is not a month name, so the current month is assumed and s is left alone,
            // letting the same token be read as the year.
            month = GetCurrentMonth();
        }
    }
    // The year may end the text once the month is known.
    if (s.find(' ') != std::string_view::npos || (month != 0 && !s.empty())) {
        const TSplit split = SplitAtSpace(s);
        year = StrToInt(split.Token);
        // Two-digit years as Internet mail reads them today.
        if (year >= 0 && year < 50)
            year += 2000;
        else if (year >= 50 && year < 100)
            year += 1900;
        s = split.Rest;
    }
    if (!s.empty()) {
        const TSplit split = SplitAtSpace(s);
        // A last token is a time only when it looks like one; otherwise it is the zone.
        if (!split.Rest.empty() || split.Token.find(':') != std::string_view::npos) {
            time = ParseTimeText(split.Token);
            s = split.Rest;
        }
    }
    // A written year of 00 has become 2000 by now, so zero here means that the part was not found.
    if (year == 0 || month == 0 || day == 0)
        return;
    const TDateTime zone = TimeZoneBiasToDateTime(SplitAtSpace(s).Token);
    const TDateTime utc = EncodeDate(year, month, day) + time - zone;
    localDateTime = GlobalTimeToLocalTime(utc);
    zoneOffset = zone;
}

TDateTime ParseTimeText(std::string_view text) {
    std::string s = AsciiUpperCase(text);
    const size_t pm = s.find("PM");
    const size_t am = s.find("AM");
    if (pm != std::string::npos)
        s.resize(pm);
    // Text after the first marker is cut off, so the index of AM may by now lie beyond the
    // shortened string; resizing to it would lengthen the string again.
    if (am != std::string::npos && am < s.size())
        s.resize(am);
    const std::string_view trimmed = Trim(s);
    const TqmCharSet colon(":");
    // Missing or unreadable fields count as 0, so "14:30" has second 0.
    int hour = StrToIntDef(ExtractWord(1, trimmed, colon), 0);
    const int minute = StrToIntDef(ExtractWord(2, trimmed, colon), 0);
    const int second = StrToIntDef(ExtractWord(3, trimmed, colon), 0);
    // Converts the 12-hour clock: 2 PM becomes 14, 12 PM stays 12, and 12 AM becomes 0.
    if (pm != std::string::npos && hour < 12)
        hour += 12;
    if (am != std::string::npos && hour == 12)
        hour = 0;
    return EncodeTime(hour, minute, second, 0);
}

TDateTime GlobalTimeToLocalTime(TDateTime dateTime) {
    return UTCToLocal(dateTime);
}

TDateTime LocalTimeToGlobalTime(TDateTime dateTime) {
    return LocalToUTC(dateTime);
}

// Scales the count to days, moves it to the date-time epoch and converts from UTC to local time.
// Exactly 109205 days' worth of units gives 0 before the zone shift; negative values return 0
// without any conversion.
TDateTime FileTimeToDateTime(TqmFileTime fileTime) {
    if (fileTime < 0)
        return 0;
    return GlobalTimeToLocalTime(double(fileTime) / FileTimeUnitsPerDay - FileTimeEpochDays);
}

int GetCurrentMonth() {
    int year, month, day;
    DecodeDate(Now(), year, month, day);
    return month;
}

} // namespace qm
