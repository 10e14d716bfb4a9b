/*
 * Writes bytes as percent escapes where needed and reads such escapes back. EncodeString converts
 * text to the bytes of the named character set and hands them to Encode; DecodeString runs Decode
 * and converts its bytes back to text. Single characters pass through the virtual IsUnsafeChar,
 * EncodeChar and DecodeChar, so a derived class can change their treatment without replacing the
 * loops.
 */
#include "postgauge/text/qmPercentEncoder.h"

namespace qm {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void AppendEscape(std::string& text, uint8_t byte) {
    static const char digits[] = "0123456789ABCDEF";
    text += '%';
    text += digits[byte >> 4];
    text += digits[byte & 15];
}

} // namespace

// FUnsafeChars can only add to the fixed set. "%" is in that set because a literal one has to
// become "%25" to survive Decode.
bool TqmPercentEncoder::IsUnsafeChar(uint8_t AByte) const {
    return AByte <= ' ' || AByte >= 0x7F || AByte == '%' ||
           FUnsafeChars.find(char(AByte)) != std::string::npos;
}

std::string TqmPercentEncoder::Encode(const TqmByteArray& ABytes) const {
    std::string text;
    text.reserve(ABytes.size());
    for (size_t i = 0; i < ABytes.size(); ++i) {
        const uint8_t b = ABytes[i];
        // The whole escape must fit: in a text ending in "%4" the "%" fails this test and becomes
        // "%25".
        if (FKeepEscapes && b == '%' && i + 2 < ABytes.size() &&
            HexValue(char(ABytes[i + 1])) >= 0 && HexValue(char(ABytes[i + 2])) >= 0) {
            text.append({char(b), char(ABytes[i + 1]), char(ABytes[i + 2])});
            i += 2;
        } else if (IsUnsafeChar(b)) {
            AppendEscape(text, b);
        } else {
            text += EncodeChar(b);
        }
    }
    return text;
}

TqmByteArray TqmPercentEncoder::Decode(std::string_view AText) const {
    TqmByteArray bytes;
    bytes.reserve(AText.size());
    size_t i = 0;
    while (i < AText.size()) {
        if (AText[i] != '%') {
            bytes.push_back(uint8_t(DecodeChar(AText[i])));
            ++i;
            continue;
        }
        // An escape cut short by a non-hexadecimal character stays as written;
        // one cut short by the end of the text is dropped.
        size_t k = i + 1;
        // For "%41" the digits give 4 * 16 + 1 = 65 and k stops at i + 3. The finished value does
        // not pass through DecodeChar.
        int value = 0;
        while (k < AText.size() && k < i + 3 && HexValue(AText[k]) >= 0)
            value = value * 16 + HexValue(AText[k++]);
        if (k == i + 3) {
            bytes.push_back(uint8_t(value));
        } else if (k < AText.size()) {
            for (size_t j = i; j <= k; ++j)
                bytes.push_back(uint8_t(AText[j]));
            ++k;
        }
        i = k;
    }
    return bytes;
}

std::string TqmPercentEncoder::EncodeString(std::string_view AText,
                                            std::string_view ACharSet) const {
    const TqmByteArray bytes = TqmTranslator::GetBytes(AText, ACharSet);
    return bytes.empty() ? std::string() : Encode(bytes);
}

std::string TqmPercentEncoder::DecodeString(std::string_view AText,
                                            std::string_view ACharSet) const {
    const TqmByteArray bytes = Decode(AText);
    return bytes.empty() ? std::string() : TqmTranslator::GetString(bytes, ACharSet);
}

} // namespace qm
