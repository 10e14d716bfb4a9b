#pragma once
// Character set translation between named character sets and the system code page.
//
// "utf-8" goes through the suite's UTF-8 coder; the twelve built-in table names
// map through their tables to a counterpart code page and from there (iconv) to
// the system code page; any other name iconv knows is converted by iconv; the
// empty name and unknown names pass the bytes unchanged. Nothing here throws:
// bytes that cannot be converted become U+FFFD, or '?' in a single-byte target.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "postgauge/core/qmStreams.h"

namespace qm {

// A growable array of bytes, empty by default.
using TqmByteArray = std::vector<uint8_t>;

// A single-byte character set's mapping to and from its counterpart code page.
struct TqmCharSetTable {
    std::string_view Name;               // empty for "no such entry"
    std::array<uint8_t, 256> ToSystem;   // byte of the named set -> counterpart code page
    std::array<uint8_t, 256> FromSystem; // counterpart code page -> byte of the named set
};

// Character set translation through iconv; text is in the system code page, UTF-8 by default.
class TqmTranslator {
public:
    TqmTranslator() = delete;

    // The process-wide system code page, "utf-8" by default (any iconv name).
    static std::string SystemCodePage();
    // Sets the system code page; empty: "utf-8".
    static void SetSystemCodePage(const std::string& codePage);

    // First entry named so (ignoring ASCII case); an entry with an empty Name when none.
    static const TqmCharSetTable& GetCharSetTable(std::string_view name);

    // The whole source, from position 0, converted from the system code page to
    // charSet (TranslateTo) or from charSet to it (TranslateFrom), written to the
    // destination from position 0; both positions are restored afterwards.
    static void TranslateTo(std::string_view charSet, TStream& source, TStream& destination);
    // The same from charSet to the system code page.
    static void TranslateFrom(std::string_view charSet, TStream& source, TStream& destination);
    // text converted to charSet.
    static std::string TranslateToString(std::string_view charSet, std::string_view text);
    // text converted from charSet.
    static std::string TranslateFromString(std::string_view charSet, std::string_view text);

    // Text in the system code page to bytes of charSet.
    static int GetByteCount(std::string_view text, std::string_view charSet);
    // text as bytes of charSet.
    static TqmByteArray GetBytes(std::string_view text, std::string_view charSet);
    // Copies the first min(count, converted length) bytes into buffer.
    static void GetBytes(std::string_view text, uint8_t* buffer, std::string_view charSet,
                         int count);
    // The bytes of text as they stand.
    static TqmByteArray GetBytes(std::string_view text);

    // Bytes of charSet to text in the system code page.
    static std::string GetString(const TqmByteArray& bytes, int index, std::string_view charSet,
                                 int count);
    // bytes of charSet as text.
    static std::string GetString(const TqmByteArray& bytes, std::string_view charSet);
    // count bytes at memory, of charSet, as text.
    static std::string GetString(const void* memory, int count, std::string_view charSet);
    // bytes of charSet as text.
    static std::string GetString(std::string_view bytes, std::string_view charSet);

    // Between a code page (empty: the system code page) and UTF-16.
    static std::u16string StringToWideString(std::string_view text, std::string_view codePage = {});
    // UTF-16 to a code page (empty: the system code page).
    static std::string WideStringToString(std::u16string_view wide, std::string_view codePage = {});

    // Standard UTF-8: surrogate pairs become four-byte sequences; malformed
    // input (either way) becomes U+FFFD.
    static std::string EncodeUtf8(std::u16string_view wide);
    // UTF-8 to UTF-16; malformed input becomes U+FFFD.
    static std::u16string DecodeUtf8(std::string_view bytes);
};

} // namespace qm
