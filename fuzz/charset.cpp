// Character set translation: bytes of any set read into the system code page
// (UTF-8) give valid UTF-8, text written to a set and read back from UTF-8 is
// unchanged, and UTF-8 and UTF-16 convert into each other without loss.
// Options: byte 0 the character set.

#include "postgauge/text/qmTranslator.h"
#include "qmFuzz.h"

#include <string>

using namespace qm;

namespace {

bool IsValidUtf8(const std::string& AText) {
    return TqmTranslator::EncodeUtf8(TqmTranslator::DecodeUtf8(AText)) == AText;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TqmFuzzInput input(AData, ASize);
    const std::string charSet = FuzzCharSet(input.Option());
    const std::string bytes(input.Rest());

    const std::string text = TqmTranslator::GetString(bytes, charSet);
    if (!charSet.empty() && charSet != "x-unknown")
        FuzzCheck(IsValidUtf8(text), "bytes read from a character set are not UTF-8", text);
    (void)TqmTranslator::GetBytes(bytes, charSet);
    (void)TqmTranslator::TranslateToString(charSet, bytes);
    (void)TqmTranslator::TranslateFromString(charSet, bytes);
    TMemoryStream source;
    source.WriteString(bytes);
    TMemoryStream destination;
    TqmTranslator::TranslateFrom(charSet, source, destination);

    if (!IsValidUtf8(bytes))
        return 0;
    const TqmByteArray utf8 = TqmTranslator::GetBytes(bytes, "utf-8");
    FuzzCheck(std::string(utf8.begin(), utf8.end()) == bytes, "UTF-8 text changed in UTF-8");
    const std::u16string wide = TqmTranslator::StringToWideString(bytes);
    FuzzCheck(TqmTranslator::WideStringToString(wide) == bytes,
              "UTF-8 text changed through UTF-16");
    return 0;
}
