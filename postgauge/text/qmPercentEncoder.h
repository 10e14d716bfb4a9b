#pragma once
// Percent escapes ("%" and two hexadecimal digits) over bytes of a named
// character set.

#include "postgauge/text/qmTranslator.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

class TqmPercentEncoder {
public:
    TqmPercentEncoder() = default;
    virtual ~TqmPercentEncoder() = default;

    // When set, an existing "%" and two hexadecimal digits pass Encode unchanged.
    bool KeepEscapes() const { return FKeepEscapes; }
    void SetKeepEscapes(bool value) { FKeepEscapes = value; }
    // Extra characters the base class escapes besides controls, blanks and 8-bit bytes.
    const std::string& UnsafeChars() const { return FUnsafeChars; }
    void SetUnsafeChars(const std::string& value) { FUnsafeChars = value; }

    virtual bool IsUnsafeChar(uint8_t AByte) const;
    virtual char DecodeChar(char AChar) const { return AChar; }
    virtual char EncodeChar(uint8_t AByte) const { return char(AByte); }
    virtual TqmByteArray Decode(std::string_view AText) const;
    virtual std::string Encode(const TqmByteArray& ABytes) const;
    // The text's bytes in ACharSet, escaped.
    virtual std::string EncodeString(std::string_view AText, std::string_view ACharSet) const;
    // The escapes decoded and the bytes read in ACharSet.
    virtual std::string DecodeString(std::string_view AText, std::string_view ACharSet) const;

private:
    bool FKeepEscapes = false;
    std::string FUnsafeChars;
};

} // namespace qm
