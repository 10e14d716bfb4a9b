/*
 * Small stateless helpers for mail text: IDN addresses, message IDs, file names, ASCII case
 * handling, trimming and the names of transfer encodings. State is kept in two places, the
 * process-wide counter behind GenerateMessageID and one random generator per thread in
 * RandomBelow. Arguments come in as views and results go out as new strings, so callers keep
 * ownership of what they pass.
 */
#include "mail/qmMailUtils.h"

#include "core/qmDateTime.h"
#include "core/qmTicks.h"
#include "text/qmIdnTranslator.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

std::string GetIdnEmail(std::string_view AEmail) {
    const size_t at = AEmail.find('@');
    if (at == std::string_view::npos)
        return std::string(AEmail);
    return TqmIdnTranslator::EncodeLabel(AEmail.substr(0, at)) + "@" +
           TqmIdnTranslator::EncodeDomain(AEmail.substr(at + 1));
}

namespace {
std::atomic<uint32_t> messageIdCounter{0};

// minDigits is a minimum: Hex(10, 3) gives "00A", while Hex(4096, 3) gives the four digits "1000".
std::string Hex(uint32_t value, int minDigits) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%0*X", minDigits, value);
    return buffer;
}
} // namespace

std::string GenerateMessageID(std::string_view AHostName) {
    const uint32_t counter = ++messageIdCounter;
    int year, month, day, hour, minute, second, msec;
    const TDateTime now = Now();
    DecodeDate(now, year, month, day);
    DecodeTime(now, hour, minute, second, msec);
    std::string timeText;
    for (int part : {month, day, hour, minute, second, msec})
        timeText += Hex(uint32_t(part), 2);
    std::string id = "<";
    id += Hex(GetTickCount(), 8);
    // Five parts of two digits and the milliseconds make 12 or 13 characters; the cut keeps the
    // length fixed. 999 ms is "3E7" and leaves "3E".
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
    // The NUL needs its own test, since the view built from the literal ends before its
    // terminator.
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

std::string LowerCaseText(std::string_view AText) {
    return AsciiLowerCase(AText);
}

bool IsSameText(std::string_view A, std::string_view B) {
    return AsciiSameText(A, B);
}

bool StartsWithText(std::string_view APrefix, std::string_view AText) {
    return AText.size() >= APrefix.size() && IsSameText(AText.substr(0, APrefix.size()), APrefix);
}

// Control characters count as blanks. Without the uint8_t cast, bytes from 0x80 up would be
// negative where char is signed, and UTF-8 text would be trimmed away.
std::string TrimMailText(std::string_view AText) {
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

// "7bit", "8bit" and unknown names all give cmNone, so cm8Bit does not survive a round trip
// through TransferEncodingName.
TqmEncodeMethod TransferEncodingByName(std::string_view AName) {
    const std::string name = LowerCaseText(TrimMailText(AName));
    if (name == "quoted-printable")
        return cmQuotedPrintable;
    if (name == "base64")
        return cmBase64;
    if (name == "x-uuencode" || name == "uuencode" || name == "x-uue" || name == "uue")
        return cmUUEncode;
    return cmNone;
}

uint64_t RandomBelow(uint64_t ALimit) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    // A limit of 0 must not reach the distribution: ALimit - 1 would wrap to the largest value.
    return ALimit == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, ALimit - 1)(generator);
}
