#pragma once
// Internationalized domain names: RFC 3492 Punycode with the "xn--" prefix.

#include "postgauge/core/qmExceptions.h"

#include <string>
#include <string_view>

namespace qm {

// Carries only its message.
class EqmIdnError : public EqmError {
public:
    explicit EqmIdnError(const std::string& message) : EqmError(message) {}
};

// Encodes only; text is UTF-8 (the system code page), labels are encoded on
// its Unicode code points without case folding or other normalization.
class TqmIdnTranslator {
public:
    TqmIdnTranslator() = delete;

    static bool IsBasic(char AChar) { return static_cast<unsigned char>(AChar) < 0x80; }
    static bool IsAsciiText(std::string_view AText);
    static std::string EncodeLabel(std::string_view AText);
    // Every label between "." through EncodeLabel; a final "." stays.
    static std::string EncodeDomain(std::string_view AText);
    static char EncodeDigit(int ADigit);
};

} // namespace qm
