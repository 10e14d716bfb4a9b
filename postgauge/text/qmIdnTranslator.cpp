/*
 * Turns labels and dotted domain names into Punycode. EncodeDomain splits at the dots and passes
 * each piece to EncodeLabel, which returns ASCII pieces untouched and otherwise decodes the text
 * to code points, writes the ASCII ones first and then appends the others as digits. Those digits
 * carry a running delta, and their form depends on a bias that Adapt renews after each inserted
 * code point, so the steps in EncodeLabel must keep their order.
 */
#include "postgauge/text/qmIdnTranslator.h"

#include "postgauge/text/qmTranslator.h"
#include "postgauge/text/qmUtils.h"

#include <cstdint>
#include <vector>

namespace qm {

namespace {

constexpr uint32_t Base = 36;
constexpr uint32_t TMin = 1;
constexpr uint32_t TMax = 26;
constexpr uint32_t Skew = 38;
constexpr uint32_t Damp = 700;
constexpr uint32_t InitialBias = 72;
constexpr uint32_t InitialN = 128;
constexpr char Delimiter = '-';
constexpr const char* AcePrefix = "xn--";
constexpr uint32_t MaxInt = 2147483647;

const char* const BadInputMessage = "Bad input value for the IDN translator";
const char* const OverflowMessage = "Input value needs wider integers to translate";

// The text's Unicode code points, read from the system code page.
std::vector<uint32_t> DecodeCodePoints(std::string_view text) {
    const std::u16string wide = TqmTranslator::StringToWideString(text);
    std::vector<uint32_t> result;
    result.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        const uint32_t unit = wide[i];
        // Joins a surrogate pair into one code point: D83D DE00 gives 10000 + F400 + 200 = 1F600,
        // all hexadecimal. An unpaired unit goes in as it is.
        const bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size() &&
                          wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
        if (pair)
            result.push_back(0x10000 + ((unit - 0xD800) << 10) + (wide[++i] - 0xDC00));
        else
            result.push_back(unit);
    }
    return result;
}

uint32_t Adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
    delta = firstTime ? delta / Damp : delta / 2;
    delta += delta / numPoints;
    uint32_t k = 0;
    // The limit is 35 * 26 / 2 = 455; each division by 35 raises the resulting bias by one digit
    // position, 36.
    while (delta > ((Base - TMin) * TMax) / 2) {
        delta /= Base - TMin;
        k += Base;
    }
    return k + (Base - TMin + 1) * delta / (delta + Skew);
}

uint32_t Threshold(uint32_t k, uint32_t bias) {
    if (k <= bias)
        return TMin;
    if (k >= bias + TMax)
        return TMax;
    return k - bias;
}

} // namespace

bool TqmIdnTranslator::IsAsciiText(std::string_view AText) {
    for (char c : AText)
        if (!IsBasic(c))
            return false;
    return true;
}

char TqmIdnTranslator::EncodeDigit(int ADigit) {
    if (ADigit < 0 || ADigit > 35)
        throw EqmIdnError(BadInputMessage);
    return ADigit < 26 ? char('a' + ADigit) : char('0' + ADigit - 26);
}

std::string TqmIdnTranslator::EncodeLabel(std::string_view AText) {
    if (IsAsciiText(AText))
        return std::string(AText);
    const std::vector<uint32_t> input = DecodeCodePoints(AText);

    std::string output = AcePrefix;
    for (uint32_t cp : input)
        if (cp < InitialN)
            output += char(cp);
    // The 4 is the length of AcePrefix. A label without ASCII characters gets no delimiter.
    const auto basicCount = uint32_t(output.size() - 4);
    if (basicCount > 0)
        output += Delimiter;

    uint32_t n = InitialN;
    uint32_t delta = 0;
    uint32_t bias = InitialBias;
    uint32_t handled = basicCount;
    while (handled < input.size()) {
        uint32_t m = UINT32_MAX;
        for (uint32_t cp : input)
            if (cp >= n && cp < m)
                m = cp;
        // Compares by division, since the product added below could itself wrap around.
        if ((MaxInt - delta) / (handled + 1) < m - n)
            throw EqmIdnError(OverflowMessage);
        delta += (m - n) * (handled + 1);
        n = m;
        for (uint32_t cp : input) {
            if (cp < n && ++delta == 0)
                throw EqmIdnError(OverflowMessage);
            if (cp != n)
                continue;
            uint32_t q = delta;
            // In "bücher" delta is 745 at "ü": 124 * 6 = 744, plus 1 for the smaller "b" before
            // it. With bias 72 the digits are 10, 21 and 0, so "kva" follows "xn--bcher-".
            for (uint32_t k = Base;; k += Base) {
                const uint32_t t = Threshold(k, bias);
                if (q < t)
                    break;
                output += EncodeDigit(int(t + (q - t) % (Base - t)));
                q = (q - t) / (Base - t);
            }
            output += EncodeDigit(int(q));
            bias = Adapt(delta, handled + 1, handled == basicCount);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return output;
}

std::string TqmIdnTranslator::EncodeDomain(std::string_view AText) {
    TStringList labels;
    SplitText(AText, labels, '.');
    std::string result;
    for (int i = 0; i < labels.Count(); ++i) {
        if (i > 0)
            result += '.';
        result += EncodeLabel(labels[i]);
    }
    return result;
}

} // namespace qm
