#pragma once
// Small mail helpers shared by the message and the clients.

#include "postgauge/text/qmEncoder.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// The address with its local part encoded as one IDN label and its domain as
// an IDN domain name; returned unchanged when it holds no "@".
std::string GetIdnEmail(std::string_view AEmail);

// A new message id "<...@AHostName>": tick count, local time and a process-wide
// counter, so that ids made at the same moment still differ.
std::string GenerateMessageID(std::string_view AHostName);

// A received file name made safe to store: NUL, '"', '*', '/', ':', '<', '>',
// '?', '\' and '|' become '_'; a final blank or full stop is cut; an empty
// result becomes "_".
std::string NormalizeFileName(std::string_view AFileName);
// The part after the last '/', '\' or ':'.
std::string ExtractFileName(std::string_view AFileName);
// A name of at most AMaxBytes bytes: the text before the extension is cut at
// a character boundary, the extension (up to 16 bytes) is kept.
std::string ShortenFileName(std::string_view AFileName, size_t AMaxBytes);
// The name in printable ASCII for readers that know no encoded names: every
// other character, '"' and '\' become '_'.
std::string AsciiFileName(std::string_view AFileName);
// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8Text(std::string_view AText);

// ASCII text helpers for header names and values.
std::string LowerCaseText(std::string_view AText);
// A and B are the same, ignoring ASCII case.
bool IsSameText(std::string_view A, std::string_view B);
// AText starts with APrefix, ignoring ASCII case.
bool StartsWithText(std::string_view APrefix, std::string_view AText);
// Without blanks and control characters at either end.
std::string TrimMailText(std::string_view AText);

// The Content-Transfer-Encoding name of a method ("7bit" for cmNone,
// "x-uuencode" for cmUUEncode).
std::string TransferEncodingName(TqmEncodeMethod AMethod);
// The method of a Content-Transfer-Encoding name; cmNone for 7bit, binary and
// names it does not know.
TqmEncodeMethod TransferEncodingByName(std::string_view AName);
// A number from 0 to ALimit - 1 from a generator seeded once per thread from
// the system's random source.
uint64_t RandomBelow(uint64_t ALimit);

} // namespace qm
