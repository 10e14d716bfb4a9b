/*
 * Brings mail text into the forms that headers and file systems accept: addresses, message ids,
 * file names, transfer encoding names, trimmed or case-folded text. The functions take views and
 * return new values, so the caller's text stays as it was. Utf8SequenceLength holds the UTF-8
 * rules, and both IsUtf8Text and AsciiFileName step through their text with it. The state kept
 * between calls is an atomic counter for message ids and one random generator per thread, so no
 * locks are needed.
 */
#include "postgauge/mail/qmMailUtils.h"

#include "postgauge/core/qmDateTime.h"
#include "postgauge/core/qmTicks.h"
#include "postgauge/text/qmIdnTranslator.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

namespace qm {

std::string GetIdnEmail(std::string_view AEmail) {
    const size_t at = AEmail.find('@');
    if (at == std::string_view::npos)
        return std::string(AEmail);
    return TqmIdnTranslator::EncodeLabel(AEmail.substr(0, at)) + "@" +
           TqmIdnTranslator::EncodeDomain(AEmail.substr(at + 1));
}

namespace {
std::atomic<uint32_t> messageIdCounter{0};

std::string Hex(uint32_t value, int minDigits) {
    // Holds the eight digits of a 32-bit value and the final NUL. The width is a minimum, not a
    // limit: 4096 at width 3 gives "1000".
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*X", minDigits, value);
    return buffer;
}
} // namespace

std::string GenerateMessageID(std::string_view AHostName) {
    // The atomic increment gives concurrent callers different values; the first id uses 1.
    const uint32_t counter = ++messageIdCounter;
    int year, month, day, hour, minute, second, msec;
    const TDateTime now = Now();
    DecodeDate(now, year, month, day);
    DecodeTime(now, hour, minute, second, msec);
    std::string timeText;
    // Month to second take two hex digits each, the milliseconds two or three, so the text is 12
    // or 13 long and is cut to 12 below. 31 December 23:59:58.999 gives "0C1F173B3A3E7", of which
    // "0C1F173B3A3E" is used.
    for (int part : {month, day, hour, minute, second, msec})
        timeText += Hex(uint32_t(part), 2);
    std::string id = "<";
    id += Hex(GetTickCount(), 8);
    id.append(timeText, 0, 12);
    id += Hex(counter, 3);
    id += Hex(counter * 2, 3);
    id += '@';
    id += AHostName;
    id += '>';
    return id;
}

std::string NormalizeFileName(std::string_view AFileName) {
    std::string result(AFileName);
    // NUL needs its own test because the view built from the literal ends before the literal's
    // NUL.
    for (char& c : result)
        if (c == '\0' || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos)
            c = '_';
    if (!result.empty() && (result.back() == ' ' || result.back() == '.'))
        result.pop_back();
    return result.empty() ? "_" : result;
}

std::string ExtractFileName(std::string_view AFileName) {
    const size_t cut = AFileName.find_last_of("/\\:");
    return std::string(cut == std::string_view::npos ? AFileName : AFileName.substr(cut + 1));
}

namespace {

// Length of the UTF-8 sequence that starts at AText[AIndex]; 0 when it is
// not one.
size_t Utf8SequenceLength(std::string_view AText, size_t AIndex) {
    const auto c = uint8_t(AText[AIndex]);
    if (c < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so neither
    // is a valid first byte.
    const size_t length = c >= 0xC2 && c < 0xE0   ? 2
                          : c >= 0xE0 && c < 0xF0 ? 3
                          : c >= 0xF0 && c < 0xF5 ? 4
                                                  : 0;
    if (length == 0 || AIndex + length > AText.size())
        return 0;
    for (size_t k = 1; k < length; ++k)
        if ((uint8_t(AText[AIndex + k]) & 0xC0) != 0x80)
            return 0;
    // The second byte settles the rest: overlong forms after E0 and F0, surrogates after ED,
    // values above U+10FFFF after F4.
    const auto second = uint8_t(AText[AIndex + 1]);
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) ||
        (c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90))
        return 0;
    return length;
}

// The byte offset of the character boundary at or before AIndex.
size_t CharacterBoundary(std::string_view AText, size_t AIndex) {
    while (AIndex > 0 && AIndex < AText.size() && (uint8_t(AText[AIndex]) & 0xC0) == 0x80)
        --AIndex;
    return AIndex;
}

} // namespace

