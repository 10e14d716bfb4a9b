#pragma once
// The suite's toolbox: byte buffers, line lists, text search and quoting, hex and
// big-endian helpers, system error texts, Internet mail dates and hidden windows.
//
// Text is a byte string in the system code page; positions in texts are 1-based,
// indexes into lists and byte arrays 0-based.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmDateTime.h"
#include "postgauge/core/qmMessageQueue.h" // hidden windows: AllocateWindow, DeallocateWindow
#include "postgauge/core/qmStreams.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/text/qmTranslator.h" // TqmByteArray

namespace qm {

// Progress of a transfer or an encoding.
using TqmProgressEvent =
    std::function<void(TPersistent* Sender, int64_t ABytesProceed, int64_t ATotalBytes)>;

// ---------------------------------------------------------------------------
// Raw memory block.

// Owns one block obtained from the virtual Allocate. A class whose overrides
// use another heap must call Clear() in its own destructor and Reallocate in its
// own constructor: while the base is built or destroyed only the base hooks run.
class TqmBinaryData {
public:
    TqmBinaryData() = default;
    explicit TqmBinaryData(int size);
    virtual ~TqmBinaryData();
    TqmBinaryData(const TqmBinaryData&) = delete;
    TqmBinaryData& operator=(const TqmBinaryData&) = delete;

    uint8_t* Data() const { return FData; }
    int DataSize() const { return FDataSize; }

    // Clear, then a block of size bytes with undefined contents.
    void Reallocate(int size);
    void Clear();
    void FromBytes(const TqmByteArray& bytes);
    // count is cut to what the array holds from index on; below 1 gives an empty block.
    void FromBytes(const TqmByteArray& bytes, int index, int count);
    // Lowers DataSize; the block stays allocated.
    void Reduce(int newSize);
    TqmByteArray ToBytes() const;
    // The block as UTF-16 units, one trailing zero unit dropped.
    std::u16string ToWideString() const;

protected:
    virtual void Deallocate(uint8_t*& block);
    virtual void Allocate(uint8_t*& block, int size);

private:
    uint8_t* FData = nullptr;
    int FDataSize = 0;
};

// ---------------------------------------------------------------------------
// Line lists.

// Bound to a list it does not own: appends text or stream data as lines, finds
// lines and measures the list.
class TqmStringsUtils : public TPersistent {
public:
    explicit TqmStringsUtils(TStrings& list, std::string charSet = {});

    TStrings& Strings() const { return FStrings; }
    // Bytes read per stream chunk; 0 or a value not below the remaining size: all at once.
    int BatchSize() const { return FBatchSize; }
    void SetBatchSize(int value) { FBatchSize = value; }
    // Character set of stream data; empty: the bytes stand as they are.
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(const std::string& value) { FCharSet = value; }

    // Splits text at CRLF, CR or LF (a NUL ends it); with continueLast the first
    // piece extends the list's last line. Returns 0 when the text ended with a
    // complete line, else the text's length.
    int64_t AddTextStr(std::string_view text, bool continueLast);
    // Adds the stream's data from its position on, chunk by chunk, NULs as spaces;
    // maxBytes > 0 stops after about that many bytes. Returns the last AddTextStr result.
    int64_t AddTextStream(TStream& stream, bool continueLast = false, int64_t maxBytes = 0);
    // exact: first line equal to text ignoring ASCII case; otherwise first line
    // containing it ignoring ASCII case. -1 when none.
    int IndexOf(std::string_view text, bool exact) const;
    // Size of the lines joined with CRLF (each line + 2).
    int64_t GetTextSize() const;

    TqmProgressEvent OnProgress;

protected:
    virtual void DoProgress(int64_t bytesProceed, int64_t totalBytes);

private:
    TStrings& FStrings;
    int FBatchSize = 0;
    std::string FCharSet;
};

int64_t AddTextStr(TStrings& list, std::string_view text, bool continueLast);
int64_t AddTextStream(TStrings& list, TStream& stream);
int IndexOfStrings(const TStrings& list, std::string_view text, bool exact);
int64_t GetStringsSize(const TStrings& list);

// ---------------------------------------------------------------------------
// 256-bit sets of byte characters: bit c mod 8 of byte c div 8 for character c.

struct TqmCharSet {
    std::array<uint8_t, 32> Bits{};

