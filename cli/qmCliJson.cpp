#include "cli/qmCliJson.h"

#include "postgauge/security/qmCertificate.h"

#include <cstdio>
#include <vector>

namespace {

std::string Dumped(const TqmCliJson& AValue, int AIndent) {
    return AValue.dump(AIndent, ' ', false, TqmCliJson::error_handler_t::replace);
}

// One line with a space after each ":" and ",", as the output has always had.
std::string SpacedLine(const TqmCliJson& AValue) {
    if (!AValue.is_structured())
        return Dumped(AValue, -1);
    const bool object = AValue.is_object();
    std::string line(1, object ? '{' : '[');
    bool first = true;
    for (auto item = AValue.begin(); item != AValue.end(); ++item) {
        line += first ? "" : ", ";
        first = false;
        if (object)
            line += Dumped(TqmCliJson(item.key()), -1) + ": ";
        line += SpacedLine(item.value());
    }
    return line + (object ? '}' : ']');
}

} // namespace

std::string Json(std::string_view AText) {
    return Dumped(TqmCliJson(std::string(AText)), -1);
}

std::string JsonText(const TqmCliJson& ADocument, int AIndent) {
    return AIndent < 0 ? SpacedLine(ADocument) : Dumped(ADocument, AIndent);
}

TqmCliJson CertificateJson(const qm::TqmCertificate& ACertificate) {
    // The field list has one place: the text form's. Its values are taken as
    // they pass the filter, its names from the lines, which the values then
    // leave empty.
    std::vector<std::string> values;
    const std::string text =
        qm::CertificateFieldsText(ACertificate, [&values](std::string_view AValue) {
            values.emplace_back(AValue);
            return std::string();
        });
    TqmCliJson fields = TqmCliJson::object();
    size_t start = 0;
    for (const std::string& value : values) {
        const size_t colon = text.find(": \n", start);
        if (colon == std::string::npos)
            break;
        fields[text.substr(start, colon - start)] = value;
        start = colon + 3;
    }
    return fields;
}

void PrintJson(const TqmCliJson& ADocument, int AIndent) {
    const std::string text = JsonText(ADocument, AIndent) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