std::string ShortenFileName(std::string_view AFileName, size_t AMaxBytes) {
    if (AFileName.size() <= AMaxBytes)
        return std::string(AFileName);
    constexpr size_t maxExtension = 16;
    const size_t dot = AFileName.find_last_of('.');
    // A leading dot starts no extension. The extension must be shorter than AMaxBytes, which also
    // keeps the subtraction below from wrapping. "document.pdf" cut to 10 bytes keeps 6 of the
    // stem: "docume.pdf".
    const bool hasExtension = dot != std::string_view::npos && dot > 0 &&
                              AFileName.size() - dot <= maxExtension &&
                              AFileName.size() - dot < AMaxBytes;
    const std::string_view extension = hasExtension ? AFileName.substr(dot) : std::string_view();
    const std::string_view stem = AFileName.substr(0, AFileName.size() - extension.size());
    const size_t keep = CharacterBoundary(stem, AMaxBytes - extension.size());
    return std::string(stem.substr(0, keep)) + std::string(extension);
}

std::string AsciiFileName(std::string_view AFileName) {
    std::string result;
    for (size_t i = 0; i < AFileName.size();) {
        const char c = AFileName[i];
        const size_t length = Utf8SequenceLength(AFileName, i);
        const bool plain = uint8_t(c) >= 0x20 && uint8_t(c) < 0x7F && c != '"' && c != '\\';
        result += plain ? c : '_';
        // A whole multi-byte character yields one "_", while a malformed byte is replaced and
        // skipped alone.
        i += length ? length : 1;
    }
    return result;
}

bool IsUtf8Text(std::string_view AText) {
    for (size_t i = 0; i < AText.size();) {
        const size_t length = Utf8SequenceLength(AText, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string LowerCaseText(std::string_view AText) {
    return AsciiLowerCase(AText);
}

bool IsSameText(std::string_view A, std::string_view B) {
    return AsciiSameText(A, B);
}

bool StartsWithText(std::string_view APrefix, std::string_view AText) {
    return AText.size() >= APrefix.size() && IsSameText(AText.substr(0, APrefix.size()), APrefix);
}

std::string TrimMailText(std::string_view AText) {
    // Without the cast to uint8_t, bytes from 0x80 up would be negative where char is signed and
    // would be trimmed as blanks.
    size_t first = 0, last = AText.size();
    while (first < last && uint8_t(AText[first]) <= ' ')
        ++first;
    while (last > first && uint8_t(AText[last - 1]) <= ' ')
        --last;
    return std::string(AText.substr(first, last - first));
}

std::string TransferEncodingName(TqmEncodeMethod AMethod) {
    switch (AMethod) {
    case cmNone:
        return "7bit";
    case cmQuotedPrintable:
        return "quoted-printable";
    case cmBase64:
        return "base64";
    case cm8Bit:
        return "8bit";
    case cmUUEncode:
        return "x-uuencode";
    default:
        return "";
    }
}

TqmEncodeMethod TransferEncodingByName(std::string_view AName) {
    const std::string name = LowerCaseText(TrimMailText(AName));
    if (name == "quoted-printable")
        return cmQuotedPrintable;
    if (name == "base64")
        return cmBase64;
    if (name == "x-uuencode" || name == "uuencode" || name == "x-uue" || name == "uue")
        return cmUUEncode;
    // "8bit" ends here too, like "7bit"; ParseBodyHeader then puts the message's own encoding in
    // place of cmNone.
    return cmNone;
}

uint64_t RandomBelow(uint64_t ALimit) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    // The bounds are inclusive, and for a limit of 0 the subtraction would wrap to the largest
    // value, hence the separate case.
    return ALimit == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, ALimit - 1)(generator);
}

} // namespace qm