    constexpr TqmCharSet() = default;
    constexpr TqmCharSet(const char* chars) : TqmCharSet(std::string_view(chars)) {}
    constexpr TqmCharSet(std::string_view chars) {
        for (char c : chars)
            Include(uint8_t(c));
    }
    // The characters first..last, both included.
    static constexpr TqmCharSet Range(uint8_t first, uint8_t last) {
        TqmCharSet set;
        for (unsigned c = first; c <= last; ++c)
            set.Include(uint8_t(c));
        return set;
    }
    constexpr void Include(uint8_t c) { Bits[c >> 3] |= uint8_t(1u << (c & 7)); }
    constexpr void Exclude(uint8_t c) { Bits[c >> 3] &= uint8_t(~(1u << (c & 7))); }
    constexpr bool Contains(uint8_t c) const { return Bits[c >> 3] & (1u << (c & 7)); }
    constexpr TqmCharSet operator+(const TqmCharSet& other) const {
        TqmCharSet set;
        for (size_t i = 0; i < Bits.size(); ++i)
            set.Bits[i] = uint8_t(Bits[i] | other.Bits[i]);
        return set;
    }
};

constexpr bool CharInSet(char c, const TqmCharSet& set) {
    return set.Contains(uint8_t(c));
}

// ---------------------------------------------------------------------------
// Searching and splitting text.

// First occurrence beginning at or after start (exact bytes); 0 when none,
// when start <= 0 or subText is empty.
int TextPos(std::string_view subText, std::string_view text, int start = 1);
// Last occurrence beginning at or before start, ignoring ASCII case; start -1
// means the end of the text. 0 when none.
int RTextPos(std::string_view subText, std::string_view text, int start = -1);
// Index of the first name equal to text ignoring ASCII case; -1 when none.
int IndexOfText(std::string_view text, std::initializer_list<std::string_view> names);
int IndexOfText(std::string_view text, const std::vector<std::string>& names);
int IndexOfText(std::string_view text, const std::string_view* names, size_t count);

// Items between delimiters (empty items kept); control characters other than
// TAB also end an item and are dropped. The list is cleared first.
void SplitText(std::string_view text, TStrings& list, const TqmCharSet& delimiters);
void SplitText(std::string_view text, TStrings& list, char delimiter);
// Items between delimiters outside quoted parts; openers[k] and closers[k]
// pair up. A quoted part that follows text starts a new item.
void SplitQuotedText(std::string_view text, TStrings& list, char delimiter, bool keepQuotes,
                     std::string_view openers, std::string_view closers);

// Words are maximal runs of characters not in delimiters; n counts from 1.
int WordCount(std::string_view text, const TqmCharSet& delimiters);
int WordPosition(int n, std::string_view text, const TqmCharSet& delimiters);
std::string ExtractWord(int n, std::string_view text, const TqmCharSet& delimiters);

// ---------------------------------------------------------------------------
// Quoting.

// open + text + close, unless the text already begins with open or ends with close.
std::string QuoteText(std::string_view text, char open = '"', char close = '"');
// Strips open and close when the text has both (and at least 2 characters).
std::string UnquoteText(std::string_view text);
std::string UnquoteText(std::string_view text, char quote);
std::string UnquoteText(std::string_view text, char open, char close);

// ---------------------------------------------------------------------------
// Bytes. Put/Get do not check bounds: callers size the arrays.

std::string BytesToHex(const TqmByteArray& bytes, std::string_view separator = {});
std::string BufferToHex(const void* buffer, size_t size);
TqmByteArray ReversedBytes(const TqmByteArray& bytes);
bool SameBytes(const TqmByteArray& a, const TqmByteArray& b);
void PutWord(uint16_t value, TqmByteArray& bytes, int& index);
void PutDWord(uint32_t value, TqmByteArray& bytes, int& index);
uint16_t GetWord(const TqmByteArray& bytes, int& index);
uint32_t GetDWord(const TqmByteArray& bytes, int& index);
constexpr uint16_t MakeWord(uint8_t high, uint8_t low) {
    return uint16_t(high << 8 | low);
}

// ---------------------------------------------------------------------------
// System errors: errno values and their texts (empty when the system has none).

std::string GetSystemErrorText(int code);
int GetLastSystemError();

// ---------------------------------------------------------------------------
// Dates and zones. A zone offset is a signed fraction of a day (east of UTC positive).

// A file time: 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using TqmFileTime = int64_t;

// ASCII case folding for names (character sets, header fields, tags): only
// A-Z and a-z change, every other byte stays as it is.
std::string AsciiLowerCase(std::string_view text);
std::string AsciiUpperCase(std::string_view text);
bool AsciiSameText(std::string_view a, std::string_view b);

// Local offset now as "+HHMM" / "-HHMM".
std::string GetTimeZoneBias();
// The offset in force at the given local time.
std::string GetTimeZoneBias(TDateTime localDateTime);
// "+HHMM" or "-HHMM" as a fraction of a day; 0 for anything else.
TDateTime TimeZoneBiasToDateTime(std::string_view text);
// RFC 822 date of a local date-time, with the offset in force at that date.
std::string DateTimeToMailTime(TDateTime localDateTime);
// Parses an RFC 822 style date into local time and the zone it named. Missing
// parts give zeros; a day or year that is not a number or an impossible date
// raises EConvertError.
void MailTimeToDateTime(std::string_view text, TDateTime& localDateTime, TDateTime& zoneOffset);
// "h:m:s" with optional AM/PM as a time of day; EConvertError when out of range.
TDateTime ParseTimeText(std::string_view text);
TDateTime GlobalTimeToLocalTime(TDateTime dateTime);
TDateTime LocalTimeToGlobalTime(TDateTime dateTime);
// A UTC file time as local date-time; 0 when it cannot be converted.
TDateTime FileTimeToDateTime(TqmFileTime fileTime);
// 1..12, today's local month.
int GetCurrentMonth();

} // namespace qm
