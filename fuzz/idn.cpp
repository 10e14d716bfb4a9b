// Internationalized domain names both ways: a domain name in UTF-8 is encoded
// into ASCII labels, and each "xn--" label decodes (RFC 3492) to the code
// points it came from; an e-mail address is encoded in its two parts.

#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/text/qmIdnTranslator.h"
#include "postgauge/text/qmTranslator.h"
#include "qmFuzz.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace qm;

namespace {

// Joins each surrogate pair into one code point, so D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
// = 0x1F600. A surrogate without its partner is kept as a value of its own.
std::vector<uint32_t> CodePoints(std::u16string_view AWide) {
    std::vector<uint32_t> points;
    for (size_t i = 0; i < AWide.size(); ++i) {
        const uint32_t unit = AWide[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < AWide.size() && AWide[i + 1] >= 0xDC00 &&
            AWide[i + 1] <= 0xDFFF)
            points.push_back(0x10000 + ((unit - 0xD800) << 10) + (AWide[++i] - 0xDC00));
        else
            points.push_back(unit);
    }
    return points;
}

// Letters of either case count 0 to 25 and digits 26 to 35; -1 marks a character that is no
// Punycode digit.
int DigitValue(char c) {
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= '0' && c <= '9')
        return c - '0' + 26;
    return -1;
}

// The next bias, from the size of the last step. ACount divides, so it must not be zero; the
// caller passes the length after insertion. For example, 2000 with count 4, not first: 1000, then
// 1250, one division to 35 with k = 36, result 36 + 1260 / 73 = 53.
uint32_t Adapt(uint64_t ADelta, uint64_t ACount, bool AFirst) {
    ADelta = AFirst ? ADelta / 700 : ADelta / 2;
    ADelta += ADelta / ACount;
    uint32_t k = 0;
    while (ADelta > 455) {
        ADelta /= 35;
        k += 36;
    }
    return uint32_t(k + 36 * ADelta / (ADelta + 38));
}

// The RFC 3492 decoder, as the reference the encoder is checked against.
std::optional<std::vector<uint32_t>> DecodePunycode(std::string_view AText) {
    std::vector<uint32_t> output;
    // The last hyphen ends the literal ASCII characters; without one, the whole text is digits.
    const size_t delimiter = AText.rfind('-');
    size_t in = 0;
    if (delimiter != std::string_view::npos) {
        for (size_t i = 0; i < delimiter; ++i)
            output.push_back(uint8_t(AText[i]));
        in = delimiter + 1;
    }
    // Traced for "tda": digits 19, 3 and 0 give i = 19 + 3 * 35 = 124, so n = 128 + 124 = 252
    // (U+00FC), inserted at 0.
    uint64_t n = 128, i = 0, bias = 72;
    while (in < AText.size()) {
        const uint64_t oldI = i;
        uint64_t w = 1;
        for (uint64_t k = 36;; k += 36) {
            if (in >= AText.size())
                return std::nullopt;
            const int digit = DigitValue(AText[in++]);
            // The limit on w keeps the 64-bit sums from overflowing on a long run of digits.
            if (digit < 0 || w > (1ull << 40))
                return std::nullopt;
            i += uint64_t(digit) * w;
            const uint64_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
            if (uint64_t(digit) < t)
                break;
            w *= 36 - t;
        }
        bias = Adapt(i - oldI, output.size() + 1, oldI == 0);
        // i counts insertion places across code points: each full pass over the output moves n up
        // by one, and the remainder is the position.
        n += i / (output.size() + 1);
        i %= output.size() + 1;
        if (n > 0x10FFFF)
            return std::nullopt;
        output.insert(output.begin() + std::ptrdiff_t(i), uint32_t(n));
        // The next search starts behind the inserted character.
        ++i;
    }
    return output;
}

// Keeps empty labels: "a..b" gives three, and empty text gives one.
std::vector<std::string> Labels(const std::string& AText) {
    std::vector<std::string> labels;
    size_t start = 0;
    for (;;) {
        const size_t dot = AText.find('.', start);
        labels.push_back(AText.substr(start, dot - start));
        if (dot == std::string::npos)
            return labels;
        start = dot + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::string text(reinterpret_cast<const char*>(AData), ASize);
    FuzzDeclared([&] { (void)GetIdnEmail(text); });
    // Only text the system code page reads without loss has code points to
    // compare; blanks and control characters do not belong in a name.
    if (TqmTranslator::EncodeUtf8(TqmTranslator::DecodeUtf8(text)) != text)
        return 0;
    // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative where char is signed.
    for (const char c : text)
        if (uint8_t(c) <= 0x20 || c == 0x7F)
            return 0;
    std::string encoded;
    try {
        encoded = TqmIdnTranslator::EncodeDomain(text);
    } catch (const EqmIdnError&) {
        return 0;
    }
    FuzzCheck(TqmIdnTranslator::IsAsciiText(encoded), "an encoded domain is not ASCII", encoded);
    const std::vector<std::string> labels = Labels(text);
    const std::vector<std::string> encodedLabels = Labels(encoded);
    if (text.empty() || text.back() == '.' || text.find("..") != std::string::npos ||
        text.front() == '.')
        return 0; // empty labels are left out when the domain is split
    // Must come before the loop, which indexes both lists by the same l.
    FuzzCheck(labels.size() == encodedLabels.size(), "an encoded domain has other labels", encoded);
    for (size_t l = 0; l < labels.size(); ++l) {
        if (TqmIdnTranslator::IsAsciiText(labels[l])) {
            FuzzCheck(encodedLabels[l] == labels[l], "an ASCII label changed", encoded);
            continue;
        }
        // Stops on a missing prefix, so substr(4) below stays within the label.
        FuzzCheck(encodedLabels[l].rfind("xn--", 0) == 0, "a label lacks its prefix", encoded);
        const auto decoded = DecodePunycode(std::string_view(encodedLabels[l]).substr(4));
        FuzzCheck(decoded && *decoded == CodePoints(TqmTranslator::DecodeUtf8(labels[l])),
                  "a label does not decode to its code points", encoded);
    }
    return 0;
}
