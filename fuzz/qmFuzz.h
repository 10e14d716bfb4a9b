#pragma once
// What the fuzz targets share: option bytes read from the front of an input,
// and the check that a parser fails only with the suite's own errors.

#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStrings.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// The first bytes of an input select options; the rest is the data. An input
// shorter than its options gives zeros for the missing ones and empty data.
class TqmFuzzInput {
public:
    TqmFuzzInput(const uint8_t* AData, size_t ASize)
        : FRest(reinterpret_cast<const char*>(AData), ASize) {}

    uint8_t Option() {
        if (FRest.empty())
            return 0;
        const auto value = uint8_t(FRest.front());
        FRest.remove_prefix(1);
        return value;
    }
    // One of ACount choices.
    size_t Choice(size_t ACount) { return Option() % ACount; }
    // Up to the next NUL (which is dropped), or the rest.
    std::string_view Part() {
        const size_t end = FRest.find('\0');
        const std::string_view part = FRest.substr(0, end);
        FRest.remove_prefix(end == std::string_view::npos ? FRest.size() : end + 1);
        return part;
    }
    std::string_view Rest() const { return FRest; }

private:
    std::string_view FRest;
};

// A property of the code under test that does not hold: the input is a finding.
[[noreturn]] inline void FuzzFailure(const char* AWhat, std::string_view ADetail = {}) {
    std::fprintf(stderr, "fuzz property failed: %s\n", AWhat);
    if (!ADetail.empty())
        std::fprintf(stderr, "%.*s\n", int(ADetail.size()), ADetail.data());
    std::abort();
}

inline void FuzzCheck(bool ACondition, const char* AWhat, std::string_view ADetail = {}) {
    if (!ACondition)
        FuzzFailure(AWhat, ADetail);
}

// Runs AStep; the suite's own errors are an answer, any other exception
// escapes to libFuzzer, which reports it as a crash.
template <class TStep> void FuzzDeclared(TStep AStep) {
    try {
        AStep();
    } catch (const qm::EqmError&) {
    }
}

// Lines cut at CRLF, LF or a lone CR, as a message source is read.
inline qm::TStringList FuzzLines(std::string_view AText) {
    qm::TStringList lines;
    lines.SetText(AText);
    return lines;
}

// A character set for the targets' option bytes.
inline const char* FuzzCharSet(size_t AIndex) {
    static const char* const sets[] = {
        "",           "utf-8",        "iso-8859-1",  "windows-1252", "koi8-r",
        "iso-8859-2", "windows-1251", "us-ascii",    "iso-2022-jp",  "shift_jis",
        "gb2312",     "utf-16",       "iso-8859-15", "big5",         "x-unknown",
        "euc-kr"};
    return sets[AIndex % (sizeof(sets) / sizeof(sets[0]))];
}
