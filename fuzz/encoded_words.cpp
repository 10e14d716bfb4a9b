// RFC 2047 encoded words and RFC 2231 parameter values, read from any text,
// and UTF-8 text encoded both ways and read back unchanged.
// Options: byte 0 bits 0-3 the CharSet for reading, bits 4-5 the encoding,
// byte 1 the line length for writing.

#include "postgauge/mail/qmMailHeader.h"
#include "postgauge/text/qmTranslator.h"
#include "qmFuzz.h"

#include <string>

using namespace qm;

namespace {

const TqmEncodeMethod Encodings[] = {cmNone, cmQuotedPrintable, cmBase64, cmNone};

// Text that a header may carry as it is, apart from its encoding: valid UTF-8
// without control characters and without anything that reads as a word.
bool IsPlainText(const std::string& AText) {
    for (const char c : AText)
        if (uint8_t(c) < 0x20 || c == 0x7F)
            return false;
    if (AText.find("=?") != std::string::npos || AText.find("?=") != std::string::npos)
        return false;
    return TqmTranslator::EncodeUtf8(TqmTranslator::DecodeUtf8(AText)) == AText;
}

// Encoded words joined as a header joins them: whitespace between them does not count.
std::string Unfolded(const std::string& AText) {
    std::string result;
    for (size_t i = 0; i < AText.size(); ++i) {
        if (AText.compare(i, 2, "\r\n") == 0) {
            result += ' ';
            ++i;
        } else {
            result += AText[i];
        }
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TqmFuzzInput input(AData, ASize);
    const uint8_t options = input.Option();
    const int lineLength = 20 + input.Option() % 60;
    const std::string text(input.Rest());
    const std::string charSet = FuzzCharSet(options & 0x0F);
    const TqmEncodeMethod encoding = Encodings[(options >> 4) & 3];

    FuzzDeclared([&] {
        (void)DecodeEncodedWords(text, charSet);
        (void)DecodeText(text, charSet, encoding);
        (void)DecodeEmail(text, charSet);
        TqmRfc2231HeaderEncoder rfc2231;
        (void)rfc2231.DecodeValue(text);
    });

    if (!IsPlainText(text))
        return 0;
    const std::string words = EncodeText(text, "utf-8", lineLength, encoding);
    FuzzCheck(DecodeEncodedWords(Unfolded(words), "utf-8") == text,
              "encoded words do not decode to their text", words);

    // A file name written as an RFC 2231 parameter reads back as it was.
    TStringList header;
    header.Add("Content-Disposition: attachment;");
    TStringList parameter;
    parameter.SetText(EncodeRfc2231Value("filename*", text, lineLength, "utf-8"));
    for (int i = 0; i < parameter.Count(); ++i)
        header.Add(" " + parameter[i]);
    TqmMailHeaderFieldList list("utf-8");
    list.Parse(0, header);
    const std::string value = list.GetFieldValueByName("Content-Disposition");
    FuzzCheck(list.DecodeFieldItem(value, "filename*") == text,
              "an RFC 2231 parameter does not decode to its value", header.Text());
    return 0;
}
