#include "cli/qmCliJson.h"

#include <cstdint>
#include <cstdio>

std::string Json(std::string_view AText) {
    std::string out = "\"";
    for (size_t i = 0; i < AText.size();) {
        const auto c = uint8_t(AText[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\')
                out += {'\\', char(c)};
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c < 0x20 || c == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else
                out += char(c);
            ++i;
            continue;
        }
        const size_t length = c >= 0xF0 && c < 0xF5   ? 4
                              : c >= 0xE0             ? 3
                              : c >= 0xC2 && c < 0xE0 ? 2
                                                      : 0;
        bool valid = length > 0 && i + length <= AText.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (uint8_t(AText[i + k]) & 0xC0) == 0x80;
        if (valid && length == 3) {
            const auto second = uint8_t(AText[i + 1]);
            valid = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0);
        }
        if (valid && length == 4) {
            const auto second = uint8_t(AText[i + 1]);
            valid = !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second >= 0x90);
        }
        if (valid) {
            out.append(AText.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out + "\"";
}
